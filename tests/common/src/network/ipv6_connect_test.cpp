// Connecting over IPv6: address literals and the resolver's answers, the
// walk through a name's addresses (a refused one moves on, an established
// one that closes does not), the connection manager and the relay client to
// "::1", and the web client with "[v6]:port" hosts against Python's
// http.server listening on ::1. Every test skips only where the machine has
// no IPv6 loopback at all.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/src/network/resolve.h"
#include "common/src/network/tcpipconnection.h"
#include "common/src/network/tcpipsocket.h"
#include "common/src/network/webclient.h"
#include "lobby/common/relayclient.h"
#include "tests/common/src/network/nettest.h"
#include "tests/support/process.h"
#include "tests/support/tempdir.h"

namespace {

const char* const kNoIPv6 = "this machine has no IPv6 loopback (::1)";

// A raw listener on ::1 (port 0: the system chooses); -1 without IPv6.
int ListenV6(int* pPort) {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    struct sockaddr_in6 addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    socklen_t len = sizeof(addr);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 || listen(fd, 16) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) {
        close(fd);
        return -1;
    }
    *pPort = ntohs(addr.sin6_port);
    return fd;
}

// A port nothing listens on, on ::1 and 127.0.0.1 alike: taken and freed.
int ClosedPort() {
    int port = 0;
    int fd = ListenV6(&port);
    if (fd >= 0) close(fd);
    return port;
}

bool HasIPv6() {
    int port = 0;
    int fd = ListenV6(&port);
    if (fd < 0) return false;
    close(fd);
    return true;
}

int AcceptWithin(int listener, int timeoutMs) {
    if (!TCPIP_Wait(listener, TCPIP_WAIT_READ, timeoutMs)) return -1;
    return accept(listener, nullptr, nullptr);
}

class IPv6Test : public ::testing::Test {
protected:
    void SetUp() override {
        if (!HasIPv6()) GTEST_SKIP() << kNoIPv6;
    }
};

TEST(IPv6Literals, FamiliesAndLiterals) {
    const struct {
        const char* text;
        int family;
        bool literal;
    } cases[] = {
        {"127.0.0.1", AF_INET, true},   {"::1", AF_INET6, true},         {"fe80::1", AF_INET6, true},
        {"::ffff:1.2.3.4", AF_INET6, true}, {"localhost", AF_UNSPEC, false}, {"[::1]", AF_UNSPEC, false},
        {"::1%lo", AF_UNSPEC, false},   {"", AF_UNSPEC, false},          {"1:2:3:4:5:6:7:8:9", AF_UNSPEC, false},
        {"255.255.255.255", AF_INET, false},  // the broadcast address is looked up as a name
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.family, TCPIP_AddressFamily(c.text)) << c.text;
        EXPECT_EQ(c.literal, TCPIP_IsAddressLiteral(c.text)) << c.text;
    }
    EXPECT_EQ(AF_UNSPEC, TCPIP_AddressFamily(nullptr));
    int error = 0;
    int fd = TCPIP_Socket(&error, AF_INET6);
    if (fd < 0) GTEST_SKIP() << kNoIPv6;
    EXPECT_FALSE(TCPIP_Connect(fd, "[::1]", 80, &error));
    EXPECT_EQ(EINVAL, error);
    TCPIP_Close(fd);
}

TEST_F(IPv6Test, ResolverReturnsIPv6LiteralsAndEveryAddressInOrder) {
    CVector<CString> ips;
    ASSERT_TRUE(TCPIP_ResolveAll("::1", &ips));
    ASSERT_EQ(1, ips.Count());
    EXPECT_STREQ("::1", ips[0].Ptr());
    ASSERT_TRUE(TCPIP_ResolveAll("127.0.0.1", &ips));
    ASSERT_EQ(1, ips.Count());
    EXPECT_STREQ("127.0.0.1", ips[0].Ptr());
    EXPECT_FALSE(TCPIP_ResolveAll("no-such-host.invalid", &ips));
    EXPECT_EQ(0, ips.Count());
    char ip[64];
    ASSERT_TRUE(TCPIP_Resolve("::1", ip, sizeof(ip)));
    EXPECT_STREQ("::1", ip);
    EXPECT_FALSE(TCPIP_Resolve("::1", ip, 3));  // does not fit
    // "localhost" gives each address once, in the resolver's order.
    ASSERT_TRUE(TCPIP_ResolveAll("localhost", &ips));
    for (int i = 0; i < ips.Count(); i++) {
        EXPECT_TRUE(TCPIP_IsAddressLiteral(ips[i].Ptr())) << ips[i].Ptr();
        for (int j = 0; j < i; j++) EXPECT_FALSE(ips[i] == ips[j]);
    }
}

