#include "zunExcept/core/zunExceptTools.h"

#include <shlobj.h>

#include <string>
#include <vector>

#include "zunExcept/support/zunStrings.h"

// ---- the temporary folder and the send folders in it ----------------------------------------------

namespace {

// The 9x line: no application-data fallback, every file call in ANSI.
std::wstring ZunTempPathA() {
    NoteAnsiPath(apTempPath);
    char buf[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathA(MAX_PATH, buf);
    if (n == 0 || n > MAX_PATH)
        return {};
    ::CreateDirectoryA(buf, nullptr);
    const std::wstring path = TempPathFor(AnsiToWide(std::string(buf, n)), ModuleName(nullptr));
    ::CreateDirectoryA(WideToAnsiEx(path).c_str(), nullptr);
    return path;
}

// The busy mark of a send folder: created new (so one claim wins), not shared for deletion, so a held mark
// cannot be removed and keeps its folder. The 9x line's DeleteFile removes open files: there the folder's
// mutex does that.
const wchar_t kBusyMark[] = L"busy";

HANDLE ClaimFolder(const std::wstring& dir) {
    const std::wstring mark = dir + kBusyMark;
    if (IsWin9x())
        return ::CreateFileA(WideToAnsiEx(mark).c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    return ::CreateFileW(mark.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
}

// The 9x line: the folder's mutex, owned by this thread in `guard`; false while a send holds it, also a send
// running on this very thread (a mutex owned here once more would let the emptying in).
bool OwnGuard(const std::wstring& dir, Runtime::UniqueKernelHandle& guard) {
    NoteAnsiPath(apSendGuard);
    SECURITY_ATTRIBUTES sa;
    TZESecDescr sd;
    Runtime::UniqueKernelHandle mutex(::CreateMutexA(SecAttrOrNull(sa, sd), FALSE, SendFolderGuardName(dir).c_str()));
    if (!mutex)
        return false;
    if (::ReleaseMutex(mutex.Get())) {  // owned by this thread already: the count given back, the folder kept
        ::WaitForSingleObject(mutex.Get(), 0);
        return false;
    }
    const DWORD wait = ::WaitForSingleObject(mutex.Get(), 0);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
        return false;
    guard = std::move(mutex);
    return true;
}

bool IsSendFolderName(const std::wstring& name) {
    return name.size() > 4 && name.compare(0, 4, L"send") == 0;
}

void DeleteNamed(const std::wstring& name) {
    if (IsWin9x())
        ::DeleteFileA(WideToAnsiEx(name).c_str());
    else
        ::DeleteFileW(name.c_str());
}

void RemoveFolder(const std::wstring& dir) {
    if (IsWin9x())
        ::RemoveDirectoryA(WideToAnsiEx(dir).c_str());
    else
        ::RemoveDirectoryW(dir.c_str());
}

void EmptyFolder(const std::wstring& dir, bool withSendFolders);

// A send folder whose send has ended: claimed, emptied and removed; one in use stays as it is.
void ClearSendFolder(const std::wstring& dir) {
    TSendFolderHold claim;
    if (IsWin9x() && !OwnGuard(dir, claim.guard))
        return;
    DeleteNamed(dir + kBusyMark);  // a mark left by a send that ended without removing it
    claim.mark.Reset(ClaimFolder(dir));
    if (!claim.mark)
        return;
    EmptyFolder(dir, false);
    claim.mark.Reset();
    DeleteNamed(dir + kBusyMark);
    RemoveFolder(dir);
}

bool MakeSendFolder(const std::wstring& dir) {
    return IsWin9x() ? ::CreateDirectoryA(WideToAnsiEx(dir).c_str(), nullptr) != 0
                     : ::CreateDirectoryW(dir.c_str(), nullptr) != 0;
}

// The files of `dir` (ending in "\"), and with `withSendFolders` the send folders in it whose send has ended.
void EmptyFolder(const std::wstring& dir, bool withSendFolders) {
    std::vector<std::wstring> files, folders;
    if (IsWin9x()) {
        NoteAnsiPath(apTempPath);
        WIN32_FIND_DATAA fd;
        HANDLE find = ::FindFirstFileA((WideToAnsiEx(dir) + "*.*").c_str(), &fd);
        if (find == INVALID_HANDLE_VALUE)
            return;
        do {
            (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? folders : files).push_back(AnsiToWide(fd.cFileName));
        } while (::FindNextFileA(find, &fd));
        ::FindClose(find);
    } else {
        WIN32_FIND_DATAW fd;
        HANDLE find = ::FindFirstFileW((dir + L"*.*").c_str(), &fd);
        if (find == INVALID_HANDLE_VALUE)
            return;
        do {
            (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY ? folders : files).push_back(fd.cFileName);
        } while (::FindNextFileW(find, &fd));
        ::FindClose(find);
    }
    for (const std::wstring& f : files)
        DeleteNamed(dir + f);
    if (withSendFolders)
        for (const std::wstring& f : folders)
            if (IsSendFolderName(f))
                ClearSendFolder(dir + f + L"\\");
}

}  // namespace

std::wstring GetZunTempPath() {
    if (IsWin9x())
        return ZunTempPathA();
    std::wstring sys;
    wchar_t buf[MAX_PATH + 1] = {};
    const DWORD n = ::GetTempPathW(MAX_PATH, buf);
    if (n > 0 && n <= MAX_PATH)
        sys.assign(buf, n);
    if (sys.empty())
        sys = GetSpecialFolderW(CSIDL_APPDATA, true);
    if (sys.empty())
        return {};
    ::CreateDirectoryW(sys.c_str(), nullptr);
    const std::wstring path = TempPathFor(sys, ModuleName(nullptr));
    ::CreateDirectoryW(path.c_str(), nullptr);
    return path;
}

void ClearTempPath() {
    // An empty path would make "*.*" match the current directory: never delete there.
    const std::wstring path = GetZunTempPath();
    if (path.size() < 3 || path.back() != L'\\')
        return;
    EmptyFolder(path, true);
    RemoveFolder(path);
}

void TSendFolderHold::Reset() {
    mark.Reset();
    if (guard)
        ::ReleaseMutex(guard.Get());
    guard.Reset();
}

bool (*MakeSendFolderProc)(const std::wstring& dir) = &MakeSendFolder;

std::string SendFolderGuardName(const std::wstring& dir) {
    const std::wstring folder = dir.empty() || dir.back() != L'\\' ? dir : dir.substr(0, dir.size() - 1);
    const std::wstring name = folder.substr(folder.find_last_of(L'\\') + 1);
    return "zunExceptSend" + WideToAnsiEx(IsSendFolderName(name) ? name.substr(4) : name);
}

std::wstring NewSendFolder(TSendFolderHold& hold) {
    static volatile LONG serial = 0;
    hold.Reset();
    // A name taken, a folder removed by an emptying before it was held, or the temporary folder itself removed
    // meanwhile (an emptying removes it whenever it is empty, and it is made again here): the next name.
    for (int attempt = 0; attempt < 64; ++attempt) {
        const std::wstring temp = GetZunTempPath();
        if (temp.empty())
            return {};
        const std::wstring dir = temp + L"send" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
                                 std::to_wstring(static_cast<uint32_t>(::InterlockedIncrement(&serial))) + L"\\";
        if (!MakeSendFolderProc(dir))
            continue;
        if (IsWin9x() && !OwnGuard(dir, hold.guard))
            continue;  // an emptying has it
        hold.mark.Reset(ClaimFolder(dir));
        if (hold.mark)
            return dir;
        hold.Reset();
    }
    return {};
}
