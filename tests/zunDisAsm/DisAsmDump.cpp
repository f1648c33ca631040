// Oracle helper: decodes a module's code in the loaded image.
//   DisAsmDump sections <module|self> <out.txt>  writes "base sectionStart size" lines and <out.txt>.bin per section
//   DisAsmDump decode <module|self> <addresses.txt> <out.txt>  decodes at each hex address, one line each:
//       address cell length valid call jmp target | text
//   DisAsmDump bytes <code.bin> <addresses.txt> <out.txt>  the same over a byte file placed at 20000000
//   DisAsmDump extents <module|self> <addresses.txt> <out.txt> [<noreturn.txt>]  analyses the routine at each
//       address, the addresses of noreturn.txt added to the routines that never return:
//       address valid codeBegin codeLen areas
//   <module> may be another program (*.exe): it is mapped as an image without resolving its imports.
//   DisAsmDump bench <module|self> <seconds> <out.txt>  linear sweeps over the code sections, decode-only without
//       and with a snapshot and with the text form, at least the given time each: "plain|snapshot|text count seconds"
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

#include "zunExcept/inspect/zunDisAsm.h"

namespace {

HMODULE Load(const char* name) {
    const std::string n(name);
    if (n == "self")
        return GetModuleHandleW(nullptr);
    // Another program: mapped and relocated as an image, its imports left unresolved and nothing run.
    if (n.size() > 4 && n.compare(n.size() - 4, 4, ".exe") == 0)
        return LoadLibraryExA(name, nullptr, DONT_RESOLVE_DLL_REFERENCES);
    return LoadLibraryA(name);
}

int Sections(HMODULE module, const char* out) {
    auto* base = reinterpret_cast<uint8_t*>(module);
    auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(base);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    auto* sec = IMAGE_FIRST_SECTION(nt);
    FILE* f = fopen(out, "w");
    if (f == nullptr)
        return 2;
    int n = 0;
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++sec) {
        if ((sec->Characteristics & IMAGE_SCN_CNT_CODE) == 0)
            continue;
        const uint32_t start = reinterpret_cast<uintptr_t>(base) + sec->VirtualAddress;
        const uint32_t size = std::min<uint32_t>(sec->Misc.VirtualSize, sec->SizeOfRawData);
        std::string bin = std::string(out) + "." + std::to_string(n++) + ".bin";
        FILE* b = fopen(bin.c_str(), "wb");
        if (b == nullptr)
            return 2;
        fwrite(reinterpret_cast<void*>(static_cast<uintptr_t>(start)), 1, size, b);
        fclose(b);
        fprintf(f, "%08x %08x %08x %08x %s\n", static_cast<unsigned>(reinterpret_cast<uintptr_t>(base)),
                static_cast<unsigned>(nt->OptionalHeader.ImageBase), start, size, bin.c_str());
    }
    fclose(f);
    return 0;
}

int Decode(const char* in, const char* out) {
    std::ifstream addresses(in);
    FILE* f = fopen(out, "w");
    if (f == nullptr)
        return 2;
    std::string line;
    std::string text;
    while (std::getline(addresses, line)) {
        const auto a = static_cast<uintptr_t>(std::stoul(line, nullptr, 16));
        TCodeInfo info = ParseCode(reinterpret_cast<void*>(a), text, nullptr, false);
        for (char& c : text) {
            if (c == '\r' || c == '\n')
                c = ' ';
        }
        // For an indirect call or jump through a [disp32] cell: the cell's value read here directly.
        uint32_t cell = 0;
        if (info.PPTarget != nullptr) {
            uint32_t cellAddr = 0;
            memcpy(&cellAddr, info.PPTarget, 4);
            if (!TryRead(reinterpret_cast<void*>(static_cast<uintptr_t>(cellAddr)), &cell, 4, nullptr))
                cell = 1;
        }
        fprintf(f, "%08x %08x %u %d %d %d %08x | %s\n", static_cast<unsigned>(a), static_cast<unsigned>(cell),
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(info.Next) - a), info.IsValid ? 1 : 0,
                info.Call ? 1 : 0, info.Jmp ? 1 : 0, static_cast<unsigned>(reinterpret_cast<uintptr_t>(info.Target)),
                text.c_str() + std::min<size_t>(11, text.size()));
    }
    fclose(f);
    return 0;
}

