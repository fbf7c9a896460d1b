// bench_tls_relay: the relay over TLS. Starts the daemon binary with its TLS
// listener beside its plain one (certificates made at run time by
// scripts/testcerts.sh) and measures, in one run and under the same load,
// relayed MB/s and messages/s for 1 and 16 sender/receiver pairs at 1 KiB
// and 16 KiB packets along four paths, taken in turns (median of three runs
// of one second each):
//   - ours over TLS: sender and receiver both connect to the TLS port,
//     register, and the sender addresses the receiver;
//   - ours plain: the same clients on the plain port;
//   - haproxy over TLS on both legs (one thread, TCP mode): the sender speaks
//     TLS to haproxy, which speaks TLS again to a listener of the benchmark
//     whose accepted connection, answered as a TLS server, is the receiver;
//   - haproxy plain, the forwarder of bench_relay, for what TLS costs it.
// Every path is driven by the same load generator (bench/tlsbench.h's
// Stream: OpenSSL on blocking sockets, one thread per sender and per
// receiver). Ratios: ours TLS/ours plain, ours TLS/haproxy TLS (goal >= 1).
// Beside the rates, what the same runs cost each forwarder: MB relayed per
// CPU second of its process (all threads, from /proc), which a machine busy
// with other work disturbs far less than MB/s. Then 64-byte round trips
// A -> B -> A through ours over TLS and plain and through haproxy over TLS.
// A daemon without a TLS listener (no "Proxy Server TLS Port=" line in its
// log) leaves the ours-TLS columns empty; the reference rows still run.
// Usage: bench_tls_relay [--throughput|--round-trip] [--seconds S] [--only ours|haproxy] [--pairs N]
//                        [--size BYTES] [--threads N] [path-to-natbridge]
//   --throughput or --round-trip: that row alone (default: both);
//   --only runs one TLS path alone, S seconds per figure, for profiling
//   (perf record -g -p PID, the PID printed at the start; bench/tls_profile.sh);
//   --pairs and --size keep one row of each;
//   --threads N: the relay's Threads and haproxy's nbthread (1).
#include <atomic>
#include <memory>
#include <thread>

#include "bench/tlsbench.h"

namespace {

using namespace bench;

const int kRowRounds = 3;                // each figure: the median of this many runs, paths taken in turns
const long long kWindowBytes = 1 << 20;  // sender stays at most this far ahead of its receiver
const int kLossMs = 3000;                // a receiver waiting this long ends its row as incomplete

enum Path_t { PATH_OURS_TLS, PATH_OURS_PLAIN, PATH_HAPROXY_TLS, PATH_HAPROXY_PLAIN, PATH_COUNT };
const char* const kPathNames[PATH_COUNT] = {"ours TLS", "ours plain", "haproxy TLS", "haproxy plain"};

// What the paths need: the daemon's ports, the two forwarders, the contexts.
struct Setup {
    int tlsPort = 0;
    int plainPort = 0;
    const HaproxyTLS* haproxyTLS = nullptr;
    const Haproxy* haproxy = nullptr;
    SSL_CTX* clientCtx = nullptr;
    SSL_CTX* serverCtx = nullptr;
    double seconds = 1.0;
    std::vector<int> pairCounts = {1, 16};
    std::vector<int> sizes = {1024, 16384};
    pid_t pids[PATH_COUNT] = {-1, -1, -1, -1};  // the forwarder of each path

