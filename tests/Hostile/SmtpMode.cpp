// SMTP mode: server replies for the reply reader (completeness, the expected code, the first line) and the EHLO
// scans (STARTTLS, AUTH, AUTH with LOGIN): seed replies cut at every size, flipped, spliced and repeated, random
// bytes, and replies near the 64 KB cap. Each reply ends where a no-access page begins, so a read past its size
// faults. Verdicts are saved for the Python model in hostile.py.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string_view>

#include "tests/Hostile/Modes.h"
#include "tests/Hostile/Mutate.h"
#include "zunExcept/send/zunSmtpReply.h"

namespace {

// g_saved counts against this cap for the whole run, so at most 3000 verdict lines are written
// however many cases run.
constexpr int CSavedMost = 3000;
constexpr size_t CPage = 4096;
// A reply of up to CMaxSmtpReply + 4096 bytes fits in front of the guard page; Judge skips
// anything longer.
constexpr size_t CRoom = CMaxSmtpReply + CPage;

const char* const CSeeds[] = {
    "220 mail.example.org ESMTP ready\r\n",
    "250-mail.example.org\r\n250-SIZE 10240000\r\n250-STARTTLS\r\n250-AUTH PLAIN LOGIN\r\n250 HELP\r\n",
    "250-mail.example.org\r\n250-AUTH=LOGIN\r\n250 STARTTLS\r\n",
    "250-mail.example.org\r\n250 AUTH CRAM-MD5 PLAIN\r\n",
    "334 VXNlcm5hbWU6\r\n",
    "535 5.7.8 Authentication credentials invalid\r\n",
    "250-a\r\n250-b\r\n250 c\r\n",
};

// Readable room for the largest reply, then a page without access.
class TGuarded {
  public:
    // Reserves and commits CRoom + CPage read-write bytes, then makes the last page no-access;
    // base_ stays null if the allocation fails.
    TGuarded() {
        base_ = static_cast<uint8_t*>(VirtualAlloc(nullptr, CRoom + CPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old;
        if (base_)
            VirtualProtect(base_ + CRoom, CPage, PAGE_NOACCESS, &old);
    }
    ~TGuarded() {
        if (base_)
            VirtualFree(base_, 0, MEM_RELEASE);
    }
    TGuarded(const TGuarded&) = delete;
    TGuarded& operator=(const TGuarded&) = delete;
    // The reply is copied so that its last byte sits just before the no-access page. For example,
    // a 5-byte reply starts at base_ + CRoom - 5, so reading a sixth byte faults. An empty reply
    // gets a pointer to the guard page itself with size 0.
    const char* Place(const TBytes8& reply) {
        uint8_t* at = base_ + CRoom - reply.size();
        if (!reply.empty())
            std::memcpy(at, reply.data(), reply.size());
        return reinterpret_cast<const char*>(at);
    }

  private:
    uint8_t* base_ = nullptr;
};

// Shared by every case of the process, so the cap in Judge holds over the whole run and not per
// case.
int g_saved = 0;

void Judge(TCase& c, TGuarded& guard, const TBytes8& reply, const std::string& dir) {
    // A longer reply would start before base_, outside the allocation.
    if (reply.size() > CRoom)
        return;
    // The view covers exactly the placed bytes, so any reader that looks past view.size() touches
    // the no-access page.
    const std::string_view view(guard.Place(reply), reply.size());
    bool complete = false, code = false, startTls = false, auth = false, login = false;
    std::string first;
    c.Timed([&] {
        complete = IsReplyComplete(view);
        code = ReplyHasCode(view, "250");
        first = ReplyFirstLine(view);
        startTls = EhloOffersStartTls(view);
        auth = EhloOffersAuth(view);
        login = EhloOffersAuthLogin(view);
    });
    // The first line comes from the reply's own bytes, so it can never be longer than the reply.
    if (first.size() > reply.size())
        c.Fail("first line longer than the reply");
    // Verdicts are saved only when there is an output directory, for at most 3000 replies, and
    // only for replies of 2048 bytes or fewer.
    if (dir.empty() || g_saved >= CSavedMost || reply.size() > 2048)
        return;
    ++g_saved;
    // Each line holds the reply in hex, the five flags as 0 or 1 in the order complete, code,
    // STARTTLS, AUTH, LOGIN, then the first line in hex. Append mode lets every case add to the
    // same file.
    if (FILE* f = std::fopen((dir + "verdicts.txt").c_str(), "ab")) {
        for (uint8_t b : reply)
            std::fprintf(f, "%02x", b);
        std::fprintf(f, " %d%d%d%d%d ", complete, code, startTls, auth, login);
        for (char ch : first)
            std::fprintf(f, "%02x", static_cast<uint8_t>(ch));
        std::fprintf(f, "\n");
        std::fclose(f);
    }
}

// Copies the characters without the terminating NUL.
TBytes8 Bytes(std::string_view text) {
    return TBytes8(text.begin(), text.end());
}

}  // namespace

void SmtpMode(TRunner& runner) {
    const std::string dir = runner.OutDir();
    // One guarded region serves every case. Each Place overwrites the end of the room, so only the
    // current reply matters.
    TGuarded guard;
    for (const char* seed : CSeeds)
        runner.Case("cut at every size: " + std::string(seed, std::strcspn(seed, "\r")), [&](TCase& c) {
            const TBytes8 whole = Bytes(seed);
            // n runs from 0 through the full size, so both the empty reply and the whole seed are
            // judged.
            for (size_t n = 0; n <= whole.size(); ++n)
                Judge(c, guard, TBytes8(whole.begin(), whole.begin() + n), dir);
        });
    runner.Case("near the cap", [&](TCase& c) {
        std::string big;
        // Each chunk is 31 bytes, so the loop stops between 64 and 34 bytes short of the cap. With
        // the 11-byte last line the reply stays under CMaxSmtpReply. Every STARTTL line is one
        // letter short of STARTTLS.
        while (big.size() < CMaxSmtpReply - 64)
            big += "250-AUTH PLAIN X\r\n250-STARTTL\r\n";
        Judge(c, guard, Bytes(big + "250 LOGIN\r\n"), dir);
        // Two replies of exactly the cap size, each one byte repeated.
        Judge(c, guard, TBytes8(CMaxSmtpReply, '\r'), dir);
        Judge(c, guard, TBytes8(CMaxSmtpReply, '-'), dir);
    });
    const int n = runner.Iterations(2000);
    for (int i = 0; i < n; ++i)
        runner.Case("random", [&](TCase& c) {
            TRng& rng = c.Rng();
            TBytes8 reply;
            // 15% of cases are up to 299 random bytes. 30% of those bytes are drawn from the six
            // characters of the string, and Below(6) leaves out its NUL.
            if (rng.Chance(15)) {
                reply.resize(rng.Below(300));
                for (uint8_t& b : reply)
                    b = static_cast<uint8_t>(rng.Chance(30) ? "\r\n -=2"[rng.Below(6)] : rng.Below(256));
                c.Describe("random bytes");
            } else {
                // Otherwise a seed is mutated, and Mutate's returned description names the case.
                reply = Bytes(CSeeds[rng.Below(sizeof CSeeds / sizeof CSeeds[0])]);
                c.Describe(Mutate(reply, rng, {}, 3));
            }
            Judge(c, guard, reply, dir);
        });
}
