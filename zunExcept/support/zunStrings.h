#pragma once
// String toolkit in 8-bit (system code page) and wide twins. Positions are 1-based, 0 = not found.
// Nothing here raises; every routine is reentrant and usable while the process is failing.
#include <windows.h>

#include <bitset>
#include <concepts>
#include <cstdint>
#include <string>

using TCharSet = std::bitset<256>;  // a set of 8-bit characters; wide characters above 255 never belong to it

constexpr uint32_t CMaxPos = 0xFFFFFFFFu;  // "up to the end" for PosStr/PosText

extern const unsigned char lowCharTable[256];  // Windows-1252 lower-case mapping
extern const unsigned char valTable[256];      // digit values of '1'-'9', 'A'-'F', 'a'-'f'; all else 0

// Character sets from a list of characters.
TCharSet CharSet(const char* chars);

// Trimming of codes 0..32 at both ends.
void TrimStr(std::string& str);
void TrimStr(std::wstring& str);
std::string RetTrimStr(std::string str);
std::wstring RetTrimStr(std::wstring str);

bool KillChar(std::wstring& str, wchar_t killChr);
bool KillChars(std::wstring& str, const TCharSet& killChrs);
bool KillStr(std::wstring& str, const std::wstring& killStr);

bool ReplaceA(std::string& str,
              const std::string& replaceThis,
              const std::string& withThis,
              bool replaceSelf,
              bool ignoreCase);
bool ReplaceW(std::wstring& str,
              const std::wstring& replaceThis,
              const std::wstring& withThis,
              bool replaceSelf,
              bool ignoreCase);
bool ReplaceStr(std::string& str,
                const std::string& replaceThis,
                const std::string& withThis,
                bool replaceSelf = false);
bool ReplaceStr(std::wstring& str,
                const std::wstring& replaceThis,
                const std::wstring& withThis,
                bool replaceSelf = false);
bool ReplaceText(std::string& str,
                 const std::string& replaceThis,
                 const std::string& withThis,
                 bool replaceSelf = false);
bool ReplaceText(std::wstring& str,
                 const std::wstring& replaceThis,
                 const std::wstring& withThis,
                 bool replaceSelf = false);

std::string RetDelete(const std::string& str, int index, int count);
std::wstring RetDelete(const std::wstring& str, int index, int count);
void Keep(std::string& str, int index, int count);
void Keep(std::wstring& str, int index, int count);
std::wstring CopyR(const std::wstring& str, int count);

char UpChar(char c);
std::string UpStr(std::string s);
std::wstring UpStr(std::wstring s);
wchar_t LowChar(wchar_t c);
std::wstring LowStr(std::wstring s);
std::wstring BooleanToCharW(bool value);

bool IsTextEqual(const std::string& s1, const std::string& s2);
bool IsTextEqual(const std::wstring& s1, const std::wstring& s2);
int CompareText(const std::wstring& s1, const std::wstring& s2);

// Search engine on buffers: 0-based result, -1 for none; a length of 0 measures up to the terminator.
// fromPos/toPos are 0-based candidate start positions (upwards when fromPos <= toPos, else downwards).
int PosPChar(const char* subStr,
             const char* str,
             uint32_t subStrLen,
             uint32_t strLen,
             bool ignoreCase,
             uint32_t fromPos = 0,
             uint32_t toPos = CMaxPos);
int PosPChar(const wchar_t* subStr,
             const wchar_t* str,
             uint32_t subStrLen,
             uint32_t strLen,
             bool ignoreCase,
             uint32_t fromPos = 0,
             uint32_t toPos = CMaxPos);
