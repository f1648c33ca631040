#pragma once
// The optional leak-check library "zunExcept32.dll": found once, by full path only (the folder of the library's
// module, then the folder the registry names), bound by name when it answers API version 2. Without it every call
// here does nothing. The entries use the standard calling convention.
#include <windows.h>

#include <string>
#include <vector>

// Start-up switches of this build: leak checking off, the debug memory manager looked for at every start.
constexpr bool ReportLeaksAtStart = false;
constexpr bool UseDebugMm = true;
constexpr bool CrashOnOverrunAtStart = true;
constexpr int DebugMmAlignment = 8;

// What StartDebugMm hands the library as its fresh options record (ours: its size and zeroes).
struct TDebugMmOptions {
    DWORD size = sizeof(TDebugMmOptions);
    DWORD reserved[15] = {};
};

// The full paths tried, in order: "zunExcept32.dll" in the module's folder, then
// <registry folder>\zunExcept\Dlls\zunExcept32.dll. A folder that is not absolute (drive or UNC) is skipped.
std::vector<std::wstring> LeakLibraryPaths(const std::wstring& moduleFolder, const std::wstring& registryFolder);
// The default value of HKLM, else HKCU "Software\Quenlow\zunCollection"; empty without one. Bounded read.
std::wstring LeakLibraryRegistryFolder();

// Finds and binds the library (the first call only); the FPU control word is kept across the load. A library of
// another API version is reported once ("zunExcept32.dll has the wrong version.") and ignored.
void InitExceptDll();
bool LeakLibraryBound();  // true when the entries are bound
void StartLeakChecking_(HMODULE module, bool flag);
void StartDebugMm(HMODULE module, bool crashOnOverrun);
void UnloadLeakModule(HMODULE module);
bool HideLeak(const void* pointer);
// The support library's hook form.
void HideLeakHandle(HANDLE handle);
