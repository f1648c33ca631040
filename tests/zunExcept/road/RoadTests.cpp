// The exception road inside one process: the entry and its handler thread, the pipeline's filters and
// phases, handler firing (also synchronised on the main thread), the blocked path and the entry patch.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Runtime/AppExceptions.h"
#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "zunExcept/box/zunExceptShow.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVBitmap.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/record/zunExceptPlugins.h"
#include "zunExcept/record/zunExceptSections.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptFilter.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptIntercept.h"
#include "zunExcept/road/zunExceptLast.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/road/zunExceptSites.h"
#include "zunExcept/road/zunExceptStart.h"

// Exercises the exception road inside one process through gtest. The fixture starts the box
// stages, the road, the settings reference, the handler thread and the handler firing once for the
// suite. Each test first resets handlers, filters, recorded events and the three procedure hooks.
// Test handlers append a code and a thread id to a shared event list under a critical section, and
// tests compare that list with the order and threads they expect. Several tests replace
// ReceiveHandleExceptionProc with lambdas that block on events, and post quit messages beforehand
// to end the main thread's wait early.
extern "C" void Rt_AppHandleException(void* sender);

// At global scope: the report names classes without their namespace.
class EDerivedRange : public ERangeError {
  public:
    using ERangeError::ERangeError;
};

