// natbridge-probe --auth against a relay embedded in this process, where the
// test deposits the keys as a lobby host would (the standalone daemon has no
// way to take keys), and the probe's answer to arguments it cannot use.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "common/src/iniparser.h"
#include "tests/support/process.h"
#include "tests/support/relayharness.h"
#include "tests/support/tlscerts.h"
#include "tests/support/wspeer.h"

namespace {

struct ProbeRun_t {
    int status;  // exit status, -1 when it did not exit normally
    std::string out, err;
};

// The relay's host side: the embedded setting, pumped by a thread.
class ProbeAuth : public ::testing::Test {
protected:
    void SetUp() override {
        m_Dir = MakeTempDir();
        ASSERT_FALSE(m_Dir.empty());
        m_pRelay = new CProxyServer(&m_Host);
        ASSERT_TRUE(m_pRelay->Start());
        m_Port = std::to_string(m_pRelay->GetPort());
        m_Pump = std::thread([this] {
            while (!m_Stop) {
                m_pRelay->DispatchNAT();
                usleep(2000);
            }
        });
        m_pRelay->SetKey(777, 31337);
        m_pRelay->SetKey(778, -5);
    }
    void TearDown() override {
        m_Stop = true;
        if (m_Pump.joinable()) m_Pump.join();
        delete m_pRelay;
        g_INI.RemoveAll();
        RemoveTree(m_Dir);
    }
    ProbeRun_t Probe(const std::string& args) {
        std::string out = m_Dir + "/out", err = m_Dir + "/err";
        int raw = system((std::string(NB_PROBE_PATH) + " " + args + " >" + out + " 2>" + err).c_str());
        return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadFile(out), ReadFile(err)};
    }
    std::string Where() const { return "natbridge-probe 127.0.0.1:" + m_Port + ": "; }

    CLobbyServer m_Host;
    CProxyServer* m_pRelay = nullptr;
    std::string m_Port, m_Dir;
    std::thread m_Pump;
    std::atomic<bool> m_Stop{false};
};

}  // namespace

TEST_F(ProbeAuth, DepositedKeysLogBothClientsInAndRelay) {
    ProbeRun_t r = Probe("127.0.0.1 " + m_Port + " --auth 777 31337 778 -5");
    EXPECT_EQ(0, r.status) << r.out << r.err;
    // 36 bytes: the probe's payload arrived under the sender's id, 777.
    EXPECT_EQ(0u, r.out.find(Where() + "authenticated 777 and 778, relayed 36 bytes, echo round trip ")) << r.out;
    EXPECT_EQ(" OK\n", r.out.substr(r.out.size() < 4 ? 0 : r.out.size() - 4));
}

// The relay answers a refused key with silence: the probe names the id and
// fails without waiting out its time-out.
TEST_F(ProbeAuth, RefusedKeyFailsNamingTheId) {
    const struct {
        const char* keys;
        const char* refused;
    } cases[] = {
        {"777 31338 778 -5", "777"},  // wrong key for the first
        {"777 31337 778 5", "778"},   // wrong key for the second
        {"777 31337 779 -5", "779"},  // no key deposited
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        auto start = std::chrono::steady_clock::now();
        ProbeRun_t r = Probe("127.0.0.1 " + m_Port + " --auth " + c.keys);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
        EXPECT_EQ(1, r.status);
        EXPECT_EQ(Where() + "authentication of " + c.refused + " refused or unanswered FAIL\n", r.out);
    }
}

TEST_F(ProbeAuth, UnusableArgumentsPrintUsageWithStatusTwo) {
    const std::string port = m_Port;
    const std::string cases[] = {
        "",
        "127.0.0.1",
        "127.0.0.1 " + port + " --auth 777 31337 778",
        "127.0.0.1 " + port + " --auth 777 31337 778 -5 9",
        "127.0.0.1 " + port + " --keys 777 31337 778 -5",
        "127.0.0.1 " + port + " --auth 777 x 778 -5",
        "127.0.0.1 " + port + " --auth 777 31337 778 4294967296",
        "127.0.0.1 " + port + " --auth 777 31337 777 31337",  // one id twice: the relay boots the first
        "127.0.0.1 0",
        "127.0.0.1 65536",
        "127.0.0.1 27x00",
        "127.0.0.1 " + port + " --tls --tls",
        "127.0.0.1 " + port + " --tls --ca",
        "127.0.0.1 " + port + " --ca ca.pem",  // --ca only with --tls
        "127.0.0.1 " + port + " --tls --ca a.pem --ca b.pem",
        "127.0.0.1 " + port + " --tls --auth 777 31337 778",
        "127.0.0.1 " + port + " --ws --ws",
        "127.0.0.1 " + port + " --ws / /relay",
        "127.0.0.1 " + port + " --ws relay",  // a path begins with "/"
        "127.0.0.1 " + port + " --scope 9",   // a scope only for tickets
        "127.0.0.1 " + port + " --ticket-secret f --auth 777 31337 778 -5",
        "127.0.0.1 " + port + " --ticket-secret f --scope -1",
        "127.0.0.1 " + port + " --ticket-secret f --scope 2147483648",
        "127.0.0.1 " + port + " --ticket-secret f --scope 1 --scope 2",
        "127.0.0.1 " + port + " --ticket-secret",
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args);
        ProbeRun_t r = Probe(args);
        EXPECT_EQ(2, r.status);
        EXPECT_EQ("", r.out);
        EXPECT_EQ(0u, r.err.find("usage: natbridge-probe HOST PORT [--tls [--ca FILE]] [--ws [PATH]]\n"
                                 "                       [--auth UID1 KEY1 UID2 KEY2 | --ticket-secret FILE "
                                 "[--scope S]]\n"))
            << r.err;
    }
}

