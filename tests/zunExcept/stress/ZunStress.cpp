// The library under load, from start-up to shut-down, twice: a short warm-up run, then the measured run. While the
// library is armed, threads of every kind start and end, raise and catch, let exceptions escape (reported through
// the handling with its threads paused), and copies of the library in ZunSecondCopy.dll are loaded, used and freed;
// the shut-down runs while threads still start. Afterwards nothing may be parked, leaked or left patched: every
// thread ended, heap bytes, thread-local slots and the thread count are back at the warm-up's level (the copies'
// loads measured against a plain DLL's, built alike, in the same run; handles are reported), no patch is recorded, and
// the runtime layer's sites, the thread classes' slots and the import cells hold the program file's bytes again. Prints
// its figures; exit code 0 when every check holds. Usage: ZunStress.exe [copies [starts]]   (the measured run's copies
// loaded and freed, default 40; rounds of thread starts on each of two threads, default as many, a quarter of them with
// escaping exceptions)
#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ProgramFile.h"
#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "Runtime/Threads.h"
#include "tests/zunExcept/copies/CopyState.h"
#include "zunExcept/box/zunExceptShow.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptPatches.h"
#include "zunExcept/road/zunExceptSites.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/road/zunExceptThreadHooks.h"

extern "C" void* ImpCreateThread asm("__imp__CreateThread@24");
extern "C" void* ImpQueueUserWorkItem asm("__imp__QueueUserWorkItem@12");
// Hooked while threads are paused.
extern "C" void* ImpGetMessageW asm("__imp__GetMessageW@16");
extern "C" void* ImpPeekMessageW asm("__imp__PeekMessageW@20");
extern "C" void* ImpPeekMessageA asm("__imp__PeekMessageA@20");
// The two thread classes' virtual tables.
extern void* VtableCatching[] asm("__ZTV15TCatchingThread");
extern void* VtableEscaping[] asm("__ZTV15TEscapingThread");

std::atomic<long> Raised{0}, Reported{0}, Started{0}, Copies{0};

// Thread classes at global scope: hooked once each while armed, restored at the shut-down.
class TCatchingThread : public TThread {
  protected:
    void Execute() override {
        for (int i = 0; i < 20; ++i) {
            try {
                ++Raised;
                throw ERangeError("caught in a thread object");
            } catch (const ERangeError&) {
            }
        }
    }
};
class TEscapingThread : public TThread {
  protected:
    void Execute() override {
        ++Raised;
        throw EConvertError("escapes a thread object");
    }
};

namespace {

bool Failed = false;

void Check(bool ok, const char* what) {
    if (!ok) {
        std::printf("FAIL %s\n", what);
        Failed = true;
    }
}

DWORD WINAPI Catching(void*) {
    for (int i = 0; i < 20; ++i) {
        try {
            ++Raised;
            throw ERangeError("caught in a thread routine");
        } catch (const ERangeError&) {
        }
    }
    return 0;
}

DWORD WINAPI Escaping(void*) {
    ++Raised;
    throw ERangeError("escapes a thread routine");
}

void CountReport(IZEException*, bool&) {
    ++Reported;
}

std::wstring TestModulePath(const wchar_t* relative) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + relative;
}

std::wstring CopyPath() {
    return TestModulePath(L"..\\copies\\ZunSecondCopy.dll");
}

// Starts one thread of each kind; `escape` lets the exceptions of this round escape (reported).
void StartOneOfEach(bool escape, std::vector<HANDLE>& threads) {
    if (HANDLE h = CreateThread(nullptr, 0, escape ? &Escaping : &Catching, nullptr, 0, nullptr))
        threads.push_back(h);
    TThread* t = escape ? static_cast<TThread*>(new TEscapingThread) : new TCatchingThread;
    t->Start();
    t->WaitFor();
    delete t;
    QueueUserWorkItem(&Catching, nullptr, WT_EXECUTEDEFAULT);
    Started += 3;
}

struct TRun {
    int copies;   // DLL copies loaded and freed
    int starts;   // rounds of thread starts
    int escapes;  // of them, rounds whose exceptions escape
    std::atomic<bool> stopChurn{false};
};

