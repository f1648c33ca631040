/*
 * Sends bug-tracker requests over TWinHttp and handles the files uploaded with them. TrackerPost
 * announces the full length (head, the file's Base64 size and tail) with the head, then sends the
 * file and tail, and repeats while the client's FRetrySend flag is set. TrackerXmlCall wraps it
 * for XML trackers and passes the answer to a reader that yields either the value or the fault.
 * TTrackerFiles opens the report files through OpenAttachFiles and closes them when it is
 * destroyed.
 */
#include "zunExcept/send/zunTrackerCall.h"

#include "zunExcept/send/zunSendAttach.h"

namespace {

// Tries of one request; a peer that keeps asking for credentials or resends gets no more.
constexpr int CMaxTries = 8;

}  // namespace

bool TrackerPost(TWinHttp& http, const TTrackerRequest& request, std::string& reply) {
    reply.clear();
    try {
        const bool withFile = request.fileSize > 0 && request.file != INVALID_HANDLE_VALUE;
        // The length sent after the head: a 1000-byte file gives 4 * 334 = 1336 Base64 characters,
        // plus the tail.
        const uint64_t rest = (withFile ? Base64Size(request.fileSize) : 0) + request.tail.size();
        // SendRequest takes a 32-bit total, so a request above 0xFFFFFFFF bytes fails before any
        // request is opened.
        if (rest + request.head.size() > 0xFFFFFFFFull) {
            ::SetLastError(ERROR_FILE_TOO_LARGE);
            http.SetLastErrorNo();
            return false;
        }
        if (!http.OpenRequest(request.url, L"POST") || !http.AddHeaderData("Content-Type: " + request.contentType))
            return false;
        // The progress position before sending, restored on each try so that a resent body does
        // not advance the progress twice.
        const int32_t area = http.FPA->GetCurrentArea();
        const int32_t position = http.FPA->GetPosition();
        for (int attempt = 0; attempt < CMaxTries; ++attempt) {
            http.FPA->SetCurrentArea(area);
            http.FPA->SetPosition(position);
            // The whole length is declared together with the head, so the file and tail sent next
            // must add up exactly to rest.
            if (!http.SendRequest(request.head, static_cast<uint32_t>(rest)))
                return false;
            if ((!withFile || http.SendFile(request.file, request.fileSize, true)) && http.SendData(request.tail) &&
                http.ReceiveResponse(reply))
                return true;
            // Unless the client asks for a resend, a failed send or a failed response ends the
            // call here.
            if (!http.FRetrySend)
                return false;
        }
        return false;
    } catch (...) {
        ::SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        http.SetLastErrorNo();
        return false;
    }
}

bool TrackerXmlCall(TWinHttp& http,
                    TTrackerRequest request,
                    TTrackerReader read,
                    std::string& answer,
                    std::string& value) {
    value.clear();
    // Without a handle no file goes, whatever size was given.
    if (request.file == INVALID_HANDLE_VALUE)
        request.fileSize = 0;
    request.contentType = "text/xml";
    // FSendingFile stays set only while the post runs.
    http.FSendingFile = request.fileSize > 0;
    const bool sent = TrackerPost(http, request, answer);
    http.FSendingFile = false;
    std::wstring fault;
    // The reader runs even when the post failed, so a fault carried in an error reply is still
    // read.
    if (!answer.empty() && read(answer, value, fault) && sent)
        return true;
    value.clear();
    // php sends its faults with status 500: their text wins over the status.
    if (!fault.empty() || sent)
        http.SetLastErrorStr(fault);
    return false;
}

TTrackerFiles::~TTrackerFiles() {
    CloseAttachFiles(handles);
}

bool TTrackerFiles::Open(TWinHttp& http, const std::vector<std::wstring>& files) {
    return OpenAttachFiles(http.FPA.Get(), http.FSettings.Get(), files, handles, sizes, validCount, false, false);
}

bool TTrackerFiles::SendEach(TWinHttp& http,
                             const std::vector<std::wstring>& sendAs,
                             const std::function<bool(HANDLE file, uint32_t size, const std::wstring& name)>& send) {
    // Stops at the shorter of the two lists; skipped entries have their progress areas left as
    // they are.
    for (size_t i = 0; i < handles.size() && i < sizes.size(); ++i) {
        if (handles[i] == INVALID_HANDLE_VALUE || sizes[i] == 0)
            continue;
        const bool ok = send(handles[i], sizes[i], i < sendAs.size() ? sendAs[i] : std::wstring());
        // The area is finished whether or not the callback succeeded.
        http.FPA->AreaDone();
        if (!ok)
            return false;
    }
    return true;
}
