/*
 * Finds a resource's bytes inside a loaded module or data-file mapping by walking the PE resource
 * directory directly: type, then name, then language. TImageView turns RVAs into pointers. For a
 * flat data-file view it goes through the section table, and it refuses ranges that lie outside
 * the image or that readable_ rejects. TResourceTree reads directories, entries and names through
 * that view and keeps each read within the resource data directory's own extent. FindImageResource
 * chains the three lookups and returns a pointer into the module's memory with its size, and
 * ResToStr copies those bytes into a std::string.
 */
#include "zunExcept/support/zunTools.h"

#include <cstring>
#include <string>
#include <vector>

#include "zunExcept/support/zunToolsInternal.h"

using namespace zunToolsDetail;

namespace {

constexpr WORD CMaxSections = 96;  // the loader's limit

// A module's image in memory, every read bounded by its size and checked readable. A module loaded as a data file
// (handle with the low bit set) is a flat view of the file; its RVAs go through the section table.
class TImageView {
  public:
    // Open must succeed before At or Read is used. On a mapped image the section table is never
    // read, because RVAs serve directly as offsets from the base.
    bool Open(HMODULE module) {
        const uintptr_t handle = reinterpret_cast<uintptr_t>(module);
        // Both low bits of the handle are cleared to get the base, and bit 0 alone decides the
        // flat case. For example, handle 0x10000001 gives base 0x10000000 with flat_ set.
        flat_ = (handle & 1) != 0;
        base_ = reinterpret_cast<const uint8_t*>(handle & ~uintptr_t{3});
        nt_ = GetImageNtHeaders(reinterpret_cast<HMODULE>(const_cast<uint8_t*>(base_)));
        if (!nt_)
            return false;
        // A flat view has no SizeOfImage extent in memory, so its size is measured from the
        // committed regions of its allocation. A mapped image uses SizeOfImage, and a zero there
        // makes Open fail.
        size_ = flat_ ? ViewExtent() : GetSizeOfImage(nt_);
        if (!flat_)
            return size_ != 0;
        sectionCount_ = nt_->FileHeader.NumberOfSections;
        sections_ = reinterpret_cast<const IMAGE_SECTION_HEADER*>(
            reinterpret_cast<const uint8_t*>(&nt_->OptionalHeader) + nt_->FileHeader.SizeOfOptionalHeader);
        // headersSize_ bounds the RVAs that FileOffset maps one-to-one, since the headers sit at
        // the same offset in the file and in memory. The value is read through the 64-bit layout
        // when Is64 reports a 64-bit image.
        headersSize_ = Is64(nt_) ? reinterpret_cast<const TImageNtHeaders64*>(nt_)->OptionalHeader.SizeOfHeaders
                                 : nt_->OptionalHeader.SizeOfHeaders;
        // Capping the count also bounds the header-table check to at most 96 × 40 = 3840 bytes.
        return sectionCount_ <= CMaxSections &&
               readable_.Check(sections_, sectionCount_ * static_cast<uint32_t>(sizeof(IMAGE_SECTION_HEADER)));
    }
    const TImageNtHeaders32* Headers() const { return nt_; }
    // [rva, rva + n) inside the image and readable, else nil.
    const uint8_t* At(DWORD rva, DWORD n) {
        // The offset is held in 64 bits so rva + n cannot wrap. For example, rva 0xFFFFFFF0 with n
        // 0x20 gives 0x100000010, which fails the size check instead of wrapping to 0x10.
        uint64_t offset = rva;
        if (flat_ && !FileOffset(rva, n, offset))
            return nullptr;
        if (offset + n > size_ || !readable_.Check(base_ + offset, n))
            return nullptr;
        return base_ + offset;
    }
    template <typename T>
    bool Read(DWORD rva, T& out) {
        // The value is copied rather than cast, so T need not be aligned in the image. out is left
        // untouched on failure.
        const uint8_t* p = At(rva, sizeof(T));
        if (p)
            std::memcpy(&out, p, sizeof(T));
        return p != nullptr;
    }

