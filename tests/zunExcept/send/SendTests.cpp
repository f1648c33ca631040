// The delivery library's own ways: mail addresses and MIME types (one table), the "mailto:" command line and its
// cut, attachments opened and packed, and the mail client through its two recorders (simple MAPI, the registered
// "mailto:" command).
#include <gtest/gtest.h>
#include <windows.h>

#include <mapi.h>

#include <atomic>
#include <string>
#include <vector>

#include "tests/zunExcept/send/SendFixtures.h"
#include "zunExcept/core/zunExceptThreadNames.h"
#include "zunExcept/road/zunExceptPause.h"
#include "zunExcept/send/zunSendAttach.h"
#include "zunExcept/send/zunSendMailAddr.h"
#include "zunExcept/send/zunSendMailto.h"
#include "zunExcept/send/zunSendMapi.h"
#include "zunExcept/settings/zunExceptSettings.h"
#include "zunExcept/support/zunStrings.h"
#include "zunExcept/support/zunTools.h"

using namespace sendtest;

// What the recording mapi32.dll asks while MAPISendMail runs: with ProbeMainThread set, whether the held main
// thread ran within 5 s (1) or not (0); otherwise 0 at once.
static std::atomic<bool> ProbeMainThread{false}, MainThreadRan{false};
// Exported with C linkage so the recording mapi32.dll can find it by its undecorated name. It
// polls every 10 ms at most 500 times, about 5 s, and stops early once MainThreadRan is set.
extern "C" __declspec(dllexport) int MapiRecorderProbe() {
    for (int i = 0; ProbeMainThread && !MainThreadRan && i < 500; ++i)
        Sleep(10);
    // Both flags are read again after the loop, so a wait that ran out returns 0, and so does a
    // probe made while ProbeMainThread is off.
    return ProbeMainThread && MainThreadRan ? 1 : 0;
}

