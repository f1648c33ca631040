// Compression engine, CRC-32, compressed-string form and the zip writer's failure paths. Byte identity with
// python's zlib and archive checks by unzip/zipinfo/zipfile run in oracles.py.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zunExcept/support/zunTypes.h"
#include "zunExcept/support/zunZip.h"
// after windows.h
#include <psapi.h>

namespace {

// Produces n bytes from a ten-character alphabet using a fixed-seed linear congruential step, so
// equal n always gives equal text that compresses well without being a single repeated run. Each
// character is chosen from the state's bits 16 and up.
std::string Sample(size_t n) {
    std::string s;
    s.reserve(n);
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        s.push_back(static_cast<char>("abcdefgh \n"[(x >> 16) % 10]));
    }
    return s;
}

// Encodes v as four little-endian bytes; the char casts keep only the low byte of each shift, so
// 0x01020304 becomes the bytes 04 03 02 01.
std::string Le32(uint32_t v) {
    return {static_cast<char>(v), static_cast<char>(v >> 8), static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
}

// Builds the compressed-string form of `plain`.
std::string Packed(const std::string& plain) {
    // The destination is sized at input plus a tenth plus 12 bytes as headroom; for 3000 bytes
    // that is 3312. Compress returns the bytes written, and resize drops the unused zero tail, or
    // leaves nothing if it returned 0.
    std::string packed(plain.size() * 11 / 10 + 12, '\0');
    const uint32_t n = Compress(plain.data(), packed.data(), static_cast<uint32_t>(plain.size()),
                                static_cast<uint32_t>(packed.size()));
    packed.resize(n);
    // The register starts at all ones and the result is inverted, the same convention the Crc32
    // test checks against the standard value.
    const uint32_t crc = ~UpdateCrc32(0xFFFFFFFF, plain.data(), static_cast<uint32_t>(plain.size()));
    // The header is 12 bytes: plain length, a zero field, then the CRC, followed by the raw
    // stream. The tests below edit bytes 0-3 for the length, 4-7 for the unused field and 8 for
    // the CRC.
    return Le32(static_cast<uint32_t>(plain.size())) + Le32(0) + Le32(crc) + packed;
}

// The directory name includes the process id so that parallel test processes do not share files.
// CreateDirectoryW's result is not checked, so a directory left by an earlier run is simply
// reused.
std::wstring TempDir() {
    wchar_t buf[MAX_PATH];
    GetTempPathW(MAX_PATH, buf);
    std::wstring dir = std::wstring(buf) + L"zunZipTests" + std::to_wstring(GetCurrentProcessId()) + L"\\";
    CreateDirectoryW(dir.c_str(), nullptr);
    return dir;
}

void WriteFileW(const std::wstring& name, const std::string& data) {
    // An ASSERT inside this void helper returns only from the helper, so the calling test goes on
    // after a failed write unless it checks the file itself.
    TFileHandle f(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(f.Valid());
    DWORD w = 0;
    ASSERT_TRUE(WriteFile(f.Get(), data.data(), static_cast<DWORD>(data.size()), &w, nullptr));
}

bool Exists(const std::wstring& name) {
    return GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES;
}

// Chaining two updates from the same starting register must give the value of a single pass, and
// an empty update must leave the register unchanged.
TEST(Crc32, KnownValues) {
    EXPECT_EQ(~UpdateCrc32(0xFFFFFFFF, "123456789", 9), 0xCBF43926u);
    EXPECT_EQ(UpdateCrc32(0xFFFFFFFF, nullptr, 0), 0xFFFFFFFFu);
    // Updating in two steps gives the same register.
    const uint32_t a = UpdateCrc32(UpdateCrc32(0xFFFFFFFF, "1234", 4), "56789", 5);
    EXPECT_EQ(~a, 0xCBF43926u);
}

TEST(Deflate, BufferRoundTripAndLimits) {
    // The sizes cover an empty input, a single byte, a small input, one beyond 64 KiB and one just
    // over 1 MiB.
    for (size_t n : {size_t{0}, size_t{1}, size_t{100}, size_t{70000}, size_t{(1 << 20) + 1}}) {
        const std::string plain = Sample(n);
        std::string packed(n * 11 / 10 + 12, '\0');
        uint32_t crc = 0;
        const int64_t len = CompressEx(nullptr, nullptr, nullptr, nullptr, 0, plain.data(), packed.data(),
                                       static_cast<int64_t>(n), static_cast<int64_t>(packed.size()), &crc);
        ASSERT_GT(len, 0) << n;
        EXPECT_EQ(crc, ~UpdateCrc32(0xFFFFFFFF, plain.data(), static_cast<uint32_t>(n)));
        std::string back(n, '\0');
        uint32_t outCrc = 0;
        const int64_t got = UncompressEx(nullptr, nullptr, nullptr, nullptr, 0, packed.data(), back.data(), len,
                                         static_cast<int64_t>(n), &outCrc);
        // Compressing empty input must still give a positive length, but the round trip can't be
        // checked because 0 is also the failure return.
        if (n == 0)
            continue;  // nothing to produce: 0 means "no output"
        EXPECT_EQ(got, static_cast<int64_t>(n));
        EXPECT_EQ(back, plain);
        EXPECT_EQ(outCrc, crc);
        // One byte too few or too many announced: failure.
        EXPECT_EQ(Uncompress(packed.data(), back.data(), static_cast<uint32_t>(len), static_cast<uint32_t>(n - 1)), 0u);
        std::string bigger(n + 1, '\0');
        EXPECT_EQ(Uncompress(packed.data(), bigger.data(), static_cast<uint32_t>(len), static_cast<uint32_t>(n + 1)),
                  0u);
        // Truncated source or trailing garbage: failure.
        EXPECT_EQ(Uncompress(packed.data(), back.data(), static_cast<uint32_t>(len - 1), static_cast<uint32_t>(n)), 0u);
        // substr is needed because packed still holds its full preallocated size; only the first
        // len bytes are the stream.
        std::string padded = packed.substr(0, len) + "x";
        EXPECT_EQ(Uncompress(padded.data(), back.data(), static_cast<uint32_t>(len + 1), static_cast<uint32_t>(n)), 0u);
    }
}

TEST(Deflate, OffsetsAndFullDestination) {
    const std::string plain = Sample(5000);
    std::string dst(20 + plain.size() * 2, 'H');
    const uint32_t len = static_cast<uint32_t>(CompressEx(nullptr, nullptr, nullptr, nullptr, 20, plain.data(),
                                                          dst.data(), plain.size(), dst.size(), nullptr));
    ASSERT_GT(len, 0u);
    EXPECT_EQ(dst.substr(0, 20), std::string(20, 'H'));  // the kept head is untouched
    std::string back(plain.size(), '\0');
    // The source size here is offset plus len, so for these calls the size acts as the end
    // position within the buffer, not as a count of bytes after the offset.
    EXPECT_EQ(
        UncompressEx(nullptr, nullptr, nullptr, nullptr, 20, dst.data(), back.data(), 20 + len, plain.size(), nullptr),
        static_cast<int64_t>(plain.size()));
    EXPECT_EQ(back, plain);
    // A destination too small for the output fails rather than returning a cut stream.
    std::string small(len - 1, '\0');
    EXPECT_EQ(Compress(plain.data(), small.data(), plain.size(), len - 1), 0u);
    std::string exact(len, '\0');
    EXPECT_EQ(Compress(plain.data(), exact.data(), plain.size(), len), len);
    // Corrupt data fails.
    std::string junk(64, '\xff');
    EXPECT_EQ(Uncompress(junk.data(), back.data(), 64, 100), 0u);
}

TEST(Deflate, CompressedStringForm) {
    const std::string plain = Sample(3000);
    const std::string packed = Packed(plain);
    EXPECT_EQ(Uncompress(packed), plain);
    // Outputs around the steps in which the reader's buffer grows, each also announced one byte short.
    for (size_t n : {size_t{1}, size_t{65535}, size_t{65536}, size_t{65537}, size_t{131072}, size_t{(1 << 20) + 3}}) {
        const std::string big = Sample(n);
        std::string form = Packed(big);
        EXPECT_EQ(Uncompress(form), big) << n;
        form.replace(0, 4, Le32(static_cast<uint32_t>(n - 1)));
        EXPECT_EQ(Uncompress(form), "") << n;
    }

    std::string longer = packed;
    longer.replace(0, 4, Le32(static_cast<uint32_t>(plain.size() + 1)));
    EXPECT_EQ(Uncompress(longer), "");
    std::string badCrc = packed;
    // Byte 8 is the low byte of the stored CRC, so flipping one bit there gives a CRC mismatch on
    // otherwise valid data.
    badCrc[8] ^= 1;
    EXPECT_EQ(Uncompress(badCrc), "");
    std::string otherField = packed;
    otherField[5] = 'x';  // the second field is ignored
    EXPECT_EQ(Uncompress(otherField), plain);
    // Exactly the 12-byte header with no stream after it must be rejected.
    EXPECT_EQ(Uncompress(packed.substr(0, 12)), "");
    EXPECT_EQ(Uncompress(std::string()), "");
    // An announced length far beyond what the data can hold is refused without allocating it.
    std::string huge = packed;
    // 0xFFFFFFF0 announces nearly 4 GiB.
    huge.replace(0, 4, Le32(0xFFFFFFF0));
    EXPECT_EQ(Uncompress(huge), "");
    using TGetMemoryInfo = BOOL(WINAPI*)(HANDLE, PROCESS_MEMORY_COUNTERS*, DWORD);
    auto memoryInfo =
        reinterpret_cast<TGetMemoryInfo>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo"));
    ASSERT_NE(memoryInfo, nullptr);
    PROCESS_MEMORY_COUNTERS before{}, after{};
    memoryInfo(GetCurrentProcess(), &before, sizeof before);
    std::string large = packed.substr(0, 40);
    large.replace(0, 4, Le32(300u << 20));  // 300 MiB announced for 28 bytes of data
    EXPECT_EQ(Uncompress(large), "");
    memoryInfo(GetCurrentProcess(), &after, sizeof after);
    EXPECT_LT(after.PeakWorkingSetSize, before.PeakWorkingSetSize + (100u << 20));

    // Lengths within 1032 x the data: the buffer grows with what the data really yields, so refusing them costs
    // little memory.
    std::string junk = Le32(0) + Le32(0) + Le32(0);
    uint32_t x = 99;
    for (int i = 0; i < (256 << 10); ++i) {
        x = x * 1103515245 + 12345;
        junk.push_back(static_cast<char>(x >> 24));
    }
    std::string lying = packed;
    const struct {
        const char* what;
        std::string& form;
    } withinBound[] = {{"256 KiB of junk", junk}, {"a valid stream of 3000 bytes", lying}};
    for (const auto& c : withinBound) {
        // The announced length is 1032 times the stream size. For the junk that is 262,144 × 1032
        // = 270,532,608 bytes. For the valid stream it is far more than its real 3000 bytes, so
        // both must fail while the peak stays under 16 MiB.
        c.form.replace(0, 4, Le32(static_cast<uint32_t>((c.form.size() - 12) * 1032)));
        memoryInfo(GetCurrentProcess(), &before, sizeof before);
        EXPECT_EQ(Uncompress(c.form), "") << c.what;
        memoryInfo(GetCurrentProcess(), &after, sizeof after);
        EXPECT_LT(after.PeakWorkingSetSize, before.PeakWorkingSetSize + (16u << 20)) << c.what;
    }
}

TEST(Deflate, FileAndMappingForms) {
    const std::wstring dir = TempDir();
    const std::string plain = Sample((3 << 20) + 7);
    const std::wstring srcName = dir + L"src.bin", dstName = dir + L"dst.bin";
    WriteFileW(srcName, plain);
    // The same data compressed from memory is the reference that the mapped output must match byte
    // for byte.
    std::string reference(plain.size() * 11 / 10 + 12, '\0');
    const int64_t refLen = CompressEx(nullptr, nullptr, nullptr, nullptr, 0, plain.data(), reference.data(),
                                      plain.size(), reference.size(), nullptr);
    ASSERT_GT(refLen, 0);
    reference.resize(refLen);

    TFileHandle src(CreateFileW(srcName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(src.Valid());
    TKernelHandle srcMap(CreateFileMappingW(src.Get(), nullptr, PAGE_READONLY, 0, 0, nullptr));
    ASSERT_TRUE(srcMap.Valid());
    // Destination mapping with an odd offset: views must start on the allocation granularity.
    const uint32_t offset = 12345;
    // The capacity is the odd offset plus the usual headroom; the mapping is created at exactly
    // this size, which fits in the low DWORD.
    const int64_t capacity = offset + static_cast<int64_t>(plain.size()) * 11 / 10 + 12;
    TFileHandle dst(CreateFileW(dstName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
    ASSERT_TRUE(dst.Valid());
    TKernelHandle dstMap(
        CreateFileMappingW(dst.Get(), nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(capacity), nullptr));
    ASSERT_TRUE(dstMap.Valid());
    uint32_t crc = 0;
    // Here the third and fourth arguments are mapping handles and both buffer pointers are null,
    // so data flows from the source mapping to the destination mapping starting at the offset.
    const int64_t len = CompressEx(nullptr, nullptr, srcMap.Get(), dstMap.Get(), offset, nullptr, nullptr, plain.size(),
                                   capacity, &crc);
    EXPECT_EQ(len, refLen);
    EXPECT_EQ(crc, ~UpdateCrc32(0xFFFFFFFF, plain.data(), static_cast<uint32_t>(plain.size())));
    uint8_t* view = static_cast<uint8_t*>(MapViewOfFile2(dstMap.Get(), FILE_MAP_READ, offset, static_cast<DWORD>(len)));
    ASSERT_NE(view, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(view), len), reference);
    UnmapViewOfFile2(view);

    // Back from the mapping into a file destination.
    const std::wstring outName = dir + L"out.bin";
    {
        // The writing handle lives only in this scope, so it is released before the file is
        // reopened for reading.
        TFileHandle out(CreateFileW(outName.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(out.Valid());
        // The source is the destination mapping from above, given with offset plus len as its end.
        // The output goes to a file handle.
        EXPECT_EQ(UncompressEx(nullptr, out.Get(), dstMap.Get(), nullptr, offset, nullptr, nullptr, offset + len,
                               plain.size(), nullptr),
                  static_cast<int64_t>(plain.size()));
    }
    TFileHandle out(CreateFileW(outName.c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    std::string back(plain.size(), '\0');
    DWORD got = 0;
    ASSERT_TRUE(ReadFile(out.Get(), back.data(), static_cast<DWORD>(back.size()), &got, nullptr));
    EXPECT_EQ(back, plain);
    out.Reset();

    // A file destination that cannot be written: "Stream write error." is caught and gives 0.
    TFileHandle readOnly(CreateFileW(outName.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr));
    std::string packedBuf = reference;
    EXPECT_EQ(UncompressEx(nullptr, readOnly.Get(), nullptr, nullptr, 0, packedBuf.data(), nullptr, refLen,
                           plain.size(), nullptr),
              0);
    EXPECT_EQ(
        CompressEx(src.Get(), readOnly.Get(), nullptr, nullptr, 0, nullptr, nullptr, plain.size(), capacity, nullptr),
        0);
    // Every handle is released before the deletes, because a file that is still open without
    // delete sharing can't be deleted.
    readOnly.Reset();
    dstMap.Reset();
    dst.Reset();
    srcMap.Reset();
    src.Reset();
    DeleteFileW(srcName.c_str());
    DeleteFileW(dstName.c_str());
    DeleteFileW(outName.c_str());
}

TEST(ZipWriter, LeavesOutMissingFilesAndNeverLeavesPartialArchives) {
    const std::wstring dir = TempDir();
    const std::wstring present = dir + L"present.txt", missing = dir + L"missing.txt", zip = dir + L"t.zip";
    WriteFileW(present, "hello");
    EXPECT_TRUE(Zip(zip, {missing, present}, {}));
    // The archive holds one entry: its end record counts 1.
    {
        TFileHandle f(CreateFileW(zip.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        ASSERT_TRUE(f.Valid());
        char endRec[22];
        DWORD got = 0;
        // With no archive comment, the end-of-central-directory record is the last 22 bytes. Bytes
        // 8 and 10 are the low bytes of the entries-on-this-disk and total-entries counts.
        SetFilePointer(f.Get(), -22, nullptr, FILE_END);
        ASSERT_TRUE(ReadFile(f.Get(), endRec, 22, &got, nullptr));
        EXPECT_EQ(endRec[8], 1);
        EXPECT_EQ(endRec[10], 1);
    }
    // With only a missing file there is nothing to store, so the call fails and the t.zip written
    // above must no longer exist.
    EXPECT_FALSE(Zip(zip, {missing}, {}));
    EXPECT_FALSE(Exists(zip));  // an existing archive is replaced, and removed on failure
    EXPECT_FALSE(Zip(zip, {}, {}));
    EXPECT_FALSE(Exists(zip));
    // A parent directory that does not exist makes the call fail.
    EXPECT_FALSE(Zip(dir + L"no\\such\\dir\\x.zip", {present}, {}));
    DeleteFileW(present.c_str());
}

// A file of 4 GiB and more cannot be described without zip64: it is left out rather than stored cut short.
TEST(ZipWriter, LeavesOutFilesOfFourGiBAndMore) {
    const std::wstring dir = TempDir();
    const std::wstring huge = dir + L"huge.bin", small = dir + L"small.txt", zip = dir + L"huge.zip";
    WriteFileW(small, "small");
    {
        TFileHandle f(CreateFileW(huge.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
        ASSERT_TRUE(f.Valid());
        // This sets the file size to 4 GiB plus 10 bytes without writing data, by moving the
        // pointer and calling SetEndOfFile.
        ASSERT_TRUE(SetFilePointer2(f.Get(), (int64_t{1} << 32) + 10, FILE_BEGIN));  // sparse on the host
        ASSERT_TRUE(SetEndOfFile(f.Get()));
    }
    EXPECT_TRUE(Zip(zip, {huge, small}, {}));
    TFileHandle f(CreateFileW(zip.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
    ASSERT_TRUE(f.Valid());
    char endRec[22];
    DWORD got = 0;
    SetFilePointer(f.Get(), -22, nullptr, FILE_END);
    ASSERT_TRUE(ReadFile(f.Get(), endRec, 22, &got, nullptr));
    EXPECT_EQ(endRec[8], 1);  // only the small file
    f.Reset();
    DeleteFileW(zip.c_str());
    DeleteFileW(huge.c_str());
    DeleteFileW(small.c_str());
}

TEST(ZipWriter, RefusesMoreEntriesThanTheFormatCounts) {
    const std::wstring dir = TempDir();
    const std::wstring present = dir + L"one.txt", zip = dir + L"many.zip";
    WriteFileW(present, "x");
    // 65,536 names are given, all but the first missing. The refusal depends on the number of
    // names, not on how many files are present. After pop_back, 65,535 names are accepted.
    std::vector<std::wstring> files(65536, dir + L"missing.txt");
    files[0] = present;
    EXPECT_FALSE(Zip(zip, files, {}));  // 65,536 names cannot all fit the 16-bit entry count
    EXPECT_FALSE(Exists(zip));
    files.pop_back();
    EXPECT_TRUE(Zip(zip, files, {}));
    DeleteFileW(zip.c_str());
    DeleteFileW(present.c_str());
}

}  // namespace
