// The program whose interception sites an outside driver reads (SitesReader.exe). Its first unit, finalised last,
// opens the driver's two events; at each step the program signals "ready" and waits for "next":
//   started  after every unit's start-up (the library armed, unless its settings say Enabled off)
//   loaded   with --load-copy: ZunSecondCopy.dll loaded by path (its preferred base, given in hex, taken first, so
//            that the loader moves it)
//   freed    with --load-copy: the copy freed again (with --keep-copy the program ends with it loaded)
//   closed   in the first unit's finalisation, after the library's shut-down
// Command line: SitesDemo.exe <event prefix> [--load-copy|--keep-copy <preferred base>]
#include <windows.h>
// needs windows.h first
#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "Runtime/System.h"
#include "Runtime/Threads.h"
#include "zunExcept/box/zunExceptUnits.h"

namespace {

HANDLE Ready = nullptr;
HANDLE Next = nullptr;

std::wstring Argument(int index) {
    int count = 0;
    LPWSTR* args = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    std::wstring value = args && index < count ? args[index] : L"";
    ::LocalFree(args);
    return value;
}

void Step() {
    if (!Ready || !Next)
        return;
    ::SetEvent(Ready);
    ::WaitForSingleObject(Next, 30000);
}

void ProbeInit() {
    const std::wstring prefix = Argument(1);
    Ready = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, (prefix + L"-ready").c_str());
    Next = ::OpenEventW(SYNCHRONIZE, FALSE, (prefix + L"-next").c_str());
}

void ProbeDone() {
    Step();  // closed
    ::CloseHandle(Ready);
    ::CloseHandle(Next);
}

struct TSitesStartup {
    TUnitTable units;
    TSitesStartup() {
        units.Add({"SitesProbe", &ProbeInit, &ProbeDone});
        units.AddZunExcept();
        units.Add({"Runtime", &Runtime::InitThreads, &Runtime::DoneThreads});
        units.Start();
    }
    ~TSitesStartup() { Rt_DoneUnits(); }
};

__attribute__((init_priority(101))) TSitesStartup g_startup;

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    Step();  // started
    const std::wstring copyMode = Argument(2);
    if (copyMode == L"--load-copy" || copyMode == L"--keep-copy") {
        wchar_t path[MAX_PATH];
        std::wstring dll(path, ::GetModuleFileNameW(nullptr, path, MAX_PATH));
        dll = dll.substr(0, dll.find_last_of(L'\\') + 1) + L"ZunSecondCopy.dll";
        const uintptr_t preferred = std::wcstoul(Argument(3).c_str(), nullptr, 16);
        void* taken = preferred
                          ? ::VirtualAlloc(reinterpret_cast<void*>(preferred), 0x10000, MEM_RESERVE, PAGE_NOACCESS)
                          : nullptr;
        HMODULE copy = ::LoadLibraryW(dll.c_str());
        if (!copy)
            return 2;
        Step();  // loaded
        if (copyMode == L"--keep-copy")
            return 0;  // the process ends with the copy loaded: it shuts down after the program's copy
        ::FreeLibrary(copy);
        if (taken)
            ::VirtualFree(taken, 0, MEM_RELEASE);
        Step();  // freed
    }
    return 0;
}
