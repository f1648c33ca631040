#include "zunExcept/core/zunExceptFormStream.h"

#include <cstring>

bool TFormReader::ShortString(const char*& text, uint8_t& len) {
    if (!Has(1) || !Has(1 + size_t{data[pos]}))
        return false;
    len = data[pos];
    text = reinterpret_cast<const char*>(data + pos + 1);
    pos += 1 + size_t{len};
    return true;
}

TFormStep TFormReader::Next(TFormRecord& rec) {
    if (!Has(1) || data[pos] == 0)
        return fsEnd;
    rec.nameLen = data[pos];
    if (!Has(1 + size_t{rec.nameLen} + 1))
        return fsEnd;
    rec.name = reinterpret_cast<const char*>(data + pos + 1);
    pos += 1 + size_t{rec.nameLen};
    rec.typ = data[pos++];
    size_t lengthField = 0, unit = 1;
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
        if (!Has(lengthField))
            return fsEnd;
        uint32_t count;
        if (lengthField == 1) {
            count = data[pos++];
        } else {
            std::memcpy(&count, data + pos, 4);
            pos += 4;
        }
        if (count > (size - pos) / unit)
            return fsEnd;
        rec.length = static_cast<uint32_t>(count * unit);
    }
    if (!Has(rec.length))
        return fsEnd;
    rec.value = data + pos;
    pos += rec.length;
    return fsRecord;
}
