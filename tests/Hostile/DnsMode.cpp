// DNS mode: replies for the mail-exchanger lookup's reader, each ending where a no-access page begins, so a read
// past its size faults. Seed replies cut at every size (the names read are the whole reply's first ones, or none),
// hand-made damage (pointer loops, self and forward pointers, labels of 64 and more, lengths past the end) with
// known results, mutations and random bytes (names within the limits, no more than the records hold).
#include <windows.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "tests/Hostile/Modes.h"
#include "tests/Hostile/Mutate.h"
#include "tests/zunExcept/send/DnsBuilder.h"
#include "zunExcept/send/zunDnsCodec.h"

namespace {

using namespace DnsBuilder;

// At most 253 characters with no run over 63 between dots (a label may hold a dot byte itself, so runs can be
// shorter than its labels, never longer).
bool NameWithinLimits(const std::string& name) {
    if (name.size() > CDnsMaxName - 2)
        return false;
    size_t run = 0;
    for (const char ch : name) {
        run = ch == '.' ? 0 : run + 1;
        if (run > CDnsMaxLabel)
            return false;
    }
    return true;
}

bool IsPrefix(const std::vector<std::string>& part, const std::vector<std::string>& whole) {
    return part.size() <= whole.size() && std::equal(part.begin(), part.end(), whole.begin());
}

// Reads the reply from fenced memory; checks the limits every result keeps.
bool Read(TCase& c, const TBytes& reply, const TQuery& q, TDnsReply& out) {
    const TFenced fenced(reply);
    bool ours = false;
    c.Timed([&] { ours = ParseDnsReply(fenced.Data(), static_cast<int>(reply.size()), q.buf, q.len, out); });
    for (const auto* list : {&out.answers, &out.authority})
        for (const std::string& name : *list)
            if (!NameWithinLimits(name))
                c.Fail("name beyond the limits: " + name.substr(0, 80));
    if (out.answers.size() + out.authority.size() > reply.size() / 11)
        c.Fail("more names than the reply holds records");
    if (ours && reply.size() < static_cast<size_t>(q.len))
        c.Fail("a reply shorter than its question accepted");
    return ours;
}

struct TSeed {
    const char* what;
    TQuery query;
    TBytes reply;
};

std::vector<TSeed> Seeds() {
    std::vector<TSeed> seeds;
    const TQuery mxQuery("mail.example.org", CDnsTypeMx), nsQuery("example.org", CDnsTypeNs);
    const TBytes owner = Pointer(12);
    TBytes compressed = {3, 'm', 'x', '2'};
    compressed.insert(compressed.end(), owner.begin(), owner.end());
    const TBytes mx1 = Record(owner, CDnsTypeMx, Mx(Name("mx1.example.org")));
    const TBytes mx2 = Record(owner, CDnsTypeMx, Mx(compressed));
    const TBytes cname = Record(owner, 5, Name("alias.example.net"));
    seeds.push_back({"MX records", mxQuery, Reply(mxQuery, 3, 0, {cname, mx2, mx1})});
    seeds.push_back({"NS referral", nsQuery,
                     Reply(nsQuery, 0, 2,
                           {Record(owner, CDnsTypeNs, Name("127.0.0.3")), Record(owner, CDnsTypeNs, compressed),
                            Record(Name("ns.example.org"), 1, {127, 0, 0, 3})})});
    seeds.push_back({"NS answer and authority", nsQuery,
                     Reply(nsQuery, 1, 1,
                           {Record(owner, CDnsTypeNs, Name("ns1.example.org")),
                            Record(owner, CDnsTypeNs, Name("ns2.example.org"))})});
    return seeds;
}

// A reply whose one MX record carries `data` (the preference first) and whose count says `answers`.
TBytes WithMxData(const TQuery& q, const TBytes& data, uint16_t answers = 1) {
    return Reply(q, answers, 0, {Record(Pointer(12), CDnsTypeMx, data)});
}

}  // namespace

