#pragma once
// File name helpers of the editor (8-bit names, '\' as delimiter). Pure text; never raise.
#include <string>

// sDir with one '\' appended, unless it is empty or already ends with '\'.
std::string AppendSlash(const std::string& sDir);
// Everything before the last '\' or ':', without the '\' except for a root ("C:\x" -> "C:\").
std::string GetFileDir(const std::string& FullPathAndFileName);