  private:
    // The extent of the view: its regions from the base on.
    DWORD ViewExtent() const {
        // Sums consecutive VirtualQuery regions while they are committed and share the base's
        // allocation. The total is capped at 0xFFFFFFFF so it fits the DWORD result.
        uint64_t end = reinterpret_cast<uintptr_t>(base_);
        for (;;) {
            MEMORY_BASIC_INFORMATION mbi{};
            // A zero RegionSize would stop end from advancing, so it ends the walk just as a
            // foreign or uncommitted region does.
            if (VirtualQuery(reinterpret_cast<const void*>(static_cast<uintptr_t>(end)), &mbi, sizeof mbi) !=
                    sizeof mbi ||
                mbi.AllocationBase != base_ || mbi.State != MEM_COMMIT || !mbi.RegionSize)
                break;
            end += mbi.RegionSize;
            if (end - reinterpret_cast<uintptr_t>(base_) >= 0xFFFFFFFFu)
                break;
        }
        return static_cast<DWORD>(std::min<uint64_t>(end - reinterpret_cast<uintptr_t>(base_), 0xFFFFFFFFu));
    }
    // A range lying wholly inside the headers maps to itself. Otherwise the first section whose
    // raw data covers the whole range is used. A range that straddles a section's end, or falls in
    // the virtual-only tail past SizeOfRawData, is not found.
    bool FileOffset(DWORD rva, DWORD n, uint64_t& offset) const {
        if (uint64_t{rva} + n <= headersSize_) {
            offset = rva;
            return true;
        }
        for (WORD i = 0; i < sectionCount_; ++i) {
            const IMAGE_SECTION_HEADER& s = sections_[i];
            if (rva >= s.VirtualAddress && uint64_t{rva} + n <= uint64_t{s.VirtualAddress} + s.SizeOfRawData) {
                // For a section at VirtualAddress 0x2000 with PointerToRawData 0x600, rva 0x2010
                // maps to file offset 0x610.
                offset = uint64_t{s.PointerToRawData} + (rva - s.VirtualAddress);
                return true;
            }
        }
        return false;
    }

    const uint8_t* base_ = nullptr;
    const TImageNtHeaders32* nt_ = nullptr;
    uint64_t size_ = 0;
    bool flat_ = false;
    const IMAGE_SECTION_HEADER* sections_ = nullptr;
    WORD sectionCount_ = 0;
    DWORD headersSize_ = 0;
    TReadable readable_;
};

// A resource key: an identifier (an integer resource or "#123"), or a name matched as the system does (the given
// name upper-cased, the stored one as it is).
struct TResKey {
    const wchar_t* name = nullptr;
    WORD id = 0;
    explicit TResKey(const wchar_t* key) {
        if (IS_INTRESOURCE(key)) {
            // An integer resource carries its identifier in the pointer's low word.
            id = LOWORD(reinterpret_cast<uintptr_t>(key));
        } else if (key[0] == L'#') {
            DWORD v = 0;
            // Digits are read up to the first non-digit, and reading stops once the value passes
            // 0xFFFF; the result is then cut to 16 bits. So "#123" gives id 123, and a bare "#"
            // gives id 0.
            for (const wchar_t* p = key + 1; *p >= L'0' && *p <= L'9' && v <= 0xFFFF; ++p)
                v = v * 10 + static_cast<DWORD>(*p - L'0');
            id = static_cast<WORD>(v);
        } else {
            // Only the pointer is kept, so the string must outlive the key.
            name = key;
        }
    }
};

// The resource directory, walked within its own bounds: every directory, entry, name and data record must lie
// inside [root, root + size) of the image.
class TResourceTree {
  public:
    // Offsets given to Find, FindLanguage and Read are relative to the resource root, as are the
    // OffsetToData values of directory entries. That is why a found entry's offset, with its
    // subdirectory bit cleared, can be passed straight back in.
    TResourceTree(TImageView& view, DWORD root, DWORD size) : view_(view), root_(root), size_(size) {}

    // The entry of the directory at `dir` (relative to the root) that matches the key; its OffsetToData.
    bool Find(DWORD dir, const TResKey& key, DWORD& target) {
        DWORD first, count;
        if (!Entries(dir, first, count))
            return false;
        for (DWORD i = 0; i < count; ++i) {
            IMAGE_RESOURCE_DIRECTORY_ENTRY e;
            if (!Entry(first, i, e))
                return false;
            // A string key is compared only against named entries, through NameEquals, and an
            // identifier only against ID entries. The first match in directory order wins, and its
            // OffsetToData is returned with any subdirectory bit still set.
            if (key.name ? e.NameIsString && NameEquals(e.NameOffset, key.name) : !e.NameIsString && e.Id == key.id) {
                target = e.OffsetToData;
                return true;
            }
        }
        return false;
    }
    // The language entry: neutral, then the user's language, then US English, then the first one.
    bool FindLanguage(DWORD dir, DWORD& target) {
        const WORD preferred[] = {0, GetUserDefaultLangID(), 0x409};
        // Each preferred language is an integer key, so a user language of 0 or 0x409 simply
        // repeats a lookup.
        for (WORD lang : preferred)
            if (Find(dir, TResKey(MAKEINTRESOURCEW(lang)), target))
                return true;
        DWORD first, count;
        IMAGE_RESOURCE_DIRECTORY_ENTRY e;
        if (!Entries(dir, first, count) || !count || !Entry(first, 0, e))
            return false;
        target = e.OffsetToData;
        return true;
    }
    bool Read(DWORD offset, DWORD n, const uint8_t*& p) {
        // The range must first fit the resource directory's size and then pass At's image and
        // readability checks. A record that lies inside the image but past the directory's end is
        // therefore refused.
        p = uint64_t{offset} + n <= size_ ? view_.At(root_ + offset, n) : nullptr;
        return p != nullptr;
    }

