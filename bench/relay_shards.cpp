// bench_relay_shards: the relay of two shards in this process (CProxyServer,
// SetThreads(2), 127.0.0.1, a port the system chose), its clients on raw
// loopback sockets, each placed on a chosen shard by connecting until the
// kernel hands one to that shard (ShardClients) and checked after its
// login (ShardOf). It prints:
//   - locks: the acquisitions, and the contended ones (a try that failed,
//     then a wait), of every lock the shards share (CProxyServer::
//     LockCounts), per million packets relayed, while 16 pairs send 64-byte
//     packets as fast as their receivers take them for a few seconds, in
//     two shapes: scoped pairs (keys deposited with a scope: each pair
//     lives on one shard) and registered pairs placed so that half the
//     packets cross shards. Packets are counted at the receivers;
//   - rtt: round trips of 64-byte packets A->B->A with A and B on shard 0,
//     and A->C->A with C on shard 1, 20,000 each in alternate blocks of
//     1,000 so that both share any drift of the machine: p50, p99 and the
//     difference of the p50s;
//   - griefing: bench_relay's griefing row (an attacker floods a victim with
//     16 KiB packets under MaxClientRate, the victim reads slowly, a friend
//     sends it small timed packets) with the three on chosen shards, for
//     the placements where the victim's shard differs from the attacker's,
//     the friend's or both, beside all three on one shard: the friend's
//     worst delay, its packets' order, and whether the relay dropped anyone.
// The benchmark's own threads share the machine's cores with the relay's;
// each figure line ends with the cores this process and all others kept
// busy meanwhile.
// Usage: bench_relay_shards [--locks] [--rtt] [--griefing]   (none: all three)
#include <sys/resource.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <thread>

#include "bench/benchutil.h"
#include "common/src/cbase.h"
#include "common/src/iniparser.h"
#include "lobby/server/proxyserver.h"

namespace {

using namespace bench;

const int kWaitMs = 10000;
const int kPlacementTries = 64;

// Sets "ProxyServer" keys, then starts a relay of two shards; the clients
// it placed on the way to a chosen shard are kept open (parked) so that the
// shards' counts stay readable, and closed with it.
class ShardedRelay {
public:
    explicit ShardedRelay(const std::vector<std::pair<std::string, std::string>>& keys = {}) {
        g_INI.RemoveAll();
        g_INI["ProxyServer"]["Port"] = "0";
        g_INI["ProxyServer"]["Address"] = "127.0.0.1";
        for (const auto& key : keys) g_INI["ProxyServer"][key.first.c_str()] = key.second.c_str();
        m_pRelay.reset(new CProxyServer(nullptr));
        m_pRelay->SetThreads(2);
        if (!m_pRelay->Start()) Die("the relay did not start");
    }
    ~ShardedRelay() {
        for (int fd : m_Parked) close(fd);
        m_pRelay.reset();
        g_INI.RemoveAll();
    }
    ShardedRelay(const ShardedRelay&) = delete;
    ShardedRelay& operator=(const ShardedRelay&) = delete;

    CProxyServer& Relay() { return *m_pRelay; }
    // A connection the kernel gave to shard.
    int ConnectOn(int shard) {
        for (int tries = 0; tries < kPlacementTries; tries++) {
            int before = Total(), mine = m_pRelay->ShardClients(shard);
            int fd = ConnectTo(m_pRelay->GetPort());
            if (!Until([&] { return Total() == before + 1; })) Die("the relay did not take a connection");
            if (m_pRelay->ShardClients(shard) == mine + 1) return fd;
            m_Parked.push_back(fd);
        }
        Die("no connection landed on the shard wanted");
    }
    // Registered on shard: its id in *pUid.
    int RegisteredOn(int shard, int* pUid) {
        int fd = ConnectOn(shard);
        *pUid = Register(fd);
        if (m_pRelay->ShardOf(*pUid) != shard) Die("a registered client is not on its shard");
        return fd;
    }
    template <class F>
    static bool Until(F&& done) {
        auto deadline = Clock::now() + std::chrono::milliseconds(kWaitMs);
        while (!done()) {
            if (Clock::now() > deadline) return false;
            usleep(1000);
        }
        return true;
    }

private:
    int Total() { return m_pRelay->ShardClients(0) + m_pRelay->ShardClients(1); }

