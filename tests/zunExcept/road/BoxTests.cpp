// The exception box on its own: class, styles and layout, the text's sentence breaks, the message-box form,
// WM_CLOSE by the focused button, the countdown pressing its button once, its keys, the report's change
// callback, and screenshots of the forms. Built twice: ZunBox9xTests runs as the 9x line (ANSI calls).
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <string>
#include <vector>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "tests/gui/BoxDriver.h"
#include "tests/gui/GuiDriver.h"
#include "zunExcept/box/zunExceptBox.h"
#include "zunExcept/box/zunExceptShow.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/settings/zunExceptSettings.h"

namespace {

// A subject with the program's settings and a recorded list of presses; Continue and Close close the box.
class TFakeSubject : public IExceptBoxSubject {
  public:
    // The settings come from the program's own module handle, and Settings() hands back the same
    // object on every call, so whatever SetUp or a test sets stays in force for every box that
    // test starts.
    TFakeSubject() : settings_(NewZESettings(GetModuleHandleW(nullptr))) {}
    IZESettings* Settings() override { return settings_.Get(); }
    HMODULE Module() override { return GetModuleHandleW(nullptr); }
    std::wstring ExceptMessage() override { return message; }
    std::wstring ExceptClass() override { return L"ERangeError"; }
    bool CanContinue() override { return canContinue; }
    TExceptType ExceptType() override { return etNormal; }
    std::wstring BugReport() override { return L"the whole report"; }
    // Each press is logged with its tick count so the countdown tests can measure when it came.
    // Only continue and close send WM_ZE_CLOSEBOX at once, which ends the box and its thread.
    // After any other button the box stays up, and the test or CloseBox has to close it.
    void Press(TZEButton button, HWND box) override {
        presses.push_back({button, GetTickCount()});
        if (button == bContinueApplication || button == bCloseApplication)
            SendMessageW(box, WM_ZE_CLOSEBOX, 0, 0);
    }
    // Counts each call, atomically, because the box thread calls it while the test thread reads
    // the count. Answering false still lets the tests check that the box comes back in its full
    // form.
    bool Details(HWND) override {
        ++details;
        return false;  // the box is shown again whatever the handlers answered
    }
    void Help(HWND) override {}
    TIntfPtr<IZEFields> BugReportHeader() override { return header; }
    TIntfPtr<IZEFields> BugReportSections() override { return sections; }
    // Keeps the pair as the live callback for Changed() and also logs it, so a test can count the
    // registrations a single box made.
    void RegisterBugReportCallback(TBugReportCallbackOO c) override {
        callback = c;
        registered.push_back(c);
    }
    // Every unregistration is logged. The live callback is cleared only when both code and object
    // match it, so a stray pair leaves the current one in place.
    void UnregisterBugReportCallback(TBugReportCallbackOO c) override {
        unregistered.push_back(c);
        if (c.code == callback.code && c.object == callback.object)
            callback = {};
    }
    // The record's change event as its completion thread sends it.
    void Changed() {
        // Calls the registered code on the caller's thread, with false, an empty text and null, as
        // a completion thread would. With nothing registered it does nothing, so calling it after
        // the box unregistered is a no-op.
        if (callback.code)
            callback.code(callback.object, false, L"", nullptr);
    }

    // A fresh field list that has taken AcceptData before anything is added. Tests that need a
    // different header swap in a new one before the box starts.
    static TIntfPtr<IZEFields> NewFields() {
        auto* fields = new TIZEFields;
        fields->AcceptData();
        return TIntfPtr<IZEFields>(fields);
    }

    TIntfPtr<IZEFields> header = NewFields(), sections = NewFields();
    TBugReportCallbackOO callback;

    TIntfPtr<IZEModuleSettings> settings_;
    std::wstring message = L"Range check error";
    bool canContinue = true;
    struct TPress {
        TZEButton button;
        DWORD tick;
    };
    std::vector<TPress> presses;
    std::atomic<int> details{0};
    std::vector<TBugReportCallbackOO> registered, unregistered;
};

// Handed to the box thread by pointer. The fixture keeps it in run_, so it outlives the thread
// that reads it.
struct TBoxRun {
    TFakeSubject* subject;
    TZEShowSetting setting;
};

// The thread stays in ShowExceptBox while the box is up. The tests take the thread's end, through
// Ended(), as the sign that the box has closed.
DWORD WINAPI RunBox(void* param) {
    auto* run = static_cast<TBoxRun*>(param);
    ShowExceptBox(run->subject, run->setting, false);
    return 0;
}

class Box : public ::testing::Test {
  protected:
    // Runs once for the whole suite, before any box is shown.
    static void SetUpTestSuite() { ZunExceptInit(); }
    // Tests change the shared settings, so each test starts from one baseline: no automatic
    // continue, close, restart or delay, send focused, print hidden, show visible, and the report
    // not opened by itself. The message template puts the exception text on the second line.
    // ShowBugReportKey is zeroed so that only the test that sets F9 has a key.
    void SetUp() override {
        IZESettings* s = subject_.Settings();
        s->SetAutoContinue(false);
        s->SetAutoClose(0);
        s->SetAutoRestart(0);
        s->SetAutoDelay(0);
        s->SetFocusedButton(bSendBugReport);
        s->SetPrintBtnVisible(false);
        s->SetShowBtnVisible(true);
        s->SetAutoShowBugReport(false);
        s->SetExceptMsg(L"An error occurred in the application.%LF%%exceptMsg%");
        ShowBugReportKey = 0;
    }
    void TearDown() override {
        // A box left open by a failed or finished test is closed by message, and its thread gets
        // up to five seconds, so the next test's GetExceptBoxHandle finds its own box. CloseBox
        // clears thread_, so this is skipped after it.
        if (thread_) {
            if (HWND box = GetExceptBoxHandle())
                PostMessageW(box, WM_ZE_CLOSEBOX, 0, 0);
            WaitForSingleObject(thread_, 5000);
            CloseHandle(thread_);
        }
    }
    // run_ must be set before the thread starts, because the thread reads it through the pointer.
    // The wait polls up to five seconds for a box that exists and is visible. The last handle read
    // is returned, which is null when no box appeared.
    HWND Start(TZEShowSetting setting) {
        run_ = {&subject_, setting};
        thread_ = CreateThread(nullptr, 0, &RunBox, &run_, 0, nullptr);
        HWND box = nullptr;
        Gui::WaitUntil([&] { return (box = GetExceptBoxHandle()) != nullptr && IsWindowVisible(box); }, 5000);
        return box;
    }
    // True only when the box thread ended within five seconds.
    bool Ended() { return WaitForSingleObject(thread_, 5000) == WAIT_OBJECT_0; }
    // Closes the box when it is still up and waits for its thread, so that the next case can start another.
    bool CloseBox(HWND box) {
        if (IsWindow(box))
            PostMessageW(box, WM_ZE_CLOSEBOX, 0, 0);
        // The thread handle is closed and cleared even when the wait timed out, so TearDown does
        // not wait on it a second time.
        const bool ended = Ended();
        CloseHandle(thread_);
        thread_ = nullptr;
        return ended;
    }
    // Walks only the box's direct children. Buttons carry their TZEButton value in GWLP_USERDATA.
    // The bound below 7 keeps out other Button-class children such as the picture, which carries
    // 8.
    static std::vector<HWND> Buttons(HWND box) {
        std::vector<HWND> out;
        for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) {
            char name[32] = {};
            GetClassNameA(c, name, sizeof name);
            if (lstrcmpiA(name, "Button") == 0 && GetWindowLongPtrW(c, GWLP_USERDATA) < 7)
                out.push_back(c);
        }
        return out;
    }
    // Returns null when the form has no button of that index, which the tests use to check that a
    // button is absent.
    static HWND ButtonByIndex(HWND box, int index) {
        for (HWND b : Buttons(box))
            if (GetWindowLongPtrW(b, GWLP_USERDATA) == index)
                return b;
        return nullptr;
    }
    // GetWindowRect gives screen coordinates. Mapping the RECT as two POINTs turns both corners
    // into the box's client coordinates, so positions compare with GetClientRect.
    static RECT ClientRectOf(HWND child, HWND box) {
        RECT r;
        GetWindowRect(child, &r);
        MapWindowPoints(nullptr, box, reinterpret_cast<POINT*>(&r), 2);
        return r;
    }

