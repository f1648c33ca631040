#pragma once
// Mail through the user's mail program: simple MAPI (with attachments) and the registered "mailto:" handler
// (recipients, subject and body only). Both report only their result; nothing raises but out-of-memory.
#include <windows.h>

#include <string>
#include <vector>

// Result of SendMapiMailEx.
constexpr int CMapiFailed = 0;
constexpr int CMapiSent = 1;
constexpr int CMapiCancelled = 2;

// MAPISendMail of the system folder's mapi32.dll, with ANSI records. A file whose ANSI path does not convert back
// goes by its short path. Without a dialog only when hidden with at least one recipient. A top-most parent is
// lowered and a held main thread let go for the call. 0 failed, 1 sent, 2 cancelled by the user.
int SendMapiMailEx(const std::wstring& rcptTo, const std::wstring& subject, const std::wstring& body,
                   const std::vector<std::wstring>& attachFiles, const std::vector<std::wstring>& attachSendAs,
                   HWND parentWindow, bool hidden);
// Starts the registered "mailto:" command with the URL; true when it started.
bool SendShellMail(const std::wstring& rcptTo, const std::wstring& subject, const std::wstring& body);
