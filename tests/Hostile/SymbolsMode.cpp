// Symbol source modes: the compiler debug information (embedded in a hand-mapped image whose end borders
// unreadable memory, and as a ".tds" file, plain or PE-wrapped), the linker map text and the ".jdbg" file. Seeds
// are the fixture's files written by tests/zunMapSources/make_symbol_files.py; each case mutates one and reads it.
// A reading may refuse or fill the map, but what it fills must fit the input: no more items than input bytes.
#include <windows.h>

#include <algorithm>
#include <cstring>

#include "tests/Hostile/Modes.h"
#include "tests/Hostile/Mutate.h"
#include "tests/Reusable/TestUtil.h"
#include "zunExcept/inspect/zunMapSources.h"

namespace {

// Returns the running executable's folder with its trailing backslash. If the path held no
// backslash, npos + 1 wraps to 0 and the result is empty.
std::string ExeFolder() {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string s = path;
    return s.substr(0, s.find_last_of('\\') + 1);
}

// Any exception from reading yields an empty vector, which each mode treats as a missing seed and
// reports through Fail.
TBytes8 Seed(const char* name) {
    try {
        return ReadFileBytes(ExeFolder() + "symbol-seeds\\" + name);
    } catch (...) {
        return {};
    }
}

// memcpy reads the two bytes at any alignment, in host (little-endian) order.
uint16_t Get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Offsets of the count, size and offset fields of a TD32 block (read from the intact seed).
std::vector<size_t> Td32Fields(const TBytes8& b, size_t at) {
    // The directory-offset field at at + 4 is listed even when the block is too short to read it.
    std::vector<size_t> f{at + 4};
    if (b.size() < at + 8)
        return f;
    // The directory offset is relative to the block start at, not to the buffer.
    const size_t dir = at + Get32(&b[at + 4]);
    // The directory header takes 16 bytes: the header size at +0, the entry size at +2, the count
    // at +4 and a link at +8 (RepeatedTd32 writes the first three; the looping-chain cases rewrite
    // the link).
    if (dir + 16 > b.size())
        return f;
    f.insert(f.end(), {dir, dir + 2, dir + 4, dir + 8});
    const uint32_t count = Get32(&b[dir + 4]);
    // The count comes from the seed, but the loop stops at the first entry that would pass the
    // buffer's end, so a huge count cannot overrun.
    for (uint32_t i = 0; i < count && dir + 16 + 12 * i + 12 <= b.size(); ++i) {
        const size_t e = dir + 16 + 12 * i;
        // These are each 12-byte entry's subsection offset and size.
        f.insert(f.end(), {e + 4, e + 8});
        const size_t sub = at + Get32(&b[e + 4]);
        const uint16_t type = Get16(&b[e]);
        // Subsections too short for the 32 bytes read below contribute only their entry fields.
        if (sub + 32 > b.size())
            continue;
        // For names-pool (0x130) and module (0x120) subsections, as RepeatedTd32 builds them, and
        // for 0x127, the first three words are listed. For global symbols (0x129) and 0x125,
        // offsets 32 and 4 are listed.
        if (type == 0x130 || type == 0x120 || type == 0x127)
            f.insert(f.end(), {sub, sub + 4, sub + 8});
        if (type == 0x129 || type == 0x125)
            f.insert(f.end(), {sub + 32, sub + 4});
    }
    return f;
}

// The map must not hold more than its input could describe.
void CheckBounds(TCase& c, const TMapFileItems& map, size_t inputSize) {
    // Segments, publics and lines are summed. For example, 101 items read from a 100-byte input
    // fail the case.
    const size_t items = map.Segments().size() + map.Publics().size() + map.Lines().size();
    if (items > inputSize)
        c.Fail(std::to_string(items) + " items from " + std::to_string(inputSize) + " bytes");
    // Only the first overlong name is reported, so one bad map adds at most one such failure.
    for (const auto& p : map.Publics())
        if (p.Name.size() > inputSize) {
            c.Fail("a name longer than the input");
            break;
        }
}

// Code spans base + 0x1000 to base + 0x3000 and data base + 0x3000 to base + 0x4000. With base
// 0x10000000, code is 0x10001000 to 0x10003000.
void InitMap(TMapFileItems& map, uint32_t base) {
    map.FHInstance = base;
    map.FBaseOfCode = base + 0x1000;
    map.FTopOfCode = base + 0x3000;
    map.FBaseOfData = base + 0x3000;
    map.FTopOfData = base + 0x4000;
}

// ---- the embedded block: the seed image mapped by hand, read through the module's debug directory ----

struct TImage {
    // The seed laid out by LayOutImage, so RVAs index it directly.
    TBytes8 image;
    // Offsets in the image of PE header, debug directory and TD32 fields that random cases
    // overwrite.
    std::vector<size_t> fields;
    uint8_t* block = nullptr;  // committed for the image, reserved (unreadable) behind it
};

// Built once on first use as a function-local static. Every embedded case shares the same image
// and block.
TImage& Image() {
    static TImage m = [] {
        TImage m;
        const TBytes8 raw = Seed("SymFixture.emb.dll");
        m.image = LayOutImage(raw, 0x400);
        // When layout fails, fields stay empty and block stays null, so TdsBlockMode reports the
        // seed as missing.
        if (m.image.empty())
            return m;
        // e_lfanew at 0x3C of the raw file locates the NT headers.
        const uint32_t lfanew = Get32(&raw[0x3C]);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(&raw[lfanew]);
        const DWORD sizeOfImage = nt->OptionalHeader.SizeOfImage;
        // The optional header starts after the 4-byte signature and the 20-byte file header.
        const size_t opt = lfanew + 24;
        const uint32_t debug = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_DEBUG].VirtualAddress;
        // The offsets are NumberOfSections and SizeOfOptionalHeader, then SizeOfImage,
        // NumberOfRvaAndSizes, the debug data directory's address and size (entry 6, 48 bytes in),
        // and the debug entry's SizeOfData, AddressOfRawData and PointerToRawData.
        m.fields = {0x3C,          lfanew + 6,     lfanew + 20, opt + 56,   opt + 92,
                    opt + 96 + 48, opt + 100 + 48, debug + 16,  debug + 20, debug + 24};
        // AddressOfRawData gives the block's RVA, and the block's own TD32 fields are appended to
        // the list.
        const uint32_t blockRva = Get32(&m.image[debug + 20]);
        const auto inner = Td32Fields(m.image, blockRva);
        m.fields.insert(m.fields.end(), inner.begin(), inner.end());
        // SizeOfImage plus 64 KB is reserved no-access, and only SizeOfImage is committed
        // read-write, so any read past the image faults. If the commit fails, block becomes null.
        m.block = static_cast<uint8_t*>(VirtualAlloc(nullptr, sizeOfImage + 0x10000, MEM_RESERVE, PAGE_NOACCESS));
        if (m.block && !VirtualAlloc(m.block, sizeOfImage, MEM_COMMIT, PAGE_READWRITE))
            m.block = nullptr;
        return m;
    }();
    return m;
}

