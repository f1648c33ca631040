/*
 * String helpers for 8-bit and wide strings, built on templates shared by both forms. Searching
 * goes through PosCore, which uses 0-based offsets and -1 for no match; the public Pos functions
 * turn these into 1-based positions with 0 for no match. Case-insensitive work folds codes below
 * 256 through lowCharTable and leaves wider characters as they are. The file also covers number
 * formatting with padding, delimited fields, error and size texts, and encoding conversions. The
 * module names ErrorCodeToStr needs are stored scrambled and restored by DecryptStr when used. The
 * function pointers at the end bind overloaded names to distinct A and W names.
 */
#include "zunExcept/support/zunStrings.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include "zunExcept/support/zunTypes.h"

namespace {

// Fold tables and character helpers shared by the 8-bit and wide forms.
inline unsigned Code(char c) {
    // The code goes through unsigned char, so codes 128 to 255 stay positive and can index the
    // 256-entry tables.
    return static_cast<unsigned char>(c);
}
inline unsigned Code(wchar_t c) {
    return static_cast<uint16_t>(c);
}

// Codes below 256 map through lowCharTable; any wider character is returned unchanged.
template <typename C>
inline C Fold(C c) {
    unsigned u = Code(c);
    return u < 256 ? static_cast<C>(lowCharTable[u]) : c;
}
template <typename C>
inline bool InSet(const TCharSet& set, C c) {
    // Wide characters above 255 are never members, because the set covers only 256 codes.
    unsigned u = Code(c);
    return u < 256 && set.test(u);
}
template <typename C>
inline bool IsTrimChar(C c) {
    // Control characters and the space, that is, every code up to 32.
    return Code(c) <= 32;
}

// Used when a caller passes length 0, which PosCore takes to mean the text is zero-terminated.
template <typename C>
uint32_t CStrLen(const C* s) {
    uint32_t n = 0;
    while (s[n])
        ++n;
    return n;
}

// The caller guarantees str holds at least subLen characters. The exact form compares subLen *
// sizeof(C) bytes; the ignore-case form compares each pair after Fold.
template <typename C>
bool MatchAt(const C* sub, const C* str, uint32_t subLen, bool ignoreCase) {
    if (!ignoreCase)
        return std::memcmp(sub, str, subLen * sizeof(C)) == 0;
    for (uint32_t i = 0; i < subLen; ++i)
        if (Fold(sub[i]) != Fold(str[i]))
            return false;
    return true;
}

// Gives the 0-based start of the first match in scan order, or -1. A length of 0 means "measure up
// to the terminator". With fromPos <= toPos, the scan runs forward up to min(toPos, last);
// otherwise it runs backward from min(fromPos, last) down to toPos. Example: "bc" in "abcabc" with
// fromPos 5 and toPos 0 scans back from 4 and returns 4.
template <typename C>
int PosCore(const C* subStr,
            const C* str,
            uint32_t subLen,
            uint32_t strLen,
            bool ignoreCase,
            uint32_t fromPos,
            uint32_t toPos) {
    if (!subStr || !str)
        return -1;
    if (subLen == 0)
        subLen = CStrLen(subStr);
    if (strLen == 0)
        strLen = CStrLen(str);
    if (subLen == 0 || strLen == 0 || subLen > strLen)
        return -1;
    // This cannot underflow, because subLen > strLen has already returned.
    const uint32_t last = strLen - subLen;  // last start where the pattern fits
    if (fromPos <= toPos) {
        const uint32_t end = std::min(toPos, last);
        for (uint32_t p = fromPos; p <= end; ++p)
            if (MatchAt(subStr, str + p, subLen, ignoreCase))
                return static_cast<int>(p);
    } else {
        // The counter starts one past the first position and is decremented in the condition. This
        // lets p reach toPos 0 without the unsigned value wrapping.
        for (uint32_t p = std::min(fromPos, last) + 1; p-- > toPos;)
            if (MatchAt(subStr, str + p, subLen, ignoreCase))
                return static_cast<int>(p);
    }
    return -1;
}

// 1-based positions in and out. A 0 position or an empty string gives 0, and PosCore's -1 plus 1
// also gives 0, so 0 always means "not found". Example: "c" in "abc" from 1 to 3 gives 3.
template <typename S>
int PosStrT(const S& subStr, const S& str, uint32_t fromPos, uint32_t toPos, bool ignoreCase) {
    if (fromPos == 0 || toPos == 0 || subStr.empty() || str.empty())
        return 0;
    return PosCore(subStr.data(), str.data(), static_cast<uint32_t>(subStr.size()), static_cast<uint32_t>(str.size()),
                   ignoreCase, fromPos - 1, toPos - 1) +
           1;
}

// 1-based. With wanted true it finds the first character in the set; with false, the first
// character not in it. The backward loop stops at toPos - 1, which is at least 0, so p never
// wraps.
template <typename S>
int PosCharsT(const TCharSet& ch, const S& str, uint32_t fromPos, uint32_t toPos, bool wanted) {
    const uint32_t len = static_cast<uint32_t>(str.size());
    if (fromPos == 0 || toPos == 0 || len == 0)
        return 0;
    if (fromPos <= toPos) {
        for (uint32_t p = fromPos; p <= std::min(toPos, len); ++p)
            if (InSet(ch, str[p - 1]) == wanted)
                return static_cast<int>(p);
    } else {
        for (uint32_t p = std::min(fromPos, len); p >= toPos; --p)
            if (InSet(ch, str[p - 1]) == wanted)
                return static_cast<int>(p);
    }
    return 0;
}

// Strips codes up to 32 from both ends; a string made only of such codes becomes empty.
template <typename S>
void TrimT(S& str) {
    size_t b = 0, e = str.size();
    while (b < e && IsTrimChar(str[b]))
        ++b;
    while (e > b && IsTrimChar(str[e - 1]))
        --e;
    str = str.substr(b, e - b);
}

// Returns true only when at least one occurrence was replaced. With replaceSelf, the search
// restarts on the changed string, so a replacement can form new matches; without it, a single pass
// replaces only the matches found in the original.
template <typename S>
bool ReplaceT(S& str, const S& replaceThis, const S& withThis, bool replaceSelf, bool ignoreCase) {
    const uint32_t rLen = static_cast<uint32_t>(replaceThis.size());
    const uint32_t wLen = static_cast<uint32_t>(withThis.size());
    if (rLen == 0 || str.empty())
        return false;
    // The empty-input guard matters: passing length 0 to PosCore would make it measure up to a
    // terminator. It covers an empty withThis and a start past the end.
    auto find = [&](const S& in, uint32_t from) {
        if (from >= in.size())
            return -1;
        return PosCore(replaceThis.data(), in.data(), rLen, static_cast<uint32_t>(in.size()), ignoreCase, from,
                       CMaxPos);
    };
    int hit = find(str, 0);
    if (hit < 0)
        return false;
    // A cascade whose inserted text holds the pattern at or after the restart offset would never end:
    // such a call replaces each occurrence once instead.
    const uint32_t restart = wLen <= rLen ? 0 : 1;
    // Example: replacing "a" with "ba" sets restart to 1, and "a" is found in "ba" at offset 1, so
    // the cascade is switched off and each "a" is replaced once.
    if (replaceSelf && wLen > restart && find(withThis, restart) >= 0)
        replaceSelf = false;
    // The pieces come from the untouched str, and hits are searched only in str, so inserted text
    // is never searched again.
    if (!replaceSelf) {
        S out;
        out.reserve(str.size());
        uint32_t done = 0;
        while (hit >= 0) {
            out.append(str, done, static_cast<uint32_t>(hit) - done);
            out.append(withThis);
            done = static_cast<uint32_t>(hit) + rLen;
            hit = find(str, done);
        }
        // Appends the text after the last hit; npos takes the rest.
        out.append(str, done, S::npos);
        str = std::move(out);
        return true;
    }
    while (hit >= 0) {
        str.replace(static_cast<size_t>(hit), rLen, withThis);
        hit = find(str, static_cast<uint32_t>(hit) + restart);
    }
    return true;
}

// Padding digits on the left go after a leading minus, so "-5" padded with two '0' becomes "-005".
// Any other fill goes at the very front.
template <typename S, typename C>
void FillT(S& str, int fillLen, bool addLeft, C fillChar) {
    if (fillLen <= 0)
        return;
    if (!addLeft) {
        str.append(static_cast<size_t>(fillLen), fillChar);
    } else if (fillChar >= C('0') && fillChar <= C('9') && !str.empty() && str[0] == C('-')) {
        str.insert(1, static_cast<size_t>(fillLen), fillChar);
    } else {
        str.insert(0, static_cast<size_t>(fillLen), fillChar);
    }
}

// A positive minLen pads on the left and a negative one pads on the right, up to its absolute
// value. Example: ("7", 3, '0') gives "007", and ("7", -3, ' ') gives "7  ". The 64-bit values
// keep the negation of INT_MIN from overflowing.
template <typename S, typename C>
S FillStrT(S str, int minLen, C fillChar) {
    const int64_t want = minLen < 0 ? -static_cast<int64_t>(minLen) : minLen;
    const int64_t fillLen = want - static_cast<int64_t>(str.size());
    if (fillLen > 0)
        FillT(str, static_cast<int>(fillLen), minLen > 0, fillChar);
    return str;
}

// The magnitude is taken by unsigned negation, so INT64_MIN gives its 19 digits correctly. 24
// characters hold 20 digits plus the sign.
template <typename S>
S DecimalT(int64_t value) {
    using C = typename S::value_type;
    uint64_t u = value < 0 ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    C buf[24];
    int i = 24;
    do {
        buf[--i] = static_cast<C>('0' + u % 10);
        u /= 10;
    } while (u);
    if (value < 0)
        buf[--i] = C('-');
    return S(buf + i, buf + 24);
}

// Lowercase digits, at least minDigits of them; this file passes minDigits of 1 or 8. Example:
// 0x1F with 4 gives "001f".
template <typename S>
S HexT(uint32_t value, int minDigits) {
    using C = typename S::value_type;
    static const char digits[] = "0123456789abcdef";
    C buf[8];
    int i = 8;
    do {
        buf[--i] = static_cast<C>(digits[value & 15]);
        value >>= 4;
    } while (value || 8 - i < minDigits);
    return S(buf + i, buf + 8);
}

// The low word is padded to 8 digits only when a high word is present. Example: 0x100000002 gives
// "1" + "00000002".
template <typename S>
S Hex64T(uint64_t value) {
    const uint32_t hi = static_cast<uint32_t>(value >> 32), lo = static_cast<uint32_t>(value);
    if (!hi)
        return HexT<S>(lo, 1);
    return HexT<S>(hi, 1) + HexT<S>(lo, 8);
}

template <typename C>
bool IsHexDigit(C c) {
    return (c >= C('0') && c <= C('9')) || (c >= C('A') && c <= C('F')) || (c >= C('a') && c <= C('f'));
}

// A fill that is not a hex digit goes before the '$', and minLen + 1 counts the '$' in the width:
// "1f", 4, ' ' gives "  $1f". Otherwise the digits are padded first and then prefixed: "1f", 4,
// '0' gives "$001f", and "1f", -4, ' ' gives "$1f  ".
template <typename S, typename C>
S HexExT(S digits, int minLen, C fillChar) {
    using Dollar = typename S::value_type;
    if (minLen >= 0 && !IsHexDigit(fillChar)) {
        digits.insert(digits.begin(), Dollar('$'));
        return FillStrT(std::move(digits), minLen + 1, fillChar);
    }
    digits = FillStrT(std::move(digits), minLen, fillChar);
    digits.insert(digits.begin(), Dollar('$'));
    return digits;
}

// A '-' counts only at index 0. Every other character adds its valTable value, and wide codes
// above 255 add 0. The sum wraps modulo 2^32 before the cast to int32.
template <typename C>
int32_t StrToIntT(bool hex, const C* str, int len) {
    if (!str || len <= 0)
        return 0;
    const uint32_t base = hex ? 16 : 10;
    uint32_t v = 0;
    bool neg = false;
    for (int i = 0; i < len; ++i) {
        if (i == 0 && str[i] == C('-')) {
            neg = true;
            continue;
        }
        const unsigned u = Code(str[i]);
        v = v * base + (u < 256 ? valTable[u] : 0);
    }
    return static_cast<int32_t>(neg ? 0 - v : v);
}

// There is one more field than there are delimiters, so "a;b;" gives 3, while an empty string has
// no fields.
template <typename S, typename C>
int SubStrCountT(const S& str, C delimiter) {
    if (str.empty())
        return 0;
    return 1 + static_cast<int>(std::count(str.begin(), str.end(), delimiter));
}

// Gives the 1-based field, or an empty string when index is below 1 or the string has fewer
// fields.
template <typename S, typename C>
S SubStrT(const S& str, int index, C delimiter) {
    if (index < 1)
        return S();
    size_t start = 0;
    for (int i = 1; i < index; ++i) {
        size_t d = str.find(delimiter, start);
        if (d == S::npos)
            return S();
        start = d + 1;
    }
    if (start > str.size())
        return S();
    size_t end = str.find(delimiter, start);
    return str.substr(start, end == S::npos ? S::npos : end - start);
}

// Only whole fields count: each match must touch the string's start or a delimiter on the left,
// and its end or a delimiter on the right. Example: "b" in "ab;b" fails at 1 and succeeds at 3.
bool SubExistsW(const std::wstring& str, const std::wstring& subStr, wchar_t delimiter, bool ignoreCase) {
    if (subStr.empty() || str.empty())
        return false;
    const uint32_t n = static_cast<uint32_t>(str.size()), m = static_cast<uint32_t>(subStr.size());
    for (int p = PosCore(subStr.data(), str.data(), m, n, ignoreCase, 0, CMaxPos); p >= 0;
         p = static_cast<uint32_t>(p) + 1 < n ? PosCore(subStr.data(), str.data(), m, n, ignoreCase, p + 1, CMaxPos)
                                              : -1) {
        const uint32_t e = static_cast<uint32_t>(p) + m;
        // Each failed match restarts the search one position later, and the ternary stops the loop
        // once p + 1 reaches the end.
        if ((p == 0 || str[p - 1] == delimiter) && (e == n || str[e] == delimiter))
            return true;
    }
    return false;
}

// GetVersion sets the top bit on the 9x line.
bool IsWin9x() {
    return (GetVersion() & 0x80000000u) != 0;
}

// Scrambled constants of ErrorCodeToStr: the texts are stored combined with CScramble.
constexpr char CScramble = 0x5A;
// Keeps each character combined with CScramble and drops the terminator. Plain applies the same
// combination through DecryptStr and uses the stored length, since no terminator is kept.
template <size_t N>
struct TScrambled {
    char text[N - 1];
    constexpr TScrambled(const char (&plain)[N]) : text() {
        for (size_t i = 0; i + 1 < N; ++i)
            text[i] = static_cast<char>(plain[i] ^ CScramble);
    }
    std::string Plain() const { return DecryptStr(std::string(text, N - 1)); }
};
constexpr TScrambled CNtDll("ntdll.dll");
constexpr TScrambled CNtStatusToError("RtlNtStatusToDosError");
constexpr TScrambled CNetMsgDll("netmsg.dll");
constexpr TScrambled CInetDll("wininet.dll");
constexpr TScrambled CNoText("(no message text)");

// A message module loaded from the system folder as data only.
TModuleHandle LoadMessageModule(const std::string& name) {
    char dir[MAX_PATH + 1] = {};
    UINT n = GetSystemDirectoryA(dir, MAX_PATH);
    if (n == 0 || n >= MAX_PATH)
        return TModuleHandle();
    return TModuleHandle(
        LoadLibraryExA((std::string(dir, n) + "\\" + name).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE));
}

// Codes up to 0x3FFFFFFF pass unchanged. Larger ones go through ntdll's RtlNtStatusToDosError when
// it can be found, and otherwise are returned as given.
DWORD TranslateStatus(DWORD code) {
    if (code <= 0x3FFFFFFF)
        return code;
    using TRtlNtStatusToDosError = ULONG(WINAPI*)(LONG);
    HMODULE ntdll = GetModuleHandleA(CNtDll.Plain().c_str());
    if (!ntdll)
        return code;
    auto fn = reinterpret_cast<TRtlNtStatusToDosError>(GetProcAddress(ntdll, CNtStatusToError.Plain().c_str()));
    return fn ? fn(static_cast<LONG>(code)) : code;
}

}  // namespace

