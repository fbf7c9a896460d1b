// bench_relay_scale: the relay at many clients and its CPU per relayed byte.
// It starts the daemon (each row its own, with a temporary ini, its status
// server and key deposits on) and bench_loadgen processes, which hold the
// clients; the daemon's figures come from /proc and its /metrics.
//   --memory  a fresh daemon, 16000 registered idle clients: heap (anonymous
//             memory of the process, /proc/PID/smaps_rollup) per client,
//             beside the kernel's socket memory (/proc/slabinfo,
//             /proc/net/sockstat) per client, both ends of each connection.
//   --scale   19000 clients in three loadgens, all authenticated with scoped
//             keys (matches of 8) from one POST /keys: time to all logged in;
//             the daemon's idle CPU; every client sending 10 packets/s of 64
//             bytes to the next of its match: delivery latency, losses; the
//             per-shard counts of /metrics when present; all disconnecting
//             and logging in again while natbridge-probe runs in a loop.
//   --cpu     16 pairs at 64 B, 1 KiB and 16 KiB at a fixed offered load:
//             CPU-us per MiB relayed by the daemon with Threads=1 and
//             Threads=2, beside haproxy with nbthread 1 and 2 relaying the
//             same lanes, taken in turns (medians of --rounds runs).
// Usage: bench_relay_scale [--memory] [--scale] [--cpu] [--seconds S]
//        [--idle-seconds S] [--cpu-seconds S] [--rounds N] [--clients N]
//        [--memory-clients N] [--threads N] [--rate PPS] [path-to-natbridge]
// No row named: all three. --threads N writes Threads=N into the --memory and
// --scale daemons' ini (absent by default: the daemon's own default); --rate
// sets the --scale row's packets per second per client (10).
#include <sys/wait.h>

#include <atomic>
#include <map>
#include <mutex>
#include <thread>

#include "bench/benchutil.h"
#include "bench/scaleparts.h"

namespace {

using namespace bench;

// Clients are grouped into matches of this many: ScaleRow gives client i the scope 1 + i / 8, so
// it rounds the client count down to a multiple of 8 and hands each loadgen only whole matches.
const int kMatch = 8;
const int kCpuPairs = 16;
const int kCpuSizes[3] = {64, 1024, 16384};
// Indexed in step with kCpuSizes: 64-byte packets are offered at 8 MiB/s, 1 KiB at 64 MiB/s and 16
// KiB at 256 MiB/s.
const double kCpuLoadMiBps[3] = {8, 64, 256};  // offered load per size, well below what either relays
// Probe runs longer than this are counted as "over" in ProbeLoop::Text, and ScaleRow prints the
// slowest run as a fraction of it.
const int kProbeBoundMs = 100;
// Serves two purposes: it caps how long ScaleRow waits for the logged-in count to fall after the
// mass close, and it is the goal that the time to log everyone in again is compared against.
const int kStormBoundSeconds = 30;

struct Options {
    bool memory = false, scale = false, cpu = false, scoped = false;
    double seconds = 60, idleSeconds = 10, cpuSeconds = 3;
    // A threads value of -1 means no --threads was given, so ProxyKeys writes no Threads key and
    // the daemon keeps its own default.
    int rounds = 3, clients = 19000, memoryClients = 16000, threads = -1, rate = 10;
    std::string binary = NB_DAEMON_PATH;
};

// A field of /proc/PID/smaps_rollup or /proc/PID/status, in KiB.
long ProcKiB(pid_t pid, const char* file, const char* field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
    std::string line;
    while (std::getline(in, line)) {
        // Prefix match on the field name; atol skips the blanks after it and stops at the " kB"
        // unit. The result is -1 when the file cannot be opened or has no such field.
        if (line.rfind(field, 0) == 0) return atol(line.c_str() + strlen(field));
    }
    return -1;
}

// Resident KiB of the [heap] mapping (the main arena) of a process.
long HeapKiB(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps");
    std::string line;
    bool heap = false;
    while (std::getline(in, line)) {
        // A mapping header naming [heap] sets the flag, and the first Rss: line after it belongs
        // to that mapping. A process without a [heap] mapping yields 0.
        if (line.find(" [heap]") != std::string::npos) heap = true;
        else if (heap && line.rfind("Rss:", 0) == 0) return atol(line.c_str() + 4);
    }
    return 0;
}

// Bytes of each slab cache now (num_objs * objsize), by name.
std::map<std::string, long long> Slabs() {
    std::map<std::string, long long> slabs;
    std::ifstream in("/proc/slabinfo");
    std::string line;
    while (std::getline(in, line)) {
        // Skips the "slabinfo - version" line and the "# name ..." column header.
        if (line.empty() || line[0] == '#' || line.rfind("slabinfo", 0) == 0) continue;
        std::istringstream f(line);
        std::string name;
        long long active = 0, objs = 0, size = 0;
        // The columns are name, active objects, total objects and object size. The bytes count all
        // allocated objects, not only the active ones. If /proc/slabinfo is unreadable the map
        // stays empty, and MemoryRow reports that case.
        if (f >> name >> active >> objs >> size) slabs[name] = objs * size;
    }
    return slabs;
}

// "TCP: inuse N orphan N tw N alloc N mem PAGES" of /proc/net/sockstat.
long long SockstatTcp(const char* field) {
    std::ifstream in("/proc/net/sockstat");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("TCP:", 0) == 0) return Field(line, field);
    }
    // -1 when there is no TCP: line.
    return -1;
}


