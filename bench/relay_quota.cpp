// bench_relay_quota: what a second relay thread buys when the relay is given
// the CPU for it. Each target runs in a CPU-quota group of its own (the cgroup
// cpu controller, v1 or v2; needs root): the daemon with Threads=1 given Q1 of
// a CPU, the daemon with Threads=2 given Q2, and haproxy with nbthread 1 and
// 2 given the same, each relaying its own bench_loadgen's lanes (1 pair and 16
// pairs; registered clients, or with --scoped clients of one key scope per
// lane, which a relay of two threads moves onto one). The loadgen sends as
// fast as the target takes it; the figure is MiB/s relayed, medians of
// --rounds runs taken in turns. Printed: T2/T1 (the scaling), ours/haproxy at
// equal threads and equal CPU.
// Usage: bench_relay_quota [--scoped] [--seconds S] [--rounds N]
//        [--quota Q1,Q2] [path-to-natbridge]
#include <sys/stat.h>

#include <memory>

#include "bench/benchutil.h"
#include "bench/scaleparts.h"

namespace {

using namespace bench;

const int kSizes[3] = {64, 1024, 16384};
const int kPairCounts[2] = {1, 16};
const double kAsFastAsItTakes = 1e6;  // MiB/s offered: far beyond what any target relays
const long long kWindowBytes = 1 << 20;  // a sender stays at most this far ahead of its receiver

struct Options {
    bool scoped = false;
    double seconds = 3, quota[2] = {0.5, 1.0};
    int rounds = 3;
    std::string binary = NB_DAEMON_PATH;
};

bool WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    return static_cast<bool>(out);
}

// A CPU-quota group holding one process: `cpus` CPUs' worth of time in every
// 10 ms period. Removed (empty by then) when destroyed.
class CpuGroup {
public:
    CpuGroup(const std::string& name, double cpus) {
        const int periodUs = 10000;
        int quotaUs = static_cast<int>(cpus * periodUs);
        struct stat st;
        if (stat("/sys/fs/cgroup/cpu/cpu.cfs_quota_us", &st) == 0) {
            m_Dir = "/sys/fs/cgroup/cpu/" + name;
            m_Ok = mkdir(m_Dir.c_str(), 0755) == 0 &&
                   WriteFile(m_Dir + "/cpu.cfs_period_us", std::to_string(periodUs)) &&
                   WriteFile(m_Dir + "/cpu.cfs_quota_us", std::to_string(quotaUs));
        } else if (stat("/sys/fs/cgroup/cgroup.controllers", &st) == 0) {
            WriteFile("/sys/fs/cgroup/cgroup.subtree_control", "+cpu");
            m_Dir = "/sys/fs/cgroup/" + name;
            m_Ok = mkdir(m_Dir.c_str(), 0755) == 0 &&
                   WriteFile(m_Dir + "/cpu.max", std::to_string(quotaUs) + " " + std::to_string(periodUs));
        }
    }
    ~CpuGroup() {
        if (!m_Dir.empty()) rmdir(m_Dir.c_str());
    }
    CpuGroup(const CpuGroup&) = delete;
    CpuGroup& operator=(const CpuGroup&) = delete;
    // Moves every thread of pid into the group.
    bool Hold(pid_t pid) { return m_Ok && WriteFile(m_Dir + "/cgroup.procs", std::to_string(pid)); }

private:
    std::string m_Dir;
    bool m_Ok = false;
};

// One target of the row: a relaying process in its group, the loadgen whose
// lanes it carries, its figures.
struct Target {
    std::string name;
    int threads;
    std::unique_ptr<ScaleDaemon> daemon;
    std::unique_ptr<ScaleHaproxy> haproxy;
    std::unique_ptr<Loadgen> gen;
    std::unique_ptr<CpuGroup> group;
    std::vector<double> mibps, cpus;
    bool complete = true;
    pid_t Pid() const { return daemon ? daemon->Pid() : haproxy->Pid(); }
};

// Lanes of `pairs` pairs on one daemon: registered, or logged in with keys
// of one scope per lane.
void MakeLanes(const Options& o, ScaleDaemon& daemon, Loadgen& gen, int pairs, int firstUid) {
    if (!o.scoped) {
        gen.Ask("pairs " + std::to_string(pairs));
        return;
    }
    std::string batch;
    for (int i = 0; i < 2 * pairs; i++)
        batch += std::to_string(firstUid + i) + " 77 " + std::to_string(firstUid + i / 2) + "\n";
    if (daemon.Http("POST", "/keys", batch).find(" 200 ") == std::string::npos) Die("POST /keys was refused");
    gen.Ask("kpairs " + std::to_string(pairs) + " " + std::to_string(firstUid) + " 77");
}

