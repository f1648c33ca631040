// Benchmark (run by bench_sources.py, not a ctest entry): building a symbol map of one large module from one
// format, or from the library's own symbol data made from the same table.
//   MapSourcesBench <format> <module> <symbols folder> [repeats]
// format: tds, map, jdbg, pdb (through the dbghelp beside this program), zun (the library's own data made here
// from the map's table), resource (the program's own symbol resource, the map built as for a loaded module).
// Prints one line:
//   <format> items=<n> best_ms=<t> median_ms=<t> peak_ws_kib=<k> base_ws_kib=<k>
#include <windows.h>
// after windows.h
#include <psapi.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/zunMapFile/SymbolWriter.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/inspect/zunMapSources.h"

// Defined after main; turns each UTF-16 unit into one to three UTF-8 bytes for the names ZunData
// writes.
std::string Narrow8(const std::wstring& s);

namespace {

// Each byte becomes one wide unit with no code-page conversion, so only plain ASCII paths come
// through unchanged.
std::wstring Wide(const char* s) {
    std::string n = s;
    return std::wstring(n.begin(), n.end());
}

// The module's ranges from its file's headers, at its preferred base (it is not loaded).
void Ranges(TMapFileItems& map, const std::wstring& module) {
    // Only the first 4096 bytes are read; the DOS header, NT headers and section table are taken
    // from that buffer as they lie.
    std::ifstream f(module.c_str(), std::ios::binary);
    std::vector<char> head(4096);
    f.read(head.data(), static_cast<std::streamsize>(head.size()));
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(head.data());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(head.data() + dos->e_lfanew);
    const auto* first = IMAGE_FIRST_SECTION(nt);
    const uint32_t base = nt->OptionalHeader.ImageBase;
    // Addresses are at the preferred base: with ImageBase 0x400000, a first section at RVA 0x1000
    // and VirtualSize 0x5000, the code runs from 0x401000 to 0x406000.
    map.FBaseOfCode = base + first->VirtualAddress;
    map.FTopOfCode = map.FBaseOfCode + first->Misc.VirtualSize;
    map.FBaseOfData = base + nt->OptionalHeader.BaseOfData;
    map.FTopOfData = map.FBaseOfData + nt->OptionalHeader.SizeOfInitializedData;
    // FCorrectBase gets the first section's RVA (0x1000 in that example), not an address.
    map.FCorrectBase = first->VirtualAddress;
    map.FCodeOnly = true;
}

// Milliseconds from the performance counter; only differences between two calls are used, so the
// counter's origin does not matter.
double Now() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return 1000.0 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

size_t WorkingSetKib(bool peak) {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc);
    // Shifting the byte count right by 10 gives KiB rounded down: 10,485,760 bytes give 10240.
    return (peak ? pmc.PeakWorkingSetSize : pmc.WorkingSetSize) >> 10;
}

