#pragma once
// Small services of the crash-report library (paths, clock, named-object security, threads, variables).
// Every routine absorbs failures (empty, 0 or false) and is safe while the process is failing.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "Runtime/Handle.h"

// ---- files, modules, the system ----
bool IsWin9x();  // top bit of GetVersion: the 9x line, whose routines take the ANSI system calls

// How often each ANSI path of the 9x line ran. Under Wine the wide calls work on every version, so tests
// read these counts to see which path was taken.
enum TAnsiPath {
    apSettingsMutex,
    apSettingsMapping,
    apRegistry,
    apTempPath,
    apLoaderLock,
    apAlertLabel,
    apAlertBar,
    apAlertPicture,
    apSaveDialog,
    apSaveFile,
    apRestartProcess,
    apRestartMapping,
    apBoxLookup,
    apPrint,
    apScreenShotEdit,
    apSendFile,
    apSendMailto,
    apSendReportCopy,
    apBoxClass,    // exception box: window class
    apBoxWindow,   // exception box: windows created, window procedures set
    apBoxFont,     // exception box: fonts
    apBoxText,     // exception box: text measured or drawn
    apBoxEdit,     // exception box: edit control text
    apBoxTab,      // details tabs: tab items
    apBoxList,     // details tabs: list view columns and items
    apBoxMessage,  // message calls of the exception display
    apConsole,     // console output of the exception display
    apHandOver,    // restart hand-over block opened at start-up
    apImageSum,    // program file mapped for its checksum
    apTraceMap,    // trace block opened
    apSendGuard,   // the named mutex guarding a send folder
    apCount
};
extern volatile LONG AnsiPathCount[apCount];
void NoteAnsiPath(TAnsiPath path);
std::wstring ModuleName(HMODULE module);  // 0 = the executable
std::wstring KillExt(const std::wstring& text);
std::wstring CompName();
std::wstring GetZunTempPath();  // <system temp>\<exe name>.zunExcept\, created; empty when unknown
// Empties the temporary folder; a send folder goes with it unless its send still runs.
void ClearTempPath();
// What keeps a send folder from every emptying: its busy mark held open and, on the 9x line (whose DeleteFile
// removes open files, the mark too), the folder's named mutex owned. Reset or destroy it on the thread that made it.
struct TSendFolderHold {
    Runtime::UniqueFile mark;
    Runtime::UniqueKernelHandle guard;  // the 9x line only: owned by the thread that took it
    TSendFolderHold() = default;
    TSendFolderHold(const TSendFolderHold&) = delete;
    TSendFolderHold& operator=(const TSendFolderHold&) = delete;
    ~TSendFolderHold() { Reset(); }
    void Reset();  // the mark closed, then the mutex released and closed
};
// A folder of its own for one send in the temporary folder ("send<pid>-<n>\"), made new and held in `hold`:
// while it is held no emptying touches the folder. Empty when none could be made (the hold then holds nothing).
std::wstring NewSendFolder(TSendFolderHold& hold);
// The 9x line's guard of a send folder (path ending in "\"): "zunExceptSend<pid>-<n>", 8-bit text as every
// kernel object name there.
std::string SendFolderGuardName(const std::wstring& dir);
// Makes one send folder (the ANSI call on the 9x line); tests replace it to race or refuse the making.
extern bool (*MakeSendFolderProc)(const std::wstring& dir);
std::wstring TempPathFor(const std::wstring& systemTemp, const std::wstring& exeFile);  // the naming rule
std::wstring RelativeToAbsolute(const std::wstring& path);
std::wstring RelativeToAbsoluteIn(const std::wstring& path, const std::wstring& exeFile);
std::wstring RegReadStr(HKEY root, const std::wstring& path, const std::wstring& name);
bool RegWriteStr(HKEY root, const std::wstring& path, const std::wstring& name, const std::wstring& text);
bool RegDelVal(HKEY root, const std::wstring& path, const std::wstring& name);
std::wstring GetSpecialFolderW(int folder, bool wantBackslash);
// A library of the system folder, loaded by full path (never through the search order); 0 on failure.
HMODULE LoadSystemLibrary(const char* fileName);
std::wstring FileVersionText(HMODULE module);  // "1.2.3.4" from a loaded module, empty without version data

struct TModuleEntry {
    HMODULE handle;
    std::wstring name;  // file name without folder
};
std::vector<TModuleEntry> GetModuleList();
std::vector<DWORD> GetThreadList();

