// PE mode: HostileSample.dll mapped by hand into a block whose end borders reserved, unreadable memory; header,
// export and resource fields are mutated in the mapped copy before each lookup.
#include <windows.h>

#include <cstring>

#include "tests/Hostile/Modes.h"
#include "tests/Hostile/Mutate.h"
#include "tests/Reusable/TestUtil.h"
#include "zunExcept/settings/zunExceptProps.h"
#include "zunExcept/support/zunTools.h"

namespace {

// The first four are exported by HostileSample.dll. The last is not, and on the intact image only
// it must give null.
const char* const CExports[] = {"HostileAlpha", "HostileBeta", "HostileGamma", "HostileDeltaWithALongerExportName",
                                "HostileMissing"};

// Half-open range [begin, end) of image offsets that random stores aim at.
struct TRegion {
    size_t begin, end;
};

struct TMapped {
    TBytes8 image;  // the sections at their virtual addresses
    // Offsets of 32-bit header, export and resource fields that the field cases and MutateImage
    // overwrite.
    std::vector<size_t> fields;
    std::vector<TRegion> regions;     // headers, export directory, resource tree
    // Each data entry holds the data's RVA at +0 and its size at +4.
    std::vector<size_t> dataEntries;  // offsets of the resource data entries
    size_t exportDir = 0;
    uint8_t* block = nullptr;  // committed for the image, reserved (unreadable) behind it
};

uint16_t Get16(const uint8_t* p) {
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// A resource directory has a 16-byte header with its named and numbered entry counts at +12 and
// +14, followed by 8-byte entries. An offset with the high bit set names a subdirectory relative
// to `root`; any other offset names a data entry. The depth limit bounds the recursion even if the
// tree loops.
void WalkResources(TMapped& m, size_t root, size_t dir, int depth) {
    if (depth > 3 || dir + 16 > m.image.size())
        return;
    // One 32-bit store at +12 covers both 16-bit counts.
    m.fields.insert(m.fields.end(), {dir + 12});
    const unsigned count = Get16(&m.image[dir + 12]) + Get16(&m.image[dir + 14]);
    for (unsigned i = 0; i < count && dir + 16 + 8 * i + 8 <= m.image.size(); ++i) {
        const size_t entry = dir + 16 + 8 * i;
        m.fields.insert(m.fields.end(), {entry, entry + 4});
        const uint32_t target = Get32(&m.image[entry + 4]);
        if (target & 0x80000000u) {
            WalkResources(m, root, root + (target & 0x7FFFFFFF), depth + 1);
        } else if (root + target + 16 <= m.image.size()) {
            m.dataEntries.push_back(root + target);
            m.fields.insert(m.fields.end(), {root + target, root + target + 4});
        }
    }
}

bool MapSample(TMapped& m, std::string& error) {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string file = path;
    file = file.substr(0, file.find_last_of('\\') + 1) + "HostileSample.dll";
    TBytes8 raw;
    try {
        raw = ReadFileBytes(file);
    } catch (...) {
    }
    m.image = LayOutImage(raw, 0x200);
    if (m.image.empty()) {
        error = "cannot read " + file;
        return false;
    }
    const uint32_t lfanew = Get32(&raw[0x3C]);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(&raw[lfanew]);
    const DWORD sizeOfImage = nt->OptionalHeader.SizeOfImage;
    const size_t opt = lfanew + 24;
    // These are e_lfanew, NumberOfSections, SizeOfOptionalHeader, then from the PE32 optional
    // header at opt: SizeOfImage, NumberOfRvaAndSizes, and the export and resource directory RVA
    // and size.
    m.fields = {0x3C, lfanew + 6, lfanew + 20, opt + 56, opt + 92, opt + 96, opt + 100, opt + 112, opt + 116};
    m.regions.push_back({0, nt->OptionalHeader.SizeOfHeaders});
    const auto& exp = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const auto& res = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_RESOURCE];
    m.exportDir = exp.VirtualAddress;
    m.regions.push_back({exp.VirtualAddress, exp.VirtualAddress + exp.Size});
    m.regions.push_back({res.VirtualAddress, res.VirtualAddress + res.Size});
    // Export directory Name, Base, NumberOfFunctions, NumberOfNames and the three table RVAs at
    // +28, +32 and +36.
    for (size_t f = 12; f <= 36; f += 4)
        m.fields.push_back(exp.VirtualAddress + f);
    // The AddressOfNames table; its first four entries are the name RVAs of the sample's exports.
    const uint32_t names = Get32(&m.image[exp.VirtualAddress + 32]);
    for (size_t i = 0; i < 4; ++i)
        m.fields.push_back(names + 4 * i);
    WalkResources(m, res.VirtualAddress, res.VirtualAddress, 0);
    // 64 KB are reserved past the image but only SizeOfImage is committed, so a read that runs off
    // the image faults instead of reading other memory.
    m.block = static_cast<uint8_t*>(VirtualAlloc(nullptr, sizeOfImage + 0x10000, MEM_RESERVE, PAGE_NOACCESS));
    if (!m.block || !VirtualAlloc(m.block, sizeOfImage, MEM_COMMIT, PAGE_READWRITE)) {
        error = "cannot allocate the image block";
        return false;
    }
    return true;
}

TMapped& Sample() {
    // Function-local statics map the sample once per process. A failure is kept, and every later
    // call throws the same message, so each case that needs the sample fails with it.
    static TMapped m;
    static std::string error;
    static bool ok = MapSample(m, error);
    if (!ok)
        throw std::runtime_error(error);
    return m;
}

// In-place mutations only: the image keeps its size.
std::string MutateImage(TBytes8& image, const TMapped& m, TRng& rng) {
    // One to three in-place changes. pick 0..5 is a field store (60%), 6..7 a bit flip (20%), and
    // 8..9 a 32-bit store at a random offset inside a region (20%).
    const unsigned count = 1 + rng.Below(3);
    std::string what;
    for (unsigned i = 0; i < count; ++i) {
        const unsigned pick = rng.Below(10);
        const TRegion& r = m.regions[rng.Below(static_cast<uint32_t>(m.regions.size()))];
        // An empty region still yields one candidate offset.
        const size_t span = r.end > r.begin ? r.end - r.begin : 1;
        // Clamped so that a 32-bit store at `at` stays inside the image.
        const size_t at = std::min(image.size() - 4, r.begin + rng.Below(static_cast<uint32_t>(span)));
        const uint32_t v = HostileValue(rng);
        if (pick < 6) {
            const size_t f = m.fields[rng.Below(static_cast<uint32_t>(m.fields.size()))];
            Put32(image, f, v);
            what += (i ? "," : "") + std::string("field@") + Hex32(static_cast<uint32_t>(f)) + "=" + Hex32(v);
        } else if (pick < 8) {
            image[at] ^= static_cast<uint8_t>(1u << rng.Below(8));
            what += (i ? "," : "") + std::string("flip@") + Hex32(static_cast<uint32_t>(at));
        } else {
            Put32(image, at, v);
            what += (i ? "," : "") + std::string("u32@") + Hex32(static_cast<uint32_t>(at)) + "=" + Hex32(v);
        }
    }
    return what;
}

bool InImageOrModule(const void* p, const TMapped& m) {
    // Null is accepted because it means the lookup found nothing. Otherwise the address must lie
    // in the copied image or in some loaded module's image mapping.
    if (!p)
        return true;
    const auto* b = static_cast<const uint8_t*>(p);
    if (b >= m.block && b < m.block + m.image.size())
        return true;
    MEMORY_BASIC_INFORMATION mbi{};
    return VirtualQuery(p, &mbi, sizeof mbi) && mbi.Type == MEM_IMAGE;
}

// Every reader on the block holding `image`.
void Lookups(TCase& c, const TBytes8& image, bool intact) {
    TMapped& m = Sample();
    // The copy has the sample's own size, so it rewrites the whole committed image and leaves
    // nothing from the previous case.
    std::memcpy(m.block, image.data(), image.size());
    HMODULE fake = reinterpret_cast<HMODULE>(m.block);
    for (const char* name : CExports) {
        void* p = nullptr;
        c.Timed([&] { p = GetImageProcAddress(fake, name); });
        if (!InImageOrModule(p, m))
            c.Fail(std::string("GetImageProcAddress(") + name + ") gave an address outside any image");
        // On the intact image, every real export must be found and only "HostileMissing" may give
        // null.
        if (intact && (p == nullptr) != (std::strcmp(name, "HostileMissing") == 0))
            c.Fail(std::string("intact image: GetImageProcAddress(") + name + ") wrong");
    }
    // Ordinals at the start of the table, past the four exports, at the 16-bit limit and beyond
    // it.
    for (DWORD ordinal : {1u, 2u, 4u, 5u, 0xFFFFu, 0xFFFFFFFFu}) {
        void* p = nullptr;
        c.Timed([&] { p = GetImageProcAddress(fake, ordinal); });
        if (!InImageOrModule(p, m))
            c.Fail("GetImageProcAddress(" + std::to_string(ordinal) + ") gave an address outside any image");
    }
    // Name lookup from a random pointer inside the block. The result is not checked; only faults,
    // time and exceptions count.
    c.Timed([&] { GetImageProcName(fake, m.block + c.Rng().Below(static_cast<uint32_t>(image.size()))); });
    std::string text, numbered;
    c.Timed([&] { text = ResToStr(fake, MAKEINTRESOURCEW(10), L"HOSTILESAMPLE"); });
    c.Timed([&] { numbered = ResToStr(fake, MAKEINTRESOURCEW(10), MAKEINTRESOURCEW(1)); });
    if (text.size() > image.size() || numbered.size() > image.size())
        c.Fail("ResToStr gave more bytes than the image holds");
    // The 29 compared characters include the terminating zero, so the resource text must arrive
    // with its NUL as the 29th character.
    if (intact && text.compare(0, 29, "hostile sample resource text\0", 29) != 0)
        c.Fail("intact image: ResToStr gave \"" + text.substr(0, 40) + "\"");
    int cap = 0, count = 0;
    TZEProperty* props = nullptr;
    c.Timed([&] { props = ParseZEProperties(fake, cap, count); });
    // The count must stay within [0, cap], whatever the image holds.
    if (count > cap || count < 0)
        c.Fail("ParseZEProperties: count " + std::to_string(count) + " over cap " + std::to_string(cap));
    if (intact && count < 10)
        c.Fail("intact image: ParseZEProperties read " + std::to_string(count) + " properties");
    // Frees whatever was built, also after a failure above.
    FreePropList(cap, count, props);
}

}  // namespace

