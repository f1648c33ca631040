// The function analyser: the code areas, far calls and unknown targets of a routine, and the routines that
// never return.
#include "zunExcept/inspect/zunDisAsm.h"

#include <cxxabi.h>
#include <process.h>
#include <unwind.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "Runtime/System.h"
#include "zunExcept/inspect/zunDisAsmDecoded.h"

namespace std {
// The libstdc++ raise helpers (declared in <bits/functexcept.h>).
[[noreturn]] void __throw_bad_array_new_length();
}  // namespace std

using namespace zun::disasm;

// ---- function analysis -----------------------------------------------------------------------------------

const TFunctionInfo CEmptyFunctionInfo = {};
// Nil until the exception unit sets it. ParseFunction_ copies it into the analyser once per call,
// so a change only affects analyses started afterwards.
void* OtherCxxExceptionHandler = nullptr;

namespace {

// The other compiler's exception-block helpers (a handler table behind the call, a finally part reached by a
// jump after it) have no counterpart in our runtime, so they default to nil and are recognised only when handed
// in. The program end is the runtime's halt.
void* defaultHandleAnyException = nullptr;
void* defaultHandleOnException = nullptr;
void* defaultHandleAutoException = nullptr;
void* defaultHandleFinally = nullptr;
// A call to this address ends a code area in HandleTarget. That check applies only to a call whose
// target is 4 bytes wide.
void* defaultHalt0 = reinterpret_cast<void*>(&Rt_Halt);

}  // namespace

// ParseFunction_ calls these getters only when the matching argument is nil. Passing nil therefore
// selects these defaults and cannot switch a recognised helper off.
void* GetHandleAnyExceptionAddr() {
    return defaultHandleAnyException;
}
void* GetHandleOnExceptionAddr() {
    return defaultHandleOnException;
}
void* GetHandleAutoExceptionAddr() {
    return defaultHandleAutoException;
}
void* GetHandleFinallyAddr() {
    return defaultHandleFinally;
}
void* GetHalt0Addr() {
    return defaultHalt0;
}

namespace {

// Works through a list of code areas. An area whose AreaEnd is nil is still pending. ParseArea
// decodes straight through one area, and HandleTarget turns each branch target into a new area, a
// far call or an unknown target. Areas are always referred to by index into fi_.CodeAreas, because
// adding or splitting areas changes the vector while an area is being parsed.
class Analyser {
  public:
    // The result is written straight into the caller's TFunctionInfo through fi_. tr_ may be nil,
    // in which case every TryRead runs without a snapshot.
    Analyser(TFunctionInfo& fi, const TTryReadSnapshot* tr) : fi_(fi), tr_(tr) {}

    // HandleTarget compares branch targets with these addresses. It returns before any comparison
    // when the target is nil, so a nil entry here never matches.
    void* anyExc = nullptr;
    void* onExc = nullptr;
    void* autoExc = nullptr;
    void* finallyAddr = nullptr;
    void* halt0 = nullptr;
    void* cxxThrow = nullptr;
    void* otherCxx = nullptr;

    void Run(const void* func);

  private:
    bool ModuleRange(const void* func);
    // Parses every area not parsed yet; false when one holds invalid code.
    bool ParsePendingAreas();
    bool ParseArea(size_t index);
    // Where the area cur must end: the next area's start, or the end of the module's code.
    uint32_t AreaLimit(size_t cur) const;
    // After push offset handler (pushImm) at p: the handler is an area when this instruction (raw, len bytes)
    // is push dword ptr fs:[reg] or fs:[0].
    void ExceptionFrame(const uint8_t* raw, uint32_t len, const TRegState& before, uint32_t p, uint32_t pushImm);
    // After cmp reg, n and ja/jae: jmp [reg*4 + table] at p with the table at next adds the table and its
    // targets; true when it did (the area ends there).
    bool JumpTable(const uint8_t* raw,
                   uint32_t len,
                   uint32_t p,
                   uint32_t next,
                   int entries,
                   int cmpReg,
                   const TRegState& regs,
                   size_t& cur);
    // Retries the unknown targets with the register state of their area; true when that added an area.
    bool RetryUnknownTargets();
    // Lowest start and highest end of the areas.
    void Span(uint32_t& lowest, uint32_t& highestEnd) const;
    // The first gap after the chain of adjoining areas from the lowest start; false when there is none within
    // 1024 bytes below the highest end.
    bool FirstGap(uint32_t& gap) const;
    // At least 6 bytes of straight code from the entry, with no short branch in them.
    bool IsInterceptable(const void* func) const;
    // Handles the target of a call or jump; returns true when the area ends here.
    bool HandleTarget(const TCodeInfo& info, const TRegState& regs, size_t& current, uint32_t lastEaxImm);
    // Adds (or merges, or splits at) an area start; returns its index.
    void AddArea(uint32_t begin, void* calledFrom, const TRegState& regs, size_t* current);
    void AddFarCall(const TCodeInfo& info);
    void AddUnknown(const TCodeInfo& info);
    void RemoveUnknown(const void* code);
    // On an unreadable address this returns false and leaves value unchanged. Callers therefore
    // test the result before using value.
    bool ReadU32(uint32_t address, uint32_t& value) { return TryRead(Ptr<void>(address), &value, 4, tr_); }
    // Half-open range: modEnd_ itself lies outside.
    bool InRange(uint32_t a) const { return a >= modBegin_ && a < modEnd_; }
    // Both ends are inclusive. Jump-table and on-except table areas hold data, so a branch target
    // inside one is never parsed as code.
    bool InDataBlock(uint32_t a) const {
        for (const TCodeArea& ar : fi_.CodeAreas) {
            if ((ar.CaseBlock || ar.OnExceptBlock) && a >= Addr(ar.AreaBegin) && a <= Addr(ar.AreaEnd)) {
                return true;
            }
        }
        return false;
    }
    // Only the error fields are set. The areas parsed so far stay in fi_, and Run decides whether
    // to keep them.
    void Fail(const void* at) {
        fi_.IsValid = false;
        fi_.LastErrorAddr = const_cast<void*>(at);
        fi_.LastErrorNo = CErrorBase_DisAsm + 1;
        fi_.LastErrorStr = L"Invalid code!";
    }

