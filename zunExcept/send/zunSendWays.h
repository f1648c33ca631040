#pragma once
// The two network ways of the send path that other units bind: SMTP (as its own server through the recipients'
// mail exchangers, or as a client of a configured server) and the HTTP upload (a bug tracker or a custom script).
// Unbound, a way sends nothing and answers false. Bind them once at start-up, before any send runs.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/dialogs/zunNVPrgrAlert.h"

// SMTP: the sender, the recipients, the reply-to address, subject, body, the attachments as prepared for sending
// (full paths, send-as names, field names), the form fields (unused by mail), the server (empty for the
// mail-exchanger mode), the account and password, port, SSL from the start or STARTTLS, the progress alert and the
// settings whose texts label its areas. True when the mail went out.
using TSmtpOrUploadProc = bool (*)(const std::wstring& mailFrom, const std::wstring& rcptTo,
                                   const std::wstring& replyTo, const std::wstring& subject,
                                   const std::wstring& body, const std::vector<std::wstring>& attachFiles,
                                   const std::vector<std::wstring>& attachSendAs,
                                   const std::vector<std::wstring>& attachFields, IZEFields* fields,
                                   const std::string& server, const std::wstring& authUserName,
                                   const std::wstring& authPassword, int32_t port, bool ssl, bool tls,
                                   IProgressAlert* progressAlert, IZESettings* settings);

// The HTTP upload: the settings (server, port, accounts, the tracker's texts), the progress alert, the prepared
// attachments, the form fields, the sender, the report (whose header values it reads) and whether the send is
// hidden. True when exactly the one chosen upload succeeded.
using THttpUploadProc = bool (*)(IZESettings* settings, IProgressAlert* progressAlert,
                                 const std::vector<std::wstring>& attachFiles,
                                 const std::vector<std::wstring>& attachSendAs,
                                 const std::vector<std::wstring>& attachFields, IZEFields* fields,
                                 const std::wstring& mailFrom, const std::wstring& bugReport, bool hidden);

extern TSmtpOrUploadProc SmtpOrUploadProc;
extern THttpUploadProc HttpUploadProc;

// The bound way, or false when none is bound.
bool CallSmtpOrUpload(const std::wstring& mailFrom, const std::wstring& rcptTo, const std::wstring& replyTo,
                      const std::wstring& subject, const std::wstring& body,
                      const std::vector<std::wstring>& attachFiles, const std::vector<std::wstring>& attachSendAs,
                      const std::vector<std::wstring>& attachFields, IZEFields* fields, const std::string& server,
                      const std::wstring& authUserName, const std::wstring& authPassword, int32_t port, bool ssl,
                      bool tls, IProgressAlert* progressAlert, IZESettings* settings);
bool CallHttpUpload(IZESettings* settings, IProgressAlert* progressAlert, const std::vector<std::wstring>& attachFiles,
                    const std::vector<std::wstring>& attachSendAs, const std::vector<std::wstring>& attachFields,
                    IZEFields* fields, const std::wstring& mailFrom, const std::wstring& bugReport, bool hidden);

// The delivery unit: its start sets the process-wide send variables to their initial values; its end unbinds the
// ways, so that nothing sends through a finalised unit.
void ZunSendInit();
void ZunSendDone();

// A library of the system folder loaded by its full path, never through the search order; null when missing.
// Library and entry points stay loaded for the process.
HMODULE LoadSystemLibrary(const char* fileName);
