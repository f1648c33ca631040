// Field and attachment lists: the list rules as a table of cases, owners' notifications and the stored forms.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/settings/zunExceptSettings.h"

namespace {

// Counts the change marks a record would get.
struct TCountingOwner : IZEFieldsOwner {
    // depth rises on BeginUpdate and falls on EndUpdate, and the table expects it back at 0 after
    // every case, so each begin the list makes must be matched by an end. modified counts
    // SetModified calls and is added to the settings' writes to give a case's notifications.
    int modified = 0, depth = 0;
    void BeginUpdate() override { ++depth; }
    void EndUpdate() override { --depth; }
    void SetModified() override { ++modified; }
};

// Builds the table's text form of a field list: each pair as name=content, with '|' between pairs
// and none before the first. Pairs (a,1),(b,2) give "a=1|b=2", and an empty list gives empty text.
std::wstring Dump(TIZEFields& f) {
    std::wstring s;
    for (const auto& [n, c] : f.Pairs()) s += (s.empty() ? L"" : L"|") + n + L"=" + c;
    return s;
}

// A settings object stand-in that records what is written back.
struct TRecordingSettings : IZESettingsEx {
    // key and value keep only the last SetPropStr, while writes counts every one. GetPropStr
    // answers the value only for the key written last, so a test can read back the most recent
    // stored text under its name.
    std::string key;
    std::wstring value;
    int writes = 0;
    // Reference counting answers a constant, so a Release from a list never frees this object,
    // which lives on the test's stack.
    HRESULT QueryInterface(const GUID&, void**) override { return E_NOINTERFACE; }
    ULONG AddRef() override { return 1; }
    ULONG Release() override { return 1; }
    bool GetPropBool(const char*) override { return false; }
    int32_t GetPropInt(const char*) override { return 0; }
    std::wstring GetPropStr(const char* name) override { return key == name ? value : std::wstring(); }
    uint32_t GetPropDw(const char*) override { return 0; }
    bool SetPropBool(const char*, bool) override { return false; }
    bool SetPropInt(const char*, int32_t) override { return false; }
    bool SetPropDw(const char*, uint32_t) override { return false; }
    bool SetPropStr(const char* name, const std::wstring& v) override {
        key = name;
        value = v;
        ++writes;
        return true;
    }
    void FillFormCache(INVAssistant*) override {}
    void ReadFormCache(INVAssistant*) override {}
    TIZESettings* GetSelf() override { return nullptr; }
};

// Builds the table's text form of an attachment list by calling GetItem until it answers false:
// original>sendAs>zip>field, with '|' between entries. An empty zip name shows as two adjacent
// '>', as in "C:\dir\report.txt>report.txt>>report".
std::wstring Dump(TIZEAttachments& a) {
    std::wstring s, o, se, z, n;
    for (int32_t i = 0; a.GetItem(i, o, se, z, n); ++i) s += (s.empty() ? L"" : L"|") + o + L">" + se + L">" + z + L">" + n;
    return s;
}

// Both lists of one case, with owners that count what they are told.
struct TLists {
    TIntfPtr<TIZEFields> f;
    TIntfPtr<TIZEAttachments> a;
};

struct TListCase {
    const char* what;
    const wchar_t* start;    // field pairs name=content|..., set before counting
    const wchar_t* attachs;  // attachments original>sendAs>zip>field|..., set before counting
    bool accept;             // the field list accepts data (a list that does not must start empty)
    // addIndex is passed to SetAddIndex after the start pairs are in place; expectAddIndex is what
    // AddIndex() must answer after the op.
    int addIndex;
    // Runs the case; answers what it read (results of calls), compared with `answer`.
    std::function<std::wstring(TLists&)> op;
    const wchar_t* expect;        // field pairs afterwards
    const wchar_t* expectAttachs;  // attachments afterwards
    int notifications;             // change marks of the field list plus write-backs of the attachment list
    int expectAddIndex;
    const wchar_t* answer;
};

// Turns a bool into "1" or "0" so several results can be joined into one answer string.
std::wstring B(bool b) { return b ? L"1" : L"0"; }

TEST(Lists, EdgeCasesTable) {
    using F = TIZEFields;
    // Wraps an op that only acts on the field list into the table's op shape and answers empty
    // text, so such cases expect L"" as their answer.
    const auto fld = [](std::function<void(F&)> op) {
        return [op](TLists& l) {
            op(*l.f);
            return std::wstring();
        };
    };
    const TListCase cases[] = {
        // ---- fields: content, names, positions
        {"blank content removes", L"a=1|b=2", L"", true, 0, fld([](F& f) { f.SetContent(L"a", L"  "); }), L"b=2",
         L"", 1, 0, L""},
        {"content is trimmed", L"", L"", true, 0, fld([](F& f) { f.SetContent(L"a", L" \t x \r\n"); }), L"a=x", L"",
         1, 0, L""},
        {"case rename notifies", L"a=x", L"", true, 0, fld([](F& f) { f.SetContent(L"A", L"x"); }), L"A=x", L"", 1,
         0, L""},
        {"equal pair: no change", L"a=x", L"", true, 0, fld([](F& f) { f.SetContent(L"a", L"x"); }), L"a=x", L"", 0,
         0, L""},
        {"new content in place", L"a=x|b=y", L"", true, 0, fld([](F& f) { f.SetContent(L"a", L"z"); }), L"a=z|b=y",
         L"", 1, 0, L""},
        {"insert replaces same name", L"a=x|b=y", L"", true, 0, fld([](F& f) { f.Insert(0, L"a", L"y"); }),
         L"a=y|b=y", L"", 2, 0, L""},
        {"insert same pair same place", L"a=x|b=y", L"", true, 0, fld([](F& f) { f.Insert(0, L"a", L"x"); }),
         L"a=x|b=y", L"", 0, 0, L""},
        {"insert moves an earlier pair", L"a=1|b=2|c=3", L"", true, 0, fld([](F& f) { f.Insert(3, L"a", L"9"); }),
         L"b=2|c=3|a=9", L"", 2, 0, L""},
        {"insert moves a later pair", L"a=1|b=2|c=3", L"", true, 0, fld([](F& f) { f.Insert(0, L"C", L"3"); }),
         L"C=3|a=1|b=2", L"", 2, 0, L""},
        {"index above count appends", L"a=1", L"", true, 0, fld([](F& f) { f.Insert(7, L"b", L"2"); }), L"a=1|b=2",
         L"", 1, 0, L""},
        {"negative index at front", L"a=1", L"", true, 0, fld([](F& f) { f.Insert(-3, L"b", L"2"); }), L"b=2|a=1",
         L"", 1, 0, L""},
        {"insert of empty content", L"a=1", L"", true, 0, fld([](F& f) { f.Insert(0, L"b", L" "); }), L"a=1", L"", 0,
         0, L""},
        {"delete below add index", L"a=1|b=2|c=3|d=4", L"", true, 3, fld([](F& f) { f.Delete(1); }),
         L"a=1|c=3|d=4", L"", 1, 2, L""},
        {"insert at add index", L"a=1|b=2|c=3|d=4", L"", true, 3, fld([](F& f) { f.Insert(3, L"x", L"9"); }),
         L"a=1|b=2|c=3|x=9|d=4", L"", 1, 4, L""},
        {"insert after add index keeps it", L"a=1|b=2|c=3", L"", true, 1, fld([](F& f) { f.Insert(2, L"x", L"9"); }),
         L"a=1|b=2|x=9|c=3", L"", 1, 1, L""},
        {"moving a pair from before the add index", L"a=1|b=2|c=3", L"", true, 2,
         fld([](F& f) { f.Insert(3, L"a", L"9"); }), L"b=2|c=3|a=9", L"", 2, 1, L""},
        {"set content goes to add index", L"a=1|b=2|c=3", L"", true, 2,
         fld([](F& f) {
             // With the add index at 2 in a=1|b=2|c=3, x lands at position 2 and the index moves
             // to 3, then y lands at 3 and the index moves to 4. That gives a=1|b=2|x=8|y=9|c=3
             // with two change marks.
             f.SetContent(L"x", L"8");
             f.SetContent(L"y", L"9");
         }),
         L"a=1|b=2|x=8|y=9|c=3", L"", 2, 4, L""},
        {"delete at/after add index", L"a=1|b=2|c=3", L"", true, 1, fld([](F& f) { f.Delete(1); }), L"a=1|c=3", L"",
         1, 1, L""},
        {"delete out of range", L"a=1", L"", true, 0,
         fld([](F& f) {
             // Index 5 past the end, a negative index and an unknown name each leave the list as
             // it was and send no change mark.
             f.Delete(5);
             f.Delete(-1);
             f.Delete(L"zz");
         }),
         L"a=1", L"", 0, 0, L""},
        {"delete by name ignores case", L"a=1|Bc=2", L"", true, 0, fld([](F& f) { f.Delete(L"bC"); }), L"a=1", L"", 1,
         0, L""},
        {"rename to same name: nothing", L"a=1", L"", true, 0, fld([](F& f) { f.SetItem(0, L"a"); }), L"a=1", L"", 0,
         0, L""},
        {"rename: no test for an existing name", L"a=1|b=2", L"", true, 0, fld([](F& f) { f.SetItem(1, L"a"); }),
         L"a=1|a=2", L"", 1, 0, L""},
        {"rename out of range", L"a=1", L"", true, 0,
         fld([](F& f) {
             // Index 1 on a one-item list and a negative index are both ignored.
             f.SetItem(1, L"x");
             f.SetItem(-1, L"x");
         }),
         L"a=1", L"", 0, 0, L""},
        {"find ignores case", L"Abc=1", L"", true, 0,
         fld([](F& f) { f.SetContent(L"aBC", f.GetContent(L"ABC") + L"2"); }), L"aBC=12", L"", 1, 0, L""},
        {"reads out of range", L"a=1", L"", true, 0,
         [](TLists& l) { return l.f->GetItem(1) + L"|" + l.f->GetItem(-1) + L"|" + l.f->GetContent(L"b") + L"|" +
                                std::to_wstring(l.f->FindItem(L"b")); },
         L"a=1", L"", 0, 0, L"|||-1"},
        // ---- fields before AcceptData
        {"before AcceptData: SetContent and Add ignored", L"", L"", false, 0,
         fld([](F& f) {
             // The case starts with accept false, so both writes go to a list that does not yet
             // accept data. The expected dump stays empty with no notification.
             f.SetContent(L"a", L"1");
             f.Add(L"c", L"3");
         }),
         L"", L"", 0, 0, L""},
        {"before AcceptData: Insert ignored", L"", L"", false, 0, fld([](F& f) { f.Insert(0, L"b", L"2"); }), L"",
         L"", 0, 0, L""},
        {"before AcceptData: Delete and SetItem harmless", L"", L"", false, 0,
         fld([](F& f) {
             f.Delete(0);  // harmless on the empty list
             f.SetItem(0, L"x");
         }),
         L"", L"", 0, 0, L""},
        {"AcceptData opens the list", L"", L"", false, 0,
         [](TLists& l) {
             // Returns the item count taken before AcceptData. It is "0" because the SetContent
             // before AcceptData is dropped. The two Adds after AcceptData each count once, giving
             // 2.
             l.f->SetContent(L"a", L"1");
             const std::wstring before = std::to_wstring(l.f->GetItemCount());
             l.f->AcceptData();
             l.f->Add(L"a", L"1");
             l.f->Add(L"b", L"2");
             return before;
         },
         L"a=1|b=2", L"", 2, 0, L"0"},
        // ---- attachments
        {"attachment: empty file ignored", L"", L"", true, 0,
         [](TLists& l) {
             // Both Adds are dropped because the original file name is empty, even though the
             // second gives the other three names.
             l.a->Add(L"");
             l.a->Add(L"", L"x", L"y.zip", L"z");
             return std::to_wstring(l.a->GetItemCount());
         },
         L"", L"", 0, 0, L"0"},
        {"attachment: defaults from the file name", L"", L"", true, 0,
         [](TLists& l) {
             // With only a path given, the send name is the part after the last backslash, the zip
             // name stays empty, and the field name is that part cut before its extension.
             l.a->Add(L"C:\\dir\\report.txt");
             return std::wstring();
         },
         L"", L"C:\\dir\\report.txt>report.txt>>report", 1, 0, L""},
        {"attachment: field name up to the last dot, zip kept", L"", L"", true, 0,
         [](TLists& l) {
             // The field name is cut at the last dot only, so "archive.tar.gz" gives
             // "archive.tar". The given zip name is kept.
             l.a->Add(L"C:\\x\\archive.tar.gz", L"", L"pack.zip", L"");
             return std::wstring();
         },
         L"", L"C:\\x\\archive.tar.gz>archive.tar.gz>pack.zip>archive.tar", 1, 0, L""},
        {"attachment: given names kept", L"", L"", true, 0,
         [](TLists& l) {
             l.a->Add(L"C:\\x\\noext", L"other name", L"", L"fld");
             return std::wstring();
         },
         L"", L"C:\\x\\noext>other name>>fld", 1, 0, L""},
        {"attachment: field name from the send name", L"", L"", true, 0,
         [](TLists& l) {
             // The field name is taken from the send name when one is given. "shown.log" gives
             // "shown" rather than "a" from the original "a.b".
             l.a->Add(L"C:\\x\\noext");
             l.a->Add(L"C:\\x\\a.b", L"shown.log");
             return std::wstring();
         },
         L"", L"C:\\x\\noext>noext>>noext|C:\\x\\a.b>shown.log>>shown", 2, 0, L""},
        {"attachment: duplicates kept", L"", L"C:\\a.txt>a.txt>>a", true, 0,
         [](TLists& l) {
             // The start entry is added before the settings are attached, so only this Add counts
             // as a notification. The same path is stored a second time rather than merged.
             l.a->Add(L"C:\\a.txt");
             return std::wstring();
         },
         L"", L"C:\\a.txt>a.txt>>a|C:\\a.txt>a.txt>>a", 1, 0, L""},
        {"attachment: reads out of range leave the outputs", L"", L"C:\\a.txt>a.txt>>a", true, 0,
         [](TLists& l) {
             // The outputs are preset to "keep", so the answer shows that a GetItem answering
             // false writes nothing into them.
             std::wstring o = L"keep", s = L"keep", z = L"keep", n = L"keep";
             const bool r1 = l.a->GetItem(1, o, s, z, n), r2 = l.a->GetItem(-1, o, s, z, n);
             return B(r1) + B(r2) + o + s + z + n;
         },
         L"", L"C:\\a.txt>a.txt>>a", 0, 0, L"00keepkeepkeepkeep"},
        {"attachment: delete ignores case, first match only", L"",
         L"C:\\dir\\report.txt>report.txt>>report|C:\\x\\b>b>>b|C:\\DIR\\Report.txt>r2>>r2", true, 0,
         [](TLists& l) {
             // The whole path is compared without regard to case, so the first and third entries
             // both match. Only the first is removed, and the third stays, as the expected list
             // shows. The unknown path answers false and writes nothing.
             const bool first = l.a->Delete(L"c:\\DIR\\REPORT.TXT");
             const bool none = l.a->Delete(L"c:\\dir\\none.txt");
             return B(first) + B(none);
         },
         L"", L"C:\\x\\b>b>>b|C:\\DIR\\Report.txt>r2>>r2", 1, 0, L"10"},
        {"attachment: a deleted file is gone", L"", L"C:\\dir\\report.txt>report.txt>>report|C:\\x\\b>b>>b", true, 0,
         [](TLists& l) {
             // Once the file is gone, a second delete of the same path finds nothing and answers
             // false. One entry is left.
             const bool first = l.a->Delete(L"c:\\DIR\\REPORT.TXT");
             const bool again = l.a->Delete(L"c:\\dir\\report.txt");
             return B(first) + B(again) + std::to_wstring(l.a->GetItemCount());
         },
         L"", L"C:\\x\\b>b>>b", 1, 0, L"101"},
        {"attachment: clone is independent, clear empties", L"",
         L"C:\\x\\archive.tar.gz>archive.tar.gz>pack.zip>archive.tar|C:\\x\\noext>other name>>fld", true, 0,
         [](TLists& l) {
             // The clone keeps both entries after the original is cleared, and the Clear counts as
             // the single notification.
             TIntfPtr<IZEAttachments> c = l.a->Clone();
             l.a->Clear();
             std::wstring o, s, z, n, r = std::to_wstring(c->GetItemCount());
             if (c->GetItem(0, o, s, z, n)) r += L"|" + o + L">" + s + L">" + z + L">" + n;
             c->Add(L"C:\\more.txt");  // the clone has no owner
             return r;
         },
         L"", L"", 1, 0, L"2|C:\\x\\archive.tar.gz>archive.tar.gz>pack.zip>archive.tar"},
        {"attachment: clearing the empty list", L"", L"", true, 0,
         [](TLists& l) {
             // Clearing a list that is already empty writes nothing back.
             l.a->Clear();
             return std::wstring();
         },
         L"", L"", 0, 0, L""},
    };
    // Splits the table text at each '|'. "a=1|b=2" gives {"a=1","b=2"}, and empty text gives no
    // items because the loop never runs.
    const auto items = [](const wchar_t* text) {
        std::vector<std::wstring> r;
        const std::wstring t = text;
        for (size_t p = 0; p < t.size();) {
            size_t bar = t.find(L'|', p);
            if (bar == std::wstring::npos) bar = t.size();
            r.push_back(t.substr(p, bar - p));
            p = bar + 1;
        }
        return r;
    };
    for (const TListCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case gets new lists, so no case sees another's data or add index.
        TLists l{TIntfPtr<TIZEFields>(new TIZEFields), TIntfPtr<TIZEAttachments>(new TIZEAttachments)};
        // Cases with accept false have empty start text, since Add would drop the start pairs on a
        // list that does not accept data.
        if (c.accept) l.f->AcceptData();
        // Each item is split at its first '='. The start texts therefore use names without '='.
        for (const std::wstring& item : items(c.start))
            l.f->Add(item.substr(0, item.find(L'=')), item.substr(item.find(L'=') + 1));
        // This confirms the setup produced exactly the start text before anything is counted. A
        // mismatch stops the case.
        ASSERT_EQ(Dump(*l.f), c.start);
        for (const std::wstring& item : items(c.attachs)) {
            std::vector<std::wstring> v;
            // Splits at every '>' and keeps empty pieces, so ">>" yields an empty zip name. For
            // the last piece, substr with npos takes the rest of the item.
            for (size_t p = 0;;) {
                const size_t gt = item.find(L'>', p);
                v.push_back(item.substr(p, gt == std::wstring::npos ? gt : gt - p));
                if (gt == std::wstring::npos) break;
                p = gt + 1;
            }
            ASSERT_EQ(v.size(), 4u);
            l.a->Add(v[0], v[1], v[2], v[3]);
        }
        ASSERT_EQ(Dump(*l.a), c.attachs);
        // The add index is set only after the start pairs exist, so their Adds do not move it.
        l.f->SetAddIndex(c.addIndex);
        TCountingOwner owner;
        TRecordingSettings settings;
        // The owners are attached only now, so the setup's Adds are not counted as notifications.
        l.f->FExcParent = &owner;
        l.a->FParent = &settings;
        EXPECT_EQ(c.op(l), c.answer);
        EXPECT_EQ(Dump(*l.f), c.expect);
        EXPECT_EQ(Dump(*l.a), c.expectAttachs);
        // The field owner's change marks and the attachment settings' writes are summed into one
        // figure per case.
        EXPECT_EQ(owner.modified + settings.writes, c.notifications);
        EXPECT_EQ(l.f->AddIndex(), c.expectAddIndex);
        EXPECT_EQ(owner.depth, 0);
        // What an attachment list last wrote back is its stored form.
        if (settings.writes) {
            // The last write goes under "AddAttachs", and its text must equal the list's final
            // state in AttachmentsToText form.
            EXPECT_EQ(settings.key, "AddAttachs");
            EXPECT_EQ(settings.value, AttachmentsToText(l.a.Get()));
        }
        // owner and settings were declared after l and are destroyed before it at the end of the
        // iteration. Detaching them keeps the lists from holding pointers to dead objects.
        l.f->FExcParent = nullptr;
        l.a->FParent = nullptr;
    }
}

TEST(Fields, GrowthKeepsOrderAndClone) {
    TIntfPtr<TIZEFields> f(new TIZEFields);
    f->AcceptData();
    // Odd i insert at 0 and even i insert at 1000, which is above the count and appends. The 100
    // items therefore start with n99 (the last front insert) and end with n98 (the last append).
    for (int i = 0; i < 100; ++i) f->Insert(i % 2 ? 0 : 1000, L"n" + std::to_wstring(i), std::to_wstring(i));
    ASSERT_EQ(f->GetItemCount(), 100);
    EXPECT_EQ(f->GetItem(0), L"n99");
    EXPECT_EQ(f->GetItem(99), L"n98");
    EXPECT_EQ(f->GetItem(100), L"");
    // The look-up ignores case, so "N98" finds n98 at 99. An unknown name answers -1.
    EXPECT_EQ(f->FindItem(L"N98"), 99);
    EXPECT_EQ(f->FindItem(L"none"), -1);
    TIntfPtr<IZEFields> c = f->Clone();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->GetItemCount(), 100);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(c->GetItem(i), f->GetItem(i));
    c->SetContent(L"new", L"x");  // the clone accepts data and is independent
    EXPECT_EQ(f->GetItemCount(), 100);
}

