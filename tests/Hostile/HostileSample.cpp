// Exports and resources for the PE mode of the hostile-input harness; the file is mapped by hand, never loaded.
#include <windows.h>

extern "C" {
__declspec(dllexport) int HostileAlpha() {
    return 1;
}
__declspec(dllexport) int HostileBeta() {
    return 2;
}
__declspec(dllexport) int HostileGamma() {
    return 3;
}
__declspec(dllexport) int HostileDeltaWithALongerExportName() {
    return 4;
}
BOOL WINAPI HostileSampleEntry(HINSTANCE, DWORD, void*) {
    return TRUE;
}
}
