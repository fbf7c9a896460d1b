// Listening behind a load balancer that speaks the PROXY protocol: the
// header is read before the owner hears of the connection (and before a
// TLS handshake), its address stands for the peer's, and a bad header ends
// the connection unseen, counted by cause. Untrusted sources and the
// header's time-out are tested through the relay
// (tests/lobby/server/proxyserver_proxyprotocol_test.cpp).
#include <gtest/gtest.h>

#include <errno.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "common/src/network/tls.h"
#include "tests/common/src/network/nettest.h"
#include "tests/support/tlscerts.h"
#include "tests/support/tlspeer.h"

using nettest::Event;

namespace {

// Returns the header followed by tail, so a caller can put payload bytes straight after the header
// in a single write; the bad-header test cuts the result to its first 20 bytes to get a header
// that stops early.
std::string V2Tcp4(const char* tail = "") {
    // 192.0.2.7:51234 -> 198.51.100.1:27900, then a NOOP TLV.
    const unsigned char bytes[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A, 0x21, 0x11,
                                   0x00, 0x0F, 192,  0,    2,    7,    198,  51,   100,  1,    0xC8, 0x22, 0x6C, 0xFC,
                                   0x04, 0x00, 0x00};
    // The array is turned into a string with its explicit size so its zero bytes are kept;
    // building from a plain char pointer would stop at the first zero.
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes) + tail;
}

std::string V2Local() {
    const unsigned char bytes[] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51,
                                   0x55, 0x49, 0x54, 0x0A, 0x20, 0x00, 0x00, 0x00};
    return std::string(reinterpret_cast<const char*>(bytes), sizeof bytes);
}