std::string ProxyKeys(const Options& o, int maxConnections) {
    // The returned text is the ini body for ScaleDaemon: the connection limit,
    // MaxClientsPerAddress = 0, and a Threads line only when --threads was given.
    std::string keys = "MaxConnections = " + std::to_string(maxConnections) + "\nMaxClientsPerAddress = 0\n";
    if (o.threads >= 0) keys += "Threads = " + std::to_string(o.threads) + "\n";
    return keys;
}

// Takes one reading of the daemon's memory and the kernel's slab and TCP figures before the
// registrations and another after a 2 s settle. Each difference is divided by the number of
// clients that actually registered.
void MemoryRow(const Options& o) {
    int n = o.memoryClients;
    printf("memory: %d registered idle plain clients on a fresh daemon (two loadgens)\n", n);
    // 19500 connections leaves room above the default 16000 memory clients.
    ScaleDaemon daemon(o.binary, ProxyKeys(o, 19500));
    printf("  daemon: MaxConnections %s; %s\n", daemon.LogValue("Proxy Server MaxConnections= ").c_str(),
           o.threads >= 0 ? ("Threads = " + std::to_string(o.threads)).c_str() : "no Threads key");
    Loadgen a(daemon.Port()), b(daemon.Port());
    // A pause so that the daemon and both loadgens are up before the baseline reading.
    usleep(500000);
    pid_t pid = daemon.Pid();
    long anon0 = ProcKiB(pid, "smaps_rollup", "Anonymous:"), heap0 = HeapKiB(pid), rss0 = ProcKiB(pid, "status", "VmRSS:");
    std::map<std::string, long long> slab0 = Slabs();
    long long tcpMem0 = SockstatTcp("mem"), tcpInuse0 = SockstatTcp("inuse");
    std::vector<Loadgen*> gens = {&a, &b};
    // Splits n between the two loadgens; an odd n puts the extra client on the second, e.g. 16001
    // becomes 8000 and 8001.
    std::vector<std::string> replies = AskAll(gens, {"register " + std::to_string(n / 2),
                                                     "register " + std::to_string(n - n / 2)});
    long long ready = SumField(replies, "clients");
    usleep(2000000);  // the log and the daemon's lists settle
    long anon1 = ProcKiB(pid, "smaps_rollup", "Anonymous:"), heap1 = HeapKiB(pid), rss1 = ProcKiB(pid, "status", "VmRSS:");
    std::map<std::string, long long> slab1 = Slabs();
    long long tcpMem1 = SockstatTcp("mem"), tcpInuse1 = SockstatTcp("inuse");
    long long loggedIn = daemon.Metric("natbridge_clients_logged_in");
    printf("  %lld registered (the daemon counts %lld logged in), %lld registration failures retried\n", ready, loggedIn,
           SumField(replies, "failed"));
    // Falls back to a divisor of 1 so that a run with no registered clients prints figures instead
    // of dividing by zero.
    double per = static_cast<double>(ready > 0 ? ready : 1);
    printf("  daemon anonymous memory (heap arenas and anonymous mappings, smaps_rollup): %ld KiB -> %ld KiB, %.0f bytes "
           "per client (goal <= 2048: %.2f of it)\n",
           anon0, anon1, (anon1 - anon0) * 1024.0 / per, (anon1 - anon0) * 1024.0 / per / 2048);
    printf("  of it the main heap ([heap] resident): %ld KiB -> %ld KiB, %.0f bytes per client; resident in all %ld KiB "
           "-> %ld KiB, %.0f bytes per client\n",
           heap0, heap1, (heap1 - heap0) * 1024.0 / per, rss0, rss1, (rss1 - rss0) * 1024.0 / per);
    printf("  the fresh daemon's anonymous memory was %ld KiB before any client (%.0f bytes per MaxConnections slot)\n",
           anon0, anon0 * 1024.0 / std::max(1, atoi(daemon.LogValue("Proxy Server MaxConnections= ").c_str())));
    // Both ends of every connection live in this kernel: the daemon's
    // socket and the loadgen's.
    long long slabTotal = 0;
    std::vector<std::pair<long long, std::string>> grown;
    for (const auto& s : slab1) {
        // A cache absent from the baseline counts from zero. Caches that shrank or stayed level
        // are skipped, so slabTotal is the growth alone.
        long long d = s.second - (slab0.count(s.first) ? slab0[s.first] : 0);
        if (d <= 0) continue;
        slabTotal += d;
        grown.emplace_back(d, s.first);
    }
    // Reverse iterators sort in descending order, and the pairs compare by byte growth first, so
    // the largest caches come first for the top-8 list.
    std::sort(grown.rbegin(), grown.rend());
    if (slab1.empty()) {
        printf("  kernel: /proc/slabinfo unreadable\n");
    } else {
        printf("  kernel slab growth: %.0f bytes per client, both ends of its connection (whole machine: other work "
               "counts too); largest caches:",
               slabTotal / per);
        for (size_t i = 0; i < grown.size() && i < 8; i++)
            printf(" %s %.0f", grown[i].second.c_str(), grown[i].first / per);
        printf("\n");
    }
    printf("  kernel TCP sockets in use %lld -> %lld; TCP buffer memory %lld -> %lld pages (%.0f bytes per client)\n",
           tcpInuse0, tcpInuse1, tcpMem0, tcpMem1, (tcpMem1 - tcpMem0) * 4096.0 / per);
    fflush(stdout);
}

