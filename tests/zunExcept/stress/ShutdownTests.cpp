// The library's start-up and shut-down under a running program: threads starting while it closes, the thread-name
// buffer closed under its writers, the main thread a later copy takes, and what the shut-down gives back.
#include <gtest/gtest.h>
#include <windows.h>
#include <winternl.h>

#include <atomic>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "ProgramFile.h"
#include "Runtime/System.h"
#include "Runtime/Threads.h"
#include "tests/zunExcept/copies/CopyState.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptPatches.h"
#include "zunExcept/road/zunExceptSites.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/road/zunExceptThreadHooks.h"

// This program's import cells of the two routines hooked through the tables.
extern "C" void* ImpCreateThread asm("__imp__CreateThread@24");
extern "C" void* ImpQueueUserWorkItem asm("__imp__QueueUserWorkItem@12");

// At global scope: a class the churning threads start objects of, hooked afresh after each shut-down.
class TChurnThread : public TThread {
  protected:
    void Execute() override {}
};

namespace {

std::wstring Hex(DWORD v) {
    wchar_t b[16];
    std::swprintf(b, 16, L"%lx", static_cast<unsigned long>(v));
    return b;
}

// A kernel object's name of this process: the prefix, "$", the process id in lower-case hexadecimal.
std::wstring ObjectName(const wchar_t* prefix) {
    return std::wstring(prefix) + L"$" + Hex(GetCurrentProcessId());
}

std::wstring CopyPath() {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + L"..\\copies\\ZunSecondCopy.dll";
}

void** ExecuteSlotOf(TThread* t) {
    return *reinterpret_cast<void***>(t) + 2;
}

// Read through volatile: the compiler knows a class's virtual table as constant.
uint32_t SlotValue(void** slot) {
    return reinterpret_cast<uint32_t>(*reinterpret_cast<void* volatile*>(slot));
}

// Threads that start threads (thread objects of one class, routines through CreateThread) until told to stop.
class TChurn {
  public:
    explicit TChurn(int threads) {
        for (int i = 0; i < threads; ++i)
            starters_.push_back(CreateThread(nullptr, 0, &Run, this, 0, nullptr));
    }
    ~TChurn() { Stop(); }
    void Stop() {
        stop_ = true;
        for (HANDLE h : starters_) {
            WaitForSingleObject(h, 60000);
            CloseHandle(h);
        }
        starters_.clear();
    }
    // Waits until each starter has started `more` further objects on average; so at least one of them has made
    // `more` - 1 objects after the call.
    void AwaitStarts(long more) {
        const long until = started_ + more * static_cast<long>(starters_.size());
        while (started_ < until)
            Sleep(1);
    }
    long Started() const { return started_; }

