/*
 * Text helpers for backslash-delimited 8-bit paths, plus ForceDirectories, which creates a folder
 * by first recursing on its parent as GetFileDir cuts it, then asking the system, so missing
 * ancestors are made from the top down.
 */
#include "Fileworks.h"

#include <windows.h>

std::string AppendSlash(const std::string& sDir) {
    if (sDir.empty() || sDir.back() == '\\')
        return sDir;
    return sDir + '\\';
}

std::string GetFileDir(const std::string& FullPathAndFileName) {
    const std::string& name = FullPathAndFileName;
    size_t delimiter = name.find_last_of("\\:");
    if (delimiter == std::string::npos)
        return {};
    size_t end = delimiter + 1;  // keeps a root's delimiter: "C:\", "\"
    // Any other delimiter is dropped: "C:\a\b.txt" gives "C:\a", while "C:\x" keeps "C:\" and
    // "C:x" keeps "C:".
    if (delimiter > 0 && name[delimiter] == '\\' && name[delimiter - 1] != '\\' && name[delimiter - 1] != ':') {
        end = delimiter;
    }
    return name.substr(0, end);
}

namespace {

bool IsDirectory(const std::string& dir) {
    DWORD attributes = GetFileAttributesA(dir.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

unsigned long ForceDirectories(const std::string& Dir) {
    std::string dir = Dir;
    // Trailing '\' characters go, except a drive root's: "C:\a\" becomes "C:\a", and "C:\" stays
    // as it is.
    while (dir.size() > 1 && dir.back() == '\\' && dir[dir.size() - 2] != ':')
        dir.pop_back();
    if (dir.empty())
        return ERROR_PATH_NOT_FOUND;
    if (IsDirectory(dir))
        return 0;
    std::string parent = GetFileDir(dir);
    // Recursion stops at a root, whose parent is itself ("\" gives "\"), or at a bare name that
    // has no delimiter.
    if (!parent.empty() && parent != dir) {
        if (unsigned long code = ForceDirectories(parent))
            return code;
    }
    if (CreateDirectoryA(dir.c_str(), nullptr))
        return 0;
    unsigned long code = GetLastError();
    // Another program may have made it meanwhile; a file of that name stays an error.
    return IsDirectory(dir) ? 0 : code;
}
