// The two editions side by side: Talvesk's window without switches, and files passed between the programs.
// One instance of each program serves the whole suite.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "EditorSession.h"
#include "MainFormIds.h"

namespace {

using Gui::TEditorSession;

// The sessions are static, created once for the suite, so each test starts from the state the
// previous test left and resets the documents it depends on.
class Editions : public ::testing::Test {
  public:
    static void SetUpTestSuite() {
        velmora_ = std::make_unique<TEditorSession>("Velmora");
        talvesk_ = std::make_unique<TEditorSession>("Talvesk");
    }
    static void TearDownTestSuite() {
        // Resetting the pointers runs the session destructors, which drop the remote tree reader
        // before the process is closed.
        velmora_.reset();
        talvesk_.reset();
    }

  protected:
    void SetUp() override {
        // A program that failed to start was already reported by the session constructor;
        // asserting here stops every test early instead of using a session that has no tree.
        ASSERT_TRUE(velmora_ && velmora_->Started());
        ASSERT_TRUE(talvesk_ && talvesk_->Started());
    }
    static std::string Dir() { return Gui::WorkDir("editions"); }

    // Every row caption of the tree with its bold state, "Group/Row*" for a bold row.
    static std::vector<std::string> Rows(TEditorSession& app) {
        // Walks only two levels, each root and its direct children, so row "Okay" under root
        // "Glyph Support" becomes "Glyph Support/Okay", or "Glyph Support/Okay*" when bold.
        std::vector<std::string> rows;
        Gui::TRemoteTree& tree = app.Tree();
        for (HTREEITEM group = tree.Root(); group; group = tree.Sibling(group))
            for (HTREEITEM row = tree.Child(group); row; row = tree.Sibling(row))
                rows.push_back(tree.Text(group) + "/" + tree.Text(row) + (tree.Bold(row) ? "*" : ""));
        return rows;
    }

    // The other program refuses the file: an empty, untitled document (the typed text is gone).
    static void ExpectRefused(TEditorSession& app, const std::string& file) {
        // Reset leaves an untitled document before the text is typed, so the checks after the load
        // show that the refusal cleared the typed text.
        ASSERT_TRUE(app.Reset());
        ASSERT_TRUE(app.Select("General/Company name"));
        ASSERT_TRUE(app.Type(IDC_EDITTEXT, "typed before"));
        // With refused set, Load waits for the caption to return to "Untitled" instead of naming
        // the file.
        ASSERT_TRUE(app.Load(file, true)) << file;
        EXPECT_EQ(app.Text(IDC_EDITTEXT), "") << file;
        EXPECT_FALSE(app.Bold("General/Company name")) << file;
        EXPECT_FALSE(app.Enabled(IDC_BUTTONSAVE)) << file;
        EXPECT_FALSE(app.Enabled(IDC_BUTTONSETCURRENTTODRIVER)) << file;
    }

