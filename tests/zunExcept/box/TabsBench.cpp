// Benchmark, not a test: the refresh of the details tabs (WM_USER+777 with the callback's parameters) while the
// call-stack tab of a 20-thread report is shown and painted, against filling a plain multi-line edit control of
// the same size with the same text. Each round changes the last thread's stack, so that the tab is rebuilt (list
// view, columns, rows) and painted; the edit control gets the changed text and is painted. Prints the median of
// each and their ratio from one run.
//   BUILD_DIR=$PWD/build xvfb-run -a tools/wine-run build/tests/zunExcept/box/TabsBench.exe [rounds]
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zunExcept/box/zunExceptBox.h"
#include "zunExcept/road/zunExceptStart.h"

namespace {

class TBenchSubject : public IExceptBoxSubject {
  public:
    TBenchSubject() : settings_(NewZESettings(GetModuleHandleW(nullptr))) {
        IZESettings* s = settings_.Get();
        s->SetAutoShowBugReport(true);
        s->SetAutoContinue(false);
        s->SetAutoClose(0);
        s->SetAutoRestart(0);
        s->SetAutoDelay(0);
    }
    IZESettings* Settings() override { return settings_.Get(); }
    HMODULE Module() override { return GetModuleHandleW(nullptr); }
    std::wstring ExceptMessage() override { return L"Range check error"; }
    std::wstring ExceptClass() override { return L"ERangeError"; }
    bool CanContinue() override { return true; }
    TExceptType ExceptType() override { return etNormal; }
    std::wstring BugReport() override { return L""; }
    void Press(TZEButton, HWND box) override { PostMessageW(box, WM_ZE_CLOSEBOX, 0, 0); }
    bool Details(HWND) override { return false; }
    void Help(HWND) override {}
    TIntfPtr<IZEFields> BugReportHeader() override { return header; }
    TIntfPtr<IZEFields> BugReportSections() override { return sections; }

    TIntfPtr<IZEModuleSettings> settings_;
    static TIntfPtr<IZEFields> NewFields() {
        auto* fields = new TIZEFields;
        fields->AcceptData();
        return TIntfPtr<IZEFields>(fields);
    }

    TIntfPtr<IZEFields> header = NewFields(), sections = NewFields();
};

// A thread's walk as the report writes it: address, relative address, module, unit, line, relative line, routine.
std::wstring Stack(int thread, int round) {
    wchar_t line[200];
    std::wstring text;
    for (int i = 0; i < 24; ++i) {
        swprintf(line, 200, L"%08x +%03x %-12ls %-16ls %4d %+3d %ls%ls", 0x401000 + thread * 0x1000 + i * 0x40, i * 7,
                 i % 3 ? L"Velmora.exe" : L"kernel32.dll", i % 3 ? L"MainForm.cpp" : L"", i % 3 ? 100 + i * 13 : 0,
                 i % 5, L"TMainForm::Routine", std::to_wstring(i + round).c_str());
        text += (i ? L"\r\n" : L"") + std::wstring(line);
    }
    return text;
}

DWORD WINAPI RunBox(void* subject) {
    ShowExceptBox(static_cast<TBenchSubject*>(subject), ssFullBox, false);
    return 0;
}

double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return 1000.0 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The call-stack tab's text as the box puts it together.
std::wstring TabText(TBenchSubject& subject) {
    std::wstring text;
    for (int i = 0; i < subject.sections->GetItemCount(); ++i) {
        const std::wstring name = subject.sections->GetItem(i);
        text += (i ? L"\r\n\r\n>> " : L">> ") + name + L"\r\n" + subject.sections->GetContent(name);
    }
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(3, std::atoi(argv[1])) : 40;
    ZunExceptInit();
    TBenchSubject subject;
    subject.header->Add(L"date/time", L"2026-12-13, 08:00:00");
    for (int t = 0; t < 20; ++t)
        subject.sections->Add(
            t ? L"worker " + std::to_wstring(t) + L" ($" + std::to_wstring(100 + t) + L")" : L"main thread ($1)",
            Stack(t, 0));
    HANDLE thread = CreateThread(nullptr, 0, &RunBox, &subject, 0, nullptr);
    HWND box = nullptr;
    for (int i = 0; i < 500 && !((box = GetExceptBoxHandle()) && IsWindowVisible(box)); ++i)
        Sleep(20);
    HWND tabs = box ? FindWindowExW(box, nullptr, WC_TABCONTROLW, nullptr) : nullptr;
    if (!tabs) {
        std::printf("no box with tabs (box %p)\n", static_cast<void*>(box));
        return 1;
    }
    SendMessageW(tabs, TCM_SETCURSEL, 1, 0);
    NMHDR hdr{tabs, 0, static_cast<UINT>(TCN_SELCHANGE)};
    SendMessageW(box, WM_NOTIFY, 0, reinterpret_cast<LPARAM>(&hdr));
    RECT area;
    GetWindowRect(FindWindowExW(tabs, nullptr, WC_LISTVIEWW, nullptr), &area);

    // The plain edit control of the same size, on this thread.
    HWND frame = CreateWindowExW(0, L"Static", L"", WS_POPUP | WS_VISIBLE, area.left, area.top, area.right - area.left,
                                 area.bottom - area.top, nullptr, nullptr, nullptr, nullptr);
    HWND edit = CreateWindowExW(0, L"Edit", L"", WS_CHILD | WS_VISIBLE | ES_MULTILINE | ES_READONLY | WS_VSCROLL, 0, 0,
                                area.right - area.left, area.bottom - area.top, frame, nullptr, nullptr, nullptr);
    SendMessageW(edit, WM_SETFONT, reinterpret_cast<WPARAM>(GetStockObject(ANSI_FIXED_FONT)), FALSE);

    std::vector<double> tabTimes, paintTimes, editTimes;
    size_t rows = 0;
    for (int round = 1; round <= rounds; ++round) {
        subject.sections->SetContent(L"worker 19 ($119)", Stack(19, round));
        double t0 = Now();
        SendMessageW(box, WM_ZE_REFRESHTABS, CRefreshTabsWParam, CRefreshTabsLParam);
        HWND list = FindWindowExW(tabs, nullptr, WC_LISTVIEWW, nullptr);
        const double built = Now();
        RedrawWindow(list, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
        tabTimes.push_back(Now() - t0);
        paintTimes.push_back(Now() - built);
        rows = static_cast<size_t>(SendMessageW(list, LVM_GETITEMCOUNT, 0, 0));

        const std::wstring text = TabText(subject);
        t0 = Now();
        SetWindowTextW(edit, text.c_str());
        RedrawWindow(edit, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
        editTimes.push_back(Now() - t0);
    }
    const double tab = Median(tabTimes), plain = Median(editTimes);
    std::printf("20 threads, %u rows, %d rounds (medians)\n", static_cast<unsigned>(rows), rounds);
    std::printf("  call-stack tab refresh (rebuild + paint): %8.2f ms\n", tab);
    std::printf("    of which painting the rows in view:      %8.2f ms\n", Median(paintTimes));
    std::printf("  plain edit control (set text + paint):    %8.2f ms\n", plain);
    std::printf("  ratio: %.1f\n", plain > 0 ? tab / plain : 0.0);
    DestroyWindow(frame);
    PostMessageW(box, WM_ZE_CLOSEBOX, 0, 0);
    WaitForSingleObject(thread, 5000);
    return 0;
}