// The fold table that Fold, and through it every case-insensitive comparison, uses for codes below
// 256.
const unsigned char lowCharTable[256] = {
    // clang-format off
    0x00,0x01,0x02,0x03,0x04,0x05,0x06,0x07,0x08,0x09,0x0a,0x0b,0x0c,0x0d,0x0e,0x0f,
    0x10,0x11,0x12,0x13,0x14,0x15,0x16,0x17,0x18,0x19,0x1a,0x1b,0x1c,0x1d,0x1e,0x1f,
    0x20,0x21,0x22,0x23,0x24,0x25,0x26,0x27,0x28,0x29,0x2a,0x2b,0x2c,0x2d,0x2e,0x2f,
    0x30,0x31,0x32,0x33,0x34,0x35,0x36,0x37,0x38,0x39,0x3a,0x3b,0x3c,0x3d,0x3e,0x3f,
    0x40,0x61,0x62,0x63,0x64,0x65,0x66,0x67,0x68,0x69,0x6a,0x6b,0x6c,0x6d,0x6e,0x6f,
    0x70,0x71,0x72,0x73,0x74,0x75,0x76,0x77,0x78,0x79,0x7a,0x5b,0x5c,0x5d,0x5e,0x5f,
    0x60,0x61,0x62,0x63,0x64,0x65,0x66,0x67,0x68,0x69,0x6a,0x6b,0x6c,0x6d,0x6e,0x6f,
    0x70,0x71,0x72,0x73,0x74,0x75,0x76,0x77,0x78,0x79,0x7a,0x7b,0x7c,0x7d,0x7e,0x7f,
    0x80,0x81,0x82,0x83,0x84,0x85,0x86,0x87,0x88,0x89,0x9a,0x8b,0x9c,0x8d,0x9e,0x8f,
    0x90,0x91,0x92,0x93,0x94,0x95,0x96,0x97,0x98,0x99,0x9a,0x9b,0x9c,0x9d,0x9e,0xff,
    0xa0,0xa1,0xa2,0xa3,0xa4,0xa5,0xa6,0xa7,0xa8,0xa9,0xaa,0xab,0xac,0xad,0xae,0xaf,
    0xb0,0xb1,0xb2,0xb3,0xb4,0xb5,0xb6,0xb7,0xb8,0xb9,0xba,0xbb,0xbc,0xbd,0xbe,0xbf,
    0xe0,0xe1,0xe2,0xe3,0xe4,0xe5,0xe6,0xe7,0xe8,0xe9,0xea,0xeb,0xec,0xed,0xee,0xef,
    0xf0,0xf1,0xf2,0xf3,0xf4,0xf5,0xf6,0xd7,0xf8,0xf9,0xfa,0xfb,0xfc,0xfd,0xfe,0xdf,
    0xe0,0xe1,0xe2,0xe3,0xe4,0xe5,0xe6,0xe7,0xe8,0xe9,0xea,0xeb,0xec,0xed,0xee,0xef,
    0xf0,0xf1,0xf2,0xf3,0xf4,0xf5,0xf6,0xf7,0xf8,0xf9,0xfa,0xfb,0xfc,0xfd,0xfe,0xff,
    // clang-format on
};

