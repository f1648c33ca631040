/*
 * Declares the classes behind the assistant interfaces. TNVItem holds the state shared by all
 * items and the virtual hooks a page uses while building, placing, painting and checking them.
 * TNVItemOf adds each kind's own interface by forwarding the shared item operations to TNVItem,
 * and it answers KindInterface for exactly that kind's identifier. TNVForm reads its items from a
 * description, keeps them in FItems and links them through FNext, and treats the first three
 * entries as its continue, skip and cancel buttons. TNVAssistant holds its pages in FForms for its
 * modal walk.
 */
#pragma once
// The classes behind the assistant interfaces. A page owns its items and an assistant its pages; the links back
// (item to page, page to assistant) and the item chain are plain pointers, cleared when the owner goes.
#include <windows.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "Runtime/Handle.h"
#include "zunExcept/dialogs/zunNVAssistantIntf.h"

class TNVForm;
class TNVAssistant;

// One value per concrete item class, returned by Kind so that code holding a TNVItem can branch on
// the kind without querying interfaces.
enum TNVItemKind { nkButton, nkLabel, nkEdit, nkCheckBox, nkImage };

// Text and value conversions of the page reader.
bool NVStrToBool(const std::wstring& text);    // "yes" or "true" in any case, or exactly "1"
int32_t NVStrToInt(const std::wstring& text);  // decimal

// The base of all items: it is reference counted through TZunInterfaced and exposed as INVItemEx,
// so a holder of any item interface can get back to the class through GetTNVItem.
class TNVItem : public TZunInterfaced, public INVItemEx {
  public:
    // The parent page is kept as a plain pointer and is not counted, so an item never keeps its
    // page alive.
    TNVItem(TNVForm* parent, const std::wstring& name) : FParent(parent), FName(name) {}
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ZUN_IMPLEMENT_REFCOUNT
    std::wstring GetName() override { return FName; }
    HWND GetHandle() override { return FHandle; }
    bool GetTabStop() override { return FTabStop; }
    int32_t GetSpacing() override { return FSpacing; }
    bool GetEnabled() override { return FEnabled; }
    void SetEnabled(bool value) override;
    void SetFocus() override;
    TNVItem* GetTNVItem() override { return this; }

    virtual TNVItemKind Kind() const = 0;
    // Receives each property that the page reader finds for the item, with the name and value as
    // text; the kinds override it to take their own properties.
    virtual void SetProperty(const std::wstring& name, const std::wstring& value);
    // Places the item at (x, y) on the page window and moves y below it.
    virtual void Show(int x, int& y, HDC dc);
    // A hook for items that draw on the page window itself rather than in a child window; the base
    // draws nothing.
    virtual void FormPaint(HDC dc) {}
    // Answers a WM_DRAWITEM for the item's window; false means the item drew nothing.
    virtual bool OwnerDraw(const DRAWITEMSTRUCT& draw) { return false; }
    // A kind returns false to hold the continue button back; the base never does.
    virtual bool MayEnableContinueButton() { return true; }
    // The item's own interface for a kind's identifier, or null.
    virtual IZunInterface* KindInterface(const GUID& iid) { return nullptr; }

    // The window enabled only when the item is enabled and not force-disabled.
    void UpdateWindowEnabled();
    // The child window at the item rectangle moved to (x, y), disabled when the item is, in the page font.
    void CreateItemWindow(const char* className, const std::wstring& text, DWORD style, int x, int y);
    // A label whose caption ends in ":" or "?" and fits on one line of the page.
    bool IsHeadLabel(HDC dc) const;

    TNVForm* FParent;
    std::wstring FName;
    HWND FHandle = nullptr;
    bool FTabStop = false;
    bool FEnabled = true;
    // Only the window is affected: GetEnabled still reports FEnabled, whatever this flag holds.
    bool FForceDisabled = false;
    int32_t FSpacing = 0;
    // The next item in the page's chain, set when AddItem appends an item; this pointer does not
    // own the item.
    TNVItem* FNext = nullptr;
    int32_t FIndex = 0;
    // Images read right and bottom as their width and height, so the rectangle holds a size placed
    // from the origin rather than a position on the page.
    RECT FRect{};
    // Kept in the base, although only edits and check boxes expose output settings through their
    // interfaces.
    TOutputType FOutputType = otHeader;
    std::wstring FOutputName;
};