    TFunctionInfo& fi_;
    const TTryReadSnapshot* tr_;
    uint32_t modBegin_ = 0;
    uint32_t modEnd_ = 0;
};

// Starts from the committed region that holds func. If the PE headers can be read, the code
// sections and the data extent replace and widen that range. A failed VirtualQuery leaves IsValid
// false and stores ERROR_INVALID_PARAMETER with the system's text, minus its trailing CR/LF. If
// the headers are missing or unreadable, the function still returns true and keeps the region
// range.
bool Analyser::ModuleRange(const void* func) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(func, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT) {
        fi_.LastErrorAddr = const_cast<void*>(func);
        fi_.LastErrorNo = ERROR_INVALID_PARAMETER;
        wchar_t* text = nullptr;
        // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system allocates the text and stores its pointer
        // in text. That is why the pointer's address is passed, and why the text is freed with
        // LocalFree.
        FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                       nullptr, ERROR_INVALID_PARAMETER, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
        if (text != nullptr) {
            fi_.LastErrorStr = text;
            LocalFree(text);
            while (!fi_.LastErrorStr.empty() &&
                   (fi_.LastErrorStr.back() == L'\n' || fi_.LastErrorStr.back() == L'\r')) {
                fi_.LastErrorStr.pop_back();
            }
        }
        return false;
    }
    modBegin_ = Addr(mbi.BaseAddress);
    modEnd_ = modBegin_ + static_cast<uint32_t>(mbi.RegionSize);
    const uint32_t base = Addr(mbi.AllocationBase);
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    // e_lfanew must lie in 1..0x10000 before the NT headers are read at that offset. Otherwise the
    // region range from VirtualQuery stands.
    if (!TryRead(Ptr<void>(base), &dos, sizeof dos, tr_) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 ||
        dos.e_lfanew > 0x10000 ||
        !TryRead(Ptr<void>(base + static_cast<uint32_t>(dos.e_lfanew)), &nt, sizeof nt, tr_) ||
        nt.Signature != IMAGE_NT_SIGNATURE) {
        return true;
    }
    // The section table starts right after the optional header. Its size comes from
    // SizeOfOptionalHeader, not from sizeof.
    const uint32_t sections = base + static_cast<uint32_t>(dos.e_lfanew) +
                              offsetof(IMAGE_NT_HEADERS32, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    IMAGE_SECTION_HEADER sec[2] = {};
    const bool haveSections =
        nt.FileHeader.NumberOfSections >= 1 && TryRead(Ptr<void>(sections), &sec[0], sizeof sec[0], tr_);
    if (haveSections && (sec[0].Characteristics & IMAGE_SCN_CNT_CODE)) {
        modBegin_ = base + sec[0].VirtualAddress;
        modEnd_ = modBegin_ + sec[0].Misc.VirtualSize;
        // A second code section that directly follows the first extends the range to that
        // section's end.
        if (nt.FileHeader.NumberOfSections >= 2 &&
            TryRead(Ptr<void>(sections + sizeof(IMAGE_SECTION_HEADER)), &sec[1], sizeof sec[1], tr_) &&
            (sec[1].Characteristics & IMAGE_SCN_CNT_CODE)) {
            modEnd_ = base + sec[1].VirtualAddress + sec[1].Misc.VirtualSize;
        }
    } else {
        modBegin_ = base + nt.OptionalHeader.BaseOfCode;
        modEnd_ = modBegin_ + nt.OptionalHeader.SizeOfCode;
    }
    // The range is widened so that it also covers the data. Example: base 0x400000, code
    // 0x1000+0x5000, BaseOfData 0x6000 with 0x2000 initialised and 0x1000 uninitialised gives
    // modEnd_ 0x409000. A BaseOfData of 0 makes dataBegin the image base itself.
    const uint32_t dataEnd = base + nt.OptionalHeader.BaseOfData + nt.OptionalHeader.SizeOfInitializedData +
                             nt.OptionalHeader.SizeOfUninitializedData;
    const uint32_t dataBegin = base + nt.OptionalHeader.BaseOfData;
    modBegin_ = std::min(modBegin_, dataBegin);
    modEnd_ = std::max(modEnd_, dataEnd);
    return true;
}

// One record per instruction address, so the same branch seen again is not added twice.
void Analyser::AddUnknown(const TCodeInfo& info) {
    for (const TUnknownTarget& u : fi_.UnknownTargets) {
        if (u.CodeAddr1 == info.This) {
            return;
        }
    }
    fi_.UnknownTargets.push_back({info.Call, info.This, info.Next});
}

// Removes every record for this instruction. HandleTarget calls it once the instruction's target
// has become known.
void Analyser::RemoveUnknown(const void* code) {
    auto& v = fi_.UnknownTargets;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const TUnknownTarget& u) { return u.CodeAddr1 == code; }), v.end());
}

