// The SMTP session's transport: the socket, the TLS handshake, record encryption and decryption through the
// system's security package, the certificate check and the reply reader.
#include <winsock.h>

#include <cstring>

#include "zunExcept/core/zunExceptTools.h"
#include "zunExcept/send/zunExceptSmtp.h"
#include "zunExcept/send/zunSendWays.h"
#include "zunExcept/send/zunSmtpReply.h"

namespace {

constexpr SECURITY_STATUS CIncomplete = static_cast<SECURITY_STATUS>(0x80090318);
constexpr SECURITY_STATUS CContinue = 0x00090312;
constexpr SECURITY_STATUS CIncompleteCreds = 0x00090320;
constexpr SECURITY_STATUS CContextExpired = 0x00090317;
constexpr SECURITY_STATUS CRenegotiate = 0x00090321;
constexpr SECURITY_STATUS CInternalError = static_cast<SECURITY_STATUS>(0x80090304);
constexpr DWORD CBaseRequest = 0xC11C;
constexpr DWORD CManualCredValidation = 0x80000;
constexpr DWORD CUseSuppliedCreds = 0x80;
constexpr DWORD CMaxStreamBuffer = 1 << 20;  // a context asking for more is refused
constexpr uint64_t CSendRetryMs = 500;

// The security package's function table, bound once for the process (the library stays loaded).
PSecurityFunctionTableW SecurityInterface() {
    static PSecurityFunctionTableW table = [] {
        HMODULE lib = LoadSystemLibrary((::GetVersion() & 0xFF) == 4 ? "security.dll" : "secur32.dll");
        if (!lib)
            return PSecurityFunctionTableW(nullptr);
        const auto init = reinterpret_cast<INIT_SECURITY_INTERFACE_W>(::GetProcAddress(lib, "InitSecurityInterfaceW"));
        return init ? init() : nullptr;
    }();
    return table;
}

// The certificate calls, bound once for the process.
struct TCertApi {
    using TGetChain = BOOL(WINAPI*)(HCERTCHAINENGINE,
                                    PCCERT_CONTEXT,
                                    LPFILETIME,
                                    HCERTSTORE,
                                    PCERT_CHAIN_PARA,
                                    DWORD,
                                    LPVOID,
                                    PCCERT_CHAIN_CONTEXT*);
    using TVerifyPolicy = BOOL(WINAPI*)(LPCSTR,
                                        PCCERT_CHAIN_CONTEXT,
                                        PCERT_CHAIN_POLICY_PARA,
                                        PCERT_CHAIN_POLICY_STATUS);
    using TFreeChain = VOID(WINAPI*)(PCCERT_CHAIN_CONTEXT);
    using TFreeCert = BOOL(WINAPI*)(PCCERT_CONTEXT);
    TGetChain getChain = nullptr;
    TVerifyPolicy verifyPolicy = nullptr;
    TFreeChain freeChain = nullptr;
    TFreeCert freeCert = nullptr;

    TCertApi() {
        HMODULE lib = LoadSystemLibrary("crypt32.dll");
        if (!lib)
            return;
        getChain = reinterpret_cast<TGetChain>(::GetProcAddress(lib, "CertGetCertificateChain"));
        verifyPolicy = reinterpret_cast<TVerifyPolicy>(::GetProcAddress(lib, "CertVerifyCertificateChainPolicy"));
        freeChain = reinterpret_cast<TFreeChain>(::GetProcAddress(lib, "CertFreeCertificateChain"));
        freeCert = reinterpret_cast<TFreeCert>(::GetProcAddress(lib, "CertFreeCertificateContext"));
    }
    bool Usable() const { return getChain && verifyPolicy && freeChain && freeCert; }
};

const TCertApi& CertApi() {
    static const TCertApi api;
    return api;
}

void InitSecBuffers(SecBufferDesc& desc, SecBuffer* buffers, ULONG count) {
    desc.ulVersion = SECBUFFER_VERSION;
    desc.cBuffers = count;
    desc.pBuffers = buffers;
}

SecBuffer MakeBuffer(ULONG type, void* data = nullptr, ULONG size = 0) {
    SecBuffer b;
    b.cbBuffer = size;
    b.BufferType = type;
    b.pvBuffer = data;
    return b;
}

}  // namespace

