/*
 * Turns a bug report's parts into tabbed table views for the details dialog. DetailTabTitles names
 * the tabs, DetailTabText gives a tab's text (the header, the joined call-stack sections, or one
 * later section), and BuildDetailTab chooses a builder by marker text and section name. Most
 * builders split the text into lines, detect column boundaries where every line has the same
 * separator character at the same position (FindColumns), and overwrite those positions with tabs
 * (CutLine); lines starting with ">>" stay whole. The thread view lays out each ">>"-headed piece
 * on its own and merges their classified columns into one shared column set.
 */
#include "zunExcept/box/zunExceptTabs.h"

#include <algorithm>

#include "zunExcept/support/zunStrings.h"

namespace {

const wchar_t CCrLf[] = L"\r\n";
const wchar_t CAllocationNumber[] = L"allocation number";
const wchar_t CMemoryDump[] = L"memory dump";

bool StartsWith(const std::wstring& s, const wchar_t* prefix) {
    return s.compare(0, std::char_traits<wchar_t>::length(prefix), prefix) == 0;
}

bool IsMark(const std::wstring& line) {
    return StartsWith(line, L">>");
}

// A section whose name contains '$' counts as a thread's call stack.
bool IsThreadName(const std::wstring& name) {
    return name.find(L'$') != std::wstring::npos;
}

// A report whose first header field is "allocation number" is treated as a leak report, which has
// no "general" tab.
bool IsLeakReport(const TReportParts& parts) {
    return !parts.header.empty() && parts.header.front().first == CAllocationNumber;
}

bool FirstIsMemoryDump(const TReportParts& parts) {
    return !parts.sections.empty() && parts.sections.front().first == CMemoryDump;
}

// 1 + the thread sections directly behind the first section.
size_t CallStackSections(const TReportParts& parts) {
    // The count is at least 1 even without sections. For example, sections [main, t$1, t$2,
    // modules] give 3.
    size_t n = 1;
    while (n < parts.sections.size() && IsThreadName(parts.sections[n].first))
        ++n;
    return n;
}

std::wstring TabTitle(const std::wstring& section) {
    if (section == L"cpu registers")
        return L"cpu regs";
    if (section == L"disassembling")
        return L"disasm";
    return section;
}

std::wstring Trimmed(std::wstring s) {
    TrimStr(s);
    return s;
}

std::wstring TrimRight(std::wstring s) {
    // Every trailing character with a code at or below space, including tabs and line breaks, is
    // removed.
    while (!s.empty() && s.back() <= L' ')
        s.pop_back();
    return s;
}

std::vector<std::wstring> SplitAt(const std::wstring& text, wchar_t at) {
    // The result always has at least one element. For example "a\tb\t" gives {"a", "b", ""}.
    std::vector<std::wstring> parts;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(at, start);
        parts.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos)
            return parts;
        start = end + 1;
    }
}

std::wstring Join(const std::vector<std::wstring>& cells, wchar_t separator) {
    std::wstring row;
    for (size_t i = 0; i < cells.size(); ++i) {
        if (i)
            row += separator;
        row += cells[i];
    }
    return row;
}

// The boundaries in front of the `keep`-th cell stay; the last kept cell takes the rest of the line.
std::vector<int> FirstBoundaries(std::vector<int> boundaries, size_t keep) {
    // For a table with n captions, n-1 boundaries are kept; dropping the surplus lets the last
    // cell keep its inner spaces.
    if (boundaries.size() > keep)
        boundaries.resize(keep);
    return boundaries;
}

bool IsHex(wchar_t c) {
    return (c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'f') || (c >= L'A' && c <= L'F');
}

bool IsIdentifier(const std::wstring& s) {
    if (s.empty())
        return false;
    for (size_t i = 0; i < s.size(); ++i) {
        const wchar_t c = s[i];
        // A leading digit makes the string not an identifier; digits are accepted only after the
        // first character.
        const bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z') || c == L'_';
        if (!letter && !(i > 0 && c >= L'0' && c <= L'9'))
            return false;
    }
    return true;
}

