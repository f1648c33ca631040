#pragma once
// The request the bug-tracker clients share: one POST of a text, with a file in Base64 between its head and tail
// when one is given, its length announced from the bytes sent, sent again while the HTTP client asks for it
// (authentication set up, or the library's request). Failures are results kept by the TWinHttp object.
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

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

// A reader of an XML tracker's answer: true with the result's value, else false with the fault's text.
using TTrackerReader = bool (*)(std::string_view answer, std::string& value, std::wstring& fault);
// One call of an XML tracker: request (its url, head and tail set; the file when fileSize is above 0) goes as
// "text/xml" with FSendingFile set meanwhile; answer and value get the reply and what read takes from it. False
// on an HTTP failure or a fault: the fault's text, else the HTTP client's own error, is then the last error.
bool TrackerXmlCall(TWinHttp& http,
                    TTrackerRequest request,
                    TTrackerReader read,
                    std::string& answer,
                    std::string& value);

// The Base64 length of size bytes.
constexpr uint64_t Base64Size(uint64_t size) {
    return 4 * ((size + 2) / 3);
}

// The report's files opened for one tracker upload (progress areas laid out as for any upload), closed with the
// object.
struct TTrackerFiles {
    std::vector<HANDLE> handles;
    std::vector<uint32_t> sizes;
    int validCount = 0;

    TTrackerFiles() = default;
    TTrackerFiles(const TTrackerFiles&) = delete;
    TTrackerFiles& operator=(const TTrackerFiles&) = delete;
    ~TTrackerFiles();
    // False when files were given and none opened.
    bool Open(TWinHttp& http, const std::vector<std::wstring>& files);
    // Calls send for each open file above 0 bytes with its send-as name, in order, finishing the file's progress
    // area after each; the first failure ends the loop with false.
    bool SendEach(TWinHttp& http,
                  const std::vector<std::wstring>& sendAs,
                  const std::function<bool(HANDLE file, uint32_t size, const std::wstring& name)>& send);
};
