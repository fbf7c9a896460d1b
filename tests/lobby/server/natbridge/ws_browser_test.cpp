// Headless chromium as a browser game: a page (tests/support/ws_page.html,
// served by page_server.py) opens the daemon's relay over WebSocket,
// registers, and times 100 echoes through a native relay client, then
// reports to its server. Over ws:// from an http page, over wss:// from an
// https page (the test certificate trusted by its key's pin, as the status
// page's test does), and an https page's ws:// must be refused by the
// browser (mixed content).
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

#include "lobby/common/relayclient.h"
#include "tests/support/process.h"
#include "tests/support/relaypackets.h"
#include "tests/support/tlscerts.h"

namespace {

const std::string kPython = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";

class BrowserRelay : public ::testing::Test {
protected:
    void SetUp() override {
        if (RunCommand("sh -c 'command -v chromium'").empty()) GTEST_SKIP() << "chromium is missing";
        m_Dir = MakeTempDir();
        WriteFile(Path("natbridged.ini"), "[ProxyServer]\nPort = 0\nTLSPort = 0\nTLSCert = " + TestCert("server.pem") +
                                              "\nTLSKey = " + TestCert("server.key") + "\nWebSocket = 1\n");
        ASSERT_TRUE(m_Relay.Start(NB_DAEMON_PATH, m_Dir));
        ASSERT_TRUE(m_Relay.WaitUntilCatching(SIGINT, 10000)) << m_Relay.Output();
        m_Port = After("Proxy Server Port= ");
        m_TLSPort = After("Proxy Server TLS Port= ");
        ASSERT_GT(m_TLSPort, 0) << Log();
        // The native peer: echoes every data packet to its sender.
        ASSERT_TRUE(m_Peer.Connect("127.0.0.1", m_Port, 5000));
        m_PeerUid = m_Peer.Register(5000);
        ASSERT_NE(0, m_PeerUid);
        m_Echo = std::thread([this] {
            CBuffer packet;
            while (!m_bStop.load()) {
                if (!m_Peer.ReadPacket(packet, 100)) continue;
                int from = RelayHeaderOf(packet.Data()).uid;
                m_Peer.SendPacket(from, PH_TYPE_DATA, static_cast<char*>(packet.Data()) + 12, packet.Length() - 12);
                m_Echoed++;
            }
        });
    }
    void TearDown() override {
        m_bStop = true;
        if (m_Echo.joinable()) m_Echo.join();
        if (m_Relay.Pid() > 0) {
            m_Relay.Signal(SIGINT);
            EXPECT_EQ(0, m_Relay.WaitExit(10000)) << Log();
        }
        if (!m_Dir.empty()) RemoveTree(m_Dir);
    }
    std::string Path(const std::string& name) const { return m_Dir + "/" + name; }
    std::string Log() const { return ReadFile(Path("logs/natbridge(0).txt")); }
    int After(const std::string& text) const {
        std::string log = Log();
        size_t at = log.find(text);
        return at == std::string::npos ? 0 : atoi(log.c_str() + at + text.size());
    }
    // Loads the page from a server of its own (https when tls) with relay as
    // the socket's URL; the query of the page's first report, "" when none
    // came within 30 s.
    std::string Visit(bool tls, const std::string& relay);
    // Starts command (a shell line) as a child in a directory of its own.
    bool Run(CTestProcess& process, const std::string& name, const std::string& command) {
        std::string dir = Path(name);
        RunCommand("mkdir -p '" + dir + "'");
        WriteFile(dir + "/run.sh", "#!/bin/sh\nexec " + command + "\n");
        chmod((dir + "/run.sh").c_str(), 0755);
        return process.Start(dir + "/run.sh", dir);
    }

