// Pausing of threads while an exception is handled, inside one test program that carries the library's
// symbol-map resource (so the threads it creates are the library's). Workers count their rounds; a handler of the
// main phase, on the handler thread while the threads are held, watches the counts.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <vector>

#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/record/zunExceptStages.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptPause.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/road/zunExceptStart.h"

#include "PumpMessages.h"

namespace {

using TPeek = decltype(&PeekMessageW);
// The system's PeekMessageW itself, past the redirected import table.
TPeek RealPeekMessageW() {
    return reinterpret_cast<TPeek>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "PeekMessageW"));
}

enum TWorkKind { wkPeek, wkGet, wkBusy };

struct TWorker {
    TWorkKind kind;
    bool library;  // entered in the thread list with a creator in this program, else in kernel32
    std::atomic<LONG> rounds{0};
    std::atomic<bool> stop{false};
    HANDLE thread = nullptr;
    DWORD id = 0;
};

// One message call per round, each through the import table: a loop calling the system directly may keep the
// routine's address in a register, from before the redirection.
__attribute__((noinline)) void RetrieveOnce(TWorkKind kind) {
    MSG msg;
    switch (kind) {
        case wkPeek:
            PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
            break;
        case wkGet:
            PostThreadMessageW(GetCurrentThreadId(), WM_NULL, 0, 0);
            GetMessageW(&msg, nullptr, 0, 0);
            break;
        case wkBusy:  // never retrieves a message
            break;
    }
}

DWORD WINAPI WorkerLoop(void* p) {
    auto* w = static_cast<TWorker*>(p);
    while (!w->stop) {
        RetrieveOnce(w->kind);
        ++w->rounds;
        Sleep(1);
    }
    return 0;
}

void* ForeignCreator() {
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "Sleep"));
}

void Start(TWorker& w) {
    w.thread = CreateThread(nullptr, 0, &WorkerLoop, &w, 0, &w.id);
    ASSERT_NE(w.thread, nullptr);
    SetThreadInfo(w.id, w.thread, L"worker", L"", w.library ? reinterpret_cast<void*>(&WorkerLoop) : ForeignCreator(),
                  GetCurrentThreadId());
}

void Stop(TWorker& w) {
    w.stop = true;
    EXPECT_EQ(WaitForSingleObject(w.thread, 3000), WAIT_OBJECT_0);
    CloseHandle(w.thread);
}

// Waits until the worker has made `n` rounds since `from`; false only after a limit wide enough to mean a hang.
bool RoundsReach(const TWorker& w, LONG from, LONG n) {
    const DWORD start = GetTickCount();
    while (w.rounds - from < n) {
        if (GetTickCount() - start > 10000)
            return false;
        Sleep(5);
    }
    return true;
}

// Rounds made by each worker while those marked in `mustRun` make `n` rounds each.
std::vector<LONG> ProgressWhile(const std::vector<TWorker*>& workers, const std::vector<bool>& mustRun, LONG n) {
    std::vector<LONG> before;
    for (TWorker* w : workers)
        before.push_back(w->rounds);
    for (size_t i = 0; i < workers.size(); ++i)
        if (i < mustRun.size() && mustRun[i])
            RoundsReach(*workers[i], before[i], n);
    std::vector<LONG> made;
    for (size_t i = 0; i < workers.size(); ++i)
        made.push_back(workers[i]->rounds - before[i]);
    return made;
}

// What the main-phase handler saw while the threads were held.
std::vector<TWorker*> Watched;
std::vector<bool> MustRun;  // the watched workers that go on while the others are held
std::vector<LONG> HeldProgress;
std::vector<bool> Listed;
std::vector<DWORD> SuspendCounts;
std::atomic<DWORD> SyncThread{0};

void WatchWhileHeld(IZEException*, bool&) {
    ProgressWhile(Watched, MustRun, 21);  // time for the held ones to reach their next message call
    Listed.clear();
    SuspendCounts.clear();
    for (TWorker* w : Watched) {
        Listed.push_back(IsThreadHeld(w->id));
        SuspendCounts.push_back(SuspendThread(w->thread));  // the count before: never suspended by us
        ResumeThread(w->thread);
    }
    HeldProgress = ProgressWhile(Watched, MustRun, 21);
}

