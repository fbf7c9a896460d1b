// Helpers of the benchmarks (bench_relay, bench_messages): loopback sockets,
// relay framing, percentiles, and the two programs bench_relay starts and
// owns: the daemon under test and, when it is installed, haproxy as the
// reference forwarder. Both children die with the benchmark
// (PR_SET_PDEATHSIG) and are stopped and cleaned up on every exit path,
// including Die().
#ifndef NB_BENCH_BENCHUTIL_H
#define NB_BENCH_BENCHUTIL_H

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "lobby/common/rmi/nat_types.h"
#include "tests/support/relaypackets.h"
#include "tests/support/sockets.h"
#include "tests/support/tempdir.h"

namespace bench {

using Clock = std::chrono::steady_clock;

inline double Seconds(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double>(b - a).count();
}
inline double Micros(Clock::time_point a, Clock::time_point b) {
    return std::chrono::duration<double, std::micro>(b - a).count();
}

// Children and scratch directories still owned by the benchmark, so that Die()
// leaves nothing behind.
struct Owned {
    std::vector<pid_t> pids;
    std::vector<std::string> dirs;
};
inline Owned& OwnedResources() {
    static Owned owned;
    return owned;
}

template <class T>
void Forget(std::vector<T>& list, const T& item) {
    list.erase(std::remove(list.begin(), list.end(), item), list.end());
}

// Kills the children and removes the scratch directories; only calls that
// are safe in a signal handler (the directories go through a forked rm).
inline void ReleaseOwned() {
    for (pid_t pid : OwnedResources().pids) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    for (const std::string& dir : OwnedResources().dirs) {
        pid_t rm = fork();
        if (rm == 0) {
            execl("/bin/rm", "rm", "-rf", dir.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        if (rm > 0) waitpid(rm, nullptr, 0);
    }
}

[[noreturn]] inline void Die(const char* what) {
    fprintf(stderr, "%s: %s (%s)\n", program_invocation_short_name, what, strerror(errno));
    ReleaseOwned();
    exit(1);
}

// Ctrl-C or a kill of the benchmark still cleans up after it.
inline void OnStopSignal(int sig) {
    ReleaseOwned();
    _exit(128 + sig);
}
inline void CleanUpOnStopSignals() {
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, OnStopSignal);
}

inline std::string MakeScratchDir(const char* prefix) {
    std::string dir = MakeTempDir(prefix);
    if (dir.empty()) Die("mkdtemp");
    OwnedResources().dirs.push_back(dir);
    return dir;
}

inline void SetNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

inline int ConnectTo(int port) {
    int fd = ConnectClient(port);
    if (fd < 0) Die("connect");
    SetNoDelay(fd);
    return fd;
}

// A listening socket on 127.0.0.1 with a port the system chose.
struct Listener {
    int fd = -1;
    int port = 0;
};

inline Listener Listen(int backlog) {
    Listener l;
    l.fd = ListenLoopback(&l.port, backlog);
    if (l.fd < 0) Die("listen");
    return l;
}

// accept() with a deadline; -1 when nothing arrives in time.
inline int AcceptWithin(int listenFd, int timeoutMs) {
    if (!WaitReadable(listenFd, timeoutMs)) return -1;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) SetNoDelay(fd);
    return fd;
}

inline void SendOrDie(int fd, const void* data, size_t n) {
    if (!::WriteAll(fd, data, n)) Die("send");
}

inline bool ReadAll(int fd, void* data, size_t n, int timeoutMs = 10000) { return ReadExactly(fd, data, n, timeoutMs); }

inline int Register(int fd) {
    std::string reg = RelayPacket(16, 0, PH_TYPE_REGISTER, 'p');
    SendOrDie(fd, reg.data(), reg.size());
    ProxyAuth_t reply;
    if (!ReadAll(fd, &reply, sizeof reply)) Die("registration reply");
    return reply.header.uid;
}

struct Percentiles {
    double p50;
    double p99;
};

inline Percentiles Summarise(std::vector<double>& us) {
    std::sort(us.begin(), us.end());
    return {us[us.size() / 2], us[us.size() * 99 / 100]};
}

inline void RaiseOpenFiles() {
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
}

inline long OpenFilesLimit() {
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    return static_cast<long>(rl.rlim_cur);
}

// A TcpExt counter of this network namespace (/proc/net/netstat), such as
// ListenOverflows or TCPSynRetrans; -1 when it cannot be read.
inline long long TcpExtCounter(const std::string& name) {
    std::ifstream in("/proc/net/netstat");
    std::string names, values;
    while (std::getline(in, names) && std::getline(in, values)) {
        if (names.rfind("TcpExt:", 0) != 0) continue;
        std::vector<std::string> n, v;
        std::string word;
        for (std::istringstream ns(names); ns >> word;) n.push_back(word);
        for (std::istringstream vs(values); vs >> word;) v.push_back(word);
        for (size_t i = 0; i < n.size() && i < v.size(); i++) {
            if (n[i] == name) return atoll(v[i].c_str());
        }
    }
    return -1;
}

// Listen-queue overflows and SYN retransmissions between construction and
// Text(): what a burst of connects cost in the kernel.
class SynCounters {
public:
    SynCounters() : m_Overflows(TcpExtCounter("ListenOverflows")), m_Retrans(TcpExtCounter("TCPSynRetrans")) {}
    std::string Text() const {
        long long o = TcpExtCounter("ListenOverflows"), r = TcpExtCounter("TCPSynRetrans");
        if (o < 0 || r < 0 || m_Overflows < 0 || m_Retrans < 0) return "kernel counters unavailable";
        return "listen-queue overflows " + std::to_string(o - m_Overflows) + ", SYN retransmissions " +
               std::to_string(r - m_Retrans) + " (whole network namespace)";
    }

private:
    long long m_Overflows, m_Retrans;
};

// The full path of an executable found on PATH, or "" when there is none.
inline std::string FindOnPath(const std::string& name) {
    const char* path = getenv("PATH");
    std::string dirs = path ? path : "";
    size_t at = 0;
    while (at <= dirs.size()) {
        size_t end = dirs.find(':', at);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(at, end - at);
        if (dir.empty()) dir = ".";
        std::string candidate = dir + "/" + name;
        struct stat st;
        if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
            return candidate;
        at = end + 1;
    }
    return "";
}

// Starts argv[0] in dir with standard output and error going to outPath,
// killed by the kernel if the benchmark dies first. keepFd, if not -1, is
// inherited by the child (its close-on-exec flag is cleared there).
inline pid_t Spawn(const std::string& dir, const std::vector<std::string>& argv, const std::string& outPath,
                   int keepFd = -1) {
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid < 0) Die("fork");
    if (pid == 0) {
        prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (getppid() != parent) _exit(127);  // the benchmark died before the line above
        for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
        if (chdir(dir.c_str()) != 0) _exit(127);
        int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out < 0) _exit(127);
        dup2(out, 1);
        dup2(out, 2);
        if (keepFd >= 0) fcntl(keepFd, F_SETFD, 0);
        std::vector<char*> args;
        for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        execv(args[0], args.data());
        _exit(127);
    }
    OwnedResources().pids.push_back(pid);
    return pid;
}

