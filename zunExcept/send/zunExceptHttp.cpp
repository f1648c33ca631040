/*
 * Sends data to a web server through WinHTTP, whose entry points are looked up once per process. A
 * request goes through OpenRequest, which makes the session and connection on first use, then
 * SendRequest with the whole body length, then SendData/SendFile for the body, then
 * ReceiveResponse. ReceiveResponse sorts the status, picks authentication schemes and sets
 * FRetrySend when the same request should be sent again. Get and InternalPost run that sequence in
 * a loop of at most CMaxAttempts tries, opening a new request each time. A failed first send may
 * switch once to the browser's proxy or a discovered one, and every error is stored both in the
 * object and in the process-wide LastHttpErrorNo/LastHttpErrorStr.
 */
#include "zunExcept/send/zunExceptHttp.h"

#include <winhttp.h>
#include <winsock.h>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/send/zunExceptSmtp.h"
#include "zunExcept/send/zunHttpReply.h"
#include "zunExcept/send/zunSendAttach.h"
#include "zunExcept/send/zunSendMailAddr.h"
#include "zunExcept/send/zunSmtpMail.h"
#include "zunExcept/support/zunCrypt.h"
#include "zunExcept/support/zunStrings.h"

std::string ProxyServer;
std::string ProxyBypass;
std::wstring ProxyUserName;
std::wstring ProxyPassword;
// FollowRedirect and EnableRedirection are read on every request of every object: ReceiveResponse
// reads the first and OpenRequest reads the second.
bool FollowRedirect = true;
std::string LastRedirectURL;
bool EnableRedirection = false;
bool RequireAuthenticSsl = true;
// Every call of SetLastErrorNo or SetLastErrorStr on any object copies its error here, so these
// hold whichever object failed or cleared last.
DWORD LastHttpErrorNo = 0;
std::wstring LastHttpErrorStr;
// Post writes this after each upload, also on failure, when it holds whatever body was read, which
// may be empty.
std::string LastHttpPostReply;

namespace {

// Plain pieces are 2048 bytes. Base64 pieces are 1536 bytes, which is a multiple of three, so each
// one encodes to exactly 1536 / 3 * 4 = 2048 characters.
constexpr DWORD CPiece = 2048;
constexpr DWORD CBase64Piece = 1536;
// A file goes out in blocks of this many pieces, one write each: each write costs a call through the library and
// a socket send, which outweighed the 2 KB a piece carries.
constexpr DWORD CPiecesPerBlock = 32;
// Resends after authentication or at the library's request; a peer that keeps asking gets no more.
constexpr int CMaxAttempts = 8;
// The library's waits, in milliseconds: name resolution, connection, each write, and the whole reply of a request
// (counted once from the end of the request, not per read).
constexpr int CResolveTimeout = 30000;
// Passed to WinHttpSetTimeouts once, on the session, so every connection and request of the object
// inherits these waits.
constexpr int CConnectTimeout = 30000;
constexpr int CSendTimeout = 30000;
// Also handed to StartReplyRead as the reply deadline, which is why it is a DWORD rather than an
// int.
constexpr DWORD CReplyTimeout = 30000;
// The schemes that hand the password itself to the server (Basic in Base64, Passport's form): only over TLS.
constexpr DWORD CClearSchemes = WINHTTP_AUTH_SCHEME_BASIC | WINHTTP_AUTH_SCHEME_PASSPORT;

// Every late reply reports this text. It also marks the object through FReplyLate so that
// OpenRequest refuses any later request.
const wchar_t CReplyLateText[] = L"The server's reply did not arrive within 30 seconds.";
const wchar_t CClearAuthText[] =
    L"The server asks for Basic or Passport authentication, which would send the password in the clear: it is "
    L"used only over https.";
// Shown on a 407 from a proxy that AutoConfigProxy discovered, because SendRequest sets proxy
// credentials only when FProxyFound is false.
const wchar_t CFoundProxyAuthText[] =
    L"The proxy found by automatic discovery asks for credentials: they go only to a proxy named in the settings "
    L"or in the user's proxy settings.";
// Set by LogonAllowed when a tracker password exists and FSslFlags is zero.
const wchar_t CClearLogonText[] = L"The tracker log-on sends a password: it goes only over https.";

// The library's entry points, looked up once by name from the system folder's winhttp.dll.
struct TWinHttpApi {
    decltype(&::WinHttpOpen) Open = nullptr;
    decltype(&::WinHttpConnect) Connect = nullptr;
    decltype(&::WinHttpOpenRequest) OpenRequest = nullptr;
    decltype(&::WinHttpAddRequestHeaders) AddRequestHeaders = nullptr;
    decltype(&::WinHttpSendRequest) SendRequest = nullptr;
    decltype(&::WinHttpGetIEProxyConfigForCurrentUser) GetIEProxyConfigForCurrentUser = nullptr;
    decltype(&::WinHttpGetProxyForUrl) GetProxyForUrl = nullptr;
    decltype(&::WinHttpSetOption) SetOption = nullptr;
    decltype(&::WinHttpWriteData) WriteData = nullptr;
    decltype(&::WinHttpReceiveResponse) ReceiveResponse = nullptr;
    decltype(&::WinHttpQueryHeaders) QueryHeaders = nullptr;
    decltype(&::WinHttpQueryAuthSchemes) QueryAuthSchemes = nullptr;
    decltype(&::WinHttpSetCredentials) SetCredentials = nullptr;
    decltype(&::WinHttpQueryDataAvailable) QueryDataAvailable = nullptr;
    decltype(&::WinHttpReadData) ReadData = nullptr;
    decltype(&::WinHttpCloseHandle) CloseHandle = nullptr;
    decltype(&::WinHttpSetTimeouts) SetTimeouts = nullptr;
    // Stays loaded for the life of the process. HttpErrorText reads its message table for WinHTTP
    // error codes.
    HMODULE lib = nullptr;
    // True only when the library loaded and all seventeen entry points were found. Callers check
    // this before using any of them.
    bool bound = false;

