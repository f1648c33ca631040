#pragma once
// Reader of the linker's detailed map text (UTF-8): segment table, detailed segments, publics by value, line
// numbers and the entry point. Bounded by the text's size; nothing raises.
#include <string>

#include "zunExcept/inspect/zunMapFileItems.h"

// Fills the map from the text; false when it holds no segment table or nothing was read.
bool ReadLinkerMap(TMapFileItems& map, const std::string& text);
