// The text form of one instruction (mnemonic, operands, comments) and the routine names it shows.
#include "zunExcept/inspect/zunDisAsm.h"

#include <string_view>
#include <vector>

#include "zunExcept/inspect/zunDisAsmDecoded.h"
#include "zunExcept/inspect/zunDisAsmTables.h"

using namespace zun::disasm;

// ---- routine names -----------------------------------------------------------------------------------------

TProcNameCallback ProcNameCallback = nullptr;
TLineCallback LineCallback = nullptr;

namespace zun::disasm {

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

}  // namespace zun::disasm

namespace {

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

// Sizes of the reg and r/m operands where an opcode's prefixes change them; swap is cleared for the forms that
// keep the destination first.
void AdjustTwoByteSizes(const Decoded& d, int& regSize, int& rmSize, bool& swap) {
    const bool f2f3 = d.repne || d.rep;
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

// The reg operand (when the opcode has one) and the r/m operand of a ModR/M form.
void ModRmOperands(const Decoded& d, std::vector<std::string>& ops, bool& swap) {
    const uint16_t f = d.flags;
    const int kind = f & kFlagRegKind;
    int regSize = RegKindSize(d, kind);
    int rmSize = RmOperandSize(f);
    if ((f & kFlagRmSize66) && d.opSize == 2) {
        rmSize = rmSize == 8 ? 16 : (rmSize == 4 ? 2 : rmSize);
    }
    if (d.twoByte) {
        AdjustTwoByteSizes(d, regSize, rmSize, swap);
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
}

// The register operands that an opcode without a ModR/M byte implies or encodes in its low bits.
void ImpliedOperands(const Decoded& d, std::vector<std::string>& ops) {
    const uint16_t f = d.flags;
    switch (f & kFlagRegKind) {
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

// The immediate operand: a far pointer, enter's two operands, a branch distance with its target, a memory
// offset, a signed or an unsigned number.
std::string ImmediateText(const Decoded& d, const TCodeInfo& info) {
    const uint16_t f = d.flags;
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
        imm = "[" + UnsignedNumber(d.immSize == 2 ? static_cast<uint16_t>(d.imm) : static_cast<uint32_t>(d.imm)) + "]";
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
    return imm;
}

std::vector<std::string> Operands(const Decoded& d, const TCodeInfo& info) {
    std::vector<std::string> ops;
    const uint16_t f = d.flags;
    // Group register forms without an operand (fchs, fnstsw ax, ...) and the fences have only a ModR/M byte.
    const bool rmOperand = d.hasModRm && (f & kFlagModRm) != 0 && !(d.twoByte && d.op == 0xAE && d.mod == 3);
    bool swap = (f & kFlagSwap) != 0;
    if (d.hasModRm && !rmOperand) {
        // nothing
    } else if (d.hasModRm) {
        ModRmOperands(d, ops, swap);
    } else {
        ImpliedOperands(d, ops);
    }
    if (d.immSize != 0 && !(d.twoByte && d.op == 0x0F)) {
        ops.push_back(ImmediateText(d, info));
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