    TWinHttpApi() {
        lib = LoadSystemLibrary("winhttp.dll");
        if (!lib)
            return;
        // Stores the looked-up address in the member's own pointer type and reports whether it was
        // found.
        auto bind = [this](auto& entry, const char* name) {
            entry = reinterpret_cast<std::remove_reference_t<decltype(entry)>>(
                reinterpret_cast<void*>(::GetProcAddress(lib, name)));
            return entry != nullptr;
        };
        // Uses bitwise & rather than &&, so every entry is looked up even after one is missing. A
        // single missing entry still leaves bound false.
        bound = bind(Open, "WinHttpOpen") & bind(Connect, "WinHttpConnect") &
                bind(OpenRequest, "WinHttpOpenRequest") & bind(AddRequestHeaders, "WinHttpAddRequestHeaders") &
                bind(SendRequest, "WinHttpSendRequest") &
                bind(GetIEProxyConfigForCurrentUser, "WinHttpGetIEProxyConfigForCurrentUser") &
                bind(GetProxyForUrl, "WinHttpGetProxyForUrl") & bind(SetOption, "WinHttpSetOption") &
                bind(WriteData, "WinHttpWriteData") & bind(ReceiveResponse, "WinHttpReceiveResponse") &
                bind(QueryHeaders, "WinHttpQueryHeaders") & bind(QueryAuthSchemes, "WinHttpQueryAuthSchemes") &
                bind(SetCredentials, "WinHttpSetCredentials") &
                bind(QueryDataAvailable, "WinHttpQueryDataAvailable") & bind(ReadData, "WinHttpReadData") &
                bind(CloseHandle, "WinHttpCloseHandle") & bind(SetTimeouts, "WinHttpSetTimeouts");
    }
};

// A function-local static, built on first use, so the library is loaded and bound exactly once per
// process.
const TWinHttpApi& Api() {
    static const TWinHttpApi api;  // the library stays loaded for the process
    return api;
}

using TShellExecuteA = HINSTANCE(WINAPI*)(HWND, LPCSTR, LPCSTR, LPCSTR, LPCSTR, INT);

// shell32 is loaded and ShellExecuteA looked up once. The result is null when either fails, and
// ReceiveResponse then opens no browser.
TShellExecuteA ShellExecuteProc() {
    static const TShellExecuteA proc = [] {
        HMODULE shell = LoadSystemLibrary("shell32.dll");
        return shell ? reinterpret_cast<TShellExecuteA>(reinterpret_cast<void*>(::GetProcAddress(shell, "ShellExecuteA")))
                     : nullptr;
    }();
    return proc;
}

// The certificate and secure-channel failures: none of them is a reason to look for a proxy.
bool IsSecureError(DWORD error) {
    switch (error) {
        case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID:
        case ERROR_WINHTTP_SECURE_CERT_CN_INVALID:
        case ERROR_WINHTTP_SECURE_INVALID_CA:
        case ERROR_WINHTTP_SECURE_CERT_REV_FAILED:
        case ERROR_WINHTTP_SECURE_CHANNEL_ERROR:
        case ERROR_WINHTTP_SECURE_INVALID_CERT:
        case ERROR_WINHTTP_SECURE_CERT_REVOKED:
        case ERROR_WINHTTP_SECURE_FAILURE:
        case ERROR_WINHTTP_SECURE_CERT_WRONG_USAGE:
        case ERROR_WINHTTP_SECURE_FAILURE_PROXY:
            return true;
        default:
            return false;
    }
}

// A connection the peer closed after its 401 or 407 answer may still be offered by the library's pool: a
// resend that fails so gets one more try on a fresh connection.
bool IsLostConnection(DWORD error) {
    // Connection resets, aborts, WinHTTP connection errors and unreadable server responses all
    // count as a lost connection. Get and InternalPost allow one extra attempt for such a loss,
    // and only after an earlier attempt.
    return error == WSAECONNRESET || error == WSAECONNABORTED || error == ERROR_WINHTTP_CONNECTION_ERROR ||
           error == ERROR_WINHTTP_INVALID_SERVER_RESPONSE;
}

// Only an absolute http or https URL without blanks or control characters goes to the shell.
bool IsWebUrl(const std::string& url) {
    const std::string lower = [&] {
        std::string s = url.substr(0, 8);
        for (char& c : s)
            c = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
        return s;
    }();
    if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0)
        return false;
    // Any byte at or below a space, or DEL, rejects the URL. Bytes from 128 up are not rejected by
    // this test.
    for (const char c : url)
        if (static_cast<unsigned char>(c) <= ' ' || c == 127)
            return false;
    return url.size() > (lower[4] == 's' ? 8u : 7u);
}

