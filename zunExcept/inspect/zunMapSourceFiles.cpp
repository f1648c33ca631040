/*
 * Provides file access and little-endian byte reading for the symbol readers. On the 9x line,
 * names go through WideToAnsi and the ANSI calls; elsewhere they go through the wide calls.
 * Whole-file reads and mappings accept only files of 1 to CMaxSymbolFileSize bytes whose size fits
 * in one DWORD. TByteArea reads a value only after Has() confirms the range, and fails otherwise.
 */
#include "zunExcept/inspect/zunMapSourceFiles.h"

#include "Runtime/Handle.h"
#include "zunExcept/support/zunStrings.h"

namespace {

bool Win9x() {
    return (::GetVersion() & 0x80000000u) != 0;
}

}  // namespace

HANDLE OpenSymbolFile(const std::wstring& fileName, bool shareWrite) {
    const DWORD share = FILE_SHARE_READ | (shareWrite ? FILE_SHARE_WRITE : 0);
    if (Win9x())
        return ::CreateFileA(WideToAnsi(fileName).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
    return ::CreateFileW(fileName.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, 0, nullptr);
}

bool SymbolFileTime(const std::wstring& fileName, FILETIME& time) {
    if (Win9x()) {
        WIN32_FIND_DATAA fd;
        Runtime::UniqueFind find(::FindFirstFileA(WideToAnsi(fileName).c_str(), &fd));
        if (!find)
            return false;
        time = fd.ftLastWriteTime;
        return true;
    }
    WIN32_FIND_DATAW fd;
    Runtime::UniqueFind find(::FindFirstFileW(fileName.c_str(), &fd));
    if (!find)
        return false;
    time = fd.ftLastWriteTime;
    return true;
}

// An empty or oversized file, a short read or a failed allocation fails. The swap frees the buffer
// and leaves data empty.
bool LoadStrFromFile(const std::wstring& fileName, std::string& data) {
    data.clear();
    Runtime::UniqueFile file(OpenSymbolFile(fileName, true));
    if (!file)
        return false;
    bool ok = false;
    DWORD high = 0;
    const DWORD size = ::GetFileSize(file.Get(), &high);
    if (size != INVALID_FILE_SIZE && high == 0 && size > 0 && size <= CMaxSymbolFileSize) {
        try {
            data.resize(size);
            DWORD read = 0;
            ok = ::ReadFile(file.Get(), data.data(), size, &read, nullptr) && read == size;
        } catch (...) {
            ok = false;
        }
    }
    if (!ok)
        std::string().swap(data);
    return ok;
}

// A dot before the last separator belongs to a folder, so the extension is appended: "C:\a.b\prog"
// gives "C:\a.b\prog.map", while "prog.exe" gives "prog.map".
std::wstring ChangeFileExt(const std::wstring& fileName, const std::wstring& ext) {
    const size_t slash = fileName.find_last_of(L"\\/:");
    const size_t dot = fileName.rfind(L'.');
    if (dot == std::wstring::npos || (slash != std::wstring::npos && dot < slash))
        return fileName + ext;
    return fileName.substr(0, dot) + ext;
}

std::wstring FileNameWithoutPath(const std::wstring& name) {
    const size_t slash = name.find_last_of(L"\\/:");
    return slash == std::wstring::npos ? name : name.substr(slash + 1);
}

// The file and mapping handles close when the constructor ends, and the view stays readable until
// the destructor unmaps it. size_ is set only when a view exists.
TMappedSymbolFile::TMappedSymbolFile(const std::wstring& fileName, bool shareWrite) {
    Runtime::UniqueFile file(OpenSymbolFile(fileName, shareWrite));
    if (!file)
        return;
    DWORD high = 0;
    const DWORD size = ::GetFileSize(file.Get(), &high);
    if (size == INVALID_FILE_SIZE || high != 0 || size == 0 || size > CMaxSymbolFileSize)
        return;
    Runtime::UniqueKernelHandle mapping(::CreateFileMappingA(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping)
        return;
    data_ = static_cast<const uint8_t*>(::MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0));
    size_ = data_ ? size : 0;
}

TMappedSymbolFile::~TMappedSymbolFile() {
    if (data_)
        ::UnmapViewOfFile(data_);
}

bool TByteArea::U8(size_t offset, uint8_t& v) const {
    if (!Has(offset, 1))
        return false;
    v = data_[offset];
    return true;
}

bool TByteArea::U16(size_t offset, uint16_t& v) const {
    if (!Has(offset, 2))
        return false;
    v = static_cast<uint16_t>(data_[offset] | data_[offset + 1] << 8);
    return true;
}

// The top byte is widened before the 24-bit shift so it cannot reach an int's sign bit. Example:
// bytes 78 56 34 12 give 0x12345678.
bool TByteArea::U32(size_t offset, uint32_t& v) const {
    if (!Has(offset, 4))
        return false;
    v = data_[offset] | data_[offset + 1] << 8 | data_[offset + 2] << 16 |
        static_cast<uint32_t>(data_[offset + 3]) << 24;
    return true;
}

// A range that doesn't fit yields an empty area, never a partial one.
TByteArea TByteArea::Sub(size_t offset, size_t size) const {
    return Has(offset, size) ? TByteArea(data_ + offset, size) : TByteArea();
}

std::wstring SymbolText(const uint8_t* bytes, size_t size) {
    return DecodeUtf8(std::string(reinterpret_cast<const char*>(bytes), size));
}
