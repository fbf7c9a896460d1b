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
#include "tests/support/relaypackets.h"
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
        {"relay address not a literal", true, "[ProxyServer]\nPort = 0\nAddress = relay.example\n",
         "Error openning the port"},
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

// A relay on every address of both families relays between an IPv4 and an
// IPv6 client; its status pages listen on ::1 alone.
TEST_F(RelayDaemon, RelaysBetweenTheFamiliesAndServesStatusOverIPv6) {
    if (!HasIPv6Loopback()) GTEST_SKIP() << "this machine has no IPv6 loopback (::1): nothing to test";
    int statusPort = 0;
    close(ListenOnFreePort(&statusPort));
    WriteFile(m_Dir + "/natbridged.ini",
              "[ProxyServer]\nPort = 0\n[Status]\nPort = " + std::to_string(statusPort) + "\nAddress = ::1\n");
    CRelayDaemon daemon(m_Dir.c_str());
    ASSERT_TRUE(daemon.Start()) << Log();
    EXPECT_NE(std::string::npos, Log().find("Status Server Port= " + std::to_string(statusPort) + " Address= ::1"));
    const char* addresses[] = {"127.0.0.1", "::1"};
    int fds[2], uids[2];
    for (int i = 0; i < 2; i++) {
        fds[i] = ConnectAddress(addresses[i], daemon.GetRelayPort());
        ASSERT_GE(fds[i], 0) << addresses[i];
        ASSERT_TRUE(WriteAll(fds[i], RelayPacket(16, 0, PH_TYPE_REGISTER)));
        char reply[16];
        ASSERT_TRUE(ReadExactly(fds[i], reply, sizeof(reply), kWait)) << addresses[i];
        uids[i] = RelayHeaderOf(reply).uid;
    }
    EXPECT_NE(uids[0], uids[1]);
    for (int from = 0; from < 2; from++) {
        int to = 1 - from;
        ASSERT_TRUE(WriteAll(fds[from], RelayPacket(20, uids[to], PH_TYPE_DATA, 'z')));
        char got[20];
        ASSERT_TRUE(ReadExactly(fds[to], got, sizeof(got), kWait)) << "from " << addresses[from];
        EXPECT_EQ(uids[from], RelayHeaderOf(got).uid) << "the id field names the sender";
        EXPECT_EQ(std::string(8, 'z'), std::string(got + 12, 8));
    }
    EXPECT_LT(ConnectAddress("127.0.0.1", statusPort), 0) << "the status port is on ::1 alone";
    std::string metrics = RunCommand("curl -s -6 --max-time 10 http://[::1]:" + std::to_string(statusPort) + "/metrics");
    EXPECT_NE(std::string::npos, metrics.find("natbridge_clients_logged_in 2")) << metrics.substr(0, 400);
    for (int fd : fds) close(fd);
    daemon.Stop();
}
