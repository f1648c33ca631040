#pragma once
// Reader of the ".jdbg" debug data file: header checks, then units, procedures and lines from base-128 streams.
// Bounded by the file's size; nothing raises.
#include <string>

#include "zunExcept/inspect/zunMapFileItems.h"
#include "zunExcept/inspect/zunMapSourceFiles.h"

bool ReadJdbg(TMapFileItems& map, const std::wstring& fileName);
// The file's bytes held in memory.
bool ParseJdbg(TMapFileItems& map, const TByteArea& file);
// A name of the name table at offset (1-based into the words area) as UTF-8; "" when none or out of bounds.
std::string JdbgName(const TByteArea& file, uint32_t words, uint32_t offset);
