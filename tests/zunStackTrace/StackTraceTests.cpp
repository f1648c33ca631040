// The stack walker in-process: candidate recognition, the edge cases of its rules, folded recursion through a
// library whose routines are named by its exports, aborted, faulting and killed walks, random stacks, and the
// capture at the raise and in the fault factory.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "Runtime/Exceptions.h"
#include "Runtime/System.h"
#include "zunExcept/inspect/zunMapFile.h"
#include "zunExcept/inspect/zunStackTrace.h"

// Allocation failure on demand: operator new fails from the given count of further allocations on (-1: never).
long FailAllocationsIn = -1;

// Allocations fail on demand: at 0 every call throws until FailAllocationsIn is set back to -1; a
// positive count is decremented per call. With 2, the first and second allocations succeed (2→1,
// 1→0) and the third and every later one throws. A zero-byte request asks the process heap for one
// byte, so the result is still a distinct block.
void* operator new(size_t size) {
    if (FailAllocationsIn == 0)
        throw std::bad_alloc();
    if (FailAllocationsIn > 0)
        --FailAllocationsIn;
    if (void* p = HeapAlloc(GetProcessHeap(), 0, size ? size : 1))
        return p;
    throw std::bad_alloc();
}
// Blocks come from the process heap in operator new above, so they go back with HeapFree; null is
// skipped.
void operator delete(void* p) noexcept {
    if (p)
        HeapFree(GetProcessHeap(), 0, p);
}
// The sized form ignores the size and frees the same way as the plain form.
void operator delete(void* p, size_t) noexcept {
    if (p)
        HeapFree(GetProcessHeap(), 0, p);
}

namespace {

using TBottom = int (*)(void* data);
using TRec = int (*)(int depth, TBottom bottom, void* data);

// Loads the test library from the directory of the test executable; recA and recB stay null when
// the load or the export lookup fails, and the tests assert on them before use.
struct TDll {
    HMODULE module = nullptr;
    TRec recA = nullptr, recB = nullptr;
    TDll() {
        wchar_t path[MAX_PATH];
        // With a null module this is the executable's path; n is its length without the
        // terminator.
        DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
        std::wstring p(path, n);
        // find_last_of keeps everything up to and including the last separator; with no separator
        // npos + 1 wraps to 0, so only the bare file name is loaded.
        p = p.substr(0, p.find_last_of(L"\\/") + 1) + L"StackTraceDll.dll";
        module = LoadLibraryW(p.c_str());
        if (module) {
            recA = reinterpret_cast<TRec>(GetProcAddress(module, "RecA"));
            recB = reinterpret_cast<TRec>(GetProcAddress(module, "RecB"));
        }
    }
};
// Loaded once, on first use; the relocation test later assigns a freshly constructed TDll to
// reload the library.
TDll& Dll() {
    static TDll dll;
    return dll;
}

// Executable scratch code.
struct TCode {
    // Start of 64 KiB of committed read-write-execute memory used to plant instruction bytes;
    // released as a whole in the destructor.
    uint8_t* base;
    TCode() { base = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x10000, MEM_COMMIT, PAGE_EXECUTE_READWRITE)); }
    ~TCode() { VirtualFree(base, 0, MEM_RELEASE); }
    // Copies the bytes at offset at and returns the address just past them, which is the value a
    // return address would have after that instruction. Callers keep at plus the byte count inside
    // the 0x10000 bytes.
    uint8_t* Put(size_t at, std::initializer_list<uint8_t> bytes) {
        std::memcpy(base + at, bytes.begin(), bytes.size());
        return base + at + bytes.size();
    }
};

// Everything one StackTrace call hands back: the text, the items, both checksums and the flag for
// whether lines were found.
struct TWalkResult {
    std::wstring text;
    TStackTrace items;
    uint32_t crc1 = 0, crc2 = 0;
    bool hasLines = false;
};

// Walks the calling thread from here: no context and no start address, items requested, with
// progress and abort passed in the slots the other calls leave null.
TWalkResult WalkHere(IStackTraceProgress* progress = nullptr, const bool* abort = nullptr) {
    TWalkResult r;
    r.text =
        StackTrace(false, true, false, &r.items, nullptr, nullptr, false, false, 0, 0, nullptr, nullptr, nullptr,
                   nullptr, progress, 0, false, false, nullptr, abort, &r.crc1, &r.crc2, &r.hasLines, nullptr, false);
    return r;
}

// Counts items whose routine name equals name exactly; each comparison adds 0 or 1.
int CountNamed(const TStackTrace& items, const wchar_t* name) {
    int n = 0;
    for (const TStackItem& i : items)
        n += i.FunctionName == name;
    return n;
}

// The recursion of an even depth, folded: the bottom's call in RecA, then one RecB-RecA block.
void ExpectFoldedRecursion(const TStackTrace& items, const std::wstring& text) {
    EXPECT_EQ(CountNamed(items, L"RecA"), 2) << text;
    EXPECT_EQ(CountNamed(items, L"RecB"), 1) << text;
    // Every pair is compared: a repeated address would mean a recursion level shown twice instead
    // of folded.
    for (size_t i = 0; i < items.size(); ++i)
        for (size_t j = i + 1; j < items.size(); ++j)
            EXPECT_NE(items[i].Addr, items[j].Addr) << text;
}

// ---- candidates ----------------------------------------------------------------------------------------------

TEST(CouldBeAfterCall, CallFormsBeforeTheValue) {
    // Each case holds the bytes of one instruction that ends exactly at the tested value, and
    // whether that instruction is a call.
    struct TCase {
        const char* name;
        std::vector<uint8_t> bytes;  // the instruction ending at the value
        bool expected;
    };
    const TCase cases[] = {
        {"E8 rel32", {0xE8, 1, 2, 3, 4}, true},
        {"FF D0 call eax", {0xFF, 0xD0}, true},
        {"FF 55 08 call [ebp+8]", {0xFF, 0x55, 0x08}, true},
        {"FF 54 24 04 call [esp+4]", {0xFF, 0x54, 0x24, 0x04}, true},
        {"FF 15 disp32 call [mem]", {0xFF, 0x15, 1, 2, 3, 4}, true},
        {"FF 94 24 disp32 call [esp+disp32]", {0xFF, 0x94, 0x24, 1, 2, 3, 4}, true},
        {"9A far call", {0x9A, 1, 2, 3, 4, 5, 6}, true},
        {"FF 25 disp32 jmp [mem]", {0xFF, 0x25, 1, 2, 3, 4}, false},
        {"FF E0 jmp eax", {0xFF, 0xE0}, false},
        {"E9 rel32 jmp", {0xE9, 1, 2, 3, 4}, false},
        {"nops", {0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90, 0x90}, false},
    };
    TCode code;
    for (const TCase& c : cases) {
        // Nop filler around the instruction, so the bytes before the value are the case's own
        // bytes preceded by 0x90 only.
        std::memset(code.base, 0x90, 64);
        uint8_t* at = code.base + 16;
        std::memcpy(at, c.bytes.data(), c.bytes.size());
        // The address just past the instruction, as a return address pushed by it would read.
        const uint32_t value = reinterpret_cast<uint32_t>(at + c.bytes.size());
        EXPECT_EQ(CouldBeAfterCall(value), c.expected) << c.name;
    }
    // A small number like 5 is no address of code, so it is no candidate.
    EXPECT_FALSE(CouldBeAfterCall(5));
    EXPECT_FALSE(CouldBeAfterCall(0x10));  // unreadable
}

TEST(PreparedStack, CountCutToTheWholeItemsPresent) {
    // Each case is a stored count, a buffer length, and the item count expected back.
    struct TCase {
        int32_t count;
        uint32_t length;
        uint32_t expected;
    };
    // A prepared stack is a 4-byte count followed by 5-byte items, and the result is min(count,
    // (length - 4) / 5), with 0 for a negative count or a length under 4. For example, {3, 19}
    // gives 15 / 5 = 3; {5, 19} is cut to 3; {3, 18} has room for 14 / 5 = 2; {0x7FFFFFFF, 9} has
    // room for 1; {1, 4} has room for none.
    const TCase cases[] = {{3, 4 + 15, 3},         {5, 4 + 15, 3}, {3, 4 + 14, 2}, {-1, 4 + 15, 0},
                           {0x7FFFFFFF, 4 + 5, 1}, {2, 3, 0},      {1, 4, 0}};
    for (const TCase& c : cases) {
        // At least 4 bytes, so the count can be copied in even for the case whose length is 3.
        std::string data(std::max<uint32_t>(c.length, 4), '\0');
        std::memcpy(data.data(), &c.count, 4);
        EXPECT_EQ(PreparedStackCount(data.data(), c.length), c.expected) << c.count << "/" << c.length;
    }
    // A null buffer holds no items whatever its stated length.
    EXPECT_EQ(PreparedStackCount(nullptr, 100), 0u);
}

