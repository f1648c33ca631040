// Exception record and report text: layout goldens, property layers, change counter and callbacks, waiting
// rules with a stand-in completion thread, header rules, and a stress run of writers against assemblers.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "Runtime/Exceptions.h"
#include "tests/TestThread.h"
#include "zunExcept/record/zunExceptHeader.h"
#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/record/zunExceptReport.h"
#include "zunExcept/record/zunExceptStages.h"
#include "zunExcept/road/zunExceptIntercept.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

namespace {

void InitOnce() {
    static bool done = false;
    if (!done) {
        done = true;
        ZunExceptInit();
        CloseExceptionRoad();           // the record on its own: nothing armed, no stage of the road
        ZEExceptStages = TZEExceptStages{};
    }
}

TIntfPtr<TIZEException> NewRecord(bool createReport = false) {
    InitOnce();
    TZEExceptFacts facts;
    facts.moduleSettings = NewZESettings(GetModuleHandleW(nullptr));
    TIntfPtr<TIZEException> r = NewExceptionRecord(facts);
    r->SetCreateBugReport(createReport);
    return r;
}

std::string Utf8(const std::wstring& w) { return EncodeUtf8(w); }

std::string SourceFile(const char* rel) {
    char buf[MAX_PATH] = {};
    GetEnvironmentVariableA("ZUN_SOURCE_DIR", buf, MAX_PATH);
    return std::string(buf) + "/tests/zunExcept/record/" + rel;
}

// Compares with a golden file; ZUN_UPDATE_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& text, const char* name) {
    const std::string path = SourceFile(name);
    char update[8] = {};
    if (GetEnvironmentVariableA("ZUN_UPDATE_GOLDEN", update, sizeof update) && update[0] == '1') {
        std::ofstream(path, std::ios::binary) << text;
        return;
    }
    std::ifstream in(path, std::ios::binary);
    ASSERT_TRUE(in) << path;
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_EQ(ss.str(), text) << name;
}

// Header list of a record, filled by the test instead of the system (the record then never refills it).
TIntfPtr<IZEFields> OwnHeader(TIZEException& r) {
    TIntfPtr<IZEFields> h = r.GetBugReportHeader();
    void* p = nullptr;
    h->QueryInterface(IID_IZEFieldsEx, &p);
    static_cast<IZEFieldsEx*>(p)->AcceptData();
    static_cast<IZEFieldsEx*>(p)->Release();
    return h;
}
TIntfPtr<IZEFields> OwnSections(TIZEException& r) {
    TIntfPtr<IZEFields> s = r.GetBugReportSections();
    void* p = nullptr;
    s->QueryInterface(IID_IZEFieldsEx, &p);
    static_cast<IZEFieldsEx*>(p)->AcceptData();
    static_cast<IZEFieldsEx*>(p)->Release();
    return s;
}

TEST(ReportText, LayoutGolden) {
    TIntfPtr<TIZEException> r = NewRecord();
    TIntfPtr<IZEFields> h = OwnHeader(*r);
    h->Add(L"date/time", L"2026-03-02, 09:05:03, 7ms");
    h->Add(L"a", L"short name");
    h->Add(L"a much longer name", L"line one\r\nline two\rthree\nfour   five  six");
    h->Add(L"tabs", L"x\t \ty");
    h->Add(L"name\r\ndate/time", L"broken name");
    TIntfPtr<IZEFields> s = OwnSections(*r);
    s->Add(L"cpu registers", L"eax = 000012ab\r\nebx = 00000000");
    s->Add(L"main thread (id 1):", L"first\r\n\r\n  indented   \r\nlast\r\n");
    s->Add(L"lone breaks", L"a\rb\nc\r\rd");
    s->Add(L"placeholder", L">> will be calculated soon");
    // Outside text as handlers and assistant pages set it: no title or line reads as a header line or a report start.
    s->Add(L"date/time : a thread\r\nnamed so",
           L"first\r\ndate/time : forged\r\ncount: 5\r\ncounted\r\n  count: 6");
    s->Add(L"count", L"version  : 2\rexecutable");
    r->SetCreateBugReport(true);
    const std::wstring text = r->GetBugReport(false);
    ExpectGolden(Utf8(text), "golden/layout.txt");
    EXPECT_NE(text.substr(text.size() - 2), L"\r\n");
}

TEST(ReportText, EmptyContentAndAlignment) {
    // Empty content cannot be stored in a list (it removes the field), so the layout is checked directly.
    TIntfPtr<TIZEFields> s(new TIZEFields);
    s->AcceptData();
    s->Add(L"only break", L"\r\n");
    s->Add(L"blank line", L"x\r\n   \r\ny");
    std::wstring out;
    AppendSectionsText(out, s.Get());
    // Contents the list would trim, laid out directly.
    AppendSection(out, L"empty", L"");
    AppendSection(out, L"final break", L"text\r\n");
    AppendSection(out, L"title: with colon", L"\tx  ");
    ExpectGolden(Utf8(out), "golden/sections.txt");
    EXPECT_EQ(CleanHeaderValue(L"a\r\nb   c"), L"a b c");
    EXPECT_EQ(CleanHeaderValue(L"a \r\n b"), L"a b");
}

