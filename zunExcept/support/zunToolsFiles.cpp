/*
 * Converts Windows paths between short and long forms one component at a time, gets a path's drive
 * or UNC share prefix, reads a file's version through version.dll functions found at run time, and
 * saves data by writing a temporary file beside the target and renaming it over. DriveOf feeds
 * ConvertFileName, which walks the path from its end and asks FindFirstFile for each component's
 * other name. TVersionApi::Get fills its function table once per process. VersionStrA/W prefer the
 * fixed version block and fall back to the translated FileVersion string. On the 9x line wide
 * names go through the ANSI calls, and each such call is reported to an optional callback.
 */
#include "zunExcept/support/zunTools.h"

#include <string>
#include <vector>

#include "Runtime/Handle.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunToolsInternal.h"

using namespace zunToolsDetail;

namespace {

// ---- File names -------------------------------------------------------------------------------------------

template <typename S>
S DriveOf(const S& name) {
    using C = typename S::value_type;
    // Fewer than two characters can hold neither "X:" nor a leading pair of backslashes, so there
    // is no drive.
    if (name.size() < 2)
        return S();
    // A drive letter: substr keeps the backslash after the colon when there is one, so "C:\dir"
    // gives "C:\", while a bare "C:" gives "C:" because substr stops at the end.
    if (name[1] == C(':'))
        return name.substr(0, 3);
    // UNC form: the drive is the "\\server\share\" prefix, ending at the backslash after the share
    // name.
    if (name[0] == C('\\') && name[1] == C('\\')) {
        // The search starts at index 2 to skip the leading pair. With no further backslash the
        // name is a bare server with no share, which counts as no drive.
        const size_t server = name.find(C('\\'), 2);
        if (server == S::npos)
            return S();
        const size_t share = name.find(C('\\'), server + 1);
        // With no backslash after the share, the whole name is the drive: "\\srv\pub" returns
        // itself, and "\\srv\pub\a" returns "\\srv\pub\".
        return share == S::npos ? name : name.substr(0, share + 1);
    }
    return S();
}

// Returns the name of the entry that FindFirstFileA finds for path. This is the 8.3 alternate name
// when shortForm is set and one exists, and the full name otherwise. Only the last component comes
// back, so callers pass the path up to the component they want.
bool FindName(const std::string& path, bool shortForm, std::string& out) {
    WIN32_FIND_DATAA fd{};
    TFindHandle find(FindFirstFileA(path.c_str(), &fd));
    if (!find)
        return false;
    out = shortForm && fd.cAlternateFileName[0] ? fd.cAlternateFileName : fd.cFileName;
    return true;
}
// Wide twin of the function above, with the same choice between the alternate and the full name.
bool FindName(const std::wstring& path, bool shortForm, std::wstring& out) {
    WIN32_FIND_DATAW fd{};
    TFindHandle find(FindFirstFileW(path.c_str(), &fd));
    if (!find)
        return false;
    out = shortForm && fd.cAlternateFileName[0] ? fd.cAlternateFileName : fd.cFileName;
    return true;
}

// Rebuilds a path from its end, replacing each component with the name the file system reports in
// the wanted form. Names without a drive or UNC prefix come back as given, less one trailing
// backslash. For "C:\dir\f" with drive "C:\": the pass at p=6 takes "f", the pass at p=2 takes
// "dir", then rfind fails on "C:" and gives "C:\dir\f\", which is trimmed.
template <typename S>
S ConvertFileName(S name, bool shortForm) {
    using C = typename S::value_type;
    // Dropping one trailing backslash makes the first rfind land on the last component rather than
    // on an empty one.
    if (!name.empty() && name.back() == C('\\'))
        name.pop_back();
    const S drive = DriveOf(name);
    if (drive.empty())
        return name;
    S result;
    while (!name.empty()) {
        const size_t p = name.rfind(C('\\'));
        // A backslash before the drive part's own closing one belongs to the drive: keep the rest as it is.
        if (p == S::npos || p + 1 < drive.size()) {
            result = name + C('\\') + result;
            break;
        }
        S component = name.substr(p + 1);
        // Wildcard components are kept as typed, since FindFirstFile would return whichever entry
        // matched first.
        const bool wild = component.find(C('*')) != S::npos || component.find(C('?')) != S::npos;
        // The long form looks up only components that contain '~', while the short form looks up
        // every component. When a lookup fails, for example because the file is missing, the
        // component stays as written.
        if (!wild && (shortForm || component.find(C('~')) != S::npos)) {
            S found;
            // name still ends with this component here, so the search addresses exactly this entry
            // and not its parent.
            if (FindName(name, shortForm, found))
                component = found;
        }
        result = component + C('\\') + result;
        // Cutting at the separator leaves the parent for the next pass.
        name.resize(p);
    }
    // Each pass adds a separator after its component, so the last one is removed here.
    if (!result.empty() && result.back() == C('\\'))
        result.pop_back();
    return result;
}

// ---- File versions ----------------------------------------------------------------------------------------

// version.dll, loaded from the system folder on first use and kept for the process.
struct TVersionApi {
    using TSizeA = DWORD(WINAPI*)(LPCSTR, LPDWORD);
    using TSizeW = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
    using TInfoA = BOOL(WINAPI*)(LPCSTR, DWORD, DWORD, LPVOID);
    using TInfoW = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
    using TQueryA = BOOL(WINAPI*)(LPCVOID, LPCSTR, LPVOID*, PUINT);
    using TQueryW = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
    // Each pointer stays null when version.dll or that export is missing. Callers check all three
    // pointers they use before calling any of them.
    TSizeA sizeA = nullptr;
    TSizeW sizeW = nullptr;
    TInfoA infoA = nullptr;
    TInfoW infoW = nullptr;
    TQueryA queryA = nullptr;
    TQueryW queryW = nullptr;

