#pragma once
// The library's units in their start-up order, for the units table of any module that carries the library: the
// program's start-up object, or a DLL with a copy of its own. Tables are fixed arrays; nothing allocates or raises.
#include <windows.h>

#include "Runtime/System.h"

// A module's units table, filled in start-up order and then handed to the runtime (which keeps the pointer: the
// table must live as long as the module).
struct TUnitTable {
    static constexpr int kCapacity = 32;
    TUnitEntry entries[kCapacity];
    int count;

    void Add(const TUnitEntry& unit);  // ignored when full
    void AddZunExcept();               // the library's units
    void Start();                      // Rt_SetUnits and Rt_InitUnits
};

// A DLL carrying its own copy of the library and of the runtime layer calls these from its DllMain: the attach
// runs the library's units (the class library's unit stays with the program), the detach finalises them in
// reverse. The copy opens the program's thread-name buffer and patches only its own layer.
void ZunExceptDllAttach();
void ZunExceptDllDetach();