namespace {

// Runs `body` with the object of a thrown exception while it is in flight.
template <typename E, typename F>
void WithThrown(const E& e, F body) {
    // Throwing a copy and catching it with catch (...) makes the object the current exception, so
    // CurrentExceptionObject can hand it to body. The pointer is only usable inside this catch
    // block, because the object is destroyed when the block ends.
    try {
        throw e;
    } catch (...) {
        // The type out-parameter is filled but not passed on; body only receives the object
        // pointer.
        const std::type_info* type = nullptr;
        body(Runtime::CurrentExceptionObject(&type));
    }
}

// One handler call as the tests see it: the code from the field comment plus the thread that ran
// it, so tests can check both order and thread.
struct TEvent {
    int phase;  // phase for exception handlers, 100 + action for actions, 200 for hidden
    DWORD thread;
};
// Written from the handler thread, the main thread and worker threads. Every access goes through
// EventsLock, which SetUpTestSuite initialises before any handler can record.
std::vector<TEvent> Events;
CRITICAL_SECTION EventsLock;
// Indexed by exc->GetPhase(), so any phase used with PhaseHandler must stay below 5. SetUp zeroes
// all entries before each test.
bool HandleInPhase[5] = {};

// The lock keeps concurrent pushes from the handler thread and the main thread from corrupting the
// vector.
void Record(int what) {
    EnterCriticalSection(&EventsLock);
    Events.push_back({what, GetCurrentThreadId()});
    LeaveCriticalSection(&EventsLock);
}

// Records first, then marks the exception handled if the test asked for that phase. With
// HandleInPhase[epQuickFiltering] set, the quick-filtering call records once and no later phase is
// expected to run.
void PhaseHandler(IZEException* exc, bool& handled) {
    Record(exc->GetPhase());
    if (HandleInPhase[exc->GetPhase()])
        handled = true;
}
// Action codes are offset by 100 to keep them apart from phase codes; eaContinueApplication is
// recorded as 100 + eaContinueApplication.
void ActionHandler(TExceptAction action, IZEException*, bool&) {
    Record(100 + action);
}
void HiddenHandler(IZEException*, bool&) {
    Record(200);
}
// A C++ exception escaping a handler; the tests expect it to end only this handler's call.
void ThrowingHandler(IZEException*, bool&) {
    throw Exception("handler failure");
}
// The volatile pointer keeps the store through null in FaultingHandler, so the handler really
// raises an access fault.
int* volatile NullTarget = nullptr;
void FaultingHandler(IZEException*, bool&) {
    *NullTarget = 1;
}

// Copies, then clears, under the lock, so each call returns only the events since the previous
// call. SetUp calls it to drop leftovers from earlier tests.
std::vector<TEvent> TakeEvents() {
    EnterCriticalSection(&EventsLock);
    std::vector<TEvent> e = Events;
    Events.clear();
    LeaveCriticalSection(&EventsLock);
    return e;
}

class Road : public ::testing::Test {
  protected:
    // Runs once before any test. The critical section must exist before any handler records. The
    // handler thread and the firing are started last, after the road's own start-up has been
    // closed again.
    static void SetUpTestSuite() {
        InitializeCriticalSection(&EventsLock);
        Runtime::MainThreadId();  // the test program's main thread is this one
        ZunExceptBoxInit();       // the box stages
        InitExceptionRoad();      // binds the stages; before the start-up, so nothing is patched
        ZunExceptInit();
        CloseExceptionRoad();  // the suite runs the handler thread and patches the entry itself
        TIntfPtr<IZEModuleSettings> s = ZESettings(nullptr);
        // settings_ is a raw copy of the smart pointer s, which gives up its reference when this
        // scope ends. The AddRef below keeps the object alive until TearDownTestSuite releases it.
        settings_ = s.Get();
        settings_->AddRef();  // kept for the whole suite
        InitHandleExceptionThread();
        InitFireHandlers();
    }
    // Undoes the set-up in reverse order: the firing first, then the handler thread, then the
    // settings reference.
    static void TearDownTestSuite() {
        CloseFireHandlers();
        CloseHandleExceptionThread();
        settings_->Release();
    }
    // Restores everything the tests change. Several tests swap ReceiveHandleExceptionProc and
    // IsProcessBlockedProc for lambdas, so the real procedures are put back here.
    void SetUp() override {
        ClearAllHandlers();
        TakeEvents();
        std::memset(HandleInPhase, 0, sizeof HandleInPhase);
        settings_->SetGeneralShowSetting(ssNothing);  // no box in these tests
        settings_->SetFilter1Classes(L"");
        settings_->SetFilter2Classes(L"");
        ReceiveHandleExceptionProc = &ReceiveHandleException;
        IsProcessBlockedProc = &IsProcessBlocked;
        closes_ = 0;
        CloseApplicationProc = [] { ++closes_; };  // counted instead of ending the test program
        // Clearing the recent-exception ring and the auto-close setting keeps raises from earlier
        // tests from counting toward an automatic close.
        std::memset(Last10Exceptions, 0, sizeof Last10Exceptions);
        settings_->SetAutoClose(0);
    }
    // A record of the suite's settings for a thrown object, as the pipeline makes it.
    static TIntfPtr<IZEException> RecordFor(void* object) {
        TZEExceptFacts facts;
        facts.exceptObject = object;
        facts.moduleSettings = TIntfPtr<IZEModuleSettings>(settings_);
        return NewException(std::move(facts));
    }
    static inline std::atomic<int> closes_{0};
    static IZEModuleSettings* settings_;
};
IZEModuleSettings* Road::settings_ = nullptr;

TEST_F(Road, FilterGroupsPickTheFirstListThatNamesTheClassOrAnAncestor) {
    struct TCase {
        const wchar_t* f1;
        const wchar_t* f2;
        int group;
    } cases[] = {
        {L"ERangeError", L"ERangeError", 1},      // listed in both: group 1
        {L"EConvertError", L"ERangeError", 2},    // only in group 2
        {L"EConvertError", L"EAbort", 0},         // in neither: general
        {L"EIntError", L"", 1},                   // an ancestor matches
        {L"Exception", L"", 1},                   // the root class matches
        {L" EConvertError ; EIntError", L"", 1},  // separators normalised, items trimmed
        {L"", L"", 0},                            // empty lists match nothing
        {L"EDerivedRangeX", L"", 0},              // no prefix matching
    };
    // One thrown EDerivedRange serves every case; only the two lists change between cases. Group 1
    // wins when both lists name the class, and group 0 means the general settings.
    WithThrown(EDerivedRange("out of range"), [&](void* object) {
        for (const TCase& c : cases) {
            settings_->SetFilter1Classes(c.f1);
            settings_->SetFilter2Classes(c.f2);
            EXPECT_EQ(CheckFilters(object, settings_), c.group) << "F1=" << c.f1 << " F2=" << c.f2;
        }
    });
    // A null object has no class, so FindClass reports no match even for the root class.
    EXPECT_FALSE(FindClass(nullptr, L"Exception"));
}

TEST_F(Road, PipelineTakesScreenshotsFromTheScreen) {
    // Checks the binding that InitExceptionRoad made in SetUpTestSuite: the screenshot stage is
    // the ScreenShot function.
    EXPECT_EQ(ZEExceptStages.screenShot, &ScreenShot);
}

TEST_F(Road, FilterGroupDecidesReportScreenshotHandlersAndShowSetting) {
    // Group 1 names ERangeError and changes its report, handler and show options. A thrown
    // ERangeError takes these options, while EConvertError, named in no list, keeps the general
    // ones.
    settings_->SetFilter1Classes(L"ERangeError");
    settings_->SetFilter1NoBugReport(true);
    settings_->SetFilter1NoHandlers(true);
    settings_->SetFilter1ShowSetting(ssSimpleBox);
    WithThrown(ERangeError("x"), [&](void* object) {
        TIntfPtr<IZEException> exc = RecordFor(object);
        ASSERT_TRUE(exc);
        EXPECT_FALSE(exc->GetCreateBugReport());
        EXPECT_FALSE(exc->GetCallHandlers());
        EXPECT_EQ(exc->GetShowSetting(), ssSimpleBox);
        // Whatever the group decides, creating and appending the screenshot are expected to agree.
        EXPECT_EQ(exc->GetCreateScreenShot(), exc->GetAppendScreenShot());
    });
    WithThrown(EConvertError("y"), [&](void* object) {
        TIntfPtr<IZEException> exc = RecordFor(object);
        ASSERT_TRUE(exc);
        EXPECT_TRUE(exc->GetCreateBugReport());
        EXPECT_TRUE(exc->GetCallHandlers());
        EXPECT_EQ(exc->GetShowSetting(), ssNothing);
    });
    // SetUp clears only the class lists, not group 1's options, so these two flags are switched
    // back here.
    settings_->SetFilter1NoBugReport(false);
    settings_->SetFilter1NoHandlers(false);
}

// -1 matches no action, so by default HandlingActionHandler never sets handled.
TExceptAction HandleAction = TExceptAction(-1);  // the action handler sets handled for this one
void HandlingActionHandler(TExceptAction action, IZEException*, bool& handled) {
    Record(100 + action);
    if (action == HandleAction)
        handled = true;
}

// DoFireHandlers is called with a null window. For send, save and print, the second-stage action
// follows the first unless a handler marked the first as handled. For example, eaSaveBugReport
// with HandleAction set to that action records only 100 + eaSaveBugReport, and handled comes back
// true.
TEST_F(Road, SendSaveAndPrintFireTheirSecondStageWithoutAWindow) {
    struct TCase {
        TExceptAction action;
        TExceptAction handleIn;
        std::vector<int> fired;
    } cases[] = {
        {eaSendBugReport, TExceptAction(-1), {100 + eaSendBugReport, 100 + eaSendBugReport2}},
        {eaSaveBugReport, TExceptAction(-1), {100 + eaSaveBugReport, 100 + eaSaveBugReport2}},
        {eaPrintBugReport, TExceptAction(-1), {100 + eaPrintBugReport, 100 + eaPrintBugReport2}},
        {eaSaveBugReport, eaSaveBugReport, {100 + eaSaveBugReport}},  // handled: no second stage
        {eaContinueApplication, TExceptAction(-1), {100 + eaContinueApplication}},
    };
    AddActionHandler(&HandlingActionHandler, stDontSync);
    WithThrown(ERangeError("actions"), [&](void* object) {
        TIntfPtr<IZEException> exc = RecordFor(object);
        ASSERT_TRUE(exc);
        for (const TCase& c : cases) {
            HandleAction = c.handleIn;
            bool handled = false;
            DoFireHandlers(nullptr, heAction, c.action, handled, exc.Get());
            std::vector<int> fired;
            for (const TEvent& e : TakeEvents())
                fired.push_back(e.phase);
            EXPECT_EQ(fired, c.fired) << "action " << int(c.action);
            // handled is true only in the case where the handler was told to handle that very
            // action.
            EXPECT_EQ(handled, c.handleIn == c.action) << "action " << int(c.action);
        }
    });
    // Resets the global so later tests using HandlingActionHandler start with no action handled.
    HandleAction = TExceptAction(-1);
}

TEST_F(Road, PhasesRunInOrderOnTheHandlerThreadThenTheContinueAction) {
    // The handlers are added out of order. They are still expected to fire quick filtering, main
    // phase and post processing, then the continue action, all on the handler thread.
    for (TExceptPhase p : {epPostProcessing, epQuickFiltering, epMainPhase})
        AddExceptHandler(&PhaseHandler, stDontSync, p);
    AddActionHandler(&ActionHandler, stDontSync);
    WithThrown(ERangeError("range"), [](void* object) { HandleException(etNormal, object); });
    const std::vector<TEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].phase, epQuickFiltering);
    EXPECT_EQ(events[1].phase, epMainPhase);
    EXPECT_EQ(events[2].phase, epPostProcessing);
    EXPECT_EQ(events[3].phase, 100 + eaContinueApplication);
    for (const TEvent& e : events)
        EXPECT_EQ(e.thread, HandleExceptionTid);
    // A find result of 0 means the thread description starts with the handler thread's name.
    EXPECT_EQ(GetThreadInfoStr(HandleExceptionTid, true, nullptr, nullptr).find(L"zunExcept - HandleExceptionThread"),
              0u);
}

