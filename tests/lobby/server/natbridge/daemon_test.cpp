/*
 * These tests run the daemon binary at NB_DAEMON_PATH as a child process, each in its own
 * temporary directory, and judge it from outside: by exit status, by the log files under logs/,
 * and by standard output. Tests that need it serving first write natbridged.ini, then wait for the
 * relay's port line and its SIGINT handler before sending signals. Without that file, start-up
 * sets up the log and stops with status 1, which several tests use to check logging alone.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <regex>
#include <vector>

#include "tests/support/process.h"
#include "tests/support/waitfor.h"

namespace {

// Port 0 lets the system choose a free port, so no fixed port is needed.
const char* const kConfig = "[ProxyServer]\nPort = 0\n";

// Each test runs the daemon binary in a fresh working directory.
class Daemon : public ::testing::Test {
protected:
    void SetUp() override {
        m_Dir = MakeTempDir();
        ASSERT_FALSE(m_Dir.empty());
    }
    void TearDown() override { RemoveTree(m_Dir); }
    std::string Path(const std::string& name) const { return m_Dir + "/" + name; }
    // Generation 0 is the current run's log; higher numbers are older runs, rotated at start.
    std::string Log(int generation) const { return ReadFile(Path("logs/natbridge(" + std::to_string(generation) + ").txt")); }
    bool Exists(const std::string& name) const {
        struct stat st;
        return stat(Path(name).c_str(), &st) == 0;
    }
    // Starts the daemon with the sample configuration and waits until it serves.
    void StartServing(CTestProcess& p) {
        WriteFile(Path("natbridged.ini"), kConfig);
        ASSERT_TRUE(p.Start(NB_DAEMON_PATH, m_Dir));
        // The relay logs its port once it listens; the SIGINT handler follows.
        ASSERT_TRUE(p.WaitForOutput("Proxy Server Port= ", 10000)) << p.Output();
        // Signalling before the handler is installed would meet SIGINT's default action, which
        // ends the process without the orderly stop.
        ASSERT_TRUE(p.WaitUntilCatching(SIGINT, 10000));
    }
    std::string m_Dir;
};

}  // namespace

TEST_F(Daemon, SigintStopsInOrderWithStatusZero) {
    CTestProcess p;
    StartServing(p);
    p.Signal(SIGINT);
    EXPECT_EQ(0, p.WaitExit(10000)) << p.Output();
    std::string log = Log(0);
    // Each log line starts with an HH:MM:SS time stamp.
    EXPECT_TRUE(std::regex_search(log, std::regex("^[0-9]{2}:[0-9]{2}:[0-9]{2} ")));
    EXPECT_TRUE(std::regex_search(log, std::regex("Server  started\\. PID=[0-9]+ load average: ")));
    EXPECT_NE(std::string::npos, log.find("Server shutdown.\n")) << log;
    EXPECT_NE(std::string::npos, p.Output().find("Server shutdown.")) << "standard output echoes the log";
}

// SIGINTs sent right after the first must not disturb the stop: status stays 0 and the shutdown
// line is still written.
TEST_F(Daemon, SecondSigintDuringShutdownIsIgnored) {
    CTestProcess p;
    StartServing(p);
    p.Signal(SIGINT);
    p.Signal(SIGINT);
    p.Signal(SIGINT);
    EXPECT_EQ(0, p.WaitExit(10000)) << p.Output();
    EXPECT_NE(std::string::npos, Log(0).find("Server shutdown."));
}

// Service managers and container runtimes stop with SIGTERM: the same orderly
// stop as SIGINT, and a further stop request of either kind changes nothing.
TEST_F(Daemon, SigtermStopsInOrderLikeSigint) {
    // Each vector lists signals sent in a row. The first one starts the stop, and the rest must
    // change nothing.
    const std::vector<int> cases[] = {{SIGTERM}, {SIGTERM, SIGTERM, SIGINT}, {SIGINT, SIGTERM}};
    for (const auto& signals : cases) {
        SCOPED_TRACE(strsignal(signals[0]) + std::string(" then ") + std::to_string(signals.size() - 1) + " more");
        // Each case gets a fresh directory, so Log(0) holds only that run's lines.
        RemoveTree(m_Dir);
        m_Dir = MakeTempDir();
        CTestProcess p;
        StartServing(p);
        // SIGTERM's handler is awaited separately, since StartServing waits only for SIGINT's.
        ASSERT_TRUE(p.WaitUntilCatching(SIGTERM, 10000));
        for (int signo : signals) p.Signal(signo);
        EXPECT_EQ(0, p.WaitExit(10000)) << p.Output();
        std::string log = Log(0);
        // The regex anchors "Server shutdown." at the very end, so nothing may be logged after it.
        EXPECT_TRUE(std::regex_search(log, std::regex("\n[0-9:]{8} Server shutdown\\.\n$"))) << log;
    }
}

TEST_F(Daemon, MissingConfigurationStopsWithStatusOne) {
    CTestProcess p;
    ASSERT_TRUE(p.Start(NB_DAEMON_PATH, m_Dir));
    EXPECT_EQ(1, p.WaitExit(10000)) << p.Output();
    std::string log = Log(0);
    // Exactly the start-up lines (with whatever OS_Init reports), then the error.
    std::regex expected(
        "([0-9]{2}:[0-9]{2}:[0-9]{2} (Warning|Maximum)[^\n]*\n)*"
        "[0-9]{2}:[0-9]{2}:[0-9]{2} Server  started\\. PID=[0-9]+ load average: [^\n]*\n"
        "[0-9]{2}:[0-9]{2}:[0-9]{2} Debug info is OFF\\.\n"
        "[0-9]{2}:[0-9]{2}:[0-9]{2} Error: Unable to load natbridged\\.ini\\.\n");
    // regex_match needs the whole log to be these lines, so any extra line fails the test.
    EXPECT_TRUE(std::regex_match(log, expected)) << log;
}

TEST_F(Daemon, LogGenerationsRotateAtStart) {
    mkdir(Path("logs").c_str(), 0755);
    // Generations 0 to 5 are seeded. After the start each moves up one, gen5 is dropped rather
    // than kept as 6, and generation 0 holds only the new run.
    for (int g = 0; g <= 5; g++) WriteFile(Path("logs/natbridge(" + std::to_string(g) + ").txt"), "gen" + std::to_string(g));
    CTestProcess p;
    ASSERT_TRUE(p.Start(NB_DAEMON_PATH, m_Dir));
    EXPECT_EQ(1, p.WaitExit(10000));  // no configuration: start-up stops after the log is set up
    for (int g = 1; g <= 5; g++) EXPECT_EQ("gen" + std::to_string(g - 1), Log(g)) << "generation " << g;
    EXPECT_FALSE(Exists("logs/natbridge(6).txt"));
    EXPECT_NE(std::string::npos, Log(0).find("Error: Unable to load natbridged.ini."));
    EXPECT_EQ(std::string::npos, Log(0).find("gen"));
}

TEST_F(Daemon, FirstStartCreatesTheLogsDirectoryAndOnlyGenerationZero) {
    CTestProcess p;
    ASSERT_TRUE(p.Start(NB_DAEMON_PATH, m_Dir));
    EXPECT_EQ(1, p.WaitExit(10000));
    EXPECT_TRUE(Exists("logs/natbridge(0).txt"));
    for (int g = 1; g <= 6; g++) EXPECT_FALSE(Exists("logs/natbridge(" + std::to_string(g) + ").txt"));
}

TEST_F(Daemon, UncreatableLogsDirectoryStopsSilently) {
    // A file named logs blocks the directory, so the daemon exits with status 1 and prints nothing
    // to standard output.
    WriteFile(Path("logs"), "a file where the directory should be");
    CTestProcess p;
    ASSERT_TRUE(p.Start(NB_DAEMON_PATH, m_Dir));
    EXPECT_EQ(1, p.WaitExit(10000));
    EXPECT_EQ("", p.Output());
}

TEST_F(Daemon, SegmentationFaultIsLoggedWithATrace) {
    CTestProcess p;
    StartServing(p);
    // An external SIGSEGV must give status 1, "Caught signal 11" and a stack trace, with no
    // orderly shutdown line.
    p.Signal(SIGSEGV);
    EXPECT_EQ(1, p.WaitExit(10000)) << p.Output();
    std::string log = Log(0);
    EXPECT_NE(std::string::npos, log.find("Caught signal 11\n")) << log;
    EXPECT_TRUE(std::regex_search(log, std::regex("Obtained [0-9]+ stack frames\\."))) << log;
    EXPECT_EQ(std::string::npos, log.find("Server shutdown."));
}

TEST_F(Daemon, LogLevelFromTheEnvironmentSilencesTheLog) {
    WriteFile(Path("natbridged.ini"), kConfig);
    CTestProcess p;
    // LOG_LEVEL = -1 leaves generation 0 empty, even though the daemon starts and stops normally.
    ASSERT_TRUE(p.Start(NB_DAEMON_PATH, m_Dir, {{"LOG_LEVEL", "-1"}}));
    ASSERT_TRUE(p.WaitUntilCatching(SIGINT, 10000));
    p.Signal(SIGINT);
    EXPECT_EQ(0, p.WaitExit(10000));
    EXPECT_EQ("", Log(0));
}

// An operator's mistake in "Port" or a port in use ends start-up with status
// 1 and the reason logged, never with an assertion report.
TEST_F(Daemon, PortThatCannotBeOpenedStopsWithStatusOne) {
    int port = 0;
    // blocker holds a listening socket on a free port for the whole loop. Values the parser
    // rejects log "is not a port number". The in-use port and 65535 pass the parser and are
    // logged, then fail to open. Every case must end with the open error, and with neither an
    // assertion report nor a stack trace.
    int blocker = ListenOnFreePort(&port);
    ASSERT_GE(blocker, 0);
    const std::string inUse = std::to_string(port);
    const struct {
        std::string port;
        std::string reason;
    } cases[] = {
        {inUse, "Proxy Server Port= " + inUse + "\n"},
        {"27x00", "Error: ProxyServer Port \"27x00\" is not a port number\n"},
        {"-5", "is not a port number\n"},
        {"70000", "is not a port number\n"},
        {"65535", "Proxy Server Port= 65535\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.port);
        RemoveTree(m_Dir);
        m_Dir = MakeTempDir();
        WriteFile(Path("natbridged.ini"), "[ProxyServer]\nPort = " + c.port + "\n");
        CTestProcess p;
        ASSERT_TRUE(p.Start(NB_DAEMON_PATH, m_Dir));
        EXPECT_EQ(1, p.WaitExit(10000)) << p.Output();
        std::string log = Log(0);
        EXPECT_NE(std::string::npos, log.find(c.reason)) << log;
        EXPECT_NE(std::string::npos, log.find("Error openning the port\n")) << log;
        EXPECT_EQ(std::string::npos, log.find("Debug assert failed")) << log;
        EXPECT_EQ(std::string::npos, log.find("stack frames")) << log;
    }
    close(blocker);
}

// SIGCHLD is handled on the main thread: the handler reaps (here there is no
// child, so wait reports -1) and the waiting main thread logs the line.
TEST_F(Daemon, ChildSignalIsLoggedByTheWaitingMainThread) {
    CTestProcess p;
    StartServing(p);
    p.Signal(SIGCHLD);
    EXPECT_TRUE(WaitFor([&] { return Log(0).find("Child pid -1 exited.\n") != std::string::npos; })) << Log(0);
    // The daemon keeps serving after SIGCHLD: a later SIGINT still gives an orderly exit with
    // status 0.
    p.Signal(SIGINT);
    EXPECT_EQ(0, p.WaitExit(10000)) << p.Output();
}
