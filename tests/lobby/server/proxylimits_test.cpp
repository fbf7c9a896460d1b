// The relay's limits and figures: login and packet time-outs in virtual
// time, the per-address cap, the memory budget and the counters, through a
// transport that keeps what it is sent queued; then the real relay.
#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/src/cbase.h"
#include "common/src/iniparser.h"
#include "lobby/common/relayclient.h"
#include "lobby/server/proxycore.h"
#include "lobby/server/proxyserver.h"
#include "tests/support/waitfor.h"
#include "tests/support/relaypackets.h"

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

HConnection Handle(int i) { return reinterpret_cast<HConnection>(static_cast<uintptr_t>(0x1000 + i * 16)); }

// Every byte sent stays queued (and counted) until Drop or Drain; pauses
// are recorded as the state they leave.
class CQueueingTransport : public IProxyTransport {
public:
    int64_t Send(HConnection h, const void* data, int length, int, int, int, uintptr_t) override {
        sent[h].append(static_cast<const char*>(data), static_cast<size_t>(length));
        queued[h] += length;
        stats.Add(stats.bufferedBytes, length);
        return queued[h];
    }
    void Drop(HConnection h) override {
        dropped[h]++;
        Drain(h);
    }
    void Pause(HConnection h, bool on) override {
        EXPECT_NE(paused[h], on) << "the transport hears only of changes";
        paused[h] = on;
    }
    ProxyQueueState_t QueueState(HConnection h) override {
        ProxyQueueState_t state;
        state.queued = queued[h];
        state.stalledMs = queued[h] ? stalledMs[h] : 0;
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
    std::map<HConnection, unsigned int> stalledMs;
};

class Limits : public ::testing::Test {
protected:
    void SetUp() override {
        g_Log.clear();
        Log_SetCallback(Capture);
        m_hLock = OS_MutexCreate(MT_BINARY);
    }
    void TearDown() override {
        delete m_pCore;
        OS_MutexDestroy(m_hLock);
        Log_SetCallback(nullptr);
    }
    void Build(const ProxyLimits_t& limits) {
        delete m_pCore;
        m_pNet.reset(new CQueueingTransport());
        m_pCore = new CProxyCore(m_pNet.get(), m_hLock, &m_pNet->stats, limits);
    }
    HConnection Connect(int i, const char* address = "10.0.0.1") {
        m_pCore->ClientConnect(Handle(i), address, ("client " + std::to_string(i)).c_str());
        return Handle(i);
    }
    void Feed(HConnection h, std::string bytes) { m_pCore->ClientData(h, &bytes[0], static_cast<int>(bytes.size())); }
    int Register(HConnection h) {
        Feed(h, RelayPacket(16, 0, PH_TYPE_REGISTER));
        int uid;
        memcpy(&uid, &m_pNet->sent[h][m_pNet->sent[h].size() - 12], 4);
        return uid;
    }
    bool Dropped(HConnection h) { return m_pNet->dropped[h] > 0; }
    uint64_t Condemned(int cause) { return m_pNet->stats.condemned[cause].load(); }
    std::unique_ptr<CQueueingTransport> m_pNet;
    HMutex m_hLock = nullptr;
    CProxyCore* m_pCore = nullptr;
};

}  // namespace

// The clock starts at connect; login stops it, an echo does not.
TEST_F(Limits, LoginTimeoutDropsOnlyConnectionsStillLoggedOut) {
    const struct {
        int timeoutMs, advanceMs;
        bool dropped;
    } cases[] = {{60000, 59000, false}, {60000, 60000, true}, {1000, 1000, true}, {0, 3600000, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.timeoutMs + c.advanceMs);
        ProxyLimits_t limits;
        limits.loginTimeoutMs = c.timeoutMs;
        Build(limits);
        HConnection idle = Connect(1), echoer = Connect(2), member = Connect(3);
        Register(member);
        Feed(echoer, RelayPacket(16, 0, PH_TYPE_ECHO));
        OS_TestAdvanceTickCount(c.advanceMs);
        m_pCore->Tick();
        EXPECT_EQ(c.dropped, Dropped(idle));
        EXPECT_EQ(c.dropped, Dropped(echoer));
        EXPECT_FALSE(Dropped(member));
        EXPECT_EQ(c.dropped ? 1 : 0, Lines("Login timeout, disconnecting client 1 after"));
        EXPECT_EQ(c.dropped ? 2u : 0u, Condemned(RELAY_CONDEMN_LOGIN_TIMEOUT));
        EXPECT_EQ(RelayPacket(16, 0, PH_TYPE_ECHO), m_pNet->sent[echoer]);
        m_pCore->Tick();  // condemned clients are not timed out twice
        EXPECT_EQ(c.dropped ? 2u : 0u, Condemned(RELAY_CONDEMN_LOGIN_TIMEOUT));
        g_Log.clear();
    }
}