// The rows of a table of cells cut at `boundaries`, one per line; ">>" lines are kept whole.
TTabView CutTable(const std::vector<std::wstring>& lines,
                  const std::vector<int>& boundaries,
                  const std::wstring& columns,
                  bool mono) {
    TTabView view;
    view.columns = ParseColumns(columns);
    view.mono = mono;
    // Separator lines of ">>" keep their text as one caption, while other lines are cut into
    // tab-separated cells.
    for (const std::wstring& line : lines)
        view.items.push_back({IsMark(line) ? line : CutLine(line, boundaries)});
    return view;
}

// ---- the builders ----------------------------------------------------------------------------------------

TTabView BuildHeader(const std::wstring& text) {
    TTabView view;
    // The header text from DetailTabText is already "name\tvalue" per line, so no columns are
    // detected.
    view.columns = ParseColumns(L"description|value");
    for (const std::wstring& line : FindLines(text))
        view.items.push_back({line});
    return view;
}

TTabView BuildDetected(const std::wstring& text, const std::wstring& columns, bool mono) {
    std::vector<std::wstring> lines = FindLines(text);
    const std::vector<int> found = FindColumns(lines, true);
    const size_t count = ParseColumns(columns).size();
    // ParseColumns always returns at least one column, so `count - 1` cannot wrap.
    return CutTable(lines, FirstBoundaries(found, count - 1), columns, mono);
}

TTabView BuildStackDump(const std::wstring& text) {
    // The boundaries are fixed at 1-based positions 10 and 61, so characters 9 and 60 of each line
    // become the cell breaks.
    return CutTable(FindLines(text), {10, 61}, L"address|data - hexadecimal|data - chars", true);
}

TTabView BuildProcesses(const std::wstring& text) {
    static const wchar_t* const CSets[] = {
        L"^id|file name|priority|path",
        L"^id|file name|session|priority|path",
        L"^id|file name|gdi objects|user objects|priority|path",
        L"^id|file name|session|gdi objects|user objects|priority|path",
    };
    std::vector<std::wstring> lines = FindLines(text);
    const std::vector<int> found = FindColumns(lines, true);
    // The number of detected boundaries, clamped to 3..6, picks the caption set. For example, 5
    // boundaries give set 2, which keeps 5 boundaries for the 6 captions with gdi and user
    // objects.
    const size_t set = std::clamp<size_t>(found.size(), 3, 6) - 3;
    return CutTable(lines, FirstBoundaries(found, set + 3), CSets[set], false);
}

// The listing: address, [line,] code and comments; the current instruction's row coloured.
TTabView BuildDisassembly(const std::wstring& text) {
    std::vector<std::wstring> lines = FindLines(text);
    // The current-instruction mark: the first ">" within the first 25 characters of a line (a comment further
    // right may hold ">" of its own, as in template names).
    size_t mark = std::wstring::npos;  // 0-based
    for (const std::wstring& line : lines) {
        const size_t p = line.find(L'>');
        if (p < 25) {
            mark = p;
            break;
        }
    }
    // A line column exists only when the mark sits at index 10 or later, leaving room for one
    // between the address cell and the mark. For example, a mark at 9 gives no line column, while
    // a mark at 15 does.
    const bool lineColumn = mark != std::wstring::npos && mark + 1 >= 11;
    std::wstring columns = L"address|";
    if (lineColumn)
        columns += L"line|";
    columns += L"asm code|comments";
    TTabView view;
    view.columns = ParseColumns(columns);
    view.mono = true;
    for (std::wstring line : lines) {
        TItem item;
        size_t at = mark;
        // Boundary 9 turns character 8 into the break after the address.
        std::vector<int> boundaries{9};
        if (lineColumn) {
            // A line number wider than the column (a listing that sized it by another line) is kept whole: the
            // row's mark and boundary move behind its digits.
            const size_t digits = std::min(line.find_first_not_of(L"0123456789", 9), line.size());
            // For example, with the mark at 15 and digits running to index 17, `at` becomes 18:
            // the break goes at index 17 and the mark is looked for at 18.
            if (digits > mark - 1 && digits > 9)
                at = digits + 1;
            boundaries.push_back(static_cast<int>(at));  // the 1-based position before the mark
        }
        // Whether the mark position holds '>' or a blank, it becomes a no-break space; only '>'
        // rows get the current-instruction colour.
        if (at != std::wstring::npos && at < line.size() && (line[at] == L'>' || line[at] == L' ')) {
            if (line[at] == L'>')
                item.forceColor = CCurrentInstructionColor;
            line[at] = CNoBreakSpace;
        }
        line = CutLine(line, boundaries);
        // "; --" marks a rule: it keeps its place in the code cell and loses the 28 characters behind "; ".
        const size_t rule = line.find(L"; --");
        if (rule != std::wstring::npos)
            line.erase(rule + 2, 28);
        std::wstring out;
        // A tab goes in front of every ';' except the rule's, which splits the code from its
        // comment. For example "mov eax,1 ; x" becomes "mov eax,1 \t; x".
        for (size_t i = 0; i < line.size(); ++i) {
            if (line[i] == L';' && i != rule)
                out += L'\t';
            out += line[i];
        }
        item.captions = out;
        view.items.push_back(item);
    }
    return view;
}

