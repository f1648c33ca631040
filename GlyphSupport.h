#pragma once
// Built-in bitmaps of the program (BITMAP resources found by name without regard to case).
#include <windows.h>

#include <memory>
#include <string>

#include "Runtime/Bitmap.h"
#include "Runtime/Buttons.h"

// A new bitmap holding the module's bitmap resource `ResourceName`; empty when there is none.
std::unique_ptr<TBitmap> LoadResourceBitmap(HINSTANCE hInstance, const std::string& ResourceName);
// Sets the button's glyph to a copy of the program's resource `GlyphName`; no resource leaves the glyph as it was.
void LoadGlyph(TBitBtn& btn, const std::string& GlyphName);
