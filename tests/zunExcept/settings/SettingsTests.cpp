// Settings: packed strings, the form-stream reader, the default table, settings objects and the
// process-wide registry shared with a second copy of the library in a DLL.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/road/zunExceptStart.h"
#include "zunExcept/settings/zunExceptDefaults.h"
#include "zunExcept/settings/zunExceptProps.h"
#include "zunExcept/settings/zunExceptSettings.h"

#include "tests/zunExcept/support/TestImage.h"

namespace {

using Bytes = std::vector<uint8_t>;

// ---- stream building -----------------------------------------------------------------------------

Bytes Header() {
    // 4 bytes "TPF0", a length byte 10, the 10 letters "TZunExcept", a length byte 9 and the 9
    // letters "zunExcept": 25 bytes in all.
    const char h[] = "TPF0\x0aTZunExcept\x09zunExcept";
    return Bytes(h, h + 25);
}
// Each value is cut to its low byte, so negative ints and values above 255 wrap.
void Put(Bytes& b, std::initializer_list<int> bytes) {
    for (int v : bytes)
        b.push_back(static_cast<uint8_t>(v));
}
// A name is written as one length byte followed by its characters, with no terminating NUL.
void PutName(Bytes& b, const char* name) {
    b.push_back(static_cast<uint8_t>(std::strlen(name)));
    b.insert(b.end(), name, name + std::strlen(name));
}
void Put32(Bytes& b, uint32_t v) {
    // Little-endian: 0x100 is written as 00 01 00 00.
    Put(b, {int(v & 255), int((v >> 8) & 255), int((v >> 16) & 255), int(v >> 24)});
}

// Owns a parsed list and frees it with the cap and count the parser gave back. Find maps a
// negative index from FindZEProperty to nullptr.
struct TParsed {
    int cap = 0, count = 0;
    TZEProperty* props = nullptr;
    ~TParsed() { FreePropList(cap, count, props); }
    const TZEProperty* Find(const char* name) const {
        const int i = FindZEProperty(count, props, name);
        return i < 0 ? nullptr : &props[i];
    }
};

// Filled by CountError, which the Reader fixture installs as SettingsErrorProc, so the tests can
// count the messages a parse reports and read the last one.
int g_errors = 0;
std::wstring g_lastError;
void CountError(const std::wstring& text) {
    ++g_errors;
    g_lastError = text;
}

class Reader : public ::testing::Test {
  protected:
    // The error count is reset for each test, and the previous handler is saved so TearDown can
    // restore it.
    void SetUp() override {
        g_errors = 0;
        saved_ = SettingsErrorProc;
        SettingsErrorProc = &CountError;
    }
    void TearDown() override { SettingsErrorProc = saved_; }
    TSettingsErrorProc saved_;
};

// One record of every kind the reader takes, with its expected value.
struct TKindCase {
    const char* name;
    // The payload starts with the type byte. vInt, vBool and text are what the reader must store;
    // an empty text means vStr must stay null.
    Bytes payload;  // type byte and value
    TPropertyType typ;
    int32_t vInt;
    bool vBool;
    std::wstring text;
};

std::vector<TKindCase> KindCases() {
    return {
        {"I8neg", {2, 0xFF}, ptInteger, -1, false, L""},
        {"I8min", {2, 0x80}, ptInteger, -128, false, L""},
        {"I8max", {2, 0x7F}, ptInteger, 127, false, L""},
        {"I16neg", {3, 0x00, 0x80}, ptInteger, -32768, false, L""},
        {"I16pos", {3, 0x39, 0x30}, ptInteger, 12345, false, L""},
        {"I32", {4, 0x60, 0xEA, 0x00, 0x00}, ptInteger, 60000, false, L""},
        {"I32neg", {4, 0xFE, 0xFF, 0xFF, 0xFF}, ptInteger, -2, false, L""},
        {"Short", {6, 3, 'a', 'b', 'c'}, ptString, 0, false, L"abc"},
        {"ShortEmpty", {6, 0}, ptString, 0, false, L""},
        {"Ident", {7, 4, 'c', 'a', 0xC3, 0xA9}, ptString, 0, false, L"ca\u00e9"},
        {"False", {8}, ptBoolean, 0, false, L""},
        {"True", {9}, ptBoolean, 0, true, L""},
        {"Long", {12, 2, 0, 0, 0, 'h', 'i'}, ptString, 0, false, L"hi"},
        {"Wide", {18, 2, 0, 0, 0, 0x16, 0x04, 'x', 0}, ptString, 0, false, L"\u0416x"},
        {"WideAnsi", {18, 1, 0, 0, 0, 'w', 0}, ptString, 0, false, L"w"},
        {"Utf8", {20, 3, 0, 0, 0, 0xE2, 0x82, 0xAC}, ptString, 0, false, L"\u20ac"},
    };
}

// Writes every case in table order under its own name. The final zero byte ends the list, so the
// whole stream parses without an error.
Bytes FullStream() {
    Bytes b = Header();
    for (const TKindCase& c : KindCases()) {
        PutName(b, c.name);
        b.insert(b.end(), c.payload.begin(), c.payload.end());
    }
    b.push_back(0);
    return b;
}

TEST_F(Reader, EveryKindWithSignExtension) {
    const Bytes b = FullStream();
    TParsed p;
    p.props = ParseZEPropertyStream(b.data(), b.size(), p.cap, p.count);
    // The 16 records come back as 16. The capacity checked at the end is still 147, so the list
    // never starts smaller than that.
    ASSERT_EQ(p.count, static_cast<int>(KindCases().size()));
    for (const TKindCase& c : KindCases()) {
        SCOPED_TRACE(c.name);
        const TZEProperty* r = p.Find(c.name);
        ASSERT_NE(r, nullptr);
        EXPECT_EQ(r->typ, c.typ);
        EXPECT_EQ(r->vInt, c.vInt);
        EXPECT_EQ(r->vBool, c.vBool);
        EXPECT_EQ(UnpackUnicodeString(r->vStr), c.text);
        if (c.text.empty()) {
            EXPECT_EQ(r->vStr, nullptr);
        }
    }
    EXPECT_EQ(g_errors, 0);
    EXPECT_EQ(p.cap, 147);
}

TEST_F(Reader, TruncatedStreamsKeepTheRecordsBeforeTheCut) {
    const Bytes full = FullStream();
    int previous = 0;
    // Tries every prefix length from 0 to one byte short of the full stream. The number of records
    // read may never go down as the cut moves later, and the records read are always the first
    // ones of KindCases, in order.
    for (size_t len = 0; len < full.size(); ++len) {
        // exact-size heap copy, so a read past the end would leave the block
        std::vector<uint8_t> cut(full.begin(), full.begin() + static_cast<long>(len));
        TParsed p;
        p.props = ParseZEPropertyStream(cut.data(), cut.size(), p.cap, p.count);
        ASSERT_GE(p.count, previous) << len;
        ASSERT_LE(p.count, static_cast<int>(KindCases().size()));
        for (int i = 0; i < p.count; ++i)
            EXPECT_STREQ(p.props[i].name, KindCases()[static_cast<size_t>(i)].name);
        previous = p.count;
    }
    // A stream that is simply cut short reports no error message.
    EXPECT_EQ(g_errors, 0);
}

TEST_F(Reader, HugeLengthsStopReading) {
    // For each of the three four-byte-length string kinds, a length of 0xFFFFFFF0 must stop the
    // reader after "Before" without reading the huge record.
    for (int typ : {12, 18, 20}) {
        Bytes b = Header();
        PutName(b, "Before");
        Put(b, {9});
        PutName(b, "Huge");
        b.push_back(static_cast<uint8_t>(typ));
        Put32(b, 0xFFFFFFF0u);
        Put(b, {'x', 0});
        TParsed p;
        p.props = ParseZEPropertyStream(b.data(), b.size(), p.cap, p.count);
        EXPECT_EQ(p.count, 1) << typ;
    }
}

TEST_F(Reader, HeaderMustMatchExactly) {
    Bytes b = FullStream();
    // Index 16 is 4 + 1 + 10 + 1, the first letter of the second name in the header.
    b[16] = 'Z';  // "ZunExcept" for "zunExcept"
    TParsed p;
    p.props = ParseZEPropertyStream(b.data(), b.size(), p.cap, p.count);
    EXPECT_EQ(p.count, 0);
    EXPECT_EQ(p.props, nullptr);
    Bytes shortOne = Header();
    shortOne.pop_back();
    // p.props was left null by the first call, so reusing p here frees nothing twice.
    p.props = ParseZEPropertyStream(shortOne.data(), shortOne.size(), p.cap, p.count);
    EXPECT_EQ(p.count, 0);
}

TEST_F(Reader, UnknownTypeStopsWithOneMessage) {
    Bytes b = Header();
    PutName(b, "A");
    Put(b, {2, 1});
    PutName(b, "Ext");
    // Type 5 is not one the reader takes: reading stops there, so B after it is lost. A is kept,
    // and exactly one message is reported, naming the type in hex.
    Put(b, {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    PutName(b, "B");
    Put(b, {2, 2, 0});
    TParsed p;
    p.props = ParseZEPropertyStream(b.data(), b.size(), p.cap, p.count);
    EXPECT_EQ(p.count, 1);
    EXPECT_NE(p.Find("A"), nullptr);
    EXPECT_EQ(p.Find("B"), nullptr);
    EXPECT_EQ(g_errors, 1);
    EXPECT_EQ(g_lastError, L"Internal error: Invalid settings resource ($5).");
}

TEST_F(Reader, FirstOfRepeatedNamesWins) {
    Bytes b = Header();
    PutName(b, "SmtpPort");
    Put(b, {2, 25});
    PutName(b, "SmtpPort");
    Put(b, {2, 0, 0});
    TParsed p;
    p.props = ParseZEPropertyStream(b.data(), b.size(), p.cap, p.count);
    // Both records with the repeated name are kept. Find returns the first one, and names match
    // only with exact case.
    ASSERT_EQ(p.count, 2);
    EXPECT_EQ(p.Find("SmtpPort")->vInt, 25);
    EXPECT_EQ(FindZEProperty(p.count, p.props, "smtpport"), -1);  // case-sensitive
}

// A NUL inside a text value ends it, in every string kind (the packed form has no room for one).
TEST_F(Reader, TextsEndAtTheirFirstNul) {
    const struct {
        const char* name;
        Bytes payload;
    } cases[] = {
        {"Short", {6, 3, 'x', 0, 'y'}},
        {"Ident", {7, 3, 'x', 0, 'y'}},
        {"Long", {12, 3, 0, 0, 0, 'x', 0, 'y'}},
        {"Wide", {18, 3, 0, 0, 0, 'x', 0, 0, 0, 'y', 0}},
        {"WideTrue", {18, 3, 0, 0, 0, 'x', 0, 0, 0, 0x16, 0x04}},
        {"Utf8", {20, 3, 0, 0, 0, 'x', 0, 'y'}},
        {"Leading", {12, 2, 0, 0, 0, 0, 'y'}},
    };
    Bytes b = Header();
    for (const auto& c : cases) {
        PutName(b, c.name);
        b.insert(b.end(), c.payload.begin(), c.payload.end());
    }
    b.push_back(0);
    TParsed p;
    p.props = ParseZEPropertyStream(b.data(), b.size(), p.cap, p.count);
    ASSERT_EQ(p.count, static_cast<int>(std::size(cases)));
    for (const auto& c : cases) {
        const TZEProperty* r = p.Find(c.name);
        ASSERT_NE(r, nullptr) << c.name;
        // strcmp is nonzero for every case except Leading, whose text starts with its NUL and so
        // is empty.
        EXPECT_EQ(UnpackUnicodeString(r->vStr), std::strcmp(c.name, "Leading") ? L"x" : L"") << c.name;
    }
}

// A million one-byte records: the list is allocated once from a counting pass (appending grew it by 20 and
// copied it each time, which took minutes). ZUN_BENCH_RECORDS changes the count.
TEST_F(Reader, MillionRecordsInLinearTime) {
    char env[32] = {};
    // If the variable is set but is not a number, atoi gives 0 and the test runs with 0 records.
    const int records = GetEnvironmentVariableA("ZUN_BENCH_RECORDS", env, sizeof env) ? atoi(env) : 1000000;
    Bytes b = Header();
    // 25 header bytes, 4 bytes per record and one end byte.
    b.reserve(25 + 4 * size_t(records) + 1);
    for (int i = 0; i < records; ++i)
        Put(b, {1, 'A' + i % 26, 2, i & 0x7F});
    b.push_back(0);
    const DWORD start = GetTickCount();
    TParsed p;
    p.props = ParseZEPropertyStream(b.data(), b.size(), p.cap, p.count);
    const DWORD parsed = GetTickCount() - start;
    std::printf("settings reader: %d records in %lu ms\n", records, parsed);
    ASSERT_EQ(p.count, records);
    // Above 147 the capacity must equal the count exactly, which means one allocation sized by the
    // counting pass.
    EXPECT_EQ(p.cap, std::max(records, 147));
    EXPECT_EQ(p.props[records - 1].vInt, (records - 1) & 0x7F);
    EXPECT_LT(parsed, 15000u);

    // Appending one by one grows by half: about 40 copies of the array for a million records, not 50,000.
    int cap = 0, count = 0, grown = 0;
    TZEProperty* props = nullptr;
    for (int i = 0; i < 100000; ++i) {
        const int before = cap;
        // AddZEProperty returns the new record's index. grown counts only the calls that changed
        // the capacity, that is, the reallocations.
        ASSERT_EQ(AddZEProperty(cap, count, props, "N", 1, ptBoolean, true, 0, nullptr, L""), i);
        grown += cap != before;
    }
    EXPECT_LT(grown, 40);
    EXPECT_GE(cap, count);
    FreePropList(cap, count, props);
}

// The settings resource of a damaged module in memory: the reader stays inside the resource and the image.
TEST_F(Reader, DamagedModuleResource) {
    Bytes stream = Header();
    PutName(stream, "Text");
    stream.push_back(12);
    // The intact case therefore reads no records but still returns a list; the other cases must
    // return none at all.
    Put32(stream, 0x100);  // a long string running past the end of the data
    // Offset 0x2000 in the test image is made unreadable below. Data placed at noAccess - size
    // ends exactly at that page, so a claimed size of 0x200 reaches into it.
    const DWORD noAccess = 0x2000, size = static_cast<DWORD>(stream.size());
    const struct {
        const char* what;
        DWORD dataRva, dataSize;  // 0: the stream's own size
        int count;                // records read
    } cases[] = {
        {"intact", 0x1100, 0, 0},
        {"resource size past the image", 0x1100, 0x7FFFFFFF, -1},
        {"resource size 0xFFFFFFFF", 0x1100, 0xFFFFFFFF, -1},
        {"resource into the unreadable page", noAccess - size, 0x200, -1},
        {"resource above the size cap", 0x1100, CMaxSettingsSize + 1, -1},
    };
    for (const auto& c : cases) {
        TTestImage image(0x3000);
        image.AddResource(0x1000, 10, L"TZUNEXCEPT", 0, c.dataRva, stream.data(), size);
        // When a case sets a size, it is written into the image at this offset over the size the
        // resource was added with.
        if (c.dataSize)
            image.At<DWORD>(0x1000 + 0x48 + 4) = c.dataSize;
        image.Protect(noAccess, 0x1000, PAGE_NOACCESS);
        TParsed p;
        p.props = ParseZEProperties(image.Module(), p.cap, p.count);
        // A negative count means the whole resource is refused: a null list and a count of 0.
        if (c.count < 0) {
            EXPECT_EQ(p.props, nullptr) << c.what;
            EXPECT_EQ(p.count, 0) << c.what;
        } else {
            EXPECT_NE(p.props, nullptr) << c.what;
            EXPECT_EQ(p.count, c.count) << c.what;
        }
    }
    // The intact stream's records are read up to the cut.
    Bytes good = Header();
    PutName(good, "Port");
    // A one-byte integer record of 25 followed by the end byte.
    Put(good, {2, 25, 0});
    TTestImage image(0x3000);
    image.AddResource(0x1000, 10, L"TZUNEXCEPT", 0, 0x1100, good.data(), static_cast<DWORD>(good.size()));
    TParsed p;
    p.props = ParseZEProperties(image.Module(), p.cap, p.count);
    ASSERT_EQ(p.count, 1);
    EXPECT_EQ(p.Find("Port")->vInt, 25);
}

TEST(PackedStrings, ExactBlockSizesAndRoundTrips) {
    ASSERT_EQ(GetACP(), 1252u) << "the cases below assume the Western code page";
    // The size is the exact LocalSize of the block the packer returns.
    struct Case {
        std::wstring text;
        size_t size;  // 0: no block
    } cases[] = {
        {L"", 0},
        {L"abc", 4},
        {L"caf\u00e9", 5},             // representable: ANSI only
        {L"\u20ac", 1 + 1 + 2 * 2},    // in the code page, but above 255: UTF-16 part
        {L"a\u0416b", 3 + 1 + 2 * 4},  // not representable
        {std::wstring(300, L'\u0416'), 300 + 1 + 2 * 301},
    };
    for (const Case& c : cases) {
        void* block = PackUnicodeString(c.text);
        if (c.size == 0) {
            EXPECT_EQ(block, nullptr);
        } else {
            ASSERT_NE(block, nullptr);
            EXPECT_EQ(LocalSize(block), c.size);
        }
        EXPECT_EQ(UnpackUnicodeString(block), c.text);
        FreePackedString(block);
    }
    // An ANSI-only block holds its bytes plus a NUL, 3 bytes here, and unpacks through code page
    // 1252.
    void* ansi = PackAnsiString("x\xe9");
    EXPECT_EQ(LocalSize(ansi), 3u);
    EXPECT_EQ(UnpackUnicodeString(ansi), L"x\u00e9");
    FreePackedString(ansi);
}

// A text ends at its first NUL, as the settings reader reads it: never the bytes after it as UTF-16.
TEST(PackedStrings, TextsEndAtTheirFirstNul) {
    struct Case {
        std::wstring text, unpacked;
    } cases[] = {
        {std::wstring(L"x\0y", 3), L"x"},
        {std::wstring(L"\0abc", 4), L""},
        {std::wstring(L"\u0416\0z", 3), L"\u0416"},
        {std::wstring(L"ab") + std::wstring(1, L'\0') + std::wstring(40, L'z'), L"ab"},
    };
    for (const Case& c : cases) {
        void* block = PackUnicodeString(c.text);
        EXPECT_EQ(UnpackUnicodeString(block), c.unpacked);
        FreePackedString(block);
    }
    void* ansi = PackAnsiString(std::string("q\0r", 3));
    EXPECT_EQ(UnpackUnicodeString(ansi), L"q");
    FreePackedString(ansi);
}

TEST(PackedStrings, UnpackStaysInsideTheBlock) {
    // a forged block whose UTF-16 part has no terminating NUL
    char* block = static_cast<char*>(LocalAlloc(LPTR, 6));
    // After "a" and its NUL, the four bytes "bcde" are two UTF-16 units with no terminator. The
    // unpacked string must stop at the block's end, giving 2 characters.
    std::memcpy(block, "a\0bcde", 6);
    const std::wstring s = UnpackUnicodeString(block);
    EXPECT_EQ(s.size(), 2u);
    LocalFree(block);
}

// ---- default table: transcribed separately, grouped as the defaults are described ----------------

TEST(Defaults, TableAgainstTranscription) {
    // Exactly 137 names separated by single spaces, in the order of the default table's rows.
    const char* const order =
        "Enabled NoSettings CheckFileCrc CheckFreeze FreezeTimeout WindowsLogo ReportLeaks CrashOnOverrun "
        "CrashOnUnderrun AutoSave AutoSaveIfNotSent AutoSend AutoSendBox AutoClip PauseThreads PlWaitBox "
        "AutoContinue AutoRestart AutoClose AutoDelay SendBtnVis SaveBtnVis PrintBtnVis ShowBtnVis ContinueBtnVis "
        "RestartBtnVis CloseBtnVis FocusedBtn SendAssis SaveAssis PrintAssis AutoShowBugRep UglyBtns SendInBackgr "
        "UploadViaHttp HttpServer HttpSsl HttpPort HttpAccount HttpPassword FogBugz BugZilla Mantis BugTrAccount "
        "BugTrPassword BugTrProject BugTrArea BugTrAssignTo MailAsSmtpServer MailAsSmtpClient SmtpServer SmtpSsl "
        "SmtpTls SmtpPort SmtpAccount SmtpPassword MailViaMapi MailViaMailto MailAddr AttachBugRep "
        "AttachBugRepFile DelBugRepFile BugRepSendAs BugRepZip ScrShotDepth ScrShotAppOnly ScrShotSendAs "
        "ScrShotZip AddAttachs MailFrom AddFields BugRepFile AppendBugReps BugRepFileSize NoDupExcepts "
        "NoDupFreezes DupExceptDef DupFreezeDef ListThreads CpuRegs StackDump ShowDisAsm HideUglyItems "
        "ShowRelAddrs ShowRelLines FormatDisAsm LimitDisAsm Plugins F1Classes F1NoBugRep F1NoScrShot "
        "F1NoHandlers F1NoSuspend F1ShowCfg F1Assis F2Classes F2NoBugRep F2NoScrShot F2NoHandlers F2NoSuspend "
        "F2ShowCfg F2Assis GnNoBugRep GnNoScrShot GnNoHandlers GnNoSuspend GnShowCfg GnAssis TitleBar ExceptMsg "
        "FrozenMsg BitFaultMsg SendBtnTxt SaveBtnTxt PrintBtnTxt ShowBtnTxt ContinueBtnTxt RestartBtnTxt "
        "CloseBtnTxt OkBtnTxt DetailsBtnTxt PlWaitTitle PlWaitText BugTrTitle BugTrDescr MailSubj MailBody "
        "SendBoxTitle PrepAttMsg MxLookMsg ConnMsg SendMailMsg FieldMsg SendAttMsg SendFinalMsg SendFailMsg "
        "VersionVar";
    // Each list starts and ends with a space so that a search for " name " matches whole names
    // only: " AutoSave " does not match inside " AutoSaveIfNotSent ".
    const std::string trues =
        " NoSettings CheckFileCrc AutoSave AutoSaveIfNotSent AutoClip PlWaitBox SendBtnVis ShowBtnVis "
        "ContinueBtnVis RestartBtnVis CloseBtnVis SendInBackgr MailViaMapi MailViaMailto AttachBugRep "
        "AttachBugRepFile DelBugRepFile ScrShotAppOnly AppendBugReps NoDupExcepts NoDupFreezes ListThreads "
        "CpuRegs StackDump ShowDisAsm ShowRelAddrs ShowRelLines ";
    // integer-typed rows (unsigned and signed getters, and the version offset)
    const std::string integers =
        " FreezeTimeout AutoRestart AutoClose AutoDelay HttpPort SmtpPort ScrShotDepth "
        "BugRepFileSize LimitDisAsm VersionVar ";
    const std::string texts =
        " SendAssis SaveAssis PrintAssis HttpServer HttpAccount HttpPassword BugTrAccount BugTrPassword "
        "BugTrProject BugTrArea BugTrAssignTo SmtpServer SmtpAccount SmtpPassword MailAddr BugRepSendAs BugRepZip "
        "ScrShotSendAs ScrShotZip AddAttachs MailFrom AddFields BugRepFile Plugins F1Classes F1Assis F2Classes "
        "F2Assis GnAssis TitleBar ExceptMsg FrozenMsg BitFaultMsg SendBtnTxt SaveBtnTxt PrintBtnTxt ShowBtnTxt "
        "ContinueBtnTxt RestartBtnTxt CloseBtnTxt OkBtnTxt DetailsBtnTxt PlWaitTitle PlWaitText BugTrTitle "
        "BugTrDescr MailSubj MailBody SendBoxTitle PrepAttMsg MxLookMsg ConnMsg SendMailMsg FieldMsg SendAttMsg "
        "SendFinalMsg SendFailMsg ";
    struct Num {
        const char* name;
        int value;
    } numbers[] = {{"FreezeTimeout", 60}, {"AutoDelay", 60},   {"BugRepFileSize", 100000},
                   {"DupExceptDef", 1},   {"DupFreezeDef", 2}, {"LimitDisAsm", 5}};
    struct Text {
        const char* name;
        const char* value;
    } textValues[] = {
        {"BugRepSendAs", "bugreport.qrx"},
        {"BugRepFile", "bugreport.qrx"},
        {"ScrShotSendAs", "screenshot.png"},
        {"Plugins", "modules|processes|hardware"},
        {"TitleBar", "%appname%"},
        {"ExceptMsg", "An error occurred in the application."},
        {"FrozenMsg", "The application seems to be frozen."},
        {"BitFaultMsg", "The file \\\"%modname%\\\" seems to be corrupt!"},
        {"SendBtnTxt", "send bug report"},
        {"SaveBtnTxt", "save bug report"},
        {"PrintBtnTxt", "print bug report"},
        {"ShowBtnTxt", "show bug report"},
        {"ContinueBtnTxt", "continue application"},
        {"RestartBtnTxt", "restart application"},
        {"CloseBtnTxt", "close application"},
        {"OkBtnTxt", "&OK"},
        {"DetailsBtnTxt", "&Details"},
        {"PlWaitTitle", "Information"},
        {"PlWaitText", "Please wait a moment..."},
        {"BugTrTitle", "%appname%, %exceptMsg%"},
        {"BugTrDescr", "error details: \r\n%errorDetails%"},
        {"MailSubj", "bug report"},
        {"MailBody", "please find the bug report attached"},
        {"SendBoxTitle", "Sending bug report..."},
        {"PrepAttMsg", "Prepare attachments..."},
        {"MxLookMsg", "Searching for mail server..."},
        {"ConnMsg", "Connecting to server..."},
        {"SendMailMsg", "Sending mail..."},
        {"FieldMsg", "Setting fields..."},
        {"SendAttMsg", "Sending attachments..."},
        {"SendFinalMsg", "Finalizing..."},
        {"SendFailMsg", "Sorry, sending the bug report didn't work."},
    };
    std::vector<std::string> names;
    // Splits on single spaces; the last name has no space after it and ends at the string's end.
    for (const char* p = order; *p;) {
        const char* e = std::strchr(p, ' ');
        names.emplace_back(p, e ? e : p + std::strlen(p));
        p = e ? e + 1 : p + std::strlen(p);
    }
    ASSERT_EQ(names.size(), 137u);
    ASSERT_EQ(ZEDefaultCount(), 137);
    for (int i = 0; i < 137; ++i) {
        const TZEDefaultRow& row = ZEDefaultRow(i);
        const std::string& name = names[static_cast<size_t>(i)];
        SCOPED_TRACE(name);
        EXPECT_EQ(row.name, name);
        const std::string key = " " + name + " ";
        // A name in neither the integer list nor the text list must be a boolean row.
        const TPropertyType typ = integers.find(key) != std::string::npos ? ptInteger
                                  : texts.find(key) != std::string::npos  ? ptString
                                                                          : ptBoolean;
        EXPECT_EQ(row.typ, typ);
        EXPECT_EQ(row.vBool, trues.find(key) != std::string::npos);
        // Rows not named in numbers must hold 0, and rows not in textValues must hold an empty
        // text, not a missing one.
        int value = 0;
        for (const Num& n : numbers)
            if (name == n.name)
                value = n.value;
        EXPECT_EQ(row.vInt, value);
        std::string text;
        for (const Text& t : textValues)
            if (name == t.name)
                text = t.value;
        EXPECT_EQ(std::string(row.vStr), text);
    }
}

// ---- settings objects of this program's resource and the test DLL's ------------------------------

struct TDll {
    HMODULE module = nullptr;
    int (*blockedInMain)() = nullptr;
    int (*blockedNow)() = nullptr;
    bool (*bufActive)() = nullptr;
    IZEModuleSettings* (*newSettings)() = nullptr;
    void (*release)(IZEModuleSettings*) = nullptr;
    int (*getInt)(const char*) = nullptr;
    bool (*getStr)(const char*, wchar_t*, int) = nullptr;
    bool (*setStr)(const char*, const wchar_t*) = nullptr;
    int (*hammer)(int, int) = nullptr;

    template <typename F>
    void Bind(F& f, const char* name) {
        // The address goes through void* because GetProcAddress returns a generic function pointer
        // type. An ASSERT in this void helper ends only Bind, so Load carries on with the next
        // name.
        f = reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
        ASSERT_NE(f, nullptr) << name;
    }
    void Load() {
        wchar_t exe[MAX_PATH];
        GetModuleFileNameW(nullptr, exe, MAX_PATH);
        std::wstring path(exe);
        // find_last_of + 1 keeps the trailing backslash of the folder.
        path = path.substr(0, path.find_last_of(L'\\') + 1) + L"ZunSettingsDll.dll";
        module = LoadLibraryW(path.c_str());
        ASSERT_NE(module, nullptr);
        Bind(blockedInMain, "DllBlockedInMain");
        Bind(blockedNow, "DllBlockedNow");
        Bind(bufActive, "DllBufActive");
        Bind(newSettings, "DllNewSettings");
        Bind(release, "DllRelease");
        Bind(getInt, "DllGetInt");
        Bind(getStr, "DllGetStr");
        Bind(setStr, "DllSetStr");
        Bind(hammer, "DllHammer");
    }
    // The return value of getStr is ignored; a failed read gives the empty buffer, and the result
    // ends at the first NUL.
    std::wstring Str(const char* key) {
        wchar_t buf[512] = {};
        getStr(key, buf, 512);
        return buf;
    }
};

// Loaded once per test process and kept for the later tests. A failed load leaves module null, so
// the next call tries again.
TDll& Dll() {
    static TDll dll;
    if (!dll.module)
        dll.Load();
    return dll;
}

// QueryInterface adds a reference, and it is given back at once. The pointer stays usable only
// while s lives. The result is null if s does not support the interface.
IZESettingsEx* Ex(const TIntfPtr<IZEModuleSettings>& s) {
    void* p = nullptr;
    s->QueryInterface(IID_IZESettingsEx, &p);
    if (p)
        static_cast<IZESettingsEx*>(p)->Release();  // the settings object keeps it alive
    return static_cast<IZESettingsEx*>(p);
}

// File name only, which is what %appname% is expected to expand to below.
std::wstring ExeName() {
    wchar_t exe[MAX_PATH];
    GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring path(exe);
    return path.substr(path.find_last_of(L'\\') + 1);
}

class Settings : public ::testing::Test {
  protected:
    // mySettings holds the program module's object for each test. Objects for other modules fall
    // back to it, and ModuleWithoutKeyFallsBackToMainThenTable resets it to test the case without
    // one.
    void SetUp() override { mySettings = NewZESettings(GetModuleHandleW(nullptr)); }
    void TearDown() override { mySettings.Reset(); }
};

TEST_F(Settings, ProgramResourceValues) {
    TIntfPtr<IZEModuleSettings> s = NewZESettings(GetModuleHandleW(nullptr));
    ASSERT_TRUE(s->IsValid());
    EXPECT_TRUE(s->Enabled());
    EXPECT_TRUE(s->LinkInSettings());
    EXPECT_TRUE(s->LinkInMapFile());
    EXPECT_TRUE(s->CheckFileCrc());
    EXPECT_FALSE(s->CheckForFreeze());
    // The resource gives 60000 where the default table has 60.
    EXPECT_EQ(s->FreezeTimeout(), 60000u);
    EXPECT_EQ(s->GetSmtpPort(), 25u);  // the resource holds 25, then 0
    EXPECT_EQ(s->GetBugReportFile(), L"bugreport.txt");
    EXPECT_EQ(s->GetPrepareAttachMsg(), L"Preparing attachments...");
    EXPECT_EQ(s->GetFilter1Classes(), L"EDBEditError");
    EXPECT_TRUE(s->GetFilter1NoBugReport());
    EXPECT_EQ(s->GetFilter1ShowSetting(), ssSimpleBox);
    EXPECT_FALSE(s->CrashOnOverrun());
    EXPECT_FALSE(s->CrashOnUnderrun());
    EXPECT_EQ(s->GetAutoDelay(), 60u);  // absent from the resource: the table
    EXPECT_EQ(s->GetDupFreezeDef(), ddAllStacksIdentical);
    // %appname% in the stored texts must expand to the executable's file name.
    EXPECT_EQ(s->GetTitleBar(), ExeName());
    EXPECT_EQ(s->GetBugTrackerDescription(), L"error details: \r\n%errorDetails%");
    EXPECT_EQ(s->GetBugTrackerTitle(), ExeName() + L", %exceptMsg%");
    EXPECT_EQ(s->GetBitFaultMsg(), L"The file \\\"" + ExeName() + L"\\\" seems to be corrupt!");
}

TEST_F(Settings, FrozenMsgAndSecretsAreNotExpanded) {
    TIntfPtr<IZEModuleSettings> s = NewZESettings(GetModuleHandleW(nullptr));
    // FrozenMsg and SmtpServer come back with %appname% literal, while MailSubject is expanded.
    // Reload throws away the set values and reads the resource again.
    s->SetFrozenMsg(L"%appname% froze");
    EXPECT_EQ(s->GetFrozenMsg(), L"%appname% froze");
    s->SetSmtpServer("%appname%.example");
    EXPECT_EQ(s->GetSmtpServer(), "%appname%.example");
    s->SetMailSubject(L"%appname%");
    EXPECT_EQ(s->GetMailSubject(), ExeName());
    s->Reload();
    EXPECT_EQ(s->GetFrozenMsg(), L"The application seems to be frozen.");
}

TEST_F(Settings, SettersCheckTheStoredKind) {
    TIntfPtr<IZEModuleSettings> s = NewZESettings(GetModuleHandleW(nullptr));
    IZESettingsEx* ex = Ex(s);
    // A key stored as a boolean refuses an integer, and its value stays false.
    EXPECT_FALSE(ex->SetPropInt("PauseThreads", 1));
    EXPECT_FALSE(ex->GetPropBool("PauseThreads"));
    EXPECT_EQ(ex->GetPropInt("PauseThreads"), 0);
    EXPECT_TRUE(ex->SetPropStr("NewKey", L"caf\u00e9 \u0416"));
    TIntfPtr<IZEModuleSettings> other = NewZESettings(GetModuleHandleW(nullptr));
    // A second object for the same module sees the new key, so both objects share one record.
    // Reload drops the set value on both.
    EXPECT_EQ(Ex(other)->GetPropStr("NewKey"), L"caf\u00e9 \u0416");
    EXPECT_TRUE(Ex(other)->SetPropStr("NewKey", L""));
    EXPECT_EQ(ex->GetPropStr("NewKey"), L"");
    s->Reload();
    EXPECT_EQ(ex->GetPropStr("NewKey"), L"");
    // The second argument false gives an object that refuses writes, while its getters still
    // answer through the main object.
    TIntfPtr<IZEModuleSettings> invalid = NewZESettings(GetModuleHandleW(nullptr), false);
    EXPECT_FALSE(invalid->IsValid());
    EXPECT_FALSE(Ex(invalid)->SetPropBool("AutoSave", true));
    EXPECT_EQ(invalid->GetSmtpPort(), 25u);  // an invalid object reads through the main object
}

TEST_F(Settings, AnsiKeysConvertThroughTheCodePage) {
    ASSERT_EQ(GetACP(), 1252u) << "the cases below assume the Western code page";
    TIntfPtr<IZEModuleSettings> s = NewZESettings(GetModuleHandleW(nullptr));
    struct Case {
        std::string set;
        std::wstring stored;
    } cases[] = {
        {"", L""},
        {"mail.example", L"mail.example"},
        {"caf\xe9", L"caf\u00e9"},
        {"\x80x", L"\u20acx"},  // a character above U+00FF comes back as the byte it was set from
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.set);
        s->SetSmtpServer(c.set);
        EXPECT_EQ(Ex(s)->GetPropStr("SmtpServer"), c.stored);
        EXPECT_EQ(s->GetSmtpServer(), c.set);
        s->SetHttpServer(c.set);
        EXPECT_EQ(s->GetHttpServer(), c.set);
    }
    s->Reload();
}

TEST_F(Settings, TextWithANulEndsThere) {
    TIntfPtr<IZEModuleSettings> s = NewZESettings(GetModuleHandleW(nullptr));
    // The std::wstring carries all three characters, and only "x" is stored.
    ASSERT_TRUE(Ex(s)->SetPropStr("NulText", std::wstring(L"x\0y", 3)));
    EXPECT_EQ(Ex(s)->GetPropStr("NulText"), L"x");
    s->Reload();
}

TEST_F(Settings, PluginList) {
    TIntfPtr<IZEModuleSettings> s = NewZESettings(GetModuleHandleW(nullptr));
    // Plugin names match without regard to case. Disabling one removes it and keeps the others in
    // order; enabling a new one appends it, and enabling it again adds nothing.
    EXPECT_TRUE(s->GetPluginEnabled(L"PROCESSES"));
    s->SetPluginEnabled(L"processes", false);
    EXPECT_EQ(Ex(s)->GetPropStr("Plugins"), L"modules|hardware");
    s->SetPluginEnabled(L"extra", true);
    EXPECT_EQ(Ex(s)->GetPropStr("Plugins"), L"modules|hardware|extra");
    s->SetPluginEnabled(L"extra", true);
    EXPECT_EQ(Ex(s)->GetPropStr("Plugins"), L"modules|hardware|extra");
    s->Reload();
}

TEST_F(Settings, AssistantDefinitions) {
    TIntfPtr<IZEModuleSettings> s = NewZESettings(GetModuleHandleW(nullptr));
    std::wstring title, forms;
    // Assistant names match without regard to case. ScrShotForm is appended only while the
    // screenshot depth is nonzero, and an unknown name returns false.
    ASSERT_TRUE(s->GetAssistantDef(L"sendassistant", title, forms));
    EXPECT_EQ(title, L"Send Assistant");
    EXPECT_EQ(forms, L"ContactForm|DetailsForm");  // ScrShotDepth is 0
    s->SetScreenShotDepth(24);
    ASSERT_TRUE(s->GetAssistantDef(L"SendAssistant", title, forms));
    EXPECT_EQ(forms, L"ContactForm|DetailsForm|ScrShotForm");
    ASSERT_TRUE(s->GetAssistantDef(L"printassistant", title, forms));
    EXPECT_EQ(title, L"Print Assistant");
    EXPECT_FALSE(s->GetAssistantDef(L"nothing", title, forms));
    s->Reload();
}

TEST_F(Settings, ModuleWithoutKeyFallsBackToMainThenTable) {
    TDll& dll = Dll();
    TIntfPtr<IZEModuleSettings> d = NewZESettings(dll.module);
    ASSERT_TRUE(d->IsValid());
    // The DLL's module reads its own key first, then the main object, then the table. Once
    // mySettings is reset, the table's 0 and "Prepare attachments..." come back.
    EXPECT_EQ(d->GetTitleBar(), L"dll ZunSettingsDll.dll");  // its own key, its own module name
    EXPECT_EQ(d->GetSmtpPort(), 25u);                        // the main object's
    EXPECT_EQ(d->GetPrepareAttachMsg(), L"Preparing attachments...");
    EXPECT_TRUE(d->GetSuspendThreads());
    EXPECT_FALSE(d->CrashOnOverrun());
    mySettings.Reset();
    EXPECT_EQ(d->GetSmtpPort(), 0u);  // no main object: the table
    EXPECT_EQ(d->GetPrepareAttachMsg(), L"Prepare attachments...");
}

TEST_F(Settings, StoredPasswordsNeverReadAsTheirStoredText) {
    TIntfPtr<IZEModuleSettings> d = NewZESettings(Dll().module);
    // The password reads as empty whatever is stored. The account and server keep %appname%
    // unexpanded.
    EXPECT_EQ(d->GetSmtpPassword(), L"");
    EXPECT_EQ(d->GetSmtpAccount(), L"user %appname%");
    EXPECT_EQ(d->GetSmtpServer(), "mail.%appname%.example");
}

struct TLockCtx {
    // held is signalled once the other thread owns the lock; release tells it to let go.
    HANDLE held, release;
};
DWORD WINAPI HoldLock(void* p) {
    auto* c = static_cast<TLockCtx*>(p);
    LockZeSettings();
    SetEvent(c->held);
    // The lock is held for at most 20 s even if release is never signalled.
    WaitForSingleObject(c->release, 20000);
    UnlockZeSettings();
    return 0;
}

TEST_F(Settings, GetterGivesUpOnAHeldLock) {
    TIntfPtr<IZEModuleSettings> s = NewZESettings(GetModuleHandleW(nullptr));
    HANDLE held = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    TLockCtx ctx{held, release};
    HANDLE t = CreateThread(nullptr, 0, &HoldLock, &ctx, 0, nullptr);
    ASSERT_EQ(WaitForSingleObject(held, 5000), WAIT_OBJECT_0);
    const DWORD start = GetTickCount();
    // With the lock held elsewhere, the getter answers the table's 0 instead of the resource's 25
    // and the setter fails. Both must return within 10 s, and once the lock is free the 25 comes
    // back.
    EXPECT_EQ(s->GetSmtpPort(), 0u);  // the table's value: the module list was not reachable
    EXPECT_FALSE(Ex(s)->SetPropInt("SmtpPort", 7));
    EXPECT_LT(GetTickCount() - start, 10000u);
    SetEvent(release);
    WaitForSingleObject(t, 5000);
    EXPECT_EQ(s->GetSmtpPort(), 25u);
    CloseHandle(t);
    CloseHandle(held);
    CloseHandle(release);
}

// The registry lock held by another thread for the helper's lifetime.
class THeldRegistryLock {
  public:
    // ctx_ is declared before thread_, so both events exist before the thread that uses them is
    // created.
    THeldRegistryLock()
        : ctx_{CreateEventW(nullptr, TRUE, FALSE, nullptr), CreateEventW(nullptr, TRUE, FALSE, nullptr)},
          thread_(CreateThread(nullptr, 0, &HoldLock, &ctx_, 0, nullptr)) {}
    ~THeldRegistryLock() {
        SetEvent(ctx_.release);
        WaitForSingleObject(thread_, 5000);
        CloseHandle(thread_);
        CloseHandle(ctx_.held);
        CloseHandle(ctx_.release);
    }
    // True once the other thread has taken the lock; it waits at most 5 s.
    bool Held() { return WaitForSingleObject(ctx_.held, 5000) == WAIT_OBJECT_0; }

  private:
    TLockCtx ctx_;
    HANDLE thread_;
};

TEST_F(Settings, GetterAnswersTheLastKnownValueAfterTheLockTimeOut) {
    TIntfPtr<IZEModuleSettings> s = NewZESettings(GetModuleHandleW(nullptr));
    IZESettingsEx* ex = Ex(s);
    enum TRead { kRead, kWritten, kNever };
    struct Case {
        const char* key;
        TRead how;
        char kind;  // 'b', 'i', 's'
        int32_t value;
        const wchar_t* text;
    } cases[] = {
        {"Enabled", kRead, 'b', 1, nullptr},            // the table says false
        {"NoSettings", kRead, 'b', 0, nullptr},         // the table says true
        {"FreezeTimeout", kRead, 'i', 60000, nullptr},  // the table says 60
        {"PrepAttMsg", kRead, 's', 0, L"Preparing attachments..."},
        {"AutoSave", kWritten, 'b', 0, nullptr},   // the table says true
        {"AutoDelay", kWritten, 'i', 5, nullptr},  // absent from the resource, the table says 60
        {"NewKey", kWritten, 's', 0, L"caf\u00e9 \u0416"},
        {"SmtpPort", kNever, 'i', 0, nullptr},  // the resource holds 25: never read, the table's 0
    };
    auto check = [&](const Case& c) {
        switch (c.kind) {
            case 'b':
                EXPECT_EQ(ex->GetPropBool(c.key), c.value != 0);
                break;
            case 'i':
                EXPECT_EQ(ex->GetPropInt(c.key), c.value);
                break;
            default:
                EXPECT_EQ(ex->GetPropStr(c.key), c.text);
        }
    };
    for (const Case& c : cases) {
        if (c.how == kRead) {
            check(c);
        } else if (c.how == kWritten) {
            EXPECT_TRUE(c.kind == 'b'   ? ex->SetPropBool(c.key, c.value != 0)
                        : c.kind == 'i' ? ex->SetPropInt(c.key, c.value)
                                        : ex->SetPropStr(c.key, c.text));
        }
    }
    {
        THeldRegistryLock lock;
        ASSERT_TRUE(lock.Held());
        for (const Case& c : cases) {
            SCOPED_TRACE(c.key);
            const DWORD start = GetTickCount();
            check(c);
            const DWORD took = GetTickCount() - start;
            // Each call must wait out the lock timeout, with 100 ms allowed for timer granularity,
            // and may not take more than 1.5 s longer than it.
            EXPECT_GE(took + 100, CSettingsLockTimeout);  // the lock was really waited for
            EXPECT_LT(took, CSettingsLockTimeout + 1500);
        }
    }
    // the lock is free again: the list answers, not the remembered values
    EXPECT_EQ(s->GetSmtpPort(), 25u);
    // Reload drops the written values: AutoDelay goes back to the table's 60 and NewKey to empty.
    s->Reload();
    EXPECT_EQ(s->GetAutoDelay(), 60u);
    EXPECT_EQ(ex->GetPropStr("NewKey"), L"");
}

// ---- the registry across two copies of the library ------------------------------------------------

bool MappingExists() {
    // The named mapping exists only while some copy of the library holds the registry, so opening
    // it shows whether the registry is alive.
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, ProcessObjectName(L"zunExceptSettingsBuf2").c_str());
    if (h)
        CloseHandle(h);
    return h != nullptr;
}

TEST(Registry, BothCopiesShareOneRecordPerModule) {
    TDll& dll = Dll();
    IZEModuleSettings* fromDll = dll.newSettings();
    TIntfPtr<IZEModuleSettings> fromExe = NewZESettings(dll.module);
    // Both objects are cast to TIZESettings. The same record pointer from the DLL's copy and this
    // one shows that they share one record for the module.
    EXPECT_EQ(static_cast<TIZESettings*>(fromDll)->SettingsRecord(),
              static_cast<TIZESettings*>(fromExe.Get())->SettingsRecord());
    EXPECT_TRUE(dll.setStr("Shared", L"set by the dll"));
    EXPECT_EQ(Ex(fromExe)->GetPropStr("Shared"), L"set by the dll");
    EXPECT_TRUE(Ex(fromExe)->SetPropStr("Shared", L"set by the exe"));
    EXPECT_EQ(dll.Str("Shared"), L"set by the exe");
    EXPECT_EQ(dll.Str("DllOnly"), L"from the dll");
    // The DLL copy has no main object, so the lookup goes from its own list straight to the table.
    EXPECT_EQ(dll.getInt("SmtpPort"), 0);  // the DLL copy has no main object: own list, then the table
    dll.release(fromDll);
}

TEST(Registry, ReleasesInEitherOrderLeaveNoStaleView) {
    TDll& dll = Dll();
    for (bool exeFirst : {true, false}) {
        SCOPED_TRACE(exeFirst);
        ASSERT_FALSE(MappingExists());
        IZEModuleSettings* fromDll = dll.newSettings();
        TIntfPtr<IZEModuleSettings> fromExe = NewZESettings(GetModuleHandleW(nullptr));
        ASSERT_TRUE(dll.bufActive());
        ASSERT_NE(ZeSettingsBuf(), nullptr);
        // One object from each copy gives the shared registry 2 references.
        EXPECT_EQ(ZeSettingsBuf()->refCount, 2);
        if (exeFirst) {
            fromExe.Reset();
            // Releasing this copy's object unmaps its view at once, while the DLL's copy still
            // holds the registry.
            EXPECT_EQ(ZeSettingsBuf(), nullptr);  // this copy holds nothing: its view is gone
            EXPECT_TRUE(dll.bufActive());
            dll.release(fromDll);
        } else {
            dll.release(fromDll);
            EXPECT_FALSE(dll.bufActive());
            EXPECT_NE(ZeSettingsBuf(), nullptr);
            fromExe.Reset();
        }
        EXPECT_FALSE(dll.bufActive());
        EXPECT_EQ(ZeSettingsBuf(), nullptr);
        // With both released, the mapping must be gone. The object created next builds a new
        // registry and reads the resource's 25 again.
        EXPECT_FALSE(MappingExists());
        // a new reference afterwards builds a fresh registry
        TIntfPtr<IZEModuleSettings> again = NewZESettings(GetModuleHandleW(nullptr));
        EXPECT_EQ(again->GetSmtpPort(), 25u);
    }
}

TEST(Registry, ForgedMappingIsNotTrusted) {
    ASSERT_FALSE(MappingExists());
    // The named mapping is created first and filled with the address of a static array, so the
    // library finds an existing registry it did not make.
    HANDLE map = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 4,
                                    ProcessObjectName(L"zunExceptSettingsBuf2").c_str());
    auto** view = static_cast<void**>(MapViewOfFile(map, FILE_MAP_ALL_ACCESS, 0, 0, 4));
    static char fake[64];
    *view = fake;  // not our block
    UnmapViewOfFile(view);
    static int boxes;
    boxes = 0;
    ZunMessageBoxHook = [](const std::wstring&, const std::wstring&) { ++boxes; };
    // The forged registry must give an invalid object and exactly one message box, which the hook
    // counts.
    EXPECT_FALSE(NewZESettings(GetModuleHandleW(nullptr))->IsValid());
    EXPECT_EQ(boxes, 1);
    ZunMessageBoxHook = nullptr;
    // Closing the only handle removes the forged mapping, so the next object builds a real
    // registry and is valid.
    CloseHandle(map);
    EXPECT_TRUE(NewZESettings(GetModuleHandleW(nullptr))->IsValid());
}

