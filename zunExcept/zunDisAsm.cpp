/*
 * Decodes single 32-bit x86 instructions from live memory and renders them as text. Memory is read
 * through TryRead, which classifies regions with VirtualQuery or with a snapshot from StartTryRead
 * and copies through zunGuardedCopy, so a fault yields failure instead of a crash. Decode fills a
 * TCodeInfo (length, validity, call or jump targets) and a Decoded record. When a TRegState is
 * passed, Decode also tracks which registers hold the address of a 32-bit immediate in code, so a
 * later indirect call through such a register can be resolved. FormatCode turns both records into
 * one line with mnemonic, operands and a comment that names the routine or text an operand refers
 * to.
 */
#include "zunExcept/zunDisAsm.h"

#include <algorithm>
#include <cstring>

#include "zunExcept/zunDisAsmTables.h"

using namespace zun::disasm;

// ---- guarded copy ---------------------------------------------------------------------------------------
// int zunGuardedCopy(void* dst, const void* src, uint32_t n): 1 after copying, 0 when a fault stopped it.
// A hand-built SEH frame on fs:[0] (C++ try does not catch hardware faults with this compiler): the handler
// resumes at the recovery label with the frame's esp and ebp.
extern "C" int zunGuardedCopy(void* dst, const void* src, uint32_t n);
// The saved ebp copy, the handler and the previous fs:0 form the registration record, so the
// handler finds ebp at record+8. During unwinding (flags 2 or 4) the handler returns 1. Otherwise
// it sets the CONTEXT's Esp (0xC4) to the record, Ebp (0xB4) to the saved value and Eip (0xB8) to
// the recovery label, then returns 0 to resume; the epilogue restores fs:0 and the saved
// registers.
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
_zunGuardedCopyRecover:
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
        movl $_zunGuardedCopyRecover, 0xB8(%edx)
        xorl %eax, %eax
        ret
2:
        movl $1, %eax
        ret
)");

namespace {

// x86 instructions are at most 15 bytes long, which bounds CodeReader's buffer.
constexpr int kMaxInstructionLength = 15;

// Pointers are truncated to 32 bits, matching the 32-bit assembly above.
uint32_t Addr(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

template <typename T>
T* Ptr(uint32_t a) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(a));
}

// Produces lower-case hex padded with zeros to at least digits: Hex(0x1A, 4) is "001a" and Hex(0,
// 1) is "0". Nine bytes hold the eight digits of any uint32_t.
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
    // Guard pages and uncommitted or no-access regions are never read, since touching them would
    // fault or trip the guard.
    if (mbi.State != MEM_COMMIT || (mbi.Protect & (PAGE_GUARD | PAGE_NOACCESS)) != 0) {
        return 0;
    }
    // The low byte drops modifier bits such as PAGE_NOCACHE, so the comparisons see the base
    // protection.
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
    // Reads everything up front, region by region: each region's bytes are copied with TryRead
    // until 15 are held or a region is unreadable. An instruction that crosses into a bad page
    // therefore keeps its readable prefix.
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
            // A region that ends at the top of the address space wraps regionEnd to 0, and reading
            // stops there.
            if (regionEnd == 0) {
                break;
            }
        }
    }
    // Running out sets failed_; Decode then stops and reports the bytes consumed so far.
    bool Byte(uint8_t& b) {
        if (pos_ >= avail_) {
            failed_ = true;
            return false;
        }
        b = buf_[pos_++];
        return true;
    }
    // Values are little-endian and sign-extended by width: one byte 0xF0 gives -16, and the two
    // bytes FF 7F give 32767.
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
    // At gives the address in the instruction's own memory and is used to locate displacement and
    // immediate fields in code.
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
    // This is 2 after a 66 prefix and 4 otherwise.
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
    // This is where the displacement bytes sit in memory; an absolute indirect call's PPTarget
    // points here.
    const uint8_t* dispAddr = nullptr;
    int immSize = 0;
    int32_t imm = 0;
    int32_t imm2 = 0;  // selector of a far pointer, level of enter
    // This is where the immediate sits in memory; register tracking stores this address, not the
    // value.
    const uint8_t* immAddr = nullptr;
};

// 0F 0F instructions carry their real opcode in the trailing byte, which is valid only if it has a
// name.
bool Is3DNowSuffix(uint8_t s) {
    return !ThreeDNowName(s).empty();
}

