/*
 * Builds symbol data byte by byte for the reader's tests. Plain lays out segments, publics, lines
 * and an optional entry point. CompressedString wraps that stream in its length, a zero field, its
 * CRC-32 and the deflate output. Container passes the result to OldEncrypt and puts the marker and
 * header in front, and Build chains all three, setting flag bit 0 for the minimal form. IdentityOf
 * reads the header words back as text, and every integer is written with memcpy in host byte
 * order, little-endian on Windows.
 */
#pragma once
// Test-side writer of the library's own symbol data (the layout documented in zunMapFile.h), written apart from
// the reader: the plain stream, then the compressed-string form, the legacy cipher and the header.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/support/zunCrypt.h"
#include "zunExcept/support/zunZip.h"

namespace symtest {

struct TSeg {
    uint32_t start, length;  // relative to the code base
    std::string unit;        // UTF-8
    // Written as one byte only in the minimal form, which in turn leaves out unit.
    bool lineNumbers = false;
};
struct TPub {
    std::string name;
    // The first public is stored as this absolute value and each later one as its packed
    // difference from the one before, so a step downward becomes a negative delta.
    uint32_t address;
};
struct TLine {
    int32_t line;
    uint32_t address;
};
struct TData {
    bool minimal = false;
    std::vector<TSeg> segs;
    std::vector<TPub> pubs;
    std::vector<TLine> lines;
    // When set, entry is appended as the last four bytes of the stream.
    bool hasEntry = false;
    uint32_t entry = 0;
};

inline void PutU32(std::string& s, uint32_t v) {
    char b[4];
    memcpy(b, &v, 4);
    s.append(b, 4);
}

// Values from -127 to 127 take one signed byte. Anything else is the byte 0x80, which that range
// never produces, followed by four bytes: 5 gives 05, and 4048 gives 80 D0 0F 00 00.
inline void PutPacked(std::string& s, int32_t v) {
    if (v >= -127 && v <= 127) {
        s.push_back(static_cast<char>(v));
    } else {
        s.push_back(static_cast<char>(0x80));
        PutU32(s, static_cast<uint32_t>(v));
    }
}

// A single length byte goes ahead of the text, with no terminator.
inline void PutString(std::string& s, const std::string& text) {
    s.push_back(static_cast<char>(text.size()));
    s += text;
}

inline std::string Plain(const TData& d) {
    std::string s;
    PutU32(s, static_cast<uint32_t>(d.segs.size()));
    for (const TSeg& g : d.segs) {
        PutU32(s, g.start);
        PutU32(s, g.length);
        if (d.minimal)
            s.push_back(g.lineNumbers ? 1 : 0);
        else
            PutString(s, g.unit);
    }
    PutU32(s, static_cast<uint32_t>(d.pubs.size()));
    if (!d.minimal)
        for (const TPub& p : d.pubs)
            PutString(s, p.name);
    // Publics at 0x10, 0x30 and 0x1000 are written as 10 00 00 00, then 20, then 80 D0 0F 00 00.
    for (size_t i = 0; i < d.pubs.size(); ++i) {
        if (i == 0)
            PutU32(s, d.pubs[0].address);
        else
            PutPacked(s, static_cast<int32_t>(d.pubs[i].address - d.pubs[i - 1].address));
    }
    PutU32(s, static_cast<uint32_t>(d.lines.size()));
    for (size_t i = 0; i < d.lines.size(); ++i) {
        if (i == 0) {
            PutU32(s, static_cast<uint32_t>(d.lines[0].line));
            PutU32(s, d.lines[0].address);
        } else {
            // Both deltas are signed, so a line or address lower than the previous entry's can
            // still be stored.
            PutPacked(s, d.lines[i].line - d.lines[i - 1].line);
            PutPacked(s, static_cast<int32_t>(d.lines[i].address - d.lines[i - 1].address));
        }
    }
    if (d.hasEntry)
        PutU32(s, d.entry);
    return s;
}

// The compressed-string form: length, an ignored field, CRC-32 of the plain bytes, raw deflate data.
inline std::string CompressedString(const std::string& plain) {
    // Twice the input plus 64 bytes leaves room for deflate output that is larger than its input;
    // n is the count of bytes Compress produced.
    std::string deflated(plain.size() * 2 + 64, '\0');
    const uint32_t n = Compress(plain.data(), deflated.data(), static_cast<uint32_t>(plain.size()),
                                static_cast<uint32_t>(deflated.size()));
    deflated.resize(n);
    std::string s;
    PutU32(s, static_cast<uint32_t>(plain.size()));
    PutU32(s, 0);
    // Seeded with all ones and complemented at the end, as the usual CRC-32 is.
    PutU32(s, ~UpdateCrc32(0xFFFFFFFF, plain.data(), static_cast<uint32_t>(plain.size())));
    return s + deflated;
}

struct THeader {
    // Only version 3 writes the three words below, and word1 and word2 are what IdentityOf
    // reports.
    uint32_t version = 3;
    uint32_t word1 = 0x11111111, word2 = 0x22222222;
    uint32_t flags = 0;
    uint8_t layout = 0;
    const char* marker = "zunSymbolMap";
};

// The whole container around an already compressed payload.
inline std::string Container(const std::string& compressed, const THeader& h = {}) {
    std::string payload = compressed;
    // The password depends only on the payload length, which the header records as well.
    OldEncrypt(payload, CalcCryptPassword(static_cast<uint32_t>(payload.size())));
    std::string s(h.marker, 12);
    PutU32(s, static_cast<uint32_t>(payload.size()));
    PutU32(s, h.version);
    if (h.version == 3) {
        PutU32(s, h.word1);
        PutU32(s, h.word2);
        PutU32(s, h.flags);
    }
    s.push_back(static_cast<char>(h.layout));
    return s + payload;
}

// The header is taken by value, so setting the minimal flag leaves the caller's header unchanged.
inline std::string Build(const TData& d, THeader h = {}) {
    if (d.minimal)
        h.flags |= 1;
    return Container(CompressedString(Plain(d)), h);
}

// The identity text of built data: "$" + 8 hex digits of the payload length, word 1 and word 2.
inline std::wstring IdentityOf(const std::string& built) {
    uint32_t v[3];
    // In a version 3 header, offsets 12, 20 and 24 hold the payload length and the two words; with
    // the defaults the text ends in $11111111, $22222222.
    memcpy(&v[0], built.data() + 12, 4);
    memcpy(&v[1], built.data() + 20, 4);
    memcpy(&v[2], built.data() + 24, 4);
    wchar_t buf[64];
    swprintf(buf, 64, L"$%08x, $%08x, $%08x", v[0], v[1], v[2]);
    return buf;
}

}  // namespace symtest
