// The fault-free reader on unmapped, reserved, guard, inaccessible and execute-only memory.
#include <gtest/gtest.h>

#include <windows.h>

#include "zunExcept/inspect/zunDisAsm.h"

namespace {

struct Pages {
    uint8_t* base;
    Pages() {
        base = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x5000, MEM_RESERVE, PAGE_NOACCESS));
        VirtualAlloc(base, 0x1000, MEM_COMMIT, PAGE_READWRITE);                        // readable
        VirtualAlloc(base + 0x1000, 0x1000, MEM_COMMIT, PAGE_READWRITE | PAGE_GUARD);  // guard
        VirtualAlloc(base + 0x2000, 0x1000, MEM_COMMIT, PAGE_NOACCESS);                // no access
        VirtualAlloc(base + 0x3000, 0x1000, MEM_COMMIT, PAGE_EXECUTE);                 // execute-only
        // base + 0x4000: reserved only
        memset(base, 0x5A, 0x1000);
    }
    ~Pages() { VirtualFree(base, 0, MEM_RELEASE); }
};

TEST(TryRead, WithoutSnapshot) {
    Pages pages;
    ASSERT_NE(pages.base, nullptr);
    uint8_t buf[16] = {};
    EXPECT_TRUE(TryRead(pages.base + 8, buf, 16, nullptr));
    EXPECT_EQ(buf[0], 0x5A);
    EXPECT_FALSE(TryRead(pages.base + 0x1000, buf, 4, nullptr));
    EXPECT_FALSE(TryRead(pages.base + 0x2000, buf, 4, nullptr));
    EXPECT_FALSE(TryRead(pages.base + 0x4000, buf, 4, nullptr));
    EXPECT_FALSE(TryRead(pages.base + 0xFFE, buf, 4, nullptr));  // crosses into the guard page
    EXPECT_FALSE(TryRead(nullptr, buf, 4, nullptr));
    EXPECT_FALSE(TryRead(reinterpret_cast<void*>(0x10), buf, 4, nullptr));
    // The guard page was not touched: it still raises on first access.
    MEMORY_BASIC_INFORMATION mbi;
    VirtualQuery(pages.base + 0x1000, &mbi, sizeof mbi);
    EXPECT_NE(mbi.Protect & PAGE_GUARD, 0u);
    // Execute-only memory is readable through the reader.
    EXPECT_TRUE(TryRead(pages.base + 0x3000, buf, 4, nullptr));
    EXPECT_EQ(buf[0], 0);
}

TEST(TryRead, Snapshot) {
    Pages pages;
    TTryReadSnapshot snap = StartTryRead();
    ASSERT_FALSE(snap.empty());
    for (size_t i = 1; i < snap.size(); ++i) {
        EXPECT_EQ(snap[i - 1].areaEnd, snap[i].areaBegin);
        EXPECT_NE(snap[i - 1].flags, snap[i].flags);  // neighbours of the same class are merged
    }
    EXPECT_EQ(CheckTryRead(snap, pages.base, 0x1000), 2);
    EXPECT_EQ(CheckTryRead(snap, pages.base, 0x1001), 0);
    EXPECT_EQ(CheckTryRead(snap, pages.base + 0x1000, 4), 0);
    EXPECT_EQ(CheckTryRead(snap, pages.base + 0x2000, 4), 0);
    EXPECT_EQ(CheckTryRead(snap, pages.base + 0x3000, 4), 1);
    EXPECT_EQ(CheckTryRead(snap, pages.base + 0x4000, 4), 0);
    EXPECT_EQ(CheckTryRead(snap, reinterpret_cast<void*>(0x10), 4), 0);
    uint8_t buf[4];
    EXPECT_TRUE(TryRead(pages.base, buf, 4, &snap));
    EXPECT_FALSE(TryRead(pages.base + 0x1000, buf, 4, &snap));
    EXPECT_TRUE(TryRead(pages.base + 0x3000, buf, 4, &snap));
    // Every area found by the search is the one that holds the address.
    for (const TTryRead& t : snap) {
        const void* mid = reinterpret_cast<void*>(static_cast<uintptr_t>(t.areaBegin + (t.areaEnd - t.areaBegin) / 2));
        EXPECT_EQ(CheckTryRead(snap, mid, 1), t.flags);
        EXPECT_EQ(CheckTryRead(snap, reinterpret_cast<void*>(static_cast<uintptr_t>(t.areaBegin)), 1), t.flags);
        EXPECT_EQ(CheckTryRead(snap, reinterpret_cast<void*>(static_cast<uintptr_t>(t.areaEnd - 1)), 1), t.flags);
    }
    EndTryRead(snap);
    EXPECT_TRUE(snap.empty());
}

