// The toolkit's bitmap inside one process: creation limits, failed saves that keep the old file, and captures of
// the program's own windows with a second process's window over them.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/zunExcept/dialogs/FolderFiles.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/dialogs/zunNVBitmap.h"

namespace {

// Takes the running executable's path up to and including its last backslash and appends
// BitmapTool.exe, so the tool is expected beside the test program.
std::wstring ToolPath() {
    wchar_t buf[MAX_PATH];
    GetModuleFileNameW(nullptr, buf, MAX_PATH);
    std::wstring p = buf;
    return p.substr(0, p.find_last_of(L'\\') + 1) + L"BitmapTool.exe";
}

// A second process running BitmapTool with `args`; it signals `ready` once its part is in place.
struct TChild {
    PROCESS_INFORMATION pi{};
    HANDLE ready = nullptr;
    bool Start(const std::wstring& args) {
        // A manual-reset event, created unsignalled before the child starts, so a signal the child
        // sends early is never lost.
        ready = CreateEventW(nullptr, TRUE, FALSE, L"NVBitmapTestsReady");
        std::wstring cmd = L"\"" + ToolPath() + L"\" " + args;
        STARTUPINFOW si{};
        si.cb = sizeof si;
        if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi))
            return false;
        return WaitForSingleObject(ready, 15000) == WAIT_OBJECT_0;
    }
    // Ends the child unconditionally and waits up to 5 s for it, so whatever it held (an open
    // file, a window) is gone when the enclosing block closes.
    ~TChild() {
        if (pi.hProcess) {
            TerminateProcess(pi.hProcess, 0);
            WaitForSingleObject(pi.hProcess, 5000);
            CloseHandle(pi.hProcess);
            CloseHandle(pi.hThread);
        }
        if (ready)
            CloseHandle(ready);
    }
};

// Registers the class once per process, then shows a topmost popup without activating it;
// DefWindowProcW erases the window with the class background brush, so the window shows as
// `colour`.
HWND ShowWindowAt(int x, int y, int w, int h, COLORREF colour) {
    static const wchar_t* cls = L"NVBitmapTestWindow";
    static bool registered = false;
    if (!registered) {
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = cls;
        RegisterClassW(&wc);
        registered = true;
    }
    HBRUSH brush = CreateSolidBrush(colour);
    HWND wnd = CreateWindowExW(WS_EX_TOPMOST, cls, L"", WS_POPUP, x, y, w, h, nullptr, nullptr,
                               GetModuleHandleW(nullptr), nullptr);
    SetClassLongPtrW(wnd, GCLP_HBRBACKGROUND, reinterpret_cast<LONG_PTR>(brush));
    ShowWindow(wnd, SW_SHOWNOACTIVATE);
    UpdateWindow(wnd);
    return wnd;
}

// Dispatches this thread's messages for `ms` milliseconds, polling every 20 ms, so the windows get
// painted before a capture.
void Pump(int ms) {
    const DWORD end = GetTickCount() + ms;
    while (GetTickCount() < end) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        Sleep(20);
    }
}

// Pixel (x, y) of a bitmap, top-down coordinates, as 0xRRGGBB.
uint32_t Pixel(INVBitmap* bmp, int x, int y) {
    const std::string bmpStr = bmp->AsBmpStr();
    const int w = bmp->GetWidth(), h = bmp->GetHeight();
    // Skips the 54-byte header and reads the rows as stored bottom-up, 4 bytes each in blue,
    // green, red order; e.g. (60, 60) of a 200 x 150 shot is row 89, at byte 54 + (89 * 200 + 60)
    // * 4 = 71494.
    const uint8_t* p = reinterpret_cast<const uint8_t*>(bmpStr.data()) + 54 + ((h - 1 - y) * w + x) * 4;
    return p[2] << 16 | p[1] << 8 | p[0];
}

