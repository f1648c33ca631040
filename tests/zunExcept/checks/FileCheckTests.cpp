// The image sum and its header lookup on built images (intact, damaged, hostile), and the header calibration of
// modules named as runtime packages.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptFileCheck.h"

namespace {

// The value is copied in host byte order, which on Windows is little-endian like the PE fields.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) {
    std::memcpy(&b[at], &v, 4);
}

// A minimal image: MZ header, e_lfanew 0x80, "PE\0\0", a file header and the optional header of `magic`, then
// filler up to `size` bytes.
std::vector<uint8_t> Image(size_t size, uint16_t magic = IMAGE_NT_OPTIONAL_HDR32_MAGIC) {
    // The filler i*7+3 makes neighbouring bytes differ, so flipping any single byte changes the
    // sum.
    std::vector<uint8_t> b(size);
    for (size_t i = 0; i < size; ++i)
        b[i] = static_cast<uint8_t>(i * 7 + 3);
    b[0] = 'M';
    b[1] = 'Z';
    // e_lfanew at 0x3C points to 0x80, where the signature is placed.
    Put32(b, 0x3C, 0x80);
    Put32(b, 0x80, IMAGE_NT_SIGNATURE);
    // The optional header magic lies after the 4-byte signature and the 20-byte file header: 0x80
    // + 24 = 0x98.
    b[0x98] = static_cast<uint8_t>(magic);
    b[0x99] = static_cast<uint8_t>(magic >> 8);
    return b;
}
// CheckSum sits 64 bytes into the optional header for both PE32 and PE32+, which places it at 0xD8
// here.
constexpr size_t SumField = 0x80 + 24 + 64;

// The PE sum as a plain 32-bit reference: dwords added with the carry folded, the field skipped.
uint32_t ReferenceSum(const std::vector<uint8_t>& b) {
    // The sum adds 16-bit little-endian words, with an odd last byte counted alone, and folds the
    // carry after each word. It skips the two words of the stored field, folds once more and adds
    // the file length. So a 0x200-byte image gets 0x200 added to its 16-bit sum.
    uint64_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 2) {
        if (i == SumField || i == SumField + 2)
            continue;
        sum += b[i] | (i + 1 < b.size() ? b[i + 1] << 8 : 0);
        sum = (sum & 0xFFFF) + (sum >> 16);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum & 0xFFFF) + static_cast<uint32_t>(b.size());
}

TEST(CalcCheckSum, FoldsCarries) {
    struct {
        std::vector<uint8_t> data;
        uint32_t seed;
        uint16_t want;
    } cases[] = {
        {{}, 0, 0},
        {{}, 0x1234, 0x1234},
        {{0x34, 0x12}, 0, 0x1234},
        {{0xFF, 0xFF, 0x02, 0x00}, 0, 0x0002},  // 0xFFFF + 2 = 0x10001 -> 0x0002
        {{0xFF, 0xFF, 0xFF, 0xFF}, 0, 0xFFFF},  // 0x1FFFE -> 0xFFFF
        {{0x01}, 0, 0x0001},                    // the odd last byte counts alone
        {{0x00, 0x00, 0x80}, 0xFFFF, 0x0080},   // 0xFFFF + 0x80 -> 0x80
        {{0x01, 0x00}, 0xFFFF, 0x0001},
    };
    // Each case passes the seed as the running sum. An empty buffer returns the seed unchanged, as
    // the first two cases show.
    for (const auto& c : cases)
        EXPECT_EQ(CalcCheckSum(c.data.data(), c.data.size(), c.seed), c.want) << c.data.size() << " " << c.seed;
}

TEST(CalcCheckSum, ContinuesOverASplit) {
    // The 4099-byte length is odd, so the last byte is summed alone. Every split offset is even,
    // so words stay paired when the tail is seeded with the head's sum.
    const std::vector<uint8_t> b = Image(4099);
    const uint16_t whole = CalcCheckSum(b.data(), b.size(), 0);
    for (size_t split : {0u, 2u, 100u, 4098u})
        EXPECT_EQ(CalcCheckSum(b.data() + split, b.size() - split, CalcCheckSum(b.data(), split, 0)), whole) << split;
}

