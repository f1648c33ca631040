#pragma once
// Writes a whole file safely: the data goes to a temporary file in the same folder, which then replaces the target.
// The target is never left half-written. Raises EFCreateError / EWriteError naming the file and the system's text.
#include <cstddef>
#include <string>

namespace FileReplace {

// True on the 9x line (top bit of GetVersion), where MoveFileEx is missing.
bool IsNineX();
// `nineX` selects the replace path: delete the target, then move (9x), or MoveFileEx with replace (NT line).
void WriteFileReplacing(const std::string& fileName, const void* data, size_t size, bool nineX = IsNineX());
// The system's text for an error code, without the trailing line break.
std::string SystemErrorText(unsigned long code);

}  // namespace FileReplace
