// Descriptor limits: well over 1024 descriptors, a descriptor beyond the
// manager's 4096, and accept failing for lack of descriptors. The cap on
// accepted connections per peer address.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "tests/common/src/network/nettest.h"

using nettest::Event;

namespace {

// Raises the soft open-files limit to at least want; false when the hard
// limit does not allow it.
bool RaiseFileLimit(rlim_t want) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0) return false;
    if (rl.rlim_cur >= want) return true;
    if (rl.rlim_max != RLIM_INFINITY && rl.rlim_max < want) return false;
    rl.rlim_cur = want;
    return setrlimit(RLIMIT_NOFILE, &rl) == 0;
}

double CpuSeconds() {
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

}  // namespace

TEST(ConnectionManagerLimits, ServesWellOverAThousandConnections) {
    const int count = 1200;
    if (!RaiseFileLimit(2 * count + 200)) GTEST_SKIP() << "open-files hard limit too low for " << count << " peers";
    nettest::Server server(4096);
    server.listener.recordData = true;
    std::vector<int> clients;
    while (static_cast<int>(clients.size()) < count) {
        // The backlog holds 10: keep only a few unaccepted peers waiting.
        int announced = server.listener.Count(Event::CONNECT);
        while (static_cast<int>(clients.size()) < count && static_cast<int>(clients.size()) - announced < 8) {
            int fd = nettest::ConnectClient(server.port);
            ASSERT_GE(fd, 0);
            clients.push_back(fd);
        }
        server.mgr.Dispatch();
    }
    ASSERT_TRUE(
        nettest::PumpUntil(server.mgr, [&] { return server.listener.Count(Event::CONNECT) == count; }, 20000));
    // The newest connections sit far above descriptor 1024: they must work
    // both ways like the first one.
    int highest = 0;
    for (int i : {0, count - 3, count - 2, count - 1}) {
        HConnection h = server.listener.Connected(i);
        int s = static_cast<CTCPIPConnection*>(h)->GetSocket();
        if (s > highest) highest = s;
        std::string text = "to " + std::to_string(i);
        server.mgr.SendData(h, text.data(), static_cast<int>(text.size()));
    }
    EXPECT_GT(highest, 2000);
    for (int i : {0, count - 3, count - 2, count - 1}) {
        std::string text = "to " + std::to_string(i);
        std::string got(text.size(), 0);
        ASSERT_TRUE(nettest::ReadExactly(clients[static_cast<size_t>(i)], &got[0], got.size(), 5000));
        EXPECT_EQ(text, got);
        ASSERT_TRUE(nettest::WriteAll(clients[static_cast<size_t>(i)], "up", 2));
    }
    HConnection last = server.listener.Connected(count - 1);
    ASSERT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.DataOf(last) == "up"; }, 5000));
    EXPECT_EQ("up", server.listener.DataOf(server.listener.Connected(0)));
    close(clients.back());
    ASSERT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.FindDisconnect(last, nullptr); }, 5000));
    for (int fd : clients) close(fd);
}

// Descriptor numbers are the process's business, not a manager's: a socket
// numbered past 4096 is served like any other.
TEST(ConnectionManagerLimits, AcceptedDescriptorBeyond4096IsServed) {
    if (!RaiseFileLimit(4096 + 64)) GTEST_SKIP() << "open-files hard limit too low";
    nettest::Server server;
    int base = open("/dev/null", O_RDONLY);
    std::vector<int> fillers{base};
    for (int fd = base; fd < 4096;) {
        fd = dup(base);
        ASSERT_GE(fd, 0);
        fillers.push_back(fd);
    }
    int client = nettest::ConnectClient(server.port);
    ASSERT_GE(client, 0);
    ASSERT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.Count(Event::CONNECT) == 1; }, 5000));
    ASSERT_TRUE(nettest::WriteAll(client, "past", 4));
    HConnection h = server.listener.Connected(0);
    EXPECT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.DataOf(h) == "past"; }, 5000));
    for (int fd : fillers) close(fd);
    close(client);
}

TEST(ConnectionManagerLimits, FailingAcceptRestsTheListenerWhileServedConnectionsGoOn) {
    nettest::LogCapture log;
    nettest::Server server;
    int served = -1;
    HConnection h = server.Accept(&served);
    ASSERT_NE(nullptr, h);
    int pending = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(pending, 0);
    struct rlimit saved;
    getrlimit(RLIMIT_NOFILE, &saved);
    // No descriptor left: the lowest free one becomes the limit.
    int probe = open("/dev/null", O_RDONLY);
    ASSERT_GE(probe, 0);
    close(probe);
    struct rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(probe);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &tight));

    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(server.port));
    bool connected = connect(pending, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0;
    double cpuBefore = CpuSeconds();
    // For more than a second the served connection keeps working.
    for (int i = 0; i < 6; i++) {
        server.mgr.SendData(h, "p", 1);
        char c;
        EXPECT_TRUE(nettest::ReadExactly(served, &c, 1, 2000));
        EXPECT_TRUE(nettest::WriteAll(served, "q", 1));
        // Deliberate: time passes while the listener keeps failing.
        OS_Sleep(200);
        server.mgr.Dispatch();
    }
    double cpuUsed = CpuSeconds() - cpuBefore;
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &saved));
    ASSERT_TRUE(connected);
    EXPECT_EQ(1, log.Count("TCPIP: accept failed on errno 0x0018"));  // EMFILE, logged once
    EXPECT_LT(cpuUsed, 0.6);  // a spinning socket thread would burn the whole 1.2 s
    EXPECT_EQ("qqqqqq", server.listener.DataOf(h));
    // With descriptors back, the waiting peer is served after the rest.
    ASSERT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.Count(Event::CONNECT) == 2; }, 3000));
    close(pending);
    close(served);
}

