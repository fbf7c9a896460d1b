// The daemon binary with WebSocket on: python3-websockets (ws_peer.py beside
// this file) over ws:// and wss:// relaying with a plain relay client
// (fragmented sends, a ping, a close), and the WebSocket keys' bad values
// stopping the start-up with one line and status 1.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "lobby/common/relayclient.h"
#include "tests/support/process.h"
#include "tests/support/relaypackets.h"
#include "tests/support/tlscerts.h"

namespace {

const int kWait = 5000;
// The interpreter is the absolute /usr/bin/python3 when it is executable there, otherwise whatever
// python3 the shell finds; the trailing space lets a subcommand and its arguments be appended
// directly.
const std::string kPeer = std::string(access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3") +
                          " " NB_SOURCE_DIR "/tests/lobby/server/natbridge/ws_peer.py ";

// Builds the payload of a relay packet whose total size is size, so it holds size - 12 bytes after
// the 12-byte header; byte i is (factor * i + size) % 256. For example, factor 7 and size 13 give
// the single byte 13, and size 12 gives an empty payload. Using different factors for each
// direction means a packet echoed back unchanged fails the comparison.
std::string Pattern(int factor, int size) {
    std::string body(static_cast<size_t>(size - 12), '\0');
    for (int i = 0; i < size - 12; i++) body[static_cast<size_t>(i)] = static_cast<char>((factor * i + size) % 256);
    return body;
}

class WsDaemon : public ::testing::Test {
protected:
    void SetUp() override { m_Dir = MakeTempDir(); }
    // The daemon is stopped with SIGINT only if this fixture's process was started, and a clean
    // shutdown must exit with status 0.
    void TearDown() override {
        if (m_Process.Pid() > 0) {
            m_Process.Signal(SIGINT);
            EXPECT_EQ(0, m_Process.WaitExit(10000)) << Log();
        }
        // The tree is removed only after the daemon has exited, so the log is still there for the
        // failure message above.
        RemoveTree(m_Dir);
    }
    std::string Path(const std::string& name) const { return m_Dir + "/" + name; }
    std::string Log() const { return ReadFile(Path("logs/natbridge(0).txt")); }
    // Returns the number that follows the first occurrence of text in the log, or 0 when the text
    // is absent; the callers' ASSERT_GT checks therefore also catch a missing log line.
    int After(const std::string& text) const {
        std::string log = Log();
        size_t at = log.find(text);
        return at == std::string::npos ? 0 : atoi(log.c_str() + at + text.size());
    }
    // Both ports are 0, so the daemon picks its own and logs them, and After reads them back;
    // extra lines go after the fixed keys.
    std::string Config(const std::string& extra) const {
        return "[ProxyServer]\nPort = 0\nAddress = 127.0.0.1\nTLSPort = 0\nTLSCert = " + Path("relay.pem") +
               "\nTLSKey = " + Path("relay.key") + "\n" + extra;
    }
    // Copies the test certificate and key into the temporary directory so that Config's paths
    // point there; this must run before the daemon starts.
    void Write(const std::string& extra) {
        WriteFile(Path("relay.pem"), ReadFile(TestCert("server.pem")));
        WriteFile(Path("relay.key"), ReadFile(TestCert("server.key")));
        WriteFile(Path("natbridged.ini"), Config(extra));
    }

    std::string m_Dir;
    CTestProcess m_Process;
};

}  // namespace

TEST_F(WsDaemon, PythonWebSocketClientsRelayOverWsAndWssWithFragmentsPingAndClose) {
    Write("WebSocket = 1\nWSPath = /play\n");
    ASSERT_TRUE(m_Process.Start(NB_DAEMON_PATH, m_Dir));
    ASSERT_TRUE(m_Process.WaitUntilCatching(SIGINT, 10000)) << m_Process.Output();
    int port = After("Proxy Server WebSocket on Port= ");
    int tlsPort = After(" and TLS Port= ");
    ASSERT_GT(port, 0) << Log();
    ASSERT_GT(tlsPort, 0) << Log();
    EXPECT_NE(std::string::npos, Log().find("Path= /play and TLS Port= ")) << Log();
    CRelayClient plain;
    ASSERT_TRUE(plain.Connect("127.0.0.1", port, kWait));
    int plainUid = plain.Register(kWait);
    ASSERT_NE(0, plainUid);
    const int sizes[] = {12, 13, 1000, 70000};
    for (const char* scheme : {"ws", "wss"}) {
        SCOPED_TRACE(scheme);
        // scheme[2] is 's' for "wss" and the terminating '\0' for "ws", which selects the TLS port
        // or the plain one.
        std::string uri = std::string(scheme) + "://localhost:" + std::to_string(scheme[2] ? tlsPort : port) + "/play";
        std::string command = kPeer + "relay " + uri + " " + TestCert("ca.pem") + " " + std::to_string(plainUid);
        for (int size : sizes) command += " " + std::to_string(size);
        int status = -1;
        std::string out;
        // RunCommand blocks until the Python peer exits, so it runs on its own thread while this
        // thread answers the peer's packets; out and status are read only after join.
        std::thread peer([&] { out = RunCommand(command, &status); });
        int wsUid = 0;
        for (int size : sizes) {
            CBuffer got;
            // Each expected size is read in order; the header's uid is the WebSocket peer's id,
            // and the reply carrying Pattern 13 goes back to that id.
            bool arrived = plain.ReadPacket(got, 15000);
            EXPECT_TRUE(arrived) << Log();
            // Stops at the first missing packet instead of waiting 15 s for each size that is
            // left.
            if (!arrived) break;
            wsUid = RelayHeaderOf(got.Data()).uid;
            EXPECT_EQ(size, got.Length());
            EXPECT_EQ(Pattern(7, size), std::string(static_cast<char*>(got.Data()) + 12, got.Length() - 12));
            std::string back = Pattern(13, size);
            EXPECT_TRUE(plain.SendPacket(wsUid, PH_TYPE_DATA, back.data(), static_cast<int>(back.size())));
        }
        peer.join();
        EXPECT_EQ(0, status) << out << Log();
        std::string expected = "UID " + std::to_string(wsUid) + "\n";
        for (int size : sizes) expected += "OK " + std::to_string(size) + "\n";
        // After one OK per size, the peer's output must end with the answer to its ping and a
        // close with code 1000.
        EXPECT_EQ(expected + "PONG\nCLOSE 1000\n", out);
    }
}

TEST_F(WsDaemon, BadWebSocketValuesStopTheStartUpWithOneLine) {
    const struct {
        const char* line;
        const char* error;
    } cases[] = {
        {"WebSocket = 2", "Error: ProxyServer WebSocket \"2\" is not a whole number from 0 to 1\n"},
        {"WebSocket = yes", "Error: ProxyServer WebSocket \"yes\" is not a whole number from 0 to 1\n"},
        {"WSMaxMessage = 11", "Error: ProxyServer WSMaxMessage \"11\" is not a whole number from 12 to 1073741824\n"},
        {"WSMaxMessage = 1.5", "Error: ProxyServer WSMaxMessage \"1.5\""},
        {"WSMaxMessage = 1073741825", "Error: ProxyServer WSMaxMessage \"1073741825\""},
        {"WSPingInterval = -1", "Error: ProxyServer WSPingInterval \"-1\" is not a whole number from 0 to 86400\n"},
        {"WSPingInterval = 86401", "Error: ProxyServer WSPingInterval \"86401\""},
        {"WSHandshakeTimeout = 0", "Error: ProxyServer WSHandshakeTimeout \"0\" is not a whole number from 1 to 86400\n"},
        {"WSHandshakeTimeout = 10s", "Error: ProxyServer WSHandshakeTimeout \"10s\""},
        {"WSPath = play", "Error: ProxyServer WSPath \"play\" is not a path"},
        {"WSPath = /a b", "Error: ProxyServer WSPath \"/a b\" is not a path"},
        {"WSOrigins = https://a.example game.example", "Error: ProxyServer WSOrigins \"game.example\" is not"},
        {"WSOrigins = https://a.example/path", "Error: ProxyServer WSOrigins \"https://a.example/path\" is not"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        // Each case gets a fresh directory and log, so an earlier case's error line cannot satisfy
        // the search or the count.
        RemoveTree(m_Dir);
        m_Dir = MakeTempDir();
        Write(std::string(c.line) + "\n");
        CTestProcess p;
        ASSERT_TRUE(p.Start(NB_DAEMON_PATH, m_Dir));
        EXPECT_EQ(1, p.WaitExit(10000)) << p.Output();
        std::string log = Log();
        EXPECT_NE(std::string::npos, log.find(c.error)) << log;
        // Counts every "Error: " in the log; exactly one line is allowed.
        EXPECT_EQ(1u, [&] {
            size_t n = 0;
            for (size_t at = log.find("Error: "); at != std::string::npos; at = log.find("Error: ", at + 1)) n++;
            return n;
        }()) << log;
        // No plain-port line in the log shows that the start-up stopped before any listener was
        // opened.
        EXPECT_EQ(std::string::npos, log.find("Proxy Server Port= ")) << "no port opened";
    }
}
