// Decoding of single instructions: lengths, validity, targets, register state.
#include <gtest/gtest.h>

#include <random>

#include "TestCode.h"
#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/inspect/zunDisAsmTables.h"

namespace {

uint32_t A(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

struct LengthCase {
    const char* bytes;
    int length;  // bytes consumed
    bool valid;
};

// Lengths and validity over the prefix, ModR/M, SIB, displacement and immediate paths.
TEST(Decoder, LengthsAndValidity) {
    TestCode code;
    ASSERT_TRUE(code.Ok());
    const LengthCase cases[] = {
        {"90", 1, true},
        {"c3", 1, true},
        {"c2 08 00", 3, true},
        {"55", 1, true},
        {"8b ec", 2, true},
        {"8b 45 08", 3, true},
        {"8b 85 00 01 00 00", 6, true},
        {"8b 04 24", 3, true},              // SIB, esp base
        {"8b 44 24 04", 4, true},           // SIB + disp8
        {"8b 04 8d 00 10 40 00", 7, true},  // SIB without base: disp32
        {"8b 05 00 10 40 00", 6, true},     // [disp32]
        {"66 8b 07", 3, true},
        {"67 8b 07", 3, true},        // 16-bit addressing [bx]
        {"67 8b 06 34 12", 5, true},  // [disp16]
        {"67 8b 47 10", 4, true},     // [bx+disp8]
        {"67 8b 87 34 12", 5, true},  // [bx+disp16]
        {"b8 78 56 34 12", 5, true},
        {"66 b8 34 12", 4, true},
        {"c7 45 fc 01 00 00 00", 7, true},
        {"66 c7 45 fc 01 00", 6, true},
        {"81 ec 00 01 00 00", 6, true},
        {"83 ec 10", 3, true},
        {"69 c0 10 27 00 00", 6, true},
        {"6b c0 0a", 3, true},
        {"f6 45 08 01", 4, true},        // test r/m8, imm8
        {"f7 c1 00 00 01 00", 6, true},  // test r/m32, imm32
        {"f7 d8", 2, true},              // neg eax
        {"a1 00 10 40 00", 5, true},
        {"67 a1 00 10", 4, true},
        {"9a 00 10 40 00 1b 00", 7, true},  // call far ptr16:32
        {"ea 00 10 40 00 1b 00", 7, true},
        {"c8 10 00 00", 4, true},  // enter
        {"e8 00 00 00 00", 5, true},
        {"eb fe", 2, true},
        {"0f 84 00 00 00 00", 6, true},
        {"0f b6 45 08", 4, true},
        {"0f 1f 44 00 00", 5, true},  // multi-byte nop
        {"66 0f 1f 84 00 00 00 00 00", 9, true},
        {"f3 a5", 2, true},
        {"f3 0f 10 45 f8", 5, true},  // movss
        {"66 0f ef c0", 4, true},     // pxor xmm0, xmm0
        {"0f 0f c1 b4", 4, true},     // pfmul
        {"0f 0f c1 0b", 4, false},    // unlisted 3DNow! suffix
        {"ff 38", 2, false},          // FF /7
        {"ff d8", 2, false},          // FF /3 in register form
        {"8d c0", 2, false},          // lea with a register operand
        {"d9 d1", 2, false},
        {"de d9", 2, true},              // fcompp
        {"dd 5d f8", 3, true},           // fstp qword
        {"db 2d 00 10 40 00", 6, true},  // fld tbyte [disp32]
        {"0f 0b", 2, true},              // ud2
        {"0f b9 c8", 3, true},           // ud1 ecx, eax
        {"0f b9 05 00 10 40 00", 7, true},  // ud1 eax, [disp32]
        {"66 0f b9 44 24 04", 6, true},  // ud1 ax, [esp+4]
        {"0f ff 00", 2, false},          // ud0
        {"0f 71 d0 04", 4, true},        // psrlw mm0, 4
        {"0f 71 c0 04", 4, false},       // 0F 71 /0 is not an instruction
        {"0f ba e0 05", 4, true},        // bt eax, 5
        {"0f ba c0 05", 4, false},
        {"f0 0f b1 0a", 4, true},  // lock cmpxchg
        {"0f c7 0e", 3, true},     // cmpxchg8b [esi]
        {"0f c7 c8", 3, false},
        {"c4 c0", 2, false},
        {"8e e8", 2, true},  // mov gs, eax
        {"8e f0", 2, false},
        {"fe 10", 2, false},
        {"0f 20 c0", 3, true},
        {"0f 20 00", 3, false},
    };
    for (const auto& c : cases) {
        auto bytes = HexBytes(c.bytes);
        uint8_t* p = code.Put(bytes);
        TCodeInfo info = ParseCode(p);
        EXPECT_EQ(A(info.Next) - A(p), static_cast<uint32_t>(c.length)) << c.bytes;
        EXPECT_EQ(info.IsValid, c.valid) << c.bytes;
        EXPECT_EQ(info.This, p);
    }
}

TEST(Decoder, OpcodeAndModRm) {
    TestCode code;
    ASSERT_TRUE(code.Ok());
    TCodeInfo info = ParseCode(code.Put(HexBytes("0f b6 45 08")));
    EXPECT_EQ(info.Opcode, 0x0FB6);
    EXPECT_EQ(info.ModRm, 0x45);
    info = ParseCode(code.Put(HexBytes("66 f3 90")));
    EXPECT_EQ(info.Opcode, 0x90);
    EXPECT_EQ(info.ModRm, 0);
}

TEST(Decoder, NilAddressGivesEmptyRecord) {
    TCodeInfo info = ParseCode(nullptr);
    EXPECT_FALSE(info.IsValid);
    EXPECT_EQ(info.This, nullptr);
    EXPECT_EQ(info.Next, nullptr);
}

TEST(Decoder, RelativeTargets) {
    TestCode code;
    ASSERT_TRUE(code.Ok());
    uint8_t* p = code.Put(HexBytes("e8 10 00 00 00"));
    TCodeInfo info = ParseCode(p);
    EXPECT_TRUE(info.Call);
    EXPECT_FALSE(info.Jmp);
    EXPECT_TRUE(info.RelTarget);
    EXPECT_EQ(info.Target, p + 0x15);
    EXPECT_EQ(info.PTarget, p + 1);
    EXPECT_EQ(info.TargetSize, 4);
    EXPECT_TRUE(info.Enlargeable);

    p = code.Put(HexBytes("74 fe"));  // jz to itself
    info = ParseCode(p);
    EXPECT_TRUE(info.Jmp);
    EXPECT_EQ(info.Target, p);
    EXPECT_EQ(info.TargetSize, 1);
    EXPECT_TRUE(info.Enlargeable);

    p = code.Put(HexBytes("0f 85 f0 ff ff ff"));
    info = ParseCode(p);
    EXPECT_TRUE(info.Jmp);
    EXPECT_EQ(info.Target, p + 6 - 16);

    for (const char* loop : {"e0 10", "e1 10", "e2 10", "e3 10"}) {
        p = code.Put(HexBytes(loop));
        info = ParseCode(p);
        EXPECT_TRUE(info.Jmp) << loop;
        EXPECT_FALSE(info.Enlargeable) << loop;
        EXPECT_EQ(info.Target, p + 0x12) << loop;
    }
}

TEST(Decoder, CallToNextIsNotACall) {
    TestCode code;
    ASSERT_TRUE(code.Ok());
    TCodeInfo info = ParseCode(code.Put(HexBytes("e8 00 00 00 00")));
    EXPECT_TRUE(info.IsValid);
    EXPECT_FALSE(info.Call);
    EXPECT_EQ(info.Target, nullptr);
    EXPECT_EQ(info.PTarget, nullptr);
    EXPECT_EQ(info.TargetSize, 0);
    EXPECT_FALSE(info.Enlargeable);
    EXPECT_TRUE(info.RelTarget);
}

TEST(Decoder, SixteenBitRelativeJump) {
    TestCode code;
    ASSERT_TRUE(code.Ok());
    uint8_t* p = code.Put(HexBytes("66 e9 10 00"));
    TCodeInfo info = ParseCode(p);
    EXPECT_EQ(A(info.Next) - A(p), 4u);
    EXPECT_TRUE(info.Jmp);
    EXPECT_EQ(info.TargetSize, 2);
    // The instruction pointer is cut to 16 bits.
    EXPECT_EQ(A(info.Target), (A(p) + 4 + 0x10) & 0xFFFF);
}

TEST(Decoder, IndirectThroughCell) {
    TestCode code;
    ASSERT_TRUE(code.Ok());
    static void* cell = reinterpret_cast<void*>(0x12345678);
    const uint32_t cellAddr = A(&cell);
    std::vector<uint8_t> bytes = {0xFF, 0x25};
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(cellAddr >> (8 * i)));
    uint8_t* p = code.Put(bytes);
    TCodeInfo info = ParseCode(p);
    EXPECT_TRUE(info.IsValid);
    EXPECT_TRUE(info.Jmp);
    EXPECT_EQ(info.PPTarget, reinterpret_cast<void***>(p + 2));
    EXPECT_EQ(info.Target, cell);
    EXPECT_EQ(info.TargetSize, 4);
    EXPECT_TRUE(info.Enlargeable);

    bytes[1] = 0x15;  // call [cell]
    info = ParseCode(code.Put(bytes));
    EXPECT_TRUE(info.Call);
    EXPECT_EQ(info.Target, cell);

    // A cell in the inaccessible page: invalid.
    const uint32_t bad = A(code.Base()) + 0x1000;
    for (int i = 0; i < 4; ++i)
        bytes[2 + i] = static_cast<uint8_t>(bad >> (8 * i));
    info = ParseCode(code.Put(bytes));
    EXPECT_FALSE(info.IsValid);
    EXPECT_EQ(info.Target, nullptr);

    // With a segment prefix nothing is read.
    bytes.insert(bytes.begin(), 0x64);
    info = ParseCode(code.Put(bytes));
    EXPECT_TRUE(info.IsValid);
    EXPECT_TRUE(info.Call);
    EXPECT_EQ(info.Target, nullptr);
}

TEST(Decoder, RegisterStateTargets) {
    TestCode code;
    ASSERT_TRUE(code.Ok());
    static void* cell = reinterpret_cast<void*>(0x11223344);
    const uint32_t cellAddr = A(&cell);
    // mov eax, &cell ; call [eax] ; mov edx, 0x12345678 ; call edx ; mov ecx, edx ; call ecx
    std::vector<uint8_t> bytes = {0xB8};
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(cellAddr >> (8 * i)));
    for (uint8_t b : HexBytes("ff 10 ba 78 56 34 12 ff d2 8b ca ff d1 31 c9 ff d1"))
        bytes.push_back(b);
    uint8_t* p = code.Put(bytes);
    TRegState rs = {};
    TCodeInfo info = ParseCode(p, &rs, true, nullptr);
    EXPECT_EQ(rs.Regs[0], p + 1);
    info = ParseCode(info.Next, &rs, true, nullptr);  // call [eax]
    EXPECT_TRUE(info.Call);
    EXPECT_EQ(info.PPTarget, reinterpret_cast<void***>(p + 1));
    EXPECT_EQ(info.Target, cell);
    EXPECT_EQ(rs.Regs[0], p + 1);
    info = ParseCode(info.Next, &rs, true, nullptr);  // mov edx, imm
    EXPECT_EQ(rs.Regs[2], p + 8);
    info = ParseCode(info.Next, &rs, true, nullptr);  // call edx
    EXPECT_EQ(info.PTarget, p + 8);
    EXPECT_EQ(A(info.Target), 0x12345678u);
    info = ParseCode(info.Next, &rs, true, nullptr);  // mov ecx, edx copies the source
    EXPECT_EQ(rs.Regs[1], p + 8);
    info = ParseCode(info.Next, &rs, true, nullptr);  // call ecx
    EXPECT_EQ(A(info.Target), 0x12345678u);
    info = ParseCode(info.Next, &rs, true, nullptr);  // xor ecx, ecx clears
    EXPECT_EQ(rs.Regs[1], nullptr);
    info = ParseCode(info.Next, &rs, true, nullptr);  // call ecx: unknown
    EXPECT_TRUE(info.Call);
    EXPECT_EQ(info.Target, nullptr);
}

