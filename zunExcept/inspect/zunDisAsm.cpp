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
#include "zunExcept/inspect/zunDisAsmTables.h"

namespace std {
// The libstdc++ raise helpers (declared in <bits/functexcept.h>).
[[noreturn]] void __throw_bad_array_new_length();
}  // namespace std

using namespace zun::disasm;

// ---- guarded copy ---------------------------------------------------------------------------------------
// int zunGuardedCopy(void* dst, const void* src, uint32_t n): 1 after copying, 0 when a fault stopped it.
// A hand-built SEH frame on fs:[0] (C++ try does not catch hardware faults with this compiler): the handler
// resumes at the recovery label with the frame's esp and ebp.
extern "C" int zunGuardedCopy(void* dst, const void* src, uint32_t n);
asm(R"(
        .text
        .globl _zunGuardedCopy
        .def _zunGuardedCopy; .scl 2; .type 32; .endef
_zunGuardedCopy:
        pushl %ebp
        movl %esp, %ebp
        pushl %ebx
        pushl %esi
        pushl %edi
        pushl %ebp
        pushl $_zunGuardedCopyHandler
        pushl %fs:0
        movl %esp, %fs:0
        movl 8(%ebp), %edi
        movl 12(%ebp), %esi
        movl 16(%ebp), %ecx
        cld
        rep movsb
        movl $1, %eax
        jmp 1f
.LzunGuardedCopyRecover:
        cld
        xorl %eax, %eax
1:
        popl %ecx
        movl %ecx, %fs:0
        addl $8, %esp
        popl %edi
        popl %esi
        popl %ebx
        popl %ebp
        ret

        .def _zunGuardedCopyHandler; .scl 3; .type 32; .endef
_zunGuardedCopyHandler:
        movl 4(%esp), %eax
        testl $6, 4(%eax)
        jnz 2f
        movl 8(%esp), %ecx
        movl 12(%esp), %edx
        movl %ecx, 0xC4(%edx)
        movl 8(%ecx), %eax
        movl %eax, 0xB4(%edx)
        movl $.LzunGuardedCopyRecover, 0xB8(%edx)
        xorl %eax, %eax
        ret
2:
        movl $1, %eax
        ret
)");

namespace {

constexpr int kMaxInstructionLength = 15;

uint32_t Addr(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

template <typename T>
T* Ptr(uint32_t a) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(a));
}

std::string Hex(uint32_t value, int digits) {
    static const char kDigits[] = "0123456789abcdef";
    char buf[9];
    int n = 0;
    do {
        buf[n++] = kDigits[value & 15];
        value >>= 4;
    } while (value != 0);
    std::string s;
    for (int i = n; i < digits; ++i) {
        s += '0';
    }
    while (n > 0) {
        s += buf[--n];
    }
    return s;
}

// Readability class of a VirtualQuery region: 2 readable, 1 execute-only, 0 none.
int RegionClass(const MEMORY_BASIC_INFORMATION& mbi) {
    if (mbi.State != MEM_COMMIT || (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
        return 0;
    }
    const DWORD p = mbi.Protect & 0xFF;
    if (p == PAGE_READONLY || p == PAGE_READWRITE || p == PAGE_WRITECOPY || p == PAGE_EXECUTE_READ ||
        p == PAGE_EXECUTE_READWRITE || p == PAGE_EXECUTE_WRITECOPY) {
        return 2;
    }
    return p == PAGE_EXECUTE ? 1 : 0;
}

// Cleared for good when a direct copy of execute-only memory faults.
volatile bool directExecuteOnlyCopy = true;

// Reads an instruction's bytes: up to 15, stopping at the first byte that cannot be read.
class CodeReader {
  public:
    explicit CodeReader(const void* code) : start_(static_cast<const uint8_t*>(code)) {
        uint32_t want = kMaxInstructionLength;
        uint32_t at = Addr(start_);
        while (avail_ < static_cast<int>(want)) {
            MEMORY_BASIC_INFORMATION mbi;
            if (VirtualQuery(Ptr<void>(at), &mbi, sizeof mbi) != sizeof mbi || RegionClass(mbi) == 0) {
                break;
            }
            const uint32_t regionEnd = Addr(mbi.BaseAddress) + static_cast<uint32_t>(mbi.RegionSize);
            uint32_t n = std::min<uint32_t>(want - avail_, regionEnd - at);
            if (n == 0 || !TryRead(Ptr<void>(at), buf_ + avail_, n, nullptr)) {
                break;
            }
            avail_ += static_cast<int>(n);
            at += n;
            if (regionEnd == 0) {
                break;
            }
        }
    }
    bool Byte(uint8_t& b) {
        if (pos_ >= avail_) {
            failed_ = true;
            return false;
        }
        b = buf_[pos_++];
        return true;
    }
    bool Bytes(int n, int32_t& value) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
            uint8_t b;
            if (!Byte(b)) {
                return false;
            }
            v |= static_cast<uint32_t>(b) << (8 * i);
        }
        if (n == 1) {
            value = static_cast<int8_t>(v);
        } else if (n == 2) {
            value = static_cast<int16_t>(v);
        } else {
            value = static_cast<int32_t>(v);
        }
        return true;
    }
    int Pos() const { return pos_; }
    const uint8_t* At(int pos) const { return start_ + pos; }
    uint8_t Raw(int pos) const { return buf_[pos]; }
    bool Failed() const { return failed_; }

  private:
    const uint8_t* start_;
    uint8_t buf_[kMaxInstructionLength] = {};
    int avail_ = 0;
    int pos_ = 0;
    bool failed_ = false;
};

// Everything the text form needs beyond TCodeInfo.
struct Decoded {
    int opSize = 4;
    bool addr16 = false;
    bool lock = false;
    bool repne = false;
    bool rep = false;
    int seg = 0;  // 1 = es ... 6 = gs
    bool twoByte = false;
    uint8_t op = 0;
    uint16_t flags = 0;
    int mnemonic = 0;
    bool hasModRm = false;
    int mod = 0, reg = 0, rm = 0;
    int base = -1, index = -1, scale = 1;
    int dispSize = 0;
    int32_t disp = 0;
    const uint8_t* dispAddr = nullptr;
    int immSize = 0;
    int32_t imm = 0;
    int32_t imm2 = 0;  // selector of a far pointer, level of enter
    const uint8_t* immAddr = nullptr;
};

bool Is3DNowSuffix(uint8_t s) {
    return !ThreeDNowName(s).empty();
}

bool IsValidForm(const Decoded& d, uint8_t modrm) {
    const bool mem = d.hasModRm && d.mod != 3;
    const int reg = d.reg;
    if (!d.twoByte) {
        switch (d.op) {
            case 0x62:
            case 0x8D:
            case 0xC4:
            case 0xC5:
                return mem;
            case 0x8C:
            case 0x8E:
                return reg < 6;
            case 0xD9:
                return mem || !((modrm >= 0xD1 && modrm <= 0xD7) || modrm == 0xE2 || modrm == 0xE3 || modrm == 0xE6 ||
                                modrm == 0xE7 || modrm == 0xEF);
            case 0xDA:
                return mem || !(modrm == 0xE8 || (modrm >= 0xEA && modrm <= 0xEF));
            case 0xDB:
                return mem || !(modrm >= 0xE5 && modrm <= 0xE7);
            case 0xDF:
                return mem || !(modrm >= 0xE1 && modrm <= 0xE7);
            case 0xFE:
                return reg <= 1;
            case 0xFF:
                return reg < 7 && !(!mem && (reg == 3 || reg == 5));
            default:
                return true;
        }
    }
    const bool p66 = d.opSize == 2;
    switch (d.op) {
        case 0x00:
            return reg < 6;
        case 0x01:
            return reg != 5 && (mem || reg >= 4);
        case 0x0D:
            return mem && reg <= 1;
        case 0x0F:
            return Is3DNowSuffix(static_cast<uint8_t>(d.imm));
        case 0x18:
            return mem && reg < 4;
        case 0x20:
        case 0x21:
        case 0x22:
        case 0x23:
            return !mem;
        case 0x6C:
        case 0x6D:
            return p66;
        case 0x71:
        case 0x72:
            return !mem && (reg == 2 || reg == 4 || reg == 6);
        case 0x73:
            return !mem && (reg == 2 || reg == 3 || reg == 6 || reg == 7);
        case 0x7C:
        case 0x7D:
        case 0xD0:
            return p66 || d.repne;
        case 0xAE:
            return reg == 7 || (reg <= 3 && mem) || ((reg == 5 || reg == 6) && !mem);
        case 0xB2:
        case 0xB4:
        case 0xB5:
        case 0xC3:
        case 0xC7:
            return mem;
        case 0xBA:
            return reg >= 4;
        case 0xD6:
        case 0xE6:
            return p66 || d.repne || d.rep;
        case 0xF0:
            return d.repne;
        default:
            return true;
    }
}

void SetReg(TRegState* rs, int n, void* v) {
    rs->Regs[n & 7] = v;
}