void RecordSyncThread(IZEException*, bool&) {
    SyncThread = GetCurrentThreadId();
}

class Pause : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ZunExceptInit(); }
    static void TearDownTestSuite() { ZunExceptDone(); }
    void SetUp() override {
        ASSERT_EQ(ProcessMainThreadId, GetCurrentThreadId());
        ClearAllHandlers();
        Watched.clear();
        MustRun.clear();
        HeldProgress.clear();
        ReceiveHandleExceptionProc = &ReceiveHandleException;
        IsProcessBlockedProc = &IsProcessBlocked;
    }
};

TEST_F(Pause, LibraryThreadsParkInTheirMessageCallsWhileTheRestRuns) {
    TWorker peek{wkPeek, true}, get{wkGet, true}, foreign{wkPeek, false}, busy{wkBusy, true};
    for (TWorker* w : {&peek, &get, &foreign, &busy})
        Start(*w);
    Watched = {&peek, &get, &foreign, &busy};
    MustRun = {false, false, true, true};
    AddExceptHandler(&WatchWhileHeld, stDontSync, epMainPhase);
    for (TWorker* w : Watched)
        ASSERT_TRUE(RoundsReach(*w, 0, 1));
    HandleException();  // on the main thread, which parks in its waiting loop meanwhile
    ASSERT_EQ(HeldProgress.size(), 4u);
    EXPECT_LE(HeldProgress[0], 1) << "PeekMessage worker";
    EXPECT_LE(HeldProgress[1], 1) << "GetMessage worker";
    EXPECT_GT(HeldProgress[2], 20) << "worker of a module without the resource";
    EXPECT_GT(HeldProgress[3], 20) << "worker that never retrieves messages";
    EXPECT_EQ(Listed, (std::vector<bool>{true, true, false, true}));
    EXPECT_EQ(SuspendCounts, (std::vector<DWORD>{0, 0, 0, 0})) << "pausing is cooperative";
    // Resumed after the handling.
    for (size_t i = 0; i < Watched.size(); ++i)
        EXPECT_TRUE(RoundsReach(*Watched[i], Watched[i]->rounds, 11)) << i;
    EXPECT_FALSE(IsThreadHeld(peek.id));
    for (TWorker* w : {&peek, &get, &foreign, &busy})
        Stop(*w);
}

TEST_F(Pause, AFrozenTypeExceptionOrABlockedProcessPausesNothing) {
    TWorker peek{wkPeek, true};
    Start(peek);
    Watched = {&peek};
    MustRun = {true};
    AddExceptHandler(&WatchWhileHeld, stDontSync, epMainPhase);
    HandleException(etFrozen, nullptr, nullptr, true, 0, 0, nullptr, esAntiFreezeCheck);
    ASSERT_EQ(HeldProgress.size(), 1u);
    EXPECT_GT(HeldProgress[0], 20);
    EXPECT_EQ(Listed, std::vector<bool>{false});
    // Blocked: the pipeline runs on the raising thread, and nothing is held.
    IsProcessBlockedProc = [](DWORD) { return true; };
    HeldProgress.clear();
    HandleException();
    ASSERT_EQ(HeldProgress.size(), 1u);
    EXPECT_GT(HeldProgress[0], 20);
    Stop(peek);
}

HANDLE Paused = nullptr;
std::atomic<bool> Resumed{false};
DWORD WINAPI PauseFor300ms(void*) {
    SuspendLibraryThreads(true, 0);
    SetEvent(Paused);
    Sleep(300);
    Resumed = true;
    SuspendLibraryThreads(false, 0);
    return 0;
}

