// CRelayClient: a small blocking client of the relay protocol, for operator
// tools, benchmarks and tests (and for game code that wants a plain client).
// Owns one TCP socket and, on a TLS connection, its OpenSSL context and
// session; one thread uses it at a time. Every wait is bounded by the
// caller's time-out in milliseconds.
#ifndef NB_LOBBY_COMMON_RELAYCLIENT_H
#define NB_LOBBY_COMMON_RELAYCLIENT_H

#include <string>

#include "common/src/datatypes/buffer.h"
#include "lobby/common/rmi/nat_types.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

class CRelayClient {
public:
    CRelayClient() {}
    ~CRelayClient() { Close(); }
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
    // Ends the connection (a TLS one with close_notify when the socket takes
    // it at once).
    void Close();
    bool IsOpen() const { return m_Socket >= 0; }
    bool IsTLS() const { return m_pSSL != nullptr; }
    // The TLS version agreed ("TLSv1.3"); "" on a plain connection.
    std::string GetTLSVersion() const;

    // Writes all bytes; false when the connection fails (a TLS connection
    // also when the socket takes nothing for kTLSSendWaitMs).
    bool SendAll(const void* data, int length);
    // Header {12 + length, uid, type} followed by the payload.
    bool SendPacket(int uid, int type, const void* payload, int length);
    // One whole packet, header included, into packet (emptied first). False
    // on time-out, on close, or when the header's size is out of range.
    bool ReadPacket(CBuffer& packet, int timeoutMs);
    // Registers and returns the id the relay assigned, or 0 on failure.
    int Register(int timeoutMs);
    // Logs in as uid with the key a lobby host deposited; true on the relay's
    // success reply {16, 0, PH_TYPE_AUTH, 0}. The relay answers a refused key
    // with silence, so an echo follows the request: when the echo comes back
    // first the key was refused, without waiting out timeoutMs. The echo is
    // consumed either way.
    bool Authenticate(int uid, int key, int timeoutMs);
    // True when the peer closed the connection within timeoutMs (bytes that
    // arrive meanwhile are discarded).
    bool WaitClosed(int timeoutMs);

    // How long a TLS write waits for room in the socket before it fails.
    static const int kTLSSendWaitMs = 30000;

private:
    bool ReadExact(void* data, int length, int timeoutMs);
    // Up to length bytes into data, waiting until deadline: the count, 0 at
    // the peer's end of stream, -1 on failure or time-out.
    int ReadSome(void* data, int length, long long deadline);

    int m_Socket = -1;             // owned; non-blocking on a TLS connection, else blocking
    SSL_CTX* m_pContext = nullptr;  // owned; TLS connections only
    SSL* m_pSSL = nullptr;          // owned; TLS connections only
};

#endif
