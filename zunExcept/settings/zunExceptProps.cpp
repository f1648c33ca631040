/*
 * Reads the settings resource of a module (a form stream of named integer, boolean and string
 * records) into a LocalAlloc'd property array, and shares those arrays among the copies of this
 * code in one process. A named mapping holds the address of one block with a reference count, a
 * critical section and a linked list of per-module records. ReferenceZeSettingsModule takes a
 * buffer reference under a named mutex, locks the section, and finds the module's record or parses
 * a new one whose passwords are then replaced by their deciphered text. Each successful Reference
 * call must be paired with DereferenceZeSettingsModule. The last record reference frees the
 * record, and the last buffer reference frees the block.
 */
#include "zunExcept/settings/zunExceptProps.h"

#include <algorithm>
#include <cstring>

#include "zunExcept/core/zunExceptFormStream.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/support/zunKernelCalls.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

// ---- property lists -------------------------------------------------------------------------------

namespace {

// LPTR gives fixed, zero-filled memory, so a new record has null name and string pointers. Every
// block made here is released with LocalFree.
void* AllocZero(size_t size) {
    return ::LocalAlloc(LPTR, size);
}

}  // namespace

// Appends at index propCount and returns that index, or -1 for negative inputs, a full list or
// failed allocation. The name is copied into its own NUL-terminated block. The string is packed as
// ANSI when ansiStr is given, else as Unicode.
int AddZEProperty(int& propCap,
                  int& propCount,
                  TZEProperty*& props,
                  const char* nameBuf,
                  int nameLen,
                  TPropertyType typ,
                  bool vBool,
                  int32_t vInt,
                  const std::string* ansiStr,
                  const std::wstring& unicodeStr) {
    if (nameLen < 0 || propCount < 0)
        return -1;
    if (propCount >= propCap || !props) {
        // Grown by half (at least 20), so that appending n records copies O(n) records in all.
        const int64_t wanted = int64_t{propCap} + std::max<int64_t>(20, propCap / 2);
        const int64_t newCap = std::min<int64_t>(wanted, CMaxPropCount);
        // Once the capacity has reached CMaxPropCount, newCap equals propCount and the append is
        // refused.
        if (newCap <= propCount)
            return -1;
        auto* grown = static_cast<TZEProperty*>(AllocZero(sizeof(TZEProperty) * static_cast<size_t>(newCap)));
        if (!grown)
            return -1;
        if (props) {
            // Records move by their pointers, so only the old array is freed; names and strings
            // now belong to the new one. Slots past propCount stay zero.
            std::memcpy(grown, props, sizeof(TZEProperty) * static_cast<size_t>(propCount));
            ::LocalFree(props);
        }
        props = grown;
        propCap = static_cast<int>(newCap);
    }
    char* name = static_cast<char*>(AllocZero(static_cast<size_t>(nameLen) + 1));
    if (!name)
        return -1;
    std::memcpy(name, nameBuf, static_cast<size_t>(nameLen));
    TZEProperty& rec = props[propCount];
    rec.name = name;
    rec.typ = typ;
    rec.vBool = vBool;
    rec.vInt = vInt;
    rec.vStr = ansiStr ? PackAnsiString(*ansiStr) : PackUnicodeString(unicodeStr);
    // Returns the slot just filled, then counts it.
    return propCount++;
}

// Linear, case-sensitive search for the first match; records with null names are passed over, and
// null inputs give -1.
int FindZEProperty(int count, const TZEProperty* props, const char* name) {
    if (!props || !name)
        return -1;
    for (int i = 0; i < count; ++i)
        if (props[i].name && std::strcmp(props[i].name, name) == 0)
            return i;
    return -1;
}

// Also resets capacity and count, so the same variables can be filled again or freed a second time
// without harm.
void FreePropList(int& propCap, int& propCount, TZEProperty*& props) {
    if (props) {
        for (int i = 0; i < propCount; ++i) {
            if (props[i].name)
                ::LocalFree(props[i].name);
            FreePackedString(props[i].vStr);
        }
        ::LocalFree(props);
    }
    props = nullptr;
    propCap = 0;
    propCount = 0;
}

// ---- the form-stream reader -----------------------------------------------------------------------