// The socket is non-blocking from the connect on: a send fails only when the socket takes no byte for SmtpTimeout
// seconds, so a slow link that keeps moving goes on and a peer that stops reading ends the send. A socket can take
// bytes long before select calls it writable (some stacks wait for a third of a large buffer to be free), so the
// send is tried again every CSendRetryMs: each byte the peer reads then counts as movement.
bool TSmtp::SendRaw(const char* data, size_t len) {
    const uint64_t waitMs = SmtpWaitMs(SmtpTimeout);
    DWORD moved = ::GetTickCount();
    bool lastTry = false;
    while (len) {
        const int piece = len > 0x10000 ? 0x10000 : static_cast<int>(len);
        const int sent = ::send(FSocket, data, piece, 0);
        if (sent > 0) {
            data += sent;
            len -= static_cast<size_t>(sent);
            moved = ::GetTickCount();
            lastTry = false;
            continue;
        }
        if (sent == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK || lastTry)
            return false;
        const DWORD idle = ::GetTickCount() - moved;
        const uint64_t left = idle < waitMs ? waitMs - idle : 0;
        lastTry = left <= CSendRetryMs;
        WaitSocket(true, ::GetTickCount(), lastTry ? left : CSendRetryMs);
    }
    return true;
}

// Waits until the socket can be read (or written), at most until waitMs milliseconds after started (once the time
// is up, only a look without waiting).
bool TSmtp::WaitSocket(bool forWrite, DWORD started, uint64_t waitMs) {
    const DWORD elapsed = ::GetTickCount() - started;
    const uint64_t left = elapsed < waitMs ? waitMs - elapsed : 0;
    fd_set set;
    FD_ZERO(&set);
    FD_SET(FSocket, &set);
    timeval wait{static_cast<long>(left / 1000), static_cast<long>(left % 1000 * 1000)};
    return ::select(0, forWrite ? nullptr : &set, forWrite ? &set : nullptr, nullptr, &wait) == 1;
}

// Waits for data and appends what arrives behind the buffered bytes; a full buffer, the end of the waitMs that
// began at started, an error and the server's close are failures.
bool TSmtp::ReadMore(DWORD& buffered, DWORD started, uint64_t waitMs) {
    for (;;) {
        if (buffered >= FBufSize || !WaitSocket(false, started, waitMs))
            return false;
        const int got = ::recv(FSocket, FBuf + buffered, static_cast<int>(FBufSize - buffered), 0);
        if (got > 0) {
            buffered += static_cast<DWORD>(got);
            return true;
        }
        if (got == 0 || ::WSAGetLastError() != WSAEWOULDBLOCK)
            return false;
    }
}

// Nothing more goes out: the socket is closed at once, without a TLS close and without the message's end.
void TSmtp::Abandon() {
    dead_ = true;
    out_.clear();
    if (FSocket != ~uintptr_t(0))
        ::closesocket(FSocket);
    FSocket = ~uintptr_t(0);
}

void TSmtp::KeepExtra(const char* data, DWORD len) {
    if (FExtraData.pvBuffer)
        ::LocalFree(FExtraData.pvBuffer);
    FExtraData = MakeBuffer(SECBUFFER_TOKEN);
    if (!len)
        return;
    void* block = ::LocalAlloc(LMEM_FIXED, len);
    if (!block)
        return;
    std::memcpy(block, data, len);
    FExtraData = MakeBuffer(SECBUFFER_TOKEN, block, len);
}

// A handshake that fails or a server that is refused leaves the connection unusable: nothing more is sent on it.
bool TSmtp::StartSsl() {
    if (dead_ || !Flush())
        return false;
    if (StartSslSteps())
        return true;
    Abandon();
    return false;
}

