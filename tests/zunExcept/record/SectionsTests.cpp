// The report sections: the formatters on tables, then whole reports of this process with named, suspended,
// priority-set and hidden workers, an inner level, section plug-ins, a thread that cannot be opened, the completion
// on its own thread and on the caller's (with the please-wait box), an abort by the last release, the completion
// thread dropping the last reference itself, a release while a step is held, two callers of the complete report and
// settings changed between the layout and the completion.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "tests/TestThread.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunLinkDisAsm.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/record/zunExceptPlugins.h"
#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/record/zunExceptSections.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// ---- formatters ------------------------------------------------------------------------------------------------

TEST(SectionFormat, CpuRegisters) {
    // ContextFlags stays 0 here, and the expected text still shows every register with its value.
    // Each register is printed as eight lowercase hex digits, the lines are joined by CRLF, and
    // the last line has no CRLF after it.
    CONTEXT c{};
    c.Eax = 0x12AB;
    c.Ebx = 1;
    c.Ecx = 0xFFFFFFFF;
    c.Edx = 0x10;
    c.Esi = 0xabcdef01;
    c.Edi = 2;
    c.Eip = 0x00401000;
    c.Esp = 0x0022ff00;
    c.Ebp = 0x0022ff40;
    EXPECT_EQ(FormatCpuRegisters(c),
              L"eax = 000012ab\r\nebx = 00000001\r\necx = ffffffff\r\nedx = 00000010\r\nesi = abcdef01\r\n"
              L"edi = 00000002\r\neip = 00401000\r\nesp = 0022ff00\r\nebp = 0022ff40");
}

TEST(SectionFormat, CpuRegistersTheContextDoesNotHoldAreMarked) {
    CONTEXT c{};
    c.Eax = 0x12AB;
    c.Edi = 2;
    c.Eip = 0x00401000;
    c.Ebp = 0x0022ff40;
    // CONTEXT_CONTROL covers eip, esp and ebp, and CONTEXT_INTEGER covers eax through edi.
    // CONTEXT_i386 alone names neither group, so all nine registers are marked.
    const struct {
        DWORD flags;
        const wchar_t* expect;
    } cases[] = {
        {CONTEXT_FULL,
         L"eax = 000012ab\r\nebx = 00000000\r\necx = 00000000\r\nedx = 00000000\r\nesi = 00000000\r\n"
         L"edi = 00000002\r\neip = 00401000\r\nesp = 00000000\r\nebp = 0022ff40"},
        {CONTEXT_CONTROL,
         L"eax = ????????\r\nebx = ????????\r\necx = ????????\r\nedx = ????????\r\nesi = ????????\r\n"
         L"edi = ????????\r\neip = 00401000\r\nesp = 00000000\r\nebp = 0022ff40"},
        {CONTEXT_INTEGER,
         L"eax = 000012ab\r\nebx = 00000000\r\necx = 00000000\r\nedx = 00000000\r\nesi = 00000000\r\n"
         L"edi = 00000002\r\neip = ????????\r\nesp = ????????\r\nebp = ????????"},
        {CONTEXT_i386,
         L"eax = ????????\r\nebx = ????????\r\necx = ????????\r\nedx = ????????\r\nesi = ????????\r\n"
         L"edi = ????????\r\neip = ????????\r\nesp = ????????\r\nebp = ????????"},
    };
    for (const auto& k : cases) {
        c.ContextFlags = k.flags;
        // The flags are streamed in hex so that a failure shows which case broke.
        EXPECT_EQ(FormatCpuRegisters(c), k.expect) << std::hex << k.flags;
    }
}

// A dump line holds 16 bytes, and "available" is the number of bytes left before the stack's end.
// The line count is therefore ceil(available / 16) capped at 20 lines (320 bytes). For example, 17
// bytes gives 2 lines, 0 gives an empty dump, and 4096 still gives 20.
TEST(SectionFormat, StackDump) {
    uint8_t bytes[320];
    for (int i = 0; i < 320; ++i)
        bytes[i] = static_cast<uint8_t>(0x30 + i);
    struct Case {
        const char* what;
        uint32_t available;
        size_t lines;
    } cases[] = {{"20 bytes before the end", 20, 2}, {"at the end", 0, 0},
                 {"one line exactly", 16, 1},        {"17 bytes", 17, 2},
                 {"no end: 20 lines", 320, 20},      {"more than 320", 4096, 20}};
    for (const Case& c : cases) {
        const std::wstring dump = FormatStackDump(0x0022ff00, bytes, c.available);
        // An empty dump counts as zero lines. Otherwise the count is one more than the number of
        // CRLF separators, since the last line has none.
        size_t lines = dump.empty() ? 0 : 1;
        for (size_t p = dump.find(L"\r\n"); p != std::wstring::npos; p = dump.find(L"\r\n", p + 1))
            ++lines;
        EXPECT_EQ(lines, c.lines) << c.what;
    }
    // The layout is the address, two spaces, eight bytes, "- ", eight bytes, two spaces, then the
    // characters. A short last line is padded so its characters start in the same column. Four
    // bytes take 12 chars, plus 38 spaces, plus one space gives 51, which matches the 51 chars
    // before the text of a full line.
    const std::wstring two = FormatStackDump(0x0022ff00, bytes, 20);
    EXPECT_EQ(two,
              L"0022ff00  30 31 32 33 34 35 36 37 - 38 39 3a 3b 3c 3d 3e 3f  0123456789:;<=>?\r\n"
              L"0022ff10  40 41 42 43 " +
                  std::wstring(38, L' ') + L" @ABC");
    // Only bytes 32 to 126 are printed as themselves. Bytes 0, 31, 127 and 200 become '.', while
    // 32 (space) and 126 ('~') are kept.
    uint8_t ctl[16] = {0, 31, 32, 126, 127, 200, 'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i', 'j'};
    EXPECT_EQ(FormatStackDump(0x10, ctl, 16),
              L"00000010  00 1f 20 7e 7f c8 61 62 - 63 64 65 66 67 68 69 6a  .. ~..abcdefghij");
}

