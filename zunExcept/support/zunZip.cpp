/*
 * Moves data between a memory buffer, a file handle or a file mapping through raw deflate and
 * inflate, and builds zip archives from files. TChunkReader and TChunkWriter present all three
 * kinds of endpoint as windows of at most CChunkSize bytes. CompressCore and UncompressCore pump
 * zlib between one reader and one writer and keep a CRC register on the uncompressed side. The
 * public entry points wrap the cores so that any exception, including the write error Commit
 * throws, becomes 0. Zip calls WriteArchive, which compresses each file whole in memory through
 * Compress, writes the local headers and data in sequence, and then writes the central directory
 * and the end record.
 */
#include "zunExcept/support/zunZip.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>

#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTypes.h"

namespace {

// Windows 9x reports the high bit of GetVersion set; the file helpers below then use the ANSI API.
bool IsWin9x() {
    return (GetVersion() & 0x80000000u) != 0;
}

// Both null and INVALID_HANDLE_VALUE count as no handle, since the file and mapping APIs fail with
// different values.
bool HasHandle(HANDLE h) {
    return h && h != INVALID_HANDLE_VALUE;
}

// Mapped views must start at a multiple of this value; 64 KiB is used if the system reports 0.
DWORD Granularity() {
    SYSTEM_INFO si{};
    GetSystemInfo(&si);
    return si.dwAllocationGranularity ? si.dwAllocationGranularity : 0x10000;
}

// Owns one view from MapViewOfFile2. Reset unmaps the old view before taking the new one, so a
// window pointer handed out earlier is dead after the next Reset.
struct TViewOwner {
    void* view = nullptr;
    ~TViewOwner() { Reset(); }
    void Reset(void* v = nullptr) {
        if (view)
            UnmapViewOfFile2(view);
        view = v;
    }
};

// Walks a buffer, a mapping or a file in windows of at most CChunkSize bytes.
class TChunkReader {
  public:
    // Only one source is used, by priority: buf, then map, then file. start and len describe the
    // byte range, so end_ is an exclusive bound.
    TChunkReader(HANDLE file, HANDLE map, const void* buf, int64_t start, int64_t len)
        : file_(file), map_(map), buf_(static_cast<const uint8_t*>(buf)), pos_(start), end_(start + len) {}

    // Must run before Next. A buffer or an empty range needs no setup. With a file, the pointer is
    // moved to start once, and later reads follow in sequence into one heap chunk that is
    // allocated without throwing.
    bool Open() {
        if (buf_ || end_ <= pos_)
            return buf_ || HasHandle(map_) || HasHandle(file_);
        if (HasHandle(map_))
            return true;
        if (!HasHandle(file_) || !SetFilePointer2(file_, pos_, FILE_BEGIN))
            return false;
        chunk_.reset(new (std::nothrow) uint8_t[CChunkSize]);
        return chunk_ != nullptr;
    }
    // The next window; n = 0 at the end. False on a read or map failure.
    bool Next(const uint8_t*& p, uint32_t& n) {
        // Example: with 2.5 MiB left, the windows are 1 MiB, 1 MiB and 0.5 MiB, then n = 0.
        n = static_cast<uint32_t>(Min(end_ - pos_, CChunkSize));
        p = nullptr;
        if (n == 0)
            return true;
        if (buf_) {
            p = buf_ + pos_;
        } else if (HasHandle(map_)) {
            // Each mapped window is a fresh view and the previous one is unmapped here, so callers
            // must be done with the last window before they ask for the next.
            view_.Reset(MapViewOfFile2(map_, FILE_MAP_READ, pos_, n));
            if (!view_.view)
                return false;
            p = static_cast<const uint8_t*>(view_.view);
        } else {
            DWORD got = 0;
            // A short read counts as failure, because the caller announced len bytes that must all
            // exist.
            if (!ReadFile(file_, chunk_.get(), n, &got, nullptr) || got != n)
                return false;
            p = chunk_.get();
        }
        pos_ += n;
        return true;
    }
    bool AtEnd() const { return pos_ >= end_; }

