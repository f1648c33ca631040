/*
 * Builds and reads the texts of three bug-tracker protocols: FogBugz form parameters and XML
 * replies, BugZilla XML-RPC calls and Mantis SOAP calls. When withFile is set, the head builders
 * leave a base64 element open and the matching tail builders close it, so a file's Base64 text can
 * be sent between them. Values arrive as wide strings and are written as XML-escaped UTF-8.
 * Replies are read with ExtractXml, whose paths join their steps with "|", and with XmlChildren, a
 * flat scanner that returns the inner texts of direct children. Mantis project trees are walked
 * with an explicit stack.
 */
#include "zunExcept/send/zunTrackerText.h"

#include "zunExcept/send/zunHttpText.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// Opens the head of every XML-RPC and SOAP request built here.
const char CXmlDeclaration[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::string Utf8Xml(const std::wstring& value) {
    return XmlEscape(EncodeUtf8(value));
}

// The characters that may follow a tag's name, so "<name>" and "<name/>" match name but "<names>"
// does not.
bool IsTagEnd(char c) {
    return c == '>' || c == '/' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The inner texts of the elements named name (ignoring case) that are direct children of text: every tag counts
// for the depth, CDATA sections, comments and declarations are skipped, and an unbalanced input never goes
// below depth 0. Bounded by the input; nothing nests on the call stack.
std::vector<std::string_view> XmlChildren(std::string_view text, std::string_view name) {
    std::vector<std::string_view> children;
    size_t depth = 0;
    // Set only when a matching child opens at depth 0, and cleared again when depth returns to 0.
    size_t childInner = std::string_view::npos;  // inner start of a matching child that is open
    size_t pos = 0;
    while ((pos = text.find('<', pos)) != std::string_view::npos) {
        const std::string_view rest = text.substr(pos);
        // Comments are skipped up to "-->" and CDATA sections up to "]]>"; an unterminated one
        // ends the scan.
        if (rest.substr(0, 9) == "<![CDATA[" || rest.substr(0, 4) == "<!--") {
            // Both forms have "!" as their second character, so the third character, "[", is what
            // tells CDATA apart from a comment.
            const size_t close = text.find(rest[1] == '!' && rest[2] == '[' ? "]]>" : "-->", pos);
            if (close == std::string_view::npos)
                break;
            pos = close + 3;
            continue;
        }
        const size_t gt = text.find('>', pos);
        if (gt == std::string_view::npos)
            break;
        const bool closing = rest.size() > 1 && rest[1] == '/';
        const bool special = rest.size() > 1 && (rest[1] == '?' || rest[1] == '!');
        // A tag ending in "/>" is empty and leaves the depth unchanged.
        const bool empty = text[gt - 1] == '/';
        const size_t nameStart = pos + (closing ? 2 : 1);
        // Tag characters are lowered and compared with name, so name must be written in lower
        // case.
        bool matches = nameStart + name.size() < text.size() && IsTagEnd(text[nameStart + name.size()]);
        for (size_t i = 0; i < name.size() && matches; ++i) {
            const char c = text[nameStart + i];
            matches = (c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) == name[i];
        }
        // Declarations, processing instructions and "<!...>" tags change neither the depth nor the
        // match.
        if (special) {
        } else if (closing) {
            // In "<name>x</name><sub><name>y</name></sub>" only "x" is returned: the second
            // "<name>" opens at depth 1.
            if (depth > 0)
                --depth;
            if (depth == 0 && matches && childInner != std::string_view::npos)
                children.push_back(text.substr(childInner, pos - childInner));
            // Any closing tag that brings the depth back to 0 drops an open match, so a mismatched
            // close cannot carry a span further.
            if (depth == 0)
                childInner = std::string_view::npos;
        } else if (empty) {
            if (depth == 0 && matches)
                children.push_back({});
        } else {
            if (depth == 0 && matches)
                childInner = gt + 1;
            ++depth;
        }
        pos = gt + 1;
    }
    return children;
}

// The UTF-8 decoded text of the first element along path, trimmed by ExtractXml.
std::wstring DecodedText(std::string_view text, const std::string& path) {
    return DecodeUtf8(ExtractXml(text, path));
}

}  // namespace

// Only &, < and > are replaced and quotes pass unchanged; every use here places the result in
// element text.
std::string XmlEscape(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                out += "&amp;";
                break;
            case '<':
                out += "&lt;";
                break;
            case '>':
                out += "&gt;";
                break;
            default:
                out.push_back(c);
        }
    }
    return out;
}

// ---- FogBugz ----

