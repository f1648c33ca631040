#pragma once
// Thread names and creators: one block per process, shared by every copy of the library, holding a mutex-guarded
// list of records. The block lives in a private page of the copy that made it; the named mapping
// "zunExceptThreadNameBuf$<pid>" holds only its address, which later copies check before they use it. Nothing
// raises; every wait has a time limit.
#include <windows.h>

#include <atomic>
#include <string>

// Thread-name buffer, one per process shared by every copy of the library.
struct TZunExceptBuf {
    HANDLE antiFreezeMutex;
    HANDLE threadNamesMutex;  // guards threadNamesList and the records in it
    void* threadNamesList;    // head of the TThreadName list
    LONG referenceCount;
    HANDLE mapHandle;
    DWORD marker;  // CZunExceptBufMarker: checked before a block found through the mapping is trusted
};
constexpr DWORD CZunExceptBufMarker = 0x31425A5Au;  // "ZZB1"

extern TZunExceptBuf* ZunExceptBuf;  // this copy's view, or null
extern DWORD ProcessMainThreadId;
extern std::atomic<bool> ZunClosing;  // set while the library shuts down

// Opens (or creates) the thread-name buffer; false when an existing mapping was not made by a copy of the library
// in this process, or another kind of object holds its name (the library then goes on without shared thread
// names). A mapping that cannot be made or viewed otherwise ends the process (exit code 1). CloseZunExceptBuf drops this copy's share; the last one frees the block.
bool OpenZunExceptBuf();
void CloseZunExceptBuf();
// The process's first thread in the system's list, else the runtime's main thread.
DWORD FirstProcessThreadId();

void SetThreadInfo(DWORD threadId,
                   HANDLE thread,
                   const std::wstring& name,
                   const std::wstring& className,
                   void* creator,
                   DWORD creatorThreadId);
void NameThread(DWORD threadId, const std::wstring& name);
std::wstring GetThreadInfoStr(DWORD threadId, bool forceShow, void** creator, DWORD* creatorThreadId);
// The thread entered first (the list's last record), 0 when none; FreeThreadInfoList empties the list.
DWORD FirstEnteredThreadId();
void FreeThreadInfoList();
