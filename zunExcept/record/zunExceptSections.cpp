/*
 * Builds the thread and detail sections of an exception record's bug report in two stages. LayOut
 * writes each section with a placeholder and stores a TSectionPlan, and Complete then walks each
 * thread's stack and fills the planned sections, either on a completion thread of its own or on
 * the caller's stack. StartCompletion picks where it runs and registers it before FLayout is
 * published as laid out. It also hands the thread a reference that CompleteThreadProc or
 * StopForLastRelease gives up once between them, through the FCompletionHold exchange.
 * RunningCompletions and CompletionsEnding let the library's end stop running completions and wait
 * for them, up to CCompletionsEndMs.
 */
#include "zunExcept/record/zunExceptSections.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <set>
#include <string_view>

#include "Runtime/AppExceptions.h"
#include "Runtime/Handle.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunLinkDisAsm.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/record/zunExceptPlugins.h"
#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/record/zunExceptReport.h"
#include "zunExcept/support/zunKernelCalls.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"
#include "zunExcept/support/zunZip.h"

// When set, registers, stack dump and disassembly come from the outer exception even when inner
// exceptions exist.
bool ShowOuterExceptDetails = false;
// Handed as it stands to StackTrace for every thread walk.
bool DumbStackTrace = false;
// When set, the handler thread and the AntiFreezeTid thread get sections like any other thread.
bool AmInTraceProcess = false;
// 0 means no such thread: the skip in PrepareThreadReport tests it before comparing.
DWORD AntiFreezeTid = 0;

// Every thread this file opens goes through this pointer, so another opener can be put in its
// place. It starts as ZeOpenThreadCall.
HANDLE(WINAPI* ZunSectionsSeam::openThread)(DWORD, BOOL, DWORD) = &ZeOpenThreadCall;

namespace {

const wchar_t kCrLf[] = L"\r\n";

// Completion threads still running. The program's end stops them (each ends at its next check) and waits for them
// before the objects they use are destroyed: in the program's copy from the exit routine of the library's start-up
// (EndReportCompletions), which runs before the static objects are destroyed; in any copy from the finalisation.
constexpr DWORD CCompletionsEndMs = 5000;
// Raised before CreateThread and lowered by the thread at its end, by the one who kills it, or
// right away when CreateThread fails.
volatile LONG RunningCompletions = 0;
std::atomic<bool> CompletionsEnding{false};

// Sets the flag that aborted() and UpdateSection check, then polls every 10 ms until no completion
// runs or CCompletionsEndMs have passed. Threads still running after that are left as they are.
void EndCompletions() {
    CompletionsEnding = true;
    const DWORD start = ::GetTickCount();
    while (RunningCompletions > 0 && ::GetTickCount() - start < CCompletionsEndMs)
        ::Sleep(10);
}

// LayOut tells pending sections by this text's tail "will be calculated soon". Thread sections
// laid out with ">> stack will be calculated soon" share that tail.
const wchar_t kWillBeCalculated[] = L">> will be calculated soon";

// Fixed width, lower case and zero padded: Hex(0x1F, 4) gives "001f", and digits beyond the width
// are dropped.
std::wstring Hex(uint32_t value, int digits) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring s(static_cast<size_t>(digits), L'0');
    for (int i = digits - 1; i >= 0; --i, value >>= 4)
        s[static_cast<size_t>(i)] = kDigits[value & 15];
    return s;
}

// End of the memory region that holds addr; 0 when it cannot be queried.
uint32_t RegionEnd(uint32_t addr) {
    MEMORY_BASIC_INFORMATION mbi;
    if (::VirtualQuery(reinterpret_cast<void*>(addr), &mbi, sizeof mbi) != sizeof mbi)
        return 0;
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize);
}

// SuspendThread returns the previous suspend count, so a count above 0 means the thread was
// already suspended. The extra suspension is undone at once, and a failed suspend reads as not
// suspended.
bool IsThreadSuspended(HANDLE thread) {
    const DWORD previous = ::SuspendThread(thread);
    if (previous == static_cast<DWORD>(-1))
        return false;
    ::ResumeThread(thread);
    return previous > 0;
}

// The walker's progress (0..1000) shown in the please-wait box's current area.
class TProgressAdapter final : public IStackTraceProgress {
  public:
    explicit TProgressAdapter(IProgressAlert* alert) : FAlert(alert) {}
    // With a null alert the position is dropped.
    void SetPosition(int32_t value) override {
        if (FAlert)
            FAlert->SetPosition(value);
    }

  private:
    IProgressAlert* FAlert;
};

}  // namespace

std::wstring FormatCpuRegisters(const CONTEXT& c) {
    // Flags without the architecture bit say nothing about the groups held: all are shown.
    auto holds = [&c](DWORD group) { return !(c.ContextFlags & CONTEXT_i386) || (c.ContextFlags & group) == group; };
    const bool integer = holds(CONTEXT_INTEGER), control = holds(CONTEXT_CONTROL);
    const struct {
        const wchar_t* name;
        DWORD value;
        bool known;
    } regs[] = {{L"eax", c.Eax, integer}, {L"ebx", c.Ebx, integer}, {L"ecx", c.Ecx, integer},
                {L"edx", c.Edx, integer}, {L"esi", c.Esi, integer}, {L"edi", c.Edi, integer},
                {L"eip", c.Eip, control}, {L"esp", c.Esp, control}, {L"ebp", c.Ebp, control}};
    std::wstring result;
    for (const auto& r : regs) {
        if (!result.empty())
            result += kCrLf;
        result += r.name;
        result += L" = ";
        result += r.known ? Hex(r.value, 8) : std::wstring(L"????????");
    }
    return result;
}