    bool Has(Path_t path) const {
        switch (path) {
            case PATH_OURS_TLS: return tlsPort > 0;
            case PATH_OURS_PLAIN: return plainPort > 0;
            case PATH_HAPROXY_TLS: return haproxyTLS && haproxyTLS->Running();
            case PATH_HAPROXY_PLAIN: return haproxy && haproxy->Running();
            default: return false;
        }
    }
};

// One direction of traffic: the sender's and the receiver's streams, the packet.
struct Lane {
    Stream send, recv;
    std::string packet;
    int sendUid = 0;  // the sender's id on the relay (0 through haproxy)
    std::atomic<long long> received{0};
    long long sent = 0;
    std::atomic<bool> senderDone{false};
    std::atomic<bool> receiverDone{false};  // the receiver gave up: the sender stops too
    Clock::time_point lastByte;
    bool timedOut = false;  // the receiver's last read waited kLossMs for nothing
};

int Register(Stream& s) {
    std::string reg = RelayPacket(16, 0, PH_TYPE_REGISTER, 'p');
    ProxyAuth_t reply;
    if (!s.Write(reg.data(), reg.size()) || !s.ReadAll(&reply, sizeof reply)) Die("registration over the relay");
    return reply.header.uid;
}

std::vector<Lane*> MakeLanes(int pairs, int size, Path_t path, const Setup& setup) {
    std::vector<Lane*> lanes;
    for (int i = 0; i < pairs; i++) {
        Lane* lane = new Lane();
        if (path == PATH_OURS_TLS || path == PATH_OURS_PLAIN) {
            SSL_CTX* ctx = path == PATH_OURS_TLS ? setup.clientCtx : nullptr;
            int port = path == PATH_OURS_TLS ? setup.tlsPort : setup.plainPort;
            lane->send = Open(port, ctx);
            lane->recv = Open(port, ctx);
            lane->sendUid = Register(lane->send);
            int to = Register(lane->recv);
            lane->packet = RelayPacket(size, to, PH_TYPE_DATA);
        } else {
            bool tls = path == PATH_HAPROXY_TLS;
            int front = tls ? setup.haproxyTLS->FrontPort() : setup.haproxy->FrontPort();
            int back = tls ? setup.haproxyTLS->Backend() : setup.haproxy->Backend();
            lane->send = Open(front, tls ? setup.clientCtx : nullptr);
            int far = AcceptWithin(back, 10000);
            if (far < 0) Die("haproxy did not connect on");
            lane->recv = StartTLS(far, tls ? setup.serverCtx : nullptr, false);
            lane->packet = RelayPacket(size, 0, PH_TYPE_DATA);
        }
        SetTimeouts(lane->recv.fd, kLossMs);
        lanes.push_back(lane);
    }
    return lanes;
}

struct Throughput {
    double mbps = 0;
    double mps = 0;       // messages (packets) per second
    double mbPerCpu = 0;  // MB relayed per CPU second of the forwarder; 0 unknown
    double seconds = 0;   // first byte sent to last received
    bool complete = true;
    std::string loss;  // when not complete: how the bytes went missing
};

Throughput RunLanes(std::vector<Lane*>& lanes, int size, double rowSeconds) {
    // Batch several small packets per write (at most one record's worth), as
    // a game client's send buffer would.
    int perWrite = std::max(1, 16384 / size);
    auto start = Clock::now();
    auto stopAt = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(rowSeconds));
    std::vector<std::thread> threads;
    for (Lane* lane : lanes) {
        threads.emplace_back([lane, perWrite, stopAt] {
            std::string batch;
            for (int i = 0; i < perWrite; i++) batch += lane->packet;
            while (Clock::now() < stopAt) {
                while (lane->sent - lane->received.load() > kWindowBytes && !lane->receiverDone)
                    std::this_thread::yield();
                if (lane->receiverDone || !lane->send.Write(batch.data(), batch.size())) break;
                lane->sent += static_cast<long long>(batch.size());
            }
            lane->senderDone = true;
        });
        threads.emplace_back([lane] {
            std::vector<char> buf(256 * 1024);
            while (!(lane->senderDone && lane->received.load() >= lane->sent)) {
                long r = lane->recv.Read(buf.data(), buf.size());
                if (r <= 0) {  // traffic lost (or a time-out): the row is marked incomplete
                    lane->timedOut = r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
                    break;
                }
                lane->received += r;
                lane->lastByte = Clock::now();
            }
            lane->receiverDone = true;
        });
    }
    for (auto& t : threads) t.join();
    long long bytes = 0;
    Throughput t;
    Clock::time_point end = start;
    int short_ = 0, timedOut = 0;
    long long missing = 0;
    for (Lane* lane : lanes) {
        bytes += lane->received;
        t.complete = t.complete && lane->received == lane->sent;
        end = std::max(end, lane->lastByte);
        if (lane->received != lane->sent) {
            short_++;
            missing += lane->sent - lane->received;
            timedOut += lane->timedOut;
        }
    }
    if (!t.complete) {
        char text[160];
        snprintf(text, sizeof text, "%d of %zu receivers short by %lld bytes in all, %d of them after waiting %d ms",
                 short_, lanes.size(), missing, timedOut, kLossMs);
        t.loss = text;
    }
    double seconds = std::max(1e-9, Seconds(start, end));
    t.seconds = seconds;
    t.mbps = bytes / seconds / 1e6;
    t.mps = bytes / seconds / size;
    return t;
}