    TFakeSubject subject_;
    TBoxRun run_{};
    HANDLE thread_ = nullptr;
};

// The cases pin down the break rule. In "Short. Text." and "Too early." the full stop falls before
// position 20, so nothing breaks. In "... break. Tail he." the tail after the space is 8
// characters, fewer than ten, so no break, while "Tail here." is 10 characters and breaks. In the
// last case the second candidate leaves only " Three.", so only the first sentence ends in CR LF.
TEST(BoxText, SentencesBreakOnlyBetweenPosition20AndTenBeforeTheEnd) {
    struct TCase {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"Short. Text.", L"Short. Text."},
        {L"The first sentence ends. The second one is here.", L"The first sentence ends.\r\nThe second one is here."},
        {L"Too early. Then a long second sentence.", L"Too early. Then a long second sentence."},
        {L"A sentence long enough to break. Tail he.", L"A sentence long enough to break. Tail he."},
        {L"A sentence long enough to break. Tail here.", L"A sentence long enough to break.\r\nTail here."},
        {L"One sentence that ends. Two sentences that end. Three.",
         L"One sentence that ends.\r\nTwo sentences that end. Three."},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TExceptionBox::BreakSentences(c.in), c.out);
}

// Without the classic style the x is elapsed / (delay * 1000) * width: 5000 of 10000 ms at width
// 100 gives 50. It is not clamped, so 10100 ms gives 101. The classic style runs from 5 at the
// start to 94 at the end of the delay for width 100. With width 120 and a one-second delay, 1000
// ms gives the full 120.
TEST(BoxText, CountdownLineCrossesTheButtonInTheDelay) {
    struct TCase {
        DWORD elapsed;
        int width;
        uint32_t delay;
        bool classic;
        int x;
    } cases[] = {
        {0, 100, 10, false, 0}, {5000, 100, 10, false, 50}, {10000, 100, 10, false, 100}, {10100, 100, 10, false, 101},
        {0, 100, 10, true, 5},  {10000, 100, 10, true, 94}, {1000, 120, 1, false, 120},
    };
    for (const TCase& c : cases)
        EXPECT_EQ(TExceptionBox::CountdownX(c.elapsed, c.width, c.delay, c.classic), c.x)
            << c.elapsed << " " << c.width;
}

TEST_F(Box, FullBoxHasItsClassStylesTextAndButtonLayout) {
    HWND box = Start(ssFullBox);
    ASSERT_NE(box, nullptr);
    char name[64] = {};
    GetClassNameA(box, name, sizeof name);
    EXPECT_STREQ(name, "zunExceptWndClass");
    const LONG style = GetWindowLongW(box, GWL_STYLE), exStyle = GetWindowLongW(box, GWL_EXSTYLE);
    // Every bit of the style mask must be set. No thick frame means the box is not sizeable while
    // the report is not auto-shown.
    EXPECT_EQ(style & 0x06C80000, 0x06C80000);
    EXPECT_EQ(style & WS_THICKFRAME, 0);
    EXPECT_TRUE(exStyle & WS_EX_TOPMOST);
    EXPECT_TRUE(exStyle & WS_EX_DLGMODALFRAME);
    char text[256] = {};
    HWND label = FindWindowExA(box, nullptr, "Static", nullptr);
    GetWindowTextA(label, text, sizeof text);
    // The %LF% and %exceptMsg% tags of the SetUp template come out as CR LF and the subject's
    // message.
    EXPECT_STREQ(text, "An error occurred in the application.\r\nRange check error");
    // send, save, show on the left in the last row; continue, restart, close stacked on the right.
    std::vector<HWND> buttons = Buttons(box);
    // Six buttons with indexes below 7, so print, hidden by SetUp, is not counted.
    EXPECT_EQ(buttons.size(), 6u);
    HWND send = ButtonByIndex(box, bSendBugReport), cont = ButtonByIndex(box, bContinueApplication);
    HWND restart = ButtonByIndex(box, bRestartApplication), close = ButtonByIndex(box, bCloseApplication);
    ASSERT_TRUE(send && cont && restart && close);
    // The full form draws its buttons itself, unlike the message-box form, whose OK is checked to
    // be a standard button.
    EXPECT_TRUE(GetWindowLongW(send, GWL_STYLE) & BS_OWNERDRAW);
    const RECT rs = ClientRectOf(send, box), rc = ClientRectOf(cont, box), rr = ClientRectOf(restart, box),
               rx = ClientRectOf(close, box);
    // Send starts 6 pixels from the left and is 22 high. Continue, restart and close share a left
    // edge and step down by 26 pixels. The left row sits on the same line as close, the lowest
    // right button.
    EXPECT_EQ(rs.left, 6);
    EXPECT_EQ(rs.bottom - rs.top, 22);
    EXPECT_EQ(rc.left, rr.left);
    EXPECT_EQ(rr.left, rx.left);
    EXPECT_EQ(rr.top - rc.top, 26);
    EXPECT_EQ(rx.top - rr.top, 26);
    EXPECT_EQ(rs.top, rx.top);
    // The program carries the big picture: a 32 x 32 control at 9,10 and the text moved to x 51.
    HWND picture = nullptr;
    // The picture is found by its USERDATA of 8. If several children carried 8, the last one would
    // win.
    for (HWND c = GetWindow(box, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT))
        if (GetWindowLongPtrW(c, GWLP_USERDATA) == 8)
            picture = c;
    ASSERT_NE(picture, nullptr);
    const RECT rp = ClientRectOf(picture, box), rl = ClientRectOf(label, box);
    EXPECT_EQ(rp.left, 9);
    EXPECT_EQ(rp.top, 10);
    EXPECT_EQ(rp.right - rp.left, 32);
    // The picture is disabled, so clicks on it do nothing.
    EXPECT_FALSE(IsWindowEnabled(picture));
    EXPECT_EQ(rl.left, 51);
    EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath("box-full.bmp"), box));
}