// While the list is locked, its Adds do not reach the settings. Unlock writes once, under
// "AddFields", with both pairs in stored form.
TEST(Fields, SettingsOwnerWritesAfterUnlock) {
    TRecordingSettings s;
    TIntfPtr<TIZEFields> f(new TIZEFields);
    f->AcceptData();
    f->FMesParent = &s;
    f->Lock();
    f->Add(L"a", L"1");
    f->Add(L"b", L"2");
    EXPECT_EQ(s.writes, 0);  // held back while the list is locked
    f->Unlock();
    EXPECT_EQ(s.writes, 1);
    EXPECT_EQ(s.key, "AddFields");
    EXPECT_EQ(s.value, L"a=1|b=2");
    // After ClearMesParent, changes are no longer written to the settings, so the count stays at
    // 1.
    f->ClearMesParent();
    f->Add(L"c", L"3");
    EXPECT_EQ(s.writes, 1);
}

// Another thread's change lands at a step between a look-up and its use (or a snapshot and its store): the step
// lets the racer run and gives it a second to finish, which it does only where the list does not hold it back.
struct TRace {
    // stepThread makes only the acting thread trigger the racer, not the racer passing the same
    // step. A non-null racerThread stops a second racer from starting.
    DWORD stepThread = 0;
    ZunFieldsSeam::TStep step{};
    std::function<void()> racer;
    HANDLE racerThread = nullptr;
};
// This is global because the seam's atStep is a plain function pointer with no context argument.
TRace* g_race = nullptr;

