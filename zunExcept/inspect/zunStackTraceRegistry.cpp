// The stack walker's module and routine registries, the call search in front of a return address, and the
// text of one stack line. Everything here runs under the walker's lock (zunStackTrace.cpp) and never raises.
#include <windows.h>

#include <algorithm>
#include <map>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/inspect/zunStackTraceInternal.h"
#include "zunExcept/support/zunTools.h"

// Keeps the module and routine registries that stack walking consults, filling them on demand from
// PE headers, symbol maps and the code parser, and formats one stack address as text.
// ModuleOfAddress finds or registers the module around an address, FindRoutineFor picks the
// routine a return address belongs to, and AddFunction parses and records that routine,
// registering its far-jump targets too. FindCodeAddrAndTarget then locates the instruction in
// front of the return address and any call target. Routines are only ever appended, so an index
// stays valid, while references into the vector may be invalidated by any AddFunction call that
// appends. StackTraceWin9x selects ANSI module names and extra DispatchMessageA handling.
bool StackTraceWin9x = false;

namespace zun::stacktrace {

// Created lazily by Reg(), so no setup call is needed before the first lookup.
TRegistries* Registries = nullptr;

TRegistries& Reg() {
    if (!Registries)
        Registries = new TRegistries;
    return *Registries;
}

namespace {

// Keeps what follows the last backslash or slash, e.g. C:\x\a.dll gives a.dll; a path with neither
// comes back whole.
std::wstring FileNameOnly(const std::wstring& path) {
    const size_t p = path.find_last_of(L"\\/");
    return p == std::wstring::npos ? path : path.substr(p + 1);
}

// The PE ranges of a mapped image, every header read fault-free.
bool ReadModuleRanges(uint32_t base, TModuleRec& m) {
    // Every header is read through TryRead, so an unmapped or damaged image yields false instead
    // of a fault; an e_lfanew outside 1..0x10000 is rejected before it is followed.
    IMAGE_DOS_HEADER dos;
    if (!TryRead(reinterpret_cast<const void*>(base), &dos, sizeof dos, nullptr) ||
        dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 || dos.e_lfanew > 0x10000)
        return false;
    const uint32_t ntAt = base + static_cast<uint32_t>(dos.e_lfanew);
    IMAGE_NT_HEADERS32 nt;
    if (!TryRead(reinterpret_cast<const void*>(ntAt), &nt, sizeof nt, nullptr) || nt.Signature != IMAGE_NT_SIGNATURE)
        return false;
    const bool pe32plus = nt.OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR64_MAGIC;
    // Section headers follow the 4-byte signature, the file header and an optional header of the
    // declared size, so their position is found the same way for PE32 and PE32+.
    const uint32_t sectionsAt = ntAt + 4 + sizeof(IMAGE_FILE_HEADER) + nt.FileHeader.SizeOfOptionalHeader;
    // At most 96 section headers are looked at.
    const int count = std::min<int>(nt.FileHeader.NumberOfSections, 96);
    IMAGE_SECTION_HEADER first{}, second{};
    const bool haveFirst =
        count >= 1 && TryRead(reinterpret_cast<const void*>(sectionsAt), &first, sizeof first, nullptr);
    const bool haveSecond = count >= 2 && TryRead(reinterpret_cast<const void*>(sectionsAt + sizeof first), &second,
                                                  sizeof second, nullptr);
    // A code first section sets the range, and a second code section extends it: first at 0x1000
    // and second at 0x5000 with max(VirtualSize, SizeOfRawData) of 0x800 gives codeEnd
    // base+0x5800.
    if (haveFirst && (first.Characteristics & IMAGE_SCN_CNT_CODE)) {
        m.codeBegin = base + first.VirtualAddress;
        m.codeEnd = m.codeBegin + std::max(first.Misc.VirtualSize, first.SizeOfRawData);
        if (haveSecond && (second.Characteristics & IMAGE_SCN_CNT_CODE))
            m.codeEnd = base + second.VirtualAddress + std::max(second.Misc.VirtualSize, second.SizeOfRawData);
    } else if (!pe32plus) {
        // Without a code first section, BaseOfCode and SizeOfCode from the optional header are
        // used, read through the 64-bit layout for PE32+.
        m.codeBegin = base + nt.OptionalHeader.BaseOfCode;
        m.codeEnd = m.codeBegin + nt.OptionalHeader.SizeOfCode;
    } else {
        const auto* opt64 = reinterpret_cast<const IMAGE_OPTIONAL_HEADER64*>(&nt.OptionalHeader);
        m.codeBegin = base + opt64->BaseOfCode;
        m.codeEnd = m.codeBegin + opt64->SizeOfCode;
    }
    // PE32+ has no BaseOfData field, so the first section holding initialized or uninitialized
    // data gives the data start.
    if (pe32plus) {
        for (int i = 0; i < count; ++i) {
            IMAGE_SECTION_HEADER s;
            if (!TryRead(reinterpret_cast<const void*>(sectionsAt + i * sizeof s), &s, sizeof s, nullptr))
                break;
            if (s.Characteristics & (IMAGE_SCN_CNT_INITIALIZED_DATA | IMAGE_SCN_CNT_UNINITIALIZED_DATA)) {
                m.dataBegin = base + s.VirtualAddress;
                break;
            }
        }
    } else {
        m.dataBegin = base + nt.OptionalHeader.BaseOfData;
    }
    m.dataEnd = m.dataBegin + nt.OptionalHeader.SizeOfInitializedData + nt.OptionalHeader.SizeOfUninitializedData;
    // Success needs a non-empty code range; the data range may be empty.
    return m.codeEnd > m.codeBegin;
}

// Looks DispatchMessageA up once: the value 1 marks "not yet looked up", after which the result is
// cached, null if user32 is not loaded.
void* DispatchMessageAAddr() {
    static void* address = reinterpret_cast<void*>(1);
    if (address == reinterpret_cast<void*>(1)) {
        HMODULE user32 = ::GetModuleHandleA("user32.dll");
        address = user32 ? reinterpret_cast<void*>(::GetProcAddress(user32, "DispatchMessageA")) : nullptr;
    }
    return address;
}

// AddFunction's and ApproveFunction's recursion into jump targets, counted in the registries (so it starts afresh
// with them); restored on every way out of a level, a raise included.
class TJumpLevel {
  public:
    TJumpLevel() : depth_(Reg().jumpDepth) { ++depth_; }
    ~TJumpLevel() { --depth_; }
    TJumpLevel(const TJumpLevel&) = delete;
    TJumpLevel& operator=(const TJumpLevel&) = delete;

