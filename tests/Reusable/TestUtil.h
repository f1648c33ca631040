#pragma once
// Helpers shared by the branding tests, the oracle tool and the benchmark.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Reusable/BrandingFile.h"

// Deterministic test colour (COLORREF 0x00BBGGRR) of pixel (x, y) for a seed; the oracle computes the same.
uint32_t PatternColour(uint32_t seed, int x, int y);
std::unique_ptr<TBitmap> PatternBitmap(int width, int height, uint32_t seed);
// Every text (with positions), every switch and every image at its size with patterned pixels (seed = row).
void PopulateFully(TBrandingFile& doc);

std::vector<uint8_t> ReadFileBytes(const std::string& fileName);
void WriteFileBytes(const std::string& fileName, const std::vector<uint8_t>& bytes);
// A new empty folder under the system's temporary folder (with a trailing '\').
std::string NewTempDir(const std::string& prefix);

// Byte-building helpers for hand-made records.
struct TBytes {
    std::vector<uint8_t> b;
    TBytes& Str(const std::string& s);  // bytes and 0x00
    TBytes& Raw(const std::string& s);  // bytes only
    TBytes& U32(uint32_t v);
    TBytes& U8(uint8_t v);
};

// Transcribed separately from the tables: the image rows ('@' = product word), the string rows.
struct TExpectedImage {
    const char* name;
    int width;
    int height;
};
extern const TExpectedImage EXPECTED_IMAGES[227];
std::string ExpectedName(const char* name);  // '@' replaced by the edition's product word
