/*
 * Reads the PE headers and export table of a loaded module straight from memory. It uses them to
 * find exports by name or ordinal, follow forwarders, map an address back to its export name, and
 * turn RVAs into file offsets. TExports loads the export directory and reads the tables through a
 * TReadable region cache, so a bad pointer gives a failure instead of a fault. ProcAddress finds a
 * name by the loader's binary search and can confirm the entry through CheckProcAddress or the
 * module's file. It resolves the entry with ExportToFuncAt and falls back to GetProcAddress when
 * nothing is found. Forwarder chains recurse through ProcAddress up to a depth limit.
 */
#include "zunExcept/support/zunTools.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunToolsInternal.h"

using namespace zunToolsDetail;

namespace {

// One module's export directory, its data directory entry, the image size and a cache of readable
// regions. Load must succeed before the other members are used, and each table read is first
// checked against the directory's counts.
struct TExports {
    const uint8_t* base = nullptr;
    TImageExportDirectory dir{};
    IMAGE_DATA_DIRECTORY range{};
    DWORD sizeOfImage = 0;
    TReadable readable;

    // Fails without NT headers or an export entry. range keeps the directory's RVA and size, which
    // bound where forwarder strings lie.
    bool Load(HMODULE module) {
        base = reinterpret_cast<const uint8_t*>(module);
        const TImageNtHeaders32* nt = GetImageNtHeaders(module);
        if (!nt || !DataDirectory(nt, IMAGE_DIRECTORY_ENTRY_EXPORT, range))
            return false;
        sizeOfImage = GetSizeOfImage(nt);
        return readable.Read(base + range.VirtualAddress, dir);
    }
    bool Function(DWORD index, DWORD& rva) {
        // AddressOfFunctions holds 4-byte RVAs indexed from zero, that is, by ordinal minus Base.
        return index < dir.NumberOfFunctions && readable.Read(At(base, dir.AddressOfFunctions + 4ull * index), rva);
    }
    bool NameOrdinal(DWORD index, WORD& ordinal) {
        // 2-byte entries that run parallel to the name table and give each name's function index.
        return index < dir.NumberOfNames && readable.Read(At(base, dir.AddressOfNameOrdinals + 2ull * index), ordinal);
    }
    // Reads the name's RVA, then its zero-terminated text up to ReadText's default length.
    bool Name(DWORD index, std::string& name) {
        DWORD rva;
        return index < dir.NumberOfNames && readable.Read(At(base, dir.AddressOfNames + 4ull * index), rva) &&
               readable.ReadText(reinterpret_cast<const char*>(At(base, rva)), name);
    }
};

constexpr int CMaxForwards = 8;  // a forwarder chain longer than this (or a cycle) resolves to nil

void* ProcAddress(HMODULE module, const char* name, bool doubleCheck, int depth);

// Turns a function RVA into an address. An RVA outside the export directory's range points into
// the image itself, while one inside the range is a forwarder string, resolved in an already
// loaded module.
void* ExportToFuncAt(HMODULE module, DWORD rva, int depth) {
    TExports ex;
    // An entry pointing outside the image is damage, not an address to hand out.
    if (!rva || !ex.Load(module) || rva >= ex.sizeOfImage)
        return nullptr;
    const uint8_t* base = ex.base;
    // Inside [VirtualAddress, VirtualAddress + Size) means a forwarder. Testing by subtraction
    // avoids overflowing the sum.
    if (rva < ex.range.VirtualAddress || rva - ex.range.VirtualAddress >= ex.range.Size)
        return const_cast<uint8_t*>(At(base, rva));
    // A forwarder "Module.Name".
    std::string text;
    // Past the depth limit resolution stops. The forwarder text is read up to 512 characters.
    if (depth >= CMaxForwards || !ex.readable.ReadText(reinterpret_cast<const char*>(At(base, rva)), text, 512))
        return nullptr;
    const size_t dot = text.find('.');
    if (dot == std::string::npos)
        return nullptr;
    // Only an already loaded module is used and no load is started, so a forwarder to an unloaded
    // module gives null.
    HMODULE target = GetModuleHandleA(text.substr(0, dot).c_str());
    if (!target)
        return nullptr;
    // The text after the first dot is the export name, looked up without the double check.
    // "NTDLL.RtlAllocateHeap" looks up "RtlAllocateHeap" in NTDLL.
    return ProcAddress(target, text.c_str() + dot + 1, false, depth + 1);
}

// The double check: the function entry read from the module's file, when the file's export directory agrees.
bool FileFunctionRva(HMODULE module, const TExports& ex, WORD ordinal, DWORD& rva) {
    const TImageNtHeaders32* nt = GetImageNtHeaders(module);
    if (!nt)
        return false;
    // When NeedModuleFileMapEx is set, its view is used and left mapped. Otherwise this function
    // maps the file itself and unmaps it before returning.
    const bool ownView = !NeedModuleFileMapEx;
    void* view = ownView ? NeedModuleFileMap(module) : NeedModuleFileMapEx(module);
    if (!view)
        return false;
    bool ok = false;
    TReadable readable;
    TImageExportDirectory fileDir;
    // The file's directory must match the in-memory one on both table RVAs, or the file is not
    // taken as the same image.
    if (readable.Read(At(view, VirtualToRaw(nt, ex.range.VirtualAddress)), fileDir) &&
        fileDir.AddressOfNames == ex.dir.AddressOfNames && fileDir.AddressOfFunctions == ex.dir.AddressOfFunctions) {
        DWORD fileRva;
        // The in-memory section table converts the RVAs to file offsets. rva is written only when
        // this read succeeds.
        if (readable.Read(At(view, VirtualToRaw(nt, ex.dir.AddressOfFunctions) + 4ull * ordinal), fileRva)) {
            rva = fileRva;
            ok = true;
        }
    }
    if (ownView)
        UnmapViewOfFile(view);
    return ok;
}

// Compares the export name at rva with `name` as the loader does (unsigned bytes, shorter first); false when the
// text leaves the image or cannot be read up to the first difference.
bool CompareExportName(TExports& ex, DWORD rva, const char* name, size_t nameLen, int& order) {
    if (rva >= ex.sizeOfImage)
        return false;
    const uint8_t* text = ex.base + rva;
    const size_t avail = ex.sizeOfImage - rva;
    // Reads at most the name's length plus its terminator, cut at the image end, so the name "Foo"
    // compares up to 4 bytes.
    const size_t span = std::min(avail, nameLen + 1);
    // One range check comes first. If the span crosses unreadable memory, each byte is checked on
    // its own, so a difference found before the bad part still gives an order.
    const bool whole = ex.readable.Check(text, static_cast<uint32_t>(span));
    for (size_t i = 0; i < span; ++i) {
        if (!whole && !ex.readable.Check(text + i, 1))
            return false;
        const uint8_t a = text[i], b = static_cast<uint8_t>(name[i]);
        if (a != b) {
            order = a < b ? -1 : 1;
            return true;
        }
    }
    // Every byte in the span matched, but the span stopped before the terminator's position.
    if (span <= nameLen)
        return false;  // ran out of the image inside the name
    order = 0;
    return true;
}

// The first index of `name` in the export name table: a binary search over the sorted table, as the loader does;
// after a miss one linear pass, which finds the name in a table that is not sorted. The tables are checked
// readable once, and the texts through the region cache.
bool FindExportName(TExports& ex, const char* name, DWORD& index) {
    const DWORD count = ex.dir.NumberOfNames;
    const uint64_t namesEnd = uint64_t{ex.dir.AddressOfNames} + 4ull * count;
    const uint64_t ordinalsEnd = uint64_t{ex.dir.AddressOfNameOrdinals} + 2ull * count;
    // Both tables must lie inside the image and be readable. After this check the name RVAs are
    // copied without further checks.
    if (!count || namesEnd > ex.sizeOfImage || ordinalsEnd > ex.sizeOfImage ||
        !ex.readable.Check(ex.base + ex.dir.AddressOfNames, 4 * count) ||
        !ex.readable.Check(ex.base + ex.dir.AddressOfNameOrdinals, 2 * count))
        return false;
    const uint8_t* names = ex.base + ex.dir.AddressOfNames;
    const size_t nameLen = std::strlen(name);
    auto compare = [&](DWORD i, int& order) {
        DWORD rva;
        std::memcpy(&rva, names + 4ull * i, 4);
        return CompareExportName(ex, rva, name, nameLen, order);
    };
    // A lower-bound search: it ends at the first entry not less than the name, so duplicate names
    // give the first index.
    DWORD lo = 0, hi = count;
    bool searchable = true;
    while (lo < hi) {
        const DWORD mid = lo + (hi - lo) / 2;
        int order;
        // Any unreadable entry stops the sorted search, leaving only the linear pass.
        if (!compare(mid, order)) {
            searchable = false;
            break;
        }
        if (order < 0)
            lo = mid + 1;
        else
            hi = mid;
    }
    int order;
    // lo equal to count means the name sorts after every entry.
    if (searchable && lo < count && compare(lo, order) && order == 0) {
        index = lo;
        return true;
    }
    // This pass also runs after a clean binary-search miss, so it catches tables that are not
    // sorted.
    for (DWORD i = 0; i < count; ++i)
        if (compare(i, order) && order == 0) {
            index = i;
            return true;
        }
    return false;
}

// The name lookup behind GetImageProcAddress. A null module or name gives null without calling
// GetProcAddress.
void* ProcAddress(HMODULE module, const char* name, bool doubleCheck, int depth) {
    if (!module || !name)
        return nullptr;
    void* result = nullptr;
    bool found = false;
    TExports ex;
    DWORD i;
    if (ex.Load(module) && FindExportName(ex, name, i)) {
        WORD ordinal;
        DWORD rva;
        if (ex.NameOrdinal(i, ordinal) && ex.Function(ordinal, rva)) {
            found = true;
            bool confirmed = false;
            // The entry is checked again when the caller asks, or when its RVA lies past the
            // image. The CheckProcAddress hook tries the resolved address first. If that does not
            // confirm it, the entry is read from the file, which replaces rva only when the file
            // agrees.
            if (doubleCheck || rva > ex.sizeOfImage) {
                if (CheckProcAddress) {
                    void* address = ExportToFuncAt(module, rva, depth);
                    confirmed = CheckProcAddress(module, name, address);
                    if (confirmed)
                        result = address;
                }
                if (!confirmed)
                    FileFunctionRva(module, ex, ordinal, rva);
            }
            if (!confirmed)
                result = ExportToFuncAt(module, rva, depth);
        }
    }
    // When the lookup here finds nothing or resolves to null, the system's GetProcAddress gives
    // the result.
    if (!found || !result)
        result = reinterpret_cast<void*>(GetProcAddress(module, name));
    return result;
}

}  // namespace