// The 32-bit register a register operand of the given size lives in (ah..bh are parts of eax..ebx).
int FullRegister(int number, int size) {
    return size == 1 ? (number & 3) : (number & 7);
}

int RmOperandSize(uint16_t flags) {
    switch (flags & kFlagModRm) {
        case 0x10:
            return 1;
        case 0x18:
            return 2;
        case 0x20:
            return 4;
        case 0x28:
            return 8;
        case 0x30:
            return 10;
        case 0x38:
            return 16;
        default:
            return 4;
    }
}

void UpdateRegState(const Decoded& d, TRegState* rs) {
    const uint16_t f = d.flags;
    const int regKind = f & kFlagRegKind;
    const int regSize = regKind == 1 ? 1 : 4;
    const int rmSize = RmOperandSize(f);
    const bool regForm = d.hasModRm && d.mod == 3;
    const int opReg = d.op & 7;
    const int opRegSize = (!d.hasModRm && regKind == 4) ? 1 : 4;
    auto writeReg = [&] {
        if (d.hasModRm && (regKind == 1 || regKind == 2 || regKind == 4)) {
            SetReg(rs, FullRegister(d.reg, regSize), nullptr);
        }
    };
    auto writeRm = [&] {
        if (regForm && rmSize <= 4) {
            SetReg(rs, FullRegister(d.rm, rmSize), nullptr);
        }
    };
    auto writeOp = [&] { SetReg(rs, FullRegister(opReg, opRegSize), nullptr); };
    switch (f & kFlagWrites) {
        case 0x2000:
            writeReg();
            break;
        case 0x4000:
            writeRm();
            break;
        case 0x6000:
            writeOp();
            break;
        case 0x8000:
            SetReg(rs, 0, nullptr);
            break;
        case 0xA000:
            writeReg();
            writeRm();
            break;
        case 0xC000:
            SetReg(rs, 0, nullptr);
            writeRm();
            break;
        case 0xE000:
            SetReg(rs, 0, nullptr);
            writeOp();
            break;
        default:
            break;
    }
    if (!d.twoByte) {
        const uint8_t op = d.op;
        if (op >= 0xB8 && op <= 0xBF && d.opSize == 4) {
            SetReg(rs, opReg, const_cast<uint8_t*>(d.immAddr));
        } else if (op == 0xC7 && regForm && d.opSize == 4) {
            SetReg(rs, d.rm, const_cast<uint8_t*>(d.immAddr));
        } else if (op == 0x8B && regForm) {
            rs->Regs[d.reg] = d.opSize == 4 ? rs->Regs[d.rm] : nullptr;
        } else if (op == 0x61) {
            *rs = {};
        } else if (op >= 0xA4 && op <= 0xA7) {
            SetReg(rs, 6, nullptr);
            SetReg(rs, 7, nullptr);
        } else if (op == 0xAA || op == 0xAB || op == 0xAE || op == 0xAF || op == 0x6C || op == 0x6D) {
            SetReg(rs, 7, nullptr);
        } else if (op == 0xAC || op == 0xAD || op == 0x6E || op == 0x6F) {
            SetReg(rs, 6, nullptr);
        } else if (op == 0x99 || (op == 0xF7 && d.reg >= 4)) {
            SetReg(rs, 2, nullptr);
        } else if (op == 0xC8 || op == 0xC9) {
            SetReg(rs, 5, nullptr);
        } else if (op >= 0xE0 && op <= 0xE2) {
            SetReg(rs, 1, nullptr);
        } else if (op == 0xDF && d.hasModRm && d.mod == 3 && d.reg == 4 && d.rm == 0) {
            SetReg(rs, 0, nullptr);
        } else if (regForm && ((op >= 0x80 && op <= 0x83 && d.reg != 7) || (op == 0xFF && d.reg <= 1))) {
            SetReg(rs, FullRegister(d.rm, op == 0x80 || op == 0x82 ? 1 : 4), nullptr);
        }
        return;
    }
    switch (d.op) {
        case 0xA2:
            SetReg(rs, 0, nullptr);
            SetReg(rs, 1, nullptr);
            SetReg(rs, 2, nullptr);
            SetReg(rs, 3, nullptr);
            break;
        case 0x31:
        case 0x32:
        case 0x33:
        case 0xC7:
            SetReg(rs, 2, nullptr);
            break;
        case 0x00:
            if (regForm && d.reg <= 1)
                SetReg(rs, d.rm, nullptr);
            break;
        case 0x01:
            if (regForm && d.reg == 4)
                SetReg(rs, d.rm, nullptr);
            break;
        case 0xBA:
            if (regForm && d.reg >= 5)
                SetReg(rs, d.rm, nullptr);
            break;
        case 0x7E:
        case 0x7F:
            if (regForm && !d.rep)
                SetReg(rs, d.rm, nullptr);
            break;
        case 0x2C:
        case 0x2D:
            if (d.repne || d.rep)
                SetReg(rs, d.reg, nullptr);
            break;
        default:
            break;
    }
}

bool ReadPointer(uint32_t address, uint32_t& value, const TTryReadSnapshot* tryRead) {
    return TryRead(Ptr<void>(address), &value, 4, tryRead);
}

