#include "zunExcept/core/zunExceptThreadNames.h"

#include "Runtime/System.h"
#include "zunExcept/core/zunExceptPacked.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/support/zunKernelCalls.h"
#include "zunExcept/support/zunStrings.h"

// ---- the process-wide buffer ----------------------------------------------------------------------

TZunExceptBuf* ZunExceptBuf = nullptr;
DWORD ProcessMainThreadId = 0;
std::atomic<bool> ZunClosing = false;
namespace {

constexpr wchar_t CSupportMail[] = L"bugs@example.com";

}  // namespace

DWORD FirstProcessThreadId() {
    const std::vector<DWORD> threads = GetThreadList();
    return threads.empty() ? Runtime::MainThreadId() : threads.front();
}

namespace {

// Calls of this copy inside the block: CloseZunExceptBuf takes this copy's pointer away first and then waits for
// them, so no call meets a freed block or a closed mutex.
volatile LONG BufUsers = 0;
constexpr DWORD CBufDrainMs = 11000;  // past the longest wait of a call for the list's mutex

// This copy's block for the length of one call, or null once the close has begun.
class TBufUse {
  public:
    TBufUse() {
        ::InterlockedIncrement(&BufUsers);
        buf_ = __atomic_load_n(&ZunExceptBuf, __ATOMIC_SEQ_CST);
        if (!buf_)
            ::InterlockedDecrement(&BufUsers);
    }
    ~TBufUse() {
        if (buf_)
            ::InterlockedDecrement(&BufUsers);
    }
    TBufUse(const TBufUse&) = delete;
    TBufUse& operator=(const TBufUse&) = delete;
    TZunExceptBuf* Get() const { return buf_; }

  private:
    TZunExceptBuf* buf_ = nullptr;
};

// The block lives in a private page of the process; the named mapping holds only its address. An address found in
// a mapping that another copy made is trusted only when it leads to such a page with our marker and this process's
// id: another process can make the mapping first, but no page here.
struct TBufPage {
    TZunExceptBuf buf;
    DWORD processId;
};

bool IsTrustedBlock(const TZunExceptBuf* b) {
    MEMORY_BASIC_INFORMATION mbi{};
    if (!b || !::VirtualQuery(b, &mbi, sizeof mbi))
        return false;
    if (mbi.State != MEM_COMMIT || mbi.Type != MEM_PRIVATE || mbi.Protect != PAGE_READWRITE ||
        mbi.AllocationBase != b || mbi.RegionSize < sizeof(TBufPage))
        return false;
    const auto* page = reinterpret_cast<const TBufPage*>(b);
    return b->marker == CZunExceptBufMarker && page->processId == ::GetCurrentProcessId() && b->referenceCount > 0 &&
           b->threadNamesMutex && b->antiFreezeMutex;
}

[[noreturn]] void BufferFailed() {
    ZunMessageBox(std::wstring(L"internal error. please notify ") + CSupportMail, L"zunExcept");
    ::ExitProcess(1);
}

}  // namespace

