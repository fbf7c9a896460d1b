// The relay in process: the embedded setting over real sockets, and its
// packet rules through a recording transport.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/src/cbase.h"
#include "common/src/iniparser.h"
#include "lobby/common/relayclient.h"
#include "tests/support/process.h"
#include "tests/support/relayharness.h"
#include "tests/support/relaypackets.h"

namespace {

// Bound handed to every blocking client call in the socket tests below.
const int kWait = 5000;

// Every relay log line lands in g_Log through CaptureLog; the mutex lets a line logged from
// another thread, such as the pump thread of the socket tests, be appended while the test thread
// reads.
std::mutex g_LogMutex;
std::string g_Log;
// Each line is stored with a trailing newline, which LinesEqual relies on to split the log, and is
// echoed to stderr so a failing test shows what the relay said; the second argument is ignored.
void CaptureLog(const char* text, const char*) {
    std::lock_guard<std::mutex> guard(g_LogMutex);
    g_Log += text;
    g_Log += "\n";
    fprintf(stderr, "%s\n", text);
}
// Returns a copy taken under the lock, so callers search it without holding the mutex.
std::string Logged() {
    std::lock_guard<std::mutex> guard(g_LogMutex);
    return g_Log;
}
// Lets a looping test count only the lines its next case causes.
void ClearLog() {
    std::lock_guard<std::mutex> guard(g_LogMutex);
    g_Log.clear();
}
// How many logged lines are exactly line.
int LinesEqual(const std::string& line) {
    std::string log = Logged();
    int count = 0;
    // Walks the log line by line using the newlines CaptureLog appends, and counts only whole-line
    // matches: with a log of "x\nx (999 more)\n", LinesEqual("x") is 1, because the longer line
    // differs in length.
    for (size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        if (log.compare(at, end - at, line) == 0) count++;
    }
    return count;
}

// Drives the relay's packet rules directly through CHarnessRelay, whose recording transport keeps
// what was sent to each handle and which handles were dropped.
class Harness : public ::testing::Test {
protected:
    void SetUp() override {
        // Configuration and log are emptied before the relay is built, so its constructor sees
        // only defaults; a test that needs other settings deletes the relay and builds a new one
        // after writing g_INI.
        g_INI.RemoveAll();
        g_Log.clear();
        Log_SetCallback(CaptureLog);
        m_pRelay = new CHarnessRelay(&m_Host);
    }
    void TearDown() override {
        delete m_pRelay;
        g_INI.RemoveAll();
    }
    // A handle must be announced with ClientConnect before any ClientData on it; feeding an
    // unannounced one trips a debug assert, as the death test below shows.
    HConnection Connect(int i) {
        HConnection h = CHarnessRelay::Handle(i);
        m_pRelay->ClientConnect(h);
        return h;
    }
    // Takes the bytes by value so ClientData gets a writable buffer of exactly their length.
    void Feed(HConnection h, std::string bytes) { m_pRelay->ClientData(h, &bytes[0], static_cast<int>(bytes.size())); }
    // Registers h with a 16-byte register packet of uid 0 and reads the assigned id from the
    // reply. SentTo returns everything sent to h so far, so the reply is its final 16 bytes, and
    // its uid field, at offset 4 of the header, sits 12 bytes from the end. Returns 0 when fewer
    // than 16 bytes were sent.
    int Register(HConnection h) {
        Feed(h, RelayPacket(16, 0, PH_TYPE_REGISTER));
        std::string reply = m_pRelay->SentTo(h);
        if (reply.size() < 16) return 0;
        int uid;
        memcpy(&uid, &reply[reply.size() - 12], 4);
        return uid;
    }
    CLobbyServer m_Host;
    CHarnessRelay* m_pRelay = nullptr;
};

}  // namespace

