// The standalone relay's TLS listener in process: one client table for
// both ports, failed handshakes counted for the status figures, and a
// reload without TLS. The reload's lines: natbridge/tls_test.cpp.
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <string>

#include "common/src/cbase.h"
#include "common/src/iniparser.h"
#include "lobby/common/relayclient.h"
#include "tests/support/process.h"
#include "lobby/server/proxyserver.h"
#include "tests/support/relaypackets.h"
#include "tests/support/tlscerts.h"
#include "tests/support/waitfor.h"

namespace {

const int kWait = 5000;

// Capture collects every relay log line; TakeLines swaps the buffer out, so each call returns only
// the lines since the previous one and leaves it empty.
std::mutex g_LinesMutex;
std::string g_Lines;
void Capture(const char* text, const char*) {
    std::lock_guard<std::mutex> guard(g_LinesMutex);
    g_Lines += std::string(text) + "\n";
    fprintf(stderr, "%s\n", text);
}
std::string TakeLines() {
    std::lock_guard<std::mutex> guard(g_LinesMutex);
    std::string lines;
    lines.swap(g_Lines);
    return lines;
}

class RelayTls : public ::testing::Test {
protected:
    // The test certificate and key are copied into a temporary directory; Port 0 lets the system
    // pick the plain port on loopback.
    void SetUp() override {
        g_INI.RemoveAll();
        WriteFile(m_Dir / "relay.pem", ReadFile(TestCert("server.pem")));
        WriteFile(m_Dir / "relay.key", ReadFile(TestCert("server.key")));
        g_INI["ProxyServer"]["Port"] = "0";
        g_INI["ProxyServer"]["Address"] = "127.0.0.1";
        // Discards lines from before the callback is set, so each test starts with an empty
        // buffer.
        TakeLines();
        Log_SetCallback(Capture);
    }
    void TearDown() override {
        g_INI.RemoveAll();
        // Logging goes back to stderr only, so later tests' lines do not pile up in g_Lines.
        Log_SetCallback([](const char* text, const char*) { fprintf(stderr, "%s\n", text); });
    }
    // Must run before Start, which reads these keys; TLSPort 0 lets the system choose the TLS
    // port.
    void ConfigureTLS() {
        g_INI["ProxyServer"]["TLSPort"] = "0";
        g_INI["ProxyServer"]["TLSCert"] = (m_Dir / "relay.pem").c_str();
        g_INI["ProxyServer"]["TLSKey"] = (m_Dir / "relay.key").c_str();
    }
    CTempDir m_Dir;
};

}  // namespace

TEST_F(RelayTls, BothPortsShareOneClientTableAndFailedHandshakesAreCounted) {
    ConfigureTLS();
    CProxyServer relay(nullptr);
    ASSERT_TRUE(relay.Start()) << TakeLines();
    ASSERT_GT(relay.GetTLSPort(), 0);
    EXPECT_NE(relay.GetPort(), relay.GetTLSPort());
    CRelayClient plain, tls;
    std::string error;
    ASSERT_TRUE(tls.ConnectTLS("127.0.0.1", relay.GetTLSPort(), kWait, TestCert("ca.pem").c_str(), &error)) << error;
    ASSERT_TRUE(plain.Connect("127.0.0.1", relay.GetPort(), kWait));
    int tlsUid = tls.Register(kWait), plainUid = plain.Register(kWait);
    EXPECT_EQ(tlsUid + 1, plainUid) << "one id sequence";
    CBuffer got;
    ASSERT_TRUE(tls.SendPacket(plainUid, PH_TYPE_DATA, "abc", 3) && plain.ReadPacket(got, kWait));
    EXPECT_EQ(tlsUid, RelayHeaderOf(got.Data()).uid);
    ASSERT_TRUE(plain.SendPacket(tlsUid, PH_TYPE_DATA, "de", 2) && tls.ReadPacket(got, kWait));
    EXPECT_EQ(plainUid, RelayHeaderOf(got.Data()).uid);
    EXPECT_EQ(2, relay.GetClientCount());

    // Plain bytes on the TLS port: a failed handshake, never a client.
    EXPECT_EQ(0u, relay.GetStats().tlsHandshakeFailures.load());
    // A raw socket sends a plain register packet to the TLS port, which cannot pass as a
    // handshake; the failure is counted and no client is added.
    int fd = ConnectAddress("127.0.0.1", relay.GetTLSPort());
    ASSERT_TRUE(WriteAll(fd, RelayPacket(16, 0, PH_TYPE_REGISTER)));
    EXPECT_TRUE(WaitFor([&] { return relay.GetStats().tlsHandshakeFailures.load() == 1; }, kWait));
    close(fd);
    EXPECT_EQ(2, relay.GetClientCount());
    // A drain closes both listeners.
    relay.Drain();
    // A port counts as refused when a connect fails; a probe that does connect is closed at once.
    auto refused = [](int port) {
        int probe = ConnectAddress("127.0.0.1", port);
        if (probe >= 0) close(probe);
        return probe < 0;
    };
    EXPECT_TRUE(WaitFor([&] { return refused(relay.GetTLSPort()) && refused(relay.GetPort()); }, kWait));
}

// Without a TLS listener a reload has nothing to do and says nothing.
TEST_F(RelayTls, ReloadWithoutTlsIsSilent) {
    CProxyServer relay(nullptr);
    ASSERT_TRUE(relay.Start());
    EXPECT_EQ(0, relay.GetTLSPort());
    // Start's own lines are discarded so only the reload's would remain.
    TakeLines();
    EXPECT_TRUE(relay.ReloadTLS());
    EXPECT_EQ("", TakeLines());
}
