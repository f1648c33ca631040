/*
 * Builds the editor window and routes its events to one TBrandingFile document. The tree lists tag
 * groups and their items. Selecting an item shows its value in the text panel or the image panel
 * and points one of the Current* pointers at the document's slot, and the edit, check box and
 * image handlers write through that pointer. Edits go through SetModified, which refreshes the
 * caption and the enabled state. EnableControls also re-bolds the tree nodes from the document, so
 * bold marks tags that have a value. The file name is empty for an untitled document.
 */
#include "MainForm.h"

#include <algorithm>
#include <cstdio>

#include "Fileworks.h"
#include "GlyphSupport.h"
#include "MainFormIds.h"
#include "Reusable/CommonReuse.h"
#include "Reusable/Edition.h"
#include "Runtime/Application.h"
#include "Runtime/Cursor.h"
#include "Runtime/Exceptions.h"
#include "Runtime/Registry.h"
#include "Runtime/WholeFile.h"

namespace {

// Background colour of the tree, the two panels and the help memo.
const COLORREF CREAM = RGB(255, 251, 240);
const char NO_IMAGE_CAPTION[] = "No image assigned. Default one will be used. Double-click to load an image.";
// Branding file name looked for in the folder derived from the installed program's InstallDir
// value; see LoadPredefinedNames.
const char QV_FILE_NAME[] = "QVVarnosk.qbx";
const char NOT_SPECIFIED[] = "<not specified>";
// Pairs of caption and pattern separated by '|'; a FilterIndex of 2 in the dialogs picks the
// second pair.
const char BRANDING_FILTER[] = "All files (*.*)|*.*|Quorvane branding files (*.qbx)|*.qbx";
const char PICTURE_FILTER[] = "All files (*.*)|*.*|Bitmap files (*.bmp)|*.bmp";
// Key under HKEY_LOCAL_MACHINE where ButtonSetCurrentToDriverClick registers the current
// document's name.
const char DRIVER_KEY[] = "SOFTWARE\\Quorvane\\Driver";
const char DRIVER_VALUE[] = "Branding file";

// Gives the tree icon for an item kind; any kind other than the three listed gets the empty icon.
int ImageIndexOf(TTreeItemKind kind) {
    switch (kind) {
        case tikText:
            return IMGLIST_TEXT;
        case tikImage:
            return IMGLIST_IMAGE;
        case tikBoolean:
            return IMGLIST_BOOL;
    }
    return IMGLIST_EMPTY;
}

}  // namespace

// An empty name shows as Untitled, and names longer than MAX_NAME_LENGTH keep only their last 80
// characters after "...". " *" marks unsaved changes, so base "Editor" with "a.qbx", modified,
// gives "Editor - [a.qbx *]".
std::string HeaderText(const std::string& captionBase, const std::string& fileName, bool modified) {
    std::string name = fileName.empty() ? std::string("Untitled") : fileName;
    if (name.size() > MAX_NAME_LENGTH)
        name = "..." + name.substr(name.size() - MAX_NAME_LENGTH);
    if (modified)
        name += " *";
    return captionBase + std::string(" - [") + name + "]";
}

TMainForm::TMainForm() {
    Create({.ClassName = MAINFORM_CLASS,
            .Caption = Edition().CaptionBase,
            .ClientWidth = 712,
            .ClientHeight = 496,
            .Color = RGB(255, 255, 255)});
    CreateControls();
    // The document must exist before FormCreate, because FillInTree asks it which tags to bold.
    BrandingFile = std::make_unique<TBrandingFile>();
    FormCreate();
}

TMainForm::~TMainForm() = default;

