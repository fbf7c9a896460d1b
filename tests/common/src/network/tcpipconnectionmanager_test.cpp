// The connection manager over real loopback sockets: accepting, announcing,
// receiving, sending, every way a connection ends, the listener contract,
// limits and the manager's own lifecycle.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>

#include "tests/common/src/network/nettest.h"
#include "tests/support/sockets.h"

using nettest::Event;

namespace {

class ConnectionManager : public nettest::ManagerTest {};

// Two connections at most: the limit is reached with two peers.
class ConnectionManagerAtLimit : public nettest::ManagerTest {
protected:
    // ManagerTest is given a limit of two connections for this fixture.
    ConnectionManagerAtLimit() : ManagerTest(2) {}
};

// Passes nullptr for the event because only its presence matters here.
bool HasDisconnect(nettest::RecordingListener& l, HConnection h) { return l.FindDisconnect(h, nullptr); }

// One way for an announced connection to end, and what ClientDisconnect says.
struct EndCase {
    const char* name;
    // Runs with the manager, the announced handle and the peer's socket; an ASSERT inside it
    // returns only from the lambda.
    std::function<void(CTCPIPConnectionManager&, HConnection, int)> cause;  // manager, handle, peer
    // Compared with the DISCONNECT event's fields; the local disconnect expects forced false and
    // reason -1.
    bool forced;
    int reason;
};

// Lets the test framework print a case by its name instead of dumping the bytes of the struct,
// function included.
void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class ConnectionManagerEnd : public nettest::ManagerTest, public ::testing::WithParamInterface<EndCase> {};

}  // namespace

TEST_P(ConnectionManagerEnd, IsReportedWithItsReasonCode) {
    int peer = -1;
    HConnection h = AcceptPeer(&peer);
    ASSERT_NE(nullptr, h);
    GetParam().cause(server.mgr, h, peer);
    Event e = AwaitDisconnect(h);
    EXPECT_EQ(GetParam().forced, e.forced);
    EXPECT_EQ(GetParam().reason, e.reason);
    // Exactly one DISCONNECT for this handle, whatever the cause.
    EXPECT_EQ(1, server.listener.CountFor(Event::DISCONNECT, h));
    // In every case the manager's side ends the stream, so the peer must read an end of file.
    EXPECT_TRUE(nettest::WaitForEof(peer, 2000));
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ConnectionManagerEnd,
    ::testing::Values(
        EndCase{"PeerClosesAfterData",
                [](CTCPIPConnectionManager& mgr, HConnection h, int peer) {
                    // One byte is sent and read before the peer shuts its sending side; the next
                    // case does the same without data and expects a different reason code.
                    mgr.SendData(h, "x", 1);
                    char c;
                    ASSERT_TRUE(nettest::ReadExactly(peer, &c, 1, 2000));
                    shutdown(peer, SHUT_WR);
                },
                true, 0x10000001},
        EndCase{"PeerClosesBeforeAnyData",
                [](CTCPIPConnectionManager&, HConnection, int peer) { shutdown(peer, SHUT_WR); }, true, 0x10000002},
        EndCase{"UpperLayerReportsAnError",
                [](CTCPIPConnectionManager& mgr, HConnection h, int) { mgr.ClientError(h, 0x20000003); }, true,
                0x20000003},
        // Urgent data is what the classic exception set reported.
        EndCase{"PeerSendsUrgentData",
                [](CTCPIPConnectionManager&, HConnection, int peer) { ASSERT_EQ(1, send(peer, "!", 1, MSG_OOB)); },
                true, 0x10000005},
        EndCase{"LocalDisconnect",
                [](CTCPIPConnectionManager& mgr, HConnection h, int) { mgr.Disconnect(h, false); }, false, -1}),
    [](const ::testing::TestParamInfo<EndCase>& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(ConnectionManager, PeerIsAnnouncedBeforeItsDataAndItsDataArrives) {
    ASSERT_NE(0, server.port);
    int client = Peer();
    ASSERT_GE(client, 0);
    // Sent before the owner ever dispatches.
    ASSERT_TRUE(nettest::WriteAll(client, "hello", 5));
    // WaitUntil only polls: the count reaching 1 shows the socket thread accepted the peer while
    // no one dispatched.
    ASSERT_TRUE(nettest::WaitUntil([&] { return server.mgr.GetConnectionCount() == 1; }, 3000));
    // Deliberate: the socket thread runs a few passes with the data waiting,
    // and must not hand it to anyone before ClientConnect.
    OS_Sleep(50);
    ASSERT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.Count(Event::DATA) > 0; }, 5000));
    std::vector<Event> events = server.listener.Events();
    ASSERT_GE(events.size(), 2u);
    // The first event has to be the CONNECT; the data may only follow it.
    EXPECT_EQ(Event::CONNECT, events[0].kind);
    HConnection h = events[0].h;
    EXPECT_EQ("hello", server.listener.DataOf(h));
    EXPECT_EQ(CString("127.0.0.1"), server.mgr.GetRemoteIP(h));
    // The remote port the manager reports must equal the local port of the client's socket.
    EXPECT_EQ(nettest::LocalPort(client), server.mgr.GetRemotePort(h));
    EXPECT_EQ(5, server.mgr.GetDataRecv(h));
    int flag = 0;
    socklen_t len = sizeof(flag);
    // The handle is the connection object itself, which gives access to its socket; a nonzero
    // TCP_NODELAY shows small writes go out without delay.
    ASSERT_EQ(0, getsockopt(static_cast<CTCPIPConnection*>(h)->GetSocket(), IPPROTO_TCP, TCP_NODELAY, &flag, &len));
    EXPECT_NE(0, flag);
}