// The resolver thread hands an IPv6 answer to a receiver that takes only
// the first address.
struct FirstOnly : public IResolveDNSCallback {
    std::string got;
    bool failed = false;
    void ResolveComplete(const char* ip) override { got = ip; }
    void ResolveFailed() override { failed = true; }
};

TEST_F(IPv6Test, ResolverThreadPassesIPv6ToFirstAddressReceivers) {
    FirstOnly result;
    {
        CResolveDNS lookup("::1", &result);
        lookup.Start();
    }  // waits for the callback
    EXPECT_FALSE(result.failed);
    EXPECT_EQ("::1", result.got);
}

// One outgoing connection driven by hand, with the manager's part (lock,
// timers, logger field, and the socket thread's reaction to a failed
// connect) played here.
struct Walk {
    CTimerManager timers;
    HMutex lock = OS_MutexCreate(MT_BINARY);
    nettest::RecordingLogger logger;
    IConnectionManagerLogger* pLogger = &logger;
    CTCPIPConnection* conn = nullptr;

    ~Walk() {
        if (conn) {
            delete conn->DetachResolver();
            OS_MutexLock(lock);
            conn->CloseSocket(true);
            OS_MutexUnlock(lock);
            delete conn;
        }
        OS_MutexDestroy(lock);
    }

    // A connection to a name whose lookup answered ips (no lookup runs).
    void Resolved(const std::vector<const char*>& ips, int port) {
        OS_MutexLock(lock);
        conn = new CTCPIPConnection(9, -1, port, "walk.invalid", &timers, lock, &pLogger, false);
        conn->Announce();
        OS_MutexUnlock(lock);
        CVector<CString> list;
        for (const char* ip : ips) list.AddToTail(CString(ip));
        conn->ResolveCompleteAll(list);
    }

    // Connects as the socket thread does: Connect while CONNECTING; a
    // socket whose connect failed reports FAILED (as its receive would).
    // Stops when connected or disconnected.
    void Run() {
        for (int step = 0; step < 8; step++) {
            OS_MutexLock(lock);
            if (conn->GetStatus() == TCPIP_STATUS_CONNECTING) conn->Connect();
            int s = conn->GetSocket();
            OS_MutexUnlock(lock);
            if (conn->GetStatus() != TCPIP_STATUS_CONNECTED) return;
            TCPIP_Wait(s, TCPIP_WAIT_WRITE, 2000);
            OS_MutexLock(lock);
            int error = TCPIP_SocketError(s);
            if (error != 0) conn->Disconnect(TCPIP_REASON_FAILED, false);
            OS_MutexUnlock(lock);
            if (error == 0) return;
        }
    }
};

TEST_F(IPv6Test, ConnectWalksTheAddressesUntilOneAnswers) {
    int port6 = 0;
    int listener6 = ListenV6(&port6);
    int port4 = 0;
    int listener4 = nettest::ListenLoopback(&port4);
    const struct {
        std::vector<const char*> ips;
        int port;
        int listener;
        const char* connectedTo;  // null: the connection fails
    } cases[] = {
        {{"::1"}, port6, listener6, "::1"},
        {{"127.0.0.1", "::1"}, port6, listener6, "::1"},  // 127.0.0.1 refuses on the IPv6 listener's port
        {{"::1", "127.0.0.1"}, port4, listener4, "127.0.0.1"},
        {{"::1", "::1", "127.0.0.1"}, port4, listener4, "127.0.0.1"},
        {{"::1", "127.0.0.1"}, ClosedPort(), -1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.connectedTo ? c.connectedTo : "none");
        Walk walk;
        walk.Resolved(c.ips, c.port);
        walk.Run();
        if (c.connectedTo == nullptr) {
            EXPECT_EQ(TCPIP_STATUS_DISCONNECTED, walk.conn->GetStatus());
            EXPECT_EQ(TCPIP_REASON_FAILED, walk.conn->GetClientError());
            EXPECT_EQ(1, walk.logger.Count("TCPIP: Disconnect"));  // the last address's failure only
            EXPECT_EQ(static_cast<int>(c.ips.size()) - 1, walk.conn->GetAddressIndex());
            continue;
        }
        ASSERT_EQ(TCPIP_STATUS_CONNECTED, walk.conn->GetStatus());
        EXPECT_STREQ(c.connectedTo, walk.conn->GetIP());
        EXPECT_EQ(0, walk.logger.Count("TCPIP: Disconnect"));
        int peer = AcceptWithin(c.listener, 2000);
        ASSERT_GE(peer, 0);
        OS_MutexLock(walk.lock);
        EXPECT_TRUE(walk.conn->QueueData("v6", 2));
        OS_MutexUnlock(walk.lock);
        char got[2] = {0, 0};
        EXPECT_EQ(2, recv(peer, got, 2, MSG_WAITALL));
        EXPECT_EQ(0, memcmp(got, "v6", 2));
        close(peer);
    }
    close(listener6);
    close(listener4);
}

