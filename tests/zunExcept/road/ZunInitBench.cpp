// Benchmark, not a test: where the library's start-up spends its time. Each measurement runs in a fresh process
// (a child of this program), since most of the cost is paid once per process:
//   steps  the library's units in the start-up table's order, with ZunExceptInit taken apart into the steps of
//          Init and InitExceptionRoad (the same calls in the same order; keep them in step with those two);
//   whole  the same units with ZunExceptInit called as it is, for comparison with the sum of the steps.
// Both kinds run cold (the library's window is the process's first, as in the programs, so it pays for the
// window system's start in this process, which the program's main form would pay otherwise) and after a window
// (a hidden top-level window made first, so only the library's own share is left). Kinds are taken in turn.
// Prints per step the median over the rounds with the quartiles.
// Run by hand under Xvfb:
//   BUILD_DIR=$PWD/build xvfb-run -a -s "-screen 0 1280x1024x24"
//       tools/wine-run build/tests/zunExcept/road/ZunInitBench.exe [rounds=15]
// (one command line).
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "Runtime/System.h"
#include "zunExcept/box/zunExceptUnits.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/road/zunExceptFilter.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptIntercept.h"
#include "zunExcept/road/zunExceptPatches.h"
#include "zunExcept/road/zunExceptSites.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/settings/zunExceptSettings.h"

#include "BenchQuantile.h"

extern "C" void Rt_AppHandleException(void* sender);

namespace {

double Now() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return 1e3 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// ---- child: one measurement --------------------------------------------------------------------------------

struct TClock {
    std::vector<std::pair<std::string, double>> steps;
    double last = Now();
    void Step(const char* name) {
        const double t = Now();
        steps.emplace_back(name, t - last);
        last = Now();
    }
};

void StepsOfZunExceptInit(TClock& clock) {
    InitHInstance();
    clock.Step("module");
    StartTime = CounterMilliseconds();
    MinDebugInfoReader = &ReadMinDebugInfo;
    ModuleVersionTextProc = &SettingsVersionText;
    mySettings = ZESettings(HInstance);
    const bool enabled = mySettings && mySettings->IsValid() && mySettings->Enabled();
    clock.Step("settings");
    if (!enabled)
        return;
    OpenZunExceptBuf();
    clock.Step("buffer");
    PatchJmp(reinterpret_cast<void*>(&Rt_AppHandleException), reinterpret_cast<void*>(&InterceptAHandleExcept));
    ArmRuntimeSites();
    clock.Step("patches");
    Rt_ThreadNameProc = &NameThreadFromRecord;
    InstallUnhandledExceptionFilter();
    InstallTerminateHandler();
    ::FlushInstructionCache(::GetCurrentProcess(), nullptr, 0);
    clock.Step("filter");
    InstallStackCapture();
    clock.Step("capture");
    InitHandleExceptionThread();
    clock.Step("handler thread");
    InitFireHandlers();
    clock.Step("handler window");
    AllocOutOfMemoryInsurance();
    clock.Step("reserve");
}

int Child(bool steps, bool afterWindow, const char* out) {
    Runtime::MainThreadId();
    if (afterWindow) {
        // The program's share: a hidden top-level window, as the main form makes one.
        HWND w = CreateWindowExW(0, L"STATIC", L"", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, nullptr, nullptr);
        if (!w)
            return 2;
    }
    TUnitTable units{};
    units.AddZunExcept();
    TClock clock;
    const double start = Now();
    // The library's units in the start-up table's order; those after "zunExcept" are timed together.
    bool afterLibrary = false;
    for (int i = 0; i < units.count; ++i) {
        const TUnitEntry& u = units.entries[i];
        if (u.Init == &ZunExceptInit) {
            if (steps) {
                StepsOfZunExceptInit(clock);
            } else {
                ZunExceptInit();
                clock.Step("ZunExceptInit whole");
            }
            afterLibrary = true;
            continue;
        }
        u.Init();
        if (!afterLibrary)
            clock.Step((std::string("unit ") + u.Name).c_str());
    }
    clock.Step("later units");
    const double total = Now() - start;
    FILE* f = std::fopen(out, "w");
    if (!f)
        return 2;
    for (const auto& [name, ms] : clock.steps)
        std::fprintf(f, "%s=%.4f\n", name.c_str(), ms);
    std::fprintf(f, "total=%.4f\n", total);
    std::fclose(f);
    return 0;  // the process ends without shutting the library down: only the start is measured
}

// ---- parent ------------------------------------------------------------------------------------------------

bool RunChild(const std::string& self,
              const char* kind,
              const std::string& out,
              std::vector<std::pair<std::string, double>>& result) {
    std::string commandLine = "\"" + self + "\" --child " + kind + " \"" + out + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    if (!CreateProcessA(self.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &startup,
                        &info))
        return false;
    CloseHandle(info.hThread);
    const bool done = WaitForSingleObject(info.hProcess, 30000) == WAIT_OBJECT_0;
    DWORD code = 1;
    if (!done)
        TerminateProcess(info.hProcess, 3);
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    if (!done || code != 0)
        return false;
    FILE* f = std::fopen(out.c_str(), "r");
    if (!f)
        return false;
    result.clear();
    char line[256];
    while (std::fgets(line, sizeof line, f)) {
        char* eq = std::strchr(line, '=');
        if (eq) {
            *eq = 0;
            result.emplace_back(line, std::atof(eq + 1));
        }
    }
    std::fclose(f);
    DeleteFileA(out.c_str());
    return !result.empty();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 3 && std::strcmp(argv[1], "--child") == 0) {
        const std::string kind = argv[2];
        return Child(kind.rfind("steps", 0) == 0, kind.find("after-window") != std::string::npos, argv[3]);
    }
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    const std::string self(path);
    const std::string out = self + ".child.txt";
    const char* kinds[] = {"steps", "whole", "steps-after-window", "whole-after-window"};
    std::vector<std::pair<std::string, double>> result;
    RunChild(self, "whole", out, result);  // warm-up: file cache
    // kind -> step name in order -> values
    std::map<std::string, std::vector<std::string>> order;
    std::map<std::string, std::map<std::string, std::vector<double>>> values;
    int failed = 0;
    for (int r = 0; r < rounds; ++r)
        for (int k = 0; k < 4; ++k) {
            const char* kind = kinds[(r + k) % 4];
            if (!RunChild(self, kind, out, result)) {
                ++failed;
                continue;
            }
            for (const auto& [name, ms] : result) {
                auto& names = order[kind];
                if (std::find(names.begin(), names.end(), name) == names.end())
                    names.push_back(name);
                values[kind][name].push_back(ms);
            }
        }
    std::printf("library start-up in a fresh process, %d rounds per kind, %d failed runs; ms: median (quartiles)\n",
                rounds, failed);
    for (const char* kind : kinds) {
        std::printf("%s:\n", kind);
        for (const std::string& name : order[kind]) {
            const std::vector<double>& v = values[kind][name];
            std::printf("  %-22s %8.3f  (%.3f..%.3f)\n", name.c_str(), Quantile(v, 0.5), Quantile(v, 0.25),
                        Quantile(v, 0.75));
        }
    }
    return failed ? 1 : 0;
}