void TMainForm::CreateControls() {
    TreeView1.Create(this, {.Left = 8, .Top = 8, .Width = 185, .Height = 393, .Id = IDC_TREEVIEW1, .Color = CREAM});
    TBitmap icons;
    if (icons.LoadFromResourceName(GetModuleHandleA(nullptr), "TREEICONS")) {
        // The pixel at the strip's bottom-left corner is used as the transparent colour for every
        // icon.
        ImageList1.AddMasked(icons, icons.GetPixel(0, icons.Height() - 1));
    }
    TreeView1.SetImages(ImageList1);
    TreeView1.SetIndent(19);
    // Each change of selection redraws the panels through TreeView1Change.
    TreeView1.OnChange = [this](HTREEITEM node) { TreeView1Change(node); };

    // The text panel.
    PanelText.Create(this, {.Left = 200, .Top = 8, .Width = 505, .Height = 305, .Id = IDC_PANELTEXT, .Color = CREAM});
    LabelText.Create(&PanelText, {.Left = 8, .Top = 8, .Caption = "Text:", .Id = IDC_LABELTEXT});
    EditText.Create(&PanelText, {.Left = 8, .Top = 24, .Width = 489, .Id = IDC_EDITTEXT});
    EditText.OnChange = [this] { EditTextChange(); };
    // The edition without switches never shows the box, not even before the first selection.
    CheckBoxDisable.Create(&PanelText, {.Left = 8,
                                        .Top = 48,
                                        .Width = 97,
                                        .Height = 17,
                                        .Caption = "Disable",
                                        .Id = IDC_CHECKBOXDISABLE,
                                        .Visible = Edition().HasSwitches});
    CheckBoxDisable.OnClick = [this] { CheckBoxDisableClick(); };
    LabelLeft.Create(&PanelText, {.Left = 8, .Top = 67, .Caption = "Left:", .Id = IDC_LABELLEFT});
    EditLeft.Create(&PanelText, {.Left = 32, .Top = 64, .Width = 49, .Caption = "0", .Id = IDC_EDITLEFT});
    // Bound to EditLeft, with a range of 0 to 10000.
    UpDown1.Create(&PanelText, {.Left = 81, .Top = 64, .Id = IDC_UPDOWN1}, EditLeft, 0, 10000);
    EditLeft.OnChange = [this] { EditLeftChange(); };
    LabelTop.Create(&PanelText, {.Left = 112, .Top = 72, .Caption = "Top:", .Id = IDC_LABELTOP});
    EditTop.Create(&PanelText, {.Left = 136, .Top = 64, .Width = 49, .Caption = "0", .Id = IDC_EDITTOP});
    UpDown2.Create(&PanelText, {.Left = 185, .Top = 64, .Id = IDC_UPDOWN2}, EditTop, 0, 10000);
    EditTop.OnChange = [this] { EditTopChange(); };

    // The image panel: the buttons first, so that they lie above the picture that fills the panel.
    PopUpClear = &PopupMenu1.Add("Clear", [this] { BitBtnClearClick(); });
    PopUpDefault = &PopupMenu1.Add("Default", [this] { BitBtnDefaultClick(); });
    Load1 = &PopupMenu1.Add("Load", [this] { Image1DblClick(); });
    PopUpSave = &PopupMenu1.Add("Save", [this] { BitBtnSaveClick(); });
    PanelImage.Create(
        this,
        {.Left = 200, .Top = 8, .Width = 505, .Height = 329, .Id = IDC_PANELIMAGE, .Visible = false, .Color = CREAM});
    // The panel's context menu.
    PanelImage.PopupMenu = &PopupMenu1;
    BitBtnClear.Create(&PanelImage,
                       {.Left = 8, .Top = 304, .Width = 75, .Height = 25, .Caption = "Clear", .Id = IDC_BITBTNCLEAR});
    BitBtnClear.OnClick = [this] { BitBtnClearClick(); };
    BitBtnDefault.Create(
        &PanelImage,
        {.Left = 96, .Top = 304, .Width = 75, .Height = 25, .Caption = "Default", .Id = IDC_BITBTNDEFAULT});
    BitBtnDefault.OnClick = [this] { BitBtnDefaultClick(); };
    BitBtnSave.Create(&PanelImage,
                      {.Left = 192, .Top = 304, .Width = 75, .Height = 25, .Caption = "Save", .Id = IDC_BITBTNSAVE});
    BitBtnSave.OnClick = [this] { BitBtnSaveClick(); };
    Image1.Create(&PanelImage, {.Left = 2, .Top = 2, .Width = 501, .Height = 325, .Id = IDC_IMAGE1});
    Image1.OnDblClick = [this] { Image1DblClick(); };

    MemoHelp.Create(this, {.Left = 200,
                           .Top = 344,
                           .Width = 505,
                           .Height = 57,
                           .Caption = "This is the help text for currently selected item.",
                           .Id = IDC_MEMOHELP,
                           .Color = CREAM});

    // The predefined location: its controls first, the frame behind them.
    Label1.Create(this, {.Left = 16, .Top = 429, .Caption = "Varnosk:", .Id = IDC_LABEL1});
    // Read-only: it only shows the predefined path, which LoadPredefinedNames fills in.
    EditQVFileName.Create(this, {.Left = 72, .Top = 425, .Width = 497, .Id = IDC_EDITQVFILENAME, .ReadOnly = true});
    ButtonLoadQVFile.Create(
        this, {.Left = 584, .Top = 423, .Width = 75, .Height = 25, .Caption = "Load", .Id = IDC_BUTTONLOADQVFILE});
    ButtonLoadQVFile.OnClick = [this] { ButtonLoadQVFileClick(); };
    GroupBox1.Create(this, {.Left = 8,
                            .Top = 408,
                            .Width = 697,
                            .Height = 49,
                            .Caption = " Predefined file locations ",
                            .Id = IDC_GROUPBOX1});

    ButtonLoad.Create(this,
                      {.Left = 8, .Top = 464, .Width = 75, .Height = 25, .Caption = "Load...", .Id = IDC_BUTTONLOAD});
    ButtonLoad.OnClick = [this] { ButtonLoadClick(); };
    ButtonSave.Create(this,
                      {.Left = 88, .Top = 464, .Width = 75, .Height = 25, .Caption = "Save", .Id = IDC_BUTTONSAVE});
    ButtonSave.OnClick = [this] { ButtonSaveClick(); };
    ButtonSetCurrentToDriver.Create(this, {.Left = 200,
                                           .Top = 464,
                                           .Width = 137,
                                           .Height = 25,
                                           .Caption = "Set current to driver",
                                           .Id = IDC_BUTTONSETCURRENTTODRIVER});
    ButtonSetCurrentToDriver.OnClick = [this] { ButtonSetCurrentToDriverClick(); };
    ButtonExit.Create(this,
                      {.Left = 630, .Top = 464, .Width = 75, .Height = 25, .Caption = "&Close", .Id = IDC_BUTTONEXIT});
    ButtonExit.OnClick = [this] { Close(); };  // at once, without asking about unsaved changes

    // The open and save dialogs default to the .qbx extension. Opening needs an existing path and
    // file; saving asks before it overwrites a file.
    OpenDialog1.DefaultExt = "qbx";
    OpenDialog1.Filter = BRANDING_FILTER;
    OpenDialog1.FilterIndex = 2;
    OpenDialog1.Options = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST | OFN_HIDEREADONLY | OFN_ENABLESIZING;
    SaveDialog1.DefaultExt = "qbx";
    SaveDialog1.Filter = BRANDING_FILTER;
    SaveDialog1.FilterIndex = 2;
    SaveDialog1.Options = OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_ENABLESIZING;
    OpenPictureDialog1.DefaultExt = "bmp";
    OpenPictureDialog1.Filter = PICTURE_FILTER;
    OpenPictureDialog1.FilterIndex = 2;
    OpenPictureDialog1.Options = OFN_FILEMUSTEXIST | OFN_HIDEREADONLY | OFN_ENABLESIZING;
}

