// The details tabs over the real report of TabsDemo (three named threads, two plug-ins of its own), read from
// this process with the tab control's and list views' messages: titles, the general tab against the report's
// header, the modules tab against a tool-help snapshot, the call-stack rows (written to tabs-calls.tsv for
// check_tabs.py, which holds them against addr2line), the edit control of a section without columns, the refresh
// that keeps an unchanged list view, Ctrl+C in the list view and the edit control, resizing, the report's growth
// while a plug-in holds the completion back, and a leak report without a general tab.
#include <gtest/gtest.h>
#include <windows.h>
// after windows.h
#include <tlhelp32.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "tests/gui/BoxDriver.h"
#include "tests/gui/GuiDriver.h"

namespace {

constexpr UINT WM_ZE_REFRESHTABS = WM_USER + 777;
constexpr DWORD StartLimitMs = 30000;

std::wstring Widen(const std::string& s) {
    if (s.empty())
        return {};
    std::wstring w(s.size(), L'\0');
    w.resize(
        MultiByteToWideChar(CP_UTF8, 0, s.data(), static_cast<int>(s.size()), w.data(), static_cast<int>(w.size())));
    return w;
}

std::string Narrow(const std::wstring& w) {
    if (w.empty())
        return {};
    std::string s(w.size() * 3, '\0');
    s.resize(WideCharToMultiByte(CP_UTF8, 0, w.data(), static_cast<int>(w.size()), s.data(), static_cast<int>(s.size()),
                                 nullptr, nullptr));
    return s;
}

std::wstring ReadUtf8(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return Widen(std::string(std::istreambuf_iterator<char>(in), {}));
}

std::wstring Trim(const std::wstring& s) {
    const size_t a = s.find_first_not_of(L" \t\r\n");
    if (a == std::wstring::npos)
        return {};
    return s.substr(a, s.find_last_not_of(L" \t\r\n") - a + 1);
}

// A cell as shown: "&&" back to "&".
std::wstring Shown(std::wstring cell) {
    for (size_t p = cell.find(L"&&"); p != std::wstring::npos; p = cell.find(L"&&", p + 1))
        cell.erase(p, 1);
    return cell;
}

// A header content as the report text writes it: line breaks as blanks, runs of blanks as one.
std::wstring OneLine(const std::wstring& s) {
    std::wstring out;
    for (wchar_t c : s) {
        if (c == L'\r' || c == L'\n')
            c = L' ';
        if (c == L' ' && !out.empty() && out.back() == L' ')
            continue;
        out += c;
    }
    return out;
}

std::wstring Lower(std::wstring s) {
    for (wchar_t& c : s)
        c = static_cast<wchar_t>(towlower(c));
    return s;
}

// The header fields of a report text: "name<blanks>: content" lines up to the first empty line.
std::vector<std::pair<std::wstring, std::wstring>> HeaderFields(const std::wstring& report) {
    std::vector<std::pair<std::wstring, std::wstring>> fields;
    size_t start = 0;
    for (;;) {
        const size_t end = report.find(L"\r\n", start);
        const std::wstring line = report.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start);
        if (line.empty())
            break;
        const size_t colon = line.find(L": ");
        if (colon != std::wstring::npos)
            fields.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 2)));
        if (end == std::wstring::npos)
            break;
        start = end + 2;
    }
    return fields;
}

// The lines of a report section: those behind its "name:" line up to the first empty line.
std::vector<std::wstring> SectionLines(const std::wstring& report, const std::wstring& name) {
    std::vector<std::wstring> lines;
    size_t at = report.find(L"\r\n" + name + L":\r\n");
    if (at == std::wstring::npos)
        return lines;
    at += name.size() + 5;
    for (;;) {
        const size_t end = report.find(L"\r\n", at);
        const std::wstring line = report.substr(at, end == std::wstring::npos ? std::wstring::npos : end - at);
        if (line.empty())
            return lines;
        lines.push_back(line);
        if (end == std::wstring::npos)
            return lines;
        at = end + 2;
    }
}

// The line number of a listing line: the digits behind the address and its blank, empty when none stand there.
std::wstring ListingLineNumber(const std::wstring& line) {
    if (line.size() < 10 || line[8] != L' ')
        return {};
    const size_t end = line.find_first_not_of(L"0123456789", 9);
    return line.substr(9, end == std::wstring::npos ? std::wstring::npos : end - 9);
}

