/*
 * Fills and searches the segment, public and line tables of a symbol map. Each source adds entries
 * through Segment_NewItem, Public_NewItem and Line_NewItem, then sorts them and tidies the
 * segments with OptimizeSegments and StretchLastCodeSegment. FindSegmentIndex needs the segments
 * sorted by SegmentLess, because its clamped binary search relies on code before data and on
 * rising starts. FSLastAdded holds, per kind, the index of the segment added last, and every
 * insert, sort or merge remaps it so the td32 rules keep extending the right entry. When an
 * allocation fails, the entry being added is dropped instead of raising.
 */
#include "zunExcept/inspect/zunMapFileItems.h"

#include <algorithm>
#include <numeric>

#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

namespace {

// Keeps only the low 32 bits of a pointer; every comparison of addresses in the tables uses this
// value.
uint32_t Addr(const void* p) {
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p));
}

void* Ptr(uint32_t a) {
    return reinterpret_cast<void*>(static_cast<uintptr_t>(a));
}

// End of a segment, computed wide so that a segment reaching the top of the address space does not wrap.
uint64_t SegEnd(const TMfSegment& s) {
    return static_cast<uint64_t>(Addr(s.StartAddress)) + s.Length;
}

// Code before data, each by start, the longer first at equal starts.
bool SegmentLess(const TMfSegment& a, const TMfSegment& b) {
    // Answers true when only a is code, so every code segment sorts before every data segment.
    if (a.Code != b.Code)
        return a.Code;
    if (a.StartAddress != b.StartAddress)
        return Addr(a.StartAddress) < Addr(b.StartAddress);
    return a.Length > b.Length;
}

bool EndsWithText(const std::wstring& s, const wchar_t* tail) {
    const size_t n = wcslen(tail);
    // A text shorter than the tail answers false, so substr never starts before the beginning.
    return s.size() >= n && IsTextEqual(s.substr(s.size() - n), tail);
}

// The compiler's generated helpers: "@$x" + one character + "$" + at least one more.
bool IsGeneratedName(const std::wstring& name) {
    return name.size() >= 6 && name[0] == L'@' && name[1] == L'$' && name[2] == L'x' && name[4] == L'$';
}

// Sorts items by less in place; returns the permutation new index -> old index (empty when already in order).
// Only the permutation is extra (4 bytes an item): the items are moved along its cycles, not copied.
template <class T, class Less>
std::vector<int> SortWithMap(std::vector<T>& items, Less less) {
    std::vector<int> order;
    // An already sorted vector costs one pass and no allocation; callers read the empty result as
    // nothing moved.
    if (std::is_sorted(items.begin(), items.end(), less))
        return order;
    order.resize(items.size());
    std::iota(order.begin(), order.end(), 0);
    // Indices are sorted rather than items, so order[new] is the old position that callers use to
    // remap indices they stored.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return less(items[a], items[b]); });
    std::vector<bool> placed(items.size());
    // Each cycle of the permutation is followed once: the item at the cycle's start is held, each
    // slot takes the item from the old index that order names, and the held item fills the last
    // slot. Example: items c, a, b give order 1, 2, 0; slot 0 takes a, slot 1 takes b, slot 2 gets
    // the held c.
    for (size_t start = 0; start < items.size(); ++start) {
        if (placed[start])
            continue;
        T held = std::move(items[start]);
        size_t at = start;
        for (;;) {
            placed[at] = true;
            const size_t from = static_cast<size_t>(order[at]);
            if (from == start) {
                items[at] = std::move(held);
                break;
            }
            items[at] = std::move(items[from]);
            at = from;
        }
    }
    return order;
}

}  // namespace

void TMapFileItems::StripUnitExtension(std::wstring& unit) {
    // Only these two extensions are removed; a name such as "Unit.cpp" stays as it is.
    if (EndsWithText(unit, L".dpr") || EndsWithText(unit, L".pas"))
        unit.resize(unit.size() - 4);
}

