// bench_web: static files over HTTP/1.1 keep-alive, measured by wrk (16
// connections, 2 threads) against a small server of ours (this program run
// with --serve ROOT: one CWebServer whose owner loop waits in Dispatch(100))
// and against nginx (one worker process, access log off, sendfile on, the
// same root), both on loopback ports and both started and stopped here, in
// the same run. Rows: a 1 KiB and a 1 MiB file; requests/s, p50 and p99
// latency, and ours/nginx. Without wrk those rows are not measured; without
// nginx its columns say so. One row needs neither: typical request heads
// parsed and dispatched by a CHttpManager with no socket under it.
//
// Then the same files on two cores: ours with SetThreads(2) (this program
// run with --serve2 ROOT CERT KEY: one plain and one HTTPS CWebServer, two
// loops each, each pumped by an owner thread of its own) against nginx with
// two workers (reuseport, sendfile, access log off; one plain and one "ssl"
// listener, TLS 1.2 and 1.3), plain and HTTPS, under the same wrk load. The
// four ways (ours or nginx, plain or HTTPS) run in turns, kRounds short runs
// each, each figure the median run; printed: requests/s and p99 of both
// side by side, and ours/nginx. The certificate is made at run time by
// scripts/testcerts.sh (EC P-256).
// Usage: bench_web [--parse] [--seconds S]  (S: wrk time per figure, default 8)
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include <thread>
#include <vector>

#include "bench/benchutil.h"
#include "bench/tlsbench.h"
#include "bench/wrkrun.h"
#include "tests/support/fakeconnectionmanager.h"
#include "common/src/network/http.h"
#include "common/src/network/webserver.h"
#include "common/src/osutils.h"

using namespace bench;

namespace {

int g_Seconds = 8;    // per figure
const int kRounds = 4;  // runs per figure in the two-core rows

// Serves every target as a file of the root.
class FileApp : public IWebServerCallback {
public:
    int WebRequest(const CString&, const CAssocArray<CString, CString>&, const CAssocArray<CString, CString>&) override {
        return WEB_FILE;
    }
};


class CountingOwner : public IHttpCallback {
public:
    void HttpParseError(HConnection) override { errors++; }
    void HttpResponse(HConnection, HttpVersion_t, int, CString, const HttpHeader_t&, const CBuffer&) override {}
    void HttpRequest(HConnection, HttpVersion_t, CString, CString uri, const HttpHeader_t& header,
                     const CBuffer&) override {
        requests++;
        fields += header.Count();
        bytes += uri.Length();
    }
    long long requests = 0, fields = 0, bytes = 0, errors = 0;
};

// Request heads of about 300 bytes with eight fields each, as browsers send
// them on a keep-alive connection: the same names, other targets and values.
// With shift, the fields come rotated by i places, so that no head has its
// names where the one before had them.
std::string Head(int i, bool shift) {
    static const char* const paths[] = {"/index.html", "/static/css/site.css?v=20240611", "/img/logo-small.png",
                                        "/api/v1/items?page=3&sort=name"};
    const std::string fields[] = {
        "Host: www.example.test:8080\r\n",
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) Firefox/126.0\r\n",
        "Accept: text/html,*/*;q=0.8\r\n",
        "Accept-Language: en-US,en;q=0.5\r\n",
        "Accept-Encoding: gzip, deflate\r\n",
        "Connection: keep-alive\r\n",
        "Referer: http://www.example.test:8080/\r\n",
        "Cookie: session=" + std::to_string(1000000 + i * 7919) + "; theme=dark\r\n",
    };
    std::string head = std::string("GET ") + paths[i % 4] + " HTTP/1.1\r\n";
    for (int f = 0; f < 8; f++) head += fields[(f + (shift ? i : 0)) % 8];
    return head + "\r\n";
}

