// Assistant pages read from form streams: the three standard pages of the program's resources against their
// table, small pages of every accepted value kind, handler binding through the program's symbol data, damaged
// pages, and the accessors of pages and assistants.
#include <gtest/gtest.h>
#include <windows.h>

#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/zunExcept/dialogs/FormBytes.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVAssistant.h"
#include "zunExcept/dialogs/zunNVAssistantItems.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

using namespace FormBytes;

namespace {

// Counts the create actions NVTestPageAction receives; the binding test sets it to 0 first.
int createCalls = 0;

}  // namespace

// Bound by name from a page's OnAction through the symbol data.
extern "C" __attribute__((noinline, used)) void NVTestPageAction(INVForm*, TNVAction action, INVItem*, IZunInterface*) {
    // Only page creation is counted, not the other actions that reach the handler.
    if (action == nvaFormCreate)
        ++createCalls;
}

namespace {

// Holds an item past the handler's return; the test that fills it clears it again before the
// assistant is deleted.
TIntfPtr<INVItem> keptButton;  // the Continue button of the last page created through NVTestHoldingAction

}  // namespace

// Bound by name: takes and drops a counted reference to the page it is created for, and keeps one of its items.
extern "C" __attribute__((noinline, used)) void NVTestHoldingAction(INVForm* form,
                                                                    TNVAction action,
                                                                    INVItem*,
                                                                    IZunInterface*) {
    // Every action except creation is ignored.
    if (action != nvaFormCreate)
        return;
    {
        // The inner scope releases the counted reference before the handler returns, so the page's
        // count is back where it was; only the button stays held.
        const TIntfPtr<INVForm> hold(form);
        keptButton = hold->GetItem(0);
    }
}

