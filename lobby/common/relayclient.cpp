// The relay client over the transport's socket helpers: a non-blocking
// connect (IPv4 or IPv6, each address of the host in turn) bounded by the
// caller's time-out, then a blocking socket read behind bounded waits. A TLS
// connection keeps its socket non-blocking and drives OpenSSL through the
// same bounded waits; OpenSSL reaches the socket through a BIO of ours over
// TCPIP_Send and TCPIP_Recv, so a peer's reset never raises SIGPIPE.
#include "lobby/common/relayclient.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <cstring>

#include "common/src/network/tcpipsocket.h"

namespace {

// ReadSome's answer when the deadline passed.
const int kTimedOut = -2;

long long NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Waits for fd until the deadline; false on time-out.
bool WaitFor(int fd, TCPIPWaitFor_t what, long long deadline) {
    long long left = deadline - NowMs();
    return left >= 0 && TCPIP_Wait(fd, what, static_cast<int>(left));
}

// The BIO's socket is its data pointer.
int BioSocket(BIO* bio) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(bio))); }

bool Retriable(int error) { return error == EAGAIN || error == EWOULDBLOCK || error == EINTR; }

int BioWrite(BIO* bio, const char* data, int length) {
    BIO_clear_retry_flags(bio);
    int error = 0;
    ssize_t n = TCPIP_Send(BioSocket(bio), data, static_cast<size_t>(length), &error);
    if (n > 0) return static_cast<int>(n);
    if (n == 0 || Retriable(error)) BIO_set_retry_write(bio);
    return -1;
}

int BioRead(BIO* bio, char* data, int length) {
    BIO_clear_retry_flags(bio);
    int error = 0;
    ssize_t n = TCPIP_Recv(BioSocket(bio), data, static_cast<size_t>(length), &error);
    if (n >= 0) return static_cast<int>(n);
    if (Retriable(error)) BIO_set_retry_read(bio);
    return -1;
}

long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

int BioCreate(BIO* bio) {
    BIO_set_init(bio, 1);
    return 1;
}

// Made once, kept for the process.
BIO_METHOD* SocketMethod() {
    static BIO_METHOD* s_pMethod = [] {
        BIO_METHOD* method = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "natbridge relay client");
        BIO_meth_set_write(method, BioWrite);
        BIO_meth_set_read(method, BioRead);
        BIO_meth_set_ctrl(method, BioControl);
        BIO_meth_set_create(method, BioCreate);
        return method;
    }();
    return s_pMethod;
}

// What OpenSSL's queue says went wrong first (a system error in the
// system's words), or fallback.
std::string LastTLSError(const char* fallback) {
    unsigned long error = ERR_peek_error();
    if (error && ERR_GET_LIB(error) == ERR_LIB_SYS) return strerror(ERR_GET_REASON(error));
    const char* reason = error ? ERR_reason_error_string(error) : nullptr;
    return reason ? reason : fallback;
}

}  // namespace

bool CRelayClient::Connect(const char* host, int port, int timeoutMs) {
    Close();
    long long deadline = NowMs() + timeoutMs;
    CVector<CString> ips;
    if (!TCPIP_ResolveAll(host, &ips)) return false;
    // The addresses in the resolver's order, until one connects within what
    // is left of the time-out.
    for (int i = 0; i < ips.Count(); i++) {
        const char* ip = ips[i].Ptr();
        int fd = TCPIP_Socket(nullptr, TCPIP_AddressFamily(ip));
        if (fd < 0) continue;
        // Non-blocking only while connecting, so the wait is ours to bound.
        bool ok = TCPIP_SetNonBlocking(fd) && TCPIP_Connect(fd, ip, port, nullptr) &&
                  WaitFor(fd, TCPIP_WAIT_WRITE, deadline);
        int result = 0;
        ok = ok && TCPIP_SocketError(fd, &result) == 0 && result == 0 && TCPIP_SetBlocking(fd);
        if (!ok) {
            TCPIP_Close(fd);
            continue;
        }
        TCPIP_SetNoDelay(fd);
        m_Socket = fd;
        return true;
    }
    return false;
}

