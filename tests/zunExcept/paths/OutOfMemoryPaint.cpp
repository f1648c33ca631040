// Not a test: a minimal program showing where Wine paints a window with the address space exhausted, without the
// library. It reserves 16 MiB (as four 4 MiB blocks), reserves every other free region, releases the 16 MiB again
// and only then creates, shows and paints its first window, counting the colours on screen inside it.
//   OutOfMemoryPaint low    the blocks placed by the system, below 512 MiB under Wine
//   OutOfMemoryPaint high   the blocks placed from 0x30000000 on
// Wine's own side of a 32-bit process (the display connection, the window surfaces) allocates in the same address
// space as the program. Space released inside the area Wine's loader reserved (below 512 MiB) stays reserved for the
// program's own allocations, so with "low" Wine's side finds no room: the window is not even created (with another
// window class Xlib reports "XIO: fatal IO error 12 (Cannot allocate memory)" and the process ends). With "high" the
// released space goes back to the system and the window paints.
// Run by hand (under xvfb-run -a -s "-screen 0 1280x1024x24", with BUILD_DIR set):
//   tools/wine-run build/tests/zunExcept/paths/OutOfMemoryPaint.exe low|high
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include "tests/zunExcept/paths/Exhaustion.h"

namespace {

DWORD WINAPI EndAtOnce(void*) {
    return 0;
}

int ColoursOnScreen(HWND window) {
    RECT r{};
    GetWindowRect(window, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    HDC screen = GetDC(nullptr);
    HDC mem = CreateCompatibleDC(screen);
    BITMAPINFO bi{};
    bi.bmiHeader = {sizeof(BITMAPINFOHEADER), w, -h, 1, 32, BI_RGB, 0, 0, 0, 0, 0};
    void* bits = nullptr;
    HBITMAP dib = CreateDIBSection(screen, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    std::vector<uint32_t> seen;
    if (dib && bits) {
        HGDIOBJ old = SelectObject(mem, dib);
        BitBlt(mem, 0, 0, w, h, screen, r.left, r.top, SRCCOPY);
        GdiFlush();
        for (int i = 0; i < w * h && seen.size() < 64; ++i) {
            const uint32_t c = static_cast<const uint32_t*>(bits)[i] & 0xFFFFFF;
            bool known = false;
            for (uint32_t s : seen)
                known = known || s == c;
            if (!known)
                seen.push_back(c);
        }
        SelectObject(mem, old);
        DeleteObject(dib);
    }
    DeleteDC(mem);
    ReleaseDC(nullptr, screen);
    return static_cast<int>(seen.size());
}

}  // namespace

int main(int argc, char** argv) {
    const bool high = argc > 1 && std::strcmp(argv[1], "high") == 0;
    // Under Wine the first thread to end loads a Unix library; that must not wait for space.
    if (HANDLE t = CreateThread(nullptr, 0, &EndAtOnce, nullptr, 0, nullptr)) {
        WaitForSingleObject(t, 10000);
        CloseHandle(t);
    }
    void* blocks[4] = {};
    for (int i = 0; i < 4; ++i) {
        void* at = high ? reinterpret_cast<void*>(0x30000000u + i * (4u << 20)) : nullptr;
        blocks[i] = VirtualAlloc(at, 4u << 20, MEM_RESERVE, PAGE_NOACCESS);
        std::printf("block %d at %p\n", i, blocks[i]);
    }
    auto* exhausted = new Exhaustion::TAddressSpace();
    for (void* b : blocks)
        if (b)
            VirtualFree(b, 0, MEM_RELEASE);
    std::printf("address space exhausted, 16 MiB released; first window now\n");
    std::fflush(stdout);
    HWND w = CreateWindowExW(0, L"Static", L"Painted with the address space exhausted", WS_CAPTION | WS_VISIBLE, 100,
                             100, 400, 120, nullptr, nullptr, nullptr, nullptr);
    int colours = 0;
    for (int i = 0; w && i < 50 && colours < 2; ++i) {
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE))
            DispatchMessageW(&msg);
        Sleep(20);
        colours = ColoursOnScreen(w);
    }
    std::printf("window %p: %d colours on screen (%s)\n", static_cast<void*>(w), colours,
                colours > 1 ? "painted" : "not painted");
    delete exhausted;
    return colours > 1 ? 0 : 1;
}
