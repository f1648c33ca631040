/*
 * Files a case with a FogBugz server for a TWinHttp object. InitFogBugz reads the API description
 * to learn the script, logs on, loads the project, area, category, priority and user lists into
 * the object, and logs off. UploadBugToFogBugz then logs on again, fits its values to those lists
 * and posts the case with its files through InternalPost. Every command goes through FogBugzCall,
 * which sends the logon as a form post and every other command as a GET query string, and records
 * the server's <error> as the object's last error.
 */
#include "zunExcept/send/zunExceptFogBugz.h"

#include "zunExcept/send/zunSendAttach.h"
#include "zunExcept/send/zunTrackerCall.h"
#include "zunExcept/send/zunTrackerText.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// The logon's answer: the session token, empty when refused.
std::wstring Logon(TWinHttp& http) {
    std::string reply;
    // A refused or failed logon gives no token, and callers treat an empty token as failure.
    if (!FogBugzCall(http, "logon", reply, {"email", "password"}, {http.FBugTrackerUser, http.FBugTrackerPassword}))
        return {};
    return DecodeUtf8(ExtractXml(reply, "<token>"));
}

void Logoff(TWinHttp& http, const std::wstring& token) {
    std::string reply;
    // The reply is ignored, so a failed logoff does not change the caller's result.
    FogBugzCall(http, "logoff", reply, {"token"}, {token});
}

// A list call with the token (and "fWrite" = "1" when writable): the reply, empty when the call fails.
std::string ListCall(TWinHttp& http, const std::string& command, const std::wstring& token, bool writable) {
    std::string reply;
    if (writable)
        FogBugzCall(http, command, reply, {"fWrite", "token"}, {L"1", token});
    else
        FogBugzCall(http, command, reply, {"token"}, {token});
    // FogBugzCall clears reply on failure, so an empty string means the list could not be read.
    return reply;
}

}  // namespace

bool FogBugzCall(TWinHttp& http,
                 const std::string& command,
                 std::string& reply,
                 const std::vector<std::string>& names,
                 const std::vector<std::wstring>& values) {
    const std::string params = FogBugzParams(command, names, values);
    std::string answer;
    // Stays true for GET commands, whose failure shows as an empty answer.
    bool sent = true;
    if (command == "logon") {
        // The password goes in the body, never in the request line, and only over TLS.
        if (!http.LogonAllowed()) {
            reply.clear();
            return false;
        }
        TTrackerRequest request;
        request.url = http.FUrl + http.FScript;
        request.contentType = "application/x-www-form-urlencoded";
        request.head = params;
        sent = TrackerPost(http, request, answer);
    } else {
        answer = http.Get(http.FUrl + http.FScript + "?" + params);
    }
    // Cleared before the checks, so every failure path leaves reply empty.
    reply.clear();
    if (answer.empty())
        return false;
    std::wstring error;
    reply = ReadFogBugzReply(answer, error);
    // A failed request's page without an <error> (a 401 or 500 from the web server) keeps the HTTP error.
    if (sent || !error.empty())
        http.SetLastErrorStr(error);
    // A post that failed but still returned a body counts as a failure, even if that body read as
    // a reply.
    if (!sent)
        reply.clear();
    return !reply.empty();
}

bool InitFogBugz(TWinHttp& http) {
    // A stored success or a failed logon is returned without any request; only a server that never
    // answered is asked again.
    if (http.FServerOk)
        return http.FServerOk && http.FLogonOk;
    // The discovery document sits at the site's root rather than under the script, because the
    // script is not yet known here.
    const std::string discovery = http.Get(http.FUrl + "/api.xml");
    if (discovery.empty())
        return false;
    const TFogBugzApi api = ReadFogBugzApi(discovery);
    http.FServerOk = api.serverOk;
    http.FVersion = api.version;
    http.FScript = api.script;
    // Every later command goes to FUrl + FScript, so a description without a script ends the
    // initialization here.
    if (!http.FServerOk || http.FScript.empty())
        return false;
    http.SetProgress(111);
    const std::wstring token = Logon(http);
    if (!token.empty())
        http.SetProgress(222);
    http.FLogonOk = !token.empty();
    if (!http.FLogonOk)
        return false;
    // Projects and areas are requested with fWrite; the other lists are requested without it.
    std::string reply = ListCall(http, "listProjects", token, true);
    if (!reply.empty()) {
        http.SetProgress(333);
        http.FProjects = ReadFogBugzList(reply, "<project>", "sProject");
    }
    // Without projects, no other list is requested.
    if (!http.FProjects.empty()) {
        reply = ListCall(http, "listAreas", token, true);
        if (!reply.empty()) {
            http.SetProgress(444);
            http.FAreas = ReadFogBugzList(reply, "<area>", "sArea");
            // Both lists come from the same <area> elements of one reply, so the n-th area belongs
            // with the n-th project name.
            http.FAreaProjects = ReadFogBugzList(reply, "<area>", "sProject");
        }
        http.FCategories = ReadFogBugzList(ListCall(http, "listCategories", token, false), "<category>", "sCategory");
        http.SetProgress(555);
        http.FPriorities = ReadFogBugzList(ListCall(http, "listPriorities", token, false), "<priority>", "sPriority");
        http.SetProgress(666);
        http.FUsers = ReadFogBugzList(ListCall(http, "listPeople", token, false), "<person>", "sFullName");
        http.SetProgress(777);
    }
    // Logged off whatever the lists gave: the session is not left open.
    Logoff(http, token);
    http.SetProgress(888);
    // Both flags are true at this point; lists that came back empty do not fail the
    // initialization.
    return http.FServerOk && http.FLogonOk;
}

