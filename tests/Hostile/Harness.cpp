/*
 * Runs the hostile-input modes in child processes and collects their results in a parent. In the
 * child, RunChild installs a fault filter and a watchdog thread, then the mode calls TRunner::Case
 * for each case; Case stores the case index and name in globals first, so a fault or hang can be
 * reported against that case before the process ends. The child speaks a line protocol on stdout
 * (>, =, FAIL, RESUME, DONE). RunChildOnce reads it through a pipe, and RunParent starts a fresh
 * child at the resume index after each crash until the mode finishes.
 */
#include "tests/Hostile/Harness.h"

#include <windows.h>
#include <psapi.h>

#include <cstdio>
#include <cstring>
#include <typeinfo>

#include "Runtime/Exceptions.h"
#include "Runtime/Handle.h"

namespace {

using TKernelHandle = Runtime::UniqueHandle<Runtime::KernelHandleTraits>;

// What the fault filter and the watchdog report; written before each case.
std::string g_mode;
// Written by RunChild and Case and read by EndChild, FaultFilter and Watchdog; volatile because
// the watchdog thread polls g_inCase and g_caseStart while a case runs.
uint64_t g_seed = 0;
volatile LONG g_caseIndex = -1;
volatile LONG g_inCase = 0;
volatile DWORD g_caseStart = 0;
// Copy of the current case name; snprintf cuts longer names to 255 bytes.
char g_caseName[256];

// Goes straight to the stdout handle instead of through CRT buffers, so each line is already in
// the pipe if TerminateProcess ends the child right after.
void WriteLine(const std::string& line) {
    const std::string text = line + "\n";
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

std::string FailPrefix(long index) {
    return "FAIL " + g_mode + " seed=" + std::to_string(g_seed) + " case=" + std::to_string(index) + " [" +
           g_caseName + "]: ";
}

// Reports the current case, tells the parent to resume at the next index, and ends the process
// with code (3 memory cap, 4 watchdog, 5 fault); the sleep loop keeps the function from returning,
// as noreturn requires.
[[noreturn]] void EndChild(const std::string& why, UINT code) {
    const long index = g_caseIndex;
    WriteLine(FailPrefix(index) + why);
    WriteLine("RESUME " + std::to_string(index + 1));
    TerminateProcess(GetCurrentProcess(), code);
    for (;;)
        Sleep(INFINITE);
}

LONG WINAPI FaultFilter(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* r = info->ExceptionRecord;
    std::string why = "fault " + Hex32(r->ExceptionCode) + " at " +
                      Hex32(static_cast<uint32_t>(reinterpret_cast<uintptr_t>(r->ExceptionAddress)));
    // For an access violation the first parameter is zero for a read and the second is the address
    // accessed.
    if (r->ExceptionCode == EXCEPTION_ACCESS_VIOLATION && r->NumberParameters >= 2)
        why += (r->ExceptionInformation[0] ? " writing " : " reading ") +
               Hex32(static_cast<uint32_t>(r->ExceptionInformation[1]));
    EndChild(why, 5);
}

// Polls every 250 ms, so a hung case ends between CCaseWatchdogMs and about 250 ms past it; the
// unsigned subtraction stays correct across GetTickCount wraparound.
DWORD WINAPI Watchdog(void*) {
    for (;;) {
        Sleep(250);
        if (g_inCase && GetTickCount() - g_caseStart > CCaseWatchdogMs)
            EndChild("still running after " + std::to_string(CCaseWatchdogMs) + " ms (hung or far too slow)", 4);
    }
}

// 64-bit FNV-1a over the mode name, so each mode derives different case seeds from the same
// --seed.
uint64_t ModeHash(const std::string& mode) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : mode)
        h = (h ^ c) * 1099511628211ull;
    return h;
}

