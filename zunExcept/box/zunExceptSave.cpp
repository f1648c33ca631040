/*
 * Saves a bug report to a file that is given, chosen in the save dialog, or taken from the
 * settings. SaveBugReportEx settles the name. SaveTo opens the file, creating folders through
 * ForceDir; an automatic save of a bare configured name that fails there falls back to a folder
 * under %userappdata%. It then either replaces the whole file or appends. When appending, the old
 * bytes are read through a mapping only when a duplicate may be merged or the file is past its
 * size limit. Files beyond the mapping cap are trimmed block by block with TrimStart and DropFront
 * instead.
 */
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

// 64 KiB, the amount TrimStart reads per step.
constexpr uint32_t CTrimScanBlock = 64u << 10;
using Runtime::UniqueKernelHandle;

std::wstring RunSaveDialog(HWND owner,
                           const std::wstring& folder,
                           const std::wstring& name,
                           const std::wstring& title) {
    // On 9x the ANSI dialog is used with converted name, folder and title; the filter is pairs of
    // strings ended by an empty one, hence the extra \0.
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
    // The buffer starts with the proposed name and receives the chosen path, at most MAX_PATH
    // characters; a cancelled dialog gives an empty result.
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

bool ForceDirAndOpen(const std::wstring& name, TReportFile& file) {
    return ForceDir(name) && file.Open(name);
}

// The file's bytes through a read-only view, unmapped again before anything is written; false when the file
// cannot be mapped or is beyond the cap. Copied in blocks, each a step of the save's progress.
bool ReadMapped(TReportFile& file, uint32_t size, std::string& data) {
    if (size > CMaxMergedReportFile)
        return false;
    UniqueKernelHandle mapping(IsWin9x() ? CreateFileMappingA(file.Handle(), nullptr, PAGE_READONLY, 0, size, nullptr)
                                         : CreateFileMappingW(file.Handle(), nullptr, PAGE_READONLY, 0, size, nullptr));
    if (!mapping)
        return false;
    const char* view = static_cast<const char*>(MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, size));
    if (!view)
        return false;
    bool ok = true;
    try {
        // Any exception, such as a failed reservation, only makes the result false; the view is
        // unmapped either way and the mapping handle closes with `mapping`.
        data.reserve(size);
        for (uint32_t done = 0; done < size;) {
            const uint32_t n = std::min(size - done, CSaveBlock);
            data.append(view + done, n);
            file.Beat();
            done += n;
        }
    } catch (...) {
        ok = false;
    }
    UnmapViewOfFile(view);
    return ok;
}

// The start of the first report behind which less than `keep` bytes of the file remain, read from the file in
// blocks from just before that point; `size` when there is none. A report starts behind a blank line with its
// "date/time" header line, as the merge reader takes it.
uint32_t TrimStart(TReportFile& file, uint32_t size, uint32_t keep) {
    constexpr std::string_view blankLine = "\r\n\r\n";
    constexpr uint32_t lineRoom = 256;  // enough of a header line to tell "date/time", blanks and ":"
    // A report at `at` + 4 leaves size - (at + 4) bytes: less than keep from at >= size - keep - 3 on.
    uint32_t at = size - std::min(size, keep + 3);
    std::string block(CTrimScanBlock, '\0');
    while (at + blankLine.size() < size) {
        const DWORD n = static_cast<DWORD>(std::min<uint64_t>(block.size(), size - at));
        if (!file.ReadAt(file.Handle(), at, block.data(), n))
            return size;
        const std::string_view bytes(block.data(), n);
        const bool last = at + n == size;
        size_t hit = bytes.find(blankLine);
        for (; hit != std::string_view::npos; hit = bytes.find(blankLine, hit + 1)) {
            // A blank line near a block's end may have its header line cut off, so reading resumes
            // at that blank line; the last block holds the file's end and needs no such room.
            if (!last && hit + blankLine.size() + lineRoom > n)
                break;  // read again from here, with the whole line in the block
            if (ReportStartsAt(bytes, hit + blankLine.size()))
                return at + static_cast<uint32_t>(hit + blankLine.size());
        }
        if (last)
            return size;
        // Without a pending blank line, the next block overlaps the last 3 bytes, so a CR LF CR LF
        // split between two blocks is still found.
        at += hit != std::string_view::npos ? static_cast<uint32_t>(hit)
                                            : n - static_cast<DWORD>(blankLine.size() - 1);
    }
    return size;
}

