// A reload's limits on a running relay: a core's clients take new rates,
// time-outs, caps and bounds at once without being dropped (virtual time,
// a transport that keeps what it is sent), the key table's new lifetime and
// size, and the real relay of two shards reconfigured again and again while
// its clients relay across the shards.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/src/cbase.h"
#include "common/src/iniparser.h"
#include "lobby/common/relayclient.h"
#include "lobby/server/proxycore.h"
#include "lobby/server/proxykeys.h"
#include "lobby/server/proxyserver.h"
#include "tests/support/relaypackets.h"
#include "tests/support/waitfor.h"

namespace {

std::mutex g_Mutex;
std::string g_Log;
void Capture(const char* text, const char*) {
    std::lock_guard<std::mutex> guard(g_Mutex);
    g_Log += text;
    g_Log += "\n";
}
int Lines(const std::string& part) {
    std::lock_guard<std::mutex> guard(g_Mutex);
    int n = 0;
    for (size_t at = g_Log.find(part); at != std::string::npos; at = g_Log.find(part, at + 1)) n++;
    return n;
}

HConnection Handle(int i) { return reinterpret_cast<HConnection>(static_cast<uintptr_t>(0x2000 + i * 16)); }

// Keeps what it is sent (counted as held memory until Drain) and the soft
// cap each send was given; pauses are kept as the state they leave.
class CKeepingTransport : public IProxyTransport {
public:
    int64_t Send(HConnection h, const void* data, int length, int softCap, int, int graceMs, uintptr_t) override {
        sent[h].append(static_cast<const char*>(data), static_cast<size_t>(length));
        lastSoftCap = softCap;
        lastGraceMs = graceMs;
        queued[h] += length;
        stats.Add(stats.bufferedBytes, length);
        return queued[h];
    }
    void Drop(HConnection h) override { dropped[h]++; }
    void Pause(HConnection h, bool on) override { paused[h] = on; }
    ProxyQueueState_t QueueState(HConnection h) override {
        ProxyQueueState_t state;
        state.queued = queued[h];
        return state;
    }
    void Drain(HConnection h) {
        stats.Add(stats.bufferedBytes, -queued[h]);
        queued[h] = 0;
    }
    RelayStats_t stats;
    std::map<HConnection, std::string> sent;
    std::map<HConnection, int64_t> queued;
    std::map<HConnection, int> dropped;
    std::map<HConnection, bool> paused;
    int lastSoftCap = 0, lastGraceMs = 0;
};

class ReloadCore : public ::testing::Test {
protected:
    void SetUp() override {
        g_Log.clear();
        Log_SetCallback(Capture);
        m_hLock = OS_MutexCreate(MT_BINARY);
    }
    void TearDown() override {
        m_pCore.reset();
        OS_MutexDestroy(m_hLock);
        Log_SetCallback(nullptr);
    }
    void Build(const ProxyLimits_t& limits) {
        m_pCore.reset();
        m_pNet.reset(new CKeepingTransport());
        m_pCore.reset(new CProxyCore(m_pNet.get(), m_hLock, &m_pNet->stats, limits));
    }
    HConnection Connect(int i, const char* address = "10.0.0.1") {
        m_pCore->ClientConnect(Handle(i), address, ("client " + std::to_string(i)).c_str());
        return Handle(i);
    }
    void Feed(HConnection h, std::string bytes) { m_pCore->ClientData(h, &bytes[0], static_cast<int>(bytes.size())); }
    int Register(HConnection h) {
        Feed(h, RelayPacket(16, 0, PH_TYPE_REGISTER));
        int uid = 0;
        if (m_pNet->sent[h].size() >= 12) memcpy(&uid, &m_pNet->sent[h][m_pNet->sent[h].size() - 12], 4);
        return uid;
    }
    void Advance(unsigned int ms) {
        OS_TestAdvanceTickCount(ms);
        m_pCore->Tick();
    }
    bool Dropped(HConnection h) { return m_pNet->dropped[h] > 0; }

    std::unique_ptr<CKeepingTransport> m_pNet;
    HMutex m_hLock = nullptr;
    std::unique_ptr<CProxyCore> m_pCore;
};

}  // namespace

