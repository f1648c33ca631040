#pragma once
// What the second copy (ZunSecondCopy.dll) reports of itself through ZunCopyState.
#include <windows.h>

constexpr int kMaxCopySites = 16;

struct TCopySite {
    void* address;  // the patched bytes, null when not found
    void* target;   // where they lead once armed
    int kind;       // TSiteKind
};

struct TCopyState {
    HMODULE module;           // the copy's HInstance
    DWORD mainThreadId;       // its ProcessMainThreadId
    DWORD handlerThreadId;    // its handler thread
    DWORD layerMainThreadId;  // its runtime layer's main thread
    bool armed;               // its road is armed
    bool bufferOpen;          // it holds a view of the thread-name buffer
    bool terminateDefault;    // its runtime's terminate handler is still the default one
    int siteCount;
    TCopySite sites[kMaxCopySites];
};

// What ZunCopyRaceHidden saw: hidden-handler calls, those on the copy's handler thread, the most at once.
struct TCopyRace {
    int calls;
    int onHandlerThread;
    int mostAtOnce;
};

typedef void(__cdecl* TZunCopyState)(TCopyState* state);
typedef int(__cdecl* TZunCopyRaise)(int code);
typedef DWORD(__cdecl* TZunCopyStartThread)();
typedef DWORD(__cdecl* TZunCopyHandleHidden)();
typedef int(__cdecl* TZunCopyLiveBlocks)();
typedef void(__cdecl* TZunCopyRaceHidden)(int threads, TCopyRace* race);
