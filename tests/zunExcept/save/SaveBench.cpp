// Benchmark, not a test: a merging save into a 10 MB report file (no size limit) against a plain append of the
// same bytes. Each round restores the same 10 MB file (an old duplicate near its start), then times one
// SaveBugReportEx that finds the duplicate, cuts it out and rewrites the file, and one append of the bytes that
// save wrote at the end, through CreateFile, a seek to the end and one WriteFile. Prints the medians and the ratio.
//   BUILD_DIR=$PWD/build tools/wine-run build/tests/zunExcept/save/SaveBench.exe
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "zunExcept/box/zunExceptSave.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

namespace {

std::wstring Report(const std::wstring& crc, const std::wstring& stamp) {
    return L"date/time          : 2026-12-13, " + stamp +
           L"\r\n"
           L"executable         : Velmora.exe\r\n"
           L"current module     : Velmora.exe\r\n"
           L"version            : 1.2.3.4\r\n"
           L"callstack crc      : " +
           crc +
           L"\r\n"
           L"exception class    : EAccessViolation\r\n\r\n"
           L"main thread ($a4):\r\n" +
           std::wstring(3000, L'x');
}

double Ms(LARGE_INTEGER a, LARGE_INTEGER b) {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return 1000.0 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

void WriteAll(const std::wstring& file, const std::string& data) {
    HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
    CloseHandle(h);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring file = std::wstring(temp) + L"zunSaveBench.txt";
    const std::wstring dupCrc = L"$0A1B2C3D, $11112222, $33334444";
    std::string old = EncodeUtf8(Report(dupCrc, L"07:00:00")) + "\r\n\r\n";
    for (int i = 0; old.size() < 10u << 20; ++i)
        old += EncodeUtf8(Report(L"$" + std::to_wstring(10000000 + i) + L", $11112222, $33334444", L"07:30:00")) +
               "\r\n\r\n";
    TIntfPtr<IZEModuleSettings> settings = ZESettings(nullptr);
    settings->SetAppendBugReports(true);
    settings->SetNoDupExcepts(true);
    settings->SetDupExceptDef(ddCrashStackIdentical);
    settings->SetBugReportFileSize(0);
    const std::wstring report = Report(dupCrc, L"08:00:00");
    std::vector<double> merge, append;
    for (int round = 0; round < 7; ++round) {
        WriteAll(file, old);
        LARGE_INTEGER t0, t1;
        QueryPerformanceCounter(&t0);
        const bool ok = SaveBugReportEx(file, report, nullptr, true, settings.Get());
        QueryPerformanceCounter(&t1);
        if (!ok) {
            std::printf("the merging save failed\n");
            return 1;
        }
        merge.push_back(Ms(t0, t1));
        // The bytes the save put at the end, appended plainly to the same old file.
        const std::string tail = EncodeUtf8(report) + "\r\n\r\n";
        WriteAll(file, old);
        QueryPerformanceCounter(&t0);
        HANDLE h = CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_ALWAYS, 0, nullptr);
        SetFilePointer(h, 0, nullptr, FILE_END);
        DWORD written = 0;
        WriteFile(h, tail.data(), static_cast<DWORD>(tail.size()), &written, nullptr);
        CloseHandle(h);
        QueryPerformanceCounter(&t1);
        append.push_back(Ms(t0, t1));
    }
    DeleteFileW(file.c_str());
    const double m = Median(merge), a = Median(append);
    std::printf("file %u bytes, 7 rounds: merging save %.2f ms, plain append %.3f ms, ratio %.1f\n",
                static_cast<unsigned>(old.size()), m, a, a > 0 ? m / a : 0.0);
    return 0;
}
