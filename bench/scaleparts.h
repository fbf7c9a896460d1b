// The parts of the relay's scale benchmarks: the daemon under test with its
// status server, bench_loadgen processes spoken to over pipes, haproxy
// relaying a loadgen's lanes, and the figures read from /proc. Each program
// that includes it is one translation unit: the definitions live here.
#ifndef BENCH_SCALEPARTS_H
#define BENCH_SCALEPARTS_H

#include <dirent.h>
#include <sys/prctl.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "bench/benchutil.h"

namespace bench {

constexpr const char* kKeyToken = "bench-relay-scale-token";
constexpr int kLoadgenReplyMs = 300000;

// The words of a loadgen answer: the number after `name`, or -1.
inline long long Field(const std::string& reply, const std::string& name) {
    std::istringstream in(reply);
    std::string word;
    while (in >> word) {
        if (word == name && in >> word) return atoll(word.c_str());
    }
    return -1;
}

// CPU time of every thread of a process so far, in ns (/proc/PID/task/*/schedstat).
inline long long CpuNs(pid_t pid) {
    std::string dir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(dir.c_str());
    if (!d) return 0;
    long long total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream in(dir + "/" + e->d_name + "/schedstat");
        long long ns = 0;
        if (in >> ns) total += ns;
    }
    closedir(d);
    return total;
}

// The daemon under test with its status server on and keys accepted: a
// scratch directory, its ini (`proxyKeys` join [ProxyServer]) and the
// process. Owns both; the main thread alone uses it.
class ScaleDaemon {
public:
    ScaleDaemon(const std::string& binary, const std::string& proxyKeys) {
        m_Dir = MakeScratchDir("natbridge-scale");
        Listener probe = Listen(1);  // the status server takes no port 0: borrow a free one
        close(probe.fd);
        std::ofstream(m_Dir + "/natbridged.ini") << "[ProxyServer]\nPort = 0\n"
                                                 << proxyKeys << "[Status]\nPort = " << probe.port
                                                 << "\nAddress = 127.0.0.1\nKeyToken = " << kKeyToken << "\n";
        m_Pid = Spawn(m_Dir, {binary}, m_Dir + "/output.txt");
        for (int i = 0; i < 1000 && (m_Port == 0 || m_StatusPort == 0); i++) {
            usleep(10000);
            m_Port = atoi(LogValue("Proxy Server Port= ").c_str());
            m_StatusPort = atoi(LogValue("Status Server Port= ").c_str());
        }
        if (m_Port == 0 || m_StatusPort == 0) Die("the daemon did not report its ports");
    }
    ~ScaleDaemon() {
        Stop(m_Pid, SIGINT, 20000);
        RemoveTree(m_Dir);
        Forget(OwnedResources().dirs, m_Dir);
    }
    ScaleDaemon(const ScaleDaemon&) = delete;
    ScaleDaemon& operator=(const ScaleDaemon&) = delete;

    int Port() const { return m_Port; }
    pid_t Pid() const { return m_Pid; }
    // The rest of the first log line holding `prefix`, "" when none does.
    std::string LogValue(const std::string& prefix) const {
        std::ifstream log(m_Dir + "/logs/natbridge(0).txt");
        std::string line;
        while (std::getline(log, line)) {
            size_t at = line.find(prefix);
            if (at != std::string::npos) return line.substr(at + prefix.size());
        }
        return "";
    }
    // One HTTP/1.0 exchange with the status server: the whole answer, read
    // up to its Content-Length (the server may keep the connection open).
    std::string Http(const std::string& method, const std::string& path, const std::string& body = "") const {
        int fd = ConnectTo(m_StatusPort);
        std::string request = method + " " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " +
                              kKeyToken + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        SendOrDie(fd, request.data(), request.size());
        std::string answer;
        char buf[65536];
        for (;;) {
            pollfd pfd = {fd, POLLIN, 0};
            if (poll(&pfd, 1, 30000) <= 0) break;
            ssize_t r = recv(fd, buf, sizeof buf, 0);
            if (r <= 0) break;
            answer.append(buf, static_cast<size_t>(r));
            size_t head = answer.find("\r\n\r\n"), length = answer.find("Content-Length: ");
            if (head != std::string::npos && length != std::string::npos && length < head &&
                answer.size() >= head + 4 + static_cast<size_t>(atoll(answer.c_str() + length + 16)))
                break;
        }
        close(fd);
        return answer;
    }
    // Every line of /metrics starting with `name` (labels included): the
    // part before the value and the value.
    std::vector<std::pair<std::string, long long>> Metrics(const std::string& name) const {
        std::vector<std::pair<std::string, long long>> found;
        std::istringstream page(Http("GET", "/metrics"));
        std::string line;
        while (std::getline(page, line)) {
            if (line.rfind(name, 0) != 0) continue;
            size_t space = line.rfind(' ');
            found.emplace_back(line.substr(0, space), atoll(line.c_str() + space + 1));
        }
        return found;
    }
    long long Metric(const std::string& name) const {
        for (const auto& m : Metrics(name)) {
            if (m.first == name) return m.second;
        }
        return -1;
    }

private:
    std::string m_Dir;
    pid_t m_Pid = -1;
    int m_Port = 0;
    int m_StatusPort = 0;
};

