#pragma once
// The online check's ICMP echo request and the test of what comes back. Pure byte work, no system calls; every
// read of a received packet stays inside the size given.
#include <cstddef>
#include <cstdint>

constexpr size_t CEchoRequestSize = 32;  // 8-byte ICMP header and six 32-bit filler words
constexpr uint32_t CEchoFiller = 0xDEADBEEF;
constexpr uint8_t CIcmpEchoRequest = 8;
constexpr uint8_t CIcmpEchoReply = 0;

// The internet checksum: one's complement of the one's-complement sum of the 16-bit words (a last odd byte is
// padded with zero). Words are summed in memory order, so the result is stored back in memory order.
uint16_t IcmpChecksum(const uint8_t* data, size_t size);

// Fills out[0..31] with the echo request: type 8, code 0, checksum, identifier, sequence, then six filler words;
// every field in network order.
void BuildEchoRequest(uint8_t (&out)[CEchoRequestSize], uint16_t identifier, uint16_t sequence);

enum class TEchoVerdict {
    ours,     // an echo reply to our request
    foreign,  // some other packet: keep waiting
    refused,  // shorter than its IP header length plus a whole request: the check fails
};

// Judges a received IPv4 packet (IP header included, as a raw socket delivers it) of `size` bytes.
TEchoVerdict CheckEchoReply(const uint8_t* packet, size_t size, uint16_t identifier, uint16_t sequence);
