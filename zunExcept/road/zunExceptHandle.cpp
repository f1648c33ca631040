#include "zunExcept/road/zunExceptHandle.h"

#include <cstring>
#include <exception>
#include <memory>
#include <vector>

#include "Runtime/AppExceptions.h"
#include "Runtime/Exceptions.h"
#include "Runtime/Handle.h"
#include "Runtime/System.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/record/zunExceptStages.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunTools.h"

std::atomic<DWORD> HandleExceptionTid{static_cast<DWORD>(-1)};
HANDLE HandleExceptionTh = nullptr;
HANDLE HandleExceptionRP = nullptr;
HANDLE HandleExceptionWP = nullptr;
std::atomic<DWORD> RequestStopTid{0};
std::atomic<HANDLE> RequestStopEvent{nullptr};
void (*ReceiveHandleExceptionProc)(const THandleExceptionParams& request) = nullptr;
void (*CloseApplicationProc)() = nullptr;
bool (*IsProcessBlockedProc)(DWORD waitMs) = &IsProcessBlocked;
void (*PauseFreezeCheckProc)(bool pause) = nullptr;

namespace {

HANDLE HandleExceptionLeft = nullptr;  // signalled by the handler thread as its last act in this module
// Frozen reports written to the pipe and not yet handled. The watcher's stop closes their boxes, and the shut-down
// waits for them while the road is whole rather than ending the handler thread inside one.
std::atomic<LONG> FrozenRequests{0};
constexpr DWORD CFrozenRequestsEndMs = 15000;  // a hang guard only: they end as soon as the thread gets to run
// The other requests written to the pipe and not yet handled. The program's end waits for them (a raising main
// thread stops waiting on a quit message, and its report is still being made): without limit while a window of the
// handler thread is up (the box and its dialogs: the user decides); else while the handling moves (the handler thread
// uses processor time), up to a generous bound in all.
std::atomic<LONG> RequestsInHand{0};
constexpr DWORD CRequestsInHandEndMs = 120000;  // in all, without a window of the handler thread
// The handling stands still when the handler thread used no processor time for CHandlingStillMs (a hung pipeline; a
// report completion that takes longer than that is cut short by the shut-down, which leaves the report as it stands).
constexpr DWORD CHandlingStillMs = 8000;

using TReportFault = DWORD(WINAPI*)(EXCEPTION_POINTERS* pointers, DWORD options);
TReportFault ReportFault = nullptr;  // the system's fault report, from version 6 on

void* OutOfMemoryReserved[4] = {};
void* OutOfMemoryCommitted[4] = {};
std::atomic<bool> OutOfMemoryInsuranceAllocated{false};  // read without the lock
// Guards the reserve (both arrays and the allocated flag); made at first use with an interlocked exchange, never
// deleted.
CRITICAL_SECTION* OutOfMemorySection() {
    static CRITICAL_SECTION section;
    static volatile LONG state = 0;  // 0 new, 1 initialising, 2 ready
    if (::InterlockedCompareExchange(&state, 1, 0) == 0) {
        ::InitializeCriticalSection(&section);
        ::InterlockedExchange(&state, 2);
    }
    while (state != 2)
        ::Sleep(0);
    return &section;
}

__attribute__((noinline)) DWORD CallerEsp() {
    return reinterpret_cast<DWORD>(__builtin_frame_address(0)) + 8;
}

// PauseFreezeCheck (true) for its life; the resume always follows, also when something raises.
class TFreezeCheckPause {
  public:
    TFreezeCheckPause() : paused_(PauseFreezeCheckProc != nullptr) {
        if (paused_)
            PauseFreezeCheckProc(true);
    }
    ~TFreezeCheckPause() { End(); }
    TFreezeCheckPause(const TFreezeCheckPause&) = delete;
    TFreezeCheckPause& operator=(const TFreezeCheckPause&) = delete;
    void End() {
        if (paused_ && PauseFreezeCheckProc)
            PauseFreezeCheckProc(false);
        paused_ = false;
    }

