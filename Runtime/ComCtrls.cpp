/*
 * Wraps the common image list, tree view and up-down controls, mostly as SendMessageA calls on the
 * control's handle. Tree items carry a caller's pointer in their lParam, which Data reads back;
 * the tree does not own it. Navigation helpers return null for a null item instead of sending, and
 * Next combines child, sibling and parent steps into a walk in tree order. Selection changes reach
 * OnChange through OnNotify.
 */
#include "Runtime/ComCtrls.h"

#include "Runtime/Exceptions.h"

// 24-bit images with a mask, room for 8 at first and growing by 8. A failed creation raises
// EOSError.
TImageList::TImageList(int width, int height) : list_(ImageList_Create(width, height, ILC_COLOR24 | ILC_MASK, 8, 8)) {
    if (!list_)
        RaiseLastOSError();
}

int TImageList::AddMasked(const TBitmap& picture, COLORREF transparent) {
    // ImageList_AddMasked may alter the bitmap it is given, so it gets a copy.
    TBitmap copy;
    copy.Assign(picture);
    return ImageList_AddMasked(list_.Get(), copy.Handle(), transparent);
}

void TTreeView::Create(TWindow* parent, TControlArgs args) {
    CreateSystem(WC_TREEVIEWA, parent, args, WS_TABSTOP | TVS_SHOWSELALWAYS, WS_EX_CLIENTEDGE);
    // CLR_INVALID leaves the system background.
    if (args.Color != CLR_INVALID)
        SendMessageA(Handle(), TVM_SETBKCOLOR, 0, static_cast<LPARAM>(args.Color));
}

void TTreeView::SetImages(const TImageList& images) {
    SendMessageA(Handle(), TVM_SETIMAGELIST, TVSIL_NORMAL, reinterpret_cast<LPARAM>(images.Handle()));
}

void TTreeView::SetIndent(int indent) {
    SendMessageA(Handle(), TVM_SETINDENT, static_cast<WPARAM>(indent), 0);
}

void TTreeView::Clear() {
    SendMessageA(Handle(), TVM_DELETEITEM, 0, reinterpret_cast<LPARAM>(TVI_ROOT));
}

HTREEITEM TTreeView::AddChild(HTREEITEM parent, const std::string& text, const void* data, int imageIndex) {
    TVINSERTSTRUCTA insert{};
    // A null parent adds a top-level item; each item is appended after its siblings.
    insert.hParent = parent ? parent : TVI_ROOT;
    insert.hInsertAfter = TVI_LAST;
    insert.item.mask = TVIF_TEXT | TVIF_PARAM | TVIF_IMAGE | TVIF_SELECTEDIMAGE;
    // The control copies the text during the call, so a pointer into the caller's string is
    // enough.
    insert.item.pszText = const_cast<char*>(text.c_str());
    insert.item.lParam = reinterpret_cast<LPARAM>(data);
    insert.item.iImage = imageIndex;
    // The selected image matches the normal one, so selecting an item does not change its icon.
    insert.item.iSelectedImage = imageIndex;
    auto item =
        reinterpret_cast<HTREEITEM>(SendMessageA(Handle(), TVM_INSERTITEMA, 0, reinterpret_cast<LPARAM>(&insert)));
    if (!item)
        RaiseLastOSError();
    return item;
}

void TTreeView::Expand(HTREEITEM item) {
    if (item)
        SendMessageA(Handle(), TVM_EXPAND, TVE_EXPAND, reinterpret_cast<LPARAM>(item));
}

void TTreeView::SetTopItem(HTREEITEM item) {
    if (item)
        SendMessageA(Handle(), TVM_SELECTITEM, TVGN_FIRSTVISIBLE, reinterpret_cast<LPARAM>(item));
}

HTREEITEM TTreeView::GetNextItem(HTREEITEM item, UINT flag) const {
    return reinterpret_cast<HTREEITEM>(SendMessageA(Handle(), TVM_GETNEXTITEM, flag, reinterpret_cast<LPARAM>(item)));
}

HTREEITEM TTreeView::Selected() const {
    return GetNextItem(nullptr, TVGN_CARET);
}

void TTreeView::SelectItem(HTREEITEM item) {
    SendMessageA(Handle(), TVM_SELECTITEM, TVGN_CARET, reinterpret_cast<LPARAM>(item));
}

