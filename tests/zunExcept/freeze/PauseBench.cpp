// Benchmark (run by hand): PeekMessageW calls per second through the program's import table, without the message
// hooks and with them armed (nobody held), in one run. Prints both rates and their ratio.
#include <windows.h>

#include <cstdio>

#include "zunExcept/road/zunExceptPause.h"

namespace {

__attribute__((noinline)) void PeekOnce() {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
}

double CallsPerSecond(int rounds) {
    LARGE_INTEGER f, a, b;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&a);
    for (int i = 0; i < rounds; ++i)
        PeekOnce();
    QueryPerformanceCounter(&b);
    return rounds * static_cast<double>(f.QuadPart) / static_cast<double>(b.QuadPart - a.QuadPart);
}

}  // namespace

int main() {
    constexpr int rounds = 200000;
    CallsPerSecond(rounds / 10);  // warm-up
    const double plain = CallsPerSecond(rounds);
    InitMessageHooks();
    const double armed = CallsPerSecond(rounds);
    CloseMessageHooks();
    std::printf("PeekMessageW: %.0f calls/s plain, %.0f calls/s armed, ratio %.3f\n", plain, armed, plain / armed);
    return 0;
}
