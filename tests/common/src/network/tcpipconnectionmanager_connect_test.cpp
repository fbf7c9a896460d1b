// Outgoing connections closed with a flush before their connect finished,
// and the manager's table at scale: ids that never repeat, and tens of
// thousands of connections opened and closed through one manager.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <unordered_set>
#include <vector>

#include "tests/common/src/network/nettest.h"

using nettest::Event;

namespace {

class ConnectionManagerFlushOnConnect : public nettest::ManagerTest {};

// A listener whose accept queue is full (backlog 0, one peer waiting in
// it): the kernel drops every further SYN, so a connect to it stays under
// way until the test accepts that peer and the SYN is sent again (a second
// later). Nothing depends on how fast the socket thread is.
struct FullListener {
    FullListener() {
        fd = nettest::ListenLoopback(&port, 0);
        filler = fd >= 0 ? nettest::ConnectClient(port) : -1;
    }
    ~FullListener() {
        for (int s : {fd, filler, accepted, waiting}) {
            if (s >= 0) close(s);
        }
    }
    // Makes room: the waiting peer leaves the queue.
    bool Drain() {
        waiting = accept(fd, nullptr, nullptr);
        return waiting >= 0;
    }
    int fd = -1, port = 0, filler = -1, waiting = -1, accepted = -1;
};

}  // namespace

// Its data arrives in full, then the end of stream; the disconnect is
// reported as the local one once the connect has succeeded, not before.
TEST_F(ConnectionManagerFlushOnConnect, ConnectsSendsWhatWasQueuedThenCloses) {
    for (bool callbackNow : {true, false}) {
        SCOPED_TRACE(callbackNow ? "announced at once" : "announced by Dispatch");
        FullListener listener;
        ASSERT_GE(listener.filler, 0);
        const std::string payload = std::string(100000, 'p') + "end";
        HConnection h = server.mgr.Connect("127.0.0.1", listener.port, callbackNow);
        server.mgr.SendData(h, payload.data(), static_cast<int>(payload.size()));
        server.mgr.Disconnect(h, true);
        server.mgr.SendData(h, "late", 4);  // closed: dropped
        // The SYN is dropped meanwhile: no outcome yet, the handle stays valid.
        nettest::PumpUntil(server.mgr, [] { return false; }, 300);
        EXPECT_FALSE(server.listener.FindDisconnect(h, nullptr));
        EXPECT_EQ(1, server.listener.CountFor(Event::CONNECT, h));
        ASSERT_TRUE(listener.Drain());
        ASSERT_TRUE(nettest::WaitReadable(listener.fd, 10000));
        listener.accepted = accept(listener.fd, nullptr, nullptr);
        ASSERT_GE(listener.accepted, 0);
        std::string received;
        ASSERT_TRUE(nettest::ReadUntilEof(listener.accepted, &received, 10000));
        EXPECT_TRUE(received == payload) << received.size() << " bytes";
        Event e = AwaitDisconnect(h);
        EXPECT_FALSE(e.forced);
        EXPECT_EQ(-1, e.reason);
        close(listener.accepted);
        listener.accepted = -1;
        EXPECT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.mgr.GetConnectionCount() == 0; }, 5000));
    }
}

// Refused (an address, or a name whose every address refuses): reported as
// the failed connect it is, whatever state the flush found it in.
TEST_F(ConnectionManagerFlushOnConnect, AConnectThatFailsIsReportedAsAFailedConnect) {
    int closed = nettest::ClosedPort();
    for (const char* address : {"127.0.0.1", "localhost"}) {
        for (bool callbackNow : {true, false}) {
            SCOPED_TRACE(std::string(address) + (callbackNow ? ", announced at once" : ", announced by Dispatch"));
            HConnection h = server.mgr.Connect(address, closed, callbackNow);
            server.mgr.SendData(h, "queued", 6);
            server.mgr.Disconnect(h, true);
            Event e = AwaitDisconnect(h);
            EXPECT_TRUE(e.forced);
            EXPECT_EQ(0x10000002, e.reason);
            EXPECT_EQ(1, server.listener.CountFor(Event::CONNECT, h));
            EXPECT_EQ(1, server.listener.CountFor(Event::DISCONNECT, h));
            EXPECT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.mgr.GetConnectionCount() == 0; }, 5000));
        }
    }
}

