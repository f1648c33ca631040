#pragma once
// The report plug-in "hardware": installed devices by class, sorted ignoring case. The sorted list and the writing
// are apart from setupapi and the registry so that tables can check them. Property and value reads are capped.
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

namespace ZunListHardware {

struct TDevice {
    std::wstring name;
    std::wstring driverKey;  // under HKEY_LOCAL_MACHINE; empty = none
};
struct TDeviceClass {
    std::wstring name;
    std::vector<TDevice> devices;
};

// Classes and their devices kept sorted by CompareText; equal devices are both kept, adjacent.
class THardwareList {
  public:
    void Add(const std::wstring& className, const std::wstring& device, const std::wstring& driverKey);
    const std::vector<TDeviceClass>& Classes() const { return FClasses; }

  private:
    std::vector<TDeviceClass> FClasses;
};

struct TDriverInfo {
    std::wstring provider, version, date;
};
using TDriverLookup = std::function<TDriverInfo(const std::wstring& driverKey)>;

// The NT skip rule: classes "LegacyDriver", "Unknown", "Volume" and hardware ids beginning "sw\".
bool SkipNtDevice(const std::wstring& className, const std::wstring& hardwareId);
// The 9x skip rules of an enumerator entry and of its class.
bool Skip9xEntry(const std::string& problem, const std::string& hardWareKey);
bool Skip9xClass(const std::string& className);
// " (driver x)" for a driver of another provider, else "".
std::wstring DriverSuffix(const TDriverInfo& info);
// "+ class" lines and "  - device" lines, joined by CR LF.
std::wstring FormatHardwareList(const THardwareList& list, const TDriverLookup& lookup);

void CollectNt(THardwareList& list);
void Collect9x(THardwareList& list);
std::wstring GetHardwareList();  // the plug-in routine; never raises

}  // namespace ZunListHardware

namespace ZunListHardwareSeam {
// The root whose "Config Manager\Enum" the 9x path reads (HKEY_DYN_DATA; tests point it elsewhere).
extern HKEY dynDataRoot;
extern const wchar_t* dynDataPath;
}  // namespace ZunListHardwareSeam

void InitializeZunListHardware();
void FinalizeZunListHardware();
