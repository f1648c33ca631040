#pragma once
// Files of the bitmap tests: a folder of their own under the temporary folder, whole-file reads and writes, and
// the plain files of a folder (for the save tests' "nothing else is left" checks).
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

inline std::wstring TestFolder(const wchar_t* name) {
    wchar_t buf[MAX_PATH];
    GetTempPathW(MAX_PATH, buf);
    std::wstring f = std::wstring(buf) + name + L"\\";
    CreateDirectoryW(f.c_str(), nullptr);
    return f;
}

inline std::string ReadAll(const std::wstring& name) {
    std::ifstream f(name.c_str(), std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

inline void WriteAll(const std::wstring& name, const std::string& data) {
    std::ofstream f(name.c_str(), std::ios::binary | std::ios::trunc);
    f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

inline std::vector<std::wstring> FilesIn(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW fd;
    HANDLE h = FindFirstFileW((folder + L"*").c_str(), &fd);
    if (h == INVALID_HANDLE_VALUE)
        return names;
    do {
        if (!(fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
            names.push_back(fd.cFileName);
    } while (FindNextFileW(h, &fd));
    FindClose(h);
    return names;
}