// Ids start at 2^30; once the counter is pushed to INT_MAX and that id is used, the next search
// starts over at 2^30 and passes any id still held, so c gets 2^30 + 1 while a holds 2^30.
TEST_F(Harness, RegistrationCounterStartsOverAfterTheLargestIdSkippingHeldIds) {
    HConnection a = Connect(1), b = Connect(2), c = Connect(3), d = Connect(4);
    EXPECT_EQ(1073741824, Register(a));  // keeps 2^30 while logged in
    m_pRelay->SetNextUserID(INT_MAX);
    EXPECT_EQ(INT_MAX, Register(b));
    EXPECT_EQ(1073741825, Register(c));  // 2^30 is held: skipped
    // a's disconnect releases 2^30, so the same search can hand it to d.
    m_pRelay->ClientDisconnect(a, true, 0x10000001);
    m_pRelay->SetNextUserID(1073741824);
    EXPECT_EQ(1073741824, Register(d));  // free again
}

TEST_F(Harness, RegistrationNeverHandsOutAnAuthenticatedId) {
    // SetKey makes 2^30, the id the counter would hand out first, an id that logs in with key 9;
    // once a holds it by authenticating, b's registration moves on to 2^30 + 1.
    m_pRelay->SetKey(1073741824, 9);
    HConnection a = Connect(1), b = Connect(2);
    // A login is exactly 16 bytes: the 12-byte header of size, uid and type, followed by the key.
    ProxyAuth_t auth = {{16, 1073741824, PH_TYPE_AUTH}, 9};
    Feed(a, std::string(reinterpret_cast<char*>(&auth), 16));
    EXPECT_EQ(LoginReply(PH_TYPE_AUTH, 0), m_pRelay->SentTo(a));
    EXPECT_EQ(1073741825, Register(b));
}

// Walks one connection through the login rules in order: a wrong key gets no reply and a failure
// line, a 20-byte auth packet is malformed because a login must be exactly 16, the right key gets
// one reply, and a repeat after success is ignored without a second reply.
TEST_F(Harness, AuthenticationRules) {
    m_pRelay->SetKey(500, 42);
    HConnection a = Connect(1);
    ProxyAuth_t wrong = {{16, 500, PH_TYPE_AUTH}, 41};
    Feed(a, std::string(reinterpret_cast<char*>(&wrong), 16));
    EXPECT_EQ("", m_pRelay->SentTo(a));
    EXPECT_NE(std::string::npos, Logged().find("CProxyServer: Proxy auth failed for 500"));
    Feed(a, RelayPacket(20, 500, PH_TYPE_AUTH));
    EXPECT_NE(std::string::npos, Logged().find("CProxyServer: Malformed auth request"));
    ProxyAuth_t right = {{16, 500, PH_TYPE_AUTH}, 42};
    Feed(a, std::string(reinterpret_cast<char*>(&right), 16));
    EXPECT_EQ(LoginReply(PH_TYPE_AUTH, 0), m_pRelay->SentTo(a));
    EXPECT_NE(std::string::npos, Logged().find("CProxyServer: Proxy auth success for 500"));
    Feed(a, std::string(reinterpret_cast<char*>(&right), 16));
    EXPECT_NE(std::string::npos, Logged().find("CProxyServer: Ignoring duplicate auth request"));
    EXPECT_EQ(LoginReply(PH_TYPE_AUTH, 0), m_pRelay->SentTo(a));  // no second reply
    // A removed key no longer logs anybody in.
    m_pRelay->RemoveKey(500);
    // A fresh connection shows that RemoveKey takes effect for new logins.
    HConnection b = Connect(2);
    Feed(b, std::string(reinterpret_cast<char*>(&right), 16));
    EXPECT_EQ("", m_pRelay->SentTo(b));
}