TEST_F(Road, AutomaticCloseCountsTheLastTenExceptionsAndAnEndingExceptionCloses) {
    struct TCase {
        uint32_t autoClose;
        bool canContinue;
        int raises;
        int closes;
    } cases[] = {
        {0, true, 3, 0},   // no automatic close: continue each time
        {1, true, 1, 1},   // 1: always
        {5, true, 9, 0},   // 5: not before ten exceptions within 5 s
        {5, true, 10, 1},  // the tenth closes
        {0, false, 1, 1},  // cannot continue: closes even when nothing is shown
    };
    AddActionHandler(&ActionHandler, stDontSync);
    // Each case clears the ring, sets AutoClose and raises c.raises times. CloseApplicationProc
    // counts closes instead of ending the process. The raises follow each other quickly, so with
    // AutoClose 5 the count of ten decides the outcome.
    for (const TCase& c : cases) {
        std::memset(Last10Exceptions, 0, sizeof Last10Exceptions);
        settings_->SetAutoClose(c.autoClose);
        closes_ = 0;
        TakeEvents();
        for (int i = 0; i < c.raises; ++i)
            WithThrown(ERangeError("again"),
                       [&](void* object) { HandleException(etNormal, object, nullptr, c.canContinue); });
        EXPECT_EQ(closes_, c.closes) << c.autoClose << " " << c.raises;
        const std::vector<TEvent> events = TakeEvents();
        ASSERT_FALSE(events.empty());
        // The last action fired shows how the handling ended: close when a close was counted,
        // continue otherwise.
        EXPECT_EQ(events.back().phase, 100 + (c.closes ? eaCloseApplication : eaContinueApplication));
    }
    // After the last case, the first slot of the ring holds a recorded exception.
    EXPECT_NE(Last10Exceptions[0], 0u);
}

TEST_F(Road, HandledInQuickFilteringEndsTheHandling) {
    for (TExceptPhase p : {epQuickFiltering, epMainPhase, epPostProcessing})
        AddExceptHandler(&PhaseHandler, stDontSync, p);
    AddActionHandler(&ActionHandler, stDontSync);
    // The quick-filtering call marks the exception handled. Neither the later phases nor the
    // continue action then run, which leaves a single event.
    HandleInPhase[epQuickFiltering] = true;
    WithThrown(ERangeError("range"), [](void* object) { HandleException(etNormal, object); });
    const std::vector<TEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].phase, epQuickFiltering);
}

