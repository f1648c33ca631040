#pragma once
// Cooperative pausing of threads while an exception is handled. The library's threads (those that a module
// carrying the library's symbol-map resource created) park inside their next GetMessage or PeekMessage call, the
// main thread also when it handles the poke message on its handler window; a thread that never retrieves messages
// keeps running. Nothing is ever suspended by the system. Nothing here raises.
#include <windows.h>

#include <string>

// Pausing: lists the library's threads but the caller, the main thread, `dontSuspend`, the handler thread and the
// freeze watcher, and holds them and the main thread; resuming lets them all go. Either way the main thread's
// handler window gets the poke. The first pause arms the message hooks.
void SuspendLibraryThreads(bool suspend, DWORD dontSuspend);
// Whether the thread's creator (from the thread list, waited for at most 50 ms) lies in a module with the
// resource "EXCEPT" of type "ZUN"; false on time-out or without a creator.
bool IsLibraryThread(DWORD threadId);
// Parks the calling thread while it is held: the main thread while the main-thread event is reset, a listed
// thread while the other-threads event is reset. Never parks a thread that holds the loader lock. Keeps the
// last-error value.
void PauseMeEventually();
// Lets a held main thread go for a while (true when it was held), and holds it again.
bool ResumeMainThread();
void SuspendMainThread();
// Lets every parked thread go for good (shut-down); later calls park nobody until the next pause.
void ReleasePausedThreads();

// Puts the text on the clipboard now, or, while threads are held, once they are let go: emptying the clipboard
// asks its owner to let it go, and an owner window of a parked thread never answers. The last text kept wins. The
// kept copy is made on a thread of its own, waited for at most CClipboardWaitMs, so that an owner that still does
// not answer (the raising thread's own window) holds only that thread.
void FillClipboardWhenReleased(const std::wstring& text);
constexpr DWORD CClipboardWaitMs = 5000;

// The four message-retrieval calls redirected to the callbacks, which park first and then call on.
void InitMessageHooks();
void CloseMessageHooks();
BOOL WINAPI GetMessageCallbackA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
BOOL WINAPI GetMessageCallbackW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax);
BOOL WINAPI PeekMessageCallbackA(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT remove);
BOOL WINAPI PeekMessageCallbackW(LPMSG msg, HWND window, UINT filterMin, UINT filterMax, UINT remove);
bool MessageHooksArmed();

// Whether the thread is on the list of threads to hold (tests).
bool IsThreadHeld(DWORD threadId);