  private:
    bool paused_;
};

// What the handler thread reads of a request, owned by the request rather than by the raising thread: the caller
// stops waiting on a quit message, frees the exception object, forgets its inner chain (ClearLastException) and
// returns from the frame that holds the context, while the handler thread may still be reading them.
struct TRequestData {
    std::exception_ptr object;  // keeps the exception in flight alive
    std::shared_ptr<void> kept;  // or the object the caller made for this request
    CONTEXT context;
    std::vector<TInnerException> inner;  // the chain, its links into this array
};

// Points the request at copies of its context and inner chain, and holds the exception object: the one in flight, or
// the one the caller hands over (`kept`). Null (the request left as it is) when memory is short.
TRequestData* OwnRequestData(THandleExceptionParams& request, const std::shared_ptr<void>& kept) {
    try {
        auto* own = new TRequestData;
        own->kept = kept;
        if (!kept && request.exceptObject && request.exceptObject == Runtime::CurrentExceptionObject(nullptr))
            own->object = std::current_exception();
        if (request.context) {
            own->context = *request.context;
            request.context = &own->context;
        }
        for (TInnerException* i = request.inner; i && own->inner.size() < kMaxInnerExceptions; i = i->Inner)
            own->inner.push_back(*i);
        for (size_t i = 0; i < own->inner.size(); ++i)
            own->inner[i].Inner = i + 1 < own->inner.size() ? &own->inner[i + 1] : nullptr;
        request.inner = own->inner.empty() ? nullptr : own->inner.data();
        return own;
    } catch (...) {
        return nullptr;
    }
}

void RunReceive(void* request) {
    if (ReceiveHandleExceptionProc)
        ReceiveHandleExceptionProc(*static_cast<THandleExceptionParams*>(request));
}

// The pipeline under the layer's fault boundary: a fault inside it is swallowed, not fatal.
void Receive(THandleExceptionParams& request) noexcept {
    Runtime::RunProtected(&RunReceive, &request);
}

bool HandlerThreadAlive() {
    if (HandleExceptionTid == static_cast<DWORD>(-1) || !HandleExceptionTh)
        return false;
    return ::WaitForSingleObject(HandleExceptionTh, 0) == WAIT_TIMEOUT;
}

// The code a stalled handling ends the process with: the exception's (a language exception's when it has no
// system record); 0 for a frozen report, whose wait the watcher's stop ends.
DWORD StallExitCode(const THandleExceptionParams& request) {
    if (request.exceptType == etFrozen)
        return 0;
    return request.exceptionRecord.ExceptionCode ? request.exceptionRecord.ExceptionCode : kLanguageException;
}

// Waits until `done` is signalled or the handler thread ends. The main thread dispatches messages
// meanwhile; a quit message is posted again and ends the wait. Waits in slices: a handling that stalls ends the
// process with `stallCode` (0: never).
void WaitForRequest(HANDLE done, DWORD stallCode) {
    HANDLE handles[2] = {done, HandleExceptionTh};
    const DWORD count = HandleExceptionTh ? 2 : 1;
    const DWORD slice = stallCode ? CHandlingWatchSliceMs : INFINITE;
    THandlingWatch watch;
    if (!Runtime::IsMainThread()) {
        HANDLE waits[3] = {done, HandleExceptionTh, nullptr};
        DWORD n = count;
        if (::GetCurrentThreadId() == RequestStopTid)
            if (HANDLE stop = RequestStopEvent)
                waits[n++] = stop;
        while (::WaitForMultipleObjects(n, waits, FALSE, slice) == WAIT_TIMEOUT)
            if (!watch.Moving())
                EndStalledProcess(stallCode);
        return;
    }
    for (;;) {
        if (::WaitForSingleObject(done, 0) == WAIT_OBJECT_0)
            return;
        if (count == 2 && ::WaitForSingleObject(HandleExceptionTh, 0) == WAIT_OBJECT_0)
            return;
        if (!ProcessThreadMessages(true, done) || ::WaitForSingleObject(done, 0) == WAIT_OBJECT_0)
            return;
        ::MsgWaitForMultipleObjects(count, handles, FALSE, slice, QS_ALLINPUT);
        if (stallCode && !watch.Moving())
            EndStalledProcess(stallCode);
    }
}

asm(R"(
        .text
        .globl _zunLeaveThread
        .def _zunLeaveThread; .scl 2; .type 32; .endef
        .p2align 4
_zunLeaveThread:
        pushl %ebp
        movl %esp, %ebp
        pushl 12(%ebp)
        pushl $0
        pushl 8(%ebp)
        pushl __imp__ExitThread@4
        jmp *__imp__SetEvent@4
)");

// Whether the handler thread has ended or left this module's code, waiting up to `ms`.
bool HandlerThreadGone(DWORD ms) {
    const HANDLE handles[2] = {HandleExceptionTh, HandleExceptionLeft};
    const DWORD count = HandleExceptionLeft ? 2 : 1;
    return ::WaitForMultipleObjects(count, handles, FALSE, ms) < WAIT_OBJECT_0 + count;
}

// The deferred start of a DLL copy's handler thread: the first request starts it, the ones arriving meanwhile wait
// for that start, so that none of them runs the pipeline on its own thread beside it.
enum : LONG { dsNone, dsDeferred, dsStarting };
std::atomic<LONG> HandlerThreadDeferred{dsNone};

DWORD WINAPI HandleExceptionThread(void*);

void StartHandlerThread() {
    DWORD tid = 0;
    HandleExceptionTh = ::CreateThread(nullptr, 0, &HandleExceptionThread, nullptr, 0, &tid);
    if (HandleExceptionTh) {
        HandleExceptionTid = tid;
        NameThread(tid, L"zunExcept - HandleExceptionThread");
        ::SetThreadPriority(HandleExceptionTh, THREAD_PRIORITY_HIGHEST);
    }
}

void StartDeferredHandlerThread() {
    LONG state = dsDeferred;
    if (HandlerThreadDeferred.compare_exchange_strong(state, dsStarting)) {
        StartHandlerThread();
        HandlerThreadDeferred = dsNone;
        return;
    }
    while (HandlerThreadDeferred == dsStarting)
        ::Sleep(1);
}

DWORD WINAPI HandleExceptionThread(void*) {
    THandleExceptionParams request;
    for (;;) {
        DWORD read = 0;
        if (!::ReadFile(HandleExceptionRP, &request, sizeof request, &read, nullptr))
            break;
        if (read == sizeof request && !request.event)
            break;
        if (read != sizeof request)
            continue;
        // The event handle in the request is the handler thread's own copy: signal it, then close it.
        Runtime::UniqueKernelHandle done(request.event);
        Receive(request);
        if (request.exceptType == etFrozen)
            --FrozenRequests;
        else
            --RequestsInHand;
        ::SetEvent(done.Get());
        ::PostThreadMessageW(request.callingThreadId, WM_NULL, 0, 0);
    }
    if (HandleExceptionLeft)
        zunLeaveThread(HandleExceptionLeft, 0);
    return 0;
}

}  // namespace

