#include "zunExcept/box/zunExceptSave.h"

#include <windows.h>
// commdlg.h names two of its calls ReplaceTextA/W, as the string routines name their procedure variables.
#define ReplaceTextA CommDlgReplaceTextA
#define ReplaceTextW CommDlgReplaceTextW
#include <commdlg.h>
#undef ReplaceTextA
#undef ReplaceTextW
#undef ReplaceText
#include <shlobj.h>

#include "Runtime/Handle.h"
#include "zunExcept/box/zunExceptComDlg.h"
#include "zunExcept/box/zunExceptReportText.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVBitmap.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

namespace {

using Runtime::UniqueFile;
using Runtime::UniqueKernelHandle;

std::wstring RunSaveDialog(HWND owner,
                           const std::wstring& folder,
                           const std::wstring& name,
                           const std::wstring& title) {
    if (IsWin9x()) {
        NoteAnsiPath(apSaveDialog);
        char buffer[MAX_PATH] = {};
        lstrcpynA(buffer, WideToAnsi(name).c_str(), MAX_PATH);
        const std::string dir = WideToAnsi(folder), caption = WideToAnsi(title);
        OPENFILENAMEA ofn = {};
        ofn.lStructSize = sizeof(ofn);
        ofn.hwndOwner = owner;
        ofn.lpstrFilter = "*.txt\0*.txt\0";
        ofn.nFilterIndex = 1;
        ofn.lpstrFile = buffer;
        ofn.nMaxFile = MAX_PATH;
        ofn.lpstrInitialDir = dir.c_str();
        ofn.lpstrTitle = caption.c_str();
        ofn.Flags = OFN_HIDEREADONLY | OFN_NOREADONLYRETURN;
        ofn.lpstrDefExt = "txt";
        return BoundGetSaveFileNameA(&ofn) ? AnsiToWide(buffer) : std::wstring();
    }
    wchar_t buffer[MAX_PATH] = {};
    lstrcpynW(buffer, name.c_str(), MAX_PATH);
    OPENFILENAMEW ofn = {};
    ofn.lStructSize = sizeof(ofn);
    ofn.hwndOwner = owner;
    ofn.lpstrFilter = L"*.txt\0*.txt\0";
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = buffer;
    ofn.nMaxFile = MAX_PATH;
    ofn.lpstrInitialDir = folder.c_str();
    ofn.lpstrTitle = title.c_str();
    ofn.Flags = OFN_HIDEREADONLY | OFN_NOREADONLYRETURN;
    ofn.lpstrDefExt = L"txt";
    return BoundGetSaveFileNameW(&ofn) ? std::wstring(buffer) : std::wstring();
}

bool DirExists(const std::wstring& dir) {
    const DWORD attr = IsWin9x() ? GetFileAttributesA(WideToAnsi(dir).c_str()) : GetFileAttributesW(dir.c_str());
    return attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_DIRECTORY);
}

bool MakeDir(const std::wstring& dir) {
    if (IsWin9x()) {
        NoteAnsiPath(apSaveFile);
        return CreateDirectoryA(WideToAnsi(dir).c_str(), nullptr) != 0;
    }
    return CreateDirectoryW(dir.c_str(), nullptr) != 0;
}