TEST_F(ConnectionManager, SendDataReachesThePeerInOrder) {
    int client = -1;
    HConnection h = AcceptPeer(&client);
    ASSERT_NE(nullptr, h);
    std::string expected;
    for (int i = 0; i < 100; i++) {
        std::string piece = "message " + std::to_string(i) + ";";
        // A hundred separate calls, each appending a numbered piece, so any reordering between
        // queued blocks shows in the comparison.
        server.mgr.SendData(h, piece.data(), static_cast<int>(piece.size()));
        expected += piece;
    }
    std::string received(expected.size(), 0);
    ASSERT_TRUE(nettest::ReadExactly(client, &received[0], expected.size(), 5000));
    EXPECT_EQ(expected, received);
    // Every byte counted as sent, and none left queued once the peer has read them all.
    EXPECT_EQ(static_cast<int>(expected.size()), server.mgr.GetDataSent(h));
    EXPECT_EQ(0, server.mgr.GetQueuedBytes(h));
}

TEST_F(ConnectionManager, LocalDisconnectIsReportedAtTheNextDispatchAndClosesThePeer) {
    int client = -1;
    HConnection h = AcceptPeer(&client);
    ASSERT_NE(nullptr, h);
    server.mgr.Disconnect(h, false);
    // Disconnect only records the end; the listener hears of it at the next Dispatch.
    EXPECT_FALSE(HasDisconnect(server.listener, h));             // not before Dispatch
    EXPECT_EQ(CString("127.0.0.1"), server.mgr.GetRemoteIP(h));  // the handle is still valid
    server.mgr.Dispatch();
    Event e;
    ASSERT_TRUE(server.listener.FindDisconnect(h, &e));
    EXPECT_FALSE(e.forced);
    EXPECT_EQ(-1, e.reason);
    // The peer sees the stream end once the connection has been closed.
    EXPECT_TRUE(nettest::WaitForEof(client, 2000));
    // The finished connection is destroyed by the socket thread.
    EXPECT_TRUE(nettest::WaitUntil([&] { return server.mgr.GetConnectionCount() == 0; }, 3000));
}

