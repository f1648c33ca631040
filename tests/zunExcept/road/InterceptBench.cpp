// Benchmark (run by hand): throw and catch with every hook armed (the sites, the walker's capture) against the
// same loop with nothing armed, in one run. Prints both times and their ratio.
#include <windows.h>

#include <cstdio>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/road/zunExceptPatches.h"
#include "zunExcept/road/zunExceptSites.h"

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

int main() {
    Runtime::MainThreadId();
    const int rounds = 20000;
    Loop(1000);  // warm-up
    const double plain = Loop(rounds);
    InstallStackCapture();
    const int armed = ArmRuntimeSites();
    Loop(1000);
    const double hooked = Loop(rounds);
    FreePatches();
    RemoveStackCapture();
    const double plainAgain = Loop(rounds);
    std::printf("throw+catch: %.2f us without hooks, %.2f us with %d sites and the capture armed, %.2f us after "
                "undo; ratio %.2f\n",
                plain, hooked, armed, plainAgain, hooked / ((plain + plainAgain) / 2));
    return 0;
}
