// End to end: the demo program raises in a window handler, a timer and a worker thread; each exception
// shows the exception box (found by class name), the program's window keeps answering, a second exception
// waits for the first box, and the box's buttons continue, close (exit code 1), send through the mail client's
// doubles or press themselves.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "MainFormIds.h"
#include "tests/gui/BoxDriver.h"
#include "tests/gui/EditorSession.h"
#include "tests/gui/GuiDriver.h"

namespace {

constexpr UINT WM_RAISE_HANDLER = WM_APP + 1;
constexpr UINT WM_RAISE_TIMER = WM_APP + 2;
constexpr UINT WM_RAISE_THREAD = WM_APP + 3;
constexpr UINT WM_PING = WM_APP + 4;
constexpr UINT WM_RAISE_NOEXCEPT = WM_APP + 5;
constexpr UINT WM_RAISE_VECTOR_AT = WM_APP + 6;
constexpr UINT WM_FAULT_PLAIN_THREAD = WM_APP + 7;
constexpr UINT WM_PLAIN_THREAD_ENDED = WM_APP + 8;
constexpr UINT WM_RAISE_BLOCKED = WM_APP + 9;
constexpr UINT WM_SYNC_DONE = WM_APP + 10;
constexpr UINT WM_RAISE_IN_DESTROY = WM_APP + 11;
constexpr const char* BoxClass = Gui::ExceptBoxClass;

using Gui::BoxButton;
using Gui::BoxText;
using Gui::Children;
using Gui::ClipboardText;
using Gui::HereFile;
using Gui::PressCtrlC;

bool Answers(HWND window) {
    DWORD_PTR answer = 0;
    return SendMessageTimeoutA(window, WM_PING, 0, 0, SMTO_ABORTIFHUNG, 1000, &answer) && answer == 4242;
}

DWORD ExitCodeAfter(const Gui::TProcess& process, DWORD limitMs) {
    return Gui::ExitCodeAfter(process.Handle(), limitMs);
}

// Posts a raising request to the demo's window and waits for the box, which must show `text`; null without a box.
HWND RaiseForBox(const Gui::TProcess& demo, HWND main, UINT request, const char* text) {
    PostMessageA(main, request, 0, 0);
    HWND box = demo.WaitForWindow(BoxClass);
    if (box) {
        EXPECT_NE(BoxText(box).find(text), std::string::npos) << BoxText(box);
    }
    return box;
}

// Ends the demo through its window and returns the exit code (0 when it ended normally).
DWORD CloseDemo(const Gui::TProcess& process, HWND main) {
    PostMessageA(main, WM_CLOSE, 0, 0);
    return ExitCodeAfter(process, 15000);
}

TEST(RoadDemo, WindowHandlerAndTimerExceptionsShowBoxesOneAfterTheOtherAndContinueReturns) {
    Gui::TProcess demo(HereFile("RoadDemo.exe"));
    HWND main = demo.WaitForWindow("TRoadDemoForm");
    ASSERT_NE(main, nullptr);
    HWND box = RaiseForBox(demo, main, WM_RAISE_HANDLER, "Range check error in a window handler");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(Answers(main)) << "the main window answers while the box is up";
    EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath("road-box-handler.bmp"), box));

    // A second exception (timer) waits until the first box is closed.
    PostMessageA(main, WM_RAISE_TIMER, 0, 0);
    Sleep(500);
    EXPECT_EQ(demo.Windows(BoxClass).size(), 1u);
    EXPECT_NE(BoxText(box).find("window handler"), std::string::npos);
    HWND cont = BoxButton(box, "continue application");
    ASSERT_NE(cont, nullptr);
    Gui::PostClick(cont);
    ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }, 15000));
    HWND second = demo.WaitForWindow(BoxClass);
    ASSERT_NE(second, nullptr);
    EXPECT_NE(BoxText(second).find("Integer overflow in a timer handler"), std::string::npos) << BoxText(second);
    EXPECT_TRUE(Answers(main));
    Gui::PostClick(BoxButton(second, "continue application"));
    ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(second); }, 15000));
    EXPECT_TRUE(Answers(main)) << "the editor goes on after Continue";
    EXPECT_EQ(CloseDemo(demo, main), 0u);
}

