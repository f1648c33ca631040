// The details tabs' text work: titles and texts of the tabs from header fields and sections, and each builder's
// columns and rows, as a table of small report texts with one row per rule.
#include "zunExcept/box/zunExceptTabs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Columns as their list again: "^" for upper case, a blank for right-aligned.
std::wstring ColumnsText(const TTabView& view) {
    std::wstring s;
    for (size_t i = 0; i < view.columns.size(); ++i) {
        const TColumn& c = view.columns[i];
        // The "|" goes before every caption but the first. Empty captions still leave their
        // separator, which is why the automatic case expects "name|^ size|" and the no-header case
        // expects a lone "|".
        s += (i ? L"|" : L"") + std::wstring(c.upperCase ? L"^" : L"") + (c.format ? L" " : L"") + c.caption;
    }
    return s;
}

// A row as its trimmed cells joined by "|"; "*" in front of a title row, "#rrggbb" of a forced colour.
std::wstring RowText(const TItem& item) {
    // A title row gets "*" ahead of its colour, so a title with a forced colour reads "*#ffffff >>
    // ...".
    std::wstring s;
    if (item.title)
        s += L"*";
    // A zero forceColor means no forced colour and writes nothing. Otherwise the colour is written
    // as six hex digits and a blank, so 0xD0D0FF gives "#d0d0ff ", and a blank row with a colour
    // ends up as just "#ffffff ".
    if (item.forceColor) {
        wchar_t buf[16];
        swprintf(buf, 16, L"#%06x ", item.forceColor);
        s += buf;
    }
    // The expected rows take the cells as SplitCells returns them, so a row with fewer cells than
    // columns simply has fewer "|" separators.
    const std::vector<std::wstring> cells = SplitCells(item.captions);
    for (size_t i = 0; i < cells.size(); ++i)
        s += (i ? L"|" : L"") + cells[i];
    return s;
}

// Each item gives one string, kept in view order, so the comparison checks the order and the count
// of rows as well as their text.
std::vector<std::wstring> Rows(const TTabView& view) {
    std::vector<std::wstring> rows;
    for (const TItem& item : view.items)
        rows.push_back(RowText(item));
    return rows;
}

// TBuilderCase holds one rule: the tab index, section name and report text passed to
// BuildDetailTab, the expected column list and rows, and whether the view is fixed-pitch and shows
// headers. The cases are written positionally, so a seventh value sets mono and an eighth sets
// headers. Cases that leave them out expect the defaults: proportional text with headers.
struct TBuilderCase {
    const char* rule;
    int tab;
    const wchar_t* section;
    const wchar_t* text;
    const wchar_t* columns;  // empty: no list view (edit control)
    std::vector<std::wstring> rows;
    bool mono = false;
    bool headers = true;
};