// Calls are deduplicated by the address after the instruction. A target whose first byte is one of
// the listed opcode bytes is decoded as a stub. The stub's own target replaces it only when the
// stub has no export name and that target has one. Each far call through a pointer cell adds 4
// bytes to Copy.BufferLen.
void Analyser::AddFarCall(const TCodeInfo& info) {
    for (const TFarCall& f : fi_.FarCalls) {
        if (f.CodeAddr2 == info.Next) {
            return;
        }
    }
    TFarCall fc = {info.Call,
                   info.This,
                   info.Next,
                   info.Target,
                   info.RelTarget,
                   info.PTarget,
                   reinterpret_cast<void**>(info.PPTarget)};
    // A stub (jmp [cell], jmp rel) in front of an exported routine: take the routine as the target.
    uint8_t first = 0;
    if (TryRead(info.Target, &first, 1, tr_) &&
        (first == 0x02 || first == 0x03 || first == 0xE9 || first == 0xEB || first == 0xFF)) {
        TCodeInfo stub = ParseCode_(info.Target, tr_);
        ModuleImage farImage, stubImage;
        if (stub.IsValid && stub.Target != nullptr) {
            const bool farNamed =
                ImageOf(info.Target, farImage) && !ExportNameOf(farImage.base, Addr(info.Target)).empty();
            const bool stubNamed =
                ImageOf(stub.Target, stubImage) && !ExportNameOf(stubImage.base, Addr(stub.Target)).empty();
            if (!farNamed && stubNamed) {
                fc.Target = stub.Target;
            }
        }
    }
    fi_.FarCalls.push_back(fc);
    if (info.PPTarget != nullptr) {
        fi_.Copy.BufferLen += 4;
    }
}

// Handles three cases. If an area already starts at begin, the two are merged: the register states
// are intersected (any register that differs becomes nil), and the caller is replaced when none
// was set or the new caller lies between the old one and begin. If begin falls inside a parsed
// ordinary area, that area is split; the tail keeps the old end, so it is never re-parsed.
// Otherwise a pending area is appended.
void Analyser::AddArea(uint32_t begin, void* calledFrom, const TRegState& regs, size_t* current) {
    auto& areas = fi_.CodeAreas;
    for (size_t i = 0; i < areas.size(); ++i) {
        TCodeArea& a = areas[i];
        if (Addr(a.AreaBegin) == begin) {
            if (a.CalledFrom == nullptr ||
                (calledFrom != nullptr && Addr(calledFrom) > Addr(a.CalledFrom) && Addr(calledFrom) < begin)) {
                if (calledFrom != nullptr)
                    a.CalledFrom = calledFrom;
            }
            for (int r = 0; r < 8; ++r) {
                if (a.Registers.Regs[r] != regs.Regs[r])
                    a.Registers.Regs[r] = nullptr;
            }
            return;
        }
    }
    for (size_t i = 0; i < areas.size(); ++i) {
        TCodeArea& a = areas[i];
        if (a.AreaEnd != nullptr && !a.CaseBlock && !a.OnExceptBlock && begin > Addr(a.AreaBegin) &&
            begin <= Addr(a.AreaEnd)) {
            TCodeArea split = {};
            split.AreaBegin = Ptr<void>(begin);
            split.AreaEnd = a.AreaEnd;
            split.CalledFrom = calledFrom;
            for (int r = 0; r < 8; ++r) {
                split.Registers.Regs[r] = a.Registers.Regs[r] == regs.Regs[r] ? regs.Regs[r] : nullptr;
            }
            // Example: splitting 0x1000..0x1020 at 0x1010 leaves 0x1000..0x100F and
            // 0x1010..0x1020.
            a.AreaEnd = Ptr<void>(begin - 1);
            if (areas.size() == areas.capacity())
                areas.reserve(areas.capacity() * 2);
            areas.push_back(split);
            // If the instruction being parsed now lies in the tail, current moves to the tail's
            // index. ParseArea then keeps extending the area that actually holds it.
            if (current != nullptr && *current == i) {
                *current = areas.size() - 1;
            }
            return;
        }
    }
    TCodeArea a = {};
    a.AreaBegin = Ptr<void>(begin);
    a.CalledFrom = calledFrom;
    a.Registers = regs;
    if (areas.size() == areas.capacity())
        areas.reserve(areas.capacity() * 2);
    areas.push_back(a);
}