namespace {

void ContactStandIn(INVForm*, TNVAction, INVItem*, IZunInterface*) {}
void ScreenshotStandIn(INVForm*, TNVAction, INVItem*, IZunInterface*) {}

// Builds an assistant of one page from raw form bytes and hands back that page, or null if no
// assistant was made; the local assistant pointer is released on return.
TIntfPtr<INVForm> OnePage(const std::string& description) {
    TIntfPtr<INVAssistant> a;
    CreateAssistant(L"T", {description}, a, nullptr);
    return a ? a->GetForms(0) : nullptr;
}

// Reaches the page's fields; the tests rely on every page made here being a TNVForm.
TNVForm* Impl(const TIntfPtr<INVForm>& form) {
    return static_cast<TNVForm*>(form.Get());
}

// Each box shown while a BoxHook lives is recorded as "caption|text" instead of appearing.
std::vector<std::wstring> boxes;
struct BoxHook {
    BoxHook() {
        boxes.clear();
        // The hook is global: it stays set until the BoxHook is destroyed, which clears it for
        // later tests.
        ZunMessageBoxHook = [](const std::wstring& text, const std::wstring& caption) {
            boxes.push_back(caption + L"|" + text);
        };
    }
    ~BoxHook() { ZunMessageBoxHook = nullptr; }
};

// ---- the standard pages --------------------------------------------------------------------------------------

struct TItemRow {
    // One expected item of a standard page; the fields that do not apply to its kind are left at
    // 0, false or empty.
    TNVItemKind kind;
    const wchar_t* name;
    const wchar_t* caption;  // label, check box, button
    int lines;               // edit
    bool optional, checked, clickable, border;
    const wchar_t* outputName;
    TOutputType outputType;
};
// One expected standard page: its resource name, contents and whether its Skip button is enabled.
struct TPageRow {
    const wchar_t* resource;
    const wchar_t* name;
    const wchar_t* message;
    TNVActionHandler onAction;
    int timer;
    const wchar_t* activeControl;
    bool skipEnabled;
    std::vector<TItemRow> items;
};

TEST(NVAssistantPages, StandardPagesReadBackToTheirTable) {
    // The OnAction texts of the resources resolve through these pointers, so they are set before
    // loading and cleared at the end.
    HandleContactFormProc = &ContactStandIn;
    HandleScreenshotFormProc = &ScreenshotStandIn;
    const std::vector<TPageRow> table = {
        {L"ContactForm",
         L"ContactForm",
         L"Contact Information",
         &ContactStandIn,
         0,
         L"",
         false,
         {{nkLabel, L"Label1", L"your name:", 0, false, false, false, false, L"", otHeader},
          {nkEdit, L"NameEdit", L"", 1, true, false, false, false, L"contact name", otHeader},
          {nkLabel, L"Label2", L"your email:", 0, false, false, false, false, L"", otHeader},
          {nkEdit, L"EmailEdit", L"", 1, false, false, false, false, L"contact email", otHeader},
          {nkCheckBox, L"MemCheck", L"remember me", 0, false, false, false, false, L"", otHeader}}},
        {L"DetailsForm",
         L"DetailsForm",
         L"Error Details",
         nullptr,
         0,
         L"",
         true,
         {{nkLabel, L"Label1", L"what were you doing when the error occurred?", 0, false, false, false, false, L"",
           otHeader},
          {nkEdit, L"DetailsMemo", L"", 9, false, false, false, false, L"error details", otOwnSection}}},
        {L"ScrShotForm",
         L"ScrShotForm",
         L"Screenshot Configuration",
         &ScreenshotStandIn,
         250,
         L"ContinueBtn",
         false,
         {{nkCheckBox, L"AttachCheck", L"attach a screenshot to the bug report", 0, false, true, false, false, L"",
           otHeader},
          {nkImage, L"ScrShotImg", L"", 0, false, false, true, true, L"", otHeader},
          {nkLabel, L"Label1", L"(click to edit image)", 0, false, false, false, false, L"", otHeader}}},
    };
    std::vector<std::wstring> names;
    for (const TPageRow& p : table)
        names.push_back(p.resource);
    TIntfPtr<INVAssistant> a;
    // The three pages are read from the test program's own resources under the title "Assistant".
    LoadAssistant(GetModuleHandleW(nullptr), L"Assistant", names, a, nullptr);
    ASSERT_TRUE(a);
    ASSERT_EQ(a->GetFormCount(), 3);
    for (int i = 0; i < 3; ++i) {
        const TPageRow& row = table[i];
        SCOPED_TRACE(testing::Message() << "page " << i);
        TNVForm* f = Impl(a->GetForms(i));
        EXPECT_EQ(f->FName, row.name);
        EXPECT_EQ(f->FMessage, row.message);
        EXPECT_EQ(f->FTitle, L"Assistant");
        EXPECT_EQ(f->FOnAction, row.onAction);
        EXPECT_EQ(f->FTimer, row.timer);
        EXPECT_EQ(f->FActiveControl, row.activeControl);
        // FStep counts from 1, so the three pages are steps 1, 2 and 3 of 3.
        EXPECT_EQ(f->FStep, i + 1);
        EXPECT_EQ(f->FSteps, 3);
        // The three main buttons always come first, then the page's own items.
        ASSERT_EQ(f->FItems.size(), 3 + row.items.size());
        const wchar_t* captions[3] = {L"Continue", L"Skip", L"Cancel"};
        for (int b = 0; b < 3; ++b) {
            TNVButton* btn = f->MainButton(b);
            EXPECT_EQ(btn->FCaption, captions[b]);
            // Continue and Cancel are enabled on every page; Skip (b == 1) only where the table
            // says so, which is the details page alone.
            EXPECT_EQ(btn->FEnabled, b != 1 || row.skipEnabled) << b;
            EXPECT_FALSE(btn->FInvisible);
            EXPECT_FALSE(btn->FNoOwnerDraw);
        }
        for (size_t k = 0; k < row.items.size(); ++k) {
            const TItemRow& e = row.items[k];
            TNVItem* item = f->FItems[3 + k].Get();
            SCOPED_TRACE(testing::Message() << "item " << k);
            ASSERT_EQ(item->Kind(), e.kind);
            EXPECT_EQ(item->FName, e.name);
            // An item's FIndex equals its position in FItems, buttons included, so the first own
            // item is 3.
            EXPECT_EQ(item->FIndex, static_cast<int>(3 + k));
            EXPECT_TRUE(item->FEnabled);
            EXPECT_EQ(item->FSpacing, 0);
            EXPECT_EQ(item->FOutputName, e.outputName);
            EXPECT_EQ(item->FOutputType, e.outputType);
            switch (e.kind) {
                case nkLabel:
                    EXPECT_EQ(static_cast<TNVLabel*>(item)->FCaption, e.caption);
                    break;
                case nkEdit: {
                    auto* ed = static_cast<TNVEdit*>(item);
                    EXPECT_EQ(ed->FLines, e.lines);
                    EXPECT_EQ(ed->FOptional, e.optional);
                    EXPECT_FALSE(ed->FNColored);
                    EXPECT_FALSE(ed->FNValid);
                    EXPECT_EQ(ed->FText, L"");
                    break;
                }
                case nkCheckBox:
                    EXPECT_EQ(static_cast<TNVCheckBox*>(item)->FCaption, e.caption);
                    EXPECT_EQ(static_cast<TNVCheckBox*>(item)->FChecked, e.checked);
                    break;
                case nkImage: {
                    auto* im = static_cast<TNVImage*>(item);
                    EXPECT_EQ(im->FClickable, e.clickable);
                    EXPECT_EQ(im->FBorder, e.border);
                    EXPECT_EQ(im->FFile, L"");
                    EXPECT_EQ(im->GetWidth(), 0);
                    EXPECT_EQ(im->GetHeight(), 0);
                    break;
                }
                default:
                    break;
            }
        }
        // The chain is circular through every item.
        EXPECT_EQ(f->FItems.back()->FNext, f->FItems.front().Get());
    }
    HandleContactFormProc = nullptr;
    HandleScreenshotFormProc = nullptr;
}

// An empty stream, one too short to hold the signature and one with another signature all still
// give a page with the three default buttons.
TEST(NVAssistantPages, MissingOrForeignResourceGivesTheThreeButtons) {
    for (const std::string& description : {std::string(), std::string("TPF"), std::string("XPF0abc")}) {
        TIntfPtr<INVForm> f = OnePage(description);
        ASSERT_TRUE(f);
        ASSERT_EQ(f->GetItemCount(), 3);
        // The default Continue caption is "Next >", not the "Continue" of the standard resources.
        EXPECT_EQ(f->GetContinueButton()->GetCaption(), L"Next >");
        EXPECT_EQ(f->GetSkipButton()->GetCaption(), L"Skip");
        EXPECT_EQ(f->GetCancelButton()->GetCaption(), L"Cancel");
        EXPECT_EQ(f->GetContinueButton()->GetName(), L"ContinueBtn");
    }
    TIntfPtr<INVAssistant> a;
    // A resource name that is not found gives the same three-button page instead of no page.
    LoadAssistant(GetModuleHandleW(nullptr), L"T", {L"NoSuchForm"}, a, nullptr);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->GetForms(0)->GetItemCount(), 3);
}

// ---- small pages ---------------------------------------------------------------------------------------------

