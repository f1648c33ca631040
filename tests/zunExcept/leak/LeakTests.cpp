// The optional leak-check library: LeakProbe.exe copied into fresh folders with the stand-in "zunExcept32.dll"
// beside it, in the current folder or on PATH; the probe's output and the stand-in's call log tell what happened.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zunExcept/road/zunExceptLeak.h"

namespace {

// Each case lists the paths expected from a module folder and a registry folder. A missing
// trailing backslash is added, the registry folder gets "zunExcept\Dlls\" appended, and empty,
// relative or drive-less rooted folders yield nothing.
TEST(LeakLibraryPaths, FullPathsOnly) {
    struct {
        std::wstring module, registry;
        std::vector<std::wstring> want;
    } cases[] = {
        {L"C:\\app\\", L"", {L"C:\\app\\zunExcept32.dll"}},
        {L"C:\\app", L"D:\\tools", {L"C:\\app\\zunExcept32.dll", L"D:\\tools\\zunExcept\\Dlls\\zunExcept32.dll"}},
        {L"\\\\host\\share\\", L"tools", {L"\\\\host\\share\\zunExcept32.dll"}},  // a relative folder is skipped
        {L"", L"", {}},
        {L"app\\", L"\\tools", {}},
    };
    // The module text is copied character by character into a narrow string, which names the
    // failing case for these ASCII paths.
    for (const auto& c : cases)
        EXPECT_EQ(LeakLibraryPaths(c.module, c.registry), c.want) << std::string(c.module.begin(), c.module.end());
}

// Keeps the trailing backslash, because LeakProbe.exe and fake\zunExcept32.dll are looked up by
// appending their names to this folder.
std::wstring ExeFolder() {
    wchar_t path[MAX_PATH];
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path);
    return dir.substr(0, dir.find_last_of(L'\\') + 1);
}

// The name holds the process id and the test's name, so each test gets its own folder. A failure
// because the folder already exists is ignored, so old files can remain in it.
std::wstring NewFolder(const wchar_t* name) {
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    const std::wstring dir =
        std::wstring(temp) + L"ZunLeakTests-" + std::to_wstring(GetCurrentProcessId()) + L"-" + name + L"\\";
    CreateDirectoryW(dir.substr(0, dir.size() - 1).c_str(), nullptr);
    return dir;
}