  private:
    bool Entries(DWORD dir, DWORD& first, DWORD& count) {
        const uint8_t* p;
        if (!Read(dir, sizeof(IMAGE_RESOURCE_DIRECTORY), p))
            return false;
        IMAGE_RESOURCE_DIRECTORY d;
        std::memcpy(&d, p, sizeof d);
        first = dir + sizeof d;
        count = DWORD{d.NumberOfNamedEntries} + d.NumberOfIdEntries;
        // Entries follow the 16-byte directory header, 8 bytes apiece, and the whole array must
        // fit before any entry is read. For example, dir 0 with 3 entries needs 16 + 24 = 40
        // bytes.
        return uint64_t{first} + 8ull * count <= size_;
    }
    bool Entry(DWORD first, DWORD i, IMAGE_RESOURCE_DIRECTORY_ENTRY& e) {
        const uint8_t* p;
        if (!Read(first + 8 * i, sizeof e, p))
            return false;
        std::memcpy(&e, p, sizeof e);
        return true;
    }
    // A stored name is a WORD length followed by that many UTF-16 units with no terminator. Only
    // the given name's a–z are upper-cased, so a stored name containing lowercase ASCII letters
    // cannot match.
    bool NameEquals(DWORD offset, const wchar_t* key) {
        const uint8_t* p;
        WORD len;
        if (!Read(offset, 2, p))
            return false;
        std::memcpy(&len, p, 2);
        if (wcslen(key) != len || !Read(offset + 2, 2u * len, p))
            return false;
        for (WORD i = 0; i < len; ++i) {
            wchar_t stored, given = key[i];
            std::memcpy(&stored, p + 2 * i, 2);
            if (given >= L'a' && given <= L'z')
                given = static_cast<wchar_t>(given - L'a' + L'A');
            if (stored != given)
                return false;
        }
        return true;
    }

    TImageView& view_;
    DWORD root_, size_;
};

}  // namespace

// Both outputs are cleared first, so a false return leaves data null and size 0. On success data
// points into the module's memory; nothing is copied.
bool FindImageResource(HMODULE module, const wchar_t* resType, const wchar_t* resName, const void*& data, DWORD& size) {
    data = nullptr;
    size = 0;
    if (!module || !resType || !resName)
        return false;
    TImageView view;
    IMAGE_DATA_DIRECTORY dir;
    if (!view.Open(module) || !DataDirectory(view.Headers(), IMAGE_DIRECTORY_ENTRY_RESOURCE, dir))
        return false;
    TResourceTree tree(view, dir.VirtualAddress, dir.Size);
    constexpr DWORD CSubdirectory = IMAGE_RESOURCE_DATA_IS_DIRECTORY;
    DWORD typeDir, nameDir, leaf;
    // The type and name levels must lead to subdirectories, and the language level must lead to a
    // data entry. Each offset has its flag bit stripped before it is used as a root-relative
    // directory offset.
    if (!tree.Find(0, TResKey(resType), typeDir) || !(typeDir & CSubdirectory) ||
        !tree.Find(typeDir & ~CSubdirectory, TResKey(resName), nameDir) || !(nameDir & CSubdirectory) ||
        !tree.FindLanguage(nameDir & ~CSubdirectory, leaf) || (leaf & CSubdirectory))
        return false;
    const uint8_t* p;
    IMAGE_RESOURCE_DATA_ENTRY entry;
    if (!tree.Read(leaf, sizeof entry, p))
        return false;
    std::memcpy(&entry, p, sizeof entry);
    if (entry.Size > CMaxResourceSize)
        return false;
    // The data entry's OffsetToData is an RVA rather than root-relative, so it goes straight to
    // the view and is bounded by the image instead of the resource directory.
    const uint8_t* bytes = view.At(entry.OffsetToData, entry.Size);
    if (!bytes)
        return false;
    data = bytes;
    size = entry.Size;
    return true;
}

// An empty string comes back for a missing resource, an empty one, or a failed allocation alike.
// The bytes are copied as they are, zeros included.
std::string ResToStr(HMODULE module, const wchar_t* resType, const wchar_t* resName) {
    const void* data;
    DWORD size;
    if (!FindImageResource(module, resType, resName, data, size) || !size)
        return {};
    try {
        return std::string(static_cast<const char*>(data), size);
    } catch (...) {
        return {};
    }
}
