// Talvesk: the second edition's branding editor. The start-up object has run the units' initialisations.
#include <windows.h>

#include "MainForm.h"
#include "Runtime/Application.h"

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    Application().Initialize();
    Application().Title = "Branding Editor";
    Application().CreateForm<TMainForm>();
    Application().Run();
    return 0;
}