// The library's own symbol data of a filled map (code segments, publics, lines).
std::string ZunData(const TMapFileItems& map) {
    symtest::TData d;
    // Only code segments go in, each start made relative to FBaseOfCode: a segment at 0x401200
    // with FBaseOfCode 0x401000 becomes 0x200.
    for (const auto& s : map.Segments())
        if (s.Code)
            d.segs.push_back({static_cast<uint32_t>(reinterpret_cast<uintptr_t>(s.StartAddress)) - map.FBaseOfCode,
                              s.Length, Narrow8(s.Unit_)});
    // Public offsets are clamped so they never fall: code publics at 0x100, 0x80, 0x180 are
    // written as 0x100, 0x100, 0x180.
    uint32_t last = 0;
    for (const auto& p : map.Publics())
        if (p.Code) {
            const uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p.Address)) - map.FBaseOfCode;
            d.pubs.push_back({Narrow8(p.Name), std::max(a, last)});
            last = std::max(a, last);
        }
    // Every line is written relative to FBaseOfCode, in the order the map holds them; main sorts
    // them first.
    for (const auto& l : map.Lines())
        d.lines.push_back({l.Line, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(l.Address)) - map.FBaseOfCode});
    return symtest::Build(d);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: MapSourcesBench <tds|map|jdbg|pdb|zun> <module> <symbols folder> [repeats]\n");
        return 2;
    }
    const std::string format = argv[1];
    const std::wstring module = Wide(argv[2]), dir = Wide(argv[3]) + L"\\";
    const int repeats = argc > 4 ? std::atoi(argv[4]) : 5;
    // The symbol files' common path without extension: module C:\bin\App.exe and folder D:\sym
    // give D:\sym\App.
    const std::wstring stem =
        dir + module.substr(module.find_last_of(L"\\/") + 1, module.rfind(L'.') - module.find_last_of(L"\\/") - 1);
    std::string zun;
    // The library's data is built once, before timing, so each timed repeat only parses that
    // string; an unreadable map ends the run with 3.
    if (format == "zun") {
        TMapFileItems source;
        Ranges(source, module);
        std::string text;
        if (!LoadStrFromFile(stem + L".map", text) || !ReadLinkerMap(source, text))
            return 3;
        source.SortLines();
        zun = ZunData(source);
    }
    // The baseline working set is taken after that preparation and before any repeat.
    const size_t base = WorkingSetKib(false);
    std::vector<double> times;
    size_t items = 0;
    // Each repeat builds a fresh map; items is overwritten, so the printed count is that of the
    // last repeat.
    for (int i = 0; i < repeats; ++i) {
        const double start = Now();
        bool ok = false;
        if (format == "resource") {
            // DONT_RESOLVE_DLL_REFERENCES maps the image without loading its imports or calling
            // its entry point; the load itself falls inside the timed span.
            HMODULE image = LoadLibraryExW(module.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
            {
                // The inner scope destroys the map before FreeLibrary unmaps the image it was
                // built from; a null image makes ok false.
                TMapFile map(true, "", module, image, true, false);
                ok = image && map.IsValid();
                items = map.Segments().size() + map.Publics().size() + map.Lines().size();
            }
            if (image)
                FreeLibrary(image);
        } else if (format == "zun") {
            TMapFile map(true, zun, L"", nullptr, true, false);
            ok = map.IsValid();
            items = map.Segments().size() + map.Publics().size() + map.Lines().size();
        } else {
            TMapFileItems map;
            Ranges(map, module);
            // ReadTd32 takes no file name, only the map, so both names point into the symbols
            // folder under the module's stem.
            map.FMapFileName = map.FModuleFileName = stem + L".exe";
            if (format == "tds") {
                ok = ReadTd32(map, false);
            } else if (format == "map") {
                std::string text;
                ok = LoadStrFromFile(stem + L".map", text) && ReadLinkerMap(map, text);
            } else if (format == "jdbg") {
                ok = ReadJdbg(map, stem + L".jdbg");
            } else if (format == "pdb") {
                ok = ReadPdb(map, stem + L".pdb");
            }
            map.SortSegments();
            map.SortPublics();
            map.SortLines();
            items = map.Segments().size() + map.Publics().size() + map.Lines().size();
        }
        // The time is recorded before the check; a failed read prints to stderr and returns 1 with
        // no result line.
        times.push_back(Now() - start);
        if (!ok) {
            std::fprintf(stderr, "%s: not read\n", format.c_str());
            return 1;
        }
    }
    // The median is the element at size/2 of the sorted times: with 5 repeats the third, with 4
    // the upper of the two middle ones.
    std::sort(times.begin(), times.end());
    std::printf("%s items=%zu best_ms=%.2f median_ms=%.2f peak_ws_kib=%zu base_ws_kib=%zu\n", format.c_str(), items,
                times.front(), times[times.size() / 2], WorkingSetKib(true), base);
    return 0;
}

std::string Narrow8(const std::wstring& s) {
    std::string out;
    // U+00E9 gives 0xC0|(0xE9>>6) = 0xC3, then 0x80|(0xE9&0x3F) = 0xA9; units from 0x800 up take
    // three bytes.
    for (wchar_t c : s)
        if (c < 0x80)
            out += static_cast<char>(c);
        else if (c < 0x800)
            out += static_cast<char>(0xC0 | c >> 6), out += static_cast<char>(0x80 | (c & 0x3F));
        else
            out += static_cast<char>(0xE0 | c >> 12), out += static_cast<char>(0x80 | (c >> 6 & 0x3F)),
                out += static_cast<char>(0x80 | (c & 0x3F));
    return out;
}