TEST_F(Pause, TheMainThreadParksOnThePokeMessageUntilTheResume) {
    Paused = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Resumed = false;
    HANDLE pauser = CreateThread(nullptr, 0, &PauseFor300ms, nullptr, 0, nullptr);
    ASSERT_NE(pauser, nullptr);
    ASSERT_EQ(WaitForSingleObject(Paused, 10000), WAIT_OBJECT_0);
    // Retrieved past the hooks, so that only the poke's handler can park this thread.
    const TPeek peek = RealPeekMessageW();
    bool poked = false;
    MSG msg;
    while (!poked && peek(&msg, nullptr, 0, 0, PM_REMOVE)) {
        poked = msg.hwnd == FireHandlersWnd && msg.message == FireHandlersMsg && msg.wParam == 1;
        DispatchMessageW(&msg);
    }
    EXPECT_TRUE(poked);
    EXPECT_TRUE(Resumed) << "the poke returned before the resume";
    EXPECT_EQ(WaitForSingleObject(pauser, 10000), WAIT_OBJECT_0);
    CloseHandle(pauser);
    CloseHandle(Paused);
}

DWORD WINAPI RaiseOnWorker(void*) {
    HandleException();
    return 0;
}

TEST_F(Pause, ASynchronisedHandlerStillRunsOnTheHeldMainThread) {
    SyncThread = 0;
    AddExceptHandler(&RecordSyncThread, stTrySyncCallOnSuccess, epMainPhase);
    HANDLE raiser = CreateThread(nullptr, 0, &RaiseOnWorker, nullptr, 0, nullptr);
    ASSERT_NE(raiser, nullptr);
    const DWORD start = GetTickCount();
    while (WaitForSingleObject(raiser, 0) == WAIT_TIMEOUT && GetTickCount() - start < 5000)
        Pump(20);
    EXPECT_EQ(WaitForSingleObject(raiser, 0), WAIT_OBJECT_0);
    CloseHandle(raiser);
    EXPECT_EQ(SyncThread, GetCurrentThreadId());
}

int* volatile NullTarget = nullptr;
__attribute__((noinline)) void WriteToNull() {
    *NullTarget = 1;
}
void FaultingHandler(IZEException*, bool&) {
    WriteToNull();
}
void FaultingLayOut(IZEException*, IZEFields*) {
    WriteToNull();
}
bool FaultingShow(IZEException*) {
    WriteToNull();
    return true;
}

struct TFaultWatch {
    HANDLE raiser;
    std::atomic<bool> answered{false};
};

// Waits for the raiser's end, then asks the main thread's handler window for an answer; a main thread left parked
// is let go afterwards, so that the test goes on either way.
DWORD WINAPI AskTheMainThread(void* p) {
    auto* w = static_cast<TFaultWatch*>(p);
    if (WaitForSingleObject(w->raiser, 10000) != WAIT_OBJECT_0)
        return 1;
    DWORD_PTR answer = 0;
    w->answered = SendMessageTimeoutW(FireHandlersWnd, WM_NULL, 0, 0, SMTO_NORMAL, 5000, &answer) != 0;
    if (!w->answered)
        SuspendLibraryThreads(false, 0);
    return 0;
}

