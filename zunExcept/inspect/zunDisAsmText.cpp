// The text form of one instruction (mnemonic, operands, comments) and the routine names it shows.
#include "zunExcept/inspect/zunDisAsm.h"

#include <algorithm>
#include <string_view>

#include "zunExcept/inspect/zunDisAsmDecoded.h"
#include "zunExcept/inspect/zunDisAsmTables.h"

using namespace zun::disasm;

// ---- routine names -----------------------------------------------------------------------------------------

TProcNameCallback ProcNameCallback = nullptr;
TLineCallback LineCallback = nullptr;

namespace zun::disasm {

// The PE image that holds an address, read fault-free; false when the address is in no image.
bool ImageOf(const void* address, ModuleImage& image) {
    // Holds the region description that VirtualQuery fills in for the probed address.
    MEMORY_BASIC_INFORMATION mbi;
    // Only committed memory mapped from an image file passes, so heap and stack addresses return
    // false before any header is read.
    if (VirtualQuery(address, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT || mbi.Type != MEM_IMAGE) {
        return false;
    }
    // The allocation base of an image region is where the module's DOS header starts.
    const uint32_t base = Addr(mbi.AllocationBase);
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    // Both headers are read through TryRead, so an unmapped or damaged header returns false
    // instead of faulting.
    if (!TryRead(Ptr<void>(base), &dos, sizeof dos, nullptr) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        dos.e_lfanew <= 0 || dos.e_lfanew > 0x10000 ||
        !TryRead(Ptr<void>(base + static_cast<uint32_t>(dos.e_lfanew)), &nt, sizeof nt, nullptr) ||
        nt.Signature != IMAGE_NT_SIGNATURE) {
        return false;
    }
    // image is written only on success; on failure the caller's copy keeps its old contents.
    image.base = base;
    // SizeOfImage bounds the later export lookups and the 100-byte margin used by InsideModule.
    image.size = nt.OptionalHeader.SizeOfImage;
    return true;
}

// The export name of exactly this address into name (at most cap - 1 characters, no terminator); its length.
// Reads the export directory in chunks through the fault-free reader, bounded by the image size; allocates nothing.
size_t ExportNameInto(uint32_t base, uint32_t address, char* name, size_t cap) {
    IMAGE_DOS_HEADER dos;
    IMAGE_NT_HEADERS32 nt;
    // Reads the headers again through the fault-free reader, so a base that is not a PE image
    // yields 0.
    if (!TryRead(Ptr<void>(base), &dos, sizeof dos, nullptr) || dos.e_magic != IMAGE_DOS_SIGNATURE ||
        !TryRead(Ptr<void>(base + static_cast<uint32_t>(dos.e_lfanew)), &nt, sizeof nt, nullptr) ||
        nt.Signature != IMAGE_NT_SIGNATURE || nt.OptionalHeader.NumberOfRvaAndSizes <= IMAGE_DIRECTORY_ENTRY_EXPORT) {
        return 0;
    }
    const IMAGE_DATA_DIRECTORY dir = nt.OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    const uint32_t imageSize = nt.OptionalHeader.SizeOfImage;
    IMAGE_EXPORT_DIRECTORY ed;
    // A zero RVA means the module has no exports; an RVA at or past SizeOfImage is rejected before
    // reading.
    if (dir.VirtualAddress == 0 || dir.VirtualAddress >= imageSize ||
        !TryRead(Ptr<void>(base + dir.VirtualAddress), &ed, sizeof ed, nullptr)) {
        return 0;
    }
    // Exported functions are stored as RVAs, so the address is compared in RVA form.
    const uint32_t rva = address - base;
    // Both counts are capped at 0x10000, which bounds the scan even when the directory claims huge
    // tables.
    const uint32_t names = std::min<uint32_t>(ed.NumberOfNames, 0x10000);
    const uint32_t funcs = std::min<uint32_t>(ed.NumberOfFunctions, 0x10000);
    if (funcs == 0 || names == 0) {
        return 0;
    }
    // The function slots that hold the address (aliases: several); most addresses have none.
    constexpr uint32_t kChunk = 256;
    // Up to sixteen matching function slots are remembered; any further matches only set
    // manySlots.
    constexpr int kMaxSlots = 16;
    uint32_t slots[kMaxSlots];
    int slotCount = 0;
    bool manySlots = false;
    // The 1 KiB chunk keeps the function table scan on the stack, with no allocation. For example,
    // 600 functions are read as 256, 256 and 88 entries.
    uint32_t chunk[kChunk];
    for (uint32_t i = 0; i < funcs; i += kChunk) {
        const uint32_t n = std::min(kChunk, funcs - i);
        // A failed read of any chunk aborts the whole lookup with length 0.
        if (!TryRead(Ptr<void>(base + ed.AddressOfFunctions + 4 * i), chunk, 4 * n, nullptr)) {
            return 0;
        }
        for (uint32_t k = 0; k < n; ++k) {
            if (chunk[k] != rva) {
                continue;
            }
            // Slots are recorded in ascending order; once all sixteen are used, manySlots switches
            // the name pass to checking each ordinal directly.
            if (slotCount < kMaxSlots) {
                slots[slotCount++] = i + k;
            } else {
                manySlots = true;
            }
        }
    }
    // The address is not the start of any exported function, so there is no name to find.
    if (slotCount == 0) {
        return 0;
    }
    // The first name whose ordinal is one of those slots.
    uint16_t ordinals[kChunk];
    // The name ordinal table is scanned in the same chunked way; the first matching name, in table
    // order, is the one returned.
    for (uint32_t i = 0; i < names; i += kChunk) {
        const uint32_t n = std::min(kChunk, names - i);
        if (!TryRead(Ptr<void>(base + ed.AddressOfNameOrdinals + 2 * i), ordinals, 2 * n, nullptr)) {
            return 0;
        }
        for (uint32_t k = 0; k < n; ++k) {
            // The ordinal is an index into the function table, the same numbering as the recorded
            // slots.
            const uint32_t o = ordinals[k];
            bool hit = std::find(slots, slots + slotCount, o) != slots + slotCount;
            uint32_t value = 0;
            // After an overflow, a slot that was not recorded may still hold the address, so the
            // function entry for that ordinal is read again; the o < funcs check keeps that read
            // inside the table.
            if (!hit && manySlots && o < funcs &&
                TryRead(Ptr<void>(base + ed.AddressOfFunctions + 4 * o), &value, 4, nullptr)) {
                hit = value == rva;
            }
            if (!hit) {
                continue;
            }
            // The name RVA sits at the same position in AddressOfNames as the ordinal does in its
            // table, because the two arrays run in parallel.
            uint32_t nameRva = 0;
            if (!TryRead(Ptr<void>(base + ed.AddressOfNames + 4 * (i + k)), &nameRva, 4, nullptr) ||
                nameRva >= imageSize) {
                return 0;
            }
            // At most cap - 1 bytes are read, so cap must be at least 1. A name cut off by
            // unreadable memory keeps the bytes that were read.
            const uint32_t got = ReadAvailable(Ptr<void>(base + nameRva), name, static_cast<uint32_t>(cap - 1), nullptr);
            // The length stops at the first NUL, or at the bytes read when there is none; name
            // itself is never terminated.
            return static_cast<size_t>(std::find(name, name + got, '\0') - name);
        }
    }
    // No name refers to the slots found, for example an address exported only by ordinal.
    return 0;
}

// The export name of exactly this address, bounded by the image size; "" when it has none.
std::string ExportNameOf(uint32_t base, uint32_t address) {
    // A 257-byte buffer allows names of up to 256 characters; the returned string copies only the
    // bytes reported.
    char name[257];
    return std::string(name, ExportNameInto(base, address, name, sizeof name));
}

}  // namespace zun::disasm

namespace {

// Text written into a fixed buffer; what does not fit is cut.
template <size_t N>
class FixedText {
  public:
    // Characters past capacity N are dropped silently, so callers never need to check for space.
    void Char(char c) {
        if (n_ < N) {
            buf_[n_++] = c;
        }
    }
    // N - n_ cannot underflow because n_ never exceeds N; the part of s that does not fit is cut
    // off.
    void Text(std::string_view s) {
        const size_t k = std::min(s.size(), N - n_);
        std::copy(s.data(), s.data() + k, buf_ + n_);
        n_ += k;
    }
    // The count that HexDigits returns into tmp is used as the view length; Text then clips it to
    // the space left.
    void Hex(uint32_t value, int digits) {
        char tmp[16];
        Text(std::string_view(tmp, HexDigits(value, digits, tmp)));
    }
    // Expects 0-9; a larger value produces a character that is not a digit.
    void Digit(int value) { Char(static_cast<char>('0' + value)); }
    // Numbers from -9 to 9 in decimal, others in hexadecimal with "$".
    void Number(int64_t v) {
        if (v < 0) {
            Char('-');
        }
        UnsignedNumber(static_cast<uint32_t>(v < 0 ? -v : v));
    }
    // For example, 9 gives "9" and 10 gives "$" followed by its hex form, so a lone digit is
    // always decimal.
    void UnsignedNumber(uint32_t v) {
        if (v <= 9) {
            Digit(static_cast<int>(v));
        } else {
            Char('$');
            Hex(v, 1);
        }
    }
    // Pads with spaces up to column n; nothing happens when the text already reaches n, and it
    // never goes past N.
    void PadTo(size_t n) {
        while (n_ < n && n_ < N) {
            buf_[n_++] = ' ';
        }
    }
    void Append(const FixedText<N>& other) { Text(other.View()); }
    void Clear() { n_ = 0; }
    bool Empty() const { return n_ == 0; }
    size_t Size() const { return n_; }
    // Returns '\0' when empty, so FormatCode's check for a trailing space treats empty text as not
    // ending in one.
    char Back() const { return n_ == 0 ? '\0' : buf_[n_ - 1]; }
    std::string_view View() const { return std::string_view(buf_, n_); }