void HandleException(TExceptType exceptType,
                     void* exceptObject,
                     void* exceptAddr,
                     bool canContinue,
                     DWORD currentEsp,
                     DWORD currentEbp,
                     CONTEXT* context,
                     TExceptSource source,
                     void* relatedObject,
                     HMODULE package,
                     std::wstring* showReport,
                     const std::shared_ptr<void>& kept) noexcept {
    try {
        const DWORD self = ::GetCurrentThreadId();
        if (self == HandleExceptionTid)
            return;
        if (AmSyncingHandlers && Runtime::IsMainThread())
            return;
        FreeOutOfMemoryInsurance();
        CheckExceptParams(exceptObject, exceptAddr, context);
        // Abort exceptions are silent; on a thread that cannot go on they end the program.
        if (exceptObject && IsClass(exceptObject, L"EAbort")) {
            if (exceptObject == LastExceptionObject())
                ClearLastException();
            if (!canContinue && CloseApplicationProc)
                CloseApplicationProc();
            return;
        }
        if (!currentEsp)
            currentEsp = CallerEsp();
        if (!currentEbp)
            currentEbp = reinterpret_cast<DWORD>(__builtin_frame_address(0));
        if (context) {
            const uintptr_t d = reinterpret_cast<uintptr_t>(exceptAddr) - context->Eip;
            if (d <= 4) {
                currentEsp = context->Esp;
                currentEbp = context->Ebp;
            }
        }
        // The system's fault report for access violations when the module's settings ask for it.
        if (ReportFault && exceptObject && IsClass(exceptObject, L"EAccessViolation")) {
            TIntfPtr<IZEModuleSettings> s = ZESettingsAt(exceptAddr);
            if (s && s->GetWindowsLogo()) {
                EXCEPTION_POINTERS pointers{&static_cast<EExternal*>(exceptObject)->ExceptionRecord, context};
                ReportFault(&pointers, 0);
                canContinue = false;
            }
        }
        THandleExceptionParams request;
        std::memset(&request, 0, sizeof request);
        request.callingThreadId = self;
        request.exceptType = exceptType;
        request.exceptObject = exceptObject;
        request.exceptAddr = exceptAddr;
        request.canContinue = canContinue;
        request.currentEsp = currentEsp;
        request.currentEbp = currentEbp;
        request.context = context;
        LastExceptionRecord(request.exceptionRecord);
        request.showReport = showReport;
        request.source = source;
        request.relatedObject = relatedObject;
        request.package = package;
        request.inner = InnerChainOf(exceptObject);

        // The stack prepared at the raise goes with the request when it belongs to this exception.
        const char* prepared = nullptr;
        DWORD preparedLen = 0;
        if (TakePreparedStack(exceptObject, prepared, preparedLen)) {
            request.preparedStackPtr = prepared;
            request.preparedStackLen = preparedLen;
        }
        bool requestDone = false;  // the handler signalled done, or the request ran here
        std::unique_ptr<TRequestData> own(OwnRequestData(request, kept));

        Runtime::UniqueKernelHandle done;
        // The freeze watcher rests while this thread waits (a main thread behind a box is not frozen).
        TFreezeCheckPause freezePause;
        if (!IsProcessBlockedProc(250))
            done.Reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (done && HandlerThreadDeferred != dsNone)
            StartDeferredHandlerThread();
        if (done && HandleExceptionWP && HandlerThreadAlive()) {
            // The handler thread gets a handle of its own, so signalling never meets a closed handle.
            HANDLE copy = nullptr;
            if (::DuplicateHandle(::GetCurrentProcess(), done.Get(), ::GetCurrentProcess(), &copy, 0, FALSE,
                                  DUPLICATE_SAME_ACCESS)) {
                Runtime::UniqueKernelHandle theirs(copy);
                request.event = copy;
                DWORD written = 0;
                std::atomic<LONG>& inHand = exceptType == etFrozen ? FrozenRequests : RequestsInHand;
                ++inHand;
                if (::WriteFile(HandleExceptionWP, &request, sizeof request, &written, nullptr) &&
                    written == sizeof request) {
                    theirs.Release();  // the handler thread closes it now
                    WaitForRequest(done.Get(), StallExitCode(request));
                    requestDone = ::WaitForSingleObject(done.Get(), 0) == WAIT_OBJECT_0;
                } else {
                    --inHand;
                }
            }
        } else {
            // Blocked process, no event, or no handler thread to read the pipe: handle it here.
            request.event = nullptr;
            Receive(request);
            requestDone = true;
        }
        done.Reset();
        freezePause.End();
        // A handler that never signalled may still read the buffer and the request's data: then they are left alone.
        if (prepared && requestDone)
            ::LocalFree(const_cast<char*>(prepared));
        if (!requestDone)
            own.release();
        ClearLastException();
        // Hidden-exception handlers saw it: the program's own handling shows an empty message.
        if (exceptObject && HiddenHandlersExist() && IsClass(exceptObject, L"Exception"))
            static_cast<Exception*>(exceptObject)->SetMessage(std::string(1, '\0'));
        AllocOutOfMemoryInsurance();
    } catch (...) {
    }
}

