#pragma once
// Recorded code patches: each entry keeps the bytes it replaced, so the shut-down restores them, last
// first, where no one else has written since. Patching runs at start-up and shut-down under one lock;
// other threads may run the patched code meanwhile: bytes within one aligned 8-byte span are written in one
// locked exchange, so no thread sees half an instruction. Nothing here raises.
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
// The routine an import stub jumps to, else `routine` itself; null when unreadable. Stubs are FF 25 [cell] and the
// system's hot-patch form 8B FF 55 8B EC 5D FF 25 [cell].
void* FollowImportStub(void* routine);
// Pure form check over the first 12 bytes of a routine: the offset of a stub's 32-bit cell address (2 or 8), or -1.
int ImportStubCellOffset(const uint8_t head[12]);

// Redirects the calls of `api` of `dll` to `callback`: the import-table entries of every module (of the library's
// module only, unless allModules or the library is the program file) that hold the api's export, and the pointer
// cell of `stub` (an FF 25 import stub, or null) when it still leads to the export. `next` receives the export;
// a set `next` means already patched, and the call does nothing. True when the api was found and redirected now.
bool PatchAPI(const char* dll, const char* api, void* stub, bool allModules, void* callback, void*& next);
// Reverses PatchAPI: entries and the stub cell that still hold `callback` lead to `next` again; `next` is cleared.
void UnpatchAPI(void* stub, void*& next, void* callback, bool allModules);
// Redirects the far call to `callee` inside `routine` (through its import stubs) to `newTarget`: a direct call
// E8 gets a new displacement (PatchInt), an indirect call FF 15 a new pointer in its cell (PatchPtr); both are
// recorded, so UndoPatches restores them. `patchedAt` (may be null) receives the patched 4 bytes' address.
bool PatchCall2(void* routine, void* callee, void* newTarget, void** patchedAt = nullptr);
// Restores, last first, every place that still holds our bytes (bytes changed since by others stay);
// FreePatches then releases the entries' blocks and forgets the list.
void UndoPatches();
void FreePatches();
// The shut-down's FreePatches. The program's copy leaves in place the patches that straddle two aligned 8-byte
// spans (no single write restores them while other threads may run there), with their blocks; a DLL's copy takes
// every patch back, as its code goes with it.
void FreePatchesAtExit();
int PatchCount();
