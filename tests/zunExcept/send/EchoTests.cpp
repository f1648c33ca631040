// The echo request's bytes and checksum, and the judgement of received packets. The request is also checked
// against a real kernel and a Python capture (ping_check.py); the judgement against hostile packets in
// tests/Hostile's echo mode.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zunExcept/send/zunSendEcho.h"

namespace {

std::vector<uint8_t> Hex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::vector<uint8_t> Request(uint16_t identifier, uint16_t sequence) {
    uint8_t out[CEchoRequestSize];
    BuildEchoRequest(out, identifier, sequence);
    return {out, out + CEchoRequestSize};
}

TEST(EchoChecksum, PublishedExampleAndOddLength) {
    // The worked example of the internet checksum's definition: sum 0xDDF2, checksum 0x220D (network order).
    const auto example = Hex("0001f203f4f5f6f7");
    const uint16_t sum = IcmpChecksum(example.data(), example.size());
    EXPECT_EQ(sum & 0xFF, 0x22);
    EXPECT_EQ(sum >> 8, 0x0D);
    // A last odd byte counts as the high half of a word padded with zero.
    const auto odd = Hex("0001f203f4f5f6");
    EXPECT_EQ(IcmpChecksum(odd.data(), odd.size()), IcmpChecksum(Hex("0001f203f4f5f600").data(), 8));
    EXPECT_EQ(IcmpChecksum(nullptr, 0), 0xFFFF);
}

TEST(EchoRequest, Bytes) {
    // Expected bytes written out by hand with an independent checksum; 0x464F/0 needs the carry folded twice.
    const struct {
        uint16_t identifier, sequence;
        const char* bytes;
    } cases[] = {
        {0x1234, 1, "0800341912340001deadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef"},
        {0xFFFF, 0xFFFF, "0800464effffffffdeadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef"},
        {0x464F, 0, "0800fffe464f0000deadbeefdeadbeefdeadbeefdeadbeefdeadbeefdeadbeef"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Request(c.identifier, c.sequence), Hex(c.bytes)) << c.identifier << "/" << c.sequence;
}

TEST(EchoRequest, EveryChecksumVerifies) {
    // A packet with a right checksum sums (checksum included) to all ones: its own checksum is 0.
    for (uint32_t id = 0; id < 0x10000; id += 0x101)
        for (uint32_t seq = 0; seq < 0x10000; seq += 0x3F1) {
            const auto p = Request(static_cast<uint16_t>(id), static_cast<uint16_t>(seq));
            ASSERT_EQ(IcmpChecksum(p.data(), p.size()), 0) << id << "/" << seq;
        }
}

// An IPv4 packet around an ICMP message: IP header of `ihl` words (version 4), then the message.
std::vector<uint8_t> Packet(unsigned ihl, std::vector<uint8_t> icmp) {
    std::vector<uint8_t> p(ihl * 4, 0);
    if (!p.empty())
        p[0] = static_cast<uint8_t>(0x40 | ihl);
    p.insert(p.end(), icmp.begin(), icmp.end());
    return p;
}

std::vector<uint8_t> Reply(uint16_t identifier, uint16_t sequence, uint8_t type = CIcmpEchoReply) {
    auto r = Request(identifier, sequence);
    r[0] = type;
    return r;
}

TEST(EchoReply, Verdicts) {
    using V = TEchoVerdict;
    auto cut = [](std::vector<uint8_t> p, size_t n) {
        p.resize(n);
        return p;
    };
    auto grown = [](std::vector<uint8_t> p, size_t n) {
        p.resize(p.size() + n, 0x5A);
        return p;
    };
    auto withIhl = [](std::vector<uint8_t> p, unsigned ihl) {
        p[0] = static_cast<uint8_t>(0x40 | ihl);
        return p;
    };
    const struct {
        const char* name;
        std::vector<uint8_t> packet;
        V verdict;
    } cases[] = {
        {"our reply", Packet(5, Reply(7, 9)), V::ours},
        {"our reply with a longer payload", grown(Packet(5, Reply(7, 9)), 100), V::ours},
        {"our reply behind a 60-byte IP header", Packet(15, Reply(7, 9)), V::ours},
        {"our own request", Packet(5, Reply(7, 9, CIcmpEchoRequest)), V::foreign},
        {"destination unreachable", Packet(5, Reply(7, 9, 3)), V::foreign},
        {"another identifier", Packet(5, Reply(8, 9)), V::foreign},
        {"another sequence", Packet(5, Reply(7, 10)), V::foreign},
        {"identifier and sequence swapped", Packet(5, Reply(9, 7)), V::foreign},
        {"one byte short", cut(Packet(5, Reply(7, 9)), 51), V::refused},
        {"one byte short behind a 60-byte header", cut(Packet(15, Reply(7, 9)), 91), V::refused},
        {"header only", cut(Packet(5, Reply(7, 9)), 20), V::refused},
        {"one byte", cut(Packet(5, Reply(7, 9)), 1), V::refused},
        {"nothing", {}, V::refused},
        // Header length 0: the message is read from the start, whose first byte (0x40) is no reply's type.
        {"header length 0", withIhl(Packet(5, Reply(7, 9)), 0), V::foreign},
        {"header length 6 over a 5-word header", withIhl(Packet(5, Reply(7, 9)), 6), V::refused},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CheckEchoReply(c.packet.data(), c.packet.size(), 7, 9), c.verdict) << c.name;
    EXPECT_EQ(CheckEchoReply(nullptr, 52, 7, 9), V::refused);
}

}  // namespace
