#include "zunExcept/road/zunExceptPause.h"

#include <atomic>
#include <string>

#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/record/zunExceptSections.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptPatches.h"
#include "zunExcept/support/zunTools.h"

namespace {

// Made at the first pause and kept for the process's life: a thread may sit in a callback at any time.
CRITICAL_SECTION SuspendSection;
std::atomic<bool> SuspendSectionMade{false};
// The threads to hold; a fixed list, so that nothing is allocated while threads are held.
constexpr int CMaxHeldThreads = 1024;
DWORD SuspendThreadIds[CMaxHeldThreads];
int SuspendThreadCount = 0;
// Manual-reset events; reset = held. Never closed: a thread on its way into a wait may still use them.
std::atomic<HANDLE> MainThreadSE{nullptr};
std::atomic<HANDLE> OtherThreadsSE{nullptr};
// Mirror the events for the message callbacks' quick test: set before an event is reset, cleared after it is set.
std::atomic<bool> MainHeld{false};
std::atomic<bool> OthersHeld{false};

// The clipboard text kept while threads are held (under SuspendSection), or null.
std::wstring* HeldClipboardText = nullptr;

std::atomic<bool> MessageHooksOn{false};
void* NextGetMessageA = nullptr;
void* NextGetMessageW = nullptr;
void* NextPeekMessageA = nullptr;
void* NextPeekMessageW = nullptr;

// The calling thread owns the loader lock (on the 9x line: anyone holds it); such a thread is never parked.
bool HoldsLoaderLock() {
    if (IsWin9x())
        return IsProcessBlocked(0);
    BYTE* peb;
    asm("movl %%fs:0x30, %0" : "=r"(peb));
    BYTE* loaderLock = nullptr;
    DWORD owner = 0;
    return TryRead(peb + 0xA0, &loaderLock, 4, nullptr) && loaderLock &&
           TryRead(loaderLock + offsetof(RTL_CRITICAL_SECTION, OwningThread), &owner, 4, nullptr) &&
           owner == ::GetCurrentThreadId();
}

bool Listed(DWORD threadId) {
    for (int i = 0; i < SuspendThreadCount; ++i)
        if (SuspendThreadIds[i] == threadId)
            return true;
    return false;
}

HANDLE MakeEvent(std::atomic<HANDLE>& slot) {
    if (HANDLE e = slot)
        return e;
    HANDLE made = ::CreateEventW(nullptr, TRUE, TRUE, nullptr);
    HANDLE expected = nullptr;
    if (made && !slot.compare_exchange_strong(expected, made))
        ::CloseHandle(made);
    return slot;
}

// Under SuspendSection.
void LetAllGo() {
    for (std::atomic<HANDLE>* e : {&MainThreadSE, &OtherThreadsSE})
        if (HANDLE h = *e)
            ::SetEvent(h);
    MainHeld = OthersHeld = false;
}

void PokeMainThread() {
    if (FireHandlersWnd && FireHandlersMsg)
        ::PostMessageW(FireHandlersWnd, FireHandlersMsg, 1, 0);
}

void MakeSection() {
    static volatile LONG state = 0;  // 0 new, 1 making, 2 made
    if (::InterlockedCompareExchange(&state, 1, 0) == 0) {
        ::InitializeCriticalSection(&SuspendSection);
        SuspendSectionMade = true;
        ::InterlockedExchange(&state, 2);
    }
    while (state != 2)
        ::Sleep(0);
}

template <typename F>
F Next(void* next, const char* api) {
    if (!next)
        next = reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"user32.dll"), api));
    return reinterpret_cast<F>(next);
}

// The library's own threads of any copy (handler thread, freeze watcher, trace thread), known by the names their
// copy gave them in the shared list: never held, like this copy's own.
bool IsLibraryServiceThread(DWORD threadId) {
    const std::wstring name = GetThreadInfoStr(threadId, true, nullptr, nullptr);
    for (const wchar_t* own : {L"zunExcept - HandleExceptionThread (", L"zunExcept - AntiFreezeThread (",
                               L"zunExcept - TraceProcessThread ("})
        if (name.rfind(own, 0) == 0)
            return true;
    return false;
}

