#pragma once
// The form check of a mail address typed into the contact page. Pure: no system calls, never raises.
#include <string>

// True for "local@domain.tld": no surrounding blanks or control characters, exactly one "@" not first, a "." after
// it but not right after it, no leading or trailing ".", and only letters A-Z/a-z, digits, "'", "+", "-", "_", ".".
bool CheckEMailAddress(const std::wstring& address);
