#pragma once
// Printing a bug report: the system's print dialog, 8-point "Courier New" between fixed margins, lines wrapped
// at the line width, a new page whenever the next line would pass the page's usable bottom.
#include <windows.h>

#include <string>

#include "zunExcept/core/zunExceptIntf.h"

// True when the report was printed; false when the dialog was cancelled, input is blocked, or there is no
// printer or the document failed (both shown). No settings: the library module's.
bool PrintBugReport(const std::wstring& bugReport, HWND parentWindow, IZESettings* settings);

struct tagPDW;  // PRINTDLGW
struct tagPDA;  // PRINTDLGA

// The system calls of printing (tests replace them: no printer is at hand). The 9x line takes the ANSI forms.
struct TPrintCalls {
    BOOL(WINAPI* printDlg)(tagPDW* pd);
    int(WINAPI* startDoc)(HDC dc, const DOCINFOW* info);
    int(WINAPI* startPage)(HDC dc);
    int(WINAPI* endPage)(HDC dc);
    int(WINAPI* endDoc)(HDC dc);
    int(WINAPI* drawText)(HDC dc, LPCWSTR text, int length, RECT* rect, UINT format);
    DWORD(WINAPI* extendedError)();  // why the dialog gave false
    BOOL(WINAPI* printDlgA)(tagPDA* pd);
    int(WINAPI* startDocA)(HDC dc, const DOCINFOA* info);
    int(WINAPI* drawTextA)(HDC dc, LPCSTR text, int length, RECT* rect, UINT format);
};
extern TPrintCalls PrintCalls;