  private:
    // Left uninitialized; only the first n_ bytes are ever read.
    char buf_[N];
    // Number of characters written so far, never greater than N.
    size_t n_ = 0;
};

using Operand = FixedText<96>;
using Name = FixedText<1024>;
using LineText = FixedText<2048>;
// The largest x86 instruction length; it caps the bytes dumped for an instruction that does not
// decode.
constexpr uint32_t kMaxCodeBytes = 15;

// Two conversion calls: the first measures the UTF-8 size and the second fills the string. A
// failed measurement returns 0 and the result stays empty.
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

// The routine name of an address: the module's export name, else the installed name callback.
void ProcName(HMODULE module, const void* address, Name& name) {
    // Same 257-byte limit as ExportNameOf, so export names longer than 256 characters are cut.
    char buf[257];
    size_t n = 0;
    if (module != nullptr) {
        // The export lookup is tried only with a module; a null module goes straight to the
        // callback.
        n = ExportNameInto(Addr(module), Addr(address), buf, sizeof buf);
    }
    // An empty export name counts as not found, and the callback is asked instead.
    if (n != 0) {
        name.Text(std::string_view(buf, n));
    } else if (ProcNameCallback != nullptr) {
        // The callback's wide result is converted to UTF-8; Name cuts it at 1024 characters.
        name.Text(Narrow(ProcNameCallback(address)));
    }
}

}  // namespace

// Same order as ProcName (export name first, then callback), but it returns a std::string and is
// not limited to the fixed Name buffer.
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

// Field index of a template's forms separated by sep; empty when there are fewer fields.
std::string_view Field(std::string_view s, char sep, size_t index) {
    // Returns an empty view when there are fewer than index + 1 fields. For example,
    // Field("a/b/c", '/', 1) is "b", and Field("movd///movq", '/', 3) is "movq".
    size_t pos = 0;
    for (size_t i = 0; i < index; ++i) {
        const size_t end = s.find(sep, pos);
        if (end == std::string_view::npos) {
            return {};
        }
        pos = end + 1;
    }
    const size_t end = s.find(sep, pos);
    return s.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
}

// Separators plus one, so an empty string or one with no separator counts as one field.
size_t FieldCount(std::string_view s, char sep) {
    return static_cast<size_t>(std::count(s.begin(), s.end(), sep)) + 1;
}

// Narrows the mnemonic template step by step: by prefix ('/'), then by reg or rm field ('|' and
// '-'), then by operand kind (':'), and finally expands the placeholders.
void Mnemonic(const Decoded& d, LineText& out) {
    // Opcode 0x0F 0x0F names its instruction by the suffix byte held in d.imm, not by the template
    // tables.
    if (d.twoByte && d.op == 0x0F) {
        out.Text(ThreeDNowName(static_cast<uint8_t>(d.imm)));
        return;
    }
    std::string_view t = MnemonicTemplate(d.mnemonic);
    // '/' fields are ordered: no prefix, 66, F2, F3. An empty field falls back to the next check,
    // so for "movq//movdq2q/movq2dq" a 66 prefix alone selects field 0.
    if (t.find('/') != std::string_view::npos) {
        const std::string_view by66 = Field(t, '/', 1);
        const std::string_view byF2 = Field(t, '/', 2);
        const std::string_view byF3 = Field(t, '/', 3);
        // The 66 form wins over F2, and F2 over F3, when more than one prefix is present.
        if (d.opSize == 2 && !by66.empty()) {
            t = by66;
        } else if (d.repne && !byF2.empty()) {
            t = byF2;
        } else if (d.rep && !byF3.empty()) {
            t = byF3;
        } else {
            t = Field(t, '/', 0);
        }
    }
    // A memory operand exists only with a ModR/M byte whose mod is not 3.
    const bool memory = d.hasModRm && d.mod != 3;
    if (t.find('|') != std::string_view::npos) {
        // D8's register forms are named like its memory forms; only DC reverses sub/subr and div/divr.
        if (FieldCount(t, '|') < 9 || memory || (!d.twoByte && d.op == 0xD8)) {
            t = Field(t, '|', static_cast<size_t>(d.reg));
        } else {
            // Register forms of the long FPU templates occupy the fields from 8 onward.
            t = Field(t, '|', static_cast<size_t>(d.reg) + 8);
            if (t.find('-') != std::string_view::npos) {
                // A '-' field names each rm value separately. In "chs-abs---tst-xam", rm 1 gives
                // "abs" and rm 2 gives an empty name.
                t = Field(t, '-', static_cast<size_t>(d.rm));
            }
        }
    }
    if (t.find(':') != std::string_view::npos) {
        // ':' splits the register name from the memory name. For "movhlPS:movlPS", a memory
        // operand gives "movlPS" and a register operand gives "movhlPS"; a template with one field
        // keeps it for both.
        t = memory && FieldCount(t, ':') > 1 ? Field(t, ':', 1) : Field(t, ':', 0);
    }
    // FPU escape opcodes get an 'f' before their name, but an empty template stays empty, so no
    // lone "f" is printed.
    if (!d.twoByte && d.op >= 0xD8 && d.op <= 0xDF && !t.empty()) {
        out.Char('f');
    }
    for (size_t i = 0; i < t.size(); ++i) {
        const char c = t[i];
        // Uppercase 'S' and 'P' are placeholders. "addPS" gives "addps" with no prefix, "addss"
        // with F3, "addpd" with 66 and "addsd" with F2.
        if (c == 'S') {
            out.Char((d.opSize == 2 || d.repne) ? 'd' : 's');
        } else if (c == 'P') {
            out.Char((d.repne || d.rep) ? 's' : 'p');
        } else if (t.substr(i, 3) == "%cc") {
            out.Text(ConditionName(d.op & 15));
            i += 2;
        } else if (t.substr(i, 4) == "%seg") {
            out.Text(SegmentName((d.op >> 3) & 7));
            i += 3;
        } else {
            out.Char(c);
        }
    }
}

// Size codes beyond general-purpose widths: 8 is an mm register, 16 an xmm register and 10 an FPU
// stack register. st(0) is written as plain "st".
void RegisterText(int size, int number, Operand& out) {
    switch (size) {
        case 8:
            out.Text("mm");
            out.Digit(number);
            break;
        case 16:
            out.Text("xmm");
            out.Digit(number);
            break;
        case 10:
            out.Text("st");
            if (number != 0) {
                out.Char('(');
                out.Digit(number);
                out.Char(')');
            }
            break;
        default:
            out.Text(RegisterName(size, number));
            break;
    }
}

// Size 4 and any size not listed give "dword".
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

// Builds "base+index*scale±disp" in a separate buffer, then wraps it in brackets with an optional
// size word and segment override. For example, base ebx, index esi with scale 4 and disp -8 give
// "[ebx+esi*4-8]".
void MemoryText(const Decoded& d, int size, bool showSize, Operand& out) {
    // With a 16-bit address prefix, base and index are written with 16-bit register names.
    const int regSize = d.addr16 ? 2 : 4;
    Operand inner;
    // A negative base or index means that part is absent.
    if (d.base >= 0) {
        inner.Text(RegisterName(regSize, d.base));
    }
    if (d.index >= 0) {
        inner.Char('+');
        inner.Text(RegisterName(regSize, d.index));
        // Scale 1 is left out, so "[eax+ecx]" rather than "[eax+ecx*1]".
        if (d.scale > 1) {
            inner.Char('*');
            inner.Digit(d.scale);
        }
    }
    if (d.dispSize != 0) {
        // A displacement on its own is an absolute address and is printed unsigned, cut to 16 bits
        // under a 16-bit address size.
        if (inner.Empty()) {
            inner.UnsignedNumber(d.dispSize == 2 ? static_cast<uint16_t>(d.disp) : static_cast<uint32_t>(d.disp));
        } else {
            // Non-negative offsets need an explicit '+'; negative ones get '-' from Number.
            if (d.disp >= 0) {
                inner.Char('+');
            }
            inner.Number(d.disp);
        }
    }
    if (showSize) {
        out.Text(SizeWord(size));
        out.Text(" ptr ");
    }
    // seg is stored one higher than the SegmentName index, so 0 means no override.
    if (d.seg != 0) {
        out.Text(SegmentName(d.seg - 1));
        out.Char(':');
    }
    out.Char('[');
    std::string_view v = inner.View();
    // With only an index register or only a displacement, the text starts with '+', which is
    // removed here.
    if (!v.empty() && v[0] == '+') {
        v.remove_prefix(1);
    }
    // An operand with no base, index or displacement is written as "[0]".
    out.Text(v.empty() ? std::string_view("0") : v);
    out.Char(']');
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

// Sizes of the reg and r/m operands where an opcode's prefixes change them; swap is cleared for the forms that
// keep the destination first.
void AdjustTwoByteSizes(const Decoded& d, int& regSize, int& rmSize, bool& swap) {
    // F2 and F3 prefixes select the scalar forms that change operand sizes.
    const bool f2f3 = d.repne || d.rep;
    // For 2A, 2C and 2D, an 8-byte r/m operand becomes 4; otherwise the reg operand becomes 4.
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

// Up to four operands, each in its own fixed buffer.
struct Operands {
    Operand op[4];
    // Number of operands FormatCode prints, in slot order.
    int count = 0;
    Operand& Next() { return op[count < 3 ? count++ : 3]; }
};

// The reg operand (when the opcode has one) and the r/m operand of a ModR/M form.
void ModRmOperands(const Decoded& d, Operands& ops, bool& swap) {
    // Reads d.flags once; the reg kind sits in the low three bits and selects which reg operand is
    // written, if any.
    const uint16_t f = d.flags;
    const int kind = f & kFlagRegKind;
    int regSize = RegKindSize(d, kind);
    // The r/m width comes from the flag word through RmOperandSize and is adjusted for prefixes
    // below.
    int rmSize = RmOperandSize(f);
    // A 66 prefix widens mm to xmm (8 to 16) and narrows a dword to a word (4 to 2); other sizes
    // stay as they are.
    if ((f & kFlagRmSize66) && d.opSize == 2) {
        rmSize = rmSize == 8 ? 16 : (rmSize == 4 ? 2 : rmSize);
    }
    // Only two-byte opcodes have prefix-dependent sizes and swap exceptions.
    if (d.twoByte) {
        AdjustTwoByteSizes(d, regSize, rmSize, swap);
    }
    // Kind 3 is a special register taken from the reg field: cr or dr for two-byte opcodes, chosen
    // by the low opcode bit, and a segment register otherwise.
    if (kind == 3) {
        Operand& r = ops.Next();
        if (d.twoByte) {
            r.Text((d.op & 1) ? "dr" : "cr");
            r.Digit(d.reg);
        } else {
            r.Text(SegmentName(d.reg));
        }
        if (r.Empty()) {
            --ops.count;  // segment register 6 or 7: no name
        }
    } else if (kind == 6) {
        ops.Next().Text("st");
    } else if (kind != 0) {
        RegisterText(regSize, d.reg, ops.Next());
    }
    // mod 3 makes the r/m operand a register; any other mod gives a memory operand.
    if (d.mod == 3) {
        RegisterText(rmSize, d.rm, ops.Next());
    } else {
        MemoryText(d, rmSize, (f & kFlagShowSize) != 0, ops.Next());
    }
}

// The register operands that an opcode without a ModR/M byte implies or encodes in its low bits.
void ImpliedOperands(const Decoded& d, Operands& ops) {
    // Without a ModR/M byte, the reg kind says which registers are implied. Kinds 4 and 5 take the
    // register number from the opcode's low three bits, so d.op 0x53 gives "ebx", or "bx" under a
    // 66 prefix when the flag allows it.
    const uint16_t f = d.flags;
    switch (f & kFlagRegKind) {
        case 1:
            ops.Next().Text("al");
            break;
        case 2:
            ops.Next().Text(d.opSize == 2 && (f & kFlagRegSize66) ? "ax" : "eax");
            break;
        case 4:
            ops.Next().Text(RegisterName(1, d.op & 7));
            break;
        case 5:
            ops.Next().Text(RegisterName(d.opSize == 2 && (f & kFlagRegSize66) ? 2 : 4, d.op & 7));
            break;
        // Kind 6 gives two operands: the accumulator, then the register from the opcode's low bits
        // at the operand size.
        case 6:
            ops.Next().Text(d.opSize == 2 ? "ax" : "eax");
            ops.Next().Text(RegisterName(d.opSize, d.op & 7));
            break;
        // Kind 7 pairs al, or ax/eax when the opcode is odd, with "dx".
        case 7:
            ops.Next().Text((d.op & 1) ? (d.opSize == 2 ? "ax" : "eax") : "al");
            ops.Next().Text("dx");
            break;
        default:
            break;
    }
}

// The immediate operand: a far pointer, enter's two operands, a branch distance with its target, a memory
// offset, a signed or an unsigned number.
void ImmediateText(const Decoded& d, const TCodeInfo& info, Operand& out) {
    const uint16_t f = d.flags;
    // Far pointer: selector from imm2, then offset from imm, the offset cut to 16 bits under a 66
    // prefix.
    if (!d.twoByte && (d.op == 0x9A || d.op == 0xEA)) {
        out.UnsignedNumber(static_cast<uint16_t>(d.imm2));
        out.Char(':');
        out.UnsignedNumber(d.opSize == 2 ? static_cast<uint16_t>(d.imm) : static_cast<uint32_t>(d.imm));
    } else if (!d.twoByte && d.op == 0xC8) {
        out.UnsignedNumber(static_cast<uint16_t>(d.imm));
        out.Text(", ");
        out.UnsignedNumber(static_cast<uint8_t>(d.imm2));
    } else if (f & kFlagRelative) {
        if (!info.Call && !info.Jmp) {
            out.Number(d.imm);
        } else {
            if (d.imm >= 0) {
                out.Char('+');
            }
            out.Number(d.imm);
            out.Text(" (");
            out.Hex(Addr(info.Target), 8);
            out.Char(')');
        }
    } else if (!d.hasModRm && (f & kFlagShowSize)) {
        if (d.seg != 0) {
            out.Text(SegmentName(d.seg - 1));
            out.Char(':');
        }
        out.Char('[');
        out.UnsignedNumber(d.immSize == 2 ? static_cast<uint16_t>(d.imm) : static_cast<uint32_t>(d.imm));
        out.Char(']');
    } else if (!d.twoByte && (d.op == 0x69 || d.op == 0x6B || (d.op >= 0x80 && d.op <= 0x83))) {
        out.Number(d.imm);
    } else {
        uint32_t v = static_cast<uint32_t>(d.imm);
        // Other immediates are masked to their own width, except 6A, whose byte keeps its
        // sign-extended 32 bits. An imm of -1 prints as 0xFFFFFFFF, or 0xFFFF under a 66 prefix.
        if (d.immSize == 1 && !(!d.twoByte && d.op == 0x6A)) {
            v &= 0xFF;
        } else if (d.immSize == 2 || (!d.twoByte && d.op == 0x6A && d.opSize == 2)) {
            v &= 0xFFFF;
        }
        out.UnsignedNumber(v);
    }
}

// Fills ops in printing order: ModR/M or implied operands first, then the immediate, then the
// swap, and finally the fixed shift count.
void CollectOperands(const Decoded& d, const TCodeInfo& info, Operands& ops) {
    const uint16_t f = d.flags;
    // Group register forms without an operand (fchs, fnstsw ax, ...) and the fences have only a ModR/M byte.
    const bool rmOperand = d.hasModRm && (f & kFlagModRm) != 0 && !(d.twoByte && d.op == 0xAE && d.mod == 3);
    // The swap flag may be cleared by AdjustTwoByteSizes before it is applied below.
    bool swap = (f & kFlagSwap) != 0;
    if (d.hasModRm && !rmOperand) {
        // nothing
    } else if (d.hasModRm) {
        ModRmOperands(d, ops, swap);
    } else {
        ImpliedOperands(d, ops);
    }
    // The 3DNow! suffix byte is stored as an immediate but names the instruction, so it is not
    // shown as an operand.
    if (d.immSize != 0 && !(d.twoByte && d.op == 0x0F)) {
        ImmediateText(d, info, ops.Next());
    }
    // Only the first two slots are exchanged, so an immediate in the third slot stays last.
    if (swap && ops.count >= 2) {
        std::swap(ops.op[0], ops.op[1]);
    }
    // Shift and rotate forms with an implicit count get "1" or "cl" appended after any swap, so
    // the count is always last.
    if (!d.twoByte && (d.op == 0xD0 || d.op == 0xD1)) {
        ops.Next().Char('1');
    } else if ((!d.twoByte && (d.op == 0xD2 || d.op == 0xD3)) || (d.twoByte && (d.op == 0xA5 || d.op == 0xAD))) {
        ops.Next().Text("cl");
    }
}

// The file name of a module without its path.
void ModuleFileName(uint32_t base, Name& out) {
    wchar_t path[MAX_PATH];
    // n equal to MAX_PATH means the path was cut off; such a path, like a failed call, adds
    // nothing.
    const DWORD n = GetModuleFileNameW(Ptr<HINSTANCE__>(base), path, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) {
        return;
    }
    DWORD start = n;
    // Walks back to the last '\\' or '/', so only the file name remains.
    while (start > 0 && path[start - 1] != L'\\' && path[start - 1] != L'/') {
        --start;
    }
    char narrow[MAX_PATH * 3];
    // A 3x buffer holds the UTF-8 form of a full MAX_PATH name; a failed conversion returns 0 and
    // appends nothing.
    const int k = WideCharToMultiByte(CP_UTF8, 0, path + start, static_cast<int>(n - start), narrow, sizeof narrow,
                                      nullptr, nullptr);
    out.Text(std::string_view(narrow, static_cast<size_t>(std::max(k, 0))));
}

// Routine name comment of a target; empty when no name is known. known is the image of target when the caller
// already asked (inTargetImage tells whether target lies in one).
void RoutineComment(const void* target, Name& out, const ModuleImage* known = nullptr, bool inTargetImage = false) {
    // Names the jump or call target when target is itself a call or jmp stub, and falls back to
    // target when that target has no name.
    const void* named = target;
    TCodeInfo stub = ParseCode(target);
    if (stub.IsValid && (stub.Call || stub.Jmp) && stub.Target != nullptr) {
        named = stub.Target;
    }
    // When the caller passed known, the image query for target is answered from it instead of
    // asking VirtualQuery again.
    auto imageOf = [&](const void* a, ModuleImage& image) {
        if (known != nullptr && a == target) {
            image = *known;
            return inTargetImage;
        }
        return ImageOf(a, image);
    };
    ModuleImage image;
    bool inImage = imageOf(named, image);
    Name name;
    ProcName(inImage ? Ptr<HINSTANCE__>(image.base) : nullptr, named, name);
    // The stub's destination had no name, so the stub address itself is tried.
    if (name.Empty() && named != target) {
        named = target;
        inImage = imageOf(named, image);
        ProcName(inImage ? Ptr<HINSTANCE__>(image.base) : nullptr, named, name);
    }
    if (name.Empty()) {
        return;
    }
    out.Append(name);
    // The module file is added only for names outside the main executable and only when the name
    // has no '(' already.
    if (inImage && Ptr<HINSTANCE__>(image.base) != GetModuleHandleW(nullptr) &&
        name.View().find('(') == std::string_view::npos) {
        Name file;
        ModuleFileName(image.base, file);
        if (!file.Empty()) {
            out.Text(" (");
            out.Append(file);
            out.Char(')');
        }
    }
}

// A text comment for an address inside a module: up to 100 characters that look like text.
void TextComment(uint32_t address, Name& out) {
    // Reads up to 100 bytes, stopping quietly where memory becomes unreadable.
    char raw[100];
    const uint32_t got = ReadAvailable(Ptr<void>(address), raw, sizeof raw, nullptr);
    size_t n = 0;
    while (n < got) {
        const uint8_t c = static_cast<uint8_t>(raw[n]);
        // NUL, line feed and 0xFF end the candidate text; any other control character below 32
        // rejects it outright.
        if (c == 0 || c == 10 || c == 0xFF) {
            break;
        }
        if (c < 32) {
            return;
        }
        ++n;
    }
    // Runs shorter than four characters are not shown.
    if (n < 4) {
        return;
    }
    int a = 0, b = 0, c = 0, dd = 0;
    // Counts letters, digits and spaces (a), the punctuation ",.:\\" (b), other printable
    // characters from '!' to ']' (c), and everything else (dd).
    for (size_t i = 0; i < n; ++i) {
        const unsigned char ch = static_cast<unsigned char>(raw[i]);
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
    // Accepts text mostly made of letters. "Hello, world" gives a 11 and b 1; the checks 5 < 22, 0
    // < 11 and 0 < 11 all pass.
    if (b * 5 < a * 2 && c * 8 < a + b / 2 && dd * 10 < a + b / 2 + c / 4) {
        out.Char('\'');
        out.Text(std::string_view(raw, n));
        out.Char('\'');
    }
}

// Whether an address lies in a module, at least 100 bytes before its end; image is that module.
bool InsideModule(uint32_t address, ModuleImage& image) {
    // Requires 100 bytes inside the image so that TextComment's read at this address stays inside
    // the module.
    return address != 0 && ImageOf(Ptr<void>(address), image) && address + 100 <= image.base + image.size;
}

void Comment(const Decoded& d, const TCodeInfo& info, Name& out) {
    // A decoded branch target is always named as a routine and never tested as text.
    if (info.Target != nullptr) {
        RoutineComment(info.Target, out);
        return;
    }
    uint32_t candidate = 0;
    bool follow = false;
    // A 32-bit displacement in a memory operand may be the address of data or code.
    if (d.hasModRm && d.mod != 3 && d.dispSize == 4) {
        candidate = static_cast<uint32_t>(d.disp);
    } else if (d.immSize == 4 && !(d.flags & kFlagRelative)) {
        candidate = static_cast<uint32_t>(d.imm);
        follow = !d.hasModRm && (d.flags & kFlagShowSize);
    }
    ModuleImage image;
    if (!InsideModule(candidate, image)) {
        return;
    }
    if (follow) {
        uint32_t value = 0;
        ModuleImage valueImage;
        // The stored pointer is used only when it is readable and also lies inside a module;
        // otherwise the offset itself is described.
        if (TryRead(Ptr<void>(candidate), &value, 4, nullptr) && InsideModule(value, valueImage)) {
            candidate = value;
            image = valueImage;
        }
    }
    // candidate's image was already found, so it is passed along with inTargetImage true to save a
    // second query.
    RoutineComment(Ptr<void>(candidate), out, &image, true);
    // Text is tried only when no routine name was found.
    if (out.Empty()) {
        TextComment(candidate, out);
    }
}

void FormatCode(const Decoded& d, const TCodeInfo& info, LineText& s) {
    // An empty instruction range produces no text.
    if (info.This == info.Next) {
        return;
    }
    const uint32_t begin = Addr(info.This);
    if (!info.IsValid) {
        // Zero-filled, so bytes that ReadAvailable could not read are shown as 00.
        uint8_t bytes[kMaxCodeBytes] = {};
        const uint32_t count = std::min<uint32_t>(Addr(info.Next) - begin, kMaxCodeBytes);
        ReadAvailable(info.This, bytes, count, nullptr);
        // One "db" line per byte, up to 15 bytes, each with its own address and separated by CRLF.
        for (uint32_t i = 0; i < count; ++i) {
            if (i > 0) {
                s.Text("\r\n");
            }
            s.Hex(begin + i, 8);
            s.Text("   db ");
            s.Hex(bytes[i], 2);
        }
        return;
    }
    s.Hex(begin, 8);
    s.Text("   ");
    if (d.lock) {
        s.Text("lock ");
    }
    // F2 and F3 are shown as prefixes only on one-byte opcodes; on two-byte opcodes they have
    // already chosen the mnemonic form.
    if (!d.twoByte && d.repne) {
        s.Text("repne ");
    } else if (!d.twoByte && d.rep) {
        s.Text("rep ");
    }
    Mnemonic(d, s);
    // The 8-digit address and three spaces end at column 11, so operands start at column 19 after
    // a short mnemonic.
    s.PadTo(19);
    // A mnemonic that reaches column 19 still gets one space before its operands.
    if (s.Back() != ' ') {
        s.Char(' ');
    }
    Operands ops;
    CollectOperands(d, info, ops);
    for (int i = 0; i < ops.count; ++i) {
        if (i > 0) {
            s.Text(", ");
        }
        s.Text(ops.op[i].View());
    }
    Name comment;
    Comment(d, info, comment);
    if (!comment.Empty()) {
        // Comments start at column 40 at the earliest, after "  ; ".
        s.PadTo(40);
        s.Text("  ; ");
        s.Text(comment.View());
    }
}

}  // namespace

// Decodes one instruction, formats it into a line of at most 2048 characters and returns the
// decode result. The register state is passed to Decode only when useRegState is true.
TCodeInfo ParseCode(const void* code, std::string& disAsm, TRegState* regState, bool useRegState) {
    TCodeInfo info;
    Decoded d;
    Decode(code, info, d, useRegState ? regState : nullptr, nullptr);
    LineText line;
    FormatCode(d, info, line);
    disAsm.assign(line.View());
    return info;
}
