#pragma once
// The details tabs' text work: the tab titles and each tab's text from the report's header fields and sections,
// and the rows and columns of the list view that shows a tab, made by one builder per kind of content from the
// fixed-pitch layout of the report. Pure text work, no system calls; nothing here raises on any input, and
// every loop is bounded by the text it is given.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One list-view column. A column list is written as captions joined by "|": a caption starting with "^" gets
// upperCase, one that then starts with a blank is right-aligned; both marks are removed.
struct TColumn {
    std::wstring caption;
    int format = 0;  // list-view column alignment: 0 left, 1 right
    bool upperCase = false;
};

// One row: the cell texts joined by the separator; forceColor 0 paints by column, else the whole row.
struct TItem {
    std::wstring captions;
    uint32_t forceColor = 0;  // colour reference, red in the low byte
    bool title = false;
};

// What a builder made of one tab's text: no columns or no rows mean the plain text in an edit control.
struct TTabView {
    std::vector<TColumn> columns;
    std::vector<TItem> items;
    bool mono = false;              // the fixed-pitch font
    bool showColumnHeaders = true;  // else LVS_NOCOLUMNHEADER
    wchar_t separator = L'\t';
    bool HasList() const { return !columns.empty() && !items.empty(); }
};

constexpr uint32_t CRowWhite = 0xFFFFFF;
constexpr uint32_t CCurrentInstructionColor = 0xD0D0FF;
constexpr wchar_t CNoBreakSpace = L'\x00A0';

// Row painting (colour references, red in the low byte).
constexpr uint32_t CColumnTint = 0xF4F4FF, CFourthColumnTint = 0xFFF8F0;
// A cell's background: the row's forced colour, else white for odd columns and one-column lists, else by the
// column's index; darker by 0x101010 when selected; below 15 bits per pixel a pure colour instead.
uint32_t CellBackground(uint32_t forceColor, int column, int columns, bool selected, bool lowColour);
// A drive letter and ":" at the start: shortened with a path ellipsis rather than an end ellipsis.
bool LooksLikePath(const std::wstring& text);

using TFieldPairs = std::vector<std::pair<std::wstring, std::wstring>>;

// The parts of the report the tabs are made from: header fields and sections, each name and content.
struct TReportParts {
    TFieldPairs header, sections;
};

std::vector<TColumn> ParseColumns(const std::wstring& list);

// The titles of the tabs, in order.
std::vector<std::wstring> DetailTabTitles(const TReportParts& parts);
// The content index of the selected tab (-1 for none): one more for a leak report, which has no general tab.
int DetailTabIndex(const TReportParts& parts, int selected);
// The text of content index `tab`; `sectionName` gets the section's name for a single-section tab (empty for the
// general and call-stack tabs). Empty when the report has fewer sections than the tab needs.
std::wstring DetailTabText(const TReportParts& parts, int tab, std::wstring& sectionName);
// The rows and columns of a tab's text, by the first builder that applies.
TTabView BuildDetailTab(int tab, const std::wstring& sectionName, const std::wstring& text);

// Column detection. FindLines: the text split at CR, each line trimmed. FindColumns: the boundaries (1-based
// positions, ascending) common to the lines not beginning with ">>", whose separator characters it turns into
// blanks in all lines; ignoreSingle drops a boundary that only one line counts (unless only one line has content).
std::vector<std::wstring> FindLines(const std::wstring& text);
std::vector<int> FindColumns(std::vector<std::wstring>& lines, bool ignoreSingle);
// Replaces the characters at the boundaries by the separator.
std::wstring CutLine(std::wstring line, const std::vector<int>& boundaries, wchar_t separator = L'\t');
// The cells of a row, split at the separator and trimmed.
std::vector<std::wstring> SplitCells(const std::wstring& row, wchar_t separator = L'\t');