// A top-down BMP of w x h 32-bit pixels, all of one colour (0xRRGGBB).
std::string TopDownBmp(int32_t w, int32_t h, uint32_t colour) {
    // For 4 x 3 this is 48 bytes, so the file is 102 bytes.
    const uint32_t pixels = static_cast<uint32_t>(w * h * 4);
    std::string data(54, '\0');
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            data[at + i] = static_cast<char>(v >> (8 * i));
    };
    data[0] = 'B';
    data[1] = 'M';
    put32(2, 54 + pixels);
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(w));
    // A negative height marks rows stored top-down.
    put32(22, static_cast<uint32_t>(-h));
    // One write fills the 16-bit planes field (1) and the 16-bit bit count beside it (32).
    put32(26, 1 | 32 << 16);  // planes, bits per pixel
    for (uint32_t i = 0; i < pixels / 4; ++i)
        data += std::string{static_cast<char>(colour), static_cast<char>(colour >> 8), static_cast<char>(colour >> 16),
                            '\0'};
    return data;
}

// The program's CreateFileW, counting the opens of one file; its second open finds other contents.
using TCreateFileW = decltype(&CreateFileW);
// Shared by the test and the hook; each is set before the import table is patched.
TCreateFileW RealCreateFileW = nullptr;
std::wstring WatchedFile;
int WatchedOpens = 0;
std::string SecondContents;

HANDLE WINAPI WatchingCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                  DWORD disposition, DWORD flags, HANDLE templateFile) {
    // Only on the watched file's second open is its contents replaced, just before that open goes
    // through, so a loader that reopens the file would read the 2 x 2 blue picture.
    if (name && WatchedFile == name && ++WatchedOpens == 2)
        WriteAll(name, SecondContents);
    return RealCreateFileW(name, access, share, security, disposition, flags, templateFile);
}

}  // namespace

TEST(NVBitmap, ATopDownFileIsDrawnFromTheBytesItsHeaderWasCheckedIn) {
    const std::wstring file = TestFolder(L"nvbitmap-tests") + L"topdown.bmp";
    WriteAll(file, TopDownBmp(4, 3, 0xFF0000));
    // Another picture, sound for its own size, when the file is opened again.
    SecondContents = TopDownBmp(2, 2, 0x0000FF);
    WatchedFile = file;
    WatchedOpens = 0;
    RealCreateFileW =
        reinterpret_cast<TCreateFileW>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateFileW"));
    // Redirects this program's imports of kernel32's CreateFileW to the watcher.
    ASSERT_TRUE(PatchImportTable(GetModuleHandleW(nullptr), reinterpret_cast<const void*>(RealCreateFileW),
                                 reinterpret_cast<const void*>(&WatchingCreateFileW)));
    TIntfPtr<INVBitmap> bmp = LoadBitmap(file);
    // Restored before any ASSERT can leave the test early with the watcher still in place.
    PatchImportTable(GetModuleHandleW(nullptr), reinterpret_cast<const void*>(&WatchingCreateFileW),
                     reinterpret_cast<const void*>(RealCreateFileW));
    // One open means the header check and the pixels came from the same read, which the red 4 x 3
    // result confirms.
    EXPECT_EQ(WatchedOpens, 1);
    ASSERT_TRUE(bmp);
    EXPECT_EQ(bmp->GetWidth(), 4);
    EXPECT_EQ(bmp->GetHeight(), 3);
    EXPECT_EQ(Pixel(bmp.Get(), 0, 0), 0xFF0000u);
    EXPECT_EQ(Pixel(bmp.Get(), 3, 2), 0xFF0000u);
    DeleteFileW(file.c_str());
}

TEST(NVBitmap, CreateBmpRefusesEmptySidesAndOversizedPixelMemory) {
    struct Case {
        int32_t w, h;
        bool made;
    } cases[] = {{1, 1, true},   {0, 5, false},         {5, 0, false},         {-3, 4, false},
                 {4, -3, false}, {32768, 16385, false}, {65536, 65536, false}, {INT32_MAX, 1, false}};
    for (const Case& c : cases) {
        TIntfPtr<TINVBitmap> bmp = CreateBmp(c.w, c.h);
        EXPECT_EQ(bool(bmp), c.made) << c.w << " x " << c.h;
        if (bmp) {
            // 54 header bytes plus 4 per pixel, 58 for 1 x 1.
            EXPECT_EQ(bmp->AsBmpStr().size(), 54u + 4u * c.w * c.h);
        }
    }
    TIntfPtr<INVBitmap> one = CreateBmp(3, 2);
    for (auto [w, h] : {std::pair{0, 4}, {4, 0}, {-1, 4}, {4, -1}})
        EXPECT_FALSE(one->Zoom(w, h)) << w << " x " << h;
}