TEST(NVAssistantPages, SmallPagesTable) {
    // One small page: what it tests, its bytes and the check run on the page read from them.
    struct TCase {
        const char* what;
        std::string page;
        void (*check)(TNVForm* f);
    };
    // The %LF% case shows that the marker turns into CR LF whatever its case.
    const std::vector<TCase> cases = {
        {"AbortBtn changes the Cancel button",
         Page({}, {Obj("INVButton", "ContinueBtn", {Str("Caption", "Go")}),
                   Obj("INVButton", "AbortBtn", {Str("Caption", "Stop"), Bool("Visible", false)}),
                   Obj("INVButton", "Extra", {Int8("MinWidth", 90)})}),
         [](TNVForm* f) {
             // AbortBtn changes the third main button instead of adding an item, so only Extra is
             // added: 3 + 1 = 4.
             ASSERT_EQ(f->FItems.size(), 4u);
             EXPECT_EQ(f->MainButton(0)->FCaption, L"Go");
             EXPECT_EQ(f->MainButton(2)->FCaption, L"Stop");
             EXPECT_TRUE(f->MainButton(2)->FInvisible);
             auto* extra = static_cast<TNVButton*>(f->FItems[3].Get());
             EXPECT_EQ(extra->FCaption, L"");
             EXPECT_EQ(extra->GetCaption(), L"Extra");  // the name stands in for an empty caption
             // Kind 2 is a signed byte, so 90 arrives as it is.
             EXPECT_EQ(extra->FMinWidth, 90);
         }},
        {"%LF% in capitals breaks the line",
         Page({}, {Obj("INVEdit", "E", {Str("Text", "first%LF%second%lf%"), Int8("Lines", 3)})}),
         [](TNVForm* f) { EXPECT_EQ(static_cast<TNVEdit*>(f->FItems[3].Get())->FText, L"first\r\nsecond\r\n"); }},
        {"OutputType identifiers",
         Page({}, {Obj("INVEdit", "A", {Prop("OutputType", 7, Short("nvoOwnSection")), Str("OutputName", "a")}),
                   Obj("INVEdit", "B", {Prop("OutputType", 7, Short("nvoHeader"))}),
                   Obj("INVCheckBox", "C", {Prop("OutputType", 7, Short("OWNSECTIONS"))})}),
         [](TNVForm* f) {
             // Kind 7 is an identifier read as text: nvoOwnSection and OWNSECTIONS both give
             // otOwnSection, nvoHeader gives otHeader.
             EXPECT_EQ(f->FItems[3]->FOutputType, otOwnSection);
             EXPECT_EQ(f->FItems[3]->FOutputName, L"a");
             EXPECT_EQ(f->FItems[4]->FOutputType, otHeader);
             EXPECT_EQ(f->FItems[5]->FOutputType, otOwnSection);
         }},
        {"every accepted kind",
         Page(
             {Prop("Message", 18, U32(2) + std::string("\x16\x04\x41\x00", 4)),
              Prop("MinWidth", 3, std::string("\x90\x01", 2)), Prop("Timer", 4, U32(100000)),
              Prop("ActiveControl", 20, U32(4) + "L\xc3\xa9x")},
             {Obj("INVLabel", "L1", {Prop("Caption", 12, U32(3) + "\xe9t\xe9")}),
              Obj("INVLabel", "L2", {Prop("Caption", 7, Short("Ident"))}),
              Obj("INVEdit", "E", {Int8("Lines", -2), Int8("Spacing", 7)}),
              Obj("INVImage", "I",
                  {Prop("Width", 3, std::string("\x2c\x01", 2)), Prop("Height", 4, U32(40)), Str("File", "pic.bmp")})}),
         [](TNVForm* f) {
             // Kind 18 gives a count of UTF-16 code units then the units: a count of 2 gives two
             // characters.
             EXPECT_EQ(f->FMessage, std::wstring(L"\x0416"
                                                 L"A"));
             // Kind 3 is a little-endian 16-bit value: bytes 90 01 give 0x0190 = 400.
             EXPECT_EQ(f->FMinWidth, 400);
             EXPECT_EQ(f->FTimer, 100000);
             // Kind 20 is UTF-8 with its length in bytes: four bytes give the three characters L,
             // e acute and x.
             EXPECT_EQ(f->FActiveControl, L"L\x00e9x");
             // Kind 12 is a string in the ANSI code page, so it is compared with that page's own
             // conversion.
             EXPECT_EQ(static_cast<TNVLabel*>(f->FItems[3].Get())->FCaption, AnsiToWide("\xe9t\xe9"));
             EXPECT_EQ(static_cast<TNVLabel*>(f->FItems[4].Get())->FCaption, L"Ident");
             // A signed byte of -2 is stored as -2; the line count is not clamped when read.
             EXPECT_EQ(static_cast<TNVEdit*>(f->FItems[5].Get())->FLines, -2);
             EXPECT_EQ(f->FItems[5]->FSpacing, 7);
             // Width comes in as kind 3 (bytes 2c 01, 300) and Height as kind 4, a 32-bit value.
             EXPECT_EQ(static_cast<TNVImage*>(f->FItems[6].Get())->GetWidth(), 300);
             EXPECT_EQ(static_cast<TNVImage*>(f->FItems[6].Get())->GetHeight(), 40);
             EXPECT_EQ(static_cast<TNVImage*>(f->FItems[6].Get())->FFile, L"pic.bmp");
         }},
        {"Booleans from kinds and texts",
         Page({}, {Obj("INVCheckBox", "A", {Bool("Checked", true), Bool("Enabled", false)}),
                   Obj("INVCheckBox", "B", {Str("Checked", "YES"), Str("Text", "via Text")}),
                   Obj("INVCheckBox", "C", {Str("Checked", "True")}), Obj("INVCheckBox", "D", {Str("Checked", "1")}),
                   Obj("INVCheckBox", "E", {Str("Checked", "01")}), Obj("INVCheckBox", "F", {Str("Checked", "no")}),
                   Obj("INVEdit", "G", {Bool("Colored", false), Str("Valid", "false"), Str("Optional", "yes")})}),
         [](TNVForm* f) {
             // As text, "YES", "True" and "1" read as true, while "01" and "no" read as false.
             const bool expected[] = {true, true, true, true, false, false};
             for (int i = 0; i < 6; ++i)
                 EXPECT_EQ(static_cast<TNVCheckBox*>(f->FItems[3 + i].Get())->FChecked, expected[i]) << i;
             // The first check box also read Enabled false from kind 8.
             EXPECT_FALSE(f->FItems[3]->FEnabled);
             EXPECT_EQ(static_cast<TNVCheckBox*>(f->FItems[4].Get())->FCaption, L"via Text");
             auto* g = static_cast<TNVEdit*>(f->FItems[9].Get());
             // FNColored and FNValid are set when Colored and Valid read false, whether from kind
             // 8 or from the text "false".
             EXPECT_TRUE(g->FNColored);
             EXPECT_TRUE(g->FNValid);
             EXPECT_TRUE(g->FOptional);
         }},
        {"nested objects of an item are items of the page; unknown properties are ignored",
         Page({Str("Unknown", "x")},
              {Obj("INVLabel", "Outer", {Str("Caption", "o")}, {Obj("INVLabel", "Inner", {Str("Caption", "i")})})}),
         [](TNVForm* f) {
             // A nested object becomes an item right after its parent: 3 buttons, Outer, Inner.
             ASSERT_EQ(f->FItems.size(), 5u);
             EXPECT_EQ(f->FItems[4]->FName, L"Inner");
             // The page's unknown property is skipped without changing its name or items.
             EXPECT_EQ(f->FName, L"TestForm");
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets a fresh one-page assistant, so the cases do not share any state.
        TIntfPtr<INVForm> f = OnePage(c.page);
        ASSERT_TRUE(f);
        c.check(Impl(f));
    }
}

// A property of kind 5 is refused: one internal-error box names the kind, and reading stops there.
TEST(NVAssistantPages, UnknownKindShowsTheInternalErrorAndKeepsWhatWasRead) {
    BoxHook hook;
    const std::string page =
        Page({Str("Message", "M")}, {Obj("INVLabel", "Before", {Str("Caption", "b")}),
                                     Obj("INVEdit", "Bad", {Str("Text", "t"), Prop("Lines", 5, std::string(10, '\0'))}),
                                     Obj("INVLabel", "After", {})});
    TIntfPtr<INVForm> f = OnePage(page);
    ASSERT_TRUE(f);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0], L"zunExcept|Internal error: Invalid assistant resource ($5).");
    // 3 buttons, Before, and Bad as read up to its refused Lines value; After is never reached.
    ASSERT_EQ(f->GetItemCount(), 5);  // the buttons, "Before" and the edit up to its bad value
    EXPECT_EQ(f->nvEdit(L"Bad")->GetText(), L"t");
    EXPECT_FALSE(f->nvLabel(L"After"));
    // The page's message, read before the bad record, is kept.
    EXPECT_EQ(f->GetMessage_(), L"M");
}

