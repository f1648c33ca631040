// The assistant page window, driven from outside: AssistantHost.exe shows pages and logs their events, results and
// texts; this driver finds the page by its class, reads its children, posts keys, characters and clicks, and reads
// the pixels of the screen.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tests/gui/BoxDriver.h"
#include "tests/gui/GuiDriver.h"
#include "tests/zunExcept/dialogs/FormBytes.h"

using FormBytes::Utf16Hex;

namespace {

// The class name every page window is looked up by, both for the first page of a scenario and for
// the next page of a walk, where the new handle is compared with the old one.
constexpr char CPageClass[] = "zunNVAssistantWnd";

// Reads the whole log afresh on each call, so every query sees what the host has written so far; a
// log that does not exist yet gives no lines.
std::vector<std::string> ReadLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// One host process showing the scenario's pages.
class THost {
  public:
    // The log is named after the scenario: "contact" gives assistant-contact.log beside the tests.
    // The host gets the scenario and the quoted log path as its command line.
    explicit THost(const std::string& scenario, const char* exe = "AssistantHost.exe")
        : log_(Gui::HereFile(("assistant-" + scenario + ".log").c_str())) {
        // An old log is removed before the host starts, so that "end", "result" and "show" lines
        // of an earlier run cannot satisfy this run's waits.
        DeleteFileA(log_.c_str());
        process_ = std::make_unique<Gui::TProcess>(Gui::HereFile(exe), scenario + " \"" + log_ + "\"");
    }
    // Waits afresh on each call; tests call it once and keep the handle.
    HWND Page() const { return process_->WaitForWindow(CPageClass); }
    std::vector<std::string> Lines() const { return ReadLines(log_); }
    // Matches whole lines exactly, so "quit" does not match "quit2" and a prefix is not enough;
    // With is the prefix form.
    bool Has(const std::string& line) const {
        for (const std::string& l : Lines())
            if (l == line)
                return true;
        return false;
    }
    // Uses the default timeout of Gui::WaitUntil and rereads the log on every poll.
    bool WaitLine(const std::string& line) const {
        return Gui::WaitUntil([&] { return Has(line); });
    }
    // The lines beginning with `prefix`.
    std::vector<std::string> With(const std::string& prefix) const {
        // compare clamps the length to the line, so a line shorter than the prefix is a mismatch,
        // not an error.
        std::vector<std::string> out;
        for (const std::string& l : Lines())
            if (l.compare(0, prefix.size(), prefix) == 0)
                out.push_back(l);
        return out;
    }
    // The logged rectangle of an item of the shown page.
    RECT Rect(const std::string& item) const {
        // Stays all zeros when the item was never logged; when it was logged more than once, the
        // last line wins.
        RECT r{};
        // The numbers start after "rect ", the item name and one space: for "rect Img 10 20 70
        // 80", 6 + 3 skips to "10 20 70 80".
        for (const std::string& l : With("rect " + item + " "))
            std::sscanf(l.c_str() + 6 + item.size(), "%ld %ld %ld %ld", &r.left, &r.top, &r.right, &r.bottom);
        return r;
    }
    // Waits for the host's end: its result line.
    int Result() const {
        // -1 when no "end" line shows up in time, and also when "end" came without a result line.
        if (!WaitLine("end"))
            return -1;
        // Returns on the first matching line; substr(7) skips "result ", so "result 3" gives 3.
        for (const std::string& l : With("result "))
            return std::stoi(l.substr(7));
        return -1;
    }
    // Lets a test wait for later page windows of the same process and read its exit code.
    const Gui::TProcess& Process() const { return *process_; }

