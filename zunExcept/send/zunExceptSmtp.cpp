/*
 * Sends crash mail over SMTP with Winsock: TSmtp runs one session, from a non-blocking connect and
 * the greeting through optional implicit SSL or STARTTLS and AUTH LOGIN to MAIL, RCPT, DATA,
 * Base64 attachment parts, the final dot and QUIT. The order SendMail, then any SendFile, then
 * Finalize is required; the flags FFinalNeeded, FFinalDone and FQuitDone record how far a session
 * got so that Finalize and Destroy each end it only once. SmtpOrUpload opens the attachments, then
 * either runs one session against a given server or, with no server, one session per recipient
 * after an MX lookup, keeping the progress areas in step. InitializeZunExceptSmtp publishes the
 * send, password and MX routines through global procedure pointers.
 */
#include "zunExcept/send/zunExceptSmtp.h"

#include <winsock.h>

#include <cstring>

#include "zunExcept/core/zunExceptPacked.h"
#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/send/zunDnsClient.h"
#include "zunExcept/send/zunSendAttach.h"
#include "zunExcept/send/zunSendMailAddr.h"
#include "zunExcept/send/zunSendWays.h"
#include "zunExcept/send/zunSmtpMail.h"
#include "zunExcept/send/zunSmtpReply.h"
#include "zunExcept/settings/zunExceptProps.h"
#include "zunExcept/support/zunCrypt.h"
#include "zunExcept/support/zunStrings.h"

std::wstring SmtpMailFrom;
std::wstring SmtpReplyTo;
std::wstring SmtpComputerName;
// Seconds; applies to the connect and to each reply wait, and a value of 0 or below means no wait
// at all.
int SmtpTimeout = 7;
bool IgnoreSmtpCert = false;
// Stays null until InitializeZunExceptSmtp runs; MailIt then treats an empty server as having no
// MX host.
std::string (*MxLookupProc)(const std::string& mailAddr) = nullptr;

namespace {

// 64 KiB, allocated per connection in Connect and recorded in FBufSize.
constexpr DWORD CTransportBuffer = 65536;

bool NeedsUtf8(const std::wstring& text) {
    return ForceUtf8 || IsTrueUnicodeString(text);
}

// Only the reply's first line is shown, wrapped in parentheses for the error texts.
std::wstring Quoted(const std::string& reply) {
    return L"(" + AnsiToWide(ReplyFirstLine(reply)) + L")";
}

}  // namespace

// An explicit port always wins; otherwise SSL gives 465, TLS with credentials gives 587, and
// everything else, including TLS without credentials, gives 25.
uint16_t SmtpPort(uint16_t port, bool ssl, bool tls, bool credentials) {
    if (port)
        return port;
    return ssl ? 465 : tls && credentials ? 587 : 25;
}

uint64_t SmtpWaitMs(int timeoutSeconds) {
    return timeoutSeconds > 0 ? uint64_t(timeoutSeconds) * 1000 : 0;
}

// The final reply may take longer than a plain reply for large messages: the plain wait plus one
// second per CSmtpFloorRate bytes, capped at CSmtpMaxFinalWait. Bytes equal to 2.5 times the rate
// add 2500 ms. The quotient and remainder are scaled separately so messageBytes * 1000 cannot
// overflow, and the subtraction in the test is done only after plain is known to be below the cap.
uint64_t FinalReplyWaitMs(uint64_t messageBytes, int timeoutSeconds) {
    const uint64_t plain = SmtpWaitMs(timeoutSeconds);
    if (plain >= CSmtpMaxFinalWait)
        return plain;
    const uint64_t reading =
        messageBytes / CSmtpFloorRate * 1000 + messageBytes % CSmtpFloorRate * 1000 / CSmtpFloorRate;
    return reading < CSmtpMaxFinalWait - plain ? plain + reading : CSmtpMaxFinalWait;
}

// All work happens in Open; an exception there leaves FAuthOk false, so SendMail refuses to run on
// a half-opened session.
TSmtp::TSmtp(const std::string& server,
             uint16_t port,
             bool ssl,
             bool tls,
             const std::wstring& userName,
             const std::wstring& password) {
    try {
        Open(server, port, ssl, tls, userName, password);
    } catch (...) {
        FAuthOk = false;
    }
}

// Errors during the shutdown are swallowed because destructors must not throw.
TSmtp::~TSmtp() {
    try {
        Destroy();
    } catch (...) {
    }
}