TEST_F(ConnectionManager, DisconnectWithFlushDeliversTheQueueEndsTheStreamAtOnceAndClosesWhenThePeerDoes) {
    int client = -1;
    HConnection h = AcceptPeer(&client);
    ASSERT_NE(nullptr, h);
    // The peer does not read yet, so most of this waits in the queue.
    std::string payload;
    // Four MiB is more than the kernel buffers hold while the peer does not read; the pattern of
    // period 26 makes any lost or reordered block show in the comparison.
    for (int i = 0; i < 4 * 1024 * 1024; i++) payload += static_cast<char>('a' + (i * 7) % 26);
    server.mgr.SendData(h, payload.data(), static_cast<int>(payload.size()));
    EXPECT_GT(server.mgr.GetQueuedBytes(h), 0);
    // Disconnecting with flush keeps the queued data for the peer instead of dropping it.
    server.mgr.Disconnect(h, true);
    server.mgr.Dispatch();
    Event e;
    ASSERT_TRUE(server.listener.FindDisconnect(h, &e));
    // A flushing disconnect is reported like a plain local one: not forced, reason -1.
    EXPECT_FALSE(e.forced);
    EXPECT_EQ(-1, e.reason);
    std::string received(payload.size(), 0);
    // The peer now reads all 4 MiB; the 10 s allow for the queue to drain through loopback.
    ASSERT_TRUE(nettest::ReadExactly(client, &received[0], payload.size(), 10000));
    EXPECT_TRUE(received == payload);
    // Drained: the end of stream follows at once (not a reset, not after
    // the flush period), even while the peer still talks; what it sends is
    // dropped, and the socket goes when the peer closes.
    ASSERT_TRUE(nettest::WriteAll(client, "late", 4));
    size_t more = 0;
    // PEER_EOF with no extra byte shows an orderly end right after the payload, and none of the
    // peer's "late" bytes echoed back.
    EXPECT_EQ(nettest::PEER_EOF, nettest::ReadToEnd(client, &more, 3000));
    EXPECT_EQ(0u, more);
    ASSERT_TRUE(nettest::WriteAll(client, "later", 5));
    OS_Sleep(100);
    // After further writes and 100 ms the connection still exists: the socket is kept until the
    // peer closes it.
    EXPECT_EQ(1, server.mgr.GetConnectionCount());
    shutdown(client, SHUT_WR);
    // The peer's close lets the socket thread destroy the connection.
    EXPECT_TRUE(nettest::WaitUntil([&] { return server.mgr.GetConnectionCount() == 0; }, 3000));
}

TEST_F(ConnectionManager, QueueThatFindsNoWritableMomentForSixMinutesEndsWithTheTimeOutCode) {
    int client = -1;
    HConnection h = AcceptPeer(&client);
    ASSERT_NE(nullptr, h);
    FillQueue(h);
    // 361000 ms is six minutes (360000 ms) plus one second, just past the limit the test name
    // gives, on the advanced clock.
    ASSERT_TRUE(AdvanceUntil(361000, [&] { return HasDisconnect(server.listener, h); }));
    Event e;
    server.listener.FindDisconnect(h, &e);
    EXPECT_TRUE(e.forced);
    EXPECT_EQ(0x10000000, e.reason);
}

TEST_F(ConnectionManager, ConnectToAClosedPortFailsBeforeAnyData) {
    // The connect fails, yet a handle is returned at once and reported through the listener.
    HConnection h = server.mgr.Connect("127.0.0.1", nettest::ClosedPort(), false);
    ASSERT_NE(nullptr, h);
    Event e = AwaitDisconnect(h);
    std::vector<Event> events = server.listener.Events();
    // Exactly two events, the CONNECT then the DISCONNECT, with nothing in between.
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(Event::CONNECT, events[0].kind);
    EXPECT_EQ(Event::DISCONNECT, events[1].kind);
    EXPECT_TRUE(e.forced);
    EXPECT_EQ(0x10000002, e.reason);
}

TEST_F(ConnectionManager, ConnectByHostNameReachesTheListener) {
    int port = 0;
    int listener = nettest::ListenLoopback(&port);
    peers.push_back(listener);
    // With true the CONNECT arrives before Connect returns, as checked below; with false, as in
    // the resolution-failure test, events wait for Dispatch.
    HConnection h = server.mgr.Connect("localhost", port, true);
    EXPECT_EQ(1, server.listener.Count(Event::CONNECT));  // announced before Connect returned
    server.mgr.SendData(h, "via name", 8);                 // waits in the queue until connected
    // Blocks until the manager's connect reaches this listening socket.
    int peer = accept(listener, nullptr, nullptr);
    ASSERT_GE(peer, 0);
    peers.push_back(peer);
    char buf[8];
    ASSERT_TRUE(nettest::ReadExactly(peer, buf, 8, 5000));
    EXPECT_EQ("via name", std::string(buf, 8));
    // localhost resolved to the IPv4 loopback address, on the port the test listens on.
    EXPECT_EQ(CString("127.0.0.1"), server.mgr.GetRemoteIP(h));
    EXPECT_EQ(port, server.mgr.GetRemotePort(h));
    ASSERT_TRUE(nettest::WriteAll(peer, "back", 4));
    ASSERT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.DataOf(h) == "back"; }, 5000));
}