// Writes at most 20 lines of 16 bytes (320 in all): the address, the hex bytes with "- " between
// the 8th and 9th, then printable ASCII with '.' for anything else. A short last line gets blanks
// in its hex part so its text column lines up; for example available 20 gives one full line and a
// line of 4 bytes at esp+16.
std::wstring FormatStackDump(uint32_t esp, const uint8_t* bytes, uint32_t available) {
    available = std::min<uint32_t>(available, 320);
    std::wstring result;
    for (uint32_t line = 0; line < 20; ++line) {
        const uint32_t start = line * 16;
        if (start >= available)
            break;
        if (!result.empty())
            result += kCrLf;
        result += Hex(esp + start, 8);
        result += L"  ";
        for (uint32_t pos = 0; pos < 16; ++pos) {
            const bool inside = start + pos < available;
            if (pos == 8)
                result += inside ? L"- " : L"  ";
            result += inside ? Hex(bytes[start + pos], 2) + L" " : std::wstring(L"   ");
        }
        result += L' ';
        for (uint32_t pos = 0; pos < 16 && start + pos < available; ++pos) {
            const uint8_t b = bytes[start + pos];
            result += b >= 32 && b <= 126 ? static_cast<wchar_t>(b) : L'.';
        }
    }
    return result;
}

// Three "$" values of 8 hex digits, separated by ", ".
std::wstring FormatCallstackCrc(const uint32_t crc[3]) {
    return L"$" + Hex(crc[0], 8) + L", $" + Hex(crc[1], 8) + L", $" + Hex(crc[2], 8);
}

// The "created by" line goes in before the walk's last line, split at the last CR: "a\r\nb" gives
// "a\r\n<createdBy>\r\nb". A walk without any CR gets the line as its first.
std::wstring InsertCreatedBy(const std::wstring& walk, const std::wstring& createdBy) {
    const size_t lastCr = walk.rfind(L'\r');
    if (lastCr == std::wstring::npos)
        return createdBy + kCrLf + walk;
    return walk.substr(0, lastCr) + kCrLf + createdBy + walk.substr(lastCr);
}

// An entry is "content|path". The field name is the file name of the path without its last
// extension, plus ".zun": "x|dir\app.dll" gives the name "app.zun" and the content "x". Returns
// false when there is no bar or the content is empty.
bool MinDebugInfoField(const std::wstring& entry, std::wstring& name, std::wstring& content) {
    const size_t bar = entry.find(L'|');
    if (bar == std::wstring::npos)
        return false;
    content = entry.substr(0, bar);
    name = ExtractFileNameW(entry.substr(bar + 1));
    const size_t dot = name.rfind(L'.');
    if (dot != std::wstring::npos)
        name.erase(dot);
    name += L".zun";
    return !content.empty();
}

// Reads a thread's registers, its stack range (from Esp to the end of Esp's region), its priority
// and whether it is suspended. The current thread is used through a duplicated handle, because
// GetCurrentThread gives a pseudo handle; any other thread is opened with a second access mask
// when the first one fails. Returns true only when the context and the region query both succeed,
// but priority and suspension are filled either way: a priority error reads as 0, and the current
// thread never reads as suspended.
bool GetThreadInfos(DWORD tid, TThreadInfos& infos) {
    infos = TThreadInfos{};
    const bool self = tid == ::GetCurrentThreadId();
    HANDLE raw = nullptr;
    if (self) {
        if (!::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &raw, 0, FALSE,
                               DUPLICATE_SAME_ACCESS))
            raw = nullptr;
    } else {
        raw = ZunSectionsSeam::openThread(0x4A, FALSE, tid);
        if (!raw)
            raw = ZunSectionsSeam::openThread(8, FALSE, tid);
    }
    if (!raw)
        return false;
    Runtime::UniqueKernelHandle thread(raw);
    bool ok = false;
    // A fresh page: the system writes the context with its own alignment needs.
    void* page = ::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
    if (page) {
        auto* c = static_cast<CONTEXT*>(page);
        c->ContextFlags = 0x10007;
        MEMORY_BASIC_INFORMATION mbi;
        if (::GetThreadContext(thread.Get(), c) &&
            ::VirtualQuery(reinterpret_cast<void*>(c->Esp), &mbi, sizeof mbi) == sizeof mbi) {
            infos.context = *c;
            infos.stackBottom = c->Esp;
            infos.stackTop = static_cast<DWORD>(reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize);
            infos.eip = c->Eip;
            infos.ebp = c->Ebp;
            ok = true;
        }
        ::VirtualFree(page, 0, MEM_RELEASE);
    }
    const int priority = ::GetThreadPriority(thread.Get());
    infos.priority = priority == THREAD_PRIORITY_ERROR_RETURN ? 0 : priority;
    infos.suspended = !self && IsThreadSuspended(thread.Get());
    return ok;
}

