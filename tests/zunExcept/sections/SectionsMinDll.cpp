// A DLL with minimal symbol data: a worker of the demo waits inside it, so the walk meets the module.
#include <windows.h>

extern "C" __declspec(dllexport) __attribute__((noinline)) DWORD WINAPI WaitInDll(void* event) {
    volatile DWORD result = ::WaitForSingleObject(static_cast<HANDLE>(event), INFINITE);
    return result + 1;
}
