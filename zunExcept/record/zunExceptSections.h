#pragma once
// The bug report's sections: the layout with placeholders (one section per thread, per section plug-in, the
// registers, the stack dump, the disassembly) and the completion that walks the stacks and fills them, normally on
// a thread of its own. Every step catches its own failure and shows the walker's internal-error text instead.
// The formatters are apart from the system calls so that tables can check them.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

class TIZEException;

// Process-wide options of the report (defaults: no outer details, the full walk, no whole-process trace, no freeze
// watcher thread).
extern bool ShowOuterExceptDetails;
extern bool DumbStackTrace;
extern bool AmInTraceProcess;
extern DWORD AntiFreezeTid;

// Nine lines "eax = 0000abcd" ... in the order eax ebx ecx edx esi edi eip esp ebp, joined by CR LF. A register
// the context does not hold (its flags name the architecture but not the register's group) reads "????????".
std::wstring FormatCpuRegisters(const CONTEXT& context);
// At most 20 lines of 16 bytes from esp; `available` bytes (at most 320) lie before the end of the region.
std::wstring FormatStackDump(uint32_t esp, const uint8_t* bytes, uint32_t available);
// "$" and 8 lower-case hex digits for each checksum, joined by ", ".
std::wstring FormatCallstackCrc(const uint32_t crc[3]);
// Puts the "created by" line in front of the walk's last line (first, when the walk has one line only).
std::wstring InsertCreatedBy(const std::wstring& walk, const std::wstring& createdBy);
// A minimum-debug-info entry "identity|module path" as a header field: the module's symbol-file name (its file
// name with ".zun" for the extension) and the identity text. false for an entry without "|".
bool MinDebugInfoField(const std::wstring& entry, std::wstring& name, std::wstring& content);

// What the layout learns of a thread; false without a handle or a context.
struct TThreadInfos {
    DWORD stackBottom = 0, stackTop = 0;
    bool suspended = false;
    int priority = 0;
    CONTEXT context{};
    DWORD ebp = 0, eip = 0;
};
bool GetThreadInfos(DWORD tid, TThreadInfos& infos);

namespace ZunSectionsSeam {
// Opens another thread (default: OpenThread); tests make it fail.
extern HANDLE(WINAPI* openThread)(DWORD access, BOOL inherit, DWORD tid);
}  // namespace ZunSectionsSeam

// Binds the layout and the completion to the stage table.
void InitializeZunExceptSections();
void FinalizeZunExceptSections();
// Stops the running completions and waits for them (5 s at the most); none starts a thread of its own afterwards.
// The program's end calls it from an exit routine registered at start-up (zunExceptStart), never from a thread of
// the handling: one that registers an exit routine while the main thread runs them waits for the C runtime's exit
// lock for good.
void EndReportCompletions();
