#pragma once
// The "mailto:" command line of the registered mail handler: pure text work. Whatever the report holds changes
// only the URL, which is escaped throughout; a cut to the system's command-line limit shortens the URL alone and
// never ends inside an escape or inside one character's UTF-8 bytes. Nothing raises but out-of-memory.
#include <cstddef>
#include <string>

#include "zunExcept/support/zunStrings.h"

// Escaped in "mailto:" URLs: every byte but the ASCII letters, the digits, "." and "@".
const TCharSet& CEncodeMailto();

// The longest command line the NT line starts.
constexpr size_t CMaxCommandLine = 32766;

// The upper-case hexadecimal digit of 0..15.
char FourBitToHex(unsigned value);
// Every byte of text that is in set becomes escape followed by its two upper-case hexadecimal digits.
std::string EncodeStr(const std::string& text, const TCharSet& set, char escape);
// "mailto:" + recipients + "?subject=" + subject + "&body=" + body, each as escaped UTF-8. The recipients are
// normalised; semicolons separate them for an Outlook command, commas otherwise.
std::wstring MailtoUrl(const std::wstring& rcptTo, const std::wstring& subject, const std::wstring& body,
                       bool outlook);
// The registered command (environment already expanded) with the URL for its "%1", or appended after one blank
// when it has none. With maxLength (0: no limit) the URL is shortened until the whole line fits.
std::wstring MailtoCommandLine(const std::wstring& command, const std::wstring& rcptTo, const std::wstring& subject,
                               const std::wstring& body, size_t maxLength);
// The length at most `length` to which an escaped URL may be cut: not inside an escape, not inside the escapes of
// one character's UTF-8 bytes.
size_t MailtoCutPoint(const std::wstring& url, size_t length);
