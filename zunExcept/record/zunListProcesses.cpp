/*
 * Lists running processes. On NT it asks NtQuerySystemInformation, taken from ntdll at run time,
 * for a buffer of 32-bit process records. ParseProcessInformation turns those records into pid,
 * session and image name, and psapi, when present, supplies full paths. On 9x it walks a toolhelp
 * snapshot instead. CollectProcesses then opens each process again to add its priority class and
 * GUI counts. FormatProcessList lays the items out in columns, and GetProcessList turns any
 * exception into an empty string.
 */
#include "zunExcept/record/zunListProcesses.h"

#include <tlhelp32.h>

#include <algorithm>
#include <cstring>
#include <memory>

#include "Runtime/Handle.h"
#include "zunExcept/record/zunExceptPlugins.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

namespace ZunListProcesses {

namespace {

// Offsets in the 32-bit SYSTEM_PROCESS_INFORMATION record.
constexpr size_t kNextOffset = 0;
// Offsets are counted from the start of each record. kMinRecord is where the session field ends,
// so no record shorter than that is ever read.
constexpr size_t kImageNameLength = 56;
constexpr size_t kImageNameBuffer = 60;
constexpr size_t kProcessId = 68;
constexpr size_t kSessionId = 80;
constexpr size_t kMinRecord = 84;

// The query buffer starts at 128 KiB, or at twice the reported need, and doubles on failure up to
// 4 MiB.
constexpr size_t kFirstBuffer = 128 * 1024;
constexpr size_t kMaxBuffer = 4 * 1024 * 1024;

// Lower-case hexadecimal without "$", zero-padded to minLen.
std::wstring HexText(uint32_t value, int minLen, wchar_t fill) {
    static const wchar_t kDigits[] = L"0123456789abcdef";
    std::wstring s;
    do {
        s.insert(s.begin(), kDigits[value & 15]);
        value >>= 4;
    } while (value != 0);
    if (static_cast<int>(s.size()) < minLen)
        s.insert(0, static_cast<size_t>(minLen) - s.size(), fill);
    return s;
}

template <typename T>
T ReadAt(const uint8_t* p) {
    // memcpy reads the field whatever its alignment in the buffer.
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void SplitPath(const std::wstring& path, std::wstring& folder, std::wstring& name) {
    const size_t slash = path.rfind(L'\\');
    if (slash == std::wstring::npos) {
        folder.clear();
        name = path;
    } else {
        folder = path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

// Shorter text is padded with spaces, and longer text is returned whole, never cut.
std::wstring Padded(const std::wstring& s, size_t width) {
    std::wstring r = s;
    if (r.size() < width)
        r.append(width - r.size(), L' ');
    return r;
}

}  // namespace

// The name field holds an absolute address, so seenAt must be the address the buffer had when it
// was filled. Example: seenAt 0x1000, name at 0x1100, 10 bytes gives offset 0x100 and 5
// characters, as long as size is at least 0x10a.
std::vector<TProcessRecord> ParseProcessInformation(const uint8_t* buffer, size_t size, uintptr_t seenAt) {
    std::vector<TProcessRecord> records;
    if (!buffer)
        return records;
    size_t offset = 0;
    // Testing offset <= size first keeps size - offset from underflowing.
    while (offset <= size && size - offset >= kMinRecord) {
        const uint8_t* rec = buffer + offset;
        TProcessRecord r;
        r.pid = ReadAt<uint32_t>(rec + kProcessId);
        r.session = ReadAt<uint32_t>(rec + kSessionId);
        const uint16_t nameBytes = ReadAt<uint16_t>(rec + kImageNameLength);
        const uint32_t namePtr = ReadAt<uint32_t>(rec + kImageNameBuffer);
        if (namePtr != 0 && nameBytes != 0) {
            // The name must lie wholly inside the buffer.
            if (namePtr < seenAt)
                break;
            const uint64_t nameOffset = static_cast<uint64_t>(namePtr) - seenAt;
            if (nameOffset > size || size - nameOffset < nameBytes)
                break;
            // An odd byte count loses its last byte.
            r.imageName.resize(nameBytes / 2);
            std::memcpy(r.imageName.data(), buffer + nameOffset, (nameBytes / 2) * 2);
            r.hasImageName = true;
        }
        records.push_back(std::move(r));
        // next is relative to the current record. A record without a name is still kept, with
        // hasImageName false.
        const uint32_t next = ReadAt<uint32_t>(rec + kNextOffset);
        if (next == 0)
            break;
        if (next < kMinRecord)
            break;  // overlapping records: refuse rather than walk in circles
        offset += next;
    }
    return records;
}

std::wstring NormalizeProcessPath(const std::wstring& path, const std::wstring& systemDir) {
    const std::wstring kSystemRoot = L"\\SystemRoot\\System32\\";
    if (path.size() >= kSystemRoot.size() && IsTextEqual(path.substr(0, kSystemRoot.size()), kSystemRoot)) {
        std::wstring dir = systemDir;
        if (dir.empty() || dir.back() != L'\\')
            dir += L'\\';
        return dir + path.substr(kSystemRoot.size());
    }
    if (path.compare(0, 4, L"\\??\\") == 0)
        return path.substr(4);
    return path;
}

// 0 and -1 give an empty column. Any unlisted value is shown as "$" plus hex, so 0x100000 gives
// "$100000".
std::wstring PriorityText(int32_t priority) {
    switch (priority) {
        case 0:
        case -1:
            return {};
        case 32:
            return L"normal";
        case 64:
            return L"idle";
        case 128:
            return L"high";
        case 256:
            return L"realtime";
        case 0x4000:
            return L"below normal";
        case 0x8000:
            return L"above normal";
        default:
            return L"$" + HexText(static_cast<uint32_t>(priority), 0, L'0');
    }
}

std::wstring FormatProcessList(const std::vector<TProcessItem>& items) {
    size_t pidW = 0, nameW = 0, sessionW = 0, gdiW = 0, userW = 0, prioW = 0;
    // The session column appears only when at least one process has a nonzero session.
    bool sessions = false;
    for (const TProcessItem& p : items) {
        pidW = std::max(pidW, HexText(p.pid, 0, L'0').size());
        nameW = std::max(nameW, p.name.size());
        sessionW = std::max(sessionW, IntToStrExW(static_cast<int64_t>(p.session)).size());
        gdiW = std::max(gdiW, IntToStrExW(static_cast<int64_t>(p.gdi)).size());
        userW = std::max(userW, IntToStrExW(static_cast<int64_t>(p.user)).size());
        prioW = std::max(prioW, PriorityText(p.priority).size());
        if (p.session != 0)
            sessions = true;
    }
    std::wstring result;
    for (const TProcessItem& p : items) {
        if (!result.empty())
            result += L"\r\n";
        // Pids are zero-padded to the widest hex pid, so 0x4 and 0x1a4 give "004" and "1a4".
        result += HexText(p.pid, static_cast<int>(pidW), L'0');
        result += L' ';
        result += Padded(p.name, nameW + 1);
        if (sessions)
            result += Padded(IntToStrExW(static_cast<int64_t>(p.session)), sessionW + 1);
        result += Padded(IntToStrExW(static_cast<int64_t>(p.gdi)), gdiW + 1);
        result += Padded(IntToStrExW(static_cast<int64_t>(p.user)), userW + 1);
        result += Padded(PriorityText(p.priority), prioW + 1);
        result += p.folder;
    }
    return result;
}

namespace {

using TNtQuerySystemInformation = LONG(WINAPI*)(ULONG, void*, ULONG, ULONG*);
using TGetModuleFileNameExW = DWORD(WINAPI*)(HANDLE, HMODULE, LPWSTR, DWORD);
using TGetGuiResources = DWORD(WINAPI*)(HANDLE, DWORD);
using TCreateSnapshot = HANDLE(WINAPI*)(DWORD, DWORD);
using TProcess32 = BOOL(WINAPI*)(HANDLE, PROCESSENTRY32*);

void CollectNt(std::vector<TProcessItem>& items) {
    HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
    auto query = ntdll ? reinterpret_cast<TNtQuerySystemInformation>(
                             reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQuerySystemInformation")))
                       : nullptr;
    if (!query)
        return;
    std::unique_ptr<uint8_t[]> buffer;
    size_t size = kFirstBuffer;
    ULONG needed = 0;
    // This call passes no buffer and only asks for the size needed. Doubling that leaves room for
    // processes that start meanwhile. A zero answer keeps the 128 KiB start.
    query(5, nullptr, 0, &needed);
    if (needed != 0)
        size = std::min<size_t>(static_cast<size_t>(needed) * 2, kMaxBuffer);
    bool ok = false;
    for (;;) {
        buffer.reset(new (std::nothrow) uint8_t[size]);
        if (!buffer)
            return;
        ULONG got = 0;
        // A negative status doubles the buffer. Once 4 MiB has failed, the function gives up and
        // lists nothing.
        if (query(5, buffer.get(), static_cast<ULONG>(size), &got) >= 0) {
            ok = true;
            break;
        }
        if (size >= kMaxBuffer)
            break;
        size = std::min(size * 2, kMaxBuffer);
    }
    if (!ok)
        return;
    HMODULE psapi = ::LoadLibraryW(L"psapi.dll");
    auto moduleFileName = psapi ? reinterpret_cast<TGetModuleFileNameExW>(
                                      reinterpret_cast<void*>(::GetProcAddress(psapi, "GetModuleFileNameExW")))
                                : nullptr;
    wchar_t sysDir[MAX_PATH + 1] = {};
    const UINT sysLen = ::GetSystemDirectoryW(sysDir, MAX_PATH);
    // A failed call returns 0 and a too-small buffer returns a longer length; both leave systemDir
    // empty.
    const std::wstring systemDir(sysDir, sysLen <= MAX_PATH ? sysLen : 0);
    for (const TProcessRecord& r :
         ParseProcessInformation(buffer.get(), size, reinterpret_cast<uintptr_t>(buffer.get()))) {
        // Records without an image name are listed as "Idle".
        std::wstring path = L"Idle";
        if (r.hasImageName) {
            path = r.imageName;
            if (moduleFileName) {
                Runtime::UniqueKernelHandle process(::OpenProcess(0x410, FALSE, r.pid));
                wchar_t buf[MAX_PATH + 1] = {};
                // If the open or the query fails, the record's own image name stays. Either way
                // the path is then normalized.
                if (process && moduleFileName(process.Get(), nullptr, buf, MAX_PATH) > 0)
                    path = buf;
            }
            path = NormalizeProcessPath(path, systemDir);
        }
        TProcessItem item;
        SplitPath(path, item.folder, item.name);
        item.pid = r.pid;
        item.session = r.session;
        items.push_back(std::move(item));
    }
    if (psapi)
        ::FreeLibrary(psapi);
}

// The toolhelp functions are taken from kernel32 at run time. The snapshot handle is owned by
// snap.
void Collect9x(std::vector<TProcessItem>& items) {
    HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
    if (!kernel)
        return;
    auto snapshot = reinterpret_cast<TCreateSnapshot>(
        reinterpret_cast<void*>(::GetProcAddress(kernel, "CreateToolhelp32Snapshot")));
    auto first = reinterpret_cast<TProcess32>(reinterpret_cast<void*>(::GetProcAddress(kernel, "Process32First")));
    auto next = reinterpret_cast<TProcess32>(reinterpret_cast<void*>(::GetProcAddress(kernel, "Process32Next")));
    if (!snapshot || !first || !next)
        return;
    HANDLE raw = snapshot(TH32CS_SNAPPROCESS, 0);
    if (raw == INVALID_HANDLE_VALUE)
        return;
    Runtime::UniqueKernelHandle snap(raw);
    PROCESSENTRY32 entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = first(snap.Get(), &entry); more; more = next(snap.Get(), &entry)) {
        TProcessItem item;
        // strnlen keeps the copy inside szExeFile even without a terminator.
        const size_t len = strnlen(entry.szExeFile, sizeof entry.szExeFile);
        SplitPath(AnsiToWide(std::string(entry.szExeFile, len)), item.folder, item.name);
        item.pid = entry.th32ProcessID;
        items.push_back(std::move(item));
        // dwSize is reset before each next() call.
        entry.dwSize = sizeof entry;
    }
}

}  // namespace

std::vector<TProcessItem> CollectProcesses() {
    std::vector<TProcessItem> items;
    items.reserve(64);
    if (OS().win9x)
        Collect9x(items);
    else
        CollectNt(items);
    HMODULE user32 = ::GetModuleHandleW(L"user32.dll");
    auto gui =
        user32
            ? reinterpret_cast<TGetGuiResources>(reinterpret_cast<void*>(::GetProcAddress(user32, "GetGuiResources")))
            : nullptr;
    for (TProcessItem& item : items) {
        // Pid 0 is skipped. When a process cannot be opened, its priority and GUI counts keep
        // their defaults.
        if (item.pid == 0)
            continue;
        Runtime::UniqueKernelHandle process(::OpenProcess(0x400, FALSE, item.pid));
        if (!process)
            continue;
        const DWORD prio = ::GetPriorityClass(process.Get());
        // A zero result means the call failed, so the priority is left unchanged.
        if (prio != 0)
            item.priority = static_cast<int32_t>(prio);
        if (gui) {
            // The second argument selects the count, 0 for the gdi column and 1 for the user
            // column.
            item.gdi = gui(process.Get(), 0);
            item.user = gui(process.Get(), 1);
        }
    }
    return items;
}

std::wstring GetProcessList() {
    try {
        return FormatProcessList(CollectProcesses());
    } catch (...) {
        return {};
    }
}

}  // namespace ZunListProcesses

namespace {
TPluginUnit Unit{L"processes", L"list of running processes", &ZunListProcesses::GetProcessList};
}

void InitializeZunListProcesses() {
    Unit.Initialize();
}

void FinalizeZunListProcesses() {
    Unit.Finalize();
}
