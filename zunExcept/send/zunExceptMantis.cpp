/*
 * Talks to a Mantis tracker through its SOAP interface, on top of the HTTP and tracker-request
 * helpers of the TWinHttp object. MantisCall builds one request (head, tail, optional file) and
 * hands it to TrackerXmlCall; every other routine goes through it. InitMantis runs first and
 * caches the server version, the projects and the per-project and global lists in fields of the
 * object. UploadBugToMantis then maps its text arguments onto those cached lists, adds the issue
 * and attaches each file to the new issue id.
 */
#include "zunExcept/send/zunExceptMantis.h"

#include "zunExcept/send/zunHttpText.h"
#include "zunExcept/send/zunSendAttach.h"
#include "zunExcept/send/zunSendMailAddr.h"
#include "zunExcept/send/zunTrackerCall.h"
#include "zunExcept/send/zunTrackerText.h"
#include "zunExcept/support/zunStrings.h"

// Set by each UploadBugToMantis that gets as far as mc_issue_add; an empty string there marks an
// issue that was not added.
std::string LastMantisIssueId;

namespace {

// The names and ids of every item of a call's answer added to the lists (nothing when the call fails).
void FillFromCall(TWinHttp& http,
                  const std::string& method,
                  const std::string& inner,
                  bool withIds,
                  std::vector<std::wstring>& nameList,
                  std::vector<std::wstring>& idList,
                  std::vector<std::wstring>& projects,
                  const std::wstring& project) {
    // Both lists come from the same reply, so the n-th "name" item pairs with the n-th "id" item;
    // with withIds false FillMultiLists gets the ids but is told not to use them.
    std::string reply;
    if (!MantisCall(http, method, reply, {}, inner, true))
        return;
    FillMultiLists(withIds, MantisItems(reply, "name"), MantisItems(reply, "id"), nameList, idList, projects, project);
}

}  // namespace

bool MantisCall(TWinHttp& http,
                const std::string& method,
                std::string& reply,
                const std::string& outer,
                const std::string& inner,
                bool logon,
                HANDLE file,
                uint32_t fileSize) {
    // Checked before any request is built, so a refused log-on sends nothing and leaves reply
    // empty.
    if (logon && !http.LogonAllowed()) {
        reply.clear();
        return false;
    }
    // An attachment needs both a positive size and a usable handle; otherwise the call is sent as
    // a plain method call without content.
    const bool withFile = fileSize > 0 && file != INVALID_HANDLE_VALUE;
    TTrackerRequest request;
    // FScript must already hold the SOAP endpoint path, which InitMantis sets, so MantisCall is
    // only usable after or inside InitMantis.
    request.url = http.FUrl + http.FScript + "/" + method;
    request.head = MantisHead(method, logon, http.FBugTrackerUser, http.FBugTrackerPassword, inner, withFile);
    request.tail = MantisTail(method, outer, withFile);
    request.file = file;
    request.fileSize = fileSize;
    std::string value;
    if (TrackerXmlCall(http, request, &ReadMantisReply, reply, value))
        return true;
    // On failure reply is emptied, so callers never parse a partial or fault answer as data.
    reply.clear();
    return false;
}

bool InitMantis(TWinHttp& http) {
    // A second call returns the earlier outcome without any request; FServerOk set but FLogonOk
    // unset stays false for good.
    if (http.FServerOk)
        return http.FServerOk && http.FLogonOk;
    http.FScript = "/api/soap/mantisconnect.php";
    std::string reply;
    // mc_version is the only call sent without the account, so it tells whether the server answers
    // at all before credentials are used.
    if (MantisCall(http, "mc_version", reply, {}, {}, false))
        http.FVersion = DecodeUtf8(ExtractXml(reply, "<return"));
    http.FServerOk = !http.FVersion.empty();
    http.SetProgress(50);
    if (!http.FServerOk)
        return false;
    if (MantisCall(http, "mc_projects_get_user_accessible", reply, {}, {}, true)) {
        http.SetProgress(100);
        http.FLogonOk = true;
        ExtractProjects(reply, http.FProjects, http.FProjectIds);
    }
    if (!http.FLogonOk)
        return false;
    std::string access;
    // The access element holds the id of the level named "developer"; appended to each
    // mc_project_get_users call below it narrows the user query by that level, and when the level
    // is not found the users call carries only the project id.
    if (MantisCall(http, "mc_enum_access_levels", reply, {}, {}, true)) {
        const std::string developer = MantisItemId(reply, "developer");
        if (!developer.empty())
            access = SoapElement("access", "xsd:integer", DecodeUtf8(developer));
    }
    http.SetProgress(150);
    const size_t count = http.FProjects.size();
    // Progress from 150 to about 850 is split into three steps per project; with 2 projects step
    // is 700/2/3 = 116, so the loop ends at 150 + 116*6 = 846. With no projects step is 0 and the
    // loop does not run.
    const int32_t step = count ? static_cast<int32_t>(700 / count / 3) : 0;
    std::vector<std::wstring> none;
    // Bounded by both lists so a project without a matching id is never read past the end of
    // FProjectIds.
    for (size_t i = 0; i < count && i < http.FProjectIds.size(); ++i) {
        const std::wstring& project = http.FProjects[i];
        const std::string projectId = SoapElement("project_id", "xsd:integer", http.FProjectIds[i]);
        const int32_t base = static_cast<int32_t>(3 * i);
        if (MantisCall(http, "mc_project_get_categories", reply, {}, projectId, true)) {
            std::vector<std::wstring> categories;
            // Categories come back as bare strings without ids, hence the extraction into a list
            // and FillMultiLists with withIds false.
            ExtractXml(reply, "<return|<item", 0, {}, {}, false, &categories);
            FillMultiLists(false, categories, {}, http.FAreas, none, http.FAreaProjects, project);
        }
        http.SetProgress(150 + step * (base + 1));
        FillFromCall(http, "mc_project_get_versions", projectId, false, http.FVersions, none, http.FVersionProjects,
                     project);
        http.SetProgress(150 + step * (base + 2));
        FillFromCall(http, "mc_project_get_users", projectId + access, true, http.FUsers, http.FUserIds,
                     http.FUserProjects, project);
        http.SetProgress(150 + step * (base + 3));
    }
    // Priorities and severities are global, so they are filled without a project name or project
    // list.
    FillFromCall(http, "mc_enum_priorities", {}, true, http.FPriorities, http.FPriorityIds, none, {});
    http.SetProgress(900);
    FillFromCall(http, "mc_enum_severities", {}, true, http.FSeverities, http.FSeverityIds, none, {});
    http.SetProgress(950);
    return http.FServerOk && http.FLogonOk;
}

