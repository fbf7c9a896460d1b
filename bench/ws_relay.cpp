// bench_ws_relay: the relay over WebSocket. Starts the daemon binary with
// WebSocket on its plain and TLS ports, and the reference relay of
// bench/ref/ws_relay.js on node's ws module (the same packet rules), and
// measures in one run, paths taken in turns, medians of three runs:
//   - relayed MB/s, messages/s and MB per CPU second of the forwarding
//     process, 1 and 16 sender/receiver pairs, 64 B, 1 KiB and 16 KiB
//     packets, over TCP, WebSocket, TLS and WebSocket over TLS through the
//     daemon, and over WebSocket through the reference;
//   - 64-byte round trips A -> B -> A over TCP and WebSocket;
//   - the daemon's resident memory per idle registered client, TCP and
//     WebSocket;
//   - 1000 WebSocket handshakes and registrations from 8 threads.
// Every path is driven by the same load generator: blocking sockets, one
// thread per sender and per receiver; a WebSocket sender writes frames
// masked in advance (one frame per packet, as a browser sends them), a
// receiver counts the bytes of the frames that come back (one per packet).
// Usage: bench_ws_relay [--seconds S] [--threads N] [--pairs N] [--size BYTES]
//                       [--path tcp|ws|tls|wss|node] [path-to-natbridge]
//   --pairs, --size and --path keep one row, one size or one path (with
//   --path only the throughput rows, for a profiler: perf record -p PID).
#include <atomic>
#include <memory>
#include <thread>

#include "bench/tlsbench.h"
#include "common/src/network/websocket.h"