// A snapshot taken before the memory went away: the guarded copy still catches the fault.
TEST(TryRead, StaleSnapshot) {
    uint8_t* p = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x1000, MEM_COMMIT, PAGE_READWRITE));
    TTryReadSnapshot snap = StartTryRead();
    VirtualFree(p, 0, MEM_RELEASE);
    uint8_t buf[4];
    EXPECT_FALSE(TryRead(p, buf, 4, &snap));
}

DWORD Protection(const void* p) {
    MEMORY_BASIC_INFORMATION mbi;
    VirtualQuery(p, &mbi, sizeof mbi);
    return mbi.Protect;
}

// Released and decommitted memory, without a snapshot: the reader asks the system and does not touch it.
TEST(TryRead, FreedMemory) {
    auto* released = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x1000, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(released, nullptr);
    released[0] = 7;
    uint8_t buf[4] = {};
    ASSERT_TRUE(TryRead(released, buf, 1, nullptr));
    EXPECT_EQ(buf[0], 7);
    VirtualFree(released, 0, MEM_RELEASE);
    EXPECT_FALSE(TryRead(released, buf, 4, nullptr));

    auto* two = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x2000, MEM_COMMIT, PAGE_READWRITE));
    ASSERT_NE(two, nullptr);
    VirtualFree(two + 0x1000, 0x1000, MEM_DECOMMIT);
    EXPECT_TRUE(TryRead(two + 0xFFC, buf, 4, nullptr));   // ends exactly at the decommitted page
    EXPECT_FALSE(TryRead(two + 0xFFD, buf, 4, nullptr));  // one byte into it
    EXPECT_FALSE(TryRead(two + 0x1000, buf, 4, nullptr));
    TTryReadSnapshot snap = StartTryRead();
    EXPECT_TRUE(TryRead(two + 0xFFC, buf, 4, &snap));
    EXPECT_FALSE(TryRead(two + 0xFFD, buf, 4, &snap));
    EXPECT_FALSE(TryRead(two + 0x1000, buf, 4, &snap));
    VirtualFree(two, 0, MEM_RELEASE);
}