void CloseLanes(std::vector<Lane*>& lanes) {
    for (Lane* lane : lanes) {
        lane->send.Close();
        lane->recv.Close();
        delete lane;
    }
    lanes.clear();
}

Throughput Measure(int pairs, int size, Path_t path, const Setup& setup) {
    std::vector<Lane*> lanes = MakeLanes(pairs, size, path, setup);
    long long before = CpuNs(setup.pids[path]);
    Throughput t = RunLanes(lanes, size, setup.seconds);
    long long after = CpuNs(setup.pids[path]);
    CloseLanes(lanes);
    if (before >= 0 && after > before) t.mbPerCpu = t.mbps * t.seconds / ((after - before) / 1e9);
    return t;
}

// The median run by MB/s; complete only if every run was.
Throughput Median(std::vector<Throughput> runs) {
    if (runs.empty()) return Throughput();
    std::sort(runs.begin(), runs.end(), [](const Throughput& x, const Throughput& y) { return x.mbps < y.mbps; });
    Throughput m = runs[runs.size() / 2];
    for (const Throughput& t : runs) {
        if (!t.complete && m.loss.empty()) m.loss = t.loss;
        m.complete = m.complete && t.complete;
    }
    // Its own median: the run of median throughput need not be the one of median cost.
    std::sort(runs.begin(), runs.end(),
              [](const Throughput& x, const Throughput& y) { return x.mbPerCpu < y.mbPerCpu; });
    m.mbPerCpu = runs[runs.size() / 2].mbPerCpu;
    return m;
}

// The protocol and cipher one connection of a path negotiated.
std::string CipherOf(Path_t path, const Setup& setup) {
    if (!setup.Has(path)) return "-";
    std::vector<Lane*> lanes = MakeLanes(1, 1024, path, setup);
    std::string c = lanes[0]->send.Cipher();
    CloseLanes(lanes);
    return c;
}

std::string Ratio(const Throughput& a, const Throughput& b, bool both) {
    if (!both || b.mbps <= 0) return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", a.mbps / b.mbps);
    return buf;
}

std::string Efficiency(const Throughput& a, const Throughput& b) {
    if (a.mbPerCpu <= 0 || b.mbPerCpu <= 0) return "-";
    char buf[32];
    snprintf(buf, sizeof buf, "%.3f", a.mbPerCpu / b.mbPerCpu);
    return buf;
}

