// Echo-reply mode: received packets for the online check's reply test, with every IP header length cut at every
// size, and replies with flipped bits, hostile words and cuts. Each packet ends where a no-access page begins, so a
// read past its size faults. Verdicts are saved for the Python model in hostile.py.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "tests/Hostile/Modes.h"
#include "tests/Hostile/Mutate.h"
#include "zunExcept/send/zunSendEcho.h"

namespace {

constexpr uint16_t CId = 0x4D2A;
constexpr uint16_t CSeq = 0xFFFF;
constexpr int CSavedMost = 3000;
constexpr size_t CPage = 4096;

// Two pages, the second without access: a packet copied to the end of the first has nothing readable after it.
class TGuarded {
  public:
    TGuarded() {
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * CPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        if (base_)
            VirtualProtect(base_ + CPage, CPage, PAGE_NOACCESS, &old);
    }
    ~TGuarded() {
        if (base_)
            VirtualFree(base_, 0, MEM_RELEASE);
    }
    TGuarded(const TGuarded&) = delete;
    TGuarded& operator=(const TGuarded&) = delete;
    const uint8_t* Place(const TBytes8& packet) {
        uint8_t* at = base_ + CPage - packet.size();
        if (!packet.empty())
            std::memcpy(at, packet.data(), packet.size());
        return at;
    }

  private:
    uint8_t* base_ = nullptr;
};

const char* Name(TEchoVerdict v) {
    return v == TEchoVerdict::ours ? "ours" : v == TEchoVerdict::foreign ? "foreign" : "refused";
}

int g_saved = 0;

void Judge(TCase& c, TGuarded& guard, const TBytes8& packet, const std::string& dir) {
    if (packet.size() > CPage)
        return;
    const uint8_t* at = guard.Place(packet);
    TEchoVerdict v = TEchoVerdict::refused;
    c.Timed([&] { v = CheckEchoReply(at, packet.size(), CId, CSeq); });
    if (dir.empty() || g_saved >= CSavedMost)
        return;
    ++g_saved;
    if (FILE* f = std::fopen((dir + "verdicts.txt").c_str(), "ab")) {
        for (uint8_t b : packet)
            std::fprintf(f, "%02x", b);
        std::fprintf(f, " %s\n", Name(v));
        std::fclose(f);
    }
}

// An IPv4 packet: version 4 and `ihl` header words (at least the first byte), then our echo reply.
TBytes8 ReplyPacket(unsigned ihl, uint16_t id = CId, uint16_t seq = CSeq) {
    TBytes8 p(ihl ? ihl * 4 : 1, 0);
    p[0] = static_cast<uint8_t>(0x40 | ihl);
    uint8_t message[CEchoRequestSize];
    BuildEchoRequest(message, id, seq);
    message[0] = CIcmpEchoReply;
    p.insert(p.end(), message, message + sizeof message);
    return p;
}

}  // namespace

void EchoMode(TRunner& runner) {
    const std::string dir = runner.OutDir();
    TGuarded guard;
    for (unsigned ihl = 0; ihl < 16; ++ihl)
        runner.Case("header length " + std::to_string(ihl) + ", cut at every size", [&](TCase& c) {
            const TBytes8 whole = ReplyPacket(ihl);
            for (size_t n = 0; n <= whole.size(); ++n)
                Judge(c, guard, TBytes8(whole.begin(), whole.begin() + n), dir);
            TBytes8 longer = whole;
            longer.resize(1044, 0xEE);
            Judge(c, guard, longer, dir);
        });
    runner.Case("one byte of every value", [&](TCase& c) {
        for (unsigned b = 0; b < 256; ++b)
            Judge(c, guard, TBytes8(1, static_cast<uint8_t>(b)), dir);
    });
    const int n = runner.Iterations(1500);
    for (int i = 0; i < n; ++i)
        runner.Case("random", [&](TCase& c) {
            TRng& rng = c.Rng();
            const unsigned ihl = rng.Chance(70) ? 5 : rng.Below(16);
            const uint16_t id = rng.Chance(80) ? CId : static_cast<uint16_t>(rng.Next());
            const uint16_t seq = rng.Chance(80) ? CSeq : static_cast<uint16_t>(rng.Next());
            TBytes8 p = ReplyPacket(ihl, id, seq);
            const size_t message = ihl ? ihl * 4 : 1;
            c.Describe("ihl " + std::to_string(ihl) + " " + Mutate(p, rng, {0, message, message + 4}, 3));
            Judge(c, guard, p, dir);
        });
}
