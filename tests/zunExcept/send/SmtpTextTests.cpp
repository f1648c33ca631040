// The SMTP client's pure parts: the mail writer (encoded words and their folding, subject words, body encodings and
// transparency, header lines, date and message id, attachment part headers) and the reply reader (completeness,
// codes, EHLO scans).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zunExcept/box/zunExceptUnits.h"
#include "zunExcept/send/zunDnsClient.h"
#include "zunExcept/send/zunExceptSmtp.h"
#include "zunExcept/send/zunMailWords.h"
#include "zunExcept/send/zunSendMailAddr.h"
#include "zunExcept/send/zunSendWays.h"
#include "zunExcept/send/zunSmtpMail.h"
#include "zunExcept/send/zunSmtpReply.h"
#include "zunExcept/settings/zunExceptProps.h"
#include "zunExcept/support/zunCrypt.h"
#include "zunExcept/support/zunStrings.h"

namespace {

// The boundary is 33 characters long, made only of lower-case letters, dots and underscores.
TEST(SmtpMail, Boundary) {
    const std::string b = CBoundary;
    ASSERT_EQ(b.size(), 33u);
    for (const char c : b)
        EXPECT_TRUE((c >= 'a' && c <= 'z') || c == '.' || c == '_') << c;
}

// The lines of a folded header value (continuations without their leading blank).
std::vector<std::string> FoldedLines(const std::string& value) {
    // Splits at each CR LF and expects every continuation to begin with a blank, which is then
    // removed: "ab\r\n cd" gives "ab" and "cd".
    std::vector<std::string> lines;
    size_t pos = 0;
    for (size_t fold; (fold = value.find("\r\n", pos)) != std::string::npos; pos = fold + 2) {
        lines.push_back(value.substr(pos, fold - pos));
        EXPECT_EQ(value.substr(fold + 2, 1), " ") << "a continuation starts with a blank";
    }
    lines.push_back(value.substr(pos));
    for (size_t i = 1; i < lines.size(); ++i)
        lines[i].erase(0, 1);
    return lines;
}

// The octets of one encoded word; "!" when it is not one.
std::string DecodeWord(const std::string& word) {
    // Only two forms are accepted: UTF-8 with B encoding and ISO-8859-1 with Q encoding. Anything
    // else returns "!", which no expected text matches.
    const std::string b = "=?UTF-8?B?", q = "=?ISO-8859-1?Q?";
    if (word.size() < 2 || word.compare(word.size() - 2, 2, "?=") != 0)
        return "!";
    if (word.compare(0, b.size(), b) == 0)
        return Decode(word.substr(b.size(), word.size() - b.size() - 2));
    if (word.compare(0, q.size(), q) != 0)
        return "!";
    const std::string text = word.substr(q.size(), word.size() - q.size() - 2);
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=') {
            out.push_back(text[i]);
            continue;
        }
        // "=" needs two hex digits after it: for "a=F" (size 3) at i = 1, 4 > 3, so it is not a
        // word.
        if (i + 3 > text.size())
            return "!";
        // The two digits after "=" are read as one hexadecimal octet.
        out.push_back(static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16)));
        i += 2;
    }
    return out;
}