// Order matters here: LoadPredefinedNames sets the enabled state of the QV edit, which
// EnableControls then copies to its Load button.
void TMainForm::FormCreate() {
    SetText(Edition().CaptionBase);
    LoadGlyph(ButtonLoad, "IDB_INTERN_OPEN");
    LoadGlyph(ButtonLoadQVFile, "IDB_INTERN_OPEN");
    LoadGlyph(ButtonSave, "IDB_INTERN_SAVE");
    FillInTree();
    // Starts untitled and unmodified, so UpdateHeader below shows "Untitled".
    BrandingFileName.clear();
    Modified = false;
    LoadPredefinedNames();
    UpdateHeader();
    EnableControls();
}

// Group nodes carry no data, and TreeView1Change and RefreshAllNodes use that to tell them from
// tag items. Each group is expanded after its items are added.
void TMainForm::FillInTree() {
    TreeView1.Clear();
    for (const TTreeGroup& group : TreeGroups()) {
        HTREEITEM node = TreeView1.AddChild(nullptr, group.Caption, nullptr, IMGLIST_DIR);
        for (const TTreeItem& item : *group.Items)
            AddTreeItem(node, &item);
        TreeView1.Expand(node);
    }
    // Scrolls the view back to the first root node.
    TreeView1.SetTopItem(TreeView1.Root());
}

