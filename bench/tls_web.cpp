// bench_tls_web: static files over HTTPS (HTTP/1.1 keep-alive inside TLS),
// measured by wrk (16 connections, 2 threads) against a small server of ours
// (this program run with --serve ROOT [CERT KEY]: one CWebServer whose
// owner loop waits in Dispatch(100), over TLS with CWebServer::SetTLS when
// given the certificate; one such process for HTTPS and one for HTTP) and
// against nginx (one worker process, access log off, the same root and
// certificate, one plain and one "ssl" listener, TLS 1.2 and 1.3 as ours
// takes them; nginx 1.22 offers no 1.3 unless told), all on loopback ports
// and started and stopped here, in the same run. The
// certificate is made at run time by scripts/testcerts.sh (EC P-256).
// Rows: a 1 KiB and a 1 MiB file; requests/s, p50 and p99 latency over
// HTTPS and ours/nginx (goal >= 1), then the same over plain HTTP for what
// TLS costs each server. The four (server, protocol) ways run in turns,
// four short runs each, and each figure is the median run. Without wrk
// nothing is measured; without nginx its columns say so.
// Usage: bench_tls_web [--seconds S] [--only ours|nginx] [--file 1k|1m]
//   --seconds: wrk time per figure (default 8), split over the four runs;
//   --only runs the HTTPS rows of one server alone, for profiling
//   (perf record -g -p PID, the PID printed at the start; bench/tls_profile.sh);
//   --file keeps one row.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "bench/tlsbench.h"
#include "bench/wrkrun.h"
#include "common/src/network/webserver.h"
#include "common/src/osutils.h"

using namespace bench;

namespace {

int g_Seconds = 8;  // per figure, split into kRounds runs
const int kRounds = 4;

// Serves every target as a file of the root.
class FileApp : public IWebServerCallback {
public:
    int WebRequest(const CString&, const CAssocArray<CString, CString>&,
                   const CAssocArray<CString, CString>&) override {
        return WEB_FILE;
    }
};

std::atomic<bool> g_Stop{false};
void OnTerm(int) { g_Stop = true; }

// Our server, over TLS when cert and key are given (CWebServer::SetTLS
// before Init), else plain; prints "port N".
int Serve(const char* root, const char* cert, const char* key) {
    OS_Init(nullptr);
    signal(SIGTERM, OnTerm);
    FileApp app;
    CWebServer server;
    if (cert && !server.SetTLS(cert, key)) return 1;
    int port = server.Init(&app, 0, root, "127.0.0.1");
    if (port == 0) return 1;
    printf("port %d\n", port);
    fflush(stdout);
    while (!g_Stop) server.Dispatch(100);
    server.Shutdown();
    OS_DeInit();
    return 0;
}

// Starts this program as our server (TLS with the certificates, or plain)
// and waits for its port; dies when it does not come.
pid_t StartOurs(const std::string& dir, const std::string& root, const Certs* certs, int* pPort) {
    std::string name = certs ? "/ours-tls.txt" : "/ours.txt";
    std::vector<std::string> argv = {"/proc/self/exe", "--serve", root};
    if (certs) {
        argv.push_back(certs->Path("server.pem"));
        argv.push_back(certs->Path("server.key"));
    }
    pid_t pid = Spawn(dir, argv, dir + name);
    *pPort = NumberFrom(dir + name, pid, "port");
    if (*pPort == 0) Die(("our server did not start: " + FirstLine(dir + name)).c_str());
    return pid;
}

// The run of median requests/s; not ok if any run was not.
WrkResult Median(std::vector<WrkResult> runs) {
    if (runs.empty()) return WrkResult();
    std::sort(runs.begin(), runs.end(), [](const WrkResult& a, const WrkResult& b) { return a.rps < b.rps; });
    WrkResult m = runs[runs.size() / 2];
    for (const WrkResult& r : runs) m.ok = m.ok && r.ok;
    std::sort(runs.begin(), runs.end(), [](const WrkResult& a, const WrkResult& b) { return a.perCpu < b.perCpu; });
    m.perCpu = runs[runs.size() / 2].perCpu;
    return m;
}

// One server under test: its ports (0: not serving that way) and process.
struct Server {
    const char* name;
    pid_t pid = -1;       // nginx: its master; ours: the TLS server
    pid_t plainPid = -1;  // ours: the plain server, a process of its own
    pid_t worker = -1;    // the process that serves TLS (nginx: its one worker, which also serves plain)
    int plainPort = 0, tlsPort = 0;
};

// One wrk run against a server, with what it cost the server's CPU.
WrkResult Measure(const std::string& wrk, const std::string& dir, const std::string& url, int seconds, pid_t worker) {
    long long before = CpuNs(worker);
    WrkResult r = RunWrk(wrk, dir, url, seconds);
    long long after = CpuNs(worker);
    if (before >= 0 && after > before) r.perCpu = r.rps * seconds / ((after - before) / 1e9);
    return r;
}

std::string CostRatio(const WrkResult& a, const WrkResult& b) {
    if (a.perCpu <= 0 || b.perCpu <= 0) return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", a.perCpu / b.perCpu);
    return buf;
}

std::string Url(bool tls, int port, const char* path) {
    return std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) + path;
}