// ---- the thread view ---------------------------------------------------------------------------------

enum TThreadColumn { tcAddress, tcRelAddr, tcModule, tcUnit, tcLine, tcRelLine, tcFunction, tcCount };
// In these captions a leading '^' and a leading space are flags read by ParseColumns, not part of
// the text.
const wchar_t* const CThreadCaptions[tcCount] = {L"^address", L"^ rel.", L"module",  L"unit",
                                                 L" line",    L" rel.",  L"function"};

struct TPiece {
    size_t first = 0, last = 0;  // lines [first, last)
    std::vector<int> boundaries;
    std::vector<int> kinds;  // TThreadColumn of each cell
};

// A row shorter than the column fails the test, while an empty set of rows passes it.
bool AllCells(const std::vector<std::vector<std::wstring>>& rows, size_t column, bool (*test)(const std::wstring&)) {
    for (const auto& cells : rows)
        if (column >= cells.size() || !test(cells[column]))
            return false;
    return true;
}

bool IsRelAddr(const std::wstring& cell) {
    const std::wstring t = Trimmed(cell);
    // A '+' followed by at least one hex digit, such as "+1A", passes; "+" alone does not.
    return t.size() > 1 && t[0] == L'+' && std::all_of(t.begin() + 1, t.end(), IsHex);
}

bool IsLineCell(const std::wstring& cell) {
    const std::wstring t = TrimRight(cell);
    size_t i = 0;
    while (i < t.size() && t[i] == L' ')
        ++i;
    // A blank cell passes as well, so the line column is chosen only when at least one of its
    // cells holds digits.
    return std::all_of(t.begin() + i, t.end(), [](wchar_t c) { return c >= L'0' && c <= L'9'; });
}

bool IsFunctionCell(const std::wstring& cell) {
    std::wstring t = Trimmed(cell);
    // Only the first ".obj" is removed before the cell is tested.
    const size_t obj = t.find(L".obj");
    if (obj != std::wstring::npos)
        t.erase(obj, 4);
    return t.empty() || IsIdentifier(t) || StartsWith(t, L"public%") || StartsWith(t, L"segment%");
}