void ThroughputRows(const Setup& setup) {
    printf(
        "each figure the median of %d runs of %.1f s, the paths taken in turns; msg/s = packets relayed per "
        "second\n",
        kRowRounds, setup.seconds);
    printf("%-5s %-5s | %8s %9s | %8s %9s | %7s | %8s %9s | %7s | %8s %7s\n", "pairs", "bytes", "ours TLS", "msg/s",
           "plain", "msg/s", "TLS/pl", "hap TLS", "msg/s", "ours/hap", "hap pl", "hap T/p");
    printf("%-5s %-5s | %8s %9s | %8s %9s | %7s | %8s %9s | %7s | %8s %7s\n", "", "", "MB/s", "", "MB/s", "", "",
           "MB/s", "", "TLS", "MB/s", "");
    std::string costs;
    for (int pairs : setup.pairCounts) {
        for (int size : setup.sizes) {
            std::vector<Throughput> runs[PATH_COUNT];
            for (int round = 0; round < kRowRounds; round++) {
                for (int p = 0; p < PATH_COUNT; p++) {
                    if (setup.Has(static_cast<Path_t>(p)))
                        runs[p].push_back(Measure(pairs, size, static_cast<Path_t>(p), setup));
                }
            }
            Throughput m[PATH_COUNT];
            for (int p = 0; p < PATH_COUNT; p++) m[p] = Median(runs[p]);
            bool has[PATH_COUNT];
            for (int p = 0; p < PATH_COUNT; p++) has[p] = setup.Has(static_cast<Path_t>(p));
            printf("%-5d %-5d | %8.1f %9.0f | %8.1f %9.0f | %7s | %8.1f %9.0f | %7s | %8.1f %7s", pairs, size,
                   m[PATH_OURS_TLS].mbps, m[PATH_OURS_TLS].mps, m[PATH_OURS_PLAIN].mbps, m[PATH_OURS_PLAIN].mps,
                   Ratio(m[PATH_OURS_TLS], m[PATH_OURS_PLAIN], has[PATH_OURS_TLS] && has[PATH_OURS_PLAIN]).c_str(),
                   m[PATH_HAPROXY_TLS].mbps, m[PATH_HAPROXY_TLS].mps,
                   Ratio(m[PATH_OURS_TLS], m[PATH_HAPROXY_TLS], has[PATH_OURS_TLS] && has[PATH_HAPROXY_TLS]).c_str(),
                   m[PATH_HAPROXY_PLAIN].mbps,
                   Ratio(m[PATH_HAPROXY_TLS], m[PATH_HAPROXY_PLAIN], has[PATH_HAPROXY_TLS] && has[PATH_HAPROXY_PLAIN])
                       .c_str());
            std::string lost;
            for (int p = 0; p < PATH_COUNT; p++) {
                if (!m[p].complete) lost += std::string(" ") + kPathNames[p];
            }
            printf("%s\n", lost.empty() ? "" : ("  (traffic lost:" + lost + "!)").c_str());
            for (int p = 0; p < PATH_COUNT; p++) {
                if (!m[p].complete) printf("    %s: %s\n", kPathNames[p], m[p].loss.c_str());
            }
            fflush(stdout);
            char line[200];
            snprintf(line, sizeof line, "%-5d %-5d | %8.0f | %8.0f | %8.0f | %8.0f | %8s\n", pairs, size,
                     m[PATH_OURS_TLS].mbPerCpu, m[PATH_OURS_PLAIN].mbPerCpu, m[PATH_HAPROXY_TLS].mbPerCpu,
                     m[PATH_HAPROXY_PLAIN].mbPerCpu, Efficiency(m[PATH_OURS_TLS], m[PATH_HAPROXY_TLS]).c_str());
            costs += line;
        }
    }
    // What the same bytes cost the forwarder: steadier than MB/s on a
    // machine shared with other work, since time spent waiting for a CPU is
    // not counted.
    printf(
        "\nforwarder CPU: MB relayed per CPU second of the forwarding process (all its threads), medians of the "
        "same runs\n");
    printf("%-5s %-5s | %8s | %8s | %8s | %8s | %8s\n", "pairs", "bytes", "ours TLS", "ours pl", "hap TLS", "hap pl",
           "ours/hap");
    printf("%s", costs.c_str());
    fflush(stdout);
}

