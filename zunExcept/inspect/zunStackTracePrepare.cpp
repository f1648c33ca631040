// The cheap half of the stack walker: the candidate scan without lock, symbols or C++ allocation, for the capture
// at a raise, inside a fault and of another thread held still.
#include <windows.h>

#include <cstring>

#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/inspect/zunStackTraceInternal.h"

using namespace zun::stacktrace;

extern "C" int zunGuardedCopy(void* dst, const void* src, uint32_t n);

namespace {

// Readable regions met during one scan, kept on the stack: a scan alternates between a few regions (the stack,
// code of some modules, heap), and asking the system each time would dominate a raise.
struct TRegionCache {
    struct TRegion {
        uint32_t begin, end;  // end exclusive, 0 = unused
        bool readable;
    };
    TRegion regions[16] = {};
    int next = 0;

    // A range known to be readable without asking the system.
    void Seed(uint32_t begin, uint32_t end) {
        regions[next] = TRegion{begin, end, true};
        next = (next + 1) % 16;
    }

    bool Read(uint32_t address, void* out, uint32_t size) {
        if (!address || address + size < address)
            return false;
        for (const TRegion& r : regions)
            if (r.end && r.begin <= address && address < r.end) {
                if (!r.readable)
                    return false;
                if (address + size <= r.end)
                    return zunGuardedCopy(out, reinterpret_cast<void*>(address), size) != 0;
                break;
            }
        MEMORY_BASIC_INFORMATION mbi;
        if (::VirtualQuery(reinterpret_cast<void*>(address), &mbi, sizeof mbi) == sizeof mbi) {
            const DWORD p = mbi.Protect & 0xFF;
            const bool readable =
                mbi.State == MEM_COMMIT && !(mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) &&
                (p == PAGE_READONLY || p == PAGE_READWRITE || p == PAGE_WRITECOPY || p == PAGE_EXECUTE_READ ||
                 p == PAGE_EXECUTE_READWRITE || p == PAGE_EXECUTE_WRITECOPY);
            const bool noAccess = mbi.State != MEM_COMMIT || (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0;
            if (readable || noAccess) {
                const uint32_t b = Addr(mbi.BaseAddress);
                const uint64_t e = uint64_t(b) + mbi.RegionSize;
                const TRegion r{b, e > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(e), readable};
                regions[next] = r;
                next = (next + 1) % 16;
                if (!readable)
                    return false;
                if (address + size <= r.end)
                    return zunGuardedCopy(out, reinterpret_cast<void*>(address), size) != 0;
            }
        }
        return TryRead(reinterpret_cast<void*>(address), out, size, nullptr);  // execute-only or split ranges
    }
};

bool CouldBeAfterCallIn(TRegionCache& cache, uint32_t value) {
    if (value <= 7)
        return false;
    uint8_t b[8];
    if (!cache.Read(value - 8, b, 8))
        return false;
    auto reg23 = [](uint8_t m) { return (m & 0x30) == 0x10; };
    return b[3] == 0xE8 || (b[6] == 0xFF && reg23(b[7])) || (b[5] == 0xFF && reg23(b[6])) ||
           (b[4] == 0xFF && reg23(b[5])) || (b[2] == 0xFF && reg23(b[3])) || (b[1] == 0xFF && reg23(b[2])) ||
           b[1] == 0x9A;
}

// Adds one 5-byte item to a prepared-stack buffer, growing it as PrepareStackTraceRaw does (first 64 items, then
// doubling); false when it cannot grow.
bool AppendPrepared(TPrepareBuffer& result, uint32_t value, uint8_t flags) {
    if (result.Length < 4) {
        if (result.Capacity < 4 + 5 * 64) {
            if (!result.Grow)
                return false;
            uint8_t* block = result.Grow(result.Data, 4 + 5 * 64);
            if (!block)
                return false;
            result.Data = block;
            result.Capacity = 4 + 5 * 64;
        }
        const int32_t zero = 0;
        memcpy(result.Data, &zero, 4);
        result.Length = 4;
    }
    if (result.Length + 5 > result.Capacity) {
        const uint32_t items = (result.Capacity - 4) / 5;
        if (!result.Grow || items >= (CMaxStackBytes / 4))
            return false;
        uint8_t* block = result.Grow(result.Data, 4 + 5 * items * 2);
        if (!block)
            return false;
        result.Data = block;
        result.Capacity = 4 + 5 * items * 2;
    }
    const TPreparedStackItem item{flags, value};
    memcpy(result.Data + result.Length, &item, 5);
    result.Length += 5;
    int32_t count;
    memcpy(&count, result.Data, 4);
    ++count;
    memcpy(result.Data, &count, 4);
    return true;
}

// Empties the buffer and completes the range from the context; false when the range cannot be scanned.
bool BeginScan(uint32_t& ebp,
               uint32_t stackTop,
               uint32_t& stackBottom,
               TPrepareBuffer& result,
               bool isException,
               void*& currentAddr,
               const CONTEXT* context) {
    result.Length = 0;
    result.Truncated = false;
    if (context) {
        if (!ebp)
            ebp = context->Ebp;
        if (!stackBottom)
            stackBottom = context->Esp;
    }
    if (!isException)
        currentAddr = nullptr;
    return stackTop && stackTop > stackBottom && stackBottom >= 8 && stackTop - stackBottom <= CMaxStackBytes;
}

// Frame-pointer return slots, ascending, in a small fixed list (no heap): slots beyond it are offered like others.
constexpr int kMaxFrameSlots = 256;
int FramePointerSlots(TRegionCache& cache,
                      uint32_t ebp,
                      uint32_t stackTop,
                      uint32_t stackBottom,
                      uint32_t (&slots)[kMaxFrameSlots]) {
    int slotCount = 0;
    for (uint32_t fp = ebp, prev = 0;
         fp && fp >= stackBottom && fp < stackTop - 4 && fp > prev && slotCount < kMaxFrameSlots;) {
        slots[slotCount++] = fp + 4;
        uint32_t next;
        if (!cache.Read(fp, &next, 4))
            break;
        prev = fp;
        if (next <= fp || next >= stackTop - 4)
            break;
        fp = next;
    }
    return slotCount;
}

}  // namespace

bool PrepareStackTraceRaw(uint32_t ebp,
                          uint32_t stackTop,
                          uint32_t stackBottom,
                          TPrepareBuffer& result,
                          bool isException,
                          void* currentAddr,
                          const CONTEXT* context) {
    if (!BeginScan(ebp, stackTop, stackBottom, result, isException, currentAddr, context))
        return false;
    TRegionCache cache;
    uint32_t slots[kMaxFrameSlots];
    int nextSlot = FramePointerSlots(cache, ebp, stackTop, stackBottom, slots) - 1;  // slots ascend; the scan descends
    bool skip = false;
    for (uint32_t slot = (stackTop - 4) & ~3u; slot >= stackBottom; slot -= 4) {
        uint32_t value;
        if (!cache.Read(slot, &value, 4))
            continue;
        if (currentAddr && value == Addr(currentAddr))
            break;
        while (nextSlot >= 0 && slots[nextSlot] > slot)
            --nextSlot;
        const bool fpSlot = nextSlot >= 0 && slots[nextSlot] == slot;
        if (skip) {
            skip = false;
            continue;
        }
        // A value pointing into the stack itself is a frame or data pointer, never a return address.
        if (value <= 7 || (value >= stackBottom && value < stackTop) || !CouldBeAfterCallIn(cache, value))
            continue;
        if (!AppendPrepared(result, value, fpSlot ? 1 : 0)) {
            result.Truncated = true;
            break;
        }
        if (fpSlot)
            skip = true;
    }
    return true;
}

namespace {

// The stack's slots read a block at a time (one guarded copy instead of one per slot); a block that cannot be
// copied whole is read slot by slot.
struct TSlotReader {
    TSlotReader(TRegionCache& c, uint32_t lowestSlot) : cache(c), lowest(lowestSlot) {}
    TRegionCache& cache;
    uint32_t lowest;  // the lowest slot of the scan
    uint32_t words[128];
    uint32_t begin = 0, end = 0;              // slots held: [begin, end)
    uint32_t singleBegin = 0, singleEnd = 0;  // a block that could not be copied whole

