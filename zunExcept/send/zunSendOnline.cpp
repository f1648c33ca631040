/*
 * Decides whether the network is reachable before a delivery. It sends one ICMP echo request over
 * a raw socket and waits up to one second for the matching reply. AmOnline tries Ping against the
 * configured host and, when asked, falls back to GoOnline. GoOnline calls wininet's
 * InternetAttemptConnect and then checks again without another attempt. PingCount, NoOnlineCheck
 * and the host buffer are process-wide state shared by every check.
 */
#include "zunExcept/send/zunSendOnline.h"

#include <winsock.h>

#include <cstring>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/send/zunSendEcho.h"
#include "zunExcept/support/zunTypes.h"

uint16_t PingCount = 0;
bool NoOnlineCheck = true;

namespace {

constexpr DWORD CPingWaitMs = 1000;
constexpr int CPingTtl = 30;
constexpr int CIpTtlWinsock1 = 7;  // IP_TTL of the first socket interface
constexpr int CIpTtlWinsock2 = 4;  // the same option in the second
constexpr size_t CReplyBufferSize = 1044;
constexpr size_t CHostCapacity = 256;

// Always holds a terminator within its 256 bytes, because SetOnlineCheckHost cuts the text at 255.
char OnlineCheckHost[CHostCapacity];  // empty: the default

struct TSocketTraits {
    using Type = SOCKET;
    static Type Empty() noexcept { return INVALID_SOCKET; }
    static void Close(Type s) noexcept { closesocket(s); }
};
using TSocket = Runtime::UniqueHandle<TSocketTraits>;

// The socket library, started for one check and released on every way out.
class TWinsock {
  public:
    TWinsock() {
        WSADATA data;
        // WSACleanup may only follow a successful WSAStartup, hence the flag the destructor
        // checks.
        started_ = WSAStartup(MAKEWORD(1, 2), &data) == 0;
    }
    ~TWinsock() {
        if (started_)
            WSACleanup();
    }
    TWinsock(const TWinsock&) = delete;
    TWinsock& operator=(const TWinsock&) = delete;
    bool Started() const { return started_; }

  private:
    bool started_ = false;
};

// A dotted address first, then the resolver; false when neither gives an IPv4 address.
bool ResolveHost(const std::string& host, in_addr& addr) {
    if (host.empty())
        return false;
    addr.s_addr = inet_addr(host.c_str());
    if (addr.s_addr != INADDR_NONE)
        return true;
    const hostent* h = gethostbyname(host.c_str());
    // Only an IPv4 entry of exactly four bytes is accepted, and its first address is used.
    if (!h || h->h_addrtype != AF_INET || h->h_length != sizeof addr.s_addr || !h->h_addr_list || !h->h_addr_list[0])
        return false;
    std::memcpy(&addr.s_addr, h->h_addr_list[0], sizeof addr.s_addr);
    return true;
}

bool SetTtl(SOCKET s) {
    const int ttl = CPingTtl;
    const char* value = reinterpret_cast<const char*>(&ttl);
    // The TTL option number differs between the two socket interfaces. The first number is tried,
    // and the second is used when the first is refused.
    return setsockopt(s, IPPROTO_IP, CIpTtlWinsock1, value, sizeof ttl) == 0 ||
           setsockopt(s, IPPROTO_IP, CIpTtlWinsock2, value, sizeof ttl) == 0;
}

// Waits for our reply until `deadline` (tick count): packets of others do not extend the wait.
bool AwaitReply(SOCKET s, DWORD deadline, uint16_t identifier, uint16_t sequence) {
    uint8_t buffer[CReplyBufferSize];
    for (;;) {
        // Unsigned subtraction followed by a signed cast keeps the remaining time right across the
        // tick-count wrap. For example, deadline 0x10 and now 0xFFFFFFF0 leave 32 ms.
        const LONG left = static_cast<LONG>(deadline - GetTickCount());
        if (left <= 0)
            return false;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        // For example, 999 ms left gives 0 seconds and 999000 microseconds.
        timeval timeout{left / 1000, (left % 1000) * 1000};
        // Winsock ignores the first argument. A result of 0 is a timeout, meaning no packet came
        // in time.
        if (select(0, &readable, nullptr, nullptr, &timeout) <= 0)
            return false;
        sockaddr_in from{};
        int fromLen = sizeof from;
        const int got = recvfrom(s, reinterpret_cast<char*>(buffer), sizeof buffer, 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
        if (got == SOCKET_ERROR || got < 0)
            return false;
        // A raw ICMP socket receives ICMP packets meant for other programs too. Such packets are
        // skipped, and the loop waits again with only the time that is left.
        switch (CheckEchoReply(buffer, static_cast<size_t>(got), identifier, sequence)) {
            case TEchoVerdict::ours:
                return true;
            case TEchoVerdict::refused:
                return false;
            case TEchoVerdict::foreign:
                break;
        }
    }
}

}  // namespace

std::string GetOnlineCheckHost() {
    if (!OnlineCheckHost[0])
        return CDefaultOnlineCheckHost;
    return std::string(OnlineCheckHost, strnlen(OnlineCheckHost, CHostCapacity));
}

void SetOnlineCheckHost(const std::string& host) {
    const size_t n = host.size() < CHostCapacity - 1 ? host.size() : CHostCapacity - 1;
    std::memcpy(OnlineCheckHost, host.data(), n);
    OnlineCheckHost[n] = 0;
}

bool Ping(const std::string& host) {
    try {
        TWinsock winsock;
        if (!winsock.Started())
            return false;
        TSocket s(socket(AF_INET, SOCK_RAW, IPPROTO_ICMP));
        if (!s || !SetTtl(s.Get()))
            return false;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        if (!ResolveHost(host, to.sin_addr))
            return false;
        // The low 16 bits of the process ID separate this process's replies from other programs'
        // echo replies.
        const uint16_t identifier = static_cast<uint16_t>(GetCurrentProcessId());
        // A fresh sequence number for each request keeps a late reply to an earlier ping from
        // counting.
        const uint16_t sequence = ++PingCount;
        uint8_t request[CEchoRequestSize];
        BuildEchoRequest(request, identifier, sequence);
        // The deadline is fixed before sending, so the send and every wait share the one second.
        const DWORD deadline = GetTickCount() + CPingWaitMs;
        if (sendto(s.Get(), reinterpret_cast<const char*>(request), sizeof request, 0,
                   reinterpret_cast<const sockaddr*>(&to), sizeof to) != static_cast<int>(sizeof request))
            return false;
        return AwaitReply(s.Get(), deadline, identifier, sequence);
    } catch (...) {
        return false;
    }
}

bool GoOnline() {
    try {
        if (IsProcessBlocked(250))
            return false;
        TModuleHandle wininet(LoadSystemLibrary("wininet.dll"));
        if (!wininet)
            return false;
        using TAttemptConnect = DWORD(WINAPI*)(DWORD);
        auto attempt = reinterpret_cast<TAttemptConnect>(
            reinterpret_cast<void*>(GetProcAddress(wininet.Get(), "InternetAttemptConnect")));
        // Success from the attempt is confirmed by a new echo check. Passing false keeps that
        // check from calling GoOnline again.
        return attempt && attempt(0) == ERROR_SUCCESS && AmOnline(false);
    } catch (...) {
        return false;
    }
}

bool AmOnline(bool tryToGoOnline) {
    if (NoOnlineCheck)
        return true;
    if (Ping(GetOnlineCheckHost()))
        return true;
    return tryToGoOnline && GoOnline();
}
