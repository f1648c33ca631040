// The outside driver: starts a program, and at each step it signals reads given code ranges of its modules with
// ReadProcessMemory, then lets it go on. The ranges and the comparison with objdump and nm are check_sites.py's.
// Usage: SitesReader.exe <ranges file> <output file> <program> [arguments...]
//   ranges file, one a line: <module file name>|<label>|<rva hex>|<length>
//   output: per step "<step>|<module>|<label>|<load base hex>|<bytes hex>" ("-" for a module not loaded, "!" for a
//   failed read), then "exit|<code>"; a step that does not come within the time limit ends the program.
#include <windows.h>
// needs windows.h first
#include <psapi.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

constexpr size_t kMaxRanges = 256;
constexpr unsigned kMaxLength = 4096;
constexpr DWORD kStepLimitMs = 60000;

struct TRange {
    std::wstring module;
    std::string label;
    uint32_t rva;
    unsigned length;
};

// Each line is checked whole; a malformed one refuses the file.
bool ReadRanges(const wchar_t* path, std::vector<TRange>& ranges) {
    FILE* f = _wfopen(path, L"r");
    if (!f)
        return false;
    char line[512];
    bool ok = true;
    while (ok && std::fgets(line, sizeof line, f)) {
        std::string s(line);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
            s.pop_back();
        if (s.empty())
            continue;
        const size_t a = s.find('|'), b = a == std::string::npos ? a : s.find('|', a + 1),
                     c = b == std::string::npos ? b : s.find('|', b + 1);
        if (c == std::string::npos || ranges.size() == kMaxRanges) {
            ok = false;
            break;
        }
        char* end = nullptr;
        const unsigned long rva = std::strtoul(s.c_str() + b + 1, &end, 16);
        const unsigned long length = std::strtoul(s.c_str() + c + 1, nullptr, 10);
        if (length == 0 || length > kMaxLength || rva > 0x7FFFFFFFul) {
            ok = false;
            break;
        }
        const std::string module = s.substr(0, a);
        ranges.push_back({std::wstring(module.begin(), module.end()), s.substr(a + 1, b - a - 1),
                          static_cast<uint32_t>(rva), static_cast<unsigned>(length)});
    }
    std::fclose(f);
    return ok && !ranges.empty();
}

// The load base of the module of that file name in the process, or 0.
uint32_t ModuleBase(HANDLE process, const std::wstring& name) {
    HMODULE modules[512];
    DWORD needed = 0;
    if (!::EnumProcessModules(process, modules, sizeof modules, &needed))
        return 0;
    const DWORD count = needed / sizeof(HMODULE) < 512 ? needed / sizeof(HMODULE) : 512;
    for (DWORD i = 0; i < count; ++i) {
        wchar_t base[MAX_PATH];
        if (::GetModuleBaseNameW(process, modules[i], base, MAX_PATH) && lstrcmpiW(base, name.c_str()) == 0)
            return reinterpret_cast<uint32_t>(modules[i]);
    }
    return 0;
}

void ReadStep(FILE* out, int step, HANDLE process, const std::vector<TRange>& ranges) {
    for (const TRange& r : ranges) {
        const std::string module(r.module.begin(), r.module.end());
        const uint32_t base = ModuleBase(process, r.module);
        std::fprintf(out, "%d|%s|%s|%08x|", step, module.c_str(), r.label.c_str(), base);
        std::vector<uint8_t> bytes(r.length);
        SIZE_T read = 0;
        if (!base) {
            std::fputs("-", out);
        } else if (!::ReadProcessMemory(process, reinterpret_cast<void*>(base + r.rva), bytes.data(), r.length,
                                        &read) ||
                   read != r.length) {
            std::fputs("!", out);
        } else {
            for (uint8_t b : bytes)
                std::fprintf(out, "%02x", b);
        }
        std::fputs("\n", out);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: SitesReader <ranges> <output> <program> [arguments...]\n");
        return 2;
    }
    std::vector<TRange> ranges;
    if (!ReadRanges(argv[1], ranges)) {
        std::fprintf(stderr, "ranges file refused\n");
        return 2;
    }
    const std::wstring prefix = L"zunSitesReader" + std::to_wstring(::GetCurrentProcessId());
    HANDLE ready = ::CreateEventW(nullptr, FALSE, FALSE, (prefix + L"-ready").c_str());
    HANDLE next = ::CreateEventW(nullptr, FALSE, FALSE, (prefix + L"-next").c_str());
    std::wstring command = L"\"" + std::wstring(argv[3]) + L"\" " + prefix;
    for (int i = 4; i < argc; ++i)
        command += L" " + std::wstring(argv[i]);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!ready || !next ||
        !::CreateProcessW(argv[3], command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        std::fprintf(stderr, "cannot start the program (%lu)\n", ::GetLastError());
        return 2;
    }
    FILE* out = _wfopen(argv[2], L"w");
    if (!out) {
        ::TerminateProcess(pi.hProcess, 3);
        return 2;
    }
    int rc = 0;
    for (int step = 0;; ++step) {
        const HANDLE waits[2] = {ready, pi.hProcess};
        const DWORD w = ::WaitForMultipleObjects(2, waits, FALSE, kStepLimitMs);
        if (w == WAIT_OBJECT_0 + 1)
            break;
        if (w != WAIT_OBJECT_0) {
            std::fprintf(stderr, "step %d did not come\n", step);
            ::TerminateProcess(pi.hProcess, 3);
            rc = 1;
            break;
        }
        ReadStep(out, step, pi.hProcess, ranges);
        std::fflush(out);
        ::SetEvent(next);
    }
    DWORD code = 0;
    if (::WaitForSingleObject(pi.hProcess, kStepLimitMs) != WAIT_OBJECT_0)
        ::TerminateProcess(pi.hProcess, 3);
    ::GetExitCodeProcess(pi.hProcess, &code);
    std::fprintf(out, "exit|%lu\n", code);
    std::fclose(out);
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    ::CloseHandle(ready);
    ::CloseHandle(next);
    return rc;
}