void TMapFileItems::InsertSegment(const TMfSegment& segment, bool sort) {
    // Reserving first means the insert below cannot reallocate and throw; when memory runs out the
    // segment is simply not added.
    if (!Grow(FSItems))
        return;
    // Unsorted inserts append; sorted ones go after any equal entries, found by upper_bound under
    // SegmentLess.
    size_t pos = FSItems.size();
    if (sort)
        pos = static_cast<size_t>(std::upper_bound(FSItems.begin(), FSItems.end(), segment, SegmentLess) -
                                  FSItems.begin());
    FSItems.insert(FSItems.begin() + static_cast<ptrdiff_t>(pos), segment);  // capacity reserved: no throw
    const int other = segment.Code ? 0 : 1;
    // The insert shifts every entry from pos onward by one, so the other kind's remembered index
    // moves with its entry; the own kind's index is simply replaced by pos.
    if (FSLastAdded[other] >= static_cast<int32_t>(pos))
        ++FSLastAdded[other];
    FSLastAdded[segment.Code ? 1 : 0] = static_cast<int32_t>(pos);
}

void TMapFileItems::Segment_NewItem(bool code,
                                    bool addBase,
                                    uint32_t startAddress,
                                    uint32_t length,
                                    const std::wstring& unit,
                                    bool td32,
                                    bool sort) {
    // With FCodeOnly, a data segment is refused before any work is done.
    if (!code && FCodeOnly)
        return;
    try {
        std::wstring name = unit;
        StripUnitExtension(name);
        if (addBase)
            startAddress += code ? FBaseOfCode : FBaseOfData;
        const int32_t last = FSLastAdded[code ? 1 : 0];
        // td32 merge: the last added segment of the same kind absorbs the new range when its unit
        // matches (after extension stripping) and the new start lies between its start and two
        // bytes past its end. Example: start 0x1000 with length 0x10, then a new start 0x1012 with
        // length 8, gives length 0x1A.
        if (td32 && last >= 0 && static_cast<size_t>(last) < FSItems.size()) {
            TMfSegment& s = FSItems[last];
            if (s.Code == code && s.Unit_ == name && startAddress >= Addr(s.StartAddress) &&
                startAddress <= SegEnd(s) + 2) {
                const uint64_t end = std::max<uint64_t>(SegEnd(s), static_cast<uint64_t>(startAddress) + length);
                // The merged length is clamped to 32 bits, so a range ending near the top of the
                // address space cannot wrap.
                s.Length = static_cast<uint32_t>(std::min<uint64_t>(end - Addr(s.StartAddress), 0xFFFFFFFFu));
                return;
            }
        }
        // New segments start without line information.
        TMfSegment segment{true, code, Ptr(startAddress), length, std::move(name), false};
        InsertSegment(segment, sort);
    } catch (...) {
        // out of memory: the segment is dropped
    }
}