    std::unique_ptr<CProxyServer> m_pRelay;
    std::vector<int> m_Parked;
};

void SetNonBlocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Busy time of the whole machine (every process) from /proc/stat, and of
// this process; 0 when unreadable.
double OwnBusySeconds() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
           static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The cores this process (relay and clients) and all other processes kept
// busy between construction and Text(): the neighbours on a shared machine
// move every figure here, the round trips across shards most.
class CpuShare {
public:
    CpuShare() : m_Start(Clock::now()), m_Machine(MachineBusySeconds()), m_Own(OwnBusySeconds()) {}
    std::string Text() const {
        double wall = Seconds(m_Start, Clock::now());
        double own = (OwnBusySeconds() - m_Own) / wall;
        double others = std::max(0.0, (MachineBusySeconds() - m_Machine) / wall - own);
        char text[96];
        snprintf(text, sizeof text, "cores busy: this process %.2f, other processes %.2f", own, others);
        return text;
    }

private:
    Clock::time_point m_Start;
    double m_Machine, m_Own;
};

// ---------------------------------------------------------------------------
// Locks

const int kLockPairs = 16;
const int kLockPacket = 64;
const double kLockSeconds = 3.0;
const long long kLockWindow = 1 << 20;  // a sender stays at most this far ahead of its receiver and the slowest
const int kLockBatch = 16384 / kLockPacket;  // packets per write, as a game client's send buffer would hold

// One sender and its receiver.
struct Lane {
    int sendFd = -1;
    int recvFd = -1;
    std::string batch;
    size_t at = 0;  // into batch, where the next send begins
    long long sent = 0;  // the sender's; read by the receiver once the sender is done
    std::atomic<long long> received{0};
};

// Every lane at once from two threads (one sends, one receives) for the
// row's time, then until the receivers hold every whole packet sent. The
// bytes received.
long long Saturate(std::vector<std::unique_ptr<Lane>>& lanes) {
    for (auto& lane : lanes) {
        SetNonBlocking(lane->sendFd);
        SetNonBlocking(lane->recvFd);
    }
    std::atomic<bool> sending{true};
    std::thread sender([&] {
        auto stopAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(kLockSeconds));
        std::vector<pollfd> waiting;
        while (Clock::now() < stopAt) {
            bool moved = false;
            waiting.clear();
            long long slowest = lanes[0]->sent;
            for (auto& lane : lanes) slowest = std::min(slowest, lane->sent);
            for (auto& lane : lanes) {
                // The lanes are kept level: each relays the same share of the packets.
                if (lane->sent - lane->received.load(std::memory_order_relaxed) > kLockWindow ||
                    lane->sent - slowest > kLockWindow) {
                    continue;
                }
                ssize_t w = send(lane->sendFd, lane->batch.data() + lane->at, lane->batch.size() - lane->at,
                                 MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w < 0 && errno != EAGAIN && errno != EINTR) Die("send");
                if (w > 0) {
                    lane->at = (lane->at + static_cast<size_t>(w)) % lane->batch.size();
                    lane->sent += w;
                    moved = true;
                } else {
                    waiting.push_back({lane->sendFd, POLLOUT, 0});
                }
            }
            if (moved) continue;
            if (waiting.empty()) {
                usleep(100);  // every lane is a window ahead
            } else {
                poll(waiting.data(), waiting.size(), 1);
            }
        }
        sending = false;
    });
    std::vector<pollfd> fds;
    for (auto& lane : lanes) fds.push_back({lane->recvFd, POLLIN, 0});
    std::vector<char> buf(256 * 1024);
    auto whole = [](long long bytes) { return bytes - bytes % kLockPacket; };
    for (;;) {
        bool all = !sending;  // sent is read only from then on
        for (auto& lane : lanes) all = all && lane->received >= whole(lane->sent);
        if (all) break;
        // Long: a benchmark run at the lowest priority beside busy processes may wait seconds for a core.
        if (poll(fds.data(), fds.size(), 10000) <= 0) Die("relayed packets stopped arriving");
        for (size_t i = 0; i < fds.size(); i++) {
            if (!(fds[i].revents & (POLLIN | POLLERR | POLLHUP))) continue;
            ssize_t r = recv(fds[i].fd, buf.data(), buf.size(), MSG_DONTWAIT);
            if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) Die("a receiver lost its connection");
            if (r > 0) lanes[i]->received += r;
        }
    }
    sender.join();
    long long bytes = 0;
    for (auto& lane : lanes) bytes += lane->received;
    return bytes;
}

