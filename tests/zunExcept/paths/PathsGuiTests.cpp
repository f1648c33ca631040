// End to end over the remaining exception paths: the demo program raises where its argument says; each case
// finds the box by class, reads the logging handler's lines (source, canContinue, the handling thread) and the
// report, presses Continue or Close and checks how the program goes on or ends.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "tests/gui/BoxDriver.h"
#include "tests/gui/EditorSession.h"
#include "tests/gui/GuiDriver.h"
#include "zunExcept/core/zunExceptTypes.h"

namespace {

constexpr UINT WM_PING = WM_APP + 4;
constexpr UINT WM_RAISE_SYNC = WM_APP + 20;
constexpr UINT WM_RAISE_STACK_OVERFLOW = WM_APP + 22;
constexpr UINT WM_RAISE_NESTED = WM_APP + 23;
constexpr UINT WM_RAISE_BAD_ALLOC = WM_APP + 24;
constexpr UINT WM_FAULT_FAILED_ALLOC = WM_APP + 25;
constexpr UINT WM_RELEASE_ADDRESS_SPACE = WM_APP + 26;
constexpr DWORD BoxLimitMs = 30000;  // a report under memory exhaustion takes its time

std::string ReadText(const std::string& path) {
    const std::vector<uint8_t> bytes = Gui::ReadFileBytes(path);
    return std::string(bytes.begin(), bytes.end());
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find("\r\n", start);
        if (end == std::string::npos)
            end = text.size();
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

// One run of the demo: its log, and its process.
struct TRun {
    std::string log;
    Gui::TProcess demo;
    HWND main = nullptr;
    TRun(const std::string& name, const std::string& mode)
        : log(Clean(Gui::WorkDir("paths") + "\\" + name + ".log")),
          demo(Gui::HereFile("PathsDemo.exe"), mode + " " + log) {}
    static std::string Clean(const std::string& log) {
        DeleteFileA(log.c_str());
        for (int i = 1; i <= 3; ++i)
            DeleteFileA((log + "." + std::to_string(i) + ".txt").c_str());
        return log;
    }
    std::vector<std::string> LogLines() const { return Lines(ReadText(log)); }
    std::vector<std::string> Exceptions() const {
        std::vector<std::string> found;
        for (const std::string& line : LogLines())
            if (line.rfind("exception ", 0) == 0)
                found.push_back(line);
        return found;
    }
    std::string Report(int n) const { return ReadText(log + "." + std::to_string(n) + ".txt"); }
    bool Answers() const {
        DWORD_PTR answer = 0;
        return main && SendMessageTimeoutA(main, WM_PING, 0, 0, SMTO_ABORTIFHUNG, 2000, &answer) && answer == 4242;
    }
    // Shows the box for the exception raised by `message` (or at start) and checks its logged line.
    HWND RaiseAndCheck(UINT message, const char* text, int source, bool canContinue, size_t nth) {
        if (message) {
            main = demo.WaitForWindow("TPathsDemoForm");
            if (!main)
                return nullptr;
            PostMessageA(main, message, 0, 0);
        }
        HWND box = demo.WaitForWindow(Gui::ExceptBoxClass, BoxLimitMs);
        if (!box)
            return nullptr;
        EXPECT_NE(Gui::BoxText(box).find(text), std::string::npos) << Gui::BoxText(box);
        const std::vector<std::string> seen = Exceptions();
        EXPECT_EQ(seen.size(), nth) << ReadText(log);
        if (seen.size() >= nth) {
            const std::string& line = seen[nth - 1];
            EXPECT_NE(line.find("source=" + std::to_string(source) + " "), std::string::npos) << line;
            EXPECT_NE(line.find(canContinue ? "canContinue=1" : "canContinue=0"), std::string::npos) << line;
            EXPECT_NE(line.find("onHandlerThread=1"), std::string::npos) << line;
            EXPECT_NE(line.find("reserve=0"), std::string::npos) << "the out-of-memory reserve is let go: " << line;
        }
        EXPECT_GT(Report(static_cast<int>(nth)).size(), 1000u) << "the report was built";
        // Continue works only where the program can go on.
        HWND cont = Gui::BoxButton(box, "continue application");
        EXPECT_EQ(cont && IsWindowEnabled(cont), canContinue);
        return box;
    }
    bool Press(HWND box, const char* caption) {
        HWND button = Gui::BoxButton(box, caption);
        if (!button)
            return false;
        Gui::PostClick(button);
        return Gui::WaitUntil([&] { return !IsWindow(box); }, 15000);
    }
};

// The screen's pixels inside `window`: how many distinct colours (up to 64), and whether its most frequent colour
// is pure black, the colour of a window that was never painted.
struct TPixels {
    int colours = 0;
    bool mostlyBlack = true;
};

TPixels PixelsOf(HWND window) {
    TPixels result;
    RECT r{};
    if (!GetWindowRect(window, &r) || r.right <= r.left || r.bottom <= r.top)
        return result;
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (dib && bits) {
        HGDIOBJ old = SelectObject(mem, dib);
        BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
        GdiFlush();
        std::vector<std::pair<uint32_t, int>> seen;  // colour, count
        const auto* px = static_cast<const uint32_t*>(bits);
        for (int i = 0; i < w * h; ++i) {
            const uint32_t c = px[i] & 0xFFFFFF;
            auto it = std::find_if(seen.begin(), seen.end(), [c](const auto& e) { return e.first == c; });
            if (it != seen.end())
                ++it->second;
            else if (seen.size() < 64)
                seen.emplace_back(c, 1);
        }
        const auto top = std::max_element(seen.begin(), seen.end(),
                                          [](const auto& a, const auto& b) { return a.second < b.second; });
        result = {static_cast<int>(seen.size()), top == seen.end() || top->first == 0};
        SelectObject(mem, old);
        DeleteObject(dib);
    }
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return result;
}

// The box as the user sees it: each of its labels and buttons painted, more than one colour and not mostly black.
void ExpectPainted(HWND box) {
    std::vector<HWND> parts = Gui::Children(box, "Static");
    for (HWND b : Gui::Children(box, "Button"))
        parts.push_back(b);
    ASSERT_FALSE(parts.empty());
    for (HWND part : parts)
        EXPECT_TRUE(Gui::WaitUntil([&] {
            const TPixels p = PixelsOf(part);
            return p.colours > 1 && !p.mostlyBlack;
        })) << "not painted: \""
            << Gui::WindowText(part) << "\"";
}

struct TPathCase {
    const char* name;
    const char* mode;
    UINT message;  // 0: the demo raises by itself
    const char* text;
    int source;
    bool canContinue;
    DWORD exitCode;  // after Continue (or Close where the program cannot go on); STILL_ACTIVE: it goes on
    std::function<void(TRun&)> more;
    bool painted = true;  // false: the box is not checked for paint (see the out-of-memory cases)
};

void RunPath(const TPathCase& c) {
    SCOPED_TRACE(c.name);
    TRun run(c.name, c.mode);
    HWND box = run.RaiseAndCheck(c.message, c.text, c.source, c.canContinue, 1);
    ASSERT_NE(box, nullptr) << ReadText(run.log);
    EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath(std::string("paths-") + c.name + ".bmp"), box));
    if (c.painted)
        ExpectPainted(box);
    if (c.message) {
        EXPECT_TRUE(run.Answers()) << "the main window answers while the box is up";
    }
    ASSERT_TRUE(run.Press(box, c.canContinue ? "continue application" : "close application"));
    if (c.more)
        c.more(run);
    if (c.exitCode == STILL_ACTIVE) {
        EXPECT_TRUE(run.Answers()) << "the program goes on";
        PostMessageA(run.main, WM_CLOSE, 0, 0);
        EXPECT_EQ(Gui::ExitCodeAfter(run.demo.Handle(), 15000), 0u);
    } else {
        EXPECT_EQ(Gui::ExitCodeAfter(run.demo.Handle(), 15000), c.exitCode);
    }
}

