/*
 * Reads a JDBG debug-data file into a symbol map. ParseJdbg checks the header, and the stored
 * checksum when its flag byte is set, then walks three streams of base-128 deltas. Units become
 * one-byte code segments that sorting and OptimizeSegments widen to the next unit's start;
 * procedures become publics and lines become line entries. JdbgName resolves names from 1-based
 * offsets into the words area. Every entry is first charged to a TSymbolBudget, and a refusal ends
 * that stream.
 */
#include "zunExcept/inspect/zunMapJdbg.h"

#include <cstring>

// Header (packed, 34 bytes): "JDBG", uint8 version (1), uint32 offsets of units, sourceNames, symbols,
// lineNumbers, words and moduleName, uint32 checkSum, uint8 checkSumValid.

namespace {

constexpr size_t CHeaderSize = 34;
constexpr uint32_t CStreamEnd = 0x7FFFFFFF;
constexpr size_t CMaxNameBytes = 1024;

uint32_t Ror8(uint32_t v) {
    // Rotates right by 8 bits: 0x11223344 becomes 0x44112233.
    return v >> 8 | v << 24;
}

// A base-128 stream within [pos, end of file). A number longer than 5 bytes, or a stream running into the
// file's end without its end value, ends the stream.
class TStream {
  public:
    TStream(const TByteArea& file, uint32_t start) : file_(file), pos_(start) {}
    bool Next(uint32_t& value) {
        value = 0;
        // Seven bits per byte, lowest first, at most five bytes. Example: the bytes 0x85 0x01 read
        // 5 + 1 * 128 = 133. The value 0x7FFFFFFF marks the stream's end and also answers false.
        for (unsigned shift = 0; shift < 35; shift += 7) {
            uint8_t b = 0;
            if (!file_.U8(pos_++, b))
                return false;
            value |= static_cast<uint32_t>(b & 0x7F) << shift;
            if (!(b & 0x80))
                return value != CStreamEnd;
        }
        return false;
    }

  private:
    const TByteArea& file_;
    size_t pos_;
};

std::string PackedText(const TByteArea& file, size_t pos) {
    std::string out;
    // Each 3 bytes carry four 6-bit codes, low bits first: 0 ends the text, 1 to 10 give digits,
    // 11 to 36 capitals, 37 to 62 small letters and 63 an underscore; the text also stops at 254
    // characters or when fewer than 3 bytes remain.
    while (out.size() < 254) {
        uint8_t b[3];
        if (!file.U8(pos, b[0]) || !file.U8(pos + 1, b[1]) || !file.U8(pos + 2, b[2]))
            break;
        const uint32_t bits = b[0] | b[1] << 8 | static_cast<uint32_t>(b[2]) << 16;
        pos += 3;
        bool end = false;
        for (int i = 0; i < 4 && out.size() < 254; ++i) {
            const uint32_t c = bits >> (6 * i) & 0x3F;
            if (c == 0) {
                end = true;
                break;
            }
            out += c <= 10   ? static_cast<char>('0' + c - 1)
                   : c <= 36 ? static_cast<char>('A' + c - 11)
                   : c <= 62 ? static_cast<char>('a' + c - 37)
                             : '_';
        }
        if (end)
            break;
    }
    return out;
}

std::wstring WithoutPath(const std::string& name) {
    return FileNameWithoutPath(SymbolText(reinterpret_cast<const uint8_t*>(name.data()), name.size()));
}

}  // namespace

std::string JdbgName(const TByteArea& file, uint32_t words, uint32_t offset) {
    // Offset 0 means no name; other offsets count from 1, and the sum is widened to size_t before
    // adding.
    if (offset == 0)
        return {};
    const size_t pos = size_t{words} + offset - 1;
    uint8_t kind = 0;
    if (!file.U8(pos, kind))
        return {};
    // Kind 1: zero-terminated bytes after the kind byte, each XORed with 0xAA except 0xAA itself,
    // at most 1024 bytes.
    if (kind == 1) {
        std::string out;
        uint8_t b = 0;
        for (size_t i = pos + 1; out.size() < CMaxNameBytes && file.U8(i, b) && b != 0; ++i)
            out += static_cast<char>(b == 0xAA ? b : b ^ 0xAA);
        return out;
    }
    // Kind 2 is packed text after the kind byte, with "@" put in front; any other first byte is
    // already part of the packed text.
    if (kind == 2)
        return "@" + PackedText(file, pos + 1);
    return PackedText(file, pos);
}

