#pragma once
// Saving a bug report to a file: the save dialog, the fallback folder, appending with duplicate merging and
// trimming. A failed save, or one cut off by a kill, leaves the file as it was (see zunExceptSaveFile.h).
#include <windows.h>

#include <cstdint>
#include <string>

#include "zunExcept/box/zunExceptSaveFile.h"
#include "zunExcept/core/zunExceptIntf.h"

// Makes sure the folder of `fileName` exists, creating missing parents first.
bool ForceDir(const std::wstring& fileName);

// Where a report goes when its configured name (one without "\") cannot be written beside the executable:
// "%userappdata%\<exe name>\" + the name, expanded with the exception variables left as they stand.
std::wstring BugReportFallbackFile(IZESettings* settings, const std::wstring& configured);

// Saves `bugReport` (UTF-8, followed by CR LF CR LF). The file stays opened unshared from its read to the end of
// the write; another saver waits for it while this one makes progress. An empty `bugReportFile` takes the
// settings' "BugRepFile": with `noDialog` made absolute against the executable's folder, else proposed in the
// save dialog. No settings: the library module's. True when the report was written.
bool SaveBugReportEx(const std::wstring& bugReportFile,
                     const std::wstring& bugReport,
                     HWND parentWindow,
                     bool noDialog,
                     IZESettings* settings);

// The largest report file read whole for merging and trimming; a larger one is never merged, and trimmed reading
// only the reports it keeps.
constexpr uint32_t CMaxMergedReportFile = 64u << 20;

// The save dialog (tests replace it): owner, start folder, proposed name, title; the chosen file or empty.
extern std::wstring (*SaveDialogProc)(HWND owner,
                                      const std::wstring& folder,
                                      const std::wstring& name,
                                      const std::wstring& title);
