/*
 * Helpers for the symbol-source tests: paths beside the test program, emptied per-case folders,
 * the fixture DLL loaded once, a map's ranges taken from a loaded module's headers, and the check
 * of a filled map against the call sites listed in callsites.txt. Disagreements drives that check.
 * It sorts the map's lines, then for each site finds the public and the line at or before the
 * address by binary search, and the unit through FindSegment. Names are compared only after
 * ExpectedRoutine and Scopes bring both sides to "." scopes. PublicAt needs the publics already in
 * address order, since only the lines are sorted here.
 */
#include "tests/zunMapSources/SourcesTestUtil.h"

#include "zunExcept/inspect/zunMapPdb.h"

#include <algorithm>
#include <fstream>
#include <sstream>

std::wstring ExeDir() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring s = path;
    // The path is cut at MAX_PATH; the result keeps the trailing backslash.
    return s.substr(0, s.find_last_of(L'\\') + 1);
}

std::wstring SymbolsDir() {
    return ExeDir() + L"symbols\\";
}

std::wstring CaseDir(const std::wstring& name) {
    const std::wstring root = ExeDir() + L"cases\\";
    // A CreateDirectoryW failure on an existing folder is ignored. Every plain file in the case
    // folder is then deleted so no side file from an earlier run is found; subfolders and the "."
    // and ".." entries are skipped.
    CreateDirectoryW(root.c_str(), nullptr);
    const std::wstring dir = root + name + L"\\";
    CreateDirectoryW(dir.c_str(), nullptr);
    WIN32_FIND_DATAW fd;
    HANDLE find = FindFirstFileW((dir + L"*").c_str(), &fd);
    if (find != INVALID_HANDLE_VALUE) {
        do
            if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
                DeleteFileW((dir + fd.cFileName).c_str());
        while (FindNextFileW(find, &fd));
        FindClose(find);
    }
    return dir;
}

bool CopyInto(const std::wstring& from, const std::wstring& to) {
    // FALSE lets the copy overwrite an existing target.
    return CopyFileW(from.c_str(), to.c_str(), FALSE) != FALSE;
}

std::string ReadBytes(const std::wstring& fileName) {
    std::ifstream f(fileName.c_str(), std::ios::binary);
    std::ostringstream s;
    // A file that cannot be opened gives an empty string.
    s << f.rdbuf();
    return s.str();
}

