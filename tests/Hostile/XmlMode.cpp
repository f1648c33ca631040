// XML mode: tracker replies through the entity decoding and ExtractXml (first path, by name at each level, the
// collected names, XML-RPC members): the seeds cut at every offset, flipped, spliced and repeated, unbalanced and
// deeply nested tags, long CDATA, runs of tags without their ">". Each reply ends where unreadable memory begins, so
// a read past its size faults; every answer must lie within the reply.
#include <windows.h>

#include <string>
#include <string_view>
#include <vector>

#include "tests/Hostile/Modes.h"
#include "tests/Hostile/Mutate.h"
#include "zunExcept/send/zunHttpText.h"
#include "zunExcept/send/zunTrackerText.h"

namespace {

// Seed replies in the shapes the queries and readers look for: a flat response with CDATA and an
// error attribute, XML-RPC responses and a fault, and SOAP envelopes with a nested project tree
// and a fault. Entities such as &amp; and &lt; and the CDATA sections reach the entity decoding.
const char* const CSeeds[] = {
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><response><version>8</version><minversion>1</minversion>"
    "<url>api.asp?</url><token><![CDATA[abc123]]></token><projects><project><ixProject>1</ixProject>"
    "<sProject><![CDATA[Alpha &amp; Co]]></sProject></project><project><ixProject>2</ixProject>"
    "<sProject>Beta</sProject></project></projects><error code=\"3\">Not logged on</error></response>",
    "<?xml version=\"1.0\"?><methodResponse><params><param><value><struct><member><name>products</name><value>"
    "<array><data><value><struct><member><name>id</name><value><int>4</int></value></member><member><name>name"
    "</name><value><string>Widget</string></value></member></struct></value></data></array></value></member>"
    "</struct></value></param></params></methodResponse>",
    "<?xml version=\"1.0\"?><methodResponse><fault><value><struct><member><name>faultString</name><value><string>"
    "Bad &lt;login&gt;</string></value></member></struct></value></fault></methodResponse>",
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\"><SOAP-ENV:Body>"
    "<ns1:mc_projects_get_user_accessibleResponse><return SOAP-ENC:arrayType=\"ns1:ProjectData[1]\"><item>"
    "<id>1</id><name>Main</name><subprojects><item><id>2</id><name>Sub</name><subprojects/></item></subprojects>"
    "</item></return></ns1:mc_projects_get_user_accessibleResponse></SOAP-ENV:Body></SOAP-ENV:Envelope>",
    "<SOAP-ENV:Envelope><SOAP-ENV:Body><SOAP-ENV:Fault><faultcode>SOAP-ENV:Client</faultcode><faultstring>Access "
    "denied</faultstring></SOAP-ENV:Fault></SOAP-ENV:Body></SOAP-ENV:Envelope>",
    "<methodResponse><params><param><value><struct><member><name>fields</name><value><array><data><value><struct>"
    "<member><name>name</name><value><string>priority</string></value></member><member><name>values</name><value>"
    "<array><data><value><struct><member><name>name</name><value><string>P1</string></value></member></struct>"
    "</value></data></array></value></member></struct></value></data></array></value></member></struct></value>"
    "</param></params></methodResponse>",
};

// One ExtractXml call. Its fields go to the call in this order, except collect, which only chooses
// whether a names vector is passed, so the call runs both with and without one.
struct TQuery {
    const char* path;
    int index;
    const char* nameElement;
    const char* name;
    bool resolve;
    bool collect;
};

// Every query runs on every reply, whichever seed it came from. Paths may hold an unclosed tag
// ("<error", "<return"), indexes reach past the first match, and one name asked for is "beta"
// where the seed has "Beta".
const TQuery CQueries[] = {
    {"<response>|<version>", 0, "", "", false, false},
    {"<error", 0, "", "", false, false},
    {"<projects>|<project>", 0, "sProject", "", false, true},
    {"<projects>|<project>", 1, "sProject", "beta", false, false},
    {"<struct>|<member>", 0, "name", "", true, true},
    {"<struct>|<member>", 2, "name", "Widget", true, false},
    {"<fault>|<value>|<struct>|<member>|<value>|<string>", 0, "", "", false, false},
    {"<return|<item>", 0, "name", "", false, true},
    {"<item>|<subprojects>|<item>|<id>", 0, "", "", false, false},
};

// The trackers' readers in two groups (each within a case's time on the largest shapes): BugZilla's responses,
// members and lists; FogBugz's discovery, replies and lists with Mantis's responses, projects and items.
void ReadTrackerReplies(TCase& c, std::string_view view, bool xmlRpc) {
    // The readers' outputs serve only as sinks; apart from the size checks below, nothing here
    // looks at them.
    std::wstring error;
    std::string value;
    std::vector<std::wstring> items, products;
    if (xmlRpc) {
        ReadBugZillaReply(view, value, error);
        BugZillaMemberValue(view, "<member>", "version", "string");
        BugZillaNames(view, "<struct>|<struct>|<member>");
        // The two lists filled here are held to equal length, whatever the reply.
        FillDoubleLists(view, L"Widget", "components", items, products);
        if (items.size() != products.size())
            c.Fail("components and products apart");
        FillList(view, "priority", items);
        return;
    }
    const TFogBugzApi api = ReadFogBugzApi(view);
    // The script read from the reply may be at most one byte longer than the reply itself.
    if (api.script.size() > view.size() + 1)
        c.Fail("FogBugz script longer than the reply");
    ReadFogBugzReply(view, error);
    ReadFogBugzList(view, "<area>", "sProject");
    ReadMantisReply(view, value, error);
    std::vector<std::wstring> names, ids;
    // Names and ids must come out equal in count, however the reply is cut or mutated.
    ExtractProjects(view, names, ids);
    if (names.size() != ids.size())
        c.Fail("project names and ids apart");
    MantisItems(view, "name");
    MantisItemId(view, "developer");
}

// Compares lengths only. Any answer no longer than the reply passes, wherever its bytes were taken
// from, and an empty answer always passes.
bool Within(std::string_view whole, const std::string& part) {
    return part.size() <= whole.size();
}

// Runs the entity decoding and every query on one reply. The parsers see the fenced copy, not the
// std::string, whose terminating null would lie past the view.
void Judge(TCase& c, const std::string& reply) {
    const TBytes8 bytes(reply.begin(), reply.end());
    const TFenced fenced(bytes);
    const std::string_view view(reinterpret_cast<const char*>(fenced.Data()), bytes.size());
    // All parsing runs inside Timed, so the case's time limit covers it; Fail is called from
    // within.
    c.Timed([&] {
        const std::string decoded = DecodeXmlEntities(view);
        if (!Within(view, decoded))
            c.Fail("entity decoding grew the text");
        for (const TQuery& q : CQueries) {
            std::vector<std::wstring> names;
            // With nullptr, names stays empty and the total below is 0.
            const std::string found =
                ExtractXml(view, q.path, q.index, q.nameElement, q.name, q.resolve, q.collect ? &names : nullptr);
            if (!Within(view, found))
                c.Fail(std::string("answer longer than the reply: ") + q.path);
            // Collected names are wide strings, so characters are counted against the reply's
            // bytes: ten names of three characters pass on any reply of 30 bytes or more.
            size_t total = 0;
            for (const std::wstring& n : names)
                total += n.size();
            if (total > view.size())
                c.Fail(std::string("collected names longer than the reply: ") + q.path);
        }
    });
}

// The trackers' readers alone, on a reply ending at unreadable memory.
void JudgeTrackers(TCase& c, const std::string& reply, bool xmlRpc) {
    const TBytes8 bytes(reply.begin(), reply.end());
    const TFenced fenced(bytes);
    // Built like Judge's view, so both see a reply the same way; xmlRpc picks which group of
    // readers runs.
    const std::string_view view(reinterpret_cast<const char*>(fenced.Data()), bytes.size());
    c.Timed([&] { ReadTrackerReplies(c, view, xmlRpc); });
}

// Appends text `times` times after one reserve. For example, "<struct><member>" at 100000 repeats
// is 1,600,000 bytes.
std::string Repeat(const std::string& text, size_t times) {
    std::string out;
    out.reserve(text.size() * times);
    for (size_t i = 0; i < times; ++i)
        out += text;
    return out;
}

}  // namespace