// Each checksum is printed as "$" and eight lowercase hex digits, joined by ", ". That gives 3 * 9
// + 2 * 2 = 31 chars.
TEST(SectionFormat, CrcCreatedByAndMinDebugInfo) {
    const uint32_t crc[3] = {0x1234abcd, 0, 0xffffffff};
    const std::wstring text = FormatCallstackCrc(crc);
    EXPECT_EQ(text, L"$1234abcd, $00000000, $ffffffff");
    EXPECT_EQ(text.size(), 31u);
    // The created-by line goes in front of the walk's last line. When the walk has a single line,
    // it goes first.
    const std::pair<const wchar_t*, const wchar_t*> created[] = {
        {L"a\r\nb\r\nstart", L"a\r\nb\r\n>> c at:\r\nstart"},
        {L"one line", L">> c at:\r\none line"},
    };
    for (const auto& [walk, expected] : created)
        EXPECT_EQ(InsertCreatedBy(walk, L">> c at:"), expected) << walk;
    std::wstring name, content;
    // The part before '|' is the content. The name is the file name after '|', with ".exe"
    // replaced by ".zun", or ".zun" appended when there is no extension. Text without a '|' is
    // refused.
    ASSERT_TRUE(MinDebugInfoField(L"0123456789abcdef0123456789abcde|C:\\apps\\Velmora.exe", name, content));
    EXPECT_EQ(name, L"Velmora.zun");
    EXPECT_EQ(content, L"0123456789abcdef0123456789abcde");
    ASSERT_TRUE(MinDebugInfoField(L"id|ZunSymDll", name, content));
    EXPECT_EQ(name, L"ZunSymDll.zun");
    EXPECT_FALSE(MinDebugInfoField(L"no bar", name, content));
}

// ---- whole reports ------------------------------------------------------------------------------------------

void InitOnce() {
    // The static flag makes the first test that needs these setups run them, and later tests skip
    // them.
    static bool done = false;
    if (done)
        return;
    done = true;
    ZunExceptInit();
    OpenZunExceptBuf();  // the thread names, also without a valid settings resource
    InitializeZunLinkDisAsm();
    InitializeZunExceptPlugins();
    InitializeZunExceptSections();
}

// A worker thread that blocks on a manual-reset event until the worker object is destroyed. Its
// tid and handle are what the reports and SetThreadInfo refer to.
struct TWorker {
    HANDLE thread = nullptr;
    DWORD tid = 0;
    HANDLE stop = nullptr;
    static DWORD WINAPI Proc(void* arg) {
        ::WaitForSingleObject(static_cast<HANDLE>(arg), INFINITE);
        return 0;
    }
    // The flags are passed to CreateThread. CREATE_SUSPENDED gives the thread that the report
    // marks as suspended.
    explicit TWorker(DWORD flags = 0) {
        stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread = ::CreateThread(nullptr, 0, &Proc, stop, flags, &tid);
    }
    // The event is set and the thread is resumed, so a worker created suspended can also run to
    // its return. The wait is bounded at 5 s.
    ~TWorker() {
        ::SetEvent(stop);
        ::ResumeThread(thread);
        ::WaitForSingleObject(thread, 5000);
        ::CloseHandle(thread);
        ::CloseHandle(stop);
    }
};

// Returns a section's body: the text after a "\r\n\r\n<title>:\r\n" line, up to the next blank
// line or the end. A title that already has a colon is used as it is. For "tSection" the line is
// "tSection:" and the body starts at at + 4 + 9 + 2. A missing section gives "<missing title>"
// rather than an empty string, so failures show what was looked for.
std::wstring SectionText(const std::wstring& report, const std::wstring& title) {
    const std::wstring line = title.find(L':') == std::wstring::npos ? title + L":" : title;
    const size_t at = report.find(L"\r\n\r\n" + line + L"\r\n");
    if (at == std::wstring::npos)
        return L"<missing " + title + L">";
    const size_t start = at + 4 + line.size() + 2;
    const size_t end = report.find(L"\r\n\r\n", start);
    return report.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
}

std::string Narrow(const std::wstring& w) {
    return EncodeUtf8(w);
}

std::wstring SectionPlugin() {
    return L"section plug-in text";
}
// A plug-in that throws. The report must show an internal-error line in its section instead of
// failing.
std::wstring RaisingPlugin() {
    throw std::runtime_error("no");
}