// Each entry is fed to BuildDetailTab once. The section name can choose the builder regardless of
// the tab: a "memory dump" on tab 1 gets the stack dump columns. An empty column list with no rows
// means plain text with no list view, and tab -1 must build nothing at all.
const TBuilderCase CBuilderCases[] = {
    {"header: name and content at the tab",
     0,
     L"",
     L"date/time\t2026-12-13\r\nexception message\ta: b  c",
     L"description|value",
     {L"date/time|2026-12-13", L"exception message|a: b  c"}},
    {"cpu registers: '=' and the blanks around it merge into one boundary",
     2,
     L"cpu registers",
     L"eax = 0000abcd\r\nebx = 00000000\r\nesp = 0012ff00",
     L"reg.|content",
     {L"eax|0000abcd", L"ebx|00000000", L"esp|0012ff00"},
     true},
    {"stack dump: fixed boundaries at 10 and 61",
     3,
     L"stack dump",
     L"0012ff00  41 42 43 44 45 46 47 48 - 49 4a 4b 4c 4d 4e 4f 50  ABCDEFGHIJKLMNOP\r\n"
     L"0012ff10  00 01 02                                           ...",
     L"address|data - hexadecimal|data - chars",
     {L"0012ff00|41 42 43 44 45 46 47 48 - 49 4a 4b 4c 4d 4e 4f 50|ABCDEFGHIJKLMNOP", L"0012ff10|00 01 02|..."},
     true},
    {"memory dump section: the stack dump builder on any tab",
     1,
     L"memory dump",
     L"00a00000  31 32                                               12",
     L"address|data - hexadecimal|data - chars",
     {L"00a00000|31 32|12"},
     true},
    {"modules: detected boundaries, a path with blanks in one line stays one cell",
     4,
     L"modules",
     L"00400000 Velmora.exe  1.0.0.0 Z:\\my programs\\velmora\r\n"
     L"7b000000 KERNEL32.dll 5.1.0.0 C:\\windows\\system32",
     L"^handle|file name| version|path",
     {L"00400000|Velmora.exe|1.0.0.0|Z:\\my programs\\velmora",
      L"7b000000|KERNEL32.dll|5.1.0.0|C:\\windows\\system32"}},
    {"processes: five boundaries choose the gdi and user columns",
     5,
     L"processes",
     L"0020 Velmora.exe  12 30 normal C:\\a\r\n"
     L"01a4 explorer.exe 5  7  high   C:\\windows",
     L"^id|file name|gdi objects|user objects|priority|path",
     {L"0020|Velmora.exe|12|30|normal|C:\\a", L"01a4|explorer.exe|5|7|high|C:\\windows"}},
    {"processes: three boundaries choose the short set",
     5,
     L"processes",
     L"0020 a.exe normal C:\\a\r\n01a4 b.exe high   C:\\b",
     L"^id|file name|priority|path",
     {L"0020|a.exe|normal|C:\\a", L"01a4|b.exe|high|C:\\b"}},
    {"disassembly: the mark below 11 gives one boundary; the current row coloured; comments split; '; --' cut",
     6,
     L"disassembling",
     L"00401000 public Foo:                    ; function entry point\r\n"
     L"00401000   push ebp\r\n"
     L"00401001 > mov eax, [ecx]\r\n"
     L"00401003 ; ------------------------------------------------abc",
     L"address|asm code|comments",
     {L"00401000|public Foo:|; function entry point", L"00401000|\x00A0 push ebp",
      L"#d0d0ff 00401001|\x00A0 mov eax, [ecx]", L"00401003|; --------------------abc"},
     true},
    {"disassembly: a mark at 11 or later gives the line column; a '>' further right is no mark",
     6,
     L"disassembling",
     L"00401000 12   call   +$10 (00401010)  ; std::vector<int>::at()\r\n00401005      push ebp\r\n"
     L"00401006    > mov eax, 1",
     L"address|line|asm code|comments",
     {L"00401000|12|\x00A0 call   +$10 (00401010)|; std::vector<int>::at()", L"00401005||\x00A0 push ebp",
      L"#d0d0ff 00401006||\x00A0 mov eax, 1"},
     true},
    {"disassembly: a line number wider than the line column stays whole, in code rows and address-only rows",
     6,
     L"disassembling",
     L"00401000 41   push ebp\r\n00401001 1715   mov edx, 1\r\n00401006 76 > mov eax, 1\r\n00401008 1716\r\n"
     L"00401008      ret",
     L"address|line|asm code|comments",
     {L"00401000|41|\x00A0 push ebp", L"00401001|1715|\x00A0 mov edx, 1", L"#d0d0ff 00401006|76|\x00A0 mov eax, 1",
      L"00401008|1716", L"00401008||\x00A0 ret"},
     true},
    {"thread: relative address, module, unit, line, relative line and function; titles at the start",
     1,
     L"",
     L">> main thread ($10)\r\n"
     L"00401234 +034 Velmora.exe Main.cpp  12 +2 Crash\r\n"
     L"00401300 +100 Velmora.exe Main.cpp 140 +0 WinMain\r\n"
     L"\r\n"
     L">> worker ($20)\r\n"
     L"7b001000 +10 KERNEL32.dll    Sleep",
     L"^address|^ rel.|module|unit| line| rel.|function",
     {L"*#ffffff >> main thread ($10)", L"00401234|+034|Velmora.exe|Main.cpp|12|+2|Crash",
      L"00401300|+100|Velmora.exe|Main.cpp|140|+0|WinMain", L"#ffffff ", L"*#ffffff >> worker ($20)",
      L"7b001000|+10|KERNEL32.dll||||Sleep"}},
    {"thread: a function with blanks is one cell; no line or identifier column: unit, then function",
     1,
     L"",
     L">> main thread ($10)\r\n"
     L"00401234 Velmora.exe Main.cpp Crash\r\n"
     L"00401300 Velmora.exe Boot.cpp WinMain(HINSTANCE, int)",
     L"^address|module|unit|function",
     {L"*#ffffff >> main thread ($10)", L"00401234|Velmora.exe|Main.cpp|Crash",
      L"00401300|Velmora.exe|Boot.cpp|WinMain(HINSTANCE, int)"}},
    {"thread: the creator's stack at '>> created' is laid out by itself",
     1,
     L"",
     L">> worker ($20)\r\n"
     L"00401234 Velmora.exe Main.cpp   12 Run\r\n"
     L">> created by main thread ($10) at:\r\n"
     L"00405678 Velmora.exe Thread.cpp 7 Start",
     L"^address|module|unit| line|function",
     {L"*#ffffff >> worker ($20)", L"00401234|Velmora.exe|Main.cpp|12|Run",
      L"#ffffff >> created by main thread ($10) at:", L"00405678|Velmora.exe|Thread.cpp|7|Start"}},
    {"internal error text: thread columns, its first row no title",
     7,
     L"other",
     L">> internal error in GetThreadStack\r\n00401000 +0 ???",
     L"^address|^ rel.|module",
     {L"#ffffff >> internal error in GetThreadStack", L"00401000|+0|???"}},
    {"placeholder: automatic columns leave one line plain", 4, L"modules", L">> will be calculated soon", L"", {}},
    {"automatic: a caret line gives the captions with their marks, tab-separated rows",
     7,
     L"other",
     L"^name\t^ size\r\nfoo\t12\r\nbar\t3\tx",
     L"name|^ size|",
     {L"foo|12", L"bar|3|x"}},
    {"automatic: without tabs the detected boundaries give one column more, no headers",
     7,
     L"other",
     L"alpha = 1\r\nbeta  = 22\r\ngamma = 333",
     L"|",
     {L"alpha|1", L"beta|22", L"gamma|333"},
     false,
     false},
    {"automatic: '+'/'-' lines form one fixed-pitch column keeping their indentation",
     7,
     L"other",
     L"! changed\r\n+ added\r\n  - removed",
     L"",
     {L"! changed", L"+ added", L"\x00A0\x00A0- removed"},
     true,
     false},
    {"automatic: long lines, a fifth of the short ones, keep the text plain",
     7,
     L"other",
     L"short one\r\nshort two\r\nshort three\r\nshort four\r\nshort five\r\n"
     L"a long line that runs on and on and on beyond eighty characters without stopping at all",
     L"",
     {}},
    {"automatic: a single line stays plain", 7, L"other", L"just one line", L"", {}},
    {"nothing selected builds nothing", -1, L"", L"eax = 1\r\nebx = 2", L"", {}},
};

