#pragma once
// Shared by the symbol-source tests: the fixture DLL and its generated symbol files, module ranges as the map sets
// them, and the agreement check of a filled map against the fixture's true call sites.
#include <windows.h>

#include <string>
#include <vector>

#include "zunExcept/inspect/zunMapFileItems.h"

std::wstring ExeDir();                        // with a trailing backslash
std::wstring SymbolsDir();                    // the builder's output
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
// How many call sites the fixture lists (the check is empty without them).
size_t CallSiteCount();

const TMfPublic* PublicAt(const TMapFileItems& map, uintptr_t address);
const TMfLine* LineAt(const TMapFileItems& map, uintptr_t address);
std::string Narrow(const std::wstring& s);