// The capture's two steps, and the collection on an exhausted stack followed by the same filter, against the
// one-pass scan, over random stacks with frame-pointer chains (some ending in a code address, whose slot the rule
// skips), an unreadable page inside the range (not for the exhausted stack's plain reads), the stop at currentAddr,
// and this thread's own stack.
TEST(PreparedStack, CollectedThenFilteredEqualsOneScan) {
    TCode code;
    std::vector<uint32_t> afterCalls, notAfterCalls;
    std::memset(code.base, 0x90, 0x1000);
    // A call (E8) or a jump (E9) every 16 bytes; two of every three slots hold calls (at / 16 % 3
    // != 0). The value recorded is the address just past the 5 bytes, sorted into afterCalls or
    // notAfterCalls.
    for (uint32_t at = 16; at + 16 < 0x1000; at += 16) {
        const bool call = (at / 16) % 3 != 0;
        code.Put(at, call ? std::initializer_list<uint8_t>{0xE8, 1, 2, 3, 4}
                          : std::initializer_list<uint8_t>{0xE9, 1, 2, 3, 4});
        (call ? afterCalls : notAfterCalls).push_back(reinterpret_cast<uint32_t>(code.base + at + 5));
    }
    // The fake stack is 16 pages, 64 KiB, and is refilled on every round.
    const uint32_t kPages = 16, kStack = kPages * 4096;
    auto* stack = static_cast<uint32_t*>(VirtualAlloc(nullptr, kStack, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_TRUE(stack);
    const uint32_t base = reinterpret_cast<uint32_t>(stack);
    // Runs the one-pass scan and the two-step collect-then-filter on the same range and returns
    // both buffers as strings. When exhausted is given, it also runs the collection for an
    // exhausted stack.
    auto run = [](uint32_t ebp, uint32_t top, uint32_t bottom, bool isException, void* currentAddr,
                  std::string& oneScan, std::string& twoSteps, bool& truncatedAlike, std::string* exhausted) {
        // Growth callback for the buffers. It allocates the new capacity, copies as much of the
        // old block as fits, and frees the old one; a failed allocation returns null and leaves
        // the old block alone.
        auto grow = [](uint8_t* old, uint32_t capacity) -> uint8_t* {
            auto* block = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED, capacity));
            if (block && old) {
                std::memcpy(block, old, std::min<size_t>(LocalSize(old), capacity));
                LocalFree(old);
            }
            return block;
        };
        TPrepareBuffer a, b;
        a.Grow = b.Grow = grow;
        const bool okA = PrepareStackTraceRaw(ebp, top, bottom, a, isException, currentAddr, nullptr);
        const bool okB = CollectStackCandidates(ebp, top, bottom, b, isException, currentAddr, nullptr);
        // The filter only runs on a successful collection; a failed one leaves its buffer unused.
        if (okB)
            FilterStackCandidates(b);
        // A failed scan becomes an empty string, so two failures compare equal; truncatedAlike
        // additionally requires both to fail or succeed together.
        oneScan.assign(okA ? reinterpret_cast<const char*>(a.Data) : "", okA ? a.Length : 0);
        twoSteps.assign(okB ? reinterpret_cast<const char*>(b.Data) : "", okB ? b.Length : 0);
        truncatedAlike = okA == okB && a.Truncated == b.Truncated;
        LocalFree(a.Data);
        LocalFree(b.Data);
        // The exhausted path gets a buffer of fixed size from ExhaustedStackCapacity and never
        // grows it. These two calls take bottom before top, unlike the two scans above.
        if (exhausted) {
            TPrepareBuffer c;
            c.Capacity = ExhaustedStackCapacity(bottom, top);
            // At least one byte is allocated, so a zero capacity still yields a block that
            // LocalFree can release.
            c.Data = static_cast<uint8_t*>(LocalAlloc(LMEM_FIXED, c.Capacity ? c.Capacity : 1));
            // The stop address goes in only for an exception, matching the isException flag given
            // to the other two scans.
            c.Length = CollectExhaustedStackCandidates(ebp, bottom, top, c.Data, c.Capacity,
                                                       isException ? currentAddr : nullptr);
            FilterStackCandidates(c);
            exhausted->assign(reinterpret_cast<const char*>(c.Data), c.Length);
            LocalFree(c.Data);
        }
    };
    // A fixed seed makes every round reproducible when an assertion reports its round number.
    std::mt19937 rng(1213);
    int withItems = 0, skippedCode = 0;
    for (int round = 0; round < 300; ++round) {
        DWORD old;
        // Undoes the no-access page left by the previous odd round before refilling the stack.
        VirtualProtect(stack, kStack, PAGE_READWRITE, &old);
        for (uint32_t i = 0; i < kStack / 4; ++i) {
            const uint32_t r = rng();
            // Per slot, r % 7 picks after-call values (2 in 7), after-jump values (1 in 7), stack
            // addresses that look like frame pointers (1 in 7), small numbers (1 in 7), or high
            // values with bit 31 set (2 in 7).
            switch (r % 7) {
                case 0:
                case 1:
                    stack[i] = afterCalls[r % afterCalls.size()];
                    break;
                case 2:
                    stack[i] = notAfterCalls[r % notAfterCalls.size()];
                    break;
                case 3:
                    // Any byte offset inside the stack, so these values need not be 4-byte
                    // aligned.
                    stack[i] = base + rng() % kStack;
                    break;
                case 4:
                    stack[i] = rng() % 12;
                    break;
                default:  // unreadable: memory that changes between the two scans (the heap) would differ
                    stack[i] = rng() | 0x80000000u;
                    break;
            }
        }
        // A frame-pointer chain upwards; its last link holds a code address in a third of the rounds.
        uint32_t fp = base + 4 * (rng() % (kStack / 8));
        // The walk's frame pointer is the chain's first link.
        const uint32_t ebp = fp;
        // Between 1 and 40 links. Each link stores the next frame pointer, 8 to 260 bytes higher,
        // and an after-call return address in the slot above it.
        for (int link = 0; link < 1 + static_cast<int>(rng() % 40); ++link) {
            const uint32_t next = fp + 8 + 4 * (rng() % 64);
            // Stops before a frame whose two slots would pass the end of the allocation.
            if (next + 8 > base + kStack)
                break;
            stack[(fp - base) / 4] = next;
            stack[(fp + 4 - base) / 4] = afterCalls[rng() % afterCalls.size()];
            fp = next;
        }
        // In these rounds the last frame's saved-pointer slot gets a code address instead of a
        // stack address; skippedCode counts these rounds for the check at the end.
        if (round % 3 == 0) {
            stack[(fp - base) / 4] = afterCalls[rng() % afterCalls.size()];
            stack[(fp + 4 - base) / 4] = afterCalls[rng() % afterCalls.size()];
            ++skippedCode;
        }
        // bottom lies 8 to 260 bytes above base and top at most 252 bytes below the end, so the
        // scanned range always stays inside the allocation.
        const uint32_t bottom = base + 8 + 4 * (rng() % 64);
        const uint32_t top = base + kStack - 4 * (rng() % 64);
        // In every fourth round the stop address is a value actually stored in one of the 256
        // slots above bottom, so the stop can occur inside the range.
        void* currentAddr =
            round % 4 == 0 ? reinterpret_cast<void*>(stack[(bottom - base) / 4 + rng() % 256]) : nullptr;
        // The page index runs from 2 to 13. Page 2 starts above bottom (at most base + 260) and
        // page 13 ends below top (at least the end minus 252), so the hole always lies inside the
        // range.
        if (round % 2 == 1)  // an unreadable page inside the range
            VirtualProtect(stack + 1024 * (2 + rng() % (kPages - 4)), 4096, PAGE_NOACCESS, &old);
        std::string oneScan, twoSteps, exhausted;
        bool truncatedAlike = false;
        // Every fifth round is not an exception. The exhausted collection runs only in even
        // rounds, which never carry a no-access page.
        run(ebp, top, bottom, round % 5 != 0, currentAddr, oneScan, twoSteps, truncatedAlike,
            round % 2 == 1 ? nullptr : &exhausted);
        // ASSERT stops at the first mismatching round, so later rounds cannot bury its message.
        ASSERT_EQ(oneScan, twoSteps) << "round " << round;
        if (round % 2 == 0) {
            ASSERT_EQ(oneScan, exhausted) << "round " << round;
        }
        EXPECT_TRUE(truncatedAlike) << "round " << round;
        withItems += PreparedStackCount(oneScan.data(), static_cast<uint32_t>(oneScan.size())) > 0;
    }
    EXPECT_GT(withItems, 250);
    EXPECT_GT(skippedCode, 0);
    VirtualFree(stack, 0, MEM_RELEASE);
    // This thread's stack above this frame, which the calls below do not touch.
    std::string oneScan, twoSteps;
    bool truncatedAlike = false;
    // The frame address of this test body; the scan covers the real stack from here up to the
    // thread's stack top.
    const uint32_t frame = reinterpret_cast<uint32_t>(__builtin_frame_address(0));
    run(frame, GetStackTop(), frame, false, nullptr, oneScan, twoSteps, truncatedAlike, nullptr);
    // The real stack above this test must yield more than two candidates: the callers that ran it.
    EXPECT_GT(PreparedStackCount(oneScan.data(), static_cast<uint32_t>(oneScan.size())), 2u);
    EXPECT_EQ(oneScan, twoSteps);
    EXPECT_TRUE(truncatedAlike);
}

