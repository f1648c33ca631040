#pragma once
// Restarting the program: a new instance is started suspended with the program file as its application name, is
// handed the restart block (see road/zunExceptCheckRestart.h), resumed, and this process ends with exit code 2.
// A failed start is shown (on standard error in console mode) and ends the process as a close does.
#include <windows.h>

#include <string>

// Starts the successor with the given command line (the own one when empty) in the own current folder, hands it
// the block, and ends this process: at once with violentTerminate, else through the runtime's orderly halt.
[[noreturn]] void RestartApplication(const std::wstring& newCommandLine, bool violentTerminate);

// The start and the hand-over without the end: the successor's process id, or 0 with the system error in error.
// A hand-over that fails ends the successor again.
DWORD StartSuccessor(const std::wstring& newCommandLine, DWORD& error);
// The text shown for a failed start: the program file and the system's error text.
std::wstring RestartFailedText(const std::wstring& module, DWORD error);