void DnsMode(TRunner& runner) {
    const std::vector<TSeed> seeds = Seeds();
    for (const TSeed& seed : seeds)
        runner.Case(std::string("cut at every size: ") + seed.what, [&](TCase& c) {
            TDnsReply whole;
            if (!Read(c, seed.reply, seed.query, whole) || whole.answers.size() + whole.authority.size() < 2)
                c.Fail("the seed reads wrong");
            for (size_t n = 0; n < seed.reply.size(); ++n) {
                TDnsReply part;
                const TBytes cut(seed.reply.begin(), seed.reply.begin() + n);
                if (!Read(c, cut, seed.query, part))
                    continue;
                if (!IsPrefix(part.answers, whole.answers) ||
                    (!part.authority.empty() &&
                     (part.answers != whole.answers || !IsPrefix(part.authority, whole.authority))))
                    c.Fail("cut at " + std::to_string(n) + ": names the whole reply does not start with");
            }
        });

    // Hand-made damage in the exchanger's name (offset 12 holds the question's name, 34 the record's data).
    const TQuery q("example.org", CDnsTypeMx);
    const int data = q.len + 2 + 10;  // the owner pointer, the record's fixed fields
    const auto at = [](int offset) { return Pointer(static_cast<uint16_t>(offset)); };
    const std::string label63(63, 'a');
    TBytes long63 = {63};
    long63.insert(long63.end(), label63.begin(), label63.end());
    TBytes over255 = {0, 1};
    for (int i = 0; i < 4; ++i)
        over255.insert(over255.end(), long63.begin(), long63.end());
    over255.push_back(0);
    const struct {
        const char* what;
        TBytes reply;
        std::vector<std::string> answers;
    } damaged[] = {
        {"self pointer", WithMxData(q, {0, 1, at(data + 2)[0], at(data + 2)[1]}), {}},
        {"forward pointer", WithMxData(q, {0, 1, at(data + 6)[0], at(data + 6)[1], 1, 'a', 0}), {}},
        {"pointer loop through a label", WithMxData(q, {0, 1, 1, 'a', at(data + 2)[0], at(data + 2)[1]}), {}},
        {"pointer chain back to the question",
         WithMxData(q, {0, 1, 2, 'm', 'x', at(12)[0], at(12)[1]}),
         {"mx.example.org"}},
        {"pointer past the end", WithMxData(q, {0, 1, 0xFF, 0xFF}), {}},
        {"label of 64",
         WithMxData(q,
                    [] {
                        TBytes b = {0, 1, 64};
                        b.insert(b.end(), 64, 'x');
                        b.push_back(0);
                        return b;
                    }()),
         {}},
        {"reserved label kinds", WithMxData(q, {0, 1, 0x41, 'a', 0}), {}},
        {"name over 255 bytes", WithMxData(q, over255), {}},
        {"label past the end", WithMxData(q, {0, 1, 40, 'a'}), {}},
        {"record length past the end",
         [&] {
             TBytes r = WithMxData(q, Mx(Name("mx.example.org")));
             r[data - 2] = 0x7F;
             return r;
         }(),
         {}},
        {"more records counted than sent", WithMxData(q, Mx(Name("mx.example.org")), 0xFFFF), {"mx.example.org"}},
        {"a name of 255 bytes",
         WithMxData(q,
                    [&] {
                        TBytes b = {0, 1};
                        for (int i = 0; i < 3; ++i)
                            b.insert(b.end(), long63.begin(), long63.end());
                        b.push_back(61);
                        b.insert(b.end(), 61, 'b');
                        b.push_back(0);
                        return b;
                    }()),
         {label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b')}},
    };
    for (const auto& d : damaged)
        runner.Case(d.what, [&](TCase& c) {
            TDnsReply out;
            if (!Read(c, d.reply, q, out))
                c.Fail("not taken as the reply");
            if (out.answers != d.answers)
                c.Fail(std::to_string(out.answers.size()) + " names, not the expected ones");
        });

    const int n = runner.Iterations(3000);
    for (int i = 0; i < n; ++i)
        runner.Case("random", [&](TCase& c) {
            TRng& rng = c.Rng();
            const TSeed& seed = seeds[rng.Below(static_cast<unsigned>(seeds.size()))];
            TBytes reply;
            if (rng.Chance(15)) {
                // Random bytes after the seed's own header and question, so that the records are read.
                reply.assign(seed.reply.begin(), seed.reply.begin() + seed.query.len);
                const unsigned extra = rng.Below(CDnsBufSize - seed.query.len);
                for (unsigned k = 0; k < extra; ++k)
                    reply.push_back(static_cast<uint8_t>(rng.Chance(20) ? 0xC0 | rng.Below(2) : rng.Below(256)));
                c.Describe("random bytes");
            } else {
                reply = seed.reply;
                c.Describe(Mutate(reply, rng, {6, 8, static_cast<size_t>(seed.query.len)}, 3));
            }
            TDnsReply out;
            Read(c, reply, seed.query, out);
        });
}
