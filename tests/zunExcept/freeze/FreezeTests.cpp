// The freeze watcher: the interval rule as a table, then the live watcher of the test program (started by the
// library's start-up from its settings: 300 ms, pings every 30 ms) against a main thread that sleeps (frozen)
// or pumps (answering). Reports are caught where the handler thread would run the pipeline.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "Runtime/System.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/record/zunExceptSections.h"
#include "zunExcept/road/zunExceptFreeze.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/support/zunTools.h"

#include "PumpMessages.h"

namespace {

TEST(FreezeRule, SixtySecondsGiveReportsAfter6sThen9sThen13_5sPings) {
    struct TReport {
        uint32_t interval;  // of the ten pings before the report
        uint64_t at;        // ms since the watcher started
    } expected[] = {{6000, 60000}, {9000, 150000}, {13500, 285000}, {20250, 487500}};
    TFreezeCount count{FirstFreezeInterval(60000), 0};
    uint64_t now = 0;
    for (const TReport& r : expected) {
        for (uint32_t ping = 1; ping <= CFreezePings; ++ping) {
            EXPECT_EQ(count.interval, r.interval);
            now += count.interval;
            EXPECT_EQ(CountFreezePing(count, 60000, false), ping == CFreezePings) << ping;
        }
        EXPECT_EQ(now, r.at);
        FreezeReported(count);
        EXPECT_EQ(count.unanswered, 0u);
    }
    // One answer brings back the first interval and a fresh count.
    count.unanswered = 7;
    EXPECT_FALSE(CountFreezePing(count, 60000, true));
    EXPECT_EQ(count.interval, 6000u);
    EXPECT_EQ(count.unanswered, 0u);
}

TEST(FreezeRule, TheIntervalIsAtLeast10msAndNeverWrapsOrBecomesInfinite) {
    struct TCase {
        uint32_t timeout, interval;
    } cases[] = {{0, 10}, {9, 10}, {99, 10}, {100, 10}, {250, 25}, {300, 30}, {60000, 6000}, {0xFFFFFFFF, 429496729}};
    for (const TCase& c : cases)
        EXPECT_EQ(FirstFreezeInterval(c.timeout), c.interval) << c.timeout;
    EXPECT_EQ(NextFreezeInterval(10), 15u);
    EXPECT_EQ(NextFreezeInterval(11), 16u);  // integer halves
    uint32_t interval = FirstFreezeInterval(0xFFFFFFFF);
    for (int i = 0; i < 100; ++i) {
        const uint32_t next = NextFreezeInterval(interval);
        EXPECT_GE(next, interval);
        EXPECT_LE(next, CMaxFreezeInterval);
        interval = next;
    }
    EXPECT_EQ(interval, CMaxFreezeInterval);
}

// ---- the live watcher ----------------------------------------------------------------------------------------

struct TReport {
    DWORD thread;
    TExceptType type;
    TExceptSource source;
    bool canContinue;
    void* object;
    DWORD tick;
    uint32_t interval;  // the reporting watcher's interval at the report
};

CRITICAL_SECTION ReportsLock;
std::vector<TReport> Reports;
TAntiFreeze* Second = nullptr;  // a second watcher, standing for another copy of the library
DWORD HoldRequestMs = 0;        // how long a manual request keeps its raiser waiting
bool PausedDuringRequest = false;
HANDLE HoldFrozenReports = nullptr;  // set: the handler keeps each frozen report until it is signalled

void CaptureRequest(const THandleExceptionParams& r) {
    if (r.source != esAntiFreezeCheck) {
        PausedDuringRequest = AntiFreeze.Paused();
        Sleep(HoldRequestMs);
        return;
    }
    const TAntiFreeze& w = Second && r.callingThreadId == Second->ThreadId() ? *Second : AntiFreeze;
    EnterCriticalSection(&ReportsLock);
    Reports.push_back(
        {r.callingThreadId, r.exceptType, r.source, r.canContinue, r.exceptObject, GetTickCount(), w.Interval()});
    LeaveCriticalSection(&ReportsLock);
    if (HoldFrozenReports)
        WaitForSingleObject(HoldFrozenReports, 30000);
}

std::vector<TReport> TakeReports() {
    EnterCriticalSection(&ReportsLock);
    std::vector<TReport> r;
    r.swap(Reports);
    LeaveCriticalSection(&ReportsLock);
    return r;
}

// The main thread stays frozen (no messages) until `count` reports have come, or `limit` ms at the most: a loaded
// machine delays the watcher, so a fixed sleep would count too early.
std::vector<TReport> SleepForReports(size_t count, DWORD limit = 5000) {
    std::vector<TReport> all;
    for (const DWORD start = GetTickCount();;) {
        for (const TReport& r : TakeReports())
            all.push_back(r);
        if (all.size() >= count || GetTickCount() - start >= limit)
            return all;
        Sleep(5);
    }
}

constexpr uint32_t CTimeout = 300;  // the test program's settings
constexpr uint32_t CInterval = CTimeout / 10;

class Freeze : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        InitializeCriticalSection(&ReportsLock);
        // No start-up object names the main thread here: the first thread to ask would become it, the watcher too.
        Runtime::SetMainThreadId(GetCurrentThreadId());
        ZunExceptInit();  // the start-up: settings with the watcher on
        ReceiveHandleExceptionProc = &CaptureRequest;
    }
    static void TearDownTestSuite() { ZunExceptDone(); }
    void SetUp() override {
        ASSERT_TRUE(AntiFreeze.Running());
        HoldRequestMs = 0;
        Pump(3 * CInterval);  // answered: a fresh count at the first interval
        TakeReports();
    }
};