TEST(MailWords, EncodedWordEdges) {
    // B words hold at most 45 octets (72 characters), Q words 58 characters (75); the first line has column
    // characters before it, the last word tail characters after it, no line passes 76.
    const std::string eAcute = "\xc3\xa9", grin = "\xf0\x9f\x98\x80";
    // Worked limits. 45 octets make 60 Base64 characters, plus 12 for "=?UTF-8?B?" and "?=",
    // giving 72. A Q word has 17 framing characters, so 58 plain ones make 75. At column 9 (after
    // "Subject: "), the first word holds 39 octets: 64 + 9 = 73, while 40 would make 68 + 9 = 77.
    // With a tail of 4, 45 octets on the last line would make 1 + 72 + 4 = 77, so the text splits
    // 45, 42, 3.
    const struct {
        std::string text;
        TWordCharset charset;
        size_t column, tail;
        std::vector<size_t> pieces;  // octets of the text in each word
    } cases[] = {
        {"", TWordCharset::Utf8B, 0, 0, {0}},
        {"", TWordCharset::Latin1Q, 0, 0, {0}},
        {"Bug report", TWordCharset::Utf8B, 0, 0, {10}},
        {"Bug report", TWordCharset::Latin1Q, 0, 0, {10}},
        {std::string(45, 'a'), TWordCharset::Utf8B, 0, 0, {45}},
        {std::string(46, 'a'), TWordCharset::Utf8B, 0, 0, {45, 1}},
        {std::string(58, 'a'), TWordCharset::Latin1Q, 0, 0, {58}},  // a word of exactly 75
        {std::string(59, 'a'), TWordCharset::Latin1Q, 0, 0, {58, 1}},
        {std::string(57, 'a') + "\xfc", TWordCharset::Latin1Q, 0, 0, {57, 1}},  // "=FC" would make 77
        {std::string(55, 'a') + "\xfc", TWordCharset::Latin1Q, 0, 0, {56}},     // "=FC" ends at exactly 75
        {std::string(44, 'a') + eAcute, TWordCharset::Utf8B, 0, 0, {44, 2}},    // straddles octet 45
        {std::string(43, 'a') + eAcute, TWordCharset::Utf8B, 0, 0, {45}},
        {std::string(43, 'a') + grin + "b", TWordCharset::Utf8B, 0, 0, {43, 5}},
        {grin + grin + grin + std::string(40, 'x'), TWordCharset::Utf8B, 0, 0, {45, 7}},
        {std::string(100, 'a'), TWordCharset::Utf8B, 9, 0, {39, 45, 16}},  // after "Subject: "
        {std::string(90, 'a'), TWordCharset::Utf8B, 0, 4, {45, 42, 3}},    // the last word leaves room for a tail
        {std::string(45, 'a'), TWordCharset::Utf8B, 70, 0, {1, 44}},       // one character always fits
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " column " + std::to_string(c.column) + " tail " + std::to_string(c.tail));
        const std::vector<std::string> words = FoldedLines(EncodedWords(c.text, c.charset, c.column, c.tail));
        std::string joined;
        std::vector<size_t> pieces;
        for (size_t i = 0; i < words.size(); ++i) {
            const std::string piece = DecodeWord(words[i]);
            EXPECT_LE(words[i].size(), CMaxEncodedWord) << words[i];
            // The first word's line starts at the given column, a continuation starts after its
            // one blank, and the last word's line also holds the tail.
            const size_t line = (i == 0 ? c.column : 1) + words[i].size() + (i + 1 == words.size() ? c.tail : 0);
            // The width check is skipped only for a first word of at most one octet, as at column
            // 70, where one character is placed even past the limit.
            if (c.pieces[0] > 1 || i > 0) {
                EXPECT_LE(line, CMaxWordLine) << words[i];
            }
            pieces.push_back(piece.size());
            joined += piece;
        }
        EXPECT_EQ(joined, c.text);
        EXPECT_EQ(pieces, c.pieces);
    }
    EXPECT_EQ(EncodedWords("", TWordCharset::Utf8B),
              "=?UTF-8?B?"
              "?=");
    EXPECT_EQ(EncodedWords("Bug", TWordCharset::Utf8B), "=?UTF-8?B?QnVn?=");
    EXPECT_EQ(EncodedWords("a b", TWordCharset::Latin1Q), "=?ISO-8859-1?Q?a=20b?=");
    // 46 octets fold into a 45-octet word and a 1-octet word, joined by CR LF and a blank.
    EXPECT_EQ(EncodedWords(std::string(46, 'a'), TWordCharset::Utf8B),
              "=?UTF-8?B?" + Encode(std::string(45, 'a')) + "?=\r\n =?UTF-8?B?YQ==?=");
    // Without a line break the width is the column plus the text's length: 4 + 3 = 7. After a
    // break only the last line counts: " de" is 3.
    EXPECT_EQ(LastLineWidth("abc", 4), 7u);
    EXPECT_EQ(LastLineWidth("abc\r\n de", 4), 3u);
}