void PrintResult(const WrkResult& r) {
    if (r.rps > 0)
        printf("%10.0f %8.3f %8.3f", r.rps, r.p50, r.p99);
    else
        printf("%10s %8s %8s", "-", "-", "-");
}

std::string Ratio(const WrkResult& a, const WrkResult& b) {
    if (a.rps <= 0 || b.rps <= 0) return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", a.rps / b.rps);
    return buf;
}

// The protocol and cipher a client of ours negotiates with port.
std::string CipherAt(int port, SSL_CTX* ctx) {
    if (port <= 0) return "-";
    Stream s = Open(port, ctx);
    std::string c = s.Cipher();
    s.Close();
    return c;
}

[[noreturn]] void Usage() {
    fprintf(stderr, "usage: bench_tls_web [--seconds S] [--only ours|nginx] [--file 1k|1m]\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 5 && std::string(argv[1]) == "--serve") return Serve(argv[2], argv[3], argv[4]);
    if (argc == 3 && std::string(argv[1]) == "--serve") return Serve(argv[2], nullptr, nullptr);
    std::string only, file;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            g_Seconds = atoi(argv[++i]);
            if (g_Seconds <= 0 || g_Seconds > 600) Usage();
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
            if (only != "ours" && only != "nginx") Usage();
        } else if (arg == "--file" && i + 1 < argc) {
            file = argv[++i];
            if (file != "1k" && file != "1m") Usage();
        } else {
            Usage();
        }
    }
    CleanUpOnStopSignals();
    signal(SIGPIPE, SIG_IGN);
    std::string wrk = FindOnPath("wrk");
    if (wrk.empty()) {
        printf("bench_tls_web: wrk not installed, no server measured\n");
        return 0;
    }
    Certs certs = MakeCerts();
    std::string dir = MakeScratchDir("natbridge-bench-tls-web");
    // nginx's worker runs as an unprivileged user: the root must be readable.
    chmod(dir.c_str(), 0755);
    std::string root = dir + "/root";
    mkdir(root.c_str(), 0755);
    const std::pair<const char*, int> files[] = {{"/1k.bin", 1024}, {"/1m.bin", 1048576}};
    for (const auto& f : files) {
        std::string bytes(f.second, 0);
        for (int i = 0; i < f.second; i++) bytes[i] = static_cast<char>('a' + i % 26);
        std::ofstream(root + f.first, std::ios::binary) << bytes;
    }

    Server ours{"ours"};
    if (only != "nginx") {
        ours.pid = ours.worker = StartOurs(dir, root, &certs, &ours.tlsPort);
        if (only.empty()) ours.plainPid = StartOurs(dir, root, nullptr, &ours.plainPort);
    }

    // nginx, one worker, no access log; the certificate read by its master.
    Server theirs{"nginx"};
    std::string nginxStatus = only == "ours" ? "nginx: not run" : "nginx: not installed";
    std::string nginx = FindNginx();
    if (!nginx.empty() && only != "ours") {
        theirs.plainPort = FreePort();
        theirs.tlsPort = FreePort();
        std::ofstream(dir + "/nginx.conf")
            << NginxConfigHead(dir) << "  sendfile on;\n  tcp_nopush on;\n"
            << "  server {\n    listen 127.0.0.1:" << theirs.plainPort << ";\n    listen 127.0.0.1:" << theirs.tlsPort
            << " ssl;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " << certs.Path("server.pem")
            << ";\n    ssl_certificate_key " << certs.Path("server.key") << ";\n    root " << root << ";\n  }\n}\n";
        theirs.pid = StartNginx(nginx, dir, theirs.tlsPort, &nginxStatus);
        if (theirs.pid > 0) {
            nginxStatus = "nginx (1 worker, pid " + std::to_string(theirs.pid) + ")";
            // The master forks its worker before it answers.
            std::string master = std::to_string(theirs.pid);
            std::ifstream children("/proc/" + master + "/task/" + master + "/children");
            children >> theirs.worker;
        }
        if (theirs.pid < 0) theirs.plainPort = theirs.tlsPort = 0;
    }

    SSL_CTX* probe = ClientContext(certs);
    printf("wrk: 2 threads, 16 keep-alive connections, %d s per figure; ours (CWebServer, pid %d) and %s\n", g_Seconds,
           static_cast<int>(ours.pid), nginxStatus.c_str());
    printf("negotiated: ours %s; nginx %s\n", CipherAt(ours.tlsPort, probe).c_str(),
           CipherAt(theirs.tlsPort, probe).c_str());
    SSL_CTX_free(probe);
    printf("%-6s | %10s %8s %8s | %10s %8s %8s | %7s | %10s %10s | %7s %7s\n", "file", "ours https", "p50 ms", "p99 ms",
           "nginx", "p50 ms", "p99 ms", "ours/", "ours http", "nginx http", "ours", "nginx");
    printf("%-6s | %10s %8s %8s | %10s %8s %8s | %7s | %10s %10s | %7s %7s\n", "", "req/s", "", "", "https req/s", "",
           "", "nginx", "req/s", "req/s", "TLS/pl", "TLS/pl");
    fflush(stdout);
    std::string costs;
    for (const auto& f : files) {
        if (!file.empty() && "/" + file + ".bin" != f.first) continue;
        // The four ways in turns, kRounds short runs each, so that every
        // way sees the same load on the machine; each figure the median run.
        std::vector<WrkResult> runs[4];
        int ports[4] = {ours.tlsPort, theirs.tlsPort, only.empty() ? ours.plainPort : 0,
                        only.empty() ? theirs.plainPort : 0};
        pid_t workers[4] = {ours.worker, theirs.worker, ours.plainPid, theirs.worker};
        int each = std::max(1, g_Seconds / kRounds);
        for (int round = 0; round < kRounds; round++) {
            for (int way = 0; way < 4; way++) {
                if (ports[way])
                    runs[way].push_back(Measure(wrk, dir, Url(way < 2, ports[way], f.first), each, workers[way]));
            }
        }
        WrkResult o = Median(runs[0]), n = Median(runs[1]), op = Median(runs[2]), np = Median(runs[3]);
        printf("%-6s | ", f.first + 1);
        PrintResult(o);
        printf(" | ");
        PrintResult(n);
        printf(" | %7s | %10.0f %10.0f | %7s %7s (goal ours/nginx >= 1.0)\n", Ratio(o, n).c_str(), op.rps, np.rps,
               Ratio(o, op).c_str(), Ratio(n, np).c_str());
        if ((ours.tlsPort && !o.ok) || (ours.plainPort && only.empty() && !op.ok))
            printf("  (our runs reported errors)\n");
        fflush(stdout);
        char line[200];
        snprintf(line, sizeof line, "%-6s | %10.0f %10.0f %7s | %10.0f %10.0f %7s\n", f.first + 1, o.perCpu, n.perCpu,
                 CostRatio(o, n).c_str(), op.perCpu, np.perCpu, CostRatio(op, np).c_str());
        costs += line;
    }
    // What the same requests cost each server: steadier than requests/s on
    // a machine shared with other work (time waiting for a CPU is not counted).
    printf(
        "\nserver CPU: requests per CPU second of the serving process (all its threads), medians of the same "
        "runs\n");
    printf("%-6s | %10s %10s %7s | %10s %10s %7s\n", "file", "ours https", "nginx", "ours/", "ours http", "nginx",
           "ours/");
    printf("%-6s | %10s %10s %7s | %10s %10s %7s\n", "", "", "https", "nginx", "", "http", "nginx");
    printf("%s", costs.c_str());
    fflush(stdout);
    if (ours.pid > 0) Stop(ours.pid, SIGTERM, 3000);
    if (ours.plainPid > 0) Stop(ours.plainPid, SIGTERM, 3000);
    if (theirs.pid > 0) Stop(theirs.pid, SIGQUIT, 3000);
    RemoveTree(dir);
    Forget(OwnedResources().dirs, dir);
    RemoveTree(certs.dir);
    Forget(OwnedResources().dirs, certs.dir);
    return 0;
}