void TMapFileItems::Public_NewItem(bool code, const std::wstring& name, uint32_t address, bool td32) {
    if (!code && FCodeOnly)
        return;
    try {
        if (IsGeneratedName(name))
            return;
        std::wstring routine = name, unit;
        // Names starting with "@" go to UnmangleW, which also receives unit; other names only have
        // their "::" separators turned into dots and leave unit empty.
        if (!routine.empty() && routine[0] == L'@') {
            UnmangleW(routine, unit);
        } else {
            // Same as the unmangler for plain names, without its round trip through the ANSI code page.
            ReplaceStr(routine, L"::", L".");
        }
        // A leading "@@" that is still present after this step is dropped.
        if (routine.size() >= 2 && routine[0] == L'@' && routine[1] == L'@')
            routine.erase(0, 2);
        address += code ? FBaseOfCode : FBaseOfData;
        const int kind = code ? 1 : 0;

        // td32 sources: the last added segment of the kind is stretched to reach address + 1, but
        // never past the start of the following entry of the same kind; a segment that already
        // starts at address is left alone.
        if (td32) {
            const int32_t last = FSLastAdded[kind];
            bool lastHasUnit = false, startsHere = false;
            if (last >= 0 && static_cast<size_t>(last) < FSItems.size()) {
                TMfSegment& s = FSItems[last];
                lastHasUnit = s.Unit_ == unit;
                startsHere = Addr(s.StartAddress) == address;
                if (!startsHere && SegEnd(s) <= address) {
                    // stretch to hold the public, not into the next segment of the kind
                    uint64_t end = static_cast<uint64_t>(address) + 1;
                    if (static_cast<size_t>(last) + 1 < FSItems.size() && FSItems[last + 1].Code == code)
                        end = std::min<uint64_t>(end, Addr(FSItems[last + 1].StartAddress));
                    if (end > SegEnd(s))
                        s.Length = static_cast<uint32_t>(end - Addr(s.StartAddress));
                }
            }
            // When no segment holds the address yet and the public names a unit other than the
            // last segment's, a one-byte sorted segment for that unit is added; the address is
            // already absolute here, hence addBase false.
            if (!startsHere && FindSegmentIndex(code, Ptr(address)) < 0 && !unit.empty() && !lastHasUnit)
                Segment_NewItem(code, false, address, 1, unit, true, true);
        }
        const int seg = FindSegmentIndex(code, Ptr(address));
        if (seg >= 0) {
            const std::wstring& segUnit = FSItems[seg].Unit_;
            // Inside a segment, a routine written with the segment's unit prefix loses it, and a
            // routine named like the unit becomes "initialization"; a public unit that differs
            // from the segment's is then put in front. Example: segment unit Foo and routine
            // Foo.Bar give Bar; with public unit Baz they give Baz.Bar.
            if (!segUnit.empty()) {
                if (routine.size() > segUnit.size() && routine.compare(0, segUnit.size(), segUnit) == 0 &&
                    routine[segUnit.size()] == L'.')
                    routine.erase(0, segUnit.size() + 1);
                else if (routine == segUnit)
                    routine = L"initialization";
            }
            if (!unit.empty() && !IsTextEqual(unit, segUnit))
                routine = unit + L"." + routine;
        } else if (!unit.empty()) {
            routine = unit + L"." + routine;
        }
        // Publics stay in insertion order until SortPublics.
        if (!Grow(FPItems))
            return;
        FPItems.push_back(TMfPublic{true, code, std::move(routine), Ptr(address)});
    } catch (...) {
        // out of memory: the public is dropped
    }
}

void TMapFileItems::Line_NewItem(int32_t line, void* address, bool mustBeHigherThanLast) {
    // The new address is compared only with the last appended line, so in this mode the stored
    // addresses strictly increase.
    if (mustBeHigherThanLast && !FLItems.empty() && Addr(address) <= Addr(FLItems.back().Address))
        return;
    if (!Grow(FLItems))
        return;
    FLItems.push_back(TMfLine{line, address});
}

void TMapFileItems::SortSegments() {
    try {
        // The permutation maps new index to old, so each remembered index is looked up in it by a
        // linear search; an index not found becomes -1.
        const std::vector<int> order = SortWithMap(FSItems, SegmentLess);
        if (order.empty())
            return;
        for (int32_t& last : FSLastAdded) {
            if (last < 0)
                continue;
            const auto it = std::find(order.begin(), order.end(), last);
            last = it == order.end() ? -1 : static_cast<int32_t>(it - order.begin());
        }
    } catch (...) {
        // out of memory: left as it was
    }
}

void TMapFileItems::SortPublics() {
    try {
        // Publics are sorted by truncated address only; the permutation is discarded because no
        // indices into the publics are stored.
        SortWithMap(FPItems, [](const TMfPublic& a, const TMfPublic& b) { return Addr(a.Address) < Addr(b.Address); });
    } catch (...) {
    }
}

void TMapFileItems::SortLines() {
    try {
        SortWithMap(FLItems, [](const TMfLine& a, const TMfLine& b) { return Addr(a.Address) < Addr(b.Address); });
    } catch (...) {
    }
}

