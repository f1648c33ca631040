// A second copy of the library in a DLL, loaded by path beside this program (which carries the first copy,
// started by the program's start-up object): the shared thread-name buffer, the sites each copy patches, and
// what stays with the program's copy (filter, bytes of the program) while the DLL is loaded and after it is freed.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "Runtime/System.h"
#include "tests/zunExcept/copies/CopyState.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptIntercept.h"
#include "zunExcept/road/zunExceptSites.h"

namespace {

uint32_t Addr(const void* p) {
    return reinterpret_cast<uint32_t>(p);
}

int SiteSize(int kind) {
    return kind == skEntry ? 5 : 4;
}

// Where the bytes of an armed site lead (the entry's jump, the call's target, the operand's cell).
uint32_t SiteLead(const void* address, int kind) {
    uint32_t v;
    const auto* p = static_cast<const uint8_t*>(address);
    std::memcpy(&v, p + (kind == skEntry ? 1 : 0), 4);
    return kind == skOperand ? v : Addr(p) + SiteSize(kind) + v;
}

std::vector<std::vector<uint8_t>> ProgramSiteBytes() {
    std::vector<std::vector<uint8_t>> bytes;
    for (const TSiteInfo& s : RuntimeSites()) {
        const auto* p = static_cast<const uint8_t*>(s.address);
        bytes.emplace_back(p, p ? p + SiteSize(s.kind) : p);
    }
    return bytes;
}

LPTOP_LEVEL_EXCEPTION_FILTER CurrentFilter() {
    LPTOP_LEVEL_EXCEPTION_FILTER f = ::SetUnhandledExceptionFilter(nullptr);
    ::SetUnhandledExceptionFilter(f);
    return f;
}

std::wstring CopyPath() {
    wchar_t path[MAX_PATH];
    const DWORD n = ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring p(path, n);
    return p.substr(0, p.find_last_of(L"\\/") + 1) + L"ZunSecondCopy.dll";
}

struct TImage {
    uint32_t base = 0, size = 0;
    bool Holds(uint32_t a) const { return a >= base && a - base < size; }
};

TImage ImageOf(HMODULE module) {
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(module);
    const auto* nt =
        reinterpret_cast<const IMAGE_NT_HEADERS32*>(reinterpret_cast<const uint8_t*>(module) + dos->e_lfanew);
    return {Addr(module), nt->OptionalHeader.SizeOfImage};
}

// The windows of this thread whose procedure lies in `image`.
int WindowsInto(const TImage& image) {
    struct TCount {
        TImage image;
        int n;
    } count{image, 0};
    ::EnumThreadWindows(
        ::GetCurrentThreadId(),
        [](HWND w, LPARAM p) WINAPI -> BOOL {
            auto* c = reinterpret_cast<TCount*>(p);
            c->n += c->image.Holds(static_cast<uint32_t>(::GetWindowLongPtrW(w, GWLP_WNDPROC))) ? 1 : 0;
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&count));
    return count.n;
}

class SecondCopy : public ::testing::Test {
  public:
    void SetUp() override {
        ASSERT_TRUE(ExceptionRoadArmed()) << "the program's copy starts with the program";
        ASSERT_NE(ZunExceptBuf, nullptr);
        EXPECT_EQ(ZunExceptBuf->referenceCount, 1);
        programBytes_ = ProgramSiteBytes();
        for (const auto& bytes : programBytes_)
            EXPECT_FALSE(bytes.empty()) << "an armed site of the program is not found";
        filter_ = CurrentFilter();
        ASSERT_NE(filter_, nullptr) << "the program's copy installs the filter";
    }
    void TearDown() override {
        if (dll_)
            Free(dll_);
    }
    // Loads the copy by its full path; its state and image.
    HMODULE Load() {
        HMODULE dll = dll_ = ::LoadLibraryW(CopyPath().c_str());
        if (dll) {
            image_ = ImageOf(dll);
            auto state = reinterpret_cast<TZunCopyState>(::GetProcAddress(dll, "ZunCopyState"));
            if (state)
                state(&state_);
        }
        return dll;
    }
    // The milliseconds FreeLibrary took.
    DWORD Free(HMODULE dll) {
        const DWORD start = ::GetTickCount();
        ::FreeLibrary(dll);
        dll_ = nullptr;
        return ::GetTickCount() - start;
    }
    // What stays with the program's copy whether or not the DLL is loaded.
    void ExpectProgramCopyUntouched() {
        EXPECT_EQ(ProgramSiteBytes(), programBytes_) << "the program's bytes changed";
        EXPECT_EQ(CurrentFilter(), filter_) << "the filter changed";
        EXPECT_TRUE(ExceptionRoadArmed());
    }

