// Test double of the system's debug-help library, exporting the seven routines the program-database reader binds.
// It answers from the table the fixture builder writes as the ".pdb" (lines "L address line file" and "S address
// tag name"), logs every call to "dbghelp.log" beside itself and follows "dbghelp.ctl" there: "fail <routine>",
// "fault <routine>" (an access violation), "raise <routine>" (a non-continuable exception, as an unimplemented
// routine of a real library raises), "base <hex>" (the load address answered).
#include <windows.h>
// after windows.h
#include <dbghelp.h>

#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// One parsed "L" row, reported by SymEnumLinesW with the address exactly as the table gives it.
struct TLine {
    DWORD64 address;
    DWORD line;
    std::wstring file;
};
// One parsed "S" row. The tag is passed through unchanged, so any filtering by tag is left to the
// caller.
struct TSymbol {
    DWORD64 address;
    ULONG tag;
    std::wstring name;
};

// Both tables are cleared and refilled by each SymLoadModuleExW, so they hold the last database
// loaded.
std::vector<TLine> g_lines;
std::vector<TSymbol> g_symbols;
// The base last answered by SymLoadModuleExW: the one asked for, or the one a "base" control line
// gives.
DWORD64 g_base = 0;

// Finds this DLL through the address of one of its own functions, and the unchanged-refcount flag
// means the handle needs no release. Everything up to and including the last backslash is kept;
// with no backslash, only the bare name is left.
std::string Beside(const char* name) {
    char path[MAX_PATH];
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&Beside), &self);
    GetModuleFileNameA(self, path, MAX_PATH);
    std::string s = path;
    return s.substr(0, s.find_last_of('\\') + 1) + name;
}

void Log(const char* format, ...) {
    // The file is opened and closed on every call, so lines logged before a provoked fault are
    // already on disk.
    FILE* f = std::fopen(Beside("dbghelp.log").c_str(), "a");
    if (!f)
        return;
    va_list args;
    va_start(args, format);
    std::vfprintf(f, format, args);
    va_end(args);
    std::fputc('\n', f);
    std::fclose(f);
}

// The control word for a routine: "fail", "fault", "raise" or "".
std::string Control(const char* routine, DWORD64* base = nullptr) {
    FILE* f = std::fopen(Beside("dbghelp.ctl").c_str(), "r");
    std::string result;
    if (!f)
        return result;
    char what[32], arg[128];
    // Reads word pairs to the end of the file. The last pair naming the routine decides, and every
    // "base" pair overwrites *base when a pointer is given.
    while (std::fscanf(f, "%31s %127s", what, arg) == 2) {
        if (std::strcmp(arg, routine) == 0)
            result = what;
        if (base && std::strcmp(what, "base") == 0)
            *base = std::strtoull(arg, nullptr, 16);
    }
    std::fclose(f);
    return result;
}

// Applies the control: true when the routine is to fail.
bool Misbehave(const char* routine) {
    // A fault writes through a null pointer and a raise cannot be continued, so neither returns
    // normally; only "fail" yields true.
    const std::string c = Control(routine);
    if (c == "fault")
        *static_cast<volatile int*>(nullptr) = 1;
    if (c == "raise")
        RaiseException(0x80000100, EXCEPTION_NONCONTINUABLE, 0, nullptr);
    return c == "fail";
}

// The access list of the reader's mutex as "S-1-5-18,S-1-5-21-..." (the grantees of its allowing entries).
[[maybe_unused]] std::string MutexAccessList() {
    // The mutex is opened by name from outside the reader: "none" means nobody has it open, and
    // "unknown" means its access list could not be read.
    HANDLE m = OpenMutexA(READ_CONTROL, FALSE, "zunExceptDbgHelp");
    if (!m)
        return "none";
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    std::string out;
    if (GetSecurityInfo(m, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd) ==
            ERROR_SUCCESS &&
        dacl) {
        for (DWORD i = 0; i < dacl->AceCount; ++i) {
            void* ace = nullptr;
            // Only allowing entries are listed; every other entry type is skipped.
            if (!GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE)
                continue;
            char* text = nullptr;
            if (ConvertSidToStringSidA(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text)) {
                out += (out.empty() ? "" : ",") + std::string(text);
                LocalFree(text);
            }
        }
    } else {
        out = "unknown";
    }
    if (sd)
        LocalFree(sd);
    CloseHandle(m);
    return out;
}

