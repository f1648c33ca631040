// End to end with the freeze demo (watcher at 1000 ms, pausing on): a blocked main thread brings frozen boxes at
// growing intervals; an exception's box holds the library's threads and the main thread until Continue, while a
// worker that never retrieves messages and one created by a DLL without the library run on, also when the
// exception comes while a DllMain pumps messages. The driver reads the demo's counters from its mapping.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "FreezeDemoShared.h"
#include "tests/gui/GuiDriver.h"

namespace {

constexpr char BoxClass[] = "zunExceptWndClass";
constexpr DWORD CTimeout = 1000;  // the demo's settings

std::string DemoPath() {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path);
    return dir.substr(0, dir.find_last_of('\\') + 1) + "FreezeDemo.exe";
}

std::string BoxText(HWND box) {
    return Gui::WindowText(FindWindowExA(box, nullptr, "Static", nullptr));
}

bool Answers(HWND window, DWORD limitMs) {
    DWORD_PTR answer = 0;
    return SendMessageTimeoutA(window, WM_DEMO_PING, 0, 0, SMTO_NORMAL, limitMs, &answer) &&
           static_cast<LRESULT>(answer) == CDemoPingAnswer;
}

// Continue (the box's close with no focused button), then waits until the box is gone; its tick count.
DWORD ContinueBox(HWND box) {
    PostMessageA(box, WM_CLOSE, 0, 0);
    EXPECT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }, 15000));
    return GetTickCount();
}

DWORD ExitCode(const Gui::TProcess& demo, HWND main) {
    PostMessageA(main, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(demo.Handle(), 15000) != WAIT_OBJECT_0)
        return STILL_ACTIVE;
    DWORD code = STILL_ACTIVE;
    GetExitCodeProcess(demo.Handle(), &code);
    return code;
}

TEST(FreezeDemo, ABlockedMainThreadShowsFrozenBoxesAfter1sThen1_5sThen2_25sAndAnAnswerStartsOver) {
    Gui::TProcess demo(DemoPath());
    HWND main = demo.WaitForWindow("TFreezeDemoForm");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(Answers(main, 5000));
    HANDLE release = CreateEventW(nullptr, FALSE, FALSE, FreezeDemoReleaseName(demo.Id()).c_str());
    ASSERT_NE(release, nullptr);
    PostMessageA(main, WM_DEMO_BLOCK, 30000, 0);
    DWORD since = GetTickCount();
    for (DWORD interval : {CTimeout / 10, CTimeout * 3 / 20, CTimeout * 9 / 40}) {
        HWND box = demo.WaitForWindow(BoxClass, 8000);
        ASSERT_NE(box, nullptr) << interval;
        const DWORD took = GetTickCount() - since;
        EXPECT_GE(took, 9 * interval) << interval;
        EXPECT_LT(took, 10 * interval + 2500) << interval;
        EXPECT_NE(BoxText(box).find("The application seems to be frozen."), std::string::npos) << BoxText(box);
        if (interval == CTimeout / 10) {
            EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath("freeze-box.bmp"), box));
        }
        since = ContinueBox(box);
    }
    SetEvent(release);
    ASSERT_TRUE(Answers(main, 5000));
    Sleep(300);  // answered pings: back to the first interval
    PostMessageA(main, WM_DEMO_BLOCK, 30000, 0);
    since = GetTickCount();
    HWND box = demo.WaitForWindow(BoxClass, 8000);
    ASSERT_NE(box, nullptr);
    EXPECT_LT(GetTickCount() - since, 10 * CTimeout / 10 + 1500);
    ContinueBox(box);
    SetEvent(release);
    CloseHandle(release);
    EXPECT_EQ(ExitCode(demo, main), 0u);
}

// The frozen box tells the watcher about itself: once the main thread answers again, the box closes by itself,
// no button pressed.
TEST(FreezeDemo, AFrozenBoxClosesItselfOnceTheMainThreadAnswersAgain) {
    Gui::TProcess demo(DemoPath());
    HWND main = demo.WaitForWindow("TFreezeDemoForm");
    ASSERT_NE(main, nullptr);
    ASSERT_TRUE(Answers(main, 5000));
    HANDLE release = CreateEventW(nullptr, FALSE, FALSE, FreezeDemoReleaseName(demo.Id()).c_str());
    ASSERT_NE(release, nullptr);
    PostMessageA(main, WM_DEMO_BLOCK, 30000, 0);
    HWND box = demo.WaitForWindow(BoxClass, 8000);
    ASSERT_NE(box, nullptr);
    EXPECT_NE(BoxText(box).find("The application seems to be frozen."), std::string::npos) << BoxText(box);
    Sleep(300);
    EXPECT_TRUE(IsWindow(box)) << "up while the main thread is blocked";
    SetEvent(release);
    EXPECT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }, 15000)) << "the answer closes the box";
    EXPECT_TRUE(Answers(main, 5000));
    CloseHandle(release);
    EXPECT_EQ(ExitCode(demo, main), 0u);
}

// The rows: an exception of the main thread's window handler; and a worker's exception, during whose handling the
// main thread loads a DLL whose DllMain pumps messages for 2 s under the loader lock: the poke to hold the main
// thread comes inside that DllMain, which must not park it (the box waits for the loader lock), and all is over
// within 10 s. In both, the main thread and the program's PeekMessage worker are held until Continue, while a
// worker that never retrieves messages and a PeekMessage worker that a DLL without the library created run on,
// and nothing is suspended by the system. The demo's workers are entered in the thread list by the hooks alone.
struct TBoxCase {
    const char* name;
    UINT request;
    bool loads;  // the request loads the pumping DLL
};

