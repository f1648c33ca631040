/*
 * Installs ParseFunctionEx as the disassembly hook, on the first initialise call only.
 */
#include "zunExcept/inspect/zunLinkDisAsm.h"

TDisAsmFunc DisAsmFunc = nullptr;

namespace {
bool initialised = false;
}  // namespace

void InitializeZunLinkDisAsm() {
    if (initialised) {
        return;
    }
    initialised = true;
    DisAsmFunc = &ParseFunctionEx;
}

void FinalizeZunLinkDisAsm() {}