// Gives the value StrToIntT adds for each character code; entries past those listed are zero by
// aggregate initialisation.
const unsigned char valTable[256] = {
    // clang-format off
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0, 0,1,2,3,4,5,6,7,8,9,0,0,0,0,0,0,
    0,10,11,12,13,14,15,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    0,10,11,12,13,14,15,0,0,0,0,0,0,0,0,0, 0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,
    // clang-format on
};

// A null or empty argument gives an empty set.
TCharSet CharSet(const char* chars) {
    TCharSet set;
    for (; chars && *chars; ++chars)
        set.set(static_cast<unsigned char>(*chars));
    return set;
}

void TrimStr(std::string& str) {
    TrimT(str);
}
void TrimStr(std::wstring& str) {
    TrimT(str);
}
std::string RetTrimStr(std::string str) {
    TrimT(str);
    return str;
}
std::wstring RetTrimStr(std::wstring str) {
    TrimT(str);
    return str;
}

// True when at least one character was removed.
bool KillChar(std::wstring& str, wchar_t killChr) {
    const size_t before = str.size();
    std::erase(str, killChr);
    return str.size() != before;
}

bool KillChars(std::wstring& str, const TCharSet& killChrs) {
    const size_t before = str.size();
    std::erase_if(str, [&](wchar_t c) { return InSet(killChrs, c); });
    return str.size() != before;
}

