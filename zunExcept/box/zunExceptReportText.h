#pragma once
// Reading a finished bug report back (header fields, sections), changing its header, and merging a new report
// into the bytes of a report file (duplicate merging and trimming). Pure text work, no system calls.
#include <cstdint>
#include <string>
#include <string_view>

#include "zunExcept/core/zunExceptIntf.h"

// The value of the header field `field`, trimmed: the first line of the report's header (its lines up to the first
// blank line) that reads `field` (case-sensitive), blanks and ":". Empty when the header has no such line.
std::wstring ExtractBugReportHeaderField(const std::wstring& report, const std::wstring& field);
// The content behind CR LF CR LF + `section` + ":" up to the next CR LF CR LF or the end.
std::wstring ExtractBugReportSection(const std::wstring& report, const std::wstring& section);
// Inserts "item: content" behind the header line of `afterItem`, padded to that line's name column.
void AddHeaderInfo(std::wstring& report,
                   const std::wstring& item,
                   const std::wstring& afterItem,
                   const std::wstring& content);
bool CompareHeaderInfo(const std::wstring& report1, const std::wstring& report2, const std::wstring& field);

// Whether a report starts at `at` of the file bytes `data`: its first line reads as the "date/time" field, blanks
// and ":". Reports start at 0 or behind a blank line; bytes cut off inside the blanks read as no start.
bool ReportStartsAt(std::string_view data, size_t at);

// The duplicate rules of one report file.
struct TDupRules {
    bool noDupExcepts = false, noDupFreezes = false;
    TZEDupDef dupExceptDef = ddCrashStackIdentical, dupFreezeDef = ddCrashStackIdentical;
};
// The head of the report's "callstack crc" value its duplicates share; empty when it may not be merged.
std::wstring DuplicateKey(const std::wstring& report, const TDupRules& rules);
// The "count" of an old report as a number: 1 without one or when it is no decimal number; saturates.
uint64_t ReportCount(const std::wstring& report);

// Merges `report` into the file bytes `data` (UTF-8, whole reports behind each other, each followed by a blank
// line and starting with its "date/time" line): the newest old duplicate whose own "callstack crc" begins with
// `key` is cut out and its count goes on in the report's "count" line; with `sizeLimit` (not 0) below the
// file's size the oldest whole reports go until less than sizeLimit - sizeLimit / 4 bytes remain. Answers
// whether `data` changed; `report` gains its "count" line on a merge.
bool MergeReportData(std::string& data, std::wstring& report, const std::wstring& key, uint32_t sizeLimit);