TEST_F(Road, HandlerExceptionsAreSwallowedAndLaterHandlersStillRun) {
    // A C++ exception and a fault: each ends its own handler's call only.
    for (TExceptHandler failing : {&ThrowingHandler, &FaultingHandler}) {
        // Handlers are cleared on each pass, so only the current failing handler comes before the
        // two PhaseHandler calls.
        ClearAllHandlers();
        AddExceptHandler(failing, stDontSync, epMainPhase);
        AddExceptHandler(&PhaseHandler, stDontSync, epMainPhase);
        AddExceptHandler(&PhaseHandler, stDontSync, epPostProcessing);
        WithThrown(ERangeError("range"), [](void* object) { HandleException(etNormal, object); });
        const std::vector<TEvent> events = TakeEvents();
        // The failing handler records nothing, and both later PhaseHandler calls still record, in
        // phase order.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].phase, epMainPhase);
        EXPECT_EQ(events[1].phase, epPostProcessing);
    }
}

// A section plug-in that tells the main-phase handler that the completion runs, then waits until the
// post-processing handler let it go.
HANDLE CompletionReached = nullptr;
// Added to the report as the tGate plug-in, so it runs while the report completes. It signals
// CompletionReached, then holds the completion until CompletionGate is set or 5 s pass.
HANDLE CompletionGate = nullptr;
std::wstring GatedSection() {
    SetEvent(CompletionReached);
    WaitForSingleObject(CompletionGate, 5000);
    return L"gated";
}
// This main-phase handler waits up to 5 s for the completion to start. That puts the gate-opening
// post-processing handler after the completion began.
void AwaitTheCompletion(IZEException*, bool&) {
    WaitForSingleObject(CompletionReached, 5000);
}
void OpenTheGate(IZEException*, bool&) {
    SetEvent(CompletionGate);
}

// The completion starts in the main phase and ends in post processing (on its own thread; the pipeline waits for the
// complete report), or runs before the main phase's handlers (on the raising thread, with the process blocked):
// either way the complete-report phase's handlers run once.
TEST_F(Road, CompletePhaseHandlersFireOnceWhereverTheCompletionRuns) {
    // The first case uses the real IsProcessBlocked with a closed gate. The second reports the
    // process as always blocked, so the completion runs on the raising thread with the gate
    // already open.
    struct TCase {
        const char* completion;
        bool (*blocked)(DWORD);
        bool gated;
    } cases[] = {
        {"on its own thread", &IsProcessBlocked, true},
        {"on the calling thread", [](DWORD) { return true; }, false},
    };
    InitializeZunExceptSections();  // the layout and the completion of the report
    CompletionReached = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    CompletionGate = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    RegisterBugReportPlugin(L"tGate", L"test", &GatedSection, true);
    // The plug-in list is set by property name through IZESettingsEx. Its old value is kept and
    // restored at the end so later reports run without the gate.
    auto* byKey = dynamic_cast<IZESettingsEx*>(settings_);
    ASSERT_NE(byKey, nullptr);
    const std::wstring plugins = byKey->GetPropStr("Plugins");
    byKey->SetPropStr("Plugins", L"tGate");
    // The please-wait setting is saved, switched off for this test, and restored at the end.
    const bool pleaseWait = settings_->GetShowPleaseWaitBox();
    settings_->SetShowPleaseWaitBox(false);
    AddExceptHandler(&AwaitTheCompletion, stDontSync, epMainPhase);
    AddExceptHandler(&OpenTheGate, stDontSync, epPostProcessing);
    AddExceptHandler(&PhaseHandler, stDontSync, epCompleteReport);
    for (const TCase& c : cases) {
        IsProcessBlockedProc = c.blocked;
        // Three raises per case; each must fire the complete-report handler once, so the count
        // must be 3.
        for (int i = 0; i < 3; ++i) {
            ResetEvent(CompletionReached);
            // In the gated case the gate starts closed, so the completion really waits for post
            // processing. Otherwise it is open, so the completion on the calling thread does not
            // stall for 5 s.
            if (c.gated)
                ResetEvent(CompletionGate);
            else
                SetEvent(CompletionGate);
            WithThrown(ERangeError("complete"), [](void* object) { HandleException(etNormal, object); });
        }
        int fired = 0;
        for (const TEvent& e : TakeEvents())
            fired += e.phase == epCompleteReport;
        EXPECT_EQ(fired, 3) << c.completion;
    }
    settings_->SetShowPleaseWaitBox(pleaseWait);
    byKey->SetPropStr("Plugins", plugins);
    UnregisterBugReportPlugin(L"tGate");
    CloseHandle(CompletionGate);
    CloseHandle(CompletionReached);
    FinalizeZunExceptSections();
}

TEST_F(Road, HiddenExceptionsReachOnlyHiddenHandlers) {
    AddExceptHandler(&PhaseHandler, stDontSync, epQuickFiltering);
    AddHiddenHandler(&HiddenHandler, stDontSync);
    // An etHidden raise from esHidden reaches the hidden handler only. The quick-filtering
    // PhaseHandler stays silent, which leaves the single event 200.
    WithThrown(ERangeError("range"),
               [](void* object) { HandleException(etHidden, object, nullptr, true, 0, 0, nullptr, esHidden); });
    const std::vector<TEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].phase, 200);
}

TEST_F(Road, WithHiddenHandlersTheProgramsOwnHandlingGetsAnEmptyMessage) {
    std::string message = "unchanged";
    auto raise = [&] {
        WithThrown(EConvertError("visible"), [&](void* object) {
            HandleException(etNormal, object);
            // Reads the message after HandleException has returned, still inside the catch where
            // the object lives.
            message = static_cast<Exception*>(object)->Message();
        });
    };
    raise();
    EXPECT_EQ(message, "visible");
    AddHiddenHandler(&HiddenHandler, stDontSync);
    raise();
    // Once a hidden handler is registered, the message is expected to become a single NUL
    // character.
    EXPECT_EQ(message, std::string(1, '\0'));
}

