// Benchmark, not a test: the cost of a throw and its catch with the library's hooks against the same program
// without the library, all measured in one run. The modes, taken in turn in every repetition:
//   without library  nothing of the library started: the runtime layer's own raise record only;
//   sites only       the runtime sites armed (no capture at the raise);
//   capture only     the walker's capture at the raise and in the fault factory, no site armed;
//   library started  the library's units started as the program's start-up table does (settings, buffer, sites,
//                    filter, capture, handler thread and window, reserve), stopped again after the loop.
// Each mode throws from two depths: straight from main, and inside a window procedure reached by SendMessage
// (the frames of the system's message dispatch lie on the stack, as in the programs). Prints per-throw medians
// over the repetitions with their range, the median of the per-repetition ratios against "without library",
// and the library's start-up and shut-down times (first one apart).
// Run by hand:  BUILD_DIR=$PWD/build tools/wine-run build/tests/zunExcept/road/InterceptBench.exe [repetitions]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "zunExcept/box/zunExceptUnits.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/road/zunExceptPatches.h"
#include "zunExcept/road/zunExceptSites.h"

namespace {

// The library's units as the programs' start-up table holds them, in its order.
const TUnitTable& LibraryUnits() {
    static TUnitTable table = [] {
        TUnitTable t{};
        t.AddZunExcept();
        return t;
    }();
    return table;
}

double Now() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return 1e3 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

double Median(std::vector<double> v) {
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

uint32_t g_stackDepth = 0;  // bytes between the raise and the thread's stack top

__attribute__((noinline)) void Thrower(int i) {
    uint32_t top;
    asm volatile("movl %%fs:4, %0" : "=r"(top));
    g_stackDepth = top - reinterpret_cast<uint32_t>(__builtin_frame_address(0));
    throw ERangeError(i & 1 ? "odd" : "even");
}

// Microseconds per throw and catch.
double Loop(int rounds) {
    const double start = Now();
    int caught = 0;
    for (int i = 0; i < rounds; ++i) {
        try {
            Thrower(i);
        } catch (const ERangeError&) {
            ++caught;
        }
    }
    const double us = 1e3 * (Now() - start) / rounds;
    if (caught != rounds)
        std::printf("lost exceptions\n");
    return us;
}

// The loop run inside a window procedure, reached by SendMessage from the message dispatch.
constexpr UINT kLoopMessage = WM_APP + 1;
HWND g_window = nullptr;

LRESULT CALLBACK LoopWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == kLoopMessage) {
        *reinterpret_cast<double*>(lParam) = Loop(static_cast<int>(wParam));
        return 1;
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

double LoopInWindow(int rounds) {
    double us = 0;
    SendMessageW(g_window, kLoopMessage, static_cast<WPARAM>(rounds), reinterpret_cast<LPARAM>(&us));
    return us;
}

double g_startMs = 0, g_stopMs = 0;

void StartLibrary() {
    const double t = Now();
    const TUnitTable& units = LibraryUnits();
    for (int i = 0; i < units.count; ++i)
        units.entries[i].Init();
    g_startMs = Now() - t;
}

void StopLibrary() {
    const double t = Now();
    const TUnitTable& units = LibraryUnits();
    for (int i = units.count - 1; i >= 0; --i)
        units.entries[i].Final();
    g_stopMs = Now() - t;
}

void ArmSites() {
    ArmRuntimeSites();
}

void Nothing() {}

struct TMode {
    const char* name;
    void (*on)();
    void (*off)();
};

const TMode kModes[] = {
    {"without library", &Nothing, &Nothing},
    {"sites only", &ArmSites, &FreePatches},
    {"capture only", [] { InstallStackCapture(); }, &RemoveStackCapture},
    {"library started", &StartLibrary, &StopLibrary},
};
constexpr int kModeCount = sizeof kModes / sizeof kModes[0];

}  // namespace

int main(int argc, char** argv) {
    const int repetitions = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
    const int rounds = 2000;
    Runtime::MainThreadId();
    WNDCLASSW wc{};
    wc.lpfnWndProc = &LoopWindowProc;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"InterceptBenchLoop";
    RegisterClassW(&wc);
    g_window = CreateWindowW(wc.lpszClassName, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
    if (!g_window) {
        std::printf("no window\n");
        return 2;
    }
    struct TDepth {
        const char* name;
        double (*loop)(int);
        uint32_t bytes;
    } depths[] = {{"from main", &Loop, 0}, {"in a window procedure", &LoopInWindow, 0}};
    // times[depth][mode][repetition]
    std::vector<double> times[2][kModeCount];
    std::vector<double> starts, stops;
    double firstStart = 0, firstStop = 0;
    for (int r = 0; r < repetitions; ++r) {
        for (int k = 0; k < kModeCount; ++k) {
            const int m = (r + k) % kModeCount;  // the order turns each repetition
            kModes[m].on();
            for (int d = 0; d < 2; ++d) {
                depths[d].loop(200);  // warm-up
                times[d][m].push_back(depths[d].loop(rounds));
                depths[d].bytes = g_stackDepth;
            }
            kModes[m].off();
            if (kModes[m].on == &StartLibrary) {
                if (firstStart == 0) {
                    firstStart = g_startMs;
                    firstStop = g_stopMs;
                } else {
                    starts.push_back(g_startMs);
                    stops.push_back(g_stopMs);
                }
            }
        }
    }
    std::printf("throw and catch, %d repetitions of %d rounds per mode, modes in turn\n", repetitions, rounds);
    for (int d = 0; d < 2; ++d) {
        std::printf("%s (%u bytes of stack above the raise):\n", depths[d].name, depths[d].bytes);
        for (int m = 0; m < kModeCount; ++m) {
            std::vector<double> ratios;
            for (int r = 0; r < repetitions; ++r)
                ratios.push_back(times[d][m][r] / times[d][0][r]);
            const auto [lo, hi] = std::minmax_element(times[d][m].begin(), times[d][m].end());
            const auto [rlo, rhi] = std::minmax_element(ratios.begin(), ratios.end());
            std::printf("  %-16s %7.2f us per throw (%.2f..%.2f)   ratio %6.2f (%.2f..%.2f)\n", kModes[m].name,
                        Median(times[d][m]), *lo, *hi, Median(ratios), *rlo, *rhi);
        }
    }
    if (!starts.empty()) {
        const auto [slo, shi] = std::minmax_element(starts.begin(), starts.end());
        const auto [clo, chi] = std::minmax_element(stops.begin(), stops.end());
        std::printf(
            "library start-up: first %.2f ms, then median %.2f ms (%.2f..%.2f); shut-down: first %.2f ms, "
            "then median %.2f ms (%.2f..%.2f)\n",
            firstStart, Median(starts), *slo, *shi, firstStop, Median(stops), *clo, *chi);
    }
    DestroyWindow(g_window);
    return 0;
}