TEST_F(IPv6Test, AnEstablishedConnectionThatEndsDoesNotMoveOn) {
    int port = 0;
    int listener = ListenV6(&port);
    Walk walk;
    walk.Resolved({"::1", "127.0.0.1"}, port);
    walk.Run();
    ASSERT_EQ(TCPIP_STATUS_CONNECTED, walk.conn->GetStatus());
    int peer = AcceptWithin(listener, 2000);
    ASSERT_GE(peer, 0);
    close(peer);
    ASSERT_TRUE(TCPIP_Wait(walk.conn->GetSocket(), TCPIP_WAIT_READ, 2000));
    // The socket thread reads the end before any data: FAILED, reported.
    OS_MutexLock(walk.lock);
    walk.conn->Disconnect(TCPIP_REASON_FAILED, false);
    OS_MutexUnlock(walk.lock);
    EXPECT_EQ(TCPIP_STATUS_DISCONNECTED, walk.conn->GetStatus());
    EXPECT_EQ(0, walk.conn->GetAddressIndex());
    EXPECT_EQ(1, walk.logger.Count("TCPIP: Disconnect"));
    close(listener);
}

// The manager connects to target, sends and receives through a raw ::1
// listener, and reports the peer as "::1".
void ManagerRoundTrip(const char* target) {
    int port = 0;
    int listener = ListenV6(&port);
    ASSERT_GE(listener, 0);
    nettest::Server server;
    HConnection h = server.mgr.Connect(target, port, false);
    server.mgr.SendData(h, "hi", 2);
    int peer = -1;
    // Announced, and so connected, by the manager's Dispatch.
    EXPECT_TRUE(nettest::PumpUntil(server.mgr, [&] { return (peer = AcceptWithin(listener, 0)) >= 0; }, 5000));
    close(listener);
    ASSERT_GE(peer, 0);
    char got[2] = {0, 0};
    EXPECT_EQ(2, recv(peer, got, 2, MSG_WAITALL));
    EXPECT_EQ(0, memcmp(got, "hi", 2));
    EXPECT_EQ(2, send(peer, "ok", 2, 0));
    EXPECT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.DataOf(h) == "ok"; }, 5000));
    EXPECT_STREQ("::1", server.mgr.GetRemoteIP(h).Ptr());
    server.mgr.Disconnect(h, false);
    close(peer);
}

TEST_F(IPv6Test, ManagerConnectsToIPv6LiteralAndReportsRefusal) {
    ManagerRoundTrip("::1");
    // A refused IPv6 connect fails as any refused connect.
    nettest::Server server;
    HConnection h = server.mgr.Connect("::1", ClosedPort(), false);
    nettest::Event end;
    EXPECT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.FindDisconnect(h, &end); }, 5000));
    EXPECT_EQ(TCPIP_REASON_FAILED, end.reason);
}

TEST_F(IPv6Test, ManagerConnectsToANameOfIPv6Loopback) {
    for (const char* name : {"localhost", "ip6-localhost", "ip6-loopback", "localhost6"}) {
        CVector<CString> ips;
        if (!TCPIP_ResolveAll(name, &ips)) continue;
        for (int i = 0; i < ips.Count(); i++) {
            // Only ::1 listens: any other address of the name refuses first.
            if (ips[i] == "::1") return ManagerRoundTrip(name);
        }
    }
    GTEST_SKIP() << "no host name resolves to ::1 here (/etc/hosts lacks an IPv6 localhost entry)";
}

