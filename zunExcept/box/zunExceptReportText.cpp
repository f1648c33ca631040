#include "zunExcept/box/zunExceptReportText.h"

#include <string_view>

#include "zunExcept/support/zunStrings.h"

namespace {

constexpr std::string_view kBoundary = "\r\ndate/time";  // a report starts 2 bytes into it

std::wstring LineAt(const std::wstring& text, size_t start) {
    const size_t end = text.find(L"\r\n", start);
    return text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

// The old report around the byte `hit`: from behind the last boundary before it (or 0 when the data starts with
// "date/time") to behind the next boundary after it (or the end). False when no report starts before it.
bool ReportAround(std::string_view data, size_t hit, size_t& start, size_t& end) {
    const size_t before = hit >= kBoundary.size() ? data.rfind(kBoundary, hit - kBoundary.size()) : data.npos;
    if (before != data.npos)
        start = before + 2;
    else if (data.substr(0, kBoundary.size() - 2) == kBoundary.substr(2))
        start = 0;
    else
        return false;
    const size_t after = data.find(kBoundary, hit);
    end = after == data.npos ? data.size() : after + 2;
    return true;
}

bool IsDuplicate(const std::wstring& oldReport, const std::wstring& report) {
    for (const wchar_t* field : {L"executable", L"current module", L"exception class", L"version"})
        if (!CompareHeaderInfo(oldReport, report, field))
            return false;
    return !ExtractBugReportHeaderField(report, L"version").empty() ||
           (CompareHeaderInfo(oldReport, report, L"exec. date/time") &&
            CompareHeaderInfo(oldReport, report, L"module date/time"));
}

}  // namespace

std::wstring ExtractBugReportHeaderField(const std::wstring& report, const std::wstring& field) {
    const size_t at = report.find(L"\r\n" + field);
    if (at == std::wstring::npos)
        return {};
    std::wstring line = LineAt(report, at + 2);
    const size_t colon = line.find(L':');
    if (colon != std::wstring::npos)
        line.erase(0, colon + 1);
    TrimStr(line);
    return line;
}

std::wstring ExtractBugReportSection(const std::wstring& report, const std::wstring& section) {
    const size_t at = report.find(L"\r\n\r\n" + section + L":");
    if (at == std::wstring::npos)
        return {};
    const size_t start = at + 4 + section.size() + 1;
    const size_t end = report.find(L"\r\n\r\n", start);
    return report.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

void AddHeaderInfo(std::wstring& report,
                   const std::wstring& item,
                   const std::wstring& afterItem,
                   const std::wstring& content) {
    const size_t at = report.find(L"\r\n" + afterItem);
    if (at == std::wstring::npos)
        return;
    const size_t lineStart = at + 2;
    const std::wstring line = LineAt(report, lineStart);
    const size_t width = line.find(L':');
    if (width == std::wstring::npos)
        return;
    std::wstring added = L"\r\n" + item;
    if (added.size() - 2 < width)
        added.append(width - (added.size() - 2), L' ');
    added += L": " + content;
    report.insert(lineStart + line.size(), added);
}

bool CompareHeaderInfo(const std::wstring& report1, const std::wstring& report2, const std::wstring& field) {
    return ExtractBugReportHeaderField(report1, field) == ExtractBugReportHeaderField(report2, field);
}

std::wstring DuplicateKey(const std::wstring& report, const TDupRules& rules) {
    const std::wstring crc = ExtractBugReportHeaderField(report, L"callstack crc");
    if (crc.size() != 31)
        return {};
    const bool isExcept = !ExtractBugReportHeaderField(report, L"exception class").empty();
    if (!(isExcept ? rules.noDupExcepts : rules.noDupFreezes))
        return {};
    switch (isExcept ? rules.dupExceptDef : rules.dupFreezeDef) {
        case ddExceptAddrIdentical:
            return crc.substr(0, 9);
        case ddCrashStackIdentical:
            return crc.substr(0, 20);
        default:
            return crc;
    }
}

uint64_t ReportCount(const std::wstring& report) {
    const std::wstring text = ExtractBugReportHeaderField(report, L"count");
    if (text.empty())
        return 1;
    uint64_t n = 0;
    for (wchar_t c : text) {
        if (c < L'0' || c > L'9')
            return 1;
        const uint64_t digit = static_cast<uint64_t>(c - L'0');
        n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
    }
    return n;
}

bool MergeReportData(std::string& data, std::wstring& report, const std::wstring& key, uint32_t sizeLimit) {
    const bool trim = sizeLimit != 0 && sizeLimit < data.size();
    bool changed = false;
    if (!key.empty() && !data.empty()) {
        const std::string needle = ": " + EncodeUtf8(key);
        size_t from = data.npos;
        for (;;) {
            const size_t hit = std::string_view(data).rfind(needle, from);
            if (hit == data.npos)
                break;
            size_t start = 0, end = 0;
            if (!ReportAround(data, hit, start, end))
                break;  // no report starts before this hit, nor before any earlier one
            const std::wstring oldReport = DecodeUtf8(data.substr(start, end - start));
            if (IsDuplicate(oldReport, report)) {
                const uint64_t n = ReportCount(oldReport);
                AddHeaderInfo(report, L"count", L"callstack crc", std::to_wstring(n == UINT64_MAX ? n : n + 1));
                data.erase(start, end - start);
                changed = true;
                break;
            }
            if (start == 0)
                break;
            from = start - 1;
        }
    }
    if (trim) {
        const uint32_t keep = sizeLimit - sizeLimit / 4;
        for (size_t at = data.find(kBoundary); at != data.npos; at = data.find(kBoundary, at + 1)) {
            if (data.size() - (at + 2) < keep) {
                data.erase(0, at + 2);
                changed = true;
                break;
            }
        }
    }
    return changed;
}