TEST_F(Freeze, StartUpRunsOneNamedWatcherWithTheSettingsTimeout) {
    EXPECT_EQ(FreezeTimeout, CTimeout);
    EXPECT_EQ(AntiFreeze.Interval(), CInterval);
    EXPECT_EQ(AntiFreezeTid, AntiFreeze.ThreadId());
    EXPECT_EQ(AntiFreezeWnd(), MsgHandlerWindow());
    EXPECT_NE(AntiFreezeMsg(), 0u);
    EXPECT_EQ(GetThreadInfoStr(AntiFreeze.ThreadId(), true, nullptr, nullptr).find(L"zunExcept - AntiFreezeThread"),
              0u);
    EXPECT_EQ(GetThreadInfoStr(AntiFreeze.ThreadId(), false, nullptr, nullptr), L"");  // hidden in reports
    HANDLE watcher = OpenThread(THREAD_QUERY_INFORMATION, FALSE, AntiFreeze.ThreadId());
    EXPECT_EQ(GetThreadPriority(watcher), THREAD_PRIORITY_HIGHEST);
    CloseHandle(watcher);
}

TEST_F(Freeze, AnsweringMainThreadIsNeverReported) {
    Pump(4 * CTimeout);
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_LT(AntiFreeze.Unanswered(), 3u);
}

TEST_F(Freeze, FrozenMainThreadIsReportedAfterTenPingsThenAtIntervalsOneAndAHalfTimesLonger) {
    const DWORD start = GetTickCount();
    const std::vector<TReport> reports = SleepForReports(3);  // three series: 300 + 450 + 675 ms
    ASSERT_GE(reports.size(), 3u);
    const uint32_t intervals[] = {CInterval, CInterval * 3 / 2, CInterval * 9 / 4};
    DWORD last = start;
    for (size_t i = 0; i < 3; ++i) {
        const TReport& r = reports[i];
        EXPECT_EQ(r.thread, AntiFreeze.ThreadId());
        EXPECT_EQ(r.type, etFrozen);
        EXPECT_EQ(r.source, esAntiFreezeCheck);
        EXPECT_TRUE(r.canContinue);
        EXPECT_EQ(r.object, nullptr);
        EXPECT_EQ(r.interval, intervals[i]) << i;
        // Nine whole intervals at least lie between two reports (the first ping may have been sent before).
        EXPECT_GE(r.tick - last, 9 * intervals[i]) << i;
        EXPECT_LT(r.tick - last, 4 * CFreezePings * intervals[i] + 300) << i;
        last = r.tick;
    }
}