// Only a packet that stays incomplete for the whole time-out condemns: a
// packet completing starts the clock again for the next one, more bytes of
// the same packet do not.
TEST_F(Limits, PacketTimeoutCondemnsOnlyAPacketThatStaysIncomplete) {
    const std::string whole = RelayPacket(40, 0, PH_TYPE_ECHO);
    const struct {
        const char* name;
        std::string first, second;  // sent at 0 s and at 50 s
        bool dropped;               // at 70 s
    } cases[] = {
        {"stays incomplete", whole.substr(0, 5), "", true},
        {"trickles on", whole.substr(0, 5), whole.substr(5, 10), true},
        {"completes, next begins", whole.substr(0, 30), whole.substr(30) + whole.substr(0, 7), false},
        {"completes", whole.substr(0, 30), whole.substr(30), false},
    };
    ProxyLimits_t limits;
    limits.loginTimeoutMs = 0;
    Build(limits);
    int next = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        HConnection h = Connect(next++);
        Feed(h, c.first);
        OS_TestAdvanceTickCount(50000);
        m_pCore->Tick();
        if (!c.second.empty()) Feed(h, c.second);
        OS_TestAdvanceTickCount(20000);
        m_pCore->Tick();
        EXPECT_EQ(c.dropped, Dropped(h));
        EXPECT_EQ(c.dropped ? 1 : 0, Lines("Packet timeout, disconnecting " + std::string("client ") +
                                           std::to_string(next - 1)));
        m_pCore->ClientDisconnect(h);
    }
    EXPECT_EQ(2u, Condemned(RELAY_CONDEMN_PACKET_TIMEOUT));
}

TEST_F(Limits, ConnectionsPastTheCapPerAddressAreRefusedWithOneLinePerBurst) {
    ProxyLimits_t limits;
    limits.maxClientsPerAddress = 2;
    Build(limits);
    const char* const line = "Refusing connections from 10.0.0.1 beyond MaxClientsPerAddress 2";
    HConnection a = Connect(1), b = Connect(2);
    for (int i = 3; i < 10; i++) EXPECT_TRUE(Dropped(Connect(i))) << i;
    EXPECT_FALSE(Dropped(Connect(10, "10.0.0.2")));
    EXPECT_FALSE(Dropped(Connect(11, "")));  // no address: never capped
    EXPECT_FALSE(Dropped(a) || Dropped(b));
    EXPECT_EQ(1, Lines(line));
    OS_TestAdvanceTickCount(kProxyRefusalBurstMs);
    EXPECT_TRUE(Dropped(Connect(12)));
    EXPECT_EQ(2, Lines(line));  // a new burst
    m_pCore->ClientDisconnect(Handle(5));  // a refused one frees no place
    EXPECT_TRUE(Dropped(Connect(13)));
    m_pCore->ClientDisconnect(a);
    EXPECT_FALSE(Dropped(Connect(14)));
    EXPECT_EQ(9u, m_pNet->stats.refusedPerAddress.load());
    EXPECT_EQ(2, Lines(line));
}