// ---- the rules' edge cases -----------------------------------------------------------------------------------

TEST(StackTraceRules, EdgeCases) {
    TCode code;
    // Each case pairs a name, shown through SCOPED_TRACE, with a check run in order by the loop
    // below.
    struct TCase {
        const char* name;
        std::function<void()> check;
    };
    const TCase cases[] = {
        {"a value of 5 is no candidate",
         [&] {
             // Two items whose value is 5, each 5 bytes long, behind a count of 2, given to
             // StackTrace as a ready prepared stack.
             std::string prepared(4 + 10, '\0');
             const int32_t count = 2;
             std::memcpy(prepared.data(), &count, 4);
             const TPreparedStackItem items[2] = {{0, 5}, {1, 5}};
             std::memcpy(prepared.data() + 4, items, 10);
             TStackTrace trace;
             const std::wstring text = StackTrace(false, false, false, &trace, nullptr, nullptr, false, false, 0, 0,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, 0, false, false,
                                                  &prepared, nullptr, nullptr, nullptr, nullptr, nullptr, true);
             // Neither value passes the candidate test, so nothing is shown: empty text and no
             // items.
             EXPECT_EQ(text, L"");
             EXPECT_TRUE(trace.empty());
         }},
        {"FF 15 with displacement counts, FF 25 does not",
         [&] {
             // Put returns the address just past each instruction, as a return address. The call
             // through memory qualifies and the jump through the same memory operand does not.
             uint8_t* call = code.Put(0x100, {0xFF, 0x15, 0x00, 0x10, 0x40, 0x00});
             uint8_t* jump = code.Put(0x200, {0xFF, 0x25, 0x00, 0x10, 0x40, 0x00});
             EXPECT_TRUE(CouldBeAfterCall(reinterpret_cast<uint32_t>(call)));
             EXPECT_FALSE(CouldBeAfterCall(reinterpret_cast<uint32_t>(jump)));
         }},
        {"an address in no module gives ???",
         [&] {
             void* at = code.base + 0x300;
             wchar_t hex[16];
             wsprintfW(hex, L"%08x", reinterpret_cast<uint32_t>(at));
             EXPECT_EQ(StackAddrToStr(at, false, false), std::wstring(hex) + L" ???");
             EXPECT_EQ(StackAddrToStr(at, true, false), std::wstring(hex) + L" +0 ???");
         }},
        {"hideUglyItems keeps the faulting address",
         [&] {
             // The fault lies in code of no module, without a name: a top item is shown all the same.
             uint8_t* fault = code.base + 0x400;
             code.Put(0x400, {0x8B, 0x00, 0xC3});  // mov eax,[eax]; ret
             TStackTrace trace;
             void* exceptAddr = nullptr;
             // A walk started at the fault address, with the first flag (hideUglyItems, per the
             // case name) set. exceptAddr receives the address the walk treats as the exception's.
             const std::wstring text = StackTrace(true, false, false, &trace, nullptr, fault, true, true, 0, 0, nullptr,
                                                  &exceptAddr, nullptr, nullptr, nullptr, 0, false, false, nullptr,
                                                  nullptr, nullptr, nullptr, nullptr, nullptr, false);
             ASSERT_FALSE(trace.empty());
             EXPECT_EQ(trace[0].Addr, fault);
             EXPECT_EQ(trace[0].ModuleName, L"???");
             EXPECT_EQ(exceptAddr, fault);
             wchar_t hex[16];
             wsprintfW(hex, L"%08x", reinterpret_cast<uint32_t>(fault));
             // The text's first 8 characters are the fault's address.
             EXPECT_EQ(text.substr(0, 8), hex);
             for (size_t i = 1; i < trace.size(); ++i)  // every other shown line is named and has a line
                 EXPECT_FALSE(trace[i].FunctionName.empty());
         }},
        {"approving a jumping routine approves its target",
         [&] {
             // A: jmp B (far: B lies in another allocation); B: push ebp; mov ebp,esp; pop ebp; ret
             static TCode other;
             // B lies in a separate static TCode, so the jump from A spans two allocations.
             uint8_t* a = code.base + 0x800;
             uint8_t* b = other.base + 0x100;
             // rel32 is counted from the end of the 5-byte jmp instruction.
             const int32_t rel = static_cast<int32_t>(b - (a + 5));
             a[0] = 0xE9;
             std::memcpy(a + 1, &rel, 4);
             other.Put(0x100, {0x55, 0x89, 0xE5, 0x5D, 0xC3});
             struct TData {
                 void *a, *b;
                 bool aApproved, bApproved, bRegistered;
             } d{a, b, false, false, false};
             // Runs the captureless lambda with the walker's lock held, passing d through the void
             // pointer; the registry calls below are made inside it.
             WithStackTraceLock(
                 [](void* p) {
                     auto* d = static_cast<TData*>(p);
                     const int fa = AddFunction(d->a, L"A", -1, false, false, nullptr);
                     const int fb = AddFunction(d->b, L"", -1, false, false, nullptr);  // found, not added
                     // B must have been registered as a routine of its own, distinct from A.
                     d->bRegistered = fb >= 0 && fb != fa;
                     // Only A is approved directly; the check on fb shows the approval carried
                     // over to the jump's target.
                     ApproveFunction(fa);
                     d->aApproved = FunctionApproved(fa);
                     d->bApproved = FunctionApproved(fb);
                 },
                 &d);
             EXPECT_TRUE(d.bRegistered);
             EXPECT_TRUE(d.aApproved);
             EXPECT_TRUE(d.bApproved);
         }},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.name);
        c.check();
    }
}

TEST(StackTraceRules, InternalErrorText) {
    // With no exception active, the text is exactly the prefix and the routine's name.
    EXPECT_EQ(InternalError(L"FillFinalOutput", false, false), L">> internal error in FillFinalOutput");
    try {
        throw Exception("x");
    } catch (...) {
        // Inside a catch, the text continues after a colon and CR LF; rfind at position 0 tests
        // only that the text starts that way.
        const std::wstring t = InternalError(L"ComposeResult", false, false);
        EXPECT_EQ(t.rfind(L">> internal error in ComposeResult:\r\n", 0), 0u) << t;
    }
    // No try-finally exit has been recorded on this path, so both addresses are null.
    EXPECT_EQ(GetTryFinallyExitAddr(), nullptr);
    EXPECT_EQ(GetTryFinallyExitRetAddr(), nullptr);
    NT_TIB* tib = Runtime::CurrentTib();
    // The stack top is the thread's StackBase from the TIB. The current stack address must lie
    // between the limit and that top.
    EXPECT_EQ(GetStackTop(), reinterpret_cast<uint32_t>(tib->StackBase));
    const uint32_t sp = GetStackAddr();
    EXPECT_TRUE(sp < GetStackTop() && sp > reinterpret_cast<uint32_t>(tib->StackLimit));
}