// The layout and the completion; a friend of the record.
class TZEReportCompletion {
  public:
    // What GetThreadStack needs for one thread's section. forceShow goes to GetThreadInfoStr,
    // which hides a thread by giving an empty title, and innerExceptNo N > 0 makes this the
    // section of inner exception level N on the same thread.
    struct TThreadArgs {
        DWORD tid = 0;
        bool extException = false, kpxTermination = false, exceptThread = false, forceShow = false;
        void* exceptAddr = nullptr;
        const std::string* preparedStack = nullptr;
        const CONTEXT* context = nullptr;
        int innerExceptNo = 0;
        std::string innerClass, innerMessage;
    };
    using TPairs = std::vector<std::pair<std::wstring, std::wstring>>;

    static void LayOut(IZEException* exc, IZEFields* sections);
    static void Complete(IZEException* exc);

  private:
    static void PrepareThreadReport(TIZEException* r, TPairs& pairs);
    static void GetThreadStack(TIZEException* r, const TThreadArgs& a, TPairs& pairs);
    static void StartCompletion(TIZEException* r);
    static std::wstring GetThreadReport(TIZEException* r,
                                        size_t index,
                                        uint32_t& crc1,
                                        uint32_t& crc2,
                                        void*& exceptFunc,
                                        void*& exceptAddr,
                                        bool& ownCodeHasLines,
                                        std::vector<std::wstring>& minDebugInfos);
    static std::wstring StackDumpOf(TIZEException* r, const CONTEXT& c);
    static std::wstring CleartextDisAsm(TIZEException* r, void* func, void* exceptAddr);
    // false when nothing was stored (the completion is asked to stop).
    static bool UpdateSection(TIZEException* r, const std::wstring& title, const std::wstring& content);
    static DWORD WINAPI CompleteThreadProc(void* arg);
    static void StopForLastRelease(TIZEException* r);
    static std::wstring InternalErr(TIZEException* r, const wchar_t* step) {
        return InternalError(step, r->GetShowRelativeAddrs(), r->GetShowRelativeLines());
    }
};

// Adds one section pair for a thread. When the thread's registers can be read, it also appends a
// TThreadStack entry to FThreadStacks for the completion to walk. Without readable registers the
// section says the stack is not accessible and no entry is made; that text lacks the placeholder
// tail, so the section is neither filled nor counted as pending.
void TZEReportCompletion::GetThreadStack(TIZEException* r, const TThreadArgs& a, TPairs& pairs) {
    std::wstring title;
    try {
        void* creator = nullptr;
        DWORD creatorTid = 0;
        title = GetThreadInfoStr(a.tid, a.forceShow, &creator, &creatorTid);
        if (title.empty())
            return;  // a hidden thread
        // The thread's name is outside text.
        title = ReportTitle(title);
        if (a.innerExceptNo > 0)
            title += L", inner exception level " + IntToStrExW(a.innerExceptNo);
        title += L":";
        const bool relAddr = r->GetShowRelativeAddrs(), relLine = r->GetShowRelativeLines();
        std::wstring prefix;
        // The inner exception's class and message lead the section, with later lines of the
        // message indented.
        if (a.innerExceptNo > 0)
            prefix = IndentContinuation(L">> " + AnsiToWide(a.innerClass) + L", " + AnsiToWide(a.innerMessage)) + kCrLf;
        std::wstring text = prefix + L">> stack not accessible";
        if (a.exceptThread)
            text += L", exception location: " + std::wstring(kCrLf) + StackAddrToStr(a.exceptAddr, relAddr, relLine);
        TThreadInfos infos;
        if (GetThreadInfos(a.tid, infos)) {
            if (infos.suspended)
                title += L" <suspended>";
            if (infos.priority != 0)
                title += L" <priority:" + IntToStrExW(infos.priority) + L">";
            TThreadStack entry;
            entry.tid = a.tid;
            entry.threadName = title;
            entry.exceptThread = a.exceptThread;
            entry.extException = a.extException;
            entry.kpxTermination = a.kpxTermination;
            entry.stackBottom = infos.stackBottom;
            entry.stackTop = infos.stackTop;
            entry.ebp = infos.ebp;
            void* shown = reinterpret_cast<void*>(infos.eip);
            if (a.exceptThread) {
                // For the exception's thread the stack starts at the exception context's Esp, or
                // else at the Esp and Ebp taken at handling time, and the section shows the
                // exception address instead of the current Eip.
                if (a.context && a.context->Esp) {
                    entry.stackBottom = a.context->Esp;
                    entry.ebp = a.context->Ebp;
                } else if (r->FCurrentEsp) {
                    entry.stackBottom = r->FCurrentEsp;
                    if (r->FCurrentEbp)
                        entry.ebp = r->FCurrentEbp;
                }
                entry.exceptAddr = a.exceptAddr;
                shown = a.exceptAddr;
            }
            entry.creatorAddr = creator;
            entry.creatorTid = creatorTid;
            if (a.preparedStack)
                entry.preparedStack = *a.preparedStack;
            entry.innerExceptNo = a.innerExceptNo;
            entry.innerExceptClass = a.innerClass;
            entry.innerExceptMessage = a.innerMessage;
            // The area's weight is the stack's size times 100, so larger stacks take a larger
            // share of the please-wait box's progress.
            if (r->FProgressAlert && entry.stackTop > entry.stackBottom)
                r->FProgressAlert->AddArea(r->GetPleaseWaitText(),
                                           static_cast<int64_t>(entry.stackTop - entry.stackBottom) * 100);
            {
                // FThreadStacks is shared with the completion thread, so each access takes
                // FSection.
                TScopedLock g(&r->FSection);
                r->FThreadStacks.push_back(std::move(entry));
            }
            text = StackAddrToStr(shown, relAddr, relLine) + kCrLf + L">> stack will be calculated soon";
        }
        pairs.emplace_back(title, text);
    } catch (...) {
        // The fallback pair names the thread by its id when no title was made before the failure.
        try {
            pairs.emplace_back(title.empty() ? L"thread $" + Hex(a.tid, 0) : title, InternalErr(r, L"GetThreadStack"));
        } catch (...) {
        }
    }
}

