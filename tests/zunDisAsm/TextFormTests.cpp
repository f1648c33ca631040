// One-line text form against the golden file golden/textform.txt: each line "<bytes> => <text>", the bytes
// decoded at a fixed address. Multi-line texts (invalid bytes) are joined with " / ".
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "GoldenFile.h"
#include "TestCode.h"
#include "zunExcept/inspect/zunDisAsm.h"

namespace {

std::string OneLine(std::string text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\r\n") == 0) {
            out += " / ";
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

TEST(TextForm, Golden) {
    TestCode code;
    ASSERT_TRUE(code.Ok());
    std::ifstream in(GoldenPath("textform.txt"));
    ASSERT_TRUE(in.good());
    std::string line;
    std::ostringstream actual;
    int count = 0;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') {
            actual << line << "\n";
            continue;
        }
        const std::string bytes = line.substr(0, line.find(" =>"));
        std::string text;
        ParseCode(code.Put(HexBytes(bytes)), text, nullptr, false);
        actual << bytes << " => " << OneLine(text) << "\n";
        ++count;
    }
    EXPECT_GT(count, 100);
    CheckGolden("textform.txt", actual.str());
}

// Routine and string comments need a module: decode our own code and data.
TEST(TextForm, Comments) {
    static const char kText[] = "Hello, world: this is text";
    TestCode code;
    ASSERT_TRUE(code.Ok());
    const uint32_t a = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(kText));
    std::vector<uint8_t> bytes = {0x68};  // push offset kText
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(a >> (8 * i)));
    std::string text;
    ParseCode(code.Put(bytes), text, nullptr, false);
    EXPECT_NE(text.find("  ; 'Hello, world: this is text'"), std::string::npos) << text;
    EXPECT_EQ(text.find("  ; "), 40u) << text;

    // A call to an exported routine of another module names it with the module.
    const uint32_t target = static_cast<uint32_t>(
        reinterpret_cast<uintptr_t>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetTickCount")));
    uint8_t* p = code.Base();
    const uint32_t rel = target - (static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)) + 5);
    bytes = {0xE8};
    for (int i = 0; i < 4; ++i)
        bytes.push_back(static_cast<uint8_t>(rel >> (8 * i)));
    ParseCode(code.Put(bytes), text, nullptr, false);
    EXPECT_NE(text.find("; GetTickCount (kernel32.dll)"), std::string::npos) << text;

    // The name callback of the symbol map.
    ProcNameCallback = [](const void*) { return std::wstring(L"Unit.Routine"); };
    bytes = {0xE8, 0x10, 0, 0, 0};
    ParseCode(code.Put(bytes), text, nullptr, false);
    ProcNameCallback = nullptr;
    EXPECT_NE(text.find("  ; Unit.Routine"), std::string::npos) << text;
}

TEST(TextForm, CodeToHex) {
    EXPECT_EQ(CodeToHex(reinterpret_cast<void*>(0x4010a0), true), "004010a0");
    EXPECT_EQ(CodeToHex(reinterpret_cast<void*>(0x4010a0), false), "4010a0");
    EXPECT_EQ(CodeToHex(nullptr, false), "0");
}

}  // namespace
