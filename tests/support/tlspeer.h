// Test support: a TLS client driven by hand (OpenSSL over memory buffers)
// for hostile-client tests, the TLS fuzz target and benchmarks. Its records
// are bytes the caller moves itself, so it may cut, corrupt, delay or
// reorder them; over a blocking socket it also handshakes by itself. It
// verifies no certificate (an attacker does not care). Header-only; one
// thread at a time per peer. Also the first flight of a real client, and a
// self-signed certificate made in the process.
#ifndef NB_TESTS_SUPPORT_TLSPEER_H
#define NB_TESTS_SUPPORT_TLSPEER_H

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <poll.h>
#include <stdio.h>
#include <sys/socket.h>

#include <chrono>
#include <string>

#include "tests/support/sockets.h"

class CTlsPeer {
public:
    // maxVersion: TLS1_2_VERSION to keep to TLS 1.2 (renegotiation); 0 for
    // the library's newest.
    explicit CTlsPeer(int maxVersion = 0) {
        SSL_CTX* pContext = NewContext(maxVersion);
        Start(pContext);
        SSL_CTX_free(pContext);  // the session holds its own reference
    }
    // With settings shared by many peers (NewContext; referenced here).
    explicit CTlsPeer(SSL_CTX* pContext) { Start(pContext); }
    // A client's settings: no verification, TLS up to maxVersion (0: the
    // newest). The caller frees it (SSL_CTX_free).
    static SSL_CTX* NewContext(int maxVersion) {
        SSL_CTX* pContext = SSL_CTX_new(TLS_client_method());
        SSL_CTX_set_verify(pContext, SSL_VERIFY_NONE, nullptr);
        if (maxVersion) SSL_CTX_set_max_proto_version(pContext, maxVersion);
        return pContext;
    }
    ~CTlsPeer() { SSL_free(m_pSSL); }
    CTlsPeer(const CTlsPeer&) = delete;
    CTlsPeer& operator=(const CTlsPeer&) = delete;

    SSL* Session() const { return m_pSSL; }
    // One handshake step: 1 done, 0 wants the server's bytes, -1 failed.
    int Step() {
        ERR_clear_error();
        int r = SSL_do_handshake(m_pSSL);
        if (r == 1) return 1;
        int e = SSL_get_error(m_pSSL, r);
        ERR_clear_error();
        return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE ? 0 : -1;
    }
    // What the client has to send, taken out.
    std::string Take() {
        std::string bytes;
        char buffer[4096];
        int n;
        while ((n = BIO_read(m_pOut, buffer, sizeof buffer)) > 0) bytes.append(buffer, static_cast<size_t>(n));
        return bytes;
    }
    // Bytes from the server.
    void Give(const void* data, size_t size) {
        if (size > 0) BIO_write(m_pIn, data, static_cast<int>(size));
    }
    // plain as the client's records, taken out.
    std::string Seal(const std::string& plain) {
        ERR_clear_error();
        SSL_write(m_pSSL, plain.data(), static_cast<int>(plain.size()));
        ERR_clear_error();
        return Take();
    }
    // The plaintext of what was given so far (whole records only).
    std::string Open() {
        std::string plain;
        char buffer[16384];
        ERR_clear_error();
        int n;
        while ((n = SSL_read(m_pSSL, buffer, sizeof buffer)) > 0) plain.append(buffer, static_cast<size_t>(n));
        ERR_clear_error();
        return plain;
    }
    // Sends what is pending and reads what fd has within timeoutMs (one
    // receive); false when the peer ended or nothing came.
    bool Exchange(int fd, int timeoutMs) {
        std::string out = Take();
        if (!out.empty() && !WriteAll(fd, out)) return false;
        if (!WaitReadable(fd, timeoutMs)) return false;
        char buffer[16384];
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return false;
        Give(buffer, static_cast<size_t>(n));
        return true;
    }
    // The whole handshake over a connected socket, within timeoutMs.
    bool Handshake(int fd, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int step = Step();
            if (step < 0) return false;
            if (step == 1) return WriteAll(fd, Take());
            if (!Exchange(fd, MsLeft(deadline))) return false;
        }
    }
    // Reads from fd until the plaintext holds want bytes, within timeoutMs.
    std::string Receive(int fd, size_t want, int timeoutMs) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        std::string plain = Open();
        while (plain.size() < want && Exchange(fd, MsLeft(deadline))) plain += Open();
        return plain;
    }

private:
    void Start(SSL_CTX* pContext) {
        m_pSSL = SSL_new(pContext);
        m_pIn = BIO_new(BIO_s_mem());
        m_pOut = BIO_new(BIO_s_mem());
        SSL_set_bio(m_pSSL, m_pIn, m_pOut);  // the session owns both now
        SSL_set_connect_state(m_pSSL);
    }

    SSL* m_pSSL;          // owned
    BIO* m_pIn;           // owned by m_pSSL: the server's bytes
    BIO* m_pOut;          // owned by m_pSSL: the client's bytes
};

// A real client's first flight (its ClientHello record), as the library
// writes it: a different one on every call (its randoms and key shares).
inline std::string RealClientHello(int maxVersion = 0) {
    CTlsPeer peer(maxVersion);
    peer.Step();
    return peer.Take();
}

// A fresh P-256 key and a self-signed certificate for "localhost" made in
// the process, written as PEM to certFile and keyFile (for programs that
// cannot run scripts/testcerts.sh); false when they cannot be written.
inline bool WriteSelfSigned(const std::string& certFile, const std::string& keyFile) {
    EVP_PKEY* key = EVP_EC_gen("P-256");
    X509* cert = X509_new();
    bool ok = key && cert;
    if (ok) {
        X509_set_version(cert, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
        X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
        X509_gmtime_adj(X509_getm_notAfter(cert), 3600L * 24 * 365);
        X509_set_pubkey(cert, key);
        X509_NAME* name = X509_get_subject_name(cert);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1,
                                   -1, 0);
        X509_set_issuer_name(cert, name);
        ok = X509_sign(cert, key, EVP_sha256()) > 0;
    }
    FILE* c = ok ? fopen(certFile.c_str(), "w") : nullptr;
    FILE* k = ok ? fopen(keyFile.c_str(), "w") : nullptr;
    ok = c && k && PEM_write_X509(c, cert) == 1 &&
         PEM_write_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
    if (c) fclose(c);
    if (k) fclose(k);
    X509_free(cert);
    EVP_PKEY_free(key);
    return ok;
}

#endif
