// Helpers of the web benchmarks that load a server with wrk: one wrk run
// and its figures (requests/s, p50, p99), a free loopback port, waiting for
// a child's "port N" line and for a port to answer, and nginx started on a
// configuration the caller writes (one worker, no access log), in a scratch
// directory the caller owns. wrk and nginx are the benchmark's children
// (benchutil.h's Spawn), stopped on every exit path.
#ifndef NB_BENCH_WRKRUN_H
#define NB_BENCH_WRKRUN_H

#include <iostream>
#include <string>

#include "bench/benchutil.h"

namespace bench {

struct WrkResult {
    bool ok = false;
    double rps = 0, p50 = 0, p99 = 0;  // latencies in ms
    double perCpu = 0;                 // requests per CPU second of the server, when the caller measured it
};

// wrk's "1.23ms" / "456.00us" / "1.01s" as ms.
inline double WrkMs(const std::string& text) {
    double v = atof(text.c_str());
    if (text.find("us") != std::string::npos) return v / 1000;
    if (text.find("ms") != std::string::npos) return v;
    if (text.find("s") != std::string::npos) return v * 1000;
    return v;
}

// wrk with 2 threads and 16 keep-alive connections for `seconds` on url;
// its output goes to dir/wrk.txt and, when it reports errors, to stderr.
inline WrkResult RunWrk(const std::string& wrk, const std::string& dir, const std::string& url, int seconds) {
    std::string out = dir + "/wrk.txt";
    pid_t pid = Spawn(dir, {wrk, "-t2", "-c16", "-d" + std::to_string(seconds) + "s", "--latency", url}, out);
    waitpid(pid, nullptr, 0);
    Forget(OwnedResources().pids, pid);
    WrkResult r;
    std::ifstream in(out);
    std::string line;
    bool errors = false;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string first, second;
        words >> first >> second;
        if (first == "Requests/sec:") r.rps = atof(second.c_str());
        if (first == "50%") r.p50 = WrkMs(second);
        if (first == "99%") r.p99 = WrkMs(second);
        if (first == "Non-2xx" || first == "Socket") errors = true;
    }
    r.ok = r.rps > 0 && !errors;
    if (errors) {
        fprintf(stderr, "%s: wrk reported errors for %s:\n", program_invocation_short_name, url.c_str());
        std::ifstream again(out);
        std::cerr << again.rdbuf();
    }
    return r;
}

// Waits for "KEY N" in a child's output file; 0 when it does not come.
inline int NumberFrom(const std::string& path, pid_t pid, const std::string& key) {
    for (int waited = 0; waited < 10000 && !Exited(pid); waited += 20) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.compare(0, key.size() + 1, key + " ") == 0) return atoi(line.c_str() + key.size() + 1);
        }
        usleep(20000);
    }
    return 0;
}

// A loopback port free a moment ago.
inline int FreePort() {
    Listener l = Listen(1);
    int port = l.port;
    close(l.fd);
    return port;
}

// True once a TCP connect to the port succeeds (up to 5 s).
inline bool Answers(int port) {
    for (int i = 0; i < 100; i++) {
        int fd = ConnectClient(port);
        if (fd >= 0) {
            close(fd);
            return true;
        }
        usleep(50000);
    }
    return false;
}

// The nginx binary, "" when it is not installed.
inline std::string FindNginx() {
    std::string nginx = FindOnPath("nginx");
    if (nginx.empty() && access("/usr/sbin/nginx", X_OK) == 0) nginx = "/usr/sbin/nginx";
    return nginx;
}

// The top of an nginx configuration living in dir (pid, error log, temp
// paths, one worker, no access log); the caller adds its server blocks and
// closes the http block.
inline std::string NginxConfigHead(const std::string& dir) {
    mkdir((dir + "/tmp").c_str(), 0700);
    return "daemon off;\nmaster_process on;\nworker_processes 1;\npid " + dir + "/nginx.pid;\n" + "error_log " + dir +
           "/nginx-error.log;\n" + "events { worker_connections 1024; }\n" +
           "http {\n  access_log off;\n  keepalive_requests 100000000;\n" +
           "  default_type application/octet-stream;\n" + "  client_body_temp_path " + dir + "/tmp; proxy_temp_path " +
           dir + "/tmp;\n" + "  fastcgi_temp_path " + dir + "/tmp; uwsgi_temp_path " + dir + "/tmp; scgi_temp_path " +
           dir + "/tmp;\n";
}

// Starts nginx on dir/nginx.conf and waits until port answers; -1 with the
// reason in *pStatus when it does not.
inline pid_t StartNginx(const std::string& nginx, const std::string& dir, int port, std::string* pStatus) {
    pid_t pid =
        Spawn(dir, {nginx, "-p", dir, "-c", dir + "/nginx.conf", "-e", dir + "/nginx-error.log"}, dir + "/nginx.txt");
    if (Answers(port) && !Exited(pid)) return pid;
    *pStatus = "nginx: did not start (" + FirstLine(dir + "/nginx-error.log") + ")";
    Stop(pid, SIGTERM, 2000);
    return -1;
}

}  // namespace bench

#endif
