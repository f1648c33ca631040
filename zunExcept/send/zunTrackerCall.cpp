#include "zunExcept/send/zunTrackerCall.h"

namespace {

// Tries of one request; a peer that keeps asking for credentials or resends gets no more.
constexpr int CMaxTries = 8;

}  // namespace

bool TrackerPost(TWinHttp& http, const TTrackerRequest& request, std::string& reply) {
    reply.clear();
    try {
        const bool withFile = request.fileSize > 0 && request.file != INVALID_HANDLE_VALUE;
        const uint64_t rest = (withFile ? Base64Size(request.fileSize) : 0) + request.tail.size();
        if (rest + request.head.size() > 0xFFFFFFFFull) {
            ::SetLastError(ERROR_FILE_TOO_LARGE);
            http.SetLastErrorNo();
            return false;
        }
        if (!http.OpenRequest(request.url, L"POST") || !http.AddHeaderData("Content-Type: " + request.contentType))
            return false;
        const int32_t area = http.FPA->GetCurrentArea();
        const int32_t position = http.FPA->GetPosition();
        for (int attempt = 0; attempt < CMaxTries; ++attempt) {
            http.FPA->SetCurrentArea(area);
            http.FPA->SetPosition(position);
            if (!http.SendRequest(request.head, static_cast<uint32_t>(rest)))
                return false;
            if ((!withFile || http.SendFile(request.file, request.fileSize, true)) && http.SendData(request.tail) &&
                http.ReceiveResponse(reply))
                return true;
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