    // Run-once setup: state 0 means untouched, 1 means loading and 2 means ready. The thread that
    // moves the state from 0 to 1 fills the table. Others spin on Sleep(0) until the state is 2,
    // so no caller sees a half-filled table.
    static const TVersionApi& Get() {
        static TVersionApi api;
        static volatile LONG state = 0;
        if (state == 2)
            return api;
        if (InterlockedCompareExchange(&state, 1, 0) == 0) {
            char dir[MAX_PATH + 1] = {};
            // A return of MAX_PATH or more means the buffer was too small, and a return of zero
            // means failure. In both cases no library is loaded and all pointers stay null.
            const UINT n = GetSystemDirectoryA(dir, MAX_PATH);
            // A full path loads the copy in the system folder, not one found along the DLL search
            // order.
            HMODULE lib = n && n < MAX_PATH ? LoadLibraryA((std::string(dir, n) + "\\version.dll").c_str()) : nullptr;
            if (lib) {
                api.sizeA = reinterpret_cast<TSizeA>(GetProcAddress(lib, "GetFileVersionInfoSizeA"));
                api.sizeW = reinterpret_cast<TSizeW>(GetProcAddress(lib, "GetFileVersionInfoSizeW"));
                api.infoA = reinterpret_cast<TInfoA>(GetProcAddress(lib, "GetFileVersionInfoA"));
                api.infoW = reinterpret_cast<TInfoW>(GetProcAddress(lib, "GetFileVersionInfoW"));
                api.queryA = reinterpret_cast<TQueryA>(GetProcAddress(lib, "VerQueryValueA"));
                api.queryW = reinterpret_cast<TQueryW>(GetProcAddress(lib, "VerQueryValueW"));
            }
            // The state is set to ready even when loading failed, so later calls return the empty
            // table at once instead of retrying.
            InterlockedExchange(&state, 2);
        } else {
            while (state != 2)
                Sleep(0);
        }
        return api;
    }
};

// Returns the file version as "a.b.c.d" from the fixed block when it is not zero. Otherwise
// returns the trimmed FileVersion string of the first listed translation. Any failure gives an
// empty string.
std::string VersionStrA(const std::string& fileName) {
    const TVersionApi& api = TVersionApi::Get();
    if (!api.sizeA || !api.infoA || !api.queryA)
        return {};
    DWORD handle = 0;
    // A size of zero means the file has no version resource or cannot be read.
    const DWORD size = api.sizeA(fileName.c_str(), &handle);
    if (!size)
        return {};
    std::vector<uint8_t> data(size);
    if (!api.infoA(fileName.c_str(), 0, size, data.data()))
        return {};
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    // The root query gives VS_FIXEDFILEINFO. An all-zero version counts as absent and falls
    // through to the string table.
    if (api.queryA(data.data(), "\\", reinterpret_cast<void**>(&fixed), &len) && fixed &&
        len >= sizeof(VS_FIXEDFILEINFO) && (fixed->dwFileVersionMS || fixed->dwFileVersionLS))
        return FileVersionToStr(static_cast<uint64_t>(fixed->dwFileVersionMS) << 32 | fixed->dwFileVersionLS);
    WORD* translation = nullptr;
    // Each translation entry is two WORDs, language then code page, so the first entry needs at
    // least 4 bytes.
    if (!api.queryA(data.data(), "\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len) ||
        !translation || len < 4)
        return {};
    const std::string key = "\\StringFileInfo\\" + IntToHex32A(translation[0] | 0x10000).substr(1) +
                            IntToHex32A(translation[1] | 0x10000).substr(1) + "\\FileVersion";
    char* text = nullptr;
    if (!api.queryA(data.data(), key.c_str(), reinterpret_cast<void**>(&text), &len) || !text || !len)
        return {};
    // The reported length may or may not count the terminator. strnlen cuts at the first zero
    // within len characters.
    return RetTrimStr(std::string(text, strnlen(text, len)));
}

// Wide twin of VersionStrA, with the same fallback order.
std::wstring VersionStrW(const std::wstring& fileName) {
    const TVersionApi& api = TVersionApi::Get();
    if (!api.sizeW || !api.infoW || !api.queryW)
        return {};
    DWORD handle = 0;
    const DWORD size = api.sizeW(fileName.c_str(), &handle);
    if (!size)
        return {};
    std::vector<uint8_t> data(size);
    if (!api.infoW(fileName.c_str(), 0, size, data.data()))
        return {};
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT len = 0;
    if (api.queryW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len) && fixed &&
        len >= sizeof(VS_FIXEDFILEINFO) && (fixed->dwFileVersionMS || fixed->dwFileVersionLS))
        return FileVersionToStrW(static_cast<uint64_t>(fixed->dwFileVersionMS) << 32 | fixed->dwFileVersionLS);
    WORD* translation = nullptr;
    if (!api.queryW(data.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation), &len) ||
        !translation || len < 4)
        return {};
    const std::wstring key = L"\\StringFileInfo\\" + IntToHex32W(translation[0] | 0x10000).substr(1) +
                             IntToHex32W(translation[1] | 0x10000).substr(1) + L"\\FileVersion";
    wchar_t* text = nullptr;
    if (!api.queryW(data.data(), key.c_str(), reinterpret_cast<void**>(&text), &len) || !text || !len)
        return {};
    return RetTrimStr(std::wstring(text, wcsnlen(text, len)));
}

}  // namespace

