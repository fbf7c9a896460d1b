// MaxTotalRate: the water level on its own, the relay's bucket, and the
// cores of one and two shards driven by simulated senders in virtual time:
// every 10 ms each sender that is not paused hands the relay what it has
// (at most one 16 KiB read), every 40 ms the shards tick.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/src/cbase.h"
#include "common/src/iniparser.h"
#include "lobby/common/relayclient.h"
#include "lobby/server/proxyserver.h"
#include "lobby/server/relayshared.h"
#include "lobby/server/totalrate.h"
#include "tests/support/relayharness.h"
#include "tests/support/relaypackets.h"

namespace {

CTotalRate::Demands_t Shard(std::vector<int64_t> sorted, int64_t limited) {
    CTotalRate::Demands_t d;
    int64_t sum = 0;
    for (int64_t v : sorted) d.sums.push_back(sum += v);
    d.sorted = sorted;
    d.limited = limited;
    return d;
}

}  // namespace

// The cap is 6400, so the shares fill 6300 of it (a 64th stays spare).
TEST(TotalRateLevel, WaterLevelIsTheMaxMinFairShare) {
    const struct {
        const char* name;
        std::vector<CTotalRate::Demands_t> shards;
        int64_t level;
        bool binding;
    } cases[] = {
        {"nobody", {Shard({}, 0)}, 6400, false},
        {"all below the cap", {Shard({100, 200, 6000}, 0)}, 6400, false},
        {"two held back share what the others leave", {Shard({100, 200}, 2)}, 3000, true},
        {"one below, one above the level", {Shard({100, 3200}, 1)}, 3100, true},
        {"satisfied ones wanting too much together", {Shard({4000, 4000}, 0)}, 3150, true},
        {"over two shards", {Shard({100}, 1), Shard({200}, 1)}, 3000, true},
        {"an empty shard changes nothing", {Shard({100, 200}, 2), Shard({}, 0)}, 3000, true},
        {"more held back than bytes: one byte each", {Shard({}, 10000)}, 1, true},
        {"one held back alone gets the whole room", {Shard({}, 1)}, 6300, true},
    };
    for (const auto& c : cases) {
        bool binding = !c.binding;
        EXPECT_EQ(c.level, CTotalRate::WaterLevel(6400, c.shards, &binding)) << c.name;
        EXPECT_EQ(c.binding, binding) << c.name;
    }
}

// Publish keeps each shard's latest figures; a demand above the cap counts
// as wanting the whole cap.
TEST(TotalRateLevel, PublishCombinesTheShardsLatestFigures) {
    CTotalRate total;
    total.SetShards(2);
    bool binding = false;
    std::vector<int64_t> demands = {200, 100};
    EXPECT_EQ(6400, total.Publish(0, 6400, &demands, 0, &binding));
    EXPECT_FALSE(binding);
    EXPECT_TRUE(demands.empty());
    demands = {};
    EXPECT_EQ(3000, total.Publish(1, 6400, &demands, 2, &binding));
    EXPECT_TRUE(binding);
    demands = {1000000};  // replaces shard 0's 100 and 200
    EXPECT_EQ(2100, total.Publish(0, 6400, &demands, 0, &binding));
}

// Half a second's worth at first and at most; refilled at the cap; a draw
// gets what is there.
TEST(TotalRateBucket, DrawsNeverTakeMoreThanTheCapAndHalfASecond) {
    CTotalRate total;
    DWORD t = 1000;
    EXPECT_EQ(501, total.Draw(1000, 10000, t));
    EXPECT_EQ(0, total.Draw(1000, 10, t));
    EXPECT_EQ(100, total.Draw(1000, 10000, t + 100));
    EXPECT_EQ(30, total.Draw(1000, 30, t + 200));
    EXPECT_EQ(70, total.Draw(1000, 10000, t + 200)) << "the rest of the 100 ms";
    EXPECT_EQ(0, total.Draw(1000, 10000, t + 190)) << "a shard's clock read before the last draw adds nothing";
    EXPECT_EQ(10, total.Draw(1000, 10000, t + 210));
    EXPECT_EQ(501, total.Draw(1000, 10000, t + 60000)) << "a long pause fills it, no more";
    // Slow rates add up over short draws: one byte each 250 ms at 4 B/s.
    int64_t got = 0;
    for (int i = 1; i <= 100; i++) got += total.Draw(4, 10, t + 60000 + i * 10);
    EXPECT_EQ(4, got);
}

