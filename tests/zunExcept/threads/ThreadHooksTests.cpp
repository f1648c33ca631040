// The thread-creation hooks armed by the library's start-up: each kind of thread created from a known routine on
// the main thread and raising is reported with its source and related object and carries its thread-list entry
// (creator thread, creator address, class) while it runs; a thread class is hooked once, also across copies.
// Run with ZUN_FORCE_THREAD_IMPORTS set, CreateThread is hooked through the import tables instead.
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <process.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <utility>
#include <vector>

#include "PatchScratch.h"
#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "Runtime/Threads.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptPatches.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/road/zunExceptThreadHooks.h"

// This program's import cells of the two routines hooked through the tables.
extern "C" void* ImpCreateThread asm("__imp__CreateThread@24");
extern "C" void* ImpQueueUserWorkItem asm("__imp__QueueUserWorkItem@12");

// At global scope: the report names classes without their namespace.
class TRaisingThread : public TThread {
  protected:
    void Execute() override { throw ERangeError("raised by a thread object"); }
};
class TQuietThread : public TThread {
  public:
    static inline std::atomic<int> runs{0};

  protected:
    void Execute() override { ++runs; }
};
class TSerialThread : public TThread {
  protected:
    void Execute() override {}
};
class TForeignHookedThread : public TThread {
  protected:
    void Execute() override {}
};

namespace {

struct TSeen {
    TExceptSource source;
    void* related;
    DWORD thread;
    void* creator;
    DWORD creatorThread;
    std::wstring info;
};
TSeen Seen;
std::atomic<int> Calls{0};
HANDLE SeenEvent = nullptr;
// The reported thread, opened while it waits for the handler: a thread that ends at once (one the C runtime started,
// detached) is gone by the time the test could open it by its id. Taken by the test; one left untaken is closed by the
// next report.
HANDLE SeenThread = nullptr;

// The pipeline's place: runs on the handler thread while the raising thread waits, so its entry is still there.
void Capture(const THandleExceptionParams& r) {
    Seen = TSeen{r.source, r.relatedObject, r.callingThreadId, nullptr, 0, L""};
    Seen.info = GetThreadInfoStr(r.callingThreadId, true, &Seen.creator, &Seen.creatorThread);
    if (SeenThread)
        CloseHandle(SeenThread);
    SeenThread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, r.callingThreadId);
    ++Calls;
    SetEvent(SeenEvent);
    if (const char* out = std::getenv("ZUN_TERMINATE_OUT")) {
        if (FILE* f = std::fopen(out, "w")) {
            std::fprintf(f, "%d\n", static_cast<int>(r.source));
            std::fclose(f);
        }
    }
}

DWORD WINAPI RaisingProc(void*) {
    throw ERangeError("raised by a thread routine");
}

DWORD WINAPI ReturningProc(void*) {
    return 42;
}

DWORD WINAPI RaisingWorkItem(void*) {
    throw EConvertError("raised by a work item");
}

__attribute__((noinline)) HANDLE CreateWithCreateThread() {
    return CreateThread(nullptr, 0, &RaisingProc, nullptr, 0, nullptr);
}

__attribute__((noinline)) HANDLE CreateWithBeginThread() {
    return Rt_BeginThread(nullptr, 0, &RaisingProc, nullptr, 0, nullptr);
}

TThread* LastObject = nullptr;
__attribute__((noinline)) HANDLE CreateThreadObject() {
    LastObject = new TRaisingThread;
    LastObject->Start();
    return LastObject->Handle();
}

unsigned __stdcall FaultingCrtProc(void*) {
    *static_cast<volatile int*>(nullptr) = 1;
    return 0;
}

// A thread the C runtime starts (_beginthreadex, as std::thread does), detached.
__attribute__((noinline)) HANDLE CreateCrtThread() {
    CloseHandle(reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &FaultingCrtProc, nullptr, 0, nullptr)));
    return nullptr;  // waited for through the reported thread
}

__attribute__((noinline)) HANDLE QueueWorkItem() {
    QueueUserWorkItem(&RaisingWorkItem, nullptr, WT_EXECUTEDEFAULT);
    return nullptr;
}

