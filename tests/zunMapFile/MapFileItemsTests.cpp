// The map's contents: the clamped binary search against std::upper_bound, the filling rules of segments and
// publics, segment tidying.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "zunExcept/inspect/zunMapFileItems.h"

namespace {

void* P(uint32_t a) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(a));
}
uint32_t A(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Exposes the arrays for building fixtures directly.
class TItems : public TMapFileItems {
  public:
    using TMapFileItems::FSItems;
    using TMapFileItems::FSLastAdded;
};

// The public search rule over a sorted address array, the way the map applies it.
int PublicSearch(const std::vector<uint32_t>& a, uint32_t x, uint32_t topOfCode) {
    const int n = static_cast<int>(a.size());
    return MfClampedSearch(n, [&](int i) {
        if (x < a[i])
            return -1;
        if (i + 1 < n ? x >= a[i + 1] : (topOfCode != 0 && x >= topOfCode))
            return 1;
        return 0;
    });
}

TEST(MapFileSearch, MatchesUpperBoundForEverySizeAndAddress) {
    for (uint32_t top : {0u, 1u}) {
        for (int n = 0; n <= 50; ++n) {
            // strictly rising, then with runs of equal addresses
            for (int dupes = 0; dupes < 2; ++dupes) {
                std::vector<uint32_t> a;
                for (int i = 0; i < n; ++i)
                    a.push_back(0x1000 + 8 * (dupes ? i / 3 : i));
                const uint32_t topOfCode = top && n ? a.back() + 5 : 0;
                for (uint32_t x = 0xFF0; x < 0x1000 + 8u * n + 16; ++x) {
                    int expect = static_cast<int>(std::upper_bound(a.begin(), a.end(), x) - a.begin()) - 1;
                    if (expect == n - 1 && n > 0 && topOfCode != 0 && x >= topOfCode)
                        expect = -1;
                    ASSERT_EQ(PublicSearch(a, x, topOfCode), expect)
                        << "n=" << n << " x=" << x << " dupes=" << dupes << " top=" << topOfCode;
                }
            }
        }
    }
}

TEST(MapFileSearch, SegmentsOverCodeAndData) {
    for (int nc = 0; nc <= 12; ++nc) {
        for (int nd = 0; nd <= 12; ++nd) {
            TItems m;
            // code segments of 0x10 with gaps of 0x10 from 0x1000; data the same from 0x1000 too (other kind)
            for (int i = 0; i < nc; ++i)
                m.Segment_NewItem(true, false, 0x1000 + 0x20 * i, 0x10, L"c" + std::to_wstring(i), false, true);
            for (int i = 0; i < nd; ++i)
                m.Segment_NewItem(false, false, 0x1000 + 0x20 * i, 0x10, L"d" + std::to_wstring(i), false, true);
            ASSERT_EQ(m.Segments().size(), static_cast<size_t>(nc + nd));
            for (uint32_t x = 0xFF0; x < 0x1000 + 0x20u * 13; ++x) {
                for (bool code : {true, false}) {
                    const int count = code ? nc : nd;
                    const uint32_t off = x - 0x1000;
                    const bool inside = x >= 0x1000 && off % 0x20 < 0x10 && static_cast<int>(off / 0x20) < count;
                    const TMfSegment s = m.FindSegment(code, P(x));
                    ASSERT_EQ(s.IsValid, inside) << nc << " " << nd << " " << x << " " << code;
                    if (inside) {
                        EXPECT_EQ(s.Code, code);
                        EXPECT_EQ(s.Unit_, (code ? L"c" : L"d") + std::to_wstring(off / 0x20));
                    }
                }
            }
        }
    }
}

TEST(MapFileItems, SegmentNewItemRules) {
    TItems m;
    m.FBaseOfCode = 0x401000;
    m.FBaseOfData = 0x500000;
    m.Segment_NewItem(true, true, 0x100, 0x20, L"Main.pas", false, true);
    m.Segment_NewItem(true, true, 0x000, 0x20, L"Other.DPR", false, true);
    m.Segment_NewItem(false, true, 0x10, 0x8, L"Data.Pas", false, true);
    m.Segment_NewItem(true, true, 0x200, 0x20, L"keep.cpp", false, true);
    ASSERT_EQ(m.Segments().size(), 4u);
    EXPECT_EQ(m.Segments()[0].Unit_, L"Other");
    EXPECT_EQ(A(m.Segments()[0].StartAddress), 0x401000u);
    EXPECT_EQ(m.Segments()[1].Unit_, L"Main");
    EXPECT_EQ(m.Segments()[2].Unit_, L"keep.cpp");
    EXPECT_EQ(m.Segments()[3].Unit_, L"Data");
    EXPECT_FALSE(m.Segments()[3].Code);
    EXPECT_EQ(A(m.Segments()[3].StartAddress), 0x500010u);

    TItems codeOnly;
    codeOnly.FCodeOnly = true;
    codeOnly.Segment_NewItem(false, false, 0x10, 0x8, L"Data", false, true);
    codeOnly.Public_NewItem(false, L"x", 0x10, false);
    EXPECT_TRUE(codeOnly.Segments().empty());
    EXPECT_TRUE(codeOnly.Publics().empty());

    // td32: extended when the new start lies within the last one's end + 2, same unit only
    TItems t;
    t.Segment_NewItem(true, false, 0x1000, 0x10, L"U", true, true);
    t.Segment_NewItem(true, false, 0x1012, 0x10, L"U", true, true);  // end + 2: extended
    ASSERT_EQ(t.Segments().size(), 1u);
    EXPECT_EQ(t.Segments()[0].Length, 0x22u);
    t.Segment_NewItem(true, false, 0x1025, 0x10, L"U", true, true);  // end + 3: new
    EXPECT_EQ(t.Segments().size(), 2u);
    t.Segment_NewItem(true, false, 0x1035, 0x10, L"V", true, true);  // other unit: new
    EXPECT_EQ(t.Segments().size(), 3u);
}

TEST(MapFileItems, PublicNewItemNaming) {
    struct Case {
        const wchar_t* name;
        const wchar_t* expect;  // nullptr: skipped
    };
    const Case cases[] = {
        {L"@$xp$7TObject", nullptr},           // compiler-generated
        {L"@$xt$4Foo", nullptr},               // six characters: still generated
        {L"@$xp$", L"$xp"},                    // five characters: a name (unmangled)
        {L"Main.Routine", L"Routine"},         // segment's unit prefix dropped
        {L"Main", L"initialization"},          // the unit's own name
        {L"Other.Routine", L"Other.Routine"},  // another unit stays in the name
        {L"@Main@Routine$qv", L"Routine"},     // mangled in the segment's unit
        {L"@Other@Routine$qv", L"Other.Routine"},
        {L"@@Handler", L"Handler"},  // two leading at-signs removed
        {L"Main::Routine", L"Routine"},
    };
    for (const Case& c : cases) {
        TItems m;
        m.FBaseOfCode = 0x400000;
        m.Segment_NewItem(true, true, 0x1000, 0x100, L"Main.pas", false, true);
        m.Public_NewItem(true, c.name, 0x1010, false);
        if (c.expect == nullptr) {
            EXPECT_TRUE(m.Publics().empty()) << c.name;
            continue;
        }
        ASSERT_EQ(m.Publics().size(), 1u) << c.name;
        EXPECT_EQ(m.Publics()[0].Name, c.expect) << c.name;
        EXPECT_EQ(A(m.Publics()[0].Address), 0x401010u);
    }
}

TEST(MapFileItems, PublicTd32StretchesOrAddsSegments) {
    TItems m;
    m.Segment_NewItem(true, false, 0x1000, 0x10, L"A", true, true);
    m.Segment_NewItem(true, false, 0x1100, 0x10, L"B", true, true);
    // last added is B; a public of B's unit at its start changes nothing
    m.Public_NewItem(true, L"@B@Start$qv", 0x1100, true);
    EXPECT_EQ(m.Segments()[1].Length, 0x10u);
    // beyond B's end: B is stretched to hold it
    m.Public_NewItem(true, L"@B@Later$qv", 0x1180, true);
    ASSERT_EQ(m.Segments().size(), 2u);
    EXPECT_EQ(m.Segments()[1].Length, 0x81u);
    EXPECT_EQ(m.Publics().back().Name, L"Later");

    // the stretch stops at the next segment of the kind; a public outside any segment gets one of length 1
    TItems n;
    n.Segment_NewItem(true, false, 0x2000, 0x10, L"C", true, true);
    n.Segment_NewItem(true, false, 0x1000, 0x10, L"A", true, true);  // last added: A, followed by C
    n.Public_NewItem(true, L"@D@Far$qv", 0x3000, true);
    EXPECT_EQ(n.Segments()[0].Length, 0x1000u);  // A reaches C's start
    ASSERT_EQ(n.Segments().size(), 3u);
    EXPECT_EQ(n.Segments()[2].Unit_, L"D");
    EXPECT_EQ(A(n.Segments()[2].StartAddress), 0x3000u);
    EXPECT_EQ(n.Segments()[2].Length, 1u);
    EXPECT_EQ(n.Publics().back().Name, L"Far");
    // D was added last: a further public of D beyond it stretches D instead of adding
    n.Public_NewItem(true, L"@D@Farther$qv", 0x3010, true);
    EXPECT_EQ(n.Segments().size(), 3u);
    EXPECT_EQ(n.Segments()[2].Length, 0x11u);
}

TEST(MapFileItems, LinesAndSorting) {
    TItems m;
    m.Line_NewItem(10, P(0x1000), true);
    m.Line_NewItem(11, P(0x1000), true);  // not above the last: ignored
    m.Line_NewItem(12, P(0x0FFF), true);
    m.Line_NewItem(13, P(0x0FFF), false);
    m.Line_NewItem(14, P(0x1008), true);
    ASSERT_EQ(m.Lines().size(), 3u);
    m.SortLines();
    EXPECT_EQ(m.Lines()[0].Line, 13);
    EXPECT_EQ(m.Lines()[2].Line, 14);

    // unsorted segments: code before data, by start, the longer first; the last added follows its entry
    TItems s;
    s.Segment_NewItem(false, false, 0x10, 4, L"d", false, false);
    s.Segment_NewItem(true, false, 0x20, 4, L"short", false, false);
    s.Segment_NewItem(true, false, 0x20, 8, L"long", false, false);
    s.Segment_NewItem(true, false, 0x10, 4, L"first", false, false);
    s.SortSegments();
    std::vector<std::wstring> units;
    for (const TMfSegment& g : s.Segments())
        units.push_back(g.Unit_);
    EXPECT_EQ(units, (std::vector<std::wstring>{L"first", L"long", L"short", L"d"}));
    EXPECT_EQ(s.FSLastAdded[1], 0);
    EXPECT_EQ(s.FSLastAdded[0], 3);
}

TEST(MapFileItems, OptimizeSegments) {
    struct Seg {
        uint32_t start, length;
        const wchar_t* unit;
    };
    struct Case {
        bool weak;
        std::vector<Seg> in, out;
    };
    const Case cases[] = {
        // gap kept when weak, closed when not
        {true, {{0x10, 4, L"a"}, {0x20, 4, L"b"}}, {{0x10, 4, L"a"}, {0x20, 4, L"b"}}},
        {false, {{0x10, 4, L"a"}, {0x20, 4, L"b"}}, {{0x10, 0x10, L"a"}, {0x20, 4, L"b"}}},
        // overlap cut in both modes
        {true, {{0x10, 0x20, L"a"}, {0x20, 4, L"b"}}, {{0x10, 0x10, L"a"}, {0x20, 4, L"b"}}},
        // length 0 and equal starts replaced by the successor
        {true, {{0x10, 0, L"a"}, {0x20, 4, L"b"}}, {{0x20, 4, L"b"}}},
        {true, {{0x10, 8, L"a"}, {0x10, 4, L"b"}, {0x20, 4, L"c"}}, {{0x10, 4, L"b"}, {0x20, 4, L"c"}}},
        // same unit merged
        {true,
         {{0x10, 8, L"a"}, {0x18, 8, L"a"}, {0x20, 8, L"a"}, {0x40, 4, L"b"}},
         {{0x10, 0x18, L"a"}, {0x40, 4, L"b"}}},
    };
    for (const Case& c : cases) {
        TItems m;
        for (const Seg& s : c.in)
            m.Segment_NewItem(true, false, s.start, s.length, s.unit, false, false);
        m.Segment_NewItem(false, false, 0x10, 4, L"data", false, false);  // other kind: untouched
        m.OptimizeSegments(c.weak);
        ASSERT_EQ(m.Segments().size(), c.out.size() + 1);
        for (size_t i = 0; i < c.out.size(); ++i) {
            EXPECT_EQ(A(m.Segments()[i].StartAddress), c.out[i].start) << i;
            EXPECT_EQ(m.Segments()[i].Length, c.out[i].length) << i;
            EXPECT_EQ(m.Segments()[i].Unit_, c.out[i].unit) << i;
        }
        EXPECT_EQ(m.Segments().back().Unit_, L"data");
    }
}

}  // namespace