  private:
    HANDLE file_, map_;
    const uint8_t* buf_;
    int64_t pos_, end_;
    TViewOwner view_;
    std::unique_ptr<uint8_t[]> chunk_;
};

// Hands out output windows of at most CChunkSize bytes and stores what was written into them.
class TChunkWriter {
  public:
    // The destination priority matches the reader's. When crc is given, it is updated over every
    // committed byte; this is how UncompressCore checksums its output.
    TChunkWriter(HANDLE file, HANDLE map, void* buf, int64_t start, int64_t capacity, uint32_t* crc)
        : file_(file), map_(map), buf_(static_cast<uint8_t*>(buf)), pos_(start), end_(start + capacity), crc_(crc) {}

    // With a file, the pointer is placed at start once; Commit then appends each used window with
    // WriteFile, in order.
    bool Open() {
        if (buf_ || HasHandle(map_))
            return true;
        if (!HasHandle(file_) || !SetFilePointer2(file_, pos_, FILE_BEGIN))
            return false;
        chunk_.reset(new (std::nothrow) uint8_t[CChunkSize]);
        return chunk_ != nullptr;
    }
    // Next window; false when the destination has no room left or a view cannot be made.
    bool Take(Bytef*& p, uInt& n) {
        // A remainder of zero returns false rather than an empty window, and the cores take that
        // as a full destination.
        n = static_cast<uInt>(Min(end_ - pos_, CChunkSize));
        if (n == 0)
            return false;
        if (buf_) {
            area_ = buf_ + pos_;
        } else if (HasHandle(map_)) {
            view_.Reset(MapViewOfFile2(map_, FILE_MAP_WRITE, pos_, n));
            if (!view_.view)
                return false;
            area_ = static_cast<uint8_t*>(view_.view);
        } else {
            // File output is staged in the chunk buffer and is written only on Commit.
            area_ = chunk_.get();
        }
        areaLen_ = n;
        p = area_;
        return true;
    }
    // Stores the first `used` bytes of the current window.
    void Commit(uInt availLeft) {
        if (!area_)
            return;
        // availLeft is zlib's avail_out after the window was handed over; for example, a 1 MiB
        // window with 24 bytes left stores 1048552 bytes.
        const uint32_t used = areaLen_ - availLeft;
        if (crc_ && used)
            *crc_ = UpdateCrc32(*crc_, area_, used);
        // Only the file path copies data out, because buffer and mapped windows were written in
        // place. A failed write throws, and CompressEx and UncompressEx turn that into 0.
        if (used && !buf_ && !HasHandle(map_)) {
            DWORD written = 0;
            if (!WriteFile(file_, area_, used, &written, nullptr) || written != used)
                throw ZunException("Stream write error.");
        }
        // Releasing the view and clearing area_ means a repeated Commit without a new Take does
        // nothing.
        view_.Reset();
        pos_ += used;
        total_ += used;
        area_ = nullptr;
    }
    int64_t Total() const { return total_; }