TEST(NVAssistantPages, NestingBeyondTheLimitEndsThePageSilently) {
    BoxHook hook;
    // Built from the inside out: L40 is innermost and L1 is the outermost item, 40 levels in all.
    std::string nested = Obj("INVLabel", "L40", {});
    for (int depth = 39; depth >= 1; --depth)
        nested = Obj("INVLabel", "L" + std::to_string(depth), {}, {nested});
    TIntfPtr<INVForm> f = OnePage(Page({}, {nested}));
    ASSERT_TRUE(f);
    // Only the first 32 levels become items, and no box is shown for the rest.
    EXPECT_EQ(f->GetItemCount(), 3 + 32);
    EXPECT_TRUE(boxes.empty());
}

// ---- pages cut inside a record --------------------------------------------------------------------------------

// A page as its objects (the root first, then its items) with each property record kept whole, so that a stream can
// end anywhere inside one record and be compared with the well-formed page of everything before that record.
struct TPageObj {
    // One object of a page: class, name and its property records, each kept as whole bytes.
    std::string cls, name;
    std::vector<std::string> props;
};
using TPageObjs = std::vector<TPageObj>;

// The bytes before property `prop` of object `obj`.
std::string BytesBefore(const TPageObjs& objs, size_t obj, size_t prop) {
    // The root's header and properties come first; for an item, the two zero bytes after each
    // earlier item close its properties and its empty list of nested objects.
    std::string out = "TPF0";
    for (size_t i = 0; i <= obj; ++i) {
        if (i == 1)
            out += '\0';  // the root's properties end; its items follow
        out += Short(objs[i].cls) + Short(objs[i].name);
        for (size_t k = 0; k < (i == obj ? prop : objs[i].props.size()); ++k)
            out += objs[i].props[k];
        if (i > 0 && i < obj)
            out += std::string(2, '\0');
    }
    return out;
}

// The well-formed page of the objects up to `obj`, which keeps its first `prop` properties.
std::string PageUpTo(const TPageObjs& objs, size_t obj, size_t prop) {
    // Closing zeros: 2 for the root (its properties, its items), 3 for an item (its properties,
    // its nested objects, the root's items). E.g. obj 2, prop 1 ends with 3 zeros after item 2's
    // first record.
    return BytesBefore(objs, obj, prop) + std::string(obj == 0 ? 2 : 3, '\0');
}

std::string WholePage(const TPageObjs& objs) {
    // The page with every object and every record of its last object.
    return PageUpTo(objs, objs.size() - 1, objs.back().props.size());
}

// The contact and screenshot pages, transcribed from their texts.
std::vector<std::string> WithPlain(std::vector<std::string> records) {
    // Each item record list of the standard resources ends with Enabled true and Spacing 0; the
    // transcription must match the resource bytes exactly.
    records.push_back(Bool("Enabled", true));
    records.push_back(Int8("Spacing", 0));
    return records;
}

// The root comes first, then Continue, Skip and Cancel with Skip disabled (i == 1), then the
// page's items.
TPageObjs StandardPage(const char* name, const std::vector<std::string>& props, const TPageObjs& items) {
    TPageObjs objs = {{"TNVForm", name, props}};
    const char* const buttons[3] = {"ContinueBtn", "SkipBtn", "CancelBtn"};
    const char* const captions[3] = {"Continue", "Skip", "Cancel"};
    for (int i = 0; i < 3; ++i)
        objs.push_back({"INVButton",
                        buttons[i],
                        {Str("Caption", captions[i]), Bool("Enabled", i != 1), Bool("Visible", true),
                         Bool("NoOwnerDraw", false), Int8("Spacing", 0)}});
    objs.insert(objs.end(), items.begin(), items.end());
    return objs;
}

