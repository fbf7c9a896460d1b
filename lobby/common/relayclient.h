// CRelayClient: a small blocking client of the relay protocol, for operator
// tools, benchmarks and tests (and for game code that wants a plain client).
// Owns one TCP socket and, on a TLS connection, its OpenSSL context and
// session, on a WebSocket connection its frame codec and the decoded bytes
// not yet read; one thread uses it at a time. Every wait is bounded by the
// caller's time-out in milliseconds.
#ifndef NB_LOBBY_COMMON_RELAYCLIENT_H
#define NB_LOBBY_COMMON_RELAYCLIENT_H

#include <memory>
#include <string>

#include "common/src/datatypes/buffer.h"
#include "lobby/common/rmi/nat_types.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class CRelayClient {
public:
    CRelayClient();
    ~CRelayClient();
    CRelayClient(const CRelayClient&) = delete;
    CRelayClient& operator=(const CRelayClient&) = delete;

    // host is a name, a dotted IPv4 address or IPv6 text ("::1"); each of
    // its addresses is tried in the resolver's order within timeoutMs.
    bool Connect(const char* host, int port, int timeoutMs);
    // Connect, then TLS 1.2 or later within what is left of timeoutMs. The
    // relay's certificate is verified against the system's trust store, or
    // against caFile's certificates (PEM) when caFile is neither null nor
    // empty, and must name host (a name, or an address literal checked as
    // an address; a name is also sent as SNI). False with the reason in
    // *pError (may be null): "cannot connect", or what failed in TLS
    // ("certificate verify failed: unable to get local issuer certificate").
    bool ConnectTLS(const char* host, int port, int timeoutMs, const char* caFile, std::string* pError);
    // Connect (tls false) or ConnectTLS (tls true, caFile as there), then the
    // WebSocket opening handshake for path ("/..."; Host names host, and the
    // port unless it is 80 or 443 with TLS), all within timeoutMs. The
    // answer's head may take at most kWsMaxHead bytes and must accept the
    // upgrade (101, the right Sec-WebSocket-Accept, no extension). From then
    // on every send is one binary message and reads take packets out of the
    // relay's messages. False with the reason in *pError (may be null), as
    // ConnectTLS's or "the relay refused the WebSocket upgrade: HTTP 403
    // Forbidden", "... : wrong Sec-WebSocket-Accept", ...
    bool ConnectWebSocket(const char* host, int port, const char* path, bool tls, const char* caFile,
                          int timeoutMs, std::string* pError);
    // Ends the connection: a WebSocket one with a close frame (1000) when the
    // socket takes it at once and no close was exchanged yet, a TLS one with
    // close_notify likewise.
    void Close();
    bool IsOpen() const { return m_Socket >= 0; }
    bool IsTLS() const { return m_pSSL != nullptr; }
    bool IsWebSocket() const { return m_pWs != nullptr; }
    // The close code of the relay's close frame (WS_CLOSE_NO_STATUS without
    // one), or of the violation this client closed for; 0 while none.
    int GetWsCloseCode() const;
    // The TLS version agreed ("TLSv1.3"); "" on a plain connection.
    std::string GetTLSVersion() const;

    // Writes all bytes; false when the connection fails (a TLS connection
    // also when the socket takes nothing for kTLSSendWaitMs). On a WebSocket
    // connection the bytes go as one binary message: the relay reads each
    // message as whole packets, so callers pass one or more whole packets.
    bool SendAll(const void* data, int length);
    // Header {12 + length, uid, type} followed by the payload; one message
    // on a WebSocket connection.
    bool SendPacket(int uid, int type, const void* payload, int length);
    // One whole packet, header included, into packet (emptied first). False
    // on time-out, on close, or when the header's size is out of range. On
    // a WebSocket connection packets are cut from the binary messages'
    // bytes (one packet per message, several, or one over fragments); pings
    // are answered on the way, and a close frame (answered) or a text
    // message (closed with 1003) ends the connection.
    bool ReadPacket(CBuffer& packet, int timeoutMs);
    // Registers and returns the id the relay assigned, or 0 on failure.
    int Register(int timeoutMs);
    // Logs in as uid with the key a lobby host deposited; true on the relay's
    // success reply {16, 0, PH_TYPE_AUTH, 0}. The relay answers a refused key
    // with silence, so an echo follows the request: when the echo comes back
    // first the key was refused, without waiting out timeoutMs. The echo is
    // consumed either way.
    bool Authenticate(int uid, int key, int timeoutMs);
    // The same with a signed ticket's text ("v1:S:E:MAC") for uid.
    bool AuthenticateTicket(int uid, const std::string& ticket, int timeoutMs);
    // True when the peer closed the connection within timeoutMs (bytes that
    // arrive meanwhile are discarded); on a WebSocket connection also when
    // its close frame came (and was answered).
    bool WaitClosed(int timeoutMs);

    // How long a TLS write waits for room in the socket before it fails.
    static const int kTLSSendWaitMs = 30000;
    // Largest head of the answer to the WebSocket upgrade.
    static const int kWsMaxHead = 16384;
    // Largest message taken from the relay: its largest packet.
    static const int kWsMaxMessage = kProxyMaxPacket;

private:
    struct WsState;

    // Sends the login request and an echo behind it, and reads the answer.
    bool LogIn(const void* request, int length, int timeoutMs);
    // Writes all bytes on the socket (or TLS) as they are.
    bool SendRaw(const void* data, int length);
    bool ReadExact(void* data, int length, int timeoutMs);
    // The connection's stream: on a WebSocket connection the decoded bytes
    // of its messages, else the socket's. Results as ReadSome; 0 also when
    // a close frame ended a WebSocket connection.
    int ReadStream(void* data, int length, long long deadline);
    // Up to length bytes from the socket into data, waiting until deadline:
    // the count, 0 at the peer's end of stream, -1 on failure, kTimedOut.
    int ReadSome(void* data, int length, long long deadline);
    // Sends the control frames the decoder asked for (pongs, a close).
    bool FlushWsReplies();
    // The upgrade after the connection is made; false with *pError.
    bool WsHandshake(const char* host, int port, const char* path, bool tls, long long deadline,
                     std::string* pError);

    int m_Socket = -1;             // owned; non-blocking on a TLS connection, else blocking
    SSL_CTX* m_pContext = nullptr;  // owned; TLS connections only
    SSL* m_pSSL = nullptr;          // owned; TLS connections only
    std::unique_ptr<WsState> m_pWs;  // owned; WebSocket connections only
};

#endif