// The relay's lock counts less those of before.
std::vector<LockFigure_t> Since(const std::vector<LockFigure_t>& before, std::vector<LockFigure_t> now) {
    for (size_t i = 0; i < now.size() && i < before.size(); i++) {
        now[i].acquired -= before[i].acquired;
        now[i].contended -= before[i].contended;
    }
    return now;
}

void PrintLocks(const std::vector<LockFigure_t>& figures, long long packets) {
    printf("  %-28s %10s %10s   %s\n", "lock", "acquired", "contended", "per million packets: acquired, contended");
    for (const LockFigure_t& f : figures) {
        printf("  %-28s %10llu %10llu   %12.1f %10.1f\n", f.name.c_str(), static_cast<unsigned long long>(f.acquired),
               static_cast<unsigned long long>(f.contended), f.acquired * 1e6 / static_cast<double>(packets),
               f.contended * 1e6 / static_cast<double>(packets));
    }
}

// Saturates the lanes and prints the counts of the locks over the run.
void MeasureLocks(ShardedRelay& relay, std::vector<std::unique_ptr<Lane>>& lanes, const char* shape) {
    CProxyServer& r = relay.Relay();
    // The figures a tick stores (cross-shard packets) are taken once one has passed.
    usleep(100000);
    std::vector<LockFigure_t> before = r.LockCounts();
    uint64_t crossedBefore = r.GetStats().crossShardPackets.load();
    auto start = Clock::now();
    CpuShare share;
    long long bytes = Saturate(lanes);
    std::string busy = share.Text();
    double seconds = Seconds(start, Clock::now());
    std::vector<LockFigure_t> figures = Since(before, r.LockCounts());
    usleep(100000);
    uint64_t crossed = r.GetStats().crossShardPackets.load() - crossedBefore;
    long long packets = bytes / kLockPacket;
    printf("\nlocks, %s: %lld packets relayed in %.2f s (%.2f M/s), %.1f%% of them crossed shards; %s\n", shape,
           packets, seconds, packets / seconds / 1e6, packets ? 100.0 * static_cast<double>(crossed) / packets : 0.0,
           busy.c_str());
    PrintLocks(figures, packets);
    uint64_t stripes = 0;
    for (const LockFigure_t& f : figures) stripes += f.name == "directory stripes (sum)" ? f.acquired : 0;
    if (stripes > 0) {
        printf("  one directory stripe acquisition per %.0f packets that crossed shards\n",
               static_cast<double>(crossed) / static_cast<double>(stripes));
    }
    fflush(stdout);
}