void HandleExceptionHelper() noexcept {
    HandleException();
}

THandlingWatch::THandlingWatch() : seen_(HandlingProgress), since_(::GetTickCount()) {}

bool THandlingWatch::Moving() {
    const LONG now = HandlingProgress;
    if (now != seen_ || ExceptBoxesUp > 0) {
        seen_ = now;
        since_ = ::GetTickCount();
        return true;
    }
    return ::GetTickCount() - since_ < CHandlingStallMs;
}

void EndStalledProcess(DWORD code) {
    ::TerminateProcess(::GetCurrentProcess(), code);
    for (;;)
        ::Sleep(INFINITE);
}

void InitHandleExceptionThread() {
    if (HandleExceptionTid != static_cast<DWORD>(-1))
        return;
    if (!ReportFault && LOBYTE(LOWORD(::GetVersion())) > 5) {
        wchar_t path[MAX_PATH];
        const UINT n = ::GetSystemDirectoryW(path, MAX_PATH - 16);
        if (n && n < MAX_PATH - 16) {
            lstrcatW(path, L"\\FaultRep.dll");
            if (HMODULE faultRep = ::LoadLibraryW(path))
                ReportFault = reinterpret_cast<TReportFault>(::GetProcAddress(faultRep, "ReportFault"));
        }
    }
    if (!::CreatePipe(&HandleExceptionRP, &HandleExceptionWP, nullptr, 0)) {
        HandleExceptionRP = HandleExceptionWP = nullptr;
        return;
    }
    HandleExceptionLeft = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    FrozenRequests = 0;
    RequestsInHand = 0;
    // A DLL copy starts under the loader lock, which a new thread needs before it runs any code: freed soon after,
    // the copy could only kill it while it waits for that lock. Its thread starts with its first exception.
    if (HInstance != ::GetModuleHandleW(nullptr))
        HandlerThreadDeferred = dsDeferred;
    else
        StartHandlerThread();
}