void EmptyTheClipboard() {
    if (OpenClipboard(nullptr)) {
        EmptyClipboard();
        CloseClipboard();
    }
}

// The window's thread has handled everything posted before.
void Settle(HWND wnd) {
    DWORD_PTR answer = 0;
    SendMessageTimeoutW(wnd, WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer);
}

class Tabs : public ::testing::Test {
  protected:
    void Start(const char* mode) {
        report_ = Gui::HereFile((std::string("tabs-") + mode + ".txt").c_str());
        DeleteFileA(report_.c_str());
        demo_ =
            std::make_unique<Gui::TProcess>(Gui::HereFile("TabsDemo.exe"), std::string(mode) + " \"" + report_ + "\"");
        box_ = demo_->WaitForWindow(Gui::ExceptBoxClass, StartLimitMs);
        ASSERT_NE(box_, nullptr) << "no exception box";
        const std::vector<HWND> tabs = Gui::Children(box_, "SysTabControl32");
        ASSERT_EQ(tabs.size(), 1u);
        tabs_ = tabs.front();
    }
    void TearDown() override {
        if (box_ && IsWindow(box_))
            PostMessageW(box_, WM_USER + 779, 0, 0);
        demo_.reset();
    }
    HWND ListView() const {
        const std::vector<HWND> lists = Gui::Children(tabs_, "SysListView32");
        return lists.empty() ? nullptr : lists.front();
    }
    HWND Edit() const {
        const std::vector<HWND> edits = Gui::Children(tabs_, "Edit");
        return edits.empty() ? nullptr : edits.front();
    }
    std::vector<std::wstring> Titles() const { return Gui::RemoteTabTitles(tabs_, demo_->Handle()); }
    int TitleIndex(const std::wstring& title) const {
        const std::vector<std::wstring> titles = Titles();
        const auto it = std::find(titles.begin(), titles.end(), title);
        return it == titles.end() ? -1 : static_cast<int>(it - titles.begin());
    }
    // Selects the tab by a click and waits for its content to be rebuilt; the new list view or null.
    HWND Select(const std::wstring& title) {
        const int index = TitleIndex(title);
        EXPECT_GE(index, 0) << Narrow(title);
        if (index < 0)
            return nullptr;
        const HWND before = ListView() ? ListView() : Edit();
        Gui::ClickRemoteTab(tabs_, demo_->Handle(), index);
        Gui::WaitUntil([&] {
            const HWND now = ListView() ? ListView() : Edit();
            return now && now != before && SendMessageW(tabs_, TCM_GETCURSEL, 0, 0) == index;
        });
        Settle(box_);
        return ListView();
    }
    // Rows of the current list view, cells as shown.
    std::vector<std::vector<std::wstring>> Rows() const {
        std::vector<std::vector<std::wstring>> rows;
        Gui::TRemoteList list(ListView(), demo_->Handle());
        for (int r = 0; r < list.Rows(); ++r) {
            std::vector<std::wstring> cells = list.Row(r);
            for (std::wstring& c : cells)
                c = Shown(c);
            rows.push_back(cells);
        }
        return rows;
    }
    std::map<std::wstring, int> ColumnsByCaption() const {
        std::map<std::wstring, int> columns;
        Gui::TRemoteList list(ListView(), demo_->Handle());
        for (int c = 0; c < list.Columns(); ++c)
            columns.emplace(list.Caption(c), c);
        return columns;
    }
    // Ctrl+C with the focus in `control`, put there by a click; the clipboard text.
    std::wstring CopyFrom(HWND control) {
        EmptyTheClipboard();
        SetForegroundWindow(box_);
        PostMessageW(control, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(20, 8));
        PostMessageW(control, WM_LBUTTONUP, 0, MAKELPARAM(20, 8));
        Settle(box_);
        Gui::WaitUntil([&] { return GetFocus() == control || GetForegroundWindow() == box_; }, 2000);
        Gui::PressCtrlC();
        std::wstring copied;
        Gui::WaitUntil([&] { return !(copied = Gui::ClipboardText()).empty(); });
        return copied;
    }
    void Shot(const std::string& name) { EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath(name), box_)) << name; }

    std::unique_ptr<Gui::TProcess> demo_;
    std::string report_;
    HWND box_ = nullptr, tabs_ = nullptr;
};