    std::vector<std::vector<uint8_t>> programBytes_;
    LPTOP_LEVEL_EXCEPTION_FILTER filter_ = nullptr;
    HMODULE dll_ = nullptr;
    TCopyState state_{};
    TImage image_;
};

TEST_F(SecondCopy, OpensTheBufferPatchesOnlyItsOwnLayerAndLeavesTheRestToTheProgram) {
    HMODULE dll = Load();
    ASSERT_NE(dll, nullptr) << ::GetLastError();
    EXPECT_EQ(state_.module, dll) << "the copy's HInstance is the DLL";
    EXPECT_TRUE(state_.bufferOpen);
    EXPECT_EQ(ZunExceptBuf->referenceCount, 2);
    EXPECT_EQ(state_.mainThreadId, ProcessMainThreadId) << "one main thread id";
    EXPECT_EQ(state_.layerMainThreadId, Runtime::MainThreadId());
    EXPECT_TRUE(state_.armed);
    EXPECT_TRUE(state_.terminateDefault) << "the copy's runtime keeps its terminate handler";
    EXPECT_EQ(state_.siteCount, 10);
    for (int i = 0; i < state_.siteCount; ++i) {
        const TCopySite& s = state_.sites[i];
        SCOPED_TRACE(i);
        if (!s.address) {
            ADD_FAILURE() << "a site of the copy is not found";
            continue;
        }
        EXPECT_TRUE(image_.Holds(Addr(s.address))) << "a site outside the DLL";
        EXPECT_TRUE(image_.Holds(Addr(s.target))) << "an interceptor outside the DLL";
        EXPECT_EQ(SiteLead(s.address, s.kind), Addr(s.target)) << "not armed";
    }
    ExpectProgramCopyUntouched();
    // The copy's own raise and end-of-catch hooks run.
    auto raise = reinterpret_cast<TZunCopyRaise>(::GetProcAddress(dll, "ZunCopyRaise"));
    ASSERT_NE(raise, nullptr);
    EXPECT_EQ(raise(7), 7);
    auto startThread = reinterpret_cast<TZunCopyStartThread>(::GetProcAddress(dll, "ZunCopyStartThread"));
    ASSERT_NE(startThread, nullptr);
    EXPECT_NE(startThread(), 0u);

    // Its handler thread starts with its first exception, not under the loader lock.
    EXPECT_EQ(state_.handlerThreadId, static_cast<DWORD>(-1));
    auto handleHidden = reinterpret_cast<TZunCopyHandleHidden>(::GetProcAddress(dll, "ZunCopyHandleHidden"));
    ASSERT_NE(handleHidden, nullptr);
    const DWORD handlerId = handleHidden();
    EXPECT_NE(handlerId, static_cast<DWORD>(-1));
    HANDLE handler = ::OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, handlerId);
    EXPECT_NE(handler, nullptr) << "the copy runs its own handler thread";

    const DWORD freeMs = Free(dll);
    EXPECT_EQ(ZunExceptBuf->referenceCount, 1);
    EXPECT_EQ(ProcessMainThreadId, Runtime::MainThreadId());
    ExpectProgramCopyUntouched();
    EXPECT_EQ(WindowsInto(image_), 0) << "a window of the freed copy is left";
    // The copy's shut-down runs under the loader lock: it does not wait out the handler thread's time limit and then
    // kill it (the exit code below tells that); the time only catches a hang.
    EXPECT_LT(freeMs, 10000u);
    if (handler) {
        // It ends by itself once the loader lets it, rather than being killed while it waits for the loader lock.
        EXPECT_EQ(::WaitForSingleObject(handler, 5000), WAIT_OBJECT_0);
        DWORD code = 1;
        ::GetExitCodeThread(handler, &code);
        EXPECT_EQ(code, 0u) << "the copy's handler thread was killed";
        ::CloseHandle(handler);
    }
    EXPECT_EQ(GetModuleHandleW(L"ZunSecondCopy.dll"), nullptr);
}

