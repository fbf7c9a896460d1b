// TLS over the transport's sockets, with OpenSSL 3. A CTLSContext holds the
// settings every connection of one side shares (the server's certificate and
// key, or the client's trust store); a CTLSSession is one connection's TLS
// state on its non-blocking socket.
//
// Threads and locks: a context's certificate may be swapped (Reload) from any
// thread while connections are made from it; it guards its current settings
// with its own mutex (an OS-layer one, innermost of all: taken under a
// connection lock, and nothing is locked while it is held), and a session
// keeps the settings it was made with. A
// session is touched by one thread at a time: the transport only calls it
// with its connection lock held (the socket thread for the handshake and
// reads, any sending thread for writes). OpenSSL's error queue is per thread
// and is cleared before every call.
#ifndef NB_COMMON_NETWORK_TLS_H
#define NB_COMMON_NETWORK_TLS_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include "common/src/datatypes/string.h"
#include "common/src/osutils.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

// A handshake not finished within this many ms ends the connection.
const int TLS_HANDSHAKE_MS = 10000;
// What one TLS connection holds beyond a plain one, counted with the memory a
// connection holds: its session once the handshake is done (idle sessions
// give their record buffers back), and the larger state of a handshake
// under way. Measured with OpenSSL 3 (bench_tls_hostile): about 14.4 KiB
// and 43.4 KiB.
const int TLS_SESSION_BYTES = 16 * 1024;
const int TLS_HANDSHAKE_BYTES = 44 * 1024;
// The largest plaintext of one record.
const int TLS_RECORD_MAX = 16384;

class CTLSContext {
public:
    CTLSContext();
    ~CTLSContext();
    CTLSContext(const CTLSContext&) = delete;
    CTLSContext& operator=(const CTLSContext&) = delete;

    // A server's context: the certificate chain (PEM, the server's own
    // certificate first) and its private key (PEM). TLS 1.2 and later, the
    // library's default ciphers, ALPN "http/1.1" when the client offers it,
    // no renegotiation. False with the reason in *pError (a line a person
    // can act on) when the files cannot be loaded or do not match.
    bool LoadServer(const CString& certFile, const CString& keyFile, CString* pError);
    // Reads the files given to LoadServer again. New connections get the new
    // certificate, open ones keep theirs. False (and the old certificate
    // stays) when they cannot be loaded. Any thread.
    bool Reload(CString* pError);
    // Reload, with one log line either way ("TLS certificate FILE
    // reloaded", or the reason and that the old certificate stays).
    bool ReloadAndLog();
    // A client's context: peers are verified against the system's trust
    // store, or against the certificates of caFile (PEM) when it is not
    // empty. False with the reason when caFile cannot be read.
    bool InitClient(const CString& caFile, CString* pError);

    bool IsServer() const { return m_bServer; }
    const CString& GetCertFile() const { return m_CertFile; }
    const CString& GetKeyFile() const { return m_KeyFile; }
    // The current settings, referenced for the caller (SSL_CTX_free it).
    SSL_CTX* Acquire();

private:
    HMutex m_hMutex;           // owned; guards m_pContext
    SSL_CTX* m_pContext;       // owned (one reference); null before Load/Init
    bool m_bServer;
    CString m_CertFile;
    CString m_KeyFile;
};

// One connection's TLS on a connected non-blocking socket. Handshake, Read
// and Write never block: a call that needs the socket to become readable or
// writable says which (WantsWrite) and is simply made again then.
class CTLSSession {
public:
    enum Result_t {
        TLS_OK = 0,       // done (handshake), or bytes moved (Read/Write)
        TLS_WAIT = 1,     // try again when the socket is readable (or writable: WantsWrite)
        TLS_CLOSED = 2,   // the peer ended the stream (close_notify, or its end of the socket)
        TLS_FAILED = 3,   // broken: handshake refused, corrupt record, socket error (GetError)
    };

    // pContext: a server's or a client's. serverName: for a client, the host
    // name sent as SNI and checked against the certificate (may be an
    // address literal, then checked as an address); null or empty checks no
    // name. A session that could not be set up fails its first call.
    CTLSSession(CTLSContext* pContext, int socket, const char* serverName);
    ~CTLSSession();
    CTLSSession(const CTLSSession&) = delete;
    CTLSSession& operator=(const CTLSSession&) = delete;

    // One step of the handshake.
    Result_t Handshake();
    bool IsHandshakeDone() const { return m_bDone; }
    // Up to size bytes of plaintext into buffer; *pBytes the count (TLS_OK
    // only). Reads at most one record's worth per call beyond what size
    // asks, so nothing is left decrypted inside the session when size is at
    // least TLS_RECORD_MAX.
    Result_t Read(char* buffer, size_t size, size_t* pBytes);
    // Writes plaintext; *pBytes the count taken (TLS_OK only, at least one
    // record's worth unless size is smaller). After TLS_WAIT the same bytes
    // (the same first bytes, at least as many) must be offered again.
    Result_t Write(const void* data, size_t size, size_t* pBytes);
    // The last TLS_WAIT waits for writability rather than readability.
    bool WantsWrite() const { return m_bWantWrite; }
    // Sends close_notify if it can without waiting; the socket is then shut
    // or closed by the caller.
    void Close();
    // Some bytes have come from the peer.
    bool HasHeardPeer() const;
    // Why the session failed, in words a person can act on ("certificate
    // has expired"); empty while it has not.
    const CString& GetError() const { return m_Error; }

private:
    Result_t Outcome(int result, const char* operation);

    SSL* m_pSSL;          // owned; null when setting up failed
    bool m_bDone;         // handshake finished
    bool m_bWantWrite;
    CString m_Error;
};

#endif