DWORD WINAPI FillClipboardThread(void* arg) {
    std::wstring* text = static_cast<std::wstring*>(arg);
    FillClipboard(*text);
    delete text;
    return 0;
}

// The copy on a thread of its own, waited for within the bound; the text goes with the thread.
void FillClipboardBounded(std::wstring* text) {
    DWORD id = 0;
    HANDLE thread = ::CreateThread(nullptr, 0, &FillClipboardThread, text, 0, &id);
    if (!thread) {
        delete text;
        return;
    }
    ::WaitForSingleObject(thread, CClipboardWaitMs);
    ::CloseHandle(thread);
}

// The text kept while threads were held, once they are let go.
void FillHeldClipboardText() {
    std::wstring* text = nullptr;
    {
        TScopedLock lock(SuspendSection);
        std::swap(text, HeldClipboardText);
    }
    if (text)
        FillClipboardBounded(text);
}

}  // namespace

void FillClipboardWhenReleased(const std::wstring& text) {
    if (SuspendSectionMade) {
        TScopedLock lock(SuspendSection);
        if (MainHeld || OthersHeld) {
            try {
                auto* copy = new std::wstring(text);
                delete HeldClipboardText;
                HeldClipboardText = copy;
            } catch (...) {
            }
            return;
        }
    }
    FillClipboard(text);
}

void SuspendLibraryThreads(bool suspend, DWORD dontSuspend) {
    if (suspend) {
        MakeSection();
        InitMessageHooks();
        PauseMeEventuallyProc = &PauseMeEventually;
        ResumeMainThreadProc = &ResumeMainThread;
        SuspendMainThreadProc = &SuspendMainThread;
    }
    if (!SuspendSectionMade)
        return;
    {
        TScopedLock lock(SuspendSection);
        SuspendThreadCount = 0;
        if (suspend) {
            MainHeld = OthersHeld = true;
            for (std::atomic<HANDLE>* e : {&MainThreadSE, &OtherThreadsSE})
                if (HANDLE h = MakeEvent(*e))
                    ::ResetEvent(h);
        } else {
            LetAllGo();
        }
    }
    if (suspend) {
        // The list is made outside the section: IsLibraryThread may wait for the thread list.
        DWORD ids[CMaxHeldThreads];
        int count = 0;
        const DWORD self = ::GetCurrentThreadId();
        for (DWORD id : GetThreadList()) {
            if (count == CMaxHeldThreads)
                break;
            if (id != self && id != ProcessMainThreadId && id != dontSuspend && id != HandleExceptionTid &&
                id != AntiFreezeTid && IsLibraryThread(id) && !IsLibraryServiceThread(id))
                ids[count++] = id;
        }
        TScopedLock lock(SuspendSection);
        for (int i = 0; i < count; ++i)
            SuspendThreadIds[i] = ids[i];
        SuspendThreadCount = count;
    }
    PokeMainThread();
    if (!suspend)
        FillHeldClipboardText();
}

