// Patch records on a scratch block, and the runtime's interception sites: found, armed, leading to the
// interceptors, restored by the shut-down; each interceptor's source and canContinue.
#include <gtest/gtest.h>
#include <windows.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "Runtime/AppExceptions.h"
#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "Runtime/Threads.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptFilter.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/road/zunExceptHandlers.h"
#include "zunExcept/inspect/zunDisAsm.h"
#include "zunExcept/road/zunExceptLast.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/road/zunExceptPatches.h"
#include "zunExcept/road/zunExceptSites.h"
#include "PatchScratch.h"

namespace {

// Each case writes one patch form 100 bytes into the scratch code and checks its bytes. Relative
// forms count from the end of the five-byte instruction: a call to a+0x105 gives 0x105-5 = 0x100,
// stored low byte first as 00 01 00 00. A call to a-11 gives -16, that is F0 FF FF FF, and a jump
// to a+5 gives 0. PatchInt and PatchPtr store the value itself, low byte first.
TEST(PatchRecords, EachFormWritesItsBytesAndRecordsTheOldOnes) {
    Scratch s;
    uint8_t* at = s.code + 100;
    struct Case {
        const char* name;
        bool (*patch)(uint8_t* at);
        std::vector<uint8_t> expect;
    } cases[] = {
        {"call", [](uint8_t* a) { return PatchCall(a, a + 0x105); }, {0xE8, 0x00, 0x01, 0x00, 0x00}},
        {"call back", [](uint8_t* a) { return PatchCall(a, a - 11); }, {0xE8, 0xF0, 0xFF, 0xFF, 0xFF}},
        {"jmp", [](uint8_t* a) { return PatchJmp(a, a + 5); }, {0xE9, 0x00, 0x00, 0x00, 0x00}},
        {"int", [](uint8_t* a) { return PatchInt(a, 0x12345678); }, {0x78, 0x56, 0x34, 0x12}},
        {"ptr", [](uint8_t* a) { return PatchPtr(a, reinterpret_cast<void*>(0xCAFEBABE), nullptr); },
         {0xBE, 0xBA, 0xFE, 0xCA}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(c.patch(at));
        EXPECT_EQ(Bytes(at, static_cast<int>(c.expect.size())), c.expect);
        EXPECT_EQ(PatchCount(), 1);
        // FreePatches puts the old bytes back and drops the record, so each case starts again from
        // the scratch's nops with a count of zero.
        FreePatches();
        // Five bytes cover the longest form here, so a partial restore of a call or jump would
        // show.
        EXPECT_EQ(Bytes(at, 5), std::vector<uint8_t>(5, 0x90));
        EXPECT_EQ(PatchCount(), 0);
    }
}

// Refusals cover bytes equal to those already there, a null address, a length of 9 or of 0, and an
// address that cannot be read. Lengths of 4, 5 and 8 pass elsewhere in this file. No refusal adds
// to PatchCount.
TEST(PatchRecords, RefusedPatchesRecordNothing) {
    Scratch s;
    // Equal to the scratch's nops, so writing them would change nothing.
    const uint8_t same[4] = {0x90, 0x90, 0x90, 0x90};
    const uint8_t nine[9] = {};
    EXPECT_FALSE(AddPatch(s.code, same, 4));  // identical bytes
    EXPECT_FALSE(AddPatch(nullptr, nine, 4));
    EXPECT_FALSE(AddPatch(s.code, nine, 9));
    EXPECT_FALSE(AddPatch(s.code, nine, 0));
    // Address 16 lies in the lowest page of the address space, so the old bytes cannot be read
    // there.
    EXPECT_FALSE(PatchInt(reinterpret_cast<void*>(16), 1));  // unreadable
    EXPECT_FALSE(PatchJmp(reinterpret_cast<void*>(16), s.code));
    // A refused pointer patch releases its block: nothing would point at it.
    void* block = VirtualAlloc(nullptr, 16, MEM_COMMIT, PAGE_READWRITE);
    EXPECT_FALSE(PatchPtr(reinterpret_cast<void*>(16), block, block));
    // The whole allocation went back, so VirtualQuery on its start reports MEM_FREE.
    MEMORY_BASIC_INFORMATION mbi{};
    VirtualQuery(block, &mbi, sizeof mbi);
    EXPECT_EQ(mbi.State, static_cast<DWORD>(MEM_FREE));
    EXPECT_EQ(PatchCount(), 0);
}

// The overlap, traced: the first patch writes 11 at a..a+3, and the second records 11 11 90 90 as
// the old bytes of a+2..a+5. Undoing the second first puts those back, then the first restores
// four nops at a..a+3, leaving six nops. In the other order, a+2 and a+3 would end as 11 11.
TEST(PatchRecords, UndoRunsLastFirstAndLeavesBytesChangedByOthers) {
    Scratch s;
    uint8_t* a = s.code;
    uint8_t* b = s.code + 64;
    ASSERT_TRUE(PatchInt(a, 0x11111111));
    ASSERT_TRUE(PatchInt(a + 2, 0x22222222));  // overlaps the first: undone first, so the nops come back whole
    ASSERT_TRUE(PatchInt(b, 0x33333333));
    DWORD old;
    // Writing into the code needs the page made writable; its former protection goes back
    // afterwards so only the byte differs.
    VirtualProtect(b, 4, PAGE_EXECUTE_READWRITE, &old);
    b[1] = 0x44;  // another hook wrote there since
    VirtualProtect(b, 4, old, &old);
    // UndoPatches restores a place only where it still holds what the record wrote. Here b reads
    // 33 44 33 33, so all four bytes stay, including the 33s the patch itself wrote.
    UndoPatches();
    EXPECT_EQ(Bytes(a, 6), std::vector<uint8_t>(6, 0x90));
    EXPECT_EQ(Bytes(b, 4), (std::vector<uint8_t>{0x33, 0x44, 0x33, 0x33}));
    // UndoPatches keeps the records; only FreePatches drops them.
    EXPECT_EQ(PatchCount(), 3);
    FreePatches();
    EXPECT_EQ(PatchCount(), 0);
}

// Both pointer patches name a block to release. FreePatches undoes the first and frees mine. The
// second's bytes were changed after patching, so it is not undone and chained stays committed,
// left for the test to free.
TEST(PatchRecords, FreePatchesReleasesTheBlocksOfUndonePatchesOnly) {
    Scratch s;
    void* mine = VirtualAlloc(nullptr, 16, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
    void* chained = VirtualAlloc(nullptr, 16, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
    ASSERT_TRUE(PatchPtr(s.code, mine, mine));
    ASSERT_TRUE(PatchPtr(s.code + 8, chained, chained));
    DWORD old;
    VirtualProtect(s.code + 8, 4, PAGE_EXECUTE_READWRITE, &old);
    s.code[8] ^= 1;  // someone chained on: their bytes may still lead into our block
    VirtualProtect(s.code + 8, 4, old, &old);
    FreePatches();
    MEMORY_BASIC_INFORMATION mbi{};
    VirtualQuery(mine, &mbi, sizeof mbi);
    EXPECT_EQ(mbi.State, static_cast<DWORD>(MEM_FREE));
    VirtualQuery(chained, &mbi, sizeof mbi);
    EXPECT_EQ(mbi.State, static_cast<DWORD>(MEM_COMMIT));
    VirtualFree(chained, 0, MEM_RELEASE);
}

// The 8 aligned bytes at `span` in one load (x87's 64-bit integer load is a single access).
uint64_t LoadWhole(const void* span) {
    uint64_t v;
    // fildq reads the eight bytes as one 64-bit integer onto the x87 stack and fistpq writes it
    // back. The 64-bit mantissa holds any such integer, so the value comes out unchanged while the
    // read stays a single access.
    asm volatile("fildq %1\n\tfistpq %0" : "=m"(v) : "m"(*static_cast<const uint64_t*>(span)));
    return v;
}

// Shared by the patching thread and the reader. span is the aligned 8-byte span read whole; offset
// and count place the patch inside it. oldBytes and newBytes are the only two acceptable contents
// of that part. The test sets stop; only the reader increments reads and torn, with interlocked
// adds. All three are volatile so every loop reads them afresh.
struct TTornWatch {
    const uint8_t* span;
    int offset, count;
    uint8_t oldBytes[8], newBytes[8];
    volatile LONG stop;
    volatile LONG reads, torn;
};

// Counts the loads in which the watched bytes are neither all old nor all new.
DWORD WINAPI WatchForTornPatches(void* arg) {
    auto* w = static_cast<TTornWatch*>(arg);
    // Each iteration is one whole load of the span, repeated until the test sets stop.
    while (!w->stop) {
        uint8_t b[8];
        const uint64_t v = LoadWhole(w->span);
        std::memcpy(b, &v, 8);
        const bool isOld = std::memcmp(b + w->offset, w->oldBytes, w->count) == 0;
        const bool isNew = std::memcmp(b + w->offset, w->newBytes, w->count) == 0;
        if (!isOld && !isNew)
            InterlockedIncrement(&w->torn);
        // reads first grows after a complete comparison; the test waits for that before it starts
        // patching.
        InterlockedIncrement(&w->reads);
    }
    return 0;
}

// Another thread reading the patched place while patches come and go sees each whole: a jump at a routine's start,
// a call's displacement, a pointer, in several places of an aligned 8-byte span.
TEST(PatchRecords, AThreadReadingThePatchedBytesNeverSeesHalfAPatch) {
    // Every case keeps offset plus length within eight, so the patch lies in one aligned span:
    // five bytes at 0 or 3, four at 1 or 4, and all eight.
    Scratch s;
    const struct {
        int offset;  // from an 8-aligned address
        std::vector<uint8_t> bytes;
    } cases[] = {
        {0, {0xE9, 0x11, 0x22, 0x33, 0x44}},
        {3, {0xE9, 0x55, 0x66, 0x77, 0x88}},
        {1, {0xAA, 0xBB, 0xCC, 0xDD}},
        {4, {0x12, 0x34, 0x56, 0x78}},
        {0, {0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.offset);
        const int count = static_cast<int>(c.bytes.size());
        TTornWatch w{};
        w.span = s.code + 256;
        w.offset = c.offset;
        w.count = count;
        // Between patches the place holds the scratch's nops, which the final check confirms.
        std::memset(w.oldBytes, 0x90, sizeof w.oldBytes);
        std::memcpy(w.newBytes, c.bytes.data(), count);
        uint8_t* at = s.code + 256 + c.offset;
        HANDLE reader = CreateThread(nullptr, 0, &WatchForTornPatches, &w, 0, nullptr);
        ASSERT_NE(reader, nullptr);
        // Patching begins only after the reader has finished a load, so the rounds overlap real
        // reads.
        while (w.reads == 0)
            Sleep(0);
        int rounds = 0;
        // Patch and undo over and over for about 700 ms of tick count; the unsigned subtraction
        // stays right even if GetTickCount wraps.
        for (const DWORD start = GetTickCount(); GetTickCount() - start < 700; ++rounds) {
            ASSERT_TRUE(AddPatch(at, c.bytes.data(), count));
            FreePatches();
        }
        w.stop = 1;
        // The reader leaves at its next loop test; 30 s bounds the wait.
        WaitForSingleObject(reader, 30000);
        CloseHandle(reader);
        // torn must stay zero; the reads and rounds are printed to show how much overlap the case
        // had.
        EXPECT_EQ(w.torn, 0) << "of " << w.reads << " reads over " << rounds << " patches and undos";
        EXPECT_EQ(Bytes(at, count), std::vector<uint8_t>(count, 0x90));
    }
}

// At exit the program's copy takes back what one locked write restores; a patch across two aligned spans stays,
// with its block.
TEST(PatchRecords, AtExitAPatchAcrossTwoAlignedSpansStaysInPlace) {
    // FreePatchesAtExit is tested as the program's own copy, so HInstance must be this
    // executable's module.
    InitHInstance();
    ASSERT_EQ(HInstance, GetModuleHandleW(nullptr)) << "this program is the library's copy";
    Scratch s;
    // fits covers 515..519, inside the span 512..519. splits covers 526..529: 526 and 527 in one
    // span, 528 and 529 in the next.
    uint8_t* fits = s.code + 512 + 3;    // bytes 3..7 of a span
    uint8_t* splits = s.code + 520 + 6;  // bytes 6..10: two spans
    void* block = VirtualAlloc(nullptr, 16, MEM_COMMIT, PAGE_EXECUTE_READWRITE);
    ASSERT_TRUE(PatchJmp(fits, s.code));
    ASSERT_TRUE(PatchPtr(splits, block, block));
    // Snapshot of the armed pointer bytes, compared after the exit path has left them.
    const std::vector<uint8_t> splitBytes = Bytes(splits, 4);
    FreePatchesAtExit();
    // Both records are gone, the restored one and the one left in place.
    EXPECT_EQ(PatchCount(), 0);
    EXPECT_EQ(Bytes(fits, 5), std::vector<uint8_t>(5, 0x90)) << "restored";
    EXPECT_EQ(Bytes(splits, 4), splitBytes) << "left in place";
    MEMORY_BASIC_INFORMATION mbi{};
    VirtualQuery(block, &mbi, sizeof mbi);
    EXPECT_EQ(mbi.State, static_cast<DWORD>(MEM_COMMIT)) << "the block it leads to stays";
    VirtualFree(block, 0, MEM_RELEASE);
}

// Offsets in code: the call +0 at 3 has its displacement at 4 and callee at 8. The mov edx at 8
// has its address at 10. The call through [0x2000] at 14 has its address at 16. The call +0x10 at
// 20 has its displacement at 21 and callee 25+0x10. The ret sits at 25, and one more call at 26.
// FindCallOperand counts only E8 calls, so the second is the one at 20, and the search stops at
// the ret.
TEST(Sites, CallAndOperandSearchFollowTheDecodedInstructionsToTheFirstReturn) {
    // push ebp; mov ebp,esp; call +0; mov edx,[0x1000]; call [0x2000]; call +0x10; ret; call +0
    const uint8_t code[] = {0x55, 0x89, 0xE5, 0xE8, 0, 0, 0, 0, 0x8B, 0x15, 0x00, 0x10, 0, 0,
                            0xFF, 0x15, 0x00, 0x20, 0, 0, 0xE8, 0x10, 0, 0, 0, 0xC3, 0xE8, 0, 0, 0, 0};
    const uint32_t base = 0x400000;
    struct Case {
        int n;
        uint32_t callee;
        uint32_t expect;
    } calls[] = {
        {1, 0, base + 4},
        {1, base + 8, base + 4},       // leads to the callee named
        {1, base + 9, 0},              // form differs
        {2, base + 25 + 0x10, base + 21},
        {3, 0, 0},                     // behind the return
    };
    // A callee of 0 accepts any call; a named callee must equal the call's target, so base+9 finds
    // nothing.
    for (const Case& c : calls)
        EXPECT_EQ(FindCallOperand(code, sizeof code, base, c.n, c.callee), c.expect) << c.n << " " << c.callee;
    const uint8_t mov[2] = {0x8B, 0x15}, call[2] = {0xFF, 0x15}, jmp[2] = {0xFF, 0x25};
    // FindAddressOperand must match both the opcode pair and the absolute address: 0x1000 follows
    // the mov, not the call, and no FF 25 jump exists.
    EXPECT_EQ(FindAddressOperand(code, sizeof code, base, mov, 0x1000), base + 10);
    EXPECT_EQ(FindAddressOperand(code, sizeof code, base, call, 0x2000), base + 16);
    EXPECT_EQ(FindAddressOperand(code, sizeof code, base, call, 0x1000), 0u);
    EXPECT_EQ(FindAddressOperand(code, sizeof code, base, jmp, 0x2000), 0u);
    // Only six bytes: the call at 3 needs bytes 3..7, so it is not taken.
    EXPECT_EQ(FindCallOperand(code, 6, base, 1, 0), 0u);  // truncated
}

THandleExceptionParams Captured;
CONTEXT CapturedContext;  // what Captured.context pointed to during the call (the request's own copy)
int Calls = 0;
std::vector<std::string> CapturedInner;  // class names of the request's inner chain, newest first
// Receiver of every report in the Armed tests: it copies the request, its context and the inner
// chain's class names at once, since the tests read them after the call, and counts calls. The
// walk stops at 100 entries so a looping chain cannot hang the test.
void Capture(const THandleExceptionParams& r) {
    Captured = r;
    if (r.context)
        CapturedContext = *r.context;
    ++Calls;
    CapturedInner.clear();
    for (TInnerException* i = r.inner; i && CapturedInner.size() < 100; i = i->Inner)
        CapturedInner.push_back(i->ExceptClass);
}

// Reports the exception now being handled as a normal one; the type out-parameter is filled but
// not used.
void HandleInFlight() {
    const std::type_info* type = nullptr;
    HandleException(etNormal, Runtime::CurrentExceptionObject(&type));
}

// Arms the runtime's sites around each test with Capture as the receiver. SetUp saves each found
// site's bytes before arming: five for an entry jump, four for a displacement or operand. Tests
// can compare against them after the shut-down. TearDown restores the sites and removes any
// handler a test added.
class Armed : public ::testing::Test {
  protected:
    void SetUp() override {
        Runtime::MainThreadId();
        InitHInstance();
        ReceiveHandleExceptionProc = &Capture;
        std::memset(&Captured, 0, sizeof Captured);
        Calls = 0;
        sites_ = RuntimeSites();
        for (const TSiteInfo& s : sites_)
            if (s.address)
                before_.push_back(Bytes(s.address, s.kind == skEntry ? 5 : 4));
        armed_ = ArmRuntimeSites();
    }
    void TearDown() override {
        FreePatches();
        ClearAllHandlers();
    }
    std::vector<TSiteInfo> sites_;
    std::vector<std::vector<uint8_t>> before_;
    int armed_ = 0;
};

TEST_F(Armed, EverySiteIsFoundArmedLeadsToItsInterceptorAndIsRestored) {
    // Ten sites, each found and each armed.
    ASSERT_EQ(sites_.size(), 10u);
    for (const TSiteInfo& s : sites_)
        ASSERT_NE(s.address, nullptr) << s.name;
    EXPECT_EQ(armed_, 10);
    for (const TSiteInfo& s : sites_) {
        SCOPED_TRACE(s.name);
        const auto* p = static_cast<const uint8_t*>(s.address);
        uint32_t v;
        switch (s.kind) {
            // Entry: an E9 jump at the site, its rel32 counted from the end of the five bytes.
            case skEntry:
                EXPECT_EQ(p[0], 0xE9);
                std::memcpy(&v, p + 1, 4);
                EXPECT_EQ(Addr(p) + 5 + v, Addr(s.target));
                break;
            // Call: the site is the displacement after E8, counted from the end of those four
            // bytes.
            case skCall:
                EXPECT_EQ(p[-1], 0xE8);
                std::memcpy(&v, p, 4);
                EXPECT_EQ(Addr(p) + 4 + v, Addr(s.target));
                break;
            // Operand: the site holds the interceptor's absolute address.
            case skOperand:
                std::memcpy(&v, p, 4);
                EXPECT_EQ(v, Addr(s.target));
                break;
        }
    }
    // The shut-down puts back exactly the bytes seen before arming.
    FreePatches();
    size_t i = 0;
    for (const TSiteInfo& s : sites_)
        EXPECT_EQ(Bytes(s.address, s.kind == skEntry ? 5 : 4), before_[i++]) << s.name;
}

// Three throws through the armed operands are caught as usual with their messages. With no hidden
// handler added, Capture is never called.
TEST_F(Armed, ThrowsAndFaultsStillWorkThroughTheArmedOperands) {
    int caught = 0;
    for (int i = 0; i < 3; ++i) {
        try {
            throw ERangeError("through the hook");
        } catch (const ERangeError& e) {
            caught += std::string(e.Message()) == "through the hook";
        }
    }
    EXPECT_EQ(caught, 3);
    EXPECT_EQ(Calls, 0) << "no hidden handler: nothing reported";
}

void HiddenHandler(IZEException*, bool&) {}

// One report per exception, when the last catch handling it ends. The nested EConvertError is
// reported as its own catch closes. The rethrown ERangeError is reported only after the outer
// catch, not when the inner one exits by the rethrow.
TEST_F(Armed, CaughtExceptionsReachTheHiddenHandlerOnceWhenTheirOutermostCatchEnds) {
    AddHiddenHandler(&HiddenHandler, stDontSync);
    try {
        throw ERangeError("one");
    } catch (...) {
    }
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(Captured.source, esHidden);
    EXPECT_EQ(Captured.exceptType, etHidden);
    Calls = 0;
    try {
        try {
            throw ERangeError("rethrown");
        } catch (...) {
            try {
                throw EConvertError("nested, its own");
            } catch (...) {
            }
            EXPECT_EQ(Calls, 1);
            throw;
        }
    } catch (...) {
        EXPECT_EQ(Calls, 1) << "the rethrow's first catch ended: not yet";
    }
    EXPECT_EQ(Calls, 2);
}

// Rt_ShowException, called inside a catch, reports a continuable exception.
// InterceptWriteErrorMessage reports only when Rt_ErrorAddr is set, as a runtime error that cannot
// continue, at that address.
TEST_F(Armed, ShowExceptionAndRuntimeErrorReportTheirSources) {
    try {
        throw ERangeError("in a unit entry");
    } catch (...) {
        const std::type_info* type = nullptr;
        void* object = Runtime::CurrentExceptionObject(&type);
        Rt_ShowException(type, object, nullptr);
    }
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(Captured.source, esSysUtilsShowException);
    EXPECT_TRUE(Captured.canContinue);

    Calls = 0;
    Rt_ErrorAddr = nullptr;
    InterceptWriteErrorMessage();
    EXPECT_EQ(Calls, 0) << "a normal halt is no error";
    Rt_ErrorAddr = reinterpret_cast<void*>(0x401234);
    InterceptWriteErrorMessage();
    // Reset so later code sees a normal halt again.
    Rt_ErrorAddr = nullptr;
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(Captured.source, esRuntimeError);
    EXPECT_FALSE(Captured.canContinue);
    EXPECT_EQ(Captured.exceptAddr, reinterpret_cast<void*>(0x401234));
}

}  // namespace

namespace {

// For check_sites.py: each site's bytes before arming, armed, and after the shut-down, with where the armed
// bytes lead. Runs only when the script names an output file.
TEST(SiteDump, WritesEachSiteForTheObjdumpComparison) {
    // Without the variable the test skips, so ordinary runs write no file.
    const char* out = std::getenv("ZUN_SITES_OUT");
    if (!out)
        GTEST_SKIP() << "run by check_sites.py";
    FILE* f = std::fopen(out, "w");
    ASSERT_NE(f, nullptr);
    const std::vector<TSiteInfo> sites = RuntimeSites();
    std::vector<std::string> before;
    // Sites not found appear as "-" in each of the three snapshots.
    for (const TSiteInfo& s : sites)
        before.push_back(s.address ? HexBytes(s.address, s.kind == skEntry ? 5 : 4) : "-");
    ArmRuntimeSites();
    std::vector<std::string> armed;
    for (const TSiteInfo& s : sites)
        armed.push_back(s.address ? HexBytes(s.address, s.kind == skEntry ? 5 : 4) : "-");
    FreePatches();
    size_t i = 0;
    for (const TSiteInfo& s : sites) {
        const std::string after = s.address ? HexBytes(s.address, s.kind == skEntry ? 5 : 4) : "-";
        // One line per site: name, kind, address and target in hex, then the bytes before, armed
        // and after.
        std::fprintf(f, "%s|%d|%08x|%08x|%s|%s|%s\n", s.name, static_cast<int>(s.kind), Addr(s.address),
                     Addr(s.target), before[i].c_str(), armed[i].c_str(), after.c_str());
        ++i;
    }
    std::fclose(f);
}

}  // namespace

namespace {

// Builds a record with the code these tests use for naming and four parameters: type, name
// pointer, thread id and flags. The defaults are thread -1, type 0x1000 and no flags.
// ThreadNameFromRecord accepts them and reads -1 as the current thread.
EXCEPTION_RECORD NamingRecord(const void* name, ULONG_PTR thread = static_cast<ULONG_PTR>(-1), ULONG_PTR type = 0x1000,
                              ULONG_PTR flags = 0) {
    EXCEPTION_RECORD r{};
    r.ExceptionCode = 0x406D1388;
    r.NumberParameters = 4;
    r.ExceptionInformation[0] = type;
    r.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(name);
    r.ExceptionInformation[2] = thread;
    r.ExceptionInformation[3] = flags;
    return r;
}

// A read-write page is followed by a no-access page. The string "edge" and its NUL fill
// 4091..4095. The x run and "edge" give 299 characters before a NUL, beyond the 256-byte bound.
// Each NUL must be found without touching the closed page.
TEST(ThreadNames, NamingRecordsAreReadFaultFreeAndBounded) {
    // A page whose last bytes hold a name, followed by an inaccessible page.
    auto* pages = static_cast<char*>(VirtualAlloc(nullptr, 8192, MEM_COMMIT, PAGE_READWRITE));
    DWORD old;
    VirtualProtect(pages + 4096, 4096, PAGE_NOACCESS, &old);
    char* atEnd = pages + 4096 - 5;
    std::memcpy(atEnd, "edge", 5);
    char* unterminated = pages + 4096 - 300;
    std::memset(unterminated, 'x', 295);  // runs into the edge name: 295 + 4 bytes before a NUL
    char* tail = atEnd + 3;  // "e" and the NUL right before the closed page
    // C3 starts a two-byte sequence but 28 is no continuation byte, so the C3 alone becomes U+FFFD
    // and "(ok" follows unchanged.
    const char* bad = "\xC3\x28ok";
    struct Case {
        const char* what;
        EXCEPTION_RECORD record;
        bool ok;
        DWORD thread;
        std::wstring name;
    } cases[] = {
        {"plain", NamingRecord("worker"), true, GetCurrentThreadId(), L"worker"},
        {"other thread", NamingRecord(u8"w\u00e4rter", 1234), true, 1234, L"w\u00e4rter"},
        {"empty", NamingRecord(""), true, GetCurrentThreadId(), L""},
        {"ends before a closed page", NamingRecord(atEnd), true, GetCurrentThreadId(), L"edge"},
        {"tail", NamingRecord(tail), true, GetCurrentThreadId(), L"e"},
        {"no NUL within 256 bytes", NamingRecord(unterminated), false, 0, L""},
        {"unreadable", NamingRecord(pages + 4096), false, 0, L""},
        {"null", NamingRecord(nullptr), false, 0, L""},
        {"bad UTF-8", NamingRecord(bad), true, GetCurrentThreadId(), L"\uFFFD(ok"},
        {"other type", NamingRecord("x", -1, 0x1001), false, 0, L""},
        {"flags set", NamingRecord("x", -1, 0x1000, 1), false, 0, L""},
    };
    for (const Case& c : cases) {
        DWORD thread = 0;
        std::wstring name;
        // thread and name are checked only for accepted records.
        EXPECT_EQ(ThreadNameFromRecord(c.record, thread, name), c.ok) << c.what;
        if (c.ok) {
            EXPECT_EQ(thread, c.thread) << c.what;
            EXPECT_EQ(name, c.name) << c.what;
        }
    }
    // A record with another code is refused too.
    EXCEPTION_RECORD other{};
    other.ExceptionCode = 0xC0000005;
    DWORD t;
    std::wstring n;
    EXPECT_FALSE(ThreadNameFromRecord(other, t, n));
    VirtualFree(pages, 0, MEM_RELEASE);
}

const EXCEPTION_RECORD* SeenNaming = nullptr;
int Namings = 0;

// The runtime's frame handler passes a naming record itself to Rt_ThreadNameProc once and returns
// ExceptionContinueExecution. A real RaiseException inside RunProtected must then come back
// normally. The unhandled-exception filter, with the proc cleared, still continues execution.
TEST(ThreadNames, TheBoundaryAndTheFilterContinueTheNamingExceptionBeforeAnyFactory) {
    // A lambda without captures, so it converts to the plain function pointer the proc takes.
    Rt_ThreadNameProc = [](const EXCEPTION_RECORD* r) {
        SeenNaming = r;
        ++Namings;
    };
    Namings = 0;
    EXCEPTION_RECORD named = NamingRecord("named");
    CONTEXT registers{};
    EXPECT_EQ(Rt_ExceptionHandler(&named, nullptr, &registers, nullptr), ExceptionContinueExecution);
    EXPECT_EQ(Namings, 1);
    EXPECT_EQ(SeenNaming, &named);
    // Raised for real: the thread goes on (Wine may consume the naming exception before any frame).
    const bool ok = Runtime::RunProtected(
        [](void*) {
            ULONG_PTR info[4] = {0x1000, reinterpret_cast<ULONG_PTR>("named"), static_cast<ULONG_PTR>(-1), 0};
            RaiseException(0x406D1388, 0, 4, info);
        },
        nullptr);
    Rt_ThreadNameProc = nullptr;
    EXPECT_TRUE(ok) << "the naming exception continued";
    // The raised record may or may not reach the proc, so at most one more call.
    EXPECT_LE(Namings, 2);

    EXCEPTION_RECORD r = NamingRecord("filtered");
    CONTEXT context{};
    EXCEPTION_POINTERS pointers{&r, &context};
    EXPECT_EQ(ZunUnhandledExceptionFilter(&pointers), EXCEPTION_CONTINUE_EXECUTION);
}

// An address inside this program names the executable's file; an address outside any module gives
// only the address. Parameter 0 picks Read or Write and parameter 1 is the target. Both show in
// lowercase hex without leading zeros, $0 for null.
TEST(Messages, AccessViolationTextNamesModuleKindAndAddress) {
    EXCEPTION_RECORD r{};
    r.ExceptionCode = 0xC0000005;
    r.NumberParameters = 2;
    struct Case {
        void* address;
        ULONG_PTR write;
        ULONG_PTR target;
        std::string expect;
    } cases[] = {
        {reinterpret_cast<void*>(&CreateAVStr), 1, 0, ""},
        {reinterpret_cast<void*>(0x12345678), 0, 0xABC, "Access violation at address $12345678. Read of address $abc"},
        {nullptr, 1, 0, "Access violation at address $0. Write of address $0"},
    };
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    // The part after the last backslash, which the text uses as the module name.
    const char* file = std::strrchr(path, '\\') + 1;
    char first[200];
    std::snprintf(first, sizeof first, "Access violation at address $%lx in module '%s'. Write of address $0",
                  static_cast<unsigned long>(reinterpret_cast<uintptr_t>(&CreateAVStr)), file);
    cases[0].expect = first;
    for (const Case& c : cases) {
        r.ExceptionAddress = c.address;
        r.ExceptionInformation[0] = c.write;
        r.ExceptionInformation[1] = c.target;
        EXPECT_EQ(CreateAVStr(r), c.expect);
    }
    struct Code {
        DWORD code;
        const char* text;
    } codes[] = {{0xC0000094, "Division by zero"}, {0xC00000FD, "Stack overflow"},
                 {0xC0000093, "Floating point underflow"}, {0xC000008F, "Invalid floating point operation"},
                 {0xC000013A, "Control-C hit"}, {0xE0001234, "External exception E0001234"}};
    // Known codes map to fixed texts; an unknown one becomes "External exception" with the code in
    // uppercase hex.
    for (const Code& c : codes) {
        r.ExceptionCode = c.code;
        EXPECT_EQ(MapToRunErrorText(r), c.text);
    }
}

// Faults at once with a write through null; the return is never reached.
DWORD WINAPI FaultingThread(void*) {
    *static_cast<volatile int*>(nullptr) = 1;
    return 7;
}

// With the filter installed, a fault no frame handles is reported once, as esExceptProc and
// continuable. Its address lies in the first 32 bytes of FaultingThread. Only that thread ends,
// with exit code 0.
TEST_F(Armed, AFaultNoFrameHandlesIsReportedOffTheMainThreadAndEndsOnlyThatThread) {
    InstallUnhandledExceptionFilter();
    HANDLE t = CreateThread(nullptr, 0, &FaultingThread, nullptr, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(t, 10000), WAIT_OBJECT_0);
    DWORD code = 99;
    GetExitCodeThread(t, &code);
    CloseHandle(t);
    UninstallUnhandledExceptionFilter();
    EXPECT_EQ(code, 0u);
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(Captured.source, esExceptProc);
    EXPECT_TRUE(Captured.canContinue);
    EXPECT_GE(reinterpret_cast<uintptr_t>(Captured.exceptAddr), reinterpret_cast<uintptr_t>(&FaultingThread));
    EXPECT_LT(reinterpret_cast<uintptr_t>(Captured.exceptAddr), reinterpret_cast<uintptr_t>(&FaultingThread) + 32);
}

}  // namespace

namespace {

// ERangeError is still in flight when EConvertError is raised in its catch. The report for
// EConvertError carries ERangeError as its one inner exception, with a language-exception record
// and an address and context from the raise.
TEST_F(Armed, AnExceptionRaisedWhileAnotherIsInFlightCarriesItAsInner) {
    try {
        try {
            throw ERangeError("first");
        } catch (ERangeError&) {
            throw EConvertError("second");
        }
    } catch (EConvertError&) {
        HandleInFlight();
    }
    EXPECT_EQ(Calls, 1);
    EXPECT_EQ(CapturedInner, std::vector<std::string>{"ERangeError"});
    EXPECT_EQ(Captured.exceptionRecord.ExceptionCode, kLanguageException);
    EXPECT_NE(Captured.exceptAddr, nullptr) << "the raise address from the thread's slot";
    EXPECT_NE(Captured.context, nullptr);

    // Three levels: newest first.
    try {
        try {
            try {
                throw ERangeError("a");
            } catch (...) {
                throw EConvertError("b");
            }
        } catch (...) {
            throw EAccessViolation("c");
        }
    } catch (...) {
        HandleInFlight();
    }
    // Three levels give two inners, the newest, EConvertError, first.
    EXPECT_EQ(CapturedInner, (std::vector<std::string>{"EConvertError", "ERangeError"}));
}

// Raise with known values in every general register but esp and ebp: RaiseRegsCall and RaiseRegsCallIndirect are
// their calls of the raise entry, a direct one (5 bytes) and one through a pointer cell (6 bytes).
extern "C" {
// __wrap___cxa_throw is the raise entry both raisers call; the two labels mark their call
// instructions.
void __wrap___cxa_throw(void*, std::type_info*, void (*)(void*));
extern char RaiseRegsCall[];
extern char RaiseRegsCallIndirect[];
void RaiseWithKnownRegisters(void* object, std::type_info* type, void (*dest)(void*));
void RaiseWithKnownRegistersIndirect(void* object, std::type_info* type, void (*dest)(void*));
// The cell the indirect raiser calls through; it holds the raise entry's address.
void* RaiseEntryCell = reinterpret_cast<void*>(&__wrap___cxa_throw);
}
// Each raiser builds an ebp frame and saves ebx, esi and edi with CFI notes, so the unwinder can
// restore them on its way to the catch. It pushes its three arguments again in reverse for the
// call and loads fixed values into the other registers right before the labelled call. Nothing
// follows the call, since the raise does not return.
asm(R"(
        .macro KNOWN_REGISTERS_RAISER name, label, call:vararg
        .text
        .globl \name
        .def \name; .scl 2; .type 32; .endef
        .p2align 4
\name:
        .cfi_startproc
        pushl %ebp
        .cfi_def_cfa_offset 8
        .cfi_offset %ebp, -8
        movl %esp, %ebp
        .cfi_def_cfa_register %ebp
        pushl %ebx
        .cfi_offset %ebx, -12
        pushl %esi
        .cfi_offset %esi, -16
        pushl %edi
        .cfi_offset %edi, -20
        pushl 16(%ebp)
        pushl 12(%ebp)
        pushl 8(%ebp)
        movl $0x0a0a0a0a, %eax
        movl $0x0b0b0b0b, %ebx
        movl $0x0c0c0c0c, %ecx
        movl $0x0d0d0d0d, %edx
        movl $0x05150515, %esi
        movl $0x0ed10ed1, %edi
        .globl \label
\label:
        \call
        .cfi_endproc
        .endm
        KNOWN_REGISTERS_RAISER _RaiseWithKnownRegisters, _RaiseRegsCall, call ___wrap___cxa_throw
        KNOWN_REGISTERS_RAISER _RaiseWithKnownRegistersIndirect, _RaiseRegsCallIndirect, call *_RaiseEntryCell
        .purgem KNOWN_REGISTERS_RAISER
)");

// Destructor handed to the raise; it ends the EConvertError in place, in the storage
// __cxa_allocate_exception gave.
void __attribute__((thiscall)) DestroyConvertError(void* object) {
    static_cast<EConvertError*>(object)->~EConvertError();
}

// Both raisers must yield a context carrying control and integer registers. Its general registers
// hold the loaded values and its eip is the call itself. The record has seven parameters. The
// first is the return address: call plus 5 for E8 rel32, plus 6 for FF 15 through the cell. The
// third to seventh are ebx, esi, edi, ebp and esp.
TEST_F(Armed, TheRaiseRecordsTheRaisersRegistersWithEipAtItsCall) {
    const struct {
        const char* name;
        void (*raise)(void*, std::type_info*, void (*)(void*));
        const char* call;
        uint32_t length;
    } cases[] = {{"direct", &RaiseWithKnownRegisters, RaiseRegsCall, 5},
                 {"through a cell", &RaiseWithKnownRegistersIndirect, RaiseRegsCallIndirect, 6}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.name);
        Calls = 0;
        CONTEXT c{};
        try {
            // What a throw expression does, by hand: runtime-allocated storage, the object built
            // in place, then the raise with its type and destructor.
            void* object = abi::__cxa_allocate_exception(sizeof(EConvertError));
            new (object) EConvertError("registers");
            k.raise(object, const_cast<std::type_info*>(&typeid(EConvertError)),
                    reinterpret_cast<void (*)(void*)>(&DestroyConvertError));
        } catch (const EConvertError&) {
            HandleInFlight();
            // Copied inside the catch; the checks after it read only the copy.
            if (Captured.context)
                c = CapturedContext;
        }
        ASSERT_EQ(Calls, 1);
        ASSERT_NE(Captured.context, nullptr);
        EXPECT_EQ(c.ContextFlags & (CONTEXT_CONTROL | CONTEXT_INTEGER),
                  static_cast<DWORD>(CONTEXT_CONTROL | CONTEXT_INTEGER));
        EXPECT_EQ(c.Eax, 0x0a0a0a0au);
        EXPECT_EQ(c.Ebx, 0x0b0b0b0bu);
        EXPECT_EQ(c.Ecx, 0x0c0c0c0cu);
        EXPECT_EQ(c.Edx, 0x0d0d0d0du);
        EXPECT_EQ(c.Esi, 0x05150515u);
        EXPECT_EQ(c.Edi, 0x0ed10ed1u);
        EXPECT_EQ(c.Eip, Addr(k.call)) << "at the call, not behind it";
        // The raiser's frame: its three saved registers and the three arguments lie between esp and ebp.
        EXPECT_LE(c.Esp + 24, c.Ebp);
        const EXCEPTION_RECORD& r = Captured.exceptionRecord;
        EXPECT_EQ(r.ExceptionCode, kLanguageException);
        ASSERT_EQ(r.NumberParameters, 7u);
        EXPECT_EQ(r.ExceptionInformation[0], Addr(k.call) + k.length) << "the raise address behind the call";
        const ULONG_PTR saved[5] = {0x0b0b0b0b, 0x05150515, 0x0ed10ed1, c.Ebp, c.Esp};
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(r.ExceptionInformation[2 + i], saved[i]) << i;
    }
}

// An exception whose outermost catch has ended is dropped from the thread's slot, so it is no
// inner of the next one. After 10000 nested pairs the slot holds no object and no inner chain, so
// nothing piles up.
TEST_F(Armed, AnExceptionFinishedBeforeIsNoInnerOneAndTheChainStaysBounded) {
    try {
        throw ERangeError("done");
    } catch (...) {
    }
    EXPECT_EQ(LastExceptionObject(), nullptr) << "forgotten when its outermost catch ended";
    try {
        throw EConvertError("alone");
    } catch (...) {
        HandleInFlight();
    }
    EXPECT_TRUE(CapturedInner.empty());

    for (int i = 0; i < 10000; ++i) {
        try {
            try {
                throw ERangeError("inner");
            } catch (...) {
                throw EConvertError("outer");
            }
        } catch (...) {
        }
    }
    TLastException* slot = GetTlsPointer(false);
    ASSERT_NE(slot, nullptr);
    EXPECT_EQ(slot->inner, nullptr);
    EXPECT_EQ(slot->innerCount, 0);
    EXPECT_EQ(slot->object, nullptr);
}

// The factory, reached through its armed operand, stores the new object and the system record in
// the thread's slot. CheckExceptParams then reads that object's fault address and context back.
TEST_F(Armed, TheFactoryRecordsTheFaultWithItsSystemRecord) {
    EXCEPTION_RECORD record{};
    record.ExceptionCode = 0xC0000094;
    record.ExceptionAddress = reinterpret_cast<void*>(0x401000);
    CONTEXT context{};
    context.Eip = 0x401000;
    Exception* object = Rt_HandleOnException(&record, &context);  // through the armed operand
    ASSERT_NE(object, nullptr);
    EXPECT_EQ(LastExceptionObject(), object);
    EXCEPTION_RECORD last;
    LastExceptionRecord(last);
    EXPECT_EQ(last.ExceptionCode, 0xC0000094u);
    void* o = object;
    void* address = nullptr;
    CONTEXT* c = nullptr;
    CheckExceptParams(o, address, c);
    EXPECT_EQ(address, record.ExceptionAddress);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Eip, 0x401000u);
    // The slot is cleared before the object is freed, so it never names a freed object.
    ClearLastException();
    Rt_FreeExceptObject(object);
}

}  // namespace

// Declared C so the names match the underscore-prefixed symbols in the asm.
extern "C" void zunTestCallee();
extern "C" void zunTestRoutine();
// A routine of known instruction lengths: boundaries at 0 1 3 8 13 16 17, its end at 17.
asm(R"(
        .text
        .globl _zunTestCallee
_zunTestCallee:
        ret
        .p2align 4
        .globl _zunTestRoutine
_zunTestRoutine:
        pushl %ebp
        movl %esp, %ebp
        movl $0x12345678, %eax
        call _zunTestCallee
        addl $1, %eax
        popl %ebp
        ret
)");

namespace {

// Line map for the tests: any address from the routine's start to 20 bytes past it maps to one
// 18-byte line starting at the routine; other addresses get 0.
int RoutineLine(const void* address, void** begin, int* length) {
    const auto* r = reinterpret_cast<const uint8_t*>(&zunTestRoutine);
    const auto* a = static_cast<const uint8_t*>(address);
    if (a < r || a > r + 20)
        return 0;
    *begin = const_cast<uint8_t*>(r);
    *length = 18;
    return 1;
}

// Of offsets 0..22, IsCorrectExceptAddr accepts only instruction boundaries and the end at 18.
// With a line map, CheckExceptAddr moves an invalid point on by four only when that lands on a
// valid one: 4 to 8, 9 to 13, 12 to 16, 14 to 18. 2 and 5 stay, as 6 and 9 are invalid. Valid
// points, EAbort, addresses outside any line and a missing map leave the address as it is.
TEST(ExceptAddr, ValidPointsAreBoundariesAndPointsAfterCallsAndAWrongOneMovesOnByFour) {
    auto* r = reinterpret_cast<uint8_t*>(&zunTestRoutine);
    const TFunctionInfo fi = ParseFunction(r);
    ASSERT_TRUE(fi.IsValid);
    const std::vector<int> valid = {0, 1, 3, 8, 13, 16, 17, 18};
    for (int offset = 0; offset <= 22; ++offset) {
        const bool expect = std::find(valid.begin(), valid.end(), offset) != valid.end();
        EXPECT_EQ(IsCorrectExceptAddr(fi, r + offset), expect) << offset;
    }
    LineCallback = &RoutineLine;
    struct Case {
        int offset;
        int corrected;
    } cases[] = {{4, 8}, {9, 13}, {13, 13}, {2, 2}, {14, 18}, {12, 16}, {5, 5}, {8, 8}};
    for (const Case& c : cases)
        EXPECT_EQ(CheckExceptAddr(nullptr, r + c.offset), r + c.corrected) << c.offset;
    EAbort abort("quiet");
    EXPECT_EQ(CheckExceptAddr(&abort, r + 4), r + 4) << "abort exceptions keep their address";
    EXPECT_EQ(CheckExceptAddr(nullptr, reinterpret_cast<void*>(0x1234)), reinterpret_cast<void*>(0x1234));
    LineCallback = nullptr;
    EXPECT_EQ(CheckExceptAddr(nullptr, r + 4), r + 4) << "no symbol map";
}

}  // namespace
