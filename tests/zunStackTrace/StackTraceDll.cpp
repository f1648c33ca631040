// A library for the walker's tests: two routines that call each other to a given depth, then call back. Their
// names come from the export table, so the walker names them without a symbol map.
#include <windows.h>

using TBottom = int (*)(void* data);

extern "C" __declspec(dllexport) __attribute__((noinline)) int RecB(int depth, TBottom bottom, void* data);

extern "C" __declspec(dllexport) __attribute__((noinline)) int RecA(int depth, TBottom bottom, void* data) {
    if (depth <= 0)
        return bottom(data);
    return RecB(depth - 1, bottom, data) + 1;
}

extern "C" __declspec(dllexport) __attribute__((noinline)) int RecB(int depth, TBottom bottom, void* data) {
    if (depth <= 0)
        return bottom(data);
    return RecA(depth - 1, bottom, data) + 1;
}