int Extents(const char* in, const char* out, const char* noReturn) {
    // The module's own routines that never return, as the analyser running inside it would know them.
    if (noReturn != nullptr) {
        std::ifstream list(noReturn);
        std::string a;
        while (std::getline(list, a)) {
            if (!a.empty())
                AddNoReturnRoutine(reinterpret_cast<void*>(static_cast<uintptr_t>(std::stoul(a, nullptr, 16))));
        }
    }
    std::ifstream addresses(in);
    FILE* f = fopen(out, "w");
    if (f == nullptr)
        return 2;
    std::string line;
    while (std::getline(addresses, line)) {
        const auto a = static_cast<uintptr_t>(std::stoul(line, nullptr, 16));
        TFunctionInfo fi = ParseFunction(reinterpret_cast<void*>(a));
        fprintf(f, "%08x %d %08x %d %u\n", static_cast<unsigned>(a), fi.IsValid ? 1 : 0,
                static_cast<unsigned>(reinterpret_cast<uintptr_t>(fi.CodeBegin)), static_cast<int>(fi.CodeLen),
                static_cast<unsigned>(fi.CodeAreas.size()));
    }
    fclose(f);
    return 0;
}

// Code sections of a loaded module as (start, size) pairs.
std::vector<std::pair<uint8_t*, uint32_t>> CodeSections(HMODULE module) {
    std::vector<std::pair<uint8_t*, uint32_t>> out;
    auto* base = reinterpret_cast<uint8_t*>(module);
    auto* nt = reinterpret_cast<IMAGE_NT_HEADERS32*>(base + reinterpret_cast<IMAGE_DOS_HEADER*>(base)->e_lfanew);
    auto* sec = IMAGE_FIRST_SECTION(nt);
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++sec) {
        if ((sec->Characteristics & IMAGE_SCN_CNT_CODE) != 0)
            out.emplace_back(base + sec->VirtualAddress, std::min<uint32_t>(sec->Misc.VirtualSize, sec->SizeOfRawData));
    }
    return out;
}

double Now() {
    LARGE_INTEGER c, f;
    QueryPerformanceCounter(&c);
    QueryPerformanceFrequency(&f);
    return static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

// Linear sweep as capstone's is done: one instruction after the other, one byte on an invalid one. Three sweeps:
// decode-only without a snapshot ("plain"), decode-only with one taken before ("snapshot"), and the text form.
int Bench(HMODULE module, double seconds, const char* out) {
    FILE* f = fopen(out, "w");
    if (f == nullptr)
        return 2;
    const auto sections = CodeSections(module);
    TTryReadSnapshot snapshot = StartTryRead();
    const char* const kinds[] = {"plain", "snapshot", "text"};
    for (int kind = 0; kind < 3; ++kind) {
        uint64_t count = 0;
        const double start = Now();
        double elapsed = 0;
        std::string text;
        do {
            for (const auto& s : sections) {
                uint8_t* p = s.first;
                uint8_t* end = s.first + s.second;
                while (p < end) {
                    TCodeInfo info = kind == 0   ? ParseCode(p)
                                     : kind == 1 ? ParseCode_(p, &snapshot)
                                                 : ParseCode(p, text, nullptr, false);
                    uint8_t* next = static_cast<uint8_t*>(info.Next);
                    p = info.IsValid && next > p ? next : p + 1;
                    ++count;
                }
            }
            elapsed = Now() - start;
        } while (elapsed < seconds);
        fprintf(f, "%s %llu %.6f\n", kinds[kind], static_cast<unsigned long long>(count), elapsed);
    }
    EndTryRead(snapshot);
    fclose(f);
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4)
        return 1;
    if (std::string(argv[1]) == "bytes" && argc >= 5) {
        FILE* b = fopen(argv[2], "rb");
        if (b == nullptr)
            return 2;
        fseek(b, 0, SEEK_END);
        const long fileSize = ftell(b);
        fseek(b, 0, SEEK_SET);
        // At least 16 zero bytes follow the code, so that the last instruction reads no byte of anything else.
        const uint32_t size = (static_cast<uint32_t>(std::max(fileSize, 0L)) + 16 + 0xFFFF) & ~0xFFFFu;
        auto* mem = static_cast<uint8_t*>(VirtualAlloc(reinterpret_cast<void*>(0x20000000), size, MEM_RESERVE | MEM_COMMIT,
                                                       PAGE_EXECUTE_READWRITE));
        if (mem == nullptr)
            return 3;
        if (fread(mem, 1, size, b) != static_cast<size_t>(fileSize))
            return 2;
        fclose(b);
        return Decode(argv[3], argv[4]);
    }
    HMODULE module = Load(argv[2]);
    if (module == nullptr)
        return 3;
    if (std::string(argv[1]) == "sections")
        return Sections(module, argv[3]);
    if (std::string(argv[1]) == "decode" && argc >= 5)
        return Decode(argv[3], argv[4]);
    if (std::string(argv[1]) == "extents" && argc >= 5)
        return Extents(argv[3], argv[4], argc >= 6 ? argv[5] : nullptr);
    if (std::string(argv[1]) == "bench" && argc >= 5)
        return Bench(module, std::atof(argv[3]), argv[4]);
    return 1;
}
