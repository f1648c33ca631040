// String toolkit: tables of cases per group, run through both the 8-bit and the wide forms where both exist.
#include <gtest/gtest.h>

#include "zunExcept/support/zunStrings.h"

namespace {

// Each byte becomes a code unit of the same value, so one table of 8-bit literals serves both the
// narrow and the wide routines.
std::wstring W(const std::string& s) {  // widen byte by byte (Windows-1252 code points below 0x100)
    std::wstring w;
    for (unsigned char c : s)
        w.push_back(c);
    return w;
}

// Each case runs through the in-place 8-bit and wide trims and the returning form. Control
// characters below the space, such as 0x01 and 0x1f, are removed just like blanks.
TEST(Strings, Trim) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {{" \t \t", ""}, {"  a b  ", "a b"}, {"", ""}, {"\x01x\x1f", "x"}, {"x", "x"}};
    for (const auto& c : cases) {
        std::string a = c.in;
        TrimStr(a);
        EXPECT_EQ(a, c.out) << c.in;
        std::wstring w = W(c.in);
        TrimStrW(w);
        EXPECT_EQ(w, W(c.out));
        EXPECT_EQ(RetTrimStr(std::string(c.in)), c.out);
    }
    EXPECT_EQ(RetTrimStr(std::wstring(L"\x3000 a \x3000")), L"\x3000 a \x3000");  // above 255 never removed
}

// Results are 1-based, with 0 for not found. The search runs from `from` to `to` and goes
// backwards when `from` is greater: {"ab", "abab", CMaxPos, 1} finds the last match, at 3. A
// `from` of 0, an empty pattern, an empty text or a pattern longer than the text all give 0.
TEST(Strings, Search) {
    const struct {
        const char* sub;
        const char* str;
        uint32_t from, to;
        int pos;
    } cases[] = {
        {"ab", "abab", 1, CMaxPos, 1}, {"ab", "abab", CMaxPos, 1, 3}, {"ab", "abab", 4, 10, 0},
        {"ab", "abab", 2, CMaxPos, 3}, {"ab", "abab", 0, CMaxPos, 0}, {"ab", "abab", 1, 0, 0},
        {"", "abab", 1, CMaxPos, 0},   {"ab", "", 1, CMaxPos, 0},     {"abc", "ab", 1, CMaxPos, 0},
        {"ab", "abab", 2, 2, 0},       {"b", "abab", 3, 1, 2},        {"a", "abab", 4, 2, 3},
    };
    // The same table is run widened through PosStrW, which must give the same positions.
    for (const auto& c : cases) {
        EXPECT_EQ(PosStr(std::string(c.sub), c.str, c.from, c.to), c.pos) << c.sub << " in " << c.str;
        EXPECT_EQ(PosStrW(W(c.sub), W(c.str), c.from, c.to), c.pos) << c.sub << " in " << c.str;
    }
    // Case folding through the Windows-1252 table: upper A-umlaut, B in x, a-umlaut, b.
    EXPECT_EQ(PosText(std::string("\xC4"
                                  "B"),
                      std::string("x\xE4"
                                  "b")),
              2);
    // The wide form folds the same Windows-1252 pair, because the widened code units stay below
    // 256.
    EXPECT_EQ(PosText(W("\xC4"
                        "B"),
                      W("x\xE4"
                        "b")),
              2);
    // PosStr compares case-sensitively, so the same pair is not found.
    EXPECT_EQ(PosStr(std::string("\xC4"
                                 "B"),
                     std::string("x\xE4"
                                 "b")),
              0);
    EXPECT_EQ(PosText(std::wstring(L"\x0100"), std::wstring(L"x\x0101")), 0);  // no folding above 255
    EXPECT_EQ(PosPChar("b", "abcb", 0, 0, false, 0, CMaxPos), 1);              // lengths measured, 0-based
    // PosPChar reports not found as -1, since its positions are 0-based and 0 is a valid result
    // there.
    EXPECT_EQ(PosPChar(L"", L"abc", 0, 0, false, 0, CMaxPos), -1);
    // PosStrIs1 tells whether the pattern starts the string. An empty pattern counts as a prefix,
    // and a pattern longer than the string never does.
    EXPECT_TRUE(PosStrIs1(std::string(), std::string("x")));
    EXPECT_TRUE(PosStrIs1(std::wstring(L"ab"), std::wstring(L"abc")));
    EXPECT_FALSE(PosStrIs1(std::string("abc"), std::string("ab")));
    // PosTextIs1 is the prefix test with case folding.
    EXPECT_TRUE(PosTextIs1(L"AB", L"abc"));

    // PosChars returns the 1-based position of the first member of the set. Given CMaxPos and 1,
    // it searches backwards and finds the ',' at 4.
    const TCharSet set = CharSet(",;");
    EXPECT_EQ(PosChars(set, std::string("a;b,c")), 2);
    EXPECT_EQ(PosChars(set, std::string("a;b,c"), CMaxPos, 1), 4);
    EXPECT_EQ(PosChars(set, std::wstring(L"a\x013B,")), 3);  // 0x13B shares the low byte of ';' but never matches
    // PosNotCharsW returns the first character outside the set, here the 0x100 at position 3. When
    // every character is in the set, it returns 0.
    EXPECT_EQ(PosNotCharsW(CharSet(" "), L"  \x0100"), 3);
    EXPECT_EQ(PosNotCharsW(CharSet(" "), L"   "), 0);
}