namespace {

// ---- addresses and MIME types ---------------------------------------------------------------------------------

enum TAddrOp { opCount, opHeader, opHeaderUtf8, opEnvelope, opSplit, opMime };

// One row of the table below; which fields a row fills depends on op, and the rest stay nullptr.
struct TAddrCase {
    TAddrOp op;
    const wchar_t* input;
    const char* expected;       // the ANSI result; for opSplit the name, for opCount the normalised list (UTF-8)
    const char* expected2;      // opSplit: the address ("" when refused); opCount: the count
    // Only opMime rows set this; it is compared as a wide string with GetMimeType's result.
    const wchar_t* wexpected;   // opMime
};

// The rows pin down several rules. Blanks, ";" and "," all separate list entries, and empty
// entries are dropped. The header form keeps the display name, while the envelope form gives only
// the bracketed address. A bare "<address>" header gets a leading blank. Latin-1 names stay ANSI
// unless ForceUtf8 is set. SplitEMailAddr prefixes "SMTP:" and leaves both outputs empty on
// refusal. MIME lookup ignores case, takes only the last extension of the file name
// ("report.txt.gz" is octet-stream) and ignores dots in folder names.
const TAddrCase kAddrCases[] = {
    {opCount, L"jon@doe.com", "jon@doe.com", "1", nullptr},
    {opCount, L" a@x.org ; b@y.org,, c@z.org ;", "a@x.org,b@y.org,c@z.org", "3", nullptr},
    {opCount, L"", "", "0", nullptr},
    {opCount, L" ; , ", "", "0", nullptr},
    {opHeader, L"Jon Doe <jon@doe.com>", "Jon Doe <jon@doe.com>", nullptr, nullptr},
    {opEnvelope, L"Jon Doe <jon@doe.com>", "<jon@doe.com>", nullptr, nullptr},
    {opHeader, L"Jon Doe   <jon@doe.com>", "Jon Doe <jon@doe.com>", nullptr, nullptr},
    {opHeader, L"jon@doe.com", "<jon@doe.com>", nullptr, nullptr},
    {opEnvelope, L"jon@doe.com", "<jon@doe.com>", nullptr, nullptr},
    {opHeader, L"<jon@doe.com>", " <jon@doe.com>", nullptr, nullptr},
    {opHeader, L"\u0418\u0432\u0430\u043d <ivan@x.ru>", "=?UTF-8?B?0JjQstCw0L0=?= <ivan@x.ru>", nullptr, nullptr},
    {opEnvelope, L"\u0418\u0432\u0430\u043d <ivan@x.ru>", "<ivan@x.ru>", nullptr, nullptr},
    {opHeader, L"J\u00fcrgen <j@x.de>", "J\xfcrgen <j@x.de>", nullptr, nullptr},
    {opHeaderUtf8, L"J\u00fcrgen <j@x.de>", "=?UTF-8?B?SsO8cmdlbg==?= <j@x.de>", nullptr, nullptr},
    {opHeaderUtf8, L"<j@x.de>", " <j@x.de>", nullptr, nullptr},
    // Control characters: a display name holding one goes B-encoded, an address holding one is refused.
    {opHeader, L"Jon\r\nBcc: evil@x <jon@doe.com>", "=?UTF-8?B?Sm9uDQpCY2M6IGV2aWxAeA==?= <jon@doe.com>", nullptr,
     nullptr},
    {opHeader, L"Jon <jon@doe.com>\r\nBcc: evil@x", "", nullptr, nullptr},
    {opEnvelope, L"jon@doe.com\r\nRCPT TO:evil@x", "", nullptr, nullptr},
    {opEnvelope, L"jon@doe.com\r\nRCPT TO:<evil@x>", "<evil@x>", nullptr, nullptr},
    {opEnvelope, L"Jon\n <jon@doe.com>", "<jon@doe.com>", nullptr, nullptr},
    {opHeader, L"a\tb@x.org", "", nullptr, nullptr},
    {opHeader, L"jon@doe.com\x7f", "", nullptr, nullptr},
    {opHeader, L"jon@doe.com\x85", "", nullptr, nullptr},
    {opSplit, L"Jon Doe <jon@doe.com>", "Jon Doe ", "SMTP:jon@doe.com", nullptr},
    {opSplit, L"jon@doe.com", "jon@doe.com", "SMTP:jon@doe.com", nullptr},
    {opSplit, L"Jon <jon@doe.com> (work)", "Jon ", "SMTP:jon@doe.com", nullptr},
    {opSplit, L"<jon@doe.com>", "", "SMTP:jon@doe.com", nullptr},
    {opSplit, L"Jon\n <jon@doe.com>", "=?UTF-8?B?Sm9uCiA=?=", "SMTP:jon@doe.com", nullptr},
    {opSplit, L"jon@doe.com\n", "", "", nullptr},
    {opSplit, L"Jon <jon@doe.com\r\n>", "", "", nullptr},
    {opMime, L"report.txt", nullptr, nullptr, L"text/plain"},
    {opMime, L"REPORT.TXT", nullptr, nullptr, L"text/plain"},
    {opMime, L"C:\\a\\b.Qrx", nullptr, nullptr, L"text/plain"},
    {opMime, L"zunExcept.ini", nullptr, nullptr, L"text/plain"},
    {opMime, L"shot.jpg", nullptr, nullptr, L"image/jpeg"},
    {opMime, L"shot.JPEG", nullptr, nullptr, L"image/jpeg"},
    {opMime, L"screenShot.png", nullptr, nullptr, L"image/png"},
    {opMime, L"bugreport.zip", nullptr, nullptr, L"application/zip"},
    {opMime, L"report.txt.gz", nullptr, nullptr, L"application/octet-stream"},
    {opMime, L"report", nullptr, nullptr, L"application/octet-stream"},
    {opMime, L"C:\\dir.txt\\report", nullptr, nullptr, L"application/octet-stream"},
    {opMime, L"", nullptr, nullptr, L"application/octet-stream"},
};

TEST(MailAddress, Table) {
    // Rows such as "J\xfcrgen" hold Windows-1252 bytes, so under any other ANSI code page they
    // would fail for the wrong reason; ASSERT stops the test instead.
    ASSERT_EQ(GetACP(), 1252u) << "the cases' ANSI texts are Windows-1252";
    for (const TAddrCase& c : kAddrCases) {
        // Each failure message names the row's input, since the loop runs every row in one test.
        SCOPED_TRACE(EncodeUtf8(c.input));
        switch (c.op) {
            case opCount: {
                // A copy, because MailAddrCount normalises its argument in place, and the next
                // check compares that rewritten list with the expected one.
                std::wstring list = c.input;
                // expected2 holds the count as text for this op, so it is parsed here.
                EXPECT_EQ(MailAddrCount(list), std::stoi(c.expected2));
                EXPECT_EQ(EncodeUtf8(list), c.expected);
                break;
            }
            case opHeader:
            case opHeaderUtf8:
            case opEnvelope: {
                // ForceUtf8 is a global switch. It is set only for opHeaderUtf8 rows and reset
                // straight after the call, so later rows and later tests see it off.
                ForceUtf8 = c.op == opHeaderUtf8;
                // The second argument picks the header form (true) or the envelope form (false).
                EXPECT_EQ(FormatMailAddr(c.input, c.op != opEnvelope), c.expected);
                ForceUtf8 = false;
                break;
            }
            case opSplit: {
                // Both outputs start as "x" so the checks prove SplitEMailAddr overwrites them,
                // including emptying both when it refuses the input.
                std::string name = "x", address = "x";
                // Success is expected exactly when the row's expected address is non-empty.
                EXPECT_EQ(SplitEMailAddr(c.input, name, address), *c.expected2 != 0);
                EXPECT_EQ(name, c.expected);
                EXPECT_EQ(address, c.expected2);
                break;
            }
            case opMime:
                EXPECT_EQ(GetMimeType(c.input), c.wexpected);
                break;
        }
    }
}

// ---- the "mailto:" command line -------------------------------------------------------------------------------

TEST(Mailto, Escapes) {
    // Digits above 9 come out as upper-case letters: 10 gives 'A', 15 gives 'F'.
    EXPECT_EQ(FourBitToHex(0), '0');
    EXPECT_EQ(FourBitToHex(10), 'A');
    EXPECT_EQ(FourBitToHex(15), 'F');
    // Under CEncodeMailto, letters, "@" and "." pass. Blank, CR, LF, "~", "-", "_", "%" and the
    // high byte 0xFF each become "%" plus two upper-case hex digits.
    EXPECT_EQ(EncodeStr("a b\r\n@.~-_%\xff", CEncodeMailto(), '%'), "a%20b%0D%0A@.%7E%2D%5F%25%FF");
    EXPECT_EQ(EncodeStr("", CEncodeMailto(), '%'), "");
    // The escape character is a parameter: with "=" and a set holding only "=", the same routine
    // writes "=3D".
    EXPECT_EQ(EncodeStr("x=y", CharSet("="), '='), "x=3Dy");
}

TEST(Mailto, CommandLines) {
    // The rows cover the ways %1 is handled. A quoted %1 has the URL placed inside its quotes, and
    // an unquoted one is replaced in place. Without %1 the URL follows one blank, and a trailing
    // blank is not doubled. Recipients are joined by "%2C" (comma), but by "%3B" (semicolon) when
    // the program is OUTLOOK.EXE in any case. No recipient leaves "mailto:?".
    const struct {
        const wchar_t* command;
        const wchar_t* rcpt;
        const wchar_t* line;
    } cases[] = {
        {L"\"C:\\m.exe\" \"%1\"", L"a@b.c", L"\"C:\\m.exe\" \"mailto:a@b.c?subject=Hi%20there&body=x%0D%0Ay\""},
        {L"C:\\m.exe -compose %1 -x", L"a@b.c", L"C:\\m.exe -compose mailto:a@b.c?subject=Hi%20there&body=x%0D%0Ay -x"},
        {L"C:\\m.exe", L"a@b.c", L"C:\\m.exe mailto:a@b.c?subject=Hi%20there&body=x%0D%0Ay"},
        {L"C:\\m.exe ", L"a@b.c", L"C:\\m.exe mailto:a@b.c?subject=Hi%20there&body=x%0D%0Ay"},
        {L"C:\\m.exe", L" a@b.c ; d@e.f ", L"C:\\m.exe mailto:a@b.c%2Cd@e.f?subject=Hi%20there&body=x%0D%0Ay"},
        {L"\"C:\\Office\\OUTLOOK.EXE\" /c ipm.note /m \"%1\"", L"a@b.c, d@e.f",
         L"\"C:\\Office\\OUTLOOK.EXE\" /c ipm.note /m \"mailto:a@b.c%3Bd@e.f?subject=Hi%20there&body=x%0D%0Ay\""},
        {L"c:\\office\\outlook.exe %1", L"a@b.c;d@e.f",
         L"c:\\office\\outlook.exe mailto:a@b.c%3Bd@e.f?subject=Hi%20there&body=x%0D%0Ay"},
        {L"C:\\m.exe %1", L"", L"C:\\m.exe mailto:?subject=Hi%20there&body=x%0D%0Ay"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(EncodeUtf8(c.command));
        // Every expected line here is shorter than CMaxCommandLine, so nothing is cut.
        EXPECT_EQ(MailtoCommandLine(c.command, c.rcpt, L"Hi there", L"x\r\ny", CMaxCommandLine), c.line);
    }
    // Non-ASCII as UTF-8 escapes; a report's quotes and shell characters stay inside the URL.
    EXPECT_EQ(MailtoUrl(L"a@b.c", L"\u00fc\u20ac", L"\"&|%^%PATH%", false),
              L"mailto:a@b.c?subject=%C3%BC%E2%82%AC&body=%22%26%7C%25%5E%25PATH%25");
}

// Percent escapes decoded; false on a stray "%".
bool Unescape(const std::wstring& url, std::string& out) {
    // Starts empty so a failed decode leaves no bytes from an earlier call.
    out.clear();
    for (size_t i = 0; i < url.size(); ++i) {
        // Narrowing to char holds only for ASCII, which is what the mailto URLs carry, since they
        // escape every other character.
        if (url[i] != L'%') {
            out += static_cast<char>(url[i]);
            continue;
        }
        // Two hex digits must follow the "%": for "ab%2" (size 4), i = 2 and i + 2 = 4 reaches the
        // size, so the decode fails.
        if (i + 2 >= url.size())
            return false;
        // The two characters after "%" are read as one hexadecimal byte.
        out += static_cast<char>(std::stoi(std::string(url.begin() + i + 1, url.begin() + i + 3), nullptr, 16));
        // Skips the two digits; the loop's own increment then steps past them.
        i += 2;
    }
    return true;
}

// Whether bytes are whole UTF-8 characters.
bool WholeUtf8(const std::string& s) {
    // Decoding and re-encoding must give back the same bytes, so a character cut inside its
    // sequence does not pass. A NUL also counts as not whole.
    return EncodeUtf8(DecodeUtf8(s)) == s && s.find('\0') == std::string::npos;
}

TEST(Mailto, CutKeepsCommandEscapesAndCharacters) {
    // The program path holds a blank and %1 sits inside quotes, so the check also shows the
    // quoting around the URL survives a cut.
    const std::wstring before = L"\"C:\\Mail Program\\m.exe\" /compose \"", after = L"\" /end";
    const std::wstring command = before + L"%1" + after;
    const struct {
        const char* what;
        std::wstring unit;
    } bodies[] = {{"letters", L"a"}, {"blanks", L" "}, {"2-byte", L"\u00fc"}, {"3-byte", L"\u20ac"},
                  {"4-byte", L"\U0001F600"}, {"mixed", L"a\u00fc \u20ac\U0001F600"}};
    // For each kind of character, 0 to 11 extra characters move the limit to every offset within
    // one character's escapes.
    for (const auto& b : bodies)
        for (int extra = 0; extra < 12; ++extra) {
            SCOPED_TRACE(std::string(b.what) + " +" + std::to_string(extra));
            // A body whose URL runs some characters past the limit.
            const size_t base = MailtoCommandLine(command, L"a@b.c", L"s", L"", 0).size();
            // The escaped length of one unit: "a" gives 1, a blank "%20" gives 3, "ü" gives 6, "€"
            // gives 9 and the 4-byte character gives 12.
            const size_t unit = MailtoCommandLine(command, L"a@b.c", L"s", b.unit, 0).size() - base;
            std::wstring body;
            // Enough whole units to run past the limit. For example, with 40 characters of room
            // and a unit of 6, this makes 40/6 + 1 = 7 units, 42 characters.
            for (size_t n = (CMaxCommandLine - base) / unit + 1; n; --n)
                body += b.unit;
            // Appends the unit's wchar_t elements in turn, so the overrun stops at different
            // points within a character.
            for (int i = 0; i < extra; ++i)
                body += b.unit[i % b.unit.size()];
            const std::wstring full = MailtoCommandLine(command, L"a@b.c", L"s", body, 0);
            const std::wstring line = MailtoCommandLine(command, L"a@b.c", L"s", body, CMaxCommandLine);
            ASSERT_LE(line.size(), CMaxCommandLine);
            // Twelve is the escaped length of the largest character, four "%XX" escapes, so the
            // cut line falls short of the limit by less than one character.
            ASSERT_GE(line.size() + 12, CMaxCommandLine);  // at most one character's escapes fewer
            // The command's text around %1 is kept whole; only the URL is shortened.
            ASSERT_EQ(line.substr(0, before.size()), before);
            ASSERT_EQ(line.substr(line.size() - after.size()), after);
            const std::wstring url = line.substr(before.size(), line.size() - before.size() - after.size());
            // The cut URL must be a prefix of the uncut one, so the cut drops only the tail.
            ASSERT_EQ(full.substr(0, before.size() + url.size()), before + url);
            std::string bytes;
            // Unescape fails on a "%" without two digits after it, which would show an escape
            // split by the cut.
            ASSERT_TRUE(Unescape(url, bytes));
            // The subject and "&body=" must survive; the body's bytes start six characters after
            // the match.
            const size_t bodyAt = bytes.find("&body=");
            ASSERT_NE(bodyAt, std::string::npos);
            EXPECT_TRUE(WholeUtf8(bytes.substr(bodyAt + 6)));
        }
    // Short enough: nothing cut.
    EXPECT_EQ(MailtoCommandLine(command, L"a@b.c", L"s", L"body", CMaxCommandLine),
              before + L"mailto:a@b.c?subject=s&body=body" + after);
}

// MailtoCutPoint gives the longest prefix within the length that splits neither an escape nor a
// multi-byte character's escapes. In "ab%20cd", length 4 ends inside "%20", so it falls back to 2.
// In "a%C3%BCb", lengths 4 and 6 would split "ü", so both fall back to 1. In "%41%42", length 5
// keeps "%41", because single-byte escapes are whole characters.
TEST(Mailto, CutPointTable) {
    const struct {
        const wchar_t* url;
        size_t length, cut;
    } cases[] = {
        {L"ab%20cd", 7, 7}, {L"ab%20cd", 6, 6}, {L"ab%20cd", 5, 5}, {L"ab%20cd", 4, 2}, {L"ab%20cd", 3, 2},
        {L"a%C3%BCb", 8, 8}, {L"a%C3%BCb", 7, 7}, {L"a%C3%BCb", 6, 1}, {L"a%C3%BCb", 4, 1}, {L"a%C3%BCb", 3, 1},
        {L"a%E2%82%AC", 10, 10}, {L"a%E2%82%AC", 9, 1}, {L"a%E2%82%AC", 7, 1},
        {L"a%F0%9F%98%80b", 13, 13}, {L"a%F0%9F%98%80b", 12, 1}, {L"a%F0%9F%98%80b", 14, 14},
        {L"%41%42", 5, 3}, {L"", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(EncodeUtf8(c.url) + " " + std::to_string(c.length));
        EXPECT_EQ(MailtoCutPoint(c.url, c.length), c.cut);
    }
}

// ---- attachments ------------------------------------------------------------------------------------------------

// A progress alert that records its areas.
class TAreaRecorder : public TZunInterfaced, public IProgressAlert {
  public:
    // Refuses every interface; the tests use only the recorded areas.
    HRESULT QueryInterface(const GUID&, void** out) override {
        *out = nullptr;
        return E_NOINTERFACE;
    }
    ZUN_IMPLEMENT_REFCOUNT
    std::wstring GetTitle() override { return {}; }
    void SetTitle(const std::wstring&) override {}
    int32_t GetPosition() override { return 0; }
    void SetPosition(int32_t) override {}
    // Each area is recorded as "text:weight", so a test can compare the sequence of areas and
    // their weights with one vector.
    void AddArea(const std::wstring& text, int64_t weight) override {
        areas.push_back(EncodeUtf8(text) + ":" + std::to_string(weight));
    }
    // Clears and completions are kept in the same list as markers, so their order relative to the
    // areas is checked too.
    void ClearAreas() override { areas.push_back("clear"); }
    void AreaDone() override { areas.push_back("done"); }
    int32_t GetCurrentArea() override { return 0; }
    void SetCurrentArea(int32_t) override {}
    void ProcessMessages() override {}
    bool Show(HWND, bool) override { return false; }
    void Close() override {}
    std::vector<std::string> areas;
};

// Gives each stage a short message (prep, mx, conn, mail, att, fin) so the recorded areas show
// which stages ran, and switches the AutoSendPrgrBox setting off.
TIntfPtr<IZEModuleSettings> TestSettings() {
    TIntfPtr<IZEModuleSettings> s = NewZESettings(GetModuleHandleW(nullptr));
    s->SetPrepareAttachMsg(L"prep");
    s->SetMxLookupMsg(L"mx");
    s->SetConnectMsg(L"conn");
    s->SetSendMailMsg(L"mail");
    s->SetSendAttachMsg(L"att");
    s->SetSendFinalizeMsg(L"fin");
    s->SetAutoSendPrgrBox(false);
    return s;
}

TEST(Attachments, OpenOnlyMissingFilesFail) {
    TScratch dir(L"zunSendOpen");
    ASSERT_TRUE(WriteBytes(dir / L"a.txt", std::string(1600, 'a')));
    ASSERT_TRUE(WriteBytes(dir / L"b.bin", std::string(33, 'b')));
    // The missing file is never written, so opening it always fails.
    const std::wstring a = dir / L"a.txt", b = dir / L"b.bin", missing = dir / L"gone.txt";
    TIntfPtr<IZEModuleSettings> settings = TestSettings();
    // The expected areas show how the arguments shape progress. mx adds "mx:500". Without mailing
    // there is no "mail" area and "conn" weighs 5000 instead of 500. Each file that opens adds an
    // "att" area whose weight grows with its size: 100 for 1600 bytes, 2 for 33. An empty list
    // succeeds, but a list of only missing files fails.
    const struct {
        const char* what;
        std::vector<std::wstring> files;
        bool mailing, mx, result;
        int valid;
        std::vector<uint32_t> sizes;
        std::vector<std::string> areas;
    } cases[] = {
        {"empty list", {}, true, true, true, 0, {}, {"clear", "prep:500", "mx:500", "conn:500", "mail:100", "fin:1000", "done"}},
        {"only missing", {missing}, false, false, false, 0, {0}, {"clear", "prep:500", "conn:5000", "fin:1000", "done"}},
        {"missing and two", {missing, a, b}, true, false, true, 2, {0, 1600, 33},
         {"clear", "prep:500", "conn:500", "mail:100", "att:100", "att:2", "fin:1000", "done"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TIntfPtr<TAreaRecorder> pa(new TAreaRecorder);
        std::vector<HANDLE> handles;
        std::vector<uint32_t> sizes;
        // Starts at -1 so the check proves the call writes the count even when it is 0.
        int valid = -1;
        EXPECT_EQ(OpenAttachFiles(pa.Get(), settings.Get(), c.files, handles, sizes, valid, c.mailing, c.mx), c.result);
        EXPECT_EQ(valid, c.valid);
        EXPECT_EQ(sizes, c.sizes);
        EXPECT_EQ(pa->areas, c.areas);
        // One handle per file, with INVALID_HANDLE_VALUE where a file is missing, so handles,
        // sizes and files stay aligned by position.
        ASSERT_EQ(handles.size(), c.files.size());
        for (size_t i = 0; i < handles.size(); ++i)
            EXPECT_EQ(handles[i] == INVALID_HANDLE_VALUE, c.files[i] == missing);
        // Shared for writing: the report file can still be written while it is open.
        if (c.valid) {
            // Opening a.txt for writing while the attachment handle is still open succeeds only if
            // OpenAttachFiles shares the file for writing.
            HANDLE w = CreateFileW(a.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                   0, nullptr);
            EXPECT_NE(w, INVALID_HANDLE_VALUE);
            CloseHandle(w);
        }
        // Closes every handle and empties the vector.
        CloseAttachFiles(handles);
        EXPECT_TRUE(handles.empty());
        // b.bin can be deleted only once its handle is closed. The case with no valid files
        // accepts either result.
        EXPECT_TRUE(DeleteFileW(b.c_str()) || c.valid == 0);  // closed: deletable
        // Rewrites b.bin so the next case finds it again.
        ASSERT_TRUE(WriteBytes(b, std::string(33, 'b')));
    }
}

// Items whose zip names match ignoring case ("Pack.zip", "pack.ZIP", "PACK.zip") go into one
// archive in the temporary folder, named with the first item's spelling. The archive takes the
// group's place in the lists, and the zip name is used as its field. A missing member (gone.log)
// is left out of the archive. A missing ungrouped file (missing.txt) is dropped from the lists.
TEST(Attachments, PrepareGroupsZipNamesIgnoringCase) {
    TScratch dir(L"zunSendPrep");
    ASSERT_TRUE(WriteBytes(dir / L"one.txt", "first member"));
    ASSERT_TRUE(WriteBytes(dir / L"two.log", "second member"));
    ASSERT_TRUE(WriteBytes(dir / L"plain.txt", "plain file"));
    TIntfPtr<IZEModuleSettings> settings = TestSettings();
    TIntfPtr<IZEAttachments> list = NewAttachments();
    ASSERT_TRUE(list);
    EXPECT_EQ(list->GetItemCount(), 0);
    list->Add(dir / L"one.txt", L"one.txt", L"Pack.zip", L"F1");
    list->Add(dir / L"missing.txt", L"missing.txt", L"", L"F0");
    list->Add(dir / L"plain.txt", L"shown.txt", L"", L"Plain");
    list->Add(dir / L"two.log", L"two.log", L"pack.ZIP", L"F2");
    list->Add(dir / L"gone.log", L"gone.log", L"PACK.zip", L"F3");
    std::vector<std::wstring> files, sendAs, fields;
    TIntfPtr<IProgressAlert> pa =
        PrepareAttachments(settings.Get(), list.Get(), files, sendAs, fields, nullptr, true, false);
    ASSERT_TRUE(pa);
    const std::wstring archive = GetZunTempPath() + L"Pack.zip";
    EXPECT_EQ(files, (std::vector<std::wstring>{archive, dir / L"plain.txt"}));
    EXPECT_EQ(sendAs, (std::vector<std::wstring>{L"Pack.zip", L"shown.txt"}));
    EXPECT_EQ(fields, (std::vector<std::wstring>{L"Pack.zip", L"Plain"}));
    std::string zip;
    ASSERT_TRUE(ReadBytes(archive, zip));
    // A zip archive starts with the local file header signature "PK\x03\x04".
    EXPECT_EQ(zip.substr(0, 4), "PK\x03\x04");
    // Member names are stored in the archive's headers, so their presence or absence shows which
    // files were packed.
    EXPECT_NE(zip.find("one.txt"), std::string::npos);
    EXPECT_NE(zip.find("two.log"), std::string::npos);
    EXPECT_EQ(zip.find("gone.log"), std::string::npos);
    DeleteFileW(archive.c_str());

    // A group whose files are all missing gives nothing; an empty list gives no files.
    list->Clear();
    list->Add(dir / L"gone.log", L"gone.log", L"Pack.zip", L"F3");
    // The same vectors still hold the last call's two entries, so the empty result also shows
    // PrepareAttachments clears its outputs.
    PrepareAttachments(settings.Get(), list.Get(), files, sendAs, fields, nullptr, true, false);
    EXPECT_TRUE(files.empty() && sendAs.empty() && fields.empty());
    // No archive is written for a group with no files.
    EXPECT_EQ(GetFileAttributesW(archive.c_str()), INVALID_FILE_ATTRIBUTES);
}

// ---- the mail client ----------------------------------------------------------------------------------------

std::wstring SystemMapi() {
    // The path of mapi32.dll in the system folder, which the test expects the library to have
    // loaded.
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    return std::wstring(system) + L"\\mapi32.dll";
}

TEST(Mapi, RecordsAnswersAndFlags) {
    // The recording mapi32.dll must lie beside the test program. That copy is the one the record
    // must not come from.
    ASSERT_NE(GetFileAttributesW((ExtractFilePathW(ModuleName(nullptr)) + L"mapi32.dll").c_str()),
              INVALID_FILE_ATTRIBUTES);
    TScratch dir(L"zunSendMapi");
    const std::string content = "report text\r\n";
    ASSERT_TRUE(WriteBytes(dir / L"bugreport.txt", content));
    const std::vector<std::wstring> files{dir / L"bugreport.txt"}, shown{L"bugreport.txt"};
    // A hidden send with usable recipients gets flags 0, meaning no logon UI and no dialog. A
    // hidden send without any falls back to MAPI_LOGON_UI | MAPI_DIALOG. A recipient holding a
    // line break is refused rather than passed. MAPI_USER_ABORT maps to CMapiCancelled, and other
    // error codes map to CMapiFailed.
    const struct {
        const char* what;
        const wchar_t* rcpt;
        bool hidden;
        int answer;
        int result;
        unsigned flags;
        std::vector<std::string> addresses;
    } cases[] = {
        {"sent", L"bugs@example.com", false, 0, CMapiSent, MAPI_LOGON_UI | MAPI_DIALOG, {"SMTP:bugs@example.com"}},
        {"hidden", L"Bugs <bugs@example.com>; x@y.z", true, 0, CMapiSent, 0,
         {"SMTP:bugs@example.com", "SMTP:x@y.z"}},
        {"hidden without recipients", L"", true, 0, CMapiSent, MAPI_LOGON_UI | MAPI_DIALOG, {}},
        {"refused recipient only", L"a@b\nc.d", true, 0, CMapiSent, MAPI_LOGON_UI | MAPI_DIALOG, {}},
        {"cancelled", L"bugs@example.com", false, MAPI_USER_ABORT, CMapiCancelled, MAPI_LOGON_UI | MAPI_DIALOG,
         {"SMTP:bugs@example.com"}},
        {"failed", L"bugs@example.com", false, MAPI_E_FAILURE, CMapiFailed, MAPI_LOGON_UI | MAPI_DIALOG,
         {"SMTP:bugs@example.com"}},
        {"no profile", L"bugs@example.com", true, MAPI_E_LOGIN_FAILURE, CMapiFailed, 0, {"SMTP:bugs@example.com"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Arms the recorder with the code the recorded MAPISendMail call answers with, and the
        // record file it writes.
        TMapiRecorder recorder(dir / L"mapi.rec", c.answer);
        EXPECT_EQ(SendMapiMailEx(c.rcpt, L"Subject \u00e4", L"Body\r\nline 2", files, shown, nullptr, c.hidden),
                  c.result);
        TMapiRecord r;
        ASSERT_TRUE(recorder.Take(r)) << "no record: is the recording mapi32.dll installed (tools/wine-prefix.sh)?";
        // The system folder's, though the same DLL lies beside this program, first in the search order.
        EXPECT_TRUE(IsTextEqual(AnsiToWide(r.module), SystemMapi())) << r.module;
        EXPECT_EQ(r.flags, c.flags);
        // The ANSI MAPI call gets the subject in the code page, so "ä" arrives as the byte 0xE4.
        EXPECT_EQ(r.subject, "Subject \xe4");
        EXPECT_EQ(r.note, "Body\r\nline 2");
        std::vector<std::string> addresses;
        for (const TMapiRecip& recip : r.recips) {
            // Every recipient is sent as a To recipient.
            EXPECT_EQ(recip.recipClass, unsigned(MAPI_TO));
            addresses.push_back(recip.address);
        }
        EXPECT_EQ(addresses, c.addresses);
        ASSERT_EQ(r.files.size(), 1u);
        // In simple MAPI, an nPosition of -1 means the attachment is not placed at a position in
        // the note text.
        EXPECT_EQ(r.files[0].position, -1);
        // The attachment carries the shown name, not the file's path.
        EXPECT_EQ(r.files[0].name, "bugreport.txt");
        EXPECT_EQ(r.files[0].data, content);
    }
}

// With the parent window topmost or not, the recorder sees it not topmost during the call, and
// afterwards the window keeps the state it had before.
TEST(Mapi, TopmostParentLoweredForTheCall) {
    HWND parent = CreateWindowExW(WS_EX_TOPMOST, L"STATIC", L"parent", WS_POPUP, 0, 0, 10, 10, nullptr, nullptr,
                                  nullptr, nullptr);
    ASSERT_TRUE(parent);
    TScratch dir(L"zunSendTop");
    for (bool topmost : {true, false}) {
        SCOPED_TRACE(topmost);
        // Sets the state for this round; SWP_NOMOVE | SWP_NOSIZE change only the z-order.
        SetWindowPos(parent, topmost ? HWND_TOPMOST : HWND_NOTOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE);
        TMapiRecorder recorder(dir / L"mapi.rec", 0);
        EXPECT_EQ(SendMapiMailEx(L"a@b.c", L"s", L"b", {}, {}, parent, false), CMapiSent);
        TMapiRecord r;
        ASSERT_TRUE(recorder.Take(r));
        EXPECT_FALSE(r.topmost);
        EXPECT_EQ((GetWindowLongW(parent, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0, topmost);
        // Empty file lists give a mail without attachments.
        EXPECT_TRUE(r.files.empty());
    }
    DestroyWindow(parent);
}

// A send from another thread while the main thread is held: the main thread runs during the call and is held again
// afterwards.
struct THeldCall {
    // A manual-reset event, unset at first, that the worker sets once it has held the library's
    // threads.
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // -1 shows whether the send never ran.
    int result = -1;
    bool heldAfter = false;
};

DWORD WINAPI SendWhileMainHeld(void* p) {
    auto* c = static_cast<THeldCall*>(p);
    // Holds the library's threads before signalling the test thread, which then parks in
    // PauseMeEventually.
    SuspendLibraryThreads(true, 0);
    SetEvent(c->held);
    Sleep(200);  // time for the main thread to park
    c->result = SendMapiMailEx(L"a@b.c", L"s", L"b", {}, {}, nullptr, true);
    c->heldAfter = ResumeMainThread();  // true only when it was held again
    SuspendLibraryThreads(false, 0);
    return 0;
}

// The test thread plays the main thread. ProbeMainThread makes the recorder's call to
// MapiRecorderProbe wait up to 5 s for MainThreadRan, which this thread sets only after it is let
// out of PauseMeEventually. A probe of 1 therefore shows the main thread ran during the MAPI call.
TEST(Mapi, HeldMainThreadLetGoForTheCall) {
    TScratch dir(L"zunSendHeld");
    TMapiRecorder recorder(dir / L"mapi.rec", 0);
    THeldCall call;
    const DWORD mainThread = ProcessMainThreadId;  // the library did not start here: this thread is the main one
    ProcessMainThreadId = GetCurrentThreadId();
    ProbeMainThread = true;
    MainThreadRan = false;
    HANDLE worker = CreateThread(nullptr, 0, &SendWhileMainHeld, &call, 0, nullptr);
    ASSERT_TRUE(worker);
    // Waits at most 10 s for the worker to have held the threads.
    ASSERT_EQ(WaitForSingleObject(call.held, 10000), WAIT_OBJECT_0);
    PauseMeEventually();  // parked until the send lets the main thread go
    // Reached only once the send has let this thread go; the probe waiting in the recorder sees
    // the flag.
    MainThreadRan = true;
    EXPECT_EQ(WaitForSingleObject(worker, 30000), WAIT_OBJECT_0);
    CloseHandle(worker);
    CloseHandle(call.held);
    // Restores both globals so later tests see the library's own main thread and a probe that
    // answers at once.
    ProbeMainThread = false;
    ProcessMainThreadId = mainThread;
    EXPECT_EQ(call.result, CMapiSent);
    EXPECT_TRUE(call.heldAfter);
    TMapiRecord r;
    ASSERT_TRUE(recorder.Take(r));
    EXPECT_EQ(r.probe, 1);
}

// A name with Cyrillic letters has no form in Windows-1252, so MAPI gets its short 8.3 path, which
// is plain ANSI. A name that fits the code page is passed as its long path.
TEST(Mapi, PathOutsideTheCodePageGoesShort) {
    TScratch dir(L"zunSendShort");
    const std::wstring name = L"\u043e\u0442\u0447\u0451\u0442 report.txt";  // Cyrillic: not in Windows-1252
    const std::string content = "short path content";
    ASSERT_TRUE(WriteBytes(dir / name, content));
    ASSERT_TRUE(WriteBytes(dir / L"caf\u00e9.txt", "in the code page"));
    TMapiRecorder recorder(dir / L"mapi.rec", 0);
    EXPECT_EQ(SendMapiMailEx(L"a@b.c", L"s", L"b", {dir / name, dir / L"caf\u00e9.txt"}, {name, L"caf\u00e9.txt"},
                             nullptr, true),
              CMapiSent);
    TMapiRecord r;
    ASSERT_TRUE(recorder.Take(r));
    ASSERT_EQ(r.files.size(), 2u);
    const std::wstring shortPath = AnsiToWide(r.files[0].path);
    EXPECT_EQ(shortPath, GetShortFileName(dir / name));
    // Converting the recorded path to wide and back leaves it unchanged, so it holds no character
    // the code page lacks.
    EXPECT_EQ(WideToAnsi(AnsiToWide(r.files[0].path)), r.files[0].path);  // plain ANSI
    EXPECT_EQ(r.files[0].data, content);
    // The short path still leads back to the same file.
    EXPECT_EQ(GetLongFileName(shortPath), dir / name);
    EXPECT_EQ(r.files[1].path, WideToAnsi(dir / L"caf\u00e9.txt"));  // in the code page: as it stands
    EXPECT_EQ(r.files[1].data, "in the code page");
}

// zunmailto.exe records the command line it was started with into the file named by
// ZUN_MAILTO_RECORD. Its copy named OUTLOOK.EXE lets the Outlook variant, which joins recipients
// with "%3B", start a real program too.
TEST(Mailto, RegisteredCommandVariants) {
    TScratch dir(L"zunSendMailto");
    wchar_t system[MAX_PATH];
    GetSystemDirectoryW(system, MAX_PATH);
    const std::wstring recorder = std::wstring(system) + L"\\zunmailto.exe";
    const std::wstring outlook = dir / L"OUTLOOK.EXE";
    ASSERT_TRUE(CopyFileW(recorder.c_str(), outlook.c_str(), FALSE));
    // Recipients are joined by "%2C", "ä" is UTF-8 escaped, and the body's quote, "&" and "%PATH%"
    // are escaped so no shell expands or splits them.
    const std::wstring url = L"mailto:a@b.c%2Cd@e.f?subject=S%20%C3%A4&body=B%0D%0A%22%26%25PATH%25";
    const struct {
        const char* what;
        std::wstring command, line;
    } cases[] = {
        {"registered by the prefix", kDefaultMailtoCommand, L"\"" + recorder + L"\" \"" + url + L"\""},
        {"no %1, no trailing blank", L"\"" + recorder + L"\"", L"\"" + recorder + L"\" " + url},
        {"no %1, trailing blank", L"\"" + recorder + L"\" ", L"\"" + recorder + L"\" " + url},
        {"an environment variable", L"\"%ZUN_MAILTO_PROGRAM%\" /x %1",
         L"\"" + recorder + L"\" /x " + url},
        {"Outlook", L"\"" + outlook + L"\" /c ipm.note /m \"%1\"",
         L"\"" + outlook + L"\" /c ipm.note /m \"mailto:a@b.c%3Bd@e.f?subject=S%20%C3%A4&body=B%0D%0A%22%26%25PATH%25\""},
    };
    // The variable that the command in the fourth row expands to find the recorder.
    SetEnvironmentVariableW(L"ZUN_MAILTO_PROGRAM", recorder.c_str());
    const std::wstring record = dir / L"mailto.rec";
    SetEnvironmentVariableW(L"ZUN_MAILTO_RECORD", record.c_str());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Registers this row's command as the "mailto:" command.
        TMailtoCommand registered(c.command);
        ASSERT_TRUE(SendShellMail(L"a@b.c; d@e.f", L"S \u00e4", L"B\r\n\"&%PATH%"));
        std::string line;
        ASSERT_TRUE(TakeRecord(record, line));
        // The recorder writes the line as UTF-8.
        EXPECT_EQ(DecodeUtf8(line), c.line);
    }
    {
        // With no registered command the send fails.
        TMailtoCommand registered(L"");
        EXPECT_FALSE(SendShellMail(L"a@b.c", L"s", L"b"));
    }
    {
        // A command naming a program that does not exist fails.
        TMailtoCommand registered(dir / L"no such program.exe");
        EXPECT_FALSE(SendShellMail(L"a@b.c", L"s", L"b"));
    }
    {
        // Expanded past 260 characters: not started.
        TMailtoCommand registered(L"\"" + recorder + L"\" " + std::wstring(260, L'x') + L" %1");
        EXPECT_FALSE(SendShellMail(L"a@b.c", L"s", L"b"));
        // No record file means the recorder never started.
        EXPECT_EQ(GetFileAttributesW(record.c_str()), INVALID_FILE_ATTRIBUTES);
    }
    // Passing nullptr removes both variables, so later tests see neither.
    SetEnvironmentVariableW(L"ZUN_MAILTO_RECORD", nullptr);
    SetEnvironmentVariableW(L"ZUN_MAILTO_PROGRAM", nullptr);
}

}  // namespace
