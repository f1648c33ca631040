#pragma once
// The stage table: entry points of the later stages (handlers, box, save, send, sections, plug-ins), bound by
// those stages at start-up so that lower layers reach them without knowing them; and the process-wide values
// of the bug report. A null entry means "not available".
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/dialogs/zunNVBitmap.h"
#include "zunExcept/support/zunTypes.h"

// Handler events: exception handlers of the record's phase, action handlers, hidden-exception handlers.
enum TZEHandlerEvent : uint8_t { heException = 0, heAction = 1, heHidden = 2 };
constexpr int CHandlerEventCount = 3;

// Entry points of the later stages, bound when they are linked in; null = not available.
struct TZEExceptStages {
    // Handler registry: fires the handlers of an event; false when it could not run.
    bool (*fireHandlers)(HWND window, TZEHandlerEvent event, TExceptAction action, bool& handled, IZEException* exc);
    bool (*showException)(IZEException* exc);
    HWND (*exceptBoxHandle)();
    // Sends a report by every configured means; `pth`, when given, receives the send thread's handle.
    TExtBool (*sendBugReportEx)(const std::wstring& bugReport, INVBitmap* screenShot, HWND parentWindow, bool hidden,
                                bool background, IZESettings* settings, bool inThread, HANDLE* pth);
    // Saves a report; an empty file name takes the settings' (asking the user unless `noDialog`).
    bool (*saveBugReportEx)(const std::wstring& bugReportFile, const std::wstring& bugReport, HWND parentWindow,
                            bool noDialog, IZESettings* settings);
    bool (*printBugReport)(const std::wstring& bugReport, HWND parentWindow, IZESettings* settings);
    void (*checkAutoStuff)(IZEException* exc, bool waitForSend);
    // Starts the program again (an empty command line: the own) and ends this process; does not return.
    void (*restartApplication)(const std::wstring& newCommandLine, bool violentTerminate);
    bool (*closeApplication)();
    TIntfPtr<INVBitmap> (*screenShot)(bool appOnly);  // ScreenShot
    // Sections: lays out the section list of a record; completes a record's report (thread procedure body).
    void (*layOutSections)(IZEException* exc, IZEFields* sections);
    void (*completeBugReport)(IZEException* exc);
    // Header plug-ins: appends (name, value) pairs for the names of "Plugins".
    void (*headerPlugins)(IZEException* exc, std::vector<std::pair<std::wstring, std::wstring>>& pairs);
    // The handler thread's id (-1 while there is none); the sections start the completion thread from it.
    DWORD (*handleExceptionTid)();
};
extern TZEExceptStages ZEExceptStages;

// Values of the process: the report counter (atomic) and the header option for the command line.
extern std::atomic<uint64_t> exceptionNumber;
extern bool AddCmdLineToBugRep;
extern bool AmZeBpl;
// The automatic send runs hidden (initially): no dialogs, no "mailto:", no failure message.
extern bool HiddenAutoMailing;

// The handling's progress, which a raising thread watches while it waits for its request: the pipeline moves the
// counter at each of its phases and steps, the report completion at each section. ExceptBoxesUp counts the exception
// boxes (and assistants shown instead) on screen, while which the user decides. Plain atomics: safe while failing.
extern std::atomic<LONG> HandlingProgress;
extern std::atomic<LONG> ExceptBoxesUp;
inline void NoteHandlingProgress() {
    ++HandlingProgress;
}