// Stores the item pointer as the node's data, so the item must outlive the tree. The node starts
// bold when the document already has a value for its tag.
void TMainForm::AddTreeItem(HTREEITEM ParentNode, PTreeItem Item) {
    HTREEITEM node = TreeView1.AddChild(ParentNode, Item->ItemText, Item, ImageIndexOf(Item->Kind));
    if (BrandingFile->IsTagUsed(Item->TagName))
        BoldTreeNode(node, true);
}

// A null node, such as an empty selection, is ignored.
void TMainForm::BoldTreeNode(HTREEITEM treeNode, bool Value) {
    if (treeNode)
        TreeView1.SetBold(treeNode, Value);
}

void TMainForm::RefreshAllNodes() {
    // Visits the nodes from Root through Next and re-bolds each tag item from the document,
    // skipping group nodes.
    for (HTREEITEM node = TreeView1.Root(); node; node = TreeView1.Next(node)) {
        if (auto item = static_cast<PTreeItem>(TreeView1.Data(node))) {
            BoldTreeNode(node, BrandingFile->IsTagUsed(item->TagName));
        }
    }
}

// Returns the selected node's tag item; a group node gives null.
PTreeItem TMainForm::SelectedItem() const {
    return static_cast<PTreeItem>(TreeView1.Data(TreeView1.Selected()));
}

