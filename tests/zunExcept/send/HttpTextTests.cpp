// The HTTP client's pure parts: URL split, the choice of an authentication scheme, the multipart texts and their
// length, entity decoding, the XML extraction and the value-list checks; the send path's HTTP way: the BugZilla
// alias and its unit entry.
#include <gtest/gtest.h>
#include <windows.h>
#include <winhttp.h>

#include <string>
#include <vector>

#include "zunExcept/box/zunExceptHttpUpload.h"
#include "zunExcept/box/zunExceptUnits.h"
#include "zunExcept/send/zunExceptHttp.h"
#include "zunExcept/send/zunHttpText.h"
#include "zunExcept/send/zunSendMailAddr.h"
#include "zunExcept/send/zunSendWays.h"
#include "zunExcept/send/zunSmtpMail.h"
#include "zunExcept/support/zunCrypt.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// B is the multipart boundary the builders put between parts; the lengths below are checked
// against its size.
const std::string B = CBoundary;

TEST(HttpText, UrlSplit) {
    // https: the scheme that turns TLS on, whatever else the settings say.
    const struct {
        const char* url;
        const char* server;
        const char* path;
        bool https;
    } cases[] = {
        {"http://bugs.example.org/cgi/upload.php?a=1&b=/x", "bugs.example.org", "/cgi/upload.php?a=1&b=/x", false},
        {"https://host", "host", "", true},
        {"HTTPS://Host/x", "Host", "/x", true},
        {"xhttps://host/", "host", "/", false},
        {"http://https://x", "https:", "//x", false},
        {"https:/host", "https:", "/host", false},
        {"host/", "host", "/", false},
        {"host", "host", "", false},
        {"ftp://a://b/c", "a:", "//b/c", false},
        {"", "", "", false},
    };
    // SplitHttpUrl drops everything up to the first "://", whatever the scheme, and sets https
    // only when that scheme is https in any letter case. The server runs up to the next '/', and
    // the rest, query string included, is the path. Without "://" the server is the text up to the
    // first '/'.
    for (const auto& c : cases) {
        const THttpUrl u = SplitHttpUrl(c.url);
        EXPECT_EQ(u.server, c.server) << c.url;
        EXPECT_EQ(u.url, c.path) << c.url;
        EXPECT_EQ(u.https, c.https) << c.url;
    }
}

TEST(HttpText, AuthSchemeChoice) {
    // Without TLS no scheme that hands over the password itself (Basic, Passport) is chosen.
    constexpr DWORD basic = WINHTTP_AUTH_SCHEME_BASIC, passport = WINHTTP_AUTH_SCHEME_PASSPORT,
                    digest = WINHTTP_AUTH_SCHEME_DIGEST, ntlm = WINHTTP_AUTH_SCHEME_NTLM,
                    negotiate = WINHTTP_AUTH_SCHEME_NEGOTIATE;
    const struct {
        DWORD supported;
        bool secure;
        DWORD chosen;
    } cases[] = {
        {basic, false, 0},
        {basic, true, basic},
        {passport, false, 0},
        {passport | basic, true, passport},
        {digest | passport | basic, false, digest},
        {ntlm | basic, false, ntlm},
        {negotiate | ntlm | digest | basic, false, negotiate},
        {0, true, 0},
    };
    // The cases give this order of preference: Negotiate over the rest, NTLM over Basic, Digest
    // over Passport and Basic, and Passport over Basic once the connection is secure. Nothing
    // offered gives 0.
    for (const auto& c : cases)
        EXPECT_EQ(ChooseAuthScheme(c.supported, c.secure), c.chosen) << c.supported << " " << c.secure;
}

TEST(HttpText, Entities) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"a &quot;b&quot; &amp; &apos;c&apos; &lt;d&gt;", "a \"b\" & 'c' <d>"},
        {"&amp;lt;", "<"},
        {"&AMP;GT;&Quot;", ">\""},
        {"&amp", "&amp"},
        {"&&;&#60;", "&&;&#60;"},
        {"", ""},
    };
    // Entity names match without regard to case, and decoding runs again on its own output, so
    // "&amp;lt;" becomes "<". Numeric references, a name without ';' and a bare "&&;" stay
    // unchanged.
    for (const auto& c : cases)
        EXPECT_EQ(DecodeXmlEntities(c.in), c.out) << c.in;
}