// Ranges across the border of two areas, with and without a snapshot.
TEST(TryRead, RangeStraddlingAreas) {
    auto* base = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x4000, MEM_RESERVE, PAGE_NOACCESS));
    ASSERT_NE(base, nullptr);
    VirtualAlloc(base, 0x1000, MEM_COMMIT, PAGE_READWRITE);
    VirtualAlloc(base + 0x1000, 0x1000, MEM_COMMIT, PAGE_READWRITE);
    VirtualAlloc(base + 0x2000, 0x1000, MEM_COMMIT, PAGE_NOACCESS);
    for (int i = 0; i < 0x2000; ++i)
        base[i] = static_cast<uint8_t>(i);
    DWORD old;
    VirtualProtect(base + 0x1000, 0x1000, PAGE_READONLY, &old);  // two readable pages, different protections
    TTryReadSnapshot snap = StartTryRead();
    const TTryReadSnapshot* const snapshots[] = {nullptr, &snap};
    for (const TTryReadSnapshot* s : snapshots) {
        uint8_t buf[8] = {};
        EXPECT_TRUE(TryRead(base + 0xFFC, buf, 8, s));  // read-write into read-only: readable throughout
        EXPECT_EQ(buf[0], 0xFC);
        EXPECT_EQ(buf[7], 0x03);
        memset(buf, 0xEE, sizeof buf);
        EXPECT_FALSE(TryRead(base + 0x1FFC, buf, 8, s));  // read-only into no-access
        EXPECT_FALSE(TryRead(base + 0x1FFF, buf, 2, s));  // by a single byte
        EXPECT_TRUE(TryRead(base + 0x1FF8, buf, 8, s));   // up to the last readable byte
        EXPECT_FALSE(TryRead(base + 0x2FFC, buf, 8, s));  // no-access into reserved
    }
    // The reader changed no protection on the way.
    EXPECT_EQ(Protection(base), static_cast<DWORD>(PAGE_READWRITE));
    EXPECT_EQ(Protection(base + 0x1000), static_cast<DWORD>(PAGE_READONLY));
    EXPECT_EQ(Protection(base + 0x2000), static_cast<DWORD>(PAGE_NOACCESS));
    // A range that wraps around the end of the address space.
    uint8_t buf[0x20];
    EXPECT_FALSE(TryRead(reinterpret_cast<void*>(static_cast<uintptr_t>(0xFFFFFFF0u)), buf, 0x20, nullptr));
    EXPECT_FALSE(TryRead(reinterpret_cast<void*>(static_cast<uintptr_t>(0xFFFFFFF0u)), buf, 0x20, &snap));
    VirtualFree(base, 0, MEM_RELEASE);
}

// A guard page is reported unreadable and keeps its guard, with a snapshot too; a range into it as well.
TEST(TryRead, GuardPageWithSnapshot) {
    Pages pages;
    TTryReadSnapshot snap = StartTryRead();
    uint8_t buf[8];
    EXPECT_FALSE(TryRead(pages.base + 0x1000, buf, 4, &snap));
    EXPECT_FALSE(TryRead(pages.base + 0xFFC, buf, 8, &snap));
    EXPECT_NE(Protection(pages.base + 0x1000) & PAGE_GUARD, 0u);
}

TEST(TryRead, MagicIsZeroOnNt) {
    EXPECT_EQ(Magic(), 0u);
    EXPECT_FALSE(Magic95());
}

}  // namespace

