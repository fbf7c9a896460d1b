// Helpers of the TLS benchmarks (bench_tls_relay, bench_tls_web): throw-away
// certificates made at run time by scripts/testcerts.sh in a scratch
// directory, the load generator's TLS with OpenSSL on blocking sockets (one
// Stream type for plain and TLS connections, so that every path is driven by
// the same code), and haproxy relaying TLS on both legs. Nothing here is
// linked into the daemon; no key is ever written outside the scratch
// directory, which is removed on every exit path (benchutil.h's Die and
// stop signals included).
#ifndef NB_BENCH_TLSBENCH_H
#define NB_BENCH_TLSBENCH_H

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/time.h>

#include <string>

#include "bench/benchutil.h"

namespace bench {

// The certificates of one run: dir holds ca.pem, server.pem, server.key and
// server-combined.pem (certificate then key, as haproxy takes them).
struct Certs {
    std::string dir;
    std::string Path(const std::string& name) const { return dir + "/" + name; }
};

// Makes the certificates in a scratch directory of the benchmark (removed by
// ReleaseOwned and RemoveTree like every other).
inline Certs MakeCerts() {
    Certs c;
    c.dir = MakeScratchDir("natbridge-bench-certs");
    std::string out = c.dir + "/testcerts.txt";
    pid_t pid = Spawn(c.dir, {"/bin/bash", NB_SOURCE_DIR "/scripts/testcerts.sh", c.dir}, out);
    int status = -1;
    waitpid(pid, &status, 0);
    Forget(OwnedResources().pids, pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) Die(("scripts/testcerts.sh failed: " + FirstLine(out)).c_str());
    std::ifstream cert(c.Path("server.pem")), key(c.Path("server.key"));
    std::ofstream both(c.Path("server-combined.pem"));
    both << cert.rdbuf() << key.rdbuf();
    both.close();
    chmod(c.Path("server-combined.pem").c_str(), 0600);
    return c;
}

// The load generator's contexts. Read-ahead with a large buffer lets one
// recv take several records, on every path alike.
inline SSL_CTX* ClientContext(const Certs& certs) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    if (!ctx || SSL_CTX_load_verify_locations(ctx, certs.Path("ca.pem").c_str(), nullptr) != 1)
        Die("TLS client context");
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    return ctx;
}

inline SSL_CTX* ServerContext(const Certs& certs) {
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    if (!ctx || SSL_CTX_use_certificate_chain_file(ctx, certs.Path("server.pem").c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx, certs.Path("server.key").c_str(), SSL_FILETYPE_PEM) != 1)
        Die("TLS server context");
    SSL_CTX_set_read_ahead(ctx, 1);
    SSL_CTX_set_default_read_buffer_len(ctx, 64 * 1024);
    return ctx;
}