    std::string m_Dir;
    CTestProcess m_Relay;
    int m_Port = 0, m_TLSPort = 0;
    CRelayClient m_Peer;
    int m_PeerUid = 0;
    std::thread m_Echo;
    std::atomic<bool> m_bStop{false};
    std::atomic<int> m_Echoed{0};
    int m_Visits = 0;
};

std::string BrowserRelay::Visit(bool tls, const std::string& relay) {
    CTestProcess pages, browser;
    // Each visit has directories of its own: a new child's output file must
    // not be mistaken for the last one's, nor a profile for one in use.
    const std::string visit = std::to_string(++m_Visits);
    std::string serve = kPython + " " NB_SOURCE_DIR "/tests/support/page_server.py " NB_SOURCE_DIR "/tests/support";
    if (tls) serve += " " + TestCert("server.pem") + " " + TestCert("server.key");
    if (!Run(pages, "pages" + visit, serve) || !pages.WaitForOutput("port ", 10000)) return "";
    std::string out = pages.Output();
    int port = atoi(out.c_str() + out.find("port ") + 5);
    std::string pin = RunCommand("openssl x509 -in " + TestCert("server.pem") +
                                 " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary"
                                 " | base64");
    if (!pin.empty()) pin.pop_back();
    std::string url = std::string(tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port) +
                      "/ws_page.html?count=100&peer=" + std::to_string(m_PeerUid) + "&relay=" + relay;
    bool reported = Run(browser, "browser" + visit,
                        "chromium --headless --no-sandbox --disable-gpu --disable-quic --no-first-run "
                        "--disable-background-networking --disable-component-update --disable-sync "
                        "--remote-debugging-port=0 --host-resolver-rules='MAP relay.test 127.0.0.1' --user-data-dir=" +
                            Path("chromium" + visit) + " --ignore-certificate-errors-spki-list=" + pin + " '" + url + "'") &&
                    pages.WaitForOutput("report ", 30000);
    browser.Signal(SIGTERM);
    browser.WaitExit(5000);
    pages.Signal(SIGKILL);
    pages.WaitExit(5000);
    if (!reported) {
        ADD_FAILURE() << "no report from " << url << "\npage server:\n" << pages.Output() << "\nbrowser:\n" << browser.Output();
        return "";
    }
    out = pages.Output();
    size_t at = out.find("report ") + 7;
    return out.substr(at, out.find('\n', at) - at);
}

// A field of a report's query ("p50=0.812"), "" when absent.
std::string Field(const std::string& query, const std::string& name) {
    size_t at = ("&" + query).find("&" + name + "=");
    if (at == std::string::npos) return "";
    at += name.size() + 1;
    return query.substr(at, query.find('&', at) - at);
}

}  // namespace

TEST_F(BrowserRelay, PagesOverWsAndWssEchoThroughANativeClientAndMixedContentIsRefused) {
    const struct {
        bool tls;
        std::string scheme, host;
        int port;
        bool works;
    } cases[] = {
        {false, "ws", "127.0.0.1", m_Port, true},
        {true, "wss", "127.0.0.1", m_TLSPort, true},
        // An https page may not open ws:// (loopback addresses are exempt, a
        // name is not).
        {true, "ws", "relay.test", m_Port, false},
    };
    for (const auto& c : cases) {
        std::string relay = c.scheme + "://" + c.host + ":" + std::to_string(c.port) + "/";
        int before = m_Echoed.load();
        std::string report = Visit(c.tls, relay);
        SCOPED_TRACE(relay + (c.tls ? " from https" : " from http") + ": " + report);
        ASSERT_FALSE(report.empty()) << Log();
        EXPECT_EQ(c.works ? "1" : "0", Field(report, "ok"));
        if (!c.works) {
            EXPECT_EQ("SecurityError", Field(report, "why"));
            EXPECT_EQ(before, m_Echoed.load()) << "nothing reached the relay";
            continue;
        }
        EXPECT_EQ("100", Field(report, "n"));
        EXPECT_EQ(before + 100, m_Echoed.load());
        // The median is a figure, printed (a busy machine may stretch it);
        // bench_ws_relay and this line are where a 40 ms stall would show.
        printf("%s page over %s: p50 %s ms, p99 %s ms\n", c.tls ? "https" : "http", c.scheme.c_str(),
               Field(report, "p50").c_str(), Field(report, "p99").c_str());
    }
}