void AddFields(IZEFields* fields, const std::vector<std::wstring>& names, const std::vector<std::wstring>& values) {
    // Pairs are set up to the length of the shorter list; extra names or values are dropped.
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        fields->SetContent(names[i], values[i]);
}

bool TWinHttp::UploadBugToFogBugz(const std::wstring& title,
                                  const std::wstring& description,
                                  const std::wstring& project,
                                  const std::wstring& area,
                                  const std::wstring& assignTo,
                                  const std::wstring& version,
                                  const std::wstring& computer,
                                  const std::wstring& email,
                                  const std::wstring& crc,
                                  IZEFields* fields,
                                  const std::vector<std::wstring>& attachFiles,
                                  const std::vector<std::wstring>& attachSendAs,
                                  const std::vector<std::wstring>&) {
    try {
        TTrackerFiles files;
        // Files are opened before any request, so a missing file ends the upload without opening a
        // session.
        if (!files.Open(*this, attachFiles))
            return false;
        const std::vector<HANDLE>& handles = files.handles;
        std::wstring token;
        // InitFogBugz logs off after loading the lists, so a fresh token is taken for the case.
        bool ok = InitFogBugz(*this);
        if (ok) {
            token = Logon(*this);
            ok = !token.empty();
        }
        if (ok) {
            // The files go as File1, File2, ... counted among the files that opened.
            std::vector<std::wstring> fileFields(handles.size());
            // For handles that are valid, invalid and valid, the fields are File1, an empty name
            // and File2.
            int number = 0;
            for (size_t i = 0; i < handles.size(); ++i)
                if (handles[i] != INVALID_HANDLE_VALUE)
                    fileFields[i] = L"File" + std::to_wstring(++number);
            FPA->AreaDone();
            std::wstring checkedProject = project, checkedArea = area, category = L"bug", person = assignTo;
            // An unknown project clears both the project and the area. A known project with an
            // unknown area tries "not spam" instead, and clears the area when that is not listed
            // either.
            if (!CheckListValue(checkedProject, FProjects, {})) {
                checkedProject.clear();
                checkedArea.clear();
            } else if (!CheckDoubleListValue(checkedArea, FAreas, checkedProject, FAreaProjects, {})) {
                checkedArea = L"not spam";
                if (!CheckDoubleListValue(checkedArea, FAreas, checkedProject, FAreaProjects, {}))
                    checkedArea.clear();
            }
            // The result of the check is not used for the category, unlike the person, who is
            // cleared when not found among the users.
            CheckListValue(category, FCategories, {});
            if (!CheckListValue(person, FUsers, {}))
                person.clear();
            // A copy of the report's fields carries the case's: the token stays out of the caller's list.
            TIntfPtr<IZEFields> caseFields = fields ? fields->Clone() : TIntfPtr<IZEFields>();
            // When there are no fields, or Clone gives none, a new empty field list takes their
            // place after AcceptData.
            if (!caseFields) {
                TIntfPtr<TIZEFields> empty(new TIZEFields);
                empty->AcceptData();
                caseFields = TIntfPtr<IZEFields>(empty.Get());
            }
            // The customer's e-mail fills both sCustomerEmail and ixMailbox, and the crc goes in
            // sScoutDescription. nFileCount counts only the files that opened, matching the File
            // numbers.
            AddFields(
                caseFields.Get(),
                {L"cmd", L"token", L"sTitle", L"sEvent", L"sProject", L"sArea", L"sCategory", L"sPersonAssignedTo",
                 L"sVersion", L"sComputer", L"sCustomerEmail", L"ixMailbox", L"sScoutDescription", L"nFileCount"},
                {L"new", token, title, description, checkedProject, checkedArea, category, person, version, computer,
                 email, email, crc, std::to_wstring(files.validCount)});
            std::string reply;
            // A post that went through still fails unless the reply names the new case.
            ok = InternalPost(FUrl + FScript, L"", handles, files.sizes, attachSendAs, fileFields, caseFields.Get(),
                              reply) &&
                 PosText(std::string("<case ixBug="), reply) > 0;
        }
        // Logs off on both success and failure, whenever a token was taken.
        if (!token.empty())
            Logoff(*this, token);
        return ok;
    } catch (...) {
        return false;
    }
}
