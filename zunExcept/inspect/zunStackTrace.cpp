#include "zunExcept/inspect/zunStackTrace.h"

#include <algorithm>

#include "zunExcept/inspect/zunStackTraceInternal.h"

using namespace zun::stacktrace;

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module's image, from the linker

namespace {

// ---- the walker's lock: a mutex, so that a walk whose thread was killed is noticed -----------------------

HANDLE g_lock = nullptr;

HANDLE Lock() {
    if (!g_lock) {
        HANDLE m = ::CreateMutexW(nullptr, FALSE, nullptr);
        if (m && ::InterlockedCompareExchangePointer(&g_lock, m, nullptr) != nullptr)
            ::CloseHandle(m);
    }
    return g_lock;
}

}  // namespace

void zun::stacktrace::AbandonRegistries() {
    Registries = nullptr;
}

TWalkLock::TWalkLock() {
    HANDLE m = Lock();
    if (!m)
        return;
    const DWORD r = ::WaitForSingleObject(m, INFINITE);
    held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
    if (r == WAIT_ABANDONED)
        AbandonRegistries();
}

TWalkLock::~TWalkLock() {
    if (held_)
        ::ReleaseMutex(g_lock);
}

uint32_t PreparedStackCount(const void* data, uint32_t length) {
    if (!data || length < 4)
        return 0;
    int32_t count;
    memcpy(&count, data, 4);
    if (count <= 0)
        return 0;
    return std::min<uint32_t>(static_cast<uint32_t>(count), (length - 4) / 5);
}

bool CouldBeAfterCall(uint32_t value) {
    if (value <= 7)
        return false;
    uint8_t b[8];
    if (!TryRead(reinterpret_cast<const void*>(value - 8), b, 8, nullptr))
        return false;
    auto reg23 = [](uint8_t m) { return (m & 0x30) == 0x10; };
    return b[3] == 0xE8 || (b[6] == 0xFF && reg23(b[7])) || (b[5] == 0xFF && reg23(b[6])) ||
           (b[4] == 0xFF && reg23(b[5])) || (b[2] == 0xFF && reg23(b[3])) || (b[1] == 0xFF && reg23(b[2])) ||
           b[1] == 0x9A;
}

// ---- lock and lifetime -----------------------------------------------------------------------------------

void WithStackTraceLock(void (*fn)(void* data), void* data) {
    TWalkLock lock;
    if (lock.Held())
        fn(data);
}

void ClearStackTraceCaches() {
    TWalkLock lock;
    if (!lock.Held())
        return;
    delete Registries;
    Registries = nullptr;
}

void InitializeZunStackTrace() {
    StackTraceWin9x = (::GetVersion() & 0x80000000u) != 0;
    Lock();
}

void FinalizeZunStackTrace() {
    ClearStackTraceCaches();
    // A DLL copy gives its lock back at each free; the program's lasts as long as the process (a late walk may
    // still take it).
    if (reinterpret_cast<HMODULE>(&__ImageBase) != ::GetModuleHandleW(nullptr))
        if (HANDLE m = ::InterlockedExchangePointer(&g_lock, nullptr))
            ::CloseHandle(m);
}
