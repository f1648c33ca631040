#pragma once
// TPanel: a container with a bevel and a centred caption; reflects its children's events like a form.
// TImage: shows a copy of a TBitmap centred over its parent's background; double click is an event.
#include <functional>

#include "Runtime/Bitmap.h"
#include "Runtime/Window.h"

class TPanel : public TWindow {
  public:
    // Bevel: raised inner and lowered outer edge.
    void Create(TWindow* parent, TControlArgs args);

  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;
    void PaintBackground(HDC dc) override;
};

class TImage : public TWindow {
  public:
    void Create(TWindow* parent, TControlArgs args);
    // Shows a copy of `picture` (an empty one clears the image).
    void SetPicture(const TBitmap& picture);
    void Clear();
    const TBitmap& Picture() const { return picture_; }

    std::function<void()> OnDblClick;

  protected:
    LRESULT OnMessage(UINT msg, WPARAM wParam, LPARAM lParam) override;

  private:
    void Paint(HDC dc);
    TBitmap picture_;
};
