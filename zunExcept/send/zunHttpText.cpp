/*
 * Builds the text pieces of HTTP requests and reads values out of XML replies. A small tag scanner
 * finds balanced elements by name without a full parser: SplitPath turns the path string into
 * steps, OpeningTagAt and ClosingTagAt recognise single tags, and FindElements pairs them with an
 * explicit stack. ExtractXml walks the path step by step over those matches, and ItemText and
 * InnerText give a leaf's identifying and answering text. The multipart helpers each give one
 * piece of a form body framed by CBoundary; they are joined in order, with MultipartClosing last.
 */
#include "zunExcept/send/zunHttpText.h"

#include "zunExcept/core/zunExceptPacked.h"
#include "zunExcept/send/zunSendMailAddr.h"
#include "zunExcept/send/zunSmtpMail.h"
#include "zunExcept/support/zunCrypt.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// Only A-Z are folded; every other byte, including non-ASCII, compares exactly.
char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

// Byte-wise comparison ignoring ASCII case; texts of different lengths never compare equal.
bool SameAsciiText(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

// Whether data holds text at pos, ignoring case.
bool HasAt(std::string_view data, size_t pos, std::string_view text) {
    // The two size checks keep substr in range and reject a text that would run past the end of
    // data.
    return pos <= data.size() && data.size() - pos >= text.size() && SameAsciiText(data.substr(pos, text.size()), text);
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Strips every byte up to and including the blank, so all control characters go, not just the four
// that IsSpace knows.
std::string_view Trimmed(std::string_view s) {
    while (!s.empty() && static_cast<unsigned char>(s.front()) <= ' ')
        s.remove_prefix(1);
    while (!s.empty() && static_cast<unsigned char>(s.back()) <= ' ')
        s.remove_suffix(1);
    return s;
}

// One step of the path: the tag name and whether attributes may follow it.
struct TOpener {
    std::string name;
    bool bare = false;
};

// "<a>|<b|<c>" gives a (bare), b (attributes allowed) and c (bare). The loop runs while start <=
// size so the item after the last bar is taken; empty items are dropped, so "a||b" and a trailing
// bar give no extra step.
std::vector<TOpener> SplitPath(const std::string& elements) {
    std::vector<TOpener> path;
    size_t start = 0;
    while (start <= elements.size()) {
        size_t bar = elements.find('|', start);
        if (bar == std::string::npos)
            bar = elements.size();
        std::string_view item(elements.data() + start, bar - start);
        TOpener opener;
        if (!item.empty() && item.front() == '<')
            item.remove_prefix(1);
        if (!item.empty() && item.back() == '>') {
            item.remove_suffix(1);
            opener.bare = true;
        }
        opener.name.assign(item);
        if (!opener.name.empty())
            path.push_back(std::move(opener));
        start = bar + 1;
    }
    return path;
}

// One element found: [open, openEnd) is the opening tag, [innerBegin, innerEnd) its content and end the
// position after the closing tag.
struct TElement {
    size_t open = 0, innerBegin = 0, innerEnd = 0, end = 0;
};

// The tag named name at pos ("<name" then ">", "/" or a blank; bare: ">" or "/>" only). Gives the position
// after the tag's ">" and whether it closes itself.
// The first ">" at or after a position, remembered: the positions asked for only grow, so a long run of tags
// without their ">" is scanned once.
class TNextGt {
  public:
    explicit TNextGt(std::string_view data) : data_(data) {}
    // Rescans only when nothing is cached or the cached '>' lies before i. A cached npos stays
    // valid for any later i, since no '>' after a smaller position means none after a larger one.
    // Positions must not decrease, or a nearer '>' would be missed.
    size_t From(size_t i) {
        if (!valid_ || (found_ != std::string_view::npos && found_ < i)) {
            found_ = data_.find('>', i);
            valid_ = true;
        }
        return found_;
    }

  private:
    std::string_view data_;
    size_t found_ = 0;
    bool valid_ = false;
};

// Needs pos < data.size(). The character after the name must be '>', '/' or a blank, so name "a"
// does not match "<ab>". With bare and no attributes allowed, only blanks may follow the name
// before ">" or "/>": "<a >" matches, "<a x='1'>" does not. tagEnd is the position after the '>'.
bool OpeningTagAt(std::string_view data, size_t pos, const TOpener& opener, bool anyAttributes, TNextGt& nextGt,
                  size_t& tagEnd, bool& empty) {
    if (data[pos] != '<' || !HasAt(data, pos + 1, opener.name))
        return false;
    size_t i = pos + 1 + opener.name.size();
    if (i >= data.size())
        return false;
    const char next = data[i];
    if (next != '>' && next != '/' && !IsSpace(next))
        return false;
    if (opener.bare && !anyAttributes && IsSpace(next)) {
        while (i < data.size() && IsSpace(data[i]))
            ++i;
        if (i >= data.size() || (data[i] != '>' && data[i] != '/'))
            return false;
    }
    // The '>' is searched from after the name and any blanks. The search goes through nextGt, so
    // both calls FindElements makes at the same '<' share one scan.
    const size_t close = nextGt.From(i);
    if (close == std::string_view::npos)
        return false;
    if (opener.bare && !anyAttributes && close != i && !(close == i + 1 && data[i] == '/'))
        return false;
    empty = close > pos && data[close - 1] == '/';
    tagEnd = close + 1;
    return true;
}

// Matches "</name", optional blanks, then '>'; "</ab>" does not match name "a" because 'b' is
// neither a blank nor '>'.
bool ClosingTagAt(std::string_view data, size_t pos, const std::string& name, size_t& tagEnd) {
    if (data[pos] != '<' || pos + 1 >= data.size() || data[pos + 1] != '/' || !HasAt(data, pos + 2, name))
        return false;
    size_t i = pos + 2 + name.size();
    while (i < data.size() && IsSpace(data[i]))
        ++i;
    if (i >= data.size() || data[i] != '>')
        return false;
    tagEnd = i + 1;
    return true;
}

// The elements matching opener within [begin, end) whose tags balance, in document order, each skipping the
// ones nested in it. One pass with an explicit stack: the nesting of the input costs memory bounded by its size,
// never the call stack.
std::vector<TElement> FindElements(std::string_view data, size_t begin, size_t end, const TOpener& opener) {
    // range is cut at end, so no tag or '>' past end is seen; unclosed openings still on the stack
    // at the end are dropped, so only balanced elements are returned.
    std::vector<TElement> found;
    std::vector<TElement> open;
    const std::string_view range = data.substr(0, end);
    TNextGt nextGt(range);
    size_t pos = begin;
    while (pos < end) {
        const size_t lt = range.find('<', pos);
        if (lt == std::string_view::npos)
            break;
        size_t tagEnd = 0;
        bool empty = false;
        // The first call accepts only the form the opener allows; the second, with attributes
        // allowed, can succeed only for a bare opener. Attributed tags of the same name then push
        // a placeholder so their closing tag does not pair with a real match.
        if (OpeningTagAt(range, lt, opener, false, nextGt, tagEnd, empty)) {
            TElement e;
            e.open = lt;
            e.innerBegin = tagEnd;
            if (empty) {
                e.innerEnd = tagEnd;
                e.end = tagEnd;
                found.push_back(e);
            } else {
                open.push_back(e);
            }
            pos = tagEnd;
        } else if (OpeningTagAt(range, lt, opener, true, nextGt, tagEnd, empty)) {
            // Same name with attributes where only the bare tag counts: balances, but never matches.
            if (!empty) {
                TElement e;
                e.open = std::string_view::npos;
                open.push_back(e);
            }
            pos = tagEnd;
        } else if (ClosingTagAt(range, lt, opener.name, tagEnd)) {
            // A closing tag with no open element is ignored.
            if (!open.empty()) {
                TElement e = open.back();
                open.pop_back();
                if (e.open != std::string_view::npos) {
                    e.innerEnd = lt;
                    e.end = tagEnd;
                    // An outer match replaces the nested ones found before its end.
                    while (!found.empty() && found.back().open > e.open)
                        found.pop_back();
                    found.push_back(e);
                }
            }
            pos = tagEnd;
        } else {
            // A '<' that starts no relevant tag is skipped by one character.
            pos = lt + 1;
        }
    }
    return found;
}

// No entities are decoded here. A CDATA wrapper is removed by dropping its nine-character head and
// the last three characters, taken as its end.
std::string InnerText(std::string_view data, const TElement& e) {
    std::string_view inner = Trimmed(data.substr(e.innerBegin, e.innerEnd - e.innerBegin));
    if (HasAt(inner, 0, "<![CDATA[")) {
        inner.remove_prefix(9);
        inner.remove_suffix(inner.size() >= 3 ? 3 : inner.size());
    }
    return std::string(inner);
}

// The text identifying a leaf; false when the leaf has none.
bool ItemText(std::string_view data, const TElement& leaf, const std::string& nameElement, bool resolveName,
              std::string& text) {
    if (nameElement.empty()) {
        text = InnerText(data, leaf);
        return true;
    }
    const TOpener child{nameElement, false};
    const std::vector<TElement> named = FindElements(data, leaf.innerBegin, leaf.innerEnd, child);
    if (named.empty())
        return false;
    text = InnerText(data, named.front());
    if (!resolveName)
        return true;
    if (!SameAsciiText(text, nameElement))
        return false;
    const std::vector<TElement> strings =
        FindElements(data, named.front().end, leaf.innerEnd, TOpener{"string", true});
    if (strings.empty())
        return false;
    text = InnerText(data, strings.front());
    return true;
}

// Replaces every occurrence of entity (ignoring case) by c.
std::string ReplaceEntity(std::string_view text, std::string_view entity, char c) {
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t amp = text.find('&', pos);
        if (amp == std::string_view::npos) {
            out.append(text.substr(pos));
            break;
        }
        out.append(text.substr(pos, amp - pos));
        if (HasAt(text, amp, entity)) {
            out.push_back(c);
            pos = amp + entity.size();
        } else {
            out.push_back('&');
            pos = amp + 1;
        }
    }
    return out;
}

// A value holding '<' is also sent as UTF-8 Base64, not only one that needs Unicode.
bool NeedsUtf8Value(const std::wstring& value) {
    return ForceUtf8 || value.find(L'<') != std::wstring::npos || IsTrueUnicodeString(value);
}

}  // namespace