TEST(RoadDemo, WorkerThreadExceptionShowsTheBoxAndCloseEndsWithExitCode1) {
    Gui::TProcess demo(HereFile("RoadDemo.exe"));
    HWND main = demo.WaitForWindow("TRoadDemoForm");
    ASSERT_NE(main, nullptr);
    HWND box = RaiseForBox(demo, main, WM_RAISE_THREAD, "Range check error on a worker thread");
    ASSERT_NE(box, nullptr);
    EXPECT_TRUE(Answers(main));

    // Restart is pressed in the paths demo's box (ZunPathsGuiTests): here the button is only there.
    EXPECT_NE(BoxButton(box, "restart application"), nullptr);

    Gui::PostClick(BoxButton(box, "close application"));
    EXPECT_EQ(ExitCodeAfter(demo, 15000), 1u);
}

TEST(RoadDemo, AFaultOnAPlainThreadIsReportedAndEndsOnlyThatThread) {
    struct Case {
        const char* name;
        WPARAM unhooked;  // 0: CreateThread (the library's thread frame), 1: the system's native routine (the filter)
        DWORD exitCode;
        const char* why;
    } cases[] = {
        {"CreateThread", 0, 1, "the frame ends a thread whose routine raised with code 1"},
        {"without our frames", 1, 0, "the filter ends the thread through ExitThread(0)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Gui::TProcess demo(HereFile("RoadDemo.exe"));
        HWND main = demo.WaitForWindow("TRoadDemoForm");
        ASSERT_NE(main, nullptr);
        PostMessageA(main, WM_FAULT_PLAIN_THREAD, c.unhooked, 0);
        HWND box = demo.WaitForWindow(BoxClass);
        ASSERT_NE(box, nullptr);
        EXPECT_NE(BoxText(box).find("Access violation"), std::string::npos) << BoxText(box);
        HWND cont = BoxButton(box, "continue application");
        ASSERT_NE(cont, nullptr) << "off the main thread the program can go on";
        Gui::PostClick(cont);
        ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }, 15000));
        EXPECT_TRUE(Answers(main)) << "only the faulting thread ended";
        DWORD_PTR ended = 1;
        EXPECT_TRUE(Gui::WaitUntil(
            [&] {
                return SendMessageTimeoutA(main, WM_PLAIN_THREAD_ENDED, 0, 0, SMTO_ABORTIFHUNG, 1000, &ended) &&
                       static_cast<LRESULT>(ended) != -1;
            },
            10000));
        EXPECT_EQ(ended, c.exitCode) << c.why;
        EXPECT_EQ(CloseDemo(demo, main), 0u) << "the shut-down undoes the patches cleanly";
    }
}

TEST(RoadDemo, VectorAtOutOfRangeShowsItsText) {
    Gui::TProcess demo(HereFile("RoadDemo.exe"));
    HWND main = demo.WaitForWindow("TRoadDemoForm");
    ASSERT_NE(main, nullptr);
    HWND box = RaiseForBox(demo, main, WM_RAISE_VECTOR_AT, "_M_range_check");
    ASSERT_NE(box, nullptr);
    Gui::PostClick(BoxButton(box, "continue application"));
    ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }, 15000));
    EXPECT_EQ(CloseDemo(demo, main), 0u);
}

TEST(RoadDemo, AnExceptionOutOfANoexceptFunctionIsAnAbnormalTermination) {
    Gui::TProcess demo(HereFile("RoadDemo.exe"));
    HWND main = demo.WaitForWindow("TRoadDemoForm");
    ASSERT_NE(main, nullptr);
    HWND box = RaiseForBox(demo, main, WM_RAISE_NOEXCEPT, "Abnormal program termination");
    ASSERT_NE(box, nullptr);
    HWND close = BoxButton(box, "close application");
    ASSERT_NE(close, nullptr);
    Gui::PostClick(close);
    const DWORD code = ExitCodeAfter(demo, 15000);
    EXPECT_NE(code, STILL_ACTIVE);
    EXPECT_NE(code, 0u);
}

