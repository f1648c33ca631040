#pragma once
// The library's first unit: at start-up its module, the main settings object and the process-wide
// thread-name buffer; at shut-down the reverse. Runs on the thread that initialises the units; nothing raises.
#include <windows.h>

#include <string>

// The unit's initialization and finalization (entries of the program's units table).
void ZunExceptInit();
void ZunExceptDone();

// "MinDebugInfo" of the module's settings resource: the identity of the full symbol data that belongs to a module
// carrying only minimal data. Empty when absent; nothing raises. Installed as the symbol map's reader at start.
std::wstring ReadMinDebugInfo(HMODULE module);