THttpUrl SplitHttpUrl(const std::string& url) {
    std::string rest = url;
    const size_t scheme = rest.find("://");
    bool https = false;
    if (scheme != std::string::npos) {
        https = scheme == 5;
        for (size_t i = 0; i < 5 && https; ++i)
            https = (rest[i] | 0x20) == "https"[i];
        rest.erase(0, scheme + 3);
    }
    const size_t slash = rest.find('/');
    if (slash == std::string::npos)
        return {rest, {}, https};
    return {rest.substr(0, slash), rest.substr(slash), https};
}

std::string HttpUnicodeToAnsi(const std::wstring& s) {
    return AttachNameWord(s, ForceUtf8 || IsTrueUnicodeString(s));
}

// Each part starts with CR LF before its boundary line, so it can follow the previous part's
// content directly. The charset and the transfer encoding are chosen together by NeedsUtf8Value.
std::string MultipartFieldPart(const std::wstring& name, const std::wstring& value) {
    const bool utf8 = NeedsUtf8Value(value);
    std::string part = std::string("\r\n--") + CBoundary + "\r\n";
    part += "Content-Disposition: form-data; name=\"" + HttpUnicodeToAnsi(name) + "\"\r\n";
    part += std::string("Content-Type: text/plain; charset=\"") + (utf8 ? "utf-8" : "iso-8859-1") + "\"\r\n";
    part += std::string("Content-Transfer-Encoding: ") + (utf8 ? "base64" : "8bit") + "\r\n\r\n";
    part += utf8 ? Encode(EncodeUtf8(value)) : WideToAnsi(value);
    return part;
}

