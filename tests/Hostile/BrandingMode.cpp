// Branding mode: files written by TBrandingFile itself, mutated, and hand-made hostile records. A sample of the
// inputs is saved with the program's dump (the BrandingTool dump format) for branding_oracle.py's reader.
#include <windows.h>

#include <cstdio>
#include <typeinfo>

#include "Reusable/BrandingFile.h"
#include "Runtime/Exceptions.h"
#include "tests/Hostile/Modes.h"
#include "tests/Hostile/Mutate.h"
#include "tests/Reusable/TestUtil.h"
#include "zunExcept/support/zunZip.h"

namespace {

// Caps how many inputs Load writes out over the whole run. g_saved counts them.
constexpr int CSavedMost = 400;

// Two lowercase hex digits per byte. The unsigned char loop prints 0xE4 as "e4", with no sign
// extension.
std::string HexOf(const std::string& s) {
    std::string r;
    char buf[4];
    for (unsigned char ch : s) {
        std::snprintf(buf, sizeof buf, "%02x", ch);
        r += buf;
    }
    return r;
}

// The document as BrandingTool's "dump" prints it.
std::string DumpDocument(const std::string& status, const TBrandingFile& doc) {
    std::string out = status + "\n";
    char line[512];
    for (int i = 0; i < BRANDING_STRINGS_COUNT; ++i) {
        const auto& s = doc.Strings[i];
        // A string that is empty and placed at 0,0 is taken as unset and left out.
        if (s.Text.empty() && s.Left == 0 && s.Top == 0)
            continue;
        out += "S\t" + BRANDING_STRINGS(i).TagName + "\t" + std::to_string(s.Left) + "\t" + std::to_string(s.Top) +
               "\t" + HexOf(s.Text) + "\n";
    }
    for (int i = 0; i < BrandingBooleanCount(); ++i)
        if (doc.Values[i].Value)
            out += "B\t" + BRANDING_BOOLEAN(i).TagName + "\n";
    for (int i = 0; i < BRANDING_IMAGES_COUNT; ++i) {
        const TBitmap* b = doc.Images[i].Image.get();
        if (!b)
            continue;
        // Makes GDI finish pending drawing before pixels are read.
        GdiFlush();
        uint32_t crc = 0;
        // Each pixel enters the CRC as 4 bytes, low byte first with the top byte zero, row by row
        // from the top.
        for (int y = 0; y < b->Height(); ++y)
            for (int x = 0; x < b->Width(); ++x) {
                const uint32_t c = b->GetPixel(x, y);
                const uint8_t word[4] = {static_cast<uint8_t>(c), static_cast<uint8_t>(c >> 8),
                                         static_cast<uint8_t>(c >> 16), 0};
                crc = ~UpdateCrc32(~crc, word, 4);  // zlib's chained form
            }
        std::snprintf(line, sizeof line, "I\t%s\t%d\t%d\t%08x\n", BRANDING_IMAGES(i).TagName.c_str(), b->Width(),
                      b->Height(), crc);
        out += line;
    }
    return out;
}

// A document with some strings, the switches and a few small images, as the program writes it.
TBytes8 SeedFile(TRng& rng) {
    TBrandingFile doc;
    doc.Clear();
    for (int i = 0; i < BRANDING_STRINGS_COUNT; ++i)
        if (rng.Chance(60)) {
            // About 60 percent of strings get text, some with two non-ASCII bytes added. Left runs
            // from -20 to 279.
            doc.Strings[i].Text = "Text " + std::to_string(rng.Next() % 1000) + (rng.Chance(30) ? " \xE4\xF6" : "");
            doc.Strings[i].Left = static_cast<int>(rng.Below(300)) - 20;
            doc.Strings[i].Top = static_cast<int>(rng.Below(200));
        }
    for (int i = 0; i < BrandingBooleanCount(); ++i)
        doc.Values[i].Value = rng.Chance(50);
    const int images = 1 + static_cast<int>(rng.Below(4));
    for (int k = 0; k < images; ++k) {
        // A row chosen twice simply gets a new bitmap.
        const int row = 7 + static_cast<int>(rng.Below(BRANDING_IMAGES_COUNT - 7));  // the small glyphs
        doc.Images[row].Image = PatternBitmap(BRANDING_IMAGES(row).Width, BRANDING_IMAGES(row).Height, rng.Next());
    }
    TBytes8 data;
    // The program's own writer produces the bytes, so mutations start from a well-formed file.
    doc.SaveToBinaryStream(data);
    return data;
}

// Offsets of the size, width and height fields: the words behind each NUL.
std::vector<size_t> SizeFields(const TBytes8& data) {
    // Each NUL is treated as a possible string end, with the three words after it as candidates.
    // Collection stops at 4096 offsets, so at most 4098 are kept.
    std::vector<size_t> f;
    for (size_t i = 0; i < data.size() && f.size() < 4096; ++i)
        if (data[i] == 0 && i + 5 <= data.size())
            f.insert(f.end(), {i + 1, i + 5, i + 9});
    return f;
}

// The tag name, then the size as given, then the block. The size may disagree with the block's
// real length.
TBytes8 Record(const std::string& name, uint32_t size, const TBytes8& block) {
    TBytes b;
    b.Str(name).U32(size);
    b.b.insert(b.b.end(), block.begin(), block.end());
    return b.b;
}

// The size field is the true block length, 8 + pixelBytes, so only the width and height can lie.
// The tag is image row 10's.
TBytes8 ImageRecord(uint32_t width, uint32_t height, size_t pixelBytes) {
    TBytes b;
    b.U32(width).U32(height);
    b.b.resize(b.b.size() + pixelBytes, 0x33);
    return Record(BRANDING_IMAGES(10).TagName, static_cast<uint32_t>(b.b.size()), b.b);
}

int g_saved = 0;

void Load(TCase& c, const TBytes8& data, const std::string& outDir, bool save) {
    TBrandingFile doc;
    std::string status;
    // Only ERangeError and EIntOverflow are caught and reported by class name. Clear runs inside
    // the timed part too.
    c.Timed([&] {
        doc.Clear();
        try {
            status = doc.LoadFromBinaryStream(data.data(), data.size()) ? "result 1" : "result 0";
        } catch (const ERangeError& e) {
            status = "exception " + ClassNameOf(typeid(e));
        } catch (const EIntOverflow& e) {
            status = "exception " + ClassNameOf(typeid(e));
        }
    });
    // An image at 4 bytes per pixel must fit in the input, so a 32x16 image needs at least 2048
    // bytes. The uint64_t product cannot wrap.
    for (const auto& image : doc.Images)
        if (image.Image && uint64_t(image.Image->Width()) * uint64_t(image.Image->Height()) * 4 > data.size())
            c.Fail("an image of " + std::to_string(image.Image->Width()) + "x" +
                   std::to_string(image.Image->Height()) + " from " + std::to_string(data.size()) + " bytes");
    // Saves only when asked, with an output directory and a status, up to CSavedMost files. The
    // files are named 0000, 0001 and so on, a .qbx input beside a .txt dump.
    if (save && !outDir.empty() && !status.empty() && g_saved < CSavedMost) {
        char name[32];
        std::snprintf(name, sizeof name, "%04d", g_saved++);
        WriteFileBytes(outDir + name + ".qbx", data);
        const std::string dump = DumpDocument(status, doc);
        WriteFileBytes(outDir + name + ".txt", TBytes8(dump.begin(), dump.end()));
    }
}

}  // namespace