  private:
    std::string log_;
    std::unique_ptr<Gui::TProcess> process_;
};

// Asks the page's own GUI thread for its focus window, which works from this other process;
// nullptr when the call fails or no window has the focus.
HWND Focus(HWND page) {
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    if (!GetGUIThreadInfo(GetWindowThreadProcessId(page, nullptr), &info))
        return nullptr;
    return info.hwndFocus;
}

// Focus moves through posted messages, so it is polled for up to 5 seconds rather than read once.
bool WaitFocus(HWND page, HWND wanted) {
    return Gui::WaitUntil([&] { return Focus(page) == wanted; }, 5000);
}

// lParam carries a repeat count of 1 and the scan code in bits 16-23; key-up also sets bits 30 and
// 31 (previous state down, transition). Posted keys leave the keyboard state alone, so a held
// Shift cannot be faked this way; SendKeys does that.
void PostKey(HWND target, WPARAM key) {
    const UINT scan = MapVirtualKeyW(static_cast<UINT>(key), 0);
    PostMessageW(target, WM_KEYDOWN, key, 1 | (scan << 16));
    PostMessageW(target, WM_KEYUP, key, 1 | (scan << 16) | 0xC0000000u);
}

// Real key input to the page in front: a positive code presses the key, a negative one releases it.
void SendKeys(HWND page, const std::vector<int>& codes) {
    // SendInput goes to whatever window is in front, so the page is brought there first.
    SetForegroundWindow(page);
    // The INPUTs start zeroed, so scan code, time and extra info stay 0 and only the virtual key
    // counts.
    std::vector<INPUT> keys(codes.size());
    for (size_t i = 0; i < codes.size(); ++i) {
        keys[i].type = INPUT_KEYBOARD;
        // {VK_SHIFT, VK_TAB, -VK_TAB, -VK_SHIFT} becomes Shift down, Tab down, Tab up, Shift up,
        // in that order and in one call.
        keys[i].ki.wVk = static_cast<WORD>(codes[i] < 0 ? -codes[i] : codes[i]);
        keys[i].ki.dwFlags = codes[i] < 0 ? KEYEVENTF_KEYUP : 0;
    }
    SendInput(static_cast<UINT>(keys.size()), keys.data(), sizeof(INPUT));
}

// One WM_CHAR per UTF-16 code unit, posted through the wide call so that characters outside the
// code page, such as Cyrillic, arrive as they are.
void PostChars(HWND target, const std::wstring& text) {
    for (wchar_t ch : text)
        PostMessageW(target, WM_CHAR, ch, 1);
}

// Reads at most 511 characters; if the page hangs or the call times out after 2 seconds, the
// zeroed buffer gives an empty text instead of blocking the test.
std::wstring TextOf(HWND edit) {
    wchar_t buf[512] = {};
    SendMessageTimeoutW(edit, WM_GETTEXT, 512, reinterpret_cast<LPARAM>(buf), SMTO_ABORTIFHUNG, 2000, nullptr);
    return buf;
}

// Polls, as posted characters reach the edit only when the host's loop gets to them.
bool WaitText(HWND edit, const std::wstring& text) {
    return Gui::WaitUntil([&] { return TextOf(edit) == text; }, 5000);
}

// Types an address into the contact page's email edit and waits until Continue turns on.
bool TypeAddress(HWND page, HWND emailEdit, const std::wstring& address) {
    // Both waits are needed: the text must have landed and the page must have rechecked its
    // required edits before Continue is enabled.
    PostChars(emailEdit, address);
    HWND next = Gui::BoxButton(page, "Continue");
    return WaitText(emailEdit, address) && Gui::WaitUntil([&] { return IsWindowEnabled(next) != FALSE; }, 5000);
}

// A child's rectangle in the page's client coordinates.
RECT ClientRectOf(HWND page, HWND child) {
    // Both corners of the rectangle are mapped from the screen to the page's client area, as the
    // page's own layout uses those coordinates.
    RECT r;
    GetWindowRect(child, &r);
    MapWindowPoints(nullptr, page, reinterpret_cast<POINT*>(&r), 2);
    return r;
}

// Counts the pixels exactly equal to rgb; the width and height are filled in by WindowPixels but
// not used here.
int CountPixels(HWND window, uint32_t rgb) {
    int w, h, n = 0;
    for (uint32_t p : Gui::WindowPixels(window, w, h))
        n += p == rgb;
    return n;
}

// ---- layout --------------------------------------------------------------------------------------------------

TEST(AssistantWindow, ClassicPairRightAlignedOnAWidePageCentred) {
    // Cancel sits 8 pixels from the right edge and OK 8 pixels to its left, both 9 pixels above
    // the bottom; OK is 75 wide, Cancel 23 high.
    THost host("classic");
    HWND page = host.Page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(host.WaitLine("show TestForm"));
    Gui::SaveScreenshot(Gui::ScreenshotPath("assistant-classic.bmp"), page);
    RECT client;
    GetClientRect(page, &client);
    // The page is at least 315 pixels wide inside.
    EXPECT_GE(client.right, 315);
    HWND ok = Gui::BoxButton(page, "OK"), cancel = Gui::BoxButton(page, "Cancel"), skip = Gui::BoxButton(page, "Skip");
    ASSERT_TRUE(ok && cancel && skip);
    const RECT o = ClientRectOf(page, ok), c = ClientRectOf(page, cancel);
    EXPECT_EQ(c.right, client.right - 8);
    EXPECT_EQ(o.right + 8, c.left);
    EXPECT_EQ(o.bottom, client.bottom - 9);
    EXPECT_EQ(c.bottom - c.top, 23);
    EXPECT_EQ(o.right - o.left, 75);
    // The Skip button exists but is hidden on this page.
    EXPECT_FALSE(Gui::IsShown(skip));
    RECT w;
    GetWindowRect(page, &w);
    // The window is centred on the screen to within one pixel in each direction.
    EXPECT_NEAR((w.left + w.right) / 2, GetSystemMetrics(SM_CXSCREEN) / 2, 1);
    EXPECT_NEAR((w.top + w.bottom) / 2, GetSystemMetrics(SM_CYSCREEN) / 2, 1);
    EXPECT_TRUE(IsWindowUnicode(page));
    Gui::PostClick(ok);
    // OK ends the page with result 1; "parent 1" is what the host logs about the page's parent.
    EXPECT_EQ(host.Result(), 1);
    EXPECT_TRUE(host.Has("parent 1"));
}

TEST(AssistantWindow, ContactPageGapsFocusAndContinue) {
    THost host("contact");
    HWND page = host.Page();
    ASSERT_TRUE(page);
    // The rectangles below are the ones the host logs for the page items, not the window
    // rectangles of their controls.
    ASSERT_TRUE(host.WaitLine("show ContactForm"));
    // Advances: a head label to its edit 4, an edit to the next head label 8 (labels start 2 higher), to the
    // check box 12.
    const RECT l1 = host.Rect("Label1"), e1 = host.Rect("NameEdit"), l2 = host.Rect("Label2"),
               e2 = host.Rect("EmailEdit"), m = host.Rect("MemCheck");
    EXPECT_EQ(e1.top - l1.bottom, 4);
    EXPECT_EQ(l2.top + 2 - e1.bottom, 8);
    EXPECT_EQ(e2.top - l2.bottom, 4);
    EXPECT_EQ(m.top - e2.bottom, 12);
    // The first label's row starts at 40; with the 2 pixels labels sit higher, its top is 38.
    EXPECT_EQ(l1.top, 40 - 2);
    EXPECT_EQ(l1.left, 21);
    const std::vector<HWND> edits = Gui::Children(page, "Edit");
    ASSERT_EQ(edits.size(), 2u);
    // The edit control sits 2 pixels inside its item's logged rectangle on every side.
    const RECT w1 = ClientRectOf(page, edits[0]);
    EXPECT_EQ(w1.left, e1.left + 2);
    EXPECT_EQ(w1.top, e1.top + 2);
    EXPECT_EQ(w1.right, e1.right - 2);
    EXPECT_EQ(w1.bottom, e1.bottom - 2);
    HWND next = Gui::BoxButton(page, "Continue"), cancel = Gui::BoxButton(page, "Cancel");
    HWND check = Gui::BoxButton(page, "remember me");
    ASSERT_TRUE(next && cancel && check);
    // Continue is 32 pixels high and 8 pixels from the left, unlike the 23-pixel pair of the
    // classic page.
    EXPECT_EQ(ClientRectOf(page, next).bottom - ClientRectOf(page, next).top, 32);
    EXPECT_EQ(ClientRectOf(page, next).left, 8);
    // The empty required email keeps Continue off.
    EXPECT_FALSE(IsWindowEnabled(next));
    // Skip is disabled on this page, whatever the edits hold.
    EXPECT_FALSE(IsWindowEnabled(Gui::BoxButton(page, "Skip")));
    Gui::SaveScreenshot(Gui::ScreenshotPath("assistant-contact.bmp"), page);
    // The first focusable item after Cancel has the focus; Enter in a one-line edit moves on.
    ASSERT_TRUE(WaitFocus(page, edits[0]));
    // Enter is posted to the edit the page has just focused, the name edit.
    PostKey(edits[0], VK_RETURN);
    EXPECT_TRUE(WaitFocus(page, edits[1]));
    // Tab through the enabled items and round to the start.
    PostKey(edits[1], VK_TAB);
    EXPECT_TRUE(WaitFocus(page, check));
    PostKey(check, VK_TAB);
    EXPECT_TRUE(WaitFocus(page, cancel));
    // Continue and Skip are disabled, so from Cancel the tab order wraps back to the first edit.
    PostKey(cancel, VK_TAB);
    EXPECT_TRUE(WaitFocus(page, edits[0]));
    // Shift+Tab goes back (real key input: the page is in front).
    SendKeys(page, {VK_SHIFT, VK_TAB, -VK_TAB, -VK_SHIFT});
    EXPECT_TRUE(WaitFocus(page, cancel));
    // Typing the address turns Continue on.
    EXPECT_TRUE(TypeAddress(page, edits[1], L"a@b.cd"));
    // Esc with Cancel enabled ends the page with nvmCancel.
    PostKey(edits[1], VK_ESCAPE);
    // Result 3 is the Cancel result (nvmCancel), as for the close box below.
    EXPECT_EQ(host.Result(), 3);
    EXPECT_TRUE(host.Has("close ContactForm"));
    EXPECT_TRUE(host.Has("parent 1"));
}

// ---- closing -------------------------------------------------------------------------------------------------

TEST(AssistantWindow, CloseBoxCancelsWhileCancelIsEnabled) {
    // The contact page has Cancel enabled, so the close box ends it as Cancel would.
    THost host("contact");
    HWND page = host.Page();
    ASSERT_TRUE(page);
    PostMessageW(page, WM_SYSCOMMAND, SC_CLOSE, 0);
    EXPECT_EQ(host.Result(), 3);
    EXPECT_TRUE(host.Has("close ContactForm"));
}

TEST(AssistantWindow, EscCloseBoxAndCloseDoNothingWhileCancelIsDisabled) {
    THost host("nocancel");
    HWND page = host.Page();
    ASSERT_TRUE(page);
    const std::vector<HWND> edits = Gui::Children(page, "Edit");
    ASSERT_EQ(edits.size(), 1u);
    // Esc, the close box and WM_CLOSE are all tried on a page whose Cancel is disabled.
    PostKey(edits[0], VK_ESCAPE);
    PostMessageW(page, WM_SYSCOMMAND, SC_CLOSE, 0);
    PostMessageW(page, WM_CLOSE, 0, 0);
    // A character posted after them shows they were handled.
    PostChars(edits[0], L"x");
    ASSERT_TRUE(WaitText(edits[0], L"x"));
    EXPECT_TRUE(IsWindow(page));
    EXPECT_FALSE(host.Has("close TestForm"));
    Gui::PostClick(Gui::BoxButton(page, "OK"));
    EXPECT_EQ(host.Result(), 1);
    // 0078 is the logged UTF-16 of the "x" typed above, which the page kept.
    EXPECT_TRUE(host.Has("text Line 0078"));
}

TEST(AssistantWindow, QuitMessageEndsThePageWithCancel) {
    THost host("quit");
    HWND page = host.Page();
    ASSERT_TRUE(page);
    // The quit message goes to the page's thread, where the page's own loop takes it.
    PostThreadMessageW(GetWindowThreadProcessId(page, nullptr), WM_QUIT, 0, 0);
    EXPECT_EQ(host.Result(), 3);
    EXPECT_TRUE(host.Has("quit"));  // posted again for the caller's loop
    EXPECT_TRUE(host.Has("parent 1"));
    EXPECT_FALSE(IsWindow(page));
    // The host ends normally with exit code 0 within 5 seconds.
    EXPECT_EQ(Gui::ExitCodeAfter(host.Process().Handle(), 5000), 0u);
}

// ---- edits ---------------------------------------------------------------------------------------------------

TEST(AssistantWindow, EnterInANineLineEditBreaksTheLine) {
    // The details page has one edit of nine lines, which has the focus when shown.
    THost host("details");
    HWND page = host.Page();
    ASSERT_TRUE(page);
    const std::vector<HWND> edits = Gui::Children(page, "Edit");
    ASSERT_EQ(edits.size(), 1u);
    ASSERT_TRUE(WaitFocus(page, edits[0]));
    Gui::SaveScreenshot(Gui::ScreenshotPath("assistant-details.bmp"), page);
    // Real keys without Shift: A, Enter, B type "a", a line break and "b" in the focused edit.
    SendKeys(page, {'A', -'A', VK_RETURN, -VK_RETURN, 'B', -'B'});
    // On a failure the edit's text is shown as hexadecimal code units, so a CR or LF that went
    // astray is visible.
    ASSERT_TRUE(WaitText(edits[0], L"a\r\nb")) << Utf16Hex(TextOf(edits[0]));
    EXPECT_EQ(Focus(page), edits[0]);
    Gui::PostClick(Gui::BoxButton(page, "Continue"));
    EXPECT_EQ(host.Result(), 1);
    EXPECT_TRUE(host.Has("text DetailsMemo " + Utf16Hex(L"a\r\nb")));
}

TEST(AssistantWindow, CyrillicCharactersAreKept) {
    THost host("cyrillic");
    HWND page = host.Page();
    ASSERT_TRUE(page);
    const std::vector<HWND> edits = Gui::Children(page, "Edit");
    ASSERT_EQ(edits.size(), 2u);
    // Three Cyrillic code units go into the name edit; the address makes Continue usable.
    PostChars(edits[0], L"\x0416\x0443\x043a");
    ASSERT_TRUE(TypeAddress(page, edits[1], L"x@y.zz"));
    Gui::PostClick(Gui::BoxButton(page, "Continue"));
    EXPECT_EQ(host.Result(), 1);
    EXPECT_TRUE(host.Has("text NameEdit " + Utf16Hex(L"\x0416\x0443\x043a")));
    EXPECT_TRUE(host.Has("text EmailEdit " + Utf16Hex(L"x@y.zz")));
}

TEST(AssistantWindow, EditTextColourFollowsValidity) {
    THost host("colours");
    HWND page = host.Page();
    ASSERT_TRUE(page);
    const std::vector<HWND> edits = Gui::Children(page, "Edit");
    ASSERT_EQ(edits.size(), 2u);
    // The focused edit has its text selected: the selection goes, so that its colour shows.
    PostMessageW(edits[0], EM_SETSEL, 0, 0);
    // Waits for more than 10 pixels of the valid colour, since repainting after the selection is
    // removed is asynchronous.
    EXPECT_TRUE(Gui::WaitUntil([&] { return CountPixels(edits[0], 0x008000) > 10; }, 5000));  // valid: RGB(0, 128, 0)
    ASSERT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath("assistant-colours.bmp"), page));
    EXPECT_EQ(CountPixels(edits[0], 0x800000), 0);
    EXPECT_GT(CountPixels(edits[1], 0x800000), 10);  // invalid: RGB(128, 0, 0)
    EXPECT_EQ(CountPixels(edits[1], 0x008000), 0);
    // The invalid edit is optional: Continue stays on.
    EXPECT_TRUE(IsWindowEnabled(Gui::BoxButton(page, "Next >")));
    PostKey(edits[0], VK_ESCAPE);
    EXPECT_EQ(host.Result(), 3);
}