int PosStr(const std::string& subStr, const std::string& str, uint32_t fromPos = 1, uint32_t toPos = CMaxPos);
int PosStr(const std::wstring& subStr, const std::wstring& str, uint32_t fromPos = 1, uint32_t toPos = CMaxPos);
int PosText(const std::string& subStr, const std::string& str, uint32_t fromPos = 1, uint32_t toPos = CMaxPos);
int PosText(const std::wstring& subStr, const std::wstring& str, uint32_t fromPos = 1, uint32_t toPos = CMaxPos);
bool PosStrIs1(const std::string& subStr, const std::string& str);
bool PosStrIs1(const std::wstring& subStr, const std::wstring& str);
bool PosTextIs1(const std::wstring& subStr, const std::wstring& str);
int PosChars(const TCharSet& ch, const std::string& str, uint32_t fromPos = 1, uint32_t toPos = CMaxPos);
int PosChars(const TCharSet& ch, const std::wstring& str, uint32_t fromPos = 1, uint32_t toPos = CMaxPos);
int PosNotCharsW(const TCharSet& ch, const std::wstring& str, uint32_t fromPos = 1, uint32_t toPos = CMaxPos);

// Filling: fillLen characters in front (addLeft; after a leading '-' for digit fills) or behind.
void _FillStrA(std::string& str, int fillLen, bool addLeft, char fillChar);
void _FillStrW(std::wstring& str, int fillLen, bool addLeft, wchar_t fillChar);
// Pads to |minLen| characters: on the left for positive minLen, on the right for negative.
std::string FillStr(std::string str, int minLen, char fillChar);
std::wstring FillStr(std::wstring str, int minLen, wchar_t fillChar);

std::string IntToStr32A(int32_t value);
std::wstring IntToStr32W(int32_t value);
std::string IntToStr64A(int64_t value);
std::wstring IntToStr64W(int64_t value);
std::string IntToHex32A(uint32_t value);
std::wstring IntToHex32W(uint32_t value);
std::string IntToHex64A(uint64_t value);

std::string IntToStrExA32(int32_t value, int minLen, char fillChar);
std::string IntToStrExAU32(uint32_t value, int minLen, char fillChar);
std::string IntToStrExA64(int64_t value, int minLen, char fillChar);
std::wstring IntToStrExW32(int32_t value, int minLen, wchar_t fillChar);
std::wstring IntToStrExWU32(uint32_t value, int minLen, wchar_t fillChar);
std::wstring IntToStrExW64(int64_t value, int minLen, wchar_t fillChar);
std::string IntToHexExA32(uint32_t value, int minLen, char fillChar);
std::string IntToHexExA64(uint64_t value, int minLen, char fillChar);
std::wstring IntToHexExW32(uint32_t value, int minLen, wchar_t fillChar);
std::wstring IntToHexExW64(uint64_t value, int minLen, wchar_t fillChar);

// Decimal text padded as FillStr: signed 32-bit, unsigned 32-bit and signed 64-bit forms by argument type.
template <std::integral T>
std::string IntToStrExA(T value, int minLen = 0, char fillChar = ' ') {
    if constexpr (sizeof(T) > 4)
        return IntToStrExA64(static_cast<int64_t>(value), minLen, fillChar);
    else if constexpr (std::is_signed_v<T>)
        return IntToStrExA32(value, minLen, fillChar);
    else
        return IntToStrExAU32(value, minLen, fillChar);
}
template <std::integral T>
std::wstring IntToStrExW(T value, int minLen = 0, wchar_t fillChar = L' ') {
    if constexpr (sizeof(T) > 4)
        return IntToStrExW64(static_cast<int64_t>(value), minLen, fillChar);
    else if constexpr (std::is_signed_v<T>)
        return IntToStrExW32(value, minLen, fillChar);
    else
        return IntToStrExWU32(value, minLen, fillChar);
}
template <std::integral T>
std::string IntToStrEx(T value, int minLen = 0, char fillChar = ' ') {
    return IntToStrExA(value, minLen, fillChar);
}
// "$" and lower-case hexadecimal digits, padded; 32-bit values are taken unsigned.
template <std::integral T>
std::string IntToHexExA(T value, int minLen = 0, char fillChar = '0') {
    if constexpr (sizeof(T) > 4)
        return IntToHexExA64(static_cast<uint64_t>(value), minLen, fillChar);
    else
        return IntToHexExA32(static_cast<uint32_t>(value), minLen, fillChar);
}
template <std::integral T>
std::wstring IntToHexExW(T value, int minLen = 0, wchar_t fillChar = L'0') {
    if constexpr (sizeof(T) > 4)
        return IntToHexExW64(static_cast<uint64_t>(value), minLen, fillChar);
    else
        return IntToHexExW32(static_cast<uint32_t>(value), minLen, fillChar);
}
template <std::integral T>
std::string IntToHexEx(T value, int minLen = 0, char fillChar = '0') {
    return IntToHexExA(value, minLen, fillChar);
}