TEST(ReportText, CacheAndChangeCounter) {
    TIntfPtr<TIZEException> r = NewRecord();
    TIntfPtr<IZEFields> h = OwnHeader(*r);
    h->Add(L"x", L"1");
    r->SetCreateBugReport(true);
    const int64_t c0 = r->ChangeCounter();
    const std::wstring t1 = r->GetBugReport(false);
    EXPECT_EQ(t1, L"x: 1");
    h->Lock();
    h->Add(L"y", L"2");
    h->Add(L"z", L"3");
    EXPECT_EQ(r->ChangeCounter(), c0);  // held back inside the bracket
    h->Unlock();
    EXPECT_EQ(r->ChangeCounter(), c0 + 1);
    EXPECT_EQ(r->GetBugReport(false), L"x: 1\r\ny: 2\r\nz: 3");
    r->SetBugReport(L"stored");  // counter untouched; the text is taken as it is
    EXPECT_EQ(r->ChangeCounter(), c0 + 1);
    EXPECT_EQ(r->GetBugReport(false), L"stored");
    r->SetCreateBugReport(false);
    EXPECT_EQ(r->GetBugReport(true), L"stored");
}

// Another thread keeps an update bracket of the record open (as a list lock held elsewhere does): a change
// made meanwhile is held back for the change counter and the event, but a text assembled after it holds it.
struct THolder {
    TIZEException* record;
    HANDLE opened, release;
};
DWORD WINAPI HoldBracket(void* p) {
    auto* h = static_cast<THolder*>(p);
    h->record->BeginUpdate();
    SetEvent(h->opened);
    WaitForSingleObject(h->release, INFINITE);
    h->record->EndUpdate();
    return 0;
}

