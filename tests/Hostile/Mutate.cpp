/*
 * Builds hostile inputs from valid bytes. Mutate chains one to `most` calls of MutateOnce, and
 * MutateOnce chooses among cuts, bit flips, deletions, repeats, byte stores and 32-bit stores from
 * HostileValue. Put32, Put16 and Get32 write and read little-endian values and drop bytes that
 * fall past the end. LayOutImage turns a PE file into its mapped layout. TFenced places bytes
 * against an unreadable page so that reading past them faults.
 */
#include "tests/Hostile/Mutate.h"

#include <windows.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

uint32_t HostileValue(TRng& rng) {
    static const uint32_t values[] = {0,          1,          2,          0x7F,       0x80,       0xFF,
                                      0x100,      0x7FFF,     0x8000,     0xFFFF,     0x10000,    0x100000,
                                      0x1000000,  0x20000001, 0x40000000, 0x7FFFFFFF, 0x80000000, 0x80000001,
                                      0xFFFFFFFE, 0xFFFFFFFF, 0xFFFF0000, 0x00012345};
    // In 15% of calls the value is any random 32-bit number; otherwise it is picked uniformly from
    // the fixed table.
    if (rng.Chance(15))
        return rng.Next();
    return values[rng.Below(sizeof values / sizeof values[0])];
}

void Put32(TBytes8& data, size_t pos, uint32_t v) {
    // Writes low byte first and drops bytes past the end. At pos = size - 2 only the two low bytes
    // land, and at pos >= size nothing is written.
    for (int i = 0; i < 4 && pos + i < data.size(); ++i)
        data[pos + i] = static_cast<uint8_t>(v >> (8 * i));
}

void Put16(TBytes8& data, size_t pos, uint16_t v) {
    for (int i = 0; i < 2 && pos + i < data.size(); ++i)
        data[pos + i] = static_cast<uint8_t>(v >> (8 * i));
}

uint32_t Get32(const uint8_t* p) {
    uint32_t v;
    // memcpy avoids an unaligned load; the caller must have four readable bytes at p.
    std::memcpy(&v, p, 4);
    return v;
}

std::string MutateOnce(TBytes8& data, TRng& rng, const std::vector<size_t>& fields) {
    // Every case below needs an index below n, so empty input can only grow, here by one random
    // byte.
    if (data.empty()) {
        data.push_back(static_cast<uint8_t>(rng.Next()));
        return "grow";
    }
    const size_t n = data.size();
    // Without fields the choice is 0..6; with fields it is 0..8, and 7 and 8 both fall to the
    // default branch, so field stores get 2 chances in 9.
    switch (rng.Below(fields.empty() ? 7 : 9)) {
        case 0: {
            const size_t at = rng.Below(static_cast<uint32_t>(n));
            // at < n, so the cut always removes at least one byte, and at = 0 leaves the input
            // empty.
            data.resize(at);
            return "cut@" + std::to_string(at);
        }
        case 1:
        // Two case labels give bit flips twice the weight of the other mutations.
        case 2: {
            const size_t at = rng.Below(static_cast<uint32_t>(n));
            const int bit = static_cast<int>(rng.Below(8));
            data[at] ^= static_cast<uint8_t>(1u << bit);
            return "flip@" + std::to_string(at) + "." + std::to_string(bit);
        }
        case 3: {
            const size_t at = rng.Below(static_cast<uint32_t>(n));
            const uint32_t v = HostileValue(rng);
            Put32(data, at, v);
            return "u32@" + std::to_string(at) + "=" + Hex32(v);
        }
        case 4: {
            const size_t at = rng.Below(static_cast<uint32_t>(n));
            // len is clipped to the bytes left after `at` and is at least 1. For example, n = 10
            // and at = 8 give at most 2.
            const size_t len = std::min<size_t>(n - at, 1 + rng.Below(64));
            data.erase(data.begin() + at, data.begin() + at + len);
            return "del@" + std::to_string(at) + "+" + std::to_string(len);
        }
        case 5: {
            const size_t at = rng.Below(static_cast<uint32_t>(n));
            const size_t len = std::min<size_t>(n - at, 1 + rng.Below(256));
            const unsigned times = 1 + rng.Below(32);
            // The chunk is copied first because inserting into `data` invalidates iterators into
            // it. Each pass inserts at `at`, so len 3 with times 2 adds 6 bytes in front of the
            // original run.
            TBytes8 chunk(data.begin() + at, data.begin() + at + len);
            for (unsigned i = 0; i < times; ++i)
                data.insert(data.begin() + at, chunk.begin(), chunk.end());
            return "repeat@" + std::to_string(at) + "+" + std::to_string(len) + "x" + std::to_string(times);
        }
        case 6: {
            const size_t at = rng.Below(static_cast<uint32_t>(n));
            // 50% a random byte, 25% zero, 25% 0xFF.
            const uint8_t v = rng.Chance(50) ? static_cast<uint8_t>(rng.Next()) : (rng.Chance(50) ? 0 : 0xFF);
            data[at] = v;
            return "byte@" + std::to_string(at) + "=" + std::to_string(v);
        }
        default: {
            // After earlier cuts in the same Mutate call, a field offset can lie past the end;
            // Put32 then writes only what fits, or nothing.
            const size_t at = fields[rng.Below(static_cast<uint32_t>(fields.size()))];
            const uint32_t v = HostileValue(rng);
            Put32(data, at, v);
            return "field@" + std::to_string(at) + "=" + Hex32(v);
        }
    }
}

