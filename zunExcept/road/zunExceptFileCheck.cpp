/*
 * Checks a PE image's stored checksum against one computed from its bytes, and rewrites
 * optional-header fields of loaded modules from their "CALIBRATE" resource. The byte helpers take
 * only a pointer and a size. CheckImageFile opens and maps a file for CheckImageSum, and
 * CheckFileCrc turns a damaged result into a message followed by the process's end or an
 * exception. ReadCalibration and CalibratedFields decode and interpret the resource,
 * CalibrateModule writes the header under a temporary page protection, and CalibrateModules picks
 * the modules.
 */
#include "zunExcept/road/zunExceptFileCheck.h"

#include <cstring>
#include <string>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunKernelCalls.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"
#include "zunExcept/support/zunTypes.h"

namespace {

// memcpy allows an unaligned read; the value comes in the machine's byte order, little-endian on
// Windows.
uint32_t ReadU32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// Assembled byte by byte: little-endian whatever the alignment.
uint16_t ReadU16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

// Files beyond this are not mapped whole for the check (the loader maps no image this large).
constexpr ULONGLONG MaxCheckedFile = 0x7FFFFFFF;

}  // namespace

// Each addition is folded at once, so the sum stays within 17 bits; e.g. 0xFFFF + 0x0002 = 0x10001
// folds to 0x0002.
uint16_t CalcCheckSum(const void* data, size_t size, uint32_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    uint32_t sum = seed;
    const size_t words = size / 2;
    for (size_t i = 0; i < words; ++i) {
        sum += ReadU16(p + 2 * i);
        sum = (sum >> 16) + (sum & 0xFFFF);
    }
    // The odd last byte counts as the low byte of a word whose high byte is zero.
    if (size & 1) {
        sum += p[size - 1];
        sum = (sum >> 16) + (sum & 0xFFFF);
    }
    // This last fold reduces a large seed when no words follow; e.g. seed 0x12345 with size 0
    // gives 0x2346.
    return static_cast<uint16_t>((sum >> 16) + (sum & 0xFFFF));
}

bool FindCheckSumField(const uint8_t* data, size_t size, size_t& offset) {
    if (!data || size < sizeof(IMAGE_DOS_HEADER) || ReadU16(data) != IMAGE_DOS_SIGNATURE)
        return false;
    // Raw from the file; the next checks keep every later read inside `size`.
    const uint32_t lfanew = ReadU32(data + offsetof(IMAGE_DOS_HEADER, e_lfanew));
    // Signature, file header and the optional header up to its CheckSum field and the field itself.
    const size_t field = offsetof(IMAGE_NT_HEADERS32, OptionalHeader) + offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum);
    // The field sits at 64 in both header kinds, so this one offset also serves PE32+ images.
    static_assert(offsetof(IMAGE_OPTIONAL_HEADER64, CheckSum) == offsetof(IMAGE_OPTIONAL_HEADER32, CheckSum));
    // Testing lfanew > size first keeps size - lfanew from wrapping; comparing the rest with field
    // + 4 (92 bytes) avoids adding to lfanew.
    if (lfanew > size || size - lfanew < field + 4)
        return false;
    const uint8_t* nt = data + lfanew;
    if (ReadU32(nt) != IMAGE_NT_SIGNATURE)
        return false;
    // The magic is the optional header's first word.
    const uint16_t magic = ReadU16(nt + offsetof(IMAGE_NT_HEADERS32, OptionalHeader));
    if (magic != IMAGE_NT_OPTIONAL_HDR32_MAGIC && magic != IMAGE_NT_OPTIONAL_HDR64_MAGIC)
        return false;
    offset = lfanew + field;
    return true;
}

TImageSum CheckImageSum(const uint8_t* data, size_t size, uint32_t* stored, uint32_t* computed) {
    size_t field = 0;
    if (!FindCheckSumField(data, size, field))
        return TImageSum::noCheck;
    const uint32_t want = ReadU32(data + field);
    if (stored)
        *stored = want;
    // A stored 0 means the image carries no checksum; `computed` is left unset then.
    if (want == 0)
        return TImageSum::noCheck;
    // The sum skips the 4-byte field: the bytes before it, then those after it, the first sum
    // passed on as seed.
    uint32_t sum = CalcCheckSum(data, field, 0);
    sum = CalcCheckSum(data + field + 4, size - field - 4, sum);
    // The folded 16-bit sum plus the file size; e.g. 0x1234 with size 0x3000 gives 0x4234.
    const uint32_t got = sum + static_cast<uint32_t>(size);
    if (computed)
        *computed = got;
    return got == want ? TImageSum::intact : TImageSum::damaged;
}