// Replaces with nothing in a single pass, with case sensitivity.
bool KillStr(std::wstring& str, const std::wstring& killStr) {
    return ReplaceT(str, killStr, {}, false, false);
}

bool ReplaceA(std::string& str,
              const std::string& replaceThis,
              const std::string& withThis,
              bool replaceSelf,
              bool ignoreCase) {
    return ReplaceT(str, replaceThis, withThis, replaceSelf, ignoreCase);
}
bool ReplaceW(std::wstring& str,
              const std::wstring& replaceThis,
              const std::wstring& withThis,
              bool replaceSelf,
              bool ignoreCase) {
    return ReplaceT(str, replaceThis, withThis, replaceSelf, ignoreCase);
}
bool ReplaceStr(std::string& str, const std::string& replaceThis, const std::string& withThis, bool replaceSelf) {
    return ReplaceA(str, replaceThis, withThis, replaceSelf, false);
}
bool ReplaceStr(std::wstring& str, const std::wstring& replaceThis, const std::wstring& withThis, bool replaceSelf) {
    return ReplaceW(str, replaceThis, withThis, replaceSelf, false);
}
bool ReplaceText(std::string& str, const std::string& replaceThis, const std::string& withThis, bool replaceSelf) {
    return ReplaceA(str, replaceThis, withThis, replaceSelf, true);
}
bool ReplaceText(std::wstring& str, const std::wstring& replaceThis, const std::wstring& withThis, bool replaceSelf) {
    return ReplaceW(str, replaceThis, withThis, replaceSelf, true);
}

namespace {
template <typename S>
S RetDeleteT(S str, int index, int count) {
    if (index >= 1 && count > 0 && static_cast<size_t>(index) <= str.size())
        str.erase(index - 1, count);
    return str;
}
// An index below 1 is treated as 1. An empty result comes from a count of 0 or less or from an
// index past the end, and substr shortens a count that runs past the end.
template <typename S>
void KeepT(S& str, int index, int count) {
    if (index < 1)
        index = 1;
    if (count <= 0 || static_cast<size_t>(index) > str.size()) {
        str.clear();
        return;
    }
    str = str.substr(index - 1, count);
}
}  // namespace

std::string RetDelete(const std::string& str, int index, int count) {
    return RetDeleteT(str, index, count);
}
std::wstring RetDelete(const std::wstring& str, int index, int count) {
    return RetDeleteT(str, index, count);
}
void Keep(std::string& str, int index, int count) {
    KeepT(str, index, count);
}
void Keep(std::wstring& str, int index, int count) {
    KeepT(str, index, count);
}
// Gives the last count characters, or the whole string when count reaches its length.
std::wstring CopyR(const std::wstring& str, int count) {
    if (count <= 0)
        return {};
    return static_cast<size_t>(count) >= str.size() ? str : str.substr(str.size() - count);
}

