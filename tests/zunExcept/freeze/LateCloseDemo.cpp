// The library closes from the start-up object's finalisation, after every other static object of the program is
// destroyed; the freeze watcher's handler window, the main settings object and the system facts must still be whole
// then. A unit of this program's own, added last, finalises first: after the static objects are gone and before the
// library closes, it compares them with what the program saw while running. Freed memory is overwritten here, so a
// list read after its destruction shows it. Exit code 0: whole; 3: a difference (printed); anything else: a crash.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <malloc.h>
#include <new>
#include <string>

#include "Runtime/System.h"
#include "Runtime/Threads.h"
#include "zunExcept/box/zunExceptUnits.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunTools.h"

// The default operator new takes its memory from malloc.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void operator delete(void* p) noexcept {
    if (p) {
        std::memset(p, 0xDD, _msize(p));
        std::free(p);
    }
}
#pragma GCC diagnostic pop

void operator delete(void* p, size_t) noexcept {
    operator delete(p);
}

namespace {

HWND SeenWindow = nullptr;
IZEModuleSettings* SeenSettings = nullptr;
std::wstring* SeenOs = nullptr;  // never freed: read at the end

void Nothing() {}

void CompareAtTheEnd() {
    int differences = 0;
    auto differ = [&](const char* what) {
        std::fprintf(stdout, "after the static objects: %s\n", what);
        ++differences;
    };
    if (!SeenWindow || MsgHandlerWindow() != SeenWindow)
        differ("the main thread's handler window is not the one it had");
    if (!SeenSettings || mySettings.Get() != SeenSettings)
        differ("the main settings object is gone");
    if (!SeenOs || OS().description != *SeenOs)
        differ("the system description changed");
    std::fflush(stdout);
    if (differences)
        ExitProcess(3);
}

struct TLateCloseStartup {
    TUnitTable units;
    TLateCloseStartup() {
        units.AddZunExcept();
        units.Add({"Runtime", &Runtime::InitThreads, &Runtime::DoneThreads});
        units.Add({"LateCloseCheck", &Nothing, &CompareAtTheEnd});
        units.Start();
    }
    ~TLateCloseStartup() { Rt_DoneUnits(); }
};

__attribute__((init_priority(101))) TLateCloseStartup g_startup;

}  // namespace

int main() {
    SeenWindow = MsgHandlerWindow();
    SeenSettings = mySettings.Get();
    SeenOs = new std::wstring(OS().description);
    if (!SeenWindow || !SeenSettings || SeenOs->empty()) {
        std::fprintf(stdout, "the library is not armed: window %p, settings %p, system \"%ls\"\n",
                     static_cast<void*>(SeenWindow), static_cast<void*>(SeenSettings), SeenOs->c_str());
        return 2;
    }
    std::fprintf(stdout, "armed; exiting\n");
    return 0;
}
