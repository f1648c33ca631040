// Import redirection by name (PatchAPI, UnpatchAPI), the stub forms followed, and the far-call patch inside a
// routine (PatchCall2), on this program's own import table and on scratch code.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstring>
#include <vector>

#include "PatchScratch.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptPatches.h"

// This program's import cell of GetTickCount and its FF 25 import stub.
extern "C" void* ImpGetTickCount asm("__imp__GetTickCount@0");
extern "C" DWORD __stdcall StubGetTickCount() asm("_GetTickCount@0");

namespace {

DWORD WINAPI FakeTickCount() {
    return 4242;
}
DWORD WINAPI OtherFake() {
    return 7;
}

// Calls through the import cell as the program's calls do (the compiler may keep a loaded cell in a register).
DWORD TickThroughTable() {
    void* const volatile* cell = &ImpGetTickCount;
    return reinterpret_cast<DWORD(WINAPI*)()>(*cell)();
}

void* Export(const char* dll, const char* api) {
    return reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA(dll), api));
}

TEST(PatchAPI, RedirectsTheImportEntriesOnceAndUnpatchRestoresThem) {
    InitHInstance();
    void* const real = Export("kernel32.dll", "GetTickCount");
    ASSERT_EQ(ImpGetTickCount, real);
    void* next = nullptr;
    ASSERT_TRUE(
        PatchAPI("kernel32.dll", "GetTickCount", nullptr, false, reinterpret_cast<void*>(&FakeTickCount), next));
    EXPECT_EQ(next, real);
    EXPECT_EQ(ImpGetTickCount, reinterpret_cast<void*>(&FakeTickCount));
    EXPECT_EQ(TickThroughTable(), 4242u) << "calls through the table reach the callback";
    // Already patched: nothing changes, not even with another callback.
    EXPECT_FALSE(PatchAPI("kernel32.dll", "GetTickCount", nullptr, false, reinterpret_cast<void*>(&OtherFake), next));
    EXPECT_EQ(next, real);
    EXPECT_EQ(ImpGetTickCount, reinterpret_cast<void*>(&FakeTickCount));
    UnpatchAPI(nullptr, next, reinterpret_cast<void*>(&FakeTickCount), false);
    EXPECT_EQ(next, nullptr);
    EXPECT_EQ(ImpGetTickCount, real);
    EXPECT_NE(TickThroughTable(), 4242u);
    // Patched again after the undo.
    ASSERT_TRUE(PatchAPI("kernel32.dll", "GetTickCount", nullptr, true, reinterpret_cast<void*>(&OtherFake), next));
    EXPECT_EQ(TickThroughTable(), 7u);
    UnpatchAPI(nullptr, next, reinterpret_cast<void*>(&OtherFake), true);
    EXPECT_EQ(ImpGetTickCount, real);
}

TEST(PatchAPI, UnknownNamesPatchNothing) {
    struct Case {
        const char* dll;
        const char* api;
    } cases[] = {{"kernel32.dll", "NoSuchRoutineAnywhere"},
                 {"nosuch.dll", "GetTickCount"},
                 {nullptr, "GetTickCount"},
                 {"kernel32.dll", nullptr}};
    for (const Case& c : cases) {
        void* next = nullptr;
        EXPECT_FALSE(PatchAPI(c.dll, c.api, nullptr, false, reinterpret_cast<void*>(&FakeTickCount), next));
        EXPECT_EQ(next, nullptr);
    }
    void* next = nullptr;
    EXPECT_FALSE(PatchAPI("kernel32.dll", "GetTickCount", nullptr, false, nullptr, next));
    EXPECT_EQ(next, nullptr);
    UnpatchAPI(nullptr, next, reinterpret_cast<void*>(&FakeTickCount), false);  // nothing to undo
    EXPECT_EQ(ImpGetTickCount, Export("kernel32.dll", "GetTickCount"));
}

TEST(PatchAPI, AStubStillLeadingToTheExportGetsTheCallbackAndBackAgain) {
    void* const real = Export("kernel32.dll", "GetTickCount");
    // A stub outside every module's table, jumping through a cell of its own, and one whose cell leads elsewhere.
    static void* ownCell;
    static void* otherCell;
    ownCell = real;
    otherCell = reinterpret_cast<void*>(&OtherFake);
    Scratch s;
    auto stubTo = [](void** cell) {
        std::vector<uint8_t> b = {0xFF, 0x25, 0, 0, 0, 0};
        std::memcpy(b.data() + 2, &cell, 4);
        return b;
    };
    s.Put(0, stubTo(&ownCell));
    s.Put(16, stubTo(&otherCell));
    for (int offset : {0, 16}) {
        void* next = nullptr;
        ASSERT_TRUE(PatchAPI("kernel32.dll", "GetTickCount", s.code + offset, false,
                             reinterpret_cast<void*>(&FakeTickCount), next));
        EXPECT_EQ(ownCell, offset == 0 ? reinterpret_cast<void*>(&FakeTickCount) : real) << offset;
        EXPECT_EQ(otherCell, reinterpret_cast<void*>(&OtherFake)) << "a stub leading elsewhere stays";
        UnpatchAPI(s.code + offset, next, reinterpret_cast<void*>(&FakeTickCount), false);
        EXPECT_EQ(ownCell, real);
        EXPECT_EQ(otherCell, reinterpret_cast<void*>(&OtherFake));
    }
    // The program's own import stub jumps through the table's cell, which the table walk already redirected.
    void* next = nullptr;
    ASSERT_TRUE(PatchAPI("kernel32.dll", "GetTickCount", reinterpret_cast<void*>(&StubGetTickCount), false,
                         reinterpret_cast<void*>(&FakeTickCount), next));
    EXPECT_EQ(StubGetTickCount(), 4242u);
    UnpatchAPI(reinterpret_cast<void*>(&StubGetTickCount), next, reinterpret_cast<void*>(&FakeTickCount), false);
    EXPECT_NE(StubGetTickCount(), 4242u);
}

