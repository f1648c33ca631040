// The contact and screenshot pages: the address check, the work file's stamp, the handlers on shown pages (driven
// from a second thread of this process through the pages' own windows), the assistants of a record with their form
// cache, and the way of the inputs into the report.
#include <gtest/gtest.h>
#include <windows.h>

#include <atomic>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/gui/GuiDriver.h"
#include "zunExcept/box/zunExceptBox.h"
#include "zunExcept/box/zunExceptContact.h"
#include "zunExcept/box/zunExceptMailCheck.h"
#include "zunExcept/box/zunExceptShow.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVAssistant.h"
#include "zunExcept/dialogs/zunNVAssistantItems.h"
#include "zunExcept/dialogs/zunNVBitmap.h"
#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/record/zunExceptStages.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/settings/zunExceptSettings.h"

namespace {

// The copy built for the 9x line runs there (Wine reports Windows 98 to it): its windows and registry calls are
// ANSI ones, which keep only the characters of the code page.
#ifdef ZUN_CONTACT_9X
constexpr bool kExpect9x = true;
// A name made of characters that the ANSI calls of the 9x build are expected to keep, so the same
// checks pass on that line.
const std::wstring kOther = L"M\u00fcller";
#else
constexpr bool kExpect9x = false;
// Cyrillic letters, which the code-page comment above says an ANSI round trip would not keep, so
// the Unicode build's checks show that the wide calls carry the text.
const std::wstring kOther = L"\u041f\u0451\u0442\u0440";
#endif
// Built from kOther, so every test that types this name runs on both lines with text the line can
// hold.
const std::wstring kJuergen = L"J\u00fcrgen " + kOther;
const std::wstring kZoe = L"Zo\u00eb " + kOther;

// The same test program fails here when it is started on the other line, before any page test can
// mislead.
TEST(Line, RunsOnTheLineItWasBuiltFor) {
    EXPECT_EQ(IsWin9x(), kExpect9x);
}

// The unit's start binds the pages' two handlers and the page window's exception helper; its end unbinds them.
TEST(ContactUnit, StartBindsTheHandlersAndTheExceptionHelper) {
    // Calling Done first makes the null checks independent of whether an earlier test already
    // started the unit. The test ends with the unit started, which is the state the page tests
    // rely on.
    ZunExceptContactDone();
    EXPECT_EQ(HandleContactFormProc, nullptr);
    EXPECT_EQ(HandleScreenshotFormProc, nullptr);
    EXPECT_EQ(NVHandleExceptionHelper, nullptr);
    ZunExceptContactInit();
    EXPECT_EQ(HandleContactFormProc, &HandleContactForm);
    EXPECT_EQ(HandleScreenshotFormProc, &HandleScreenshotForm);
    EXPECT_EQ(NVHandleExceptionHelper, &HandleExceptionHelper);
}

// ---- the address check ----------------------------------------------------------------------------------------

struct TAddressCase {
    const wchar_t* address;
    bool valid;
};

// Each row pairs an address with the result CheckEMailAddress must give. The failure message names
// the row by its index.
const TAddressCase kAddressCases[] = {
    {L"jane.doe@example.com", true},
    {L"j@e.co", true},
    {L"o'neil+tag_x-y@mail.example.org", true},
    {L"A1@B2.C3", true},
    {L"jane.@example.com", true},  // a "." before the "@" is allowed
    {L"", false},
    {L"@example.com", false},           // "@" first
    {L"jane@.example.com", false},      // "." right after the "@"
    {L"jane@example", false},           // no "." after the "@"
    {L"jane.doe@", false},              // nothing after the "@"
    {L".jane@example.com", false},      // leading "."
    {L"jane@example.com.", false},      // trailing "."
    {L"jane@doe@example.com", false},   // two "@"
    {L"jane@@example.com", false},      // two "@" in a row
    {L"jane doe@example.com", false},   // a blank inside
    {L" jane@example.com", false},      // leading blank
    {L"jane@example.com ", false},      // trailing blank
    {L"jane@example.com\t", false},     // trailing control character
    {L"jane.example.com", false},       // no "@"
    {L"j\u00e4ne@example.com", false},  // a letter outside A-Z
    {L"jane@exa(mple.com", false},      // a character outside the allowed ones
};

TEST(CheckEMailAddress, TableOfAddresses) {
    for (size_t i = 0; i < std::size(kAddressCases); ++i)
        EXPECT_EQ(CheckEMailAddress(kAddressCases[i].address), kAddressCases[i].valid) << "case " << i;
}

// ---- the work file -------------------------------------------------------------------------------------------

void WriteFile(const std::wstring& file, const std::string& bytes) {
    // Opening in binary mode with truncation makes the file hold exactly the given bytes, so a
    // rewrite with "other" keeps the size at 5.
    std::ofstream out(file.c_str(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

TEST(ScreenShotFile, LiesInTheProgramsTemporaryFolder) {
    std::wstring file;
    // The path comes back through the out parameter; the call's result only tells whether it could
    // be formed.
    ASSERT_TRUE(GetScreenShotFile(file));
    EXPECT_EQ(file, GetZunTempPath() + L"screenShot.bmp");
}

// Two saves of the same size within the two seconds of a DOS time still differ; a missing file reads 0.
TEST(ScreenShotFile, WriteStampSeesASecondSaveWithinTwoSeconds) {
    // The file is deleted first so that the first reading is the one for a missing file.
    const std::wstring file = GetZunTempPath() + L"stamp.bin";
    DeleteFileW(file.c_str());
    // A missing file compares equal to a value-initialised stamp, which is why the stamp after the
    // first write must differ from it.
    EXPECT_EQ(GetFileWriteStamp(file), TFileWriteStamp{});
    WriteFile(file, "first");
    const TFileWriteStamp first = GetFileWriteStamp(file);
    EXPECT_NE(first, TFileWriteStamp{});
    EXPECT_EQ(first.size, 5u);
    // The 300 ms gap and the equal sizes ("first" and "other" are 5 bytes each) leave the two
    // writes apart by far less than the two seconds of a DOS time, so only a finer part of the
    // stamp can tell them apart.
    Sleep(300);
    WriteFile(file, "other");
    const TFileWriteStamp second = GetFileWriteStamp(file);
    EXPECT_EQ(second.size, 5u);
    EXPECT_NE(first, second);
    // A longer write shows that the size follows the content: "longer text" is 11 bytes.
    WriteFile(file, "longer text");
    EXPECT_EQ(GetFileWriteStamp(file).size, 11u);
    DeleteFileW(file.c_str());
}

// ---- pages shown on this thread, driven from another --------------------------------------------------------

constexpr char CPageClass[] = "zunNVAssistantWnd";

void ClearContactKey() {
    // Deleting the whole key gives each test a start with nothing remembered.
    RegDeleteKeyW(HKEY_CURRENT_USER, CContactFormKey);
}

std::wstring ContactValue(const wchar_t* name) {
    return RegReadStr(HKEY_CURRENT_USER, CContactFormKey, name);
}

// Asks the registry directly whether the value is present, reading neither type nor data. A key
// that cannot be opened counts as absent.
bool ContactValueExists(const wchar_t* name) {
    HKEY key;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, CContactFormKey, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    const bool found = RegQueryValueExW(key, name, nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
    RegCloseKey(key);
    return found;
}

// EnumWindows callback that visits top-level windows and collects those of this process whose
// class is the page class. A class name longer than the 64-byte buffer is cut short and never
// matches. It returns TRUE so that the walk goes on over every window.
BOOL CALLBACK CollectPage(HWND w, LPARAM found) {
    char cls[64] = {};
    DWORD pid = 0;
    GetWindowThreadProcessId(w, &pid);
    if (pid == GetCurrentProcessId() && GetClassNameA(w, cls, sizeof cls) && strcmp(cls, CPageClass) == 0)
        reinterpret_cast<std::vector<HWND>*>(found)->push_back(w);
    return TRUE;
}

// Every page window of this process still open.
std::vector<HWND> OpenPages() {
    std::vector<HWND> found;
    EnumWindows(&CollectPage, reinterpret_cast<LPARAM>(&found));
    return found;
}

// Runs `show` on this thread while `drive` acts on its pages from a second thread; pages still open once the
// driver is done are cancelled, so that a failing driver never leaves the test waiting.
template <typename TShow>
auto ShowDriven(TShow show, const std::function<void()>& drive) {
    // done is set only once show has returned. The driver waits up to five seconds for it after
    // drive ends, then posts WM_CLOSE to every page still open. A failing ASSERT inside drive only
    // returns from drive, so this close step still runs.
    std::atomic<bool> done{false};
    std::thread driver([&] {
        drive();
        if (!Gui::WaitUntil([&] { return done.load(); }, 5000))
            for (HWND page : OpenPages())
                PostMessageW(page, WM_CLOSE, 0, 0);
    });
    // show runs on the test thread, so its modal loop pumps the pages' messages. The driver's sent
    // messages are served there and its posted ones are queued there.
    auto result = show();
    done = true;
    // The driver captures this frame's locals by reference, so it must be joined before they go
    // out of scope.
    driver.join();
    return result;
}

// The page's window once it is shown.
HWND WaitForPage(INVForm* form) {
    // Polls until the form has a window and that window is visible, since GetHandle gives nothing
    // before the page is created.
    HWND page = nullptr;
    Gui::WaitUntil([&] {
        page = form->GetHandle();
        return page && IsWindowVisible(page);
    });
    return page;
}

std::wstring WindowTextW(HWND w) {
    // Texts longer than 511 characters come back cut short. The test strings are far shorter.
    wchar_t buf[512] = {};
    SendMessageW(w, WM_GETTEXT, std::size(buf), reinterpret_cast<LPARAM>(buf));
    return buf;
}

// Types into an edit's window. A multi-line edit reports no change for WM_SETTEXT: it gets one character message
// each (a line break as its Enter character), as from the keyboard.
void TypeInto(HWND edit, const std::wstring& text) {
    // A single-line edit takes the whole text in one WM_SETTEXT, and the function returns at once.
    if (!(GetWindowLongW(edit, GWL_STYLE) & ES_MULTILINE)) {
        SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()));
        return;
    }
    SendMessageW(edit, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L""));
    // The edit receives '\r' as Enter and inserts the line break itself, so '\n' is skipped. For
    // example, "a\r\nb" posts 'a', '\r' and 'b', and the edit ends up holding "a\r\nb". The lParam
    // of 1 is the repeat count. Posting keeps the characters in order on the page's thread.
    for (wchar_t c : text)
        if (c != L'\n')
            PostMessageW(edit, WM_CHAR, c, 1);
    EXPECT_TRUE(Gui::WaitUntil([&] { return WindowTextW(edit) == text; }));
}

void Type(const TIntfPtr<INVEdit>& edit, const std::wstring& text) {
    // A failing ASSERT here only returns from this helper. The caller goes on, and the failure
    // stays recorded.
    ASSERT_TRUE(edit && edit->GetHandle());
    TypeInto(edit->GetHandle(), text);
}

void Click(const TIntfPtr<INVItem>& item) {
    ASSERT_TRUE(item && item->GetHandle());
    Gui::PostClick(item->GetHandle());
}

// Continue as the user can press it: only once it is enabled.
void ClickContinue(HWND button) {
    // Waits up to three seconds for the button to be enabled, then clicks anyway. A button that
    // stays disabled shows up as the failed EXPECT and as a page that does not move on.
    EXPECT_TRUE(Gui::WaitUntil([&] { return IsWindowEnabled(button) != FALSE; }, 3000)) << "Continue enabled";
    Gui::PostClick(button);
}
void ClickContinue(const TIntfPtr<INVForm>& form) {
    ClickContinue(form->GetContinueButton()->GetHandle());
}

template <typename T>
TIntfPtr<INVItem> AsItem(const TIntfPtr<T>& p) {
    // Wraps the same object as an INVItem, so Click accepts check boxes and buttons alike. It
    // compiles only where T* converts to INVItem*.
    return TIntfPtr<INVItem>(p.Get());
}

// The focused window of the page's thread.
HWND FocusOf(HWND page) {
    // GetGUIThreadInfo reads the focus of the page's own thread. GetFocus called on the driver
    // thread would only report that thread's focus. cbSize must be set before the call.
    GUITHREADINFO info{};
    info.cbSize = sizeof info;
    return GetGUIThreadInfo(GetWindowThreadProcessId(page, nullptr), &info) ? info.hwndFocus : nullptr;
}

class Pages : public ::testing::Test {
  protected:
    // Both the core and the contact unit are started once for the suite, so the page handlers are
    // bound in every test.
    static void SetUpTestSuite() {
        ZunExceptInit();
        ZunExceptContactInit();
    }
    void SetUp() override {
        // Each test begins with no remembered contact and a new record, whose settings come from
        // this program's module so that the page resources load from it.
        ClearContactKey();
        TZEExceptFacts facts;
        facts.moduleSettings = NewZESettings(GetModuleHandleW(nullptr));
        record_ = NewExceptionRecord(facts);
        // exc_ points into record_ and is valid only while record_ holds the record.
        exc_ = static_cast<IZEException*>(record_.Get());
    }
    // Clears what the test remembered so that the next test starts clean.
    void TearDown() override { ClearContactKey(); }

    // One-page assistants from this program's page resources, for the record.
    TIntfPtr<INVAssistant> Load(std::vector<std::wstring> forms) {
        TIntfPtr<INVAssistant> a;
        // The record is passed as the pages' exception, which is how the handlers reach its sender
        // and screenshot.
        LoadAssistant(GetModuleHandleW(nullptr), L"Test Assistant", forms, a, TIntfPtr<IZunInterface>(exc_));
        return a;
    }

    TIntfPtr<TIZEException> record_;
    IZEException* exc_ = nullptr;
};

TEST_F(Pages, ContactPageRemembersForgetsAndLeavesTheRegistryOnCancel) {
    // Remember: both values written, the sender set.
    const LONG registryBefore = AnsiPathCount[apRegistry];
    TIntfPtr<INVAssistant> a = Load({L"ContactForm"});
    ASSERT_TRUE(a);
    TIntfPtr<INVForm> form = a->GetForms(0);
    ASSERT_TRUE(form && form->nvEdit(L"EmailEdit")) << "the contact page resource";
    // ShowModal blocks this thread until the driver's Continue ends the page. It is shown with no
    // owner.
    const TNVModalResult r1 = ShowDriven([&] { return a->ShowModal(nullptr); },
                                         [&] {
                                             ASSERT_TRUE(WaitForPage(form.Get()));
                                             Type(form->nvEdit(L"NameEdit"), kJuergen);
                                             Type(form->nvEdit(L"EmailEdit"), L"jp@example.com");
                                             // Ticking MemCheck is what makes Continue write both
                                             // values.
                                             Click(AsItem(form->nvCheckBox(L"MemCheck")));
                                             ClickContinue(form);
                                         });
    EXPECT_EQ(r1, nvmOk);
    EXPECT_EQ(ContactValue(L"RememberName"), kJuergen);
    EXPECT_EQ(ContactValue(L"RememberEmail"), L"jp@example.com");
    // With both name and address given, the sender becomes "name <address>".
    EXPECT_EQ(exc_->GetMailFrom(), kJuergen + L" <jp@example.com>");
    // The count grows only on the 9x build, whose registry calls go through the ANSI path.
    EXPECT_EQ(AnsiPathCount[apRegistry] > registryBefore, kExpect9x) << "the registry through its ANSI calls";

    // Pre-filled from the registry, Continue focused; forgetting deletes both values.
    a = Load({L"ContactForm"});
    // A newly loaded page reads the values the first run wrote and shows them before it is
    // displayed.
    form = a->GetForms(0);
    EXPECT_EQ(form->nvEdit(L"NameEdit")->GetText(), kJuergen);
    EXPECT_EQ(form->nvEdit(L"EmailEdit")->GetText(), L"jp@example.com");
    EXPECT_TRUE(form->nvCheckBox(L"MemCheck")->GetChecked());
    // Both handles are written by the driver thread and read only after ShowDriven has joined it.
    HWND focused = nullptr, next = nullptr;
    const TNVModalResult r2 = ShowDriven([&] { return a->ShowModal(nullptr); },
                                         [&] {
                                             HWND page = WaitForPage(form.Get());
                                             ASSERT_TRUE(page);
                                             next = form->GetContinueButton()->GetHandle();
                                             // Polls the page thread's focus for up to three
                                             // seconds and keeps the last value seen, so a page
                                             // that never focuses Continue shows up in the check
                                             // after the join.
                                             Gui::WaitUntil([&] { return (focused = FocusOf(page)) == next; }, 3000);
                                             // Unticking MemCheck and continuing deletes both
                                             // remembered values.
                                             Click(AsItem(form->nvCheckBox(L"MemCheck")));
                                             ClickContinue(form);
                                         });
    EXPECT_EQ(r2, nvmOk);
    EXPECT_EQ(focused, next) << "a pre-filled page starts on Continue";
    EXPECT_FALSE(ContactValueExists(L"RememberName"));
    EXPECT_FALSE(ContactValueExists(L"RememberEmail"));

    // Cancel changes nothing.
    RegWriteStr(HKEY_CURRENT_USER, CContactFormKey, L"RememberName", L"Kept");
    // Known values in the registry and a known sender, so that the Cancel run can be checked
    // against them.
    RegWriteStr(HKEY_CURRENT_USER, CContactFormKey, L"RememberEmail", L"kept@example.com");
    exc_->SetMailFrom(L"before@example.com");
    a = Load({L"ContactForm"});
    form = a->GetForms(0);
    const TNVModalResult r3 = ShowDriven([&] { return a->ShowModal(nullptr); },
                                         [&] {
                                             ASSERT_TRUE(WaitForPage(form.Get()));
                                             Type(form->nvEdit(L"NameEdit"), L"Other");
                                             Type(form->nvEdit(L"EmailEdit"), L"other@example.com");
                                             Click(AsItem(form->nvCheckBox(L"MemCheck")));
                                             // Every input is changed before Cancel, so any of
                                             // them leaking through would show.
                                             Click(AsItem(form->GetCancelButton()));
                                         });
    EXPECT_EQ(r3, nvmCancel);
    EXPECT_EQ(ContactValue(L"RememberName"), L"Kept");
    EXPECT_EQ(ContactValue(L"RememberEmail"), L"kept@example.com");
    EXPECT_EQ(exc_->GetMailFrom(), L"before@example.com");
}

TEST_F(Pages, AnInvalidAddressKeepsContinueDisabled) {
    TIntfPtr<INVAssistant> a = Load({L"ContactForm"});
    TIntfPtr<INVForm> form = a->GetForms(0);
    ASSERT_TRUE(form && form->nvEdit(L"EmailEdit"));
    struct TStep {
        const wchar_t* address;
        bool valid;
    };
    // Invalid and valid addresses alternate, so the state of Continue has to follow each edit both
    // ways.
    const TStep steps[] = {
        {L"", false}, {L"jane@", false}, {L"jane@example.com", true}, {L"jane@.com", false}, {L"jane@doe.org", true}};
    // Filled on the driver thread and read only after the join.
    std::vector<bool> enabled, valid;
    ShowDriven([&] { return a->ShowModal(nullptr); },
               [&] {
                   ASSERT_TRUE(WaitForPage(form.Get()));
                   HWND next = form->GetContinueButton()->GetHandle();
                   for (const TStep& s : steps) {
                       Type(form->nvEdit(L"EmailEdit"), s.address);
                       // Waits up to two seconds for the expected state, then records the actual
                       // one, so a mismatch becomes a failed comparison instead of a hang.
                       Gui::WaitUntil([&] { return (IsWindowEnabled(next) != FALSE) == s.valid; }, 2000);
                       enabled.push_back(IsWindowEnabled(next) != FALSE);
                       valid.push_back(form->nvEdit(L"EmailEdit")->GetValid());
                   }
                   // Cancel ends the modal page once all the steps are recorded.
                   Click(AsItem(form->GetCancelButton()));
               });
    ASSERT_EQ(enabled.size(), std::size(steps));
    for (size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(enabled[i], steps[i].valid) << "Continue after \"" << i << "\"";
        // For the empty first step only Continue is checked, not the edit's own validity.
        if (*steps[i].address) {
            EXPECT_EQ(valid[i], steps[i].valid) << "validity of step " << i;
        }
    }
}

// A page of its own with the contact handler: only the edits it has are read.
std::string FormString(const std::string& s) {
    // One length byte followed by the bytes themselves, so "TNVForm" becomes the byte 7 followed
    // by the seven letters. Only strings of up to 255 bytes fit in the length byte.
    return std::string(1, static_cast<char>(s.size())) + s;
}
std::string FormProp(const std::string& name, const std::string& text) {
    // A property: its name, the byte 0x06, then the text as a length-prefixed string.
    return FormString(name) + "\x06" + FormString(text);
}
std::string FormBool(const std::string& name, bool value) {
    // A yes/no property: its name, then 0x09 for true or 0x08 for false.
    return FormString(name) + (value ? "\x09" : "\x08");
}
// Builds a page stream in memory. It holds the "TPF0" signature, the class TNVForm named
// MiniContact with OnAction naming the contact handler, a NameEdit and, if asked for, an
// EmailEdit, each with Optional set true and followed by the zero bytes the stream places after
// each part.
std::string MiniContactPage(bool withEmail) {
    std::string p = "TPF0" + FormString("TNVForm") + FormString("MiniContact") +
                    FormProp("OnAction", "zunExcept.HandleContactForm") + std::string(1, '\0');
    p += FormString("INVEdit") + FormString("NameEdit") + FormBool("Optional", true) + std::string(2, '\0');
    if (withEmail)
        p += FormString("INVEdit") + FormString("EmailEdit") + FormBool("Optional", true) + std::string(2, '\0');
    return p + std::string(1, '\0');
}

TEST_F(Pages, TheSenderTakesNameAndAddressOrTheBareAddressOrStaysAsItWas) {
    struct TCase {
        bool withEmail;
        const wchar_t* name;
        const wchar_t* email;
        const wchar_t* mailFrom;
    };
    // With name and address the sender is "name <address>". With the address alone it is the bare
    // address. With no address, or with no EmailEdit on the page at all, the sender stays as it
    // was.
    const TCase cases[] = {
        {true, L"Jane Doe", L"jane@example.com", L"Jane Doe <jane@example.com>"},
        {true, L"", L"jane@example.com", L"jane@example.com"},
        {true, L"Jane Doe", L"", L"unchanged@example.com"},
        {false, L"Jane Doe", L"", L"unchanged@example.com"},
    };
    for (const TCase& c : cases) {
        // The sender is reset for every case, so "unchanged" always means the value set here.
        exc_->SetMailFrom(L"unchanged@example.com");
        TIntfPtr<INVAssistant> a;
        // The assistant is built from the stream instead of a resource, so the handler sees only
        // the edits that this page has.
        CreateAssistant(L"Mini", {MiniContactPage(c.withEmail)}, a, TIntfPtr<IZunInterface>(exc_));
        ASSERT_TRUE(a);
        TIntfPtr<INVForm> form = a->GetForms(0);
        ShowDriven([&] { return a->ShowModal(nullptr); },
                   [&] {
                       ASSERT_TRUE(WaitForPage(form.Get()));
                       Type(form->nvEdit(L"NameEdit"), c.name);
                       if (c.withEmail)
                           Type(form->nvEdit(L"EmailEdit"), c.email);
                       ClickContinue(form);
                   });
        EXPECT_EQ(exc_->GetMailFrom(), c.mailFrom)
            << "name \"" << (*c.name ? "set" : "empty") << "\", email " << (c.withEmail ? "edit" : "missing");
    }
}

// ---- assistants of a record, the form cache, the report -----------------------------------------------------

std::vector<std::wstring> FormNames(const TIntfPtr<INVAssistant>& a) {
    std::vector<std::wstring> names;
    // A null assistant gives an empty list, because the loop's condition checks it first.
    for (int32_t i = 0; a && i < a->GetFormCount(); ++i)
        names.push_back(a->GetForms(i)->GetName());
    return names;
}

// The send assistant has its screenshot page only while the record takes a screenshot at a depth.
TEST_F(Pages, SendAssistantHasTheScreenshotPageOnlyWithAScreenshot) {
    struct TCase {
        int32_t depth;
        bool createScreenShot;
        std::vector<std::wstring> forms;
    };
    // Depth 24 with a screenshot gives three pages. Without the screenshot, or at depth 0, only
    // the contact and details pages remain.
    const TCase cases[] = {
        {24, true, {L"ContactForm", L"DetailsForm", L"ScrShotForm"}},
        {24, false, {L"ContactForm", L"DetailsForm"}},  // a filter forbids the screenshot
        {0, true, {L"ContactForm", L"DetailsForm"}},
    };
    for (const TCase& c : cases) {
        exc_->SetScreenShotDepth(c.depth);
        exc_->SetCreateScreenShot(c.createScreenShot);
        // The lowercase name still finds the send assistant, whose title is "Send Assistant".
        TIntfPtr<INVAssistant> a = exc_->GetAssistant(L"sendassistant");
        ASSERT_TRUE(a);
        EXPECT_EQ(a->GetTitle(), L"Send Assistant");
        EXPECT_EQ(FormNames(a), c.forms) << "depth " << c.depth << ", screenshot " << c.createScreenShot;
        // The first page is bound to this record as its exception.
        EXPECT_EQ(a->GetForms(0)->GetException().Get(), static_cast<IZunInterface*>(exc_));
    }
    // An unknown name gives an empty pointer, not an error.
    EXPECT_FALSE(exc_->GetAssistant(L"NoSuchAssistant"));
    // A plain settings object's assistant has no exception.
    TIntfPtr<IZEModuleSettings> plain = NewZESettings(GetModuleHandleW(nullptr));
    TIntfPtr<INVAssistant> a = plain->GetAssistant(L"SaveAssistant");
    ASSERT_TRUE(a);
    // An assistant of bare settings gets no exception on its pages.
    EXPECT_FALSE(a->GetForms(0)->GetException());
}

// Walks the save assistant's two pages: contact data, then two lines of details; Continue on both.
TNVModalResult FillSaveAssistant(const TIntfPtr<INVAssistant>& a,
                                 const std::wstring& name,
                                 const std::wstring& email,
                                 const std::wstring& details) {
    // Both pages are fetched before showing, so the driver can wait on each page's window in turn.
    TIntfPtr<INVForm> contact = a->GetForm(L"ContactForm"), more = a->GetForm(L"DetailsForm");
    return ShowDriven([&] { return a->ShowModal(nullptr); },
                      [&] {
                          ASSERT_TRUE(WaitForPage(contact.Get()));
                          Type(contact->nvEdit(L"NameEdit"), name);
                          Type(contact->nvEdit(L"EmailEdit"), email);
                          ClickContinue(contact);
                          // The details page appears only after Continue on the contact page.
                          ASSERT_TRUE(WaitForPage(more.Get()));
                          Type(more->nvEdit(L"DetailsMemo"), details);
                          ClickContinue(more);
                      });
}

TEST_F(Pages, AcceptedInputsGoIntoTheReportAndPreFillTheNextAssistant) {
    exc_->SetCreateBugReport(true);
    // The header and the sections are held so that they can be checked after the inputs are put
    // into the report.
    TIntfPtr<IZEFields> header = exc_->GetBugReportHeader();
    TIntfPtr<IZEFields> sections = exc_->GetBugReportSections();
    QueryIntf<IZEFieldsEx>(sections.Get(), IID_IZEFieldsEx)->AcceptData();  // as the section layout does
    TIntfPtr<INVAssistant> a = exc_->GetAssistant(L"SaveAssistant");
    ASSERT_TRUE(a);
    const std::wstring details = L"Pressed \u00c4ndern.\r\nThen " + kOther + L".";
    ASSERT_EQ(FillSaveAssistant(a, kZoe, L"zoe@example.com", details), nvmOk);
    // Copies the accepted inputs into the record's report fields, each under its output name.
    PutAssisIntoBugReport(a.Get(), exc_);
    EXPECT_EQ(header->GetContent(L"contact name"), kZoe);
    EXPECT_EQ(header->GetContent(L"contact email"), L"zoe@example.com");
    EXPECT_EQ(sections->GetContent(L"error details"), details);
    // The details go only to the sections, never to the header.
    EXPECT_EQ(header->FindItem(L"error details"), -1);
    EXPECT_EQ(header->FindItem(L"remember me"), -1) << "an item without output name adds nothing";
    EXPECT_EQ(header->FindItem(L"MemCheck"), -1);
    // The assembled report text contains the inputs, including the Cyrillic or umlaut name from
    // kOther.
    const std::wstring report = exc_->GetBugReport(false);
    EXPECT_NE(report.find(L"zoe@example.com"), std::wstring::npos);
    EXPECT_NE(report.find(kOther), std::wstring::npos);

    // The record's cache fills its next assistant; a page found whole in it starts on Continue.
    QueryIntf<IZESettingsEx>(exc_, IID_IZESettingsEx)->FillFormCache(a.Get());
    // A new assistant of the same record takes its inputs from the record's form cache.
    TIntfPtr<INVAssistant> next = exc_->GetAssistant(L"SaveAssistant");
    TIntfPtr<INVForm> contact = next->GetForm(L"ContactForm");
    EXPECT_EQ(contact->nvEdit(L"NameEdit")->GetText(), kZoe);
    EXPECT_EQ(contact->nvEdit(L"EmailEdit")->GetText(), L"zoe@example.com");
    // MemCheck is not carried over through the cache.
    EXPECT_FALSE(contact->nvCheckBox(L"MemCheck")->GetChecked());
    // All of the contact page's inputs were found in the cache, so the page starts on its Continue
    // button.
    EXPECT_EQ(contact->GetActiveControl(), L"ContinueBtn");
    EXPECT_EQ(next->GetForm(L"DetailsForm")->nvEdit(L"DetailsMemo")->GetText(), details);

    // A page not found whole in the cache keeps its own first focus: an emptied name is no longer cached.
    TIntfPtr<INVAssistant> partial = exc_->GetAssistant(L"SaveAssistant");
    // The name is left empty this time, so the cached contact page is no longer whole.
    ASSERT_EQ(FillSaveAssistant(partial, L"", L"zoe@example.com", details), nvmOk);
    QueryIntf<IZESettingsEx>(exc_, IID_IZESettingsEx)->FillFormCache(partial.Get());
    contact = exc_->GetAssistant(L"SaveAssistant")->GetForm(L"ContactForm");
    EXPECT_EQ(contact->nvEdit(L"EmailEdit")->GetText(), L"zoe@example.com");
    EXPECT_EQ(contact->nvEdit(L"NameEdit")->GetText(), L"");
    // No active control is set, so the page keeps its own first focus.
    EXPECT_EQ(contact->GetActiveControl(), L"");

    // One line of details is still a section of its own.
    TIntfPtr<INVAssistant> oneLine = exc_->GetAssistant(L"SaveAssistant");
    ASSERT_EQ(FillSaveAssistant(oneLine, L"Zo\u00eb", L"zoe@example.com", L"Only one line"), nvmOk);
    PutAssisIntoBugReport(oneLine.Get(), exc_);
    // A single line of details still goes to the sections, and the header stays without it.
    EXPECT_EQ(sections->GetContent(L"error details"), L"Only one line");
    EXPECT_EQ(header->FindItem(L"error details"), -1);
}

// ---- the screenshot page with a recording editor --------------------------------------------------------------

std::wstring HereFileW(const wchar_t* name) {
    wchar_t path[MAX_PATH];
    // n is the number of characters written, so the path ends where the name ends.
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, n);
    // The directory keeps its trailing backslash. With no backslash at all, find_last_of gives
    // npos, npos + 1 wraps to 0, and only the name is returned.
    return dir.substr(0, dir.find_last_of(L'\\') + 1) + name;
}

std::wstring RegDefault(const std::wstring& key) {
    wchar_t buf[512] = {};
    // RegQueryValueW takes the buffer size in bytes, here 1024. A missing key reads as an empty
    // string.
    LONG size = sizeof buf;
    return RegQueryValueW(HKEY_CLASSES_ROOT, key.c_str(), buf, &size) == ERROR_SUCCESS ? buf : L"";
}

void SetRegDefault(const std::wstring& key, const std::wstring& value) {
    // The length passed is in bytes: two per character of the wide string.
    RegSetValueW(HKEY_CLASSES_ROOT, key.c_str(), REG_SZ, value.c_str(), static_cast<DWORD>(value.size() * 2));
}

// One start noted by the recording editor, beside the work file.
struct TEditorStart {
    // The editor's process id, used to wait for it and to end it.
    DWORD pid = 0;
    // The show command the editor was started with.
    int show = 0;
    // The path of the file the editor was started on.
    std::wstring file;
};

std::vector<TEditorStart> EditorStarts() {
    // The editor writes one line per start, in the form pid|show|file. For example,
    // "1234|3|C:\x.bmp" gives pid 1234, show 3 and file C:\x.bmp.
    std::ifstream in((GetZunTempPath() + L"editor-log.txt").c_str(), std::ios::binary);
    std::vector<TEditorStart> starts;
    std::string line;
    while (std::getline(in, line)) {
        const size_t a = line.find('|'), b = line.find('|', a + 1);
        // Lines without two '|' separators, such as a half-written last line, are skipped.
        if (a == std::string::npos || b == std::string::npos)
            continue;
        TEditorStart s;
        s.pid = static_cast<DWORD>(std::stoul(line.substr(0, a)));
        s.show = std::stoi(line.substr(a + 1, b - a - 1));
        const std::string file = line.substr(b + 1);
        // Each byte is widened to one character, which holds only because the path is ASCII.
        s.file.assign(file.begin(), file.end());  // the work file's path is ASCII here
        starts.push_back(s);
    }
    return starts;
}

// The colour of a picture's top left pixel, as 0xRRGGBB; -1 without a picture.
long TopLeft(const TIntfPtr<INVBitmap>& bmp) {
    if (!bmp)
        return -1;
    // The picture as the bytes of a BMP file. Fewer than 54 bytes cannot hold the file and info
    // headers.
    const std::string b = bmp->AsBmpStr();
    if (b.size() < 54)
        return -1;
    const uint32_t off = *reinterpret_cast<const uint32_t*>(b.data() + 10);
    const int32_t height = *reinterpret_cast<const int32_t*>(b.data() + 22);
    const uint32_t width = *reinterpret_cast<const uint32_t*>(b.data() + 18);
    const uint16_t bits = *reinterpret_cast<const uint16_t*>(b.data() + 28);
    // Rows are padded to four bytes. For 80 pixels at 24 bits, stride = ((80 * 24 + 31) / 32) * 4
    // = 240.
    const uint32_t stride = ((width * bits + 31) / 32) * 4;
    // A positive height stores rows bottom-up, so the top row is the last one. For 60 rows it
    // starts at off + 59 * 240 = off + 14160. A negative height starts at off.
    const size_t at = off + (height > 0 ? static_cast<size_t>(height - 1) * stride : 0);  // bottom-up rows
    // Only 24- and 32-bit pictures are read, and the three bytes must lie inside the data.
    if (bits < 24 || b.size() < at + 3)
        return -1;
    const auto* p = reinterpret_cast<const uint8_t*>(b.data() + at);
    // The pixel's bytes are stored blue, green, red, so p[2] is the high byte of the result.
    return (p[2] << 16) | (p[1] << 8) | p[0];
}

// Presses and releases the mouse over the middle of an image of a shown page.
void ClickImage(HWND page, const TIntfPtr<INVImage>& image) {
    // The image's rectangle comes from its TNVItem, which is reached through INVItemEx.
    TIntfPtr<INVItemEx> ex = QueryIntf<INVItemEx>(image.Get(), IID_INVItemEx);
    ASSERT_TRUE(ex);
    const RECT r = ex->GetTNVItem()->FRect;
    const LPARAM at = MAKELPARAM((r.left + r.right) / 2, (r.top + r.bottom) / 2);
    // The press and the release are posted to the page window at the middle of that rectangle, in
    // this order.
    PostMessageW(page, WM_LBUTTONDOWN, MK_LBUTTON, at);
    PostMessageW(page, WM_LBUTTONUP, 0, at);
}

class ScreenShotPage : public Pages {
  protected:
    // The recording editor becomes the "edit" verb of bitmaps for the test; the old association comes back after.
    void SetUp() override {
        // The base setup runs first, so the record and a cleared contact key exist before the
        // association is changed.
        Pages::SetUp();
        // The old class of .bmp is kept so that TearDown can restore it.
        oldBmpClass_ = RegDefault(L".bmp");
        SetRegDefault(L".bmp", L"ZunTestBitmap");
        // The command line quotes the editor's path and "%1", so paths with spaces reach it as one
        // argument.
        SetRegDefault(L"ZunTestBitmap\\shell\\edit\\command", L"\"" + HereFileW(L"RecordingEditor.exe") + L"\" \"%1\"");
        // The log is deleted so that EditorStarts counts only this test's starts.
        DeleteFileW((GetZunTempPath() + L"editor-log.txt").c_str());
        for (int i = 0; i < 3; ++i)
            events_[i] = CreateEventW(nullptr, FALSE, FALSE, kEventNames[i]);
    }
    void TearDown() override {
        // Every logged editor still running gets one quit signal and up to five seconds to end, so
        // no editor outlives the test.
        for (const TEditorStart& s : EditorStarts()) {
            if (HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, s.pid)) {
                SetEvent(events_[2]);
                WaitForSingleObject(p, 5000);
                CloseHandle(p);
            }
        }
        for (HANDLE e : events_)
            CloseHandle(e);
        SetRegDefault(L".bmp", oldBmpClass_);
        // The keys are deleted from the innermost outwards, because RegDeleteKeyW does not delete
        // a key that still has subkeys.
        for (const wchar_t* key : {L"ZunTestBitmap\\shell\\edit\\command", L"ZunTestBitmap\\shell\\edit",
                                   L"ZunTestBitmap\\shell", L"ZunTestBitmap"})
            RegDeleteKeyW(HKEY_CLASSES_ROOT, key);
        Pages::TearDown();
    }