TEST(CheckImageSum, IntactDamagedAndUnchecked) {
    // Sizes are both even and odd, and both magics are tried, because the field's offset is the
    // same in each layout.
    for (size_t size : {0x200u, 0x201u, 0x1003u}) {
        for (uint16_t magic : {IMAGE_NT_OPTIONAL_HDR32_MAGIC, IMAGE_NT_OPTIONAL_HDR64_MAGIC}) {
            std::vector<uint8_t> b = Image(size, magic);
            // A zero field means the image is not checked, even after a byte of the file changes.
            Put32(b, SumField, 0);
            EXPECT_EQ(CheckImageSum(b.data(), b.size()), TImageSum::noCheck) << "zero field " << size;
            b[size - 1] ^= 0x10;
            EXPECT_EQ(CheckImageSum(b.data(), b.size()), TImageSum::noCheck) << "zero field, flipped " << size;
            // Storing the reference sum must make the image intact, with the computed value
            // reported equal to the stored one.
            Put32(b, SumField, ReferenceSum(b));
            uint32_t stored = 0, computed = 0;
            EXPECT_EQ(CheckImageSum(b.data(), b.size(), &stored, &computed), TImageSum::intact) << size;
            EXPECT_EQ(computed, stored);
            // Single flips at 0x40, at the bytes just before and after the field, and at the last
            // byte must each give damaged. Each flip is undone at once, so every check sees
            // exactly one changed byte.
            for (size_t at : {size_t{0x40}, SumField - 1, SumField + 4, size - 1}) {
                b[at] ^= 0x01;
                EXPECT_EQ(CheckImageSum(b.data(), b.size()), TImageSum::damaged) << size << " byte " << at;
                b[at] ^= 0x01;
            }
        }
    }
}

TEST(CheckImageSum, HostileHeadersAreNotChecked) {
    // The good image gives damaged, not noCheck. This proves its structure is accepted, so each
    // case below tests only the one thing it breaks.
    std::vector<uint8_t> good = Image(0x200);
    Put32(good, SumField, 0x12345678);
    ASSERT_EQ(CheckImageSum(good.data(), good.size()), TImageSum::damaged);
    struct {
        const char* what;
        size_t at;  // 4 bytes written at `at`, or a cut when `cut` is set
        uint32_t value;
        size_t cut;  // bytes given, 0: all
    } cases[] = {
        {"no MZ", 0, 0x00005A4E, 0},
        {"e_lfanew beyond the file", 0x3C, 0x1000, 0},
        {"e_lfanew at the end", 0x3C, 0x200, 0},
        {"e_lfanew so that the field passes the end", 0x3C, 0x200 - 0x58, 0},
        {"e_lfanew wrapping", 0x3C, 0xFFFFFFF0, 0},
        {"no PE signature", 0x80, 0x00004550 + 1, 0},
        {"unknown optional magic", 0x98, 0x0107, 0},
        {"cut inside the DOS header", 0, 0x00005A4D, 0x20},
        {"cut before the field", 0, 0x00005A4D, SumField + 3},
    };
    for (const auto& c : cases) {
        std::vector<uint8_t> b = good;
        // The cut cases write the MZ signature back over bytes 0-3, so only the length given
        // differs. "Field passes the end" puts the field at 0x200 - 0x58 + 0x58 = 0x200, exactly
        // the file size.
        Put32(b, c.at, c.value);
        const size_t size = c.cut ? c.cut : b.size();
        EXPECT_EQ(CheckImageSum(b.data(), size), TImageSum::noCheck) << c.what;
    }
    // A zero length and a null buffer both give noCheck.
    EXPECT_EQ(CheckImageSum(good.data(), 0), TImageSum::noCheck);
    EXPECT_EQ(CheckImageSum(nullptr, 0), TImageSum::noCheck);
}

TEST(CheckImageFile, MissingAndEmptyFilesAreNotChecked) {
    wchar_t dir[MAX_PATH], name[MAX_PATH];
    ASSERT_TRUE(GetTempPathW(MAX_PATH, dir));
    // A zero unique value makes GetTempFileNameW create the file, which is empty. After it is
    // deleted, the same name tests a missing file.
    ASSERT_TRUE(GetTempFileNameW(dir, L"zck", 0, name));  // an empty file
    EXPECT_EQ(CheckImageFile(name), TImageSum::noCheck);
    DeleteFileW(name);
    EXPECT_EQ(CheckImageFile(name), TImageSum::noCheck);
}

TEST(ReadCalibration, OnlyTwentyBytes) {
    // Five little-endian 32-bit values fill the first 20 bytes. A sixth at offset 20 must be
    // ignored, since only a length of exactly 20 is accepted.
    const uint8_t bytes[24] = {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4, 0, 0, 0, 5, 0, 0, 0, 6};
    TCalibration v{};
    EXPECT_FALSE(ReadCalibration(bytes, 19, v));
    EXPECT_FALSE(ReadCalibration(bytes, 21, v));
    EXPECT_FALSE(ReadCalibration(nullptr, 20, v));
    ASSERT_TRUE(ReadCalibration(bytes, 20, v));
    EXPECT_EQ(v.codeOffset, 1u);
    EXPECT_EQ(v.dataOffset, 2u);
    EXPECT_EQ(v.sizeOfCode, 3u);
    EXPECT_EQ(v.sizeOfInitializedData, 4u);
    EXPECT_EQ(v.sizeOfUninitializedData, 5u);
}