// Eight threads raising at once in a fresh copy, before its handler thread exists: one of them starts it, and every
// pipeline runs there, one after the other.
TEST_F(SecondCopy, EightThreadsRaisingAtOnceInAFreshCopyShareOneHandlerThread) {
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        HMODULE dll = Load();
        ASSERT_NE(dll, nullptr);
        EXPECT_EQ(state_.handlerThreadId, static_cast<DWORD>(-1));
        auto race = reinterpret_cast<TZunCopyRaceHidden>(::GetProcAddress(dll, "ZunCopyRaceHidden"));
        ASSERT_NE(race, nullptr);
        TCopyRace seen{};
        race(8, &seen);
        EXPECT_EQ(seen.calls, 8);
        EXPECT_EQ(seen.onHandlerThread, 8) << "a pipeline ran on a raising thread";
        EXPECT_EQ(seen.mostAtOnce, 1) << "two pipelines ran at once";
        EXPECT_LT(Free(dll), 400u);
        EXPECT_EQ(ZunExceptBuf->referenceCount, 1);
        ExpectProgramCopyUntouched();
    }
}

// Stress: fresh copies loaded, raced by eight threads each and freed, again and again; each race runs on its copy's
// one handler thread, and the process keeps no fiber-local slot, no buffer share and no patch of the copies.
TEST_F(SecondCopy, RacedCopiesLoadedAndFreedAgainLeaveNothingBehind) {
    auto lowestFreeFlsIndex = [] {
        const Runtime::TFlsEntries& fls = Runtime::FlsEntries();
        const DWORD index = fls.Alloc ? fls.Alloc(nullptr) : 0;
        if (fls.Alloc)
            fls.Free(index);
        return index;
    };
    const int rounds = 20, threads = 8;
    int raised = 0, onHandlerThread = 0;
    DWORD freeFlsIndex = 0;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        if (round == 1)
            freeFlsIndex = lowestFreeFlsIndex();  // after the program's copy took its own
        HMODULE dll = Load();
        ASSERT_NE(dll, nullptr);
        auto race = reinterpret_cast<TZunCopyRaceHidden>(::GetProcAddress(dll, "ZunCopyRaceHidden"));
        ASSERT_NE(race, nullptr);
        TCopyRace seen{};
        race(threads, &seen);
        raised += seen.calls;
        onHandlerThread += seen.onHandlerThread;
        EXPECT_EQ(seen.mostAtOnce, 1);
        Free(dll);
        EXPECT_EQ(ZunExceptBuf->referenceCount, 1);
    }
    EXPECT_EQ(raised, rounds * threads);
    EXPECT_EQ(onHandlerThread, rounds * threads);
    EXPECT_EQ(lowestFreeFlsIndex(), freeFlsIndex) << "the freed copies keep fiber-local slots";
    EXPECT_EQ(GetModuleHandleW(L"ZunSecondCopy.dll"), nullptr);
    ExpectProgramCopyUntouched();
    std::printf(
        "stress: %d copies loaded and freed, %d exceptions raised by %d threads, %d handled on the copies' "
        "handler threads\n",
        rounds, raised, rounds * threads, onHandlerThread);
}

// A thread that raised in the copy holds the copy's per-thread blocks (freed through fiber-local storage); it ends,
// returning or through ExitThread, after the copy is gone.
TEST_F(SecondCopy, AThreadThatRaisedInTheCopyEndsCleanlyAfterTheCopyIsFreed) {
    struct TRaiser {
        TZunCopyRaise raise;
        HANDLE go;
        bool exitThread;
        volatile int result;
    };
    const struct {
        const char* name;
        bool exitThread;
    } ends[] = {{"returns", false}, {"ExitThread", true}};
    for (const auto& end : ends) {
        SCOPED_TRACE(end.name);
        HMODULE dll = Load();
        ASSERT_NE(dll, nullptr);
        auto liveBlocks = reinterpret_cast<TZunCopyLiveBlocks>(::GetProcAddress(dll, "ZunCopyLiveBlocks"));
        ASSERT_NE(liveBlocks, nullptr);
        const int blocks = liveBlocks();
        TRaiser raiser{reinterpret_cast<TZunCopyRaise>(::GetProcAddress(dll, "ZunCopyRaise")),
                       ::CreateEventW(nullptr, TRUE, FALSE, nullptr), end.exitThread, 0};
        ASSERT_NE(raiser.raise, nullptr);
        HANDLE thread = ::CreateThread(
            nullptr, 0,
            [](void* p) WINAPI -> DWORD {
                auto* r = static_cast<TRaiser*>(p);
                r->result = r->raise(5);
                ::WaitForSingleObject(r->go, 10000);
                if (r->exitThread)
                    ::ExitThread(77);
                return 77;
            },
            &raiser, 0, nullptr);
        ASSERT_NE(thread, nullptr);
        while (raiser.result == 0)
            ::Sleep(1);
        EXPECT_EQ(raiser.result, 5);
        EXPECT_EQ(liveBlocks(), blocks + 2) << "the thread holds a raise record and a prepared stack of the copy's";
        Free(dll);
        ::SetEvent(raiser.go);
        ASSERT_EQ(::WaitForSingleObject(thread, 10000), WAIT_OBJECT_0);
        DWORD code = 0;
        ::GetExitCodeThread(thread, &code);
        EXPECT_EQ(code, 77u) << "the thread's end ran into the freed copy";
        ::CloseHandle(thread);
        ::CloseHandle(raiser.go);
        ExpectProgramCopyUntouched();
    }
}