// Round trips of 64-byte packets, A -> B -> A: on ours the pair addresses
// each other through the relay, on haproxy the receiver sends each packet
// back over the same connection; either way every packet crosses the
// forwarder twice each way. Paths taken in turns, one round trip each per
// round, after kRttWarmup rounds not counted.
void RoundTripRow(const Setup& setup) {
    const int kRttSamples = 2000, kRttWarmup = 200;
    std::vector<Path_t> paths;
    for (Path_t p : {PATH_OURS_TLS, PATH_OURS_PLAIN, PATH_HAPROXY_TLS}) {
        if (setup.Has(p)) paths.push_back(p);
    }
    std::vector<std::vector<Lane*>> lanes;
    std::vector<std::string> back;
    for (Path_t p : paths) {
        lanes.push_back(MakeLanes(1, 64, p, setup));
        back.push_back(RelayPacket(64, lanes.back()[0]->sendUid, PH_TYPE_DATA));
    }
    std::vector<std::vector<double>> us(paths.size());
    char buf[64];
    for (int i = 0; i < kRttWarmup + kRttSamples; i++) {
        for (size_t k = 0; k < paths.size(); k++) {
            Lane* lane = lanes[k][0];
            auto t0 = Clock::now();
            if (!lane->send.Write(lane->packet.data(), 64) || !lane->recv.ReadAll(buf, 64) ||
                !lane->recv.Write(back[k].data(), 64) || !lane->send.ReadAll(buf, 64))
                Die("round trip");
            if (i >= kRttWarmup) us[k].push_back(Micros(t0, Clock::now()));
        }
    }
    printf("\nround trip, 64 bytes A -> B -> A, every packet through the forwarder (%d samples, in turns):\n",
           kRttSamples);
    Percentiles ref[PATH_COUNT] = {};
    for (size_t k = 0; k < paths.size(); k++) {
        ref[paths[k]] = Summarise(us[k]);  // sorts
        printf("  %-12s p50 %7.1f us  p90 %7.1f us  p99 %7.1f us  max %7.1f us\n", kPathNames[paths[k]],
               ref[paths[k]].p50, us[k][us[k].size() * 9 / 10], ref[paths[k]].p99, us[k].back());
        CloseLanes(lanes[k]);
    }
    if (setup.Has(PATH_OURS_TLS) && setup.Has(PATH_HAPROXY_TLS))
        printf("  ours TLS/haproxy TLS: p50 %.2f p99 %.2f (goal <= 1)\n",
               ref[PATH_OURS_TLS].p50 / ref[PATH_HAPROXY_TLS].p50, ref[PATH_OURS_TLS].p99 / ref[PATH_HAPROXY_TLS].p99);
    fflush(stdout);
}

// One TLS path alone, figure after figure, for a profiler attached to it.
void ProfileRows(const Setup& setup, Path_t path) {
    if (!setup.Has(path)) {
        printf("%s: not running\n", kPathNames[path]);
        return;
    }
    for (int pairs : setup.pairCounts) {
        for (int size : setup.sizes) {
            Throughput t = Measure(pairs, size, path, setup);
            printf("%s: %d pairs, %d bytes: %.1f MB/s, %.0f msg/s%s\n", kPathNames[path], pairs, size, t.mbps, t.mps,
                   t.complete ? "" : (" (traffic lost: " + t.loss + ")").c_str());
            fflush(stdout);
        }
    }
}

