#include "zunExcept/road/zunExceptCheckRestart.h"

#include <winternl.h>

#include <cstring>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/support/zunKernelCalls.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTypes.h"

bool WasRestarted = false;
DWORD RestartWaitMs = CRestartWaitMs;

std::wstring RestartBlockName(DWORD pid) {
    return L"zunExceptRestart" + IntToHexExW32(pid, 1, L'0');  // the digits come with their "$"
}

void EncodeRestartBlock(const TRestartBlock& block, uint8_t (&out)[CRestartBlockSize]) {
    auto put = [&out](size_t at, uint64_t v, int bytes) {
        for (int i = 0; i < bytes; ++i)
            out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, block.pid, 4);
    put(4, block.handle, 4);
    for (int i = 0; i < 10; ++i)
        put(8 + 8 * i, block.times[i], 8);
}

bool DecodeRestartBlock(const void* view, size_t viewSize, TRestartBlock& block) {
    if (!view || viewSize < CRestartBlockSize)
        return false;
    const auto* p = static_cast<const uint8_t*>(view);
    auto get = [p](size_t at, int bytes) {
        uint64_t v = 0;
        for (int i = bytes - 1; i >= 0; --i)
            v = (v << 8) | p[at + i];
        return v;
    };
    block.pid = static_cast<uint32_t>(get(0, 4));
    block.handle = static_cast<uint32_t>(get(4, 4));
    for (int i = 0; i < 10; ++i)
        block.times[i] = get(8 + 8 * i, 8);
    return true;
}

namespace {

using TNtQueryObject = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

FARPROC NtdllProc(const char* name) {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? ::GetProcAddress(ntdll, name) : nullptr;
}

// Whether the handle is a section holding the block's bytes: the hand-over's duplicate of the block.
bool HoldsBlock(HANDLE handle, const void* block) {
    if (!IsSectionHandle(handle))
        return false;
    TMappedView view(::MapViewOfFile(handle, FILE_MAP_READ, 0, 0, CRestartBlockSize));
    return view && std::memcmp(view.Get(), block, CRestartBlockSize) == 0;
}

HANDLE OpenBlock() {
    const std::wstring name = RestartBlockName(::GetCurrentProcessId());
    if (IsWin9x()) {
        NoteAnsiPath(apHandOver);
        return ::OpenFileMappingA(FILE_MAP_READ, FALSE, WideToAnsiEx(name).c_str());
    }
    return ::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
}

}  // namespace

DWORD (*ParentProcessIdProc)() = &ZeParentProcessId;

bool IsSectionByMapping(HANDLE handle) {
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return false;
    TMappedView view(::MapViewOfFile(handle, FILE_MAP_READ, 0, 0, 1));
    return static_cast<bool>(view);
}

bool IsSectionHandle(HANDLE handle) {
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return false;
    auto query = reinterpret_cast<TNtQueryObject>(NtdllProc("NtQueryObject"));
    if (!query)
        return IsSectionByMapping(handle);
    // OBJECT_TYPE_INFORMATION: the type name (a UNICODE_STRING) first, its text behind the structure.
    alignas(8) uint8_t buf[512];
    ULONG len = 0;
    if (query(handle, 2 /* ObjectTypeInformation */, buf, sizeof buf, &len) < 0)
        return false;
    UNICODE_STRING name;
    std::memcpy(&name, buf, sizeof name);
    const auto* text = reinterpret_cast<const uint8_t*>(name.Buffer);
    if (!text || text < buf || text + name.Length > buf + sizeof buf || name.Length != 7 * sizeof(wchar_t))
        return false;
    wchar_t type[7];
    std::memcpy(type, text, sizeof type);
    return std::wmemcmp(type, L"Section", 7) == 0;
}

void CheckRestart() {
    TKernelHandle map(OpenBlock());
    if (!map)
        return;
    TMappedView view(::MapViewOfFile(map.Get(), FILE_MAP_READ, 0, 0, 0));
    if (!view)
        return;
    MEMORY_BASIC_INFORMATION mbi{};
    const size_t size = ::VirtualQuery(view.Get(), &mbi, sizeof mbi) ? mbi.RegionSize : 0;
    TRestartBlock block;
    if (!DecodeRestartBlock(view.Get(), size, block))
        return;
    // The block's own handle is closed whether the block is trusted or not; a handle that is not the block's is
    // somebody else's and stays open. The handle opened here holds the block too, but the hand-over never names it
    // (it duplicates one before this start): naming it is a forgery, and it is closed once, below.
    HANDLE given = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(block.handle));
    if (given == map.Get() || !HoldsBlock(given, view.Get()))
        return;
    TKernelHandle{given}.Reset();
    const DWORD parent = ParentProcessIdProc ? ParentProcessIdProc() : 0;
    if (parent == 0 || block.pid != parent)
        return;
    WasRestarted = true;
    if (TKernelHandle old{::OpenProcess(SYNCHRONIZE, FALSE, block.pid)})
        ::WaitForSingleObject(old.Get(), RestartWaitMs);
    std::memcpy(Last10Exceptions, block.times, sizeof block.times);
}
