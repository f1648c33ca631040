#include "Fileworks.h"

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
    if (delimiter > 0 && name[delimiter] == '\\' && name[delimiter - 1] != '\\' && name[delimiter - 1] != ':') {
        end = delimiter;
    }
    return name.substr(0, end);
}
