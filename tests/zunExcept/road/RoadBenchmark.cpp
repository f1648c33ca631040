// Benchmark, not a test: time from the raise in the demo program's window handler to the exception box
// being visible, over several runs. Run by hand under Wine and Xvfb:  wine RoadBenchmark.exe [runs]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/gui/GuiDriver.h"

namespace {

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
        Gui::TProcess demo(exe);
        if (!demo.Running())
            return 2;
        HWND main = demo.WaitForWindow("TRoadDemoForm");
        WaitForInputIdle(demo.Handle(), 5000);
        if (main) {
            const double start = Now();
            PostMessageA(main, WM_APP + 1, 0, 0);
            bool shown = false;
            while (!(shown = !demo.Windows("zunExceptWndClass").empty()) && Now() - start < 10000)
                Sleep(1);
            if (shown)
                times.push_back(Now() - start);
        }
        TerminateProcess(demo.Handle(), 0);  // the demo's window is no editor form: do not wait for a close
        WaitForSingleObject(demo.Handle(), 5000);
    }
    if (times.empty())
        return 1;
    std::sort(times.begin(), times.end());
    std::printf("raise to visible exception box: median %.1f ms, min %.1f ms, max %.1f ms over %u runs\n",
                times[times.size() / 2], times.front(), times.back(), static_cast<unsigned>(times.size()));
    return 0;
}