bool TSmtp::StartSslSteps() {
    FSSPI = SecurityInterface();
    if (!FSSPI || !FSSPI->AcquireCredentialsHandleW || !FSSPI->InitializeSecurityContextW)
        return false;
    FSchannelCred = SCHANNEL_CRED{};
    FSchannelCred.dwVersion = SCHANNEL_CRED_VERSION;
    FSchannelCred.dwFlags = SCH_CRED_NO_DEFAULT_CREDS;
    wchar_t package[] = UNISP_NAME_W;
    TimeStamp expiry;
    FCredsValid = FSSPI->AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, &FSchannelCred,
                                                   nullptr, nullptr, &FCreds, &expiry) == SEC_E_OK;
    if (!FCredsValid)
        return false;
    if (InitializeSecurityContext(nullptr, &FContext, FServer.c_str(), 0, nullptr) != CContinue)
        return false;
    if (!ClientHandshakeLoop(true))
        return false;
    if (FSSPI->QueryContextAttributesW(&FContext, SECPKG_ATTR_STREAM_SIZES, &FSizes) != SEC_E_OK)
        return false;
    const uint64_t size = uint64_t(FSizes.cbHeader) + FSizes.cbMaximumMessage + FSizes.cbTrailer;
    if (!FSizes.cbMaximumMessage || size > CMaxStreamBuffer)
        return false;
    if (!IgnoreSmtpCert && !CheckServerCert())
        return false;
    void* buf = ::VirtualAlloc(nullptr, static_cast<SIZE_T>(size), MEM_COMMIT, PAGE_READWRITE);
    if (!buf)
        return false;
    ::VirtualFree(FBuf, 0, MEM_RELEASE);
    FBuf = static_cast<char*>(buf);
    FBufSize = static_cast<DWORD>(size);
    FSslOk = true;
    return true;
}