// Where the creator address must lie: inside the routine, or (_beginthreadex) anywhere in the program.
bool InRoutine(const void* address, void* routine) {
    if (!routine) {
        MEMORY_BASIC_INFORMATION mbi{};
        return VirtualQuery(address, &mbi, sizeof mbi) && mbi.AllocationBase == GetModuleHandleW(nullptr);
    }
    const TFunctionInfo fi = ParseFunction(routine);
    const auto a = reinterpret_cast<uintptr_t>(address), begin = reinterpret_cast<uintptr_t>(fi.CodeBegin);
    return fi.IsValid && a > begin && a <= begin + fi.CodeLen;
}

// The creator addresses of the kinds, for check_thread_hooks.py (addr2line -f).
FILE* CreatorsOut() {
    static FILE* f = std::getenv("ZUN_CREATORS_OUT") ? std::fopen(std::getenv("ZUN_CREATORS_OUT"), "a") : nullptr;
    return f;
}

class ThreadKinds : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        Runtime::MainThreadId();
        SeenEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ForceCreateThreadImports = std::getenv("ZUN_FORCE_THREAD_IMPORTS") != nullptr;
        ZunExceptInit();
        ReceiveHandleExceptionProc = &Capture;
    }
    static void TearDownTestSuite() {
        ZunExceptDone();
        ForceCreateThreadImports = false;
        if (FILE* f = CreatorsOut())
            std::fflush(f);
    }
    void SetUp() override {
        ASSERT_TRUE(ThreadsHooked);
        ASSERT_EQ(CreateRemoteThreadHookPos == nullptr, ForceCreateThreadImports) << "the path taken";
        Calls = 0;
        ResetEvent(SeenEvent);
    }
};