// natbridge-probe run again and again until stopped: per run its whole time
// (a new process, two registrations, a relayed packet, 20 echoes) and the
// echo round trip it reports.
class ProbeLoop {
public:
    // Finish must be called before the object is destroyed, because a still-joinable std::thread
    // terminates the program. Text and MaxMs read the vectors without a lock, so they belong after
    // Finish.
    ProbeLoop(int port) : m_Port(port) {}
    void Start() {
        // Reset before the thread starts, so that an object can be started again after a Finish.
        m_Stop = false;
        m_Thread = std::thread([this] { Run(); });
    }
    void Finish() {
        m_Stop = true;
        m_Thread.join();
    }
    std::string Text() const {
        if (m_WallMs.empty()) return "no run";
        std::vector<double> wall = m_WallMs, echo = m_EchoMs;
        std::sort(wall.begin(), wall.end());
        std::sort(echo.begin(), echo.end());
        // The number of runs whose whole time exceeded kProbeBoundMs.
        int over = static_cast<int>(std::count_if(wall.begin(), wall.end(), [](double ms) { return ms > kProbeBoundMs; }));
        char buf[512];
        snprintf(buf, sizeof buf,
                 "%zu runs, %d failed; whole run p50 %.1f ms max %.1f ms, %d over %d ms; echo round trip p50 %.3f ms max "
                 "%.3f ms",
                 wall.size(), m_Failures, wall[wall.size() / 2], wall.back(), over, kProbeBoundMs,
                 echo.empty() ? 0.0 : echo[echo.size() / 2], echo.empty() ? 0.0 : echo.back());
        return buf;
    }
    double MaxMs() const { return m_WallMs.empty() ? 0 : *std::max_element(m_WallMs.begin(), m_WallMs.end()); }

private:
    // Each pass creates a pipe, forks, runs natbridge-probe with its stdout on the pipe, reads to
    // EOF, reaps the child and records the wall time. It then parses the echo figure or counts a
    // failure. The stop flag is checked only between passes, so Finish waits for the current run
    // to end.
    void Run() {
        while (!m_Stop) {
            int out[2];
            // A failed pipe ends the loop silently, leaving whatever runs were already recorded.
            if (pipe2(out, O_CLOEXEC) != 0) return;
            auto t0 = Clock::now();
            pid_t pid = fork();
            if (pid == 0) {
                // The child is killed if its parent goes away, so no probe outlives the benchmark.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                dup2(out[1], 1);
                std::string port = std::to_string(m_Port);
                execl(NB_PROBE_PATH, NB_PROBE_PATH, "127.0.0.1", port.c_str(), static_cast<char*>(nullptr));
                // Reached only if execl fails. The empty output then lacks " OK", so the run
                // counts as a failure.
                _exit(127);
            }
            // The parent must close its write end, or the read below would never see EOF.
            close(out[1]);
            std::string text;
            char buf[1024];
            ssize_t r;
            while ((r = read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(r));
            close(out[0]);
            int status = 0;
            // When fork fails (pid -1) there is no child to wait for. The empty text is then
            // counted as a failure.
            if (pid > 0) waitpid(pid, &status, 0);
            m_WallMs.push_back(Micros(t0, Clock::now()) / 1000);
            size_t at = text.find("echo round trip ");
            if (text.find(" OK") == std::string::npos || at == std::string::npos) {
                m_Failures++;
            } else {
                // An offset of 16 is the length of "echo round trip ", so atof starts at the
                // number.
                m_EchoMs.push_back(atof(text.c_str() + at + 16));
            }
            // A 20 ms gap between runs.
            usleep(20000);
        }
    }

    int m_Port;
    // Atomic because Finish writes it from the calling thread while Run reads it on the loop
    // thread.
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
    // Written only by the loop thread.
    std::vector<double> m_WallMs, m_EchoMs;
    int m_Failures = 0;
};

// Delivery latency percentiles from the loadgens' histograms (buckets by
// their upper bound in us: a percentile is at most the figure printed).
std::string LatencyText(const std::vector<std::string>& replies, double* p99Ms) {
    // Buckets from every loadgen are merged by their upper bound in microseconds; the map keeps
    // them in ascending order for the cumulative scan.
    std::map<long long, long long> hist;
    long long total = 0;
    for (const std::string& r : replies) {
        // A reply's histogram follows " hist " as comma-separated bound:count pairs. A reply
        // without one contributes nothing.
        size_t at = r.find(" hist ");
        if (at == std::string::npos) continue;
        std::istringstream in(r.substr(at + 6));
        std::string pair;
        while (std::getline(in, pair, ',')) {
            size_t colon = pair.find(':');
            if (colon == std::string::npos) continue;
            long long count = atoll(pair.c_str() + colon + 1);
            // atoll stops at the colon, so it reads the bucket bound.
            hist[atoll(pair.c_str())] += count;
            total += count;
        }
    }
    if (total == 0) return "no packet arrived";
    auto quantile = [&](double q) {
        // The result is the first bucket whose cumulative count exceeds q * total. Example: with
        // 1000 packets, p99 wants more than 990, so a count of 985 through the 2000 us bucket and
        // 995 through the 4000 us bucket gives 4.00 ms.
        long long want = static_cast<long long>(q * static_cast<double>(total)), seen = 0;
        for (const auto& h : hist) {
            seen += h.second;
            if (seen > want) return h.first / 1000.0;
        }
        return hist.rbegin()->first / 1000.0;
    };
    *p99Ms = quantile(0.99);
    char buf[256];
    snprintf(buf, sizeof buf, "p50 %.2f ms p99 %.2f ms p99.9 %.2f ms max %.2f ms (goal p99 <= 10 ms: %.2f of it)",
             quantile(0.5), *p99Ms, quantile(0.999), hist.rbegin()->first / 1000.0, *p99Ms / 10);
    return buf;
}

void ShardCounts(const ScaleDaemon& daemon) {
    // Empty when /metrics has no series of that name.
    auto shards = daemon.Metrics("natbridge_shard_connections");
    if (shards.empty()) {
        printf("  per shard: natbridge_shard_connections not in /metrics (one relay thread)\n");
        return;
    }
    printf("  per shard:");
    for (const auto& s : shards) printf(" %s %lld", s.first.c_str(), s.second);
    printf("\n");
}

void ScaleRow(const Options& o) {
    // Rounds down to whole matches, e.g. 19005 clients becomes 19000.
    int n = o.clients / kMatch * kMatch;
    printf("\nscale: %d clients in three loadgens, scoped keys in matches of %d from one POST /keys\n", n, kMatch);
    ScaleDaemon daemon(o.binary, ProxyKeys(o, 19500));
    printf("  daemon: MaxConnections %s; %s\n", daemon.LogValue("Proxy Server MaxConnections= ").c_str(),
           o.threads >= 0 ? ("Threads = " + std::to_string(o.threads)).c_str() : "no Threads key");
    std::string dir = MakeScratchDir("natbridge-scale-keys");
    std::string keyFile = dir + "/keys.txt", batch;
    // The random second field of each key line is seeded from the clock, so it differs from run to
    // run.
    srand(static_cast<unsigned>(time(nullptr)));
    // Key lines are "uid value scope", with uids from 1000 and eight consecutive uids per scope;
    // 1000..1007 share scope 1.
    for (int i = 0; i < n; i++) batch += std::to_string(1000 + i) + " " + std::to_string(rand()) + " " +
                                         std::to_string(1 + i / kMatch) + "\n";
    // The loadgens read their slice of this file back through the login command.
    std::ofstream(keyFile) << batch;
    Loadgen a(daemon.Port()), b(daemon.Port()), c(daemon.Port());
    std::vector<Loadgen*> gens = {&a, &b, &c};
    auto posted = Clock::now();
    // The whole batch goes in one request, and only that request is timed.
    std::string answer = daemon.Http("POST", "/keys", batch);
    double postMs = Micros(posted, Clock::now()) / 1000;
    if (answer.find(" 200 ") == std::string::npos) Die("POST /keys was refused");
    // Whole matches per loadgen, so that every ring stays in one process.
    int matches = n / kMatch, first = 0;
    std::vector<std::string> logins;
    for (int g = 0; g < 3; g++) {
        // Matches are split as evenly as possible: 2375 matches gives 792, 792 and 791, i.e. 6336,
        // 6336 and 6328 clients.
        int count = (matches / 3 + (g < matches % 3 ? 1 : 0)) * kMatch;
        // Each login command names the file, the index of the first line to use and how many lines
        // to use.
        logins.push_back("login " + keyFile + " " + std::to_string(first) + " " + std::to_string(count));
        first += count;
    }
    auto start = Clock::now();
    std::vector<std::string> replies = AskAll(gens, logins);
    double loginSeconds = Seconds(start, Clock::now());
    long long ready = SumField(replies, "clients");
    printf("  POST /keys of %d keys answered in %.0f ms; %lld of %d logged in %.1f s after (goal <= 20 s: %.2f of "
           "it), %lld failed attempts retried; the daemon counts %lld logged in\n",
           n, postMs, ready, n, loginSeconds, loginSeconds / 20, SumField(replies, "failed"),
           daemon.Metric("natbridge_clients_logged_in"));
    ShardCounts(daemon);
    fflush(stdout);

    // A one-second settle after the logins, before the idle CPU window opens.
    usleep(1000000);
    long long cpu0 = CpuNs(daemon.Pid());
    usleep(static_cast<useconds_t>(o.idleSeconds * 1e6));
    // CPU nanoseconds over the window as a percentage of one core; 0.2 s of CPU in 10 s is 2%.
    double idlePct = (CpuNs(daemon.Pid()) - cpu0) / (o.idleSeconds * 1e9) * 100;
    printf("  idle: the daemon used %.2f%% of a core over %.0f s with %lld clients logged in (goal <= 2%%: %.2f of it)\n",
           idlePct, o.idleSeconds, ready, idlePct / 2);
    fflush(stdout);

    // A baseline for the two drop causes, so the difference afterwards counts only drops during
    // the traffic phase.
    long long dropped0 = daemon.Metric("natbridge_packets_dropped_total{cause=\"unknown_destination\"}") +
                         daemon.Metric("natbridge_packets_dropped_total{cause=\"other_scope\"}");
    std::vector<long long> loadCpu0;
    for (Loadgen* g : gens) loadCpu0.push_back(CpuNs(g->Pid()));
    cpu0 = CpuNs(daemon.Pid());
    start = Clock::now();
    // The same command goes to each loadgen: packets per second per client, 64-byte packets,
    // duration.
    std::string rate = "rate " + std::to_string(o.rate) + " 64 " + std::to_string(o.seconds);
    replies = AskAll(gens, {rate, rate, rate});
    double trafficSeconds = Seconds(start, Clock::now());
    // Divides by the measured wall time of the traffic phase, not by o.seconds, because the
    // loadgens may take longer to answer.
    double busyPct = (CpuNs(daemon.Pid()) - cpu0) / (trafficSeconds * 1e9) * 100, loadPct = 0;
    for (size_t i = 0; i < gens.size(); i++) loadPct += (CpuNs(gens[i]->Pid()) - loadCpu0[i]) / (trafficSeconds * 1e9) * 100;
    long long dropped = daemon.Metric("natbridge_packets_dropped_total{cause=\"unknown_destination\"}") +
                        daemon.Metric("natbridge_packets_dropped_total{cause=\"other_scope\"}") - dropped0;
    double p99 = 0;
    printf("  traffic: %d packets/s of 64 bytes from each to the next of its match for %.0f s: sent %lld, received "
           "%lld, lost %lld (sequence gaps %lld, out of order %lld, unexpected %lld, connections closed %lld); the "
           "daemon dropped %lld\n",
           o.rate, o.seconds, SumField(replies, "sent"), SumField(replies, "received"), SumField(replies, "lost"),
           SumField(replies, "gaps"), SumField(replies, "reordered"), SumField(replies, "strangers"),
           SumField(replies, "closed"), dropped);
    long long behind = 0;
    // The worst lag of any loadgen against its own send schedule.
    for (const std::string& r : replies) behind = std::max(behind, Field(r, "behind_ms"));
    printf("  the loadgens: %lld sends refused by a full socket, the latest send %lld ms behind its schedule (their "
           "own delay, not the relay's)\n",
           SumField(replies, "unsent"), behind);
    printf("  delivery latency (every packet, send to receipt): %s\n", LatencyText(replies, &p99).c_str());
    printf("  CPU meanwhile: daemon %.1f%% of a core, the three loadgens %.1f%% together\n", busyPct, loadPct);
    fflush(stdout);

    // One second of probing before the storm gives the reference figures.
    ProbeLoop probe(daemon.Port());
    probe.Start();
    usleep(1000000);
    probe.Finish();
    printf("  natbridge-probe at rest (reference): %s\n", probe.Text().c_str());
    ProbeLoop storm(daemon.Port());
    storm.Start();
    start = Clock::now();
    // `gone` is taken when all three loadgens have answered their close.
    replies = AskAll(gens, {"close", "close", "close"});
    Clock::time_point gone = Clock::now();
    auto bound = start + std::chrono::seconds(kStormBoundSeconds);
    while (Clock::now() < bound && daemon.Metric("natbridge_clients_logged_in") > 2) usleep(50000);
    double goneSeconds = Seconds(start, Clock::now());
    replies = AskAll(gens, {"relogin", "relogin", "relogin"});
    // Measured from the first close, so it covers the disconnect, the wait and the re-login.
    double allSeconds = Seconds(start, Clock::now());
    // The storm probe is stopped only after the re-login, so its figures cover the whole
    // disconnect-and-return period.
    storm.Finish();
    printf("  mass disconnect: closed in %.2f s, the daemon down to its last clients after %.2f s; all %lld logged in "
           "again %.1f s after the first close (goal <= %d s: %.2f of it), %lld failed attempts\n",
           Seconds(start, gone), goneSeconds, SumField(replies, "clients"), allSeconds, kStormBoundSeconds,
           allSeconds / kStormBoundSeconds, SumField(replies, "failed"));
    printf("  natbridge-probe meanwhile: %s (goal <= %d ms: max %.2f of it)\n", storm.Text().c_str(), kProbeBoundMs,
           storm.MaxMs() / kProbeBoundMs);
    ShardCounts(daemon);
    fflush(stdout);
}


// One relaying target of the CPU row and the loadgen that drives its lanes.
struct CpuTarget {
    std::string name;
    // The process whose threads' CPU is charged to this target.
    pid_t pid;
    // Not owned by CpuTarget: it points at a loadgen held by CpuRow.
    Loadgen* gen;
    // One entry per round, reduced to medians when the row is printed.
    std::vector<double> usPerMiB, loadUsPerMiB, mibps;
    bool complete = true;
};

void CpuRow(const Options& o) {
    printf("\nCPU per relayed byte: %d pairs, each size at a fixed offered load for %.0f s, targets in turns, medians "
           "of %d\n",
           kCpuPairs, o.cpuSeconds, o.rounds);
    // Both daemons run side by side, each with its own loadgen. The targets stream in turns, so
    // only one is loaded at a time.
    ScaleDaemon one(o.binary, "Threads = 1\n"), two(o.binary, "Threads = 2\n");
    Loadgen genOne(one.Port()), genTwo(two.Port());
    if (o.scoped) {
        // One scope per lane: each pair moves onto one thread at login.
        std::string batch;
        // Each pair of uids from 5000 shares scope 1 + i / 2, and the same batch is posted to both
        // daemons.
        for (int i = 0; i < 2 * kCpuPairs; i++)
            batch += std::to_string(5000 + i) + " 77 " + std::to_string(1 + i / 2) + "\n";
        for (ScaleDaemon* d : {&one, &two}) {
            if (d->Http("POST", "/keys", batch).find(" 200 ") == std::string::npos) Die("POST /keys was refused");
        }
        genOne.Ask("kpairs " + std::to_string(kCpuPairs) + " 5000 77");
        genTwo.Ask("kpairs " + std::to_string(kCpuPairs) + " 5000 77");
        printf("  scoped lanes: the two clients of a lane share a key scope (the Threads = 2 daemon moved %s)\n",
               std::to_string(two.Metric("natbridge_migrations_total")).c_str());
    } else {
        genOne.Ask("pairs " + std::to_string(kCpuPairs));
        genTwo.Ask("pairs " + std::to_string(kCpuPairs));
    }
    // The order is relied on later: indices 0 and 1 are the daemons, 2 and 3 the haproxy targets.
    std::vector<CpuTarget> targets = {{"ours Threads=1", one.Pid(), &genOne, {}, {}, {}},
                                      {"ours Threads=2", two.Pid(), &genTwo, {}, {}, {}}};
    std::string haproxyBinary = FindOnPath("haproxy");
    std::unique_ptr<Loadgen> genH1, genH2;
    std::unique_ptr<ScaleHaproxy> h1, h2;
    if (!haproxyBinary.empty()) {
        genH1.reset(new Loadgen(one.Port()));
        genH2.reset(new Loadgen(one.Port()));
        // The loadgen's "listen" reply gives the port it listens on, and haproxy is started with
        // that port.
        h1.reset(new ScaleHaproxy(haproxyBinary, 1, static_cast<int>(Field(genH1->Ask("listen"), "port"))));
        h2.reset(new ScaleHaproxy(haproxyBinary, 2, static_cast<int>(Field(genH2->Ask("listen"), "port"))));
        // A pause before the lanes connect through haproxy's front port.
        usleep(300000);
        genH1->Ask("pipes " + std::to_string(kCpuPairs) + " " + std::to_string(h1->FrontPort()));
        genH2->Ask("pipes " + std::to_string(kCpuPairs) + " " + std::to_string(h2->FrontPort()));
        targets.push_back({"haproxy nbthread 1", h1->Pid(), genH1.get(), {}, {}, {}});
        targets.push_back({"haproxy nbthread 2", h2->Pid(), genH2.get(), {}, {}, {}});
    }
    // A daemon that does not read the key yet runs as before: it checks
    // only the keys it reads.
    std::string threadsLine = two.LogValue("Threads");
    printf("  the daemon with Threads = 2 started (MaxConnections %s); its log %s%s\n",
           two.LogValue("Proxy Server MaxConnections= ").c_str(),
           threadsLine.empty() ? "names no Threads: the key is not read, both daemons run one relay thread"
                               : ("says \"Threads" + threadsLine + "\"").c_str(),
           haproxyBinary.empty() ? "; haproxy: not installed" : "");
    printf("%-7s %-6s | %-28s | %-28s | %7s | %-28s | %-28s | %7s | %9s\n", "bytes", "MiB/s", "ours T=1 us/MiB (loadgen)",
           "ours T=2 us/MiB (loadgen)", "T2/T1", "haproxy 1 us/MiB (loadgen)", "haproxy 2 us/MiB (loadgen)", "h2/h1",
           "T1/hap 1");
    for (int s = 0; s < 3; s++) {
        int size = kCpuSizes[s];
        for (CpuTarget& t : targets) t.usPerMiB.clear(), t.loadUsPerMiB.clear(), t.mibps.clear(), t.complete = true;
        for (int round = 0; round < o.rounds; round++) {
            for (CpuTarget& t : targets) {
                // The CPU of the target and of its loadgen is read just before and just after each
                // stream.
                long long cpu0 = CpuNs(t.pid), load0 = CpuNs(t.gen->Pid());
                std::string reply = t.gen->Ask("stream " + std::to_string(size) + " " + std::to_string(o.cpuSeconds) +
                                               " " + std::to_string(kCpuLoadMiBps[s]));
                long long cpu1 = CpuNs(t.pid), load1 = CpuNs(t.gen->Pid());
                double mib = static_cast<double>(Field(reply, "received")) / 1048576;
                t.complete = t.complete && Field(reply, "received") == Field(reply, "sent");
                // std::max keeps a run in which nothing arrived from dividing by zero. Example:
                // 500000 us of CPU for 128 MiB gives about 3906 us/MiB.
                t.usPerMiB.push_back((cpu1 - cpu0) / 1000.0 / std::max(mib, 1e-9));
                t.loadUsPerMiB.push_back((load1 - load0) / 1000.0 / std::max(mib, 1e-9));
                // Throughput uses the requested duration, not a measured one.
                t.mibps.push_back(mib / o.cpuSeconds);
            }
        }
        auto cell = [](const CpuTarget& t) {
            char buf[64];
            snprintf(buf, sizeof buf, "%.0f (%.0f)%s", Median(t.usPerMiB), Median(t.loadUsPerMiB),
                     t.complete ? "" : " lost!");
            return std::string(buf);
        };
        // Below 1.00 means Threads = 2 spent less CPU per relayed MiB than Threads = 1.
        double t1 = Median(targets[0].usPerMiB), t2 = Median(targets[1].usPerMiB);
        printf("%-7d %-6.1f | %-28s | %-28s | %7.2f | ", size, Median(targets[0].mibps), cell(targets[0]).c_str(),
               cell(targets[1]).c_str(), t2 / t1);
        // There are four targets only when a haproxy binary was found on the PATH.
        if (targets.size() == 4) {
            double hap1 = Median(targets[2].usPerMiB), hap2 = Median(targets[3].usPerMiB);
            printf("%-28s | %-28s | %7.2f | %9.2f\n", cell(targets[2]).c_str(), cell(targets[3]).c_str(), hap2 / hap1,
                   t1 / hap1);
        } else {
            printf("haproxy: not installed\n");
        }
        fflush(stdout);
    }
    printf("  (CPU of every thread of the relaying process, /proc/PID/task/*/schedstat; loadgen: the lanes' own "
           "loadgen, senders and receivers together)\n");
}

[[noreturn]] void Usage() {
    fprintf(stderr,
            "usage: bench_relay_scale [--memory] [--scale] [--cpu] [--seconds S] [--idle-seconds S] [--cpu-seconds S] "
            "[--rounds N] [--clients N] [--memory-clients N] [--threads N] [--rate PPS] [--scoped] [path-to-natbridge]\n"
            "  no row named: all three\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    // Set by any row option; when none is given, all three rows run.
    bool named = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--memory") {
            o.memory = named = true;
        } else if (arg == "--scale") {
            o.scale = named = true;
        } else if (arg == "--cpu") {
            o.cpu = named = true;
        } else if (arg == "--scoped") {
            // --scoped only affects the CPU row, so it also selects that row.
            o.cpu = o.scoped = named = true;
        } else if (arg == "--seconds" && hasValue) {
            o.seconds = atof(argv[++i]);
        } else if (arg == "--idle-seconds" && hasValue) {
            o.idleSeconds = atof(argv[++i]);
        } else if (arg == "--cpu-seconds" && hasValue) {
            o.cpuSeconds = atof(argv[++i]);
        } else if (arg == "--rounds" && hasValue) {
            o.rounds = atoi(argv[++i]);
        } else if (arg == "--clients" && hasValue) {
            o.clients = atoi(argv[++i]);
        } else if (arg == "--memory-clients" && hasValue) {
            o.memoryClients = atoi(argv[++i]);
        } else if (arg == "--rate" && hasValue) {
            o.rate = atoi(argv[++i]);
        } else if (arg == "--threads" && hasValue) {
            o.threads = atoi(argv[++i]);
        } else if (arg.rfind("--", 0) == 0 || i != argc - 1) {
            Usage();
        } else {
            o.binary = arg;
        }
    }
    // At least 3 * kMatch clients means each of the three loadgens gets at least one whole match;
    // the rate must be between 1 and 1000 packets per second.
    if (o.seconds <= 0 || o.idleSeconds <= 0 || o.cpuSeconds <= 0 || o.rounds < 1 || o.clients < 3 * kMatch ||
        o.memoryClients < 2 || o.rate < 1 || o.rate > 1000)
        Usage();
    if (!named) o.memory = o.scale = o.cpu = true;
    signal(SIGPIPE, SIG_IGN);
    CleanUpOnStopSignals();
    RaiseOpenFiles();
    std::string load;
    std::ifstream("/proc/loadavg") >> load;
    std::string five, fifteen;
    std::ifstream loadavg("/proc/loadavg");
    // Reads the first three fields of /proc/loadavg, which are then joined with spaces for the
    // header line.
    loadavg >> load >> five >> fifteen;
    load += " " + five + " " + fifteen;
    printf("natbridge relay scale benchmark (daemon %s; open files limit %ld; load average %s)\n\n", o.binary.c_str(),
           OpenFilesLimit(), load.c_str());
    fflush(stdout);
    // The rows run in this fixed order, each with its own daemons.
    if (o.memory) MemoryRow(o);
    if (o.scale) ScaleRow(o);
    if (o.cpu) CpuRow(o);
    return 0;
}
