/*
 * Reads files whole into a byte vector and writes them whole through a temporary file in the
 * target's folder. When that file is written and flushed, it is renamed over the target, or on the
 * 9x line the target is deleted first and the file moved in. Write failures raise with the file
 * name and SystemErrorText. The temporary file is removed on failure, except after the 9x delete,
 * when it is kept and named.
 */
#include "Runtime/WholeFile.h"

#include <windows.h>

#include <new>

#include "Runtime/Exceptions.h"
#include "Runtime/Handle.h"

namespace WholeFile {

namespace {

// Gives the folder for the temporary file, so that the final move stays on the target's volume.
// Examples: C:\a\b.txt gives C:\a, C:\b.txt gives C:\, C:b.txt gives C:., \b.txt gives \, and
// b.txt gives a single dot.
std::string FolderOf(const std::string& fileName) {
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
    return (GetVersion() & 0x80000000u) != 0;
}

std::string SystemErrorText(unsigned long code) {
    char buf[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code, 0, buf,
                             sizeof buf, nullptr);
    // Strips the trailing line break and blanks. When the system has no text for the code, n stays
    // 0 and a generic message with the number is returned.
    while (n > 0 && (buf[n - 1] == '\r' || buf[n - 1] == '\n' || buf[n - 1] == ' '))
        buf[--n] = 0;
    if (n == 0)
        return "System error " + std::to_string(code) + ".";
    return buf;
}

unsigned long Read(const std::string& fileName, std::vector<uint8_t>& data, uint64_t maxSize) {
    Runtime::UniqueFile file(CreateFileA(fileName.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                         FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        return GetLastError();
    DWORD high = 0;
    DWORD low = GetFileSize(file.Get(), &high);
    // INVALID_FILE_SIZE can also be the real low half of a large file's size, so only a set last
    // error counts as failure.
    if (low == INVALID_FILE_SIZE && GetLastError() != NO_ERROR)
        return GetLastError();
    const uint64_t size = (static_cast<uint64_t>(high) << 32) | low;
    // The SIZE_MAX/2 bound keeps the cast to size_t below from truncating where size_t is 32 bits.
    if (size > maxSize || size > SIZE_MAX / 2)
        return ERROR_FILE_TOO_LARGE;
    try {
        data.assign(static_cast<size_t>(size), 0);
    } catch (const std::bad_alloc&) {
        throw EOutOfMemory("Out of memory: " + std::to_string(size) + " bytes for \"" + fileName + "\"");
    }
    size_t at = 0;
    // ReadFile may return fewer bytes than asked, so reading resumes at the offset. On an error
    // return, data keeps its full size with the unread tail zeroed.
    while (at < data.size()) {
        DWORD done = 0;
        if (!ReadFile(file.Get(), data.data() + at, static_cast<DWORD>(data.size() - at), &done, nullptr))
            return GetLastError();
        if (done == 0)
            return ERROR_HANDLE_EOF;  // the file shrank meanwhile
        at += done;
    }
    return 0;
}

namespace {

// Removes the old file, then moves the new one into its place (the 9x line has no replacing move). If the move
// fails after the delete, the new data stays in the temporary file, whose name the error names.
void DeleteThenMove(const std::string& fileName, const char* temp) {
    // A target that does not exist yet is no error. Any other delete failure leaves the old file
    // intact and removes the temporary one.
    if (!DeleteFileA(fileName.c_str())) {
        DWORD code = GetLastError();
        if (code != ERROR_FILE_NOT_FOUND) {
            DeleteFileA(temp);
            RaiseCreate(fileName, code);
        }
    }
    // The old file is gone from here on, so the temporary file is kept as the only copy.
    if (!MoveFileA(temp, fileName.c_str())) {
        DWORD code = GetLastError();
        throw EFCreateError("Cannot create file \"" + fileName + "\". " + SystemErrorText(code) +
                            " The data was kept in \"" + temp + "\".");
    }
}

}  // namespace

void WriteFileReplacing(const std::string& fileName, const void* data, size_t size, bool nineX) {
    char temp[MAX_PATH + 16] = {};
    // With 0 as the unique number, GetTempFileNameA both picks the name and creates the empty
    // file, so every later failure must delete it.
    if (!GetTempFileNameA(FolderOf(fileName).c_str(), "~qb", 0, temp))
        RaiseCreate(fileName, GetLastError());
    // From here on the temporary file exists: close and remove it on every failure.
    Runtime::UniqueFile file;
    auto fail = [&](bool create, DWORD code) {
        file.Reset();
        DeleteFileA(temp);
        if (create)
            RaiseCreate(fileName, code);
        RaiseWrite(fileName, code);
    };
    file.Reset(CreateFileA(temp, GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.Valid())
        fail(true, GetLastError());
    const char* p = static_cast<const char*>(data);
    size_t left = size;
    while (left > 0) {
        // At most 16 MiB goes to each call so the DWORD count always fits; for example, 40 MiB is
        // written as 16, 16 and 8 MiB.
        DWORD chunk = left > (1u << 24) ? (1u << 24) : static_cast<DWORD>(left);
        DWORD written = 0;
        if (!WriteFile(file.Get(), p, chunk, &written, nullptr))
            fail(false, GetLastError());
        // A write of zero bytes is taken as a full disk, so the loop cannot spin forever.
        if (written == 0)
            fail(false, ERROR_DISK_FULL);
        p += written;
        left -= written;
    }
    // The data must be on disk before the rename makes it the target.
    if (!FlushFileBuffers(file.Get()))
        fail(false, GetLastError());
    // The handle is closed before the move because the temporary file was opened without sharing.
    file.Reset();
    if (nineX)
        return DeleteThenMove(fileName, temp);
    if (!MoveFileExA(temp, fileName.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD code = GetLastError();
        if (code == ERROR_CALL_NOT_IMPLEMENTED)  // a 9x system that reports itself otherwise
            return DeleteThenMove(fileName, temp);
        fail(true, code);
    }
}

}  // namespace WholeFile
