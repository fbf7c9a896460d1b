// The relay's flow control end to end: the daemon binary over loopback, with
// a per-client rate and a short queue grace, against clients that flood,
// read slowly or not at all. Each test checks who stays connected, who is
// dropped, that every byte owed arrives in order, and that the daemon still
// answers and exits cleanly afterwards.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <deque>
#include <string>
#include <thread>
#include <vector>

#include "lobby/common/relayclient.h"
#include "tests/support/process.h"
#include "tests/support/waitfor.h"
#include "tests/support/relaypackets.h"

namespace {

const int kWait = 5000;
const int kBlock = 16384;  // the flooders' packet size
const char kOverflow[] = "CProxyServer: Send queue overflow for ";
// More than the kernels hold for a peer that does not read (the relay's
// socket send buffer grows to net.ipv4.tcp_wmem's largest, the peer's
// receive buffer stays at tcp_rmem's default) and 2 MiB, in whole packets:
// only beyond it does the relay's own queue, which its rules watch, fill.
int BeyondKernel() {
    long wmem[3] = {0, 0, 4 << 20}, rmem[3] = {0, 128 << 10, 0};
    sscanf(ReadFile("/proc/sys/net/ipv4/tcp_wmem").c_str(), "%ld %ld %ld", &wmem[0], &wmem[1], &wmem[2]);
    sscanf(ReadFile("/proc/sys/net/ipv4/tcp_rmem").c_str(), "%ld %ld %ld", &rmem[0], &rmem[1], &rmem[2]);
    return static_cast<int>((wmem[2] + rmem[1] + (2 << 20)) / kBlock * kBlock);
}
const int kBeyondKernel = BeyondKernel();
typedef std::chrono::steady_clock Clock;

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

int SeqOf(const CBuffer& b) {
    int seq;
    memcpy(&seq, static_cast<const char*>(b.Data()) + 12, 4);
    return seq;
}

// packets of size bytes (>= 16), the i-th to uids[i % n] carrying i / n.
std::string Stream(int packets, int size, const std::vector<int>& uids, int type = 1) {
    std::string all;
    all.reserve(static_cast<size_t>(packets) * static_cast<size_t>(size));
    for (int i = 0; i < packets; i++) {
        std::string p(static_cast<size_t>(size), 'f');
        ProxyHeader_t h = {size, uids[static_cast<size_t>(i) % uids.size()], type};
        int seq = i / static_cast<int>(uids.size());
        memcpy(&p[0], &h, sizeof h);
        memcpy(&p[12], &seq, 4);
        all += p;
    }
    return all;
}

struct Peer {
    CRelayClient c;
    int uid = 0;
};

// One daemon per test with a status page; the peers and the threads that
// drive them belong to the fixture, so a failed assertion never leaves a
// thread using a peer that is gone: TearDown stops the daemon first (every
// blocked send or read then ends), joins, and only then frees the peers.
class RelayFlow : public ::testing::Test {
protected:
    void TearDown() override {
        if (m_Process.Pid() > 0) {
            m_Process.Signal(SIGINT);
            EXPECT_EQ(0, m_Process.WaitExit(10000)) << Log();
        }
        JoinThreads();
        RemoveTree(m_Dir);
    }
    void Start(const std::string& proxy) {
        int status = 0;
        close(ListenOnFreePort(&status));
        m_Dir = MakeTempDir();
        WriteFile(m_Dir + "/natbridged.ini",
                  "[ProxyServer]\nPort = 0\n" + proxy + "[Status]\nPort = " + std::to_string(status) + "\n");
        ASSERT_TRUE(m_Process.Start(NB_DAEMON_PATH, m_Dir));
        ASSERT_TRUE(WaitFor([&] { return Log().find("Status Server Port= ") != std::string::npos; }, 10000))
            << m_Process.Output();
        std::string log = Log();
        m_Port = atoi(log.c_str() + log.find("Proxy Server Port= ") + 19);
        m_StatusPort = atoi(log.c_str() + log.find("Status Server Port= ") + 20);
        ASSERT_GT(m_Port, 0);
        ASSERT_EQ(status, m_StatusPort);
        ASSERT_TRUE(m_Process.WaitUntilCatching(SIGINT, 10000));
    }
    std::string Log() const { return ReadFile(m_Dir + "/logs/natbridge(0).txt"); }
    bool WaitForLog(const std::string& text, int ms = kWait) {
        return WaitFor([&] { return Log().find(text) != std::string::npos; }, ms);
    }
    int Count(const std::string& text) const {
        std::string log = Log();
        int n = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) n++;
        return n;
    }
    // A sample of /metrics ("name" or "name{cause=\"...\"}"), -1 when absent.
    long long Metric(const std::string& sample) {
        std::string command = "curl -s -m 5 http://127.0.0.1:" + std::to_string(m_StatusPort) + "/metrics";
        std::string page = "\n";
        FILE* f = popen(command.c_str(), "r");
        char buf[4096];
        for (size_t n; f && (n = fread(buf, 1, sizeof buf, f)) > 0;) page.append(buf, n);
        if (f) pclose(f);
        size_t at = page.find("\n" + sample + " ");
        return at == std::string::npos ? -1 : atoll(page.c_str() + at + sample.size() + 2);
    }
    Peer& NewPeer(bool reg = true) {
        m_Peers.emplace_back();
        Peer& p = m_Peers.back();
        EXPECT_TRUE(p.c.Connect("127.0.0.1", m_Port, kWait));
        if (reg) {
            p.uid = p.c.Register(kWait);
            EXPECT_GT(p.uid, 0);
        }
        return p;
    }
    template <typename F>
    void Spawn(F f) { m_Threads.emplace_back(f); }
    void JoinThreads() {
        for (auto& t : m_Threads) t.join();
        m_Threads.clear();
    }
    // from sends bytes on a thread of its own (reads, if any, are another
    // thread's: the socket is full duplex); all of them must go unless the
    // relay may drop from on the way.
    void Flood(Peer& from, std::string bytes, bool mayBeDropped = false) {
        Spawn([peer = &from, bytes, mayBeDropped] {
            bool sent = peer->c.SendAll(bytes.data(), static_cast<int>(bytes.size()));
            EXPECT_TRUE(sent || mayBeDropped);
        });
    }
    // to reads packets numbered 0.. in order, all from uid.
    void Drain(Peer& to, int uid, int packets) {
        CBuffer p;
        for (int i = 0; i < packets; i++) {
            ASSERT_TRUE(to.c.ReadPacket(p, kWait)) << "packet " << i;
            ASSERT_EQ(uid, RelayHeaderOf(p.Data()).uid);
            ASSERT_EQ(i, SeqOf(p));
        }
    }
    void Echo(Peer& p) {
        CBuffer reply;
        ASSERT_TRUE(p.c.SendPacket(0, PH_TYPE_ECHO, "ping", 4));
        ASSERT_TRUE(p.c.ReadPacket(reply, kWait));
        ASSERT_EQ(PH_TYPE_ECHO, RelayHeaderOf(reply.Data()).type);
    }
    void ExpectResponsive() { Echo(NewPeer(false)); }

