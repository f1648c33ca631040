/*
 * Builds the text of a multipart/mixed mail for SMTP: the header lines, the plain text part with
 * its chosen body encoding, one part header per attachment and the closing boundary.
 * EncodeMailBody picks the charset, transfer encoding and body text that MailHeaderText writes
 * into the first part. MailHeaderText opens the first boundary, AttachPartHeader opens one more
 * part each time, and FinalBoundaryLine closes them. All of these use the one boundary CBoundary.
 * Each function works only on its arguments and returns a new string.
 */
#include "zunExcept/send/zunSmtpMail.h"

#include <algorithm>

#include "zunExcept/support/zunCrypt.h"
#include "zunExcept/support/zunStrings.h"

const char CBoundary[] = "zun_except.multipart.boundary_mix";
// 33 boundary characters plus the terminating zero, so the assert holds the boundary's length
// fixed if its text is edited.
static_assert(sizeof(CBoundary) == 34);

namespace {

// 9, the column where the subject's value starts, so that the first folded line also counts
// "Subject: " toward its length.
constexpr size_t CSubjectColumn = sizeof("Subject: ") - 1;
constexpr char CHexLower[] = "0123456789abcdef";
constexpr const char* CMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A single unfolded B word over the whole UTF-8 text, with no limit on the word's length.
std::string BWord(const std::wstring& text) {
    return "=?UTF-8?B?" + Encode(EncodeUtf8(text)) + "?=";
}

// Writes only the last two decimal digits, padded with zero: 5 gives "05" and 123 gives "23".
void AppendTwoDigits(std::string& out, unsigned value) {
    out.push_back(static_cast<char>('0' + value / 10 % 10));
    out.push_back(static_cast<char>('0' + value % 10));
}

// True when a line of the ANSI text, after transparency, would exceed the 8bit line limit.
bool HasLongLine(std::string_view text) {
    // lineLen counts a line's characters including the dot that DotStuff would add, so the test
    // matches what is actually sent.
    size_t lineLen = 0;
    bool first = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            // CR LF counts as one break, and a bare CR or LF also ends a line, the same way
            // DotStuff splits lines.
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            lineLen = 0;
            first = true;
            continue;
        }
        // A 998-character line that starts with "." becomes 999 characters after transparency,
        // which forces Base64.
        if (first && c == '.')
            ++lineLen;  // the added dot
        first = false;
        if (++lineLen > CMaxBodyLine)
            return true;
    }
    return false;
}

}  // namespace

// The ANSI text is labelled ISO-8859-1 and goes as Q words; the UTF-8 form goes as B words, with
// both folded from the subject's column.
std::string SubjectWord(const std::wstring& subject, bool utf8) {
    return utf8 ? EncodedWords(EncodeUtf8(subject), TWordCharset::Utf8B, CSubjectColumn)
                : EncodedWords(WideToAnsi(subject), TWordCharset::Latin1Q, CSubjectColumn);
}

// Every line end becomes CR LF, so "a\nb\r" gives "a\r\nb\r\n", and ".x" at a line start becomes
// "..x", so the server never reads a lone "." in the text as the end of the data.
std::string DotStuff(std::string_view text) {
    std::string out;
    // Reserves room for about one added dot per 16 characters plus two; this only reserves memory,
    // and the string still grows past it when needed.
    out.reserve(text.size() + text.size() / 16 + 2);
    bool lineStart = true;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n')
                ++i;
            out += "\r\n";
            lineStart = true;
            continue;
        }
        if (lineStart && c == '.')
            out.push_back('.');
        lineStart = false;
        out.push_back(c);
    }
    return out;
}

// Encodes the whole input at once and then cuts it into pieces: 200 Base64 characters at width 76
// give lines of 76, 76 and 48.
std::string Base64Lines(std::string_view data, size_t width) {
    const std::string flat = Encode(data.data(), static_cast<int>(data.size()));
    // A width of 0, or a result that already fits in one line, returns the flat string with no
    // breaks.
    if (width == 0 || flat.size() <= width)
        return flat;
    std::string out;
    // Reserves two bytes for each CR LF between lines.
    out.reserve(flat.size() + flat.size() / width * 2);
    for (size_t pos = 0; pos < flat.size(); pos += width) {
        if (pos)
            out += "\r\n";
        out.append(flat, pos, width);
    }
    return out;
}

// The UTF-8 path always uses Base64; the ANSI path keeps 8bit only when every line, after its
// added dots, fits within CMaxBodyLine.
TMailBody EncodeMailBody(const std::wstring& body, bool utf8) {
    if (utf8)
        return {"utf-8", "base64", Base64Lines(EncodeUtf8(body), CBodyBase64Width)};
    const std::string ansi = WideToAnsi(body);
    if (HasLongLine(ansi))
        return {"iso-8859-1", "base64", Base64Lines(ansi, CBodyBase64Width)};
    return {"iso-8859-1", "8bit", DotStuff(ansi)};
}

