#include "zunExcept/road/zunExceptStart.h"

#include "Runtime/System.h"
#include "zunExcept/settings/zunExceptProps.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/core/zunExceptTools.h"

TZunExceptBuf* ZunExceptBuf = nullptr;
DWORD ProcessMainThreadId = 0;
volatile bool ZunClosing = false;
TIntfPtr<IZEModuleSettings> mySettings;
int64_t StartTime = 0;

int64_t CounterMilliseconds() {
    LARGE_INTEGER counter, frequency;
    if (!::QueryPerformanceCounter(&counter) || !::QueryPerformanceFrequency(&frequency) || frequency.QuadPart < 1000)
        return 0;
    return counter.QuadPart / (frequency.QuadPart / 1000);
}

namespace {

constexpr wchar_t CSupportMail[] = L"bugs@example.com";

DWORD FirstThreadId() {
    const std::vector<DWORD> threads = GetThreadList();
    return threads.empty() ? Runtime::MainThreadId() : threads.front();
}

// An opened block is trusted only with our marker and live mutex handles.
bool IsTrustedBlock(const TZunExceptBuf* b) {
    DWORD flags;
    return b->marker == CZunExceptBufMarker && b->referenceCount > 0 && b->threadNamesMutex &&
           ::GetHandleInformation(b->threadNamesMutex, &flags) && b->antiFreezeMutex &&
           ::GetHandleInformation(b->antiFreezeMutex, &flags);
}

}  // namespace

bool OpenZunExceptBuf() {
    if (ZunExceptBuf)
        return true;
    SECURITY_ATTRIBUTES sa;
    TZESecDescr sd;
    HANDLE map = ::CreateFileMappingW(INVALID_HANDLE_VALUE, SecAttrOrNull(sa, sd), PAGE_READWRITE, 0,
                                      sizeof(TZunExceptBuf), ProcessObjectName(L"zunExceptThreadNameBuf").c_str());
    const bool existed = ::GetLastError() == ERROR_ALREADY_EXISTS;
    if (!map) {
        ZunMessageBox(L"internal error (opening global buffer)", L"zunExcept");
        ::ExitProcess(0);
    }
    // A view of our full size also fails when an existing mapping is smaller than ours.
    auto* view = static_cast<TZunExceptBuf*>(::MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(TZunExceptBuf)));
    if (!view) {
        ZunMessageBox(std::wstring(L"internal error. please notify ") + CSupportMail, L"zunExcept");
        ::ExitProcess(0);
    }
    if (existed) {
        ::CloseHandle(map);
        if (!IsTrustedBlock(view)) {
            ::UnmapViewOfFile(view);
            return false;
        }
        ::InterlockedIncrement(&view->referenceCount);
        ZunExceptBuf = view;
        ProcessMainThreadId = FirstEnteredThreadId();
        if (!ProcessMainThreadId)
            ProcessMainThreadId = Runtime::MainThreadId();
        return true;
    }
    view->referenceCount = 1;
    view->antiFreezeMutex = ::CreateMutexW(nullptr, FALSE, nullptr);
    view->threadNamesMutex = ::CreateMutexW(nullptr, FALSE, nullptr);
    view->threadNamesList = nullptr;
    view->mapHandle = map;
    view->marker = CZunExceptBufMarker;
    ZunExceptBuf = view;
    ProcessMainThreadId = FirstThreadId();
    NameThread(ProcessMainThreadId, L"main thread");
    return true;
}

void CloseZunExceptBuf() {
    TZunExceptBuf* buf = ZunExceptBuf;
    if (!buf)
        return;
    if (::InterlockedDecrement(&buf->referenceCount) == 0) {
        SetThreadInfo(::GetCurrentThreadId(), nullptr, L"", L"", nullptr, 0);
        FreeThreadInfoList();
        ZunExceptBuf = nullptr;
        ::CloseHandle(buf->mapHandle);
        ::CloseHandle(buf->threadNamesMutex);
        ::CloseHandle(buf->antiFreezeMutex);
    }
    ZunExceptBuf = nullptr;
    ::UnmapViewOfFile(buf);
}

void ZunExceptInit() {
    StartTime = CounterMilliseconds();
    InitHInstance();
    ModuleVersionTextProc = &SettingsVersionText;
    mySettings = ZESettings(HInstance);
    if (mySettings && mySettings->IsValid()) {
        OpenZunExceptBuf();
    } else {
        ProcessMainThreadId = FirstThreadId();
        mySettings.Reset();
    }
}

void ZunExceptDone() {
    ZunClosing = true;
    CloseZunExceptBuf();
    UnlistZeSettingsModule(HInstance);
    mySettings.Reset();
    ZunClosing = false;
}