// Section order: when the program is frozen, the main thread comes first. Otherwise the crashed
// thread comes first, then one section per inner exception on that thread (level 1 first), then
// the main thread when it is a different thread. Other listed threads follow; threads already
// shown are skipped, and so are the handler thread and the AntiFreezeTid thread outside a trace
// process. FThreadStacks gets its entries in this same order.
void TZEReportCompletion::PrepareThreadReport(TIZEException* r, TPairs& pairs) {
    // Other threads are listed only when the list-threads setting is on. Without it, the sections
    // hold only the threads named above.
    const std::vector<DWORD> threads = r->GetListThreads() ? GetThreadList() : std::vector<DWORD>();
    const DWORD mainTid = ProcessMainThreadId;
    const DWORD crashed = r->FCrashedThreadId;
    const bool freeze = r->FExceptType == etFrozen;
    if (freeze) {
        TThreadArgs a;
        a.tid = mainTid;
        GetThreadStack(r, a, pairs);
    } else {
        TThreadArgs a;
        a.tid = crashed;
        a.extException = r->FExceptObject && IsClass(r->FExceptObject, L"EExternal");
        a.kpxTermination = r->FExceptObject && GetExceptClass_(r->FExceptObject) == L"KpxTermination";
        a.context = r->FPContext ? &r->FContext : nullptr;
        a.preparedStack = &r->FPreparedStack;
        a.exceptAddr = r->FExceptAddr;
        a.forceShow = a.exceptThread = true;
        GetThreadStack(r, a, pairs);
        for (size_t i = 0; i < r->FInner.size(); ++i) {
            const TInnerException& in = r->FInner[i];
            TThreadArgs ia;
            ia.tid = crashed;
            ia.extException = in.ExtException;
            ia.kpxTermination = in.KpxTermination;
            ia.context = &in.Context;
            if (!in.PreparedStack.empty())
                ia.preparedStack = &in.PreparedStack;
            ia.exceptAddr = in.ExceptAddr;
            ia.forceShow = ia.exceptThread = true;
            ia.innerExceptNo = static_cast<int>(i) + 1;
            ia.innerClass = in.ExceptClass;
            ia.innerMessage = in.ExceptMessage;
            GetThreadStack(r, ia, pairs);
        }
        if (crashed != mainTid) {
            TThreadArgs m;
            m.tid = mainTid;
            GetThreadStack(r, m, pairs);
        }
    }
    const DWORD handler = ZEExceptStages.handleExceptionTid ? ZEExceptStages.handleExceptionTid() : 0;
    for (DWORD tid : threads) {
        if ((!freeze && tid == crashed) || tid == mainTid)
            continue;
        if (!AmInTraceProcess && (tid == handler || (AntiFreezeTid && tid == AntiFreezeTid)))
            continue;
        TThreadArgs o;
        o.tid = tid;
        GetThreadStack(r, o, pairs);
    }
}

// Builds all pairs first, outside the sections lock, then writes them under one Lock/Unlock. Each
// step has its own catch, so a failing step loses only its own sections. The plan is stored before
// StartCompletion registers anything, so the completion finds it complete.
void TZEReportCompletion::LayOut(IZEException* exc, IZEFields* sections) {
    auto* r = static_cast<TIZEException*>(exc);
    if (!r || !sections)
        return;
    void* p = nullptr;
    // When the list offers IZEFieldsEx, AcceptData is called on it first, and the reference that
    // QueryInterface added is released.
    if (SUCCEEDED(sections->QueryInterface(IID_IZEFieldsEx, &p)) && p) {
        static_cast<IZEFieldsEx*>(p)->AcceptData();
        static_cast<IZEFieldsEx*>(p)->Release();
    }
    TPairs pairs;
    TIZEException::TSectionPlan plan;
    try {
        PrepareThreadReport(r, pairs);
    } catch (...) {
    }
    try {
        for (const TBugReportPlugin& plugin : ResolvePlugins(PluginsSetting(r)))
            if (plugin.ownSection) {
                pairs.emplace_back(ReportTitle(plugin.name), kWillBeCalculated);
                plan.plugins.push_back(plugin.name);
            }
    } catch (...) {
    }
    try {
        // Registers and the stack dump need the exception's context, and disassembly needs a
        // linked DisAsmFunc. Each flag is kept in the plan for Complete.
        if ((plan.cpuRegisters = r->GetShowCpuRegisters() && r->FPContext))
            pairs.emplace_back(L"cpu registers", kWillBeCalculated);
        if ((plan.stackDump = r->GetShowStackDump() && r->FPContext))
            pairs.emplace_back(L"stack dump", kWillBeCalculated);
        if ((plan.disAsm = r->GetShowDisAsm() && DisAsmFunc))
            pairs.emplace_back(L"disassembling", kWillBeCalculated);
    } catch (...) {
    }
    try {
        // No static object here: its first use may come while the main thread holds the runtime's exit lock.
        constexpr std::wstring_view kPlaceholderEnd = L"will be calculated soon";
        // A pair whose text ends with the placeholder tail is pending. Complete later deletes any
        // pending section that no step filled.
        for (const auto& [title, text] : pairs)
            if (text.size() >= kPlaceholderEnd.size() &&
                text.compare(text.size() - kPlaceholderEnd.size(), kPlaceholderEnd.size(), kPlaceholderEnd) == 0)
                plan.pending.push_back(title);
    } catch (...) {
    }
    r->FSectionPlan = std::move(plan);  // read by the completion, which is registered only below
    sections->Lock();
    try {
        for (const auto& [title, text] : pairs)
            sections->SetContent(title, text);
    } catch (...) {
    }
    sections->Unlock();
    // With FDontCompleteYet the layout is published without registering any completion here.
    if (r->FDontCompleteYet)
        r->FLayout = TIZEException::lsLaidOut;
    else
        StartCompletion(r);
}