// The seven item operations and the counting slots forwarded from an item kind's own interface.
template <class I, const GUID* IID>
class TNVItemOf : public TNVItem, public I {
  public:
    using TNVItem::TNVItem;
    // Both bases declare these methods; each one forwards to TNVItem, so the kind's interface and
    // INVItemEx share one reference count and one set of item state.
    HRESULT QueryInterface(const GUID& iid, void** out) override { return TNVItem::QueryInterface(iid, out); }
    ULONG AddRef() override { return DoAddRef(); }
    ULONG Release() override { return DoRelease(); }
    std::wstring GetName() override { return TNVItem::GetName(); }
    HWND GetHandle() override { return TNVItem::GetHandle(); }
    bool GetTabStop() override { return TNVItem::GetTabStop(); }
    int32_t GetSpacing() override { return TNVItem::GetSpacing(); }
    bool GetEnabled() override { return TNVItem::GetEnabled(); }
    void SetEnabled(bool value) override { TNVItem::SetEnabled(value); }
    void SetFocus() override { TNVItem::SetFocus(); }
    IZunInterface* KindInterface(const GUID& iid) override {
        return IsEqualGUID(iid, *IID) ? static_cast<I*>(this) : nullptr;
    }
};

class TNVButton : public TNVItemOf<INVButton, &IID_INVButton> {
  public:
    using TNVItemOf::TNVItemOf;
    TNVItemKind Kind() const override { return nkButton; }
    std::wstring GetCaption() override { return FCaption.empty() ? FName : FCaption; }
    void SetCaption(const std::wstring& value) override;
    int32_t GetMinWidth() override { return FMinWidth; }
    void SetProperty(const std::wstring& name, const std::wstring& value) override;
    void Show(int x, int& y, HDC dc) override;
    bool OwnerDraw(const DRAWITEMSTRUCT& draw) override;

    int32_t FMinWidth = 0;
    std::wstring FCaption;
    bool FNoOwnerDraw = false;
    bool FInvisible = false;
};

class TNVLabel : public TNVItemOf<INVLabel, &IID_INVLabel> {
  public:
    using TNVItemOf::TNVItemOf;
    TNVItemKind Kind() const override { return nkLabel; }
    std::wstring GetCaption() override { return FCaption.empty() ? FName : FCaption; }
    void SetCaption(const std::wstring& value) override;
    void SetProperty(const std::wstring& name, const std::wstring& value) override;
    void Show(int x, int& y, HDC dc) override;

    std::wstring FCaption;
};

class TNVEdit : public TNVItemOf<INVEdit, &IID_INVEdit> {
  public:
    using TNVItemOf::TNVItemOf;
    TNVItemKind Kind() const override { return nkEdit; }
    int32_t GetLines() override { return FLines; }
    bool GetOptional() override { return FOptional; }
    void SetOptional(bool value) override;
    std::wstring GetText() override;
    void SetText(const std::wstring& value) override;
    // Stored negated, so an edit whose flags start false is coloured and valid until it is told
    // otherwise.
    bool GetColored() override { return !FNColored; }
    void SetColored(bool value) override;
    bool GetValid() override { return !FNValid; }
    void SetValid(bool value) override;
    TOutputType GetOutputType() override { return FOutputType; }
    void SetOutputType(TOutputType value) override;
    std::wstring GetOutputName() override { return FOutputName; }
    void SetOutputName(const std::wstring& value) override { FOutputName = value; }
    void SetProperty(const std::wstring& name, const std::wstring& value) override;
    void Show(int x, int& y, HDC dc) override;
    void FormPaint(HDC dc) override;
    bool MayEnableContinueButton() override;

    int32_t FLines = 0;
    bool FOptional = false;
    std::wstring FText;
    bool FNColored = false;
    bool FNValid = false;
};

class TNVCheckBox : public TNVItemOf<INVCheckBox, &IID_INVCheckBox> {
  public:
    using TNVItemOf::TNVItemOf;
    TNVItemKind Kind() const override { return nkCheckBox; }
    // Unlike buttons and labels, there is no fallback to the item name: an empty caption stays
    // empty.
    std::wstring GetCaption() override { return FCaption; }
    void SetCaption(const std::wstring& value) override;
    bool GetChecked() override { return FChecked; }
    void SetChecked(bool value) override;
    std::wstring GetOutputName() override { return FOutputName; }
    void SetOutputName(const std::wstring& value) override { FOutputName = value; }
    void SetProperty(const std::wstring& name, const std::wstring& value) override;
    void Show(int x, int& y, HDC dc) override;
    bool OwnerDraw(const DRAWITEMSTRUCT& draw) override;