  private:
    static DWORD WINAPI Quiet(void*) { return 0; }
    static DWORD WINAPI Run(void* p) {
        auto* self = static_cast<TChurn*>(p);
        while (!self->stop_) {
            auto* t = new TChurnThread;
            t->Start();
            t->WaitFor();
            delete t;
            if (HANDLE h = CreateThread(nullptr, 0, &Quiet, nullptr, 0, nullptr)) {
                WaitForSingleObject(h, 10000);
                CloseHandle(h);
            }
            ++self->started_;
        }
        return 0;
    }
    std::vector<HANDLE> starters_;
    std::atomic<bool> stop_{false};
    std::atomic<long> started_{0};
};

// Threads starting while the library closes: no patch made by them outlives the shut-down. After every round, the
// sites of the runtime layer and the thread class's slot hold the program file's bytes again, the call inside the
// system's CreateThread leads to CreateRemoteThreadEx and the import cells to kernel32's exports.
TEST(CloseWhileThreadsStart, EverySiteAndSlotEqualsTheProgramFile) {
    Runtime::MainThreadId();
    const TModuleFile file(GetModuleHandleW(nullptr));
    ASSERT_TRUE(file.Loaded());
    auto* probe = new TChurnThread;  // its class's slot
    void** slot = ExecuteSlotOf(probe);
    probe->Start();
    probe->WaitFor();
    delete probe;
    const std::optional<uint32_t> slotInFile = file.AddressAt(slot);
    ASSERT_TRUE(slotInFile.has_value());
    ASSERT_EQ(SlotValue(slot), *slotInFile) << "the slot before the start-up";
    HMODULE kernel32 = GetModuleHandleA("kernel32.dll");
    HMODULE kernelbase = GetModuleHandleA("kernelbase.dll");
    void* const createThread = reinterpret_cast<void*>(GetProcAddress(kernel32, "CreateThread"));
    void* const queueWorkItem = reinterpret_cast<void*>(GetProcAddress(kernel32, "QueueUserWorkItem"));
    void* const remoteEx =
        kernelbase ? reinterpret_cast<void*>(GetProcAddress(kernelbase, "CreateRemoteThreadEx")) : nullptr;

    TChurn churn(3);
    const int rounds = 40;
    int hookedRounds = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        ZunExceptInit();
        ASSERT_TRUE(ThreadsHooked);
        auto* call = static_cast<uint8_t*>(CreateRemoteThreadHookPos);
        churn.AwaitStarts(2);  // the class is hooked again by now
        hookedRounds += SlotValue(slot) != *slotInFile;
        ZunExceptDone();
        churn.AwaitStarts(2);  // threads go on starting after the shut-down

        EXPECT_EQ(PatchCount(), 0);
        EXPECT_EQ(SlotValue(slot), *slotInFile) << "the thread class's slot";
        for (const TSiteInfo& s : RuntimeSites()) {
            ASSERT_NE(s.address, nullptr) << s.name;
            if (s.kind == skOperand) {
                EXPECT_EQ(*static_cast<uint32_t*>(s.address), file.AddressAt(s.address).value_or(0)) << s.name;
            } else {
                const size_t n = s.kind == skEntry ? 5 : 4;
                const auto* at = static_cast<const uint8_t*>(s.address);
                EXPECT_EQ(std::vector<uint8_t>(at, at + n), file.BytesAt(s.address, n)) << s.name;
            }
        }
        if (call && remoteEx) {
            int32_t rel;
            std::memcpy(&rel, call, 4);
            EXPECT_EQ(call + 4 + rel, remoteEx) << "the call inside CreateThread";
        }
        EXPECT_EQ(ImpCreateThread, createThread);
        EXPECT_EQ(ImpQueueUserWorkItem, queueWorkItem);
        if (HasFailure())
            break;
    }
    churn.Stop();
    EXPECT_EQ(hookedRounds, rounds) << "the class was hooked while armed";
    EXPECT_GT(churn.Started(), 4 * rounds);
}

// ---- the thread-name buffer ------------------------------------------------------------------------------------

// Writers and readers of the thread list go on while the buffer is closed and opened again under them: none meets
// an unmapped view or a closed mutex, and after the last close nothing of the buffer is left.
TEST(ThreadNameBuffer, ClosedAndOpenedAgainUnderItsWritersAndReaders) {
    struct TShared {
        std::atomic<bool> stop{false};
        std::atomic<long> calls{0};
    } shared;
    auto writer = [](void* p) WINAPI -> DWORD {
        auto* s = static_cast<TShared*>(p);
        const DWORD self = GetCurrentThreadId();
        for (long i = 0; !s->stop; ++i) {
            NameThread(self, i % 2 ? L"writer" : L"writer again");
            SetThreadInfo(self, nullptr, L"", L"TWriter", reinterpret_cast<void*>(0x1000 + i % 16), self);
            GetThreadInfoStr(self, true, nullptr, nullptr);
            FirstEnteredThreadId();
            if (i % 8 == 0)
                SetThreadInfo(self, nullptr, L"", L"", nullptr, 0);  // drops the record
            ++s->calls;
        }
        return 0;
    };
    const DWORD handlesBefore = [] {
        DWORD n = 0;
        GetProcessHandleCount(GetCurrentProcess(), &n);
        return n;
    }();
    ASSERT_EQ(ZunExceptBuf, nullptr);
    std::vector<HANDLE> writers;
    for (int i = 0; i < 4; ++i)
        writers.push_back(CreateThread(nullptr, 0, writer, &shared, 0, nullptr));
    const int rounds = 300;
    for (int round = 0; round < rounds; ++round) {
        ASSERT_TRUE(OpenZunExceptBuf());
        const long until = shared.calls + 4;
        while (shared.calls < until)
            Sleep(0);
        CloseZunExceptBuf();
        ASSERT_EQ(ZunExceptBuf, nullptr);
    }
    shared.stop = true;
    for (HANDLE h : writers) {
        EXPECT_EQ(WaitForSingleObject(h, 30000), WAIT_OBJECT_0);
        CloseHandle(h);
    }
    EXPECT_EQ(OpenFileMappingW(FILE_MAP_READ, FALSE, ObjectName(L"zunExceptThreadNameBuf").c_str()), nullptr);
    DWORD handlesAfter = 0;
    GetProcessHandleCount(GetCurrentProcess(), &handlesAfter);
    EXPECT_LE(handlesAfter, handlesBefore) << "handles of the buffer are left";
}