// A branch with no statically known target, for example through a register, only becomes an
// unknown target, and the area goes on. Otherwise the target is compared with the runtime helpers,
// which add areas of their own. A far call or far jump is recorded. An in-module code target
// becomes a new area that carries the current register state.
bool Analyser::HandleTarget(const TCodeInfo& info, const TRegState& regs, size_t& current, uint32_t lastEaxImm) {
    if (info.PTarget == nullptr && info.PPTarget == nullptr) {
        AddUnknown(info);
        return false;
    }
    RemoveUnknown(info.This);
    void* const t = info.Target;
    const uint32_t next = Addr(info.Next);
    const TRegState empty = {};
    bool runtime = false;
    bool ends = false;
    if (t == nullptr) {
        return false;
    }
    if (t == anyExc) {
        runtime = true;
        AddArea(next, nullptr, empty, &current);
        ends = true;
    } else if (t == finallyAddr) {
        runtime = true;
        AddArea(next, nullptr, empty, &current);
        ends = true;
        // The instruction after the finally call is decoded. If it jumps backwards inside the
        // module to a point that directly follows a push imm32 (0x68), the pushed address becomes
        // an area, provided it lies above the entry point.
        TCodeInfo after = ParseCode_(info.Next, tr_);
        const uint32_t target = Addr(after.Target);
        uint8_t push = 0;
        uint32_t pushed = 0;
        if (after.IsValid && after.Target != nullptr && target >= modBegin_ && target < Addr(info.This) &&
            TryRead(Ptr<void>(target - 5), &push, 1, tr_) && push == 0x68 && ReadU32(target - 4, pushed) &&
            pushed > Addr(fi_.EntryPoint)) {
            AddArea(pushed, nullptr, empty, nullptr);
        }
    } else if (t == onExc) {
        runtime = true;
        ends = true;
        uint32_t count = 0;
        // The dword after the call is a count below 256, followed by count 8-byte entries whose
        // second dword is a handler. Example: count 2 at 0x2000 gives a table area 0x2000..0x2013,
        // with handlers read at 0x2008 and 0x2010.
        if (ReadU32(next, count) && count < 256) {
            TCodeArea table = {};
            table.AreaBegin = Ptr<void>(next);
            table.AreaEnd = Ptr<void>(next + count * 8 + 4 - 1);
            table.OnExceptBlock = true;
            fi_.CodeAreas.push_back(table);
            for (uint32_t i = 0; i < count; ++i) {
                uint32_t handler = 0;
                if (ReadU32(next + 4 + 8 * i + 4, handler) && InRange(handler)) {
                    AddArea(handler, info.This, empty, nullptr);
                }
            }
        }
    } else if (t == autoExc) {
        runtime = true;
        ends = true;
    } else if (otherCxx != nullptr && t == otherCxx) {
        runtime = true;
        uint16_t kind = 0;
        uint32_t a = 0;
        // lastEaxImm is the immediate of the last mov eax, imm32 in the area. The word at +10
        // selects which dword at that address holds the handler, or a list of 20-byte entries. The
        // list stops at a nil or unreadable handler, or after 256 entries.
        if (lastEaxImm != 0 && TryRead(Ptr<void>(lastEaxImm + 10), &kind, 2, tr_)) {
            if (kind == 0 && ReadU32(lastEaxImm + 12, a) && a != 0) {
                AddArea(a, info.This, empty, nullptr);
            } else if ((kind == 1 || kind == 2) && ReadU32(lastEaxImm + 16, a) && a != 0) {
                AddArea(a, info.This, empty, nullptr);
            } else if (kind == 3 && ReadU32(lastEaxImm + 12, a)) {
                for (uint32_t e = a, n = 0; n < 256; e += 20, ++n) {
                    uint32_t handler = 0;
                    if (!ReadU32(e + 8, handler) || handler == 0)
                        break;
                    AddArea(handler, info.This, empty, nullptr);
                }
            }
        }
    }
    // A 4-byte target that is a call, lies outside the module or is a runtime helper is kept as a
    // far call and is not followed as code. Only calls to a never-returning routine end the area.
    if (info.TargetSize == 4 && (info.Call || !InRange(Addr(t)) || runtime)) {
        AddFarCall(info);
        if (info.Call && (t == halt0 || (cxxThrow != nullptr && t == cxxThrow) || IsNoReturnRoutine(t))) {
            ends = true;
        }
        return ends;
    }
    // Targets outside the module or inside a table area are dropped without a record.
    if (!InRange(Addr(t)) || InDataBlock(Addr(t))) {
        return ends;
    }
    AddArea(Addr(t), info.This, regs, &current);
    return ends;
}

// Returns the lowest area start strictly above this area's start, or modEnd_. The comparison is
// strict, so the area's own start never limits it.
uint32_t Analyser::AreaLimit(size_t cur) const {
    uint32_t limit = modEnd_;
    for (const TCodeArea& a : fi_.CodeAreas) {
        if (Addr(a.AreaBegin) > Addr(fi_.CodeAreas[cur].AreaBegin))
            limit = std::min(limit, Addr(a.AreaBegin));
    }
    return limit;
}

