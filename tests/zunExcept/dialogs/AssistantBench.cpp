// Benchmark, not a test: the contact page shown until painted and closed, against a system dialog with the same
// controls (DialogBoxIndirectParamW from an in-memory template). The time runs from the start to the first timer
// tick, which the system hands out only once no window of the thread waits for WM_PAINT; then the window closes.
// Prints the mean time of each and the ratio.
// Run under xvfb-run: BUILD_DIR=$PWD/build tools/wine-run build/tests/zunExcept/dialogs/AssistantBench.exe [rounds]
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "zunExcept/dialogs/zunNVAssistant.h"
#include "zunExcept/dialogs/zunNVAssistantItems.h"

namespace {

double Now() {
    LARGE_INTEGER f, c;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&c);
    return 1000.0 * static_cast<double>(c.QuadPart) / static_cast<double>(f.QuadPart);
}

double paintedAt = 0;  // the first timer tick of the window shown last

// At the page's first timer tick everything is painted: Cancel ends it.
void ClosePainted(INVForm* form, TNVAction action, INVItem* item, IZunInterface*) {
    if (action == nvaItemEvent && !item && !paintedAt) {
        paintedAt = Now();
        PostMessageW(form->GetHandle(), WM_COMMAND, MAKEWPARAM(0, BN_CLICKED),
                     reinterpret_cast<LPARAM>(form->GetCancelButton()->GetHandle()));
    }
}

// Milliseconds from the start to the first timer tick; the closing is not counted.
double ShowPage() {
    paintedAt = 0;
    const double start = Now();
    TIntfPtr<INVAssistant> a;
    LoadAssistant(GetModuleHandleW(nullptr), L"Benchmark", {L"ContactForm"}, a, nullptr);
    TIntfPtr<INVForm> form = a->GetForms(0);
    static_cast<TNVForm*>(form.Get())->FTimer = 1;
    form->SetOnAction(&ClosePainted);
    a->ShowModal(nullptr);
    return paintedAt - start;
}

// ---- the system dialog -------------------------------------------------------------------------------------

class TTemplate {
  public:
    void Word(WORD w) { data_.push_back(w); }
    void DWord(DWORD d) {
        Word(LOWORD(d));
        Word(HIWORD(d));
    }
    void Text(const wchar_t* s) {
        for (; *s; ++s)
            Word(*s);
        Word(0);
    }
    void Align() {
        if (data_.size() % 2)
            Word(0);
    }
    void Item(DWORD style, short x, short y, short cx, short cy, WORD id, WORD atom, const wchar_t* text) {
        Align();
        DWord(style | WS_CHILD | WS_VISIBLE);
        DWord(0);
        for (short v : {x, y, cx, cy})
            Word(static_cast<WORD>(v));
        Word(id);
        Word(0xFFFF);
        Word(atom);
        Text(text);
        Word(0);
    }
    const DLGTEMPLATE* Get() const { return reinterpret_cast<const DLGTEMPLATE*>(data_.data()); }

  private:
    std::vector<WORD> data_;
};

INT_PTR CALLBACK DialogProc(HWND dialog, UINT msg, WPARAM wParam, LPARAM) {
    if (msg == WM_INITDIALOG) {
        SetTimer(dialog, 1, 1, nullptr);
        return TRUE;
    }
    if (msg == WM_TIMER) {
        paintedAt = Now();
        KillTimer(dialog, 1);
        EndDialog(dialog, IDCANCEL);
        return TRUE;
    }
    return FALSE;
}

double ShowDialog(const TTemplate& t) {
    paintedAt = 0;
    const double start = Now();
    DialogBoxIndirectParamW(GetModuleHandleW(nullptr), t.Get(), nullptr, &DialogProc, 0);
    return paintedAt - start;
}

TTemplate ContactTemplate() {
    constexpr WORD CButton = 0x80, CEdit = 0x81, CStatic = 0x82;
    TTemplate t;
    t.DWord(DS_SETFONT | DS_MODALFRAME | DS_CENTER | WS_POPUP | WS_CAPTION | WS_SYSMENU);
    t.DWord(0);
    t.Word(8);  // items
    for (short v : {0, 0, 210, 140})
        t.Word(static_cast<WORD>(v));
    t.Word(0);  // no menu
    t.Word(0);  // default class
    t.Text(L"Benchmark");
    t.Word(8);
    t.Text(L"Tahoma");
    t.Item(0, 14, 26, 180, 8, 10, CStatic, L"your name:");
    t.Item(WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 14, 36, 180, 12, 11, CEdit, L"");
    t.Item(0, 14, 52, 180, 8, 12, CStatic, L"your email:");
    t.Item(WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL, 14, 62, 180, 12, 13, CEdit, L"");
    t.Item(WS_TABSTOP | BS_AUTOCHECKBOX, 14, 80, 180, 10, 14, CButton, L"remember me");
    t.Item(WS_TABSTOP | BS_DEFPUSHBUTTON, 6, 118, 56, 16, IDOK, CButton, L"Continue");
    t.Item(WS_TABSTOP | WS_DISABLED, 68, 118, 56, 16, 15, CButton, L"Skip");
    t.Item(WS_TABSTOP, 148, 118, 56, 16, IDCANCEL, CButton, L"Cancel");
    return t;
}

}  // namespace

int main(int argc, char** argv) {
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
    const TTemplate dialog = ContactTemplate();
    ShowPage();  // warm-up: classes, fonts and the symbol data
    ShowDialog(dialog);
    double page = 0, system = 0;
    for (int i = 0; i < rounds; ++i) {
        page += ShowPage();
        system += ShowDialog(dialog);
    }
    page /= rounds;
    system /= rounds;
    std::printf(
        "contact page until painted: %.2f ms; DialogBoxIndirectParamW, same controls: %.2f ms; ratio %.2f "
        "(%d rounds each)\n",
        page, system, system > 0 ? page / system : 0.0, rounds);
    return 0;
}
