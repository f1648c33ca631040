// Details-tabs mode: the tab builders over random report texts (separators, marks, "; --" rules, ">>" blocks,
// tabs and carets in random lines) under random section names and tab indexes, random header and section lists
// for the titles and texts, and one line of 1 MB alone, among short lines and as each kind of section.
#include <string>
#include <vector>

#include "tests/Hostile/Modes.h"
#include "zunExcept/box/zunExceptTabs.h"

namespace {

// The first name is empty, and "other" is not among the fixed names.
const wchar_t* const CSectionNames[] = {L"",           L"modules",     L"processes",     L"cpu registers",
                                        L"stack dump", L"memory dump", L"disassembling", L"main thread ($1)",
                                        L"other"};
// Pieces include a NUL, U+FFFF, a no-break space and lone CR or LF.
const wchar_t* const CPieces[] = {
    L" ",      L"  ",     L"=",      L"|",    L": ",          L":",          L">",
    L";",      L"; --",   L"\t",     L"\r\n", L"\r",          L"\n",         L"^",
    L"+",      L"-",      L"!",      L"$",    L">> created ", L">> will be", L">> internal error",
    L"&",      L"12",     L"+1f",    L"Foo",  L".obj",        L"public%",    L"00401000 ",
    L"\x00A0", L"\x0000", L"\xFFFF", L"C:\\x"};

std::wstring RandomText(TRng& rng) {
    std::wstring text;
    // One text in ten takes up to 19999 pieces; the rest up to 399.
    const uint32_t pieces = rng.Below(rng.Chance(10) ? 20000 : 400);
    for (uint32_t i = 0; i < pieces; ++i) {
        // 60% of pieces come from the list, the rest are a run of 1 to 12 copies of one lowercase
        // letter.
        if (rng.Chance(60))
            text += CPieces[rng.Below(sizeof CPieces / sizeof CPieces[0])];
        else
            text.append(1 + rng.Below(12), static_cast<wchar_t>(L'a' + rng.Below(26)));
    }
    return text;
}

void Check(TCase& c, const TTabView& view) {
    // A row with more than 4194304 captions fails the case; the largest random text is far
    // shorter.
    for (const TItem& item : view.items)
        if (item.captions.size() > (size_t{4} << 20))
            c.Fail("a row longer than its text could make it");
}

}  // namespace

void TabsMode(TRunner& runner) {
    const int n = runner.Iterations(600);
    for (int i = 0; i < n; ++i) {
        runner.Case("tab text " + std::to_string(i), [&](TCase& c) {
            const std::wstring text = RandomText(c.Rng());
            // Tab indexes run from -1 through 8.
            const int tab = static_cast<int>(c.Rng().Below(10)) - 1;
            const std::wstring section = CSectionNames[c.Rng().Below(sizeof CSectionNames / sizeof CSectionNames[0])];
            c.Describe(std::to_string(text.size()) + " chars, tab " + std::to_string(tab));
            TTabView view;
            c.Timed([&] { view = BuildDetailTab(tab, section, text); });
            Check(c, view);
        });
    }
    for (int i = 0; i < n / 4; ++i) {
        runner.Case("tab list " + std::to_string(i), [&](TCase& c) {
            TReportParts parts;
            // Zero to five header pairs. One in five is named "allocation number", the rest by up
            // to 20 characters of random text.
            for (uint32_t k = c.Rng().Below(6); k > 0; --k)
                parts.header.emplace_back(c.Rng().Chance(20) ? L"allocation number" : RandomText(c.Rng()).substr(0, 20),
                                          RandomText(c.Rng()));
            for (uint32_t k = c.Rng().Below(12); k > 0; --k)
                parts.sections.emplace_back(
                    CSectionNames[c.Rng().Below(sizeof CSectionNames / sizeof CSectionNames[0])], RandomText(c.Rng()));
            c.Timed([&] {
                const size_t titles = DetailTabTitles(parts).size();
                // selected runs from -1 to titles + 1, so indexes just outside the title range on
                // both sides are tried too.
                for (int selected = -1; selected <= static_cast<int>(titles) + 1; ++selected) {
                    std::wstring name;
                    const int tab = DetailTabIndex(parts, selected);
                    BuildDetailTab(tab, name, DetailTabText(parts, tab, name));
                }
            });
        });
    }
    // One line of 1 MB: words and blanks (a boundary candidate every other character), alone and among short lines.
    std::wstring huge;
    // 349526 copies of "ab " give 1048578 characters.
    while (huge.size() < (size_t{1} << 20))
        huge += L"ab ";
    std::wstring shortLines;
    // 2000 lines of 10 characters each, 20000 in all.
    for (int k = 0; k < 2000; ++k)
        shortLines += L"ab cd ef\r\n";
    const struct {
        int tab;
        const wchar_t* section;
    } kinds[] = {{7, L"other"},         {1, L""},           {2, L"modules"}, {2, L"processes"}, {2, L"cpu registers"},
                 {2, L"disassembling"}, {2, L"stack dump"}, {0, L""}};
    // Eight kinds, each alone and among short lines, make 16 cases.
    for (const auto& kind : kinds) {
        for (bool among : {false, true}) {
            runner.Case("1 MB line, " + std::to_string(kind.tab) + (among ? " among short lines" : " alone"),
                        [&](TCase& c) {
                            // Among short lines, the huge line is closed by CRLF and framed by
                            // 20000 characters on each side.
                            const std::wstring text = among ? shortLines + huge + L"\r\n" + shortLines : huge;
                            TTabView view;
                            c.Timed([&] { view = BuildDetailTab(kind.tab, kind.section, text); });
                            Check(c, view);
                        });
        }
    }
}
