// The second program of the section checks: attaches to a process as its debugger, and at its first-chance access
// violation writes the faulting thread's registers, 320 bytes from its Esp (up to the end of the region) and
// tool-help snapshots of the process's modules and of all processes; then passes the exception on and detaches.
// usage: SectionsPeer <pid> <out file>
#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    if (argc < 3)
        return 2;
    // The process id is read as decimal. A missing argument ends with exit code 2, and a failed
    // attach ends with exit code 3.
    const DWORD pid = std::strtoul(argv[1], nullptr, 10);
    if (!::DebugActiveProcess(pid))
        return 3;
    ::DebugSetProcessKillOnExit(FALSE);
    FILE* out = nullptr;
    bool done = false;
    const DWORD start = ::GetTickCount();
    // Stops after one report is written or after 60 s. The 1 s wait timeout lets the deadline be
    // checked even when no events arrive.
    while (!done && ::GetTickCount() - start < 60000) {
        DEBUG_EVENT ev{};
        if (!::WaitForDebugEvent(&ev, 1000))
            continue;
        // Breakpoints, such as the one raised on attach, are resumed as handled. Every other
        // exception goes back to the debuggee unhandled, so its own handler runs and writes its
        // report.
        DWORD status = DBG_CONTINUE;
        if (ev.dwDebugEventCode == EXCEPTION_DEBUG_EVENT) {
            const EXCEPTION_RECORD& er = ev.u.Exception.ExceptionRecord;
            if (er.ExceptionCode != EXCEPTION_BREAKPOINT)
                status = DBG_EXCEPTION_NOT_HANDLED;
            // Only a first-chance access violation is recorded. Setting done afterwards ends the
            // loop, so later faults are not written.
            if (er.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && ev.u.Exception.dwFirstChance) {
                HANDLE process = ::OpenProcess(PROCESS_ALL_ACCESS, FALSE, pid);
                HANDLE thread = ::OpenThread(THREAD_ALL_ACCESS, FALSE, ev.dwThreadId);
                CONTEXT c{};
                c.ContextFlags = CONTEXT_FULL;
                out = std::fopen(argv[2], "w");
                if (out && thread && ::GetThreadContext(thread, &c)) {
                    std::fprintf(out, "tid %lu\n", ev.dwThreadId);
                    // Prints eax, ebx, ecx, edx, esi, edi, eip, esp and ebp in this order, each as
                    // 8 hex digits.
                    std::fprintf(out, "regs %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx %08lx\n", c.Eax, c.Ebx,
                                 c.Ecx, c.Edx, c.Esi, c.Edi, c.Eip, c.Esp, c.Ebp);
                    MEMORY_BASIC_INFORMATION mbi{};
                    SIZE_T want = 320;
                    if (::VirtualQueryEx(process, reinterpret_cast<void*>(c.Esp), &mbi, sizeof mbi) == sizeof mbi) {
                        const auto end = reinterpret_cast<uintptr_t>(mbi.BaseAddress) + mbi.RegionSize;
                        // Clamps the read to the end of Esp's region. For example, Esp 0x0019FF80
                        // with the region ending at 0x001A0000 reads 0x80, which is 128 bytes
                        // instead of 320.
                        if (end - c.Esp < want)
                            want = end - c.Esp;
                    }
                    unsigned char bytes[320] = {};
                    SIZE_T got = 0;
                    ::ReadProcessMemory(process, reinterpret_cast<void*>(c.Esp), bytes, want, &got);
                    std::fprintf(out, "stack %08lx ", c.Esp);
                    // Prints only the bytes actually read, two hex digits each. A failed read
                    // leaves got at 0 and an empty dump after the address.
                    for (SIZE_T i = 0; i < got; ++i)
                        std::fprintf(out, "%02x", bytes[i]);
                    std::fprintf(out, "\n");
                }
                HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, pid);
                MODULEENTRY32 me{};
                me.dwSize = sizeof me;
                // The loop tests out, so nothing is printed when the file could not be opened.
                for (BOOL more = snap != INVALID_HANDLE_VALUE && ::Module32First(snap, &me); more && out;
                     more = ::Module32Next(snap, &me))
                    std::fprintf(out, "module %08lx %s|%s\n", reinterpret_cast<unsigned long>(me.modBaseAddr),
                                 me.szModule, me.szExePath);
                if (snap != INVALID_HANDLE_VALUE)
                    ::CloseHandle(snap);
                // Process snapshots ignore the id argument and cover the whole system.
                snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
                PROCESSENTRY32 pe{};
                pe.dwSize = sizeof pe;
                for (BOOL more = snap != INVALID_HANDLE_VALUE && ::Process32First(snap, &pe); more && out;
                     more = ::Process32Next(snap, &pe))
                    std::fprintf(out, "process %lx %s\n", pe.th32ProcessID, pe.szExeFile);
                if (snap != INVALID_HANDLE_VALUE)
                    ::CloseHandle(snap);
                if (out)
                    std::fclose(out);
                if (thread)
                    ::CloseHandle(thread);
                if (process)
                    ::CloseHandle(process);
                // Set even when the file or context could not be obtained, so one access violation
                // always ends the session.
                done = true;
            }
        }
        ::ContinueDebugEvent(ev.dwProcessId, ev.dwThreadId, status);
    }
    ::DebugActiveProcessStop(pid);
    // Returns 0 once an access violation was handled and 1 on timeout. Kill-on-exit was disabled,
    // so the debuggee keeps running after the detach.
    return done ? 0 : 1;
}
