#pragma once
// Binds the whole-function disassembly listing into the crash-report unit: programs that leave this unit out
// carry no disassembler. The hook is read on the crash path; setting it once at start-up needs no lock.
#include <string>

#include "zunExcept/inspect/zunDisAsm.h"

// The listing hook used by the bug report's disassembly section; nil = no disassembly.
using TDisAsmFunc = TFunctionInfo (*)(const void* func,
                                      std::wstring& disAsm,
                                      const void* exceptAddr,
                                      int maxLines,
                                      bool autoDelimiters);
extern TDisAsmFunc DisAsmFunc;

// Unit start-up (first call only): stores ParseFunctionEx in DisAsmFunc. Finalisation leaves the hook set.
void InitializeZunLinkDisAsm();
void FinalizeZunLinkDisAsm();
