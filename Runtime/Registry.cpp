/*
 * Holds at most one open key under RootKey in an owned handle. Both open calls close the previous
 * key first, so a failed open leaves no key open. Reads give empty or false on any problem, while
 * WriteString raises.
 */
#include "Runtime/Registry.h"

#include <vector>

#include "Runtime/Exceptions.h"

bool TRegistry::OpenKey(const std::string& path, bool canCreate) {
    CloseKey();
    HKEY key = nullptr;
    LONG status;
    if (canCreate) {
        status = RegCreateKeyExA(RootKey, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_READ | KEY_WRITE,
                                 nullptr, &key, nullptr);
    } else {
        status = RegOpenKeyExA(RootKey, path.c_str(), 0, KEY_READ | KEY_WRITE, &key);
    }
    if (status != ERROR_SUCCESS)
        return false;
    key_.Reset(key);
    return true;
}

bool TRegistry::OpenKeyReadOnly(const std::string& path) {
    CloseKey();
    HKEY key = nullptr;
    if (RegOpenKeyExA(RootKey, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    key_.Reset(key);
    return true;
}

void TRegistry::CloseKey() {
    key_.Reset();
}

bool TRegistry::ValueExists(const std::string& name) const {
    // With no open key the answer is false, without any system call.
    return key_ && RegQueryValueExA(key_.Get(), name.c_str(), nullptr, nullptr, nullptr, nullptr) == ERROR_SUCCESS;
}

std::string TRegistry::ReadString(const std::string& name) const {
    if (!key_)
        return {};
    DWORD type = 0;
    DWORD size = 0;
    if (RegQueryValueExA(key_.Get(), name.c_str(), nullptr, &type, nullptr, &size) != ERROR_SUCCESS)
        return {};
    if (type != REG_SZ && type != REG_EXPAND_SZ)
        return {};
    // The size comes from the first query; the extra zeroed byte keeps the result terminated even
    // when the stored data lacks a null.
    std::vector<char> data(size + 1, '\0');
    if (RegQueryValueExA(key_.Get(), name.c_str(), nullptr, &type, reinterpret_cast<BYTE*>(data.data()), &size) !=
        ERROR_SUCCESS) {
        return {};
    }
    return std::string(data.data());  // up to the first terminator
}

void TRegistry::WriteString(const std::string& name, const std::string& value) {
    // The stored length includes the terminator, e.g. "abc" writes 4 bytes; having no open key
    // raises the same error.
    if (!key_ || RegSetValueExA(key_.Get(), name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                static_cast<DWORD>(value.size() + 1)) != ERROR_SUCCESS) {
        throw ERegistryException("Failed to set data for '" + name + "'");
    }
}