std::string Auth(int uid, int key) {
    ProxyAuth_t a = {{16, uid, PH_TYPE_AUTH}, key};
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

// Logs fd in with a key deposited before; dies unless the relay says yes.
void Authenticate(int fd, int uid, int key) {
    SendOrDie(fd, Auth(uid, key).data(), 16);
    char reply[16];
    if (!ReadAll(fd, reply, sizeof reply) || std::string(reply, 16) != LoginReply(PH_TYPE_AUTH, 0))
        Die("a key login was refused");
}

void ScopedPairs() {
    ShardedRelay relay;
    CProxyServer& r = relay.Relay();
    std::vector<std::unique_ptr<Lane>> lanes;
    int homes[2] = {0, 0};
    for (int i = 0; i < kLockPairs; i++) {
        int a = 900000 + 2 * i, b = a + 1, scope = 500 + i;
        r.SetKey(a, 11, scope);
        r.SetKey(b, 12, scope);
        std::unique_ptr<Lane> lane(new Lane());
        lane->sendFd = ConnectTo(r.GetPort());
        lane->recvFd = ConnectTo(r.GetPort());
        Authenticate(lane->sendFd, a, 11);
        Authenticate(lane->recvFd, b, 12);
        int home = r.ShardOf(a);
        if (home < 0 || r.ShardOf(b) != home) Die("a scoped pair is not on one shard");
        homes[home]++;
        for (int k = 0; k < kLockBatch; k++) lane->batch += RelayPacket(kLockPacket, b, PH_TYPE_DATA);
        lanes.push_back(std::move(lane));
    }
    char shape[160];
    snprintf(shape, sizeof shape, "%d scoped pairs (%d on shard 0, %d on shard 1), %d-byte packets, %.0f s", kLockPairs,
             homes[0], homes[1], kLockPacket, kLockSeconds);
    MeasureLocks(relay, lanes, shape);
    for (auto& lane : lanes) {
        close(lane->sendFd);
        close(lane->recvFd);
    }
}

void CrossingPairs() {
    ShardedRelay relay;
    std::vector<std::unique_ptr<Lane>> lanes;
    for (int i = 0; i < kLockPairs; i++) {
        // Sender's shard, receiver's shard: 0-0, 1-1, 0-1, 1-0 in turn.
        int from = i % 2, to = (i / 2) % 2 == 0 ? from : 1 - from;
        std::unique_ptr<Lane> lane(new Lane());
        int a = 0, b = 0;
        lane->sendFd = relay.RegisteredOn(from, &a);
        lane->recvFd = relay.RegisteredOn(to, &b);
        for (int k = 0; k < kLockBatch; k++) lane->batch += RelayPacket(kLockPacket, b, PH_TYPE_DATA);
        lanes.push_back(std::move(lane));
    }
    char shape[160];
    snprintf(shape, sizeof shape,
             "%d registered pairs, half of them across shards (4 each 0->0, 1->1, 0->1, 1->0), %d-byte packets, "
             "%.0f s",
             kLockPairs, kLockPacket, kLockSeconds);
    MeasureLocks(relay, lanes, shape);
    for (auto& lane : lanes) {
        close(lane->sendFd);
        close(lane->recvFd);
    }
}

void LocksRow() {
    printf(
        "\nlock acquisitions per million packets relayed: every lock the shards share, counted where it is "
        "taken; %d senders as fast as their receivers read, %d packets per write, none more than %lld KiB ahead "
        "of its receiver or of the slowest sender; the keys lock is also taken once per shard tick (key expiry)\n",
        kLockPairs, kLockBatch, kLockWindow / 1024);
    ScopedPairs();
    CrossingPairs();
}

// ---------------------------------------------------------------------------
// Round trips

const int kRttPacket = 64;
const int kRttRounds = 20000;
const int kRttBlock = 1000;
const int kRttWarmup = 200;

// Round trips from fd to peer and back, each timed, into *pUs.
void RoundTrips(int fd, int fdUid, int peer, int peerUid, int count, std::vector<double>* pUs) {
    std::string out = RelayPacket(kRttPacket, peerUid, PH_TYPE_DATA);
    std::string back = RelayPacket(kRttPacket, fdUid, PH_TYPE_DATA);
    char buf[kRttPacket];
    for (int i = 0; i < count; i++) {
        auto t0 = Clock::now();
        SendOrDie(fd, out.data(), out.size());
        if (!ReadAll(peer, buf, sizeof buf)) Die("round trip (peer)");
        SendOrDie(peer, back.data(), back.size());
        if (!ReadAll(fd, buf, sizeof buf)) Die("round trip");
        if (pUs) pUs->push_back(Micros(t0, Clock::now()));
    }
}

void RttRow() {
    ShardedRelay relay;
    int a = 0, b = 0, c = 0;
    int fa = relay.RegisteredOn(0, &a), fb = relay.RegisteredOn(0, &b), fc = relay.RegisteredOn(1, &c);
    RoundTrips(fa, a, fb, b, kRttWarmup, nullptr);
    RoundTrips(fa, a, fc, c, kRttWarmup, nullptr);
    std::vector<double> same, cross;
    CpuShare share;
    for (int done = 0; done < kRttRounds; done += kRttBlock) {
        RoundTrips(fa, a, fb, b, kRttBlock, &same);
        RoundTrips(fa, a, fc, c, kRttBlock, &cross);
    }
    Percentiles s = Summarise(same), x = Summarise(cross);
    printf(
        "\nround trips, %d-byte packets, %d each, in alternate blocks of %d (after %d of each not counted):\n"
        "  same shard  (A, B on shard 0):            p50 %7.1f us  p99 %7.1f us\n"
        "  cross shard (A on shard 0, C on shard 1): p50 %7.1f us  p99 %7.1f us\n"
        "  p50 cross - same: %.1f us (goal: within 20 us); %s\n",
        kRttPacket, kRttRounds, kRttBlock, kRttWarmup, s.p50, s.p99, x.p50, x.p99, x.p50 - s.p50, share.Text().c_str());
    fflush(stdout);
    close(fa);
    close(fb);
    close(fc);
}

// ---------------------------------------------------------------------------
// Griefing: bench_relay's row (relay_flow.cpp) on chosen shards, shortened.

const int kTickMs = 10;
const double kGriefSeconds = 3.0;       // bench_relay's row: 6 s
const double kGriefDrainSeconds = 3.0;  // the victim reads on for the friend's last packets
const long long kGriefAttackBytes = 64LL << 20;
const int kGriefRate = 1048576;
const size_t kVictimReadPerTick = 20000;
const int kFriendEveryMs = 50;

// What the friend's packets carry after their header.
void GriefingPlacement(int attackerShard, int friendShard, int victimShard) {
    ShardedRelay relay({{"MaxClientRate", std::to_string(kGriefRate)}});
    CProxyServer& r = relay.Relay();
    int victim = 0, attacker = 0, pal = 0;
    int fv = relay.RegisteredOn(victimShard, &victim), fa = relay.RegisteredOn(attackerShard, &attacker),
        ff = relay.RegisteredOn(friendShard, &pal);
    CpuShare share;
    auto start = Clock::now(), end = After(start, kGriefSeconds);
    std::atomic<long long> attackTaken{0};
    std::atomic<bool> attackGone{false};
    std::thread attack([&] {
        std::string batch;
        for (int i = 0; i < 4; i++) batch += RelayPacket(16384, victim, PH_TYPE_DATA);
        size_t at = 0;
        while (Clock::now() < end && attackTaken < kGriefAttackBytes) {
            ssize_t w = send(fa, batch.data() + at, batch.size() - at, MSG_NOSIGNAL | MSG_DONTWAIT);
            if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
                attackGone = true;
                break;
            }
            if (w <= 0) {
                pollfd pfd = {fa, POLLOUT, 0};
                poll(&pfd, 1, kTickMs);
                continue;
            }
            at = (at + static_cast<size_t>(w)) % batch.size();
            attackTaken += w;
        }
    });
    std::atomic<int> palSent{0};
    std::atomic<bool> palDone{false};
    std::thread friendly([&] {
        for (uint32_t seq = 0;; seq++) {
            auto at = start + std::chrono::milliseconds(seq * kFriendEveryMs);
            if (at >= end) break;
            std::this_thread::sleep_until(at);
            std::string p = RelayPacket(28, victim, PH_TYPE_DATA);
            Stamp s = {seq, NowNs()};
            memcpy(&p[sizeof(ProxyHeader_t)], &s, sizeof s);
            if (!SendBy(ff, p, end)) break;
            palSent++;
        }
        palDone = true;
    });
    Framer framer;
    std::vector<double> delayMs;
    long long attackIn = 0;
    int palReceived = 0, outOfOrder = 0;
    long long lastSeq = -1;
    bool victimConnected = true;
    std::vector<char> buf(kVictimReadPerTick);
    for (long k = 0; victimConnected; k++) {
        auto tick = start + std::chrono::milliseconds(k * kTickMs);
        if (tick >= After(end, kGriefDrainSeconds) || (tick >= end && palDone && palReceived >= palSent)) break;
        std::this_thread::sleep_until(tick);
        for (size_t got = 0; got < kVictimReadPerTick;) {
            ssize_t n = recv(fv, buf.data(), kVictimReadPerTick - got, MSG_DONTWAIT);
            if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
            if (n <= 0) {
                victimConnected = false;
                break;
            }
            got += static_cast<size_t>(n);
            auto now = Clock::now();
            int64_t nowNs = NowNs();
            framer.Feed(buf.data(), static_cast<size_t>(n), [&](const ProxyHeader_t& h, const char* p) {
                if (h.uid == attacker && now < end) {
                    attackIn += h.size;
                } else if (h.uid == pal) {
                    Stamp s;
                    memcpy(&s, p + sizeof h, sizeof s);
                    palReceived++;
                    if (static_cast<long long>(s.seq) <= lastSeq) outOfOrder++;
                    lastSeq = s.seq;
                    delayMs.push_back(static_cast<double>(nowNs - s.sentNs) / 1e6);
                }
            });
        }
    }
    attack.join();
    friendly.join();
    // The figures a tick stores, once one has passed.
    usleep(100000);
    const RelayStats_t& stats = r.GetStats();
    uint64_t dropped = 0;
    for (const auto& cause : stats.condemned) dropped += cause.load();
    std::vector<double> sorted = delayMs;
    std::sort(sorted.begin(), sorted.end());
    double p50 = sorted.empty() ? NAN : sorted[sorted.size() / 2], worst = sorted.empty() ? NAN : sorted.back();
    printf(
        "  attacker %d, friend %d, victim %d: friend sent %d, received %d, in order %d (%s); delay p50 %.1f ms, "
        "worst %.1f ms (goal <= 250 ms); dropped by the relay %llu; victim connected %s, attacker %s; "
        "attacker through %.2f MB/s, %llu rate pauses, %llu packets crossed shards; %s\n",
        attackerShard, friendShard, victimShard, palSent.load(), palReceived, palReceived - outOfOrder,
        outOfOrder == 0 ? "all" : "NOT all", p50, worst, static_cast<unsigned long long>(dropped),
        victimConnected ? "yes" : "no", attackGone ? "no" : "yes", attackIn / kGriefSeconds / 1e6,
        static_cast<unsigned long long>(stats.pauses[RELAY_PAUSE_RATE].load()),
        static_cast<unsigned long long>(stats.crossShardPackets.load()), share.Text().c_str());
    fflush(stdout);
    close(fv);
    close(fa);
    close(ff);
}