TEST(Paths, EachPathReachesTheBoxWithItsSourceAndCanContinue) {
    const TPathCase cases[] = {
        {"unit-after", "unit-after", 0, "Convert error in a unit entry", esSysUtilsShowException, true, 1,
         [](TRun& run) {
             Gui::ExitCodeAfter(run.demo.Handle(), 15000);
             const std::vector<std::string> lines = run.LogLines();
             const std::vector<std::string> units = {"init PathsLog", "init PathsSecond", "final PathsSecond",
                                                     "final PathsLog"};
             std::vector<std::string> seen;
             for (const std::string& line : lines)
                 if (line.rfind("init ", 0) == 0 || line.rfind("final ", 0) == 0)
                     seen.push_back(line);
             EXPECT_EQ(seen, units) << "finalised in reverse after the failed entry";
         }},
        {"halt", "halt", 0, "Runtime error 217", esRuntimeError, false, 1, nullptr},
        {"winmain-fault", "winmain-fault", 0, "Access violation", esExceptProc, false, 1, nullptr},
        {"synchronize", "window", WM_RAISE_SYNC, "Convert error in a synchronised method", esTThreadSynchronize, true,
         STILL_ACTIVE,
         [](TRun& run) {
             EXPECT_TRUE(Gui::WaitUntil(
                 [&] {
                     for (const std::string& line : run.LogLines())
                         if (line == "synchronize returned")
                             return true;
                     return false;
                 },
                 10000))
                 << "Synchronize returned normally in the thread";
             EXPECT_EQ(run.Exceptions().size(), 1u) << "not re-raised in the thread";
         }},
    };
    for (const TPathCase& c : cases)
        RunPath(c);
}