// Copies a wide string into a fixed global block that FreeGlobal can release. For "abc" that is (3
// + 1) * 2 = 8 bytes. Null or empty text gives null, which HasProxyName reads as no proxy.
HGLOBAL GlobalCopy(const wchar_t* text) {
    if (!text || !*text)
        return nullptr;
    const size_t bytes = (::lstrlenW(text) + 1) * sizeof(wchar_t);
    HGLOBAL block = ::GlobalAlloc(GMEM_FIXED | GMEM_ZEROINIT, bytes);
    if (block)
        ::CopyMemory(block, text, bytes);
    return block;
}

// Frees the block and nulls the reference, so a second call, as from the destructor after
// AutoConfigProxy, does nothing.
void FreeGlobal(HGLOBAL& block) {
    if (block)
        ::GlobalFree(block);
    block = nullptr;
}

// The library's own errors have their texts in its message table; the others come from the system's.
std::wstring HttpErrorText(DWORD error) {
    // Codes in WinHTTP's own range are looked up in the loaded library's message table. A text
    // that fills the whole 512-character buffer is not trusted, and the system text is used
    // instead.
    const HMODULE lib = Api().lib;
    if (lib && error >= WINHTTP_ERROR_BASE && error <= WINHTTP_ERROR_LAST) {
        wchar_t text[512];
        const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS, lib, error, 0,
                                         text, 512, nullptr);
        if (n > 0 && n < 512)
            return std::wstring(text, n);
    }
    return ErrorCodeToStrW(error);
}

}  // namespace

DWORD ChooseAuthScheme(DWORD supportedSchemes, bool secure) {
    // Over plain http, Basic and Passport are masked out first. For example, supported = Basic |
    // NTLM gives NTLM, while Basic alone gives 0.
    if (!secure)
        supportedSchemes &= ~CClearSchemes;
    // The order of the list is the order of preference, so Negotiate wins whenever the server
    // offers it.
    for (const DWORD scheme : {WINHTTP_AUTH_SCHEME_NEGOTIATE, WINHTTP_AUTH_SCHEME_NTLM, WINHTTP_AUTH_SCHEME_PASSPORT,
                               WINHTTP_AUTH_SCHEME_DIGEST, WINHTTP_AUTH_SCHEME_BASIC})
        if (supportedSchemes & scheme)
            return scheme;
    return 0;
}

TWinHttp::TWinHttp(const std::string& url, bool ssl, uint16_t port, bool ignoreRedirect,
                   const std::wstring& httpAuthUser, const std::wstring& httpAuthPassword,
                   const std::wstring& bugTrackerUser, const std::wstring& bugTrackerPassword,
                   const std::string& proxyServer, const std::string& proxyBypass, const std::wstring& proxyUser,
                   const std::wstring& proxyPassword, IZESettings* settings, IProgressAlert* pa)
    : FSslFlags(ssl ? WINHTTP_FLAG_SECURE : 0),
      FPort(port),
      FIgnoreRedirect(ignoreRedirect),
      FBugTrackerUser(bugTrackerUser),
      FBugTrackerPassword(bugTrackerPassword),
      FHttpAuthUser(httpAuthUser),
      FHttpAuthPassword(httpAuthPassword),
      FProxyUser(proxyUser),
      FProxyPassword(proxyPassword),
      FPA(pa),
      FSettings(settings) {
    const THttpUrl split = SplitHttpUrl(url);
    if (split.https)
        FSslFlags = WINHTTP_FLAG_SECURE;
    FServer = split.server;
    FUrl = split.url;
    // Without a caller's alert a private one is made, with a single area of 1000 steps, the same
    // range that SendFile's progress values use.
    if (!FPA) {
        FPA = NewProgressAlert(L"", nullptr, nullptr);
        FPA->AddArea(L"", 1000);
    }
    // Loads and binds WinHTTP now, so a missing library is known before the first Connect.
    Api();
    // A non-null proxy block makes Connect open the session with a named proxy, and makes
    // OpenRequest set that proxy on every request.
    FProxyInfo.lpszProxy = AnsiToGlobalUnicode(proxyServer);
    FProxyInfo.lpszProxyBypass = AnsiToGlobalUnicode(proxyBypass);
}

TWinHttp::~TWinHttp() {
    try {
        const TWinHttpApi& api = Api();
        // Handles are closed from the request up to the session, each child before its parent, and
        // only while the entry points are bound.
        for (void** handle : {&FRequest, &FConnect, &FSession}) {
            if (*handle && api.bound)
                api.CloseHandle(*handle);
            *handle = nullptr;
        }
        FreeGlobal(FProxyInfo.lpszProxy);
        FreeGlobal(FProxyInfo.lpszProxyBypass);
        if (FPA)
            FPA->Close();
    } catch (...) {
    }
}

