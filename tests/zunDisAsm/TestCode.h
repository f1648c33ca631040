#pragma once
// Test helper: executable memory at a fixed address so that texts with addresses can be compared with goldens.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class TestCode {
  public:
    static constexpr uintptr_t kBase = 0x20000000;
    // Two pages: the first read-write-execute, the second inaccessible.
    TestCode() {
        base_ = static_cast<uint8_t*>(
            VirtualAlloc(reinterpret_cast<void*>(kBase), 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
        if (base_ != nullptr) {
            DWORD old;
            VirtualProtect(base_ + 0x1000, 0x1000, PAGE_NOACCESS, &old);
        }
    }
    ~TestCode() {
        if (base_ != nullptr)
            VirtualFree(base_, 0, MEM_RELEASE);
    }
    bool Ok() const { return base_ != nullptr; }
    // Places bytes at the given offset (default: start of the page) and returns their address.
    uint8_t* Put(const std::vector<uint8_t>& bytes, size_t offset = 0) {
        memset(base_, 0xCC, 0x1000);
        memcpy(base_ + offset, bytes.data(), bytes.size());
        return base_ + offset;
    }
    // Places bytes so that they end exactly at the inaccessible page.
    uint8_t* PutAtEnd(const std::vector<uint8_t>& bytes) { return Put(bytes, 0x1000 - bytes.size()); }
    uint8_t* Base() const { return base_; }

  private:
    uint8_t* base_ = nullptr;
};

inline std::vector<uint8_t> HexBytes(const std::string& text) {
    std::vector<uint8_t> out;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] == ' ') {
            ++i;
            continue;
        }
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}
