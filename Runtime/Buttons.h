#pragma once
// TBitBtn: a push button with a glyph left of its caption (owner-drawn). The glyph is a copy; the colour of its
// bottom-left pixel is transparent. An empty glyph shows the caption alone.
#include "Runtime/Bitmap.h"
#include "Runtime/StdCtrls.h"

class TBitBtn : public TButton {
  public:
    void Create(TWindow* parent, TControlArgs args);
    void SetGlyph(const TBitmap& glyph);
    const TBitmap& Glyph() const { return glyph_; }

  protected:
    void OnDrawItem(const DRAWITEMSTRUCT& item) override;

  private:
    TBitmap glyph_;     // as given
    TBitmap onFace_;    // transparent pixels replaced by the button face
    TBitmap disabled_;  // the same in shadow and face colours only
};
