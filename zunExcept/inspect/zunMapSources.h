#pragma once
// Readers of the symbol sources that the library does not write itself: the compiler's debug information
// (embedded, or a ".tds" beside the module), the linker's detailed map (".map"), a program database (".pdb")
// through the system's debug-help library, and the ".jdbg" file. Each fills the map only through its filling
// routines and answers whether it succeeded; a failed reading may leave what it added. Nothing raises.
#include "zunExcept/inspect/zunMapJdbg.h"
#include "zunExcept/inspect/zunMapLinker.h"
#include "zunExcept/inspect/zunMapPdb.h"
#include "zunExcept/inspect/zunMapSourceFiles.h"
#include "zunExcept/inspect/zunMapTd32.h"