// Over the budget, bytes that stay (they join a queue already holding data,
// or an incomplete packet) pause the client they came from; nobody is
// dropped for it, and everyone goes on once memory has been freed.
TEST_F(Limits, MemoryBudgetPausesWhoseBytesStayAndDropsNobody) {
    ProxyLimits_t limits;
    limits.maxMemory = 10000;
    Build(limits);
    HConnection reader = Connect(1), sender = Connect(2), other = Connect(3), fresh = Connect(4), hoarder = Connect(5);
    int uidReader = Register(reader), uidFresh = Register(fresh);
    Register(sender);
    Register(other);
    for (HConnection h : {reader, sender, other, fresh}) m_pNet->Drain(h);  // the replies went out
    Feed(sender, RelayPacket(3000, uidReader, 1));
    Feed(sender, RelayPacket(3000, uidReader, 1));  // stays queued, but within the budget
    EXPECT_FALSE(m_pNet->paused[sender]);
    Feed(sender, RelayPacket(5000, uidReader, 1));  // over the budget, behind waiting data
    EXPECT_TRUE(m_pNet->paused[sender]);
    Feed(other, RelayPacket(500, uidFresh, 1));     // into an empty queue: passes through, not paused
    EXPECT_FALSE(m_pNet->paused[other]);
    Feed(hoarder, RelayPacket(9000, 0, PH_TYPE_ECHO).substr(0, 100));  // incomplete input over the budget
    EXPECT_TRUE(m_pNet->paused[hoarder]);
    EXPECT_EQ(2, m_pNet->stats.connectionsPaused.load());
    m_pCore->Tick();
    EXPECT_TRUE(m_pNet->paused[sender] && m_pNet->paused[hoarder]);  // still over
    m_pNet->Drain(reader);
    m_pCore->Tick();
    for (HConnection h : {reader, sender, other, fresh, hoarder}) {
        EXPECT_FALSE(m_pNet->paused[h]);
        EXPECT_FALSE(Dropped(h));
    }
    EXPECT_EQ(0, m_pNet->stats.connectionsPaused.load());
    EXPECT_EQ(2u, m_pNet->stats.pauses[RELAY_PAUSE_MEMORY].load());
    EXPECT_EQ(0u, Condemned(RELAY_CONDEMN_MEMORY_BUDGET));
    EXPECT_EQ(11000u, m_pNet->sent[reader].size() - 16);  // every byte delivered, after the reply
}

// A token bucket per client: the block that overdraws it is still relayed,
// the client is paused until the time passed has paid for it, and never
// dropped. Without a rate nothing is ever paused.
TEST_F(Limits, RateBeyondTheBucketPausesTheClientUntilTheTimeHasPaidForIt) {
    const struct {
        int64_t rate, burst;
        int sizes[3];         // data packets sent back to back
        bool paused;          // after them
        unsigned int waitMs;  // until the tick resumes it
    } cases[] = {
        {1000, 0, {500, 400, 0}, false, 0},        // within the default burst (one second's worth)
        {1000, 0, {700, 700, 0}, true, 400},       // 416 over: paid after 416 ms
        {1000, 5000, {4000, 900, 500}, true, 400}, // a bigger burst, then 400 over
        {0, 0, {1000000, 1000000, 1000000}, false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate * 100 + c.burst);
        ProxyLimits_t limits;
        limits.maxClientRate = c.rate;
        limits.maxClientBurst = c.burst;
        Build(limits);
        HConnection sender = Connect(1), reader = Connect(2);
        int uid = Register(reader);
        Register(sender);  // 16 bytes of the bucket
        size_t sent = 0;
        for (int size : c.sizes) {
            if (size == 0) continue;
            Feed(sender, RelayPacket(size, uid, 1));
            sent += static_cast<size_t>(size);
        }
        EXPECT_EQ(sent + 16, m_pNet->sent[reader].size()) << "relayed, not dropped";
        EXPECT_EQ(c.paused, m_pNet->paused[sender]);
        if (!c.paused) continue;
        OS_TestAdvanceTickCount(c.waitMs);
        m_pCore->Tick();
        EXPECT_TRUE(m_pNet->paused[sender]) << "not paid yet";
        OS_TestAdvanceTickCount(40);
        m_pCore->Tick();
        EXPECT_FALSE(m_pNet->paused[sender]);
        EXPECT_EQ(1u, m_pNet->stats.pauses[RELAY_PAUSE_RATE].load());
        EXPECT_FALSE(Dropped(sender));
    }
}

// Ticks more frequent than one byte's worth of time still add up: the time
// not yet turned into bytes is kept, whatever the rate.
TEST_F(Limits, SlowRateIsPaidByManyShortTicks) {
    ProxyLimits_t limits;
    limits.maxClientRate = 20;  // half a byte per 40 ms tick
    Build(limits);
    HConnection sender = Connect(1);
    Register(sender);
    Feed(sender, RelayPacket(100, 0, PH_TYPE_ECHO));  // 96 bytes over its bucket of 20
    ASSERT_TRUE(m_pNet->paused[sender]);
    int ticks = 0;
    for (; ticks < 1000 && m_pNet->paused[sender]; ticks++) {
        OS_TestAdvanceTickCount(40);
        m_pCore->Tick();
    }
    EXPECT_NEAR(96 * 1000 / 20 / 40, ticks, 2);  // 4.8 s, as the rate says
}