TEST_F(Road, AbortExceptionsAreSilent) {
    AddExceptHandler(&PhaseHandler, stDontSync, epQuickFiltering);
    // An EAbort raise fires no handler at all, not even in quick filtering.
    WithThrown(EAbort("abort"), [](void* object) { HandleException(etNormal, object); });
    EXPECT_TRUE(TakeEvents().empty());
}

TEST_F(Road, SynchronisedHandlerRunsOnTheMainThreadWhileItWaits) {
    // The synchronised handler is expected to run on the main thread while it waits for the
    // request. The unsynchronised post-processing handler runs on the handler thread.
    AddExceptHandler(&PhaseHandler, stTrySyncCallOnSuccess, epMainPhase);
    AddExceptHandler(&PhaseHandler, stDontSync, epPostProcessing);
    // Guards the premise set by SetUpTestSuite: this test thread is the main thread.
    ASSERT_TRUE(Runtime::IsMainThread());
    WithThrown(ERangeError("range"), [](void* object) { HandleException(etNormal, object); });
    const std::vector<TEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].phase, epMainPhase);
    EXPECT_EQ(events[0].thread, GetCurrentThreadId());
    EXPECT_EQ(events[1].thread, HandleExceptionTid);
}

TEST_F(Road, TrySyncCallAlwaysRunsOnTheHandlerThreadWhenTheMainThreadCannotAnswer) {
    AddExceptHandler(&PhaseHandler, stTrySyncCallAlways, epMainPhase);
    // The stTrySyncCallAlways handler falls back to the handler thread. The stTrySyncCallOnSuccess
    // handler in post processing is expected not to run, leaving one event.
    AddExceptHandler(&PhaseHandler, stTrySyncCallOnSuccess, epPostProcessing);
    // A frozen exception never tries the main thread.
    WithThrown(ERangeError("frozen"), [](void* object) {
        HandleException(etFrozen, object, nullptr, true, 0, 0, nullptr, esAntiFreezeCheck);
    });
    const std::vector<TEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].phase, epMainPhase);
    EXPECT_EQ(events[0].thread, HandleExceptionTid);
}

// Thread entry that raises from a second thread; its result code is ignored.
DWORD WINAPI RaiseOnThread(void*) {
    WithThrown(ERangeError("worker"), [](void* object) { HandleException(etNormal, object); });
    return 0;
}

TEST_F(Road, WithTheLoaderLockHeldThePipelineRunsOnTheRaisingThread) {
    // While this thread holds the lock, IsProcessBlocked(0) is true, and the pipeline is expected
    // to run on the raising thread itself.
    AddExceptHandler(&PhaseHandler, stDontSync, epQuickFiltering);
    BYTE* peb;
    // The inline asm reads the process block pointer through fs. This ties the test to 32-bit x86
    // and GCC-style asm. The pointer stored at the fixed offset is the one the test treats as the
    // loader lock.
    asm("movl %%fs:0x30, %0" : "=r"(peb));
    auto* loaderLock = *reinterpret_cast<RTL_CRITICAL_SECTION**>(peb + 0xA0);
    ASSERT_NE(loaderLock, nullptr);
    // The lock is held for the whole raise and released before the events are checked, so the
    // recording thread is this one.
    EnterCriticalSection(loaderLock);
    ASSERT_TRUE(IsProcessBlocked(0));
    WithThrown(ERangeError("blocked"), [](void* object) { HandleException(etNormal, object); });
    LeaveCriticalSection(loaderLock);
    const std::vector<TEvent> events = TakeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].thread, GetCurrentThreadId());
}

TEST_F(Road, ACallOnTheHandlerThreadReturnsAtOnce) {
    static std::atomic<int> calls{0};
    static std::atomic<bool> reentered{false};
    // The receiver calls HandleException again from the handler thread. That inner call returns
    // without making a second request, so calls stays at 1 and the receiver runs to its end.
    ReceiveHandleExceptionProc = [](const THandleExceptionParams&) {
        ++calls;
        HandleException();  // on the handler thread: ignored
        reentered = true;
    };
    HandleException();
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(reentered);
}

// Filled by Capture on the handler thread; the test reads it after HandleException has returned.
THandleExceptionParams Captured;
CONTEXT CapturedContext;  // what Captured.context pointed to during the call
// Copies the context contents as well, because the request's context pointer is only looked at
// during this call.
void Capture(const THandleExceptionParams& r) {
    Captured = r;
    if (r.context)
        CapturedContext = *r.context;
}

