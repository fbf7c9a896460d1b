// The relay client over the transport's socket helpers: a non-blocking
// connect (IPv4 or IPv6, each address of the host in turn) bounded by the
// caller's time-out, then a blocking socket read behind bounded waits. A TLS
// connection keeps its socket non-blocking and drives OpenSSL through the
// same bounded waits; OpenSSL reaches the socket through a BIO of ours over
// TCPIP_Send and TCPIP_Recv, so a peer's reset never raises SIGPIPE. A
// WebSocket connection runs the codec over either: its sends are framed
// whole, its reads decode what the socket gives into a byte stream that the
// packet reader cuts as it would the socket's.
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
#include "common/src/network/websocket.h"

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

// The answer's head: "HTTP/1.x CODE phrase", then "Name: value" lines, each
// ending in LF or CR LF. False when the status line is not that.
bool ParseAnswerHead(const std::string& head, int* pCode, std::string* pStatus, HttpHeader_t* pHeader) {
    size_t at = 0;
    bool first = true;
    while (at < head.size()) {
        size_t end = head.find('\n', at);
        if (end == std::string::npos) end = head.size();
        std::string line = head.substr(at, end - at);
        at = end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) break;
        if (first) {
            first = false;
            if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || line[8] != ' ') return false;
            *pCode = 0;
            for (int i = 9; i < 12; i++) {
                if (line[i] < '0' || line[i] > '9') return false;
                *pCode = *pCode * 10 + (line[i] - '0');
            }
            *pStatus = line.substr(9);
            continue;
        }
        size_t colon = line.find(':');
        if (colon == std::string::npos || colon == 0) continue;
        size_t from = line.find_first_not_of(" \t", colon + 1), to = line.find_last_not_of(" \t");
        std::string value = from == std::string::npos ? "" : line.substr(from, to + 1 - from);
        (*pHeader)[CString(line.substr(0, colon).c_str())] = CString(value.c_str());
    }
    return !first;
}

}  // namespace

// The decoder's findings for a blocking reader: payload bytes wait in data,
// the control frames it owes the relay in replies.
struct CRelayClient::WsState final : public IWebSocketSink {
    WsState() : codec(WS_ROLE_CLIENT, this, kWsMaxMessage) {}

    void WsData(int opcode, char* bytes, size_t length, bool, bool) override {
        if (ended) return;
        // The relay speaks binary only; text is not a packet stream.
        if (opcode != WS_OP_BINARY) return End(WS_CLOSE_UNSUPPORTED, "binary messages only");
        data.WriteData(bytes, static_cast<int>(length));
    }
    void WsPing(const char* bytes, size_t length) override {
        if (!ended) codec.AppendFrame(&replies, WS_OP_PONG, bytes, length);
    }
    void WsClose(int code, const char*, size_t) override {
        if (ended) return;
        ended = true;
        closeCode = code;
        // The answer repeats the relay's code; a close without one gets none.
        if (!closeSent) codec.AppendClose(&replies, code == WS_CLOSE_NO_STATUS ? 0 : code, "");
        closeSent = true;
    }
    void WsError(int code, const char* reason) override { End(code, reason); }

    void End(int code, const char* reason) {
        ended = true;
        closeCode = code;
        if (!closeSent) codec.AppendClose(&replies, code, reason);
        closeSent = true;
    }

    CWebSocketCodec codec;
    CBuffer data;            // decoded payload bytes, the read cursor at the first unread one
    CBuffer replies;         // pongs and the close, still to be sent
    bool ended = false;      // a close frame, a violation or a text message ended the stream
    bool closeSent = false;  // our close frame is written (or queued in replies)
    int closeCode = 0;
};

CRelayClient::CRelayClient() {}

CRelayClient::~CRelayClient() { Close(); }