// Builds a record of this process with every section switched on. The exception address is taken
// from the context's Eip, or null without a context. multiThreaded picks whether the completion
// runs on a thread of its own.
TIntfPtr<TIZEException> NewRecord(const CONTEXT* context, bool multiThreaded) {
    InitOnce();
    TZEExceptFacts facts;
    facts.moduleSettings = NewZESettings(GetModuleHandleW(nullptr));
    facts.context = context;
    facts.exceptAddr = context ? reinterpret_cast<void*>(context->Eip) : nullptr;
    TIntfPtr<TIZEException> r = NewExceptionRecord(facts);
    r->SetCreateBugReport(true);
    r->SetMultiThreadedComplete(multiThreaded);
    r->SetListThreads(true);
    r->SetShowCpuRegisters(true);
    r->SetShowStackDump(true);
    r->SetShowDisAsm(true);
    return r;
}

// A context of this thread as at a call into Marker.
__attribute__((noinline)) void Marker(CONTEXT& c) {
    // The full flag set is stored so that the register formatter treats every register of this
    // context as held.
    c.ContextFlags = CONTEXT_FULL;
    ::RtlCaptureContext(&c);
}

TEST(Sections, WholeReportOfThisProcess) {
    InitOnce();
    // There are four kinds of worker: named, created suspended, raised in priority, and hidden by
    // the name "-".
    TWorker named, suspended(CREATE_SUSPENDED), busy, hidden;
    // Creators recorded as the thread hooks will: the creating thread and an address in its code.
    SetThreadInfo(named.tid, named.thread, L"named worker", L"", reinterpret_cast<void*>(&Marker),
                  GetCurrentThreadId());
    // The name "-" keeps this thread out of the report entirely, as checked by both find calls
    // below.
    SetThreadInfo(hidden.tid, hidden.thread, L"-", L"", nullptr, 0);
    // A named thread is shown as "name (tid in hex)".
    ASSERT_EQ(GetThreadInfoStr(named.tid, false, nullptr, nullptr),
              L"named worker (" + IntToHexExW32(named.tid, 1, L'0') + L")");
    ::SetThreadPriority(busy.thread, THREAD_PRIORITY_HIGHEST);
    RegisterBugReportPlugin(L"tSection", L"test", &SectionPlugin, true);
    RegisterBugReportPlugin(L"tRaises", L"test", &RaisingPlugin, true);
    CONTEXT c{};
    Marker(c);
    // Eax is changed after the capture so the cpu registers section can be recognised by the value
    // 000012ab.
    c.Eax = 0x12AB;
    TIntfPtr<TIZEException> r = NewRecord(&c, true);
    // The plug-in list includes a name that is not registered. Only tSection and tRaises are
    // expected to appear, in that order.
    r->SetPropStr("Plugins", L"tSection|unknown|tRaises");
    TInnerException inner;
    inner.ExceptClass = "EInner";
    inner.ExceptMessage = "inner message";
    inner.ExceptAddr = reinterpret_cast<void*>(c.Eip);
    inner.Context = c;
    // One inner level gives a section titled "<thread>, inner exception level 1:", placed after
    // the exception thread's section.
    r->SetInner({inner});
    // Asks for the complete report. The placeholder text must not be left in it.
    const std::wstring report = r->GetBugReport(true);
    UnregisterBugReportPlugin(L"tSection");
    UnregisterBugReportPlugin(L"tRaises");
    const std::string u = Narrow(report);

    EXPECT_EQ(report.find(L"will be calculated soon"), std::wstring::npos) << u;
    EXPECT_TRUE(r->IsComplete());
    const std::wstring self = GetThreadInfoStr(GetCurrentThreadId(), true, nullptr, nullptr);
    // The sections in order: exception thread, its inner level, the listed threads, the plug-ins, then the rest.
    const std::vector<std::wstring> order = {
        self + L":", self + L", inner exception level 1:", L"tSection", L"tRaises", L"cpu registers", L"stack dump"};
    // Each title must be found after the one before it, which checks the order as well as the
    // presence.
    size_t last = 0;
    for (const std::wstring& t : order) {
        const size_t at = report.find(L"\r\n\r\n" + t);
        ASSERT_NE(at, std::wstring::npos) << Narrow(t) << "\n" << u;
        EXPECT_GT(at, last) << Narrow(t);
        last = at;
    }
    EXPECT_NE(report.find(L"named worker (" + IntToHexExW32(named.tid, 1, L'0') + L"):"), std::wstring::npos) << u;
    EXPECT_NE(report.find(L"thread " + IntToHexExW32(suspended.tid, 1, L'0') + L": <suspended>"), std::wstring::npos)
        << u;
    EXPECT_NE(report.find(L"thread " + IntToHexExW32(busy.tid, 1, L'0') + L": <priority:2>"), std::wstring::npos) << u;
    EXPECT_EQ(report.find(IntToHexExW32(hidden.tid, 1, L'0') + L")"), std::wstring::npos) << u;
    EXPECT_EQ(report.find(L"thread " + IntToHexExW32(hidden.tid, 1, L'0')), std::wstring::npos) << u;
    EXPECT_EQ(SectionText(report, L"tSection"), L"section plug-in text");
    const std::wstring namedText = SectionText(report, L"named worker (" + IntToHexExW32(named.tid, 1, L'0') + L"):");
    EXPECT_NE(namedText.find(L"\r\n>> created by " + self + L" at:\r\n"), std::wstring::npos) << Narrow(namedText);
    // Calling rfind with position 0 only matches at the start, so this checks that the section
    // begins with the internal-error line.
    EXPECT_EQ(SectionText(report, L"tRaises").rfind(L">> internal error in plugin", 0), 0u) << u;
    EXPECT_NE(SectionText(report, L"cpu registers").find(L"eax = 000012ab"), std::wstring::npos);
    EXPECT_NE(report.find(L">> EInner, inner message"), std::wstring::npos) << u;
    // Three checksums "$xxxxxxxx, " in the header; crc C is B when no other walk has lines.
    const size_t crcAt = report.find(L"callstack crc");
    ASSERT_NE(crcAt, std::wstring::npos);
    const std::wstring crcLine = report.substr(crcAt, report.find(L"\r\n", crcAt) - crcAt);
    // The checksums start after ": " on the "callstack crc" line.
    const std::wstring crc = crcLine.substr(crcLine.find(L": ") + 2);
    EXPECT_EQ(crc.size(), 31u) << Narrow(crcLine);
    EXPECT_EQ(crc.substr(0, 1), L"$");
    // Chars 11 to 19 are the second "$xxxxxxxx" and chars 22 to 30 are the third. They must be
    // equal exactly when the record's checksums 1 and 2 are equal.
    EXPECT_EQ(r->GetCallstackCrc(2) == r->GetCallstackCrc(1), crc.substr(11, 9) == crc.substr(22, 9));
}

