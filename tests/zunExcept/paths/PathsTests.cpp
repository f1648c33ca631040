// The per-thread last exception goes with its thread; a stack overflow leaves the thread's stack guarded again.
#include <gtest/gtest.h>
#include <windows.h>

#include "Runtime/AppExceptions.h"
#include "Runtime/Exceptions.h"
#include "tests/zunExcept/paths/Exhaustion.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptLast.h"

namespace {

// Leaves a slot with one inner entry behind, then ends as `how` says.
DWORD WINAPI LeaveAChain(void* how) {
    ERangeError first("first");
    EConvertError second("second");
    SetLastException(&first, nullptr, nullptr, nullptr);
    SetLastException(&second, nullptr, nullptr, nullptr);
    const bool chained = LiveInnerExceptions() > 0;
    if (how)
        ExitThread(chained ? 0 : 2);  // as the unhandled-exception filter ends a faulting thread
    return chained ? 0 : 2;
}

DWORD WINAPI HoldASlot(void* event) {
    GetTlsPointer();
    WaitForSingleObject(event, 10000);
    return 0;
}

TEST(LastExceptionSlot, ASlotAndItsChainAreFreedWhenTheirThreadEnds) {
    const int slots = LiveLastExceptionSlots();
    const int inner = LiveInnerExceptions();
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
            ASSERT_EQ(code, 0u) << c.name << ": the thread held a chain";
        }
        EXPECT_EQ(LiveLastExceptionSlots(), slots) << c.name;
        EXPECT_EQ(LiveInnerExceptions(), inner) << c.name;
    }
    // A thread still running keeps its slot.
    HANDLE go = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    HANDLE t = CreateThread(nullptr, 0, &HoldASlot, go, 0, nullptr);
    for (int i = 0; i < 500 && LiveLastExceptionSlots() != slots + 1; ++i)
        Sleep(10);
    EXPECT_EQ(LiveLastExceptionSlots(), slots + 1);
    SetEvent(go);
    WaitForSingleObject(t, 10000);
    CloseHandle(t);
    CloseHandle(go);
    EXPECT_EQ(LiveLastExceptionSlots(), slots);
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
