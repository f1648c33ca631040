#pragma once
// Reader of the compiler's debug information ("FB09", "FB0A"): the block named by the module's debug directory,
// else the ".tds" file beside the module. Fills the map only through its filling routines; nothing raises.
// The embedded block is copied fault-free (any module may be read on the crash path).
#include <cstdint>
#include <string>

#include "zunExcept/inspect/zunMapFileItems.h"
#include "zunExcept/inspect/zunMapSourceFiles.h"

// Compiler debug information of the module at map.FHInstance, or of the ".tds" beside map.FMapFileName.
// onlyCPlusPlus: accept "FB0A" only.
bool ReadTd32(TMapFileItems& map, bool onlyCPlusPlus);
// A ".tds" name whose ".map" exists and is newer.
bool IsTdsOld(const std::wstring& tdsFileName);
// One block held in memory, bounded by its size. dataSegment: the section number of the module's data.
bool ParseTd32(TMapFileItems& map, const TByteArea& block, bool onlyCPlusPlus, uint32_t dataSegment);
