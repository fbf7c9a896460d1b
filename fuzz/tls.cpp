// libFuzzer target: the server side of the transport's TLS glue (CTLSSession)
// on one end of a socket pair, fed at the other end by the input. The
// server's certificate and key are made once, in the process (a P-256 key,
// self-signed), so the target needs no files of its own.
//
// Byte 0 of the input picks the attacker:
//   bit 0 clear: raw bytes. The rest is chunks, each a length byte and that
//     many bytes (records, cut anywhere); a length of 0 ends the stream.
//   bit 0 set: a real client (OpenSSL by hand; bit 1 keeps it to TLS 1.2)
//     whose flights the rest of the input steers, one operation a byte:
//     low 3 bits 0 a handshake step, 1 a record of application data (the
//     next byte its size), 2 a renegotiation, 3 close_notify, 4 raw bytes (a
//     length byte, then the bytes), 5 the end of the stream; bits 3..7 what
//     happens to the bytes the operation made: 0..15 sent whole, 16..23 one
//     byte flipped, 24..27 cut short, 28..31 sent in two parts with the
//     server run between them (positions from the next bytes).
// After every write the server runs: handshake steps, then reads, echoing
// what it reads back through Write, until the session waits, ends or fails,
// within a bounded number of calls. What it sends goes back to the client.
//
// Checks: counts within what was asked (Read, Write), a failed session says
// why (GetError), nothing called after the end; crashes, leaks and undefined
// behaviour are the sanitizers'.
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/src/network/tls.h"
#include "fuzz/fuzzinit.h"
#include "tests/support/tlspeer.h"

namespace {

// The server's context: a fresh self-signed certificate and its key written
// into a scratch directory, loaded, and removed again.
CTLSContext* ServerContext() {
    static CTLSContext* s_pContext = [] {
        FuzzInitOnce();
        char dir[] = "/tmp/nb-fuzz-tls-XXXXXX";
        if (!mkdtemp(dir)) abort();
        std::string certFile = std::string(dir) + "/cert.pem", keyFile = std::string(dir) + "/key.pem";
        if (!WriteSelfSigned(certFile, keyFile)) abort();
        CTLSContext* pContext = new CTLSContext;
        CString error;
        bool loaded = pContext->LoadServer(certFile.c_str(), keyFile.c_str(), &error);
        unlink(certFile.c_str());
        unlink(keyFile.c_str());
        rmdir(dir);
        if (!loaded) abort();
        return pContext;
    }();
    return s_pContext;
}

// One input's run: the session on fds[0], the attacker on fds[1].
class Run {
public:
    Run() {
        if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, m_Fds) != 0) abort();
        fcntl(m_Fds[0], F_SETFL, O_NONBLOCK);
        fcntl(m_Fds[1], F_SETFL, O_NONBLOCK);
        m_pSession = new CTLSSession(ServerContext(), m_Fds[0], nullptr);
    }
    ~Run() {
        if (!m_bEnded) m_pSession->Close();
        delete m_pSession;
        close(m_Fds[0]);
        if (m_Fds[1] >= 0) close(m_Fds[1]);
    }
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    bool Ended() const { return m_bEnded; }
    // The attacker's bytes in, then the server's turn.
    void Send(const std::string& bytes) {
        if (m_Fds[1] >= 0 && !bytes.empty()) {
            ssize_t n = send(m_Fds[1], bytes.data(), bytes.size(), MSG_NOSIGNAL);
            (void)n;  // a full pair drops the rest, like a lossy attacker
        }
        Serve();
    }
    void EndStream() {
        if (m_Fds[1] >= 0) shutdown(m_Fds[1], SHUT_WR);
        Serve();
    }
    // What the server sent, taken out.
    std::string Answer() {
        std::string bytes;
        char buffer[16384];
        ssize_t n;
        while (m_Fds[1] >= 0 && (n = recv(m_Fds[1], buffer, sizeof buffer, 0)) > 0) {
            bytes.append(buffer, static_cast<size_t>(n));
        }
        return bytes;
    }