// A running client's bucket follows the new rate and burst at once: no
// limit to a rate pauses it at its next block, a lowered burst cuts what it
// may still send, a raised rate pays its debt sooner, and no limit at all
// lets a paused client go at once (without a tick: nothing may stay paused
// for a rate that is gone).
TEST_F(ReloadCore, RunningClientsTakeTheNewRateAtOnce) {
    const struct {
        const char* name;
        int64_t rateBefore, burstBefore;
        int sentBefore;  // bytes of echo packets before the reload
        int64_t rateAfter, burstAfter;
        bool pausedAtReload;  // right after SetLimits
        int sentAfter;        // then sent
        bool pausedAfter;
        unsigned int resumesAfterMs;  // 0: not paused, else the tick that resumes it
    } cases[] = {
        {"no limit, then 1000/s", 0, 0, 100000, 1000, 0, false, 1500, true, 520},
        {"burst 5000 cut to 1000", 1000, 5000, 100, 1000, 1000, false, 1500, true, 520},
        {"a debt paid at a raised rate", 1000, 0, 2000, 100000, 0, true, 0, true, 40},
        {"a paused client let go when the limit goes", 1000, 0, 5000, 0, 0, false, 1000000, false, 0},
        {"a raised burst is earned, not given", 1000, 1000, 900, 1000, 5000, false, 1000, true, 940},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProxyLimits_t limits;
        limits.maxClientRate = c.rateBefore;
        limits.maxClientBurst = c.burstBefore;
        limits.idleTimeoutMs = 0;
        Build(limits);
        HConnection client = Connect(1);
        Register(client);
        if (c.sentBefore) Feed(client, RelayPacket(c.sentBefore, 0, PH_TYPE_ECHO));
        limits.maxClientRate = c.rateAfter;
        limits.maxClientBurst = c.burstAfter;
        m_pCore->SetLimits(limits);
        EXPECT_EQ(c.pausedAtReload, m_pNet->paused[client]);
        if (c.sentAfter) Feed(client, RelayPacket(c.sentAfter, 0, PH_TYPE_ECHO));
        EXPECT_EQ(c.pausedAfter, m_pNet->paused[client]);
        if (c.resumesAfterMs) {
            Advance(c.resumesAfterMs - 40);
            EXPECT_TRUE(m_pNet->paused[client]) << "paid too early";
            Advance(40);
            EXPECT_FALSE(m_pNet->paused[client]);
        }
        EXPECT_FALSE(Dropped(client));
        EXPECT_EQ(1, m_pNet->stats.clientsLoggedIn.load()) << "the session stays";
    }
}

// IdleTimeout lowered applies to clients already silent that long; turned
// on, it counts from the reload (silence was not tracked while it was off);
// turned off, it drops nobody.
TEST_F(ReloadCore, IdleTimeoutAppliesToClientsAlreadyIdle) {
    const struct {
        int before, after;        // IdleTimeout in ms
        unsigned int silentMs;    // before the reload
        bool droppedAtNextTick;
        bool droppedAfterAnother; // after the new time-out has passed once more
    } cases[] = {
        {600000, 10000, 20000, true, true},
        {600000, 30000, 20000, false, true},
        {0, 10000, 3600000, false, true},
        {10000, 0, 5000, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.after));
        ProxyLimits_t limits;
        limits.idleTimeoutMs = c.before;
        limits.loginTimeoutMs = 0;
        Build(limits);
        HConnection silent = Connect(1), chatty = Connect(2);
        Register(silent);
        Register(chatty);
        OS_TestAdvanceTickCount(c.silentMs);
        Feed(chatty, RelayPacket(16, 0, PH_TYPE_ECHO));
        limits.idleTimeoutMs = c.after;
        m_pCore->SetLimits(limits);
        Advance(1000);
        EXPECT_EQ(c.droppedAtNextTick, Dropped(silent));
        // Half a time-out at a time, the chatty client speaking in between.
        unsigned int step = static_cast<unsigned int>(c.after > 0 ? c.after / 2 : 30000);
        for (int i = 0; i < 3; i++) {
            Feed(chatty, RelayPacket(16, 0, PH_TYPE_ECHO));
            Advance(step);
        }
        EXPECT_EQ(c.droppedAfterAnother, Dropped(silent));
        EXPECT_FALSE(Dropped(chatty));
    }
}

// A cap per address set while clients are connected counts them: nobody is
// dropped, new connections are refused until enough have left; a cap raised
// lets them in at once.
TEST_F(ReloadCore, CapPerAddressCountsClientsConnectedBeforeIt) {
    ProxyLimits_t limits;
    Build(limits);
    HConnection a = Connect(1), b = Connect(2), c = Connect(3), other = Connect(4, "10.0.0.2");
    limits.maxClientsPerAddress = 2;
    m_pCore->SetLimits(limits);
    EXPECT_FALSE(Dropped(a) || Dropped(b) || Dropped(c) || Dropped(other));
    EXPECT_TRUE(Dropped(Connect(5))) << "three are there already";
    EXPECT_FALSE(Dropped(Connect(6, "10.0.0.2")));
    m_pCore->ClientDisconnect(a);
    m_pCore->ClientDisconnect(Handle(5));
    EXPECT_TRUE(Dropped(Connect(7))) << "two are left, the cap's worth";
    m_pCore->ClientDisconnect(b);
    EXPECT_FALSE(Dropped(Connect(8)));
    limits.maxClientsPerAddress = 5;
    m_pCore->SetLimits(limits);
    EXPECT_FALSE(Dropped(Connect(9)));
    EXPECT_EQ(1, Lines("beyond MaxClientsPerAddress 2"));
}