std::string FogBugzEncode(const std::wstring& value) {
    // Each byte outside ASCII letters and digits becomes "%" plus two capital hexadecimal digits,
    // so a space gives "%20" and UTF-8 "é" gives "%C3%A9".
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (const char ch : EncodeUtf8(value)) {
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
            out.push_back(ch);
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

std::string FogBugzParams(const std::string& command,
                          const std::vector<std::string>& names,
                          const std::vector<std::wstring>& values) {
    // The command goes unencoded, and the name and value pairs stop at the shorter of the two
    // lists.
    std::string text = "cmd=" + command;
    for (size_t i = 0; i < names.size() && i < values.size(); ++i)
        text += "&" + names[i] + "=" + FogBugzEncode(values[i]);
    return text;
}

TFogBugzApi ReadFogBugzApi(std::string_view reply) {
    TFogBugzApi api;
    const std::string minVersion = ExtractXml(reply, "<minversion>");
    // A number of at most 8 digits; anything else names an API this client does not know.
    bool number = !minVersion.empty() && minVersion.size() <= 8;
    for (const char c : minVersion)
        number = number && c >= '0' && c <= '9';
    // At most 8 digits cannot overflow stoi; a minversion of "7" or "8" is accepted, "9" is not.
    api.serverOk = number && std::stoi(minVersion) <= 8;
    api.version = DecodedText(reply, "<version>");
    std::string script = ExtractXml(reply, "<url>");
    if (!script.empty()) {
        script.pop_back();  // the trailing "?" of "api.asp?"
        // For example, "api.asp?" becomes "/api.asp".
        api.script = "/" + script;
    }
    return api;
}

std::string ReadFogBugzReply(std::string_view reply, std::wstring& error) {
    // An error element wins: the response is then not read, and the result is empty.
    error = DecodedText(reply, "<error");
    if (!error.empty())
        return {};
    return ExtractXml(reply, "<response>");
}

std::vector<std::wstring> ReadFogBugzList(std::string_view reply, const std::string& path, const std::string& child) {
    std::vector<std::wstring> list;
    // The list is filled through the pointer, and the returned text is not used.
    ExtractXml(reply, path, 0, child, {}, false, &list);
    return list;
}

// ---- BugZilla ----

std::string BugZillaMember(const std::string& name, bool isArray, const std::wstring& value, const std::string& type) {
    // An empty value leaves the member out completely, so a field with no value is not sent.
    if (value.empty())
        return {};
    std::string text = "<member><name>" + name + "</name><value>";
    // An array member wraps its single value in array, data and value elements.
    if (isArray)
        text += "<array><data><value>";
    text += "<" + type + ">" + Utf8Xml(value) + "</" + type + ">";
    if (isArray)
        text += "</value></data></array>";
    return text + "</value></member>";
}

std::string EncodeBugZillaParams(const std::vector<std::string>& names,
                                 const std::vector<bool>& arrays,
                                 const std::vector<std::wstring>& values,
                                 const std::vector<std::string>& types) {
    std::string text;
    // All four lists are walked together, stopping at the shortest.
    for (size_t i = 0; i < names.size() && i < arrays.size() && i < values.size() && i < types.size(); ++i)
        text += BugZillaMember(names[i], arrays[i], values[i], types[i]);
    return text;
}

std::string BugZillaHead(const std::string& method,
                         bool logon,
                         const std::wstring& user,
                         const std::wstring& password,
                         const std::string& members,
                         bool withFile) {
    // Opens methodCall, params, param, value and struct; BugZillaTail closes them in reverse
    // order.
    std::string text = std::string(CXmlDeclaration) + "<methodCall><methodName>" + method +
                       "</methodName><params><param><value><struct>";
    if (logon) {
        // Both always go, even empty: the tracker then refuses the logon itself.
        text += "<member><name>Bugzilla_login</name><value><string>" + Utf8Xml(user) + "</string></value></member>";
        text +=
            "<member><name>Bugzilla_password</name><value><string>" + Utf8Xml(password) + "</string></value></member>";
    }
    text += members;
    // The data member is left open so the file's Base64 text follows the head, and BugZillaTail
    // closes it.
    if (withFile)
        text += "<member><name>data</name><value><base64>";
    return text;
}

std::string BugZillaTail(bool withFile) {
    // Without a file, only the closing tags from struct to methodCall are written.
    return std::string(withFile ? "</base64></value></member>" : "") +
           "</struct></value></param></params></methodCall>";
}

bool ReadBugZillaReply(std::string_view reply, std::string& value, std::wstring& fault) {
    // A reply whose first value is empty counts as a failure, even when it holds no fault; the
    // fault text is then empty.
    value = ExtractXml(reply, "<methodResponse>|<params>|<value>");
    if (!value.empty()) {
        fault.clear();
        return true;
    }
    fault = BugZillaMemberValue(reply, "<fault>|<value>|<struct>|<member>", "faultString", "string");
    return false;
}

std::wstring BugZillaMemberValue(std::string_view text,
                                 const std::string& path,
                                 const std::string& name,
                                 const std::string& type) {
    // Takes the member whose name child equals name, then reads that member's value inside an
    // element of the given type.
    const std::string member = ExtractXml(text, path, 0, "name", name);
    return DecodedText(member, "<value>|<" + type + ">");
}

std::vector<std::wstring> BugZillaNames(std::string_view text, const std::string& path) {
    std::vector<std::wstring> names;
    ExtractXml(text, path, 0, "name", {}, true, &names);
    return names;
}

void FillDoubleLists(std::string_view reply,
                     const std::wstring& product,
                     const std::string& memberName,
                     std::vector<std::wstring>& items,
                     std::vector<std::wstring>& products) {
    // Looks up the struct member named after the product, then the member memberName inside it;
    // every name found is paired with the product, so items and products grow by the same count.
    const std::string productText =
        ExtractXml(reply, "<struct>|<struct>|<member>", 2, "name", EncodeUtf8(product), true);
    if (productText.empty())
        return;
    const std::string member = ExtractXml(productText, "<member>", 0, "name", memberName);
    for (const std::wstring& item : BugZillaNames(member, "<struct>|<member>")) {
        items.push_back(item);
        products.push_back(product);
    }
}

bool FillList(std::string_view reply, const std::string& fieldName, std::vector<std::wstring>& list) {
    // Unlike FillDoubleLists, the list is cleared first; the result is false when the field is
    // missing or has no values.
    list.clear();
    const std::string field = ExtractXml(reply, "<struct>|<array>|<value>|<member>", 3, "name", fieldName, true);
    if (field.empty())
        return false;
    const std::string values = ExtractXml(field, "<struct>|<member>", 0, "name", "values");
    list = BugZillaNames(values, "<array>|<member>");
    return !list.empty();
}

// ---- Mantis ----

std::string SoapElement(const std::string& name, const std::string& type, const std::wstring& value) {
    // Only the value is escaped; name and type are inserted as given.
    return "<" + name + " xsi:type=\"" + type + "\">" + Utf8Xml(value) + "</" + name + ">";
}

std::string MantisHead(const std::string& method,
                       bool logon,
                       const std::wstring& user,
                       const std::wstring& password,
                       const std::string& inner,
                       bool withFile) {
    std::string text = std::string(CXmlDeclaration) +
                       "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                       "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" "
                       "xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"><SOAP-ENV:Body><ns1:" +
                       method + " xmlns:ns1=\"ns1\">";
    // Credentials come first, before the method's inner elements.
    if (logon)
        text += SoapElement("username", "xsd:string", user) + SoapElement("password", "xsd:string", password);
    text += inner;
    if (withFile)
        text += "<content xsi:type=\"xsd:base64Binary\">";
    return text;
}

std::string MantisTail(const std::string& method, const std::string& outer, bool withFile) {
    // With a file the tail closes content and the method and writes no outer text; without one,
    // outer follows the method's close.
    std::string text = withFile ? "</content></ns1:" + method + ">" : "</ns1:" + method + ">" + outer;
    return text + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

bool ReadMantisReply(std::string_view reply, std::string& value, std::wstring& fault) {
    // Reads the same way as BugZilla: a non-empty return is a success, otherwise faultstring
    // becomes the fault.
    value = ExtractXml(reply, "<return");
    if (!value.empty()) {
        fault.clear();
        return true;
    }
    fault = DecodedText(reply, "<faultstring");
    return false;
}

void InternalExtractProjects(std::string_view item, std::vector<std::wstring>& names, std::vector<std::wstring>& ids) {
    // Explicit stack of (item text, name prefix, depth): the tree's depth costs no call stack.
    struct TPending {
        std::string text;
        std::wstring prefix;
        int depth;
    };
    std::vector<TPending> pending;
    // Starts with the top item at depth 1 and an empty prefix.
    pending.push_back({std::string(item), {}, 1});
    while (!pending.empty()) {
        TPending current = std::move(pending.back());
        pending.pop_back();
        const std::vector<std::string_view> ownNames = XmlChildren(current.text, "name");
        const std::vector<std::string_view> ownIds = XmlChildren(current.text, "id");
        // An item without exactly one name and one id is skipped, together with its whole subtree.
        if (ownNames.size() != 1 || ownIds.size() != 1)
            continue;
        // Each full name is joined with "/": a sub-project "b" under "a" is listed as "a/b".
        const std::wstring name = current.prefix + DecodeUtf8(RetTrimStr(std::string(ownNames.front())));
        names.push_back(name);
        ids.push_back(DecodeUtf8(RetTrimStr(std::string(ownIds.front()))));
        // Items at CMaxProjectDepth are listed, but their sub-projects are not.
        if (current.depth >= CMaxProjectDepth)
            continue;
        std::vector<std::string_view> subItems;
        // Collects the items of every subprojects child, so that names come out depth-first: the
        // parent, then its subtree, then the next sibling.
        for (const std::string_view list : XmlChildren(current.text, "subprojects"))
            for (const std::string_view sub : XmlChildren(list, "item"))
                subItems.push_back(sub);
        // Pushed last first, so that the sub-projects come out in their order.
        for (size_t i = subItems.size(); i-- > 0;)
            pending.push_back({std::string(subItems[i]), name + L"/", current.depth + 1});
    }
}

void ExtractProjects(std::string_view reply, std::vector<std::wstring>& names, std::vector<std::wstring>& ids) {
    // Both lists are cleared, then each item directly inside the return element is walked with its
    // subtree.
    names.clear();
    ids.clear();
    const std::string projects = ExtractXml(reply, "<return");
    for (const std::string_view item : XmlChildren(projects, "item"))
        InternalExtractProjects(item, names, ids);
}

void FillMultiLists(bool withIds,
                    const std::vector<std::wstring>& names,
                    const std::vector<std::wstring>& ids,
                    std::vector<std::wstring>& nameList,
                    std::vector<std::wstring>& idList,
                    std::vector<std::wstring>& projects,
                    const std::wstring& project) {
    // Every name is paired with the project, but ids are appended only when withIds is set, so
    // idList need not match nameList's length.
    for (const std::wstring& name : names) {
        nameList.push_back(name);
        projects.push_back(project);
    }
    if (withIds)
        idList.insert(idList.end(), ids.begin(), ids.end());
}

std::vector<std::wstring> MantisItems(std::string_view reply, const std::string& child) {
    std::vector<std::wstring> items;
    // The items are filled through the pointer; ExtractXml's returned text is not used.
    ExtractXml(reply, "<item", 0, child, {}, false, &items);
    return items;
}

std::string MantisItemId(std::string_view reply, const std::string& name) {
    // The id of the item whose name child equals name.
    const std::string item = ExtractXml(reply, "<item", 0, "name", name);
    return ExtractXml(item, "<id");
}

std::wstring MantisOs(std::wstring os) {
    // The text from two characters before the position PosText returns is cut off when that
    // position is above 1, then the result is limited to 31 characters.
    const int build = PosText(std::wstring(L"build"), os, 2);
    if (build > 1)
        os.erase(static_cast<size_t>(build) - 2);
    if (os.size() > 31)
        os.resize(31);
    return os;
}

std::string MantisIssueData(const TMantisIssue& issue) {
    // The issue refers to its parts by href: project "#2", handler "#3", priority "#4", severity
    // "#5"; the referenced elements follow IssueData, written under the same empty checks so that
    // every href has its target.
    std::string text = "<ns2:IssueData id=\"1\" xsi:type=\"ns2:IssueData\" xmlns:ns2=\"ns2\"><project href=\"#2\"/>";
    if (!issue.version.empty())
        text += SoapElement("version", "xsd:string", issue.version);
    if (!issue.userId.empty())
        text += "<handler href=\"#3\"/>";
    if (!issue.priorityId.empty())
        text += "<priority href=\"#4\"/>";
    if (!issue.severityId.empty())
        text += "<severity href=\"#5\"/>";
    text += SoapElement("summary", "xsd:string", issue.summary) +
            SoapElement("category", "xsd:string", issue.category) + SoapElement("os", "xsd:string", issue.os) +
            SoapElement("description", "xsd:string", issue.description) + "</ns2:IssueData>";
    auto reference = [&](const char* element, const char* id, const char* type, const std::wstring& value) {
        text += std::string("<ns2:") + element + " id=\"" + id + "\" xsi:type=\"ns2:" + type + "\" xmlns:ns2=\"ns2\">" +
                SoapElement("id", "xsd:long", value) + "</ns2:" + element + ">";
    };
    // The project reference is always written, unlike the optional ones below.
    reference("project", "2", "ObjectRef", issue.projectId);
    if (!issue.userId.empty())
        reference("handler", "3", "AccountData", issue.userId);
    if (!issue.priorityId.empty())
        reference("priority", "4", "ObjectRef", issue.priorityId);
    if (!issue.severityId.empty())
        reference("severity", "5", "ObjectRef", issue.severityId);
    return text;
}