bool WriteBytes(const std::wstring& fileName, const std::string& data) {
    std::ofstream f(fileName.c_str(), std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
    return f.good();
}

std::wstring FixturePath() {
    return ExeDir() + L"SymFixture.dll";
}

HMODULE FixtureModule() {
    // A function-local static: loaded on the first call and never freed; a failed load stays
    // cached as null.
    static HMODULE module = LoadLibraryW(FixturePath().c_str());
    return module;
}

void InitRanges(TMapFileItems& map, HMODULE module, const std::wstring& mapFileName) {
    // Ranges start at the real load address: loaded at 0x10000000 with a first section at RVA
    // 0x1000 and VirtualSize 0x2400, code runs from 0x10001000 to 0x10003400. The data range adds
    // both initialized and uninitialized sizes.
    const auto base = reinterpret_cast<uintptr_t>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS32*>(base + dos->e_lfanew);
    const auto* first = IMAGE_FIRST_SECTION(nt);
    map.FHInstance = static_cast<uint32_t>(base);
    map.FBaseOfCode = static_cast<uint32_t>(base + first->VirtualAddress);
    map.FTopOfCode = map.FBaseOfCode + first->Misc.VirtualSize;
    map.FBaseOfData = static_cast<uint32_t>(base + nt->OptionalHeader.BaseOfData);
    map.FTopOfData =
        map.FBaseOfData + nt->OptionalHeader.SizeOfInitializedData + nt->OptionalHeader.SizeOfUninitializedData;
    map.FMapFileName = mapFileName;
    map.FModuleFileName = mapFileName;
}

std::string Narrow(const std::wstring& s) {
    std::string out;
    // Any unit from 128 up becomes '?', so two names differing only in non-ASCII characters
    // compare equal after this.
    for (wchar_t c : s)
        out += c < 128 ? static_cast<char>(c) : '?';
    return out;
}

namespace {}  // namespace

std::vector<TCallSite> CallSites() {
    std::vector<TCallSite> sites;
    std::istringstream in(ReadBytes(SymbolsDir() + L"callsites.txt"));
    std::string row;
    while (std::getline(in, row)) {
        std::istringstream r(row);
        std::string rva, line, file, routine;
        if (std::getline(r, rva, '\t') && std::getline(r, line, '\t') && std::getline(r, file, '\t') &&
            std::getline(r, routine))
            sites.push_back({static_cast<uint32_t>(std::stoul(rva, nullptr, 16)), std::stoi(line), file, routine});
    }
    return sites;
}

namespace {}  // namespace

std::string ExpectedRoutine(const std::string& routine, TNameClass names) {
    std::string s = routine;
    // The parameter list is found by matching parentheses from the end, so "void ns::C::f(void
    // (*)(int))" loses the whole list; the text behind the last blank then leaves "ns::C::f",
    // which Scopes turns into "ns.C.f".
    if (names == TNameClass::EndsAtBlank) {
        if (!s.empty() && s.back() == ')') {
            int depth = 0;
            for (size_t i = s.size(); i-- > 0;)
                if (s[i] == ')')
                    ++depth;
                else if (s[i] == '(' && --depth == 0) {
                    s.resize(i);
                    break;
                }
        }
        const size_t blank = s.find_last_of(' ');
        if (blank != std::string::npos)
            s = s.substr(blank + 1);
    }
    return Scopes(s);
}

std::string Scopes(std::string s) {
    // Every "::" becomes ".", left to right: "a::b::c" gives "a.b.c".
    for (size_t p; (p = s.find("::")) != std::string::npos;)
        s.replace(p, 2, ".");
    return s;
}

size_t CallSiteCount() {
    return CallSites().size();
}

const TMfPublic* PublicAt(const TMapFileItems& map, uintptr_t address) {
    const auto& p = map.Publics();
    // upper_bound finds the first public above the address, so the one before it is the last at or
    // before it. With publics at 0x100 and 0x200, 0x1FF gives 0x100, 0x200 gives 0x200, and
    // anything below 0x100 gives null.
    auto it = std::upper_bound(p.begin(), p.end(), address, [](uintptr_t a, const TMfPublic& e) {
        return a < reinterpret_cast<uintptr_t>(e.Address);
    });
    return it == p.begin() ? nullptr : &*(it - 1);
}

const TMfLine* LineAt(const TMapFileItems& map, uintptr_t address) {
    const auto& l = map.Lines();
    auto it = std::upper_bound(l.begin(), l.end(), address, [](uintptr_t a, const TMfLine& e) {
        return a < reinterpret_cast<uintptr_t>(e.Address);
    });
    return it == l.begin() ? nullptr : &*(it - 1);
}

std::vector<std::string> Disagreements(TMapFileItems& map, HMODULE module, TNameClass names) {
    map.SortLines();  // as the map does once its source is read
    std::vector<std::string> out;
    const auto base = reinterpret_cast<uintptr_t>(module);
    for (const auto& site : CallSites()) {
        // RVAs from the list are added to the module's actual load address.
        const uintptr_t at = base + site.rva;
        char where[64];
        std::snprintf(where, sizeof where, "at +%x: ", site.rva);
        const TMfPublic* p = PublicAt(map, at);
        const std::string want = ExpectedRoutine(site.routine, names);
        // Each site can add up to three messages: one each for routine, line and unit.
        if (!p || Scopes(Narrow(p->Name)) != want)
            out.push_back(where + std::string("routine ") + (p ? Narrow(p->Name) : "none") + ", expected " + want);
        const TMfLine* l = LineAt(map, at);
        if (!l || l->Line != site.line)
            out.push_back(where + std::string("line ") + (l ? std::to_string(l->Line) : "none") + ", expected " +
                          std::to_string(site.line));
        const TMfSegment s = map.FindSegment(true, reinterpret_cast<void*>(at));
        // The stored unit is compared as it is against the file name, which has no path.
        if (!s.IsValid || Narrow(s.Unit_) != site.file)
            out.push_back(where + std::string("unit ") + (s.IsValid ? Narrow(s.Unit_) : "none") + ", expected " +
                          site.file);
    }
    return out;
}

std::wstring Beside(const wchar_t* name) {
    return ExeDir() + name;
}

std::wstring Double() {
    return ExeDir() + L"FakeDbgHelpFull.dll";
}

TDbgHelpBeside::TDbgHelpBeside(const std::wstring& library, const std::string& control) {
    // Any dbghelp the process holds is unloaded before the file is replaced. The control file is
    // always written, empty by default, and the old log is removed so Log shows only what this
    // scope produced.
    UnloadDbgHelp();
    DeleteFileW(Beside(L"dbghelp.dll").c_str());
    if (!library.empty())
        CopyInto(library, Beside(L"dbghelp.dll"));
    WriteBytes(Beside(L"dbghelp.ctl"), control);
    DeleteFileW(Beside(L"dbghelp.log").c_str());
}

TDbgHelpBeside::~TDbgHelpBeside() {
    // The log file stays, so Log can still be read after the object is gone.
    UnloadDbgHelp();
    DeleteFileW(Beside(L"dbghelp.dll").c_str());
    DeleteFileW(Beside(L"dbghelp.ctl").c_str());
}

std::string TDbgHelpBeside::Log() {
    std::string log = ReadBytes(Beside(L"dbghelp.log"));
    // Carriage returns are dropped so expected text can use "\n" alone.
    log.erase(std::remove(log.begin(), log.end(), '\r'), log.end());
    return log;
}
