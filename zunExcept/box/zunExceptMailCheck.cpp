#include "zunExcept/box/zunExceptMailCheck.h"

#include "zunExcept/support/zunStrings.h"

namespace {

bool IsPlainAddressChar(wchar_t c) {
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z') || (c >= L'0' && c <= L'9') || c == L'\'' ||
           c == L'+' || c == L'-' || c == L'_' || c == L'.';
}

}  // namespace

bool CheckEMailAddress(const std::wstring& address) {
    if (address.empty() || RetTrimStr(address) != address)
        return false;
    size_t afterAt = 0;  // position after the last "@" that is not the first character; 0 = none yet
    bool dotAfterAt = false;
    for (size_t i = 0; i < address.size(); ++i) {
        if (address[i] == L'@' && i > 0)
            afterAt = i + 1;
        else if (address[i] == L'.' && afterAt)
            dotAfterAt = true;
    }
    if (!dotAfterAt || address.front() == L'.' || address.back() == L'.')
        return false;
    if (afterAt < address.size() && address[afterAt] == L'.')
        return false;
    // What remains after the allowed characters and the dots must be the single "@".
    size_t ats = 0;
    for (wchar_t c : address) {
        if (c == L'@')
            ++ats;
        else if (!IsPlainAddressChar(c))
            return false;
    }
    return ats == 1;
}