TEST(Strings, CaseFolding) {
    // UpStr and LowStr leave 0xE9 and 0xC9 unchanged, yet IsTextEqual below treats them as equal.
    // The comparisons therefore fold more characters than the conversions do.
    EXPECT_EQ(UpStr(std::string("abz\xE4\xF6\xFC\xE9")), "ABZ\xC4\xD6\xDC\xE9");  // e-acute unchanged
    EXPECT_EQ(UpStr(W("a\xE9")), W("A\xE9"));
    EXPECT_EQ(LowStr(W("AZ\xC4\xD6\xDC\xC9")), W("az\xE4\xF6\xFC\xC9"));
    EXPECT_EQ(UpChar('q'), 'Q');
    // LowChar also maps pairs above 0x7F, such as 0x8A to 0x9A and 0x9F to 0xFF. Code units above
    // 255 pass through unchanged.
    EXPECT_EQ(LowChar(0x8A), 0x9A);
    EXPECT_EQ(LowChar(0x9F), 0xFF);
    EXPECT_EQ(LowChar(0xD7), 0xD7);  // multiplication sign stays
    EXPECT_EQ(LowChar(0x0100), 0x0100);
    EXPECT_TRUE(IsTextEqual(std::string("\xC9t\xC9"), std::string("\xE9T\xE9")));
    EXPECT_TRUE(IsTextEqual(W("\xC9"), W("\xE9")));
    EXPECT_FALSE(IsTextEqual(std::string("ab"), std::string("abc")));
    // CompareText returns -1, 0 or 1 ignoring case, and a longer string sorts after its own
    // prefix.
    EXPECT_EQ(CompareText(L"abc", L"ABD"), -1);
    EXPECT_EQ(CompareText(L"abc", L"AB"), 1);
    EXPECT_EQ(CompareText(L"ABC", L"abc"), 0);
}

