// Benchmark (run by hand): creating and joining empty threads with the thread-creation hooks armed against the
// same loop with nothing armed, in one run. Prints the times per thread and their ratio.
#include <windows.h>

#include <cstdio>

#include "Runtime/System.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/road/zunExceptThreadHooks.h"

namespace {

DWORD WINAPI Empty(void*) {
    return 0;
}

// Microseconds per thread created and joined.
double Loop(int rounds) {
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    for (int i = 0; i < rounds; ++i) {
        HANDLE h = CreateThread(nullptr, 0, &Empty, nullptr, 0, nullptr);
        if (!h) {
            std::printf("CreateThread failed\n");
            return 0;
        }
        WaitForSingleObject(h, INFINITE);
        CloseHandle(h);
    }
    QueryPerformanceCounter(&b);
    return 1e6 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart) / rounds;
}

}  // namespace

int main() {
    Runtime::MainThreadId();
    const int rounds = 1000;
    Loop(50);  // warm-up
    const double bare = Loop(rounds);
    ZunExceptInit();
    const double armed = ThreadsHooked ? Loop(rounds) : 0;
    const bool hooked = ThreadsHooked;
    ZunExceptDone();
    const double after = Loop(rounds);
    std::printf("%d threads: bare %.1f us, hooks armed %.1f us (%s), after shut-down %.1f us; armed/bare %.2f\n",
                rounds, bare, armed, hooked ? "armed" : "NOT armed", after, bare > 0 ? armed / bare : 0.0);
    return hooked ? 0 : 1;
}