// Header values go in exactly as given, and the text part's charset and encoding come from the
// TMailBody built by EncodeMailBody.
std::string MailHeaderText(const TMailHeader& header, const TMailBody& body) {
    std::string out;
    out.reserve(body.text.size() + 640);
    out += "To: " + header.to + "\r\n";
    out += "From: " + header.from + "\r\n";
    out += "Reply-To: " + header.replyTo + "\r\n";
    out += "Subject: " + header.subject + "\r\n";
    out += "Date: " + header.date + "\r\n";
    out += "Message-ID: " + header.messageId + "\r\n";
    out += "MIME-Version: 1.0\r\n";
    // The boundary is quoted here; each part opens with "--" plus the boundary, and
    // FinalBoundaryLine ends the message with a trailing "--".
    out += std::string("Content-Type: multipart/mixed; boundary=\"") + CBoundary + "\"\r\n";
    out += "\r\n";
    out += "This is a multi-part message in MIME format.\r\n";
    out += "\r\n";
    out += std::string("--") + CBoundary + "\r\n";
    out += "Content-Type: text/plain; charset=\"" + body.charset + "\"\r\n";
    out += "Content-Transfer-Encoding: " + body.encoding + "\r\n";
    out += "\r\n";
    out += body.text;
    // The body text has no final CR LF, so this one ends its last line before the next boundary
    // line.
    out += "\r\n";
    return out;
}

// The day and year have no padding: 7 December 2026 at 9:05:03 gives "7 Dec 2026 09:05:03 UT".
std::string GetDateTimeStr(const SYSTEMTIME& utc) {
    std::string out = std::to_string(utc.wDay) + " ";
    // A month outside 1 to 12 is written as "Jan" rather than indexing outside CMonths.
    out += utc.wMonth >= 1 && utc.wMonth <= 12 ? CMonths[utc.wMonth - 1] : "Jan";
    out += " " + std::to_string(utc.wYear) + " ";
    AppendTwoDigits(out, utc.wHour);
    out.push_back(':');
    AppendTwoDigits(out, utc.wMinute);
    out.push_back(':');
    AppendTwoDigits(out, utc.wSecond);
    return out + " UT";
}

std::string GetMessageId(const FILETIME& utc) {
    // Joins both halves into one 64-bit value, high word first.
    const uint64_t value = static_cast<uint64_t>(utc.dwHighDateTime) << 32 | utc.dwLowDateTime;
    std::string out = "<";
    // Writes sixteen nibbles from the top, shifting by 60, 56 and so on down to 0, so leading
    // zeros are kept and the id always has 16 digits.
    for (int shift = 60; shift >= 0; shift -= 4)
        out.push_back(CHexLower[value >> shift & 15]);
    return out + "@zunExcept>";
}

std::string AttachNameWord(const std::wstring& name, bool utf8) {
    // Starts as true when utf8, so every name is then encoded; otherwise a quote, a character
    // below 32 or DEL forces the B word.
    bool unsafe = utf8;
    for (const wchar_t c : name)
        unsafe = unsafe || c == L'"' || c < 32 || c == 127;
    return unsafe ? BWord(name) : WideToAnsi(name);
}

std::string AttachPartHeader(const std::string& mimeType, const std::wstring& name, bool utf8) {
    const std::string type = "Content-Type: " + mimeType + ";";
    const std::string disposition = "Content-Disposition: attachment;";
    const std::string plain = WideToAnsi(name);
    // A quote or backslash would end or escape the quoted name; a control character would break the line.
    bool encode = utf8 || std::max(type.size(), disposition.size()) + sizeof(" filename=\"\"") - 1 + plain.size() >
                              CMaxHeaderLine;
    for (const wchar_t c : name)
        encode = encode || c == L'"' || c == L'\\' || c < 32 || c == 127;
    std::string out = std::string("--") + CBoundary + "\r\n";
    if (!encode) {
        // In the plain form the same quoted ANSI name is used for both name and filename.
        out += type + " name=\"" + plain + "\"\r\n";
        out += "Content-Transfer-Encoding: base64\r\n";
        out += disposition + " filename=\"" + plain + "\"\r\n";
    } else {
        // The type's name as encoded words in quotes, the file name in the extended parameter form; each on
        // lines of its own.
        const std::string utf8Name = EncodeUtf8(name);
        // Each parameter goes on a continuation line that starts with a space, and the words are
        // counted from the column after ' name="'.
        out +=
            type + "\r\n name=\"" + EncodedWords(utf8Name, TWordCharset::Utf8B, sizeof(" name=\"") - 1, 1) + "\"\r\n";
        out += "Content-Transfer-Encoding: base64\r\n";
        out += disposition + "\r\n " + ExtendedParameter("filename", utf8Name) + "\r\n";
    }
    // The empty line ends the part's header, and the attachment's Base64 data follows it.
    return out + "\r\n";
}

// The boundary with a trailing "--" marks the end of the whole multipart body.
std::string FinalBoundaryLine() {
    return std::string("--") + CBoundary + "--\r\n";
}
