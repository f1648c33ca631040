// Outside text in real reports against the report file: inner-exception messages, thread names (set through the
// thread-naming exception's record) and a section plug-in's text that look like header lines, the start of a report
// or another report's checksum. Each report is saved twice into one file with duplicates merged, and the file is
// read back by a parser of this test's own.
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/zunExcept/save/SaveKit.h"
#include "zunExcept/box/zunExceptSave.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/record/zunExceptPlugins.h"
#include "zunExcept/record/zunExceptRecord.h"
#include "zunExcept/record/zunExceptSections.h"
#include "zunExcept/road/zunExceptFilter.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

namespace {

void InitOnce() {
    static bool done = false;
    if (done)
        return;
    done = true;
    ZunExceptInit();
    OpenZunExceptBuf();
    InitializeZunExceptPlugins();
    InitializeZunExceptSections();
}

// ---- a report file as its reader sees it -----------------------------------------------------------------------

struct TParsedReport {
    std::vector<std::pair<std::string, std::string>> fields;  // the header: name (right-trimmed), value (trimmed)
    std::vector<std::string> body;                            // the lines behind the header
    std::vector<std::string> Values(const std::string& name) const {
        std::vector<std::string> values;
        for (const auto& [n, v] : fields)
            if (n == name)
                values.push_back(v);
        return values;
    }
};

std::string Trimmed(const std::string& s) {
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos)
        return {};
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

// A report begins at every line that begins with "date/time"; its header is its lines up to the first empty line,
// each "name<blanks>: value". Lines before the first report go to `stray`.
std::vector<TParsedReport> ParseReportFile(const std::string& bytes, std::vector<std::string>& stray) {
    std::vector<TParsedReport> reports;
    bool inHeader = false;
    for (size_t start = 0; start < bytes.size();) {
        size_t end = bytes.find("\r\n", start);
        if (end == std::string::npos)
            end = bytes.size();
        const std::string line = bytes.substr(start, end - start);
        start = end + 2;
        if (line.rfind("date/time", 0) == 0) {
            reports.emplace_back();
            inHeader = true;
        }
        if (reports.empty()) {
            stray.push_back(line);
        } else if (inHeader && line.empty()) {
            inHeader = false;
        } else if (inHeader) {
            const size_t colon = line.find(':');
            reports.back().fields.emplace_back(Trimmed(line.substr(0, colon)),
                                               colon == std::string::npos ? "" : Trimmed(line.substr(colon + 1)));
        } else {
            reports.back().body.push_back(line);
        }
    }
    return reports;
}

// True when `line` reads as a header line of one of `reports`: one of their field names, blanks, ":".
bool ReadsAsField(const std::string& line, const std::vector<TParsedReport>& reports) {
    for (const TParsedReport& r : reports)
        for (const auto& field : r.fields) {
            if (field.first.empty() || line.rfind(field.first, 0) != 0)
                continue;
            const size_t after = line.find_first_not_of(' ', field.first.size());
            if (after != std::string::npos && line[after] == ':')
                return true;
        }
    return false;
}

// The saved form of `report` merged `n` times: "count" behind its "callstack crc" line, padded to that line's
// name column; then the blank line every saved report ends with.
std::string SavedWithCount(const std::string& report, int n) {
    std::string r = report;
    if (n > 1) {
        const size_t line = r.find("\r\ncallstack crc") + 2;
        const size_t width = r.find(':', line) - line;
        std::string count = "count";
        count.append(width - count.size(), ' ');
        r.insert(r.find("\r\n", line), "\r\n" + count + ": " + std::to_string(n));
    }
    return r + "\r\n\r\n";
}

using savekit::ReadBytes;

// ---- the reports ---------------------------------------------------------------------------------------------

// A thread that records its registers and waits with that stack intact: the reports of its "exception" walk the
// same frames every time. The two holding routines give two different call stacks.
struct TFrozenThread {
    CONTEXT context{};
    HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    volatile int after = 0;
    DWORD tid = 0;
    HANDLE thread = nullptr;