// Shifts down by 0x20 only ASCII a to z and three further codes; everything else is unchanged. The
// wide UpStr uses the same set.
char UpChar(char c) {
    const unsigned u = Code(c);
    return (u >= 'a' && u <= 'z') || u == 0xE4 || u == 0xF6 || u == 0xFC ? static_cast<char>(u - 0x20) : c;
}
std::string UpStr(std::string s) {
    for (char& c : s)
        c = UpChar(c);
    return s;
}
std::wstring UpStr(std::wstring s) {
    for (wchar_t& c : s)
        if ((c >= L'a' && c <= L'z') || c == 0xE4 || c == 0xF6 || c == 0xFC)
            c -= 0x20;
    return s;
}
// Uses lowCharTable, unlike LowStr, which shifts only A to Z and three fixed codes, so the two can
// differ above 127.
wchar_t LowChar(wchar_t c) {
    return Fold(c);
}
std::wstring LowStr(std::wstring s) {
    for (wchar_t& c : s)
        if ((c >= L'A' && c <= L'Z') || c == 0xC4 || c == 0xD6 || c == 0xDC)
            c += 0x20;
    return s;
}
std::wstring BooleanToCharW(bool value) {
    return value ? L"+" : L"-";
}

// The lengths must match first, because MatchAt reads s1.size() characters from both strings.
bool IsTextEqual(const std::string& s1, const std::string& s2) {
    return s1.size() == s2.size() && (s1.empty() || MatchAt(s1.data(), s2.data(), s1.size(), true));
}
bool IsTextEqual(const std::wstring& s1, const std::wstring& s2) {
    return s1.size() == s2.size() && (s1.empty() || MatchAt(s1.data(), s2.data(), s1.size(), true));
}
// Returns the difference of the first folded pair that differs; otherwise the shorter string sorts
// first. A negative result means s1 sorts first.
int CompareText(const std::wstring& s1, const std::wstring& s2) {
    const size_t n = std::min(s1.size(), s2.size());
    for (size_t i = 0; i < n; ++i) {
        const int d = static_cast<int>(Code(Fold(s1[i]))) - static_cast<int>(Code(Fold(s2[i])));
        if (d)
            return d;
    }
    return static_cast<int>(s1.size()) - static_cast<int>(s2.size());
}

// Exposes PosCore directly: 0-based offsets, -1 when there is no match, and length 0 meaning
// "zero-terminated".
int PosPChar(const char* subStr,
             const char* str,
             uint32_t subStrLen,
             uint32_t strLen,
             bool ignoreCase,
             uint32_t fromPos,
             uint32_t toPos) {
    return PosCore(subStr, str, subStrLen, strLen, ignoreCase, fromPos, toPos);
}
int PosPChar(const wchar_t* subStr,
             const wchar_t* str,
             uint32_t subStrLen,
             uint32_t strLen,
             bool ignoreCase,
             uint32_t fromPos,
             uint32_t toPos) {
    return PosCore(subStr, str, subStrLen, strLen, ignoreCase, fromPos, toPos);
}
int PosStr(const std::string& subStr, const std::string& str, uint32_t fromPos, uint32_t toPos) {
    return PosStrT(subStr, str, fromPos, toPos, false);
}
int PosStr(const std::wstring& subStr, const std::wstring& str, uint32_t fromPos, uint32_t toPos) {
    return PosStrT(subStr, str, fromPos, toPos, false);
}
int PosText(const std::string& subStr, const std::string& str, uint32_t fromPos, uint32_t toPos) {
    return PosStrT(subStr, str, fromPos, toPos, true);
}
int PosText(const std::wstring& subStr, const std::wstring& str, uint32_t fromPos, uint32_t toPos) {
    return PosStrT(subStr, str, fromPos, toPos, true);
}
// A case-sensitive prefix test; an empty subStr always matches.
bool PosStrIs1(const std::string& subStr, const std::string& str) {
    return subStr.size() <= str.size() && MatchAt(subStr.data(), str.data(), subStr.size(), false);
}
bool PosStrIs1(const std::wstring& subStr, const std::wstring& str) {
    return subStr.size() <= str.size() && MatchAt(subStr.data(), str.data(), subStr.size(), false);
}
bool PosTextIs1(const std::wstring& subStr, const std::wstring& str) {
    return subStr.size() <= str.size() && MatchAt(subStr.data(), str.data(), subStr.size(), true);
}
int PosChars(const TCharSet& ch, const std::string& str, uint32_t fromPos, uint32_t toPos) {
    return PosCharsT(ch, str, fromPos, toPos, true);
}
int PosChars(const TCharSet& ch, const std::wstring& str, uint32_t fromPos, uint32_t toPos) {
    return PosCharsT(ch, str, fromPos, toPos, true);
}
int PosNotCharsW(const TCharSet& ch, const std::wstring& str, uint32_t fromPos, uint32_t toPos) {
    return PosCharsT(ch, str, fromPos, toPos, false);
}

void _FillStrA(std::string& str, int fillLen, bool addLeft, char fillChar) {
    FillT(str, fillLen, addLeft, fillChar);
}
void _FillStrW(std::wstring& str, int fillLen, bool addLeft, wchar_t fillChar) {
    FillT(str, fillLen, addLeft, fillChar);
}
std::string FillStr(std::string str, int minLen, char fillChar) {
    return FillStrT(std::move(str), minLen, fillChar);
}
std::wstring FillStr(std::wstring str, int minLen, wchar_t fillChar) {
    return FillStrT(std::move(str), minLen, fillChar);
}