TEST_F(Tabs, RealReport) {
    Start("report");
    const std::wstring report = ReadUtf8(report_);
    ASSERT_FALSE(report.empty()) << "the demo wrote no report";

    // Titles: the threads share one call-stacks tab; registers and disassembly under their short titles.
    const std::vector<std::wstring> titles = Titles();
    ASSERT_GE(titles.size(), 2u);
    EXPECT_EQ(titles[0], L"general");
    EXPECT_EQ(titles[1], L"call stacks");
    EXPECT_EQ(std::count_if(titles.begin(), titles.end(),
                            [](const std::wstring& t) { return t.find(L"call stack") != std::wstring::npos; }),
              1);
    for (const wchar_t* t : {L"modules", L"cpu regs", L"disasm", L"held section", L"plain notes"})
        EXPECT_GE(TitleIndex(t), 0) << Narrow(t);
    for (const std::wstring& t : titles) {
        EXPECT_EQ(t.find(L"tabs worker"), std::wstring::npos) << Narrow(t);
        EXPECT_EQ(t.find(L"cpu registers"), std::wstring::npos);
    }

    // The general tab: the header fields in order.
    HWND general = ListView();
    ASSERT_NE(general, nullptr);
    const auto fields = HeaderFields(report);
    const auto rows = Rows();
    ASSERT_EQ(rows.size(), fields.size());
    for (size_t i = 0; i < fields.size(); ++i) {
        ASSERT_GE(rows[i].size(), 2u);
        EXPECT_EQ(rows[i][0], fields[i].first) << i;
        EXPECT_EQ(OneLine(rows[i][1]), fields[i].second) << Narrow(fields[i].first);
    }
    Shot("tabs-general.bmp");

    // A refresh with unchanged text keeps the list view; other parameters are no refresh at all.
    PostMessageW(box_, WM_ZE_REFRESHTABS, 1357, 2468);
    PostMessageW(box_, WM_ZE_REFRESHTABS, 0, 0);
    Settle(box_);
    EXPECT_EQ(ListView(), general);
    EXPECT_TRUE(IsWindow(general));

    // Ctrl+C in the list view copies the whole report.
    EXPECT_EQ(CopyFrom(general), report);

    // Resizing grows the tab control and the list view by the same amounts.
    RECT box0, tabs0, list0, box1, tabs1, list1;
    GetWindowRect(box_, &box0);
    GetWindowRect(tabs_, &tabs0);
    GetWindowRect(general, &list0);
    SetWindowPos(box_, nullptr, 0, 0, box0.right - box0.left + 120, box0.bottom - box0.top + 90,
                 SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
    Settle(box_);
    GetWindowRect(box_, &box1);
    GetWindowRect(tabs_, &tabs1);
    GetWindowRect(general, &list1);
    const int dx = (box1.right - box1.left) - (box0.right - box0.left),
              dy = (box1.bottom - box1.top) - (box0.bottom - box0.top);
    EXPECT_GT(dx, 0);
    EXPECT_GT(dy, 0);
    EXPECT_EQ(tabs1.right - tabs1.left, tabs0.right - tabs0.left + dx);
    EXPECT_EQ(tabs1.bottom - tabs1.top, tabs0.bottom - tabs0.top + dy);
    EXPECT_EQ(list1.right - list1.left, list0.right - list0.left + dx);
    EXPECT_EQ(list1.bottom - list1.top, list0.bottom - list0.top + dy);

    // The call stacks: a titled block per thread; this module's rows go to check_tabs.py for addr2line.
    ASSERT_NE(Select(L"call stacks"), nullptr);
    {
        auto columns = ColumnsByCaption();
        for (const wchar_t* c : {L"address", L"module", L"unit", L"line", L"function"})
            ASSERT_TRUE(columns.count(c)) << Narrow(c);
        const auto stack = Rows();
        int blocks = 0;
        bool raiser = false;
        std::string calls;
        for (const auto& row : stack) {
            if (row[0] == L">>") {
                ++blocks;
                continue;
            }
            if (row[0].empty() || Lower(row[columns[L"module"]]) != L"tabsdemo.exe")
                continue;
            raiser = raiser || row[columns[L"function"]].find(L"RaiseRangeError") != std::wstring::npos;
            calls += Narrow(row[columns[L"address"]] + L"\t" + row[columns[L"unit"]] + L"\t" + row[columns[L"line"]] +
                            L"\t" + row[columns[L"function"]]) +
                     "\n";
        }
        EXPECT_GE(blocks, 3);
        EXPECT_TRUE(raiser);
        std::ofstream(Gui::HereFile("tabs-calls.tsv"), std::ios::binary) << calls;
    }
    Shot("tabs-call-stacks.bmp");
    // A double-click on a call row hands that row's report line to the development environment (JumpReceiver).
    {
        const size_t title = report.find(L"\r\n\r\nmain thread");
        const size_t first = report.find(L"\r\n", title + 4) + 2;
        const std::string expected = Narrow(report.substr(first, report.find(L"\r\n", first) - first));
        const std::string out = Gui::HereFile("tabs-jump.bin");
        DeleteFileA(out.c_str());
        const std::string eventName = "zunTabsJumpReady" + std::to_string(GetCurrentProcessId());
        HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
        Gui::TProcess receiver(Gui::HereFile("..\\road\\JumpReceiver.exe"), "answer " + eventName + " \"" + out + "\"");
        EXPECT_EQ(WaitForSingleObject(ready, 30000), WAIT_OBJECT_0) << "receiver not ready";
        CloseHandle(ready);
        Gui::TRemoteList list(ListView(), demo_->Handle());
        RECT r{};
        ASSERT_TRUE(list.ItemRect(1, r));
        const LPARAM at = MAKELPARAM(r.left + 30, (r.top + r.bottom) / 2);
        PostMessageW(ListView(), WM_LBUTTONDOWN, MK_LBUTTON, at);
        PostMessageW(ListView(), WM_LBUTTONUP, 0, at);
        PostMessageW(ListView(), WM_LBUTTONDBLCLK, MK_LBUTTON, at);
        PostMessageW(ListView(), WM_LBUTTONUP, 0, at);
        std::string written;
        EXPECT_TRUE(Gui::WaitUntil([&] {
            std::ifstream in(out, std::ios::binary);
            written.assign(std::istreambuf_iterator<char>(in), {});
            return written.size() >= 4 + 260;
        }));
        if (written.size() >= 4 + 260) {
            EXPECT_EQ(std::string(written.c_str() + 4), expected);
        }
    }

    // Modules: handles and paths as a tool-help snapshot of the demo has them.
    ASSERT_NE(Select(L"modules"), nullptr);
    {
        std::map<std::wstring, std::wstring> snapshot;  // handle in upper-case hex -> lower-case path
        HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, demo_->Id());
        ASSERT_NE(snap, INVALID_HANDLE_VALUE);
        MODULEENTRY32W me{};
        me.dwSize = sizeof me;
        for (BOOL ok = Module32FirstW(snap, &me); ok; ok = Module32NextW(snap, &me)) {
            wchar_t handle[16];
            swprintf(handle, 16, L"%08lX", static_cast<unsigned long>(reinterpret_cast<uintptr_t>(me.hModule)));
            snapshot[handle] = Lower(me.szExePath);
        }
        CloseHandle(snap);
        auto columns = ColumnsByCaption();
        const auto modules = Rows();
        ASSERT_FALSE(modules.empty());
        std::map<std::wstring, std::wstring> shown;
        for (const auto& row : modules)
            shown[row[columns[L"handle"]]] = Lower(row[columns[L"path"]] + L"\\" + row[columns[L"file name"]]);
        // The box's own loads come after the report: every listed module is in the snapshot as listed, and every
        // module of the snapshot that was there at the report is listed.
        for (const auto& [handle, path] : shown) {
            ASSERT_TRUE(snapshot.count(handle)) << Narrow(handle + L" " + path);
            EXPECT_EQ(snapshot[handle], path);
        }
        size_t missing = 0;
        for (const auto& [handle, path] : snapshot)
            missing += !shown.count(handle);
        EXPECT_LE(missing, 3u) << "modules not in the report";
        EXPECT_TRUE(shown.count(L"00400000"));
    }
    Shot("tabs-modules.bmp");

    ASSERT_NE(Select(L"cpu regs"), nullptr);
    {
        const auto regs = Rows();
        ASSERT_EQ(regs.size(), 9u);
        EXPECT_EQ(regs[0][0], L"eax");
        EXPECT_EQ(regs[0][1].size(), 8u);
    }
    Shot("tabs-cpu-regs.bmp");

    ASSERT_NE(Select(L"disasm"), nullptr);
    {
        auto columns = ColumnsByCaption();
        EXPECT_TRUE(columns.count(L"asm code"));
        EXPECT_TRUE(columns.count(L"comments"));
        EXPECT_GT(Rows().size(), 3u);
        // The line column against the report's listing: every number whole, the demo's inlined header (4-digit
        // lines) beside the raising routine's own 2-digit lines.
        ASSERT_TRUE(columns.count(L"line"));
        const std::vector<std::wstring> listing = SectionLines(report, L"disassembling");
        const auto rows = Rows();
        ASSERT_EQ(rows.size(), listing.size());
        int widest = 0, narrowest = 0;
        for (size_t i = 0; i < rows.size(); ++i) {
            const std::wstring number = ListingLineNumber(listing[i]);
            ASSERT_GT(rows[i].size(), static_cast<size_t>(columns[L"line"]));
            EXPECT_EQ(rows[i][columns[L"line"]], number) << Narrow(listing[i]);
            if (!number.empty()) {
                const int line = std::stoi(number);
                widest = std::max(widest, line);
                narrowest = narrowest ? std::min(narrowest, line) : line;
            }
        }
        EXPECT_GE(widest, 1000) << "no line of the inlined header";
        EXPECT_LT(narrowest, 100) << "no line of the routine itself";
    }
    Shot("tabs-disasm.bmp");

    ASSERT_NE(Select(L"held section"), nullptr);
    EXPECT_EQ(Rows(), (std::vector<std::vector<std::wstring>>{{L"alpha", L"1"}, {L"beta", L"22"}, {L"gamma", L"333"}}));

    // A section without columns: the read-only edit control with its text; Ctrl+C there copies the report too.
    EXPECT_EQ(Select(L"plain notes"), nullptr);
    HWND edit = Edit();
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(Gui::WindowText(edit), "Nothing here lines up in columns & so it stays text.");
    EXPECT_TRUE(GetWindowLongW(edit, GWL_STYLE) & ES_READONLY);
    Shot("tabs-plain-notes.bmp");
    EXPECT_EQ(CopyFrom(edit), report);
    Select(L"processes");
    Shot("tabs-processes.bmp");
    Select(L"hardware");
    Shot("tabs-hardware.bmp");
    ASSERT_NE(Select(L"stack dump"), nullptr);
    {
        auto columns = ColumnsByCaption();
        EXPECT_EQ(columns,
                  (std::map<std::wstring, int>{{L"address", 0}, {L"data - hexadecimal", 1}, {L"data - chars", 2}}));
        const auto dump = Rows();
        EXPECT_GT(dump.size(), 0u);
        EXPECT_LE(dump.size(), 20u);
        for (const auto& row : dump)
            EXPECT_EQ(row[0].size(), 8u) << Narrow(row[0]);
    }
    Shot("tabs-stack-dump.bmp");
}

