// A DLL without the crash-report library or its symbol resource: StartDllWorker creates, from inside this DLL,
// a worker in a PeekMessage loop (through this DLL's import table) that counts its rounds at `rounds`.
#include <windows.h>

namespace {

__attribute__((noinline)) void PeekOnce() {
    MSG msg;
    PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE);
}

DWORD WINAPI DllWorker(void* rounds) {
    for (;;) {
        PeekOnce();
        InterlockedIncrement(static_cast<volatile LONG*>(rounds));
        Sleep(1);
    }
}

}  // namespace

extern "C" __declspec(dllexport) DWORD StartDllWorker(volatile LONG* rounds) {
    DWORD id = 0;
    HANDLE thread = CreateThread(nullptr, 0, &DllWorker, const_cast<LONG*>(rounds), 0, &id);
    if (!thread)
        return 0;
    CloseHandle(thread);
    return id;
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, void*) {
    return TRUE;
}
