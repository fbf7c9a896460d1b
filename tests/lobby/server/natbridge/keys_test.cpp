// A lobby's side of the daemon over the status port, end to end with curl:
// keys deposited, overwritten, removed and refused, logins with them while
// registration is closed, scopes between matches, and the drain that lets a
// relay be replaced without cutting its clients off.
#include <chrono>
#include <vector>

#include "tests/lobby/server/natbridge/statusdaemon.h"

using namespace statusdaemon;

namespace {

const char* const kToken = "s3cret-token-0123456789";
const std::string kRelay = "Registration = 0\nMaxKeys = 1005\n";
const std::string kWithToken = std::string("KeyToken = ") + kToken + "\n";

class Keys : public Status {
protected:
    // curl's status code and body: "204 ", "200 2 deposited\n". auth: the
    // Authorization header's value ("" none).
    std::string Curl(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& auth = std::string("Bearer ") + kToken) {
        std::string file = m_Dir + "/body";
        WriteFile(file, body);
        std::string command = "curl -s -o " + m_Dir + "/out -w '%{http_code}' -X " + method +
                              (auth.empty() ? "" : " -H 'Authorization: " + auth + "'") +
                              (body.empty() ? "" : " -H 'Expect:' --data-binary @" + file) + " " + Url(path);
        std::string code = RunCommand(command);
        return code + " " + ReadFile(m_Dir + "/out");
    }
    bool LogsIn(CRelayClient& c, int uid, int key) {
        return c.Connect("127.0.0.1", m_RelayPort, kWait) && c.Authenticate(uid, key, kWait);
    }
};

}  // namespace

// Each request's answer, in order, and what the relay holds afterwards.
TEST_F(Keys, RequestsAreAnsweredAndRefusedAsALobbyExpects) {
    NEED_PARSER();
    ASSERT_NO_FATAL_FAILURE(StartWithStatus(kRelay, kWithToken));
    std::string batch;
    for (int uid = 1000; uid < 1003; uid++) batch += std::to_string(uid) + " " + std::to_string(uid * 2) + " 9\r\n";
    const struct {
        const char *method, *path;
        std::string body, auth, want;
    } cases[] = {
        {"PUT", "/keys/5", "50", "", "401 unauthorized\n"},
        {"PUT", "/keys/5", "50", "Bearer wrong-token-0123456789", "401 unauthorized\n"},
        {"PUT", "/keys/5", "50", std::string("Basic ") + kToken, "401 unauthorized\n"},
        {"POST", "/drain", "", "Bearer s3cret-token-012345678", "401 unauthorized\n"},
        {"PUT", "/keys/5", "50", "-", "204 "},
        {"PUT", "/keys/5", "51 3\n", "-", "204 "},  // overwritten, now scoped
        {"PUT", "/keys/6", "-60", std::string("bearer ") + kToken, "204 "},
        {"PUT", "/keys/7", "", "-", "400 no key\n"},
        {"PUT", "/keys/7", "70 1 2", "-", "400 more than a key and a scope\n"},
        {"PUT", "/keys/7", "seventy", "-", "400 the key is not a 32-bit integer\n"},
        {"PUT", "/keys/7", "70 2147483648", "-", "400 the scope is not a 32-bit integer\n"},
        {"PUT", "/keys/x7", "70", "-", "400 the uid is not a 32-bit integer\n"},
        {"PUT", "/keys/", "70", "-", "400 the uid is not a 32-bit integer\n"},
        {"GET", "/keys/5", "", "-", "405 Method Not Allowed\n"},
        {"POST", "/keys", batch, "-", "200 3 deposited\n"},
        {"POST", "/keys", "1 1\n2 2 2\n3\n", "-", "400 line 3: no key\n"},
        {"POST", "/keys", "", "-", "400 no lines\n"},
        {"DELETE", "/keys/1002", "", "-", "204 "},
        {"DELETE", "/keys/1002", "", "-", "404 no key\n"},
        {"GET", "/drain", "", "-", "405 Method Not Allowed\n"},
    };
    for (const auto& c : cases) {
        std::string auth = c.auth == "-" ? std::string("Bearer ") + kToken : c.auth;
        EXPECT_EQ(c.want, Curl(c.method, c.path, c.body, auth)) << c.method << " " << c.path << " " << c.body;
    }
    // Too large: more lines than a batch takes, a body past 4 MiB.
    std::string lines;
    for (int i = 0; i <= 100000; i++) lines += "1 1\n";
    EXPECT_EQ("413 more than 100000 lines\n", Curl("POST", "/keys", lines));
    EXPECT_EQ(0u, Curl("POST", "/keys", std::string(4 * 1048576 + 1, '1')).find("413 "));
    // Past MaxKeys (1005, four held): nothing of the batch is stored.
    std::string big;
    for (int uid = 2000; uid < 3002; uid++) big += std::to_string(uid) + " 1\n";
    EXPECT_EQ("507 MaxKeys reached\n", Curl("POST", "/keys", big));
    EXPECT_EQ("204 ", Curl("PUT", "/keys/5", "52 3")) << "an overwrite adds nothing";

    CRelayClient five, six, gone, newcomer, wrong;
    EXPECT_TRUE(LogsIn(five, 5, 52));
    EXPECT_TRUE(LogsIn(six, 6, -60));
    EXPECT_FALSE(LogsIn(gone, 1002, 2004)) << "removed";
    EXPECT_FALSE(LogsIn(wrong, 1000, 1));
    ASSERT_TRUE(newcomer.Connect("127.0.0.1", m_RelayPort, kWait));
    EXPECT_EQ(0, newcomer.Register(500)) << "registration is closed";
    std::map<std::string, long long> m = Scrape();
    const std::pair<const char*, long long> expected[] = {
        {"natbridge_keys", 4},
        {"natbridge_key_deposits_total", 7},
        {"natbridge_key_requests_refused_total{cause=\"unauthorized\"}", 4},
        {"natbridge_key_requests_refused_total{cause=\"malformed\"}", 8},
        {"natbridge_key_requests_refused_total{cause=\"full\"}", 1},
        {"natbridge_key_requests_refused_total{cause=\"too_large\"}", 2},
        {"natbridge_draining", 0},
    };
    for (const auto& e : expected) EXPECT_EQ(e.second, m[e.first]) << e.first;
}

