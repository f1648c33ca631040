// The bug-tracker clients' pure parts: the FogBugz parameters and replies, the XML-RPC texts and readers, the
// SOAP texts and readers, project flattening and the os cut. Replies are written in the shapes the peers of
// tracker_checks.py (Python's xmlrpc.server, php's SoapServer) produce.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zunExcept/send/zunTrackerCall.h"
#include "zunExcept/send/zunTrackerText.h"
#include "zunExcept/support/zunStrings.h"

namespace {

using TList = std::vector<std::wstring>;

// XmlEscape turns &, < and > into entities but leaves both quote marks as they are, and it escapes
// an already escaped entity again, so "&amp;" becomes "&amp;amp;".
TEST(TrackerText, XmlEscape) {
    EXPECT_EQ(XmlEscape("a&b<c>d\"e'"), "a&amp;b&lt;c&gt;d\"e'");
    EXPECT_EQ(XmlEscape("&amp;"), "&amp;amp;");
    EXPECT_EQ(XmlEscape(""), "");
}

// Only ASCII letters and digits pass through unchanged. Every other byte, including "-_.~",
// becomes %XX with upper-case hex, and text beyond ASCII is encoded as UTF-8 first: "ü" gives C3
// BC and "日" gives E6 97 A5.
TEST(TrackerText, FogBugzEncoding) {
    const struct {
        const wchar_t* value;
        const char* encoded;
    } cases[] = {
        {L"AZaz09", "AZaz09"},           {L"a b&c=d", "a%20b%26c%3Dd"}, {L"-_.~/?%", "%2D%5F%2E%7E%2F%3F%25"},
        {L"M\u00fcller", "M%C3%BCller"}, {L"\u65e5", "%E6%97%A5"},      {L"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FogBugzEncode(c.value), c.encoded) << WideToAnsi(c.value);
    // FogBugzParams starts with "cmd=" and then adds each name with its encoded value, in the
    // order given. The "@" and "." of the address are encoded as well.
    EXPECT_EQ(FogBugzParams("logon", {"email", "password"}, {L"a@b.c", L"p w&"}),
              "cmd=logon&email=a%40b%2Ec&password=p%20w%26");
    // With no names or values, only the command remains.
    EXPECT_EQ(FogBugzParams("listPeople", {}, {}), "cmd=listPeople");
}

// The cases show how each result field is read. serverOk holds for minversion 1, " 2 " and 8, and
// fails for 9, for "x1", for 999999999999 and when the tag is missing. The version is taken from
// CDATA and decoded from UTF-8. The script is "/" plus the url without its trailing "?", and it
// stays empty when there is no url.
TEST(TrackerText, FogBugzDiscovery) {
    const struct {
        const char* reply;
        bool serverOk;
        const wchar_t* version;
        const char* script;
    } cases[] = {
        {"<?xml version=\"1.0\"?><response><version>8</version><minversion>1</minversion><url>api.asp?</url>"
         "</response>",
         true, L"8", "/api.asp"},
        {"<response><version>9</version><minversion>8</minversion><url>api.php?</url></response>", true, L"9",
         "/api.php"},
        {"<response><version>10</version><minversion>9</minversion><url>api.asp?</url></response>", false, L"10",
         "/api.asp"},
        {"<response><version><![CDATA[7 \xc3\xa4]]></version><minversion> 2 </minversion></response>", true,
         L"7 \u00e4", ""},
        {"<response><minversion>x1</minversion><url>a?</url></response>", false, L"", "/a"},
        {"<response><minversion>999999999999</minversion></response>", false, L"", ""},
        {"<html>Not found</html>", false, L"", ""},
    };
    // Each field is checked on its own, with the reply as the failure message, so one mismatch
    // does not hide the others.
    for (const auto& c : cases) {
        const TFogBugzApi api = ReadFogBugzApi(c.reply);
        EXPECT_EQ(api.serverOk, c.serverOk) << c.reply;
        EXPECT_EQ(api.version, c.version) << c.reply;
        EXPECT_EQ(api.script, c.script) << c.reply;
    }
}

TEST(TrackerText, FogBugzReplies) {
    // The error starts out non-empty, which shows that every ReadFogBugzReply call overwrites it,
    // including on success.
    std::wstring error = L"stale";
    EXPECT_EQ(ReadFogBugzReply("<response><token>abc</token></response>", error), "<token>abc</token>");
    EXPECT_EQ(error, L"");
    // An <error> element gives an empty result, and the error receives the element's text decoded
    // from UTF-8, without its code attribute.
    EXPECT_EQ(ReadFogBugzReply("<response><error code=\"1\">Falsches Passwort f\xc3\xbcr x</error></response>", error),
              "");
    EXPECT_EQ(error, L"Falsches Passwort f\u00fcr x");
    // A reply with no <response> also gives an empty result, but it leaves the error empty, so the
    // caller cannot tell it apart from an empty success by the error text alone.
    EXPECT_EQ(ReadFogBugzReply("<html/>", error), "");
    EXPECT_EQ(error, L"");

    const std::string areas =
        "<areas><area><ixArea>1</ixArea><sArea><![CDATA[Misc]]></sArea><sProject>Inbox</sProject></area>"
        "<area><ixArea>2</ixArea><sArea>not spam</sArea><sProject>Zun</sProject></area></areas>";
    // ReadFogBugzList takes the named child of each element that starts with the opener, in
    // document order, with CDATA unwrapped.
    EXPECT_EQ(ReadFogBugzList(areas, "<area>", "sArea"), (TList{L"Misc", L"not spam"}));
    EXPECT_EQ(ReadFogBugzList(areas, "<area>", "sProject"), (TList{L"Inbox", L"Zun"}));
    // An opener that never appears gives an empty list, not an error.
    EXPECT_EQ(ReadFogBugzList(areas, "<person>", "sFullName"), TList{});
}

TEST(TrackerText, XmlRpcRequest) {
    // The value is XML-escaped and written as UTF-8 inside the given type tag.
    EXPECT_EQ(BugZillaMember("summary", false, L"a<b & \u00e4", "string"),
              "<member><name>summary</name><value><string>a&lt;b &amp; \xc3\xa4</string></value></member>");
    // The array flag wraps the single value in a one-element XML-RPC array, which is the shape
    // that "ids" needs.
    EXPECT_EQ(BugZillaMember("ids", true, L"42", "int"),
              "<member><name>ids</name><value><array><data><value><int>42</int></value></data></array></value>"
              "</member>");
    // An empty value writes no member at all, so optional parameters drop out.
    EXPECT_EQ(BugZillaMember("alias", false, L"", "string"), "");
    // The three lists are read in parallel by index, and "b" disappears because its value is
    // empty.
    EXPECT_EQ(EncodeBugZillaParams({"a", "b", "c"}, {false, false, true}, {L"1", L"", L"3"}, {"string", "int", "int"}),
              BugZillaMember("a", false, L"1", "string") + BugZillaMember("c", true, L"3", "int"));

    // With the login flag set, Bugzilla_login and Bugzilla_password come first, with the password
    // escaped, and then the caller's members follow. The struct is left open for BugZillaTail.
    const std::string head = BugZillaHead("Bug.create", true, L"me@x.org", L"p<&>", "<member/>", false);
    EXPECT_EQ(head,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodCall><methodName>Bug.create</methodName><params>"
              "<param><value><struct><member><name>Bugzilla_login</name><value><string>me@x.org</string></value>"
              "</member><member><name>Bugzilla_password</name><value><string>p&lt;&amp;&gt;</string></value>"
              "</member><member/>");
    // Without login no credentials are written. The last flag opens a "data" member up to
    // <base64>, so encoded file bytes can be written straight after the head.
    EXPECT_EQ(BugZillaHead("Bugzilla.version", false, L"me", L"pw", "", true),
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><methodCall><methodName>Bugzilla.version</methodName>"
              "<params><param><value><struct><member><name>data</name><value><base64>");
    EXPECT_EQ(BugZillaTail(false), "</struct></value></param></params></methodCall>");
    // The 73 bytes with the flag are the plain 47 plus 26, which is the length of
    // "</base64></value></member>" that closes what the head opened.
    EXPECT_EQ(BugZillaTail(false).size(), 47u);
    EXPECT_EQ(BugZillaTail(true).size(), 73u);
    // Four characters are counted for each started group of three bytes: 1536 bytes are 512
    // groups, giving 2048, and 1537 bytes need a 513th group, giving 2052.
    EXPECT_EQ(Base64Size(0), 0u);
    EXPECT_EQ(Base64Size(1), 4u);
    EXPECT_EQ(Base64Size(1536), 2048u);
    EXPECT_EQ(Base64Size(1537), 2052u);
}

// Python's xmlrpc.client.dumps(({"products": [...]},), methodresponse=True), with the whitespace it writes.
const char CProducts[] =
    "<?xml version='1.0'?>\n<methodResponse>\n<params>\n<param>\n<value><struct>\n<member>\n<name>products</name>\n"
    "<value><array><data>\n"
    "<value><struct>\n<member>\n<name>id</name>\n<value><int>1</int></value>\n</member>\n"
    "<member>\n<name>name</name>\n<value><string>Widget</string></value>\n</member>\n"
    "<member>\n<name>components</name>\n<value><array><data>\n"
    "<value><struct>\n<member>\n<name>name</name>\n<value><string>Core</string></value>\n</member>\n</struct></value>\n"
    "<value><struct>\n<member>\n<name>name</name>\n<value><string>UI</string></value>\n</member>\n</struct></value>\n"
    "</data></array></value>\n</member>\n"
    "<member>\n<name>versions</name>\n<value><array><data>\n"
    "<value><struct>\n<member>\n<name>name</name>\n<value><string>1.0</string></value>\n</member>\n</struct></value>\n"
    "</data></array></value>\n</member>\n</struct></value>\n"
    "<value><struct>\n<member>\n<name>name</name>\n<value><string>G\xc3\xa4rten</string></value>\n</member>\n"
    "<member>\n<name>components</name>\n<value><array><data>\n"
    "<value><struct>\n<member>\n<name>name</name>\n<value><string>Beds</string></value>\n</member>\n</struct></value>\n"
    "</data></array></value>\n</member>\n</struct></value>\n"
    "</data></array></value>\n</member>\n</struct></value>\n</param>\n</params>\n</methodResponse>\n";

TEST(TrackerText, XmlRpcReplies) {
    std::string value;
    std::wstring fault = L"stale";
    // ReadBugZillaReply keeps the inner text of the first param's value, which is why the value
    // starts with the top-level <struct>.
    ASSERT_TRUE(ReadBugZillaReply(CProducts, value, fault));
    EXPECT_EQ(fault, L"");
    EXPECT_EQ(value.substr(0, 8), "<struct>");
    // The "|"-separated openers lead from the top struct into each product, and its name member is
    // read and decoded from UTF-8, giving "Gärten".
    EXPECT_EQ(BugZillaNames(value, "<struct>|<struct>|<member>"), (TList{L"Widget", L"G\u00e4rten"}));
    // Both lists start with "Old" to show that FillDoubleLists appends and never clears.
    TList items{L"Old"}, products{L"Old"};
    // "widget" matches the product "Widget" without regard to case. Each of its two components is
    // added together with the caller's own spelling, as the products list below shows.
    FillDoubleLists(value, L"widget", "components", items, products);
    FillDoubleLists(value, L"G\u00e4rten", "components", items, products);
    FillDoubleLists(value, L"Widget", "versions", items, products);
    // A product that is not in the reply adds nothing to either list.
    FillDoubleLists(value, L"Nowhere", "components", items, products);
    EXPECT_EQ(items, (TList{L"Old", L"Core", L"UI", L"Beds", L"1.0"}));
    EXPECT_EQ(products, (TList{L"Old", L"widget", L"widget", L"G\u00e4rten", L"Widget"}));

    const std::string version =
        "<methodResponse><params><param><value><struct><member><name>version</name><value><string>5.0.4"
        "</string></value></member></struct></value></param></params></methodResponse>";
    ASSERT_TRUE(ReadBugZillaReply(version, value, fault));
    // The member's value is returned only when its type tag matches. Asking for "int" on a string
    // member gives an empty result, and so does an unknown name.
    EXPECT_EQ(BugZillaMemberValue(value, "<member>", "version", "string"), L"5.0.4");
    EXPECT_EQ(BugZillaMemberValue(value, "<member>", "version", "int"), L"");
    EXPECT_EQ(BugZillaMemberValue(value, "<member>", "id", "string"), L"");

    const std::string faultReply =
        "<?xml version='1.0'?>\n<methodResponse>\n<fault>\n<value><struct>\n<member>\n<name>faultCode</name>\n"
        "<value><int>51</int></value>\n</member>\n<member>\n<name>faultString</name>\n"
        "<value><string>Product \xc3\xa4 does not exist</string></value>\n</member>\n</struct></value>\n</fault>\n"
        "</methodResponse>\n";
    // A fault makes the read fail, clears the value and puts faultString, decoded from UTF-8, into
    // the fault.
    EXPECT_FALSE(ReadBugZillaReply(faultReply, value, fault));
    EXPECT_EQ(value, "");
    EXPECT_EQ(fault, L"Product \u00e4 does not exist");
    // A reply whose value is empty also fails, but with an empty fault, which marks it as
    // unreadable rather than refused.
    EXPECT_FALSE(ReadBugZillaReply("<methodResponse><params><param><value></value></param></params>", value, fault));
    EXPECT_EQ(fault, L"");
}

// Field builds one entry of the "fields" array, with a name member and a values array of structs
// that each carry a sort_key and a name.
std::string Field(const std::string& name, const std::vector<std::string>& values) {
    std::string text = "<value><struct><member><name>name</name><value><string>" + name +
                       "</string></value></member><member><name>values</name><value><array><data>";
    for (const std::string& v : values)
        text +=
            "<value><struct><member><name>sort_key</name><value><int>1</int></value></member><member><name>"
            "name</name><value><string>" +
            v + "</string></value></member></struct></value>";
    return text + "</data></array></value></member></struct></value>";
}

TEST(TrackerText, XmlRpcFieldLists) {
    // Both shapes of "Bug.fields": the old field names and the new ones.
    const std::string newer = "<struct><member><name>fields</name><value><array><data>" +
                              Field("priority", {"P1", "P2"}) + Field("severity", {"major", "normal"}) +
                              Field("platform", {"PC", "Mac"}) + "</data></array></value></member></struct>";
    const std::string older = "<struct><member><name>fields</name><value><array><data>" +
                              Field("bug_severity", {"blocker"}) + Field("rep_platform", {"All"}) +
                              Field("op_sys", {"Windows", "other"}) + "</data></array></value></member></struct>";
    // The list starts out non-empty so that the tests can see it being replaced.
    TList list{L"stale"};
    EXPECT_TRUE(FillList(newer, "priority", list));
    EXPECT_EQ(list, (TList{L"P1", L"P2"}));
    // A field that is missing makes FillList return false and leaves the list empty, not stale.
    EXPECT_FALSE(FillList(newer, "bug_severity", list));
    EXPECT_EQ(list, TList{});
    EXPECT_TRUE(FillList(newer, "severity", list));
    EXPECT_EQ(list, (TList{L"major", L"normal"}));
    EXPECT_TRUE(FillList(older, "bug_severity", list));
    EXPECT_EQ(list, TList{L"blocker"});
    EXPECT_TRUE(FillList(older, "rep_platform", list));
    EXPECT_EQ(list, TList{L"All"});
    EXPECT_TRUE(FillList(older, "op_sys", list));
    EXPECT_EQ(list, (TList{L"Windows", L"other"}));
    // The name is matched as given, so "platform" is not found among the older names, whatever it
    // means.
    EXPECT_FALSE(FillList(older, "platform", list));
    // A reply without a "fields" member gives false.
    EXPECT_FALSE(FillList("<struct><member><name>x</name></member></struct>", "priority", list));
}

TEST(TrackerText, SoapRequest) {
    const std::string head =
        MantisHead("mc_project_get_users", true, L"dev", L"a<b", SoapElement("project_id", "xsd:integer", L"3"), false);
    EXPECT_EQ(head,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope "
              "xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\" "
              "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\" xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\">"
              "<SOAP-ENV:Body><ns1:mc_project_get_users xmlns:ns1=\"ns1\"><username xsi:type=\"xsd:string\">dev"
              "</username><password xsi:type=\"xsd:string\">a&lt;b</password><project_id xsi:type=\"xsd:integer\">3"
              "</project_id>");
    EXPECT_EQ(MantisTail("mc_version", "", false), "</ns1:mc_version></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    // The extra text goes after the closing method element, inside the Body, which is where
    // mc_issue_add puts its referenced objects.
    EXPECT_EQ(MantisTail("mc_issue_add", "<x/>", false), "</ns1:mc_issue_add><x/></SOAP-ENV:Body></SOAP-ENV:Envelope>");
    // The plain closing for this method would be 66 bytes. The file flag adds 10, the length of
    // "</content>".
    EXPECT_EQ(MantisTail("mc_issue_attachment_add", "", true).size(), 76u);
    const std::string opener = "<content xsi:type=\"xsd:base64Binary\">";
    const std::string fileHead = MantisHead("mc_issue_attachment_add", false, L"", L"", "", true);
    // With the file flag the head ends exactly at the base64 content opener, so the file's encoded
    // bytes follow it directly.
    EXPECT_EQ(fileHead.rfind(opener), fileHead.size() - opener.size());
    // With the login flag off, no username is written.
    EXPECT_EQ(fileHead.find("<username"), std::string::npos);
}

// php's SoapServer answering with arrays of objects (SOAP-ENC:Struct items), sub-projects nested.
std::string Project(const std::string& id, const std::string& name, const std::string& subs) {
    // The status struct carries an id and a name of its own. The flattening checked below must not
    // take them for the project's.
    return "<item xsi:type=\"SOAP-ENC:Struct\"><id xsi:type=\"xsd:int\">" + id + "</id><name xsi:type=\"xsd:string\">" +
           name +
           "</name><status xsi:type=\"SOAP-ENC:Struct\"><id xsi:type=\"xsd:int\">10</id><name "
           "xsi:type=\"xsd:string\">development</name></status><description/>"
           "<subprojects SOAP-ENC:arrayType=\"SOAP-ENC:Struct[]\" xsi:type=\"SOAP-ENC:Array\">" +
           subs + "</subprojects></item>";
}

std::string Return(const std::string& items) {
    // The items are wrapped in a <return> array inside the response element, in the shape a
    // SoapServer reply has.
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<SOAP-ENV:Envelope><SOAP-ENV:Body><ns1:xResponse>"
           "<return SOAP-ENC:arrayType=\"SOAP-ENC:Struct[]\" xsi:type=\"SOAP-ENC:Array\">" +
           items + "</return></ns1:xResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>\n";
}

TEST(TrackerText, SoapReplies) {
    std::string value;
    std::wstring fault = L"stale";
    // ReadMantisReply keeps only the inner text of <return> and clears the fault.
    EXPECT_TRUE(ReadMantisReply(Return("<item>1</item>"), value, fault));
    EXPECT_EQ(value, "<item>1</item>");
    EXPECT_EQ(fault, L"");
    const std::string faultReply =
        "<SOAP-ENV:Envelope><SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode>"
        "<faultstring>Access denied f\xc3\xbcr dev</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>";
    EXPECT_FALSE(ReadMantisReply(faultReply, value, fault));
    EXPECT_EQ(fault, L"Access denied f\u00fcr dev");
    // An empty <return> fails with no fault text, just as an empty XML-RPC value does.
    EXPECT_FALSE(ReadMantisReply(Return(""), value, fault));
    EXPECT_EQ(fault, L"");

    const std::string levels =
        Return("<item><id>25</id><name>reporter</name></item><item><id>55</id><name>Developer</name></item>");
    // The item's name is matched without regard to case ("developer" matches "Developer"), and its
    // id is returned as text. An unknown name gives an empty string.
    EXPECT_EQ(MantisItemId(levels, "developer"), "55");
    EXPECT_EQ(MantisItemId(levels, "manager"), "");
    // MantisItems collects the named child of each item in order.
    EXPECT_EQ(MantisItems(levels, "name"), (TList{L"reporter", L"Developer"}));
    EXPECT_EQ(MantisItems(levels, "id"), (TList{L"25", L"55"}));
    // "real_name" is not "name".
    EXPECT_EQ(MantisItems(Return("<item><id>2</id><real_name>R</real_name><name>u</name></item>"), "name"),
              TList{L"u"});
}

TEST(TrackerText, ProjectFlattening) {
    const std::string tree =
        Return(Project("1", "Main", Project("2", "Sub", Project("3", "Deep", ""))) + Project("4", "Other", "") +
               Project("5", "\xc3\x84rger", Project("6", "A", "") + Project("7", "B", "")));
    // names starts out stale and ids empty. ExtractProjects replaces both, so the two lists stay
    // parallel by index.
    TList names{L"stale"}, ids;
    ExtractProjects(tree, names, ids);
    // The lists are built depth-first in pre-order, and each name is prefixed with its parents'
    // names joined by "/".
    EXPECT_EQ(names, (TList{L"Main", L"Main/Sub", L"Main/Sub/Deep", L"Other", L"\u00c4rger", L"\u00c4rger/A",
                            L"\u00c4rger/B"}));
    EXPECT_EQ(ids, (TList{L"1", L"2", L"3", L"4", L"5", L"6", L"7"}));

    // An item without exactly one name and one id goes with its sub-projects.
    const std::string odd = Return(
        "<item><id>1</id><name>A</name><name>B</name></item>"
        "<item><name>C</name><subprojects><item><id>9</id><name>D</name></item>"
        "</subprojects></item><item><id>8</id><name>E</name></item>");
    // The item with two names is dropped. The item without an id is dropped together with its
    // subproject D, so only E is left.
    ExtractProjects(odd, names, ids);
    EXPECT_EQ(names, TList{L"E"});
    EXPECT_EQ(ids, TList{L"8"});

    // A tree deeper than the cap is cut there.
    std::string deep;
    // Sixty nested levels are built from the inside out, so the outermost project has id 1 and
    // each deeper level has the next id.
    for (int i = 60; i > 0; --i)
        deep = Project(std::to_string(i), "p", deep);
    ExtractProjects(Return(deep), names, ids);
    // Only CMaxProjectDepth levels are kept. Since the ids count up from the top, the last id kept
    // equals the cap.
    EXPECT_EQ(names.size(), static_cast<size_t>(CMaxProjectDepth));
    EXPECT_EQ(ids.back(), std::to_wstring(CMaxProjectDepth));

    TList nameList{L"x"}, idList{L"9"}, projects{L"P"};
    // With the flag set, the names and ids are appended, and the project is added once for each
    // name, keeping all three lists the same length.
    FillMultiLists(true, {L"a", L"b"}, {L"1", L"2"}, nameList, idList, projects, L"Q");
    EXPECT_EQ(nameList, (TList{L"x", L"a", L"b"}));
    EXPECT_EQ(idList, (TList{L"9", L"1", L"2"}));
    EXPECT_EQ(projects, (TList{L"P", L"Q", L"Q"}));
    // With the flag off, the ids are left alone, but the project is still appended.
    FillMultiLists(false, {L"c"}, {L"3"}, nameList, idList, projects, L"R");
    EXPECT_EQ(idList.size(), 3u);
    EXPECT_EQ(projects.back(), L"R");
}

// The text from a "build" in any case onward is cut off, together with the space before it. A
// "build" at the start is kept whole, "xbuild" leaves nothing, and the result is cut to 31
// characters.
TEST(TrackerText, MantisOs) {
    const struct {
        const wchar_t* os;
        const wchar_t* sent;
    } cases[] = {
        {L"Windows 7 Service Pack 1 build 7601", L"Windows 7 Service Pack 1"},
        {L"Windows XP BUILD 2600", L"Windows XP"},
        {L"build 1", L"build 1"},
        {L"Windows Server 2008 R2 Datacenter Edition x", L"Windows Server 2008 R2 Datacent"},
        {L"xbuild", L""},
        {L"", L""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MantisOs(c.os), c.sent) << WideToAnsi(c.os);
}

TEST(TrackerText, MantisIssue) {
    // The project and the plain fields are set, while version, user, priority and severity are
    // left unset.
    TMantisIssue issue;
    issue.projectId = L"2";
    issue.summary = L"Crash <in> & out";
    issue.category = L"General";
    issue.os = L"Windows 7";
    issue.description = L"text";
    const std::string plain = MantisIssueData(issue);
    // The project is always referenced as #2 and written as an ObjectRef after IssueData. Unset
    // optional fields are left out, and the summary is escaped.
    EXPECT_EQ(plain,
              "<ns2:IssueData id=\"1\" xsi:type=\"ns2:IssueData\" xmlns:ns2=\"ns2\"><project href=\"#2\"/>"
              "<summary xsi:type=\"xsd:string\">Crash &lt;in&gt; &amp; out</summary><category xsi:type=\"xsd:string\">"
              "General</category><os xsi:type=\"xsd:string\">Windows 7</os><description xsi:type=\"xsd:string\">text"
              "</description></ns2:IssueData><ns2:project id=\"2\" xsi:type=\"ns2:ObjectRef\" xmlns:ns2=\"ns2\">"
              "<id xsi:type=\"xsd:long\">2</id></ns2:project>");
    issue.version = L"1.0";
    issue.userId = L"7";
    issue.priorityId = L"30";
    issue.severityId = L"70";
    // With every optional field set, version is written inline, while handler, priority and
    // severity take #3, #4 and #5 in that order, each written as its own element after IssueData.
    const std::string full = MantisIssueData(issue);
    for (const char* part :
         {"<project href=\"#2\"/><version xsi:type=\"xsd:string\">1.0</version><handler href=\"#3\"/>"
          "<priority href=\"#4\"/><severity href=\"#5\"/><summary",
          "<ns2:handler id=\"3\" xsi:type=\"ns2:AccountData\" xmlns:ns2=\"ns2\"><id xsi:type=\"xsd:long\">7</id>"
          "</ns2:handler>",
          "<ns2:priority id=\"4\" xsi:type=\"ns2:ObjectRef\" xmlns:ns2=\"ns2\"><id xsi:type=\"xsd:long\">30</id>",
          "<ns2:severity id=\"5\" xsi:type=\"ns2:ObjectRef\" xmlns:ns2=\"ns2\"><id xsi:type=\"xsd:long\">70</id>"})
        EXPECT_NE(full.find(part), std::string::npos) << part;
}

}  // namespace
