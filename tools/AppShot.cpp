// Screenshot helper of tools/run-app.sh: starts an editor program from this program's folder, waits until its
// window has painted, saves a picture of that window (frame and title included) and closes the program.
// Usage: AppShot.exe PROGRAM OUT.bmp   (both names relative to this program's folder)
#include <windows.h>

#include <cstdio>
#include <string>

#include "MainFormIds.h"
#include "tests/gui/GuiDriver.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: AppShot PROGRAM OUT.bmp\n");
        return 2;
    }
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path);
    dir = dir.substr(0, dir.find_last_of('\\') + 1);
    Gui::TProcess app(dir + argv[1] + ".exe");
    HWND form = app.WaitForWindow(MAINFORM_CLASS);
    if (!form) {
        std::fprintf(stderr, "AppShot: no window of %s\n", argv[1]);
        return 1;
    }
    WaitForInputIdle(app.Handle(), Gui::WaitLimitMs);
    return Gui::SaveScreenshot(dir + argv[2], form) ? 0 : 1;
}
