// Benchmark: save and load of a fully populated branding document, and row-wise against per-pixel access.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "Reusable/BrandingFile.h"
#include "tests/Reusable/TestUtil.h"

namespace {

// Returns the performance counter in seconds, so the difference between two calls is the elapsed
// wall time at counter resolution.
double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// The whole file written with one GetPixel call per pixel: the reference for the row-wise writer.
std::vector<uint8_t> SavePerPixel(const TBrandingFile& doc) {
    // Sized once from the document's own size calculation. Each save call below writes at pos and
    // returns the offset just after its record.
    std::vector<uint8_t> out(doc.GetBrandingDataSize());
    size_t pos = 0;
    // Strings first, then switches, then images, each written only when its block size is nonzero.
    // This is the record order the row-wise writer must also produce.
    for (int i = 0; i < BRANDING_STRINGS_COUNT; ++i)
        if (doc.GetStringBlockSize(doc.Strings[i]))
            pos = doc.SaveBinaryString(out.data(), pos, BRANDING_STRINGS(i).TagName, doc.Strings[i]);
    for (int i = 0; i < BrandingBooleanCount(); ++i)
        if (doc.GetBooleanBlockSize(doc.Values[i]))
            pos = doc.SaveBinaryBoolean(out.data(), pos, BRANDING_BOOLEAN(i).TagName, doc.Values[i]);
    // Appends a 32-bit value low byte first, the byte order used for every size, dimension and
    // pixel field.
    auto put = [&](uint32_t v) {
        for (int k = 0; k < 4; ++k)
            out[pos++] = static_cast<uint8_t>(v >> (8 * k));
    };
    for (int i = 0; i < BRANDING_IMAGES_COUNT; ++i) {
        const TBitmap* b = doc.Images[i].Image.get();
        if (!b)
            continue;
        // Image record: tag name and NUL, block size, width, height, then the pixels row by row
        // with x varying fastest. Each pixel is masked to its low 24 bits, so its top byte is
        // always written as zero.
        const std::string& name = BRANDING_IMAGES(i).TagName;
        for (char c : name)
            out[pos++] = static_cast<uint8_t>(c);
        out[pos++] = 0;
        put(doc.GetImageBlockSize(doc.Images[i]));
        put(b->Width());
        put(b->Height());
        for (int y = 0; y < b->Height(); ++y)
            for (int x = 0; x < b->Width(); ++x)
                put(b->GetPixel(x, y) & 0xFFFFFF);
    }
    // A single zero byte ends the file.
    out[pos++] = 0;
    return out;
}

// Every loaded picture rebuilt with one SetPixel call per pixel: the reference for the row-wise reader.
bool SetPerPixelMatches(const TBrandingFile& doc, double& seconds) {
    bool same = true;
    double t0 = Now();
    for (int i = 0; i < BRANDING_IMAGES_COUNT; ++i) {
        const TBitmap* b = doc.Images[i].Image.get();
        if (!b)
            continue;
        // The copy is filled through SetPixel alone. Each scan line is then compared as 4*Width
        // raw bytes, so the two paths must produce identical 32-bit rows, top byte included.
        TBitmap copy(b->Width(), b->Height());
        for (int y = 0; y < b->Height(); ++y)
            for (int x = 0; x < b->Width(); ++x)
                copy.SetPixel(x, y, b->GetPixel(x, y));
        // Once a row differs, same stays false and later comparisons are skipped. The remaining
        // pictures are still rebuilt, so the timing covers every image.
        for (int y = 0; y < b->Height() && same; ++y)
            same = std::memcmp(copy.ScanLine(y), b->ScanLine(y), 4 * b->Width()) == 0;
    }
    seconds = Now() - t0;
    return same;
}

}  // namespace

int main() {
    const int rounds = 20;
    TBrandingFile doc;
    PopulateFully(doc);
    std::string dir = NewTempDir("bench");
    std::string file = dir + "full.qbx";
    // One untimed save first writes the file that the load loop reads.
    doc.Save(file);
    std::printf("file size: %u bytes\n", doc.GetBrandingDataSize());

    double t0 = Now();
    for (int i = 0; i < rounds; ++i)
        doc.Save(file);
    double tSave = (Now() - t0) / rounds;
    std::vector<uint8_t> data;
    t0 = Now();
    for (int i = 0; i < rounds; ++i)
        doc.SaveToBinaryStream(data);
    double tStream = (Now() - t0) / rounds;
    TBrandingFile loaded;
    bool ok = true;
    t0 = Now();
    for (int i = 0; i < rounds; ++i)
        ok = ok && loaded.Load(file);
    double tLoad = (Now() - t0) / rounds;
    std::printf("save to file:      %8.2f ms\n", tSave * 1000);
    std::printf("save to memory:    %8.2f ms\n", tStream * 1000);
    std::printf("load from file:    %8.2f ms (%s)\n", tLoad * 1000, ok ? "ok" : "FAILED");

    t0 = Now();
    std::vector<uint8_t> perPixel;
    for (int i = 0; i < rounds; ++i)
        perPixel = SavePerPixel(loaded);
    double tPixel = (Now() - t0) / rounds;
    // Regenerated from loaded rather than doc, so both byte vectors come from the same document
    // that SavePerPixel read.
    loaded.SaveToBinaryStream(data);
    bool same = perPixel == data;
    std::printf("writer per pixel:  %8.2f ms (row-wise writer above: %.2f ms)\n", tPixel * 1000, tStream * 1000);
    std::printf("identical file:    %s (%u bytes)\n", same ? "yes" : "NO", static_cast<unsigned>(data.size()));
    double tSet = 0;
    bool sameBitmaps = SetPerPixelMatches(loaded, tSet);
    std::printf("pictures rebuilt per pixel: %.2f ms, identical to the row-wise reader's: %s\n", tSet * 1000,
                sameBitmaps ? "yes" : "NO");
    same = same && sameBitmaps;
    DeleteFileA(file.c_str());
    RemoveDirectoryA(dir.c_str());
    // Exit code 0 only when every load succeeded, the per-pixel writer matched byte for byte and
    // every rebuilt picture matched.
    return same && ok ? 0 : 1;
}