struct THammerCtx {
    IZESettingsEx* ex;
    // Shared by three threads, so it is raised only with InterlockedIncrement.
    LONG faults;
};
DWORD WINAPI ExeHammer(void* p) {
    auto* c = static_cast<THammerCtx*>(p);
    for (int i = 0; i < 3000; ++i) {
        // Writes "exe value" followed by 0 to 39 'y's. A failed write, or a read that starts with
        // neither "dll" nor "exe", counts as a fault.
        if (!c->ex->SetPropStr("Shared", L"exe value " + std::wstring(i % 40, L'y')))
            InterlockedIncrement(&c->faults);
        const std::wstring got = c->ex->GetPropStr("Shared");
        if (got.compare(0, 3, L"dll") != 0 && got.compare(0, 3, L"exe") != 0)
            InterlockedIncrement(&c->faults);
    }
    return 0;
}

TEST(Registry, ThreadsOfBothCopiesHammerOneKey) {
    TDll& dll = Dll();
    TIntfPtr<IZEModuleSettings> keep = NewZESettings(dll.module);
    THammerCtx ctx{Ex(keep), 0};
    HANDLE threads[3];
    for (HANDLE& t : threads)
        t = CreateThread(nullptr, 0, &ExeHammer, &ctx, 0, nullptr);
    // Runs on this thread while the three exe threads are writing; the DLL's hammer must report 0.
    EXPECT_EQ(dll.hammer(3, 3000), 0);
    EXPECT_EQ(WaitForMultipleObjects(3, threads, TRUE, 60000), WAIT_OBJECT_0);
    for (HANDLE t : threads)
        CloseHandle(t);
    EXPECT_EQ(ctx.faults, 0);
}

}  // namespace
