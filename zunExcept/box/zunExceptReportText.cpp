/*
 * Text work on finished reports: small templates find a header line and its "name, blanks, colon"
 * prefix in both the UTF-8 file bytes and wide report strings, and the public helpers read,
 * compare or insert header fields on top of them. MergeReportData walks the file bytes backwards
 * report by report with ReportStartBefore. For each old report it checks the start of its
 * callstack crc against the key and then confirms the match with IsDuplicate on the decoded
 * header. On a match it carries the count over into the new report and cuts the old one out.
 */
#include "zunExcept/box/zunExceptReportText.h"

#include <algorithm>
#include <string_view>

#include "zunExcept/support/zunStrings.h"

namespace {

// Reports stand in a file behind each other, each followed by a blank line; a report starts with its
// "date/time" header line.
constexpr std::string_view kReportStart = "\r\n\r\ndate/time";  // the report starts 4 bytes into it

// The length of `line`'s start that reads as the header field `field`: the name, blanks, ":" (its position + 1);
// 0 when it does not.
template <class C>
size_t FieldNameLength(std::basic_string_view<C> line, std::basic_string_view<C> field) {
    if (field.empty() || line.substr(0, field.size()) != field)
        return 0;
    // Blanks between the name and the colon are skipped, so column-aligned headers match: with
    // field "count", "count    : 3" gives 10 (the name, four blanks, the colon), while "counter:
    // 3" gives 0.
    size_t at = field.size();
    while (at < line.size() && line[at] == C(' '))
        ++at;
    return at < line.size() && line[at] == C(':') ? at + 1 : 0;
}

// A report's header: its lines up to the first blank line.
template <class C>
std::basic_string_view<C> HeaderOf(std::basic_string_view<C> report) {
    static constexpr C blankLine[] = {C('\r'), C('\n'), C('\r'), C('\n')};
    return report.substr(0, report.find(std::basic_string_view<C>(blankLine, 4)));
}

// The header line of `field` in `report` (start and length); false when the header has none.
template <class C>
bool FindHeaderLine(std::basic_string_view<C> report,
                    std::basic_string_view<C> field,
                    size_t& lineStart,
                    size_t& lineLength) {
    static constexpr C crLf[] = {C('\r'), C('\n')};
    const std::basic_string_view<C> header = HeaderOf(report), lineEnd(crLf, 2);
    // A line ends at CR LF or at the header's end; start steps past the CR LF, so after the last
    // line it exceeds header.size() and the loop stops.
    for (size_t start = 0; start <= header.size();) {
        const size_t end = std::min(header.find(lineEnd, start), header.size());
        if (FieldNameLength(header.substr(start, end - start), field) != 0) {
            lineStart = start;
            lineLength = end - start;
            return true;
        }
        start = end + 2;
    }
    return false;
}

}  // namespace

bool ReportStartsAt(std::string_view data, size_t at) {
    // The 4 bytes skipped are the leading CR LF CR LF, so the field checked is "date/time" itself;
    // at == size leaves an empty line, which reads as no start.
    return at <= data.size() && FieldNameLength(data.substr(at), kReportStart.substr(4)) != 0;
}

namespace {

// The start of the last report that starts before `before` (at 0, or behind a blank line); npos when none.
size_t ReportStartBefore(std::string_view data, size_t before) {
    // A match at `at` covers the blank line, and its report starts at at + 4, which must lie
    // before `before`, so the search begins at before - 5; below 5 no match can qualify.
    for (size_t at = before >= 5 ? data.rfind(kReportStart, before - 5) : data.npos; at != data.npos;
         at = at > 0 ? data.rfind(kReportStart, at - 1) : data.npos) {
        if (ReportStartsAt(data, at + 4))
            return at + 4;
    }
    // A report at offset 0 has no blank line in front, so it is checked on its own, and only when
    // 0 lies before `before`.
    return before > 0 && ReportStartsAt(data, 0) ? 0 : data.npos;
}

// The value of the header field "callstack crc" of a report in the file, as it stands; empty when it has none.
std::string_view CrcBytes(std::string_view report) {
    constexpr std::string_view field = "callstack crc";
    size_t start = 0, length = 0;
    if (!FindHeaderLine(report, field, start, length))
        return {};
    std::string_view value = report.substr(start, length);
    value.remove_prefix(FieldNameLength(value, field));
    while (!value.empty() && static_cast<unsigned char>(value.front()) <= ' ')
        value.remove_prefix(1);
    return value;
}

bool IsDuplicate(const std::wstring& oldReport, const std::wstring& report) {
    for (const wchar_t* field : {L"executable", L"current module", L"exception class", L"version"})
        if (!CompareHeaderInfo(oldReport, report, field))
            return false;
    // A non-empty version in the new report is enough; without one, the executable's and the
    // module's date/time must match as well. A field missing in both reports compares as equal.
    return !ExtractBugReportHeaderField(report, L"version").empty() ||
           (CompareHeaderInfo(oldReport, report, L"exec. date/time") &&
            CompareHeaderInfo(oldReport, report, L"module date/time"));
}

}  // namespace