// The upgrade's refusal is the failure's reason.
TEST_F(ProbeAuth, RefusedWebSocketUpgradeNamesTheAnswer) {
    CScriptedWsServer server([](const std::string&) {
        return std::string("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n");
    });
    std::string port = std::to_string(server.port);
    ProbeRun_t r = Probe("127.0.0.1 " + port + " --ws /relay");
    EXPECT_EQ(1, r.status);
    EXPECT_EQ("natbridge-probe 127.0.0.1:" + port +
                  ": the relay refused the WebSocket upgrade: HTTP 404 Not Found FAIL\n",
              r.out);
    server.Join();
    EXPECT_EQ(0u, server.request.find("GET /relay HTTP/1.1\r\n"));
}

// The standalone relay takes WebSocket on its ports: the probe's whole check
// over ws and wss.
TEST(ProbeWs, ChecksTheRelayOverWsAndWss) {
    CTempDir dir;
    WriteFile(dir / "relay.pem", ReadFile(TestCert("server.pem")));
    WriteFile(dir / "relay.key", ReadFile(TestCert("server.key")));
    g_INI.RemoveAll();
    g_INI["ProxyServer"]["Port"] = "0";
    g_INI["ProxyServer"]["Address"] = "127.0.0.1";
    g_INI["ProxyServer"]["WebSocket"] = "1";
    g_INI["ProxyServer"]["WSPath"] = "/relay";
    g_INI["ProxyServer"]["TLSPort"] = "0";
    g_INI["ProxyServer"]["TLSCert"] = (dir / "relay.pem").c_str();
    g_INI["ProxyServer"]["TLSKey"] = (dir / "relay.key").c_str();
    CProxyServer relay(nullptr);
    ASSERT_TRUE(relay.Start());
    std::string plain = std::to_string(relay.GetPort()), tls = std::to_string(relay.GetTLSPort());
    const struct {
        std::string args, line;  // a regular expression for the whole output
    } cases[] = {
        {"127.0.0.1 " + plain + " --ws /relay",
         "127\\.0\\.0\\.1:" + plain + ": registered \\d+ and \\d+ over WebSocket, relayed 36 bytes, .* OK\n"},
        {"localhost " + tls + " --tls --ws /relay --ca " + TestCert("ca.pem"),
         "localhost:" + tls + ": registered \\d+ and \\d+ over TLSv1\\.3 and WebSocket, relayed 36 bytes, .* OK\n"},
        {"127.0.0.1 " + plain + " --ws", "127\\.0\\.0\\.1:" + plain +
                                             ": the relay refused the WebSocket upgrade: HTTP 404 Not Found FAIL\n"},
    };
    for (const auto& c : cases) {
        int status = -1;
        std::string out = RunCommand(std::string(NB_PROBE_PATH) + " " + c.args, &status);
        EXPECT_TRUE(std::regex_match(out, std::regex("natbridge-probe " + c.line))) << c.args << "\n" << out;
        EXPECT_EQ(out.find("FAIL") == std::string::npos ? 0 : 1, status) << c.args;
    }
    g_INI.RemoveAll();
}

// The probe signs two tickets with the relay's secret and logs both in; a
// secret the relay does not hold, or a file others may read, fails.
TEST(ProbeTicket, SignsTwoTicketsAndChecksTheLogin) {
    CTempDir dir;
    const std::string secret(40, 'q'), other(40, 'o');
    WriteFile(dir / "secret", secret + "\n");
    WriteFile(dir / "other", other);
    WriteFile(dir / "open", secret);
    chmod((dir / "secret").c_str(), 0600);
    chmod((dir / "other").c_str(), 0600);
    chmod((dir / "open").c_str(), 0644);
    g_INI.RemoveAll();
    g_INI["ProxyServer"]["Port"] = "0";
    g_INI["ProxyServer"]["Address"] = "127.0.0.1";
    g_INI["ProxyServer"]["TicketSecretFile"] = (dir / "secret").c_str();
    CProxyServer relay(nullptr);
    ASSERT_TRUE(relay.Start());
    std::string port = std::to_string(relay.GetPort()), where = "natbridge-probe 127\\.0\\.0\\.1:" + port + ": ";
    const struct {
        std::string args;
        int status;
        std::string line;  // a regular expression for the whole output
    } cases[] = {
        {"--ticket-secret " + (dir / "secret") + " --scope 9", 0,
         "authenticated -\\d+ and -\\d+ with tickets, relayed 36 bytes, .* OK\n"},
        {"--ticket-secret " + (dir / "secret"), 0, "authenticated -\\d+ and -\\d+ with tickets, .* OK\n"},
        {"--ticket-secret " + (dir / "other"), 1, "ticket login of -\\d+ refused or unanswered FAIL\n"},
        {"--ticket-secret " + (dir / "open"), 1,
         "the ticket secret file .*/open may be read by every user \\(chmod o-rwx\\) FAIL\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        int status = -1;
        std::string out = RunCommand(std::string(NB_PROBE_PATH) + " 127.0.0.1 " + port + " " + c.args, &status);
        EXPECT_EQ(c.status, status);
        EXPECT_TRUE(std::regex_match(out, std::regex(where + c.line))) << out;
    }
    EXPECT_EQ(4u, relay.GetStats().authentications.load());
    g_INI.RemoveAll();
}