    std::string m_Dir;
    CTestProcess m_Process;
    int m_Port = 0, m_StatusPort = 0;
    std::vector<std::thread> m_Threads;
    std::deque<Peer> m_Peers;  // references stay valid as peers are added
};

// A small burst: even a relay slowed down by a loaded machine must pause
// these clients within their first few blocks.
const char kRated[] = "MaxClientRate = 1048576\nMaxClientBurst = 131072\nMaxQueueGrace = 500\n";
const int kSecondAtRate = 64;  // packets of kBlock
const char kRatePauses[] = "natbridge_pauses_total{cause=\"rate\"}";
const bool kMayBeDropped = true;

}  // namespace

// An attacker floods a victim as fast as its socket takes the bytes: the
// rate holds it to what the victim reads, so nobody is dropped and a
// friend's small packets get through in order meanwhile. Without the rate
// the victim's queue would pass the small MaxQueue at once; the burst stays
// below it, as the kernel's buffers to a fresh victim are small at first.
TEST_F(RelayFlow, FloodAtTheRateLimitDropsNobodyAndLetsAFriendThrough) {
    ASSERT_NO_FATAL_FAILURE(
        Start("MaxClientRate = 1048576\nMaxClientBurst = 131072\nMaxQueue = 262144\nMaxQueueGrace = 500\n"));
    Peer &victim = NewPeer(), &attacker = NewPeer(), &pal = NewPeer();
    const int kFlood = 512, kFriend = 40;  // 8 MiB; 2 s of friendly packets
    Flood(attacker, Stream(kFlood, kBlock, {victim.uid}));
    Spawn([peer = &pal, to = victim.uid] {
        for (int i = 0; i < kFriend; i++) {
            EXPECT_TRUE(peer->c.SendPacket(to, 1, &i, 4));
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    int flood = 0, next = 0;
    long long bytes = 0;
    auto start = Clock::now();
    CBuffer p;
    while (flood < kFlood || next < kFriend) {
        ASSERT_TRUE(victim.c.ReadPacket(p, kWait)) << flood << " flood packets, " << next << " friendly\n" << Log();
        if (RelayHeaderOf(p.Data()).uid == pal.uid) {
            ASSERT_EQ(next++, SeqOf(p));
        } else {
            ASSERT_EQ(attacker.uid, RelayHeaderOf(p.Data()).uid);
            ASSERT_EQ(flood++, SeqOf(p));
        }
        bytes += p.Length();
        std::this_thread::sleep_until(start + std::chrono::microseconds(bytes / 2));  // ~2 MB/s
    }
    JoinThreads();
    Echo(attacker);
    EXPECT_EQ(0, Count(kOverflow)) << Log();
    EXPECT_GT(Metric(kRatePauses), 0);
}

// One sender to eight destinations, one of which never reads: that one is
// dropped, the other seven get every packet, the sender is served on.
TEST_F(RelayFlow, FanOutDropsOnlyTheDestinationThatDoesNotRead) {
    ASSERT_NO_FATAL_FAILURE(Start("MaxQueue = 262144\nMaxQueueGrace = 500\n"));
    Peer &sender = NewPeer(), &sleeper = NewPeer();
    std::vector<Peer*> readers;
    std::vector<int> uids;
    for (int i = 0; i < 7; i++) readers.push_back(&NewPeer()), uids.push_back(readers.back()->uid);
    const int kEach = 32, kSleeper = kBeyondKernel / kBlock / kEach;  // 512 KiB to each reader
    uids.insert(uids.end(), kSleeper, sleeper.uid);
    Flood(sender, Stream(kEach * static_cast<int>(uids.size()), kBlock, uids));
    // Round robin, as they were sent: no reader falls behind the others.
    CBuffer p;
    for (int i = 0; i < kEach; i++) {
        for (Peer* r : readers) {
            ASSERT_TRUE(r->c.ReadPacket(p, kWait)) << "packet " << i;
            ASSERT_EQ(sender.uid, RelayHeaderOf(p.Data()).uid);
            ASSERT_EQ(i, SeqOf(p));
        }
    }
    JoinThreads();
    EXPECT_TRUE(WaitForLog(kOverflow + std::to_string(sleeper.uid))) << Log();
    Echo(sender);
    EXPECT_EQ(1, Count(kOverflow)) << Log();
}

// Destinations that never read are each dropped soon after their queue
// stops moving; the memory their queues held is given back.
TEST_F(RelayFlow, DeadReadersAreDroppedWithinTheGraceAndTheirMemoryIsFreed) {
    ASSERT_NO_FATAL_FAILURE(Start("MaxQueueGrace = 500\n"));
    Peer &a = NewPeer(), &b = NewPeer();
    std::vector<Peer*> dead;
    std::vector<int> uids;
    for (int i = 0; i < 4; i++) dead.push_back(&NewPeer()), uids.push_back(dead.back()->uid);
    const int kEach = kBeyondKernel / kBlock / 2;  // from each sender to each dead reader
    Flood(a, Stream(kEach * 4, kBlock, uids));
    Flood(b, Stream(kEach * 4, kBlock, uids));
    JoinThreads();
    auto written = Clock::now();
    std::vector<long long> droppedAfter(dead.size(), -1);
    WaitFor([&] {
        std::string log = Log();
        bool all = true;
        for (size_t i = 0; i < dead.size(); i++) {
            if (droppedAfter[i] < 0 && log.find(kOverflow + std::to_string(uids[i])) != std::string::npos)
                droppedAfter[i] = MsSince(written);
            all = all && droppedAfter[i] >= 0;
        }
        return all;
    }, kWait);
    for (size_t i = 0; i < dead.size(); i++) {
        EXPECT_GE(droppedAfter[i], 0) << "reader " << i << " never dropped\n" << Log();
        EXPECT_LE(droppedAfter[i], 500 + 1000) << "reader " << i;
        EXPECT_TRUE(dead[i]->c.WaitClosed(kWait)) << "reader " << i;
    }
    Echo(a);
    Echo(b);
    EXPECT_TRUE(WaitFor([&] { return Metric("natbridge_buffered_bytes") < 65536; }, kWait))
        << Metric("natbridge_buffered_bytes");
    EXPECT_EQ(4, Metric("natbridge_connections_condemned_total{cause=\"no_progress\"}"));
}

// The rest: paused clients in the situations that could wedge the relay.
// Each ends with a fresh client's echo and (in TearDown) a clean exit.

TEST_F(RelayFlow, ClientFloodingItselfAtTheRateGetsEverythingBack) {
    ASSERT_NO_FATAL_FAILURE(Start(kRated));
    Peer& a = NewPeer();
    Flood(a, Stream(kSecondAtRate, kBlock, {a.uid}));
    Drain(a, a.uid, kSecondAtRate);
    JoinThreads();
    EXPECT_GT(Metric(kRatePauses), 0);
    ExpectResponsive();
}

TEST_F(RelayFlow, TwoClientsFloodingEachOtherAtTheRateBothGetEverything) {
    ASSERT_NO_FATAL_FAILURE(Start(kRated));
    Peer &a = NewPeer(), &b = NewPeer();
    Flood(a, Stream(kSecondAtRate, kBlock, {b.uid}));
    Flood(b, Stream(kSecondAtRate, kBlock, {a.uid}));
    Spawn([this, peer = &a, from = b.uid] { Drain(*peer, from, kSecondAtRate); });
    Drain(b, a.uid, kSecondAtRate);
    JoinThreads();
    EXPECT_GE(Metric(kRatePauses), 2);
    ExpectResponsive();
}

// Over its rate and the destination of its own packets, which it never
// reads: its queue stops moving and it goes, paused or not. Its burst fills
// the kernel's buffers at once, its rate the relay's queue after them.
TEST_F(RelayFlow, PausedClientWhoseOwnQueueIsFullIsDropped) {
    ASSERT_NO_FATAL_FAILURE(Start("MaxClientRate = 1048576\nMaxClientBurst = 4194304\nMaxQueueGrace = 500\n"));
    Peer& a = NewPeer();
    Flood(a, Stream(2 * kBeyondKernel / kBlock, kBlock, {a.uid}), kMayBeDropped);
    EXPECT_TRUE(WaitForLog(kOverflow + std::to_string(a.uid))) << Log();
    EXPECT_TRUE(a.c.WaitClosed(kWait));
    JoinThreads();
    EXPECT_GT(Metric(kRatePauses), 0);
    EXPECT_TRUE(WaitFor([&] { return Metric("natbridge_connections_paused") == 0; }, kWait));
    ExpectResponsive();
}

TEST_F(RelayFlow, ClientPausedWhenItsDestinationLeavesIsResumed) {
    ASSERT_NO_FATAL_FAILURE(Start(kRated));
    Peer &a = NewPeer(), &b = NewPeer();
    Flood(a, Stream(kSecondAtRate, kBlock, {b.uid}));
    Drain(b, a.uid, kSecondAtRate / 3);  // beyond a's burst
    b.c.Close();
    JoinThreads();  // the rest went to nobody
    Echo(a);
    EXPECT_GT(Metric(kRatePauses), 0);
    ExpectResponsive();
}

// Paused for a slow rate, one client never logs in and another leaves a
// large packet incomplete: the time-outs still end both.
TEST_F(RelayFlow, PausedClientsStillReachTheLoginAndPacketTimeOuts) {
    ASSERT_NO_FATAL_FAILURE(Start("MaxClientRate = 65536\nLoginTimeout = 1\nPacketTimeout = 1\n"));
    Peer &stranger = NewPeer(false), &member = NewPeer();
    Flood(stranger, Stream(64, kBlock, {0}, PH_TYPE_ECHO), kMayBeDropped);
    Flood(member, Stream(1, 1048575, {0}, PH_TYPE_ECHO), kMayBeDropped);
    EXPECT_TRUE(stranger.c.WaitClosed(kWait));
    EXPECT_TRUE(member.c.WaitClosed(kWait));
    JoinThreads();
    EXPECT_TRUE(WaitForLog("CProxyServer: Login timeout, disconnecting ")) << Log();
    EXPECT_TRUE(WaitForLog("CProxyServer: Packet timeout, disconnecting ")) << Log();
    EXPECT_EQ(1, Metric("natbridge_connections_condemned_total{cause=\"login_timeout\"}"));
    EXPECT_EQ(1, Metric("natbridge_connections_condemned_total{cause=\"packet_timeout\"}"));
    EXPECT_GE(Metric(kRatePauses), 2);
    EXPECT_EQ(0, Metric("natbridge_connections_paused"));
    ExpectResponsive();
}

TEST_F(RelayFlow, SigintWhileClientsArePausedExitsCleanlyAndSoon) {
    ASSERT_NO_FATAL_FAILURE(Start(kRated));
    for (int i = 0; i < 4; i++) {
        Peer& p = NewPeer();
        // 8 MiB of echoes, read back until the daemon goes.
        Flood(p, Stream(512, kBlock, {0}, PH_TYPE_ECHO), kMayBeDropped);
        Spawn([peer = &p] { EXPECT_TRUE(peer->c.WaitClosed(30000)); });
    }
    // Each is read a block at a time and paused until its rate paid for it.
    EXPECT_TRUE(WaitFor([&] { return Metric("natbridge_connections_paused") >= 2; }, kWait));
    ExpectResponsive();
    auto start = Clock::now();
    m_Process.Signal(SIGINT);
    EXPECT_EQ(0, m_Process.WaitExit(10000)) << Log();
    EXPECT_LT(MsSince(start), 5000);
}
