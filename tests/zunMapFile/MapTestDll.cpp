// A small DLL loaded by the cache tests: a few routines at known offsets, and one that calls back so that a
// lookup sees a return address inside this module. It imports nothing and needs no runtime.
#include <windows.h>

#include <string>

using TMapFileInfos = bool (*)(const void*, std::wstring&, std::wstring&, std::wstring&, void*&, int&);

extern "C" {
__declspec(dllexport) int __cdecl MapTestAlpha(int x) {
    return x * 3 + 1;
}
__declspec(dllexport) int __cdecl MapTestBeta(int x) {
    return x * x - 7;
}
__declspec(dllexport) int __cdecl MapTestGamma(int x) {
    return x ^ 0x5A5A;
}
// Calls fn as GetMapFileInfos with a nil address (the caller's own return address is asked for).
__declspec(dllexport) bool __cdecl MapTestCallInfos(TMapFileInfos fn,
                                                    std::wstring& moduleName,
                                                    std::wstring& unitName,
                                                    std::wstring& publicName,
                                                    void*& publicAddr,
                                                    int& line) {
    const bool result = fn(nullptr, moduleName, unitName, publicName, publicAddr, line);
    return result;
}
// Absolute addresses, so that the DLL carries base relocations.
__declspec(dllexport) int(__cdecl* MapTestTable[3])(int) = {&MapTestAlpha, &MapTestBeta, &MapTestGamma};
BOOL WINAPI MapTestDllEntry(HINSTANCE, DWORD, void*) {
    return TRUE;
}
}