    bool Read(uint32_t slot, uint32_t& value) {
        if (slot >= begin && slot < end) {
            value = words[(slot - begin) / 4];
            return true;
        }
        if (slot < singleBegin || slot >= singleEnd) {
            const uint32_t from = slot - lowest > 4 * 127 ? slot - 4 * 127 : lowest;
            if (cache.Read(from, words, slot + 4 - from)) {
                begin = from;
                end = slot + 4;
                value = words[(slot - begin) / 4];
                return true;
            }
            begin = end = 0;
            singleBegin = from;
            singleEnd = slot + 4;
        }
        return cache.Read(slot, &value, 4);
    }
};

}  // namespace

// Candidate flags of a collected item: the slot belongs to the frame-pointer chain; the slot read just before it
// (the one above) is the item before it.
constexpr uint8_t kCandidateFpSlot = 1;
constexpr uint8_t kCandidateFollows = 2;

bool CollectStackCandidates(uint32_t ebp,
                            uint32_t stackTop,
                            uint32_t stackBottom,
                            TPrepareBuffer& result,
                            bool isException,
                            void* currentAddr,
                            const CONTEXT* context) {
    if (!BeginScan(ebp, stackTop, stackBottom, result, isException, currentAddr, context))
        return false;
    TRegionCache cache;
    // The calling thread's own stack between its limit and its top is committed and has no guard page.
    uint32_t ownTop, ownLimit;
    asm volatile("movl %%fs:4, %0\n\tmovl %%fs:8, %1" : "=r"(ownTop), "=r"(ownLimit));
    if (stackTop == ownTop && stackBottom >= ownLimit && ownLimit < ownTop)
        cache.Seed(ownLimit, ownTop);
    uint32_t slots[kMaxFrameSlots];
    int nextSlot = FramePointerSlots(cache, ebp, stackTop, stackBottom, slots) - 1;
    bool lastReadStored = false;
    TSlotReader reader(cache, (stackBottom + 3) & ~3u);
    for (uint32_t slot = (stackTop - 4) & ~3u; slot >= stackBottom; slot -= 4) {
        uint32_t value;
        if (!reader.Read(slot, value))
            continue;
        if (currentAddr && value == Addr(currentAddr))
            break;
        while (nextSlot >= 0 && slots[nextSlot] > slot)
            --nextSlot;
        const bool fpSlot = nextSlot >= 0 && slots[nextSlot] == slot;
        if (value <= 7 || (value >= stackBottom && value < stackTop)) {
            lastReadStored = false;
            continue;
        }
        const uint8_t flags = (fpSlot ? kCandidateFpSlot : 0) | (lastReadStored ? kCandidateFollows : 0);
        if (!AppendPrepared(result, value, flags)) {
            result.Truncated = true;
            break;
        }
        lastReadStored = true;
    }
    return true;
}

void FilterStackCandidates(TPrepareBuffer& buffer) {
    const uint32_t count = PreparedStackCount(buffer.Data, buffer.Length);
    if (!count) {
        buffer.Length = 0;
        return;
    }
    TRegionCache cache;
    uint32_t kept = 0;
    bool skip = false;  // the item before was kept from a frame-pointer slot: the slot below it is its saved ebp
    for (uint32_t i = 0; i < count; ++i) {
        TPreparedStackItem item;
        memcpy(&item, buffer.Data + 4 + 5 * i, 5);
        const bool skipThis = skip && (item.dontKill & kCandidateFollows);
        skip = false;
        if (skipThis || !CouldBeAfterCallIn(cache, item.afterInstr))
            continue;
        const bool fpSlot = (item.dontKill & kCandidateFpSlot) != 0;
        item.dontKill = fpSlot ? 1 : 0;
        memcpy(buffer.Data + 4 + 5 * kept, &item, 5);
        ++kept;
        skip = fpSlot;
    }
    const int32_t n = static_cast<int32_t>(kept);
    memcpy(buffer.Data, &n, 4);
    buffer.Length = kept ? 4 + 5 * kept : 0;
}

namespace {
struct TStringGrow {
    static uint8_t* Grow(uint8_t* old, uint32_t capacity) {
        auto* block = static_cast<uint8_t*>(::LocalAlloc(LMEM_FIXED, capacity));
        if (block && old) {
            memcpy(block, old, ::LocalSize(old) < capacity ? ::LocalSize(old) : capacity);
            ::LocalFree(old);
        }
        return block;
    }
};
}  // namespace

void PrepareStackTrace(uint32_t ebp,
                       uint32_t stackTop,
                       uint32_t stackBottom,
                       TPreparedStack& result,
                       bool isException,
                       void* currentAddr,
                       const CONTEXT* context) {
    result.clear();
    TPrepareBuffer buffer;
    buffer.Grow = &TStringGrow::Grow;
    if (!stackTop)
        stackTop = GetStackTop();
    if (!stackBottom && !context)
        stackBottom = GetStackAddr();
    if (PrepareStackTraceRaw(ebp, stackTop, stackBottom, buffer, isException, currentAddr, context) && buffer.Length)
        try {
            result.assign(reinterpret_cast<const char*>(buffer.Data), buffer.Length);
        } catch (...) {
            result.clear();
        }
    if (buffer.Data)
        ::LocalFree(buffer.Data);
}

uint32_t ExhaustedStackCapacity(uint32_t esp, uint32_t stackTop) {
    if (!esp || esp >= stackTop || stackTop - esp > CMaxStackBytes)
        return 0;
    return 4 + 5 * ((stackTop - esp) / 4 + 1);
}

uint32_t CollectExhaustedStackCandidates(uint32_t ebp,
                                         uint32_t esp,
                                         uint32_t stackTop,
                                         uint8_t* block,
                                         uint32_t capacity,
                                         void* currentAddr) {
    if (!block || capacity < ExhaustedStackCapacity(esp, stackTop) || !capacity)
        return 0;
    // Upwards from esp, so that the frame-pointer chain is followed while scanning; reversed at the end.
    uint32_t count = 0, fp = ebp, lastSlot = 0;
    bool haveLast = false;
    for (uint32_t slot = (esp + 3) & ~3u; slot + 4 <= stackTop; slot += 4) {
        const uint32_t value = *reinterpret_cast<const volatile uint32_t*>(slot);
        if (fp && fp + 4 < slot)
            fp = 0;  // a chain that does not lie on aligned slots ends
        bool fpSlot = false;
        if (fp && slot == fp + 4) {
            fpSlot = true;
            const uint32_t next = *reinterpret_cast<const volatile uint32_t*>(fp);
            fp = next > fp && next < stackTop - 4 ? next : 0;
        }
        if (currentAddr && value == Addr(currentAddr)) {
            count = 0;  // the scan from the top stops here: what lies below is the fault's own
            haveLast = false;
            continue;
        }
        if (value <= 7 || (value >= esp && value < stackTop)) {
            haveLast = false;
            continue;
        }
        uint8_t* item = block + 4 + 5 * count;
        item[0] = fpSlot ? kCandidateFpSlot : 0;
        memcpy(item + 1, &value, 4);
        if (haveLast && lastSlot + 4 == slot)
            item[-5] |= kCandidateFollows;  // the item below follows this one in the scan from the top
        haveLast = true;
        lastSlot = slot;
        ++count;
    }
    for (uint32_t i = 0, j = count ? count - 1 : 0; i < j; ++i, --j) {
        uint8_t t[5];
        memcpy(t, block + 4 + 5 * i, 5);
        memcpy(block + 4 + 5 * i, block + 4 + 5 * j, 5);
        memcpy(block + 4 + 5 * j, t, 5);
    }
    const int32_t n = static_cast<int32_t>(count);
    memcpy(block, &n, 4);
    return count ? 4 + 5 * count : 0;
}
