// Benchmark, not a test: time from the raise in the demo program's window handler to the exception box
// being visible, over several runs. Run by hand under Wine and Xvfb:  wine RoadBenchmark.exe [runs]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

struct TFind {
    DWORD pid;
    const char* className;
    HWND found;
};

BOOL CALLBACK FindTop(HWND hwnd, LPARAM param) {
    auto* f = reinterpret_cast<TFind*>(param);
    DWORD pid = 0;
    GetWindowThreadProcessId(hwnd, &pid);
    char name[64] = {};
    GetClassNameA(hwnd, name, sizeof name);
    if (pid == f->pid && lstrcmpA(name, f->className) == 0 && IsWindowVisible(hwnd)) {
        f->found = hwnd;
        return FALSE;
    }
    return TRUE;
}

HWND Find(DWORD pid, const char* className) {
    TFind f{pid, className, nullptr};
    EnumWindows(&FindTop, reinterpret_cast<LPARAM>(&f));
    return f.found;
}

double Now() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return 1000.0 * c.QuadPart / f.QuadPart;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 5;
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string exe(path);
    exe = exe.substr(0, exe.find_last_of('\\') + 1) + "RoadDemo.exe";
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        std::string cmd = "\"" + exe + "\"";
        if (!CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return 2;
        HWND main = nullptr;
        for (int t = 0; t < 1000 && !(main = Find(pi.dwProcessId, "TRoadDemoForm")); ++t)
            Sleep(10);
        WaitForInputIdle(pi.hProcess, 5000);
        HWND box = nullptr;
        if (main) {
            const double start = Now();
            PostMessageA(main, WM_APP + 1, 0, 0);
            while (!(box = Find(pi.dwProcessId, "zunExceptWndClass")) && Now() - start < 10000)
                Sleep(1);
            if (box)
                times.push_back(Now() - start);
        }
        TerminateProcess(pi.hProcess, 0);
        WaitForSingleObject(pi.hProcess, 5000);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    }
    if (times.empty())
        return 1;
    std::sort(times.begin(), times.end());
    std::printf("raise to visible exception box: median %.1f ms, min %.1f ms, max %.1f ms over %u runs\n",
                times[times.size() / 2], times.front(), times.back(), static_cast<unsigned>(times.size()));
    return 0;
}
