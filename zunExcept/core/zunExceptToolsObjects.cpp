/*
 * Judges whether a pointer looks like a live polymorphic object by following its vtable to the gcc
 * type_info. Each pointer on the way must lie in committed module-image memory. Reads go through
 * TryRead or VirtualQuery, so a bad pointer gives false instead of a fault. IsValidObjectEx does
 * the test and the optional base-class check. The other four routines wrap it, and the exception
 * routines fall back to "Unknown".
 */
#include "zunExcept/core/zunExceptTools.h"

#include <typeinfo>

#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

// ---- objects and exceptions -----------------------------------------------------------------------

bool IsReadable(const void* p, size_t size) {
    MEMORY_BASIC_INFORMATION mbi;
    const BYTE* a = static_cast<const BYTE*>(p);
    // Walks region by region: each must be committed, readable and not guarded. For example, 8
    // bytes starting 4 bytes before a region's end count 4 there and test the other 4 in the next
    // region. A zero size counts as readable.
    while (size > 0) {
        if (::VirtualQuery(a, &mbi, sizeof mbi) != sizeof mbi || mbi.State != MEM_COMMIT ||
            (mbi.Protect & (PAGE_NOACCESS | PAGE_GUARD)) ||
            !(mbi.Protect & (PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                             PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY)))
            return false;
        const size_t inRegion = static_cast<const BYTE*>(mbi.BaseAddress) + mbi.RegionSize - a;
        if (inRegion >= size)
            return true;
        size -= inRegion;
        a += inRegion;
    }
    return true;
}

namespace {

bool InImage(const void* p) {
    MEMORY_BASIC_INFORMATION mbi;
    return ::VirtualQuery(p, &mbi, sizeof mbi) == sizeof mbi && mbi.State == MEM_COMMIT && mbi.Type == MEM_IMAGE;
}

// The RTTI of a polymorphic object: its vtable and type_info must lie in a module image and the
// mangled name must be a plain identifier text.
const std::type_info* TypeOfObject(const void* object, bool slow) {
    void* vptr = nullptr;
    // The slow path reads the vtable pointer through TryRead; the fast one only checks the page
    // with IsReadable and then reads it directly.
    if (slow ? !TryRead(object, &vptr, 4, nullptr) : !IsReadable(object, 4))
        return nullptr;
    if (!slow)
        vptr = *static_cast<void* const*>(object);
    if (!vptr || !InImage(vptr))
        return nullptr;
    void* tinfo = nullptr;
    // The word just before the vtable's first entry holds the type_info pointer.
    if (!TryRead(static_cast<BYTE*>(vptr) - 4, &tinfo, 4, nullptr) || !tinfo || !InImage(tinfo))
        return nullptr;
    void* fields[2] = {};
    // A type_info's first two words are its own vtable pointer, which must lie in an image, and
    // its name pointer.
    if (!TryRead(tinfo, fields, 8, nullptr) || !fields[0] || !InImage(fields[0]) || !fields[1])
        return nullptr;
    char name[256];
    // A name with no terminator within 256 bytes is rejected after the loop.
    for (size_t i = 0; i < sizeof name; ++i) {
        if (!TryRead(static_cast<char*>(fields[1]) + i, &name[i], 1, nullptr))
            return nullptr;
        if (name[i] == 0)
            return i > 0 && name[i - 1] != '*' ? static_cast<const std::type_info*>(tinfo) : nullptr;
        const char c = name[i];
        // gcc marks the names of types local to one translation unit with a leading '*'.
        if (!((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_' ||
              (c == '*' && i == 0)))
            return nullptr;
    }
    return nullptr;
}

}  // namespace

bool IsValidObjectEx(const void* object,
                     std::wstring* className,
                     bool* isNewObjectType,
                     bool allowSlowExecution,
                     const wchar_t* baseClass) {
    try {
        const std::type_info* type = TypeOfObject(object, allowSlowExecution);
        if (!type)
            return false;
        const std::wstring name = AnsiToWide(ClassNameOf(*type));
        // With a non-empty base class given, the object passes only when its class name equals it
        // or its type inherits from it.
        if (baseClass && *baseClass && !IsTextEqual(name, std::wstring(baseClass)) &&
            !InheritsFrom(*type, WideToAnsiEx(baseClass).c_str()))
            return false;
        if (className)
            *className = name;
        // Set to true on every success.
        if (isNewObjectType)
            *isNewObjectType = true;
        return true;
    } catch (...) {
        return false;
    }
}

bool IsValidObject(const void* object) {
    return IsValidObjectEx(object, nullptr, nullptr, true, nullptr);
}

bool IsClass(const void* object, const wchar_t* className) {
    return IsValidObjectEx(object, nullptr, nullptr, true, className);
}

std::wstring GetExceptClass_(const void* object) {
    std::wstring name;
    return IsValidObjectEx(object, &name, nullptr, true, nullptr) ? name : L"Unknown";
}

std::wstring GetExceptMessage_(const void* object) {
    std::wstring msg;
    try {
        std::wstring cls;
        if (IsValidObjectEx(object, &cls, nullptr, true, nullptr)) {
            const std::type_info* type = TypeOfObject(object, true);
            // Classes deriving from Exception or exception give their own message; any other class
            // gives its class name.
            if (InheritsFrom(*type, "Exception") || InheritsFrom(*type, "exception"))
                msg = AnsiToWide(ExceptionMessageOf(*type, const_cast<void*>(object)));
            else
                msg = cls;
        }
    } catch (...) {
        msg.clear();
    }
    std::wstring clean;
    // Drops control characters other than CR and LF before trimming, so a tab vanishes; a message
    // left empty becomes "Unknown".
    for (wchar_t c : msg)
        if (c >= 32 || c == 13 || c == 10)
            clean += c;
    TrimStr(clean);
    return clean.empty() ? L"Unknown" : clean;
}

std::wstring FormatExceptMessage(const std::wstring& message) {
    std::wstring m = message;
    // For example, "Failed!." becomes "Failed." and an empty message becomes ".".
    while (!m.empty() && (m.back() == L'!' || m.back() == L'.'))
        m.pop_back();
    return m + L".";
}
