#include "zunExcept/box/zunExceptPrint.h"

#include <windows.h>
// commdlg.h names two of its calls ReplaceTextA/W, as the string routines name their procedure variables.
#define ReplaceTextA CommDlgReplaceTextA
#define ReplaceTextW CommDlgReplaceTextW
#include <commdlg.h>
#undef ReplaceTextA
#undef ReplaceTextW
#undef ReplaceText
#include <cderr.h>

#include <vector>

#include "Runtime/Handle.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

static_assert(sizeof(PRINTDLGW) == 66, "the print dialog's structure is 66 bytes");

TPrintCalls PrintCalls = {&PrintDlgW, &StartDocW, &StartPage, &EndPage, &EndDoc, &DrawTextW, &CommDlgExtendedError};

namespace {

constexpr DWORD CPrintFlags = PD_RETURNDC | PD_NOPAGENUMS | PD_NOSELECTION | PD_NOWARNING |
                              PD_USEDEVMODECOPIESANDCOLLATE | PD_HIDEPRINTTOFILE | PD_NONETWORKBUTTON;
static_assert(CPrintFlags == 0x0034018C);

std::vector<std::wstring> SplitLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (;;) {
        const size_t end = text.find(L"\r\n", start);
        lines.push_back(text.substr(start, end == std::wstring::npos ? std::wstring::npos : end - start));
        if (end == std::wstring::npos)
            return lines;
        start = end + 2;
    }
}

void ShowPrintFailure(const std::wstring& what, const std::wstring& caption) {
    ZunMessageBox(what, caption, MB_OK | MB_ICONERROR);
}

// Lays the lines out page by page; false when a page or the document could not be started or ended.
bool PrintLines(HDC dc, const std::vector<std::wstring>& lines, const std::wstring& docName) {
    SetMapMode(dc, MM_TEXT);
    const int vertRes = GetDeviceCaps(dc, VERTRES), vertSize = GetDeviceCaps(dc, VERTSIZE);
    const int horzRes = GetDeviceCaps(dc, HORZRES), horzSize = GetDeviceCaps(dc, HORZSIZE);
    if (vertSize <= 0 || horzSize <= 0)
        return false;
    const int cmY = (vertRes * 10 + vertSize / 2) / vertSize, cmX = (horzRes * 10 + horzSize / 2) / horzSize;
    const int top = cmY - GetDeviceCaps(dc, PHYSICALOFFSETY);
    const int bottom = vertRes - 2 * top;
    const int left = (horzRes * 20 + horzSize / 2) / horzSize - GetDeviceCaps(dc, PHYSICALOFFSETX);
    const int right = cmX - GetDeviceCaps(dc, PHYSICALOFFSETX);
    const int width = horzRes - left - right;
    Runtime::UniqueFont font(CreateFontW(-(GetDeviceCaps(dc, LOGPIXELSY) * 8 / 72), 0, 0, 0, FW_NORMAL, FALSE, FALSE,
                                         FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS,
                                         DEFAULT_QUALITY, DEFAULT_PITCH, L"Courier New"));
    const HGDIOBJ oldFont = SelectObject(dc, font.Get());
    DOCINFOW info = {};
    info.cbSize = sizeof(info);
    info.lpszDocName = docName.c_str();
    bool ok = PrintCalls.startDoc(dc, &info) > 0 && PrintCalls.startPage(dc) > 0;
    if (ok) {
        int y = top;
        for (const std::wstring& line : lines) {
            const std::wstring text = line.empty() ? std::wstring(L" ") : line;
            RECT r = {left, y, left + width, y};
            PrintCalls.drawText(dc, text.c_str(), static_cast<int>(text.size()), &r,
                                DT_CALCRECT | DT_WORDBREAK | DT_EXTERNALLEADING | DT_NOPREFIX);
            const int height = r.bottom - r.top;
            if (y != top && y + height > bottom) {
                if (PrintCalls.endPage(dc) <= 0 || PrintCalls.startPage(dc) <= 0) {
                    ok = false;
                    break;
                }
                y = top;
            }
            r = {left, y, left + width, y + height};
            PrintCalls.drawText(dc, text.c_str(), static_cast<int>(text.size()), &r,
                                DT_WORDBREAK | DT_EXTERNALLEADING | DT_NOPREFIX);
            y += height;
        }
        ok = PrintCalls.endPage(dc) > 0 && ok;
    }
    ok = ok && PrintCalls.endDoc(dc) > 0;
    SelectObject(dc, oldFont);
    return ok;
}

}  // namespace

bool PrintBugReport(const std::wstring& bugReport, HWND parentWindow, IZESettings* settings) {
    try {
        if (IsProcessBlockedProc(250)) {
            MessageBeep(0);
            return false;
        }
        TIntfPtr<IZESettings> own;
        if (!settings) {
            own = ZESettings(HInstance);
            settings = own.Get();
        }
        const std::wstring caption = settings ? settings->GetPrintBtnCaption() : std::wstring(L"Print");
        PRINTDLGW pd = {};
        pd.lStructSize = sizeof(pd);
        pd.hwndOwner = parentWindow;
        pd.Flags = CPrintFlags;
        if (!PrintCalls.printDlg(&pd)) {
            const DWORD error = PrintCalls.extendedError();
            if (error == PDERR_NODEFAULTPRN || error == PDERR_PRINTERNOTFOUND)
                ShowPrintFailure(L"No printer is installed.", caption);
            return false;
        }
        if (pd.hDevMode)
            GlobalFree(pd.hDevMode);
        if (pd.hDevNames)
            GlobalFree(pd.hDevNames);
        if (!pd.hDC)
            return false;
        const bool ok = PrintLines(pd.hDC, SplitLines(bugReport), caption);
        DeleteDC(pd.hDC);
        if (!ok)
            ShowPrintFailure(L"The report could not be printed.", caption);
        return ok;
    } catch (...) {
        return false;
    }
}
