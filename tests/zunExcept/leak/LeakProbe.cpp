// Peer of LeakTests.exe: the library's start-up and shut-down with the leak-check library wherever the driver put
// it. Prints, one per line: the module, "fpu <before> <after>" around the start-up, whether the library was
// bound, HideLeak's answer and the message boxes (the hook writes them instead of showing them).
#include <windows.h>

#include <cstdio>
#include <string>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptLeak.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

namespace {

void PrintBox(const std::wstring& text, const std::wstring& caption) {
    std::printf("box [%s] [%s]\n", EncodeUtf8(text).c_str(), EncodeUtf8(caption).c_str());
}

uint16_t Fpu() {
    uint16_t cw = 0;
    asm volatile("fnstcw %0" : "=m"(cw));
    return cw;
}

}  // namespace

int main() {
    ZunMessageBoxHook = &PrintBox;
    const uint16_t before = Fpu();
    ZunExceptInit();
    std::printf("fpu %04x %04x\n", before, Fpu());
    std::printf("module %p\n", static_cast<void*>(HInstance));
    std::printf("loaded %d\n", GetModuleHandleW(L"zunExcept32.dll") != nullptr);
    std::printf("bound %d\n", LeakLibraryBound());
    StartLeakChecking_(HInstance, true);
    std::printf("hide %d\n", HideLeak(reinterpret_cast<void*>(0x1234)));
    std::printf("hook %d\n", HideLeak_ == &HideLeakHandle);
    ZunExceptDone();
    std::printf("done\n");
    return 0;
}