// ClientData with one whole head, then Dispatch: ns per request, the best
// of a few runs.
double ParseNs(bool shift, size_t* pHeadBytes) {
    const int kHeads = 8, kWarm = 20000, kRuns = 5, kPerRun = 100000;
    std::string heads[kHeads];
    size_t total = 0;
    for (int i = 0; i < kHeads; i++) total += (heads[i] = Head(i, shift)).size();
    *pHeadBytes = total / kHeads;
    // Sends go nowhere: the row measures the HTTP manager alone.
    CFakeConnectionManager transport;
    CountingOwner owner;
    CHttpManager manager(&transport, &owner);
    HConnection h = reinterpret_cast<HConnection>(1);
    manager.ClientConnect(h);
    double best = 1e300;
    for (int run = -1; run < kRuns; run++) {
        int n = run < 0 ? kWarm : kPerRun;
        Clock::time_point start = Clock::now();
        for (int i = 0; i < n; i++) {
            std::string& head = heads[i % kHeads];
            manager.ClientData(h, &head[0], static_cast<int>(head.size()));
            manager.Dispatch();
        }
        double ns = Micros(start, Clock::now()) * 1000 / n;
        if (run >= 0 && ns < best) best = ns;
    }
    manager.ClientDisconnect(h, false, 0);
    long long expected = kWarm + static_cast<long long>(kRuns) * kPerRun;
    if (owner.requests != expected || owner.errors != 0 || owner.fields != expected * 8) Die("parse row: wrong deliveries");
    return best;
}

void ParseRow() {
    size_t bytes = 0;
    double ns = ParseNs(false, &bytes);
    printf("parse+dispatch: %.0f ns per request (%zu-byte heads, 8 fields, no socket; goal <= 2 us)\n", ns, bytes);
    ns = ParseNs(true, &bytes);
    printf("parse+dispatch, fields in another order each time: %.0f ns per request\n", ns);
    fflush(stdout);
}

std::atomic<bool> g_Stop{false};
void OnTerm(int) { g_Stop = true; }

int Serve(const char* root) {
    OS_Init(nullptr);
    signal(SIGTERM, OnTerm);
    FileApp app;
    CWebServer server;
    int port = server.Init(&app, 0, root);
    if (port == 0) return 1;
    printf("port %d\n", port);
    fflush(stdout);
    while (!g_Stop) server.Dispatch(100);
    server.Shutdown();
    OS_DeInit();
    return 0;
}

// Two servers of two loops each, plain and HTTPS, each pumped by an owner
// thread of its own; prints "port N" and "tlsport N".
int Serve2(const char* root, const char* cert, const char* key) {
    OS_Init(nullptr);
    signal(SIGTERM, OnTerm);
    FileApp app;
    CWebServer plain, tls;
    plain.SetThreads(2);
    tls.SetThreads(2);
    if (!tls.SetTLS(cert, key)) return 1;
    int port = plain.Init(&app, 0, root, "127.0.0.1");
    int tlsPort = port ? tls.Init(&app, 0, root, "127.0.0.1") : 0;
    if (port == 0 || tlsPort == 0) return 1;
    printf("port %d\ntlsport %d\n", port, tlsPort);
    fflush(stdout);
    std::thread owner([&tls] {
        while (!g_Stop) tls.Dispatch(100);
    });
    while (!g_Stop) plain.Dispatch(100);
    owner.join();
    plain.Shutdown();
    tls.Shutdown();
    OS_DeInit();
    return 0;
}

WrkResult Wrk(const std::string& wrk, const std::string& dir, int port, const std::string& path) {
    return RunWrk(wrk, dir, "http://127.0.0.1:" + std::to_string(port) + path, g_Seconds);
}

// The run of median requests/s (its latencies with it); not ok if any run
// was not.
WrkResult Median(std::vector<WrkResult> runs) {
    if (runs.empty()) return WrkResult();
    std::sort(runs.begin(), runs.end(), [](const WrkResult& a, const WrkResult& b) { return a.rps < b.rps; });
    WrkResult m = runs[runs.size() / 2];
    for (const WrkResult& r : runs) m.ok = m.ok && r.ok;
    return m;
}

