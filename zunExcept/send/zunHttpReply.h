#pragma once
// The reply of one WinHTTP request, headers and body, read on a thread of its own so that the caller waits for it
// no longer than its deadline: the library's own reads wait per read, and a server that trickles its headers holds
// one for ever. A reader left behind touches only its block and its request, which the last of the two owners
// frees and closes, and keeps the DLL that holds its code (when the library lives in one) loaded until it ends.
#include <windows.h>
#include <winhttp.h>

#include <cstddef>
#include <string>

// The library's entry points the reader calls.
struct TWinHttpReadCalls {
    decltype(&::WinHttpReceiveResponse) receiveResponse;
    decltype(&::WinHttpQueryDataAvailable) queryDataAvailable;
    decltype(&::WinHttpReadData) readData;
    decltype(&::WinHttpCloseHandle) closeHandle;
};

struct TReplyRead {
    TWinHttpReadCalls calls{};
    HINTERNET request = nullptr;
    HMODULE module = nullptr;
    size_t maxBody = 0;
    LONG owners = 2;
    bool done = false;       // for the caller: the reader ended within the deadline
    bool abandoned = false;  // the caller gave the request up: the last owner closes it
    bool received = false;   // the response's headers came
    DWORD error = 0;         // of the response
    DWORD bodyError = 0;     // of a failed read of the body (the body read until then is kept)
    bool tooLarge = false;   // the body grew past maxBody
    std::string body;
};

// Reads the reply of request on a reader thread and waits for it up to timeout milliseconds; done tells whether
// it ended in time. Without a thread the reply is read here, with the library's own waits per read. Null without
// memory.
TReplyRead* StartReplyRead(const TWinHttpReadCalls& calls, HINTERNET request, DWORD timeout, size_t maxBody);

// The caller's share of a reply read, given back with the object.
class TReplyHolder {
  public:
    explicit TReplyHolder(TReplyRead* read) : read_(read) {}
    ~TReplyHolder();
    TReplyHolder(const TReplyHolder&) = delete;
    TReplyHolder& operator=(const TReplyHolder&) = delete;
    // The request goes with the reader: its last owner closes it.
    void Abandon() { read_->abandoned = true; }

  private:
    TReplyRead* read_;
};
