#pragma once
// The online check before a network delivery: one ICMP echo request to a test host, and the system's connection
// attempt. Every failure answers false (offline); nothing raises. Not locked: the send path runs one delivery at a
// time.
#include <cstdint>
#include <string>

// Sequence number of the echo requests: incremented before each request, wrapping from 65535 to 0.
extern uint16_t PingCount;
// While set (its initial value) every online check answers "online" without network traffic.
extern bool NoOnlineCheck;
// The host AmOnline pings: a process-wide setting like NoOnlineCheck. Empty stands for the default; a longer text
// than 255 characters is cut.
constexpr char CDefaultOnlineCheckHost[] = "www.google.com";
std::string GetOnlineCheckHost();
void SetOnlineCheckHost(const std::string& host);

// True when `host` (a dotted address or a name) answers one echo request within one second in all.
bool Ping(const std::string& host);
// The system's connection attempt (wininet's, which may offer to dial up), then a check without a second attempt.
bool GoOnline();
bool AmOnline(bool tryToGoOnline);
