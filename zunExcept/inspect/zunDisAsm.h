#pragma once
// x86 (32-bit) instruction decoder, function analyser and disassembly listing of code in the running process.
// Decoding and analysis never fault and never raise: every read of code and of foreign memory goes through
// the fault-free reader, so both are safe while the process is failing. Re-entrant; the results are plain
// records owned by the caller.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// ---- one decoded instruction -----------------------------------------------------------------------------

struct TCodeInfo {
    bool IsValid;
    uint16_t Opcode;  // the opcode byte, or 0x0F00 + the second byte
    uint8_t ModRm;
    bool Call;
    bool Jmp;
    bool RelTarget;
    void* Target;
    void* PTarget;
    void*** PPTarget;
    int32_t TargetSize;
    bool Enlargeable;
    void* This;
    void* Next;
};

// Per general register (eax ... edi): nil, or the address of the 32-bit value in the code it was loaded from.
struct TRegState {
    void* Regs[8];
};

// One area of an address-space snapshot: flags 2 = readable, 1 = execute-only, 0 = not accessible.
struct TTryRead {
    uint32_t areaBegin;
    uint32_t areaEnd;  // exclusive
    uint8_t flags;
};
using TTryReadSnapshot = std::vector<TTryRead>;

// Decodes one instruction; the code itself is read fault-free, at most 15 bytes.
TCodeInfo ParseCode(const void* code);
// Same, the pointer cells of indirect targets read through the snapshot (may be nil).
TCodeInfo ParseCode_(const void* code, const TTryReadSnapshot* tryRead);
// With the register state, which the instruction updates when useRegState is set.
TCodeInfo ParseCode(const void* code, TRegState* regState, bool useRegState, const TTryReadSnapshot* tryRead);
// With the instruction's one-line text form (see FormatCode).
TCodeInfo ParseCode(const void* code, std::string& disAsm, TRegState* regState, bool useRegState);

// The address in lower-case hexadecimal without "$": 8 digits when fixLen, else the fewest digits.
std::string CodeToHex(const void* address, bool fixLen);

// Routine name of a code address: the module's export name, else the installed name callback; "" if unknown.
std::string FindProcName(HMODULE module, const void* address);

// Routine-name lookup installed by the symbol map (address -> wide routine name); nil until it starts.
using TProcNameCallback = std::wstring (*)(const void* address);
extern TProcNameCallback ProcNameCallback;
// Line lookup installed by the symbol map: address -> line number (0 = unknown); the routine's extent is
// returned through procBegin and procLen when known.
using TLineCallback = int (*)(const void* address, void** procBegin, int* procLen);
extern TLineCallback LineCallback;

// ---- fault-free reading of foreign memory ---------------------------------------------------------------

TTryReadSnapshot StartTryRead();
void EndTryRead(TTryReadSnapshot& snapshot);
// The class (0, 1, 2) of the snapshot area that holds the whole range; 0 when no one area holds it.
int CheckTryRead(const TTryReadSnapshot& snapshot, const void* address, uint32_t size);
// Copies size bytes; false, with nothing faulted, when the range is not readable. snapshot may be nil.
bool TryRead(const void* address, void* destination, uint32_t size, const TTryReadSnapshot* snapshot);
// Whether execute-only memory is first copied directly (cleared for good when that faults); for tests.
void SetDirectExecuteOnlyCopy(bool allowed);

// The Windows 9x identifier obfuscator (0 on NT systems); cached after the first call.
uint32_t Magic();
bool Magic95();

// ---- function analysis -----------------------------------------------------------------------------------

struct TCodeArea {
    void* AreaBegin;
    void* AreaEnd;  // inclusive; nil while not parsed
    bool CaseBlock;
    bool OnExceptBlock;
    void* CalledFrom;
    TRegState Registers;
};

struct TFarCall {
    bool Call;
    void* CodeAddr1;
    void* CodeAddr2;
    void* Target;
    bool RelTarget;
    void* PTarget;
    void** PPTarget;
};

struct TUnknownTarget {
    bool Call;
    void* CodeAddr1;
    void* CodeAddr2;
};

struct TFunctionCopy {
    bool IsValid;
    int32_t BufferLen;
    uint32_t Reserved1;
    uint32_t Reserved2;
    uint32_t Reserved3;
};

struct TFunctionInfo {
    bool IsValid = false;
    void* EntryPoint = nullptr;
    void* CodeBegin = nullptr;
    int32_t CodeLen = 0;
    void* LastErrorAddr = nullptr;
    uint32_t LastErrorNo = 0;
    std::wstring LastErrorStr;
    std::vector<TCodeArea> CodeAreas;
    std::vector<TFarCall> FarCalls;
    std::vector<TUnknownTarget> UnknownTargets;
    bool Interceptable = false;
    TFunctionCopy Copy = {};
};

constexpr uint32_t CErrorBase_DisAsm = 0x770000;
extern const TFunctionInfo CEmptyFunctionInfo;

// The runtime's exception-block helpers and program end that the analyser recognises.
void* GetHandleAnyExceptionAddr();
void* GetHandleOnExceptionAddr();
void* GetHandleAutoExceptionAddr();
void* GetHandleFinallyAddr();
void* GetHalt0Addr();
// The other C++ runtime's exception handler, set by the exception unit when it hooks that runtime.
extern void* OtherCxxExceptionHandler;

// Routines that never return (throw, rethrow, unwind resume, terminate, abort, exit, ExitProcess, ...): a
// call to one ends a code area. Resolved from the program's own runtime at first use. AddNoReturnRoutine is
// for start-up and tests: it is not safe while another thread analyses code.
const std::vector<void*>& NoReturnRoutines();
void AddNoReturnRoutine(void* address);
bool IsNoReturnRoutine(const void* address);

TFunctionInfo ParseFunction(const void* func);
TFunctionInfo ParseFunction_(const void* func,
                             const TTryReadSnapshot* tryRead,
                             void* HandleAnyExceptionAddr,
                             void* HandleOnExceptionAddr,
                             void* HandleAutoExceptionAddr,
                             void* HandleFinallyAddr,
                             void* Halt0Addr);
// Analyses the routine and composes its listing; maxLines > 0 cuts it to a window around exceptAddr.
TFunctionInfo ParseFunctionEx(const void* func,
                              std::wstring& disAsm,
                              const void* exceptAddr,
                              int maxLines,
                              bool autoDelimiters);
