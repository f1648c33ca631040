#pragma once
// Kernel functions that the 9x line or NT 4 lacks, bound on first use so that the programs load there: each call
// goes to the system's function when it has one, else to the fallback named below. Never raise; safe while the
// process is failing (binding only reads the kernel's exports).
#include <windows.h>

// OpenThread's signature: the system's OpenThread, else the native thread-open call with the thread id as client
// id; null on failure.
HANDLE WINAPI ZeOpenThreadCall(DWORD access, BOOL inherit, DWORD threadId);
HANDLE ZeOpenThread(DWORD threadId, DWORD access);  // ZeOpenThreadCall without inheritance
// GetProcessId, else the id from the native process query; 0 when neither answers.
DWORD ZeGetProcessId(HANDLE process);
// The parent's process id: the native process query, else the process's entry in a tool-help snapshot (the 9x
// line, whose kernel has no native query); 0 when neither answers.
DWORD ZeParentProcessId();
// GetModuleHandleExW (from an address, reference count unchanged), else the allocation base of the image that holds
// the address; null for an address outside every image.
HMODULE ZeModuleOfAddress(const void* address);
// TryEnterCriticalSection. The 9x line has none: there the section is entered, waiting for its owner.
bool ZeTryEnterCriticalSection(CRITICAL_SECTION& section);
// GetFileSizeEx, else GetFileSize.
bool ZeGetFileSizeEx(HANDLE file, LARGE_INTEGER& size);
// IsDebuggerPresent; false where the system has none (Windows 95).
bool ZeIsDebuggerPresent();
// Whether the handle is open: GetHandleInformation, else a duplicate of it can be made (the 9x line).
bool ZeIsHandleOpen(HANDLE handle);

// The fallbacks themselves, for the tests that compare them with the system's functions.
namespace ZunKernelFallback {
HANDLE WINAPI OpenThread(DWORD access, BOOL inherit, DWORD threadId);
DWORD ProcessId(HANDLE process);
DWORD ParentProcessId();
HMODULE ModuleOfAddress(const void* address);
bool FileSize(HANDLE file, LARGE_INTEGER& size);
bool HandleOpen(HANDLE handle);
}  // namespace ZunKernelFallback
