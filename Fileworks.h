#pragma once
// File name helpers of the editor (8-bit names, '\' as delimiter). The name helpers are pure text; none raises.
#include <string>

// sDir with one '\' appended, unless it is empty or already ends with '\'.
std::string AppendSlash(const std::string& sDir);
// Everything before the last '\' or ':', without the '\' except for a root ("C:\x" -> "C:\").
std::string GetFileDir(const std::string& FullPathAndFileName);
// Creates the folder and any missing parents. Returns 0 when the folder exists afterwards, else the system's
// error code (a file in the folder's place gives ERROR_ALREADY_EXISTS).
unsigned long ForceDirectories(const std::string& Dir);