// Closed registration gets no reply (one line a second); failed
// authentications are counted by cause and the MaxAuthFailures-th ends the
// connection, so a key cannot be searched for on one connection.
TEST_F(Limits, ClosedRegistrationAndRepeatedAuthFailuresAreRefused) {
    ProxyLimits_t limits;
    limits.registration = false;
    limits.maxAuthFailures = 3;
    Build(limits);
    m_pCore->SetKey(7, 70);
    HConnection asker = Connect(1), guesser = Connect(2), clumsy = Connect(3);
    for (int i = 0; i < 3; i++) Feed(asker, RelayPacket(16, 0, PH_TYPE_REGISTER));
    EXPECT_EQ("", m_pNet->sent[asker]);
    EXPECT_EQ(1, Lines("CProxyServer: Registration refused"));
    ProxyAuth_t wrong = {{16, 7, PH_TYPE_AUTH}, 71}, right = {{16, 7, PH_TYPE_AUTH}, 70};
    const std::string guess(reinterpret_cast<char*>(&wrong), 16), key(reinterpret_cast<char*>(&right), 16);
    Feed(guesser, guess + guess);
    EXPECT_FALSE(Dropped(guesser));
    Feed(guesser, guess + key);  // the third failure ends it before the right key is read
    EXPECT_TRUE(Dropped(guesser));
    EXPECT_EQ(1, Lines("CProxyServer: 3 failed authentications, disconnecting client 2"));
    Feed(clumsy, RelayPacket(20, 7, PH_TYPE_AUTH) + guess + key);  // two failures, then in
    EXPECT_FALSE(Dropped(clumsy));
    ProxyAuth_t welcome = {{16, 0, PH_TYPE_AUTH}, 0};
    EXPECT_EQ(std::string(reinterpret_cast<char*>(&welcome), 16), m_pNet->sent[clumsy]);
    const RelayStats_t& s = m_pNet->stats;
    EXPECT_EQ(3u, s.loginsRefused[RELAY_REFUSED_REGISTRATION_CLOSED].load());
    EXPECT_EQ(4u, s.loginsRefused[RELAY_REFUSED_BAD_KEY].load());
    EXPECT_EQ(1u, s.loginsRefused[RELAY_REFUSED_MALFORMED].load());
    EXPECT_EQ(1u, Condemned(RELAY_CONDEMN_AUTH_FAILURES));
    EXPECT_EQ(1, m_pNet->stats.clientsLoggedIn.load());
}

// Logged-in clients silent for IdleTimeout go; an echo keeps one alive, a
// client not yet logged in is the login time-out's, a paused one is ours.
TEST_F(Limits, IdleTimeoutDropsOnlySilentLoggedInClients) {
    ProxyLimits_t limits;
    limits.idleTimeoutMs = 600000;
    limits.loginTimeoutMs = 0;
    limits.maxClientRate = 1;
    Build(limits);
    HConnection silent = Connect(1), chatty = Connect(2), outside = Connect(3), paused = Connect(4);
    Register(silent);
    Register(chatty);
    Register(paused);
    Feed(paused, RelayPacket(1000, 0, PH_TYPE_ECHO));  // over its rate for about 1000 s
    OS_TestAdvanceTickCount(500000);
    Feed(chatty, RelayPacket(16, 0, PH_TYPE_ECHO));
    OS_TestAdvanceTickCount(100000);
    m_pCore->Tick();
    EXPECT_TRUE(m_pNet->paused[paused]);
    EXPECT_TRUE(Dropped(silent));
    EXPECT_FALSE(Dropped(chatty) || Dropped(outside));
    EXPECT_EQ(1, Lines("CProxyServer: Idle timeout, disconnecting client 1 after 600 s"));
    EXPECT_EQ(1u, Condemned(RELAY_CONDEMN_IDLE_TIMEOUT));
    OS_TestAdvanceTickCount(600000);
    m_pCore->Tick();
    EXPECT_TRUE(Dropped(chatty));
}

