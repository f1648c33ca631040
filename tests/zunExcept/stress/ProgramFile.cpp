/*
 * Builds a copy of a loaded module's file laid out as its sections sit in memory, so loaded
 * addresses can be compared with the file's bytes. The constructor reads the file, checks the DOS
 * and 32-bit NT headers, copies each section's raw bytes to its RVA and records the load shift.
 * Any failed check leaves the image empty, which Loaded reports. BytesAt and AddressAt subtract
 * the loaded base to find the RVA and answer from that copy.
 */
#include "ProgramFile.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

TModuleFile::TModuleFile(HMODULE module) : base_(reinterpret_cast<uintptr_t>(module)) {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(module, path, MAX_PATH);
    // A count of MAX_PATH means the path was cut short.
    if (!n || n >= MAX_PATH)
        return;
    HANDLE f =
        ::CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return;
    std::vector<uint8_t> file(::GetFileSize(f, nullptr));
    DWORD got = 0;
    const bool read = ::ReadFile(f, file.data(), static_cast<DWORD>(file.size()), &got, nullptr) && got == file.size();
    ::CloseHandle(f);
    if (!read || file.size() < sizeof(IMAGE_DOS_HEADER))
        return;
    IMAGE_DOS_HEADER dos;
    std::memcpy(&dos, file.data(), sizeof dos);
    IMAGE_NT_HEADERS32 nt;
    if (dos.e_lfanew <= 0 || file.size() < static_cast<size_t>(dos.e_lfanew) + sizeof nt)
        return;
    std::memcpy(&nt, file.data() + dos.e_lfanew, sizeof nt);
    // The 256 MiB cap bounds the image allocation below.
    if (nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.SizeOfImage > (256u << 20))
        return;
    // Loaded at 0x500000 with preferred base 0x400000 gives 0x100000; a lower load wraps in
    // unsigned arithmetic and still adds back correctly.
    shift_ = static_cast<uint32_t>(base_) - nt.OptionalHeader.ImageBase;
    const size_t sections = static_cast<size_t>(dos.e_lfanew) + offsetof(IMAGE_NT_HEADERS32, OptionalHeader) +
                            nt.FileHeader.SizeOfOptionalHeader;
    std::vector<uint8_t> image(nt.OptionalHeader.SizeOfImage);
    for (int i = 0; i < nt.FileHeader.NumberOfSections; ++i) {
        IMAGE_SECTION_HEADER s;
        if (file.size() < sections + (i + 1) * sizeof s)
            return;
        std::memcpy(&s, file.data() + sections + i * sizeof s, sizeof s);
        const size_t size =
            std::min<size_t>(s.SizeOfRawData, s.Misc.VirtualSize ? s.Misc.VirtualSize : s.SizeOfRawData);
        if (s.PointerToRawData + size > file.size() || s.VirtualAddress + size > image.size())
            return;
        std::memcpy(image.data() + s.VirtualAddress, file.data() + s.PointerToRawData, size);
    }
    // Set only after every section fits, so an early return leaves Loaded false.
    image_ = std::move(image);
}

std::vector<uint8_t> TModuleFile::BytesAt(const void* at, size_t count) const {
    const uintptr_t rva = reinterpret_cast<uintptr_t>(at) - base_;
    // An address below the base wraps to a huge RVA and is refused; comparing against size minus
    // rva avoids overflowing rva plus count.
    if (rva >= image_.size() || count > image_.size() - rva)
        return {};
    return std::vector<uint8_t>(image_.begin() + rva, image_.begin() + rva + count);
}

std::optional<uint32_t> TModuleFile::AddressAt(const void* at) const {
    const std::vector<uint8_t> bytes = BytesAt(at, 4);
    if (bytes.size() != 4)
        return std::nullopt;
    uint32_t v;
    std::memcpy(&v, bytes.data(), 4);
    // A file value of 0x401234 with shift 0x100000 becomes 0x501234.
    return v + shift_;
}