// The Current* pointers are cleared first, so change handlers fired while the controls are being
// filled find nothing to write to.
void TMainForm::TreeView1Change(HTREEITEM Node) {
    CurrentImage = nullptr;
    CurrentString = nullptr;
    CurrentBoolean = nullptr;
    if (!Node)
        return;
    auto item = static_cast<PTreeItem>(TreeView1.Data(Node));
    // A group node passes the selection on to its first child, so the panels show that item
    // instead.
    if (!item) {
        if (HTREEITEM child = TreeView1.FirstChild(Node))
            TreeView1.SelectItem(child);
        return;
    }
    MemoHelp.SetText(item->HelpText);

    switch (item->Kind) {
        case tikImage: {
            PanelImage.SetVisible(true);
            PanelText.SetVisible(false);
            CurrentImage = BrandingFile->GetImage(item->TagName);
            // The description's size is added to the help text, for example "Image size: 166x64"
            // for a 166x64 tag.
            CurrentImageDescription = GetBrandingImageDescription(item->TagName);
            std::string help = MemoHelp.Text();
            if (!help.empty())
                help += "\r\n";
            if (CurrentImageDescription) {
                char size[64];
                std::snprintf(size, sizeof size, "Image size: %dx%d", static_cast<int>(CurrentImageDescription->Width),
                              static_cast<int>(CurrentImageDescription->Height));
                help += size;
            }
            MemoHelp.SetText(help);
            // Clear and Save are offered only when the slot holds a bitmap; Default stays
            // available.
            bool assigned = CurrentImage && CurrentImage->Image;
            if (assigned) {
                PanelImage.SetText("");
                Image1.SetPicture(*CurrentImage->Image);
            } else {
                PanelImage.SetText(NO_IMAGE_CAPTION);
                Image1.Clear();
            }
            BitBtnClear.SetVisible(assigned);
            BitBtnSave.SetVisible(assigned);
            PopUpClear->SetEnabled(assigned);
            PopUpSave->SetEnabled(assigned);
            break;
        }
        case tikText: {
            PanelText.SetVisible(true);
            PanelImage.SetVisible(false);
            // GetString raises for a tag it does not know, so the item's tag must be in the string
            // table.
            PBrandingString value = BrandingFile->GetString(item->TagName);
            CurrentStringDescription = GetBrandingStringDescription(item->TagName);
            // Each row of controls is shown only when allowed: the text row needs both a slot and
            // a description, and the Left and Top rows also need ChangeLeft or ChangeTop.
            bool text = value && CurrentStringDescription;
            bool left = text && CurrentStringDescription->ChangeLeft;
            bool top = text && CurrentStringDescription->ChangeTop;
            // The check box is for boolean items only.
            CheckBoxDisable.SetVisible(false);
            for (TWindow* control : {static_cast<TWindow*>(&LabelText), static_cast<TWindow*>(&EditText)}) {
                control->SetEnabled(text);
                control->SetVisible(text);
            }
            for (TWindow* control : {static_cast<TWindow*>(&LabelLeft), static_cast<TWindow*>(&EditLeft),
                                     static_cast<TWindow*>(&UpDown1)}) {
                control->SetEnabled(left);
                control->SetVisible(left);
            }
            for (TWindow* control :
                 {static_cast<TWindow*>(&LabelTop), static_cast<TWindow*>(&EditTop), static_cast<TWindow*>(&UpDown2)}) {
                control->SetEnabled(top);
                control->SetVisible(top);
            }
            if (value) {
                EditText.SetText(value->Text);
                EditLeft.SetText(std::to_string(value->Left));
                EditTop.SetText(std::to_string(value->Top));
            }
            CurrentString = value;  // only now: filling the edits is not editing
            break;
        }
        case tikBoolean: {
            PanelText.SetVisible(true);
            PanelImage.SetVisible(false);
            // GetBoolean gives null in an edition without switches; the box is then left as it was
            // and shown unchecked.
            PBrandingBoolean value = BrandingFile->GetBoolean(item->TagName);
            CurrentBooleanDescription = GetBrandingBooleanDescription(item->TagName);
            if (value && CurrentBooleanDescription) {
                CheckBoxDisable.SetEnabled(true);
                CheckBoxDisable.SetVisible(true);
            }
            for (TWindow* control :
                 {static_cast<TWindow*>(&LabelText), static_cast<TWindow*>(&EditText),
                  static_cast<TWindow*>(&LabelLeft), static_cast<TWindow*>(&EditLeft), static_cast<TWindow*>(&UpDown1),
                  static_cast<TWindow*>(&LabelTop), static_cast<TWindow*>(&EditTop), static_cast<TWindow*>(&UpDown2)}) {
                control->SetVisible(false);
            }
            CheckBoxDisable.SetChecked(value && value->Value);
            CurrentBoolean = value;  // only now: showing the value is not editing
            break;
        }
        // Any other kind hides both panels.
        default:
            PanelText.SetVisible(false);
            PanelImage.SetVisible(false);
            break;
    }
}

