#pragma once
// The mail-exchanger lookup: the system's DNS servers, one UDP query to all of them, and the walk from the root
// servers when the system knows none. Every failure gives an empty result; nothing raises.
#include <cstdint>
#include <string>
#include <vector>

// Root servers asked when the system names no DNS server (dotted IPv4 addresses); process-wide, read at each
// lookup. Two published root servers by default.
extern std::vector<std::string> DnsRootServers;

// Seconds to wait for each reply.
constexpr int CDnsReplyTimeout = 5;
// Referrals followed from the root servers' answer on.
constexpr int CDnsMaxReferrals = 10;

// The items of a server list value: split at "," when it holds one, else at blanks; empty items dropped.
std::vector<std::string> SplitDnsServerList(const std::string& text);
// The system's DNS servers (dotted ANSI texts): on Windows 95, 95 OSR2, old NT and NT 4 from the TCP/IP
// settings in the registry, elsewhere from IpHlpApi's network parameters.
std::vector<std::string> GetDnsIps();
// The IPv4 address of a host text in network order (dotted form first, then the resolver); INADDR_NONE
// (all bits set) when unknown.
uint32_t StrToSAddr(const std::string& host);
// Sends one query for name to port 53 of every server and reads replies until one gives names. answers gets
// the answer section's names of the queried type, authority (NS queries) the authority section's name
// servers. The socket library must be started.
void nslookup(const std::string& name,
              const std::vector<std::string>& servers,
              uint16_t type,
              std::vector<std::string>& answers,
              std::vector<std::string>& authority);
// The domain after the first "@" of an address, without a trailing ">".
std::string MailDomain(const std::string& mailAddr);
// The domain cut to its last three labels.
std::string ShortDomain(const std::string& domain);
// The host name of a mail exchanger for the address's domain; empty when none was found.
std::string MxLookup(const std::string& mailAddr);