private:
    void Ended(CTLSSession::Result_t result) {
        m_bEnded = true;
        if (result == CTLSSession::TLS_FAILED && m_pSession->GetError().Length() == 0) __builtin_trap();
    }
    void Serve() {
        for (int call = 0; call < 64 && !m_bEnded; call++) {
            CTLSSession::Result_t result;
            if (!m_pSession->IsHandshakeDone()) {
                result = m_pSession->Handshake();
                if (result == CTLSSession::TLS_OK) continue;
            } else {
                size_t got = 0;
                result = m_pSession->Read(m_Buffer, sizeof m_Buffer, &got);
                if (result == CTLSSession::TLS_OK) {
                    if (got == 0 || got > sizeof m_Buffer) __builtin_trap();
                    Echo(got);
                    continue;
                }
                if (got != 0) __builtin_trap();
            }
            if (result != CTLSSession::TLS_WAIT) Ended(result);
            return;
        }
    }
    void Echo(size_t size) {
        for (size_t at = 0; at < size && !m_bEnded;) {
            size_t sent = 0;
            CTLSSession::Result_t result = m_pSession->Write(m_Buffer + at, size - at, &sent);
            if (result == CTLSSession::TLS_WAIT) return;  // the pair is full: the attacker does not read
            if (result != CTLSSession::TLS_OK) {
                Ended(result);
                return;
            }
            if (sent == 0 || sent > size - at) __builtin_trap();
            at += sent;
        }
    }

    int m_Fds[2];
    CTLSSession* m_pSession;  // owned
    bool m_bEnded = false;
    char m_Buffer[2 * TLS_RECORD_MAX];
};

// The next byte of the input (0 once it is used up).
struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool More() const { return at < size; }
    uint8_t Next() { return at < size ? data[at++] : 0; }
    std::string Bytes(size_t n) {
        if (n > size - at) n = size - at;
        std::string bytes(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return bytes;
    }
};

void RawBytes(Input& in) {
    Run run;
    while (in.More() && !run.Ended()) {
        uint8_t length = in.Next();
        if (length == 0) {
            run.EndStream();
            break;
        }
        run.Send(in.Bytes(length));
        run.Answer();
    }
}

void RealClient(Input& in, bool tls12) {
    Run run;
    static SSL_CTX* s_pClients[2] = {CTlsPeer::NewContext(0), CTlsPeer::NewContext(TLS1_2_VERSION)};
    CTlsPeer peer(s_pClients[tls12 ? 1 : 0]);
    for (int op = 0; op < 64 && in.More() && !run.Ended(); op++) {
        uint8_t code = in.Next();
        std::string bytes;
        switch (code & 7) {
        case 0:
            peer.Step();
            bytes = peer.Take();
            break;
        case 1:
            bytes = peer.Seal(std::string(1 + in.Next() * 67u, 'a'));
            break;
        case 2:
            if (SSL_version(peer.Session()) == TLS1_2_VERSION && SSL_is_init_finished(peer.Session())) {
                SSL_renegotiate(peer.Session());
                peer.Step();
            }
            bytes = peer.Take();
            break;
        case 3:
            SSL_shutdown(peer.Session());
            bytes = peer.Take();
            break;
        case 4:
            bytes = in.Bytes(in.Next());
            break;
        case 5:
            run.EndStream();
            continue;
        default:
            break;
        }
        unsigned int how = code >> 3;
        if (!bytes.empty() && how >= 16 && how < 24) {
            bytes[in.Next() * 131u % bytes.size()] ^= static_cast<char>(in.Next() | 1);
        } else if (!bytes.empty() && how >= 24 && how < 28) {
            bytes.resize(in.Next() * 131u % bytes.size());
        } else if (!bytes.empty() && how >= 28) {
            size_t cut = in.Next() * 131u % bytes.size();
            run.Send(bytes.substr(0, cut));
            bytes.erase(0, cut);
        }
        run.Send(bytes);
        std::string answer = run.Answer();
        peer.Give(answer.data(), answer.size());
        peer.Open();  // the client reads what it can (tickets, echoes, alerts)
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServerContext();
    Input in{data, size};
    uint8_t mode = in.Next();
    if (mode & 1) {
        RealClient(in, (mode & 2) != 0);
    } else {
        RawBytes(in);
    }
    ERR_clear_error();
    return 0;
}