std::string IntToStr32A(int32_t value) {
    return DecimalT<std::string>(value);
}
std::wstring IntToStr32W(int32_t value) {
    return DecimalT<std::wstring>(value);
}
std::string IntToStr64A(int64_t value) {
    return DecimalT<std::string>(value);
}
std::wstring IntToStr64W(int64_t value) {
    return DecimalT<std::wstring>(value);
}
std::string IntToHex32A(uint32_t value) {
    return HexT<std::string>(value, 1);
}
std::wstring IntToHex32W(uint32_t value) {
    return HexT<std::wstring>(value, 1);
}
std::string IntToHex64A(uint64_t value) {
    return Hex64T<std::string>(value);
}

std::string IntToStrExA32(int32_t value, int minLen, char fillChar) {
    return FillStr(IntToStr32A(value), minLen, fillChar);
}
// Formatted through the 64-bit signed path, so values above INT32_MAX print as positive.
std::string IntToStrExAU32(uint32_t value, int minLen, char fillChar) {
    return FillStr(IntToStr64A(value), minLen, fillChar);
}
std::string IntToStrExA64(int64_t value, int minLen, char fillChar) {
    return FillStr(IntToStr64A(value), minLen, fillChar);
}
std::wstring IntToStrExW32(int32_t value, int minLen, wchar_t fillChar) {
    return FillStr(IntToStr32W(value), minLen, fillChar);
}
std::wstring IntToStrExWU32(uint32_t value, int minLen, wchar_t fillChar) {
    return FillStr(IntToStr64W(value), minLen, fillChar);
}
std::wstring IntToStrExW64(int64_t value, int minLen, wchar_t fillChar) {
    return FillStr(IntToStr64W(value), minLen, fillChar);
}
std::string IntToHexExA32(uint32_t value, int minLen, char fillChar) {
    return HexExT(HexT<std::string>(value, 1), minLen, fillChar);
}
std::string IntToHexExA64(uint64_t value, int minLen, char fillChar) {
    return HexExT(Hex64T<std::string>(value), minLen, fillChar);
}
std::wstring IntToHexExW32(uint32_t value, int minLen, wchar_t fillChar) {
    // Wide fill characters above 255 never count as hexadecimal digits.
    return HexExT(HexT<std::wstring>(value, 1), minLen, fillChar);
}
std::wstring IntToHexExW64(uint64_t value, int minLen, wchar_t fillChar) {
    return HexExT(Hex64T<std::wstring>(value), minLen, fillChar);
}

int32_t StrToIntEx(bool hex, const char* str, int len) {
    return StrToIntT(hex, str, len);
}
int32_t StrToIntEx(bool hex, const wchar_t* str, int len) {
    return StrToIntT(hex, str, len);
}

// Trims whitespace and delimiters from both ends, then removes whitespace and empty fields around
// each inner delimiter. Example: " a ; ;b " with ';' becomes "a;b". The trim gives "a ; ;b", the "
// ;" after the first ';' is erased, and then the space before it.
void FormatSubStrs(std::wstring& str, wchar_t delimiter) {
    auto removable = [delimiter](wchar_t c) { return c <= 32 || c == delimiter; };
    size_t b = 0, e = str.size();
    while (b < e && removable(str[b]))
        ++b;
    while (e > b && removable(str[e - 1]))
        --e;
    str = str.substr(b, e - b);
    for (size_t i = 0; i < str.size(); ++i) {
        if (str[i] != delimiter)
            continue;
        size_t j = i + 1;
        while (j < str.size() && removable(str[j]))
            ++j;
        str.erase(i + 1, j - i - 1);
        size_t k = i;
        while (k > 0 && removable(str[k - 1]))
            --k;
        str.erase(k, i - k);
        // Continues from the delimiter's new place after the characters before it were removed.
        i = k;
    }
}

int SubStrCount(const std::string& str, char delimiter) {
    return SubStrCountT(str, delimiter);
}
int SubStrCount(const std::wstring& str, wchar_t delimiter) {
    return SubStrCountT(str, delimiter);
}
std::string SubStr(const std::string& str, int index, char delimiter) {
    return SubStrT(str, index, delimiter);
}
std::wstring SubStr(const std::wstring& str, int index, wchar_t delimiter) {
    return SubStrT(str, index, delimiter);
}
bool SubStrExists(const std::wstring& str, const std::wstring& subStr, wchar_t delimiter) {
    return SubExistsW(str, subStr, delimiter, false);
}
bool SubTextExists(const std::wstring& str, const std::wstring& subStr, wchar_t delimiter) {
    return SubExistsW(str, subStr, delimiter, true);
}

// Cached after the first call. Concurrent first calls may each query the locale, but they store
// the same character. ',' is kept when the query fails or returns nothing, and only the first
// character of the separator is used.
wchar_t DecSepW() {
    static std::atomic<wchar_t> FDecSepW{0};
    wchar_t sep = FDecSepW.load(std::memory_order_relaxed);
    if (sep)
        return sep;
    sep = L',';
    if (IsWin9x()) {
        char buf[2] = {};
        if (GetLocaleInfoA(GetThreadLocale(), LOCALE_SDECIMAL, buf, 2) > 0 && buf[0])
            sep = static_cast<wchar_t>(static_cast<unsigned char>(buf[0]));
    } else {
        wchar_t buf[2] = {};
        if (GetLocaleInfoW(GetThreadLocale(), LOCALE_SDECIMAL, buf, 2) > 0 && buf[0])
            sep = buf[0];
    }
    FDecSepW.store(sep, std::memory_order_relaxed);
    return sep;
}

// The code is translated first. Two code ranges then load a message module, and the other codes
// use only the system's messages. When FormatMessageA yields nothing, the text is the code in hex
// form followed by CNoText. '\n' is removed and '\r' turned into a space, so the message is one
// line.
std::string ErrorCodeToStr(DWORD error) {
    const DWORD code = TranslateStatus(error);
    TModuleHandle module;
    if (code >= 2100 && code <= 2999)
        module = LoadMessageModule(CNetMsgDll.Plain());
    else if (code >= 12000 && code <= 12186)
        module = LoadMessageModule(CInetDll.Plain());
    const DWORD flags = module ? 0x1B00 : 0x1300;
    char* buf = nullptr;
    const DWORD n = FormatMessageA(flags, module.Get(), code, 0x400, reinterpret_cast<char*>(&buf), 0, nullptr);
    if (n == 0 || !buf) {
        if (buf)
            LocalFree(buf);
        return IntToHexEx(code, 1, '0') + " " + CNoText.Plain();
    }
    std::string text(buf, n);
    LocalFree(buf);
    std::erase(text, '\n');
    std::replace(text.begin(), text.end(), '\r', ' ');
    return text;
}

