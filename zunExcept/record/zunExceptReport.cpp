/*
 * Lays out a bug report's text: header pairs become aligned "name: value" lines, and each section
 * becomes an empty line, a title and its content lines. Outside text is kept from starting a line
 * that a report file's reader would take as a header field or as a new report. ForEachLine splits
 * text on CR LF, CR or LF. ReadsAsHeaderLine and BeginsWithHeaderName test text against
 * kHeaderNames, and the guards (ReportTitle, IndentContinuation, GuardLineStarts, AppendSection)
 * put kIndent before such lines. Both Append functions swallow any exception from reading a field
 * list and keep what they had appended by then.
 */
#include "zunExcept/record/zunExceptReport.h"

#include <algorithm>

namespace {

// Two blanks in front keep a line from beginning with a header name, which is where the readers
// look for one.
const wchar_t kIndent[] = L"  ";

// The header fields the record writes, and the "count" a save adds to a merged report. A report file's readers
// find a report by its first line ("date/time", first here) and the fields by these names at the starts of lines.
const std::wstring_view kHeaderNames[] = {
    L"date/time",        L"computer name",      L"wts client name",  L"user name",
    L"registered owner", L"operating system",   L"system language",  L"system up time",
    L"program up time",  L"processor",          L"processors",       L"physical memory",
    L"system resources", L"free disk space",    L"display mode",     L"process id",
    L"allocated memory", L"largest free block", L"command line",     L"executable",
    L"current module",   L"exec. date/time",    L"module date/time", L"version",
    L"compiled with",    L"zunExcept version",  L"callstack crc",    L"count",
    L"exception number", L"exception message",  L"exception class",  L"allocation number",
};

// Calls line(start, end) for every line of `text`; CR LF, a lone CR and a lone LF each end a line, and a last
// empty line follows a final break.
template <class F>
void ForEachLine(const std::wstring& text, F line) {
    // Example: "a\r\nb\n" gives (0,1), (3,4) and the empty (5,5). An empty text gives one empty
    // line (0,0), so the callback runs at least once.
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < text.size() && text[end] != L'\r' && text[end] != L'\n')
            ++end;
        line(start, end);
        if (end >= text.size())
            return;
        start = end + 1;
        // The LF of a CR LF pair is skipped so the pair ends one line, not a line and an empty
        // one.
        if (text[end] == L'\r' && start < text.size() && text[start] == L'\n')
            ++start;
    }
}

}  // namespace

// A plain, case-sensitive prefix compare with nothing required after the name: "versions" and
// "count of items" match as well as "version" and "count".
bool BeginsWithHeaderName(std::wstring_view text) {
    for (std::wstring_view name : kHeaderNames)
        if (text.substr(0, name.size()) == name)
            return true;
    return false;
}

bool ReadsAsHeaderLine(std::wstring_view line) {
    // "date/time" alone is enough, with no colon, because it marks a report's first line.
    if (line.substr(0, kHeaderNames[0].size()) == kHeaderNames[0])
        return true;
    for (std::wstring_view name : kHeaderNames) {
        if (line.substr(0, name.size()) != name)
            continue;
        // Other names need a colon, with only blanks allowed before it, the way AppendHeaderText
        // pads names: "user name   : x" matches, "user name x" does not.
        size_t at = name.size();
        while (at < line.size() && line[at] == L' ')
            ++at;
        if (at < line.size() && line[at] == L':')
            return true;
    }
    return false;
}

std::wstring OneLineText(const std::wstring& text) {
    std::wstring r;
    r.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const wchar_t c = text[i];
        // A CR LF pair gives one blank, not two, because its LF is skipped.
        if (c == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n')
            ++i;
        r += c == L'\r' || c == L'\n' ? L' ' : c;
    }
    return r;
}

std::wstring ReportTitle(const std::wstring& title) {
    std::wstring r = OneLineText(title);
    // The indent goes in after the breaks became blanks, so only the start of the whole title is
    // tested.
    if (BeginsWithHeaderName(r))
        r.insert(0, kIndent);
    return r;
}