TEST_F(Harness, SecondLoginForAnIdBootsTheFirstAndTakesItsTraffic) {
    m_pRelay->SetKey(500, 42);
    ProxyAuth_t right = {{16, 500, PH_TYPE_AUTH}, 42};
    std::string auth(reinterpret_cast<char*>(&right), 16);
    HConnection first = Connect(1), second = Connect(2), sender = Connect(3);
    Feed(first, auth);
    int uidSender = Register(sender);
    Feed(second, auth);
    EXPECT_TRUE(m_pRelay->WasDropped(first));
    EXPECT_FALSE(m_pRelay->WasDropped(second));
    EXPECT_NE(std::string::npos, Logged().find("CProxyServer: Booting duplicate"));
    // Clear drops what was recorded so far, so SentTo below shows only what follows.
    m_pRelay->Clear();
    // A 20-byte type-1 packet addressed to 500 must now reach the second login.
    Feed(sender, RelayPacket(20, 500, 1, 'd'));
    std::string got = m_pRelay->SentTo(second);
    ASSERT_EQ(20u, got.size());
    int uid;
    // The relay rewrites the uid field at offset 4 from the destination to the sender, so the
    // receiver sees who sent it.
    memcpy(&uid, &got[4], 4);
    EXPECT_EQ(uidSender, uid);
    EXPECT_EQ("", m_pRelay->SentTo(first));
    // The booted record's data is discarded until its disconnect arrives.
    Feed(first, RelayPacket(16, 0, PH_TYPE_ECHO));
    EXPECT_EQ("", m_pRelay->SentTo(first));
}

// The transport refuses a send past the hard bound, or past the soft one
// once the queue has not fallen back in time; the relay then drops only
// that destination.
TEST_F(Harness, RefusedSendDropsOnlyThatDestination) {
    // Each row sets the bytes the recording transport reports as already queued and whether that
    // queue has stayed up past the grace; a's 16-byte echo is the send judged. With soft bound S =
    // kProxyDefaultMaxQueue and hard bound 4S: S-10 plus 16 is S+6, over S but forgiven while not
    // stalled; 4S-10 plus 16 is 4S+6, past the hard bound at once; S-16 plus 16 is exactly S, not
    // over, so even a stalled queue is kept.
    const struct {
        int queued;
        bool stalled;
        bool dropped;
    } cases[] = {
        {kProxyDefaultMaxQueue - 10, false, false},     // above the level, still in its grace
        {4 * kProxyDefaultMaxQueue - 10, false, true},  // past the hard bound at once
        {kProxyDefaultMaxQueue - 10, true, true},       // above the level past the grace
        {kProxyDefaultMaxQueue - 16, true, false},      // falls to the level exactly
    };
    int next = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queued);
        // Fresh handles in each row keep a connection dropped in an earlier row out of the next
        // one.
        HConnection a = Connect(next++), b = Connect(next++);
        Register(b);
        m_pRelay->Clear();
        m_pRelay->m_Queued = c.queued;
        m_pRelay->m_bStalled = c.stalled;
        Feed(a, RelayPacket(16, 0, PH_TYPE_ECHO));
        EXPECT_EQ(c.dropped, m_pRelay->WasDropped(a));
        // a is not registered, so the overflow line names uid 0; exactly one such line is required
        // when a is dropped, and none when it is kept.
        EXPECT_EQ(c.dropped, LinesEqual("CProxyServer: Send queue overflow for 0") == 1);
        // The bounds come from defaults: soft S, hard 4S and a 2000 ms grace.
        EXPECT_EQ(kProxyDefaultMaxQueue, m_pRelay->m_SoftCap);
        EXPECT_EQ(4 * kProxyDefaultMaxQueue, m_pRelay->m_HardCap);
        EXPECT_EQ(2000, m_pRelay->m_GraceMs);
        // With the reported queue empty again, b's echo must go out and b stay connected;
        // SentTo(b) also holds b's register reply, so only its last 16 bytes are compared.
        m_pRelay->m_Queued = 0;
        m_pRelay->m_bStalled = false;
        Feed(b, RelayPacket(16, 0, PH_TYPE_ECHO));
        EXPECT_EQ(RelayPacket(16, 0, PH_TYPE_ECHO), m_pRelay->SentTo(b).substr(m_pRelay->SentTo(b).size() - 16));
        EXPECT_FALSE(m_pRelay->WasDropped(b));
        ClearLog();
    }
}

