/*
 * Implements the held report file: Open retries an unshared open while another saver's shared
 * counter keeps moving, then publishes its own counter and runs Repair before anything else. Every
 * change goes through Rewrite. MakeUndo saves the bytes from `from` to the old size, a fill lambda
 * writes the new bytes, and the file is cut, flushed, and its copy discarded. A failure is undone
 * by PutBack. Move, MakeUndo, PutBack and Repair share block_ as their one scratch buffer, so
 * Block must succeed before they run, and every block read or written bumps the counter.
 */
#include "zunExcept/box/zunExceptSaveFile.h"

#include <algorithm>
#include <cstring>
#include <cwctype>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunZip.h"

namespace {

using Runtime::UniqueFile;
using Runtime::UniqueKernelHandle;

// A copy whose first eight bytes differ fails ReadUndoHead, so Repair discards it instead of
// putting it back.
constexpr char CUndoMarker[8] = {'z', 'u', 'n', 'U', 'n', 'd', 'o', '1'};

// Share mode 0 makes every other open of the name fail with ERROR_SHARING_VIOLATION while this
// handle lives, which is what Open's wait loop looks for.
HANDLE OpenUnshared(const std::wstring& name, DWORD disposition) {
    if (IsWin9x()) {
        NoteAnsiPath(apSaveFile);
        return CreateFileA(WideToAnsi(name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    }
    return CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, disposition, FILE_ATTRIBUTE_NORMAL,
                       nullptr);
}

void DeleteNamed(const std::wstring& name) {
    if (IsWin9x())
        DeleteFileA(WideToAnsi(name).c_str());
    else
        DeleteFileW(name.c_str());
}

// Offsets below 4 GB - 1 (a report file is refused beyond that).
bool SeekTo(HANDLE file, uint32_t offset) {
    // Passing a zero high half makes the offset unsigned 64-bit, so offsets of 2 GB and up are not
    // read as negative. Offset 0xFFFFFFFF would return INVALID_SET_FILE_POINTER as a valid result
    // and count as a failure, hence the limit above.
    LONG high = 0;
    return SetFilePointer(file, static_cast<LONG>(offset), &high, FILE_BEGIN) != INVALID_SET_FILE_POINTER;
}

bool CutAt(HANDLE file, uint32_t size) {
    return SeekTo(file, size) && SetEndOfFile(file);
}

// The file's size; false when it cannot be read.
bool SizeOf(HANDLE file, uint64_t& size) {
    DWORD high = 0;
    const DWORD low = GetFileSize(file, &high);
    // INVALID_FILE_SIZE can also be the genuine low half of a large file; only the last error
    // tells the two apart.
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        return false;
    size = (uint64_t(high) << 32) | low;
    return true;
}

// Appends the four bytes lowest first, e.g. 0x12345678 gives 78 56 34 12. GetLE below reads them
// back from p[3] down.
void PutLE(std::string& s, uint32_t v) {
    for (int i = 0; i < 4; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

uint32_t GetLE(const char* p) {
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
}

// The savers' progress mark as a waiter reads it: opened when it appears, kept open afterwards.
class TMarkWatch {
  public:
    explicit TMarkWatch(const std::wstring& name) : name_(name) {}
    ~TMarkWatch() {
        if (view_)
            UnmapViewOfFile(const_cast<LONG*>(view_));
    }
    TMarkWatch(const TMarkWatch&) = delete;
    TMarkWatch& operator=(const TMarkWatch&) = delete;

    // False while no saver's mark exists.
    bool Read(LONG& value) {
        if (!view_) {
            if (IsWin9x()) {
                NoteAnsiPath(apSaveFile);
                mapping_.Reset(OpenFileMappingA(FILE_MAP_READ, FALSE, WideToAnsi(name_).c_str()));
            } else {
                mapping_.Reset(OpenFileMappingW(FILE_MAP_READ, FALSE, name_.c_str()));
            }
            if (!mapping_)
                return false;
            // Only one read-only LONG is mapped. Through the volatile pointer each Read fetches
            // the holder's current count.
            view_ = static_cast<const volatile LONG*>(MapViewOfFile(mapping_.Get(), FILE_MAP_READ, 0, 0, sizeof(LONG)));
            if (!view_) {
                mapping_.Reset();
                return false;
            }
        }
        value = *view_;
        return true;
    }

  private:
    std::wstring name_;
    UniqueKernelHandle mapping_;
    const volatile LONG* view_ = nullptr;
};

}  // namespace

BOOL(WINAPI* SaveWriteFileProc)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED) = &WriteFile;

std::wstring UndoFileName(const std::wstring& reportFile) {
    return reportFile + L".undo";
}

// Example: UndoHead(1000, 600) is the marker, then E8 03 00 00, then 58 02 00 00, which is 16
// bytes, i.e. CUndoHeadSize.
std::string UndoHead(uint32_t oldSize, uint32_t from) {
    std::string head(CUndoMarker, sizeof CUndoMarker);
    PutLE(head, oldSize);
    PutLE(head, from);
    return head;
}

bool ReadUndoHead(const char* head, uint32_t copySize, uint32_t& oldSize, uint32_t& from) {
    if (std::memcmp(head, CUndoMarker, sizeof CUndoMarker) != 0)
        return false;
    oldSize = GetLE(head + 8);
    from = GetLE(head + 12);
    // from <= oldSize is tested first so the subtraction cannot wrap, and the 64-bit sum cannot
    // overflow. Example: oldSize 1000 and from 600 need a copy of 16 + 400 + 4 = 420 bytes.
    return from <= oldSize && uint64_t(copySize) == uint64_t(CUndoHeadSize) + (oldSize - from) + CUndoTailSize;
}

// The full path is upper-cased so that different spellings and casings of one file give one name.
// When the full path fails or exceeds MAX_PATH, the name as passed is hashed instead. The CRC runs
// over the UTF-16 bytes and is printed as 8 zero-padded hex digits.
std::wstring SaveMarkName(const std::wstring& fileName) {
    std::wstring full = fileName;
    if (IsWin9x()) {
        char buffer[MAX_PATH] = {};
        const DWORD n = GetFullPathNameA(WideToAnsi(fileName).c_str(), MAX_PATH, buffer, nullptr);
        if (n > 0 && n < MAX_PATH)
            full = AnsiToWide(std::string(buffer, n));
    } else {
        wchar_t buffer[MAX_PATH] = {};
        const DWORD n = GetFullPathNameW(fileName.c_str(), MAX_PATH, buffer, nullptr);
        if (n > 0 && n < MAX_PATH)
            full.assign(buffer, n);
    }
    for (wchar_t& c : full)
        c = static_cast<wchar_t>(std::towupper(c));
    const uint32_t crc = ~UpdateCrc32(0xFFFFFFFFu, full.data(), static_cast<uint32_t>(full.size() * sizeof(wchar_t)));
    return L"zunExceptSave$" + IntToHexExW32(crc, 8, L'0');
}

TReportFile::~TReportFile() {
    Close();
}

void TReportFile::Close() {
    if (beat_)
        UnmapViewOfFile(const_cast<LONG*>(beat_));
    beat_ = nullptr;
    mark_.Reset();
    file_.Reset();
}

// beat_ is null when the mapping could not be made; waiters then see no mark and give up after
// CShareRetryTime.
void TReportFile::Beat() {
    if (beat_)
        InterlockedIncrement(beat_);
}

bool TReportFile::Open(const std::wstring& name) {
    Close();
    name_ = name;
    const std::wstring markName = SaveMarkName(name);
    {
        TMarkWatch watch(markName);
        const DWORD start = GetTickCount();
        DWORD moved = start;
        bool seen = false;
        LONG last = 0;
        for (;;) {
            file_.Reset(OpenUnshared(name, OPEN_ALWAYS));
            // Right after a successful OPEN_ALWAYS the last error is ERROR_ALREADY_EXISTS for an
            // existing file, so created_ is true only for a file this call made.
            created_ = file_ && GetLastError() != ERROR_ALREADY_EXISTS;
            // Any error other than a sharing violation ends the wait at once, with that error.
            if (file_ || GetLastError() != ERROR_SHARING_VIOLATION)
                break;
            const DWORD now = GetTickCount();
            LONG beat = 0;
            if (watch.Read(beat)) {
                // The first sighting only records the count; only a change between two reads
                // restarts the stall timer.
                if (seen && beat != last)
                    moved = now;
                seen = true;
                last = beat;
            }
            // Unsigned subtraction stays right across a tick-count wrap. With no mark the wait
            // ends after 2000 ms; with a mark stuck at one value, 10000 ms after its last move;
            // and after 30000 ms in any case.
            if (now - moved >= (seen ? CSaverStallTime : CShareRetryTime) || now - start >= CShareWaitLimit) {
                // watch.Read and the calls before it may have overwritten the last error.
                SetLastError(ERROR_SHARING_VIOLATION);
                break;
            }
            Sleep(CShareRetryStep);
        }
    }
    if (!file_)
        return false;
    // The own mark, for the savers that come to wait; without it they wait as for any other holder.
    TZESecDescr sd;
    SECURITY_ATTRIBUTES sa;
    if (IsWin9x()) {
        NoteAnsiPath(apSaveFile);
        mark_.Reset(CreateFileMappingA(INVALID_HANDLE_VALUE, SecAttrOrNull(sa, sd), PAGE_READWRITE, 0, sizeof(LONG),
                                       WideToAnsi(markName).c_str()));
    } else {
        mark_.Reset(CreateFileMappingW(INVALID_HANDLE_VALUE, SecAttrOrNull(sa, sd), PAGE_READWRITE, 0, sizeof(LONG),
                                       markName.c_str()));
    }
    // A failed mark is not fatal: the save goes on without a counter.
    if (mark_)
        beat_ = static_cast<volatile LONG*>(MapViewOfFile(mark_.Get(), FILE_MAP_WRITE, 0, 0, sizeof(LONG)));
    Beat();
    // Repair runs while the file is already held unshared, so no other saver sees half-restored
    // bytes.
    return Repair();
}

// Allocates the CSaveBlock scratch buffer once per object. A failed allocation becomes a false
// return with ERROR_NOT_ENOUGH_MEMORY instead of an exception.
bool TReportFile::Block() {
    if (!block_.empty())
        return true;
    try {
        block_.resize(CSaveBlock);
    } catch (...) {
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
    return true;
}

// Takes any handle, the undo copy's as well. A short read is a failure with ERROR_HANDLE_EOF.
bool TReportFile::ReadAt(HANDLE file, uint32_t offset, char* data, DWORD n) {
    DWORD got = 0;
    if (!SeekTo(file, offset) || !ReadFile(file, data, n, &got, nullptr))
        return false;
    Beat();
    if (got != n) {
        SetLastError(ERROR_HANDLE_EOF);
        return false;
    }
    return true;
}

// Writes at the handle's current position, so callers seek first. Each block beats, which keeps
// waiters waiting through long writes.
bool TReportFile::Write(HANDLE file, const char* data, uint32_t size) {
    while (size > 0) {
        const DWORD n = std::min(size, CSaveBlock);
        DWORD written = 0;
        if (!SaveWriteFileProc(file, data, n, &written, nullptr))
            return false;
        Beat();
        if (written != n) {
            SetLastError(ERROR_WRITE_FAULT);
            return false;
        }
        data += n;
        size -= n;
    }
    return true;
}

// Only moves towards the start (to <= from) stay correct when the ranges overlap; DropFront moves
// to 0.
bool TReportFile::Move(uint32_t from, uint32_t to, uint32_t size) {
    // Front to back, so a move towards the start reads every byte before it is overwritten.
    for (uint32_t done = 0; done < size;) {
        const DWORD n = std::min(size - done, CSaveBlock);
        if (!ReadAt(file_.Get(), from + done, block_.data(), n) || !SeekTo(file_.Get(), to + done) ||
            !Write(file_.Get(), block_.data(), n))
            return false;
        done += n;
    }
    return true;
}

// Whole, and flushed, before the file's first byte changes.
bool TReportFile::MakeUndo(UniqueFile& undo, uint32_t oldSize, uint32_t from) {
    const std::wstring undoName = UndoFileName(name_);
    undo.Reset(OpenUnshared(undoName, CREATE_ALWAYS));
    if (!undo)
        return false;
    const std::string head = UndoHead(oldSize, from);
    uint32_t crc = UpdateCrc32(0xFFFFFFFFu, head.data(), CUndoHeadSize);
    bool ok = Write(undo.Get(), head.data(), CUndoHeadSize);
    // The loop stops at the first failed read or write because of `ok &&`.
    for (uint32_t done = 0; ok && done < oldSize - from;) {
        const DWORD n = std::min(oldSize - from - done, CSaveBlock);
        ok = ReadAt(file_.Get(), from + done, block_.data(), n) && Write(undo.Get(), block_.data(), n);
        crc = UpdateCrc32(crc, block_.data(), n);
        done += n;
    }
    std::string tail;
    PutLE(tail, ~crc);
    if (ok && Write(undo.Get(), tail.data(), CUndoTailSize) && FlushFileBuffers(undo.Get()))
        return true;
    // The error is kept before the close and delete, which can overwrite it.
    const DWORD error = GetLastError();
    undo.Reset();
    DeleteNamed(undoName);
    SetLastError(error);
    return false;
}

// Example: oldSize 1000 and from 600 copy 400 bytes from offset 16 of the copy back to offset 600.
// The file is then cut at 1000, whatever length the failed save left.
bool TReportFile::PutBack(HANDLE undo, uint32_t oldSize, uint32_t from) {
    for (uint32_t done = 0; done < oldSize - from;) {
        const DWORD n = std::min(oldSize - from - done, CSaveBlock);
        if (!ReadAt(undo, CUndoHeadSize + done, block_.data(), n) || !SeekTo(file_.Get(), from + done) ||
            !Write(file_.Get(), block_.data(), n))
            return false;
        done += n;
    }
    return CutAt(file_.Get(), oldSize) && FlushFileBuffers(file_.Get());
}

// Emptied and flushed first: a copy whose removal does not reach the disk is never put back.
bool TReportFile::Discard(UniqueFile& undo) {
    if (!CutAt(undo.Get(), 0) || !FlushFileBuffers(undo.Get()))
        return false;
    // The handle is closed first because the copy was opened unshared.
    undo.Reset();
    DeleteNamed(UndoFileName(name_));
    return true;
}

bool TReportFile::Repair() {
    UniqueFile undo(OpenUnshared(UndoFileName(name_), OPEN_EXISTING));
    // A missing copy is success. Any other open failure, such as the copy being held, makes Open
    // fail.
    if (!undo)
        return GetLastError() == ERROR_FILE_NOT_FOUND;
    if (!Block())
        return false;
    uint64_t size = 0, current = 0;
    if (!SizeOf(undo.Get(), size) || !SizeOf(file_.Get(), current))
        return false;
    char head[CUndoHeadSize];
    uint32_t oldSize = 0, from = 0;
    // A copy too small for head and tail, or over 4 GB, counts as partial and is only discarded.
    bool whole = size >= CUndoHeadSize + CUndoTailSize && size <= 0xFFFFFFFFu;
    if (whole) {
        if (!ReadAt(undo.Get(), 0, head, CUndoHeadSize))
            return false;
        whole = ReadUndoHead(head, static_cast<uint32_t>(size), oldSize, from);
    }
    if (whole) {
        const uint32_t body = static_cast<uint32_t>(size) - CUndoTailSize;
        uint32_t crc = 0xFFFFFFFFu;
        // The CRC covers the head as well as the kept bytes, just as MakeUndo computed it.
        for (uint32_t done = 0; done < body;) {
            const DWORD n = std::min(body - done, CSaveBlock);
            if (!ReadAt(undo.Get(), done, block_.data(), n))
                return false;
            crc = UpdateCrc32(crc, block_.data(), n);
            done += n;
        }
        char tail[CUndoTailSize];
        if (!ReadAt(undo.Get(), body, tail, CUndoTailSize))
            return false;
        whole = GetLE(tail) == ~crc;
    }
    // A partial copy: the save was cut off before it touched the file. A file made by this open, or one shorter
    // than the kept part's start, was made anew since (a save never removes it): the copy is not its own.
    if (whole && !created_ && current >= from && !PutBack(undo.Get(), oldSize, from))
        return false;
    // Reached both after a put-back and for a partial or foreign copy; either way the copy goes.
    return Discard(undo);
}

template <class Fill>
bool TReportFile::Rewrite(uint32_t oldSize, uint32_t from, Fill fill) {
    UniqueFile undo;
    if (!Block() || !MakeUndo(undo, oldSize, from))
        return false;
    // Fill leaves the file pointer at the end of the new bytes, where SetEndOfFile ends the file.
    // The flush comes before Discard so the copy never goes while the new bytes may still be lost.
    if (fill() && SetEndOfFile(file_.Get()) && FlushFileBuffers(file_.Get()) && Discard(undo))
        return true;
    const DWORD error = GetLastError();
    if (undo && PutBack(undo.Get(), oldSize, from))
        Discard(undo);  // else the copy stays for the next open to put back
    SetLastError(error);
    return false;
}

bool TReportFile::Replace(uint32_t oldSize, uint32_t from, const char* data, uint32_t size) {
    // Example: from 2 with "XY" writes 2 bytes at offset 2, and the file then ends at 4.
    return Rewrite(oldSize, from, [&] { return SeekTo(file_.Get(), from) && Write(file_.Get(), data, size); });
}

bool TReportFile::ReplaceAll(uint32_t oldSize, const std::string& data) {
    if (!Block())
        return false;
    const uint32_t newSize = static_cast<uint32_t>(data.size());
    const uint32_t common = std::min(oldSize, newSize);
    uint32_t from = 0;
    // Finds the first differing offset block by block. Example: old "ABCDE" and new "ABXY" give
    // from 2, so the undo copy keeps "CDE" and only "XY" is written. Identical contents give from
    // == size and a write of nothing.
    while (from < common) {
        const DWORD n = std::min(common - from, CSaveBlock);
        if (!ReadAt(file_.Get(), from, block_.data(), n))
            return false;
        const uint32_t same = static_cast<uint32_t>(
            std::mismatch(block_.data(), block_.data() + n, data.data() + from).first - block_.data());
        from += same;
        if (same < n)
            break;
    }
    return Replace(oldSize, from, data.data() + from, newSize - from);
}

bool TReportFile::DropFront(uint32_t oldSize, uint32_t drop, const std::string& tail) {
    // `from` is 0 because Move overwrites the front, so the copy keeps the whole old file.
    // Example: oldSize 1000 and drop 300 move bytes 300..999 to 0..699; the tail follows at 700.
    // drop must not exceed oldSize.
    return Rewrite(oldSize, 0, [&] {
        return Move(drop, 0, oldSize - drop) && SeekTo(file_.Get(), oldSize - drop) &&
               Write(file_.Get(), tail.data(), static_cast<uint32_t>(tail.size()));
    });
}
