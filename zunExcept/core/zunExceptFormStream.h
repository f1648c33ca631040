#pragma once
// Bounded cursor over a binary form stream ("TPF0"): short strings and property records, their values left in
// place. Every read is checked against the bytes given; nothing raises or allocates.
#include <cstddef>
#include <cstdint>

// One property record of the stream, its value still in place.
struct TFormRecord {
    const char* name;
    uint8_t nameLen;
    uint8_t typ;           // the value kind
    const uint8_t* value;  // the payload after any length field
    uint32_t length;       // its length in bytes
};
// fsCut: the data ends before the end marker or inside a record (its name, kind, length or payload).
enum TFormStep { fsRecord, fsEnd, fsCut, fsUnknownType };

struct TFormReader {
    const uint8_t* data;
    size_t size;
    size_t pos;

    bool Has(size_t n) const { return pos <= size && n <= size - pos; }
    // The byte at the cursor without moving, 0 past the end.
    uint8_t Peek() const { return Has(1) ? data[pos] : 0; }
    // A length byte and that many bytes; false (cursor unchanged) when they run past the end.
    bool ShortString(const char*& text, uint8_t& len);
    // The next record, the cursor moved past it. Otherwise the cursor stays: fsEnd at the end marker (a 0 name
    // length, left unread), fsCut at the end of the data or at a record that runs past it, fsUnknownType (rec.typ
    // set) at a kind other than 2, 3, 4, 6, 7, 8, 9, 12, 18 and 20.
    TFormStep Next(TFormRecord& rec);
};