struct WriteCase {
    const char* bytes;
    int reg;  // register that must become unknown
};

// Every instruction that writes a tracked register makes it unknown, including the corrected table rows.
TEST(Decoder, RegisterStateWrites) {
    TestCode code;
    ASSERT_TRUE(code.Ok());
    const WriteCase cases[] = {
        {"8f c1", 1},                // pop ecx through r/m
        {"d6", 0},                   // salc writes al
        {"0f 50 d1", 2},             // movmskps edx, xmm1
        {"8a e1", 0},                // mov ah, cl: ah lives in eax
        {"b4 01", 0},                // mov ah, 1
        {"01 c3", 3},                // add ebx, eax
        {"03 d8", 3},                // add ebx, eax
        {"f3 a4", 1},                // rep movsb clears ecx
        {"f3 a4", 6},    {"99", 2},  // cdq
        {"f7 e1", 2},                // mul ecx
        {"0f a2", 3},                // cpuid
        {"0f 31", 2},                // rdtsc
        {"c9", 5},                   // leave
        {"e2 fe", 1},                // loop
        {"61", 7},                   // popad
        {"83 c6 04", 6},             // add esi, 4
        {"ff c7", 7},                // inc edi
        {"0f b6 c8", 1},             // movzx ecx, al
        {"87 d9", 3},                // xchg ecx, ebx
        {"93", 3},                   // xchg eax, ebx
        {"5e", 6},                   // pop esi
        {"8d 70 04", 6},             // lea esi, [eax+4]
        {"0f 7e c6", 6},             // movd esi, mm0
    };
    uint8_t dummy[4] = {};
    for (const auto& c : cases) {
        TRegState rs;
        for (auto& r : rs.Regs)
            r = dummy;
        ParseCode(code.Put(HexBytes(c.bytes)), &rs, true, nullptr);
        EXPECT_EQ(rs.Regs[c.reg], nullptr) << c.bytes;
    }
    // Comparisons and stores to memory leave registers alone.
    for (const char* keep : {"39 c1", "85 c0", "89 45 fc", "83 f9 05", "50", "f2 0f 10 c1"}) {
        TRegState rs;
        for (auto& r : rs.Regs)
            r = dummy;
        ParseCode(code.Put(HexBytes(keep)), &rs, true, nullptr);
        for (int i = 0; i < 8; ++i)
            EXPECT_EQ(rs.Regs[i], dummy) << keep << " reg " << i;
    }
}