// The detail form shows only the message, with the program's own name as caption. Its OK button is
// the continue button and its Details button is the show button.
TEST_F(Box, MessageBoxFormCentresOkAndDetailsWithTheMessageAsText) {
    subject_.Settings()->SetFocusedButton(bContinueApplication);
    HWND box = Start(ssDetailBox);
    ASSERT_NE(box, nullptr);
    char text[256] = {};
    GetWindowTextA(FindWindowExA(box, nullptr, "Static", nullptr), text, sizeof text);
    EXPECT_STREQ(text, "Range check error");
    GetWindowTextA(box, text, sizeof text);
    // The 9x build is a separate executable, so the caption differs with the line being run.
    EXPECT_STREQ(text, IsWin9x() ? "ZunBox9xTests" : "ZunBoxTests") << "the program's name";
    HWND ok = ButtonByIndex(box, bContinueApplication), details = ButtonByIndex(box, bShowBugReport);
    ASSERT_TRUE(ok && details);
    EXPECT_EQ(Buttons(box).size(), 2u);
    EXPECT_NE(GetWindowLongW(ok, GWL_STYLE) & BS_TYPEMASK, BS_OWNERDRAW);
    const RECT ro = ClientRectOf(ok, box), rd = ClientRectOf(details, box);
    RECT client;
    GetClientRect(box, &client);
    // Each button sits in a slot 4 pixels wider than itself, and neighbouring slots overlap so
    // that buttons stand 2 pixels apart. The centring formula below follows from this: with a
    // client 300 wide and two 79-pixel slots, OK starts at (300 - 79 - 79 + 2) / 2 = 72.
    EXPECT_EQ(ro.right - ro.left, 75) << "a narrow OK caption gives a 79-pixel slot";
    EXPECT_EQ(rd.left - ro.right, 2);
    const int okWidth = ro.right - ro.left + 4, detailsWidth = rd.right - rd.left + 4;
    EXPECT_EQ(ro.left, (client.right - okWidth - detailsWidth + 2) / 2) << "the pair is centred";
    EXPECT_EQ(ro.bottom - ro.top, 23);
    EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath("box-messagebox.bmp"), box));
    // Esc presses continue. Press() then closes the box, so the thread ends and exactly one press
    // is logged.
    PostMessageW(box, WM_KEYDOWN, VK_ESCAPE, 0);  // Esc closes like the close button: OK
    ASSERT_TRUE(Ended());
    ASSERT_EQ(subject_.presses.size(), 1u);
    EXPECT_EQ(subject_.presses[0].button, bContinueApplication);
}

// WM_CLOSE presses the focused button when it is restart or close. Otherwise it presses continue,
// or close when the subject cannot continue.
TEST_F(Box, CloseMessageFollowsTheFocusedButtonElseContinues) {
    struct TCase {
        TZEButton focused;
        bool canContinue;
        TZEButton pressed;
    } cases[] = {
        {bRestartApplication, true, bRestartApplication},
        {bSendBugReport, true, bContinueApplication},
        {bSendBugReport, false, bCloseApplication},
        {bCloseApplication, true, bCloseApplication},
    };
    for (const TCase& c : cases) {
        subject_.presses.clear();
        subject_.canContinue = c.canContinue;
        subject_.Settings()->SetFocusedButton(c.focused);
        HWND box = Start(ssFullBox);
        ASSERT_NE(box, nullptr);
        PostMessageW(box, WM_CLOSE, 0, 0);
        // The wait's own result is not checked. The ASSERT_FALSE below reports a timeout.
        Gui::WaitUntil([&] { return !subject_.presses.empty(); }, 3000);
        ASSERT_FALSE(subject_.presses.empty());
        EXPECT_EQ(subject_.presses[0].button, c.pressed) << c.focused;
        // A restart press does not close the box in this subject, so the box may still be up and
        // is closed here before its thread is awaited.
        if (IsWindow(box))
            PostMessageW(box, WM_ZE_CLOSEBOX, 0, 0);
        ASSERT_TRUE(Ended());
        CloseHandle(thread_);
        thread_ = nullptr;
    }
    // Set back so the case that turned it off does not leak into later code in this test.
    subject_.canContinue = true;
}

TEST_F(Box, EnterPressesTheFocusedButton) {
    HWND box = Start(ssFullBox);
    ASSERT_NE(box, nullptr);
    // An IDOK command is what Enter produces in a dialog-style window. With send focused by SetUp,
    // send is what gets pressed.
    PostMessageW(box, WM_COMMAND, IDOK, 0);
    ASSERT_TRUE(Gui::WaitUntil([&] { return !subject_.presses.empty(); }, 3000));
    EXPECT_EQ(subject_.presses[0].button, bSendBugReport);
}