// Binary mode keeps "\r\n" as written. A missing file reads as an empty string, which the tests
// take as "no call logged".
std::string ReadAll(const std::wstring& file) {
    std::ifstream in(file.c_str(), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

struct TRun {
    // The value 99 stays when the probe never started.
    DWORD exitCode = 99;
    std::string out;
    std::string log;
};

// Runs a copy of the probe in `folder` with `cwd` as current folder and `path` in front of PATH.
TRun RunProbe(const std::wstring& folder, const std::wstring& cwd, const std::wstring& path, const wchar_t* version) {
    // The probe is copied into the folder so that its own module folder is the one being tested.
    const std::wstring probe = folder + L"LeakProbe.exe";
    EXPECT_TRUE(CopyFileW((ExeFolder() + L"LeakProbe.exe").c_str(), probe.c_str(), FALSE));
    const std::wstring log = folder + L"calls.log", out = folder + L"out.txt";
    // The log is deleted first, so only this run's calls are read back.
    DeleteFileW(log.c_str());
    SetEnvironmentVariableW(L"ZUN_FAKE_LEAK_LOG", log.c_str());
    SetEnvironmentVariableW(L"ZUN_FAKE_LEAK_VERSION", version);
    wchar_t oldPath[32768];
    const DWORD n = GetEnvironmentVariableW(L"PATH", oldPath, 32768);
    // A result of 32768 or more means PATH did not fit and is treated as empty; an unset PATH
    // gives 0.
    const std::wstring savedPath(oldPath, n < 32768 ? n : 0);
    if (!path.empty())
        SetEnvironmentVariableW(L"PATH", (path + L";" + savedPath).c_str());
    // The handle is inheritable, and CreateProcessW is passed TRUE to inherit handles, so the
    // child writes both stdout and stderr into out.txt.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE outFile = CreateFileW(out.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &sa, CREATE_ALWAYS, 0, nullptr);
    STARTUPINFOW si{};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdOutput = outFile;
    si.hStdError = outFile;
    PROCESS_INFORMATION pi{};
    std::wstring cmd = L"\"" + probe + L"\"";
    TRun run;
    // A null environment gives the child this process's current variables, which is why they are
    // set just before this call and cleared afterwards.
    if (CreateProcessW(probe.c_str(), cmd.data(), nullptr, nullptr, TRUE, 0, nullptr, cwd.c_str(), &si, &pi)) {
        EXPECT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
        GetExitCodeProcess(pi.hProcess, &run.exitCode);
        CloseHandle(pi.hProcess);
        CloseHandle(pi.hThread);
    } else {
        ADD_FAILURE() << "the probe did not start";
    }
    CloseHandle(outFile);
    // PATH and both variables are restored after every run, whether or not the probe started.
    SetEnvironmentVariableW(L"PATH", savedPath.c_str());
    SetEnvironmentVariableW(L"ZUN_FAKE_LEAK_LOG", nullptr);
    SetEnvironmentVariableW(L"ZUN_FAKE_LEAK_VERSION", nullptr);
    run.out = ReadAll(out);
    run.log = ReadAll(log);
    return run;
}

// The ASSERT only leaves this helper; the calling test goes on after a failed copy.
void PutFake(const std::wstring& folder) {
    ASSERT_TRUE(
        CopyFileW((ExeFolder() + L"fake\\zunExcept32.dll").c_str(), (folder + L"zunExcept32.dll").c_str(), FALSE));
}

// Takes the text after the first "key " up to the line end. For example, with "bound 1\r\n" and
// key "bound": at=0, end=7, so substr(6, 1) gives "1".
std::string Line(const std::string& out, const std::string& key) {
    const size_t at = out.find(key + " ");
    if (at == std::string::npos)
        return "";
    const size_t end = out.find_first_of("\r\n", at);
    return out.substr(at + key.size() + 1, end == std::string::npos ? std::string::npos : end - at - key.size() - 1);
}

TEST(LeakLibrary, VersionTwoBesideTheProgramGetsTheStartCalls) {
    const std::wstring dir = NewFolder(L"beside2");
    PutFake(dir);
    const TRun run = RunProbe(dir, dir, L"", L"2");
    EXPECT_EQ(run.exitCode, 0u) << run.out;
    const std::string module = Line(run.out, "module");
    ASSERT_FALSE(module.empty()) << run.out;
    EXPECT_EQ(Line(run.out, "bound"), "1") << run.out;
    EXPECT_EQ(Line(run.out, "hide"), "1");
    EXPECT_EQ(Line(run.out, "hook"), "1") << "HideLeak_ bound";
    EXPECT_EQ(run.out.find("box ["), std::string::npos) << run.out;
    // The stand-in's DllMain switched the FPU to single precision; ours is as before the start.
    const std::string fpu = Line(run.out, "fpu");
    // Two four-digit %04x values joined by one space make nine characters.
    ASSERT_EQ(fpu.size(), 9u) << run.out;
    EXPECT_EQ(fpu.substr(0, 4), fpu.substr(5, 4));
    // The support library hides its registry mutex through HideLeak_ during the start-up: those lines apart, the
    // calls in order with their arguments (%p prints the same in the probe and the stand-in, both mingw's).
    std::istringstream lines(run.log);
    std::string line, calls;
    int hiddenHandles = 0;
    while (std::getline(lines, line)) {
        // rfind with position 0 tests for a prefix. The probe's own pointer (0x1234) stays in the
        // call list; every other hidden pointer is only counted.
        if (line.rfind("HideLeakPtr ", 0) == 0 && line != "HideLeakPtr 00001234")
            ++hiddenHandles;
        else
            calls += line + "\n";
    }
    EXPECT_GE(hiddenHandles, 1) << run.log;
    // The probe's "module" value is reused here because both programs format %p the same way.
    const std::string want = "attach\nGetApiVersion\nStartDebugMm " + module + " 64 0 1 8 8\nStartLeakChecking " +
                             module + " 1 00000000\nCalibrateLeakChecking 1,2,3,4 2,3 00000000 00000000 abcd abcd\n" +
                             "HideLeakPtr 00001234\nUnloadLeakModule " + module + "\n";
    EXPECT_EQ(calls, want);
}

TEST(LeakLibrary, OtherVersionShowsTheBoxOnceAndBindsNothing) {
    const std::wstring dir = NewFolder(L"beside3");
    PutFake(dir);
    const TRun run = RunProbe(dir, dir, L"", L"3");
    EXPECT_EQ(run.exitCode, 0u) << run.out;
    const std::string box = "box [zunExcept32.dll has the wrong version.] [Error...]";
    const size_t first = run.out.find(box);
    EXPECT_NE(first, std::string::npos) << run.out;
    // The second search starts after the first match, so any repeat of the box fails the test.
    EXPECT_EQ(run.out.find(box, first + 1), std::string::npos) << "one box only: " << run.out;
    EXPECT_EQ(Line(run.out, "bound"), "0");
    EXPECT_EQ(Line(run.out, "hide"), "0");
    // The DLL is loaded and asked its version, and none of its other exports are called.
    EXPECT_EQ(run.log, "attach\nGetApiVersion\n") << "nothing called but the version";
}

TEST(LeakLibrary, NeverFromTheCurrentFolderOrPath) {
    const std::wstring probeDir = NewFolder(L"alone");
    const std::wstring elsewhere = NewFolder(L"elsewhere");
    PutFake(elsewhere);
    // The folder may already exist from an earlier run; removing the DLL makes sure the only copy
    // is in the other folder.
    DeleteFileW((probeDir + L"zunExcept32.dll").c_str());
    // The DLL is reachable only through the current folder and the front of PATH.
    const TRun run = RunProbe(probeDir, elsewhere, elsewhere, L"2");
    EXPECT_EQ(run.exitCode, 0u) << run.out;
    EXPECT_EQ(Line(run.out, "loaded"), "0") << run.out;
    EXPECT_EQ(Line(run.out, "bound"), "0");
    // An empty log means the DLL's DllMain never ran; the "done" check then shows that shut-down
    // still completed.
    EXPECT_EQ(run.log, "") << "the stand-in was loaded";
    EXPECT_NE(run.out.find("done"), std::string::npos) << run.out;
}

}  // namespace