    std::wstring FCaption;
    bool FChecked = false;
};

class TNVImage : public TNVItemOf<INVImage, &IID_INVImage> {
  public:
    using TNVItemOf::TNVItemOf;
    TNVItemKind Kind() const override { return nkImage; }
    std::wstring GetFile() override { return FFile; }
    TIntfPtr<INVBitmap> GetBitmap() override { return FBitmap; }
    void SetBitmap(const TIntfPtr<INVBitmap>& value) override;
    bool GetClickable() override { return FClickable; }
    bool GetBorder() override { return FBorder; }
    // Width and height come from FRect, so they follow whatever size the item's rectangle holds.
    int32_t GetWidth() override { return FRect.right; }
    int32_t GetHeight() override { return FRect.bottom; }
    void SetProperty(const std::wstring& name, const std::wstring& value) override;
    void Show(int x, int& y, HDC dc) override;
    void FormPaint(HDC dc) override;
    // Clickability adds 6 in either case: a clickable image with a border gets 8, a border alone
    // gives 2, and an image with neither gets 0.
    int Margin() const { return FClickable ? (FBorder ? 8 : 6) : (FBorder ? 2 : 0); }

    std::wstring FFile;
    TIntfPtr<INVBitmap> FBitmap;
    bool FClickable = false;
    bool FBorder = false;
};

// A page: it owns its items through FItems, runs its own window and message loop in ShowModal, and
// reports create, show, close and item events through FireOnAction to its handler.
class TNVForm : public TZunInterfaced, public INVForm {
  public:
    // Builds the page from its description (form-stream bytes). Its creator fires nvaFormCreate once it holds it.
    TNVForm(TNVAssistant* parent,
            std::string_view description,
            int32_t step,
            int32_t steps,
            const std::wstring& title,
            const TIntfPtr<IZunInterface>& exception);
    ~TNVForm() override;
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ZUN_IMPLEMENT_REFCOUNT
    TIntfPtr<INVAssistant> GetAssistant() override;
    std::wstring GetName() override { return FName; }
    std::wstring GetTitle() override { return FTitle; }
    void SetTitle(const std::wstring& value) override { FTitle = value; }
    std::wstring GetMessage_() override { return FMessage; }
    void SetMessage(const std::wstring& value) override { FMessage = value; }
    int32_t GetItemCount() override { return static_cast<int32_t>(FItems.size()); }
    TIntfPtr<INVItem> GetItem(int32_t index) override;
    // The three main buttons are items 0, 1 and 2, in the order continue, skip, cancel.
    TIntfPtr<INVButton> GetContinueButton() override { return Button(0); }
    TIntfPtr<INVButton> GetSkipButton() override { return Button(1); }
    TIntfPtr<INVButton> GetCancelButton() override { return Button(2); }
    std::wstring GetActiveControl() override { return FActiveControl; }
    void SetActiveControl(const std::wstring& value) override { FActiveControl = value; }
    int32_t GetTimer() override { return FTimer; }
    HWND GetHandle() override { return FHandle; }
    TNVModalResult GetModalResult() override { return FModalResult; }
    TNVActionHandler GetOnAction() override { return FOnAction; }
    void SetOnAction(TNVActionHandler value) override { FOnAction = value; }
    TIntfPtr<INVEdit> nvEdit(const std::wstring& name) override;
    TIntfPtr<INVLabel> nvLabel(const std::wstring& name) override;
    TIntfPtr<INVButton> nvButton(const std::wstring& name) override;
    TIntfPtr<INVCheckBox> nvCheckBox(const std::wstring& name) override;
    TIntfPtr<INVImage> nvImage(const std::wstring& name) override;
    void Skip() override { FSkip = true; }
    TNVModalResult ShowModal(HWND parentWindow) override;
    TIntfPtr<IZunInterface> GetException() override { return FException; }
    void SetException(const TIntfPtr<IZunInterface>& value) override { FException = value; }
    void* GetData() override { return FData; }
    void SetData(void* value) override { FData = value; }

