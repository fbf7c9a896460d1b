// Test support for the daemon's status server: the daemon binary started in
// a temporary directory with a "Status" section, requests made with curl or
// Python, /metrics read by the Prometheus text-format parser
// (status_scrape.py beside this file).
#ifndef NB_TESTS_LOBBY_SERVER_NATBRIDGE_STATUSDAEMON_H
#define NB_TESTS_LOBBY_SERVER_NATBRIDGE_STATUSDAEMON_H

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "lobby/common/relayclient.h"
#include "tests/support/process.h"
#include "tests/support/waitfor.h"
#include "tests/support/relaypackets.h"

namespace statusdaemon {

const int kWait = 5000;
const std::string kScript = std::string(NB_SOURCE_DIR) + "/tests/lobby/server/natbridge/status_scrape.py";

inline bool Succeeds(const std::string& command) {
    int status = -1;
    RunCommand(command, &status);
    return status == 0;
}

// The Python that has prometheus_client (Debian's, also when another comes
// first on PATH), or "".
inline std::string Python() {
    for (const char* python : {"/usr/bin/python3", "python3"})
        if (Succeeds(std::string(python) + " -c 'import prometheus_client.parser'")) return python;
    return "";
}

inline int SocketsOf(pid_t pid) {
    return atoi(RunCommand("sh -c 'ls -l /proc/" + std::to_string(pid) + "/fd | grep -c socket:'").c_str());
}

class Status : public ::testing::Test {
protected:
    void SetUp() override { m_Python = Python(); }
    void TearDown() override {
        if (m_Process.Pid() > 0) {
            m_Process.Signal(SIGINT);
            EXPECT_EQ(0, m_Process.WaitExit(10000)) << Log();
        }
        RemoveTree(m_Dir);
    }
    std::string Log() const { return ReadFile(m_Dir + "/logs/natbridge(0).txt"); }
    int After(const std::string& text) const {
        std::string log = Log();
        size_t at = log.find(text);
        return at == std::string::npos ? 0 : atoi(log.c_str() + at + text.size());
    }
    // Runs the daemon with status (a section or "") in a fresh directory:
    // 0 once it serves, or (serves false) its exit status.
    int Launch(CTestProcess& p, const std::string& status, bool serves = true) {
        RemoveTree(m_Dir);
        m_Dir = MakeTempDir();
        WriteFile(m_Dir + "/natbridged.ini", "[ProxyServer]\nPort = 0\n" + status);
        if (!p.Start(NB_DAEMON_PATH, m_Dir)) return -1;
        if (!serves || !p.WaitUntilCatching(SIGINT, 10000)) return p.WaitExit(10000);
        m_RelayPort = After("Proxy Server Port= ");
        m_StatusPort = After("Status Server Port= ");
        return 0;
    }
    // The daemon with a status server on a port that was free just now;
    // relay and status: more lines of "ProxyServer" and "Status".
    void StartWithStatus(const std::string& relay = "", const std::string& status = "") {
        int port = 0;
        close(ListenOnFreePort(&port));
        ASSERT_EQ(0, Launch(m_Process, relay + "[Status]\nPort = " + std::to_string(port) + "\n" + status)) << Log();
        ASSERT_EQ(port, m_StatusPort) << Log();
    }
    std::string Url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_StatusPort) + path; }
    // Every sample of /metrics as the parser read it: "name{labels}" to value.
    std::map<std::string, long long> Scrape() {
        int status = -1;
        std::string out = RunCommand(m_Python + " " + kScript + " metrics " + Url("/metrics"), &status);
        EXPECT_EQ(0, status) << out;
        std::map<std::string, long long> samples;
        std::regex sample("SAMPLE (\\S+) (-?[0-9]+)\n");
        for (std::sregex_iterator i(out.begin(), out.end(), sample), e; i != e; ++i)
            samples[(*i)[1]] = std::stoll((*i)[2]);
        return samples;
    }
    void Connect(CRelayClient& c) { ASSERT_TRUE(c.Connect("127.0.0.1", m_RelayPort, kWait)); }
    void Echo(CRelayClient& c) {
        CBuffer reply;
        ASSERT_TRUE(c.SendPacket(0, PH_TYPE_ECHO, "ping", 4) && c.ReadPacket(reply, kWait));
    }

    std::string m_Dir, m_Python;
    CTestProcess m_Process;
    int m_RelayPort = 0, m_StatusPort = 0;
};

#define NEED_PARSER() \
    if (m_Python.empty()) GTEST_SKIP() << "python3's prometheus_client is missing (python3-prometheus-client)"

}  // namespace statusdaemon

#endif