TEST_F(ThreadKinds, EachKindIsReportedWithItsSourceEntryAndCreator) {
    struct Kind {
        const char* name;
        HANDLE (*create)();
        TExceptSource source;
        bool relatedIsObject;
        bool entry;
        const wchar_t* className;
        void* routine;  // holds the creator address; null: the program module
        DWORD exitCode;
    } kinds[] = {
        {"CreateThread", &CreateWithCreateThread, esThreadFrame, false, true, nullptr,
         reinterpret_cast<void*>(&CreateWithCreateThread), 1},
        {"Rt_BeginThread", &CreateWithBeginThread, esThreadFrame, false, true, nullptr,
         reinterpret_cast<void*>(&CreateWithBeginThread), 1},
        {"TThread", &CreateThreadObject, esTThreadExecute, true, true, L"TRaisingThread",
         reinterpret_cast<void*>(&CreateThreadObject), 0},
        {"_beginthreadex", &CreateCrtThread, esThreadFrame, false, true, nullptr, nullptr, 1},
        {"QueueUserWorkItem", &QueueWorkItem, esThreadFrame, false, false, nullptr, nullptr, 0},
    };
    for (const Kind& k : kinds) {
        SCOPED_TRACE(k.name);
        Calls = 0;
        LastObject = nullptr;
        HANDLE created = k.create();
        ASSERT_EQ(WaitForSingleObject(SeenEvent, 10000), WAIT_OBJECT_0);
        EXPECT_EQ(Calls, 1);
        EXPECT_EQ(Seen.source, k.source);
        EXPECT_EQ(Seen.related, k.relatedIsObject ? static_cast<void*>(LastObject) : nullptr);
        EXPECT_NE(Seen.thread, GetCurrentThreadId());
        if (k.entry) {
            EXPECT_EQ(Seen.creatorThread, GetCurrentThreadId()) << "created on the main thread";
            EXPECT_TRUE(InRoutine(Seen.creator, k.routine)) << Seen.creator;
            if (k.className) {
                EXPECT_NE(Seen.info.find(std::wstring(L"(") + k.className + L")"), std::wstring::npos);
            }
            if (FILE* f = CreatorsOut())
                std::fprintf(f, "%s|%08lx\n", k.name,
                             static_cast<unsigned long>(reinterpret_cast<uintptr_t>(Seen.creator)));
        } else {
            EXPECT_EQ(Seen.creator, nullptr) << "a pool thread has no entry";
            EXPECT_EQ(Seen.creatorThread, 0u);
        }
        // The entry is gone once the thread ends (a pool thread lives on).
        HANDLE thread = created ? created : std::exchange(SeenThread, nullptr);
        if (k.entry) {
            ASSERT_NE(thread, nullptr);
            ASSERT_EQ(WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
            DWORD code = 99;
            GetExitCodeThread(thread, &code);
            EXPECT_EQ(code, k.exitCode) << "a routine that raised ends its thread with code 1";
            void* creator = reinterpret_cast<void*>(1);
            DWORD creatorThread = 1;
            GetThreadInfoStr(Seen.thread, true, &creator, &creatorThread);
            EXPECT_EQ(creator, nullptr);
            EXPECT_EQ(creatorThread, 0u);
        }
        if (LastObject)
            delete LastObject;
        else if (thread)
            CloseHandle(thread);
    }
}

// The execute slot of an object's class.
void** SlotOf(TThread* t) {
    return *reinterpret_cast<void***>(t) + 2;
}

bool SlotHooked(TThread* t) {
    return IsThreadInterceptor(static_cast<const uint8_t*>(*SlotOf(t)));
}

TEST_F(ThreadKinds, TwoObjectsOfOneClassHookItOnce) {
    TQuietThread::runs = 0;
    auto* first = new TQuietThread;
    const bool hookedBefore = SlotHooked(first);
    const int patches = PatchCount();
    first->Start();
    first->WaitFor();
    EXPECT_TRUE(SlotHooked(first));
    if (!hookedBefore) {
        EXPECT_EQ(PatchCount(), patches + 1);
    }
    void* const interceptor = *SlotOf(first);
    auto* second = new TQuietThread;
    second->Start();
    second->WaitFor();
    EXPECT_EQ(PatchCount(), hookedBefore ? patches : patches + 1) << "the second object hooks nothing";
    EXPECT_EQ(*SlotOf(second), interceptor);
    EXPECT_EQ(TQuietThread::runs, 2) << "execute still runs behind the interceptor";
    delete first;
    delete second;
}

std::atomic<int> ForeignFrameCalls{0};
void __attribute__((fastcall)) ForeignCopyFrame(void* thread, void* execute) {
    ++ForeignFrameCalls;
    reinterpret_cast<void(__attribute__((thiscall))*)(void*)>(execute)(thread);
}

TEST_F(ThreadKinds, ASlotAnotherCopyHookedIsLeftAlone) {
    auto* t = new TForeignHookedThread;
    // Another copy's interceptor (its own frame) is in the slot already.
    void* block = VirtualAlloc(nullptr, sizeof(TThreadInterceptor), MEM_COMMIT, PAGE_EXECUTE_READWRITE);
    const TThreadInterceptor foreign = MakeThreadInterceptor(*SlotOf(t), reinterpret_cast<void*>(&ForeignCopyFrame));
    std::memcpy(block, &foreign, sizeof foreign);
    ASSERT_TRUE(PatchPtr(SlotOf(t), block, block));
    const int patches = PatchCount();
    ForeignFrameCalls = 0;
    t->Start();
    t->WaitFor();
    EXPECT_EQ(PatchCount(), patches);
    EXPECT_EQ(*SlotOf(t), block);
    EXPECT_EQ(ForeignFrameCalls, 1);
    delete t;
}

TEST_F(ThreadKinds, TheClassHookWaitsForTheMutexAnotherCopyHolds) {
    // Another copy's mutex: "HookTThread", "$", the process id in lower-case hexadecimal.
    wchar_t name[64];
    std::swprintf(name, 64, L"HookTThread$%lx", static_cast<unsigned long>(GetCurrentProcessId()));
    HANDLE mutex = CreateMutexW(nullptr, TRUE, name);
    ASSERT_NE(mutex, nullptr);
    auto* t = new TSerialThread;
    t->Start();
    Sleep(300);
    EXPECT_FALSE(SlotHooked(t)) << "hooked while another copy held the mutex";
    EXPECT_EQ(WaitForSingleObject(t->Handle(), 0), static_cast<DWORD>(WAIT_TIMEOUT));
    ReleaseMutex(mutex);
    t->WaitFor();
    EXPECT_TRUE(SlotHooked(t));
    CloseHandle(mutex);
    delete t;
}

TEST_F(ThreadKinds, FailedAndSuspendedCreationsBehaveAsTheSystemsOwn) {
    // A failing creation frees its start block and keeps the system's error.
    SetLastError(0);
    HANDLE h = CreateThread(nullptr, 0x7FFFFFFF, &RaisingProc, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    if (!h) {
        EXPECT_NE(GetLastError(), 0u);
    } else {
        CloseHandle(h);  // the system granted it: nothing to see
    }
    // A routine returning normally keeps its exit code, created suspended stays suspended.
    DWORD id = 0;
    h = CreateThread(nullptr, 0, &ReturningProc, nullptr, CREATE_SUSPENDED, &id);
    ASSERT_NE(h, nullptr);
    EXPECT_NE(id, 0u);
    EXPECT_EQ(WaitForSingleObject(h, 200), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(ResumeThread(h), 1u);
    ASSERT_EQ(WaitForSingleObject(h, 10000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(h, &code);
    EXPECT_EQ(code, 42u);
    CloseHandle(h);
    EXPECT_EQ(Calls, 0);
}

// The second copy of the library, in a DLL beside the copies' tests.
std::wstring SecondCopyPath() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + L"..\\copies\\ZunSecondCopy.dll";
}

// What the hooks patched: the call inside CreateThread (or the import cell), the work-item cell, a class's slot.
struct THookedPlaces {
    std::vector<uint8_t> call;
    void* createCell;
    void* queueCell;
    void* slot;
    int patches;
    bool operator==(const THookedPlaces&) const = default;
};

THookedPlaces HookedPlaces(TThread* hookedObject) {
    auto* call = static_cast<const uint8_t*>(CreateRemoteThreadHookPos);
    return {call ? std::vector<uint8_t>(call - 1, call + 4) : std::vector<uint8_t>(), ImpCreateThread,
            ImpQueueUserWorkItem, *SlotOf(hookedObject), PatchCount()};
}

// A loaded module's import cell of `api` from kernel32, or null.
void** KernelImportCell(HMODULE module, const char* api) {
    auto* base = reinterpret_cast<uint8_t*>(module);
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_DATA_DIRECTORY dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); dir.VirtualAddress && d->Name;
         ++d) {
        if (lstrcmpiA(reinterpret_cast<const char*>(base + d->Name), "kernel32.dll") != 0)
            continue;
        auto* names =
            reinterpret_cast<IMAGE_THUNK_DATA*>(base + (d->OriginalFirstThunk ? d->OriginalFirstThunk : d->FirstThunk));
        auto** cells = reinterpret_cast<void**>(base + d->FirstThunk);
        for (int i = 0; names[i].u1.AddressOfData; ++i)
            if (!IMAGE_SNAP_BY_ORDINAL(names[i].u1.Ordinal) &&
                std::strcmp(reinterpret_cast<IMAGE_IMPORT_BY_NAME*>(base + names[i].u1.AddressOfData)->Name, api) == 0)
                return cells + i;
    }
    return nullptr;
}

TEST_F(ThreadKinds, ASecondLibraryCopyHooksNothing) {
    auto* t = new TQuietThread;
    t->Start();
    t->WaitFor();
    const THookedPlaces armed = HookedPlaces(t);
    ASSERT_TRUE(SlotHooked(t));
    HMODULE copy = LoadLibraryW(SecondCopyPath().c_str());
    ASSERT_NE(copy, nullptr) << "ZunSecondCopy.dll beside the copies' tests";
    EXPECT_TRUE(HookedPlaces(t) == armed) << "loading the copy";
    // Not even the copy's own import entries: its threads go through the program's hooks alone.
    void** createCell = KernelImportCell(copy, "CreateThread");
    ASSERT_NE(createCell, nullptr);
    EXPECT_EQ(*createCell, reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "CreateThread")));
    if (void** queueCell = KernelImportCell(copy, "QueueUserWorkItem")) {
        EXPECT_EQ(*queueCell,
                  reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "QueueUserWorkItem")));
    }
    // A thread the copy creates, and an object of the hooked class started meanwhile, change nothing either.
    auto startThread =
        reinterpret_cast<DWORD (*)()>(reinterpret_cast<void*>(GetProcAddress(copy, "ZunCopyStartThread")));
    ASSERT_NE(startThread, nullptr);
    EXPECT_NE(startThread(), 0u);
    auto* second = new TQuietThread;
    second->Start();
    second->WaitFor();
    EXPECT_TRUE(HookedPlaces(t) == armed) << "while the copy is loaded";
    FreeLibrary(copy);
    EXPECT_TRUE(HookedPlaces(t) == armed) << "after the copy shut down";
    delete second;
    delete t;
}

