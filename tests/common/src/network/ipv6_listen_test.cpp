// Listening on both address families: the group a peer counts in per
// address, a dual-stack listener that reports IPv4 peers by their IPv4 text,
// listeners on one family or one address, the per-address cap over ::1, and
// the web server reached by curl over IPv6.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>

#include "common/src/network/tcpipsocket.h"
#include "common/src/network/webserver.h"
#include "tests/common/src/network/nettest.h"
#include "tests/support/process.h"

namespace {

// Skips the current test when the machine has no IPv6 loopback. Use it as a statement of its own
// at the top of a test body, since GTEST_SKIP returns from that body.
#define REQUIRE_IPV6()                                                                          \
    if (!HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1): nothing to test"

// Turns a rejected address into the text "(none)", so the table below can list failures next to
// real groups and compare strings only.
std::string Group(const char* ip) {
    char group[64];
    return TCPIP_AddressGroup(ip, group, sizeof(group)) ? group : "(none)";
}

// The -s flag hides curl's progress output but -S keeps its errors. The ten-second cap keeps a
// server that never answers from hanging the test. What RunCommand returns is compared with the
// file's body.
std::string Curl(const std::string& args) { return RunCommand("curl -s -S --max-time 10 " + args); }

}  // namespace

// An IPv4 address is its own group. An IPv6 address counts by its first four groups:
// 2001:db8:1:2:3:4:5:6 and 2001:db8:1:2:ffff::9 share 2001:db8:1:2::/64, but 2001:db8:1:3::1
// differs in its fourth group and lands apart. Names and malformed text get no group.
TEST(AddressGroup, IPv4CountsAloneAndIPv6ByItsSlashSixtyFour) {
    const struct {
        const char* ip;
        const char* group;
    } cases[] = {
        {"127.0.0.1", "127.0.0.1"},
        {"203.0.113.7", "203.0.113.7"},
        {"2001:db8:1:2:3:4:5:6", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff::9", "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", "2001:db8:1:3::/64"},
        {"::1", "::/64"},
        {"fe80::1", "fe80::/64"},
        {"", "(none)"},
        {"localhost", "(none)"},
        {"1.2.3", "(none)"},
        {"2001:db8::1::2", "(none)"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.group, Group(c.ip)) << c.ip;
    // The group "2001:db8:1:2::/64" needs 18 bytes with its terminator, so an 8-byte buffer must
    // make the call fail.
    char tiny[8];
    EXPECT_FALSE(TCPIP_AddressGroup("2001:db8:1:2::5", tiny, sizeof(tiny))) << "no truncated group";
}

TEST(DualStack, ListenersTakeTheFamiliesTheirAddressSays) {
    REQUIRE_IPV6();
    const struct {
        const char* address;
        bool v4, v6;  // reachable over 127.0.0.1, over ::1
    } cases[] = {
        {"", true, true}, {"::", true, true}, {"0.0.0.0", true, false}, {"127.0.0.1", true, false}, {"::1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("address \"") + c.address + "\"");
        CTCPIPConnectionManager mgr(8);
        nettest::RecordingListener listener;
        mgr.Init();
        mgr.AddListener(&listener, true);
        // Port 0 lets the system choose. The chosen port is returned, and 0 means the address was
        // refused.
        int port = mgr.Host(0, c.address);
        ASSERT_GT(port, 0);
        int fd4 = ConnectAddress("127.0.0.1", port), fd6 = ConnectAddress("::1", port);
        EXPECT_EQ(c.v4, fd4 >= 0);
        EXPECT_EQ(c.v6, fd6 >= 0);
        // This is the number of clients that got through. For example, "" gives 1 + 1 = 2 and
        // "::1" gives 0 + 1 = 1.
        int expected = (fd4 >= 0) + (fd6 >= 0);
        ASSERT_TRUE(nettest::PumpUntil(mgr, [&] { return listener.Count(nettest::Event::CONNECT) == expected; }, 5000));
        // An IPv4 client of a dual-stack socket is its plain IPv4 text.
        for (int i = 0; i < expected; i++) {
            std::string ip = mgr.GetRemoteIP(listener.Connected(i)).Ptr();
            EXPECT_TRUE(ip == "127.0.0.1" || ip == "::1") << ip;
        }
        if (fd4 >= 0 && fd6 >= 0) {
            EXPECT_STRNE(mgr.GetRemoteIP(listener.Connected(0)).Ptr(), mgr.GetRemoteIP(listener.Connected(1)).Ptr());
        }
        mgr.RemoveListener(&listener);
        mgr.Shutdown();
        if (fd4 >= 0) close(fd4);
        if (fd6 >= 0) close(fd6);
    }
    CTCPIPConnectionManager mgr(8);
    mgr.Init();
    // Host takes literals only: a name, a bad IPv6 text and a five-part IPv4 text each make it
    // return 0.
    for (const char* bad : {"localhost", "::g", "1.2.3.4.5"}) EXPECT_EQ(0, mgr.Host(0, bad)) << bad;
    mgr.Shutdown();
}

TEST(DualStack, TheCapPerAddressCountsIPv6PeersAndNamesTheirNetwork) {
    REQUIRE_IPV6();
    nettest::LogCapture log;
    nettest::Server server;
    server.mgr.SetMaxConnectionsPerAddress(2);
    int fds[3];
    // The kernel completes every handshake whatever the cap is, so all three connects succeed. The
    // cap acts only once the manager takes the socket.
    for (int& fd : fds) ASSERT_GE(fd = ConnectAddress("::1", server.port), 0);
    // The third from ::/64 is accepted by the kernel and closed at once.
    EXPECT_TRUE(nettest::WaitForEof(fds[2], 5000));
    EXPECT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.Count(nettest::Event::CONNECT) == 2; }, 5000));
    EXPECT_TRUE(nettest::WaitUntil(
        [&] { return log.Count("Max connections per address exceeded (2 connections from ::/64)") == 1; }, 5000));
    // IPv4 peers count apart.
    int fd4 = ConnectAddress("127.0.0.1", server.port);
    EXPECT_TRUE(nettest::PumpUntil(server.mgr, [&] { return server.listener.Count(nettest::Event::CONNECT) == 3; }, 5000));
    for (int fd : fds) close(fd);
    close(fd4);
}

TEST(DualStack, TheWebServerAnswersCurlOverBothFamilies) {
    REQUIRE_IPV6();
    CTempDir root;
    WriteFile(root / "ten.txt", "0123456789");
    // Every request is answered with WEB_FILE, so the server serves ten.txt out of the root it was
    // given.
    struct : IWebServerCallback {
        int WebRequest(const CString&, const CAssocArray<CString, CString>&, const CAssocArray<CString, CString>&) override {
            return WEB_FILE;
        }
    } app;
    CWebServer server;
    int port = server.Init(&app, 0, root.Path().c_str());
    ASSERT_GT(port, 0);
    std::atomic<bool> stop{false};
    // Curl blocks this thread, so the server is dispatched elsewhere in 20 ms slices. The thread
    // is joined before Shutdown so Dispatch never runs during it.
    std::thread pump([&] {
        while (!stop) server.Dispatch(20);
    });
    std::string p = std::to_string(port);
    // The -6 and -4 flags force the family, so one port answering both proves the listener is
    // dual-stack.
    EXPECT_EQ("0123456789", Curl("-6 http://[::1]:" + p + "/ten.txt"));
    EXPECT_EQ("0123456789", Curl("-4 http://127.0.0.1:" + p + "/ten.txt"));
    stop = true;
    pump.join();
    server.Shutdown();
}