// Both edits are one-line header edits; only NameEdit is optional.
TPageObjs ContactPageObjs() {
    auto edit = [](const char* name, bool optional, const char* output) {
        return TPageObj{
            "INVEdit", name,
            WithPlain({Int8("Lines", 1), Bool("Optional", optional), Bool("Colored", true), Bool("Valid", true),
                       Str("OutputName", output), Prop("OutputType", 7, Short("nvoHeader"))})};
    };
    return StandardPage(
        "ContactForm",
        {Str("Message", "Contact Information"), Str("OnAction", "zunExcept.HandleContactForm"), Int8("Timer", 0)},
        {{"INVLabel", "Label1", WithPlain({Str("Caption", "your name:")})},
         edit("NameEdit", true, "contact name"),
         {"INVLabel", "Label2", WithPlain({Str("Caption", "your email:")})},
         edit("EmailEdit", false, "contact email"),
         {"INVCheckBox", "MemCheck", WithPlain({Str("Caption", "remember me"), Bool("Checked", false)})}});
}

TPageObjs ScreenshotPageObjs() {
    // The timer is a kind 3 value: bytes fa 00 give 250, the value in the standard page table.
    return StandardPage(
        "ScrShotForm",
        {Str("Message", "Screenshot Configuration"), Str("OnAction", "zunExcept.HandleScreenshotForm"),
         Prop("Timer", 3, std::string("\xfa\x00", 2)), Str("ActiveControl", "ContinueBtn")},
        {{"INVCheckBox", "AttachCheck",
          WithPlain({Str("Caption", "attach a screenshot to the bug report"), Bool("Checked", true)})},
         {"INVImage", "ScrShotImg",
          WithPlain({Bool("Clickable", true), Bool("Border", true), Int8("Width", 0), Int8("Height", 0)})},
         {"INVLabel", "Label1", WithPlain({Str("Caption", "(click to edit image)")})}});
}

// Everything a page read from a stream holds, as text.
std::string DumpPage(const TIntfPtr<INVForm>& form) {
    // Prints every field the reader fills, so two pages compare as text; the handler is printed as
    // an address.
    const TNVForm* f = Impl(form);
    std::wostringstream out;
    out << f->FName << L'|' << f->FMessage << L'|' << f->FActiveControl << L'|' << f->FTimer << L'|' << f->FMinWidth
        << L'|' << reinterpret_cast<uintptr_t>(f->FOnAction) << L'\n';
    for (const TIntfPtr<TNVItem>& item : f->FItems) {
        const TNVItem* i = item.Get();
        out << i->Kind() << L' ' << i->FName << L' ' << i->FIndex << L' ' << i->FEnabled << i->FSpacing << L' '
            << i->FOutputType << i->FOutputName;
        switch (i->Kind()) {
            case nkButton: {
                const auto* b = static_cast<const TNVButton*>(i);
                out << L" b " << b->FCaption << L'|' << b->FMinWidth << b->FNoOwnerDraw << b->FInvisible;
                break;
            }
            case nkLabel:
                out << L" l " << static_cast<const TNVLabel*>(i)->FCaption;
                break;
            case nkEdit: {
                const auto* e = static_cast<const TNVEdit*>(i);
                out << L" e " << e->FText << L'|' << e->FLines << e->FOptional << e->FNColored << e->FNValid;
                break;
            }
            case nkCheckBox: {
                const auto* c = static_cast<const TNVCheckBox*>(i);
                out << L" c " << c->FCaption << L'|' << c->FChecked;
                break;
            }
            case nkImage: {
                const auto* m = static_cast<const TNVImage*>(i);
                out << L" i " << m->FFile << L'|' << m->FRect.right << L'x' << m->FRect.bottom << m->FClickable
                    << m->FBorder;
                break;
            }
            default:
                break;
        }
        out << L'\n';
    }
    // UTF-8, so that gtest can print both texts on a mismatch.
    return EncodeUtf8(out.str());
}

// The transcribed bytes must equal the RCDATA resources byte for byte, which lets the cut test
// below stand for the real pages.
TEST(NVAssistantPages, TranscribedStandardPagesEqualTheResources) {
    const struct {
        const wchar_t* resource;
        TPageObjs objs;
    } pages[] = {{L"TZECONTACTFORM", ContactPageObjs()}, {L"TZESCRSHOTFORM", ScreenshotPageObjs()}};
    for (const auto& p : pages)
        EXPECT_EQ(WholePage(p.objs), ResToStr(GetModuleHandleW(nullptr), MAKEINTRESOURCEW(10), p.resource))
            << EncodeUtf8(p.resource);
}

