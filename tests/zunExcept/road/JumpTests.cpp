// The jump-to-source request against a receiver in another process, and the box lookup with two boxes open.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/gui/GuiDriver.h"
#include "zunExcept/box/zunExceptBox.h"
#include "zunExcept/road/zunExceptHyperJump.h"
#include "zunExcept/road/zunExceptStart.h"

namespace {

// The item comes back as UTF-8, padded with zeros to 260 bytes. Here "ü" takes two bytes and "∑"
// takes three. An item of 300 characters is not cut: it gives 300 bytes plus one terminating zero,
// 301 in all.
TEST(HyperJump, TheBufferIsTheItemInUtf8WithItsZeroAndAtLeast260Bytes) {
    const std::string shortItem = HyperJumpBuffer(L"M\u00fcller.cpp (42) \u2211");
    const std::string utf8 = "M\xC3\xBCller.cpp (42) \xE2\x88\x91";
    ASSERT_EQ(shortItem.size(), 260u);
    EXPECT_EQ(shortItem.substr(0, utf8.size()), utf8);
    EXPECT_EQ(shortItem.find_first_not_of('\0', utf8.size()), std::string::npos);

    const std::string longItem = HyperJumpBuffer(std::wstring(300, L'x'));
    ASSERT_EQ(longItem.size(), 301u);
    EXPECT_EQ(longItem.back(), '\0');
}

TEST(HyperJump, ThePrefixIsTheHandlerClassOfTheThread) {
    // The thread id is written in lower-case hexadecimal without leading zeros, so 0x1A4 becomes
    // "1a4".
    EXPECT_EQ(HyperJumpPrefix(0x1A4), "zunToolsMsgHandlerWindow$1a4");
}

// Returns the test executable's directory with `name` appended. If the path had no backslash, npos
// + 1 wraps to 0 and only `name` is returned.
std::string HereFile(const char* name) {
    char path[MAX_PATH];
    GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dir(path);
    return dir.substr(0, dir.find_last_of('\\') + 1) + name;
}

struct TJumpResult {
    std::vector<unsigned char> written;  // the receiver's file; empty when nothing came
    DWORD ms = 0;                        // the request's time
};

// Starts JumpReceiver.exe and waits until it signals ready. It then times one HyperJumpCallstack
// call, kills the receiver, and returns at most 1024 bytes of whatever the receiver wrote.
TJumpResult JumpTo(const char* mode, const std::wstring& item) {
    TJumpResult result;
    char tmp[MAX_PATH];
    GetTempPathA(MAX_PATH, tmp);
    // The file and event names carry this process's id. The old file is deleted first so that a
    // leftover file is never read as the receiver's answer.
    const std::string out = std::string(tmp) + "zunJump" + std::to_string(GetCurrentProcessId()) + ".bin";
    DeleteFileA(out.c_str());
    const std::string eventName = "zunJumpReady" + std::to_string(GetCurrentProcessId());
    // The event is manual-reset and starts unsignalled, so once the receiver sets it, it stays
    // set.
    HANDLE ready = CreateEventA(nullptr, TRUE, FALSE, eventName.c_str());
    std::string cmd = "\"" + HereFile("JumpReceiver.exe") + "\" " + mode + " " + eventName + " \"" + out + "\"";
    STARTUPINFOA si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessA(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
        ADD_FAILURE() << "receiver not started";
        CloseHandle(ready);
        return result;
    }
    HANDLE both[2] = {ready, pi.hProcess};
    // The wait returns WAIT_OBJECT_0 only for the ready event. WAIT_OBJECT_0 + 1 means the
    // receiver exited before it was ready.
    EXPECT_EQ(WaitForMultipleObjects(2, both, FALSE, 30000), WAIT_OBJECT_0) << "receiver not ready";
    const DWORD start = GetTickCount();
    HyperJumpCallstack(item);
    result.ms = GetTickCount() - start;
    // The receiver is killed right after the call, so the file holds only what it wrote during the
    // request.
    TerminateProcess(pi.hProcess, 0);
    WaitForSingleObject(pi.hProcess, 10000);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    CloseHandle(ready);
    if (FILE* f = std::fopen(out.c_str(), "rb")) {
        unsigned char buf[1024];
        const size_t n = std::fread(buf, 1, sizeof buf, f);
        result.written.assign(buf, buf + n);
        std::fclose(f);
    }
    DeleteFileA(out.c_str());
    return result;
}

TEST(HyperJump, TheReceiverReadsThe260ByteBufferFromThisProcess) {
    const std::wstring item = L"Velmora.exe M\u00fcller.cpp (42) \u2211";
    const TJumpResult r = JumpTo("answer", item);
    ASSERT_EQ(r.written.size(), 4u + 260u) << "nothing or no buffer read";
    // The pid is read little-endian from the first four bytes. The top byte is cast first so the
    // shift by 24 is done unsigned.
    const DWORD pid = r.written[0] | r.written[1] << 8 | r.written[2] << 16 | static_cast<DWORD>(r.written[3]) << 24;
    EXPECT_EQ(pid, GetCurrentProcessId());
    const std::string utf8 = "Velmora.exe M\xC3\xBCller.cpp (42) \xE2\x88\x91";
    std::string expected = utf8;
    // This pads the expected text with zeros to the 260 bytes the buffer always has for a short
    // item.
    expected.resize(260, '\0');
    EXPECT_EQ(std::string(r.written.begin() + 4, r.written.end()), expected);
}

TEST(HyperJump, WithoutTheEnvironmentsWindowNothingIsSent) {
    const TJumpResult r = JumpTo("no-ide", L"item");
    EXPECT_TRUE(r.written.empty());
    // No receiver window means no data is written, and the call returns well within the 5 s bound.
    EXPECT_LT(r.ms, 5000u);
}

TEST(HyperJump, AHungReceiverHoldsTheRequestAboutOneSecond) {
    const TJumpResult r = JumpTo("hung", L"item");
    EXPECT_TRUE(r.written.empty());
    // Against a receiver that never answers, the call takes at least 500 ms but ends before 5 s.
    EXPECT_GE(r.ms, 500u);
    EXPECT_LT(r.ms, 5000u);
}

// ---- the box lookup ------------------------------------------------------------------------------------------------

class TBoxSubject : public IExceptBoxSubject {
  public:
    // Settings are built for this executable's own module, which Module also reports.
    TBoxSubject() : settings_(NewZESettings(GetModuleHandleW(nullptr))) {}
    IZESettings* Settings() override { return settings_.Get(); }
    HMODULE Module() override { return GetModuleHandleW(nullptr); }
    std::wstring ExceptMessage() override { return L"Range check error"; }
    std::wstring ExceptClass() override { return L"ERangeError"; }
    bool CanContinue() override { return true; }
    TExceptType ExceptType() override { return etNormal; }
    std::wstring BugReport() override { return L"report"; }
    // Only the continue and close buttons end the box, by sending it the close message. Every
    // other button does nothing.
    void Press(TZEButton button, HWND box) override {
        if (button == bContinueApplication || button == bCloseApplication)
            SendMessageW(box, WM_ZE_CLOSEBOX, 0, 0);
    }
    bool Details(HWND) override { return false; }
    void Help(HWND) override {}