UINT CurrentErrorMode() {
    // SetErrorMode sets a mode and returns the one before it, so setting 0 and then restoring
    // reads the mode without changing it.
    const UINT mode = SetErrorMode(0);
    SetErrorMode(mode);
    return mode;
}

// Whether another thread finds the reader's mutex taken.
DWORD WINAPI ProbeMutex(void*) {
    HANDLE m = OpenMutexA(SYNCHRONIZE, FALSE, "zunExceptDbgHelp");
    if (!m)
        return 2;
    // A mutex is owned per thread, so this wait runs on its own thread, where the reader's hold
    // shows as WAIT_TIMEOUT. A successful wait is released at once, leaving the mutex as it was
    // found.
    const DWORD wait = WaitForSingleObject(m, 0);
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
        ReleaseMutex(m);
    CloseHandle(m);
    // 1 means held, 0 means free, and 2 means the mutex does not exist.
    return wait == WAIT_TIMEOUT ? 1 : 0;
}

[[maybe_unused]] const char* MutexState() {
    HANDLE t = CreateThread(nullptr, 0, ProbeMutex, nullptr, 0, nullptr);
    // The value 3 stays when the thread cannot be created, and like 2 it is reported as "missing".
    DWORD code = 3;
    if (t) {
        WaitForSingleObject(t, 5000);
        GetExitCodeThread(t, &code);
        CloseHandle(t);
    }
    return code == 1 ? "held" : code == 0 ? "free" : "missing";
}

bool LoadTable(const wchar_t* fileName) {
    // Emptied first, so a missing or headerless file leaves nothing to enumerate.
    g_lines.clear();
    g_symbols.clear();
    FILE* f = fileName ? _wfopen(fileName, L"rb") : nullptr;
    if (!f)
        return false;
    char line[2048];
    bool header = false;
    while (std::fgets(line, sizeof line, f)) {
        // Cuts the line ending off so that it does not become part of a name.
        line[std::strcspn(line, "\r\n")] = 0;
        unsigned long long address = 0;
        unsigned long value = 0;
        int used = 0;
        if (std::strncmp(line, "ZUNFAKEPDB", 10) == 0)
            header = true;
        else if (std::sscanf(line, "L %llx %lu %n", &address, &value, &used) == 2 && used > 0) {
            wchar_t w[1024];
            MultiByteToWideChar(CP_UTF8, 0, line + used, -1, w, 1024);
            g_lines.push_back({address, value, w});
        } else if (std::sscanf(line, "S %llx %lu %n", &address, &value, &used) == 2 && used > 0) {
            wchar_t w[1024];
            MultiByteToWideChar(CP_UTF8, 0, line + used, -1, w, 1024);
            g_symbols.push_back({address, value, w});
        }
    }
    std::fclose(f);
    // Rows are kept even without the header line, but the load counts as a success only when the
    // header was seen.
    return header;
}

}  // namespace

// The header declares the routines imported; they are defined (and exported by the .def file) here.
#pragma GCC diagnostic ignored "-Wattributes"

