#pragma once
// The text side of the bug-tracker clients: the FogBugz query and form parameters, the XML-RPC calls of
// BugZilla and the SOAP calls of Mantis, and the readers of their replies. Pure functions on their arguments;
// readers are bounded by their input (ExtractXml) and answer empty results for replies of other shapes; nothing
// raises but std::bad_alloc.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// "&", "<" and ">" written as entities, for values placed into XML.
std::string XmlEscape(std::string_view text);

// ---- FogBugz ----

// The UTF-8 form of value with every byte but ASCII letters and digits written as "%" and two upper-case
// hexadecimal digits.
std::string FogBugzEncode(const std::wstring& value);
// "cmd=" + command, then "&" + name + "=" + encoded value for each pair (the query after "?", or a form body).
std::string FogBugzParams(const std::string& command,
                          const std::vector<std::string>& names,
                          const std::vector<std::wstring>& values);

// What the discovery document (api.xml) says.
struct TFogBugzApi {
    bool serverOk = false;  // minversion is a number of at most 8
    std::wstring version;
    std::string script;  // the API script's path with a leading "/" (empty when the reply names none)
};
TFogBugzApi ReadFogBugzApi(std::string_view reply);
// A call's reply: error gets the text of the first "<error" element (UTF-8 decoded); without one the result is
// the inner text of "<response>", else empty.
std::string ReadFogBugzReply(std::string_view reply, std::wstring& error);
// The texts of child of every element of path (e.g. "<project>", "sProject").
std::vector<std::wstring> ReadFogBugzList(std::string_view reply, const std::string& path, const std::string& child);

// ---- BugZilla (XML-RPC) ----

// One struct member: "<member><name>" name "</name><value>" [array opener] "<" type ">" escaped UTF-8 value
// "</" type ">" [array closer] "</value></member>"; empty for an empty value.
std::string BugZillaMember(const std::string& name, bool isArray, const std::wstring& value, const std::string& type);
// The members of parallel lists (members with empty values left out).
std::string EncodeBugZillaParams(const std::vector<std::string>& names,
                                 const std::vector<bool>& arrays,
                                 const std::vector<std::wstring>& values,
                                 const std::vector<std::string>& types);

// The request text before a file: declaration, method, logon members (when logon), the members, and with
// withFile the data member's opener.
std::string BugZillaHead(const std::string& method,
                         bool logon,
                         const std::wstring& user,
                         const std::wstring& password,
                         const std::string& members,
                         bool withFile);
// The text after the file (the data member's closer with withFile) and the call's closing.
std::string BugZillaTail(bool withFile);

// A reply: true with value = the inner text of "<methodResponse>|<params>|<value>" when it is not empty; else
// fault gets the UTF-8 decoded "faultString" of "<fault>".
bool ReadBugZillaReply(std::string_view reply, std::string& value, std::wstring& fault);
// The UTF-8 decoded value of type ("string", "int") of the first member named name along path.
std::wstring BugZillaMemberValue(std::string_view text,
                                 const std::string& path,
                                 const std::string& name,
                                 const std::string& type);
// The string values of the members "name" of every struct along path.
std::vector<std::wstring> BugZillaNames(std::string_view text, const std::string& path);
// Appends the "name" of every struct of member memberName of product's struct to items, and product to products.
void FillDoubleLists(std::string_view reply,
                     const std::wstring& product,
                     const std::string& memberName,
                     std::vector<std::wstring>& items,
                     std::vector<std::wstring>& products);
// The "name" of every value of field fieldName of a "Bug.fields" reply; true when any.
bool FillList(std::string_view reply, const std::string& fieldName, std::vector<std::wstring>& list);

// ---- Mantis (SOAP 1.1) ----

// "<" name " xsi:type=\"" type "\">" escaped UTF-8 value "</" name ">".
std::string SoapElement(const std::string& name, const std::string& type, const std::wstring& value);
// The request text before a file (or before the method's closing): declaration, envelope, body, method element,
// the logon elements (when logon) and the inner parameters; with withFile also the content element's opener.
std::string MantisHead(const std::string& method,
                       bool logon,
                       const std::wstring& user,
                       const std::wstring& password,
                       const std::string& inner,
                       bool withFile);
// The rest after the head (or after the file): the method's closing and the outer parameters, or the content
// element's and the attachment method's closing; then the body's and envelope's.
std::string MantisTail(const std::string& method, const std::string& outer, bool withFile);

// A reply: true with value = the text of the first "<return" element when it is not empty; else fault gets the
// UTF-8 decoded "<faultstring" text.
bool ReadMantisReply(std::string_view reply, std::string& value, std::wstring& fault);
// The projects of the "<return" element's items and their sub-projects flattened, parent first, names joined by
// "/". An item without exactly one name and one id child is left out with its sub-projects; nesting beyond
// CMaxProjectDepth is cut.
constexpr int CMaxProjectDepth = 32;
void ExtractProjects(std::string_view reply, std::vector<std::wstring>& names, std::vector<std::wstring>& ids);
// One item's flattened names and ids (its own first, then each sub-project's prefixed with its name and "/").
void InternalExtractProjects(std::string_view item, std::vector<std::wstring>& names, std::vector<std::wstring>& ids);
// Appends names (and ids with withIds) and project once per name.
void FillMultiLists(bool withIds,
                    const std::vector<std::wstring>& names,
                    const std::vector<std::wstring>& ids,
                    std::vector<std::wstring>& nameList,
                    std::vector<std::wstring>& idList,
                    std::vector<std::wstring>& projects,
                    const std::wstring& project);
// The child element's text of every "<item" of reply (UTF-8 decoded).
std::vector<std::wstring> MantisItems(std::string_view reply, const std::string& child);
// The "id" of the "<item" whose "name" reads name (case-insensitive); empty when none.
std::string MantisItemId(std::string_view reply, const std::string& name);
// The os as sent: cut before the blank in front of "build" (found after the first character, ignoring case),
// then to 31 characters.
std::wstring MantisOs(std::wstring os);

// The issue to add, its values already checked (ids where the tracker wants ids).
struct TMantisIssue {
    std::wstring projectId, version, userId, priorityId, severityId, summary, category, os, description;
};
// The outer parameters of "mc_issue_add": the issue data and the objects it refers to.
std::string MantisIssueData(const TMantisIssue& issue);
