// Helper of the header check: "parent <dir>" starts "child <dir>" and writes the child's process id from
// CreateProcess, its executable and its command line to <dir>/pid.txt; the child writes its report header to
// <dir>/header.txt (UTF-8), then figures found with other calls than the header's to <dir>/facts.txt, and the
// header of a second record, made after committing a known amount of memory, to <dir>/header2.txt.
// "bench <n>" prints the mean time to fill the header of a fresh record.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/support/zunStrings.h"

namespace {

TIntfPtr<TIZEException> FreshRecord() {
    TZEExceptFacts facts;
    facts.moduleSettings = NewZESettings(GetModuleHandleW(nullptr));
    TIntfPtr<TIZEException> r = NewExceptionRecord(facts);
    r->SetCreateBugReport(true);
    return r;
}

void WriteFile(const std::wstring& path, const std::string& bytes) {
    FILE* f = _wfopen(path.c_str(), L"wb");
    if (!f) return;
    fwrite(bytes.data(), 1, bytes.size(), f);
    fclose(f);
}

// The largest block the address space still has room for, found by reserving (VirtualAlloc) rather than by
// walking it: a reservation starts on the allocation granularity, so it may fall short of the free span by
// less than one granule.
uint64_t LargestReservable() {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const uint64_t g = si.dwAllocationGranularity;
    uint64_t lo = 0, hi = (uint64_t{1} << 32) / g;  // in granules: lo fits, hi does not
    while (hi - lo > 1) {
        const uint64_t mid = (lo + hi) / 2;
        void* p = VirtualAlloc(nullptr, static_cast<SIZE_T>(mid * g), MEM_RESERVE, PAGE_NOACCESS);
        if (p) {
            VirtualFree(p, 0, MEM_RELEASE);
            lo = mid;
        } else {
            hi = mid;
        }
    }
    return lo * g;
}

constexpr SIZE_T CCommitted = 8u << 20, CReservedOnly = 16u << 20;

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (!argv) return 2;
    if (argc < 3) return 2;
    const std::wstring mode = argv[1], arg = argv[2];
    if (mode == L"parent") {
        wchar_t self[MAX_PATH];
        GetModuleFileNameW(nullptr, self, MAX_PATH);
        std::wstring cmd = L"\"" + std::wstring(self) + L"\" child \"" + arg + L"\"";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        if (!CreateProcessW(self, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) return 3;
        WriteFile(arg + L"\\pid.txt", std::to_string(pi.dwProcessId) + "\n" + EncodeUtf8(self) + "\n" +
                                          EncodeUtf8(cmd) + "\n");
        WaitForSingleObject(pi.hProcess, 60000);
        DWORD code = 1;
        GetExitCodeProcess(pi.hProcess, &code);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
        return static_cast<int>(code);
    }
    ZunExceptInit();
    if (mode == L"child") {
        TIntfPtr<TIZEException> r = FreshRecord();
        const std::string header = EncodeUtf8(r->GetBugReport(false));
        const uint64_t reservable = LargestReservable();
        MEMORYSTATUSEX ms{};
        ms.dwLength = sizeof ms;
        if (!GlobalMemoryStatusEx(&ms)) return 5;
        WriteFile(arg + L"\\header.txt", header);
        // Committed and touched memory counts, a reservation alone does not.
        char* committed = static_cast<char*>(VirtualAlloc(nullptr, CCommitted, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        void* reserved = VirtualAlloc(nullptr, CReservedOnly, MEM_RESERVE, PAGE_NOACCESS);
        if (!committed || !reserved) return 4;
        for (SIZE_T i = 0; i < CCommitted; i += 4096) committed[i] = 1;
        TIntfPtr<TIZEException> r2 = FreshRecord();
        WriteFile(arg + L"\\header2.txt", EncodeUtf8(r2->GetBugReport(false)));
        std::string facts = "reservable " + std::to_string(reservable) + "\ncommitted-extra " +
                            std::to_string(CCommitted) + "\nreserved-extra " + std::to_string(CReservedOnly) + "\n";
        facts += "total-virtual " + std::to_string(ms.ullTotalVirtual) + "\navail-virtual " +
                 std::to_string(ms.ullAvailVirtual) + "\n";
        WriteFile(arg + L"\\facts.txt", facts);
        return 0;
    }
    if (mode == L"bench") {
        const int n = _wtoi(arg.c_str());
        LARGE_INTEGER f, a, b;
        QueryPerformanceFrequency(&f);
        double total = 0, best = 1e9;
        for (int i = 0; i < n; ++i) {
            TIntfPtr<TIZEException> r = FreshRecord();
            QueryPerformanceCounter(&a);
            r->GetBugReportHeader();
            QueryPerformanceCounter(&b);
            const double ms = double(b.QuadPart - a.QuadPart) * 1000.0 / double(f.QuadPart);
            total += ms;
            if (ms < best) best = ms;
        }
        printf("header of a fresh record: mean %.3f ms, best %.3f ms over %d runs\n", total / n, best, n);
        return 0;
    }
    return 2;
}
