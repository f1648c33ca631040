// A stand-in for the image editor that the shell starts with the "edit" verb of a bitmap: it notes each start
// (process id, the show command it was given, the file) in "editor-log.txt" beside that file, then waits for the
// driver's named events: "save 1" and "save 2" copy "edited1.bmp" or "edited2.bmp" (beside it) over the file,
// "quit" ends it. It ends by itself after a minute.
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <string>

namespace {

std::wstring HereFile(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    return dir.substr(0, dir.find_last_of(L'\\') + 1) + name;
}

// The first argument, unquoted.
std::wstring FirstArgument() {
    int count = 0;
    LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
    std::wstring file = args && count > 1 ? args[1] : L"";
    LocalFree(args);
    return file;
}

void AppendLog(const std::wstring& file, const std::wstring& line) {
    const std::wstring name = file.substr(0, file.find_last_of(L'\\') + 1) + L"editor-log.txt";
    HANDLE log = CreateFileW(name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (log == INVALID_HANDLE_VALUE)
        return;
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), nullptr, 0, nullptr, nullptr);
    std::string utf8(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, line.c_str(), static_cast<int>(line.size()), utf8.data(), n, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(log, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    CloseHandle(log);
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    STARTUPINFOW start{};
    start.cb = sizeof start;
    GetStartupInfoW(&start);
    const int show = (start.dwFlags & STARTF_USESHOWWINDOW) ? start.wShowWindow : -1;
    const std::wstring file = FirstArgument();
    AppendLog(file, std::to_wstring(GetCurrentProcessId()) + L"|" + std::to_wstring(show) + L"|" + file + L"\n");
    HANDLE events[3] = {OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"ZunEditorSave1"),
                        OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"ZunEditorSave2"),
                        OpenEventW(SYNCHRONIZE | EVENT_MODIFY_STATE, FALSE, L"ZunEditorQuit")};
    if (!events[0] || !events[1] || !events[2])
        return 2;
    for (;;) {
        const DWORD r = WaitForMultipleObjects(3, events, FALSE, 60000);
        if (r == WAIT_OBJECT_0)
            CopyFileW(HereFile(L"edited1.bmp").c_str(), file.c_str(), FALSE);
        else if (r == WAIT_OBJECT_0 + 1)
            CopyFileW(HereFile(L"edited2.bmp").c_str(), file.c_str(), FALSE);
        else
            return 0;
    }
}