// Decodes one instruction into info and d. Returns false when nothing could be read.
void Decode(const void* code, TCodeInfo& info, Decoded& d, TRegState* rs, const TTryReadSnapshot* tryRead) {
    info = {};
    info.This = const_cast<void*>(code);
    info.Next = info.This;
    if (code == nullptr) {
        return;
    }
    CodeReader r(code);
    auto finish = [&] { info.Next = Ptr<void>(Addr(code) + static_cast<uint32_t>(r.Pos())); };
    uint8_t b = 0;
    bool clearEcx = false;
    for (;;) {
        if (!r.Byte(b)) {
            finish();
            return;
        }
        if (b == 0x66) {
            d.opSize = 2;
        } else if (b == 0x67) {
            d.addr16 = true;
        } else if (b == 0xF0) {
            d.lock = true;
        } else if (b == 0xF2) {
            d.repne = true;
        } else if (b == 0xF3) {
            d.rep = true;
        } else if (b == 0x26 || b == 0x2E || b == 0x36 || b == 0x3E) {
            d.seg = ((b >> 3) & 3) + 1;
        } else if (b == 0x64 || b == 0x65) {
            d.seg = b - 0x64 + 5;
        } else {
            break;
        }
    }
    if ((d.repne || d.rep) && b != 0x0F) {
        clearEcx = true;
    }
    if (b == 0x0F) {
        if (!r.Byte(b)) {
            finish();
            return;
        }
        d.twoByte = true;
        d.op = b;
        d.flags = TwoByteFlags(b);
        d.mnemonic = TwoByteMnemonic(b);
        info.Opcode = static_cast<uint16_t>(0x0F00 + b);
    } else {
        d.op = b;
        d.flags = OneByteFlags(b);
        d.mnemonic = OneByteMnemonic(b);
        info.Opcode = b;
    }
    uint8_t modrm = 0;
    if (d.flags != kFlagInvalid && (d.flags & kFlagModRm) != 0) {
        if (!r.Byte(modrm)) {
            finish();
            return;
        }
        d.hasModRm = true;
        info.ModRm = modrm;
        d.mod = modrm >> 6;
        d.reg = (modrm >> 3) & 7;
        d.rm = modrm & 7;
        if (d.mod != 3) {
            if (!d.addr16) {
                int baseReg = d.rm;
                if (d.rm == 4) {
                    uint8_t sib;
                    if (!r.Byte(sib)) {
                        finish();
                        return;
                    }
                    baseReg = sib & 7;
                    if (((sib >> 3) & 7) != 4) {
                        d.index = (sib >> 3) & 7;
                        d.scale = 1 << (sib >> 6);
                    }
                }
                d.base = baseReg;
                if (d.mod == 0 && baseReg == 5) {
                    d.base = -1;
                    d.dispSize = 4;
                } else if (d.mod == 1) {
                    d.dispSize = 1;
                } else if (d.mod == 2) {
                    d.dispSize = 4;
                }
            } else {
                static const int kBase16[8] = {3, 3, 5, 5, 6, 7, 5, 3};  // bx, bp, si, di
                if (d.rm <= 3) {
                    d.index = (d.rm & 1) ? 7 : 6;
                }
                d.base = kBase16[d.rm];
                if (d.mod == 0 && d.rm == 6) {
                    d.base = -1;
                    d.dispSize = 2;
                } else if (d.mod == 1) {
                    d.dispSize = 1;
                } else if (d.mod == 2) {
                    d.dispSize = 2;
                }
            }
            if (d.dispSize != 0) {
                d.dispAddr = r.At(r.Pos());
                if (!r.Bytes(d.dispSize, d.disp)) {
                    finish();
                    return;
                }
            }
        }
        if ((d.flags & kFlagModRm) == kFlagGroup && !d.twoByte) {
            uint16_t g;
            if (GroupFlags(d.op, d.reg, d.mod == 3, g)) {
                d.flags = g;
            }
        }
    }
    if (d.flags != kFlagInvalid) {
        switch (d.flags & kFlagImm) {
            case kFlagImm8:
                d.immSize = 1;
                break;
            case kFlagImm16:
                d.immSize = 2;
                break;
            case kFlagImmOpSize:
                d.immSize = d.opSize;
                break;
            default:
                if (!d.twoByte && (d.op == 0x9A || d.op == 0xEA)) {
                    d.immSize = d.opSize + 2;
                } else if (!d.twoByte && d.op >= 0xA0 && d.op <= 0xA3) {
                    d.immSize = d.addr16 ? 2 : 4;
                } else if (!d.twoByte && d.op == 0xC8) {
                    d.immSize = 3;
                }
                break;
        }
        if (d.immSize != 0) {
            d.immAddr = r.At(r.Pos());
            const int first = d.immSize == 6 ? 4 : (d.immSize == 3 ? 2 : d.immSize);
            if (!r.Bytes(first, d.imm) || (d.immSize > first && !r.Bytes(d.immSize - first, d.imm2))) {
                finish();
                return;
            }
        }
    }
    finish();
    if (d.flags == kFlagInvalid || !IsValidForm(d, modrm)) {
        return;
    }
    info.IsValid = true;

    // Targets.
    const uint32_t next = Addr(info.Next);
    if ((d.flags & kFlagRelative) != 0) {
        info.RelTarget = true;
        info.PTarget = const_cast<uint8_t*>(d.immAddr);
        info.Target = Ptr<void>(next + static_cast<uint32_t>(d.imm));
        if (d.immSize == 2) {
            // A 16-bit operand size truncates the new instruction pointer.
            info.Target = Ptr<void>((next + static_cast<uint32_t>(d.imm)) & 0xFFFF);
        }
        info.TargetSize = d.immSize;
        const bool loop = !d.twoByte && d.op >= 0xE0 && d.op <= 0xE3;
        info.Enlargeable = !loop;
        if (!d.twoByte && d.op == 0xE8) {
            info.Call = true;
        } else {
            info.Jmp = true;
        }
    } else if (!d.twoByte && d.op == 0xFF && d.reg >= 2 && d.reg <= 5) {
        info.Call = d.reg <= 3;
        info.Jmp = !info.Call;
        if (d.mod == 0 && d.base == -1 && d.index == -1 && !d.addr16) {
            info.PPTarget = reinterpret_cast<void***>(const_cast<uint8_t*>(d.dispAddr));
            info.TargetSize = 4;
            info.Enlargeable = true;
            if (d.seg == 0) {
                uint32_t cell = 0;
                info.IsValid = ReadPointer(static_cast<uint32_t>(d.disp), cell, tryRead);
                info.Target = info.IsValid ? Ptr<void>(cell) : nullptr;
            }
        } else if (rs != nullptr && !d.addr16 &&
                   (d.mod == 3 || (d.mod == 0 && d.index == -1 && d.dispSize == 0 && d.base >= 0)) &&
                   rs->Regs[d.mod == 3 ? d.rm : d.base] != nullptr) {
            void* source = rs->Regs[d.mod == 3 ? d.rm : d.base];
            uint32_t value = 0;
            info.TargetSize = 4;
            if (d.mod == 3) {
                info.PTarget = source;
                info.IsValid = ReadPointer(Addr(source), value, tryRead);
                info.Target = info.IsValid ? Ptr<void>(value) : nullptr;
            } else if (d.mod == 0) {
                info.PPTarget = static_cast<void***>(source);
                uint32_t cell = 0;
                info.IsValid = ReadPointer(Addr(source), cell, tryRead) && ReadPointer(cell, value, tryRead);
                info.Target = info.IsValid ? Ptr<void>(value) : nullptr;
            }
        }
    } else if (!d.twoByte && d.op == 0x9A) {
        info.Call = true;
    } else if (!d.twoByte && d.op == 0xEA) {
        info.Jmp = true;
    }
    if (info.Target != nullptr && info.Target == info.Next) {
        info.Call = false;
        info.Jmp = false;
        info.Target = nullptr;
        info.PTarget = nullptr;
        info.PPTarget = nullptr;
        info.TargetSize = 0;
        info.Enlargeable = false;
    }
    if (rs != nullptr) {
        if (clearEcx) {
            SetReg(rs, 1, nullptr);
        }
        UpdateRegState(d, rs);
    }
}

}  // namespace

// ---- fault-free reading ------------------------------------------------------------------------------------

TTryReadSnapshot StartTryRead() {
    TTryReadSnapshot areas;
    areas.reserve(64);
    uint32_t at = 0;
    while (at < 0x80000000u) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(Ptr<void>(at), &mbi, sizeof mbi) != sizeof mbi) {
            break;
        }
        const uint32_t begin = Addr(mbi.BaseAddress);
        uint32_t end = begin + static_cast<uint32_t>(mbi.RegionSize);
        if (end <= at) {
            break;
        }
        const uint8_t cls = static_cast<uint8_t>(RegionClass(mbi));
        if (!areas.empty() && areas.back().flags == cls && areas.back().areaEnd == begin) {
            areas.back().areaEnd = end;
        } else {
            if (areas.size() == areas.capacity()) {
                areas.reserve(areas.capacity() + areas.capacity() / 2);
            }
            areas.push_back({begin, end, cls});
        }
        at = end;
    }
    return areas;
}

void EndTryRead(TTryReadSnapshot& snapshot) {
    TTryReadSnapshot().swap(snapshot);
}

int CheckTryRead(const TTryReadSnapshot& snapshot, const void* address, uint32_t size) {
    const int n = static_cast<int>(snapshot.size());
    if (n == 0) {
        return 0;
    }
    const uint32_t a = Addr(address);
    // Binary search: start in the middle, halve the step, one last round after step 1.
    int i = n / 2;
    int step = (n / 2 + 2) / 2;
    bool lastRound = false;
    for (;;) {
        const TTryRead& t = snapshot[static_cast<size_t>(i)];
        if (a < t.areaBegin) {
            i = std::max(0, i - step);
        } else if (a >= t.areaEnd) {
            i = std::min(n - 1, i + step);
        } else {
            break;
        }
        if (lastRound) {
            const TTryRead& u = snapshot[static_cast<size_t>(i)];
            if (a < u.areaBegin || a >= u.areaEnd) {
                return 0;
            }
            break;
        }
        if (step == 1) {
            lastRound = true;
        }
        step = (step + 1) / 2;
    }
    const TTryRead& t = snapshot[static_cast<size_t>(i)];
    if (size > t.areaEnd - a) {
        return 0;
    }
    return t.flags;
}

bool TryRead(const void* address, void* destination, uint32_t size, const TTryReadSnapshot* snapshot) {
    if (size == 0) {
        return true;
    }
    const uint32_t a = Addr(address);
    if (a == 0 || a + size < a) {
        return false;
    }
    int cls;
    if (snapshot != nullptr) {
        cls = CheckTryRead(*snapshot, address, size);
    } else {
        // Without a snapshot every region the range touches must be readable.
        cls = 2;
        uint32_t at = a;
        while (at - a < size) {
            MEMORY_BASIC_INFORMATION mbi;
            if (VirtualQuery(Ptr<void>(at), &mbi, sizeof mbi) != sizeof mbi) {
                return false;
            }
            cls = std::min(cls, RegionClass(mbi));
            const uint32_t end = Addr(mbi.BaseAddress) + static_cast<uint32_t>(mbi.RegionSize);
            if (cls == 0 || end <= at) {
                return false;
            }
            at = end;
        }
    }
    if (cls == 0) {
        return false;
    }
    if (cls == 2) {
        return zunGuardedCopy(destination, address, size) != 0;
    }
    if (directExecuteOnlyCopy) {
        if (zunGuardedCopy(destination, address, size) != 0) {
            return true;
        }
        directExecuteOnlyCopy = false;
    }
    // Region by region: each execute-only part is made readable and given back its own protection.
    uint32_t at = a;
    while (at - a < size) {
        MEMORY_BASIC_INFORMATION mbi;
        if (VirtualQuery(Ptr<void>(at), &mbi, sizeof mbi) != sizeof mbi) {
            return false;
        }
        const uint32_t regionEnd = Addr(mbi.BaseAddress) + static_cast<uint32_t>(mbi.RegionSize);
        const uint32_t end = regionEnd - a < size ? regionEnd : a + size;
        if (end <= at) {
            return false;
        }
        void* part = Ptr<void>(at);
        void* target = static_cast<uint8_t*>(destination) + (at - a);
        bool ok;
        if (RegionClass(mbi) == 2) {
            ok = zunGuardedCopy(target, part, end - at) != 0;
        } else {
            DWORD old = 0;
            if (!VirtualProtect(part, end - at, PAGE_EXECUTE_READ, &old)) {
                return false;
            }
            ok = zunGuardedCopy(target, part, end - at) != 0;
            VirtualProtect(part, end - at, old, &old);
        }
        if (!ok) {
            return false;
        }
        at = end;
    }
    return true;
}

void SetDirectExecuteOnlyCopy(bool allowed) {
    directExecuteOnlyCopy = allowed;
}

namespace {
uint32_t magicValue = 0;
bool magic95 = false;
volatile bool magicDone = false;
}  // namespace