void XmlMode(TRunner& runner) {
    for (const char* seed : CSeeds)
        runner.Case("cut at every offset: " + std::string(seed).substr(0, 40), [&](TCase& c) {
            const std::string whole = seed;
            // n runs up to the size inclusive, so the empty reply and the whole seed are both
            // judged, along with every cut inside a tag, entity or CDATA marker.
            for (size_t n = 0; n <= whole.size(); ++n) {
                Judge(c, whole.substr(0, n));
                // Both reader groups run on every prefix, not only the group the seed was written
                // for.
                JudgeTrackers(c, whole.substr(0, n), true);
                JudgeTrackers(c, whole.substr(0, n), false);
            }
        });
    // Built once and shared by the cases below. The deeply nested shape opens 100000
    // <struct><member> pairs around one member and closes them, about 3.4 MB in all.
    const struct {
        const char* name;
        std::string reply;
    } shapes[] = {
        {"deeply nested", Repeat("<struct><member>", 100000) + "<name>name</name><value><string>x</string></value>" +
                              Repeat("</member></struct>", 100000)},
        {"nested without ends", Repeat("<projects><project><sProject>", 100000)},
        {"ends without opens", Repeat("</member></struct></value>", 100000)},
        {"unbalanced", Repeat("<response><version>1<version></response>", 50000)},
        {"tags without >", Repeat("<project <error <item ", 100000)},
        {"deep project tree", "<return>" + Repeat("<item><id>1</id><name>n</name><subprojects>", 8000) +
                                  Repeat("</subprojects></item>", 8000) + "</return>"},
        {"wide project tree", "<return>" + Repeat("<item><id>1</id><name>n</name></item>", 50000) + "</return>"},
        {"long CDATA", "<response><version><![CDATA[" + std::string(2000000, 'c') + "]]></version></response>"},
        {"entities", Repeat("&amp;amp;lt;&quot&lt;&", 100000)},
    };
    for (const auto& shape : shapes) {
        // Each shape is registered three times: the queries, then each reader group alone, so a
        // failure carries the group's name.
        runner.Case(shape.name, [&](TCase& c) { Judge(c, shape.reply); });
        for (const bool xmlRpc : {true, false})
            runner.Case(std::string(xmlRpc ? "BugZilla readers: " : "FogBugz and Mantis readers: ") + shape.name,
                        [&](TCase& c) { JudgeTrackers(c, shape.reply, xmlRpc); });
    }
    // The count of random cases comes from the runner, which is given 2000.
    const int n = runner.Iterations(2000);
    for (int i = 0; i < n; ++i)
        runner.Case("random", [&](TCase& c) {
            TRng& rng = c.Rng();
            // The index is below the seed count, six here, taken from the array's size.
            const std::string seed = CSeeds[rng.Below(sizeof CSeeds / sizeof CSeeds[0])];
            TBytes8 reply(seed.begin(), seed.end());
            c.Describe(Mutate(reply, rng, {}, 4));
            // The mutated bytes go through Judge and both reader groups, each given its own copy.
            Judge(c, std::string(reply.begin(), reply.end()));
            JudgeTrackers(c, std::string(reply.begin(), reply.end()), true);
            JudgeTrackers(c, std::string(reply.begin(), reply.end()), false);
        });
}