// When execute-only memory must be made readable, only that part changes protection, and each part
// gets its own protection back.
TEST(TryRead, ExecuteOnlyPartKeepsNeighbourProtection) {
    SYSTEM_INFO si;
    GetSystemInfo(&si);
    const DWORD page = si.dwPageSize;
    auto* block = static_cast<uint8_t*>(VirtualAlloc(nullptr, 2 * page, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
    ASSERT_NE(block, nullptr);
    for (DWORD i = 0; i < 2 * page; ++i) block[i] = static_cast<uint8_t>(i * 7);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(block, page, PAGE_EXECUTE, &old));
    SetDirectExecuteOnlyCopy(false);
    std::vector<uint8_t> out(32);
    const bool ok = TryRead(block + page - 16, out.data(), 32, nullptr);
    SetDirectExecuteOnlyCopy(true);
    EXPECT_TRUE(ok);
    for (DWORD i = 0; i < 32; ++i) EXPECT_EQ(out[i], static_cast<uint8_t>((page - 16 + i) * 7)) << i;
    MEMORY_BASIC_INFORMATION mbi;
    VirtualQuery(block, &mbi, sizeof mbi);
    EXPECT_EQ(mbi.Protect, static_cast<DWORD>(PAGE_EXECUTE));
    VirtualQuery(block + page, &mbi, sizeof mbi);
    EXPECT_EQ(mbi.Protect, static_cast<DWORD>(PAGE_READWRITE));
    VirtualFree(block, 0, MEM_RELEASE);
}

// Without a snapshot the reader keeps the last readable region it asked about. A protection changed between two
// decodes inside that region is seen by the second decode: three prefixes at the end of the first page, a nop at
// the start of the second; the first decode (at the start of the block) makes the reader ask about the region.
TEST(TryRead, ProtectionChangeBetweenDecodes) {
    struct Case {
        DWORD before;  // second page's protection at the first decode
        DWORD after;   // ... and at the second
        uint32_t length;
        bool valid;
    };
    const Case cases[] = {
        {PAGE_EXECUTE_READWRITE, PAGE_NOACCESS, 3, false},  // the region shrank: only the prefixes are left
        {PAGE_EXECUTE_READWRITE, PAGE_READONLY, 4, true},   // still readable
        {PAGE_NOACCESS, PAGE_EXECUTE_READWRITE, 4, true},   // an unreadable answer is not kept
    };
    for (const Case& c : cases) {
        auto* block =
            static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x2000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
        ASSERT_NE(block, nullptr);
        memset(block, 0x90, 0x2000);
        memset(block + 0xFFD, 0x66, 3);
        DWORD old;
        ASSERT_TRUE(VirtualProtect(block + 0x1000, 0x1000, c.before, &old));
        const TCodeInfo first = ParseCode(block);
        EXPECT_TRUE(first.IsValid);
        const TCodeInfo before = ParseCode(block + 0xFFD);
        EXPECT_EQ(reinterpret_cast<uint8_t*>(before.Next) - (block + 0xFFD), c.before == PAGE_NOACCESS ? 3 : 4);
        ASSERT_TRUE(VirtualProtect(block + 0x1000, 0x1000, c.after, &old));
        const TCodeInfo after = ParseCode(block + 0xFFD);
        EXPECT_EQ(static_cast<uint32_t>(reinterpret_cast<uint8_t*>(after.Next) - (block + 0xFFD)), c.length)
            << c.before << " -> " << c.after;
        EXPECT_EQ(after.IsValid, c.valid) << c.before << " -> " << c.after;
        uint8_t buf[8];
        EXPECT_EQ(TryRead(block + 0xFFC, buf, 8, nullptr), c.after != PAGE_NOACCESS);
        EXPECT_TRUE(TryRead(block + 0xFF8, buf, 8, nullptr));
        VirtualFree(block, 0, MEM_RELEASE);
    }
}

// With a snapshot the readability comes from the snapshot alone: memory that became readable after it was taken
// stays unreadable for the decoder, memory that went away is still caught by the guarded copy.
TEST(TryRead, DecodeTakesReadabilityFromTheSnapshot) {
    auto* block = static_cast<uint8_t*>(VirtualAlloc(nullptr, 0x2000, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE));
    ASSERT_NE(block, nullptr);
    memset(block, 0x90, 0x2000);
    memset(block + 0xFFD, 0x66, 3);
    DWORD old;
    ASSERT_TRUE(VirtualProtect(block + 0x1000, 0x1000, PAGE_NOACCESS, &old));
    TTryReadSnapshot snap = StartTryRead();
    ASSERT_TRUE(VirtualProtect(block + 0x1000, 0x1000, PAGE_EXECUTE_READWRITE, &old));
    TCodeInfo info = ParseCode_(block + 0xFFD, &snap);
    EXPECT_EQ(reinterpret_cast<uint8_t*>(info.Next) - (block + 0xFFD), 3);
    EXPECT_FALSE(info.IsValid);
    info = ParseCode_(block + 0x1000, &snap);
    EXPECT_EQ(info.Next, info.This);
    info = ParseCode(block + 0xFFD);  // without the snapshot: the system's answer
    EXPECT_EQ(reinterpret_cast<uint8_t*>(info.Next) - (block + 0xFFD), 4);
    VirtualFree(block, 0, MEM_RELEASE);
    info = ParseCode_(block, &snap);
    EXPECT_EQ(info.Next, info.This);
}