// Runs Complete through RunQuiet, which takes &faultAddr, and signals the end afterwards. The
// FCompletionHold exchange makes this thread and StopForLastRelease give up the thread's reference
// at most once between them: only whoever reads 1 releases it.
DWORD WINAPI TZEReportCompletion::CompleteThreadProc(void* arg) {
    auto* r = static_cast<TIZEException*>(arg);
    void* faultAddr = nullptr;
    Runtime::RunQuiet([](void* a) { Complete(static_cast<IZEException*>(static_cast<TIZEException*>(a))); }, arg,
                      &faultAddr);
    r->SignalCompletionEnded();  // also after a fault
    // The thread's own reference, unless the one who kills it took it over: it may destroy the record here.
    if (r->FCompletionHold.exchange(0) == 1) {
        r->Release();
        ::InterlockedDecrement(&RunningCompletions);  // the record may be gone: nothing of it is read from here on
    }
    return 0;
}

// The last reference beside the completion thread's goes: the thread stops at its next check. In a blocked process
// it may never get there, so it is killed, and its reference given up for it (the caller's still holds the record).
void TZEReportCompletion::StopForLastRelease(TIZEException* r) {
    // Nothing is done here when running on the completion thread itself, when there is no thread
    // handle, or when IsProcessBlocked(250) is false.
    if (r->FCompleteTid == ::GetCurrentThreadId() || !r->FCompleteTh || !IsProcessBlocked(250))
        return;
    if (r->FCompletionHold.exchange(0) != 1)
        return;  // the thread has given its reference up itself
    ::TerminateThread(r->FCompleteTh.Get(), 1);
    ::WaitForSingleObject(r->FCompleteTh.Get(), 5000);
    if (r->FTls)
        FreeKilledThreadCapture(static_cast<TStackCapture*>(r->FTls));
    r->FTls = nullptr;
    r->SignalCompletionEnded();
    ::InterlockedDecrement(&RunningCompletions);
    r->Release();
}

// The completion is registered (its thread, or this thread) before the layout is published, so that a caller who
// finds the layout done also finds a completion to wait for. The thread owns a reference from before its creation
// until its end.
void TZEReportCompletion::StartCompletion(TIZEException* r) {
    // The completion gets its own thread only when multi-threaded completion is set or this is the
    // handler thread, the process is not blocked and the library is not ending. Otherwise, or when
    // CreateThread fails, Complete runs right here.
    bool started = false;
    const DWORD handler = ZEExceptStages.handleExceptionTid ? ZEExceptStages.handleExceptionTid() : 0;
    if ((r->FMultiThreadedComplete || ::GetCurrentThreadId() == handler) && !IsProcessBlocked(250) &&
        !CompletionsEnding) {
        DWORD tid = 0;
        // The reference, the stop hook and the hold are set before the thread exists, so the
        // thread never runs without its reference. The thread starts suspended so that
        // SetCompleteThread records its handle and tid first, which Complete's ownThread test
        // (FCompleteTid) depends on.
        r->AddRef();
        r->FStopCompletion = &StopForLastRelease;
        r->FCompletionOwnsRef = true;
        r->FCompletionHold = 1;
        ::InterlockedIncrement(&RunningCompletions);
        HANDLE th = ::CreateThread(nullptr, 0, &CompleteThreadProc, r, CREATE_SUSPENDED, &tid);
        if (th) {
            ::SetThreadPriority(th, THREAD_PRIORITY_ABOVE_NORMAL);
            r->SetCompleteThread(th, tid, nullptr);
            // Published only after the completion is registered, so a caller who sees the layout
            // done also finds a completion to wait for.
            r->FLayout = TIZEException::lsLaidOut;
            ::ResumeThread(th);
            started = true;
        } else {
            ::InterlockedDecrement(&RunningCompletions);
            // Each step of the set-up is undone; the Release drops the reference taken for the
            // thread.
            r->FCompletionHold = 0;
            r->FCompletionOwnsRef = false;
            r->Release();  // not the last: the caller holds the record
        }
    }
    if (!started) {
        // On this path too, the completion is registered before FLayout is published.
        // FCompletingTid names the thread that completes on its caller's stack.
        r->FCompletingTid = ::GetCurrentThreadId();
        r->FCompletionRegistered = true;
        r->FLayout = TIZEException::lsLaidOut;
        // The please-wait box is shown only on this path, and Complete closes it when it does not
        // run on its own thread.
        if (r->FProgressAlert && r->GetShowPleaseWaitBox())
            r->FProgressAlert->Show(nullptr, true);
        Complete(r);
        r->FCompletingTid = 0;
    }
}