namespace {

using namespace bench;

const int kRowRounds = 3;
const long long kWindowBytes = 1 << 20;
const int kLossMs = 3000;

enum Path_t { PATH_TCP, PATH_WS, PATH_TLS, PATH_WSS, PATH_NODE, PATH_COUNT };
const char* const kPathNames[PATH_COUNT] = {"ours tcp", "ours ws", "ours tls", "ours wss", "node ws"};
bool IsWs(Path_t p) { return p == PATH_WS || p == PATH_WSS || p == PATH_NODE; }

struct Setup {
    int port = 0, tlsPort = 0, nodePort = 0;
    std::vector<int> pairCounts = {1, 16}, sizes = {64, 1024, 16384};
    int only = -1;  // --path: that path alone
    SSL_CTX* clientCtx = nullptr;
    double seconds = 1.0;
    pid_t pids[PATH_COUNT] = {-1, -1, -1, -1, -1};
    bool Has(Path_t p) const {
        int ports[PATH_COUNT] = {port, port, tlsPort, tlsPort, nodePort};
        return ports[p] > 0 && (only < 0 || only == p);
    }
};

// A server frame's header length for a payload of n bytes.
size_t ServerHeader(size_t n) { return n <= 125 ? 2 : n <= 65535 ? 4 : 10; }

// A client frame carrying packet, masked with a fixed key.
std::string ClientFrame(const std::string& packet) {
    struct NoSink : IWebSocketSink {
        void WsData(int, char*, size_t, bool, bool) override {}
        void WsPing(const char*, size_t) override {}
        void WsClose(int, const char*, size_t) override {}
        void WsError(int, const char*) override {}
    };
    static NoSink sink;
    static CWebSocketCodec codec(WS_ROLE_CLIENT, &sink, 1 << 20);
    CBuffer out;
    codec.AppendFrame(&out, WS_OP_BINARY, packet.data(), packet.size());
    return std::string(static_cast<char*>(out.Ptr()), static_cast<size_t>(out.Length()));
}

// A connection of the load generator; WebSocket after Upgrade.
struct Conn {
    Stream s;
    bool ws = false;
    bool Send(const std::string& packet) {
        std::string bytes = ws ? ClientFrame(packet) : packet;
        return s.Write(bytes.data(), bytes.size());
    }
    // One packet of n bytes, with the header of its frame on WebSocket.
    bool Receive(char* buf, size_t n) { return s.ReadAll(buf, n + (ws ? ServerHeader(n) : 0)); }
};

// Connects (and starts TLS) on path's port; on WebSocket sends the upgrade
// request, whose answer FinishUpgrade reads.
Conn Connect(Path_t path, const Setup& setup, CString* pKey) {
    int ports[PATH_COUNT] = {setup.port, setup.port, setup.tlsPort, setup.tlsPort, setup.nodePort};
    bool tls = path == PATH_TLS || path == PATH_WSS;
    Conn c;
    c.s = bench::Open(ports[path], tls ? setup.clientCtx : nullptr);
    SetNoDelay(c.s.fd);
    c.ws = IsWs(path);
    if (!c.ws) return c;
    *pKey = WsNewKey();
    CBuffer request;
    WsAppendRequest(&request, "localhost", "/", *pKey, "", "");
    if (!c.s.Write(request.Ptr(), static_cast<size_t>(request.Length()))) Die("upgrade request");
    return c;
}

void FinishUpgrade(Conn& c, const CString& key) {
    if (!c.ws) return;
    std::string head;
    char ch;
    while (head.size() < 4 || head.compare(head.size() - 4, 4, "\r\n\r\n") != 0) {
        if (c.s.Read(&ch, 1) != 1 || head.size() > 16384) Die("upgrade answer");
        head += ch;
    }
    if (head.rfind("HTTP/1.1 101 ", 0) != 0 || head.find(WsAcceptKey(key).Ptr()) == std::string::npos)
        Die(("upgrade refused: " + head).c_str());
}

Conn Open(Path_t path, const Setup& setup) {
    CString key;
    Conn c = Connect(path, setup, &key);
    FinishUpgrade(c, key);
    return c;
}

int Register(Conn& c) {
    char reply[32];
    if (!c.Send(RelayPacket(12, 0, PH_TYPE_REGISTER)) || !c.Receive(reply, 16)) Die("registration");
    int uid;
    memcpy(&uid, reply + (c.ws ? 2 : 0) + 4, 4);
    return uid;
}

struct Lane {
    Conn send, recv;
    std::string batch;      // what one write sends: packets (framed on WebSocket)
    long long batchOut = 0; // the bytes the receiver gets for one batch
    std::atomic<long long> received{0};
    long long sent = 0;     // in the receiver's bytes
    std::atomic<bool> senderDone{false}, receiverDone{false};
    Clock::time_point lastByte;
};

struct Throughput {
    double mbps = 0, mps = 0, mbPerCpu = 0, seconds = 0;
    bool complete = true;
};

Throughput Measure(int pairs, int size, Path_t path, const Setup& setup) {
    std::vector<std::unique_ptr<Lane>> lanes;
    int perWrite = std::max(1, 16384 / size);
    for (int i = 0; i < pairs; i++) {
        lanes.emplace_back(new Lane());
        Lane& lane = *lanes.back();
        lane.send = Open(path, setup);
        lane.recv = Open(path, setup);
        Register(lane.send);
        std::string packet = RelayPacket(size, Register(lane.recv), PH_TYPE_DATA);
        std::string one = lane.send.ws ? ClientFrame(packet) : packet;
        for (int k = 0; k < perWrite; k++) lane.batch += one;
        lane.batchOut = perWrite * static_cast<long long>(size + (lane.recv.ws ? ServerHeader(size) : 0));
        SetTimeouts(lane.recv.s.fd, kLossMs);
    }
    long long cpuBefore = CpuNs(setup.pids[path]);
    auto start = Clock::now();
    auto stopAt = After(start, setup.seconds);
    std::vector<std::thread> threads;
    for (auto& p : lanes) {
        Lane* lane = p.get();
        threads.emplace_back([lane, stopAt] {
            while (Clock::now() < stopAt) {
                while (lane->sent - lane->received.load() > kWindowBytes && !lane->receiverDone)
                    std::this_thread::yield();
                if (lane->receiverDone || !lane->send.s.Write(lane->batch.data(), lane->batch.size())) break;
                lane->sent += lane->batchOut;
            }
            lane->senderDone = true;
        });
        threads.emplace_back([lane] {
            std::vector<char> buf(256 * 1024);
            while (!(lane->senderDone && lane->received.load() >= lane->sent)) {
                long r = lane->recv.s.Read(buf.data(), buf.size());
                if (r <= 0) break;
                lane->received += r;
                lane->lastByte = Clock::now();
            }
            lane->receiverDone = true;
        });
    }
    for (auto& t : threads) t.join();
    long long cpuAfter = CpuNs(setup.pids[path]);
    Throughput t;
    long long packets = 0;
    Clock::time_point end = start;
    for (auto& p : lanes) {
        t.complete = t.complete && p->received == p->sent;
        packets += p->received / (p->batchOut / perWrite);
        end = std::max(end, p->lastByte);
        p->send.s.Close();
        p->recv.s.Close();
    }
    t.seconds = std::max(1e-9, Seconds(start, end));
    t.mps = packets / t.seconds;
    t.mbps = t.mps * size / 1e6;
    if (cpuBefore >= 0 && cpuAfter > cpuBefore) t.mbPerCpu = t.mbps * t.seconds / ((cpuAfter - cpuBefore) / 1e9);
    return t;
}

Throughput Median(std::vector<Throughput> runs) {
    std::sort(runs.begin(), runs.end(), [](const Throughput& a, const Throughput& b) { return a.mbps < b.mbps; });
    Throughput m = runs[runs.size() / 2];
    for (const Throughput& t : runs) m.complete = m.complete && t.complete;
    std::sort(runs.begin(), runs.end(), [](const Throughput& a, const Throughput& b) { return a.mbPerCpu < b.mbPerCpu; });
    m.mbPerCpu = runs[runs.size() / 2].mbPerCpu;
    return m;
}

void ThroughputRows(const Setup& setup) {
    printf("each figure the median of %d runs of %.1f s, paths in turns; MB/s of packets (frame headers not counted)\n",
           kRowRounds, setup.seconds);
    printf("%-5s %-5s |", "pairs", "bytes");
    for (const char* name : kPathNames) printf(" %9s MB/s", name);
    printf(" | ws/tcp wss/tls ws/node msg ws/node cpu\n");
    std::string costs;
    for (int pairs : setup.pairCounts) {
        for (int size : setup.sizes) {
            std::vector<Throughput> runs[PATH_COUNT];
            for (int round = 0; round < kRowRounds; round++) {
                for (int p = 0; p < PATH_COUNT; p++) {
                    if (setup.Has(static_cast<Path_t>(p))) runs[p].push_back(Measure(pairs, size, static_cast<Path_t>(p), setup));
                }
            }
            Throughput m[PATH_COUNT];
            for (int p = 0; p < PATH_COUNT; p++) {
                if (!runs[p].empty()) m[p] = Median(runs[p]);
            }
            printf("%-5d %-5d |", pairs, size);
            for (int p = 0; p < PATH_COUNT; p++) printf(" %14.1f", m[p].mbps);
            printf(" | %6s %7s %11s %11s", Ratio(m[PATH_WS].mbps, m[PATH_TCP].mbps).c_str(),
                   Ratio(m[PATH_WSS].mbps, m[PATH_TLS].mbps).c_str(), Ratio(m[PATH_WS].mps, m[PATH_NODE].mps).c_str(),
                   Ratio(m[PATH_WS].mbPerCpu, m[PATH_NODE].mbPerCpu).c_str());
            std::string lost;
            for (int p = 0; p < PATH_COUNT; p++) {
                if (!m[p].complete) lost += std::string(" ") + kPathNames[p];
            }
            printf("%s\n", lost.empty() ? "" : ("  (traffic lost:" + lost + "!)").c_str());
            fflush(stdout);
            char line[256];
            int n = snprintf(line, sizeof line, "%-5d %-5d |", pairs, size);
            for (int p = 0; p < PATH_COUNT; p++)
                n += snprintf(line + n, sizeof line - static_cast<size_t>(n), " %9.0f %9.0f", m[p].mps, m[p].mbPerCpu);
            costs += std::string(line) + "\n";
        }
    }
    printf("\nmessages/s and MB per CPU second of the forwarding process, same runs:\n%-11s |", "");
    for (const char* name : kPathNames) printf(" %9s msg/s  MB/cpu", name);
    printf("\n%s", costs.c_str());
    fflush(stdout);
}

void RoundTrips(const Setup& setup) {
    const int kSamples = 2000, kWarmup = 200;
    std::vector<Path_t> paths;
    for (Path_t p : {PATH_TCP, PATH_WS, PATH_NODE}) {
        if (setup.Has(p)) paths.push_back(p);
    }
    struct Pair {
        Conn a, b;
        std::string there, back;
    };
    std::vector<Pair> pairs(paths.size());
    for (size_t k = 0; k < paths.size(); k++) {
        pairs[k].a = Open(paths[k], setup);
        pairs[k].b = Open(paths[k], setup);
        int ua = Register(pairs[k].a), ub = Register(pairs[k].b);
        pairs[k].there = RelayPacket(64, ub, PH_TYPE_DATA);
        pairs[k].back = RelayPacket(64, ua, PH_TYPE_DATA);
    }
    std::vector<std::vector<double>> us(paths.size());
    char buf[128];
    // Ours in turns; the reference after them, so that what its process
    // does between packets (a collector, say) lands on none of ours.
    for (bool reference : {false, true}) {
        for (int i = 0; i < kWarmup + kSamples; i++) {
            for (size_t k = 0; k < paths.size(); k++) {
                if ((paths[k] == PATH_NODE) != reference) continue;
                Pair& p = pairs[k];
                auto t0 = Clock::now();
                if (!p.a.Send(p.there) || !p.b.Receive(buf, 64) || !p.b.Send(p.back) || !p.a.Receive(buf, 64))
                    Die("round trip");
                if (i >= kWarmup) us[k].push_back(Micros(t0, Clock::now()));
            }
        }
    }
    printf("\nround trip, 64 bytes A -> B -> A (%d samples, ours in turns, then the reference):\n", kSamples);
    double p50[PATH_COUNT] = {};
    for (size_t k = 0; k < paths.size(); k++) {
        Percentiles s = Summarise(us[k]);
        p50[paths[k]] = s.p50;
        printf("  %-9s p50 %7.1f us  p99 %7.1f us\n", kPathNames[paths[k]], s.p50, s.p99);
        pairs[k].a.s.Close();
        pairs[k].b.s.Close();
    }
    printf("  ours ws - ours tcp: p50 %+.1f us (goal <= 15)\n", p50[PATH_WS] - p50[PATH_TCP]);
    fflush(stdout);
}

// Resident KiB per idle registered client of path, over n clients.
double IdleKiB(const Daemon& daemon, Path_t path, const Setup& setup, int n) {
    usleep(300000);
    long before = daemon.ResidentKiB();
    std::vector<Conn> conns;
    for (int i = 0; i < n; i++) {
        conns.push_back(Open(path, setup));
        Register(conns.back());
    }
    usleep(300000);
    long after = daemon.ResidentKiB();
    for (Conn& c : conns) c.s.Close();
    return static_cast<double>(after - before) / n;
}

// kClients clients at once: each of kThreads threads connects its share,
// sends every upgrade request, reads every answer, then registers them all.
void Handshakes(const Setup& setup) {
    const int kClients = 1000, kThreads = 8;
    std::vector<std::vector<Conn>> held(kThreads);
    auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            std::vector<CString> keys(kClients / kThreads);
            for (CString& key : keys) held[t].push_back(Connect(PATH_WS, setup, &key));
            for (size_t i = 0; i < keys.size(); i++) FinishUpgrade(held[t][i], keys[i]);
            std::string reg = ClientFrame(RelayPacket(12, 0, PH_TYPE_REGISTER));
            for (Conn& c : held[t]) {
                if (!c.s.Write(reg.data(), reg.size())) Die("registration");
            }
            char reply[32];
            for (Conn& c : held[t]) {
                if (!c.Receive(reply, 16)) Die("registration");
            }
        });
    }
    for (auto& t : threads) t.join();
    printf("\n%d WebSocket handshakes and registrations at once (%d threads): %.2f s (goal < 5 s)\n", kClients,
           kThreads, Seconds(t0, Clock::now()));
    for (auto& list : held) {
        for (Conn& c : list) c.s.Close();
    }
}

