// The save assistant on the way from the box's Save button to the saved report, in the road demo program: its pages
// are owned by the box (no longer topmost while they show), Cancel ends the action before its second stage, and
// the typed inputs reach the saved report (read back here and by check_assistant_report.py); the next assistant of
// the same exception comes pre-filled.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "tests/gui/BoxDriver.h"
#include "tests/gui/GuiDriver.h"
#include "zunExcept/core/zunExceptTypes.h"

namespace {

constexpr UINT WM_RAISE_HANDLER = WM_APP + 1;
constexpr char PageClass[] = "zunNVAssistantWnd";
const wchar_t ContactKey[] = L"Software\\Quenlow\\ContactForm";

const wchar_t TypedName[] = L"Zo\u00eb \u041f\u0451\u0442\u0440";
const wchar_t TypedEmail[] = L"zoe@example.com";
const wchar_t TypedDetails[] = L"Clicked \u00c4ndern twice.\r\nThen \u0417\u0430\u043a\u0440\u044b\u0442\u044c.";

std::set<int> Actions(const std::string& log) {
    std::ifstream in(log);
    std::set<int> actions;
    for (int a; in >> a;)
        actions.insert(a);
    return actions;
}

bool Topmost(HWND w) {
    return (GetWindowLongW(w, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0;
}

// The page of the demo other than `previous`, once it is shown.
HWND WaitForPage(const Gui::TProcess& demo, HWND previous = nullptr) {
    HWND page = nullptr;
    Gui::WaitUntil([&] {
        for (HWND w : demo.Windows(PageClass))
            if (w != previous && IsWindow(w))
                page = w;
        return page != nullptr;
    });
    return page;
}

HWND PageButton(HWND page, const wchar_t* caption) {
    return FindWindowExW(page, nullptr, L"Button", caption);
}

std::vector<HWND> Edits(HWND page) {
    return Gui::Children(page, "Edit");
}

std::wstring TextW(HWND w) {
    wchar_t buf[512] = {};
    SendMessageW(w, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf));
    return buf;
}

// Types as the keyboard would, one character message each (a line break as its Enter character); a multi-line edit
// reports no change for WM_SETTEXT.
void TypeW(HWND edit, const std::wstring& text) {
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
    for (wchar_t c : text)
        if (c != L'\n')
            PostMessageW(edit, WM_CHAR, c, 1);
    EXPECT_TRUE(Gui::WaitUntil([&] { return TextW(edit) == text; }));
}

std::string ReadUtf8(const std::string& file) {
    std::ifstream in(file, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Utf8(const std::wstring& w) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
    std::string s(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), s.data(), n, nullptr, nullptr);
    return s;
}

TEST(AssistantRoad, SavePagesAreOwnedByTheBoxAndTheirInputsReachTheSavedReport) {
    RegDeleteKeyW(HKEY_CURRENT_USER, ContactKey);
    const std::string log = Gui::HereFile("assistant-actions.log");
    const std::string report = Gui::HereFile("assistant-report.txt");
    DeleteFileA(log.c_str());
    DeleteFileA(report.c_str());
    Gui::TProcess demo(Gui::HereFile("..\\road\\RoadDemo.exe"), "\"" + log + "\"");
    HWND main = demo.WaitForWindow("TRoadDemoForm");
    ASSERT_NE(main, nullptr);
    PostMessageA(main, WM_RAISE_HANDLER, 0, 0);
    HWND box = demo.WaitForWindow(Gui::ExceptBoxClass);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(Topmost(box));
    HWND save = Gui::BoxButton(box, "save bug report");
    ASSERT_NE(save, nullptr);

    // Cancel: nothing saved, no second stage.
    Gui::PostClick(save);
    HWND page = WaitForPage(demo);
    ASSERT_NE(page, nullptr);
    EXPECT_EQ(GetWindow(page, GW_OWNER), box);
    EXPECT_FALSE(Topmost(box)) << "the box steps back while its pages show";
    EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath("assistant-save-contact.bmp"), page));
    Gui::PostClick(PageButton(page, L"Cancel"));
    ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(page); }));
    EXPECT_TRUE(Gui::WaitUntil([&] { return Topmost(box); })) << "and is topmost again after";
    Sleep(500);
    EXPECT_TRUE(demo.Windows("#32770").empty()) << "no save dialog";
    std::set<int> actions = Actions(log);
    EXPECT_EQ(actions.count(eaSaveBugReport), 1u);
    EXPECT_EQ(actions.count(eaSaveBugReport2), 0u);
    EXPECT_EQ(GetFileAttributesA(report.c_str()), INVALID_FILE_ATTRIBUTES);

    // OK on both pages: the save goes on with the inputs in the report.
    Gui::PostClick(save);
    page = WaitForPage(demo);
    ASSERT_NE(page, nullptr);
    std::vector<HWND> edits = Edits(page);
    ASSERT_EQ(edits.size(), 2u);
    TypeW(edits[0], TypedName);
    TypeW(edits[1], TypedEmail);
    EXPECT_TRUE(Gui::WaitUntil([&] { return IsWindowEnabled(PageButton(page, L"Continue")) != FALSE; }));
    Gui::PostClick(PageButton(page, L"Continue"));
    HWND details = WaitForPage(demo, page);
    ASSERT_NE(details, nullptr);
    EXPECT_EQ(GetWindow(details, GW_OWNER), box);
    ASSERT_EQ(Edits(details).size(), 1u);
    TypeW(Edits(details)[0], TypedDetails);
    EXPECT_TRUE(Gui::WaitUntil([&] { return IsWindowEnabled(PageButton(details, L"Continue")) != FALSE; }))
        << "the details typed, Continue is enabled";
    EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath("assistant-save-details.bmp"), details));
    Gui::PostClick(PageButton(details, L"Continue"));
    HWND dialog = demo.WaitForWindow("#32770");
    ASSERT_NE(dialog, nullptr);
    HWND nameBox = GetDlgItem(dialog, 0x47c);
    if (!nameBox)
        nameBox = GetDlgItem(dialog, 0x480);
    Gui::SetWindowTextRemote(nameBox, report);
    PostMessageW(dialog, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, IDOK)));
    ASSERT_TRUE(Gui::WaitUntil([&] { return !ReadUtf8(report).empty(); }, 15000));
    EXPECT_TRUE(Topmost(box));
    actions = Actions(log);
    EXPECT_EQ(actions.count(eaSaveBugReport2), 1u);
    const std::string text = ReadUtf8(report);
    EXPECT_NE(text.find(Utf8(TypedName)), std::string::npos);
    EXPECT_NE(text.find(Utf8(TypedEmail)), std::string::npos);
    EXPECT_NE(text.find("error details:"), std::string::npos);

    // The next assistant of this exception comes pre-filled.
    Gui::PostClick(save);
    page = WaitForPage(demo);
    ASSERT_NE(page, nullptr);
    edits = Edits(page);
    ASSERT_EQ(edits.size(), 2u);
    EXPECT_EQ(TextW(edits[0]), TypedName);
    EXPECT_EQ(TextW(edits[1]), TypedEmail);
    Gui::PostClick(PageButton(page, L"Cancel"));
    ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(page); }));

    Gui::PostClick(Gui::BoxButton(box, "continue application"));
    ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }, 15000));
    PostMessageA(main, WM_CLOSE, 0, 0);
    EXPECT_EQ(Gui::ExitCodeAfter(demo.Handle(), 15000), 0u);
}

}  // namespace