// The first visible top-level window of the process with the class, or null.
HWND VisibleWindowOf(DWORD pid, const char* className) {
    struct TFind {
        DWORD pid;
        const char* className;
        HWND found;
    } find{pid, className, nullptr};
    EnumWindows(
        [](HWND w, LPARAM p) WINAPI -> BOOL {
            auto* f = reinterpret_cast<TFind*>(p);
            DWORD owner = 0;
            GetWindowThreadProcessId(w, &owner);
            char cls[64] = {};
            GetClassNameA(w, cls, sizeof cls);
            if (owner == f->pid && lstrcmpA(cls, f->className) == 0 && IsWindowVisible(w)) {
                f->found = w;
                return FALSE;
            }
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&find));
    return find.found;
}

// Named objects that another process made first, before the demo (started suspended) could: under the thread-name
// block's name an event, or a block in the layout of the block itself with our marker, count 1, two handle values
// open in the new process and a list at 0x41414141; beside it a restart block naming this process, the demo's
// parent. The demo starts without shared thread names, takes no restart (its window comes without a wait for this
// process), shows an exception's box and ends normally.
void EventUnderTheName(const PROCESS_INFORMATION& pi, std::vector<HANDLE>& made) {
    char name[64];
    wsprintfA(name, "zunExceptThreadNameBuf$%lx", static_cast<unsigned long>(pi.dwProcessId));
    made.push_back(CreateEventA(nullptr, TRUE, FALSE, name));
}

HANDLE BlockWith(const char* prefix, DWORD pid, const void* bytes, size_t size) {
    char name[64];
    wsprintfA(name, "%s$%lx", prefix, static_cast<unsigned long>(pid));
    HANDLE map = CreateFileMappingA(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4096, name);
    if (void* v = map ? MapViewOfFile(map, FILE_MAP_WRITE, 0, 0, 0) : nullptr) {
        std::memcpy(v, bytes, size);
        UnmapViewOfFile(v);
    }
    return map;
}

void ForgedBlocks(const PROCESS_INFORMATION& pi, std::vector<HANDLE>& made) {
    // Two open handles of the demo; the list's "mutex" one that a wait passes (signalled), so the list is read.
    DWORD open[2] = {0, 0};
    for (DWORD v = 4; v < 0x1000 && !(open[0] && open[1]); v += 4) {
        HANDLE copy = nullptr;
        if (DuplicateHandle(pi.hProcess, reinterpret_cast<HANDLE>(v), GetCurrentProcess(), &copy, 0, FALSE,
                            DUPLICATE_SAME_ACCESS)) {
            const bool signalled = WaitForSingleObject(copy, 0) == WAIT_OBJECT_0;
            CloseHandle(copy);
            DWORD& slot = signalled && !open[1] ? open[1] : open[0];
            if (!slot)
                slot = v;
        }
    }
    ASSERT_TRUE(open[0] && open[1]) << "two handles open in the suspended demo, one of them signalled";
    // antiFreezeMutex, threadNamesMutex, threadNamesList, referenceCount, mapHandle, marker ("ZZB1")
    const DWORD names[6] = {open[0], open[1], 0x41414141, 1, 0, 0x31425A5A};
    made.push_back(BlockWith("zunExceptThreadNameBuf", pi.dwProcessId, names, sizeof names));
    const DWORD handOver[4] = {GetCurrentProcessId(), open[1], 100, 0};  // pid, handle, the first time
    made.push_back(BlockWith("zunExceptRestart", pi.dwProcessId, handOver, sizeof handOver));
}