extern "C" {

BOOL WINAPI SymInitializeW(HANDLE, PCWSTR searchPath, BOOL invade) {
    // Logs the error mode as seen inside the call, which the tests check for the critical-error
    // flag.
    Log("SymInitializeW errormode=%x path=%s invade=%d", CurrentErrorMode(), searchPath ? "set" : "none", invade);
    return !Misbehave("SymInitializeW");
}

BOOL WINAPI SymCleanup(HANDLE) {
    Log("SymCleanup");
    return TRUE;
}

DWORD64 WINAPI
SymLoadModuleExW(HANDLE, HANDLE, PCWSTR imageName, PCWSTR, DWORD64 baseOfDll, DWORD size, PMODLOAD_DATA, DWORD) {
    Log("SymLoadModuleExW base=%llx size=%lu", baseOfDll, size);
    // A "fail" control and a table that cannot be loaded both answer base 0.
    if (Misbehave("SymLoadModuleExW") || !LoadTable(imageName))
        return 0;
    g_base = baseOfDll;
    // An empty routine name matches no control word, so this pass only picks up a "base" override.
    Control("", &g_base);
    return g_base;
}

BOOL WINAPI SymUnloadModule64(HANDLE, DWORD64 base) {
    Log("SymUnloadModule64 base=%llx", base);
    return TRUE;
}

BOOL WINAPI SymGetModuleInfoW64(HANDLE, DWORD64 base, PIMAGEHLP_MODULEW64 info) {
    Log("SymGetModuleInfoW64 base=%llx size=%lu", base, info ? info->SizeOfStruct : 0);
    // Any structure size other than 3248 is refused, and only BaseOfImage is filled in.
    if (Misbehave("SymGetModuleInfoW64") || !info || info->SizeOfStruct != 3248)
        return FALSE;
    info->BaseOfImage = base;
    return TRUE;
}

#ifndef ZUN_FAKE_NO_LINES
// Left out when ZUN_FAKE_NO_LINES is defined, which gives a library without this routine. The
// mutex state and access list are logged from inside the call, while the reader is using the
// library.
BOOL WINAPI
SymEnumLinesW(HANDLE, ULONG64 base, PCWSTR obj, PCSTR file, PSYM_ENUMLINES_CALLBACKW callback, PVOID context) {
    Log("SymEnumLinesW base=%llx obj=%s file=%s mutex=%s acl=%s", base, obj ? "set" : "all", file ? "set" : "all",
        MutexState(), MutexAccessList().c_str());
    if (Misbehave("SymEnumLinesW"))
        return FALSE;
    for (const auto& l : g_lines) {
        SRCCODEINFOW info{};
        info.SizeOfStruct = sizeof info;
        info.ModBase = base;
        // FileName holds MAX_PATH + 1 characters, so a longer path is cut off there.
        lstrcpynW(info.FileName, l.file.c_str(), MAX_PATH + 1);
        info.LineNumber = l.line;
        info.Address = l.address;
        // A callback that returns FALSE ends the enumeration early, and the call still succeeds.
        if (!callback(&info, context))
            break;
    }
    return TRUE;
}
#endif

BOOL WINAPI
SymEnumSymbolsW(HANDLE, ULONG64 base, PCWSTR mask, PSYM_ENUMERATESYMBOLS_CALLBACKW callback, PVOID context) {
    Log("SymEnumSymbolsW base=%llx mask=%s", base, mask ? "set" : "all");
    if (Misbehave("SymEnumSymbolsW"))
        return FALSE;
    // Room for the structure plus 1024 wide characters of name, matching MaxNameLen. The buffer is
    // zeroed for each symbol so that no earlier name is left in it.
    std::vector<BYTE> buffer(sizeof(SYMBOL_INFOW) + 1024 * sizeof(WCHAR));
    for (const auto& s : g_symbols) {
        std::fill(buffer.begin(), buffer.end(), 0);
        auto* info = reinterpret_cast<SYMBOL_INFOW*>(buffer.data());
        info->SizeOfStruct = sizeof(SYMBOL_INFOW);
        info->MaxNameLen = 1024;
        info->ModBase = base;
        info->Address = s.address;
        info->Tag = s.tag;
        info->NameLen = static_cast<ULONG>(s.name.size());
        lstrcpynW(info->Name, s.name.c_str(), 1024);
        // The symbol size is always passed as 0.
        if (!callback(info, 0, context))
            break;
    }
    return TRUE;
}

}  // extern "C"
