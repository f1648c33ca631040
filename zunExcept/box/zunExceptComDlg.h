#pragma once
// The common dialogs (save and print), bound on first use from the system folder: a module carrying the library,
// a DLL copy above all, loads comdlg32 only once it saves or prints. Unbound calls fail as the system's would
// (false, with CDERR_INITIALIZATION as the extended error).
#include <windows.h>

struct tagOFNA;
struct tagOFNW;
struct tagPDA;
struct tagPDW;

BOOL WINAPI BoundGetSaveFileNameA(tagOFNA* ofn);
BOOL WINAPI BoundGetSaveFileNameW(tagOFNW* ofn);
BOOL WINAPI BoundPrintDlgA(tagPDA* pd);
BOOL WINAPI BoundPrintDlgW(tagPDW* pd);
DWORD WINAPI BoundCommDlgExtendedError();