std::wstring ExtractBugReportHeaderField(const std::wstring& report, const std::wstring& field) {
    size_t start = 0, length = 0;
    if (!FindHeaderLine<wchar_t>(report, field, start, length))
        return {};
    const std::wstring_view line = std::wstring_view(report).substr(start, length);
    std::wstring value(line.substr(FieldNameLength<wchar_t>(line, field)));
    TrimStr(value);
    return value;
}

std::wstring ExtractBugReportSection(const std::wstring& report, const std::wstring& section) {
    const size_t at = report.find(L"\r\n\r\n" + section + L":");
    if (at == std::wstring::npos)
        return {};
    // Skips the CR LF CR LF, the name and the colon. A section on the report's first line has no
    // blank line before it and is not found.
    const size_t start = at + 4 + section.size() + 1;
    const size_t end = report.find(L"\r\n\r\n", start);
    return report.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

void AddHeaderInfo(std::wstring& report,
                   const std::wstring& item,
                   const std::wstring& afterItem,
                   const std::wstring& content) {
    size_t lineStart = 0, length = 0;
    if (!FindHeaderLine<wchar_t>(report, afterItem, lineStart, length))
        return;
    // The name column is the colon's position: for "callstack crc  :" FieldNameLength gives 16 and
    // width is 15, so "count" (5 characters) gets 10 blanks and both colons line up; a longer item
    // gets no padding.
    const size_t width = FieldNameLength<wchar_t>(std::wstring_view(report).substr(lineStart, length), afterItem) - 1;
    std::wstring added = L"\r\n" + item;
    if (added.size() - 2 < width)
        added.append(width - (added.size() - 2), L' ');
    added += L": " + content;
    report.insert(lineStart + length, added);
}

bool CompareHeaderInfo(const std::wstring& report1, const std::wstring& report2, const std::wstring& field) {
    return ExtractBugReportHeaderField(report1, field) == ExtractBugReportHeaderField(report2, field);
}

std::wstring DuplicateKey(const std::wstring& report, const TDupRules& rules) {
    const std::wstring crc = ExtractBugReportHeaderField(report, L"callstack crc");
    if (crc.size() != 31)
        return {};
    const bool isExcept = !ExtractBugReportHeaderField(report, L"exception class").empty();
    // Each kind of report has its own switch: a report with an exception class counts as an
    // exception, any other as a freeze.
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
        // The check runs before multiplying, so n * 10 + digit never wraps and the count stops at
        // UINT64_MAX. For "12" n goes 1, then 12; any non-digit makes the count 1.
        n = n > (UINT64_MAX - digit) / 10 ? UINT64_MAX : n * 10 + digit;
    }
    return n;
}

bool MergeReportData(std::string& data, std::wstring& report, const std::wstring& key, uint32_t sizeLimit) {
    // Decided on the size before a duplicate is cut, so a merge never cancels the trimming.
    const bool trim = sizeLimit != 0 && sizeLimit < data.size();
    bool changed = false;
    if (!key.empty() && !data.empty()) {
        // The newest old report whose own "callstack crc" begins with the key and which is a duplicate.
        const std::string keyBytes = EncodeUtf8(key);
        size_t end = data.size();
        for (size_t start = ReportStartBefore(data, end); start != data.npos;
             end = start, start = ReportStartBefore(data, start)) {
            const std::string_view old = std::string_view(data).substr(start, end - start);
            if (CrcBytes(old).substr(0, keyBytes.size()) != keyBytes)
                continue;
            const std::wstring oldHeader = DecodeUtf8(std::string(HeaderOf(old)));
            if (!IsDuplicate(oldHeader, report))
                continue;
            const uint64_t n = ReportCount(oldHeader);
            // A count at UINT64_MAX stays there; an old report without a count is 1, so the merged
            // one gets 2.
            AddHeaderInfo(report, L"count", L"callstack crc", std::to_wstring(n == UINT64_MAX ? n : n + 1));
            data.erase(start, end - start);
            changed = true;
            break;
        }
    }
    if (trim) {
        // Trimming keeps less than three quarters of the limit: with limit 1000, the first report
        // start with fewer than 750 bytes behind it becomes the new file start.
        const uint32_t keep = sizeLimit - sizeLimit / 4;
        for (size_t at = data.find(kReportStart); at != data.npos; at = data.find(kReportStart, at + 1)) {
            // The scan runs forward, so the first hit keeps the most reports under that bound;
            // when no start qualifies, nothing is dropped.
            if (data.size() - (at + 4) < keep && ReportStartsAt(data, at + 4)) {
                data.erase(0, at + 4);
                changed = true;
                break;
            }
        }
    }
    return changed;
}
