// Inflate mode: raw deflate streams and compressed strings made with zlib here, mutated, and hand-made hostile
// streams. Accepted inputs are saved with their results for the zlib comparison in hostile.py.
#include <zlib.h>

#include <cstdio>
#include <cstring>

#include "tests/Hostile/Modes.h"
#include "tests/Hostile/Mutate.h"
#include "tests/Reusable/TestUtil.h"
#include "zunExcept/support/zunZip.h"

namespace {

// At most this many accepted inputs are saved in a run, counted across all cases by g_saved.
constexpr int CSavedMost = 400;
// Bytes after the output buffer that Inflate fills with 0xA5 and checks afterwards.
constexpr size_t CCanary = 64;

// Plain data to compress: sometimes empty, otherwise below 4096 bytes or, less often, below 65536.
// kind picks text from the words, random bytes, or runs of 1 to 300 copies of a byte 0, 1 or 2.
// The last piece can overshoot size, so resize trims it.
TBytes8 SampleData(TRng& rng) {
    static const char* words[] = {"crash ", "report ", "module ", "thread ", "0x0040", "\r\n", "zun", "\t", "=="};
    const size_t size = rng.Chance(10) ? 0 : rng.Below(rng.Chance(20) ? 65536 : 4096);
    TBytes8 d;
    const unsigned kind = rng.Below(3);
    while (d.size() < size) {
        if (kind == 0) {
            const char* w = words[rng.Below(9)];
            d.insert(d.end(), w, w + std::strlen(w));
        } else if (kind == 1) {
            d.push_back(static_cast<uint8_t>(rng.Next()));
        } else {
            d.insert(d.end(), 1 + rng.Below(300), static_cast<uint8_t>(rng.Below(3)));
        }
    }
    d.resize(size);
    return d;
}

// Compresses in one Z_FINISH call into a buffer of deflateBound plus 16 bytes, then trims the
// buffer to total_out. A windowBits of -15 makes zlib write a raw deflate stream with no zlib
// header or checksum.
TBytes8 Deflate(const TBytes8& in, int level, int strategy) {
    z_stream z{};
    deflateInit2(&z, level, Z_DEFLATED, -15, 8, strategy);
    TBytes8 out(deflateBound(&z, static_cast<uLong>(in.size())) + 16);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = static_cast<uInt>(in.size());
    z.next_out = out.data();
    z.avail_out = static_cast<uInt>(out.size());
    deflate(&z, Z_FINISH);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// Picks one of five levels and one of five strategies, 25 pairs in all. It also hands the plain
// data back through plain, so callers can derive the length and CRC from it.
TBytes8 SeedDeflate(TRng& rng, TBytes8& plain) {
    static const int levels[] = {0, 1, 2, 6, 9};
    static const int strategies[] = {Z_DEFAULT_STRATEGY, Z_FIXED, Z_HUFFMAN_ONLY, Z_RLE, Z_FILTERED};
    plain = SampleData(rng);
    return Deflate(plain, levels[rng.Below(5)], strategies[rng.Below(5)]);
}

TBytes8 CompressedString(const TBytes8& plain, const TBytes8& deflated, uint32_t length, uint32_t crc) {
    TBytes b;
    // Three 32-bit words (the length, a fixed word and the CRC) put 12 bytes before the deflate
    // stream.
    b.U32(length).U32(0x11223344).U32(crc);
    b.b.insert(b.b.end(), deflated.begin(), deflated.end());
    return b.b;
}

uint32_t CrcOf(const TBytes8& d) {
    return static_cast<uint32_t>(crc32(0, d.data(), static_cast<uInt>(d.size())));
}

// Count of saved inputs, which is also the next file number.
int g_saved = 0;

// The output is written from where it lies: a copy of 16 MB would count against the parser's memory cap.
void Save(const std::string& dir, const char* kind, const TBytes8& in, const char* out, size_t outLen,
          uint32_t dstLen) {
    // Saves nothing without an output directory, or once CSavedMost files are written.
    if (dir.empty() || g_saved >= CSavedMost)
        return;
    char name[32];
    // Names come from a four-digit counter, 0000 to 0399, with .in, .out and .meta files side by
    // side.
    std::snprintf(name, sizeof name, "%04d", g_saved++);
    WriteFileBytes(dir + name + ".in", in);
    if (std::FILE* f = std::fopen((dir + name + ".out").c_str(), "wb")) {
        std::fwrite(out, 1, outLen, f);
        std::fclose(f);
    }
    // The .meta line holds the kind and dstLen, which is 0 for the string form.
    const std::string meta = std::string(kind) + " " + std::to_string(dstLen) + "\n";
    WriteFileBytes(dir + name + ".meta", TBytes8(meta.begin(), meta.end()));
}

void Inflate(TCase& c, const TBytes8& in, uint32_t dstLen, const std::string& dir) {
    // Room for dstLen output bytes plus CCanary more, all set to 0xA5 beforehand.
    TBytes8 dst(size_t{dstLen} + CCanary, 0xA5);
    uint32_t got = 0;
    c.Timed([&] { got = Uncompress(in.data(), dst.data(), static_cast<uint32_t>(in.size()), dstLen); });
    if (got > dstLen)
        c.Fail("output length " + std::to_string(got) + " over the buffer's " + std::to_string(dstLen));
    // Only the first changed canary byte is reported, by its offset after the buffer.
    for (size_t i = dstLen; i < dst.size(); ++i)
        if (dst[i] != 0xA5) {
            c.Fail("wrote past the output buffer at +" + std::to_string(i - dstLen));
            break;
        }
    // Only non-empty results that lie inside the buffer are saved.
    if (got && got <= dstLen)
        Save(dir, "raw", in, reinterpret_cast<const char*>(dst.data()), got, dstLen);
}

void StringForm(TCase& c, const TBytes8& in, const std::string& dir) {
    std::string got;
    c.Timed([&] { got = Uncompress(std::string(in.begin(), in.end())); });
    // A non-empty result must match the first 32-bit word, the length field. An empty result
    // passes whatever the field says.
    if (in.size() >= 4 && !got.empty() && got.size() != Get32(in.data()))
        c.Fail("result of " + std::to_string(got.size()) + " bytes, length field " + Hex32(Get32(in.data())));
    if (!got.empty())
        Save(dir, "cstr", in, got.data(), got.size(), 0);
}

TBytes8 Junk(size_t size, TRng& rng) {
    TBytes8 d(size);
    for (auto& b : d)
        b = static_cast<uint8_t>(rng.Next());
    return d;
}

}  // namespace

void ZipMode(TRunner& runner) {
    const std::string dir = runner.OutDir();
    // The compressed-string form announcing the largest length its input could expand to.
    for (size_t junk : {size_t{4} << 10, size_t{64} << 10, size_t{256} << 10, size_t{1} << 20})
        runner.Case("string form: " + std::to_string(junk >> 10) + " KB junk at the largest length", [&](TCase& c) {
            // The first word is set to (junk - 12) * 1032 + 258, where 12 is the header. For 4 KB
            // of junk that announces 4084 * 1032 + 258 = 4,214,946 bytes; for 1 MB it announces
            // 1,082,118,306.
            TBytes8 in = Junk(junk, c.Rng());
            Put32(in, 0, static_cast<uint32_t>((junk - 12) * 1032 + 258));
            StringForm(c, in, dir);
        });
    // Valid streams whose length word alone is set to edge values; the CRC is still that of the
    // real data.
    for (uint32_t length : {0u, 1u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu})
        runner.Case("string form: length " + Hex32(length), [&](TCase& c) {
            TBytes8 plain;
            const TBytes8 deflated = SeedDeflate(c.Rng(), plain);
            StringForm(c, CompressedString(plain, deflated, length, CrcOf(plain)), dir);
        });
    runner.Case("string form: wrong CRC", [&](TCase& c) {
        // A correct stream and length with the lowest bit of the CRC flipped.
        const TBytes8 plain(1000, 'q');
        StringForm(c, CompressedString(plain, Deflate(plain, 2, Z_DEFAULT_STRATEGY), 1000, CrcOf(plain) ^ 1), dir);
    });
    runner.Case("string form: 16 MB of zeros", [&](TCase& c) {
        TBytes8 in;
        {
            const TBytes8 plain(16 << 20, 0);  // gone before the parser runs
            in = CompressedString(plain, Deflate(plain, 9, Z_DEFAULT_STRATEGY), 16 << 20, CrcOf(plain));
        }
        StringForm(c, in, dir);
    });
    // Hand-made raw streams: stored lengths past the end, distances before the start, bad code lengths.
    struct THand {
        const char* name;
        TBytes8 bytes;
        uint32_t dstLen;
    };
    // 100000 empty stored blocks of five bytes each (500000 bytes), then one more that differs
    // only in its first byte.
    TBytes8 manyStored;
    for (int i = 0; i < 100000; ++i)
        manyStored.insert(manyStored.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
    manyStored.insert(manyStored.end(), {0x01, 0x00, 0x00, 0xFF, 0xFF});
    // Each raw case gives its stream and the dstLen offered to Uncompress.
    const THand hands[] = {
        {"stored block of 65535 with 3 bytes", {0x01, 0xFF, 0xFF, 0x00, 0x00, 1, 2, 3}, 65535},
        {"stored LEN/NLEN mismatch", {0x01, 0x10, 0x00, 0x10, 0x00, 1, 2, 3}, 16},
        {"fixed block distance before the start", {0x63, 0x00, 0x02, 0x00, 0x00}, 64},
        {"dynamic header with all-ones code lengths", {0xFD, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, 64},
        {"reserved block type", {0x07, 0x00}, 16},
        {"100000 empty stored blocks", manyStored, 1},
        {"empty input", {}, 16},
    };
    for (const auto& h : hands)
        runner.Case(std::string("raw: ") + h.name, [&](TCase& c) { Inflate(c, h.bytes, h.dstLen, dir); });
    runner.Case("raw: 16 MB of zeros", [&](TCase& c) {
        TBytes8 deflated;
        {
            const TBytes8 plain(16 << 20, 0);  // gone before the parser runs
            deflated = Deflate(plain, 9, Z_DEFAULT_STRATEGY);
        }
        Inflate(c, deflated, 16 << 20, dir);
    });
    const int n = runner.Iterations(700);
    for (int i = 0; i < n; ++i)
        runner.Case("random", [&](TCase& c) {
            TRng& rng = c.Rng();
            TBytes8 plain;
            TBytes8 deflated = SeedDeflate(rng, plain);
            if (rng.Chance(50)) {
                // Usually the exact plain size, otherwise within 32 either way. The sum is
                // unsigned, so a plain size under 32 can wrap to near 0xFFFFFFFF; the call below
                // passes any length of 16 MiB or more as 0.
                const uint32_t dstLen = rng.Chance(80) ? static_cast<uint32_t>(plain.size())
                                                       : static_cast<uint32_t>(plain.size()) + rng.Below(64) - 32;
                c.Describe("raw dst " + std::to_string(dstLen) + " " + Mutate(deflated, rng, {}, 3));
                Inflate(c, deflated, dstLen < (1u << 24) ? dstLen : 0, dir);
            } else {
                // The string form is built from unmutated parts and then mutated as a whole; the
                // offsets given to Mutate are those of its three header words.
                TBytes8 in = CompressedString(plain, deflated, static_cast<uint32_t>(plain.size()), CrcOf(plain));
                c.Describe("string form " + Mutate(in, rng, {0, 4, 8}, 3));
                StringForm(c, in, dir);
            }
        });
}
