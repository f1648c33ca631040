#pragma once
// The stack walker's registries, shared by its sources only. Touched under the walker's lock alone.
#include <windows.h>

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "zunExcept/inspect/zunDisAsm.h"

class TMapFile;

namespace zun::stacktrace {

constexpr size_t CMaxModules = 4096;
constexpr size_t CMaxRoutines = 65536;
constexpr uint32_t CMaxStackBytes = 16u << 20;  // the most of a stack one walk or scan covers

struct TModuleRec {
    HMODULE module = nullptr;
    std::wstring fileName;                // without path
    uint32_t codeBegin = 0, codeEnd = 0;  // end exclusive
    uint32_t dataBegin = 0, dataEnd = 0;
    const TMapFile* mapFile = nullptr;  // nil: none that is valid (maps are owned by the map unit)
};

struct TRoutineRec {
    int module = -1;
    std::wstring name;
    TFunctionInfo info;
    bool approved = false;
    bool invalid = false;
};

// Heap-held so that a walk killed midway can be abandoned (leaked) rather than freed half-built.
struct TRegistries {
    TRegistries() {
        modules.reserve(16);
        routines.reserve(16);
    }
    std::vector<TModuleRec> modules;
    std::vector<TRoutineRec> routines;
    std::map<uint32_t, int> byCode;  // routine by the address it was registered at
    std::set<uint32_t> failedBases;  // allocations that are no readable module
    int jumpDepth = 0;               // AddFunction's and ApproveFunction's recursion into jump targets
};
extern TRegistries* Registries;
TRegistries& Reg();

uint32_t Addr(const void* p);
// The registered module holding address (registered now when it is a module), -1 none.
int ModuleOfAddress(uint32_t address);
// The routine holding codeAddr: the map's public (or a ".@label" sub-routine of it); without a map, outside the
// program, the nearest export or entry point below it. -1 none.
int FindRoutineFor(uint32_t codeAddr, uint32_t afterInstr, int module, const TTryReadSnapshot* tryRead);
void* NearestExportBelow(const TModuleRec& m, uint32_t address);
// Whether routine func (or a routine it jumps to) contains x.
bool FunctionReaches(int func, uint32_t x, int depth = 0);
// A relative line as the stack lines show it: "+" before zero and positive differences, "-" before negative ones.
std::wstring RelativeLineText(int32_t difference);
// The walker's lock: a mutex, so that a walk whose thread was killed is noticed; taking an abandoned one abandons
// the registries.
class TWalkLock {
  public:
    TWalkLock();
    ~TWalkLock();
    bool Held() const { return held_; }

  private:
    bool held_ = false;
};
// Abandoned registries (a walk killed or faulted midway) are left as they are: freeing them half-built could fault.
void AbandonRegistries();

// Names of raise routines: a call to one is where an exception was raised.
bool IsRaiseName(const std::wstring& name);
bool IsRaiseRoutine(const void* entry);

}  // namespace zun::stacktrace
