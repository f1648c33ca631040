#pragma once
// Byte mutations for hostile inputs: truncation, bit flips, hostile 32-bit values at chosen fields, deletions,
// repeats and splices. Each returns a short description for the case name.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tests/Hostile/Harness.h"

using TBytes8 = std::vector<uint8_t>;

// 0, 1, sign and width edges, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, -2, ...
uint32_t HostileValue(TRng& rng);
void Put32(TBytes8& data, size_t pos, uint32_t v);
void Put16(TBytes8& data, size_t pos, uint16_t v);
uint32_t Get32(const uint8_t* p);

// One mutation; `fields` are offsets of size and count fields worth hitting (may be empty).
std::string MutateOnce(TBytes8& data, TRng& rng, const std::vector<size_t>& fields);
// One to `most` mutations.
std::string Mutate(TBytes8& data, TRng& rng, const std::vector<size_t>& fields, unsigned most = 3);

// A PE file's bytes laid out as the loader maps them: the headers, then each section's raw data at its address.
// Empty when the file is shorter than `minSize` (seed files are our own builds; their headers are trusted).
TBytes8 LayOutImage(const TBytes8& raw, size_t minSize);

// The bytes at the end of a committed block that borders reserved memory: a read past them faults.
class TFenced {
  public:
    explicit TFenced(const TBytes8& bytes);
    ~TFenced();
    TFenced(const TFenced&) = delete;
    TFenced& operator=(const TFenced&) = delete;
    const uint8_t* Data() const { return data_; }

  private:
    uint8_t* block_ = nullptr;
    uint8_t* data_ = nullptr;
    size_t committed_ = 0;
};