// A stream that ends inside a record (its name, kind, length or payload) gives the page of everything before that
// record: nothing is made of the broken record's bytes and no box is shown for them.
TEST(NVAssistantPages, AStreamCutInsideARecordKeepsWhatCameBefore) {
    // Any box shown during the cuts would be recorded and fail the last check.
    BoxHook hook;
    // Every cut within every record of two real pages.
    for (const TPageObjs& objs : {ContactPageObjs(), ScreenshotPageObjs()}) {
        for (size_t o = 0; o < objs.size(); ++o)
            for (size_t k = 0; k < objs[o].props.size(); ++k) {
                // The expected dump is the well-formed page of everything before record k, closed
                // by PageUpTo.
                const std::string expected = DumpPage(OnePage(PageUpTo(objs, o, k)));
                const std::string& record = objs[o].props[k];
                for (size_t cut = 0; cut < record.size(); ++cut) {
                    SCOPED_TRACE(testing::Message() << objs[0].name << " object " << o << " record " << k << " cut "
                                                    << cut << " of " << record.size());
                    // cut 0 ends the stream right before the record with no closing zeros; each
                    // longer cut ends inside the record.
                    EXPECT_EQ(DumpPage(OnePage(BytesBefore(objs, o, k) + record.substr(0, cut))), expected);
                }
            }
    }
    // Broken records whose remaining bytes look like objects: an item, or a value of a kind the reader refuses.
    const std::string item = Obj("INVLabel", "Made", {Str("Caption", "of broken bytes")});
    // An object whose property has kind 5, which the reader refuses with a box: a box here would
    // show that the broken bytes were read as objects.
    const std::string refused = Short("INVLabel") + Short("Refused") + Prop("Extended", 5, std::string(10, '\0'));
    // Each case is a record whose length or kind runs past the stream or would make the rest be
    // read as another object.
    const struct {
        const char* what;
        std::string broken;
    } cases[] = {
        {"a name longer than the data", "\xC8" + item},
        {"a name longer than the data, a refused kind after it", "\xC8" + refused},
        {"a string of kind 6 longer than the data", Short("Caption") + "\x06\xC8" + "?" + item},
        {"a string of kind 12 longer than the data", Short("Caption") + "\x0C" + U32(0x1000) + "?" + item},
        {"a string of kind 18 longer than the data", Short("Caption") + "\x12" + U32(0x800) + "?" + item},
        {"a string of kind 20 longer than the data", Short("Caption") + "\x14" + U32(0x1000) + "?" + refused},
        {"a length field cut short", Short("Caption") + "\x0C" + std::string("\x01\x00", 2)},
        {"a kind byte missing", Short("Caption")},
    };
    // A root with a message and one label; each broken record is tried at the end of each object's
    // properties.
    const TPageObjs objs = {{"TNVForm", "Cut", {Str("Message", "M")}},
                            {"INVLabel", "Before", {Str("Caption", "b"), Int8("Spacing", 3)}}};
    for (const auto& c : cases)
        for (size_t o = 0; o < objs.size(); ++o) {
            SCOPED_TRACE(testing::Message() << c.what << ", in object " << o);
            // k is past the object's last record, so the broken bytes follow all of its
            // properties.
            const size_t k = objs[o].props.size();
            // The page with the broken bytes must dump exactly like the page closed before them.
            EXPECT_EQ(DumpPage(OnePage(BytesBefore(objs, o, k) + c.broken)), DumpPage(OnePage(PageUpTo(objs, o, k))));
        }
    EXPECT_TRUE(boxes.empty());
}

// ---- binding and accessors -----------------------------------------------------------------------------------

TEST(NVAssistantPages, OnActionBindsARoutineOfTheProgramByName) {
    // The create action reaches the bound handler while the page is made, so the count is reset
    // first.
    createCalls = 0;
    TIntfPtr<INVForm> bound = OnePage(Page({Str("OnAction", "NVAssistantTests.NVTestPageAction")}, {}));
    EXPECT_EQ(bound->GetOnAction(), &NVTestPageAction);
    EXPECT_EQ(createCalls, 1);  // the page's creation reached the bound handler
    // Text after the routine's name is ignored, so a trailing ".x" still binds the same routine.
    TIntfPtr<INVForm> withTail = OnePage(Page({Str("OnAction", "NVAssistantTests.NVTestPageAction.x")}, {}));
    EXPECT_EQ(withTail->GetOnAction(), &NVTestPageAction);
    // An unknown routine, a routine named under another unit, an empty name and a bare dot all
    // leave the page unbound.
    for (const char* unknown : {"NVAssistantTests.NoSuchRoutine", "OtherUnit.NVTestPageAction", "", "."}) {
        TIntfPtr<INVForm> f = OnePage(Page({Str("OnAction", unknown)}, {}));
        EXPECT_EQ(f->GetOnAction(), nullptr) << unknown;
    }
    HandleContactFormProc = &ContactStandIn;
    // The unit and routine names match regardless of case, and this name binds to whatever
    // HandleContactFormProc holds.
    EXPECT_EQ(OnePage(Page({Str("OnAction", "ZUNEXCEPT.handlecontactform")}, {}))->GetOnAction(), &ContactStandIn);
    HandleContactFormProc = nullptr;
}

// A create handler may take and drop a counted reference: the page is held while its creation event runs.
TEST(NVAssistantPages, ACreateHandlerHoldingThePageBrieflyLeavesItAlive) {
    // Both OnAction names lead to NVTestHoldingAction: one by symbol, the other through
    // HandleContactFormProc.
    HandleContactFormProc = &NVTestHoldingAction;
    for (const char* onAction : {"NVAssistantTests.NVTestHoldingAction", "zunExcept.HandleContactForm"}) {
        SCOPED_TRACE(onAction);
        keptButton = nullptr;
        // Kept only once the page is known alive: a destroyed page must not be released again.
        auto* a = new TIntfPtr<INVAssistant>;
        CreateAssistant(L"T", {Page({Str("OnAction", onAction)}, {Obj("INVEdit", "E", {})})}, *a, nullptr);
        // keptButton is set only if the create handler ran.
        ASSERT_TRUE(keptButton) << "the create handler ran";
        // The item is reached through INVItemEx to read its FParent, which shows whether its page
        // still exists.
        const TNVItem* button = QueryIntf<INVItemEx>(keptButton.Get(), IID_INVItemEx)->GetTNVItem();
        ASSERT_NE(button->FParent, nullptr) << "the page was destroyed while it was being created";
        TIntfPtr<INVForm> form = (*a)->GetForms(0);
        EXPECT_EQ(button->FParent, Impl(form));
        // 3 buttons and the edit E, read in full after the handler ran.
        EXPECT_EQ(form->GetItemCount(), 4);
        EXPECT_TRUE(form->nvEdit(L"E"));
        // The button's reference is dropped before the assistant is deleted, as its page is gone
        // after that.
        keptButton = nullptr;
        delete a;
    }
    HandleContactFormProc = nullptr;
}