// ---- the image -----------------------------------------------------------------------------------------------

TEST(AssistantWindow, ImageClickNeedsPressAndReleaseOverIt) {
    // The host logs the image's and the label's rectangles, which give the click points.
    THost host("image");
    HWND page = host.Page();
    ASSERT_TRUE(page);
    ASSERT_TRUE(host.WaitLine("show TestForm"));
    const RECT img = host.Rect("Img"), below = host.Rect("Below");
    ASSERT_GT(img.right - img.left, 60);  // the size and the click margin, border included
    // in is the image's centre and out is a point just under the "Below" item, both in page client
    // coordinates.
    const LPARAM in = MAKELPARAM((img.left + img.right) / 2, (img.top + img.bottom) / 2);
    const LPARAM out = MAKELPARAM(below.left + 2, below.bottom + 4);
    struct TStep {
        UINT msg;
        LPARAM at;
    };
    const TStep steps[] = {
        {WM_LBUTTONDOWN, in},  {WM_LBUTTONUP, in},   // a click: one event
        {WM_LBUTTONDOWN, in},  {WM_LBUTTONUP, out},  // released elsewhere: none
        {WM_LBUTTONUP, in},                          // released without a press: none
        {WM_LBUTTONDOWN, out}, {WM_LBUTTONUP, in},   // pressed elsewhere: none
        {WM_LBUTTONDOWN, in},  {WM_LBUTTONUP, in},   // a second click
    };
    for (const TStep& s : steps)
        PostMessageW(page, s.msg, s.msg == WM_LBUTTONDOWN ? MK_LBUTTON : 0, s.at);
    // Two events can only come from the first and last pairs; the 200 ms sleep then gives any
    // later message time to add a wrong third one.
    ASSERT_TRUE(Gui::WaitUntil([&] { return host.With("event TestForm Img").size() >= 2; }));
    Sleep(200);
    EXPECT_EQ(host.With("event TestForm Img").size(), 2u);
    Gui::SaveScreenshot(Gui::ScreenshotPath("assistant-image.bmp"), page);
    Gui::PostClick(Gui::BoxButton(page, "Next >"));
    EXPECT_EQ(host.Result(), 1);
}

