#pragma once
// The contents of a symbol map: segments (units), publics (routines) and lines of one module, the module's
// ranges, and the routines through which every symbol source fills them. The lookups over a filled map live
// in zunMapFile.h; the readers of the outside formats (zunMapSources.h) see only this part.
// Filling is single-threaded; a filled map is read-only and may be read from any thread.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

// The clamped binary search shared by segments, publics and lines: index := n / 2, step := (index + 2) / 2;
// dir(index) answers < 0 (look left), 0 (found) or > 0 (look right); the index moves by step, clamped to
// [0, n - 1], and step := (step + 1) / 2; after a round with step 1 one more round, then none (-1).
template <class Dir>
int MfClampedSearch(int n, Dir dir) {
    if (n <= 0)
        return -1;
    int index = n / 2;
    int step = (index + 2) / 2;
    bool lastRound = false;
    for (;;) {
        const int d = dir(index);
        if (d == 0)
            return index;
        if (lastRound)
            return -1;
        if (step == 1)
            lastRound = true;
        index += d < 0 ? -step : step;
        if (index < 0)
            index = 0;
        else if (index > n - 1)
            index = n - 1;
        step = (step + 1) / 2;
    }
}

// A unit's stretch of code or data.
struct TMfSegment {
    bool IsValid;
    bool Code;
    void* StartAddress;  // absolute
    uint32_t Length;
    std::wstring Unit_;
    bool LineNumbers;  // the unit has line information
};

// A routine or public symbol.
struct TMfPublic {
    bool IsValid;
    bool Code;
    std::wstring Name;
    void* Address;  // absolute
};

struct TMfLine {
    int32_t Line;
    void* Address;  // absolute
};

// The line record of the system's debug-help library (its SRCCODEINFOW).
struct TSrcCodeInfo {
    DWORD SizeOfStruct;
    void* Key;
    DWORD64 ModBase;
    wchar_t Obj[MAX_PATH + 1];
    wchar_t FileName[MAX_PATH + 1];
    DWORD LineNumber;
    DWORD64 Address;
};

class TMapFileItems {
  public:
    TMapFileItems() = default;
    TMapFileItems(const TMapFileItems&) = delete;
    TMapFileItems& operator=(const TMapFileItems&) = delete;
    virtual ~TMapFileItems() = default;

    // ---- filling (every source) ----
    // Adds a segment. Data is ignored when FCodeOnly. A unit ending in ".dpr"/".pas" (any case) loses it.
    // addBase: startAddress is relative to the code or data base. td32: the segment added last of the same kind
    // with the same unit is extended when the new start lies within its end + 2. sort: inserted in order (code
    // before data, by start, the longer first) and remembered as the last added of its kind.
    void Segment_NewItem(bool code,
                         bool addBase,
                         uint32_t startAddress,
                         uint32_t length,
                         const std::wstring& unit,
                         bool td32,
                         bool sort);
    // Adds a public at FBaseOfCode/FBaseOfData + address (see the unmangling and unit rules in the source).
    void Public_NewItem(bool code, const std::wstring& name, uint32_t address, bool td32);
    // Appends a line at an absolute address; with mustBeHigherThanLast an address not above the last is ignored.
    void Line_NewItem(int32_t line, void* address, bool mustBeHigherThanLast);
    void SortSegments();
    void SortPublics();
    void SortLines();
    // Tidies adjacent segments of one kind (weak: lengths change only where they overlap).
    void OptimizeSegments(bool weak);
    // Stretches the last code segment to FTopOfCode.
    void StretchLastCodeSegment();
    void ResetLastAdded();

    // The segment of the kind that holds address; IsValid false when none.
    TMfSegment FindSegment(bool code, const void* address) const;
    // Its index, -1 when none.
    int FindSegmentIndex(bool code, const void* address) const;

    const std::vector<TMfSegment>& Segments() const { return FSItems; }
    const std::vector<TMfPublic>& Publics() const { return FPItems; }
    const std::vector<TMfLine>& Lines() const { return FLItems; }

    // ---- the module (set before any source is read) ----
    bool FCodeOnly = false;
    void* FEntryPoint = nullptr;
    uint32_t FBaseOfData = 0, FTopOfData = 0;
    uint32_t FHInstance = 0;
    uint32_t FBaseOfCode = 0, FTopOfCode = 0;  // absolute; FTopOfCode exclusive, 0 = unknown
    uint32_t FSecondCodeDistance = 0;          // distance of a second code section from the first (0 = none)
    uint32_t FCorrectBase = 0;                 // relative address of the code section (section-relative sources)
    std::wstring FModuleFileName;
    std::wstring FMapFileName;  // the names of files beside the module are derived from it
    TSrcCodeInfo FLastLineInfo{};

  protected:
    // Room for one more entry: from 16 entries by half the size; false when memory runs out.
    template <class T>
    static bool Grow(std::vector<T>& items) noexcept {
        try {
            if (items.size() == items.capacity())
                items.reserve(items.capacity() < 16 ? 16 : items.capacity() + items.capacity() / 2);
            return true;
        } catch (...) {
            return false;
        }
    }
    void InsertSegment(const TMfSegment& segment, bool sort);
    // A unit name without a ".dpr" or ".pas" extension (any case).
    static void StripUnitExtension(std::wstring& unit);

    std::vector<TMfSegment> FSItems;
    std::vector<TMfPublic> FPItems;
    std::vector<TMfLine> FLItems;
    int32_t FSLastAdded[2] = {-1, -1};  // [0] data, [1] code
};
