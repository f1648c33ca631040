/*
 * Builds a text list of installed devices grouped by class. On NT it walks the setupapi device
 * set, with setupapi loaded at run time. On 9x it walks the enumerator keys under the seam root.
 * Both paths filter entries with the Skip rules and pass the survivors to THardwareList::Add. Add
 * keeps classes, and the devices within each class, in CompareText order, so FormatHardwareList
 * only has to walk them in order. GetHardwareList passes LookupDriver as the lookup, so any device
 * with a driver key can gain a driver suffix. Any exception becomes an empty string.
 */
#include "zunExcept/record/zunListHardware.h"

#include <cstring>
#include <memory>

#include "zunExcept/record/zunExceptPlugins.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

// These are plain variables rather than constants, so setting them before Collect9x runs changes
// which key its first RegOpenKeyExW opens.
HKEY ZunListHardwareSeam::dynDataRoot = HKEY_DYN_DATA;
const wchar_t* ZunListHardwareSeam::dynDataPath = L"Config Manager\\Enum";

namespace ZunListHardware {

namespace {

// All three readers compare the size the system reports against this cap before they allocate, so
// a 70000-byte value fails without any buffer being made.
constexpr DWORD kMaxProperty = 64 * 1024;  // a larger registry property or value skips the device

// A value of HKEY_LOCAL_MACHINE (or another root) read as wide text; false when missing or too large.
bool ReadValueW(HKEY root, const std::wstring& path, const wchar_t* name, std::wstring& text) {
    // The output is cleared first, so every failed read leaves empty text behind, and callers rely
    // on that.
    text.clear();
    HKEY key = nullptr;
    if (::RegOpenKeyExW(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD type = 0, size = 0;
    // This first query passes no buffer and only learns the size. A zero size counts as success
    // with empty text.
    bool ok = ::RegQueryValueExW(key, name, nullptr, &type, nullptr, &size) == ERROR_SUCCESS && size <= kMaxProperty;
    if (ok && size > 0) {
        // The two extra zero bytes end the wide string even if the stored data has no terminator.
        // Because wcsnlen stops at the first null within got/2 characters, a REG_MULTI_SZ keeps
        // only its first string.
        std::vector<BYTE> buf(size + 2, 0);
        DWORD got = size;
        // If the value grew between the two queries, got exceeds size and the read fails.
        ok = ::RegQueryValueExW(key, name, nullptr, &type, buf.data(), &got) == ERROR_SUCCESS && got <= size;
        if (ok) {
            if (type == REG_SZ || type == REG_EXPAND_SZ || type == REG_MULTI_SZ)
                text.assign(reinterpret_cast<const wchar_t*>(buf.data()),
                            wcsnlen(reinterpret_cast<const wchar_t*>(buf.data()), got / 2));
            else
                text.assign(buf.begin(), buf.begin() + got);
        }
    }
    ::RegCloseKey(key);
    return ok;
}

// A value read as 8-bit text: strings as text, other types as their raw bytes.
bool ReadValueA(HKEY key, const char* name, std::string& text) {
    text.clear();
    DWORD type = 0, size = 0;
    if (::RegQueryValueExA(key, name, nullptr, &type, nullptr, &size) != ERROR_SUCCESS || size > kMaxProperty)
        return false;
    if (size == 0)
        return true;
    std::vector<char> buf(size + 1, 0);
    DWORD got = size;
    if (::RegQueryValueExA(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buf.data()), &got) != ERROR_SUCCESS ||
        got > size)
        return false;
    if (type == REG_SZ || type == REG_EXPAND_SZ)
        text.assign(buf.data(), strnlen(buf.data(), got));
    else
        text.assign(buf.data(), got);
    return true;
}

// Returns empty text both when the key does not open and when the value is missing, so a caller
// cannot tell missing from empty.
std::string ReadValueA(HKEY root, const std::string& path, const char* name) {
    HKEY key = nullptr;
    std::string text;
    if (::RegOpenKeyExA(root, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS)
        return text;
    ReadValueA(key, name, text);
    ::RegCloseKey(key);
    return text;
}

// Each field is read independently, and a failed read simply leaves that field empty.
TDriverInfo LookupDriver(const std::wstring& driverKey) {
    TDriverInfo info;
    ReadValueW(HKEY_LOCAL_MACHINE, driverKey, L"ProviderName", info.provider);
    ReadValueW(HKEY_LOCAL_MACHINE, driverKey, L"DriverVersion", info.version);
    ReadValueW(HKEY_LOCAL_MACHINE, driverKey, L"DriverDate", info.date);
    return info;
}

}  // namespace

// Both scans are linear. The first stops at the first class that is not less than className when
// case is ignored.
void THardwareList::Add(const std::wstring& className, const std::wstring& device, const std::wstring& driverKey) {
    auto cls = FClasses.begin();
    while (cls != FClasses.end() && CompareText(cls->name, className) < 0)
        ++cls;
    // Among the classes equal ignoring case, one of exactly this text is reused; otherwise the new class goes
    // before them. (Stopping at the first of them would make a second class of a text already listed.)
    auto same = cls;
    // Example: with classes "Disk", "disk", "Net", adding "disk" steps past "Disk" and reuses
    // "disk". Adding "DISK" runs past both to "Net", finds no exact match, and is inserted before
    // "Disk".
    while (same != FClasses.end() && same->name != className && CompareText(same->name, className) == 0)
        ++same;
    if (same != FClasses.end() && same->name == className)
        cls = same;
    else
        cls = FClasses.insert(cls, TDeviceClass{className, {}});
    // The new device goes before the first device that is not less than it. A device equal to
    // existing ones, ignoring case, therefore lands ahead of them.
    auto dev = cls->devices.begin();
    while (dev != cls->devices.end() && CompareText(dev->name, device) < 0)
        ++dev;
    cls->devices.insert(dev, TDevice{device, driverKey});
}

// Class names must match exactly with ==. The hardware-id test only looks at ids of at least 3
// characters.
bool SkipNtDevice(const std::wstring& className, const std::wstring& hardwareId) {
    if (className == L"LegacyDriver" || className == L"Unknown" || className == L"Volume")
        return true;
    return hardwareId.size() >= 3 && IsTextEqual(hardwareId.substr(0, 3), std::wstring(L"sw\\"));
}

bool Skip9xEntry(const std::string& problem, const std::string& hardWareKey) {
    // Problem holds the raw bytes from ReadValueA. Only a 4-byte value is decoded, in native byte
    // order. A missing value or any other length never causes a skip on its own.
    if (problem.size() == 4) {
        uint32_t v;
        std::memcpy(&v, problem.data(), 4);
        if (v == 22)
            return true;
    }
    // This test is case-sensitive and matches the marker anywhere in the key.
    return hardWareKey.find("\\SWENUM\\") != std::string::npos;
}

bool Skip9xClass(const std::string& className) {
    // An empty class, for example one with no Class value, is skipped.
    return className.empty() || className == "NetClient" || className == "NetService" || className == "NetTrans";
}

std::wstring DriverSuffix(const TDriverInfo& info) {
    // With no provider, a provider starting with "(", or a provider equal to "Microsoft", no
    // suffix is added even if a version is known.
    if (info.provider.empty() || info.provider[0] == L'(' || IsTextEqual(info.provider, std::wstring(L"Microsoft")))
        return {};
    std::wstring v = info.version;
    TrimStr(v);
    // The date is used only when the trimmed version is empty. A version of " 5.1 " gives "
    // (driver 5.1)".
    if (v.empty()) {
        v = info.date;
        TrimStr(v);
    }
    if (v.empty())
        return {};
    return L" (driver " + v + L")";
}

// CR LF goes only between lines, with no trailing break, and an empty list gives an empty string.
// Example: class "Net" with device "A" gives "+ Net\r\n  - A". The lookup is called only for
// devices with a driver key, and only when a lookup was given.
std::wstring FormatHardwareList(const THardwareList& list, const TDriverLookup& lookup) {
    std::wstring result;
    for (const TDeviceClass& cls : list.Classes()) {
        if (!result.empty())
            result += L"\r\n";
        result += L"+ " + cls.name;
        for (const TDevice& dev : cls.devices) {
            result += L"\r\n  - " + dev.name;
            if (!dev.driverKey.empty() && lookup)
                result += DriverSuffix(lookup(dev.driverKey));
        }
    }
    return result;
}

namespace {

using TGetClassDevsW = HANDLE(WINAPI*)(const GUID*, PCWSTR, HWND, DWORD);
using TDestroyList = BOOL(WINAPI*)(HANDLE);
// This record is filled by the enumeration call. The loop resets cbSize to its size before every
// call.
struct TDevInfoData {
    DWORD cbSize;
    GUID classGuid;
    DWORD devInst;
    ULONG_PTR reserved;
};
using TEnumDeviceInfo = BOOL(WINAPI*)(HANDLE, DWORD, TDevInfoData*);
using TGetProperty = BOOL(WINAPI*)(HANDLE, TDevInfoData*, DWORD, DWORD*, BYTE*, DWORD, DWORD*);

// A device property as text (first string of a multi-string); false when it is larger than the cap.
bool ReadProperty(TGetProperty get, HANDLE set, TDevInfoData* data, DWORD prop, std::wstring& text) {
    text.clear();
    DWORD needed = 0;
    get(set, data, prop, nullptr, nullptr, 0, &needed);
    if (needed == 0)
        return true;
    if (needed > kMaxProperty)
        return false;
    // The two extra zero bytes terminate the text. The wcsnlen bound of needed/2 characters keeps
    // it inside the data.
    std::vector<BYTE> buf(needed + 2, 0);
    if (!get(set, data, prop, nullptr, buf.data(), needed, nullptr))
        return true;
    text.assign(reinterpret_cast<const wchar_t*>(buf.data()),
                wcsnlen(reinterpret_cast<const wchar_t*>(buf.data()), needed / 2));
    return true;
}

}  // namespace

// setupapi is loaded at run time. If any one of the four entry points is missing, nothing is
// listed and the library is still freed.
void CollectNt(THardwareList& list) {
    HMODULE setupapi = ::LoadLibraryW(L"setupapi.dll");
    if (!setupapi)
        return;
    auto getClassDevs =
        reinterpret_cast<TGetClassDevsW>(reinterpret_cast<void*>(::GetProcAddress(setupapi, "SetupDiGetClassDevsW")));
    auto destroy = reinterpret_cast<TDestroyList>(
        reinterpret_cast<void*>(::GetProcAddress(setupapi, "SetupDiDestroyDeviceInfoList")));
    auto enumInfo =
        reinterpret_cast<TEnumDeviceInfo>(reinterpret_cast<void*>(::GetProcAddress(setupapi, "SetupDiEnumDeviceInfo")));
    auto getProp = reinterpret_cast<TGetProperty>(
        reinterpret_cast<void*>(::GetProcAddress(setupapi, "SetupDiGetDeviceRegistryPropertyW")));
    if (getClassDevs && destroy && enumInfo && getProp) {
        // The set opened here is destroyed at the end, after the enumeration ends because enumInfo
        // returned false.
        HANDLE set = getClassDevs(nullptr, nullptr, nullptr, 6);
        if (set != INVALID_HANDLE_VALUE) {
            const std::wstring kClassRoot = L"System\\CurrentControlSet\\Control\\Class\\";
            TDevInfoData data{};
            data.cbSize = sizeof data;
            for (DWORD i = 0; enumInfo(set, i, &data); ++i, data.cbSize = sizeof data) {
                // An exception thrown while handling one device drops only that device.
                try {
                    std::wstring cls, hwid, guid, name, driver;
                    // Class and hardware id are read first because the skip rule needs them. An
                    // oversized property skips the device.
                    if (!ReadProperty(getProp, set, &data, 7, cls) || !ReadProperty(getProp, set, &data, 1, hwid))
                        continue;
                    if (SkipNtDevice(cls, hwid))
                        continue;
                    if (!ReadProperty(getProp, set, &data, 8, guid))
                        continue;
                    // With a class guid, the default value of that class key replaces the class
                    // name. If that read fails, cls is cleared and the device is skipped below.
                    if (!guid.empty())
                        ReadValueW(HKEY_LOCAL_MACHINE, kClassRoot + guid, L"", cls);
                    if (cls.empty())
                        continue;
                    if (!ReadProperty(getProp, set, &data, 12, name))
                        continue;
                    // When the first name property is empty, a second property is tried in its
                    // place.
                    if (name.empty() && !ReadProperty(getProp, set, &data, 0, name))
                        continue;
                    if (!ReadProperty(getProp, set, &data, 9, driver))
                        continue;
                    std::wstring driverKey;
                    if (!driver.empty()) {
                        driverKey = kClassRoot + driver;
                        std::wstring ch;
                        // The test applies only when Characteristics was read as 4 raw bytes. A
                        // set bit of value 8 in its first byte skips the device.
                        if (ReadValueW(HKEY_LOCAL_MACHINE, driverKey, L"Characteristics", ch) && ch.size() == 4 &&
                            (ch[0] & 8))
                            continue;
                    }
                    list.Add(cls, name, driverKey);
                } catch (...) {
                }
            }
            destroy(set);
        }
    }
    ::FreeLibrary(setupapi);
}

// The 9x path reads the enumerator entries, then each entry's Enum key under HKEY_LOCAL_MACHINE,
// then its class key.
void Collect9x(THardwareList& list) {
    HKEY enumKey = nullptr;
    if (::RegOpenKeyExW(ZunListHardwareSeam::dynDataRoot, ZunListHardwareSeam::dynDataPath, 0, KEY_READ, &enumKey) !=
        ERROR_SUCCESS)
        return;
    DWORD count = 0;
    if (::RegQueryInfoKeyA(enumKey, nullptr, nullptr, nullptr, &count, nullptr, nullptr, nullptr, nullptr, nullptr,
                           nullptr, nullptr) != ERROR_SUCCESS)
        count = 0;
    // The subkey count is capped at 65536. Indexes run from count-1 down to 0.
    count = std::min<DWORD>(count, 65536);
    for (DWORD n = count; n > 0; --n) {
        try {
            char sub[256] = {};
            // Leaving one byte out of the buffer size keeps room for a terminator.
            DWORD subLen = sizeof sub - 1;
            if (::RegEnumKeyExA(enumKey, n - 1, sub, &subLen, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
                continue;
            HKEY entry = nullptr;
            if (::RegOpenKeyExA(enumKey, sub, 0, KEY_READ, &entry) != ERROR_SUCCESS)
                continue;
            std::string problem, hwKey;
            ReadValueA(entry, "Problem", problem);
            ReadValueA(entry, "HardWareKey", hwKey);
            ::RegCloseKey(entry);
            if (Skip9xEntry(problem, hwKey))
                continue;
            const std::string enumPath = "Enum\\" + hwKey;
            HKEY dev = nullptr;
            if (::RegOpenKeyExA(HKEY_LOCAL_MACHINE, enumPath.c_str(), 0, KEY_READ, &dev) != ERROR_SUCCESS)
                continue;
            std::string cls, desc, letter, driver;
            ReadValueA(dev, "Class", cls);
            ReadValueA(dev, "DeviceDesc", desc);
            ReadValueA(dev, "CurrentDriveLetterAssignment", letter);
            ReadValueA(dev, "Driver", driver);
            ::RegCloseKey(dev);
            if (Skip9xClass(cls))
                continue;
            const std::string classRoot = "System\\CurrentControlSet\\Services\\Class\\";
            // The display name is the default value of the class key. When it is missing, the
            // device is listed under an empty class name.
            const std::string className = ReadValueA(HKEY_LOCAL_MACHINE, classRoot + cls, "");
            if (!letter.empty())
                desc = "[" + letter.substr(0, 1) + ":] " + desc;
            list.Add(AnsiToWide(className), AnsiToWide(desc),
                     driver.empty() ? std::wstring() : AnsiToWide(classRoot + driver));
        } catch (...) {
        }
    }
    ::RegCloseKey(enumKey);
}

std::wstring GetHardwareList() {
    try {
        THardwareList list;
        // The OS flag alone decides which collector runs. Both collectors fill the same sorted
        // list.
        if (OS().win9x)
            Collect9x(list);
        else
            CollectNt(list);
        return FormatHardwareList(list, &LookupDriver);
    } catch (...) {
        return {};
    }
}

}  // namespace ZunListHardware

namespace {
// The plug-in is named "hardware", and GetHardwareList is its routine. Initialize and Finalize
// below start and stop this unit.
TPluginUnit Unit{L"hardware", L"list of installed hardware", &ZunListHardware::GetHardwareList};
}

void InitializeZunListHardware() {
    Unit.Initialize();
}

void FinalizeZunListHardware() {
    Unit.Finalize();
}
