#pragma once
// Shared by the symbol-source tests: the fixture DLL and its generated symbol files, module ranges as the map sets
// them, and the agreement check of a filled map against the fixture's true call sites.
#include <windows.h>

#include <string>
#include <vector>

#include "zunExcept/inspect/zunMapFileItems.h"

std::wstring ExeDir();                           // with a trailing backslash
std::wstring SymbolsDir();                       // the builder's output
std::wstring CaseDir(const std::wstring& name);  // an emptied folder for one case
bool CopyInto(const std::wstring& from, const std::wstring& to);
std::string ReadBytes(const std::wstring& fileName);
bool WriteBytes(const std::wstring& fileName, const std::string& data);

// The fixture DLL, loaded once.
HMODULE FixtureModule();
std::wstring FixturePath();

// Code and data ranges from the module's headers, as the map sets them before reading a source.
void InitRanges(TMapFileItems& map, HMODULE module, const std::wstring& mapFileName);

// How a format carries routine names.
enum class TNameClass {
    Full,        // the whole name
    EndsAtBlank  // the linker map: a trailing parameter list dropped, then only the text behind the last blank
};

// The disagreements at the fixture's call sites: routine (public at or before the site), line and unit.
std::vector<std::string> Disagreements(TMapFileItems& map, HMODULE module, TNameClass names);
struct TCallSite {
    uint32_t rva;  // of the call instruction
    int line;
    std::string file, routine;  // file without path; routine as nm -C writes it
};
std::vector<TCallSite> CallSites();
// The routine name a format gives for the toolchain's one, with scopes written "." as the library writes them.
std::string ExpectedRoutine(const std::string& routine, TNameClass names);
std::string Scopes(std::string s);

// How many call sites the fixture lists (the check is empty without them).
size_t CallSiteCount();

const TMfPublic* PublicAt(const TMapFileItems& map, uintptr_t address);
const TMfLine* LineAt(const TMapFileItems& map, uintptr_t address);
std::string Narrow(const std::wstring& s);

std::wstring Beside(const wchar_t* name);  // beside the test program
std::wstring Double();                     // the full test double of dbghelp.dll

// A library placed as dbghelp.dll beside the test program (none for ""), with the double's control file and an
// emptied log; removed again at the end. Under Wine the program must run with dbghelp=native,builtin (the
// ctest fixture sets it), else Wine loads its own library in place of the file.
class TDbgHelpBeside {
  public:
    explicit TDbgHelpBeside(const std::wstring& library, const std::string& control = "");
    ~TDbgHelpBeside();
    TDbgHelpBeside(const TDbgHelpBeside&) = delete;
    TDbgHelpBeside& operator=(const TDbgHelpBeside&) = delete;
    static std::string Log();
};
