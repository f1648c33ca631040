// Symbol data mode: valid symbol data of the library's own layout (full and minimal, both header versions), mutated
// in the plain stream before it is packed and in the packed container, fed to ImportStr; the lookups then run over
// whatever was accepted, which must keep the map's order.
#include <algorithm>
#include <initializer_list>
#include <string>

#include "tests/Hostile/Modes.h"
#include "tests/Hostile/Mutate.h"
#include "tests/zunMapFile/SymbolWriter.h"
#include "zunExcept/inspect/zunMapFile.h"

namespace {

using namespace symtest;

TData RandomData(TRng& rng) {
    TData d;
    d.minimal = rng.Chance(30);
    const uint32_t segs = rng.Below(rng.Chance(10) ? 3000 : 40);
    uint32_t at = rng.Below(0x1000);
    for (uint32_t i = 0; i < segs; ++i) {
        const uint32_t len = 1 + rng.Below(0x400);
        std::string unit(rng.Below(rng.Chance(5) ? 256 : 24), 'u');
        for (char& c : unit)
            c = static_cast<char>('a' + rng.Below(26));
        if (rng.Chance(5) && !unit.empty())
            unit[0] = static_cast<char>(0xC3);  // a broken UTF-8 lead byte
        d.segs.push_back({at, len, unit, rng.Chance(50)});
        at += len + rng.Below(0x40);
    }
    const uint32_t pubs = rng.Below(rng.Chance(10) ? 5000 : 60);
    uint32_t p = rng.Below(0x1000);
    for (uint32_t i = 0; i < pubs; ++i) {
        d.pubs.push_back({std::string(1 + rng.Below(30), static_cast<char>('A' + rng.Below(26))), p});
        p += rng.Chance(10) ? rng.Next() : rng.Below(300);  // long jumps and wraps too
    }
    const uint32_t lines = rng.Below(rng.Chance(10) ? 8000 : 80);
    int32_t line = static_cast<int32_t>(rng.Below(1000));
    uint32_t a = rng.Below(0x1000);
    for (uint32_t i = 0; i < lines; ++i) {
        d.lines.push_back({line, a});
        line += static_cast<int32_t>(rng.Below(400)) - 100;
        a += rng.Below(rng.Chance(5) ? 100000 : 200);
    }
    d.hasEntry = rng.Chance(50);
    d.entry = rng.Next();
    return d;
}

// Raw deflate of `prefix` followed by `zeros` zero bytes, written by hand as one fixed-code block (the prefix and a
// zero as literals, then copies of 258 bytes at distance 1), so that the plain bytes are never held here.
std::string DeflateZeros(const std::string& prefix, uint64_t zeros) {
    std::string out;
    uint32_t acc = 0;
    int bits = 0;
    auto put = [&](uint32_t v, int n) {
        acc |= v << bits;
        for (bits += n; bits >= 8; bits -= 8, acc >>= 8)
            out.push_back(static_cast<char>(acc & 0xFF));
    };
    auto code = [&](uint32_t c, int n) {  // Huffman codes go most significant bit first
        uint32_t r = 0;
        for (int i = 0; i < n; ++i)
            r |= ((c >> i) & 1) << (n - 1 - i);
        put(r, n);
    };
    auto literal = [&](uint8_t b) { b < 144 ? code(0x30u + b, 8) : code(0x190u + b - 144, 9); };
    put(1, 1);  // the last block
    put(1, 2);  // fixed codes
    for (const char c : prefix)
        literal(static_cast<uint8_t>(c));
    if (zeros > 0) {
        literal(0);
        --zeros;
    }
    for (; zeros >= 258; zeros -= 258) {
        code(0xC5, 8);  // length 258 (code 285)
        code(0, 5);     // distance 1
    }
    for (; zeros > 0; --zeros)
        literal(0);
    code(0, 7);  // end of block
    if (bits > 0)
        put(0, 8 - bits);
    return out;
}

// The compressed-string form of `prefix` + `zeros` zero bytes, its CRC-32 taken piece by piece.
std::string ZerosString(const std::string& prefix, uint64_t zeros) {
    static const std::string chunk(1 << 16, '\0');
    uint32_t crc = UpdateCrc32(0xFFFFFFFF, prefix.data(), static_cast<uint32_t>(prefix.size()));
    for (uint64_t left = zeros; left > 0;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, chunk.size()));
        crc = UpdateCrc32(crc, chunk.data(), n);
        left -= n;
    }
    std::string s;
    PutU32(s, static_cast<uint32_t>(prefix.size() + zeros));
    PutU32(s, 0);
    PutU32(s, ~crc);
    return s + DeflateZeros(prefix, zeros);
}

std::string U32s(std::initializer_list<uint32_t> values) {
    std::string s;
    for (const uint32_t v : values)
        PutU32(s, v);
    return s;
}

template <class T, class Less>
bool Ordered(const std::vector<T>& v, Less less) {
    return std::is_sorted(v.begin(), v.end(), less);
}

