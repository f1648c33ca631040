/*
 * Turns header text into the mail format's encoded words and extended parameters without breaking
 * characters or line limits. EncodedWords asks TakeChars, word by word, for the longest run of
 * whole characters that fits the room left on the line, wraps it with Word and folds the words
 * with CR LF and a blank. ExtendedParameter percent-encodes each whole UTF-8 character first, then
 * puts them on one line or packs them into numbered continuation lines. The limits come from the
 * header's constants.
 */
#include "zunExcept/send/zunMailWords.h"

#include <algorithm>
#include <vector>

#include "zunExcept/support/zunCrypt.h"

namespace {

constexpr char CHexUpper[] = "0123456789ABCDEF";
constexpr std::string_view CUtf8BHead = "=?UTF-8?B?";
constexpr std::string_view CLatin1QHead = "=?ISO-8859-1?Q?";
constexpr std::string_view CWordEnd = "?=";
constexpr std::string_view CFold = "\r\n ";

// UTF-8 continuation bytes have the form 10xxxxxx.
bool IsContinuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The end of the character starting at pos: one byte for Latin1Q, a whole UTF-8 sequence otherwise.
size_t CharEnd(std::string_view text, size_t pos, TWordCharset charset) {
    ++pos;
    if (charset == TWordCharset::Utf8B)
        while (pos < text.size() && IsContinuation(text[pos]))
            ++pos;
    return pos;
}

// An escaped byte takes three characters ("=XX"), any other byte one.
size_t QWidth(unsigned char c) {
    return InEncodeSmtp(c) ? 3 : 1;
}

// The end of the longest run of whole characters from pos whose word fits width characters; at least one character.
size_t TakeChars(std::string_view text, size_t pos, size_t width, TWordCharset charset) {
    if (pos >= text.size())
        return pos;
    size_t end = pos;
    if (charset == TWordCharset::Utf8B) {
        const size_t overhead = CUtf8BHead.size() + CWordEnd.size();
        const size_t maxBytes = width > overhead ? (width - overhead) / 4 * 3 : 0;
        end = std::min(text.size(), pos + maxBytes);
        while (end > pos && end < text.size() && IsContinuation(text[end]))
            --end;
    } else {
        size_t used = CLatin1QHead.size() + CWordEnd.size();
        while (end < text.size() && used + QWidth(static_cast<unsigned char>(text[end])) <= width)
            used += QWidth(static_cast<unsigned char>(text[end++]));
    }
    return end > pos ? end : CharEnd(text, pos, charset);
}

std::string Word(std::string_view piece, TWordCharset charset) {
    if (charset == TWordCharset::Utf8B)
        return std::string(CUtf8BHead) + Encode(piece.data(), static_cast<int>(piece.size())) + std::string(CWordEnd);
    std::string out(CLatin1QHead);
    for (const char ch : piece) {
        const auto c = static_cast<unsigned char>(ch);
        // Every byte outside A-Z, a-z and 0-9 is escaped, the blank included (as "=20").
        if (InEncodeSmtp(c)) {
            out.push_back('=');
            out.push_back(CHexUpper[c >> 4]);
            out.push_back(CHexUpper[c & 15]);
        } else {
            out.push_back(ch);
        }
    }
    return out + std::string(CWordEnd);
}

// The characters left literal in the percent form; every other byte becomes %XX.
bool IsAttributeChar(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
           std::string_view("!#$&+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Bytes of 0x80 and up are escaped as well, since only ASCII letters and digits are exempt.
bool InEncodeSmtp(unsigned char c) {
    return !((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'));
}

std::string EncodedWords(std::string_view text, TWordCharset charset, size_t column, size_t tail) {
    std::string out;
    size_t pos = 0;
    do {
        // The first word follows column characters; each later one follows the single blank of the
        // fold.
        const size_t lead = out.empty() ? column : 1;
        const size_t width = std::min(CMaxEncodedWord, lead < CMaxWordLine ? CMaxWordLine - lead : 0);
        // The last word leaves room for the tail; a word followed by another takes the whole line.
        size_t end = TakeChars(text, pos, width > tail ? width - tail : 0, charset);
        if (end < text.size()) {
            const size_t full = TakeChars(text, pos, width, charset);
            if (full < text.size())
                end = full;
        }
        if (!out.empty())
            out += CFold;
        out += Word(text.substr(pos, end - pos), charset);
        pos = end;
    } while (pos < text.size());
    return out;
}

size_t LastLineWidth(std::string_view folded, size_t column) {
    const size_t fold = folded.rfind("\r\n");
    // "ab\r\n cd" gives 3: the fold's blank counts, but the CR LF does not.
    return fold == std::string_view::npos ? column + folded.size() : folded.size() - fold - 2;
}

std::string ExtendedParameter(std::string_view name, std::string_view utf8) {
    // The percent form of each character, kept whole.
    std::vector<std::string> chars;
    for (size_t pos = 0; pos < utf8.size();) {
        const size_t end = CharEnd(utf8, pos, TWordCharset::Utf8B);
        std::string piece;
        for (size_t i = pos; i < end; ++i) {
            const auto c = static_cast<unsigned char>(utf8[i]);
            if (IsAttributeChar(c)) {
                piece.push_back(static_cast<char>(c));
            } else {
                piece.push_back('%');
                piece.push_back(CHexUpper[c >> 4]);
                piece.push_back(CHexUpper[c & 15]);
            }
        }
        chars.push_back(std::move(piece));
        pos = end;
    }
    constexpr std::string_view charsetTag = "UTF-8''";
    size_t total = 0;
    for (const auto& c : chars)
        total += c.size();
    // One line: " name*=UTF-8''value".
    if (1 + name.size() + 2 + charsetTag.size() + total <= CMaxWordLine) {
        std::string out = std::string(name) + "*=" + std::string(charsetTag);
        for (const auto& c : chars)
            out += c;
        return out;
    }
    std::string out;
    size_t next = 0;
    for (int index = 0; next < chars.size(); ++index) {
        if (index)
            out += ";" + std::string(CFold);
        std::string line = std::string(name) + "*" + std::to_string(index) + "*=";
        if (index == 0)
            line += charsetTag;
        // Room for the leading blank and the ";" that ends every line but the last.
        const size_t start = next;
        while (next < chars.size() && (next == start || 1 + line.size() + chars[next].size() + 1 <= CMaxWordLine))
            line += chars[next++];
        out += line;
    }
    return out;
}
