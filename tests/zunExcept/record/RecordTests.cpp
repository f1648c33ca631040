// Exception record and report text: layout goldens, property layers, change counter and callbacks, waiting
// rules with a stand-in completion thread, header rules, and a stress run of writers against assemblers.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Runtime/Exceptions.h"
#include "zunExcept/zunExceptHeader.h"
#include "zunExcept/zunExceptRecord.h"
#include "zunExcept/zunExceptReport.h"
#include "zunExcept/zunExceptStart.h"
#include "zunExcept/zunStrings.h"

namespace {

void InitOnce() {
    static bool done = false;
    if (!done) {
        done = true;
        ZunExceptInit();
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

// Compares with a golden file; ZUN_REGEN_GOLDEN=1 rewrites it instead.
void ExpectGolden(const std::string& text, const char* name) {
    const std::string path = SourceFile(name);
    char regen[8] = {};
    if (GetEnvironmentVariableA("ZUN_REGEN_GOLDEN", regen, sizeof regen) && regen[0] == '1') {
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
    TIntfPtr<IZEFields> s = OwnSections(*r);
    s->Add(L"cpu registers", L"eax = 000012ab\r\nebx = 00000000");
    s->Add(L"main thread (id 1):", L"first\r\n\r\n  indented   \r\nlast\r\n");
    s->Add(L"lone breaks", L"a\rb\nc\r\rd");
    s->Add(L"placeholder", L">> will be calculated soon");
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
        std::vector<std::thread> ts;
        for (int i = 0; i < 8; ++i)
            ts.emplace_back([&] {
                ++ready;
                while (ready < 8) {
                }
                if (r->FirstAutoSave()) ++winners;
            });
        for (auto& t : ts) t.join();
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

// Handlers bound by a test: counts and answers handled as told.
int g_fired = 0;
bool g_handle = false;
bool FakeFire(HWND, int, TExceptAction, bool& handled, IZEException*) {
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

// Well formed: header lines share one ": " column, sections are separated by one empty line, no lone CR/LF.
bool WellFormed(const std::wstring& t, std::wstring& why) {
    std::vector<std::wstring> lines;
    size_t p = 0;
    for (;;) {
        const size_t e = t.find(L"\r\n", p);
        lines.push_back(t.substr(p, e == std::wstring::npos ? std::wstring::npos : e - p));
        if (e == std::wstring::npos) break;
        p = e + 2;
    }
    size_t col = std::wstring::npos, i = 0;
    for (; i < lines.size() && !lines[i].empty(); ++i) {
        const size_t c = lines[i].find(L": ");
        if (c == std::wstring::npos || (col != std::wstring::npos && c != col)) return why = L"header " + lines[i], false;
        col = c;
    }
    for (; i < lines.size(); ++i) {
        if (!lines[i].empty()) return why = L"section gap " + lines[i], false;
        if (++i >= lines.size() || lines[i].empty()) return why = L"title", false;
        if (++i >= lines.size() || lines[i].empty()) return why = L"body", false;
        while (i + 1 < lines.size() && !lines[i + 1].empty()) ++i;
    }
    if (t.find(L"\r\r") != std::wstring::npos || t.find(L"\n\n") != std::wstring::npos) return why = L"lone", false;
    return true;
}

TEST(Stress, WritersAndAssemblers) {
    TIntfPtr<TIZEException> r = NewRecord();
    TIntfPtr<IZEFields> h = OwnHeader(*r);
    TIntfPtr<IZEFields> s = OwnSections(*r);
    h->Add(L"base", L"0");
    r->SetCreateBugReport(true);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0}, assembled{0}, loopsDone{0};
    std::wstring firstBad;
    std::vector<std::thread> ts;
    for (int w = 0; w < 8; ++w)
        ts.emplace_back([&, w] {
            for (int i = 0; i < 300; ++i) {
                const std::wstring v = std::to_wstring(w * 1000 + i);
                h->SetContent(L"field" + std::to_wstring(w) + std::wstring(w % 3, L'x'), v + L"\r\n  more");
                s->SetContent(L"section " + std::to_wstring(w), L"line " + v + L"\r\n\r\nend " + v + L"\r\n");
                if (i % 50 == 7) s->Delete(L"section " + std::to_wstring((w + 1) % 8));
            }
            // Every deleting writer is done before the final values go in.
            ++loopsDone;
            while (loopsDone < 8) Sleep(0);
            h->SetContent(L"field" + std::to_wstring(w) + std::wstring(w % 3, L'x'), L"final" + std::to_wstring(w));
            s->SetContent(L"section " + std::to_wstring(w), L"final " + std::to_wstring(w));
        });
    std::vector<std::thread> readers;
    for (int k = 0; k < 4; ++k)
        readers.emplace_back([&] {
            while (!stop) {
                const std::wstring t = r->GetBugReport(false);
                std::wstring why;
                if (!WellFormed(t, why) && bad++ == 0) firstBad = why;
                ++assembled;
            }
        });
    for (auto& t : ts) t.join();
    stop = true;
    for (auto& t : readers) t.join();
    EXPECT_EQ(bad, 0) << Utf8(firstBad);
    EXPECT_GT(assembled, 0);
    // No stale cache: the cached text equals a fresh assembly and holds every writer's last value.
    const std::wstring cached = r->GetBugReport(false);
    std::wstring fresh;
    AppendHeaderText(fresh, static_cast<TIZEFields*>(h.Get()));
    AppendSectionsText(fresh, static_cast<TIZEFields*>(s.Get()));
    EXPECT_EQ(cached, fresh);
    for (int w = 0; w < 8; ++w) {
        EXPECT_NE(cached.find(L": final" + std::to_wstring(w)), std::wstring::npos) << w;
        EXPECT_NE(cached.find(L"section " + std::to_wstring(w) + L":\r\nfinal " + std::to_wstring(w)),
                  std::wstring::npos)
            << w;
    }
}

}  // namespace