// ---- walks through the library -------------------------------------------------------------------------------

struct TBottomWalk {
    // Carries the walk's inputs and its result through the library's void pointer to the bottom
    // callback.
    TWalkResult result;
    IStackTraceProgress* progress = nullptr;
    const bool* abort = nullptr;
};

// The library calls this at depth 0, so the walk starts with every recursion frame of the library
// still on the stack.
int WalkAtBottom(void* data) {
    auto* b = static_cast<TBottomWalk*>(data);
    b->result = WalkHere(b->progress, b->abort);
    return 0;
}

TEST(StackTraceWalk, RecursionShownOnce) {
    ASSERT_TRUE(Dll().recA);
    TBottomWalk b;
    // Depth 10 is even, so the chain RecA(10), RecB(9), ... ends in RecA(0), whose call of the
    // bottom is the first library item.
    Dll().recA(10, &WalkAtBottom, &b);
    const TWalkResult& r = b.result;
    ASSERT_FALSE(r.items.empty()) << r.text;
    ExpectFoldedRecursion(r.items, r.text);
    // The levels lie inside their routines, on a call.
    for (const TStackItem& i : r.items) {
        if (i.FunctionName != L"RecA" && i.FunctionName != L"RecB")
            continue;
        // Each routine's start is taken from the library's exports, as resolved by TDll.
        const uint8_t* start = reinterpret_cast<const uint8_t*>(i.FunctionName == L"RecA" ? Dll().recA : Dll().recB);
        // relAddr is the item's offset from the routine's start. It stays under 0x80, inside these
        // small routines.
        EXPECT_EQ(static_cast<uint8_t*>(i.Addr) - start, static_cast<ptrdiff_t>(i.relAddr));
        EXPECT_LT(i.relAddr, 0x80u);
        EXPECT_EQ(i.ModuleName, L"StackTraceDll.dll");
        // An item's address decodes as a call instruction: items show the call, not the return
        // address after it.
        EXPECT_TRUE(ParseCode(i.Addr).Call);
    }
    // Lines are joined by CR LF without a trailing one; one line per item.
    size_t lines = 1;
    for (size_t p = r.text.find(L"\r\n"); p != std::wstring::npos; p = r.text.find(L"\r\n", p + 2))
        ++lines;
    EXPECT_EQ(lines, r.items.size());
    EXPECT_NE(r.text.back(), L'\n');
    // Every line: 8 hex digits, then "+" and the offset zero-padded to one width for all lines.
    size_t width = 0;
    for (size_t from = 0; from < r.text.size();) {
        size_t end = r.text.find(L"\r\n", from);
        if (end == std::wstring::npos)
            end = r.text.size();
        const std::wstring line = r.text.substr(from, end - from);
        // At least 12 characters: 8 hex digits, " +", one offset digit, and the space after it.
        ASSERT_GT(line.size(), 11u) << line;
        EXPECT_EQ(line.find_first_not_of(L"0123456789abcdef"), 8u) << line;
        EXPECT_EQ(line.substr(8, 2), L" +") << line;
        // The offset's digits run from position 10 to the next space; the first line sets the
        // width that every other line must match.
        const size_t digits = line.find(L' ', 10) - 10;
        EXPECT_EQ(line.find_first_not_of(L"0123456789abcdef", 10), 10 + digits) << line;
        if (!width)
            width = digits;
        EXPECT_EQ(digits, width) << line;
        from = end + 2;
    }
    // A second walk of the same stack gives the same checksums.
    TBottomWalk again;
    Dll().recA(10, &WalkAtBottom, &again);
    EXPECT_EQ(again.result.crc1, r.crc1);
    EXPECT_EQ(again.result.crc2, r.crc2) << r.text << "\n--\n" << again.result.text;
    // Another depth shows the same lines.
    TBottomWalk deeper;
    // Depth 14 is also even, and the folding shows each return site once, so the text matches that
    // of depth 10.
    Dll().recA(14, &WalkAtBottom, &deeper);
    EXPECT_EQ(deeper.result.text, r.text);
}

// Records every position reported, in order, and calls the optional hook with each.
struct TProgress : IStackTraceProgress {
    std::vector<int> positions;
    std::function<void(int)> at;
    void SetPosition(int32_t v) override {
        positions.push_back(v);
        if (at)
            at(v);
    }
};

TEST(StackTraceWalk, ProgressAbortAndFaults) {
    ASSERT_TRUE(Dll().recA);
    {
        TProgress p;
        TBottomWalk b;
        b.progress = &p;
        Dll().recA(4, &WalkAtBottom, &b);
        ASSERT_FALSE(p.positions.empty());
        // The last position is 1000 and positions never go down.
        EXPECT_EQ(p.positions.back(), 1000);
        for (size_t i = 1; i < p.positions.size(); ++i)
            EXPECT_LE(p.positions[i - 1], p.positions[i]);
        // The weights 25 / 625 / 350: the scan ends by 25, the checks by 650.
        auto some = [&](int lo, int hi) {
            return std::any_of(p.positions.begin(), p.positions.end(), [&](int v) { return v >= lo && v <= hi; });
        };
        EXPECT_TRUE(some(0, 25));
        EXPECT_TRUE(some(26, 650));
        EXPECT_TRUE(some(651, 999));
        EXPECT_FALSE(b.result.text.empty());
    }
    {
        // Abort is raised from the first position of 25 or more, and the walk reads it through the
        // pointer; an aborted walk gives empty text and no items.
        bool abort = false;
        TProgress p;
        p.at = [&](int v) { abort = abort || v >= 25; };
        TBottomWalk b;
        b.progress = &p;
        b.abort = &abort;
        Dll().recA(4, &WalkAtBottom, &b);
        EXPECT_EQ(b.result.text, L"");
        EXPECT_TRUE(b.result.items.empty());
    }
    {
        // A fault inside a phase: the phase's internal-error text, and the lock is free again.
        TProgress p;
        // A write through null once the position passes 25, that is, during the checks phase,
        // which must come back as that phase's internal-error text. The lambda captures nothing.
        p.at = [](int v) {
            if (v > 25)
                *static_cast<volatile int*>(nullptr) = 1;
        };
        TBottomWalk b;
        b.progress = &p;
        Dll().recA(4, &WalkAtBottom, &b);
        EXPECT_EQ(b.result.text.rfind(L">> internal error in InDeepChecks:\r\n", 0), 0u) << b.result.text;
        // For an exception, the original location follows.
        TWalkResult ex;
        // An exception walk from recB's address with the same faulting progress. Its
        // internal-error text ends with the original location.
        ex.text = StackTrace(false, false, false, nullptr, nullptr, reinterpret_cast<void*>(Dll().recB), true, false, 0,
                             0, nullptr, nullptr, nullptr, nullptr, &p, 0, false, false, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, false);
        const size_t at = ex.text.find(L"\r\n>> original exception location: \r\n");
        ASSERT_NE(at, std::wstring::npos) << ex.text;
        // 36 is the length of the marker: CR LF, the 32 characters of ">> original exception
        // location: ", and CR LF; the rest is the address's usual text.
        EXPECT_EQ(ex.text.substr(at + 36), StackAddrToStr(reinterpret_cast<void*>(Dll().recB), false, false));
        // A normal walk after the faults still folds the recursion, which needs the lock to have
        // been released.
        TBottomWalk next;
        Dll().recA(4, &WalkAtBottom, &next);
        ExpectFoldedRecursion(next.result.items, next.result.text);
    }
}

// A walk whose thread is killed inside it (as the record's destructor does) leaves the lock abandoned; the
// next walk notices, starts with fresh registries and completes.
TEST(StackTraceWalk, KilledWalkDoesNotBlockTheNext) {
    ASSERT_TRUE(Dll().recA);
    // Signals inside, then blocks forever, once a position above 100 arrives, so the walking
    // thread is held inside the walk.
    struct TKill : IStackTraceProgress {
        HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        void SetPosition(int32_t v) override {
            if (v > 100) {
                SetEvent(inside);
                Sleep(INFINITE);
            }
        }
    } kill;
    // The lambda carries stdcall so it converts to a thread start routine.
    HANDLE th = CreateThread(
        nullptr, 0, [](void* p) __attribute__((stdcall))->DWORD {
            TBottomWalk b;
            b.progress = static_cast<TKill*>(p);
            Dll().recA(6, &WalkAtBottom, &b);
            return 0;
        },
        &kill, 0, nullptr);
    ASSERT_TRUE(th);
    // Waits up to 20 s for the walk to reach the blocking point before killing its thread.
    ASSERT_EQ(WaitForSingleObject(kill.inside, 20000), WAIT_OBJECT_0);
    // The thread dies while it holds the walker's lock; the walk below must still complete.
    TerminateThread(th, 1);
    WaitForSingleObject(th, 5000);
    CloseHandle(th);
    TBottomWalk b;
    Dll().recA(6, &WalkAtBottom, &b);
    ExpectFoldedRecursion(b.result.items, b.result.text);
    CloseHandle(kill.inside);
}

