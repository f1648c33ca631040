// The delivery library on the 9x line, run with Wine reporting Windows 98 to this program: attachment files are
// found, packed and opened, and the "mailto:" command is expanded and started, through the ANSI calls (counted
// by the library), also under names with a letter of the ANSI code page.
#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "tests/zunExcept/send/SendFixtures.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/send/zunSendAttach.h"
#include "zunExcept/send/zunSendMapi.h"
#include "zunExcept/settings/zunExceptSettings.h"

using namespace sendtest;

namespace {

// The ANSI path counts taken over a scope.
class TAnsiCount {
  public:
    TAnsiCount() {
        for (int i = 0; i < apCount; ++i)
            start_[i] = AnsiPathCount[i];
    }
    LONG operator[](TAnsiPath path) const { return AnsiPathCount[path] - start_[path]; }

  private:
    LONG start_[apCount];
};

TEST(Send9x, RunsOnTheNineXLine) {
    ASSERT_TRUE(IsWin9x()) << "the Send9xVersion fixture sets Windows 98 for this program";
}

TEST(Send9x, AttachmentsThroughAnsiCalls) {
    TScratch dir(L"zunSend9x");
    ASSERT_TRUE(WriteBytes(dir / L"caf\u00e9.txt", "first member"));
    ASSERT_TRUE(WriteBytes(dir / L"two.log", "second member"));
    ASSERT_TRUE(WriteBytes(dir / L"plain.txt", "plain file"));
    TIntfPtr<IZEModuleSettings> settings = NewZESettings(GetModuleHandleW(nullptr));
    TIntfPtr<IZEAttachments> list = NewAttachments();
    list->Add(dir / L"caf\u00e9.txt", L"caf\u00e9.txt", L"Pack.zip", L"F1");
    list->Add(dir / L"missing.txt", L"missing.txt", L"", L"F0");
    list->Add(dir / L"plain.txt", L"plain.txt", L"", L"Plain");
    list->Add(dir / L"two.log", L"two.log", L"PACK.ZIP", L"F2");
    std::vector<std::wstring> files, sendAs, fields;
    {
        TAnsiCount count;
        PrepareAttachments(settings.Get(), list.Get(), files, sendAs, fields, nullptr, true, false);
        EXPECT_GE(count[apSendFile], 4);  // each item looked for once, the group's members again
    }
    const std::wstring archive = GetZunTempPath() + L"Pack.zip";
    EXPECT_EQ(files, (std::vector<std::wstring>{archive, dir / L"plain.txt"}));
    EXPECT_EQ(sendAs, (std::vector<std::wstring>{L"Pack.zip", L"plain.txt"}));

    std::vector<HANDLE> handles;
    std::vector<uint32_t> sizes;
    int valid = 0;
    files.push_back(dir / L"missing.txt");
    {
        TAnsiCount count;
        EXPECT_TRUE(OpenAttachFiles(nullptr, settings.Get(), files, handles, sizes, valid, true, false));
        EXPECT_EQ(count[apSendFile], 3);
    }
    EXPECT_EQ(valid, 2);
    EXPECT_EQ(sizes[1], 10u);
    EXPECT_EQ(handles[2], INVALID_HANDLE_VALUE);
    CloseAttachFiles(handles);
    DeleteFileW(archive.c_str());
}

TEST(Send9x, MailtoThroughAnsiCalls) {
    TScratch dir(L"zunSend9xMailto");
    const std::wstring record = dir / L"mailto.rec";
    SetEnvironmentVariableW(L"ZUN_MAILTO_RECORD", record.c_str());
    {
        TAnsiCount count;
        ASSERT_TRUE(SendShellMail(L"a@b.c", L"S \u00e4", L"B\r\n%PATH%"));
        EXPECT_EQ(count[apSendMailto], 2);  // the expansion and the start
    }
    std::string line;
    ASSERT_TRUE(TakeRecord(record, line));
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    EXPECT_EQ(line, EncodeUtf8(L"\"" + std::wstring(system) + L"\\zunmailto.exe\" "
                               L"\"mailto:a@b.c?subject=S%20%C3%A4&body=B%0D%0A%25PATH%25\""));
    SetEnvironmentVariableW(L"ZUN_MAILTO_RECORD", nullptr);
}

TEST(Send9x, MapiRecordsAnsiTexts) {
    TScratch dir(L"zunSend9xMapi");
    ASSERT_TRUE(WriteBytes(dir / L"r\u00e9port.txt", "report"));
    TMapiRecorder recorder(dir / L"mapi.rec", 0);
    // Wine keeps no 9x process database whose loader-lock word the blocked-process check reads: none at all.
    const auto realPdb = ProcessDatabaseProc;
    ProcessDatabaseProc = nullptr;
    EXPECT_EQ(SendMapiMailEx(L"J\u00fcrgen <j@x.de>", L"S", L"B", {dir / L"r\u00e9port.txt"}, {L"r\u00e9port.txt"},
                             nullptr, true),
              CMapiSent);
    ProcessDatabaseProc = realPdb;
    TMapiRecord r;
    ASSERT_TRUE(recorder.Take(r));
    ASSERT_EQ(r.recips.size(), 1u);
    EXPECT_EQ(r.recips[0].name, "J\xfcrgen ");
    ASSERT_EQ(r.files.size(), 1u);
    EXPECT_EQ(r.files[0].name, "r\xe9port.txt");
    EXPECT_EQ(r.files[0].data, "report");
}

}  // namespace