namespace {

// The default reporter; SettingsErrorProc may replace it.
void ShowSettingsError(const std::wstring& text) {
    ZunMessageBox(text, L"zunExcept");
}

// A stream must begin with these bytes, and its records start right behind them.
constexpr char CHeader[] = "TPF0\x0aTZunExcept\x09zunExcept";
constexpr size_t CHeaderLen = sizeof CHeader - 1;  // 25
// The array gets at least this many slots, even for fewer records.
constexpr int CInitialCap = 147;

// A text value ends at its first NUL (the packed form cannot hold one), in every string kind alike.
template <typename S>
S UpToNul(S text) {
    // For example, "ab\0c" becomes "ab".
    const size_t nul = text.find(typename S::value_type(0));
    if (nul != S::npos)
        text.resize(nul);
    return text;
}

// Appends one record; false when memory runs out.
bool AddRecord(const TFormRecord& rec, int& propCap, int& propCount, TZEProperty*& props) {
    // Unlisted record types leave ptInteger with value 0.
    TPropertyType kind = ptInteger;
    bool vBool = false;
    int32_t vInt = 0;
    std::string ansi;
    std::wstring wide;
    bool isAnsi = false;
    const char* bytes = reinterpret_cast<const char*>(rec.value);
    switch (rec.typ) {
        case 2:
            // Types 2, 3 and 4 are signed 8-, 16- and 32-bit integers; a byte 0xFF of type 2 gives
            // -1.
            vInt = static_cast<int8_t>(rec.value[0]);
            break;
        case 3: {
            int16_t v;
            std::memcpy(&v, rec.value, 2);
            vInt = v;
            break;
        }
        case 4:
            std::memcpy(&vInt, rec.value, 4);
            break;
        case 8:
        case 9:
            // Types 8 and 9 hold no value bytes: the type itself is false or true.
            kind = ptBoolean;
            vBool = rec.typ == 9;
            break;
        case 6:
        case 12:
            kind = ptString;
            ansi = UpToNul(std::string(bytes, rec.length));
            isAnsi = true;
            break;
        case 7:
        case 20:
            kind = ptString;
            wide = UpToNul(DecodeUtf8(std::string(bytes, rec.length)));
            break;
        case 18:
            kind = ptString;
            wide.resize(rec.length / 2);
            std::memcpy(wide.data(), rec.value, rec.length);
            wide = UpToNul(std::move(wide));
            break;
    }
    // Non-string records pass an empty wide string, so every record gets its vStr from one of the
    // pack calls.
    return AddZEProperty(propCap, propCount, props, rec.name, rec.nameLen, kind, vBool, vInt, isAnsi ? &ansi : nullptr,
                         wide) >= 0;
}

}  // namespace

// When null, unknown record types end the parse without a report.
TSettingsErrorProc SettingsErrorProc = &ShowSettingsError;

// Returns null with both counts zero when the data is null, shorter than the header, mismatched,
// or the array cannot be allocated. Otherwise it returns the array, possibly with no records.
TZEProperty* ParseZEPropertyStream(const void* data, size_t size, int& propCap, int& propCount) {
    propCap = 0;
    propCount = 0;
    if (!data || size < CHeaderLen || std::memcmp(data, CHeader, CHeaderLen) != 0)
        return nullptr;
    // A first pass counts the records, so that the array is allocated once: at least 3 bytes of input each.
    const TFormReader start{static_cast<const uint8_t*>(data), size, CHeaderLen};
    TFormReader r = start;
    TFormRecord rec;
    int64_t count = 0;
    // The count covers the records that come before the first step other than fsRecord, the same
    // ones the second pass will append.
    while (count < CMaxPropCount && r.Next(rec) == fsRecord)
        ++count;
    // With 12 records the capacity is 147; with 300 it is 300.
    const int cap = static_cast<int>(std::max<int64_t>(CInitialCap, count));
    TZEProperty* props = static_cast<TZEProperty*>(AllocZero(sizeof(TZEProperty) * static_cast<size_t>(cap)));
    if (!props)
        return nullptr;
    propCap = cap;
    r = start;
    for (;;) {
        const TFormStep step = r.Next(rec);
        // Exceptions from the reporter are swallowed, so the records read so far are still
        // returned.
        if (step == fsUnknownType && SettingsErrorProc) {
            try {
                SettingsErrorProc(L"Internal error: Invalid settings resource (" + IntToHexExW32(rec.typ, 1, L'0') +
                                  L").");
            } catch (...) {
            }
        }
        if (step != fsRecord)
            break;
        try {
            if (!AddRecord(rec, propCap, propCount, props))
                break;
        } catch (...) {
            break;  // out of memory: keep what was read before
        }
    }
    return props;
}

// Looks for the RT_RCDATA resource "TZUNEXCEPT". ReferenceZeSettingsModule uses it only to check
// that the resource is present.
HRSRC GetZeSettingsRes(HMODULE module) {
    return ::FindResourceW(module, L"TZUNEXCEPT", MAKEINTRESOURCEW(10));
}

