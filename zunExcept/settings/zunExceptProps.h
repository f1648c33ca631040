#pragma once
// Settings properties: the bounded reader of the "TZUNEXCEPT" form stream, and the registry
// shared by every copy of the library in the process. Nothing raises; every lock wait has a time limit.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "zunExcept/core/zunExceptPacked.h"

enum TPropertyType : uint8_t { ptString = 0, ptInteger = 1, ptBoolean = 2, ptBinary = 3 };

#pragma pack(push, 1)
// One setting. Arrays of these, their names and packed strings are local-heap blocks.
struct TZEProperty {
    char* name;  // NUL-terminated ANSI, owned
    TPropertyType typ;
    bool vBool;
    int32_t vInt;
    void* vStr;  // packed string or null (the empty text)
};
#pragma pack(pop)
static_assert(sizeof(TZEProperty) == 14, "TZEProperty is a packed 14-byte record");

// ---- property lists ----
// The most records a list holds (a settings resource holds a few hundred).
constexpr int CMaxPropCount = 1 << 22;
// Appends one record, growing the array by half; the index, or -1 when out of memory or at CMaxPropCount.
int AddZEProperty(int& propCap,
                  int& propCount,
                  TZEProperty*& props,
                  const char* nameBuf,
                  int nameLen,
                  TPropertyType typ,
                  bool vBool,
                  int32_t vInt,
                  const std::string* ansiStr,
                  const std::wstring& unicodeStr);
int FindZEProperty(int count, const TZEProperty* props, const char* name);
void FreePropList(int& propCap, int& propCount, TZEProperty*& props);

// Reports a corrupt settings resource (a message box unless replaced, for tests).
using TSettingsErrorProc = void (*)(const std::wstring& text);
extern TSettingsErrorProc SettingsErrorProc;

// The largest settings resource read (a real one is a few kilobytes).
constexpr DWORD CMaxSettingsSize = 1u << 20;
// Reads the properties of a form stream of `size` bytes; stops at the first fault (truncated stream,
// unknown type, memory) keeping the records read so far. Null and zero counts when the header does not match.
// A text value ends at its first NUL.
TZEProperty* ParseZEPropertyStream(const void* data, size_t size, int& propCap, int& propCount);
HRSRC GetZeSettingsRes(HMODULE module);
// The module's resource, refused when damaged (see FindImageResource) or larger than CMaxSettingsSize.
TZEProperty* ParseZEProperties(HMODULE module, int& propCap, int& propCount);

// ---- the process-wide registry ----
struct TZESettingsModule {
    LONG refCount;
    HMODULE module;
    int32_t propCap;
    int32_t propCount;
    TZEProperty* props;
    TZESettingsModule* next;
};
static_assert(sizeof(TZESettingsModule) == 24, "TZESettingsModule is 24 bytes");

struct TZESettingsBuf {
    LONG refCount;
    HANDLE mapHandle;
    CRITICAL_SECTION section;
    TZESettingsModule* settings;
    void* reserved;
};
static_assert(sizeof(TZESettingsBuf) == 40, "TZESettingsBuf is 40 bytes");

// Deciphers a stored password (account, server as ANSI). Unbound: stored passwords read as empty.
using TDecryptPasswordProc = std::wstring (*)(const std::wstring& stored,
                                              const std::wstring& account,
                                              const std::string& server);
extern TDecryptPasswordProc DecryptPasswordProc;

constexpr DWORD CSettingsLockTimeout = 2000;  // ms; no lock of the registry is waited for longer

HANDLE EnterSettingsMutex();  // owned mutex, or null after the time limit
void LeaveSettingsMutex(HANDLE mutex);
bool ReferenceZeSettingsBuf();
void DereferenceZeSettingsBuf();
TZESettingsBuf* ZeSettingsBuf();  // this copy's view of the block, or null
TZESettingsModule* ReferenceZeSettingsModule(HMODULE module);
void DereferenceZeSettingsModule(TZESettingsModule* record);
void UnlistZeSettingsModule(HMODULE module);
void RefreshProps(HMODULE module, TZESettingsModule* record);
void FreeProps(TZESettingsModule* record);
void FillProps(HMODULE module, TZESettingsModule* record);

// The block's critical section with a time limit: getters and setters hold it only to copy a value.
bool LockZeSettings(DWORD timeoutMs = CSettingsLockTimeout);
void UnlockZeSettings();
