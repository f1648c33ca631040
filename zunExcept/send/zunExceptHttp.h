#pragma once
// The HTTP client on the system's WinHTTP library, bound at run time by full path: one session, connection and
// request per TWinHttp object, proxies (given, the browser's, or discovered once), server and proxy
// authentication, redirects, error texts, and the multipart upload of a report. An "https://" address turns TLS
// on; a password goes to a server only over TLS (Basic, Passport, tracker log-ons) and proxy credentials only to
// a named proxy. Each reply has one deadline of 30 s from the end of its request. Failures are results, kept in
// FLastErrorNo/FLastErrorStr and LastHttpErrorNo/LastHttpErrorStr; nothing raises out of these routines. One
// object is used by one thread.
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "zunExcept/core/zunExceptFields.h"
#include "zunExcept/core/zunExceptIntf.h"
#include "zunExcept/dialogs/zunNVPrgrAlert.h"
#include "zunExcept/send/zunHttpText.h"

// Process-wide settings and results of the HTTP ways.
extern std::string ProxyServer;
extern std::string ProxyBypass;
extern std::wstring ProxyUserName;
extern std::wstring ProxyPassword;
extern bool FollowRedirect;        // open a redirect target (http/https only) in the user's browser
extern std::string LastRedirectURL;
extern bool EnableRedirection;     // let the library follow redirects itself
extern bool RequireAuthenticSsl;   // check server certificates (starts true)
extern DWORD LastHttpErrorNo;
extern std::wstring LastHttpErrorStr;
extern std::string LastHttpPostReply;

// Largest reply body kept; the rest is refused.
constexpr size_t CMaxHttpReply = 16u * 1024 * 1024;

// The library's proxy record (WINHTTP_PROXY_INFO): access type, proxy list and bypass list blocks.
struct TWinHttpProxyInfo {
    DWORD dwAccessType;
    HGLOBAL lpszProxy;
    HGLOBAL lpszProxyBypass;
};

class TWinHttp {
  public:
    TWinHttp(const std::string& url, bool ssl, uint16_t port, bool ignoreRedirect, const std::wstring& httpAuthUser,
             const std::wstring& httpAuthPassword, const std::wstring& bugTrackerUser,
             const std::wstring& bugTrackerPassword, const std::string& proxyServer, const std::string& proxyBypass,
             const std::wstring& proxyUser, const std::wstring& proxyPassword, IZESettings* settings,
             IProgressAlert* pa);
    virtual ~TWinHttp();
    TWinHttp(const TWinHttp&) = delete;
    TWinHttp& operator=(const TWinHttp&) = delete;

    bool Connect();
    bool OpenRequest(const std::string& url, const std::wstring& verb);
    bool AddHeaderData(const std::string& data);
    bool SendRequest(const std::string& sendData, uint32_t sizeOfAttachments);
    bool SendData(const std::string& data);
    bool ReceiveResponse(std::string& reply);
    bool AutoConfigProxy();

    // The reply body of a GET of url (empty on failure).
    std::string Get(const std::string& url);
    // The multipart upload to FUrl; the reply goes to LastHttpPostReply.
    bool Post(const std::wstring& mailFrom, IZEFields* fields, const std::vector<std::wstring>& attachFiles,
              const std::vector<std::wstring>& attachSendAs, const std::vector<std::wstring>& attachFields);
    bool InternalPost(const std::string& url, const std::wstring& mailFrom, const std::vector<HANDLE>& fileHandles,
                      const std::vector<uint32_t>& fileSizes, const std::vector<std::wstring>& fileSendAs,
                      const std::vector<std::wstring>& fileFields, IZEFields* fields, std::string& reply);
    // The file from its start in pieces of 2048 bytes (1536 as Base64, each sent as 2048 characters), written in
    // blocks of pieces; the progress steps on after each piece.
    bool SendFile(HANDLE fileHandle, uint32_t fileSize, bool base64);

