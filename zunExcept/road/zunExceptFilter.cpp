#include "zunExcept/road/zunExceptFilter.h"

#include <cstring>
#include <exception>
#include <memory>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptLast.h"
#include "zunExcept/support/zunTypes.h"

namespace {

constexpr DWORD kThreadNaming = 0x406D1388;
constexpr int kMaxThreadName = 256;

LPTOP_LEVEL_EXCEPTION_FILTER PreviousFilter = nullptr;
bool FilterInstalled = false;
std::terminate_handler PreviousTerminate = nullptr;
bool TerminateInstalled = false;

}  // namespace

bool ThreadNameFromRecord(const EXCEPTION_RECORD& record, DWORD& threadId, std::wstring& name) {
    if (record.ExceptionCode != kThreadNaming || record.NumberParameters < 3 ||
        record.ExceptionInformation[0] != 0x1000 ||
        (record.NumberParameters >= 4 && record.ExceptionInformation[3] != 0))
        return false;
    const auto* text = reinterpret_cast<const char*>(record.ExceptionInformation[1]);
    char buffer[kMaxThreadName];
    int length = -1;
    // Byte by byte up to the NUL: the name may end right before an unreadable page.
    for (int i = 0; i < kMaxThreadName; ++i) {
        if (!TryRead(text + i, buffer + i, 1, nullptr))
            return false;
        if (buffer[i] == 0) {
            length = i;
            break;
        }
    }
    if (length < 0)
        return false;  // no NUL within the bound: no name
    name.clear();
    if (length > 0) {
        const int n = ::MultiByteToWideChar(CP_UTF8, 0, buffer, length, nullptr, 0);
        if (n <= 0)
            return false;
        name.resize(n);
        ::MultiByteToWideChar(CP_UTF8, 0, buffer, length, name.data(), n);
    }
    const DWORD id = static_cast<DWORD>(record.ExceptionInformation[2]);
    threadId = id == static_cast<DWORD>(-1) ? ::GetCurrentThreadId() : id;
    return true;
}

void NameThreadFromRecord(const EXCEPTION_RECORD* record) {
    try {
        DWORD id = 0;
        std::wstring name;
        if (record && ThreadNameFromRecord(*record, id, name))
            NameThread(id, name);
    } catch (...) {
    }
}

std::string CreateAVStr(const EXCEPTION_RECORD& record) {
    return Runtime::AccessViolationText(record);  // the runtime layer's boundaries give the same text
}

std::string MapToRunErrorText(const EXCEPTION_RECORD& record) {
    switch (record.ExceptionCode) {
        case 0xC0000005: return CreateAVStr(record);
        case 0xC000008C: return "Range check error";
        case 0xC000008D:
        case 0xC0000093: return "Floating point underflow";
        case 0xC000008E: return "Floating point division by zero";
        case 0xC000008F:
        case 0xC0000090:
        case 0xC0000092: return "Invalid floating point operation";
        case 0xC0000091: return "Floating point overflow";
        case 0xC0000094: return "Division by zero";
        case 0xC0000095: return "Integer overflow";
        case 0xC0000096: return "Privileged instruction";
        case 0xC00000FD: return "Stack overflow";
        case 0xC000013A: return "Control-C hit";
        default: {
            char text[40];
            wsprintfA(text, "External exception %lX", static_cast<unsigned long>(record.ExceptionCode));
            return text;
        }
    }
}

namespace {

// A fault's object from the library's factory, freed with the last reference to it.
struct TFaultObject {
    Exception* object = nullptr;
    ~TFaultObject() { Rt_FreeExceptObject(object); }
};

// The request holds the objects made here for as long as its handling reads them: a main thread stops waiting on a
// quit message, and this one may end before the handling does. Their last reference goes before the thread ends.
void HandleFault(const EXCEPTION_RECORD& record, CONTEXT* context, bool canContinue) {
    Exception* object = nullptr;
    try {
        object = Rt_HandleOnException(const_cast<EXCEPTION_RECORD*>(&record), context);  // the library's factory
    } catch (...) {
        object = nullptr;
    }
    if (object) {
        std::shared_ptr<TFaultObject> kept;
        try {
            kept = std::make_shared<TFaultObject>();
            kept->object = object;
        } catch (...) {
        }
        HandleException(etNormal, object, record.ExceptionAddress, canContinue, 0, 0, context, esExceptProc, nullptr,
                        nullptr, nullptr, kept);
        if (!kept)
            Rt_FreeExceptObject(object);  // no memory to hand it over: the old way
        return;
    }
    try {
        auto error = std::make_shared<ZunException>(MapToRunErrorText(record));
        HandleException(etNormal, error.get(), record.ExceptionAddress, false, 0, 0, context,
                        esSystemExceptionHandler, nullptr, nullptr, nullptr, error);
    } catch (...) {
    }
}

}  // namespace

LONG WINAPI ZunUnhandledExceptionFilter(EXCEPTION_POINTERS* pointers) {
    EXCEPTION_RECORD* record = pointers ? pointers->ExceptionRecord : nullptr;
    if (!record)
        return EXCEPTION_CONTINUE_SEARCH;
    if (record->ExceptionCode == kThreadNaming) {
        NameThreadFromRecord(record);
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    const bool canContinue = !Runtime::IsMainThread();
    HandleFault(*record, pointers->ContextRecord, canContinue);
    if (canContinue) {
        ::ExitThread(0);  // only this thread ends
    }
    return EXCEPTION_EXECUTE_HANDLER;  // the main thread: the process ends
}

void InstallUnhandledExceptionFilter() {
    if (FilterInstalled || HInstance != ::GetModuleHandleW(nullptr))
        return;  // the program's copy only
    PreviousFilter = ::SetUnhandledExceptionFilter(&ZunUnhandledExceptionFilter);
    FilterInstalled = true;
}

void UninstallUnhandledExceptionFilter() {
    if (!FilterInstalled)
        return;
    ::SetUnhandledExceptionFilter(PreviousFilter);
    PreviousFilter = nullptr;
    FilterInstalled = false;
}

namespace {

[[noreturn]] void ZunTerminate() {
    static volatile LONG first = 0;  // the thread of the first terminate
    const DWORD self = ::GetCurrentThreadId();
    const LONG was = ::InterlockedCompareExchange(&first, static_cast<LONG>(self), 0);
    if (was != 0 && static_cast<DWORD>(was) != self && self != HandleExceptionTid) {
        // A second terminate while the first is handled: that handling ends the process. This one waits while it
        // moves or its box is up, and ends the process itself only once it stalls.
        THandlingWatch watch;
        while (watch.Moving())
            ::Sleep(CHandlingWatchSliceMs);
    }
    if (was == 0) {
        try {
            KpxTermination termination("Abnormal program termination");
            void* const address = __builtin_return_address(0);
            // Recorded as the thread's last exception, the one in flight becomes its inner one.
            SetLastException(&termination, address, nullptr, nullptr);
            HandleException(etNormal, &termination, address, false, 0, 0, nullptr, esKpxAbnormalProgramTermination);
        } catch (...) {
        }
    }
    ::TerminateProcess(::GetCurrentProcess(), 3);
    for (;;)
        ::Sleep(INFINITE);
}

}  // namespace

void InstallTerminateHandler() {
    if (TerminateInstalled || HInstance != ::GetModuleHandleW(nullptr))
        return;
    PreviousTerminate = std::set_terminate(&ZunTerminate);
    TerminateInstalled = true;
}

void UninstallTerminateHandler() {
    if (!TerminateInstalled)
        return;
    std::set_terminate(PreviousTerminate);
    TerminateInstalled = false;
}
