/*
 * Builds the 32-byte ICMP echo request and classifies received IPv4 packets against it, working
 * only on caller buffers. BuildEchoRequest writes the fields in network order and then fills in
 * the checksum. CheckEchoReply skips the IP header and reads the identifier and sequence back.
 */
#include "zunExcept/send/zunSendEcho.h"

namespace {

void PutNet16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}

uint16_t GetNet16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

}  // namespace

uint16_t IcmpChecksum(const uint8_t* data, size_t size) {
    uint32_t sum = 0;
    size_t i = 0;
    for (; i + 1 < size; i += 2)
        sum += static_cast<uint32_t>(data[i] | data[i + 1] << 8);
    if (i < size)
        sum += data[i];
    // Fold until no carry is left: one fold may carry again (a low half of 0xFFF5 or more).
    while (sum >> 16)
        sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<uint16_t>(~sum);
}

void BuildEchoRequest(uint8_t (&out)[CEchoRequestSize], uint16_t identifier, uint16_t sequence) {
    out[0] = CIcmpEchoRequest;
    out[1] = 0;
    // The checksum field must be zero while the sum is taken over the whole message.
    out[2] = out[3] = 0;
    PutNet16(out + 4, identifier);
    PutNet16(out + 6, sequence);
    for (size_t i = 8; i < CEchoRequestSize; i += 4) {
        PutNet16(out + i, static_cast<uint16_t>(CEchoFiller >> 16));
        PutNet16(out + i + 2, static_cast<uint16_t>(CEchoFiller));
    }
    const uint16_t sum = IcmpChecksum(out, CEchoRequestSize);
    out[2] = static_cast<uint8_t>(sum);
    out[3] = static_cast<uint8_t>(sum >> 8);
}

TEchoVerdict CheckEchoReply(const uint8_t* packet, size_t size, uint16_t identifier, uint16_t sequence) {
    if (!packet || size == 0)
        return TEchoVerdict::refused;
    // The header-length nibble counts 32-bit words. For example, 0x45 gives 20 bytes, so a packet
    // must then hold at least 52 bytes.
    const size_t headerSize = size_t{packet[0] & 0x0Fu} * 4;
    if (size < headerSize + CEchoRequestSize)
        return TEchoVerdict::refused;
    const uint8_t* icmp = packet + headerSize;
    if (icmp[0] == CIcmpEchoReply && GetNet16(icmp + 4) == identifier && GetNet16(icmp + 6) == sequence)
        return TEchoVerdict::ours;
    return TEchoVerdict::foreign;
}