TEST_F(Box, SizeableBoxKeepsItsFirstSizeAsMinimumAndWideningMovesOnlyTheRightColumn) {
    // With the report opened at once the box becomes sizeable and drops its show button, which
    // would have no use.
    subject_.Settings()->SetAutoShowBugReport(true);  // the sizeable form; its show button goes
    HWND box = Start(ssFullBox);
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(GetWindowLongW(box, GWL_STYLE) & WS_THICKFRAME);
    EXPECT_EQ(ButtonByIndex(box, bShowBugReport), nullptr);
    RECT client;
    GetClientRect(box, &client);
    EXPECT_GE(client.right, 664);
    RECT first;
    GetWindowRect(box, &first);
    HWND send = ButtonByIndex(box, bSendBugReport), close = ButtonByIndex(box, bCloseApplication);
    const RECT sendBefore = ClientRectOf(send, box), closeBefore = ClientRectOf(close, box);
    SetWindowPos(box, nullptr, 0, 0, first.right - first.left + 40, first.bottom - first.top,
                 SWP_NOMOVE | SWP_NOZORDER);
    // Gives the box thread time to lay out its children after the resize before their positions
    // are read.
    Sleep(100);
    // Widening by 40 pixels leaves the left row in place and moves the right column by the same
    // 40. The smallest tracking size is the size the box first opened with.
    EXPECT_EQ(ClientRectOf(send, box).left, sendBefore.left);
    EXPECT_EQ(ClientRectOf(close, box).left, closeBefore.left + 40);
    MINMAXINFO info{};
    // Sent directly, so the answer is the box's own minimum and not a size the system has clamped.
    SendMessageW(box, WM_GETMINMAXINFO, 0, reinterpret_cast<LPARAM>(&info));
    EXPECT_EQ(info.ptMinTrackSize.x, first.right - first.left);
    EXPECT_EQ(info.ptMinTrackSize.y, first.bottom - first.top);
}

TEST_F(Box, ContinueThatCannotContinueIsDisabled) {
    subject_.canContinue = false;
    HWND box = Start(ssFullBox);
    ASSERT_NE(box, nullptr);
    // The subject refuses to continue, so the button shows but cannot be clicked.
    EXPECT_FALSE(IsWindowEnabled(ButtonByIndex(box, bContinueApplication)));
    subject_.canContinue = true;
}

// With a one-second countdown the box presses continue by itself, and Press() then closes it.
TEST_F(Box, CountdownPressesItsButtonOnceAfterTheDelay) {
    IZESettings* s = subject_.Settings();
    s->SetAutoContinue(true);
    s->SetAutoDelay(1);
    const DWORD start = GetTickCount();
    HWND box = Start(ssFullBox);
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(Ended());
    ASSERT_EQ(subject_.presses.size(), 1u);
    EXPECT_EQ(subject_.presses[0].button, bContinueApplication);
    const DWORD took = subject_.presses[0].tick - start;
    // The lower bound allows for GetTickCount's coarse resolution: a one-second delay must take at
    // least 900 ms.
    EXPECT_GE(took, 900u);
    EXPECT_LT(took, 20000u);  // catches a countdown that never stops; a busy machine may be slow
}

// Clicking any button, even one that leaves the box open, cancels the automatic press for good.
TEST_F(Box, ClickingAnyButtonStopsTheCountdownForGood) {
    IZESettings* s = subject_.Settings();
    s->SetAutoContinue(true);
    s->SetAutoDelay(1);
    HWND box = Start(ssFullBox);
    ASSERT_NE(box, nullptr);
    Gui::PostClick(ButtonByIndex(box, bSendBugReport));
    // 1600 ms is well past the one-second delay, so an automatic continue would have added a
    // second press.
    Sleep(1600);
    ASSERT_EQ(subject_.presses.size(), 1u);
    EXPECT_EQ(subject_.presses[0].button, bSendBugReport);
    EXPECT_TRUE(IsWindow(box));
}

// The full form uses the send, show, continue and close captions. The detail form labels the show
// button with the Details caption and the continue button with the OK caption.
TEST_F(Box, ButtonsTakeTheCaptionsOfTheirMode) {
    IZESettings* s = subject_.Settings();
    s->SetSendBtnCaption(L"S1");
    s->SetShowBtnCaption(L"S2");
    s->SetDetailsBtnCaption(L"S3");
    s->SetContinueBtnCaption(L"S4");
    s->SetOkBtnCaption(L"S5");
    s->SetCloseBtnCaption(L"S6");
    struct TCase {
        TZEShowSetting setting;
        TZEButton button;
        const char* caption;
    } cases[] = {
        {ssFullBox, bSendBugReport, "S1"},       {ssFullBox, bShowBugReport, "S2"},
        {ssFullBox, bContinueApplication, "S4"}, {ssFullBox, bCloseApplication, "S6"},
        {ssDetailBox, bShowBugReport, "S3"},     {ssDetailBox, bContinueApplication, "S5"},
    };
    for (const TCase& c : cases) {
        HWND box = Start(c.setting);
        ASSERT_NE(box, nullptr);
        char text[32] = {};
        GetWindowTextA(ButtonByIndex(box, c.button), text, sizeof text);
        EXPECT_STREQ(text, c.caption) << c.setting << " " << c.button;
        // Only one box is up at a time, so each case closes its box and waits for its thread
        // before the next Start.
        ASSERT_TRUE(CloseBox(box));
    }
}