pid_t StartNode(const std::string& dir, int* pPort) {
    std::string node = FindOnPath("node");
    if (node.empty()) return -1;
    setenv("NODE_PATH", "/usr/share/nodejs", 0);
    pid_t pid = Spawn(dir, {node, NB_SOURCE_DIR "/bench/ref/ws_relay.js", "0"}, dir + "/node.txt");
    for (int i = 0; i < 500 && *pPort == 0; i++) {
        usleep(10000);
        std::string line = FirstLine(dir + "/node.txt");
        if (line.rfind("listening ", 0) == 0) *pPort = atoi(line.c_str() + 10);
    }
    return pid;
}

}  // namespace

int main(int argc, char** argv) {
    std::string binary = NB_DAEMON_PATH;
    double seconds = 1.0;
    std::vector<int> pairCounts = {1, 16}, sizes = {64, 1024, 16384};
    int only = -1;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--seconds" && i + 1 < argc) {
            seconds = atof(argv[++i]);
        } else if (arg == "--threads" && i + 1 < argc) {
            DaemonThreads() = atoi(argv[++i]);
        } else if (arg == "--pairs" && i + 1 < argc) {
            pairCounts = {atoi(argv[++i])};
        } else if (arg == "--size" && i + 1 < argc) {
            sizes = {atoi(argv[++i])};
        } else if (arg == "--path" && i + 1 < argc) {
            std::string name = argv[++i];
            for (int p = 0; p < PATH_COUNT; p++) {
                if (kPathNames[p] == "ours " + name || kPathNames[p] == name + " ws") only = p;
            }
            if (only < 0) {
                fprintf(stderr, "unknown path %s\n", argv[i]);
                return 2;
            }
        } else if (arg.rfind("--", 0) == 0 || i != argc - 1) {
            fprintf(stderr,
                    "usage: bench_ws_relay [--seconds S] [--threads N] [--pairs N] [--size BYTES] "
                    "[--path tcp|ws|tls|wss|node] [path-to-natbridge]\n");
            return 2;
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
    setup.only = only;
    setup.clientCtx = ClientContext(certs);
    Daemon daemon(binary, "WebSocket = 1\nTLSPort = 0\nTLSCert = " + certs.Path("server.pem") +
                              "\nTLSKey = " + certs.Path("server.key") + "\n");
    setup.port = daemon.Port();
    std::vector<pid_t> daemons = ChildrenRunning(binary);
    for (Path_t p : {PATH_TCP, PATH_WS, PATH_TLS, PATH_WSS}) setup.pids[p] = daemons.empty() ? -1 : daemons[0];
    setup.tlsPort = TLSPortOf(daemon);
    std::string scratch = MakeScratchDir("natbridge-bench-node");
    setup.pids[PATH_NODE] = StartNode(scratch, &setup.nodePort);
    printf("natbridge relay over WebSocket (daemon %s, pid %d, port %d, TLS port %d, %d thread(s)); node ws reference "
           "pid %d port %d\n\n",
           binary.c_str(), static_cast<int>(setup.pids[PATH_TCP]), setup.port, setup.tlsPort, DaemonThreads(),
           static_cast<int>(setup.pids[PATH_NODE]), setup.nodePort);
    fflush(stdout);
    ThroughputRows(setup);
    if (only >= 0) return 0;
    RoundTrips(setup);
    double tcp = IdleKiB(daemon, PATH_TCP, setup, 2000), ws = IdleKiB(daemon, PATH_WS, setup, 2000);
    printf("\nresident memory per idle registered client (2000 clients): tcp %.2f KiB, ws %.2f KiB, ws - tcp %+.2f KiB "
           "(goal <= 1)\n",
           tcp, ws, ws - tcp);
    Handshakes(setup);
    Stop(setup.pids[PATH_NODE], SIGTERM, 3000);
    RemoveTree(scratch);
    SSL_CTX_free(setup.clientCtx);
    return 0;
}
