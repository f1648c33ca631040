#include "zunExcept/road/zunExceptPatches.h"

#include <cstring>
#include <vector>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/support/zunTools.h"

namespace {

struct TPatch {
    uint8_t* address;
    uint8_t oldBytes[8];
    uint8_t newBytes[8];
    int count;
    void* memory;  // released with the entry (VirtualFree), or null
    bool undone;
};

// Made on first use and never destroyed: the start-up object arms the library before static initialisation and
// disarms it after static destruction.
std::vector<TPatch>& PatchList() {
    static std::vector<TPatch>* list = new std::vector<TPatch>;
    return *list;
}
CRITICAL_SECTION PatchSection;  // PatchList and the patched bytes
volatile LONG PatchSectionState = 0;

CRITICAL_SECTION* Patches() {
    if (::InterlockedCompareExchange(&PatchSectionState, 1, 0) == 0) {
        ::InitializeCriticalSection(&PatchSection);
        ::InterlockedExchange(&PatchSectionState, 2);
    }
    while (PatchSectionState != 2)
        ::Sleep(0);
    return &PatchSection;
}

// The aligned 8 bytes that hold all of [at, at + count), or null when the bytes straddle two such spans.
uint64_t* AlignedSpan(uint8_t* at, int count) {
    const uintptr_t a = reinterpret_cast<uintptr_t>(at);
    const uintptr_t base = a & ~static_cast<uintptr_t>(7);
    return a - base + static_cast<uintptr_t>(count) <= 8 ? reinterpret_cast<uint64_t*>(base) : nullptr;
}

// Other threads may run the bytes meanwhile: within an aligned span the write is one locked 8-byte exchange
// (lock cmpxchg8b), so no thread sees part of it. Bytes across two spans are copied as they are.
bool WriteCode(uint8_t* at, const uint8_t* bytes, int count) {
    uint64_t* span = AlignedSpan(at, count);
    uint8_t* first = span ? reinterpret_cast<uint8_t*>(span) : at;
    const int size = span ? 8 : count;
    DWORD old = 0;
    if (!::VirtualProtect(first, size, PAGE_EXECUTE_READWRITE, &old))
        return false;
    if (span) {
        uint64_t now;
        std::memcpy(&now, span, 8);
        for (;;) {
            uint64_t next = now;
            std::memcpy(reinterpret_cast<uint8_t*>(&next) + (at - first), bytes, count);
            const uint64_t seen = __sync_val_compare_and_swap(span, now, next);
            if (seen == now)
                break;
            now = seen;
        }
    } else {
        std::memcpy(at, bytes, count);
    }
    ::VirtualProtect(first, size, old, &old);
    ::FlushInstructionCache(::GetCurrentProcess(), first, size);
    return true;
}

}  // namespace

bool AddPatch(void* address, const uint8_t* bytes, int count, void* memory) {
    if (!address || !bytes || count <= 0 || count > 8)
        return false;
    auto* at = static_cast<uint8_t*>(address);
    TScopedLock lock(Patches());
    bool ok = false;
    try {
        TPatch p{at, {}, {}, count, memory, false};
        if (TryRead(at, p.oldBytes, count, nullptr)) {
            std::memcpy(p.newBytes, bytes, count);
            if (std::memcmp(p.oldBytes, p.newBytes, count) != 0) {
                PatchList().reserve(PatchList().size() + 1);  // no failure after the write
                if (WriteCode(at, bytes, count)) {
                    PatchList().push_back(p);
                    ok = true;
                }
            }
        }
    } catch (...) {
        ok = false;
    }
    return ok;
}

bool PatchJmp(void* routine, void* target) {
    auto* at = static_cast<uint8_t*>(FollowImportStub(routine));
    if (!at)
        return false;
    uint8_t jump[5] = {0xE9};
    const int32_t rel =
        static_cast<int32_t>(reinterpret_cast<uintptr_t>(target) - (reinterpret_cast<uintptr_t>(at) + 5));
    std::memcpy(jump + 1, &rel, 4);
    return AddPatch(at, jump, 5);
}

bool PatchCall(void* address, void* target) {
    if (!address)
        return false;
    uint8_t call[5] = {0xE8};
    const int32_t rel =
        static_cast<int32_t>(reinterpret_cast<uintptr_t>(target) - (reinterpret_cast<uintptr_t>(address) + 5));
    std::memcpy(call + 1, &rel, 4);
    return AddPatch(address, call, 5);
}

bool PatchInt(void* address, uint32_t value) {
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    return AddPatch(address, bytes, 4);
}

bool PatchPtr(void* address, void* value, void* memory) {
    uint8_t bytes[4];
    std::memcpy(bytes, &value, 4);
    if (AddPatch(address, bytes, 4, memory))
        return true;
    if (memory)  // nothing points at it
        ::VirtualFree(memory, 0, MEM_RELEASE);
    return false;
}

int ImportStubCellOffset(const uint8_t head[12]) {
    if (head[0] == 0xFF && head[1] == 0x25)
        return 2;
    static const uint8_t hotPatch[8] = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x25};
    return std::memcmp(head, hotPatch, 8) == 0 ? 8 : -1;
}

