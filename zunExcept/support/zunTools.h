#pragma once
// System description, file names and versions, method thunks, hidden message-handler windows and PE readers.
// Helpers report failure by an empty, nil or 0 result and never raise; the PE readers check readability of
// every byte they touch, so they may run on foreign or damaged images while the process is failing.
#include <windows.h>

#include <cstdint>
#include <string>

#include "zunExcept/support/zunTypes.h"

enum TOsEnum {
    osNone,
    osWin95,
    osWin95osr2,
    osWin98,
    osWin98se,
    osWinME,
    osWin9xNew,
    osWinNtOld,
    osWinNt4,
    osWin2k,
    osWinXP,
    osWin2003,
    osWinVista,
    osWin2008,
    osWin7,
    osWin2008r2,
    osWin8,
    osWin2012,
    osWin81,
    osWin2012r2,
    osWin10,
    osWinNtNew
};
extern const wchar_t* const COsDescr[osWinNtNew + 1];

struct TOS {
    uint32_t major = 0;
    uint32_t minor = 0;
    uint32_t build = 0;
    std::wstring spStr;
    bool win9x = false;
    TOsEnum win9xEnum = osNone;
    bool winNt = false;
    TOsEnum winNtEnum = osNone;
    TOsEnum Enum = osNone;
    bool x64 = false;
    uint32_t spNo = 0;
    std::wstring description;
};

// What the system reports, gathered by OS(); separate so the description logic can be checked on any input.
struct TOsFacts {
    OSVERSIONINFOEXW version{};  // the 9x line's ANSI record widened into it
    DWORD recordSize = 0;        // size of the record that succeeded (284 or 276 on the NT line, 148 on 9x)
    bool x64 = false;
    bool serverR2 = false, tabletPc = false, starter = false, mediaCenter = false;
};
using TRtlGetVersion = LONG(WINAPI*)(OSVERSIONINFOEXW*);
using TGetVersionExW = BOOL(WINAPI*)(OSVERSIONINFOW*);
// The NT line's version record: RtlGetVersion, else GetVersionExW with 284 bytes, else with 276 bytes.
bool ReadNtVersion(TRtlGetVersion rtlGetVersion, TGetVersionExW getVersionExW, TOsFacts& facts);
TOS DescribeOS(const TOsFacts& facts);
// The cached description, computed once per process (concurrent first callers wait for the first).
const TOS& OS();

// Percentage of free 16-bit resources on the 9x line; 0 on the NT line or on any failure.
WORD GetFreeSystemResources(WORD resourceKind);

std::string ExtractFileDriveA(const std::string& fileName);
std::string GetShortFileName(const std::string& fileName);
std::wstring GetShortFileName(const std::wstring& fileName);
std::string GetLongFileName(const std::string& fileName);
std::wstring GetLongFileName(const std::wstring& fileName);
std::string FileVersionToStr(uint64_t version);
std::wstring FileVersionToStrW(uint64_t version);
std::string GetFileVersionStr(const std::string& fileName);
std::wstring GetFileVersionStr(const std::wstring& fileName);
// The 8-bit file calls SaveFileReplacing takes on the 9x line, for a caller that counts them.
enum TFileAnsiCall { facCreateFileA, facDeleteFileA, facMoveFileA };
// Writes `data` to a temporary file beside `file`, then renames it over `file`; false leaves `file` as it was. On
// the 9x line it takes the 8-bit calls, each reported to `noteAnsi` when one is given.
bool SaveFileReplacing(const std::wstring& file, const std::string& data, void (*noteAnsi)(TFileAnsiCall) = nullptr);

// Thunk that calls method(object, args...) as a stdcall routine; the caller frees it with VirtualFree(MEM_RELEASE).
void* MethodToProcedure(void* object, void* method, int maxParamCount = 0);

// Holds a critical section or a mutex for the scope. A null lock, or a mutex wait that fails or times out, holds
// nothing (Locked() says which). An abandoned mutex counts as held. Never raises.
class TScopedLock {
  public:
    explicit TScopedLock(CRITICAL_SECTION* section) noexcept;
    explicit TScopedLock(CRITICAL_SECTION& section) noexcept : TScopedLock(&section) {}
    explicit TScopedLock(HANDLE mutex, DWORD timeout = INFINITE) noexcept;
    ~TScopedLock();
    TScopedLock(const TScopedLock&) = delete;
    TScopedLock& operator=(const TScopedLock&) = delete;
    bool Locked() const noexcept { return locked_; }

  private:
    CRITICAL_SECTION* section_ = nullptr;
    HANDLE mutex_ = nullptr;
    bool locked_ = false;
};

// Window classes and windows in the wide form, or the ANSI form for the 9x line. Class names are ASCII; the
// title is converted for the ANSI form. Both give 0 on failure.
struct TWindowClassDesc {
    WNDPROC proc = nullptr;
    HINSTANCE instance = nullptr;
    const char* name = "";
    UINT style = 0;
    bool arrowCursor = false;
    HBRUSH background = nullptr;
};
ATOM RegisterWindowClassAW(bool wide, const TWindowClassDesc& desc);
HWND CreateWindowAW(bool wide, DWORD exStyle, const char* className, const std::wstring& title, DWORD style,
                    const RECT& bounds, HWND parent, HINSTANCE instance);
