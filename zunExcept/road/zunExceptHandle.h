#pragma once
// The single exception entry: HandleException packs a fixed 144-byte request and hands it through an
// anonymous pipe to the handler thread, which runs the pipeline while the raising thread waits (the main
// thread keeps dispatching messages). With the process blocked (loader lock) the pipeline runs on the
// raising thread. Nothing here lets an exception escape; the raising thread never waits forever: a handling that
// stalls before its box is up (it waits for a lock the raising thread holds) ends the process.
#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "zunExcept/core/zunExceptTypes.h"
#include "zunExcept/road/zunExceptLast.h"

struct THandleExceptionParams {
    HANDLE event;  // the handler thread's own handle of the "done" event (it signals and closes it); 0 = quit
    DWORD callingThreadId;
    TExceptType exceptType;
    void* exceptObject;
    void* exceptAddr;
    bool canContinue;
    DWORD currentEsp;
    DWORD currentEbp;
    CONTEXT* context;
    EXCEPTION_RECORD exceptionRecord;
    std::wstring* showReport;
    TExceptSource source;
    void* relatedObject;
    HMODULE package;
    const char* preparedStackPtr;
    DWORD preparedStackLen;
    TInnerException* inner;
};
static_assert(sizeof(THandleExceptionParams) == 144, "request is written to the pipe as 144 raw bytes");
static_assert(offsetof(THandleExceptionParams, exceptionRecord) == 36);
static_assert(offsetof(THandleExceptionParams, source) == 120);
static_assert(offsetof(THandleExceptionParams, inner) == 140);

void HandleException(TExceptType exceptType = etNormal,
                     void* exceptObject = nullptr,
                     void* exceptAddr = nullptr,
                     bool canContinue = true,
                     DWORD currentEsp = 0,
                     DWORD currentEbp = 0,
                     CONTEXT* context = nullptr,
                     TExceptSource source = esManual,
                     void* relatedObject = nullptr,
                     HMODULE package = nullptr,
                     std::wstring* showReport = nullptr,
                     const std::shared_ptr<void>& kept = {}) noexcept;
// `kept`: the exception object made for this call alone, when it is not the exception in flight (a fault's object,
// a text's). The request holds it as long as the handling may read it, also when the caller stops waiting first (a
// quit message on the main thread); the caller lets its own reference go afterwards.
// HandleException with all defaults (the exception box's window procedures use it).
void HandleExceptionHelper() noexcept;

// Tells a handling that moves from one that hangs: Moving() turns false once neither the handling's progress
// counter moved nor an exception box was up for CHandlingStallMs. Reads atomics only (no heap, no lock), so that a
// thread holding the heap's lock can watch.
constexpr DWORD CHandlingStallMs = 30000;
constexpr DWORD CHandlingWatchSliceMs = 250;  // how often a waiting thread looks
class THandlingWatch {
  public:
    THandlingWatch();
    bool Moving();

  private:
    LONG seen_;
    DWORD since_;
};
// Ends the process at once with `code`, as the system ends a program on an unhandled fault.
[[noreturn]] void EndStalledProcess(DWORD code);

// The handler thread: created by start-up, stopped by shut-down (after the requests in hand, WaitForRequestsInHand; a
// thread that is still hung is terminated after 550 ms).
void InitHandleExceptionThread();
void CloseHandleExceptionThread();
extern std::atomic<DWORD> HandleExceptionTid;  // -1 while no handler thread exists
// Plain handles, set at start-up and closed by CloseHandleExceptionThread: an owner object here would be
// initialised dynamically, after the start-up object has run.
extern HANDLE HandleExceptionTh;
extern HANDLE HandleExceptionRP, HandleExceptionWP;
// The freeze watcher's stop event: its wait for its own request ends on it too, so that stopping it never waits for
// a box (the request is then left to the handler thread).
void SetRequestStop(DWORD threadId, HANDLE stop);
// Waits until the frozen reports handed to the handler thread are handled (the watcher's stop closes their boxes),
// for at most a wide hang guard; nothing on the handler thread itself, without it, or with the process blocked.
void WaitForFrozenRequests();
// Waits until the other requests handed to the handler thread are handled: without limit while a window of the
// handler thread is up (the box and its dialogs); else while the handling moves (the handler thread used processor
// time within the last 8 s), up to 120 s in all. The main thread serves sent messages meanwhile. Nothing on the handler thread
// itself, without it, or with the process blocked. The shut-down calls it before the road is taken apart, and the
// program's copy also on its way out, before its static objects go.
void WaitForRequestsInHand();

// The out-of-memory reserve: released on entry, taken again after handling. Both are idempotent.
void AllocOutOfMemoryInsurance();
void FreeOutOfMemoryInsurance();
bool OutOfMemoryInsuranceTaken();

// The pipeline run for one request (the handling unit binds it; tests may replace it).
extern void (*ReceiveHandleExceptionProc)(const THandleExceptionParams& request);
// The process-blocked test; tests replace it to force the path on the raising thread.
extern bool (*IsProcessBlockedProc)(DWORD waitMs);

// Signals `left` and ends the calling thread with `code`: SetEvent returns straight into ExitThread, so no
// instruction of this module runs once `left` is signalled. A DLL copy shuts down under the loader lock, which a
// thread's end needs: it cannot wait for the thread's end, but it can wait for `left` and then be unloaded.
extern "C" [[noreturn]] void zunLeaveThread(HANDLE left, DWORD code);

// The freeze watcher's nesting pause, held around the wait for a request (bound by the watcher's start).
extern void (*PauseFreezeCheckProc)(bool pause);

// Ends the process at once (exit code 1, no finalisation); bound by the handling unit.
extern void (*CloseApplicationProc)();