bool FakeSystem(const void* address) {
    return reinterpret_cast<uintptr_t>(address) >= 0x70000000;
}

TEST(ThreadHookParts, TheCreatorIsTheFirstOwnReturnPastTheBeginRoutine) {
    const auto* begin = reinterpret_cast<const void*>(0x401000);
    struct Case {
        const char* what;
        std::vector<uintptr_t> returns;  // nearest first
        bool threadObject;
        uintptr_t creator;
    } cases[] = {
        {"a direct call", {0x7b07ba67, 0x402010, 0x402100}, false, 0x402010},
        {"through the begin routine", {0x7b07ba67, 0x401020, 0x402010}, false, 0x402010},
        {"its last call ends the begin routine", {0x401040, 0x402010}, false, 0x402010},
        {"the begin routine's first byte is outside", {0x401000, 0x402010}, false, 0x401000},
        {"a thread object: past its class's constructor", {0x7b07ba67, 0x401020, 0x403000, 0x402010}, true, 0x402010},
        {"a thread object not begun by the runtime", {0x403000, 0x402010}, true, 0x403000},
        {"system frames in between", {0x7b07ba67, 0x401020, 0x7b600000, 0x402010}, false, 0x402010},
        {"only system frames", {0x7b07ba67, 0x7bc5ca04}, false, 0},
        {"no frames", {}, false, 0},
        {"null entries are skipped", {0, 0x402010}, false, 0x402010},
    };
    for (const Case& c : cases) {
        std::vector<void*> returns;
        for (uintptr_t a : c.returns)
            returns.push_back(reinterpret_cast<void*>(a));
        EXPECT_EQ(
            PickCreator(returns.data(), static_cast<int>(returns.size()), c.threadObject, &FakeSystem, begin, 0x40),
            reinterpret_cast<void*>(c.creator))
            << c.what;
    }
}

