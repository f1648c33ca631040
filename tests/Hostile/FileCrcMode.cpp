// File-check mode: the image sum of HostileSample.dll's file, its CheckSum field set first, then truncated, with
// its header offsets pointed outside the file, or mutated. The bytes end where reserved, unreadable memory begins,
// so that any read past the given size faults; each case also goes through a temporary file (open and map).
#include <windows.h>

#include <cstring>

#include "tests/Hostile/Modes.h"
#include "tests/Hostile/Mutate.h"
#include "tests/Reusable/TestUtil.h"
#include "zunExcept/road/zunExceptFileCheck.h"

namespace {

constexpr size_t COffsetOfLfanew = 0x3C;

// The PE sum by dwords (another form than the library's words): the CheckSum field skipped, odd tails padded.
uint32_t ReferenceSum(const TBytes8& b, size_t field) {
    uint64_t sum = 0;
    for (size_t i = 0; i < b.size(); i += 4) {
        if (i == field)
            continue;
        uint32_t d = 0;
        std::memcpy(&d, &b[i], std::min<size_t>(4, b.size() - i));
        sum += d;
        sum = (sum & 0xFFFFFFFF) + (sum >> 32);
    }
    sum = (sum & 0xFFFF) + (sum >> 16);
    sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint32_t>(sum & 0xFFFF) + static_cast<uint32_t>(b.size());
}

struct TSeed {
    TBytes8 file;
    size_t field = 0;
    std::vector<size_t> fields;  // header fields worth hitting
};

const TSeed& Seed() {
    static TSeed s = [] {
        TSeed s;
        char path[MAX_PATH];
        GetModuleFileNameA(nullptr, path, MAX_PATH);
        std::string file = path;
        file = file.substr(0, file.find_last_of('\\') + 1) + "HostileSample.dll";
        try {
            s.file = ReadFileBytes(file);
        } catch (...) {
        }
        if (s.file.size() < 0x400 || !FindCheckSumField(s.file.data(), s.file.size(), s.field))
            throw std::runtime_error("cannot read " + file);
        Put32(s.file, s.field, 0);
        Put32(s.file, s.field, ReferenceSum(s.file, s.field));
        const size_t nt = Get32(&s.file[COffsetOfLfanew]);
        s.fields = {COffsetOfLfanew, nt, nt + 6, nt + 20, nt + 24, s.field};
        return s;
    }();
    return s;
}

std::wstring TempFile() {
    static std::wstring name = [] {
        wchar_t dir[MAX_PATH], file[MAX_PATH];
        GetTempPathW(MAX_PATH, dir);
        GetTempFileNameW(dir, L"zfc", 0, file);
        return std::wstring(file);
    }();
    return name;
}

// Both readers on `bytes`; they must agree, and an intact verdict needs the untouched size and field.
void Check(TCase& c, const TBytes8& bytes, bool expectIntact) {
    TImageSum inMemory = TImageSum::noCheck, onDisk = TImageSum::noCheck;
    {
        TFenced fenced(bytes);
        c.Timed([&] { inMemory = CheckImageSum(fenced.Data(), bytes.size()); });
    }
    HANDLE f = CreateFileW(TempFile().c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    DWORD written = 0;
    const bool saved =
        f != INVALID_HANDLE_VALUE &&
        (bytes.empty() || WriteFile(f, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr));
    if (f != INVALID_HANDLE_VALUE)
        CloseHandle(f);
    if (!saved) {
        c.Fail("cannot write the temporary file");
        return;
    }
    c.Timed([&] { onDisk = CheckImageFile(TempFile().c_str()); });
    if (inMemory != onDisk)
        c.Fail("bytes and file disagree: " + std::to_string(static_cast<int>(inMemory)) + " against " +
               std::to_string(static_cast<int>(onDisk)));
    if (expectIntact && inMemory != TImageSum::intact)
        c.Fail("the intact file is not reported intact");
}

}  // namespace

void FileCrcMode(TRunner& runner) {
    runner.Case("intact file", [](TCase& c) { Check(c, Seed().file, true); });
    runner.Case("zero field, one byte flipped", [](TCase& c) {
        TBytes8 b = Seed().file;
        Put32(b, Seed().field, 0);
        b[b.size() / 2] ^= 0x40;
        Check(c, b, false);
        TFenced fenced(b);
        if (CheckImageSum(fenced.Data(), b.size()) != TImageSum::noCheck)
            c.Fail("a zero field was checked");
    });
    runner.Case("one byte flipped", [](TCase& c) {
        TBytes8 b = Seed().file;
        b[b.size() - 1] ^= 0x01;
        Check(c, b, false);
        TFenced fenced(b);
        if (CheckImageSum(fenced.Data(), b.size()) != TImageSum::damaged)
            c.Fail("a flipped byte was not reported");
    });
    // Truncated inside every header and at random points.
    for (size_t cut : {size_t{0}, size_t{1}, size_t{2}, size_t{0x3B}, size_t{0x3F}, size_t{0x40}})
        runner.Case("cut to " + std::to_string(cut), [cut](TCase& c) {
            TBytes8 b = Seed().file;
            b.resize(std::min(cut, b.size()));
            Check(c, b, false);
        });
    const int cuts = runner.Iterations(60);
    for (int i = 0; i < cuts; ++i)
        runner.Case("random cut " + std::to_string(i), [](TCase& c) {
            TBytes8 b = Seed().file;
            const size_t headerEnd = Seed().field + 8;
            b.resize(c.Rng().Chance(50) ? c.Rng().Below(static_cast<uint32_t>(headerEnd))
                                        : c.Rng().Below(static_cast<uint32_t>(b.size())));
            c.Describe(std::to_string(b.size()));
            Check(c, b, false);
        });
    // e_lfanew pointing outside the file, to its last bytes, past 2 GB, wrapping.
    for (uint32_t lfanew : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFF0u, 0x00100000u})
        runner.Case("e_lfanew " + Hex32(lfanew), [lfanew](TCase& c) {
            TBytes8 b = Seed().file;
            Put32(b, COffsetOfLfanew, lfanew);
            Check(c, b, false);
        });
    runner.Case("e_lfanew at the last bytes", [](TCase& c) {
        for (uint32_t back = 1; back <= 0x60; ++back) {
            TBytes8 b = Seed().file;
            Put32(b, COffsetOfLfanew, static_cast<uint32_t>(b.size() - back));
            Put32(b, b.size() - back, back >= 4 ? IMAGE_NT_SIGNATURE : 0);
            Check(c, b, false);
        }
    });
    const int mutations = runner.Iterations(200);
    for (int i = 0; i < mutations; ++i)
        runner.Case("mutated headers " + std::to_string(i), [](TCase& c) {
            TBytes8 b = Seed().file;
            c.Describe(Mutate(b, c.Rng(), Seed().fields));
            Check(c, b, false);
        });
    DeleteFileW(TempFile().c_str());
}