    static std::unique_ptr<TEditorSession> velmora_;
    static std::unique_ptr<TEditorSession> talvesk_;
};

std::unique_ptr<TEditorSession> Editions::velmora_;
std::unique_ptr<TEditorSession> Editions::talvesk_;

TEST_F(Editions, TalveskShowsTheSecondProductWithoutSwitches) {
    TEditorSession& app = *talvesk_;
    // Checked before this test's first Select; because the session is shared, an earlier test in
    // the suite may already have selected a row.
    EXPECT_FALSE(app.Shown(IDC_CHECKBOXDISABLE)) << "shown before the first selection";
    ASSERT_TRUE(app.Reset());
    EXPECT_EQ(app.Caption(), "Quorvane International Branding File Editor - [Untitled]");
    std::vector<std::string> groups;
    for (HTREEITEM g = app.Tree().Root(); g; g = app.Tree().Sibling(g))
        groups.push_back(app.Tree().Text(g));
    EXPECT_EQ(groups, (std::vector<std::string>{"General", "Brelvan", "Glyph Support", "Device Driver"}));

    std::vector<std::string> product;
    for (HTREEITEM row = app.Tree().Child(app.Tree().Find("Brelvan")); row; row = app.Tree().Sibling(row))
        product.push_back(app.Tree().Text(row));
    EXPECT_EQ(product, (std::vector<std::string>{"Product name", "Startup Image", "Left Toolbar Logo",
                                                 "Right Toolbar Logo", "Right Toolbar Logo Sample"}));
    // The four groups together hold 236 rows; the second term matches the five product rows just
    // checked.
    EXPECT_EQ(Rows(app).size(), 5u + 5u + 220u + 6u);

    const struct {
        std::string path;
        std::string help;
    } helps[] = {
        {"General/Company name", "Company name, e.g. Quorvane International."},
        {"General/Company name (full)", "Full company name, e.g. Quorvane International GmbH."},
        {"General/Country name", "Country name (e.g. United States of America)."},
        {"Brelvan/Product name", "Product name. Default value: \"Brelvan\"."},
    };
    // Each selected row must set its help text while the disable checkbox stays hidden in this
    // edition.
    for (const auto& h : helps) {
        ASSERT_TRUE(app.Select(h.path));
        EXPECT_EQ(app.Text(IDC_MEMOHELP), h.help);
        EXPECT_FALSE(app.Shown(IDC_CHECKBOXDISABLE)) << h.path;
    }
    EXPECT_EQ(app.Text(IDC_LABEL1), "Varnosk:");
}

TEST_F(Editions, EachEditionRefusesTheOthersProductFiles) {
    // Written by Talvesk with its product name: refused by Velmora.
    const std::string brelvan = Dir() + "\\talvesk-product.qbx";
    // Each file is written from a reset, untitled document, so SaveAs goes through the save dialog
    // and the file holds only the typed value.
    ASSERT_TRUE(talvesk_->Reset());
    ASSERT_TRUE(talvesk_->Select("Brelvan/Product name"));
    ASSERT_TRUE(talvesk_->Type(IDC_EDITTEXT, "Brelvan Pro"));
    ASSERT_TRUE(talvesk_->SaveAs(brelvan));
    ExpectRefused(*velmora_, brelvan);

    // Written by Velmora with its product name, or with a switch set: refused by Talvesk.
    const std::string varnosk = Dir() + "\\velmora-product.qbx";
    ASSERT_TRUE(velmora_->Reset());
    ASSERT_TRUE(velmora_->Select("Varnosk/Product name"));
    ASSERT_TRUE(velmora_->Type(IDC_EDITTEXT, "Varnosk Pro"));
    ASSERT_TRUE(velmora_->SaveAs(varnosk));
    ExpectRefused(*talvesk_, varnosk);

    const std::string withSwitch = Dir() + "\\velmora-switch.qbx";
    ASSERT_TRUE(velmora_->Reset());
    ASSERT_TRUE(velmora_->Select("General/Company name"));
    ASSERT_TRUE(velmora_->Type(IDC_EDITTEXT, "Switched"));
    ASSERT_TRUE(velmora_->Select("Varnosk/Disable Version"));
    // BM_CLICK is sent, so the checkbox has handled the click when the call returns; the row's
    // bold state is still polled rather than read once.
    SendMessageA(velmora_->Control(IDC_CHECKBOXDISABLE), BM_CLICK, 0, 0);
    ASSERT_TRUE(Gui::WaitUntil([&] { return velmora_->Bold("Varnosk/Disable Version"); }));
    ASSERT_TRUE(velmora_->SaveAs(withSwitch));
    ExpectRefused(*talvesk_, withSwitch);
}

TEST_F(Editions, SharedTagsLoadTheSameInBoth) {
    // Company name, two built-in glyphs and a loaded one, written by Velmora.
    const std::string shared = Dir() + "\\shared.qbx";
    ASSERT_TRUE(velmora_->Reset());
    ASSERT_TRUE(velmora_->Select("General/Company name"));
    ASSERT_TRUE(velmora_->Type(IDC_EDITTEXT, "Shared Co"));
    // Two built-in glyphs come from the default button and a third from a 20x10 bitmap, which
    // together with the company name gives the four bold rows counted below.
    for (const char* glyph : {"Glyph Support/Okay", "Glyph Support/Key Dark Blue"}) {
        ASSERT_TRUE(velmora_->Select(glyph));
        velmora_->Click(IDC_BITBTNDEFAULT);
        ASSERT_TRUE(Gui::WaitUntil([&] { return velmora_->Bold(glyph); })) << glyph;
    }
    ASSERT_TRUE(velmora_->Select("Glyph Support/Key"));
    ASSERT_TRUE(velmora_->LoadPicture(Gui::WorkDir("pictures") + "\\sizes\\20x10.bmp"));
    ASSERT_TRUE(Gui::WaitUntil([&] { return velmora_->Bold("Glyph Support/Key"); }));
    ASSERT_TRUE(velmora_->SaveAs(shared));
    const std::vector<uint8_t> written = Gui::ReadFileBytes(shared);

    const std::string copy = Dir() + "\\shared-talvesk.qbx";
    // A byte-for-byte copy under another name lets each program hold its own file, and keeps
    // `written` as the reference for the second program's save.
    Gui::WriteFileBytes(copy, written);
    ASSERT_TRUE(velmora_->Load(shared));
    ASSERT_TRUE(talvesk_->Load(copy));

    // rfind with position 0 only matches at the start, so this drops exactly the rows of the two
    // product groups, whose contents differ between editions.
    auto withoutProductGroup = [](std::vector<std::string> rows) {
        std::vector<std::string> kept;
        for (const std::string& row : rows)
            if (row.rfind("Varnosk/", 0) != 0 && row.rfind("Brelvan/", 0) != 0)
                kept.push_back(row);
        return kept;
    };
    std::vector<std::string> inVelmora = withoutProductGroup(Rows(*velmora_));
    std::vector<std::string> inTalvesk = withoutProductGroup(Rows(*talvesk_));
    EXPECT_EQ(inVelmora, inTalvesk);
    size_t bold = 0;
    for (const std::string& row : inTalvesk)
        bold += row.back() == '*';
    EXPECT_EQ(bold, 4u) << "Company name and three glyphs";
    for (TEditorSession* app : {velmora_.get(), talvesk_.get()}) {
        ASSERT_TRUE(app->Select("General/Company name"));
        EXPECT_EQ(app->Text(IDC_EDITTEXT), "Shared Co") << app->Program();
    }

    // Talvesk writes the same bytes again.
    ASSERT_TRUE(talvesk_->Type(IDC_EDITTEXT, "changed"));
    ASSERT_TRUE(talvesk_->Type(IDC_EDITTEXT, "Shared Co"));
    // The document is titled after the load, so the save button writes straight to the file and
    // only the caption is awaited.
    talvesk_->Click(IDC_BUTTONSAVE);
    ASSERT_TRUE(talvesk_->WaitForCaption(talvesk_->CaptionBase() + " - [" + copy + "]"));
    EXPECT_EQ(Gui::ReadFileBytes(copy), written);
}

}  // namespace
