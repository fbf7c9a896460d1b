// SIGHUP on the daemon binary: each live key changes what running clients
// see at once and is logged once, keys that need a restart are named and
// kept, a file that cannot be used changes nothing, and reloads under
// traffic on two shards drop nobody.
#include <chrono>
#include <vector>

#include "common/src/osutils.h"
#include "tests/lobby/server/natbridge/statusdaemon.h"

using namespace statusdaemon;

namespace {

const std::string kToken = "KeyToken = first-token-0123456789\n";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class ReloadDaemon : public Status {
protected:
    void Serve(const std::string& relay, const std::string& status = "") {
        ASSERT_NO_FATAL_FAILURE(StartWithStatus("Address = 127.0.0.1\n" + relay, status));
        ASSERT_TRUE(m_Process.WaitUntilCatching(SIGHUP, 10000));
    }
    // The file rewritten with other lines (the ports as they were), then
    // SIGHUP: the lines it logged, up to its last one.
    std::string Reload(const std::string& relay, const std::string& status = "") {
        if (relay != "-") {
            std::string head = "[ProxyServer]\nPort = 0\nAddress = 127.0.0.1\n";
            WriteFile(m_Dir + "/natbridged.ini",
                      head + relay + "[Status]\nPort = " + std::to_string(m_StatusPort) + "\n" + status);
        }
        size_t before = Log().size();
        auto done = [&] { return Count(Log(), "Reloaded natbridged.ini: ") + Count(Log(), "ini not reloaded"); };
        size_t reloads = done();
        m_Process.Signal(SIGHUP);
        EXPECT_TRUE(WaitFor([&] { return done() > reloads; }, kWait)) << Log();
        return Log().substr(before);
    }
};

}  // namespace

// Running clients: a sender held by its rate gets through once the rate is
// gone, a lowered cap per address refuses the next connection but none of
// the three already there, closed registration goes unanswered while a token
// set by the same reload deposits a key that logs in. Each change is logged
// once, as written (a token without its value).
TEST_F(ReloadDaemon, LiveKeysChangeRunningClientsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Serve("MaxClientRate = 1000\nMaxClientBurst = 1000\n"));
    CRelayClient a, b, c, refused, late;
    for (CRelayClient* p : {&a, &b, &c}) Connect(*p);
    int ua = a.Register(kWait), ub = b.Register(kWait);
    ASSERT_NE(0, c.Register(kWait));
    CBuffer got;
    const std::string body(988, 'x');
    for (int i = 0; i < 5; i++) ASSERT_TRUE(a.SendPacket(ub, PH_TYPE_DATA, body.data(), 988));
    for (int i = 0; i < 5; i++) ASSERT_TRUE(b.ReadPacket(got, kWait));
    ASSERT_TRUE(a.SendPacket(ub, PH_TYPE_DATA, "last", 4));
    ASSERT_FALSE(b.ReadPacket(got, 700)) << "some 4 s in debt at 1000 bytes a second";

    std::string logged = Reload("Registration = 0\nMaxClientsPerAddress = 3\n", kToken);
    ASSERT_TRUE(b.ReadPacket(got, 2000)) << "let go by the reload, not by the time";
    EXPECT_EQ(ua, RelayHeaderOf(got.Data()).uid);
    for (const char* line :
         {"Reloaded MaxClientRate: 1000 -> (default 0)\n", "Reloaded Registration: (default 1) -> 0\n",
          "Reloaded MaxClientBurst: 1000 -> (default 0)\n", "Reloaded Status KeyToken\n",
          "Reloaded MaxClientsPerAddress: (default 0) -> 3\n",
          "Reloaded natbridged.ini: 5 changed, 0 wait for a restart\n"})
        EXPECT_EQ(1u, Count(logged, line)) << line << logged;
    EXPECT_EQ(0u, Count(Log(), "first-token")) << "a secret stays out of the log";
    Connect(refused);
    EXPECT_TRUE(refused.WaitClosed(kWait)) << "three from 127.0.0.1 already";
    c.Close();
    ASSERT_TRUE(WaitFor([&] { return Count(Log(), "ClientDisconnect") == 2; }, kWait)) << Log();
    Connect(late);
    ASSERT_TRUE(late.SendPacket(0, PH_TYPE_REGISTER, "\0\0\0\0", 4));
    EXPECT_FALSE(late.ReadPacket(got, 500)) << "registration closed";
    EXPECT_EQ("204", RunCommand("curl -s -o /dev/null -w '%{http_code}' -X PUT -H 'Authorization: Bearer "
                                "first-token-0123456789' --data-binary 50 " + Url("/keys/5")));
    EXPECT_TRUE(late.Authenticate(5, 50, kWait));
    EXPECT_EQ("Reloaded natbridged.ini: 0 changed, 0 wait for a restart\n",
              Reload("Registration = 0\nMaxClientsPerAddress = 3\n", kToken).substr(9));
    Echo(a);
}