bool TSmtp::Connect(const std::string& server, uint16_t port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = ::htons(port);
    // A dotted IPv4 address is used as it stands; any other text, and the empty string, goes
    // through gethostbyname, and only a 4-byte IPv4 answer is accepted.
    addr.sin_addr.s_addr = ::inet_addr(server.c_str());
    if (addr.sin_addr.s_addr == INADDR_NONE || server.empty()) {
        const hostent* host = server.empty() ? nullptr : ::gethostbyname(server.c_str());
        if (!host || host->h_addrtype != AF_INET || host->h_length != 4 || !host->h_addr_list ||
            !host->h_addr_list[0]) {
            const int error = ::WSAGetLastError();
            FLastErrorStr = L"Server not found (" + RetTrimStr(ErrorCodeToStrW(static_cast<DWORD>(error))) + L")";
            return false;
        }
        std::memcpy(&addr.sin_addr, host->h_addr_list[0], 4);
    }
    FBuf = static_cast<char*>(::VirtualAlloc(nullptr, CTransportBuffer, MEM_COMMIT, PAGE_READWRITE));
    if (!FBuf)
        return false;
    FBufSize = CTransportBuffer;
    // The connect is started non-blocking and then waited for with select, so an unreachable host
    // costs at most SmtpTimeout seconds instead of the system's own connect timeout.
    u_long mode = 1;
    ::ioctlsocket(FSocket, FIONBIO, &mode);
    ::connect(FSocket, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_SET(FSocket, &writable);
    FD_ZERO(&failed);
    FD_SET(FSocket, &failed);
    timeval limit{SmtpTimeout > 0 ? SmtpTimeout : 0, 0};
    // A refused connection shows in the failure set (and as writable on some stacks, hence the error check).
    int error = 0;
    int errorLen = sizeof(error);
    if (::select(0, nullptr, &writable, &failed, &limit) < 1 || !FD_ISSET(FSocket, &writable) ||
        ::getsockopt(FSocket, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &errorLen) != 0 || error) {
        FLastErrorStr = L"No connection to server";
        return false;
    }
    return true;  // the socket stays non-blocking: every wait is bounded by SmtpTimeout
}

void TSmtp::Open(const std::string& server,
                 uint16_t port,
                 bool ssl,
                 bool tls,
                 const std::wstring& userName,
                 const std::wstring& password) {
    WSADATA data;
    // wsaStarted_ records a successful WSAStartup so Destroy calls WSACleanup only to match it.
    wsaStarted_ = ::WSAStartup(MAKEWORD(1, 1), &data) == 0;
    FServer = AnsiToWide(server);
    if (!wsaStarted_)
        return;
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET)
        return;
    FSocket = s;
    const bool credentials = !userName.empty() || !password.empty();
    port = SmtpPort(port, ssl, tls, credentials);
    if (!Connect(server, port))
        return;
    // Implicit SSL starts before the greeting is read, so the 220 line arrives already encrypted.
    if (ssl && !StartSsl()) {
        FLastErrorStr = L"SSL failed";
        return;
    }
    const std::string name = WideToAnsi(SmtpComputerName.empty() ? CompName() : SmtpComputerName);
    std::string reply;
    // EHLO is tried first and HELO only when EHLO is not answered with 250; reply then holds the
    // answer that EhloOffersStartTls and EhloOffersAuthLogin inspect.
    if (!Receive("220", reply) ||
        (!SendReceive("EHLO " + name, "250", reply) && !SendReceive("HELO " + name, "250", reply))) {
        FLastErrorStr = L"HELO failed " + Quoted(reply);
        return;
    }
    FServerOk = true;
    // STARTTLS is only considered on a plain connection, since an implicit SSL session is already
    // encrypted.
    FTlsSupported = !ssl && EhloOffersStartTls(reply);
    // No mail in the clear when TLS was asked for, and credentials only inside TLS: without STARTTLS on offer
    // the session ends here, before AUTH and MAIL.
    if ((tls || credentials) && !ssl && !FTlsSupported) {
        FLastErrorStr = L"TLS failed";
        return;
    }
    // After STARTTLS the server forgets the earlier EHLO, so the greeting is repeated and its
    // answer, not the first one, decides whether AUTH LOGIN is offered.
    FTlsNeeded = FTlsSupported && (tls || credentials);
    if (FTlsNeeded) {
        if (!SendReceive("STARTTLS", "220", reply) || !StartSsl()) {
            FLastErrorStr = L"TLS failed";
            return;
        }
        if (!SendReceive("EHLO " + name, "250", reply)) {
            const std::string ehloReply = reply;
            if (!SendReceive("HELO " + name, "250", reply)) {
                FLastErrorStr = L"2nd HELO failed " + Quoted(ehloReply);
                return;
            }
        }
    }
    // From here the session may send mail; without AUTH LOGIN on offer, or without credentials, no
    // authentication is tried and FAuthOk stays true.
    FTlsOk = true;
    FAuthOk = true;
    if (!EhloOffersAuthLogin(reply))
        return;
    FAuthNeeded = true;
    if (!credentials)
        return;
    // User name and password are each UTF-8 encoded and passed through Encode; the server must
    // answer 334 twice and then 235.
    if (!SendReceive("AUTH LOGIN", "334", reply) || !SendReceive(Encode(EncodeUtf8(userName)), "334", reply) ||
        !SendReceive(Encode(EncodeUtf8(password)), "235", reply)) {
        FAuthOk = false;
        FLastErrorStr = L"Authentication failed " + Quoted(reply);
    }
}

