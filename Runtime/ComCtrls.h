#pragma once
// Common controls: image list, tree view (items are HTREEITEM with a pointer of data each), up-down bound to an
// edit. Creation failure raises EOSError; queries on a null item return null/false.
#include <windows.h>
// after windows.h
#include <commctrl.h>

#include <functional>
#include <string>

#include "Runtime/Bitmap.h"
#include "Runtime/Handle.h"
#include "Runtime/StdCtrls.h"
#include "Runtime/Window.h"

class TImageList {
  public:
    TImageList(int width, int height);
    // Adds a picture; pixels of `transparent` colour are masked. Returns its index.
    int AddMasked(const TBitmap& picture, COLORREF transparent);
    HIMAGELIST Handle() const { return list_.Get(); }

  private:
    Runtime::UniqueImageList list_;
};

class TTreeView : public TWindow {
  public:
    // Read-only, no buttons, no root lines, selection shown without focus.
    void Create(TWindow* parent, TControlArgs args);
    void SetImages(const TImageList& images);  // not owned
    void SetIndent(int indent);

    void Clear();
    // Adds a last child (parent null: top level).
    HTREEITEM AddChild(HTREEITEM parent, const std::string& text, const void* data, int imageIndex);
    void Expand(HTREEITEM item);
    // Scrolls so that `item` is the first visible one.
    void SetTopItem(HTREEITEM item);

    HTREEITEM Selected() const;
    void SelectItem(HTREEITEM item);  // runs OnChange when the selection changes
    HTREEITEM Root() const;
    HTREEITEM FirstChild(HTREEITEM item) const;
    HTREEITEM NextSibling(HTREEITEM item) const;
    // Next item in tree order (children first), null after the last.
    HTREEITEM Next(HTREEITEM item) const;

    const void* Data(HTREEITEM item) const;
    std::string ItemText(HTREEITEM item) const;
    bool Bold(HTREEITEM item) const;
    void SetBold(HTREEITEM item, bool bold);

    std::function<void(HTREEITEM)> OnChange;

  protected:
    bool OnNotify(NMHDR* header, LRESULT& result) override;

  private:
    HTREEITEM GetNextItem(HTREEITEM item, UINT flag) const;
};

class TUpDown : public TWindow {
  public:
    // Bound to `buddy`, which shows the position as a decimal (no thousands separators), no wrap.
    void Create(TWindow* parent, TControlArgs args, TEdit& buddy, int min, int max);
    int Position() const;
};