// A lowered MaxQueue ends a reader that stopped reading at its next packet
// (its queue is past the new hard bound); IdleTimeout turned on counts from
// the reload: the silent client goes, the one talking stays.
TEST_F(ReloadDaemon, QueueBoundAndIdleTimeoutApplyToClientsAlreadyThere) {
    const std::string grace = "MaxQueueGrace = 60000\n";
    ASSERT_NO_FATAL_FAILURE(Serve(grace));
    CRelayClient silent, chatty, sink;
    for (CRelayClient* p : {&silent, &chatty, &sink}) Connect(*p);
    ASSERT_NE(0, silent.Register(kWait));
    ASSERT_NE(0, chatty.Register(kWait));
    int us = sink.Register(kWait);
    const std::string block(1000000, 'q');
    for (int i = 0; i < 3; i++) ASSERT_TRUE(chatty.SendPacket(us, PH_TYPE_DATA, block.data(), 1000000));
    Echo(chatty);
    Reload(grace + "IdleTimeout = 1\nMaxQueue = 65536\n");
    ASSERT_TRUE(chatty.SendPacket(us, PH_TYPE_DATA, "more", 4));
    // The talking client stays busy until both have happened (the idle
    // scan runs once a second), however slow the machine: 20 s at most.
    const std::string overflow = "CProxyServer: Send queue overflow for " + std::to_string(us) + "\n";
    for (auto start = std::chrono::steady_clock::now();
         std::chrono::steady_clock::now() - start < std::chrono::seconds(20) &&
         (Count(Log(), overflow) == 0 || Count(Log(), "CProxyServer: Idle timeout, disconnecting ") == 0);
         OS_Sleep(200))
        Echo(chatty);
    EXPECT_EQ(1u, Count(Log(), overflow)) << Log();
    EXPECT_EQ(1u, Count(Log(), "CProxyServer: Idle timeout, disconnecting ")) << Log();
    EXPECT_TRUE(silent.WaitClosed(kWait));
    EXPECT_EQ(2u, Count(Log(), "ClientDisconnect")) << "those two, not the one talking";
}

// Keys that need a restart are named in one line each and keep their value.
TEST_F(ReloadDaemon, RestartOnlyKeysAreNamedAndKept) {
    ASSERT_NO_FATAL_FAILURE(Serve("Threads = 1\n"));
    std::string logged = Reload("Port = 1\nThreads = 2\nMaxConnections = 100\nWebSocket = 1\nLoginTimeout = 30\n",
                                "Address = 0.0.0.0\n");
    for (const char* key : {"Port", "Threads", "MaxConnections", "WebSocket", "Status Address"}) {
        EXPECT_EQ(1u, Count(logged, std::string("Warning: ") + key + " changed; it takes effect at the next start\n"))
            << key << logged;
    }
    EXPECT_EQ(1u, Count(logged, "Reloaded natbridged.ini: 1 changed, 5 wait for a restart\n")) << logged;
    CRelayClient fresh;
    Connect(fresh);  // on the port in use
    EXPECT_NE(0, fresh.Register(kWait));
    EXPECT_EQ("200", RunCommand("curl -s -o /dev/null -w '%{http_code}' " + Url("/healthz")));
}