TEST(ConnectionManagerIds, IdsGoOnPastThirtyTwoBitsAndNeverRepeat) {
    CTCPIPConnectionManager mgr(8);
    mgr.Init();
    HConnection a = mgr.Connect("127.0.0.1", 1, false);  // id 0
    mgr.TestSetNextId(0x7FFFFFFFu);
    HConnection b = mgr.Connect("127.0.0.1", 1, false);
    HConnection c = mgr.Connect("127.0.0.1", 1, false);
    mgr.TestSetNextId(0xFFFFFFFFu);
    HConnection d = mgr.Connect("127.0.0.1", 1, false);
    HConnection e = mgr.Connect("127.0.0.1", 1, false);
    // Below 2^32 the 32 bits as "%d", as ever; above, the plain number.
    const struct {
        HConnection h;
        const char* text;
    } kIds[] = {{a, "0"}, {b, "2147483647"}, {c, "-2147483648"}, {d, "-1"}, {e, "4294967296"}};
    for (const auto& id : kIds) {
        EXPECT_EQ(CString(id.text), mgr.GetConnectionId(id.h));
        EXPECT_EQ(id.h, mgr.FindConnection(id.text)) << id.text;
    }
    // Texts GetConnectionId never gives, or ids nobody holds, name nothing.
    for (const char* text : {"", "-", "-0", "00", "+1", " 1", "1 ", "4294967295", "2147483648", "-2147483649",
                             "4294967297", "18446744073709551616", "99999999999999999999999", "0x10"}) {
        EXPECT_EQ(nullptr, mgr.FindConnection(text)) << "'" << text << "'";
    }
    mgr.Shutdown();
}

namespace {

// Counts the events of many connections without keeping them.
class CountingListener : public IConnectionManagerListener {
public:
    void ClientConnect(HConnection) override { connects++; }
    void ClientDisconnect(HConnection, bool, int) override { disconnects++; }
    std::atomic<int> connects{0};
    std::atomic<int> disconnects{0};
};

}  // namespace

// 25,000 connections to itself: each is two of the manager's, the outgoing
// end and the accepted one, so 50,000 pass through its table, in rounds of
// 1,000 alive. Every record must go (the count returns to 0 each round) and
// every id must be new. The time per connection is bench_connscale's.
TEST(ConnectionManagerScale, FiftyThousandConnectionsOpenAndCloseThroughOneManager) {
    const int kRound = 500, kRounds = 50;
    CTCPIPConnectionManager mgr(2 * kRound + 8);
    mgr.Init();
    CountingListener counts;
    mgr.AddListener(&counts, false);
    int port = mgr.Host(0, "127.0.0.1");
    ASSERT_GT(port, 0);
    std::unordered_set<std::string> ids;
    std::vector<HConnection> round(kRound);
    for (int r = 0; r < kRounds; r++) {
        for (int i = 0; i < kRound; i++) round[i] = mgr.Connect("127.0.0.1", port, false);
        // Both ends announced: every connect was accepted.
        ASSERT_TRUE(nettest::PumpUntil(mgr, [&] { return counts.connects == 2 * kRound * (r + 1); }, 30000))
            << "round " << r << ": " << counts.connects << " announced";
        for (HConnection h : round) {
            std::string id = mgr.GetConnectionId(h).Ptr();
            ASSERT_TRUE(ids.insert(id).second) << "id " << id << " given twice";
            ASSERT_EQ(h, mgr.FindConnection(id.c_str()));
        }
        // Aborted: the accepted ends see the reset and end too.
        for (HConnection h : round) mgr.Disconnect(h, false);
        ASSERT_TRUE(nettest::PumpUntil(
            mgr, [&] { return counts.disconnects == 2 * kRound * (r + 1) && mgr.GetConnectionCount() == 0; }, 30000))
            << "round " << r << ": " << counts.disconnects << " reported, " << mgr.GetConnectionCount() << " left";
    }
    EXPECT_EQ(static_cast<size_t>(kRound * kRounds), ids.size());
    mgr.Shutdown();
}
