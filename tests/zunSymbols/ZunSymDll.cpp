// A module with minimal symbol data in its resource and the full data in "<module>.zun" beside it. It carries no
// copy of the library: its routines are found by their exported names.
#include <windows.h>

#ifndef SYM_DLL_VARIANT
#define SYM_DLL_VARIANT 0
#endif

extern "C" __declspec(dllexport) __attribute__((noinline)) int SymDllSquare(int x) {
    return x * x + SYM_DLL_VARIANT;
}

extern "C" __declspec(dllexport) __attribute__((noinline)) int SymDllTarget(int x) {
    int sum = 0;
    for (int i = 0; i < x; ++i)
        sum += SymDllSquare(i);
    return sum;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) {
    return TRUE;
}