// Eip is 0x401000 and the address passed is 0x401000 + delta. Deltas 0, 3 and 4 start the walk at
// the context's Esp and Ebp; 5 does not. DWORD(-1) wraps to 0x400FFF, below Eip, which also fails.
TEST_F(Road, TheWalkStartsAtTheContextOnlyWhenTheAddressIsAtMost4BytesAboveEip) {
    ReceiveHandleExceptionProc = &Capture;
    struct TCase {
        DWORD delta;
        bool fromContext;
    } cases[] = {{0, true}, {3, true}, {4, true}, {5, false}, {DWORD(-1), false}};
    for (const TCase& c : cases) {
        CONTEXT context{};
        context.Eip = 0x401000;
        context.Esp = 0x12340;
        context.Ebp = 0x12380;
        HandleException(etNormal, nullptr, reinterpret_cast<void*>(0x401000 + c.delta), true, 0, 0, &context);
        EXPECT_EQ(Captured.currentEsp == 0x12340 && Captured.currentEbp == 0x12380, c.fromContext) << c.delta;
        EXPECT_EQ(Captured.callingThreadId, GetCurrentThreadId());
        // The request carries its own copy of the context.
        ASSERT_NE(Captured.context, nullptr);
        // The pointer differs from &context while the contents match, which shows the request
        // carries its own copy.
        EXPECT_NE(Captured.context, &context);
        EXPECT_EQ(CapturedContext.Eip, 0x401000u);
        EXPECT_EQ(CapturedContext.Esp, 0x12340u);
    }
}

// The stack prepared at the raise travels with the request of that exception, and only of that one.
TEST_F(Road, ThePreparedStackOfTheRaiseGoesWithItsRequest) {
    static std::string seen;
    // Stores each request's prepared stack as a byte string, so a missing stack shows up as an
    // empty string.
    ReceiveHandleExceptionProc = [](const THandleExceptionParams& r) {
        seen.assign(r.preparedStackPtr ? r.preparedStackPtr : "", r.preparedStackLen);
    };
    // The capture must be installed before the throw for the raise to be captured.
    ASSERT_TRUE(InstallStackCapture());
    try {
        throw ERangeError("prepared");
    } catch (ERangeError& e) {
        // A null object is not the captured raise, so its request carries no prepared stack.
        HandleException(etNormal, nullptr);  // not the exception of the capture
        EXPECT_TRUE(seen.empty());
        HandleException(etNormal, &e);
        ASSERT_GE(seen.size(), 9u);
        // The expression implies 4 bytes on top of 5 per entry. For example, 29 bytes give (29 -
        // 4) / 5 = 5 entries, and the required minimum of 9 gives 1.
        EXPECT_EQ(PreparedStackCount(seen.data(), static_cast<uint32_t>(seen.size())), (seen.size() - 4) / 5);
        EXPECT_EQ(CurrentStackCapture()->Stack, nullptr);  // handed over, then freed
        // A second request for the same exception finds the capture already handed over and freed,
        // so it carries nothing.
        HandleException(etNormal, &e);
        EXPECT_TRUE(seen.empty());
    }
    RemoveStackCapture();
}

TEST_F(Road, TheReserveIsReleasedWhileHandlingAndTakenAgainAfter) {
    static bool takenDuring = true;
    // The reserve allocated here is expected to be released while the request is handled and taken
    // again once HandleException returns.
    AllocOutOfMemoryInsurance();
    ReceiveHandleExceptionProc = [](const THandleExceptionParams&) { takenDuring = OutOfMemoryInsuranceTaken(); };
    HandleException();
    EXPECT_FALSE(takenDuring);
    EXPECT_TRUE(OutOfMemoryInsuranceTaken());
}

TEST_F(Road, AQuitMessageWhileTheMainThreadWaitsIsPostedAgainAndEndsTheWait) {
    static HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ResetEvent(release);
    ReceiveHandleExceptionProc = [](const THandleExceptionParams&) { WaitForSingleObject(release, 60000); };
    // The quit message is posted before the raise. The main thread's wait is expected to end on it
    // long before the handler's 60 s, and the quit is posted again so PeekMessage still finds it
    // with code 42.
    PostQuitMessage(42);
    const DWORD start = GetTickCount();
    HandleException();
    EXPECT_LT(GetTickCount() - start, 30000u);  // the quit ended the wait, not the handler's 60 s
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 42u);
    // The handler thread signals its own copy of the event afterwards: nothing breaks.
    SetEvent(release);
    Sleep(50);
    // Restores the real receiver and checks that the road still handles a raise after the earlier
    // request's wait was cut short.
    ReceiveHandleExceptionProc = &ReceiveHandleException;
    AddExceptHandler(&PhaseHandler, stDontSync, epQuickFiltering);
    WithThrown(ERangeError("after"), [](void* object) { HandleException(etNormal, object); });
    EXPECT_EQ(TakeEvents().size(), 1u);
}

// After a quit message ended the main thread's wait, the handler thread still makes its record: from what the
// request owns, not from the caller's frame, exception objects or inner chain, which are gone by then.
struct TSeen {
    std::wstring exceptClass, message;
    DWORD eip = 0;
    std::vector<std::string> inner;
};
TSeen Seen;
HANDLE QuitRelease = nullptr, QuitDone = nullptr;
// Copies the class, message, context Eip and inner chain out of the record while the handler runs,
// so the test can compare them later. The dynamic_cast reaches the inner list on TIZEException.
void SeeTheRecord(IZEException* exc, bool&) {
    Seen.exceptClass = exc->GetExceptClass();
    Seen.message = exc->GetExceptMessage();
    Seen.eip = exc->GetContext() ? exc->GetContext()->Eip : 0;
    if (auto* r = dynamic_cast<TIZEException*>(exc))
        for (const TInnerException& i : r->Inner())
            Seen.inner.push_back(i.ExceptClass + ": " + i.ExceptMessage);
}
// The frames and blocks the caller left behind are reused.
__attribute__((noinline)) void ReuseTheStack() {
    // noinline and the volatile 16 KiB array keep the fill from being removed. This overwrites the
    // stack area the raising lambda left behind with a fixed pattern.
    volatile uint8_t bytes[16384];
    for (uint8_t& b : const_cast<uint8_t(&)[16384]>(bytes))
        b = 0xEE;
}
// Allocates eight blocks of every size from 16 to 1024 bytes, in steps of 8, and fills them. Heap
// blocks the caller freed are then likely to be reused and overwritten. The test frees the blocks
// afterwards.
std::vector<void*> ReuseTheHeap() {
    std::vector<void*> blocks;
    for (size_t size = 16; size <= 1024; size += 8)
        for (int i = 0; i < 8; ++i)
            if (void* p = std::malloc(size)) {
                std::memset(p, 0xEE, size);
                blocks.push_back(p);
            }
    return blocks;
}

