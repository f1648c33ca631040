// A stand-in for the program registered for "mailto:" (and, built as zunurl.exe, for http and https): writes its
// whole command line, UTF-8, to the file named by ZUN_MAILTO_RECORD (ZUN_URL_RECORD; nothing without it) and ends.
#include <windows.h>

#include <string>

#ifndef ZUN_RECORD_VARIABLE
#define ZUN_RECORD_VARIABLE L"ZUN_MAILTO_RECORD"
#endif

int main() {
    wchar_t record[1024];
    const DWORD n = GetEnvironmentVariableW(ZUN_RECORD_VARIABLE, record, 1024);
    if (!n || n >= 1024)
        return 0;
    const wchar_t* line = GetCommandLineW();
    const int size = WideCharToMultiByte(CP_UTF8, 0, line, -1, nullptr, 0, nullptr, nullptr);
    std::string utf8(size > 0 ? size : 1, '\0');
    WideCharToMultiByte(CP_UTF8, 0, line, -1, utf8.data(), size, nullptr, nullptr);
    utf8.resize(lstrlenA(utf8.c_str()));
    const std::wstring part = std::wstring(record) + L".part";
    HANDLE h = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return 1;
    DWORD written = 0;
    WriteFile(h, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
    CloseHandle(h);
    return MoveFileExW(part.c_str(), record, MOVEFILE_REPLACE_EXISTING) ? 0 : 1;
}