TEST_F(Harness, CondemnedClientIsInvisibleToLookups) {
    HConnection a = Connect(1), b = Connect(2);
    int uidA = Register(a);
    Register(b);
    // FindClient requires the relay's lock, which the packet rules hold when they run; the test
    // takes it around each lookup.
    m_pRelay->Lock();
    EXPECT_NE(nullptr, m_pRelay->FindClient(uidA));
    m_pRelay->UnLock();
    // Rewrites the size field, the first four bytes, to 11, below the 12-byte header, so the
    // packet is malformed and a is condemned.
    std::string bad = RelayPacket(12, 0, PH_TYPE_ECHO);
    int size = 11;
    memcpy(&bad[0], &size, 4);
    Feed(a, bad);
    EXPECT_TRUE(m_pRelay->WasDropped(a));
    m_pRelay->Lock();
    EXPECT_EQ(nullptr, m_pRelay->FindClient(uidA));
    m_pRelay->UnLock();
    m_pRelay->Clear();
    // A condemned client is no longer found, so data for its id is not delivered even before its
    // disconnect arrives.
    Feed(b, RelayPacket(16, uidA, 1));
    EXPECT_EQ("", m_pRelay->SentTo(a));
    // Only the disconnect removes a for good, leaving b as the single client.
    m_pRelay->ClientDisconnect(a, true, 0x10000001);
    EXPECT_EQ(1, m_pRelay->GetClientCount());
}

// Data packets that follow each other to one destination leave in one send;
// anything else in between ends the run, and every packet keeps its place.
TEST_F(Harness, PacketsInARowToOneDestinationLeaveInOneSendInOrder) {
    HConnection a = Connect(1), b = Connect(2), c = Connect(3);
    int uidA = Register(a), uidB = Register(b), uidC = Register(c);
    m_pRelay->Clear();
    auto from = [&](std::string p) {  // p as its destination gets it
        memcpy(&p[4], &uidA, 4);
        return p;
    };
    // b3 has an odd size and type 7 yet still goes to b like the type-1 packets; nobody's id 12345
    // belongs to no client, so it is sent nowhere.
    const std::string b1 = RelayPacket(20, uidB, 1, '1'), b2 = RelayPacket(30, uidB, 1, '2'), b3 = RelayPacket(13, uidB, 7, '3');
    const std::string c1 = RelayPacket(40, uidC, 1, '4'), echo = RelayPacket(16, 0, PH_TYPE_ECHO, 'e');
    const std::string nobody = RelayPacket(25, 12345, 1, 'n');
    // All eight packets arrive in one call, so the grouping into sends happens inside one
    // ClientData.
    Feed(a, b1 + b2 + echo + b3 + nobody + c1 + b1 + b2);
    EXPECT_EQ(from(b1) + from(b2) + from(b3) + from(b1) + from(b2), m_pRelay->SentTo(b));
    EXPECT_EQ(from(c1), m_pRelay->SentTo(c));
    // The echo goes back to a unchanged, its uid still 0.
    EXPECT_EQ(echo, m_pRelay->SentTo(a));
    // b1+b2 | echo | b3 | c1 | b1+b2: five sends, not eight.
    EXPECT_EQ(5u, m_pRelay->m_Sent.size());
}

// Every byte in its own call must produce the same replies as one call; the first registration
// gets 2^30.
TEST_F(Harness, ByteAtATimeDeliveryGivesTheSameResult) {
    HConnection a = Connect(1);
    std::string stream = RelayPacket(16, 0, PH_TYPE_REGISTER) + RelayPacket(30, 0, PH_TYPE_ECHO, 'e') + RelayPacket(13, 0, PH_TYPE_ECHO, 'f');
    for (char c : stream) Feed(a, std::string(1, c));
    EXPECT_EQ(LoginReply(PH_TYPE_REGISTER, 1073741824) + RelayPacket(30, 0, PH_TYPE_ECHO, 'e') + RelayPacket(13, 0, PH_TYPE_ECHO, 'f'),
              m_pRelay->SentTo(a));
}

