/*
 * Keeps one hidden message window per thread, which forwards selected messages to registered
 * callbacks, plus helpers that pick between the ANSI and wide window APIs. MsgHandlerWindows holds
 * a record per thread with its window, class atom and handler list, guarded by a lazily created
 * mutex. MsgHandlerWindow creates the calling thread's record, AddMsgHandler_ appends handlers to
 * it, and DelMsgHandler_ removes them, taking the window and record down with the last one.
 * MsgHandlerWindowProc copies the window's handlers under the lock and calls them outside it.
 * MethodToProcedure builds an executable stub that puts an object pointer ahead of a call's
 * arguments.
 */
#include "zunExcept/support/zunTools.h"

#include <algorithm>
#include <string>
#include <vector>

#include "Runtime/AppExceptions.h"
#include "zunExcept/support/zunToolsInternal.h"

#include "zunExcept/support/zunLasting.h"
#include "zunExcept/support/zunStrings.h"

using namespace zunToolsDetail;

namespace {

// ---- Message-handler windows ------------------------------------------------------------------------------

struct TMsgHandlerEntry {
    // An entry fires only for its message. handler is called when set; otherwise method.code is
    // called with method.object first.
    UINT message;
    TMsgHandler handler;
    TMsgHandlerOO method;
};
struct TMsgHandlerWindow {
    DWORD threadId;
    HWND window;
    std::vector<TMsgHandlerEntry> handlers;
    // A zero atom makes DestroyHandlerWindow unregister the class by name instead.
    ATOM atom;
};

constinit TLasting<std::vector<TMsgHandlerWindow>> MsgHandlerList;
std::vector<TMsgHandlerWindow>& MsgHandlerWindows = MsgHandlerList.value;
// HandlerMutex creates it on first use and FinalMsgHandler closes it. DelMsgHandler_ gives up
// while it is null.
HANDLE MsgHandlerMutex = nullptr;

HANDLE HandlerMutex() {
    if (HANDLE m = MsgHandlerMutex)
        return m;
    HANDLE created = CreateMutexA(nullptr, FALSE, nullptr);
    if (!created)
        return nullptr;
    // Two threads may each create a mutex. The compare-exchange publishes one, the other is
    // closed, and both callers return the published handle.
    if (InterlockedCompareExchangePointer(&MsgHandlerMutex, created, nullptr) != nullptr) {
        CloseHandle(created);  // another thread won the race
    } else if (HideLeak_) {
        HideLeak_(created);
    }
    return MsgHandlerMutex;
}

TMsgHandlerWindow* FindThread(DWORD threadId) {
    // The caller must hold the mutex. The returned pointer is valid only until the vector changes.
    for (auto& w : MsgHandlerWindows)
        if (w.threadId == threadId)
            return &w;
    return nullptr;
}

// Messages the handler windows pass to their handlers.
bool IsHandledMessage(UINT message) {
    switch (message) {
        case 0x11:
        case 0x12:
        case 0x15:
        case 0x16:
        case 0x17:
        case 0x1A:
        case 0x1B:
        case 0x1C:
        case 0x1D:
        case 0x1E:
        case 0x2A:
        case 0x41:
        case 0x48:
        case 0x4A:
        case 0x50:
        case 0x51:
        case 0x54:
        case 0x7E:
            return true;
        default:
            // Everything from 0x218 up passes, which includes the numbers AddMsgHandler_ assigns
            // from 1024.
            return message >= 0x218;
    }
}

LRESULT CALLBACK MsgHandlerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) noexcept {
    // The DefWindowProcAW result goes to the handlers and is returned. Exceptions are caught here
    // and passed to Runtime::HandleAppException so none crosses back into message dispatch.
    LRESULT result = 0;
    try {
        result = DefWindowProcAW(window, message, wParam, lParam);
        if (!IsHandledMessage(message))
            return result;
        // Handlers are copied under the lock and called outside it. A handler can therefore add or
        // remove handlers without invalidating this loop, and other threads are not blocked
        // meanwhile.
        std::vector<TMsgHandlerEntry> handlers;
        {
            TScopedLock lock(MsgHandlerMutex);
            // When the lock cannot be taken, the message still gets its default result.
            if (!lock.Locked())
                return result;
            for (const auto& w : MsgHandlerWindows)
                if (w.window == window)
                    handlers = w.handlers;
        }
        for (const auto& h : handlers) {
            if (h.message != message)
                continue;
            if (h.handler)
                h.handler(window, message, wParam, lParam, result);
            else if (h.method.code)
                h.method.code(h.method.object, window, message, wParam, lParam, result);
        }
    } catch (...) {
        Runtime::HandleAppException(nullptr);
    }
    return result;
}

