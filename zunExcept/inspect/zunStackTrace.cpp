#include "zunExcept/inspect/zunStackTrace.h"

#include <algorithm>

#include "Runtime/AppExceptions.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/inspect/zunStackTraceWalk.h"
#include "zunExcept/inspect/zunStackTraceInternal.h"
#include "zunExcept/support/zunZip.h"

using namespace zun::stacktrace;

extern "C" IMAGE_DOS_HEADER __ImageBase;  // this module's image, from the linker

namespace {

// ---- the walker's lock: a mutex, so that a walk whose thread was killed is noticed -----------------------

HANDLE g_lock = nullptr;

HANDLE Lock() {
    if (!g_lock) {
        HANDLE m = ::CreateMutexW(nullptr, FALSE, nullptr);
        if (m && ::InterlockedCompareExchangePointer(&g_lock, m, nullptr) != nullptr)
            ::CloseHandle(m);
    }
    return g_lock;
}

// Abandoned registries (a walk killed or faulted midway) are left as they are: freeing them half-built could fault.
void AbandonRegistries() {
    Registries = nullptr;
}

class TWalkLock {
  public:
    TWalkLock() {
        HANDLE m = Lock();
        if (!m)
            return;
        const DWORD r = ::WaitForSingleObject(m, INFINITE);
        held_ = r == WAIT_OBJECT_0 || r == WAIT_ABANDONED;
        if (r == WAIT_ABANDONED)
            AbandonRegistries();
    }
    ~TWalkLock() {
        if (held_)
            ::ReleaseMutex(g_lock);
    }
    bool Held() const { return held_; }

  private:
    bool held_ = false;
};



uint32_t LowerCrc(uint32_t crc, const std::wstring& s) {
    std::wstring lower = s;
    if (!lower.empty())
        ::CharLowerBuffW(lower.data(), static_cast<DWORD>(lower.size()));
    return UpdateCrc32(crc, lower.data(), static_cast<uint32_t>(lower.size() * 2));
}

// ---- phases under the quiet boundary ---------------------------------------------------------------------

struct TPhaseCall {
    TWalk* walk;
    void (*phase)(TWalk&);
};

void RunPhaseCall(void* p) {
    auto* c = static_cast<TPhaseCall*>(p);
    c->phase(*c->walk);
}

void Phase2(TWalk& w) {
    RemoveRecursiveAreas(w, true);
}
void Phase5(TWalk& w) {
    RemoveRecursiveAreas(w, false);
}

}  // namespace

uint32_t PreparedStackCount(const void* data, uint32_t length) {
    if (!data || length < 4)
        return 0;
    int32_t count;
    memcpy(&count, data, 4);
    if (count <= 0)
        return 0;
    return std::min<uint32_t>(static_cast<uint32_t>(count), (length - 4) / 5);
}

bool CouldBeAfterCall(uint32_t value) {
    if (value <= 7)
        return false;
    uint8_t b[8];
    if (!TryRead(reinterpret_cast<const void*>(value - 8), b, 8, nullptr))
        return false;
    auto reg23 = [](uint8_t m) { return (m & 0x30) == 0x10; };
    return b[3] == 0xE8 || (b[6] == 0xFF && reg23(b[7])) || (b[5] == 0xFF && reg23(b[6])) ||
           (b[4] == 0xFF && reg23(b[5])) || (b[2] == 0xFF && reg23(b[3])) || (b[1] == 0xFF && reg23(b[2])) ||
           b[1] == 0x9A;
}

void* CallBefore(void* afterCall) {
    bool hasTarget;
    void* target;
    return CallAndTargetBefore(Addr(afterCall), hasTarget, target);
}

