/*
 * Loads named bitmap resources into new bitmaps, and puts one from the running program onto a
 * button as its glyph when that resource exists.
 */
#include "GlyphSupport.h"

std::unique_ptr<TBitmap> LoadResourceBitmap(HINSTANCE hInstance, const std::string& ResourceName) {
    auto bitmap = std::make_unique<TBitmap>();
    bitmap->LoadFromResourceName(hInstance, ResourceName);
    return bitmap;
}

void LoadGlyph(TBitBtn& btn, const std::string& GlyphName) {
    std::unique_ptr<TBitmap> glyph = LoadResourceBitmap(GetModuleHandleA(nullptr), GlyphName);
    if (!glyph->Empty())
        btn.SetGlyph(*glyph);
}