// On the 9x line, the ANSI text is converted. Otherwise the wide path loads a module only for the
// first code range of ErrorCodeToStr, not for the second.
std::wstring ErrorCodeToStrW(DWORD error) {
    if (IsWin9x()) {
        const std::string a = ErrorCodeToStr(error);
        std::wstring w(a.size(), L'\0');
        const int n = ::MultiByteToWideChar(CP_ACP, 0, a.data(), static_cast<int>(a.size()), w.data(),
                                            static_cast<int>(w.size()));
        w.resize(n > 0 ? n : 0);
        return w;
    }
    const DWORD code = TranslateStatus(error);
    TModuleHandle module;
    if (code >= 2100 && code <= 2999)
        module = LoadMessageModule(CNetMsgDll.Plain());
    const DWORD flags = module ? 0x1B00 : 0x1300;
    wchar_t* buf = nullptr;
    const DWORD n = FormatMessageW(flags, module.Get(), code, 0x400, reinterpret_cast<wchar_t*>(&buf), 0, nullptr);
    if (n == 0 || !buf) {
        if (buf)
            LocalFree(buf);
        const std::string a = IntToHexEx(code, 1, '0') + " " + CNoText.Plain();
        // The ANSI fallback text is widened one character at a time.
        return std::wstring(a.begin(), a.end());
    }
    std::wstring text(buf, n);
    LocalFree(buf);
    std::erase(text, L'\n');
    std::replace(text.begin(), text.end(), L'\r', L' ');
    return text;
}

// Below 1024 the exact size is shown. Otherwise the value is truncated to hundredths of the unit,
// and the separator goes before the last two digits. Example: 1536 gives 150, shown as "1,50 KB"
// with ','.
std::wstring SizeToStrW(int64_t size) {
    const uint64_t a = size < 0 ? 0 - static_cast<uint64_t>(size) : static_cast<uint64_t>(size);
    if (a < 1024)
        return IntToStrExW(size) + L" Bytes";
    uint64_t hundredths;
    const wchar_t* unit;
    if (a < (1ull << 20)) {
        hundredths = a * 100 / 1024;
        unit = L" KB";
    } else if (a < (1ull << 30)) {
        hundredths = (a / 1024) * 100 / 1024;
        unit = L" MB";
    } else {
        hundredths = ((a / 1024) / 1024) * 100 / 1024;
        unit = L" GB";
    }
    std::wstring text = IntToStr64W(static_cast<int64_t>(hundredths));
    // The hundredths value is at least 100 here, because the magnitude is at least 1024, so the
    // text has at least three digits to split.
    text.insert(text.size() - 2, 1, DecSepW());
    return text + unit;
}

// The same combination with CScramble both scrambles and restores, because applying it twice
// returns the input.
std::string DecryptStr(const std::string& str) {
    std::string out(str);
    for (char& c : out)
        c = static_cast<char>(c ^ CScramble);
    return out;
}

// Keeps the low byte of each character and stops at the first zero character.
std::string WideToAnsiEx(const std::wstring& wide) {
    std::string out;
    for (wchar_t c : wide) {
        if (!c)
            break;
        out.push_back(static_cast<char>(c & 0xFF));
    }
    return out;
}

// One call measures and a second converts; a failed measurement gives an empty string.
std::string WideToAnsi(const std::wstring& wide) {
    if (wide.empty())
        return {};
    const int n =
        ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string a(static_cast<size_t>(n > 0 ? n : 0), '\0');
    if (n > 0)
        ::WideCharToMultiByte(CP_ACP, 0, wide.data(), static_cast<int>(wide.size()), a.data(), n, nullptr, nullptr);
    return a;
}

std::wstring AnsiToWide(const std::string& ansi) {
    if (ansi.empty())
        return {};
    const int n = ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), nullptr, 0);
    std::wstring w(static_cast<size_t>(n > 0 ? n : 0), L'\0');
    if (n > 0)
        ::MultiByteToWideChar(CP_ACP, 0, ansi.data(), static_cast<int>(ansi.size()), w.data(), n);
    return w;
}