// The settings object stays the same across cases, so every case sets all five flags again instead
// of relying on the baseline.
TEST_F(Box, RowsFollowTheVisibleButtons) {
    enum TShape { sideBySide, centredAlone };
    struct TCase {
        const char* name;
        TZEShowSetting setting;
        bool left;     // send, save and show visible
        bool restart;  // restart visible (continue and close always)
        bool classic;
        TShape shape;
        int height;
    } cases[] = {
        {"right buttons alone stay in one row", ssFullBox, false, true, false, sideBySide, 22},
        {"classic buttons are higher", ssFullBox, false, true, true, sideBySide, 26},
        {"two right buttons alone", ssFullBox, false, false, false, sideBySide, 22},
        {"OK alone is centred", ssSimpleBox, true, true, false, centredAlone, 23},
    };
    for (const TCase& c : cases) {
        IZESettings* s = subject_.Settings();
        s->SetSendBtnVisible(c.left);
        s->SetSaveBtnVisible(c.left);
        s->SetShowBtnVisible(c.left);
        s->SetRestartBtnVisible(c.restart);
        s->SetNoOwnerDrawButtons(c.classic);
        HWND box = Start(c.setting);
        ASSERT_NE(box, nullptr) << c.name;
        RECT client;
        GetClientRect(box, &client);
        HWND cont = ButtonByIndex(box, bContinueApplication), close = ButtonByIndex(box, bCloseApplication);
        ASSERT_NE(cont, nullptr) << c.name;
        const RECT rc = ClientRectOf(cont, box);
        EXPECT_EQ(rc.bottom - rc.top, c.height) << c.name;
        // Side by side: continue, restart when shown, and close share one top edge with 4-pixel
        // gaps. The row ends 6 pixels from the client's right edge.
        if (c.shape == sideBySide) {
            ASSERT_NE(close, nullptr) << c.name;
            const RECT rx = ClientRectOf(close, box);
            EXPECT_EQ(rc.top, rx.top) << c.name;
            EXPECT_EQ(rx.right, client.right - 6) << c.name << ": the row ends 2 pixels and a gap from the edge";
            if (HWND restart = ButtonByIndex(box, bRestartApplication)) {
                const RECT rr = ClientRectOf(restart, box);
                EXPECT_EQ(rr.left - rc.right, 4) << c.name;
                EXPECT_EQ(rx.left - rr.right, 4) << c.name;
            } else {
                EXPECT_EQ(rx.left - rc.right, 4) << c.name;
            }
        } else {
            EXPECT_EQ(Buttons(box).size(), 1u) << c.name;
            // A lone button is centred on its slot, which is 4 pixels wider than the button. With
            // a client 200 wide and a button 75 wide, left = (200 - 79 + 4) / 2 = 62.
            EXPECT_EQ(rc.left, (client.right - (rc.right - rc.left + 4) + 4) / 2) << c.name;
        }
        ASSERT_TRUE(CloseBox(box)) << c.name;
    }
}

// The first automatic action that applies wins: close when its delay is set and its button is
// visible, then restart, then continue. With close hidden, close's delay is passed over, and a
// hidden close with no restart delay leaves continue.
TEST_F(Box, FirstApplyingAutomaticActionTakesFocusAndCountdown) {
    struct TCase {
        uint32_t autoClose;
        uint32_t autoRestart;
        bool closeVisible;
        TZEButton pressed;
    } cases[] = {
        {1, 1, true, bCloseApplication},
        {1, 1, false, bRestartApplication},
        {0, 1, true, bRestartApplication},
        {1, 0, false, bContinueApplication},
    };
    // Each case sets every setting it depends on, because the box writes the chosen button back as
    // the focused one.
    for (const TCase& c : cases) {
        IZESettings* s = subject_.Settings();
        s->SetAutoClose(c.autoClose);
        s->SetAutoRestart(c.autoRestart);
        s->SetAutoContinue(true);
        s->SetAutoDelay(1);
        s->SetCloseBtnVisible(c.closeVisible);
        s->SetRestartBtnVisible(true);
        s->SetFocusedButton(bSendBugReport);
        subject_.presses.clear();
        HWND box = Start(ssFullBox);
        ASSERT_NE(box, nullptr);
        ASSERT_TRUE(Gui::WaitUntil([&] { return !subject_.presses.empty(); }, 3000));
        EXPECT_EQ(subject_.presses[0].button, c.pressed) << c.autoClose << c.autoRestart << c.closeVisible;
        ASSERT_TRUE(CloseBox(box));
        // Read after the box is gone, so the value is the one the box stored before closing.
        EXPECT_EQ(s->GetFocusedButton(), c.pressed) << "the box focuses the button it will press";
    }
}

// The clipboard is opened with no owner window. If another process holds it the emptying is
// skipped, and the caller's retry loop still waits for fresh text.
void EmptyTheClipboard() {
    if (OpenClipboard(nullptr)) {
        EmptyClipboard();
        CloseClipboard();
    }
}

// Presses `key` with the modifiers down, as the keyboard would (to the foreground window's thread).
void PressKeys(std::initializer_list<BYTE> modifiers, BYTE key) {
    for (BYTE m : modifiers)
        keybd_event(m, 0, 0, 0);
    keybd_event(key, 0, 0, 0);
    keybd_event(key, 0, KEYEVENTF_KEYUP, 0);
    for (auto m = modifiers.end(); m != modifiers.begin();)
        keybd_event(*--m, 0, KEYEVENTF_KEYUP, 0);
}

// The simple form shows only OK and no Details button, so the user cannot reach the report from
// it.
TEST_F(Box, SimpleBoxShowsOnlyOk) {
    HWND box = Start(ssSimpleBox);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(Buttons(box).size(), 1u);
    EXPECT_NE(ButtonByIndex(box, bContinueApplication), nullptr);
    EXPECT_EQ(ButtonByIndex(box, bShowBugReport), nullptr) << "no Details button";
    EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath(IsWin9x() ? "box-simple-9x.bmp" : "box-simple.bmp"), box));
}

// Before the report is shown Ctrl+C copies just the exception message. Once the report is shown it
// copies the subject's BugReport().
TEST_F(Box, CtrlCCopiesTheMessageOrOnceShownTheWholeReport) {
    struct TCase {
        bool reportShown;
        const wchar_t* copied;
    } cases[] = {{false, L"Range check error"}, {true, L"the whole report"}};
    for (const TCase& c : cases) {
        subject_.Settings()->SetAutoShowBugReport(c.reportShown);
        subject_.Settings()->SetShowBtnVisible(true);
        HWND box = Start(ssFullBox);
        ASSERT_NE(box, nullptr);
        EmptyTheClipboard();
        // The keys go to the foreground window: wait until the box is it, and press again while nothing arrived
        // (a press made while the focus was still moving is lost).
        SetForegroundWindow(box);
        Gui::WaitUntil([&] { return GetForegroundWindow() == box; }, 5000);
        std::wstring copied;
        bool arrived = false;
        // Up to three presses, each followed by a wait of up to four seconds for text on the
        // clipboard. The loop stops at the first press that arrives.
        for (int press = 0; press < 3 && !arrived; ++press) {
            Gui::PressCtrlC();
            arrived = Gui::WaitUntil([&] { return !(copied = Gui::ClipboardText()).empty(); }, 4000);
        }
        // The wide text is narrowed one character at a time for the failure message only, which is
        // enough for the ASCII texts expected here.
        EXPECT_EQ(copied, c.copied) << c.reportShown << ": " << std::string(copied.begin(), copied.end());
        ASSERT_TRUE(CloseBox(box));
    }
}