// Sends sig, waits up to graceMs for the child, then kills it outright.
inline void Stop(pid_t pid, int sig, int graceMs) {
    if (pid <= 0) return;
    kill(pid, sig);
    auto deadline = Clock::now() + std::chrono::milliseconds(graceMs);
    while (waitpid(pid, nullptr, WNOHANG) == 0) {
        if (Clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            break;
        }
        usleep(5000);
    }
    Forget(OwnedResources().pids, pid);
}

inline bool Exited(pid_t pid) {
    int status;
    return waitpid(pid, &status, WNOHANG) == pid;
}

inline std::string FirstLine(const std::string& path) {
    std::ifstream in(path);
    std::string line;
    std::getline(in, line);
    return line;
}

// The relay's "Threads" for every Daemon below, and haproxy's nbthread
// beside it: one unless a benchmark's --threads says otherwise (the daemon's
// own default is one per CPU).
inline int& DaemonThreads() {
    static int threads = 1;
    return threads;
}

// The daemon under test, in a scratch directory of its own. `proxyKeys`
// ("MaxQueue = 262144\n"...) join its [ProxyServer] section; with
// `statusPage` it also serves its metrics on a loopback port (Metric()).
class Daemon {
public:
    explicit Daemon(const std::string& binary, const std::string& proxyKeys = "", bool statusPage = false) {
        m_Dir = MakeScratchDir("natbridge-bench");
        std::string ini = "[ProxyServer]\nPort = 0\nThreads = " + std::to_string(DaemonThreads()) + "\n" + proxyKeys;
        if (statusPage) {
            // The status server takes no port 0: borrow a free one from the system.
            Listener probe = Listen(1);
            close(probe.fd);
            ini += "[Status]\nPort = " + std::to_string(probe.port) + "\nAddress = 127.0.0.1\n";
        }
        std::ofstream(m_Dir + "/natbridged.ini") << ini;
        m_Pid = Spawn(m_Dir, {binary}, "/dev/null");
        for (int i = 0; i < 1000 && (m_Port == 0 || (statusPage && m_StatusPort == 0)); i++) {
            usleep(10000);
            std::ifstream log(LogPath());
            std::string line;
            while (std::getline(log, line)) {
                size_t at = line.find("Proxy Server Port= ");
                if (at != std::string::npos) m_Port = atoi(line.c_str() + at + 19);
                at = line.find("Status Server Port= ");
                if (at != std::string::npos) m_StatusPort = atoi(line.c_str() + at + 20);
            }
        }
        if (m_Port == 0) Die("the daemon did not report its port");
        if (statusPage && m_StatusPort == 0) Die("the daemon did not report its status port");
    }
    ~Daemon() {
        Stop(m_Pid, SIGINT, 10000);
        RemoveTree(m_Dir);
        Forget(OwnedResources().dirs, m_Dir);
    }
    Daemon(const Daemon&) = delete;
    Daemon& operator=(const Daemon&) = delete;

