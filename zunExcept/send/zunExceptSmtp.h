#pragma once
// Mail by SMTP: one session per TSmtp object over one TCP connection, plain or TLS through the system's
// security package (Schannel); the driver SmtpOrUpload behind the send path's SMTP hook. Failures are
// results and FLastErrorStr; nothing raises out of these routines. One object is used by one thread.
#include <windows.h>
#ifndef SECURITY_WIN32
#define SECURITY_WIN32
#endif
#include <schannel.h>
#include <security.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/dialogs/zunNVPrgrAlert.h"

// Process-wide settings of the host program, read at each use (set them before any send).
extern std::wstring SmtpMailFrom;      // sender overriding the caller's
extern std::wstring SmtpReplyTo;       // reply-to address overriding the caller's
extern std::wstring SmtpComputerName;  // name given in EHLO/HELO instead of the computer's
extern int SmtpTimeout;                // seconds for the connection, each reply, and a send that moves no byte
extern bool IgnoreSmtpCert;            // take any server certificate (false: the chain and name are checked)

// The mail exchanger of an address, empty when none is found; filled by the DNS client (null: none found).
extern std::string (*MxLookupProc)(const std::string& mailAddr);

// The port to connect to: the given one, or for 0: 465 with ssl, 587 with tls and credentials, else 25.
uint16_t SmtpPort(uint16_t port, bool ssl, bool tls, bool credentials);

// The peer's slowest reading rate allowed for, and the longest wait for the reply to a message's final dot.
constexpr uint64_t CSmtpFloorRate = 4096;       // bytes per second
constexpr uint64_t CSmtpMaxFinalWait = 600000;  // milliseconds
// Milliseconds of a wait of timeoutSeconds (none for 0 or less).
uint64_t SmtpWaitMs(int timeoutSeconds);
// Milliseconds for the reply to the final dot of a message of messageBytes: the peer may still be reading it when
// the last byte is handed to the socket, so the wait of timeoutSeconds grows by the time the message takes at
// CSmtpFloorRate, up to CSmtpMaxFinalWait in all (a longer plain wait stays as it is).
uint64_t FinalReplyWaitMs(uint64_t messageBytes, int timeoutSeconds);

class TSmtp {
  public:
    // Runs the opening dialogue: connection, greeting, EHLO, STARTTLS, AUTH. FAuthOk tells whether mail may be
    // sent, FLastErrorStr why not.
    TSmtp(const std::string& server,
          uint16_t port,
          bool ssl,
          bool tls,
          const std::wstring& userName,
          const std::wstring& password);
    ~TSmtp();  // ends whatever is still open politely, then frees the transport
    TSmtp(const TSmtp&) = delete;
    TSmtp& operator=(const TSmtp&) = delete;

    bool SendMail(const std::wstring& mailFrom,
                  const std::wstring& rcptTo,
                  const std::wstring& replyTo,
                  const std::wstring& subject,
                  const std::wstring& body);
    bool SendFile(HANDLE fileHandle, DWORD fileSize, const std::wstring& fileName, IProgressAlert* pa);
    bool Finalize();

    static std::string GetDateTimeStr();
    static std::string GetMessageId();

    // Transport (socket and TLS).
    bool StartSsl();
    SECURITY_STATUS InitializeSecurityContext(PCtxtHandle context,
                                              PCtxtHandle newContext,
                                              const wchar_t* target,
                                              DWORD extraFlags,
                                              PSecBufferDesc input);
    // buffered: bytes already at the start of FBuf that belong to the handshake.
    bool ClientHandshakeLoop(bool doInitialRead, DWORD buffered = 0);
    // Gathers text into blocks of CSendBlock bytes (sent when full, and before every reply is read).
    bool Send(const std::string& text);
    bool SendReceive(const std::string& command, const char* code, std::string& reply);
    bool Receive(const char* code, std::string& reply);  // within SmtpTimeout