const TBoxCase BoxCases[] = {
    {"raise in the main thread", WM_DEMO_RAISE, false},
    {"a worker raises and a DllMain pumps under the loader lock", WM_DEMO_LOAD_PUMPING, true},
};

TEST(FreezeDemo, AnExceptionsBoxHoldsTheLibraryThreadsAndTheMainThreadUntilContinue) {
    for (const TBoxCase& c : BoxCases) {
        SCOPED_TRACE(c.name);
        Gui::TProcess demo(DemoPath());
        HWND main = demo.WaitForWindow("TFreezeDemoForm");
        ASSERT_NE(main, nullptr);
        PostMessageA(main, WM_DEMO_START, 0, 0);
        ASSERT_TRUE(Answers(main, 5000));
        HANDLE map = OpenFileMappingW(FILE_MAP_READ, FALSE, FreezeDemoMappingName(demo.Id()).c_str());
        ASSERT_NE(map, nullptr);
        auto* counters = static_cast<const TFreezeDemoCounters*>(MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0));
        ASSERT_NE(counters, nullptr);
        // Rounds made by each counter while those given a goal make that many (each within a limit wide enough to
        // mean a hang); the others are read over the same stretch.
        auto progressWhile = [&](const TFreezeDemoCounters& goal) {
            const TFreezeDemoCounters before = *counters;
            auto made = [&] {
                TFreezeDemoCounters p{};
                p.mainRounds = counters->mainRounds - before.mainRounds;
                p.workerRounds = counters->workerRounds - before.workerRounds;
                p.busyRounds = counters->busyRounds - before.busyRounds;
                p.dllWorkerRounds = counters->dllWorkerRounds - before.dllWorkerRounds;
                return p;
            };
            Gui::WaitUntil(
                [&] {
                    const TFreezeDemoCounters p = made();
                    return p.mainRounds >= goal.mainRounds && p.workerRounds >= goal.workerRounds &&
                           p.busyRounds >= goal.busyRounds && p.dllWorkerRounds >= goal.dllWorkerRounds;
                },
                10000);
            return made();
        };
        TFreezeDemoCounters running{};
        running.mainRounds = 6;
        running.workerRounds = 21;
        running.dllWorkerRounds = 21;
        TFreezeDemoCounters p = progressWhile(running);
        EXPECT_GT(p.mainRounds, 5);
        EXPECT_GT(p.workerRounds, 20);
        EXPECT_GT(p.dllWorkerRounds, 20);
        ASSERT_NE(counters->dllWorkerTid, 0u);

        const DWORD requested = GetTickCount();
        PostMessageA(main, c.request, 0, 0);
        HWND box = demo.WaitForWindow(BoxClass, 10000);
        ASSERT_NE(box, nullptr);
        const DWORD toBox = GetTickCount() - requested;
        EXPECT_NE(BoxText(box).find("An error occurred"), std::string::npos) << BoxText(box);
        if (c.loads) {
            // A loading thread is never parked: its DllMain ends while the box is still up.
            EXPECT_TRUE(Gui::WaitUntil([&] { return counters->loaderPhase == 2; }, 5000));
            EXPECT_TRUE(IsWindow(box));
            EXPECT_GT(counters->loaderRounds, 10);
        }
        TFreezeDemoCounters others{};
        others.busyRounds = 21;
        others.dllWorkerRounds = 21;
        progressWhile(others);  // time for the held threads to reach their message calls
        p = progressWhile(others);
        EXPECT_LE(p.mainRounds, 1) << "the main thread is held";
        EXPECT_LE(p.workerRounds, 1) << "the PeekMessage worker is held";
        EXPECT_GT(p.busyRounds, 20) << "a worker that never retrieves messages runs on";
        EXPECT_GT(p.dllWorkerRounds, 20) << "a worker that a DLL without the library created runs on";
        // Held in their message calls, not suspended. The report's completion suspends each thread for a moment
        // to read its stack: a thread left suspended never shows a count of 0, one read just then does soon.
        for (DWORD tid : {counters->workerTid, counters->busyTid, counters->dllWorkerTid}) {
            HANDLE t = OpenThread(THREAD_SUSPEND_RESUME, FALSE, tid);
            ASSERT_NE(t, nullptr);
            DWORD previous = 0;
            EXPECT_TRUE(Gui::WaitUntil(
                [&] {
                    previous = SuspendThread(t);
                    ResumeThread(t);
                    return previous == 0;
                },
                5000))
                << "suspend count " << previous;
            CloseHandle(t);
        }
        // Twice the freeze timeout with the main thread held: no frozen box joins this one.
        Sleep(2 * CTimeout + 500);
        EXPECT_EQ(demo.Windows(BoxClass).size(), 1u);

        const DWORD continued = GetTickCount();
        ContinueBox(box);
        EXPECT_TRUE(Answers(main, 5000));
        // Up to the box and from Continue to an answering main thread (the driver's own waits left out).
        EXPECT_LT(toBox + (GetTickCount() - continued), 10000u);
        p = progressWhile(running);
        EXPECT_GT(p.mainRounds, 5);
        EXPECT_GT(p.workerRounds, 20);
        EXPECT_GT(p.dllWorkerRounds, 20);
        EXPECT_TRUE(demo.Windows(BoxClass).empty());
        UnmapViewOfFile(counters);
        CloseHandle(map);
        EXPECT_EQ(ExitCode(demo, main), 0u);
    }
}

}  // namespace
