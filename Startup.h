#pragma once
// The program's units in start-up order; the table is constant and lives as long as the program.
#include "Runtime/System.h"

const TUnitEntry* ProgramUnits(int& count);