// Has the signature of OpenThread and always fails. It is put into the sections seam so that every
// thread seems impossible to open.
HANDLE WINAPI RefuseOpen(DWORD, BOOL, DWORD) {
    return nullptr;
}

TEST(Sections, EdgeCases) {
    struct Case {
        const char* what;
        bool withContext;
        bool listThreads;
        bool refuseOpen;
    };
    const Case cases[] = {{"registers without a context", false, true, false},
                          {"thread that cannot be opened", true, true, true},
                          {"list threads off: main thread completed too", true, false, false}};
    // The seam's value is saved here and put back after each case, once the record is gone.
    const auto boundOpen = ZunSectionsSeam::openThread;
    for (const Case& k : cases) {
        TWorker worker;
        CONTEXT c{};
        Marker(c);
        if (k.refuseOpen)
            ZunSectionsSeam::openThread = &RefuseOpen;
        std::wstring report;
        {
            TIntfPtr<TIZEException> r = NewRecord(k.withContext ? &c : nullptr, false);
            r->SetListThreads(k.listThreads);
            r->SetPropStr("Plugins", L"");
            report = r->GetBugReport(true);
        }
        ZunSectionsSeam::openThread = boundOpen;
        const std::string u = Narrow(report);
        EXPECT_EQ(report.find(L"will be calculated soon"), std::wstring::npos) << k.what << "\n" << u;
        // Without a context, neither the registers section nor the stack dump section is made.
        if (!k.withContext) {
            EXPECT_EQ(report.find(L"\r\ncpu registers"), std::wstring::npos) << k.what;
            EXPECT_EQ(report.find(L"\r\nstack dump"), std::wstring::npos) << k.what;
        }
        const std::wstring workerTitle = L"thread " + IntToHexExW32(worker.tid, 1, L'0') + L":";
        if (k.refuseOpen) {
            // A thread that cannot be opened still gets its section, with only this line as its
            // body.
            EXPECT_EQ(SectionText(report, workerTitle), L">> stack not accessible") << u;
        }
        // With listing off, no section is made for the worker.
        if (!k.listThreads) {
            EXPECT_EQ(report.find(workerTitle), std::wstring::npos) << u;
        }
    }
}

// ---- threads of the completion -------------------------------------------------------------------------------

std::atomic<int> pluginCalls{0};
// A manual-reset event. Once it is set, every wait on it returns, including any in later calls.
HANDLE pluginGate = nullptr;
// Counts its calls and then blocks for up to 10 s, which keeps the completion thread inside this
// plug-in.
std::wstring GatedPlugin() {
    ++pluginCalls;
    ::WaitForSingleObject(pluginGate, 10000);
    return L"gated";
}
std::atomic<int> completeEvents{0};
// Only callbacks that report a complete record are counted.
void CountComplete(bool complete, const std::wstring&, IZEException*) {
    if (complete)
        ++completeEvents;
}

// Opens the gate 200 ms later, so the release below happens while the plug-in is still blocked.
DWORD WINAPI OpenGateLater(void*) {
    ::Sleep(200);
    ::SetEvent(pluginGate);
    return 0;
}

TEST(SectionsCompletion, LastReleaseDuringCompletionStopsIt) {
    TWorker w1, w2;
    pluginGate = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pluginCalls = 0;
    completeEvents = 0;
    RegisterBugReportPlugin(L"tGated", L"test", &GatedPlugin, true);
    CONTEXT c{};
    Marker(c);
    TIntfPtr<TIZEException> r = NewRecord(&c, true);
    r->SetPropStr("Plugins", L"tGated");
    r->RegisterBugReportCallback(&CountComplete, false);
    r->GetBugReportSections();  // lays out and starts the completion thread
    const DWORD tid = r->GetCompleteThreadId();
    ASSERT_NE(tid, 0u);
    // Polls for up to 5 s until the completion thread has entered the plug-in.
    for (int i = 0; i < 500 && pluginCalls == 0; ++i)
        ::Sleep(10);
    ASSERT_EQ(pluginCalls, 1);
    // The thread is opened before the release, so its end can still be waited for after the record
    // is gone.
    HANDLE th = ::OpenThread(SYNCHRONIZE, FALSE, tid);
    // The release asks the completion to stop (it holds its own reference); the plug-in is let go meanwhile.
    HANDLE opener = ::CreateThread(nullptr, 0, &OpenGateLater, nullptr, 0, nullptr);
    // Drops the test's only reference while the completion is running.
    r = TIntfPtr<TIZEException>();
    EXPECT_EQ(::WaitForSingleObject(th, 5000), WAIT_OBJECT_0);
    // The stopped completion never reports the record as complete.
    EXPECT_EQ(completeEvents, 0);
    ::WaitForSingleObject(opener, 5000);
    ::CloseHandle(opener);
    ::CloseHandle(th);
    ::CloseHandle(pluginGate);
    UnregisterBugReportPlugin(L"tGated");
}