inline void SetTimeouts(int fd, int ms) {
    timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One connection of the load generator: plain (ssl null) or TLS, on a
// blocking socket whose reads and writes time out (SetTimeouts). Reads and
// writes may run on two threads at once only over plain sockets; a TLS
// stream is written by one thread or read by one thread (the lanes do
// exactly that).
struct Stream {
    int fd = -1;
    SSL* ssl = nullptr;  // owned; null for plain

    bool Write(const void* data, size_t n) {
        if (!ssl) return ::WriteAll(fd, data, n);
        ERR_clear_error();
        return SSL_write(ssl, data, static_cast<int>(n)) == static_cast<int>(n);
    }
    // Up to n bytes; <= 0 on end, error or time-out.
    long Read(void* data, size_t n) {
        if (!ssl) return static_cast<long>(recv(fd, data, n, 0));
        ERR_clear_error();
        return SSL_read(ssl, data, static_cast<int>(std::min<size_t>(n, 1 << 30)));
    }
    bool ReadAll(void* data, size_t n) {
        char* p = static_cast<char*>(data);
        while (n > 0) {
            long r = Read(p, n);
            if (r <= 0) return false;
            p += r;
            n -= static_cast<size_t>(r);
        }
        return true;
    }
    void Close() {
        if (ssl) SSL_free(ssl);  // no close_notify: the peer sees the socket end
        if (fd >= 0) close(fd);
        ssl = nullptr;
        fd = -1;
    }
    std::string Cipher() const {
        return ssl ? std::string(SSL_get_version(ssl)) + " " + SSL_get_cipher_name(ssl) : "plain";
    }
};

// Starts TLS on a connected socket as client (ctx a client's) or server;
// dies when the handshake fails.
inline Stream StartTLS(int fd, SSL_CTX* ctx, bool client) {
    Stream s;
    s.fd = fd;
    SetTimeouts(fd, 10000);
    if (!ctx) return s;
    s.ssl = SSL_new(ctx);
    if (!s.ssl || SSL_set_fd(s.ssl, fd) != 1) Die("SSL_new");
    if (client) {
        SSL_set_tlsext_host_name(s.ssl, "localhost");
        SSL_set1_host(s.ssl, "localhost");
    }
    ERR_clear_error();
    if ((client ? SSL_connect(s.ssl) : SSL_accept(s.ssl)) != 1) {
        char why[256];
        ERR_error_string_n(ERR_peek_last_error(), why, sizeof why);
        fprintf(stderr, "TLS handshake: %s\n", why);
        Die("TLS handshake");
    }
    return s;
}

// CPU time (ns) a process has run so far, all its threads together
// (/proc/PID/task/*/schedstat); -1 when it cannot be read. Differences of
// two readings say what a stretch of work cost the process, whatever else
// the machine ran meanwhile.
inline long long CpuNs(pid_t pid) {
    if (pid <= 0) return -1;
    std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    std::error_code error;
    long long total = 0;
    bool any = false;
    for (const auto& task : std::filesystem::directory_iterator(tasks, error)) {
        std::ifstream in(task.path().string() + "/schedstat");
        long long ns = 0;
        if (in >> ns) {
            total += ns;
            any = true;
        }
    }
    return any ? total : -1;
}

// The pids of this program's children running binary (by /proc/PID/exe).
inline std::vector<pid_t> ChildrenRunning(const std::string& binary) {
    std::vector<pid_t> found;
    std::error_code error;
    std::filesystem::path want = std::filesystem::canonical(binary, error);
    if (error) return found;
    std::string self = std::to_string(getpid());
    std::ifstream children("/proc/" + self + "/task/" + self + "/children");
    for (pid_t pid; children >> pid;) {
        std::filesystem::path exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", error);
        if (!error && exe == want) found.push_back(pid);
    }
    return found;
}

// Connects to a loopback port, then TLS when ctx is not null.
inline Stream Open(int port, SSL_CTX* ctx) { return StartTLS(ConnectTo(port), ctx, true); }

// The daemon's TLS port from its log ("Proxy Server TLS Port= N"), 0 when
// it reports none within a few seconds.
inline int TLSPortOf(const Daemon& daemon) {
    for (int i = 0; i < 300; i++) {
        std::ifstream log(daemon.LogPath());
        std::string line;
        while (std::getline(log, line)) {
            size_t at = line.find("Proxy Server TLS Port= ");
            if (at != std::string::npos) return atoi(line.c_str() + at + 23);
        }
        usleep(10000);
    }
    return 0;
}

// haproxy forwarding TLS on both legs, one thread, no logging: it ends the
// clients' TLS on a listener handed to it (bind fd@N ssl crt FILE) and
// speaks TLS again to the benchmark's own backend listener (server ... ssl
// verify none), whose accepted connections the benchmark answers as a TLS
// server. As in benchutil.h's Haproxy, accepting from Backend() right after
// a client connected to FrontPort() yields that client's far end.
class HaproxyTLS {
public:
    HaproxyTLS(const Certs& certs, SSL_CTX* clientCtx, SSL_CTX* serverCtx) {
        m_Binary = FindOnPath("haproxy");
        if (m_Binary.empty() && access("/usr/sbin/haproxy", X_OK) == 0) m_Binary = "/usr/sbin/haproxy";
        if (m_Binary.empty()) {
            m_Status = "haproxy: not installed";
            return;
        }
        m_Front = Listen(128);
        m_Back = Listen(128);
        m_Dir = MakeScratchDir("natbridge-bench-haproxy-tls");
        std::string cfg = m_Dir + "/haproxy.cfg";
        std::ofstream(cfg) << "global\n"
                              "    nbthread "
                           << DaemonThreads()
                           << "\n"
                              "    maxconn 4000\n"
                              "defaults\n"
                              "    mode tcp\n"
                              "    timeout connect 10s\n"
                              "    timeout client 10m\n"
                              "    timeout server 10m\n"
                              "frontend clients\n"
                              "    bind fd@"
                           << m_Front.fd << " ssl crt " << certs.Path("server-combined.pem")
                           << "\n"
                              "    default_backend receivers\n"
                              "backend receivers\n"
                              "    server receiver 127.0.0.1:"
                           << m_Back.port << " ssl verify none\n";
        m_Pid = Spawn(m_Dir, {m_Binary, "-db", "-q", "-f", cfg}, m_Dir + "/output.txt", m_Front.fd);
        // One connection through it shows that it forwards.
        int client = -1;
        for (int waited = 0; client < 0 && waited < 10000 && !Exited(m_Pid); waited += 100) {
            client = ConnectClient(m_Front.port);
            if (client < 0) usleep(100000);
        }
        int far = -1;
        if (client >= 0) {
            Stream c = StartTLS(client, clientCtx, true);
            far = AcceptWithin(m_Back.fd, 10000);
            if (far >= 0) {
                Stream f = StartTLS(far, serverCtx, false);
                m_Cipher = f.Cipher();
                f.Close();
            }
            c.Close();
        }
        if (far < 0) {
            std::string why = FirstLine(m_Dir + "/output.txt");
            m_Status = "haproxy: did not start" + (why.empty() ? std::string() : " (" + why + ")");
            Shut();
            return;
        }
        m_Status = "haproxy " + Version();
    }
    ~HaproxyTLS() { Shut(); }
    HaproxyTLS(const HaproxyTLS&) = delete;
    HaproxyTLS& operator=(const HaproxyTLS&) = delete;

    bool Running() const { return m_Pid > 0; }
    pid_t Pid() const { return m_Pid; }
    const std::string& Status() const { return m_Status; }
    // The protocol and cipher haproxy chose towards the backend.
    const std::string& BackCipher() const { return m_Cipher; }
    int FrontPort() const { return m_Front.port; }
    int Backend() const { return m_Back.fd; }

private:
    std::string Version() const {
        std::string out = m_Dir + "/version.txt";
        pid_t pid = Spawn(m_Dir, {m_Binary, "-v"}, out);
        waitpid(pid, nullptr, 0);
        Forget(OwnedResources().pids, pid);
        std::string line = FirstLine(out);  // "HAProxy version 2.6.12-1 2023/... - https://..."
        std::string key = "version ";
        size_t at = line.find(key);
        if (at == std::string::npos) return "(version unknown)";
        at += key.size();
        return line.substr(at, line.find(' ', at) - at);
    }
    void Shut() {
        if (m_Pid > 0) Stop(m_Pid, SIGTERM, 2000);
        m_Pid = -1;
        if (m_Front.fd >= 0) close(m_Front.fd);
        if (m_Back.fd >= 0) close(m_Back.fd);
        m_Front.fd = m_Back.fd = -1;
        if (!m_Dir.empty()) {
            RemoveTree(m_Dir);
            Forget(OwnedResources().dirs, m_Dir);
        }
        m_Dir.clear();
    }

    std::string m_Binary;
    std::string m_Dir;
    std::string m_Status;
    std::string m_Cipher;
    Listener m_Front, m_Back;
    pid_t m_Pid = -1;
};

}  // namespace bench

#endif