// The fixture is empty; GetParam hands each test one TBuilderCase copied from the table.
class BuilderTable : public testing::TestWithParam<TBuilderCase> {};

TEST_P(BuilderTable, ColumnsAndRows) {
    const TBuilderCase& c = GetParam();
    // The rule text is attached to every failure, so the failing table entry can be told apart
    // from the others.
    SCOPED_TRACE(c.rule);
    // BuildDetailTab receives the tab number, the section name and the raw CRLF text, as
    // DetailTabText would supply them.
    const TTabView view = BuildDetailTab(c.tab, c.section, c.text);
    // An empty expected column list allows a list view with at most one column, such as the
    // fixed-pitch '+'/'-' column. If no rows are expected, there must be no list at all. The test
    // then returns early, so mono and headers are only checked for views that have rows.
    if (!*c.columns) {
        EXPECT_FALSE(view.HasList() && view.columns.size() > 1)
            << "columns: " << testing::PrintToString(ColumnsText(view));
        if (c.rows.empty()) {
            EXPECT_FALSE(view.HasList());
            return;
        }
    } else {
        // When columns are expected they must match exactly, including the "^" and blank marks and
        // their order.
        EXPECT_EQ(ColumnsText(view), c.columns);
    }
    // Rows, the fixed-pitch flag and header visibility are checked both for full tables and for
    // single-column lists.
    EXPECT_EQ(Rows(view), c.rows);
    EXPECT_EQ(view.mono, c.mono);
    EXPECT_EQ(view.showColumnHeaders, c.headers);
}

