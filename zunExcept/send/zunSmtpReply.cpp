/*
 * Tests raw SMTP reply text: whether a reply is complete, whether it starts with an expected code,
 * its first line cleaned for messages, and what an EHLO reply offers. The EHLO scans use FindText,
 * which upper-cases the reply and compares it with needles written in capitals. Every function
 * reads only the view it is given; EhloOffersAuthLogin works on a copy so it can rewrite
 * separators.
 */
#include "zunExcept/send/zunSmtpReply.h"

namespace {

char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Position of needle in hay from `from` on, compared case-insensitively (needle given in capitals).
size_t FindText(std::string_view hay, std::string_view needle, size_t from = 0) {
    if (needle.size() > hay.size())
        return std::string_view::npos;
    // Tries each start position in turn; a needle with lower-case letters could never match,
    // because only the reply side is upper-cased.
    for (size_t i = from; i + needle.size() <= hay.size(); ++i) {
        size_t k = 0;
        while (k < needle.size() && Upper(hay[i + k]) == needle[k])
            ++k;
        if (k == needle.size())
            return i;
    }
    return std::string_view::npos;
}

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

}  // namespace

bool IsReplyComplete(std::string_view reply) {
    const size_t n = reply.size();
    // A reply must hold more than just CR LF, and it must end with CR LF.
    if (n <= 2 || reply[n - 2] != '\r' || reply[n - 1] != '\n')
        return false;
    const std::string_view body = reply.substr(0, n - 2);
    const size_t lastBreak = body.rfind("\r\n");
    const size_t lineStart = lastBreak == std::string_view::npos ? 0 : lastBreak + 2;
    // The fourth character of the last line decides: "250-a\r\n250 b\r\n" is complete, but
    // "250-a\r\n" is not, because its last line has "-" there.
    return lineStart + 3 < body.size() && body[lineStart + 3] == ' ';
}

bool ReplyHasCode(std::string_view reply, std::string_view code) {
    // An empty code never matches, and the comparison is case-sensitive.
    return !code.empty() && reply.substr(0, code.size()) == code;
}

std::string ReplyFirstLine(std::string_view reply) {
    // Stops at the first CR or LF, then strips blanks from both ends.
    size_t end = reply.find_first_of("\r\n");
    if (end == std::string_view::npos)
        end = reply.size();
    size_t start = 0;
    while (start < end && IsBlank(reply[start]))
        ++start;
    while (end > start && IsBlank(reply[end - 1]))
        --end;
    return std::string(reply.substr(start, end - start));
}

bool EhloOffersStartTls(std::string_view ehlo) {
    // Requiring CR LF right after the keyword keeps a longer word such as "STARTTLSX" from
    // matching.
    return FindText(ehlo, "250-STARTTLS\r\n") != std::string_view::npos ||
           FindText(ehlo, "250 STARTTLS\r\n") != std::string_view::npos;
}

bool EhloOffersAuth(std::string_view ehlo) {
    return FindText(ehlo, "250-AUTH") != std::string_view::npos || FindText(ehlo, "250 AUTH") != std::string_view::npos;
}

bool EhloOffersAuthLogin(std::string_view ehlo) {
    // Turns "250-AUTH=LOGIN" into "250 AUTH LOGIN", so a single search covers the dash, blank and
    // equals forms.
    std::string text(ehlo);
    for (char& c : text)
        if (c == '-' || c == '=')
            c = ' ';
    // The leading CR LF means the reply's first line is never taken as the AUTH line.
    const size_t at = FindText(text, "\r\n250 AUTH");
    if (at == std::string::npos)
        return false;
    const size_t start = at + 2;
    size_t end = text.find("\r\n", start);
    if (end == std::string::npos)
        end = text.size();
    // The added blank lets " LOGIN " match when LOGIN is the line's last word.
    const std::string line = text.substr(start, end - start) + " ";
    return FindText(line, " LOGIN ") != std::string::npos;
}