TZEProperty* ParseZEProperties(HMODULE module, int& propCap, int& propCount) {
    propCap = 0;
    propCount = 0;
    // The runtime layer has no language resource libraries: the module holds its own resources. The resource is
    // found within the image's bounds and checked readable in full.
    const void* data;
    DWORD size;
    // A resource above CMaxSettingsSize is not parsed at all.
    if (!FindImageResource(module, MAKEINTRESOURCEW(10), L"TZUNEXCEPT", data, size) || size > CMaxSettingsSize)
        return nullptr;
    return ParseZEPropertyStream(data, size, propCap, propCount);
}

// ---- the registry ---------------------------------------------------------------------------------

TDecryptPasswordProc DecryptPasswordProc = nullptr;

namespace {

// The block lives in its own committed page; a marker behind the 40 bytes lets an opened mapping be
// checked before its address is trusted.
constexpr DWORD CBufMarker = 0x3142535Au;  // "ZSB1"
// buf comes first, so the block's address is the base of its allocation, which IsTrustedBuf
// requires.
struct TBufPage {
    TZESettingsBuf buf;
    DWORD marker;
    DWORD processId;
};

// Null whenever g_localRefs is zero.
TZESettingsBuf** g_view = nullptr;  // this copy's view of the mapping (holds the block's address)
LONG g_localRefs = 0;               // references held by this copy

// Accepts the address only when it is the base of a committed, private, read-write allocation at
// least the size of TBufPage, with the marker and this process's id right behind the block.
bool IsTrustedBuf(TZESettingsBuf* buf) {
    if (!buf)
        return false;
    MEMORY_BASIC_INFORMATION mbi{};
    if (!::VirtualQuery(buf, &mbi, sizeof mbi))
        return false;
    if (mbi.State != MEM_COMMIT || mbi.Type != MEM_PRIVATE || mbi.Protect != PAGE_READWRITE ||
        mbi.AllocationBase != buf || mbi.RegionSize < sizeof(TBufPage))
        return false;
    const auto* page = reinterpret_cast<const TBufPage*>(buf);
    return page->marker == CBufMarker && page->processId == ::GetCurrentProcessId();
}

// The pointer stays valid until the property array is freed or regrown.
TZEProperty* FindPropNamed(TZESettingsModule* rec, const char* name) {
    const int i = FindZEProperty(rec->propCount, rec->props, name);
    return i < 0 ? nullptr : &rec->props[i];
}

std::wstring PropText(TZESettingsModule* rec, const char* name) {
    TZEProperty* p = FindPropNamed(rec, name);
    return p ? UnpackUnicodeString(p->vStr) : std::wstring();
}

// The 9x line has no wide kernel-object calls; the names are 8-bit text on every system.
HANDLE CreateMutexAW(SECURITY_ATTRIBUTES* sa, const std::wstring& name) {
    if (!IsWin9x())
        return ::CreateMutexW(sa, FALSE, name.c_str());
    NoteAnsiPath(apSettingsMutex);
    return ::CreateMutexA(sa, FALSE, WideToAnsiEx(name).c_str());
}

HANDLE OpenFileMappingAW(const std::wstring& name) {
    if (!IsWin9x())
        return ::OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    NoteAnsiPath(apSettingsMapping);
    return ::OpenFileMappingA(FILE_MAP_ALL_ACCESS, FALSE, WideToAnsiEx(name).c_str());
}

// The mapping is backed by the paging file, not by a named file.
HANDLE CreateFileMappingAW(SECURITY_ATTRIBUTES* sa, DWORD size, const std::wstring& name) {
    if (!IsWin9x())
        return ::CreateFileMappingW(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, size, name.c_str());
    NoteAnsiPath(apSettingsMapping);
    return ::CreateFileMappingA(INVALID_HANDLE_VALUE, sa, PAGE_READWRITE, 0, size, WideToAnsiEx(name).c_str());
}

}  // namespace

// Opens or creates the named mutex and waits up to CSettingsLockTimeout. WAIT_ABANDONED still
// hands over ownership, so it counts as acquired. Returns null on failure or timeout; any other
// handle goes to LeaveSettingsMutex.
HANDLE EnterSettingsMutex() {
    SECURITY_ATTRIBUTES sa;
    TZESecDescr sd;
    HANDLE mutex = CreateMutexAW(SecAttrOrNull(sa, sd), ProcessObjectName(L"zunExceptSettingsMtx"));
    if (!mutex)
        return nullptr;
    const DWORD wait = ::WaitForSingleObject(mutex, CSettingsLockTimeout);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED) {
        ::CloseHandle(mutex);
        return nullptr;
    }
    return mutex;
}