// A file that cannot be read, or one value start-up would not take, changes
// nothing, the good keys beside it included: one line naming it.
TEST_F(ReloadDaemon, UnusableFileChangesNothingWithOneLine) {
    ASSERT_NO_FATAL_FAILURE(Serve("", kToken));
    const std::string closed = "Registration = 0\n";
    const struct {
        std::string relay, status, reason;  // relay "-": the file moved away
    } cases[] = {
        {closed + "MaxClientRate = fast\n", kToken,
         "ProxyServer MaxClientRate \"fast\" is not a whole number from 0 to 1099511627776"},
        {closed + "MaxQueue = 0\n", kToken, "ProxyServer MaxQueue \"0\" is not a whole number from 1 to 2147483647"},
        {"Registration = 2\n", kToken, "ProxyServer Registration \"2\" is not a whole number from 0 to 1"},
        {closed + "IdleTimeout = -1\n", kToken,
         "ProxyServer IdleTimeout \"-1\" is not a whole number from 0 to 2147483"},
        {closed, "KeyToken = short\n", "Status KeyToken has 5 characters, at least 16 are needed"},
        {"-", "", "the file cannot be read"},
    };
    for (const auto& c : cases) {
        if (c.relay == "-") {
            ASSERT_EQ(0, rename((m_Dir + "/natbridged.ini").c_str(), (m_Dir + "/x").c_str()));
        }
        // The last case's client may log its end in between: the warning is
        // picked out, and must be the only one.
        const std::string logged = Reload(c.relay, c.status);
        size_t at = logged.find("Warning: ");
        ASSERT_NE(std::string::npos, at) << logged;
        EXPECT_EQ("Warning: natbridged.ini not reloaded: " + c.reason + "; nothing changed\n",
                  logged.substr(at, logged.find('\n', at) + 1 - at));
        EXPECT_EQ(1u, Count(logged, "Warning: ")) << logged;
        CRelayClient probe;
        Connect(probe);
        EXPECT_NE(0, probe.Register(kWait)) << "registration still open: " << c.reason;
    }
}

// Two shards, clients relaying across them in pairs while SIGHUPs swap rates,
// time-outs and caps: every packet arrives in order and nobody leaves.
TEST_F(ReloadDaemon, ReloadsUnderTrafficOnTwoShardsDropNobody) {
    ASSERT_NO_FATAL_FAILURE(Serve("Threads = 2\n"));
    const int kClients = 8, kPackets = 400;
    std::vector<std::unique_ptr<CRelayClient>> clients;
    std::vector<int> uids;
    for (int i = 0; i < kClients; i++) {
        clients.emplace_back(new CRelayClient());
        Connect(*clients.back());
        uids.push_back(clients.back()->Register(kWait));
    }
    std::atomic<int> failures{0}, finished{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < kClients; i++) {
        peers.emplace_back([&, i] {
            CRelayClient& self = *clients[static_cast<size_t>(i)];
            int partner = uids[static_cast<size_t>(i ^ 1)];
            CBuffer packet;
            for (int n = 0; n < kPackets && !failures; n++) {
                std::string body = std::to_string(n) + std::string(static_cast<size_t>(200 + n * 13 % 2000), 'p');
                if (!self.SendPacket(partner, PH_TYPE_DATA, body.data(), static_cast<int>(body.size())) ||
                    !self.ReadPacket(packet, 20000) || RelayHeaderOf(packet.Data()).uid != partner ||
                    atoi(static_cast<char*>(packet.Data()) + 12) != n)
                    failures++;
            }
            finished++;
        });
    }
    const std::string files[] = {"MaxClientRate = 400000\nMaxClientBurst = 100000\nIdleTimeout = 600\n",
                                 "MaxClientsPerAddress = 64\nMaxMemory = 16777216\nMaxQueue = 1048576\n", ""};
    int reloads = 0;
    while (finished < kClients && reloads < 300) {
        EXPECT_EQ(std::string::npos, Reload("Threads = 2\n" + files[reloads++ % 3]).find("Warning")) << Log();
    }
    for (auto& t : peers) t.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_GE(reloads, 3);
    EXPECT_EQ(0u, Count(Log(), "ClientDisconnect")) << "nobody left";
    for (auto& client : clients) Echo(*client);
}