bool TSmtp::SendMail(const std::wstring& mailFrom,
                     const std::wstring& rcptTo,
                     const std::wstring& replyTo,
                     const std::wstring& subject,
                     const std::wstring& body) {
    // A session whose Open failed or whose authentication was rejected sends nothing.
    if (!FAuthOk)
        return false;
    try {
        std::string reply;
        const std::string sender = FormatMailAddr(mailFrom, false);
        if (sender.empty() || !SendReceive("MAIL FROM:" + sender, "250", reply))
            return false;
        std::wstring list = rcptTo;
        const int count = MailAddrCount(list);
        bool accepted = false;
        // Recipient indexes are 1-based for SubStr; a rejected or unformattable address is
        // skipped, and the message goes on as long as at least one recipient is accepted.
        for (int i = 1; i <= count; ++i) {
            const std::string rcpt = FormatMailAddr(SubStr(list, i, L','), false);
            if (!rcpt.empty() && SendReceive("RCPT TO:" + rcpt, "250", reply))
                accepted = true;
        }
        if (!accepted || !SendReceive("DATA", "354", reply))
            return false;
        // Set once the server has agreed to DATA: from now on the session must end either with the
        // final dot in Finalize or with Abandon.
        FFinalNeeded = true;
        TMailHeader header;
        // The To header shows only the first address of the list, though every address was given
        // in RCPT TO.
        header.to = FormatMailAddr(SubStr(list, 1, L','), true);
        header.from = FormatMailAddr(mailFrom, true);
        header.replyTo = FormatMailAddr(replyTo.empty() ? mailFrom : replyTo, true);
        header.subject = SubjectWord(subject, NeedsUtf8(subject));
        header.date = GetDateTimeStr();
        header.messageId = GetMessageId();
        return Send(MailHeaderText(header, EncodeMailBody(body, NeedsUtf8(body))));
    } catch (...) {
        if (FFinalNeeded)
            Abandon();
        return false;
    }
}

bool TSmtp::SendFile(HANDLE fileHandle, DWORD fileSize, const std::wstring& fileName, IProgressAlert* pa) {
    // Attachments are only valid inside an open DATA phase started by SendMail.
    bool result = FFinalNeeded;
    if (!result)
        return false;
    try {
        ::SetFilePointer(fileHandle, 0, nullptr, FILE_BEGIN);
        if (!Send(AttachPartHeader(WideToAnsi(GetMimeType(fileName)), fileName, NeedsUtf8(fileName))))
            return false;
        char piece[CAttachPiece];
        DWORD sent = 0;
        while (sent < fileSize) {
            // The file is read in pieces of at most CAttachPiece bytes, each encoded on its own
            // and followed by CRLF; a short read ends the message with Abandon.
            const DWORD want = fileSize - sent < CAttachPiece ? fileSize - sent : DWORD(CAttachPiece);
            DWORD got = 0;
            if (!::ReadFile(fileHandle, piece, want, &got, nullptr) || got != want) {
                Abandon();  // the message must not end: the server then discards it
                result = false;
                break;
            }
            if (!Send(Encode(piece, static_cast<int>(got)) + "\r\n")) {
                result = false;
                break;
            }
            sent += got;
            // Progress is per mille of the file: 3000 of 12000 bytes gives 250.
            if (pa)
                pa->SetPosition(static_cast<int32_t>(uint64_t(sent) * 1000 / fileSize));
        }
    } catch (...) {
        Abandon();
        result = false;
    }
    // The attachment's progress area is closed on success and on failure alike.
    if (pa)
        pa->AreaDone();
    return result;
}