TEST_F(Harness, MaxQueueComesFromTheConfiguration) {
    // The relay reads MaxQueue and MaxQueueGrace when it is built, so it is rebuilt after they are
    // set.
    delete m_pRelay;
    g_INI["ProxyServer"]["MaxQueue"] = "1000";
    g_INI["ProxyServer"]["MaxQueueGrace"] = "250";
    m_pRelay = new CHarnessRelay(&m_Host);
    HConnection a = Connect(1);
    // 4000 - 10 queued plus a 16-byte echo is 4006, past the hard bound of 4 x 1000, so a is
    // dropped without any stall.
    m_pRelay->m_Queued = 4 * 1000 - 10;
    Feed(a, RelayPacket(16, 0, PH_TYPE_ECHO));
    EXPECT_TRUE(m_pRelay->WasDropped(a));
    EXPECT_EQ(1000, m_pRelay->m_SoftCap);
    EXPECT_EQ(250, m_pRelay->m_GraceMs);
}

// Each kind of line a client's packets can cause is written at most once a
// second for that client; the next one says how many it stands for, and the
// client's disconnect accounts for the rest.
TEST_F(Harness, PerPacketLogLinesAreLimitedPerClientAndSecond) {
    delete m_pRelay;
    ProxyLimits_t limits;
    limits.maxAuthFailures = 0;  // failures are counted, never end the flooder here
    m_pRelay = new CHarnessRelay(&m_Host, limits);
    m_pRelay->SetKey(500, 42);
    ProxyAuth_t wrong = {{16, 500, PH_TYPE_AUTH}, 41};
    // The failed login is a well-formed 16-byte packet with key 41 for 500, whose key is 42.
    const std::string badKey(reinterpret_cast<char*>(&wrong), 16);
    // Each row is a packet that makes the relay log one line per packet; the last reuses the bad
    // login after the connection has registered, where it counts as a duplicate request instead of
    // a failure.
    const struct {
        const char* line;
        std::string packet;
        bool loggedIn;
    } cases[] = {
        {"CProxyServer: PH_TYPE_DATA when used not logged in", RelayPacket(12, 7, 1), false},
        {"CProxyServer: Malformed auth request", RelayPacket(20, 500, PH_TYPE_AUTH), false},
        {"CProxyServer: Proxy auth failed for 500", badKey, false},
        {"CProxyServer: Ignoring duplicate auth request", badKey, true},
    };
    int next = 1;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Fresh handles per row, so one row's held-back count never carries into another.
        HConnection flooder = Connect(next++), bystander = Connect(next++);
        if (c.loggedIn) {
            Register(flooder);
            Register(bystander);
        }
        std::string flood;
        for (int i = 0; i < 1000; i++) flood += c.packet;
        // A thousand packets in one call: only the first logs; the bystander's single packet logs
        // its own line, so the limit is per client and the count is 2.
        Feed(flooder, flood);
        Feed(bystander, c.packet);  // its own share
        EXPECT_EQ(2, LinesEqual(c.line));
        // A virtual second later the flooder's next packet logs again and says it stands for the
        // 999 held back.
        OS_TestAdvanceTickCount(1000);
        Feed(flooder, c.packet);
        EXPECT_EQ(1, LinesEqual(std::string(c.line) + " (999 more)"));
        // Two more in the same second are held back; the flooder's disconnect reports them as 2
        // repeated lines.
        Feed(flooder, c.packet + c.packet);
        m_pRelay->ClientDisconnect(flooder, true, 0x10000001);
        EXPECT_EQ(1, LinesEqual("CProxyServer: 2 repeated lines of this client were not logged"));
        // The bystander held nothing back, so its disconnect must add no second such line.
        m_pRelay->ClientDisconnect(bystander, true, 0x10000001);
        EXPECT_EQ(1, LinesEqual("CProxyServer: 2 repeated lines of this client were not logged"));
        ClearLog();
    }
}

using HarnessDeathTest = Harness;

// Handle 99 was never announced through ClientConnect, so the core's debug assert ends the
// process.
TEST_F(HarnessDeathTest, DataForAConnectionNeverAnnouncedIsFatal) {
    EXPECT_DEATH(Feed(CHarnessRelay::Handle(99), RelayPacket(16, 0, PH_TYPE_ECHO)),
                 "Debug assert failed on line [0-9]+ of lobby/server/proxycore.cpp");
}

