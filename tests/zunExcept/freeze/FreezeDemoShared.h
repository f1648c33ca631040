#pragma once
// What the freeze demo and its driver share: the driver's messages and the counters' mapping.
#include <windows.h>

#include <string>

constexpr UINT WM_DEMO_BLOCK = WM_APP + 1;  // the main thread blocks wParam ms, or until released
constexpr UINT WM_DEMO_START = WM_APP + 2;  // start the workers and the main thread's counting timer
constexpr UINT WM_DEMO_RAISE = WM_APP + 3;  // raise in the window handler
constexpr UINT WM_DEMO_PING = WM_APP + 4;   // answered with CDemoPingAnswer
// A worker raises; while that exception is handled, the main thread loads FreezeDemoLoader.dll, whose DllMain
// pumps messages for 2 s.
constexpr UINT WM_DEMO_LOAD_PUMPING = WM_APP + 5;
// After its message loop ends, the main thread blocks as WM_DEMO_BLOCK does (before the library stops); the
// handler thread's id goes to the counters.
constexpr UINT WM_DEMO_BLOCK_EXIT = WM_APP + 6;
// The same inside the C runtime's exit, from an exit routine registered now (it holds the runtime's exit lock).
constexpr UINT WM_DEMO_BLOCK_IN_EXIT = WM_APP + 7;
// An edit control of the main thread copies its text, so that it owns the clipboard, and the handler raises.
constexpr UINT WM_DEMO_COPY_RAISE = WM_APP + 8;
constexpr LRESULT CDemoPingAnswer = 4242;

struct TFreezeDemoCounters {
    volatile LONG mainRounds;
    volatile LONG workerRounds;     // a worker of the program in a PeekMessage loop
    volatile LONG busyRounds;       // a worker of the program that never retrieves messages
    volatile LONG dllWorkerRounds;  // a worker of FreezeDemoWorker.dll (no library) in a PeekMessage loop
    volatile LONG loaderRounds;     // FreezeDemoLoader.dll's DllMain pumping
    volatile LONG loaderPhase;      // 1 while that DllMain pumps, 2 once it returned
    volatile DWORD workerTid;
    volatile DWORD busyTid;
    volatile DWORD dllWorkerTid;
    volatile DWORD handlerTid;  // the library's handler thread (WM_DEMO_BLOCK_EXIT)
};

inline std::wstring FreezeDemoMappingName(DWORD processId) {
    wchar_t name[64];
    wsprintfW(name, L"FreezeDemoCounters$%x", processId);
    return name;
}

// An auto-reset event that ends a block early.
inline std::wstring FreezeDemoReleaseName(DWORD processId) {
    wchar_t name[64];
    wsprintfW(name, L"FreezeDemoRelease$%x", processId);
    return name;
}