void Feed(TCase& c, const std::string& data, TRng& rng, bool mustAccept = false) {
    c.Timed([&] {
        TMapFile m(false, std::string(), L"C:\\hostile\\Sample.dll", nullptr, true, false);
        const bool ok = m.ImportStr(data);
        if (!ok && (!m.Segments().empty() || !m.Publics().empty() || !m.Lines().empty()))
            c.Fail("refused data left items behind");
        auto addr = [](const void* p) { return reinterpret_cast<uintptr_t>(p); };
        if (!Ordered(m.Segments(), [&](const TMfSegment& x, const TMfSegment& y) {
                return addr(x.StartAddress) < addr(y.StartAddress);
            }))
            c.Fail("segments out of order");
        if (!Ordered(m.Publics(),
                     [&](const TMfPublic& x, const TMfPublic& y) { return addr(x.Address) < addr(y.Address); }))
            c.Fail("publics out of order");
        if (!Ordered(m.Lines(), [&](const TMfLine& x, const TMfLine& y) { return addr(x.Address) < addr(y.Address); }))
            c.Fail("lines out of order");
        if (mustAccept && !ok)
            c.Fail("valid data refused");
        for (int i = 0; i < 64; ++i) {
            const void* probe =
                reinterpret_cast<const void*>(static_cast<uintptr_t>(rng.Chance(50) ? rng.Below(0x20000) : rng.Next()));
            m.FindSegment(true, probe);
            m.FindPublic(probe);
            void* next;
            m.FindLine(probe, next);
        }
        if (!m.Segments().empty())
            m.FindPublic(true, m.Segments()[0].Unit_, L"x", false);
    });
}

}  // namespace

void ZunMode(TRunner& runner) {
    // Hand-made headers: every field at its edges.
    for (uint32_t v : {0u, 1u, 12u, 13u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu})
        runner.Case("header: payload length " + Hex32(v), [&](TCase& c) {
            TBytes8 in;
            const std::string s = Build(RandomData(c.Rng()));
            in.assign(s.begin(), s.end());
            Put32(in, 12, v);
            Feed(c, std::string(in.begin(), in.end()), c.Rng());
        });
    // A plain stream announcing a huge size inside an otherwise valid container.
    runner.Case("payload: compressed string announcing 2 GB", [&](TCase& c) {
        std::string cs = CompressedString(Plain(RandomData(c.Rng())));
        const uint32_t big = 0x7FFFFFF0;
        cs.replace(0, 4, reinterpret_cast<const char*>(&big), 4);
        Feed(c, Container(cs), c.Rng());
    });
    // Small payloads that inflate to many minimal records (all zero): a plain stream at the size cap, and one four
    // times over it. The memory the records would take is counted before any is allocated.
    struct TBomb {
        const char* what;
        uint32_t plainSize;
        int kind;  // 0 segments, 1 publics, 2 lines
    };
    for (const TBomb& b : {TBomb{"minimal segments, 16 MB", 16u << 20, 0}, TBomb{"minimal segments, 64 MB", 64u << 20, 0},
                           TBomb{"minimal publics, 16 MB", 16u << 20, 1}, TBomb{"lines, 16 MB", 16u << 20, 2}})
        runner.Case(std::string("payload: inflating to ") + b.what, [&](TCase& c) {
            std::string prefix;
            uint64_t zeros = 0;
            if (b.kind == 0) {  // count, then start, length and LineNumbers of each; no publics, no lines
                const uint32_t n = (b.plainSize - 12) / 9;
                prefix = U32s({n});
                zeros = 9 * uint64_t{n} + 8;
            } else if (b.kind == 1) {  // no segments; count, the first address, a one-byte step each; no lines
                const uint32_t n = b.plainSize - 16;
                prefix = U32s({0, n});
                zeros = 4 + uint64_t{n} - 1 + 4;
            } else {  // no segments, no publics; count, the first line in 8 bytes, 2 bytes each further one
                const uint32_t n = (b.plainSize - 12 - 8) / 2 + 1;
                prefix = U32s({0, 0, n});
                zeros = 8 + 2 * (uint64_t{n} - 1);
            }
            THeader h;
            h.flags = b.kind == 2 ? 0 : 1;
            Feed(c, Container(ZerosString(prefix, zeros), h), c.Rng());
        });
    const int n = runner.Iterations(2000);
    for (int i = 0; i < n; ++i)
        runner.Case("random", [&](TCase& c) {
            TRng& rng = c.Rng();
            const TData d = RandomData(rng);
            THeader h;
            h.version = !d.minimal && rng.Chance(20) ? 2 : 3;  // version 2 has no flag word
            if (d.minimal)
                h.flags = 1;
            const unsigned where = rng.Below(3);
            if (where == 0) {
                // mutate the plain stream: the container is valid, the stream hostile
                const std::string plain = Plain(d);
                TBytes8 bytes(plain.begin(), plain.end());
                c.Describe("plain " + Mutate(bytes, rng, {0}, 3));
                Feed(c, Container(CompressedString(std::string(bytes.begin(), bytes.end())), h), rng);
            } else if (where == 1) {
                const std::string built = Build(d, h);
                TBytes8 bytes(built.begin(), built.end());
                c.Describe("container " + Mutate(bytes, rng, {12, 16, 20, 24, 28}, 3));
                Feed(c, std::string(bytes.begin(), bytes.end()), rng);
            } else {
                c.Describe("valid");
                Feed(c, Build(d, h), rng, true);
            }
        });
}