void SetRequestStop(DWORD threadId, HANDLE stop) {
    RequestStopEvent = stop;
    RequestStopTid = threadId;
}

void WaitForFrozenRequests() {
    if (HandleExceptionTid == static_cast<DWORD>(-1) || ::GetCurrentThreadId() == HandleExceptionTid)
        return;
    // Blocked (a DLL copy closing under the loader lock): a handling that needs the lock could not end meanwhile. A
    // thread that ends holds the lock for a moment, so a lock still held after a while counts.
    if (IsProcessBlockedProc(250))
        return;
    const DWORD start = ::GetTickCount();
    while (FrozenRequests > 0 && HandlerThreadAlive() && ::GetTickCount() - start < CFrozenRequestsEndMs)
        ::Sleep(10);
}

namespace {

BOOL CALLBACK NoteVisibleWindow(HWND window, LPARAM visible) {
    if (!::IsWindowVisible(window))
        return TRUE;
    *reinterpret_cast<bool*>(visible) = true;
    return FALSE;
}

// Processor time the handler thread has used (100 ns units): whether the handling moves.
uint64_t HandlerTimeUsed(HANDLE thread) {
    FILETIME created, exited, kernel, user;
    if (!::GetThreadTimes(thread, &created, &exited, &kernel, &user))
        return 0;
    auto value = [](const FILETIME& t) { return (static_cast<uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
    return value(kernel) + value(user);
}

// Whether the handler thread shows a window (the box, an assistant, a dialog of the box): the user is asked.
bool HandlerAsksTheUser() {
    bool visible = false;
    ::EnumThreadWindows(HandleExceptionTid, &NoteVisibleWindow, reinterpret_cast<LPARAM>(&visible));
    return visible;
}

}  // namespace

void WaitForRequestsInHand() {
    if (HandleExceptionTid == static_cast<DWORD>(-1) || ::GetCurrentThreadId() == HandleExceptionTid)
        return;
    if (RequestsInHand <= 0 || IsProcessBlockedProc(250))
        return;
    const bool main = Runtime::IsMainThread();
    DWORD handling = 0;  // ms without a window of the handler thread
    DWORD still = 0;     // of them, ms since the handler thread last used processor time
    uint64_t used = HandlerTimeUsed(HandleExceptionTh);
    DWORD last = ::GetTickCount();
    while (RequestsInHand > 0 && HandlerThreadAlive() && handling < CRequestsInHandEndMs && still < CHandlingStillMs) {
        HANDLE thread = HandleExceptionTh;  // a restart closes it on the handler thread itself
        if (!thread)
            break;
        // The main thread serves what the handling sends it meanwhile; nothing posted is taken from its queue.
        if (main) {
            if (::MsgWaitForMultipleObjects(1, &thread, FALSE, 50, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1) {
                MSG msg;
                ::PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
            }
        } else {
            ::WaitForSingleObject(thread, 50);
        }
        const DWORD now = ::GetTickCount();
        const uint64_t nowUsed = HandlerTimeUsed(thread);
        if (HandlerAsksTheUser()) {
            still = 0;
        } else {
            handling += now - last;
            still = nowUsed != used ? 0 : still + (now - last);
        }
        used = nowUsed;
        last = now;
    }
}

void CloseHandleExceptionThread() {
    HandlerThreadDeferred = dsNone;
    if (HandleExceptionTid == static_cast<DWORD>(-1)) {
        if (HandleExceptionWP)
            ::CloseHandle(HandleExceptionWP);
        if (HandleExceptionRP)
            ::CloseHandle(HandleExceptionRP);
        if (HandleExceptionLeft)
            ::CloseHandle(HandleExceptionLeft);
        HandleExceptionWP = HandleExceptionRP = HandleExceptionLeft = nullptr;
        return;
    }
    ::ResumeThread(HandleExceptionTh);
    // An orderly end on the handler thread itself (a restart): it must neither wait for nor kill itself.
    const bool self = ::GetCurrentThreadId() == HandleExceptionTid;
    // A request still being handled is finished first (nothing when blocked).
    if (!self)
        WaitForRequestsInHand();
    // Blocked (also while a DLL copy shuts down under the loader lock): the closed pipe ends the thread's read.
    if (!self && !IsProcessBlockedProc(0)) {
        THandleExceptionParams quit;
        std::memset(&quit, 0, sizeof quit);
        DWORD written = 0;
        ::WriteFile(HandleExceptionWP, &quit, sizeof quit, &written, nullptr);
    }
    ::CloseHandle(HandleExceptionWP);
    HandleExceptionWP = nullptr;
    if (!self)
        HandlerThreadGone(500);
    ::CloseHandle(HandleExceptionRP);
    HandleExceptionRP = nullptr;
    if (!self && !HandlerThreadGone(50))
        ::TerminateThread(HandleExceptionTh, 1);
    ::CloseHandle(HandleExceptionTh);
    HandleExceptionTh = nullptr;
    if (HandleExceptionLeft)
        ::CloseHandle(HandleExceptionLeft);
    HandleExceptionLeft = nullptr;
    SetThreadInfo(HandleExceptionTid, nullptr, L"", L"", nullptr, 0);
    HandleExceptionTid = static_cast<DWORD>(-1);
}

void AllocOutOfMemoryInsurance() {
    TScopedLock lock(OutOfMemorySection());
    if (OutOfMemoryInsuranceAllocated)
        return;
    // Taken again after an out-of-memory exception, when the space may still be short: a block missing now is
    // asked for again next time, and the reserve counts as taken only when whole.
    bool whole = true;
    for (int i = 0; i < 4; ++i) {
        if (!OutOfMemoryReserved[i])
            OutOfMemoryReserved[i] = ::VirtualAlloc(nullptr, 4 << 20, MEM_RESERVE, PAGE_NOACCESS);
        if (!OutOfMemoryCommitted[i])
            OutOfMemoryCommitted[i] = ::VirtualAlloc(nullptr, 512 << 10, MEM_COMMIT, PAGE_NOACCESS);
        whole = whole && OutOfMemoryReserved[i] && OutOfMemoryCommitted[i];
    }
    OutOfMemoryInsuranceAllocated = whole;
}

void FreeOutOfMemoryInsurance() {
    TScopedLock lock(OutOfMemorySection());
    for (void** slot : {OutOfMemoryReserved, OutOfMemoryCommitted})
        for (int i = 0; i < 4; ++i)
            if (slot[i]) {
                ::VirtualFree(slot[i], 0, MEM_RELEASE);
                slot[i] = nullptr;
            }
    OutOfMemoryInsuranceAllocated = false;
}

bool OutOfMemoryInsuranceTaken() {
    return OutOfMemoryInsuranceAllocated;
}