TEST_F(Freeze, OneAnsweredPingResetsTheCountAndTheInterval) {
    ASSERT_EQ(SleepForReports(1).size(), 1u);  // one report: the interval grew
    Sleep(CInterval / 3);
    EXPECT_EQ(AntiFreeze.Interval(), CInterval * 3 / 2);
    Pump(3 * CInterval);  // answers
    EXPECT_EQ(AntiFreeze.Interval(), CInterval);
    Sleep(CTimeout * 3 / 4);  // fewer than ten pings since the answer
    EXPECT_TRUE(TakeReports().empty());
    EXPECT_GT(AntiFreeze.Unanswered(), 0u);
    Pump(2 * CInterval);
    EXPECT_EQ(AntiFreeze.Unanswered(), 0u);
    const std::vector<TReport> reports = SleepForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].interval, CInterval);
}

TEST_F(Freeze, NestedPausesResumeTheWatcherOnlyAfterTheLast) {
    PauseFreezeCheck(true);
    PauseFreezeCheck(true);
    PauseFreezeCheck(false);
    EXPECT_TRUE(AntiFreeze.Paused());
    Sleep(2 * CTimeout);
    EXPECT_TRUE(TakeReports().empty());
    PauseFreezeCheck(false);
    EXPECT_FALSE(AntiFreeze.Paused());
    PauseFreezeCheck(false);  // one resume too many changes nothing
    EXPECT_FALSE(AntiFreeze.Paused());
    EXPECT_EQ(SleepForReports(1).size(), 1u);
}

DWORD WINAPI RaiseOnWorker(void*) {
    HandleException();
    return 0;
}

TEST_F(Freeze, TheWatcherRestsWhileARaisingThreadWaitsForItsHandling) {
    HoldRequestMs = 2 * CTimeout;  // the box is up
    HANDLE worker = CreateThread(nullptr, 0, &RaiseOnWorker, nullptr, 0, nullptr);
    ASSERT_NE(worker, nullptr);
    Sleep(2 * CTimeout + CTimeout / 2);  // the main thread blocked all the while
    EXPECT_EQ(WaitForSingleObject(worker, 2000), WAIT_OBJECT_0);
    CloseHandle(worker);
    EXPECT_TRUE(PausedDuringRequest);
    EXPECT_FALSE(AntiFreeze.Paused());
    EXPECT_TRUE(TakeReports().empty());
    // On the main thread too, the pause ends with the wait.
    PausedDuringRequest = false;
    HoldRequestMs = CInterval;
    HandleException();
    EXPECT_TRUE(PausedDuringRequest);
    EXPECT_FALSE(AntiFreeze.Paused());
}

LRESULT CALLBACK RecordAnswer(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_NULL && wParam == CFreezeAnswer && static_cast<WPARAM>(lParam) == CFreezeAnswer)
        SetWindowLongPtrW(window, GWLP_USERDATA, 1);
    return DefWindowProcW(window, message, wParam, lParam);
}