// Value of len characters at str: a first '-' negates, every other character adds its valTable value.
int32_t StrToIntEx(bool hex, const char* str, int len);
int32_t StrToIntEx(bool hex, const wchar_t* str, int len);

void FormatSubStrs(std::wstring& str, wchar_t delimiter = L',');
int SubStrCount(const std::string& str, char delimiter = ',');
int SubStrCount(const std::wstring& str, wchar_t delimiter = L',');
std::string SubStr(const std::string& str, int index, char delimiter = ',');
std::wstring SubStr(const std::wstring& str, int index, wchar_t delimiter = L',');
bool SubStrExists(const std::wstring& str, const std::wstring& subStr, wchar_t delimiter = L',');
bool SubTextExists(const std::wstring& str, const std::wstring& subStr, wchar_t delimiter = L',');

wchar_t DecSepW();
std::string ErrorCodeToStr(DWORD error);
std::wstring ErrorCodeToStrW(DWORD error);
std::wstring SizeToStrW(int64_t size);
std::string DecryptStr(const std::string& str);

std::string WideToAnsiEx(const std::wstring& wide);
// Conversions through the system's ANSI code page.
std::string WideToAnsi(const std::wstring& wide);
std::wstring AnsiToWide(const std::string& ansi);
std::wstring DecodeUtf8(const std::string& s);
std::string EncodeUtf8(const std::wstring& s);
std::wstring Utf8ToUnicode_Legacy(const std::string& s);
std::string UnicodeToUtf8_Legacy(const std::wstring& s);

bool IsValidIdentW(const std::wstring& ident, bool allowDots);
std::wstring ExtractFileNameW(const std::wstring& str);
std::wstring ExtractFilePathW(const std::wstring& str);
std::wstring ExtractFileDriveW(const std::wstring& str);
std::wstring ExtractFileExtW(const std::wstring& str);

// The system's conversion routines, bound at start; null makes the UTF-8 routines use their own converters.
namespace zunStrings {
using TWideCharToMultiByte = int(WINAPI*)(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL);
using TMultiByteToWideChar = int(WINAPI*)(UINT, DWORD, LPCCH, int, LPWSTR, int);
extern TWideCharToMultiByte WideCharToMultiByte;
extern TMultiByteToWideChar MultiByteToWideChar;
}  // namespace zunStrings

// Procedure variables through which the other units reach the routines (same as calling them directly).
extern void (*TrimStrA)(std::string&);
extern void (*TrimStrW)(std::wstring&);
extern std::string (*RetTrimStrA)(std::string);
extern std::wstring (*RetTrimStrW)(std::wstring);
extern bool (*ReplaceStrA)(std::string&, const std::string&, const std::string&, bool);
extern bool (*ReplaceStrW)(std::wstring&, const std::wstring&, const std::wstring&, bool);
extern bool (*ReplaceTextA)(std::string&, const std::string&, const std::string&, bool);
extern bool (*ReplaceTextW)(std::wstring&, const std::wstring&, const std::wstring&, bool);
extern int (*PosStrA)(const std::string&, const std::string&, uint32_t, uint32_t);
extern int (*PosStrW)(const std::wstring&, const std::wstring&, uint32_t, uint32_t);
extern int (*PosTextA)(const std::string&, const std::string&, uint32_t, uint32_t);
extern int (*PosTextW)(const std::wstring&, const std::wstring&, uint32_t, uint32_t);
extern int (*SubStrCountA)(const std::string&, char);
extern int (*SubStrCountW)(const std::wstring&, wchar_t);
extern std::string (*SubStrA)(const std::string&, int, char);
extern std::wstring (*SubStrW)(const std::wstring&, int, wchar_t);
extern bool (*IsTextEqualA)(const std::string&, const std::string&);
extern bool (*IsTextEqualW)(const std::wstring&, const std::wstring&);
extern std::string (*ErrorCodeToStrA)(DWORD);
