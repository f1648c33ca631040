#include "zunExcept/road/zunExceptFreeze.h"

#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/record/zunExceptSections.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/support/zunTools.h"

// ---- the rule ----------------------------------------------------------------------------------------------

uint32_t FirstFreezeInterval(uint32_t timeout) {
    const uint32_t interval = timeout / 10;
    return interval < CMinFreezeInterval ? CMinFreezeInterval : interval;
}

uint32_t NextFreezeInterval(uint32_t interval) {
    if (interval >= CMaxFreezeInterval - interval / 2)
        return CMaxFreezeInterval;
    return interval + interval / 2;
}

bool CountFreezePing(TFreezeCount& count, uint32_t timeout, bool answered) {
    if (answered) {
        count.unanswered = 0;
        count.interval = FirstFreezeInterval(timeout);
        return false;
    }
    return ++count.unanswered >= CFreezePings;
}

void FreezeReported(TFreezeCount& count) {
    count.unanswered = 0;
    count.interval = NextFreezeInterval(count.interval);
}

// ---- the watcher -------------------------------------------------------------------------------------------

bool TAntiFreeze::Init(uint32_t timeout, bool publish) {
    if (wnd_)
        return false;
    HWND window = MsgHandlerWindow();
    if (!window)
        return false;
    if (!pauseSectionMade_) {
        ::InitializeCriticalSection(&pauseSection_);
        pauseSectionMade_ = true;
    }
    timeout_ = timeout;
    published_ = publish;
    stopping_ = false;
    pauseCount_ = -1;
    resetCount_ = false;
    interval_ = FirstFreezeInterval(timeout);
    unanswered_ = 0;
    stopEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    pauseEvent_ = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);  // signalled: not paused
    leftEvent_ = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    wndThread_ = ::GetCurrentThreadId();
    msg_ = AddMsgHandler_(nullptr, 0, wndThread_, {&TAntiFreeze::Receive, this});
    DWORD tid = 0;
    if (stopEvent_ && pauseEvent_ && leftEvent_ && msg_) {
        wnd_ = window;
        thread_ = ::CreateThread(nullptr, 0, &TAntiFreeze::ThreadProc, this, CREATE_SUSPENDED, &tid);
    }
    if (!thread_) {
        Close();
        return false;
    }
    tid_ = tid;
    if (publish) {
        SetRequestStop(tid, stopEvent_);
        AntiFreezeTid = tid;
        NameThread(tid, L"zunExcept - AntiFreezeThread");
    }
    ::SetThreadPriority(thread_, THREAD_PRIORITY_HIGHEST);
    ::ResumeThread(thread_);
    return true;
}

void TAntiFreeze::Close() {
    // A frozen box still up (or about to be) closes now: its report's handling ends before the handler thread is
    // stopped, which would otherwise have to be ended from outside, anywhere, inside the heap among others.
    if (thread_) {
        stopping_ = true;
        if (HWND box = frozenBox_.exchange(nullptr))
            ::PostMessageW(box, WM_NULL, CFreezeAnswer, CFreezeAnswer);
    }
    if (msg_)
        DelMsgHandler_(nullptr, msg_, wndThread_, {&TAntiFreeze::Receive, this});
    msg_ = 0;
    if (stopEvent_)
        ::SetEvent(stopEvent_);
    pauseCount_ = -1;
    if (thread_) {
        // Every wait of the thread ends on the stop event, its frozen report's too: it is never ended from outside,
        // which could stop it anywhere, inside the heap among others.
        Ended(INFINITE);
        ::CloseHandle(thread_);
        thread_ = nullptr;
        if (published_) {
            SetRequestStop(0, nullptr);
            SetThreadInfo(tid_, nullptr, L"", L"", nullptr, 0);
            AntiFreezeTid = 0;
        }
    }
    // The thread has ended: nothing waits on the events any more; a pause on another thread meets none.
    if (pauseSectionMade_)
        ::EnterCriticalSection(&pauseSection_);
    for (HANDLE* e : {&stopEvent_, &pauseEvent_, &leftEvent_})
        if (*e) {
            ::CloseHandle(*e);
            *e = nullptr;
        }
    if (pauseSectionMade_)
        ::LeaveCriticalSection(&pauseSection_);
    tid_ = 0;
    wnd_ = nullptr;
}

// Whether the thread has ended or left this module's code for good, waiting up to `waitMs`. On its way out the
// thread may still wait for the loader lock, which a copy in a DLL holds while it stops: killing a waiter there
// would leave the lock counted as held for ever.
bool TAntiFreeze::Ended(DWORD waitMs) {
    const HANDLE handles[2] = {thread_, leftEvent_};
    const DWORD count = leftEvent_ ? 2 : 1;
    return ::WaitForMultipleObjects(count, handles, FALSE, waitMs) < WAIT_OBJECT_0 + count;
}

void TAntiFreeze::SetPauseEvent() {
    if (pauseCount_ < 0)
        ::SetEvent(pauseEvent_);
    else
        ::ResetEvent(pauseEvent_);
}

void TAntiFreeze::Pause(bool pause) {
    if (!thread_ || ::GetCurrentThreadId() == tid_)
        return;
    resetCount_ = true;
    TScopedLock lock(pauseSection_);
    if (!pauseEvent_)
        return;
    if (pause)
        ++pauseCount_;
    else if (pauseCount_ >= 0)
        --pauseCount_;
    SetPauseEvent();
}