void ReadEmbedded(TCase& c, const TBytes8& image, bool holeInBlock, bool intact = false) {
    TImage& m = Image();
    DWORD old = 0;
    // Restores read-write over the whole image first, because a previous hole case may have left a
    // page no-access.
    VirtualProtect(m.block, m.image.size(), PAGE_READWRITE, &old);
    std::memcpy(m.block, image.data(), image.size());
    if (holeInBlock) {
        // an unreadable page in the block's middle: the fault-free copy must refuse, not fault
        const uint32_t debug = Get32(&m.image[Get32(&m.image[0x3C]) + 24 + 96 + 48]);
        // Rounds block + 0x1800 down to a page. For example, block RVA 0x5200 gives 0x6A00 &
        // ~0xFFF = 0x6000.
        const size_t page = (Get32(&m.image[debug + 20]) + 0x1800) & ~size_t{0xFFF};
        // The hole is made only when the whole page lies inside the image.
        if (page + 0x1000 <= image.size())
            VirtualProtect(m.block + page, 0x1000, PAGE_NOACCESS, &old);
    }
    TMapFileItems map;
    // The map's instance and code and data ranges are placed at the block's address, cut to 32
    // bits.
    InitMap(map, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(m.block)));
    bool ok = false;
    c.Timed([&] { ok = ReadTd32(map, c.Rng().Chance(50)); });
    // Refusal is allowed for mutated input, so bounds are checked only on success. The intact seed
    // alone must succeed.
    if (ok)
        CheckBounds(c, map, image.size());
    if (intact && !ok)
        c.Fail("the intact seed was refused");
}

// ---- files ----

