#pragma once
// Packed strings: one local-heap block holding the ANSI text and its NUL, followed by the UTF-16 text and
// its NUL when the ANSI code page cannot hold the text. A text ends at its first NUL, as the settings reader
// reads it. Reads are bounded by the block's size; nothing raises.
#include <string>

bool IsTrueUnicodeString(const std::wstring& text);
void* PackUnicodeString(const std::wstring& text);     // null for the empty text or when out of memory
void* PackAnsiString(const std::string& text);         // ANSI bytes only
std::wstring UnpackUnicodeString(const void* packed);  // bounded by the block's size
void FreePackedString(void* packed);