double NowMs() {
    LARGE_INTEGER f, t;
    QueryPerformanceFrequency(&f);
    QueryPerformanceCounter(&t);
    // Counter ticks scaled to milliseconds; the absolute value is arbitrary, only differences are
    // used.
    return static_cast<double>(t.QuadPart) * 1000.0 / static_cast<double>(f.QuadPart);
}

// User and kernel time of the calling thread.
double ThreadCpuMs() {
    FILETIME created, exited, kernel, user;
    if (!GetThreadTimes(GetCurrentThread(), &created, &exited, &kernel, &user))
        return 0;
    const uint64_t k = uint64_t{kernel.dwHighDateTime} << 32 | kernel.dwLowDateTime;
    const uint64_t u = uint64_t{user.dwHighDateTime} << 32 | user.dwLowDateTime;
    // FILETIME counts 100 ns units, so 25000000 units of kernel plus user time give 2500 ms.
    return static_cast<double>(k + u) / 10000.0;
}

}  // namespace

// One SplitMix64 step: the state moves on by a fixed odd constant and the output is mixed from it,
// so the sequence depends only on the starting state.
uint64_t TRng::Next64() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

std::string Hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

uint64_t PeakWorkingSet() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    // Both peaks read 0 when the query fails, which never exceeds a cap.
    return GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc) ? pmc.PeakWorkingSetSize : 0;
}

uint64_t PeakCommit() {
    PROCESS_MEMORY_COUNTERS pmc{};
    pmc.cb = sizeof pmc;
    return GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof pmc) ? pmc.PeakPagefileUsage : 0;
}

// Turns any escaping exception into a Fail naming its type and message, and adds this call's
// thread CPU time and wall time to the case totals, so several Timed calls in one case add up.
void TCase::Timed(const std::function<void()>& call) {
    const double t0 = NowMs(), cpu0 = ThreadCpuMs();
    try {
        call();
    } catch (const Exception& e) {
        Fail("escaped " + ClassNameOf(typeid(e)) + ": " + e.Message());
    } catch (const std::exception& e) {
        Fail(std::string("escaped ") + typeid(e).name() + ": " + e.what());
    } catch (...) {
        Fail("escaped an unknown exception");
    }
    elapsedMs_ += ThreadCpuMs() - cpu0;
    wallMs_ += NowMs() - t0;
}

TRunner::TRunner(const TOptions& options) : options_(options) {}

std::string TRunner::OutDir() const {
    if (options_.outDir.empty())
        return {};
    std::string dir = options_.outDir + "\\" + options_.mode;
    CreateDirectoryA(options_.outDir.c_str(), nullptr);
    CreateDirectoryA(dir.c_str(), nullptr);
    return dir + "\\";
}