std::string HandlerClassName(DWORD threadId) {
    // The thread id and the address of MsgHandlerWindow keep the name distinct per thread and per
    // module carrying this code. DestroyHandlerWindow rebuilds the same name as its fallback.
    return "zunToolsMsgHandlerWindow" + IntToHexExA(threadId) +
           IntToHexExA(reinterpret_cast<uintptr_t>(&MsgHandlerWindow));
}

void DestroyHandlerWindow(HWND window, ATOM atom, DWORD threadId) {
    DestroyWindow(window);
    HINSTANCE instance = GetModuleHandleA(nullptr);
    // Unregistering by name is the fallback when the atom is 0 or unregistering by atom fails.
    if (!atom || !UnregisterClassA(MAKEINTATOM(atom), instance))
        UnregisterClassA(HandlerClassName(threadId).c_str(), instance);
}

}  // namespace

ATOM RegisterWindowClassAW(bool wide, const TWindowClassDesc& desc) {
    // The arrow is a shared system cursor: the same handle in either form.
    const HCURSOR cursor = desc.arrowCursor ? LoadCursorW(nullptr, reinterpret_cast<LPCWSTR>(IDC_ARROW)) : nullptr;
    auto fill = [&](auto& wc, auto name) {
        wc.style = desc.style;
        wc.lpfnWndProc = desc.proc;
        wc.hInstance = desc.instance;
        wc.hCursor = cursor;
        wc.hbrBackground = desc.background;
        wc.lpszClassName = name;
    };
    if (!wide) {
        WNDCLASSA wc{};
        fill(wc, desc.name);
        return RegisterClassA(&wc);
    }
    // Each char becomes one wchar_t unit, which matches the ANSI name for ASCII text.
    const std::string ascii = desc.name;
    const std::wstring name(ascii.begin(), ascii.end());
    WNDCLASSW wc{};
    fill(wc, name.c_str());
    return RegisterClassW(&wc);
}

HWND CreateWindowAW(bool wide, DWORD exStyle, const char* className, const std::wstring& title, DWORD style,
                    const RECT& bounds, HWND parent, HINSTANCE instance) {
    // bounds becomes a position plus width and height. The class name is widened the same way as
    // in RegisterWindowClassAW, so both paths find the same class.
    const int w = bounds.right - bounds.left, h = bounds.bottom - bounds.top;
    if (!wide)
        return CreateWindowExA(exStyle, className, WideToAnsiEx(title).c_str(), style, bounds.left, bounds.top, w, h,
                               parent, nullptr, instance, nullptr);
    const std::string ascii = className;
    const std::wstring name(ascii.begin(), ascii.end());
    return CreateWindowExW(exStyle, name.c_str(), title.c_str(), style, bounds.left, bounds.top, w, h, parent,
                           nullptr, instance, nullptr);
}

LRESULT DefWindowProcAW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    // The choice follows the window's own character set, so it fits windows created either way.
    return IsWindowUnicode(window) ? DefWindowProcW(window, message, wParam, lParam)
                                   : DefWindowProcA(window, message, wParam, lParam);
}

bool ProcessThreadMessages(bool wide, HANDLE stop) {
    MSG msg;
    // The queue is drained without blocking. false is returned only after a WM_QUIT has been
    // reposted; true means the queue ran dry or stop was signalled after a dispatch.
    while (wide ? PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE) : PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
        if (msg.message == WM_QUIT) {
            // the loop that asked to quit must still see it
            PostQuitMessage(static_cast<int>(msg.wParam));
            return false;
        }
        TranslateMessage(&msg);
        if (wide)
            DispatchMessageW(&msg);
        else
            DispatchMessageA(&msg);
        if (stop && WaitForSingleObject(stop, 0) == WAIT_OBJECT_0)
            break;
    }
    return true;
}