    // Indices 0 and 1 make the editor save; index 2 makes it quit.
    static constexpr const wchar_t* kEventNames[3] = {L"ZunEditorSave1", L"ZunEditorSave2", L"ZunEditorQuit"};
    HANDLE events_[3] = {};
    std::wstring oldBmpClass_;
};

TEST_F(ScreenShotPage, TheEditorEditsTheWorkFileAndThePageFollowsItsSaves) {
    TIntfPtr<TINVBitmap> shot = CreateBmp(80, 60);  // black
    ASSERT_TRUE(shot);
    exc_->SetScreenShot(TIntfPtr<INVBitmap>(shot.Get()));
    // AppendScreenShot false must leave AttachCheck unticked on the new page.
    exc_->SetAppendScreenShot(false);
    std::wstring work;
    ASSERT_TRUE(GetScreenShotFile(work));
    // The work file is deleted so that its presence later shows the page wrote it.
    DeleteFileW(work.c_str());

    // Only the ANSI starts of the editor made from here on are counted.
    const LONG editsBefore = AnsiPathCount[apScreenShotEdit];
    TIntfPtr<INVAssistant> a = Load({L"ScrShotForm"});
    TIntfPtr<INVForm> form = a->GetForms(0);
    TIntfPtr<INVImage> image = form->nvImage(L"ScrShotImg");
    ASSERT_TRUE(image) << "the screenshot page resource";
    // A top-left value of 0 is black, the colour of the record's screenshot.
    EXPECT_EQ(TopLeft(image->GetBitmap()), 0) << "the page shows the record's screenshot";
    EXPECT_FALSE(form->nvCheckBox(L"AttachCheck")->GetChecked()) << "ticked as the record's AppendScreenShot";

    // These are all written on the driver thread and checked after the join.
    std::vector<TEditorStart> afterFirst, afterSecond, afterRestart;
    bool workFileWritten = false;
    long shownAfterSave1 = -1, shownAfterSave2 = -1, recordAfterSave2 = -1;
    DWORD saveGapMs = 0;
    ShowDriven([&] { return a->ShowModal(nullptr); },
               [&] {
                   HWND page = WaitForPage(form.Get());
                   ASSERT_TRUE(page);
                   // The tick must set the record's AppendScreenShot by the time the page ends.
                   Click(AsItem(form->nvCheckBox(L"AttachCheck")));
                   // One click writes the work file and starts the editor.
                   ClickImage(page, image);
                   Gui::WaitUntil([&] { return EditorStarts().size() == 1; });
                   afterFirst = EditorStarts();
                   // A black top-left pixel in the work file shows that the page wrote the
                   // record's screenshot before the editor started.
                   workFileWritten = TopLeft(LoadBitmap(work)) == 0;
                   // A second click while it runs starts nothing.
                   ClickImage(page, image);
                   // A second start would have a second to appear in the log.
                   Sleep(1000);
                   afterSecond = EditorStarts();
                   // Two saves within two seconds, of one size: each reaches the page and the record.
                   const DWORD t0 = GetTickCount();
                   SetEvent(events_[0]);
                   Gui::WaitUntil([&] { return TopLeft(image->GetBitmap()) == 0xC81E1E; }, 3000);
                   shownAfterSave1 = TopLeft(image->GetBitmap());
                   SetEvent(events_[1]);
                   // The gap is taken right after the second signal, so the check below proves
                   // that both saves fell within two seconds, which only the finer part of the
                   // stamp can tell apart.
                   saveGapMs = GetTickCount() - t0;
                   Gui::WaitUntil([&] { return TopLeft(image->GetBitmap()) == 0x1E1EC8; }, 3000);
                   shownAfterSave2 = TopLeft(image->GetBitmap());
                   // The record's screenshot also follows the editor's last save, not only the
                   // picture on the page.
                   recordAfterSave2 = TopLeft(exc_->GetScreenShot());
                   // Once the editor has ended, a click starts it again.
                   if (!afterFirst.empty()) {
                       // The process is opened before the quit signal, so the wait has a handle
                       // even if the editor ends at once.
                       HANDLE p = OpenProcess(SYNCHRONIZE, FALSE, afterFirst[0].pid);
                       SetEvent(events_[2]);
                       if (p) {
                           WaitForSingleObject(p, 5000);
                           CloseHandle(p);
                       }
                   }
                   ClickImage(page, image);
                   Gui::WaitUntil([&] { return EditorStarts().size() == 2; });
                   afterRestart = EditorStarts();
                   // Continue closes the page with the restarted editor still running.
                   ClickContinue(form);
               });
    ASSERT_EQ(afterFirst.size(), 1u);
    // The editor is started maximised.
    EXPECT_EQ(afterFirst[0].show, SW_SHOWMAXIMIZED);
    // The editor must have been started on the page's work file. On a mismatch the logged path is
    // printed.
    EXPECT_TRUE(IsTextEqual(afterFirst[0].file, work))
        << std::string(afterFirst[0].file.begin(), afterFirst[0].file.end());
    EXPECT_TRUE(workFileWritten);
    EXPECT_EQ(afterSecond.size(), 1u) << "one editor at a time";
    EXPECT_EQ(shownAfterSave1, 0xC81E1E);
    EXPECT_EQ(shownAfterSave2, 0x1E1EC8);
    EXPECT_EQ(recordAfterSave2, 0x1E1EC8);
    EXPECT_LT(saveGapMs, 2000u);
    ASSERT_EQ(afterRestart.size(), 2u);
    // On the 9x build each of the two starts goes through the shell's ANSI path.
    EXPECT_EQ(AnsiPathCount[apScreenShotEdit] - editsBefore, kExpect9x ? 2 : 0) << "the shell's ANSI start";
    // Closing the page deletes the work file and leaves the editor running; the tick sets AppendScreenShot.
    EXPECT_EQ(GetFileAttributesW(work.c_str()), INVALID_FILE_ATTRIBUTES);
    HANDLE editor = OpenProcess(SYNCHRONIZE, FALSE, afterRestart[1].pid);
    ASSERT_TRUE(editor);
    // A zero timeout only tests the state: WAIT_TIMEOUT means the process has not ended.
    EXPECT_EQ(WaitForSingleObject(editor, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "the editor keeps running";
    CloseHandle(editor);
    EXPECT_TRUE(exc_->GetAppendScreenShot());
}

// A page that ends without its buttons (a quit message, or its owner destroying itself and the page with it) still
// closes: the edit state goes, the editor's handle is closed and the work file deleted.
TEST_F(ScreenShotPage, APageEndedFromOutsideCleansItsEditState) {
    const struct {
        const char* what;
        bool quit;  // else the owner closes
    } rows[] = {{"a quit message", true}, {"the owner destroys itself", false}};
    for (const auto& row : rows) {
        // Failures are labelled with the way the page was ended.
        SCOPED_TRACE(row.what);
        TIntfPtr<TINVBitmap> shot = CreateBmp(40, 30);
        ASSERT_TRUE(shot);
        exc_->SetScreenShot(TIntfPtr<INVBitmap>(shot.Get()));
        std::wstring work;
        ASSERT_TRUE(GetScreenShotFile(work));
        DeleteFileW(work.c_str());
        TIntfPtr<INVAssistant> a = Load({L"ScrShotForm"});
        TIntfPtr<INVForm> form = a->GetForms(0);
        ASSERT_TRUE(form->nvImage(L"ScrShotImg"));
        // The owner is a hidden Static window that ShowModal gets as the page's owner, so that
        // closing it takes the page down too.
        HWND owner =
            CreateWindowExW(0, L"Static", L"Owner", WS_OVERLAPPED, 0, 0, 100, 50, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(owner);
        HANDLE editor = nullptr;
        bool workFileWritten = false;
        const TNVModalResult result = ShowDriven([&] { return a->ShowModal(owner); },
                                                 [&] {
                                                     HWND page = WaitForPage(form.Get());
                                                     ASSERT_TRUE(page);
                                                     ClickImage(page, form->nvImage(L"ScrShotImg"));
                                                     Gui::WaitUntil([&] {
                                                         // The page's edit state is polled until it holds the
                                                         // editor's handle, and that handle is copied for the
                                                         // checks after the page has gone.
                                                         auto* rec = static_cast<TScreenShotEditRec*>(form->GetData());
                                                         return rec && (editor = rec->editor) != nullptr;
                                                     });
                                                     workFileWritten =
                                                         GetFileAttributesW(work.c_str()) != INVALID_FILE_ATTRIBUTES;
                                                     // WM_QUIT is posted to the page's queue, which the
                                                     // modal loop reads.
                                                     if (row.quit)
                                                         PostMessageW(page, WM_QUIT, 0, 0);
                                                     else
                                                         PostMessageW(owner, WM_CLOSE, 0, 0);
                                                 });
        MSG quit;
        // If a WM_QUIT were still queued on this thread, the next row's ShowModal would end at
        // once.
        PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);  // left posted for the loop that owns it
        // The owner is still there only when the quit message ended the page.
        if (IsWindow(owner))
            DestroyWindow(owner);
        EXPECT_EQ(result, nvmCancel);
        ASSERT_TRUE(editor) << "the editor started";
        EXPECT_TRUE(workFileWritten);
        EXPECT_EQ(form->GetData(), nullptr) << "the edit state is gone";
        DWORD flags = 0;
        // GetHandleInformation fails on a handle that has been closed.
        EXPECT_FALSE(GetHandleInformation(editor, &flags)) << "the editor's handle is closed";
        EXPECT_EQ(GetFileAttributesW(work.c_str()), INVALID_FILE_ATTRIBUTES) << "the work file is deleted";
    }
}

// ---- an assistant instead of the box ------------------------------------------------------------------------

HWND OwnWindowOfClass(const char* className) {
    // Carries the class name into the callback and the window found back out of it.
    struct TFind {
        const char* cls;
        HWND found;
    } find{className, nullptr};
    EnumWindows(
        [](HWND w, LPARAM p) WINAPI -> BOOL {
            auto* f = reinterpret_cast<TFind*>(p);
            char cls[64] = {};
            DWORD pid = 0;
            GetWindowThreadProcessId(w, &pid);
            // Only visible top-level windows of this process count, and the first match stops the
            // walk by returning FALSE.
            if (pid == GetCurrentProcessId() && IsWindowVisible(w) && GetClassNameA(w, cls, sizeof cls) &&
                strcmp(cls, f->cls) == 0) {
                f->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&find));
    return find.found;
}

TEST_F(Pages, AnAssistantShowSettingShowsOwnerlessPagesAndNoBox) {
    exc_->SetCreateBugReport(true);
    QueryIntf<IZEFieldsEx>(exc_->GetBugReportSections().Get(), IID_IZEFieldsEx)->AcceptData();
    // With the assistant show setting, the named assistant is shown in place of the box.
    exc_->SetShowSetting(ssAssistant);
    exc_->SetShowAssistant(L"SaveAssistant");
    DetectConsole = false;  // this test program is a console program: shown as a windowed one
    // Starts with a value other than null, so a driver that never reaches the page fails the owner
    // check.
    HWND owner = reinterpret_cast<HWND>(1);
    bool boxSeen = false;
    ShowDriven([&] { return ShowException(exc_); },
               [&] {
                   HWND page = nullptr;
                   ASSERT_TRUE(Gui::WaitUntil([&] { return (page = OwnWindowOfClass(CPageClass)) != nullptr; }));
                   owner = GetWindow(page, GW_OWNER);
                   boxSeen = OwnWindowOfClass("zunExceptWndClass") != nullptr;
                   // The first two Edit children of the page, in window order, are taken as the
                   // name and address.
                   HWND edits[2] = {FindWindowExW(page, nullptr, L"Edit", nullptr), nullptr};
                   edits[1] = FindWindowExW(page, edits[0], L"Edit", nullptr);
                   SendMessageW(edits[0], WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"Ann"));
                   SendMessageW(edits[1], WM_SETTEXT, 0, reinterpret_cast<LPARAM>(L"ann@example.com"));
                   ClickContinue(FindWindowExW(page, nullptr, L"Button", L"Continue"));
                   HWND details = nullptr;
                   // The details page has the same class, so the wait runs until a page other than
                   // the first one shows.
                   ASSERT_TRUE(Gui::WaitUntil([&] {
                       details = OwnWindowOfClass(CPageClass);
                       return details && details != page;
                   }));
                   // The details edit is multi-line, so the text is typed character by character.
                   TypeInto(FindWindowExW(details, nullptr, L"Edit", nullptr), L"line one\r\nline two");
                   ClickContinue(FindWindowExW(details, nullptr, L"Button", L"Continue"));
               });
    EXPECT_EQ(owner, nullptr) << "the pages have no owner";
    EXPECT_FALSE(boxSeen);
    EXPECT_EQ(exc_->GetBugReportHeader()->GetContent(L"contact email"), L"ann@example.com");
    EXPECT_EQ(exc_->GetBugReportSections()->GetContent(L"error details"), L"line one\r\nline two");
    // The sender is made from the name and address typed on the page, as with the box.
    EXPECT_EQ(exc_->GetMailFrom(), L"Ann <ann@example.com>");

    // An assistant the settings do not have: the full box instead.
    exc_->SetShowAssistant(L"NoSuchAssistant");
    // Starts true, so a driver that never sees the box fails the check.
    bool pageSeen = true;
    ShowDriven(
        [&] { return ShowException(exc_); },
        [&] {
            HWND box = nullptr;
            ASSERT_TRUE(Gui::WaitUntil([&] { return (box = OwnWindowOfClass("zunExceptWndClass")) != nullptr; }));
            pageSeen = OwnWindowOfClass(CPageClass) != nullptr;
            // WM_ZE_CLOSEBOX closes the box, which ends ShowException.
            PostMessageW(box, WM_ZE_CLOSEBOX, 0, 0);
        });
    EXPECT_FALSE(pageSeen);
    DetectConsole = true;
}

}  // namespace