// A raw pointer with a reference of its own, released by the callback.
IZEException* heldRecord = nullptr;
std::atomic<DWORD> releasedOn{0};
// The pointer is cleared before Release, so a second complete callback finds nothing to drop. The
// thread doing the release is recorded for the check below.
void DropLastReference(bool complete, const std::wstring&, IZEException*) {
    if (complete && heldRecord) {
        IZEException* r = heldRecord;
        heldRecord = nullptr;
        releasedOn = ::GetCurrentThreadId();
        r->Release();
    }
}

TEST(SectionsCompletion, CompletionThreadDropsTheLastReference) {
    CONTEXT c{};
    Marker(c);
    releasedOn = 0;
    DWORD tid = 0;
    {
        TIntfPtr<TIZEException> r = NewRecord(&c, true);
        r->SetPropStr("Plugins", L"");
        r->RegisterBugReportCallback(&DropLastReference, false);
        heldRecord = r.Get();
        // An extra reference, so the callback's Release is the last one once r goes out of scope.
        heldRecord->AddRef();
        r->GetBugReportSections();
        tid = r->GetCompleteThreadId();
    }  // the completion thread now holds the last reference through heldRecord
    ASSERT_NE(tid, 0u);
    HANDLE th = ::OpenThread(SYNCHRONIZE, FALSE, tid);
    if (th) {
        EXPECT_EQ(::WaitForSingleObject(th, 10000), WAIT_OBJECT_0);
        ::CloseHandle(th);
    }
    // The last release happened on the completion thread itself, and that thread still ended.
    EXPECT_EQ(releasedOn, tid);
}

// The sections are laid out once per record: by one of several callers at once, and also when the layout stored
// nothing; so there is one completion.
std::atomic<int> layouts{0};
// A layout stage that only counts its calls. A second GetBugReportSections must not call it again,
// even though it stored nothing.
void LayOutNothing(IZEException*, IZEFields*) {
    ++layouts;
}
std::atomic<int> countedCalls{0};
// The 20 ms sleep keeps the completion busy while the four callers race.
std::wstring CountedPlugin() {
    ++countedCalls;
    ::Sleep(20);
    return L"counted";
}
struct TCaller {
    TIZEException* record;
    HANDLE go;
};
// All four callers wait on the same manual-reset event, so they call GetBugReportSections at
// nearly the same moment.
DWORD WINAPI AskForSections(void* p) {
    auto* c = static_cast<TCaller*>(p);
    ::WaitForSingleObject(c->go, 5000);
    c->record->GetBugReportSections();
    return 0;
}

TEST(SectionsCompletion, LaidOutOnceWithOneCompletion) {
    InitOnce();
    {
        // The layout stage is swapped for this record only and put back before the check.
        const auto saved = ZEExceptStages.layOutSections;
        ZEExceptStages.layOutSections = &LayOutNothing;
        layouts = 0;
        TIntfPtr<TIZEException> r = NewRecord(nullptr, true);
        r->GetBugReportSections();
        r->GetBugReportSections();
        ZEExceptStages.layOutSections = saved;
        EXPECT_EQ(layouts, 1) << "a layout that stored nothing";
    }
    RegisterBugReportPlugin(L"tCounted", L"test", &CountedPlugin, true);
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        countedCalls = 0;
        CONTEXT c{};
        Marker(c);
        TIntfPtr<TIZEException> r = NewRecord(&c, true);
        // Listing is switched off so the report holds only the counted plug-in's section.
        r->SetListThreads(false);
        r->SetPropStr("Plugins", L"tCounted");
        TCaller caller{r.Get(), ::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
        HANDLE callers[4];
        for (HANDLE& t : callers)
            t = ::CreateThread(nullptr, 0, &AskForSections, &caller, 0, nullptr);
        ::SetEvent(caller.go);
        // All four callers must return within 10 s.
        EXPECT_EQ(::WaitForMultipleObjects(4, callers, TRUE, 10000), WAIT_OBJECT_0);
        for (HANDLE t : callers)
            ::CloseHandle(t);
        ::CloseHandle(caller.go);
        const std::wstring report = r->GetBugReport(true);
        EXPECT_EQ(SectionText(report, L"tCounted"), L"counted");
        r.Reset();
        // Four callers and one complete report must still give exactly one run of the plug-in.
        EXPECT_EQ(countedCalls, 1) << "completions";
    }
    UnregisterBugReportPlugin(L"tCounted");
}

