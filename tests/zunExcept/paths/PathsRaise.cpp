#include "tests/zunExcept/paths/PathsRaise.h"

#include <windows.h>

#include <cxxabi.h>

#include <cstdint>
#include <cstring>
#include <new>
#include <typeinfo>

#include "Runtime/Exceptions.h"
#include "Runtime/Forms.h"
#include "Runtime/System.h"

namespace {

constexpr uint32_t FirstRegs[3] = {0x1badb002, 0x5ca1ab1e, 0x0ddba115};   // ebx, esi, edi
constexpr uint32_t SecondRegs[3] = {0x7e57ab1e, 0x0b5e55ed, 0x600dcafe};  // of the raise in the catch

// libstdc++ on this target calls the thrown object's destructor with the thiscall convention.
template <typename T>
void __attribute__((thiscall)) Destroy(void* object) {
    static_cast<T*>(object)->~T();
}

// Loads regs[0..2] into EBX, ESI and EDI and calls the raise entry with the object, its type and destructor;
// nothing changes those registers between the load and the call. One copy per raise, so that a raise inside the
// catch of another stands at a call of its own. Its callers must not learn that its body calls nothing (they would
// drop their handlers for the call).
template <int Copy>
[[noreturn]] __attribute__((noipa)) void RaiseWithRegisters(const uint32_t* regs,
                                                            void* object,
                                                            std::type_info* type,
                                                            void (*dest)(void*)) {
    asm volatile(
        ".rept %c4\n\tnop\n\t.endr\n\t"  // the copies differ: the compiler folds identical routines
        "pushl %3\n\t"
        "pushl %2\n\t"
        "pushl %1\n\t"
        "movl (%0), %%ebx\n\t"
        "movl 4(%0), %%esi\n\t"
        "movl 8(%0), %%edi\n\t"
        "call ___wrap___cxa_throw"
        :
        : "a"(regs), "c"(object), "d"(type), "m"(dest), "n"(Copy)
        : "ebx", "esi", "edi", "memory");
    __builtin_unreachable();
}

template <typename T, int Copy>
[[noreturn]] __attribute__((noinline)) void RaiseWith(const uint32_t* regs, const char* message) {
    void* memory = abi::__cxa_allocate_exception(sizeof(T));
    new (memory) T(message);
    RaiseWithRegisters<Copy>(regs, memory, const_cast<std::type_info*>(&typeid(T)),
                             reinterpret_cast<void (*)(void*)>(&Destroy<T>));
}

DWORD __stdcall RaiseOnce(void*) {
    RaiseWith<EConvertError, 1>(FirstRegs, "Convert error with known registers");
}

DWORD __stdcall RaiseInCatch(void*) {
    try {
        RaiseWith<ERangeError, 1>(FirstRegs, "Range check error with known registers");
    } catch (const ERangeError&) {
        RaiseWith<EConvertError, 2>(SecondRegs, "Convert error raised in the catch");
    }
}

// A worker of the layer (its boundary reports what escapes); the caller waits for its end.
void RunWorker(DWORD(__stdcall* routine)(void*)) {
    DWORD id = 0;
    if (HANDLE thread = Rt_BeginThread(nullptr, 0, routine, nullptr, 0, &id)) {
        WaitForSingleObject(thread, 60000);
        CloseHandle(thread);
    }
}

constexpr UINT WM_FAULT = WM_APP + 40;

// Writes to address $2c from its window procedure.
class TFaultForm : public TForm {
  public:
    TFaultForm() { Create({"TPathsFaultForm", "Paths fault", 200, 80}); }

  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override {
        if (msg == WM_FAULT) {
            *reinterpret_cast<volatile int*>(static_cast<uintptr_t>(lParam)) = 1;
            return 0;
        }
        return TForm::OnMessage(msg, wParam, lParam);
    }
};

void FaultInWindowProcedure() {
    TFaultForm form;
    form.Show();
    PostMessageA(form.Handle(), WM_FAULT, 0, 0x2C);
    MSG message;
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
        if (message.message == WM_FAULT)
            break;  // the boundary has reported it
    }
}

}  // namespace

bool RunRaiseMode(const char* mode) {
    if (std::strcmp(mode, "raise-registers") == 0)
        RunWorker(&RaiseOnce);
    else if (std::strcmp(mode, "raise-registers-nested") == 0)
        RunWorker(&RaiseInCatch);
    else if (std::strcmp(mode, "av-window") == 0)
        FaultInWindowProcedure();
    else
        return false;
    return true;
}