TEST(MailWords, ExtendedParameters) {
    // The value is written as "charset''value", percent-escaping blank, quote, "%", "*", "'" and
    // non-ASCII octets.
    EXPECT_EQ(ExtendedParameter("filename", ""), "filename*=UTF-8''");
    EXPECT_EQ(ExtendedParameter("filename", "r.txt"), "filename*=UTF-8''r.txt");
    EXPECT_EQ(ExtendedParameter("filename", "a b\"%*'\xc3\xa9.txt"), "filename*=UTF-8''a%20b%22%25%2A%27%C3%A9.txt");
    // Continuations: each line within 76 with its leading blank, a character's escapes never split.
    std::string name;
    // Each repeat is a 3-byte character (9 escaped characters) plus "x-", so 30 repeats make 330
    // characters, too long for one line.
    for (int i = 0; i < 30; ++i)
        name += "\xe6\x97\xa5x-";
    const std::vector<std::string> lines = FoldedLines(ExtendedParameter("filename", name));
    ASSERT_GT(lines.size(), 1u);
    std::string joined;
    for (size_t i = 0; i < lines.size(); ++i) {
        // Each segment is numbered "filename*N*=", and only the first carries the charset prefix.
        const std::string head = "filename*" + std::to_string(i) + "*=" + (i == 0 ? "UTF-8''" : "");
        ASSERT_EQ(lines[i].compare(0, head.size(), head), 0) << lines[i];
        // The 1 counts the blank that begins each continuation line.
        EXPECT_LE(1 + lines[i].size(), CMaxWordLine) << lines[i];
        std::string value = lines[i].substr(head.size());
        if (i + 1 < lines.size()) {
            // Every segment but the last ends with ";", which separates it from the next.
            ASSERT_EQ(value.back(), ';');
            value.pop_back();
        }
        std::string octets;
        for (size_t k = 0; k < value.size(); ++k) {
            if (value[k] == '%') {
                // A "%" with fewer than two characters after it on the same line means an escape
                // was split across lines.
                ASSERT_LE(k + 3, value.size()) << "an escape split: " << lines[i];
                octets.push_back(static_cast<char>(std::stoi(value.substr(k + 1, 2), nullptr, 16)));
                k += 2;
            } else {
                octets.push_back(value[k]);
            }
        }
        // Each segment must hold whole UTF-8 characters; a split character would decode to U+FFFD
        // or fail the round trip.
        EXPECT_EQ(DecodeUtf8(octets).find(L'\xfffd'), std::wstring::npos) << "a character split: " << lines[i];
        EXPECT_EQ(EncodeUtf8(DecodeUtf8(octets)), octets) << "a character split: " << lines[i];
        joined += octets;
    }
    EXPECT_EQ(joined, name);
}

TEST(SmtpMail, LongHeaderTexts) {
    // A subject of 1,200 characters (an exception message), a display name of 1,000 plain characters and one
    // outside the code page: every line within 998 octets, the words within 75, lines holding them within 76.
    std::wstring message;
    while (message.size() < 1200)
        message += L"Access violation at 0040A1B2 in \"Velmora.exe\" \u00fc\u65e5\U0001F600 ";
    message.resize(1200);
    // A wchar_t between 0xD800 and 0xDBFF is the first half of a surrogate pair, so the resize may
    // have cut the 4-byte character in two.
    if (message.back() >= 0xD800 && message.back() < 0xDC00)
        message.back() = L'.';  // no half of a surrogate pair at the cut
    const struct {
        std::string value;
        size_t column;
        std::string wrapped;  // what the value carries, decoded
    } cases[] = {
        {SubjectWord(message, true), 9, EncodeUtf8(message)},
        {SubjectWord(std::wstring(1200, L'\u00fc'), false), 9, std::string(1200, '\xfc')},
        {FormatMailAddr(L"Reply " + std::wstring(1000, L'x') + L" <r@example.net>", true), 10,
         "Reply " + std::string(1000, 'x')},
        {FormatMailAddr(std::wstring(100, L'\u0416') + L" <r@example.net>", true), 10,
         EncodeUtf8(std::wstring(100, L'\u0416'))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.value.substr(0, 40));
        const std::vector<std::string> lines = FoldedLines(c.value);
        EXPECT_GT(lines.size(), 1u);
        std::string joined;
        for (size_t i = 0; i < lines.size(); ++i) {
            std::string word = lines[i];
            // The address follows the last word on its line, or stands on a line of its own. It is
            // removed or skipped so only encoded words are decoded.
            if (i + 1 == lines.size() && word.find(" <r@example.net>") != std::string::npos)
                word.erase(word.find(" <r@example.net>"));
            else if (word == "<r@example.net>")
                continue;
            EXPECT_LE(word.size(), CMaxEncodedWord);
            // Widths count the whole line, address included: the first line from the header's
            // column, a continuation from its blank.
            EXPECT_LE((i == 0 ? c.column : 1) + lines[i].size(), CMaxWordLine);
            joined += DecodeWord(word);
        }
        EXPECT_EQ(joined, c.wrapped);
    }
    // Short names stay on one line with their address.
    EXPECT_EQ(FormatMailAddr(L"\U0001F600 <a@example.org>", true), "=?UTF-8?B?8J+YgA==?= <a@example.org>");
}