// The Replace routines return whether anything was replaced. With self set, replacing repeats on
// the result until no match is left: "aaaa" shrinks to "a" rather than stopping at "aa". An empty
// input or an empty pattern returns false and leaves the text unchanged.
TEST(Strings, ReplaceAndKill) {
    const struct {
        const char *in, *what, *with;
        bool self, ignoreCase, changed;
        const char* out;
    } cases[] = {
        {"aaaa", "aa", "a", false, false, true, "aa"},
        {"aaaa", "aa", "a", true, false, true, "a"},
        {"a    b", "  ", " ", true, false, true, "a b"},
        {"xAbx", "ab", "-", false, true, true, "x-x"},
        {"xAbx", "ab", "-", false, false, false, "xAbx"},
        {"ab", "b", "bb", false, false, true, "abb"},
        {"abab", "b", "xyz", true, false, true, "axyzaxyz"},
        {"aa", "a", "a", true, false, true, "aa"},      // a cascade that would never end replaces once
        {"ab", "ab", "aab", true, false, true, "aab"},  // likewise when the inserted text grows
        {"", "a", "b", false, false, false, ""},
        {"abc", "", "x", false, false, false, "abc"},
    };
    // ReplaceW must give the same flag and text for the widened case.
    for (const auto& c : cases) {
        std::string a = c.in;
        EXPECT_EQ(ReplaceA(a, c.what, c.with, c.self, c.ignoreCase), c.changed) << c.in << "/" << c.what;
        EXPECT_EQ(a, c.out) << c.in << "/" << c.what;
        std::wstring w = W(c.in);
        EXPECT_EQ(ReplaceW(w, W(c.what), W(c.with), c.self, c.ignoreCase), c.changed);
        EXPECT_EQ(w, W(c.out));
    }
    std::wstring s = L"a-b-c";
    // KillChar removes every occurrence and returns false when there was none to remove.
    EXPECT_TRUE(KillChar(s, L'-'));
    EXPECT_EQ(s, L"abc");
    EXPECT_FALSE(KillChar(s, L'-'));
    s = L"a,b;\x012C";
    // 0x12C has the low byte of ',' yet stays, because set membership covers only code units below
    // 256.
    EXPECT_TRUE(KillChars(s, CharSet(",;")));
    EXPECT_EQ(s, L"ab\x012C");
    s = L"xababx";
    EXPECT_TRUE(KillStr(s, L"ab"));
    EXPECT_EQ(s, L"xx");
    s = L"aaa";
    EXPECT_TRUE(KillStr(s, L"aa"));  // left to right, no overlap
    EXPECT_EQ(s, L"a");
}

TEST(Strings, CopyAndDelete) {
    // RetDelete removes count characters from a 1-based index, clipping at the end: "abcdef", 2, 3
    // keeps "a" and "ef". An index of 0 or past the length changes nothing.
    EXPECT_EQ(RetDelete(std::string("abcdef"), 2, 3), "aef");
    EXPECT_EQ(RetDelete(std::wstring(L"abc"), 3, 10), L"ab");
    EXPECT_EQ(RetDelete(std::string("abc"), 0, 1), "abc");
    EXPECT_EQ(RetDelete(std::string("abc"), 4, 1), "abc");
    std::string k = "abcdef";
    // Keep retains count characters from a 1-based index. A start past the end leaves an empty
    // string.
    Keep(k, 2, 3);
    EXPECT_EQ(k, "bcd");
    std::wstring kw = L"abc";
    Keep(kw, 5, 1);
    EXPECT_EQ(kw, L"");
    // CopyR returns the last n characters, or the whole string when n exceeds its length.
    EXPECT_EQ(CopyR(L"abcdef", 2), L"ef");
    EXPECT_EQ(CopyR(L"ab", 5), L"ab");
    EXPECT_EQ(CopyR(L"ab", 0), L"");
    EXPECT_EQ(BooleanToCharW(true), L"+");
    EXPECT_EQ(BooleanToCharW(false), L"-");
}