// Rejects encodings that the opcode tables accept but that are undefined for this operand form,
// for example 8D with a register operand or FF with reg 7. modrm is the raw byte, because the
// undefined x87 register forms are listed by value.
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
    // For two-byte opcodes the prefix forms are checked, because some exist only with 66, F2 or
    // F3.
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
    // The mask keeps a stray register number inside the eight slots.
    rs->Regs[n & 7] = v;
}

// The 32-bit register a register operand of the given size lives in (ah..bh are parts of eax..ebx).
int FullRegister(int number, int size) {
    // Example: byte register 5 maps to 1, so writing it drops the tracked value of register 1.
    return size == 1 ? (number & 3) : (number & 7);
}

// Maps the table's r/m size bits to bytes: 1, 2, 4, 8 (mm), 10 (x87) or 16 (xmm); unknown values
// count as 4.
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

// Applies one instruction to the register state. Each register the instruction may overwrite is
// cleared to null, so a stale value is never used as a call target. Only B8..BF, and C7 with a
// register operand, at 32-bit size record a value: the address of the immediate in code, which
// Decode later reads to resolve an indirect call through that register.
void UpdateRegState(const Decoded& d, TRegState* rs) {
    const uint16_t f = d.flags;
    const int regKind = f & kFlagRegKind;
    const int regSize = regKind == 1 ? 1 : 4;
    const int rmSize = RmOperandSize(f);
    const bool regForm = d.hasModRm && d.mod == 3;
    const int opReg = d.op & 7;
    // Without ModRM, regKind 4 marks an 8-bit register in the opcode's low bits.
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
    // The write field of the flags says which operand is overwritten: the reg field, the r/m
    // operand, the opcode's register, eax, or a pair of these.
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
    // Implicit writes that the flags do not describe are handled per opcode.
    if (!d.twoByte) {
        const uint8_t op = d.op;
        if (op >= 0xB8 && op <= 0xBF && d.opSize == 4) {
            SetReg(rs, opReg, const_cast<uint8_t*>(d.immAddr));
        } else if (op == 0xC7 && regForm && d.opSize == 4) {
            SetReg(rs, d.rm, const_cast<uint8_t*>(d.immAddr));
        } else if (op == 0x8B && regForm) {
            // A 32-bit register copy carries the tracked value across; a 16-bit copy leaves the
            // value unknown.
            rs->Regs[d.reg] = d.opSize == 4 ? rs->Regs[d.rm] : nullptr;
        } else if (op == 0x61) {
            *rs = {};
        } else if (op >= 0xA4 && op <= 0xA7) {
            // String instructions advance esi and edi.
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
    // These two-byte opcodes write a register implicitly or through r/m.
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
    // Reads a 4-byte pointer cell without faulting, using the snapshot when one is given.
    return TryRead(Ptr<void>(address), &value, 4, tryRead);
}

// Decodes one instruction into info and d. Returns false when nothing could be read.
void Decode(const void* code, TCodeInfo& info, Decoded& d, TRegState* rs, const TTryReadSnapshot* tryRead) {
    // info is reset first, so any early return leaves IsValid false, with Next marking how many
    // bytes were consumed.
    info = {};
    info.This = const_cast<void*>(code);
    info.Next = info.This;
    if (code == nullptr) {
        return;
    }
    CodeReader r(code);
    // Next always reflects the bytes read, even after a failure, so FormatCode can dump them as
    // data.
    auto finish = [&] { info.Next = Ptr<void>(Addr(code) + static_cast<uint32_t>(r.Pos())); };
    uint8_t b = 0;
    bool clearEcx = false;
    for (;;) {
        if (!r.Byte(b)) {
            finish();
            return;
        }
        // Prefixes may repeat in any order; the loop ends at the first byte that is not a prefix,
        // which is the opcode.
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
            // Example: 0x26 gives ((0x26 >> 3) & 3) + 1 = 1 and 0x2E gives 2, while 0x65 below
            // gives 6.
            d.seg = ((b >> 3) & 3) + 1;
        } else if (b == 0x64 || b == 0x65) {
            d.seg = b - 0x64 + 5;
        } else {
            break;
        }
    }
    // A rep or repne prefix on a one-byte opcode means the string instruction changes ecx.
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
    // Invalid opcodes read no ModRM, so their length stays at the opcode.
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
                // rm 4 announces a SIB byte, and a SIB index of 4 means no index.
                if (d.rm == 4) {
                    uint8_t sib;
                    if (!r.Byte(sib)) {
                        finish();
                        return;
                    }
                    baseReg = sib & 7;
                    if (((sib >> 3) & 7) != 4) {
                        d.index = (sib >> 3) & 7;
                        // Example: SIB 0x8D gives scale 1 << 2 = 4, index 1 and base 5; with mod 0
                        // the base is dropped in favour of a 32-bit displacement.
                        d.scale = 1 << (sib >> 6);
                    }
                }
                d.base = baseReg;
                // mod 0 with base 5 is the absolute disp32 form.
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
                    // rm 0..3 add an index: an even rm uses register 6 and an odd rm register 7.
                    // Together with kBase16 this gives bx+si, bx+di, bp+si, bp+di, then si, di, bp
                    // and bx alone.
                    d.index = (d.rm & 1) ? 7 : 6;
                }
                d.base = kBase16[d.rm];
                // mod 0 with rm 6 is an absolute 16-bit address.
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
        // Group opcodes take their real operand layout from the reg field and from whether the
        // operand is a register.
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
                // These forms carry inline data without an immediate flag: far pointers, moffs
                // addresses sized by the address size, and enter's 16-bit size plus 8-bit level.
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
            // Split fields are read in two parts: 6 bytes as a 4-byte offset plus a 2-byte
            // selector in imm2, and 3 bytes as 2 plus 1.
            const int first = d.immSize == 6 ? 4 : (d.immSize == 3 ? 2 : d.immSize);
            if (!r.Bytes(first, d.imm) || (d.immSize > first && !r.Bytes(d.immSize - first, d.imm2))) {
                finish();
                return;
            }
        }
    }
    finish();
    // Undefined encodings keep IsValid false but still report their length.
    if (d.flags == kFlagInvalid || !IsValidForm(d, modrm)) {
        return;
    }
    info.IsValid = true;

    // Targets.
    const uint32_t next = Addr(info.Next);
    if ((d.flags & kFlagRelative) != 0) {
        info.RelTarget = true;
        info.PTarget = const_cast<uint8_t*>(d.immAddr);
        // Example: EB FE at 0x401000 has Next 0x401002 and imm -2, so Target is 0x401000.
        info.Target = Ptr<void>(next + static_cast<uint32_t>(d.imm));
        if (d.immSize == 2) {
            // A 16-bit operand size truncates the new instruction pointer.
            info.Target = Ptr<void>((next + static_cast<uint32_t>(d.imm)) & 0xFFFF);
        }
        info.TargetSize = d.immSize;
        // loop and jcxz have only 8-bit displacements, so they are marked as not enlargeable.
        const bool loop = !d.twoByte && d.op >= 0xE0 && d.op <= 0xE3;
        info.Enlargeable = !loop;
        if (!d.twoByte && d.op == 0xE8) {
            info.Call = true;
        } else {
            info.Jmp = true;
        }
    } else if (!d.twoByte && d.op == 0xFF && d.reg >= 2 && d.reg <= 5) {
        // FF with reg 2 or 3 is a call; reg 4 or 5 is a jump.
        info.Call = d.reg <= 3;
        info.Jmp = !info.Call;
        // For an absolute memory operand, PPTarget is the displacement field in code and Target is
        // the pointer read from that address; with a segment prefix the cell is not read.
        if (d.mod == 0 && d.base == -1 && d.index == -1 && !d.addr16) {
            info.PPTarget = reinterpret_cast<void***>(const_cast<uint8_t*>(d.dispAddr));
            info.TargetSize = 4;
            info.Enlargeable = true;
            if (d.seg == 0) {
                uint32_t cell = 0;
                // A failed read makes the whole instruction invalid, not just its target.
                info.IsValid = ReadPointer(static_cast<uint32_t>(d.disp), cell, tryRead);
                info.Target = info.IsValid ? Ptr<void>(cell) : nullptr;
            }
        } else if (rs != nullptr && !d.addr16 &&
                   (d.mod == 3 || (d.mod == 0 && d.index == -1 && d.dispSize == 0 && d.base >= 0)) &&
                   rs->Regs[d.mod == 3 ? d.rm : d.base] != nullptr) {
            // The tracked value is the address of an earlier mov's immediate. A register call
            // reads the pointer stored there; a call through [reg] reads it and then the cell it
            // points to.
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
    // A call or jump to the very next instruction, such as E8 00 00 00 00, is reported as no
    // branch.
    if (info.Target != nullptr && info.Target == info.Next) {
        info.Call = false;
        info.Jmp = false;
        info.Target = nullptr;
        info.PTarget = nullptr;
        info.PPTarget = nullptr;
        info.TargetSize = 0;
        info.Enlargeable = false;
    }
    // The register state is updated after the targets are resolved, so a call through a register
    // uses the value from before this instruction.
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
    // Walks the lower 2 GiB region by region and merges neighbours of the same readability class
    // into sorted areas that CheckTryRead can binary search.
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
        // A region that ends at or before the point where the walk stands means the walk wrapped,
        // so it stops.
        if (end <= at) {
            break;
        }
        const uint8_t cls = static_cast<uint8_t>(RegionClass(mbi));
        if (!areas.empty() && areas.back().flags == cls && areas.back().areaEnd == begin) {
            areas.back().areaEnd = end;
        } else {
            // Capacity grows by half each time the list is full.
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
    // Swapping with an empty vector releases the memory, not just the elements.
    TTryReadSnapshot().swap(snapshot);
}

// Returns the area's class only when the whole range lies inside one merged area; otherwise 0.
int CheckTryRead(const TTryReadSnapshot& snapshot, const void* address, uint32_t size) {
    const int n = static_cast<int>(snapshot.size());
    if (n == 0) {
        return 0;
    }
    const uint32_t a = Addr(address);
    // Binary search: start in the middle, halve the step, one last round after step 1.
    int i = n / 2;
    // Example with 10 areas: i starts at 5 and moves by 3, 2, 1 and 1, and the area reached after
    // the last move is checked once more, returning 0 on a miss.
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
    // The range must end inside the same area.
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
    // Null and ranges that wrap past 4 GiB are refused; for example, 0x20 bytes at 0xFFFFFFF0
    // wrap.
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
            // The weakest class among the touched regions wins, so one execute-only page makes the
            // whole range execute-only.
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
        // Readable memory is copied directly; a fault during the copy still returns false.
        return zunGuardedCopy(destination, address, size) != 0;
    }
    // Execute-only memory is copied directly at first. After the first fault, all later such reads
    // go through a temporary PAGE_EXECUTE_READ protection that is restored after the copy.
    if (directExecuteOnlyCopy) {
        if (zunGuardedCopy(destination, address, size) != 0) {
            return true;
        }
        directExecuteOnlyCopy = false;
    }
    DWORD old = 0;
    if (!VirtualProtect(const_cast<void*>(address), size, PAGE_EXECUTE_READ, &old)) {
        return false;
    }
    const bool ok = zunGuardedCopy(destination, address, size) != 0;
    // The old protection is restored even when the copy faulted.
    VirtualProtect(const_cast<void*>(address), size, old, &old);
    return ok;
}

namespace {
uint32_t magicValue = 0;
bool magic95 = false;
volatile bool magicDone = false;
}  // namespace

// Computes a per-process value once and caches it. The first candidate derives from the thread
// block's self pointer and the thread id, and it is accepted if a read at a derived address yields
// the process id combined with it; this also sets the flag that Magic95 reports. Otherwise the PEB
// pointer combined with the process id is checked the same way at another offset. 0 means neither
// check held.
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
    // Magic is called so that magic95 is settled before it is read.
    Magic();
    return magic95;
}