TEST(RoadDemo, NamedObjectsMadeFirstByAnotherProcessAreRefused) {
    const struct {
        const char* name;
        void (*make)(const PROCESS_INFORMATION&, std::vector<HANDLE>&);
    } cases[] = {
        {"an event under the thread-name block's name", &EventUnderTheName},
        {"a forged thread-name block and restart block", &ForgedBlocks},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string exe = HereFile("RoadDemo.exe");
        STARTUPINFOA si{};
        si.cb = sizeof si;
        PROCESS_INFORMATION pi{};
        std::string cmd = "\"" + exe + "\"";
        ASSERT_TRUE(CreateProcessA(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, CREATE_SUSPENDED, nullptr,
                                   nullptr, &si, &pi));
        std::vector<HANDLE> made;
        c.make(pi, made);
        for (HANDLE h : made)
            EXPECT_NE(h, nullptr);
        const DWORD start = GetTickCount();
        ResumeThread(pi.hThread);
        HWND main = nullptr;
        Gui::WaitUntil(
            [&] {
                return (main = VisibleWindowOf(pi.dwProcessId, "TRoadDemoForm")) != nullptr ||
                       WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0;
            },
            30000);
        EXPECT_NE(main, nullptr) << "the demo did not start";
        if (main) {
            EXPECT_LT(GetTickCount() - start, 9000u) << "the start waited for this process as for a restarting one";
            EXPECT_EQ(VisibleWindowOf(pi.dwProcessId, "#32770"), nullptr) << "an internal-error message";
            PostMessageA(main, WM_RAISE_HANDLER, 0, 0);
            HWND box = nullptr;
            Gui::WaitUntil([&] { return (box = VisibleWindowOf(pi.dwProcessId, BoxClass)) != nullptr; }, 30000);
            EXPECT_NE(box, nullptr) << "no box without shared thread names";
            if (box) {
                EXPECT_NE(BoxText(box).find("Range check error in a window handler"), std::string::npos)
                    << BoxText(box);
                Gui::PostClick(BoxButton(box, "continue application"));
                EXPECT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }, 15000));
            }
            PostMessageA(main, WM_CLOSE, 0, 0);
            EXPECT_EQ(Gui::ExitCodeAfter(pi.hProcess, 15000), 0u);
        }
        if (WaitForSingleObject(pi.hProcess, 0) != WAIT_OBJECT_0)
            TerminateProcess(pi.hProcess, 99);
        for (HANDLE h : made)
            if (h)
                CloseHandle(h);
        CloseHandle(pi.hThread);
        CloseHandle(pi.hProcess);
    }
}

// With the process taken as blocked, the main thread's exception is shown on the main thread itself, whose box
// loop still serves a worker's TThread::Synchronize.
TEST(RoadDemo, ABlockedProcessShowsTheBoxOnTheRaisingThreadAndSynchronizeCompletes) {
    Gui::TProcess demo(HereFile("RoadDemo.exe"));
    HWND main = demo.WaitForWindow("TRoadDemoForm");
    ASSERT_NE(main, nullptr);
    HWND box = RaiseForBox(demo, main, WM_RAISE_BLOCKED, "Range check error while blocked");
    ASSERT_NE(box, nullptr);
    const DWORD mainThread = GetWindowThreadProcessId(main, nullptr);
    EXPECT_EQ(GetWindowThreadProcessId(box, nullptr), mainThread);
    DWORD_PTR ranOn = 0;
    EXPECT_TRUE(Gui::WaitUntil(
        [&] { return SendMessageTimeoutA(main, WM_SYNC_DONE, 0, 0, SMTO_ABORTIFHUNG, 1000, &ranOn) && ranOn; }, 10000));
    EXPECT_EQ(ranOn, mainThread) << "the synchronised call ran on the main thread";
    EXPECT_TRUE(IsWindow(box)) << "while the box is up";
    Gui::PostClick(BoxButton(box, "continue application"));
    ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }, 15000));
    EXPECT_EQ(CloseDemo(demo, main), 0u);
}

TEST(RoadDemo, CountdownPressesContinueByItself) {
    Gui::TProcess demo(HereFile("RoadDemoAuto.exe"));
    HWND main = demo.WaitForWindow("TRoadDemoForm");
    ASSERT_NE(main, nullptr);
    PostMessageA(main, WM_RAISE_HANDLER, 0, 0);
    HWND box = demo.WaitForWindow(BoxClass);
    ASSERT_NE(box, nullptr);
    const DWORD shown = GetTickCount();
    Sleep(300);
    EXPECT_TRUE(IsWindow(box)) << "a 1 s countdown is still running";
    // The limit allows for Wine's wait of up to 2 s for a top-level window to be withdrawn, on a loaded
    // machine running the other GUI suites at the same time.
    ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }, 15000));
    const DWORD took = GetTickCount() - shown;
    EXPECT_GE(took, 700u);
    EXPECT_LT(took, 15000u);
    EXPECT_TRUE(Answers(main)) << "the automatic press was Continue";
    EXPECT_TRUE(demo.Windows(BoxClass).empty());
    EXPECT_EQ(CloseDemo(demo, main), 0u);
}