// A completion thread that has to be killed (the process is blocked when its record goes) leaves no capture block
// and no prepared stack behind.
std::atomic<TStackCapture*> killedCapture{nullptr};
std::atomic<void*> killedStack{nullptr};
HANDLE killReached = nullptr;
std::wstring RaiseThenHold() {
    // The completion runs quietly, which records no raise: this one is recorded all the same.
    Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo();
    // The suppress count is saved and set to 0 only around the throw, then put back.
    const int suppress = info ? info->Suppress : 0;
    if (info)
        info->Suppress = 0;
    try {
        // The exception is raised and caught here, so it leaves this thread's stack capture with
        // its prepared stack.
        throw ERangeError("recorded on the completion thread");
    } catch (...) {
    }
    if (info)
        info->Suppress = suppress;
    // The capture and its stack are kept so the test can check, after the kill, that both are
    // gone.
    TStackCapture* capture = CurrentStackCapture();
    killedCapture = capture;
    killedStack = capture ? capture->Stack : nullptr;
    return L"raised";
}
// Signals that the completion thread is in this plug-in and then sleeps. The thread is busy when
// the record's last reference goes.
std::wstring Hold() {
    ::SetEvent(killReached);
    ::Sleep(10000);
    return L"held";
}

// Whether a block of the process heap (LocalAlloc's) begins at p.
bool HeapBlockAt(const void* p) {
    PROCESS_HEAP_ENTRY entry{};
    bool found = false;
    ::HeapLock(::GetProcessHeap());
    while (!found && ::HeapWalk(::GetProcessHeap(), &entry))
        found = (entry.wFlags & PROCESS_HEAP_ENTRY_BUSY) && entry.lpData == p;
    ::HeapUnlock(::GetProcessHeap());
    return found;
}

TEST(SectionsCompletion, AKilledCompletionThreadLeavesNoCaptureBehind) {
    InitOnce();
    // Whether the capture was already installed is remembered, so it is only removed at the end if
    // this test installed it.
    const bool installed = StackCaptureInstalled();
    ASSERT_TRUE(InstallStackCapture());
    killReached = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    RegisterBugReportPlugin(L"tRaise", L"test", &RaiseThenHold, true);
    RegisterBugReportPlugin(L"tHold", L"test", &Hold, true);
    CONTEXT c{};
    Marker(c);
    TIntfPtr<TIZEException> r = NewRecord(&c, true);
    r->SetListThreads(false);
    r->SetPropStr("Plugins", L"tRaise|tHold");
    r->GetBugReportSections();
    // Reaching Hold means tRaise has already run, so its capture and stack have been recorded.
    ASSERT_EQ(::WaitForSingleObject(killReached, 10000), WAIT_OBJECT_0);
    ASSERT_NE(killedCapture.load(), nullptr);
    ASSERT_NE(killedStack.load(), nullptr);
    // Before the kill, the prepared stack is a live heap block.
    EXPECT_TRUE(HeapBlockAt(killedStack));
    // The live count is taken while the killed thread's capture is still counted.
    const int live = LiveStackCaptures();
    // THREAD_QUERY_INFORMATION is needed for GetExitCodeThread after the thread ends.
    HANDLE th = ::OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, r->GetCompleteThreadId());
    ZunModuleLoadingFlag = true;  // the process counts as blocked: the last release kills the thread
    r.Reset();
    ZunModuleLoadingFlag = false;
    EXPECT_EQ(::WaitForSingleObject(th, 5000), WAIT_OBJECT_0);
    DWORD code = 0;
    ::GetExitCodeThread(th, &code);
    // Exit code 1 is what this test takes as the mark of a killed completion thread.
    EXPECT_EQ(code, 1u) << "the completion thread was not killed";
    ::CloseHandle(th);
    // The kill must free exactly one capture block and the stack block found before it.
    EXPECT_EQ(LiveStackCaptures(), live - 1) << "the capture block";
    EXPECT_FALSE(HeapBlockAt(killedStack)) << "the prepared stack";
    UnregisterBugReportPlugin(L"tRaise");
    UnregisterBugReportPlugin(L"tHold");
    ::CloseHandle(killReached);
    if (!installed)
        RemoveStackCapture();
}

// Drops a reference on a thread of its own; Join tells whether that ended in time.
class TTestThreadRelease {
  public:
    explicit TTestThreadRelease(IZEException* exc) { FThread = ::CreateThread(nullptr, 0, &Run, exc, 0, nullptr); }
    // The destructor waits without a limit, even when Join has already given up after 10 s.
    ~TTestThreadRelease() {
        if (FThread) {
            ::WaitForSingleObject(FThread, INFINITE);
            ::CloseHandle(FThread);
        }
    }
    // Returns false when the thread could not be made or did not end within 10 s.
    bool Join() { return FThread && ::WaitForSingleObject(FThread, 10000) == WAIT_OBJECT_0; }

  private:
    static DWORD WINAPI Run(void* p) {
        static_cast<IZEException*>(p)->Release();
        return 0;
    }
    HANDLE FThread = nullptr;
};