// Detects and classifies the columns of the lines [first, last).
void LayOutPiece(const std::vector<std::wstring>& lines, TPiece& piece) {
    // The lines are copied because FindColumns blanks the separators it finds, while BuildThread
    // later cuts the unchanged lines.
    std::vector<std::wstring> own(lines.begin() + piece.first, lines.begin() + piece.last);
    piece.boundaries = FindColumns(own, false);
    std::vector<std::vector<std::wstring>> rows;
    bool anyLine = false;
    for (const std::wstring& line : own)
        if (!line.empty() && !IsMark(line))
            rows.push_back(SplitAt(CutLine(line, piece.boundaries), L'\t'));
    const size_t count = piece.boundaries.size() + 1;
    std::vector<int> kinds(count, -1);
    // The first cell is always the address, then an optional relative address, then the module.
    kinds[0] = tcAddress;
    size_t c = 1;
    if (c < count && AllCells(rows, c, IsRelAddr))
        kinds[c++] = tcRelAddr;
    if (c < count)
        kinds[c++] = tcModule;
    size_t line = 0, function = 0;
    // The line column is the first column after the module whose cells are all digits or blank,
    // with at least one digit.
    for (size_t k = c; k < count && !line; ++k) {
        if (AllCells(rows, k, IsLineCell)) {
            for (const auto& cells : rows)
                anyLine = anyLine || Trimmed(cells[k]).size() > 0;
            if (anyLine)
                line = k;
        }
    }
    // For example, with 7 cells and the module at 2, a line column at 4 makes 3 the unit, 5 the
    // relative line and 6 the function.
    if (line) {
        if (line > c)
            kinds[line - 1] = tcUnit;
        kinds[line] = tcLine;
        if (count - line - 1 >= 2) {
            kinds[line + 1] = tcRelLine;
            function = line + 2;
        } else if (count - line - 1 == 1) {
            function = line + 1;
        }
    } else {
        // Without a line column, the function is the first column whose cells all look like
        // function names.
        for (size_t k = c; k < count && !function; ++k)
            if (AllCells(rows, k, IsFunctionCell))
                function = k;
        if (!function && c < count)
            function = c + 1 < count ? c + 1 : c;  // no recognisable function: the unit and what follows it
        if (function > c)
            kinds[function - 1] = tcUnit;
    }
    // The function cell takes the rest of the line: later kinds and boundaries are dropped, so
    // spaces inside signatures stay.
    if (function) {
        kinds[function] = tcFunction;
        kinds.resize(function + 1);
        piece.boundaries.resize(function);
    }
    piece.kinds = std::move(kinds);
}

TTabView BuildThread(const std::wstring& text) {
    const std::vector<std::wstring> lines = FindLines(text);
    // A piece begins at each block of ">>" lines: a section's title or the stack of its creating thread, each
    // laid out by itself.
    std::vector<TPiece> pieces;
    for (size_t i = 0; i < lines.size(); ++i) {
        // For example, [">> a", ">> b", "x", ">> c", "y"] gives the pieces [0,3) and [3,5):
        // consecutive ">>" lines stay in one piece.
        if (pieces.empty() || (IsMark(lines[i]) && (i == 0 || !IsMark(lines[i - 1]))))
            pieces.push_back({i, i + 1, {}, {}});
        else
            pieces.back().last = i + 1;
    }
    bool present[tcCount] = {};
    present[tcAddress] = true;
    // A column appears in the view only when at least one piece classified a column of that kind;
    // the address is always present.
    for (TPiece& piece : pieces) {
        LayOutPiece(lines, piece);
        for (int kind : piece.kinds)
            if (kind >= 0)
                present[kind] = true;
    }
    TTabView view;
    std::wstring captions;
    int index[tcCount];
    int columns = 0;
    // Columns keep the TThreadColumn order. For example, without relative address and relative
    // line, the view has 5 columns.
    for (int k = 0; k < tcCount; ++k) {
        index[k] = -1;
        if (present[k]) {
            captions += (columns ? L"|" : L"") + std::wstring(CThreadCaptions[k]);
            index[k] = columns++;
        }
    }
    view.columns = ParseColumns(captions);
    const bool internalError = StartsWith(text, L">> internal error");
    bool afterEmpty = false;
    for (const TPiece& piece : pieces) {
        for (size_t i = piece.first; i < piece.last; ++i) {
            const std::wstring& line = lines[i];
            TItem item;
            if (line.empty() || IsMark(line)) {
                item.captions = line;
                item.forceColor = CRowWhite;
                // Blank and ">>" lines are white rows. They become titles when they follow a blank
                // line, or when they are the first row of a text that is not an internal error.
                item.title = afterEmpty || (view.items.empty() && !internalError);
            } else {
                const std::vector<std::wstring> cells = SplitAt(CutLine(line, piece.boundaries), L'\t');
                std::vector<std::wstring> row(columns);
                // Cells whose kind stayed unclassified are dropped, and columns a piece lacks stay
                // empty in its rows.
                for (size_t c = 0; c < cells.size() && c < piece.kinds.size(); ++c)
                    if (piece.kinds[c] >= 0)
                        row[index[piece.kinds[c]]] = Trimmed(cells[c]);
                item.captions = Join(row, L'\t');
            }
            afterEmpty = line.empty();
            view.items.push_back(item);
        }
    }
    return view;
}