TEST(ReportText, ChangeWhileAnotherThreadHoldsABracket) {
    TIntfPtr<TIZEException> r = NewRecord();
    TIntfPtr<IZEFields> h = OwnHeader(*r);
    TIntfPtr<IZEFields> s = OwnSections(*r);
    h->Add(L"x", L"1");
    s->Add(L"notes", L"a");
    r->SetCreateBugReport(true);
    THolder holder{r.Get(), CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE th = CreateThread(nullptr, 0, &HoldBracket, &holder, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(holder.opened, 5000), WAIT_OBJECT_0);
    const int64_t c0 = r->ChangeCounter();
    EXPECT_EQ(r->GetBugReport(false), L"x: 1\r\n\r\nnotes:\r\na");  // cached
    h->SetContent(L"x", L"2");
    EXPECT_EQ(r->ChangeCounter(), c0);  // held back until the outermost bracket ends
    EXPECT_EQ(r->GetBugReport(false), L"x: 2\r\n\r\nnotes:\r\na");
    EXPECT_EQ(r->GetBugReport(true), L"x: 2\r\n\r\nnotes:\r\na");
    SetEvent(holder.release);
    EXPECT_EQ(WaitForSingleObject(th, 5000), WAIT_OBJECT_0);
    EXPECT_EQ(r->ChangeCounter(), c0 + 1);
    EXPECT_EQ(r->GetBugReport(false), L"x: 2\r\n\r\nnotes:\r\na");
    CloseHandle(th);
    CloseHandle(holder.opened);
    CloseHandle(holder.release);
}

// ---- record ---------------------------------------------------------------------------------------------

TEST(Record, SimpleRules) {
    TIntfPtr<TIZEException> r = NewRecord();
    EXPECT_EQ(r->GetCallstackCrc(3), 0u);
    EXPECT_EQ(r->GetCallstackCrc(-1), 0u);
    EXPECT_EQ(r->GetThreadId(0), 0u);
    EXPECT_EQ(r->GetContext(), nullptr);
    EXPECT_EQ(r->GetCrashedThreadId(), GetCurrentThreadId());
    r->SetPhase(epPostProcessing);
    EXPECT_EQ(r->GetPhase(), epPostProcessing);
    r->SetComplete();
    r->SetPhase(epPostProcessing);
    EXPECT_EQ(r->GetPhase(), epCompleteReport);

    TZEExceptFacts facts;
    facts.canContinue = false;
    CONTEXT ctx{};
    ctx.Eax = 0x12AB;
    facts.context = &ctx;
    TIntfPtr<TIZEException> r2 = NewExceptionRecord(facts);
    r2->SetCanContinue(true);
    EXPECT_FALSE(r2->GetCanContinue());
    ASSERT_NE(r2->GetContext(), nullptr);
    EXPECT_EQ(r2->GetContext()->Eax, 0x12ABu);
    r->SetCanContinue(false);
    EXPECT_FALSE(r->GetCanContinue());
    r->SetCanContinue(true);
    EXPECT_TRUE(r->GetCanContinue());
}

TEST(Record, PropertyLayers) {
    TIntfPtr<TIZEException> r = NewRecord();
    TIntfPtr<TIZEException> other = NewRecord();
    TIntfPtr<IZEModuleSettings> module = NewZESettings(GetModuleHandleW(nullptr));
    const uint32_t before = module->GetAutoClose();
    r->SetAutoClose(before + 7);
    EXPECT_EQ(r->GetAutoClose(), before + 7);
    EXPECT_EQ(module->GetAutoClose(), before);
    EXPECT_EQ(other->GetAutoClose(), before);
    // A key of the module's resource reads through; a key only in the table reads the default.
    EXPECT_EQ(r->GetBugReportFile(), module->GetBugReportFile());
    EXPECT_EQ(r->GetAutoDelay(), module->GetAutoDelay());
}

TEST(Record, OneShotCountersRace) {
    for (int round = 0; round < 20; ++round) {
        TIntfPtr<TIZEException> r = NewRecord();
        std::atomic<int> winners{0}, ready{0};
        std::vector<TTestThread> ts;
        for (int i = 0; i < 8; ++i)
            ts.emplace_back([&] {
                ++ready;
                while (ready < 8) {
                }
                if (r->FirstAutoSave()) ++winners;
            });
        for (auto& t : ts)
            t.Join();
        EXPECT_EQ(winners, 1);
        EXPECT_TRUE(r->FirstCompleteCallback());
        EXPECT_FALSE(r->FirstCompleteCallback());
    }
}

TEST(Record, ActionsOfLaterStagesAreNotAvailable) {
    TIntfPtr<TIZEException> r = NewRecord(true);
    EXPECT_FALSE(r->SendBugReport(nullptr));
    EXPECT_FALSE(r->SaveBugReport(nullptr));
    EXPECT_FALSE(r->PrintBugReport(nullptr));
    EXPECT_FALSE(r->RestartApplication(nullptr));
    EXPECT_FALSE(r->CloseApplication(nullptr));
    EXPECT_FALSE(r->ContinueApplication(nullptr));
    EXPECT_FALSE(r->Show());
    EXPECT_FALSE(r->ShowBugReport(nullptr));
    bool handled = false;
    EXPECT_FALSE(r->FireHandlers(epMainPhase, handled));
    r->SetCreateScreenShot(true);
    EXPECT_FALSE(r->GetScreenShot());
}

// The screenshot stage: taken once and kept; a stage that yields nothing stops further attempts.
int g_shots = 0;
bool g_shotFails = false;
TIntfPtr<INVBitmap> FakeShot(bool appOnly) {
    ++g_shots;
    if (g_shotFails)
        return nullptr;
    return CreateBmp(appOnly ? 3 : 5, 2);
}

TEST(Record, ScreenShotIsTakenOnceThroughTheStage) {
    ZEExceptStages.screenShot = &FakeShot;
    for (bool fails : {false, true}) {
        g_shots = 0;
        g_shotFails = fails;
        TIntfPtr<TIZEException> r = NewRecord(true);
        r->SetCreateScreenShot(true);
        TIntfPtr<INVBitmap> first = r->GetScreenShot(), second = r->GetScreenShot();
        EXPECT_EQ(g_shots, 1) << fails;
        EXPECT_EQ(bool(first), !fails);
        EXPECT_TRUE(first == second);
        EXPECT_EQ(r->GetCreateScreenShot(), !fails);
        if (first) {
            EXPECT_EQ(first->GetWidth(), r->GetScreenShotAppOnly() ? 3 : 5);
        }
        TIntfPtr<INVBitmap> other = CreateBmp(7, 1);
        r->SetScreenShot(other);
        EXPECT_TRUE(r->GetScreenShot() == other);
    }
    ZEExceptStages.screenShot = nullptr;
}

// Handlers bound by a test: counts and answers handled as told.
int g_fired = 0;
bool g_handle = false;
bool FakeFire(HWND, TZEHandlerEvent, TExceptAction, bool& handled, IZEException*) {
    ++g_fired;
    handled = g_handle;
    return true;
}
int g_closed = 0;
bool FakeClose() {
    ++g_closed;
    return true;
}
void FakeAuto(IZEException*, bool) {}

TEST(Record, ContinueAndCloseWithHandlers) {
    TIntfPtr<TIZEException> r = NewRecord();
    const TZEExceptStages saved = ZEExceptStages;
    ZEExceptStages.fireHandlers = &FakeFire;
    ZEExceptStages.checkAutoStuff = &FakeAuto;
    ZEExceptStages.closeApplication = &FakeClose;
    g_fired = g_closed = 0;
    g_handle = true;
    EXPECT_TRUE(r->CloseApplication(nullptr));
    EXPECT_EQ(g_closed, 0);  // handled: nothing more
    g_handle = false;
    EXPECT_TRUE(r->CloseApplication(nullptr));
    EXPECT_EQ(g_closed, 1);
    EXPECT_EQ(g_fired, 2);
    ZEExceptStages = saved;
}

// Sends of one record on two threads at once (the box's Send beside the automatic one), the first of each held
// inside the send until both are there: each send thread's handle is closed once, none is lost, and the record
// keeps the last one. The handles are named events, so a lost one is still there to open afterwards.
struct TSendRace {
    volatile LONG inside = 0, made = 0;
    HANDLE bothIn = nullptr;
};
TSendRace* g_sendRace = nullptr;

std::wstring SendHandleName(LONG n) {
    return L"zunRecordTestsSend-" + std::to_wstring(GetCurrentProcessId()) + L"-" + std::to_wstring(n);
}

TExtBool FakeBackgroundSend(const std::wstring&, INVBitmap*, HWND, bool, bool, IZESettings*, bool, HANDLE* pth) {
    *pth = nullptr;  // as the send path does at entry
    TSendRace& race = *g_sendRace;
    if (InterlockedIncrement(&race.inside) == 2)
        SetEvent(race.bothIn);
    WaitForSingleObject(race.bothIn, 5000);
    *pth = CreateEventW(nullptr, TRUE, FALSE, SendHandleName(InterlockedIncrement(&race.made)).c_str());
    return TExtBool::yes;
}

TEST(Record, SendThreadHandleOfTwoSendsAtOnce) {
    TIntfPtr<TIZEException> r = NewRecord();
    const TZEExceptStages saved = ZEExceptStages;
    ZEExceptStages.fireHandlers = &FakeFire;
    ZEExceptStages.sendBugReportEx = &FakeBackgroundSend;
    g_handle = false;
    TSendRace race;
    race.bothIn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    g_sendRace = &race;
    {
        auto sends = [&r] {
            for (int i = 0; i < 20; ++i)
                r->SendBugReport(nullptr);
        };
        TTestThread a(sends), b(sends);
    }
    ZEExceptStages = saved;
    g_sendRace = nullptr;
    ASSERT_EQ(race.made, 40);
    HANDLE last = r->ExchangeSendThread(nullptr);
    ASSERT_NE(last, nullptr);
    CloseHandle(last);
    int open = 0;
    for (LONG n = 1; n <= race.made; ++n)
        if (HANDLE h = OpenEventW(SYNCHRONIZE, FALSE, SendHandleName(n).c_str())) {
            ++open;
            CloseHandle(h);
        }
    EXPECT_EQ(open, 0) << "send thread handles never closed";
    CloseHandle(race.bothIn);
}

// ---- callbacks ---------------------------------------------------------------------------------------------

int g_calls = 0;
bool g_lastComplete = false;
std::wstring g_lastText;
void CountCallback(bool complete, const std::wstring& text, IZEException*) {
    ++g_calls;
    g_lastComplete = complete;
    g_lastText = text;
}

TEST(Record, Callbacks) {
    TIntfPtr<TIZEException> r = NewRecord();
    TIntfPtr<IZEFields> h = OwnHeader(*r);
    h->Add(L"x", L"1");
    r->SetCreateBugReport(true);
    g_calls = 0;
    r->RegisterBugReportCallback(&CountCallback, false);
    EXPECT_EQ(g_calls, 1);
    EXPECT_FALSE(r->CriticalBugReportCallbackExists());
    r->RegisterBugReportCallback(&CountCallback, true);  // only the flag changes
    EXPECT_EQ(g_calls, 1);
    EXPECT_TRUE(r->CriticalBugReportCallbackExists());
    h->Add(L"y", L"2");
    EXPECT_EQ(g_calls, 2);
    EXPECT_EQ(g_lastText, L"x: 1\r\ny: 2");
    r->SetComplete();
    EXPECT_EQ(g_calls, 3);
    EXPECT_TRUE(g_lastComplete);
    r->UnregisterBugReportCallback(&CountCallback);
    h->Add(L"z", L"3");
    EXPECT_EQ(g_calls, 3);
    // On a complete record a new callback is called at once with the full text.
    r->RegisterBugReportCallback(&CountCallback, false);
    EXPECT_EQ(g_calls, 4);
    EXPECT_TRUE(g_lastComplete);
    EXPECT_EQ(g_lastText, L"x: 1\r\ny: 2\r\nz: 3");
    r->UnregisterBugReportCallback(&CountCallback);
}

// ---- waiting rules -----------------------------------------------------------------------------------------

struct TStandIn {
    TIZEException* record;
    DWORD delayMs;
    bool selfAssemble;
    std::wstring selfText;
};

// Stand-in completion: replaces the placeholder after a delay, then marks the report complete.
DWORD WINAPI StandInCompletion(void* p) {
    auto* s = static_cast<TStandIn*>(p);
    Sleep(s->delayMs);
    if (s->selfAssemble) s->selfText = s->record->GetBugReport(true);  // must not wait for itself
    if (!s->record->AbortRequested()) {
        s->record->GetBugReportSections()->SetContent(L"main thread", L"done");
        s->record->SetComplete();
    }
    return 0;
}

TIntfPtr<TIZEException> PlaceholderRecord() {
    TIntfPtr<TIZEException> r = NewRecord();
    OwnHeader(*r)->Add(L"x", L"1");
    OwnSections(*r)->Add(L"main thread", L">> will be calculated soon");
    r->SetCreateBugReport(true);
    r->SetShowPleaseWaitBox(false);
    return r;
}

TEST(Waiting, CallerWaitsForTheCompletionThread) {
    TIntfPtr<TIZEException> r = PlaceholderRecord();
    TStandIn s{r.Get(), 300, true, {}};
    DWORD tid = 0;
    HANDLE th = CreateThread(nullptr, 0, &StandInCompletion, &s, CREATE_SUSPENDED, &tid);
    ASSERT_TRUE(th);
    r->SetCompleteThread(th, tid, nullptr);
    ResumeThread(th);
    const std::wstring partial = r->GetBugReport(false);  // does not wait
    EXPECT_NE(partial.find(L">> will be calculated soon"), std::wstring::npos);
    const std::wstring full = r->GetBugReport(true);
    EXPECT_TRUE(r->IsComplete());
    EXPECT_EQ(full, L"x: 1\r\n\r\nmain thread:\r\ndone");
    // The completion thread asked for the complete text itself and got the placeholder text without waiting.
    EXPECT_NE(s.selfText.find(L"will be calculated soon"), std::wstring::npos);
    EXPECT_EQ(r->GetBugReport(true), full);  // cached
}

TEST(Waiting, DestroyingTheRecordStopsTheCompletion) {
    TIntfPtr<TIZEException> r = PlaceholderRecord();
    TStandIn s{r.Get(), 200, false, {}};
    DWORD tid = 0;
    HANDLE th = CreateThread(nullptr, 0, &StandInCompletion, &s, CREATE_SUSPENDED, &tid);
    r->SetCompleteThread(th, tid, nullptr);
    ResumeThread(th);
    const DWORD t0 = GetTickCount();
    r.Reset();  // sets the abort flag and waits for the thread
    EXPECT_GE(GetTickCount() - t0, 150u);
}

// A completion that hangs (in a call waiting for a parked thread, say) holds the callers up to the record's one
// bound; then they take the report as it stands, and later callers do not wait again.
DWORD WINAPI HangingCompletion(void* release) {
    WaitForSingleObject(release, 60000);
    return 0;
}

TEST(Waiting, AHangingCompletionHoldsTheCallersUpToOneBound) {
    const DWORD savedBound = CompletionWaitMs;
    CompletionWaitMs = 8000;
    TIntfPtr<TIZEException> r = PlaceholderRecord();
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    DWORD tid = 0;
    HANDLE th = CreateThread(nullptr, 0, &HangingCompletion, release, 0, &tid);
    ASSERT_TRUE(th);
    r->SetCompleteThread(th, tid, nullptr);
    DWORD t0 = GetTickCount();
    const std::wstring first = r->GetBugReport(true);
    const DWORD firstMs = GetTickCount() - t0;
    EXPECT_GE(firstMs, 7500u);
    EXPECT_LT(firstMs, 60000u) << "the wait is not bounded";
    EXPECT_NE(first.find(L">> will be calculated soon"), std::wstring::npos) << "the report as it stands";
    EXPECT_FALSE(r->IsComplete());
    t0 = GetTickCount();
    r->GetBugReport(true);
    EXPECT_LT(GetTickCount() - t0, 6000u) << "the bound is the record's, not each call's";
    SetEvent(release);
    r.Reset();
    CloseHandle(release);
    CompletionWaitMs = savedBound;
}

// The completion thread drops the last reference: the destructor must not wait for its own thread.
struct TLastRef {
    TIZEException* record;
    HANDLE go;
};
DWORD WINAPI ReleaseOnCompletionThread(void* p) {
    auto* s = static_cast<TLastRef*>(p);
    WaitForSingleObject(s->go, INFINITE);
    s->record->Release();
    return 0;
}

TEST(Waiting, LastReferenceOnTheCompletionThread) {
    TIntfPtr<TIZEException> r = PlaceholderRecord();
    TLastRef s{r.Get(), CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    r->AddRef();
    DWORD tid = 0;
    HANDLE th = CreateThread(nullptr, 0, &ReleaseOnCompletionThread, &s, 0, &tid);
    HANDLE dup = nullptr;
    DuplicateHandle(GetCurrentProcess(), th, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS);
    r->SetCompleteThread(dup, tid, nullptr);
    r.Reset();
    SetEvent(s.go);
    EXPECT_EQ(WaitForSingleObject(th, 5000), WAIT_OBJECT_0);
    CloseHandle(th);
    CloseHandle(s.go);
}

int g_completions = 0;
void CompleteHere(IZEException* e) {
    ++g_completions;
    auto* r = static_cast<TIZEException*>(e);
    r->GetBugReportSections()->SetContent(L"main thread", L"done here");
    r->SetComplete();
}

TEST(Waiting, DontCompleteYetRunsOnTheCaller) {
    const TZEExceptStages saved = ZEExceptStages;
    ZEExceptStages.completeBugReport = &CompleteHere;
    TIntfPtr<TIZEException> r = PlaceholderRecord();
    r->SetDontCompleteYet(true);
    g_completions = 0;
    EXPECT_NE(r->GetBugReport(false).find(L"soon"), std::wstring::npos);
    EXPECT_EQ(g_completions, 0);
    EXPECT_EQ(r->GetBugReport(true), L"x: 1\r\n\r\nmain thread:\r\ndone here");
    EXPECT_EQ(r->GetBugReport(true), L"x: 1\r\n\r\nmain thread:\r\ndone here");
    EXPECT_EQ(g_completions, 1);
    ZEExceptStages = saved;
}

// ---- header --------------------------------------------------------------------------------------------------

TEST(Header, Forms) {
    SYSTEMTIME t{};
    t.wYear = 2026, t.wMonth = 3, t.wDay = 2, t.wHour = 9, t.wMinute = 5, t.wSecond = 3, t.wMilliseconds = 7;
    EXPECT_EQ(HeaderDateTime(t), L"2026-03-02, 09:05:03, 7ms");
    const struct {
        int64_t seconds;
        const wchar_t* text;
    } times[] = {{86400 + 3600 + 1, L"1 day 1 hour "}, {59, L"59 seconds "}, {3600, L"1 hour "},
                 {0, L""},  {-5, L""},  {2 * 86400 + 59, L"2 days "}, {3 * 3600 + 120 + 5, L"3 hours 2 minutes "},
                 {61, L"1 minute 1 second "}};
    for (const auto& c : times) EXPECT_EQ(TimeToStr(c.seconds), c.text) << c.seconds;
    EXPECT_EQ(ProgramUpTimeText(400), L"400 milliseconds");
    EXPECT_EQ(ProgramUpTimeText(61500), L"1 minute 1 second ");
    EXPECT_EQ(GetDiskStr(L'\\'), L"");
}


TEST(Header, RecordFields) {
    TIntfPtr<TIZEException> r1 = NewRecord(true);
    TIntfPtr<IZEFields> h1 = r1->GetBugReportHeader();
    const int n = h1->GetItemCount();
    ASSERT_GT(n, 10);
    EXPECT_EQ(h1->GetItem(0), L"date/time");
    EXPECT_EQ(HeaderDateTime(r1->CreationTime()), h1->GetContent(L"date/time"));
    EXPECT_EQ(h1->GetContent(L"zunExcept version"), L"4.0.14");
    EXPECT_EQ(h1->GetContent(L"exception class"), L"Unknown");
    EXPECT_NE(h1->GetContent(L"compiled with").find(L"GNU C++ " __VERSION__), std::wstring::npos);
    // Filled once.
    EXPECT_EQ(r1->GetBugReportHeader()->GetItemCount(), n);
    // Numbers count up by one per filled header.
    TIntfPtr<TIZEException> r2 = NewRecord(true);
    const std::wstring n1 = h1->GetContent(L"exception number");
    const std::wstring n2 = r2->GetBugReportHeader()->GetContent(L"exception number");
    EXPECT_EQ(_wtoi(n2.c_str()), _wtoi(n1.c_str()) + 1);
    // A field added later lands right before "callstack crc".
    const int crc = h1->FindItem(L"callstack crc");
    h1->SetContent(L"added", L"1");
    h1->SetContent(L"added2", L"2");
    EXPECT_EQ(h1->FindItem(L"added"), crc);
    EXPECT_EQ(h1->FindItem(L"added2"), crc + 1);
    EXPECT_EQ(h1->FindItem(L"callstack crc"), crc + 2);
}

TEST(Header, ExceptionClassAndMessage) {
    InitOnce();
    const struct {
        const char* message;
        const wchar_t* expectMessage;  // null: no field
    } cases[] = {{"Exception", nullptr}, {"two\r\nlines  here", L"two lines here."}, {"done!", L"done."}};
    for (const auto& c : cases) {
        try {
            throw Exception(c.message);
        } catch (Exception& e) {
            TZEExceptFacts facts;
            facts.moduleSettings = NewZESettings(GetModuleHandleW(nullptr));
            facts.exceptObject = &e;
            TIntfPtr<TIZEException> r = NewExceptionRecord(facts);
            r->SetCreateBugReport(true);
            TIntfPtr<IZEFields> h = r->GetBugReportHeader();
            EXPECT_EQ(h->GetContent(L"exception class"), L"Exception");
            if (c.expectMessage)
                EXPECT_EQ(h->GetContent(L"exception message"), c.expectMessage) << c.message;
            else
                EXPECT_EQ(h->FindItem(L"exception message"), -1) << c.message;
        }
    }
    TZEExceptFacts frozen;
    frozen.exceptType = etFrozen;
    TIntfPtr<TIZEException> r = NewExceptionRecord(frozen);
    r->SetCreateBugReport(true);
    TIntfPtr<IZEFields> h = r->GetBugReportHeader();
    EXPECT_EQ(h->FindItem(L"exception class"), -1);
    EXPECT_EQ(h->GetContent(L"exception message"), RetTrimStr(r->GetFrozenMsg()));
}

// ---- stress --------------------------------------------------------------------------------------------------

// The layout of an assembled text, parsed back: CR LF only, no break at the end; header lines "name", blanks up
// to the longest name, ": ", a value on one line without runs of blanks; then for each section one empty line,
// a title line holding ":" and at least one body line, none empty, none ending in a blank or control. Every
// name and title once. `body` judges one section's lines (a torn content shows up there).
bool WellFormed(const std::wstring& t, std::wstring& why,
                const std::function<bool(const std::wstring&, const std::wstring&)>& headerValue,
                const std::function<bool(const std::wstring&, const std::vector<std::wstring>&)>& body) {
    for (size_t i = 0; i < t.size(); ++i)
        if ((t[i] == L'\r' && (i + 1 >= t.size() || t[i + 1] != L'\n')) ||
            (t[i] == L'\n' && (i == 0 || t[i - 1] != L'\r')))
            return why = L"lone break", false;
    if (t.size() >= 2 && t.compare(t.size() - 2, 2, L"\r\n") == 0) return why = L"break at the end", false;
    std::vector<std::wstring> lines;
    for (size_t p = 0;;) {
        const size_t e = t.find(L"\r\n", p);
        lines.push_back(t.substr(p, e == std::wstring::npos ? std::wstring::npos : e - p));
        if (e == std::wstring::npos) break;
        p = e + 2;
    }
    size_t i = 0, col = std::wstring::npos, longest = 0;
    std::set<std::wstring> names;
    for (; i < lines.size() && !lines[i].empty(); ++i) {
        const std::wstring& l = lines[i];
        const size_t c = l.find(L": ");
        if (c == std::wstring::npos || (col != std::wstring::npos && c != col)) return why = L"column: " + l, false;
        col = c;
        size_t n = c;
        while (n > 0 && l[n - 1] == L' ') --n;
        const std::wstring name = l.substr(0, n), value = l.substr(c + 2);
        if (n == 0 || !names.insert(name).second) return why = L"name: " + l, false;
        longest = std::max(longest, n);
        if (value.empty() || value.front() == L' ' || value.back() == L' ' ||
            value.find(L"  ") != std::wstring::npos || !headerValue(name, value))
            return why = L"value: " + l, false;
    }
    if (i == 0 || col != longest) return why = L"no header or padded beyond the longest name", false;
    std::set<std::wstring> titles;
    while (i < lines.size()) {
        if (!lines[i].empty() || i + 2 >= lines.size()) return why = L"section gap", false;
        const std::wstring title = lines[i + 1];
        if (title.empty() || title.find(L':') == std::wstring::npos || !titles.insert(title).second)
            return why = L"title: " + title, false;
        std::vector<std::wstring> b;
        for (i += 2; i < lines.size() && !lines[i].empty(); ++i) {
            if (lines[i].back() <= L' ') return why = L"trailing blank: " + lines[i], false;
            b.push_back(lines[i]);
        }
        if (b.empty() || !body(title, b)) return why = L"body of " + title, false;
    }
    return true;
}

bool IsNumber(const std::wstring& s, size_t from = 0) {
    return s.size() > from && s.find_first_not_of(L"0123456789", from) == std::wstring::npos;
}

TEST(Stress, WellFormedRejects) {
    const auto anyValue = [](const std::wstring&, const std::wstring&) { return true; };
    const auto anyBody = [](const std::wstring&, const std::vector<std::wstring>&) { return true; };
    const struct {
        const wchar_t* text;
        bool ok;
    } cases[] = {
        {L"a : 1\r\nbb: 2\r\n\r\ns:\r\nx\r\n.", true},
        {L"a : 1\r\nbb: 2\r\n\r\ns:\r\nx\r\n", false},        // break at the end
        {L"a: 1\r\nbb: 2", false},                           // columns differ
        {L"a  : 1\r\nbb : 2", false},                        // padded beyond the longest name
        {L"a : 1\r\nbb: 2  3", false},                       // run of blanks
        {L"a: 1\r\na: 2", false},                            // a name twice
        {L"a: 1\n\r\n\r\ns:\r\nx", false},                   // lone LF
        {L"a: 1\r\n\r\ns\r\nx", false},                      // title without ":"
        {L"a: 1\r\n\r\ns:\r\n\r\n\r\nt:\r\nx", false},       // empty body
        {L"a: 1\r\n\r\ns:\r\nx \r\n\r\nt:\r\ny", false},     // trailing blank
        {L"a: 1\r\n\r\ns:\r\nx\r\n\r\ns:\r\ny", false},      // a title twice
        {L"a: 1\r\n\r\n\r\ns:\r\nx", false},                 // two empty lines
    };
    for (const auto& c : cases) {
        std::wstring why;
        EXPECT_EQ(WellFormed(c.text, why, anyValue, anyBody), c.ok) << Utf8(c.text);
    }
}

TEST(Stress, WritersAndAssemblers) {
    TIntfPtr<TIZEException> r = NewRecord();
    TIntfPtr<IZEFields> h = OwnHeader(*r);
    TIntfPtr<IZEFields> s = OwnSections(*r);
    h->Add(L"base", L"0");
    r->SetCreateBugReport(true);
    const auto fieldName = [](int w) { return L"field" + std::to_wstring(w) + std::wstring(w % 3, L'x'); };
    // Header values are "<w>_<i> more" (cleaned from a CR LF and blanks), "final<w>" or the base "0".
    const auto headerValue = [](const std::wstring& name, const std::wstring& v) {
        if (name == L"base") return v == L"0";
        const size_t u = v.find(L'_');
        return (v.size() > 5 && v.compare(v.size() - 5, 5, L" more") == 0 && u != std::wstring::npos &&
                IsNumber(v.substr(0, u)) && IsNumber(v.substr(u + 1, v.size() - 5 - u - 1))) ||
               (v.compare(0, 5, L"final") == 0 && IsNumber(v, 5));
    };
    // A section holds one whole content: "line V", ".", "end V" with one V (the list trims the final break), or
    // "final <n>".
    const auto body = [](const std::wstring& title, const std::vector<std::wstring>& b) {
        if (title.compare(0, 8, L"section ") != 0 && title.compare(0, 6, L"extra ") != 0) return false;
        if (b.size() == 1) return b[0].compare(0, 6, L"final ") == 0 && IsNumber(b[0], 6);
        return b.size() == 3 && b[0].compare(0, 5, L"line ") == 0 && b[1] == L"." && b[2] == L"end " + b[0].substr(5);
    };
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, assembled{0}, complete{0}, loopsDone{0}, stale{0};
    CRITICAL_SECTION whyLock;
    InitializeCriticalSection(&whyLock);
    std::wstring firstBad, firstStale;
    const auto report = [&](std::atomic<int>& counter, std::wstring& first, const std::wstring& what) {
        if (counter++ == 0) {
            TScopedLock g(whyLock);
            first = what;
        }
    };
    std::vector<TTestThread> ts;
    for (int w = 0; w < 8; ++w)
        ts.emplace_back([&, w] {
            for (int i = 0; i < 300; ++i) {
                const std::wstring v = std::to_wstring(w) + L"_" + std::to_wstring(i);
                h->SetContent(fieldName(w), v + L"\r\n  more");
                s->SetContent(L"section " + std::to_wstring(w), L"line " + v + L"\r\n\r\nend " + v + L"\r\n");
                s->SetContent(L"extra " + std::to_wstring(w), L"final " + std::to_wstring(i));
                if (i % 50 == 7) s->Delete(L"extra " + std::to_wstring((w + 1) % 8));
                // No stale cache: a text assembled after a change holds it, cached or not.
                if (i % 10 == 3) {
                    const std::wstring t = r->GetBugReport(i % 20 == 3);
                    if (t.find(L": " + v + L" more\r\n") == std::wstring::npos ||
                        t.find(L"section " + std::to_wstring(w) + L":\r\nline " + v + L"\r\n") == std::wstring::npos)
                        report(stale, firstStale, v + L" in\r\n" + t);
                }
            }
            // Every deleting writer is done before the final values go in.
            ++loopsDone;
            while (loopsDone < 8) Sleep(0);
            h->SetContent(fieldName(w), L"final" + std::to_wstring(w));
            s->SetContent(L"section " + std::to_wstring(w), L"final " + std::to_wstring(w));
        });
    std::vector<TTestThread> readers;
    for (int k = 0; k < 4; ++k)
        readers.emplace_back([&, k] {
            while (!stop) {
                // Half the readers ask for the complete text: with no completion running nothing waits.
                const std::wstring t = r->GetBugReport(k % 2 == 1);
                std::wstring why;
                if (!WellFormed(t, why, headerValue, body)) report(bad, firstBad, why);
                ++assembled;
                if (k % 2) ++complete;
            }
        });
    for (auto& t : ts)
        t.Join();
    stop = true;
    for (auto& t : readers)
        t.Join();
    DeleteCriticalSection(&whyLock);
    EXPECT_EQ(bad, 0) << Utf8(firstBad);
    EXPECT_EQ(stale, 0) << Utf8(firstStale);
    EXPECT_GT(assembled, 0);
    EXPECT_GT(complete, 0);
    // No stale cache: the cached text equals a fresh assembly and holds every writer's last value.
    const std::wstring cached = r->GetBugReport(false);
    std::wstring fresh;
    AppendHeaderText(fresh, static_cast<TIZEFields*>(h.Get()));
    AppendSectionsText(fresh, static_cast<TIZEFields*>(s.Get()));
    EXPECT_EQ(cached, fresh);
    EXPECT_EQ(r->GetBugReport(true), fresh);
    std::wstring why;
    EXPECT_TRUE(WellFormed(cached, why, headerValue, body)) << Utf8(why);
    for (int w = 0; w < 8; ++w) {
        EXPECT_NE(cached.find(L": final" + std::to_wstring(w)), std::wstring::npos) << w;
        EXPECT_NE(cached.find(L"section " + std::to_wstring(w) + L":\r\nfinal " + std::to_wstring(w)),
                  std::wstring::npos)
            << w;
    }
}

}  // namespace
