// Runs one TWinHttp request for http_checks.py: a multipart Post (fields and attachments) or a Get.
// Usage: HttpTool <job file> <result file> (job format: ToolJob.h). The result gets "key=value" lines: whether the
// request succeeded, the error number and text, the last redirect, the authentication flags, whether proxy
// discovery ran, the reply in hexadecimal and the time the request took; with "progress=1" in the job the Post
// reports to a recording alert, and the result gets the positions it was set to; "proxyfound=1" marks the named
// proxy as found by automatic discovery.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/zunExcept/send/AlertLog.h"
#include "tests/zunExcept/send/ToolJob.h"
#include "zunExcept/send/zunExceptHttp.h"
#include "zunExcept/send/zunSendMailAddr.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

namespace {

std::string Hex(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : data) {
        out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(c) & 15]);
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: HttpTool <job> <result>\n");
        return 2;
    }
    const tooljob::TJob job = tooljob::ReadJob(argv[1]);
    RequireAuthenticSsl = job.Int("requireauth", 1) != 0;
    FollowRedirect = job.Int("follow", 1) != 0;
    ForceUtf8 = job.Int("forceutf8") != 0;
    TIntfPtr<IZEModuleSettings> settings = NewZESettings(::GetModuleHandleW(nullptr));
    std::ostringstream out;
    LARGE_INTEGER frequency, started, ended;
    ::QueryPerformanceFrequency(&frequency);
    bool ok = false;
    std::string reply;
    TIntfPtr<tooljob::TAlertLog> alert;
    if (job.Int("progress") != 0)
        alert = TIntfPtr<tooljob::TAlertLog>(new tooljob::TAlertLog);
    {
        TWinHttp http(job.Ansi("url"), job.Int("ssl") != 0, static_cast<uint16_t>(job.Int("port")),
                      job.Int("ignoreredirect") != 0, job.Wide("user"), job.Wide("password"), L"", L"",
                      job.Ansi("proxy"), job.Ansi("bypass"), job.Wide("proxyuser"), job.Wide("proxypassword"),
                      settings.Get(), alert.Get());
        // The proxy given by name plays one that automatic discovery found (which Wine's library never finds).
        http.FProxyFound = job.Int("proxyfound") != 0;
        ::QueryPerformanceCounter(&started);
        if (job.Ansi("mode") == "get") {
            reply = http.Get(http.FUrl);
            ok = !reply.empty();
        } else {
            TIntfPtr<TIZEFields> fields(new TIZEFields);
            fields->AcceptData();
            for (const auto& [name, value] : job.fields)
                fields->SetContent(name, value);
            std::vector<std::wstring> files, sendAs;
            for (const auto& [path, shown] : job.attachments) {
                files.push_back(path);
                sendAs.push_back(shown);
            }
            ok = http.Post(job.Wide("from"), fields.Get(), files, sendAs, job.attachFields);
            reply = LastHttpPostReply;
        }
        ::QueryPerformanceCounter(&ended);
        out << "authrequested=" << http.FAuthRequested << "\nauthaccepted=" << http.FAuthAccepted
            << "\nproxydone=" << http.FProxyDone << "\nerror=" << EncodeUtf8(http.FLastErrorStr)
            << "\nerrorno=" << http.FLastErrorNo << "\n";
    }
    out << "ok=" << ok << "\nredirect=" << LastRedirectURL << "\nreply=" << Hex(reply)
        << "\nlasterror=" << EncodeUtf8(LastHttpErrorStr)
        << "\nrequest_ms=" << (ended.QuadPart - started.QuadPart) * 1000 / frequency.QuadPart
        << "\nprogress=" << (alert ? alert->calls : std::string()) << "\n";
    std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
    f << out.str();
    return 0;
}