void GriefingRow() {
    printf(
        "\ngriefing across shards (bench_relay's griefing row, shortened from 6 s to %.0f s, %.0f s more for the "
        "friend's last packets): MaxClientRate %d; the victim reads %zu bytes every %d ms; the attacker sends it "
        "16 KiB packets as fast as its socket takes them; a friend sends it a 28-byte stamped packet every %d ms\n",
        kGriefSeconds, kGriefDrainSeconds, kGriefRate, kVictimReadPerTick, kTickMs, kFriendEveryMs);
    // All on one shard first, as a reference; then the victim apart from
    // the attacker and the friend, from the friend alone, from the attacker alone.
    const int placements[][3] = {{0, 0, 0}, {0, 0, 1}, {0, 1, 0}, {1, 0, 0}};
    for (const auto& p : placements) GriefingPlacement(p[0], p[1], p[2]);
}

}  // namespace

int main(int argc, char** argv) {
    Log_SetLevel(-1);
    OS_Init(nullptr);
    CleanUpOnStopSignals();
    bool locks = false, rtt = false, griefing = false;
    for (int i = 1; i < argc; i++) {
        std::string arg = argv[i];
        if (arg == "--locks") {
            locks = true;
        } else if (arg == "--rtt") {
            rtt = true;
        } else if (arg == "--griefing") {
            griefing = true;
        } else {
            fprintf(stderr, "usage: %s [--locks] [--rtt] [--griefing]\n", argv[0]);
            return 2;
        }
    }
    if (!locks && !rtt && !griefing) locks = rtt = griefing = true;
    printf("bench_relay_shards: a relay of 2 shards in this process, clients over loopback\n");
    if (locks) LocksRow();
    if (rtt) RttRow();
    if (griefing) GriefingRow();
    return 0;
}