// ---- Thunks and handler windows ---------------------------------------------------------------------------

void* MethodToProcedure(void* object, void* method, int maxParamCount) {
    // The stub pops the return address, pushes object and pushes the return address back, so a
    // call f(a, b) reaches method as method(object, a, b). The layout assumes 32-bit pointers.
    // Null is returned if the allocation fails.
    uint8_t* code = static_cast<uint8_t*>(VirtualAlloc(nullptr, 17, MEM_COMMIT, PAGE_EXECUTE_READWRITE));
    if (!code)
        return nullptr;
    const uint32_t obj = reinterpret_cast<uintptr_t>(object);
    const uint32_t cell = reinterpret_cast<uintptr_t>(code + 13);
    const uint32_t target = reinterpret_cast<uintptr_t>(method);
    code[0] = 0x58;  // pop eax: the return address
    code[1] = 0x68;  // push object
    std::memcpy(code + 2, &obj, 4);
    code[6] = 0x50;  // push eax
    code[7] = 0xFF;  // jmp [cell]
    code[8] = 0x25;
    std::memcpy(code + 9, &cell, 4);
    std::memcpy(code + 13, &target, 4);
    DWORD old = 0;
    // Once written, the page is made read-execute and the instruction cache is flushed before the
    // stub is handed out.
    VirtualProtect(code, 17, PAGE_EXECUTE_READ, &old);
    FlushInstructionCache(GetCurrentProcess(), code, 17);
    return code;
}

HWND MsgHandlerWindow(DWORD threadId) {
    const DWORD self = GetCurrentThreadId();
    const DWORD tid = threadId ? threadId : self;
    HANDLE mutex = HandlerMutex();
    {
        TScopedLock lock(mutex);
        if (!lock.Locked())
            return nullptr;
        if (TMsgHandlerWindow* w = FindThread(tid))
            return w->window;
    }
    // A window belongs to the thread that creates it and pumps its messages, so another thread's
    // window cannot be made here.
    if (tid != self)
        return nullptr;
    // Only this thread creates its window, so nobody else can add an entry for it meanwhile.
    HINSTANCE instance = GetModuleHandleA(nullptr);
    const std::string className = HandlerClassName(tid);
    // Wide APIs are used everywhere except on the 9x line.
    const bool wide = !IsWin9x();
    const ATOM atom = RegisterWindowClassAW(wide, {&MsgHandlerWindowProc, instance, className.c_str()});
    const HWND window =
        CreateWindowAW(wide, WS_EX_TOOLWINDOW, className.c_str(), L"", WS_POPUP, {}, nullptr, instance);
    if (!window) {
        if (atom)
            UnregisterClassA(MAKEINTATOM(atom), instance);
        return nullptr;
    }
    // If the record cannot be stored, the window and class are torn down so nothing outlives the
    // failed call. throw 0 sends a failed lock into the same cleanup.
    try {
        TScopedLock lock(mutex);
        if (!lock.Locked())
            throw 0;
        MsgHandlerWindows.push_back({tid, window, {}, atom});
    } catch (...) {
        DestroyHandlerWindow(window, atom, tid);
        return nullptr;
    }
    return window;
}

void AllowWindowMessage(HWND window, UINT message) {
    HMODULE user = GetModuleHandleA("user32.dll");
    if (!user)
        return;
    using TFilterEx = BOOL(WINAPI*)(HWND, UINT, DWORD, void*);
    using TFilter = BOOL(WINAPI*)(UINT, DWORD);
    // The per-window ChangeWindowMessageFilterEx is preferred, with the process-wide
    // ChangeWindowMessageFilter as fallback. Where neither export exists, nothing is changed.
    if (auto ex = reinterpret_cast<TFilterEx>(GetProcAddress(user, "ChangeWindowMessageFilterEx")))
        ex(window, message, 1, nullptr);
    else if (auto plain = reinterpret_cast<TFilter>(GetProcAddress(user, "ChangeWindowMessageFilter")))
        plain(message, 1);
}