// Loaded and freed on another thread: the copy's library and layer still know the program's main thread.
TEST_F(SecondCopy, LoadedOnAnotherThreadTakesTheProgramsMainThread) {
    HANDLE loader = ::CreateThread(
        nullptr, 0,
        [](void* p) WINAPI -> DWORD {
            auto* self = static_cast<SecondCopy*>(p);
            if (HMODULE dll = self->Load())
                self->Free(dll);
            return 0;
        },
        this, 0, nullptr);
    ASSERT_NE(loader, nullptr);
    ASSERT_EQ(::WaitForSingleObject(loader, 20000), WAIT_OBJECT_0);
    ::CloseHandle(loader);
    EXPECT_TRUE(state_.armed);
    EXPECT_EQ(state_.mainThreadId, ProcessMainThreadId);
    EXPECT_EQ(state_.layerMainThreadId, Runtime::MainThreadId());
    EXPECT_EQ(ZunExceptBuf->referenceCount, 1);
    ExpectProgramCopyUntouched();
}

// Loaded on this thread and freed on another: no window of the copy is left on this thread.
TEST_F(SecondCopy, FreedOnAnotherThreadLeavesNoWindowBehind) {
    HMODULE dll = Load();
    ASSERT_NE(dll, nullptr);
    ASSERT_GT(WindowsInto(image_), 0) << "the copy's handler window is on the loading thread";
    HANDLE freer = ::CreateThread(
        nullptr, 0,
        [](void* p) WINAPI -> DWORD {
            auto* self = static_cast<SecondCopy*>(p);
            self->Free(self->dll_);
            return 0;
        },
        this, 0, nullptr);
    ASSERT_NE(freer, nullptr);
    // This thread keeps serving its messages while the other one frees the copy.
    while (::MsgWaitForMultipleObjects(1, &freer, FALSE, 20000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
        MSG msg;
        while (::PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            ::DispatchMessageW(&msg);
    }
    ::CloseHandle(freer);
    EXPECT_EQ(ZunExceptBuf->referenceCount, 1);
    EXPECT_EQ(WindowsInto(image_), 0) << "a window of the freed copy is left";
    ExpectProgramCopyUntouched();
}

// Loaded and freed again and again: each load arms the copy afresh, each free gives its share back.
TEST_F(SecondCopy, RepeatedLoadsAndFreesLeaveNothingBehind) {
    auto lowestFreeTlsIndex = [] {
        const DWORD index = ::TlsAlloc();
        ::TlsFree(index);
        return index;
    };
    auto lowestFreeFlsIndex = [] {
        const Runtime::TFlsEntries& fls = Runtime::FlsEntries();
        const DWORD index = fls.Alloc ? fls.Alloc(nullptr) : 0;
        if (fls.Alloc)
            fls.Free(index);
        return index;
    };
    const DWORD freeIndex = lowestFreeTlsIndex();
    DWORD freeFlsIndex = 0;
    const int rounds = 4;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        if (round == 1)
            freeFlsIndex = lowestFreeFlsIndex();  // after the program's copy took its own
        HMODULE dll = Load();
        ASSERT_NE(dll, nullptr);
        EXPECT_EQ(ZunExceptBuf->referenceCount, 2);
        EXPECT_TRUE(state_.armed);
        auto raise = reinterpret_cast<TZunCopyRaise>(::GetProcAddress(dll, "ZunCopyRaise"));
        EXPECT_EQ(raise ? raise(round) : -1, round);  // the copy's layer and library take their slots
        EXPECT_LT(Free(dll), 400u);
        EXPECT_EQ(ZunExceptBuf->referenceCount, 1);
        ExpectProgramCopyUntouched();
    }
    // The static compiler runtime of each copy (libgcc's emulated TLS) keeps one index of its own; ours go back.
    EXPECT_LE(lowestFreeTlsIndex() - freeIndex, static_cast<DWORD>(rounds)) << "the freed copies keep slots";
    EXPECT_EQ(lowestFreeFlsIndex(), freeFlsIndex) << "the freed copies keep fiber-local slots";
}

}  // namespace