// A completion step held until the test lets it go; the step's own work follows.
HANDLE stepReached = nullptr, stepGate = nullptr;
// Signals that a step has been reached, then waits up to 10 s for the test to open the gate.
void HoldStep() {
    ::SetEvent(stepReached);
    ::WaitForSingleObject(stepGate, 10000);
}
TDisAsmFunc boundDisAsm = nullptr;
// Holds the disassembly step, then forwards to the saved DisAsmFunc with the same arguments.
TFunctionInfo HeldDisAsm(const void* func, std::wstring& text, const void* addr, int maxLines, bool delimiters) {
    HoldStep();
    return boundDisAsm(func, text, addr, maxLines, delimiters);
}
// A plug-in that gets the record itself. After the hold it takes and drops a reference, so the
// count rises and falls again after the test's last release.
std::wstring TakesAndDropsAReference(IZEException* exc) {
    HoldStep();
    exc->AddRef();
    exc->Release();
    return L"took one";
}
std::wstring HeldPlugin() {
    HoldStep();
    return L"held";
}
// Registers a plug-in that receives the record, through procExW, in a section of its own.
void RegisterRecordPlugin(const wchar_t* name, std::wstring (*proc)(IZEException*)) {
    TBugReportPlugin entry;
    entry.name = name;
    entry.procExW = proc;
    entry.ownSection = true;
    ZunPluginsSeam::RegisterEntry(entry);
}

// The last reference goes while a step of the completion thread is held; the step then goes on with the record.
// The record is destroyed once, on whichever thread lets it go last, and the completion stops without completing.
TEST(SectionsCompletion, ReleasedWhileAStepIsHeld) {
    InitOnce();
    // The bound disassembler is saved. It is restored at the end of each case and is also what
    // HeldDisAsm calls.
    boundDisAsm = DisAsmFunc;
    RegisterRecordPlugin(L"tTakesRef", &TakesAndDropsAReference);
    const struct {
        const char* what;
        bool holdDisAsm;
        const wchar_t* plugins;
    } cases[] = {{"the disassembly step", true, L""},
                 {"a plug-in that takes and drops a reference", false, L"tTakesRef"}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        stepReached = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        stepGate = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        if (k.holdDisAsm)
            DisAsmFunc = &HeldDisAsm;
        // The count of live records is taken before this case's record exists, so its destruction
        // can be checked.
        const int live = LiveExceptionRecords();
        completeEvents = 0;
        CONTEXT c{};
        Marker(c);
        TIntfPtr<TIZEException> r = NewRecord(&c, true);
        r->SetListThreads(false);
        r->SetPropStr("Plugins", k.plugins);
        r->RegisterBugReportCallback(&CountComplete, false);
        r->GetBugReportSections();
        HANDLE th = ::OpenThread(SYNCHRONIZE, FALSE, r->GetCompleteThreadId());
        ASSERT_NE(th, nullptr);
        ASSERT_EQ(::WaitForSingleObject(stepReached, 10000), WAIT_OBJECT_0) << "the step was not reached";
        // Released on a thread of its own: a release that waits for the completion must not hold the test.
        TIZEException* record = r.Get();
        // An extra reference is taken before r is reset, so `last` is the final reference, the one
        // given to the release thread.
        IZEException* last = record;
        last->AddRef();
        r.Reset();
        {
            TTestThreadRelease releaser(last);
            // Polls for up to 10 s until the release has asked the completion to stop. Only then
            // is the held step let go.
            for (int i = 0; i < 1000 && !record->AbortRequested(); ++i)
                ::Sleep(10);
            EXPECT_TRUE(record->AbortRequested());
            ::SetEvent(stepGate);
            // Once the gate opens, the completion thread must end, and so must the release thread,
            // which may have been waiting for it.
            EXPECT_EQ(::WaitForSingleObject(th, 10000), WAIT_OBJECT_0);
            EXPECT_TRUE(releaser.Join());
        }
        // The record was destroyed exactly once, on whichever thread let go last.
        EXPECT_EQ(LiveExceptionRecords(), live);
        EXPECT_EQ(completeEvents, 0);
        DisAsmFunc = boundDisAsm;
        ::CloseHandle(th);
        ::CloseHandle(stepReached);
        ::CloseHandle(stepGate);
    }
    UnregisterBugReportPlugin(L"tTakesRef");
}

// Two threads ask for the complete report at once, the completion held meanwhile: both get it complete, whether the
// completion runs on the first caller's thread or on a thread of its own.
TEST(SectionsCompletion, TwoCallersOfTheCompleteReport) {
    InitOnce();
    RegisterBugReportPlugin(L"tHeld", L"test", &HeldPlugin, true);
    // The false run has the first caller do the completion itself. The true run has it done on a
    // completion thread.
    for (const bool threaded : {false, true}) {
        SCOPED_TRACE(threaded ? "completion thread" : "completion on the first caller");
        stepReached = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        stepGate = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        CONTEXT c{};
        Marker(c);
        TIntfPtr<TIZEException> r = NewRecord(&c, threaded);
        r->SetListThreads(false);
        r->SetPropStr("Plugins", L"tHeld");
        std::wstring first, second;
        HANDLE secondDone = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
        {
            // The first caller reaches the held plug-in before the second caller starts.
            TTestThread a([&] { first = r->GetBugReport(true); });
            ASSERT_EQ(::WaitForSingleObject(stepReached, 10000), WAIT_OBJECT_0);
            TTestThread b([&] {
                second = r->GetBugReport(true);
                ::SetEvent(secondDone);
            });
            // A second caller that does not wait for the completion is back within this time.
            ::WaitForSingleObject(secondDone, 1000);
            ::SetEvent(stepGate);
        }
        // Both reports must be complete, with the plug-in's text in its section.
        for (const std::wstring* report : {&first, &second}) {
            EXPECT_EQ(report->find(L"will be calculated soon"), std::wstring::npos) << Narrow(*report);
            EXPECT_EQ(SectionText(*report, L"tHeld"), L"held");
        }
        ::CloseHandle(secondDone);
        ::CloseHandle(stepReached);
        ::CloseHandle(stepGate);
    }
    UnregisterBugReportPlugin(L"tHeld");
}