void Row(const Options& o, int pairs, const std::string& haproxyBinary) {
    std::vector<Target> targets;
    for (int threads = 1; threads <= 2; threads++) {
        Target t;
        t.name = "ours T=" + std::to_string(threads);
        t.threads = threads;
        t.daemon.reset(new ScaleDaemon(o.binary, "Threads = " + std::to_string(threads) + "\n"));
        t.gen.reset(new Loadgen(t.daemon->Port()));
        MakeLanes(o, *t.daemon, *t.gen, pairs, 5000);
        targets.push_back(std::move(t));
    }
    if (!haproxyBinary.empty()) {
        for (int threads = 1; threads <= 2; threads++) {
            Target t;
            t.name = "haproxy " + std::to_string(threads);
            t.threads = threads;
            t.gen.reset(new Loadgen(targets[0].daemon->Port()));
            t.haproxy.reset(new ScaleHaproxy(haproxyBinary, threads, static_cast<int>(Field(t.gen->Ask("listen"), "port"))));
            usleep(300000);
            t.gen->Ask("pipes " + std::to_string(pairs) + " " + std::to_string(t.haproxy->FrontPort()));
            targets.push_back(std::move(t));
        }
    }
    for (Target& t : targets) {
        std::string name = "natbridge-quota-" + std::to_string(getpid()) + "-" + std::to_string(t.Pid());
        t.group.reset(new CpuGroup(name, o.quota[t.threads - 1]));
        if (!t.group->Hold(t.Pid())) {
            printf("  no CPU quota could be set (the cgroup cpu controller needs root): row skipped\n");
            return;
        }
    }
    for (int size : kSizes) {
        for (Target& t : targets) t.mibps.clear(), t.cpus.clear(), t.complete = true;
        for (int round = 0; round < o.rounds; round++) {
            for (Target& t : targets) {
                long long cpu0 = CpuNs(t.Pid());
                std::string reply = t.gen->Ask("stream " + std::to_string(size) + " " + std::to_string(o.seconds) +
                                               " " + std::to_string(kAsFastAsItTakes) + " " +
                                               std::to_string(kWindowBytes));
                size_t at = reply.find(" seconds ");
                double seconds = std::max(at == std::string::npos ? o.seconds : atof(reply.c_str() + at + 9), 1e-3);
                t.complete = t.complete && Field(reply, "received") == Field(reply, "sent");
                t.mibps.push_back(static_cast<double>(Field(reply, "received")) / 1048576 / seconds);
                t.cpus.push_back((CpuNs(t.Pid()) - cpu0) / 1e9 / seconds);
            }
        }
        printf("%-3d %-6d", pairs, size);
        for (const Target& t : targets)
            printf(" | %8.1f (%.2f CPU)%s", Median(t.mibps), Median(t.cpus), t.complete ? "" : " lost!");
        double t1 = Median(targets[0].mibps), t2 = Median(targets[1].mibps);
        printf(" | %5.2f", t2 / t1);
        if (targets.size() == 4)
            printf(" | %5.2f %5.2f", t1 / Median(targets[2].mibps), t2 / Median(targets[3].mibps));
        printf("\n");
        fflush(stdout);
    }
}

[[noreturn]] void Usage() {
    fprintf(stderr,
            "usage: bench_relay_quota [--scoped] [--seconds S] [--rounds N] [--quota Q1,Q2] [path-to-natbridge]\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        bool hasValue = i + 1 < argc;
        if (arg == "--scoped") {
            o.scoped = true;
        } else if (arg == "--seconds" && hasValue) {
            o.seconds = atof(argv[++i]);
        } else if (arg == "--rounds" && hasValue) {
            o.rounds = atoi(argv[++i]);
        } else if (arg == "--quota" && hasValue) {
            if (sscanf(argv[++i], "%lf,%lf", &o.quota[0], &o.quota[1]) != 2) Usage();
        } else if (arg.rfind("--", 0) == 0 || i != argc - 1) {
            Usage();
        } else {
            o.binary = arg;
        }
    }
    if (o.seconds <= 0 || o.rounds < 1 || o.quota[0] <= 0 || o.quota[1] <= 0) Usage();
    signal(SIGPIPE, SIG_IGN);
    CleanUpOnStopSignals();
    RaiseOpenFiles();
    std::string haproxyBinary = FindOnPath("haproxy");
    printf("natbridge relay under a CPU quota (daemon %s): %s lanes, each size as fast as the target relays it for "
           "%.0f s, targets in turns, medians of %d\n",
           o.binary.c_str(), o.scoped ? "scoped" : "registered", o.seconds, o.rounds);
    printf("  Threads=1 and haproxy nbthread 1 given %.2f CPU; Threads=2 and nbthread 2 given %.2f CPU%s\n", o.quota[0],
           o.quota[1], haproxyBinary.empty() ? "; haproxy: not installed" : "");
    printf("%-3s %-6s | %-24s | %-24s | %-24s | %-24s | %5s | %s\n", "prs", "bytes", "ours T=1 MiB/s (CPU)",
           "ours T=2 MiB/s (CPU)", "haproxy 1 MiB/s (CPU)", "haproxy 2 MiB/s (CPU)", "T2/T1", "ours/hap at 1, 2");
    for (int pairs : kPairCounts) Row(o, pairs, haproxyBinary);
    return 0;
}
