/*
 * Reads whole side files into strings and derives side-file names beside a module. Opening goes
 * through the ANSI call on the 9x line and shares with readers and writers. A string is filled
 * only when the whole file came in; otherwise it is left empty with its memory released.
 */
#include "zunExcept/inspect/zunMapSources.h"

#include "zunExcept/support/zunStrings.h"

namespace {

bool Win9x() {
    // The top bit of GetVersion is set on the 9x line, so there the name is converted and opened
    // through the ANSI call instead.
    return (::GetVersion() & 0x80000000u) != 0;
}

HANDLE OpenForReading(const std::wstring& fileName) {
    // Sharing writes as well lets a file that another process holds open for writing still be
    // read.
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE;
    if (Win9x())
        return ::CreateFileA(WideToAnsi(fileName).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    return ::CreateFileW(fileName.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

}  // namespace

bool LoadStrFromFile(const std::wstring& fileName, std::string& data) {
    data.clear();
    const HANDLE file = OpenForReading(fileName);
    if (file == INVALID_HANDLE_VALUE)
        return false;
    bool ok = false;
    DWORD high = 0;
    const DWORD size = ::GetFileSize(file, &high);
    // Refuses a failed size query, any file of 4 GiB or more (non-zero high part), an empty file
    // and one above the cap; a 300 MiB file fails against the 256 MiB cap.
    if (size != INVALID_FILE_SIZE && high == 0 && size > 0 && size <= CMaxSymbolFileSize) {
        try {
            data.resize(size);
            DWORD read = 0;
            ok = ::ReadFile(file, data.data(), size, &read, nullptr) && read == size;
        } catch (...) {
            ok = false;
        }
    }
    ::CloseHandle(file);
    if (!ok)
        std::string().swap(data);
    return ok;
}

std::wstring ChangeFileExt(const std::wstring& fileName, const std::wstring& ext) {
    const size_t slash = fileName.find_last_of(L"\\/:");
    const size_t dot = fileName.rfind(L'.');
    // A dot before the last separator belongs to a folder: C:\a.b\prog gets .tds appended, while
    // prog.exe becomes prog.tds.
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash))
        return fileName + ext;
    return fileName.substr(0, dot) + ext;
}

// The readers below are filled in with their formats; until then every source fails.
bool ReadTd32(TMapFileItems&, bool) {
    return false;
}

bool IsTdsOld(const std::wstring&) {
    return false;
}

bool ReadLinkerMap(TMapFileItems&, const std::string&) {
    return false;
}

bool ReadPdb(TMapFileItems&, const std::wstring&) {
    return false;
}

bool ReadJdbg(TMapFileItems&, const std::wstring&) {
    return false;
}