// ---- Files ------------------------------------------------------------------------------------------------

std::string ExtractFileDriveA(const std::string& fileName) {
    return DriveOf(fileName);
}
std::string GetShortFileName(const std::string& fileName) {
    return ConvertFileName(fileName, true);
}
std::wstring GetShortFileName(const std::wstring& fileName) {
    return ConvertFileName(fileName, true);
}
std::string GetLongFileName(const std::string& fileName) {
    return ConvertFileName(fileName, false);
}
std::wstring GetLongFileName(const std::wstring& fileName) {
    return ConvertFileName(fileName, false);
}

std::string FileVersionToStr(uint64_t version) {
    return IntToStrExA(static_cast<uint32_t>(version >> 48)) + "." +
           IntToStrExA(static_cast<uint32_t>(version >> 32 & 0xFFFF)) + "." +
           IntToStrExA(static_cast<uint32_t>(version >> 16 & 0xFFFF)) + "." +
           IntToStrExA(static_cast<uint32_t>(version & 0xFFFF));
}
std::wstring FileVersionToStrW(uint64_t version) {
    return AnsiToWide(FileVersionToStr(version));
}

// Any exception raised during the lookup, such as a failed allocation of the version buffer, gives
// an empty string.
std::string GetFileVersionStr(const std::string& fileName) {
    try {
        return VersionStrA(fileName);
    } catch (...) {
        return {};
    }
}
std::wstring GetFileVersionStr(const std::wstring& fileName) {
    try {
        // On the 9x line the name is converted to ANSI, the ANSI functions are used, and the
        // result is widened back.
        return IsWin9x() ? AnsiToWide(VersionStrA(WideToAnsi(fileName))) : VersionStrW(fileName);
    } catch (...) {
        return {};
    }
}

