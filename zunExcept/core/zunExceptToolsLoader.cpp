/*
 * Tells whether the process is held inside the loader. The start-up flag answers at once.
 * Otherwise, on the 9x line the loader-lock word of the process database is read. On NT the two
 * critical sections named by the PEB are read through TryRead and judged by a lock-count
 * convention that is probed once. IsProcessBlocked repeats the test every 10 ms until the wait is
 * spent.
 */
#include "zunExcept/core/zunExceptTools.h"

#include <atomic>

#include "zunExcept/inspect/zunDisAsm.h"

// ---- loader lock ----------------------------------------------------------------------------------

std::atomic<bool> ZunModuleLoadingFlag = false;

namespace {

// On the 9x line fs:[0x30] holds the process database where NT keeps the process environment block.
const void* CurrentProcessDatabase() {
    const void* pdb;
    asm("movl %%fs:0x30, %0" : "=r"(pdb));
    return pdb;
}

// 0 unknown, 1 older convention (held: lock count >= 0), 2 newer (held: bit 0 of the lock count clear).
volatile LONG g_lockConvention = 0;

LONG LockConvention() {
    if (g_lockConvention == 0) {
        CRITICAL_SECTION cs;
        ::InitializeCriticalSection(&cs);
        ::EnterCriticalSection(&cs);
        // A section just entered on this thread reads 0 under the older convention and non-zero
        // under the newer one. Any thread probing it gets the same answer.
        const LONG conv = cs.LockCount != 0 ? 2 : 1;
        ::LeaveCriticalSection(&cs);
        ::DeleteCriticalSection(&cs);
        g_lockConvention = conv;
    }
    return g_lockConvention;
}

bool SectionHeld(const void* sectionAddr) {
    RTL_CRITICAL_SECTION cs;
    if (!sectionAddr || !TryRead(sectionAddr, &cs, sizeof cs, nullptr))
        return false;
    return LockConvention() == 2 ? (cs.LockCount & 1) == 0 : cs.LockCount >= 0;
}

bool LoaderBlocked() {
    if (IsWin9x()) {
        NoteAnsiPath(apLoaderLock);
        const BYTE* pdb = static_cast<const BYTE*>(ProcessDatabaseProc ? ProcessDatabaseProc() : nullptr);
        DWORD lock = 0;
        return pdb && TryRead(pdb + CPdbLoaderLockOffset, &lock, 4, nullptr) && lock != 0;
    }
    BYTE* peb;
    asm("movl %%fs:0x30, %0" : "=r"(peb));
    void* loaderLock = nullptr;
    void* fastPebLock = nullptr;
    // A failed read leaves the pointer null, which SectionHeld reports as not held.
    TryRead(peb + 0xA0, &loaderLock, 4, nullptr);
    TryRead(peb + 0x1C, &fastPebLock, 4, nullptr);
    return SectionHeld(loaderLock) || SectionHeld(fastPebLock);
}

}  // namespace

const void* (*ProcessDatabaseProc)() = &CurrentProcessDatabase;

bool IsProcessBlocked(DWORD waitMs) {
    if (ZunModuleLoadingFlag)
        return true;
    // The wait is clamped to fit a LONG. For example, 25 ms tests at 25, 15, 5 and -5, sleeping
    // three times, then returns true; 0 tests once.
    LONG remaining = static_cast<LONG>(waitMs > 0x7FFFFFFF ? 0x7FFFFFFF : waitMs);
    for (;;) {
        if (!LoaderBlocked())
            return false;
        if (remaining < 1)
            return true;
        ::Sleep(10);
        remaining -= 10;
    }
}
