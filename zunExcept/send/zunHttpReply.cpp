/*
 * Reads a WinHTTP reply on a reader thread that shares one TReplyRead block with the caller.
 * StartReplyRead fills the block, takes an extra load of the DLL, starts ReplyThread and waits up
 * to timeout. The thread reads the headers and body, then drops its share, and TReplyHolder drops
 * the caller's. Whichever share is dropped last closes an abandoned request and deletes the block.
 */
#include "zunExcept/send/zunHttpReply.h"

#include <new>

#include "zunExcept/core/zunExceptTools.h"

namespace {

void ReleaseReplyRead(TReplyRead* read) {
    // The count starts at 2 (reader and caller), so only the second release frees; the other side
    // may still be using the block.
    if (::InterlockedDecrement(&read->owners) != 0)
        return;
    if (read->abandoned)
        read->calls.closeHandle(read->request);
    delete read;
}

void ReadReply(TReplyRead& read) {
    const TWinHttpReadCalls& calls = read.calls;
    if (!calls.receiveResponse(read.request, nullptr)) {
        read.error = ::GetLastError();
        return;
    }
    read.received = true;
    for (;;) {
        DWORD available = 0;
        if (!calls.queryDataAvailable(read.request, &available)) {
            read.bodyError = ::GetLastError();
            return;
        }
        if (available == 0)
            return;
        // Compared against the remaining room, so there is no overflow: with maxBody 100, body 90
        // and available 20, the body is flagged tooLarge.
        if (available > read.maxBody - read.body.size()) {
            read.tooLarge = true;
            return;
        }
        const size_t old = read.body.size();
        read.body.resize(old + available);
        DWORD got = 0;
        if (!calls.readData(read.request, read.body.data() + old, available, &got)) {
            read.body.resize(old);
            read.bodyError = ::GetLastError();
            return;
        }
        read.body.resize(old + got);
        if (got < available)
            return;
    }
}

void ReadReplyCaught(TReplyRead& read) {
    try {
        ReadReply(read);
    } catch (...) {
        // A failed allocation while the body grows leaves received false, with
        // ERROR_NOT_ENOUGH_MEMORY as the error.
        read.received = false;
        read.error = ERROR_NOT_ENOUGH_MEMORY;
    }
}

DWORD WINAPI ReplyThread(void* arg) {
    auto* read = static_cast<TReplyRead*>(arg);
    ReadReplyCaught(*read);
    // Copied before the release, which may delete the block.
    const HMODULE module = read->module;
    ReleaseReplyRead(read);
    // Drops the extra load and ends the thread in one call, so no code returns into a DLL that may
    // now be unloaded.
    if (module)
        ::FreeLibraryAndExitThread(module, 0);
    return 0;
}

// The DLL that holds this code, loaded once more for a reader thread; null for the program's own copy or when it
// cannot be.
HMODULE LoadOwnModule() {
    if (!HInstance || HInstance == ::GetModuleHandleA(nullptr))
        return nullptr;
    char path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameA(HInstance, path, MAX_PATH);
    return n > 0 && n < MAX_PATH ? ::LoadLibraryA(path) : nullptr;
}

}  // namespace

TReplyRead* StartReplyRead(const TWinHttpReadCalls& calls, HINTERNET request, DWORD timeout, size_t maxBody) {
    auto* read = new (std::nothrow) TReplyRead;
    if (!read)
        return nullptr;
    read->calls = calls;
    read->request = request;
    read->maxBody = maxBody;
    read->module = LoadOwnModule();
    DWORD tid = 0;
    const HANDLE thread = ::CreateThread(nullptr, 0, &ReplyThread, read, 0, &tid);
    if (!thread) {
        if (read->module)
            ::FreeLibrary(read->module);
        read->module = nullptr;
        // The caller is then the only owner, so the holder's release frees the block.
        read->owners = 1;
        ReadReplyCaught(*read);
        read->done = true;
        return read;
    }
    // On time-out the thread keeps running and keeps its share.
    read->done = ::WaitForSingleObject(thread, timeout) == WAIT_OBJECT_0;
    ::CloseHandle(thread);
    return read;
}

TReplyHolder::~TReplyHolder() {
    ReleaseReplyRead(read_);
}