// Writes straight into the document's slot. The node stays bold while the text is non-empty, the
// same rule IsStringTagUsed applies.
void TMainForm::EditTextChange() {
    if (!CurrentString)
        return;
    CurrentString->Text = EditText.Text();
    SetModified(true);
    BoldTreeNode(TreeView1.Selected(), !CurrentString->Text.empty());
}

// Left alone does not make a tag used, so the node's bold state is taken from the document instead
// of being set.
void TMainForm::EditLeftChange() {
    if (!CurrentString)
        return;
    CurrentString->Left = _atoi(EditLeft.Text());
    SetModified(true);
    if (PTreeItem item = SelectedItem())
        BoldTreeNode(TreeView1.Selected(), BrandingFile->IsTagUsed(item->TagName));
}

void TMainForm::EditTopChange() {
    if (!CurrentString)
        return;
    CurrentString->Top = _atoi(EditTop.Text());
    SetModified(true);
    if (PTreeItem item = SelectedItem())
        BoldTreeNode(TreeView1.Selected(), BrandingFile->IsTagUsed(item->TagName));
}

// The node's bold state follows the checked state, as IsBooleanTagUsed does.
void TMainForm::CheckBoxDisableClick() {
    if (!CurrentBoolean)
        return;
    CurrentBoolean->Value = CheckBoxDisable.Checked();
    SetModified(true);
    BoldTreeNode(TreeView1.Selected(), CurrentBoolean->Value);
}

// Returns at once when nothing changes, so a caller that also needs the caption or the controls
// refreshed must call UpdateHeader and EnableControls itself.
void TMainForm::SetModified(bool AModified) {
    if (AModified == Modified)
        return;
    Modified = AModified;
    UpdateHeader();
    EnableControls();
}

void TMainForm::UpdateHeader() {
    SetText(HeaderText(Edition().CaptionBase, BrandingFileName, Modified));
}

// Save needs unsaved changes, the predefined Load needs a known path, and the driver button needs
// a document name; then every tag node is re-bolded.
void TMainForm::EnableControls() {
    ButtonSave.SetEnabled(Modified);
    ButtonLoadQVFile.SetEnabled(EditQVFileName.Enabled());
    ButtonSetCurrentToDriver.SetEnabled(!BrandingFileName.empty());
    RefreshAllNodes();
}

bool TMainForm::LoadFile(TWindow* Sender, const std::string& FileName) {
    THourglass wait;
    bool loaded = false;
    try {
        loaded = BrandingFile->Load(FileName);
    } catch (...) {
        // A malformed file raises part way: never leave its partial contents under the previous file's name,
        // where the next save would overwrite that file with them.
        BrandingFileName.clear();
        BrandingFile->Clear();
        TreeView1Change(TreeView1.Selected());
        // SetModified may return early, hence the explicit EnableControls and UpdateHeader after
        // it; the exception then goes on to the caller.
        SetModified(false);
        EnableControls();
        UpdateHeader();
        throw;
    }
    // On failure, Load has already cleared the document; dropping the name as well leaves an empty
    // untitled document.
    if (loaded) {
        BrandingFileName = FileName;
        RefreshAllNodes();
    } else {
        BrandingFileName.clear();
        BrandingFile->Clear();
    }
    TreeView1Change(TreeView1.Selected());
    // The modified mark follows the document's DoneConverting flag.
    SetModified(BrandingFile->DoneConverting);
    EnableControls();
    UpdateHeader();
    return loaded;
}

// A cancelled dialog loads nothing; a failed load leaves an empty untitled document.
void TMainForm::ButtonLoadClick() {
    if (OpenDialog1.Execute(this))
        LoadFile(this, OpenDialog1.FileName);
}

