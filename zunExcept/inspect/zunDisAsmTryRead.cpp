// Fault-free reading of foreign memory: the guarded copy, address-space snapshots and the 9x obfuscator.
#include "zunExcept/inspect/zunDisAsm.h"

#include <algorithm>
#include <atomic>

#include "zunExcept/inspect/zunDisAsmDecoded.h"

using namespace zun::disasm;

// ---- guarded copy ---------------------------------------------------------------------------------------
// int zunGuardedCopy(void* dst, const void* src, uint32_t n): 1 after copying, 0 when a fault stopped it.
// A hand-built SEH frame on fs:[0] (C++ try does not catch hardware faults with this compiler): the handler
// resumes at the recovery label with the frame's esp and ebp.
extern "C" int zunGuardedCopy(void* dst, const void* src, uint32_t n);
asm(R"(
        .text
        .globl _zunGuardedCopy
        .def _zunGuardedCopy; .scl 2; .type 32; .endef
_zunGuardedCopy:
        pushl %ebp
        movl %esp, %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %ebp
        pushl $_zunGuardedCopyHandler
        pushl %fs:0
        movl %esp, %fs:0
        movl 8(%ebp), %edi
        movl 12(%ebp), %esi
        movl 16(%ebp), %ecx
        cld
        rep movsb
        movl $1, %eax
        jmp 1f
.LzunGuardedCopyRecover:
        cld
        xorl %eax, %eax
1:
        popl %ecx
        movl %ecx, %fs:0
        addl $8, %esp
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret

        .def _zunGuardedCopyHandler; .scl 3; .type 32; .endef
_zunGuardedCopyHandler:
        movl 4(%esp), %eax
        testl $6, 4(%eax)
        jnz 2f
        movl 8(%esp), %ecx
        movl 12(%esp), %edx
        movl %ecx, 0xC4(%edx)
        movl 8(%ecx), %eax
        movl %eax, 0xB4(%edx)
        movl $.LzunGuardedCopyRecover, 0xB8(%edx)
        xorl %eax, %eax
        ret
2:
        movl $1, %eax
        ret
)");