void ShowSaveFailure(const std::wstring& name, DWORD error, const std::wstring& caption) {
    wchar_t* text = nullptr;
    FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                   error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    // The system allocates the text (FORMAT_MESSAGE_ALLOCATE_BUFFER), which LocalFree releases; an
    // unknown code leaves text null and the reason empty.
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
    TReportFile file;
    if (!ForceDirAndOpen(name, file)) {
        // Falls back only for an automatic save whose configured name holds no backslash; a
        // configured path that fails stays a failure.
        if (!mayFallBack || configured.find(L'\\') != std::wstring::npos)
            return false;
        const std::wstring fallback = BugReportFallbackFile(settings, configured);
        if (!ForceDirAndOpen(fallback, file))
            return false;
        name = fallback;
    }
    std::wstring report = bugReport;
    DWORD high = 0;
    const DWORD size = GetFileSize(file.Handle(), &high);
    if (size == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        return false;
    // Sizes needing the high word or above 0xFFFFFFF0 are refused as ERROR_FILE_TOO_LARGE, so the
    // offsets below fit in uint32_t.
    if (high != 0 || size > 0xFFFFFFF0u) {
        SetLastError(ERROR_FILE_TOO_LARGE);
        return false;
    }
    if (!settings->GetAppendBugReports())
        return file.ReplaceAll(size, EncodeUtf8(report + L"\r\n\r\n"));
    TDupRules rules;
    rules.noDupExcepts = settings->GetNoDupExcepts();
    rules.noDupFreezes = settings->GetNoDupFreezes();
    rules.dupExceptDef = settings->GetDupExceptDef();
    rules.dupFreezeDef = settings->GetDupFreezeDef();
    // An empty file has nothing to merge with, so no key is built.
    const std::wstring key = size > 0 ? DuplicateKey(report, rules) : std::wstring();
    const uint32_t limit = settings->GetBugReportFileSize();
    const bool trim = limit != 0 && limit < size;
    if (trim && size > CMaxMergedReportFile) {
        // Beyond the mapping cap: the kept reports move to the front in blocks, duplicates are not merged.
        const uint32_t from = TrimStart(file, size, limit - limit / 4);
        if (from < size)
            return file.DropFront(size, from, EncodeUtf8(report + L"\r\n\r\n"));
    }
    std::string data;
    // The file is read only when a merge or trim is possible; when reading fails or
    // MergeReportData changes nothing, the report is simply written at the old end.
    if ((!key.empty() || trim) && ReadMapped(file, size, data) && MergeReportData(data, report, key, limit)) {
        file.Beat();
        data += EncodeUtf8(report + L"\r\n\r\n");
        return file.ReplaceAll(size, data);
    }
    const std::string bytes = EncodeUtf8(report + L"\r\n\r\n");
    return file.Replace(size, size, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

}  // namespace

std::wstring (*SaveDialogProc)(HWND owner,
                               const std::wstring& folder,
                               const std::wstring& name,
                               const std::wstring& title) = &RunSaveDialog;

std::wstring BugReportFallbackFile(IZESettings* settings, const std::wstring& configured) {
    // The path is built as %userappdata%, the program file's name without extension, then the
    // configured name; for C:\a\b.exe and "bug.txt" it is %userappdata%\b\bug.txt before the
    // variables are expanded.
    std::wstring fallback = L"%userappdata%\\" + KillExt(ExtractFileNameW(ModuleName(nullptr))) + L"\\" + configured;
    ExpandVars(settings->Module(), fallback, L"%exceptClass%", L"%errorDetails%", L"%bugReport%", L"%exceptMsg%");
    return fallback;
}

bool ForceDir(const std::wstring& fileName) {
    std::wstring dir = ExtractFilePathW(fileName);
    // Trailing separators are dropped, so ExtractFilePathW below yields the parent and not the
    // same folder.
    while (!dir.empty() && (dir.back() == L'\\' || dir.back() == L'/'))
        dir.pop_back();
    // There is nothing to create for an empty folder, a bare drive such as "C:", or an existing
    // folder.
    if (dir.empty() || (dir.size() == 2 && dir[1] == L':') || DirExists(dir))
        return true;
    const std::wstring parent = ExtractFilePathW(dir);
    // ForceDir works on the folder part of its argument, so passing dir creates dir's parent
    // first; the size check stops at a root whose parent is no shorter.
    if (!parent.empty() && parent.size() < dir.size() && !ForceDir(dir))
        return false;
    // A folder that exists after a failed create still counts as success.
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
        // Without settings passed in, the library module's own settings are loaded; own keeps them
        // alive for the call.
        if (!settings) {
            own = ZESettings(HInstance);
            settings = own.Get();
        }
        if (!settings)
            return false;
        const std::wstring configured = settings->GetBugReportFile();
        std::wstring name = bugReportFile;
        // Automatic means neither a name nor the dialog; only then may SaveTo fall back, and only
        // then is SetMailWasSaved set.
        const bool automatic = name.empty() && noDialog;
        bool asked = false;
        if (name.empty()) {
            if (noDialog) {
                name = RelativeToAbsolute(configured);
            } else {
                // When IsProcessBlockedProc reports input as blocked, the dialog is not shown and
                // a beep marks the refusal.
                if (IsProcessBlockedProc(250)) {
                    MessageBeep(0);
                    return false;
                }
                // A bare configured name opens the dialog on the desktop, and a configured path
                // opens it in that path's folder.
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
            // Only a file the user chose gets an error box, showing the system's text for the last
            // error.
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
