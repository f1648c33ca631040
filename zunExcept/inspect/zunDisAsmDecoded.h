#pragma once
// Private to the inspection sources: the decoded form of one instruction beside TCodeInfo, and the helpers the
// reader, decoder, text form, analyser and listing share. Like the public API, nothing here faults or raises.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

struct TCodeInfo;
struct TRegState;
struct TTryRead;

namespace zun::disasm {

inline uint32_t Addr(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

template <typename T>
T* Ptr(uint32_t a) {
    return reinterpret_cast<T*>(static_cast<uintptr_t>(a));
}

// Lower-case hexadecimal without "$", at least digits digits (at most 16), into out; returns the length.
inline size_t HexDigits(uint32_t value, int digits, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    char rev[8];
    int n = 0;
    do {
        rev[n++] = kDigits[value & 15];
        value >>= 4;
    } while (value != 0);
    size_t k = 0;
    for (int i = n; i < digits && k < 8; ++i) {
        out[k++] = '0';
    }
    while (n > 0) {
        out[k++] = rev[--n];
    }
    return k;
}

// The same as a string.
inline std::string Hex(uint32_t value, int digits) {
    char buf[16];
    return std::string(buf, HexDigits(value, digits, buf));
}

inline void PadTo(std::string& s, size_t n) {
    if (s.size() < n) {
        s.append(n - s.size(), ' ');
    }
}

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

// ---- decoder (zunDisAsm.cpp) ----

// Decodes one instruction into info and d, reading at most 15 bytes fault-free; info.Next == info.This when
// nothing could be read. rs (may be nil) supplies indirect targets and is updated; pointer cells are read through
// the snapshot tryRead (may be nil).
void Decode(const void* code, TCodeInfo& info, Decoded& d, TRegState* rs, const std::vector<TTryRead>* tryRead);
// Size in bytes of the ModR/M operand that an opcode's flag word names (4 when it names none).
int RmOperandSize(uint16_t flags);

// ---- fault-free reader (zunDisAsmTryRead.cpp) ----

// Readability class of a VirtualQuery region: 2 readable, 1 execute-only, 0 none.
int RegionClass(const MEMORY_BASIC_INFORMATION& mbi);
// Copies up to size bytes, stopping before the first byte that cannot be read; returns how many it copied. With a
// snapshot the readability comes from the snapshot alone (no system call); without, from VirtualQuery and the one
// readable region it keeps. Every copy is guarded.
uint32_t ReadAvailable(const void* address, void* destination, uint32_t size, const std::vector<TTryRead>* snapshot);

// ---- module images (zunDisAsmText.cpp) ----

struct ModuleImage {
    uint32_t base = 0;
    uint32_t size = 0;
};

// The PE image that holds an address, read fault-free; false when the address is in no image.
bool ImageOf(const void* address, ModuleImage& image);
// The export name of exactly this address, bounded by the image size; "" when it has none.
std::string ExportNameOf(uint32_t base, uint32_t address);
// The same into name (at most cap - 1 characters, no terminator), allocating nothing; returns its length.
size_t ExportNameInto(uint32_t base, uint32_t address, char* name, size_t cap);

}  // namespace zun::disasm