    explicit TFrozenThread(bool deeper) {
        thread = ::CreateThread(nullptr, 0, deeper ? &DeeperProc : &Proc, this, 0, &tid);
        ::WaitForSingleObject(ready, 10000);
    }
    ~TFrozenThread() {
        ::SetEvent(stop);
        ::WaitForSingleObject(thread, 10000);
        ::CloseHandle(thread);
        ::CloseHandle(ready);
        ::CloseHandle(stop);
    }
    static DWORD WINAPI Proc(void* arg);
    static DWORD WINAPI DeeperProc(void* arg);
};

__attribute__((noinline)) void Capture(CONTEXT& c) {
    c.ContextFlags = CONTEXT_FULL;
    ::RtlCaptureContext(&c);
}
__attribute__((noinline)) void Hold(TFrozenThread& t) {
    Capture(t.context);
    ::SetEvent(t.ready);
    ::WaitForSingleObject(t.stop, 20000);
}
__attribute__((noinline)) void HoldDeeper(TFrozenThread& t) {
    Hold(t);
    t.after = 1;  // no tail call: this frame stays on the stack
}
DWORD WINAPI TFrozenThread::Proc(void* arg) {
    Hold(*static_cast<TFrozenThread*>(arg));
    return 0;
}
DWORD WINAPI TFrozenThread::DeeperProc(void* arg) {
    HoldDeeper(*static_cast<TFrozenThread*>(arg));
    return 0;
}

std::wstring pluginText;
std::wstring ForgedPlugin() {
    return pluginText;
}

enum TVia { viaInner, viaThreadName, viaPlugin };

// Names `tid` as the thread-naming exception does: its record, handed to the library's naming cell.
void NameThroughNamingException(DWORD tid, const std::string& utf8Name) {
    EXCEPTION_RECORD r{};
    r.ExceptionCode = 0x406D1388;
    r.NumberParameters = 4;
    r.ExceptionInformation[0] = 0x1000;
    r.ExceptionInformation[1] = reinterpret_cast<ULONG_PTR>(utf8Name.c_str());
    r.ExceptionInformation[2] = tid;
    NameThreadFromRecord(&r);
}

// The complete report of an "exception" on the frozen thread, with `forged` (empty: none) put in through `via`.
std::string ReportOf(const TFrozenThread& t, TVia via, const std::string& forged) {
    TZEExceptFacts facts;
    facts.moduleSettings = NewZESettings(GetModuleHandleW(nullptr));
    facts.context = &t.context;
    facts.exceptAddr = reinterpret_cast<void*>(t.context.Eip);
    facts.crashedThreadId = t.tid;
    TIntfPtr<TIZEException> r = NewExceptionRecord(facts);
    r->SetCreateBugReport(true);
    r->SetMultiThreadedComplete(false);
    r->SetListThreads(false);
    r->SetShowPleaseWaitBox(false);
    r->SetShowDisAsm(false);
    r->SetPropStr("Plugins", !forged.empty() && via == viaPlugin ? L"tForged" : L"");
    pluginText = DecodeUtf8(forged);
    NameThroughNamingException(t.tid, !forged.empty() && via == viaThreadName ? forged : "frozen");
    if (!forged.empty() && via == viaInner) {
        TInnerException inner;
        inner.ExceptClass = "EForged";
        inner.ExceptMessage = forged;
        inner.ExceptAddr = facts.exceptAddr;
        inner.Context = t.context;
        r->SetInner({inner});
    }
    const std::wstring report = r->GetBugReport(true);
    // The sections list (the box's tabs) holds the titles the text shows.
    TIntfPtr<IZEFields> sections = r->GetBugReportSections();
    for (int32_t i = 0; i < sections->GetItemCount(); ++i)
        EXPECT_NE(report.find(L"\r\n\r\n" + sections->GetItem(i)), std::wstring::npos)
            << EncodeUtf8(sections->GetItem(i));
    return EncodeUtf8(report);
}

// The value of a header field of the (first) report in `report`.
std::string HeaderValue(const std::string& report, const std::string& name) {
    std::vector<std::string> stray;
    const std::vector<TParsedReport> parsed = ParseReportFile(report, stray);
    if (parsed.empty() || parsed[0].Values(name).size() != 1)
        return "<no single " + name + ">";
    return parsed[0].Values(name)[0];
}

using savekit::SaveSettings;

std::wstring FileIn(const wchar_t* name) {
    wchar_t path[MAX_PATH] = {};
    ::GetModuleFileNameW(nullptr, path, MAX_PATH);
    return ExtractFilePathW(path) + name;
}

// ---- the cases -------------------------------------------------------------------------------------------------

struct TCase {
    const char* what;
    TVia via;
    std::string forged;   // with peer: followed by the newer report's checksum
    bool peer;            // put into an older report of another crash, not into the merged one
    std::string visible;  // what of it the file still shows
};

size_t ReportsIn(const std::string& text) {
    std::vector<std::string> stray;
    return ParseReportFile(text, stray).size();
}

// The file after the older report (peer cases) and two reports of the same crash were saved.
void SaveTwiceAndRead(const TCase& c, TFrozenThread& older, TFrozenThread& crash, IZESettings* settings) {
    const std::wstring file = FileIn(L"forged-reports.txt");
    ::DeleteFileW(file.c_str());
    std::string olderReport, olderCrc, first, second;
    const std::string plain = ReportOf(crash, c.via, "");
    const std::string crc = HeaderValue(plain, "callstack crc");
    ASSERT_EQ(crc.size(), 31u) << crc;
    if (c.peer) {
        olderReport = ReportOf(older, c.via, c.forged + crc.substr(0, 20));
        olderCrc = HeaderValue(olderReport, "callstack crc");
        ASSERT_NE(olderCrc.substr(0, 20), crc.substr(0, 20)) << "two crashes";
        ASSERT_TRUE(SaveBugReportEx(file, DecodeUtf8(olderReport), nullptr, true, settings));
        first = plain;
        second = ReportOf(crash, c.via, "");
    } else {
        first = ReportOf(crash, c.via, c.forged);
        second = ReportOf(crash, c.via, c.forged);
    }
    for (const std::string* text : {&olderReport, &first, &second}) {
        if (!text->empty()) {
            EXPECT_EQ(ReportsIn(*text), 1u) << "the report's text reads as one report\n" << *text;
        }
    }
    ASSERT_EQ(HeaderValue(first, "callstack crc"), crc) << "the same crash each time";
    ASSERT_EQ(HeaderValue(second, "callstack crc"), crc);
    ASSERT_TRUE(SaveBugReportEx(file, DecodeUtf8(first), nullptr, true, settings));
    ASSERT_TRUE(SaveBugReportEx(file, DecodeUtf8(second), nullptr, true, settings));
    const std::string bytes = ReadBytes(file);
    ::DeleteFileW(file.c_str());

    std::vector<std::string> stray;
    const std::vector<TParsedReport> reports = ParseReportFile(bytes, stray);
    EXPECT_TRUE(stray.empty()) << bytes;
    ASSERT_EQ(reports.size(), c.peer ? 2u : 1u) << "no fake report, no wrong deletion\n" << bytes;
    const TParsedReport& merged = reports.back();
    EXPECT_EQ(merged.Values("count"), std::vector<std::string>{"2"}) << bytes;
    EXPECT_EQ(merged.Values("callstack crc"), std::vector<std::string>{crc});
    if (c.peer) {
        EXPECT_TRUE(reports[0].Values("count").empty()) << bytes;
        EXPECT_EQ(reports[0].Values("callstack crc"), std::vector<std::string>{olderCrc});
    }
    for (const TParsedReport& r : reports)
        for (const std::string& line : r.body)
            EXPECT_FALSE(ReadsAsField(line, reports)) << line;
    EXPECT_EQ(bytes, (c.peer ? olderReport + "\r\n\r\n" : "") + SavedWithCount(second, 2));
    EXPECT_NE(bytes.find(c.visible), std::string::npos) << "the text itself stays";
}

TEST(ForgedText, SavedTwiceAndMergedTheFileReadsAsWritten) {
    InitOnce();
    RegisterBugReportPlugin(L"tForged", L"test", &ForgedPlugin, true);
    SaveSettings settings;
    const TCase cases[] = {
        {"inner message with a count line", viaInner, "oops\r\ncount: 500", false, "count: 500"},
        {"inner message with a report start", viaInner, "oops\r\ndate/time : forged", false, "date/time : forged"},
        {"inner message quoting another crc", viaInner, "peer said: ", true, "peer said: "},
        {"thread name with a count line", viaThreadName, "oops\r\ncount: 500\r\n", false, "count: 500"},
        {"thread name with a report start", viaThreadName, "oops\r\ndate/time : forged", false, "date/time : forged"},
        {"thread named like a header line", viaThreadName, "date/time : x", false, "date/time : x"},
        {"thread name quoting another crc", viaThreadName, "peer said: ", true, "peer said: "},
        {"plug-in text with header lines", viaPlugin, "ok\r\ndate/time : forged\r\ncount: 500", false,
         "date/time : forged"},
        {"plug-in text quoting another crc", viaPlugin, "peer said: ", true, "peer said: "},
    };
    TFrozenThread older(true), crash(false);
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.what);
        SaveTwiceAndRead(c, older, crash, settings.Get());
    }
    UnregisterBugReportPlugin(L"tForged");
}