void PeMode(TRunner& runner) {
    IsWine = true;  // no module file behind the block
    // Settings errors from damaged images are dropped so that they do not stop the run.
    SettingsErrorProc = [](const std::wstring&) {};
    runner.Case("intact image", [&](TCase& c) { Lookups(c, Sample().image, true); });
    // Resource data entries: sizes and offsets past the end of the image.
    static const uint32_t sizes[] = {0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 0x01000000, 0};
    // If the sample cannot be mapped, this gives 0 and the entry and field cases are skipped. The
    // intact and random cases still run and fail through Sample's exception.
    const size_t entries = [] {
        try {
            return Sample().dataEntries.size();
        } catch (...) {
            return size_t{0};
        }
    }();
    for (size_t e = 0; e < entries; ++e) {
        for (uint32_t size : sizes)
            runner.Case("resource entry " + std::to_string(e) + " size " + Hex32(size), [&](TCase& c) {
                TBytes8 image = Sample().image;
                // +4 is the data entry's size field.
                Put32(image, Sample().dataEntries[e] + 4, size);
                Lookups(c, image, false);
            });
        runner.Case("resource entry " + std::to_string(e) + " one byte past the image", [&](TCase& c) {
            TBytes8 image = Sample().image;
            const size_t entry = Sample().dataEntries[e];
            // Sets the size so that RVA + size is one past the image. For example, image 0x6000
            // and RVA 0x5010 give a size of 0xFF1.
            Put32(image, entry + 4, static_cast<uint32_t>(image.size() - Get32(&image[entry]) + 1));
            Lookups(c, image, false);
        });
        for (uint32_t offset : {0xFFFFFFF0u, 0x7FFFFFFFu})
            runner.Case("resource entry " + std::to_string(e) + " data at " + Hex32(offset), [&](TCase& c) {
                TBytes8 image = Sample().image;
                // +0 is the data's RVA.
                Put32(image, Sample().dataEntries[e], offset);
                Lookups(c, image, false);
            });
    }
    // Every known field at every hostile value of a short list.
    static const uint32_t values[] = {0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 0xFFFFFFF0};
    // Zero when mapping failed, so Sample is not called again here.
    const size_t fields = entries ? Sample().fields.size() : 0;
    for (size_t f = 0; f < fields; ++f)
        for (uint32_t v : values)
            runner.Case("field@" + Hex32(static_cast<uint32_t>(Sample().fields[f])) + "=" + Hex32(v), [&](TCase& c) {
                TBytes8 image = Sample().image;
                Put32(image, Sample().fields[f], v);
                Lookups(c, image, false);
            });
    runner.Case("first export name runs to the end of the image", [&](TCase& c) {
        TBytes8 image = Sample().image;
        // The first name RVA is pointed at the last 8 bytes, which are all 'H' with no zero before
        // the end. Reading the name to its terminator runs into the reserved memory behind the
        // block.
        const uint32_t names = Get32(&image[Sample().exportDir + 32]);
        const uint32_t last = static_cast<uint32_t>(image.size() - 8);
        Put32(image, names, last);
        std::memset(&image[last], 'H', 8);
        Lookups(c, image, false);
    });
    // 500 random cases unless --iterations says otherwise.
    const int n = runner.Iterations(500);
    for (int i = 0; i < n; ++i)
        runner.Case("random", [&](TCase& c) {
            TBytes8 image = Sample().image;
            c.Describe(MutateImage(image, Sample(), c.Rng()));
            Lookups(c, image, false);
        });
}
