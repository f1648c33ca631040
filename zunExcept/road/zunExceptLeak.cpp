/*
 * Loads the optional leak-check library at most once, under a lock, by trying full paths in the
 * module's folder and in the folder the registry names, and binds its exports by name only when
 * its GetApiVersion answers 2. The bound entries sit in one static table. StartLeakChecking_ and
 * StartDebugMm run InitExceptDll first; every call tests its entry for null, so without the
 * library nothing happens. The x87 control word is saved before the load and put back after it and
 * after the version call, because the library's start-up and version code run in this process.
 */
#include "zunExcept/road/zunExceptLeak.h"

#include <memory>
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptTools.h"

namespace {

using TGetApiVersion = int(WINAPI*)();
using TStartLeakChecking = void(WINAPI*)(HMODULE module, BOOL flag, const void* memoryManager);
using TCalibrateLeakChecking = void(WINAPI*)(const void* array4,
                                             const void* range2,
                                             const void* stringBlock8,
                                             const void* stringBlockWide,
                                             const char* text4,
                                             const wchar_t* wide4);
using TStartDebugMm = void(WINAPI*)(HMODULE module,
                                    TDebugMmOptions* options,
                                    int reserved,
                                    BOOL crashOnOverrun,
                                    int granularity,
                                    int alignment);
using TUnloadLeakModule = void(WINAPI*)(HMODULE module);
using THideLeakPtr = BOOL(WINAPI*)(const void* pointer);
using TAnyProc = void(WINAPI*)();

// All entries stay null until BindAll; a missing export leaves its entry null.
struct TLeakEntries {
    TGetApiVersion getApiVersion = nullptr;
    TStartLeakChecking startLeakChecking = nullptr;
    TAnyProc stopLeakChecking = nullptr;
    TCalibrateLeakChecking calibrateLeakChecking = nullptr;
    TAnyProc reportLeaksNow = nullptr, getLeakReport = nullptr, getLeakCallstack = nullptr, clearLeaks = nullptr,
             showLeakReport = nullptr;
    TUnloadLeakModule unloadLeakModule = nullptr;
    THideLeakPtr hideLeakPtr = nullptr, hideLeakObj = nullptr;
    TAnyProc hideLeakCallstack = nullptr, hideInitLeaks = nullptr, setLeakOption = nullptr;
    TStartDebugMm startDebugMm = nullptr;
    TAnyProc setDebugMmAlignment = nullptr;
};

TLeakEntries Entries;
// Set even when no library was found or its version was wrong, so the search and the version
// message happen only once.
bool ExceptDllInitDone = false;
bool Bound = false;
// A function-local static: the critical section is initialised on the first call, whatever the
// order of static initialisation, and never deleted.
CRITICAL_SECTION* InitLock() {
    struct TLock {
        CRITICAL_SECTION cs;
        TLock() { ::InitializeCriticalSection(&cs); }
    };
    static TLock lock;
    return &lock.cs;
}

template <typename T>
void Bind(HMODULE lib, T& proc, const char* name) {
    // Goes through void* to turn the FARPROC into the entry's own function type.
    proc = reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
}

// Accepts "C:\" or "C:/" forms and UNC "\\" forms. "C:dir" fails at index 2, and an empty folder
// fails both tests.
bool Absolute(const std::wstring& path) {
    return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
           (path.size() >= 2 && path[0] == L'\\' && path[1] == L'\\');
}

std::wstring WithSlash(std::wstring folder) {
    // An empty folder stays empty rather than becoming "\".
    if (!folder.empty() && folder.back() != L'\\' && folder.back() != L'/')
        folder += L'\\';
    return folder;
}

std::wstring DefaultValue(HKEY root) {
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, L"Software\\Quenlow\\zunCollection", 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS)
        return {};
    wchar_t buffer[MAX_PATH + 1] = {};
    // One wchar_t is kept back from the size, so the zeroed last element always ends the buffer.
    // wcsnlen then cuts a value that has no terminator at the byte count returned.
    DWORD type = 0, size = sizeof(buffer) - sizeof(wchar_t);
    std::wstring value;
    if (::RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(buffer), &size) == ERROR_SUCCESS &&
        (type == REG_SZ || type == REG_EXPAND_SZ))
        value.assign(buffer, ::wcsnlen(buffer, size / sizeof(wchar_t)));
    ::RegCloseKey(key);
    return value;
}

uint16_t FpuControlWord() {
    uint16_t cw = 0;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}

void SetFpuControlWord(uint16_t cw) {
    // fnclex clears pending FPU exceptions first, so loading a word that unmasks one does not
    // raise it at the next FPU instruction.
    asm volatile("fnclex\n\tfldcw %0" : : "m"(cw));
}

HMODULE LoadLeakLibrary() {
    const std::wstring module = ModuleName(HInstance);
    const size_t slash = module.find_last_of(L"\\/");
    // The folder keeps its trailing slash. A module name without one gives an empty folder, which
    // LeakLibraryPaths skips.
    const std::wstring folder = slash == std::wstring::npos ? std::wstring() : module.substr(0, slash + 1);
    for (const std::wstring& path : LeakLibraryPaths(folder, LeakLibraryRegistryFolder())) {
        // A path that does not exist is skipped before LoadLibraryExW.
        // LOAD_WITH_ALTERED_SEARCH_PATH makes the library's own dependencies resolve from its
        // folder.
        if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
            continue;
        if (HMODULE lib = ::LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH))
            return lib;
    }
    return nullptr;
}