// A file as the library wrote it before outside text was kept off the starts of lines: an old report with a forged
// count and report start in its body, and a later report of another crash quoting the first one's checksum. A new
// report of the first crash merges with it whole, by its own header, and the other stays.
TEST(ForgedText, AFileOfTheOldFormMergesByEachReportsOwnHeader) {
    SaveSettings settings;
    const std::wstring file = FileIn(L"old-form-reports.txt");
    const std::string crc = "$0a1b2c3d, $11112222, $33334444", other = "$77777777, $11112222, $33334444";
    auto report = [](const std::string& time, const std::string& crcValue, const std::string& body) {
        return "date/time         : 2026-12-13, " + time +
               ", 5ms\r\n"
               "executable        : Velmora.exe\r\n"
               "current module    : Velmora.exe\r\n"
               "version           : 1.2.3.4\r\n"
               "callstack crc     : " +
               crcValue +
               "\r\n"
               "exception class   : EAccessViolation\r\n\r\n"
               "main thread ($a4):\r\n" +
               body + "0040121e +00e Velmora.exe Main  12 +1 Crash";
    };
    const std::string old =
        report("08:00:00", crc, ">> EForged, oops\r\ncount: 500\r\n>> EForged, oops\r\ndate/time : forged\r\n");
    const std::string peer = report("08:01:00", other, ">> EPeer, peer said: " + crc + "\r\n");
    const std::string fresh = report("08:02:00", crc, "");
    {
        std::ofstream out(file.c_str(), std::ios::binary | std::ios::trunc);
        out << old << "\r\n\r\n" << peer << "\r\n\r\n";
    }
    ASSERT_TRUE(SaveBugReportEx(file, DecodeUtf8(fresh), nullptr, true, settings.Get()));
    EXPECT_EQ(ReadBytes(file), peer + "\r\n\r\n" + SavedWithCount(fresh, 2));
    ::DeleteFileW(file.c_str());
}

}  // namespace