// The user SID of a process's token, as a copy; empty on failure.
std::vector<BYTE> GetProcessSid(HANDLE process);
// Replaces every import-address entry equal to oldAddr by newAddr in one module (false: no valid import
// table), or in a list of modules followed by an instruction-cache flush.
bool PatchImportTable(HMODULE module, const void* oldAddr, const void* newAddr);
void PatchImportTables(const std::vector<TModuleEntry>& modules, const void* oldAddr, const void* newAddr);

// Kernel-object names of this process: prefix + "$" + process id in lower-case hexadecimal.
std::wstring ProcessObjectName(const wchar_t* prefix);

// Security attributes for named objects: the current user and SYSTEM get all access, nobody else.
struct TZESecDescr {
    SECURITY_DESCRIPTOR sd;
    alignas(4) BYTE acl[256];
    alignas(4) BYTE userSid[SECURITY_MAX_SID_SIZE];
    alignas(4) BYTE systemSid[SECURITY_MAX_SID_SIZE];
};
// False when the list cannot be built; callers then pass null attributes (the token's default
// access list), never a null access list.
bool InitSecAttr(SECURITY_ATTRIBUTES& sa, TZESecDescr& sd);
SECURITY_ATTRIBUTES* SecAttrOrNull(SECURITY_ATTRIBUTES& sa, TZESecDescr& sd);

// A message box, owned by owner when one is given, ANSI on the 9x line; an empty caption is the system's.
// ZunMessageBoxHook (tests) replaces it when set.
void ZunMessageBox(const std::wstring& text, const std::wstring& caption, UINT flags = MB_OK, HWND owner = nullptr);
extern void (*ZunMessageBoxHook)(const std::wstring& text, const std::wstring& caption);

// ---- threads and blocking ----
bool IsProcessBlocked(DWORD waitMs);
// The 9x process database (default: fs:[0x30]); tests replace it, no 9x system being at hand.
extern const void* (*ProcessDatabaseProc)();
constexpr size_t CPdbLoaderLockOffset = 0x60;  // the database's loader-lock word (non-zero: held)
// Set by the library's start-up while its module is loaded or unloaded by the loader.
extern std::atomic<bool> ZunModuleLoadingFlag;

// ---- objects and exceptions ----
bool IsValidObjectEx(const void* object,
                     std::wstring* className,
                     bool* isNewObjectType,
                     bool allowSlowExecution,
                     const wchar_t* baseClass);
bool IsValidObject(const void* object);
bool IsClass(const void* object, const wchar_t* className);
std::wstring GetExceptClass_(const void* object);
std::wstring GetExceptMessage_(const void* object);
std::wstring FormatExceptMessage(const std::wstring& message);
// Registers an object as live for the validity tests (done by the layer's raise recorder through
// the library's hooks); the tests themselves read the object's RTTI through a fault-free probe.
bool IsReadable(const void* p, size_t size);

// ---- others ----
extern int64_t StartTime;       // performance counter in milliseconds at the library's start, 0 = unknown
int64_t CounterMilliseconds();  // counter / (frequency / 1000), 0 when the counter is unavailable
uint64_t GetSeconds();
uint64_t FileTimeToSeconds(const FILETIME& ft);
extern uint64_t RestartHistory[10];
bool CheckAutoBtn(uint32_t autoValue);
bool CheckAutoBtnAt(uint32_t autoValue, const uint64_t (&history)[10], uint64_t now);

// Variables of a settings text. Substitution is one pass: inserted texts are not expanded again.
void ExpandVars(HMODULE module,
                std::wstring& text,
                const std::wstring& exceptClass,
                const std::wstring& errorDetails,
                const std::wstring& bugReport,
                const std::wstring& exceptMsg);
// The substitution itself over a list of (variable, value) pairs; variables compared ignoring case.
struct TZEVar {
    const wchar_t* name;
    std::wstring value;
};
std::wstring ExpandVarList(const std::wstring& text, const std::vector<TZEVar>& vars);
// Version text for "%appversion%"/"%modversion%"; set by the settings unit (VersionVar first).
extern std::wstring (*ModuleVersionTextProc)(HMODULE module);
// The system description for "%os%": by default the description of OS().
extern std::wstring (*OsDescriptionProc)();

bool FillClipboard(const std::wstring& text);

// The library's own module (the runtime's instance, else the module holding this code).
extern HMODULE HInstance;
void InitHInstance();
// Anchors of the "CALIBRATE" resource: its code and data offsets are these addresses relative to BaseOfCode and
// BaseOfData, filled in by the build (tools/make_symbols.py finish) from the linked image.
void CalibrateCode();
extern "C" volatile uint32_t CalibrateData;