std::wstring IndentContinuation(const std::wstring& text) {
    std::wstring r;
    r.reserve(text.size());
    bool first = true;
    // The text is rebuilt line by line, so each original break (CR, LF or CR LF) becomes CR LF
    // plus kIndent. For example "a\nb" gives "a\r\n  b", and a final break leaves a last line
    // holding only the indent.
    ForEachLine(text, [&](size_t start, size_t end) {
        if (!first) {
            r += L"\r\n";
            r += kIndent;
        }
        first = false;
        r.append(text, start, end - start);
    });
    return r;
}

std::wstring GuardLineStarts(const std::wstring& text) {
    bool guard = false;
    // The first pass only decides whether any line needs the indent. When none does, the text
    // comes back unchanged, breaks and all.
    ForEachLine(text, [&](size_t start, size_t end) {
        guard = guard || ReadsAsHeaderLine(std::wstring_view(text).substr(start, end - start));
    });
    if (!guard)
        return text;
    std::wstring r;
    r.reserve(text.size() + 16);
    ForEachLine(text, [&](size_t start, size_t end) {
        const std::wstring_view line = std::wstring_view(text).substr(start, end - start);
        if (ReadsAsHeaderLine(line))
            r += kIndent;
        r += line;
        // The break as it stood.
        if (end < text.size()) {
            r += text[end];
            if (text[end] == L'\r' && end + 1 < text.size() && text[end + 1] == L'\n')
                r += L'\n';
        }
    });
    return r;
}

std::wstring CleanHeaderValue(const std::wstring& value) {
    std::wstring r;
    r.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        wchar_t c = value[i];
        if (c == L'\r' && i + 1 < value.size() && value[i + 1] == L'\n')
            ++i;
        if (c == L'\r' || c == L'\n')
            c = L' ';
        // A blank right after a blank already written is dropped, so "a\r\n\r\nb" becomes "a b". A
        // single leading blank is kept.
        if (c == L' ' && !r.empty() && r.back() == L' ')
            continue;
        r += c;
    }
    return r;
}

void AppendHeaderText(std::wstring& out, TIZEFields* header) {
    if (!header)
        return;
    try {
        auto pairs = header->Pairs();
        // w is the longest name once its breaks are blanks. Each name is padded to w so the colons
        // line up: "pid" beside "user name" gets 6 blanks before ": ".
        size_t w = 0;
        for (auto& p : pairs) {
            p.first = OneLineText(p.first);
            w = std::max(w, p.first.size());
        }
        for (size_t i = 0; i < pairs.size(); ++i) {
            // The break goes between pairs only, so the text has no final CR LF.
            if (i)
                out += L"\r\n";
            out += pairs[i].first;
            out.append(w - pairs[i].first.size(), L' ');
            out += L": ";
            out += CleanHeaderValue(pairs[i].second);
        }
    } catch (...) {
    }
}

void AppendSection(std::wstring& out, const std::wstring& title, const std::wstring& content) {
    out += L"\r\n\r\n";
    out += ReportTitle(title);
    // The colon test looks at the raw title, so a title holding a colon anywhere gets none added.
    if (title.find(L':') == std::wstring::npos)
        out += L':';
    ForEachLine(content, [&](size_t start, size_t end) {
        size_t last = end;
        // Everything at or below L' ' is trimmed from the line's end, controls as well as blanks.
        // A line holding only these therefore also becomes ".".
        while (last > start && content[last - 1] <= L' ')
            --last;
        out += L"\r\n";
        const std::wstring_view line = std::wstring_view(content).substr(start, last - start);
        if (line.empty())
            out += L'.';
        else {
            if (ReadsAsHeaderLine(line))
                out += kIndent;
            out += line;
        }
    });
}

void AppendSectionsText(std::wstring& out, TIZEFields* sections) {
    if (!sections)
        return;
    try {
        for (const auto& [title, content] : sections->Pairs())
            AppendSection(out, title, content);
    } catch (...) {
    }
}