// DefWindowProc in the window's own form.
LRESULT DefWindowProcAW(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// Dispatches the calling thread's queued messages (wide or ANSI form) until the queue is empty or `stop`, when
// given, is signalled. A quit message is posted again for the loop that owns it; then the result is false.
bool ProcessThreadMessages(bool wide, HANDLE stop = nullptr);

// Message handlers on per-thread hidden windows. Handlers run in the window's thread, outside the lock.
using TMsgHandler = void (*)(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result);
struct TMsgHandlerOO {
    void (*code)(void* object, HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT& result) = nullptr;
    void* object = nullptr;
    bool operator==(const TMsgHandlerOO&) const = default;
};
extern void (*HideLeak_)(HANDLE handle);  // told about the registry's mutex when set

HWND MsgHandlerWindow(DWORD threadId = 0);
void AllowWindowMessage(HWND window, UINT message);
UINT AddMsgHandler_(TMsgHandler handler, UINT message, DWORD threadId, TMsgHandlerOO method);
UINT AddMsgHandler(TMsgHandler handler, UINT message = 0, DWORD threadId = 0);
// True when a handler was removed.
bool DelMsgHandler_(TMsgHandler handler, UINT message, DWORD threadId, TMsgHandlerOO method);
bool DelMsgHandler(TMsgHandler handler, UINT message = 0, DWORD threadId = 0);
void FinalMsgHandler();

// PE image records and readers.
constexpr WORD CEMAGIC = 0x5A4D;
constexpr LONG CENEWHDR = 0x3C;
constexpr DWORD CPEMAGIC = 0x00004550;
using TImageNtHeaders32 = IMAGE_NT_HEADERS32;
using TImageNtHeaders64 = IMAGE_NT_HEADERS64;
struct TImageExportDirectory {
    DWORD Characteristics, TimeDateStamp;
    WORD MajorVersion, MinorVersion;
    DWORD Name_, Base, NumberOfFunctions, NumberOfNames, AddressOfFunctions, AddressOfNames, AddressOfNameOrdinals;
};
struct TImageImportDirectory {
    DWORD HintNameArray, TimeDateStamp, ForwarderChain, Name_, ThunkArray;
};

extern bool IsWine;  // set: module files are never mapped (NeedModuleFileMap gives nil)
// Optional hooks of the export lookup's double check; nothing sets them by default.
extern bool (*CheckProcAddress)(HMODULE module, const char* name, void*& address);
extern void* (*NeedModuleFileMapEx)(HMODULE module);

bool FindModule(const void* address, HMODULE& module, std::string& fileName);
TImageNtHeaders32* GetImageNtHeaders(HMODULE module);
void* GetImageDataDirectory(HMODULE module, DWORD index);
TImageExportDirectory* GetImageExportDirectory(HMODULE module);
DWORD GetSizeOfImage(const TImageNtHeaders32* headers);
DWORD VirtualToRaw(const TImageNtHeaders32* headers, DWORD rva);
// The module's file mapped whole (read-only); release with UnmapViewOfFile.
void* NeedModuleFileMap(HMODULE module);
void* ExportToFunc(HMODULE module, DWORD rva);
void* GetImageProcAddress(HMODULE module, const char* name, bool doubleCheck = false);
void* GetImageProcAddress(HMODULE module, DWORD ordinal);
std::string GetImageProcName(HMODULE module, const void* address, bool unmangle = false);
std::wstring GetImageProcNameW(HMODULE module, const void* address, bool unmangle = false);
// The largest resource the readers hand out (a settings resource is a few kilobytes, a symbol map some hundreds).
constexpr DWORD CMaxResourceSize = 64u << 20;
// A resource's bytes in place, found by walking the module's resource directory within the image (image layout,
// or a module loaded as a data file); false when absent, when any record or the data lies outside the image or is
// unreadable, or when the data is larger than CMaxResourceSize. Neutral language first, then the user's, then US
// English, then the first one.
bool FindImageResource(HMODULE module, const wchar_t* resType, const wchar_t* resName, const void*& data, DWORD& size);
// A copy of the resource's bytes; empty when FindImageResource refuses it or memory runs out.
std::string ResToStr(HMODULE module, const wchar_t* resType, const wchar_t* resName);
bool UnmangleA(std::string& name, std::string& unit);
bool UnmangleW(std::wstring& name, std::wstring& unit);

// True when [address, address + count) is NOT fully readable.
bool IsBadReadPtr2(const void* address, uint32_t count);
DWORD TickDif(DWORD earlierTick);
ZunException GetExceptionObject(const EXCEPTION_RECORD* record);

// Procedure variables through which the other units call this one.
extern std::string (*GetLongFileNameA)(const std::string&);
extern std::wstring (*GetShortFileNameW)(const std::wstring&);
extern std::wstring (*GetLongFileNameW)(const std::wstring&);
extern std::string (*GetFileVersionStrA)(const std::string&);
extern std::string (*FileVersionToStrA)(uint64_t);
extern std::wstring (*GetFileVersionStrW)(const std::wstring&);
extern bool (*FindModuleA)(const void*, HMODULE&, std::string&);