// Clients logged in with a scoped key exchange data only within their
// scope; unscoped keys and registration keep to each other as before. Other
// scopes are counted apart from unknown ids, in a run and alone.
TEST_F(Limits, DataStaysWithinTheScopeOfTheKey) {
    Build(ProxyLimits_t());
    struct Client_t {
        int uid, scope;  // scope -1: an unscoped key; 0 uid: registered
    } clients[] = {{101, 1}, {102, 1}, {201, 2}, {301, -1}, {0, -1}};
    HConnection h[5];
    int uids[5];
    for (int i = 0; i < 5; i++) {
        h[i] = Connect(i + 1);
        if (clients[i].uid == 0) {
            uids[i] = Register(h[i]);
            continue;
        }
        if (clients[i].scope >= 0) {
            m_pCore->SetKey(clients[i].uid, 7, clients[i].scope);
        } else {
            m_pCore->SetKey(clients[i].uid, 7);
        }
        ProxyAuth_t auth = {{16, clients[i].uid, PH_TYPE_AUTH}, 7};
        Feed(h[i], std::string(reinterpret_cast<char*>(&auth), 16));
        uids[i] = clients[i].uid;
    }
    const struct {
        int from, to;
        bool delivered;
    } cases[] = {{0, 1, true}, {1, 0, true}, {0, 2, false}, {2, 0, false}, {0, 3, false},
                 {3, 0, false}, {3, 4, true}, {4, 3, true}, {4, 1, false}};
    int dropped = 0;
    for (const auto& c : cases) {
        size_t before = m_pNet->sent[h[c.to]].size();
        Feed(h[c.from], RelayPacket(20, uids[c.to], 1) + RelayPacket(20, uids[c.to], 1));  // a run of two
        EXPECT_EQ(c.delivered ? before + 40 : before, m_pNet->sent[h[c.to]].size()) << c.from << "->" << c.to;
        dropped += c.delivered ? 0 : 2;
    }
    m_pCore->Tick();
    EXPECT_EQ(static_cast<uint64_t>(dropped), m_pNet->stats.dropped[RELAY_DROP_OTHER_SCOPE].load());
    EXPECT_EQ(0u, m_pNet->stats.dropped[RELAY_DROP_UNKNOWN_DESTINATION].load());
}

// A lobby's keys: a batch past MaxKeys stores nothing, a key serves logins
// (reconnects too) until its lifetime ends at a tick, the gauge follows.
TEST_F(Limits, DepositedKeysServeLoginsWithinTheirLifetimeAndTheCap) {
    ProxyLimits_t limits;
    limits.maxKeys = 3;
    limits.keyLifetimeMs = 60000;
    Build(limits);
    const ProxyKey_t batch[] = {{1, 10, 5}, {2, 20, 5}};
    ASSERT_TRUE(m_pCore->DepositKeys(batch, 2));
    const ProxyKey_t past[] = {{3, 30, 5}, {4, 40, 5}};
    EXPECT_FALSE(m_pCore->DepositKeys(past, 2));
    EXPECT_EQ(2, m_pNet->stats.keys.load());
    EXPECT_EQ(2u, m_pNet->stats.keyDeposits.load());
    int connection = 0;
    auto login = [&](int uid, int key) {
        HConnection h = Connect(++connection);
        ProxyAuth_t auth = {{16, uid, PH_TYPE_AUTH}, key};
        Feed(h, std::string(reinterpret_cast<char*>(&auth), 16));
        return m_pNet->sent[h] == std::string("\x10\0\0\0\0\0\0\0\x02\0\0\0\0\0\0\0", 16);
    };
    EXPECT_TRUE(login(1, 10));
    EXPECT_TRUE(login(1, 10)) << "a reconnect with the same key";
    EXPECT_FALSE(login(3, 30));
    EXPECT_TRUE(m_pCore->RemoveKey(2));
    EXPECT_FALSE(m_pCore->RemoveKey(2));
    EXPECT_FALSE(login(2, 20));
    OS_TestAdvanceTickCount(60000);
    EXPECT_FALSE(login(1, 10)) << "expired before the tick swept it";
    m_pCore->Tick();
    EXPECT_EQ(0, m_pNet->stats.keys.load());
}