TEST(NVAssistantPages, Accessors) {
    const std::string first =
        Page({}, {Obj("INVEdit", "Memo", {Int8("Lines", 3)}), Obj("INVEdit", "Line", {}), Obj("INVLabel", "Lab", {})});
    const std::string second = "TPF0" + Obj("TNVForm", "testform", {});
    TIntfPtr<INVAssistant> a;
    int assistants = 0;
    // A captureless lambda cannot reach a local variable, so a static pointer carries the counter
    // to it.
    static int* counter;
    counter = &assistants;
    OnAssistantCreate = [](INVAssistant*, IZunInterface*) { ++*counter; };
    CreateAssistant(L"Old", {first, second}, a, nullptr);
    OnAssistantCreate = nullptr;
    // The create hook runs once for the assistant, not once per page.
    EXPECT_EQ(assistants, 1);
    ASSERT_EQ(a->GetFormCount(), 2);
    // Indexes past the end or below 0 give null instead of a page.
    EXPECT_FALSE(a->GetForms(2));
    EXPECT_FALSE(a->GetForms(-1));
    EXPECT_EQ(a->GetForm(L"TESTFORM"), a->GetForms(1));  // ignoring case, the last match
    a->SetTitle(L"New");
    EXPECT_EQ(a->GetForms(0)->GetTitle(), L"New");
    // SetTitle reaches every page of the assistant.
    EXPECT_EQ(a->GetForms(1)->GetTitle(), L"New");
    TIntfPtr<INVForm> f = a->GetForms(0);
    EXPECT_EQ(f->GetAssistant(), a);
    // Items are 0 to 5 here (3 buttons, Memo, Line, Lab), so 6 is out of range.
    EXPECT_FALSE(f->GetItem(6));
    EXPECT_TRUE(f->nvEdit(L"Memo"));
    EXPECT_FALSE(f->nvEdit(L"memo"));  // case-sensitive
    EXPECT_FALSE(f->nvEdit(L"Lab"));   // not an edit
    EXPECT_TRUE(f->nvButton(L"SkipBtn"));
    // The label has no caption, so its name stands in for it.
    EXPECT_EQ(f->nvLabel(L"Lab")->GetCaption(), L"Lab");
    TIntfPtr<INVEdit> memo = f->nvEdit(L"Memo"), line = f->nvEdit(L"Line");
    memo->SetOutputType(otOwnSection);
    line->SetOutputType(otOwnSection);
    EXPECT_EQ(memo->GetOutputType(), otOwnSection);
    EXPECT_EQ(line->GetOutputType(), otHeader);  // one line takes no own section
    // QueryInterface answers the item's own kind only.
    void* out = nullptr;
    // Item 3 is Memo, the first own item, and answers as an edit.
    EXPECT_EQ(f->GetItem(3)->QueryInterface(IID_INVEdit, &out), S_OK);
    // QueryInterface added a reference, which is given back here.
    static_cast<INVEdit*>(out)->Release();
    EXPECT_EQ(f->GetItem(3)->QueryInterface(IID_INVLabel, &out), E_NOINTERFACE);
    // Continue stays off while a required edit is empty, until its text and validity allow it.
    TNVForm* impl = Impl(f);
    // Memo and Line are required and empty, so Continue is forced off.
    impl->CheckContinueButton();
    EXPECT_TRUE(impl->MainButton(0)->FForceDisabled);
    memo->SetOptional(true);
    line->SetText(L"x");
    // With Memo optional and Line holding text, nothing holds Continue off any more.
    impl->CheckContinueButton();
    EXPECT_FALSE(impl->MainButton(0)->FForceDisabled);
    line->SetValid(false);
    // SetValid rechecks Continue by itself: no explicit CheckContinueButton call comes before this
    // check.
    EXPECT_TRUE(impl->MainButton(0)->FForceDisabled);
}

}  // namespace