    void SetLastErrorNo();
    void SetLastErrorStr(const std::wstring& text);
    void SetProgress(int32_t position);
    // A tracker log-on with a password goes only over TLS: on a plain connection false, with the cause as the
    // last error, before anything is sent.
    bool LogonAllowed();

    // The tracker conversations, each in its own unit: one call files the report with its files.
    bool UploadBugToFogBugz(const std::wstring& title, const std::wstring& description, const std::wstring& project,
                            const std::wstring& area, const std::wstring& assignTo, const std::wstring& version,
                            const std::wstring& computer, const std::wstring& email, const std::wstring& crc,
                            IZEFields* fields, const std::vector<std::wstring>& attachFiles,
                            const std::vector<std::wstring>& attachSendAs,
                            const std::vector<std::wstring>& attachFields);
    bool UploadBugToBugZilla(const std::wstring& title, const std::wstring& description, const std::wstring& project,
                             const std::wstring& area, const std::wstring& assignTo, const std::wstring& version,
                             const std::wstring& os, const std::wstring& crc,
                             const std::vector<std::wstring>& attachFiles,
                             const std::vector<std::wstring>& attachSendAs,
                             const std::vector<std::wstring>& attachFields);
    bool UploadBugToMantis(const std::wstring& title, const std::wstring& description, const std::wstring& project,
                           const std::wstring& area, const std::wstring& assignTo, const std::wstring& version,
                           const std::wstring& os, const std::wstring& crc, const std::vector<std::wstring>& attachFiles,
                           const std::vector<std::wstring>& attachSendAs,
                           const std::vector<std::wstring>& attachFields);

    static std::string UnicodeToAnsi(const std::wstring& s) { return HttpUnicodeToAnsi(s); }

    std::string FServer;
    std::string FUrl;
    DWORD FSslFlags = 0;
    DWORD FPort = 0;
    bool FIgnoreRedirect = false;
    std::wstring FBugTrackerUser, FBugTrackerPassword;
    std::wstring FHttpAuthUser, FHttpAuthPassword;
    std::wstring FProxyUser, FProxyPassword;
    void* FSession = nullptr;
    void* FConnect = nullptr;
    void* FRequest = nullptr;
    DWORD FLastErrorNo = 0;
    std::wstring FLastErrorStr;
    bool FProxyDone = false;
    bool FProxyFound = false;  // the proxy came from automatic discovery: it gets no credentials
    bool FReplyLate = false;   // a reply missed its deadline: no further request
    TWinHttpProxyInfo FProxyInfo{3, nullptr, nullptr};
    TIntfPtr<IProgressAlert> FPA;
    TIntfPtr<IZESettings> FSettings;
    bool FRetrySend = false;
    bool FServerAuthDone = false;
    DWORD FServerAuthScheme = 0;
    bool FProxyAuthDone = false;
    DWORD FProxyAuthScheme = 0;
    std::string FScript;
    bool FServerOk = false, FLogonOk = false, FAuthRequested = false, FAuthAccepted = false;
    std::wstring FVersion;
    std::vector<std::wstring> FProjects, FProjectIds, FAreas, FAreaProjects, FCategories, FPriorities, FPriorityIds,
        FSeverities, FSeverityIds, FOss, FPlatforms, FVersions, FVersionProjects, FUsers, FUserIds, FUserProjects;
    bool FSendingFile = false;

  private:
    void SetLastErrorNo(DWORD error);
    bool HasProxyName() const { return FProxyInfo.lpszProxy != nullptr; }
    bool SendBytes(const char* data, size_t size);
    bool QueryLocation(std::string& location);
};

// The first supported scheme of Negotiate, NTLM, Passport, Digest, Basic; 0 for none. Without secure, Passport
// and Basic, which hand over the password itself, are left out.
DWORD ChooseAuthScheme(DWORD supportedSchemes, bool secure);