void TAntiFreeze::ResetCount() {
    resetCount_ = true;
}

bool TAntiFreeze::NoteFrozenBox(HWND box) {
    frozenBox_ = box;
    if (!stopping_)
        return true;
    frozenBox_.compare_exchange_strong(box, nullptr);
    return false;
}

void TAntiFreeze::ForgetFrozenBox(HWND box) {
    frozenBox_.compare_exchange_strong(box, nullptr);
}

void TAntiFreeze::Receive(void* self, HWND, UINT, WPARAM wParam, LPARAM, LRESULT& result) {
    auto* w = static_cast<TAntiFreeze*>(self);
    // A window in wParam (the frozen box) gets the answer itself.
    if (wParam)
        ::PostMessageW(reinterpret_cast<HWND>(wParam), WM_NULL, CFreezeAnswer, CFreezeAnswer);
    else
        ::PostThreadMessageW(w->tid_, WM_NULL, CFreezeAnswer, CFreezeAnswer);
    result = CFreezeAnswer;
}

DWORD WINAPI TAntiFreeze::ThreadProc(void* self) {
    auto* w = static_cast<TAntiFreeze*>(self);
    // Out through the system, not back through this module, which may be unloaded while the exit waits.
    zunLeaveThread(w->leftEvent_, w->Run());
}

// Waits for the process's watcher mutex (another copy's watcher may own it until its copy closes); false when
// stopped first. Without the thread-name buffer this watcher runs alone.
bool TAntiFreeze::WaitForOwnership() {
    TZunExceptBuf* buf = ZunExceptBuf;
    if (!buf || !buf->antiFreezeMutex)
        return ::WaitForSingleObject(stopEvent_, 0) != WAIT_OBJECT_0;
    HANDLE handles[2] = {stopEvent_, buf->antiFreezeMutex};
    const DWORD r = ::WaitForMultipleObjects(2, handles, FALSE, INFINITE);
    return r == WAIT_OBJECT_0 + 1 || r == WAIT_ABANDONED_0 + 1;
}

// Empties the thread's queue; true when a ping's answer was among the messages.
bool TAntiFreeze::TakeAnswers() {
    bool answered = false;
    MSG m;
    while (::PeekMessageW(&m, nullptr, 0, 0, PM_REMOVE))
        if (!m.hwnd && m.message == WM_NULL && m.wParam == CFreezeAnswer &&
            static_cast<WPARAM>(m.lParam) == CFreezeAnswer)
            answered = true;
    return answered;
}

DWORD TAntiFreeze::Run() {
    // The queue exists before the first ping, so that no early answer is lost.
    MSG m;
    ::PeekMessageW(&m, nullptr, WM_USER, WM_USER, PM_NOREMOVE);
    if (!WaitForOwnership())
        return 0;
    HANDLE mutex = ZunExceptBuf ? ZunExceptBuf->antiFreezeMutex : nullptr;
    TFreezeCount count{FirstFreezeInterval(timeout_), 0};
    HANDLE waitRunning[2] = {stopEvent_, pauseEvent_};
    for (;;) {
        interval_ = count.interval;
        unanswered_ = count.unanswered;
        // Paused: wait for the resume (or the stop).
        if (::WaitForMultipleObjects(2, waitRunning, FALSE, INFINITE) != WAIT_OBJECT_0 + 1)
            break;
        if (resetCount_.exchange(false))
            count.unanswered = 0;
        ::PostMessageW(wnd_, msg_, 0, 0);
        if (::WaitForSingleObject(stopEvent_, count.interval) != WAIT_TIMEOUT)
            break;
        const bool answered = TakeAnswers();
        // A ping that met a pause (or a reset) does not count.
        if (resetCount_.exchange(false) || ::WaitForSingleObject(pauseEvent_, 0) != WAIT_OBJECT_0) {
            count.unanswered = 0;
            continue;
        }
        if (CountFreezePing(count, timeout_, answered)) {
            unanswered_ = count.unanswered;
            ++reports_;
            HandleException(etFrozen, nullptr, nullptr, true, 0, 0, nullptr, esAntiFreezeCheck);
            FreezeReported(count);
        }
    }
    if (mutex)
        ::ReleaseMutex(mutex);
    return 0;
}

// ---- the copy's watcher ------------------------------------------------------------------------------------

constinit TAntiFreeze AntiFreeze;
uint32_t FreezeTimeout = 60000;

void InitAntiFreeze() {
    PauseFreezeCheckProc = &PauseFreezeCheck;
    AntiFreeze.Init(FreezeTimeout, true);
}

void CloseAntiFreeze() {
    AntiFreeze.Close();
}

void PauseFreezeCheck(bool pause) {
    AntiFreeze.Pause(pause);
}

HWND AntiFreezeWnd() {
    return AntiFreeze.Window();
}

UINT AntiFreezeMsg() {
    return AntiFreeze.Message();
}

bool NoteFrozenBox(HWND box) {
    return AntiFreeze.NoteFrozenBox(box);
}

void ForgetFrozenBox(HWND box) {
    AntiFreeze.ForgetFrozenBox(box);
}