// The peer's stream has ended (closed or reset); never waits.
bool PeerEnded(int fd) {
    // A zero time-out keeps the check from blocking: a socket that is not readable has neither an
    // end nor an error to report yet.
    if (!WaitReadable(fd, 0)) return false;
    char byte;
    // MSG_PEEK leaves any waiting byte in the socket so the check consumes nothing, and
    // MSG_DONTWAIT keeps recv from blocking if the readiness was spurious.
    ssize_t r = recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    // Zero is an orderly close; a failure other than EAGAIN or EWOULDBLOCK, such as a reset, also
    // counts as ended; a positive result means data is still waiting, so the stream has not ended.
    return r == 0 || (r < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

// Each test calls Start once; the fixture owns the manager, its recording listener and every
// client socket the test opens.
class ProxyManagerTest : public ::testing::Test {
protected:
    ~ProxyManagerTest() override {
        // m_bStarted is set only after Init, so a Start that failed while parsing the ranges skips
        // Shutdown, which the death test shows is fatal on a manager never initialised.
        if (m_bStarted) {
            mgr.RemoveListener(&listener);
            mgr.Shutdown();
        }
        // Peer records its socket even when the connect failed, so this may close -1, which merely
        // fails.
        for (int fd : peers) close(fd);
    }
    // Listens on loopback (address "" for dual-stack) for balancers at from.
    void Start(const char* from, const CString& address = "127.0.0.1", CTLSContext* pTLS = nullptr) {
        CAddressRanges ranges;
        std::string why;
        // An ASSERT in a helper returns only from Start, so the test body goes on running after a
        // failure here.
        ASSERT_TRUE(ranges.Parse(from, &why)) << why;
        mgr.Init();
        mgr.AddListener(&listener, true);
        mgr.SetProxyProtocol(ranges);
        m_bStarted = true;
        // Port 0 lets the system choose; Host and HostTLS return the chosen port, and the check
        // below treats 0 as failure.
        port = pTLS ? mgr.HostTLS(0, pTLS, address) : mgr.Host(0, address);
        ASSERT_NE(0, port);
    }
    int Peer(const char* source = nullptr) {
        int fd = ConnectFrom(source, port);
        // EXPECT rather than ASSERT so that Peer can still return a value; callers see the
        // negative descriptor.
        EXPECT_GE(fd, 0);
        peers.push_back(fd);
        return fd;
    }
    bool Announced(int count, int timeoutMs = 5000) {
        // count is the total number of announcements since Start, not a number of new ones, so
        // callers pass a running total.
        return nettest::PumpUntil(mgr, [&] { return listener.Count(Event::CONNECT) >= count; }, timeoutMs);
    }
    // The peer's stream ends (closed or reset) while the manager is pumped.
    bool Closed(int fd) {
        // The manager is pumped on each round so its side can read the header and end the
        // connection; the peer's end is then checked without blocking.
        return nettest::PumpUntil(mgr, [&] { return PeerEnded(fd); }, 5000);
    }
    // The number of connections ended for a bad header with the given cause; the bad-header test
    // reads it per cause.
    uint64_t Refused(int cause) { return mgr.GetProxyRefused(cause); }

    // 8 is the connection limit that the pending-header test fills with silent peers.
    CTCPIPConnectionManager mgr{8};
    nettest::RecordingListener listener;
    int port = 0;
    std::vector<int> peers;

private:
    bool m_bStarted = false;
};

TEST_F(ProxyManagerTest, HeaderAddressStandsForThePeerAndTheBytesAfterItReachTheOwner) {
    nettest::LogCapture log;
    // The whole loopback range is trusted, so every peer of this test may send a header.
    Start("127.0.0.0/8");
    struct {
        const char* name;
        std::string header;
        const char* ip;
        // When this is 0 the header carries no port to check, and only the IP is compared.
        int port;  // 0: the socket's
    } cases[] = {
        {"v1 TCP4", "PROXY TCP4 203.0.113.9 10.0.0.1 40000 27900\r\n", "203.0.113.9", 40000},
        {"v1 TCP6", "PROXY TCP6 2001:db8::9 2001:db8::1 40001 27900\r\n", "2001:db8::9", 40001},
        {"v1 UNKNOWN", "PROXY UNKNOWN\r\n", "127.0.0.1", 0},
        {"v2 TCP4 with a TLV", V2Tcp4(), "192.0.2.7", 51234},
        {"v2 LOCAL", V2Local(), "127.0.0.1", 0},
    };
    // Announcements accumulate across cases, so this total is both the count expected before each
    // header completes and the index of its connection.
    int announced = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = Peer();
        // Cut inside the header: nothing is announced until all of it came.
        size_t cut = c.header.size() / 2;
        ASSERT_TRUE(WriteAll(fd, c.header.substr(0, cut)));
        // The predicate never holds, so this simply pumps for 100 ms, giving the manager time to
        // act on the partial header; its false result is ignored.
        nettest::PumpUntil(mgr, [] { return false; }, 100);
        ASSERT_EQ(announced, listener.Count(Event::CONNECT));
        // The rest of the header and the payload come in one write, so the manager has to find
        // where the header ends and keep what follows for the owner.
        ASSERT_TRUE(WriteAll(fd, c.header.substr(cut) + "hello"));
        ASSERT_TRUE(Announced(++announced));
        HConnection h = listener.Connected(announced - 1);
        EXPECT_EQ(CString(c.ip), mgr.GetRemoteIP(h));
        if (c.port != 0) {
            EXPECT_EQ(c.port, mgr.GetRemotePort(h));
        }
        ASSERT_TRUE(nettest::PumpUntil(mgr, [&] { return listener.DataOf(h) == "hello"; }, 5000));
        // Five bytes, those of "hello" alone: the header's bytes are not counted as received data.
        EXPECT_EQ(5, mgr.GetDataRecv(h));
    }
    // No good header may count as refused under any cause.
    for (int cause = 0; cause < PROXY_REFUSED_KINDS; cause++) EXPECT_EQ(0u, Refused(cause));
    EXPECT_EQ(0, log.Count("PROXY protocol"));
}

TEST_F(ProxyManagerTest, BadHeadersEndTheConnectionUnseenCountedByCause) {
    nettest::LogCapture log;
    Start("127.0.0.1");
    struct {
        const char* name;
        std::string bytes;
        bool closeAfter;  // the peer closes after sending them
        int cause;
    } cases[] = {
        {"relay bytes", std::string("\x0c\x00\x00\x00\x02\x00\x00\x00", 8), false, PROXY_REFUSED_MALFORMED},
        {"a v1 line with a bad port", "PROXY TCP4 1.2.3.4 5.6.7.8 99999 1\r\n", false, PROXY_REFUSED_MALFORMED},
        {"a v1 line that never ends", "PROXY TCP4 " + std::string(120, '1'), false, PROXY_REFUSED_OVERSIZED},
        {"a v2 header announcing 4097 bytes", V2Local().substr(0, 14) + "\x10\x01", false, PROXY_REFUSED_OVERSIZED},
        {"a header cut by the peer's close", V2Tcp4().substr(0, 20), true, PROXY_REFUSED_MALFORMED},
    };
    // Counts per cause across the cases, so each check compares the manager's running counter with
    // the total so far.
    uint64_t expected[PROXY_REFUSED_KINDS] = {};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int fd = Peer();
        ASSERT_TRUE(WriteAll(fd, c.bytes));
        // SHUT_WR ends the peer's sending but keeps the socket open, so Closed can still see the
        // manager's end on it.
        if (c.closeAfter) shutdown(fd, SHUT_WR);
        ASSERT_TRUE(Closed(fd));
        expected[c.cause]++;
        // The counter may change after the socket has ended, so the test pumps until it reaches
        // the expected value.
        ASSERT_TRUE(nettest::PumpUntil(mgr, [&] { return Refused(c.cause) == expected[c.cause]; }, 5000));
    }
    // A plain TCP health check closes without a byte: closed, not refused.
    int check = Peer();
    shutdown(check, SHUT_WR);
    ASSERT_TRUE(Closed(check));
    uint64_t total = 0;
    for (int cause = 0; cause < PROXY_REFUSED_KINDS; cause++) total += Refused(cause);
    // Five cases, each refused once; the health check adds nothing to any cause.
    EXPECT_EQ(5u, total);
    // Refused connections are never announced, so they produce no DISCONNECT either.
    EXPECT_EQ(0, listener.Count(Event::CONNECT));
    EXPECT_EQ(0, listener.Count(Event::DISCONNECT));
    // One line for the first of the burst; the others wait for its second.
    EXPECT_GE(log.Count("TCPIP: PROXY protocol:"), 1);
    EXPECT_LT(log.Count("TCPIP: PROXY protocol:"), 5);
    // Waits until every ended connection has been destroyed by the manager.
    ASSERT_TRUE(nettest::PumpUntil(mgr, [&] { return mgr.GetConnectionCount() == 0; }, 5000));
}