TEST(HttpText, UnicodeToAnsi) {
    ForceUtf8 = false;
    // Plain ASCII stays as it is. A quote, a CR or any non-ASCII character turns the whole name
    // into an encoded word: base64 of its UTF-8 bytes between =?UTF-8?B? and ?=.
    EXPECT_EQ(TWinHttp::UnicodeToAnsi(L"report.txt"), "report.txt");
    EXPECT_EQ(TWinHttp::UnicodeToAnsi(L"a\"b"), "=?UTF-8?B?" + Encode(std::string("a\"b")) + "?=");
    EXPECT_EQ(TWinHttp::UnicodeToAnsi(L"a\rb"), "=?UTF-8?B?" + Encode(std::string("a\rb")) + "?=");
    EXPECT_EQ(TWinHttp::UnicodeToAnsi(L"\u65e5"), "=?UTF-8?B?5pel?=");
    ForceUtf8 = true;
    EXPECT_EQ(TWinHttp::UnicodeToAnsi(L"x"), "=?UTF-8?B?eA==?=");
    // ForceUtf8 is shared global state, so it is reset here so that later tests start from the
    // default.
    ForceUtf8 = false;
}

TEST(HttpText, FieldParts) {
    ForceUtf8 = false;
    const std::string head = "\r\n--" + B + "\r\nContent-Disposition: form-data; name=\"";
    const struct {
        const wchar_t* name;
        const wchar_t* value;
        bool forceUtf8;
        std::string expected;
    } cases[] = {
        {L"Name", L"plain & \"quoted\" >", false,
         head + "Name\"\r\nContent-Type: text/plain; charset=\"iso-8859-1\"\r\nContent-Transfer-Encoding: "
                "8bit\r\n\r\nplain & \"quoted\" >"},
        {L"Lt", L"a<b", false,
         head + "Lt\"\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
             Encode(std::string("a<b"))},
        {L"Jp", L"\u65e5\u672c", false,
         head + "Jp\"\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: base64\r\n\r\n"
                "5pel5pys"},
        {L"F", L"x", true,
         head + "=?UTF-8?B?Rg==?=\"\r\nContent-Type: text/plain; charset=\"utf-8\"\r\nContent-Transfer-Encoding: "
                "base64\r\n\r\neA=="},
    };
    // A value is sent as 8-bit iso-8859-1 unless it holds '<' or a non-ASCII character, either of
    // which switches it to base64 UTF-8. '&', '"' and '>' do not switch it. ForceUtf8 encodes both
    // the value and the field name.
    for (const auto& c : cases) {
        ForceUtf8 = c.forceUtf8;
        EXPECT_EQ(MultipartFieldPart(c.name, c.value), c.expected) << WideToAnsi(c.name);
    }
    ForceUtf8 = false;
}

TEST(HttpText, FilePartAndClosingLengths) {
    // 102 fixed characters around boundary, field and name; 8 around the closing boundary.
    const std::string part = MultipartFilePart("file1", "report.txt");
    // 5 and 10 are the lengths of "file1" and "report.txt".
    EXPECT_EQ(part.size(), B.size() + 5 + 10 + 102);
    EXPECT_EQ(part, "\r\n--" + B +
                        "\r\nContent-Disposition: form-data; name=\"file1\"; filename=\"report.txt\"\r\n"
                        "Content-Type: application/octet-stream\r\n\r\n");
    EXPECT_EQ(MultipartClosing(), "\r\n--" + B + "--\r\n");
    // The closing boundary adds "\r\n--" before and "--\r\n" after, 4 + 4 = 8.
    EXPECT_EQ(MultipartClosing().size(), B.size() + 8);
}

TEST(HttpText, ExtractXmlFirstPath) {
    const std::string xml =
        "<?xml version=\"1.0\"?><response><version>8</version><minversion> 1 </minversion>"
        "<url>api.asp?</url><cases><case ixBug=\"7\"><sTitle><![CDATA[Crash]]></sTitle></case></cases>"
        "<Error code=\"3\">Not logged on</Error></response>";
    // A path is a '|'-separated list of openers, each searched inside the element found for the
    // one before, without regard to case. "<case>" misses a tag with attributes while "<case"
    // matches it. The text is trimmed and a CDATA wrapper is removed.
    const struct {
        const char* path;
        const char* expected;
    } cases[] = {
        {"<response>|<version>", "8"},
        {"<RESPONSE>|<minversion>", "1"},
        {"<response>|<url>", "api.asp?"},
        {"<case>|<sTitle>", ""},
        {"<case>", ""},  // the bare opener never matches a tag with attributes
        {"<case|<sTitle>", "Crash"},
        {"<error", "Not logged on"},
        {"<response>|<missing>", ""},
        {"<cases>|<case>|<sTitle>", ""},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ExtractXml(xml, c.path), c.expected) << c.path;
}