// For the own module, code is 0x430D94 - 0x2FD94 - 0x400000 = 0x1000, and data is (0x50000 +
// 0x400000 + 0x2E8C) - 0x2E8C - 0x400000 = 0x50000.
TEST(CalibratedFields, OwnAndForeignModules) {
    uint32_t code = 0, data = 0;
    // The library's own module: anchors minus offsets minus base; bit 31 set means it is not meant for it.
    EXPECT_TRUE(CalibratedFields({0x2FD94, 0x2E8C, 1, 2, 3}, true, 0x400000, 0x430D94, 0x50000 + 0x400000 + 0x2E8C,
                                 code, data));
    EXPECT_EQ(code, 0x1000u);
    EXPECT_EQ(data, 0x50000u);
    EXPECT_FALSE(CalibratedFields({0x80001000, 0, 1, 2, 3}, true, 0x400000, 0, 0, code, data));
    // Another module: the values without bit 31, which must be set.
    EXPECT_TRUE(CalibratedFields({0x80001234, 0x80005678, 1, 2, 3}, false, 0x10000000, 0, 0, code, data));
    EXPECT_EQ(code, 0x1234u);
    EXPECT_EQ(data, 0x5678u);
    EXPECT_FALSE(CalibratedFields({0x1234, 0x5678, 1, 2, 3}, false, 0x10000000, 0, 0, code, data));
}

// The name is joined to the running program's directory. With no backslash, npos + 1 is 0, and the
// bare name is returned.
std::wstring BesideExe(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    return dir.substr(0, dir.find_last_of(L'\\') + 1) + name;
}

TEST(CalibrateModules, RuntimePackagesGetTheirValues) {
    InitHInstance();
    struct {
        const wchar_t* name;
        bool changed;
    } cases[] = {{L"CalibPkg19.bpl", false}, {L"CalibPkg20.bpl", true}, {L"CalibPkg21.bpl", false}};
    // The headers are copied before CalibrateModules runs, so the later comparisons measure only
    // its changes.
    std::vector<HMODULE> modules;
    std::vector<IMAGE_OPTIONAL_HEADER32> before;
    for (const auto& c : cases) {
        HMODULE m = LoadLibraryW(BesideExe(c.name).c_str());
        ASSERT_NE(m, nullptr) << "loading the test package";
        modules.push_back(m);
        // The PE header of a loaded module is found at its base plus the e_lfanew stored in its
        // DOS header.
        before.push_back(reinterpret_cast<IMAGE_NT_HEADERS32*>(reinterpret_cast<uint8_t*>(m) +
                                                               reinterpret_cast<IMAGE_DOS_HEADER*>(m)->e_lfanew)
                             ->OptionalHeader);
    }
    // The test program itself has no resource: its header stays too.
    const auto* own =
        reinterpret_cast<IMAGE_NT_HEADERS32*>(reinterpret_cast<uint8_t*>(GetModuleHandleW(nullptr)) +
                                              reinterpret_cast<IMAGE_DOS_HEADER*>(GetModuleHandleW(nullptr))->e_lfanew);
    const IMAGE_OPTIONAL_HEADER32 ownBefore = own->OptionalHeader;
    CalibrateModules();
    EXPECT_EQ(std::memcmp(&own->OptionalHeader, &ownBefore, sizeof ownBefore), 0);
    for (size_t i = 0; i < modules.size(); ++i) {
        const auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(
            reinterpret_cast<uint8_t*>(modules[i]) + reinterpret_cast<IMAGE_DOS_HEADER*>(modules[i])->e_lfanew);
        const IMAGE_OPTIONAL_HEADER32& h = nt->OptionalHeader;
        if (cases[i].changed) {
            EXPECT_EQ(h.BaseOfCode, 0x1234u);
            EXPECT_EQ(h.BaseOfData, 0x5678u);
            EXPECT_EQ(h.SizeOfCode, 0x11111u);
            EXPECT_EQ(h.SizeOfInitializedData, 0x22222u);
            EXPECT_EQ(h.SizeOfUninitializedData, 0x333u);
            // Copies with the five fields restored to their old values must equal the original
            // byte for byte, so any other change in the header is caught.
            IMAGE_OPTIONAL_HEADER32 rest = h, old = before[i];
            rest.BaseOfCode = old.BaseOfCode;
            rest.BaseOfData = old.BaseOfData;
            rest.SizeOfCode = old.SizeOfCode;
            rest.SizeOfInitializedData = old.SizeOfInitializedData;
            rest.SizeOfUninitializedData = old.SizeOfUninitializedData;
            EXPECT_EQ(std::memcmp(&rest, &old, sizeof old), 0) << "only the five fields change";
            // The header is read-only again.
            MEMORY_BASIC_INFORMATION mbi{};
            // VirtualQuery reports the protection of the page holding the header after the write.
            ASSERT_TRUE(VirtualQuery(&h, &mbi, sizeof mbi));
            EXPECT_EQ(mbi.Protect, static_cast<DWORD>(PAGE_READONLY));
        } else {
            EXPECT_EQ(std::memcmp(&h, &before[i], sizeof h), 0) << "resource of the wrong size, module " << i;
        }
    }
    // The packages are freed only after all checks, so the headers read above stay mapped.
    for (HMODULE m : modules)
        FreeLibrary(m);
}

}  // namespace
