// Benchmark (run by hand): throw and catch with every hook armed (the sites, the walker's capture) against the
// same loop with nothing armed, in one run. Prints both times and their ratio.
#include <windows.h>

#include <cstdio>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/road/zunExceptPatches.h"
#include "zunExcept/road/zunExceptSites.h"
#include "zunExcept/road/zunExceptStart.h"

namespace {

__attribute__((noinline)) void Thrower(int i) {
    throw ERangeError(i & 1 ? "odd" : "even");
}

double Loop(int rounds) {
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    int caught = 0;
    for (int i = 0; i < rounds; ++i) {
        try {
            Thrower(i);
        } catch (const ERangeError&) {
            ++caught;
        }
    }
    QueryPerformanceCounter(&b);
    if (caught != rounds)
        std::printf("lost exceptions\n");
    return 1e6 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart) / rounds;
}

}  // namespace

double InitAndClose(double& closeMs) {
    LARGE_INTEGER f, a, b, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    ZunExceptInit();
    QueryPerformanceCounter(&b);
    ZunExceptDone();
    QueryPerformanceCounter(&c);
    closeMs = 1e3 * static_cast<double>(c.QuadPart - b.QuadPart) / static_cast<double>(f.QuadPart);
    return 1e3 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
}

int main() {
    Runtime::MainThreadId();
    double closeMs = 0;
    const double initMs = InitAndClose(closeMs);
    std::printf("library start-up (settings, buffer, patches, handler thread and window, reserve): %.2f ms, "
                "shut-down %.2f ms\n",
                initMs, closeMs);
    const int rounds = 20000;
    Loop(1000);  // warm-up
    const double plain = Loop(rounds);
    const int armed = ArmRuntimeSites();
    Loop(1000);
    const double sitesOnly = Loop(rounds);
    InstallStackCapture();
    Loop(1000);
    const double hooked = Loop(rounds);
    FreePatches();
    RemoveStackCapture();
    const double plainAgain = Loop(rounds);
    const double base = (plain + plainAgain) / 2;
    std::printf("throw+catch: %.2f us without hooks, %.2f us with the %d sites armed (ratio %.2f), %.2f us with the "
                "walker's capture too (ratio %.2f), %.2f us after undo\n",
                plain, sitesOnly, armed, sitesOnly / base, hooked, hooked / base, plainAgain);
    return 0;
}