std::wstring WorkFile(const char* ext) {
    // The work folder beside the executable is created on every call; if it already exists, the
    // failure is ignored.
    const std::string dir = ExeFolder() + "symbol-work\\";
    CreateDirectoryA(dir.c_str(), nullptr);
    const std::string name = dir + "case" + ext;
    // Each char is widened as it stands, without code-page conversion.
    return std::wstring(name.begin(), name.end());
}

void ReadTdsFile(TCase& c, const TBytes8& file, bool intact = false) {
    const std::wstring tds = WorkFile(".tds");
    std::string bytes(file.begin(), file.end());
    HANDLE h = CreateFileW(tds.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
    CloseHandle(h);
    TMapFileItems map;
    InitMap(map, 0);  // no module: the ".tds" beside the name
    // The map names case.dll in the work folder, so the reader is pointed at the case.tds written
    // just above.
    map.FMapFileName = WorkFile(".dll");
    bool ok = false;
    c.Timed([&] { ok = ReadTd32(map, false); });
    if (ok)
        CheckBounds(c, map, file.size());
    if (intact && !ok)
        c.Fail("the intact seed was refused");
}

void ReadMapText(TCase& c, const TBytes8& text, bool intact = false) {
    TMapFileItems map;
    InitMap(map, 0x10000000);
    bool ok = false;
    // The text goes straight to the reader without a file.
    c.Timed([&] { ok = ReadLinkerMap(map, std::string(text.begin(), text.end())); });
    if (ok)
        CheckBounds(c, map, text.size());
    if (intact && !ok)
        c.Fail("the intact seed was refused");
}

void ReadJdbgFile(TCase& c, const TBytes8& file, bool intact = false) {
    const std::wstring name = WorkFile(".jdbg");
    HANDLE h = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, file.data(), static_cast<DWORD>(file.size()), &written, nullptr);
    CloseHandle(h);
    TMapFileItems map;
    InitMap(map, 0x10000000);
    bool ok = false;
    c.Timed([&] { ok = ReadJdbg(map, name); });
    if (ok)
        CheckBounds(c, map, file.size());
    if (intact && !ok)
        c.Fail("the intact seed was refused");
}

// The checksum is right again after a mutation (when the flag is kept), so that the streams are reached.
void FixJdbgChecksum(TBytes8& d) {
    // Files under 36 bytes or not a multiple of 4 bytes are left as mutated.
    if (d.size() < 36 || d.size() % 4)
        return;
    // The checksum word at 29 is zeroed before summing, then the wrapping 32-bit sum of all words
    // is stored there.
    Put32(d, 29, 0);
    uint32_t sum = 0;
    for (size_t i = 0; i < d.size(); i += 4)
        sum += Get32(&d[i]);
    Put32(d, 29, sum);
}

