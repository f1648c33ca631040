#pragma once
// Readers of the symbol sources that the library does not write itself: the compiler's debug information
// (embedded, or a ".tds" beside the module), the linker's detailed map (".map"), a program database (".pdb")
// through the system's debug-help library, and the ".jdbg" file. Each fills the map only through its filling
// routines and answers whether it succeeded; a failed reading may leave what it added. Nothing raises.
#include <windows.h>

#include <string>

#include "zunExcept/inspect/zunMapFileItems.h"

// The largest side file read.
constexpr DWORD CMaxSymbolFileSize = 256u << 20;

// The whole file; false when missing, empty, above CMaxSymbolFileSize or not fully read.
bool LoadStrFromFile(const std::wstring& fileName, std::string& data);
// fileName with its extension replaced by ext (ext with its dot).
std::wstring ChangeFileExt(const std::wstring& fileName, const std::wstring& ext);

// Compiler debug information of the module at map.FHInstance, or of the ".tds" beside map.FMapFileName.
// onlyCPlusPlus: accept "FB0A" only.
bool ReadTd32(TMapFileItems& map, bool onlyCPlusPlus);
// A ".tds" name whose ".map" exists and is newer.
bool IsTdsOld(const std::wstring& tdsFileName);
// The linker map text.
bool ReadLinkerMap(TMapFileItems& map, const std::string& text);
bool ReadPdb(TMapFileItems& map, const std::wstring& pdbFileName);
bool ReadJdbg(TMapFileItems& map, const std::wstring& fileName);
