#pragma once
// Our layer's interception points: the direct calls, operands and entries of the runtime routines whose byte
// forms are fixed (Runtime/SystemEntries.S), found by decoding each routine up to its first return, checked
// against their forms, and patched through the patch records. A site whose bytes differ is skipped.
#include <windows.h>

#include <cstdint>
#include <string>
#include <typeinfo>
#include <vector>

enum TSiteKind : uint8_t { skEntry, skCall, skOperand };

struct TSiteInfo {
    const char* name;  // "Rt_Halt call 2" ...
    TSiteKind kind;
    void* address;     // the patched bytes: the entry, the call's displacement, the operand; null when not found
    void* target;      // where the patched bytes lead once armed
};

// Pure search over decoded code: `code` holds `size` bytes of a routine loaded at `base`. The address of the
// displacement of the `n`th (1-based) direct call E8 before the first return C3, when that call leads to
// `callee` (0: any); 0 when there is none or the form differs.
uint32_t FindCallOperand(const uint8_t* code, uint32_t size, uint32_t base, int n, uint32_t callee);
// The address of the 32-bit operand of the first instruction before the first return that starts with the
// two bytes `form` (FF 25, 8B 15, FF 15) and whose operand is `cell`; 0 when there is none.
uint32_t FindAddressOperand(const uint8_t* code, uint32_t size, uint32_t base, const uint8_t form[2], uint32_t cell);

// The sites of this module's runtime layer, found as above whether armed or not (an armed site leads to its
// interceptor).
std::vector<TSiteInfo> RuntimeSites();
// Patches every site found; the number armed.
int ArmRuntimeSites();

// Interceptors (also reachable for tests).
void InterceptSShowExcept(const std::type_info* type, void* object, void* address);
void InterceptWriteErrorMessage();
void InterceptHalt0FinalizeUnits();
void InitUnitsCrash();
void FinalizeUnitsCrash();
void* InterceptSynchronize(void* syncRec);
void HandleHiddenException();
// Set once a unit's start-up raised and its finalisation ran through InitUnitsCrash.
extern bool InitCrash;