// ---- PE readers -------------------------------------------------------------------------------------------

bool FindModule(const void* address, HMODULE& module, std::string& fileName) {
    // The allocation base of the committed region that holds the address becomes the module
    // handle. module keeps that base even when reading the file name then fails.
    module = nullptr;
    fileName.clear();
    MEMORY_BASIC_INFORMATION mbi{};
    if (VirtualQuery(address, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT || !mbi.AllocationBase)
        return false;
    module = static_cast<HMODULE>(mbi.AllocationBase);
    if (IsWin9x()) {
        char name[MAX_PATH + 1] = {};
        // Names are read into a MAX_PATH buffer. Outside the 9x line the wide name is converted to
        // ANSI.
        const DWORD n = GetModuleFileNameA(module, name, MAX_PATH);
        if (!n)
            return false;
        fileName.assign(name, n);
    } else {
        wchar_t name[MAX_PATH + 1] = {};
        const DWORD n = GetModuleFileNameW(module, name, MAX_PATH);
        if (!n)
            return false;
        fileName = WideToAnsi(std::wstring(name, n));
    }
    return true;
}

// Checks the DOS magic, follows the new-header offset stored at CENEWHDR, and checks the PE
// signature, guarding each read with IsBadReadPtr2. A PE32+ image must also have its larger header
// readable.
TImageNtHeaders32* GetImageNtHeaders(HMODULE module) {
    const uint8_t* base = reinterpret_cast<const uint8_t*>(module);
    if (!base || IsBadReadPtr2(base, 2))
        return nullptr;
    WORD magic;
    std::memcpy(&magic, base, 2);
    LONG newHeader;
    if (magic != CEMAGIC || IsBadReadPtr2(base + CENEWHDR, 4))
        return nullptr;
    std::memcpy(&newHeader, base + CENEWHDR, 4);
    // A negative new-header offset is rejected.
    const uint8_t* nt = newHeader >= 0 ? At(base, static_cast<uint32_t>(newHeader)) : nullptr;
    if (!nt || IsBadReadPtr2(nt, sizeof(TImageNtHeaders32)))
        return nullptr;
    auto headers = reinterpret_cast<TImageNtHeaders32*>(const_cast<uint8_t*>(nt));
    if (headers->Signature != CPEMAGIC)
        return nullptr;
    if (Is64(headers) && IsBadReadPtr2(nt, sizeof(TImageNtHeaders64)))
        return nullptr;
    return headers;
}

// Address of the given data directory in the loaded image. It is null when the headers or the
// entry are missing or the entry's RVA is zero.
void* GetImageDataDirectory(HMODULE module, DWORD index) {
    IMAGE_DATA_DIRECTORY dir;
    if (!DataDirectory(GetImageNtHeaders(module), index, dir))
        return nullptr;
    return const_cast<uint8_t*>(At(module, dir.VirtualAddress));
}

TImageExportDirectory* GetImageExportDirectory(HMODULE module) {
    auto dir = static_cast<TImageExportDirectory*>(GetImageDataDirectory(module, IMAGE_DIRECTORY_ENTRY_EXPORT));
    // The directory itself must also be readable.
    return dir && !IsBadReadPtr2(dir, sizeof *dir) ? dir : nullptr;
}

DWORD GetSizeOfImage(const TImageNtHeaders32* headers) {
    if (!headers)
        return 0;
    // The two optional header layouts differ, so PE32+ images read SizeOfImage through the 64-bit
    // view.
    return Is64(headers) ? reinterpret_cast<const TImageNtHeaders64*>(headers)->OptionalHeader.SizeOfImage
                         : headers->OptionalHeader.SizeOfImage;
}

// Maps an RVA to a file offset using the section that starts at or below it and before the next
// section's start, which requires the section table to be in ascending order. RVAs below the first
// section, and every failure, come back unchanged.
DWORD VirtualToRaw(const TImageNtHeaders32* headers, DWORD rva) {
    if (!headers)
        return rva;
    // The section table follows the optional header (248 bytes from the headers for PE32, 264 for PE32+).
    const uint8_t* table =
        reinterpret_cast<const uint8_t*>(&headers->OptionalHeader) + headers->FileHeader.SizeOfOptionalHeader;
    const WORD count = headers->FileHeader.NumberOfSections;
    if (!count || IsBadReadPtr2(table, count * sizeof(IMAGE_SECTION_HEADER)))
        return rva;
    auto sections = reinterpret_cast<const IMAGE_SECTION_HEADER*>(table);
    for (WORD i = 0; i < count; ++i) {
        if (rva < sections[i].VirtualAddress)
            continue;
        // With sections at 0x1000 (raw 0x400) and 0x3000 (raw 0x2400), RVA 0x1234 becomes 0x1234 +
        // 0x400 - 0x1000 = 0x634.
        if (i + 1 == count || rva < sections[i + 1].VirtualAddress)
            return rva + sections[i].PointerToRawData - sections[i].VirtualAddress;
    }
    return rva;
}

// Maps the module's file read-only and returns the view, or null under Wine or on any failure.
// FileFunctionRva unmaps the view it gets from here.
void* NeedModuleFileMap(HMODULE module) {
    if (IsWine || !module)
        return nullptr;
    TFileHandle file;
    if (IsWin9x()) {
        char name[MAX_PATH + 1] = {};
        if (!GetModuleFileNameA(module, name, MAX_PATH))
            return nullptr;
        file.Reset(CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    } else {
        // A buffer of 32768 characters holds extended-length paths beyond MAX_PATH.
        std::vector<wchar_t> name(32768);
        if (!GetModuleFileNameW(module, name.data(), 32767))
            return nullptr;
        file.Reset(CreateFileW(name.data(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    }
    if (!file)
        return nullptr;
    TKernelHandle map(CreateFileMappingA(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!map)
        return nullptr;
    return MapViewOfFile(map.Get(), FILE_MAP_READ, 0, 0, 0);
}

void* ExportToFunc(HMODULE module, DWORD rva) {
    return ExportToFuncAt(module, rva, 0);
}

void* GetImageProcAddress(HMODULE module, const char* name, bool doubleCheck) {
    return ProcAddress(module, name, doubleCheck, 0);
}

// Ordinal lookup: the table index is the ordinal minus Base, so with Base 1, ordinal 5 reads entry
// 4. Ordinals below Base, indexes out of range and zero entries give null.
void* GetImageProcAddress(HMODULE module, DWORD ordinal) {
    TExports ex;
    if (!module || !ex.Load(module))
        return nullptr;
    // The subtraction can wrap for an ordinal below Base, but the test that follows rejects that
    // case before index is used.
    const DWORD index = ordinal - ex.dir.Base;
    DWORD rva;
    if (ordinal < ex.dir.Base || !ex.Function(index, rva) || !rva)
        return nullptr;
    return ExportToFunc(module, rva);
}

// Reverse lookup: finds the first function entry equal to the address's RVA, then the first name
// whose ordinal points to it. An export without a name becomes "#" followed by its ordinal.
std::string GetImageProcName(HMODULE module, const void* address, bool unmangle) {
    TExports ex;
    if (!module || !ex.Load(module))
        return {};
    const uintptr_t a = reinterpret_cast<uintptr_t>(address), base = reinterpret_cast<uintptr_t>(module);
    // The address must lie above the base and within 32 bits of it to be a valid RVA.
    if (a <= base || a - base > 0xFFFFFFFFu)
        return {};
    const DWORD target = static_cast<DWORD>(a - base);
    std::string name;
    for (DWORD i = 0; i < ex.dir.NumberOfFunctions; ++i) {
        DWORD rva;
        // An unreadable function table ends the search with an empty result.
        if (!ex.Function(i, rva))
            return {};
        if (rva != target)
            continue;
        for (DWORD j = 0; j < ex.dir.NumberOfNames; ++j) {
            WORD ordinal;
            if (!ex.NameOrdinal(j, ordinal))
                break;
            if (ordinal == i) {
                ex.Name(j, name);
                break;
            }
        }
        if (name.empty())
            name = "#" + IntToStrExA(ex.dir.Base + i);
        break;
    }
    if (unmangle && !name.empty()) {
        std::string unit, routine = name;
        // Joins the unit and routine that UnmangleA gives with a dot. The name stays as read when
        // UnmangleA fails.
        if (UnmangleA(routine, unit))
            name = unit + "." + routine;
    }
    return name;
}

std::wstring GetImageProcNameW(HMODULE module, const void* address, bool unmangle) {
    return AnsiToWide(GetImageProcName(module, address, unmangle));
}
