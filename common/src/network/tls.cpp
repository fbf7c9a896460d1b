// TLS contexts and sessions over OpenSSL 3: loading and reloading a server's
// certificate, a client's trust store, and the non-blocking handshake, reads
// and writes of one connection. Locks: see tls.h.
#include "common/src/network/tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <climits>

#include "common/src/cbase.h"
#include "common/src/datatypes/mutex.h"
#include "common/src/log.h"

namespace {

// The one protocol the server offers, in ALPN's wire form: one length byte, then the name.
const unsigned char kAlpnHttp[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
// Sessions are resumed only under this id context; its terminating NUL is left out when it is set.
const unsigned char kSessionContext[] = "natbridge";

// The newest error OpenSSL queued, as a short text; the queue is emptied.
CString LibraryError(const char* fallback) {
    // The newest queued error gives the reason; clearing the whole queue afterwards keeps it from
    // being blamed on a later call.
    unsigned long code = ERR_peek_last_error();
    const char* reason = code ? ERR_reason_error_string(code) : nullptr;
    CString text = reason ? CString(reason) : CString(fallback);
    ERR_clear_error();
    return text;
}

// A file that cannot be opened says why in the system's words.
bool Readable(const CString& path, const char* what, CString* pError) {
    // The file is opened and closed at once only to capture errno; the library would report a
    // missing file less plainly.
    int fd = OS_OpenFileRead(path.Ptr());
    if (fd >= 0) {
        OS_CloseFile(fd);
        return true;
    }
    *pError = Sprintf("cannot read the %s file %s: %s", what, path.Ptr(), strerror(errno));
    return false;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outLength, const unsigned char* in,
               unsigned int inLength, void*) {
    unsigned char* selected = nullptr;
    // With a one-entry server list, this negotiates only when the client offered that protocol.
    if (SSL_select_next_proto(&selected, outLength, kAlpnHttp, sizeof(kAlpnHttp), in, inLength) !=
        OPENSSL_NPN_NEGOTIATED) {
        return SSL_TLSEXT_ERR_NOACK;  // no protocol the client offered is ours: go on without
    }
    *out = selected;
    return SSL_TLSEXT_ERR_OK;
}

// The settings both sides share: TLS 1.2 and up, writes that may end after
// any whole record and be offered again from another address, record
// buffers released while a connection is idle, a peer's bare end of stream
// read as its end.
SSL_CTX* NewContext(const SSL_METHOD* method) {
    SSL_CTX* pContext = SSL_CTX_new(method);
    if (!pContext) return nullptr;
    SSL_CTX_set_min_proto_version(pContext, TLS1_2_VERSION);
    // A partial write lets SSL_write return after any whole record. The moving buffer lets a retry
    // pass the same bytes from another address. Released buffers free memory on idle connections.
    SSL_CTX_set_mode(pContext,
                     SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
    // The unexpected-EOF option makes a bare end of stream come back as SSL_ERROR_ZERO_RETURN,
    // which Outcome reads as a close.
    SSL_CTX_set_options(pContext, SSL_OP_IGNORE_UNEXPECTED_EOF | SSL_OP_NO_RENEGOTIATION);
    return pContext;
}

SSL_CTX* NewServerContext(const CString& certFile, const CString& keyFile, CString* pError) {
    // Both files are checked before the library is touched, so a missing file is reported with the
    // system's reason.
    if (!Readable(certFile, "certificate", pError) || !Readable(keyFile, "key", pError)) return nullptr;
    ERR_clear_error();
    SSL_CTX* pContext = NewContext(TLS_server_method());
    if (!pContext) {
        *pError = Sprintf("cannot set up TLS: %s", LibraryError("out of memory").Ptr());
        return nullptr;
    }
    if (SSL_CTX_use_certificate_chain_file(pContext, certFile.Ptr()) != 1) {
        *pError = Sprintf("cannot load the certificate %s: %s", certFile.Ptr(), LibraryError("not a PEM certificate").Ptr());
    } else if (SSL_CTX_use_PrivateKey_file(pContext, keyFile.Ptr(), SSL_FILETYPE_PEM) != 1) {
        // The key is checked against the loaded certificate as it is loaded; a mismatch gets its
        // own plain message.
        if (ERR_GET_REASON(ERR_peek_last_error()) == X509_R_KEY_VALUES_MISMATCH) {
            *pError = Sprintf("the key %s does not belong to the certificate %s", keyFile.Ptr(), certFile.Ptr());
            ERR_clear_error();
        } else {
            *pError = Sprintf("cannot load the key %s: %s", keyFile.Ptr(), LibraryError("not a PEM private key").Ptr());
        }
    } else if (SSL_CTX_check_private_key(pContext) != 1) {
        *pError = Sprintf("the key %s does not belong to the certificate %s", keyFile.Ptr(), certFile.Ptr());
        ERR_clear_error();
    } else {
        SSL_CTX_set_alpn_select_cb(pContext, SelectAlpn, nullptr);
        // The id context is set only once everything has loaded, on the one path that returns the
        // context; every failure path frees it.
        SSL_CTX_set_session_id_context(pContext, kSessionContext, sizeof(kSessionContext) - 1);
        return pContext;
    }
    SSL_CTX_free(pContext);
    return nullptr;
}

}  // namespace

// Holds no context until LoadServer or InitClient succeeds; until then Acquire returns null and a
// new session records "no certificate loaded".
CTLSContext::CTLSContext() : m_hMutex(OS_MutexCreate(MT_BINARY)), m_pContext(nullptr), m_bServer(false) {}

CTLSContext::~CTLSContext() {
    SSL_CTX_free(m_pContext);
    OS_MutexDestroy(m_hMutex);
}

bool CTLSContext::LoadServer(const CString& certFile, const CString& keyFile, CString* pError) {
    // The new context is built before the lock is taken, so a failed load leaves the current
    // context and its paths untouched.
    SSL_CTX* pContext = NewServerContext(certFile, keyFile, pError);
    if (!pContext) return false;
    CScopedLock lock(m_hMutex);
    SSL_CTX_free(m_pContext);
    m_pContext = pContext;
    m_bServer = true;
    m_CertFile = certFile;
    m_KeyFile = keyFile;
    return true;
}

// The paths are copied under the lock and the files loaded outside it, so a slow load never blocks
// Acquire. Only the swap is locked, and a failure leaves the old context in place.
bool CTLSContext::Reload(CString* pError) {
    CString certFile, keyFile;
    {
        CScopedLock lock(m_hMutex);
        OS_ASSERTMSG(m_bServer, "Reason: %s", "Reload of a context that holds no certificate");
        certFile = m_CertFile;
        keyFile = m_KeyFile;
    }
    SSL_CTX* pContext = NewServerContext(certFile, keyFile, pError);
    if (!pContext) return false;
    CScopedLock lock(m_hMutex);
    // Sessions made from the old settings hold their own reference.
    SSL_CTX_free(m_pContext);
    m_pContext = pContext;
    return true;
}

// Reports either outcome to the log; after a failure the old certificate stays in use.
bool CTLSContext::ReloadAndLog() {
    CString error;
    if (!Reload(&error)) {
        Log_PrintAll("Warning: TLS certificate not reloaded, the old one stays: %s", error.Ptr());
        return false;
    }
    Log_PrintAll("TLS certificate %s reloaded", GetCertFile().Ptr());
    return true;
}

bool CTLSContext::InitClient(const CString& caFile, CString* pError) {
    // An empty caFile means the system's default trust store; only a named file is checked for
    // readability.
    if (caFile.Length() > 0 && !Readable(caFile, "CA", pError)) return false;
    ERR_clear_error();
    SSL_CTX* pContext = NewContext(TLS_client_method());
    if (!pContext) {
        *pError = Sprintf("cannot set up TLS: %s", LibraryError("out of memory").Ptr());
        return false;
    }
    // SSL_VERIFY_PEER makes the handshake fail when the server's certificate does not chain to a
    // loaded trust anchor.
    SSL_CTX_set_verify(pContext, SSL_VERIFY_PEER, nullptr);
    bool loaded = caFile.Length() == 0 ? SSL_CTX_set_default_verify_paths(pContext) == 1
                                   : SSL_CTX_load_verify_locations(pContext, caFile.Ptr(), nullptr) == 1;
    if (!loaded) {
        *pError = caFile.Length() == 0
                      ? Sprintf("cannot load the system's trusted certificates: %s", LibraryError("unknown").Ptr())
                      : Sprintf("cannot load the CA file %s: %s", caFile.Ptr(), LibraryError("no certificate in it").Ptr());
        SSL_CTX_free(pContext);
        return false;
    }
    CScopedLock lock(m_hMutex);
    SSL_CTX_free(m_pContext);
    m_pContext = pContext;
    m_bServer = false;
    // The paths are cleared and m_bServer set false, so a Reload after this trips the assertion.
    m_CertFile = CString();
    m_KeyFile = CString();
    return true;
}

SSL_CTX* CTLSContext::Acquire() {
    CScopedLock lock(m_hMutex);
    // The reference is taken under the lock, so a concurrent reload that frees the old context
    // cannot drop it to zero before the caller uses it.
    if (m_pContext) SSL_CTX_up_ref(m_pContext);
    return m_pContext;
}

CTLSSession::CTLSSession(CTLSContext* pContext, int socket, const char* serverName)
    : m_pSSL(nullptr), m_bDone(false), m_bWantWrite(false) {
    OS_ASSERT(pContext != nullptr && socket >= 0);
    SSL_CTX* pSettings = pContext->Acquire();
    if (!pSettings) {
        m_Error = "no certificate loaded";
        return;
    }
    ERR_clear_error();
    m_pSSL = SSL_new(pSettings);
    SSL_CTX_free(pSettings);  // the session holds its own reference
    // When SSL_new returns null, m_pSSL is already null; in both failure cases the session stays
    // null and each later call returns TLS_FAILED.
    if (!m_pSSL || SSL_set_fd(m_pSSL, socket) != 1) {
        m_Error = LibraryError("out of memory");
        SSL_free(m_pSSL);
        m_pSSL = nullptr;
        return;
    }
    if (pContext->IsServer()) {
        SSL_set_accept_state(m_pSSL);
        return;
    }
    SSL_set_connect_state(m_pSSL);
    // A client's first step is its hello: it waits to be able to write.
    m_bWantWrite = true;
    if (serverName == nullptr || serverName[0] == 0) return;
    unsigned char address[16];
    // The buffer is sized for an IPv6 address. An IP literal is verified against the certificate's
    // IP address and sent without SNI, since SNI takes only host names; a name is sent as SNI and
    // checked as the host name.
    bool literal = inet_pton(AF_INET, serverName, address) == 1 || inet_pton(AF_INET6, serverName, address) == 1;
    if (literal) {
        X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(m_pSSL), serverName);
    } else {
        SSL_set_tlsext_host_name(m_pSSL, serverName);
        SSL_set1_host(m_pSSL, serverName);
    }
}

CTLSSession::~CTLSSession() { SSL_free(m_pSSL); }

CTLSSession::Result_t CTLSSession::Outcome(int result, const char* operation) {
    // errno is taken first, so nothing called below can change the value that SSL_ERROR_SYSCALL is
    // judged by.
    int savedErrno = errno;
    int error = SSL_get_error(m_pSSL, result);
    switch (error) {
    case SSL_ERROR_WANT_READ:
        m_bWantWrite = false;
        return TLS_WAIT;
    case SSL_ERROR_WANT_WRITE:
        m_bWantWrite = true;
        return TLS_WAIT;
    case SSL_ERROR_ZERO_RETURN:
        ERR_clear_error();
        // A clean close counts as the peer's end only after the handshake; during it, the close is
        // a failure.
        if (m_bDone) return TLS_CLOSED;
        m_Error = Sprintf("the peer closed the connection during the %s", operation);
        return TLS_FAILED;
    case SSL_ERROR_SYSCALL:
        // An empty error queue means the socket call failed on its own; EAGAIN, EWOULDBLOCK or
        // EINTR here means wait for readability.
        if (ERR_peek_last_error() == 0) {
            if (savedErrno == EAGAIN || savedErrno == EWOULDBLOCK || savedErrno == EINTR) {
                m_bWantWrite = false;
                return TLS_WAIT;
            }
            m_Error = savedErrno ? Sprintf("%s during the %s", strerror(savedErrno), operation)
                                 : Sprintf("the peer closed the connection during the %s", operation);
            // After the handshake, a bare end of stream with no errno is the peer's end, although
            // m_Error has been set.
            if (m_bDone && savedErrno == 0) return TLS_CLOSED;
            return TLS_FAILED;
        }
        break;
    default:
        break;
    }
    long verify = SSL_get_verify_result(m_pSSL);
    // A failed certificate check is reported only before the handshake completes, since it
    // explains a handshake failure better than the library's generic reason.
    if (!m_bDone && verify != X509_V_OK) {
        m_Error = Sprintf("certificate verify failed: %s", X509_verify_cert_error_string(verify));
        ERR_clear_error();
    } else {
        m_Error = LibraryError("protocol error");
    }
    return TLS_FAILED;
}

CTLSSession::Result_t CTLSSession::Handshake() {
    if (!m_pSSL) return TLS_FAILED;
    // Once done, this returns TLS_OK without calling the library, so it may be called again.
    if (m_bDone) return TLS_OK;
    ERR_clear_error();
    int result = SSL_do_handshake(m_pSSL);
    if (result == 1) {
        m_bDone = true;
        m_bWantWrite = false;
        return TLS_OK;
    }
    return Outcome(result, "handshake");
}

CTLSSession::Result_t CTLSSession::Read(char* buffer, size_t size, size_t* pBytes) {
    *pBytes = 0;
    if (!m_pSSL) return TLS_FAILED;
    ERR_clear_error();
    // SSL_read takes an int, so a larger size is clamped to INT_MAX and the caller gets fewer
    // bytes.
    int result = SSL_read(m_pSSL, buffer, size > INT_MAX ? INT_MAX : static_cast<int>(size));
    if (result > 0) {
        *pBytes = static_cast<size_t>(result);
        return TLS_OK;
    }
    return Outcome(result, "read");
}

CTLSSession::Result_t CTLSSession::Write(const void* data, size_t size, size_t* pBytes) {
    *pBytes = 0;
    if (!m_pSSL) return TLS_FAILED;
    ERR_clear_error();
    int result = SSL_write(m_pSSL, data, size > INT_MAX ? INT_MAX : static_cast<int>(size));
    if (result > 0) {
        *pBytes = static_cast<size_t>(result);
        return TLS_OK;
    }
    return Outcome(result, "write");
}

// The count of bytes read from the socket's BIO: true once any byte has come from the peer.
bool CTLSSession::HasHeardPeer() const { return m_pSSL && BIO_number_read(SSL_get_rbio(m_pSSL)) > 0; }

void CTLSSession::Close() {
    // A close_notify is sent only after a completed handshake; the result is ignored, so on a
    // non-blocking socket it is one try.
    if (!m_pSSL || !m_bDone) return;
    ERR_clear_error();
    SSL_shutdown(m_pSSL);
    ERR_clear_error();
}
