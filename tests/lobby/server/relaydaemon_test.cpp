// The daemon object in this process: Start serves a real client over
// loopback, Stop tears down once however often it is called, and a start-up
// that fails half-way leaves no thread, port or OS layer behind.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/src/cbase.h"
#include "common/src/osutils.h"
#include "lobby/common/relayclient.h"
#include "lobby/server/relaydaemon.h"
#include "tests/support/process.h"
#include "tests/support/sockets.h"
#include "tests/support/waitfor.h"

namespace {

const int kWait = 5000;

int ThreadCount() {
    int count = 0;
    if (DIR* d = opendir("/proc/self/task")) {
        while (struct dirent* e = readdir(d))
            if (e->d_name[0] != '.') count++;
        closedir(d);
    }
    return count;
}

bool Accepts(int port) {
    int fd = ConnectClient(port);
    if (fd >= 0) close(fd);
    return fd >= 0;
}

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The daemon takes over the process's log and OS layer: each test hands
// them over and gets them back as the test entry point left them.
class RelayDaemon : public ::testing::Test {
protected:
    void SetUp() override {
        m_Dir = MakeTempDir();
        // ThreadSanitizer's runtime starts a thread of its own with the
        // first thread created: it is counted in before the daemon starts.
        std::thread([] {}).join();
        m_Threads = ThreadCount();
        Log_Off();
    }
    void TearDown() override {
        Log_Off();
        Log_Init(nullptr, true, [](const char* text, const char*) { fprintf(stderr, "%s\n", text); });
        if (!OS_Ready()) OS_Init(nullptr);
        RemoveTree(m_Dir);
    }
    std::string Log() const { return ReadFile(m_Dir + "/logs/natbridge(0).txt"); }
    // Back to the threads of before the start (a joined thread may linger
    // in /proc for a moment).
    bool ThreadsGone() const {
        return WaitFor([&] { return ThreadCount() == m_Threads; }, kWait);
    }

    std::string m_Dir;
    int m_Threads = 0;
};

}  // namespace

TEST_F(RelayDaemon, ServesAClientUntilStopAndStopsOnce) {
    int statusPort = 0;
    close(ListenOnFreePort(&statusPort));
    WriteFile(m_Dir + "/natbridged.ini", "[ProxyServer]\nPort = 0\n[Status]\nPort = " + std::to_string(statusPort) + "\n");
    CRelayDaemon daemon(m_Dir.c_str());
    ASSERT_TRUE(daemon.Start()) << Log();
    ASSERT_TRUE(daemon.IsRunning());
    ASSERT_GT(daemon.GetRelayPort(), 0);
    EXPECT_EQ(statusPort, daemon.GetStatusPort());
    EXPECT_NE(std::string::npos, Log().find("Proxy Server Port= " + std::to_string(daemon.GetRelayPort())));

    int relayPort = daemon.GetRelayPort();
    {
        CRelayClient client;
        ASSERT_TRUE(client.Connect("127.0.0.1", relayPort, kWait));
        EXPECT_EQ(1073741824, client.Register(kWait));
        EXPECT_TRUE(Accepts(statusPort));
        daemon.Stop();
        EXPECT_TRUE(client.WaitClosed(kWait)) << "the relay's connections go with it";
    }
    EXPECT_FALSE(daemon.IsRunning());
    EXPECT_EQ(0, daemon.GetRelayPort());
    EXPECT_EQ(0, daemon.GetStatusPort());
    EXPECT_FALSE(Accepts(relayPort));
    EXPECT_FALSE(Accepts(statusPort));
    EXPECT_TRUE(ThreadsGone());
    EXPECT_FALSE(OS_Ready());
    daemon.Stop();
    EXPECT_EQ(1u, Count(Log(), "Server shutdown.")) << Log();
}

TEST_F(RelayDaemon, FailedStartLeavesNothingRunning) {
    int taken = 0;
    int holder = ListenOnFreePort(&taken);
    ASSERT_GE(holder, 0);
    std::string port = std::to_string(taken);
    const struct {
        const char* name;
        bool makeDir;        // false: the directory to run in is missing
        std::string config;  // INI text; "" for no file
        std::string line;    // the log's last line; "" for no log at all
    } cases[] = {
        {"logs cannot be made", false, "", ""},
        {"no configuration", true, "", "Error: Unable to load natbridged.ini."},
        {"relay port taken", true, "[ProxyServer]\nPort = " + port + "\n", "Error openning the port"},
        {"status port taken", true, "[ProxyServer]\nPort = 0\n[Status]\nPort = " + port + "\n",
         "Error: Status server cannot listen on 127.0.0.1 port " + port},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string dir = m_Dir + "/" + std::to_string(index++);
        if (c.makeDir) {
            ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        }
        if (!c.config.empty()) WriteFile(dir + "/natbridged.ini", c.config);
        {
            CRelayDaemon daemon(dir.c_str());
            EXPECT_FALSE(daemon.Start());
            EXPECT_FALSE(daemon.IsRunning());
            EXPECT_EQ(0, daemon.GetRelayPort());
            daemon.Stop();
        }
        std::string log = ReadFile(dir + "/logs/natbridge(0).txt");
        EXPECT_EQ(std::string::npos, log.find("Server shutdown.")) << log;
        if (c.line.empty()) {
            EXPECT_EQ("", log);
        } else {
            EXPECT_EQ(log.size(), log.find(c.line + "\n") + c.line.size() + 1) << "the last line:\n" << log;
        }
        // The relay that had started before the status server failed is gone.
        size_t at = log.find("Proxy Server Port= ");
        if (at != std::string::npos && atoi(log.c_str() + at + 19) != taken) {
            EXPECT_FALSE(Accepts(atoi(log.c_str() + at + 19)));
        }
        EXPECT_TRUE(ThreadsGone());
        // Only a start that got as far as the OS layer de-initialises it.
        EXPECT_EQ(c.line.empty(), OS_Ready());
        Log_Off();
        if (!OS_Ready()) OS_Init(nullptr);
    }
    close(holder);
}