bool IsLibraryThread(DWORD threadId) {
    void* creator = nullptr;
    GetThreadInfoStr(threadId, true, &creator, nullptr);
    if (!creator)
        return false;
    MEMORY_BASIC_INFORMATION mbi;
    if (::VirtualQuery(creator, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT || mbi.Type != MEM_IMAGE)
        return false;
    return ::FindResourceA(static_cast<HMODULE>(mbi.AllocationBase), "EXCEPT", "ZUN") != nullptr;
}

void PauseMeEventually() {
    // The quick test first: the callbacks run with every message call of the process.
    if (!SuspendSectionMade || !(MainHeld || OthersHeld))
        return;
    const DWORD error = ::GetLastError();
    const DWORD self = ::GetCurrentThreadId();
    HANDLE wait = nullptr;
    if (self == ProcessMainThreadId) {
        if (MainHeld)
            wait = MainThreadSE;
    } else if (OthersHeld) {
        TScopedLock lock(SuspendSection);
        if (Listed(self))
            wait = OtherThreadsSE;
    }
    if (wait && !HoldsLoaderLock())
        ::WaitForSingleObject(wait, INFINITE);
    ::SetLastError(error);
}

bool ResumeMainThread() {
    HANDLE e = MainThreadSE;
    if (!e || ::WaitForSingleObject(e, 0) != WAIT_TIMEOUT)
        return false;
    ::SetEvent(e);
    MainHeld = false;
    return true;
}

void SuspendMainThread() {
    if (HANDLE e = MainThreadSE) {
        MainHeld = true;
        ::ResetEvent(e);
    }
    PokeMainThread();
}

void ReleasePausedThreads() {
    if (!SuspendSectionMade)
        return;
    TScopedLock lock(SuspendSection);
    SuspendThreadCount = 0;
    LetAllGo();
}

bool IsThreadHeld(DWORD threadId) {
    if (!SuspendSectionMade)
        return false;
    TScopedLock lock(SuspendSection);
    return Listed(threadId);
}

// ---- the message hooks -------------------------------------------------------------------------------------

BOOL WINAPI GetMessageCallbackA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    PauseMeEventually();
    return Next<decltype(&GetMessageA)>(NextGetMessageA, "GetMessageA")(msg, window, filterMin, filterMax);
}

BOOL WINAPI GetMessageCallbackW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax) {
    PauseMeEventually();
    return Next<decltype(&GetMessageW)>(NextGetMessageW, "GetMessageW")(msg, window, filterMin, filterMax);
}

BOOL WINAPI PeekMessageCallbackA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT remove) {
    PauseMeEventually();
    return Next<decltype(&PeekMessageA)>(NextPeekMessageA, "PeekMessageA")(msg, window, filterMin, filterMax, remove);
}

BOOL WINAPI PeekMessageCallbackW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT remove) {
    PauseMeEventually();
    return Next<decltype(&PeekMessageW)>(NextPeekMessageW, "PeekMessageW")(msg, window, filterMin, filterMax, remove);
}

void InitMessageHooks() {
    if (MessageHooksOn.exchange(true))
        return;
    // The program's calls go through its import table, which holds the stub cells too: no stub is given.
    PatchAPI("user32.dll", "GetMessageA", nullptr, false, reinterpret_cast<void*>(&GetMessageCallbackA),
             NextGetMessageA);
    PatchAPI("user32.dll", "PeekMessageA", nullptr, false, reinterpret_cast<void*>(&PeekMessageCallbackA),
             NextPeekMessageA);
    PatchAPI("user32.dll", "GetMessageW", nullptr, false, reinterpret_cast<void*>(&GetMessageCallbackW),
             NextGetMessageW);
    PatchAPI("user32.dll", "PeekMessageW", nullptr, false, reinterpret_cast<void*>(&PeekMessageCallbackW),
             NextPeekMessageW);
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
}

void CloseMessageHooks() {
    if (!MessageHooksOn.exchange(false))
        return;
    UnpatchAPI(nullptr, NextGetMessageA, reinterpret_cast<void*>(&GetMessageCallbackA), false);
    UnpatchAPI(nullptr, NextPeekMessageA, reinterpret_cast<void*>(&PeekMessageCallbackA), false);
    UnpatchAPI(nullptr, NextGetMessageW, reinterpret_cast<void*>(&GetMessageCallbackW), false);
    UnpatchAPI(nullptr, NextPeekMessageW, reinterpret_cast<void*>(&PeekMessageCallbackW), false);
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
}

bool MessageHooksArmed() {
    return MessageHooksOn;
}