TEST(NVBitmap, FailedSavesKeepTheOldFileAndLeaveNoTemporaryFile) {
    const std::wstring folder = TestFolder(L"nvbitmap-tests");
    const std::wstring target = folder + L"kept.png";
    const std::string old = "old contents of the file";
    std::ofstream(target.c_str(), std::ios::binary) << old;
    TIntfPtr<INVBitmap> bmp = CreateBmp(40, 30);

    EXPECT_FALSE(bmp->SavePng(folder + L"no such folder\\x.png", pf256Colors));
    EXPECT_FALSE(bmp->SaveBmp(folder + L"no such folder\\x.bmp"));

    {
        TChild holder;
        // While the child keeps the target open, both saves must fail.
        ASSERT_TRUE(holder.Start(L"hold \"" + target + L"\""));
        EXPECT_FALSE(bmp->SavePng(target, pf256Colors));
        EXPECT_FALSE(bmp->SaveBmp(target));
    }
    // The old bytes survive, and the folder listing shows that no temporary file was left beside
    // the target.
    EXPECT_EQ(ReadAll(target), old);
    EXPECT_EQ(FilesIn(folder), std::vector<std::wstring>{L"kept.png"});

    // Without the holder the same save replaces the file.
    EXPECT_TRUE(bmp->SaveBmp(target));
    EXPECT_EQ(ReadAll(target), bmp->AsBmpStr());
    EXPECT_EQ(FilesIn(folder), std::vector<std::wstring>{L"kept.png"});
    DeleteFileW(target.c_str());
}

TEST(NVBitmap, OwnWindowsCaptureIsWhiteWhereOthersCoverThem) {
    // Null while no window of this process is visible.
    EXPECT_FALSE(ScreenShot(true)) << "no visible window of ours yet";
    HWND ours = ShowWindowAt(100, 100, 200, 150, RGB(255, 0, 0));
    // Minimised, this window must not count toward the capture, which stays 200 x 150.
    HWND minimised = ShowWindowAt(600, 600, 50, 50, RGB(0, 0, 255));
    ShowWindow(minimised, SW_MINIMIZE);
    Pump(300);
    {
        // A hidden window of another process above ours changes nothing.
        TChild hidden;
        // The hidden window lies inside ours on screen; shot pixel (60, 60) is screen (160, 160)
        // and stays red.
        ASSERT_TRUE(hidden.Start(L"window 150 150 60 60 hidden"));
        Pump(300);
        TIntfPtr<INVBitmap> shot = ScreenShot(true);
        ASSERT_TRUE(shot);
        EXPECT_EQ(shot->GetWidth(), 200);
        EXPECT_EQ(shot->GetHeight(), 150);
        EXPECT_EQ(Pixel(shot.Get(), 60, 60), 0xFF0000u);
    }
    {
        TChild cover;
        // Covers screen 250–350 x 200–300, overlapping ours (100–300 x 100–250) at shot x 150–200,
        // y 100–150: (190, 140) falls inside and is white, while (140, 90), screen (240, 190),
        // lies just outside and stays red.
        ASSERT_TRUE(cover.Start(L"window 250 200 100 100 shown"));
        Pump(300);
        TIntfPtr<INVBitmap> shot = ScreenShot(true);
        ASSERT_TRUE(shot);
        EXPECT_EQ(shot->GetWidth(), 200);
        EXPECT_EQ(Pixel(shot.Get(), 10, 10), 0xFF0000u);
        EXPECT_EQ(Pixel(shot.Get(), 190, 140), 0xFFFFFFu) << "under the other process's window";
        EXPECT_EQ(Pixel(shot.Get(), 140, 90), 0xFF0000u);
    }
    DestroyWindow(ours);
    DestroyWindow(minimised);
    Pump(100);
    EXPECT_FALSE(ScreenShot(true));
}
