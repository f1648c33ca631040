#pragma once
// Stack walker: turns the raw stack of a thread into call-stack text, one line per call level, with routine
// names and lines from the symbol maps. Every stack slot that could be a return address is a candidate; the
// candidates are linked where one's call can reach the other, the best chain wins, recursion is folded.
// StackTrace serialises on one process-wide lock (abandonment by a killed walk is detected and its caches are
// dropped); it never raises and never faults on foreign memory. PrepareStackTrace is the cheap first half: it
// collects candidates without lock, symbols or C++ allocation, so it may run at a raise or inside a fault.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zunExcept/inspect/zunDisAsm.h"

// One line of a call stack.
struct TStackItem {
    void* Addr = nullptr;     // inside the calling instruction, or the faulting instruction
    uint32_t relAddr = 0;     // Addr minus the routine's start (0 when unknown)
    std::wstring ModuleName;  // "???" outside every module
    std::wstring UnitName;
    int32_t Line = 0;     // absolute line when relative lines were computed, else 0
    int32_t relLine = 0;  // relative line, or the absolute line when none was computed
    std::wstring FunctionName;
};
using TStackTrace = std::vector<TStackItem>;

// Prepared stack: int32 item count, then that many packed 5-byte items.
#pragma pack(push, 1)
struct TPreparedStackItem {
    uint8_t dontKill;
    uint32_t afterInstr;
};
#pragma pack(pop)
static_assert(sizeof(TPreparedStackItem) == 5);
using TPreparedStack = std::string;

// Progress of a walk, 0..1000; the caller adapts its own progress display.
class IStackTraceProgress {
  public:
    virtual void SetPosition(int32_t value) = 0;

  protected:
    ~IStackTraceProgress() = default;
};

// Whether value can be the address right after a call instruction (the 8 bytes before it, read fault-free).
bool CouldBeAfterCall(uint32_t value);

// Full walk; see the header comment. Every pointer output is optional. stackBottom 0 = the current stack
// position, stackTop 0 = the calling thread's stack top; without isException and with currentAddr 0 the caller's
// return address is used. Answers the lines joined by CR LF, no trailing CR LF.
std::wstring StackTrace(bool hideUglyItems,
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
                        bool dontAddTopItem);

// ---- the cheap half ---------------------------------------------------------------------------------------

// A prepared stack in a caller-owned byte block: Data holds the int32 count and the items. Grow == nil means
// a fixed block: the scan stops when it is full. Grow returns the new block (nil = keep the old one and stop).
struct TPrepareBuffer {
    uint8_t* Data = nullptr;
    uint32_t Capacity = 0;  // bytes
    uint32_t Length = 0;    // bytes in use (0 or 4 + 5 * count)
    uint8_t* (*Grow)(uint8_t* old, uint32_t newCapacity) = nullptr;
    bool Truncated = false;
};
// The candidate scan: frame-pointer slots from ebp, then every slot from stackTop - 4 down to stackBottom,
// stopping at the slot holding currentAddr when one is given. No lock, no heap but the Grow callback.
// context (optional) supplies ebp and stackBottom where they are 0. false (with an empty buffer) on failure.
bool PrepareStackTraceRaw(uint32_t ebp,
                          uint32_t stackTop,
                          uint32_t stackBottom,
                          TPrepareBuffer& result,
                          bool isException,
                          void* currentAddr,
                          const CONTEXT* context);
// The same into a byte string (first room for 64 items, doubling); empty on any failure.
void PrepareStackTrace(uint32_t ebp,
                       uint32_t stackTop,
                       uint32_t stackBottom,
                       TPreparedStack& result,
                       bool isException,
                       void* currentAddr,
                       const CONTEXT* context);
// PrepareStackTraceRaw in two steps, for the capture at a raise: the collection reads only the stack and keeps
// every slot's value that could be a code address (the item's flag byte then marks a frame-pointer slot, and an
// item whose slot was read right after the item before it); the filter keeps the items that pass
// CouldBeAfterCall, in place, leaving what PrepareStackTraceRaw gives for the same stack and code.
bool CollectStackCandidates(uint32_t ebp,
                            uint32_t stackTop,
                            uint32_t stackBottom,
                            TPrepareBuffer& result,
                            bool isException,
                            void* currentAddr,
                            const CONTEXT* context);
void FilterStackCandidates(TPrepareBuffer& buffer);
// The collection on the calling thread's own exhausted stack (a stack overflow): next to no stack of its own, plain
// reads of the committed range from esp to stackTop, no calls. block must hold ExhaustedStackCapacity bytes (0: the
// range cannot be scanned). Answers the bytes in use (0: no items); the items are those of CollectStackCandidates.
uint32_t ExhaustedStackCapacity(uint32_t esp, uint32_t stackTop);
uint32_t CollectExhaustedStackCandidates(uint32_t ebp,
                                         uint32_t esp,
                                         uint32_t stackTop,
                                         uint8_t* block,
                                         uint32_t capacity,
                                         void* currentAddr);
