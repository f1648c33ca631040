// The late-bound kernel calls: each fallback (the path of systems without the function) against the system's own
// function, and the bound calls on a system that has them.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "Runtime/Handle.h"
#include "zunExcept/support/zunKernelCalls.h"

namespace {

// A global with static storage lies in the executable's own image, which is why the last check in
// ModuleOfAddressAgreesWithTheSystem expects the handle of the main module for its address.
int StaticData = 42;

// Each address is looked up first through GetModuleHandleExW as the oracle. Both the fallback and
// the bound call must then return the same module. For the stack, heap and kernel-half addresses
// no image contains them, so all three give null.
TEST(KernelFallback, ModuleOfAddressAgreesWithTheSystem) {
    const int onStack = 0;
    std::vector<char> onHeap(64);
    HMODULE kernel = GetModuleHandleA("kernel32.dll");
    const struct {
        const char* what;
        const void* address;
    } cases[] = {
        {"own code", reinterpret_cast<const void*>(&ZunKernelFallback::ModuleOfAddress)},
        {"own data", &StaticData},
        {"own image header", GetModuleHandleA(nullptr)},
        {"system code", reinterpret_cast<const void*>(GetProcAddress(kernel, "Sleep"))},
        {"stack", &onStack},
        {"heap", onHeap.data()},
        {"kernel half", reinterpret_cast<const void*>(0x80001000u)},
    };
    for (const auto& c : cases) {
        HMODULE expected = nullptr;
        // UNCHANGED_REFCOUNT keeps the lookup from adding a module reference, so nothing has to be
        // freed afterwards. When the lookup fails, expected stays null, and that null is what both
        // routines must return.
        GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                           static_cast<LPCWSTR>(c.address), &expected);
        EXPECT_EQ(ZunKernelFallback::ModuleOfAddress(c.address), expected) << c.what;
        EXPECT_EQ(ZeModuleOfAddress(c.address), expected) << c.what;
    }
    EXPECT_EQ(ZunKernelFallback::ModuleOfAddress(&StaticData), GetModuleHandleA(nullptr));
}

