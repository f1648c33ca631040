// Field and attachment lists: the list rules as a table of cases, owners' notifications and the stored forms.
#include <gtest/gtest.h>
#include <windows.h>

#include <functional>
#include <string>

#include "zunExcept/zunExceptFields.h"
#include "zunExcept/zunExceptSettings.h"

namespace {

// Counts the change marks a record would get.
struct TCountingOwner : IZEFieldsOwner {
    int modified = 0, depth = 0;
    void BeginUpdate() override { ++depth; }
    void EndUpdate() override { --depth; }
    void SetModified() override { ++modified; }
};

std::wstring Dump(TIZEFields& f) {
    std::wstring s;
    for (const auto& [n, c] : f.Pairs()) s += (s.empty() ? L"" : L"|") + n + L"=" + c;
    return s;
}

struct TFieldCase {
    const char* what;
    const wchar_t* start;  // pairs name=content|..., set before counting
    int addIndex;
    std::function<void(TIZEFields&)> op;
    const wchar_t* expect;
    int notifications;
    int expectAddIndex;
};

TEST(Fields, RulesTable) {
    const TFieldCase cases[] = {
        {"blank content removes", L"a=1|b=2", 0, [](TIZEFields& f) { f.SetContent(L"a", L"  "); }, L"b=2", 1, 0},
        {"content is trimmed", L"", 0, [](TIZEFields& f) { f.SetContent(L"a", L" \t x \r\n"); }, L"a=x", 1, 0},
        {"case rename notifies", L"a=x", 0, [](TIZEFields& f) { f.SetContent(L"A", L"x"); }, L"A=x", 1, 0},
        {"equal pair: no change", L"a=x", 0, [](TIZEFields& f) { f.SetContent(L"a", L"x"); }, L"a=x", 0, 0},
        {"new content in place", L"a=x|b=y", 0, [](TIZEFields& f) { f.SetContent(L"a", L"z"); }, L"a=z|b=y", 1,
         0},
        {"insert replaces same name", L"a=x|b=y", 0, [](TIZEFields& f) { f.Insert(0, L"a", L"y"); },
         L"a=y|b=y", 2, 0},
        {"insert same pair same place", L"a=x|b=y", 0, [](TIZEFields& f) { f.Insert(0, L"a", L"x"); },
         L"a=x|b=y", 0, 0},
        {"insert moves an earlier pair", L"a=1|b=2|c=3", 0, [](TIZEFields& f) { f.Insert(3, L"a", L"9"); },
         L"b=2|c=3|a=9", 2, 0},
        {"index above count appends", L"a=1", 0, [](TIZEFields& f) { f.Insert(7, L"b", L"2"); }, L"a=1|b=2", 1,
         0},
        {"negative index at front", L"a=1", 0, [](TIZEFields& f) { f.Insert(-3, L"b", L"2"); }, L"b=2|a=1", 1,
         0},
        {"insert of empty content", L"a=1", 0, [](TIZEFields& f) { f.Insert(0, L"b", L" "); }, L"a=1", 0, 0},
        {"delete below add index", L"a=1|b=2|c=3|d=4", 3, [](TIZEFields& f) { f.Delete(1); }, L"a=1|c=3|d=4",
         1, 2},
        {"insert at add index", L"a=1|b=2|c=3|d=4", 3, [](TIZEFields& f) { f.Insert(3, L"x", L"9"); },
         L"a=1|b=2|c=3|x=9|d=4", 1, 4},
        {"set content goes to add index", L"a=1|b=2|c=3", 2,
         [](TIZEFields& f) {
             f.SetContent(L"x", L"8");
             f.SetContent(L"y", L"9");
         },
         L"a=1|b=2|x=8|y=9|c=3", 2, 4},
        {"delete at/after add index", L"a=1|b=2|c=3", 1, [](TIZEFields& f) { f.Delete(1); }, L"a=1|c=3", 1, 1},
        {"delete out of range", L"a=1", 0,
         [](TIZEFields& f) {
             f.Delete(5);
             f.Delete(-1);
             f.Delete(L"zz");
         },
         L"a=1", 0, 0},
        {"rename to same name: nothing", L"a=1", 0, [](TIZEFields& f) { f.SetItem(0, L"a"); }, L"a=1", 0, 0},
        {"find ignores case", L"Abc=1", 0, [](TIZEFields& f) { f.SetContent(L"aBC", f.GetContent(L"ABC") + L"2"); },
         L"aBC=12", 1, 0},
    };
    for (const TFieldCase& c : cases) {
        SCOPED_TRACE(c.what);
        TIntfPtr<TIZEFields> f(new TIZEFields);
        f->AcceptData();
        const std::wstring start = c.start;
        for (size_t p = 0; p < start.size();) {
            size_t bar = start.find(L'|', p);
            if (bar == std::wstring::npos) bar = start.size();
            const std::wstring item = start.substr(p, bar - p);
            f->Add(item.substr(0, item.find(L'=')), item.substr(item.find(L'=') + 1));
            p = bar + 1;
        }
        f->SetAddIndex(c.addIndex);
        TCountingOwner owner;
        f->FExcParent = &owner;
        c.op(*f);
        EXPECT_EQ(Dump(*f), c.expect);
        EXPECT_EQ(owner.modified, c.notifications);
        EXPECT_EQ(f->AddIndex(), c.expectAddIndex);
        EXPECT_EQ(owner.depth, 0);
        f->FExcParent = nullptr;
    }
}

TEST(Fields, BeforeAcceptData) {
    TIntfPtr<TIZEFields> f(new TIZEFields);
    TCountingOwner owner;
    f->FExcParent = &owner;
    f->SetContent(L"a", L"1");
    f->Insert(0, L"b", L"2");
    f->Add(L"c", L"3");
    f->Delete(0);  // harmless on the empty list
    f->SetItem(0, L"x");
    EXPECT_EQ(f->GetItemCount(), 0);
    EXPECT_EQ(owner.modified, 0);
    f->AcceptData();
    f->Add(L"a", L"1");
    f->Add(L"b", L"2");
    EXPECT_EQ(Dump(*f), L"a=1|b=2");
    f->FExcParent = nullptr;
}

TEST(Fields, GrowthKeepsOrderAndClone) {
    TIntfPtr<TIZEFields> f(new TIZEFields);
    f->AcceptData();
    for (int i = 0; i < 100; ++i) f->Insert(i % 2 ? 0 : 1000, L"n" + std::to_wstring(i), std::to_wstring(i));
    ASSERT_EQ(f->GetItemCount(), 100);
    EXPECT_EQ(f->GetItem(0), L"n99");
    EXPECT_EQ(f->GetItem(99), L"n98");
    EXPECT_EQ(f->GetItem(100), L"");
    EXPECT_EQ(f->FindItem(L"N98"), 99);
    EXPECT_EQ(f->FindItem(L"none"), -1);
    TIntfPtr<IZEFields> c = f->Clone();
    ASSERT_TRUE(c);
    ASSERT_EQ(c->GetItemCount(), 100);
    for (int i = 0; i < 100; ++i) EXPECT_EQ(c->GetItem(i), f->GetItem(i));
    c->SetContent(L"new", L"x");  // the clone accepts data and is independent
    EXPECT_EQ(f->GetItemCount(), 100);
}

TEST(Attachments, AddDefaultsDeleteClear) {
    TIntfPtr<TIZEAttachments> a(new TIZEAttachments);
    a->Add(L"");
    EXPECT_EQ(a->GetItemCount(), 0);
    a->Add(L"C:\\dir\\report.txt");
    a->Add(L"C:\\x\\archive.tar.gz", L"", L"pack.zip", L"");
    a->Add(L"C:\\x\\noext", L"other name", L"", L"fld");
    std::wstring o = L"keep", s = L"keep", z = L"keep", n = L"keep";
    EXPECT_FALSE(a->GetItem(3, o, s, z, n));
    EXPECT_FALSE(a->GetItem(-1, o, s, z, n));
    EXPECT_EQ(o + s + z + n, L"keepkeepkeepkeep");
    ASSERT_TRUE(a->GetItem(0, o, s, z, n));
    EXPECT_EQ(s, L"report.txt");
    EXPECT_EQ(n, L"report");
    EXPECT_EQ(z, L"");
    ASSERT_TRUE(a->GetItem(1, o, s, z, n));
    EXPECT_EQ(n, L"archive.tar");
    EXPECT_EQ(z, L"pack.zip");
    ASSERT_TRUE(a->GetItem(2, o, s, z, n));
    EXPECT_EQ(s, L"other name");
    EXPECT_EQ(n, L"fld");
    EXPECT_TRUE(a->Delete(L"c:\\DIR\\REPORT.TXT"));
    EXPECT_FALSE(a->Delete(L"c:\\dir\\report.txt"));
    EXPECT_EQ(a->GetItemCount(), 2);
    TIntfPtr<IZEAttachments> c = a->Clone();
    a->Clear();
    EXPECT_EQ(a->GetItemCount(), 0);
    ASSERT_EQ(c->GetItemCount(), 2);
    ASSERT_TRUE(c->GetItem(0, o, s, z, n));
    EXPECT_EQ(o, L"C:\\x\\archive.tar.gz");
}

// A settings object stand-in that records what is written back.
struct TRecordingSettings : IZESettingsEx {
    std::string key;
    std::wstring value;
    int writes = 0;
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
    TIZESettings* GetSelf() override { return nullptr; }
};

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
    f->ClearMesParent();
    f->Add(L"c", L"3");
    EXPECT_EQ(s.writes, 1);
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
    AttachmentsFromText(a2.Get(), L"C:\\r.txt>r.txt>>r|D:\\q.log");
    EXPECT_EQ(a2->GetItemCount(), 3);
}

TEST(Fields, SettingsObjectLists) {
    TIntfPtr<IZEModuleSettings> s = NewZESettings(GetModuleHandleW(nullptr));
    ASSERT_TRUE(s && s->IsValid());
    TIntfPtr<IZEFields> f = s->GetAdditionalFields();
    ASSERT_TRUE(f);
    EXPECT_EQ(f.Get(), s->GetAdditionalFields().Get());
    f->Add(L"a", L"1");
    f->Add(L"b", L"2");
    void* p = nullptr;
    ASSERT_EQ(s->QueryInterface(IID_IZESettingsEx, &p), S_OK);
    auto* ex = static_cast<IZESettingsEx*>(p);
    EXPECT_EQ(ex->GetPropStr("AddFields"), L"a=1|b=2");
    TIntfPtr<IZEAttachments> a = s->GetAdditionalAttachments();
    a->Add(L"C:\\dir\\report.txt");
    EXPECT_EQ(ex->GetPropStr("AddAttachs"), L"C:\\dir\\report.txt>report.txt>>report");
    // Another object of the module parses the stored forms back.
    TIntfPtr<IZEModuleSettings> s2 = NewZESettings(GetModuleHandleW(nullptr));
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