uint32_t Magic() {
    if (magicDone) {
        return magicValue;
    }
    uint32_t value = 0;
    bool is95 = false;
    uint32_t self = 0;
    asm volatile("movl %%fs:0x18, %0" : "=r"(self));
    const uint32_t tid = GetCurrentThreadId();
    const uint32_t pid = GetCurrentProcessId();
    uint32_t probe = 0;
    uint32_t candidate = (self - 16) ^ tid;
    if (candidate != 0 && TryRead(Ptr<void>((tid ^ candidate) + 8), &probe, 4, nullptr) && probe == (pid ^ candidate)) {
        value = candidate;
        is95 = true;
    } else {
        uint32_t peb = 0;
        asm volatile("movl %%fs:0x30, %0" : "=r"(peb));
        candidate = peb ^ pid;
        if (candidate != 0 && TryRead(Ptr<void>((pid ^ candidate) + 56), &probe, 4, nullptr) &&
            probe == (pid ^ candidate)) {
            value = candidate;
        }
    }
    magicValue = value;
    magic95 = is95;
    magicDone = true;
    return value;
}

bool Magic95() {
    Magic();
    return magic95;
}

// ---- decoding entry points -------------------------------------------------------------------------------

TCodeInfo ParseCode(const void* code) {
    TCodeInfo info;
    Decoded d;
    Decode(code, info, d, nullptr, nullptr);
    return info;
}

TCodeInfo ParseCode_(const void* code, const TTryReadSnapshot* tryRead) {
    TCodeInfo info;
    Decoded d;
    Decode(code, info, d, nullptr, tryRead);
    return info;
}

TCodeInfo ParseCode(const void* code, TRegState* regState, bool useRegState, const TTryReadSnapshot* tryRead) {
    TCodeInfo info;
    Decoded d;
    Decode(code, info, d, useRegState ? regState : nullptr, tryRead);
    return info;
}

std::string CodeToHex(const void* address, bool fixLen) {
    return Hex(Addr(address), fixLen ? 8 : 1);
}

// ---- routine names -----------------------------------------------------------------------------------------

TProcNameCallback ProcNameCallback = nullptr;
TLineCallback LineCallback = nullptr;

namespace {

struct ModuleImage {
    uint32_t base = 0;
    uint32_t size = 0;
};

// The PE image that holds an address, read fault-free; false when the address is in no image.
bool ImageOf(const void* address, ModuleImage& image) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(address, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT || mbi.Type != MEM_IMAGE) {
        return false;
    }
    const uint32_t base = Addr(mbi.AllocationBase);
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    if (!TryRead(Ptr<void>(base), &dos, sizeof dos, nullptr) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        dos.e_lfanew <= 0 || dos.e_lfanew > 0x10000 ||
        !TryRead(Ptr<void>(base + static_cast<uint32_t>(dos.e_lfanew)), &nt, sizeof nt, nullptr) ||
        nt.Signature != IMAGE_NT_SIGNATURE) {
        return false;
    }
    image.base = base;
    image.size = nt.OptionalHeader.SizeOfImage;
    return true;
}

// The export name of exactly this address, bounded by the image size.
std::string ExportNameOf(uint32_t base, uint32_t address) {
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    if (!TryRead(Ptr<void>(base), &dos, sizeof dos, nullptr) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        !TryRead(Ptr<void>(base + static_cast<uint32_t>(dos.e_lfanew)), &nt, sizeof nt, nullptr) ||
        nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
        return {};
    }
    const IMAGE_DATA_DIRECTORY dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const uint32_t imageSize = nt.OptionalHeader.SizeOfImage;
    IMAGE_EXPORT_DIRECTORY ed;
    if (dir.VirtualAddress == 0 || dir.VirtualAddress >= imageSize ||
        !TryRead(Ptr<void>(base + dir.VirtualAddress), &ed, sizeof ed, nullptr)) {
        return {};
    }
    const uint32_t rva = address - base;
    const uint32_t names = std::min<uint32_t>(ed.NumberOfNames, 0x10000);
    const uint32_t funcs = std::min<uint32_t>(ed.NumberOfFunctions, 0x10000);
    std::vector<uint32_t> functions(funcs);
    std::vector<uint16_t> ordinals(names);
    if (funcs == 0 || names == 0 ||
        !TryRead(Ptr<void>(base + ed.AddressOfFunctions), functions.data(), 4 * funcs, nullptr) ||
        !TryRead(Ptr<void>(base + ed.AddressOfNameOrdinals), ordinals.data(), 2 * names, nullptr)) {
        return {};
    }
    for (uint32_t i = 0; i < names; ++i) {
        if (ordinals[i] >= funcs || functions[ordinals[i]] != rva) {
            continue;
        }
        uint32_t nameRva = 0;
        if (!TryRead(Ptr<void>(base + ed.AddressOfNames + 4 * i), &nameRva, 4, nullptr) || nameRva >= imageSize) {
            return {};
        }
        char buf[257] = {};
        uint32_t n = 0;
        while (n < 256 && TryRead(Ptr<void>(base + nameRva + n), buf + n, 1, nullptr) && buf[n] != 0) {
            ++n;
        }
        return std::string(buf, n);
    }
    return {};
}

std::string Narrow(const std::wstring& w) {
    std::string s;
    if (!w.empty()) {
        const int n =
            WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
        s.resize(static_cast<size_t>(n));
        WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    }
    return s;
}

}  // namespace

std::string FindProcName(HMODULE module, const void* address) {
    std::string name;
    if (module != nullptr) {
        name = ExportNameOf(Addr(module), Addr(address));
    }
    if (name.empty() && ProcNameCallback != nullptr) {
        name = Narrow(ProcNameCallback(address));
    }
    return name;
}

// ---- text form ---------------------------------------------------------------------------------------------

namespace {

std::string Number(int64_t v) {
    if (v >= -9 && v <= 9) {
        return std::to_string(v);
    }
    if (v < 0) {
        return "-$" + Hex(static_cast<uint32_t>(-v), 1);
    }
    return "$" + Hex(static_cast<uint32_t>(v), 1);
}

std::string UnsignedNumber(uint32_t v) {
    return v <= 9 ? std::to_string(v) : "$" + Hex(v, 1);
}

std::vector<std::string_view> Split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    size_t pos = 0;
    for (;;) {
        const size_t end = s.find(sep, pos);
        parts.push_back(s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos));
        if (end == std::string_view::npos) {
            return parts;
        }
        pos = end + 1;
    }
}

std::string Mnemonic(const Decoded& d) {
    if (d.twoByte && d.op == 0x0F) {
        return std::string(ThreeDNowName(static_cast<uint8_t>(d.imm)));
    }
    std::string_view t = MnemonicTemplate(d.mnemonic);
    if (t.find('/') != std::string_view::npos) {
        const auto forms = Split(t, '/');
        auto pick = [&](size_t i) { return i < forms.size() && !forms[i].empty(); };
        if (d.opSize == 2 && pick(1)) {
            t = forms[1];
        } else if (d.repne && pick(2)) {
            t = forms[2];
        } else if (d.rep && pick(3)) {
            t = forms[3];
        } else {
            t = forms[0];
        }
    }
    const bool memory = d.hasModRm && d.mod != 3;
    if (t.find('|') != std::string_view::npos) {
        const auto forms = Split(t, '|');
        // D8's register forms are named like its memory forms; only DC reverses sub/subr and div/divr.
        if (forms.size() < 9 || memory || (!d.twoByte && d.op == 0xD8)) {
            t = static_cast<size_t>(d.reg) < forms.size() ? forms[static_cast<size_t>(d.reg)] : std::string_view();
        } else {
            const size_t i = static_cast<size_t>(d.reg) + 8;
            t = i < forms.size() ? forms[i] : std::string_view();
            if (t.find('-') != std::string_view::npos) {
                const auto sub = Split(t, '-');
                t = static_cast<size_t>(d.rm) < sub.size() ? sub[static_cast<size_t>(d.rm)] : std::string_view();
            }
        }
    }
    if (t.find(':') != std::string_view::npos) {
        const auto forms = Split(t, ':');
        t = memory && forms.size() > 1 ? forms[1] : forms[0];
    }
    std::string m;
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        if (c == 'S') {
            m += (d.opSize == 2 || d.repne) ? 'd' : 's';
        } else if (c == 'P') {
            m += (d.repne || d.rep) ? 's' : 'p';
        } else if (t.substr(i, 3) == "%cc") {
            m += ConditionName(d.op & 15);
            i += 2;
        } else if (t.substr(i, 4) == "%seg") {
            m += SegmentName((d.op >> 3) & 7);
            i += 3;
        } else {
            m += c;
        }
    }
    if (!d.twoByte && d.op >= 0xD8 && d.op <= 0xDF && !m.empty()) {
        m = "f" + m;
    }
    return m;
}

std::string RegisterText(int size, int number) {
    switch (size) {
        case 8:
            return "mm" + std::to_string(number);
        case 16:
            return "xmm" + std::to_string(number);
        case 10:
            return number == 0 ? "st" : "st(" + std::to_string(number) + ")";
        default:
            return RegisterName(size, number);
    }
}