// The two-core rows: ours on two loops against nginx on two workers, plain
// and HTTPS, in turns.
void TwoCoreRows(const std::string& wrk, const std::string& dir, const std::string& root,
                 const std::pair<const char*, int>* files, int fileCount) {
    Certs certs = MakeCerts();
    pid_t ours = Spawn(dir, {"/proc/self/exe", "--serve2", root, certs.Path("server.pem"), certs.Path("server.key")},
                       dir + "/ours2.txt");
    int ourPort = NumberFrom(dir + "/ours2.txt", ours, "port");
    int ourTlsPort = NumberFrom(dir + "/ours2.txt", ours, "tlsport");
    if (ourPort == 0 || ourTlsPort == 0) Die(("our two-loop server did not start: " + FirstLine(dir + "/ours2.txt")).c_str());
    std::string nginx = FindNginx();
    std::string status = "nginx: not installed";
    pid_t theirs = -1;
    int port = 0, tlsPort = 0;
    if (!nginx.empty()) {
        port = FreePort();
        tlsPort = FreePort();
        std::string head = NginxConfigHead(dir);
        size_t at = head.find("worker_processes 1;");
        if (at != std::string::npos) head.replace(at, 19, "worker_processes 2;");
        std::ofstream(dir + "/nginx.conf")
            << head << "  sendfile on;\n  tcp_nopush on;\n"
            << "  server {\n    listen 127.0.0.1:" << port << " reuseport;\n    listen 127.0.0.1:" << tlsPort
            << " ssl reuseport;\n    ssl_protocols TLSv1.2 TLSv1.3;\n    ssl_certificate " << certs.Path("server.pem")
            << ";\n    ssl_certificate_key " << certs.Path("server.key") << ";\n    root " << root << ";\n  }\n}\n";
        theirs = StartNginx(nginx, dir, tlsPort, &status);
        if (theirs > 0) status = "nginx (2 workers, reuseport)";
    }
    printf("\ntwo cores: ours (CWebServer, SetThreads(2)) and %s; wrk: 2 threads, 16 keep-alive connections, "
           "%d runs of %d s per figure, in turns, the median run\n",
           status.c_str(), kRounds, std::max(1, g_Seconds / kRounds));
    printf("%-6s %-5s | %10s %9s | %10s %9s | %10s %9s\n", "file", "", "ours req/s", "p99 ms", "nginx req/s",
           "p99 ms", "ours/nginx", "p99 o/n");
    fflush(stdout);
    int each = std::max(1, g_Seconds / kRounds);
    for (int f = 0; f < fileCount; f++) {
        // Ours plain, nginx plain, ours HTTPS, nginx HTTPS.
        int ports[4] = {ourPort, theirs > 0 ? port : 0, ourTlsPort, theirs > 0 ? tlsPort : 0};
        std::vector<WrkResult> runs[4];
        for (int round = 0; round < kRounds; round++) {
            for (int way = 0; way < 4; way++) {
                if (ports[way] == 0) continue;
                std::string url = std::string(way < 2 ? "http" : "https") + "://127.0.0.1:" +
                                  std::to_string(ports[way]) + files[f].first;
                runs[way].push_back(RunWrk(wrk, dir, url, each));
            }
        }
        for (int tls = 0; tls < 2; tls++) {
            WrkResult o = Median(runs[2 * tls]), n = Median(runs[2 * tls + 1]);
            printf("%-6s %-5s | %10.0f %9.3f | ", files[f].first + 1, tls ? "https" : "http", o.rps, o.p99);
            if (n.rps > 0) {
                printf("%10.0f %9.3f | %10s %9s\n", n.rps, n.p99, Ratio(o.rps, n.rps).c_str(),
                       Ratio(o.p99, n.p99).c_str());
            } else {
                printf("%10s %9s | %10s %9s\n", "-", "-", "-", "-");
            }
            if (!o.ok) printf("  (our runs reported errors)\n");
            if (theirs > 0 && !n.ok) printf("  (nginx runs reported errors)\n");
        }
        fflush(stdout);
    }
    Stop(ours, SIGTERM, 3000);
    if (theirs > 0) Stop(theirs, SIGQUIT, 3000);
    RemoveTree(certs.dir);
    Forget(OwnedResources().dirs, certs.dir);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::string(argv[1]) == "--serve") return Serve(argv[2]);
    if (argc == 5 && std::string(argv[1]) == "--serve2") return Serve2(argv[2], argv[3], argv[4]);
    bool parseOnly = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--parse") {
            parseOnly = true;
        } else if (arg == "--seconds" && i + 1 < argc && atoi(argv[i + 1]) > 0 && atoi(argv[i + 1]) <= 600) {
            g_Seconds = atoi(argv[++i]);
        } else {
            fprintf(stderr, "usage: bench_web [--parse] [--seconds S]\n");
            return 2;
        }
    }
    CleanUpOnStopSignals();
    signal(SIGPIPE, SIG_IGN);
    ParseRow();
    if (parseOnly) return 0;
    std::string wrk = FindOnPath("wrk");
    if (wrk.empty()) {
        printf("bench_web: wrk not installed, no server measured\n");
        return 0;
    }
    std::string dir = MakeScratchDir("natbridge-bench-web");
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

    // Ours: this program as a server.
    pid_t ours = Spawn(dir, {"/proc/self/exe", "--serve", root}, dir + "/ours.txt");
    int ourPort = NumberFrom(dir + "/ours.txt", ours, "port");
    if (ourPort == 0) Die("our server did not start");

    // nginx, one worker, no access log.
    std::string nginx = FindNginx();
    pid_t theirs = -1;
    int nginxPort = 0;
    std::string nginxStatus = "nginx: not installed";
    if (!nginx.empty()) {
        nginxPort = FreePort();
        std::ofstream(dir + "/nginx.conf") << NginxConfigHead(dir) << "  sendfile on;\n  tcp_nopush on;\n"
                                           << "  server {\n    listen 127.0.0.1:" << nginxPort << ";\n    root " << root
                                           << ";\n  }\n}\n";
        theirs = StartNginx(nginx, dir, nginxPort, &nginxStatus);
        if (theirs > 0) nginxStatus = "nginx (1 worker)";
    }

    printf("wrk: 2 threads, 16 keep-alive connections, %d s per figure; ours (CWebServer) and %s\n", g_Seconds,
           nginxStatus.c_str());
    printf("%-6s %12s %9s %9s | %12s %9s %9s | %9s\n", "file", "ours req/s", "p50 ms", "p99 ms", "nginx req/s",
           "p50 ms", "p99 ms", "ours/nginx");
    const double goals[] = {1.0, 1.0};
    int row = 0;
    for (const auto& f : files) {
        WrkResult o = Wrk(wrk, dir, ourPort, f.first);
        WrkResult n = theirs > 0 ? Wrk(wrk, dir, nginxPort, f.first) : WrkResult();
        printf("%-6s %12.0f %9.3f %9.3f | ", f.first + 1, o.rps, o.p50, o.p99);
        if (n.ok) {
            printf("%12.0f %9.3f %9.3f | %9.2f (goal >= %.1f)\n", n.rps, n.p50, n.p99, o.rps / n.rps, goals[row]);
        } else {
            printf("%12s %9s %9s | %9s\n", "-", "-", "-", "-");
        }
        if (!o.ok) printf("  (our run reported errors)\n");
        row++;
    }
    fflush(stdout);
    Stop(ours, SIGTERM, 3000);
    if (theirs > 0) Stop(theirs, SIGQUIT, 3000);
    // The nginx of the rows above is gone: the two-core rows write their own
    // configuration in the same directory.
    TwoCoreRows(wrk, dir, root, files, 2);
    RemoveTree(dir);
    Forget(OwnedResources().dirs, dir);
    return 0;
}