bool CRelayClient::ConnectTLS(const char* host, int port, int timeoutMs, const char* caFile, std::string* pError) {
    std::string error;
    if (!pError) pError = &error;
    long long deadline = NowMs() + timeoutMs;
    if (!Connect(host, port, timeoutMs) || !TCPIP_SetNonBlocking(m_Socket)) {
        *pError = "cannot connect";
        Close();
        return false;
    }
    ERR_clear_error();
    m_pContext = SSL_CTX_new(TLS_client_method());
    if (!m_pContext) {
        *pError = LastTLSError("TLS cannot be set up");
        Close();
        return false;
    }
    SSL_CTX_set_min_proto_version(m_pContext, TLS1_2_VERSION);
    SSL_CTX_set_verify(m_pContext, SSL_VERIFY_PEER, nullptr);
    bool trusted = caFile && *caFile ? SSL_CTX_load_verify_locations(m_pContext, caFile, nullptr) == 1
                                     : SSL_CTX_set_default_verify_paths(m_pContext) == 1;
    if (!trusted) {
        *pError = std::string("cannot read CA file ") + (caFile ? caFile : "") + ": " + LastTLSError("no certificate");
        Close();
        return false;
    }
    m_pSSL = SSL_new(m_pContext);
    BIO* bio = m_pSSL ? BIO_new(SocketMethod()) : nullptr;
    if (!bio) {
        *pError = LastTLSError("TLS cannot be set up");
        Close();
        return false;
    }
    BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(m_Socket)));
    SSL_set_bio(m_pSSL, bio, bio);  // the session owns it now
    // An address literal is checked as an address and gets no SNI.
    bool literal = TCPIP_AddressFamily(host) != AF_UNSPEC;
    bool named = literal ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_pSSL), host) == 1
                         : SSL_set_tlsext_host_name(m_pSSL, host) == 1 && SSL_set1_host(m_pSSL, host) == 1;
    if (!named) {
        *pError = std::string("cannot check the certificate against ") + host;
        Close();
        return false;
    }
    for (;;) {
        ERR_clear_error();
        int result = SSL_connect(m_pSSL);
        if (result == 1) return true;
        int why = SSL_get_error(m_pSSL, result);
        if (why == SSL_ERROR_WANT_READ || why == SSL_ERROR_WANT_WRITE) {
            if (WaitFor(m_Socket, why == SSL_ERROR_WANT_READ ? TCPIP_WAIT_READ : TCPIP_WAIT_WRITE, deadline)) continue;
            *pError = "TLS handshake timed out";
        } else if (SSL_get_verify_result(m_pSSL) != X509_V_OK) {
            *pError = std::string("certificate verify failed: ") +
                      X509_verify_cert_error_string(SSL_get_verify_result(m_pSSL));
        } else if (ERR_peek_error() != 0) {
            *pError = "TLS handshake failed: " + LastTLSError("");
        } else {
            *pError = "TLS handshake failed: the relay closed the connection";
        }
        Close();
        return false;
    }
}

std::string CRelayClient::GetTLSVersion() const { return m_pSSL ? SSL_get_version(m_pSSL) : ""; }

void CRelayClient::Close() {
    if (m_pSSL) {
        // Best effort: close_notify if the socket takes it now.
        if (SSL_is_init_finished(m_pSSL)) SSL_shutdown(m_pSSL);
        SSL_free(m_pSSL);
        m_pSSL = nullptr;
    }
    if (m_pContext) {
        SSL_CTX_free(m_pContext);
        m_pContext = nullptr;
    }
    ERR_clear_error();
    if (m_Socket >= 0) TCPIP_Close(m_Socket);
    m_Socket = -1;
}

bool CRelayClient::SendAll(const void* data, int length) {
    const char* p = static_cast<const char*>(data);
    while (length > 0 && m_pSSL) {
        ERR_clear_error();
        size_t written = 0;
        int result = SSL_write_ex(m_pSSL, p, static_cast<size_t>(length), &written);
        if (result == 1) {
            p += written;
            length -= static_cast<int>(written);
            continue;
        }
        // After a wait the same bytes are offered again, as OpenSSL asks.
        int why = SSL_get_error(m_pSSL, result);
        long long deadline = NowMs() + kTLSSendWaitMs;
        if (why == SSL_ERROR_WANT_WRITE && WaitFor(m_Socket, TCPIP_WAIT_WRITE, deadline)) continue;
        if (why == SSL_ERROR_WANT_READ && WaitFor(m_Socket, TCPIP_WAIT_READ, deadline)) continue;
        return false;
    }
    while (length > 0 && m_Socket >= 0) {
        ssize_t n = TCPIP_Send(m_Socket, p, static_cast<size_t>(length), nullptr);
        if (n <= 0) return false;
        p += n;
        length -= static_cast<int>(n);
    }
    return length == 0;
}

