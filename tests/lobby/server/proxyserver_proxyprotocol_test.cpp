// The relay behind a load balancer speaking the PROXY protocol: by hand
// (a raw socket sends the header, then logs in), the configuration's
// mistakes through the daemon binary, and haproxy as the real balancer in
// front of the plain, TLS and WebSocket listeners.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <sys/stat.h>

#include <memory>
#include <mutex>
#include <string>

#include "common/src/cbase.h"
#include "common/src/iniparser.h"
#include "lobby/common/relayclient.h"
#include "lobby/server/proxyserver.h"
#include "lobby/server/statusserver.h"
#include "tests/support/process.h"
#include "tests/support/relaypackets.h"
#include "tests/support/sockets.h"
#include "tests/support/tempdir.h"
#include "tests/support/tlscerts.h"
#include "tests/support/waitfor.h"

namespace {

const int kWait = 5000;

std::mutex g_Mutex;
std::string g_Log;
void Capture(const char* text, const char*) {
    std::lock_guard<std::mutex> guard(g_Mutex);
    g_Log += text;
    g_Log += "\n";
}
bool Logged(const std::string& part) {
    std::lock_guard<std::mutex> guard(g_Mutex);
    return g_Log.find(part) != std::string::npos;
}

// The first packet's reply: a registration's uid, 0 when the relay closed.
int RegisterAfter(int fd, const std::string& header) {
    // The header and a 16-byte register packet go out in one write, so the relay must stop reading
    // the header at its CRLF and take the remaining bytes as the first packet. Any write or read
    // failure yields 0, which the tests read as a refusal.
    std::string bytes = header + RelayPacket(16, 0, PH_TYPE_REGISTER, 0);
    if (!WriteAll(fd, bytes)) return 0;
    char reply[16];
    // The reply is one 16-byte relay header. ReadExactly fails when the relay closes first, as a
    // per-address cap does, so a refused client gets uid 0.
    if (!ReadExactly(fd, reply, sizeof reply, kWait)) return 0;
    return RelayHeaderOf(reply).uid;
}

// True only when the socket turns readable within kWait and recv then reports a close or an error.
// A byte of data arriving instead counts as not closed.
bool ClosedBy(int fd) {
    char byte;
    if (!WaitReadable(fd, kWait)) return false;
    return recv(fd, &byte, 1, 0) <= 0;
}

class BehindBalancer : public ::testing::Test {
protected:
    void SetUp() override {
        {
            std::lock_guard<std::mutex> guard(g_Mutex);
            // Earlier tests' lines are cleared before the callback goes in, so Logged can only
            // match this test's output.
            g_Log.clear();
        }
        Log_SetCallback(Capture);
        g_INI.RemoveAll();
        g_INI["ProxyServer"]["Port"] = "0";
        g_INI["ProxyServer"]["Address"] = "127.0.0.1";
        g_INI["ProxyServer"]["ProxyProtocol"] = "1";
        g_INI["ProxyServer"]["ProxyProtocolFrom"] = "127.0.0.1";
    }
    void TearDown() override {
        // The relay is destroyed before the client sockets are closed. The config and the log
        // callback are cleared after both.
        m_pRelay.reset();
        for (int fd : m_Fds) close(fd);
        g_INI.RemoveAll();
        Log_SetCallback(nullptr);
    }
    CProxyServer& Start() {
        // A failed Start is recorded with EXPECT, not ASSERT, so the caller still gets the relay
        // back.
        m_pRelay.reset(new CProxyServer(nullptr));
        EXPECT_TRUE(m_pRelay->Start());
        return *m_pRelay;
    }
    int Peer(const char* source = nullptr) {
        // A null source uses the default local address. Every descriptor is kept so that TearDown
        // closes it.
        int fd = ConnectFrom(source, m_pRelay->GetPort());
        EXPECT_GE(fd, 0);
        m_Fds.push_back(fd);
        return fd;
    }
    // Reads one refusal cause's counter; cause runs from 0 below PROXY_REFUSED_KINDS.
    uint64_t Refused(int cause) { return m_pRelay->GetStats().proxyRefused[cause].load(); }

    std::unique_ptr<CProxyServer> m_pRelay;
    std::vector<int> m_Fds;
};

}  // namespace

