#include "zunExcept/record/zunExceptReport.h"

#include <algorithm>

std::wstring CleanHeaderValue(const std::wstring& value) {
    std::wstring r;
    r.reserve(value.size());
    for (size_t i = 0; i < value.size(); ++i) {
        wchar_t c = value[i];
        if (c == L'\r' && i + 1 < value.size() && value[i + 1] == L'\n') ++i;
        if (c == L'\r' || c == L'\n') c = L' ';
        if (c == L' ' && !r.empty() && r.back() == L' ') continue;
        r += c;
    }
    return r;
}

void AppendHeaderText(std::wstring& out, TIZEFields* header) {
    if (!header) return;
    try {
        const auto pairs = header->Pairs();
        size_t w = 0;
        for (const auto& p : pairs) w = std::max(w, p.first.size());
        for (size_t i = 0; i < pairs.size(); ++i) {
            if (i) out += L"\r\n";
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
    out += title;
    if (title.find(L':') == std::wstring::npos) out += L':';
    size_t start = 0;
    for (;;) {
        size_t end = start;
        while (end < content.size() && content[end] != L'\r' && content[end] != L'\n') ++end;
        size_t last = end;
        while (last > start && content[last - 1] <= L' ') --last;
        out += L"\r\n";
        if (last == start)
            out += L'.';
        else
            out.append(content, start, last - start);
        if (end >= content.size()) break;
        start = end + 1;
        if (content[end] == L'\r' && start < content.size() && content[start] == L'\n') ++start;
    }
}

void AppendSectionsText(std::wstring& out, TIZEFields* sections) {
    if (!sections) return;
    try {
        for (const auto& [title, content] : sections->Pairs()) AppendSection(out, title, content);
    } catch (...) {
    }
}
