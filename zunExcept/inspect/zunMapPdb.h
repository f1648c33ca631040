#pragma once
// Reader of a program database through the system's debug-help library. The library is loaded once, by full
// path, only from the program's own folder, and used under the named mutex "zunExceptDbgHelp". A fault inside
// the library fails the reading (module unloaded, library cleaned up, error mode and mutex restored); nothing
// raises.
#include <windows.h>

#include <string>

#include "zunExcept/inspect/zunMapFileItems.h"

// Where the library places the module: addresses of lines and symbols are relative to it.
constexpr DWORD64 CPdbLoadBase = 0x80000000;

bool ReadPdb(TMapFileItems& map, const std::wstring& pdbFileName);

// How long a reading waits for the mutex when another holder keeps it; past that the reading fails.
extern DWORD DbgHelpMutexWaitMs;
// Frees the library so that the next reading loads it again (tests swap the file beside the program).
void UnloadDbgHelp();