void TRunner::Case(const std::string& name, const std::function<void(TCase&)>& body) {
    // The index advances even for skipped cases, so a case keeps its index, and with it its seed,
    // when a child starts at --start or runs a single --case.
    const int index = next_++;
    if (index < options_.start || (options_.only >= 0 && index != options_.only))
        return;
    // Mixes --seed, the mode hash and the index shifted left 20 bits, so a case's random input
    // does not depend on which cases ran before it.
    TCase c(options_.seed ^ (ModeHash(options_.mode) * 0x2545F4914F6CDD1Dull) ^ (uint64_t(index) << 20), name);
    std::snprintf(g_caseName, sizeof g_caseName, "%s", name.c_str());
    g_caseIndex = index;
    WriteLine("> " + std::to_string(index) + " " + name);
    g_caseStart = GetTickCount();
    g_inCase = 1;
    c.Timed([&] { body(c); });  // building the input counts too; modes keep that small
    g_inCase = 0;
    ++run_;
    // Copied again after the body, so later fail lines use the name as c.Name() gives it once the
    // body has run.
    std::snprintf(g_caseName, sizeof g_caseName, "%s", c.Name().c_str());
    std::vector<std::string> failures = c.Failures();
    if (c.ElapsedMs() > CCaseTimeLimitMs)
        failures.push_back("took " + std::to_string(static_cast<int>(c.ElapsedMs())) + " ms of CPU time (limit " +
                           std::to_string(static_cast<int>(CCaseTimeLimitMs)) + " ms)");
    if (c.WallMs() > CCaseWallLimitMs)
        failures.push_back("took " + std::to_string(static_cast<int>(c.WallMs())) + " ms of wall-clock time (limit " +
                           std::to_string(static_cast<int>(CCaseWallLimitMs)) + " ms)");
    // The process-wide peak so far, not this case's own use.
    const uint64_t peak = PeakWorkingSet();
    for (const auto& f : failures)
        WriteLine(FailPrefix(index) + f);
    failed_ += failures.empty() ? 0 : 1;
    if (c.ElapsedMs() > slowestMs_) {
        slowestMs_ = c.ElapsedMs();
        slowest_ = std::to_string(index) + " [" + c.Name() + "]";
    }
    char done[64];
    // The parent parses this as index, CPU milliseconds and peak bytes to count cases and track
    // the slowest.
    std::snprintf(done, sizeof done, "= %d %.3f %llu", index, c.ElapsedMs(), static_cast<unsigned long long>(peak));
    WriteLine(done);
    const uint64_t commit = PeakCommit();
    // The caps are checked after the = line, so the parent has already counted this case when
    // EndChild asks it to resume at the next one in a fresh child with fresh peaks.
    if (commit > CPeakCommitCap)
        EndChild("peak commit " + std::to_string(commit >> 20) + " MiB over the cap of " +
                     std::to_string(CPeakCommitCap >> 20) + " MiB (memory allocated, even if never touched)",
                 3);
    if (peak > CPeakWorkingSetCap)
        EndChild("peak working set " + std::to_string(peak >> 20) + " MiB over the cap of " +
                     std::to_string(CPeakWorkingSetCap >> 20) + " MiB",
                 3);
}

int TRunner::Finish() {
    char line[512];
    std::snprintf(line, sizeof line, "DONE %s cases=%d failed=%d slowest=%.1fms case %s peak=%llu MiB commit=%llu MiB",
                  options_.mode.c_str(), run_, failed_, slowestMs_, slowest_.c_str(),
                  static_cast<unsigned long long>(PeakWorkingSet() >> 20),
                  static_cast<unsigned long long>(PeakCommit() >> 20));
    WriteLine(line);
    return failed_ ? 1 : 0;
}

int RunChild(const TOptions& options) {
    const TModeEntry* entry = nullptr;
    for (size_t i = 0; i < MODES_COUNT; ++i)
        if (options.mode == MODES[i].name)
            entry = &MODES[i];
    if (!entry) {
        WriteLine("unknown mode " + options.mode);
        return 2;
    }
    g_mode = options.mode;
    g_seed = options.seed;
    // Turns off system error dialogs, so a fault reaches FaultFilter instead of leaving the child
    // waiting on a message box.
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX | SEM_NOOPENFILEERRORBOX);
    SetUnhandledExceptionFilter(FaultFilter);
    // The wrapper owns only the handle; the thread keeps polling until the process exits.
    TKernelHandle watchdog(CreateThread(nullptr, 0, Watchdog, nullptr, 0, nullptr));
    TRunner runner(options);
    entry->proc(runner);
    return runner.Finish();
}

// ---- parent ----