TEST_F(ConnectionManager, ConnectionToItselfCarriesDataBothWays) {
    // The manager connects to its own hosting port, so it owns both ends of the connection.
    HConnection out = server.mgr.Connect("127.0.0.1", server.port, false);
    ASSERT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.Count(Event::CONNECT) == 2; }, 5000));
    HConnection in = server.listener.Connected(1);
    // The outgoing side is announced first, index 0; the accepted side follows as index 1.
    ASSERT_EQ(out, server.listener.Connected(0));
    server.mgr.SendData(out, "ping", 4);
    ASSERT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.DataOf(in) == "ping"; }, 5000));
    server.mgr.SendData(in, "pong", 4);
    ASSERT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.DataOf(out) == "pong"; }, 5000));
}

TEST_F(ConnectionManager, HostZeroReturnsTheChosenPortAndABusyPortFails) {
    ASSERT_GT(server.port, 0);
    EXPECT_GE(Peer(), 0);
    CTCPIPConnectionManager other(4);
    other.Init();
    // The port is taken by the fixture's manager, so Host returns 0 for failure.
    EXPECT_EQ(0, other.Host(server.port));
    EXPECT_GT(other.Host(0), 0);  // the failure left it free to try again
    other.Shutdown();
}

TEST_F(ConnectionManagerAtLimit, IncomingConnectionsOverTheLimitAreAcceptedAndClosed) {
    nettest::LogCapture log;
    int clients[4];
    for (int& fd : clients) ASSERT_GE(fd = Peer(), 0);
    // One line for the burst; the refusal it held back is named by the next
    // one, a second later.
    ASSERT_TRUE(nettest::PumpUntil(
        server.mgr, [&] { return log.Count("Max connections exceeded (2 connections) (1 more)") == 1; }, 5000));
    EXPECT_EQ(2, log.Count("Max connections exceeded (2 connections)"));
    // Dispatch announces the two connections that were kept.
    server.mgr.Dispatch();
    EXPECT_EQ(2, server.listener.Count(Event::CONNECT));
    // The third and fourth peers were accepted and closed, so they read an end of file.
    EXPECT_TRUE(nettest::WaitForEof(clients[2], 2000));
    EXPECT_TRUE(nettest::WaitForEof(clients[3], 2000));
    // The served ones still work.
    for (int i = 0; i < 2; i++) server.mgr.SendData(server.listener.Connected(i), "k", 1);
    for (int i = 0; i < 2; i++) {
        char c;
        EXPECT_TRUE(nettest::ReadExactly(clients[i], &c, 1, 2000));
    }
}

TEST_F(ConnectionManagerAtLimit, ConnectAtTheLimitFailsThroughTheListenerInsteadOfStopping) {
    nettest::LogCapture log;
    int a = -1, b = -1;
    ASSERT_NE(nullptr, AcceptPeer(&a));
    ASSERT_NE(nullptr, AcceptPeer(&b));
    // At the limit, Connect still returns a handle rather than failing outright; the failure is
    // logged once and reported at the next Dispatch.
    HConnection h = server.mgr.Connect("localhost", server.port, false);
    ASSERT_NE(nullptr, h);
    EXPECT_EQ(1, log.Count("Max connections exceeded in connect"));
    server.mgr.Dispatch();
    Event e;
    ASSERT_TRUE(server.listener.FindDisconnect(h, &e));
    EXPECT_EQ(0x10000002, e.reason);
}

TEST_F(ConnectionManager, ConnectionFailingBeforeItsAnnouncementGivesBothEventsInOneDispatch) {
    nettest::RecordingLogger logger;
    server.mgr.SetLogger(&logger);
    HConnection h = server.mgr.Connect("no-such-host.invalid", 80, false);  // no address: resolution fails
    // The resolver thread records the failure; nothing dispatches meanwhile.
    ASSERT_TRUE(nettest::WaitUntil([&] { return logger.Count("TCPIP: Disconnect 0x10000003") == 1; }, 3000));
    EXPECT_TRUE(server.listener.Events().empty());
    // One Dispatch then delivers the CONNECT and the DISCONNECT together, in that order.
    server.mgr.Dispatch();
    std::vector<Event> events = server.listener.Events();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(Event::CONNECT, events[0].kind);
    EXPECT_EQ(h, events[0].h);
    EXPECT_EQ(Event::DISCONNECT, events[1].kind);
    EXPECT_EQ(0x10000003, events[1].reason);

    HConnection h2 = server.mgr.Connect("127.0.0.1", nettest::ClosedPort(), false);
    // ClientError is called before any Dispatch on a connect that will fail; the reason reported
    // is the one passed here.
    server.mgr.ClientError(h2, 0x20000001);
    server.mgr.Dispatch();
    Event e;
    ASSERT_TRUE(server.listener.FindDisconnect(h2, &e));
    EXPECT_EQ(0x20000001, e.reason);
    // Two CONNECT events, one for each of this test's connections.
    EXPECT_EQ(2, server.listener.Count(Event::CONNECT));
    // The logger is a local of this test body, so the manager must stop using it before the body
    // ends.
    server.mgr.SetLogger(nullptr);
}