bool TSmtp::Finalize() {
    bool result = true;
    try {
        std::string reply;
        // FFinalDone is set before sending, so a failed end is never retried by a later Finalize
        // or by Destroy.
        if (FFinalNeeded && !FFinalDone) {
            FFinalDone = true;
            // After a failure inside DATA the connection is closed already: no boundary and no dot. The server
            // may still be reading the message when its last byte is handed to the socket.
            const std::string end = FinalBoundaryLine() + "\r\n.\r\n";
            // Flush pushes out buffered bytes before the wait, and the wait length is based on all
            // bytes of the message, including the end line.
            result = Send(end) && Flush() &&
                     ReceiveWithin("250", reply, FinalReplyWaitMs(messageBytes_ + end.size(), SmtpTimeout));
        }
        if (FServerOk && !FQuitDone) {
            FQuitDone = true;
            // QUIT is sent whenever the greeting succeeded, even after a failed message, and a
            // failed QUIT also makes the result false.
            result = SendReceive("QUIT", "221", reply) && result;
        }
    } catch (...) {
        result = false;
    }
    return result;
}

void TSmtp::Destroy() {
    std::string reply;
    // A message begun and not ended is dropped with the connection, never ended with a dot.
    if (FFinalNeeded && !FFinalDone)
        Abandon();
    // RSET drops any half-sent transaction before QUIT; a connection marked dead_ is not written
    // to.
    if (FServerOk && !FQuitDone && !dead_) {
        FQuitDone = true;
        SendReceive("RSET", "250", reply);
        SendReceive("QUIT", "221", reply);
    }
    ShutdownTransport();
    if (wsaStarted_)
        ::WSACleanup();
    wsaStarted_ = false;
}

// Uses UTC system time for the mail Date header.
std::string TSmtp::GetDateTimeStr() {
    SYSTEMTIME st;
    ::GetSystemTime(&st);
    return ::GetDateTimeStr(st);
}

// The Message-ID is derived from the current UTC time as a FILETIME.
std::string TSmtp::GetMessageId() {
    SYSTEMTIME st;
    ::GetSystemTime(&st);
    FILETIME ft{};
    ::SystemTimeToFileTime(&st, &ft);
    return ::GetMessageId(ft);
}

namespace {

// The variables of one SmtpOrUpload call that each session works on.
struct TMailJob {
    const std::wstring& mailFrom;
    const std::wstring& replyTo;
    const std::wstring& subject;
    const std::wstring& body;
    const std::vector<std::wstring>& sendAs;
    const std::string& server;
    const std::wstring& authUserName;
    const std::wstring& authPassword;
    uint16_t port;
    bool ssl, tls;
    IProgressAlert* pa;
    std::vector<HANDLE> fileHandles;
    std::vector<uint32_t> fileSizes;
};

void AreaDone(IProgressAlert* pa) {
    if (pa)
        pa->AreaDone();
}

// One session for the given recipients.
bool MailIt(const TMailJob& job, const std::wstring& rcptTo) {
    std::string server = job.server;
    if (server.empty()) {
        // Without a fixed server each recipient's own MX host is looked up, and only then is the
        // lookup's progress area closed.
        server = MxLookupProc ? MxLookupProc(WideToAnsi(rcptTo)) : std::string();
        AreaDone(job.pa);
    }
    TSmtp smtp(server, job.port, job.ssl, job.tls, job.authUserName, job.authPassword);
    AreaDone(job.pa);
    // Sender order: the global SmtpMailFrom, then the caller's address, and finally the recipient
    // itself.
    const std::wstring& sender = !SmtpMailFrom.empty() ? SmtpMailFrom : !job.mailFrom.empty() ? job.mailFrom : rcptTo;
    const std::wstring& replyTo = !SmtpReplyTo.empty() ? SmtpReplyTo : job.replyTo;
    bool ok = smtp.SendMail(sender, rcptTo, replyTo, job.subject, job.body);
    AreaDone(job.pa);
    // Files whose handle failed to open are skipped; an attachment without a matching sendAs entry
    // gets an empty name.
    for (size_t i = 0; ok && i < job.fileHandles.size(); ++i) {
        if (job.fileHandles[i] != INVALID_HANDLE_VALUE)
            ok = smtp.SendFile(job.fileHandles[i], job.fileSizes[i], i < job.sendAs.size() ? job.sendAs[i] : L"",
                               job.pa);
    }
    // Finalize runs even after a failed mail or attachment, so the session is always ended and
    // QUIT sent.
    return smtp.Finalize() && ok;
}

}  // namespace