// The F9 key needs Shift, Ctrl and Alt together. It asks the subject for details, closes the short
// box and reopens it with the report shown, and that new box has no countdown.
TEST_F(Box, ShowBugReportKeyOpensTheDetailsAndTheReshownBoxHasNoCountdown) {
    IZESettings* s = subject_.Settings();
    s->SetAutoContinue(true);
    s->SetAutoDelay(4);
    ShowBugReportKey = VK_F9;
    HWND box = Start(ssFullBox);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(GetWindowLongW(box, GWL_STYLE) & WS_THICKFRAME, 0);
    SetForegroundWindow(box);
    // Ctrl+Shift+F9 lacks Alt and must leave the box open.
    PressKeys({VK_CONTROL, VK_SHIFT}, VK_F9);  // without Alt: nothing
    Sleep(300);
    EXPECT_TRUE(IsWindow(box));
    PressKeys({VK_SHIFT, VK_CONTROL, VK_MENU}, VK_F9);
    ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }, 10000)) << "the details closed the short box";
    HWND full = nullptr;
    ASSERT_TRUE(Gui::WaitUntil([&] { return (full = GetExceptBoxHandle()) != nullptr && IsWindowVisible(full); }));
    EXPECT_EQ(subject_.details, 1);
    EXPECT_TRUE(GetWindowLongW(full, GWL_STYLE) & WS_THICKFRAME) << "shown again with the report";
    // The reopen is driven through the settings: the report is set to show at once and automatic
    // continue is turned off.
    EXPECT_TRUE(s->GetAutoShowBugReport());
    EXPECT_FALSE(s->GetAutoContinue());
    // Half a second past the four-second delay, which would have pressed continue had the
    // countdown survived.
    Sleep(4500);  // past the delay: the reshown box presses nothing by itself
    EXPECT_TRUE(subject_.presses.empty());
    EXPECT_TRUE(IsWindow(full));
    // The key does nothing once the report is shown.
    SetForegroundWindow(full);
    PressKeys({VK_SHIFT, VK_CONTROL, VK_MENU}, VK_F9);
    Sleep(300);
    EXPECT_TRUE(IsWindow(full));
    EXPECT_EQ(subject_.details, 1);
}

// Clicking Details in the detail form calls Details() once and then shows the full, sizeable form
// with at least send, continue and close, even though the handler answered false.
TEST_F(Box, DetailsReshowTheBoxWhateverTheHandlersAnswer) {
    HWND box = Start(ssDetailBox);
    ASSERT_NE(box, nullptr);
    Gui::PostClick(ButtonByIndex(box, bShowBugReport));
    ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }, 10000));
    HWND full = nullptr;
    ASSERT_TRUE(Gui::WaitUntil([&] { return (full = GetExceptBoxHandle()) != nullptr && IsWindowVisible(full); }));
    EXPECT_EQ(subject_.details, 1);
    EXPECT_TRUE(GetWindowLongW(full, GWL_STYLE) & WS_THICKFRAME);
    EXPECT_GE(Buttons(full).size(), 3u) << "the full box";
}

// The box registers exactly one callback whose object is the window handle, and unregisters the
// same pair when it closes.
TEST_F(Box, TheReportCallbackHoldsTheWindowAndOutlivesTheBoxHarmlessly) {
    HWND box = Start(ssFullBox);
    ASSERT_NE(box, nullptr);
    ASSERT_TRUE(CloseBox(box));
    ASSERT_EQ(subject_.registered.size(), 1u);
    const TBugReportCallbackOO callback = subject_.registered[0];
    EXPECT_EQ(callback.object, box) << "the window handle, not the box object";
    ASSERT_EQ(subject_.unregistered.size(), 1u);
    EXPECT_EQ(subject_.unregistered[0].code, callback.code);
    EXPECT_EQ(subject_.unregistered[0].object, callback.object);
    // A completion thread may still call it after the box is freed: it only posts to a window that is gone.
    ASSERT_NE(callback.code, nullptr);
    // Called after the window is destroyed, with a report text. The box's code is expected only to
    // post to the handle, so the call has nothing left to act on.
    callback.code(callback.object, true, L"late report", nullptr);
}

// The 9x line (ZunBox9xTests, taken as Windows 98): the box and its children are ANSI windows made with the
// ANSI calls, and non-ASCII texts come through the system code page unharmed.
TEST_F(Box, WindowsAndTextsTakeTheCallsOfTheSystemLine) {
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    // The 9x build's executable name contains "9x". That name is what decides whether the ANSI
    // calls are expected.
    const bool ansiProgram = std::wstring(exe).find(L"9x") != std::wstring::npos;
    ASSERT_EQ(IsWin9x(), ansiProgram) << "the 9x build runs as Windows 98, the other as NT";
    LONG before[apCount];
    // The counters add up over the whole run, so this test compares against a snapshot taken
    // before its box.
    for (int i = 0; i < apCount; ++i)
        before[i] = AnsiPathCount[i];
    // Texts outside ASCII must come back unchanged whether the box stores them through the system
    // code page or as Unicode.
    subject_.message = L"Gr\u00f6\u00dfe \u00fcberschritten";
    subject_.Settings()->SetContinueBtnCaption(L"weiter \u00e0 \u00e9");
    HWND box = Start(ssFullBox);
    ASSERT_NE(box, nullptr);
    Gui::SaveScreenshot(Gui::ScreenshotPath(ansiProgram ? "box-full-9x.bmp" : "box-full-nt.bmp"), box);
    EXPECT_EQ(IsWindowUnicode(box) != FALSE, !ansiProgram);
    wchar_t text[256] = {};
    GetWindowTextW(FindWindowExW(box, nullptr, L"Static", nullptr), text, 256);
    EXPECT_EQ(std::wstring(text), L"An error occurred in the application.\r\nGr\u00f6\u00dfe \u00fcberschritten");
    GetWindowTextW(ButtonByIndex(box, bContinueApplication), text, 256);
    EXPECT_EQ(std::wstring(text), L"weiter \u00e0 \u00e9");
    ASSERT_TRUE(CloseBox(box));
    // Class registration, window creation, font, text and message calls must each take the ANSI
    // path in the 9x build and never in the NT build.
    for (TAnsiPath path : {apBoxClass, apBoxWindow, apBoxFont, apBoxText, apBoxMessage}) {
        if (ansiProgram)
            EXPECT_GT(AnsiPathCount[path], before[path]) << path;
        else
            EXPECT_EQ(AnsiPathCount[path], before[path]) << path;
    }
}