// field and name go into the header as given; the caller writes the file's bytes right after the
// empty line this ends with.
std::string MultipartFilePart(const std::string& field, const std::string& name) {
    std::string part = std::string("\r\n--") + CBoundary + "\r\n";
    part += "Content-Disposition: form-data; name=\"" + field + "\"; filename=\"" + name + "\"\r\n";
    part += "Content-Type: application/octet-stream\r\n\r\n";
    return part;
}

std::string MultipartClosing() {
    return std::string("\r\n--") + CBoundary + "--\r\n";
}

std::string DecodeXmlEntities(std::string_view text) {
    // Order matters: &amp; is decoded before &lt; and &gt;, so doubly escaped text is decoded
    // twice.
    std::string out = ReplaceEntity(text, "&quot;", '"');
    out = ReplaceEntity(out, "&amp;", '&');
    out = ReplaceEntity(out, "&apos;", '\'');
    out = ReplaceEntity(out, "&lt;", '<');
    return ReplaceEntity(out, "&gt;", '>');
}

std::string ExtractXml(std::string_view data, const std::string& elements, int extractIndex,
                       const std::string& nameElement, const std::string& name, bool resolveName,
                       std::vector<std::wstring>* names) {
    if (names)
        names->clear();
    const std::vector<TOpener> path = SplitPath(elements);
    if (path.empty())
        return {};
    const bool byName = !name.empty();
    // Walk of the path's matches, depth-first, one level of the explicit stack per path step.
    struct TLevel {
        std::vector<TElement> items;
        size_t next = 0;
    };
    std::vector<TLevel> stack;
    // Level k holds the matches of path[k] inside the element chosen at level k-1; next is the
    // index of the next one to try, so items[next - 1] is the current one.
    stack.push_back({FindElements(data, 0, data.size(), path[0]), 0});
    while (!stack.empty()) {
        TLevel& level = stack.back();
        if (level.next >= level.items.size()) {
            stack.pop_back();
            continue;
        }
        // e is a copy because the push_back below may reallocate the stack and invalidate level.
        const TElement e = level.items[level.next++];
        if (stack.size() < path.size()) {
            stack.push_back({FindElements(data, e.innerBegin, e.innerEnd, path[stack.size()]), 0});
            continue;
        }
        // With neither name nor names, the first leaf reached in document order answers.
        if (!byName && !names)
            return InnerText(data, e);
        std::string text;
        if (!ItemText(data, e, nameElement, resolveName, text))
            continue;
        // When names is given, name is ignored: every leaf is collected and the result stays
        // empty.
        if (names) {
            names->push_back(DecodeUtf8(text));
            continue;
        }
        if (IsTextEqual(text, name)) {
            // 0, a negative value or one beyond the depth picks the deepest level. With three path
            // steps, extractIndex 2 picks stack[1], the middle element around the matching leaf.
            size_t index = extractIndex <= 0 || static_cast<size_t>(extractIndex) > stack.size()
                               ? stack.size() - 1
                               : static_cast<size_t>(extractIndex) - 1;
            const TLevel& at = stack[index];
            return InnerText(data, at.items[at.next - 1]);
        }
    }
    return {};
}