// The 9x line: module names by the ANSI call, and calls of user32's DispatchMessageA as calls of unknown targets
// (there the window procedure is reached through 16-bit code the decoder cannot follow).
TEST(StackTraceRules, Win9xPaths) {
    TCode code;
    void* dispatch = reinterpret_cast<void*>(GetProcAddress(GetModuleHandleA("user32.dll"), "DispatchMessageA"));
    ASSERT_TRUE(dispatch);
    // A cell at offset 0x800 holds DispatchMessageA's address; the code below calls through it.
    auto** cell = reinterpret_cast<void**>(code.base + 0x800);
    *cell = dispatch;
    // push ebp; mov ebp,esp; push 0; call [cell]; pop ebp; ret
    code.Put(0, {0x55, 0x89, 0xE5, 0x6A, 0x00, 0xFF, 0x15});
    std::memcpy(code.base + 7, &cell, 4);
    code.Put(11, {0x5D, 0xC3});
    struct TData {
        void* code;
        bool found;
        bool hasTarget;
        void* codeAddr;
        void* target;
    };
    for (const bool win9x : {false, true}) {
        // Caches are cleared before each mode so that results from the other mode are not reused.
        ClearStackTraceCaches();
        StackTraceWin9x = win9x;
        TData d{code.base, false, false, nullptr, nullptr};
        WithStackTraceLock(
            [](void* p) {
                auto* d = static_cast<TData*>(p);
                const int f = AddFunction(d->code, L"Pump", -1, false, false, nullptr);
                void* after = static_cast<uint8_t*>(d->code) + 11;
                // Looks up the call ending at the return address 11 inside the registered routine
                // Pump.
                d->found =
                    FindCodeAddrAndTarget(f, nullptr, after, false, d->hasTarget, d->codeAddr, d->target, nullptr);
            },
            &d);
        EXPECT_TRUE(d.found) << win9x;
        EXPECT_EQ(d.codeAddr, code.base + 5) << win9x;
        // Outside 9x mode the call's target is the function read from the cell; in 9x mode no
        // target is reported.
        EXPECT_EQ(d.hasTarget, !win9x);
        EXPECT_EQ(d.target, win9x ? nullptr : dispatch);
        // In 9x mode a full walk still folds the recursion and names a kernel32.dll item.
        if (win9x && Dll().recA) {
            TBottomWalk b;
            Dll().recA(10, &WalkAtBottom, &b);
            ExpectFoldedRecursion(b.result.items, b.result.text);
            bool kernel32 = false;
            for (const TStackItem& i : b.result.items)
                kernel32 = kernel32 || i.ModuleName == L"kernel32.dll";
            EXPECT_TRUE(kernel32) << b.result.text;
        }
    }
    // Restores NT mode and empties the caches filled while 9x mode was on.
    StackTraceWin9x = false;
    ClearStackTraceCaches();
}

// The checksums, the text and the first item's address of one walk from CrcAtBottom.
struct TBottomCrc {
    uint32_t crc1 = 0, crc2 = 0;
    std::wstring text;
    void* first = nullptr;
};

// The walk starts at the library's call of this routine, as an exception's address would.
__attribute__((noinline)) int CrcAtBottom(void* p) {
    auto* r = static_cast<TBottomCrc*>(p);
    bool lines;
    TStackTrace items;
    // The call instruction before this routine's return address, that is, the library's call of
    // the bottom. It is passed as an exception's address (true).
    void* call = CallBefore(__builtin_return_address(0));
    r->text =
        StackTrace(false, true, false, &items, nullptr, call, true, false, 0, 0, nullptr, nullptr, nullptr, nullptr,
                   nullptr, 0, false, false, nullptr, nullptr, &r->crc1, &r->crc2, &lines, nullptr, false);
    r->first = items.empty() ? nullptr : items[0].Addr;
    return 0;
}

// The same stack of the library loaded at its preferred base and again relocated (base reserved first): the same
// first checksum, since it folds only offsets and names.
TEST(StackTraceWalk, FirstChecksumIndependentOfTheLoadBase) {
    ASSERT_TRUE(Dll().recA);
    auto walk = [](TRec recA) {
        TBottomCrc r;
        recA(10, &CrcAtBottom, &r);
        return r;
    };
    const TBottomCrc preferred = walk(Dll().recA);
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(Dll().module, path, MAX_PATH);
    // A module's handle is its load address, kept so the same range can be reserved after the
    // unload.
    const uintptr_t base = reinterpret_cast<uintptr_t>(Dll().module);
    ASSERT_TRUE(FreeLibrary(Dll().module));
    // Reserving 64 KiB at the old base before the reload forces the loader to place the library
    // elsewhere; the assertion makes sure the reservation got exactly that base.
    void* reserved = VirtualAlloc(reinterpret_cast<void*>(base), 0x10000, MEM_RESERVE, PAGE_NOACCESS);
    ASSERT_EQ(reinterpret_cast<uintptr_t>(reserved), base);
    ClearStackTraceCaches();  // the registries keep modules by handle
    HMODULE moved = LoadLibraryW(path);
    ASSERT_TRUE(moved);
    EXPECT_NE(reinterpret_cast<uintptr_t>(moved), base);
    const TBottomCrc relocated = walk(reinterpret_cast<TRec>(GetProcAddress(moved, "RecA")));
    EXPECT_EQ(relocated.crc1, preferred.crc1) << preferred.text << "\n--\n" << relocated.text;
    // The same walk's first item moved with the library, while the first checksum stayed the same.
    EXPECT_NE(relocated.first, preferred.first);
    FreeLibrary(moved);
    VirtualFree(reserved, 0, MEM_RELEASE);
    ClearStackTraceCaches();
    // The moved copy is already freed; a fresh TDll loads the library again for the tests that
    // follow.
    Dll() = TDll();
}

// Code reached by a call to a label outside its routine is a sub-routine named after the routine with ".@label".
TEST(StackTraceWalk, SubRoutineAtALabel) {
    // LabelHost calls the code behind its own ret. That code reads LabelHost's frame through the
    // saved ebp and calls the callback stored 8 bytes into it with the data stored 12 bytes into
    // it, so WalkAtBottom runs from the unnamed piece.
    ASSERT_TRUE(Dll().module);
    using THost = int (*)(TBottom, void*);
    auto host = reinterpret_cast<THost>(GetProcAddress(Dll().module, "LabelHost"));
    ASSERT_TRUE(host);
    TBottomWalk b;
    host(&WalkAtBottom, &b);
    const TMapFile* map = FindMapFile(reinterpret_cast<void*>(host));
    // Naming the piece needs the library's symbol data, so the test requires a valid map.
    ASSERT_TRUE(map && map->IsValid()) << "the test library carries its symbol data";
    EXPECT_EQ(CountNamed(b.result.items, L"LabelHost.@label"), 1) << b.result.text;
    EXPECT_EQ(CountNamed(b.result.items, L"LabelHost"), 1) << b.result.text;
}