int CRelayClient::GetWsCloseCode() const { return m_pWs ? m_pWs->closeCode : 0; }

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
    if (m_pWs && m_Socket >= 0 && TCPIP_Wait(m_Socket, TCPIP_WAIT_WRITE, 0)) {
        // Best effort, as the TLS close below: what the socket takes now of
        // an answer still owed and of our close frame (1000) unless a close
        // was already written.
        CBuffer& frames = m_pWs->replies;
        if (!m_pWs->closeSent) m_pWs->codec.AppendClose(&frames, WS_CLOSE_NORMAL, "");
        m_pWs->closeSent = true;
        if (frames.Length() > 0 && m_pSSL) {
            size_t written = 0;
            SSL_write_ex(m_pSSL, frames.Data(), static_cast<size_t>(frames.Length()), &written);
        } else if (frames.Length() > 0) {
            TCPIP_Send(m_Socket, frames.Data(), static_cast<size_t>(frames.Length()), nullptr);
        }
    }
    m_pWs.reset();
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

bool CRelayClient::ConnectWebSocket(const char* host, int port, const char* path, bool tls, const char* caFile,
                                    int timeoutMs, std::string* pError) {
    std::string error;
    if (!pError) pError = &error;
    long long deadline = NowMs() + timeoutMs;
    if (tls) {
        if (!ConnectTLS(host, port, timeoutMs, caFile, pError)) return false;
    } else if (!Connect(host, port, timeoutMs)) {
        *pError = "cannot connect";
        return false;
    }
    if (WsHandshake(host, port, path, tls, deadline, pError)) return true;
    Close();
    return false;
}

bool CRelayClient::WsHandshake(const char* host, int port, const char* path, bool tls, long long deadline,
                               std::string* pError) {
    // The path goes into the request line as it is: nothing that ends it.
    bool usable = path && path[0] == '/';
    for (const char* p = path; usable && *p; p++) usable = static_cast<unsigned char>(*p) > 0x20 && *p != 0x7F;
    if (!usable) {
        *pError = std::string("unusable WebSocket path \"") + (path ? path : "") + "\"";
        return false;
    }
    std::string where = TCPIP_AddressFamily(host) == AF_INET6 ? std::string("[") + host + "]" : host;
    if (port != (tls ? 443 : 80)) where += ":" + std::to_string(port);
    CString key = WsNewKey();
    CBuffer request;
    WsAppendRequest(&request, where.c_str(), path, key, CString(), CString());
    if (!SendRaw(request.Data(), request.Length())) {
        *pError = "the relay closed the connection before the WebSocket upgrade";
        return false;
    }
    // The head, in blocks: what follows it in the last block is the first
    // bytes of the relay's frames.
    std::string bytes;
    size_t end = std::string::npos, after = 0;
    while (end == std::string::npos) {
        char block[4096];
        int n = ReadSome(block, sizeof block, deadline);
        if (n <= 0) {
            *pError = n == kTimedOut ? "no answer to the WebSocket upgrade in time"
                                     : "the relay closed the connection during the WebSocket upgrade";
            return false;
        }
        size_t from = bytes.size() < 3 ? 0 : bytes.size() - 3;
        bytes.append(block, static_cast<size_t>(n));
        size_t crlf = bytes.find("\r\n\r\n", from), lf = bytes.find("\n\n", from);
        if (crlf != std::string::npos && (lf == std::string::npos || crlf < lf)) {
            end = crlf;
            after = crlf + 4;
        } else if (lf != std::string::npos) {
            end = lf;
            after = lf + 2;
        }
        if ((end == std::string::npos ? bytes.size() : after) > static_cast<size_t>(kWsMaxHead)) {
            *pError = "the answer to the WebSocket upgrade has a head over " + std::to_string(kWsMaxHead) + " bytes";
            return false;
        }
    }
    int code = 0;
    std::string status;
    HttpHeader_t header;
    CString protocol;
    if (!ParseAnswerHead(bytes.substr(0, end + 1), &code, &status, &header)) {
        *pError = "the answer to the WebSocket upgrade is not HTTP";
        return false;
    }
    if (code != 101) {
        *pError = "the relay refused the WebSocket upgrade: HTTP " + status;
        return false;
    }
    if (!WsCheckAccept(code, header, key, CString(), &protocol)) {
        *pError = "the relay refused the WebSocket upgrade: wrong Sec-WebSocket-Accept";
        return false;
    }
    m_pWs.reset(new WsState());
    if (after < bytes.size()) m_pWs->codec.Feed(&bytes[after], bytes.size() - after);
    return true;
}