void TMainForm::ButtonSaveClick() {
    // The previous name is kept so that a chosen name can be dropped again when the write fails.
    const std::string previousName = BrandingFileName;
    bool chosen = false;
    if (BrandingFileName.empty()) {
        if (SaveDialog1.Execute(this)) {
            BrandingFileName = SaveDialog1.FileName;
            chosen = true;
            // The caption shows the chosen name while the write runs.
            UpdateHeader();
        }
    }
    // An untitled document with the dialog cancelled: nothing is saved.
    if (BrandingFileName.empty())
        return;
    // A copy, because dropChosenName resets BrandingFileName before the message that names the
    // file.
    const std::string fileName = BrandingFileName;
    // A name just chosen that nothing was written to (the write replaces the file whole or not at all) is not
    // the document's: the caption and the driver registration go back to the previous name.
    auto dropChosenName = [&] {
        if (!chosen)
            return;
        BrandingFileName = previousName;
        UpdateHeader();
        EnableControls();
    };
    try {
        THourglass wait;
        BrandingFile->Save(fileName);
    } catch (const Exception& error) {
        // The document stays marked as modified: nothing of it has reached the file.
        dropChosenName();
        ShowMessageBox(this, "The file \"" + fileName + "\" could not be saved.\r\n\r\n" + error.Message(),
                       Application().Title, MB_OK | MB_ICONERROR);
        return;
    } catch (...) {
        dropChosenName();
        throw;
    }
    // Only a completed write clears the modified mark.
    SetModified(false);
}

// For example, InstallDir "C:\Prog\Bin" gives "C:\Prog\QVVarnosk.qbx". With no key, or no folder
// part, the edit shows NOT_SPECIFIED and is disabled, and EnableControls then disables its Load
// button.
void TMainForm::LoadPredefinedNames() {
    std::string directory;
    TRegistry registry;
    registry.RootKey = HKEY_LOCAL_MACHINE;
    if (registry.OpenKeyReadOnly(Edition().InstallKey)) {
        directory = GetFileDir(registry.ReadString("InstallDir"));
        registry.CloseKey();
    }
    EditQVFileName.SetEnabled(!directory.empty());
    EditQVFileName.SetText(directory.empty() ? std::string(NOT_SPECIFIED) : AppendSlash(directory) + QV_FILE_NAME);
}

bool TMainForm::GetImageFileName(std::string& FileName) {
    if (!OpenPictureDialog1.Execute(this))
        return false;
    FileName = OpenPictureDialog1.FileName;
    return true;
}

// Sizes are judged against the selected tag's description. An exact fit, or a startup image within
// its range, is copied in; a smaller picture is centred on a canvas of the tag's size; anything
// else is refused and the slot stays as it was.
void TMainForm::Image1DblClick() {
    std::string fileName;
    if (!GetImageFileName(fileName))
        return;
    TBitmap picture;
    picture.LoadFromFile(fileName);  // raises for an unreadable picture; the slot is not touched yet
    // With no image tag selected, the loaded picture is dropped.
    if (!CurrentImage)
        return;
    if (CheckImageSize(picture, CurrentImageDescription)) {
        if (!CurrentImage->Image)
            CurrentImage->Image = std::make_unique<TBitmap>();
        CurrentImage->Image->Assign(picture);
    } else if (CheckImageSizeOrLess(picture, CurrentImageDescription)) {
        // Centred on a background of the source's bottom-left colour.
        auto centred = std::make_unique<TBitmap>(CurrentImageDescription->Width, CurrentImageDescription->Height);
        const uint32_t background = picture.ScanLine(picture.Height() - 1)[0];
        for (int y = 0; y < centred->Height(); ++y)
            std::fill_n(centred->ScanLine(y), centred->Width(), background);
        // For example, a 100x50 picture on a 166x64 canvas lands at left 33, top 7.
        const int left = (centred->Width() - picture.Width()) / 2;
        const int top = (centred->Height() - picture.Height()) / 2;
        for (int y = 0; y < picture.Height(); ++y)
            std::copy_n(picture.ScanLine(y), picture.Width(), centred->ScanLine(top + y) + left);
        CurrentImage->Image = std::move(centred);
    } else {
        ShowMessageBox(this, "Incorrect image size.", "Image cannot be loaded", MB_OK | MB_ICONWARNING);
        return;
    }
    // Puts the panel in the same state that TreeView1Change shows for a slot that holds a bitmap.
    PanelImage.SetText("");
    Image1.SetPicture(*CurrentImage->Image);
    BitBtnClear.SetVisible(true);
    BitBtnSave.SetVisible(true);
    PopUpClear->SetEnabled(true);
    PopUpSave->SetEnabled(true);
    SetModified(true);
    BoldTreeNode(TreeView1.Selected(), true);
}