// Logins and bounds read at their use: closed registration refuses the
// next one while a registered client keeps relaying; a lowered
// MaxAuthFailures ends a connection that already failed that often at its
// next failure; a shorter LoginTimeout ends connections already waiting;
// the next send takes the new MaxQueue and grace; a raised memory budget
// lets paused clients go at the next tick.
TEST_F(ReloadCore, LoginsAndBoundsTakeTheNewValuesAtTheirNextUse) {
    ProxyLimits_t limits;
    limits.maxMemory = 1000;
    Build(limits);
    HConnection sender = Connect(1), reader = Connect(2), waiting = Connect(4);
    int readerUid = Register(reader);
    Register(sender);
    Feed(sender, RelayPacket(2000, readerUid));  // queued, and over the budget
    ASSERT_TRUE(m_pNet->paused[sender]);
    OS_TestAdvanceTickCount(30000);
    HConnection guesser = Connect(3);
    ProxyAuth_t wrong = {{16, 7, PH_TYPE_AUTH}, 1};
    const std::string guess(reinterpret_cast<char*>(&wrong), 16);
    Feed(guesser, guess + guess);

    limits.registration = false;
    limits.maxAuthFailures = 3;
    limits.loginTimeoutMs = 20000;
    limits.maxQueue = 12345;
    limits.maxQueueGraceMs = 77;
    limits.maxMemory = 1 << 20;
    m_pCore->SetLimits(limits);
    EXPECT_TRUE(m_pNet->paused[sender]) << "the tick resumes it";
    Advance(40);
    EXPECT_FALSE(m_pNet->paused[sender]);
    EXPECT_TRUE(Dropped(waiting)) << "waited 30 s for a login";
    EXPECT_FALSE(Dropped(guesser)) << "connected 40 ms ago, two failures of five";
    HConnection late = Connect(5);
    Feed(late, RelayPacket(16, 0, PH_TYPE_REGISTER));
    EXPECT_EQ("", m_pNet->sent[late]);
    EXPECT_EQ(1, Lines("CProxyServer: Registration refused"));
    Feed(sender, RelayPacket(100, readerUid));
    EXPECT_EQ(12345, m_pNet->lastSoftCap);
    EXPECT_EQ(77, m_pNet->lastGraceMs);
    Feed(guesser, guess);
    EXPECT_TRUE(Dropped(guesser)) << "its third failure";
    EXPECT_EQ(2, m_pNet->stats.clientsLoggedIn.load());
}

// Keys held keep the expiry they were deposited with; keys deposited after
// a reload take its lifetime, earlier or later than the old ones; a lowered
// MaxKeys refuses the next deposit that adds keys and keeps what is held.
TEST(ReloadKeys, NewLifetimeAndSizeApplyToDepositsFromThenOn) {
    const struct {
        int64_t before, after;  // lifetimes in ms (0: none)
        // At 9, 11 and 61 s after both deposits: whether the key deposited
        // before the reload, and the one after it, still serve.
        bool oldHeld[3], newHeld[3];
    } cases[] = {
        {60000, 10000, {true, true, false}, {true, false, false}},
        {10000, 60000, {true, false, false}, {true, true, false}},
        {0, 10000, {true, true, true}, {true, false, false}},
        {10000, 0, {true, false, false}, {true, true, true}},
    };
    const unsigned int atMs[3] = {9000, 11000, 61000};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.after));
        DWORD now = 1000;
        CProxyKeys keys(10, c.before, now);
        const ProxyKey_t old[] = {{1, 10, kProxyNoScope}}, fresh[] = {{2, 20, kProxyNoScope}};
        ASSERT_TRUE(keys.Deposit(old, 1, now, true));
        keys.SetLimits(10, c.after);
        ASSERT_TRUE(keys.Deposit(fresh, 1, now, true));
        for (int i = 0; i < 3; i++) {
            int key;
            int64_t scope;
            EXPECT_EQ(c.oldHeld[i], keys.Find(1, now + atMs[i], &key, &scope)) << atMs[i];
            EXPECT_EQ(c.newHeld[i], keys.Find(2, now + atMs[i], &key, &scope)) << atMs[i];
            keys.Expire(now + atMs[i]);
            EXPECT_EQ((c.oldHeld[i] ? 1u : 0u) + (c.newHeld[i] ? 1u : 0u), keys.Count()) << "swept at " << atMs[i];
        }
    }
    CProxyKeys keys(3, 0, 0);
    const ProxyKey_t three[] = {{1, 1, kProxyNoScope}, {2, 2, kProxyNoScope}, {3, 3, kProxyNoScope}};
    const ProxyKey_t one[] = {{4, 4, kProxyNoScope}}, again[] = {{1, 9, kProxyNoScope}};
    ASSERT_TRUE(keys.Deposit(three, 3, 0, true));
    keys.SetLimits(2, 0);
    EXPECT_EQ(3u, keys.Count());
    EXPECT_FALSE(keys.Deposit(one, 1, 0, true));
    EXPECT_TRUE(keys.Deposit(again, 1, 0, true)) << "an overwrite always fits";
    keys.SetLimits(5, 0);
    EXPECT_TRUE(keys.Deposit(one, 1, 0, true));
}