TEST(SmtpMail, SubjectWords) {
    const struct {
        const wchar_t* subject;
        bool utf8;
        const char* expected;
    } cases[] = {
        {L"Bug report", false, "=?ISO-8859-1?Q?Bug=20report?="},
        {L"M\u00fcller \u00c4rger", false, "=?ISO-8859-1?Q?M=FCller=20=C4rger?="},
        {L"a=b?c_d", false, "=?ISO-8859-1?Q?a=3Db=3Fc=5Fd?="},
        {L"Zeile\r\nzwei", false, "=?ISO-8859-1?Q?Zeile=0D=0Azwei?="},
        {L"", false,
         "=?ISO-8859-1?Q?"
         "?="},
        {L"Bug", true, "=?UTF-8?B?QnVn?="},
        {L"\u65e5\u672c", true, "=?UTF-8?B?5pel5pys?="},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SubjectWord(c.subject, c.utf8), c.expected);
    // The Q escape set is every non-alphanumeric byte and every byte above 127. This is why blank,
    // "=", "?" and "_" above come out as "=20", "=3D", "=3F" and "=5F".
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(InEncodeSmtp(static_cast<unsigned char>(c)), !isalnum(c) || c > 127) << c;
}

TEST(SmtpMail, DotStuffing) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"", ""},
        {".", ".."},
        {"..", "..."},
        {".x", "..x"},
        {"a\r\n.\r\nb", "a\r\n..\r\nb"},
        {"a\r\n..\r\n.x\r\n", "a\r\n...\r\n..x\r\n"},
        {"end\r\n.", "end\r\n.."},
        {"a\n.\nb", "a\r\n..\r\nb"},        // bare LF
        {"a\r.\rb", "a\r\n..\r\nb"},        // bare CR
        {"a\r\r\n\n.", "a\r\n\r\n\r\n.."},  // CR, CR LF, LF
        {"x.y\r\n .z", "x.y\r\n .z"},       // a dot not at a line's start
    };
    // A dot at the start of any line gets a second dot, and bare CR or LF become CR LF first, so a
    // lone "." in the body cannot end the DATA transfer.
    for (const auto& c : cases)
        EXPECT_EQ(DotStuff(c.in), c.out) << c.in;
}

TEST(SmtpMail, BodyEncodings) {
    // 8bit: ANSI text with transparency.
    TMailBody body = EncodeMailBody(L"Gr\u00fc\u00dfe\n.\nEnde", false);
    EXPECT_EQ(body.charset, "iso-8859-1");
    EXPECT_EQ(body.encoding, "8bit");
    EXPECT_EQ(body.text,
              "Gr\xfc\xdf"
              "e\r\n..\r\nEnde");

    // UTF-8: Base64 in lines of 76, decoding to the UTF-8 text.
    std::wstring text;
    // Each repeat is 2 + 3 + 1 = 6 UTF-8 octets, so 1800 octets make 2400 Base64 characters: 31
    // lines of 76 and a last line of 44.
    for (int i = 0; i < 300; ++i)
        text += L"\u00e9\u65e5x";
    body = EncodeMailBody(text, true);
    EXPECT_EQ(body.charset, "utf-8");
    EXPECT_EQ(body.encoding, "base64");
    std::string joined;
    size_t pos = 0;
    while (pos < body.text.size()) {
        size_t end = body.text.find("\r\n", pos);
        if (end == std::string::npos)
            end = body.text.size();
        const size_t len = end - pos;
        EXPECT_LE(len, 76u);
        if (end != body.text.size()) {
            // Every line before the last is full.
            EXPECT_EQ(len, 76u);
        }
        joined.append(body.text, pos, len);
        pos = end + 2;
    }
    EXPECT_EQ(Decode(joined), EncodeUtf8(text));

    // 8bit lines of 998 octets stay; one over (counting an added dot) goes as Base64.
    const struct {
        std::wstring text;
        const char* encoding;
    } lengths[] = {
        {std::wstring(998, L'a'), "8bit"},
        {std::wstring(999, L'a'), "base64"},
        {L"." + std::wstring(996, L'a'), "8bit"},  // 998 with the added dot
        {L"." + std::wstring(997, L'a'), "base64"},
        {L"x\r\n" + std::wstring(998, L'b') + L"\r\ny", "8bit"},
        {L"x\n" + std::wstring(1200, L'b'), "base64"},
    };
    for (const auto& l : lengths) {
        body = EncodeMailBody(l.text, false);
        EXPECT_EQ(body.encoding, std::string(l.encoding)) << l.text.size();
        if (body.encoding == "base64") {
            std::string flat = body.text;
            for (size_t at; (at = flat.find("\r\n")) != std::string::npos;)
                flat.erase(at, 2);
            // The Base64 form carries the ANSI text as given, a bare LF included.
            EXPECT_EQ(Decode(flat), WideToAnsi(l.text));
        }
    }
}