// A TD32 block (FB0A): a names pool holding "a", a module subsection of `segments` segment records (apart, so that
// none joins another), a global-symbols subsection of `publics` procedure records, and one directory naming the
// pool once, the module subsection `moduleTimes` times and the global symbols `globalTimes` times.
TBytes8 RepeatedTd32(uint32_t segments, uint32_t publics, uint32_t moduleTimes, uint32_t globalTimes) {
    // Holds the 4-byte signature, then at 4 the directory offset, which is filled in once the
    // directory's place is known.
    TBytes8 b(8, 0);
    std::memcpy(b.data(), "FB0A", 4);
    // Appends n zero bytes and returns where they start.
    auto grow = [&](size_t n) {
        const size_t at = b.size();
        b.resize(at + n, 0);
        return at;
    };
    // The pool's count of 1 is at +0, a length byte of 1 at +4 and 'a' at +5; the seventh byte
    // stays zero.
    const size_t names = grow(7);
    Put32(b, names, 1);
    b[names + 4] = 1;
    b[names + 5] = 'a';
    // A 28-byte head plus 12 bytes per segment. The segment count is 16 bits wide, so at most
    // 65535.
    const size_t module = grow(28 + 12 * size_t{segments});
    Put16(b, module + 4, static_cast<uint16_t>(segments));
    Put32(b, module + 8, 1);
    for (uint32_t i = 0; i < segments; ++i) {
        const size_t r = module + 28 + 12 * size_t{i};
        Put16(b, r, 1);       // code section
        Put16(b, r + 2, 1);   // flags
        // Segment i covers only offset 16 * i with length 1. For example, segment 3 covers offset
        // 48, well apart from segment 4 at 64.
        Put32(b, r + 4, 16 * i);
        Put32(b, r + 8, 1);
    }
    // A 32-byte head plus one 28-byte record per procedure, each record of length 26.
    const size_t globals = grow(32 + 28 * size_t{publics});
    for (uint32_t i = 0; i < publics; ++i) {
        const size_t r = globals + 32 + 28 * size_t{i};
        Put16(b, r, 26);
        Put16(b, r + 2, 0x20);  // a procedure: name index at 12, offset at 20
        Put32(b, r + 12, 1);
        Put32(b, r + 20, 4 * i);
    }
    const size_t end = b.size();
    // One entry names the pool; the rest repeat the module and global subsections.
    const uint32_t count = 1 + moduleTimes + globalTimes;
    const size_t dir = grow(16 + 12 * size_t{count});
    Put32(b, 4, static_cast<uint32_t>(dir));
    Put16(b, dir, 16);
    Put16(b, dir + 2, 12);
    Put32(b, dir + 4, count);
    size_t e = dir + 16;
    auto entry = [&](uint16_t type, size_t at, size_t size) {
        Put16(b, e, type);
        Put32(b, e + 4, static_cast<uint32_t>(at));
        Put32(b, e + 8, static_cast<uint32_t>(size));
        e += 12;
    };
    // Each size is the distance to the next part, so the pool's size is 7.
    entry(0x130, names, module - names);
    for (uint32_t i = 0; i < moduleTimes; ++i)
        entry(0x120, module, globals - module);
    for (uint32_t i = 0; i < globalTimes; ++i)
        entry(0x129, globals, end - globals);
    return b;
}

// A ".jdbg" file of `units` units two bytes each (address step 1, no name), and no symbols or lines.
TBytes8 TinyUnitsJdbg(uint32_t units) {
    // A 34-byte header, 2 bytes per unit and 4 more, rounded up to a multiple of 4. With 4 M
    // units, 34 + 8388608 + 4 = 8388646 rounds up to 8388648.
    const size_t size = (34 + 2 * size_t{units} + 4 + 3) & ~size_t{3};
    TBytes8 d(size, 0x80);  // behind the units: a number that runs into the file's end
    std::memcpy(d.data(), "JDBG", 4);
    d[4] = 1;
    // Every stream offset but the units points at the last four bytes, all 0x80.
    const uint32_t tail = static_cast<uint32_t>(size - 4);
    Put32(d, 5, 34);     // units
    Put32(d, 9, tail);   // source names
    Put32(d, 13, tail);  // symbols
    Put32(d, 17, tail);  // line numbers
    Put32(d, 21, tail);  // words
    Put32(d, 25, tail);  // module name
    Put32(d, 29, 0);
    d[33] = 0;           // no checksum
    for (uint32_t i = 0; i < units; ++i) {
        d[34 + 2 * size_t{i}] = 1;
        d[35 + 2 * size_t{i}] = 0;
    }
    return d;
}

// Registers one case that always fails, so missing seeds show among the results instead of the
// mode running nothing.
void Fail(TRunner& runner, const char* what) {
    runner.Case(std::string("seed files: ") + what, [&](TCase& c) { c.Fail("the seed files are missing"); });
}

}  // namespace

