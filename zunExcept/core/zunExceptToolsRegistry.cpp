/*
 * Reads, writes and deletes string values in the Windows registry. Each public call takes wide
 * strings and uses the wide API unless IsWin9x() is true. In that case it passes to an ANSI twin
 * that notes the ANSI path and converts the key path, value name and text with
 * WideToAnsiEx/AnsiToWide. Every call opens its key, acts on it and closes it, so no handle
 * outlives a call. Failures give an empty string or false.
 */
#include "zunExcept/core/zunExceptTools.h"

#include <string>

#include "zunExcept/support/zunStrings.h"

// ---- registry ------------------------------------------------------------------------------------

namespace {

// Same result as RegReadStr, in ANSI. The value's bytes are converted back to wide text only at
// the end, so a failed open or query still returns an empty wide string.
std::wstring RegReadStrA(HKEY root, const std::wstring& path, const std::wstring& name) {
    NoteAnsiPath(apRegistry);
    HKEY key;
    if (::RegOpenKeyExA(root, WideToAnsiEx(path).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    const std::string value = WideToAnsiEx(name);
    std::string result;
    DWORD type = 0, size = 0;
    // The first query only learns the size. Values of 0 bytes, or of 0x100000 bytes or more, are
    // not read and give an empty result.
    if (::RegQueryValueExA(key, value.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size > 0 &&
        size < 0x100000) {
        // The doubled buffer leaves zeros past the stored bytes, so c_str() ends at a terminator
        // even when the value was stored without one.
        std::string buf(size * 2, '\0');  // twice the reported size
        DWORD bytes = size * 2;
        if (::RegQueryValueExA(key, value.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &bytes) ==
                ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ))
            result.assign(buf.c_str());
    }
    ::RegCloseKey(key);
    return AnsiToWide(result);
}

// Creates the key path when it is missing. The stored size counts the terminating zero: "abc" in
// ANSI is stored as 4 bytes.
bool RegWriteStrA(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& text) {
    NoteAnsiPath(apRegistry);
    HKEY key;
    if (::RegCreateKeyExA(root, WideToAnsiEx(path).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) !=
        ERROR_SUCCESS)
        return false;
    const std::string ansi = WideToAnsiEx(text);
    const bool ok =
        ::RegSetValueExA(key, WideToAnsiEx(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(ansi.c_str()),
                         static_cast<DWORD>(ansi.size() + 1)) == ERROR_SUCCESS;
    ::RegCloseKey(key);
    return ok;
}

// Fails when the key does not exist; no key is created just to delete from it.
bool RegDelValA(HKEY root, const std::wstring& path, const std::wstring& name) {
    NoteAnsiPath(apRegistry);
    HKEY key;
    if (::RegOpenKeyExA(root, WideToAnsiEx(path).c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return false;
    const bool ok = ::RegDeleteValueA(key, WideToAnsiEx(name).c_str()) == ERROR_SUCCESS;
    ::RegCloseKey(key);
    return ok;
}

}  // namespace

std::wstring RegReadStr(HKEY root, const std::wstring& path, const std::wstring& name) {
    if (IsWin9x())
        return RegReadStrA(root, path, name);
    HKEY key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return {};
    std::wstring result;
    DWORD type = 0, size = 0;
    if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size > 0 &&
        size < 0x100000) {
        // size counts bytes, so `size` wide characters give 2*size bytes. The extra zeros end the
        // string at c_str() even without a stored terminator.
        std::wstring buf(size, L'\0');  // twice the reported size, in bytes
        DWORD bytes = size * 2;
        if (::RegQueryValueExW(key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &bytes) ==
                ERROR_SUCCESS &&
            (type == REG_SZ || type == REG_EXPAND_SZ))
            result.assign(buf.c_str());
    }
    ::RegCloseKey(key);
    return result;
}

bool RegWriteStr(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& text) {
    if (IsWin9x())
        return RegWriteStrA(root, path, name, text);
    HKEY key;
    if (::RegCreateKeyExW(root, path.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
        return false;
    // The byte count includes the terminator: "abc" is (3 + 1) * 2 = 8 bytes.
    const bool ok = ::RegSetValueExW(key, name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                                     static_cast<DWORD>((text.size() + 1) * 2)) == ERROR_SUCCESS;
    ::RegCloseKey(key);
    return ok;
}

bool RegDelVal(HKEY root, const std::wstring& path, const std::wstring& name) {
    if (IsWin9x())
        return RegDelValA(root, path, name);
    HKEY key;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS)
        return false;
    const bool ok = ::RegDeleteValueW(key, name.c_str()) == ERROR_SUCCESS;
    ::RegCloseKey(key);
    return ok;
}