DWORD WINAPI CopyLoader(void* p) {
    auto* run = static_cast<TRun*>(p);
    for (int i = 0; i < run->copies; ++i) {
        HMODULE copy = LoadLibraryW(CopyPath().c_str());
        if (!copy) {
            Check(false, "ZunSecondCopy.dll is not found beside the copies' tests");
            return 1;
        }
        auto raise = reinterpret_cast<TZunCopyRaise>(reinterpret_cast<void*>(GetProcAddress(copy, "ZunCopyRaise")));
        auto hidden = reinterpret_cast<TZunCopyHandleHidden>(
            reinterpret_cast<void*>(GetProcAddress(copy, "ZunCopyHandleHidden")));
        auto start =
            reinterpret_cast<TZunCopyStartThread>(reinterpret_cast<void*>(GetProcAddress(copy, "ZunCopyStartThread")));
        if (raise && raise(i) == i)
            ++Raised;
        if (hidden && i % 4 == 0)
            hidden();  // the copy's own handler thread starts and ends with it
        if (start && start())
            ++Started;
        FreeLibrary(copy);
        ++Copies;
    }
    return 0;
}

DWORD WINAPI Starter(void* p) {
    auto* run = static_cast<TRun*>(p);
    std::vector<HANDLE> threads;
    for (int i = 0; i < run->starts; ++i)
        StartOneOfEach(i < run->escapes, threads);
    for (HANDLE h : threads) {
        WaitForSingleObject(h, 60000);
        CloseHandle(h);
    }
    return 0;
}

DWORD WINAPI Churn(void* p) {
    auto* run = static_cast<TRun*>(p);
    while (!run->stopChurn) {
        auto* t = new TCatchingThread;
        t->Start();
        t->WaitFor();
        delete t;
        ++Started;
    }
    return 0;
}

// Waits for the threads while serving this thread's messages (the handling parks the main thread in them).
bool WaitServing(std::vector<HANDLE>& threads, DWORD limitMs) {
    const DWORD start = GetTickCount();
    while (!threads.empty()) {
        if (GetTickCount() - start > limitMs)
            return false;
        const DWORD r =
            MsgWaitForMultipleObjects(static_cast<DWORD>(threads.size()), threads.data(), FALSE, 1000, QS_ALLINPUT);
        if (r < WAIT_OBJECT_0 + threads.size()) {
            CloseHandle(threads[r - WAIT_OBJECT_0]);
            threads.erase(threads.begin() + (r - WAIT_OBJECT_0));
        } else if (r == WAIT_OBJECT_0 + threads.size()) {
            MSG m;
            while (PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
                DispatchMessageW(&m);
        }
    }
    return true;
}

// One run from start-up to shut-down.
void Run(int copies, int starts, int escapes) {
    ZunExceptInit();
    Check(ThreadsHooked, "the thread hooks are armed");
    AddExceptHandler(&CountReport, stDontSync, epMainPhase);
    TRun run{copies, starts, escapes};
    std::vector<HANDLE> threads = {CreateThread(nullptr, 0, &CopyLoader, &run, 0, nullptr),
                                   CreateThread(nullptr, 0, &Starter, &run, 0, nullptr),
                                   CreateThread(nullptr, 0, &Starter, &run, 0, nullptr)};
    Check(WaitServing(threads, 600000), "the run's threads end (none stays parked)");
    // The shut-down while threads go on starting.
    const long startedBefore = Started;
    HANDLE churn = CreateThread(nullptr, 0, &Churn, &run, 0, nullptr);
    while (Started < startedBefore + 2)
        Sleep(1);
    ZunExceptDone();
    run.stopChurn = true;
    Check(WaitForSingleObject(churn, 60000) == WAIT_OBJECT_0, "the churning thread ends");
    CloseHandle(churn);
}

struct TLevels {
    DWORD handles = 0;
    size_t heapBytes = 0;
    DWORD freeTls = 0;
    int threads = 0;
};

size_t HeapBytesInUse() {
    HANDLE heaps[64];
    const DWORD n = GetProcessHeaps(64, heaps);
    size_t total = 0;
    for (DWORD i = 0; i < n && i < 64; ++i) {
        if (!HeapLock(heaps[i]))
            continue;
        PROCESS_HEAP_ENTRY e{};
        while (HeapWalk(heaps[i], &e))
            if (e.wFlags & PROCESS_HEAP_ENTRY_BUSY)
                total += e.cbData;
        HeapUnlock(heaps[i]);
    }
    return total;
}

int ThreadCount() {
    HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 te{};
    te.dwSize = sizeof te;
    int n = 0;
    for (BOOL ok = Thread32First(snap, &te); ok; ok = Thread32Next(snap, &te))
        n += te.th32OwnerProcessID == GetCurrentProcessId();
    CloseHandle(snap);
    return n;
}

// Open handles, probed: Wine's GetProcessHandleCount answers 0.
DWORD HandleCount() {
    DWORD n = 0, flags;
    for (uintptr_t h = 4; h < 0x10000; h += 4)
        n += GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags) ? 1 : 0;
    return n;
}

