// Oracle helper: the symbol map of a module, built by the library from the module's own symbol data.
//   SymbolTool lookups <module|self> <rvas.txt> <out.txt>  per hex RVA one line, UTF-8:
//       rva <tab> FindPublic's name <tab> FindSegment's unit <tab> FindLine
//   SymbolTool bench <module|self> <rvas.txt> <out.txt>  lookups per second of FindPublic, FindLine and
//       FindSegment over the addresses; building the map from the resource (best and median of 20) and its steps:
//       the resource, deciphering, inflating, and ImportStr as a whole (deciphering, inflating and filling)
//   SymbolTool import <data file> <out.txt>  ImportStr of symbol data from a file (best and median of 20, ms)
//   SymbolTool listing <out.txt>  ParseFunctionEx's listing of SymToolListed (first line: its RVA)
// <module> may be another program (*.exe): it is mapped as an image without resolving its imports or running it.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/support/zunCrypt.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunZip.h"

// A routine whose listing the tests read; bound by name, so extern "C".
extern "C" __attribute__((noinline)) int SymToolListed(int count) {
    int sum = 0;
    for (int i = 0; i < count; ++i) {
        if (i % 3 == 0)
            sum += i * 2;
        else
            sum -= i;
    }
    return sum;
}

namespace {

using Clock = std::chrono::steady_clock;

HMODULE Load(const std::string& name) {
    if (name == "self")
        return GetModuleHandleW(nullptr);
    if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0)
        return LoadLibraryExA(name.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
    return LoadLibraryA(name.c_str());
}

std::wstring FileName(HMODULE module) {
    wchar_t buf[MAX_PATH];
    const DWORD n = GetModuleFileNameW(module, buf, MAX_PATH);
    return std::wstring(buf, n < MAX_PATH ? n : 0);
}

std::vector<uint32_t> ReadRvas(const char* path) {
    std::vector<uint32_t> out;
    FILE* f = fopen(path, "r");
    if (f == nullptr)
        return out;
    unsigned v;
    while (fscanf(f, "%x", &v) == 1)
        out.push_back(v);
    fclose(f);
    return out;
}

int Lookups(HMODULE module, const TMapFile& map, const std::vector<uint32_t>& rvas, const char* out) {
    FILE* f = fopen(out, "wb");
    if (f == nullptr)
        return 2;
    auto* base = reinterpret_cast<const uint8_t*>(module);
    for (uint32_t rva : rvas) {
        const void* a = base + rva;
        const TMfPublic p = map.FindPublic(a);
        const TMfSegment s = map.FindSegment(true, a);
        const int line = map.FindLine(a);
        fprintf(f, "%x\t%s\t%s\t%d\n", rva, p.IsValid ? EncodeUtf8(p.Name).c_str() : "",
                s.IsValid ? EncodeUtf8(s.Unit_).c_str() : "", line);
    }
    fclose(f);
    return 0;
}

// Runs body over all addresses until at least half a second has passed; lookups per second.
template <typename F>
double Rate(const std::vector<const void*>& addrs, F body) {
    size_t done = 0;
    volatile int sink = 0;
    const auto start = Clock::now();
    double seconds = 0;
    do {
        for (const void* a : addrs)
            sink = sink + body(a);
        done += addrs.size();
        seconds = std::chrono::duration<double>(Clock::now() - start).count();
    } while (seconds < 0.5);
    return static_cast<double>(done) / seconds;
}

double Ms(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::milli>(b - a).count();
}

int Bench(HMODULE module, const std::vector<uint32_t>& rvas, const char* out) {
    const std::wstring name = FileName(module);
    // Building the map: the whole constructor, and the resource's steps one by one.
    std::vector<double> build, load, decipher, inflate, import;
    size_t plainSize = 0;
    for (int i = 0; i < 20; ++i) {
        auto t0 = Clock::now();
        TMapFile map(true, "", name, module, true, false);
        auto t1 = Clock::now();
        if (!map.IsValid())
            return 3;
        build.push_back(Ms(t0, t1));
        t0 = Clock::now();
        HRSRC r = FindResourceW(module, L"EXCEPT", L"ZUN");
        HGLOBAL g = r ? LoadResource(module, r) : nullptr;
        const char* p = g ? static_cast<const char*>(LockResource(g)) : nullptr;
        const DWORD size = r ? SizeofResource(module, r) : 0;
        if (p == nullptr || size < 33)
            return 3;
        const std::string whole(p, size);
        std::string payload = whole.substr(33);
        t1 = Clock::now();
        load.push_back(Ms(t0, t1));
        t0 = Clock::now();
        TMapFile fromData(true, whole, name, module, true, false);  // ImportStr alone: no module ranges
        t1 = Clock::now();
        import.push_back(Ms(t0, t1));
        t0 = Clock::now();
        OldDecrypt(payload, CalcCryptPassword(static_cast<uint32_t>(payload.size())));
        t1 = Clock::now();
        decipher.push_back(Ms(t0, t1));
        t0 = Clock::now();
        const std::string plain = Uncompress(payload);
        t1 = Clock::now();
        inflate.push_back(Ms(t0, t1));
        if (plain.empty())
            return 3;
        plainSize = plain.size();
    }
    TMapFile map(true, "", name, module, true, false);
    std::vector<const void*> addrs;
    for (uint32_t rva : rvas)
        addrs.push_back(reinterpret_cast<const uint8_t*>(module) + rva);
    const double pub = Rate(addrs, [&](const void* a) { return map.FindPublic(a).IsValid ? 1 : 0; });
    const double line = Rate(addrs, [&](const void* a) { return map.FindLine(a); });
    const double seg = Rate(addrs, [&](const void* a) { return map.FindSegment(true, a).IsValid ? 1 : 0; });
    FILE* f = fopen(out, "w");
    if (f == nullptr)
        return 2;
    auto stats = [&](const char* what, std::vector<double> v) {
        std::sort(v.begin(), v.end());
        fprintf(f, "%s %.3f %.3f\n", what, v.front(), v[v.size() / 2]);
    };
    stats("build_ms", build);
    stats("load_ms", load);
    stats("decipher_ms", decipher);
    stats("inflate_ms", inflate);
    stats("import_ms", import);
    fprintf(f, "plain_bytes %u\n", static_cast<unsigned>(plainSize));
    fprintf(f, "addresses %u\nFindPublic %.0f\nFindLine %.0f\nFindSegment %.0f\n", static_cast<unsigned>(addrs.size()),
            pub, line, seg);
    fprintf(f, "segments %u publics %u lines %u\n", static_cast<unsigned>(map.Segments().size()),
            static_cast<unsigned>(map.Publics().size()), static_cast<unsigned>(map.Lines().size()));
    fclose(f);
    return 0;
}

int Import(const char* dataFile, const char* out) {
    FILE* in = fopen(dataFile, "rb");
    if (in == nullptr)
        return 2;
    std::string data;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0)
        data.append(buf, n);
    fclose(in);
    std::vector<double> times;
    for (int i = 0; i < 20; ++i) {
        const auto t0 = Clock::now();
        TMapFile map(true, data, L"", nullptr, true, false);
        times.push_back(Ms(t0, Clock::now()));
        if (!map.IsValid())
            return 3;
    }
    std::sort(times.begin(), times.end());
    FILE* f = fopen(out, "w");
    if (f == nullptr)
        return 2;
    fprintf(f, "import_ms %.3f %.3f\n", times.front(), times[times.size() / 2]);
    fclose(f);
    return 0;
}

