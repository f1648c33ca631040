// Helper of the header check: "parent <dir>" starts "child <dir>" and writes the child's process id from
// CreateProcess to <dir>/pid.txt; the child writes its report header to <dir>/header.txt (UTF-8).
// "bench <n>" prints the mean time to fill the header of a fresh record.
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

#include "zunExcept/zunExceptRecord.h"
#include "zunExcept/zunExceptStart.h"
#include "zunExcept/zunStrings.h"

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
        WriteFile(arg + L"\\header.txt", EncodeUtf8(r->GetBugReport(false)));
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
