// Command-line driver of the online check for ping_check.py. Its arguments are steps run in order:
//   host=H      the online check's host          count=N   PingCount
//   nocheck=0|1 NoOnlineCheck                    wait      read one line from standard input (a phase change)
//   ping        Ping of the host                 amonline  AmOnline(false)      amonline-try  AmOnline(true)
// It prints "pid <process id>" first, then one line per check: "<step> seq <PingCount> result <0|1> ms <elapsed>".
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "zunExcept/send/zunSendOnline.h"

namespace {

void Report(const char* step, bool result, DWORD start) {
    std::printf("%s seq %u result %d ms %lu\n", step, static_cast<unsigned>(PingCount), result ? 1 : 0,
                static_cast<unsigned long>(GetTickCount() - start));
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    std::printf("pid %lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
    std::fflush(stdout);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const size_t eq = a.find('=');
        const std::string key = a.substr(0, eq);
        const std::string value = eq == std::string::npos ? "" : a.substr(eq + 1);
        const DWORD start = GetTickCount();
        if (key == "host") {
            SetOnlineCheckHost(value);
        } else if (key == "count") {
            PingCount = static_cast<uint16_t>(std::strtoul(value.c_str(), nullptr, 0));
        } else if (key == "nocheck") {
            NoOnlineCheck = value == "1";
        } else if (key == "wait") {
            char line[64];
            if (!std::fgets(line, sizeof line, stdin))
                return 3;
        } else if (key == "ping") {
            Report("ping", Ping(GetOnlineCheckHost()), start);
        } else if (key == "amonline") {
            Report("amonline", AmOnline(false), start);
        } else if (key == "amonline-try") {
            Report("amonline-try", AmOnline(true), start);
        } else {
            std::fprintf(stderr, "unknown step %s\n", a.c_str());
            return 2;
        }
    }
    return 0;
}
