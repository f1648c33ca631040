#pragma once
// The report plug-in "processes": the running processes as a table. The walk over the system's process
// information and the writing are apart from the system calls, so that tables and hostile buffers can check them.
#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace ZunListProcesses {

struct TProcessItem {
    std::wstring name;    // after the last backslash
    std::wstring folder;  // before it
    uint32_t pid = 0;
    uint32_t session = 0;
    int32_t priority = -1;  // priority class, -1 unknown
    uint32_t gdi = 0, user = 0;
};

// One record of the process information: its id, session and image name ("" = none).
struct TProcessRecord {
    uint32_t pid = 0;
    uint32_t session = 0;
    std::wstring imageName;
    bool hasImageName = false;
};

// Walks a SystemProcessInformation buffer of `size` bytes whose image-name pointers are relative to `seenAt` (the
// address the system wrote it at). Stops at any offset or name outside the buffer; never reads beyond it.
std::vector<TProcessRecord> ParseProcessInformation(const uint8_t* buffer, size_t size, uintptr_t seenAt);
// "\SystemRoot\System32\" (ignoring case) becomes the system folder, a leading "\??\" goes.
std::wstring NormalizeProcessPath(const std::wstring& path, const std::wstring& systemDir);
// "normal", "idle", ..., "" for 0 and -1, "$" + hex otherwise.
std::wstring PriorityText(int32_t priority);
std::wstring FormatProcessList(const std::vector<TProcessItem>& items);

std::vector<TProcessItem> CollectProcesses();
std::wstring GetProcessList();  // the plug-in routine; never raises

}  // namespace ZunListProcesses

void InitializeZunListProcesses();
void FinalizeZunListProcesses();