TEST(Strings, NumberFormatting) {
    // A positive width pads on the left and a negative one on the right. A '0' fill goes after the
    // sign ("-005") while any other fill goes before it ("  -5"). A width smaller than the number
    // of digits never cuts the number.
    EXPECT_EQ(IntToStrEx(-5, 4, '0'), "-005");
    EXPECT_EQ(IntToStrEx(-5, 4, ' '), "  -5");
    EXPECT_EQ(IntToStrEx(7, -3, ' '), "7  ");
    EXPECT_EQ(IntToStrEx(5, 3, '0'), "005");
    EXPECT_EQ(IntToStrEx(12345, 3, '0'), "12345");
    EXPECT_EQ(IntToStrEx(0xFFFFFFFFu), "4294967295");
    EXPECT_EQ(IntToStrEx(INT32_MIN), "-2147483648");
    EXPECT_EQ(IntToStrEx(INT64_MIN), "-9223372036854775808");
    EXPECT_EQ(IntToStrExW(-42, 5, L'0'), L"-0042");
    EXPECT_EQ(IntToStr32W(-1), L"-1");
    EXPECT_EQ(IntToStr64A(1234567890123LL), "1234567890123");

    // The width counts digits and fill but not the '$'. A '0' fill sits between '$' and the
    // digits, and any other fill goes outside. A negative width pads on the right even with '0',
    // giving "$ff00".
    EXPECT_EQ(IntToHexEx(255, 4, '0'), "$00ff");
    EXPECT_EQ(IntToHexEx(255, 4, ' '), "  $ff");
    EXPECT_EQ(IntToHexEx(255, 1, '0'), "$ff");
    EXPECT_EQ(IntToHexEx(0, 1, '0'), "$0");
    EXPECT_EQ(IntToHexEx(255, -4, ' '), "$ff  ");
    EXPECT_EQ(IntToHexEx(255, -4, '0'), "$ff00");
    EXPECT_EQ(IntToHexEx(-1), "$ffffffff");
    EXPECT_EQ(IntToHexEx(0x123456789ABCull, 0, '0'), "$123456789abc");
    EXPECT_EQ(IntToHexEx(uint64_t{0x100000001}), "$100000001");
    EXPECT_EQ(IntToHexExW(DWORD{0xABC}, 6, L'0'), L"$000abc");
    EXPECT_EQ(IntToHexExW(0xABC, 6, L'\x0130'), std::wstring(3, L'\x0130') + L"$abc");  // not a hex digit
    // The 32- and 64-bit A/W forms give bare lowercase digits, with no '$' and no padding.
    EXPECT_EQ(IntToHex32A(0), "0");
    EXPECT_EQ(IntToHex32W(0xDEADBEEF), L"deadbeef");
    EXPECT_EQ(IntToHex64A(0x1ull << 32), "100000000");

    // StrToIntEx reads up to the given length, and a character that is not a digit counts as 0:
    // "12x" reads 1, 2, 0 and gives 120. With the hex flag, "-ff" gives -255.
    EXPECT_EQ(StrToIntEx(false, "12x", 3), 120);
    EXPECT_EQ(StrToIntEx(true, "-ff", 3), -255);
    EXPECT_EQ(StrToIntEx(true, L"10", 2), 16);
    EXPECT_EQ(StrToIntEx(false, "", 0), 0);
    EXPECT_EQ(StrToIntEx(false, "1-2", 3), 102);  // only a first '-' negates

    // Sizes below 1024 print as bytes with their sign. From 1024 they print in KB, MB and GB with
    // two truncated decimals: 1048575 gives 1023,99 and not 1024,00. No unit is used beyond GB,
    // and scaled values lose their sign (-1536 gives 1,50 KB).
    const struct {
        int64_t size;
        const wchar_t* text;
    } sizes[] = {{0, L"0 Bytes"},
                 {1023, L"1023 Bytes"},
                 {-5, L"-5 Bytes"},
                 {1024, L"1,00 KB"},
                 {1536, L"1,50 KB"},
                 {1048575, L"1023,99 KB"},
                 {1048576, L"1,00 MB"},
                 {10485760, L"10,00 MB"},
                 {1073741824, L"1,00 GB"},
                 {-1536, L"1,50 KB"},
                 {5497558138880, L"5120,00 GB"}};
    // The table is written with a comma, which is replaced by whatever separator DecSepW reports
    // before comparing.
    std::wstring sep(1, DecSepW());
    for (const auto& c : sizes) {
        std::wstring want = c.text;
        const size_t comma = want.find(L',');
        if (comma != std::wstring::npos)
            want.replace(comma, 1, sep);
        EXPECT_EQ(SizeToStrW(c.size), want) << c.size;
    }
}