TEST(ThreadHookParts, InterceptorFormAndExecuteSlot) {
    const TThreadInterceptor made =
        MakeThreadInterceptor(reinterpret_cast<void*>(0x11223344), reinterpret_cast<void*>(0x55667788));
    const std::vector<uint8_t> expect = {0xBA, 0x44, 0x33, 0x22, 0x11, 0xB8, 0x88, 0x77, 0x66, 0x55, 0xFF, 0xE0};
    EXPECT_EQ(Bytes(&made, 12), expect) << "mov edx, execute; mov eax, frame; jmp eax: ECX stays the object";
    struct Case {
        std::vector<uint8_t> bytes;
        bool interceptor;
    } cases[] = {
        {expect, true},
        {{0xBA, 1, 2, 3, 4, 0xB9, 5, 6, 7, 8, 0xFF, 0xE1}, false},  // through ECX: would lose the object
        {{0xBA, 1, 2, 3, 4, 0xB8, 5, 6, 7, 8, 0xFF, 0xE1}, false},
        {{0x55, 0x89, 0xE5, 0x83, 0xEC, 0x18, 0x8B, 0x45, 0x08, 0x89, 0x04, 0x24}, false},  // a routine's start
        {std::vector<uint8_t>(12, 0), false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(IsThreadInterceptor(c.bytes.data()), c.interceptor);

    EXPECT_EQ(FindExecuteSlot(reinterpret_cast<void*>(&Rt_ThreadStart)), 2) << "the runtime calls slot 2";
    Scratch s;
    s.Put(0, {0x55, 0x89, 0xE5, 0x8B, 0x11, 0xFF, 0x52, 0x04, 0x5D, 0xC3});  // call [edx+4]
    s.Put(16, {0x55, 0x89, 0xE5, 0x5D, 0xC3, 0xFF, 0x52, 0x04});             // behind the return
    EXPECT_EQ(FindExecuteSlot(s.code), 1);
    EXPECT_EQ(FindExecuteSlot(s.code + 16), 2);
    EXPECT_EQ(FindExecuteSlot(nullptr), 2);
}

// A thread the C runtime starts (as std::thread does) whose routine throws: no frame of ours is reached (the throw
// cannot unwind through the system's thread start), the terminate handler reports it and ends the process. Run in
// a child process.
unsigned __stdcall ThrowingCrtProc(void*) {
    throw ERangeError("nobody catches this");
}

TEST(CrtThreadThrow, ReachesTheTerminateHandler) {
    if (std::getenv("ZUN_TERMINATE_OUT")) {
        Runtime::MainThreadId();
        SeenEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        ZunExceptInit();
        ReceiveHandleExceptionProc = &Capture;
        const auto thread = reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, &ThrowingCrtProc, nullptr, 0, nullptr));
        WaitForSingleObject(thread, INFINITE);
        FAIL() << "the process goes on";
    }
    wchar_t exe[MAX_PATH], temp[MAX_PATH], out[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    GetTempPathW(MAX_PATH, temp);
    GetTempFileNameW(temp, L"zth", 0, out);
    SetEnvironmentVariableW(L"ZUN_TERMINATE_OUT", out);
    std::wstring command = std::wstring(L"\"") + exe + L"\" --gtest_filter=CrtThreadThrow.*";
    STARTUPINFOW si;
    std::memset(&si, 0, sizeof si);
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi));
    SetEnvironmentVariableW(L"ZUN_TERMINATE_OUT", nullptr);
    const DWORD wait = WaitForSingleObject(pi.hProcess, 30000);
    if (wait != WAIT_OBJECT_0)
        TerminateProcess(pi.hProcess, 9);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    ASSERT_EQ(wait, WAIT_OBJECT_0);
    EXPECT_EQ(code, 3u) << "ended by the terminate handler";
    int source = -1;
    if (FILE* f = _wfopen(out, L"r")) {
        if (std::fscanf(f, "%d", &source) != 1)
            source = -1;
        std::fclose(f);
    }
    DeleteFileW(out);
    EXPECT_EQ(source, static_cast<int>(esKpxAbnormalProgramTermination));
}