void TdsBlockMode(TRunner& runner) {
    TImage& m = Image();
    if (!m.block)
        return Fail(runner, "SymFixture.emb.dll");
    // Passing the image unchanged with intact set demands that the reader accept it.
    runner.Case("embedded: intact", [&](TCase& c) { ReadEmbedded(c, m.image, false, true); });
    runner.Case("embedded: an unreadable page inside the block", [&](TCase& c) { ReadEmbedded(c, m.image, true); });
    const uint32_t debug = Get32(&m.image[Get32(&m.image[0x3C]) + 24 + 96 + 48]);
    const uint32_t blockRva = Get32(&m.image[debug + 20]);
    // Sets the debug entry's SizeOfData to 2^31 - 1, to 2^32 - 1 and to the whole image size.
    for (uint32_t size : {0x7FFFFFFFu, 0xFFFFFFFFu, static_cast<uint32_t>(m.image.size())})
        runner.Case("embedded: block size " + Hex32(size), [&](TCase& c) {
            TBytes8 image = m.image;
            Put32(image, debug + 16, size);
            ReadEmbedded(c, image, false);
        });
    runner.Case("embedded: directory chain looping onto itself", [&](TCase& c) {
        TBytes8 image = m.image;
        // The directory offset from the block header; its link at +8 is pointed back at the same
        // directory.
        const uint32_t dir = Get32(&image[blockRva + 4]);
        Put32(image, blockRva + dir + 8, dir);
        ReadEmbedded(c, image, false);
    });
    const int n = runner.Iterations(600);
    for (int i = 0; i < n; ++i)
        runner.Case("embedded: random", [&](TCase& c) {
            TBytes8 image = m.image;
            std::string what;
            // Each case makes one to three changes.
            const unsigned k = 1 + c.Rng().Below(3);
            for (unsigned j = 0; j < k; ++j) {
                const uint32_t v = HostileValue(c.Rng());
                if (c.Rng().Chance(60)) {
                    // 60% overwrite a listed field with a HostileValue; the rest flip one bit
                    // anywhere in the block, ending 4 bytes before the image end.
                    const size_t f = m.fields[c.Rng().Below(static_cast<uint32_t>(m.fields.size()))];
                    Put32(image, f, v);
                    what += " field@" + Hex32(static_cast<uint32_t>(f)) + "=" + Hex32(v);
                } else {
                    const size_t at = blockRva + c.Rng().Below(static_cast<uint32_t>(image.size() - blockRva - 4));
                    image[at] ^= static_cast<uint8_t>(1u << c.Rng().Below(8));
                    what += " flip@" + Hex32(static_cast<uint32_t>(at));
                }
            }
            c.Describe(what);
            ReadEmbedded(c, image, false);
        });
}

void TdsMode(TRunner& runner) {
    // If any of the three seeds is missing, the mode is reduced to one failing case.
    const TBytes8 plain = Seed("SymFixture.tds"), fb09 = Seed("SymFixture.fb09.tds"), pe = Seed("SymFixture.pe.tds");
    if (plain.empty() || fb09.empty() || pe.empty())
        return Fail(runner, "SymFixture.tds, .fb09.tds, .pe.tds");
    // Field lists are read at offset 0 of the plain and FB09 seeds; the PE-wrapped seed gets none.
    const std::vector<size_t> fields = Td32Fields(plain, 0), fields09 = Td32Fields(fb09, 0);
    runner.Case("tds: intact", [&](TCase& c) { ReadTdsFile(c, plain, true); });
    runner.Case("tds: PE-wrapped intact", [&](TCase& c) { ReadTdsFile(c, pe, true); });
    runner.Case("tds: directory chain going back", [&](TCase& c) {
        TBytes8 d = plain;
        // The directory's link at +8 is set to 4, an offset before the directory.
        Put32(d, Get32(&d[4]) + 8, 4);
        ReadTdsFile(c, d);
    });
    // Directories naming one subsection many times: each is read once.
    runner.Case("tds: one module subsection of 65535 segments named 70 times",
                [&](TCase& c) { ReadTdsFile(c, RepeatedTd32(65535, 0, 70, 0)); });
    runner.Case("tds: one global-symbols subsection of 28000 procedures named 220 times",
                [&](TCase& c) { ReadTdsFile(c, RepeatedTd32(1, 28000, 1, 220)); });
    runner.Case("tds: 20000 entries naming one module subsection of 4000 segments",
                [&](TCase& c) { ReadTdsFile(c, RepeatedTd32(4000, 0, 20000, 0)); });
    runner.Case("tds: name pool claiming 2^31 names", [&](TCase& c) {
        TBytes8 d = plain;
        // The first directory entry's offset gives the names pool, whose count word becomes
        // 0x80000000.
        Put32(d, Get32(&d[Get32(&d[4]) + 16 + 4]), 0x80000000u);
        ReadTdsFile(c, d);
    });
    const int n = runner.Iterations(500);
    for (int i = 0; i < n; ++i)
        runner.Case("tds: random", [&](TCase& c) {
            const unsigned kind = c.Rng().Below(3);
            TBytes8 d = kind == 0 ? plain : kind == 1 ? fb09 : pe;
            c.Describe(Mutate(d, c.Rng(), kind == 0 ? fields : kind == 1 ? fields09 : std::vector<size_t>{}, 3));
            ReadTdsFile(c, d);
        });
}

