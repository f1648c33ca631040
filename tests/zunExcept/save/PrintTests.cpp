// Printing through recorded printer calls: no printer is installed under the tests' Wine, so the print dialog
// hands over a memory device context and the document calls are counted. The lines drawn are checked in order,
// page by page, against the margins and the font the report is printed in.
#include <gtest/gtest.h>
#include <windows.h>
// commdlg.h names two of its calls as the string routines name their procedure variables.
#define ReplaceTextA CommDlgReplaceTextA
#define ReplaceTextW CommDlgReplaceTextW
#include <commdlg.h>
#undef ReplaceTextA
#undef ReplaceTextW
#undef ReplaceText
#include <cderr.h>

#include <string>
#include <vector>

#include "zunExcept/box/zunExceptPrint.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptHandle.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

namespace {

struct TDrawn {
    int page;
    std::wstring text;
    RECT rect;
};

struct TRecorder {
    std::vector<TDrawn> drawn;
    int pages = 0, openPages = 0, docs = 0, ended = 0;
    std::wstring docName, face;
    LONG fontHeight = 0, fontWeight = 0;
    BYTE fontCharSet = 0xFF;
    int failStartDoc = 0, failStartPage = 0, failEndDoc = 0;  // fail the call with this number (1 = first)
    bool dialogOk = true;
    int dialogs = 0;
    DWORD error = 0;  // the dialog's extended error when it gives false
} rec;

BOOL WINAPI FakeDialog(PRINTDLGW* pd) {
    ++rec.dialogs;
    EXPECT_EQ(pd->lStructSize, 66u);
    EXPECT_EQ(pd->Flags, 0x0034018Cu);
    if (!rec.dialogOk)
        return FALSE;
    HDC screen = GetDC(nullptr);
    pd->hDC = CreateCompatibleDC(screen);
    ReleaseDC(nullptr, screen);
    return TRUE;
}
int WINAPI FakeStartDoc(HDC, const DOCINFOW* info) {
    rec.docName = info->lpszDocName;
    return ++rec.docs == rec.failStartDoc ? 0 : 1;
}
int WINAPI FakeStartPage(HDC dc) {
    if (++rec.pages == rec.failStartPage)
        return 0;
    ++rec.openPages;
    LOGFONTW font = {};  // the font asked for: the prefix may lack it and substitute another
    GetObjectW(GetCurrentObject(dc, OBJ_FONT), sizeof(font), &font);
    rec.face = font.lfFaceName;
    rec.fontHeight = font.lfHeight;
    rec.fontWeight = font.lfWeight;
    rec.fontCharSet = font.lfCharSet;
    return 1;
}
int WINAPI FakeEndPage(HDC) {
    --rec.openPages;
    return 1;
}
int WINAPI FakeEndDoc(HDC) {
    return ++rec.ended == rec.failEndDoc ? 0 : 1;
}
DWORD WINAPI FakeError() {
    return rec.error;
}
int WINAPI RecordDrawText(HDC dc, LPCWSTR text, int length, RECT* rect, UINT format) {
    if (!(format & DT_CALCRECT))
        rec.drawn.push_back({rec.pages, std::wstring(text, length), *rect});
    return DrawTextW(dc, text, length, rect, format);
}

std::vector<std::wstring> Messages;
void NoteMessage(const std::wstring& text, const std::wstring&) {
    Messages.push_back(text);
}

class PrintTest : public testing::Test {
  protected:
    void SetUp() override {
        rec = TRecorder();
        Messages.clear();
        saved_ = PrintCalls;
        PrintCalls = {&FakeDialog,     &FakeStartDoc, &FakeStartPage,   &FakeEndPage,     &FakeEndDoc,
                      &RecordDrawText, &FakeError,    saved_.printDlgA, saved_.startDocA, saved_.drawTextA};
        ZunMessageBoxHook = &NoteMessage;
    }
    void TearDown() override {
        PrintCalls = saved_;
        ZunMessageBoxHook = nullptr;
        IsProcessBlockedProc = &IsProcessBlocked;
    }
    TPrintCalls saved_{};
};

std::wstring LongReport(std::vector<std::wstring>& lines) {
    std::wstring report;
    for (int i = 0; i < 260; ++i) {
        std::wstring line = i % 50 == 7 ? std::wstring() : L"line " + std::to_wstring(i) + L" of the report";
        if (i == 100)
            for (int w = 0; w < 80; ++w)
                line += L" wrapped" + std::to_wstring(w);
        lines.push_back(line.empty() ? L" " : line);
        report += (i ? L"\r\n" : L"") + line;
    }
    return report;
}

TEST_F(PrintTest, LinesInOrderOverPagesBetweenTheMargins) {
    std::vector<std::wstring> lines;
    const std::wstring report = LongReport(lines);
    TIntfPtr<IZEModuleSettings> settings = ZESettings(nullptr);
    ASSERT_TRUE(PrintBugReport(report, nullptr, settings.Get()));
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(rec.docs, 1);
    EXPECT_EQ(rec.ended, 1);
    EXPECT_EQ(rec.openPages, 0);  // every page ended
    EXPECT_GE(rec.pages, 3);
    EXPECT_EQ(rec.docName, settings->GetPrintBtnCaption());
    EXPECT_EQ(rec.face, L"Courier New");

    HDC screen = GetDC(nullptr);
    const int vertRes = GetDeviceCaps(screen, VERTRES), vertSize = GetDeviceCaps(screen, VERTSIZE);
    const int horzRes = GetDeviceCaps(screen, HORZRES), horzSize = GetDeviceCaps(screen, HORZSIZE);
    const int logY = GetDeviceCaps(screen, LOGPIXELSY);
    ReleaseDC(nullptr, screen);
    EXPECT_EQ(rec.fontHeight, -(logY * 8 / 72));  // 8 points
    EXPECT_EQ(rec.fontWeight, FW_NORMAL);
    EXPECT_EQ(rec.fontCharSet, DEFAULT_CHARSET);
    const int top = (vertRes * 10 + vertSize / 2) / vertSize;  // a memory context has no physical offsets
    const int bottom = vertRes - 2 * top;
    const int left = (horzRes * 20 + horzSize / 2) / horzSize;
    const int right = horzRes - (horzRes * 10 + horzSize / 2) / horzSize;

    ASSERT_EQ(rec.drawn.size(), lines.size());
    int lineHeight = rec.drawn[0].rect.bottom - rec.drawn[0].rect.top;
    for (size_t i = 0; i < lines.size(); ++i) {
        const TDrawn& d = rec.drawn[i];
        EXPECT_EQ(d.text, lines[i]) << i;
        EXPECT_EQ(d.rect.left, left) << i;
        EXPECT_EQ(d.rect.right, right) << i;
        EXPECT_LE(d.rect.bottom, bottom) << i;
        if (i == 0 || d.page != rec.drawn[i - 1].page) {
            EXPECT_EQ(d.rect.top, top) << i;
            // A page ends only when the next line would pass the usable bottom.
            if (i > 0) {
                EXPECT_GT(rec.drawn[i - 1].rect.bottom + (d.rect.bottom - d.rect.top), bottom) << i;
            }
        } else {
            EXPECT_EQ(d.rect.top, rec.drawn[i - 1].rect.bottom) << i;
            EXPECT_EQ(d.page, rec.drawn[i - 1].page);
        }
    }
    EXPECT_GT(rec.drawn[100].rect.bottom - rec.drawn[100].rect.top, 2 * lineHeight);  // word-wrapped
    EXPECT_EQ(rec.drawn.back().page, rec.pages);
}

TEST_F(PrintTest, FailuresAreShownAndGiveFalse) {
    struct Case {
        const char* name;
        int startDoc, startPage, endDoc;
    } cases[] = {
        {"StartDoc", 1, 0, 0}, {"first StartPage", 0, 1, 0}, {"later StartPage", 0, 2, 0}, {"EndDoc", 0, 0, 1}};
    std::vector<std::wstring> lines;
    const std::wstring report = LongReport(lines);
    for (const Case& c : cases) {
        rec = TRecorder();
        rec.failStartDoc = c.startDoc;
        rec.failStartPage = c.startPage;
        rec.failEndDoc = c.endDoc;
        Messages.clear();
        EXPECT_FALSE(PrintBugReport(report, nullptr, nullptr)) << c.name;
        EXPECT_EQ(Messages.size(), 1u) << c.name;
    }
}

TEST_F(PrintTest, CancelAndBlockedGiveFalseQuietly) {
    rec.dialogOk = false;
    EXPECT_FALSE(PrintBugReport(L"a\r\nb", nullptr, nullptr));
    EXPECT_EQ(rec.dialogs, 1);
    EXPECT_TRUE(Messages.empty());
    EXPECT_EQ(rec.docs, 0);
    IsProcessBlockedProc = [](DWORD) { return true; };
    EXPECT_FALSE(PrintBugReport(L"a\r\nb", nullptr, nullptr));
    EXPECT_EQ(rec.dialogs, 1);  // no dialog while input is blocked
}

// No printer: the dialog gives false with the "no default printer" error (the system's own dialog shows a box of
// its own first, which is why it is not run here).
TEST_F(PrintTest, NoPrinterIsShown) {
    for (DWORD error : {DWORD(PDERR_NODEFAULTPRN), DWORD(PDERR_PRINTERNOTFOUND)}) {
        rec = TRecorder();
        rec.dialogOk = false;
        rec.error = error;
        Messages.clear();
        EXPECT_FALSE(PrintBugReport(L"a\r\nb", nullptr, nullptr));
        EXPECT_EQ(Messages.size(), 1u);
        EXPECT_EQ(rec.docs, 0);
    }
}

}  // namespace