DWORD WINAPI RunRacer(void*) {
    g_race->racer();
    return 0;
}

// Hooked into ZunFieldsSeam::atStep. At the chosen step on the acting thread, it starts the racer
// and waits up to one second. If the list holds the racer back, the wait times out and the acting
// thread goes on. The racer finishes afterwards, which the test waits for with a ten-second limit.
void RaceAtStep(ZunFieldsSeam::TStep step) {
    TRace* r = g_race;
    if (!r || r->racerThread || step != r->step || GetCurrentThreadId() != r->stepThread)
        return;
    r->racerThread = CreateThread(nullptr, 0, &RunRacer, nullptr, 0, nullptr);
    WaitForSingleObject(r->racerThread, 1000);
}

TEST(Fields, ChangesRacingALookUpOrAWriteBack) {
    struct Case {
        const char* what;
        ZunFieldsSeam::TStep step;
        std::function<void(TIZEFields&, TIZEAttachments&)> act, race;
        const wchar_t* fields;   // the list afterwards
        const wchar_t* written;  // the settings' last stored text
    };
    using F = TIZEFields;
    using A = TIZEAttachments;
    // In the first two cases, the racer inserts at the front after b was found, pushing b one
    // place on. The expected list still shows b removed and a and c kept. In the writer cases, the
    // last stored text must hold both Adds.
    const Case cases[] = {
        {"delete by name, insert at the front", ZunFieldsSeam::stFoundForDelete, [](F& f, A&) { f.Delete(L"b"); },
         [](F& f, A&) { f.Insert(0, L"z", L"9"); }, L"z=9|a=1|c=3", L"z=9|a=1|c=3"},
        {"empty content, insert at the front", ZunFieldsSeam::stFoundForDelete,
         [](F& f, A&) { f.SetContent(L"b", L" "); }, [](F& f, A&) { f.Insert(0, L"z", L"9"); }, L"z=9|a=1|c=3",
         L"z=9|a=1|c=3"},
        {"two field writers", ZunFieldsSeam::stSnapshotTaken, [](F& f, A&) { f.Add(L"d", L"4"); },
         [](F& f, A&) { f.Add(L"e", L"5"); }, L"a=1|b=2|c=3|d=4|e=5", L"a=1|b=2|c=3|d=4|e=5"},
        {"two attachment writers", ZunFieldsSeam::stSnapshotTaken, [](F&, A& a) { a.Add(L"C:\\x.txt"); },
         [](F&, A& a) { a.Add(L"C:\\y.txt"); }, L"a=1|b=2|c=3", L"C:\\x.txt>x.txt>>x|C:\\y.txt>y.txt>>y"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TRecordingSettings s, sa;
        TIntfPtr<TIZEFields> f(new TIZEFields);
        f->AcceptData();
        // n[0] - L'a' + 1 gives contents 1, 2 and 3 for a, b and c.
        for (const wchar_t* n : {L"a", L"b", L"c"})
            f->Add(n, std::to_wstring(n[0] - L'a' + 1));
        // The settings are attached after the three Adds, so the setup writes nothing.
        f->FMesParent = &s;
        TIntfPtr<TIZEAttachments> a(new TIZEAttachments);
        a->FParent = &sa;
        TRace race;
        race.stepThread = GetCurrentThreadId();
        race.step = c.step;
        race.racer = [&] { c.race(*f, *a); };
        g_race = &race;
        // The hook is set only around the act, so setup and checks run without racing.
        ZunFieldsSeam::atStep = &RaceAtStep;
        c.act(*f, *a);
        ZunFieldsSeam::atStep = nullptr;
        g_race = nullptr;
        // A null racer thread means the act never reached the chosen step, so the case checks
        // nothing meaningful.
        ASSERT_NE(race.racerThread, nullptr) << "the step was not reached";
        EXPECT_EQ(WaitForSingleObject(race.racerThread, 10000), WAIT_OBJECT_0);
        CloseHandle(race.racerThread);
        EXPECT_EQ(Dump(*f), c.fields);
        // Only the attachment case writes to sa. The field cases, including the field-writer case
        // at the snapshot step, read the fields' settings s.
        const std::wstring written = c.step == ZunFieldsSeam::stSnapshotTaken && sa.writes ? sa.value : s.value;
        EXPECT_EQ(written, c.written);
    }
}

TEST(Fields, SeparatorsSurviveTheStoredForms) {
    struct {
        const wchar_t* name;
        const wchar_t* content;
    } const cases[] = {{L"a", L"x|y"}, {L"k=v", L"1=2"}, {L"p", L"50% of %7C"}, {L"q", L"a>b"}, {L"plain", L"%os%"}};
    TRecordingSettings s;
    TIntfPtr<TIZEFields> f(new TIZEFields);
    f->AcceptData();
    f->FMesParent = &s;
    for (const auto& c : cases) f->Add(c.name, c.content);
    TIntfPtr<TIZEFields> back(new TIZEFields);
    back->AcceptData();
    FieldsFromText(back.Get(), s.value);
    ASSERT_EQ(back->GetItemCount(), 5) << s.value;
    for (const auto& c : cases) EXPECT_EQ(back->GetContent(c.name), c.content) << c.name;
    // A form written without escapes reads unchanged.
    TIntfPtr<TIZEFields> old(new TIZEFields);
    old->AcceptData();
    FieldsFromText(old.Get(), L"a=1|b=%appversion%");
    EXPECT_EQ(old->GetContent(L"b"), L"%appversion%");

    TRecordingSettings sa;
    TIntfPtr<TIZEAttachments> a(new TIZEAttachments);
    a->FParent = &sa;
    // Each of the four parts carries a separator character, and each part must come back unchanged
    // from the stored text.
    a->Add(L"C:\\a|b\\f.txt", L"x>y.txt", L"z=1.zip", L"fld|2");
    EXPECT_EQ(sa.key, "AddAttachs");
    TIntfPtr<TIZEAttachments> a2(new TIZEAttachments);
    AttachmentsFromText(a2.Get(), sa.value);
    std::wstring o, se, z, n;
    ASSERT_TRUE(a2->GetItem(0, o, se, z, n)) << sa.value;
    EXPECT_EQ(o, L"C:\\a|b\\f.txt");
    EXPECT_EQ(se, L"x>y.txt");
    EXPECT_EQ(z, L"z=1.zip");
    EXPECT_EQ(n, L"fld|2");
    // a2 already holds one entry, and the count of 3 shows that reading text adds to the list
    // rather than replacing it. An item with only the original part ("D:\q.log") is still taken.
    AttachmentsFromText(a2.Get(), L"C:\\r.txt>r.txt>>r|D:\\q.log");
    EXPECT_EQ(a2->GetItemCount(), 3);
}

TEST(Fields, SettingsObjectLists) {
    TIntfPtr<IZEModuleSettings> s = NewZESettings(GetModuleHandleW(nullptr));
    ASSERT_TRUE(s && s->IsValid());
    TIntfPtr<IZEFields> f = s->GetAdditionalFields();
    ASSERT_TRUE(f);
    // GetAdditionalFields hands out the same list each time.
    EXPECT_EQ(f.Get(), s->GetAdditionalFields().Get());
    f->Add(L"a", L"1");
    f->Add(L"b", L"2");
    void* p = nullptr;
    // QueryInterface adds a reference that must be given back through ex->Release below.
    ASSERT_EQ(s->QueryInterface(IID_IZESettingsEx, &p), S_OK);
    auto* ex = static_cast<IZESettingsEx*>(p);
    EXPECT_EQ(ex->GetPropStr("AddFields"), L"a=1|b=2");
    TIntfPtr<IZEAttachments> a = s->GetAdditionalAttachments();
    a->Add(L"C:\\dir\\report.txt");
    EXPECT_EQ(ex->GetPropStr("AddAttachs"), L"C:\\dir\\report.txt>report.txt>>report");
    // Another object of the module parses the stored forms back.
    TIntfPtr<IZEModuleSettings> s2 = NewZESettings(GetModuleHandleW(nullptr));
    // A second object for the same module sees both stored forms, which the test reads as the
    // forms being kept per module.
    EXPECT_EQ(s2->GetAdditionalFields()->GetContent(L"b"), L"2");
    EXPECT_EQ(s2->GetAdditionalAttachments()->GetItemCount(), 1);
    s2.Reset();
    // The list outlives its settings object without writing into it.
    ex->Release();
    s.Reset();
    f->Add(L"c", L"3");
    EXPECT_EQ(f->GetContent(L"c"), L"3");
    ex = nullptr;
}

}  // namespace