TEST_F(Freeze, APingNamingAWindowIsAnsweredToThatWindowOnceTheMainThreadAnswers) {
    WNDCLASSW wc{};
    wc.lpfnWndProc = &RecordAnswer;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"FreezeAnswerTarget";
    RegisterClassW(&wc);
    HWND box = CreateWindowW(L"FreezeAnswerTarget", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(PostMessageW(AntiFreezeWnd(), AntiFreezeMsg(), reinterpret_cast<WPARAM>(box), 0));
    EXPECT_EQ(GetWindowLongPtrW(box, GWLP_USERDATA), 0);
    Pump(2 * CInterval);
    EXPECT_EQ(GetWindowLongPtrW(box, GWLP_USERDATA), 1);
    DestroyWindow(box);
}

TEST_F(Freeze, TwoWatchersInOneProcessReportOnceAndTheSecondTakesOverWhenTheFirstStops) {
    TAntiFreeze second;
    Second = &second;
    ASSERT_TRUE(second.Init(CTimeout, false));
    std::vector<TReport> reports = SleepForReports(2);  // first series 300 ms, second 450 ms, third 675 ms
    ASSERT_EQ(reports.size(), 2u);
    for (const TReport& r : reports)
        EXPECT_EQ(r.thread, AntiFreeze.ThreadId());

    CloseAntiFreeze();  // the copy that owned the watcher goes
    EXPECT_FALSE(AntiFreeze.Running());
    EXPECT_EQ(AntiFreezeTid, 0u);
    reports = SleepForReports(1);
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].thread, second.ThreadId());

    InitAntiFreeze();  // waits behind the second now
    ASSERT_TRUE(AntiFreeze.Running());
    HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, second.ThreadId());
    ASSERT_NE(thread, nullptr);
    second.Close();
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u) << "stopped, not terminated";
    CloseHandle(thread);
    Second = nullptr;
}

TEST_F(Freeze, CloseStopsAPausedOrWaitingWatcherAtOnceAndStartAgainWorks) {
    // Paused.
    PauseFreezeCheck(true);
    HANDLE thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, AntiFreeze.ThreadId());
    ASSERT_NE(thread, nullptr);
    CloseAntiFreeze();
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    DWORD code = 1;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u) << "ended by itself, not terminated";
    CloseHandle(thread);
    EXPECT_FALSE(AntiFreeze.Paused());
    PauseFreezeCheck(true);  // without a watcher: nothing
    EXPECT_FALSE(AntiFreeze.Paused());

    // Waiting for the process's watcher mutex, held here.
    ASSERT_EQ(WaitForSingleObject(ZunExceptBuf->antiFreezeMutex, 0), WAIT_OBJECT_0);
    InitAntiFreeze();
    Sleep(2 * CTimeout);
    EXPECT_TRUE(TakeReports().empty());
    thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, AntiFreeze.ThreadId());
    ASSERT_NE(thread, nullptr);
    CloseAntiFreeze();
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    code = 1;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u) << "ended by itself, not terminated";
    CloseHandle(thread);
    ReleaseMutex(ZunExceptBuf->antiFreezeMutex);

    // Waiting for its frozen report, which the handler holds: the stop ends that wait too.
    HANDLE hold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(hold, nullptr);
    HoldFrozenReports = hold;
    InitAntiFreeze();
    thread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, AntiFreeze.ThreadId());
    ASSERT_NE(thread, nullptr);
    EXPECT_EQ(SleepForReports(1).size(), 1u);
    const DWORD start = GetTickCount();
    CloseAntiFreeze();
    EXPECT_LT(GetTickCount() - start, 15000u) << "not behind the held report";
    EXPECT_EQ(WaitForSingleObject(thread, 5000), WAIT_OBJECT_0);
    code = 1;
    EXPECT_TRUE(GetExitCodeThread(thread, &code));
    EXPECT_EQ(code, 0u) << "ended by itself, not terminated";
    CloseHandle(thread);
    SetEvent(hold);
    HoldFrozenReports = nullptr;
    Pump(3 * CInterval);  // the handler lets the report go (the event stays: it may still be waking on it)

    InitAntiFreeze();
    EXPECT_FALSE(AntiFreeze.Init(CTimeout, true)) << "one watcher per copy";
    EXPECT_EQ(SleepForReports(1).size(), 1u);
}

bool ProcessBlocked(DWORD) {
    return true;
}

DWORD WINAPI LetReportsGoLater(void* hold) {
    Sleep(3000);
    SetEvent(hold);
    return 0;
}

