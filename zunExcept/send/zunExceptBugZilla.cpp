/*
 * Talks to a BugZilla server by XML-RPC for a TWinHttp object and files one bug with its
 * attachments. InitBugZilla fills the object's state once: the script path, the version, the logon
 * result, and the lists of products, components, versions and field values. UploadBugToBugZilla
 * fits its values to those lists before Bug.create. Every request goes through BugZillaCall, which
 * builds a TTrackerRequest and hands it to TrackerXmlCall.
 */
#include "zunExcept/send/zunExceptBugZilla.h"

#include "zunExcept/send/zunHttpText.h"
#include "zunExcept/send/zunSendAttach.h"
#include "zunExcept/send/zunSendMailAddr.h"
#include "zunExcept/send/zunTrackerCall.h"
#include "zunExcept/send/zunTrackerText.h"
#include "zunExcept/support/zunStrings.h"

bool BugZillaCall(TWinHttp& http,
                  const std::string& method,
                  std::string& reply,
                  const std::string& members,
                  bool logon,
                  HANDLE file,
                  uint32_t fileSize) {
    // Refused before any request is built, so no credentials are sent. reply is cleared so the
    // caller cannot read an older answer.
    if (logon && !http.LogonAllowed()) {
        reply.clear();
        return false;
    }
    // A file counts only with both a positive size and a valid handle; otherwise the call goes out
    // without the data member.
    const bool withFile = fileSize > 0 && file != INVALID_HANDLE_VALUE;
    TTrackerRequest request;
    request.url = http.FUrl + http.FScript;
    request.head = BugZillaHead(method, logon, http.FBugTrackerUser, http.FBugTrackerPassword, members, withFile);
    request.tail = BugZillaTail(withFile);
    request.file = file;
    request.fileSize = fileSize;
    std::string answer;
    return TrackerXmlCall(http, request, &ReadBugZillaReply, answer, reply);
}

bool InitBugZilla(TWinHttp& http) {
    // Once the server has answered, later calls return the stored result without a request. A
    // failed logon is therefore not retried, while a server that did not answer is asked again
    // next time.
    if (http.FServerOk)
        return http.FServerOk && http.FLogonOk;
    // Set before the first call, since BugZillaCall posts to FUrl + FScript.
    http.FScript = "/xmlrpc.cgi";
    std::string reply;
    if (BugZillaCall(http, "Bugzilla.version", reply, {}, false))
        http.FVersion = BugZillaMemberValue(reply, "<member>", "version", "string");
    // An empty version marks the server as not answering.
    http.FServerOk = !http.FVersion.empty();
    http.SetProgress(167);
    if (!http.FServerOk)
        return false;
    // With no user or no password the logon is not tried. Otherwise the version call is repeated
    // with the account's members, and its success serves as the logon test.
    http.FLogonOk = !http.FBugTrackerUser.empty() && !http.FBugTrackerPassword.empty() &&
                    BugZillaCall(http, "Bugzilla.version", reply, {}, true);
    http.SetProgress(333);
    if (!http.FLogonOk)
        return false;
    if (BugZillaCall(http, "Product.get_enterable_products", reply, {}, true)) {
        http.SetProgress(500);
        // The member holding the product ids goes back unchanged.
        const std::string ids = ExtractXml(reply, "<struct>");
        if (BugZillaCall(http, "Product.get", reply, ids, true)) {
            http.SetProgress(667);
            http.FProjects = BugZillaNames(reply, "<struct>|<struct>|<member>");
        }
    }
    // reply is not touched after Product.get, so the components and versions are read from that
    // answer. The four lists are cleared first and then filled product by product, which keeps
    // areas and versions paired with their products.
    if (!http.FProjects.empty()) {
        http.FAreas.clear();
        http.FAreaProjects.clear();
        http.FVersions.clear();
        http.FVersionProjects.clear();
        for (const std::wstring& product : http.FProjects) {
            FillDoubleLists(reply, product, "components", http.FAreas, http.FAreaProjects);
            FillDoubleLists(reply, product, "versions", http.FVersions, http.FVersionProjects);
        }
    }
    if (BugZillaCall(http, "Bug.fields", reply, {}, true)) {
        FillList(reply, "priority", http.FPriorities);
        // When the first field name gives no list, the other name is tried; the platform below is
        // handled the same way.
        if (!FillList(reply, "bug_severity", http.FSeverities))
            FillList(reply, "severity", http.FSeverities);
        FillList(reply, "op_sys", http.FOss);
        if (!FillList(reply, "rep_platform", http.FPlatforms))
            FillList(reply, "platform", http.FPlatforms);
    }
    http.SetProgress(833);
    // Both flags are true at this point: lists that failed to load do not fail the initialization.
    return http.FServerOk && http.FLogonOk;
}

