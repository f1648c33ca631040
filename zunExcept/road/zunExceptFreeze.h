#pragma once
// The freeze watcher: a thread that pings the main thread's handler window and reports a frozen main thread
// (etFrozen, esAntiFreezeCheck) after ten unanswered pings in a row. One watcher runs per process: the copies of
// the library take turns through the thread-name buffer's antiFreezeMutex. Nothing here raises; start and stop
// run on the main thread, pausing on any thread.
#include <windows.h>

#include <atomic>
#include <cstdint>

// ---- the interval and count rule (pure) ----
constexpr uint32_t CFreezePings = 10;                // unanswered pings in a row that make a frozen report
constexpr uint32_t CMinFreezeInterval = 10;          // ms: a timeout of 0 would spin and report at once
constexpr uint32_t CMaxFreezeInterval = 0x7FFFFFFF;  // the growth stops here, far from INFINITE
// The ping interval of a timeout: timeout / 10, at least CMinFreezeInterval.
uint32_t FirstFreezeInterval(uint32_t timeout);
// The interval after a report: interval + interval / 2, capped.
uint32_t NextFreezeInterval(uint32_t interval);
struct TFreezeCount {
    uint32_t interval;
    uint32_t unanswered;
};
// Counts one ping. An answer resets count and interval; the tenth unanswered ping in a row gives true, and the
// caller reports and then calls FreezeReported, which starts a new series of pings at the longer interval.
bool CountFreezePing(TFreezeCount& count, uint32_t timeout, bool answered);
void FreezeReported(TFreezeCount& count);

// ---- the watcher ----
constexpr WPARAM CFreezeAnswer = 777;  // the ping's answer: WM_NULL with this as wParam and lParam

// One watcher. The library copy has one (below); tests make a second to stand for another copy. Its members are
// constant-initialised: the copy's instance is usable before any static constructor has run.
class TAntiFreeze {
  public:
    // Starts the watcher on the calling (main) thread's handler window; false when one runs already, the
    // thread has no handler window or the thread cannot be made. `publish` makes it the copy's own watcher
    // (its id goes to the report as AntiFreezeTid, its thread is named).
    bool Init(uint32_t timeout, bool publish);
    // Sets the stop event, waits for the thread's end (or its leaving this module), closes the events.
    void Close();
    // Nesting pause and resume; nothing without a watcher or on the watcher's own thread.
    void Pause(bool pause);
    // Forgets the unanswered pings (the pipeline's end does it).
    void ResetCount();
    // A frozen box that is up: Close closes it (the main thread has come as far as the library's shut-down, which
    // answers the freeze). False once Close has begun: the box closes itself. Forget drops the box again.
    bool NoteFrozenBox(HWND box);
    void ForgetFrozenBox(HWND box);

    bool Running() const { return thread_ != nullptr; }
    bool Paused() const { return pauseCount_ >= 0; }
    DWORD ThreadId() const { return tid_; }
    HWND Window() const { return wnd_; }
    UINT Message() const { return msg_; }
    // The interval of the present series and the unanswered pings in it (read by tests).
    uint32_t Interval() const { return interval_; }
    uint32_t Unanswered() const { return unanswered_; }
    // Frozen reports made so far.
    LONG Reports() const { return reports_; }

  private:
    static DWORD WINAPI ThreadProc(void* self);
    static void Receive(void* self, HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
    DWORD Run();
    bool WaitForOwnership();
    bool Ended(DWORD waitMs);
    bool TakeAnswers();
    void SetPauseEvent();

    HANDLE thread_ = nullptr;
    DWORD tid_ = 0;
    HWND wnd_ = nullptr;
    DWORD wndThread_ = 0;  // the thread of wnd_ (the main thread), which owns the message's handler
    UINT msg_ = 0;
    uint32_t timeout_ = 0;
    bool published_ = false;
    // Both events live as long as the thread: stop is set once, pause is reset while paused.
    HANDLE stopEvent_ = nullptr;
    HANDLE pauseEvent_ = nullptr;
    HANDLE leftEvent_ = nullptr;       // set by the thread as its last act in this module
    CRITICAL_SECTION pauseSection_{};  // orders the nesting count with the pause event; made at the first Init
    bool pauseSectionMade_ = false;
    std::atomic<LONG> pauseCount_{-1};  // -1: running
    std::atomic<bool> resetCount_{false};
    std::atomic<uint32_t> interval_{0};
    std::atomic<uint32_t> unanswered_{0};
    std::atomic<LONG> reports_{0};
    std::atomic<HWND> frozenBox_{nullptr};
    std::atomic<bool> stopping_{false};  // from Close until the next Init
};

// The copy's watcher and the process-wide parts named by the library.
extern TAntiFreeze AntiFreeze;
extern uint32_t FreezeTimeout;  // ms; 60000 as built, set by start-up from the settings
void InitAntiFreeze();
void CloseAntiFreeze();
void PauseFreezeCheck(bool pause);
// The window and message that the frozen box posts to (wParam: the box), so that the main thread's answer
// closes the box (WM_NULL with CFreezeAnswer as both parameters); null and 0 without a watcher.
HWND AntiFreezeWnd();
UINT AntiFreezeMsg();
// The copy's watcher's NoteFrozenBox and ForgetFrozenBox.
bool NoteFrozenBox(HWND box);
void ForgetFrozenBox(HWND box);
