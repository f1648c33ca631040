#pragma once
// The jump-to-source request: a running development environment (found by its main window's class) is sent the
// registered message "zunExceptIdeJumpCommand" for a call-stack entry, addressed to the first top-level window
// whose class is that of a message-handler window of the environment's main thread. wParam is this process's id,
// lParam the address of a UTF-8 buffer here, at least 260 bytes, which the receiver reads from this process.
#include <windows.h>

#include <string>

// The main window class of the development environment that takes the request.
constexpr wchar_t CHyperJumpIdeClass[] = L"zunExceptIdeMainWindow";
constexpr size_t CHyperJumpBufferSize = 260;
constexpr UINT CHyperJumpTimeoutMs = 1000;

// The item in UTF-8 with its zero byte, lengthened with zero bytes to CHyperJumpBufferSize when shorter.
std::string HyperJumpBuffer(const std::wstring& callstackItem);
// The class-name start of the message-handler windows of a thread: "zunToolsMsgHandlerWindow$" + id in hex.
std::string HyperJumpPrefix(DWORD threadId);
// Sends the request; does nothing without the environment's window or its handler window. Waits at most
// CHyperJumpTimeoutMs for the answer.
void HyperJumpCallstack(const std::wstring& callstackItem);
