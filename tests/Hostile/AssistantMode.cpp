// Assistant-page mode: the three standard pages of the program's resources, cut at every offset, mutated (flips,
// hostile lengths, deletions, splices), nested deep and given huge string lengths, each read from the end of a
// committed block. Every page must keep its three main buttons.
#include <windows.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "tests/Hostile/Modes.h"
#include "tests/Hostile/Mutate.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVAssistantItems.h"

namespace {

// Copies the resource of type 10 with this name from the running program. Any failed step yields
// an empty buffer, which the first case then reports as missing.
TBytes8 OwnPage(const wchar_t* name) {
    HMODULE self = GetModuleHandleW(nullptr);
    HRSRC res = FindResourceW(self, name, MAKEINTRESOURCEW(10));
    HGLOBAL g = res ? LoadResource(self, res) : nullptr;
    const auto* p = static_cast<const uint8_t*>(g ? LockResource(g) : nullptr);
    return p ? TBytes8(p, p + SizeofResource(self, res)) : TBytes8();
}

// The kinds and names of a page's items, in order.
std::vector<std::wstring> ItemsOf(const TIntfPtr<TNVForm>& form) {
    std::vector<std::wstring> items;
    for (const TIntfPtr<TNVItem>& item : form->FItems)
        items.push_back(std::to_wstring(item->Kind()) + L" " + item->FName);
    return items;
}

// Reads a page; with `whole` (the items of the page the bytes were cut from) its items must be the first ones of it.
void ReadPage(TCase& c, const TBytes8& bytes, const std::vector<std::wstring>* whole = nullptr) {
    // The form reads from the fenced copy rather than from bytes, and the length is passed
    // explicitly, so the reader cannot depend on a terminator.
    const TFenced fenced(bytes);
    TIntfPtr<TNVForm> form;
    c.Timed([&] {
        form = new TNVForm(nullptr, std::string_view(reinterpret_cast<const char*>(fenced.Data()), bytes.size()), 1, 1,
                           L"", nullptr);
    });
    // The three main buttons a page must keep, in order, in the first three item positions.
    static const wchar_t* const names[3] = {L"ContinueBtn", L"SkipBtn", L"CancelBtn"};
    // A null form or fewer than three items fails at once; the checks below index the first three
    // items.
    if (!form || form->FItems.size() < 3) {
        c.Fail("the page lost its main buttons");
        return;
    }
    for (int i = 0; i < 3; ++i)
        if (form->FItems[i]->Kind() != nkButton || form->FItems[i]->FName != names[i])
            c.Fail("main button " + std::to_string(i) + " changed its kind or name");
    if (whole) {
        const std::vector<std::wstring> items = ItemsOf(form);
        // The size check comes first so that std::equal never reads past the whole page's items.
        // Passing means the cut page's items are a prefix of the whole page's items.
        if (items.size() > whole->size() || !std::equal(items.begin(), items.end(), whole->begin()))
            c.Fail("a cut page has items the whole page has not");
    }
}

// Offsets of the length bytes and fields of the page's string records, worth hitting with hostile values.
std::vector<size_t> LengthFields(const TBytes8& b) {
    std::vector<size_t> fields;
    // Collects every offset just after a byte valued 6, 7, 12, 18 or 20; the last byte is skipped
    // because no offset follows it.
    for (size_t i = 0; i + 1 < b.size(); ++i)
        if (b[i] == 6 || b[i] == 7 || b[i] == 12 || b[i] == 18 || b[i] == 20)
            fields.push_back(i + 1);
    return fields;
}

}  // namespace

void AssistantMode(TRunner& runner) {
    // Replaces ZunMessageBoxHook with a lambda that ignores its caption and text.
    ZunMessageBoxHook = [](const std::wstring&, const std::wstring&) {};
    const wchar_t* const pages[] = {L"TZECONTACTFORM", L"TZEDETAILSFORM", L"TZESCRSHOTFORM"};
    std::vector<TBytes8> seeds;
    for (const wchar_t* name : pages)
        seeds.push_back(OwnPage(name));
    // A page under 100 bytes counts as missing, which covers an empty result from OwnPage.
    runner.Case("the program carries the three pages", [&](TCase& c) {
        for (const TBytes8& s : seeds)
            if (s.size() < 100)
                c.Fail("a page resource is missing");
    });
    // For each page, the full item list is read once from the untouched seed; then every prefix,
    // of lengths 0 through the full size, is read and checked against it.
    for (size_t p = 0; p < seeds.size(); ++p)
        runner.Case("page " + std::to_string(p) + " cut at every offset", [&](TCase& c) {
            const TFenced fenced(seeds[p]);
            const std::vector<std::wstring> whole = ItemsOf(
                new TNVForm(nullptr, std::string_view(reinterpret_cast<const char*>(fenced.Data()), seeds[p].size()), 1,
                            1, L"", nullptr));
            for (size_t cut = 0; cut <= seeds[p].size(); ++cut)
                ReadPage(c, TBytes8(seeds[p].begin(), seeds[p].begin() + static_cast<std::ptrdiff_t>(cut)), &whole);
        });
    // Each case copies a random seed and mutates it, aiming at that copy's length fields; Describe
    // records the mutation.
    for (int i = 0; i < runner.Iterations(3000); ++i)
        runner.Case("mutated page", [&](TCase& c) {
            TBytes8 b = seeds[c.Rng().Below(static_cast<uint32_t>(seeds.size()))];
            c.Describe(Mutate(b, c.Rng(), LengthFields(b), 4));
            ReadPage(c, b);
        });
    // Three kinds times four lengths gives twelve hand-built pages. Each writes the four length
    // bytes in memory order (little-endian on Windows) and leaves only the four bytes of "tail"
    // after them, so every length claims more data than remains.
    for (uint8_t kind : {uint8_t{12}, uint8_t{18}, uint8_t{20}})
        for (uint32_t length : {0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x00010000u})
            runner.Case("kind " + std::to_string(kind) + " of length " + std::to_string(length), [&](TCase& c) {
                std::string page =
                    "TPF0\x07TNVForm\x01"
                    "F\x07Message";
                page += static_cast<char>(kind);
                page.append(reinterpret_cast<const char*>(&length), 4);
                page += "tail";
                ReadPage(c, TBytes8(page.begin(), page.end()));
            });
    // Appends depth copies of a 12-byte object header, then two zero bytes per level; the explicit
    // length of 12 keeps the embedded zero byte in the string.
    for (int depth : {33, 1000, 100000})
        runner.Case("objects nested " + std::to_string(depth) + " deep", [&](TCase& c) {
            TBytes8 b = {'T', 'P', 'F', '0'};
            for (int i = 0; i < depth; ++i)
                for (char ch : std::string("\x08INVLabel\x01L\x00", 12))
                    b.push_back(static_cast<uint8_t>(ch));
            b.insert(b.end(), static_cast<size_t>(depth) * 2, 0);
            ReadPage(c, b);
        });
    // One form followed by 100000 copies of a 12-byte item record and a final zero byte.
    runner.Case("100000 items in a row", [&](TCase& c) {
        TBytes8 b = {'T', 'P', 'F', '0', 7, 'T', 'N', 'V', 'F', 'o', 'r', 'm', 1, 'F', 0};
        for (int i = 0; i < 100000; ++i)
            for (char ch : std::string("\x07INVEdit\x01"
                                       "E\x00\x00",
                                       12))
                b.push_back(static_cast<uint8_t>(ch));
        b.push_back(0);
        ReadPage(c, b);
    });
}