// ---- automatic columns ---------------------------------------------------------------------------------

TTabView BuildAutomatic(const std::wstring& text) {
    TTabView view;
    std::vector<std::wstring> lines = FindLines(text);
    const bool caret = StartsWith(text, L"^");
    size_t shortLines = 0, longLines = 0;
    for (const std::wstring& line : lines)
        (line.size() < 81 ? shortLines : longLines)++;
    // Without a leading '^', a table is built only for 2 or more lines with fewer than one line of
    // 81+ characters per five shorter ones. For example, 10 short and 2 long lines give an empty
    // view.
    if (!caret && (lines.size() < 2 || longLines * 5 >= shortLines))
        return view;
    view.showColumnHeaders = caret;
    std::vector<TColumn> captions;
    if (caret) {
        // Each caption on the '^' line may carry its own '^' or space flag; only the first part of
        // a caption containing '|' is used.
        for (const std::wstring& caption : SplitAt(lines.front().substr(1), L'\t'))
            captions.push_back(ParseColumns(caption).front());
        lines.erase(lines.begin());
    }
    // Diff-like texts: one fixed-pitch column keeping each line's indentation.
    std::vector<std::wstring> raw = SplitAt(text, L'\r');
    if (caret && !raw.empty())
        raw.erase(raw.begin());
    bool diff = false;
    for (size_t i = 0; i < raw.size(); ++i) {
        const std::wstring t = Trimmed(raw[i]);
        if (t.empty())
            continue;
        // The text counts as a diff when every non-blank line starts with '+' or '-', except that
        // the first line may also start with '!'.
        diff = t[0] == L'+' || t[0] == L'-' || (i == 0 && t[0] == L'!');
        if (!diff)
            break;
    }
    if (diff) {
        view.mono = true;
        for (std::wstring line : raw) {
            line = TrimRight(line);
            if (!line.empty() && line[0] == L'\n')
                line.erase(0, 1);
            for (size_t i = 0; i < line.size() && line[i] == L' '; ++i)
                line[i] = CNoBreakSpace;
            view.items.push_back({line});
        }
        view.columns = captions.empty() ? std::vector<TColumn>{TColumn{}} : captions;
        // A diff always has exactly one column, even when the caption line named more.
        view.columns.resize(1);
        return view;
    }
    size_t count = 1;
    const bool tabs = std::any_of(lines.begin(), lines.end(),
                                  [](const std::wstring& l) { return l.find(L'\t') != std::wstring::npos; });
    // Without tabs the columns are detected and cut. With tabs the lines are used as they are, and
    // the widest line sets the column count.
    if (!tabs) {
        const std::vector<int> boundaries = FindColumns(lines, true);
        count = boundaries.size() + 1;
        for (const std::wstring& line : lines)
            view.items.push_back({IsMark(line) ? line : CutLine(line, boundaries)});
    } else {
        for (const std::wstring& line : lines) {
            count = std::max(count, SplitAt(line, L'\t').size());
            view.items.push_back({line});
        }
    }
    view.columns = captions;
    // Missing captions are padded with empty columns; surplus captions are kept.
    if (view.columns.size() < count)
        view.columns.resize(count);
    return view;
}

}  // namespace

uint32_t CellBackground(uint32_t forceColor, int column, int columns, bool selected, bool lowColour) {
    uint32_t back = forceColor;
    if (!back)
        back = (column % 2 == 1 || columns == 1) ? CRowWhite : (column % 4 != 0 ? CColumnTint : CFourthColumnTint);
    if (lowColour) {
        // In low-colour mode each background maps to one of a few fixed values, with a separate
        // value for selected cells.
        switch (back) {
            case CCurrentInstructionColor:
                return selected ? 0x000080 : 0x0000FF;
            case CColumnTint:
                return selected ? 0x808000 : 0xFFFF80;
            case CFourthColumnTint:
                return selected ? 0x008080 : 0xC0FFFF;
            default:
                return selected ? 0xC0C0C0 : CRowWhite;
        }
    }
    if (!selected)
        return back;
    uint32_t darker = 0;
    // A selected cell darkens each of the three colour bytes by 0x10, floored at 0. For example
    // 0xFFFF80 becomes 0xEFEF70.
    for (int shift = 0; shift < 24; shift += 8)
        darker |= static_cast<uint32_t>(std::max(0, static_cast<int>((back >> shift) & 0xFF) - 0x10)) << shift;
    return darker;
}