namespace {

// Peers from any address of 127/8 (loopback takes them all), the manager
// Host()ing on all addresses with a cap of 3.
class PerAddressCap : public nettest::ManagerTest {
protected:
    PerAddressCap() { server.mgr.SetMaxConnectionsPerAddress(3); }

    // A blocking peer bound to from and connected; closed by the fixture.
    int PeerFrom(const char* from) {
        int fd = socket(AF_INET, SOCK_STREAM, 0);
        struct sockaddr_in addr, to;
        memset(&addr, 0, sizeof(addr));
        addr.sin_family = AF_INET;
        to = addr;
        inet_pton(AF_INET, from, &addr.sin_addr);
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(static_cast<uint16_t>(server.port));
        peers.push_back(fd);
        bool connected = bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) == 0 &&
                         connect(fd, reinterpret_cast<struct sockaddr*>(&to), sizeof(to)) == 0;
        EXPECT_TRUE(connected) << "no connection from " << from;
        return fd;
    }
    // A peer from the address, announced (null, with a failure, otherwise).
    HConnection Admit(const char* from, int* pPeer = nullptr) {
        int before = server.listener.Count(Event::CONNECT);
        int fd = PeerFrom(from);
        if (pPeer) *pPeer = fd;
        if (nettest::PumpUntil(server.mgr, [&] { return server.listener.Count(Event::CONNECT) > before; }, 5000)) {
            return server.listener.Connected(before);
        }
        ADD_FAILURE() << "no peer from " << from << " announced";
        return nullptr;
    }
    // A peer from the address that the server closes (EOF or reset).
    void ExpectRefused(const char* from) {
        EXPECT_TRUE(nettest::WaitForEof(PeerFrom(from), 3000)) << "peer from " << from << " not closed";
    }
};

}  // namespace

TEST_F(PerAddressCap, PeersPastTheCapAreClosedUnannouncedWhileOtherAddressesAndFreedPlacesAreServed) {
    int firstPeer = -1;
    HConnection first = Admit("127.0.0.1", &firstPeer);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, Admit("127.0.0.1"));
    ASSERT_NE(nullptr, Admit("127.0.0.1"));
    ExpectRefused("127.0.0.1");
    HConnection other = Admit("127.0.0.2");
    ASSERT_NE(nullptr, other);
    EXPECT_STREQ("127.0.0.2", server.mgr.GetRemoteIP(other).Ptr());
    // Accepted before the last one, the refused peer would have been
    // announced first: it never had a place at all.
    server.mgr.Dispatch();
    EXPECT_EQ(4, server.listener.Count(Event::CONNECT));
    EXPECT_EQ(0, server.listener.Count(Event::DISCONNECT));
    EXPECT_EQ(4, server.mgr.GetConnectionCount());

    // A place is free again once the closed connection's object is gone.
    shutdown(firstPeer, SHUT_RDWR);
    AwaitDisconnect(first);
    ASSERT_TRUE(nettest::WaitUntil([&] { return server.mgr.GetConnectionCount() == 3; }, 5000));
    ASSERT_NE(nullptr, Admit("127.0.0.1"));
    ExpectRefused("127.0.0.1");
    server.mgr.Dispatch();
    EXPECT_EQ(5, server.listener.Count(Event::CONNECT));
}

TEST_F(PerAddressCap, CapZeroIsNoLimitAndTheDefault) {
    EXPECT_EQ(0, CTCPIPConnectionManager(4).GetMaxConnectionsPerAddress());
    server.mgr.SetMaxConnectionsPerAddress(0);
    for (int i = 0; i < 5; i++) ASSERT_NE(nullptr, Admit("127.0.0.1")) << "peer " << i;
}

// Connecting to itself: the outgoing end (made first) would take the only
// place of 127.0.0.1 if it counted, and the accepted end would be refused.
TEST_F(PerAddressCap, ConnectionsMadeByConnectDoNotCount) {
    server.mgr.SetMaxConnectionsPerAddress(1);
    server.mgr.Connect("127.0.0.1", server.port, false);
    ASSERT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.Count(Event::CONNECT) == 2; }, 5000));
    ExpectRefused("127.0.0.1");
}

TEST_F(PerAddressCap, RefusalsAreLoggedOncePerBurstNamingTheCapAndTheLastAddress) {
    nettest::LogCapture log;
    server.mgr.SetMaxConnectionsPerAddress(1);
    ASSERT_NE(nullptr, Admit("127.0.0.1"));
    ASSERT_NE(nullptr, Admit("127.0.0.2"));
    for (const char* from : {"127.0.0.1", "127.0.0.1", "127.0.0.2"}) ExpectRefused(from);
    EXPECT_EQ(1, log.Count("Max connections per address exceeded (1 connections from 127.0.0.1)"));
    EXPECT_EQ(1, log.Count("Max connections per address exceeded"));
    OS_TestAdvanceTickCount(1000);
    EXPECT_TRUE(nettest::PumpUntil(
        server.mgr,
        [&] { return log.Count("Max connections per address exceeded (1 connections from 127.0.0.2) (2 more)") == 1; },
        5000));
    EXPECT_EQ(0, log.Count("Max connections exceeded"));
}