  private:
    // Bound to the registries' jumpDepth, so AddFunction and ApproveFunction nest against one
    // shared counter.
    int& depth_;
};

// A zero AreaEnd marks an unused area; the end itself counts as inside.
bool InArea(const TCodeArea& a, uint32_t x) {
    return a.AreaEnd && Addr(a.AreaBegin) <= x && x <= Addr(a.AreaEnd);
}

}  // namespace

// Truncates a pointer to 32 bits; every registry key and range here is such a value.
uint32_t Addr(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

// Known modules are tried first by half-open code or data range. Otherwise the allocation base of
// a committed region is taken as a module handle and registered. The result is -1 for free or
// reserved memory, or when AddModule refuses the base.
int ModuleOfAddress(uint32_t address) {
    TRegistries& r = Reg();
    for (size_t i = 0; i < r.modules.size(); ++i) {
        const TModuleRec& m = r.modules[i];
        if ((m.codeBegin <= address && address < m.codeEnd) || (m.dataBegin <= address && address < m.dataEnd))
            return static_cast<int>(i);
    }
    MEMORY_BASIC_INFORMATION mbi;
    if (::VirtualQuery(reinterpret_cast<void*>(address), &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT ||
        !mbi.AllocationBase)
        return -1;
    int index = -1;
    AddModule(static_cast<HMODULE>(mbi.AllocationBase), index);
    return index;
}

// Tests whether x lies in routine func or in one it jumps to. It checks the code areas with
// inclusive end, then the parsed span [CodeBegin, CodeBegin+CodeLen), then the same map public as
// the entry point. Finally it follows far jumps, not calls, to routines already in byCode,
// skipping jumps to itself and going at most five levels deep (depth 0 to 4).
bool FunctionReaches(int func, uint32_t x, int depth) {
    TRegistries& r = Reg();
    if (func < 0 || func >= static_cast<int>(r.routines.size()) || depth > 4)
        return false;
    const TRoutineRec& f = r.routines[func];
    if (f.invalid)
        return false;
    const TFunctionInfo& fi = f.info;
    for (const TCodeArea& a : fi.CodeAreas)
        if (InArea(a, x))
            return true;
    if (fi.CodeLen > 0 && Addr(fi.CodeBegin) <= x && x < Addr(fi.CodeBegin) + static_cast<uint32_t>(fi.CodeLen))
        return true;
    // The same public routine of a module with a map.
    if (f.module >= 0 && f.module < static_cast<int>(r.modules.size())) {
        const TMapFile* map = r.modules[f.module].mapFile;
        if (map) {
            const TMfPublic p1 = map->FindPublic(fi.EntryPoint);
            const TMfPublic p2 = map->FindPublic(reinterpret_cast<void*>(x));
            if (p1.IsValid && p2.IsValid && p1.Address == p2.Address && p1.Address == fi.EntryPoint)
                return true;
        }
    }
    std::vector<int> jumps;
    for (const TFarCall& c : fi.FarCalls)
        if (!c.Call && c.Target) {
            auto it = r.byCode.find(Addr(c.Target));
            if (it != r.byCode.end())
                jumps.push_back(it->second);
        }
    for (int j : jumps)
        if (j != func && FunctionReaches(j, x, depth + 1))
            return true;
    return false;
}

// Gives a signed line offset with a plus sign for zero and above: 3 gives +3, 0 gives +0, -2 gives
// -2.
std::wstring RelativeLineText(int32_t difference) {
    return (difference >= 0 ? L"+" : L"") + std::to_wstring(difference);
}

// With a map, the result is the public containing codeAddr, or a label sub-routine of it when
// afterInstr lies outside the public's areas. Without a map, it is the nearest export or entry
// point below codeAddr. Returns -1 for an unknown module, an address in no public, a failed parse,
// or the main executable without a map.
int FindRoutineFor(uint32_t codeAddr, uint32_t afterInstr, int module, const TTryReadSnapshot* tryRead) {
    TRegistries& r = Reg();
    if (module < 0 || module >= static_cast<int>(r.modules.size()))
        return -1;
    const TMapFile* map = r.modules[module].mapFile;
    if (map) {
        const TMfPublic p = map->FindPublic(reinterpret_cast<void*>(codeAddr));
        if (!p.IsValid || !p.Address)
            return -1;
        const int f = AddFunction(p.Address, p.Name, module, false, false, tryRead);
        if (f < 0)
            return -1;
        if (CheckFunctionAreas(f, reinterpret_cast<void*>(afterInstr)))
            return f;
        // Code reached by a call to a label outside the routine's own areas: a sub-routine of it.
        const std::vector<TFarCall> calls = r.routines[f].info.FarCalls;
        const TFunctionInfo& fi = r.routines[f].info;
        const uint32_t begin = Addr(fi.CodeBegin), end = begin + static_cast<uint32_t>(std::max(fi.CodeLen, 0));
        const std::wstring name = p.Name;
        for (const TFarCall& c : calls) {
            const uint32_t t = Addr(c.Target);
            // Only calls whose target lies outside the routine's own span, yet in the same map
            // public, count as label sub-routines.
            if (!c.Call || !t || (begin <= t && t < end))
                continue;
            const TMfPublic tp = map->FindPublic(c.Target);
            if (!tp.IsValid || tp.Address != p.Address)
                continue;
            const int sub = AddFunction(c.Target, name + L".@label", module, false, false, tryRead);
            if (sub >= 0 && CheckFunctionAreas(sub, reinterpret_cast<void*>(afterInstr)))
                return sub;
        }
        // When no label contains afterInstr, the public's own routine is still the answer.
        return f;
    }
    // The main executable gets no export-based guess when it has no map.
    if (r.modules[module].module == ::GetModuleHandleW(nullptr))
        return -1;
    // Without a map: the nearest export (or the entry point) below the address.
    void* start = NearestExportBelow(r.modules[module], codeAddr);
    if (!start)
        return -1;
    return AddFunction(start, L"", module, false, false, tryRead);
}

// Returns the highest candidate not above address: the entry point, and each exported function
// inside the module's code range. Only PE32 images are read; anything else, or an address below
// all candidates, gives null. Example: entry base+0x1000, exports at base+0x1200 and base+0x2000,
// address base+0x1500 gives base+0x1200.
void* NearestExportBelow(const TModuleRec& m, uint32_t address) {
    const uint32_t base = Addr(m.module);
    uint32_t best = 0;
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    if (TryRead(m.module, &dos, sizeof dos, nullptr) && dos.e_magic == IMAGE_DOS_SIGNATURE && dos.e_lfanew > 0 &&
        dos.e_lfanew < 0x10000 &&
        TryRead(reinterpret_cast<const void*>(base + dos.e_lfanew), &nt, sizeof nt, nullptr) &&
        nt.Signature == IMAGE_NT_SIGNATURE && nt.OptionalHeader.Magic == IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
        const uint32_t entry = nt.OptionalHeader.AddressOfEntryPoint ? base + nt.OptionalHeader.AddressOfEntryPoint : 0;
        if (entry && entry <= address)
            best = entry;
        const IMAGE_DATA_DIRECTORY dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
        IMAGE_EXPORT_DIRECTORY ex;
        if (dir.VirtualAddress && dir.Size &&
            TryRead(reinterpret_cast<const void*>(base + dir.VirtualAddress), &ex, sizeof ex, nullptr)) {
            // Reads the export address table in chunks of 256 entries, at most 65536 in all; a
            // failed read ends the scan with what was found so far.
            const uint32_t n = std::min<uint32_t>(ex.NumberOfFunctions, 65536);
            uint32_t chunk[256];
            for (uint32_t i = 0; i < n; i += 256) {
                const uint32_t k = std::min<uint32_t>(256, n - i);
                if (!TryRead(reinterpret_cast<const void*>(base + ex.AddressOfFunctions + i * 4), chunk, k * 4,
                             nullptr))
                    break;
                for (uint32_t j = 0; j < k; ++j) {
                    const uint32_t rva = chunk[j];
                    // Zero RVAs are skipped too, as empty slots.
                    if (!rva || (rva >= dir.VirtualAddress && rva < dir.VirtualAddress + dir.Size))
                        continue;  // forwarders
                    const uint32_t a = base + rva;
                    if (a <= address && a > best && a >= m.codeBegin && a < m.codeEnd)
                        best = a;
                }
            }
        }
    }
    return reinterpret_cast<void*>(best);
}

}  // namespace zun::stacktrace

using namespace zun::stacktrace;

// Finds or registers the module and sets index to its slot. It returns false with index -1 for a
// null handle, a base that failed before, a table already holding CMaxModules entries, a name of
// MAX_PATH characters or more, or unreadable PE headers. failedBases remembers failed bases, so
// their work is not retried.
bool AddModule(HMODULE module, int& index) {
    index = -1;
    if (!module)
        return false;
    TRegistries& r = Reg();
    for (size_t i = 0; i < r.modules.size(); ++i)
        if (r.modules[i].module == module) {
            index = static_cast<int>(i);
            return true;
        }
    if (r.failedBases.count(Addr(module)) || r.modules.size() >= CMaxModules)
        return false;
    TModuleRec m;
    m.module = module;
    // On Win9x the ANSI name is converted with the ANSI code page; if conversion fails, the bytes
    // widened one by one stay as the name.
    if (StackTraceWin9x) {
        char name[MAX_PATH + 1];
        const DWORD n = ::GetModuleFileNameA(module, name, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) {
            r.failedBases.insert(Addr(module));
            return false;
        }
        std::string s(name, n);
        m.fileName.assign(s.begin(), s.end());
        wchar_t wide[MAX_PATH + 1];
        const int w = ::MultiByteToWideChar(CP_ACP, 0, name, static_cast<int>(n), wide, MAX_PATH);
        if (w > 0)
            m.fileName.assign(wide, w);
    } else {
        wchar_t name[MAX_PATH + 1];
        const DWORD n = ::GetModuleFileNameW(module, name, MAX_PATH);
        if (n == 0 || n >= MAX_PATH) {
            r.failedBases.insert(Addr(module));
            return false;
        }
        m.fileName.assign(name, n);
    }
    // Only the file name is kept, without its directory.
    m.fileName = FileNameOnly(m.fileName);
    if (!ReadModuleRanges(Addr(module), m)) {
        r.failedBases.insert(Addr(module));
        return false;
    }
    const TMapFile* map = FindMapFile(module);
    // A map that is found but not valid counts as no map.
    m.mapFile = map && map->IsValid() ? map : nullptr;
    r.modules.push_back(m);
    index = static_cast<int>(r.modules.size()) - 1;
    return true;
}

// Returns the routine index for entry code, parsing and appending the routine on first sight. An
// existing entry is returned as is, approved first if approved is set. Null code, or a failed
// parse, registers only under force, as a zero-length routine at code. Returns -1 once
// CMaxRoutines routines exist.
int AddFunction(void* code,
                const std::wstring& name,
                int module,
                bool approved,
                bool force,
                const TTryReadSnapshot* tryRead) {
    TRegistries& r = Reg();
    if (code) {
        auto it = r.byCode.find(Addr(code));
        if (it != r.byCode.end()) {
            if (approved && !r.routines[it->second].approved)
                ApproveFunction(it->second);
            return it->second;
        }
    }
    if (!code && !force)
        return -1;
    if (r.routines.size() >= CMaxRoutines)
        return -1;
    // A negative module is resolved from the address, which may register that module.
    if (module < 0 && code)
        module = ModuleOfAddress(Addr(code));
    void* any = GetHandleAnyExceptionAddr();
    void* on = GetHandleOnExceptionAddr();
    void* autoEx = GetHandleAutoExceptionAddr();
    void* fin = GetHandleFinallyAddr();
    void* halt = GetHalt0Addr();
    // The defaults are this runtime's handler entries. A module other than the main executable
    // that has a map uses its own entries from that map, with no auto-exception or finally entry.
    if (module >= 0 && r.modules[module].module != ::GetModuleHandleW(nullptr) && r.modules[module].mapFile) {
        // Modules with a runtime of their own: its exception routines, looked up in that module's map.
        const TMapFile* map = r.modules[module].mapFile;
        any = map->FindPublic(true, L"System", L"Rt_HandleAnyException", true);
        on = map->FindPublic(true, L"System", L"Rt_HandleOnException", true);
        autoEx = nullptr;
        fin = nullptr;
        halt = map->FindPublic(true, L"System", L"Rt_Halt", true);
    }
    TFunctionInfo fi = code ? ParseFunction_(code, tryRead, any, on, autoEx, fin, halt) : TFunctionInfo{};
    if (!fi.IsValid) {
        if (!force)
            return -1;
        fi = TFunctionInfo{};
        fi.IsValid = true;
        fi.EntryPoint = code;
        fi.CodeBegin = code;
        fi.CodeLen = 0;
    }
    // On Win9x each call to DispatchMessageA is also recorded as an unknown target, which
    // FindCodeAddrAndTarget matches first for non-top items.
    if (StackTraceWin9x) {
        if (void* dispatch = DispatchMessageAAddr())
            for (const TFarCall& c : fi.FarCalls)
                if (c.Call && c.Target == dispatch)
                    fi.UnknownTargets.push_back({true, c.CodeAddr1, c.CodeAddr2});
    }
    TRoutineRec rec;
    rec.module = module;
    // An empty name is filled from the map or from the image's export names.
    rec.name = !name.empty() ? name : GetFunctionName(module, code);
    rec.approved = false;
    rec.invalid = false;
    rec.info = std::move(fi);
    r.routines.push_back(std::move(rec));
    const int index = static_cast<int>(r.routines.size()) - 1;
    // Null code is not entered in byCode, so a forced null routine is reachable only by its index.
    if (code)
        r.byCode[Addr(code)] = index;
    if (approved)
        r.routines[index].approved = true;
    // Far jumps register their target routines too, with the same approval.
    if (r.jumpDepth < 16) {
        const TJumpLevel level;
        std::vector<void*> targets;
        for (const TFarCall& c : r.routines[index].info.FarCalls)
            if (!c.Call && c.Target && c.Target != code)
                targets.push_back(c.Target);
        for (void* t : targets)
            AddFunction(t, L"", -1, approved, false, tryRead);
    }
    return index;
}

// Marks a routine approved and spreads the mark through its far jumps to registered routines with
// that entry point. The mark is set before recursing and approved routines are skipped, so jump
// cycles end; nesting stops once jumpDepth exceeds 16.
void ApproveFunction(int index) {
    TRegistries& r = Reg();
    if (index < 0 || index >= static_cast<int>(r.routines.size()) || r.jumpDepth > 16)
        return;
    r.routines[index].approved = true;
    std::vector<void*> targets;
    for (const TFarCall& c : r.routines[index].info.FarCalls)
        if (!c.Call && c.Target)
            targets.push_back(c.Target);
    const TJumpLevel level;
    for (void* t : targets)
        for (size_t i = 0; i < r.routines.size(); ++i)
            if (r.routines[i].info.EntryPoint == t && !r.routines[i].approved)
                ApproveFunction(static_cast<int>(i));
}

bool FunctionApproved(int index) {
    TRegistries& r = Reg();
    return index >= 0 && index < static_cast<int>(r.routines.size()) && r.routines[index].approved;
}

// Gives the map public's name when the module has a map and the address falls in a public, else
// what GetImageProcNameW gives; empty for an unknown module.
std::wstring GetFunctionName(int module, void* address) {
    TRegistries& r = Reg();
    if (module < 0 || module >= static_cast<int>(r.modules.size()))
        return {};
    if (const TMapFile* map = r.modules[module].mapFile) {
        const TMfPublic p = map->FindPublic(address);
        if (p.IsValid)
            return p.Name;
    }
    return GetImageProcNameW(r.modules[module].module, address);
}

// True when afterInstr lies in (AreaBegin, AreaEnd+1] of some area, so a return address just past
// the last byte counts and the first byte does not. For an area 0x1000..0x10FF, 0x1100 passes and
// 0x1000 fails.
bool CheckFunctionAreas(int func, void* afterInstr) {
    TRegistries& r = Reg();
    if (func < 0 || func >= static_cast<int>(r.routines.size()) || r.routines[func].invalid)
        return false;
    const uint32_t a = Addr(afterInstr);
    for (const TCodeArea& area : r.routines[func].info.CodeAreas)
        if (area.AreaEnd && Addr(area.AreaBegin) < a && a <= Addr(area.AreaEnd) + 1)
            return true;
    return false;
}

// Finds the instruction before return address afterInstr in routine func, setting codeAddr, and
// target plus hasTarget for a call with a known target. The checks run in order: recorded unknown
// targets and far calls (non-top items only), then the zero-length routine at its entry (top
// only). Next comes a raise call ending at beforeInstr (top only), which also moves afterInstr to
// that call's end. Last, the containing code area is decoded from its start.
bool FindCodeAddrAndTarget(int func,
                           void* beforeInstr,
                           void*& afterInstr,
                           bool topItem,
                           bool& hasTarget,
                           void*& codeAddr,
                           void*& target,
                           const TTryReadSnapshot* tryRead) {
    TRegistries& r = Reg();
    hasTarget = false;
    target = nullptr;
    if (func < 0 || func >= static_cast<int>(r.routines.size()) || r.routines[func].invalid)
        return false;
    const TFunctionInfo& fi = r.routines[func].info;
    if (!topItem) {
        for (const TUnknownTarget& u : fi.UnknownTargets)
            if (u.CodeAddr2 == afterInstr) {
                codeAddr = u.CodeAddr1;
                return true;
            }
        for (const TFarCall& c : fi.FarCalls)
            if (c.Call && c.CodeAddr2 == afterInstr) {
                codeAddr = c.CodeAddr1;
                target = c.Target;
                hasTarget = c.Target != nullptr;
                return true;
            }
    }
    // A zero-length routine on top of the stack is its own code address.
    if (topItem && fi.CodeLen == 0 && fi.EntryPoint == afterInstr) {
        codeAddr = afterInstr;
        return true;
    }
    if (topItem && beforeInstr) {
        for (const TFarCall& c : fi.FarCalls) {
            if (!c.Call || c.CodeAddr2 != beforeInstr || !c.Target)
                continue;
            auto it = r.byCode.find(Addr(c.Target));
            const std::wstring name = it != r.byCode.end() ? r.routines[it->second].name : std::wstring();
            // A raise is recognised either by its registered name or by its known entry address.
            if (IsRaiseName(name) || IsRaiseRoutine(c.Target)) {
                codeAddr = c.CodeAddr1;
                afterInstr = c.CodeAddr2;
                return true;
            }
        }
    }
    const uint32_t a = Addr(afterInstr);
    for (const TCodeArea& area : fi.CodeAreas) {
        if (!area.AreaEnd || !(Addr(area.AreaBegin) < a && a <= Addr(area.AreaEnd) + 1))
            continue;
        uint32_t at = Addr(area.AreaBegin);
        // Decodes one instruction after another until one ends exactly at afterInstr. It stops
        // after 65536 steps, or when decoding fails or does not advance, so a misaligned start
        // ends in false.
        for (int steps = 0; at < a && steps < 65536; ++steps) {
            const TCodeInfo ci = ParseCode_(reinterpret_cast<void*>(at), tryRead);
            if (!ci.IsValid || Addr(ci.Next) <= at)
                break;
            if (Addr(ci.Next) == a) {
                if (!topItem && !ci.Call)
                    return false;  // a return address follows a call
                codeAddr = reinterpret_cast<void*>(at);
                if (ci.Call && ci.Target) {
                    hasTarget = true;
                    target = ci.Target;
                }
                return true;
            }
            at = Addr(ci.Next);
        }
    }
    return false;
}

extern "C" void __wrap___cxa_throw(void*, std::type_info*, void (*)(void*));

bool zun::stacktrace::IsRaiseRoutine(const void* entry) {
    // Our layer's raise entries, known without a symbol map.
    const void* const known[] = {
        reinterpret_cast<const void*>(&__wrap___cxa_throw), reinterpret_cast<const void*>(&Rt_RaiseObject),
        reinterpret_cast<const void*>(&RaiseRangeError), reinterpret_cast<const void*>(&RaiseIntOverflow),
        reinterpret_cast<const void*>(&RaiseLastOSError)};
    for (const void* k : known)
        if (entry == k)
            return true;
    return false;
}

// Matches substrings, so any name containing one of these, such as any name containing Error,
// counts as a raise.
bool zun::stacktrace::IsRaiseName(const std::wstring& name) {
    static const wchar_t* const kNames[] = {L"@RaiseExcept",     L"Error",           L"__cxa_throw", L"RaiseRangeError",
                                            L"RaiseIntOverflow", L"RaiseLastOSError"};
    for (const wchar_t* n : kNames)
        if (name.find(n) != std::wstring::npos)
            return true;
    return false;
}

std::wstring StackAddrToStr(void* addr, bool relAddr, bool relLine) {
    std::wstring result;
    const std::string hex = CodeToHex(addr, true);
    result.assign(hex.begin(), hex.end());
    std::wstring module, unit, routine;
    void* routineAddr = nullptr;
    int line = 0;
    bool known = false;
    try {
        // A null address is looked up as address 1, and any exception from the lookup counts as
        // unknown.
        known = GetMapFileInfos(addr ? addr : reinterpret_cast<void*>(1), module, unit, routine, routineAddr, line);
    } catch (...) {
        known = false;
    }
    if (!known) {
        if (relAddr)
            result += L" +0";
        return result + L" ???";
    }
    if (relAddr) {
        // An address below the routine start gets offset 0.
        const uint32_t off = routineAddr && Addr(routineAddr) <= Addr(addr) ? Addr(addr) - Addr(routineAddr) : 0;
        const std::string h = CodeToHex(reinterpret_cast<void*>(off), false);
        result += L" +" + std::wstring(h.begin(), h.end());
    }
    result += L" " + FileNameOnly(module) + L" " + unit + L" ";
    if (line > 0)
        result += std::to_wstring(line) + L" ";
    if (relLine) {
        int first = 0;
        // LineCallback yields the routine's first line; without it, or without a positive line, +0
        // is written.
        if (routineAddr && LineCallback) {
            void* b = nullptr;
            int len = 0;
            first = LineCallback(routineAddr, &b, &len);
        }
        if (first > 0 && line > 0)
            result += RelativeLineText(line - first) + L" ";
        else
            result += L"+0 ";
    }
    return result + routine;
}

namespace {
// Null when no exception object is current; otherwise the address kept in the raise information,
// if there is any.
void* DefaultCurrentExceptionAddr() {
    const std::type_info* type = nullptr;
    if (!Runtime::CurrentExceptionObject(&type))
        return nullptr;
    Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo();
    return info ? info->Address : nullptr;
}
}  // namespace

// Replaceable hook; InternalError also copes with it being null.
void* (*CurrentExceptionAddrProc)() = &DefaultCurrentExceptionAddr;

// Adds a line break and the formatted raise address only when one is known.
std::wstring InternalError(const std::wstring& func, bool relAddr, bool relLine) {
    std::wstring result = L">> internal error in " + func;
    void* at = CurrentExceptionAddrProc ? CurrentExceptionAddrProc() : nullptr;
    if (at)
        result += L":\r\n" + StackAddrToStr(at, relAddr, relLine);
    return result;
}

void* GetTryFinallyExitAddr() {
    return nullptr;
}

void* GetTryFinallyExitRetAddr() {
    return nullptr;
}

// noinline keeps __builtin_frame_address(0) pointing at this function's own frame rather than at a
// caller it was inlined into.
__attribute__((noinline)) uint32_t GetStackAddr() {
    return reinterpret_cast<uint32_t>(__builtin_frame_address(0)) + 8;
}

uint32_t GetStackTop() {
    uint32_t top;
    // In the 32-bit Windows thread information block, fs:4 holds the current thread's stack base,
    // the top of its stack.
    asm volatile("movl %%fs:4, %0" : "=r"(top));
    return top;
}
