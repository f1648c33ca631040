/*
 * Defines the stage table and the process-wide report values; the empty initializer leaves every
 * stage entry null until its stage binds it.
 */
#include "zunExcept/record/zunExceptStages.h"

TZEExceptStages ZEExceptStages = {};
std::atomic<uint64_t> exceptionNumber{0};
bool AddCmdLineToBugRep = true;
bool AmZeBpl = false;
bool HiddenAutoMailing = true;
std::atomic<LONG> HandlingProgress{0};
std::atomic<LONG> ExceptBoxesUp{0};