void BindAll(HMODULE lib) {
    TLeakEntries& e = Entries;
    Bind(lib, e.startLeakChecking, "StartLeakChecking");
    Bind(lib, e.stopLeakChecking, "StopLeakChecking");
    Bind(lib, e.calibrateLeakChecking, "CalibrateLeakChecking");
    Bind(lib, e.reportLeaksNow, "ReportLeaksNow");
    Bind(lib, e.getLeakReport, "GetLeakReport");
    Bind(lib, e.getLeakCallstack, "GetLeakCallstack");
    Bind(lib, e.clearLeaks, "ClearLeaks");
    Bind(lib, e.showLeakReport, "ShowLeakReport");
    Bind(lib, e.unloadLeakModule, "UnloadLeakModule");
    Bind(lib, e.hideLeakPtr, "HideLeakPtr");
    if (!e.hideLeakPtr)
        Bind(lib, e.hideLeakPtr, "ThisIsNoLeak");
    Bind(lib, e.hideLeakObj, "HideLeakObj");
    Bind(lib, e.hideLeakCallstack, "HideLeakCallstack");
    Bind(lib, e.hideInitLeaks, "HideInitializationLeaks");
    Bind(lib, e.setLeakOption, "SetLeakOption");
    Bind(lib, e.startDebugMm, "StartDebugMm");
    Bind(lib, e.setDebugMmAlignment, "SetDebugMmAlignment");
}

}  // namespace

std::vector<std::wstring> LeakLibraryPaths(const std::wstring& moduleFolder, const std::wstring& registryFolder) {
    std::vector<std::wstring> paths;
    if (Absolute(moduleFolder))
        paths.push_back(WithSlash(moduleFolder) + L"zunExcept32.dll");
    if (Absolute(registryFolder))
        paths.push_back(WithSlash(registryFolder) + L"zunExcept\\Dlls\\zunExcept32.dll");
    return paths;
}

std::wstring LeakLibraryRegistryFolder() {
    std::wstring folder = DefaultValue(HKEY_LOCAL_MACHINE);
    if (folder.empty())
        folder = DefaultValue(HKEY_CURRENT_USER);
    return folder;
}

void InitExceptDll() {
    ::EnterCriticalSection(InitLock());
    if (!ExceptDllInitDone) {
        const uint16_t cw = FpuControlWord();
        HMODULE lib = nullptr;
        try {
            lib = LoadLeakLibrary();
        } catch (...) {
            lib = nullptr;
        }
        SetFpuControlWord(cw);
        // A path that loads this very module is not bound as the library.
        if (lib && lib != HInstance) {
            Bind(lib, Entries.getApiVersion, "GetApiVersion");
            if (Entries.getApiVersion) {
                const int version = Entries.getApiVersion();
                // The version call runs library code, so the saved control word is loaded again.
                SetFpuControlWord(cw);
                if (version == 2) {
                    BindAll(lib);
                    Bound = true;
                } else {
                    ZunMessageBox(L"zunExcept32.dll has the wrong version.", L"Error...", MB_ICONERROR);
                }
            }
        }
        ExceptDllInitDone = true;
    }
    ::LeaveCriticalSection(InitLock());
}

bool LeakLibraryBound() {
    return Bound;
}

void StartLeakChecking_(HMODULE module, bool flag) {
    InitExceptDll();
    // The flag is passed as a BOOL: true becomes 1.
    if (Entries.startLeakChecking)
        Entries.startLeakChecking(module, flag, nullptr);  // our layer has no memory-manager record
    if (Entries.calibrateLeakChecking) {
        // Samples of our layer's heap blocks: an array of 4 elements and a copy of 2 of them, an 8-bit and a wide
        // string of length 4. Our layer has no separate string-allocation routines: no blocks of theirs.
        const std::vector<int> array4{1, 2, 3, 4};
        const std::vector<int> range2(array4.begin() + 1, array4.begin() + 3);
        const std::unique_ptr<char[]> text(new char[5]{'a', 'b', 'c', 'd', 0});
        const std::unique_ptr<wchar_t[]> wide(new wchar_t[5]{L'a', L'b', L'c', L'd', 0});
        Entries.calibrateLeakChecking(array4.data(), range2.data(), nullptr, nullptr, text.get(), wide.get());
    }
}

void StartDebugMm(HMODULE module, bool crashOnOverrun) {
    InitExceptDll();
    if (Entries.startDebugMm) {
        TDebugMmOptions options;
        // A fresh options record is passed, with 0 reserved, a granularity of 8 and
        // DebugMmAlignment (8) as the alignment.
        Entries.startDebugMm(module, &options, 0, crashOnOverrun, 8, DebugMmAlignment);
    }
}

void UnloadLeakModule(HMODULE module) {
    // Does not run InitExceptDll: before any start call, the entry is null and nothing happens.
    if (Entries.unloadLeakModule)
        Entries.unloadLeakModule(module);
}

bool HideLeak(const void* pointer) {
    // False without the library or when the library's entry answers FALSE.
    return Entries.hideLeakPtr ? Entries.hideLeakPtr(pointer) != FALSE : false;
}

void HideLeakHandle(HANDLE handle) {
    // The handle's value is passed as the pointer to hide, and the result is dropped.
    HideLeak(handle);
}
