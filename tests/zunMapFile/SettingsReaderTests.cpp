// The settings unit's reader of "MinDebugInfo", which the symbol map asks for the identity of a module's full
// symbol data.
#include <gtest/gtest.h>

#include <windows.h>

#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/road/zunExceptStart.h"

namespace {

TEST(MinDebugInfoReader, ReadsTheModulesSettings) {
    EXPECT_EQ(ReadMinDebugInfo(GetModuleHandleW(nullptr)), L"$00000123, $89abcdef, $01234567");
    EXPECT_EQ(ReadMinDebugInfo(GetModuleHandleW(L"kernel32.dll")), L"");  // no settings resource
}

TEST(MinDebugInfoReader, InstalledAtStart) {
    MinDebugInfoReader = nullptr;
    ZunExceptInit();
    EXPECT_EQ(MinDebugInfoReader, &ReadMinDebugInfo);
    ZunExceptDone();
}

}  // namespace
