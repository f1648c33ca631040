// End to end with the freeze demo (watcher at 1000 ms, pausing on): a blocked main thread brings frozen boxes at
// growing intervals; an exception's box holds the library's threads and the main thread until Continue, while a
// worker that never retrieves messages and one created by a DLL without the library run on, also when the
// exception comes while a DllMain pumps messages. The driver reads the demo's counters from its mapping.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>

#include "FreezeDemoShared.h"
#include "tests/gui/GuiDriver.h"

namespace {

constexpr char BoxClass[] = "zunExceptWndClass";
constexpr DWORD CTimeout = 1000;  // the demo's settings

std::string DemoPath(const char* name = "FreezeDemo.exe") {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path);
    return dir.substr(0, dir.find_last_of('\\') + 1) + name;
}

std::wstring ClipboardText() {
    std::wstring text;
    if (!OpenClipboard(nullptr))
        return text;
    if (HANDLE data = GetClipboardData(CF_UNICODETEXT)) {
        if (const auto* p = static_cast<const wchar_t*>(GlobalLock(data))) {
            text.assign(p, wcsnlen(p, GlobalSize(data) / sizeof(wchar_t)));
            GlobalUnlock(data);
        }
    }
    CloseClipboard();
    return text;
}

// The file's bytes, at most 1 MB; empty when it cannot be read.
std::string FileText(const std::string& path) {
    std::string text;
    HANDLE f = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    if (f == INVALID_HANDLE_VALUE)
        return text;
    char buffer[4096];
    DWORD got = 0;
    while (text.size() < (1u << 20) && ReadFile(f, buffer, sizeof buffer, &got, nullptr) && got)
        text.append(buffer, got);
    CloseHandle(f);
    return text;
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

// winedbg's backtraces of every thread of a process (what it waits for when it does not end), read within a limit.
std::string Backtraces(DWORD processId) {
    SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
    HANDLE read = nullptr;
    HANDLE write = nullptr;
    if (!CreatePipe(&read, &write, &inherit, 0))
        return "(no pipe)";
    SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = write;
    startup.hStdError = write;
    std::string commandLine = "winedbg --command \"bt all\" " + std::to_string(processId);
    PROCESS_INFORMATION info{};
    const bool started = CreateProcessA(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                        nullptr, &startup, &info);
    CloseHandle(write);
    std::string text;
    if (started) {
        CloseHandle(info.hThread);
        const DWORD start = GetTickCount();
        char buffer[4096];
        for (;;) {
            DWORD available = 0;
            if (!PeekNamedPipe(read, nullptr, 0, nullptr, &available, nullptr))
                break;  // winedbg has ended and its output is read
            DWORD got = 0;
            if (available && ReadFile(read, buffer, sizeof buffer, &got, nullptr))
                text.append(buffer, got);
            else if (GetTickCount() - start > 60000) {
                text += "\n(winedbg still running after 60 s)";
                TerminateProcess(info.hProcess, 1);
                break;
            } else
                Sleep(20);
        }
        CloseHandle(info.hProcess);
    } else {
        text = "(winedbg not started)";
    }
    CloseHandle(read);
    return text;
}

BOOL CALLBACK NoteVisibleWindow(HWND window, LPARAM out) {
    if (IsWindowVisible(window)) {
        char cls[64] = "";
        GetClassNameA(window, cls, sizeof cls);
        DWORD pid = 0;
        GetWindowThreadProcessId(window, &pid);
        *reinterpret_cast<std::string*>(out) +=
            "  process " + std::to_string(pid) + " " + cls + " \"" + Gui::WindowText(window) + "\"\n";
    }
    return TRUE;
}

// The visible top-level windows of every process (a crash dialog of the system's debugger among them).
std::string VisibleWindows() {
    std::string text;
    EnumWindows(&NoteVisibleWindow, reinterpret_cast<LPARAM>(&text));
    return text;
}

// Closes the main window and waits for the end: the exit code, or STILL_ACTIVE with every thread's stack reported.
DWORD ExitCode(const Gui::TProcess& demo, HWND main) {
    PostMessageA(main, WM_CLOSE, 0, 0);
    if (WaitForSingleObject(demo.Handle(), 15000) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "process " << demo.Id() << " still running 15 s after WM_CLOSE; visible windows:\n"
                      << VisibleWindows() << "its threads:\n"
                      << Backtraces(demo.Id());
        return STILL_ACTIVE;
    }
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

// A main thread that stops answering on its way out, before the library stops, brings a frozen box; once it comes
// as far as the library's shut-down, the watcher's stop closes that box and the handler thread ends by itself
// (never ended from outside inside the box, which could leave the heap locked for good), and the program ends.
// The rows: blocked after the message loop; and inside the C runtime's exit, which holds the runtime's exit lock
// while it runs the exit routines (the report made then is the program's first: nothing of its handling may wait
// for that lock). The end comes within a few seconds of the release, well before the shut-down's 15 s guard.
struct TWayOutCase {
    const char* name;
    UINT request;
};

const TWayOutCase WayOutCases[] = {
    {"after the message loop", WM_DEMO_BLOCK_EXIT},
    {"inside the exit routines", WM_DEMO_BLOCK_IN_EXIT},
};

TEST(FreezeDemo, AFrozenBoxOnTheWayOutClosesWithTheWatchersStopAndTheProgramEnds) {
    for (const TWayOutCase& c : WayOutCases) {
        SCOPED_TRACE(c.name);
        Gui::TProcess demo(DemoPath());
        HWND main = demo.WaitForWindow("TFreezeDemoForm");
        ASSERT_NE(main, nullptr);
        HANDLE map = OpenFileMappingW(FILE_MAP_READ, FALSE, FreezeDemoMappingName(demo.Id()).c_str());
        ASSERT_NE(map, nullptr);
        auto* counters = static_cast<const TFreezeDemoCounters*>(MapViewOfFile(map, FILE_MAP_READ, 0, 0, 0));
        ASSERT_NE(counters, nullptr);
        HANDLE release = CreateEventW(nullptr, FALSE, FALSE, FreezeDemoReleaseName(demo.Id()).c_str());
        ASSERT_NE(release, nullptr);
        PostMessageA(main, c.request, 30000, 0);
        ASSERT_TRUE(Gui::WaitUntil([&] { return counters->handlerTid != 0; }, 10000));
        HANDLE handler = OpenThread(SYNCHRONIZE | THREAD_QUERY_INFORMATION, FALSE, counters->handlerTid);
        ASSERT_NE(handler, nullptr);

        PostMessageA(main, WM_CLOSE, 0, 0);
        HWND box = demo.WaitForWindow(BoxClass, 10000);
        EXPECT_NE(box, nullptr) << "the frozen report's box";
        if (box) {
            EXPECT_NE(BoxText(box).find("The application seems to be frozen."), std::string::npos) << BoxText(box);
        }
        SetEvent(release);
        const DWORD released = GetTickCount();
        EXPECT_EQ(ExitCode(demo, main), 0u);
        EXPECT_LT(GetTickCount() - released, 14000u) << "the shut-down waited for the frozen report's guard";
        EXPECT_EQ(WaitForSingleObject(handler, 5000), WAIT_OBJECT_0);
        DWORD code = STILL_ACTIVE;
        EXPECT_TRUE(GetExitCodeThread(handler, &code));
        EXPECT_EQ(code, 0u) << "the handler thread ended by itself, not terminated";
        CloseHandle(handler);
        CloseHandle(release);
        UnmapViewOfFile(counters);
        CloseHandle(map);
    }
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

namespace {

// Pausing and the automatic save and copy on: an exception comes while an edit control of the main thread owns the
// clipboard. Emptying the clipboard asks its owner to let it go, which a parked main thread never answers; the copy
// is made once the threads are released. Without a box, the automatic actions end within seconds; with the box, it
// shows and Continue ends them. Then the clipboard holds the report, the report is saved, and the main thread
// answers again.
TEST(PauseClipDemo, AnExceptionWhileAMainThreadControlOwnsTheClipboardEndsWithTheReportCopiedAndSaved) {
    const struct {
        const char* demo;
        const char* report;
        bool box;
    } cases[] = {
        {"PauseClipDemo.exe", "PauseClipDemo-report.txt", false},
        {"PauseClipBoxDemo.exe", "PauseClipBoxDemo-report.txt", true},
    };
    const wchar_t* const message = L"Range check error with the clipboard owned here";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.demo);
        const std::string report = DemoPath(c.report);
        DeleteFileA(report.c_str());
        Gui::TProcess demo(DemoPath(c.demo));
        HWND main = demo.WaitForWindow("TFreezeDemoForm");
        ASSERT_NE(main, nullptr);
        ASSERT_TRUE(Answers(main, 5000));
        const DWORD start = GetTickCount();
        PostMessageA(main, WM_DEMO_COPY_RAISE, 0, 0);
        if (c.box) {
            HWND box = demo.WaitForWindow(BoxClass, 30000);
            ASSERT_NE(box, nullptr);
            std::printf("%s: the box after %lu ms\n", c.demo, static_cast<unsigned long>(GetTickCount() - start));
            ContinueBox(box);
        }
        const bool copied =
            Gui::WaitUntil([&] { return ClipboardText().find(message) != std::wstring::npos; }, 30000);
        EXPECT_TRUE(copied) << "visible windows:\n" << VisibleWindows() << "its threads:\n" << Backtraces(demo.Id());
        std::printf("%s: the report on the clipboard after %lu ms\n", c.demo,
                    static_cast<unsigned long>(GetTickCount() - start));
        EXPECT_TRUE(Answers(main, 10000)) << "the main thread is released";
        EXPECT_NE(FileText(report).find("Range check error with the clipboard owned here"), std::string::npos);
        EXPECT_EQ(ExitCode(demo, main), 0u);
        DeleteFileA(report.c_str());
    }
}

}  // namespace
