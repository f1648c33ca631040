// Peer of check_file_crc.py:
//   FileCheckTool sum <file>...   one line per file: "<stored> <computed> <state>" (hex; state 0 no check,
//                                 1 intact, 2 damaged), the sum by CalcCheckSum over the file's bytes
//   FileCheckTool init            the library's start-up with the message box written to stdout instead
//   FileCheckTool calibrate       "same" when calibrating the program leaves its header as in its file
//   FileCheckTool bench <file> <n>  milliseconds of n sums of the file
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptFileCheck.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// The whole file is read only if it is under 256 MiB, which also keeps the DWORD cast of the size
// exact. An empty file succeeds without calling ReadFile. The handle is closed on every path after
// a successful open.
bool ReadWhole(const wchar_t* name, std::vector<uint8_t>& bytes) {
    HANDLE f = CreateFileW(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return false;
    LARGE_INTEGER size{};
    bool ok = GetFileSizeEx(f, &size) && size.QuadPart < (256 << 20);
    if (ok) {
        bytes.resize(static_cast<size_t>(size.QuadPart));
        DWORD got = 0;
        ok = bytes.empty() ||
             (ReadFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &got, nullptr) && got == bytes.size());
    }
    CloseHandle(f);
    return ok;
}

// When FindCheckSumField finds no field, stored stays 0 and the sum is 0. Otherwise the tail after
// the 4-byte field continues the sum of the bytes before it, and the file length is added, as in
// the tests' reference sum.
uint32_t FullSum(const std::vector<uint8_t>& b, uint32_t& stored) {
    size_t field = 0;
    stored = 0;
    if (!FindCheckSumField(b.data(), b.size(), field))
        return 0;
    std::memcpy(&stored, &b[field], 4);
    const uint16_t sum = CalcCheckSum(b.data() + field + 4, b.size() - field - 4, CalcCheckSum(b.data(), field, 0));
    return sum + static_cast<uint32_t>(b.size());
}

void PrintBox(const std::wstring& text, const std::wstring& caption) {
    // The output is flushed at once, so a reader on a pipe sees each line before the process goes
    // on or exits.
    std::printf("box [%s] [%s]\n", EncodeUtf8(text).c_str(), EncodeUtf8(caption).c_str());
    std::fflush(stdout);
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    // Exit codes are 0 for success, 1 when calibration changes the header, 2 for an unknown mode
    // or a bench without its arguments, and 3 when a file cannot be read.
    const std::wstring mode = argc > 1 ? argv[1] : L"";
    if (mode == L"sum") {
        for (int i = 2; i < argc; ++i) {
            std::vector<uint8_t> b;
            // An unreadable file stops the run; lines for earlier files have already been printed.
            if (!ReadWhole(argv[i], b))
                return 3;
            uint32_t stored = 0;
            const uint32_t sum = FullSum(b, stored);
            std::printf("%08lx %08lx %d\n", static_cast<unsigned long>(stored), static_cast<unsigned long>(sum),
                        static_cast<int>(CheckImageFile(argv[i])));
        }
        return 0;
    }
    if (mode == L"init") {
        // The hook is set before ZunExceptInit so that any message box during start-up is printed
        // instead.
        ZunMessageBoxHook = &PrintBox;
        ZunExceptInit();
        std::printf("started\n");
        std::fflush(stdout);
        ZunExceptDone();
        return 0;
    }
    if (mode == L"calibrate") {
        wchar_t path[MAX_PATH];
        GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::vector<uint8_t> file;
        // The 0x400-byte minimum guarantees that e_lfanew at 0x3C can be read.
        if (!ReadWhole(path, file) || file.size() < 0x400)
            return 3;
        InitHInstance();
        CalibrateModules();
        const auto* base = reinterpret_cast<const uint8_t*>(GetModuleHandleW(nullptr));
        LONG lfanew = 0;
        std::memcpy(&lfanew, &file[0x3C], 4);
        // The same offset is used for the mapped image and the file, because the loader maps the
        // headers at the start of the image.
        const size_t at = lfanew + offsetof(IMAGE_NT_HEADERS32, OptionalHeader);
        // The offset must be positive, and the whole optional header must fit in the file.
        if (lfanew <= 0 || at + sizeof(IMAGE_OPTIONAL_HEADER32) > file.size())
            return 3;
        IMAGE_OPTIONAL_HEADER32 mem, disk;
        std::memcpy(&mem, base + at, sizeof mem);
        std::memcpy(&disk, &file[at], sizeof disk);
        // The loader rebases ImageBase only on relocation; the fields the resource sets are compared.
        const bool same = mem.BaseOfCode == disk.BaseOfCode && mem.BaseOfData == disk.BaseOfData &&
                          mem.SizeOfCode == disk.SizeOfCode &&
                          mem.SizeOfInitializedData == disk.SizeOfInitializedData &&
                          mem.SizeOfUninitializedData == disk.SizeOfUninitializedData;
        std::printf("%s %08lx %08lx %08lx %08lx %08lx\n", same ? "same" : "differs",
                    static_cast<unsigned long>(mem.BaseOfCode), static_cast<unsigned long>(mem.BaseOfData),
                    static_cast<unsigned long>(mem.SizeOfCode), static_cast<unsigned long>(mem.SizeOfInitializedData),
                    static_cast<unsigned long>(mem.SizeOfUninitializedData));
        return same ? 0 : 1;
    }
    if (mode == L"bench" && argc > 3) {
        std::vector<uint8_t> b;
        if (!ReadWhole(argv[2], b))
            return 3;
        const int n = _wtoi(argv[3]);
        LARGE_INTEGER f, t0, t1;
        QueryPerformanceFrequency(&f);
        QueryPerformanceCounter(&t0);
        uint32_t stored = 0, sum = 0;
        for (int i = 0; i < n; ++i)
            sum ^= FullSum(b, stored);
        QueryPerformanceCounter(&t1);
        // Milliseconds are the counter ticks times 1000 divided by the counter frequency.
        std::printf("%.3f %08lx\n", 1000.0 * (t1.QuadPart - t0.QuadPart) / f.QuadPart, static_cast<unsigned long>(sum));
        return 0;
    }
    return 2;
}