// The server's certificate chains to a trusted root without any trust error, and the SSL policy holds for the
// server's name. The security package under Wine accepts any certificate, so both checks are ours.
bool TSmtp::CheckServerCert() {
    const TCertApi& api = CertApi();
    if (!api.Usable() || !FSSPI->QueryContextAttributesW)
        return false;
    PCCERT_CONTEXT cert = nullptr;
    if (FSSPI->QueryContextAttributesW(&FContext, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &cert) != SEC_E_OK || !cert)
        return false;
    bool ok = false;
    LPSTR serverAuth[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
    CERT_CHAIN_PARA chainPara{};
    chainPara.cbSize = sizeof(chainPara);
    chainPara.RequestedUsage.dwType = USAGE_MATCH_TYPE_OR;
    chainPara.RequestedUsage.Usage.cUsageIdentifier = 1;
    chainPara.RequestedUsage.Usage.rgpszUsageIdentifier = serverAuth;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    if (api.getChain(nullptr, cert, nullptr, cert->hCertStore, &chainPara, 0, nullptr, &chain) && chain) {
        if (chain->TrustStatus.dwErrorStatus == CERT_TRUST_NO_ERROR) {
            SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
            ssl.cbSize = sizeof(ssl);
            ssl.dwAuthType = AUTHTYPE_SERVER;
            ssl.pwszServerName = const_cast<wchar_t*>(FServer.c_str());
            CERT_CHAIN_POLICY_PARA policy{};
            policy.cbSize = sizeof(policy);
            policy.pvExtraPolicyPara = &ssl;
            CERT_CHAIN_POLICY_STATUS status{};
            status.cbSize = sizeof(status);
            ok = api.verifyPolicy(CERT_CHAIN_POLICY_SSL, chain, &policy, &status) && status.dwError == 0;
        }
        api.freeChain(chain);
    }
    api.freeCert(cert);
    return ok;
}

SECURITY_STATUS TSmtp::InitializeSecurityContext(PCtxtHandle context,
                                                 PCtxtHandle newContext,
                                                 const wchar_t* target,
                                                 DWORD extraFlags,
                                                 PSecBufferDesc input) {
    DWORD flags = extraFlags | CBaseRequest;
    if (IgnoreSmtpCert)
        flags |= CManualCredValidation;
    SecBuffer out[2] = {MakeBuffer(SECBUFFER_TOKEN), MakeBuffer(SECBUFFER_ALERT)};
    SecBufferDesc outDesc;
    InitSecBuffers(outDesc, out, 2);
    ULONG attrs = 0;
    TimeStamp expiry;
    SECURITY_STATUS status = FSSPI->InitializeSecurityContextW(&FCreds, context, const_cast<wchar_t*>(target), flags, 0,
                                                               0, input, 0, newContext, &outDesc, &attrs, &expiry);
    if ((status >= 0 || status == CIncomplete) && newContext)
        FContextValid = true;
    if (out[0].pvBuffer && out[0].cbBuffer && !SendRaw(static_cast<const char*>(out[0].pvBuffer), out[0].cbBuffer))
        status = CInternalError;
    for (SecBuffer& b : out)
        if (b.pvBuffer)
            FSSPI->FreeContextBuffer(b.pvBuffer);
    return status;
}

bool TSmtp::ClientHandshakeLoop(bool doInitialRead, DWORD buffered) {
    DWORD flags = 0;
    bool readDue = doInitialRead;
    const DWORD started = ::GetTickCount();  // one time-out for the whole handshake
    const uint64_t waitMs = SmtpWaitMs(SmtpTimeout);
    for (;;) {
        if (readDue && !ReadMore(buffered, started, waitMs))
            return false;
        readDue = false;
        SecBuffer in[2] = {MakeBuffer(SECBUFFER_TOKEN, FBuf, buffered), MakeBuffer(SECBUFFER_EMPTY)};
        SecBufferDesc inDesc;
        InitSecBuffers(inDesc, in, 2);
        const SECURITY_STATUS status = InitializeSecurityContext(&FContext, nullptr, nullptr, flags, &inDesc);
        const bool extra = in[1].BufferType == SECBUFFER_EXTRA && in[1].cbBuffer <= buffered;
        if (status == CIncomplete) {
            readDue = true;
        } else if (status == SEC_E_OK) {
            if (extra && in[1].cbBuffer)
                KeepExtra(FBuf + buffered - in[1].cbBuffer, in[1].cbBuffer);
            return true;
        } else if (status == CContinue) {
            if (extra && in[1].cbBuffer) {
                std::memmove(FBuf, FBuf + buffered - in[1].cbBuffer, in[1].cbBuffer);
                buffered = in[1].cbBuffer;
            } else {
                buffered = 0;
            }
            readDue = buffered == 0;
        } else if (status == CIncompleteCreds) {
            flags |= CUseSuppliedCreds;
        } else {
            return false;
        }
    }
}

bool TSmtp::Send(const std::string& text) {
    if (dead_)
        return false;
    if (FFinalNeeded && !FFinalDone)
        messageBytes_ += text.size();
    out_ += text;
    return out_.size() < CSendBlock || Flush();
}

// Sends the gathered bytes in one go: plain as they are, under TLS as records of at most the context's maximum
// message, sealed one behind the other. A failure leaves the connection unusable.
bool TSmtp::Flush() {
    if (dead_)
        return false;
    if (out_.empty())
        return true;
    bool ok = true;
    if (!(FSSPI && FSslOk)) {
        ok = SendRaw(out_.data(), out_.size());
    } else {
        const size_t pieceMax = FSizes.cbMaximumMessage;
        std::string wire;
        wire.reserve(out_.size() + (out_.size() / pieceMax + 1) * (FSizes.cbHeader + FSizes.cbTrailer));
        for (size_t pos = 0; ok && pos < out_.size(); pos += pieceMax) {
            const size_t len = out_.size() - pos < pieceMax ? out_.size() - pos : pieceMax;
            char* data = FBuf + FSizes.cbHeader;
            std::memcpy(data, out_.data() + pos, len);
            SecBuffer buffers[4] = {MakeBuffer(SECBUFFER_STREAM_HEADER, FBuf, FSizes.cbHeader),
                                    MakeBuffer(SECBUFFER_DATA, data, static_cast<ULONG>(len)),
                                    MakeBuffer(SECBUFFER_STREAM_TRAILER, data + len, FSizes.cbTrailer),
                                    MakeBuffer(SECBUFFER_EMPTY)};
            SecBufferDesc desc;
            InitSecBuffers(desc, buffers, 4);
            const uint64_t total = uint64_t(buffers[0].cbBuffer) + buffers[1].cbBuffer + buffers[2].cbBuffer;
            ok = FSSPI->EncryptMessage(&FContext, 0, &desc, 0) == SEC_E_OK;
            const uint64_t sealed = uint64_t(buffers[0].cbBuffer) + buffers[1].cbBuffer + buffers[2].cbBuffer;
            ok = ok && sealed <= total && sealed <= FBufSize;
            if (ok)
                wire.append(FBuf, static_cast<size_t>(sealed));
        }
        ok = ok && SendRaw(wire.data(), wire.size());
    }
    out_.clear();
    if (!ok)
        Abandon();
    return ok;
}

bool TSmtp::SendReceive(const std::string& command, const char* code, std::string& reply) {
    reply.clear();
    return Send(command + "\r\n") && Flush() && Receive(code, reply);
}

bool TSmtp::Receive(const char* code, std::string& reply) {
    return ReceiveWithin(code, reply, SmtpWaitMs(SmtpTimeout));
}

// A close by the server before the reply is complete, a reply over CMaxSmtpReply and a reply not complete within
// waitMs (one time-out for the whole reply) are failures that leave the connection unusable.
bool TSmtp::ReceiveWithin(const char* code, std::string& reply, uint64_t waitMs) {
    reply.clear();
    if (dead_ || !FBuf || FSocket == ~uintptr_t(0))
        return false;
    const auto fail = [this] {
        Abandon();
        return false;
    };
    const DWORD started = ::GetTickCount();
    DWORD buffered = 0;
    bool readDue = true;
    if (FSslOk && FExtraData.pvBuffer && FExtraData.cbBuffer) {
        const DWORD n = FExtraData.cbBuffer <= FBufSize ? FExtraData.cbBuffer : 0;
        std::memcpy(FBuf, FExtraData.pvBuffer, n);
        buffered = n;
        readDue = n == 0;
        KeepExtra(nullptr, 0);
    }
    for (;;) {
        if (readDue && !ReadMore(buffered, started, waitMs))
            return fail();
        readDue = true;
        if (!FSslOk) {
            if (reply.size() + buffered > CMaxSmtpReply)
                return fail();
            reply.append(FBuf, buffered);
            buffered = 0;
            if (IsReplyComplete(reply))
                return ReplyHasCode(reply, code);
            continue;
        }
        SecBuffer buffers[4] = {MakeBuffer(SECBUFFER_DATA, FBuf, buffered), MakeBuffer(SECBUFFER_EMPTY),
                                MakeBuffer(SECBUFFER_EMPTY), MakeBuffer(SECBUFFER_EMPTY)};
        SecBufferDesc desc;
        InitSecBuffers(desc, buffers, 4);
        const SECURITY_STATUS status = FSSPI->DecryptMessage(&FContext, &desc, 0, nullptr);
        if (status == CIncomplete)
            continue;
        if (status != SEC_E_OK && status != CRenegotiate)
            return fail();  // CContextExpired (the server's close) included
        const SecBuffer* extra = nullptr;
        for (const SecBuffer& b : buffers) {
            if (b.BufferType == SECBUFFER_DATA && b.cbBuffer > 0 && b.pvBuffer) {
                if (reply.size() + b.cbBuffer > CMaxSmtpReply)
                    return fail();
                reply.append(static_cast<const char*>(b.pvBuffer), b.cbBuffer);
            } else if (b.BufferType == SECBUFFER_EXTRA && !extra && b.cbBuffer <= buffered) {
                extra = &b;
            }
        }
        const DWORD extraLen = extra ? extra->cbBuffer : 0;
        if (extraLen)
            std::memmove(FBuf, FBuf + buffered - extraLen, extraLen);
        buffered = extraLen;
        if (status == CRenegotiate) {
            if (!ClientHandshakeLoop(false, buffered))
                return fail();
            buffered = 0;
            if (FExtraData.pvBuffer && FExtraData.cbBuffer <= FBufSize) {
                buffered = FExtraData.cbBuffer;
                std::memcpy(FBuf, FExtraData.pvBuffer, buffered);
                KeepExtra(nullptr, 0);
            }
            readDue = buffered == 0;
            continue;
        }
        if (IsReplyComplete(reply)) {
            KeepExtra(FBuf, buffered);  // a following record stays for the next reply
            return ReplyHasCode(reply, code);
        }
        readDue = buffered == 0;
    }
}

void TSmtp::ShutdownTransport() {
    if (FServerOk && !dead_ && FSslOk && FSSPI && FContextValid && FSSPI->ApplyControlToken) {
        DWORD type = SCHANNEL_SHUTDOWN;
        SecBuffer token = MakeBuffer(SECBUFFER_TOKEN, &type, sizeof(type));
        SecBufferDesc desc;
        InitSecBuffers(desc, &token, 1);
        if (FSSPI->ApplyControlToken(&FContext, &desc) == SEC_E_OK)
            InitializeSecurityContext(&FContext, nullptr, nullptr, 0, nullptr);
    }
    if (FSSPI && FContextValid)
        FSSPI->DeleteSecurityContext(&FContext);
    FContextValid = false;
    if (FSSPI && FCredsValid)
        FSSPI->FreeCredentialsHandle(&FCreds);
    FCredsValid = false;
    if (FSocket != ~uintptr_t(0))
        ::closesocket(FSocket);
    FSocket = ~uintptr_t(0);
    KeepExtra(nullptr, 0);
    if (FBuf)
        ::VirtualFree(FBuf, 0, MEM_RELEASE);
    FBuf = nullptr;
    FBufSize = 0;
}