// The real relay of two shards, its clients relaying across the shards in
// both directions while the owning thread reconfigures it over and over
// (rates on and off, time-outs, caps, the key table): every packet arrives,
// in order, and nobody is disconnected.
TEST(ReloadRelay, ReconfiguringTwoShardsUnderTrafficDropsNobody) {
    g_INI.RemoveAll();
    g_INI["ProxyServer"]["Port"] = "0";
    g_INI["ProxyServer"]["Address"] = "127.0.0.1";
    CProxyServer relay(nullptr);
    relay.SetThreads(2);
    ASSERT_TRUE(relay.Start());
    const int kPairs = 4, kPackets = 300;
    std::vector<std::unique_ptr<CRelayClient>> clients;
    std::vector<int> uids;
    for (int i = 0; i < 2 * kPairs; i++) {
        clients.emplace_back(new CRelayClient());
        ASSERT_TRUE(clients.back()->Connect("127.0.0.1", relay.GetPort(), 5000));
        uids.push_back(clients.back()->Register(5000));
        ASSERT_NE(0, uids.back());
    }
    std::atomic<int> failures{0};
    std::vector<int> received(static_cast<size_t>(2 * kPairs), 0);
    std::vector<std::thread> peers;
    // Each sends its nth packet to its partner, then reads the partner's nth.
    for (int i = 0; i < 2 * kPairs; i++) {
        peers.emplace_back([&, i] {
            CRelayClient& self = *clients[static_cast<size_t>(i)];
            int partner = uids[static_cast<size_t>(i ^ 1)];
            CBuffer packet;
            for (int n = 0; n < kPackets; n++) {
                std::string body = std::to_string(n) + std::string(static_cast<size_t>(100 + n * 7 % 900), 'r');
                if (!self.SendPacket(partner, PH_TYPE_DATA, body.data(), static_cast<int>(body.size())) ||
                    !self.ReadPacket(packet, 20000)) {
                    failures++;
                    return;
                }
                std::string got(static_cast<char*>(packet.Data()) + 12, static_cast<size_t>(packet.Length() - 12));
                if (atoi(got.c_str()) != n || RelayHeaderOf(packet.Data()).uid != partner) failures++;
                received[static_cast<size_t>(i)]++;
            }
        });
    }
    for (int round = 0; round < 60; round++) {
        ProxyLimits_t limits;
        limits.maxClientRate = round % 3 == 1 ? 200000 : 0;
        limits.maxClientBurst = round % 2 ? 50000 : 0;
        limits.idleTimeoutMs = round % 2 ? 600000 : 0;
        limits.maxClientsPerAddress = round % 2 ? 64 : 0;
        limits.maxKeys = 100 + round;
        limits.keyLifetimeMs = (round % 4) * 1000;
        relay.Reconfigure(limits, round * 1000);
        relay.SetKey(100000 + round, round);
        OS_Sleep(5);
    }
    ProxyLimits_t open;
    relay.Reconfigure(open, 0);
    for (auto& t : peers) t.join();
    EXPECT_EQ(0, failures.load());
    for (int i = 0; i < 2 * kPairs; i++) EXPECT_EQ(kPackets, received[static_cast<size_t>(i)]) << i;
    EXPECT_EQ(2 * kPairs, relay.GetStats().clientsLoggedIn.load());
    EXPECT_EQ(0u, relay.GetStats().condemned[RELAY_CONDEMN_IDLE_TIMEOUT].load());
    g_INI.RemoveAll();
}