bool OpenZunExceptBuf() {
    if (ZunExceptBuf)
        return true;
    SECURITY_ATTRIBUTES sa;
    TZESecDescr sd;
    HANDLE map = ::CreateFileMappingW(INVALID_HANDLE_VALUE, SecAttrOrNull(sa, sd), PAGE_READWRITE, 0,
                                      sizeof(TZunExceptBuf*), ProcessObjectName(L"zunExceptThreadNameBuf").c_str());
    const DWORD error = ::GetLastError();
    const bool existed = error == ERROR_ALREADY_EXISTS;
    if (!map && error == ERROR_INVALID_HANDLE) {
        // Another kind of object holds the name: it is not ours either.
        ProcessMainThreadId = Runtime::MainThreadId();
        return false;
    }
    if (!map) {
        ZunMessageBox(L"internal error (opening global buffer)", L"zunExcept");
        ::ExitProcess(1);
    }
    auto** view = static_cast<TZunExceptBuf**>(::MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, sizeof(TZunExceptBuf*)));
    if (!view)
        BufferFailed();
    if (existed) {
        TZunExceptBuf* buf = __atomic_load_n(view, __ATOMIC_SEQ_CST);  // read once
        ::UnmapViewOfFile(view);
        ::CloseHandle(map);
        if (!IsTrustedBlock(buf)) {
            // Not made by a copy of the library in this process: the library goes on without shared thread names.
            ProcessMainThreadId = Runtime::MainThreadId();
            return false;
        }
        ::InterlockedIncrement(&buf->referenceCount);
        ZunExceptBuf = buf;
        ProcessMainThreadId = FirstEnteredThreadId();
        if (!ProcessMainThreadId)
            ProcessMainThreadId = Runtime::MainThreadId();
        return true;
    }
    auto* page =
        static_cast<TBufPage*>(::VirtualAlloc(nullptr, sizeof(TBufPage), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    if (!page)
        BufferFailed();
    TZunExceptBuf* buf = &page->buf;
    page->processId = ::GetCurrentProcessId();
    buf->referenceCount = 1;
    buf->antiFreezeMutex = ::CreateMutexW(nullptr, FALSE, nullptr);
    buf->threadNamesMutex = ::CreateMutexW(nullptr, FALSE, nullptr);
    buf->threadNamesList = nullptr;
    buf->mapHandle = map;  // keeps the mapping, and so the address in it, for later copies
    buf->marker = CZunExceptBufMarker;
    __atomic_store_n(view, buf, __ATOMIC_SEQ_CST);
    ::UnmapViewOfFile(view);
    ZunExceptBuf = buf;
    ProcessMainThreadId = FirstProcessThreadId();
    NameThread(ProcessMainThreadId, L"main thread");
    return true;
}

namespace {

void SetThreadInfoIn(TZunExceptBuf* buf,
                     DWORD threadId,
                     HANDLE thread,
                     const std::wstring& name,
                     const std::wstring& className,
                     void* creator,
                     DWORD creatorThreadId);
void FreeThreadInfoListIn(TZunExceptBuf* buf);

}  // namespace

void CloseZunExceptBuf() {
    TZunExceptBuf* buf = __atomic_exchange_n(&ZunExceptBuf, nullptr, __ATOMIC_SEQ_CST);
    if (!buf)
        return;
    // New calls see no block now; those already inside finish first. One that never does (its thread was killed
    // inside) keeps this copy's share of the block.
    const DWORD start = ::GetTickCount();
    while (BufUsers != 0) {
        if (::GetTickCount() - start > CBufDrainMs)
            return;
        ::Sleep(1);
    }
    if (::InterlockedDecrement(&buf->referenceCount) == 0) {
        SetThreadInfoIn(buf, ::GetCurrentThreadId(), nullptr, L"", L"", nullptr, 0);
        FreeThreadInfoListIn(buf);
        ::CloseHandle(buf->mapHandle);
        ::CloseHandle(buf->threadNamesMutex);
        ::CloseHandle(buf->antiFreezeMutex);
        buf->marker = 0;
        ::VirtualFree(buf, 0, MEM_RELEASE);
    }
}

// ---- thread names ---------------------------------------------------------------------------------

namespace {

#pragma pack(push, 1)
struct TThreadName {
    DWORD threadId;
    void* name;  // packed string
    TThreadName* next;
    void* className;  // packed string; records of 12 bytes end before this field
    void* creator;
    DWORD creatorThreadId;
    HANDLE handle;  // present in records of more than 24 bytes
};
#pragma pack(pop)
static_assert(sizeof(TThreadName) == 28, "TThreadName is 28 bytes");

size_t RecordSize(const TThreadName* r) {
    return ::LocalSize(const_cast<TThreadName*>(r));
}

void FreeRecord(TThreadName* r, bool closeHandle) {
    FreePackedString(r->name);
    const size_t size = RecordSize(r);
    if (size > 12)
        FreePackedString(r->className);
    if (closeHandle && size > 24 && r->handle)
        ::CloseHandle(r->handle);
    ::LocalFree(r);
}

// The link that holds the thread's record, null when it has none.
TThreadName** FindLink(TZunExceptBuf* buf, DWORD threadId) {
    auto** link = reinterpret_cast<TThreadName**>(&buf->threadNamesList);
    for (TThreadName* r = *link; r; link = &r->next, r = r->next)
        if (r->threadId == threadId)
            return link;
    return nullptr;
}

TThreadName* Unlink(TZunExceptBuf* buf, DWORD threadId) {
    TThreadName** link = FindLink(buf, threadId);
    if (!link)
        return nullptr;
    TThreadName* r = *link;
    *link = r->next;
    return r;
}

bool ThreadEnded(const TThreadName* r) {
    return RecordSize(r) > 24 && r->handle && ::WaitForSingleObject(r->handle, 0) == WAIT_OBJECT_0;
}

constexpr DWORD CThreadRights = SYNCHRONIZE | THREAD_QUERY_INFORMATION;

}  // namespace

namespace {

// Under the list's mutex of `buf`. A changed record keeps its place, so the list stays in the order the threads
// were first entered (its last record is the first thread entered); a new one goes to the head.
void SetThreadInfoIn(TZunExceptBuf* buf,
                     DWORD threadId,
                     HANDLE thread,
                     const std::wstring& name,
                     const std::wstring& className,
                     void* creator,
                     DWORD creatorThreadId) {
    const DWORD wait = ::WaitForSingleObject(buf->threadNamesMutex, 10000);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
        return;
    const bool record = !name.empty() || creator;
    std::wstring newName = name, newClass = className;
    HANDLE handle = nullptr;
    TThreadName** place = FindLink(buf, threadId);
    if (TThreadName* old = place ? *place : nullptr) {
        *place = old->next;
        const size_t size = RecordSize(old);
        if (record) {
            if (newName.empty())
                newName = UnpackUnicodeString(old->name);
            if (size > 12) {
                if (newClass.empty())
                    newClass = UnpackUnicodeString(old->className);
                if (!creator)
                    creator = old->creator;
                if (!creatorThreadId)
                    creatorThreadId = old->creatorThreadId;
            }
            if (size > 24)
                handle = old->handle;
        }
        FreeRecord(old, !record);
    }
    if (record) {
        if (!handle && thread)
            ::DuplicateHandle(::GetCurrentProcess(), thread, ::GetCurrentProcess(), &handle, CThreadRights, FALSE, 0);
        if (!handle)
            handle = ZeOpenThread(threadId, CThreadRights);
        if (handle) {
            auto* r = static_cast<TThreadName*>(::LocalAlloc(LPTR, sizeof(TThreadName)));
            if (r) {
                r->threadId = threadId;
                r->name = PackUnicodeString(newName);
                r->className = PackUnicodeString(newClass);
                r->creator = creator;
                r->creatorThreadId = creatorThreadId;
                r->handle = handle;
                auto** link = place ? place : reinterpret_cast<TThreadName**>(&buf->threadNamesList);
                r->next = *link;
                *link = r;
            } else {
                ::CloseHandle(handle);
            }
        }
    }
    if (!ZunClosing) {
        for (auto* r = static_cast<TThreadName*>(buf->threadNamesList); r; r = r->next)
            if (ThreadEnded(r)) {
                FreeRecord(Unlink(buf, r->threadId), true);
                break;
            }
    }
    ::ReleaseMutex(buf->threadNamesMutex);
}

void FreeThreadInfoListIn(TZunExceptBuf* buf) {
    const DWORD wait = ::WaitForSingleObject(buf->threadNamesMutex, 1000);
    for (auto* r = static_cast<TThreadName*>(buf->threadNamesList); r;) {
        TThreadName* next = r->next;
        FreeRecord(r, true);
        r = next;
    }
    buf->threadNamesList = nullptr;
    if (wait == WAIT_OBJECT_0 || wait == WAIT_ABANDONED)
        ::ReleaseMutex(buf->threadNamesMutex);
}

}  // namespace

void SetThreadInfo(DWORD threadId,
                   HANDLE thread,
                   const std::wstring& name,
                   const std::wstring& className,
                   void* creator,
                   DWORD creatorThreadId) {
    TBufUse use;
    if (use.Get())
        SetThreadInfoIn(use.Get(), threadId, thread, name, className, creator, creatorThreadId);
}

void NameThread(DWORD threadId, const std::wstring& name) {
    SetThreadInfo(threadId, nullptr, name, L"", nullptr, 0);
}

std::wstring GetThreadInfoStr(DWORD threadId, bool forceShow, void** creator, DWORD* creatorThreadId) {
    if (creator)
        *creator = nullptr;
    if (creatorThreadId)
        *creatorThreadId = 0;
    const std::wstring hexId = L"thread " + IntToHexExW32(threadId, 1, L'0');
    TBufUse use;
    TZunExceptBuf* buf = use.Get();
    if (!buf)
        return hexId;
    const DWORD wait = ::WaitForSingleObject(buf->threadNamesMutex, 50);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
        return hexId;
    std::wstring name, className;
    for (auto* r = static_cast<TThreadName*>(buf->threadNamesList); r; r = r->next)
        if (r->threadId == threadId) {
            name = UnpackUnicodeString(r->name);
            if (RecordSize(r) > 12) {
                className = UnpackUnicodeString(r->className);
                if (creator)
                    *creator = r->creator;
                if (creatorThreadId)
                    *creatorThreadId = r->creatorThreadId;
            }
            break;
        }
    ::ReleaseMutex(buf->threadNamesMutex);
    if (!forceShow && (name == L"-" || name == L"zunExcept - AntiFreezeThread" ||
                       name == L"zunExcept - HandleExceptionThread" || name == L"zunExcept - TraceProcessThread"))
        return {};
    if (!name.empty() && name != L"-")
        return name + L" (" + IntToHexExW32(threadId, 1, L'0') + L")";
    return className.empty() ? hexId : hexId + L" (" + className + L")";
}

DWORD FirstEnteredThreadId() {
    TBufUse use;
    TZunExceptBuf* buf = use.Get();
    if (!buf)
        return 0;
    const DWORD wait = ::WaitForSingleObject(buf->threadNamesMutex, 1000);
    if (wait != WAIT_OBJECT_0 && wait != WAIT_ABANDONED)
        return 0;
    DWORD id = 0;
    for (auto* r = static_cast<TThreadName*>(buf->threadNamesList); r; r = r->next)
        id = r->threadId;
    ::ReleaseMutex(buf->threadNamesMutex);
    return id;
}

void FreeThreadInfoList() {
    TBufUse use;
    if (use.Get())
        FreeThreadInfoListIn(use.Get());
}