TEST_F(ProxyManagerTest, IPv4PeerOfADualStackSocketMatchesIPv4RangesAndIPv6PeersIPv6Ones) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback";
    // The empty address listens dual-stack; the IPv4 peer arriving on it must still match the IPv4
    // entry 127.0.0.1.
    Start("127.0.0.1 ::1", "");
    int v4 = ConnectAddress("127.0.0.1", port);
    int v6 = ConnectAddress("::1", port);
    peers.push_back(v4);
    peers.push_back(v6);
    ASSERT_TRUE(WriteAll(v4, "PROXY TCP4 192.0.2.1 192.0.2.2 1 2\r\n"));
    // Waiting for the first announcement before the second peer writes keeps the announcement
    // order fixed: index 0 is the IPv4 peer and index 1 the IPv6 one.
    ASSERT_TRUE(Announced(1));
    ASSERT_TRUE(WriteAll(v6, "PROXY TCP6 2001:db8::1 2001:db8::2 1 2\r\n"));
    ASSERT_TRUE(Announced(2));
    EXPECT_EQ(CString("192.0.2.1"), mgr.GetRemoteIP(listener.Connected(0)));
    EXPECT_EQ(CString("2001:db8::1"), mgr.GetRemoteIP(listener.Connected(1)));
    // Neither peer was refused as untrusted, which is how a wrong match would show.
    EXPECT_EQ(0u, Refused(PROXY_REFUSED_UNTRUSTED));
}