// Count and items of a prepared stack, cut to the whole items present (a wrong count is not trusted).
uint32_t PreparedStackCount(const void* data, uint32_t length);

// Start of the call instruction that ends at afterCall (a return address), nil when none is found.
void* CallBefore(void* afterCall);

// ---- the module and routine registries (under the walker's lock; exposed for its checks) -------------------

// Module and routine registries, process-wide; touched only under the walker's lock.
bool AddModule(HMODULE module, int& index);
int AddFunction(void* code,
                const std::wstring& name,
                int module,
                bool approved,
                bool force,
                const TTryReadSnapshot* tryRead);
void ApproveFunction(int index);
bool FunctionApproved(int index);
std::wstring GetFunctionName(int module, void* address);
bool CheckFunctionAreas(int func, void* afterInstr);
bool FindCodeAddrAndTarget(int func,
                           void* beforeInstr,
                           void*& afterInstr,
                           bool topItem,
                           bool& hasTarget,
                           void*& codeAddr,
                           void*& target,
                           const TTryReadSnapshot* tryRead);
// Text of one stack line: 8 hex digits, then module, unit, line and routine when the map knows the module.
std::wstring StackAddrToStr(void* addr, bool relAddr, bool relLine);
// ">> internal error in " + func, with the stack line of the exception being handled when there is one.
std::wstring InternalError(const std::wstring& func, bool relAddr, bool relLine);
// The runtime's try-finally exit and its return point: this runtime has none (both nil).
void* GetTryFinallyExitAddr();
void* GetTryFinallyExitRetAddr();
uint32_t GetStackAddr();
uint32_t GetStackTop();

// Takes the walker's lock and runs fn under it (tests: a walk's registries in a known state).
void WithStackTraceLock(void (*fn)(void* data), void* data);
// Drops the registries (they refill on demand).
void ClearStackTraceCaches();

// Seams: the 9x line (ANSI module names, DispatchMessageA calls as unknown targets) and the exception being
// handled for InternalError's location line.
extern bool StackTraceWin9x;
extern void* (*CurrentExceptionAddrProc)();

// Unit start-up and shut-down: the lock; finalisation frees the registries.
void InitializeZunStackTrace();
void FinalizeZunStackTrace();

// ---- capture at the raise and in the fault factory --------------------------------------------------------

// What the calling thread's last raise or fault left (LocalAlloc block in the library's own TLS slot; it survives
// a killed thread). The prepared stack is a LocalAlloc block too.
struct TStackCapture {
    void* Object;         // the thrown object, or the fault's exception object once the factory made it
    bool FromFault;       // made inside the system's dispatch from the faulting context
    DWORD FaultCode;      // the system's exception code for faults
    void* Address;        // the raise address (behind the call) or the faulting address
    DWORD Eip, Esp, Ebp;  // the raiser at its call (Esp, Ebp as after the call returns), or the faulting context
    uint8_t* Stack;       // prepared stack, nil when none
    DWORD StackLen, StackCap;
    bool StackCollected;  // Stack still holds the collected candidates (CurrentStackCapture filters them)
    DWORD DumpAddr;       // up to 320 bytes of stack from Esp, within the stack
    DWORD DumpLen;
    uint8_t Dump[320];
};
// The calling thread's capture, nil when it has none; its prepared stack is completed first (the raise only
// collects the candidates, the checks of their code run on first demand).
TStackCapture* CurrentStackCapture();
// A copy of another thread's capture, read through its thread block while that thread waits (its prepared stack
// left out); false when it has none or it cannot be read.
bool CopyThreadStackCapture(DWORD threadId, TStackCapture& copy);
// Sets the raise cell (Rt_RaiseExceptProc) and the factory cell (Rt_ExceptObjProc) to the capturing hooks; each
// passes on to the cell's previous target. Remove restores cells that still hold the hooks.
bool InstallStackCapture();
void RemoveStackCapture();
bool StackCaptureInstalled();
// A thread's block is freed when the thread ends through fiber-local storage; where the system has none it stays.
// Gives the slot indexes back, with the calling thread's block (a DLL copy at its shut-down, once removed): FlsFree
// passes the other threads' blocks it holds to the freeing routine while the module is loaded. A later install
// starts afresh.
void FreeStackCaptureSlot();
// Frees the capture block of a thread that was terminated (it never reaches its own end), with its prepared stack.
void FreeKilledThreadCapture(TStackCapture* capture);
// Blocks alive in this copy of the library.
int LiveStackCaptures();
// Detaches the calling thread's prepared stack when the capture belongs to object (nil: never); the caller owns
// the block afterwards (LocalFree). false, with nothing changed, otherwise.
bool TakePreparedStack(void* object, const char*& data, DWORD& length);

// Another thread's prepared stack: suspended only for reading its context and stack (no lock, no heap meanwhile),
// then resumed. Refuses the calling thread. context receives the thread's registers.
bool CaptureThreadStack(HANDLE thread, TPreparedStack& result, CONTEXT& context, uint32_t& stackTop);
