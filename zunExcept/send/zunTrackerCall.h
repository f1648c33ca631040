#pragma once
// The request the bug-tracker clients share: one POST of a text, with a file in Base64 between its head and tail
// when one is given, its length announced from the bytes sent, sent again while the HTTP client asks for it
// (authentication set up, or the library's request). Failures are results kept by the TWinHttp object.
#include <windows.h>

#include <cstdint>
#include <string>

#include "zunExcept/send/zunExceptHttp.h"

struct TTrackerRequest {
    std::string url;
    std::string contentType;
    std::string head;
    std::string tail;
    HANDLE file = INVALID_HANDLE_VALUE;  // sent in Base64 when fileSize is above 0
    uint32_t fileSize = 0;
};

// Sends the request and reads the reply (whatever the status, so that a fault text can be read from it); the
// progress alert's area and position are restored before each try. True when the server answered with success.
bool TrackerPost(TWinHttp& http, const TTrackerRequest& request, std::string& reply);

// The Base64 length of size bytes.
constexpr uint64_t Base64Size(uint64_t size) {
    return 4 * ((size + 2) / 3);
}
