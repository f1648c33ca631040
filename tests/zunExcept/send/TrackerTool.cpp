// Runs one bug-tracker conversation for tracker_checks.py: the discovery and lists only ("init") or the whole
// upload of a report with its files, against FogBugz, BugZilla or Mantis.
// Usage: TrackerTool <job file> <result file> (job format: ToolJob.h). The result gets "key=value" lines: the
// result and the object's flags, the error texts, the tracker's value lists (hexadecimal of their UTF-8 items
// joined by 0x1F), the progress positions set and the last Mantis issue id.
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "AlertLog.h"
#include "ToolJob.h"
#include "zunExcept/send/zunExceptBugZilla.h"
#include "zunExcept/send/zunExceptFogBugz.h"
#include "zunExcept/send/zunExceptHttp.h"
#include "zunExcept/send/zunExceptMantis.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// Each byte becomes two lower-case hex digits, high nibble first, so 0x1F gives "1f". The cast to
// unsigned char keeps bytes above 0x7F from indexing below the table.
std::string Hex(const std::string& data) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (const char c : data) {
        out.push_back(digits[static_cast<unsigned char>(c) >> 4]);
        out.push_back(digits[static_cast<unsigned char>(c) & 15]);
    }
    return out;
}

std::string List(const std::vector<std::wstring>& items) {
    std::string joined;
    for (size_t i = 0; i < items.size(); ++i)
        joined += (i ? "\x1f" : "") + EncodeUtf8(items[i]);
    return Hex(joined);
}

}  // namespace

int main(int argc, char** argv) {
    // Without both paths there is no job to read and nowhere to put the result, so the tool exits
    // with 2 before doing anything.
    if (argc < 3) {
        std::fprintf(stderr, "usage: TrackerTool <job> <result>\n");
        return 2;
    }
    const tooljob::TJob job = tooljob::ReadJob(argv[1]);
    TIntfPtr<IZEModuleSettings> settings = NewZESettings(::GetModuleHandleW(nullptr));
    // The alert log counts the progress positions set during the conversation, and that count is
    // written as "progress".
    TIntfPtr<tooljob::TAlertLog> alert(new tooljob::TAlertLog);
    const std::string tracker = job.Ansi("tracker");
    const bool upload = job.Ansi("mode") == "upload";
    std::ostringstream out;
    bool ok = false;
    {
        // The connection takes its address, port and credentials from the job. The enclosing block
        // ends before the closing lines are written, so the globals read there are read after this
        // object has been destroyed.
        TWinHttp http(job.Ansi("url"), false, static_cast<uint16_t>(job.Int("port")), true, L"", L"", job.Wide("user"),
                      job.Wide("password"), "", "", L"", L"", settings.Get(), alert.Get());
        // The attachments are split into two parallel lists: the paths read from disk and the
        // names they are sent under.
        std::vector<std::wstring> files, sendAs;
        for (const auto& [path, shown] : job.attachments) {
            files.push_back(path);
            sendAs.push_back(shown);
        }
        // Only FogBugz takes the caller's fields, and their count is reported after the call.
        if (tracker == "fogbugz") {
            TIntfPtr<TIZEFields> fields(new TIZEFields);
            fields->AcceptData();
            for (const auto& [name, value] : job.fields)
                fields->Add(name, value);
            ok = upload ? http.UploadBugToFogBugz(job.Wide("title"), job.Wide("description"), job.Wide("project"),
                                                  job.Wide("area"), job.Wide("assignto"), job.Wide("version"),
                                                  job.Wide("computer"), job.Wide("email"), job.Wide("crc"),
                                                  fields.Get(), files, sendAs, job.attachFields)
                        : InitFogBugz(http);
            out << "callerfields=" << fields->GetItemCount() << "\n";
        } else if (tracker == "bugzilla") {
            ok = upload ? http.UploadBugToBugZilla(job.Wide("title"), job.Wide("description"), job.Wide("project"),
                                                   job.Wide("area"), job.Wide("assignto"), job.Wide("version"),
                                                   job.Wide("os"), job.Wide("crc"), files, sendAs, job.attachFields)
                        : InitBugZilla(http);
        } else {
            ok = upload ? http.UploadBugToMantis(job.Wide("title"), job.Wide("description"), job.Wide("project"),
                                                 job.Wide("area"), job.Wide("assignto"), job.Wide("version"),
                                                 job.Wide("os"), job.Wide("crc"), files, sendAs, job.attachFields)
                        : InitMantis(http);
        }
        // The flags are written as 0 or 1. Text values are written as UTF-8, and the value lists
        // as hex.
        out << "serverok=" << http.FServerOk << "\nlogonok=" << http.FLogonOk
            << "\nversion=" << EncodeUtf8(http.FVersion) << "\nscript=" << http.FScript
            << "\nerror=" << EncodeUtf8(http.FLastErrorStr) << "\nprojects=" << List(http.FProjects)
            << "\nprojectids=" << List(http.FProjectIds) << "\nareas=" << List(http.FAreas)
            << "\nareaprojects=" << List(http.FAreaProjects) << "\ncategories=" << List(http.FCategories)
            << "\npriorities=" << List(http.FPriorities) << "\npriorityids=" << List(http.FPriorityIds)
            << "\nseverities=" << List(http.FSeverities) << "\nseverityids=" << List(http.FSeverityIds)
            << "\noss=" << List(http.FOss) << "\nplatforms=" << List(http.FPlatforms)
            << "\nversions=" << List(http.FVersions) << "\nversionprojects=" << List(http.FVersionProjects)
            << "\nusers=" << List(http.FUsers) << "\nuserids=" << List(http.FUserIds)
            << "\nuserprojects=" << List(http.FUserProjects) << "\n";
    }
    // The process returns 0 even when the conversation fails, because the result file carries
    // "ok".
    out << "ok=" << ok << "\nlasterror=" << EncodeUtf8(LastHttpErrorStr) << "\nmantisid=" << LastMantisIssueId
        << "\nprogress=" << alert->calls << "\n";
    // The file is opened in binary mode so the "\n" line ends are not turned into CRLF.
    std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
    f << out.str();
    return 0;
}
