#pragma once
// Constant decoding tables of the x86 decoder, reached only through these accessors.

#include <cstdint>
#include <string_view>

namespace zun::disasm {

// Flag word bits of the opcode tables.
enum : uint16_t {
    kFlagInvalid = 0xFFFF,
    kFlagRegKind = 0x0007,
    kFlagModRm = 0x0038,
    kFlagGroup = 0x0008,
    kFlagRegSize66 = 0x0040,
    kFlagRmSize66 = 0x0080,
    kFlagShowSize = 0x0100,
    kFlagSwap = 0x0200,
    kFlagImm = 0x0C00,
    kFlagImm8 = 0x0400,
    kFlagImm16 = 0x0800,
    kFlagImmOpSize = 0x0C00,
    kFlagRelative = 0x1000,
    kFlagWrites = 0xE000,
};

uint16_t OneByteFlags(uint8_t opcode);
uint16_t TwoByteFlags(uint8_t opcode);
// Group opcodes F6, F7, D8-DF: the flag word chosen by the ModR/M reg field; false for other opcodes.
bool GroupFlags(uint8_t opcode, int regField, bool registerForm, uint16_t& flags);

// 1-based index into the mnemonic list, 0 = none.
int OneByteMnemonic(uint8_t opcode);
int TwoByteMnemonic(uint8_t opcode);
int MnemonicCount();
// Template text of a mnemonic (with %cc, %seg, PS, "/", "|", ":" forms); empty for index 0.
std::string_view MnemonicTemplate(int index);

// size 1, 2 or 4; number 0-7 in encoding order.
const char* RegisterName(int size, int number);
// 0 = es ... 5 = gs.
const char* SegmentName(int number);
std::string_view ConditionName(int condition);
// Empty for a suffix byte that is not a 3DNow! instruction.
std::string_view ThreeDNowName(uint8_t suffix);

}  // namespace zun::disasm