TEST_F(Pause, AFaultDuringHandlingStillResumesTheThreadsAndFreesTheRecord) {
    const auto savedLayOut = ZEExceptStages.layOutSections;
    const auto savedShow = ZEExceptStages.showException;
    const bool detectConsole = DetectConsole;
    DetectConsole = false;  // the test program is a console program: shown as a windowed program is
    struct TCase {
        const char* where;
        TExceptHandler handler;
        void (*layOut)(IZEException*, IZEFields*);
        bool (*show)(IZEException*);
    } cases[] = {
        {"a handler of the main phase", &FaultingHandler, savedLayOut, savedShow},
        {"the report's layout", nullptr, &FaultingLayOut, savedShow},
        {"the showing (after the handlers)", nullptr, savedLayOut, &FaultingShow},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.where);
        ClearAllHandlers();
        if (c.handler)
            AddExceptHandler(c.handler, stDontSync, epMainPhase);
        AddExceptHandler(&RecordSyncThread, stDontSync, epPostProcessing);
        SyncThread = 0;
        ZEExceptStages.layOutSections = c.layOut;
        ZEExceptStages.showException = c.show;
        const int records = LiveExceptionRecords();
        TFaultWatch watch;
        watch.raiser = CreateThread(nullptr, 0, &RaiseOnWorker, nullptr, 0, nullptr);
        ASSERT_NE(watch.raiser, nullptr);
        HANDLE asker = CreateThread(nullptr, 0, &AskTheMainThread, &watch, 0, nullptr);
        ASSERT_NE(asker, nullptr);
        // This thread serves its messages meanwhile (and parks in them while it is held).
        while (WaitForSingleObject(asker, 0) == WAIT_TIMEOUT)
            Pump(20);
        CloseHandle(asker);
        ZEExceptStages.layOutSections = savedLayOut;
        ZEExceptStages.showException = savedShow;
        EXPECT_EQ(WaitForSingleObject(watch.raiser, 0), WAIT_OBJECT_0);
        CloseHandle(watch.raiser);
        EXPECT_TRUE(watch.answered) << "the main thread stayed parked";
        EXPECT_FALSE(IsThreadHeld(GetCurrentThreadId()));
        EXPECT_EQ(SyncThread, HandleExceptionTid.load()) << "the post-processing handler did not run";
        EXPECT_EQ(LiveExceptionRecords(), records) << "the record was not freed";
    }
    DetectConsole = detectConsole;
}

DWORD WINAPI PauseOnly(void*) {
    SuspendLibraryThreads(true, 0);
    return 0;
}
DWORD WINAPI ResumeOnly(void*) {
    SuspendLibraryThreads(false, 0);
    return 0;
}
void RunOnThread(LPTHREAD_START_ROUTINE routine) {
    HANDLE t = CreateThread(nullptr, 0, routine, nullptr, 0, nullptr);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(WaitForSingleObject(t, 3000), WAIT_OBJECT_0);
    CloseHandle(t);
}

TEST_F(Pause, ALateParkerDoesNotWaitAfterTheResumeAndTheLoaderLockOwnerNeverParks) {
    TWorker late{wkBusy, true};
    Start(late);
    RunOnThread(&PauseOnly);
    EXPECT_TRUE(IsThreadHeld(late.id));
    // The loader lock's owner, held, goes on.
    BYTE* peb;
    asm("movl %%fs:0x30, %0" : "=r"(peb));
    auto* loaderLock = *reinterpret_cast<RTL_CRITICAL_SECTION**>(peb + 0xA0);
    ASSERT_NE(loaderLock, nullptr);
    HANDLE resumer = CreateThread(nullptr, 0, &ResumeOnly, nullptr, CREATE_SUSPENDED, nullptr);
    EnterCriticalSection(loaderLock);
    DWORD start = GetTickCount();
    PauseMeEventually();
    EXPECT_LT(GetTickCount() - start, 5000u) << "parked";
    LeaveCriticalSection(loaderLock);
    ResumeThread(resumer);
    EXPECT_EQ(WaitForSingleObject(resumer, 3000), WAIT_OBJECT_0);
    CloseHandle(resumer);
    // The worker was listed but reaches its message call only now: it does not wait.
    late.kind = wkPeek;
    EXPECT_TRUE(RoundsReach(late, late.rounds, 11));
    start = GetTickCount();
    PauseMeEventually();  // the main thread, likewise
    EXPECT_LT(GetTickCount() - start, 5000u) << "parked";
    Stop(late);
}

TEST_F(Pause, AnotherCopysHandlerThreadWatcherAndTraceThreadAreNeverHeld) {
    // Threads a second copy of the library made in a module with the resource: listed by their creator, yet the
    // copy's own threads must go on handling its exceptions while this copy's box is up.
    const DWORD self = GetCurrentThreadId();
    for (const wchar_t* name : {L"zunExcept - HandleExceptionThread", L"zunExcept - AntiFreezeThread",
                                L"zunExcept - TraceProcessThread", L"worker"}) {
        TWorker w{wkPeek, true};
        Start(w);
        SetThreadInfo(w.id, w.thread, name, L"", reinterpret_cast<void*>(&WorkerLoop), self);
        RunOnThread(&PauseOnly);
        EXPECT_EQ(IsThreadHeld(w.id), std::wstring(name) == L"worker") << name;
        RunOnThread(&ResumeOnly);
        Stop(w);
    }
}

