// The relay of two shards over loopback sockets: clients placed on a chosen
// shard (connected until the kernel puts one there), packets between shards
// in order, the wake of a sleeping shard, a duplicate login across shards,
// limits over the whole relay, a stalled shard, drain and shutdown with
// traffic in flight.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/src/cbase.h"
#include "common/src/datatypes/buffer.h"
#include "common/src/iniparser.h"
#include "lobby/common/relayclient.h"
#include "lobby/server/proxyserver.h"
#include "tests/support/relaypackets.h"
#include "tests/support/tempdir.h"
#include "tests/support/tlscerts.h"
#include "tests/support/waitfor.h"

namespace {

const int kWait = 10000;

typedef std::unique_ptr<CRelayClient> Client;

class RelayShards : public ::testing::Test {
protected:
    void SetUp() override { Start(""); }
    void TearDown() override {
        m_Parked.clear();
        m_pRelay.reset();
        g_INI.RemoveAll();
    }
    // A relay of two shards with more "ProxyServer" lines ("Key=Value\n").
    void Start(const std::string& lines) {
        m_Parked.clear();
        m_pRelay.reset();
        g_INI.RemoveAll();
        g_INI["ProxyServer"]["Port"] = "0";
        g_INI["ProxyServer"]["Address"] = "127.0.0.1";
        for (size_t at = 0, end; (end = lines.find('\n', at)) != std::string::npos; at = end + 1) {
            std::string line = lines.substr(at, end - at);
            size_t eq = line.find('=');
            g_INI["ProxyServer"][line.substr(0, eq).c_str()] = line.substr(eq + 1).c_str();
        }
        m_pRelay.reset(new CProxyServer(nullptr));
        m_pRelay->SetThreads(2);
        ASSERT_TRUE(m_pRelay->Start());
    }
    int Total() { return m_pRelay->ShardClients(0) + m_pRelay->ShardClients(1); }
    // A connection the kernel gave to shard; the others made on the way are
    // kept open (parked) so that the counts stay readable.
    Client ConnectOn(int shard, bool tls = false) {
        for (int tries = 0; tries < 64; tries++) {
            int before = Total(), mine = m_pRelay->ShardClients(shard);
            Client c(new CRelayClient());
            std::string error;
            if (tls ? !c->ConnectTLS("127.0.0.1", m_pRelay->GetTLSPort(), kWait, TestCert("ca.pem").c_str(), &error)
                    : !c->Connect("127.0.0.1", m_pRelay->GetPort(), kWait)) {
                ADD_FAILURE() << error;
                break;
            }
            if (!WaitFor([&] { return Total() == before + 1; }, kWait)) break;
            if (m_pRelay->ShardClients(shard) == mine + 1) return c;
            m_Parked.push_back(std::move(c));
        }
        ADD_FAILURE() << "no connection landed on shard " << shard;
        return Client(new CRelayClient());
    }
    // Registered on shard: its id in *pUid.
    Client RegisteredOn(int shard, int* pUid) {
        Client c = ConnectOn(shard);
        *pUid = c->Register(kWait);
        EXPECT_NE(0, *pUid);
        EXPECT_EQ(shard, m_pRelay->ShardOf(*pUid));
        return c;
    }