// The tick looks at every destination that had data waiting: one whose
// socket takes nothing, or whose queue stays above MaxQueue, for the grace
// goes, whether or not more data comes for it; a paused client that goes
// leaves the gauge.
TEST_F(Limits, TickDropsDestinationsWhoseQueueMakesNoProgress) {
    const struct {
        unsigned int stalledMs;
        bool dropped;
    } cases[] = {{1999, false}, {2000, true}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stalledMs);
        ProxyLimits_t limits;
        limits.maxClientRate = 100;
        Build(limits);
        HConnection sender = Connect(1), dest = Connect(2);
        int uid = Register(dest);
        Register(sender);
        Feed(sender, RelayPacket(200, uid, 1));  // over its rate: paused
        ASSERT_TRUE(m_pNet->paused[sender]);
        m_pNet->stalledMs[dest] = c.stalledMs;
        m_pCore->Tick();
        EXPECT_EQ(c.dropped, Dropped(dest));
        EXPECT_EQ(c.dropped ? 1 : 0, Lines("CProxyServer: Send queue overflow for " + std::to_string(uid)));
        EXPECT_EQ(c.dropped ? 1u : 0u, Condemned(RELAY_CONDEMN_NO_PROGRESS));
        EXPECT_FALSE(Dropped(sender));
        m_pCore->ClientDisconnect(sender);
        EXPECT_EQ(0, m_pNet->stats.connectionsPaused.load());
        g_Log.clear();
    }
}

// An incomplete packet's block is counted whole while it waits and given
// back once the packet completes: an idle client holds no input memory.
TEST_F(Limits, InputBlockIsCountedWholeAndFreedOnceEmpty) {
    Build(ProxyLimits_t());
    HConnection d = Connect(1);
    const std::string echo = RelayPacket(100, 0, PH_TYPE_ECHO);
    Feed(d, echo.substr(0, 10));
    EXPECT_EQ(20, m_pNet->stats.bufferedBytes.load()) << "10 bytes in a block of 20";
    Feed(d, echo.substr(10, 50));
    EXPECT_EQ(100, m_pNet->stats.bufferedBytes.load()) << "60 bytes in a block of twice the 50 appended";
    Feed(d, echo.substr(60));
    EXPECT_EQ(m_pNet->queued[d], m_pNet->stats.bufferedBytes.load()) << "only the echo's queue";
}

TEST_F(Limits, FiguresMatchTheTraffic) {
    Build(ProxyLimits_t());
    m_pCore->SetKey(500, 42);
    HConnection a = Connect(1), b = Connect(2), c = Connect(3), d = Connect(4), e = Connect(5);
    ProxyAuth_t right = {{16, 500, PH_TYPE_AUTH}, 42}, wrong = {{16, 500, PH_TYPE_AUTH}, 41};
    Feed(b, std::string(reinterpret_cast<char*>(&wrong), 16));
    Feed(b, RelayPacket(20, 500, PH_TYPE_AUTH));  // malformed
    Feed(b, std::string(reinterpret_cast<char*>(&right), 16));
    Register(a);
    Feed(c, RelayPacket(12, 500, 1));  // not logged in
    Feed(a, RelayPacket(100, 500, 1) + RelayPacket(50, 500, 1) + RelayPacket(30, 999, 1) + RelayPacket(16, 0, PH_TYPE_ECHO) +
                RelayPacket(20, 500, 1) + RelayPacket(7, 0, 0));  // the last: a bad size
    Feed(d, RelayPacket(100, 0, PH_TYPE_ECHO).substr(0, 10));
    std::string huge = RelayPacket(12, 0, 1);
    const int hugeSize = 2000000;
    memcpy(&huge[0], &hugeSize, 4);
    Feed(e, huge + std::string(100, 'y'));  // a size beyond any packet is waited for
    Feed(e, std::string(kProxyMaxInput - 100, 'z'));          // until the input passes 1 MiB
    const RelayStats_t& s = m_pNet->stats;
    EXPECT_EQ(0u, s.packetsRelayed.load());  // published by the tick
    m_pCore->Tick();
    const struct {
        const char* name;
        int64_t got, want;
    } figures[] = {
        {"connections open", s.connectionsOpen, 5},
        {"logged in", s.clientsLoggedIn, 1},  // a was condemned
        {"registrations", static_cast<int64_t>(s.registrations), 1},
        {"authentications", static_cast<int64_t>(s.authentications), 1},
        {"failures", static_cast<int64_t>(s.authenticationFailures), 2},
        {"packets relayed", static_cast<int64_t>(s.packetsRelayed), 3},
        {"bytes relayed", static_cast<int64_t>(s.bytesRelayed), 170},
        {"echoes", static_cast<int64_t>(s.echoes), 1},
        {"unknown destination", static_cast<int64_t>(s.dropped[RELAY_DROP_UNKNOWN_DESTINATION]), 1},
        {"not logged in", static_cast<int64_t>(s.dropped[RELAY_DROP_NOT_LOGGED_IN]), 1},
        {"bad header size", static_cast<int64_t>(s.condemned[RELAY_CONDEMN_BAD_HEADER_SIZE]), 1},
        {"buffer overflow", static_cast<int64_t>(s.condemned[RELAY_CONDEMN_BUFFER_OVERFLOW]), 1},
        // the block of d's 10 bytes of input (twice what its first write
        // asked for), plus what the transport holds queued
        {"buffered", s.bufferedBytes, 20 + m_pNet->queued[a] + m_pNet->queued[b]},
    };
    for (const auto& f : figures) EXPECT_EQ(f.want, f.got) << f.name;
    for (int i = 1; i <= 5; i++) m_pCore->ClientDisconnect(Handle(i));
    EXPECT_EQ(0, s.connectionsOpen.load());
    EXPECT_EQ(0, s.clientsLoggedIn.load());
    EXPECT_EQ(m_pNet->queued[a] + m_pNet->queued[b], s.bufferedBytes.load());  // only queues are left
}