// A plug-in holds the completion: the placeholders show first, the real rows follow in the same box.
TEST_F(Tabs, GrowsWhileTheReportCompletes) {
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, L"zunTabsDemoRelease");
    ASSERT_NE(release, nullptr);
    ResetEvent(release);
    Start("hold");
    ASSERT_GE(TitleIndex(L"held section"), 0);
    Select(L"held section");
    HWND edit = Edit();
    ASSERT_NE(edit, nullptr);
    EXPECT_EQ(Gui::WindowText(edit), ">> will be calculated soon");
    Shot("tabs-held.bmp");
    SetEvent(release);
    EXPECT_TRUE(Gui::WaitUntil([&] { return ListView() != nullptr; }, 30000));
    if (ListView()) {
        Settle(box_);
        EXPECT_EQ(Rows(),
                  (std::vector<std::vector<std::wstring>>{{L"alpha", L"1"}, {L"beta", L"22"}, {L"gamma", L"333"}}));
    }
    EXPECT_TRUE(IsWindow(box_));
    EXPECT_EQ(demo_->WaitForWindow(Gui::ExceptBoxClass, 1000), box_);
    CloseHandle(release);
}

// A leak report (first header field "allocation number") has no general tab.
TEST_F(Tabs, LeakReportHasNoGeneralTab) {
    Start("leak");
    const std::vector<std::wstring> titles = Titles();
    ASSERT_FALSE(titles.empty());
    EXPECT_EQ(titles[0], L"call stacks");
    EXPECT_EQ(std::find(titles.begin(), titles.end(), L"general"), titles.end());
    Shot("tabs-leak.bmp");
}

}  // namespace