// Modules whose maps carry minimal data are reported once each, as identity text "|" module name.
TEST(StackTraceWalk, MinimalDebugInfoReportedOncePerModule) {
    ASSERT_TRUE(Dll().recA);
    struct TMin {
        std::vector<std::wstring> infos;
    } m;
    // The walk's only output is the list of minimal-debug-info entries, passed in the slot the
    // other calls leave null.
    Dll().recA(
        10,
        [](void* p) -> int {
            auto* m = static_cast<TMin*>(p);
            StackTrace(false, false, false, nullptr, nullptr, nullptr, false, false, 0, 0, nullptr, nullptr, nullptr,
                       nullptr, nullptr, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr, &m->infos,
                       false);
            return 0;
        },
        &m);
    std::vector<std::wstring> modules;
    for (const std::wstring& i : m.infos) {
        // rfind takes the last bar, so the module name is whatever follows it.
        const size_t bar = i.rfind(L'|');
        ASSERT_NE(bar, std::wstring::npos) << i;
        const std::wstring module = i.substr(bar + 1);
        EXPECT_EQ(std::count(modules.begin(), modules.end(), module), 0) << i;
        modules.push_back(module);
    }
    const TMapFile* map = FindMapFile(reinterpret_cast<void*>(Dll().recA));
    // When the library's map carries minimal data, exactly one entry has that data plus
    // "|StackTraceDll.dll"; otherwise the library must not be reported at all.
    if (map && map->IsValid() && !map->MinDebugInfo().empty()) {
        EXPECT_EQ(std::count(m.infos.begin(), m.infos.end(), map->MinDebugInfo() + L"|StackTraceDll.dll"), 1);
    } else {
        EXPECT_EQ(std::count(modules.begin(), modules.end(), L"StackTraceDll.dll"), 0);
    }
}

// ---- random stacks -------------------------------------------------------------------------------------------

// Committed private memory of the process, summed over the address space.
size_t PrivateBytes() {
    // Walks regions from 64 KiB up to 2 GiB, region by region, and stops early if VirtualQuery
    // fails.
    size_t sum = 0;
    MEMORY_BASIC_INFORMATION mbi;
    for (uintptr_t at = 0x10000; at < 0x80000000u && VirtualQuery(reinterpret_cast<void*>(at), &mbi, sizeof mbi);
         at = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize)
        if (mbi.State == MEM_COMMIT && mbi.Type == MEM_PRIVATE)
            sum += mbi.RegionSize;
    return sum;
}