TEST(ConnectionManagerListeners, ListenerRegisteredTwiceIsRemovedCompletely) {
    CTCPIPConnectionManager mgr(8);
    mgr.Init();
    nettest::RecordingListener l;
    // The same listener registered twice gets each event twice: one connect gives two CONNECT
    // events.
    mgr.AddListener(&l, true);
    mgr.AddListener(&l, false);
    mgr.Connect("127.0.0.1", nettest::ClosedPort(), true);
    EXPECT_EQ(2, l.Count(Event::CONNECT));
    mgr.RemoveListener(&l);
    mgr.Connect("127.0.0.1", nettest::ClosedPort(), true);
    // Dispatch is run so that any deferred event would also be counted; the total stays at 2.
    mgr.Dispatch();
    EXPECT_EQ(2, l.Count(Event::CONNECT));
    mgr.Shutdown();
}

TEST_F(ConnectionManager, FindConnectionAcceptsOnlyTheExactIdText) {
    int client = -1;
    HConnection h = AcceptPeer(&client);
    ASSERT_NE(nullptr, h);
    CString id = server.mgr.GetConnectionId(h);
    // The first connection of a freshly started manager has the id text "0".
    EXPECT_EQ(CString("0"), id);
    EXPECT_EQ(h, server.mgr.FindConnection(id));
    // Only the exact decimal text matches: empty text, leading zeros, spaces, a hex prefix and a
    // number out of range all give nullptr.
    for (const char* text : {"", "00", " 0", "0x", "99999999999"}) {
        EXPECT_EQ(nullptr, server.mgr.FindConnection(text)) << "'" << text << "'";
    }
    server.mgr.Disconnect(h, false);
    server.mgr.Dispatch();
    // Once the connection has been destroyed its id no longer finds anything.
    EXPECT_TRUE(nettest::WaitUntil([&] { return server.mgr.FindConnection(id) == nullptr; }, 3000));
}

TEST_F(ConnectionManager, DispatchWithASignalRunsTheLoopOnTheCallersThread) {
    int client = Peer();
    ASSERT_GE(client, 0);
    CSignal signal(false);
    // With a time-out: returns by itself and has announced the peer.
    server.mgr.Dispatch(signal, 300);
    EXPECT_EQ(1, server.listener.Count(Event::CONNECT));
    EXPECT_FALSE(server.mgr.IsThreadPresent());  // the socket thread is gone for good
    // Without: keeps looping (several Dispatch() ticks) until the signal is
    // set, then returns and clears it.
    std::atomic<bool> set{false};
    // The setter waits for three dispatch ticks, sets its flag and only then the signal, so the
    // main thread can tell that Dispatch returned after the signal.
    std::thread setter([&] {
        int start = server.listener.Dispatches();
        nettest::WaitUntil([&] { return server.listener.Dispatches() >= start + 3; }, 5000);
        set = true;
        signal.SetSignal();
    });
    server.mgr.Dispatch(signal, 0);
    EXPECT_TRUE(set.load());
    setter.join();
    // Dispatch cleared the signal on its way out.
    EXPECT_FALSE(signal.CheckSignal());
    // The loop still serves the peer.
    HConnection h = server.listener.Connected(0);
    ASSERT_TRUE(nettest::WriteAll(client, "abc", 3));
    // Up to 20 rounds of 100 ms, about 2 s, for the three bytes to arrive.
    for (int i = 0; i < 20 && server.listener.DataOf(h) != "abc"; i++) server.mgr.Dispatch(signal, 100);
    EXPECT_EQ("abc", server.listener.DataOf(h));
}

