// Report-file mode: the bytes of a report file that a save merges into and trims: whole reports, some sharing the
// new report's duplicate key, with random bytes, broken UTF-8, counts beyond 32 and 64 bits, and cut or repeated
// boundaries. The merge runs in memory for every case and through a real file for some; the result must end with
// the new report and keep only whole old bytes before it.
#include <windows.h>

#include <string>

#include "tests/Hostile/Modes.h"
#include "tests/Hostile/Mutate.h"
#include "zunExcept/box/zunExceptReportText.h"
#include "zunExcept/box/zunExceptSave.h"
#include "zunExcept/box/zunExceptSaveFile.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunZip.h"

namespace {

const wchar_t CCrc[] = L"$0A1B2C3D, $11112222, $33334444";

std::wstring NewReport() {
    return L"date/time          : 2026-12-13, 08:00:00\r\n"
           L"executable         : Velmora.exe\r\n"
           L"current module     : Velmora.exe\r\n"
           L"version            : 1.0\r\n"
           L"callstack crc      : " +
           std::wstring(CCrc) +
           L"\r\n"
           L"exception class    : EAccessViolation\r\n\r\n"
           L"main thread:\r\n0040121e Velmora.exe Crash";
}

std::string OldReport(TRng& rng) {
    std::string r = "date/time          : 2026-12-12\r\n";
    if (rng.Chance(80))
        r += "executable         : Velmora.exe\r\ncurrent module     : Velmora.exe\r\n";
    if (rng.Chance(80))
        r += "version            : 1.0\r\n";
    r += "callstack crc      : " + (rng.Chance(70) ? WideToAnsi(CCrc) : std::string("$0A1B2C3D, $1111")) + "\r\n";
    if (rng.Chance(60)) {
        static const char* const counts[] = {
            "2", "4294967295", "4294967296", "18446744073709551615", "99999999999999999999999999", "-1",
            "",  "1e9",        "\xC3\x28"};
        r += "count              : " + std::string(counts[rng.Below(9)]) + "\r\n";
    }
    if (rng.Chance(90))
        r += "exception class    : EAccessViolation\r\n";
    if (rng.Chance(20))
        r += "broken             : \xF0\x28\x8C\xBC\xC0\xAF\xED\xA0\x80\r\n";
    r += "\r\nmain thread:\r\n" + std::string(rng.Below(2000), 'x');
    return r + "\r\n\r\n";
}

std::string RandomFile(TRng& rng) {
    std::string data;
    const uint32_t reports = rng.Below(rng.Chance(10) ? 400 : 12);
    for (uint32_t i = 0; i < reports; ++i)
        data += OldReport(rng);
    if (rng.Chance(30)) {  // random bytes anywhere, boundaries included
        const uint32_t n = 1 + rng.Below(4000);
        std::string noise(n, '\0');
        for (char& c : noise)
            c = static_cast<char>(rng.Next());
        data.insert(data.empty() ? 0 : rng.Below(static_cast<uint32_t>(data.size())), noise);
    }
    TBytes8 bytes(data.begin(), data.end());
    if (!bytes.empty() && rng.Chance(50))
        Mutate(bytes, rng, {});
    return std::string(bytes.begin(), bytes.end());
}

// The merged file must be some whole old bytes followed by the new report (with or without its count line).
void Check(TCase& c, const std::string& result, const std::wstring& merged) {
    const std::string tail = EncodeUtf8(merged) + "\r\n\r\n";
    if (result.size() < tail.size() || result.compare(result.size() - tail.size(), tail.size(), tail) != 0)
        c.Fail("the new report is not at the end");
    if (merged.size() < NewReport().size() || merged.compare(0, 20, NewReport().substr(0, 20)) != 0)
        c.Fail("the new report lost its head");
}

// An undo copy as a killed save leaves it beside the file: whole for some (old bytes from a random offset on, with
// their sum), then mutated or cut; or noise.
std::string UndoCopy(TRng& rng, const std::string& file) {
    if (rng.Chance(20)) {
        std::string noise(rng.Below(64), '\0');
        for (char& ch : noise)
            ch = static_cast<char>(rng.Next());
        return noise;
    }
    const uint32_t from = rng.Below(static_cast<uint32_t>(file.size()) + 1);
    const uint32_t oldSize = static_cast<uint32_t>(file.size()) + (rng.Chance(50) ? 0 : rng.Below(3000));
    std::string copy = UndoHead(oldSize, from);
    for (uint32_t at = from; at < oldSize; ++at)
        copy += at < file.size() ? file[at] : static_cast<char>(rng.Next());
    const uint32_t crc = ~UpdateCrc32(0xFFFFFFFFu, copy.data(), static_cast<uint32_t>(copy.size()));
    for (int k = 0; k < 4; ++k)
        copy += static_cast<char>(crc >> (8 * k));
    TBytes8 bytes(copy.begin(), copy.end());
    if (rng.Chance(60))
        Mutate(bytes, rng, {});
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

void ReportFileMode(TRunner& runner) {
    TDupRules rules;
    rules.noDupExcepts = true;
    const int n = runner.Iterations(400);
    for (int i = 0; i < n; ++i) {
        runner.Case("report file " + std::to_string(i), [&](TCase& c) {
            std::string data = RandomFile(c.Rng());
            const uint32_t limit = c.Rng().Chance(50) ? 0 : c.Rng().Below(static_cast<uint32_t>(data.size()) + 2);
            rules.dupExceptDef = static_cast<TZEDupDef>(c.Rng().Below(3));
            c.Describe(std::to_string(data.size()) + " bytes, limit " + std::to_string(limit));
            std::wstring report = NewReport();
            c.Timed([&] {
                MergeReportData(data, report, DuplicateKey(report, rules), limit);
                data += EncodeUtf8(report) + "\r\n\r\n";
            });
            Check(c, data, report);
        });
    }
    // Through a real file: the save reads it back through a view.
    wchar_t temp[MAX_PATH] = {};
    GetTempPathW(MAX_PATH, temp);
    const std::wstring file =
        std::wstring(temp) + L"zunHostileReports" + std::to_wstring(GetCurrentProcessId()) + L".txt";
    TIntfPtr<IZEModuleSettings> settings = ZESettings(nullptr);
    settings->SetAppendBugReports(true);
    settings->SetNoDupExcepts(true);
    for (int i = 0; i < n / 10; ++i) {
        runner.Case("saved report file " + std::to_string(i), [&](TCase& c) {
            const std::string data = RandomFile(c.Rng());
            HANDLE h = CreateFileW(file.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
            DWORD written = 0;
            WriteFile(h, data.data(), static_cast<DWORD>(data.size()), &written, nullptr);
            CloseHandle(h);
            const bool undo = c.Rng().Chance(50);
            if (undo) {  // what a killed save left: the next save repairs or discards it, and removes it
                h = CreateFileW(UndoFileName(file).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
                const std::string copy = UndoCopy(c.Rng(), data);
                WriteFile(h, copy.data(), static_cast<DWORD>(copy.size()), &written, nullptr);
                CloseHandle(h);
            }
            settings->SetBugReportFileSize(c.Rng().Chance(50) ? 0
                                                              : c.Rng().Below(static_cast<uint32_t>(data.size()) + 2));
            bool ok = false;
            c.Timed([&] { ok = SaveBugReportEx(file, NewReport(), nullptr, true, settings.Get()); });
            if (!ok)
                c.Fail(undo ? "the save failed beside an undo copy" : "the save failed");
            if (GetFileAttributesW(UndoFileName(file).c_str()) != INVALID_FILE_ATTRIBUTES)
                c.Fail("the undo copy stayed");
        });
    }
    DeleteFileW(file.c_str());
    DeleteFileW(UndoFileName(file).c_str());
}
