/*
 * Finds the mail exchanger for a mail address's domain with plain DNS over UDP. The servers asked
 * are the system's configured DNS servers, read from the registry on 95 and old NT and from
 * GetNetworkParams elsewhere. When none are configured, the code walks NS referrals down from the
 * root servers instead. nslookup sends one query to all given servers over a single socket and
 * keeps the first matching reply with rcode 0 and some records. Query encoding and reply checking
 * come from BuildDnsQuery and ParseDnsReply. MxLookup wraps everything in WSAStartup/WSACleanup
 * and turns any exception into an empty result.
 */
#include "zunExcept/send/zunDnsClient.h"

#include <iphlpapi.h>
#include <winsock.h>

#include <cstring>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/send/zunDnsCodec.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

// Used only when the system reports no DNS servers, as the first servers asked for the domain's NS
// records.
std::vector<std::string> DnsRootServers = {"198.41.0.4", "193.0.14.129"};

namespace {

constexpr uint16_t CDnsPort = 53;
// Upper bound on the size GetNetworkParams may ask for; a larger request is refused.
constexpr DWORD CMaxNetworkParams = 1 << 20;
// Caps both the entries kept from a split server list and the records walked in the adapter list.
constexpr int CMaxDnsServers = 64;

// A query id nobody off the path can guess: the system's random source, else a mix of clocks.
uint16_t RandomId() {
    using TGenRandom = BOOLEAN(WINAPI*)(PVOID, ULONG);
    // Resolved once, on the first call. advapi32 is only looked up if it is already loaded;
    // otherwise the clock mix below is used.
    static TGenRandom genRandom = [] {
        HMODULE advapi = ::GetModuleHandleA("advapi32.dll");
        return advapi ? reinterpret_cast<TGenRandom>(::GetProcAddress(advapi, "SystemFunction036")) : nullptr;
    }();
    uint16_t id = 0;
    if (genRandom && genRandom(&id, sizeof(id)))
        return id;
    static volatile LONG counter = 0;
    LARGE_INTEGER pc{};
    ::QueryPerformanceCounter(&pc);
    // The interlocked counter makes two calls within the same clock tick still differ, and the
    // thread id separates threads.
    uint32_t mix = static_cast<uint32_t>(pc.QuadPart) ^ ::GetTickCount() * 2654435761u ^
                   static_cast<uint32_t>(::InterlockedIncrement(&counter)) * 40503u ^ ::GetCurrentThreadId();
    // Folds the high half into the low 16 bits, which are all that is kept.
    mix ^= mix >> 16;
    return static_cast<uint16_t>(mix);
}

// ntLine picks the Tcpip key (NT) or the VxD key (95). A DHCP-assigned list is preferred over a
// static one.
std::vector<std::string> RegistryDnsIps(bool ntLine) {
    const std::wstring key =
        std::wstring(L"System\\CurrentControlSet\\Services\\") + (ntLine ? L"Tcpip\\Parameters" : L"VxD\\MSTCP");
    std::wstring text = RegReadStr(HKEY_LOCAL_MACHINE, key, L"DhcpNameServer");
    if (text.empty())
        text = RegReadStr(HKEY_LOCAL_MACHINE, key, L"NameServer");
    return SplitDnsServerList(WideToAnsi(text));
}

// One address text of the record, bounded by its field.
std::string AddrText(const IP_ADDR_STRING& addr) {
    // strnlen keeps the read inside the fixed array even when it holds no zero byte.
    return std::string(addr.IpAddress.String, strnlen(addr.IpAddress.String, sizeof(addr.IpAddress.String)));
}

std::vector<std::string> IpHlpDnsIps() {
    std::vector<std::string> result;
    using TGetNetworkParams = DWORD(WINAPI*)(PFIXED_INFO, PULONG);
    static TGetNetworkParams getNetworkParams = [] {
        HMODULE lib = LoadSystemLibrary("iphlpapi.dll");
        return lib ? reinterpret_cast<TGetNetworkParams>(::GetProcAddress(lib, "GetNetworkParams")) : nullptr;
    }();
    if (!getNetworkParams)
        return result;
    ULONG size = 0;
    // The first call, with no buffer, must report ERROR_BUFFER_OVERFLOW with a plausible size;
    // anything else gives up with no servers.
    if (getNetworkParams(nullptr, &size) != ERROR_BUFFER_OVERFLOW || size < sizeof(FIXED_INFO) ||
        size > CMaxNetworkParams)
        return result;
    // Twice the reported size leaves room if the adapter data grows between the two calls.
    ULONG bufSize = size * 2;
    std::vector<uint8_t> buf(bufSize);
    FIXED_INFO* info = reinterpret_cast<FIXED_INFO*>(buf.data());
    if (getNetworkParams(info, &bufSize) != ERROR_SUCCESS)
        return result;
    // The list's records lie in the buffer; a link leading elsewhere ends it.
    const auto inBuffer = [&](const IP_ADDR_STRING* p) {
        const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
        return b >= buf.data() && b + sizeof(IP_ADDR_STRING) <= buf.data() + buf.size();
    };
    std::string first;
    // The current server goes first; the walk below skips it, so it appears only once.
    if (info->CurrentDnsServer && inBuffer(info->CurrentDnsServer))
        first = AddrText(*info->CurrentDnsServer);
    if (!first.empty())
        result.push_back(first);
    int n = 0;
    // The first record is embedded in FIXED_INFO and needs no bounds check. Later links are
    // followed only while they stay in the buffer, up to 64 records.
    for (const IP_ADDR_STRING* p = &info->DnsServerList; p && n < CMaxDnsServers; p = p->Next, ++n) {
        if (p != &info->DnsServerList && !inBuffer(p))
            break;
        const std::string addr = AddrText(*p);
        if (!addr.empty() && addr != first)
            result.push_back(addr);
    }
    return result;
}

// A UDP socket of its own, closed on every path.
struct TUdpSocket {
    SOCKET s = INVALID_SOCKET;
    TUdpSocket() {
        // Binding to a zeroed address lets the system choose the local address and port. On any
        // failure s stays INVALID_SOCKET, which nslookup checks.
        s = ::socket(AF_INET, SOCK_DGRAM, 0);
        if (s == INVALID_SOCKET)
            return;
        sockaddr_in local{};
        local.sin_family = AF_INET;
        if (::bind(s, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::closesocket(s);
            s = INVALID_SOCKET;
        }
    }
    ~TUdpSocket() {
        if (s != INVALID_SOCKET)
            ::closesocket(s);
    }
    TUdpSocket(const TUdpSocket&) = delete;
    TUdpSocket& operator=(const TUdpSocket&) = delete;
};

// Waits up to ms for a datagram; false on time-out or error.
bool WaitReadable(SOCKET s, DWORD ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    // Splits ms into seconds and microseconds; for example, 2500 becomes 2 s and 500000 µs.
    timeval tv{static_cast<long>(ms / 1000), static_cast<long>(ms % 1000 * 1000)};
    return ::select(0, &set, nullptr, nullptr, &tv) > 0;
}

std::string FirstOf(const std::vector<std::string>& names) {
    return names.empty() ? std::string() : names.front();
}

// MX query for the domain at servers, then for the short domain when the domain is longer.
std::string MxAt(const std::string& domain, const std::vector<std::string>& servers) {
    std::vector<std::string> answers, authority;
    nslookup(domain, servers, CDnsTypeMx, answers, authority);
    const std::string shortDomain = ShortDomain(domain);
    // The short domain is tried only when the full name gave no answer and is actually longer.
    if (answers.empty() && domain.size() > shortDomain.size())
        nslookup(shortDomain, servers, CDnsTypeMx, answers, authority);
    return FirstOf(answers);
}

// The name servers of the short domain, found from the root servers on.
std::vector<std::string> NameServersFromRoot(const std::string& shortDomain) {
    std::vector<std::string> answers, referral;
    nslookup(shortDomain, DnsRootServers, CDnsTypeNs, answers, referral);
    if (referral.empty())
        return {};
    // A copy is needed because nslookup clears its output vectors first; passing referral as the
    // server list too would empty it before use.
    std::vector<std::string> servers = referral;
    nslookup(shortDomain, servers, CDnsTypeNs, answers, referral);
    // Follows at most CDnsMaxReferrals further referrals while no answer arrives. If answers never
    // come, the last referral list is returned.
    for (int i = 0; i < CDnsMaxReferrals && answers.empty() && !referral.empty(); ++i) {
        servers = referral;
        nslookup(shortDomain, servers, CDnsTypeNs, answers, referral);
    }
    return answers.empty() ? referral : answers;
}

}  // namespace

std::vector<std::string> SplitDnsServerList(const std::string& text) {
    // With any comma present, only commas separate items and blanks are trimmed. Otherwise commas,
    // spaces and tabs all separate. For example, "x, y" and "x y" both give x and y.
    const bool commas = text.find(',') != std::string::npos;
    std::vector<std::string> result;
    std::string item;
    for (size_t i = 0; i <= text.size(); ++i) {
        // The position just past the end acts as a separator, so the last item is flushed.
        const char c = i < text.size() ? text[i] : ',';
        const bool separator = commas ? c == ',' : c == ',' || c == ' ' || c == '\t';
        if (!separator) {
            item += c;
            continue;
        }
        // Blanks around a comma-separated item are not part of it.
        const size_t b = item.find_first_not_of(" \t"), e = item.find_last_not_of(" \t");
        // An all-blank or empty item, such as one between two separators in a row, is dropped.
        if (b != std::string::npos && static_cast<int>(result.size()) < CMaxDnsServers)
            result.push_back(item.substr(b, e - b + 1));
        item.clear();
    }
    return result;
}

std::vector<std::string> GetDnsIps() {
    try {
        switch (OS().Enum) {
            case osWin95:
            case osWin95osr2:
                return RegistryDnsIps(false);
            case osWinNtOld:
            case osWinNt4:
                return RegistryDnsIps(true);
            default:
                return IpHlpDnsIps();
        }
    } catch (...) {
        return {};
    }
}

uint32_t StrToSAddr(const std::string& host) {
    if (host.empty())
        return INADDR_NONE;
    // A dotted address is taken directly; anything else goes through name resolution and must
    // yield a 4-byte IPv4 address. The result is in network byte order.
    const uint32_t addr = ::inet_addr(host.c_str());
    if (addr != INADDR_NONE)
        return addr;
    const hostent* he = ::gethostbyname(host.c_str());
    if (!he || he->h_addrtype != AF_INET || he->h_length != 4 || !he->h_addr_list || !he->h_addr_list[0])
        return INADDR_NONE;
    uint32_t result;
    std::memcpy(&result, he->h_addr_list[0], 4);
    return result;
}

void nslookup(const std::string& name,
              const std::vector<std::string>& servers,
              uint16_t type,
              std::vector<std::string>& answers,
              std::vector<std::string>& authority) {
    // Cleared first, so every early return leaves both outputs empty.
    answers.clear();
    authority.clear();
    uint8_t query[CDnsBufSize];
    // A fresh random id for each call; a length of 0 means the query could not be built.
    const int queryLen = BuildDnsQuery(name, type, RandomId(), query);
    if (!queryLen)
        return;
    TUdpSocket sock;
    if (sock.s == INVALID_SOCKET)
        return;
    // Only servers the whole query was actually sent to are counted and accepted as sources of
    // replies.
    std::vector<uint32_t> asked;
    for (const std::string& server : servers) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = ::htons(CDnsPort);
        to.sin_addr.s_addr = StrToSAddr(server);
        if (to.sin_addr.s_addr == INADDR_NONE)
            continue;
        if (::sendto(sock.s, reinterpret_cast<const char*>(query), queryLen, 0, reinterpret_cast<sockaddr*>(&to),
                     sizeof(to)) == queryLen)
            asked.push_back(to.sin_addr.s_addr);
    }
    // Each valid reply that brings nothing (a non-zero rcode or no records) uses up one of the
    // expected replies. The lookup ends once every asked server has answered that way.
    int expected = static_cast<int>(asked.size());
    uint8_t reply[CDnsBufSize];
    while (expected > 0) {
        // Datagrams that are no reply to this query do not extend the wait.
        const DWORD start = ::GetTickCount();
        TDnsReply parsed;
        for (;;) {
            const DWORD spent = ::GetTickCount() - start;
            // A time-out ends the whole lookup with empty results, even if other servers are still
            // outstanding.
            if (spent >= CDnsReplyTimeout * 1000u || !WaitReadable(sock.s, CDnsReplyTimeout * 1000u - spent))
                return;
            sockaddr_in from{};
            int fromLen = sizeof(from);
            int got = ::recvfrom(sock.s, reinterpret_cast<char*>(reply), sizeof(reply), 0,
                                 reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (got == SOCKET_ERROR) {
                // A longer datagram leaves its first 512 bytes, read like any other; a port-unreachable notice of
                // one server is no reply; any other error ends the lookup.
                const int error = ::WSAGetLastError();
                if (error == WSAEMSGSIZE)
                    got = sizeof(reply);
                else if (error == WSAECONNRESET)
                    continue;
                else
                    return;
            }
            bool known = false;
            for (uint32_t a : asked)
                known = known || a == from.sin_addr.s_addr;
            // A reply counts only if it comes from port 53 of an asked server and ParseDnsReply
            // accepts it against the sent query.
            if (known && from.sin_port == ::htons(CDnsPort) && ParseDnsReply(reply, got, query, queryLen, parsed))
                break;
        }
        // The first useful reply wins and any later replies are never read.
        if (parsed.rcode == 0 && (!parsed.answers.empty() || !parsed.authority.empty())) {
            answers = std::move(parsed.answers);
            authority = std::move(parsed.authority);
            return;
        }
        --expected;
    }
}

std::string MailDomain(const std::string& mailAddr) {
    const size_t at = mailAddr.find('@');
    if (at == std::string::npos)
        return {};
    std::string domain = mailAddr.substr(at + 1);
    if (!domain.empty() && domain.back() == '>')
        domain.pop_back();
    return domain;
}

std::string ShortDomain(const std::string& domain) {
    size_t pos = domain.size();
    // Keeps the last three labels; for example, "a.b.c.d" gives "b.c.d". A name with fewer than
    // three dots comes back unchanged.
    for (int dots = 0; dots < 3; ++dots) {
        if (pos == 0)
            return domain;
        pos = domain.rfind('.', pos - 1);
        if (pos == std::string::npos)
            return domain;
    }
    return domain.substr(pos + 1);
}

std::string MxLookup(const std::string& mailAddr) {
    try {
        const std::string domain = MailDomain(mailAddr);
        if (!IsValidDnsName(domain))  // nor its last labels: a damaged address is not looked up at all
            return {};
        WSADATA data;
        // From here on, WSACleanup runs on every path, because the inner catch keeps any exception
        // from skipping it.
        if (::WSAStartup(MAKEWORD(1, 1), &data) != 0)
            return {};
        std::string result;
        try {
            const std::vector<std::string> servers = GetDnsIps();
            if (!servers.empty())
                result = MxAt(domain, servers);
            else {
                // With no configured servers, the domain's own name servers, reached from the
                // root, are asked for the MX record.
                const std::vector<std::string> nameServers = NameServersFromRoot(ShortDomain(domain));
                if (!nameServers.empty())
                    result = MxAt(domain, nameServers);
            }
        } catch (...) {
            result.clear();
        }
        ::WSACleanup();
        return result;
    } catch (...) {
        return {};
    }
}