// ---- decoding entry points -------------------------------------------------------------------------------

TCodeInfo ParseCode(const void* code) {
    // Decodes without register state or a snapshot; each target read checks the regions on its
    // own.
    TCodeInfo info;
    Decoded d;
    Decode(code, info, d, nullptr, nullptr);
    return info;
}

TCodeInfo ParseCode_(const void* code, const TTryReadSnapshot* tryRead) {
    TCodeInfo info;
    Decoded d;
    // Same as above, but target pointers are checked against a snapshot from StartTryRead.
    Decode(code, info, d, nullptr, tryRead);
    return info;
}

TCodeInfo ParseCode(const void* code, TRegState* regState, bool useRegState, const TTryReadSnapshot* tryRead) {
    TCodeInfo info;
    Decoded d;
    // When useRegState is false, regState is ignored entirely, so it may then be null.
    Decode(code, info, d, useRegState ? regState : nullptr, tryRead);
    return info;
}

std::string CodeToHex(const void* address, bool fixLen) {
    // fixLen gives eight digits; otherwise there are no leading zeros.
    return Hex(Addr(address), fixLen ? 8 : 1);
}

// ---- routine names -----------------------------------------------------------------------------------------

TProcNameCallback ProcNameCallback = nullptr;
TLineCallback LineCallback = nullptr;