// ---- the walk ------------------------------------------------------------------------------------------------

TEST(AssistantWindow, SkippedMiddlePageGoesOnToTheThird) {
    // The walk has three pages and the middle one skips itself, so Continue on the first leads
    // straight to the screenshot page.
    THost host("skipmiddle");
    HWND page = host.Page();
    ASSERT_TRUE(page);
    const std::vector<HWND> edits = Gui::Children(page, "Edit");
    ASSERT_EQ(edits.size(), 2u);
    ASSERT_TRUE(TypeAddress(page, edits[1], L"a@b.cd"));
    Gui::PostClick(Gui::BoxButton(page, "Continue"));
    ASSERT_TRUE(host.WaitLine("show ScrShotForm"));
    // The next page is a new window, so it is found again by class and must differ from the first
    // handle.
    HWND third = host.Process().WaitForWindow(CPageClass);
    ASSERT_TRUE(third);
    ASSERT_NE(third, page);
    EXPECT_TRUE(Gui::BoxButton(third, "attach a screenshot to the bug report"));
    // The screenshot page names ContinueBtn as its ActiveControl, so Continue has the focus rather
    // than the first item.
    EXPECT_TRUE(WaitFocus(third, Gui::BoxButton(third, "Continue")));  // its ActiveControl
    Gui::SaveScreenshot(Gui::ScreenshotPath("assistant-screenshot.bmp"), third);
    // Enter on the focused main button presses it.
    PostKey(Gui::BoxButton(third, "Continue"), VK_RETURN);
    EXPECT_EQ(host.Result(), 1);
    // Only two pages were ever shown: the contact page and the screenshot page.
    EXPECT_EQ(host.With("show ").size(), 2u);
    EXPECT_FALSE(host.Has("show DetailsForm"));
}

// Cancel on the first of three pages ends the whole walk with 3; the button's click is logged as
// an item event first.
TEST(AssistantWindow, CancelEndsTheWalk) {
    THost host("three");
    HWND page = host.Page();
    ASSERT_TRUE(page);
    Gui::PostClick(Gui::BoxButton(page, "Cancel"));
    EXPECT_EQ(host.Result(), 3);
    EXPECT_EQ(host.With("show ").size(), 1u);
    EXPECT_TRUE(host.Has("event ContactForm CancelBtn"));
    EXPECT_TRUE(host.Has("parent 1"));
}

}  // namespace