void LeaveSettingsMutex(HANDLE mutex) {
    if (!mutex)
        return;
    ::ReleaseMutex(mutex);
    ::CloseHandle(mutex);
}

// Null until this copy holds a buffer reference.
TZESettingsBuf* ZeSettingsBuf() {
    return g_view ? *g_view : nullptr;
}

// The first call in this copy opens the mapping, or creates it and allocates the block. Each
// success adds one to both the shared refCount and g_localRefs.
bool ReferenceZeSettingsBuf() {
    HANDLE mutex = EnterSettingsMutex();
    if (!mutex)
        return false;
    bool result = false;
    if (!g_view) {
        const std::wstring name = ProcessObjectName(L"zunExceptSettingsBuf2");
        bool created = false;
        HANDLE map = OpenFileMappingAW(name);
        if (!map) {
            SECURITY_ATTRIBUTES sa;
            TZESecDescr sd;
            // The mapping holds nothing but the block's address.
            map = CreateFileMappingAW(SecAttrOrNull(sa, sd), sizeof(void*), name);
            // If another copy created the mapping between the open and this create, this copy must
            // not allocate a second block. It then takes the branch that checks the stored
            // address.
            created = map && ::GetLastError() != ERROR_ALREADY_EXISTS;
        }
        auto** view =
            map ? static_cast<TZESettingsBuf**>(::MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(void*)))
                : nullptr;
        if (view && created) {
            auto* page = static_cast<TBufPage*>(
                ::VirtualAlloc(nullptr, sizeof(TBufPage), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
            if (page) {
                page->marker = CBufMarker;
                page->processId = ::GetCurrentProcessId();
                // The creator's mapping handle is kept in the block, so the mapping lives on after
                // openers close theirs; the last dereference closes it.
                page->buf.mapHandle = map;
                ::InitializeCriticalSection(&page->buf.section);
                *view = &page->buf;
                g_view = view;
            }
        } else if (view && IsTrustedBuf(*view)) {
            ::CloseHandle(map);
            map = nullptr;
            g_view = view;
        }
        if (!g_view) {
            // neither opened nor created, or an existing mapping that does not hold our block
            if (view)
                ::UnmapViewOfFile(view);
            if (map)
                ::CloseHandle(map);
            LeaveSettingsMutex(mutex);
            ZunMessageBox(L"internal error (opening settings buffer)", L"zunExcept");
            return false;
        }
    }
    if (g_view) {
        ++(*g_view)->refCount;
        ++g_localRefs;
        result = true;
    }
    LeaveSettingsMutex(mutex);
    return result;
}

// Gives back one reference. When this copy holds none, its view is dropped. When the shared count
// reaches zero, the section, the block, the view and the creator's mapping handle are all
// released.
void DereferenceZeSettingsBuf() {
    HANDLE mutex = EnterSettingsMutex();
    if (!mutex)
        return;
    if (g_view && g_localRefs > 0) {
        TZESettingsBuf* buf = *g_view;
        --g_localRefs;
        const LONG left = --buf->refCount;
        TZESettingsBuf** view = g_view;
        if (g_localRefs == 0)
            g_view = nullptr;  // this copy holds no reference: drop its view
        if (left == 0) {
            // Read before VirtualFree releases the block that holds it.
            HANDLE map = buf->mapHandle;
            ::DeleteCriticalSection(&buf->section);
            *view = nullptr;
            ::VirtualFree(buf, 0, MEM_RELEASE);
            ::UnmapViewOfFile(view);
            ::CloseHandle(map);
        } else if (g_localRefs == 0) {
            ::UnmapViewOfFile(view);
        }
    }
    LeaveSettingsMutex(mutex);
}

// Polls the section once per millisecond. The unsigned tick difference survives a wrap: start
// 0xFFFFFFF0 and now 0x10 give 32 ms.
bool LockZeSettings(DWORD timeoutMs) {
    TZESettingsBuf* buf = ZeSettingsBuf();
    if (!buf)
        return false;
    const DWORD start = ::GetTickCount();
    for (;;) {
        if (ZeTryEnterCriticalSection(buf->section))
            return true;
        if (::GetTickCount() - start >= timeoutMs)
            return false;
        ::Sleep(1);
    }
}

// Only after a successful LockZeSettings.
void UnlockZeSettings() {
    if (TZESettingsBuf* buf = ZeSettingsBuf())
        ::LeaveCriticalSection(&buf->section);
}

void FreeProps(TZESettingsModule* record) {
    if (!record)
        return;
    // FreePropList needs int references, so local copies are passed, and the record's fields are
    // reset afterwards.
    int cap = record->propCap, count = record->propCount;
    FreePropList(cap, count, record->props);
    record->propCap = 0;
    record->propCount = 0;
}

// When parsing fails, props is null and the password loop finds nothing. The bug tracker's
// password is deciphered with HttpServer as its server.
void FillProps(HMODULE module, TZESettingsModule* record) {
    int cap = 0, count = 0;
    record->props = ParseZEProperties(module, cap, count);
    record->propCap = cap;
    record->propCount = count;
    static const char* const kPasswords[3][3] = {{"SmtpPassword", "SmtpAccount", "SmtpServer"},
                                                 {"HttpPassword", "HttpAccount", "HttpServer"},
                                                 {"BugTrPassword", "BugTrAccount", "HttpServer"}};
    for (const auto& row : kPasswords) {
        TZEProperty* p = FindPropNamed(record, row[0]);
        // A password property without a string is left untouched.
        if (!p || !p->vStr)
            continue;
        std::wstring plain;
        if (DecryptPasswordProc) {
            const std::wstring server = PropText(record, row[2]);
            plain = DecryptPasswordProc(UnpackUnicodeString(p->vStr), PropText(record, row[1]), WideToAnsi(server));
        }
        // Without the decipher routine the stored text is dropped: it must never read as a password.
        FreePackedString(p->vStr);
        p->vStr = PackUnicodeString(plain);
    }
}

// Returns the module's record with one more reference, or null. A module without the resource gets
// null. A new record is appended at the list's end, even when its parse found nothing. On every
// failure the buffer reference taken here is given back; otherwise it is held until
// DereferenceZeSettingsModule.
TZESettingsModule* ReferenceZeSettingsModule(HMODULE module) {
    if (!GetZeSettingsRes(module) || !ReferenceZeSettingsBuf())
        return nullptr;
    TZESettingsBuf* buf = ZeSettingsBuf();
    if (!LockZeSettings()) {
        DereferenceZeSettingsBuf();
        return nullptr;
    }
    TZESettingsModule** link = &buf->settings;
    TZESettingsModule* rec = buf->settings;
    while (rec && rec->module != module) {
        link = &rec->next;
        rec = rec->next;
    }
    if (!rec) {
        rec = static_cast<TZESettingsModule*>(AllocZero(sizeof(TZESettingsModule)));
        if (rec) {
            rec->module = module;
            FillProps(module, rec);
            *link = rec;
        }
    }
    if (rec)
        ++rec->refCount;
    UnlockZeSettings();
    if (!rec)
        DereferenceZeSettingsBuf();
    return rec;
}

namespace {

// Removes the first occurrence; a record not in the list is left as it is.
void Unlink(TZESettingsBuf* buf, TZESettingsModule* record) {
    for (TZESettingsModule** link = &buf->settings; *link; link = &(*link)->next)
        if (*link == record) {
            *link = record->next;
            record->next = nullptr;
            return;
        }
}

}  // namespace

// Drops one record reference and the buffer reference that came with it. The last reference frees
// the record even when it has already been unlisted.
void DereferenceZeSettingsModule(TZESettingsModule* record) {
    TZESettingsBuf* buf = ZeSettingsBuf();
    if (!record || !buf)
        return;
    // Waited for without a limit: giving up here would leak the record and its buffer reference.
    ::EnterCriticalSection(&buf->section);
    if (record->refCount <= 1) {
        Unlink(buf, record);
        FreeProps(record);
        ::LocalFree(record);
    } else {
        --record->refCount;
    }
    ::LeaveCriticalSection(&buf->section);
    DereferenceZeSettingsBuf();
}

// Takes the module's record out of the list without freeing it. A later ReferenceZeSettingsModule
// then builds a fresh record, and holders of the old one keep it until they dereference. Nothing
// happens when the lock times out.
void UnlistZeSettingsModule(HMODULE module) {
    TZESettingsBuf* buf = ZeSettingsBuf();
    if (!buf || !LockZeSettings())
        return;
    for (TZESettingsModule* rec = buf->settings; rec; rec = rec->next)
        if (rec->module == module) {
            Unlink(buf, rec);
            break;
        }
    UnlockZeSettings();
}

// Rereads the resource into the same record. Property pointers taken before the call no longer
// point into its array.
void RefreshProps(HMODULE module, TZESettingsModule* record) {
    if (!record || !LockZeSettings())
        return;
    FreeProps(record);
    FillProps(module, record);
    UnlockZeSettings();
}
