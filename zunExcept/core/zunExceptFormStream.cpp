/*
 * Reads a form stream's short strings and property records in place, checking every length against
 * the bytes left before the cursor moves. Next parses on a copy of the reader, so a record that is
 * cut short or of an unknown kind leaves the cursor where it was.
 */
#include "zunExcept/core/zunExceptFormStream.h"

#include <cstring>

bool TFormReader::ShortString(const char*& text, uint8_t& len) {
    // The length byte must exist, then the byte plus that many bytes; e.g. pos 10 in size 14 with
    // a length of 5 needs 6 bytes but only 4 remain, so false.
    if (!Has(1) || !Has(1 + size_t{data[pos]}))
        return false;
    len = data[pos];
    text = reinterpret_cast<const char*>(data + pos + 1);
    pos += 1 + size_t{len};
    return true;
}

TFormStep TFormReader::Next(TFormRecord& rec) {
    if (!Has(1))
        return fsCut;
    if (data[pos] == 0)
        return fsEnd;
    // The record is read on a copy of the cursor, taken over only once it lies whole within the data.
    TFormReader at = *this;
    rec.nameLen = at.data[at.pos];
    if (!at.Has(1 + size_t{rec.nameLen} + 1))
        return fsCut;
    rec.name = reinterpret_cast<const char*>(at.data + at.pos + 1);
    at.pos += 1 + size_t{rec.nameLen};
    rec.typ = at.data[at.pos++];
    size_t lengthField = 0, unit = 1;
    // Kinds 2, 3 and 4 have fixed payloads of 1, 2 and 4 bytes; 6 and 7 a one-byte count; 8 and 9
    // no payload; 12 and 20 a four-byte count of bytes; 18 a four-byte count of two-byte units.
    switch (rec.typ) {
        case 2:
            rec.length = 1;
            break;
        case 3:
            rec.length = 2;
            break;
        case 4:
            rec.length = 4;
            break;
        case 6:
        case 7:
            lengthField = 1;
            break;
        case 8:
        case 9:
            rec.length = 0;
            break;
        case 12:
        case 20:
            lengthField = 4;
            break;
        case 18:
            lengthField = 4;
            unit = 2;
            break;
        default:
            return fsUnknownType;
    }
    if (lengthField) {
        if (!at.Has(lengthField))
            return fsCut;
        uint32_t count;
        if (lengthField == 1) {
            count = at.data[at.pos++];
        } else {
            std::memcpy(&count, at.data + at.pos, 4);
            at.pos += 4;
        }
        // The count is checked against the remaining bytes divided by the unit, before any
        // multiplication, so count * unit cannot overflow; e.g. kind 18 with 6 bytes left accepts
        // a count of at most 3.
        if (count > (at.size - at.pos) / unit)
            return fsCut;
        rec.length = static_cast<uint32_t>(count * unit);
    }
    if (!at.Has(rec.length))
        return fsCut;
    rec.value = at.data + at.pos;
    // The cursor is only taken from the copy here, so every earlier return leaves it on the
    // record's name length byte.
    pos = at.pos + rec.length;
    return fsRecord;
}