namespace zun::disasm {

// Readability class of a VirtualQuery region: 2 readable, 1 execute-only, 0 none.
int RegionClass(const MEMORY_BASIC_INFORMATION& mbi) {
    if (mbi.State != MEM_COMMIT || (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
        return 0;
    }
    const DWORD p = mbi.Protect & 0xFF;
    if (p == PAGE_READONLY || p == PAGE_READWRITE || p == PAGE_WRITECOPY || p == PAGE_EXECUTE_READ ||
        p == PAGE_EXECUTE_READWRITE || p == PAGE_EXECUTE_WRITECOPY) {
        return 2;
    }
    return p == PAGE_EXECUTE ? 1 : 0;
}

}  // namespace zun::disasm

namespace {

// Cleared for good when a direct copy of execute-only memory faults.
volatile bool directExecuteOnlyCopy = true;

// The last readable region VirtualQuery reported, for the reads without a snapshot: begin page (20 bits), end
// page (21 bits) and the protection generation it was asked in (23 bits); 0 = none. Only readable regions are
// kept, and every copy stays guarded, so a protection changed by others after the query costs one fault and a
// new query. The reader's own VirtualProtect moves the generation on before and after, which drops any
// region asked about in between.
std::atomic<uint64_t> readableRegion{0};
std::atomic<uint32_t> protectGeneration{0};
static_assert(std::atomic<uint64_t>::is_always_lock_free);

constexpr uint32_t kGenerationMask = 0x7FFFFF;

void ForgetRegion() {
    readableRegion.store(0, std::memory_order_relaxed);
}

void KeepRegion(uint32_t begin, uint32_t end, uint32_t generation) {
    const uint64_t packed = (begin >> 12) | (static_cast<uint64_t>((end - 1) / 4096 + 1) << 20) |
                            (static_cast<uint64_t>(generation & kGenerationMask) << 41);
    readableRegion.store(packed, std::memory_order_relaxed);
}

// The end of the kept readable region that holds address; 0 when no current one does.
uint32_t KeptRegionEnd(uint32_t address) {
    const uint64_t packed = readableRegion.load(std::memory_order_relaxed);
    if (packed == 0 || (packed >> 41) != (protectGeneration.load(std::memory_order_acquire) & kGenerationMask)) {
        return 0;
    }
    const uint32_t beginPage = static_cast<uint32_t>(packed & 0xFFFFF);
    const uint32_t endPage = static_cast<uint32_t>((packed >> 20) & 0x1FFFFF);
    const uint32_t page = address >> 12;
    if (page < beginPage || page >= endPage) {
        return 0;
    }
    return endPage == 0x100000 ? 0xFFFFFFFFu : endPage << 12;
}

// VirtualQuery of one address: its class and the end of its region (exclusive, 0 for the top of the address
// space); a readable region is kept for the next reads. False when the query fails.
bool QueryRegion(uint32_t address, int& cls, uint32_t& end) {
    const uint32_t generation = protectGeneration.load(std::memory_order_acquire);
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(Ptr<void>(address), &mbi, sizeof mbi) != sizeof mbi) {
        return false;
    }
    cls = RegionClass(mbi);
    const uint32_t begin = Addr(mbi.BaseAddress);
    end = begin + static_cast<uint32_t>(mbi.RegionSize);
    if (cls == 2 && mbi.RegionSize != 0 && (end == 0 || end > address)) {
        KeepRegion(begin, end == 0 ? 0xFFFFFFFFu : end, generation);
    }
    return true;
}

// The reader's own protection change of an execute-only part: made readable, copied, given its protection back.
bool CopyExecuteOnly(void* destination, void* part, uint32_t size) {
    DWORD old = 0;
    protectGeneration.fetch_add(1, std::memory_order_acq_rel);
    if (!VirtualProtect(part, size, PAGE_EXECUTE_READ, &old)) {
        return false;
    }
    const bool ok = zunGuardedCopy(destination, part, size) != 0;
    VirtualProtect(part, size, old, &old);
    protectGeneration.fetch_add(1, std::memory_order_acq_rel);
    ForgetRegion();
    return ok;
}

// The class of the whole range from VirtualQuery: the lowest of the regions it touches.
int QueryRange(uint32_t a, uint32_t size) {
    int cls = 2;
    uint32_t at = a;
    while (at - a < size) {
        int c = 0;
        uint32_t end = 0;
        if (!QueryRegion(at, c, end)) {
            return 0;
        }
        cls = std::min(cls, c);
        if (cls == 0 || (end != 0 && end <= at)) {
            return 0;
        }
        if (end == 0) {
            break;
        }
        at = end;
    }
    return cls;
}

// Index of the snapshot area that holds a, -1 when none does. Binary search: start in the middle, halve the
// step, one last round after step 1.
int FindArea(const TTryReadSnapshot& snapshot, uint32_t a) {
    const int n = static_cast<int>(snapshot.size());
    if (n == 0) {
        return -1;
    }
    int i = n / 2;
    int step = (n / 2 + 2) / 2;
    bool lastRound = false;
    for (;;) {
        const TTryRead& t = snapshot[static_cast<size_t>(i)];
        if (a < t.areaBegin) {
            i = std::max(0, i - step);
        } else if (a >= t.areaEnd) {
            i = std::min(n - 1, i + step);
        } else {
            return i;
        }
        if (lastRound) {
            const TTryRead& u = snapshot[static_cast<size_t>(i)];
            return a < u.areaBegin || a >= u.areaEnd ? -1 : i;
        }
        if (step == 1) {
            lastRound = true;
        }
        step = (step + 1) / 2;
    }
}

}  // namespace

// ---- fault-free reading ------------------------------------------------------------------------------------

TTryReadSnapshot StartTryRead() {
    TTryReadSnapshot areas;
    areas.reserve(64);
    uint32_t at = 0;
    while (at < 0x80000000u) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(Ptr<void>(at), &mbi, sizeof mbi) != sizeof mbi) {
            break;
        }
        const uint32_t begin = Addr(mbi.BaseAddress);
        uint32_t end = begin + static_cast<uint32_t>(mbi.RegionSize);
        if (end <= at) {
            break;
        }
        const uint8_t cls = static_cast<uint8_t>(RegionClass(mbi));
        if (!areas.empty() && areas.back().flags == cls && areas.back().areaEnd == begin) {
            areas.back().areaEnd = end;
        } else {
            if (areas.size() == areas.capacity()) {
                areas.reserve(areas.capacity() + areas.capacity() / 2);
            }
            areas.push_back({begin, end, cls});
        }
        at = end;
    }
    return areas;
}

void EndTryRead(TTryReadSnapshot& snapshot) {
    TTryReadSnapshot().swap(snapshot);
}

int CheckTryRead(const TTryReadSnapshot& snapshot, const void* address, uint32_t size) {
    const uint32_t a = Addr(address);
    const int i = FindArea(snapshot, a);
    if (i < 0) {
        return 0;
    }
    const TTryRead& t = snapshot[static_cast<size_t>(i)];
    if (size > t.areaEnd - a) {
        return 0;
    }
    return t.flags;
}