// A handler changes the record's settings between the layout and the completion: the completion fills the sections
// the layout made (or removes a placeholder it cannot fill), so a report marked complete holds no placeholder.
TEST(SectionsCompletion, SettingsChangedBetweenLayoutAndCompletion) {
    InitOnce();
    const struct {
        const char* what;
        std::function<void(TIZEException&)> change;
        const wchar_t* title;
        // The text the section must contain after the change.
        const wchar_t* expect;  // the section's text, or null: the section is gone
    } cases[] = {
        {"plug-in disabled", [](TIZEException& r) { r.SetPluginEnabled(L"tSection", false); }, L"tSection",
         L"section plug-in text"},
        {"plug-in unregistered", [](TIZEException&) { UnregisterBugReportPlugin(L"tSection"); }, L"tSection", nullptr},
        {"registers off", [](TIZEException& r) { r.SetShowCpuRegisters(false); }, L"cpu registers", L"eax = 000012ab"},
        {"stack dump off", [](TIZEException& r) { r.SetShowStackDump(false); }, L"stack dump", L""},
        {"disassembly off", [](TIZEException& r) { r.SetShowDisAsm(false); }, L"disassembling", L""},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        RegisterBugReportPlugin(L"tSection", L"test", &SectionPlugin, true);
        CONTEXT c{};
        Marker(c);
        c.Eax = 0x12AB;
        TIntfPtr<TIZEException> r = NewRecord(&c, false);
        r->SetListThreads(false);
        r->SetPropStr("Plugins", L"tSection");
        // Holds the completion back, so the report below shows only the layout, with every section
        // as a placeholder.
        r->SetDontCompleteYet(true);
        const std::string laidOut = Narrow(SectionText(r->GetBugReport(false), k.title));
        // Before the change, the section's body is just the placeholder line.
        ASSERT_EQ(laidOut, ">> will be calculated soon");
        k.change(*r);
        const std::wstring report = r->GetBugReport(true);
        // The plug-in is registered again at the start of each case, because the unregistered case
        // takes it away.
        UnregisterBugReportPlugin(L"tSection");
        EXPECT_TRUE(r->IsComplete());
        EXPECT_EQ(report.find(L"will be calculated soon"), std::wstring::npos) << Narrow(report);
        const std::wstring text = SectionText(report, k.title);
        if (!k.expect)
            EXPECT_EQ(text, L"<missing " + std::wstring(k.title) + L">");
        else
            EXPECT_NE(text.find(k.expect), std::wstring::npos) << Narrow(text);
    }
}

std::atomic<bool> boxSeen{false};
std::wstring LooksForTheBox() {
    // The completion looks for a window of the please-wait box's class while it is running.
    boxSeen = ::FindWindowA("prgrAlertWndClass", nullptr) != nullptr;
    return L"looked";
}

// With the completion on the calling thread, there is no completion thread id. The box exists
// during the completion and is gone afterwards.
TEST(SectionsCompletion, CallingThreadWithPleaseWaitBox) {
    boxSeen = false;
    RegisterBugReportPlugin(L"tBox", L"test", &LooksForTheBox, true);
    CONTEXT c{};
    Marker(c);
    TIntfPtr<TIZEException> r = NewRecord(&c, false);
    r->SetPropStr("Plugins", L"tBox");
    r->SetShowPleaseWaitBox(true);
    r->SetProgressAlert(NewProgressAlert(L"please wait", nullptr, nullptr));
    const std::wstring report = r->GetBugReport(true);
    UnregisterBugReportPlugin(L"tBox");
    EXPECT_EQ(r->GetCompleteThreadId(), 0u);
    EXPECT_TRUE(boxSeen);
    EXPECT_EQ(::FindWindowA("prgrAlertWndClass", nullptr), nullptr);
    EXPECT_EQ(SectionText(report, L"tBox"), L"looked");
}

}  // namespace

namespace {

// The please-wait and send boxes' pictures as the build drew them: 32 x 32 bitmaps with alpha, header and pixels
// only.
TEST(PleaseWaitPicture, DrawnIntoTheProgram) {
    // Resource type 2 is RT_BITMAP. The size 4136 is the 40-byte header plus 32 * 32 pixels of 4
    // bytes each (4096), with no colour table.
    for (const wchar_t* name : {L"ZEIPLWAIT", L"ZEISEND32"}) {
        SCOPED_TRACE(name);
        HRSRC res = ::FindResourceW(::GetModuleHandleW(nullptr), name, MAKEINTRESOURCEW(2));
        ASSERT_NE(res, nullptr);
        EXPECT_EQ(::SizeofResource(::GetModuleHandleW(nullptr), res), 4136u);
        // LoadResource with a null module looks in the module that started the process.
        const auto* header = static_cast<const BITMAPINFOHEADER*>(::LockResource(::LoadResource(nullptr, res)));
        ASSERT_NE(header, nullptr);
        EXPECT_EQ(header->biSize, 40u);
        EXPECT_EQ(header->biWidth, 32);
        // A negative height means rows stored top-down, so only the size of the height is checked.
        EXPECT_EQ(std::abs(header->biHeight), 32);
        EXPECT_EQ(header->biBitCount, 32);
    }
}

}  // namespace