    int Port() const { return m_Port; }
    std::string LogPath() const { return m_Dir + "/logs/natbridge(0).txt"; }
    long ResidentKiB() const { return StatusKiB("VmRSS:"); }
    // The most the daemon has held resident since it started or since the
    // last ResetPeakResident().
    long PeakResidentKiB() const { return StatusKiB("VmHWM:"); }
    bool ResetPeakResident() const {
        std::ofstream refs("/proc/" + std::to_string(m_Pid) + "/clear_refs");
        refs << "5\n";
        refs.flush();
        return static_cast<bool>(refs);
    }
    // A figure of the status page ("natbridge_pauses_total{cause=\"rate\"}");
    // -1 without the page or the figure.
    long long Metric(const std::string& name) const {
        if (m_StatusPort == 0) return -1;
        int fd = ConnectTo(m_StatusPort);
        std::string request = "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
        SendOrDie(fd, request.data(), request.size());
        std::string page;
        char buf[4096];
        for (;;) {
            pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 3000) <= 0) break;
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            page.append(buf, static_cast<size_t>(r));
        }
        close(fd);
        size_t at = page.find("\n" + name + " ");
        return at == std::string::npos ? -1 : atoll(page.c_str() + at + name.size() + 2);
    }
    // Descriptors the daemon has open: falls back to its resting count once
    // the connections a row closed have been taken down.
    int OpenDescriptors() const {
        DIR* d = opendir(("/proc/" + std::to_string(m_Pid) + "/fd").c_str());
        if (!d) return -1;
        int n = 0;
        while (dirent* e = readdir(d)) {
            if (e->d_name[0] != '.') n++;
        }
        closedir(d);
        return n;
    }
    // Waits (up to timeoutMs) until the daemon holds at most `limit` descriptors.
    bool WaitDescriptorsAtMost(int limit, int timeoutMs) const {
        auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        for (;;) {
            int n = OpenDescriptors();
            if (n >= 0 && n <= limit) return true;
            if (Clock::now() > deadline) return false;
            usleep(20000);
        }
    }

private:
    long StatusKiB(const char* field) const {
        std::ifstream status("/proc/" + std::to_string(m_Pid) + "/status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
        }
        return 0;
    }

    std::string m_Dir;
    pid_t m_Pid = -1;
    int m_Port = 0;
    int m_StatusPort = 0;
};