TEST_F(ConnectionManager, LoggerSeesTheConnectionsTexts) {
    nettest::RecordingLogger logger;
    server.mgr.SetLogger(&logger);
    int client = -1;
    HConnection h = AcceptPeer(&client);
    ASSERT_NE(nullptr, h);
    server.mgr.SendData(h, "abc", 3);
    ASSERT_TRUE(nettest::WriteAll(client, "xyz", 3));
    ASSERT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.DataOf(h) == "xyz"; }, 5000));
    server.mgr.ClientError(h, 0x20000000);
    // Sizes are logged in hexadecimal with four digits: 3 bytes appear as 0x0003.
    EXPECT_EQ(1, logger.Count("TCPIP: Queue data, size = 0x0003"));
    EXPECT_EQ(1, logger.Count("TCPIP: Pre-sent data, size = 0x0003"));
    EXPECT_EQ(1, logger.Count("TCPIP: Recv data, size = 0x0003"));
    EXPECT_EQ(1, logger.Count("TCPIP: Disconnect 0x20000000"));
    // Delivers the pending disconnect before the logger is detached.
    server.mgr.Dispatch();
    server.mgr.SetLogger(nullptr);
}

TEST_F(ConnectionManager, ShutdownWithOpenConnectionsCallsNoListenerAndClosesEverything) {
    int a = -1, b = -1;
    ASSERT_NE(nullptr, AcceptPeer(&a));
    ASSERT_NE(nullptr, AcceptPeer(&b));
    HConnection hb = server.listener.Connected(1);
    // Two MiB is more than the peer's socket takes at once, so blocks are still queued when
    // Shutdown runs.
    std::string big(2 * 1024 * 1024, 'z');  // leaves queued blocks behind
    server.mgr.SendData(hb, big.data(), static_cast<int>(big.size()));
    Peer();                                               // accepted, maybe not announced
    server.mgr.Connect("localhost", server.port, false);  // resolving or connecting
    server.mgr.Connect("127.0.0.1", nettest::ClosedPort(), true);
    size_t eventsBefore = server.listener.Events().size();
    server.mgr.Shutdown();
    // Tells the fixture's server that Shutdown has already run, so its teardown does not repeat
    // it.
    server.shutDown = true;
    // Shutdown must call no listener: the event count stays unchanged.
    EXPECT_EQ(eventsBefore, server.listener.Events().size());
    EXPECT_TRUE(nettest::WaitForEof(a, 2000));
    // The second peer reads whatever arrives until the end of file, within 5 s.
    EXPECT_TRUE(nettest::ReadUntilEof(b, nullptr, 5000));
    // The hosting port is closed, so a new client is refused.
    EXPECT_EQ(-1, nettest::ConnectClient(server.port));
}

TEST(ConnectionManagerLifecycle, ManagerCanBeInitialisedAgainAfterShutdown) {
    CTCPIPConnectionManager mgr(4);
    for (int round = 0; round < 2; round++) {
        mgr.Init();
        int port = mgr.Host(0);
        EXPECT_GT(port, 0);
        HConnection h = mgr.Connect("127.0.0.1", port, true);
        // Ids start again from "0" after each Init.
        EXPECT_EQ(CString("0"), mgr.GetConnectionId(h));
        mgr.Shutdown();
    }
}

// Each EXPECT_DEATH runs its statement in a child process and matches the message it dies with.
TEST(ConnectionManagerDeathTest, BrokenCallingContractsAreFatal) {
    CTCPIPConnectionManager idle(4);
    EXPECT_DEATH(idle.Host(0), "Error connection manager not running.");
    EXPECT_DEATH(idle.Shutdown(), "Shutdown called before init");
    EXPECT_DEATH(idle.PauseReceive(nullptr, true), "Error connection manager not running.");
    EXPECT_DEATH(idle.SetUnsentLimit(-1), "negative unsent limit");
    EXPECT_DEATH(CTCPIPConnectionManager(1), "maxConnections must be greater than 1");
    // Destroying an initialised manager that was never shut down is fatal.
    EXPECT_DEATH(
        {
            CTCPIPConnectionManager m(4);
            m.Init();
        },
        "Error forgot to run shutdown.");
    CTCPIPConnectionManager mgr(4);
    mgr.Init();
    // Init on a running manager is fatal.
    EXPECT_DEATH(mgr.Init(), "Error init called twice.");
    // Host with 65535 dies with the out-of-range message, and Connect does too with port -1.
    EXPECT_DEATH(mgr.Host(65535), "Invalid port number, port is out of range");
    EXPECT_DEATH(mgr.Connect("127.0.0.1", -1, false), "Invalid port number, port is out of range");
    // A second flush of a connect not yet finished. The peer's queue of
    // unaccepted connections is full, so it drops the manager's SYN: the
    // connect stays unfinished however fast the socket thread is.
    int port = 0, peer = ListenOnFreePort(&port);
    int fill[2] = {ConnectClient(port), ConnectClient(port)};
    // With flush true a connect that stays unfinished is already flushing after the first
    // Disconnect below.
    HConnection h = mgr.Connect("127.0.0.1", port, true);
    mgr.Disconnect(h, true);
    // The second flushing Disconnect on the same handle is fatal.
    EXPECT_DEATH(mgr.Disconnect(h, true), "already flushing");
    for (int fd : fill) close(fd);
    close(peer);
    mgr.Shutdown();
}