void TWinHttp::SetLastErrorNo() {
    SetLastErrorNo(::GetLastError());
}

void TWinHttp::SetLastErrorNo(DWORD error) {
    FLastErrorNo = error;
    // A zero code clears the text. Any other code gets its message with surrounding blanks
    // trimmed.
    FLastErrorStr = error ? RetTrimStr(HttpErrorText(error)) : std::wstring();
    LastHttpErrorNo = FLastErrorNo;
    LastHttpErrorStr = FLastErrorStr;
}

void TWinHttp::SetLastErrorStr(const std::wstring& text) {
    // A non-empty text sets the number to 0xFFFFFFFF. This matches none of the codes that
    // IsLostConnection tests, so a text-only error never earns a resend.
    FLastErrorNo = text.empty() ? 0 : 0xFFFFFFFF;
    FLastErrorStr = text;
    LastHttpErrorNo = FLastErrorNo;
    LastHttpErrorStr = FLastErrorStr;
}

void TWinHttp::SetProgress(int32_t position) {
    if (FPA)
        FPA->SetPosition(position);
}

bool TWinHttp::Connect() {
    // An existing connection is reused. Each object talks to one server and port for its whole
    // life.
    if (FConnect)
        return true;
    const TWinHttpApi& api = Api();
    if (!api.bound) {
        SetLastErrorNo(ERROR_MOD_NOT_FOUND);
        return false;
    }
    if (!FSession) {
        // A proxy given by name serves the session too (option 38 on each request is not honoured everywhere).
        const auto* proxy = static_cast<const wchar_t*>(FProxyInfo.lpszProxy);
        const auto* bypass = static_cast<const wchar_t*>(FProxyInfo.lpszProxyBypass);
        FSession = api.Open(L"zunExcept/4.0", proxy ? WINHTTP_ACCESS_TYPE_NAMED_PROXY : WINHTTP_ACCESS_TYPE_DEFAULT_PROXY,
                            proxy ? proxy : WINHTTP_NO_PROXY_NAME, proxy && bypass ? bypass : WINHTTP_NO_PROXY_BYPASS,
                            0);
        if (!FSession) {
            SetLastErrorNo();
            return false;
        }
        // The timeouts are set on the session once, right after it is opened, before any
        // connection is made from it.
        api.SetTimeouts(FSession, CResolveTimeout, CConnectTimeout, CSendTimeout, static_cast<int>(CReplyTimeout));
    }
    // FServer is the host name taken from the URL in the constructor. FPort is used exactly as
    // given.
    FConnect = api.Connect(FSession, AnsiToWide(FServer).c_str(), static_cast<INTERNET_PORT>(FPort), 0);
    if (!FConnect) {
        SetLastErrorNo();
        return false;
    }
    return true;
}