bool TryRead(const void* address, void* destination, uint32_t size, const TTryReadSnapshot* snapshot) {
    if (size == 0) {
        return true;
    }
    const uint32_t a = Addr(address);
    if (a == 0 || a + size < a) {
        return false;
    }
    int cls;
    if (snapshot != nullptr) {
        cls = CheckTryRead(*snapshot, address, size);
    } else {
        const uint32_t kept = KeptRegionEnd(a);
        if (kept != 0 && size <= kept - a) {
            if (zunGuardedCopy(destination, address, size) != 0) {
                return true;
            }
            ForgetRegion();  // its protection changed since it was asked about
        }
        // Without a snapshot every region the range touches must be readable.
        cls = QueryRange(a, size);
    }
    if (cls == 0) {
        return false;
    }
    if (cls == 2) {
        return zunGuardedCopy(destination, address, size) != 0;
    }
    if (directExecuteOnlyCopy) {
        if (zunGuardedCopy(destination, address, size) != 0) {
            return true;
        }
        directExecuteOnlyCopy = false;
    }
    // Region by region: each execute-only part is made readable and given back its own protection.
    uint32_t at = a;
    while (at - a < size) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(Ptr<void>(at), &mbi, sizeof mbi) != sizeof mbi) {
            return false;
        }
        const uint32_t regionEnd = Addr(mbi.BaseAddress) + static_cast<uint32_t>(mbi.RegionSize);
        const uint32_t end = regionEnd - a < size ? regionEnd : a + size;
        if (end <= at) {
            return false;
        }
        void* part = Ptr<void>(at);
        void* target = static_cast<uint8_t*>(destination) + (at - a);
        const bool ok = RegionClass(mbi) == 2 ? zunGuardedCopy(target, part, end - at) != 0
                                              : CopyExecuteOnly(target, part, end - at);
        if (!ok) {
            return false;
        }
        at = end;
    }
    return true;
}

namespace zun::disasm {

uint32_t ReadAvailable(const void* address, void* destination, uint32_t size, const TTryReadSnapshot* snapshot) {
    auto* out = static_cast<uint8_t*>(destination);
    const uint32_t a = Addr(address);
    uint32_t done = 0;
    bool trustKept = true;
    while (done < size && a + done != 0) {
        const uint32_t at = a + done;
        int cls = 0;
        uint32_t end = 0;  // end of the area or region at `at`; 0 = the top of the address space
        bool kept = false;
        if (snapshot != nullptr) {
            const int i = FindArea(*snapshot, at);
            if (i < 0) {
                break;
            }
            cls = (*snapshot)[static_cast<size_t>(i)].flags;
            end = (*snapshot)[static_cast<size_t>(i)].areaEnd;
        } else if (trustKept && (end = KeptRegionEnd(at)) != 0) {
            cls = 2;
            kept = true;
        } else if (!QueryRegion(at, cls, end)) {
            break;
        }
        if (cls == 0 || (end != 0 && end <= at)) {
            break;
        }
        const uint32_t n = std::min<uint32_t>(size - done, end - at);
        const bool ok =
            cls == 2 ? zunGuardedCopy(out + done, Ptr<void>(at), n) != 0 : TryRead(Ptr<void>(at), out + done, n, snapshot);
        if (ok) {
            done += n;
        } else if (kept) {
            // The kept region's protection changed since it was asked about: ask the system.
            ForgetRegion();
            trustKept = false;
        } else {
            break;
        }
    }
    return done;
}

}  // namespace zun::disasm

void SetDirectExecuteOnlyCopy(bool allowed) {
    directExecuteOnlyCopy = allowed;
}

namespace {
uint32_t magicValue = 0;
bool magic95 = false;
volatile bool magicDone = false;
}  // namespace

uint32_t Magic() {
    if (magicDone) {
        return magicValue;
    }
    uint32_t value = 0;
    bool is95 = false;
    uint32_t self = 0;
    asm volatile("movl %%fs:0x18, %0" : "=r"(self));
    const uint32_t tid = GetCurrentThreadId();
    const uint32_t pid = GetCurrentProcessId();
    uint32_t probe = 0;
    uint32_t candidate = (self - 16) ^ tid;
    if (candidate != 0 && TryRead(Ptr<void>((tid ^ candidate) + 8), &probe, 4, nullptr) && probe == (pid ^ candidate)) {
        value = candidate;
        is95 = true;
    } else {
        uint32_t peb = 0;
        asm volatile("movl %%fs:0x30, %0" : "=r"(peb));
        candidate = peb ^ pid;
        if (candidate != 0 && TryRead(Ptr<void>((pid ^ candidate) + 56), &probe, 4, nullptr) &&
            probe == (pid ^ candidate)) {
            value = candidate;
        }
    }
    magicValue = value;
    magic95 = is95;
    magicDone = true;
    return value;
}

bool Magic95() {
    Magic();
    return magic95;
}
