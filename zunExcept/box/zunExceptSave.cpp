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

#include <algorithm>
#include <string_view>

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

constexpr DWORD CShareRetryStep = 10, CShareRetryTime = 2000;  // ms
constexpr uint32_t CCopyBlock = 1u << 20, CTrimScanBlock = 64u << 10;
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

// Opened for reading and writing, not shared, created when missing. Another writer holds the file only for
// the moment of its own save: a sharing violation is tried again for a while.
HANDLE OpenReportFile(const std::wstring& name) {
    HANDLE file = INVALID_HANDLE_VALUE;
    for (DWORD waited = 0;; waited += CShareRetryStep) {
        if (IsWin9x()) {
            NoteAnsiPath(apSaveFile);
            file = CreateFileA(WideToAnsi(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        } else {
            file = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS,
                               FILE_ATTRIBUTE_NORMAL, nullptr);
        }
        if (file != INVALID_HANDLE_VALUE || GetLastError() != ERROR_SHARING_VIOLATION || waited >= CShareRetryTime)
            return file;
        Sleep(CShareRetryStep);
    }
}

HANDLE CreateNewFile(const std::wstring& name) {
    if (IsWin9x()) {
        NoteAnsiPath(apSaveFile);
        return CreateFileA(WideToAnsi(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

void DeleteNamed(const std::wstring& name) {
    if (IsWin9x())
        DeleteFileA(WideToAnsi(name).c_str());
    else
        DeleteFileW(name.c_str());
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

bool SeekTo(HANDLE file, uint32_t offset) {
    return SetFilePointer(file, static_cast<LONG>(offset), nullptr, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
}

bool CutAt(HANDLE file, uint32_t size) {
    return SeekTo(file, size) && SetEndOfFile(file);
}

// Writes at `offset` and cuts behind; a failure cuts back to `oldSize`.
bool WriteInPlace(HANDLE file, uint32_t offset, const std::string& bytes, uint32_t oldSize) {
    if (SeekTo(file, offset) && WriteAll(file, bytes) && SetEndOfFile(file))
        return true;
    const DWORD error = GetLastError();
    CutAt(file, oldSize);
    SetLastError(error);
    return false;
}

// Copies `size` bytes from `from` at `fromOffset` to `to` at `toOffset`, front to back in blocks (so a move
// towards the start of one file is safe). `write` is the write into `to`.
bool CopyBytes(HANDLE from,
               uint32_t fromOffset,
               HANDLE to,
               uint32_t toOffset,
               uint32_t size,
               std::string& block,
               bool (*write)(HANDLE, const std::string&)) {
    while (size > 0) {
        const DWORD n = size < block.size() ? size : static_cast<DWORD>(block.size());
        DWORD got = 0;
        if (!SeekTo(from, fromOffset) || !ReadFile(from, block.data(), n, &got, nullptr) || got != n)
            return false;
        if (!SeekTo(to, toOffset) || !write(to, n == block.size() ? block : block.substr(0, n)))
            return false;
        fromOffset += n;
        toOffset += n;
        size -= n;
    }
    return true;
}

bool PlainWrite(HANDLE file, const std::string& bytes) {
    DWORD written = 0;
    return WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
           written == bytes.size();
}

// The new content goes over the old through the handle, which stays open and unshared from the read to the end,
// so no other writer can slip a report in between. A copy of the old bytes waits beside the file until the new
// ones are written; a failed write puts the old bytes back from it.
template <class Write>
bool ReplaceThrough(HANDLE file, const std::wstring& name, uint32_t oldSize, Write write) {
    static volatile LONG serial = 0;
    std::string block;
    try {
        block.resize(oldSize < CCopyBlock ? (oldSize ? oldSize : 1) : CCopyBlock);
    } catch (...) {
        return false;
    }
    const std::wstring folder = ExtractFilePathW(name);
    std::wstring copyName;
    UniqueFile copy;
    for (int attempt = 0; attempt < 16 && !copy; ++attempt) {
        copyName = folder + L"~zs" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                   std::to_wstring(static_cast<uint32_t>(InterlockedIncrement(&serial))) + L".tmp";
        copy.Reset(CreateNewFile(copyName));
        if (!copy && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    if (!copy)
        return false;
    if (!CopyBytes(file, 0, copy.Get(), 0, oldSize, block, &PlainWrite) || !FlushFileBuffers(copy.Get())) {
        const DWORD error = GetLastError();
        copy.Reset();
        DeleteNamed(copyName);
        SetLastError(error);
        return false;
    }
    bool ok = write(file, block) && SetEndOfFile(file);
    const DWORD error = GetLastError();
    if (!ok && (!CopyBytes(copy.Get(), 0, file, 0, oldSize, block, &PlainWrite) || !CutAt(file, oldSize))) {
        SetLastError(error);
        return false;  // the old bytes stay in the copy
    }
    copy.Reset();
    DeleteNamed(copyName);
    SetLastError(error);
    return ok;
}

bool ReplaceWith(HANDLE file, const std::wstring& name, uint32_t oldSize, const std::string& bytes) {
    return ReplaceThrough(file, name, oldSize,
                          [&](HANDLE h, std::string&) { return SeekTo(h, 0) && WriteAll(h, bytes); });
}

// The start of the first report behind which less than `keep` bytes of the file remain, read from the file in
// blocks from just before that point; `size` when there is none.
uint32_t TrimStart(HANDLE file, uint32_t size, uint32_t keep) {
    constexpr std::string_view boundary = "\r\ndate/time";
    // A boundary at `at` leaves size - (at + 2) bytes: less than keep from at >= size - keep - 1 on.
    uint32_t at = size - keep - 1;
    std::string block(CTrimScanBlock, '\0');
    while (at + boundary.size() <= size) {
        const DWORD n = static_cast<DWORD>(std::min<uint64_t>(block.size(), size - at));
        DWORD got = 0;
        if (!SeekTo(file, at) || !ReadFile(file, block.data(), n, &got, nullptr) || got != n)
            return size;
        const size_t hit = std::string_view(block.data(), n).find(boundary);
        if (hit != std::string_view::npos)
            return at + static_cast<uint32_t>(hit) + 2;
        at += n - static_cast<DWORD>(boundary.size() - 1);
    }
    return size;
}

// A file beyond the mapping cap, trimmed without reading it whole: the kept reports move to the front in blocks
// and the new one follows. Duplicates are not merged in such a file. False when nothing is to be dropped.
bool TrimLarge(HANDLE file,
               const std::wstring& name,
               uint32_t size,
               uint32_t limit,
               const std::string& report,
               bool& saved) {
    const uint32_t from = TrimStart(file, size, limit - limit / 4);
    if (from >= size)
        return false;
    saved = ReplaceThrough(file, name, size, [&](HANDLE h, std::string& block) {
        return CopyBytes(h, from, h, 0, size - from, block, &WriteAll) && SeekTo(h, size - from) && WriteAll(h, report);
    });
    return true;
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
    DWORD high = 0;
    const DWORD size = GetFileSize(file.Get(), &high);
    if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        return false;
    if (high != 0 || size > 0xFFFFFFF0u) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    if (!settings->GetAppendBugReports()) {
        if (size == 0)
            return WriteInPlace(file.Get(), 0, EncodeUtf8(report + L"\r\n\r\n"), 0);
        return ReplaceWith(file.Get(), name, size, EncodeUtf8(report + L"\r\n\r\n"));
    }
    TDupRules rules;
    rules.noDupExcepts = settings->GetNoDupExcepts();
    rules.noDupFreezes = settings->GetNoDupFreezes();
    rules.dupExceptDef = settings->GetDupExceptDef();
    rules.dupFreezeDef = settings->GetDupFreezeDef();
    const std::wstring key = size > 0 ? DuplicateKey(report, rules) : std::wstring();
    const uint32_t limit = settings->GetBugReportFileSize();
    const bool trim = limit != 0 && limit < size;
    if (trim && size > CMaxMergedReportFile) {
        bool saved = false;
        if (TrimLarge(file.Get(), name, size, limit, EncodeUtf8(report + L"\r\n\r\n"), saved))
            return saved;
    }
    std::string data;
    if ((!key.empty() || trim) && ReadMapped(file.Get(), size, data) && MergeReportData(data, report, key, limit)) {
        data += EncodeUtf8(report + L"\r\n\r\n");
        return ReplaceWith(file.Get(), name, size, data);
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
