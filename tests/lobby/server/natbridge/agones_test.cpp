// The daemon as an Agones game server, end to end: the binary with an
// "Agones" section against a stand-in sidecar in this process. Ready, health
// and the players counter while it serves, Shutdown after a drain or
// SIGTERM (and only after the relay stopped), a sidecar that comes late,
// and the configuration mistakes that stop the start.
#include <algorithm>

#include "tests/lobby/server/natbridge/statusdaemon.h"
#include "tests/support/agonessidecar.h"

using namespace statusdaemon;

namespace {

const char* const kToken = "agones-token-0123456789";

// The fixture adds a CSidecar, living in this process, to the Status fixture. Section points
// SDKAddress at that sidecar's port with a one-second health interval. Count, Saw and Drain read
// back the requests the sidecar recorded, or post /drain to the daemon.
class AgonesDaemon : public Status {
protected:
    static std::string Section(int port, const std::string& extra = "") {
        return "[Agones]\nEnabled = 1\nSDKAddress = http://127.0.0.1:" + std::to_string(port) +
               "/\nHealthInterval = 1\n" + extra;
    }
    int Count(const std::string& text) {
        // Each text is a whole request as recorded, method, path and body, such as "POST /ready
        // {}", and Count matches texts exactly.
        std::vector<std::string> texts = m_Sidecar.Texts();
        return static_cast<int>(std::count(texts.begin(), texts.end(), text));
    }
    bool Saw(const std::string& text) { return WaitFor([&] { return Count(text) > 0; }, kWait); }
    void Drain() {
        // The bearer token must match the daemon's KeyToken for the drain to be accepted.
        RunCommand(std::string("curl -s -X POST -H 'Authorization: Bearer ") + kToken + "' " + Url("/drain"));
    }

    CSidecar m_Sidecar;
};

}  // namespace

TEST_F(AgonesDaemon, ServesReadyHealthAndPlayersThenShutsDownWhenADrainEnds) {
    ASSERT_TRUE(m_Sidecar.Start());
    // MaxConnections = 300 becomes the players counter's capacity, and that call must reach the
    // sidecar first, before Ready.
    ASSERT_NO_FATAL_FAILURE(StartWithStatus("MaxConnections = 300\n", std::string("KeyToken = ") + kToken + "\n" +
                                                                        Section(m_Sidecar.Port(),
                                                                                "PlayersCounter = players\n")));
    const std::string kCount = "PATCH /v1beta1/counters/players {\"count\": \"";
    ASSERT_TRUE(Saw(kCount + "0\"}")) << Log();
    CRelayClient a, b;
    Connect(a), Connect(b);
    ASSERT_GT(a.Register(kWait), 0);
    ASSERT_GT(b.Register(kWait), 0);
    EXPECT_TRUE(Saw(kCount + "2\"}"));
    // With HealthInterval = 1, two health calls fit within kWait.
    EXPECT_TRUE(WaitFor([&] { return Count("POST /health {}") >= 2; }, kWait)) << "every second";

    Drain();
    a.Close();
    EXPECT_TRUE(Saw(kCount + "1\"}")) << "counted during the drain";
    // A drain alone does not shut the daemon down while b is still logged in. Only after b closes
    // does it exit with status 0, sending Shutdown once and last.
    EXPECT_EQ(0, Count("POST /shutdown {}")) << "b still plays";
    b.Close();
    EXPECT_EQ(0, m_Process.WaitExit(10000)) << Log();

    std::vector<std::string> calls = m_Sidecar.Texts();
    ASSERT_GE(calls.size(), 4u);
    EXPECT_EQ("PATCH /v1beta1/counters/players {\"capacity\": \"300\"}", calls[0]);
    EXPECT_EQ("POST /ready {}", calls[1]);
    EXPECT_EQ("POST /shutdown {}", calls.back());
    EXPECT_EQ(1, Count("POST /shutdown {}"));
    EXPECT_EQ(1, Count("POST /ready {}"));
    for (const SidecarCall_t& c : m_Sidecar.Calls()) EXPECT_EQ("application/json", c.type) << c.Text();
    std::string log = Log();
    // The log order shows Shutdown is sent only after the relay reports it drained.
    EXPECT_LT(log.find("CProxyServer: Drained"), log.find("Agones: Shutdown")) << log;
    EXPECT_NE(std::string::npos, log.find("Agones: the SDK at http://127.0.0.1:")) << log;
}

// The sidecar comes after the daemon: tried again until it answers, one
// line meanwhile; SIGTERM then ends with Shutdown.
TEST_F(AgonesDaemon, ALateSidecarHearsReadyAndSigtermEndsWithShutdown) {
    int port = 0;
    // A free port that is bound and then closed gives the daemon an address no one listens on yet.
    // The sidecar later starts on that same port.
    close(ListenOnFreePort(&port));
    ASSERT_EQ(0, Launch(m_Process, Section(port))) << Log();
    EXPECT_TRUE(WaitFor([&] { return Log().find("cannot be reached") != std::string::npos; }, kWait)) << Log();
    ASSERT_TRUE(m_Sidecar.Start(port));
    EXPECT_TRUE(Saw("POST /ready {}")) << Log();
    EXPECT_TRUE(Saw("POST /health {}"));
    m_Process.Signal(SIGTERM);
    EXPECT_EQ(0, m_Process.WaitExit(10000)) << Log();
    EXPECT_EQ("POST /shutdown {}", m_Sidecar.Texts().back());
    std::string log = Log();
    size_t first = log.find("cannot be reached");
    EXPECT_EQ(std::string::npos, log.find("cannot be reached", first + 1)) << "once a minute at most\n" << log;
    // No PlayersCounter is set in this section, so every call the sidecar records is a POST.
    for (const SidecarCall_t& c : m_Sidecar.Calls()) EXPECT_EQ("POST", c.method) << "no counter: no counter calls";
}

TEST_F(AgonesDaemon, AMistakeInTheSectionStopsTheStartWithOneErrorLine) {
    const struct {
        const char* section;
        const char* error;
    } cases[] = {
        {"Enabled = on\n", "Error: Agones Enabled \"on\" is neither 0 nor 1"},
        {"Enabled = 1\nHealthInterval = 0\n", "Error: Agones HealthInterval \"0\" is not a whole number"},
        {"Enabled = 1\nSDKAddress = localhost:9358\n", "Error: Agones SDKAddress \"localhost:9358\""},
        {"Enabled = 1\nPlayersCounter = a b\n", "Error: Agones PlayersCounter \"a b\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section);
        CTestProcess p;
        // Passing false expects the start to fail. Each case must end with status 1, its one error
        // line, and no relay port logged.
        EXPECT_EQ(1, Launch(p, std::string("[Agones]\n") + c.section, false));
        std::string log = Log();
        EXPECT_NE(std::string::npos, log.find(c.error)) << log;
        // find and rfind agree only when "Error:" appears at most once.
        EXPECT_EQ(log.find("Error:"), log.rfind("Error:")) << "one line\n" << log;
        EXPECT_EQ(std::string::npos, log.find("Proxy Server Port=")) << "no port opened\n" << log;
    }
}