[[noreturn]] void Usage() {
    fprintf(stderr,
            "usage: bench_tls_relay [--throughput|--round-trip] [--seconds S] [--only ours|haproxy] [--pairs N] "
            "[--size BYTES] [--threads N] [path-to-natbridge]\n");
    exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = NB_DAEMON_PATH;
    std::string only;
    bool throughput = true, roundTrip = true;
    double seconds = 1.0;
    std::vector<int> pairCounts = {1, 16}, sizes = {1024, 16384};
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = atof(argv[++i]);
            if (seconds <= 0 || seconds > 600) Usage();
        } else if (arg == "--only" && i + 1 < argc) {
            only = argv[++i];
            if (only != "ours" && only != "haproxy") Usage();
        } else if (arg == "--throughput" || arg == "--round-trip") {
            throughput = arg == "--throughput";
            roundTrip = !throughput;
        } else if (arg == "--threads" && i + 1 < argc) {
            DaemonThreads() = atoi(argv[++i]);
            if (DaemonThreads() < 1 || DaemonThreads() > 64) Usage();
        } else if (arg == "--pairs" && i + 1 < argc) {
            pairCounts = {atoi(argv[++i])};
            if (pairCounts[0] < 1 || pairCounts[0] > 1000) Usage();
        } else if (arg == "--size" && i + 1 < argc) {
            sizes = {atoi(argv[++i])};
            if (sizes[0] < 16 || sizes[0] > 16384) Usage();
        } else if (arg.rfind("--", 0) == 0 || i != argc - 1) {
            Usage();
        } else {
            binary = arg;
        }
    }
    signal(SIGPIPE, SIG_IGN);
    CleanUpOnStopSignals();
    RaiseOpenFiles();
    Certs certs = MakeCerts();
    Setup setup;
    setup.seconds = seconds;
    setup.pairCounts = pairCounts;
    setup.sizes = sizes;
    setup.clientCtx = ClientContext(certs);
    setup.serverCtx = ServerContext(certs);
    Daemon daemon(
        binary, "TLSPort = 0\nTLSCert = " + certs.Path("server.pem") + "\nTLSKey = " + certs.Path("server.key") + "\n");
    setup.plainPort = daemon.Port();
    std::vector<pid_t> daemons = ChildrenRunning(binary);
    setup.pids[PATH_OURS_TLS] = setup.pids[PATH_OURS_PLAIN] = daemons.empty() ? -1 : daemons[0];
    setup.tlsPort = TLSPortOf(daemon);
    HaproxyTLS haproxyTLS(certs, setup.clientCtx, setup.serverCtx);
    setup.haproxyTLS = &haproxyTLS;
    setup.pids[PATH_HAPROXY_TLS] = haproxyTLS.Pid();
    std::unique_ptr<Haproxy> haproxy;
    if (only.empty()) {
        haproxy.reset(new Haproxy());
        setup.haproxy = haproxy.get();
        for (pid_t pid : ChildrenRunning(FindOnPath("haproxy"))) {
            if (pid != haproxyTLS.Pid()) setup.pids[PATH_HAPROXY_PLAIN] = pid;
        }
    }
    std::string ours = setup.tlsPort > 0 ? "TLS port " + std::to_string(setup.tlsPort)
                                         : "no TLS port reported: this daemon has no TLS listener";
    printf("natbridge relay over TLS (daemon %s, pid %d, plain port %d, %s; %s, pid %d, one thread, TCP mode)\n",
           binary.c_str(), static_cast<int>(setup.pids[PATH_OURS_TLS]), setup.plainPort, ours.c_str(),
           haproxyTLS.Status().c_str(), static_cast<int>(haproxyTLS.Pid()));
    printf("negotiated: ours %s; haproxy front %s, back %s; load generator %s\n\n",
           CipherOf(PATH_OURS_TLS, setup).c_str(), CipherOf(PATH_HAPROXY_TLS, setup).c_str(),
           haproxyTLS.BackCipher().c_str(), OpenSSL_version(OPENSSL_VERSION));
    fflush(stdout);
    if (only == "ours") {
        setup.haproxyTLS = nullptr;
        ProfileRows(setup, PATH_OURS_TLS);
    } else if (only == "haproxy") {
        setup.tlsPort = 0;
        ProfileRows(setup, PATH_HAPROXY_TLS);
    } else {
        if (throughput) ThroughputRows(setup);
        if (roundTrip) RoundTripRow(setup);
    }
    SSL_CTX_free(setup.clientCtx);
    SSL_CTX_free(setup.serverCtx);
    RemoveTree(certs.dir);
    Forget(OwnedResources().dirs, certs.dir);
    return 0;
}