void LinkMapMode(TRunner& runner) {
    const TBytes8 text = Seed("SymFixture.map");
    if (text.empty())
        return Fail(runner, "SymFixture.map");
    runner.Case("map: intact", [&](TCase& c) { ReadMapText(c, text, true); });
    runner.Case("map: a line of 1 MB", [&](TCase& c) {
        TBytes8 d = text;
        // 1 MB of spaces is inserted at the middle of the seed text.
        d.insert(d.begin() + static_cast<ptrdiff_t>(d.size() / 2), 1 << 20, ' ');
        ReadMapText(c, d);
    });
    runner.Case("map: 200000 line number groups on one line", [&](TCase& c) {
        // A segment table and a line-number header come before 200000 groups without a line break.
        std::string s =
            "\r\n Start         Length     Name                   Class\r\n"
            " 0001:00001000 00000100H .text                 CODE\r\n\r\nLine numbers for A(a.cpp)\r\n\r\n";
        for (int i = 0; i < 200000; ++i)
            s += "     1 0001:00000010 ";
        ReadMapText(c, TBytes8(s.begin(), s.end()));
    });
    runner.Case("map: segment numbers up to FFFF", [&](TCase& c) {
        std::string s = "\r\n Start         Length     Name                   Class\r\n";
        char line[96];
        // 65535 segments, each starting at FFFFFF00 with length FFFFFFFF, followed by one public
        // at FFFF:FFFFFFFF.
        for (unsigned i = 1; i <= 0xFFFF; ++i) {
            std::snprintf(line, sizeof line, " %04X:%08X %08XH .text                 CODE\r\n", i, 0xFFFFFF00u,
                          0xFFFFFFFFu);
            s += line;
        }
        s += "\r\n  Address         Publics by Value\r\n\r\n FFFF:FFFFFFFF       Last\r\n";
        ReadMapText(c, TBytes8(s.begin(), s.end()));
    });
    const int n = runner.Iterations(500);
    for (int i = 0; i < n; ++i)
        runner.Case("map: random", [&](TCase& c) {
            TBytes8 d = text;
            c.Describe(Mutate(d, c.Rng(), {}, 6));
            ReadMapText(c, d);
        });
}

void JdbgMode(TRunner& runner) {
    const TBytes8 file = Seed("SymFixture.jdbg");
    // Fewer than 40 bytes count as a missing seed.
    if (file.size() < 40)
        return Fail(runner, "SymFixture.jdbg");
    // The six stream offsets and the checksum word, at the places TinyUnitsJdbg writes them.
    const std::vector<size_t> fields{5, 9, 13, 17, 21, 25, 29};
    runner.Case("jdbg: intact", [&](TCase& c) { ReadJdbgFile(c, file, true); });
    runner.Case("jdbg: streams without their end", [&](TCase& c) {
        TBytes8 d = file;
        // Stops 8 bytes before the end, so i + 4 stays inside the buffer.
        for (size_t i = 34; i + 8 < d.size(); ++i)
            if (d[i] == 0xFF && d[i + 1] == 0xFF && d[i + 2] == 0xFF && d[i + 3] == 0xFF && d[i + 4] == 0x07)
                d[i + 4] = 0x06;
        FixJdbgChecksum(d);
        ReadJdbgFile(c, d);
    });
    // 4194304 units make a file of 8388648 bytes.
    runner.Case("jdbg: 4 M units of two bytes", [&](TCase& c) { ReadJdbgFile(c, TinyUnitsJdbg(4u << 20)); });
    runner.Case("jdbg: numbers of 64 bytes", [&](TCase& c) {
        TBytes8 d = file;
        // Bytes 34 up to 98, or up to the file's end, become 0xFF.
        std::fill(d.begin() + 34, d.begin() + std::min<ptrdiff_t>(98, static_cast<ptrdiff_t>(d.size())), 0xFF);
        FixJdbgChecksum(d);
        ReadJdbgFile(c, d);
    });
    const int n = runner.Iterations(600);
    for (int i = 0; i < n; ++i)
        runner.Case("jdbg: random", [&](TCase& c) {
            TBytes8 d = file;
            std::string what = Mutate(d, c.Rng(), fields, 3);
            // In the other 20% of cases the mutated checksum stays as it is.
            if (c.Rng().Chance(80)) {
                FixJdbgChecksum(d);
                what += " checksum fixed";
            }
            c.Describe(what);
            ReadJdbgFile(c, d);
        });
}
