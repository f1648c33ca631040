#pragma once
// Redirection of the runtime's application exception entry into HandleException: recorded 5-byte jump
// patches at routine starts, undone at shut-down, and the start and stop of the exception road (handler
// thread, handler window, out-of-memory reserve). Runs at start-up and shut-down; nothing here raises.
#include <windows.h>

#include <cstdint>

// Writes `count` bytes at `address` when they differ from what is there, recording the old bytes.
bool AddPatch(void* address, const uint8_t* bytes, int count);
// A jump (E9 rel32) at the start of `routine` (through an FF 25 import stub to its target).
bool PatchJmp(void* routine, void* target);
// Restores every place that still holds our bytes; FreePatches also forgets the list.
void UndoPatches();
void FreePatches();
int PatchCount();

// The interceptor of the application object's handle-exception entry: the exception in flight goes to
// HandleException with the sender as related object.
void InterceptAHandleExcept(void* sender);

// Binds the later stages the record calls (firing, showing, box lookup, automatic actions, close), and
// with valid, enabled settings redirects the entry and starts the handler thread and handler window.
void InitExceptionRoad();
void CloseExceptionRoad();
bool ExceptionRoadArmed();

// Unit entries of the program's units table (after the library's start-up unit).
void ZunExceptRoadInit();
void ZunExceptRoadDone();
