/*
 * Packs a wide text into one zeroed local-heap block holding the ANSI bytes and a NUL, followed by
 * the UTF-16 text and its NUL only when the ANSI code page would change the text.
 * UnpackUnicodeString tells the two forms apart by comparing the ANSI length with the block's
 * LocalSize, which also bounds every read. FreePackedString releases either form.
 */
#include "zunExcept/core/zunExceptPacked.h"

#include <windows.h>

#include <cstring>

#include "zunExcept/support/zunStrings.h"

namespace {

void* AllocZero(size_t size) {
    return ::LocalAlloc(LPTR, size);
}

}  // namespace

// Any unit above 255 needs UTF-16 at once; otherwise the text counts as truly Unicode only when
// its round trip through the ANSI code page, cut at the first NUL, gives back something else.
bool IsTrueUnicodeString(const std::wstring& text) {
    for (wchar_t c : text)
        if (c > 255)
            return true;
    const std::string ansi = WideToAnsi(text);
    const size_t nul = ansi.find('\0');
    const std::string head = nul == std::string::npos ? ansi : ansi.substr(0, nul);
    return AnsiToWide(head) != text;
}

void* PackAnsiString(const std::string& whole) {
    const std::string text = whole.substr(0, whole.find('\0'));
    if (text.empty())
        return nullptr;
    char* block = static_cast<char*>(AllocZero(text.size() + 1));
    if (block)
        std::memcpy(block, text.data(), text.size());
    return block;
}

void* PackUnicodeString(const std::wstring& whole) {
    const std::wstring text = whole.substr(0, whole.find(L'\0'));
    if (text.empty())
        return nullptr;
    const std::string ansi = WideToAnsi(text);
    if (!IsTrueUnicodeString(text))
        return PackAnsiString(ansi);
    // The ANSI part, its NUL, then the UTF-16 units and their NUL; a 2-unit text with 2 ANSI bytes
    // needs 2 + 1 + 2 * 3 = 9 bytes, and the zeroed block supplies both NULs.
    const size_t size = ansi.size() + 1 + 2 * (text.size() + 1);
    char* block = static_cast<char*>(AllocZero(size));
    if (!block)
        return nullptr;
    std::memcpy(block, ansi.data(), ansi.size());
    std::memcpy(block + ansi.size() + 1, text.data(), 2 * text.size());
    return block;
}

std::wstring UnpackUnicodeString(const void* packed) {
    if (!packed)
        return {};
    const size_t size = ::LocalSize(const_cast<HLOCAL>(packed));
    if (size == 0)
        return {};
    const char* p = static_cast<const char*>(packed);
    const size_t n = strnlen(p, size);
    // For the 9-byte block above with n = 2: 6 < 9 and 3 < 9, so the UTF-16 part is read; an
    // ANSI-only block of n + 1 bytes fails the second test.
    if (3 * n < size && n + 1 < size) {
        // UTF-16 part after the ANSI NUL, up to its own NUL or the end of the block
        const size_t maxUnits = (size - n - 1) / 2;
        std::wstring out;
        out.reserve(maxUnits);
        for (size_t i = 0; i < maxUnits; ++i) {
            wchar_t c;
            std::memcpy(&c, p + n + 1 + 2 * i, 2);
            if (c == 0)
                break;
            out.push_back(c);
        }
        return out;
    }
    return AnsiToWide(std::string(p, n));
}

void FreePackedString(void* packed) {
    if (packed)
        ::LocalFree(packed);
}
