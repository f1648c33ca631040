#pragma once
// Small text helpers of the editor: decimal separator replacement and lenient integer conversion.
// Never raise; safe to call from any thread.
#include <cstdint>
#include <string>

// A copy of s with every ',' and '.' replaced by the user locale's decimal separator.
std::string ReplaceDecimalSeparator(const std::string& s);
// The integer value of ReplaceDecimalSeparator(s), or 0 when it is no integer ("12.5", "abc", "").
int32_t _atoi(const std::string& s);

// The class library's string-to-integer rules, without locale: optional leading blanks, optional sign, decimal
// digits or hexadecimal after "$" / "0x"; nothing may follow; the value must fit 32 bits. False when rejected.
bool TryStrToInt(const std::string& s, int32_t& value);
// Same as ReplaceDecimalSeparator with the separator given.
std::string ReplaceDecimalSeparatorWith(const std::string& s, char separator);