bool CRelayClient::SendPacket(int uid, int type, const void* payload, int length) {
    CBuffer packet;
    packet.WriteInt(kProxyHeaderSize + length);
    packet.WriteInt(uid);
    packet.WriteInt(type);
    packet.WriteData(payload, length);
    return SendAll(packet.Data(), packet.Length());
}

int CRelayClient::ReadSome(void* data, int length, long long deadline) {
    while (m_pSSL) {
        ERR_clear_error();
        size_t n = 0;
        int result = SSL_read_ex(m_pSSL, data, static_cast<size_t>(length), &n);
        if (result == 1) return static_cast<int>(n);
        int why = SSL_get_error(m_pSSL, result);
        if (why == SSL_ERROR_ZERO_RETURN) return 0;
        if (why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) return -1;
        if (!WaitFor(m_Socket, why == SSL_ERROR_WANT_READ ? TCPIP_WAIT_READ : TCPIP_WAIT_WRITE, deadline)) {
            return kTimedOut;
        }
    }
    while (m_Socket >= 0) {
        if (!WaitFor(m_Socket, TCPIP_WAIT_READ, deadline)) return kTimedOut;
        int error = 0;
        ssize_t n = TCPIP_Recv(m_Socket, data, static_cast<size_t>(length), &error);
        if (n < 0 && error == EAGAIN) continue;
        return n < 0 ? -1 : static_cast<int>(n);
    }
    return -1;
}

bool CRelayClient::ReadExact(void* data, int length, int timeoutMs) {
    long long deadline = NowMs() + timeoutMs;
    char* p = static_cast<char*>(data);
    while (length > 0) {
        int n = ReadSome(p, length, deadline);
        if (n <= 0) return false;
        p += n;
        length -= n;
    }
    return true;
}

bool CRelayClient::ReadPacket(CBuffer& packet, int timeoutMs) {
    packet.Empty();
    long long deadline = NowMs() + timeoutMs;
    ProxyHeader_t header;
    if (!ReadExact(&header, sizeof header, timeoutMs)) return false;
    if (header.size < kProxyMinPacket || header.size > kProxyMaxPacket) return false;
    packet.WriteData(&header, sizeof header);
    int rest = header.size - kProxyHeaderSize;
    if (rest == 0) return true;
    int left = static_cast<int>(deadline - NowMs());
    return ReadExact(packet.LazyWrite(rest), rest, left > 0 ? left : 0);
}

int CRelayClient::Register(int timeoutMs) {
    ProxyAuth_t request = {{16, 0, PH_TYPE_REGISTER}, 0};
    if (!SendAll(&request, sizeof request)) return 0;
    CBuffer reply;
    if (!ReadPacket(reply, timeoutMs) || reply.Length() != 16) return 0;
    ProxyAuth_t answer;
    memcpy(&answer, reply.Data(), sizeof answer);
    return answer.header.type == PH_TYPE_REGISTER ? answer.header.uid : 0;
}

bool CRelayClient::Authenticate(int uid, int key, int timeoutMs) {
    // The relay handles a connection's packets in order and answers them on
    // one queue: the auth reply, if any, comes before the echo.
    ProxyAuth_t auth = {{16, uid, PH_TYPE_AUTH}, key};
    if (!SendAll(&auth, sizeof auth) || !SendPacket(0, PH_TYPE_ECHO, "auth", 4)) return false;

    long long deadline = NowMs() + timeoutMs;
    const ProxyAuth_t success = {{16, 0, PH_TYPE_AUTH}, 0};
    CBuffer reply;
    if (!ReadPacket(reply, timeoutMs)) return false;
    if (reply.Length() != 16 || memcmp(reply.Data(), &success, 16) != 0) return false;  // the echo: refused
    int left = static_cast<int>(deadline - NowMs());
    if (!ReadPacket(reply, left > 0 ? left : 0)) return false;
    ProxyHeader_t header;
    memcpy(&header, reply.Data(), sizeof header);
    return header.type == PH_TYPE_ECHO;
}

bool CRelayClient::WaitClosed(int timeoutMs) {
    long long deadline = NowMs() + timeoutMs;
    char sink[4096];
    if (m_Socket < 0) return false;
    for (;;) {
        int n = ReadSome(sink, sizeof sink, deadline);
        if (n == kTimedOut) return false;
        if (n <= 0) return true;
    }
}