// The shut-down's wait for the frozen reports handed to the handler thread, with one of them held there: it lasts
// until the report is let go; with the process blocked (a DLL copy closing under the loader lock, which the handling
// might need) it does not wait at all. The hang guard it ends at otherwise is 15 s.
TEST_F(Freeze, TheShutDownWaitsForAFrozenReportInHandUnlessTheProcessIsBlocked) {
    struct TCase {
        const char* name;
        bool blocked;
        DWORD minMs, maxMs;  // the wait's length
    } cases[] = {
        {"the report is let go after 3 s", false, 2900, 30000},
        {"blocked", true, 0, 2000},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        HANDLE hold = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        ASSERT_NE(hold, nullptr);
        HoldFrozenReports = hold;
        ASSERT_EQ(SleepForReports(1).size(), 1u);
        CloseAntiFreeze();  // ends the watcher's own wait; the report stays with the handler thread
        HANDLE later = CreateThread(nullptr, 0, &LetReportsGoLater, hold, 0, nullptr);
        ASSERT_NE(later, nullptr);
        if (c.blocked)
            IsProcessBlockedProc = &ProcessBlocked;
        const DWORD start = GetTickCount();
        WaitForFrozenRequests();
        const DWORD took = GetTickCount() - start;
        IsProcessBlockedProc = &IsProcessBlocked;
        EXPECT_GE(took, c.minMs);
        EXPECT_LT(took, c.maxMs);
        WaitForSingleObject(later, 5000);
        CloseHandle(later);
        WaitForFrozenRequests();  // the report ended: at once
        HoldFrozenReports = nullptr;
        Pump(3 * CInterval);
        CloseHandle(hold);
        InitAntiFreeze();
        ASSERT_TRUE(AntiFreeze.Running());
        Pump(3 * CInterval);
        TakeReports();
    }
}

using TCopyWatcher = void(__cdecl*)(LONG* reports, DWORD* threadId);

std::wstring BesideThisProgram(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + name;
}

TEST_F(Freeze, ASecondCopyInADllWaitsForTheProgramsWatcherAndTakesOverWhenItStops) {
    HMODULE copy = LoadLibraryW(BesideThisProgram(L"ZunFreezeCopy.dll").c_str());
    ASSERT_NE(copy, nullptr);
    auto watcher = reinterpret_cast<TCopyWatcher>(GetProcAddress(copy, "ZunFreezeCopyWatcher"));
    ASSERT_NE(watcher, nullptr);
    LONG copyReports = -1;
    DWORD copyTid = 0;
    watcher(&copyReports, &copyTid);
    ASSERT_NE(copyTid, 0u) << "the copy started a watcher of its own";
    EXPECT_NE(copyTid, AntiFreeze.ThreadId());

    EXPECT_EQ(SleepForReports(2).size(), 2u);  // frozen: two series of the program's watcher
    watcher(&copyReports, &copyTid);
    EXPECT_EQ(copyReports, 0) << "one watcher per process";

    CloseAntiFreeze();  // the program's watcher goes: the copy's takes over
    Sleep(CTimeout + 3 * CInterval);
    watcher(&copyReports, &copyTid);
    EXPECT_EQ(copyReports, 1);
    EXPECT_TRUE(TakeReports().empty());

    InitAntiFreeze();  // waits behind the copy's now
    Pump(3 * CInterval);
    HANDLE copyThread = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, copyTid);
    ASSERT_NE(copyThread, nullptr);
    FreeLibrary(copy);  // the copy's watcher stops with its copy, under the loader lock
    EXPECT_EQ(GetModuleHandleW(L"ZunFreezeCopy.dll"), nullptr);
    // It leaves the library's code and ends once the loader lock is free; it is never killed while it waits for
    // the lock (a killed waiter would leave the lock counted as held for ever).
    EXPECT_EQ(WaitForSingleObject(copyThread, 2000), WAIT_OBJECT_0);
    DWORD code = 1;
    GetExitCodeThread(copyThread, &code);
    EXPECT_EQ(code, 0u) << "killed";
    CloseHandle(copyThread);
    EXPECT_FALSE(IsProcessBlocked(0)) << "the loader lock is free";
    Pump(3 * CInterval);
    TakeReports();
    Sleep(CTimeout + 3 * CInterval);
    const std::vector<TReport> reports = TakeReports();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0].thread, AntiFreeze.ThreadId());
}

}  // namespace