// Notes progress, then refuses once an abort was asked or the library is ending. Returning false
// tells Complete not to count the section as filled. The write goes through BeginUpdate/EndUpdate,
// and a failing write still returns true.
bool TZEReportCompletion::UpdateSection(TIZEException* r, const std::wstring& title, const std::wstring& content) {
    NoteHandlingProgress();
    if (r->FAbortCompleteThread || CompletionsEnding)
        return false;
    try {
        r->BeginUpdate();
        if (r->FBugReportSections)
            r->FBugReportSections->SetContent(title, content);
        r->EndUpdate();
    } catch (...) {
    }
    return true;
}

// Walks one thread's stack from a copy of its entry taken under FSection, so the lock is not held
// during the walk; only the resulting trace is written back. Registers come from the exception's
// context (entry 0 when not frozen) or the inner exception's context, else from a fresh capture of
// another thread, else (for the calling thread) from where it stands now. StackTrace fills crc1,
// crc2, the exception function and address and the debug-info entries. Any exception gives an
// internal-error text instead.
std::wstring TZEReportCompletion::GetThreadReport(TIZEException* r,
                                                  size_t index,
                                                  uint32_t& crc1,
                                                  uint32_t& crc2,
                                                  void*& exceptFunc,
                                                  void*& exceptAddr,
                                                  bool& ownCodeHasLines,
                                                  std::vector<std::wstring>& minDebugInfos) {
    crc1 = crc2 = 0;
    ownCodeHasLines = false;
    exceptFunc = exceptAddr = nullptr;
    try {
        TThreadStack e;
        {
            TScopedLock g(&r->FSection);
            e = r->FThreadStacks[index];
        }
        CONTEXT context{};
        const CONTEXT* pContext = nullptr;
        void* currentAddr = e.exceptThread ? e.exceptAddr : nullptr;
        std::string prepared = e.preparedStack;
        const bool self = e.tid == ::GetCurrentThreadId();
        TThreadInfos infos;
        // Fresh values replace the layout's, since the thread has run on since then. A captured
        // context below overrides them again.
        if (GetThreadInfos(e.tid, infos)) {
            e.stackBottom = infos.stackBottom;
            e.stackTop = infos.stackTop;
            e.ebp = infos.ebp;
        }
        const CONTEXT* own = nullptr;  // the exception's own registers
        if (index == 0 && r->FExceptType != etFrozen && r->FPContext)
            own = &r->FContext;
        else if (e.innerExceptNo > 0 && static_cast<size_t>(e.innerExceptNo) <= r->FInner.size() &&
                 r->FInner[static_cast<size_t>(e.innerExceptNo) - 1].Context.Esp)
            own = &r->FInner[static_cast<size_t>(e.innerExceptNo) - 1].Context;
        if (own) {
            context = *own;
            pContext = &context;
            e.ebp = own->Ebp;
            e.stackBottom = own->Esp;
            // The top becomes the end of Esp's region, and the older top is kept when the region
            // cannot be queried.
            const uint32_t end = RegionEnd(own->Esp);
            if (end)
                e.stackTop = end;
            if (!currentAddr)
                currentAddr = reinterpret_cast<void*>(own->Eip);
        } else if (!e.exceptThread && !self) {
            // Another thread: suspended just long enough to copy its registers and candidate slots.
            Runtime::UniqueKernelHandle thread(ZunSectionsSeam::openThread(0x4A, FALSE, e.tid));
            uint32_t top = 0;
            if (thread && CaptureThreadStack(thread.Get(), prepared, context, top)) {
                pContext = &context;
                e.stackBottom = context.Esp;
                e.ebp = context.Ebp;
                if (top)
                    e.stackTop = top;
                currentAddr = reinterpret_cast<void*>(context.Eip);
            }
        } else if (self && !e.exceptThread) {
            e.stackBottom = 0;  // the walk starts at this thread's current position
            e.stackTop = 0;
            e.ebp = 0;
        }
        TStackTrace trace;
        void* exceptFuncAddr = nullptr;
        TProgressAdapter progress(r->FProgressAlert.Get());
        std::wstring text =
            StackTrace(r->GetHideUglyItems(), r->GetShowRelativeAddrs(), r->GetShowRelativeLines(), &trace, pContext,
                       currentAddr, e.exceptThread, e.extException, e.stackBottom, e.stackTop, e.creatorAddr,
                       &exceptAddr, &exceptFunc, &exceptFuncAddr, &progress, e.ebp, DumbStackTrace, e.kpxTermination,
                       prepared.empty() ? nullptr : &prepared, reinterpret_cast<const bool*>(&r->FAbortCompleteThread),
                       &crc1, &crc2, &ownCodeHasLines, &minDebugInfos, false);
        if (r->FProgressAlert)
            r->FProgressAlert->AreaDone();
        {
            TScopedLock g(&r->FSection);
            r->FThreadStacks[index].callstack = std::move(trace);
        }
        // The walk's text replaces the whole placeholder, so the inner exception's class and
        // message line is put in front again.
        if (e.innerExceptNo > 0)
            text =
                IndentContinuation(L">> " + AnsiToWide(e.innerExceptClass) + L", " + AnsiToWide(e.innerExceptMessage)) +
                kCrLf + text;
        // The "created by" line is added only to a walk text that does not start with ">>", and
        // not after an abort.
        if (e.creatorAddr && !r->FAbortCompleteThread && !text.empty() && text[0] != L'>')
            text = InsertCreatedBy(
                text,
                L">> created by " + OneLineText(GetThreadInfoStr(e.creatorTid, true, nullptr, nullptr)) + L" at:");
        return text;
    } catch (...) {
        return InternalErr(r, L"GetThreadReport");
    }
}