// ---- Send: the mail client's doubles of the prefix (a recording mapi32.dll, a recording "mailto:" command) ----

// One environment variable of this process, and so of the demo it starts, for a scope.
class TEnvVar {
  public:
    TEnvVar(const char* name, const std::string& value) : name_(name) { SetEnvironmentVariableA(name, value.c_str()); }
    ~TEnvVar() { SetEnvironmentVariableA(name_, nullptr); }

  private:
    const char* name_;
};

bool FileThere(const std::string& path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string ReadAll(const std::string& path) {
    std::string data;
    HANDLE h = CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return data;
    const DWORD size = GetFileSize(h, nullptr);
    if (size != INVALID_FILE_SIZE && size < (64u << 20)) {
        data.resize(size);
        DWORD got = 0;
        if (!ReadFile(h, data.data(), size, &got, nullptr))
            got = 0;
        data.resize(got);
    }
    CloseHandle(h);
    return data;
}

// The recorder's texts are the hexadecimal of their bytes, "-" for an empty one.
std::string Unhex(const std::string& hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> words;
    size_t at = 0;
    while (at < line.size()) {
        const size_t end = line.find(' ', at);
        words.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end == std::string::npos ? line.size() : end + 1;
    }
    return words;
}

// The MAPI record: "key=value" lines; recipients and files keep their order.
struct TMapiRecord {
    std::string flags, subject, note;
    std::vector<std::vector<std::string>> recips, files;  // the words of each line, texts decoded
};

TMapiRecord ReadMapiRecord(const std::string& path) {
    TMapiRecord r;
    const std::string data = ReadAll(path);
    size_t at = 0;
    while (at < data.size()) {
        size_t end = data.find('\n', at);
        if (end == std::string::npos)
            end = data.size();
        const std::string line = data.substr(at, end - at);
        at = end + 1;
        const size_t eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "flags")
            r.flags = value;
        else if (key == "subject")
            r.subject = Unhex(value);
        else if (key == "note")
            r.note = Unhex(value);
        else if (key == "recip" || key == "file") {
            std::vector<std::string> words = Words(value);
            for (size_t i = 1; i < words.size(); ++i)
                if (!(key == "file" && i == 3))  // a file's size is a number
                    words[i] = Unhex(words[i]);
            (key == "recip" ? r.recips : r.files).push_back(words);
        }
    }
    return r;
}

// Waits for the MAPI record, going through the send assistant's pages on the way: empty fields get an address (the
// contact page's Continue waits for one), then Continue, or Skip where Continue stays off.
bool WaitForMapiPassingPages(const Gui::TProcess& demo, const std::string& record) {
    return Gui::WaitUntil(
        [&] {
            if (FileThere(record))
                return true;
            for (HWND page : demo.Windows("zunNVAssistantWnd")) {
                for (HWND edit : Children(page, "Edit"))
                    if (Gui::WindowText(edit).empty())
                        Gui::SetWindowTextRemote(edit, "tester@example.com");
                for (const char* caption : {"Continue", "Skip"})
                    if (HWND button = BoxButton(page, caption); button && IsWindowEnabled(button)) {
                        Gui::PostClick(button);
                        Sleep(300);
                        break;
                    }
            }
            return false;
        },
        60000);
}