bool TWinHttp::UploadBugToMantis(const std::wstring& title,
                                 const std::wstring& description,
                                 const std::wstring& project,
                                 const std::wstring& area,
                                 const std::wstring& assignTo,
                                 const std::wstring& version,
                                 const std::wstring& os,
                                 const std::wstring& /*crc*/,
                                 const std::vector<std::wstring>& attachFiles,
                                 const std::vector<std::wstring>& attachSendAs,
                                 const std::vector<std::wstring>&) {
    try {
        TTrackerFiles files;
        // Attachment files are opened before any network work, so a missing file fails the upload
        // before the server is contacted.
        if (!files.Open(*this, attachFiles) || !InitMantis(*this))
            return false;
        TMantisIssue issue;
        std::wstring projectName = project;
        issue.version = version;
        // A version or assignee not found among the cached values of the chosen project is dropped
        // rather than sent, so the issue is still added without it.
        if (!issue.version.empty() &&
            !CheckDoubleListValue(issue.version, FVersions, projectName, FVersionProjects, {}))
            issue.version.clear();
        issue.userId = assignTo;
        if (!issue.userId.empty() && !CheckDoubleListValue(issue.userId, FUsers, projectName, FUserProjects, FUserIds))
            issue.userId.clear();
        // The fixed names "normal" and "crash" are turned into the server's ids; if the server
        // lists no such name the field is sent empty.
        issue.priorityId = L"normal";
        if (!CheckListValue(issue.priorityId, FPriorities, FPriorityIds))
            issue.priorityId.clear();
        issue.severityId = L"crash";
        if (!CheckListValue(issue.severityId, FSeverities, FSeverityIds))
            issue.severityId.clear();
        issue.category = area;
        CheckDoubleListValue(issue.category, FAreas, projectName, FAreaProjects, {});
        // projectName passes through CheckDoubleListValue first and is then mapped to its id via
        // the project lists.
        issue.projectId = projectName;
        CheckListValue(issue.projectId, FProjects, FProjectIds);
        issue.summary = title;
        issue.os = MantisOs(os);
        issue.description = description;
        // Removes quote, ampersand and angle brackets from the description before it is placed in
        // the SOAP body.
        KillChars(issue.description, CharSet("\"&<>"));
        std::string reply;
        // The issue data travels as the outer element, and the inner "<issue href=\"#1\"/>" inside
        // the method element points at it.
        bool ok = MantisCall(*this, "mc_issue_add", reply, MantisIssueData(issue), "<issue href=\"#1\"/>", true);
        FPA->AreaDone();
        const std::string issueId = ok ? ExtractXml(reply, "<return") : std::string();
        LastMantisIssueId = issueId;
        ok = !issueId.empty();
        // Each opened file is then attached to the new issue by id, name and MIME type; the result
        // is true only when the issue was added and SendEach succeeds.
        return ok && files.SendEach(*this, attachSendAs, [&](HANDLE file, uint32_t size, const std::wstring& name) {
            const std::string inner = SoapElement("issue_id", "xsd:long", DecodeUtf8(issueId)) +
                                      SoapElement("name", "xsd:string", name) +
                                      SoapElement("file_type", "xsd:string", GetMimeType(name));
            return MantisCall(*this, "mc_issue_attachment_add", reply, {}, inner, true, file, size);
        });
    } catch (...) {
        return false;
    }
}
