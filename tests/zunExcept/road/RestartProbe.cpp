// A successor as the restart hand-over leaves it: runs the reception and writes what it found to the file named by
// its argument: "restarted=<0|1> time0=<n> time9=<n> handle=<open 0|1> ansi=<n>", the handle being the one the block
// names, ansi the count of the reception's ANSI path. A second argument "toolhelp" finds the parent through the
// tool-help snapshot, as where the native process query is missing; "own" first writes into the block the handle
// that the reception's own opening of it will get (a freed handle value is the next one given), as a forger that
// found it by trying values would.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptCheckRestart.h"
#include "zunExcept/road/zunExceptPipeline.h"
#include "zunExcept/support/zunKernelCalls.h"

int main(int argc, char** argv) {
    if (argc < 2)
        return 3;
    const bool toolHelp = argc > 2 && std::strcmp(argv[2], "toolhelp") == 0;
    const bool own = argc > 2 && std::strcmp(argv[2], "own") == 0;
    if (toolHelp)
        ParentProcessIdProc = &ZunKernelFallback::ParentProcessId;
    // The handle the block names, read before the reception (whose own handles could take its value later).
    HANDLE given = nullptr;
    const DWORD access = own ? FILE_MAP_READ | FILE_MAP_WRITE : FILE_MAP_READ;
    if (HANDLE map = ::OpenFileMappingW(access, FALSE, RestartBlockName(::GetCurrentProcessId()).c_str())) {
        if (void* view = ::MapViewOfFile(map, access, 0, 0, CRestartBlockSize)) {
            TRestartBlock block;
            if (DecodeRestartBlock(view, CRestartBlockSize, block)) {
                if (own) {
                    block.handle = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(map));
                    uint8_t raw[CRestartBlockSize];
                    EncodeRestartBlock(block, raw);
                    std::memcpy(view, raw, sizeof raw);
                }
                given = reinterpret_cast<HANDLE>(static_cast<uintptr_t>(block.handle));
            }
            ::UnmapViewOfFile(view);
        }
        ::CloseHandle(map);
    }
    CheckRestart();
    DWORD flags = 0;
    const int handleOpen = given && ::GetHandleInformation(given, &flags) ? 1 : 0;
    FILE* f = std::fopen(argv[1], "w");
    if (!f)
        return 4;
    std::fprintf(f, "restarted=%d time0=%llu time9=%llu handle=%d ansi=%ld\n", WasRestarted ? 1 : 0,
                 static_cast<unsigned long long>(Last10Exceptions[0]),
                 static_cast<unsigned long long>(Last10Exceptions[9]), handleOpen,
                 static_cast<long>(AnsiPathCount[apHandOver]));
    std::fclose(f);
    return 0;
}