// Send pressed in the box, with the delivered settings (MAPI, then "mailto:", to bugs@example.com, the report file
// "bugreport.txt" beside the program attached and deleted after a send): MAPI gets the mail and the report copy;
// when MAPI fails, the "mailto:" command gets the URL and the report file stays.
TEST(RoadDemo, SendGoesToTheMailClient) {
    struct Case {
        const char* name;
        const char* mapiAnswer;  // MAPISendMail's return: 0 success, 2 failure
        bool mapiSends;
    } cases[] = {
        {"MAPI sends", "0", true},
        {"MAPI fails: mailto", "2", false},
    };
    const std::string reportFile = HereFile("bugreport.txt");
    const std::string mapiRecord = HereFile("send-mapi-record.txt"), mailtoRecord = HereFile("send-mailto-record.txt");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DeleteFileA(mapiRecord.c_str());
        DeleteFileA(mailtoRecord.c_str());
        const std::string old = "the old report\r\n\r\n";
        Gui::WriteFileBytes(reportFile, std::vector<uint8_t>(old.begin(), old.end()));
        TEnvVar mapi("ZUN_MAPI_RECORD", mapiRecord), answer("ZUN_MAPI_ANSWER", c.mapiAnswer),
            mailto("ZUN_MAILTO_RECORD", mailtoRecord);
        Gui::TProcess demo(HereFile("RoadDemo.exe"));
        HWND main = demo.WaitForWindow("TRoadDemoForm");
        ASSERT_NE(main, nullptr);
        HWND box = RaiseForBox(demo, main, WM_RAISE_HANDLER, "Range check error in a window handler");
        ASSERT_NE(box, nullptr);
        HWND send = BoxButton(box, "send bug report");
        ASSERT_NE(send, nullptr);
        Gui::PostClick(send);
        ASSERT_TRUE(WaitForMapiPassingPages(demo, mapiRecord))
            << "MAPI was not called (" << demo.Windows("zunNVAssistantWnd").size() << " assistant page(s) open)";

        const TMapiRecord r = ReadMapiRecord(mapiRecord);
        EXPECT_EQ(r.flags, "9") << "not hidden: the mail client's dialog";
        ASSERT_EQ(r.recips.size(), 1u);
        EXPECT_EQ(r.recips[0], (std::vector<std::string>{"1", "bugs@example.com", "SMTP:bugs@example.com"}))
            << ReadAll(mapiRecord).substr(0, 400);
        EXPECT_EQ(r.subject, "bug report");
        EXPECT_EQ(r.note, "please find the bug report attached");
        ASSERT_GE(r.files.size(), 1u);
        const std::vector<std::string>& report = r.files[0];
        ASSERT_EQ(report.size(), 5u);
        EXPECT_EQ(report[0], "-1") << "position -1";
        EXPECT_EQ(report[2], "bugreport.txt");
        // The copy lies in the send's own folder under the library's temporary folder.
        EXPECT_NE(report[1].find(".zunExcept\\send"), std::string::npos) << report[1];
        EXPECT_TRUE(report[1].size() > 14 && report[1].compare(report[1].size() - 14, 14, "\\bugreport.txt") == 0)
            << report[1];
        EXPECT_EQ(report[4].rfind(old, 0), 0u) << "the existing file first";
        EXPECT_NE(report[4].find("Range check error in a window handler"), std::string::npos)
            << "then the current report";
        for (size_t i = 1; i < r.files.size(); ++i)
            EXPECT_EQ(r.files[i][2], "screenshot.png");

        if (c.mapiSends) {
            EXPECT_TRUE(Gui::WaitUntil([&] { return !FileThere(reportFile); }, 15000)) << "the report file goes";
            Sleep(500);
            EXPECT_FALSE(FileThere(mailtoRecord));
        } else {
            ASSERT_TRUE(Gui::WaitUntil([&] { return FileThere(mailtoRecord); }, 30000)) << "mailto was not started";
            const std::string line = ReadAll(mailtoRecord);
            EXPECT_NE(line.find("mailto:bugs@example.com?subject=bug%20report&body="), std::string::npos) << line;
            EXPECT_NE(line.find("Range%20check%20error%20in%20a%20window%20handler"), std::string::npos);
            EXPECT_TRUE(FileThere(reportFile)) << "a send by mailto keeps the report file";
        }
        EXPECT_TRUE(Answers(main));
        if (HWND cont = BoxButton(box, "continue application")) {
            Gui::PostClick(cont);
            EXPECT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }, 15000));
        }
        EXPECT_EQ(CloseDemo(demo, main), 0u);
    }
    DeleteFileA(reportFile.c_str());
    DeleteFileA(mapiRecord.c_str());
    DeleteFileA(mailtoRecord.c_str());
}

