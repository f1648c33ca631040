// Runs the mail-exchanger lookup's pieces for dns_checks.py. Usage: DnsTool <job file> <result file>; the job
// holds one "key hex-of-utf8-value" per line, the result gets "key=value" lines.
//   op mx:  roots (comma list; default 127.0.0.1) and addr: MxLookup's result and its time.
//   op ns:  name, type, servers (comma list): nslookup's two lists.
//   op ips: regkey (under the services key), dhcp and nameserver written first when given ("-" deletes):
//           GetDnsIps and the system's kind.
#include <windows.h>
#include <winsock.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/zunExcept/send/ToolJob.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/send/zunDnsClient.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

namespace {

std::vector<std::string> Split(const std::string& text) {
    std::vector<std::string> items;
    std::istringstream in(text);
    for (std::string item; std::getline(in, item, ',');)
        if (!item.empty())
            items.push_back(item);
    return items;
}

std::string Join(const std::vector<std::string>& items) {
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : "|") + item;
    return out;
}

void WriteValue(const std::wstring& key, const wchar_t* name, const std::string& value) {
    if (value == "-")
        RegDelVal(HKEY_LOCAL_MACHINE, key, name);
    else
        RegWriteStr(HKEY_LOCAL_MACHINE, key, name, DecodeUtf8(value));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: DnsTool <job> <result>\n");
        return 2;
    }
    std::map<std::string, std::string> job;
    for (const auto& [key, value] : ReadJobLines(argv[1]))
        job[key] = value;
    std::ostringstream out;
    const std::string op = job["op"];
    const DWORD started = ::GetTickCount();
    // The root servers never point outside in a test: the job's, else this machine's.
    DnsRootServers = job.count("roots") ? Split(job["roots"]) : std::vector<std::string>{"127.0.0.1"};
    if (op == "mx") {
        out << "mx=" << MxLookup(job["addr"]) << "\n";
    } else if (op == "ns") {
        WSADATA data;
        ::WSAStartup(MAKEWORD(1, 1), &data);
        std::vector<std::string> answers, authority;
        nslookup(job["name"], Split(job["servers"]), static_cast<uint16_t>(std::stoi(job["type"])), answers, authority);
        ::WSACleanup();
        out << "answers=" << Join(answers) << "\nauthority=" << Join(authority) << "\n";
    } else if (op == "ips") {
        if (job.count("regkey")) {
            const std::wstring key = L"System\\CurrentControlSet\\Services\\" + DecodeUtf8(job["regkey"]);
            WriteValue(key, L"DhcpNameServer", job["dhcp"]);
            WriteValue(key, L"NameServer", job["nameserver"]);
        }
        out << "ips=" << Join(GetDnsIps()) << "\nos=" << static_cast<int>(OS().Enum) << "\n";
    }
    out << "lookup_ms=" << ::GetTickCount() - started << "\n";
    std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
    f << out.str();
    return 0;
}
