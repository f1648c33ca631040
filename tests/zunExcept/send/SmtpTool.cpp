// Runs one SMTP session (or, with "driver", the whole SmtpOrUpload) for smtp_checks.py.
// Usage: SmtpTool <job file> <result file>. The job holds one "key hex-of-utf8-value" per line; the result gets
// "key=value" lines in UTF-8 (the session's flags, whether the mail went out, the failure text, the progress
// areas the driver laid out and walked through).
#include <windows.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/zunExcept/send/ToolJob.h"
#include "zunExcept/send/zunDnsClient.h"
#include "zunExcept/send/zunExceptSmtp.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

namespace {

using tooljob::ReadJob;
using tooljob::TJob;

// Records the calls of the driver as "text:weight", "done", "area=<index>", "close".
class TAlertLog : public IProgressAlert, public TZunInterfaced {
  public:
    ZUN_IMPLEMENT_REFCOUNT
    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    std::wstring GetTitle() override { return L""; }
    void SetTitle(const std::wstring&) override {}
    int32_t GetPosition() override { return position; }
    void SetPosition(int32_t value) override { position = value; }
    void AddArea(const std::wstring& text, int64_t weight) override {
        const auto it = keys.find(text);
        calls += (it == keys.end() ? WideToAnsi(text) : it->second) + ":" + std::to_string(weight) + " ";
    }
    void ClearAreas() override { calls += "clear "; }
    void AreaDone() override {
        calls += "done ";
        ++current;
    }
    int32_t GetCurrentArea() override { return current; }
    void SetCurrentArea(int32_t index) override {
        calls += "area=" + std::to_string(index) + " ";
        current = index;
    }
    void ProcessMessages() override {}
    bool Show(HWND, bool) override { return false; }
    void Close() override { calls += "close"; }

    std::map<std::wstring, std::string> keys;  // area text -> short name
    std::string calls;
    int32_t position = 0, current = 0;
};

// "domain=address,..." of the job's "mx" entry.
std::map<std::string, std::string> MxTable;

std::string TableMx(const std::string& mailAddr) {
    const size_t at = mailAddr.rfind('@');
    const std::string domain = at == std::string::npos ? std::string() : mailAddr.substr(at + 1);
    const auto it = MxTable.find(domain.substr(0, domain.find('>')));
    return it == MxTable.end() ? std::string() : it->second;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: SmtpTool <job> <result>\n");
        return 2;
    }
    const TJob job = ReadJob(argv[1]);
    SmtpTimeout = job.Int("timeout", SmtpTimeout);
    IgnoreSmtpCert = job.Int("ignorecert") != 0;
    SmtpComputerName = job.Wide("computername");
    std::ostringstream out;
    bool sent = false;
    LARGE_INTEGER frequency, started, ended;
    ::QueryPerformanceFrequency(&frequency);
    ::QueryPerformanceCounter(&started);
    if (job.Int("driver")) {
        std::istringstream mx(job.Ansi("mx"));
        for (std::string item; std::getline(mx, item, ',');)
            MxTable[item.substr(0, item.find('='))] = item.substr(item.find('=') + 1);
        // A table of exchangers when the job gives one, else the DNS lookup itself.
        MxLookupProc = job.values.count("mx") ? &TableMx : &MxLookup;
        DnsRootServers = {"127.0.0.1"};  // never the published root servers from a test
        TIntfPtr<IZEModuleSettings> settings = NewZESettings(::GetModuleHandleW(nullptr));
        TIntfPtr<TAlertLog> alert(new TAlertLog);
        alert->keys = {{settings->GetPrepareAttachMsg(), "prep"}, {settings->GetMxLookupMsg(), "mx"},
                       {settings->GetConnectMsg(), "conn"},       {settings->GetSendMailMsg(), "mail"},
                       {settings->GetSendAttachMsg(), "att"},     {settings->GetSendFinalizeMsg(), "fin"}};
        std::vector<std::wstring> files, sendAs;
        for (const auto& [path, shown] : job.attachments) {
            files.push_back(path);
            sendAs.push_back(shown);
        }
        sent = SmtpOrUpload(job.Wide("from"), job.Wide("to"), job.Wide("reply"), job.Wide("subject"), job.Wide("body"),
                            files, sendAs, {}, nullptr, job.Ansi("server"), job.Wide("user"), job.Wide("password"),
                            job.Int("port"), job.Int("ssl") != 0, job.Int("tls") != 0, alert.Get(), settings.Get());
        out << "areas=" << alert->calls << "\n";
    } else {
        TSmtp smtp(job.Ansi("server"), static_cast<uint16_t>(job.Int("port")), job.Int("ssl") != 0, job.Int("tls") != 0,
                   job.Wide("user"), job.Wide("password"));
        sent =
            smtp.SendMail(job.Wide("from"), job.Wide("to"), job.Wide("reply"), job.Wide("subject"), job.Wide("body"));
        for (const auto& [path, shown] : job.attachments) {
            if (!sent)
                break;
            HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                     OPEN_EXISTING, 0, nullptr);
            if (h == INVALID_HANDLE_VALUE) {
                sent = false;
                break;
            }
            // "claim": bytes claimed beyond the file's size, as for a file cut short after it was opened.
            sent = smtp.SendFile(h, ::GetFileSize(h, nullptr) + static_cast<DWORD>(job.Int("claim")), shown, nullptr);
            ::CloseHandle(h);
        }
        sent = smtp.Finalize() && sent;
        out << "serverok=" << smtp.FServerOk << "\nsslok=" << smtp.FSslOk << "\ntlsneeded=" << smtp.FTlsNeeded
            << "\nauthneeded=" << smtp.FAuthNeeded << "\nauthok=" << smtp.FAuthOk
            << "\nerror=" << EncodeUtf8(smtp.FLastErrorStr) << "\n";
    }
    ::QueryPerformanceCounter(&ended);
    out << "sent=" << sent << "\nsession_ms=" << (ended.QuadPart - started.QuadPart) * 1000 / frequency.QuadPart
        << "\n";
    std::ofstream f(argv[2], std::ios::binary | std::ios::trunc);
    f << out.str();
    return 0;
}