TEST(Decoder, FaultsAtEndOfReadableMemory) {
    TestCode code;
    ASSERT_TRUE(code.Ok());
    // Prefixes only, up to the inaccessible page.
    uint8_t* p = code.PutAtEnd(HexBytes("66 66 66 f3"));
    TCodeInfo info = ParseCode(p);
    EXPECT_FALSE(info.IsValid);
    EXPECT_EQ(info.Next, p + 4);
    // An instruction cut by the page end.
    p = code.PutAtEnd(HexBytes("e8 00 00"));
    info = ParseCode(p);
    EXPECT_FALSE(info.IsValid);
    EXPECT_EQ(info.Next, p + 3);
    // Code in an inaccessible page.
    info = ParseCode(code.Base() + 0x1000);
    EXPECT_FALSE(info.IsValid);
    EXPECT_EQ(info.Next, info.This);
}

TEST(Decoder, FifteenByteLimit) {
    TestCode code;
    ASSERT_TRUE(code.Ok());
    std::vector<uint8_t> bytes(14, 0x66);
    bytes.push_back(0x90);
    TCodeInfo info = ParseCode(code.Put(bytes));
    EXPECT_TRUE(info.IsValid);
    EXPECT_EQ(A(info.Next) - A(info.This), 15u);
    bytes.insert(bytes.begin(), 0x66);
    info = ParseCode(code.Put(bytes));
    EXPECT_FALSE(info.IsValid);
    EXPECT_EQ(A(info.Next) - A(info.This), 15u);
}