TEST(SmtpMail, HeaderLines) {
    TMailHeader header{"<to@example.org>",   "Me <me@example.org>",    "<r@example.org>",
                       "=?ISO-8859-1?Q?s?=", "7 Dec 2026 09:05:03 UT", "<0123456789abcdef@zunExcept>"};
    // The body text is passed through after the part header, followed by CR LF.
    const std::string text = MailHeaderText(header, {"iso-8859-1", "8bit", "body"});
    const std::string expected = std::string(
                                     "To: <to@example.org>\r\n"
                                     "From: Me <me@example.org>\r\n"
                                     "Reply-To: <r@example.org>\r\n"
                                     "Subject: =?ISO-8859-1?Q?s?=\r\n"
                                     "Date: 7 Dec 2026 09:05:03 UT\r\n"
                                     "Message-ID: <0123456789abcdef@zunExcept>\r\n"
                                     "MIME-Version: 1.0\r\n"
                                     "Content-Type: multipart/mixed; boundary=\"") +
                                 CBoundary +
                                 "\"\r\n"
                                 "\r\n"
                                 "This is a multi-part message in MIME format.\r\n"
                                 "\r\n"
                                 "--" +
                                 CBoundary +
                                 "\r\n"
                                 "Content-Type: text/plain; charset=\"iso-8859-1\"\r\n"
                                 "Content-Transfer-Encoding: 8bit\r\n"
                                 "\r\n"
                                 "body\r\n";
    EXPECT_EQ(text, expected);
    // The closing delimiter is the boundary with "--" on both sides.
    EXPECT_EQ(FinalBoundaryLine(), std::string("--") + CBoundary + "--\r\n");
}

TEST(SmtpMail, DateAndMessageId) {
    const struct {
        WORD year, month, day, hour, minute, second;
        const char* expected;
    } dates[] = {
        {2026, 12, 7, 9, 5, 3, "7 Dec 2026 09:05:03 UT"},
        {2027, 1, 31, 23, 59, 59, "31 Jan 2027 23:59:59 UT"},
        {2000, 6, 1, 0, 0, 0, "1 Jun 2000 00:00:00 UT"},
    };
    for (const auto& d : dates) {
        SYSTEMTIME st{};
        st.wYear = d.year, st.wMonth = d.month, st.wDay = d.day;
        st.wHour = d.hour, st.wMinute = d.minute, st.wSecond = d.second;
        // The day has no leading zero, the time is zero-padded and the zone is written "UT".
        EXPECT_EQ(GetDateTimeStr(st), d.expected);
    }
    // FILETIME lists the low part first, so {0x89abcdef, 0x01234567} prints the high part then the
    // low part as 16 lower-case hex digits: "0123456789abcdef".
    EXPECT_EQ(GetMessageId(FILETIME{0x89abcdef, 0x01234567}), "<0123456789abcdef@zunExcept>");
    EXPECT_EQ(GetMessageId(FILETIME{0, 0}), "<0000000000000000@zunExcept>");
    EXPECT_EQ(GetMessageId(FILETIME{0xffffffff, 0xffffffff}), "<ffffffffffffffff@zunExcept>");
}

