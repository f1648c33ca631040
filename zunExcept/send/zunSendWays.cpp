/*
 * Forwards SMTP and HTTP upload requests to function pointers bound by other units, answering
 * false while a pointer is unbound. It also loads system libraries by full path. ZunSendInit and
 * ZunSendDone reset the shared send state at the unit's start and end.
 */
#include "zunExcept/send/zunSendWays.h"

#include "zunExcept/send/zunSendMailAddr.h"

TSmtpOrUploadProc SmtpOrUploadProc = nullptr;
THttpUploadProc HttpUploadProc = nullptr;

bool CallSmtpOrUpload(const std::wstring& mailFrom, const std::wstring& rcptTo, const std::wstring& replyTo,
                      const std::wstring& subject, const std::wstring& body,
                      const std::vector<std::wstring>& attachFiles, const std::vector<std::wstring>& attachSendAs,
                      const std::vector<std::wstring>& attachFields, IZEFields* fields, const std::string& server,
                      const std::wstring& authUserName, const std::wstring& authPassword, int32_t port, bool ssl,
                      bool tls, IProgressAlert* progressAlert, IZESettings* settings) {
    if (!SmtpOrUploadProc)
        return false;
    return SmtpOrUploadProc(mailFrom, rcptTo, replyTo, subject, body, attachFiles, attachSendAs, attachFields, fields,
                            server, authUserName, authPassword, port, ssl, tls, progressAlert, settings);
}

bool CallHttpUpload(IZESettings* settings, IProgressAlert* progressAlert, const std::vector<std::wstring>& attachFiles,
                    const std::vector<std::wstring>& attachSendAs, const std::vector<std::wstring>& attachFields,
                    IZEFields* fields, const std::wstring& mailFrom, const std::wstring& bugReport, bool hidden) {
    if (!HttpUploadProc)
        return false;
    return HttpUploadProc(settings, progressAlert, attachFiles, attachSendAs, attachFields, fields, mailFrom,
                          bugReport, hidden);
}

void ZunSendInit() {
    ForceUtf8 = false;
}

void ZunSendDone() {
    SmtpOrUploadProc = nullptr;
    HttpUploadProc = nullptr;
}

HMODULE LoadSystemLibrary(const char* fileName) {
    char dir[MAX_PATH];
    // MAX_PATH - 16 leaves room for the backslash and a short file name. A result of zero is a
    // failure, and one at or above the size given means the directory did not fit.
    const UINT n = ::GetSystemDirectoryA(dir, MAX_PATH - 16);
    if (!n || n >= MAX_PATH - 16)
        return nullptr;
    return ::LoadLibraryA((std::string(dir, n) + "\\" + fileName).c_str());
}
