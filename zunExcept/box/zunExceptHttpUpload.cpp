/*
 * Carries out one HTTP send: it builds a TWinHttp client from the settings and proxy values, reads
 * four header fields from the report text, and passes them to one upload call. The first tracker
 * chosen in the fixed order FogBugz, BugZilla, Mantis takes the upload; with none chosen, the
 * fields and files are posted to the server as they are. The send path reaches HttpUpload only
 * through the hook that the init routine sets.
 */
#include "zunExcept/box/zunExceptHttpUpload.h"

#include "zunExcept/box/zunExceptReportText.h"
#include "zunExcept/send/zunExceptHttp.h"
#include "zunExcept/send/zunSendWays.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// Any one of the three flags sends the upload to a tracker instead of the plain post.
bool TrackerChosen(IZESettings* s) {
    return s->GetUploadToFogBugz() || s->GetUploadToBugZilla() || s->GetUploadToMantis();
}

}  // namespace

std::wstring BugZillaAlias(const std::wstring& callstackCrc, const std::wstring& computerName) {
    std::wstring crc = callstackCrc;
    // Blanks are removed before the split, so "$AAAA1111, $BBBB2222" yields the second field
    // "$BBBB2222" and then the alias "BBBB2222".
    KillChars(crc, CharSet(" "));
    FormatSubStrs(crc, L',');
    std::wstring alias = SubStr(crc, 2, L',');
    // Only the first character, the "$", is dropped. An empty field stays empty and is returned as
    // the alias.
    if (!alias.empty())
        alias.erase(0, 1);
    return alias == L"00000000" ? computerName : alias;
}

std::string HttpUploadServer(IZESettings* settings) {
    std::string server = settings->GetHttpServer();
    // Only a tracker target loses the slash, and only one: "host/x//" becomes "host/x/". The plain
    // post keeps the address as entered.
    if (TrackerChosen(settings) && !server.empty() && server.back() == '/')
        server.pop_back();
    return server;
}

bool HttpUpload(IZESettings* settings, IProgressAlert* progressAlert, const std::vector<std::wstring>& attachFiles,
                const std::vector<std::wstring>& attachSendAs, const std::vector<std::wstring>& attachFields,
                IZEFields* fields, const std::wstring& mailFrom, const std::wstring& bugReport, bool) {
    try {
        if (!settings)
            return false;
        // The port is cut to 16 bits, so for example 70000 becomes 4464.
        TWinHttp http(HttpUploadServer(settings), settings->GetHttpSsl(),
                      static_cast<uint16_t>(settings->GetHttpPort()), false, settings->GetHttpAccount(),
                      settings->GetHttpPassword(), settings->GetBugTrackerAccount(),
                      settings->GetBugTrackerPassword(), ProxyServer, ProxyBypass, ProxyUserName, ProxyPassword,
                      settings, progressAlert);
        const std::wstring computer = ExtractBugReportHeaderField(bugReport, L"computer name");
        const std::wstring os = ExtractBugReportHeaderField(bugReport, L"operating system");
        const std::wstring version = ExtractBugReportHeaderField(bugReport, L"version");
        const std::wstring crc = ExtractBugReportHeaderField(bugReport, L"callstack crc");
        const std::wstring title = settings->GetBugTrackerTitle();
        const std::wstring description = settings->GetBugTrackerDescription();
        const std::wstring project = settings->GetBugTrackerProject();
        const std::wstring area = settings->GetBugTrackerArea();
        const std::wstring assignTo = settings->GetBugTrackerAssignTo();
        // Each branch returns, so when several trackers are chosen only the first in this order is
        // used.
        if (settings->GetUploadToFogBugz())
            return http.UploadBugToFogBugz(title, description, project, area, assignTo, version, computer, mailFrom,
                                           crc, fields, attachFiles, attachSendAs, attachFields);
        if (settings->GetUploadToBugZilla())
            return http.UploadBugToBugZilla(title, description, project, area, assignTo, version, os,
                                            BugZillaAlias(crc, computer), attachFiles, attachSendAs, attachFields);
        if (settings->GetUploadToMantis())
            return http.UploadBugToMantis(title, description, project, area, assignTo, version, os, crc, attachFiles,
                                          attachSendAs, attachFields);
        // The plain post sends the sender and the fields, with no title or tracker values.
        return http.Post(mailFrom, fields, attachFiles, attachSendAs, attachFields);
    } catch (...) {
        // Errors from the client, including any raised while building it, become a failed send.
        return false;
    }
}

void InitializeZunExceptHttpUpload() {
    HttpUploadProc = &HttpUpload;
}

void FinalizeZunExceptHttpUpload() {
    HttpUploadProc = nullptr;
}
