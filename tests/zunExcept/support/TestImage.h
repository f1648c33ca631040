#pragma once
// Hand-built PE images in memory (image layout: RVA = offset) for the PE reader tests: headers, an export table
// and a one-entry resource tree, with the offsets of every record so that tests can damage them.
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

class TTestImage {
  public:
    static constexpr DWORD CFunctions = 0x2000;  // RVA of the first exported function

    // size bytes of committed read-write memory with MZ and PE32 headers (no sections) describing them.
    explicit TTestImage(DWORD size) : size_(size) {
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
        base_[0] = 'M';
        base_[1] = 'Z';
        const LONG lfanew = 0x80;
        std::memcpy(base_ + 0x3C, &lfanew, 4);
        IMAGE_NT_HEADERS32& nt = Nt();
        nt.Signature = IMAGE_NT_SIGNATURE;
        nt.FileHeader.Machine = IMAGE_FILE_MACHINE_I386;
        nt.FileHeader.SizeOfOptionalHeader = sizeof(IMAGE_OPTIONAL_HEADER32);
        nt.OptionalHeader.Magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC;
        nt.OptionalHeader.SizeOfImage = size;
        nt.OptionalHeader.SizeOfHeaders = 0x200;
        nt.OptionalHeader.NumberOfRvaAndSizes = IMAGE_NUMBEROF_DIRECTORY_ENTRIES;
    }
    ~TTestImage() { VirtualFree(base_, 0, MEM_RELEASE); }
    TTestImage(const TTestImage&) = delete;
    TTestImage& operator=(const TTestImage&) = delete;

    HMODULE Module() const { return reinterpret_cast<HMODULE>(base_); }
    uint8_t* Base() const { return base_; }
    IMAGE_NT_HEADERS32& Nt() const { return *reinterpret_cast<IMAGE_NT_HEADERS32*>(base_ + 0x80); }
    template <typename T>
    T& At(DWORD rva) const {
        return *reinterpret_cast<T*>(base_ + rva);
    }
    void SetDirectory(int index, DWORD rva, DWORD size) const {
        Nt().OptionalHeader.DataDirectory[index] = {rva, size};
    }
    bool Protect(DWORD rva, DWORD size, DWORD protect) const {
        DWORD old;
        return VirtualProtect(base_ + rva, size, protect, &old) != 0;
    }

    // Offsets (RVAs) of the records of a resource tree written by AddResource.
    struct TResourceLayout {
        DWORD root, rootEntry, typeDir, typeEntry, nameDir, langEntry, dataEntry, name;
    };
    // A tree at rva (0x80 bytes) holding one resource: type id, name (stored upper-case), language; its data entry
    // points at dataRva, where the bytes are copied.
    TResourceLayout AddResource(DWORD rva,
                                WORD type,
                                const wchar_t* name,
                                WORD lang,
                                DWORD dataRva,
                                const void* data,
                                DWORD size) const {
        TResourceLayout l{rva, rva + 0x10, rva + 0x18, rva + 0x28, rva + 0x30, rva + 0x40, rva + 0x48, rva + 0x58};
        SetDirectory(IMAGE_DIRECTORY_ENTRY_RESOURCE, rva, 0x80);
        At<IMAGE_RESOURCE_DIRECTORY>(l.root).NumberOfIdEntries = 1;
        Entry(l.rootEntry, type, IMAGE_RESOURCE_DATA_IS_DIRECTORY | (l.typeDir - rva));
        At<IMAGE_RESOURCE_DIRECTORY>(l.typeDir).NumberOfNamedEntries = 1;
        Entry(l.typeEntry, IMAGE_RESOURCE_NAME_IS_STRING | (l.name - rva),
              IMAGE_RESOURCE_DATA_IS_DIRECTORY | (l.nameDir - rva));
        At<IMAGE_RESOURCE_DIRECTORY>(l.nameDir).NumberOfIdEntries = 1;
        Entry(l.langEntry, lang, l.dataEntry - rva);
        At<IMAGE_RESOURCE_DATA_ENTRY>(l.dataEntry) = {dataRva, size, 0, 0};
        const WORD len = static_cast<WORD>(wcslen(name));
        At<WORD>(l.name) = len;
        for (WORD i = 0; i < len; ++i)
            At<wchar_t>(l.name + 2 + 2u * i) = static_cast<wchar_t>(towupper(name[i]));
        std::memcpy(base_ + dataRva, data, size);
        return l;
    }

    // An export table at rva holding `names` (in the given order; the loader expects them sorted) for functions
    // at rva CFunctions + index. The name table goes at tableRva, the texts at textRva; returns the end of the texts.
    DWORD AddExports(DWORD rva, const std::vector<std::string>& names, DWORD tableRva, DWORD textRva) const {
        const DWORD count = static_cast<DWORD>(names.size());
        IMAGE_EXPORT_DIRECTORY& dir = At<IMAGE_EXPORT_DIRECTORY>(rva);
        dir.Base = 1;
        dir.NumberOfFunctions = count;
        dir.NumberOfNames = count;
        dir.AddressOfNames = tableRva;
        dir.AddressOfNameOrdinals = tableRva + 4 * count;
        dir.AddressOfFunctions = tableRva + 6 * count;
        SetDirectory(IMAGE_DIRECTORY_ENTRY_EXPORT, rva, sizeof dir);
        DWORD text = textRva;
        for (DWORD i = 0; i < count; ++i) {
            At<DWORD>(dir.AddressOfNames + 4 * i) = text;
            At<WORD>(dir.AddressOfNameOrdinals + 2 * i) = static_cast<WORD>(i);
            At<DWORD>(dir.AddressOfFunctions + 4 * i) = CFunctions + i;
            std::memcpy(base_ + text, names[i].c_str(), names[i].size() + 1);
            text += static_cast<DWORD>(names[i].size() + 1);
        }
        return text;
    }

  private:
    void Entry(DWORD at, DWORD name, DWORD offset) const {
        At<DWORD>(at) = name;
        At<DWORD>(at + 4) = offset;
    }

    uint8_t* base_;
    DWORD size_;
};