// fsPushReg matches 64 FF with a ModRM byte of 0x30..0x37: mod 00, /6, and a register base other
// than the SIB and disp32 forms. That register must hold no value loaded from the code. fsPushZero
// matches the 7-byte push fs:[0]. The handler area records the fs push at p as its caller and
// starts with an empty register state.
void Analyser::ExceptionFrame(const uint8_t* raw, uint32_t len, const TRegState& before, uint32_t p, uint32_t pushImm) {
    const bool fsPushReg = len == 3 && raw[0] == 0x64 && raw[1] == 0xFF && (raw[2] & 0xF8) == 0x30 &&
                           (raw[2] & 7) != 4 && (raw[2] & 7) != 5 && before.Regs[raw[2] & 7] == nullptr;
    const bool fsPushZero = len == 7 && raw[0] == 0x64 && raw[1] == 0xFF && raw[2] == 0x35 && raw[3] == 0 &&
                            raw[4] == 0 && raw[5] == 0 && raw[6] == 0;
    if ((fsPushReg || fsPushZero) && InRange(pushImm)) {
        AddArea(pushImm, Ptr<void>(p), TRegState{}, nullptr);
    }
}

// Requires FF 24 with a SIB byte that scales cmpReg by 4 and has no base register, plus a disp32
// equal to next, so the table directly follows the jump. raw is zero-filled to 8 bytes, so reading
// disp before the length check stays within it. With 0 entries the area still ends, but no table
// area is added.
bool Analyser::JumpTable(const uint8_t* raw,
                         uint32_t len,
                         uint32_t p,
                         uint32_t next,
                         int entries,
                         int cmpReg,
                         const TRegState& regs,
                         size_t& cur) {
    uint32_t disp = 0;
    memcpy(&disp, raw + 3, 4);
    if (!(len == 7 && raw[0] == 0xFF && raw[1] == 0x24 && raw[2] == (0x80 | (cmpReg << 3) | 5) && disp == next)) {
        return false;
    }
    for (int e = 0; e < entries; ++e) {
        uint32_t target = 0;
        if (ReadU32(next + 4u * static_cast<uint32_t>(e), target) && InRange(target)) {
            AddArea(target, Ptr<void>(p), regs, &cur);
        }
    }
    RemoveUnknown(Ptr<void>(p));
    if (entries > 0) {
        TCodeArea table = {};
        table.AreaBegin = Ptr<void>(next);
        // Example: 4 entries at 0x3000 give a table area 0x3000..0x300F.
        table.AreaEnd = Ptr<void>(next + 4u * static_cast<uint32_t>(entries) - 1);
        table.CaseBlock = true;
        fi_.CodeAreas.push_back(table);
    }
    return true;
}

// Decodes instruction after instruction from the area's start, extending AreaEnd as it goes.
// Setting AreaEnd to start-1 first marks the area as parsed, so an area with no bytes keeps an end
// below its start. The area ends at a return, an unconditional jump, a helper that ends it, or a
// change in register state, which starts a new area. Reaching the next area's start ends it
// normally. An undecodable instruction, or one that crosses that start, fails the analysis.
bool Analyser::ParseArea(size_t index) {
    size_t cur = index;
    uint32_t p = Addr(fi_.CodeAreas[cur].AreaBegin);
    TRegState regs = fi_.CodeAreas[cur].Registers;
    uint32_t pushImm = 0;
    bool pushPending = false;
    int cmpCount = -1;
    int cmpReg = -1;
    int tableEntries = -1;
    uint32_t lastEaxImm = 0;
    fi_.CodeAreas[cur].AreaEnd = Ptr<void>(p - 1);
    for (;;) {
        // The limit is recomputed for each instruction, because an area added by this loop may
        // start before the old limit.
        const uint32_t limit = AreaLimit(cur);
        if (p >= limit) {
            return true;
        }
        const TRegState before = regs;
        TCodeInfo info = ParseCode(Ptr<void>(p), &regs, true, tr_);
        if (!info.IsValid) {
            Fail(Ptr<void>(p));
            return false;
        }
        const uint32_t next = Addr(info.Next);
        if (next > limit) {
            Fail(Ptr<void>(p));
            return false;
        }
        fi_.CodeAreas[cur].AreaEnd = Ptr<void>(next - 1);
        uint8_t raw[8] = {};
        TryRead(Ptr<void>(p), raw, std::min<uint32_t>(8, next - p), tr_);
        const uint16_t op = info.Opcode;
        const uint32_t len = next - p;
        // Returns end the area; so do ud2 and ud1, which always raise (gcc puts ud2 after a trap).
        if (op == 0xC2 || op == 0xC3 || op == 0xCA || op == 0xCB || op == 0xCF || op == 0x0F0B || op == 0x0FB9) {
            return true;
        }
        // Exception frame: push offset handler; push dword ptr fs:[reg] or fs:[0].
        if (pushPending) {
            pushPending = false;
            ExceptionFrame(raw, len, before, p, pushImm);
        }
        if (op == 0x68 && len == 5) {
            pushPending = true;
            memcpy(&pushImm, raw + 1, 4);
        }
        if (op == 0xB8 && len == 5) {
            memcpy(&lastEaxImm, raw + 1, 4);
        }
        // Jump table: cmp reg, n; ja/jae; jmp [reg*4 + table] with the table right behind the jump.
        if (tableEntries >= 0) {
            const int entries = tableEntries;
            tableEntries = -1;
            if (JumpTable(raw, len, p, next, entries, cmpReg, regs, cur)) {
                return true;
            }
        }
        if (cmpCount >= 0) {
            const int n = cmpCount;
            cmpCount = -1;
            if (op == 0x77 || op == 0x7F || op == 0x0F87 || op == 0x0F8F) {
                tableEntries = n + 1;
            } else if (op == 0x73 || op == 0x7D || op == 0x0F83 || op == 0x0F8D) {
                tableEntries = n;
            }
        }
        // 83 with a ModRM of 0xF8..0xFF is cmp reg, imm8. The raw byte is taken unsigned, so the
        // count is 0..255.
        if (op == 0x83 && len == 3 && raw[0] == 0x83 && (raw[1] & 0xF8) == 0xF8) {
            cmpCount = raw[2];
            cmpReg = raw[1] & 7;
        }
        bool ends = false;
        if (info.Call || info.Jmp) {
            ends = HandleTarget(info, regs, cur, lastEaxImm);
        } else if ((op == 0x9A || op == 0xEA)) {
            AddUnknown(info);
        }
        // Unconditional jumps end the area. Conditional jumps fall through to the next
        // instruction.
        if (op == 0xE9 || op == 0xEA || op == 0xEB || (op == 0xFF && info.Jmp)) {
            ends = true;
        }
        if (ends) {
            return true;
        }
        // A register change ends the area and starts a new one at next with the new state. Each
        // area's start state therefore holds for every instruction inside it, which
        // RetryUnknownTargets relies on.
        if (memcmp(&before, &regs, sizeof regs) != 0) {
            AddArea(next, nullptr, regs, nullptr);
            return true;
        }
        p = next;
    }
}