TImageSum CheckImageFile(const wchar_t* fileName) {
    // Both sharing flags let the file open while another handle has it open for writing; on the 9x
    // line the name goes through ANSI.
    TFileHandle file(IsWin9x() ? ::CreateFileA(WideToAnsiEx(fileName).c_str(), GENERIC_READ,
                                               FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr)
                               : ::CreateFileW(fileName, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                               OPEN_EXISTING, 0, nullptr));
    if (!file)
        return TImageSum::noCheck;
    LARGE_INTEGER size{};
    // Empty, oversized or unmeasurable files stop here, so the size_t cast below stays in range.
    if (!ZeGetFileSizeEx(file.Get(), size) || size.QuadPart <= 0 ||
        static_cast<ULONGLONG>(size.QuadPart) > MaxCheckedFile)
        return TImageSum::noCheck;
    if (IsWin9x())
        NoteAnsiPath(apImageSum);
    TKernelHandle mapping(IsWin9x() ? ::CreateFileMappingA(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr)
                                    : ::CreateFileMappingW(file.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    if (!mapping)
        return TImageSum::noCheck;
    TMappedView view(::MapViewOfFile(mapping.Get(), FILE_MAP_READ, 0, 0, 0));
    if (!view)
        return TImageSum::noCheck;
    // The view holds the file's size as it was mapped; the mapping keeps the file from shrinking under it.
    return CheckImageSum(static_cast<const uint8_t*>(view.Get()), static_cast<size_t>(size.QuadPart));
}

int CheckFileCrc(HMODULE module) {
    const std::wstring fileName = ModuleName(module);
    // Only damaged reaches the message; noCheck and intact return 0.
    if (fileName.empty() || CheckImageFile(fileName.c_str()) != TImageSum::damaged)
        return 0;
    std::wstring message;
    if (mySettings)
        message = mySettings->GetBitFaultMsg();
    ZunMessageBox(message, L"", MB_ICONERROR);
    // A library that is part of the program file ends the process. Otherwise the settings are
    // released before the throw, and the message travels in UTF-8.
    if (HInstance == ::GetModuleHandleW(nullptr))
        ::ExitProcess(1);
    mySettings.Reset();
    throw ZunException(EncodeUtf8(message));
}

bool ReadCalibration(const void* data, size_t size, TCalibration& values) {
    // A failed load or lock gives null, and a failed SizeofResource gives 0; both are rejected
    // here.
    if (!data || size != sizeof(TCalibration))
        return false;
    std::memcpy(&values, data, sizeof values);
    return true;
}

bool CalibratedFields(const TCalibration& values,
                      bool ownModule,
                      uintptr_t moduleBase,
                      uintptr_t codeAnchor,
                      uintptr_t dataAnchor,
                      uint32_t& baseOfCode,
                      uint32_t& baseOfData) {
    // Bit 31 of codeOffset must be set exactly when the module is not the library's own.
    const bool foreign = (values.codeOffset & 0x80000000u) != 0;
    if (foreign == ownModule)
        return false;
    if (ownModule) {
        // The own module's offsets are relative to this code's anchors; e.g. base 0x400000, anchor
        // 0x401500 and offset 0x500 give BaseOfCode 0x1000.
        baseOfCode = static_cast<uint32_t>(codeAnchor - values.codeOffset - moduleBase);
        baseOfData = static_cast<uint32_t>(dataAnchor - moduleBase - (values.dataOffset & 0x7FFFFFFFu));
    } else {
        baseOfCode = values.codeOffset & 0x7FFFFFFFu;
        baseOfData = values.dataOffset & 0x7FFFFFFFu;
    }
    return true;
}

void CalibrateModule(HMODULE module) {
    if (!module)
        return;
    HRSRC info = ::FindResourceW(module, L"CALIBRATE", L"ZUN");
    if (!info)
        return;
    const DWORD size = ::SizeofResource(module, info);
    HGLOBAL loaded = ::LoadResource(module, info);
    const void* data = loaded ? ::LockResource(loaded) : nullptr;
    TCalibration values{};
    if (!ReadCalibration(data, size, values))
        return;
    // The anchors below lie in HInstance's module, so only that module counts as own.
    const bool own = module == HInstance;
    uint32_t baseOfCode = 0, baseOfData = 0;
    if (!CalibratedFields(values, own, reinterpret_cast<uintptr_t>(module), reinterpret_cast<uintptr_t>(&CalibrateCode),
                          reinterpret_cast<uintptr_t>(&CalibrateData), baseOfCode, baseOfData))
        return;
    TImageNtHeaders32* nt = GetImageNtHeaders(module);
    if (!nt)
        return;
    IMAGE_OPTIONAL_HEADER32* opt = &nt->OptionalHeader;
    // The 32-bit header type also serves PE32+: the fields written share their offsets, except
    // BaseOfData, which PE32+ lacks and is skipped.
    const bool wide = opt->Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    const SIZE_T headerSize = wide ? sizeof(IMAGE_OPTIONAL_HEADER64) : sizeof(IMAGE_OPTIONAL_HEADER32);
    DWORD old = 0;
    // Nothing is written unless the header page can be made writable; the old protection is
    // restored after the writes.
    if (!::VirtualProtect(opt, headerSize, PAGE_READWRITE, &old))
        return;
    opt->BaseOfCode = baseOfCode;
    if (!wide)
        opt->BaseOfData = baseOfData;
    opt->SizeOfCode = values.sizeOfCode;
    opt->SizeOfInitializedData = values.sizeOfInitializedData;
    opt->SizeOfUninitializedData = values.sizeOfUninitializedData;
    DWORD ignored = 0;
    ::VirtualProtect(opt, headerSize, old, &ignored);
    ::FlushInstructionCache(::GetCurrentProcess(), opt, headerSize);
}

// The program module first, then the library's when it differs. Of the rest, only names ending in
// ".bpl" (any case) are calibrated, and names shorter than four characters are skipped. Neither
// first module is done twice.
void CalibrateModules() {
    HMODULE program = ::GetModuleHandleW(nullptr);
    CalibrateModule(program);
    if (HInstance && HInstance != program)
        CalibrateModule(HInstance);
    for (const TModuleEntry& entry : GetModuleList()) {
        if (entry.handle == program || entry.handle == HInstance)
            continue;
        const std::wstring& name = entry.name;
        if (name.size() >= 4 && IsTextEqual(name.substr(name.size() - 4), std::wstring(L".bpl")))
            CalibrateModule(entry.handle);
    }
}