// An exception in a child window's WM_DESTROY, after the main window's has posted the quit: the main thread stops
// waiting for its handling (the quit goes on), and the program's end waits for that handling instead of ending the
// handler thread inside it. The box stays up for its 3 s countdown and continues by itself, the automatic save writes
// the report, and the program ends with its own exit code (0; 1 would be the box's Close).
TEST(RoadDemo, AnExceptionAfterTheQuitIsReportedAndSavedBeforeTheProgramEnds) {
    const std::string reportFile = HereFile("RoadDemoSave.report.txt");
    DeleteFileA(reportFile.c_str());
    Gui::TProcess demo(HereFile("RoadDemoSave.exe"));
    HWND main = demo.WaitForWindow("TRoadDemoForm");
    ASSERT_NE(main, nullptr);
    const DWORD raised = GetTickCount();
    PostMessageA(main, WM_RAISE_IN_DESTROY, 0, 0);
    HWND box = demo.WaitForWindow(BoxClass, 10000);
    EXPECT_NE(box, nullptr) << "the box of the exception after the quit";
    if (box) {
        EXPECT_NE(BoxText(box).find("WM_DESTROY after the quit"), std::string::npos) << BoxText(box);
    }
    EXPECT_EQ(ExitCodeAfter(demo, 60000), 0u);
    const DWORD took = GetTickCount() - raised;
    EXPECT_GE(took, 2500u) << "the box's countdown was cut short";
    std::printf("from the fault to the program's end: %lu ms\n", static_cast<unsigned long>(took));
    const std::string report = ReadAll(reportFile);
    EXPECT_NE(report.find("Range check error in a child's WM_DESTROY after the quit"), std::string::npos)
        << "saved report:\n"
        << report.substr(0, 2000);
    EXPECT_EQ(report.find("will be calculated soon"), std::string::npos) << "the report was saved complete";
    DeleteFileA(reportFile.c_str());
}

}  // namespace

namespace {

// Velmora as delivered: a branding file whose image record is -1 wide and 5 high makes the loader raise
// its range error; the box shows it (its text, and the message through Ctrl+C) and Continue returns to a
// working editor.
TEST(VelmoraSmoke, RangeErrorFromTheLoaderShowsTheBoxAndContinueKeepsTheEditor) {
    static const char tag[] = "LCD Logo";
    std::vector<uint8_t> file(tag, tag + sizeof tag);  // the name with its NUL
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i)
            file.push_back(static_cast<uint8_t>(v >> (8 * i)));
    };
    u32(0);
    u32(static_cast<uint32_t>(-1));
    u32(5);
    u32(0);
    file.push_back(0);
    const std::string name = Gui::WorkDir("road") + "\\bad-image.qbx";
    Gui::WriteFileBytes(name, file);

    Gui::TEditorSession editor("Velmora");
    ASSERT_TRUE(editor.Started());
    const std::string caption = editor.Caption();
    editor.Click(IDC_BUTTONLOAD);
    ASSERT_TRUE(editor.CompleteFileDialog(name));
    HWND box = editor.Process().WaitForWindow(BoxClass);
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(BoxText(box), "An error occurred in the application.");
    EXPECT_TRUE(Gui::SaveScreenshot(Gui::ScreenshotPath("velmora-range-error-box.bmp"), box));
    OpenClipboard(nullptr);
    EmptyClipboard();
    CloseClipboard();
    SetForegroundWindow(box);
    if (HWND cont = BoxButton(box, "continue application"))
        SetFocus(cont);
    PressCtrlC();
    std::wstring copied;
    EXPECT_TRUE(Gui::WaitUntil([&] { return (copied = ClipboardText()) == L"Range check error."; }, 10000))
        << "clipboard: " << std::string(copied.begin(), copied.end());
    DWORD_PTR answer = 0;
    EXPECT_TRUE(SendMessageTimeoutA(editor.Form(), WM_NULL, 0, 0, SMTO_ABORTIFHUNG, 1000, &answer));

    HWND cont = BoxButton(box, "continue application");
    ASSERT_NE(cont, nullptr);
    Gui::PostClick(cont);
    ASSERT_TRUE(Gui::WaitUntil([&] { return !IsWindow(box); }, 15000));
    EXPECT_EQ(editor.Caption(), caption) << "the refused file did not replace the document";
    EXPECT_TRUE(editor.Reset()) << "the editor goes on working";
    PostMessageA(editor.Form(), WM_CLOSE, 0, 0);
    EXPECT_EQ(ExitCodeAfter(editor.Process(), 15000), 0u) << "shut-down stops the handler thread and undoes the patch";
}

}  // namespace