TEST_F(BehindBalancer, ClientsLogInBehindTheHeaderAndTheCapCountsItsAddress) {
    g_INI["ProxyServer"]["MaxClientsPerAddress"] = "1";
    Start();
    EXPECT_TRUE(Logged("Proxy Server PROXY protocol from 127.0.0.1"));
    // All four sockets come from 127.0.0.1. With a cap of 1, three of them would be refused if the
    // socket's own address were counted.
    int a = Peer(), b = Peer(), c = Peer(), health = Peer();
    EXPECT_NE(0, RegisterAfter(a, "PROXY TCP4 192.0.2.7 10.0.0.1 40000 27900\r\n"));
    // All from the balancer's 127.0.0.1: only the header's address counts.
    EXPECT_EQ(0, RegisterAfter(b, "PROXY TCP4 192.0.2.7 10.0.0.1 40001 27900\r\n"));
    // WaitFor is used because the refusal may be logged after b's failed read returns.
    ASSERT_TRUE(WaitFor([] { return Logged("Refusing connections from 192.0.2.7 beyond MaxClientsPerAddress 1"); }));
    EXPECT_NE(0, RegisterAfter(c, "PROXY TCP6 2001:db8::7 2001:db8::1 40002 27900\r\n"));
    // A balancer's health check keeps its own address.
    EXPECT_NE(0, RegisterAfter(health, std::string("\r\n\r\n\0\r\nQUIT\n\x20\x00\x00\x00", 16)));
    // A per-address cap refusal is not a PROXY refusal, so every cause stays at zero.
    for (int cause = 0; cause < PROXY_REFUSED_KINDS; cause++) EXPECT_EQ(0u, Refused(cause));
}

TEST_F(BehindBalancer, LogsNameTheHeadersAddressAndSlowOrStrangeConnectionsAreClosed) {
    g_INI["ProxyServer"]["LoginTimeout"] = "10";
    Start();
    int idle = Peer(), slow = Peer(), stranger = Peer("127.0.0.2"), garbage = Peer();
    ASSERT_TRUE(WriteAll(idle, "PROXY TCP4 198.51.100.4 10.0.0.1 4321 27900\r\n"));
    ASSERT_TRUE(WriteAll(slow, "PROXY TCP4 198.51.100.5"));
    ASSERT_TRUE(WriteAll(garbage, RelayPacket(16, 0, PH_TYPE_REGISTER, 0)));
    ASSERT_TRUE(ClosedBy(stranger));
    ASSERT_TRUE(ClosedBy(garbage));
    // Two sockets are still open, idle and slow, yet the count is 1. Only idle has sent a full
    // header.
    ASSERT_TRUE(WaitFor([&] { return m_pRelay->GetStats().connectionsOpen.load() == 1; }));
    // Virtual time: the header's 5 s end the slow one, the login's 10 s the idle one.
    OS_TestAdvanceTickCount(6000);
    ASSERT_TRUE(ClosedBy(slow));
    // The total is now 6000 + 5000 = 11000, past LoginTimeout 10, so idle closes.
    OS_TestAdvanceTickCount(5000);
    ASSERT_TRUE(ClosedBy(idle));
    EXPECT_TRUE(Logged("Login timeout, disconnecting connection")) << g_Log;
    // The log names the header's address and port, not the loopback peer.
    EXPECT_TRUE(Logged("(198.51.100.4:4321)")) << g_Log;
    // slow was counted as a header timeout. The counter may trail the close, hence the WaitFor.
    ASSERT_TRUE(WaitFor([&] { return Refused(PROXY_REFUSED_TIMEOUT) == 1; }));
    EXPECT_EQ(1u, Refused(PROXY_REFUSED_UNTRUSTED));
    EXPECT_EQ(1u, Refused(PROXY_REFUSED_MALFORMED));
    EXPECT_TRUE(Logged("TCPIP: PROXY protocol: not a trusted source of PROXY headers (from 127.0.0.2)"));
}