// "MaxClientRate" and "MaxClientBurst" of "ProxyServer": numbers within
// range are taken, anything else keeps the default (no limit); a bucket that
// reaches the queue's hard bound is allowed but warned about.
// "MaxConnections" stays within what the open files leave the relay (its
// budget); absent or unusable, the budget is the cap; no budget, 4096.
TEST_F(Limits, MaxConnectionsStaysWithinTheDescriptorBudget) {
    const struct {
        int budget;  // 0: none stated
        const char* value;
        int want;
        bool warned;
        const char* threads;
    } cases[] = {{0, "", 4096, false, "1"},    {300, "", 300, false, "1"},  {300, " 50 ", 50, false, "1"},
                 {300, "5000", 300, true, "1"}, {300, "1", 300, false, "1"}, {300, "x", 300, false, "1"},
                 // Each thread beyond the first holds four descriptors of its own.
                 {304, "", 300, false, "2"},    {0, "", 4088, false, "3"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.value) + " threads " + c.threads);
        g_INI.RemoveAll();
        g_INI["ProxyServer"]["Port"] = "0";
        g_INI["ProxyServer"]["Address"] = "127.0.0.1";
        g_INI["ProxyServer"]["MaxConnections"] = c.value;
        g_INI["ProxyServer"]["Threads"] = c.threads;
        {
            CProxyServer relay(nullptr);
            if (c.budget) relay.SetConnectionBudget(c.budget);
            ASSERT_TRUE(relay.Start());
            EXPECT_EQ(c.want, relay.GetStats().maxConnections.load());
        }
        EXPECT_EQ(1, Lines("Proxy Server MaxConnections= " + std::to_string(c.want) + "\n"));
        EXPECT_EQ(c.warned ? 1 : 0, Lines("Warning: ProxyServer MaxConnections 5000 is above the 300 connections the "
                                          "open files limit allows; using 300"));
        g_Log.clear();
    }
    g_INI.RemoveAll();
}