// A real record through ShowException in a windowed program (console detection off): ssNothing shows nothing.
TEST_F(Box, NothingShowsNoWindow) {
    // With console detection off the program is treated as windowed, so it is the show setting
    // alone that keeps the box away.
    const bool detect = DetectConsole;
    DetectConsole = false;
    TIntfPtr<IZEException> exc;
    // A real throw and catch gives Runtime::CurrentExceptionObject a live exception to capture
    // into the facts.
    try {
        throw ERangeError("shown nowhere");
    } catch (...) {
        const std::type_info* type = nullptr;
        TZEExceptFacts facts;
        facts.exceptObject = Runtime::CurrentExceptionObject(&type);
        facts.moduleSettings = TIntfPtr<IZEModuleSettings>(subject_.settings_);
        exc = NewException(std::move(facts));
    }
    ASSERT_TRUE(exc);
    exc->SetShowSetting(ssNothing);
    const DWORD start = GetTickCount();
    // ssNothing returns true without blocking. Five seconds catches a box that waits for a user.
    EXPECT_TRUE(ShowException(exc.Get()));
    EXPECT_LT(GetTickCount() - start, 5000u);
    // Gives any box that was started a moment to appear before checking that none did.
    Sleep(300);
    EXPECT_EQ(GetExceptBoxHandle(), nullptr);
    DetectConsole = detect;
}

// The buffer holds 127 characters plus the terminator, so longer titles come back cut short.
std::vector<std::wstring> TabTitles(HWND tabs) {
    std::vector<std::wstring> titles;
    for (int i = 0, n = static_cast<int>(SendMessageW(tabs, TCM_GETITEMCOUNT, 0, 0)); i < n; ++i) {
        wchar_t text[128] = {};
        TCITEMW item{};
        item.mask = TCIF_TEXT;
        item.pszText = text;
        item.cchTextMax = 127;
        SendMessageW(tabs, TCM_GETITEMW, i, reinterpret_cast<LPARAM>(&item));
        titles.push_back(text);
    }
    return titles;
}

// The row goes in wParam and the column in iSubItem. A cell that does not exist comes back as an
// empty string.
std::wstring CellText(HWND list, int row, int column) {
    wchar_t text[256] = {};
    LVITEMW item{};
    item.iSubItem = column;
    item.pszText = text;
    item.cchTextMax = 255;
    SendMessageW(list, LVM_GETITEMTEXTW, row, reinterpret_cast<LPARAM>(&item));
    return text;
}

// Selects a tab as a click does: the selection, then the notification to the box.
void SelectTab(HWND box, HWND tabs, int index) {
    SendMessageW(tabs, TCM_SETCURSEL, index, 0);
    NMHDR hdr{tabs, static_cast<UINT_PTR>(GetDlgCtrlID(tabs)), static_cast<UINT>(TCN_SELCHANGE)};
    SendMessageW(box, WM_NOTIFY, hdr.idFrom, reinterpret_cast<LPARAM>(&hdr));
}

