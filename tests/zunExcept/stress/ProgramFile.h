#pragma once
// The bytes a loaded module's file holds for an address of its image, read from the file on disk (sections mapped
// by the PE headers; absolute addresses moved by the load's shift). For comparisons of patched places.
#include <windows.h>

#include <cstdint>
#include <optional>
#include <vector>

class TModuleFile {
  public:
    explicit TModuleFile(HMODULE module);
    bool Loaded() const { return !image_.empty(); }
    // The file's `count` bytes at the loaded address `at`; empty when the address is outside the file's sections.
    std::vector<uint8_t> BytesAt(const void* at, size_t count) const;
    // The file's 32-bit absolute address at `at`, moved to where the module is loaded.
    std::optional<uint32_t> AddressAt(const void* at) const;
    // Loaded base minus the file's preferred base.
    uint32_t Shift() const { return shift_; }

  private:
    uintptr_t base_ = 0;
    uint32_t shift_ = 0;
    std::vector<uint8_t> image_;  // the file laid out as sections at their RVAs (zero where the file has nothing)
};
