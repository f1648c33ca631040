// Command-line driver for bitmap_oracles.py: runs the toolkit's bitmap on files and prints what it did.
// Input pictures are 32-bit bottom-up BMP files read here byte for byte, so the system's loader is not involved.
#include <windows.h>
// after windows.h
#include <psapi.h>
#include <shellapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/zunExcept/dialogs/FolderFiles.h"
#include "zunExcept/dialogs/zunNVBitmap.h"

namespace {

// Reads the whole file and trusts only three spots in it: width at byte 18, height at byte 22, and
// pixels from byte 54, after the 14-byte file header and 40-byte info header. The file size must
// equal 54 + 4·w·h exactly, so a 2×3 picture needs 78 bytes. Anything shorter than 54 bytes, or of
// another size, gives null.
TIntfPtr<TINVBitmap> ReadRaw(const std::wstring& name) {
    const std::string data = ReadAll(name);
    if (data.size() < 54)
        return nullptr;
    int32_t w, h;
    std::memcpy(&w, data.data() + 18, 4);
    std::memcpy(&h, data.data() + 22, 4);
    TIntfPtr<TINVBitmap> bmp = CreateBmp(w, h);
    if (!bmp || data.size() != 54 + size_t(4) * w * h)
        return nullptr;
    std::memcpy(bmp->Bits(), data.data() + 54, size_t(4) * w * h);
    return bmp;
}

// Returns 0 whatever its input. It replaces PngCompress when savepng is given a sixth argument, so
// the output shows what AsPngStr and SavePng report when compression yields nothing.
uint32_t FailingCompress(const void*, void*, uint32_t, uint32_t) {
    return 0;
}

void PrintCursor() {
    CURSORINFO info{};
    info.cbSize = sizeof info;
    // Prints "cursor none" when there is no cursor handle to inspect.
    if (!GetCursorInfo(&info) || !info.hCursor) {
        std::printf("cursor none\n");
        return;
    }
    ICONINFO icon{};
    // The system cursor size is the fallback when the icon info or its mask cannot be read.
    int hx = 0, hy = 0, cw = GetSystemMetrics(SM_CXCURSOR), ch = GetSystemMetrics(SM_CYCURSOR);
    if (GetIconInfo(info.hCursor, &icon)) {
        hx = static_cast<int>(icon.xHotspot), hy = static_cast<int>(icon.yHotspot);
        BITMAP bm{};
        if (GetObjectW(icon.hbmMask, sizeof bm, &bm)) {
            cw = bm.bmWidth;
            // A cursor with no colour bitmap stacks its AND and XOR masks in one bitmap, so its
            // height is halved: a 32×64 mask gives a 32×32 cursor.
            ch = icon.hbmColor ? bm.bmHeight : bm.bmHeight / 2;
        }
        // GetIconInfo leaves both bitmaps to the caller, so they are deleted here whether or not
        // GetObjectW succeeded.
        if (icon.hbmMask)
            DeleteObject(icon.hbmMask);
        if (icon.hbmColor)
            DeleteObject(icon.hbmColor);
    }
    // Whether this cursor draws anything at all (under Wine a program without windows may get an empty one).
    TIntfPtr<TINVBitmap> probe = CreateBmp(cw, ch);
    int drawn = 0;
    if (probe && DrawIconEx(probe->DC(), 0, 0, info.hCursor, 0, 0, 0, nullptr, DI_NORMAL)) {
        // Pending GDI drawing is flushed before the bits are read, or the count could see an
        // unpainted probe.
        GdiFlush();
        // Counts pixels with any nonzero blue, green or red byte and ignores alpha; for a 32×32
        // probe the count runs from 0 to 1024.
        for (int i = 0; i < cw * ch; ++i)
            drawn += probe->Bits()[4 * i] | probe->Bits()[4 * i + 1] | probe->Bits()[4 * i + 2] ? 1 : 0;
    }
    std::printf("cursor %ld %ld %d %d %d %d %lu %d\n", info.ptScreenPos.x, info.ptScreenPos.y, hx, hy, cw, ch,
                info.flags, drawn);
}

// The first argument picks a command, and each command checks its own argument count. An unknown
// command or wrong count prints the usage and returns 1, and a refused input picture returns 2.
int Run(int argc, wchar_t** argv) {
    const std::wstring cmd = argc > 1 ? argv[1] : L"";
    if (cmd == L"png" && argc >= 5) {  // png in format out [after.bmp]
        TIntfPtr<TINVBitmap> bmp = ReadRaw(argv[2]);
        if (!bmp)
            return 2;
        const std::string png = bmp->AsPngStr(static_cast<TPngFormat>(_wtoi(argv[3])));
        WriteAll(argv[4], png);
        if (argc >= 6)
            WriteAll(argv[5], bmp->AsBmpStr());
        std::printf("png %u\n", unsigned(png.size()));
        return 0;
    }
    if (cmd == L"bench" && argc == 6) {  // bench in format out runs: the fastest AsPngStr of `runs`, in ms
        double best = 1e30;
        std::string png;
        LARGE_INTEGER freq, t0, t1;
        QueryPerformanceFrequency(&freq);
        // The loop runs at least once even when the run count is 0 or not a number.
        for (int run = 0; run < std::max(1, _wtoi(argv[5])); ++run) {
            TIntfPtr<TINVBitmap> bmp = ReadRaw(argv[2]);  // afresh: the grey image changes the pixels
            if (!bmp)
                return 2;
            QueryPerformanceCounter(&t0);
            png = bmp->AsPngStr(static_cast<TPngFormat>(_wtoi(argv[3])));
            QueryPerformanceCounter(&t1);
            // The counter's tick difference is turned into milliseconds; 25000 ticks at a
            // frequency of 10 MHz give 2.5 ms.
            best = std::min(best, 1000.0 * double(t1.QuadPart - t0.QuadPart) / double(freq.QuadPart));
        }
        WriteAll(argv[4], png);
        std::printf("bench %.1f ms %u bytes\n", best, unsigned(png.size()));
        return 0;
    }
    if (cmd == L"savepng" && argc >= 5) {  // savepng in format target [nocompress]
        TIntfPtr<TINVBitmap> bmp = ReadRaw(argv[2]);
        if (!bmp)
            return 2;
        // Any sixth argument swaps the compressor; its text is not checked.
        if (argc >= 6)
            PngCompress = &FailingCompress;
        const TPngFormat format = static_cast<TPngFormat>(_wtoi(argv[3]));
        std::printf("png %u save %d\n", unsigned(bmp->AsPngStr(format).size()), bmp->SavePng(argv[4], format));
        return 0;
    }
    if (cmd == L"bmp" && argc == 4) {  // bmp in out: through SaveBmp
        TIntfPtr<TINVBitmap> bmp = ReadRaw(argv[2]);
        if (!bmp)
            return 2;
        std::printf("save %d\n", bmp->SaveBmp(argv[3]));
        return 0;
    }
    // The files from the fourth argument on are loaded in turn, and the k-th one (counting from 0)
    // is saved as <out-folder>\k.bmp, so the third file becomes \2.bmp.
    if (cmd == L"load" && argc >= 4) {  // load out-folder file...: one line per file
        for (int i = 3; i < argc; ++i) {
            TIntfPtr<INVBitmap> bmp = LoadBitmap(argv[i]);
            if (!bmp) {
                std::printf("nil\n");
                continue;
            }
            wchar_t out[32];
            wsprintfW(out, L"\\%d.bmp", i - 3);
            std::printf("ok %d %d save %d\n", bmp->GetWidth(), bmp->GetHeight(),
                        bmp->SaveBmp(std::wstring(argv[2]) + out));
        }
        using TGetMemoryInfo = BOOL(WINAPI*)(HANDLE, PROCESS_MEMORY_COUNTERS*, DWORD);
        // The routine is looked up in kernel32 at run time. When it is absent, the counters stay
        // zero and "peak 0" is printed.
        const auto getMemoryInfo = reinterpret_cast<TGetMemoryInfo>(
            GetProcAddress(GetModuleHandleA("kernel32.dll"), "K32GetProcessMemoryInfo"));
        PROCESS_MEMORY_COUNTERS mem{};
        mem.cb = sizeof mem;
        if (getMemoryInfo)
            getMemoryInfo(GetCurrentProcess(), &mem, sizeof mem);
        std::printf("peak %lu\n", static_cast<unsigned long>(mem.PeakPagefileUsage));
        return 0;
    }
    if (cmd == L"zoom" && argc == 6) {  // zoom in w h out
        TIntfPtr<TINVBitmap> bmp = ReadRaw(argv[2]);
        if (!bmp)
            return 2;
        TIntfPtr<INVBitmap> z = bmp->Zoom(_wtoi(argv[3]), _wtoi(argv[4]));
        if (!z) {
            std::printf("nil\n");
            return 0;
        }
        std::printf("ok %d %d save %d\n", z->GetWidth(), z->GetHeight(), z->SaveBmp(argv[5]));
        return 0;
    }
    if (cmd == L"shot" && argc >= 3) {  // shot out [hide|nolookup]
        const std::wstring mode = argc > 3 ? argv[3] : L"";
        // nolookup puts a different routine name in NVCursorInfoName before the screenshot is
        // taken.
        if (mode == L"nolookup")
            NVCursorInfoName = "NoSuchCursorRoutine";
        // A program without windows has no cursor of its own under Wine: set the arrow, away from the corner.
        SetCursorPos(300, 200);
        SetCursor(LoadCursor(nullptr, IDC_ARROW));
        // Lowering the display count hides the cursor before both PrintCursor and ScreenShot look
        // at it.
        if (mode == L"hide")
            ShowCursor(FALSE);
        PrintCursor();
        TIntfPtr<INVBitmap> shot = ScreenShot(false);
        if (!shot) {
            std::printf("nil\n");
            return 0;
        }
        std::printf("ok %d %d save %d\n", shot->GetWidth(), shot->GetHeight(), shot->SaveBmp(argv[2]));
        return 0;
    }
    if (cmd == L"hold" && argc == 3) {  // hold file: opened without sharing until killed
        // Share mode 0 makes every other open of the file fail while this process lives; 3 is
        // returned if this open fails.
        HANDLE f = CreateFileW(argv[2], GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0, nullptr);
        if (f == INVALID_HANDLE_VALUE)
            return 3;
        // The ready event is signalled only after the file is held, and Sleep(INFINITE) keeps this
        // branch from ever reaching the usage line.
        SetEvent(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"NVBitmapTestsReady"));
        Sleep(INFINITE);
    }
    if (cmd == L"window" && argc == 7) {  // window x y w h shown|hidden: a green top-most window until killed
        WNDCLASSW wc{};
        wc.lpfnWndProc = DefWindowProcW;
        wc.hInstance = GetModuleHandleW(nullptr);
        // The class brush paints the window green without a paint handler of its own.
        wc.hbrBackground = CreateSolidBrush(RGB(0, 255, 0));
        wc.lpszClassName = L"BitmapToolWindow";
        RegisterClassW(&wc);
        HWND w = CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, L"", WS_POPUP, _wtoi(argv[2]), _wtoi(argv[3]),
                                 _wtoi(argv[4]), _wtoi(argv[5]), nullptr, nullptr, wc.hInstance, nullptr);
        if (std::wstring(argv[6]) == L"shown")
            ShowWindow(w, SW_SHOWNOACTIVATE);
        // The window is painted before the ready event is signalled, so the waiting side finds it
        // drawn; the message loop then runs until the process is killed.
        UpdateWindow(w);
        SetEvent(OpenEventW(EVENT_MODIFY_STATE, FALSE, L"NVBitmapTestsReady"));
        MSG msg;
        while (GetMessageW(&msg, nullptr, 0, 0))
            DispatchMessageW(&msg);
        return 0;
    }
    std::printf("usage: BitmapTool png|bmp|load|zoom|shot ...\n");
    return 1;
}

}  // namespace

int main() {
    int argc = 0;
    // Wide arguments come from the command line itself, so paths outside the ANSI code page
    // survive.
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    const int rc = Run(argc, argv);
    // stdout is flushed before returning so the printed lines reach a pipe reader.
    std::fflush(stdout);
    return rc;
}