  private:
    TIntfPtr<IZEModuleSettings> settings_;
};

// A thread routine, so each box runs on its own thread. The test joins these threads after posting
// the close messages.
DWORD WINAPI RunBox(void* subject) {
    ShowExceptBox(static_cast<TBoxSubject*>(subject), ssFullBox, false);
    return 0;
}

// This process's boxes in window order, by walking the top-level windows.
std::vector<HWND> OwnBoxesInOrder() {
    std::vector<HWND> boxes;
    // Top-level windows are walked from the top of the Z order downward, so index 0 is the topmost
    // box.
    for (HWND w = GetTopWindow(nullptr); w; w = GetWindow(w, GW_HWNDNEXT)) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        wchar_t name[64] = {};
        GetClassNameW(w, name, 64);
        if (pid == GetCurrentProcessId() && std::wstring(name) == L"zunExceptWndClass")
            boxes.push_back(w);
    }
    return boxes;
}

TEST(BoxLookup, WithTwoBoxesOpenTheFirstInWindowOrderIsFound) {
    ZunExceptInit();
    EXPECT_EQ(GetExceptBoxHandle(), nullptr);
    TBoxSubject first, second;
    HANDLE threads[2] = {CreateThread(nullptr, 0, &RunBox, &first, 0, nullptr),
                         CreateThread(nullptr, 0, &RunBox, &second, 0, nullptr)};
    // Both box threads run concurrently, so the test waits up to 10 s for both windows to exist.
    ASSERT_TRUE(Gui::WaitUntil([] { return OwnBoxesInOrder().size() == 2; }, 10000));
    // The boxes may change places on their own (activation): compare with an order seen unchanged around the call.
    auto foundIsFirst = [] {
        // Up to 50 tries 20 ms apart, about one second, to find a moment when the order is the
        // same before and after the lookup.
        for (int i = 0; i < 50; ++i) {
            const std::vector<HWND> before = OwnBoxesInOrder();
            const HWND found = GetExceptBoxHandle();
            if (before.size() == 2 && OwnBoxesInOrder() == before)
                return found == before.front();
            Sleep(20);
        }
        ADD_FAILURE() << "the window order never held still";
        return false;
    };
    const std::vector<HWND> boxes = OwnBoxesInOrder();
    EXPECT_TRUE(foundIsFirst());
    // The other one brought to the top.
    SetWindowPos(boxes[1], HWND_TOP, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    EXPECT_TRUE(foundIsFirst());
    for (HWND box : boxes)
        PostMessageW(box, WM_ZE_CLOSEBOX, 0, 0);
    EXPECT_EQ(WaitForMultipleObjects(2, threads, TRUE, 10000), WAIT_OBJECT_0);
    CloseHandle(threads[0]);
    CloseHandle(threads[1]);
    // Once both boxes have closed, the lookup again finds none.
    EXPECT_EQ(GetExceptBoxHandle(), nullptr);
}

}  // namespace