bool LooksLikePath(const std::wstring& s) {
    // Only a drive letter followed by a colon is tested, so "C:" alone passes.
    return s.size() >= 2 && s[1] == L':' && ((s[0] >= L'A' && s[0] <= L'Z') || (s[0] >= L'a' && s[0] <= L'z'));
}

std::vector<TColumn> ParseColumns(const std::wstring& list) {
    std::vector<TColumn> columns;
    for (std::wstring caption : SplitAt(list, L'|')) {
        TColumn column;
        // The '^' flag is read before the space flag. For example "^ rel." gives upper case,
        // format 1 and the caption "rel.", while " ^x" gets only the format flag.
        if (!caption.empty() && caption[0] == L'^') {
            column.upperCase = true;
            caption.erase(0, 1);
        }
        if (!caption.empty() && caption[0] == L' ') {
            column.format = 1;
            caption.erase(0, 1);
        }
        column.caption = caption;
        columns.push_back(column);
    }
    return columns;
}

std::vector<std::wstring> DetailTabTitles(const TReportParts& parts) {
    std::vector<std::wstring> titles;
    // A leak report has no general tab: its first tab is the memory dump, or the call stack.
    if (!IsLeakReport(parts))
        titles = {L"general", L"call stack"};
    else
        titles = {FirstIsMemoryDump(parts) ? CMemoryDump : L"call stack"};
    // The call-stack title becomes plural ("call stacks") when thread sections follow the first
    // section.
    if (parts.sections.size() >= 2 && IsThreadName(parts.sections[1].first))
        titles.back() += L's';
    // For example, sections [main, t$1, modules, cpu registers] give the titles general, call
    // stacks, modules and cpu regs.
    for (size_t i = CallStackSections(parts); i < parts.sections.size(); ++i)
        titles.push_back(TabTitle(parts.sections[i].first));
    return titles;
}

int DetailTabIndex(const TReportParts& parts, int selected) {
    if (selected < 0)
        return -1;
    // Leak reports lack the general tab, so the selected tab is shifted by one to the numbering
    // DetailTabText uses.
    return IsLeakReport(parts) ? selected + 1 : selected;
}

std::wstring DetailTabText(const TReportParts& parts, int tab, std::wstring& sectionName) {
    sectionName.clear();
    std::wstring text;
    if (tab < 0)
        return text;
    if (tab == 0) {
        // Tab 0 is the header, one "name\tvalue" line per field, joined by CR LF.
        for (const auto& [name, content] : parts.header) {
            if (!text.empty())
                text += CCrLf;
            text += name + L'\t' + content;
        }
        return text;
    }
    const size_t n = CallStackSections(parts);
    if (tab == 1 && !FirstIsMemoryDump(parts)) {
        // Each call-stack section gets a ">> name" line, and the sections are separated by a blank
        // line.
        for (size_t i = 0; i < n && i < parts.sections.size(); ++i) {
            if (i)
                text += L"\r\n\r\n";
            text += L">> " + parts.sections[i].first + CCrLf + parts.sections[i].second;
        }
        return text;
    }
    // Later tabs follow the call-stack sections. For example, with n = 3, tab 2 is section 3. When
    // the memory dump comes first, tab 1 is section n-1.
    const size_t index = static_cast<size_t>(tab) + n - 2;
    if (index >= parts.sections.size())
        return text;
    sectionName = parts.sections[index].first;
    return parts.sections[index].second;
}