    std::unique_ptr<CProxyServer> m_pRelay;
    std::vector<Client> m_Parked;
};

// Packets of sizes cycling through sizes, each carrying its number; the
// one numbered bigAt (if any) of 600 KiB.
std::string Numbered(int dest, int count, const std::vector<int>& sizes, int bigAt = -1) {
    std::string out;
    for (int i = 0; i < count; i++) {
        std::string p = RelayPacket(i == bigAt ? 614400 : sizes[static_cast<size_t>(i) % sizes.size()], dest);
        memcpy(&p[12], &i, 4);
        out += p;
    }
    return out;
}

// Reads count packets: each from sender, numbered in order.
void ExpectNumbered(CRelayClient& c, int sender, int count) {
    CBuffer packet;
    for (int i = 0; i < count; i++) {
        ASSERT_TRUE(c.ReadPacket(packet, kWait)) << "packet " << i;
        ASSERT_EQ(sender, RelayHeaderOf(packet.Ptr()).uid) << "packet " << i;
        int seq;
        memcpy(&seq, static_cast<const char*>(packet.Ptr()) + 12, 4);
        ASSERT_EQ(i, seq);
    }
}

TEST_F(RelayShards, PacketsCrossShardsBothWaysInOrderWithRunsOverARing) {
    int a = 0, b = 0;
    Client ca = RegisteredOn(0, &a), cb = RegisteredOn(1, &b);
    // Small packets make runs of 64 KiB; one packet of 600 KiB passes alone.
    const std::vector<int> sizes = {16, 100, 1400, 16, 4000, 64, 16, 300};
    const int count = 2000;
    std::string toB = Numbered(b, count, sizes, 1000), toA = Numbered(a, count, sizes, 1000);
    std::thread sender([&] { EXPECT_TRUE(cb->SendAll(toA.data(), static_cast<int>(toA.size()))); });
    ASSERT_TRUE(ca->SendAll(toB.data(), static_cast<int>(toB.size())));
    ExpectNumbered(*cb, a, count);
    ExpectNumbered(*ca, b, count);
    sender.join();
    EXPECT_TRUE(WaitFor([&] { return m_pRelay->GetStats().crossShardPackets.load() == 2u * count; }, kWait));
    EXPECT_EQ(2, m_pRelay->GetStats().shards.load());
}

TEST_F(RelayShards, ALonePacketWakesASleepingShardAtOnce) {
    int a = 0, b = 0;
    Client ca = RegisteredOn(0, &a), cb = RegisteredOn(1, &b);
    std::vector<long long> ms;
    for (int i = 0; i < 5; i++) {
        // Longer than a wait without events: both shards sleep.
        std::this_thread::sleep_for(std::chrono::milliseconds(600));
        auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(ca->SendPacket(b, PH_TYPE_DATA, "ping", 4));
        CBuffer packet;
        ASSERT_TRUE(cb->ReadPacket(packet, kWait));
        ms.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                         .count());
    }
    std::sort(ms.begin(), ms.end());
    // Each lone packet found its shard asleep and woke it: a lost wake would
    // leave the packet to the end of a 500 ms wait (the times are printed,
    // not judged: a busy machine may delay any of them).
    EXPECT_TRUE(WaitFor([&] { return m_pRelay->GetStats().shardWakeups.load() >= 5u; }, kWait))
        << "median of five lone packets " << ms[2] << " ms";
    printf("lone packets between shards: median %lld ms, worst %lld ms\n", ms[2], ms[4]);
}

TEST_F(RelayShards, ADuplicateLoginOnTheOtherShardBootsTheOlderConnection) {
    int sender = 0;
    Client cs = RegisteredOn(0, &sender);
    m_pRelay->SetKey(6000, 42);
    Client older = ConnectOn(0), newer = ConnectOn(1);
    ASSERT_TRUE(older->Authenticate(6000, 42, kWait));
    ASSERT_TRUE(newer->Authenticate(6000, 42, kWait));
    EXPECT_TRUE(older->WaitClosed(kWait));
    EXPECT_EQ(1, m_pRelay->ShardOf(6000));
    std::string packets = Numbered(6000, 20, {16, 5000});
    ASSERT_TRUE(cs->SendAll(packets.data(), static_cast<int>(packets.size())));
    ExpectNumbered(*newer, sender, 20);
}

TEST_F(RelayShards, ConnectionLimitsHoldOverTheWholeRelay) {
    for (const char* lines : {"MaxConnections=4\n", "MaxClientsPerAddress=3\n"}) {
        SCOPED_TRACE(lines);
        Start(lines);
        int keep = strstr(lines, "Address") ? 3 : 4;
        std::vector<Client> clients;
        for (int i = 0; i < 8; i++) {
            clients.emplace_back(new CRelayClient());
            ASSERT_TRUE(clients.back()->Connect("127.0.0.1", m_pRelay->GetPort(), kWait));
        }
        // Those turned away are closed: wait until as many are, then no more.
        auto closed = [&] {
            int n = 0;
            for (auto& c : clients) n += c->WaitClosed(0) ? 1 : 0;
            return n;
        };
        EXPECT_TRUE(WaitFor([&] { return closed() >= 8 - keep; }, kWait));
        EXPECT_TRUE(WaitFor([&] { return m_pRelay->GetClientCount() == keep; }, kWait));
        EXPECT_EQ(8 - keep, closed());
    }
}

TEST_F(RelayShards, AStalledShardDoesNotStopTheOtherRelaying) {
    int a = 0, b = 0, c = 0;
    Client ca = RegisteredOn(1, &a), cb = RegisteredOn(1, &b), cc = RegisteredOn(0, &c);
    // Shard 0 stops at the end of the pass that reads c's packet, before it
    // hands it over: while it stands still, a and b go on.
    m_pRelay->StallShard(0, true);
    ASSERT_TRUE(cc->SendPacket(a, PH_TYPE_DATA, "late", 4));
    CBuffer packet;
    for (int i = 0; i < 10; i++) {
        ASSERT_TRUE(ca->SendPacket(b, PH_TYPE_DATA, "x", 1));
        ASSERT_TRUE(cb->ReadPacket(packet, kWait));
        ASSERT_TRUE(cb->SendPacket(a, PH_TYPE_DATA, "y", 1));
        ASSERT_TRUE(ca->ReadPacket(packet, kWait));
        ASSERT_EQ(b, RelayHeaderOf(packet.Ptr()).uid) << "nothing of the stalled shard's yet";
    }
    m_pRelay->StallShard(0, false);
    ASSERT_TRUE(ca->ReadPacket(packet, kWait));
    EXPECT_EQ(c, RelayHeaderOf(packet.Ptr()).uid);
}