// The cases are the pseudo handle, a real handle to the own process, a handle of another object
// type and null. For the last two, GetProcessId returns 0, and the routines must match that 0 as
// well.
TEST(KernelFallback, ProcessIdAgreesWithTheSystem) {
    // PROCESS_QUERY_INFORMATION is requested because reading the process id needs a query right on
    // the handle.
    Runtime::UniqueKernelHandle own(OpenProcess(PROCESS_QUERY_INFORMATION, FALSE, GetCurrentProcessId()));
    ASSERT_TRUE(own);
    Runtime::UniqueKernelHandle event(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    const struct {
        const char* what;
        HANDLE process;
    } cases[] = {{"pseudo handle", GetCurrentProcess()},
                 {"opened handle", own.Get()},
                 {"not a process", event.Get()},
                 {"null", nullptr}};
    for (const auto& c : cases) {
        EXPECT_EQ(ZunKernelFallback::ProcessId(c.process), GetProcessId(c.process)) << c.what;
        EXPECT_EQ(ZeGetProcessId(c.process), GetProcessId(c.process)) << c.what;
    }
    // Beyond agreeing with the oracle, an opened handle to the own process must yield exactly the
    // own id.
    EXPECT_EQ(ZunKernelFallback::ProcessId(own.Get()), GetCurrentProcessId());
}

// The thread body blocks until the event is set, so the thread is alive and running while the test
// opens it by its id.
DWORD WINAPI WaitForEvent(void* event) {
    WaitForSingleObject(event, INFINITE);
    return 0;
}

TEST(KernelFallback, OpenThreadOpensTheThreadOfTheId) {
    Runtime::UniqueKernelHandle stop(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    DWORD otherId = 0;
    Runtime::UniqueKernelHandle other(CreateThread(nullptr, 0, &WaitForEvent, stop.Get(), 0, &otherId));
    ASSERT_TRUE(other);
    // The current thread and a second live thread are each opened through both routines. The
    // handle must name the same id, and a running thread is not yet signalled, so a zero wait
    // times out.
    for (DWORD id : {GetCurrentThreadId(), otherId}) {
        // Both routines are used through one function pointer, so they share the signature of
        // access, inherit flag and id.
        for (auto open : {&ZunKernelFallback::OpenThread, &ZeOpenThreadCall}) {
            Runtime::UniqueKernelHandle h(open(THREAD_QUERY_INFORMATION | SYNCHRONIZE, FALSE, id));
            ASSERT_TRUE(h) << id;
            EXPECT_EQ(GetThreadId(h.Get()), id);
            EXPECT_EQ(WaitForSingleObject(h.Get(), 0), static_cast<DWORD>(WAIT_TIMEOUT)) << "a running thread";
        }
    }
    // An id that names no thread: the process's own id is never a thread's.
    EXPECT_EQ(ZunKernelFallback::OpenThread(SYNCHRONIZE, FALSE, GetCurrentProcessId()), nullptr);
    // ZeOpenThread takes the id first and the access second, the reverse order of the other two.
    EXPECT_EQ(ZeOpenThread(GetCurrentProcessId(), SYNCHRONIZE), nullptr);
    // Setting the event lets the helper thread return, and the bounded wait keeps the test from
    // hanging if it does not.
    SetEvent(stop.Get());
    WaitForSingleObject(other.Get(), 10000);
}

TEST(KernelFallback, FileSizeAgreesWithTheSystem) {
    char dir[MAX_PATH], name[MAX_PATH];
    ASSERT_NE(GetTempPathA(MAX_PATH, dir), 0u);
    ASSERT_NE(GetTempFileNameA(dir, "zks", 0, name), 0u);
    // Each pass rewrites the temp file with CREATE_ALWAYS to the given size: empty, one byte and a
    // larger count.
    for (DWORD size : {0u, 1u, 70001u}) {
        {
            // The writer is closed at the end of this block, before the file is reopened. A share
            // mode of 0 would otherwise refuse the reading open.
            Runtime::UniqueFile f(CreateFileA(name, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
            ASSERT_TRUE(f);
            std::string bytes(size, 'z');
            DWORD written = 0;
            ASSERT_TRUE(WriteFile(f.Get(), bytes.data(), size, &written, nullptr));
        }
        Runtime::UniqueFile f(CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
        LARGE_INTEGER expected{}, fallback{}, bound{};
        ASSERT_TRUE(GetFileSizeEx(f.Get(), &expected));
        ASSERT_TRUE(ZunKernelFallback::FileSize(f.Get(), fallback)) << size;
        ASSERT_TRUE(ZeGetFileSizeEx(f.Get(), bound)) << size;
        EXPECT_EQ(fallback.QuadPart, expected.QuadPart);
        EXPECT_EQ(bound.QuadPart, expected.QuadPart);
        EXPECT_EQ(expected.QuadPart, size);
    }
    // GetTempFileNameA with a unique value of 0 creates the file on disk, so it has to be deleted
    // here.
    DeleteFileA(name);
    LARGE_INTEGER none{};
    // Both routines must report failure rather than a size for an invalid handle.
    EXPECT_FALSE(ZunKernelFallback::FileSize(INVALID_HANDLE_VALUE, none));
    EXPECT_FALSE(ZeGetFileSizeEx(INVALID_HANDLE_VALUE, none));
}

TEST(KernelFallback, HandleOpenAgreesWithTheSystem) {
    Runtime::UniqueKernelHandle open(CreateMutexA(nullptr, FALSE, nullptr));
    HANDLE closed = CreateEventA(nullptr, TRUE, FALSE, nullptr);  // made last, so that no new handle takes its value
    CloseHandle(closed);
    const struct {
        const char* what;
        HANDLE handle;
        bool expected;
    } cases[] = {{"open mutex", open.Get(), true},
                 {"closed event", closed, false},
                 {"null", nullptr, false},
                 {"made-up value", reinterpret_cast<HANDLE>(0x7ff0), false}};
    for (const auto& c : cases) {
        DWORD flags = 0;
        // The oracle is checked against the table too, so a wrong expected column shows up as an
        // oracle failure rather than as a routine failure.
        EXPECT_EQ(GetHandleInformation(c.handle, &flags) != FALSE, c.expected) << c.what << ": the oracle";
        EXPECT_EQ(ZunKernelFallback::HandleOpen(c.handle), c.expected) << c.what;
        EXPECT_EQ(ZeIsHandleOpen(c.handle), c.expected) << c.what;
    }
}

// These are the arguments shared with HoldSection: the section, an event set once the section is
// held, and an event awaited before leaving it.
struct THolder {
    CRITICAL_SECTION* section;
    HANDLE held;
    HANDLE release;
};

// The thread enters first, then signals, then holds until released. This order guarantees the test
// only tries the section while another thread owns it.
DWORD WINAPI HoldSection(void* param) {
    auto* h = static_cast<THolder*>(param);
    EnterCriticalSection(h->section);
    SetEvent(h->held);
    WaitForSingleObject(h->release, INFINITE);
    LeaveCriticalSection(h->section);
    return 0;
}

TEST(KernelCalls, TryEnterTakesAFreeSectionAndRefusesAHeldOne) {
    CRITICAL_SECTION section;
    InitializeCriticalSection(&section);
    ASSERT_TRUE(ZeTryEnterCriticalSection(section));
    // Critical sections are recursive, so the owner's second try succeeds. Each success needs its
    // own LeaveCriticalSection, which is why the section is left twice.
    ASSERT_TRUE(ZeTryEnterCriticalSection(section)) << "re-entered by its owner";
    LeaveCriticalSection(&section);
    LeaveCriticalSection(&section);
    Runtime::UniqueKernelHandle held(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    Runtime::UniqueKernelHandle release(CreateEventA(nullptr, TRUE, FALSE, nullptr));
    THolder args{&section, held.Get(), release.Get()};
    Runtime::UniqueKernelHandle holder(CreateThread(nullptr, 0, &HoldSection, &args, 0, nullptr));
    // Trying before the holder has entered could succeed by racing ahead of it, so the test waits
    // for the held event first.
    ASSERT_EQ(WaitForSingleObject(held.Get(), 10000), WAIT_OBJECT_0);
    EXPECT_FALSE(ZeTryEnterCriticalSection(section)) << "held by another thread";
    SetEvent(release.Get());
    // The thread's exit follows its LeaveCriticalSection, so after this wait the section is free
    // again.
    ASSERT_EQ(WaitForSingleObject(holder.Get(), 10000), WAIT_OBJECT_0);
    EXPECT_TRUE(ZeTryEnterCriticalSection(section)) << "given back";
    LeaveCriticalSection(&section);
    DeleteCriticalSection(&section);
}

// The system call returns a BOOL, so it is turned into bool before comparing.
TEST(KernelCalls, DebuggerPresentAgreesWithTheSystem) {
    EXPECT_EQ(ZeIsDebuggerPresent(), IsDebuggerPresent() != FALSE);
}

}  // namespace