namespace {

struct TModeTotals {
    int cases = 0;
    int failed = 0;
    double slowestMs = 0;
    std::string slowest;
    uint64_t peak = 0;
    std::vector<std::string> failures;
};

std::wstring Widen(const std::string& s) {
    return std::wstring(s.begin(), s.end());
}

// One child run; returns the index to resume at, or -1 when the child finished the mode.
int RunChildOnce(const std::wstring& exe, const std::string& mode, const std::string& label, const TOptions& o,
                 int start, TModeTotals& t) {
    // --start tells the child which index to begin at; the other options are passed through when
    // set.
    std::string args = " --child --mode " + mode + " --seed " + std::to_string(o.seed) + " --start " +
                       std::to_string(start);
    if (o.iterations > 0)
        args += " --iterations " + std::to_string(o.iterations);
    if (o.only >= 0)
        args += " --case " + std::to_string(o.only);
    // When the label differs from the mode (branding2 runs branding), output goes to a subfolder
    // named after the label.
    if (!o.outDir.empty())
        args += " --out \"" + o.outDir + (label == mode ? "" : "\\" + label) + "\"";
    if (!o.seedDir.empty())
        args += " --seeds \"" + o.seedDir + "\"";
    std::wstring cmd = L"\"" + exe + L"\"" + Widen(args);

    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE readEnd = nullptr, writeEnd = nullptr;
    // The pipe is created inheritable so the child can take the write end as stdout; the read end
    // is made non-inheritable just below.
    if (!CreatePipe(&readEnd, &writeEnd, &sa, 0)) {
        t.failures.push_back("FAIL " + mode + ": cannot create a pipe");
        return -1;
    }
    TKernelHandle reader(readEnd), writer(writeEnd);
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = writeEnd;
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    si.hStdInput = nullptr;
    PROCESS_INFORMATION pi{};
    if (!CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi)) {
        t.failures.push_back("FAIL " + mode + ": cannot start " + std::string(exe.begin(), exe.end()));
        ++t.failed;
        return -1;
    }
    TKernelHandle process(pi.hProcess), thread(pi.hThread);
    // Closing the parent's copy of the write end leaves the child holding the only one, so
    // ReadFile fails or returns 0 once the child exits, which ends the read loop.
    writer.Reset();

    int last = start - 1, resume = -1;
    bool done = false;
    std::string pending, lastName;
    char buf[4096];
    DWORD got = 0;
    // Handles one line: > records the running case, = adds to the totals, FAIL is kept and echoed,
    // RESUME sets the restart index, DONE marks the mode finished, and any other text is echoed
    // indented.
    auto handle = [&](const std::string& line) {
        if (line.rfind("> ", 0) == 0) {
            last = std::atoi(line.c_str() + 2);
            // The name is what follows the index; for "> 7 cut to 3" it is "cut to 3", and it is
            // empty when no second space exists.
            lastName = line.substr(line.find(' ', 2) == std::string::npos ? line.size() : line.find(' ', 2) + 1);
        } else if (line.rfind("= ", 0) == 0) {
            int index = 0;
            double ms = 0;
            unsigned long long peak = 0;
            if (std::sscanf(line.c_str() + 2, "%d %lf %llu", &index, &ms, &peak) == 3) {
                ++t.cases;
                if (ms > t.slowestMs) {
                    t.slowestMs = ms;
                    t.slowest = std::to_string(index) + " [" + lastName + "]";
                }
                t.peak = std::max<uint64_t>(t.peak, peak);
            }
        } else if (line.rfind("FAIL ", 0) == 0) {
            t.failures.push_back(line);
            std::printf("%s\n", line.c_str());
        } else if (line.rfind("RESUME ", 0) == 0) {
            resume = std::atoi(line.c_str() + 7);
        } else if (line.rfind("DONE ", 0) == 0) {
            done = true;
            if (o.verbose)
                std::printf("%s\n", line.c_str());
        } else if (!line.empty()) {
            std::printf("  | %s\n", line.c_str());
        }
        std::fflush(stdout);
    };
    // Bytes collect in pending and are split at newlines; a trailing CR is dropped, and an
    // incomplete last line waits for more data.
    while (ReadFile(readEnd, buf, sizeof buf, &got, nullptr) && got) {
        pending.append(buf, got);
        size_t nl;
        while ((nl = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, nl);
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            pending.erase(0, nl + 1);
            handle(line);
        }
    }
    // Waits at most 30 s; if the child has not exited by then, GetExitCodeProcess gives
    // STILL_ACTIVE.
    WaitForSingleObject(pi.hProcess, 30000);
    DWORD code = 0;
    GetExitCodeProcess(pi.hProcess, &code);
    // DONE is checked before RESUME; a RESUME without DONE comes from a child that ended itself
    // through EndChild.
    if (done)
        return -1;
    if (resume >= 0)
        return resume;
    // Neither DONE nor RESUME means the child died without its filter reporting; the last started
    // case is blamed and the run continues after it, or at start again when no case began.
    const std::string line = "FAIL " + mode + " seed=" + std::to_string(o.seed) + " case=" + std::to_string(last) +
                             " [" + lastName + "]: child ended with " + Hex32(code) + " and no report";
    t.failures.push_back(line);
    std::printf("%s\n", line.c_str());
    return last + 1;
}

}  // namespace