std::string Mutate(TBytes8& data, TRng& rng, const std::vector<size_t>& fields, unsigned most) {
    // most = 0 still gives one mutation, because Below(0) returns 0.
    const unsigned count = 1 + rng.Below(most);
    std::string what;
    for (unsigned i = 0; i < count; ++i)
        what += (i ? "," : "") + MutateOnce(data, rng, fields);
    return what;
}

TBytes8 LayOutImage(const TBytes8& raw, size_t minSize) {
    TBytes8 image;
    if (raw.size() < minSize)
        return image;
    // e_lfanew at 0x3C, so `minSize` must cover at least those four bytes.
    const uint32_t lfanew = Get32(&raw[0x3C]);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(&raw[lfanew]);
    const DWORD sizeOfImage = nt->OptionalHeader.SizeOfImage;
    image.assign(sizeOfImage, 0);
    std::memcpy(image.data(), raw.data(), nt->OptionalHeader.SizeOfHeaders);
    const auto* sec = IMAGE_FIRST_SECTION(nt);
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
        // Copies at most the smaller of the raw and virtual sizes, and only when both the source
        // and the target ranges fit. The rest of the image stays zero, which also covers
        // uninitialized sections.
        const size_t n = std::min<size_t>(sec[i].SizeOfRawData, sec[i].Misc.VirtualSize);
        if (sec[i].PointerToRawData + n <= raw.size() && sec[i].VirtualAddress + n <= sizeOfImage)
            std::memcpy(&image[sec[i].VirtualAddress], &raw[sec[i].PointerToRawData], n);
    }
    return image;
}

TFenced::TFenced(const TBytes8& bytes) {
    const size_t page = 0x1000;
    // Rounds up to whole pages, so 5000 bytes commit 8192 and the data starts at block + 3192. An
    // empty input still commits one page.
    committed_ = (bytes.size() + page - 1) / page * page;
    if (committed_ == 0)
        committed_ = page;
    // One more page is reserved but never committed, so the first byte past the data is in
    // PAGE_NOACCESS memory.
    block_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, committed_ + page, MEM_RESERVE, PAGE_NOACCESS));
    if (!block_ || !VirtualAlloc(block_, committed_, MEM_COMMIT, PAGE_READWRITE))
        throw std::runtime_error("cannot allocate the fenced block");
    data_ = block_ + committed_ - bytes.size();
    if (!bytes.empty())
        std::memcpy(data_, bytes.data(), bytes.size());
}

TFenced::~TFenced() {
    // MEM_RELEASE takes size 0 and frees the whole reservation, the fence page included.
    VirtualFree(block_, 0, MEM_RELEASE);
}