// Looks the slot up anew from the selection; Clear, Default and Save store the result in
// CurrentImage.
PBrandingImage TMainForm::SelectedImageSlot() {
    PTreeItem item = SelectedItem();
    if (!item || item->Kind != tikImage)
        return nullptr;
    return BrandingFile->GetImage(item->TagName);
}

// An empty slot changes nothing. After clearing, TreeView1Change redraws the panel in its no-image
// state.
void TMainForm::BitBtnClearClick() {
    CurrentImage = SelectedImageSlot();
    if (!CurrentImage || !CurrentImage->Image)
        return;
    CurrentImage->Image.reset();
    SetModified(true);
    BoldTreeNode(TreeView1.Selected(), false);
    TreeView1Change(TreeView1.Selected());
}

// Replaces the slot with the built-in bitmap named like the tag; when there is no such resource,
// the slot is emptied. Either way the document is marked modified.
void TMainForm::BitBtnDefaultClick() {
    CurrentImage = SelectedImageSlot();
    if (!CurrentImage)
        return;
    // SelectedItem below is non-null, since SelectedImageSlot found an image tag.
    HTREEITEM node = TreeView1.Selected();
    // Built-in pictures need not have the tag's size: no check.
    std::unique_ptr<TBitmap> builtIn = LoadResourceBitmap(GetModuleHandleA(nullptr), SelectedItem()->TagName);
    if (!builtIn->Empty()) {
        CurrentImage->Image = std::move(builtIn);
        BoldTreeNode(node, true);
    } else {
        CurrentImage->Image.reset();
        BoldTreeNode(node, false);
    }
    SetModified(true);
    TreeView1Change(node);
}

// An untitled document has no folder to save into, so nothing happens.
void TMainForm::BitBtnSaveClick() {
    if (BrandingFileName.empty())
        return;
    CurrentImage = SelectedImageSlot();
    if (!CurrentImage || !CurrentImage->Image)
        return;
    // For example, document "C:\B\x.qbx" with tag "LCD Logo" gives "C:\B\default\LCD Logo.bmp";
    // ForceDirectories trims the folder's trailing '\'.
    const std::string folder = AppendSlash(GetFileDir(BrandingFileName)) + "default\\";
    const std::string fileName = folder + SelectedItem()->TagName + ".bmp";
    if (unsigned long code = ForceDirectories(folder))
        throw EFCreateError("Cannot create file \"" + fileName + "\". " + WholeFile::SystemErrorText(code));
    CurrentImage->Image->SaveToFile(fileName);  // through a temporary file: never half-written under this name
}

// Registers the current name under the driver key, creating the key when needed; if the key cannot
// be opened, nothing is written and nothing is reported. The predefined location is then read
// again.
void TMainForm::ButtonSetCurrentToDriverClick() {
    TRegistry registry;
    registry.RootKey = HKEY_LOCAL_MACHINE;
    if (registry.OpenKey(DRIVER_KEY, true)) {
        try {
            registry.WriteString(DRIVER_VALUE, BrandingFileName);
        } catch (const ERegistryException&) {
            // A driver registration that cannot be written is not reported.
        }
        registry.CloseKey();
    }
    LoadPredefinedNames();
    EnableControls();
}

// Uses the predefined path as shown; the button is disabled while the edit reads NOT_SPECIFIED.
void TMainForm::ButtonLoadQVFileClick() {
    LoadFile(this, EditQVFileName.Text());
}
