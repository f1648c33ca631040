#pragma once
// What no frame handles: the thread-naming exception, the process's unhandled-exception filter (the
// program's copy of the library only) and the terminate handler for C++ exceptions nothing catches.
// Messages for system exception codes that the runtime's factory does not turn into objects.
#include <windows.h>

#include <string>

// The name and thread of a thread-naming record (0x406D1388: type 0x1000, UTF-8 name, thread id with -1 =
// the calling thread, flags 0). The name is read fault-free, at most 256 bytes, and must end in a NUL within
// them; bad UTF-8 is decoded with replacement characters. False for another record or an unreadable name.
bool ThreadNameFromRecord(const EXCEPTION_RECORD& record, DWORD& threadId, std::wstring& name);
// Names the thread a naming record asks for; other records are ignored. The runtime's naming cell.
void NameThreadFromRecord(const EXCEPTION_RECORD* record);

// The message for a system exception code; "External exception <hex code>" for codes without one.
std::string MapToRunErrorText(const EXCEPTION_RECORD& record);
// "Access violation at address $<addr>[ in module '<file>']. <Read|Write> of address $<addr>".
std::string CreateAVStr(const EXCEPTION_RECORD& record);

// The unhandled-exception filter: names threads and continues; else converts the fault (the library's
// factory, else a ZunException with MapToRunErrorText), reports it (source esExceptProc, canContinue only off
// the main thread) and ends that thread. Installed once, by the program's copy; Uninstall restores the old one.
LONG WINAPI ZunUnhandledExceptionFilter(EXCEPTION_POINTERS* pointers);
void InstallUnhandledExceptionFilter();
void UninstallUnhandledExceptionFilter();

// The terminate handler: reports a KpxTermination ("Abnormal program termination") with the exception in
// flight as inner one (source esKpxAbnormalProgramTermination, canContinue false); then the process ends. A later
// terminate on another thread waits for that handling while it moves (THandlingWatch), then ends the process.
void InstallTerminateHandler();
void UninstallTerminateHandler();