TEST_F(RelayShards, DrainClosesEveryShardsListenerWhileClientsGoOnRelaying) {
    int a = 0, b = 0;
    Client ca = RegisteredOn(0, &a), cb = RegisteredOn(1, &b);
    m_pRelay->Drain();
    // The listeners close at their shards' next passes, which the drain wakes.
    EXPECT_TRUE(WaitFor([&] { return !CRelayClient().Connect("127.0.0.1", m_pRelay->GetPort(), 1000); }, kWait));
    for (int i = 0; i < 8; i++) {
        CRelayClient late;
        EXPECT_TRUE(!late.Connect("127.0.0.1", m_pRelay->GetPort(), 1000) || late.WaitClosed(kWait)) << i;
    }
    std::string packets = Numbered(b, 10, {16});
    ASSERT_TRUE(ca->SendAll(packets.data(), static_cast<int>(packets.size())));
    ExpectNumbered(*cb, a, 10);
}

TEST_F(RelayShards, StoppingWithPacketsBetweenShardsInFlightIsClean) {
    int a = 0, b = 0;
    Client ca = RegisteredOn(0, &a), cb = RegisteredOn(1, &b);
    std::string flood = Numbered(b, 4000, {1024});
    std::thread sender([&] { ca->SendAll(flood.data(), static_cast<int>(flood.size())); });
    CBuffer packet;
    ASSERT_TRUE(cb->ReadPacket(packet, kWait));
    m_pRelay.reset();  // with the flood under way; ASan and TSan judge
    sender.join();
    EXPECT_TRUE(cb->WaitClosed(kWait));
}

std::string Auth(int uid, int key) {
    ProxyAuth_t a = {{16, uid, PH_TYPE_AUTH}, key};
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

TEST_F(RelayShards, AScopedLoginMovesToItsMatchsShardWithItsQueueTailAndTLSSession) {
    CTempDir dir;
    WriteFile(dir / "relay.pem", ReadFile(TestCert("server.pem")));
    WriteFile(dir / "relay.key", ReadFile(TestCert("server.key")));
    Start("TLSPort=0\nTLSCert=" + dir / "relay.pem" + "\nTLSKey=" + dir / "relay.key" + "\n");
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "TLS" : "plain");
        int first = tls ? 7010 : 7000, second = first + 1, scope = tls ? 6 : 5;
        m_pRelay->SetKey(first, 1, scope);
        m_pRelay->SetKey(second, 2, scope);
        Client a(new CRelayClient());
        ASSERT_TRUE(a->Connect("127.0.0.1", m_pRelay->GetPort(), kWait));
        ASSERT_TRUE(a->Authenticate(first, 1, kWait));
        int home = m_pRelay->ShardOf(first);
        ASSERT_GE(home, 0);
        uint64_t moved = m_pRelay->GetStats().migrations.load();
        Client b = ConnectOn(1 - home, tls);
        // An echo before the login, then packets right behind it, the last
        // one cut in two: they follow the client to its new shard.
        std::string echo = RelayPacket(20, 0, PH_TYPE_ECHO, 'e'), packets = Numbered(first, 30, {16, 3000, 70000});
        std::string burst = echo + Auth(second, 2) + packets.substr(0, packets.size() - 5);
        ASSERT_TRUE(b->SendAll(burst.data(), static_cast<int>(burst.size())));
        CBuffer reply;
        std::string got;
        for (int i = 0; i < 2 && b->ReadPacket(reply, kWait); i++) {
            got.append(static_cast<const char*>(reply.Ptr()), reply.Length());
        }
        EXPECT_EQ(echo + LoginReply(PH_TYPE_AUTH, 0), got) << "the echo, then the login's reply";
        ASSERT_TRUE(b->SendAll(packets.data() + packets.size() - 5, 5));
        ExpectNumbered(*a, second, 30);
        EXPECT_EQ(home, m_pRelay->ShardOf(second));
        EXPECT_TRUE(WaitFor([&] { return m_pRelay->GetStats().migrations.load() == moved + 1; }, kWait));
        std::string back = Numbered(second, 5, {100});
        ASSERT_TRUE(a->SendAll(back.data(), static_cast<int>(back.size())));
        ExpectNumbered(*b, first, 5);
        EXPECT_EQ(tls, b->IsTLS());
    }
}

TEST(RelayShardsDeathTest, HandingPacketsInOnARelayOfSeveralShardsIsFatal) {
    g_INI.RemoveAll();
    g_INI["ProxyServer"]["Port"] = "0";
    g_INI["ProxyServer"]["Address"] = "127.0.0.1";
    EXPECT_DEATH(
        {
            CProxyServer relay(nullptr);
            relay.SetThreads(2);
            relay.Start();
            char packet[16] = {};
            relay.DispatchPackets(nullptr, packet, 16);
        },
        "DispatchPackets on a relay of several shards");
    g_INI.RemoveAll();
}

}  // namespace