// Prefers the bytes the raising thread kept, when they were taken at this same Esp. Otherwise it
// reads up to 320 bytes from Esp but not past the end of Esp's region: 0x40 bytes below the end
// gives 64, and a region that cannot be queried still tries 320. A failed read gives an empty
// text.
std::wstring TZEReportCompletion::StackDumpOf(TIZEException* r, const CONTEXT& c) {
    try {
        if (r->FStackDumpLen > 0 && r->FStackDumpAddr == c.Esp)
            return FormatStackDump(r->FStackDumpAddr, r->FStackDump, r->FStackDumpLen);
        const uint32_t end = RegionEnd(c.Esp);
        uint32_t available = 320;
        if (end)
            available = end > c.Esp ? std::min<uint32_t>(end - c.Esp, 320) : 0;
        uint8_t bytes[320] = {};
        SIZE_T got = 0;
        if (available == 0 ||
            !::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<void*>(c.Esp), bytes, available, &got))
            return {};
        return FormatStackDump(c.Esp, bytes, static_cast<uint32_t>(got));
    } catch (...) {
        return InternalErr(r, L"GetStackDump");
    }
}

std::wstring TZEReportCompletion::CleartextDisAsm(TIZEException* r, void* func, void* exceptAddr) {
    try {
        if (!func || !DisAsmFunc)
            return {};
        std::wstring text;
        const TFunctionInfo info =
            DisAsmFunc(func, text, exceptAddr, r->GetLimitDisassembly(), r->GetFormatDisassembly());
        // An invalid function info gives an empty text, even when the disassembler wrote some.
        return info.IsValid ? text : std::wstring();
    } catch (...) {
        return InternalErr(r, L"GetCleartextDisAsm");
    }
}

