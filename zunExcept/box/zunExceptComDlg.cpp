/*
 * Each Bound wrapper calls the common dialog routine of the same name, looked up in comdlg32.dll
 * on the first call of any wrapper. TComDlgApi's constructor loads the library and looks up the
 * five exports once, and ComDlgApi hands out that single instance. A wrapper whose pointer is null
 * returns FALSE and raises the shared Unbound flag. BoundCommDlgExtendedError reads that flag only
 * when its own export is missing too.
 */
#include "zunExcept/box/zunExceptComDlg.h"

// commdlg.h names two of its calls ReplaceTextA/W, as the string routines name their procedure variables.
#define ReplaceTextA CommDlgReplaceTextA
#define ReplaceTextW CommDlgReplaceTextW
#include <commdlg.h>
#undef ReplaceTextA
#undef ReplaceTextW
#undef ReplaceText
#include <cderr.h>

#include <string>

#include "zunExcept/core/zunExceptTools.h"

namespace {

struct TComDlgApi {
    BOOL(WINAPI* saveA)(OPENFILENAMEA*) = nullptr;
    BOOL(WINAPI* saveW)(OPENFILENAMEW*) = nullptr;
    BOOL(WINAPI* printA)(PRINTDLGA*) = nullptr;
    BOOL(WINAPI* printW)(PRINTDLGW*) = nullptr;
    DWORD(WINAPI* extendedError)() = nullptr;

    TComDlgApi() {
        HMODULE lib = LoadSystemLibrary("comdlg32.dll");
        if (!lib)
            return;
        // An export the library lacks leaves its pointer null, which the wrappers check on every
        // call.
        Bind(lib, saveA, "GetSaveFileNameA");
        Bind(lib, saveW, "GetSaveFileNameW");
        Bind(lib, printA, "PrintDlgA");
        Bind(lib, printW, "PrintDlgW");
        Bind(lib, extendedError, "CommDlgExtendedError");
    }
    template <typename T>
    static void Bind(HMODULE lib, T& proc, const char* name) {
        // GetProcAddress returns a generic procedure pointer; passing it through void* converts it
        // to the exact signature held in the field.
        proc = reinterpret_cast<T>(reinterpret_cast<void*>(::GetProcAddress(lib, name)));
    }
};

const TComDlgApi& ComDlgApi() {
    // A function-local static is built on the first call, and the language builds it only once,
    // even when several threads make that first call together.
    static const TComDlgApi api;  // the library stays loaded for the process
    return api;
}

// The flag is set on a failed call and never cleared, so it outlives that call.
bool Unbound = false;  // a call found its routine missing: the extended error says so

}  // namespace

BOOL WINAPI BoundGetSaveFileNameA(tagOFNA* ofn) {
    if (auto f = ComDlgApi().saveA)
        return f(ofn);
    Unbound = true;
    return FALSE;
}

BOOL WINAPI BoundGetSaveFileNameW(tagOFNW* ofn) {
    if (auto f = ComDlgApi().saveW)
        return f(ofn);
    Unbound = true;
    return FALSE;
}

BOOL WINAPI BoundPrintDlgA(tagPDA* pd) {
    if (auto f = ComDlgApi().printA)
        return f(pd);
    Unbound = true;
    return FALSE;
}

BOOL WINAPI BoundPrintDlgW(tagPDW* pd) {
    if (auto f = ComDlgApi().printW)
        return f(pd);
    Unbound = true;
    return FALSE;
}

DWORD WINAPI BoundCommDlgExtendedError() {
    if (auto f = ComDlgApi().extendedError)
        return f();
    // With the export present the system's own code is returned and the flag plays no part; 0
    // reports no error, as after a cancelled dialog.
    return Unbound ? CDERR_INITIALIZATION : 0;
}
