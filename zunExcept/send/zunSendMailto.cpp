/*
 * Builds the command line that starts the registered mailto handler. MailtoUrl normalises the
 * recipients, converts each part to UTF-8 and percent-escapes it through EncodeStr with the
 * CEncodeMailto set. MailtoCommandLine splices the URL into the command. When the line would pass
 * maxLength, it shortens the URL at the point MailtoCutPoint chooses, so neither an escape nor a
 * multi-byte character is split.
 */
#include "zunExcept/send/zunSendMailto.h"

#include "zunExcept/send/zunSendMailAddr.h"
#include "zunExcept/support/zunStrings.h"

namespace {

std::wstring Escaped(const std::wstring& text) {
    const std::string e = EncodeStr(EncodeUtf8(text), CEncodeMailto(), '%');
    return std::wstring(e.begin(), e.end());  // ASCII only
}

int HexValue(wchar_t c) {
    if (c >= L'0' && c <= L'9')
        return c - L'0';
    if (c >= L'A' && c <= L'F')
        return c - L'A' + 10;
    if (c >= L'a' && c <= L'f')
        return c - L'a' + 10;
    return -1;
}

// The byte of the escape ending right before `end`, or -1 when no complete escape ends there.
int EscapedByteBefore(const std::wstring& url, size_t end) {
    // The end < 3 test also keeps the index below from wrapping around.
    if (end < 3 || url[end - 3] != L'%')
        return -1;
    const int hi = HexValue(url[end - 2]), lo = HexValue(url[end - 1]);
    return hi < 0 || lo < 0 ? -1 : hi * 16 + lo;
}

}  // namespace

const TCharSet& CEncodeMailto() {
    static const TCharSet set = [] {
        TCharSet s;
        for (unsigned c = 0; c < 256; ++c)
            s[c] = !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '@');
        return s;
    }();
    return set;
}

char FourBitToHex(unsigned value) {
    return "0123456789ABCDEF"[value & 15];
}

std::string EncodeStr(const std::string& text, const TCharSet& set, char escape) {
    // Each escaped byte grows from one character to three, so the exact output size is reserved
    // before appending.
    size_t length = text.size();
    for (unsigned char c : text)
        if (set[c])
            length += 2;
    std::string out;
    out.reserve(length);
    for (unsigned char c : text) {
        if (set[c]) {
            out += escape;
            out += FourBitToHex(c >> 4);
            // For example, with escape '%' the byte 0xC3 becomes "%C3" and a blank becomes "%20".
            out += FourBitToHex(c);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

std::wstring MailtoUrl(const std::wstring& rcptTo, const std::wstring& subject, const std::wstring& body,
                       bool outlook) {
    std::wstring rcpt = rcptTo;
    MailAddrCount(rcpt);
    if (outlook)
        for (wchar_t& c : rcpt)
            if (c == L',')
                c = L';';
    return L"mailto:" + Escaped(rcpt) + L"?subject=" + Escaped(subject) + L"&body=" + Escaped(body);
}

size_t MailtoCutPoint(const std::wstring& url, size_t length) {
    if (length >= url.size())
        return url.size();
    // Not inside an escape: a "%" among the last two characters kept starts an escape that the cut would split.
    size_t cut = length;
    // For example, for "ab%41" cut at 4, back 1 finds "4" and back 2 finds "%", so the cut moves
    // to 2.
    for (size_t back = 1; back <= 2 && back <= cut; ++back)
        if (url[cut - back] == L'%') {
            cut -= back;
            break;
        }
    // Not inside one character's UTF-8 bytes: the escaped bytes before the cut end with a complete sequence.
    size_t end = cut;
    int b = EscapedByteBefore(url, end);
    // A value of -1 (no escape before the cut) and an ASCII byte both end a character, so the cut
    // stands.
    if (b < 0x80)
        return cut;
    size_t continuation = 0;
    // Steps back over up to three continuation bytes (0x80 to 0xBF), one three-character escape
    // each, to reach the lead byte.
    while (b >= 0x80 && b < 0xC0 && continuation < 3) {
        ++continuation;
        end -= 3;
        b = EscapedByteBefore(url, end);
    }
    if (b < 0xC0)  // stray continuation bytes: keep what stands
        return cut;
    // The lead byte tells how many continuation bytes it needs: 0xC3 needs 1, 0xE2 needs 2 and
    // 0xF0 needs 3. For example, "%E2%82" before the cut has one continuation where two are
    // needed, so the cut moves back before "%E2".
    const size_t need = b >= 0xF0 ? 3 : b >= 0xE0 ? 2 : 1;
    return continuation == need ? cut : end - 3;
}

std::wstring MailtoCommandLine(const std::wstring& command, const std::wstring& rcptTo, const std::wstring& subject,
                               const std::wstring& body, size_t maxLength) {
    const bool outlook = UpStr(command).find(L"OUTLOOK") != std::wstring::npos;
    std::wstring url = MailtoUrl(rcptTo, subject, body, outlook);
    std::wstring before = command, after;
    const size_t marker = command.find(L"%1");
    if (marker != std::wstring::npos) {
        before = command.substr(0, marker);
        after = command.substr(marker + 2);
    } else if (!command.empty() && command.back() != L' ') {
        before += L' ';
    }
    if (maxLength && before.size() + url.size() + after.size() > maxLength) {
        // When the fixed parts alone fill maxLength, room is 0. MailtoCutPoint then returns 0 and
        // the URL is dropped entirely.
        const size_t room = before.size() + after.size() < maxLength ? maxLength - before.size() - after.size() : 0;
        url.resize(MailtoCutPoint(url, room));
    }
    return before + url + after;
}