unsigned long Num(const void* p) {
    return Addr(p);
}

DWORD TimeStamp(HMODULE module) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    return reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const BYTE*>(module) + dos->e_lfanew)
        ->FileHeader.TimeDateStamp;
}

// For check_thread_hooks.py: the patched call inside the system's CreateThread, a thread class's slot and the
// import cells, each armed and after the shut-down, with the modules' bases. Runs only when the script asks.
TEST(HookBytes, WritesThePatchedPlacesForTheFileComparison) {
    const char* out = std::getenv("ZUN_THREAD_HOOKS_OUT");
    if (!out)
        GTEST_SKIP() << "run by check_thread_hooks.py";
    FILE* f = std::fopen(out, "w");
    ASSERT_NE(f, nullptr);
    Runtime::MainThreadId();
    for (const char* name : {"kernelbase.dll", "kernel32.dll"}) {
        HMODULE m = GetModuleHandleA(name);
        ASSERT_NE(m, nullptr) << name;
        wchar_t path[MAX_PATH];
        GetModuleFileNameW(m, path, MAX_PATH);
        std::fprintf(f, "module|%s|%08lx|%08lx|%ls\n", name, Num(m), static_cast<unsigned long>(TimeStamp(m)), path);
    }
    std::fprintf(f, "module|exe|%08lx|%08lx|-\n", Num(GetModuleHandleW(nullptr)),
                 static_cast<unsigned long>(TimeStamp(GetModuleHandleW(nullptr))));

    // The call path: the call inside CreateThread and a class's slot.
    ZunExceptInit();
    ASSERT_TRUE(ThreadsHooked);
    auto* call = static_cast<uint8_t*>(CreateRemoteThreadHookPos);
    ASSERT_NE(call, nullptr);
    --call;  // the E8
    const std::string callArmed = HexBytes(call, 5);
    auto* t = new TQuietThread;
    t->Start();
    t->WaitFor();
    void** slot = SlotOf(t);
    void* const slotArmed = *slot;
    const std::string stub = HexBytes(slotArmed, 12);
    ZunExceptDone();
    std::fprintf(f, "call|%08lx|%s|%s\n", Num(call), callArmed.c_str(), HexBytes(call, 5).c_str());
    std::fprintf(f, "slot|TQuietThread|%08lx|%08lx|%s|%08lx\n", Num(slot), Num(slotArmed), stub.c_str(), Num(*slot));
    delete t;

    // The import path.
    ForceCreateThreadImports = true;
    ZunExceptInit();
    ASSERT_TRUE(ThreadsHooked);
    EXPECT_EQ(CreateRemoteThreadHookPos, nullptr);
    void* const createArmed = ImpCreateThread;
    void* const queueArmed = ImpQueueUserWorkItem;
    ZunExceptDone();
    ForceCreateThreadImports = false;
    std::fprintf(f, "iat|CreateThread|%08lx|%08lx|%08lx\n", Num(&ImpCreateThread), Num(createArmed),
                 Num(ImpCreateThread));
    std::fprintf(f, "iat|QueueUserWorkItem|%08lx|%08lx|%08lx\n", Num(&ImpQueueUserWorkItem), Num(queueArmed),
                 Num(ImpQueueUserWorkItem));
    std::fclose(f);
}

}  // namespace
