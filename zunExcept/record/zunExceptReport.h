#pragma once
// Text layout of a bug report: aligned header lines and titled sections, CR LF throughout, no final CR LF.
// Each list is read under its own lock (an update bracket of its record). Nothing here raises.
#include <string>

#include "zunExcept/core/zunExceptFields.h"

// A header value on one line: line breaks become blanks, runs of blanks one blank.
std::wstring CleanHeaderValue(const std::wstring& value);
// "name<blanks>: value" lines, names padded to the longest.
void AppendHeaderText(std::wstring& out, TIZEFields* header);
// For each section: an empty line, the title (":" added unless it holds one), one line per content line
// with trailing blanks and controls removed and "." for an empty line.
void AppendSectionsText(std::wstring& out, TIZEFields* sections);
void AppendSection(std::wstring& out, const std::wstring& title, const std::wstring& content);
