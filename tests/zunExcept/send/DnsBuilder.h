#pragma once
// DNS messages for tests, built by hand: names, compression pointers, records and replies to a query.
#include <cstdint>
#include <string>
#include <vector>

#include "zunExcept/send/zunDnsCodec.h"

namespace DnsBuilder {

using TBytes = std::vector<uint8_t>;

inline void Word(TBytes& b, uint16_t v) {
    b.push_back(static_cast<uint8_t>(v >> 8));
    b.push_back(static_cast<uint8_t>(v));
}

inline TBytes Name(const std::string& dotted) {
    TBytes b;
    size_t start = 0;
    while (start < dotted.size()) {
        size_t dot = dotted.find('.', start);
        if (dot == std::string::npos)
            dot = dotted.size();
        b.push_back(static_cast<uint8_t>(dot - start));
        b.insert(b.end(), dotted.begin() + start, dotted.begin() + dot);
        start = dot + 1;
    }
    b.push_back(0);
    return b;
}

inline TBytes Pointer(uint16_t offset) {
    return {static_cast<uint8_t>(0xC0 | offset >> 8), static_cast<uint8_t>(offset)};
}

// A record: owner name bytes, type, class IN (or klass), ttl, data.
inline TBytes Record(const TBytes& owner, uint16_t type, const TBytes& data, uint16_t klass = CDnsClassIn) {
    TBytes b = owner;
    Word(b, type);
    Word(b, klass);
    b.insert(b.end(), {0, 0, 1, 0});
    Word(b, static_cast<uint16_t>(data.size()));
    b.insert(b.end(), data.begin(), data.end());
    return b;
}

inline TBytes Mx(const TBytes& name) {
    TBytes b = {0, 10};
    b.insert(b.end(), name.begin(), name.end());
    return b;
}

struct TQuery {
    uint8_t buf[CDnsBufSize];
    int len;
    TQuery(const std::string& name, uint16_t type, uint16_t id = 0x1234) : len(BuildDnsQuery(name, type, id, buf)) {}
};

// The reply to q: flags 0x81 0x80 | rcode, counts, the question copied, then the records.
inline TBytes Reply(const TQuery& q,
                    uint16_t answers,
                    uint16_t authority,
                    const std::vector<TBytes>& records,
                    int rcode = 0) {
    TBytes b(q.buf, q.buf + q.len);
    b[2] = 0x81;
    b[3] = static_cast<uint8_t>(0x80 | rcode);
    b[6] = 0;
    b[7] = static_cast<uint8_t>(answers);
    b[8] = 0;
    b[9] = static_cast<uint8_t>(authority);
    for (const TBytes& r : records)
        b.insert(b.end(), r.begin(), r.end());
    return b;
}

}  // namespace DnsBuilder