namespace {

const int kCap = 1000000;
const int kStepMs = 10;
const int kRead = 16384;     // the most one read of a sender hands the relay
const int kNowhere = 12345;  // nobody holds it: the packets are counted, then dropped

struct Sender_t {
    int shard;
    int64_t demand;  // bytes per second; 0: as much as the relay takes
    HConnection h;
    int64_t backlog = 0;
    int64_t sent = 0;  // in the measured span
    bool paused = false;  // ever paused after the start of the measured span
};

class TotalRate : public ::testing::Test {
protected:
    void Build(int shards, int64_t cap) {
        m_Relays.clear();
        ProxyLimits_t limits;
        limits.maxTotalRate = cap;
        m_pShared.reset(new CRelayShared(m_hControl, limits.maxKeys, limits.keyLifetimeMs));
        m_pShared->SetShards(shards, limits.maxMemory);
        for (int i = 0; i < shards; i++) {
            m_Relays.emplace_back(new CHarnessRelay(limits, &m_Stats, m_pShared.get(), i));
            m_Relays.back()->m_bRecordSends = false;
        }
    }
    void Add(int shard, int64_t demand) {
        Sender_t s;
        s.shard = shard;
        s.demand = demand;
        s.h = CHarnessRelay::Handle(static_cast<int>(m_Senders.size()) + 1);
        CHarnessRelay& relay = *m_Relays[static_cast<size_t>(shard)];
        relay.ClientConnect(s.h);
        std::string reg = RelayPacket(16, 0, PH_TYPE_REGISTER);
        relay.ClientData(s.h, &reg[0], 16);
        m_Senders.push_back(s);
    }
    // Runs ms of virtual time; with measure, what each sends is counted and
    // its pauses noted.
    void Run(int ms, bool measure) {
        for (int t = 0; t < ms; t += kStepMs) {
            // The relay's clock keeps step with the simulated one: the real
            // time a step takes (longer under a sanitizer) is taken out of
            // the next advance, so every run sees the same intervals.
            m_Clock += kStepMs;
            int lag = static_cast<int>(m_Base + static_cast<DWORD>(m_Clock) - OS_GetTickCount());
            if (lag > 0) OS_TestAdvanceTickCount(static_cast<unsigned int>(lag));
            int64_t step = 0;
            for (Sender_t& s : m_Senders) {
                CHarnessRelay& relay = *m_Relays[static_cast<size_t>(s.shard)];
                s.backlog += s.demand == 0 ? kRead : s.demand * kStepMs / 1000;
                if (s.demand == 0 && s.backlog > kRead) s.backlog = kRead;
                if (relay.IsPaused(s.h)) {
                    s.paused |= measure;
                    continue;
                }
                int size = static_cast<int>(s.backlog < kRead ? s.backlog : kRead);
                if (size < 12) continue;
                std::string packet = RelayPacket(size, kNowhere);
                relay.ClientData(s.h, &packet[0], size);
                s.backlog -= size;
                step += size;
                if (measure) s.sent += size;
            }
            m_Steps.push_back(step);
            if (m_Clock % 40 == 0) {
                for (auto& relay : m_Relays) relay->Tick();
                for (auto& relay : m_Relays) relay->PassEnd();
            }
        }
    }
    // The most any 5 s of the run took.
    int64_t WorstFiveSeconds() const {
        const size_t span = 5000 / kStepMs;
        int64_t sum = 0, worst = 0;
        for (size_t i = 0; i < m_Steps.size(); i++) {
            sum += m_Steps[i];
            if (i >= span) sum -= m_Steps[i - span];
            worst = sum > worst ? sum : worst;
        }
        return worst;
    }
    uint64_t TotalPauses() const { return m_Stats.pauses[RELAY_PAUSE_TOTAL_RATE].load(); }
    bool Limited() const { return m_Stats.totalRateLimited.load(); }

