// The Agones calls against a stand-in sidecar: their order, bytes and
// pacing (driven pass by pass in virtual time, so no interval is slept
// through), the retries and the log while the sidecar is absent, the
// bounded Shutdown, and the configuration's checks.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <string>
#include <vector>

#include "common/src/cbase.h"
#include "common/src/iniparser.h"
#include "lobby/server/agones.h"
#include "lobby/server/relaystats.h"
#include "tests/support/agonessidecar.h"
#include "tests/support/sockets.h"

namespace {

// Log text can arrive from the CAgones thread as well as the test's own, so every access holds
// s_LogMutex.
std::mutex s_LogMutex;
std::vector<std::string> s_Log;

// Keeps only the line's text and ignores the callback's second argument.
void Capture(const char* text, const char*) {
    std::lock_guard<std::mutex> lock(s_LogMutex);
    s_Log.push_back(text);
}

int Lines(const std::string& part) {
    std::lock_guard<std::mutex> lock(s_LogMutex);
    int n = 0;
    // Counts lines containing part anywhere, so checks can match a fragment such as "answers".
    for (const std::string& line : s_Log) n += line.find(part) != std::string::npos;
    return n;
}

// A port nothing listens on (just now).
int ClosedPort() {
    // The port was free a moment ago and nothing listens on it now, though another process could
    // take it before it is used.
    int port = 0;
    close(ListenOnFreePort(&port));
    return port;
}

class Agones : public ::testing::Test {
protected:
    // Each test starts with an empty log. The relay listens, and 4000 connections becomes the
    // counter capacity sent first.
    void SetUp() override {
        {
            std::lock_guard<std::mutex> lock(s_LogMutex);
            s_Log.clear();
        }
        Log_SetCallback(Capture);
        stats.maxConnections = 4000;
        stats.listening = true;
    }
    // Unhooks the capture so later tests do not write into s_Log.
    void TearDown() override { Log_SetCallback(nullptr); }
    // The first base doubles as the address. An empty counter means no counter calls; with one,
    // only POST /ready is expected.
    AgonesConfig_t Config(std::vector<std::string> bases, const std::string& counter = "players") {
        AgonesConfig_t c;
        c.enabled = true;
        c.address = bases.front();
        c.bases = bases;
        c.counter = counter;
        return c;
    }
    // Passes as the thread makes them, each after ms of virtual time.
    void Passes(CAgones& agones, int count, unsigned int ms) {
        // The virtual clock moves before each Pass, so intervals are crossed without sleeping.
        for (int i = 0; i < count; i++) {
            OS_TestAdvanceTickCount(ms);
            agones.Pass();
        }
    }

