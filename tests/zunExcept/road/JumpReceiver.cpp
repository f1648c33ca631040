// A stand-in for the development environment that takes jump requests: its main window and a message-handler window
// of the same thread, named as the library's are. On "zunExceptIdeJumpCommand" it reads 260 bytes at lParam from the
// process wParam names and writes wParam (4 bytes) and those bytes to its output file.
// Usage: JumpReceiver.exe <answer|no-ide|hung> <ready event name> <output file>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>

namespace {

UINT JumpMessage = 0;
const char* OutPath = nullptr;

LRESULT CALLBACK HandlerProc(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam) {
    if (msg == JumpMessage && JumpMessage) {
        unsigned char bytes[260] = {};
        SIZE_T read = 0;
        HANDLE sender = OpenProcess(PROCESS_VM_READ, FALSE, static_cast<DWORD>(wParam));
        const bool ok = sender &&
                        ReadProcessMemory(sender, reinterpret_cast<const void*>(lParam), bytes, sizeof bytes, &read) &&
                        read == sizeof bytes;
        if (sender)
            CloseHandle(sender);
        if (FILE* f = std::fopen(OutPath, "wb")) {
            const uint32_t pid = static_cast<uint32_t>(wParam);
            std::fwrite(&pid, sizeof pid, 1, f);
            if (ok)
                std::fwrite(bytes, 1, sizeof bytes, f);
            std::fclose(f);
        }
        return 1;
    }
    return DefWindowProcA(wnd, msg, wParam, lParam);
}

HWND Create(const char* className) {
    WNDCLASSA wc{};
    wc.lpfnWndProc = &HandlerProc;
    wc.hInstance = GetModuleHandleA(nullptr);
    wc.lpszClassName = className;
    RegisterClassA(&wc);
    return CreateWindowExA(0, className, "", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr, wc.hInstance, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 3;
    const std::string mode = argv[1];
    OutPath = argv[3];
    JumpMessage = RegisterWindowMessageA("zunExceptIdeJumpCommand");
    if (mode != "no-ide" && !Create("zunExceptIdeMainWindow"))
        return 4;
    char handlerClass[96];
    std::snprintf(handlerClass, sizeof handlerClass, "zunToolsMsgHandlerWindow$%lx$1000",
                  static_cast<unsigned long>(GetCurrentThreadId()));
    if (!Create(handlerClass))
        return 5;
    if (HANDLE ready = OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[2])) {
        SetEvent(ready);
        CloseHandle(ready);
    }
    if (mode == "hung")
        for (;;)
            Sleep(1000);  // never answers
    MSG msg;
    while (GetMessageA(&msg, nullptr, 0, 0) > 0)
        DispatchMessageA(&msg);
    return 0;
}
