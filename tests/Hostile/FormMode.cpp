// Form-stream mode: the program's own settings resource, streams made by form2bin.py (--seeds) and streams built
// here, mutated; large record counts, long and huge strings, embedded NULs and nested lists.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "tests/Hostile/Modes.h"
#include "tests/Hostile/Mutate.h"
#include "tests/Reusable/TestUtil.h"
#include "zunExcept/core/zunExceptPacked.h"
#include "zunExcept/settings/zunExceptProps.h"

namespace {

// Stream header: a four-byte signature, then a class name and an object name, each preceded by its
// length (0x0a for the ten bytes of TZunExcept, 0x09 for the nine of zunExcept); sizeof also
// counts the closing NUL, which the constructor below leaves out.
const char CHeader[] = "TPF0\x0aTZunExcept\x09zunExcept";

// Builds form streams byte by byte; each method appends to b and returns *this, so a case can
// chain calls such as Name(...).U8(type).U32(length).
struct TStream {
    TBytes8 b;
    TStream() { b.assign(CHeader, CHeader + sizeof CHeader - 1); }
    // A name is one length byte followed by its bytes with no terminator, so 255 bytes is the
    // longest name one length byte can describe.
    TStream& Name(const std::string& n) {
        b.push_back(static_cast<uint8_t>(n.size()));
        b.insert(b.end(), n.begin(), n.end());
        return *this;
    }
    TStream& U8(uint8_t v) {
        b.push_back(v);
        return *this;
    }
    // Little-endian: 0x12345678 is pushed as 78 56 34 12.
    TStream& U32(uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b.push_back(static_cast<uint8_t>(v >> (8 * i)));
        return *this;
    }
    // Appends bytes unchanged and checks nothing, so a length written before it need not match
    // what follows; the huge-length cases rely on that.
    TStream& Raw(const std::string& s) {
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    // Two zero bytes close the records and then the object opened by the header; cases that leave
    // End out give streams that stop mid-object.
    TStream& End() { return U8(0).U8(0); }
};

// Reads the resource named TZUNEXCEPT of type 10 (RT_RCDATA) from the running executable; a
// failure at any step gives an empty vector, and FormMode then makes no cut cases.
TBytes8 OwnSettings() {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC res = FindResourceW(self, L"TZUNEXCEPT", MAKEINTRESOURCEW(10));
    HGLOBAL g = res ? LoadResource(self, res) : nullptr;
    const auto* p = static_cast<const uint8_t*>(g ? LockResource(g) : nullptr);
    return p ? TBytes8(p, p + SizeofResource(self, res)) : TBytes8();
}

// Gathers every *.bin file in the seed directory, keyed by file name; an empty directory option or
// no match gives no seeds.
std::vector<std::pair<std::string, TBytes8>> FileSeeds(const std::string& dir) {
    std::vector<std::pair<std::string, TBytes8>> seeds;
    if (dir.empty())
        return seeds;
    WIN32_FIND_DATAA fd;
    HANDLE h = FindFirstFileA((dir + "\\*.bin").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return seeds;
    // FindFirstFileA has already returned the first match, so the body runs once before
    // FindNextFileA is asked for the next one.
    do
        seeds.push_back({fd.cFileName, ReadFileBytes(dir + "\\" + fd.cFileName)});
    while (FindNextFileA(h, &fd));
    FindClose(h);
    return seeds;
}

// Renders a value for the dump: booleans as 1 or 0, integers in decimal, any other type as four
// hex digits per UTF-16 unit, so the text Ab becomes 00410062.
std::string Value(const TZEProperty& p) {
    switch (p.typ) {
        case ptBoolean:
            return p.vBool ? "1" : "0";
        case ptInteger:
            return std::to_string(p.vInt);
        default: {
            std::string hex;
            char buf[8];
            for (wchar_t ch : UnpackUnicodeString(p.vStr)) {
                std::snprintf(buf, sizeof buf, "%04x", static_cast<unsigned>(ch));
                hex += buf;
            }
            return hex;
        }
    }
}

// Parses; `dump` receives "name<TAB>type<TAB>value" lines when given.
void Parse(TCase& c, const TBytes8& data, std::string* dump = nullptr,
           const std::function<void(int, TZEProperty*)>& check = {}) {
    // The parser fills cap and count; unless 0 <= count <= cap the case fails and the list is not
    // read.
    int cap = 0, count = 0;
    TZEProperty* props = nullptr;
    c.Timed([&] { props = ParseZEPropertyStream(data.data(), data.size(), cap, count); });
    if (count < 0 || count > cap)
        c.Fail("count " + std::to_string(count) + " over cap " + std::to_string(cap));
    else if (props) {
        // The dump and the check run only when the parser returned a list and its count passed the
        // test above.
        for (int i = 0; i < count && dump; ++i)
            *dump += std::string(props[i].name) + "\t" + std::to_string(props[i].typ) + "\t" + Value(props[i]) + "\n";
        if (check)
            check(count, props);
    }
    // Reached on every path, including a bad count or a null list, with whatever cap and count the
    // parser left.
    FreePropList(cap, count, props);
}

// A text with an embedded NUL must read back whole or cut at the NUL, never with other bytes.
void CheckNulText(TCase& c, int count, TZEProperty* props, const std::string& text) {
    // A negative index means no record named Text came out of the parse.
    const int i = FindZEProperty(count, props, "Text");
    if (i < 0) {
        c.Fail("the property was not read");
        return;
    }
    const std::wstring got = UnpackUnicodeString(props[i].vStr);
    // Each byte widens to one unit, so the text ab, NUL, cd may read back as all five units or cut
    // to ab; for a text that starts with a NUL the cut form is empty.
    const std::wstring whole(text.begin(), text.end());
    if (got != whole && got != whole.substr(0, whole.find(L'\0'))) {
        std::string shown;
        char buf[8];
        // Only the first 12 units are shown, in hex, to keep the failure line short.
        for (wchar_t ch : got.substr(0, 12)) {
            std::snprintf(buf, sizeof buf, "%04x ", static_cast<unsigned>(ch));
            shown += buf;
        }
        c.Fail("text with a NUL at " + std::to_string(text.find('\0')) + " read back as [" + shown + "]");
    }
}

// Each record has integer type 4 and holds its own index; names run P0, P1 and so on, or are all
// Same to test repeated names.
TBytes8 ManyRecords(int count, bool sameName) {
    TStream s;
    for (int i = 0; i < count; ++i)
        s.Name(sameName ? "Same" : "P" + std::to_string(i)).U8(4).U32(static_cast<uint32_t>(i));
    return s.End().b;
}

}  // namespace

void FormMode(TRunner& runner) {
    // Error reports from the settings code go to a lambda that drops them, so hostile streams
    // print nothing per record.
    SettingsErrorProc = [](const std::wstring&) {};
    const std::string out = runner.OutDir();
    // Texts with an embedded NUL, as short (6) and long (12) strings.
    static const std::string nulTexts[] = {std::string("ab\0cd", 5), std::string("a\0", 2) + std::string(40, 'z'),
                                           std::string("\0", 1) + "tail", std::string(100, 'q') + std::string(1, '\0')};
    // TRunner::Case runs the body before it returns, so text and type, captured by reference, are
    // still live while the body runs.
    for (const auto& text : nulTexts)
        for (uint8_t type : {uint8_t{6}, uint8_t{12}})
            runner.Case("ANSI string (" + std::to_string(type) + ") with a NUL at " + std::to_string(text.find('\0')),
                        [&](TCase& c) {
                            TStream s;
                            s.Name("Text").U8(type);
                            // Type 6 takes a one-byte length, enough for the longest text here
                            // (101 bytes); type 12 takes four bytes.
                            if (type == 6)
                                s.U8(static_cast<uint8_t>(text.size()));
                            else
                                s.U32(static_cast<uint32_t>(text.size()));
                            s.Raw(text).End();
                            Parse(c, s.b, nullptr, [&](int n, TZEProperty* p) { CheckNulText(c, n, p, text); });
                        });
    for (int count : {1000, 20000, 100000})
        runner.Case(std::to_string(count) + " integer records", [&](TCase& c) { Parse(c, ManyRecords(count, false)); });
    runner.Case("100000 records of one name", [&](TCase& c) { Parse(c, ManyRecords(100000, true)); });
    struct THuge {
        const char* name;
        uint8_t type;
        uint32_t length;
    };
    // Each length field claims up to 4 GiB, yet only the four bytes of tail follow and no End is
    // written.
    static const THuge huge[] = {{"long string 0x7FFFFFFF", 12, 0x7FFFFFFF}, {"long string 0xFFFFFFFF", 12, 0xFFFFFFFF},
                                 {"wide string 0x7FFFFFFF", 18, 0x7FFFFFFF}, {"wide string 0x80000000", 18, 0x80000000},
                                 {"wide string 0xFFFFFFFF", 18, 0xFFFFFFFF}, {"UTF-8 string 0xFFFFFFF0", 20, 0xFFFFFFF0}};
    for (const auto& h : huge)
        runner.Case(h.name, [&](TCase& c) {
            TStream s;
            s.Name("Huge").U8(h.type).U32(h.length).Raw("tail");
            Parse(c, s.b);
        });
    runner.Case("long string of 8 MB", [&](TCase& c) {
        TStream s;
        s.Name("Long").U8(12).U32(8 << 20).Raw(std::string(8 << 20, 'L')).End();
        Parse(c, s.b);
    });
    runner.Case("wide string of 4 M units", [&](TCase& c) {
        TStream s;
        // 4 M units take 8 MiB, so 8 << 20 bytes of 0x41 make every unit 0x4141 and the length
        // matches the data.
        s.Name("Wide").U8(18).U32(4 << 20).Raw(std::string(8 << 20, '\x41')).End();
        Parse(c, s.b);
    });
    runner.Case("UTF-8 string of 8 MB", [&](TCase& c) {
        TStream s;
        std::string text;
        // Each pass adds six bytes (a three-byte, a two-byte and a one-byte sequence), so the loop
        // stops after 1398102 passes at 8388612 bytes, just over 8 MiB; the length field gets that
        // exact size.
        while (text.size() < (8u << 20))
            text += "\xE2\x82\xAC\xC3\xA4z";
        s.Name("Utf8").U8(20).U32(static_cast<uint32_t>(text.size())).Raw(text).End();
        Parse(c, s.b);
    });
    runner.Case("lists nested 100000 deep", [&](TCase& c) {
        TStream s;
        // 100000 list openers (0x01), then as many zero bytes, and no End after them.
        s.Name("Nested").Raw(std::string(100000, '\x01')).Raw(std::string(100000, '\0'));
        Parse(c, s.b);
    });
    runner.Case("objects nested 10000 deep", [&](TCase& c) {
        TStream s;
        // One small record; then each pass writes a zero and a length-prefixed class TItem with
        // name Item, opening a child before the previous object is closed, and no End follows.
        s.Name("A").U8(2).U8(1);
        for (int i = 0; i < 10000; ++i)
            s.U8(0).Raw("\x05TItem\x04Item");
        Parse(c, s.b);
    });
    runner.Case("255-byte names", [&](TCase& c) {
        TStream s;
        for (int i = 0; i < 2000; ++i)
            s.Name(std::string(250, 'N') + std::to_string(10000 + i)).U8(9);
        Parse(c, s.End().b);
    });

    std::vector<std::pair<std::string, TBytes8>> seeds = FileSeeds(runner.Options().seedDir);
    for (const auto& seed : seeds)
        runner.Case("form2bin seed " + seed.first, [&](TCase& c) {
            std::string dump;
            Parse(c, seed.second, &dump);
            // OutDir ends in a backslash, so each dump lands in the mode's output folder as <seed
            // name>.got.
            if (!out.empty())
                WriteFileBytes(out + seed.first + ".got", TBytes8(dump.begin(), dump.end()));
        });
    // Own settings are appended last so seeds.back() names them below, and the random cases draw
    // from them as well; seeds is not resized after this, so the reference own stays valid.
    seeds.push_back({"own settings", OwnSettings()});
    runner.Case("own settings resource", [&](TCase& c) {
        Parse(c, seeds.back().second, nullptr, [&](int n, TZEProperty*) {
            if (n < 50)
                c.Fail("only " + std::to_string(n) + " properties read");
        });
    });
    const TBytes8& own = seeds.back().second;
    for (int k = 0; k < 200 && !own.empty(); ++k) {
        // k from 0 to 199 cuts at evenly spaced points below the full size: a 4000-byte resource
        // is cut at 0, 20, 40 and so on up to 3980.
        const size_t at = own.size() * k / 200;
        runner.Case("own settings cut@" + std::to_string(at),
                    [&](TCase& c) { Parse(c, TBytes8(own.begin(), own.begin() + at)); });
    }
    const int n = runner.Iterations(800);
    for (int i = 0; i < n; ++i)
        runner.Case("random", [&](TCase& c) {
            // The list always holds at least the own-settings entry, even if that entry is empty.
            const auto& seed = seeds[c.Rng().Below(static_cast<uint32_t>(seeds.size()))];
            TBytes8 data = seed.second;
            c.Describe(seed.first + " " + Mutate(data, c.Rng(), {}, 4));
            Parse(c, data);
        });
}