UINT AddMsgHandler_(TMsgHandler handler, UINT message, DWORD threadId, TMsgHandlerOO method) {
    // The return value is the message actually registered, or 0 on any failure.
    if (!handler && !method.code)
        return 0;
    // MsgHandlerWindow creates windows only for the calling thread, so registering for another
    // thread works only if that thread already has one.
    HWND window = MsgHandlerWindow(threadId);
    if (!window)
        return 0;
    const DWORD tid = threadId ? threadId : GetCurrentThreadId();
    try {
        TScopedLock lock(MsgHandlerMutex);
        if (!lock.Locked())
            return 0;
        TMsgHandlerWindow* w = FindThread(tid);
        if (!w)
            return 0;
        auto uses = [w](UINT m) {
            return std::any_of(w->handlers.begin(), w->handlers.end(), [m](const auto& h) { return h.message == m; });
        };
        // With message 0, the first number from 1024 up that this thread's handlers don't use is
        // assigned. For example, handlers on 1024 and 1025 lead to 1026.
        if (message == 0) {
            message = 1024;
            while (uses(message))
                ++message;
        } else {
            // An explicit message is refused only when the same handler and method are already
            // registered on it.
            for (const auto& h : w->handlers)
                if (h.message == message && h.handler == handler && h.method == method)
                    return 0;
        }
        w->handlers.push_back({message, handler, method});
    } catch (...) {
        return 0;
    }
    // The filter change runs after the lock is released.
    AllowWindowMessage(window, message);
    return message;
}

UINT AddMsgHandler(TMsgHandler handler, UINT message, DWORD threadId) {
    return AddMsgHandler_(handler, message, threadId, {});
}

bool DelMsgHandler_(TMsgHandler handler, UINT message, DWORD threadId, TMsgHandlerOO method) {
    // Without a mutex, no window was ever registered, or FinalMsgHandler has run.
    if (!MsgHandlerMutex)
        return false;
    const DWORD self = GetCurrentThreadId();
    const DWORD tid = threadId ? threadId : self;
    bool removed = false;
    HWND closeWindow = nullptr;
    ATOM atom = 0;
    {
        TScopedLock lock(MsgHandlerMutex);
        if (!lock.Locked())
            return false;
        TMsgHandlerWindow* w = FindThread(tid);
        if (!w)
            return false;
        auto& hs = w->handlers;
        // Walking backwards while swapping the last entry into slot i leaves unvisited entries
        // intact. Handler order is not kept. With message 0, the handler is removed from every
        // message it was registered on.
        for (size_t i = hs.size(); i-- > 0;) {
            if (hs[i].handler == handler && hs[i].method == method && (message == 0 || hs[i].message == message)) {
                hs[i] = hs.back();
                hs.pop_back();
                removed = true;
            }
        }
        if (hs.empty()) {
            // The entry goes with its last handler, also when its window is already gone.
            if (IsWindow(w->window))
                closeWindow = w->window;
            atom = w->atom;
            *w = std::move(MsgHandlerWindows.back());
            MsgHandlerWindows.pop_back();
        }
    }
    // The window is destroyed outside the lock.
    if (closeWindow) {
        if (tid == self) {
            DestroyHandlerWindow(closeWindow, atom, tid);
        } else {
            // Its own thread destroys it later, when this module may be unloaded: no message may reach our procedure.
            if (IsWindowUnicode(closeWindow))
                SetWindowLongPtrW(closeWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcW));
            else
                SetWindowLongPtrA(closeWindow, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(&DefWindowProcA));
            PostMessageA(closeWindow, WM_CLOSE, 0, 0);
        }
    }
    return removed;
}

bool DelMsgHandler(TMsgHandler handler, UINT message, DWORD threadId) {
    return DelMsgHandler_(handler, message, threadId, {});
}

void FinalMsgHandler() {
    // The mutex is swapped out first, so later DelMsgHandler_ calls return false and HandlerMutex
    // would create a fresh mutex.
    HANDLE mutex = InterlockedExchangePointer(&MsgHandlerMutex, nullptr);
    if (mutex)
        CloseHandle(mutex);
    MsgHandlerWindows.clear();
    MsgHandlerWindows.shrink_to_fit();
}