    struct Control_t {
        Control_t() : h(OS_MutexCreate(MT_BINARY)) {}
        ~Control_t() { OS_MutexDestroy(h); }
        operator HMutex() const { return h; }
        HMutex h;
    } m_hControl;
    RelayStats_t m_Stats;
    std::unique_ptr<CRelayShared> m_pShared;
    std::vector<std::unique_ptr<CHarnessRelay>> m_Relays;
    std::vector<Sender_t> m_Senders;
    std::vector<int64_t> m_Steps;  // bytes taken in each step
    int m_Clock = 0;
    DWORD m_Base = OS_GetTickCount();  // the relay's clock at m_Clock 0
};

}  // namespace

// Two senders below their share and two that take whatever they get, on one
// shard and spread over two: the small ones keep their rate and are never
// paused, the two others divide the rest; over any 5 s the relay takes at
// most the cap plus one second's worth, and nearly all of it.
TEST_F(TotalRate, SendersGetTheirMaxMinFairShareOnOneShardAndOnTwo) {
    const struct {
        int shards;
        int placement[4];  // each sender's shard
    } cases[] = {{1, {0, 0, 0, 0}}, {2, {0, 1, 0, 1}}, {2, {0, 0, 1, 1}}};
    const int64_t demands[4] = {100000, 200000, 0, 0};
    // The greedy ones share what is left of the cap less its spare 64th.
    const int64_t greedy = (kCap - kCap / 64 - 300000) / 2;
    const int64_t want[4] = {100000, 200000, greedy, greedy};
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.shards << " shards, second sender on " << c.placement[1]);
        m_Senders.clear();
        m_Steps.clear();
        Build(c.shards, kCap);
        for (int i = 0; i < 4; i++) Add(c.placement[i], demands[i]);
        Run(3000, false);
        Run(10000, true);
        for (int i = 0; i < 4; i++) {
            EXPECT_NEAR(want[i], m_Senders[static_cast<size_t>(i)].sent / 10, want[i] / 10) << "sender " << i;
        }
        EXPECT_FALSE(m_Senders[0].paused || m_Senders[1].paused) << "a client below its share is not slowed";
        EXPECT_LE(WorstFiveSeconds(), 6 * static_cast<int64_t>(kCap));
        int64_t all = 0;
        for (const Sender_t& s : m_Senders) all += s.sent;
        EXPECT_GE(all, 9 * static_cast<int64_t>(kCap)) << "the cap is used, not wasted";
        EXPECT_TRUE(Limited());
        EXPECT_GT(TotalPauses(), 0u);
        // The greedy ones stop: the cap binds no more once an interval has seen it.
        m_Senders[2].demand = m_Senders[3].demand = 1000;
        Run(1000, false);
        EXPECT_FALSE(Limited());
        m_Stats.pauses[RELAY_PAUSE_TOTAL_RATE] = 0;
    }
}

// A newcomer that floods gets its share within a second, and the one who
// had the whole cap gives it up; in no 5 s does the total pass a second's
// worth over the cap, whatever the ramp.
TEST_F(TotalRate, ANewFlooderIsBroughtToAnEqualShareQuickly) {
    Build(2, kCap);
    Add(0, 0);
    Run(3000, false);
    int64_t lastSecond = 0;
    for (size_t i = m_Steps.size() - 1000 / kStepMs; i < m_Steps.size(); i++) lastSecond += m_Steps[i];
    EXPECT_NEAR(kCap, lastSecond, kCap / 10) << "alone, it has the cap";
    for (int i = 0; i < 9; i++) Add(1, 0);  // nine flooders arrive at once on the other shard
    Run(1000, false);
    // Ten seconds: at a tenth of the cap a 16 KiB read is a sixth of a
    // second's share, and who of nine takes the next one shifts by a read
    // or two with the order of their pauses.
    Run(10000, true);
    const int64_t share = (kCap - kCap / 64) / 10;
    for (size_t i = 0; i < m_Senders.size(); i++) {
        EXPECT_NEAR(share, m_Senders[i].sent / 10, share / 10) << "sender " << i;
    }
    EXPECT_LE(WorstFiveSeconds(), 6 * static_cast<int64_t>(kCap));
}

