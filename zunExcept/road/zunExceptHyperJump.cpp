/*
 * Finds the development environment's main window, then the handler window of that window's thread
 * by its class-name prefix. It sends that window the padded UTF-8 buffer synchronously, so the
 * buffer is still alive while the receiver reads it.
 */
#include "zunExcept/road/zunExceptHyperJump.h"

#include <cstring>

#include "zunExcept/support/zunStrings.h"

std::string HyperJumpBuffer(const std::wstring& callstackItem) {
    std::string buffer = EncodeUtf8(callstackItem);
    // The zero byte goes in before the padding, so a long item keeps its terminator. For example,
    // "ab" becomes 3 bytes padded to 260, while a 300-byte item stays 301 bytes.
    buffer.push_back('\0');
    if (buffer.size() < CHyperJumpBufferSize)
        buffer.resize(CHyperJumpBufferSize, '\0');
    return buffer;
}

std::string HyperJumpPrefix(DWORD threadId) {
    return "zunToolsMsgHandlerWindow" + IntToHexExA32(threadId, 1, '0');  // the digits come with their "$"
}

namespace {

struct TJumpTarget {
    std::string prefix;
    HWND found = nullptr;
};

// A handler window's class is the prefix followed by "$" and more digits: the prefix of thread 1a4 must not take
// the window of thread 1a4f.
BOOL CALLBACK FindJumpTarget(HWND wnd, LPARAM param) {
    auto* target = reinterpret_cast<TJumpTarget*>(param);
    char name[256] = {};
    const int n = ::GetClassNameA(wnd, name, sizeof name);
    const size_t len = target->prefix.size();
    // The check n > len keeps name[len] inside the part of the name that was read.
    if (n > static_cast<int>(len) && std::memcmp(name, target->prefix.data(), len) == 0 && name[len] == '$') {
        target->found = wnd;
        return FALSE;
    }
    return TRUE;
}

}  // namespace

void HyperJumpCallstack(const std::wstring& callstackItem) {
    HWND ide = ::FindWindowW(CHyperJumpIdeClass, nullptr);
    if (!ide)
        return;
    // Zero means the window's thread could not be read.
    const DWORD ideThread = ::GetWindowThreadProcessId(ide, nullptr);
    if (!ideThread)
        return;
    TJumpTarget target{HyperJumpPrefix(ideThread)};
    ::EnumWindows(&FindJumpTarget, reinterpret_cast<LPARAM>(&target));
    if (!target.found)
        return;
    const UINT message = ::RegisterWindowMessageW(L"zunExceptIdeJumpCommand");
    if (!message)
        return;
    // This buffer lives until the synchronous send returns, which is the time the receiver may
    // read it.
    const std::string buffer = HyperJumpBuffer(callstackItem);
    DWORD_PTR answer = 0;
    ::SendMessageTimeoutW(target.found, message, ::GetCurrentProcessId(), reinterpret_cast<LPARAM>(buffer.data()),
                          SMTO_ABORTIFHUNG, CHyperJumpTimeoutMs, &answer);
}
