/*
 * Builds the single-question UDP query of the lookup and reads a reply against it. BuildDnsQuery
 * writes the bytes that ParseDnsReply later compares the reply with, so the query buffer must be
 * kept until its reply is read. ParseDnsReply checks the header and the echoed question, then
 * hands each section to GetServers, which reads each record's names through GetLabel. All reading
 * is bounded by the byte count given and stops at the first damaged record.
 */
#include "zunExcept/send/zunDnsCodec.h"

#include <cstring>

namespace {

// The fixed header before the question: id, flags and the four section counts, two bytes each in
// big-endian order, as Word and PutWord read and write them.
constexpr int CHeaderSize = 12;

uint16_t Word(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

void PutWord(uint8_t* p, uint16_t value) {
    p[0] = static_cast<uint8_t>(value >> 8);
    p[1] = static_cast<uint8_t>(value);
}

uint8_t Lower(uint8_t c) {
    return c >= 'A' && c <= 'Z' ? static_cast<uint8_t>(c - 'A' + 'a') : c;
}

}  // namespace

bool IsValidDnsName(const std::string& name) {
    std::string text = name;
    if (!text.empty() && text.back() == '.')
        text.pop_back();
    // 253 is CDnsMaxName less the final zero and the first label's length byte: a 253-character
    // name takes 255 bytes on the wire.
    if (text.empty() || text.size() > CDnsMaxName - 2)
        return false;
    size_t start = 0;
    for (;;) {
        const size_t dot = text.find('.', start);
        const size_t end = dot == std::string::npos ? text.size() : dot;
        // Empty labels, as in "a..b" or after a leading dot, fail here, as do labels of 64
        // characters or more.
        if (end == start || end - start > CDnsMaxLabel)
            return false;
        if (dot == std::string::npos)
            return true;
        start = dot + 1;
    }
}

int BuildDnsQuery(const std::string& name, uint16_t type, uint16_t id, uint8_t* buf) {
    if (!IsValidDnsName(name))
        return 0;
    std::string text = name;
    if (text.back() == '.')
        text.pop_back();
    std::memset(buf, 0, CDnsBufSize);
    PutWord(buf, id);
    buf[2] = 0x01;  // recursion desired
    PutWord(buf + 4, 1);
    // "." + name from offset 12 on, every dot replaced by the length of the label after it.
    uint8_t* out = buf + CHeaderSize;
    // For "mx.ab" (n 5) the bytes ".mx.ab" become 2 m x 2 a b, and the zero that memset left at
    // out[6] ends the name; for the last label k stops at n + 1.
    out[0] = '.';
    std::memcpy(out + 1, text.data(), text.size());
    const int n = static_cast<int>(text.size());
    for (int i = 0; i <= n; ++i) {
        if (out[i] != '.')
            continue;
        int k = i + 1;
        while (k <= n && out[k] != '.')
            ++k;
        out[i] = static_cast<uint8_t>(k - i - 1);
    }
    uint8_t* tail = out + n + 2;  // past the final zero
    PutWord(tail, type);
    PutWord(tail + 2, CDnsClassIn);
    // Header, the n + 1 bytes of length-prefixed labels, the final zero, then four bytes of type
    // and class: 23 bytes for "mx.ab".
    return CHeaderSize + (n + 1) + 5;
}

bool GetLabel(const uint8_t* buf, int len, int& pos, std::string& name) {
    std::string result;
    // segment is where the current run of labels began. wire starts at 1 for the final zero and
    // keeps growing across jumps, so a name pieced together from pointers is still held to 255
    // bytes. after is fixed at the first pointer or at the end, because the bytes a pointer leads
    // to are not part of this record.
    int at = pos, segment = pos, after = -1, wire = 1;
    for (;;) {
        if (at < 0 || at >= len)
            return false;
        const uint8_t b = buf[at];
        if (b == 0) {
            if (after < 0)
                after = at + 1;
            break;
        }
        if ((b & 0xC0) == 0xC0) {
            if (at + 1 >= len)
                return false;
            const int target = (b & 0x3F) << 8 | buf[at + 1];
            if (target >= segment)  // only back, before the part that points: no loop
                return false;
            if (after < 0)
                after = at + 2;
            at = segment = target;
            continue;
        }
        // Lengths from 64 up to the pointer prefix (the 0x40 and 0x80 forms) are refused here.
        if (b > CDnsMaxLabel)
            return false;
        wire += b + 1;
        if (wire > CDnsMaxName || at + 1 + b > len)
            return false;
        if (!result.empty())
            result += '.';
        result.append(reinterpret_cast<const char*>(buf + at + 1), b);
        at += 1 + b;
    }
    // pos and name change only on success.
    pos = after;
    name = std::move(result);
    return true;
}

bool GetServers(const uint8_t* buf, int len, int& pos, int count, uint16_t type, std::vector<std::string>& names) {
    for (int i = 0; i < count; ++i) {
        int at = pos;
        std::string owner;
        if (!GetLabel(buf, len, at, owner) || len - at < 10)
            return false;
        // After the owner name come the type, the class, a four-byte time to live that is skipped,
        // and the data length.
        const uint16_t rtype = Word(buf + at), rclass = Word(buf + at + 2), size = Word(buf + at + 8);
        const int data = at + 10;
        if (len - data < size)
            return false;
        if (rtype == type && rclass == CDnsClassIn) {
            // An MX record's data starts with a two-byte preference, which comes before the
            // exchanger's name.
            int namePos = data + (type == CDnsTypeMx ? 2 : 0);
            std::string server;
            // Bounding GetLabel at the record's end keeps the name's own bytes inside its data,
            // while pointers may still lead back into earlier records. For MX, a data length under
            // 2 fails the first test.
            if (namePos > data + size || !GetLabel(buf, data + size, namePos, server))
                return false;
            names.push_back(std::move(server));
        }
        pos = data + size;
    }
    return true;
}

bool ParseDnsReply(const uint8_t* reply, int len, const uint8_t* query, int queryLen, TDnsReply& out) {
    if (queryLen < CHeaderSize + 5 || len < queryLen)
        return false;
    if (Word(reply) != Word(query) || !(reply[2] & 0x80) || Word(reply + 4) != 1)
        return false;
    // The question must echo the query byte for byte, except that letters may differ in case.
    // Length bytes are at most 63, which is below 'A', so Lower leaves them unchanged. A reply
    // that compresses its question fails here.
    for (int i = CHeaderSize; i < queryLen; ++i)
        if (Lower(reply[i]) != Lower(query[i]))
            return false;
    out = TDnsReply();
    out.rcode = reply[3] & 0x0F;
    if (out.rcode)
        return true;
    // The query's last four bytes are its type and then its class.
    const uint16_t type = Word(query + queryLen - 4);
    // The question just compared also takes queryLen bytes in the reply, so the answer section
    // starts there.
    int pos = queryLen;
    // Offsets 6 and 8 hold the answer and authority counts. A damaged answer still gives true,
    // with the names read so far and no authority.
    if (!GetServers(reply, len, pos, Word(reply + 6), type, out.answers))
        return true;
    if (type == CDnsTypeNs)
        GetServers(reply, len, pos, Word(reply + 8), type, out.authority);
    return true;
}