TEST(SmtpMail, AttachmentNames) {
    const struct {
        const wchar_t* name;
        bool utf8;
        const char* expected;
    } cases[] = {
        {L"report.txt", false, "report.txt"},
        {L"Gr\u00fc\u00dfe.txt", false,
         "Gr\xfc\xdf"
         "e.txt"},
        {L"a\"b.txt", false, "=?UTF-8?B?YSJiLnR4dA==?="},
        {L"a\r\nX: y", false, "=?UTF-8?B?YQ0KWDogeQ==?="},
        {L"tab\there", false, "=?UTF-8?B?dGFiCWhlcmU=?="},
        {L"report.txt", true, "=?UTF-8?B?cmVwb3J0LnR4dA==?="},
    };
    // A name in the code page stays ANSI. A quote, CR, LF or tab makes it a UTF-8 B word, and the
    // utf8 flag forces that form for every name.
    for (const auto& c : cases)
        EXPECT_EQ(AttachNameWord(c.name, c.utf8), c.expected);
    // The part header: a plain name quoted as it is; any other as B words in the type's name and the extended form
    // in the file name, each on lines of its own.
    const std::string partStart = std::string("--") + CBoundary + "\r\n";
    const struct {
        const wchar_t* name;
        bool utf8;
        std::string expected;
    } parts[] = {
        {L"r.txt", false,
         "Content-Type: text/plain; name=\"r.txt\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"r.txt\"\r\n\r\n"},
        {L"\u65e5.txt", true,
         "Content-Type: text/plain;\r\n name=\"=?UTF-8?B?5pelLnR4dA==?=\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment;\r\n filename*=UTF-8''%E6%97%A5.txt\r\n\r\n"},
        {L"a\\\"b", false,
         "Content-Type: text/plain;\r\n name=\"=?UTF-8?B?YVwiYg==?=\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment;\r\n filename*=UTF-8''a%5C%22b\r\n\r\n"},
    };
    for (const auto& p : parts)
        EXPECT_EQ(AttachPartHeader("text/plain", p.name, p.utf8), partStart + p.expected);
    // A plain name too long for one line goes encoded, folded.
    const std::string longPart = AttachPartHeader("text/plain", std::wstring(1000, L'n'), false);
    EXPECT_NE(longPart.find("filename*0*=UTF-8''nnn"), std::string::npos);
    for (size_t pos = 0, end; (end = longPart.find("\r\n", pos)) != std::string::npos; pos = end + 2)
        EXPECT_LE(end - pos, CMaxWordLine) << longPart.substr(pos, end - pos);
    // A full piece is 340 characters of Base64.
    EXPECT_EQ(Base64Lines(std::string(CAttachPiece, 'x'), 0).size(), 340u);
}

// Port 0 picks a default. SSL gives 465, TLS with credentials gives 587, and anything else gives
// 25. A given port is kept as it is.
TEST(SmtpSession, DefaultPorts) {
    const struct {
        uint16_t port;
        bool ssl, tls, credentials;
        uint16_t expected;
    } cases[] = {
        {0, true, false, false, 465},   {0, true, true, true, 465},  {0, false, true, false, 25},
        {0, false, true, true, 587},    {0, false, false, true, 25}, {0, false, false, false, 25},
        {2525, true, true, true, 2525},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SmtpPort(c.port, c.ssl, c.tls, c.credentials), c.expected) << c.ssl << c.tls << c.credentials;
}

// The wait for the reply to the final dot: the time-out plus the message at 4 KB/s, never past 10 minutes (the
// peer rows cannot wait that long).
TEST(SmtpSession, FinalReplyWait) {
    const struct {
        uint64_t bytes;
        int timeout;
        uint64_t expected;
    } cases[] = {
        {0, 7, 7000},
        {140 * 1024, 7, 42000},
        {4096 * 593, 7, 600000},
        {4096 * 592, 7, 599000},
        {1000, 7, 7244},
        {8u << 20, 7, 600000},
        {~uint64_t(0), 7, 600000},
        {100 * 1024, 0, 25000},
        {100 * 1024, -3, 25000},
        {0, 900, 900000},
        {1u << 20, 900, 900000},
        {uint64_t(4096) * 595, 5, 600000},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FinalReplyWaitMs(c.bytes, c.timeout), c.expected) << c.bytes << " " << c.timeout;
}