TEST_F(ProxyManagerTest, CapPerAddressCountsTheHeadersAddressNotTheBalancers) {
    // Set before Start so the limit of one connection per address is in force for the first
    // connection.
    mgr.SetMaxConnectionsPerAddress(1);
    Start("127.0.0.1");
    const char* headers[] = {"PROXY TCP4 192.0.2.7 1.1.1.1 1 2\r\n", "PROXY TCP4 192.0.2.7 1.1.1.1 3 2\r\n",
                             "PROXY TCP4 192.0.2.8 1.1.1.1 4 2\r\n"};
    // One after the other: a pass serves the newest ready connection first.
    int fds[3];
    for (int i = 0; i < 3; i++) {
        fds[i] = Peer();
        ASSERT_TRUE(WriteAll(fds[i], headers[i]));
        ASSERT_TRUE(i == 1 ? Closed(fds[i]) : Announced(i == 0 ? 1 : 2));
    }
    EXPECT_EQ(CString("192.0.2.7"), mgr.GetRemoteIP(listener.Connected(0)));
    EXPECT_EQ(CString("192.0.2.8"), mgr.GetRemoteIP(listener.Connected(1)));
    // The first one's place is free again once it has gone.
    close(fds[0]);
    ASSERT_TRUE(nettest::PumpUntil(mgr, [&] { return listener.Count(Event::DISCONNECT) == 1; }, 5000));
    ASSERT_TRUE(nettest::PumpUntil(mgr, [&] { return mgr.GetConnectionCount() == 1; }, 5000));
    ASSERT_TRUE(WriteAll(Peer(), headers[1]));
    ASSERT_TRUE(Announced(3));
}

TEST_F(ProxyManagerTest, PendingHeadersTakeTheirPlaceAgainstTheConnectionLimit) {
    Start("127.0.0.1");
    std::vector<int> silent;
    // Eight peers send nothing: their headers are pending, yet each takes one of the manager's
    // eight places.
    for (int i = 0; i < 8; i++) silent.push_back(Peer());
    ASSERT_TRUE(nettest::PumpUntil(mgr, [&] { return mgr.GetConnectionCount() == 8; }, 5000));
    int late = Peer();
    // The ninth peer finds no place and is closed without ever being announced.
    ASSERT_TRUE(Closed(late));
    // The count stays at 8: the ninth was never kept.
    EXPECT_EQ(8, mgr.GetConnectionCount());
    EXPECT_EQ(0, listener.Count(Event::CONNECT));
}

TEST_F(ProxyManagerTest, TLSHandshakeFollowsTheHeaderOnTheTLSListener) {
    CTLSContext tls;
    CString error;
    // The server certificate and key come from the test support files; error carries the reason
    // when loading fails.
    ASSERT_TRUE(tls.LoadServer(TestCert("server.pem").c_str(), TestCert("server.key").c_str(), &error)) << error.Ptr();
    Start("127.0.0.1", "127.0.0.1", &tls);
    // Runs once with a v2 header and once with a v1 text header, each followed by the TLS
    // handshake.
    for (const std::string& header : {V2Tcp4(), std::string("PROXY TCP4 198.51.100.20 10.0.0.1 7 8\r\n")}) {
        int fd = Peer();
        CTlsPeer client;
        // Header and ClientHello in one write: the hello must stay for TLS.
        client.Step();
        ASSERT_TRUE(WriteAll(fd, header + client.Take()));
        // Handshake blocks on the peer's socket, so a second thread pumps the manager until it
        // announces one more connection; the target is read when that thread starts.
        std::thread pump([&] { Announced(listener.Count(Event::CONNECT) + 1); });
        bool done = client.Handshake(fd, 5000);
        // Joined before the result is asserted, so the thread never outlives the locals it uses.
        pump.join();
        ASSERT_TRUE(done);
        ASSERT_TRUE(WriteAll(fd, client.Seal("over tls")));
        // The newest announcement belongs to this round's peer.
        HConnection h = listener.Connected(listener.Count(Event::CONNECT) - 1);
        ASSERT_NE(nullptr, h);
        EXPECT_TRUE(mgr.IsTLS(h));
        // A v1 header starts with the text PROXY, which is how the expected address is picked for
        // each round.
        EXPECT_EQ(CString(header[0] == 'P' ? "198.51.100.20" : "192.0.2.7"), mgr.GetRemoteIP(h));
        ASSERT_TRUE(nettest::PumpUntil(mgr, [&] { return listener.DataOf(h) == "over tls"; }, 5000));
    }
    // Neither handshake counted as a TLS failure.
    EXPECT_EQ(0u, mgr.GetTLSFailures());
}

}  // namespace
