// A stand-in for the optional leak-check library, built as "zunExcept32.dll": it answers the API version in
// ZUN_FAKE_LEAK_VERSION (2 when unset), appends one line per call with its arguments to the file named by
// ZUN_FAKE_LEAK_LOG, and its DllMain changes the FPU control word.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace {

// Does nothing when ZUN_FAKE_LEAK_LOG is unset or empty, or when the file cannot be opened. Each
// call opens the file, appends and closes it again, so lines from every call and every process
// accumulate in order.
void Log(const char* format, ...) {
    char path[MAX_PATH];
    if (!GetEnvironmentVariableA("ZUN_FAKE_LEAK_LOG", path, MAX_PATH))
        return;
    char line[512];
    va_list args;
    va_start(args, format);
    // vsnprintf cuts a longer line at 511 characters and always ends it with a terminator.
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // Binary append keeps each ending a bare "\n", which the tests compare against exactly; text
    // mode would write "\r\n".
    FILE* f = std::fopen(path, "ab");
    if (!f)
        return;
    std::fprintf(f, "%s\n", line);
    std::fclose(f);
}

}  // namespace

// The control word is changed before "attach" is logged, so the host sees the change as soon as
// the DLL is loaded, and "attach" is always the first log line.
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
    if (reason == DLL_PROCESS_ATTACH) {
        const unsigned short cw = 0x007F;  // single precision
        asm volatile("fldcw %0" : : "m"(cw));
        Log("attach");
    }
    return TRUE;
}

// atoi turns the text into the answer, so non-numeric text gives 0.
extern "C" __declspec(dllexport) int WINAPI GetApiVersion() {
    char text[16] = "2";
    GetEnvironmentVariableA("ZUN_FAKE_LEAK_VERSION", text, sizeof text);
    Log("GetApiVersion");
    return std::atoi(text);
}

extern "C" __declspec(dllexport) void WINAPI StartLeakChecking(HMODULE module, BOOL flag, const void* mm) {
    Log("StartLeakChecking %p %d %p", static_cast<void*>(module), flag, mm);
}

extern "C" __declspec(dllexport) void WINAPI CalibrateLeakChecking(const int* array4,
                                                                   const int* range2,
                                                                   const void* s8,
                                                                   const void* sw,
                                                                   const char* text4,
                                                                   const wchar_t* wide4) {
    // At most four characters are copied, stopping at the first zero; each wchar_t keeps only its
    // low byte. The eight zeroed bytes keep the terminator that %s needs.
    char wide[8] = {};
    for (int i = 0; i < 4 && wide4[i]; ++i)
        wide[i] = static_cast<char>(wide4[i]);
    Log("CalibrateLeakChecking %d,%d,%d,%d %d,%d %p %p %s %s", array4[0], array4[1], array4[2], array4[3], range2[0],
        range2[1], s8, sw, text4, wide);
}

extern "C" __declspec(dllexport) void WINAPI
    StartDebugMm(HMODULE module, const DWORD* options, int reserved, BOOL crash, int granularity, int alignment) {
    // A null options pointer is logged as 0; otherwise only its first element is logged.
    Log("StartDebugMm %p %lu %d %d %d %d", static_cast<void*>(module), options ? options[0] : 0ul, reserved, crash,
        granularity, alignment);
}

extern "C" __declspec(dllexport) void WINAPI UnloadLeakModule(HMODULE module) {
    Log("UnloadLeakModule %p", static_cast<void*>(module));
}

// The answer is always TRUE, which the probe prints as "hide 1" once the library is bound.
extern "C" __declspec(dllexport) BOOL WINAPI HideLeakPtr(const void* p) {
    Log("HideLeakPtr %p", p);
    return TRUE;
}
