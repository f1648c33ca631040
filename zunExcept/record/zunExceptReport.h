#pragma once
// Text layout of a bug report: aligned header lines and titled sections, CR LF throughout, no final CR LF.
// Each list is read under its own lock (an update bracket of its record). Nothing here raises.
// Outside text (thread names, exception messages, plug-in and handler texts) never starts a line that reads as a
// header field or as the start of the next report in a report file: the record passes it through the guards below
// where it builds the sections, and the layout applies them once more to every title and line it writes.
#include <string>
#include <string_view>

#include "zunExcept/core/zunExceptFields.h"

// A header value on one line: line breaks become blanks, runs of blanks one blank.
std::wstring CleanHeaderValue(const std::wstring& value);
// "name<blanks>: value" lines, names padded to the longest (line breaks in names become blanks).
void AppendHeaderText(std::wstring& out, TIZEFields* header);
// For each section: an empty line, the title (ReportTitle, ":" added unless it holds one), one line per content
// line with trailing blanks and controls removed, "." for an empty line, indented when it reads as a header line.
void AppendSectionsText(std::wstring& out, TIZEFields* sections);
void AppendSection(std::wstring& out, const std::wstring& title, const std::wstring& content);

// True when `text` begins with the name of a header field of a report.
bool BeginsWithHeaderName(std::wstring_view text);
// True when `line` reads as the start of a report (it begins with "date/time") or as a header field line (a header
// field's name, blanks, ":").
bool ReadsAsHeaderLine(std::wstring_view line);
// One-line text: every line break (CR LF, CR or LF) becomes one blank.
std::wstring OneLineText(const std::wstring& text);
// A section title: one line, indented when it begins with a header field's name.
std::wstring ReportTitle(const std::wstring& title);
// A text that continues a line: every line after the first is indented. Breaks become CR LF.
std::wstring IndentContinuation(const std::wstring& text);
// A text whose lines start lines of a section: each line that reads as a header line is indented.
std::wstring GuardLineStarts(const std::wstring& text);