// With list {"Low","High"} and ids {"1","2"}, "high" becomes "2" (true) and "x" becomes "1"
// (false). With ids empty, a match takes the list's own spelling. An index past the end of a
// shorter ids gives an empty value.
bool CheckListValue(std::wstring& value, const std::vector<std::wstring>& list, const std::vector<std::wstring>& ids) {
    if (list.empty())
        return false;
    for (size_t i = 0; i < list.size(); ++i)
        if (IsTextEqual(value, list[i])) {
            value = ids.empty() ? list[i] : i < ids.size() ? ids[i] : std::wstring();
            return true;
        }
    value = ids.empty() ? list.front() : ids.front();
    return false;
}

// Only indices below the shorter list's size are compared. With list1 {"A","B"}, list2 {"x","y"},
// value1 "C" and value2 "y", value1 becomes "B" and the answer is false. When nothing matches,
// value1 is left unchanged.
bool CheckDoubleListValue(std::wstring& value1, const std::vector<std::wstring>& list1, const std::wstring& value2,
                          const std::vector<std::wstring>& list2, const std::vector<std::wstring>& ids) {
    auto pick = [&](size_t i) {
        value1 = ids.empty() ? list1[i] : i < ids.size() ? ids[i] : std::wstring();
    };
    const size_t count = list1.size() < list2.size() ? list1.size() : list2.size();
    for (size_t i = 0; i < count; ++i)
        if (IsTextEqual(value1, list1[i]) && IsTextEqual(value2, list2[i])) {
            pick(i);
            return true;
        }
    for (size_t i = 0; i < count; ++i)
        if (IsTextEqual(value2, list2[i])) {
            pick(i);
            return false;
        }
    return false;
}