// The list keeps the order the threads were first entered in, so the last record is the first thread entered even
// after the main thread is renamed; a copy loaded later takes it as the process's main thread.
TEST(ThreadNameBuffer, ALaterCopyTakesTheFirstEnteredThreadAsMain) {
    Runtime::MainThreadId();
    ASSERT_TRUE(OpenZunExceptBuf());
    const DWORD main = GetCurrentThreadId();
    ASSERT_EQ(ProcessMainThreadId, main) << "this program's first thread";
    HANDLE stop = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE worker = CreateThread(
        nullptr, 0, [](void* e) WINAPI -> DWORD { return WaitForSingleObject(e, 30000); }, stop, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    const DWORD workerId = GetThreadId(worker);
    NameThread(workerId, L"worker");
    SetThreadInfo(workerId, worker, L"", L"TWorker", reinterpret_cast<void*>(0x1234), main);
    EXPECT_EQ(FirstEnteredThreadId(), main);
    NameThread(main, L"renamed main thread");
    EXPECT_EQ(FirstEnteredThreadId(), main) << "after the main thread was renamed";
    EXPECT_EQ(GetThreadInfoStr(main, true, nullptr, nullptr), L"renamed main thread ($" + Hex(main) + L")");

    HMODULE copy = LoadLibraryW(CopyPath().c_str());
    ASSERT_NE(copy, nullptr) << "ZunSecondCopy.dll in the copies' folder";
    auto state = reinterpret_cast<TZunCopyState>(reinterpret_cast<void*>(GetProcAddress(copy, "ZunCopyState")));
    ASSERT_NE(state, nullptr);
    TCopyState s{};
    state(&s);
    EXPECT_TRUE(s.bufferOpen);
    EXPECT_EQ(s.mainThreadId, main) << "the copy's main thread";
    FreeLibrary(copy);
    SetEvent(stop);
    WaitForSingleObject(worker, 30000);
    CloseHandle(worker);
    CloseHandle(stop);
    CloseZunExceptBuf();
}

// A block of that name that is not ours is refused; the main thread is then the runtime's.
TEST(ThreadNameBuffer, ARefusedBlockStillGivesTheMainThread) {
    ASSERT_EQ(ZunExceptBuf, nullptr);
    HANDLE foreign = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096,
                                        ObjectName(L"zunExceptThreadNameBuf").c_str());
    ASSERT_NE(foreign, nullptr);
    ASSERT_NE(GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));
    ProcessMainThreadId = 0;
    EXPECT_FALSE(OpenZunExceptBuf());
    EXPECT_EQ(ZunExceptBuf, nullptr);
    EXPECT_EQ(ProcessMainThreadId, Runtime::MainThreadId());
    EXPECT_NE(ProcessMainThreadId, 0u);
    CloseHandle(foreign);
}

// ---- what the shut-down gives back ------------------------------------------------------------------------------

void NoHandler(IZEException*, bool&) {}
void NoActionHandler(TExceptAction, IZEException*, bool&) {}
void NoMethod(void*, IZEException*, bool&) {}
void NoActionMethod(void*, TExceptAction, IZEException*, bool&) {}

