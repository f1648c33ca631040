/*
 * Runs thread objects and synchronised calls on top of the runtime's thread start routine and
 * exception boundary. A TThread is created suspended through Rt_BeginThread with itself as the
 * record's parameter, and its ThreadExecute runs Execute under RunProtected. Synchronize sends a
 * TSyncRec to a message-only window that InitThreads creates on the main thread. There
 * Rt_SyncCheck runs the method, and what it raised is kept in the record's Pending for the sending
 * thread to re-raise. Without that window, Synchronize calls the method directly.
 */
#include "Runtime/Threads.h"

#include <cstring>
#include <exception>

#include "Runtime/AppExceptions.h"
#include "Runtime/Exceptions.h"
#include "Runtime/System.h"

// Acquired must stay first because the synchronisation check writes it at offset 0. The record
// lives on the sending thread's stack, and Pending owns the method's exception until Synchronize
// has looked at it.
struct TSyncRec {
    void* Acquired;  // offset 0: written by the synchronisation check
    const std::function<void()>* Method;
    std::exception_ptr Pending;
};

namespace {

constexpr UINT kSyncMessage = WM_APP + 0x51;
HWND g_syncWindow = nullptr;

LRESULT CALLBACK SyncWindowProc(HWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) noexcept {
    if (msg == kSyncMessage) {
        Rt_SyncCheck(reinterpret_cast<TSyncRec*>(lParam));
        return 0;
    }
    return DefWindowProcA(hwnd, msg, wParam, lParam);
}

void RunExecute(void* self) {
    struct Access : TThread {
        static void Run(TThread* t) { static_cast<Access*>(t)->Execute(); }
    };
    Access::Run(static_cast<TThread*>(self));
}

}  // namespace

extern "C" {

const char Rt_ThreadMarker[] = "thread routine";

DWORD Rt_CallThreadFunc(DWORD(__stdcall* func)(void*), void* param) {
    struct Call {
        DWORD(__stdcall* Func)(void*);
        void* Param;
        DWORD Result;
    } call{func, param, 0};
    const bool ok = Runtime::RunProtected([](void* p) {
        auto* c = static_cast<Call*>(p);
        c->Result = c->Func(c->Param);
    }, &call, const_cast<char*>(Rt_ThreadMarker));
    return ok ? call.Result : 1;
}

int Rt_SyncInvoke(TSyncRec* rec) {
    try {
        (*rec->Method)();
        return 0;
    } catch (...) {
        rec->Pending = std::current_exception();
        return 1;
    }
}

// Returns the leading pointer-sized bytes of the exception_ptr as the object pointer without
// taking a reference, so Pending still owns the object.
void* Rt_AcquireExceptionObject(TSyncRec* rec) {
    if (!rec->Pending) return nullptr;
    void* object;
    std::memcpy(&object, &rec->Pending, sizeof object);
    return object;
}

}  // extern "C"

namespace Runtime {

std::exception_ptr PendingSyncException(const TSyncRec* rec) {
    return rec ? rec->Pending : nullptr;
}

void InitThreads() {
    if (g_syncWindow) return;
    WNDCLASSA wc{};
    wc.lpfnWndProc = &SyncWindowProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = "RtSyncWindow";
    RegisterClassA(&wc);
    // HWND_MESSAGE makes a window that is never shown but belongs to this thread, so messages sent
    // to it run on the main thread.
    g_syncWindow = CreateWindowA("RtSyncWindow", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    MainThreadId();
}

void DoneThreads() {
    if (g_syncWindow) DestroyWindow(g_syncWindow);
    g_syncWindow = nullptr;
}

}  // namespace Runtime

TThread::TThread() {
    if (Runtime::IsMainThread()) Runtime::InitThreads();
    // A thread object's record carries no routine: the start routine calls ThreadExecute through slot 2.
    handle_ = Rt_BeginThread(nullptr, 0, nullptr, this, CREATE_SUSPENDED, &threadId_);
    if (!handle_) RaiseLastOSError();
}

TThread::~TThread() {
    if (handle_) {
        // A thread cannot wait for itself. Terminate only sets the flag that Execute is expected
        // to poll, and ResumeThread lets a thread that was never started run to its end, so
        // WaitFor returns.
        if (!finished_ && threadId_ != GetCurrentThreadId()) {
            Terminate();
            ResumeThread(handle_);
            WaitFor();
        }
        CloseHandle(handle_);
    }
}

void TThread::ThreadExecute() noexcept {
    Runtime::RunProtected(&RunExecute, this, this);  // the handling sees which thread object raised
    // This is set after RunProtected returns, whether or not Execute raised. The interlocked write
    // makes it visible to other threads.
    InterlockedExchange(&finished_, 1);
}

void TThread::Start() {
    ResumeThread(handle_);
}

DWORD TThread::WaitFor() {
    if (Runtime::IsMainThread()) {
        // Sent messages are dispatched while waiting so that a Synchronize from the awaited
        // thread, which is blocked in SendMessageA to the main thread's window, can finish;
        // without this both threads would wait forever.
        while (MsgWaitForMultipleObjects(1, &handle_, FALSE, INFINITE, QS_SENDMESSAGE) == WAIT_OBJECT_0 + 1) {
            MSG msg;
            PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE);  // dispatches sent messages
        }
    } else {
        WaitForSingleObject(handle_, INFINITE);
    }
    GetExitCodeThread(handle_, &exitCode_);
    return exitCode_;
}

void TThread::Synchronize(const std::function<void()>& method) {
    if (Runtime::IsMainThread() || !g_syncWindow) {
        method();
        return;
    }
    TSyncRec rec{nullptr, &method, nullptr};
    SendMessageA(g_syncWindow, kSyncMessage, 0, reinterpret_cast<LPARAM>(&rec));
    if (rec.Acquired && rec.Pending) std::rethrow_exception(rec.Pending);
}