TEST(Strings, Filling) {
    // _FillStrA adds count fill characters, on the left when the flag is true. A '0' fill goes
    // after a leading '-', and a negative count adds nothing.
    std::string s = "-7";
    _FillStrA(s, 2, true, '0');
    EXPECT_EQ(s, "-007");
    s = "-7";
    _FillStrA(s, 2, true, '*');
    EXPECT_EQ(s, "**-7");
    std::wstring w = L"x";
    _FillStrW(w, 3, false, L'.');
    EXPECT_EQ(w, L"x...");
    _FillStrW(w, -1, true, L'.');
    EXPECT_EQ(w, L"x...");
    // FillStr pads to a total width instead, so "abc" at width 2 stays as it is, and -3 pads "a"
    // on the right to three characters.
    EXPECT_EQ(FillStr(std::string("abc"), 2, ' '), "abc");
    EXPECT_EQ(FillStr(std::wstring(L"a"), -3, L'_'), L"a__");
}

// Fields are separated by ',' unless another separator is given. An empty list has 0 fields, but
// "," has two empty ones. SubStr is 1-based, and index 0 or past the count gives "".
TEST(Strings, DelimitedSubStrings) {
    const struct {
        const char* list;
        int count;
        const char* fields[4];
    } cases[] = {{"", 0, {}}, {"a", 1, {"a"}}, {"a,,b", 3, {"a", "", "b"}}, {",", 2, {"", ""}}};
    for (const auto& c : cases) {
        EXPECT_EQ(SubStrCount(std::string(c.list)), c.count) << c.list;
        EXPECT_EQ(SubStrCountW(W(c.list), L','), c.count);
        for (int i = 0; i < c.count; ++i) {
            EXPECT_EQ(SubStr(std::string(c.list), i + 1), c.fields[i]) << c.list << " #" << i + 1;
            EXPECT_EQ(SubStrW(W(c.list), i + 1, L','), W(c.fields[i]));
        }
        EXPECT_EQ(SubStr(std::string(c.list), 0), "");
        EXPECT_EQ(SubStr(std::string(c.list), c.count + 1), "");
    }
    EXPECT_EQ(SubStr(std::string("a;b"), 2, ';'), "b");

    // SubStrExists matches whole fields only, and SubTextExists does the same ignoring case. An
    // empty sub never matches. A sub containing the separator matches across fields, as "abc,d"
    // shows.
    const struct {
        const wchar_t *list, *sub;
        bool exact, folded;
    } exists[] = {{L"ab,abc", L"abc", true, true},  {L"abcd,x", L"abc", false, false}, {L"x,ABC", L"abc", false, true},
                  {L"abc", L"abc", true, true},     {L"xabc,abc", L"abc", true, true}, {L"a,b", L"", false, false},
                  {L"abc,d", L"abc,d", true, true}, {L"", L"a", false, false}};
    for (const auto& c : exists) {
        EXPECT_EQ(SubStrExists(c.list, c.sub), c.exact) << c.list << " / " << c.sub;
        EXPECT_EQ(SubTextExists(c.list, c.sub), c.folded) << c.list << " / " << c.sub;
    }

    // FormatSubStrs trims each field of blanks and control characters such as CR, LF and 0x01,
    // drops empty fields and keeps inner blanks, as in "x y".
    const struct {
        const wchar_t *in, *out;
    } formats[] = {
        {L", a ,, b ,", L"a,b"}, {L" , ,\t", L""}, {L"a,b", L"a,b"}, {L"a\r\n,\x01 b", L"a,b"}, {L"x y , z", L"x y,z"}};
    for (const auto& c : formats) {
        std::wstring s = c.in;
        FormatSubStrs(s, L',');
        EXPECT_EQ(s, c.out) << c.in;
    }
}