TLevels Levels() {
    TLevels l;
    l.handles = HandleCount();
    l.heapBytes = HeapBytesInUse();
    l.freeTls = TlsAlloc();
    TlsFree(l.freeTls);
    l.threads = ThreadCount();
    return l;
}

// The threads of the pool and of Wine's services settle before a reading.
TLevels SettledLevels(int threadsAtMost) {
    TLevels l = Levels();
    for (int i = 0; i < 100 && l.threads > threadsAtMost; ++i) {
        Sleep(100);
        l = Levels();
    }
    return l;
}

void CheckUnpatched(const TModuleFile& file, void** slots[2], const uint32_t inFile[2]) {
    Check(PatchCount() == 0, "no patch is recorded after the shut-down");
    for (int i = 0; i < 2; ++i)
        Check(reinterpret_cast<uint32_t>(*reinterpret_cast<void* volatile*>(slots[i])) == inFile[i],
              "a thread class's slot holds the program file's address");
    for (const TSiteInfo& s : RuntimeSites()) {
        if (!s.address) {
            Check(false, s.name);
            continue;
        }
        bool same;
        if (s.kind == skOperand) {
            same = *static_cast<uint32_t*>(s.address) == file.AddressAt(s.address).value_or(0);
        } else {
            const size_t n = s.kind == skEntry ? 5 : 4;
            const auto* at = static_cast<const uint8_t*>(s.address);
            same = std::vector<uint8_t>(at, at + n) == file.BytesAt(s.address, n);
        }
        if (!same)
            std::printf("site %s differs from the program file\n", s.name);
        Check(same, "a site of the runtime layer holds the program file's bytes");
    }
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    Check(ImpCreateThread == reinterpret_cast<void*>(GetProcAddress(kernel32, "CreateThread")),
          "the CreateThread import cell leads to kernel32");
    Check(ImpQueueUserWorkItem == reinterpret_cast<void*>(GetProcAddress(kernel32, "QueueUserWorkItem")),
          "the QueueUserWorkItem import cell leads to kernel32");
    HMODULE user32 = GetModuleHandleA("user32.dll");
    const struct {
        void* cell;
        const char* api;
    } messageCells[] = {
        {ImpGetMessageW, "GetMessageW"}, {ImpPeekMessageW, "PeekMessageW"}, {ImpPeekMessageA, "PeekMessageA"}};
    for (const auto& c : messageCells) {
        if (c.cell != reinterpret_cast<void*>(GetProcAddress(user32, c.api)))
            std::printf("the import cell of %s is left hooked\n", c.api);
        Check(c.cell == reinterpret_cast<void*>(GetProcAddress(user32, c.api)),
              "the message calls' import cells lead to user32");
    }
    wchar_t name[64];
    std::swprintf(name, 64, L"zunExceptThreadNameBuf$%lx", static_cast<unsigned long>(GetCurrentProcessId()));
    HANDLE map = OpenFileMappingW(FILE_MAP_READ, FALSE, name);
    Check(!map, "the thread-name buffer is gone");
    if (map)
        CloseHandle(map);
}

}  // namespace