const char* SizeWord(int size) {
    switch (size) {
        case 1:
            return "byte";
        case 2:
            return "word";
        case 8:
            return "qword";
        case 10:
            return "tbyte";
        case 16:
            return "oword";
        default:
            return "dword";
    }
}

std::string MemoryText(const Decoded& d, int size, bool showSize) {
    const int regSize = d.addr16 ? 2 : 4;
    std::string s;
    if (d.base >= 0) {
        s += RegisterName(regSize, d.base);
    }
    if (d.index >= 0) {
        s += "+";
        s += RegisterName(regSize, d.index);
        if (d.scale > 1) {
            s += "*" + std::to_string(d.scale);
        }
    }
    if (d.dispSize != 0) {
        if (s.empty()) {
            s = UnsignedNumber(d.dispSize == 2 ? static_cast<uint16_t>(d.disp) : static_cast<uint32_t>(d.disp));
        } else if (d.disp < 0) {
            s += Number(d.disp);
        } else {
            s += "+" + Number(d.disp);
        }
    }
    if (!s.empty() && s[0] == '+') {
        s.erase(0, 1);
    }
    if (s.empty()) {
        s = "0";
    }
    s = "[" + s + "]";
    if (d.seg != 0) {
        s = std::string(SegmentName(d.seg - 1)) + ":" + s;
    }
    if (showSize) {
        s = std::string(SizeWord(size)) + " ptr " + s;
    }
    return s;
}

// Operand size of a register kind (reg field).
int RegKindSize(const Decoded& d, int kind) {
    switch (kind) {
        case 1:
            return 1;
        case 2:
            return 2;
        case 4:
            return (d.flags & kFlagRegSize66) && d.opSize == 2 ? 2 : 4;
        case 5:
            return (d.flags & kFlagRegSize66) && d.opSize == 2 ? 16 : 8;
        case 7:
            return 16;
        default:
            return 4;
    }
}

std::vector<std::string> Operands(const Decoded& d, const TCodeInfo& info) {
    std::vector<std::string> ops;
    const uint16_t f = d.flags;
    const int kind = f & kFlagRegKind;
    const bool f2f3 = d.repne || d.rep;
    // Group register forms without an operand (fchs, fnstsw ax, ...) and the fences have only a ModR/M byte.
    const bool rmOperand = d.hasModRm && (f & kFlagModRm) != 0 && !(d.twoByte && d.op == 0xAE && d.mod == 3);
    bool swap = (f & kFlagSwap) != 0;
    if (d.hasModRm && !rmOperand) {
        // nothing
    } else if (d.hasModRm) {
        int regSize = RegKindSize(d, kind);
        int rmSize = RmOperandSize(f);
        if ((f & kFlagRmSize66) && d.opSize == 2) {
            rmSize = rmSize == 8 ? 16 : (rmSize == 4 ? 2 : rmSize);
        }
        if (d.twoByte) {
            if ((d.op == 0x2A || d.op == 0x2C || d.op == 0x2D) && f2f3) {
                if (rmSize == 8) {
                    rmSize = 4;
                } else {
                    regSize = 4;
                }
            } else if ((d.op == 0x6F || d.op == 0x70 || d.op == 0x7E || d.op == 0x7F) && f2f3) {
                rmSize = 16;
                regSize = 16;
            } else if (d.op == 0xD6 && (d.rep || d.repne)) {
                // movq2dq xmm, mm and movdq2q mm, xmm: register to register, destination first.
                regSize = d.rep ? 16 : 8;
                rmSize = d.rep ? 8 : 16;
                swap = false;
            }
            if (d.op == 0x7E && d.rep) {
                swap = false;  // movq xmm, xmm/m64
            }
        }
        std::string regText;
        if (kind == 3) {
            if (d.twoByte) {
                regText = std::string((d.op & 1) ? "dr" : "cr") + std::to_string(d.reg);
            } else {
                regText = SegmentName(d.reg);
            }
        } else if (kind == 6) {
            regText = "st";
        } else if (kind != 0) {
            regText = RegisterText(regSize, d.reg);
        }
        std::string rmText;
        if (d.mod == 3) {
            rmText = RegisterText(rmSize, d.rm);
        } else {
            rmText = MemoryText(d, rmSize, (f & kFlagShowSize) != 0);
        }
        if (!regText.empty()) {
            ops.push_back(regText);
        }
        ops.push_back(rmText);
    } else {
        switch (kind) {
            case 1:
                ops.push_back("al");
                break;
            case 2:
                ops.push_back(d.opSize == 2 && (f & kFlagRegSize66) ? "ax" : "eax");
                break;
            case 4:
                ops.push_back(RegisterName(1, d.op & 7));
                break;
            case 5:
                ops.push_back(RegisterName(d.opSize == 2 && (f & kFlagRegSize66) ? 2 : 4, d.op & 7));
                break;
            case 6:
                ops.push_back(d.opSize == 2 ? "ax" : "eax");
                ops.push_back(RegisterName(d.opSize, d.op & 7));
                break;
            case 7:
                ops.push_back((d.op & 1) ? (d.opSize == 2 ? "ax" : "eax") : "al");
                ops.push_back("dx");
                break;
            default:
                break;
        }
    }
    // Immediate.
    if (d.immSize != 0 && !(d.twoByte && d.op == 0x0F)) {
        std::string imm;
        if (!d.twoByte && (d.op == 0x9A || d.op == 0xEA)) {
            imm = UnsignedNumber(static_cast<uint16_t>(d.imm2)) + ":" +
                  UnsignedNumber(d.opSize == 2 ? static_cast<uint16_t>(d.imm) : static_cast<uint32_t>(d.imm));
        } else if (!d.twoByte && d.op == 0xC8) {
            imm = UnsignedNumber(static_cast<uint16_t>(d.imm)) + ", " + UnsignedNumber(static_cast<uint8_t>(d.imm2));
        } else if (f & kFlagRelative) {
            imm = (d.imm >= 0 ? "+" : "") + Number(d.imm) + " (" + CodeToHex(info.Target, true) + ")";
            if (!info.Call && !info.Jmp) {
                imm = Number(d.imm);
            }
        } else if (!d.hasModRm && (f & kFlagShowSize)) {
            imm = "[" + UnsignedNumber(d.immSize == 2 ? static_cast<uint16_t>(d.imm) : static_cast<uint32_t>(d.imm)) +
                  "]";
            if (d.seg != 0) {
                imm = std::string(SegmentName(d.seg - 1)) + ":" + imm;
            }
        } else if (!d.twoByte && (d.op == 0x69 || d.op == 0x6B || (d.op >= 0x80 && d.op <= 0x83))) {
            imm = Number(d.imm);
        } else {
            uint32_t v = static_cast<uint32_t>(d.imm);
            if (d.immSize == 1 && !(!d.twoByte && d.op == 0x6A)) {
                v &= 0xFF;
            } else if (d.immSize == 2 || (!d.twoByte && d.op == 0x6A && d.opSize == 2)) {
                v &= 0xFFFF;
            }
            imm = UnsignedNumber(v);
        }
        ops.push_back(imm);
    }
    if (swap && ops.size() >= 2) {
        std::swap(ops[0], ops[1]);
    }
    if (!d.twoByte && (d.op == 0xD0 || d.op == 0xD1)) {
        ops.push_back("1");
    } else if ((!d.twoByte && (d.op == 0xD2 || d.op == 0xD3)) || (d.twoByte && (d.op == 0xA5 || d.op == 0xAD))) {
        ops.push_back("cl");
    }
    return ops;
}

void PadTo(std::string& s, size_t n) {
    if (s.size() < n) {
        s.append(n - s.size(), ' ');
    }
}

HMODULE OwnModule() {
    return GetModuleHandleW(nullptr);
}

std::string ModuleFileName(uint32_t base) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(Ptr<HINSTANCE__>(base), path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return {};
    }
    std::wstring w(path, n);
    const size_t slash = w.find_last_of(L"\\/");
    return Narrow(slash == std::wstring::npos ? w : w.substr(slash + 1));
}

// Routine name comment of a target; "" when no name is known.
std::string RoutineComment(const void* target) {
    const void* named = target;
    TCodeInfo stub = ParseCode(target);
    if (stub.IsValid && (stub.Call || stub.Jmp) && stub.Target != nullptr) {
        named = stub.Target;
    }
    ModuleImage image;
    const bool inImage = ImageOf(named, image);
    std::string name = FindProcName(inImage ? Ptr<HINSTANCE__>(image.base) : nullptr, named);
    if (name.empty() && named != target) {
        named = target;
        const bool own = ImageOf(named, image);
        name = FindProcName(own ? Ptr<HINSTANCE__>(image.base) : nullptr, named);
    }
    if (name.empty()) {
        return {};
    }
    if (ImageOf(named, image) && Ptr<HINSTANCE__>(image.base) != OwnModule() && name.find('(') == std::string::npos) {
        const std::string file = ModuleFileName(image.base);
        if (!file.empty()) {
            name += " (" + file + ")";
        }
    }
    return name;
}