    RelayStats_t stats;
    CSidecar sidecar;
};

TEST_F(Agones, CallsComeInOrderWithTheirBodiesAndPaceAndEndWithShutdown) {
    ASSERT_TRUE(sidecar.Start());
    CAgones agones(stats);
    agones.Configure(Config({sidecar.Base()}));
    stats.listening = false;
    // Even while not listening, this pass already sends the capacity; only Ready is held until the
    // port opens.
    agones.Pass();  // the capacity is known before the port opens; Ready waits for it
    stats.listening = true;
    agones.Pass();
    agones.Pass();           // nothing new is due
    // 49 × 100 ms is 4.9 s after Ready, short of the 5000 ms health interval.
    Passes(agones, 49, 100);  // 4.9 s: no health yet
    Passes(agones, 1, 100);   // 5 s after Ready
    stats.clientsLoggedIn = 3;
    // The first count update, 3, goes out at once because the count-0 update went out more than a
    // second earlier. The count 5 set next is due only a full second after it.
    agones.Pass();  // the last count went out more than a second ago
    stats.clientsLoggedIn = 5;
    Passes(agones, 9, 100);  // within the second: held back
    // The tenth 100 ms pass reaches that second, and the count of 5 goes out.
    Passes(agones, 1, 100);
    Passes(agones, 10, 100);  // unchanged: nothing
    stats.listening = false;  // a drain: its clients still play, health goes on
    stats.draining = true;
    // Virtual time goes from 7.0 s to 10.0 s, so the second health call at 10 s falls within the
    // drain.
    Passes(agones, 30, 100);
    EXPECT_TRUE(agones.Shutdown());
    // These 6 s would reach the 15 s health, yet nothing more is sent.
    Passes(agones, 60, 100);  // nothing after Shutdown

    const std::vector<std::string> expected = {
        "PATCH /v1beta1/counters/players {\"capacity\": \"4000\"}",
        "POST /ready {}",
        "PATCH /v1beta1/counters/players {\"count\": \"0\"}",
        "POST /health {}",
        "PATCH /v1beta1/counters/players {\"count\": \"3\"}",
        "PATCH /v1beta1/counters/players {\"count\": \"5\"}",
        "POST /health {}",
        "POST /shutdown {}",
    };
    EXPECT_EQ(expected, sidecar.Texts());
    for (const SidecarCall_t& call : sidecar.Calls()) EXPECT_EQ("application/json", call.type) << call.Text();
    // All eight calls must be counted as answered, and the "answers" and Ready lines are each
    // logged once.
    EXPECT_EQ(static_cast<int64_t>(expected.size()), agones.GetCallsAnswered());
    EXPECT_EQ(1, Lines("Agones: the SDK at " + sidecar.Base() + " answers"));
    EXPECT_EQ(1, Lines("Agones: Ready"));
}

TEST_F(Agones, AnAbsentSidecarIsTriedAgainAndLoggedOnceAMinuteUntilItAnswers) {
    int port = ClosedPort();
    std::string base = "http://127.0.0.1:" + std::to_string(port);
    CAgones agones(stats);
    agones.Configure(Config({base}));
    // The first failure at virtual time 0 logs the first "cannot be reached" line.
    agones.Pass();
    // A repeat line is due only a minute after the last, so 29 retries still leave one line.
    Passes(agones, 29, kAgonesRetryMs);  // 58 s of retries
    EXPECT_EQ(1, Lines("cannot be reached"));
    // The 30th retry reaches the minute and logs a second line.
    Passes(agones, 1, kAgonesRetryMs);   // a minute after the first line
    EXPECT_EQ(2, Lines("cannot be reached"));

    ASSERT_TRUE(sidecar.Start(port));
    // Half a retry interval: nothing is tried, even though the sidecar now listens.
    Passes(agones, 1, kAgonesRetryMs / 2);  // the retry is not due yet
    EXPECT_TRUE(sidecar.Calls().empty());
    Passes(agones, 1, kAgonesRetryMs / 2);
    // In one pass the sidecar receives the capacity, Ready and the count of 0.
    EXPECT_EQ((std::vector<std::string>{"PATCH /v1beta1/counters/players {\"capacity\": \"4000\"}", "POST /ready {}",
                                        "PATCH /v1beta1/counters/players {\"count\": \"0\"}"}),
              sidecar.Texts());
    EXPECT_EQ(1, Lines("answers"));

    // Lost again, and back: one line each way, at once.
    sidecar.Stop();
    // A pass after 5000 ms finds the sidecar gone and logs the loss at once, not a minute later: a
    // third line.
    Passes(agones, 1, 5000);
    EXPECT_EQ(3, Lines("cannot be reached"));
    CSidecar again;
    ASSERT_TRUE(again.Start(port));
    // After the next retry only health is sent, because Ready and the capacity are not repeated.
    Passes(agones, 1, kAgonesRetryMs);
    EXPECT_EQ((std::vector<std::string>{"POST /health {}"}), again.Texts());
    EXPECT_EQ(2, Lines("answers"));
}

TEST_F(Agones, ABaseThatRefusesIsPassedOverWithinTheSameCall) {
    ASSERT_TRUE(sidecar.Start());
    CAgones agones(stats);
    // As "localhost" becomes 127.0.0.1 and [::1]: the sidecar on the second.
    agones.Configure(Config({"http://127.0.0.1:" + std::to_string(ClosedPort()), sidecar.Base()}, ""));
    // The refused first base is skipped within the same call and logs nothing. The empty counter
    // leaves only Ready.
    agones.Pass();
    EXPECT_EQ((std::vector<std::string>{"POST /ready {}"}), sidecar.Texts());
    EXPECT_EQ(0, Lines("cannot be reached"));
}

TEST_F(Agones, ACounterTheGameServerLacksIsLoggedAndDoesNotHoldBackReady) {
    ASSERT_TRUE(sidecar.Start());
    // Calls under the counter path are refused; the log check below finds "refused: HTTP 404".
    sidecar.Refuse("/v1beta1/counters/");
    CAgones agones(stats);
    agones.Configure(Config({sidecar.Base()}));
    agones.Pass();
    stats.clientsLoggedIn = 2;
    // After 1000 ms the new count of 2 is still sent, even though counter calls fail.
    Passes(agones, 1, 1000);
    EXPECT_EQ((std::vector<std::string>{"PATCH /v1beta1/counters/players {\"capacity\": \"4000\"}", "POST /ready {}",
                                        "PATCH /v1beta1/counters/players {\"count\": \"0\"}",
                                        "PATCH /v1beta1/counters/players {\"count\": \"2\"}"}),
              sidecar.Texts())
        << "the capacity is not asked for again; each new count is";
    EXPECT_EQ(1, Lines("refused: HTTP 404")) << "once a minute";
    EXPECT_EQ(1, Lines("Agones: Ready"));
}

TEST_F(Agones, ShutdownToAHungSidecarGivesUpAfterOneCallsTime) {
    // Two listeners that take the connection and never answer: the second
    // is not tried once the first has used the call's time.
    int port1 = 0, port2 = 0;
    // Both listeners accept connections with a backlog of 8 but never read or answer.
    int hung1 = ListenAt("127.0.0.1", &port1, 8), hung2 = ListenAt("127.0.0.1", &port2, 8);
    ASSERT_GE(hung1, 0);
    ASSERT_GE(hung2, 0);
    CAgones agones(stats);
    agones.Configure(
        Config({"http://127.0.0.1:" + std::to_string(port1), "http://127.0.0.1:" + std::to_string(port2)}));
    auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(agones.Shutdown());
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    // At least one call timeout with 200 ms slack, and well under two timeouts, shows the second
    // base was never tried.
    EXPECT_GE(ms, kAgonesCallTimeoutMs - 200);
    EXPECT_LT(ms, 2 * kAgonesCallTimeoutMs - 300);
    // The log names the first base's address as the one that gave no answer.
    EXPECT_EQ(1, Lines("Agones: Shutdown not taken: no answer from 127.0.0.1:" + std::to_string(port1)));
    close(hung1);
    close(hung2);
}

TEST_F(Agones, TheThreadSaysReadyAndStopsPromptly) {
    ASSERT_TRUE(sidecar.Start());
    CAgones agones(stats);
    agones.Configure(Config({sidecar.Base()}, ""));
    // Start makes the passes on its own thread in real time.
    agones.Start();
    // Waits for the call, however busy the machine (10 s at most).
    for (int i = 0; i < 500 && sidecar.Calls().empty(); i++) OS_Sleep(20);
    agones.Stop();
    EXPECT_EQ((std::vector<std::string>{"POST /ready {}"}), sidecar.Texts());
    // Shutdown still works directly after the thread has stopped.
    EXPECT_TRUE(agones.Shutdown());
    EXPECT_EQ("POST /shutdown {}", sidecar.Texts().back());
}

TEST(AgonesConfig, ValuesAreCheckedAndTheAddressBecomesItsBases) {
    // Each row sets the four INI keys and the environment variable, then checks ReadConfig's
    // verdict, bases, interval or log line.
    const struct {
        const char* enabled;
        const char* address;
        const char* interval;
        const char* counter;
        const char* env;  // AGONES_SDK_HTTP_PORT; null: unset
        bool ok;
        const char* bases;  // joined by " "; "" when disabled
        int intervalMs;
        const char* error;  // the log line's start when refused
    } cases[] = {
        {"", "", "", "", "9999", true, "", 5000, nullptr},            // off: nothing else looked at
        {"0", "ftp://x", "0", "a/b", "x", true, "", 5000, nullptr},
        {"1", "", "", "", nullptr, true, "http://127.0.0.1:9358 http://[::1]:9358", 5000, nullptr},
        {"1", "", "12", "players", "7001", true, "http://127.0.0.1:7001 http://[::1]:7001", 12000, nullptr},
        {"1", "http://sidecar.test:8080/", "86400", "p.l_a-y", "x", true, "http://sidecar.test:8080", 86400000,
         nullptr},
        {"1", "HTTPS://LocalHost", "1", "", nullptr, true, "https://127.0.0.1:443 https://[::1]:443", 1000, nullptr},
        {"1", "http://[::1]:9000", "", "", nullptr, true, "http://[::1]:9000", 5000, nullptr},
        {"yes", "", "", "", nullptr, false, "", 0, "Error: Agones Enabled \"yes\""},
        {"1", "", "0", "", nullptr, false, "", 0, "Error: Agones HealthInterval \"0\""},
        {"1", "", "86401", "", nullptr, false, "", 0, "Error: Agones HealthInterval"},
        {"1", "", "5s", "", nullptr, false, "", 0, "Error: Agones HealthInterval"},
        {"1", "", "", "a/b", nullptr, false, "", 0, "Error: Agones PlayersCounter \"a/b\""},
        {"1", "", "", "two words", nullptr, false, "", 0, "Error: Agones PlayersCounter"},
        {"1", "", "", "", "9358x", false, "", 0, "Error: AGONES_SDK_HTTP_PORT \"9358x\""},
        {"1", "", "", "", "0", false, "", 0, "Error: AGONES_SDK_HTTP_PORT"},
        {"1", "ftp://x:1", "", "", nullptr, false, "", 0, "Error: Agones SDKAddress \"ftp://x:1\""},
        {"1", "http://", "", "", nullptr, false, "", 0, "Error: Agones SDKAddress"},
        {"1", "http://host:9358/v1", "", "", nullptr, false, "", 0, "Error: Agones SDKAddress"},
        {"1", "http://host:0", "", "", nullptr, false, "", 0, "Error: Agones SDKAddress"},
        {"1", "http://host:99999", "", "", nullptr, false, "", 0, "Error: Agones SDKAddress"},
        {"1", "http://::1:9358", "", "", nullptr, false, "", 0, "Error: Agones SDKAddress"},
    };
    Log_SetCallback(Capture);
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.enabled) + " | " + c.address + " | " + c.interval + " | " + c.counter);
        g_INI.RemoveAll();
        g_INI["Agones"]["Enabled"] = c.enabled;
        g_INI["Agones"]["SDKAddress"] = c.address;
        g_INI["Agones"]["HealthInterval"] = c.interval;
        g_INI["Agones"]["PlayersCounter"] = c.counter;
        if (c.env) {
            setenv("AGONES_SDK_HTTP_PORT", c.env, 1);
        } else {
            unsetenv("AGONES_SDK_HTTP_PORT");
        }
        {
            std::lock_guard<std::mutex> lock(s_LogMutex);
            s_Log.clear();
        }
        AgonesConfig_t config;
        // On refusal ReadConfig logs exactly one line, which must begin with the case's error
        // text.
        ASSERT_EQ(c.ok, CAgones::ReadConfig(&config));
        if (!c.ok) {
            std::lock_guard<std::mutex> lock(s_LogMutex);
            ASSERT_EQ(1u, s_Log.size());
            EXPECT_EQ(0u, s_Log[0].find(c.error)) << s_Log[0];
            continue;
        }
        std::string bases;
        for (const std::string& b : config.bases) bases += (bases.empty() ? "" : " ") + b;
        EXPECT_EQ(c.bases, bases);
        // Enabled exactly when the expected bases are non-empty.
        EXPECT_EQ(*c.bases != 0, config.enabled);
        if (config.enabled) {
            EXPECT_EQ(c.intervalMs, config.healthIntervalMs);
        }
    }
    // The environment variable and g_INI are process-wide, so both are cleared for later tests.
    unsetenv("AGONES_SDK_HTTP_PORT");
    g_INI.RemoveAll();
    Log_SetCallback(nullptr);
}

}  // namespace
