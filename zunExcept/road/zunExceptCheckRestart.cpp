#include "zunExcept/road/zunExceptCheckRestart.h"

#include <winternl.h>

#include <cstring>

#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/support/zunStrings.h"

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

using TNtQueryInformationProcess = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);
using TNtQueryObject = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

FARPROC NtdllProc(const char* name) {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    return ntdll ? ::GetProcAddress(ntdll, name) : nullptr;
}

DWORD ParentProcessId() {
    auto query = reinterpret_cast<TNtQueryInformationProcess>(NtdllProc("NtQueryInformationProcess"));
    if (!query)
        return 0;
    PROCESS_BASIC_INFORMATION info{};
    ULONG len = 0;
    if (query(::GetCurrentProcess(), 0 /* ProcessBasicInformation */, &info, sizeof info, &len) < 0)
        return 0;
    return static_cast<DWORD>(info.InheritedFromUniqueProcessId);
}

}  // namespace

DWORD (*ParentProcessIdProc)() = &ParentProcessId;

bool IsSectionHandle(HANDLE handle) {
    if (!handle || handle == INVALID_HANDLE_VALUE)
        return false;
    auto query = reinterpret_cast<TNtQueryObject>(NtdllProc("NtQueryObject"));
    if (!query)
        return false;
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
    HANDLE map = ::OpenFileMappingW(FILE_MAP_READ, FALSE, RestartBlockName(::GetCurrentProcessId()).c_str());
    if (!map)
        return;
    if (const void* view = ::MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0)) {
        MEMORY_BASIC_INFORMATION mbi{};
        const size_t size = ::VirtualQuery(view, &mbi, sizeof mbi) ? mbi.RegionSize : 0;
        TRestartBlock block;
        const DWORD parent = ParentProcessIdProc ? ParentProcessIdProc() : 0;
        if (DecodeRestartBlock(view, size, block) && parent != 0 && block.pid == parent) {
            HANDLE dup = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(block.handle));
            if (IsSectionHandle(dup)) {
                WasRestarted = true;
                ::CloseHandle(dup);
                if (HANDLE old = ::OpenProcess(SYNCHRONIZE, FALSE, block.pid)) {
                    ::WaitForSingleObject(old, RestartWaitMs);
                    ::CloseHandle(old);
                }
                std::memcpy(Last10Exceptions, block.times, sizeof block.times);
            }
        }
        ::UnmapViewOfFile(view);
    }
    ::CloseHandle(map);
}