// A lead byte of 0x80 or more that is followed by a continuation byte starts a sequence. The
// sequence has three bytes when bit 0x20 is set and a second continuation follows, and two bytes
// otherwise. Any other byte becomes its own code. Example: C3 A9 gives (3 << 6) | 0x29, that is
// 0xE9.
std::wstring Utf8ToUnicode_Legacy(const std::string& s) {
    std::wstring out;
    out.reserve(s.size());
    const size_t n = s.size();
    auto cont = [&](size_t i) { return i < n && (Code(s[i]) & 0xC0) == 0x80; };
    for (size_t i = 0; i < n;) {
        const unsigned b = Code(s[i]);
        if (b >= 0x80 && cont(i + 1)) {
            const unsigned b1 = Code(s[i + 1]);
            if ((b & 0x20) && cont(i + 2)) {
                out.push_back(static_cast<wchar_t>(((b & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (Code(s[i + 2]) & 0x3F)));
                i += 3;
            } else {
                out.push_back(static_cast<wchar_t>(((b & 0x1F) << 6) | (b1 & 0x3F)));
                i += 2;
            }
        } else {
            out.push_back(static_cast<wchar_t>(b));
            ++i;
        }
    }
    return out;
}

// Each 16-bit unit becomes 1, 2 or 3 bytes on its own; pairs of units are not combined. Example:
// 0xE9 gives C3 A9.
std::string UnicodeToUtf8_Legacy(const std::wstring& s) {
    std::string out;
    out.reserve(s.size() * 3);
    for (wchar_t wc : s) {
        const unsigned c = Code(wc);
        if (c < 0x80) {
            out.push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (c >> 6)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xE0 | (c >> 12)));
            out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

std::wstring DecodeUtf8(const std::string& s) {
    if (s.empty())
        return {};
    if (auto convert = zunStrings::MultiByteToWideChar) {
        // Room for every byte as one character plus the terminator; a failed call (no UTF-8 support in the
        // system) falls back to the own converter rather than losing the text.
        std::wstring out(s.size() + 1, L'\0');
        // Passing size + 1 includes the terminator, so the count includes it too; hence n - 1.
        const int n =
            convert(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()) + 1, out.data(), static_cast<int>(out.size()));
        if (n > 0) {
            out.resize(n - 1);
            return out;
        }
    }
    return Utf8ToUnicode_Legacy(s);
}

std::string EncodeUtf8(const std::wstring& s) {
    if (s.empty())
        return {};
    if (auto convert = zunStrings::WideCharToMultiByte) {
        const int len = static_cast<int>(s.size());
        // The first call measures the output, and the second fills a buffer of that size. Either
        // failing falls back to the own encoder.
        const int need = convert(CP_UTF8, 0, s.data(), len, nullptr, 0, nullptr, nullptr);
        if (need > 0) {
            std::string out(need, '\0');
            const int n = convert(CP_UTF8, 0, s.data(), len, out.data(), need, nullptr, nullptr);
            if (n > 0) {
                out.resize(n);
                return out;
            }
        }
    }
    return UnicodeToUtf8_Legacy(s);
}

// The first character must be a letter, '_' or a code above 255. Later characters may also be
// digits, and dots are allowed when allowDots is set.
bool IsValidIdentW(const std::wstring& ident, bool allowDots) {
    if (ident.empty())
        return false;
    auto letter = [](wchar_t c) {
        return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || c == L'_' || c > 255;
    };
    if (!letter(ident[0]))
        return false;
    for (size_t i = 1; i < ident.size(); ++i) {
        const wchar_t c = ident[i];
        if (!letter(c) && !(c >= L'0' && c <= L'9') && !(allowDots && c == L'.'))
            return false;
    }
    return true;
}

// Only the backslash separates parts here; with none, the whole string is the name.
std::wstring ExtractFileNameW(const std::wstring& str) {
    const size_t p = str.rfind(L'\\');
    return p == std::wstring::npos ? str : str.substr(p + 1);
}
// Keeps the trailing backslash; with none, the result is empty.
std::wstring ExtractFilePathW(const std::wstring& str) {
    const size_t p = str.rfind(L'\\');
    return p == std::wstring::npos ? std::wstring() : str.substr(0, p + 1);
}
// Takes the last dot anywhere in the string, even in a folder part: "a.b\c" gives ".b\c".
std::wstring ExtractFileExtW(const std::wstring& str) {
    const size_t p = str.rfind(L'.');
    return p == std::wstring::npos ? std::wstring() : str.substr(p);
}
// A \\server\share path gives "\\server\share\", a drive-letter path gives "C:\", and any other
// string comes back whole.
std::wstring ExtractFileDriveW(const std::wstring& str) {
    if (str.size() >= 2 && str[0] == L'\\' && str[1] == L'\\') {
        const size_t server = str.find(L'\\', 2);
        const size_t share = server == std::wstring::npos ? server : str.find(L'\\', server + 1);
        return (share == std::wstring::npos ? str : str.substr(0, share)) + L'\\';
    }
    if (str.size() >= 2 && str[1] == L':')
        return str.substr(0, 1) + L":\\";
    return str;
}

namespace zunStrings {
// These default to the system calls. DecodeUtf8 and EncodeUtf8 test them for null, so setting one
// to null makes them use the own converters.
TWideCharToMultiByte WideCharToMultiByte = &::WideCharToMultiByte;
TMultiByteToWideChar MultiByteToWideChar = &::MultiByteToWideChar;
}  // namespace zunStrings

// Taking the address of an overloaded name picks the overload that matches the pointer's type,
// which gives each form a distinct A or W name.
void (*TrimStrA)(std::string&) = &TrimStr;
void (*TrimStrW)(std::wstring&) = &TrimStr;
std::string (*RetTrimStrA)(std::string) = &RetTrimStr;
std::wstring (*RetTrimStrW)(std::wstring) = &RetTrimStr;
bool (*ReplaceStrA)(std::string&, const std::string&, const std::string&, bool) = &ReplaceStr;
bool (*ReplaceStrW)(std::wstring&, const std::wstring&, const std::wstring&, bool) = &ReplaceStr;
bool (*ReplaceTextA)(std::string&, const std::string&, const std::string&, bool) = &ReplaceText;
bool (*ReplaceTextW)(std::wstring&, const std::wstring&, const std::wstring&, bool) = &ReplaceText;
int (*PosStrA)(const std::string&, const std::string&, uint32_t, uint32_t) = &PosStr;
int (*PosStrW)(const std::wstring&, const std::wstring&, uint32_t, uint32_t) = &PosStr;
int (*PosTextA)(const std::string&, const std::string&, uint32_t, uint32_t) = &PosText;
int (*PosTextW)(const std::wstring&, const std::wstring&, uint32_t, uint32_t) = &PosText;
int (*SubStrCountA)(const std::string&, char) = &SubStrCount;
int (*SubStrCountW)(const std::wstring&, wchar_t) = &SubStrCount;
std::string (*SubStrA)(const std::string&, int, char) = &SubStr;
std::wstring (*SubStrW)(const std::wstring&, int, wchar_t) = &SubStr;
bool (*IsTextEqualA)(const std::string&, const std::string&) = &IsTextEqual;
bool (*IsTextEqualW)(const std::wstring&, const std::wstring&) = &IsTextEqual;
std::string (*ErrorCodeToStrA)(DWORD) = &ErrorCodeToStr;
