// Built only while the symbol map's own source is absent: every module is without a valid map, so routines
// come from exports alone and lines are unknown.
#include "zunExcept/inspect/zunMapFile.h"

TMfPublic TMapFile::FindPublic(const void*) const {
    return TMfPublic{false, false, {}, nullptr};
}

void* TMapFile::FindPublic(bool, const std::wstring&, const std::wstring&, bool) const {
    return nullptr;
}

int TMapFile::FindLine(const void*) const {
    return 0;
}

TMfSegment TMapFileItems::FindSegment(bool, const void*) const {
    return TMfSegment{false, false, nullptr, 0, {}, false};
}

const TMapFile* FindMapFile(const void*) {
    return nullptr;
}

bool GetMapFileInfos(const void*, std::wstring&, std::wstring&, std::wstring&, void*&, int&) {
    return false;
}