int Listing(const char* out) {
    InitializeZunMapFile();
    std::wstring text;
    ParseFunctionEx(reinterpret_cast<const void*>(&SymToolListed), text, nullptr, 0, false);
    FILE* f = fopen(out, "wb");
    if (f == nullptr)
        return 2;
    const auto rva =
        reinterpret_cast<uintptr_t>(&SymToolListed) - reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr));
    fprintf(f, "%x %x\n%s\n", static_cast<unsigned>(rva),
            static_cast<unsigned>(reinterpret_cast<uintptr_t>(GetModuleHandleW(nullptr))), EncodeUtf8(text).c_str());
    fclose(f);
    return SymToolListed(0);
}

}  // namespace

int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "listing" && argc == 3)
        return Listing(argv[2]);
    if (mode == "import" && argc == 4)
        return Import(argv[2], argv[3]);
    if ((mode != "lookups" && mode != "bench") || argc != 5) {
        fprintf(stderr, "usage: SymbolTool lookups|bench <module|self> <rvas.txt> <out.txt> | listing <out.txt>\n");
        return 1;
    }
    const HMODULE module = Load(argv[2]);
    if (module == nullptr)
        return 2;
    const std::vector<uint32_t> rvas = ReadRvas(argv[3]);
    if (mode == "bench")
        return Bench(module, rvas, argv[4]);
    TMapFile map(true, "", FileName(module), module, true, false);
    if (!map.IsValid()) {
        fprintf(stderr, "no valid map\n");
        return 3;
    }
    return Lookups(module, map, rvas, argv[4]);
}