// Setting i to size_t(-1) wraps it to 0 on the next ++. The scan restarts from the first area
// after every parsed one and stops at the first failure.
bool Analyser::ParsePendingAreas() {
    for (size_t i = 0; i < fi_.CodeAreas.size(); ++i) {
        if (fi_.CodeAreas[i].AreaEnd == nullptr) {
            if (!ParseArea(i)) {
                return false;
            }
            i = static_cast<size_t>(-1);  // restart: parsing may add areas anywhere
        }
    }
    return true;
}

// Walks the records from last to first and stops after the first one that adds a pending area.
// Each instruction is re-decoded with its area's start state, which equals the state before it
// because areas end on every register change. Only the first area holding the address is tried.
// lastEaxImm is 0, so the other-runtime handler tables are not read here.
bool Analyser::RetryUnknownTargets() {
    bool added = false;
    for (size_t k = fi_.UnknownTargets.size(); k-- > 0 && !added;) {
        // HandleTarget may remove records, so k can lie past the shrunk vector.
        if (k >= fi_.UnknownTargets.size())
            continue;
        const TUnknownTarget u = fi_.UnknownTargets[k];
        for (size_t i = 0; i < fi_.CodeAreas.size(); ++i) {
            const TCodeArea& a = fi_.CodeAreas[i];
            if (a.CaseBlock || a.OnExceptBlock || a.AreaEnd == nullptr || Addr(u.CodeAddr1) < Addr(a.AreaBegin) ||
                Addr(u.CodeAddr1) > Addr(a.AreaEnd)) {
                continue;
            }
            TRegState regs = a.Registers;
            TCodeInfo info = ParseCode(u.CodeAddr1, &regs, true, tr_);
            if (info.IsValid && (info.PTarget != nullptr || info.PPTarget != nullptr)) {
                size_t cur = i;
                const size_t before = fi_.CodeAreas.size();
                HandleTarget(info, a.Registers, cur, 0);
                for (size_t j = before; j < fi_.CodeAreas.size(); ++j) {
                    if (fi_.CodeAreas[j].AreaEnd == nullptr)
                        added = true;
                }
            }
            break;
        }
    }
    return added;
}

// Table areas count as well, so data placed after the code is part of the span.
void Analyser::Span(uint32_t& lowest, uint32_t& highestEnd) const {
    lowest = UINT32_MAX;
    highestEnd = 0;
    for (const TCodeArea& a : fi_.CodeAreas) {
        lowest = std::min(lowest, Addr(a.AreaBegin));
        highestEnd = std::max(highestEnd, Addr(a.AreaEnd));
    }
}

// Follows areas that directly adjoin from the lowest start, rescanning until none extends the
// chain. Example: areas 0x1000..0x100F, 0x1010..0x1040 and 0x1050..0x1060 give gap 0x1041.
// 0x1060-0x1041 is below 1024, so the result is true.
bool Analyser::FirstGap(uint32_t& gap) const {
    uint32_t lowest, highestEnd;
    Span(lowest, highestEnd);
    uint32_t chainEnd = lowest - 1;
    for (bool grew = true; grew;) {
        grew = false;
        for (const TCodeArea& a : fi_.CodeAreas) {
            if (Addr(a.AreaBegin) == chainEnd + 1 && Addr(a.AreaEnd) > chainEnd) {
                chainEnd = Addr(a.AreaEnd);
                grew = true;
            }
        }
    }
    gap = chainEnd + 1;
    return gap <= highestEnd && highestEnd - gap < 1024;
}

