#pragma once
// TMainForm: the editor window. Owns the branding document and every control; all handlers run on the window's
// thread, and an exception from one goes to the application's exception handling (a failed save is shown here).
#include <memory>
#include <string>

#include "Reusable/BrandingFile.h"
#include "Runtime/Buttons.h"
#include "Runtime/ComCtrls.h"
#include "Runtime/Dialogs.h"
#include "Runtime/ExtCtrls.h"
#include "Runtime/Forms.h"
#include "Runtime/Menus.h"
#include "Runtime/StdCtrls.h"
#include "TreeItems.h"

inline constexpr size_t MAX_NAME_LENGTH = 80;

// The window caption for a document name ("" = untitled) and modified mark.
std::string HeaderText(const std::string& captionBase, const std::string& fileName, bool modified);

class TMainForm : public TForm {
  public:
    TMainForm();  // builds the window and the document, then runs FormCreate
    ~TMainForm() override;

    void FormCreate();
    void FillInTree();
    void AddTreeItem(HTREEITEM ParentNode, PTreeItem Item);
    void BoldTreeNode(HTREEITEM treeNode, bool Value);
    void RefreshAllNodes();
    void TreeView1Change(HTREEITEM Node);
    void EditTextChange();
    void EditLeftChange();
    void EditTopChange();
    void CheckBoxDisableClick();
    void SetModified(bool AModified);
    void UpdateHeader();
    void EnableControls();
    // Loads a file; false (empty untitled document, no message) when it cannot be loaded.
    bool LoadFile(TWindow* Sender, const std::string& FileName);
    void ButtonLoadClick();
    // Saves under the document's name, or under one chosen in the save dialog; a failure is shown, and a chosen
    // name that could not be written is dropped again.
    void ButtonSaveClick();

    // Image panel, default glyphs and predefined locations.
    void LoadPredefinedNames();
    // Shows the picture dialog; false when it is cancelled.
    bool GetImageFileName(std::string& FileName);
    // Raises the bitmap's error for an unreadable picture (the slot stays as it was).
    void Image1DblClick();
    void BitBtnClearClick();
    void BitBtnDefaultClick();
    // Raises EFCreateError / EWriteError when the folder or the file cannot be written.
    void BitBtnSaveClick();
    void ButtonSetCurrentToDriverClick();
    void ButtonLoadQVFileClick();

    std::string BrandingFileName;  // empty = untitled
    std::unique_ptr<TBrandingFile> BrandingFile;
    bool Modified = false;
    PBrandingBooleanDescription CurrentBooleanDescription = nullptr;
    PBrandingImageDescription CurrentImageDescription = nullptr;
    PBrandingStringDescription CurrentStringDescription = nullptr;
    PBrandingBoolean CurrentBoolean = nullptr;
    PBrandingImage CurrentImage = nullptr;
    PBrandingString CurrentString = nullptr;

    // Declared before the controls that refer to them.
    TImageList ImageList1{16, 16};
    TPopupMenu PopupMenu1;
    TMenuItem* PopUpClear = nullptr;
    TMenuItem* PopUpDefault = nullptr;
    TMenuItem* Load1 = nullptr;
    TMenuItem* PopUpSave = nullptr;
    TOpenDialog OpenDialog1;
    TSaveDialog SaveDialog1;
    TOpenDialog OpenPictureDialog1;

    TTreeView TreeView1;
    TPanel PanelText;
    TLabel LabelText;
    TEdit EditText;
    TCheckBox CheckBoxDisable;
    TLabel LabelLeft;
    TEdit EditLeft;
    TUpDown UpDown1;
    TLabel LabelTop;
    TEdit EditTop;
    TUpDown UpDown2;
    TPanel PanelImage;
    TImage Image1;
    TBitBtn BitBtnClear;
    TBitBtn BitBtnDefault;
    TBitBtn BitBtnSave;
    TMemo MemoHelp;
    TGroupBox GroupBox1;
    TLabel Label1;
    TEdit EditQVFileName;
    TBitBtn ButtonLoadQVFile;
    TBitBtn ButtonLoad;
    TBitBtn ButtonSave;
    TButton ButtonSetCurrentToDriver;
    TBitBtn ButtonExit;

  private:
    void CreateControls();
    PTreeItem SelectedItem() const;
    // The document's slot of the selected image tag; null when no image tag is selected.
    PBrandingImage SelectedImageSlot();
};