TEST(ImportStubs, PlainAndHotPatchFormsAreFollowedOthersAreNot) {
    struct Case {
        std::vector<uint8_t> head;
        int offset;
    } cases[] = {
        {{0xFF, 0x25, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0}, 2},
        {{0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x25, 1, 2, 3, 4}, 8},
        {{0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x15, 1, 2, 3, 4}, -1},  // a call, not a jump
        {{0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x90, 0xFF, 0x25, 1, 2, 3, 4}, -1},  // the frame is not dropped
        {{0xFF, 0x15, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0}, -1},
        {{0x55, 0x89, 0xE5, 0, 0, 0, 0, 0, 0, 0, 0, 0}, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ImportStubCellOffset(c.head.data()), c.offset);
    // The system's CreateThread in kernel32 is such a stub in front of kernelbase's routine (on this system).
    void* k32 = Export("kernel32.dll", "CreateThread");
    void* base = Export("kernelbase.dll", "CreateThread");
    if (base) {
        EXPECT_EQ(FollowImportStub(k32), base);
    }
    EXPECT_EQ(FollowImportStub(reinterpret_cast<void*>(&StubGetTickCount)), Export("kernel32.dll", "GetTickCount"));
    EXPECT_EQ(FollowImportStub(reinterpret_cast<void*>(16)), nullptr);
}

// push ebp; mov ebp,esp; call <a>; call [cell]; call <b>; pop ebp; ret
struct CallRoutine {
    Scratch s;
    uint8_t* routine = s.code + 64;
    uint8_t* a = s.code + 512;
    uint8_t* b = s.code + 600;
    void* cell = a;
    CallRoutine() {
        s.Put(512, {0xC3});
        s.Put(600, {0xC3});
        std::vector<uint8_t> code = {0x55, 0x89, 0xE5, 0xE8, 0, 0, 0, 0, 0xFF, 0x15, 0,
                                     0,    0,    0,    0xE8, 0, 0, 0, 0, 0x5D, 0xC3};
        const uint32_t relA = Addr(a) - (Addr(routine) + 8), relB = Addr(b) - (Addr(routine) + 19);
        void** c = &cell;
        std::memcpy(code.data() + 4, &relA, 4);
        std::memcpy(code.data() + 10, &c, 4);
        std::memcpy(code.data() + 15, &relB, 4);
        s.Put(64, code);
        // A hot-patch stub in front, as the system's exports have.
        std::vector<uint8_t> stub = {0x8B, 0xFF, 0x55, 0x8B, 0xEC, 0x5D, 0xFF, 0x25, 0, 0, 0, 0};
        static void* stubCell;
        stubCell = routine;
        void** sc = &stubCell;
        std::memcpy(stub.data() + 8, &sc, 4);
        s.Put(0, stub);
    }
};

TEST(PatchCall2, TheFirstCallToTheCalleeGetsTheNewTargetAndIsUndone) {
    CallRoutine r;
    uint8_t* target = r.s.code + 700;
    const std::vector<uint8_t> before = Bytes(r.routine, 21);
    void* at = nullptr;
    // Through the stub: the direct call to a, the first far call leading there.
    ASSERT_TRUE(PatchCall2(r.s.code, r.a, target, &at));
    EXPECT_EQ(at, r.routine + 4);
    uint32_t rel;
    std::memcpy(&rel, r.routine + 4, 4);
    EXPECT_EQ(Addr(r.routine) + 8 + rel, Addr(target));
    EXPECT_EQ(r.cell, r.a) << "the indirect call to a is not the first one";
    EXPECT_EQ(PatchCount(), 1);
    // The direct call to b.
    ASSERT_TRUE(PatchCall2(r.routine, r.b, target, &at));
    EXPECT_EQ(at, r.routine + 15);
    UndoPatches();
    EXPECT_EQ(Bytes(r.routine, 21), before);
    FreePatches();
    // No call to the callee, or nothing to analyse.
    EXPECT_FALSE(PatchCall2(r.routine, r.s.code + 800, target, &at));
    EXPECT_EQ(at, nullptr);
    EXPECT_FALSE(PatchCall2(reinterpret_cast<void*>(16), r.a, target, &at));
    EXPECT_FALSE(PatchCall2(r.routine, nullptr, target, &at));
    EXPECT_EQ(PatchCount(), 0);
}

TEST(PatchCall2, AnIndirectCallGetsTheNewPointerInItsCell) {
    CallRoutine r;
    // Only an indirect call leads to c.
    uint8_t* c = r.s.code + 650;
    r.s.Put(650, {0xC3});
    r.cell = c;
    uint8_t* target = r.s.code + 700;
    void* at = nullptr;
    ASSERT_TRUE(PatchCall2(r.routine, c, target, &at));
    EXPECT_EQ(at, &r.cell);
    EXPECT_EQ(r.cell, target);
    FreePatches();
    EXPECT_EQ(r.cell, c);
}

}  // namespace