bool SmtpOrUpload(const std::wstring& mailFrom,
                  const std::wstring& rcptTo,
                  const std::wstring& replyTo,
                  const std::wstring& subject,
                  const std::wstring& body,
                  const std::vector<std::wstring>& attachFiles,
                  const std::vector<std::wstring>& attachSendAs,
                  const std::vector<std::wstring>& /*attachFields*/,
                  IZEFields* /*fields*/,
                  const std::string& server,
                  const std::wstring& authUserName,
                  const std::wstring& authPassword,
                  int32_t port,
                  bool ssl,
                  bool tls,
                  IProgressAlert* progressAlert,
                  IZESettings* settings) {
    TMailJob job{mailFrom,
                 replyTo,
                 subject,
                 body,
                 attachSendAs,
                 server,
                 authUserName,
                 authPassword,
                 static_cast<uint16_t>(port),
                 ssl,
                 tls,
                 progressAlert,
                 {},
                 {}};
    bool result = false;
    try {
        int validFiles = 0;
        // Returns false when the attachments cannot be prepared, and then nothing is sent;
        // validFiles counts the handles that opened.
        if (OpenAttachFiles(progressAlert, settings, attachFiles, job.fileHandles, job.fileSizes, validFiles, true,
                            server.empty())) {
            // Keeps the sizes list as long as the handle list so MailIt can index both with the
            // same i.
            job.fileSizes.resize(job.fileHandles.size());
            // With a fixed server the whole recipient list goes in one session.
            if (!server.empty()) {
                result = MailIt(job, rcptTo);
            } else {
                std::wstring list = rcptTo;
                const int count = MailAddrCount(list);
                // Each recipient's areas: MX lookup, connect, mail, one per open file, finalize. The first set
                // starts behind the preparing area.
                const int32_t setSize = 4 + validFiles;
                // Areas are added for recipients 2 to count only, since the first recipient's
                // areas already exist; an attachment's area weight is its size divided by 16, so
                // 32000 bytes gives 2000.
                for (int k = 1; k < count && progressAlert && settings; ++k) {
                    progressAlert->AddArea(settings->GetMxLookupMsg(), 500);
                    progressAlert->AddArea(settings->GetConnectMsg(), 5000);
                    progressAlert->AddArea(settings->GetSendMailMsg(), 100);
                    for (size_t i = 0; i < job.fileHandles.size(); ++i)
                        if (job.fileHandles[i] != INVALID_HANDLE_VALUE)
                            progressAlert->AddArea(settings->GetSendAttachMsg(), job.fileSizes[i] >> 4);
                    progressAlert->AddArea(settings->GetSendFinalizeMsg(), 1000);
                }
                // Each recipient gets its own session, and the call succeeds when any one of them
                // does.
                for (int k = 1; k <= count; ++k) {
                    if (MailIt(job, SubStr(list, k, L',')))
                        result = true;
                    if (progressAlert && k < count)
                        progressAlert->SetCurrentArea(1 + k * setSize);
                }
            }
        }
    } catch (...) {
        result = false;
    }
    if (progressAlert)
        progressAlert->Close();
    // Files are closed on every path, after the progress window.
    CloseAttachFiles(job.fileHandles);
    return result;
}

void InitializeZunExceptSmtp() {
    SmtpOrUploadProc = &SmtpOrUpload;
    DecryptPasswordProc = &DecryptPassword;
    MxLookupProc = &MxLookup;
}

void FinalizeZunExceptSmtp() {
    // A pointer is cleared only if it still holds this unit's routine, so one installed by other
    // code is left alone.
    if (SmtpOrUploadProc == &SmtpOrUpload)
        SmtpOrUploadProc = nullptr;
    if (DecryptPasswordProc == &DecryptPassword)
        DecryptPasswordProc = nullptr;
    if (MxLookupProc == &MxLookup)
        MxLookupProc = nullptr;
}

std::wstring DecryptPassword(const std::wstring& password, const std::wstring& account, const std::string& server) {
    try {
        // The stored text is decoded, then decrypted with the server name and then with the
        // account, each step only when its key is present; any exception yields an empty password.
        std::string data = Decode(WideToAnsi(password));
        if (!server.empty())
            Decrypt(data, server, CPasswordServerCounter);
        if (!account.empty())
            Decrypt(data, EncodeUtf8(account), CPasswordAccountCounter);
        return DecodeUtf8(data);
    } catch (...) {
        return {};
    }
}

HGLOBAL AnsiToGlobalUnicode(const std::string& text) {
    if (text.empty())
        return nullptr;
    const std::wstring wide = AnsiToWide(text);
    // GPTR gives zero-filled memory, so copying only the characters leaves the extra element as
    // the terminating null; the block is returned to the caller, who must free it with GlobalFree,
    // and empty text gives no block.
    HGLOBAL block = ::GlobalAlloc(GPTR, (wide.size() + 1) * sizeof(wchar_t));
    if (block)
        std::memcpy(block, wide.c_str(), wide.size() * sizeof(wchar_t));
    return block;
}