  private:
    HANDLE file_, map_;
    uint8_t* buf_;
    int64_t pos_, end_;
    uint32_t* crc_;
    uint8_t* area_ = nullptr;
    uint32_t areaLen_ = 0;
    int64_t total_ = 0;
    TViewOwner view_;
    std::unique_ptr<uint8_t[]> chunk_;
};

// The End call runs only when init succeeded, so each early return in the cores still frees zlib's
// state.
struct TDeflateOwner {
    z_stream z{};
    bool live = false;
    ~TDeflateOwner() {
        if (live)
            deflateEnd(&z);
    }
};
struct TInflateOwner {
    z_stream z{};
    bool live = false;
    ~TInflateOwner() {
        if (live)
            inflateEnd(&z);
    }
};

int64_t CompressCore(HANDLE srcFile,
                     HANDLE dstFile,
                     HANDLE srcMap,
                     HANDLE dstMap,
                     uint32_t outOffset,
                     const void* src,
                     void* dst,
                     int64_t srcLen,
                     int64_t dstLen,
                     uint32_t* crc) {
    // An outOffset at or beyond dstLen leaves no room for output; a negative source length is
    // refused.
    if (srcLen < 0 || dstLen <= static_cast<int64_t>(outOffset))
        return 0;
    TChunkReader reader(srcFile, srcMap, src, 0, srcLen);
    // The writer starts after the kept prefix, so Total and the return value count only compressed
    // bytes, not outOffset.
    TChunkWriter writer(dstFile, dstMap, dst, outOffset, dstLen - outOffset, nullptr);
    if (!reader.Open() || !writer.Open())
        return 0;
    TDeflateOwner d;
    // Level 2 runs zlib's fast strategy: 15-bit window and hash, memLevel 8 (16 K literal buffer).
    if (deflateInit2(&d.z, 2, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        return 0;
    d.live = true;
    // The CRC covers the uncompressed input and is updated as each window is read, before deflate
    // sees it.
    uint32_t crcReg = 0xFFFFFFFF;
    Bytef overflow[1];
    bool srcDone = false, full = false;
    // The first output window is taken before the loop; with no room at all, compression fails at
    // once.
    if (!writer.Take(d.z.next_out, d.z.avail_out))
        return 0;
    for (;;) {
        // A new input window is fetched only after zlib has consumed the last one, which matches
        // the reader's rule that a window dies on the next call.
        if (d.z.avail_in == 0 && !srcDone) {
            const uint8_t* p;
            uint32_t n;
            if (!reader.Next(p, n))
                return 0;
            if (n == 0) {
                srcDone = true;
            } else {
                crcReg = UpdateCrc32(crcReg, p, n);
                d.z.next_in = const_cast<Bytef*>(p);
                d.z.avail_in = n;
            }
        }
        // Z_FINISH is passed only after the reader has reported its end, which lets deflate flush
        // the rest of its output.
        const int r = deflate(&d.z, srcDone ? Z_FINISH : Z_NO_FLUSH);
        // Once the spare byte is filled, the stream had more output than the destination holds, so
        // the result is 0, as it is for a merely full destination.
        if (full && d.z.avail_out == 0)
            return 0;
        if (r == Z_STREAM_END)
            break;
        // Z_BUF_ERROR only means no progress this round, for example because a window was
        // exhausted; the loop then supplies more.
        if (r != Z_OK && r != Z_BUF_ERROR)
            return 0;
        if (d.z.avail_out == 0 && !full) {
            writer.Commit(0);
            if (!writer.Take(d.z.next_out, d.z.avail_out)) {
                // The last window is full: one spare byte shows whether the stream still has output.
                full = true;
                d.z.next_out = overflow;
                d.z.avail_out = 1;
            }
        }
    }
    // When full, every real window was already committed with Commit(0) and the spare byte was not
    // used, so nothing is left to store.
    if (!full)
        writer.Commit(d.z.avail_out);
    if (crc)
        *crc = ~crcReg;
    return writer.Total();
}

int64_t UncompressCore(HANDLE srcFile,
                       HANDLE dstFile,
                       HANDLE srcMap,
                       HANDLE dstMap,
                       uint32_t inOffset,
                       const void* src,
                       void* dst,
                       int64_t srcLen,
                       int64_t dstLen,
                       uint32_t* crc) {
    if (srcLen <= static_cast<int64_t>(inOffset) || dstLen <= 0)
        return 0;
    // srcLen counts the whole source, so the compressed data is srcLen - inOffset bytes starting
    // at inOffset.
    TChunkReader reader(srcFile, srcMap, src, inOffset, srcLen - inOffset);
    uint32_t crcReg = 0xFFFFFFFF;
    // The writer updates crcReg on every commit, so the CRC is taken over the output as it is
    // stored.
    TChunkWriter writer(dstFile, dstMap, dst, 0, dstLen, &crcReg);
    if (!reader.Open() || !writer.Open())
        return 0;
    TInflateOwner d;
    if (inflateInit2(&d.z, -15) != Z_OK)
        return 0;
    d.live = true;
    Bytef overflow[1];
    bool srcDone = false, full = false, ended = false;
    if (!writer.Take(d.z.next_out, d.z.avail_out))
        return 0;
    for (;;) {
        if (d.z.avail_in == 0 && !srcDone) {
            const uint8_t* p;
            uint32_t n;
            if (!reader.Next(p, n))
                return 0;
            if (n == 0) {
                srcDone = true;
            } else {
                d.z.next_in = const_cast<Bytef*>(p);
                d.z.avail_in = n;
            }
        }
        const int r = inflate(&d.z, Z_NO_FLUSH);
        if (full && d.z.avail_out == 0)
            return 0;  // more output than announced
        if (r == Z_STREAM_END) {
            ended = true;
            break;
        }
        // While input is still pending, Z_BUF_ERROR just means the output window filled. Only when
        // the reader is exhausted and zlib holds no input has the stream been cut short.
        if (r == Z_BUF_ERROR) {
            if (srcDone && d.z.avail_in == 0)
                break;  // truncated stream
        } else if (r != Z_OK) {
            return 0;
        }
        if (d.z.avail_out == 0 && !full) {
            writer.Commit(0);
            if (!writer.Take(d.z.next_out, d.z.avail_out)) {
                // Destination full: one spare byte shows whether the stream wants to produce more.
                full = true;
                d.z.next_out = overflow;
                d.z.avail_out = 1;
            }
        }
    }
    if (!full)
        writer.Commit(d.z.avail_out);
    // Success requires a finished stream, no trailing input in zlib or in the reader, and exactly
    // dstLen output bytes. For example, a stream that ends after 900 of 1000 announced bytes
    // returns 0.
    if (!ended || d.z.avail_in != 0 || !reader.AtEnd() || writer.Total() != dstLen)
        return 0;
    if (crc)
        *crc = ~crcReg;
    return writer.Total();
}

// Whole-buffer writes to the archive; false on a failed or short write.
bool WriteAll(HANDLE file, const void* data, size_t len) {
    const uint8_t* p = static_cast<const uint8_t*>(data);
    while (len) {
        // Writes go in pieces of at most CChunkSize, so each count fits a DWORD.
        const DWORD part = static_cast<DWORD>(std::min<size_t>(len, CChunkSize));
        DWORD written = 0;
        if (!WriteFile(file, p, part, &written, nullptr) || written != part)
            return false;
        p += part;
        len -= part;
    }
    return true;
}

// On Win9x the name goes through WideToAnsi and CreateFileA; elsewhere CreateFileW takes it
// directly.
HANDLE CreateFileAW(const std::wstring& name, DWORD access, DWORD share, DWORD disposition) {
    if (IsWin9x())
        return CreateFileA(WideToAnsi(name).c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    return CreateFileW(name.c_str(), access, share, nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
}

void DeleteFileAW(const std::wstring& name) {
    if (IsWin9x())
        DeleteFileA(WideToAnsi(name).c_str());
    else
        DeleteFileW(name.c_str());
}

// These are little-endian stores, as the zip format requires; Put32 writes the low half first.
void Put16(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) {
    Put16(p, v & 0xFFFF);
    Put16(p + 2, v >> 16);
}
uint32_t Get32(const uint8_t* p) {
    // Example: the bytes 01 02 03 04 give 0x04030201. The top byte is widened first, so the shift
    // does not reach an int's sign bit.
    return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24;
}

// common holds the 24 bytes that the local header and the central directory record share verbatim:
// version, flags, method, time, date, CRC, both sizes and the name length.
struct TZipEntry {
    std::string name;      // UTF-8
    uint8_t common[24]{};  // local header bytes 4..27, repeated in the central directory
    uint32_t attributes = 0;
    uint32_t offset = 0;
};

constexpr size_t CInflateStep = 1 << 16;  // first buffer of the compressed-string reader

constexpr uint64_t CZipLimit = 0xFFFFFFFFull;  // no zip64: sizes and offsets must fit 32 bits
constexpr size_t CMaxEntries = 0xFFFF;

// Reads, compresses and describes one file; false leaves it out of the archive.
bool PrepareEntry(const std::wstring& file, TZipEntry& entry, std::vector<uint8_t>& packed) {
    // Shared read and write access lets files that other processes still write be packed.
    TFileHandle in(CreateFileAW(file, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_EXISTING));
    if (!in)
        return false;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(in.Get(), &info))
        return false;
    const uint64_t size = static_cast<uint64_t>(info.nFileSizeHigh) << 32 | info.nFileSizeLow;
    if (size >= CZipLimit)
        return false;  // 4 GiB and more cannot be stored without zip64
    // Deflate output can exceed its input, so the cap allows 10% plus 12 bytes: 1000 bytes give a
    // 1112-byte buffer, and an empty file gives 12.
    const uint64_t cap = size * 11 / 10 + 12;
    std::vector<uint8_t> data;
    try {
        data.resize(static_cast<size_t>(size));
        packed.resize(static_cast<size_t>(Min(static_cast<int64_t>(cap), static_cast<int64_t>(CZipLimit))));
    } catch (...) {
        return false;
    }
    size_t done = 0;
    while (done < data.size()) {
        const DWORD part = static_cast<DWORD>(std::min<size_t>(data.size() - done, CChunkSize));
        DWORD got = 0;
        // The whole file is read into memory in CChunkSize pieces; a short read drops the entry.
        if (!ReadFile(in.Get(), data.data() + done, part, &got, nullptr) || got != part)
            return false;
        done += got;
    }
    // The CRC is computed here over the raw data, because Compress is called without a CRC
    // pointer.
    const uint32_t crc = ~UpdateCrc32(0xFFFFFFFF, data.data(), static_cast<uint32_t>(data.size()));
    const uint32_t packedLen =
        Compress(data.data(), packed.data(), static_cast<uint32_t>(data.size()), static_cast<uint32_t>(packed.size()));
    if (packedLen == 0)
        return false;  // never store an entry whose compression failed
    packed.resize(packedLen);

    FILETIME local{};
    WORD dosDate = 0, dosTime = 0;
    // If the time conversion fails, the date and time stay 0.
    if (FileTimeToLocalFileTime(&info.ftLastWriteTime, &local))
        FileTimeToDosDateTime(&local, &dosDate, &dosTime);
    uint8_t* c = entry.common;
    Put16(c + 0, 20);      // version needed
    Put16(c + 2, 0x0800);  // name in UTF-8
    Put16(c + 4, 8);       // deflate
    Put16(c + 6, dosTime);
    Put16(c + 8, dosDate);
    Put32(c + 10, crc);
    Put32(c + 14, packedLen);
    Put32(c + 18, static_cast<uint32_t>(size));
    // This relies on entry.name having been set by the caller before the call.
    Put16(c + 22, static_cast<uint32_t>(entry.name.size()));
    entry.attributes = info.dwFileAttributes;
    return true;
}

bool WriteArchive(HANDLE archive,
                  const std::vector<std::wstring>& files,
                  const std::vector<std::wstring>& zipAs,
                  size_t& written) {
    // The end record counts entries in 16 bits; a longer list is refused as a whole.
    if (files.size() > CMaxEntries)
        return false;
    std::vector<TZipEntry> entries;
    uint64_t pos = 0;
    for (size_t i = 0; i < files.size(); ++i) {
        TZipEntry entry;
        // When zipAs has no name at the same index, the file's own name without its directory is
        // used.
        const std::wstring name = i < zipAs.size() ? zipAs[i] : ExtractFileNameW(files[i]);
        entry.name = EncodeUtf8(name);
        // Names too long for the 16-bit length field are skipped, just like unreadable files.
        if (entry.name.size() > 0xFFFF)
            continue;
        std::vector<uint8_t> packed;
        if (!PrepareEntry(files[i], entry, packed))
            continue;
        // 30 is the local header size. The offset of the next header must still fit in 32 bits, or
        // the whole archive is abandoned.
        const uint64_t next = pos + 30 + entry.name.size() + packed.size();
        if (next > CZipLimit)
            return false;
        entry.offset = static_cast<uint32_t>(pos);
        uint8_t local[30];
        Put32(local, 0x04034B50);
        std::memcpy(local + 4, entry.common, 24);
        // No extra field is written.
        Put16(local + 28, 0);
        if (!WriteAll(archive, local, 30) || !WriteAll(archive, entry.name.data(), entry.name.size()) ||
            !WriteAll(archive, packed.data(), packed.size()))
            return false;
        pos = next;
        entries.push_back(std::move(entry));
    }
    // written counts the stored entries and is set before the check for an empty list.
    written = entries.size();
    if (entries.empty())
        return false;
    // The central directory follows the last entry's data. Example: one entry named a.txt with 100
    // packed bytes ends at 30+5+100 = 135, so the directory starts at 135, takes 46+5 = 51 bytes,
    // and the end record sits at 186.
    const uint64_t dirOffset = pos;
    for (const TZipEntry& e : entries) {
        uint8_t rec[46];
        Put32(rec, 0x02014B50);
        Put16(rec + 4, 20);  // version made by
        std::memcpy(rec + 6, e.common, 24);
        Put16(rec + 30, 0);  // extra
        Put16(rec + 32, 0);  // comment
        Put16(rec + 34, 0);  // disk
        Put16(rec + 36, 0);  // internal attributes
        // The file attribute bits go into the external attributes unchanged.
        Put32(rec + 38, e.attributes);
        Put32(rec + 42, e.offset);
        if (!WriteAll(archive, rec, 46) || !WriteAll(archive, e.name.data(), e.name.size()))
            return false;
        pos += 46 + e.name.size();
    }
    if (pos > CZipLimit)
        return false;
    uint8_t end[22] = {};
    Put32(end, 0x06054B50);
    // Both counts hold the same value because the archive is a single disk.
    Put16(end + 8, static_cast<uint32_t>(entries.size()));
    Put16(end + 10, static_cast<uint32_t>(entries.size()));
    Put32(end + 12, static_cast<uint32_t>(pos - dirOffset));
    Put32(end + 16, static_cast<uint32_t>(dirOffset));
    return WriteAll(archive, end, 22);
}

}  // namespace

int64_t Min(int64_t a, int64_t b) {
    return a < b ? a : b;
}

bool SetFilePointer2(HANDLE file_, int64_t pos, DWORD flag, int64_t* outPos) {
    // The 64-bit position is split for SetFilePointer; for example, 0x100000005 sends 5 as the low
    // part and 1 in high.
    LONG high = static_cast<LONG>(pos >> 32);
    // 0xFFFFFFFF is a legal low part, so the last error, cleared first, tells a real failure apart
    // from a position that ends in those bits.
    SetLastError(NO_ERROR);
    const DWORD low = SetFilePointer(file_, static_cast<LONG>(pos & 0xFFFFFFFF), &high, flag);
    if (low == INVALID_SET_FILE_POINTER && GetLastError() != NO_ERROR)
        return false;
    if (outPos)
        *outPos = static_cast<int64_t>(static_cast<uint64_t>(static_cast<DWORD>(high)) << 32 | low);
    return true;
}

void* MapViewOfFile2(HANDLE map, DWORD access, int64_t pos, DWORD size) {
    if (!map || pos < 0)
        return nullptr;
    // Example with 64 KiB granularity: pos 0x12345 maps from 0x10000 with delta 0x2345 and covers
    // delta + size bytes; the caller receives base + 0x2345.
    const uint64_t aligned = static_cast<uint64_t>(pos) - static_cast<uint64_t>(pos) % Granularity();
    const uint64_t delta = static_cast<uint64_t>(pos) - aligned;
    // The view length must fit in 32 bits, including the alignment delta.
    if (delta + size > 0xFFFFFFFFull)
        return nullptr;
    void* base = MapViewOfFile(map, access, static_cast<DWORD>(aligned >> 32), static_cast<DWORD>(aligned),
                               static_cast<SIZE_T>(delta + size));
    return base ? static_cast<uint8_t*>(base) + delta : nullptr;
}

void UnmapViewOfFile2(void* view) {
    if (!view)
        return;
    MEMORY_BASIC_INFORMATION mbi{};
    // The pointer from MapViewOfFile2 is usually offset into its view, so the real base is
    // recovered from VirtualQuery's AllocationBase before unmapping.
    if (VirtualQuery(view, &mbi, sizeof mbi) == sizeof mbi && mbi.AllocationBase)
        UnmapViewOfFile(mbi.AllocationBase);
}

int64_t CompressEx(HANDLE srcFile,
                   HANDLE dstFile,
                   HANDLE srcMap,
                   HANDLE dstMap,
                   uint32_t outOffset,
                   const void* src,
                   void* dst,
                   int64_t srcLen,
                   int64_t dstLen,
                   uint32_t* crc) {
    // The cores may throw from Commit or from allocation; each exception becomes the failure value
    // 0.
    try {
        return CompressCore(srcFile, dstFile, srcMap, dstMap, outOffset, src, dst, srcLen, dstLen, crc);
    } catch (...) {
        return 0;
    }
}

int64_t UncompressEx(HANDLE srcFile,
                     HANDLE dstFile,
                     HANDLE srcMap,
                     HANDLE dstMap,
                     uint32_t inOffset,
                     const void* src,
                     void* dst,
                     int64_t srcLen,
                     int64_t dstLen,
                     uint32_t* crc) {
    try {
        return UncompressCore(srcFile, dstFile, srcMap, dstMap, inOffset, src, dst, srcLen, dstLen, crc);
    } catch (...) {
        return 0;
    }
}

uint32_t Compress(const void* src, void* dst, uint32_t srcLen, uint32_t dstLen) {
    if (!src && srcLen)
        return 0;
    // TChunkReader treats a null buffer as a request to use the handles, so an empty input still
    // needs a non-null address.
    static const uint8_t none = 0;
    return static_cast<uint32_t>(
        CompressEx(nullptr, nullptr, nullptr, nullptr, 0, src ? src : &none, dst, srcLen, dstLen, nullptr));
}

uint32_t Uncompress(const void* src, void* dst, uint32_t srcLen, uint32_t dstLen) {
    // A null src with no handles makes the reader's Open fail, so the result is 0.
    return static_cast<uint32_t>(
        UncompressEx(nullptr, nullptr, nullptr, nullptr, 0, src, dst, srcLen, dstLen, nullptr));
}

std::string Uncompress(const std::string& data) {
    // The 12-byte header must be followed by at least one byte of deflate data.
    if (data.size() <= 12)
        return {};
    const uint8_t* p = reinterpret_cast<const uint8_t*>(data.data());
    const uint32_t len = Get32(p);
    const uint32_t crcField = Get32(p + 8);
    // Deflate expands at most 1032:1 (258 bytes from one 2-bit code in a fixed block, with slack), so a length
    // beyond that is refused at once.
    const uint64_t most = static_cast<uint64_t>(data.size() - 12) * 1032 + 258;
    if (len == 0 || len > most)
        return {};
    try {
        TInflateOwner d;
        if (inflateInit2(&d.z, -15) != Z_OK)
            return {};
        d.live = true;
        d.z.next_in = const_cast<Bytef*>(p + 12);
        d.z.avail_in = static_cast<uInt>(data.size() - 12);
        // The buffer grows with the output, up to the announced length: junk is refused before the length it
        // announces is ever allocated.
        std::string out;
        size_t produced = 0;
        for (;;) {
            // A full buffer either grows or, once it has reached the announced length, triggers
            // the final check.
            if (produced == out.size()) {
                if (out.size() == len) {
                    // Full: one spare byte shows whether the stream still has output.
                    Bytef spare[1];
                    d.z.next_out = spare;
                    d.z.avail_out = 1;
                    // Success here needs Z_STREAM_END with the spare byte unwritten, which means
                    // the stream ended at exactly len bytes.
                    if (inflate(&d.z, Z_NO_FLUSH) != Z_STREAM_END || d.z.avail_out == 0)
                        return {};
                    break;
                }
                // Example: an announced length of 200000 grows the buffer to 65536, then 131072,
                // then 200000 bytes.
                out.resize(std::min<size_t>(len, std::max<size_t>(out.size() * 2, CInflateStep)));
            }
            d.z.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
            d.z.avail_out = static_cast<uInt>(out.size() - produced);
            const int r = inflate(&d.z, Z_NO_FLUSH);
            // produced is recomputed from avail_out after each call, so it points just past the
            // last byte zlib wrote.
            produced = out.size() - d.z.avail_out;
            if (r == Z_STREAM_END)
                break;
            // Z_BUF_ERROR with a full buffer only asks for more room; with room left, it means the
            // input ran out.
            if (r != Z_OK && !(r == Z_BUF_ERROR && d.z.avail_out == 0))
                return {};  // corrupt, or the input ended first
        }
        // Input left over after the stream end, or fewer bytes than announced, rejects the string.
        if (d.z.avail_in != 0 || produced != len)
            return {};
        if (~UpdateCrc32(0xFFFFFFFF, out.data(), len) != crcField)
            return {};
        return out;
    } catch (...) {
        return {};
    }
}

uint32_t UpdateCrc32(uint32_t crc32, const void* inBuf, uint32_t inLen) {
    // A null buffer or a zero length leaves the register as it was.
    if (!inBuf || !inLen)
        return crc32;
    // zlib's crc32 inverts on entry and exit; undo both to expose the bare register.
    return ~static_cast<uint32_t>(::crc32_z(~crc32, static_cast<const Bytef*>(inBuf), inLen));
}

bool Zip(const std::wstring& zip, const std::vector<std::wstring>& files, const std::vector<std::wstring>& zipAs) {
    bool ok = false;
    {
        TFileHandle archive(CreateFileAW(zip, GENERIC_WRITE, 0, CREATE_ALWAYS));
        if (!archive)
            return false;
        size_t written = 0;
        try {
            ok = WriteArchive(archive.Get(), files, zipAs, written);
        } catch (...) {
            ok = false;
        }
    }
    if (!ok)
        DeleteFileAW(zip);
    return ok;
}