TEST(ConnectionManagerDeathTest, DispatchFromInsideACallbackIsFatalNotAHang) {
    nettest::Server server;
    // Connect with true fires onConnect before returning, so this Dispatch runs inside a listener
    // callback.
    server.listener.onConnect = [&](HConnection) { server.mgr.Dispatch(); };
    EXPECT_DEATH(server.mgr.Connect("127.0.0.1", server.port, true), "called from inside a listener callback");
    // Cleared so the callback, which captures server, is not called again during teardown.
    server.listener.onConnect = nullptr;
}

#ifndef NDEBUG
TEST(ConnectionManagerDeathTest, HandleUsedAfterItsDisconnectIsCaughtInDebugBuilds) {
    nettest::Server server;
    HConnection h = server.mgr.Connect("127.0.0.1", nettest::ClosedPort(), true);
    server.mgr.Disconnect(h, false);
    server.mgr.Dispatch();
    // Waits until the connection has been destroyed, so the handle is stale.
    ASSERT_TRUE(nettest::WaitUntil([&] { return server.mgr.GetConnectionCount() == 0; }, 3000));
    // Only debug builds check the handle, hence the NDEBUG guard.
    EXPECT_DEATH(server.mgr.SendData(h, "x", 1), "Invalid connection handle");
}
#endif

namespace {

// A blocking connect to ip:port; true when the listener took it.
bool Reaches(const char* ip, int port) {
    // A blocking connect; on loopback it fails at once when nothing listens at that address.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    // Ports are stored in network byte order.
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &addr.sin_addr);
    bool ok = connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
    close(fd);
    return ok;
}

}  // namespace

// Every 127.x.y.z reaches the loopback device, so a listener bound to one of
// them shows whether the others are shut out.
TEST(ConnectionManagerHostAddress, ListensOnTheGivenAddressOnly) {
    // Each row gives whether Host opens with that address and which of the two loopback addresses
    // then reach the listener.
    const struct {
        const char* address;
        bool opens, onFirst, onSecond;  // Host succeeds; 127.0.0.1 and 127.0.0.2 reach it
    } cases[] = {
        {"", true, true, true},          {"0.0.0.0", true, true, true},      {"127.0.0.1", true, true, false},
        {"127.0.0.2", true, false, true}, {"localhost", false, false, false}, {"127.0.0", false, false, false},
        {"256.0.0.1", false, false, false}, {"192.0.2.1", false, false, false},  // not one of ours
    };
    // The last four addresses must fail: a host name, an incomplete address, an invalid byte and
    // an address that is not local.
    for (const auto& c : cases) {
        // Two managers per case: the second tries to take the same port after the first.
        CTCPIPConnectionManager mgr(4), same(4);
        mgr.Init();
        same.Init();
        int port = mgr.Host(0, c.address);
        EXPECT_EQ(c.opens, port > 0) << c.address;
        if (port > 0) {
            EXPECT_EQ(c.onFirst, Reaches("127.0.0.1", port)) << c.address;
            EXPECT_EQ(c.onSecond, Reaches("127.0.0.2", port)) << c.address;
            // The same address and port cannot be taken twice, so Host returns 0.
            EXPECT_EQ(0, same.Host(port, c.address)) << c.address << ": the port is taken there";
            EXPECT_EQ(c.onFirst ? 0 : port, same.Host(port, "127.0.0.1")) << c.address;
        } else {
            // A failed Host leaves the manager able to host on a valid address.
            EXPECT_GT(mgr.Host(0, "127.0.0.1"), 0) << c.address << ": a failure leaves the manager free";
        }
        mgr.Shutdown();
        same.Shutdown();
    }
}