// EncodeUtf8 and DecodeUtf8 go through the converters bound in zunStrings, while the _Legacy
// routines are the own converters. Both kinds agree on text without surrogates.
TEST(Strings, Utf8) {
    const struct {
        std::wstring wide;
        std::string utf8;
    } valid[] = {{L"", ""},
                 {L"abc", "abc"},
                 {L"\x00E4\x00F6", "\xC3\xA4\xC3\xB6"},
                 {L"\x20AC", "\xE2\x82\xAC"},
                 {L"\x07FF\x0800\xFFFD", "\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBD"}};
    for (const auto& c : valid) {
        EXPECT_EQ(EncodeUtf8(c.wide), c.utf8);
        EXPECT_EQ(DecodeUtf8(c.utf8), c.wide);
        EXPECT_EQ(UnicodeToUtf8_Legacy(c.wide), c.utf8);
        EXPECT_EQ(Utf8ToUnicode_Legacy(c.utf8), c.wide);
    }
    // A surrogate pair: the system converter joins it into one 4-byte sequence, the own one encodes halves.
    const std::wstring pair = L"\xD83D\xDE00";
    EXPECT_EQ(EncodeUtf8(pair), "\xF0\x9F\x98\x80");
    EXPECT_EQ(DecodeUtf8("\xF0\x9F\x98\x80"), pair);
    // The own converter encodes each surrogate half as a separate three-byte sequence and decodes
    // those bytes back into the same pair.
    EXPECT_EQ(UnicodeToUtf8_Legacy(pair), "\xED\xA0\xBD\xED\xB8\x80");
    EXPECT_EQ(Utf8ToUnicode_Legacy("\xED\xA0\xBD\xED\xB8\x80"), pair);

    // Invalid sequences in the own converter: a byte that starts no sequence stands for itself.
    const struct {
        std::string utf8;
        std::wstring wide;
    } legacy[] = {{"\xFF", L"\x00FF"},
                  {"a\x80", L"a\x0080"},
                  {"\xC3", L"\x00C3"},                      // lead at the end
                  {"\xE2\x82x", std::wstring(L"\x0082x")},  // three-byte lead cut short: two-byte form
                  {"\xC3(", L"\x00C3("}};
    for (const auto& c : legacy)
        EXPECT_EQ(Utf8ToUnicode_Legacy(c.utf8), c.wide);
    // The system converter replaces a stray byte.
    EXPECT_EQ(DecodeUtf8("a\xFF"
                         "b"),
              L"a\xFFFD"
              L"b");

    // With the system's converters unbound, the routines use their own.
    const auto savedW2M = zunStrings::WideCharToMultiByte;
    const auto savedM2W = zunStrings::MultiByteToWideChar;
    zunStrings::WideCharToMultiByte = nullptr;
    zunStrings::MultiByteToWideChar = nullptr;
    // With the pointers null, EncodeUtf8 produces the halves form of the own converter, and
    // DecodeUtf8 keeps the stray 0xFF as itself.
    EXPECT_EQ(EncodeUtf8(pair), "\xED\xA0\xBD\xED\xB8\x80");
    EXPECT_EQ(DecodeUtf8("\xFF"), L"\x00FF");
    EXPECT_EQ(DecodeUtf8("\xC3\xA4"), L"\x00E4");
    // A bound converter that fails (a system without UTF-8 support) also leads to the own converters.
    zunStrings::WideCharToMultiByte = [](UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL) WINAPI { return 0; };
    zunStrings::MultiByteToWideChar = [](UINT, DWORD, LPCCH, int, LPWSTR, int) WINAPI { return 0; };
    // The fallback results equal the valid table above, so the caller cannot tell which converter
    // did the work.
    EXPECT_EQ(EncodeUtf8(L"\x20AC"), "\xE2\x82\xAC");
    EXPECT_EQ(DecodeUtf8("\xC3\xA4x"), L"\x00E4x");
    zunStrings::WideCharToMultiByte = savedW2M;
    zunStrings::MultiByteToWideChar = savedM2W;

    // Only the low byte of each code unit is kept, so 0x0142 becomes 0x42, the letter 'B'.
    EXPECT_EQ(WideToAnsiEx(std::wstring(L"a\x0142"
                                        L"b\0c",
                                        5)),
              "aBb");  // low byte, stops at the terminator
}

