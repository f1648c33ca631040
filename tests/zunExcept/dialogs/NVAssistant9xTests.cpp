// The assistant page on the 9x line: AssistantHost9x.exe runs with Wine reporting Windows 98 to it, so the page
// and its items are ANSI windows, texts go through the ANSI calls and come back as the code page's characters.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <string>

#include "tests/gui/BoxDriver.h"
#include "tests/gui/GuiDriver.h"

namespace {

TEST(AssistantWindow9x, AnsiWindowsAndTexts) {
    const std::string log = Gui::HereFile("assistant-win98.log");
    DeleteFileA(log.c_str());
    Gui::TProcess host(Gui::HereFile("AssistantHost9x.exe"), "win98 \"" + log + "\"");
    HWND page = host.WaitForWindow("zunNVAssistantWnd");
    ASSERT_TRUE(page);
    EXPECT_FALSE(IsWindowUnicode(page));
    const std::vector<HWND> edits = Gui::Children(page, "Edit");
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_FALSE(IsWindowUnicode(edits[0]));
    char title[64] = {};
    GetWindowTextA(page, title, sizeof title);
    EXPECT_STREQ(title, "Assistant test");
    Gui::SaveScreenshot(Gui::ScreenshotPath("assistant-win98.bmp"), page);
    PostMessageA(edits[0], WM_CHAR, static_cast<unsigned char>('\xe9'), 1);  // e acute in the code page
    for (char ch : std::string("a@b.cd"))
        PostMessageA(edits[1], WM_CHAR, static_cast<unsigned char>(ch), 1);
    HWND next = Gui::BoxButton(page, "Continue");
    ASSERT_TRUE(next);
    ASSERT_TRUE(Gui::WaitUntil([&] { return IsWindowEnabled(next) != FALSE; }, 5000));
    Gui::PostClick(next);
    ASSERT_TRUE(Gui::WaitUntil([&] {
        std::ifstream in(log);
        std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        return all.find("\nend") != std::string::npos;
    }));
    std::ifstream in(log);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_NE(all.find("result 1"), std::string::npos) << all;
    EXPECT_NE(all.find("text NameEdit 00e9"), std::string::npos) << all;
}

}  // namespace