// A text comment for an address inside a module: up to 100 characters that look like text.
std::string TextComment(uint32_t address) {
    std::string chars;
    for (int i = 0; i < 100; ++i) {
        uint8_t c;
        if (!TryRead(Ptr<void>(address + static_cast<uint32_t>(i)), &c, 1, nullptr) || c == 0 || c == 10 || c == 0xFF) {
            break;
        }
        if (c < 32) {
            return {};
        }
        chars += static_cast<char>(c);
    }
    if (chars.size() < 4) {
        return {};
    }
    int a = 0, b = 0, c = 0, dd = 0;
    for (unsigned char ch : chars) {
        if ((ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == ' ') {
            ++a;
        } else if (ch == ',' || ch == '.' || ch == ':' || ch == '\\') {
            ++b;
        } else if (ch >= '!' && ch <= ']') {
            ++c;
        } else {
            ++dd;
        }
    }
    if (b * 5 < a * 2 && c * 8 < a + b / 2 && dd * 10 < a + b / 2 + c / 4) {
        return "'" + chars + "'";
    }
    return {};
}

bool InsideModule(uint32_t address) {
    ModuleImage image;
    return address != 0 && ImageOf(Ptr<void>(address), image) && address + 100 <= image.base + image.size;
}

std::string Comment(const Decoded& d, const TCodeInfo& info) {
    if (info.Target != nullptr) {
        return RoutineComment(info.Target);
    }
    uint32_t candidate = 0;
    bool follow = false;
    if (d.hasModRm && d.mod != 3 && d.dispSize == 4) {
        candidate = static_cast<uint32_t>(d.disp);
    } else if (d.immSize == 4 && !(d.flags & kFlagRelative)) {
        candidate = static_cast<uint32_t>(d.imm);
        follow = !d.hasModRm && (d.flags & kFlagShowSize);
    }
    if (!InsideModule(candidate)) {
        return {};
    }
    if (follow) {
        uint32_t value = 0;
        if (TryRead(Ptr<void>(candidate), &value, 4, nullptr) && InsideModule(value)) {
            candidate = value;
        }
    }
    std::string name = RoutineComment(Ptr<void>(candidate));
    return name.empty() ? TextComment(candidate) : name;
}

std::string FormatCode(const Decoded& d, const TCodeInfo& info) {
    if (info.This == info.Next) {
        return {};
    }
    const uint32_t begin = Addr(info.This);
    if (!info.IsValid) {
        std::string s;
        for (uint32_t a = begin; a < Addr(info.Next); ++a) {
            uint8_t byte = 0;
            TryRead(Ptr<void>(a), &byte, 1, nullptr);
            if (!s.empty()) {
                s += "\r\n";
            }
            s += Hex(a, 8) + "   db " + Hex(byte, 2);
        }
        return s;
    }
    std::string s = Hex(begin, 8) + "   ";
    if (d.lock) {
        s += "lock ";
    }
    if (!d.twoByte && d.repne) {
        s += "repne ";
    } else if (!d.twoByte && d.rep) {
        s += "rep ";
    }
    s += Mnemonic(d);
    PadTo(s, 19);
    if (s.back() != ' ') {
        s += ' ';
    }
    const auto ops = Operands(d, info);
    for (size_t i = 0; i < ops.size() && i < 4; ++i) {
        if (i > 0) {
            s += ", ";
        }
        s += ops[i];
    }
    const std::string comment = Comment(d, info);
    if (!comment.empty()) {
        PadTo(s, 40);
        s += "  ; " + comment;
    }
    return s;
}

}  // namespace

TCodeInfo ParseCode(const void* code, std::string& disAsm, TRegState* regState, bool useRegState) {
    TCodeInfo info;
    Decoded d;
    Decode(code, info, d, useRegState ? regState : nullptr, nullptr);
    disAsm = FormatCode(d, info);
    return info;
}

// ---- function analysis -----------------------------------------------------------------------------------

const TFunctionInfo CEmptyFunctionInfo = {};
void* OtherCxxExceptionHandler = nullptr;

namespace {

// The other compiler's exception-block helpers (a handler table behind the call, a finally part reached by a
// jump after it) have no counterpart in our runtime, so they default to nil and are recognised only when handed
// in. The program end is the runtime's halt.
void* defaultHandleAnyException = nullptr;
void* defaultHandleOnException = nullptr;
void* defaultHandleAutoException = nullptr;
void* defaultHandleFinally = nullptr;
void* defaultHalt0 = reinterpret_cast<void*>(&Rt_Halt);

}  // namespace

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

