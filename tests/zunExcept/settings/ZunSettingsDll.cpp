// Second copy of the crash-report library in the test process: a DLL with its own settings resource.
#include <windows.h>

#include <string>

#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/settings/zunExceptProps.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/core/zunExceptTools.h"

namespace {
// Module handle saved at attach; each NewZESettings call below passes it, so the DLL reads its own
// settings resource rather than the program's.
HMODULE g_self = nullptr;
// Stays -1 until DLL_PROCESS_ATTACH runs, then holds 1 or 0 as IsProcessBlocked(0) answered inside
// DllMain.
int g_blockedInMain = -1;
}  // namespace

extern "C" {

__declspec(dllexport) int DllBlockedInMain() {
    return g_blockedInMain;
}
__declspec(dllexport) int DllBlockedNow() {
    return IsProcessBlocked(0) ? 1 : 0;
}
__declspec(dllexport) bool DllBufActive() {
    return ZeSettingsBuf() != nullptr;
}

// A settings object of the DLL made by the DLL's copy (one reference, released with DllRelease).
__declspec(dllexport) IZEModuleSettings* DllNewSettings() {
    // The smart pointer drops its reference when the function returns, so the AddRef below leaves
    // the caller exactly one reference, to be given back through DllRelease.
    TIntfPtr<IZEModuleSettings> s = NewZESettings(g_self);
    IZEModuleSettings* p = s.Get();
    if (p)
        p->AddRef();
    return p;
}
__declspec(dllexport) void DllRelease(IZEModuleSettings* s) {
    if (s)
        s->Release();
}
__declspec(dllexport) int DllGetInt(const char* key) {
    void* p = nullptr;
    TIntfPtr<IZEModuleSettings> s = NewZESettings(g_self);
    // Asks the settings object for the extended interface; the reference QueryInterface adds is
    // released right after the read.
    s->QueryInterface(IID_IZESettingsEx, &p);
    const int v = static_cast<IZESettingsEx*>(p)->GetPropInt(key);
    static_cast<IZESettingsEx*>(p)->Release();
    return v;
}
__declspec(dllexport) bool DllGetStr(const char* key, wchar_t* out, int cap) {
    void* p = nullptr;
    TIntfPtr<IZEModuleSettings> s = NewZESettings(g_self);
    s->QueryInterface(IID_IZESettingsEx, &p);
    const std::wstring v = static_cast<IZESettingsEx*>(p)->GetPropStr(key);
    static_cast<IZESettingsEx*>(p)->Release();
    // lstrcpynW writes at most cap-1 characters plus the NUL, so a longer value comes back cut
    // short.
    lstrcpynW(out, v.c_str(), cap);
    return true;
}
__declspec(dllexport) bool DllSetStr(const char* key, const wchar_t* value) {
    void* p = nullptr;
    TIntfPtr<IZEModuleSettings> s = NewZESettings(g_self);
    s->QueryInterface(IID_IZESettingsEx, &p);
    const bool ok = static_cast<IZESettingsEx*>(p)->SetPropStr(key, value);
    static_cast<IZESettingsEx*>(p)->Release();
    return ok;
}

// One instance is shared by every hammer thread, so faults is only changed with
// InterlockedIncrement.
struct THammer {
    int iterations;
    LONG faults;
};

static DWORD WINAPI HammerThread(void* param) {
    auto* h = static_cast<THammer*>(param);
    TIntfPtr<IZEModuleSettings> s = NewZESettings(g_self);
    void* p = nullptr;
    s->QueryInterface(IID_IZESettingsEx, &p);
    auto* ex = static_cast<IZESettingsEx*>(p);
    for (int i = 0; i < h->iterations; ++i) {
        // Values differ by length and digit: for i = 9 the text is "dll value 2" followed by nine
        // x's.
        const std::wstring mine = L"dll value " + std::to_wstring(i % 7) + std::wstring(i % 50, L'x');
        if (!ex->SetPropStr("Shared", mine))
            InterlockedIncrement(&h->faults);
        const std::wstring got = ex->GetPropStr("Shared");
        // A read may return another writer's value, so any text starting with "dll" or "exe"
        // counts as whole; anything else is a fault.
        if (got.compare(0, 3, L"dll") != 0 && got.compare(0, 3, L"exe") != 0)
            InterlockedIncrement(&h->faults);
        if (ex->GetPropStr("DllOnly") != L"from the dll")
            InterlockedIncrement(&h->faults);
    }
    ex->Release();
    return 0;
}

// Starts `threads` threads in this copy that set and read one shared key; returns the threads' faults.
__declspec(dllexport) int DllHammer(int threads, int iterations) {
    THammer h{iterations, 0};
    HANDLE hs[16] = {};
    // Capped at 16, the size of hs.
    if (threads > 16)
        threads = 16;
    for (int i = 0; i < threads; ++i)
        hs[i] = CreateThread(nullptr, 0, &HammerThread, &h, 0, nullptr);
    // h lives on this stack, so the threads must finish before the function returns.
    WaitForMultipleObjects(threads, hs, TRUE, 60000);
    for (int i = 0; i < threads; ++i)
        CloseHandle(hs[i]);
    return h.faults;
}

__declspec(dllexport) bool DllOpenNames() {
    return OpenZunExceptBuf();
}
__declspec(dllexport) void DllCloseNames() {
    CloseZunExceptBuf();
}
__declspec(dllexport) void DllNameThread(DWORD id, const wchar_t* name) {
    NameThread(id, name);
}

// Runs under the loader lock, so the value recorded here can be compared with DllBlockedNow, which
// is called later.
BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, void*) {
    if (reason == DLL_PROCESS_ATTACH) {
        g_self = instance;
        g_blockedInMain = IsProcessBlocked(0) ? 1 : 0;
    }
    return TRUE;
}

}  // extern "C"
