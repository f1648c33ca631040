// The mail-exchanger lookup's pure parts: the query, the reply reader (names, compression, bounds, records of
// other types, replies that are not ours), the domain helpers and the server list of the registry.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/zunExcept/send/DnsBuilder.h"
#include "zunExcept/send/zunDnsClient.h"
#include "zunExcept/send/zunDnsCodec.h"

namespace {

using namespace DnsBuilder;

// The query is a 12-byte header (the id, flags 0x01 0x00 with recursion desired, one question, no
// other records), then the question name with its letter case kept, type 15 and class 1.
TEST(DnsCodec, Query) {
    const TQuery q("mail.Example.org", CDnsTypeMx, 0xBEEF);
    const TBytes expected = {0xBE, 0xEF, 0x01, 0,   0,   1,   0,   0,   0, 0,   0,   0,   4, 'm', 'a', 'i', 'l',
                             7,    'E',  'x',  'a', 'm', 'p', 'l', 'e', 3, 'o', 'r', 'g', 0, 0,   15,  0,   1};
    // The wire name is the 16-character text with its dots turned into length bytes, plus one
    // leading length byte and a closing zero, 18 bytes in all. With 4 bytes of type and class that
    // gives 12 + 18 + 4 = 34.
    ASSERT_EQ(q.len, 12 + 16 + 1 + 5);
    EXPECT_EQ(TBytes(q.buf, q.buf + q.len), expected);
    // BuildDnsQuery must leave every byte of the buffer after the query at zero, not only write
    // the query bytes.
    for (int i = q.len; i < CDnsBufSize; ++i)
        ASSERT_EQ(q.buf[i], 0) << i;
    // A single trailing dot is dropped, so "org." encodes the same as "org".
    const TQuery ns("org.", CDnsTypeNs, 1);
    EXPECT_EQ(TBytes(ns.buf + 12, ns.buf + ns.len), (TBytes{3, 'o', 'r', 'g', 0, 0, 2, 0, 1}));
}

TEST(DnsCodec, NamesThatSendNoQuery) {
    const std::string label63(63, 'a'), label64(64, 'a');
    // 253 characters: three labels of 63 and one of 61, with their dots.
    const std::string longest = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
    ASSERT_EQ(longest.size(), 253u);
    // The limits tried are 253 characters of text, 63 per label, no empty label and at most one
    // trailing dot; the empty name and a lone dot are refused.
    const struct {
        std::string name;
        bool valid;
    } cases[] = {
        {"example.org", true}, {"example.org.", true}, {"a", true},      {label63 + ".org", true},
        {longest, true},       {longest + "c", false}, {"", false},      {".", false},
        {"a..b", false},       {".a", false},          {"a.b..", false}, {label64 + ".org", false},
    };
    // Validity and building must agree. A refused name gives length 0, and the 0xAA sentinel in
    // byte 0 shows that nothing was written.
    for (const auto& c : cases) {
        EXPECT_EQ(IsValidDnsName(c.name), c.valid) << c.name;
        uint8_t buf[CDnsBufSize];
        buf[0] = 0xAA;
        const int len = BuildDnsQuery(c.name, CDnsTypeMx, 7, buf);
        EXPECT_EQ(len != 0, c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(buf[0], 0xAA) << "nothing written for " << c.name;
        }
    }
}

TEST(DnsCodec, Labels) {
    // Offsets: 0 "example.org" (13 bytes); 13 "mx" + pointer to 0; 18 pointer to 13; then the cases' bytes.
    TBytes base = Name("example.org");
    base.insert(base.end(), {2, 'm', 'x'});
    const TBytes p0 = Pointer(0), p13 = Pointer(13);
    base.insert(base.end(), p0.begin(), p0.end());
    base.insert(base.end(), p13.begin(), p13.end());
    ASSERT_EQ(base.size(), 20u);
    const std::string long63(63, 'x');
    // The end offsets show that a pointer ends the name where the pointer stands. "pointer" ends
    // at 22, two bytes past 20; "labels then pointer" ends at 20 + 4 + 2 = 26.
    const struct {
        const char* what;
        TBytes tail;  // appended at offset 20, read from there
        bool ok;
        std::string name;
        int end;  // offset after the name
    } cases[] = {
        {"plain", Name("a.b"), true, "a.b", 25},
        {"root name", {0}, true, "", 21},
        {"pointer", Pointer(0), true, "example.org", 22},
        {"pointer to a pointer", Pointer(18), true, "mx.example.org", 22},
        {"labels then pointer", {3, 'w', 'w', 'w', 0xC0, 13}, true, "www.mx.example.org", 26},
        {"pointer to itself", Pointer(20), false, "", 0},
        {"forward pointer", Pointer(30), false, "", 0},
        {"pointer into its own labels", {1, 'a', 0xC0, 20}, false, "", 0},
        {"label of 64", {64, 'a'}, false, "", 0},
        {"reserved label type", {0x80, 'a', 0}, false, "", 0},
        {"label past the end", {5, 'a', 'b'}, false, "", 0},
        {"no final zero", {1, 'a'}, false, "", 0},
        {"half a pointer", {0xC0}, false, "", 0},
        {"nothing", {}, false, "", 0},
    };
    // The refused cases are pointers that loop back into the name being read, a pointer past the
    // buffer, a length above 63, a label byte whose top bits are 10, a label or pointer cut off by
    // the buffer's end, and a missing final zero.
    for (const auto& c : cases) {
        TBytes buf = base;
        buf.insert(buf.end(), c.tail.begin(), c.tail.end());
        int pos = 20;
        std::string name = "unchanged";
        const bool ok = GetLabel(buf.data(), static_cast<int>(buf.size()), pos, name);
        EXPECT_EQ(ok, c.ok) << c.what;
        if (ok) {
            EXPECT_EQ(name, c.name) << c.what;
            EXPECT_EQ(pos, c.end) << c.what;
        } else {
            // On failure GetLabel leaves both the position and the name as they were, so a caller
            // has nothing to undo.
            EXPECT_EQ(pos, 20) << c.what;
            EXPECT_EQ(name, "unchanged") << c.what;
        }
    }
    // Names of 255 bytes in wire form pass, longer ones do not, however they are made up.
    for (const int labels : {4, 5}) {
        // With labels 4 the buffer holds three 63-letter labels, "z" and the zero, 3 × 64 + 3 =
        // 195 bytes, and it is read. With 5 it holds four such labels plus a leading "y" label, 2
        // + 256 + 3 = 261 bytes, and it is refused.
        TBytes buf;
        for (int i = 0; i < labels - 1; ++i) {
            buf.push_back(63);
            buf.insert(buf.end(), long63.begin(), long63.end());
        }
        buf.insert(buf.end(), {1, 'z', 0});
        if (labels == 5)
            buf.insert(buf.begin(), {1, 'y'});
        int pos = 0;
        std::string name;
        EXPECT_EQ(GetLabel(buf.data(), static_cast<int>(buf.size()), pos, name), labels == 4) << buf.size();
    }
}

TEST(DnsCodec, Replies) {
    const TQuery q("example.org", CDnsTypeMx);
    // Every owner is a pointer to offset 12, where the question name begins right after the
    // header.
    const TBytes owner = Pointer(12);
    const TBytes mx1 = Record(owner, CDnsTypeMx, Mx(Name("mx1.example.org")));
    // The second exchanger's name ends with a pointer to the question's "example.org".
    TBytes mx2Name = {3, 'm', 'x', '2'};
    mx2Name.insert(mx2Name.end(), owner.begin(), owner.end());
    const TBytes mx2 = Record(owner, CDnsTypeMx, Mx(mx2Name));
    const TBytes cname = Record(owner, 5, Name("alias.example.net"));
    const TBytes chaos = Record(owner, CDnsTypeMx, Mx(Name("chaos.example.org")), 3);
    TBytes cut = mx2;
    // Dropping the last three bytes leaves a record whose data runs past the datagram's end.
    cut.resize(cut.size() - 3);
    TBytes badMx = Record(owner, CDnsTypeMx, Mx(Name("mx3.example.org")));
    // The data-length word is at owner + 8 and owner + 9, after type, class and ttl. Its low byte
    // goes from 19 (a 2-byte preference plus a 17-byte name) down to 4.
    badMx[owner.size() + 9] = 4;  // data length shorter than the name: it runs past its record

    // A cut record keeps the answers read before it, but a name running past its record empties
    // the whole list even though a good MX follows. Other types and classes are skipped, a count
    // above what was sent stops at the datagram's end, and a nonzero rcode gives no answers.
    const struct {
        const char* what;
        TBytes reply;
        bool ours;
        int rcode;
        std::vector<std::string> answers;
    } cases[] = {
        {"one MX", Reply(q, 1, 0, {mx1}), true, 0, {"mx1.example.org"}},
        {"compressed names in record order",
         Reply(q, 2, 0, {mx2, mx1}),
         true,
         0,
         {"mx2.example.org", "mx1.example.org"}},
        {"CNAME before MX", Reply(q, 2, 0, {cname, mx1}), true, 0, {"mx1.example.org"}},
        {"other class skipped", Reply(q, 2, 0, {chaos, mx2}), true, 0, {"mx2.example.org"}},
        {"cut-off record ends the section", Reply(q, 2, 0, {mx1, cut}), true, 0, {"mx1.example.org"}},
        {"more records counted than sent", Reply(q, 9, 0, {mx1}), true, 0, {"mx1.example.org"}},
        {"name past its record", Reply(q, 2, 0, {badMx, mx1}), true, 0, {}},
        {"server failure", Reply(q, 1, 0, {mx1}, 2), true, 2, {}},
        {"no answer", Reply(q, 0, 0, {}), true, 0, {}},
    };
    for (const auto& c : cases) {
        TDnsReply out;
        // ParseDnsReply matches the datagram against the query bytes and returns whether it
        // answers that query.
        ASSERT_EQ(ParseDnsReply(c.reply.data(), static_cast<int>(c.reply.size()), q.buf, q.len, out), c.ours) << c.what;
        EXPECT_EQ(out.rcode, c.rcode) << c.what;
        EXPECT_EQ(out.answers, c.answers) << c.what;
        EXPECT_TRUE(out.authority.empty()) << c.what;
    }

    // Datagrams that are no reply to this query.
    const TBytes good = Reply(q, 1, 0, {mx1});
    // Each foreign case changes one byte of a good reply. Byte 1 is part of the id, byte 2 holds
    // the reply bit, byte 5 is the low byte of the question count, and byte 13 is the question
    // name's first letter.
    const auto changed = [&](int at, uint8_t value) {
        TBytes b = good;
        b[at] = value;
        return b;
    };
    const TQuery other("example.com", CDnsTypeMx);
    const TQuery otherType("example.org", CDnsTypeNs);
    TBytes upper = changed(13, 'E');
    // Only letter case may differ: the question name is compared without regard to case.
    const struct {
        const char* what;
        TBytes reply;
        bool ours;
    } foreign[] = {
        {"wrong id", changed(1, 0x35), false},
        {"a query, not a reply", changed(2, 0x01), false},
        {"two questions", changed(5, 2), false},
        {"other name", Reply(other, 1, 0, {mx1}), false},
        {"other type", Reply(otherType, 1, 0, {mx1}), false},
        {"shorter than the question", TBytes(good.begin(), good.begin() + q.len - 1), false},
        {"letters in other case", upper, true},
    };
    for (const auto& f : foreign) {
        TDnsReply out;
        EXPECT_EQ(ParseDnsReply(f.reply.data(), static_cast<int>(f.reply.size()), q.buf, q.len, out), f.ours) << f.what;
    }
}

TEST(DnsCodec, NameServerReplies) {
    const TQuery q("example.org", CDnsTypeNs);
    const TBytes owner = Pointer(12);
    const TBytes ns1 = Record(owner, CDnsTypeNs, Name("127.0.0.3"));
    const TBytes ns2 = Record(owner, CDnsTypeNs, Name("ns2.example.org"));
    const TBytes glue = Record(Name("ns2.example.org"), 1, {127, 0, 0, 4});
    TDnsReply out;
    // This is a referral: no answers, two NS records in the authority section, and an address
    // record after them that neither list takes.
    const TBytes referral = Reply(q, 0, 2, {ns1, ns2, glue});
    ASSERT_TRUE(ParseDnsReply(referral.data(), static_cast<int>(referral.size()), q.buf, q.len, out));
    EXPECT_TRUE(out.answers.empty());
    EXPECT_EQ(out.authority, (std::vector<std::string>{"127.0.0.3", "ns2.example.org"}));
    // The same TDnsReply is reused; the second parse replaces both lists rather than adding to
    // them.
    const TBytes answer = Reply(q, 1, 1, {ns2, ns1});
    ASSERT_TRUE(ParseDnsReply(answer.data(), static_cast<int>(answer.size()), q.buf, q.len, out));
    EXPECT_EQ(out.answers, std::vector<std::string>{"ns2.example.org"});
    EXPECT_EQ(out.authority, std::vector<std::string>{"127.0.0.3"});
}

// MailDomain takes the text after the first '@' and drops a closing '>'. ShortDomain keeps the
// last two labels, so b.c.d.example.org becomes d.example.org. No '@', or nothing after it, gives
// an empty domain.
TEST(DnsClient, Domains) {
    const struct {
        const char* addr;
        const char* domain;
        const char* shortDomain;
    } cases[] = {
        {"user@example.org", "example.org", "example.org"},
        {"Erika <erika@mail.example.org>", "mail.example.org", "mail.example.org"},
        {"a@b.c.d.example.org", "b.c.d.example.org", "d.example.org"},
        {"a@x@y.org", "x@y.org", "x@y.org"},
        {"no address", "", ""},
        {"a@", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MailDomain(c.addr), c.domain) << c.addr;
        EXPECT_EQ(ShortDomain(c.domain), c.shortDomain) << c.addr;
    }
}

// Commas, spaces and tabs all separate servers, and empty items are dropped.
TEST(DnsClient, ServerLists) {
    const struct {
        const char* text;
        std::vector<std::string> servers;
    } cases[] = {
        {"10.0.0.1,10.0.0.2", {"10.0.0.1", "10.0.0.2"}},
        {" 10.0.0.1 , 10.0.0.2 ,", {"10.0.0.1", "10.0.0.2"}},
        {"10.0.0.1 10.0.0.2\t10.0.0.3", {"10.0.0.1", "10.0.0.2", "10.0.0.3"}},
        {"  10.0.0.1   ", {"10.0.0.1"}},
        {"", {}},
        {" , ", {}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SplitDnsServerList(c.text), c.servers) << c.text;
}

TEST(DnsClient, NoServerNoQuery) {
    // Nothing to ask and nothing askable: both end at once, without a wait.
    std::vector<std::string> answers = {"old"}, authority = {"old"};
    const DWORD start = ::GetTickCount();
    // An empty server list and a name that fails validation each return at once, and both calls
    // empty the lists that held "old".
    nslookup("example.org", {}, CDnsTypeMx, answers, authority);
    nslookup("a..b", {"127.0.0.1"}, CDnsTypeMx, answers, authority);
    EXPECT_TRUE(answers.empty() && authority.empty());
    // DWORD subtraction stays right even if GetTickCount wraps between the two readings.
    EXPECT_LT(::GetTickCount() - start, 4000u);
}

}  // namespace