TEST(StackTraceMutation, RandomStacksWalkBounded) {
    ASSERT_TRUE(Dll().recA);
    std::mt19937 rng(20261213);
    // Values drawn from places that look like code: our own code, the library, system libraries, junk.
    std::vector<uint32_t> anchors = {
        reinterpret_cast<uint32_t>(&WalkHere), reinterpret_cast<uint32_t>(Dll().recA),
        reinterpret_cast<uint32_t>(GetProcAddress(GetModuleHandleA("kernel32.dll"), "Sleep")),
        reinterpret_cast<uint32_t>(GetProcAddress(GetModuleHandleA("ntdll.dll"), "RtlUnwind")),
        reinterpret_cast<uint32_t>(GetProcAddress(GetModuleHandleA("user32.dll"), "SendMessageW"))};
    const uint32_t kStack = 64 * 1024;
    auto* stack = static_cast<uint32_t*>(VirtualAlloc(nullptr, kStack, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_TRUE(stack);
    const uint32_t bottom = reinterpret_cast<uint32_t>(stack), top = bottom + kStack;
    // Warm the registries, then measure.
    size_t before = 0;
    DWORD worst = 0;
    for (int round = 0; round < 400; ++round) {
        // Between 256 and 16383 slots are in use, counted down from top; the walk starts at top -
        // used * 4.
        const uint32_t used = 256 + rng() % (kStack / 4 - 256);
        for (uint32_t i = 0; i < kStack / 4; ++i) {
            const uint32_t r = rng();
            // Per slot: 1 in 6 lies within 4 KiB after an anchor, 1 in 6 is a stack address, 1 in
            // 6 is a small number, and half are arbitrary.
            switch (r % 6) {
                case 0:
                    stack[i] = anchors[r % anchors.size()] + (rng() % 4096);
                    break;
                case 1:
                    stack[i] = bottom + (rng() % kStack);
                    break;  // frame-pointer-like
                case 2:
                    stack[i] = rng() % 16;
                    break;
                default:
                    stack[i] = rng();
                    break;
            }
        }
        // Every third round has a frame pointer inside the stack; % binds before &, so the offset
        // is first taken modulo kStack and then aligned down to 4. Other rounds get a frame
        // pointer that points nowhere.
        const uint32_t ebp = round % 3 == 0 ? bottom + (rng() % kStack & ~3u) : 0x1234;
        std::string prepared;
        const std::string* pp = nullptr;
        // In rounds where round % 4 == 1, a prepared stack of 0 to 3999 random bytes is used; its
        // count is random too. From offset 4 on, anchor-like values are written at the value
        // position of every first, second or third 5-byte item.
        if (round % 4 == 1) {  // random prepared stacks, wrong counts included
            prepared.resize(rng() % 4000);
            for (char& c : prepared)
                c = static_cast<char>(rng());
            for (size_t i = 4; i + 5 <= prepared.size(); i += 5 * (1 + rng() % 3)) {
                const uint32_t v = anchors[rng() % anchors.size()] + rng() % 4096;
                std::memcpy(prepared.data() + i + 1, &v, 4);
            }
            pp = &prepared;
        }
        const DWORD t0 = GetTickCount();
        if (getenv("ZUN_TRACE_ROUNDS"))
            std::fprintf(stderr, "round %d\n", round);
        TStackTrace trace;
        uint32_t c1, c2;
        bool lines;
        // The flags and the frame pointer vary with the round number, so over 400 rounds the
        // walk's options are mixed together.
        const std::wstring text = StackTrace(round % 2 == 0, true, true, &trace, nullptr,
                                             reinterpret_cast<void*>(anchors[round % anchors.size()]), round % 5 == 0,
                                             false, top - used * 4, top, nullptr, nullptr, nullptr, nullptr, nullptr,
                                             ebp, round % 7 == 0, false, pp, nullptr, &c1, &c2, &lines, nullptr, false);
        worst = std::max(worst, GetTickCount() - t0);
        // A walk shows no more items than the slots in use plus two.
        EXPECT_LE(trace.size(), used + 2u);
        EXPECT_EQ(text.find(L">> internal error"), std::wstring::npos) << round;
        // The baseline is taken at round 20, after the registries have warmed up; only growth past
        // it counts against the 64 MiB limit.
        if (round == 20)
            before = PrivateBytes();
    }
    const size_t after = PrivateBytes();
    // No walk may take 10 s or more.
    EXPECT_LT(worst, 10000u);
    if (before && after) {
        EXPECT_LT(after, before + 64u * 1024 * 1024);
    }
    std::printf("random stacks: worst walk %lu ms, private bytes %u KB -> %u KB\n", worst,
                static_cast<unsigned>(before / 1024), static_cast<unsigned>(after / 1024));
    VirtualFree(stack, 0, MEM_RELEASE);
}

// ---- capture at the raise and in the factory ------------------------------------------------------------------

void* g_throwerFrame = nullptr;

__attribute__((noinline)) void Thrower() {
    // The frame is recorded so it can be compared with the capture's Ebp.
    g_throwerFrame = __builtin_frame_address(0);
    throw Exception("raised");
}

// A throw cannot unwind through the library's frames (its unwinder is its own): it is caught at the bottom.
int ThrowAtBottom(void* object) {
    try {
        Thrower();
    } catch (Exception& e) {
        *static_cast<void**>(object) = &e;
    }
    return 0;
}

struct TCaptureScope {
    // Installs the capture for the scope of one test and removes it when the scope ends.
    TCaptureScope() { InstallStackCapture(); }
    ~TCaptureScope() { RemoveStackCapture(); }
};

// Used only as an address, to check that no prepared item falls inside the first 32 bytes of the
// hook's entry.
extern "C" void zunRaiseCaptureEntry(void*, std::type_info*, void (*)(void*));

TEST(StackCapture, AtTheRaise) {
    ASSERT_TRUE(Dll().recA);
    TCaptureScope scope;
    void* object = nullptr;
    Dll().recA(10, &ThrowAtBottom, &object);
    // The capture is still current after the catch, for the object caught at the bottom.
    TStackCapture* c = CurrentStackCapture();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Object, object);
    EXPECT_FALSE(c->FromFault);
    // The raiser at its call: behind a call inside Thrower, with Thrower's frame.
    const uint8_t* thrower = reinterpret_cast<const uint8_t*>(&Thrower);
    // Address is the point just past the raise call inside Thrower; the call itself lies within
    // Thrower's first 0x80 bytes.
    void* call = CallBefore(c->Address);
    ASSERT_TRUE(call);
    EXPECT_GE(static_cast<uint8_t*>(call), thrower);
    EXPECT_LT(static_cast<uint8_t*>(call), thrower + 0x80);
    EXPECT_EQ(c->Eip, reinterpret_cast<DWORD>(c->Address));
    // The captured registers belong to Thrower: Ebp is its recorded frame, and Esp lies at most
    // 256 bytes below it.
    EXPECT_EQ(c->Ebp, reinterpret_cast<DWORD>(g_throwerFrame));
    EXPECT_LE(c->Esp, c->Ebp);
    EXPECT_LT(c->Ebp - c->Esp, 0x100u);
    // The memory dump starts at Esp and is 320 bytes long.
    EXPECT_EQ(c->DumpAddr, c->Esp);
    EXPECT_EQ(c->DumpLen, 320u);
    // The layer's record agrees.
    Runtime::TRaiseInfo* info = Runtime::GetRaiseInfo();
    EXPECT_EQ(info->Context.Eip, c->Eip);
    EXPECT_EQ(info->Context.Ebp, c->Ebp);
    EXPECT_EQ(info->Context.Esp, c->Esp);
    // The prepared stack: none of the hook's own frames.
    const uint32_t count = PreparedStackCount(c->Stack, c->StackLen);
    // The 10-deep recursion alone gives more than 10 prepared items.
    ASSERT_GT(count, 10u);
    const uint32_t hook = reinterpret_cast<uint32_t>(&zunRaiseCaptureEntry);
    for (uint32_t i = 0; i < count; ++i) {
        TPreparedStackItem item;
        // Items lie at 4 + 5 * i, after the count.
        std::memcpy(&item, c->Stack + 4 + 5 * i, 5);
        // No item points into the hook itself, and none repeats the raise address, which the walk
        // receives separately as its start.
        EXPECT_FALSE(item.afterInstr > hook && item.afterInstr < hook + 32) << i;
        EXPECT_NE(item.afterInstr, reinterpret_cast<uint32_t>(c->Address));
    }
    // Walked later, after the catch reused the stack: the raise site, the recursion once.
    const std::string prepared(reinterpret_cast<const char*>(c->Stack), c->StackLen);
    TStackTrace trace;
    const std::wstring text =
        StackTrace(false, true, false, &trace, nullptr, c->Address, true, false, 0, 0, nullptr, nullptr, nullptr,
                   nullptr, nullptr, 0, false, false, &prepared, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    ASSERT_FALSE(trace.empty()) << text;
    // The first item is the call inside Thrower, and the library's recursion appears once.
    EXPECT_EQ(trace[0].Addr, call) << text;
    ExpectFoldedRecursion(trace, text);
}

TEST(StackCapture, RethrowKeepsTheOriginalRaise) {
    TCaptureScope scope;
    void* first = nullptr;
    try {
        try {
            Thrower();
        } catch (Exception& e) {
            // The capture's raise address, read inside the catch before the rethrow.
            first = CurrentStackCapture()->Address;
            throw;
        }
    } catch (Exception&) {
    }
    ASSERT_TRUE(first);
    // The rethrow leaves the capture at the first raise.
    EXPECT_EQ(CurrentStackCapture()->Address, first);
}

TEST(StackCapture, TakenOnceForItsObject) {
    TCaptureScope scope;
    void* object = nullptr;
    try {
        Thrower();
    } catch (Exception& e) {
        object = &e;
        const char* data = nullptr;
        DWORD len = 0;
        int other = 0;
        // Only the capture's own object gets its prepared stack; another pointer and null get
        // nothing.
        EXPECT_FALSE(TakePreparedStack(&other, data, len));
        EXPECT_FALSE(TakePreparedStack(nullptr, data, len));
        ASSERT_TRUE(TakePreparedStack(object, data, len));
        // A successful take hands over a buffer of at least one item (4 + 5 bytes) made of whole
        // 5-byte items, which the taker frees with LocalFree.
        EXPECT_GE(len, 9u);
        EXPECT_EQ((len - 4) % 5, 0u);
        LocalFree(const_cast<char*>(data));
        // After the take, the buffer is detached from the object and cannot be taken again.
        EXPECT_FALSE(TakePreparedStack(object, data, len));  // detached
    }
    // A new raise starts a new buffer.
    try {
        Thrower();
    } catch (Exception& e) {
        // A fresh raise has a prepared stack again.
        EXPECT_TRUE(CurrentStackCapture()->Stack);
    }
}

TEST(StackCapture, InTheFaultFactory) {
    TCaptureScope scope;
    // A made-up access violation at Thrower's address, with this frame and stack, given to the
    // factory the capture hooks.
    EXCEPTION_RECORD record{};
    record.ExceptionCode = EXCEPTION_ACCESS_VIOLATION;
    record.ExceptionAddress = reinterpret_cast<void*>(&Thrower);
    record.NumberParameters = 2;
    CONTEXT context{};
    context.Eip = reinterpret_cast<DWORD>(&Thrower);
    context.Ebp = reinterpret_cast<DWORD>(__builtin_frame_address(0));
    // The real stack address, so the capture scans this thread's actual stack.
    context.Esp = GetStackAddr();
    Exception* object = Rt_HandleAnyException(&record, &context);
    ASSERT_TRUE(object);
    TStackCapture* c = CurrentStackCapture();
    EXPECT_TRUE(c->FromFault);
    EXPECT_EQ(c->Object, object);
    EXPECT_EQ(c->Address, record.ExceptionAddress);
    EXPECT_EQ(c->Esp, context.Esp);
    EXPECT_GT(PreparedStackCount(c->Stack, c->StackLen), 0u);
    Rt_FreeExceptObject(object);
    // Removed: the cells hold their old targets again.
    RemoveStackCapture();
    EXPECT_EQ(Rt_ExceptObjProc, &Rt_DefaultExceptObjProc);
    EXPECT_EQ(Rt_RaiseExceptProc, &Rt_RecordRaise);
}

// Another thread, parked in a known place: its capture starts there and it runs on afterwards.
TEST(StackCapture, OtherThread) {
    ASSERT_TRUE(Dll().recA);
    struct TPark {
        HANDLE parked = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    } park;
    HANDLE th = CreateThread(
        nullptr, 0, [](void* p) __attribute__((stdcall))->DWORD {
            // The worker parks inside the library's 6-deep recursion until go is set.
            Dll().recA(
                6,
                [](void* p) -> int {
                    auto* park = static_cast<TPark*>(p);
                    SetEvent(park->parked);
                    WaitForSingleObject(park->go, INFINITE);
                    return 0;
                },
                p);
            return 0;
        },
        &park, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(park.parked, 10000), WAIT_OBJECT_0);
    // A short pause so the worker is inside its wait when it is captured.
    Sleep(50);
    TPreparedStack prepared;
    CONTEXT context;
    uint32_t top = 0;
    ASSERT_TRUE(CaptureThreadStack(th, prepared, context, top));
    // ResumeThread returning 0 shows that the capture left the suspend count at zero.
    EXPECT_EQ(ResumeThread(th), 0u);  // running, not left suspended
    TStackTrace trace;
    // A walk from the captured context, with its stack pointer, top and frame pointer, over the
    // prepared copy.
    const std::wstring text =
        StackTrace(false, true, false, &trace, &context, reinterpret_cast<void*>(context.Eip), false, false,
                   context.Esp, top, nullptr, nullptr, nullptr, nullptr, nullptr, context.Ebp, false, false, &prepared,
                   nullptr, nullptr, nullptr, nullptr, nullptr, false);
    ExpectFoldedRecursion(trace, text);
    TPreparedStack self;
    // A thread cannot capture its own stack this way.
    EXPECT_FALSE(CaptureThreadStack(GetCurrentThread(), self, context, top));
    SetEvent(park.go);
    EXPECT_EQ(WaitForSingleObject(th, 10000), WAIT_OBJECT_0);
    CloseHandle(th);
}

}  // namespace

namespace {

// ---- the stack line's text -------------------------------------------------------------------------------------

// The line of a return address inside InlinedAbove: its call stands on a line of the routine inlined above it.
struct TInlinedWalk {
    std::wstring lineText;  // StackAddrToStr of the call, with relative lines
    void* call = nullptr;
    TWalkResult walk;  // with relative lines
};

// Runs inside InlinedAbove's inlined call of the bottom. It takes that call's text with both flags
// set, then walks with the third flag set.
int WalkInlined(void* data) {
    auto* w = static_cast<TInlinedWalk*>(data);
    w->call = CallBefore(__builtin_return_address(0));
    w->lineText = StackAddrToStr(w->call, true, true);
    w->walk.text =
        StackTrace(false, true, true, &w->walk.items, nullptr, nullptr, false, false, 0, 0, nullptr, nullptr, nullptr,
                   nullptr, nullptr, 0, false, false, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, false);
    return 0;
}

// Splits on CR LF. Because the loop runs while from <= size, an empty text yields one empty line
// and a trailing CR LF yields a trailing empty line. For "a\r\nb" it yields "a" and "b", and ends
// with from at 6.
std::vector<std::wstring> TextLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    for (size_t from = 0; from <= text.size();) {
        size_t end = text.find(L"\r\n", from);
        if (end == std::wstring::npos)
            end = text.size();
        lines.push_back(text.substr(from, end - from));
        from = end + 2;
    }
    return lines;
}

TEST(StackLineText, ModuleWithoutPathAndNegativeRelativeLines) {
    ASSERT_TRUE(Dll().module);
    using TInlinedAbove = int (*)(TBottom, void*);
    auto inlined = reinterpret_cast<TInlinedAbove>(GetProcAddress(Dll().module, "InlinedAbove"));
    ASSERT_TRUE(inlined);
    const TMapFile* map = FindMapFile(reinterpret_cast<void*>(inlined));
    ASSERT_TRUE(map && map->IsValid()) << "the test library carries its symbol data";
    InitializeZunMapFile();  // the routine's first line, as the program's start-up installs it
    TInlinedWalk w;
    inlined(&WalkInlined, &w);
    ASSERT_TRUE(w.call);
    // line is the call's line and first is the routine's first line; the call's line is the
    // smaller, so their difference is negative.
    const int line = map->FindLine(w.call), first = map->FindLine(reinterpret_cast<void*>(inlined));
    ASSERT_GT(line, 0);
    ASSERT_GT(first, line) << "the call carries the inlined routine's line, above the routine's first";
    const std::wstring diff = std::to_wstring(line - first);  // "-N"
    // One stack line: the module's file name alone, the difference with its own sign.
    wchar_t head[32];
    // The expected head is the address, "+" with the hex offset from the routine's start, and a
    // space, followed by the module's bare file name.
    wsprintfW(head, L"%08x +%x ", reinterpret_cast<uint32_t>(w.call),
              reinterpret_cast<uint32_t>(w.call) - reinterpret_cast<uint32_t>(inlined));
    EXPECT_EQ(w.lineText.rfind(std::wstring(head) + L"StackTraceDll.dll ", 0), 0u) << w.lineText;
    EXPECT_EQ(w.lineText.find_first_of(L"\\/:"), std::wstring::npos) << w.lineText;
    // The line number, the signed difference and the routine's name follow one another, each after
    // a single space.
    EXPECT_NE(w.lineText.find(L" " + std::to_wstring(line) + L" " + diff + L" InlinedAbove"), std::wstring::npos)
        << w.lineText;
    EXPECT_EQ(w.lineText.find(L"+-"), std::wstring::npos) << w.lineText;
    // The walk: the same difference in the relative-line column, every routine name in one column.
    const TStackItem* item = nullptr;
    for (const TStackItem& i : w.walk.items)
        if (i.FunctionName == L"InlinedAbove")
            item = &i;
    ASSERT_TRUE(item) << w.walk.text;
    EXPECT_EQ(item->Line, line);
    EXPECT_EQ(item->relLine, line - first);
    const std::vector<std::wstring> lines = TextLines(w.walk.text);
    ASSERT_EQ(lines.size(), w.walk.items.size()) << w.walk.text;
    size_t nameColumn = std::wstring::npos;
    for (size_t k = 0; k < lines.size(); ++k) {
        EXPECT_EQ(lines[k].find(L"+-"), std::wstring::npos) << lines[k];
        EXPECT_EQ(lines[k].find(L'\\'), std::wstring::npos) << "module without path: " << lines[k];
        const std::wstring& name = w.walk.items[k].FunctionName;
        if (name.empty())
            continue;
        // A named item's line ends with the name, so its column is the line length minus the name
        // length; every named line must share that column.
        const size_t column = lines[k].size() - name.size();
        EXPECT_EQ(lines[k].substr(column), name);
        if (nameColumn == std::wstring::npos)
            nameColumn = column;
        EXPECT_EQ(column, nameColumn) << w.walk.text;
        if (&w.walk.items[k] == item) {
            // On InlinedAbove's line, the difference and one space stand just before the name
            // column.
            EXPECT_EQ(lines[k].substr(0, column), lines[k].substr(0, column - diff.size() - 1) + diff + L" ")
                << lines[k];
        }
    }
}

// ---- registration under a raise ------------------------------------------------------------------------------

// Chains of routines jumping to each other, alternating between two allocations (each jump is a far one).
struct TJumpChains {
    // Two separate allocations, so every jump in a chain goes from one allocation to the other.
    TCode code[2];
    static constexpr int Length = 8;
    // The entry of chain n: node i lies in code[i % 2] at n * 64 + (i / 2) * 16; the last node returns.
    void* Build(int n) {
        uint8_t* nodes[Length];
        for (int i = 0; i < Length; ++i)
            nodes[i] = code[i % 2].base + n * 64 + (i / 2) * 16;
        for (int i = 0; i + 1 < Length; ++i) {
            // rel32 is counted from the end of the 5-byte jmp.
            const int32_t rel = static_cast<int32_t>(nodes[i + 1] - (nodes[i] + 5));
            nodes[i][0] = 0xE9;
            std::memcpy(nodes[i] + 1, &rel, 4);
        }
        std::memcpy(nodes[Length - 1], "\x55\x89\xE5\x5D\xC3", 5);  // push ebp; mov ebp,esp; pop ebp; ret
        return nodes[0];
    }
    // The same address formula as in Build, for looking up node i of chain n.
    void* Node(int n, int i) { return code[i % 2].base + n * 64 + (i / 2) * 16; }
};

// An allocation that fails inside AddFunction's registration of jump targets, at every point in turn, leaves the
// registries working: afterwards a jumping routine still registers and approves its targets.
TEST(StackTraceRules, JumpTargetsAfterFailedRegistrations) {
    TJumpChains chains;
    struct TData {
        void* entry;
        long failIn;
        bool threw;
    } d{};
    int failed = 0, n = 0;
    // Chain n is built fresh and fails from the allocation with index n on, so each point of
    // failure meets unregistered code. The loop stops at the first n whose registration needs no
    // more than n allocations.
    for (; n < 1000; ++n) {
        d = {chains.Build(n), n, false};
        WithStackTraceLock(
            [](void* p) {
                auto* d = static_cast<TData*>(p);
                // Set only after the lock is held, so taking the lock does not use up the count.
                FailAllocationsIn = d->failIn;
                try {
                    AddFunction(d->entry, L"", -1, false, false, nullptr);
                } catch (const std::bad_alloc&) {
                    d->threw = true;
                }
                // Reset whether or not the registration threw, so later allocations succeed.
                FailAllocationsIn = -1;
            },
            &d);
        if (!d.threw)
            break;
        ++failed;
    }
    // More than eight points of failure means the failures hit inside the chain's jump
    // registration.
    ASSERT_GT(failed, TJumpChains::Length) << "the allocations failed inside the jump registration";
    ASSERT_LT(n, 1000);
    struct TCheck {
        TJumpChains* chains;
        int n;
        int registered = 0, approved = 0;
    } c{&chains, n + 1};
    chains.Build(c.n);
    WithStackTraceLock(
        [](void* p) {
            auto* c = static_cast<TCheck*>(p);
            // Only the entry is approved directly. Adding each node again returns its index, and
            // each must count as approved.
            const int first = AddFunction(c->chains->Node(c->n, 0), L"", -1, false, false, nullptr);
            ApproveFunction(first);
            for (int i = 0; i < TJumpChains::Length; ++i) {
                const int f = AddFunction(c->chains->Node(c->n, i), L"", -1, false, false, nullptr);
                c->registered += f >= 0;
                c->approved += FunctionApproved(f);
            }
        },
        &c);
    EXPECT_EQ(c.registered, TJumpChains::Length);
    EXPECT_EQ(c.approved, TJumpChains::Length) << "approving the chain's entry approves every routine it jumps to";
    // Clears the registries filled by the scratch chains, whose memory is released when the test
    // ends.
    ClearStackTraceCaches();
}

}  // namespace