bool ParseJdbg(TMapFileItems& map, const TByteArea& file) {
    const size_t size = file.Size();
    // The size must be a multiple of 4 because the checksum loop reads whole 32-bit words up to
    // the end.
    if (size < CHeaderSize + 1 || size % 4 != 0 || std::memcmp(file.Data(), "JDBG", 4) != 0 || file.Data()[4] != 1)
        return false;
    uint32_t units = 0, symbols = 0, lineNumbers = 0, words = 0, checkSum = 0;
    file.U32(5, units);
    file.U32(13, symbols);
    file.U32(17, lineNumbers);
    file.U32(21, words);
    file.U32(29, checkSum);
    if (file.Data()[33] != 0) {
        uint32_t sum = 0;
        for (size_t i = 0; i < size; i += 4) {
            uint32_t w = 0;
            file.U32(i, w);
            sum += w;
        }
        // The sum of all 32-bit words of the file, whose bytes include the checksum field, minus
        // the stored value and rotated right by 8 must give the stored value again.
        if (Ror8(sum - checkSum) != checkSum)
            return false;
    }
    // Only each stream's start is checked; inside the streams, U8 stops any read past the file's
    // end.
    if (units >= size || symbols >= size || lineNumbers >= size || words >= size)
        return false;
    try {
        map.ResetLastAdded();
        TSymbolBudget budget;
        // units: (address delta, name delta)
        uint32_t address = 0, name = 0, delta = 0;
        size_t count = 0;
        TStream u(file, units);
        while (u.Next(delta)) {
            address += delta;
            if (!u.Next(delta))
                break;
            name += delta;
            const std::wstring unit = WithoutPath(JdbgName(file, words, name));
            if (!budget.TakeSegment(unit.size()))
                break;
            // Length 1 and no sorting here: after SortSegments, OptimizeSegments(false) sets each
            // length to the distance to the next unit, and StretchLastCodeSegment extends the last
            // one to the top of code.
            map.Segment_NewItem(true, true, address, 1, unit, false, false);
            ++count;
        }
        // Without any unit, the file is refused before any public or line is added.
        if (count == 0)
            return false;
        map.SortSegments();
        map.OptimizeSegments(false);
        map.StretchLastCodeSegment();
        // procedures: (address delta, name delta, unit-name delta)
        address = name = 0;
        uint32_t unitName = 0;
        TStream p(file, symbols);
        while (p.Next(delta)) {
            address += delta;
            if (!p.Next(delta))
                break;
            name += delta;
            if (!p.Next(delta))
                break;
            unitName += delta;
            const std::string first = JdbgName(file, words, unitName), second = JdbgName(file, words, name);
            // The unit goes in front so that Public_NewItem strips it when the address lies in
            // that unit's segment, and keeps it otherwise.
            const std::string full = first.empty() ? second : first + "." + second;
            if (!budget.TakePublic(full.size()))
                break;
            map.Public_NewItem(true, SymbolText(reinterpret_cast<const uint8_t*>(full.data()), full.size()), address,
                               false);
        }
        map.SortPublics();
        // lines: (address delta, line delta)
        address = 0;
        uint32_t line = 0;
        TStream l(file, lineNumbers);
        while (l.Next(delta)) {
            address += delta;
            if (!l.Next(delta))
                break;
            line += delta;
            if (!budget.TakeLine())
                break;
            // Line addresses are made absolute here against FBaseOfCode in 32-bit arithmetic,
            // whereas publics have the base added by Public_NewItem.
            map.Line_NewItem(static_cast<int32_t>(line), reinterpret_cast<void*>(uintptr_t{map.FBaseOfCode + address}),
                             false);
        }
        return true;
    } catch (...) {
        return false;
    }
}

bool ReadJdbg(TMapFileItems& map, const std::wstring& fileName) {
    try {
        TMappedSymbolFile file(fileName, false);
        // A file that could not be mapped has no data and is refused.
        return file.Data() && ParseJdbg(map, TByteArea(file.Data(), file.Size()));
    } catch (...) {
        return false;
    }
}
