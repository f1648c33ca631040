#pragma once
// The whole-process report for an outside tool: zunTraceProcess, exported by that name, runs as a thread the tool
// starts (CreateRemoteThread) with the size of its block as parameter; the report goes as UTF-8 text and a zero
// byte to the start of the tool's named mapping, or to the clipboard for a size below 1.
#include <windows.h>

#include <cstddef>
#include <string>

extern "C" __declspec(dllexport) DWORD WINAPI zunTraceProcess(int maxLen);

// The text cut to at most limit - 1 bytes without splitting a UTF-8 sequence; empty for a limit below 1.
std::string CutUtf8(const std::string& text, size_t limit);
// The text and its zero byte at the start of the named block, bounded by maxLen and by the view's size
// (VirtualQuery). false when no block exists or it cannot be mapped.
bool WriteTraceBlock(const std::string& utf8, int maxLen);