TEST(HttpText, ExtractXmlNesting) {
    // Same-named elements nest: the outer one spans to its own closing tag.
    const std::string xml = "<a><a>inner</a><b>one</b></a><a><b>two</b></a>";
    std::vector<std::wstring> names;
    // Given a list, the call collects every element matching the last opener under each match of
    // the first: "one" from the first outer a and "two" from the second.
    ExtractXml(xml, "<a>|<b>", 0, {}, {}, false, &names);
    EXPECT_EQ(names, (std::vector<std::wstring>{L"one", L"two"}));
    // An unbalanced opener does not count; the search goes on.
    EXPECT_EQ(ExtractXml("<a><b>x</b><a><b>y</b></a>", "<a>|<b>"), "y");
    EXPECT_EQ(ExtractXml("<a><b>x</b>", "<a>|<b>"), "");
    EXPECT_EQ(ExtractXml("<a/><a>t</a>", "<a>"), "");
    // An opener must match whole, so "<ab>" is not taken for "<a>".
    EXPECT_EQ(ExtractXml("<ab>x</ab><a>y</a>", "<a>"), "y");
}

TEST(HttpText, ExtractXmlByName) {
    const std::string xml =
        "<projects><project><ixProject>1</ixProject><sProject>Alpha</sProject></project>"
        "<project><ixProject>2</ixProject><sProject>\xc3\x9c" "ber</sProject></project></projects>";
    // The list passed in is replaced, not added to, and each name is decoded from UTF-8 into a
    // wide string.
    std::vector<std::wstring> names{L"stale"};
    EXPECT_EQ(ExtractXml(xml, "<projects>|<project>", 0, "sProject", {}, false, &names), "");
    EXPECT_EQ(names, (std::vector<std::wstring>{L"Alpha", L"\u00dcber"}));
    // With no child name given, the value "2" is compared against the text of the path's last
    // element, and that text is the answer.
    EXPECT_EQ(ExtractXml(xml, "<projects>|<project>|<ixProject>", 0, {}, "2"), "2");
    // By name, answering the element at the level asked (1 the outermost, 0 the deepest).
    const std::string leaf = ExtractXml(xml, "<projects>|<project>", 0, "sProject", "alpha");
    // Matching by name ignores case. Level 0 answers the matched project's inner content, and
    // level 1 the element with its tags.
    EXPECT_EQ(leaf, "<ixProject>1</ixProject><sProject>Alpha</sProject>");
    EXPECT_EQ(ExtractXml(xml, "<projects>|<project>", 1, "sProject", "ALPHA").substr(0, 9), "<project>");
    EXPECT_EQ(ExtractXml(xml, "<projects>|<project>", 0, "sProject", "Gamma"), "");

    // XML-RPC members: the name child reads "name", the item text is the first string value behind it.
    const std::string rpc =
        "<struct><member><name>id</name><value><int>4</int></value></member>"
        "<member><name>name</name><value><string>Widget</string></value></member></struct>"
        "<struct><member><name>name</name><value><string>Gadget</string></value></member></struct>";
    std::vector<std::wstring> products;
    // In member mode an item is picked by the text of its <name> child, and its text is the first
    // <string> value after that child. Level 1 answers the whole <member>.
    ExtractXml(rpc, "<struct>|<member>", 0, "name", {}, true, &products);
    EXPECT_EQ(products, (std::vector<std::wstring>{L"Widget", L"Gadget"}));
    EXPECT_EQ(ExtractXml(rpc, "<struct>|<member>", 1, "name", "gadget", true),
              "<member><name>name</name><value><string>Gadget</string></value></member>");
}