TEST_F(Road, AfterAQuitTheHandlerThreadReadsOnlyWhatTheRequestOwns) {
    QuitRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    QuitDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Seen = TSeen();
    // The real pipeline, once the caller has gone.
    ReceiveHandleExceptionProc = [](const THandleExceptionParams& r) {
        WaitForSingleObject(QuitRelease, 10000);
        ReceiveHandleException(r);
        SetEvent(QuitDone);
    };
    AddExceptHandler(&SeeTheRecord, stDontSync, epQuickFiltering);
    PostQuitMessage(42);
    // The lambda's frame holds the context and both thrown objects; all of them are gone once it
    // returns.
    [] {
        try {
            throw EConvertError("the first");
        } catch (...) {
            void* first = Runtime::CurrentExceptionObject(nullptr);
            try {
                throw ERangeError("the second");
            } catch (...) {
                void* second = Runtime::CurrentExceptionObject(nullptr);
                // Clearing first leaves only these two in the chain, so the expected inner list
                // has exactly one entry.
                ClearLastException();
                SetLastException(first, nullptr, nullptr, nullptr);
                SetLastException(second, nullptr, nullptr, nullptr);  // the first becomes its inner exception
                CONTEXT context{};
                context.Eip = 0x401000;
                HandleException(etNormal, second, nullptr, true, 0, 0, &context);
            }
        }
    }();
    ReuseTheStack();
    std::vector<void*> blocks = ReuseTheHeap();
    MSG msg;
    ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE));
    EXPECT_EQ(msg.wParam, 42u);
    // Released only now, so ReceiveHandleException works on a request whose caller's stack and
    // heap have already been overwritten.
    SetEvent(QuitRelease);
    EXPECT_EQ(WaitForSingleObject(QuitDone, 10000), WAIT_OBJECT_0);
    for (void* p : blocks)
        std::free(p);
    EXPECT_EQ(Seen.exceptClass, L"ERangeError");
    EXPECT_EQ(Seen.message, L"the second.");  // formatted as the box shows it
    EXPECT_EQ(Seen.eip, 0x401000u);
    EXPECT_EQ(Seen.inner, std::vector<std::string>{"EConvertError: the first"});
    CloseHandle(QuitRelease);
    CloseHandle(QuitDone);
}

// The same for the exception objects that a raiser makes for its request alone and frees, or leaves on its stack,
// once its wait has ended: the unhandled-exception filter's fault object and the runtime-error message's exception.
// The request holds them until its handling has read them.
void FilterAFault() {
    // The fault record and context are values on this frame, so they vanish when the function
    // returns and the wait has ended.
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.ExceptionAddress = reinterpret_cast<void*>(0x401234);
    record.NumberParameters = 2;
    record.ExceptionInformation[0] = 1;
    record.ExceptionInformation[1] = 0x10;
    CONTEXT context{};
    context.ContextFlags = CONTEXT_CONTROL | CONTEXT_INTEGER;
    context.Eip = 0x401234;
    EXCEPTION_POINTERS pointers{&record, &context};
    EXPECT_EQ(ZunUnhandledExceptionFilter(&pointers), EXCEPTION_EXECUTE_HANDLER);  // on the main thread
}

void WriteARuntimeError() {
    // Sets the runtime's error address and exit code for the intercepted message, then clears them
    // so later code sees no pending error.
    Rt_ErrorAddr = reinterpret_cast<void*>(0x401234);
    Rt_ExitCode = 217;
    InterceptWriteErrorMessage();
    Rt_ErrorAddr = nullptr;
    Rt_ExitCode = 0;
}

TEST_F(Road, AfterAQuitTheHandlerThreadStillReadsTheObjectsTheRaiserMadeForItsRequest) {
    struct TCase {
        const char* name;
        void (*raise)();
        const wchar_t* message;  // the start of the record's message
    } cases[] = {
        {"the filter's fault object", &FilterAFault, L"Access violation at address $401234"},
        {"the runtime error's exception", &WriteARuntimeError, L"Runtime error 217 at 00401234"},
    };
    // Both raisers are expected to wait on the main thread, which is where the posted quit ends
    // their wait.
    ASSERT_TRUE(Runtime::IsMainThread());
    QuitRelease = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    QuitDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ReceiveHandleExceptionProc = [](const THandleExceptionParams& r) {
        WaitForSingleObject(QuitRelease, 10000);
        ReceiveHandleException(r);
        SetEvent(QuitDone);
    };
    AddExceptHandler(&SeeTheRecord, stDontSync, epQuickFiltering);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        Seen = TSeen();
        ResetEvent(QuitRelease);
        ResetEvent(QuitDone);
        PostQuitMessage(42);
        c.raise();
        ReuseTheStack();
        std::vector<void*> blocks = ReuseTheHeap();
        MSG msg;
        ASSERT_TRUE(PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) << "the quit ended the wait";
        SetEvent(QuitRelease);
        EXPECT_EQ(WaitForSingleObject(QuitDone, 10000), WAIT_OBJECT_0);
        for (void* p : blocks)
            std::free(p);
        // An rfind at position 0 that returns 0 means the message starts with the expected text;
        // the full message is printed on failure.
        EXPECT_EQ(Seen.message.rfind(c.message, 0), 0u) << std::string(Seen.message.begin(), Seen.message.end());
    }
    CloseHandle(QuitRelease);
    CloseHandle(QuitDone);
}

