#pragma once
// Helpers of the patch tests: byte copies, addresses as numbers, and a page of nops to patch.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zunExcept/road/zunExceptPatches.h"

inline std::vector<uint8_t> Bytes(const void* at, int n) {
    const auto* p = static_cast<const uint8_t*>(at);
    return std::vector<uint8_t>(p, p + n);
}

// The bytes in lower-case hexadecimal, for the dumps the file comparisons read.
inline std::string HexBytes(const void* at, int n) {
    std::string text;
    char b[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%02x", static_cast<const uint8_t*>(at)[i]);
        text += b;
    }
    return text;
}

inline uint32_t Addr(const void* p) {
    return reinterpret_cast<uint32_t>(p);
}

// One executable page of nops (read-only, as code is), released with every patch made meanwhile.
struct Scratch {
    uint8_t* code = static_cast<uint8_t*>(VirtualAlloc(nullptr, 4096, MEM_COMMIT, PAGE_EXECUTE_READ));
    Scratch() {
        DWORD old;
        VirtualProtect(code, 4096, PAGE_EXECUTE_READWRITE, &old);
        std::memset(code, 0x90, 4096);
        VirtualProtect(code, 4096, PAGE_EXECUTE_READ, &old);
    }
    // Writes `bytes` at `offset` past the page's protection.
    void Put(int offset, const std::vector<uint8_t>& bytes) {
        DWORD old;
        VirtualProtect(code, 4096, PAGE_EXECUTE_READWRITE, &old);
        std::memcpy(code + offset, bytes.data(), bytes.size());
        VirtualProtect(code, 4096, old, &old);
    }
    ~Scratch() {
        FreePatches();
        VirtualFree(code, 0, MEM_RELEASE);
    }
};