// One bench_loadgen process, spoken to over its standard input and output.
class Loadgen {
public:
    explicit Loadgen(int port) {
        int in[2], out[2];
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) Die("pipe");
        pid_t parent = getpid();
        m_Pid = fork();
        if (m_Pid < 0) Die("fork");
        if (m_Pid == 0) {
            prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (getppid() != parent) _exit(127);
            for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) signal(sig, SIG_DFL);
            dup2(in[0], 0);
            dup2(out[1], 1);
            std::string portText = std::to_string(port);
            execl(NB_LOADGEN_PATH, NB_LOADGEN_PATH, portText.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        OwnedResources().pids.push_back(m_Pid);
        close(in[0]);
        close(out[1]);
        m_To = in[1];
        m_From = out[0];
    }
    ~Loadgen() {
        close(m_To);  // end of input: it quits
        close(m_From);
        Stop(m_Pid, SIGTERM, 5000);
    }
    Loadgen(const Loadgen&) = delete;
    Loadgen& operator=(const Loadgen&) = delete;

    void Send(const std::string& command) {
        std::string line = command + "\n";
        SendOrDieWrite(line);
    }
    // The next answer; dies on "error ..." or when none comes in time.
    std::string Reply() {
        auto deadline = Clock::now() + std::chrono::milliseconds(kLoadgenReplyMs);
        for (;;) {
            size_t eol = m_Buffer.find('\n');
            if (eol != std::string::npos) {
                std::string line = m_Buffer.substr(0, eol);
                m_Buffer.erase(0, eol + 1);
                if (line.rfind("ok", 0) != 0) {
                    fprintf(stderr, "bench_relay_scale: loadgen: %s\n", line.c_str());
                    Die("a loadgen failed");
                }
                return line;
            }
            pollfd pfd = {m_From, POLLIN, 0};
            if (Clock::now() > deadline || poll(&pfd, 1, 1000) < 0) Die("a loadgen did not answer");
            if (!(pfd.revents & (POLLIN | POLLHUP))) continue;
            char buf[65536];
            ssize_t r = read(m_From, buf, sizeof buf);
            if (r <= 0) Die("a loadgen ended");
            m_Buffer.append(buf, static_cast<size_t>(r));
        }
    }
    std::string Ask(const std::string& command) {
        Send(command);
        return Reply();
    }
    pid_t Pid() const { return m_Pid; }

private:
    void SendOrDieWrite(const std::string& line) {
        if (write(m_To, line.data(), line.size()) != static_cast<ssize_t>(line.size())) Die("write to a loadgen");
    }

    pid_t m_Pid = -1;
    int m_To = -1, m_From = -1;
    std::string m_Buffer;
};

// The same command to every loadgen at once, then every answer.
inline std::vector<std::string> AskAll(std::vector<Loadgen*>& gens, const std::vector<std::string>& commands) {
    for (size_t i = 0; i < gens.size(); i++) gens[i]->Send(commands[i]);
    std::vector<std::string> replies;
    for (Loadgen* g : gens) replies.push_back(g->Reply());
    return replies;
}

inline long long SumField(const std::vector<std::string>& replies, const std::string& name) {
    long long sum = 0;
    for (const std::string& r : replies) sum += std::max(0LL, Field(r, name));
    return sum;
}

inline double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// haproxy relaying the lanes of a loadgen: its frontend is our listener
// (bind fd@N), its backend the loadgen's. Owns the process and its scratch
// directory.
class ScaleHaproxy {
public:
    ScaleHaproxy(const std::string& binary, int threads, int backendPort) {
        m_Front = Listen(128);
        m_Dir = MakeScratchDir("natbridge-scale-haproxy");
        std::string cfg = m_Dir + "/haproxy.cfg";
        std::ofstream(cfg) << "global\n    nbthread " << threads
                           << "\n    maxconn 4000\ndefaults\n    mode tcp\n    timeout connect 10s\n"
                              "    timeout client 10m\n    timeout server 10m\nfrontend clients\n    bind fd@"
                           << m_Front.fd << "\n    default_backend receivers\nbackend receivers\n"
                           << "    server receiver 127.0.0.1:" << backendPort << "\n";
        m_Pid = Spawn(m_Dir, {binary, "-db", "-q", "-f", cfg}, m_Dir + "/output.txt", m_Front.fd);
    }
    ~ScaleHaproxy() {
        Stop(m_Pid, SIGTERM, 2000);
        close(m_Front.fd);
        RemoveTree(m_Dir);
        Forget(OwnedResources().dirs, m_Dir);
    }
    ScaleHaproxy(const ScaleHaproxy&) = delete;
    ScaleHaproxy& operator=(const ScaleHaproxy&) = delete;
    int FrontPort() const { return m_Front.port; }
    pid_t Pid() const { return m_Pid; }

private:
    Listener m_Front;
    std::string m_Dir;
    pid_t m_Pid = -1;
};

}  // namespace bench

#endif
