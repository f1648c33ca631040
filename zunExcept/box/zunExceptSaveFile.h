#pragma once
// The report file held for one save. It is opened unshared, which keeps every other saver out until the save
// ends; a saver that finds it held waits while the holder's progress mark moves. It is rewritten in place, with
// the bytes a save replaces kept in an undo copy beside it ("<file>.undo", flushed before the first byte of the
// file changes, removed once the new bytes are flushed). A save cut off by a kill or a power cut leaves the copy
// behind, and the next open puts the old bytes back from it and removes it before anything else. The copy ends
// with a CRC-32 of what precedes it: a copy cut off while it was being made fails the check, and then the file
// itself was never touched.
#include <windows.h>

#include <cstdint>
#include <string>

#include "Runtime/Handle.h"

// A held file is tried again every CShareRetryStep. It is given up after CShareRetryTime when no saver's mark is
// seen, after CSaverStallTime without a move of the mark, and after CShareWaitLimit in all.
constexpr DWORD CShareRetryStep = 10, CShareRetryTime = 2000, CSaverStallTime = 10000, CShareWaitLimit = 30000;  // ms

// Every write of a save, into the report file and into its undo copy, in blocks of at most CSaveBlock bytes
// (tests replace it to fail, slow down or cut off a save at a chosen write).
extern BOOL(WINAPI* SaveWriteFileProc)(HANDLE file, LPCVOID data, DWORD size, LPDWORD written, LPOVERLAPPED overlapped);
constexpr uint32_t CSaveBlock = 256u << 10;

// The undo copy: "zunUndo1", the file's old size and the offset `from` of its first replaced byte (32-bit
// little-endian each), the old bytes from `from` to the old size, then the CRC-32 of everything before it.
constexpr uint32_t CUndoHeadSize = 16, CUndoTailSize = 4;
std::wstring UndoFileName(const std::wstring& reportFile);
std::string UndoHead(uint32_t oldSize, uint32_t from);
// Reads a head out of the first CUndoHeadSize bytes of a copy of `copySize` bytes: false unless the marker is
// there and the size is the one the head announces.
bool ReadUndoHead(const char* head, uint32_t copySize, uint32_t& oldSize, uint32_t& from);

// The name of the progress mark of the savers of `fileName` (a named shared counter), made from its full path.
std::wstring SaveMarkName(const std::wstring& fileName);

class TReportFile {
  public:
    TReportFile() = default;
    ~TReportFile();
    TReportFile(const TReportFile&) = delete;
    TReportFile& operator=(const TReportFile&) = delete;

    // Opens `name` (closing a file opened before) for reading and writing, unshared, created when missing, and puts
    // back what a cut-off save left. False with the last error set (ERROR_SHARING_VIOLATION when the holder
    // stopped or the wait ran out).
    bool Open(const std::wstring& name);
    HANDLE Handle() const { return file_.Get(); }
    // The saver's progress mark moves on (done by every block read or written here).
    void Beat();

    // The file's bytes from `from` on (of `oldSize`) become the `size` bytes at `data`, and the file ends behind
    // them. A failure puts the old bytes back; when even that fails they wait in the undo copy for the next open.
    bool Replace(uint32_t oldSize, uint32_t from, const char* data, uint32_t size);
    // The whole file becomes `data`; only what differs from the old bytes is rewritten.
    bool ReplaceAll(uint32_t oldSize, const std::string& data);
    // The bytes from `drop` on move to the start and `tail` follows them.
    bool DropFront(uint32_t oldSize, uint32_t drop, const std::string& tail);

    // `n` bytes at `offset` of the file, read whole.
    bool ReadAt(HANDLE file, uint32_t offset, char* data, DWORD n);

  private:
    void Close();
    bool Repair();
    bool MakeUndo(Runtime::UniqueFile& undo, uint32_t oldSize, uint32_t from);
    bool PutBack(HANDLE undo, uint32_t oldSize, uint32_t from);
    bool Discard(Runtime::UniqueFile& undo);
    bool Write(HANDLE file, const char* data, uint32_t size);
    bool Move(uint32_t from, uint32_t to, uint32_t size);
    template <class Fill>
    bool Rewrite(uint32_t oldSize, uint32_t from, Fill fill);
    bool Block();

    Runtime::UniqueFile file_;
    Runtime::UniqueKernelHandle mark_;
    volatile LONG* beat_ = nullptr;
    bool created_ = false;  // by the open
    std::wstring name_;
    std::string block_;
};