class Analyser {
  public:
    Analyser(TFunctionInfo& fi, const TTryReadSnapshot* tr) : fi_(fi), tr_(tr) {}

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
    bool ParseArea(size_t index);
    // Handles the target of a call or jump; returns true when the area ends here.
    bool HandleTarget(const TCodeInfo& info, const TRegState& regs, size_t& current, uint32_t lastEaxImm);
    // Adds (or merges, or splits at) an area start; returns its index.
    void AddArea(uint32_t begin, void* calledFrom, const TRegState& regs, size_t* current);
    void AddFarCall(const TCodeInfo& info);
    void AddUnknown(const TCodeInfo& info);
    void RemoveUnknown(const void* code);
    bool ReadU32(uint32_t address, uint32_t& value) { return TryRead(Ptr<void>(address), &value, 4, tr_); }
    bool InRange(uint32_t a) const { return a >= modBegin_ && a < modEnd_; }
    bool InDataBlock(uint32_t a) const {
        for (const TCodeArea& ar : fi_.CodeAreas) {
            if ((ar.CaseBlock || ar.OnExceptBlock) && a >= Addr(ar.AreaBegin) && a <= Addr(ar.AreaEnd)) {
                return true;
            }
        }
        return false;
    }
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

bool Analyser::ModuleRange(const void* func) {
    MEMORY_BASIC_INFORMATION mbi;
    if (VirtualQuery(func, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT) {
        fi_.LastErrorAddr = const_cast<void*>(func);
        fi_.LastErrorNo = ERROR_INVALID_PARAMETER;
        wchar_t* text = nullptr;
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
    if (!TryRead(Ptr<void>(base), &dos, sizeof dos, tr_) || dos.e_magic != IMAGE_DOS_SIGNATURE || dos.e_lfanew <= 0 ||
        dos.e_lfanew > 0x10000 ||
        !TryRead(Ptr<void>(base + static_cast<uint32_t>(dos.e_lfanew)), &nt, sizeof nt, tr_) ||
        nt.Signature != IMAGE_NT_SIGNATURE) {
        return true;
    }
    const uint32_t sections = base + static_cast<uint32_t>(dos.e_lfanew) +
                              offsetof(IMAGE_NT_HEADERS32, OptionalHeader) + nt.FileHeader.SizeOfOptionalHeader;
    IMAGE_SECTION_HEADER sec[2] = {};
    const bool haveSections =
        nt.FileHeader.NumberOfSections >= 1 && TryRead(Ptr<void>(sections), &sec[0], sizeof sec[0], tr_);
    if (haveSections && (sec[0].Characteristics & IMAGE_SCN_CNT_CODE)) {
        modBegin_ = base + sec[0].VirtualAddress;
        modEnd_ = modBegin_ + sec[0].Misc.VirtualSize;
        if (nt.FileHeader.NumberOfSections >= 2 &&
            TryRead(Ptr<void>(sections + sizeof(IMAGE_SECTION_HEADER)), &sec[1], sizeof sec[1], tr_) &&
            (sec[1].Characteristics & IMAGE_SCN_CNT_CODE)) {
            modEnd_ = base + sec[1].VirtualAddress + sec[1].Misc.VirtualSize;
        }
    } else {
        modBegin_ = base + nt.OptionalHeader.BaseOfCode;
        modEnd_ = modBegin_ + nt.OptionalHeader.SizeOfCode;
    }
    const uint32_t dataEnd = base + nt.OptionalHeader.BaseOfData + nt.OptionalHeader.SizeOfInitializedData +
                             nt.OptionalHeader.SizeOfUninitializedData;
    const uint32_t dataBegin = base + nt.OptionalHeader.BaseOfData;
    modBegin_ = std::min(modBegin_, dataBegin);
    modEnd_ = std::max(modEnd_, dataEnd);
    return true;
}

void Analyser::AddUnknown(const TCodeInfo& info) {
    for (const TUnknownTarget& u : fi_.UnknownTargets) {
        if (u.CodeAddr1 == info.This) {
            return;
        }
    }
    fi_.UnknownTargets.push_back({info.Call, info.This, info.Next});
}

void Analyser::RemoveUnknown(const void* code) {
    auto& v = fi_.UnknownTargets;
    v.erase(std::remove_if(v.begin(), v.end(), [&](const TUnknownTarget& u) { return u.CodeAddr1 == code; }), v.end());
}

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
            a.AreaEnd = Ptr<void>(begin - 1);
            if (areas.size() == areas.capacity())
                areas.reserve(areas.capacity() * 2);
            areas.push_back(split);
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
    if (info.TargetSize == 4 && (info.Call || !InRange(Addr(t)) || runtime)) {
        AddFarCall(info);
        if (info.Call && (t == halt0 || (cxxThrow != nullptr && t == cxxThrow) || IsNoReturnRoutine(t))) {
            ends = true;
        }
        return ends;
    }
    if (!InRange(Addr(t)) || InDataBlock(Addr(t))) {
        return ends;
    }
    AddArea(Addr(t), info.This, regs, &current);
    return ends;
}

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
        uint32_t limit = modEnd_;
        for (const TCodeArea& a : fi_.CodeAreas) {
            if (Addr(a.AreaBegin) > Addr(fi_.CodeAreas[cur].AreaBegin))
                limit = std::min(limit, Addr(a.AreaBegin));
        }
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
        if (op == 0xC2 || op == 0xC3 || op == 0xCA || op == 0xCB || op == 0xCF) {
            return true;
        }
        // Exception frame: push offset handler; push dword ptr fs:[reg] or fs:[0].
        if (pushPending) {
            pushPending = false;
            const bool fsPushReg = len == 3 && raw[0] == 0x64 && raw[1] == 0xFF && (raw[2] & 0xF8) == 0x30 &&
                                   (raw[2] & 7) != 4 && (raw[2] & 7) != 5 && before.Regs[raw[2] & 7] == nullptr;
            const bool fsPushZero = len == 7 && raw[0] == 0x64 && raw[1] == 0xFF && raw[2] == 0x35 && raw[3] == 0 &&
                                    raw[4] == 0 && raw[5] == 0 && raw[6] == 0;
            if ((fsPushReg || fsPushZero) && InRange(pushImm)) {
                AddArea(pushImm, Ptr<void>(p), TRegState{}, nullptr);
            }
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
            uint32_t disp = 0;
            memcpy(&disp, raw + 3, 4);
            if (len == 7 && raw[0] == 0xFF && raw[1] == 0x24 && raw[2] == (0x80 | (cmpReg << 3) | 5) && disp == next) {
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
                    table.AreaEnd = Ptr<void>(next + 4u * static_cast<uint32_t>(entries) - 1);
                    table.CaseBlock = true;
                    fi_.CodeAreas.push_back(table);
                }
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
        if (op == 0xE9 || op == 0xEA || op == 0xEB || (op == 0xFF && info.Jmp)) {
            ends = true;
        }
        if (ends) {
            return true;
        }
        if (memcmp(&before, &regs, sizeof regs) != 0) {
            AddArea(next, nullptr, regs, nullptr);
            return true;
        }
        p = next;
    }
}

void Analyser::Run(const void* func) {
    fi_ = CEmptyFunctionInfo;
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
        bool failed = false;
        for (size_t i = 0; i < fi_.CodeAreas.size(); ++i) {
            if (fi_.CodeAreas[i].AreaEnd == nullptr) {
                if (!ParseArea(i)) {
                    failed = true;
                    break;
                }
                i = static_cast<size_t>(-1);  // restart: parsing may add areas anywhere
            }
        }
        if (failed) {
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
        // Retry the unknown targets with the register state of their area.
        bool added = false;
        for (size_t k = fi_.UnknownTargets.size(); k-- > 0 && !added;) {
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
        if (added) {
            continue;
        }
        const bool unknownJump = std::any_of(fi_.UnknownTargets.begin(), fi_.UnknownTargets.end(),
                                             [](const TUnknownTarget& u) { return !u.Call; });
        if (!unknownJump) {
            break;
        }
        // The first gap after the chain of adjoining areas from the lowest start.
        uint32_t lowest = UINT32_MAX, highestEnd = 0;
        for (const TCodeArea& a : fi_.CodeAreas) {
            lowest = std::min(lowest, Addr(a.AreaBegin));
            highestEnd = std::max(highestEnd, Addr(a.AreaEnd));
        }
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
        const uint32_t gap = chainEnd + 1;
        if (gap > highestEnd || highestEnd - gap >= 1024) {
            break;
        }
        gapMark = fi_.CodeAreas.size();
        farMark = fi_.FarCalls.size();
        unknownMark = fi_.UnknownTargets.size();
        AddArea(gap, nullptr, TRegState{}, nullptr);
    }
    fi_.IsValid = true;
    uint32_t lowest = UINT32_MAX, highestEnd = 0;
    for (const TCodeArea& a : fi_.CodeAreas) {
        lowest = std::min(lowest, Addr(a.AreaBegin));
        highestEnd = std::max(highestEnd, Addr(a.AreaEnd));
    }
    fi_.CodeBegin = Ptr<void>(lowest);
    fi_.CodeLen = static_cast<int32_t>(highestEnd - lowest + 1);
    fi_.Copy.BufferLen += fi_.CodeLen + 4;
    // Interceptable: at least 6 bytes of straight code from the entry, with no short branch in them.
    uint32_t sum = 0;
    uint32_t chainNext = Addr(fi_.CodeAreas[0].AreaBegin);
    for (bool grew = true; grew;) {
        grew = false;
        for (const TCodeArea& a : fi_.CodeAreas) {
            if (Addr(a.AreaBegin) == chainNext) {
                if (a.CaseBlock || a.OnExceptBlock || (a.CalledFrom != nullptr && chainNext != Addr(func))) {
                    break;
                }
                sum += Addr(a.AreaEnd) - Addr(a.AreaBegin) + 1;
                chainNext = Addr(a.AreaEnd) + 1;
                grew = true;
                break;
            }
        }
    }
    if (sum >= 6) {
        fi_.Interceptable = true;
        for (uint32_t p = Addr(func); p < Addr(func) + 6;) {
            TCodeInfo info = ParseCode_(Ptr<void>(p), tr_);
            if (!info.IsValid)
                break;
            if ((info.Call || info.Jmp) && (info.PTarget != nullptr || info.PPTarget != nullptr) && !info.Enlargeable &&
                info.TargetSize < 4) {
                fi_.Interceptable = false;
            }
            p = Addr(info.Next);
        }
    }
}

void* MsvcrtCxxThrow() {
    HMODULE msvcrt = GetModuleHandleW(L"msvcrt.dll");
    return msvcrt != nullptr ? reinterpret_cast<void*>(GetProcAddress(msvcrt, "_CxxThrowException")) : nullptr;
}

}  // namespace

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

TFunctionInfo ParseFunction(const void* func) {
    return ParseFunction_(func, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}

// ---- routines that never return ---------------------------------------------------------------------------

extern "C" void __wrap___cxa_throw(void*, void*, void (*)(void*)) __attribute__((weak));
extern "C" void __stack_chk_fail() __attribute__((weak));

namespace {

std::vector<void*>& NoReturnList() {
    static std::vector<void*> list = [] {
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
    }();
    return list;
}

}  // namespace

const std::vector<void*>& NoReturnRoutines() {
    return NoReturnList();
}

void AddNoReturnRoutine(void* address) {
    NoReturnList().push_back(address);
}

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

// ---- listing -------------------------------------------------------------------------------------------------

namespace {

std::wstring Widen(const std::string& s) {
    std::wstring w;
    if (!s.empty()) {
        const int n = MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), nullptr, 0);
        w.resize(static_cast<size_t>(n));
        MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), n);
    }
    return w;
}

// Name of a class in an exception-handler table (a type_info pointer), read fault-free; "EUnknown" when unreadable.
std::string ClassNameAt(uint32_t typeInfo) {
    uint32_t namePtr = 0;
    if (!TryRead(Ptr<void>(typeInfo + 4), &namePtr, 4, nullptr) || namePtr == 0) {
        return "EUnknown";
    }
    std::string name;
    char c = 0;
    while (name.size() < 200 && TryRead(Ptr<void>(namePtr + name.size()), &c, 1, nullptr) && c != 0) {
        name += c;
    }
    if (name.empty() || c != 0) {
        return "EUnknown";
    }
    if (name[0] == '*')
        name.erase(0, 1);
    int status = 0;
    char* demangled = abi::__cxa_demangle(name.c_str(), nullptr, nullptr, &status);
    if (demangled != nullptr) {
        name = demangled;
        free(demangled);
    }
    return name;
}

struct ListLine {
    std::string text;
    uint32_t address;
    bool exceptLine;
};

class Listing {
  public:
    Listing(const TFunctionInfo& fi, const void* exceptAddr, bool autoDelimiters)
        : fi_(fi), except_(Addr(exceptAddr)), auto_(autoDelimiters) {}

    bool Compose();
    std::wstring Text(int maxLines) const;

