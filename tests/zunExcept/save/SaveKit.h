/*
 * Builds reports laid out as the record writes them, the exact bytes a save should leave for them,
 * and whole-file binary reads and writes. It also gives each test a folder beside the executable
 * that is emptied on entry and exit, and swaps the program's settings for a known set that the
 * destructor puts back. SaveSettings captures the old values in member initialisers that run
 * before its constructor body changes anything. StartSelf relaunches this executable under a test
 * filter so a test can run as a separate process.
 */
#pragma once
// What the save tests share: reports as the record lays them out, their saved bytes, a folder and settings of
// each test's own, and this program started again as a helper process.
#include <windows.h>

#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "zunExcept/box/zunExceptSave.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

namespace savekit {

// Three $-prefixed groups of eight hex digits, 31 characters in all; the tests use 30-character
// variants, for which DuplicateKey yields no key.
inline const wchar_t kCrc[] = L"$0A1B2C3D, $11112222, $33334444";  // 31 characters

// A report as the record lays it out: padded header lines, then sections behind a blank line.
inline std::wstring Report(const std::wstring& crc = kCrc,
                           const std::wstring& version = L"1.2.3.4",
                           const std::wstring& cls = L"EAccessViolation",
                           const std::wstring& stamp = L"08:00:00",
                           const std::wstring& execDate = L"2026-01-01, 10:00") {
    // Every line ends in CR LF, but the report itself ends without one, since Saved adds the
    // separator. The version and exception class lines are left out when empty, which the tests
    // use for a report without a version and for a freeze.
    std::wstring r = L"date/time          : 2026-12-13, " + stamp +
                     L", 5ms\r\n"
                     L"executable         : Velmora.exe\r\n"
                     L"current module     : Velmora.exe\r\n"
                     L"exec. date/time    : " +
                     execDate + L"\r\n";
    if (!version.empty())
        r += L"version            : " + version + L"\r\n";
    r += L"callstack crc      : " + crc + L"\r\n";
    if (!cls.empty())
        r += L"exception class    : " + cls + L"\r\n";
    // The message holds non-ASCII characters so the saved bytes check the UTF-8 encoding. The
    // header ends at the blank line before the thread section.
    r += L"exception message  : Zugriffsverletzung \u00fcber \u20ac.\r\n\r\n"
         L"main thread ($a4):\r\n"
         L"0040121e +00e Velmora.exe Main  12 +1 Crash\r\n"
         L"0040105c +01c Velmora.exe Main   8 +0 Start";
    return r;
}

// Puts a count line right after the callstack crc line, as AddHeaderInfo does: the insert goes
// before the CR LF that ends that line. The name is padded to 19 characters, the width of
// "callstack crc      ", so the colons line up.
inline std::wstring WithCount(const std::wstring& report, int n) {
    std::wstring r = report;
    const size_t at = r.find(L"\r\n", r.find(L"callstack crc"));
    r.insert(at, L"\r\ncount              : " + std::to_wstring(n));
    return r;
}

inline std::string Utf8(const std::wstring& s) {
    return EncodeUtf8(s);
}
// The bytes a save leaves for one report: UTF-8 without a byte-order mark, then CR LF CR LF. A
// file of several reports is therefore these strings joined end to end.
inline std::string Saved(const std::wstring& report) {
    return Utf8(report) + "\r\n\r\n";
}

// Binary, so CR LF come back unchanged. A file that can't be opened reads as an empty string.
inline std::string ReadBytes(const std::wstring& file) {
    std::ifstream in(file.c_str(), std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
// Truncates, so tests use it to reset a reports file to known bytes between cases.
inline void WriteBytes(const std::wstring& file, const std::string& bytes) {
    std::ofstream out(file.c_str(), std::ios::binary | std::ios::trunc);
    out << bytes;
}

// The running executable's folder; the paths built from it append names directly to it.
inline std::wstring ExeFolder() {
    wchar_t path[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, path, MAX_PATH);
    return ExtractFilePathW(path);
}

// A folder of its own for each test, emptied before and after.
class SaveFolder {
  public:
    // Clear runs before the folder is made, so leftovers from an earlier run never show up in
    // Files.
    explicit SaveFolder(const std::wstring& name) : dir_(ExeFolder() + L"save-" + name + L"\\") {
        Clear();
        CreateDirectoryW(dir_.c_str(), nullptr);
    }
    ~SaveFolder() { Clear(); }
    // Joins a name onto the folder, which already ends in a backslash.
    std::wstring operator/(const std::wstring& file) const { return dir_ + file; }
    // Skips the entries whose names start with a dot, so the . and .. entries don't appear.
    // Subfolders are listed too. A missing folder gives an empty list.
    std::vector<std::wstring> Files() const {
        std::vector<std::wstring> names;
        WIN32_FIND_DATAW fd;
        HANDLE find = FindFirstFileW((dir_ + L"*").c_str(), &fd);
        if (find == INVALID_HANDLE_VALUE)
            return names;
        do {
            if (fd.cFileName[0] != L'.')
                names.push_back(fd.cFileName);
        } while (FindNextFileW(find, &fd));
        FindClose(find);
        return names;
    }

  private:
    // Deletes only top-level files and then the folder, so a test that makes subfolders must
    // remove them itself, or RemoveDirectoryW fails.
    void Clear() const {
        for (const std::wstring& f : Files())
            DeleteFileW((dir_ + f).c_str());
        RemoveDirectoryW(dir_.c_str());
    }
    std::wstring dir_;
};

// The settings of the test program, set for one case and restored afterwards.
class SaveSettings {
  public:
    // Appending on, and duplicate exceptions and freezes merged when the crash stack is identical,
    // with the file size setting at 0. The report file name is left as it is but still restored.
    SaveSettings() : s_(ZESettings(nullptr)) {
        s_->SetAppendBugReports(true);
        s_->SetNoDupExcepts(true);
        s_->SetNoDupFreezes(true);
        s_->SetDupExceptDef(ddCrashStackIdentical);
        s_->SetDupFreezeDef(ddCrashStackIdentical);
        s_->SetBugReportFileSize(0);
    }
    // Puts back every value captured at construction, including the report file name that tests
    // change through operator->.
    ~SaveSettings() {
        s_->SetAppendBugReports(append_);
        s_->SetNoDupExcepts(noDupE_);
        s_->SetNoDupFreezes(noDupF_);
        s_->SetDupExceptDef(defE_);
        s_->SetDupFreezeDef(defF_);
        s_->SetBugReportFileSize(size_);
        s_->SetBugReportFile(file_);
    }
    IZESettings* operator->() const { return s_.Get(); }
    IZESettings* Get() const { return s_.Get(); }

  private:
    TIntfPtr<IZEModuleSettings> s_;
    // Members are initialised in declaration order, so these reads run after s_ is set and before
    // the constructor body changes anything. They therefore hold the values to restore.
    bool append_ = s_->GetAppendBugReports(), noDupE_ = s_->GetNoDupExcepts(), noDupF_ = s_->GetNoDupFreezes();
    TZEDupDef defE_ = s_->GetDupExceptDef(), defF_ = s_->GetDupFreezeDef();
    uint32_t size_ = s_->GetBugReportFileSize();
    std::wstring file_ = s_->GetBugReportFile();
};

// Saves under a given name with true as the fourth argument, as the automatic saves below do, and
// returns whether the report was written.
inline bool Save(const std::wstring& file, const std::wstring& report, IZESettings* settings) {
    return SaveBugReportEx(file, report, nullptr, true, settings);
}

// This program again, running only the cases `filter` names, with `env` set for it alone; null on failure.
inline HANDLE StartSelf(const std::wstring& filter,
                        std::initializer_list<std::pair<const wchar_t*, std::wstring>> env) {
    // The variables go into this process's environment just before CreateProcessW, which passes a
    // null environment so the child inherits them. They are cleared right after, so only that
    // child sees them.
    wchar_t exe[MAX_PATH] = {};
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    for (const auto& [name, value] : env)
        SetEnvironmentVariableW(name, value.c_str());
    // The path is quoted so a folder containing spaces stays one argument.
    std::wstring cmd = L"\"" + std::wstring(exe) + L"\" --gtest_filter=" + filter;
    STARTUPINFOW si = {};
    si.cb = sizeof(si);
    PROCESS_INFORMATION pi = {};
    const BOOL started = CreateProcessW(exe, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi);
    for (const auto& entry : env)
        SetEnvironmentVariableW(entry.first, nullptr);
    if (!started)
        return nullptr;
    // The caller owns the returned process handle and must close it.
    CloseHandle(pi.hThread);
    return pi.hProcess;
}

}  // namespace savekit