TEST_F(IPv6Test, RelayClientConnectsToIPv6) {
    int port = 0;
    int listener = ListenV6(&port);
    CRelayClient client;
    EXPECT_TRUE(client.Connect("::1", port, 2000));
    EXPECT_TRUE(client.IsOpen());
    int peer = AcceptWithin(listener, 2000);
    EXPECT_GE(peer, 0);
    if (peer >= 0) close(peer);
    EXPECT_FALSE(client.Connect("::1", ClosedPort(), 2000));
    EXPECT_FALSE(client.IsOpen());
    close(listener);
}

TEST(WebClientURL, SplitsBracketedIPv6HostsAndRejectsBadOnes) {
    const struct {
        const char* host;
        bool ok;
        const char* address;
        int port;  // 80 when the host names none
    } cases[] = {
        {"[::1]:8080", true, "::1", 8080},
        {"[::1]", true, "::1", 80},
        {"[fe80::1:2]:1", true, "fe80::1:2", 1},
        {"example.com:81", true, "example.com", 81},
        {"10.0.0.1", true, "10.0.0.1", 80},
        {"[::1", false, "", 0},
        {"::1]:80", false, "", 0},
        {"[::1]80", false, "", 0},
        {"[::1]:", false, "", 0},
        {"[::1]:65535", false, "", 0},
        {"[::1]:x", false, "", 0},
        {"[]:80", false, "", 0},
        {"[example.com]:80", false, "", 0},
        {"[127.0.0.1]", false, "", 0},
        {"[::1]]:80", false, "", 0},
        {"a[b]:80", false, "", 0},
    };
    for (const auto& c : cases) {
        CString address("untouched");
        int port = 80;
        EXPECT_EQ(c.ok, WebClient_SplitHost(CString(c.host), &address, &port)) << c.host;
        if (!c.ok) {
            EXPECT_STREQ("untouched", address.Ptr()) << c.host;
            EXPECT_EQ(80, port) << c.host;
            continue;
        }
        EXPECT_STREQ(c.address, address.Ptr()) << c.host;
        EXPECT_EQ(c.port, port) << c.host;
    }
}

TEST_F(IPv6Test, WebClientFetchesFromPythonOnIPv6) {
    std::string dir = MakeTempDir();
    WriteFile(dir + "/hello.txt", "hello world\n");
    WriteFile(dir + "/server.py", ReadFile(NB_SOURCE_DIR "/tests/common/src/network/http_server.py"));
    chmod((dir + "/server.py").c_str(), 0755);
    int port = 0;
    {
        CTestProcess server;
        if (server.Start(dir + "/server.py", dir, {{"NB_HTTP_BIND", "::1"}}) && server.WaitForOutput("port ", 10000)) {
            std::string out = server.Output();
            port = atoi(out.c_str() + out.find("port ") + 5);
        }
        ASSERT_GT(port, 0) << "python3 did not start on ::1: " << server.Output();
        std::string hostPort = "[::1]:" + std::to_string(port);
        const struct {
            std::string url;
            int port;
            std::string body;
        } cases[] = {
            {"http://" + hostPort + "/echo?x=1", 1, "/echo?x=1|" + hostPort + "|close"},
            {"[::1]/echo", port, "/echo|[::1]|close"},  // the port argument; Host as written
            {hostPort + "/hello.txt", 1, "hello world\n"},
        };
        CWebClient client;
        for (const auto& c : cases) {
            CBuffer buffer;
            EXPECT_TRUE(client.Download(c.url.c_str(), "", buffer, c.port, true)) << c.url;
            EXPECT_EQ(c.body, std::string(static_cast<const char*>(buffer.Data()), static_cast<size_t>(buffer.Length())))
                << c.url;
        }
        CBuffer buffer;
        EXPECT_FALSE(client.Download(("http://[::1:" + std::to_string(port) + "/echo").c_str(), "", buffer, 1, true));
        EXPECT_EQ(0, buffer.Length());
    }
    RemoveTree(dir);
}

}  // namespace