bool TWinHttp::UploadBugToBugZilla(const std::wstring& title,
                                   const std::wstring& description,
                                   const std::wstring& project,
                                   const std::wstring& area,
                                   const std::wstring& assignTo,
                                   const std::wstring& version,
                                   const std::wstring& os,
                                   const std::wstring& crc,
                                   const std::vector<std::wstring>& attachFiles,
                                   const std::vector<std::wstring>& attachSendAs,
                                   const std::vector<std::wstring>&) {
    try {
        TTrackerFiles files;
        // Attachments are opened first, so a missing file ends the upload before any request is
        // made.
        if (!files.Open(*this, attachFiles) || !InitBugZilla(*this))
            return false;
        // The defaults P2, normal and PC go through the same list checks as the caller's values.
        std::wstring product = project, component = area, productVersion = version, opSys = os, priority = L"P2",
                     severity = L"normal", platform = L"PC";
        CheckListValue(product, FProjects, {});
        CheckDoubleListValue(component, FAreas, product, FAreaProjects, {});
        CheckDoubleListValue(productVersion, FVersions, product, FVersionProjects, {});
        // An operating system the server does not list is replaced by "other", which is then
        // checked again.
        if (!CheckListValue(opSys, FOss, {})) {
            opSys = L"other";
            CheckListValue(opSys, FOss, {});
        }
        CheckListValue(priority, FPriorities, {});
        CheckListValue(severity, FSeverities, {});
        CheckListValue(platform, FPlatforms, {});
        std::wstring alias = crc, text = description;
        // Blanks and commas are removed from the alias; quotes, ampersands and angle brackets are
        // removed from the description.
        KillChars(alias, CharSet(" ,"));
        KillChars(text, CharSet("\"&<>"));
        // The four lists run in parallel and must each hold 11 items.
        const std::string members = EncodeBugZillaParams(
            {"product", "component", "summary", "version", "description", "op_sys", "alias", "priority", "severity",
             "platform", "assigned_to"},
            std::vector<bool>(11, false),
            {product, component, title, productVersion, text, opSys, alias, priority, severity, platform, assignTo},
            std::vector<std::string>(11, "string"));
        std::string reply;
        bool ok = BugZillaCall(*this, "Bug.create", reply, members, true);
        FPA->AreaDone();
        // A successful call is not enough: without an "id" member in the reply, no attachment is
        // sent and the upload fails.
        const std::wstring bugId = ok ? BugZillaMemberValue(reply, "<member>", "id", "int") : std::wstring();
        ok = !bugId.empty();
        // Each opened attachment goes in its own Bug.add_attachment call against the new bug's id.
        // It is named by its send-as name and typed by GetMimeType, and reply is reused for every
        // call.
        return ok && files.SendEach(*this, attachSendAs, [&](HANDLE file, uint32_t size, const std::wstring& name) {
            const std::string fileMembers = EncodeBugZillaParams(
                {"exclude_fields", "ids", "file_name", "summary", "content_type"}, {true, true, false, false, false},
                {L"data", bugId, name, name, GetMimeType(name)}, {"string", "int", "string", "string", "string"});
            return BugZillaCall(*this, "Bug.add_attachment", reply, fileMembers, true, file, size);
        });
    } catch (...) {
        return false;
    }
}