TEST_F(Road, SecondRequestWaitsForTheFirst) {
    static HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    static std::atomic<int> running{0}, maxRunning{0};
    ResetEvent(release);
    // Counts concurrent receiver calls and keeps the highest count. Each call holds for up to 300
    // ms, so overlapping requests would raise maxRunning to 2.
    ReceiveHandleExceptionProc = [](const THandleExceptionParams&) {
        const int n = ++running;
        if (n > maxRunning)
            maxRunning = n;
        WaitForSingleObject(release, 300);
        --running;
    };
    HANDLE threads[2];
    for (HANDLE& t : threads)
        t = CreateThread(nullptr, 0, &RaiseOnThread, nullptr, 0, nullptr);
    // The 100 ms sleep gives both threads time to send their requests before the release event
    // opens.
    Sleep(100);
    SetEvent(release);
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 5000), WAIT_OBJECT_0);
    for (HANDLE t : threads)
        CloseHandle(t);
    // A maximum of 1 shows that the second request waited for the first.
    EXPECT_EQ(maxRunning, 1);
}

TEST_F(Road, PatchedEntryLeadsToHandleExceptionAndUndoRestoresIt) {
    unsigned char before[5];
    // Saves the first five bytes of the entry so the check after FreePatches can compare them.
    std::memcpy(before, reinterpret_cast<void*>(&Rt_AppHandleException), 5);
    ASSERT_TRUE(
        PatchJmp(reinterpret_cast<void*>(&Rt_AppHandleException), reinterpret_cast<void*>(&InterceptAHandleExcept)));
    // The first byte changes, which shows the patch wrote over the entry.
    EXPECT_EQ(reinterpret_cast<unsigned char*>(&Rt_AppHandleException)[0], 0xE9);
    ReceiveHandleExceptionProc = &Capture;
    int sender = 0;
    try {
        throw ERangeError("through the entry");
    } catch (...) {
        // The call reaches the patched entry. The receiver should see it as an
        // esApplicationHandleException request with the sender as the related object.
        Runtime::HandleAppException(&sender);
    }
    EXPECT_EQ(Captured.source, esApplicationHandleException);
    EXPECT_EQ(Captured.relatedObject, &sender);
    EXPECT_NE(Captured.exceptObject, nullptr);
    // Undoing the patches is expected to restore the saved bytes and leave no patch recorded.
    FreePatches();
    EXPECT_EQ(std::memcmp(before, reinterpret_cast<void*>(&Rt_AppHandleException), 5), 0);
    EXPECT_EQ(PatchCount(), 0);
}

// Last: ends the handler thread under the other tests' feet.
TEST_F(Road, ZZ_WithoutAHandlerThreadTheRaisingThreadNeverWaitsForever) {
    static HANDLE hang = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // Stays 0 until the receiver runs, and then holds the thread that ran it.
    static std::atomic<DWORD> ranOn{0};
    ReceiveHandleExceptionProc = [](const THandleExceptionParams&) {
        ranOn = GetCurrentThreadId();
        WaitForSingleObject(hang, INFINITE);  // a hung pipeline
    };
    HANDLE worker = CreateThread(nullptr, 0, &RaiseOnThread, nullptr, 0, nullptr);
    // Polls up to 1000 × 10 ms for the request to reach the receiver.
    for (int i = 0; i < 1000 && ranOn == 0; ++i)  // the request reaches the pipeline; 10 s only catch a hang
        Sleep(10);
    EXPECT_EQ(ranOn, HandleExceptionTid);
    const DWORD start = GetTickCount();
    CloseHandleExceptionThread();  // the hung thread is ended once it stood still for 8 s, after 500 + 50 ms
    const DWORD took = GetTickCount() - start;
    // The lower bound shows the close waited at least 500 ms before it gave up on the hung thread.
    EXPECT_GE(took, 500u);
    EXPECT_LT(took, 15000u);  // catches a close that waits for the hung thread
    // Once the thread has been ended, the worker that raised must return instead of waiting
    // forever.
    EXPECT_EQ(WaitForSingleObject(worker, 2000), WAIT_OBJECT_0) << "the raising thread was released";
    CloseHandle(worker);

    // Pipe present, thread gone: the request runs on the raising thread.
    ASSERT_TRUE(CreatePipe(&HandleExceptionRP, &HandleExceptionWP, nullptr, 0));
    ReceiveHandleExceptionProc = [](const THandleExceptionParams&) { ranOn = GetCurrentThreadId(); };
    HandleException();
    EXPECT_EQ(ranOn, GetCurrentThreadId());
    // Closing again clears the write handle. A new handler thread is then started for whatever
    // runs after this test.
    CloseHandleExceptionThread();
    EXPECT_EQ(HandleExceptionWP, nullptr);
    InitHandleExceptionThread();
}

}  // namespace