TTabView BuildDetailTab(int tab, const std::wstring& sectionName, const std::wstring& text) {
    if (tab < 0)
        return {};
    // Texts starting with these markers take their layout before the tab number or section name is
    // looked at.
    if (PosTextIs1(L">> will be", text))
        return BuildAutomatic(text);
    if (PosTextIs1(L">> internal", text))
        return BuildThread(text);
    if (tab == 0)
        return BuildHeader(text);
    if (sectionName == CMemoryDump)
        return BuildStackDump(text);
    if (tab == 1)
        return BuildThread(text);
    if (sectionName == L"modules")
        return BuildDetected(text, L"^handle|file name| version|path", false);
    if (sectionName == L"cpu registers")
        return BuildDetected(text, L"reg.|content", true);
    if (sectionName == L"stack dump")
        return BuildStackDump(text);
    if (sectionName == L"processes")
        return BuildProcesses(text);
    if (sectionName == L"disassembling")
        return BuildDisassembly(text);
    return BuildAutomatic(text);
}

std::vector<std::wstring> FindLines(const std::wstring& text) {
    // Lines are split at CR and each one is trimmed with TrimStr, so leading spaces do not reach
    // column detection.
    std::vector<std::wstring> lines = SplitAt(text, L'\r');
    for (std::wstring& line : lines)
        TrimStr(line);
    return lines;
}

// The lines are changed in place: every accepted separator is overwritten with a blank in each
// line that reaches it.
std::vector<int> FindColumns(std::vector<std::wstring>& lines, bool ignoreSingle) {
    std::vector<std::wstring*> own;
    size_t withContent = 0;
    for (std::wstring& line : lines) {
        if (IsMark(line))
            continue;
        own.push_back(&line);
        if (!line.empty())
            ++withContent;
    }
    std::vector<int> boundaries;
    if (own.empty())
        return boundaries;
    // Longest first (the first of equal ones leads): a position looks only at the lines that reach it, so the
    // whole detection reads each character a bounded number of times.
    std::stable_sort(own.begin(), own.end(),
                     [](const std::wstring* a, const std::wstring* b) { return a->size() > b->size(); });
    // The longest line is the model: only positions where it holds ' ', '=', '|' or ": " are
    // candidates, and its last character never is.
    const std::wstring model = *own.front();
    if (model.size() < 2)
        return boundaries;
    size_t reaching = own.size();
    for (size_t i = 0; i + 1 < model.size(); ++i) {
        // Lines that end at or before the current position are no longer checked.
        while (reaching > 0 && own[reaching - 1]->size() <= i)
            --reaching;
        const wchar_t c = model[i];
        if (c != L' ' && c != L'=' && c != L'|' && !(c == L':' && model[i + 1] == L' '))
            continue;
        bool kept = true;
        int counted = 0;
        for (size_t k = 0; k < reaching; ++k) {
            const std::wstring* line = own[k];
            if ((*line)[i] != c) {
                kept = false;
                break;
            }
            // A space followed by another space is not counted, so with ignoreSingle a space
            // column needs two lines where it ends a gap. This is waived when only one line has
            // content.
            if (c != L' ' || i + 1 >= line->size() || (*line)[i + 1] != L' ')
                ++counted;
        }
        if (!kept || !(!ignoreSingle || withContent == 1 || counted > 1))
            continue;
        for (size_t k = 0; k < reaching; ++k)
            (*own[k])[i] = L' ';
        const int boundary = static_cast<int>(i) + 1;
        // Neighbouring separators merge into one boundary at the end of the run. For example, "ab
        // cd" with ignoreSingle off yields 3 and then 4, kept as 4.
        if (!boundaries.empty() && boundaries.back() == boundary - 1)
            boundaries.back() = boundary;
        else
            boundaries.push_back(boundary);
    }
    return boundaries;
}

std::wstring CutLine(std::wstring line, const std::vector<int>& boundaries, wchar_t separator) {
    for (int b : boundaries) {  // ascending
        if (b < 1)
            continue;
        // A boundary past the line's end stops the cut, since the boundaries are ascending.
        if (static_cast<size_t>(b) > line.size())
            break;
        // The separator overwrites the character before the 1-based boundary, so the line's length
        // never changes.
        line[b - 1] = separator;
    }
    return line;
}

std::vector<std::wstring> SplitCells(const std::wstring& row, wchar_t separator) {
    // Like SplitAt, each cell is then trimmed with TrimStr.
    std::vector<std::wstring> cells = SplitAt(row, separator);
    for (std::wstring& cell : cells)
        TrimStr(cell);
    return cells;
}