// Random bytes: no crash, every length within 1..15, and the same result twice.
TEST(Decoder, RandomBytes) {
    TestCode code;
    ASSERT_TRUE(code.Ok());
    std::mt19937 rng(12345);
    std::string text;
    for (int round = 0; round < 200; ++round) {
        std::vector<uint8_t> bytes(0x1000);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rng());
        code.Put(bytes);
        uint8_t* p = code.Base();
        for (int i = 0; i < 2000; ++i) {
            uint8_t* at = code.Base() + (rng() % 0x1000);
            TRegState rs = {};
            TCodeInfo a = ParseCode(at, text, &rs, true);
            const uint32_t len = A(a.Next) - A(a.This);
            ASSERT_GE(len, 1u);
            ASSERT_LE(len, 15u);
            TCodeInfo b = ParseCode(at);
            ASSERT_EQ(a.Next, b.Next);
            ASSERT_EQ(a.IsValid, b.IsValid);
            if (a.IsValid) {
                ASSERT_FALSE(text.empty());
            }
        }
        (void)p;
    }
}

}  // namespace

namespace {

// The analyser and listing over random bytes: they end, and what they claim lies in the readable page.
TEST(Analyser, RandomBytes) {
    TestCode code;
    ASSERT_TRUE(code.Ok());
    std::mt19937 rng(777);
    for (int round = 0; round < 2000; ++round) {
        std::vector<uint8_t> bytes(0x1000);
        for (auto& b : bytes)
            b = static_cast<uint8_t>(rng());
        code.Put(bytes);
        uint8_t* entry = code.Base() + (rng() % 0x800);
        std::wstring text;
        TFunctionInfo fi = ParseFunctionEx(entry, text, entry, 10, true);
        for (const TCodeArea& a : fi.CodeAreas) {
            ASSERT_GE(A(a.AreaBegin), A(code.Base()));
            if (a.AreaEnd != nullptr) {
                ASSERT_LT(A(a.AreaEnd), A(code.Base()) + 0x1000);
            }
        }
        if (fi.IsValid) {
            ASSERT_LE(fi.CodeLen, 0x1000);
        }
    }
}

}  // namespace