namespace {

// Holds the start and length of a loaded image, taken from its allocation base and SizeOfImage.
struct ModuleImage {
    uint32_t base = 0;
    uint32_t size = 0;
};

// The PE image that holds an address, read fault-free; false when the address is in no image.
bool ImageOf(const void* address, ModuleImage& image) {
    MEMORY_BASIC_INFORMATION mbi;
    // Only committed memory backed by an image can belong to a module.
    if (VirtualQuery(address, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT || mbi.Type != MEM_IMAGE) {
        return false;
    }
    const uint32_t base = Addr(mbi.AllocationBase);
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    // e_lfanew is bounded so that the header read stays near the image base.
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
    // The address is made relative to this module and compared with each named export's function
    // RVA.
    const uint32_t rva = address - base;
    // The name count is capped at 65536, so a damaged table cannot make the scan run long.
    const uint32_t count = std::min<uint32_t>(ed.NumberOfNames, 0x10000);
    for (uint32_t i = 0; i < count; ++i) {
        uint16_t ordinal = 0;
        uint32_t nameRva = 0;
        uint32_t funcRva = 0;
        // The ordinal table maps the i-th name to an index in the function table; an unreadable
        // entry ends the search.
        if (!TryRead(Ptr<void>(base + ed.AddressOfNameOrdinals + 2 * i), &ordinal, 2, nullptr) ||
            ordinal >= ed.NumberOfFunctions ||
            !TryRead(Ptr<void>(base + ed.AddressOfFunctions + 4u * ordinal), &funcRva, 4, nullptr)) {
            return {};
        }
        if (funcRva != rva) {
            continue;
        }
        if (!TryRead(Ptr<void>(base + ed.AddressOfNames + 4 * i), &nameRva, 4, nullptr) || nameRva >= imageSize) {
            return {};
        }
        std::string name;
        char c;
        // Names are read one byte at a time, up to 256 characters.
        while (name.size() < 256 && TryRead(Ptr<void>(base + nameRva + name.size()), &c, 1, nullptr) && c != 0) {
            name += c;
        }
        return name;
    }
    return {};
}

// Converts UTF-16 to UTF-8: the first call measures and the second converts.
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

// Exported names come first; the callback is asked only when the module has no export at exactly
// this address.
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
    // Small values print in decimal and others as $ hex with their sign: -16 gives "-$10" and 255
    // gives "$ff".
    if (v >= -9 && v <= 9) {
        return std::to_string(v);
    }
    if (v < 0) {
        return "-$" + Hex(static_cast<uint32_t>(-v), 1);
    }
    return "$" + Hex(static_cast<uint32_t>(v), 1);
}

std::string UnsignedNumber(uint32_t v) {
    // This is the unsigned version: 9 prints as "9" and 10 as "$a".
    return v <= 9 ? std::to_string(v) : "$" + Hex(v, 1);
}

// Empty pieces are kept, so "a//b" splits into a, an empty piece and b; the index positions in
// templates depend on that.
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

// Templates are resolved in stages. "/" picks a form by prefix (default, 66, F2, F3); "|" picks by
// the ModRM reg field, with a second set of eight for register operands; "-" picks by rm inside
// that; and ":" chooses between the register and memory forms. The placeholders are then expanded.
std::string Mnemonic(const Decoded& d) {
    // 0F 0F has no table mnemonic; its name comes from the suffix byte held in imm.
    if (d.twoByte && d.op == 0x0F) {
        return std::string(ThreeDNowName(static_cast<uint8_t>(d.imm)));
    }
    std::string_view t = MnemonicTemplate(d.mnemonic);
    if (t.find('/') != std::string_view::npos) {
        const auto forms = Split(t, '/');
        auto pick = [&](size_t i) { return i < forms.size() && !forms[i].empty(); };
        // An empty form falls through to the next rule and finally to the default.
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
            // S becomes d with 66 or F2 and s otherwise; P becomes s with F2 or F3 and p
            // otherwise. %cc uses the opcode's low four bits, and %seg uses bits 3..5.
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
    // The x87 escape opcodes share the f prefix, so their templates omit it.
    if (!d.twoByte && d.op >= 0xD8 && d.op <= 0xDF && !m.empty()) {
        m = "f" + m;
    }
    return m;
}

std::string RegisterText(int size, int number) {
    // Sizes 8, 16 and 10 name mm, xmm and x87 stack registers; all other sizes go to the general
    // table.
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
    // Builds base+index*scale+disp. Example: a base, an index scaled by 4 and a disp of -8 print
    // as the two register names joined by +, followed by *4-8, in brackets. With only a
    // displacement, the address prints unsigned.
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
    // An index without a base would start with a plus, which is removed.
    if (!s.empty() && s[0] == '+') {
        s.erase(0, 1);
    }
    // An operand with no parts at all still prints as [0].
    if (s.empty()) {
        s = "0";
    }
    s = "[" + s + "]";
    if (d.seg != 0) {
        // seg holds 1..6, while SegmentName counts from 0.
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
            // Kind 4 narrows to 16 bits with 66 only when the table marks the operand as
            // prefix-sized; kind 5 widens mm to xmm in the same way.
            return (d.flags & kFlagRegSize66) && d.opSize == 2 ? 2 : 4;
        case 5:
            return (d.flags & kFlagRegSize66) && d.opSize == 2 ? 16 : 8;
        case 7:
            return 16;
        default:
            return 4;
    }
}

// Collects operands in encoding order: reg before r/m, then the immediate, then implicit shift
// counts. kFlagSwap exchanges the first two.
std::vector<std::string> Operands(const Decoded& d, const TCodeInfo& info) {
    std::vector<std::string> ops;
    const uint16_t f = d.flags;
    const int kind = f & kFlagRegKind;
    const bool f2f3 = d.repne || d.rep;
    if (d.hasModRm) {
        int regSize = RegKindSize(d, kind);
        int rmSize = RmOperandSize(f);
        if ((f & kFlagRmSize66) && d.opSize == 2) {
            rmSize = rmSize == 8 ? 16 : (rmSize == 4 ? 2 : rmSize);
        }
        if (d.twoByte) {
            // Conversions with F2 or F3 pair an integer operand with an xmm one, so one side
            // shrinks to 4 bytes.
            if ((d.op == 0x2A || d.op == 0x2C || d.op == 0x2D) && f2f3) {
                if (rmSize == 8) {
                    rmSize = 4;
                } else {
                    regSize = 4;
                }
            } else if ((d.op == 0x6F || d.op == 0x70 || d.op == 0x7E || d.op == 0x7F) && f2f3) {
                rmSize = 16;
                regSize = 16;
            } else if (d.op == 0xD6) {
                if (d.rep) {
                    rmSize = 16;
                } else if (d.repne) {
                    regSize = 16;
                }
            }
        }
        std::string regText;
        // Kind 3 is a segment register for one-byte opcodes; for two-byte opcodes it is a control
        // register, or a debug register when the opcode is odd.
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
        // Register operands without ModRM come from fixed registers or from the opcode's low three
        // bits.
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
        // Far pointers print as selector:offset, and enter prints its size and level.
        if (!d.twoByte && (d.op == 0x9A || d.op == 0xEA)) {
            imm = UnsignedNumber(static_cast<uint16_t>(d.imm2)) + ":" +
                  UnsignedNumber(d.opSize == 2 ? static_cast<uint16_t>(d.imm) : static_cast<uint32_t>(d.imm));
        } else if (!d.twoByte && d.op == 0xC8) {
            imm = UnsignedNumber(static_cast<uint16_t>(d.imm)) + ", " + UnsignedNumber(static_cast<uint8_t>(d.imm2));
        } else if (f & kFlagRelative) {
            // Relative operands show the signed displacement and the absolute target, as in "+$10
            // (00401012)"; after a self-target was cleared, only the displacement remains.
            imm = (d.imm >= 0 ? "+" : "") + Number(d.imm) + " (" + CodeToHex(info.Target, true) + ")";
            if (!info.Call && !info.Jmp) {
                imm = Number(d.imm);
            }
        } else if (!d.hasModRm && (f & kFlagShowSize)) {
            // Direct memory operands without ModRM print as [address], with a segment prefix when
            // one is present.
            imm = "[" + UnsignedNumber(d.immSize == 2 ? static_cast<uint16_t>(d.imm) : static_cast<uint32_t>(d.imm)) +
                  "]";
            if (d.seg != 0) {
                imm = std::string(SegmentName(d.seg - 1)) + ":" + imm;
            }
        } else if (!d.twoByte && (d.op == 0x69 || d.op == 0x6B || (d.op >= 0x80 && d.op <= 0x83))) {
            // imul and group-1 immediates print signed, so -1 shows as "-1".
            imm = Number(d.imm);
        } else {
            uint32_t v = static_cast<uint32_t>(d.imm);
            // Other immediates print unsigned at their width. Push imm8 (6A) keeps its sign
            // extension, so -1 shows as $ffffffff, or as $ffff with 66.
            if (d.immSize == 1 && !(!d.twoByte && d.op == 0x6A)) {
                v &= 0xFF;
            } else if (d.immSize == 2 || (!d.twoByte && d.op == 0x6A && d.opSize == 2)) {
                v &= 0xFFFF;
            }
            imm = UnsignedNumber(v);
        }
        ops.push_back(imm);
    }
    if ((f & kFlagSwap) && ops.size() >= 2) {
        std::swap(ops[0], ops[1]);
    }
    // Shifts by one and by cl carry their count implicitly, so it is appended as the last operand.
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
    // This is the executable's own module; routines inside it get no module suffix.
    return GetModuleHandleW(nullptr);
}

std::string ModuleFileName(uint32_t base) {
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(Ptr<HINSTANCE__>(base), path, MAX_PATH);
    // A result of MAX_PATH means the path was truncated and is treated as no name.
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
    // If the target is itself a call or jump, such as a thunk, the name of its destination is
    // tried first, and the target's own name is the fallback.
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
    // Routines outside the main executable get their module's file name appended, unless the name
    // already contains parentheses.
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
        // Text ends at a zero, line feed or 0xFF byte; any other control character rejects the
        // candidate.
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
    // Letter counts must dominate punctuation and symbols. Example: "Hello, World" has a = 11, b =
    // 1, c = 0, dd = 0, so 5 < 22, 0 < 11 and 0 < 11 all hold and the text is shown in quotes.
    if (b * 5 < a * 2 && c * 8 < a + b / 2 && dd * 10 < a + b / 2 + c / 4) {
        return "'" + chars + "'";
    }
    return {};
}

bool InsideModule(uint32_t address) {
    ModuleImage image;
    // The address needs 100 bytes left in its image, matching the most TextComment reads.
    return address != 0 && ImageOf(Ptr<void>(address), image) && address + 100 <= image.base + image.size;
}

// Branch targets are named directly. Otherwise a 32-bit displacement, or else a non-relative
// 32-bit immediate, is taken as an address if it falls inside a module. For direct memory operands
// without ModRM, the pointer stored there is followed when it also points into a module.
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
    // A routine name takes precedence over text.
    return name.empty() ? TextComment(candidate) : name;
}

std::string FormatCode(const Decoded& d, const TCodeInfo& info) {
    // If no byte was read, the result is empty.
    if (info.This == info.Next) {
        return {};
    }
    const uint32_t begin = Addr(info.This);
    if (!info.IsValid) {
        std::string s;
        // Undecodable bytes print one per line as data, joined by CR LF.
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
    // Mnemonics are padded so that operands start at column 19; longer mnemonics get at least one
    // space.
    PadTo(s, 19);
    if (s.back() != ' ') {
        s += ' ';
    }
    const auto ops = Operands(d, info);
    // At most four operands are printed.
    for (size_t i = 0; i < ops.size() && i < 4; ++i) {
        if (i > 0) {
            s += ", ";
        }
        s += ops[i];
    }
    const std::string comment = Comment(d, info);
    if (!comment.empty()) {
        // Comments start at column 40 or later.
        PadTo(s, 40);
        s += "  ; " + comment;
    }
    return s;
}

}  // namespace

// Decodes and formats in one step without a snapshot, so each memory read checks the regions on
// its own.
TCodeInfo ParseCode(const void* code, std::string& disAsm, TRegState* regState, bool useRegState) {
    TCodeInfo info;
    Decoded d;
    Decode(code, info, d, useRegState ? regState : nullptr, nullptr);
    disAsm = FormatCode(d, info);
    return info;
}
