// Benchmark, not a test: Velmora's start-up with the crash-report library against VelmoraBare, the same program
// built without the library's units (a benchmark-only target). Both are started in turn (A B B A ...), each from
// CreateProcess until
//   visible: its main window (class TMainForm) is visible, polled every millisecond;
//   ready:   that window has answered a sent WM_NULL, so its message loop runs;
// then closed with WM_CLOSE, timing the way to the process's end. The first round of each is a warm-up.
// Prints medians, quartiles and extremes per variant, the difference of the medians and the median of the paired
// differences (one pair per round), and the machine's load average before and after.
// Run by hand under Xvfb, with the build tree's Wine prefix:
//   BUILD_DIR=$PWD/build xvfb-run -a -s "-screen 0 1280x1024x24"
//       tools/wine-run build/tests/zunExcept/road/StartupBench.exe [rounds=20] [with.exe without.exe]
// (one command line).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "BenchQuantile.h"

namespace {

double Now() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return 1000.0 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// ---- statistics (pure) ----

struct TSummary {
    double median = 0, q1 = 0, q3 = 0, min = 0, max = 0;
};

TSummary Summarise(const std::vector<double>& v) {
    TSummary s;
    if (v.empty())
        return s;
    s.median = Quantile(v, 0.5);
    s.q1 = Quantile(v, 0.25);
    s.q3 = Quantile(v, 0.75);
    s.min = *std::min_element(v.begin(), v.end());
    s.max = *std::max_element(v.begin(), v.end());
    return s;
}

// ---- one start ----

struct TRun {
    bool ok = false;
    double visible = 0, ready = 0, exit = 0;
};

HWND VisibleMainForm(DWORD pid) {
    for (HWND w = FindWindowExA(nullptr, nullptr, "TMainForm", nullptr); w;
         w = FindWindowExA(nullptr, w, "TMainForm", nullptr)) {
        DWORD owner = 0;
        GetWindowThreadProcessId(w, &owner);
        if (owner == pid && IsWindowVisible(w))
            return w;
    }
    return nullptr;
}

TRun StartOnce(const std::string& exe) {
    TRun run;
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    std::string commandLine = "\"" + exe + "\"";
    const double t0 = Now();
    if (!CreateProcessA(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup, &info))
        return run;
    CloseHandle(info.hThread);
    HWND form = nullptr;
    while (!(form = VisibleMainForm(info.dwProcessId)) && Now() - t0 < 20000 &&
           WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT)
        Sleep(1);
    if (form) {
        run.visible = Now() - t0;
        DWORD_PTR result = 0;
        if (SendMessageTimeoutA(form, WM_NULL, 0, 0, SMTO_NORMAL, 20000, &result)) {
            run.ready = Now() - t0;
            const double t1 = Now();
            PostMessageA(form, WM_CLOSE, 0, 0);
            if (WaitForSingleObject(info.hProcess, 20000) == WAIT_OBJECT_0) {
                run.exit = Now() - t1;
                DWORD code = 1;
                GetExitCodeProcess(info.hProcess, &code);
                run.ok = code == 0;
            }
        }
    }
    if (WaitForSingleObject(info.hProcess, 0) != WAIT_OBJECT_0) {
        TerminateProcess(info.hProcess, 3);
        WaitForSingleObject(info.hProcess, 5000);
    }
    CloseHandle(info.hProcess);
    return run;
}

std::string LoadAverage() {
    char text[128] = {};
    if (FILE* f = std::fopen("Z:\\proc\\loadavg", "r")) {
        if (!std::fgets(text, sizeof text, f))
            text[0] = 0;
        std::fclose(f);
    }
    std::string s(text);
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r'))
        s.pop_back();
    return s.empty() ? "unknown" : s;
}

void Print(const char* what, const std::vector<double>& with, const std::vector<double>& without) {
    const TSummary a = Summarise(with), b = Summarise(without);
    std::vector<double> diff;
    for (size_t i = 0; i < with.size() && i < without.size(); ++i)
        diff.push_back(with[i] - without[i]);
    const TSummary d = Summarise(diff);
    std::printf("%-8s with library:    median %7.1f ms  quartiles %7.1f..%7.1f  range %7.1f..%7.1f\n", what, a.median,
                a.q1, a.q3, a.min, a.max);
    std::printf("%-8s without library: median %7.1f ms  quartiles %7.1f..%7.1f  range %7.1f..%7.1f\n", "", b.median,
                b.q1, b.q3, b.min, b.max);
    std::printf(
        "%-8s difference of medians %+.1f ms (ratio %.3f); paired differences: median %+.1f ms, "
        "quartiles %+.1f..%+.1f\n",
        "", a.median - b.median, b.median > 0 ? a.median / b.median : 0.0, d.median, d.q1, d.q3);
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path);
    dir = dir.substr(0, dir.find_last_of('\\') + 1);
    const std::string with = argc > 3 ? argv[2] : dir + "..\\..\\..\\Velmora.exe";
    const std::string without = argc > 3 ? argv[3] : dir + "VelmoraBare.exe";
    std::printf("load average before: %s\n", LoadAverage().c_str());
    StartOnce(with);  // warm-up: file cache, the server's first window of each program
    StartOnce(without);
    std::vector<double> visible[2], ready[2], exitTimes[2];
    int failed = 0;
    for (int round = 0; round < rounds; ++round) {
        // A B, then B A: a drift in the machine's load falls on both alike. A round counts when both starts did.
        TRun runs[2];
        for (int k = 0; k < 2; ++k) {
            const int variant = (round + k) % 2;
            runs[variant] = StartOnce(variant == 0 ? with : without);
        }
        if (!runs[0].ok || !runs[1].ok) {
            ++failed;
            continue;
        }
        for (int variant = 0; variant < 2; ++variant) {
            visible[variant].push_back(runs[variant].visible);
            ready[variant].push_back(runs[variant].ready);
            exitTimes[variant].push_back(runs[variant].exit);
        }
    }
    std::printf("load average after:  %s\n", LoadAverage().c_str());
    std::printf("Velmora start-up, %d rounds (%zu good, %d with a failed start)\n", rounds, ready[0].size(), failed);
    Print("visible", visible[0], visible[1]);
    Print("ready", ready[0], ready[1]);
    Print("close", exitTimes[0], exitTimes[1]);
    return failed ? 1 : 0;
}