void TMapFileItems::OptimizeSegments(bool weak) {
    // One pass: FSItems[w] is the segment being tidied, FSItems[r] its successor. A successor either takes the
    // place of a dropped segment, is merged into it, or becomes the next one kept. The last-added indices follow
    // the entry that takes their place or absorbs them.
    const size_t n = FSItems.size();
    if (n < 2)
        return;
    // These are copies because the loop below must compare against the indices as they were before
    // any entry moved.
    int32_t last[2] = {FSLastAdded[0], FSLastAdded[1]};
    size_t w = 0;
    for (size_t r = 1; r < n; ++r) {
        TMfSegment& s = FSItems[w];
        TMfSegment& next = FSItems[r];
        bool keepNext = true;
        if (s.Code == next.Code) {
            // A zero-length segment, or one sharing its start with its successor, is replaced; at
            // equal starts that successor is, after SortSegments, the shorter one.
            if (s.Length == 0 || s.StartAddress == next.StartAddress) {
                s = std::move(next);  // replaced by its successor
                keepNext = false;
            } else {
                // Non-weak: the length becomes exactly the distance to the successor, growing or
                // shrinking it; weak: it only shrinks where it overlaps. Example: 0x1000 with
                // length 0x10 before 0x1020 becomes length 0x20 when not weak and stays 0x10 when
                // weak.
                const uint32_t gap = Addr(next.StartAddress) - Addr(s.StartAddress);
                if (!weak || s.Length > gap)
                    s.Length = gap;
                // With the same unit, the successor is absorbed: the end becomes the later of the
                // two ends, and line information is kept if either had it.
                if (s.Unit_ == next.Unit_) {
                    const uint64_t end = std::max(SegEnd(s), SegEnd(next));
                    s.Length = static_cast<uint32_t>(std::min<uint64_t>(end - Addr(s.StartAddress), 0xFFFFFFFFu));
                    s.LineNumbers = s.LineNumbers || next.LineNumbers;
                    keepNext = false;
                }
            }
        }
        // Kept successors move down to close the gap left by absorbed or replaced entries.
        if (keepNext && ++w != r)
            FSItems[w] = std::move(next);
        for (int k = 0; k < 2; ++k)
            if (FSLastAdded[k] == static_cast<int32_t>(r))
                last[k] = static_cast<int32_t>(w);
    }
    // This only shrinks the vector, so no reallocation happens here.
    FSItems.resize(w + 1);
    FSLastAdded[0] = last[0];
    FSLastAdded[1] = last[1];
}

void TMapFileItems::StretchLastCodeSegment() {
    // The scan runs from the end because code entries sort first; after sorting, the first code
    // entry met is the one with the highest start.
    for (size_t i = FSItems.size(); i-- > 0;) {
        if (FSItems[i].Code) {
            // With FTopOfCode 0, or not above the start, nothing changes; otherwise the length is
            // set to reach the top, which may also shorten it.
            if (FTopOfCode > Addr(FSItems[i].StartAddress))
                FSItems[i].Length = FTopOfCode - Addr(FSItems[i].StartAddress);
            return;
        }
    }
}

void TMapFileItems::ResetLastAdded() {
    FSLastAdded[0] = FSLastAdded[1] = -1;
}

int TMapFileItems::FindSegmentIndex(bool code, const void* address) const {
    const uint32_t a = Addr(address);
    // Needs the segments sorted by SegmentLess; a zero-length segment never matches because its
    // end equals its start.
    return MfClampedSearch(static_cast<int>(FSItems.size()), [&](int i) {
        const TMfSegment& s = FSItems[i];
        if (s.Code != code)
            return code ? -1 : 1;  // code entries come first
        if (a < Addr(s.StartAddress))
            return -1;
        if (a >= SegEnd(s))
            return 1;
        return 0;
    });
}

TMfSegment TMapFileItems::FindSegment(bool code, const void* address) const {
    const int i = FindSegmentIndex(code, address);
    if (i < 0)
        return TMfSegment{false, false, nullptr, 0, {}, false};
    // Copying the unit name may throw; that answers an invalid segment, just as a miss does.
    try {
        return FSItems[i];
    } catch (...) {
        return TMfSegment{false, false, nullptr, 0, {}, false};
    }
}