// The report area: a tab per part of the subject's report, the list view or edit control of the selected one,
// and the refresh when the report changes; on the 9x line the tab and list items take the ANSI path.
TEST_F(Box, ReportAreaShowsTheSubjectsReportInTabs) {
    const LONG tabCalls = AnsiPathCount[apBoxTab], listCalls = AnsiPathCount[apBoxList];
    subject_.Settings()->SetAutoShowBugReport(true);
    subject_.header->Add(L"date/time", L"2026-12-13, 08:00:00");
    subject_.header->Add(L"exception class", L"ERangeError");
    subject_.header->Add(L"user name", L"J\u00fcrgen & \u00c5sa");
    subject_.sections->Add(
        L"main thread ($1)",
        L"00401000 +10 Demo.exe Main.cpp 12 +1 Crash\r\n00401100 +20 Demo.exe Main.cpp 40 +2 WinMain");
    subject_.sections->Add(L"worker ($2)", L"7b001000 +10 KERNEL32.dll    Sleep");
    subject_.sections->Add(L"plain", L"just one line");
    subject_.sections->Add(L"cpu registers", L">> will be calculated soon");
    HWND box = Start(ssFullBox);
    ASSERT_NE(box, nullptr);
    HWND tabs = FindWindowExW(box, nullptr, WC_TABCONTROLW, nullptr);
    ASSERT_NE(tabs, nullptr);
    EXPECT_EQ(TabTitles(tabs), (std::vector<std::wstring>{L"general", L"call stacks", L"plain", L"cpu regs"}));
    RECT client;
    GetClientRect(box, &client);
    const RECT rt = ClientRectOf(tabs, box);
    // The tab control starts 5 pixels in and is 9 pixels narrower than the client.
    EXPECT_EQ(rt.left, 5);
    EXPECT_EQ(rt.right - rt.left, client.right - 9);

    // The general tab: an owner-drawn report list view with the box's image list, one row per header field.
    HWND list = FindWindowExW(tabs, nullptr, WC_LISTVIEWW, nullptr);
    ASSERT_NE(list, nullptr);
    // The list view shows its scroll bars only when needed.
    constexpr DWORD shown = WS_VISIBLE | WS_HSCROLL | WS_VSCROLL;
    // The scroll-bar and visibility bits are masked out on both sides, since they change with the
    // content. Every other style bit must match exactly.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(list, GWL_STYLE)) & ~shown, 0x46B08405u & ~shown);
    EXPECT_TRUE(SendMessageW(list, LVM_GETEXTENDEDLISTVIEWSTYLE, 0, 0) & LVS_EX_DOUBLEBUFFER);
    EXPECT_NE(SendMessageW(list, LVM_GETIMAGELIST, LVSIL_SMALL, 0), 0);
    // One row for each of the three header fields added above.
    ASSERT_EQ(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0), 3);
    EXPECT_EQ(CellText(list, 2, 0), L"user name");
    // An owner-drawn cell keeps a single & as a literal by storing it doubled.
    EXPECT_EQ(CellText(list, 2, 1), L"J\u00fcrgen && \u00c5sa") << "owner-drawn cells double their ampersands";
    EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath("box-tabs-general.bmp"), box));

    SelectTab(box, tabs, 1);
    HWND stacks = FindWindowExW(tabs, nullptr, WC_LISTVIEWW, nullptr);
    ASSERT_NE(stacks, nullptr);
    // Six rows: one title row for each thread, the three call lines, and one empty line between
    // the threads.
    EXPECT_EQ(SendMessageW(stacks, LVM_GETITEMCOUNT, 0, 0), 6);  // two titles, three calls, the empty line
    // Row 1 is main thread's first call. Column 6 holds the function name, and in row 5 column 2
    // holds the module name.
    EXPECT_EQ(CellText(stacks, 1, 6), L"Crash");
    EXPECT_EQ(CellText(stacks, 5, 2), L"KERNEL32.dll");
    SelectTab(box, tabs, 1);
    // Selecting the tab that is already selected keeps its list view instead of building a new
    // one.
    EXPECT_EQ(FindWindowExW(tabs, nullptr, WC_LISTVIEWW, nullptr), stacks) << "the same tab again keeps its list view";
    EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath("box-tabs-call-stacks.bmp"), box));

    // A section without columns: the read-only edit control; selecting it again keeps the control.
    SelectTab(box, tabs, 2);
    // A section whose lines split into no columns is shown as text in an edit control, with no
    // list view left under the tab.
    EXPECT_EQ(FindWindowExW(tabs, nullptr, WC_LISTVIEWW, nullptr), nullptr);
    HWND edit = FindWindowExW(tabs, nullptr, L"Edit", nullptr);
    ASSERT_NE(edit, nullptr);
    // The edit control draws its border itself: the style loses WS_BORDER once it is created.
    constexpr DWORD editStyle = 0x56A01804u & ~WS_BORDER;
    // Only the bits of the expected style are checked, so further bits the control adds do not
    // fail the test.
    EXPECT_EQ(static_cast<DWORD>(GetWindowLongW(edit, GWL_STYLE)) & editStyle, editStyle);
    wchar_t text[64] = {};
    GetWindowTextW(edit, text, 64);
    EXPECT_STREQ(text, L"just one line");
    SelectTab(box, tabs, 2);
    EXPECT_EQ(FindWindowExW(tabs, nullptr, L"Edit", nullptr), edit);

    // The report grows: a refresh only for the callback's parameters; the box stays.
    SelectTab(box, tabs, 3);
    EXPECT_NE(FindWindowExW(tabs, nullptr, L"Edit", nullptr), nullptr);
    subject_.sections->SetContent(L"cpu registers", L"eax = 00000001\r\nebx = 00000002");
    subject_.sections->Add(L"modules", L"00400000 Demo.exe 1.0 C:\\x\r\n7b000000 ntdll.dll 6.1 C:\\w");
    // A refresh message with zero parameters is ignored. The cpu tab keeps its edit control even
    // though its section now has columns.
    SendMessageW(box, WM_ZE_REFRESHTABS, 0, 0);
    EXPECT_EQ(FindWindowExW(tabs, nullptr, WC_LISTVIEWW, nullptr), nullptr) << "no refresh for other parameters";
    ASSERT_NE(subject_.callback.code, nullptr) << "the box registered its callback";
    EXPECT_EQ(subject_.callback.object, box) << "the callback's object is the window, not the box";
    // The subject calls the box's callback as the record would. The refresh arrives later on the
    // box thread, hence the wait below.
    subject_.Changed();
    HWND regs = nullptr;
    EXPECT_TRUE(
        Gui::WaitUntil([&] { return (regs = FindWindowExW(tabs, nullptr, WC_LISTVIEWW, nullptr)) != nullptr; }));
    // The changed cpu section now splits into two rows of columns, and the new modules section
    // adds a fifth tab.
    EXPECT_EQ(SendMessageW(regs, LVM_GETITEMCOUNT, 0, 0), 2);
    EXPECT_EQ(CellText(regs, 1, 1), L"00000002");
    EXPECT_EQ(TabTitles(tabs),
              (std::vector<std::wstring>{L"general", L"call stacks", L"plain", L"cpu regs", L"modules"}));
    // The refresh happens inside the same box, which is not recreated.
    EXPECT_EQ(GetExceptBoxHandle(), box);
    if (IsWin9x()) {
        EXPECT_GT(AnsiPathCount[apBoxTab], tabCalls);
        EXPECT_GT(AnsiPathCount[apBoxList], listCalls);
    }
    ASSERT_TRUE(CloseBox(box));
    // Closing the box unregistered the pair it registered, so the subject's live callback is
    // empty.
    EXPECT_EQ(subject_.callback.code, nullptr) << "the box unregistered its callback";
}

// The header list's growth: the box grows so that every header line shows, unless that takes more than twice
// the list's height.
TEST_F(Box, ReportAreaGrowsToShowAllHeaderLinesWithinTwiceItsHeight) {
    // With three header fields the box keeps its normal height. With 32 fields it grows so that
    // every line shows. With 90 fields the growth would take more than twice the list's height, so
    // the box stays as for three.
    subject_.Settings()->SetAutoShowBugReport(true);
    int heights[3] = {};
    const int fields[3] = {3, 32, 90};
    for (int k = 0; k < 3; ++k) {
        // A fresh header for each size, because the fields of the previous size would otherwise
        // stay.
        subject_.header = TFakeSubject::NewFields();
        for (int i = 0; i < fields[k]; ++i)
            subject_.header->Add(L"field " + std::to_wstring(i), L"value");
        HWND box = Start(ssFullBox);
        ASSERT_NE(box, nullptr);
        RECT client;
        GetClientRect(box, &client);
        heights[k] = client.bottom;
        HWND list = FindWindowExW(FindWindowExW(box, nullptr, WC_TABCONTROLW, nullptr), nullptr, WC_LISTVIEWW, nullptr);
        ASSERT_NE(list, nullptr);
        if (k == 1) {
            // Only the middle size is checked for showing every line. With 90 fields the list is
            // expected to scroll instead.
            EXPECT_GE(SendMessageW(list, LVM_GETCOUNTPERPAGE, 0, 0), fields[k]) << "every header line shows";
        }
        ASSERT_TRUE(CloseBox(box));
    }
    EXPECT_GT(heights[1], heights[0]);
    EXPECT_EQ(heights[2], heights[0]);
}

}  // namespace