void BrandingMode(TRunner& runner) {
    const std::string out = runner.OutDir();
    // String row 4's tag, used for records that should parse.
    const std::string stringTag = BRANDING_STRINGS(4).TagName;
    struct TSize {
        uint32_t w, h;
        size_t bytes;
    };
    // Width x height overflow, negative sizes and pixels that the data cannot hold.
    static const TSize sizes[] = {{0x10000, 0x10000, 16},  {0x7FFFFFFF, 1, 16},      {1, 0x7FFFFFFF, 16},
                                  {0xFFFFFFFF, 1, 16},     {1, 0xFFFFFFFF, 16},      {0x80000000, 0x80000000, 16},
                                  {46341, 46341, 16},      {0x20000000, 1, 16},      {8192, 8192, 64},
                                  {0xFFFFFFFF, 0xFFFFFFFF, 16}, {32, 16, 32 * 16 * 4 - 1}, {0, 0x7FFFFFFF, 16}};
    // One image record per size. {32, 16, 2047} is one byte short of 32 × 16 × 4.
    for (const auto& s : sizes)
        runner.Case("image " + Hex32(s.w) + "x" + Hex32(s.h), [&](TCase& c) {
            Load(c, ImageRecord(s.w, s.h, s.bytes), out, true);
        });
    static const uint32_t blockSizes[] = {0x7FFFFFFF, 0xFFFFFFFF, 0x80000000, 0xFFFFFFF0};
    for (uint32_t size : blockSizes)
        runner.Case("unknown tag block " + Hex32(size), [&](TCase& c) {
            // An unknown tag claims a huge block but carries 3 bytes. A string record follows,
            // with size 0 declared while it holds 10 bytes.
            TBytes8 data = Record("No such tag", size, {1, 2, 3});
            const TBytes8 tail = Record(stringTag, 0, {'x', 0, 1, 0, 0, 0, 2, 0, 0, 0});
            data.insert(data.end(), tail.begin(), tail.end());
            Load(c, data, out, true);
        });
    runner.Case("string of 4 MB without NUL", [&](TCase& c) {
        // 4 << 20 is 4194304 bytes of text with no NUL behind a size of 8. Large inputs like this
        // pass save=false and are never written out.
        Load(c, Record(stringTag, 8, TBytes8(4 << 20, 'A')), out, false);
    });
    // The whole input is one tag name with no NUL.
    runner.Case("tag name of 4 MB", [&](TCase& c) { Load(c, TBytes8(4 << 20, 'N'), out, false); });
    runner.Case("200000 string records", [&](TCase& c) {
        // Repeated 200000 times, so the case times the reader on many small records.
        const TBytes8 one = Record(stringTag, 10, {'a', 0, 1, 0, 0, 0, 2, 0, 0, 0});
        TBytes8 data;
        for (int i = 0; i < 200000; ++i)
            data.insert(data.end(), one.begin(), one.end());
        Load(c, data, out, false);
    });
    runner.Case("200000 unknown records", [&](TCase& c) {
        const TBytes8 one = Record("Unknown", 2, {7, 7});
        TBytes8 data;
        for (int i = 0; i < 200000; ++i)
            data.insert(data.end(), one.begin(), one.end());
        Load(c, data, out, false);
    });
    runner.Case("5000 image records of 32x16", [&](TCase& c) {
        // Each image carries 2048 pixel bytes, so 5000 copies hold over 10 MB.
        const TBytes8 one = ImageRecord(32, 16, 32 * 16 * 4);
        TBytes8 data;
        for (int i = 0; i < 5000; ++i)
            data.insert(data.end(), one.begin(), one.end());
        Load(c, data, out, false);
    });
    for (int k = 0; k < 64; ++k)
        runner.Case("truncated seed", [&](TCase& c) {
            TBytes8 data = SeedFile(c.Rng());
            // The cut falls below the full size, so every truncated file ends early.
            const size_t at = c.Rng().Below(static_cast<uint32_t>(data.size()));
            data.resize(at);
            c.Describe("cut@" + std::to_string(at));
            Load(c, data, out, true);
        });
    const int n = runner.Iterations(600);
    for (int i = 0; i < n; ++i)
        runner.Case("random", [&](TCase& c) {
            TBytes8 data = SeedFile(c.Rng());
            // Mutations aim at the words after NULs. About half of the random inputs are saved.
            c.Describe(Mutate(data, c.Rng(), SizeFields(data), 4));
            Load(c, data, out, c.Rng().Chance(50));
        });
}
