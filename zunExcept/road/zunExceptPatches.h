#pragma once
// Recorded code patches: each entry keeps the bytes it replaced, so the shut-down restores them, last
// first, where no one else has written since. Patching runs at start-up and shut-down under one lock;
// other threads may run the patched code meanwhile. Nothing here raises.
#include <windows.h>

#include <cstdint>

// Writes `count` (1..8) bytes at `address` when they differ from what is there, recording the old bytes and
// `memory` (a VirtualAlloc block released with the entry, or null). False records nothing.
bool AddPatch(void* address, const uint8_t* bytes, int count, void* memory = nullptr);
// A jump (E9 rel32) at the start of `routine` (through an FF 25 import stub to its target).
bool PatchJmp(void* routine, void* target);
// A direct call (E8 rel32) at `address`.
bool PatchCall(void* address, void* target);
// A 32-bit value at `address` (a call's displacement, an instruction's address operand).
bool PatchInt(void* address, uint32_t value);
// A 32-bit pointer at `address`; `memory` goes with the entry (released at once when the patch fails).
bool PatchPtr(void* address, void* value, void* memory);
// The routine an FF 25 import stub jumps to, else `routine` itself; null when unreadable.
void* FollowImportStub(void* routine);
// Restores, last first, every place that still holds our bytes (bytes changed since by others stay);
// FreePatches then releases the entries' blocks and forgets the list.
void UndoPatches();
void FreePatches();
int PatchCount();