// Adds up the bytes of adjoining ordinary areas from the first area. The chain stops at a table
// area or at an area some branch enters, other than the entry itself. Below 6 bytes the routine is
// not interceptable. Otherwise, a direct call or jump in the first 6 bytes that is not enlargeable
// and has a target narrower than 4 bytes rules it out. An undecodable instruction ends that scan
// with the verdict so far.
bool Analyser::IsInterceptable(const void* func) const {
    uint32_t sum = 0;
    uint32_t chainNext = Addr(fi_.CodeAreas[0].AreaBegin);
    for (bool grew = true; grew;) {
        grew = false;
        for (const TCodeArea& a : fi_.CodeAreas) {
            if (Addr(a.AreaBegin) == chainNext) {
                if (a.CaseBlock || a.OnExceptBlock || (a.CalledFrom != nullptr && chainNext != Addr(func))) {
                    break;
                }
                // An empty or wrapping area would keep the chain where it is.
                if (Addr(a.AreaEnd) < Addr(a.AreaBegin) || Addr(a.AreaEnd) == 0xFFFFFFFFu) {
                    break;
                }
                sum += Addr(a.AreaEnd) - Addr(a.AreaBegin) + 1;
                chainNext = Addr(a.AreaEnd) + 1;
                grew = true;
                break;
            }
        }
    }
    if (sum < 6) {
        return false;
    }
    bool interceptable = true;
    for (uint32_t p = Addr(func); p < Addr(func) + 6;) {
        TCodeInfo info = ParseCode_(Ptr<void>(p), tr_);
        if (!info.IsValid)
            break;
        if ((info.Call || info.Jmp) && (info.PTarget != nullptr || info.PPTarget != nullptr) && !info.Enlargeable &&
            info.TargetSize < 4) {
            interceptable = false;
        }
        p = Addr(info.Next);
    }
    return interceptable;
}

// Without a module range the result stays invalid. After all pending areas are parsed and the
// unknown targets retried, an unresolved jump (not a call) together with a gap within 1024 bytes
// makes the gap a trial area. The marks let a trial that fails to decode be rolled back by
// resizing. That failure then ends the analysis as valid, with the error cleared.
void Analyser::Run(const void* func) {
    fi_ = TFunctionInfo{};
    fi_.EntryPoint = const_cast<void*>(func);
    fi_.Copy.IsValid = true;
    fi_.CodeAreas.reserve(8);
    if (!ModuleRange(func)) {
        return;
    }
    AddArea(Addr(func), nullptr, TRegState{}, nullptr);
    size_t gapMark = SIZE_MAX;
    size_t farMark = 0, unknownMark = 0;
    for (;;) {
        if (!ParsePendingAreas()) {
            // gapMark is SIZE_MAX outside a gap trial. A failure there is a genuine decode error,
            // and Fail has already recorded it.
            if (gapMark == SIZE_MAX) {
                return;
            }
            // Code at a gap that does not decode: drop what the gap added and stop.
            fi_.CodeAreas.resize(gapMark);
            fi_.FarCalls.resize(farMark);
            fi_.UnknownTargets.resize(unknownMark);
            fi_.LastErrorAddr = nullptr;
            fi_.LastErrorNo = 0;
            fi_.LastErrorStr.clear();
            break;
        }
        gapMark = SIZE_MAX;
        if (RetryUnknownTargets()) {
            continue;
        }
        const bool unknownJump = std::any_of(fi_.UnknownTargets.begin(), fi_.UnknownTargets.end(),
                                             [](const TUnknownTarget& u) { return !u.Call; });
        uint32_t gap = 0;
        if (!unknownJump || !FirstGap(gap)) {
            break;
        }
        gapMark = fi_.CodeAreas.size();
        farMark = fi_.FarCalls.size();
        unknownMark = fi_.UnknownTargets.size();
        AddArea(gap, nullptr, TRegState{}, nullptr);
    }
    fi_.IsValid = true;
    uint32_t lowest, highestEnd;
    Span(lowest, highestEnd);
    fi_.CodeBegin = Ptr<void>(lowest);
    // Example: lowest 0x401000 and highestEnd 0x40107F give CodeLen 0x80. BufferLen then grows by
    // 0x84, on top of 4 per indirect far call.
    fi_.CodeLen = static_cast<int32_t>(highestEnd - lowest + 1);
    fi_.Copy.BufferLen += fi_.CodeLen + 4;
    fi_.Interceptable = IsInterceptable(func);
}

// GetModuleHandleW does not load msvcrt. If it is not loaded yet the result is nil, and the
// analyser tests for nil before comparing.
void* MsvcrtCxxThrow() {
    HMODULE msvcrt = GetModuleHandleW(L"msvcrt.dll");
    return msvcrt != nullptr ? reinterpret_cast<void*>(GetProcAddress(msvcrt, "_CxxThrowException")) : nullptr;
}

}  // namespace

