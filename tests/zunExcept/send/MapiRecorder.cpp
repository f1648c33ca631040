// A stand-in for mapi32.dll: MAPISendMail writes what it was handed to the file named by ZUN_MAPI_RECORD and
// answers the code in ZUN_MAPI_ANSWER (0 when unset). Without ZUN_MAPI_RECORD it records nothing and answers
// MAPI_E_FAILURE, so a program that is not under test never "sends".
//
// The record, one item a line; texts as hexadecimal of their ANSI bytes, "-" for an empty and "!" for a null text:
//   module=<text>   this DLL's own path, as the loader took it
//   flags=<decimal>  parent=<hex handle>  topmost=<0|1>  subject=<text>  note=<text>  recips=<count>
//   recip=<class> <name> <address>                               (one per recipient)
//   file=<position> <path> <name> <size, -1 when unreadable> <content, when at most 1 MiB>   (one per file)
//   probe=<decimal>   the answer of the calling program's export "MapiRecorderProbe" (int, cdecl), when it has one:
//                     what the program sees while the call runs
#include <windows.h>

#include <mapi.h>

#include <string>

namespace {

std::string Hex(const char* text, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out.empty() ? "-" : out;
}

std::string Text(const char* text) {
    return text ? Hex(text, lstrlenA(text)) : "!";
}

std::string FileData(const char* path, long long& size) {
    size = -1;
    if (!path)
        return "-";
    HANDLE h = CreateFileA(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return "-";
    const DWORD n = GetFileSize(h, nullptr);
    std::string data;
    if (n != INVALID_FILE_SIZE) {
        size = n;
        if (n <= (1u << 20)) {
            data.resize(n);
            DWORD got = 0;
            if (!ReadFile(h, data.data(), n, &got, nullptr) || got != n)
                data.clear();
        }
    }
    CloseHandle(h);
    return Hex(data.data(), data.size());
}

std::wstring Env(const wchar_t* name) {
    wchar_t buf[1024];
    const DWORD n = GetEnvironmentVariableW(name, buf, 1024);
    return n && n < 1024 ? std::wstring(buf, n) : std::wstring();
}

}  // namespace

extern "C" __declspec(dllexport) ULONG WINAPI MAPISendMail(LHANDLE, ULONG_PTR uiParam, lpMapiMessage message,
                                                           FLAGS flags, ULONG) {
    const std::wstring record = Env(L"ZUN_MAPI_RECORD");
    if (record.empty())
        return MAPI_E_FAILURE;
    const HWND parent = reinterpret_cast<HWND>(uiParam);
    const bool topmost = parent && (GetWindowLongW(parent, GWL_EXSTYLE) & WS_EX_TOPMOST);
    char self[MAX_PATH] = {};
    HMODULE module = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<const char*>(&MAPISendMail), &module);
    GetModuleFileNameA(module, self, MAX_PATH);
    std::string out = "module=" + Text(self) + "\n";
    out += "flags=" + std::to_string(flags) + "\n";
    out += "parent=" + std::to_string(uiParam) + "\n";
    out += std::string("topmost=") + (topmost ? "1" : "0") + "\n";
    if (message) {
        out += "subject=" + Text(message->lpszSubject) + "\n";
        out += "note=" + Text(message->lpszNoteText) + "\n";
        out += "recips=" + std::to_string(message->nRecipCount) + "\n";
        for (ULONG i = 0; i < message->nRecipCount && message->lpRecips; ++i) {
            const MapiRecipDesc& r = message->lpRecips[i];
            out += "recip=" + std::to_string(r.ulRecipClass) + " " + Text(r.lpszName) + " " +
                   Text(r.lpszAddress) + "\n";
        }
        for (ULONG i = 0; i < message->nFileCount && message->lpFiles; ++i) {
            const MapiFileDesc& f = message->lpFiles[i];
            long long size;
            const std::string data = FileData(f.lpszPathName, size);
            out += "file=" + std::to_string(static_cast<long>(f.nPosition)) + " " + Text(f.lpszPathName) + " " +
                   Text(f.lpszFileName) + " " + std::to_string(size) + " " + data + "\n";
        }
    }
    using TProbe = int (*)();
    if (auto probe = reinterpret_cast<TProbe>(
            reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(nullptr), "MapiRecorderProbe"))))
        out += "probe=" + std::to_string(probe()) + "\n";
    const std::wstring part = record + L".part";
    HANDLE h = CreateFileW(part.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) {
        DWORD written = 0;
        WriteFile(h, out.data(), static_cast<DWORD>(out.size()), &written, nullptr);
        CloseHandle(h);
        MoveFileExW(part.c_str(), record.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    const std::wstring answer = Env(L"ZUN_MAPI_ANSWER");
    return answer.empty() ? SUCCESS_SUCCESS : static_cast<ULONG>(_wtoi(answer.c_str()));
}