TEST(SmtpSession, BoundBeforeTheLibraryStarts) {
    TUnitTable table{};
    // The table lists zunExceptSmtp before zunExcept, so the SMTP unit's Init runs before the
    // library's.
    table.AddZunExcept();
    int smtp = -1, library = -1;
    for (int i = 0; i < table.count; ++i) {
        if (std::string(table.entries[i].Name) == "zunExceptSmtp")
            smtp = i;
        if (std::string(table.entries[i].Name) == "zunExcept")
            library = i;
    }
    ASSERT_GE(smtp, 0);
    EXPECT_LT(smtp, library);
    // The three hooks are saved and restored around the test so later tests see them as they were.
    const TSmtpOrUploadProc saved = SmtpOrUploadProc;
    const TDecryptPasswordProc savedDecrypt = DecryptPasswordProc;
    const auto savedMx = MxLookupProc;
    SmtpOrUploadProc = nullptr;
    DecryptPasswordProc = nullptr;
    MxLookupProc = nullptr;
    // Init installs the SMTP, password and MX lookup routines into the hooks, and Final clears
    // them to nullptr.
    table.entries[smtp].Init();
    EXPECT_EQ(SmtpOrUploadProc, &SmtpOrUpload);
    EXPECT_EQ(DecryptPasswordProc, &DecryptPassword);
    EXPECT_EQ(MxLookupProc, &MxLookup);
    table.entries[smtp].Final();
    EXPECT_EQ(SmtpOrUploadProc, nullptr);
    EXPECT_EQ(DecryptPasswordProc, nullptr);
    EXPECT_EQ(MxLookupProc, nullptr);
    SmtpOrUploadProc = saved;
    DecryptPasswordProc = savedDecrypt;
    MxLookupProc = savedMx;
    EXPECT_FALSE(IgnoreSmtpCert);  // certificates are checked unless the host program says otherwise
    // The default time-out of 7, in seconds, matching the 7,000 ms base in FinalReplyWaitMs.
    EXPECT_EQ(SmtpTimeout, 7);
}

TEST(SmtpSession, StoredPasswords) {
    // The library copy's settings, stored by the cipher peer with this unit's counters: a long account (its key
    // past 56 bytes), a server name with characters of the ANSI code page ("€" is 0x80 there, not its low byte),
    // the server round alone, both rounds.
    wchar_t exe[MAX_PATH];
    ::GetModuleFileNameW(nullptr, exe, MAX_PATH);
    std::wstring dllPath = exe;
    // Keeps the folder with its trailing backslash. With no backslash, npos + 1 wraps to 0 and
    // only the file name remains.
    dllPath = dllPath.substr(0, dllPath.find_last_of(L'\\') + 1) + L"PasswordDll.dll";
    HMODULE dll = ::LoadLibraryW(dllPath.c_str());
    ASSERT_NE(dll, nullptr);
    using TPasswords = void (*)(wchar_t*, wchar_t*, wchar_t*, int);
    const auto passwords = reinterpret_cast<TPasswords>(::GetProcAddress(dll, "DllPasswords"));
    ASSERT_NE(passwords, nullptr);
    wchar_t smtp[200], http[200], bugTracker[200];
    // Fills three buffers of 200 wchar_t each with the passwords the library copy in that DLL
    // decrypted.
    passwords(smtp, http, bugTracker, 200);
    EXPECT_EQ(std::wstring(smtp), L"P\u00e4ssw\u00f6rt \u2713 long enough for two blocks");
    EXPECT_EQ(std::wstring(http), L"only-the-server");
    EXPECT_EQ(std::wstring(bugTracker), L"x");
    ::FreeLibrary(dll);

    // The same decoder directly: nothing stored, nothing to decipher with, a damaged text.
    EXPECT_EQ(DecryptPassword(L"", L"a", "b"), L"");
    // With neither account nor server the stored text is only Base64-decoded; adding an account
    // changes the result.
    EXPECT_EQ(DecryptPassword(L"cGqhjM5hlGW8zKW=", L"", ""), L"plain text!");
    EXPECT_NE(DecryptPassword(L"cGqhjM5hlGW8zKW=", L"a", ""), L"plain text!");
    // A text that is not Base64 must not throw.
    EXPECT_NO_THROW(DecryptPassword(L"***", L"account", "server"));
}