  private:
    std::string Label(const TCodeArea& a) const {
        return Addr(a.AreaBegin) == Addr(fi_.EntryPoint) ? header_ : "loc_" + CodeToHex(a.AreaBegin, false);
    }
    const TCodeArea* AreaAt(uint32_t a) const {
        for (const TCodeArea& ar : fi_.CodeAreas) {
            if (Addr(ar.AreaBegin) == a && !ar.CaseBlock && !ar.OnExceptBlock)
                return &ar;
        }
        return nullptr;
    }
    void Add(uint32_t address, std::string text, bool exceptLine = false) {
        addressOnlyLast_ = false;
        lines_.push_back({std::move(text), address, exceptLine});
    }
    void AddressOnly(uint32_t address) {
        if (!addressOnlyLast_) {
            lines_.push_back({Hex(address, 8), address, false});
            addressOnlyLast_ = true;
        }
    }
    void Delimiter(uint32_t address) {
        AddressOnly(address);
        Add(address, Hex(address, 8) + " ; ---------------------------------------------------------");
        delimiterLast_ = true;
        AddressOnly(address);
    }

    const TFunctionInfo& fi_;
    uint32_t except_;
    bool auto_;
    std::string header_;
    int width_ = 0;
    std::vector<ListLine> lines_;
    bool addressOnlyLast_ = false;
    bool delimiterLast_ = false;
};

bool Listing::Compose() {
    ModuleImage image;
    const bool inImage = ImageOf(fi_.EntryPoint, image);
    const std::string name = FindProcName(inImage ? Ptr<HINSTANCE__>(image.base) : nullptr, fi_.EntryPoint);
    header_ = name.empty() ? "sub_" + CodeToHex(fi_.EntryPoint, false) : "public " + name;
    if (LineCallback != nullptr) {
        int line =
            LineCallback(Ptr<void>(Addr(fi_.EntryPoint) + static_cast<uint32_t>(fi_.CodeLen) - 1), nullptr, nullptr);
        if (line == 0 && except_ != 0)
            line = 10 * LineCallback(Ptr<void>(except_), nullptr, nullptr);
        width_ = line > 0 ? static_cast<int>(std::to_string(line).size()) : 0;
    }
    std::vector<const TCodeArea*> order;
    for (const TCodeArea& a : fi_.CodeAreas) {
        if (a.AreaEnd != nullptr)
            order.push_back(&a);
    }
    std::sort(order.begin(), order.end(),
              [](const TCodeArea* a, const TCodeArea* b) { return Addr(a->AreaBegin) < Addr(b->AreaBegin); });
    for (size_t i = 1; i < order.size(); ++i) {
        if (Addr(order[i]->AreaBegin) <= Addr(order[i - 1]->AreaEnd))
            return false;
    }
    uint32_t lastInstruction = 0;
    bool haveInstruction = false;
    bool lastWasCode = false;
    for (const TCodeArea* area : order) {
        const uint32_t begin = Addr(area->AreaBegin);
        const uint32_t end = Addr(area->AreaEnd);
        if (area->CaseBlock) {
            if (auto_) {
                if (lastWasCode && !delimiterLast_) {
                    Delimiter(lastInstruction);
                } else if (haveInstruction) {
                    AddressOnly(lastInstruction);
                }
            }
            for (uint32_t e = begin; e + 3 <= end; e += 4) {
                uint32_t target = 0;
                TryRead(Ptr<void>(e), &target, 4, nullptr);
                std::string text = "  dd loc_" + Hex(target, 1);
                if (e == begin) {
                    PadTo(text, 31);
                    text += "  ; case jump table";
                }
                Add(e, Hex(e, 8) + " " + text);
            }
            delimiterLast_ = false;
            lastWasCode = false;
            continue;
        }
        if (area->OnExceptBlock) {
            uint32_t count = 0;
            TryRead(Ptr<void>(begin), &count, 4, nullptr);
            std::vector<std::pair<std::string, uint32_t>> pairs;
            size_t longest = 4;
            for (uint32_t i = 0; i < count && i < 256; ++i) {
                uint32_t cls = 0, handler = 0;
                TryRead(Ptr<void>(begin + 4 + 8 * i), &cls, 4, nullptr);
                TryRead(Ptr<void>(begin + 8 + 8 * i), &handler, 4, nullptr);
                std::string n = cls == 0 ? std::string() : ClassNameAt(cls);
                longest = std::max(longest, n.size());
                pairs.emplace_back(n, handler);
            }
            for (uint32_t i = 0; i < pairs.size(); ++i) {
                std::string text;
                if (pairs[i].first.empty()) {
                    text = "  else";
                    PadTo(text, 2 + 3 + longest + 3);
                } else {
                    text = "  on " + pairs[i].first;
                    PadTo(text, 5 + longest);
                    text += " do";
                }
                text += " loc_" + Hex(pairs[i].second, 1);
                Add(begin + 4 + 8 * i, Hex(begin + 4 + 8 * i, 8) + " " + text);
            }
            delimiterLast_ = false;
            lastWasCode = false;
            continue;
        }
        const bool isEntry = begin == Addr(fi_.EntryPoint);
        if (isEntry || (auto_ && area->CalledFrom != nullptr)) {
            if (haveInstruction)
                AddressOnly(lastInstruction);
            std::string label = Label(*area) + ":";
            if (isEntry) {
                PadTo(label, 31);
                label += "  ; function entry point";
            }
            Add(begin, Hex(begin, 8) + " " + label);
        }
        TRegState regs = area->Registers;
        for (uint32_t p = begin; p <= end;) {
            std::string text;
            TCodeInfo info = ParseCode(Ptr<void>(p), text, &regs, true);
            const uint32_t next = Addr(info.Next);
            if (next <= p)
                break;
            const TCodeArea* targetArea = info.Target != nullptr ? AreaAt(Addr(info.Target)) : nullptr;
            if (targetArea != nullptr && text.size() > 11) {
                const size_t blank = text.find(' ', 11);
                if (blank != std::string::npos)
                    text.resize(blank);
                PadTo(text, 19);
                if (text.back() != ' ')
                    text += ' ';
                text += Label(*targetArea);
            }
            const bool isExcept = except_ != 0 && p == except_;
            if (isExcept && text.size() > 9)
                text[9] = '>';
            Add(p, text, isExcept);
            delimiterLast_ = false;
            lastInstruction = p;
            haveInstruction = true;
            lastWasCode = true;
            const bool more = next <= Addr(order.back()->AreaEnd);
            if (auto_ && more) {
                const uint16_t op = info.Opcode;
                const bool uncond = op == 0xC2 || op == 0xC3 || op == 0xCA || op == 0xCB || op == 0xCF || op == 0xE9 ||
                                    op == 0xEA || op == 0xEB || (op == 0xFF && info.Jmp);
                const bool handler = info.Target != nullptr && (info.Target == GetHandleAnyExceptionAddr() ||
                                                                info.Target == GetHandleOnExceptionAddr() ||
                                                                info.Target == GetHandleFinallyAddr());
                if (uncond && !handler) {
                    Delimiter(p);
                } else if (info.Call || info.Jmp) {
                    AddressOnly(p);
                }
            }
            p = next;
        }
    }
    return true;
}

std::wstring Listing::Text(int maxLines) const {
    std::vector<std::string> out;
    int previous = -1;
    for (const ListLine& l : lines_) {
        std::string t = l.text;
        if (width_ > 0) {
            const int line = LineCallback(Ptr<void>(l.address), nullptr, nullptr);
            std::string number = std::to_string(line);
            if (number.size() < static_cast<size_t>(width_))
                number.insert(0, width_ - number.size(), '0');
            if (t.size() <= 9) {
                if (line != previous)
                    t += " " + number;
            } else if (line != previous) {
                t.insert(9, number + " ");
            } else {
                t.insert(9, std::string(static_cast<size_t>(width_) + 1, ' '));
            }
            previous = line;
        }
        out.push_back(t);
    }
    if (maxLines > 0) {
        size_t at = out.size();
        for (size_t i = 0; i < lines_.size(); ++i) {
            if (lines_[i].exceptLine) {
                at = i;
                break;
            }
        }
        std::vector<std::string> cut;
        size_t from = 0;
        if (at != out.size() && at > static_cast<size_t>(maxLines) * 12 / 10) {
            cut.push_back("[...]");
            from = at - static_cast<size_t>(maxLines);
        }
        const size_t pivot = at == out.size() ? 0 : at;
        size_t to = out.size();
        if (to > pivot + 1 + static_cast<size_t>(maxLines))
            to = pivot + 1 + static_cast<size_t>(maxLines);
        for (size_t i = from; i < to; ++i)
            cut.push_back(out[i]);
        if (to < out.size())
            cut.push_back("[...]");
        out.swap(cut);
    }
    std::string all;
    for (size_t i = 0; i < out.size(); ++i) {
        if (i > 0)
            all += "\r\n";
        all += out[i];
    }
    return Widen(all);
}

}  // namespace

TFunctionInfo ParseFunctionEx(const void* func,
                              std::wstring& disAsm,
                              const void* exceptAddr,
                              int maxLines,
                              bool autoDelimiters) {
    TFunctionInfo fi = ParseFunction(func);
    disAsm.clear();
    if (fi.CodeAreas.empty()) {
        return fi;
    }
    Listing listing(fi, exceptAddr, autoDelimiters);
    if (!listing.Compose()) {
        disAsm = L"Internal error in ParseFunction while composing the disassembling string...  :-(";
        return fi;
    }
    disAsm = listing.Text(maxLines);
    return fi;
}
