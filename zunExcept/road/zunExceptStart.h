#pragma once
// The library's unit: at start-up its module, the main settings object, the process-wide thread-name buffer
// and the interception; at shut-down the reverse. Runs on the thread that initialises the units; nothing raises.
#include <windows.h>

#include <string>

// The unit's initialization and finalization (entries of the program's units table; a counter makes repeated
// calls harmless). Init reads the settings, opens the thread-name buffer and, when enabled, arms the library;
// Close undoes all of it.
void ZunExceptInit();
void ZunExceptDone();
void Init();
void Close();
extern bool AmInZeInit;  // set while Init runs

// "MinDebugInfo" of the module's settings resource: the identity of the full symbol data that belongs to a module
// carrying only minimal data. Empty when absent; nothing raises. Installed as the symbol map's reader at start.
std::wstring ReadMinDebugInfo(HMODULE module);
