#include "zunExcept/record/zunExceptStages.h"

TZEExceptStages ZEExceptStages = {};
volatile uint64_t exceptionNumber = 0;
bool AddCmdLineToBugRep = true;
bool AmZeBpl = false;