namespace {

// The cell an import stub at `at` jumps through, or null when `at` holds no stub (or is unreadable).
void** StubCell(const uint8_t* at) {
    uint8_t head[12] = {};
    if (!at || !TryRead(at, head, 6, nullptr))
        return nullptr;
    if (head[0] != 0xFF && !TryRead(at, head, 12, nullptr))
        return nullptr;
    const int offset = ImportStubCellOffset(head);
    if (offset < 0)
        return nullptr;
    void** cell;
    std::memcpy(&cell, head + offset, 4);
    return cell;
}

bool WriteCell(void** cell, void* value) {
    DWORD old = 0;
    if (!::VirtualProtect(cell, 4, PAGE_EXECUTE_READWRITE, &old))
        return false;
    *cell = value;
    ::VirtualProtect(cell, 4, old, &old);
    return true;
}

void RedirectImports(const void* from, const void* to, bool allModules) {
    if (allModules || HInstance == ::GetModuleHandleW(nullptr))
        PatchImportTables(GetModuleList(), from, to);
    else
        PatchImportTable(HInstance, from, to);
}

}  // namespace

void* FollowImportStub(void* routine) {
    auto* at = static_cast<uint8_t*>(routine);
    uint8_t head[6];
    if (!at || !TryRead(at, head, 6, nullptr))
        return nullptr;
    void** cell = StubCell(at);
    if (!cell)
        return at;
    void* target = nullptr;
    if (!TryRead(cell, &target, 4, nullptr))
        return nullptr;
    return target;
}

bool PatchAPI(const char* dll, const char* api, void* stub, bool allModules, void* callback, void*& next) {
    if (next || !dll || !api || !callback)
        return false;
    HMODULE module = ::GetModuleHandleA(dll);
    void* exported = module ? reinterpret_cast<void*>(::GetProcAddress(module, api)) : nullptr;
    if (!exported)
        return false;
    next = exported;
    try {
        RedirectImports(exported, callback, allModules);
        // A stub in a module whose table was not walked still leads to the export.
        void** cell = StubCell(static_cast<uint8_t*>(stub));
        void* now = nullptr;
        if (cell && TryRead(cell, &now, 4, nullptr) && now == exported)
            WriteCell(cell, callback);
    } catch (...) {
    }
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
    return true;
}

void UnpatchAPI(void* stub, void*& next, void* callback, bool allModules) {
    if (!next || !callback)
        return;
    try {
        RedirectImports(callback, next, allModules);
        void** cell = StubCell(static_cast<uint8_t*>(stub));
        void* now = nullptr;
        if (cell && TryRead(cell, &now, 4, nullptr) && now == callback)
            WriteCell(cell, next);
    } catch (...) {
    }
    next = nullptr;
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
}

bool PatchCall2(void* routine, void* callee, void* newTarget, void** patchedAt) {
    if (patchedAt)
        *patchedAt = nullptr;
    void* code = FollowImportStub(routine);
    if (!code || !callee || !newTarget)
        return false;
    try {
        const TFunctionInfo fi = ParseFunction(code);
        if (!fi.IsValid)
            return false;
        for (const TFarCall& call : fi.FarCalls) {
            if (!call.Call || call.Target != callee)
                continue;
            if (call.RelTarget && call.PTarget) {
                // E8 rel32: the displacement counts from the end of the instruction.
                auto* at = static_cast<uint8_t*>(call.PTarget);
                const uint32_t rel = reinterpret_cast<uint32_t>(newTarget) - (reinterpret_cast<uint32_t>(at) + 4);
                if (!PatchInt(at, rel))
                    return false;
                if (patchedAt)
                    *patchedAt = at;
                return true;
            }
            if (call.PPTarget) {
                // FF 15 [cell]: the cell gets the new pointer.
                void** cell = nullptr;
                if (!TryRead(call.PPTarget, &cell, 4, nullptr) || !PatchPtr(cell, newTarget, nullptr))
                    return false;
                if (patchedAt)
                    *patchedAt = cell;
                return true;
            }
        }
    } catch (...) {
    }
    return false;
}

namespace {

// Restores, last first, the places that still hold our bytes; with `splitToo` false, only those that one locked
// write restores.
void Undo(bool splitToo) {
    TScopedLock lock(Patches());
    for (auto it = PatchList().rbegin(); it != PatchList().rend(); ++it) {
        if (!splitToo && !AlignedSpan(it->address, it->count))
            continue;
        // Someone else's later bytes stay in place.
        uint8_t now[8];
        if (TryRead(it->address, now, it->count, nullptr) && std::memcmp(now, it->newBytes, it->count) == 0 &&
            WriteCode(it->address, it->oldBytes, it->count))
            it->undone = true;
    }
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
}

void Free(bool splitToo) {
    // One hold of the (reentrant) section: a patch made between the undo and the release would be forgotten.
    TScopedLock lock(Patches());
    Undo(splitToo);
    for (TPatch& p : PatchList()) {
        // A block still reachable through bytes we could not restore (another hook chained on, or a patch left in
        // place) stays.
        if (p.memory && p.undone)
            ::VirtualFree(p.memory, 0, MEM_RELEASE);
    }
    PatchList().clear();
}

}  // namespace

void UndoPatches() {
    Undo(true);
}

void FreePatches() {
    Free(true);
}

void FreePatchesAtExit() {
    // A copy in a DLL takes every patch back: its code goes with the DLL.
    Free(HInstance != ::GetModuleHandleW(nullptr));
}

int PatchCount() {
    TScopedLock lock(Patches());
    return static_cast<int>(PatchList().size());
}

