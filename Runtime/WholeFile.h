#pragma once
// Whole-file reading and safe whole-file writing. Writing goes to a temporary file in the same folder, which then
// replaces the target, so the target is never left half-written; failures raise EFCreateError / EWriteError naming
// the file and the system's text. Reading reports failure by a system error code.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace WholeFile {

// True on the 9x line (top bit of GetVersion), where MoveFileEx is missing.
bool IsNineX();
// `nineX` selects the replace path: delete the target, then move (9x), or MoveFileEx with replace (NT line).
void WriteFileReplacing(const std::string& fileName, const void* data, size_t size, bool nineX = IsNineX());
// Reads the whole file into `data` (sharing reads). Returns 0, the system's error code, or ERROR_FILE_TOO_LARGE
// when the file is larger than maxSize (nothing is allocated then). Raises EOutOfMemory when the buffer cannot be had.
unsigned long Read(const std::string& fileName, std::vector<uint8_t>& data, uint64_t maxSize);
// The system's text for an error code, without the trailing line break.
std::string SystemErrorText(unsigned long code);

}  // namespace WholeFile
