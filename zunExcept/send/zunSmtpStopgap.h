/*
 * Simple mail address and MIME helpers. MailAddrCount rewrites ";" to "," in place before
 * counting, and FormatMailAddr wraps a bare address in angle brackets or keeps only its part from
 * "<" on when full names are not allowed. GetMimeType returns application/octet-stream for any
 * name.
 */
#pragma once
// Stand-ins for the address routines until they land; removed then.
#include <string>

#include "zunExcept/support/zunStrings.h"

inline bool ForceUtf8 = false;
inline int MailAddrCount(std::wstring& mailAddr) {
    for (wchar_t& c : mailAddr)
        if (c == L';')
            c = L',';
    FormatSubStrs(mailAddr, L',');
    return SubStrCount(mailAddr, L',');
}
inline std::string FormatMailAddr(const std::wstring& mail, bool allowFullName) {
    const size_t lt = mail.find(L'<');
    if (lt == std::wstring::npos)
        return "<" + WideToAnsi(mail) + ">";
    if (!allowFullName)
        return WideToAnsi(mail.substr(lt));
    return WideToAnsi(mail);
}
inline std::wstring GetMimeType(const std::wstring&) {
    return L"application/octet-stream";
}
