// Shows assistant pages for NVAssistantGuiTests and logs what happens, one line each, to the file named by its
// second argument: "show <page>", "close <page>", "event <page> <item>", the item rectangles of each shown page
// ("rect <item> l t r b"), then "result <n>", the edits' texts ("text <item> <UTF-16 hex>"), "parent <enabled>".
// The first argument names the scenario.
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/zunExcept/dialogs/FormBytes.h"
#include "zunExcept/dialogs/zunNVAssistant.h"
#include "zunExcept/dialogs/zunNVAssistantItems.h"

using namespace FormBytes;

namespace {

FILE* logFile = nullptr;

void Log(const std::string& line) {
    if (logFile) {
        std::fputs((line + "\n").c_str(), logFile);
        std::fflush(logFile);
    }
}

std::string Narrow(const std::wstring& w) {
    return std::string(w.begin(), w.end());
}

void OnAction(INVForm* form, TNVAction action, INVItem* item, IZunInterface*) {
    const std::string page = Narrow(form->GetName());
    switch (action) {
        case nvaFormShow: {
            Log("show " + page);
            for (int i = 0; i < form->GetItemCount(); ++i) {
                TIntfPtr<INVItem> it = form->GetItem(i);
                void* ex = nullptr;
                if (it->QueryInterface(IID_INVItemEx, &ex) != S_OK)
                    continue;
                const RECT r = static_cast<INVItemEx*>(ex)->GetTNVItem()->FRect;
                static_cast<INVItemEx*>(ex)->Release();
                Log("rect " + Narrow(it->GetName()) + " " + std::to_string(r.left) + " " + std::to_string(r.top) + " " +
                    std::to_string(r.right) + " " + std::to_string(r.bottom));
            }
            break;
        }
        case nvaFormClose:
            Log("close " + page);
            break;
        case nvaItemEvent:
            if (item)  // timer ticks carry no item
                Log("event " + page + " " + Narrow(item->GetName()));
            break;
        default:
            break;
    }
}

std::string Buttons(bool classic, bool cancelEnabled) {
    return Obj("INVButton", "ContinueBtn", {Str("Caption", "OK"), Bool("NoOwnerDraw", classic)}) +
           Obj("INVButton", "SkipBtn", {Bool("Visible", !classic)}) +
           Obj("INVButton", "CancelBtn", {Bool("NoOwnerDraw", classic), Bool("Enabled", cancelEnabled)});
}

// Pages made here for the cases the standard pages do not cover.
std::string OwnPage(const std::string& scenario) {
    if (scenario == "classic")
        return Page({Str("Message", "Classic")}, {Buttons(true, true)});
    if (scenario == "nocancel")
        return Page({Str("Message", "No cancel")},
                    {Buttons(false, false), Obj("INVEdit", "Line", {Bool("Optional", true)})});
    if (scenario == "colours")
        return Page(
            {Str("Message", "Colours")},
            {Obj("INVEdit", "Good", {Str("Text", "WWWWWWWW"), Bool("Colored", true), Bool("Valid", true)}),
             Obj("INVEdit", "Bad",
                 {Str("Text", "WWWWWWWW"), Bool("Colored", true), Bool("Valid", false), Bool("Optional", true)})});
    if (scenario == "image")
        return Page({Str("Message", "Image")},
                    {Obj("INVImage", "Img",
                         {Bool("Clickable", true), Bool("Border", true), Int8("Width", 60), Int8("Height", 40)}),
                     Obj("INVLabel", "Below", {Str("Caption", "under the image")})});
    return {};
}

}  // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (__argc < 3)
        return 2;
    const std::string scenario = __argv[1];
    logFile = std::fopen(__argv[2], "w");
    if (!logFile)
        return 2;
    // An owner standing in for the exception box, enabled before and after.
    HWND parent = CreateWindowExW(0, L"Static", L"Owner", WS_OVERLAPPED | WS_VISIBLE, 0, 0, 160, 80, nullptr, nullptr,
                                  nullptr, nullptr);
    TIntfPtr<INVAssistant> a;
    if (scenario == "contact" || scenario == "cyrillic" || scenario == "quit" || scenario == "win98")
        LoadAssistant(GetModuleHandleW(nullptr), L"Assistant test", {L"ContactForm"}, a, nullptr);
    else if (scenario == "details")
        LoadAssistant(GetModuleHandleW(nullptr), L"Assistant test", {L"DetailsForm"}, a, nullptr);
    else if (scenario == "three" || scenario == "skipmiddle")
        LoadAssistant(GetModuleHandleW(nullptr), L"Assistant test", {L"ContactForm", L"DetailsForm", L"ScrShotForm"}, a,
                      nullptr);
    else if (!OwnPage(scenario).empty())
        CreateAssistant(L"Assistant test", {OwnPage(scenario)}, a, nullptr);
    if (!a)
        return 2;
    if (scenario == "skipmiddle")
        a->GetForms(1)->Skip();
    a->SetOnAction(&OnAction);
    const TNVModalResult result = a->ShowModal(parent);
    Log("result " + std::to_string(result));
    for (int p = 0; p < a->GetFormCount(); ++p) {
        TIntfPtr<INVForm> f = a->GetForms(p);
        for (int i = 0; i < f->GetItemCount(); ++i)
            if (TIntfPtr<INVEdit> e = f->nvEdit(f->GetItem(i)->GetName()))
                Log("text " + Narrow(e->GetName()) + " " + Utf16Hex(e->GetText()));
    }
    Log(std::string("parent ") + (IsWindowEnabled(parent) ? "1" : "0"));
    // A quit message that ended the page is posted again for this loop: it must arrive.
    MSG msg;
    if (PeekMessageW(&msg, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE))
        Log("quit");
    Log("end");
    std::fclose(logFile);
    return 0;
}
