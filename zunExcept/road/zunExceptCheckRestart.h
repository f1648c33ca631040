#pragma once
// The restart hand-over block and its reception. A restarting instance starts its successor suspended and leaves
// it a named 88-byte block: its own process id, a handle of the block duplicated into the successor, and its last
// ten exception times. The successor, at start-up, closes that handle when it is a section holding the block other
// than the successor's own handle of it, and trusts the block only then and when the pid is its parent's; then it waits (bounded) for the old instance to end
// and takes over the exception times. On the 9x line the block is opened by its ANSI name.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

constexpr size_t CRestartBlockSize = 88;
constexpr DWORD CRestartWaitMs = 10000;

struct TRestartBlock {
    uint32_t pid = 0;     // the instance that restarts
    uint32_t handle = 0;  // the block's handle in the successor
    uint64_t times[10] = {};
};

// "zunExceptRestart$" + the process id in lower-case hexadecimal, no leading zeros.
std::wstring RestartBlockName(DWORD pid);
// Little-endian layout: pid at 0, handle at 4, the ten times at 8.
void EncodeRestartBlock(const TRestartBlock& block, uint8_t (&out)[CRestartBlockSize]);
// False when the view is shorter than the block; nothing is read beyond viewSize.
bool DecodeRestartBlock(const void* view, size_t viewSize, TRestartBlock& block);

// Checks of the block's fields, replaceable by tests: the parent's process id (0 when unknown; ZeParentProcessId),
// whether a handle of this process is a section, and the time the old instance is waited for.
extern DWORD (*ParentProcessIdProc)();
bool IsSectionHandle(HANDLE handle);
// IsSectionHandle's answer where the native object query is missing (the 9x line): whether the handle maps.
bool IsSectionByMapping(HANDLE handle);
extern DWORD RestartWaitMs;

extern bool WasRestarted;  // a trusted hand-over block was found at start-up
// Reads this process's hand-over block, if any (see above); a forged block is left alone.
void CheckRestart();
