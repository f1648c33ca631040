#pragma once
// Start of the library's start-up and shut-down: its module, the process-wide thread-name buffer and
// the main settings object. Runs on the thread that initialises the units; nothing here raises.
#include <windows.h>

#include <cstdint>

#include "zunExcept/core/zunIntf.h"

class IZEModuleSettings;

// Thread-name buffer, one named mapping per process shared by every copy of the library.
struct TZunExceptBuf {
    HANDLE antiFreezeMutex;
    HANDLE threadNamesMutex;
    void* threadNamesList;  // head of the TThreadName list
    LONG referenceCount;
    HANDLE mapHandle;
    DWORD marker;  // CZunExceptBufMarker: checked before an opened block is trusted
};
constexpr DWORD CZunExceptBufMarker = 0x31425A5Au;  // "ZZB1"

extern TZunExceptBuf* ZunExceptBuf;  // this copy's view, or null
extern DWORD ProcessMainThreadId;
extern volatile bool ZunClosing;                // set while the library shuts down
extern TIntfPtr<IZEModuleSettings> mySettings;  // the main settings object, or none
extern int64_t StartTime;       // performance counter in milliseconds at the library's start, 0 = unknown
int64_t CounterMilliseconds();  // counter / (frequency / 1000), 0 when the counter is unavailable

// Opens (or creates) the thread-name buffer; false on failure. CloseZunExceptBuf drops this copy's view.
bool OpenZunExceptBuf();
void CloseZunExceptBuf();

// The unit's initialization and finalization (entries of the program's units table).
void ZunExceptInit();
void ZunExceptDone();