bool CRelayClient::SendAll(const void* data, int length) {
    if (!m_pWs) return SendRaw(data, length);
    if (m_pWs->closeSent || length < 0) return false;
    // Header and masked payload built in one block: the payload is masked
    // in place, so the caller's bytes are copied once anyway.
    unsigned char mask[4];
    unsigned char header[WS_MAX_HEADER];
    size_t headerLength = m_pWs->codec.EncodeHeader(header, WS_OP_BINARY, true, static_cast<uint64_t>(length), mask);
    CBuffer frame;
    frame.WriteData(header, static_cast<int>(headerLength));
    if (length > 0) {
        char* payload = static_cast<char*>(frame.LazyWrite(length));
        memcpy(payload, data, static_cast<size_t>(length));
        WsMask(payload, static_cast<size_t>(length), mask, 0);
    }
    return SendRaw(frame.Data(), frame.Length());
}

bool CRelayClient::FlushWsReplies() {
    CBuffer& replies = m_pWs->replies;
    if (replies.Length() == 0) return true;
    // Pongs go only into a socket with room: a relay that pings without
    // reading would stall the read on them. A close is sent in any case.
    bool room = m_pWs->ended || TCPIP_Wait(m_Socket, TCPIP_WAIT_WRITE, 0);
    bool sent = !room || SendRaw(replies.Data(), replies.Length());
    replies.Empty();
    return sent;
}

bool CRelayClient::SendRaw(const void* data, int length) {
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

int CRelayClient::ReadStream(void* data, int length, long long deadline) {
    if (!m_pWs) return ReadSome(data, length, deadline);
    CBuffer& decoded = m_pWs->data;
    for (;;) {
        int have = decoded.RemainingLength();
        if (have > 0) {
            int n = have < length ? have : length;
            decoded.ReadData(data, n);
            if (decoded.RemainingLength() == 0) decoded.Empty();
            return n;
        }
        if (!FlushWsReplies()) return -1;
        if (m_pWs->ended) return 0;
        // Only as many bytes as one block: the decoded stream grows by at
        // most that much per read, however much the relay has sent.
        char block[16384];
        int n = ReadSome(block, sizeof block, deadline);
        if (n <= 0) return n;
        m_pWs->codec.Feed(block, static_cast<size_t>(n));
    }
}

bool CRelayClient::ReadExact(void* data, int length, int timeoutMs) {
    long long deadline = NowMs() + timeoutMs;
    char* p = static_cast<char*>(data);
    while (length > 0) {
        int n = ReadStream(p, length, deadline);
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
    ProxyAuth_t auth = {{16, uid, PH_TYPE_AUTH}, key};
    return LogIn(&auth, sizeof auth, timeoutMs);
}

bool CRelayClient::AuthenticateTicket(int uid, const std::string& ticket, int timeoutMs) {
    std::string request(kProxyHeaderSize + ticket.size(), '\0');
    ProxyHeader_t header = {static_cast<int32_t>(request.size()), uid, PH_TYPE_AUTH};
    memcpy(&request[0], &header, sizeof header);
    memcpy(&request[kProxyHeaderSize], ticket.data(), ticket.size());
    return LogIn(request.data(), static_cast<int>(request.size()), timeoutMs);
}

bool CRelayClient::LogIn(const void* request, int length, int timeoutMs) {
    // The relay handles a connection's packets in order and answers them on
    // one queue: the auth reply, if any, comes before the echo.
    if (!SendAll(request, length) || !SendPacket(0, PH_TYPE_ECHO, "auth", 4)) return false;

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
        int n = ReadStream(sink, sizeof sink, deadline);
        if (n == kTimedOut) return false;
        if (n <= 0) return true;
    }
}