namespace {

// ---- the window's boundary and early skip ------------------------------------------------------------------------

int helperCalls = 0;
// Counts timer ticks, which reach the handler as item events without an item.
int ticks = 0;
// Starts true, so the test only passes if the handler really saw a hidden page.
bool shownWhenSkipped = true;

TEST(NVAssistantWindow, ExceptionInAHandlerGoesToTheHelperAndThePageGoesOn) {
    helperCalls = 0;
    ticks = 0;
    NVHandleExceptionHelper = [] { ++helperCalls; };
    TIntfPtr<INVForm> f = OnePage(Page({Int8("Timer", 10)}, {}));
    // The first tick throws and the second presses Cancel; any later ticks before the press is
    // handled change nothing.
    f->SetOnAction([](INVForm* form, TNVAction action, INVItem* item, IZunInterface*) {
        if (action != nvaItemEvent || item)
            return;
        if (++ticks == 1)
            throw std::runtime_error("raised in a page handler");
        if (ticks == 2)
            PostMessageW(form->GetHandle(), WM_COMMAND, MAKEWPARAM(0, BN_CLICKED),
                         reinterpret_cast<LPARAM>(form->GetCancelButton()->GetHandle()));
    });
    // The exception went to the helper and the page kept running until Cancel ended it.
    EXPECT_EQ(f->ShowModal(nullptr), nvmCancel);
    EXPECT_EQ(helperCalls, 1);
    EXPECT_GE(ticks, 2);
    // The window is gone once ShowModal returns.
    EXPECT_FALSE(f->GetHandle());
    NVHandleExceptionHelper = nullptr;
}

TEST(NVAssistantWindow, PageSkippedWhileShowingIsNeverShown) {
    // The page skips itself when it is about to be shown, before it is ever visible.
    TIntfPtr<INVForm> f = OnePage(Page({}, {Obj("INVEdit", "E", {})}));
    f->SetOnAction([](INVForm* form, TNVAction action, INVItem*, IZunInterface*) {
        if (action == nvaFormShow) {
            shownWhenSkipped = IsWindowVisible(form->GetHandle()) != FALSE;
            form->Skip();
        }
    });
    HWND parent =
        CreateWindowExW(0, L"Static", L"Owner", WS_OVERLAPPED, 0, 0, 100, 50, nullptr, nullptr, nullptr, nullptr);
    ASSERT_TRUE(parent);
    EnableWindow(parent, FALSE);  // a parent disabled before stays so
    EXPECT_EQ(f->ShowModal(parent), nvmSkip);
    EXPECT_FALSE(shownWhenSkipped);
    // The parent was disabled before the page was shown, and it is still disabled after the skip.
    EXPECT_FALSE(IsWindowEnabled(parent));
    EXPECT_EQ(f->ShowModal(parent), nvmSkip);  // marked: nothing shown again
    DestroyWindow(parent);
}

// ---- how a page ends ---------------------------------------------------------------------------------------------

// What ends the first of two pages on its first tick (the second goes on with Continue).
enum TPageEnd { peContinue, peCancel, peCloseBox, peOwnerCloses, peDestroyed, peQuit, peNoWindow };

// Selects what EndFirstPage does on P1's first tick; each row of the table below sets it.
TPageEnd pageEnd = peContinue;
// The row's owner window, made fresh for each row.
HWND endOwner = nullptr;
std::vector<std::string> endEvents;  // shows and closes, with the result at the close
// Counts ticks across both pages of a row; reset for each row.
int endTicks = 0;

// The page is told which button was clicked by its window handle in lParam; the control id is 0.
void PressButton(INVForm* page, int index) {
    PostMessageW(page->GetHandle(), WM_COMMAND, MAKEWPARAM(0, BN_CLICKED),
                 reinterpret_cast<LPARAM>(page->GetItem(index)->GetHandle()));
}

// Runs on P1's first tick only, from RecordEnds.
void EndFirstPage(INVForm* page) {
    switch (pageEnd) {
        case peContinue:
            PressButton(page, 0);
            break;
        case peCancel:
            PressButton(page, 2);
            break;
        case peCloseBox:
            PostMessageW(page->GetHandle(), WM_CLOSE, 0, 0);
            break;
        case peOwnerCloses:  // a static window's default handling destroys it, and the page with it
            PostMessageW(endOwner, WM_CLOSE, 0, 0);
            break;
        case peDestroyed:
            DestroyWindow(page->GetHandle());
            break;
        case peQuit:
            // Posted in the test's own thread, which the page's loop runs in; exit code 7.
            PostQuitMessage(7);
            break;
        case peNoWindow:
            break;
    }
}

// The page handler of every row: it records shows and closes and drives the ticks.
void RecordEnds(INVForm* page, TNVAction action, INVItem* item, IZunInterface*) {
    const std::string name = EncodeUtf8(page->GetName());
    if (action == nvaFormShow)
        endEvents.push_back("show " + name);
    if (action == nvaFormClose)
        endEvents.push_back("close " + name + " " + std::to_string(page->GetModalResult()));
    // Only timer ticks, which come without an item, go on to the ending logic.
    if (action != nvaItemEvent || item)
        return;
    ++endTicks;
    if (endTicks > 500)  // a page that does not end: cancelled, so that the test goes on
        PostMessageW(page->GetHandle(), WM_CLOSE, 0, 0);
    else if (page->GetName() != L"P1")
        PressButton(page, 0);
    else if (endTicks == 1)
        EndFirstPage(page);
}

// Every way of ending P1 other than Continue gives Cancel for P1 and for the assistant, and P1
// closes once.
TEST(NVAssistantWindow, APageEndedWithoutContinueOrSkipIsCancelAndClosesOnce) {
    const std::vector<std::string> cancelled = {"show P1", "close P1 3"};
    const struct {
        const char* what;
        TPageEnd end;
        std::vector<std::string> events;
        TNVModalResult first, assistant;
    } rows[] = {
        {"Continue", peContinue, {"show P1", "close P1 1", "show P2", "close P2 1"}, nvmOk, nvmOk},
        {"Cancel", peCancel, cancelled, nvmCancel, nvmCancel},
        {"the close box", peCloseBox, cancelled, nvmCancel, nvmCancel},
        {"the owner destroys itself", peOwnerCloses, cancelled, nvmCancel, nvmCancel},
        {"its window destroyed by its thread", peDestroyed, cancelled, nvmCancel, nvmCancel},
        {"a quit message", peQuit, cancelled, nvmCancel, nvmCancel},
        {"its window cannot be made (the owner is gone)", peNoWindow, {}, nvmCancel, nvmCancel},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        pageEnd = row.end;
        endEvents.clear();
        endTicks = 0;
        // Each row gets a new owner, as some rows destroy it.
        endOwner =
            CreateWindowExW(0, L"Static", L"Owner", WS_OVERLAPPED, 0, 0, 100, 50, nullptr, nullptr, nullptr, nullptr);
        ASSERT_TRUE(endOwner);
        // With its owner destroyed beforehand, the page window cannot be made: no events, and the
        // result is Cancel.
        if (row.end == peNoWindow)
            DestroyWindow(endOwner);
        TIntfPtr<INVAssistant> a;
        CreateAssistant(
            L"T",
            {"TPF0" + Obj("TNVForm", "P1", {Int8("Timer", 10)}), "TPF0" + Obj("TNVForm", "P2", {Int8("Timer", 10)})}, a,
            nullptr);
        // The assistant's handler reaches both pages, so RecordEnds sees P1 and P2.
        a->SetOnAction(&RecordEnds);
        EXPECT_EQ(a->ShowModal(endOwner), row.assistant);
        EXPECT_EQ(a->GetForms(0)->GetModalResult(), row.first);
        EXPECT_EQ(endEvents, row.events);
        // The first page's window is gone after the walk, whichever way it ended.
        EXPECT_FALSE(a->GetForms(0)->GetHandle());
        MSG quit;
        // Only the quit row leaves a WM_QUIT behind; removing it here also keeps it from ending
        // the next row's loop.
        EXPECT_EQ(PeekMessageW(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE) != FALSE, row.end == peQuit)
            << "a quit message stays posted for the loop that owns it";
        // The owner may already have destroyed itself in the owner-closes row.
        if (IsWindow(endOwner))
            DestroyWindow(endOwner);
    }
}

}  // namespace
