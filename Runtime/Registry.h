#pragma once
// TRegistry: one open key under RootKey at a time (no WOW64 flags: a 32-bit program sees its own view).
// Opening reports failure by false; WriteString raises ERegistryException; ReadString never raises.
#include <windows.h>

#include <string>

#include "Runtime/Handle.h"

class TRegistry {
  public:
    HKEY RootKey = HKEY_CURRENT_USER;

    // Opens for reading and writing; creates the key (and missing parents) when `canCreate`.
    bool OpenKey(const std::string& path, bool canCreate);
    bool OpenKeyReadOnly(const std::string& path);
    void CloseKey();
    bool ValueExists(const std::string& name) const;
    // A string or expandable-string value; empty when missing, of another type, or no key is open.
    std::string ReadString(const std::string& name) const;
    void WriteString(const std::string& name, const std::string& value);

  private:
    Runtime::UniqueRegKey key_;
};
