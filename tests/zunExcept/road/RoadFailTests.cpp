// Handlings that cannot go their normal way, in real processes of the fail demo: a fault while the faulting thread
// holds the process heap's lock ends the program with the fault's code instead of hanging, while a box that is up
// waits for the user; a pipeline that faults or raises saves its report as far as it was built and still ends a
// request that cannot continue; a second terminate waits for the first one's handling.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/gui/BoxDriver.h"
#include "tests/gui/EditorSession.h"
#include "tests/gui/GuiDriver.h"

namespace {

constexpr UINT WM_HEAP_FAULT_MAIN = WM_APP + 1;
constexpr UINT WM_HEAP_FAULT_WORKER = WM_APP + 2;
constexpr UINT WM_RAISE = WM_APP + 3;
constexpr UINT WM_FAULT = WM_APP + 4;
constexpr UINT WM_PING = WM_APP + 5;
constexpr DWORD AccessViolation = 0xC0000005;
constexpr DWORD EndLimitMs = 90000;  // catches a hang; a stalled handling ends after 30 s

// One run of the fail demo with its report file.
struct TDemo {
    std::string report;
    Gui::TProcess process;
    HWND main = nullptr;
    TDemo(const std::string& mode, const std::string& name)
        : report(Clean(Gui::WorkDir("road-fail") + "\\" + Gui::EntryName() + "-" + name + ".txt")),
          process(Gui::HereFile("RoadFailDemo.exe"), mode + " \"" + report + "\"") {}
    static std::string Clean(const std::string& file) {
        DeleteFileA(file.c_str());
        return file;
    }
    HWND Main() {
        if (!main)
            main = process.WaitForWindow("TRoadFailForm", 30000);
        return main;
    }
    bool Post(UINT message) { return Main() && PostMessageA(main, message, 0, 0); }
    bool Answers() const {
        DWORD_PTR answer = 0;
        return main && SendMessageTimeoutA(main, WM_PING, 0, 0, SMTO_ABORTIFHUNG, 5000, &answer) && answer == 4242;
    }
    std::string Report() const {
        const std::vector<uint8_t> bytes =
            Gui::FileExists(report) ? Gui::ReadFileBytes(report) : std::vector<uint8_t>{};
        return std::string(bytes.begin(), bytes.end());
    }
};

// The time from `start` until the process ends (at most `limitMs`), and its exit code then.
struct TEnd {
    DWORD ms;
    DWORD code;
};
TEnd EndOf(HANDLE process, DWORD start, DWORD limitMs) {
    const DWORD spent = GetTickCount() - start;
    const DWORD code = Gui::ExitCodeAfter(process, spent < limitMs ? limitMs - spent : 0);
    return {GetTickCount() - start, code};
}

// The faulting thread holds the heap's lock, which the handler thread needs: with no progress of the handling for
// 30 s, and no box up, the program ends with the fault's code (before, it hung for good). Beside them, a program
// whose box is up for longer waits for its user.
TEST(RoadFail, AFaultHoldingTheHeapLockEndsTheProgramWithItsCodeWhileAShownBoxWaits) {
    struct TCase {
        const char* name;
        UINT message;
    };
    const TCase cases[] = {{"heap-main", WM_HEAP_FAULT_MAIN}, {"heap-worker", WM_HEAP_FAULT_WORKER}};
    std::vector<std::unique_ptr<TDemo>> demos;
    for (const TCase& c : cases)
        demos.push_back(std::make_unique<TDemo>("heap", c.name));
    TDemo boxed("box", "box-up");
    ASSERT_NE(boxed.Main(), nullptr);
    for (auto& d : demos)
        ASSERT_NE(d->Main(), nullptr);
    const DWORD start = GetTickCount();
    for (size_t i = 0; i < demos.size(); ++i)
        ASSERT_TRUE(demos[i]->Post(cases[i].message));
    ASSERT_TRUE(boxed.Post(WM_RAISE));
    HWND box = boxed.process.WaitForWindow(Gui::ExceptBoxClass, 30000);
    ASSERT_NE(box, nullptr);
    for (size_t i = 0; i < demos.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        const TEnd end = EndOf(demos[i]->process.Handle(), start, EndLimitMs);
        EXPECT_EQ(end.code, AccessViolation) << "ended after " << end.ms << " ms";
        std::printf("%s: from the fault to the program's end %lu ms\n", cases[i].name,
                    static_cast<unsigned long>(end.ms));
    }
    // Past the stall bound with a margin: the box is still up and its program waits.
    while (GetTickCount() - start < 40000)
        Sleep(100);
    EXPECT_TRUE(boxed.process.Running());
    EXPECT_TRUE(IsWindow(box) && IsWindowVisible(box));
    Gui::PostClick(Gui::BoxButton(box, "close application"));
    EXPECT_EQ(Gui::ExitCodeAfter(boxed.process.Handle(), 15000), 1u);
}

// A stage of the pipeline faults or raises: the report is saved as far as it was built, naming the phase; a request
// that cannot continue ends the program with the close's code, one that can goes on.
TEST(RoadFail, AFailedHandlingSavesItsReportAndStillEndsARequestThatCannotContinue) {
    struct TCase {
        const char* mode;
        UINT message;    // 0: the demo raises at its start
        DWORD exitCode;  // STILL_ACTIVE: the program goes on
        const char* failure;
    };
    const TCase cases[] = {
        // The runtime's halt (cannot continue; its own end would be exit code 217), the show stage faults.
        {"halt-show-faults", 0, 1, "handling failed"},
        // An access violation with the system's fault report asked for (cannot continue; the window procedure's
        // boundary would return to the message loop), the automatic save raises.
        {"logo-save-raises", WM_FAULT, 1, "handling failed"},
        // An exception in a window handler (can continue), the show stage faults.
        {"window-show-faults", WM_RAISE, STILL_ACTIVE, "handling failed"},
    };
    std::vector<std::unique_ptr<TDemo>> demos;
    for (const TCase& c : cases)
        demos.push_back(std::make_unique<TDemo>(c.mode, c.mode));
    for (size_t i = 0; i < demos.size(); ++i) {
        if (cases[i].message) {
            ASSERT_TRUE(demos[i]->Post(cases[i].message)) << cases[i].mode;
        }
    }
    const DWORD start = GetTickCount();
    for (size_t i = 0; i < demos.size(); ++i) {
        const TCase& c = cases[i];
        TDemo& d = *demos[i];
        SCOPED_TRACE(c.mode);
        if (c.exitCode == STILL_ACTIVE) {
            EXPECT_TRUE(Gui::WaitUntil([&] { return !d.Report().empty(); }, 30000));
            EXPECT_TRUE(d.Answers()) << "the program goes on";
            PostMessageA(d.main, WM_CLOSE, 0, 0);
            EXPECT_EQ(Gui::ExitCodeAfter(d.process.Handle(), 15000), 0u);
        } else {
            EXPECT_EQ(EndOf(d.process.Handle(), start, EndLimitMs).code, c.exitCode);
        }
        const std::string report = d.Report();
        EXPECT_NE(report.find("exception class"), std::string::npos) << "no report saved";
        const size_t at = report.find(c.failure);
        if (at == std::string::npos) {
            ADD_FAILURE() << "no failed phase in the report: " << report.substr(0, 2000);
            continue;
        }
        const std::string line = report.substr(at, report.find("\r\n", at) - at);
        const bool faulted = std::string(c.mode).find("faults") != std::string::npos;
        EXPECT_NE(line.find(faulted ? ": fault at $" : ": exception in "), std::string::npos) << line;
        EXPECT_NE(line.find("post processing"), std::string::npos) << line;
    }
}

// Two threads terminate: the second waits while the first one's handling runs, which saves its report and closes the
// program (before, the second ended the process at once with code 3 and nothing was saved).
TEST(RoadFail, ASecondTerminateWaitsForTheFirstOnesHandling) {
    TDemo d("terminate-twice", "terminate-twice");
    const TEnd end = EndOf(d.process.Handle(), GetTickCount(), EndLimitMs);
    EXPECT_EQ(end.code, 1u);
    const std::string report = d.Report();
    EXPECT_NE(report.find("Abnormal program termination"), std::string::npos) << report.substr(0, 2000);
    EXPECT_EQ(report.find("handling failed"), std::string::npos);
}

}  // namespace