    void FireOnAction(TNVAction action, TNVItem* item);
    void CheckContinueButton();
    // Focuses the next item (previous when not forward) that takes the focus; that item, or null.
    TNVItem* FocusNext(TNVItem* item, bool forward);
    TNVItem* ItemOfWindow(HWND window) const;
    // There is no bounds check and no interface query, so this is valid only for indices 0 to 2
    // and only while those entries are the main buttons.
    TNVButton* MainButton(int index) const { return static_cast<TNVButton*>(FItems[index].Get()); }
    void SetProperty(const std::wstring& name, const std::wstring& value);
    TNVItem* AddItem(TNVItem* item);  // appended to the chain; the page holds it
    bool Wide() const { return FWide; }

    TNVAssistant* FParent;
    std::wstring FName;
    std::wstring FTitle;
    std::wstring FMessage;
    int32_t FStep;
    int32_t FSteps;
    // Owning references in creation order; FNext links the same items in the order AddItem
    // appended them.
    std::vector<TIntfPtr<TNVItem>> FItems;
    TNVActionHandler FOnAction = nullptr;
    HWND FHandle = nullptr;
    int32_t FWidth = 0;
    int32_t FHeight = 0;
    // The page font, freed with the page; CreateItemWindow gives it to each child window it makes.
    Runtime::UniqueFont FFont;
    int32_t FMinWidth = 0;
    HWND FLastFocus = nullptr;
    std::wstring FActiveControl;
    int32_t FTimer = 0;
    TNVItem* FCap = nullptr;
    // Stays nvmInvalid until ClosePage stores the result of a showing.
    TNVModalResult FModalResult = nvmInvalid;
    TIntfPtr<IZunInterface> FException;
    void* FData = nullptr;
    // Set only through Skip; nothing declared here clears it.
    bool FSkip = false;

  private:
    TIntfPtr<INVButton> Button(int index);
    template <class T, class I>
    TIntfPtr<I> Find(const std::wstring& name);
    bool CreateWnd(HWND parentWindow);
    void Layout(HDC dc);
    void PlaceMainButtons();
    bool RunLoop();  // false when a quit message ended it
    void PaintHeader(HDC dc);
    void OnCommand(HWND control, WORD code, WORD id);
    LRESULT DialogWndMethod(HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
    static LRESULT __stdcall DialogWndStub(TNVForm* self, HWND wnd, UINT msg, WPARAM wParam, LPARAM lParam);
    void EndPage(TNVModalResult result);
    // Stops the timer, stores the result and fires nvaFormClose: once per showing, whatever ends the page.
    void ClosePage(TNVModalResult result);

    bool CancelEnabled() const;
    TNVItem* ImageAt(LPARAM point) const;  // the clickable image under a client point, or null

    bool FWide = true;     // the wide window and text calls (not the 9x line)
    bool FClosed = false;  // nvaFormClose fired for this showing
};

// The assistant: it owns its pages in FForms, each page pointing back to it through a plain
// pointer.
class TNVAssistant : public TZunInterfaced, public INVAssistant {
  public:
    ~TNVAssistant() override;
    HRESULT QueryInterface(const GUID& iid, void** out) override;
    ZUN_IMPLEMENT_REFCOUNT
    std::wstring GetTitle() override { return FTitle; }
    void SetTitle(const std::wstring& value) override;
    int32_t GetFormCount() override { return static_cast<int32_t>(FForms.size()); }
    TIntfPtr<INVForm> GetForms(int32_t index) override;
    TIntfPtr<INVForm> GetForm(const std::wstring& name) override;
    TNVModalResult GetModalResult() override { return FModalResult; }
    TNVActionHandler GetOnAction() override { return FOnAction; }
    void SetOnAction(TNVActionHandler value) override { FOnAction = value; }
    TNVModalResult ShowModal(HWND parentWindow) override;
    TIntfPtr<IZunInterface> GetException() override { return FException; }
    void SetException(const TIntfPtr<IZunInterface>& value) override { FException = value; }
    void* GetData() override { return FData; }
    void SetData(void* value) override { FData = value; }

    std::wstring FTitle;
    // Owning references in page order; GetForms indexes this list, and GetForm searches it by
    // name.
    std::vector<TIntfPtr<TNVForm>> FForms;
    TNVModalResult FModalResult = nvmInvalid;
    TNVActionHandler FOnAction = nullptr;
    TIntfPtr<IZunInterface> FException;
    void* FData = nullptr;
};