// Runs with a reference held: the completion thread's own, or the caller's on the caller's stack.
void TZEReportCompletion::Complete(IZEException* exc) {
    auto* r = static_cast<TIZEException*>(exc);
    if (!r)
        return;
    const bool ownThread = r->FCompleteTid == ::GetCurrentThreadId();
    // The walker's per-thread block of this thread: freed by the one who has to kill the thread.
    auto aborted = [r, ownThread] {
        // Each check stores this thread's walker block, so that StopForLastRelease can free it
        // after a kill.
        if (ownThread)
            r->FTls = CurrentStackCapture();
        return r->FAbortCompleteThread.load() || CompletionsEnding.load();
    };
    // The layout's sections, whatever the settings say by now; the placeholders none of the steps replaced go.
    const TIZEException::TSectionPlan& plan = r->FSectionPlan;
    std::vector<std::wstring> filled;
    auto update = [r, &filled](const std::wstring& title, const std::wstring& content) {
        if (UpdateSection(r, title, content))
            filled.push_back(title);
    };
    // A lambda invoked at once, so that each early return still reaches the cleanup and the end
    // signal below.
    [&] {
        try {
            size_t count;
            {
                TScopedLock g(&r->FSection);
                count = r->FThreadStacks.size();
            }
            const bool relAddr = r->GetShowRelativeAddrs(), relLine = r->GetShowRelativeLines();
            std::vector<std::wstring> minDebug;
            void* exceptFunc0 = nullptr;
            if (aborted())
                return;
            if (count > 0) {
                void* exceptAddr = nullptr;
                bool ownLines = false;
                std::wstring title;
                // crc[0] and crc[1] come from the first walk. crc[2] starts as crc[1] and takes in
                // the crc2 of each further thread whose own code had lines.
                const std::wstring text = GetThreadReport(r, 0, r->FCallstackCrc[0], r->FCallstackCrc[1], exceptFunc0,
                                                          exceptAddr, ownLines, minDebug);
                if (exceptAddr)
                    r->FExceptAddr = exceptAddr;
                r->FCallstackCrc[2] = r->FCallstackCrc[1];
                {
                    TScopedLock g(&r->FSection);
                    title = r->FThreadStacks[0].threadName;
                }
                update(title, text);
            }
            if (aborted())
                return;
            const CONTEXT* regs = nullptr;
            // When there are inner exceptions and ShowOuterExceptDetails is off, registers and the
            // dump come from the innermost (last) inner exception.
            if (ShowOuterExceptDetails || r->FInner.empty()) {
                regs = r->FPContext ? &r->FContext : nullptr;
            } else {
                regs = &r->FInner.back().Context;
            }
            if (regs && plan.cpuRegisters) {
                std::wstring text;
                try {
                    text = FormatCpuRegisters(*regs);
                } catch (...) {
                    text = InternalErr(r, L"GetCpuRegisters");
                }
                update(L"cpu registers", text);
            }
            if (aborted())
                return;
            if (regs && plan.stackDump)
                update(L"stack dump", StackDumpOf(r, *regs));
            if (aborted())
                return;
            // Here disassembly is written only for the outer exception. Otherwise it is written in
            // the thread loop below, from the innermost inner exception's walk.
            if ((ShowOuterExceptDetails || r->FInner.empty()) && plan.disAsm)
                update(L"disassembling", CleartextDisAsm(r, exceptFunc0, r->FExceptAddr));
            for (const std::wstring& name : plan.plugins) {
                if (aborted())
                    return;
                TBugReportPlugin plugin;
                // Plug-ins are looked up by their registered names again, as the set may have
                // changed since the layout.
                if (!FindBugReportPlugin(name, plugin) || !plugin.ownSection)
                    continue;  // gone meanwhile: its placeholder is removed below
                std::wstring text;
                if (!CallBugReportPlugin(plugin, r, text))
                    text = InternalError(L"plugin", relAddr, relLine);
                // The title gets the same guard as in the layout, so the two titles match; the
                // plug-in's text is guarded line by line as outside text.
                update(ReportTitle(name), GuardLineStarts(text));
            }
            for (size_t i = 1; i < count; ++i) {
                if (aborted())
                    return;
                uint32_t crc1 = 0, crc2 = 0;
                void* func = nullptr;
                void* addr = nullptr;
                bool ownLines = false;
                const std::wstring text = GetThreadReport(r, i, crc1, crc2, func, addr, ownLines, minDebug);
                if (ownLines)
                    r->FCallstackCrc[2] = UpdateCrc32(r->FCallstackCrc[2], &crc2, 4);
                TThreadStack e;
                {
                    TScopedLock g(&r->FSection);
                    e.threadName = r->FThreadStacks[i].threadName;
                    e.innerExceptNo = r->FThreadStacks[i].innerExceptNo;
                }
                update(e.threadName, text);
                // The innermost inner exception is the one whose level equals FInner.size().
                if (e.innerExceptNo > 0 && static_cast<size_t>(e.innerExceptNo) == r->FInner.size() &&
                    !ShowOuterExceptDetails && plan.disAsm)
                    update(L"disassembling", CleartextDisAsm(r, func, addr));
            }
            if (aborted())
                return;
            r->BeginUpdate();
            try {
                TIntfPtr<IZEFields> header = r->GetBugReportHeader();
                if (header) {
                    header->SetContent(L"callstack crc", FormatCallstackCrc(r->FCallstackCrc));
                    std::set<std::wstring> seen;
                    for (const std::wstring& entry : minDebug) {
                        std::wstring name, content;
                        // Repeated entries are written once. MinDebugInfoField gives the field
                        // name and skips entries without a bar or content.
                        if (seen.insert(entry).second && MinDebugInfoField(entry, name, content))
                            header->SetContent(name, content);
                    }
                }
                // Titles are compared with IsTextEqual against the titles that UpdateSection
                // stored.
                if (r->FBugReportSections)
                    for (const std::wstring& title : plan.pending)
                        if (std::none_of(filled.begin(), filled.end(),
                                         [&title](const std::wstring& f) { return IsTextEqual(f, title); }))
                            r->FBugReportSections->Delete(title);
                r->SetComplete();
            } catch (...) {
            }
            r->EndUpdate();
        } catch (...) {
        }
    }();
    if (ownThread)
        r->FTls = nullptr;  // the thread ends normally: its blocks go with it
    // The box is closed only on the caller's stack, the path where StartCompletion showed it.
    if (!ownThread && r->FProgressAlert)
        r->FProgressAlert->Close();
    // Complete during post processing, the phase moved on to the complete report: tell the handlers, when anyone
    // besides the completion still holds the record (else it was asked to stop). Completed earlier, the pipeline
    // tells them once it reaches post processing.
    if (r->FComplete && r->FPhase == epCompleteReport && !r->FAbortCompleteThread && ZEExceptStages.fireHandlers) {
        bool handled = false;
        // The null window and the zero action go to fireHandlers together with the record.
        ZEExceptStages.fireHandlers(nullptr, heException, static_cast<TExceptAction>(0), handled, r);
    }
    // Reached on every path, aborts included, so waiters go on.
    r->SignalCompletionEnded();
}

void InitializeZunExceptSections() {
    // Cleared so that, after an earlier end, completions can get their own threads again.
    CompletionsEnding = false;
    ZEExceptStages.layOutSections = &TZEReportCompletion::LayOut;
    ZEExceptStages.completeBugReport = &TZEReportCompletion::Complete;
}

void EndReportCompletions() {
    EndCompletions();
}

void FinalizeZunExceptSections() {
    // Running completions are stopped and waited for before the stages are unlinked.
    EndCompletions();
    // A stage is cleared only while it still points here, so a stage linked from elsewhere stays.
    if (ZEExceptStages.layOutSections == &TZEReportCompletion::LayOut)
        ZEExceptStages.layOutSections = nullptr;
    if (ZEExceptStages.completeBugReport == &TZEReportCompletion::Complete)
        ZEExceptStages.completeBugReport = nullptr;
}
