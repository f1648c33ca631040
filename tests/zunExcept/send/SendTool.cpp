// Drives the delivery library for send_oracles.py (under Wine); answers on stdout, UTF-8.
//   SendTool mailto <subject file> <body file> <recipients> <command>
//       registers <command> ("-" for the prefix's own) as the "mailto:" command, starts SendShellMail with the
//       files' UTF-8 texts and restores the prefix's command; the recorder named by ZUN_MAILTO_RECORD gets the line
//   SendTool attach <folder> <item>...
//       each item "file|sendAs|zip|field" (file relative to folder); prints the prepared lists, a line per file:
//       "file|sendAs|field"
#include <windows.h>

#include <shellapi.h>

#include <cstdio>
#include <string>
#include <vector>

#include "tests/zunExcept/send/SendFixtures.h"
#include "zunExcept/send/zunSendAttach.h"
#include "zunExcept/send/zunSendMapi.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"

using namespace sendtest;

namespace {

void Print(const std::wstring& text) {
    const std::string utf8 = EncodeUtf8(text) + "\n";
    fwrite(utf8.data(), 1, utf8.size(), stdout);
}

std::wstring FileText(const std::wstring& file) {
    std::string data;
    return ReadBytes(file, data) ? DecodeUtf8(data) : std::wstring();
}

int Mailto(wchar_t** argv) {
    const std::wstring command = argv[5];
    if (command != L"-")
        TMailtoCommand::Set(command);
    const bool ok = SendShellMail(argv[4], FileText(argv[2]), FileText(argv[3]));
    TMailtoCommand::Set(kDefaultMailtoCommand);
    Print(ok ? L"started" : L"failed");
    return ok ? 0 : 1;
}

int Attach(int argc, wchar_t** argv) {
    const std::wstring folder = std::wstring(argv[2]) + L"\\";
    TIntfPtr<IZEAttachments> list = NewAttachments();
    for (int i = 3; i < argc; ++i) {
        std::vector<std::wstring> part;
        std::wstring item = argv[i];
        size_t pos = 0;
        for (;;) {
            const size_t bar = item.find(L'|', pos);
            part.push_back(item.substr(pos, bar == std::wstring::npos ? bar : bar - pos));
            if (bar == std::wstring::npos)
                break;
            pos = bar + 1;
        }
        if (part.size() != 4)
            return 2;
        list->Add(folder + part[0], part[1], part[2], part[3]);
    }
    TIntfPtr<IZEModuleSettings> settings = NewZESettings(GetModuleHandleW(nullptr));
    std::vector<std::wstring> files, sendAs, fields;
    PrepareAttachments(settings.Get(), list.Get(), files, sendAs, fields, nullptr, true, false);
    for (size_t i = 0; i < files.size(); ++i)
        Print(files[i] + L"|" + sendAs[i] + L"|" + fields[i]);
    return 0;
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);  // the wide command line keeps any script
    if (!argv)
        return 2;
    const std::wstring what = argc > 1 ? argv[1] : L"";
    if (what == L"mailto" && argc == 6)
        return Mailto(argv);
    if (what == L"attach" && argc >= 3)
        return Attach(argc, argv);
    fputs("usage: SendTool mailto <subject file> <body file> <recipients> <command> | attach <folder> <item>...\n",
          stderr);
    return 2;
}