TEST(SmtpSession, AnsiToGlobalUnicode) {
    EXPECT_EQ(AnsiToGlobalUnicode(""), nullptr);
    // Twelve characters plus the terminator give 26 bytes, and 0xE9 in the code page becomes
    // U+00E9.
    HGLOBAL block = AnsiToGlobalUnicode("proxy:8080 \xe9");
    ASSERT_NE(block, nullptr);
    EXPECT_EQ(GlobalSize(block), 2u * (12 + 1));
    EXPECT_EQ(std::wstring(static_cast<const wchar_t*>(block)), L"proxy:8080 \u00e9");
    EXPECT_EQ(GlobalFlags(block) & GMEM_DISCARDED, 0u);
    GlobalFree(block);
}

// A reply is complete when it ends with CR LF and its last line's fourth character is a blank.
// "250-" lines continue the reply, and a bare LF does not end a line. The three-digit code is not
// checked: "abc \r\n" counts as complete.
TEST(SmtpReply, Completeness) {
    const struct {
        const char* reply;
        bool complete;
    } cases[] = {
        {"", false},
        {"\r\n", false},
        {"220", false},
        {"220 ready", false},  // no CR LF: read on
        {"220 ready\r\n", true},
        {"220\r\n", false},  // no fourth character
        {"22 \r\n", false},  // fourth character is the CR
        {"250-a\r\n", false},
        {"250-a\r\n250-b\r\n", false},
        {"250-a\r\n250-b\r\n250 c\r\n", true},
        {"250-a\r\n250 c", false},
        {"250-a\r\n250\r\n", false},
        {"250 a\r\n250-b\r\n", false},  // the last line decides
        {"250-a\n250 b\r\n", false},    // a bare LF is no line break
        {"abc \r\n", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsReplyComplete(c.reply), c.complete) << c.reply;
    // The code must be a prefix of the reply; an empty code never matches.
    EXPECT_TRUE(ReplyHasCode("250 ok\r\n", "250"));
    EXPECT_FALSE(ReplyHasCode("25", "250"));
    EXPECT_FALSE(ReplyHasCode("251 ok\r\n", "250"));
    EXPECT_FALSE(ReplyHasCode("250 ok\r\n", ""));
    // The first line is taken up to its CR LF, with surrounding blanks trimmed.
    EXPECT_EQ(ReplyFirstLine("  554 go away  \r\n554 more\r\n"), "554 go away");
    EXPECT_EQ(ReplyFirstLine("535 5.7.8 no"), "535 5.7.8 no");
    EXPECT_EQ(ReplyFirstLine(""), "");
}

TEST(SmtpReply, EhloScans) {
    const struct {
        const char* ehlo;
        bool startTls, auth, login;
    } cases[] = {
        {"250-host\r\n250-STARTTLS\r\n250 HELP\r\n", true, false, false},
        {"250-host\r\n250 starttls\r\n", true, false, false},
        {"250-host\r\n250-STARTTLSX\r\n250 HELP\r\n", false, false, false},
        {"250-host\r\n250 STARTTLS", false, false, false},
        {"250-host\r\n250-AUTH PLAIN LOGIN\r\n250 HELP\r\n", false, true, true},
        {"250-host\r\n250-AUTH=LOGIN\r\n250 HELP\r\n", false, true, true},
        {"250-host\r\n250 auth login\r\n", false, true, true},
        {"250-host\r\n250-AUTH PLAIN\r\n250 HELP\r\n", false, true, false},
        {"250-host\r\n250-AUTH PLAIN\r\n250 LOGIN\r\n", false, true, false},  // LOGIN on another line
        {"250-host\r\n250-AUTH LOGINX\r\n250 HELP\r\n", false, true, false},
        {"250-host\r\n250-AUTH CRAM-MD5 LOGIN PLAIN\r\n", false, true, true},
        {"250 AUTH LOGIN\r\n", false, true, false},  // needs a CR LF before it
        {"250-host\r\n250-SIZE 100\r\n250 8BITMIME\r\n", false, false, false},
    };
    // Keywords match in any case and only as whole words ("STARTTLSX" does not count), and
    // STARTTLS must end with CR LF. LOGIN counts only on the AUTH line itself, and only after a CR
    // LF. "250 AUTH LOGIN" as the first line offers AUTH but not LOGIN.
    for (const auto& c : cases) {
        EXPECT_EQ(EhloOffersStartTls(c.ehlo), c.startTls) << c.ehlo;
        EXPECT_EQ(EhloOffersAuth(c.ehlo), c.auth) << c.ehlo;
        EXPECT_EQ(EhloOffersAuthLogin(c.ehlo), c.login) << c.ehlo;
    }
}

}  // namespace