// Opened for reading and writing, not shared, created when missing.
HANDLE OpenReportFile(const std::wstring& name) {
    if (IsWin9x()) {
        NoteAnsiPath(apSaveFile);
        return CreateFileA(WideToAnsi(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

bool ForceDirAndOpen(const std::wstring& name, UniqueFile& file) {
    if (!ForceDir(name))
        return false;
    file.Reset(OpenReportFile(name));
    return file.Valid();
}

// The file's bytes through a read-only view, unmapped again before anything is written; false when the file
// cannot be mapped or is beyond the cap.
bool ReadMapped(HANDLE file, uint32_t size, std::string& data) {
    if (size > CMaxMergedReportFile)
        return false;
    UniqueKernelHandle mapping(IsWin9x() ? CreateFileMappingA(file, nullptr, PAGE_READONLY, 0, size, nullptr)
                                         : CreateFileMappingW(file, nullptr, PAGE_READONLY, 0, size, nullptr));
    if (!mapping)
        return false;
    const void* view = MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, size);
    if (!view)
        return false;
    bool ok = true;
    try {
        data.assign(static_cast<const char*>(view), size);
    } catch (...) {
        ok = false;
    }
    UnmapViewOfFile(view);
    return ok;
}

bool WriteAll(HANDLE file, const std::string& bytes) {
    DWORD written = 0;
    return SaveWriteFileProc(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

bool CutAt(HANDLE file, uint32_t size) {
    return SetFilePointer(file, static_cast<LONG>(size), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
           SetEndOfFile(file);
}

// Writes at `offset` and cuts behind; a failure cuts back to `oldSize`.
bool WriteInPlace(HANDLE file, uint32_t offset, const std::string& bytes, uint32_t oldSize) {
    if (SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER &&
        WriteAll(file, bytes) && SetEndOfFile(file))
        return true;
    const DWORD error = GetLastError();
    CutAt(file, oldSize);
    SetLastError(error);
    return false;
}

void ShowSaveFailure(const std::wstring& name, DWORD error, const std::wstring& caption) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::wstring reason = text ? text : L"";
    if (text)
        LocalFree(text);
    TrimStr(reason);
    ZunMessageBox(name + L"\r\n\r\n" + reason, caption, MB_OK | MB_ICONERROR);
}

bool SaveTo(std::wstring name,
            const std::wstring& configured,
            const std::wstring& bugReport,
            IZESettings* settings,
            bool mayFallBack) {
    UniqueFile file;
    if (!ForceDirAndOpen(name, file)) {
        if (!mayFallBack || configured.find(L'\\') != std::wstring::npos)
            return false;
        const std::wstring fallback = BugReportFallbackFile(settings, configured);
        if (!ForceDirAndOpen(fallback, file))
            return false;
        name = fallback;
    }
    std::wstring report = bugReport;
    const DWORD size = GetFileSize(file.Get(), nullptr);
    if (size == INVALID_FILE_SIZE)
        return false;
    if (!settings->GetAppendBugReports()) {
        if (size == 0)
            return WriteInPlace(file.Get(), 0, EncodeUtf8(report + L"\r\n\r\n"), 0);
        file.Reset();  // the new text goes over the old through a replacing rename
        return SaveFileReplacing(name, EncodeUtf8(report + L"\r\n\r\n"));
    }
    TDupRules rules;
    rules.noDupExcepts = settings->GetNoDupExcepts();
    rules.noDupFreezes = settings->GetNoDupFreezes();
    rules.dupExceptDef = settings->GetDupExceptDef();
    rules.dupFreezeDef = settings->GetDupFreezeDef();
    const std::wstring key = size > 0 ? DuplicateKey(report, rules) : std::wstring();
    const uint32_t limit = settings->GetBugReportFileSize();
    std::string data;
    if ((!key.empty() || (limit != 0 && limit < size)) && ReadMapped(file.Get(), size, data) &&
        MergeReportData(data, report, key, limit)) {
        data += EncodeUtf8(report + L"\r\n\r\n");
        file.Reset();
        return SaveFileReplacing(name, data);
    }
    return WriteInPlace(file.Get(), size, EncodeUtf8(report + L"\r\n\r\n"), size);
}

}  // namespace

BOOL(WINAPI* SaveWriteFileProc)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) = &WriteFile;
std::wstring (*SaveDialogProc)(HWND owner,
                               const std::wstring& folder,
                               const std::wstring& name,
                               const std::wstring& title) = &RunSaveDialog;

std::wstring BugReportFallbackFile(IZESettings* settings, const std::wstring& configured) {
    std::wstring fallback = L"%userappdata%\\" + KillExt(ExtractFileNameW(ModuleName(nullptr))) + L"\\" + configured;
    ExpandVars(settings->Module(), fallback, L"%exceptClass%", L"%errorDetails%", L"%bugReport%", L"%exceptMsg%");
    return fallback;
}

bool ForceDir(const std::wstring& fileName) {
    std::wstring dir = ExtractFilePathW(fileName);
    while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/'))
        dir.pop_back();
    if (dir.empty() || (dir.size() == 2 && dir[1] == L':') || DirExists(dir))
        return true;
    const std::wstring parent = ExtractFilePathW(dir);
    if (!parent.empty() && parent.size() < dir.size() && !ForceDir(dir))
        return false;
    return MakeDir(dir) || DirExists(dir);
}

bool SaveBugReportEx(const std::wstring& bugReportFile,
                     const std::wstring& bugReport,
                     HWND parentWindow,
                     bool noDialog,
                     IZESettings* settings) {
    try {
        if (bugReport.empty())
            return false;
        TIntfPtr<IZESettings> own;
        if (!settings) {
            own = ZESettings(HInstance);
            settings = own.Get();
        }
        if (!settings)
            return false;
        const std::wstring configured = settings->GetBugReportFile();
        std::wstring name = bugReportFile;
        const bool automatic = name.empty() && noDialog;
        bool asked = false;
        if (name.empty()) {
            if (noDialog) {
                name = RelativeToAbsolute(configured);
            } else {
                if (IsProcessBlockedProc(250)) {
                    MessageBeep(0);
                    return false;
                }
                const std::wstring folder = configured.find(L'\\') == std::wstring::npos
                                                ? GetSpecialFolderW(CSIDL_DESKTOPDIRECTORY, false)
                                                : ExtractFilePathW(RelativeToAbsolute(configured));
                name =
                    SaveDialogProc(parentWindow, folder, ExtractFileNameW(configured), settings->GetSaveBtnCaption());
                if (name.empty())
                    return false;
                asked = true;
            }
        }
        if (!SaveTo(name, configured, bugReport, settings, automatic)) {
            if (asked)
                ShowSaveFailure(name, GetLastError(), settings->GetSaveBtnCaption());
            return false;
        }
        if (automatic)
            if (auto* ex = dynamic_cast<IZEExceptionEx*>(settings))
                ex->SetMailWasSaved(true);
        return true;
    } catch (...) {
        return false;
    }
}