// The daemon refuses to start on a mistake in either section's keys.
TEST(BehindBalancerDaemon, BadProxyProtocolKeysEndTheStartWithOneErrorLine) {
    // Each case gives the section under test, the lines added to it, and the one error line the
    // log must contain.
    const struct {
        const char* section;
        const char* lines;
        const char* error;
    } cases[] = {
        {"ProxyServer", "ProxyProtocol = 1\n", "Error: ProxyServer ProxyProtocolFrom is required"},
        {"ProxyServer", "ProxyProtocol = yes\nProxyProtocolFrom = 10.0.0.1\n",
         "Error: ProxyServer ProxyProtocol \"yes\""},
        {"ProxyServer", "ProxyProtocol = 1\nProxyProtocolFrom = 10.0.0.0/33\n",
         "Error: ProxyServer ProxyProtocolFrom: \"10.0.0.0/33\" is not an address or a CIDR range"},
        {"Status", "ProxyProtocol = 1\nProxyProtocolFrom = lb.example\n",
         "Error: Status ProxyProtocolFrom: \"lb.example\" is not an address or a CIDR range"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        CTempDir dir;
        // For the Status cases, ProxyServer keeps only its base keys, and the lines go under a
        // [Status] section with Port 1.
        bool status = std::string(c.section) == "Status";
        std::string config = "[ProxyServer]\nPort = 0\nAddress = 127.0.0.1\n" + std::string(status ? "" : c.lines);
        if (status) config += "[Status]\nPort = 1\n" + std::string(c.lines);
        WriteFile(dir / "natbridged.ini", config);
        CTestProcess daemon;
        ASSERT_TRUE(daemon.Start(NB_DAEMON_PATH, dir.Path()));
        // The daemon must exit with code 1 within 10000.
        EXPECT_EQ(1, daemon.WaitExit(10000));
        std::string log = ReadFile(dir / "logs/natbridge(0).txt");
        EXPECT_NE(std::string::npos, log.find(c.error)) << log;
    }
}

namespace {

// A loopback port free a moment ago.
int FreePort() {
    // Binds a loopback listener, keeps the port number it received, and closes the socket so
    // another listener can bind that port.
    int port = 0;
    int fd = ListenLoopback(&port, 1);
    close(fd);
    return port;
}

// Returns the first candidate path that exists. An empty result makes the haproxy test skip.
std::string HaproxyPath() {
    for (const char* path : {"/usr/sbin/haproxy", "/usr/bin/haproxy", "/usr/local/sbin/haproxy"}) {
        struct stat st;
        if (stat(path, &st) == 0) return path;
    }
    return "";
}

}  // namespace

// haproxy in TCP mode in front of the plain listener (send-proxy, version
// 1), which also takes WebSocket, and the TLS one (send-proxy-v2), its
// connections to the relay made from 127.0.0.2: the relay trusts only that
// and sees the clients' 127.0.0.1.
TEST_F(BehindBalancer, HaproxyInFrontOfThePlainTLSAndWebSocketListeners) {
    std::string haproxy = HaproxyPath();
    if (haproxy.empty()) GTEST_SKIP() << "haproxy is not installed";
    CTempDir dir;
    WriteFile(dir / "relay.pem", ReadFile(TestCert("server.pem")));
    WriteFile(dir / "relay.key", ReadFile(TestCert("server.key")));
    g_INI["ProxyServer"]["ProxyProtocolFrom"] = "127.0.0.2";
    g_INI["ProxyServer"]["WebSocket"] = "1";
    g_INI["ProxyServer"]["LoginTimeout"] = "10";
    g_INI["ProxyServer"]["TLSPort"] = "0";
    g_INI["ProxyServer"]["TLSCert"] = (dir / "relay.pem").c_str();
    g_INI["ProxyServer"]["TLSKey"] = (dir / "relay.key").c_str();
    CProxyServer& relay = Start();
    int plainFront = FreePort(), tlsFront = FreePort();
    // In tcp mode haproxy has no certificate, so TLS passes through and the relay's TLSPort
    // completes the handshake. The plain backend sends version 1 headers and the TLS backend sends
    // version 2.
    WriteFile(dir / "haproxy.cfg",
              "global\n  maxconn 64\n"
              "defaults\n  mode tcp\n  timeout connect 5s\n  timeout client 60s\n  timeout server 60s\n"
              "frontend plain\n  bind 127.0.0.1:" + std::to_string(plainFront) + "\n  default_backend relay\n"
              "frontend tls\n  bind 127.0.0.1:" + std::to_string(tlsFront) + "\n  default_backend relay_tls\n"
              "backend relay\n  source 127.0.0.2\n  server r 127.0.0.1:" + std::to_string(relay.GetPort()) +
              " send-proxy\n"
              "backend relay_tls\n  source 127.0.0.2\n  server t 127.0.0.1:" + std::to_string(relay.GetTLSPort()) +
              " send-proxy-v2\n");
    // -db keeps haproxy in the foreground. The config path is relative, so it is looked up in the
    // directory the process starts in.
    WriteFile(dir / "haproxy.sh", "#!/bin/sh\nexec " + haproxy + " -db -f haproxy.cfg\n");
    chmod((dir / "haproxy.sh").c_str(), 0755);
    CTestProcess balancer;
    ASSERT_TRUE(balancer.Start(dir / "haproxy.sh", dir.Path()));
    // Polls for up to 10000 until both fronts accept. The TLS front is only tried once the plain
    // one accepts, and haproxy's output is shown on failure.
    ASSERT_TRUE(WaitFor([&] {
        int probe = ConnectFrom(nullptr, plainFront);
        if (probe >= 0) close(probe);
        int probeTls = probe >= 0 ? ConnectFrom(nullptr, tlsFront) : -1;
        if (probeTls >= 0) close(probeTls);
        return probeTls >= 0;
    }, 10000)) << balancer.Output();
    // idle connects but never registers, so the login timeout is what ends it.
    CRelayClient plain, tls, ws, idle;
    std::string error;
    ASSERT_TRUE(plain.Connect("127.0.0.1", plainFront, kWait));
    ASSERT_TRUE(tls.ConnectTLS("127.0.0.1", tlsFront, kWait, TestCert("ca.pem").c_str(), &error)) << error;
    ASSERT_TRUE(ws.ConnectWebSocket("127.0.0.1", plainFront, "/", false, nullptr, kWait, &error)) << error;
    EXPECT_NE(0, plain.Register(kWait));
    EXPECT_NE(0, tls.Register(kWait));
    EXPECT_NE(0, ws.Register(kWait));
    // The probes' connections have gone: only the three stay, then the idle one joins.
    ASSERT_TRUE(WaitFor([&] { return relay.GetStats().connectionsOpen.load() == 3; }));
    ASSERT_TRUE(idle.Connect("127.0.0.1", plainFront, kWait));
    ASSERT_TRUE(WaitFor([&] { return relay.GetStats().connectionsOpen.load() == 4; }));
    // 11000 is past LoginTimeout 10 for idle, while the three registered clients stay open.
    OS_TestAdvanceTickCount(11000);
    ASSERT_TRUE(idle.WaitClosed(kWait));
    EXPECT_TRUE(Logged("Login timeout, disconnecting connection")) << g_Log;
    EXPECT_TRUE(Logged("(127.0.0.1:")) << g_Log;
    EXPECT_FALSE(Logged("(127.0.0.2:")) << g_Log;
    for (int cause = 0; cause < PROXY_REFUSED_KINDS; cause++) EXPECT_EQ(0u, Refused(cause)) << cause;
    EXPECT_EQ(3, relay.GetStats().clientsLoggedIn.load());
}

// The status port behind a balancer: a request after the header is
// answered, a stranger is closed, and /metrics counts it.
TEST_F(BehindBalancer, StatusPortTakesTheSameKeys) {
    // The status port must be known before its requests are made, so it comes from FreePort.
    int port = FreePort();
    g_INI["Status"]["Port"] = std::to_string(port).c_str();
    g_INI["Status"]["ProxyProtocol"] = "1";
    g_INI["Status"]["ProxyProtocolFrom"] = "127.0.0.1";
    RelayStats_t stats;
    stats.listening = true;
    CStatusServer status(stats);
    ASSERT_TRUE(status.Start());
    EXPECT_TRUE(Logged("Status Server PROXY protocol from 127.0.0.1"));
    // Connects from source, sends the header and then an HTTP/1.0 request, and reads until the
    // server closes or kWait passes without data. The result is empty when the connection fails or
    // is closed without a reply.
    auto get = [&](const char* source, const std::string& header, const std::string& path) {
        int fd = ConnectFrom(source, port);
        std::string reply;
        if (fd < 0) return reply;
        WriteAll(fd, header + "GET " + path + " HTTP/1.0\r\n\r\n");
        char buffer[65536];
        while (WaitReadable(fd, kWait)) {
            ssize_t n = recv(fd, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            reply.append(buffer, static_cast<size_t>(n));
        }
        close(fd);
        return reply;
    };
    const std::string header = "PROXY TCP4 203.0.113.5 10.0.0.1 1234 9100\r\n";
    std::string healthy = get(nullptr, header, "/healthz");
    // The reply must start with a 200 status line.
    EXPECT_EQ(0u, healthy.find("HTTP/1.1 200")) << healthy;
    // An untrusted source is closed without any reply.
    EXPECT_EQ("", get("127.0.0.2", header, "/healthz"));
    // A trusted source with no header is malformed and gets no reply.
    EXPECT_EQ("", get(nullptr, "", "/healthz"));
    // Repeats the request until both refusal counters read 1. Each /metrics request carries a
    // valid header, so it does not move them.
    ASSERT_TRUE(WaitFor([&] {
        std::string metrics = get(nullptr, header, "/metrics");
        return metrics.find("natbridge_proxy_protocol_refused_total{cause=\"untrusted_source\"} 1\n") !=
                   std::string::npos &&
               metrics.find("natbridge_proxy_protocol_refused_total{cause=\"malformed\"} 1\n") != std::string::npos;
    }));
    status.Stop();
}
