// Helpers shared by the zunTools sources; not for use outside them.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "zunExcept/support/zunTools.h"

namespace zunToolsDetail {

inline bool IsWin9x() {
    return (GetVersion() & 0x80000000u) != 0;
}

// ---- Readability ------------------------------------------------------------------------------------------

inline bool RegionReadable(const MEMORY_BASIC_INFORMATION& mbi) {
    return mbi.State == MEM_COMMIT && (mbi.Protect & 0x6E) && !(mbi.Protect & PAGE_GUARD);
}

// Remembers the last few regions found readable, so that a walk over tables and the texts they point to
// (often in other sections) queries the system once per region, not once per item.
class TReadable {
  public:
    // Whether [p, p + n) is readable; the range may span several regions.
    bool Check(const void* p, uint32_t n) {
        const uint64_t a = reinterpret_cast<uintptr_t>(p), end = a + n;
        if (!p || end > UINTPTR_MAX + uint64_t{1})
            return false;
        for (const TRange& r : cache_)
            if (a >= r.lo && end <= r.hi)
                return true;
        for (uint64_t at = a; at < end || (at == a && n == 0);) {
            MEMORY_BASIC_INFORMATION mbi{};
            if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(at)), &mbi, sizeof mbi) !=
                    sizeof mbi ||
                !RegionReadable(mbi))
                return false;
            const uint64_t lo = reinterpret_cast<uintptr_t>(mbi.BaseAddress), hi = lo + mbi.RegionSize;
            if (hi <= at)
                return false;
            cache_[next_] = {lo, hi};
            next_ = (next_ + 1) % CSlots;
            at = hi;
            if (n == 0)
                break;
        }
        return true;
    }
    template <typename T>
    bool Read(const void* p, T& out) {
        if (!Check(p, sizeof(T)))
            return false;
        std::memcpy(&out, p, sizeof(T));
        return true;
    }
    // A zero-terminated text of at most maxLen characters; false when unreadable or unterminated.
    bool ReadText(const char* p, std::string& out, uint32_t maxLen = 1024) {
        out.clear();
        for (uint32_t i = 0; i < maxLen; ++i) {
            char c;
            if (!Read(p + i, c))
                return false;
            if (!c)
                return true;
            out.push_back(c);
        }
        return false;
    }

  private:
    static constexpr int CSlots = 4;
    struct TRange {
        uint64_t lo = 0, hi = 0;
    };
    TRange cache_[CSlots];
    int next_ = 0;
};

inline const uint8_t* At(const void* base, uint64_t offset) {
    const uint64_t a = reinterpret_cast<uintptr_t>(base) + offset;
    return a > UINTPTR_MAX ? nullptr : reinterpret_cast<const uint8_t*>(static_cast<uintptr_t>(a));
}

// ---- PE helpers -------------------------------------------------------------------------------------------

inline bool Is64(const TImageNtHeaders32* nt) {
    return nt->OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
}

// The data directory entry (VirtualAddress, Size); false without headers or such an entry.
inline bool DataDirectory(const TImageNtHeaders32* nt, DWORD index, IMAGE_DATA_DIRECTORY& dir) {
    if (!nt || index >= IMAGE_NUMBEROF_DIRECTORY_ENTRIES)
        return false;
    if (Is64(nt)) {
        auto nt64 = reinterpret_cast<const TImageNtHeaders64*>(nt);
        if (index >= nt64->OptionalHeader.NumberOfRvaAndSizes)
            return false;
        dir = nt64->OptionalHeader.DataDirectory[index];
    } else {
        if (index >= nt->OptionalHeader.NumberOfRvaAndSizes)
            return false;
        dir = nt->OptionalHeader.DataDirectory[index];
    }
    return dir.VirtualAddress != 0;
}

}  // namespace zunToolsDetail