// haproxy as a plain TCP forwarder, one thread, no logging. Both of its
// sockets on our side are the benchmark's own: the frontend listener is
// handed to haproxy (bind fd@N), and every connection haproxy makes to the
// backend is accepted by the benchmark from `Backend()`, so accepting there
// right after connecting to `FrontPort()` yields the far end of that client.
class Haproxy {
public:
    // Starts haproxy when it is on PATH; check Running() and Status().
    Haproxy() {
        m_Binary = FindOnPath("haproxy");
        if (m_Binary.empty()) {
            m_Status = "haproxy: not installed";
            return;
        }
        m_Front = Listen(128);
        m_Back = Listen(128);
        m_Dir = MakeScratchDir("natbridge-bench-haproxy");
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
                           << m_Front.fd
                           << "\n"
                              "    default_backend receivers\n"
                              "backend receivers\n"
                              "    server receiver 127.0.0.1:"
                           << m_Back.port << "\n";
        m_Pid = Spawn(m_Dir, {m_Binary, "-db", "-q", "-f", cfg}, m_Dir + "/output.txt", m_Front.fd);
        // One connection through it shows that it forwards.
        int client = ConnectTo(m_Front.port);
        int far = -1;
        for (int waited = 0; far < 0 && waited < 10000 && !Exited(m_Pid); waited += 100)
            far = AcceptWithin(m_Back.fd, 100);
        close(client);
        if (far < 0) {
            std::string why = FirstLine(m_Dir + "/output.txt");
            m_Status = "haproxy: did not start" + (why.empty() ? std::string() : " (" + why + ")");
            Shut();
            return;
        }
        close(far);
        m_Status = "haproxy " + Version();
    }
    ~Haproxy() { Shut(); }
    Haproxy(const Haproxy&) = delete;
    Haproxy& operator=(const Haproxy&) = delete;

    bool Running() const { return m_Pid > 0; }
    const std::string& Status() const { return m_Status; }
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
        RemoveTree(m_Dir);
        Forget(OwnedResources().dirs, m_Dir);
        m_Dir.clear();
    }

    std::string m_Binary;
    std::string m_Dir;
    std::string m_Status;
    Listener m_Front, m_Back;
    pid_t m_Pid = -1;
};

// What timed packets carry after their header.
struct Stamp {
    uint32_t seq;
    int64_t sentNs;
};

inline int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

inline Clock::time_point After(Clock::time_point t, double seconds) {
    return t + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
}

// The bytes the socket takes at once; 0 when it is full, -1 once the
// connection is gone.
inline ssize_t SendNow(int fd, const char* p, size_t n) {
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (w >= 0) return w;
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

inline bool WaitWritable(int fd, int ms) {
    pollfd pfd = {fd, POLLOUT, 0};
    return poll(&pfd, 1, ms) > 0;
}

// Sends all of `data` unless the deadline or the end of the connection
// comes first (waiting up to pollMs at a time for room); whether it all went.
inline bool SendBy(int fd, const std::string& data, Clock::time_point deadline, int pollMs = 10) {
    size_t at = 0;
    while (at < data.size()) {
        ssize_t w = SendNow(fd, data.data() + at, data.size() - at);
        if (w < 0 || Clock::now() >= deadline) return false;
        if (w == 0) WaitWritable(fd, pollMs);
        at += static_cast<size_t>(w);
    }
    return true;
}

// a / b with two decimals, "-" when either is unknown (0 or below).
inline std::string Ratio(double a, double b) {
    if (a <= 0 || b <= 0) return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.2f", a / b);
    return buf;
}

// Cuts a received byte stream into packets at their 12-byte headers.
class Framer {
public:
    template <class F>
    void Feed(const char* p, size_t n, F&& onPacket) {
        m_Bytes.append(p, n);
        size_t at = 0;
        ProxyHeader_t h;
        while (m_Bytes.size() - at >= sizeof h) {
            memcpy(&h, m_Bytes.data() + at, sizeof h);
            if (h.size < static_cast<int>(sizeof h)) Die("a packet with a broken header arrived");
            if (m_Bytes.size() - at < static_cast<size_t>(h.size)) break;
            onPacket(h, m_Bytes.data() + at);
            at += static_cast<size_t>(h.size);
        }
        m_Bytes.erase(0, at);
    }

private:
    std::string m_Bytes;
};

// Busy time of the whole machine (every process), from /proc/stat; 0 when
// it cannot be read.
inline double MachineBusySeconds() {
    FILE* f = fopen("/proc/stat", "r");
    if (!f) return 0;
    unsigned long long v[8] = {0};
    int n = fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6],
                   &v[7]);
    fclose(f);
    if (n < 8) return 0;
    return static_cast<double>(v[0] + v[1] + v[2] + v[5] + v[6] + v[7]) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

}  // namespace bench

#endif
