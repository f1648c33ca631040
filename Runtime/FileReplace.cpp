/*
 * Replaces a file's contents by writing them to a temporary file in the same folder, flushing and
 * closing it, then moving it over the target. Failures raise EFCreateError or EWriteError with the
 * system's text. The temporary file is deleted on each failure, except a failed final move on the
 * 9x line, where it keeps the data.
 */
#include "Runtime/FileReplace.h"

#include <windows.h>

#include "Runtime/Exceptions.h"

namespace FileReplace {

namespace {

// Owns a file handle; closes it once.
class TFileHandle {
  public:
    explicit TFileHandle(HANDLE h) : h_(h) {}
    ~TFileHandle() { Close(); }
    TFileHandle(const TFileHandle&) = delete;
    TFileHandle& operator=(const TFileHandle&) = delete;
    bool Valid() const { return h_ != INVALID_HANDLE_VALUE; }
    HANDLE Get() const { return h_; }
    bool Close() {
        if (!Valid())
            return true;
        bool ok = CloseHandle(h_) != 0;
        h_ = INVALID_HANDLE_VALUE;
        return ok;
    }

  private:
    HANDLE h_;
};

std::string FolderOf(const std::string& fileName) {
    // "a.txt" gives ".", "C:a.txt" gives "C:.", "\a.txt" gives "\", "C:\a.txt" gives "C:\" and
    // "d\a.txt" gives "d".
    size_t slash = fileName.find_last_of("\\/:");
    if (slash == std::string::npos)
        return ".";
    if (fileName[slash] == ':')
        return fileName.substr(0, slash + 1) + ".";
    if (slash == 0)
        return fileName.substr(0, 1);
    // A drive root keeps its delimiter.
    if (slash == 2 && fileName[1] == ':')
        return fileName.substr(0, 3);
    return fileName.substr(0, slash);
}

[[noreturn]] void RaiseCreate(const std::string& fileName, DWORD code) {
    throw EFCreateError("Cannot create file \"" + fileName + "\". " + SystemErrorText(code));
}
[[noreturn]] void RaiseWrite(const std::string& fileName, DWORD code) {
    throw EWriteError("Cannot write file \"" + fileName + "\". " + SystemErrorText(code));
}

}  // namespace

bool IsNineX() {
    // The high bit of GetVersion is set only on the 9x line.
    return (GetVersion() & 0x80000000u) != 0;
}

std::string SystemErrorText(unsigned long code) {
    char buf[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf, nullptr);
    // Unlike RaiseLastOSError, a trailing full stop is kept. A code without text gives "System
    // error N.".
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' '))
        buf[--n] = 0;
    if (n == 0)
        return "System error " + std::to_string(code) + ".";
    return buf;
}

void WriteFileReplacing(const std::string& fileName, const void* data, size_t size, bool nineX) {
    char temp[MAX_PATH + 16] = {};
    // With 0 as the unique number the call creates the empty file itself. Keeping it in the same
    // folder keeps the later move on one volume.
    if (!GetTempFileNameA(FolderOf(fileName).c_str(), "~qb", 0, temp))
        RaiseCreate(fileName, GetLastError());
    // From here on the temporary file exists: remove it on every failure.
    auto fail = [&](bool create, DWORD code) {
        DeleteFileA(temp);
        if (create)
            RaiseCreate(fileName, code);
        RaiseWrite(fileName, code);
    };
    {
        TFileHandle file(CreateFileA(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.Valid())
            fail(true, GetLastError());
        const char* p = static_cast<const char*>(data);
        size_t left = size;
        while (left > 0) {
            // Writes at most 16 MiB per call: 40 MiB go as 16, 16 and 8.
            DWORD chunk = left > (1u << 24) ? (1u << 24) : static_cast<DWORD>(left);
            DWORD written = 0;
            if (!WriteFile(file.Get(), p, chunk, &written, nullptr))
                fail(false, GetLastError());
            // A write that succeeds but moves nothing would loop forever, so it counts as a full
            // disk.
            if (written == 0)
                fail(false, ERROR_DISK_FULL);
            p += written;
            left -= written;
        }
        // The data reaches the disk before the target is replaced.
        if (!FlushFileBuffers(file.Get()))
            fail(false, GetLastError());
        if (!file.Close())
            fail(false, GetLastError());
    }
    if (nineX) {
        // No MoveFileEx here: the old file goes first; if the move then fails, the new data stays in the
        // temporary file, whose name the error names.
        if (!DeleteFileA(fileName.c_str())) {
            DWORD code = GetLastError();
            // A missing target is not an error: the move then creates it.
            if (code != ERROR_FILE_NOT_FOUND)
                fail(true, code);
        }
        if (!MoveFileA(temp, fileName.c_str())) {
            DWORD code = GetLastError();
            // Thrown directly rather than through fail, so the temporary file is not deleted.
            throw EFCreateError("Cannot create file \"" + fileName + "\". " + SystemErrorText(code) +
                                " The data was kept in \"" + temp + "\".");
        }
        return;
    }
    // Replaces the target in one call and returns only after the move is written through.
    if (!MoveFileExA(temp, fileName.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
        fail(true, GetLastError());
}

}  // namespace FileReplace