// Each nil helper argument falls back to its getter. The msvcrt throw address and the other
// runtime's handler are fetched again on every call.
TFunctionInfo ParseFunction_(const void* func,
                             const TTryReadSnapshot* tryRead,
                             void* HandleAnyExceptionAddr,
                             void* HandleOnExceptionAddr,
                             void* HandleAutoExceptionAddr,
                             void* HandleFinallyAddr,
                             void* Halt0Addr) {
    TFunctionInfo fi;
    Analyser a(fi, tryRead);
    a.anyExc = HandleAnyExceptionAddr != nullptr ? HandleAnyExceptionAddr : GetHandleAnyExceptionAddr();
    a.onExc = HandleOnExceptionAddr != nullptr ? HandleOnExceptionAddr : GetHandleOnExceptionAddr();
    a.autoExc = HandleAutoExceptionAddr != nullptr ? HandleAutoExceptionAddr : GetHandleAutoExceptionAddr();
    a.finallyAddr = HandleFinallyAddr != nullptr ? HandleFinallyAddr : GetHandleFinallyAddr();
    a.halt0 = Halt0Addr != nullptr ? Halt0Addr : GetHalt0Addr();
    a.cxxThrow = MsvcrtCxxThrow();
    a.otherCxx = OtherCxxExceptionHandler;
    a.Run(func);
    return fi;
}

// No snapshot is passed, so every read uses TryRead with nil.
TFunctionInfo ParseFunction(const void* func) {
    return ParseFunction_(func, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- routines that never return ---------------------------------------------------------------------------

extern "C" void __wrap___cxa_throw(void*, void*, void (*)(void*)) __attribute__((weak));
// Weak declarations: when these are not linked in, their address is nil and add() skips them.
extern "C" void __stack_chk_fail() __attribute__((weak));

namespace {

// Built once on first use by the function-local static initialiser. The second pass decodes each
// first-pass entry. Where one is a jump, for example an import stub, its target is added too, so a
// call to either address matches. Targets added in that pass are not decoded again.
std::vector<void*>& NoReturnList() {
    // Never destroyed: report threads may still read it while the program ends.
    static std::vector<void*>& list = *new std::vector<void*>([] {
        std::vector<void*> v;
        auto add = [&v](auto f) {
            void* p = reinterpret_cast<void*>(f);
            if (p != nullptr)
                v.push_back(p);
        };
        add(&__wrap___cxa_throw);
        add(&__cxxabiv1::__cxa_throw);
        add(&__cxxabiv1::__cxa_rethrow);
        // What gcc calls directly for a failed typeid, dynamic_cast to a reference, pure or deleted virtual
        // call and new[] with a bad length: each raises or terminates.
        add(&__cxxabiv1::__cxa_bad_typeid);
        add(&__cxxabiv1::__cxa_bad_cast);
        add(&__cxxabiv1::__cxa_pure_virtual);
        add(&__cxxabiv1::__cxa_deleted_virtual);
        add(&__cxxabiv1::__cxa_throw_bad_array_new_length);
        add(&_Unwind_Resume);
        add(&std::__throw_bad_exception);
        add(&std::__throw_bad_alloc);
        add(&std::__throw_bad_array_new_length);
        add(&std::__throw_bad_cast);
        add(&std::__throw_bad_typeid);
        add(&std::__throw_logic_error);
        add(&std::__throw_domain_error);
        add(&std::__throw_invalid_argument);
        add(&std::__throw_length_error);
        add(&std::__throw_out_of_range);
        add(&std::__throw_out_of_range_fmt);
        add(&std::__throw_runtime_error);
        add(&std::__throw_range_error);
        add(&std::__throw_overflow_error);
        add(&std::__throw_underflow_error);
        add(&std::__throw_system_error);
        add(&std::__throw_bad_function_call);
        add(&std::terminate);
        add(&abort);
        add(&exit);
        add(&_exit);
        add(&ExitProcess);
        add(&ExitThread);
        add(&__stack_chk_fail);
        // Imported routines are reached through their import cells: add the routines themselves too.
        const size_t n = v.size();
        for (size_t i = 0; i < n; ++i) {
            TCodeInfo stub = ParseCode(v[i]);
            if (stub.IsValid && stub.Jmp && stub.Target != nullptr)
                v.push_back(stub.Target);
        }
        return v;
    }());
    return list;
}

}  // namespace

const std::vector<void*>& NoReturnRoutines() {
    return NoReturnList();
}

// No duplicate check. The first call also builds the default list before appending.
void AddNoReturnRoutine(void* address) {
    NoReturnList().push_back(address);
}

// Nil is never listed. Besides an exact match, one jump level is followed: a jmp rel32 or jmp
// [cell] whose target is listed also counts. A stub of a stub does not.
bool IsNoReturnRoutine(const void* address) {
    const auto& list = NoReturnList();
    if (address == nullptr)
        return false;
    if (std::find(list.begin(), list.end(), address) != list.end())
        return true;
    // A stub (jmp rel32 or jmp [cell]) in front of one of them.
    TCodeInfo stub = ParseCode(address);
    return stub.IsValid && stub.Jmp && stub.Target != nullptr &&
           std::find(list.begin(), list.end(), stub.Target) != list.end();
}