TEST(Paths, AThrowInAUnitEntryBeforeTheLibrarysShowsTheLayersOwnBox) {
    TRun run("unit-before", "unit-before");
    HWND notice = run.demo.WaitForWindow("#32770", 15000);
    ASSERT_NE(notice, nullptr);
    bool shown = false;
    for (HWND s : Gui::Children(notice, "Static"))
        shown = shown || Gui::WindowText(s).find("Convert error in a unit entry") != std::string::npos;
    EXPECT_TRUE(shown);
    EXPECT_TRUE(run.demo.Windows(Gui::ExceptBoxClass).empty());
    PostMessageA(notice, WM_COMMAND, IDOK, 0);
    EXPECT_EQ(Gui::ExitCodeAfter(run.demo.Handle(), 15000), 1u);
    EXPECT_TRUE(run.Exceptions().empty()) << "the library was not up";
}

TEST(Paths, HardKindsReachTheBoxWithAReportAndTheProgramGoesOn) {
    const TPathCase cases[] = {
        {"stack-overflow", "window", WM_RAISE_STACK_OVERFLOW, "Stack overflow", esApplicationHandleException, true,
         STILL_ACTIVE,
         [](TRun& run) {
             EXPECT_NE(run.Report(1).find("Exhaustion::Recurse(int)"), std::string::npos)
                 << "the raising thread's stack, walked from the handler thread";
             // The guard page is back: a second overflow is caught as well.
             HWND again =
                 run.RaiseAndCheck(WM_RAISE_STACK_OVERFLOW, "Stack overflow", esApplicationHandleException, true, 2);
             ASSERT_NE(again, nullptr);
             ASSERT_TRUE(run.Press(again, "continue application"));
         }},
        {"nested", "window", WM_RAISE_NESTED, "Convert error raised in the handler of the first",
         esApplicationHandleException, true, STILL_ACTIVE,
         [](TRun& run) {
             const std::string report = run.Report(1);
             const size_t outer = report.find("Convert error raised in the handler of the first");
             const size_t inner =
                 report.find(", inner exception level 1:\r\n>> ERangeError, Range check error, the first");
             EXPECT_NE(outer, std::string::npos);
             EXPECT_NE(inner, std::string::npos) << "the first is reported with the second";
             EXPECT_LT(outer, inner) << "the second first, then the one it replaced";
             // The first's stack as it was at its raise, not the frames that later took its place.
             const std::string innerStack = report.substr(inner, report.find("modules:", inner) - inner);
             EXPECT_NE(innerStack.find("TPathsDemoForm::OnMessage"), std::string::npos) << innerStack;
             EXPECT_EQ(innerStack.find("HandleAppException"), std::string::npos) << innerStack;
         }},
        // With the address space exhausted, Wine's own side of the process (the display connection, the window
        // surfaces) allocates in the same space as the handling, in the room the released reserve gives back; the
        // box is painted only when that room is left over (see OutOfMemoryPaint.cpp), so it is not checked here.
        {"bad-alloc", "window", WM_RAISE_BAD_ALLOC, "bad_alloc", esApplicationHandleException, true, STILL_ACTIVE,
         [](TRun& run) { PostMessageA(run.main, WM_RELEASE_ADDRESS_SPACE, 0, 0); }, false},
        {"failed-alloc", "window", WM_FAULT_FAILED_ALLOC, "Access violation", esApplicationHandleException, true,
         STILL_ACTIVE,
         [](TRun& run) {
             PostMessageA(run.main, WM_RELEASE_ADDRESS_SPACE, 0, 0);
             bool failed = false;
             for (const std::string& line : run.LogLines())
                 failed = failed || line == "allocation failed";
             EXPECT_TRUE(failed) << "the allocation failed before the fault";
         },
         false},
    };
    for (const TPathCase& c : cases)
        RunPath(c);
}

}  // namespace