// Without a token the paths are as unknown as ever; a short token stops the
// start-up with one line.
TEST_F(Keys, WithoutATokenNothingChangesAndAShortOneEndsStartUp) {
    ASSERT_NO_FATAL_FAILURE(StartWithStatus(kRelay));
    EXPECT_EQ(0u, Curl("PUT", "/keys/5", "50").find("405 "));
    EXPECT_EQ(0u, Curl("GET", "/keys/5").find("404 "));
    CTestProcess p;
    EXPECT_EQ(1, Launch(p, "[Status]\nPort = 1\nKeyToken = fifteen-chars-x\n", false));
    EXPECT_NE(std::string::npos, Log().find("Error: Status KeyToken has 15 characters, at least 16 are needed\n"))
        << Log();
}

// A lobby deposits a thousand keys in one batch, in two matches, while
// registration is closed: everybody logs in, and data stays in its match.
TEST_F(Keys, AThousandClientsLogInWithABatchAndKeepToTheirMatch) {
    ASSERT_NO_FATAL_FAILURE(StartWithStatus(kRelay, kWithToken));
    const int kClients = 1000;
    std::string batch;
    for (int i = 0; i < kClients; i++)
        batch += std::to_string(100 + i) + " " + std::to_string(7000 + i) + " " + std::to_string(i % 2) + "\n";
    batch += "5000 1\n";  // no scope
    ASSERT_EQ("200 1001 deposited\n", Curl("POST", "/keys", batch));
    // All connect first: the relay announces newcomers at its 40 ms tick,
    // so one at a time would take a tick each.
    std::vector<CRelayClient> clients(kClients);
    for (int i = 0; i < kClients; i++) ASSERT_TRUE(clients[i].Connect("127.0.0.1", m_RelayPort, kWait)) << i;
    for (int i = 0; i < kClients; i++) ASSERT_TRUE(clients[i].Authenticate(100 + i, 7000 + i, kWait)) << i;
    CRelayClient unscoped;
    ASSERT_TRUE(LogsIn(unscoped, 5000, 1));
    // 100 (scope 0) -> 102 (scope 0) arrives; 100 -> 101 (scope 1) and
    // 100 -> the unscoped client do not, nor the other way.
    for (int to : {102, 101, 5000}) ASSERT_TRUE(clients[0].SendAll(RelayPacket(20, to).data(), 20));
    ASSERT_TRUE(unscoped.SendAll(RelayPacket(20, 100).data(), 20));
    ASSERT_TRUE(clients[1].SendAll(RelayPacket(24, 103).data(), 24));  // scope 1 to scope 1
    CBuffer got;
    ASSERT_TRUE(clients[2].ReadPacket(got, kWait));
    EXPECT_EQ(100, reinterpret_cast<const ProxyHeader_t*>(got.Ptr())->uid) << "rewritten to the sender";
    ASSERT_TRUE(clients[3].ReadPacket(got, kWait));
    EXPECT_EQ(24, got.Length());
    EXPECT_FALSE(clients[1].ReadPacket(got, 300));
    EXPECT_FALSE(unscoped.ReadPacket(got, 100));
    EXPECT_FALSE(clients[0].ReadPacket(got, 100));
    NEED_PARSER();
    std::map<std::string, long long> m;
    EXPECT_TRUE(WaitFor([&] { return (m = Scrape())["natbridge_packets_dropped_total{cause=\"other_scope\"}"] == 3; },
                        kWait));
    EXPECT_EQ(kClients + 1, m["natbridge_authentications_total"]);
    EXPECT_EQ(kClients + 1, m["natbridge_clients_logged_in"]);
}

