// The decoder: one instruction into TCodeInfo and the shared decoded form, with the register-state updates.
#include "zunExcept/inspect/zunDisAsm.h"

#include <algorithm>

#include "zunExcept/inspect/zunDisAsmDecoded.h"
#include "zunExcept/inspect/zunDisAsmTables.h"

using namespace zun::disasm;

namespace {

// Longest possible x86 instruction.
constexpr int kMaxInstructionLength = 15;

// Reads an instruction's bytes: up to 15, stopping at the first byte that cannot be read.
class CodeReader {
  public:
    // All the bytes are copied once here; avail_ counts how many could be read, and every later
    // read comes from the copy.
    CodeReader(const void* code, const TTryReadSnapshot* tryRead) : start_(static_cast<const uint8_t*>(code)) {
        avail_ = static_cast<int>(ReadAvailable(code, buf_, kMaxInstructionLength, tryRead));
    }
    // A read past avail_ sets failed_ and does not advance pos_, so Pos counts only bytes actually
    // read.
    bool Byte(uint8_t& b) {
        if (pos_ >= avail_) {
            failed_ = true;
            return false;
        }
        b = buf_[pos_++];
        return true;
    }
    // Little-endian, sign-extended to the size read. Example: F0 FF with n = 2 is 0xFFF0, which is
    // -16. Callers pass only 1, 2 or 4.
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
    // Returns an address in the real code, not in the copy, so dispAddr and immAddr point at the
    // instruction itself.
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

bool Is3DNowSuffix(uint8_t s) {
    return !ThreeDNowName(s).empty();
}

// Rejects encodings that the flag tables accept but the processor does not. These are memory-only
// opcodes in register form, segment registers 6 and 7, x87 register forms with no instruction, FE
// beyond /1, FF /7, and register forms of FF /3 and /5.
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
    // opSize 2 means a 66 prefix was seen.
    const bool p66 = d.opSize == 2;
    switch (d.op) {
        case 0x00:
            return reg < 6;
        case 0x01:
            return reg != 5 && (mem || reg >= 4);
        case 0x0D:
            return mem && reg <= 1;
        case 0x0F:
            // For 0F 0F the 3DNow! suffix byte has been read as the 8-bit immediate.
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

// The register number is masked into 0..7.
void SetReg(TRegState* rs, int n, void* v) {
    rs->Regs[n & 7] = v;
}

// The 32-bit register a register operand of the given size lives in (ah..bh are parts of eax..ebx).
int FullRegister(int number, int size) {
    // Example: ah (4) with size 1 gives 0, eax.
    return size == 1 ? (number & 3) : (number & 7);
}
}  // namespace

namespace zun::disasm {

// Maps the ModR/M operand field to a size in bytes; example: 0x28 gives 8. Any other value, "none"
// included, counts as 4.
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

}  // namespace zun::disasm

namespace {

// The registers that the flag word names as written.
void ClearWrittenRegisters(const Decoded& d, TRegState* rs) {
    const uint16_t f = d.flags;
    const int regKind = f & kFlagRegKind;
    // Kind 1 marks a byte register in the reg field; every other kind is treated as 32-bit.
    const int regSize = regKind == 1 ? 1 : 4;
    const int rmSize = RmOperandSize(f);
    const bool regForm = d.hasModRm && d.mod == 3;
    const int opReg = d.op & 7;
    // A register coded in the opcode's low bits is byte-sized only without a ModR/M byte and with
    // kind 4.
    const int opRegSize = (!d.hasModRm && regKind == 4) ? 1 : 4;
    auto writeReg = [&] {
        if (d.hasModRm && (regKind == 1 || regKind == 2 || regKind == 4)) {
            SetReg(rs, FullRegister(d.reg, regSize), nullptr);
        }
    };
    auto writeRm = [&] {
        // Only register forms up to 4 bytes name a general register; larger rm sizes are left
        // alone.
        if (regForm && rmSize <= 4) {
            SetReg(rs, FullRegister(d.rm, rmSize), nullptr);
        }
    };
    auto writeOp = [&] { SetReg(rs, FullRegister(opReg, opRegSize), nullptr); };
    // The cases that clear register 0 are writes to eax that the instruction implies.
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
}

// One-byte opcodes with register effects beyond their flag word: loads of a 32-bit constant (the register then
// holds the address of the constant in the code), register copies, string and implied-register instructions.
void OneByteRegisterEffects(const Decoded& d, TRegState* rs) {
    const bool regForm = d.hasModRm && d.mod == 3;
    const int opReg = d.op & 7;
    const uint8_t op = d.op;
    // Only the 32-bit form records an address; the 16-bit form keeps whatever the flag word left.
    if (op >= 0xB8 && op <= 0xBF && d.opSize == 4) {
        SetReg(rs, opReg, const_cast<uint8_t*>(d.immAddr));
    } else if (op == 0xC7 && regForm && d.opSize == 4) {
        SetReg(rs, d.rm, const_cast<uint8_t*>(d.immAddr));
    } else if (op == 0x8B && regForm) {
        // A 32-bit copy carries the source's known value over; a 16-bit copy makes the destination
        // unknown.
        rs->Regs[d.reg] = d.opSize == 4 ? rs->Regs[d.rm] : nullptr;
    } else if (op == 0x61) {
        *rs = {};
    } else if (op >= 0xA4 && op <= 0xA7) {
        // String moves and compares change both esi and edi.
        SetReg(rs, 6, nullptr);
        SetReg(rs, 7, nullptr);
    } else if (op == 0xAA || op == 0xAB || op == 0xAE || op == 0xAF || op == 0x6C || op == 0x6D) {
        SetReg(rs, 7, nullptr);
    } else if (op == 0xAC || op == 0xAD || op == 0x6E || op == 0x6F) {
        SetReg(rs, 6, nullptr);
    } else if (op == 0x99 || (op == 0xF7 && d.reg >= 4)) {
        // cdq and F7 /4../7 (mul, imul, div, idiv) write edx.
        SetReg(rs, 2, nullptr);
    } else if (op == 0xC8 || op == 0xC9) {
        // enter and leave change ebp.
        SetReg(rs, 5, nullptr);
    } else if (op >= 0xE0 && op <= 0xE2) {
        // loopne, loope and loop count ecx down.
        SetReg(rs, 1, nullptr);
    } else if (op == 0xDF && d.hasModRm && d.mod == 3 && d.reg == 4 && d.rm == 0) {
        // DF E0, fnstsw ax, writes eax.
        SetReg(rs, 0, nullptr);
    } else if (regForm && ((op >= 0x80 && op <= 0x83 && d.reg != 7) || (op == 0xFF && d.reg <= 1))) {
        // Register forms of the 80..83 arithmetic group, except cmp (/7), and of FF inc/dec write
        // their operand. Opcodes 80 and 82 are byte-sized.
        SetReg(rs, FullRegister(d.rm, op == 0x80 || op == 0x82 ? 1 : 4), nullptr);
    }
}

// Two-byte opcodes with register effects beyond their flag word.
void TwoByteRegisterEffects(const Decoded& d, TRegState* rs) {
    const bool regForm = d.hasModRm && d.mod == 3;
    switch (d.op) {
        // cpuid writes eax, ebx, ecx and edx.
        case 0xA2:
            SetReg(rs, 0, nullptr);
            SetReg(rs, 1, nullptr);
            SetReg(rs, 2, nullptr);
            SetReg(rs, 3, nullptr);
            break;
        case 0x31:
        case 0x32:
        case 0x33:
        // rdtsc, rdmsr, rdpmc and cmpxchg8b write edx.
        case 0xC7:
            SetReg(rs, 2, nullptr);
            break;
        case 0x00:
            // Register forms of sldt and str.
            if (regForm && d.reg <= 1)
                SetReg(rs, d.rm, nullptr);
            break;
        case 0x01:
            // Register form of smsw.
            if (regForm && d.reg == 4)
                SetReg(rs, d.rm, nullptr);
            break;
        case 0xBA:
            // bts, btr and btc register forms (/5../7) write their operand; bt (/4) does not.
            if (regForm && d.reg >= 5)
                SetReg(rs, d.rm, nullptr);
            break;
        case 0x7E:
        case 0x7F:
            // Without F3 this is a store from an MMX or XMM register into a general register.
            if (regForm && !d.rep)
                SetReg(rs, d.rm, nullptr);
            break;
        case 0x2C:
        case 0x2D:
            // With F2 or F3 these convert into a general register.
            if (d.repne || d.rep)
                SetReg(rs, d.reg, nullptr);
            break;
        default:
            break;
    }
}

void UpdateRegState(const Decoded& d, TRegState* rs) {
    // The flag word is applied first, so the per-opcode effects that follow can overwrite it.
    // Example: mov r32, imm32 is cleared and then given the constant's address.
    ClearWrittenRegisters(d, rs);
    if (!d.twoByte) {
        OneByteRegisterEffects(d, rs);
    } else {
        TwoByteRegisterEffects(d, rs);
    }
}

bool ReadPointer(uint32_t address, uint32_t& value, const TTryReadSnapshot* tryRead) {
    // Reads 4 bytes at the address through TryRead and the optional snapshot.
    return TryRead(Ptr<void>(address), &value, 4, tryRead);
}

// Prefixes; first is the byte after them. False when the code ends first.
bool ReadPrefixes(CodeReader& r, Decoded& d, uint8_t& first) {
    // Prefixes may come in any order and repeat; the last segment prefix wins, and only the
    // 15-byte limit bounds their number.
    uint8_t b = 0;
    for (;;) {
        if (!r.Byte(b)) {
            return false;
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
            // Maps es to 1, cs to 2, ss to 3 and ds to 4; example: 0x36 gives (6 & 3) + 1 = 3. fs
            // and gs become 5 and 6, and 0 means no override.
            d.seg = ((b >> 3) & 3) + 1;
        } else if (b == 0x64 || b == 0x65) {
            d.seg = b - 0x64 + 5;
        } else {
            first = b;
            return true;
        }
    }
}

// The opcode (first, or 0F and the byte after it) with its flag word and mnemonic.
bool ReadOpcode(CodeReader& r, TCodeInfo& info, Decoded& d, uint8_t first) {
    uint8_t b = first;
    if (b == 0x0F) {
        if (!r.Byte(b)) {
            return false;
        }
        d.twoByte = true;
        d.op = b;
        d.flags = TwoByteFlags(b);
        d.mnemonic = TwoByteMnemonic(b);
        // A two-byte opcode is reported as 0x0F00 plus its second byte.
        info.Opcode = static_cast<uint16_t>(0x0F00 + b);
    } else {
        d.op = b;
        d.flags = OneByteFlags(b);
        d.mnemonic = OneByteMnemonic(b);
        info.Opcode = b;
    }
    return true;
}

// Base, index and displacement size of a memory operand with 32-bit addressing (reads the SIB byte).
bool ReadAddress32(CodeReader& r, Decoded& d) {
    int baseReg = d.rm;
    // rm 4 introduces a SIB byte. An index field of 4 means no index; otherwise the scale is 1, 2,
    // 4 or 8. Example: SIB 0x88 gives scale 4, index 1 (ecx) and base 0 (eax).
    if (d.rm == 4) {
        uint8_t sib;
        if (!r.Byte(sib)) {
            return false;
        }
        baseReg = sib & 7;
        if (((sib >> 3) & 7) != 4) {
            d.index = (sib >> 3) & 7;
            d.scale = 1 << (sib >> 6);
        }
    }
    d.base = baseReg;
    // mod 0 with base 5 means a bare disp32 with no base. This applies to rm 5 and to a SIB byte
    // whose base is 5.
    if (d.mod == 0 && baseReg == 5) {
        d.base = -1;
        d.dispSize = 4;
    } else if (d.mod == 1) {
        d.dispSize = 1;
    } else if (d.mod == 2) {
        d.dispSize = 4;
    }
    return true;
}

// The same with 16-bit addressing.
void Address16(Decoded& d) {
    // rm 0..3 use bx or bp plus an index, si for even and di for odd; rm 4..7 are si, di, bp and
    // bx alone.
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

// The ModR/M byte, when the opcode has one, with the memory operand's SIB byte and displacement; a group
// opcode's flag word is then chosen by the reg field.
bool ReadModRm(CodeReader& r, TCodeInfo& info, Decoded& d, uint8_t& modrm) {
    // An invalid opcode, or one without a ModR/M byte, reads nothing more.
    if (d.flags == kFlagInvalid || (d.flags & kFlagModRm) == 0) {
        return true;
    }
    if (!r.Byte(modrm)) {
        return false;
    }
    d.hasModRm = true;
    info.ModRm = modrm;
    d.mod = modrm >> 6;
    d.reg = (modrm >> 3) & 7;
    d.rm = modrm & 7;
    if (d.mod != 3) {
        if (!d.addr16) {
            if (!ReadAddress32(r, d)) {
                return false;
            }
        } else {
            Address16(d);
        }
        if (d.dispSize != 0) {
            d.dispAddr = r.At(r.Pos());
            if (!r.Bytes(d.dispSize, d.disp)) {
                return false;
            }
        }
    }
    // Only one-byte group opcodes take their flag word from the reg field and the form; if
    // GroupFlags fails, the group's own word stays.
    if ((d.flags & kFlagModRm) == kFlagGroup && !d.twoByte) {
        uint16_t g;
        if (GroupFlags(d.op, d.reg, d.mod == 3, g)) {
            d.flags = g;
        }
    }
    return true;
}

// The immediate operand (a far pointer and enter's two operands in imm and imm2).
bool ReadImmediate(CodeReader& r, Decoded& d) {
    if (d.flags == kFlagInvalid) {
        return true;
    }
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
            // Far call and jump carry offset plus selector: 6 bytes, or 4 with a 66 prefix. A0..A3
            // carry an address sized by the address size, and enter carries 3 bytes.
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
        // 6 bytes are read as 4 and 2, and enter's 3 bytes as 2 and 1; the second part goes to
        // imm2.
        const int first = d.immSize == 6 ? 4 : (d.immSize == 3 ? 2 : d.immSize);
        if (!r.Bytes(first, d.imm) || (d.immSize > first && !r.Bytes(d.immSize - first, d.imm2))) {
            return false;
        }
    }
    return true;
}

// Target of a relative call, jump or loop.
void RelativeTarget(TCodeInfo& info, const Decoded& d) {
    // Target is the next instruction's address plus the signed displacement. Example: E8 at 0x1000
    // with displacement 0x10 has Next 0x1005 and target 0x1015.
    const uint32_t next = Addr(info.Next);
    info.RelTarget = true;
    info.PTarget = const_cast<uint8_t*>(d.immAddr);
    info.Target = Ptr<void>(next + static_cast<uint32_t>(d.imm));
    if (d.immSize == 2) {
        // A 16-bit operand size truncates the new instruction pointer.
        info.Target = Ptr<void>((next + static_cast<uint32_t>(d.imm)) & 0xFFFF);
    }
    info.TargetSize = d.immSize;
    // Loop and jcxz (E0..E3) exist only with an 8-bit displacement, so they cannot be enlarged.
    const bool loop = !d.twoByte && d.op >= 0xE0 && d.op <= 0xE3;
    info.Enlargeable = !loop;
    if (!d.twoByte && d.op == 0xE8) {
        info.Call = true;
    } else {
        info.Jmp = true;
    }
}

// Target of an indirect call or jump (FF /2 ... /5): through a [disp32] cell, or through a register (or the cell
// a register points to) whose value the register state knows. A cell that cannot be read makes it invalid.
void IndirectTarget(TCodeInfo& info, const Decoded& d, const TRegState* rs, const TTryReadSnapshot* tryRead) {
    // FF /2 and /3 are calls; /4 and /5 are jumps.
    info.Call = d.reg <= 3;
    info.Jmp = !info.Call;
    // For an absolute [disp32], PPTarget points at the displacement bytes in the instruction. The
    // cell is read only without a segment override.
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
        // The register's state holds the address of its constant in the code. For call reg, one
        // read gives the target; for call [reg], one read gives the cell's address and a second
        // gives the target.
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
}

// Call, jump and target of a valid instruction; a call or jump to the next instruction counts as neither.
void SetTargets(TCodeInfo& info, const Decoded& d, const TRegState* rs, const TTryReadSnapshot* tryRead) {
    if ((d.flags & kFlagRelative) != 0) {
        RelativeTarget(info, d);
    } else if (!d.twoByte && d.op == 0xFF && d.reg >= 2 && d.reg <= 5) {
        IndirectTarget(info, d, rs, tryRead);
    } else if (!d.twoByte && d.op == 0x9A) {
        info.Call = true;
    } else if (!d.twoByte && d.op == 0xEA) {
        info.Jmp = true;
    }
    // Example: E8 00 00 00 00 at 0x1000 targets 0x1005, which is Next, so every target field is
    // cleared.
    if (info.Target != nullptr && info.Target == info.Next) {
        info.Call = false;
        info.Jmp = false;
        info.Target = nullptr;
        info.PTarget = nullptr;
        info.PPTarget = nullptr;
        info.TargetSize = 0;
        info.Enlargeable = false;
    }
}

}  // namespace

namespace zun::disasm {

void Decode(const void* code, TCodeInfo& info, Decoded& d, TRegState* rs, const TTryReadSnapshot* tryRead) {
    // info is reset and Next starts at This, so a null pointer yields length 0. The register state
    // changes only for a valid instruction.
    info = {};
    info.This = const_cast<void*>(code);
    info.Next = info.This;
    if (code == nullptr) {
        return;
    }
    CodeReader r(code, tryRead);
    uint8_t first = 0;
    uint8_t modrm = 0;
    const bool complete = ReadPrefixes(r, d, first) && ReadOpcode(r, info, d, first) && ReadModRm(r, info, d, modrm) &&
                          ReadImmediate(r, d);
    // Next covers every byte read, even when decoding stopped early or the instruction is invalid.
    info.Next = Ptr<void>(Addr(code) + static_cast<uint32_t>(r.Pos()));
    if (!complete || d.flags == kFlagInvalid || !IsValidForm(d, modrm)) {
        return;
    }
    info.IsValid = true;
    SetTargets(info, d, rs, tryRead);
    if (rs != nullptr) {
        // A rep or repne prefix of a one-byte opcode counts ecx down.
        if ((d.repne || d.rep) && first != 0x0F) {
            SetReg(rs, 1, nullptr);
        }
        UpdateRegState(d, rs);
    }
}

}  // namespace zun::disasm

// ---- decoding entry points -------------------------------------------------------------------------------

TCodeInfo ParseCode(const void* code) {
    // No register state and no snapshot: code is read directly.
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
    // With useRegState false, regState is neither used nor changed.
    Decode(code, info, d, useRegState ? regState : nullptr, tryRead);
    return info;
}

std::string CodeToHex(const void* address, bool fixLen) {
    // fixLen asks Hex for 8 digits, otherwise for at least 1.
    return Hex(Addr(address), fixLen ? 8 : 1);
}
