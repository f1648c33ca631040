// Prints a report file through the system's print dialog and its default printer, pressing OK in the dialog from
// a second thread. Driven by print_through_cups.py, which reads back what the printer produced.
//   PrintThroughPrinter.exe REPORT_FILE (UTF-8, lines ending in CR LF)
// Exit code: 0 printed, 1 PrintBugReport gave false, 2 no print dialog appeared, 3 bad arguments or file.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "zunExcept/box/zunExceptPrint.h"
#include "zunExcept/support/zunStrings.h"

namespace {

DWORD MainThread = 0;
volatile LONG DialogsClosed = 0;

BOOL CALLBACK CloseDialog(HWND hwnd, LPARAM) {
    char cls[16] = {};
    GetClassNameA(hwnd, cls, sizeof(cls));
    if (std::string(cls) != "#32770" || !IsWindowVisible(hwnd))
        return TRUE;
    char title[256] = {};
    GetWindowTextA(hwnd, title, sizeof(title));
    std::printf("pressing OK in \"%s\"\n", title);
    std::fflush(stdout);
    PostMessageW(hwnd, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(hwnd, IDOK)));
    InterlockedIncrement(&DialogsClosed);
    return FALSE;
}

// Presses OK in every dialog the main thread shows (the print dialog; a failure message, should one come).
DWORD WINAPI PressOk(void*) {
    for (;;) {
        Sleep(200);
        EnumThreadWindows(MainThread, &CloseDialog, 0);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 3;
    std::ifstream in(argv[1], std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    if (!in.good() && !in.eof())
        return 3;
    MainThread = GetCurrentThreadId();
    HWND parent = CreateWindowExW(0, L"STATIC", L"Print owner", WS_OVERLAPPEDWINDOW | WS_VISIBLE, 0, 0, 300, 200,
                                  nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
    CloseHandle(CreateThread(nullptr, 0, &PressOk, nullptr, 0, nullptr));
    const bool printed = PrintBugReport(DecodeUtf8(bytes), parent, nullptr);
    std::printf("PrintBugReport: %s\n", printed ? "true" : "false");
    std::fflush(stdout);
    DestroyWindow(parent);
    return printed ? 0 : DialogsClosed ? 1 : 2;
}