// An identifier starts with a letter or '_' and goes on with letters, digits or '_'; letters above
// ASCII such as 0x0416 count. With the dotted flag, dots may separate parts, but a leading dot
// still fails.
TEST(Strings, IdentifiersAndPaths) {
    const struct {
        const wchar_t* id;
        bool plain, dotted;
    } idents[] = {{L"", false, false},      {L"_a1", true, true},   {L"1a", false, false}, {L"a.b", false, true},
                  {L"\x0416x", true, true}, {L"a-b", false, false}, {L".a", false, false}};
    for (const auto& c : idents) {
        EXPECT_EQ(IsValidIdentW(c.id, false), c.plain) << c.id;
        EXPECT_EQ(IsValidIdentW(c.id, true), c.dotted) << c.id;
    }
    // The drive is a drive or share root with a trailing backslash, and inputs without one return
    // the whole path ("f", "a.b\c"). The extension starts at the last dot even across a backslash,
    // giving ".b\c".
    const struct {
        const wchar_t *path, *name, *dir, *ext, *drive;
    } paths[] = {
        {L"c:\\dir\\f.txt", L"f.txt", L"c:\\dir\\", L".txt", L"c:\\"},
        {L"f", L"f", L"", L"", L"f"},
        {L"\\\\srv\\share\\dir\\x", L"x", L"\\\\srv\\share\\dir\\", L"", L"\\\\srv\\share\\"},
        {L"\\\\srv\\share", L"share", L"\\\\srv\\", L"", L"\\\\srv\\share\\"},
        {L"\\\\srv", L"srv", L"\\\\", L"", L"\\\\srv\\"},
        {L"c:", L"c:", L"", L"", L"c:\\"},
        {L"a.b\\c", L"c", L"a.b\\", L".b\\c", L"a.b\\c"},
        {L"x", L"x", L"", L"", L"x"},
    };
    for (const auto& c : paths) {
        EXPECT_EQ(ExtractFileNameW(c.path), c.name) << c.path;
        EXPECT_EQ(ExtractFilePathW(c.path), c.dir) << c.path;
        EXPECT_EQ(ExtractFileExtW(c.path), c.ext) << c.path;
        EXPECT_EQ(ExtractFileDriveW(c.path), c.drive) << c.path;
    }
}

TEST(Strings, ErrorTexts) {
    // The system text comes back without the line breaks the message lookup may add.
    const std::string notFound = ErrorCodeToStr(ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(notFound.empty());
    EXPECT_EQ(notFound.find('\n'), std::string::npos);
    EXPECT_EQ(notFound.find('\r'), std::string::npos);
    // An NT status is translated first: STATUS_ACCESS_VIOLATION gives the text of ERROR_NOACCESS.
    EXPECT_EQ(ErrorCodeToStr(0xC0000005), ErrorCodeToStr(ERROR_NOACCESS));
    EXPECT_EQ(ErrorCodeToStrW(0xC0000005), ErrorCodeToStrW(ERROR_NOACCESS));
    EXPECT_EQ(ErrorCodeToStrA(ERROR_FILE_NOT_FOUND), notFound);
    // A code without text gives the "$" form and the suffix.
    const std::string none = ErrorCodeToStr(0x3FFFFFF0);
    // rfind(…, 0) tests for a prefix: "$", the lowercase hex digits and a space. The size check
    // shows that a suffix follows.
    EXPECT_EQ(none.rfind("$3ffffff0 ", 0), 0u) << none;
    EXPECT_GT(none.size(), 10u);
    EXPECT_EQ(ErrorCodeToStrW(0x3FFFFFF0), W(none));
    // Applying DecryptStr twice restores the input while once changes it, so the routine is its
    // own inverse.
    EXPECT_EQ(DecryptStr(DecryptStr("ntdll.dll")), "ntdll.dll");
    EXPECT_NE(DecryptStr("ntdll.dll"), "ntdll.dll");
}

}  // namespace
