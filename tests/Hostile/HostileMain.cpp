// Seeded hostile-input harness of the parsers of outside data.
//   HostileInputTests [--mode M] [--seed S|random] [--iterations N] [--case K] [--out DIR] [--seeds DIR] [-v]
// Without --child it runs each mode in child processes of itself and prints one summary line per mode.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/Hostile/Harness.h"
#include "tests/Hostile/Modes.h"

namespace {

// The harness's own clock: a case that waits longer than the limit without using the CPU (as on a busy machine)
// is not slow.
void ClockMode(TRunner& runner) {
    runner.Case("waits 1.5 s", [](TCase&) { Sleep(static_cast<DWORD>(CCaseTimeLimitMs * 1.5)); });
}

}  // namespace

const TModeEntry MODES[] = {{"branding", BrandingMode},
                            {"bmp", BmpMode},
                            {"zip", ZipMode},
                            {"pe", PeMode},
                            {"form", FormMode},
                            {"assistant", AssistantMode},
                            {"zun", ZunMode},
                            {"tdsblock", TdsBlockMode},
                            {"tds", TdsMode},
                            {"linkmap", LinkMapMode},
                            {"jdbg", JdbgMode},
                            {"reportfile", ReportFileMode},
                            {"filecrc", FileCrcMode},
                            {"echo", EchoMode},
                            {"smtp", SmtpMode},
                            {"dns", DnsMode},
                            {"tabs", TabsMode},
                            {"xml", XmlMode},
                            {"clock", ClockMode}};
const size_t MODES_COUNT = sizeof MODES / sizeof MODES[0];

int main(int argc, char** argv) {
    TOptions options;
    bool child = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--child") {
            child = true;
        } else if (a == "--mode" && more) {
            options.mode = argv[++i];
        } else if (a == "--seed" && more) {
            const std::string s = argv[++i];
            options.seed = s == "random" ? GetTickCount() ^ (uint64_t{GetCurrentProcessId()} << 32)
                                         : std::strtoull(s.c_str(), nullptr, 0);
        } else if (a == "--iterations" && more) {
            options.iterations = std::atoi(argv[++i]);
        } else if (a == "--start" && more) {
            options.start = std::atoi(argv[++i]);
        } else if (a == "--case" && more) {
            options.only = std::atoi(argv[++i]);
        } else if (a == "--out" && more) {
            options.outDir = argv[++i];
        } else if (a == "--seeds" && more) {
            options.seedDir = argv[++i];
        } else if (a == "-v") {
            options.verbose = true;
        } else {
            std::fprintf(stderr,
                         "usage: %s [--mode M] [--seed S|random] [--iterations N] [--case K] [--out DIR] "
                         "[--seeds DIR] [-v]\nmodes:",
                         argv[0]);
            for (size_t m = 0; m < MODES_COUNT; ++m)
                std::fprintf(stderr, " %s", MODES[m].name);
            std::fprintf(stderr, " branding2\n");
            return 2;
        }
    }
    if (options.only >= 0 && options.start > options.only)
        options.start = options.only;
    if (child)
        return RunChild(options);
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    std::wstring sibling = self;
    const size_t dot = sibling.rfind(L".exe");
    sibling = dot == std::wstring::npos ? L"" : sibling.substr(0, dot) + L"2.exe";
    if (sibling.find(L"22.exe") != std::wstring::npos)
        sibling.clear();  // the second edition's own program has no sibling
    return RunParent(options, sibling);
}
