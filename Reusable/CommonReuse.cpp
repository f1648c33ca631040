/*
 * Converts text to 32-bit integers. TryStrToInt parses leading blanks, a sign and decimal or
 * hexadecimal digits. ReplaceDecimalSeparator maps every ',' and '.' to the user locale's
 * separator, and _atoi runs the text through both, giving 0 on any rejection.
 */
#include "Reusable/CommonReuse.h"

#include <windows.h>

bool TryStrToInt(const std::string& s, int32_t& value) {
    size_t i = 0;
    while (i < s.size() && s[i] == ' ')
        ++i;
    bool negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-'))
        negative = s[i++] == '-';
    bool hex = false;
    if (i < s.size() && s[i] == '$') {
        hex = true;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        hex = true;
        i += 2;
    }
    // An empty string, or a sign or prefix with no digits after it, is rejected here.
    if (i >= s.size())
        return false;
    uint64_t v = 0;
    for (; i < s.size(); ++i) {
        char c = s[i];
        int digit;
        if (c >= '0' && c <= '9')
            digit = c - '0';
        else if (hex && c >= 'a' && c <= 'f')
            digit = c - 'a' + 10;
        else if (hex && c >= 'A' && c <= 'F')
            digit = c - 'A' + 10;
        else
            return false;
        v = v * (hex ? 16 : 10) + digit;
        // The check runs after every digit, so the 64-bit accumulator never overflows: it holds at
        // most 0xFFFFFFFF * 16 + 15 before being tested.
        if (v > 0xFFFFFFFFull)
            return false;
    }
    if (hex) {
        // Hexadecimal covers the whole 32-bit pattern, as in the class library.
        uint32_t bits = static_cast<uint32_t>(v);
        // Negation wraps in unsigned arithmetic: "-$1" gives 0xFFFFFFFF, which is -1, and
        // "$FFFFFFFF" also gives -1.
        value = static_cast<int32_t>(negative ? 0u - bits : bits);
        return true;
    }
    // Decimal keeps the signed range: "-2147483648" passes because v = 0x80000000 is allowed when
    // negative, while "2147483648" fails.
    if (negative ? v > 0x80000000ull : v > 0x7FFFFFFFull)
        return false;
    value = negative ? static_cast<int32_t>(0 - v) : static_cast<int32_t>(v);
    return true;
}

std::string ReplaceDecimalSeparatorWith(const std::string& s, char separator) {
    std::string r = s;
    for (char& c : r)
        if (c == ',' || c == '.')
            c = separator;
    return r;
}

std::string ReplaceDecimalSeparator(const std::string& s) {
    char buf[8] = {};
    char separator = '.';
    // The returned count includes the terminating null, so more than 1 means at least one
    // character came back; otherwise '.' is kept.
    if (GetLocaleInfoA(LOCALE_USER_DEFAULT, LOCALE_SDECIMAL, buf, sizeof buf) > 1)
        separator = buf[0];
    return ReplaceDecimalSeparatorWith(s, separator);
}

int32_t _atoi(const std::string& s) {
    int32_t v = 0;
    return TryStrToInt(ReplaceDecimalSeparator(s), v) ? v : 0;
}