// ValuesIn creates one test instance per table entry under the "Rules" prefix.
INSTANTIATE_TEST_SUITE_P(Rules, BuilderTable, testing::ValuesIn(CBuilderCases));

// ---- column detection --------------------------------------------------------------------------------

struct TDetectCase {
    const char* rule;
    std::vector<std::wstring> lines;
    bool ignoreSingle;
    std::vector<int> boundaries;
};

// A boundary is the index just after a blank, that is, where the next column starts. For "a   b"
// and "cc  d", the blanks at indexes 2 and 3 are common to both lines. The run collapses to its
// last position, 3, and is reported as 4. For "ab cd ef" and "gh ij", the blank at index 5 exists
// only in the longer line, so it counts only when ignoreSingle is false and gives 6.
const TDetectCase CDetectCases[] = {
    {"a blank common to all lines", {L"ab cd", L"ef gh"}, true, {3}},
    {"a run of blanks merges into its last position", {L"a   b", L"cc  d"}, false, {4}},
    {"a run of blanks counts only where the next is not blank", {L"a   b", L"cc  d"}, true, {4}},
    {"a different character there drops the candidate", {L"ab cd", L"efxgh"}, true, {}},
    {"a line too short does not vote", {L"ab cd ef", L"gh ij"}, true, {3}},
    {"single-line candidates ignored", {L"ab cd ef", L"gh ij"}, true, {3}},
    {"single-line candidates counted", {L"ab cd ef", L"gh ij"}, false, {3, 6}},
    {"one line with content: its blanks count", {L"ab cd", L""}, true, {3}},
    {"':' only when a blank follows", {L"a: b", L"c: d"}, true, {3}},
    {"':' without a blank is no candidate", {L"a:bc", L"d:ef"}, true, {}},
    {"'|' and '=' separate", {L"a|b=c", L"d|e=f"}, true, {2, 4}},
    {"'>>' lines take no part", {L"ab cd", L">> xyzzyplugh", L"ef gh"}, true, {3}},
    {"the last character is never a candidate", {L"ab ", L"cd "}, true, {}},
    {"no lines", {}, true, {}},
};

// The fixture is empty; each instance takes one TDetectCase.
class DetectTable : public testing::TestWithParam<TDetectCase> {};

TEST_P(DetectTable, Boundaries) {
    const TDetectCase& c = GetParam();
    SCOPED_TRACE(c.rule);
    // The lines are copied because FindColumns takes them by non-const reference and rewrites
    // separators in place, as the next test shows; the table itself must stay unchanged.
    std::vector<std::wstring> lines = c.lines;
    EXPECT_EQ(FindColumns(lines, c.ignoreSingle), c.boundaries);
}

INSTANTIATE_TEST_SUITE_P(Rules, DetectTable, testing::ValuesIn(CDetectCases));

// FindColumns turns '=' into a blank in every line except '>>' lines, which stay as they were. So
// "a=b" and "c=d" give boundary 2, the index after the separator.
TEST(FindColumns, SeparatorsBecomeBlanksInAllLines) {
    std::vector<std::wstring> lines{L"a=b", L"c=d", L">> e=f"};
    EXPECT_EQ(FindColumns(lines, true), (std::vector<int>{2}));
    EXPECT_EQ(lines, (std::vector<std::wstring>{L"a b", L"c d", L">> e=f"}));
}

// Lines are split at CR, and each piece is trimmed of blanks and tabs, which also removes the LF.
// A trailing CRLF therefore leaves a final empty line.
TEST(FindLines, SplitAtCrAndTrimmed) {
    EXPECT_EQ(FindLines(L"  a b \r\n\tc\r\n"), (std::vector<std::wstring>{L"a b", L"c", L""}));
}

