// Benchmark: save and load of a fully populated branding document, and row-wise against per-pixel access.
#include <windows.h>

#include <cstdio>

#include "Reusable/BrandingFile.h"
#include "tests/Reusable/TestUtil.h"

namespace {

double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// The file image written pixel by pixel through GetPixel (the reference for the row-wise writer).
std::vector<uint8_t> PerPixelImage(const TBrandingFile& doc) {
    std::vector<uint8_t> out;
    for (int i = 0; i < BRANDING_IMAGES_COUNT; ++i) {
        const TBitmap* b = doc.Images[i].Image.get();
        if (!b)
            continue;
        for (int y = 0; y < b->Height(); ++y)
            for (int x = 0; x < b->Width(); ++x) {
                uint32_t c = b->GetPixel(x, y) & 0xFFFFFF;
                for (int k = 0; k < 4; ++k)
                    out.push_back(static_cast<uint8_t>(c >> (8 * k)));
            }
    }
    return out;
}

std::vector<uint8_t> RowWiseImage(const TBrandingFile& doc) {
    std::vector<uint8_t> out;
    for (int i = 0; i < BRANDING_IMAGES_COUNT; ++i) {
        const TBitmap* b = doc.Images[i].Image.get();
        if (!b)
            continue;
        for (int y = 0; y < b->Height(); ++y) {
            const uint32_t* row = b->ScanLine(y);
            for (int x = 0; x < b->Width(); ++x) {
                uint32_t w = row[x];
                uint32_t c = ((w & 0xFF) << 16) | (w & 0xFF00) | ((w >> 16) & 0xFF);
                for (int k = 0; k < 4; ++k)
                    out.push_back(static_cast<uint8_t>(c >> (8 * k)));
            }
        }
    }
    return out;
}

}  // namespace

int main() {
    const int rounds = 20;
    TBrandingFile doc;
    PopulateFully(doc);
    std::string dir = NewTempDir("bench");
    std::string file = dir + "full.qbx";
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
        perPixel = PerPixelImage(loaded);
    double tPixel = (Now() - t0) / rounds;
    t0 = Now();
    std::vector<uint8_t> rowWise;
    for (int i = 0; i < rounds; ++i)
        rowWise = RowWiseImage(loaded);
    double tRow = (Now() - t0) / rounds;
    std::printf("pixels per call:   %8.2f ms\n", tPixel * 1000);
    std::printf("pixels by row:     %8.2f ms\n", tRow * 1000);
    bool same = perPixel == rowWise;
    std::printf("identical output:  %s (%u bytes)\n", same ? "yes" : "NO", static_cast<unsigned>(rowWise.size()));
    DeleteFileA(file.c_str());
    RemoveDirectoryA(dir.c_str());
    return same && ok ? 0 : 1;
}
