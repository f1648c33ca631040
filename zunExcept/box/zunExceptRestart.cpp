/*
 * Starts a second instance of the program and then ends this one. StartSuccessor creates the new
 * process suspended and has HandOver fill a fresh named mapping whose name depends on the
 * successor's process id. That mapping gets this process's id, the value of a mapping handle
 * duplicated into the successor, and Last10Exceptions; only then is the successor resumed.
 * RestartApplication shows a failed start and closes down, and otherwise ends this process with
 * exit code 2.
 */
#include "zunExcept/box/zunExceptRestart.h"

#include <cstring>
#include <vector>

#include "Runtime/System.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptCheckRestart.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/support/zunStrings.h"

namespace {

std::wstring ProgramFile() {
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        // GetModuleFileNameW fills the whole buffer when the path does not fit, so only n below
        // the buffer size counts as complete; the buffer doubles from MAX_PATH and stops growing
        // at 32768 characters.
        const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0)
            return L"";
        if (n < buf.size() || buf.size() >= 32768)
            return std::wstring(buf.data(), n);
        buf.resize(buf.size() * 2);
    }
}

std::string ToAnsi(const std::wstring& text) {
    if (text.empty())
        return std::string();
    // The first call only measures the ANSI length; the second converts into a buffer of exactly
    // that size.
    const int n =
        ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? n : 0, '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Starts the program file suspended: its path is the application name, so that a path with blanks in an
// unquoted command line can never start another program.
bool CreateSuspended(const std::wstring& module, const std::wstring& commandLine, PROCESS_INFORMATION& pi) {
    if (IsWin9x()) {
        NoteAnsiPath(apRestartProcess);
        const std::string app = ToAnsi(module);
        std::string cmd = ToAnsi(commandLine);
        STARTUPINFOA si{};
        si.cb = sizeof si;
        return ::CreateProcessA(app.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                                &si, &pi) != FALSE;
    }
    // CreateProcessW may write into its command-line buffer, so it gets a modifiable copy.
    std::wstring cmd = commandLine;
    STARTUPINFOW si{};
    si.cb = sizeof si;
    return ::CreateProcessW(module.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr, nullptr,
                            &si, &pi) != FALSE;
}

HANDLE CreateBlock(DWORD pid) {
    SECURITY_ATTRIBUTES sa;
    TZESecDescr sd;
    SECURITY_ATTRIBUTES* attr = SecAttrOrNull(sa, sd);
    const std::wstring name = RestartBlockName(pid);
    HANDLE map;
    if (IsWin9x()) {
        NoteAnsiPath(apRestartMapping);
        map = ::CreateFileMappingA(INVALID_HANDLE_VALUE, attr, PAGE_READWRITE, 0, CRestartBlockSize,
                                   ToAnsi(name).c_str());
    } else {
        map = ::CreateFileMappingW(INVALID_HANDLE_VALUE, attr, PAGE_READWRITE, 0, CRestartBlockSize, name.c_str());
    }
    // A block that exists already is somebody else's: never hand it over.
    if (map && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(map);
        ::SetLastError(ERROR_ALREADY_EXISTS);
        // CloseHandle may change the last error, so ERROR_ALREADY_EXISTS is set again for
        // StartSuccessor to report.
        return nullptr;
    }
    return map;
}

// Writes the block and duplicates its handle into the successor, which closes it once it has read the block.
bool HandOver(const PROCESS_INFORMATION& pi) {
    HANDLE map = CreateBlock(pi.dwProcessId);
    if (!map)
        return false;
    bool ok = false;
    HANDLE given = nullptr;
    // The duplicate lives in the successor's handle table, so the mapping outlives this process's
    // own handle; the value written into the block is only meaningful inside the successor.
    if (::DuplicateHandle(::GetCurrentProcess(), map, pi.hProcess, &given, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
        if (void* view = ::MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, CRestartBlockSize)) {
            TRestartBlock block;
            block.pid = ::GetCurrentProcessId();
            block.handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(given));
            std::memcpy(block.times, Last10Exceptions, sizeof block.times);
            uint8_t raw[CRestartBlockSize];
            EncodeRestartBlock(block, raw);
            std::memcpy(view, raw, sizeof raw);
            ok = ::UnmapViewOfFile(view) != FALSE;
        }
    }
    // Saved before CloseHandle can overwrite it, so StartSuccessor reads the hand-over's own
    // failure.
    const DWORD error = ::GetLastError();
    ::CloseHandle(map);
    ::SetLastError(error);
    return ok;
}

void ShowRestartFailed(const std::wstring& text) {
    if (ConsoleMode()) {
        HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
        if (err && err != INVALID_HANDLE_VALUE) {
            const std::string utf8 = EncodeUtf8(text + L"\r\n");
            DWORD written = 0;
            ::WriteFile(err, utf8.data(), static_cast<DWORD>(utf8.size()), &written, nullptr);
        }
        return;
    }
    ZunMessageBox(text, L"", MB_OK | MB_ICONERROR);
}

}  // namespace

std::wstring RestartFailedText(const std::wstring& module, DWORD error) {
    return module + L"\r\n" + ErrorCodeToStrW(error);
}

DWORD StartSuccessor(const std::wstring& newCommandLine, DWORD& error) {
    error = 0;
    const std::wstring module = ProgramFile();
    const std::wstring commandLine = newCommandLine.empty() ? std::wstring(::GetCommandLineW()) : newCommandLine;
    PROCESS_INFORMATION pi{};
    if (module.empty() || !CreateSuspended(module, commandLine, pi)) {
        error = ::GetLastError();
        return 0;
    }
    DWORD pid = pi.dwProcessId;
    // The successor runs only once its block is written; a failed hand-over kills it with exit
    // code 1, and both handles are closed either way.
    if (HandOver(pi)) {
        ::ResumeThread(pi.hThread);
    } else {
        error = ::GetLastError();
        ::TerminateProcess(pi.hProcess, 1);
        pid = 0;
    }
    ::CloseHandle(pi.hThread);
    ::CloseHandle(pi.hProcess);
    return pid;
}

void RestartApplication(const std::wstring& newCommandLine, bool violentTerminate) {
    DWORD error = 0;
    if (!StartSuccessor(newCommandLine, error)) {
        // An empty program path with no last error is shown as ERROR_FILE_NOT_FOUND.
        ShowRestartFailed(RestartFailedText(ProgramFile(), error ? error : ERROR_FILE_NOT_FOUND));
        CloseApplication();
        ::ExitProcess(CloseAppExitCode);
    }
    // Terminating the own process skips all cleanup; ExitProcess follows only should that call
    // return, while Rt_Halt(2) takes the runtime's orderly path.
    if (violentTerminate) {
        ::TerminateProcess(::GetCurrentProcess(), 2);
        ::ExitProcess(2);
    }
    Rt_Halt(2);
}