int RunParent(const TOptions& options, const std::wstring& sibling) {
    wchar_t self[MAX_PATH];
    GetModuleFileNameW(nullptr, self, MAX_PATH);
    struct TPlan {
        std::string label, mode;
        std::wstring exe;
    };
    std::vector<TPlan> plans;
    for (size_t i = 0; i < MODES_COUNT; ++i)
        if (options.mode.empty() || options.mode == MODES[i].name)
            plans.push_back({MODES[i].name, MODES[i].name, self});
    // When the sibling executable exists, it runs the branding mode under the label branding2.
    if ((options.mode.empty() || options.mode == "branding2") && GetFileAttributesW(sibling.c_str()) != INVALID_FILE_ATTRIBUTES)
        plans.push_back({"branding2", "branding", sibling});
    std::printf("hostile input: seed=%llu iterations=%s cap=%u MiB case limit=%d ms CPU (%d ms wall-clock)\n",
                static_cast<unsigned long long>(options.seed),
                options.iterations > 0 ? std::to_string(options.iterations).c_str() : "mode defaults",
                static_cast<unsigned>(CPeakWorkingSetCap >> 20), static_cast<int>(CCaseTimeLimitMs),
                static_cast<int>(CCaseWallLimitMs));
    std::fflush(stdout);
    int failedCases = 0;
    std::vector<std::string> summary;
    for (const auto& plan : plans) {
        TModeTotals t;
        const DWORD t0 = GetTickCount();
        int start = options.start, restarts = 0;
        // Each crash starts a new child at the returned index; after 200 restarts the mode is
        // abandoned.
        while ((start = RunChildOnce(plan.exe, plan.mode, plan.label, options, start, t)) >= 0) {
            if (++restarts > 200) {
                t.failures.push_back("FAIL " + plan.label + ": more than 200 restarts, stopped");
                break;
            }
        }
        // FAIL lines are counted, so a case with several failures adds several.
        failedCases += static_cast<int>(t.failures.size());
        char line[512];
        std::snprintf(line, sizeof line, "%-10s cases=%d failures=%zu restarts=%d time=%.1fs slowest=%.1fms case %s "
                      "peak=%llu MiB", plan.label.c_str(), t.cases, t.failures.size(), restarts,
                      (GetTickCount() - t0) / 1000.0, t.slowestMs, t.slowest.c_str(),
                      static_cast<unsigned long long>(t.peak >> 20));
        summary.push_back(line);
        std::printf("%s\n", line);
        std::fflush(stdout);
    }
    std::printf("---- summary (seed=%llu) ----\n", static_cast<unsigned long long>(options.seed));
    for (const auto& s : summary)
        std::printf("%s\n", s.c_str());
    std::printf("%s: %d failure line(s); rerun one case with --mode M --seed S --case N\n",
                failedCases ? "FAILED" : "PASSED", failedCases);
    return failedCases ? 1 : 0;
}
