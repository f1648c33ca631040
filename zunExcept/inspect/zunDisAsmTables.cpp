// Decoding tables of the x86 instruction decoder. Transcribed data: edit with care, checked by DisAsmTablesTest.
#include "zunExcept/inspect/zunDisAsmTables.h"

namespace zun::disasm {
namespace {

// clang-format off
// One flag word per opcode byte. Corrections against the original tables are marked in DisAsmTablesTest.
constexpr uint16_t kOneByteFlags[256] = {
    0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x0000, 0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x0000,  // 00
    0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x0000, 0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x0000,  // 10
    0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x8000, 0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x8000,  // 20
    0x4211, 0x42E4, 0x2011, 0x20E4, 0x8401, 0x8C42, 0x0000, 0x8000, 0x0211, 0x02E4, 0x0011, 0x00E4, 0x0401, 0x0C42, 0x0000, 0x8000,  // 30
    0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045,  // 40
    0x0045, 0x0045, 0x0045, 0x0045, 0x0045, 0x0045, 0x0045, 0x0045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045, 0x6045,  // 50
    0x0000, 0x8000, 0x00E4, 0x421A, 0x0000, 0x0000, 0x0000, 0x0000, 0x0C00, 0x2CE4, 0x0400, 0x24E4, 0x0000, 0x0000, 0x0000, 0x0000,  // 60
    0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400, 0x1400,  // 70
    0x0510, 0x0DA0, 0x0510, 0x05A0, 0x0211, 0x02E4, 0xA011, 0xA0E4, 0x4211, 0x42E4, 0x2011, 0x20E4, 0x42E3, 0x20E4, 0x01DB, 0x41A0,  // 80
    0x0000, 0xE046, 0xE046, 0xE046, 0xE046, 0xE046, 0xE046, 0xE046, 0x8000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x8000,  // 90
    0x8101, 0x8142, 0x0301, 0x0342, 0x0000, 0x0000, 0x0000, 0x0000, 0x0401, 0x0C42, 0x0000, 0x0000, 0x8000, 0x8000, 0x0000, 0x0000,  // A0
    0x6404, 0x6404, 0x6404, 0x6404, 0x6404, 0x6404, 0x6404, 0x6404, 0x6C45, 0x6C45, 0x6C45, 0x6C45, 0x6C45, 0x6C45, 0x6C45, 0x6C45,  // B0
    0x4510, 0x45A0, 0x0800, 0x0000, 0x20E4, 0x20E4, 0x4510, 0x4DA0, 0x0000, 0x0000, 0x0800, 0x0000, 0x0000, 0x0400, 0x0000, 0x0000,  // C0
    0x4110, 0x41A0, 0x4110, 0x41A0, 0x8400, 0x8400, 0x8000, 0x8000, 0x0008, 0x0008, 0x0008, 0x0008, 0x0008, 0x0008, 0x0008, 0x0008,  // D0
    0x1400, 0x1400, 0x1400, 0x1400, 0x8401, 0x8442, 0x0601, 0x0642, 0x1C00, 0x1C00, 0x0000, 0x1400, 0x8007, 0x8047, 0x0207, 0x0247,  // E0
    0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0008, 0x0008, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0x4110, 0x01A0,  // F0
};

// Flag words for opcode bytes that follow 0x0F, indexed by that second byte and read through
// TwoByteFlags; 0xFFFF entries equal kFlagInvalid from the header. The table must stay at 256
// entries so that any uint8_t index is in range.
constexpr uint16_t kTwoByteFlags[256] = {
    0x0118, 0x0018, 0x20E4, 0x20E4, 0xFFFF, 0x0000, 0x0000, 0x0000, 0x0000, 0x0000, 0xFFFF, 0x0000, 0xFFFF, 0x0110, 0x0000, 0x052D,  // 00
    0x003F, 0x023F, 0x003F, 0x023F, 0x003F, 0x003F, 0x003F, 0x023F, 0x0110, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x0120,  // 10
    0x4223, 0x4223, 0x0023, 0x0023, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x003F, 0x023F, 0x002F, 0x023F, 0x003D, 0x003D, 0x003F, 0x003F,  // 20
    0x0000, 0x8000, 0x8000, 0x8000, 0x0000, 0x0000, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF,  // 30
    0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4, 0x20E4,  // 40
    0x203C, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F, 0x003F,  // 50
    0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x0065, 0x00ED,  // 60
    0x04ED, 0x04A8, 0x04A8, 0x04A8, 0x00ED, 0x00ED, 0x00ED, 0x0000, 0xFFFF, 0xFFFF, 0xFFFF, 0xFFFF, 0x00FF, 0x00FF, 0x0265, 0x02ED,  // 70
    0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00, 0x1C00,  // 80
    0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110, 0x4110,  // 90
    0x0000, 0x0000, 0x8000, 0x02E4, 0x47E4, 0x43E4, 0xC211, 0xC2E4, 0x0000, 0x0000, 0x0000, 0x42E4, 0x47E4, 0x43E4, 0x0020, 0x20E4,  // A0
    0xC211, 0xC2E4, 0x20E4, 0x42E4, 0x20E4, 0x20E4, 0x2154, 0x215C, 0xFFFF, 0x00E4, 0x05A0, 0x42E4, 0x20E4, 0x20E4, 0x2154, 0x215C,  // B0
    0xA211, 0xA2E4, 0x043F, 0x0224, 0x0465, 0x24AC, 0x043F, 0x8128, 0x6005, 0x6005, 0x6005, 0x6005, 0x6005, 0x6005, 0x6005, 0x6005,  // C0
    0x00FF, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x02ED, 0x20AC, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED,  // D0
    0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x003F, 0x02ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED,  // E0
    0x003F, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0x00ED, 0xFFFF,  // F0
};

// One group opcode whose flag word depends on the ModR/M reg field rather than on the opcode byte
// alone.
struct GroupRow {
    // Opcode byte that GroupFlags compares against; the first row with a matching byte wins.
    uint8_t opcode;
    // Flag words for the memory form, indexed by reg field 0-7.
    uint16_t memory[8];
    // Flag words for the register form, indexed the same way; GroupFlags picks this array when its
    // registerForm argument is true.
    uint16_t registerForm[8];
};

// Ten rows searched linearly by GroupFlags; an opcode missing here makes GroupFlags return false
// and leaves its output untouched. 0xFFFF cells mark reg values that are kFlagInvalid for that
// form.
constexpr GroupRow kGroups[10] = {
    {0xF6, {0x0510, 0xFFFF, 0x4110, 0x4110, 0x8110, 0x8110, 0x8110, 0x8110},
     {0x0510, 0xFFFF, 0x4110, 0x4110, 0x8110, 0x8110, 0x8110, 0x8110}},
    {0xF7, {0x0DA0, 0xFFFF, 0x41A0, 0x41A0, 0x81A0, 0x81A0, 0x81A0, 0x81A0},
     {0x0DA0, 0xFFFF, 0x41A0, 0x41A0, 0x81A0, 0x81A0, 0x81A0, 0x81A0}},
    {0xD8, {0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120},
     {0x0036, 0x0036, 0x0030, 0x0030, 0x0036, 0x0036, 0x0036, 0x0036}},
    {0xD9, {0x0120, 0xFFFF, 0x0120, 0x0120, 0x0110, 0x0118, 0x0110, 0x0118},
     {0x0030, 0x0030, 0x0000, 0x0030, 0x0000, 0x0000, 0x0000, 0x0000}},
    {0xDA, {0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120, 0x0120},
     {0x0036, 0x0036, 0x0036, 0x0036, 0xFFFF, 0x0000, 0xFFFF, 0xFFFF}},
    {0xDB, {0x0120, 0x0120, 0x0120, 0x0120, 0xFFFF, 0x0130, 0xFFFF, 0x0130},
     {0x0036, 0x0036, 0x0036, 0x0036, 0x0000, 0x0036, 0x0036, 0xFFFF}},
    {0xDC, {0x0128, 0x0128, 0x0128, 0x0128, 0x0128, 0x0128, 0x0128, 0x0128},
     {0x0236, 0x0236, 0x0030, 0x0030, 0x0236, 0x0236, 0x0236, 0x0236}},
    {0xDD, {0x0128, 0x0128, 0x0128, 0x0128, 0x0110, 0xFFFF, 0x0110, 0x0118},
     {0x0030, 0x0030, 0x0030, 0x0030, 0x0030, 0x0030, 0xFFFF, 0xFFFF}},
    {0xDE, {0x0118, 0x0118, 0x0118, 0x0118, 0x0118, 0x0118, 0x0118, 0x0118},
     {0x0236, 0x0236, 0x0030, 0x0236, 0x0236, 0x0236, 0x0236, 0x0236}},
    {0xDF, {0x0118, 0x0118, 0x0118, 0x0118, 0x0130, 0x0128, 0x0130, 0x0128},
     {0x0030, 0x0030, 0x0030, 0x0030, 0x0000, 0x0036, 0x0036, 0xFFFF}},
};

// 1-based indexes into kMnemonics, 0 = none.
constexpr uint8_t kOneByteMnemonic[256] = {
      6,   6,   6,   6,   6,   6, 195, 192,  87,  87,  87,  87,  87,  87, 195,   0,  // 00
      5,   5,   5,   5,   5,   5, 195, 192, 162, 162, 162, 162, 162, 162, 195, 192,  // 10
      8,   8,   8,   8,   8,   8,   0,  36, 173, 173, 173, 173, 173, 173,   0,  37,  // 20
    188, 188, 188, 188, 188, 188,   0,   1,  26,  26,  26,  26,  26,  26,   0,   4,  // 30
     46,  46,  46,  46,  46,  46,  46,  46,  38,  38,  38,  38,  38,  38,  38,  38,  // 40
    151, 151, 151, 151, 151, 151, 151, 151, 124, 124, 124, 124, 124, 124, 124, 124,  // 50
    196, 193,  11,  10,   0,   0,   0,   0, 151,  44, 151,  44,  47, 199,  90, 198,  // 60
     54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  // 70
    222, 222, 222, 222, 178, 178, 186, 186,  74,  74,  74,  74,  74,  60,  74, 124,  // 80
     86, 186, 186, 186, 186, 186, 186, 186, 190, 191,  19, 182, 197, 194, 160,  57,  // 90
     74,  74,  74,  74,  82, 200,  28, 201, 178, 178, 172, 203,  66, 202, 163, 204,  // A0
     74,  74,  74,  74,  74,  74,  74,  74,  74,  74,  74,  74,  74,  74,  74,  74,  // B0
    224, 224, 157, 157,  62,  59,  74,  74,  41,  61, 157, 157,  49,  48,  51,  53,  // C0
    224, 224, 224, 224,   3,   2, 161, 187, 226, 231, 232, 233, 226, 234, 235, 236,  // D0
     69,  68,  67,  55,  45,  45,  89,  89,  19,  56,  56,  56,  45,  45,  89,  89,  // E0
      0,  50,   0,   0,  43,  24, 225, 225,  20, 169,  22, 171,  21, 170, 223, 223,  // F0
};

// Mnemonic indexes for the second opcode byte after 0x0F, 1-based into kMnemonics like the
// one-byte table; 0 makes MnemonicTemplate return an empty view. Entry 0x0F is 0 because Mnemonic
// names that opcode through ThreeDNowName instead.
constexpr uint8_t kTwoByteMnemonic[256] = {
    214, 213,  58,  70,   0, 175,  23,  65,  52, 183,   0, 242,   0, 211,  42,   0,  // 00
    210, 210, 227,  78, 181, 180, 228,  77, 229,   0,   0,   0,   0,   0,   0,  86,  // 10
     74,  74,  74,  74,   0,   0,   0,   0,  75,  75,  33,  81,  35,  34, 179,  31,  // 20
    184, 156, 154, 155, 176, 177,   0,   0,   0,   0,   0,   0,   0,   0,   0,   0,  // 30
     25,  25,  25,  25,  25,  25,  25,  25,  25,  25,  25,  25,  25,  25,  25,  25,  // 40
     79, 168, 159, 153, 237,   9,  88, 189,   7,  85, 220, 219, 174,  73,  39,  72,  // 50
    147, 149, 148,  92, 109, 111, 110,  93, 143, 146, 144,  91, 150, 145,  76, 209,  // 60
    212, 218, 216, 217, 106, 108, 107,  40,   0,   0,   0,   0, 239, 240, 206, 209,  // 70
     54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  54,  // 80
    164, 164, 164, 164, 164, 164, 164, 164, 164, 164, 164, 164, 164, 164, 164, 164,  // 90
    195, 192,  32,  15, 165, 165,  29,  29, 195, 192, 158,  18, 166, 166, 230,  44,  // A0
     29,  29,  71,  17,  63,  64,  84,  84,   0, 243, 215,  16,  12,  13,  83,  83,  // B0
    185, 185,  27,  80, 113, 112, 167,  30,  14,  14,  14,  14,  14,  14,  14,  14,  // C0
    238, 134, 132, 133,  96, 122, 208, 119, 140, 141, 118, 102,  99, 100, 116, 103,  // D0
    104, 131, 130, 105, 120, 121, 221, 207, 138, 139, 117, 125,  97,  98, 115, 152,  // E0
    241, 129, 127, 128, 123, 114, 126, 205, 135, 142, 136, 137,  94, 101,  95,   0,  // F0
};

// 243 templates separated by 0x01; see MnemonicTemplate for the template characters. The last two (ud2, ud1)
// follow the 241 of the original list.
constexpr char kMnemonics[] =
    "aaa"  "\x01"
    "aad"  "\x01"
    "aam"  "\x01"
    "aas"  "\x01"
    "adc"  "\x01"
    "add"  "\x01"
    "addPS"  "\x01"
    "and"  "\x01"
    "andnPS"  "\x01"
    "arpl"  "\x01"
    "bound"  "\x01"
    "bsf"  "\x01"
    "bsr"  "\x01"
    "bswap"  "\x01"
    "bt"  "\x01"
    "btc"  "\x01"
    "btr"  "\x01"
    "bts"  "\x01"
    "call"  "\x01"
    "clc"  "\x01"
    "cld"  "\x01"
    "cli"  "\x01"
    "clts"  "\x01"
    "cmc"  "\x01"
    "cmov%cc"  "\x01"
    "cmp"  "\x01"
    "cmpPS"  "\x01"
    "cmpsb"  "\x01"
    "cmpxchg"  "\x01"
    "cmpxchg8b"  "\x01"
    "comisS"  "\x01"
    "cpuid"  "\x01"
    "cvtPi2PS"  "\x01"
    "cvtPS2Pi"  "\x01"
    "cvttPS2Pi"  "\x01"
    "daa"  "\x01"
    "das"  "\x01"
    "dec"  "\x01"
    "divPS"  "\x01"
    "emms"  "\x01"
    "enter"  "\x01"
    "femms"  "\x01"
    "hlt"  "\x01"
    "imul"  "\x01"
    "in"  "\x01"
    "inc"  "\x01"
    "insb"  "\x01"
    "int"  "\x01"
    "int     3"  "\x01"
    "int01"  "\x01"
    "into"  "\x01"
    "invd"  "\x01"
    "iret"  "\x01"
    "j%cc"  "\x01"
    "jecxz"  "\x01"
    "jmp"  "\x01"
    "lahf"  "\x01"
    "lar"  "\x01"
    "lds"  "\x01"
    "lea"  "\x01"
    "leave"  "\x01"
    "les"  "\x01"
    "lfs"  "\x01"
    "lgs"  "\x01"
    "sysret"  "\x01"
    "lodsb"  "\x01"
    "loop"  "\x01"
    "loope"  "\x01"
    "loopne"  "\x01"
    "lsl"  "\x01"
    "lss"  "\x01"
    "maxPS"  "\x01"
    "minPS"  "\x01"
    "mov"  "\x01"
    "movaPS"  "\x01"
    "movd"  "\x01"
    "movhPS"  "\x01"
    "movlPS"  "\x01"
    "movmskPS"  "\x01"
    "movnti"  "\x01"
    "movntPS"  "\x01"
    "movsb"  "\x01"
    "movsx"  "\x01"
    "movzx"  "\x01"
    "mulPS"  "\x01"
    "nop"  "\x01"
    "or"  "\x01"
    "orPS"  "\x01"
    "out"  "\x01"
    "outsb"  "\x01"
    "packssdw"  "\x01"
    "packsswb"  "\x01"
    "packuswb"  "\x01"
    "paddb"  "\x01"
    "paddd"  "\x01"
    "paddq"  "\x01"
    "paddsb"  "\x01"
    "paddsw"  "\x01"
    "paddusb"  "\x01"
    "paddusw"  "\x01"
    "paddw"  "\x01"
    "pand"  "\x01"
    "pandn"  "\x01"
    "pavgb"  "\x01"
    "pavgw"  "\x01"
    "pcmpeqb"  "\x01"
    "pcmpeqd"  "\x01"
    "pcmpeqw"  "\x01"
    "pcmpgtb"  "\x01"
    "pcmpgtd"  "\x01"
    "pcmpgtw"  "\x01"
    "pextrw"  "\x01"
    "pinsrw"  "\x01"
    "pmaddwd"  "\x01"
    "pmaxsw"  "\x01"
    "pmaxub"  "\x01"
    "pminsw"  "\x01"
    "pminub"  "\x01"
    "pmovmskb"  "\x01"
    "pmulhuw"  "\x01"
    "pmulhw"  "\x01"
    "pmullw"  "\x01"
    "pmuludq"  "\x01"
    "pop"  "\x01"
    "por"  "\x01"
    "psadbw"  "\x01"
    "pslld"  "\x01"
    "psllq"  "\x01"
    "psllw"  "\x01"
    "psrad"  "\x01"
    "psraw"  "\x01"
    "psrld"  "\x01"
    "psrlq"  "\x01"
    "psrlw"  "\x01"
    "psubb"  "\x01"
    "psubd"  "\x01"
    "psubq"  "\x01"
    "psubsb"  "\x01"
    "psubsw"  "\x01"
    "psubusb"  "\x01"
    "psubusw"  "\x01"
    "psubw"  "\x01"
    "punpckhbw"  "\x01"
    "punpckhdq"  "\x01"
    "punpckhqdq"  "\x01"
    "punpckhwd"  "\x01"
    "punpcklbw"  "\x01"
    "punpckldq"  "\x01"
    "punpcklwd"  "\x01"
    "punpcklqdq"  "\x01"
    "push"  "\x01"
    "pxor"  "\x01"
    "rcpPS"  "\x01"
    "rdmsr"  "\x01"
    "rdpmc"  "\x01"
    "rdtsc"  "\x01"
    "ret"  "\x01"
    "rsm"  "\x01"
    "rsqrtPS"  "\x01"
    "sahf"  "\x01"
    "salc"  "\x01"
    "sbb"  "\x01"
    "scasb"  "\x01"
    "set%cc"  "\x01"
    "shld"  "\x01"
    "shrd"  "\x01"
    "shufPS"  "\x01"
    "sqrtPS"  "\x01"
    "stc"  "\x01"
    "std"  "\x01"
    "sti"  "\x01"
    "stosb"  "\x01"
    "sub"  "\x01"
    "subPS"  "\x01"
    "syscall"  "\x01"
    "sysenter"  "\x01"
    "sysexit"  "\x01"
    "test"  "\x01"
    "ucomisS"  "\x01"
    "unpckhPS"  "\x01"
    "unpcklPS"  "\x01"
    "wait"  "\x01"
    "wbinvd"  "\x01"
    "wrmsr"  "\x01"
    "xadd"  "\x01"
    "xchg"  "\x01"
    "xlat"  "\x01"
    "xor"  "\x01"
    "xorPS"  "\x01"
    "cwde/cbw"  "\x01"
    "cdq/cwd"  "\x01"
    "pop     %seg"  "\x01"
    "popad/popa"  "\x01"
    "popfd/popf"  "\x01"
    "push    %seg"  "\x01"
    "pushad/pusha"  "\x01"
    "pushfd/pushf"  "\x01"
    "outsd/outsw"  "\x01"
    "insd/insw"  "\x01"
    "movsd/movsw"  "\x01"
    "cmpsd/cmpsw"  "\x01"
    "lodsd/lodsw"  "\x01"
    "stosd/stosw"  "\x01"
    "scasd/scasw"  "\x01"
    "maskmovq/maskmovdqu"  "\x01"
    "movd///movq"  "\x01"
    "movntq/movntdq"  "\x01"
    "movq//movdq2q/movq2dq"  "\x01"
    "movq/movdqa//movdqu"  "\x01"
    "movuPS//movPS/movPS"  "\x01"
    "prefetch|prefetchw"  "\x01"
    "pshufw/pshufd/pshuflw/pshufhw"  "\x01"
    "sgdt|sidt|lgdt|lidt|smsw||lmsw|invlpg"  "\x01"
    "sldt|str|lldt|ltr|verr|verw"  "\x01"
    "||||bt|bts|btr|btc"  "\x01"
    "||psrld||psrad||pslld"  "\x01"
    "||psrlq|psrldq|||psllq|pslldq"  "\x01"
    "||psrlw||psraw||psllw"  "\x01"
    "cvtdq2ps/cvtps2dq//cvttps2dq"  "\x01"
    "cvtPs2Pd/cvtPd2Ps/cvtPd2Ps"  "\x01"
    "cvttpd2dq//cvtpd2dq/cvtdq2pd"  "\x01"
    "add|or|adc|sbb|and|sub|xor|cmp"  "\x01"
    "inc|dec|call|call|jmp|jmp|push"  "\x01"
    "rol|ror|rcl|rcr|shl|shr|sal|sar"  "\x01"
    "test||not|neg|mul|imul|div|idiv"  "\x01"
    "add|mul|com|comp|sub|subr|div|divr|add|mul|com|comp|subr|sub|divr|div"  "\x01"
    "movhlPS:movlPS/movlPS/movddup/movsldup"  "\x01"
    "movlhPS:movhPS/movhPS/movlhPS:movhPS/movshdup"  "\x01"
    "prefetchnta|prefetcht0|prefetcht1|prefetcht2|prefetcht3"  "\x01"
    "fxsave|fxrstor|ldmxcsr|stmxcsr||lfence|mfence|sfence:clflush"  "\x01"
    "ld||st|stp|ldenv|ldcw|nstenv|nstcw|ld|xch|nop|stp1|chs-abs---tst-xam|ld1-ldl2t-ldl2e-ldpi-ldlg2-ldln2-ldz|2xm1-yl2x-ptan-patan-xtract-prem1-decstp-incstp|prem-yl2xp1-sqrt-sincos-rndint-scale-sin-cos"  "\x01"
    "iadd|imul|icom|icomp|isub|isubr|idiv|idivr|cmovb|cmove|cmovbe|cmovu||ucompp"  "\x01"
    "ild|isttp|ist|istp||ld||stp|cmovnb|cmovne|cmovnbe|cmovnu|neni-ndisi-nclex-ninit-nsetpm|ucomi|comi"  "\x01"
    "ld|isttp|st|stp|rstor||nsave|nstsw|free|xch4|st|stp|ucom|ucomp"  "\x01"
    "iadd|imul|icom|icomp|isub|isubr|idiv|idivr|addp|mulp|comp5|compp|subrp|subp|divrp|divp"  "\x01"
    "ild|isttp|ist|istp|bld|ild|bstp|istp|freep|xch7|stp8|stp9|nstsw  ax|ucomip|comip"  "\x01"
    "andPS"  "\x01"
    "addsubpd"  "\x01"
    "haddpd"  "\x01"
    "hsubpd"  "\x01"
    "lddqu"  "\x01"
    "ud2"  "\x01"
    "ud1";

// clang-format on

constexpr int kMnemonicCount = 243;

// start[k] is the offset where the (k+1)-th template begins, and start[k] - 1 is where its 0x01
// separator or the final NUL sits; this is why the array has one more slot than there are
// templates.
struct MnemonicOffsets {
    uint16_t start[kMnemonicCount + 1] = {};
};

// Runs at compile time and walks kMnemonics once. After every separator, and after the terminating
// NUL, it records the offset of the next character, so start[1] is 4 for "aaa\x01".
constexpr MnemonicOffsets BuildOffsets() {
    MnemonicOffsets o;
    int n = 0;
    o.start[0] = 0;
    // There is no upper bound in the loop condition; the NUL at the end of the literal is what
    // stops it.
    for (int i = 0;; ++i) {
        if (kMnemonics[i] == '\x01' || kMnemonics[i] == 0) {
            // At most kMnemonicCount offsets are recorded. With too many separators, the slots
            // fill before the NUL is reached, so start[kMnemonicCount] stays below
            // sizeof(kMnemonics).
            if (n < kMnemonicCount) {
                // Pre-increment leaves start[0] at 0 for the first template and fills start[1]
                // onward.
                o.start[++n] = static_cast<uint16_t>(i + 1);
            }
            // The NUL is handled after its offset is stored, so the last template also gets an end
            // marker.
            if (kMnemonics[i] == 0) {
                break;
            }
        }
    }
    // With exactly 242 separators, the 243rd recorded offset is the NUL's position + 1, which
    // equals sizeof(kMnemonics).
    return o;
}

// Computed once at compile time, so MnemonicTemplate only does two array reads per call.
constexpr MnemonicOffsets kOffsets = BuildOffsets();
// Holds only when the list has exactly 243 templates. One missing 0x01 leaves start[243] at 0, and
// an extra one stops the count early, so either mistake fails the build rather than shifting every
// index.
static_assert(kOffsets.start[kMnemonicCount] == sizeof(kMnemonics), "mnemonic list must hold 243 entries");

// General-purpose register names in encoding order 0-7, chosen by RegisterName for size 1.
constexpr const char* kRegisters8[8] = {"al", "cl", "dl", "bl", "ah", "ch", "dh", "bh"};
// Size-2 names, same order.
constexpr const char* kRegisters16[8] = {"ax", "cx", "dx", "bx", "sp", "bp", "si", "di"};
// Names RegisterName uses for size 4 and for any other size.
constexpr const char* kRegisters32[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};
// Six segment names in encoding order; SegmentName returns "" outside 0-5.
constexpr const char* kSegments[6] = {"es", "cs", "ss", "ds", "fs", "gs"};
// Sixteen condition suffixes, separated by '|', in the order of the condition code's low nibble;
// ConditionName counts separators to reach one, so the order must not change.
constexpr char kConditions[] = "o|no|b|nb|z|nz|be|a|s|ns|p|np|l|ge|le|g";

// Entries of the form '|', a suffix byte, then the name up to the next '|' or the end. Each escape
// stays in its own literal so that a name beginning with a hex digit cannot be absorbed into the
// \x escape.
constexpr char k3DNow[] =
    "|\x0C"
    "pi2fw"
    "|\x0D"
    "pi2fd"
    "|\x1C"
    "pf2iw"
    "|\x1D"
    "pf2id"
    "|\x8A"
    "pfnacc"
    "|\x8E"
    "pfpnacc"
    "|\x90"
    "pfcmpge"
    "|\x94"
    "pfmin"
    "|\x96"
    "pfrcp"
    "|\x97"
    "pfrsqrt"
    "|\x9A"
    "pfsub"
    "|\x9E"
    "pfadd"
    "|\xA0"
    "pfcmpgt"
    "|\xA4"
    "pfmax"
    "|\xA6"
    "pfrcpit1"
    "|\xA7"
    "pfrsqit1"
    "|\xAA"
    "pfsubr"
    "|\xAE"
    "pfacc"
    "|\xB0"
    "pfcmpeq"
    "|\xB4"
    "pfmul"
    "|\xB6"
    "pfrcpit2"
    "|\xB7"
    "pmulhrw"
    "|\xBB"
    "pswapd"
    "|\xBF"
    "pavgusb";

}  // namespace

// A uint8_t index always lies inside the 256-entry table, so no bounds check is needed.
uint16_t OneByteFlags(uint8_t opcode) {
    return kOneByteFlags[opcode];
}

// Same as OneByteFlags, for the byte after 0x0F.
uint16_t TwoByteFlags(uint8_t opcode) {
    return kTwoByteFlags[opcode];
}

// Writes flags and returns true only for an opcode listed in kGroups; for any other opcode it
// returns false and leaves flags unchanged.
bool GroupFlags(uint8_t opcode, int regField, bool registerForm, uint16_t& flags) {
    for (const GroupRow& row : kGroups) {
        if (row.opcode == opcode) {
            // Masking with 7 keeps any regField inside the eight slots; for example, 9 reads slot
            // 1.
            flags = registerForm ? row.registerForm[regField & 7] : row.memory[regField & 7];
            return true;
        }
    }
    return false;
}

// Returns 0 when the opcode has no template; a nonzero value can be passed straight to
// MnemonicTemplate.
int OneByteMnemonic(uint8_t opcode) {
    return kOneByteMnemonic[opcode];
}

// Same as OneByteMnemonic, for the second byte of a 0x0F opcode.
int TwoByteMnemonic(uint8_t opcode) {
    return kTwoByteMnemonic[opcode];
}

// The upper bound of the 1-based range that MnemonicTemplate accepts.
int MnemonicCount() {
    return kMnemonicCount;
}

// Slices kMnemonics with the offsets built at compile time, without scanning the list.
std::string_view MnemonicTemplate(int index) {
    // Returns an empty view for 0 and for any out-of-range index, so a missing mnemonic formats as
    // nothing.
    if (index < 1 || index > kMnemonicCount) {
        return {};
    }
    // Start of template index, stored one slot earlier because indexes are 1-based.
    const int begin = kOffsets.start[index - 1];
    // The next start minus 1 is the separator position. For index 1, begin is 0 and end is 3,
    // which gives "aaa".
    const int end = kOffsets.start[index] - 1;
    // The view points into the static literal and stays valid for the program's lifetime; it is
    // not NUL-terminated.
    return std::string_view(kMnemonics + begin, static_cast<size_t>(end - begin));
}

// Size 1 and size 2 pick the 8- and 16-bit names; every other size, including 4, gives 32-bit
// names.
const char* RegisterName(int size, int number) {
    // Masking keeps number inside the eight-entry arrays; number 11, for example, gives the name
    // for 3.
    number &= 7;
    switch (size) {
        case 1:
            return kRegisters8[number];
        case 2:
            return kRegisters16[number];
        default:
            return kRegisters32[number];
    }
}

// Returns "" rather than null outside 0-5, so callers can append the result unchecked; MemoryText
// passes seg - 1 here.
const char* SegmentName(int number) {
    return number >= 0 && number < 6 ? kSegments[number] : "";
}

// Finds the name by skipping '|' separators in kConditions.
std::string_view ConditionName(int condition) {
    std::string_view all(kConditions);
    // Only the low four bits count, so any int selects one of the sixteen names.
    condition &= 15;
    size_t pos = 0;
    for (int i = 0; i < condition; ++i) {
        // The string has fifteen separators and the loop runs at most fifteen times, so find never
        // returns npos here. Condition 4 skips "o", "no", "b" and "nb" and lands on "z".
        pos = all.find('|', pos) + 1;
    }
    const size_t end = all.find('|', pos);
    // The last name, "g", has no separator after it, so its substring runs to the end.
    return all.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
}

// Scans the whole list for a '|' followed by the suffix byte; it returns an empty view when no
// entry matches.
std::string_view ThreeDNowName(uint8_t suffix) {
    // The size minus 1 drops the literal's NUL so that it cannot match a zero suffix.
    const std::string_view all(k3DNow, sizeof(k3DNow) - 1);
    // Stops one byte early because each match reads the byte after the '|'.
    for (size_t i = 0; i + 1 < all.size(); ++i) {
        // Matching only at a '|' keeps a name character equal to the suffix from counting as a
        // hit.
        if (all[i] == '|' && static_cast<uint8_t>(all[i + 1]) == suffix) {
            // The name starts two bytes past the '|', after the separator and the suffix byte.
            const size_t end = all.find('|', i + 2);
            return all.substr(i + 2, end == std::string_view::npos ? std::string_view::npos : end - i - 2);
        }
    }
    // No match: Mnemonic then writes nothing for the instruction name.
    return {};
}

}  // namespace zun::disasm