TEST_F(Limits, RateAndLoginBoundsComeFromTheConfiguration) {
    const struct {
        const char *rate, *burst;
        int64_t wantRate, wantBurst;
        bool warned;
    } cases[] = {
        {"1048576", "", 1048576, 0, false}, {" 65536 ", "4096", 65536, 4096, false},
        {"abc", "5", 0, 5, false},          {"-5", "", 0, 0, false},
        {"1099511627777", "", 0, 0, false}, {"20000000", "", 20000000, 0, true},
        {"1000", "16777216", 1000, 16777216, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.rate);
        g_INI.RemoveAll();
        g_INI["ProxyServer"]["MaxClientRate"] = c.rate;
        g_INI["ProxyServer"]["MaxClientBurst"] = c.burst;
        ProxyLimits_t limits = CProxyServer::ConfiguredLimits();
        EXPECT_EQ(c.wantRate, limits.maxClientRate);
        EXPECT_EQ(c.wantBurst, limits.maxClientBurst);
        EXPECT_EQ(c.warned ? 1 : 0, Lines("reaches 4 times MaxQueue: one client's burst can get another disconnected"));
        g_Log.clear();
    }
    const struct {
        const char *registration, *failures, *idle, *maxKeys, *lifetime, *drain;
        bool open;
        int maxFailures, idleMs;
        int64_t wantKeys, lifetimeMs;
        int drainMs;
    } logins[] = {{"0", "0", "600", "10", "3600", "0", false, 0, 600000, 10, 3600000, 0},
                  {"1", "abc", "", "", "", "", true, 5, 0, kProxyDefaultMaxKeys, 0, 600000},
                  {"2", "12", "-1", "0", "-5", "30", true, 12, 0, kProxyDefaultMaxKeys, 0, 30000},
                  {"1", "", "", "", "2147483648", "", true, 5, 0, kProxyDefaultMaxKeys, 0, 600000}};
    for (const auto& c : logins) {
        g_INI.RemoveAll();
        g_INI["ProxyServer"]["Registration"] = c.registration;
        g_INI["ProxyServer"]["MaxAuthFailures"] = c.failures;
        g_INI["ProxyServer"]["IdleTimeout"] = c.idle;
        g_INI["ProxyServer"]["MaxKeys"] = c.maxKeys;
        g_INI["ProxyServer"]["KeyLifetime"] = c.lifetime;
        g_INI["ProxyServer"]["DrainTimeout"] = c.drain;
        ProxyLimits_t limits = CProxyServer::ConfiguredLimits();
        EXPECT_EQ(c.open, limits.registration) << c.registration;
        EXPECT_EQ(c.maxFailures, limits.maxAuthFailures) << c.failures;
        EXPECT_EQ(c.idleMs, limits.idleTimeoutMs) << c.idle;
        EXPECT_EQ(c.wantKeys, limits.maxKeys) << c.maxKeys;
        EXPECT_EQ(c.lifetimeMs, limits.keyLifetimeMs) << c.lifetime;
        EXPECT_EQ(c.drainMs, CProxyServer::ConfiguredDrainTimeout()) << c.drain;
    }
    g_INI.RemoveAll();
}

TEST(LimitsDeathTest, RatesOutOfRangeAreFatal) {
    HMutex hLock = OS_MutexCreate(MT_BINARY);
    CQueueingTransport net;
    for (int64_t rate : {int64_t(-1), kProxyMaxClientRate + 1}) {
        ProxyLimits_t limits;
        limits.maxClientRate = rate;
        EXPECT_DEATH(CProxyCore(&net, hLock, &net.stats, limits), "Debug assert failed") << rate;
    }
    OS_MutexDestroy(hLock);
}

// The real relay: its own thread ticks, the connection manager's queues
// count, and virtual time ends a logged-out client while echoes still work.
TEST(RelayInProcessLimits, LoginTimeoutInVirtualTimeWhileEchoesWork) {
    g_INI.RemoveAll();
    g_INI["ProxyServer"]["Port"] = "0";
    CProxyServer* pRelay = new CProxyServer(nullptr);
    ASSERT_TRUE(pRelay->Start());
    const RelayStats_t& s = pRelay->GetStats();
    EXPECT_TRUE(s.listening.load());
    CRelayClient idle, member;
    ASSERT_TRUE(idle.Connect("127.0.0.1", pRelay->GetPort(), 5000));
    ASSERT_TRUE(member.Connect("127.0.0.1", pRelay->GetPort(), 5000));
    EXPECT_GT(member.Register(5000), 0);
    // Announced, so that its login clock runs: with several relay threads
    // the idle one may be taken in after the member.
    ASSERT_TRUE(WaitFor([&] { return s.connectionsOpen.load() == 2; }, 5000));
    OS_TestAdvanceTickCount(59000);
    ASSERT_TRUE(idle.SendPacket(0, PH_TYPE_ECHO, "ping", 4));
    CBuffer reply;
    ASSERT_TRUE(idle.ReadPacket(reply, 5000));
    EXPECT_EQ(16, reply.Length());
    EXPECT_TRUE(WaitFor([&] { return s.echoes.load() == 1; }, 5000));
    OS_TestAdvanceTickCount(1000);
    EXPECT_TRUE(idle.WaitClosed(5000));
    EXPECT_TRUE(WaitFor([&] { return s.connectionsOpen.load() == 1; }, 5000));
    EXPECT_EQ(1u, s.condemned[RELAY_CONDEMN_LOGIN_TIMEOUT].load());
    EXPECT_EQ(1, s.clientsLoggedIn.load());
    ASSERT_TRUE(member.SendPacket(0, PH_TYPE_ECHO, "still", 5));
    ASSERT_TRUE(member.ReadPacket(reply, 5000));
    delete pRelay;
    g_INI.RemoveAll();
}