    std::wstring FServer;
    PSecurityFunctionTableW FSSPI = nullptr;
    SCHANNEL_CRED FSchannelCred{};
    CredHandle FCreds{};
    bool FCredsValid = false;
    uintptr_t FSocket = ~uintptr_t(0);
    CtxtHandle FContext{};
    bool FContextValid = false;
    SecPkgContext_StreamSizes FSizes{};
    DWORD FBufSize = 0;
    char* FBuf = nullptr;
    SecBuffer FExtraData{};
    bool FServerOk = false;
    bool FSslOk = false;
    bool FTlsSupported = false;
    bool FTlsNeeded = false;
    bool FTlsOk = false;
    bool FAuthNeeded = false;
    bool FAuthOk = false;
    bool FFinalNeeded = false;
    bool FFinalDone = false;
    bool FQuitDone = false;
    std::wstring FLastErrorStr;

  private:
    void Open(const std::string& server,
              uint16_t port,
              bool ssl,
              bool tls,
              const std::wstring& userName,
              const std::wstring& password);
    void Destroy();
    void ShutdownTransport();
    bool Connect(const std::string& server, uint16_t port);
    bool StartSslSteps();
    bool CheckServerCert();
    bool Flush();
    bool SendRaw(const char* data, size_t len);
    // The whole reply within waitMs milliseconds.
    bool ReceiveWithin(const char* code, std::string& reply, uint64_t waitMs);
    bool WaitSocket(bool forWrite, DWORD started, uint64_t waitMs);
    bool ReadMore(DWORD& buffered, DWORD started, uint64_t waitMs);
    void KeepExtra(const char* data, DWORD len);
    void Abandon();

    bool wsaStarted_ = false;
    // The connection takes no more bytes: after a failed or refused handshake, a send or a reply that failed or
    // ran out of time, and any failure inside DATA (the message then never gets its final dot).
    bool dead_ = false;
    std::string out_;            // gathered, not yet sent
    uint64_t messageBytes_ = 0;  // of the message since DATA was accepted
};

// Outgoing bytes are sent in blocks of this size.
constexpr size_t CSendBlock = 65536;

// The driver behind the SMTP hook: opens the attachments, sends one mail through server (empty: to each
// recipient's mail exchanger) and closes the progress alert and the files. True when a mail went out.
bool SmtpOrUpload(const std::wstring& mailFrom,
                  const std::wstring& rcptTo,
                  const std::wstring& replyTo,
                  const std::wstring& subject,
                  const std::wstring& body,
                  const std::vector<std::wstring>& attachFiles,
                  const std::vector<std::wstring>& attachSendAs,
                  const std::vector<std::wstring>& attachFields,
                  IZEFields* fields,
                  const std::string& server,
                  const std::wstring& authUserName,
                  const std::wstring& authPassword,
                  int32_t port,
                  bool ssl,
                  bool tls,
                  IProgressAlert* progressAlert,
                  IZESettings* settings);

// A fixed, zero-filled global block holding the text as UTF-16 with its terminating zero; null for an empty
// text. The caller owns the block.
HGLOBAL AnsiToGlobalUnicode(const std::string& text);

// Counter start values of the two decipher rounds of a stored password: under the server name, then under the
// account name. The tool that stores passwords uses the same pair.
constexpr uint32_t CPasswordServerCounter = 0x5A3C96E1;
constexpr uint32_t CPasswordAccountCounter = 0x1D7B4F28;
// A stored password in clear: Base64 of the ANSI text, deciphered under server (when not empty), then under the
// UTF-8 account name (when not empty), read as UTF-8.
std::wstring DecryptPassword(const std::wstring& password, const std::wstring& account, const std::string& server);

// Unit entry: binds SmtpOrUpload to the send path's SMTP hook, DecryptPassword to the settings' reader and
// MxLookup to the mail-exchanger mode.
void InitializeZunExceptSmtp();
void FinalizeZunExceptSmtp();