HTREEITEM TTreeView::Root() const {
    return GetNextItem(nullptr, TVGN_ROOT);
}

HTREEITEM TTreeView::FirstChild(HTREEITEM item) const {
    return item ? GetNextItem(item, TVGN_CHILD) : nullptr;
}

HTREEITEM TTreeView::NextSibling(HTREEITEM item) const {
    return item ? GetNextItem(item, TVGN_NEXT) : nullptr;
}

HTREEITEM TTreeView::Next(HTREEITEM item) const {
    if (!item)
        return nullptr;
    if (HTREEITEM child = FirstChild(item))
        return child;
    // With no child, climb from the item through its parents and take the first next sibling
    // found: for A{A1, A2}, B, Next(A2) climbs to A and returns B. Past the last item the climb
    // ends at null.
    for (HTREEITEM at = item; at; at = GetNextItem(at, TVGN_PARENT)) {
        if (HTREEITEM sibling = NextSibling(at))
            return sibling;
    }
    return nullptr;
}

const void* TTreeView::Data(HTREEITEM item) const {
    if (!item)
        return nullptr;
    TVITEMA tv{};
    tv.mask = TVIF_PARAM | TVIF_HANDLE;
    tv.hItem = item;
    SendMessageA(Handle(), TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&tv));
    return reinterpret_cast<const void*>(tv.lParam);
}

std::string TTreeView::ItemText(HTREEITEM item) const {
    if (!item)
        return {};
    // Texts longer than 511 characters come back cut short.
    char buffer[512] = {};
    TVITEMA tv{};
    tv.mask = TVIF_TEXT | TVIF_HANDLE;
    tv.hItem = item;
    tv.pszText = buffer;
    tv.cchTextMax = sizeof buffer;
    SendMessageA(Handle(), TVM_GETITEMA, 0, reinterpret_cast<LPARAM>(&tv));
    // The control may point pszText at its own storage instead of the buffer, so the result is
    // read from pszText.
    return tv.pszText ? std::string(tv.pszText) : std::string();
}

bool TTreeView::Bold(HTREEITEM item) const {
    if (!item)
        return false;
    // TVM_GETITEMSTATE takes the item in wParam and the wanted state bits in lParam.
    return (SendMessageA(Handle(), TVM_GETITEMSTATE, reinterpret_cast<WPARAM>(item), TVIS_BOLD) & TVIS_BOLD) != 0;
}

void TTreeView::SetBold(HTREEITEM item, bool bold) {
    if (!item)
        return;
    TVITEMA tv{};
    tv.mask = TVIF_STATE | TVIF_HANDLE;
    tv.hItem = item;
    // Only the bold bit changes; other state bits stay as they are.
    tv.stateMask = TVIS_BOLD;
    tv.state = bold ? TVIS_BOLD : 0;
    SendMessageA(Handle(), TVM_SETITEMA, 0, reinterpret_cast<LPARAM>(&tv));
}

bool TTreeView::OnNotify(NMHDR* header, LRESULT& result) {
    // The A and W forms of the notification share the layout of the fields read here.
    if (header->code == TVN_SELCHANGEDA || header->code == TVN_SELCHANGEDW) {
        auto* change = reinterpret_cast<NMTREEVIEWA*>(header);
        if (OnChange)
            OnChange(change->itemNew.hItem);
        result = 0;
        return true;
    }
    return false;
}

void TUpDown::Create(TWindow* parent, TControlArgs args, TEdit& buddy, int min, int max) {
    // A zero width or height takes the default size 17 x 21.
    if (args.Width == 0)
        args.Width = 17;
    if (args.Height == 0)
        args.Height = 21;
    CreateSystem(UPDOWN_CLASSA, parent, args, UDS_SETBUDDYINT | UDS_ARROWKEYS | UDS_NOTHOUSANDS, 0);
    // Bound after creation; with UDS_SETBUDDYINT the edit's text then follows the position.
    SendMessageA(Handle(), UDM_SETBUDDY, reinterpret_cast<WPARAM>(buddy.Handle()), 0);
    // UDM_SETRANGE32 allows bounds beyond 16 bits.
    SendMessageA(Handle(), UDM_SETRANGE32, static_cast<WPARAM>(min), static_cast<LPARAM>(max));
}

int TUpDown::Position() const {
    return static_cast<int>(SendMessageA(Handle(), UDM_GETPOS32, 0, 0));
}
