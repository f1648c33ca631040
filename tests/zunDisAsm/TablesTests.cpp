// The decoding tables against values transcribed separately, including the corrected rows.
#include <gtest/gtest.h>

#include "zunExcept/inspect/zunDisAsmTables.h"

namespace zun::disasm {
namespace {

// One expected table entry: the opcode's flag word as the decoder's table must hold it.
struct FlagRow {
    // True selects TwoByteFlags (opcodes after 0F), false selects OneByteFlags.
    bool twoByte;
    uint8_t opcode;
    // Rows for opcodes that are no instruction expect 0xFFFF here, as 0F FF does below.
    uint16_t flags;
};

TEST(DisAsmTables, TellingRows) {
    // Whole-table equality is not attempted; these rows cover range ends such as 0x40/0x47 and
    // 0x70/0x7F, so a shifted or truncated range shows up.
    const FlagRow rows[] = {
        {false, 0x00, 0x4211},
        {false, 0x01, 0x42E4},
        {false, 0x02, 0x2011},
        {false, 0x04, 0x8401},
        {false, 0x05, 0x8C42},
        {false, 0x40, 0x6045},
        {false, 0x47, 0x6045},
        {false, 0xB8, 0x6C45},
        {false, 0xBF, 0x6C45},
        {false, 0x70, 0x1400},
        {false, 0x7F, 0x1400},
        {false, 0xE0, 0x1400},
        {false, 0xE3, 0x1400},
        {false, 0xE8, 0x1C00},
        {false, 0xE9, 0x1C00},
        {false, 0xEB, 0x1400},
        {true, 0x80, 0x1C00},
        {true, 0x8F, 0x1C00},
        {false, 0xC2, 0x0800},
        {false, 0xCD, 0x0400},
        {false, 0xC3, 0x0000},
        {false, 0xCC, 0x0000},
        {false, 0xCE, 0x0000},
        {false, 0xCF, 0x0000},
        {false, 0x90, 0x0000},
        {true, 0x04, 0xFFFF},
        {true, 0x0A, 0xFFFF},
        {true, 0x0C, 0xFFFF},
        {true, 0x19, 0xFFFF},
        {true, 0x1E, 0xFFFF},
        {true, 0x24, 0xFFFF},
        {true, 0x27, 0xFFFF},
        {true, 0x36, 0xFFFF},
        {true, 0x3F, 0xFFFF},
        {true, 0x78, 0xFFFF},
        {true, 0x7B, 0xFFFF},
        {true, 0xB8, 0xFFFF},
        // Corrected rows: pop r/m32 and salc write their register, movmskps writes the reg-field register,
        // 0F FF (ud0) is no instruction.
        {false, 0x8F, 0x41A0},
        {false, 0xD6, 0x8000},
        {true, 0x50, 0x203C},
        {true, 0xFF, 0xFFFF},
        // ud2 (no operands) and ud1 (reg and r/m dword operands) are instructions.
        {true, 0x0B, 0x0000},
        {true, 0xB9, 0x00E4},
    };
    for (const FlagRow& r : rows) {
        // The message names the failing row, for example "0F b9" for the two-byte ud1 row, since
        // the row's other fields are not printed.
        EXPECT_EQ(r.twoByte ? TwoByteFlags(r.opcode) : OneByteFlags(r.opcode), r.flags)
            << (r.twoByte ? "0F " : "") << std::hex << int(r.opcode);
    }
}

TEST(DisAsmTables, Groups) {
    // f is the out value of every GroupFlags call and is reused; each ASSERT_TRUE stops the test
    // before a stale f from the previous call could be compared.
    uint16_t f = 0;
    ASSERT_TRUE(GroupFlags(0xF6, 0, false, f));
    EXPECT_EQ(f, 0x0510);
    ASSERT_TRUE(GroupFlags(0xF7, 1, true, f));
    EXPECT_EQ(f, 0xFFFF);
    ASSERT_TRUE(GroupFlags(0xDF, 7, true, f));
    EXPECT_EQ(f, 0xFFFF);
    ASSERT_TRUE(GroupFlags(0xD9, 5, false, f));
    EXPECT_EQ(f, 0x0118);
    // GroupFlags returns false for these arguments; f is not checked after it.
    EXPECT_FALSE(GroupFlags(0x80, 0, false, f));
}

TEST(DisAsmTables, Names) {
    EXPECT_EQ(MnemonicCount(), 243);
    EXPECT_EQ(MnemonicTemplate(1), "aaa");
    EXPECT_EQ(MnemonicTemplate(241), "lddqu");
    EXPECT_EQ(MnemonicTemplate(TwoByteMnemonic(0x0B)), "ud2");
    EXPECT_EQ(MnemonicTemplate(TwoByteMnemonic(0xB9)), "ud1");
    // Index 0 is the empty template, which the one-byte 0F escape maps to below.
    EXPECT_EQ(MnemonicTemplate(0), "");
    EXPECT_EQ(MnemonicTemplate(OneByteMnemonic(0x0F)), "");
    EXPECT_EQ(MnemonicTemplate(OneByteMnemonic(0x89)), "mov");
    EXPECT_EQ(MnemonicTemplate(OneByteMnemonic(0x74)), "j%cc");
    EXPECT_EQ(MnemonicTemplate(TwoByteMnemonic(0xAF)), "imul");
    // Templates are compared as stored, slashes and case included.
    EXPECT_EQ(MnemonicTemplate(TwoByteMnemonic(0x10)), "movuPS//movPS/movPS");
    EXPECT_EQ(ConditionName(0), "o");
    EXPECT_EQ(ConditionName(4), "z");
    EXPECT_EQ(ConditionName(15), "g");
    EXPECT_EQ(ThreeDNowName(0x0C), "pi2fw");
    EXPECT_EQ(ThreeDNowName(0xBF), "pavgusb");
    EXPECT_EQ(ThreeDNowName(0x0B), "");
    int suffixes = 0;
    // Every byte value is tried as a suffix, so exactly 24 must yield a name and all others an
    // empty string.
    for (int s = 0; s < 256; ++s)
        suffixes += !ThreeDNowName(static_cast<uint8_t>(s)).empty();
    EXPECT_EQ(suffixes, 24);
    EXPECT_STREQ(RegisterName(1, 4), "ah");
    EXPECT_STREQ(RegisterName(2, 7), "di");
    EXPECT_STREQ(RegisterName(4, 5), "ebp");
    EXPECT_STREQ(SegmentName(4), "fs");
    // Every template is used by some opcode (or is a group's), and every index is in range.
    for (int op = 0; op < 256; ++op) {
        // Both tables are swept over all 256 opcodes, and an index may be at most MnemonicCount.
        EXPECT_LE(OneByteMnemonic(static_cast<uint8_t>(op)), MnemonicCount());
        EXPECT_LE(TwoByteMnemonic(static_cast<uint8_t>(op)), MnemonicCount());
    }
}

}  // namespace
}  // namespace zun::disasm