// Drain: the port closes, health says so, a logged-in pair keeps relaying,
// and the daemon ends in order when the pair leaves; or at DrainTimeout.
TEST_F(Keys, DrainStopsNewcomersKeepsThePairAndEndsWhenItLeaves) {
    for (bool timeout : {false, true}) {
        SCOPED_TRACE(timeout ? "DrainTimeout" : "the pair leaves");
        ASSERT_NO_FATAL_FAILURE(StartWithStatus(kRelay + (timeout ? "DrainTimeout = 1\n" : ""), kWithToken));
        ASSERT_EQ("200 2 deposited\n", Curl("POST", "/keys", "1 11\n2 22\n"));
        CRelayClient a, b, late;
        ASSERT_TRUE(LogsIn(a, 1, 11) && LogsIn(b, 2, 22));
        EXPECT_EQ("200 draining\n", Curl("POST", "/drain"));
        EXPECT_TRUE(WaitFor([&] { return !late.Connect("127.0.0.1", m_RelayPort, 1000); }, kWait)) << "refused";
        EXPECT_EQ("503 draining\n", Curl("GET", "/healthz", "", ""));
        EXPECT_NE(std::string::npos, RunCommand("curl -s " + Url("/metrics")).find("\nnatbridge_draining 1\n"));
        ASSERT_TRUE(a.SendAll(RelayPacket(40, 2).data(), 40));
        CBuffer got;
        ASSERT_TRUE(b.ReadPacket(got, kWait));
        EXPECT_EQ(40, got.Length());
        auto began = std::chrono::steady_clock::now();
        if (!timeout) {
            a.Close();
            EXPECT_FALSE(WaitFor([&] { return Log().find("Drained") != std::string::npos; }, 300)) << "b stays";
            b.Close();
        }
        EXPECT_EQ(0, m_Process.WaitExit(10000)) << Log();
        std::string log = Log();
        EXPECT_EQ(log.size() - strlen("Server shutdown.\n"), log.rfind("Server shutdown.\n")) << log;
        EXPECT_NE(std::string::npos, log.find(timeout ? "CProxyServer: Drain timeout after 1 s, 2 clients still logged in"
                                                      : "CProxyServer: Drained, no client logged in"))
            << log;
        if (timeout) {
            EXPECT_GE(std::chrono::steady_clock::now() - began, std::chrono::milliseconds(500));
        }
    }
}