// A leading "^" sets upperCase, and a following blank sets format 1; both marks are removed from
// the caption. A caption without a leading blank keeps format 0.
TEST(ParseColumns, Marks) {
    const std::vector<TColumn> c = ParseColumns(L"^handle|file name| version|^ rel.");
    ASSERT_EQ(c.size(), 4u);
    EXPECT_TRUE(c[0].upperCase);
    EXPECT_EQ(c[0].caption, L"handle");
    EXPECT_EQ(c[1].format, 0);
    EXPECT_EQ(c[2].format, 1);
    EXPECT_EQ(c[2].caption, L"version");
    EXPECT_TRUE(c[3].upperCase);
    EXPECT_EQ(c[3].format, 1);
    EXPECT_EQ(c[3].caption, L"rel.");
}

// ---- row painting ------------------------------------------------------------------------------------

TEST(CellBackground, ByColumnSelectionAndColourDepth) {
    // Each case maps the forced colour, column index, column count, selection and low colour depth
    // to the expected background. For example, a forced 0xD0D0FF unselected at full depth comes
    // back unchanged, while the same colour selected gives 0xC0C0EF.
    struct TCase {
        uint32_t force;
        int column, columns;
        bool selected, low;
        uint32_t back;
    } cases[] = {
        {0, 0, 4, false, false, 0xFFF8F0},       {0, 1, 4, false, false, 0xFFFFFF},
        {0, 2, 4, false, false, 0xF4F4FF},       {0, 4, 6, false, false, 0xFFF8F0},
        {0, 0, 1, false, false, 0xFFFFFF},       {0xD0D0FF, 1, 4, false, false, 0xD0D0FF},
        {0, 2, 4, true, false, 0xE4E4EF},        {0, 1, 4, true, false, 0xEFEFEF},
        {0xD0D0FF, 0, 4, true, false, 0xC0C0EF}, {0xD0D0FF, 0, 4, false, true, 0x0000FF},
        {0xD0D0FF, 0, 4, true, true, 0x000080},  {0, 2, 4, false, true, 0xFFFF80},
        {0, 2, 4, true, true, 0x808000},         {0, 0, 4, false, true, 0xC0FFFF},
        {0, 0, 4, true, true, 0x008080},         {0, 1, 4, false, true, 0xFFFFFF},
        {0, 1, 4, true, true, 0xC0C0C0},         {0x000008, 0, 2, true, false, 0x000000},
    };
    // All cases run, even after a failure, and each message prints the inputs in hex so the
    // failing entry can be found.
    for (const TCase& c : cases)
        EXPECT_EQ(CellBackground(c.force, c.column, c.columns, c.selected, c.low), c.back)
            << std::hex << c.force << " column " << c.column << "/" << c.columns << " selected " << c.selected
            << " low " << c.low;
}

// A letter followed by ':' counts as a path, with or without further text. A UNC name, a digit
// before the colon, or a lone letter do not.
TEST(LooksLikePath, DriveLetterAndColon) {
    EXPECT_TRUE(LooksLikePath(L"C:\\windows"));
    EXPECT_TRUE(LooksLikePath(L"z:"));
    EXPECT_FALSE(LooksLikePath(L"\\\\server\\share"));
    EXPECT_FALSE(LooksLikePath(L"1:"));
    EXPECT_FALSE(LooksLikePath(L"C"));
}

// ---- tab titles and texts ------------------------------------------------------------------------------

struct TTitleCase {
    const char* rule;
    // TReportParts is built as the header fields plus a list of section name and text pairs, in
    // report order.
    TReportParts parts;
    std::vector<std::wstring> titles;
};

// CHeader stands for a crash report header; CLeakHeader holds only an allocation number.
const TFieldPairs CHeader{{L"date/time", L"today"}, {L"exception class", L"EAbort"}};
const TFieldPairs CLeakHeader{{L"allocation number", L"12"}};