int main(int argc, char** argv) {
    Runtime::MainThreadId();
    ZunExceptBoxInit();
    const int copies = argc > 1 ? std::atoi(argv[1]) : 40;
    const int starts = argc > 2 ? std::atoi(argv[2]) : copies;
    const TModuleFile file(GetModuleHandleW(nullptr));
    Check(file.Loaded(), "the program file is read");
    // The execute slots: past offset-to-top and type information, slot 2.
    void** slots[2] = {VtableCatching + 4, VtableEscaping + 4};
    uint32_t inFile[2];
    for (int i = 0; i < 2; ++i)
        inFile[i] = file.AddressAt(slots[i]).value_or(0);

    // The peer: a DLL built alike (the runtime layer, the C++ library and the thread library linked in statically)
    // whose DllMain starts nothing of the library. What its loads keep is the toolchain's, not the library's.
    const std::wstring plainPath = TestModulePath(L"..\\settings\\ZunSettingsDll.dll");
    FreeLibrary(LoadLibraryW(plainPath.c_str()));
    const TLevels plain0 = Levels();
    int plainLoads = 0;
    for (int i = 0; i < copies; ++i)
        if (HMODULE m = LoadLibraryW(plainPath.c_str())) {
            FreeLibrary(m);
            ++plainLoads;
        }
    const TLevels plain1 = Levels();
    Check(plainLoads == copies, "ZunSettingsDll.dll is not found beside the settings' tests");

    const int threadsBefore = ThreadCount();
    Run(2, 2, 1);  // warm-up: what the system keeps after a first use (loader data, the pool's threads)
    const TLevels before = SettledLevels(threadsBefore + 4);
    const long raised0 = Raised, reported0 = Reported, started0 = Started, copies0 = Copies;
    const DWORD t0 = GetTickCount();
    Run(copies, starts, starts / 4);
    const DWORD ms = GetTickCount() - t0;
    const TLevels after = SettledLevels(before.threads);
    CheckUnpatched(file, slots, inFile);

    const long raised = Raised - raised0, reported = Reported - reported0, started = Started - started0,
               loaded = Copies - copies0;
    std::printf(
        "run: %ld exceptions raised, %ld reported through the handling, %ld threads started, %ld copies "
        "loaded and freed, %lu ms\n",
        raised, reported, started, loaded, static_cast<unsigned long>(ms));
    std::printf("after the warm-up: %lu handles, %zu heap bytes, lowest free TLS index %lu, %d threads\n",
                static_cast<unsigned long>(before.handles), before.heapBytes,
                static_cast<unsigned long>(before.freeTls), before.threads);
    std::printf("after the run:     %lu handles, %zu heap bytes, lowest free TLS index %lu, %d threads\n",
                static_cast<unsigned long>(after.handles), after.heapBytes, static_cast<unsigned long>(after.freeTls),
                after.threads);
    const long plainHeap = static_cast<long>(plain1.heapBytes - plain0.heapBytes);
    const long runHeap = static_cast<long>(after.heapBytes - before.heapBytes);
    const long plainTls = static_cast<long>(plain1.freeTls - plain0.freeTls);
    const long runTls = static_cast<long>(after.freeTls - before.freeTls);
    std::printf("plain DLL, %d loads and frees: %+ld heap bytes, %+ld TLS indexes, %+ld handles\n", plainLoads,
                plainHeap, plainTls, static_cast<long>(plain1.handles) - static_cast<long>(plain0.handles));
    const long plainHandles = static_cast<long>(plain1.handles) - static_cast<long>(plain0.handles);
    const long runHandles = static_cast<long>(after.handles) - static_cast<long>(before.handles);
    std::printf(
        "the run against the plain DLL: %+ld heap bytes, %+ld TLS indexes, %+ld handles (ratio of heap growth "
        "%.3f)\n",
        runHeap - plainHeap, runTls - plainTls, runHandles - plainHandles,
        plainHeap ? static_cast<double>(runHeap) / plainHeap : 0.0);
    // Handles are reported, not checked: each copy's load keeps unnamed semaphores and mutexes (see the figures
    // against the plain DLL), which are not the library's kernel objects.
    std::printf("patches recorded %d\n", PatchCount());
    Check(loaded == copies, "every copy was loaded and freed");
    // Two starters, each with a routine and a thread object escaping per escaping round: each reported once (a
    // handler left over from the warm-up would count them twice).
    Check(reported == 4 * (starts / 4), "each escaping exception was reported once");
    Check(after.threads <= before.threads, "threads are left");
    // The library's copies keep no more than the plain DLL's loads do: its slots go back, and what a copy's lists,
    // sections or records would keep shows as growth with the loads. A little room for the system's caches.
    // The lowest free index is read, not a count: one more than the plain DLL's over 40 loads is the reading's
    // grain; a slot kept per copy would show as one per load.
    Check(runTls <= plainTls + 1, "thread-local slots are left");
    Check(runHeap <= plainHeap + copies * 1024 + 16 * 1024, "heap bytes are left");
    std::printf(Failed ? "FAILED\n" : "PASSED\n");
    std::fflush(stdout);
    return Failed ? 1 : 0;
}
