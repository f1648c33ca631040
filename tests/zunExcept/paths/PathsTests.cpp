// The per-thread last exception, raise record and prepared stack go with their thread; a stack overflow leaves the thread's stack guarded again.
#include <gtest/gtest.h>
#include <windows.h>

#include <iterator>

#include "Runtime/AppExceptions.h"
#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "tests/zunExcept/paths/Exhaustion.h"
#include "zunExcept/inspect/zunStackTrace.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptLast.h"

namespace {

// Raises and catches (a raise record and a prepared stack), leaves a slot with one inner entry behind, then ends as
// `how` says; 0 when everything was there to be freed.
DWORD WINAPI LeaveAChain(void* how) {
    bool caught = false;
    try {
        throw ERangeError("raised");
    } catch (const ERangeError&) {
        caught = true;
    }
    const bool captured = Runtime::GetRaiseInfo() && CurrentStackCapture();
    ERangeError first("first");
    EConvertError second("second");
    SetLastException(&first, nullptr, nullptr, nullptr);
    SetLastException(&second, nullptr, nullptr, nullptr);
    const DWORD code = caught && captured && LiveInnerExceptions() > 0 ? 0 : 2;
    if (how)
        ExitThread(code);  // as the unhandled-exception filter ends a faulting thread
    return code;
}

DWORD WINAPI HoldBlocks(void* event) {
    GetTlsPointer();
    try {
        throw ERangeError("held");
    } catch (const ERangeError&) {
    }
    WaitForSingleObject(event, 10000);
    return 0;
}

struct TLiveCounter {
    const char* name;
    int (*live)();
    int held;  // blocks a thread that raised and set a chain holds while it runs
};
const TLiveCounter kPerThreadBlocks[] = {
    {"last-exception slots", &LiveLastExceptionSlots, 1},
    {"inner exceptions", &LiveInnerExceptions, 0},
    {"raise records", &Runtime::LiveRaiseInfos, 1},
    {"prepared-stack blocks", &LiveStackCaptures, 1},
};

// Each thread's last-exception slot with its chain, raise record and prepared-stack block go with the thread.
TEST(PerThreadBlocks, AreFreedWhenTheirThreadEnds) {
    const bool installed = StackCaptureInstalled();
    ASSERT_TRUE(InstallStackCapture());
    int before[std::size(kPerThreadBlocks)];
    for (size_t k = 0; k < std::size(kPerThreadBlocks); ++k)
        before[k] = kPerThreadBlocks[k].live();
    struct Case {
        const char* name;
        void* how;
    } cases[] = {{"returns", nullptr}, {"ExitThread", reinterpret_cast<void*>(1)}};
    for (const Case& c : cases) {
        for (int i = 0; i < 200; ++i) {
            HANDLE t = CreateThread(nullptr, 0, &LeaveAChain, c.how, 0, nullptr);
            ASSERT_NE(t, nullptr);
            ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
            DWORD code = 99;
            GetExitCodeThread(t, &code);
            CloseHandle(t);
            ASSERT_EQ(code, 0u) << c.name << ": the thread held a record, a prepared stack and a chain";
        }
        for (size_t k = 0; k < std::size(kPerThreadBlocks); ++k)
            EXPECT_EQ(kPerThreadBlocks[k].live(), before[k]) << c.name << ": " << kPerThreadBlocks[k].name;
    }
    // A thread still running keeps its blocks.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, &HoldBlocks, go, 0, nullptr);
    for (const TLiveCounter& counter : kPerThreadBlocks) {
        const int expected = before[&counter - kPerThreadBlocks] + counter.held;
        for (int i = 0; i < 500 && counter.live() != expected; ++i)
            Sleep(10);
        EXPECT_EQ(counter.live(), expected) << counter.name;
    }
    SetEvent(go);
    WaitForSingleObject(t, 10000);
    CloseHandle(t);
    CloseHandle(go);
    for (size_t k = 0; k < std::size(kPerThreadBlocks); ++k)
        EXPECT_EQ(kPerThreadBlocks[k].live(), before[k]) << kPerThreadBlocks[k].name;
    if (!installed)
        RemoveStackCapture();
}

bool HasGuardPage() {
    MEMORY_BASIC_INFORMATION mbi{};
    VirtualQuery(&mbi, &mbi, sizeof mbi);
    auto at = reinterpret_cast<uintptr_t>(mbi.AllocationBase);
    const auto here = reinterpret_cast<uintptr_t>(&mbi);
    while (at < here && VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi) && mbi.RegionSize) {
        if (mbi.State == MEM_COMMIT && (mbi.Protect & PAGE_GUARD))
            return true;
        at += mbi.RegionSize;
    }
    return false;
}

// Overflows three times on a small stack, each time under the quiet boundary; 1 per overflow caught.
DWORD WINAPI OverflowThrice(void*) {
    DWORD caught = 0;
    if (!HasGuardPage() || Runtime::RestoreStackGuard())
        return 100;  // a fresh stack has its guard: nothing to restore
    for (int i = 0; i < 3; ++i) {
        void* fault = nullptr;
        if (!Runtime::RunQuiet([](void*) { Exhaustion::Recurse(0); }, nullptr, &fault) && fault)
            ++caught;
        if (!HasGuardPage())
            return 200 + i;  // the boundary left the stack unguarded
    }
    return caught;
}

TEST(StackGuard, EveryOverflowIsCaughtBecauseTheBoundaryRestoresTheGuardPage) {
    HANDLE t = CreateThread(nullptr, 256 << 10, &OverflowThrice, nullptr, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 30000), WAIT_OBJECT_0);
    DWORD code = 0;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    EXPECT_EQ(code, 3u);
}

TEST(OutOfMemoryReserve, ATakingThatFailsWhileSpaceIsShortIsMadeGoodNextTime) {
    AllocOutOfMemoryInsurance();
    ASSERT_TRUE(OutOfMemoryInsuranceTaken());
    FreeOutOfMemoryInsurance();  // as on entry of an out-of-memory exception, whose handling then used the space
    bool takenWhileShort = true;
    {
        Exhaustion::TAddressSpace exhausted;
        AllocOutOfMemoryInsurance();  // as after the handling, the space still short
        takenWhileShort = OutOfMemoryInsuranceTaken();
    }
    EXPECT_FALSE(takenWhileShort) << "a reserve with its blocks missing does not count";
    AllocOutOfMemoryInsurance();
    EXPECT_TRUE(OutOfMemoryInsuranceTaken()) << "taken again once there is space";
}

}  // namespace