// A crash report starts with "general" and then "call stack", which becomes "call stacks" when
// more thread sections follow the first. Other sections get one tab each, with "cpu registers" and
// "disassembling" shortened. A "($4)" section after "modules" keeps its own tab under its full
// name. Reports with CLeakHeader get no "general" tab.
const TTitleCase CTitleCases[] = {
    {"one thread: general, call stack, one tab per further section",
     {CHeader, {{L"main thread ($1)", L"x"}, {L"modules", L"m"}, {L"cpu registers", L"r"}, {L"disassembling", L"d"}}},
     {L"general", L"call stack", L"modules", L"cpu regs", L"disasm"}},
    {"threads behind the first join the call stacks tab",
     {CHeader,
      {{L"main thread ($1)", L"x"},
       {L"worker ($2)", L"y"},
       {L"loader ($3)", L"z"},
       {L"modules", L"m"},
       {L"other ($4)", L"w"}}},
     {L"general", L"call stacks", L"modules", L"other ($4)"}},
    {"no sections yet", {CHeader, {}}, {L"general", L"call stack"}},
    {"leak report with a memory dump",
     {CLeakHeader, {{L"memory dump", L"d"}, {L"modules", L"m"}}},
     {L"memory dump", L"modules"}},
    {"leak report without a memory dump", {CLeakHeader, {{L"thread ($1)", L"d"}}}, {L"call stack"}},
};

class TitleTable : public testing::TestWithParam<TTitleCase> {};

TEST_P(TitleTable, Titles) {
    const TTitleCase& c = GetParam();
    SCOPED_TRACE(c.rule);
    // The whole title list is compared, so both the number of tabs and their order matter.
    EXPECT_EQ(DetailTabTitles(c.parts), c.titles);
}

INSTANTIATE_TEST_SUITE_P(Rules, TitleTable, testing::ValuesIn(CTitleCases));

// Tab 0 gives the header as name, TAB, value lines joined by CRLF, and clears name. Tab 1 joins
// every thread section, each under ">> " and separated by a blank line. Each later tab gives one
// section's text and sets name to that section's name.
TEST(DetailTabText, EachTabItsPart) {
    const TReportParts parts{
        CHeader, {{L"main thread ($1)", L"a"}, {L"worker ($2)", L"b"}, {L"modules", L"m"}, {L"cpu registers", L"r"}}};
    std::wstring name;
    EXPECT_EQ(DetailTabText(parts, 0, name), L"date/time\ttoday\r\nexception class\tEAbort");
    EXPECT_EQ(name, L"");
    EXPECT_EQ(DetailTabText(parts, 1, name), L">> main thread ($1)\r\na\r\n\r\n>> worker ($2)\r\nb");
    EXPECT_EQ(DetailTabText(parts, 2, name), L"m");
    EXPECT_EQ(name, L"modules");
    EXPECT_EQ(DetailTabText(parts, 3, name), L"r");
    EXPECT_EQ(name, L"cpu registers");
    // Past the section list: empty, never a read beyond it.
    EXPECT_EQ(DetailTabText(parts, 4, name), L"");
    EXPECT_EQ(DetailTabText(parts, 40, name), L"");
    EXPECT_EQ(DetailTabText(parts, -1, name), L"");
    // With no sections at all, even the call stack tab has no text.
    EXPECT_EQ(DetailTabText({CHeader, {}}, 1, name), L"");
    EXPECT_EQ(DetailTabText({CHeader, {}}, 2, name), L"");
}

// In a leak report, shown tab 0 maps to text index 1 because there is no "general" tab. The memory
// dump then reads as index 1 and modules as index 2. The value -1 maps to -1, and a crash report
// keeps its indexes unchanged.
TEST(DetailTabText, LeakReportShiftsByOne) {
    const TReportParts parts{CLeakHeader, {{L"memory dump", L"d"}, {L"modules", L"m"}}};
    std::wstring name;
    EXPECT_EQ(DetailTabIndex(parts, 0), 1);
    EXPECT_EQ(DetailTabIndex(parts, -1), -1);
    EXPECT_EQ(DetailTabText(parts, DetailTabIndex(parts, 0), name), L"d");
    EXPECT_EQ(name, L"memory dump");
    EXPECT_EQ(DetailTabText(parts, DetailTabIndex(parts, 1), name), L"m");
    EXPECT_EQ(DetailTabIndex({CHeader, {}}, 0), 0);
}

}  // namespace