__attribute__((noinline)) std::wstring StackTrace(bool hideUglyItems,
                                                  bool showRelativeAddrs,
                                                  bool showRelativeLines,
                                                  TStackTrace* stackTrace,
                                                  const CONTEXT* context,
                                                  void* currentAddr,
                                                  bool isException,
                                                  bool extException,
                                                  uint32_t stackBottom,
                                                  uint32_t stackTop,
                                                  void* creator,
                                                  void** exceptAddr,
                                                  void** exceptFunc,
                                                  void** exceptFuncAddr,
                                                  IStackTraceProgress* progressAlert,
                                                  uint32_t ebp,
                                                  bool dumbTrace,
                                                  bool kpxTermination,
                                                  const TPreparedStack* preparedStack,
                                                  const bool* pAbort,
                                                  uint32_t* pCrc1,
                                                  uint32_t* pCrc2,
                                                  bool* pOwnCodeHasLines,
                                                  std::vector<std::wstring>* pMinDebugInfos,
                                                  bool dontAddTopItem) {
    if (stackTrace)
        stackTrace->clear();
    try {
        void** frame = static_cast<void**>(__builtin_frame_address(0));
        if (!isException && !currentAddr) {
            currentAddr = CallBefore(frame[1]);
            if (!currentAddr)
                currentAddr = frame[1];
        }
        if (!stackBottom)
            stackBottom = context && !preparedStack ? context->Esp : Addr(frame + 2);
        if (!stackTop)
            stackTop = GetStackTop();
        if (!ebp)
            ebp = context ? context->Ebp : Addr(frame[0]);
        if (stackTop - stackBottom > CMaxStackBytes && !preparedStack)
            stackBottom = stackTop - CMaxStackBytes;
        TWalkLock lock;
        if (!lock.Held())
            return {};
        Reg().jumpDepth = 0;  // no registration is under way while the lock is free
        TWalk w{};
        w.hideUglyItems = hideUglyItems;
        w.showRelativeAddrs = showRelativeAddrs;
        w.showRelativeLines = showRelativeLines;
        w.currentAddr = currentAddr;
        w.isException = isException;
        w.stackBottom = stackBottom;
        w.stackTop = stackTop;
        w.ebp = ebp;
        w.creator = creator;
        w.progress = progressAlert;
        w.dumbTrace = dumbTrace;
        w.kpxTermination = kpxTermination;
        w.preparedStack = preparedStack && preparedStack->size() >= 4 ? preparedStack : nullptr;
        w.pAbort = pAbort;
        w.pMinDebugInfos = pMinDebugInfos;
        w.dontAddTopItem = dontAddTopItem;
        struct TPhase {
            const wchar_t* name;
            void (*fn)(TWalk&);
        };
        const TPhase phases[] = {
            {L"CollectPossibleStackItems", &CollectPossibleStackItems},
            {L"RemoveRecursiveStackAreas", &Phase2},
            {L"InDeepChecks", &InDeepChecks},
            {L"RealizeOptimalLinkChains", &RealizeOptimalLinkChains},
            {L"RemoveRecursiveAreas", &Phase5},
            {L"FillFinalOutput", &FillFinalOutput},
            {L"ComposeResult", &ComposeResult},
        };
        for (const TPhase& phase : phases) {
            if (w.Aborted())
                break;  // the text is composed last: an aborted walk answers it empty
            if (phase.fn == &RealizeOptimalLinkChains && dumbTrace)
                continue;
            TPhaseCall call{&w, phase.fn};
            void* faultAddr = nullptr;
            if (!Runtime::RunQuiet(&RunPhaseCall, &call, &faultAddr)) {
                // The registries may be half-updated: start afresh next time.
                AbandonRegistries();
                std::wstring text = std::wstring(L">> internal error in ") + phase.name;
                if (faultAddr && faultAddr != reinterpret_cast<void*>(1))
                    text += L":\r\n" + StackAddrToStr(faultAddr, showRelativeAddrs, showRelativeLines);
                if (isException && currentAddr)
                    text += L"\r\n>> original exception location: \r\n" +
                            StackAddrToStr(currentAddr, showRelativeAddrs, showRelativeLines);
                return text;
            }
        }
        w.Progress(1000);
        if (exceptAddr)
            *exceptAddr = w.exceptAddr;
        if (exceptFunc)
            *exceptFunc = w.exceptFunc;
        if (exceptFuncAddr)
            *exceptFuncAddr = w.exceptFuncAddr;
        if (stackTrace) {
            stackTrace->reserve(w.shown.size());
            for (int i : w.shown)
                stackTrace->push_back(w.items[i].FinalOutput.Item);
        }
        if (pCrc1 && pCrc2 && pOwnCodeHasLines) {
            *pCrc1 = *pCrc2 = 0;
            *pOwnCodeHasLines = false;
            bool first = true;
            for (int i : w.shown) {
                const TFinal& f = w.items[i].FinalOutput;
                uint32_t v;
                if (f.FuncStart && !f.Item.ModuleName.empty() && !f.Item.FunctionName.empty()) {
                    v = Addr(f.Item.Addr) - Addr(f.FuncStart);
                    v = LowerCrc(v, f.Item.ModuleName);
                    if (!f.Item.UnitName.empty())
                        v = LowerCrc(v, f.Item.UnitName);
                    v = LowerCrc(v, f.Item.FunctionName);
                } else {
                    v = Addr(f.Item.Addr);
                }
                if (first) {
                    *pCrc1 = *pCrc2 = v;
                    first = false;
                } else {
                    *pCrc2 = UpdateCrc32(*pCrc2, &v, 4);
                }
                if (f.Item.relLine > 0)
                    *pOwnCodeHasLines = true;
            }
        }
        return std::move(w.result);
    } catch (...) {
        return {};
    }
}

// ---- lock and lifetime -----------------------------------------------------------------------------------

void WithStackTraceLock(void (*fn)(void* data), void* data) {
    TWalkLock lock;
    if (lock.Held())
        fn(data);
}

void ClearStackTraceCaches() {
    TWalkLock lock;
    if (!lock.Held())
        return;
    delete Registries;
    Registries = nullptr;
}

void InitializeZunStackTrace() {
    StackTraceWin9x = (::GetVersion() & 0x80000000u) != 0;
    Lock();
}

void FinalizeZunStackTrace() {
    ClearStackTraceCaches();
    // A DLL copy gives its lock back at each free; the program's lasts as long as the process (a late walk may
    // still take it).
    if (reinterpret_cast<HMODULE>(&__ImageBase) != ::GetModuleHandleW(nullptr))
        if (HANDLE m = ::InterlockedExchangePointer(&g_lock, nullptr))
            ::CloseHandle(m);
}
