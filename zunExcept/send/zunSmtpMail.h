#pragma once
// The mail writer of the SMTP client: header lines, subject and name words, the body's encoding and
// transparency, attachment part headers. Pure text functions on their arguments; nothing raises but
// std::bad_alloc.
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "zunExcept/send/zunMailWords.h"

// The multipart boundary of every mail and upload: 33 characters of lower-case letters, dots and underscores.
extern const char CBoundary[];

// Base64 lines of the UTF-8 body, and of a full 255-byte attachment piece.
constexpr size_t CBodyBase64Width = 76;
constexpr size_t CAttachPiece = 255;
// Longest body line (without CR LF, after transparency) that goes as 8bit.
constexpr size_t CMaxBodyLine = 998;

// The Subject header value: "=?UTF-8?B?...?=" words when utf8, else "=?ISO-8859-1?Q?...?=" words of the ANSI
// text; folded so that each line after "Subject: " stays within 76 characters.
std::string SubjectWord(const std::wstring& subject, bool utf8);

// RFC 5321 transparency: bare CR and bare LF become CR LF, and every line starting with "." gets one more.
std::string DotStuff(std::string_view text);

// The body as sent: charset, transfer encoding and the text with CR LF line ends (no final CR LF).
struct TMailBody {
    std::string charset;
    std::string encoding;
    std::string text;
};
// utf8: Base64 of the UTF-8 form in lines of 76; else the ANSI form as 8bit with transparency, or as Base64
// when one of its lines would exceed 998 octets.
TMailBody EncodeMailBody(const std::wstring& body, bool utf8);

// Base64 of data, in lines of width characters separated by CR LF (no final CR LF).
std::string Base64Lines(std::string_view data, size_t width);

// The header values taken as they are (addresses already in header form).
struct TMailHeader {
    std::string to, from, replyTo, subject, date, messageId;
};
// Lines 1 to 16 of the message: headers, the preamble, the text part's header and the body, each line
// ended by CR LF.
std::string MailHeaderText(const TMailHeader& header, const TMailBody& body);

// "7 Dec 2026 09:05:03 UT"
std::string GetDateTimeStr(const SYSTEMTIME& utc);
// "<" + 16 lower-case hexadecimal digits + "@zunExcept>"
std::string GetMessageId(const FILETIME& utc);

// The shown name of a form upload's file: the B word of its UTF-8 form when utf8 or when it holds a quote or a
// control character, else its ANSI form.
std::string AttachNameWord(const std::wstring& name, bool utf8);
// The part header of one attachment, ended by its empty line. The name goes in its ANSI form, quoted; when utf8,
// when it holds a quote, a backslash or a control character, or when a line would pass 998 octets, it goes as
// folded B words (the type's name) and as the extended UTF-8 parameter (the file name).
std::string AttachPartHeader(const std::string& mimeType, const std::wstring& name, bool utf8);
// The closing boundary line.
std::string FinalBoundaryLine();