namespace {

using TNoteAnsi = void (*)(TFileAnsiCall);

// The callback is optional, and a null callback skips the report.
void NoteAnsi(TNoteAnsi note, TFileAnsiCall call) {
    if (note)
        note(call);
}

// Opens or creates the file with no security attributes and normal file attributes. On the 9x line
// it reports the ANSI call, then makes it.
HANDLE CreateFileAW(const std::wstring& name, DWORD access, DWORD share, DWORD disposition, TNoteAnsi note) {
    if (IsWin9x()) {
        NoteAnsi(note, facCreateFileA);
        return CreateFileA(WideToAnsi(name).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    }
    return CreateFileW(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void DeleteFileAW(const std::wstring& name, TNoteAnsi note) {
    if (IsWin9x()) {
        NoteAnsi(note, facDeleteFileA);
        DeleteFileA(WideToAnsi(name).c_str());
    } else {
        DeleteFileW(name.c_str());
    }
}

// Over an existing target: one replacing rename; on the 9x line, which cannot replace, delete and then move.
bool RenameOver(const std::wstring& from, const std::wstring& to, TNoteAnsi note) {
    if (IsWin9x()) {
        const std::string a = WideToAnsi(from), b = WideToAnsi(to);
        NoteAnsi(note, facDeleteFileA);
        // The delete result is ignored. A missing target is fine, and if the target could not be
        // deleted, MoveFileA fails on it and the function returns false.
        DeleteFileA(b.c_str());
        NoteAnsi(note, facMoveFileA);
        return MoveFileA(a.c_str(), b.c_str()) != 0;
    }
    // MOVEFILE_REPLACE_EXISTING lets one call overwrite an existing target.
    return MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING) != 0;
}

// Lower-case hex without leading zeros. Twelve characters hold the eight digits of any 32-bit
// value plus the terminator.
std::wstring Hex(uint32_t v) {
    wchar_t buf[12];
    wsprintfW(buf, L"%x", v);
    return buf;
}

}  // namespace

// Writes data to a new temporary file in the target's folder, flushes and closes it, then renames
// it over the target, so the target is replaced only by a fully written file. On failure the
// temporary file is deleted and the result is false.
bool SaveFileReplacing(const std::wstring& file, const std::string& data, void (*noteAnsi)(TFileAnsiCall)) {
    // Shared across calls and threads. Together with the process id it gives each temporary file
    // its own name.
    static volatile LONG serial = 0;
    // WriteFile takes a DWORD count, so data longer than that is refused rather than cut short.
    if (file.empty() || data.size() > 0xFFFFFFFFu)
        return false;
    const size_t slash = file.find_last_of(L"\\/");
    // The temporary file goes in the target's folder, or in the current folder when the name has
    // no separator, so the rename stays within one folder.
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : file.substr(0, slash + 1);
    std::wstring temp;
    Runtime::UniqueFile out;
    // Up to 16 names are tried, such as "~nv1a2c-5.tmp". CREATE_NEW fails on an existing file, and
    // only that failure moves on to the next serial number.
    for (int attempt = 0; attempt < 16 && !out; ++attempt) {
        temp = folder + L"~nv" + Hex(GetCurrentProcessId()) + L"-" +
               Hex(static_cast<uint32_t>(InterlockedIncrement(&serial))) + L".tmp";
        out.Reset(CreateFileAW(temp, GENERIC_WRITE, 0, CREATE_NEW, noteAnsi));
        // Any other creation error ends the save at once.
        if (!out && GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS)
            return false;
    }
    if (!out)
        return false;
    DWORD written = 0;
    const bool ok = WriteFile(out.Get(), data.data(), static_cast<DWORD>(data.size()), &written, nullptr) &&
                    written == data.size() && FlushFileBuffers(out.Get());
    // The handle was opened with no sharing and is closed here, before the rename moves the file.
    out.Reset();
    if (ok && RenameOver(temp, file, noteAnsi))
        return true;
    // Reached when the write, the flush or the rename fails; only the temporary file is removed.
    DeleteFileAW(temp, noteAnsi);
    return false;
}
