/*
 * Prints a bug report as text. PrintBugReport gets a printer context from the print dialog,
 * SplitLines breaks the report at CRLF, and PrintLines wraps and pages the lines in 8-point
 * Courier New. The margins are worked out from the device's size in millimetres. Every dialog,
 * document and drawing call goes through the PrintCalls table, and on Windows 9x the ANSI entries
 * are used with text converted to the system code page. A failed dialog or print is shown in a
 * message box captioned with the print button's text.
 */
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
#include "zunExcept/box/zunExceptComDlg.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

static_assert(sizeof(PRINTDLGW) == 66, "the print dialog's structure is 66 bytes");
static_assert(sizeof(PRINTDLGA) == 66, "the print dialog's structure is 66 bytes");

// Every print step calls through this table rather than calling directly, so changing an entry
// redirects that step. The dialog and error entries are the comdlg32 wrappers, so a missing
// library fails the dialog.
TPrintCalls PrintCalls = {
    &BoundPrintDlgW, &StartDocW, &StartPage, &EndPage, &EndDoc, &DrawTextW, &BoundCommDlgExtendedError,
    &BoundPrintDlgA, &StartDocA, &DrawTextA};

namespace {

constexpr DWORD CPrintFlags = PD_RETURNDC | PD_NOPAGENUMS | PD_NOSELECTION | PD_NOWARNING |
                              PD_USEDEVMODECOPIESANDCOLLATE | PD_HIDEPRINTTOFILE | PD_NONETWORKBUTTON;
static_assert(CPrintFlags == 0x0034018C);

std::vector<std::wstring> SplitLines(const std::wstring& text) {
    std::vector<std::wstring> lines;
    size_t start = 0;
    for (;;) {
        // Only CRLF ends a line. "a\r\nb" gives "a" and "b", a trailing CRLF gives a final empty
        // line, and empty text gives one empty line.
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

// Draws one line through the wide call or, with ansi, through the ANSI one in the system's code page.
int DrawLine(HDC dc, const std::wstring& text, bool ansi, RECT* rect, UINT format) {
    if (!ansi)
        return PrintCalls.drawText(dc, text.c_str(), static_cast<int>(text.size()), rect, format);
    const std::string bytes = WideToAnsi(text);
    return PrintCalls.drawTextA(dc, bytes.c_str(), static_cast<int>(bytes.size()), rect, format);
}

int StartDocument(HDC dc, const std::wstring& docName, bool ansi) {
    if (ansi) {
        const std::string name = WideToAnsi(docName);
        DOCINFOA info = {};
        info.cbSize = sizeof(info);
        info.lpszDocName = name.c_str();
        return PrintCalls.startDocA(dc, &info);
    }
    DOCINFOW info = {};
    info.cbSize = sizeof(info);
    info.lpszDocName = docName.c_str();
    return PrintCalls.startDoc(dc, &info);
}

// Lays the lines out page by page; false when a page or the document could not be started or ended.
bool PrintLines(HDC dc, const std::vector<std::wstring>& lines, const std::wstring& docName, bool ansi) {
    SetMapMode(dc, MM_TEXT);
    const int vertRes = GetDeviceCaps(dc, VERTRES), vertSize = GetDeviceCaps(dc, VERTSIZE);
    const int horzRes = GetDeviceCaps(dc, HORZRES), horzSize = GetDeviceCaps(dc, HORZSIZE);
    // A device reporting no physical size would divide by zero below, so printing stops.
    if (vertSize <= 0 || horzSize <= 0)
        return false;
    // Pixels per centimetre, rounded. For example, 6600 rows over 279 mm gives (66000 + 139) / 279
    // = 237.
    const int cmY = (vertRes * 10 + vertSize / 2) / vertSize, cmX = (horzRes * 10 + horzSize / 2) / horzSize;
    // The margins are measured from the paper's edge and then moved to the printable area. A 1 cm
    // top with a 100-pixel offset gives top 237 - 100 = 137.
    const int top = cmY - GetDeviceCaps(dc, PHYSICALOFFSETY);
    // The last usable row stays 2 * top above the printable height: 6600 - 274 = 6326 in the
    // example.
    const int bottom = vertRes - 2 * top;
    // The left margin is 2 cm and the right 1 cm. For 5100 columns over 216 mm with offset 100,
    // left = 472 - 100 = 372, right = 236 - 100 = 136, and the width is 4592.
    const int left = (horzRes * 20 + horzSize / 2) / horzSize - GetDeviceCaps(dc, PHYSICALOFFSETX);
    const int right = cmX - GetDeviceCaps(dc, PHYSICALOFFSETX);
    const int width = horzRes - left - right;
    // A negative height asks for character height: 8 points at 600 dots per inch is 66 pixels.
    const int fontHeight = -(GetDeviceCaps(dc, LOGPIXELSY) * 8 / 72);
    Runtime::UniqueFont font(
        ansi ? CreateFontA(fontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, "Courier New")
             : CreateFontW(fontHeight, 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE, DEFAULT_CHARSET, OUT_DEFAULT_PRECIS,
                           CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY, DEFAULT_PITCH, L"Courier New"));
    const HGDIOBJ oldFont = SelectObject(dc, font.Get());
    bool ok = StartDocument(dc, docName, ansi) > 0 && PrintCalls.startPage(dc) > 0;
    if (ok) {
        int y = top;
        for (const std::wstring& line : lines) {
            // A blank line is measured as a single space, so it still takes one line's height.
            const std::wstring text = line.empty() ? std::wstring(L" ") : line;
            RECT r = {left, y, left + width, y};
            // DT_CALCRECT draws nothing; it only grows the rectangle's bottom to the height that
            // the line takes when wrapped to the width.
            DrawLine(dc, text, ansi, &r, DT_CALCRECT | DT_WORDBREAK | DT_EXTERNALLEADING | DT_NOPREFIX);
            const int height = r.bottom - r.top;
            // A new page starts only when something is already on the current one. A line taller
            // than a page is drawn on a fresh page and overflows it, instead of breaking pages
            // without end.
            if (y != top && y + height > bottom) {
                if (PrintCalls.endPage(dc) <= 0 || PrintCalls.startPage(dc) <= 0) {
                    ok = false;
                    break;
                }
                y = top;
            }
            r = {left, y, left + width, y + height};
            DrawLine(dc, text, ansi, &r, DT_WORDBREAK | DT_EXTERNALLEADING | DT_NOPREFIX);
            y += height;
        }
        // The current page is ended even after a failed page break, and the end call runs before
        // ok is tested.
        ok = PrintCalls.endPage(dc) > 0 && ok;
    }
    ok = ok && PrintCalls.endDoc(dc) > 0;
    // The old font goes back into the context before the font object is freed at the end of scope.
    SelectObject(dc, oldFont);
    return ok;
}

// The dialog in the wide or ANSI form (the same 66 bytes); gives the printer's context, frees the rest.
template <typename TDialog>
bool RunDialog(BOOL(WINAPI* dialog)(TDialog*), HWND parentWindow, HDC& dc) {
    // PD_RETURNDC puts the chosen printer's context in hDC. The two global memory blocks the
    // dialog allocates are freed here, because only the context is used.
    TDialog pd = {};
    pd.lStructSize = sizeof(pd);
    pd.hwndOwner = parentWindow;
    pd.Flags = CPrintFlags;
    if (!dialog(&pd))
        return false;
    if (pd.hDevMode)
        GlobalFree(pd.hDevMode);
    if (pd.hDevNames)
        GlobalFree(pd.hDevNames);
    dc = pd.hDC;
    return true;
}

bool RunPrintDialog(HWND parentWindow, bool ansi, HDC& dc) {
    return ansi ? RunDialog(PrintCalls.printDlgA, parentWindow, dc) : RunDialog(PrintCalls.printDlg, parentWindow, dc);
}

}  // namespace

bool PrintBugReport(const std::wstring& bugReport, HWND parentWindow, IZESettings* settings) {
    try {
        // When the check reports the process blocked, the call only beeps and prints nothing.
        if (IsProcessBlockedProc(250)) {
            MessageBeep(0);
            return false;
        }
        TIntfPtr<IZESettings> own;
        // Without settings from the caller, settings are loaded for this call and held in own
        // until the function returns. If that also fails, the caption falls back to "Print".
        if (!settings) {
            own = ZESettings(HInstance);
            settings = own.Get();
        }
        // The caption also names the document for the spooler.
        const std::wstring caption = settings ? settings->GetPrintBtnCaption() : std::wstring(L"Print");
        const bool ansi = IsWin9x();
        if (ansi)
            NoteAnsiPath(apPrint);
        HDC dc = nullptr;
        if (!RunPrintDialog(parentWindow, ansi, dc)) {
            const DWORD error = PrintCalls.extendedError();
            // Only the two no-printer errors get a message. A cancelled dialog reports 0 and fails
            // silently, as does an unbound library.
            if (error == PDERR_NODEFAULTPRN || error == PDERR_PRINTERNOTFOUND)
                ShowPrintFailure(L"No printer is installed.", caption);
            return false;
        }
        // A dialog that succeeds without a context still counts as a failure.
        if (!dc)
            return false;
        const bool ok = PrintLines(dc, SplitLines(bugReport), caption, ansi);
        // The context from the dialog belongs to this function and is deleted whether or not
        // printing succeeded.
        DeleteDC(dc);
        if (!ok)
            ShowPrintFailure(L"The report could not be printed.", caption);
        return ok;
    } catch (...) {
        return false;
    }
}