bool TWinHttp::OpenRequest(const std::string& url, const std::wstring& verb) {
    try {
        // A server that let one reply run late gets no further request from this object.
        if (FReplyLate) {
            SetLastErrorStr(CReplyLateText);
            return false;
        }
        if (!Connect())
            return false;
        const TWinHttpApi& api = Api();
        // Only one request lives at a time: the previous handle is closed before each new one.
        // This is also why Get and InternalPost reopen on every attempt.
        if (FRequest)
            api.CloseHandle(FRequest);
        FRequest = api.OpenRequest(FConnect, verb.c_str(), AnsiToWide(url).c_str(), nullptr, WINHTTP_NO_REFERER,
                                   WINHTTP_DEFAULT_ACCEPT_TYPES, FSslFlags);
        if (!FRequest) {
            SetLastErrorNo();
            return false;
        }
        // With certificate checks turned off, WinHTTP ignores unknown authorities, expired dates
        // and name mismatches on this request.
        if (!RequireAuthenticSsl) {
            DWORD flags = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                          SECURITY_FLAG_IGNORE_CERT_CN_INVALID;
            api.SetOption(FRequest, WINHTTP_OPTION_SECURITY_FLAGS, &flags, sizeof(flags));
        }
        // With redirects turned off, a 301, 302 or 303 reaches ReceiveResponse, which records the
        // Location and may open it in the browser.
        if (!EnableRedirection) {
            DWORD feature = WINHTTP_DISABLE_REDIRECTS;
            api.SetOption(FRequest, WINHTTP_OPTION_DISABLE_FEATURE, &feature, sizeof(feature));
        }
        if (HasProxyName())
            api.SetOption(FRequest, WINHTTP_OPTION_PROXY, &FProxyInfo, sizeof(FProxyInfo));
        // A scheme chosen on an earlier 401 is applied again to every new request, so the retried
        // request carries the credentials from the start.
        if (FServerAuthScheme)
            FRetrySend = api.SetCredentials(FRequest, WINHTTP_AUTH_TARGET_SERVER, FServerAuthScheme,
                                            FHttpAuthUser.c_str(), FHttpAuthPassword.c_str(), nullptr) != FALSE;
        return true;
    } catch (...) {
        SetLastErrorNo(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool TWinHttp::AddHeaderData(const std::string& data) {
    if (!FRequest)
        return false;
    // A length of -1 tells WinHTTP that the header text ends at its terminating null. ADD appends
    // the header and does not replace one of the same name.
    if (!Api().AddRequestHeaders(FRequest, AnsiToWide(data).c_str(), static_cast<DWORD>(-1),
                                 WINHTTP_ADDREQ_FLAG_ADD)) {
        SetLastErrorNo();
        return false;
    }
    return true;
}

bool TWinHttp::SendRequest(const std::string& sendData, uint32_t sizeOfAttachments) {
    // Cleared first, so only a failed send in this call, or a 401, 407 or resend request in the
    // following ReceiveResponse, can ask for another attempt.
    FRetrySend = false;
    if (!FRequest)
        return false;
    const TWinHttpApi& api = Api();
    // Proxy credentials go only to a proxy from the settings or the browser's settings, never to
    // one found by discovery.
    if (FProxyAuthScheme && !FProxyFound)
        FRetrySend = api.SetCredentials(FRequest, WINHTTP_AUTH_TARGET_PROXY, FProxyAuthScheme, FProxyUser.c_str(),
                                        FProxyPassword.c_str(), nullptr) != FALSE;
    // The whole length is declared up front: the form fields plus everything that SendBytes and
    // SendFile will write afterwards.
    const DWORD total = static_cast<DWORD>(sendData.size()) + sizeOfAttachments;
    auto send = [&] {
        return api.SendRequest(FRequest, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, total, 0) !=
               FALSE;
    };
    bool ok = send();
    if (!ok) {
        const DWORD error = ::GetLastError();
        // A first failure that is not a TLS or certificate error tries the browser's proxy or a
        // discovered one, once per object, and only when no proxy is named.
        if (!IsSecureError(error) && !FProxyDone && !HasProxyName()) {
            FProxyDone = true;
            ok = AutoConfigProxy() && send();
        }
        if (!ok) {
            // When a proxy was adopted, the resend's own error is reported. Otherwise the first
            // send's error is kept.
            SetLastErrorNo(FProxyDone && HasProxyName() ? ::GetLastError() : error);
            FRetrySend = false;
            return false;
        }
    }
    // The request has now started, and the form fields go out as the first part of the body.
    return sendData.empty() || SendData(sendData);
}

bool TWinHttp::SendData(const std::string& data) {
    return SendBytes(data.data(), data.size());
}

bool TWinHttp::SendBytes(const char* data, size_t size) {
    const TWinHttpApi& api = Api();
    size_t done = 0;
    while (done < size) {
        DWORD written = 0;
        // A write that reports zero bytes counts as failure, so the loop cannot spin without
        // progress.
        if (!FRequest || !api.WriteData(FRequest, data + done, static_cast<DWORD>(size - done), &written) ||
            written == 0) {
            SetLastErrorNo();
            return false;
        }
        done += written;
    }
    return true;
}

bool TWinHttp::AutoConfigProxy() {
    try {
        const TWinHttpApi& api = Api();
        WINHTTP_CURRENT_USER_IE_PROXY_CONFIG ie{};
        // The user's browser settings come first. A static proxy there is copied and used as a
        // named proxy, so it can receive credentials.
        const bool haveIe = api.GetIEProxyConfigForCurrentUser(&ie) != FALSE;
        if (haveIe && ie.lpszProxy && *ie.lpszProxy) {
            FreeGlobal(FProxyInfo.lpszProxy);
            FreeGlobal(FProxyInfo.lpszProxyBypass);
            FProxyInfo.lpszProxy = GlobalCopy(ie.lpszProxy);
            FProxyInfo.lpszProxyBypass = GlobalCopy(ie.lpszProxyBypass);
        } else if (FSession) {
            WINHTTP_AUTOPROXY_OPTIONS options{};
            options.dwFlags = WINHTTP_AUTOPROXY_AUTO_DETECT;
            // Asks both DHCP and DNS for the discovery script. The browser's script address, when
            // set, is tried as well.
            options.dwAutoDetectFlags = WINHTTP_AUTO_DETECT_TYPE_DHCP | WINHTTP_AUTO_DETECT_TYPE_DNS_A;
            if (haveIe && ie.lpszAutoConfigUrl && *ie.lpszAutoConfigUrl) {
                options.dwFlags |= WINHTTP_AUTOPROXY_CONFIG_URL;
                options.lpszAutoConfigUrl = ie.lpszAutoConfigUrl;
            }
            options.fAutoLogonIfChallenged = TRUE;
            // Discovery runs for the full target URL, because the script may choose a different
            // proxy per address.
            const std::wstring url = AnsiToWide((FSslFlags ? "https://" : "http://") + FServer + FUrl);
            WINHTTP_PROXY_INFO found{};
            if (api.GetProxyForUrl(FSession, url.c_str(), &options, &found)) {
                if (found.lpszProxy && *found.lpszProxy) {
                    FreeGlobal(FProxyInfo.lpszProxy);
                    FreeGlobal(FProxyInfo.lpszProxyBypass);
                    // The discovered blocks are taken over rather than copied, and FreeGlobal
                    // releases them later. FProxyFound keeps credentials away from this proxy.
                    FProxyInfo.lpszProxy = found.lpszProxy;
                    FProxyInfo.lpszProxyBypass = found.lpszProxyBypass;
                    FProxyFound = true;
                } else {
                    // Discovery that returned no proxy still hands over blocks, which are freed
                    // here.
                    if (found.lpszProxy)
                        ::GlobalFree(found.lpszProxy);
                    if (found.lpszProxyBypass)
                        ::GlobalFree(found.lpszProxyBypass);
                }
            }
        }
        // The browser's strings are always freed, whether used or not. The proxy taken from them
        // was a copy made by GlobalCopy.
        for (wchar_t* text : {ie.lpszAutoConfigUrl, ie.lpszProxy, ie.lpszProxyBypass})
            if (text)
                ::GlobalFree(text);
        if (!HasProxyName())
            return false;
        // The request that is about to be resent gets the new proxy at once. Later requests get it
        // in OpenRequest.
        if (FRequest)
            api.SetOption(FRequest, WINHTTP_OPTION_PROXY, &FProxyInfo, sizeof(FProxyInfo));
        return true;
    } catch (...) {
        return false;
    }
}

bool TWinHttp::QueryLocation(std::string& location) {
    const TWinHttpApi& api = Api();
    DWORD size = 0;
    // The first call has no buffer and only asks for the size. Any outcome other than
    // ERROR_INSUFFICIENT_BUFFER, or a size of zero or above 64 KB, means there is no usable
    // Location.
    api.QueryHeaders(FRequest, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                     WINHTTP_NO_HEADER_INDEX);
    if (::GetLastError() != ERROR_INSUFFICIENT_BUFFER || size == 0 || size > 65536)
        return false;
    // One character of slack above the reported byte count, which the second call then replaces
    // with its exact length.
    std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
    if (!api.QueryHeaders(FRequest, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, text.data(), &size,
                          WINHTTP_NO_HEADER_INDEX))
        return false;
    text.resize(size / sizeof(wchar_t));
    location = WideToAnsi(text);
    return true;
}

bool TWinHttp::ReceiveResponse(std::string& reply) {
    reply.clear();
    try {
        const TWinHttpApi& api = Api();
        if (!FRequest) {
            SetLastErrorNo(ERROR_INVALID_HANDLE);
            return false;
        }
        const TWinHttpReadCalls calls{api.ReceiveResponse, api.QueryDataAvailable, api.ReadData, api.CloseHandle};
        // Reads the status and body under one deadline and keeps at most CMaxHttpReply bytes. Its
        // result says whether it finished, whether a response came, and how the body read ended.
        TReplyRead* read = StartReplyRead(calls, FRequest, CReplyTimeout, CMaxHttpReply);
        if (!read) {
            SetLastErrorNo(ERROR_NOT_ENOUGH_MEMORY);
            return false;
        }
        TReplyHolder holder(read);
        // An unfinished read is treated as late.
        if (!read->done) {
            // The reader keeps the request until the library lets its read go: it is no longer this object's.
            holder.Abandon();
            // The handle now belongs to the reader, so the destructor must not close it.
            // FReplyLate stops this object from sending anything more.
            FRequest = nullptr;
            FReplyLate = true;
            FRetrySend = false;
            SetLastErrorStr(CReplyLateText);
            return false;
        }
        if (!read->received) {
            const DWORD error = read->error;
            // A resend request from WinHTTP is honoured only while no server or proxy scheme is
            // set. After authentication, retries are driven by the 401 and 407 handling instead.
            FRetrySend = !FServerAuthScheme && !FProxyAuthScheme && error == ERROR_WINHTTP_RESEND_REQUEST;
            if (error == ERROR_WINHTTP_TIMEOUT) {
                FReplyLate = true;
                SetLastErrorStr(CReplyLateText);
            } else {
                SetLastErrorNo(error);
            }
            return false;
        }
        // Only this response may ask for another attempt.
        FRetrySend = false;
        DWORD status = 0;
        DWORD size = sizeof(status);
        if (!api.QueryHeaders(FRequest, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                              WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
            SetLastErrorNo();
            return false;
        }
        bool result = false;
        // Every status other than 200 and 301 to 303 fails with this text, unless the 401 or 407
        // branch replaces it.
        std::wstring failure = L"HTTP status " + std::to_wstring(status);
        switch (status) {
            case 200:
                // A success after a 401 records that the credentials were accepted. A success with
                // no challenge leaves both flags false.
                FAuthAccepted = FAuthRequested;
                result = true;
                break;
            case 301:
            case 302:
            case 303: {
                std::string location;
                if (QueryLocation(location)) {
                    LastRedirectURL = location;
                    // A target that IsWebUrl rejects, or a redirect that this object or the
                    // process setting ignores, is only recorded in LastRedirectURL.
                    if (FollowRedirect && !FIgnoreRedirect && IsWebUrl(location))
                        if (const TShellExecuteA shellExecute = ShellExecuteProc())
                            shellExecute(nullptr, nullptr, location.c_str(), nullptr, nullptr, SW_SHOWNORMAL);
                }
                FAuthAccepted = FAuthRequested;
                result = true;
                break;
            }
            case 401:
                // The first 401 marks that authentication was asked for. A later one, after
                // credentials went out, marks them refused.
                if (FAuthRequested)
                    FAuthAccepted = false;
                else
                    FAuthRequested = true;
                // The scheme is chosen once per object and only when a user name was given.
                // Without one, the 401 simply fails with its status text.
                if (!FServerAuthDone && !FHttpAuthUser.empty()) {
                    FServerAuthDone = true;
                    DWORD supported = 0, first = 0, target = 0;
                    if (api.QueryAuthSchemes(FRequest, &supported, &first, &target)) {
                        FServerAuthScheme = ChooseAuthScheme(supported, FSslFlags != 0);
                        // A server that offers only Basic or Passport over plain http gets no
                        // credentials, and this text explains the failure.
                        if (!FServerAuthScheme && (supported & CClearSchemes))
                            failure = CClearAuthText;
                    }
                    if (FServerAuthScheme)
                        FRetrySend = api.SetCredentials(FRequest, WINHTTP_AUTH_TARGET_SERVER, FServerAuthScheme,
                                                        FHttpAuthUser.c_str(), FHttpAuthPassword.c_str(),
                                                        nullptr) != FALSE;
                }
                break;
            case 407:
                // Proxy credentials are tried once per object and only when a proxy user is set.
                if (!FProxyAuthDone && !FProxyUser.empty()) {
                    FProxyAuthDone = true;
                    DWORD supported = 0, first = 0, target = 0;
                    if (FProxyFound)
                        failure = CFoundProxyAuthText;
                    // A proxy is reached without TLS: a named one gets any scheme, as the settings chose it.
                    else if (api.QueryAuthSchemes(FRequest, &supported, &first, &target))
                        FProxyAuthScheme = ChooseAuthScheme(supported, true);
                    // A resend is asked for only when a scheme was chosen. SendRequest then
                    // applies the credentials to the next request.
                    FRetrySend = FProxyAuthScheme != 0;
                }
                break;
            default:
                break;
        }
        if (!result)
            SetLastErrorStr(failure);
        // The body was read whatever the status: a tracker's fault text travels in it.
        if (read->tooLarge) {
            SetLastErrorStr(L"The server's reply is too large.");
            return false;
        }
        if (read->bodyError == ERROR_WINHTTP_TIMEOUT) {
            FReplyLate = true;
            SetLastErrorStr(CReplyLateText);
            return false;
        }
        // On a failing status the decoded body is still handed back, while the result stays false.
        reply = DecodeXmlEntities(read->body);
        return result;
    } catch (...) {
        reply.clear();
        SetLastErrorNo(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool TWinHttp::LogonAllowed() {
    // No tracker password, or a TLS connection, lets the log-on go ahead.
    if (FBugTrackerPassword.empty() || FSslFlags)
        return true;
    SetLastErrorStr(CClearLogonText);
    return false;
}

std::string TWinHttp::Get(const std::string& url) {
    std::string reply;
    bool lostOnce = false;
    for (int attempt = 0; attempt < CMaxAttempts; ++attempt) {
        // Each attempt opens a new GET with no body.
        const bool sent = OpenRequest(url, L"GET") && SendRequest({}, 0);
        if (sent && ReceiveResponse(reply))
            return reply;
        // Another try follows when the failed send or reply asked for one. It also follows once
        // for a lost connection, but not on the first attempt: for example, a 401 leads to a
        // resend, that resend fails with a connection reset, and one more attempt follows.
        if (!(sent && FRetrySend) && !(attempt > 0 && !lostOnce && IsLostConnection(FLastErrorNo)))
            break;
        // Becomes true after a try that was spent on a lost connection, so only one such extra try
        // is made.
        lostOnce = lostOnce || !FRetrySend;
    }
    return {};
}

bool TWinHttp::SendFile(HANDLE fileHandle, uint32_t fileSize, bool base64) {
    try {
        // Rewinds, so a resend after a 401 or 407 sends the file again from its first byte.
        if (::SetFilePointer(fileHandle, 0, nullptr, FILE_BEGIN) == INVALID_SET_FILE_POINTER)
            return false;
        // Pieces of a multiple of three bytes encode to the same text one by one or joined in a block.
        const DWORD piece = base64 ? CBase64Piece : CPiece;
        // Blocks are 65536 bytes plain or 49152 bytes as Base64, and the buffer is never larger
        // than the file.
        const DWORD block = piece * CPiecesPerBlock;
        std::string buf(fileSize < block ? fileSize : block, '\0');
        uint32_t remaining = fileSize;
        while (remaining > 0) {
            const DWORD want = remaining < block ? remaining : block;
            DWORD read = 0;
            // A short read counts as failure, because the declared body length would then be
            // wrong.
            if (!::ReadFile(fileHandle, buf.data(), want, &read, nullptr) || read != want) {
                SetLastErrorNo();
                return false;
            }
            if (!(base64 ? SendData(Encode(buf.data(), static_cast<int>(read))) : SendBytes(buf.data(), read)))
                return false;
            // The alert steps on by piece, as the block's pieces went.
            for (DWORD done = 0; done < read; done += piece) {
                // For a 5000-byte file the steps are 2048, 2048 and 904 bytes, giving positions
                // 409, 819 and 1000. A size of zero skips the loop, so there is no division by
                // zero.
                remaining -= read - done < piece ? read - done : piece;
                SetProgress(static_cast<int32_t>((static_cast<uint64_t>(fileSize) - remaining) * 1000 / fileSize));
            }
        }
        return true;
    } catch (...) {
        SetLastErrorNo(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool TWinHttp::InternalPost(const std::string& url, const std::wstring& mailFrom,
                            const std::vector<HANDLE>& fileHandles, const std::vector<uint32_t>& fileSizes,
                            const std::vector<std::wstring>& fileSendAs, const std::vector<std::wstring>& fileFields,
                            IZEFields* fields, std::string& reply) {
    try {
        std::string fieldText;
        // The form fields are turned into multipart text once and sent again unchanged on every
        // attempt.
        if (fields) {
            const int32_t count = fields->GetItemCount();
            for (int32_t i = 0; i < count; ++i) {
                const std::wstring name = fields->GetItem(i);
                fieldText += MultipartFieldPart(name, fields->GetContent(name));
            }
        }
        struct TFilePart {
            HANDLE handle;
            uint32_t size;
            std::string header;
        };
        std::vector<TFilePart> parts;
        const std::string closing = MultipartClosing();
        uint64_t fileLength = closing.size();
        // Pairs handles with sizes up to the shorter list. A missing send-as name or field name
        // becomes empty.
        for (size_t i = 0; i < fileHandles.size() && i < fileSizes.size(); ++i) {
            // An invalid or null handle is skipped, so its file adds nothing to the body or to its
            // length.
            if (fileHandles[i] == INVALID_HANDLE_VALUE || !fileHandles[i])
                continue;
            const std::wstring sendAs = i < fileSendAs.size() ? fileSendAs[i] : std::wstring();
            const std::wstring field = i < fileFields.size() ? fileFields[i] : std::wstring();
            parts.push_back({fileHandles[i], fileSizes[i], MultipartFilePart(UnicodeToAnsi(field),
                                                                              UnicodeToAnsi(sendAs))});
            // The length counts each part's header plus the file size exactly, because SendFile
            // writes the raw bytes.
            fileLength += parts.back().header.size() + fileSizes[i];
        }
        // WinHttpSendRequest takes a 32-bit total length, so a larger body is refused before
        // anything is sent.
        if (fileLength + fieldText.size() > 0xFFFFFFFFull) {
            SetLastErrorNo(ERROR_FILE_TOO_LARGE);
            return false;
        }
        const std::string from = mailFrom.empty() ? std::string() : FormatMailAddr(mailFrom, false);
        // Each attempt on a request of its own: a peer that answered 401 or 407 may have closed the connection.
        auto open = [&] {
            return OpenRequest(url, L"POST") &&
                   AddHeaderData(std::string("Content-Type: multipart/form-data; boundary=") + CBoundary) &&
                   (from.empty() || AddHeaderData("From: " + from));
        };
        // The progress area and position at the start are put back before every attempt, so a
        // resend moves the bar from the same point again.
        const int32_t area = FPA->GetCurrentArea();
        const int32_t position = FPA->GetPosition();
        bool lostOnce = false;
        for (int attempt = 0; attempt < CMaxAttempts; ++attempt) {
            FPA->SetCurrentArea(area);
            FPA->SetPosition(position);
            if (!open())
                return false;
            // The declared total includes the closing boundary, which is sent last, after the
            // files.
            bool ok = SendRequest(fieldText, static_cast<uint32_t>(fileLength));
            for (const TFilePart& part : parts) {
                ok = ok && SendData(part.header) && SendFile(part.handle, part.size, false);
                // The area moves on once per file part, even when an earlier step failed.
                FPA->AreaDone();
            }
            ok = ok && SendData(closing);
            if (ok && ReceiveResponse(reply))
                return true;
            // Uses the same retry rule as Get, except that FRetrySend alone is enough here,
            // because SendRequest clears it whenever the send fails.
            if (!FRetrySend && !(attempt > 0 && !lostOnce && IsLostConnection(FLastErrorNo)))
                break;
            lostOnce = lostOnce || !FRetrySend;
        }
        return false;
    } catch (...) {
        SetLastErrorNo(ERROR_NOT_ENOUGH_MEMORY);
        return false;
    }
}

bool TWinHttp::Post(const std::wstring& mailFrom, IZEFields* fields, const std::vector<std::wstring>& attachFiles,
                    const std::vector<std::wstring>& attachSendAs, const std::vector<std::wstring>& attachFields) {
    std::vector<HANDLE> handles;
    std::vector<uint32_t> sizes;
    int validCount = 0;
    // Opens every attachment, giving handles and sizes in the same order as attachFiles for
    // InternalPost to pair up.
    if (!OpenAttachFiles(FPA.Get(), FSettings.Get(), attachFiles, handles, sizes, validCount, false, false))
        return false;
    FPA->AreaDone();
    std::string reply;
    // The upload always goes to the path taken from the URL in the constructor.
    const bool ok = InternalPost(FUrl, mailFrom, handles, sizes, attachSendAs, attachFields, fields, reply);
    LastHttpPostReply = reply;
    // The files are closed whether or not the upload worked.
    CloseAttachFiles(handles);
    return ok;
}