// Without a cap nothing changes: every sender gets all it offers, nobody is
// paused, the gauge stays 0.
TEST_F(TotalRate, NoCapChangesNothing) {
    Build(2, 0);
    Add(0, 0);
    Add(1, 0);
    Add(0, 100000);
    Run(2000, true);
    EXPECT_EQ(2 * 100 * kRead, m_Senders[0].sent);
    EXPECT_EQ(2 * 100 * kRead, m_Senders[1].sent);
    EXPECT_NEAR(200000, m_Senders[2].sent, 1000);
    EXPECT_EQ(0u, TotalPauses());
    EXPECT_EQ(0, m_Stats.connectionsPaused.load());
    EXPECT_FALSE(Limited());
}

// The relay's own threads: clients spread over two shards offer four times
// the cap in echoes; the shards draw from one bucket and publish to one
// share while the relay's thread ticks them. Everything comes back, in
// order, nobody is dropped, and the cap held them back. (How long it takes
// is not a bound here: a client resumed reads what its kernel holds in one
// block, and the cap is paid back after it.)
TEST(TotalRateThreads, TwoShardsShareTheCapAndLoseNothing) {
    g_INI.RemoveAll();
    g_INI["ProxyServer"]["Port"] = "0";
    g_INI["ProxyServer"]["Address"] = "127.0.0.1";
    g_INI["ProxyServer"]["MaxTotalRate"] = "100000";
    CProxyServer relay(nullptr);
    relay.SetThreads(2);
    ASSERT_TRUE(relay.Start());
    const int kClients = 4, kEchoes = 100, kSize = 1000, kStepMs = 50, kPerStep = 5;
    CRelayClient clients[kClients];
    for (CRelayClient& c : clients) ASSERT_TRUE(c.Connect("127.0.0.1", relay.GetPort(), 5000));
    int sent = 0, got[kClients] = {}, steps = 0;
    bool sawLimited = false;
    for (; steps < 600; steps++) {
        // Each step of virtual time pays for 5000 bytes; each client offers as much.
        for (int n = 0; n < kPerStep && sent < kEchoes; n++, sent++) {
            std::string echo = RelayPacket(kSize, 0, PH_TYPE_ECHO);
            memcpy(&echo[12], &sent, 4);
            for (CRelayClient& c : clients) ASSERT_TRUE(c.SendAll(echo.data(), kSize));
        }
        int done = 0;
        for (int i = 0; i < kClients; i++) {
            CBuffer packet;
            while (got[i] < kEchoes && clients[i].ReadPacket(packet, 1)) {
                int seq;
                memcpy(&seq, static_cast<const char*>(packet.Ptr()) + 12, 4);
                EXPECT_EQ(got[i], seq) << "client " << i;
                got[i]++;
            }
            done += got[i] == kEchoes;
        }
        sawLimited |= relay.GetStats().totalRateLimited.load();
        if (done == kClients) break;
        // Five times real time: the relay's thread ticks every 40 ms of it.
        OS_Sleep(10);
        OS_TestAdvanceTickCount(kStepMs);
    }
    for (int i = 0; i < kClients; i++) EXPECT_EQ(kEchoes, got[i]) << "client " << i;
    EXPECT_GT(relay.GetStats().pauses[RELAY_PAUSE_TOTAL_RATE].load(), 0u);
    EXPECT_TRUE(sawLimited);
    EXPECT_EQ(kClients, relay.GetClientCount());
    g_INI.RemoveAll();
}

// "MaxTotalRate" of "ProxyServer": a number within range is taken, anything
// else keeps the default (no cap).
TEST(TotalRateConfig, MaxTotalRateComesFromTheConfiguration) {
    const struct {
        const char* value;
        int64_t want;
    } cases[] = {{"1048576", 1048576}, {"0", 0}, {"", 0}, {"-5", 0}, {"fast", 0},
                 {"1099511627776", 1099511627776}, {"1099511627777", 0}};
    for (const auto& c : cases) {
        g_INI.RemoveAll();
        g_INI["ProxyServer"]["MaxTotalRate"] = c.value;
        EXPECT_EQ(c.want, CProxyServer::ConfiguredLimits().maxTotalRate) << c.value;
    }
    g_INI.RemoveAll();
}