TEST(HttpText, ListChecks) {
    const std::vector<std::wstring> list{L"Alpha", L"Beta", L"Gamma"};
    const std::vector<std::wstring> ids{L"1", L"2", L"3"};
    const struct {
        const wchar_t* value;
        bool withIds;
        const wchar_t* expected;
        bool result;
    } cases[] = {
        {L"beta", true, L"2", true},   {L"beta", false, L"Beta", true},  {L"Delta", true, L"1", false},
        {L"Delta", false, L"Alpha", false}, {L"", true, L"1", false},
    };
    // A match ignores case and replaces the value with its id, or with the list's own spelling
    // when ids is empty. A miss returns false and sets the value to the first id or first entry.
    for (const auto& c : cases) {
        std::wstring v = c.value;
        EXPECT_EQ(CheckListValue(v, list, c.withIds ? ids : std::vector<std::wstring>{}), c.result) << c.value;
        EXPECT_EQ(v, c.expected) << c.value;
    }
    std::wstring v = L"keep";
    // An empty list leaves the value untouched.
    EXPECT_FALSE(CheckListValue(v, {}, ids));
    EXPECT_EQ(v, L"keep");

    // Areas of several projects: the area of the right project wins; else the first area of that project.
    const std::vector<std::wstring> areas{L"Misc", L"Misc", L"Core", L"UI"};
    const std::vector<std::wstring> projects{L"A", L"B", L"B", L"B"};
    const std::vector<std::wstring> areaIds{L"10", L"20", L"30", L"40"};
    const struct {
        const wchar_t* area;
        const wchar_t* project;
        const wchar_t* expected;
        bool result;
    } pairs[] = {
        {L"misc", L"b", L"20", true},
        {L"UI", L"B", L"40", true},
        {L"UI", L"A", L"10", false},
        {L"Nope", L"B", L"20", false},
        {L"Misc", L"Z", L"Misc", false},
    };
    // areas, projects and areaIds run in parallel. "misc" with "b" skips project A's Misc and
    // takes id 20. An area missing from a known project gives that project's first id with false,
    // and an unknown project leaves the value unchanged.
    for (const auto& c : pairs) {
        std::wstring a = c.area;
        EXPECT_EQ(CheckDoubleListValue(a, areas, c.project, projects, areaIds), c.result) << c.area;
        EXPECT_EQ(a, c.expected) << c.area;
    }
}

}  // namespace

namespace {

TEST(HttpUpload, BugZillaAlias) {
    const struct {
        const wchar_t* crc;
        const wchar_t* alias;
    } cases[] = {
        {L"$1a2b3c4d, $0badf00d, $12345678", L"0badf00d"},
        {L"$1a2b3c4d,$DEADBEEF,$12345678", L"DEADBEEF"},
        {L" $1a2b3c4d ,  $00000000 , $12345678", L"PC-ERIKA"},
        {L"$1a2b3c4d", L""},
        {L"", L""},
    };
    // BugZillaAlias takes the second entry of the comma list, trims blanks and drops the '$'. A
    // zero entry gives the second argument instead, and fewer than two entries give an empty
    // alias.
    for (const auto& c : cases)
        EXPECT_EQ(BugZillaAlias(c.crc, L"PC-ERIKA"), c.alias) << WideToAnsi(c.crc);
}

TEST(HttpUpload, BoundAtItsUnit) {
    TUnitTable table{};
    table.AddZunExcept();
    int http = -1, sendPath = -1;
    // AddZunExcept fills the table; the loop finds both units by name, and the upload unit must be
    // listed before the send path unit.
    for (int i = 0; i < table.count; ++i) {
        if (std::string(table.entries[i].Name) == "zunExceptHttpUpload")
            http = i;
        if (std::string(table.entries[i].Name) == "zunExceptSendPath")
            sendPath = i;
    }
    ASSERT_GE(http, 0);
    EXPECT_LT(http, sendPath);
    // HttpUploadProc is process-wide, so it is saved, cleared to show what Init sets, and restored
    // after Final.
    const THttpUploadProc saved = HttpUploadProc;
    HttpUploadProc = nullptr;
    table.entries[http].Init();
    EXPECT_EQ(HttpUploadProc, &HttpUpload);
    table.entries[http].Final();
    EXPECT_EQ(HttpUploadProc, nullptr);
    HttpUploadProc = saved;
    // The process-wide defaults: redirects open in the browser, certificates are checked, no proxy.
    EXPECT_TRUE(FollowRedirect);
    EXPECT_FALSE(EnableRedirection);
    EXPECT_TRUE(RequireAuthenticSsl);
    EXPECT_TRUE(ProxyServer.empty() && ProxyBypass.empty());
}

}  // namespace