TEST(ShutDown, FreesTheHandlerListsAndTheirSection) {
    ZunExceptInit();
    int object = 0;
    AddExceptHandler(&NoHandler, stDontSync, epCompleteReport);
    AddExceptHandlerOO({&NoMethod, &object}, stDontSync, epMainPhase);
    AddActionHandler(&NoActionHandler, stDontSync);
    AddActionHandlerOO({&NoActionMethod, &object}, stDontSync);
    AddHiddenHandler(&NoHandler, stDontSync);
    ASSERT_NE(HandlerSection(false), nullptr);
    ASSERT_TRUE(CompletePhaseHandlerExists());
    ASSERT_TRUE(HiddenHandlersExist());
    ZunExceptDone();
    EXPECT_EQ(HandlerSection(false), nullptr) << "the handler lists' section is left";
    // A section made afresh finds the lists empty.
    ASSERT_NE(HandlerSection(true), nullptr);
    EXPECT_FALSE(CompletePhaseHandlerExists());
    EXPECT_FALSE(HiddenHandlersExist());
    FreeHandlerSection();
}

// The open handles of this process whose object type has the given name (Wine answers 0 to GetProcessHandleCount:
// the handle values are probed).
int HandlesOfType(const wchar_t* type) {
    using TNtQueryObject = LONG(WINAPI*)(HANDLE, int, void*, ULONG, ULONG*);
    static const auto query = reinterpret_cast<TNtQueryObject>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "NtQueryObject")));
    int n = 0;
    DWORD flags;
    for (uintptr_t h = 4; query && h < 0x10000; h += 4) {
        if (!GetHandleInformation(reinterpret_cast<HANDLE>(h), &flags))
            continue;
        alignas(8) BYTE info[1024] = {};  // OBJECT_TYPE_INFORMATION: its name first
        ULONG got = 0;
        if (query(reinterpret_cast<HANDLE>(h), 2, info, sizeof info, &got) < 0)
            continue;
        const auto* name = reinterpret_cast<const UNICODE_STRING*>(info);
        n += name->Buffer && std::wstring(name->Buffer, name->Length / 2) == type;
    }
    return n;
}

// A copy's locks (its message-handler list's, its stack walker's, its symbol-map cache's) go with it.
TEST(ShutDown, ADllCopyLeavesNoMutexBehind) {
    ASSERT_TRUE(OpenZunExceptBuf());  // the program's share: the copies do not make the buffer each time
    HMODULE first = LoadLibraryW(CopyPath().c_str());
    ASSERT_NE(first, nullptr);
    FreeLibrary(first);
    const int before = HandlesOfType(L"Mutant");
    ASSERT_GT(before, 0) << "the thread-name buffer's two mutexes are counted";
    for (int i = 0; i < 5; ++i) {
        HMODULE copy = LoadLibraryW(CopyPath().c_str());
        ASSERT_NE(copy, nullptr);
        auto raise = reinterpret_cast<TZunCopyRaise>(reinterpret_cast<void*>(GetProcAddress(copy, "ZunCopyRaise")));
        ASSERT_NE(raise, nullptr);
        EXPECT_EQ(raise(i), i);
        FreeLibrary(copy);
    }
    EXPECT_EQ(HandlesOfType(L"Mutant"), before) << "mutexes of the freed copies are left";
    CloseZunExceptBuf();
}

TEST(StartUp, EmptiesTheLibrarysTemporaryFolder) {
    const std::wstring folder = GetZunTempPath();
    ASSERT_FALSE(folder.empty());
    const std::wstring left = folder + L"left from an earlier run.txt";
    HANDLE f = CreateFileW(left.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(f, INVALID_HANDLE_VALUE);
    CloseHandle(f);
    ZunExceptInit();
    EXPECT_EQ(GetFileAttributesW(left.c_str()), INVALID_FILE_ATTRIBUTES) << "the file is still there";
    ZunExceptDone();
    DeleteFileW(left.c_str());
}

}  // namespace