#ifndef NDEBUG
// The packet rules run under the relay's mutex; debug builds check it.
TEST_F(HarnessDeathTest, PacketRulesWithoutTheRelaysMutexAreFatal) {
    // Called without Lock(), the lookup's lock check aborts.
    EXPECT_DEATH(m_pRelay->FindClient(1), "a required lock is not held");
}
#endif

// The embedded setting over real sockets: the host pumps DispatchNAT.
class RelayEmbeddedThreads : public ::testing::Test {
protected:
    // The pump must stop before the relay is deleted, or its thread would call DispatchNAT on a
    // freed object.
    void TearDown() override {
        StopPump();
        delete m_pRelay;
        g_INI.RemoveAll();
    }
    // Start must succeed before the pump begins; the pump then calls DispatchNAT every 5 ms until
    // m_Stop is set.
    void StartRelay() {
        m_pRelay = new CProxyServer(&m_Host);
        ASSERT_TRUE(m_pRelay->Start());
        m_Pump = std::thread([this] {
            while (!m_Stop) {
                m_pRelay->DispatchNAT();
                usleep(5000);
            }
        });
    }
    void StopPump() {
        m_Stop = true;
        if (m_Pump.joinable()) m_Pump.join();
    }
    CLobbyServer m_Host;
    CProxyServer* m_pRelay = nullptr;
    std::thread m_Pump;
    // Written by the test thread and read by the pump thread, hence atomic.
    std::atomic<bool> m_Stop{false};
};

TEST_F(RelayEmbeddedThreads, PortBaseTriesConsecutivePorts) {
    // Hold the base port so the relay must move on.
    int base = 0;
    // Holds a listening socket on a port the system picked and sets PortBase to it, so the relay
    // must bind a later one.
    int blocker = ListenOnFreePort(&base);
    ASSERT_GE(blocker, 0);
    // The relay's port must lie above base and below base + 1000; a base this high leaves too
    // little room, so the test is skipped.
    if (base > 64000) {
        close(blocker);
        GTEST_SKIP() << "system chose a port too near the top";
    }
    g_INI["Lobby"]["PortBase"] = ToString(base);
    StartRelay();
    EXPECT_GT(m_pRelay->GetPort(), base);
    EXPECT_LT(m_pRelay->GetPort(), base + 1000);
    // The blocker stays open until the port is checked, so the base port is held for the whole
    // test.
    close(blocker);
}

TEST_F(RelayEmbeddedThreads, KeysLogClientsInAndDuplicatesAreBooted) {
    StartRelay();
    ASSERT_GT(m_pRelay->GetPort(), 0);
    m_pRelay->SetKey(777, 31337);
    CRelayClient first, second, sender;
    ASSERT_TRUE(first.Connect("127.0.0.1", m_pRelay->GetPort(), kWait));
    // The second connection goes through the name localhost rather than the address.
    ASSERT_TRUE(second.Connect("localhost", m_pRelay->GetPort(), kWait));
    ASSERT_TRUE(sender.Connect("127.0.0.1", m_pRelay->GetPort(), kWait));
    ProxyAuth_t auth = {{16, 777, PH_TYPE_AUTH}, 31337};
    CBuffer reply;
    ASSERT_TRUE(first.SendAll(&auth, 16));
    // The first login's reply must arrive before the duplicate logs in.
    ASSERT_TRUE(first.ReadPacket(reply, kWait));
    EXPECT_EQ(LoginReply(PH_TYPE_AUTH, 0), std::string(static_cast<char*>(reply.Data()), 16));
    int uidSender = sender.Register(kWait);
    ASSERT_TRUE(second.SendAll(&auth, 16));
    ASSERT_TRUE(second.ReadPacket(reply, kWait));
    // The second login for 777 closes the first connection.
    EXPECT_TRUE(first.WaitClosed(kWait));
    ASSERT_TRUE(sender.SendPacket(777, 3, "to 777", 6));
    ASSERT_TRUE(second.ReadPacket(reply, kWait));
    // The header is copied out to read the sender's id, which the relay wrote over the destination
    // 777.
    ProxyHeader_t h;
    memcpy(&h, reply.Data(), sizeof h);
    EXPECT_EQ(uidSender, h.uid);
}