DWORD AskedThread = 0;
std::atomic<bool> AskedAnswer{true};
HANDLE Answered = nullptr;
DWORD WINAPI AskIsLibraryThread(void*) {
    AskedAnswer = IsLibraryThread(AskedThread);
    SetEvent(Answered);
    return 0;
}

TEST_F(Pause, LibraryThreadsAreThoseCreatedFromAModuleWithTheSymbolResource) {
    const DWORD self = GetCurrentThreadId();
    struct TCase {
        void* creator;
        bool library;
    } cases[] = {
        {reinterpret_cast<void*>(&WorkerLoop), true},  // this program carries "EXCEPT" of type "ZUN"
        {ForeignCreator(), false},                     // kernel32 does not
        {reinterpret_cast<void*>(0x10), false},        // nothing mapped there
    };
    TWorker w{wkBusy, true};
    Start(w);
    for (const TCase& c : cases) {
        SetThreadInfo(w.id, w.thread, L"worker", L"", c.creator, self);
        EXPECT_EQ(IsLibraryThread(w.id), c.library) << c.creator;
    }
    Stop(w);
    EXPECT_FALSE(IsLibraryThread(0x7FFFFFF0)) << "no entry";
    // The thread list's mutex held elsewhere: the answer is false after 50 ms.
    SetThreadInfo(self, nullptr, L"main thread", L"", reinterpret_cast<void*>(&WorkerLoop), self);
    EXPECT_TRUE(IsLibraryThread(self));
    ASSERT_EQ(WaitForSingleObject(ZunExceptBuf->threadNamesMutex, 0), WAIT_OBJECT_0);
    AskedThread = self;
    AskedAnswer = true;
    // The asking thread's own list entry is dropped at its end, which waits for the mutex: wait for its answer,
    // not for its end, while the mutex is held.
    Answered = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE asker = CreateThread(nullptr, 0, &AskIsLibraryThread, nullptr, 0, nullptr);
    ASSERT_NE(asker, nullptr);
    EXPECT_EQ(WaitForSingleObject(Answered, 3000), WAIT_OBJECT_0);
    ReleaseMutex(ZunExceptBuf->threadNamesMutex);
    EXPECT_EQ(WaitForSingleObject(asker, 3000), WAIT_OBJECT_0);
    CloseHandle(asker);
    CloseHandle(Answered);
    EXPECT_FALSE(AskedAnswer);
    SetThreadInfo(self, nullptr, L"main thread", L"", nullptr, 0);
}

TEST_F(Pause, TheFirstPauseRedirectsTheMessageCallsOfTheProgramsImportTable) {
    RunOnThread(&PauseOnly);
    RunOnThread(&ResumeOnly);
    ASSERT_TRUE(MessageHooksArmed());
    // The import cells, read through the program's own declarations.
    EXPECT_EQ(reinterpret_cast<void*>(&PeekMessageW), reinterpret_cast<void*>(&PeekMessageCallbackW));
    EXPECT_EQ(reinterpret_cast<void*>(&GetMessageW), reinterpret_cast<void*>(&GetMessageCallbackW));
    EXPECT_EQ(reinterpret_cast<void*>(&PeekMessageA), reinterpret_cast<void*>(&PeekMessageCallbackA));
    EXPECT_EQ(reinterpret_cast<void*>(&GetMessageA), reinterpret_cast<void*>(&GetMessageCallbackA));
    // The callbacks pass the call on.
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
    PostThreadMessageW(GetCurrentThreadId(), WM_APP, 5, 6);
    ASSERT_TRUE(PeekMessageCallbackW(&msg, nullptr, WM_APP, WM_APP, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 5u);
    CloseMessageHooks();
    EXPECT_EQ(reinterpret_cast<void*>(&PeekMessageW), reinterpret_cast<void*>(RealPeekMessageW()));
    InitMessageHooks();
}

}  // namespace
