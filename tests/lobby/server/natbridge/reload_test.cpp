// SIGHUP on the daemon binary: natbridged.ini read again, each live key
// changing what running clients see at once (registration, the cap per
// address, the key token, the idle time-out, the rate), each change logged
// once, keys that need a restart named and kept, a file that cannot be used
// changing nothing, and reloads under traffic on two shards dropping nobody.
#include <chrono>
#include <vector>

#include "common/src/osutils.h"

#include "tests/lobby/server/natbridge/statusdaemon.h"

using namespace statusdaemon;

namespace {

const char* const kToken = "first-token-0123456789";
const char* const kToken2 = "second-token-0123456789";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

class ReloadDaemon : public Status {
protected:
    // The daemon with relay lines in "ProxyServer" and status lines in
    // "Status" (on a port free just now), serving with SIGHUP caught.
    void Serve(const std::string& relay, const std::string& status = "") {
        ASSERT_NO_FATAL_FAILURE(StartWithStatus("Address = 127.0.0.1\n" + relay, status));
        ASSERT_TRUE(m_Process.WaitUntilCatching(SIGHUP, 10000));
    }
    // The file as Serve wrote it but with other lines; the ports as they were.
    void Rewrite(const std::string& relay, const std::string& status = "") {
        WriteFile(m_Dir + "/natbridged.ini", "[ProxyServer]\nPort = 0\nAddress = 127.0.0.1\n" + relay +
                                                 "[Status]\nPort = " + std::to_string(m_StatusPort) + "\n" + status);
    }
    // SIGHUP, then the lines it logged (its last one names the outcome).
    std::string Hup() {
        size_t before = Log().size();
        size_t done = Count(Log(), "Reloaded natbridged.ini: ") + Count(Log(), "natbridged.ini not reloaded");
        m_Process.Signal(SIGHUP);
        EXPECT_TRUE(WaitFor(
            [&] { return Count(Log(), "Reloaded natbridged.ini: ") + Count(Log(), "natbridged.ini not reloaded") > done; },
            kWait))
            << Log();
        return Log().substr(before);
    }
    std::string Reloaded(const std::string& relay, const std::string& status = "") {
        Rewrite(relay, status);
        return Hup();
    }
    std::string Curl(const std::string& method, const std::string& path, const std::string& body,
                     const std::string& token) {
        std::string file = m_Dir + "/body";
        WriteFile(file, body);
        return RunCommand("curl -s -o /dev/null -w '%{http_code}' -X " + method + " -H 'Authorization: Bearer " +
                          token + "' -H 'Expect:' --data-binary @" + file + " " + Url(path));
    }
    // from's packet arrives at to under from's id.
    static bool Relays(CRelayClient& from, int fromUid, CRelayClient& to, int toUid) {
        CBuffer got;
        return from.SendPacket(toUid, PH_TYPE_DATA, "hello", 5) && to.ReadPacket(got, kWait) &&
               RelayHeaderOf(got.Data()).uid == fromUid && got.Length() == 17;
    }
};

}  // namespace

// Each changed key once, old and new value as written ("(default D)" for
// an absent side; the token never), then the count; a reload that changes
// nothing says so and repeats no key.
TEST_F(ReloadDaemon, EachChangedKeyIsLoggedOnceAsWritten) {
    ASSERT_NO_FATAL_FAILURE(Serve("MaxClientRate = 1048576\nIdleTimeout = 600\n", std::string("KeyToken = ") + kToken + "\n"));
    const std::string relay = "MaxClientRate =  2097152 \nMaxQueue = 65536\nDrainTimeout = 30\nKeyLifetime = 3600\n";
    std::string logged = Reloaded(relay, std::string("KeyToken = ") + kToken2 + "\n");
    const char* const lines[] = {
        "Reloaded MaxClientRate: 1048576 -> 2097152\n",
        "Reloaded IdleTimeout: 600 -> (default 0)\n",
        "Reloaded MaxQueue: (default 4194304) -> 65536\n",
        "Reloaded DrainTimeout: (default 600) -> 30\n",
        "Reloaded KeyLifetime: (default 0) -> 3600\n",
        "Reloaded Status KeyToken\n",
        "Reloaded natbridged.ini: 6 changed, 0 wait for a restart\n",
    };
    for (const char* line : lines) EXPECT_EQ(1u, Count(logged, line)) << line << logged;
    EXPECT_EQ(7u, Count(logged, "\n")) << logged;
    EXPECT_EQ(0u, Count(Log(), kToken2)) << "a secret stays out of the log";
    EXPECT_EQ("Reloaded natbridged.ini: 0 changed, 0 wait for a restart\n",
              Hup().substr(9)) << "the same file again";
}

// Registration closed and a cap per address lowered below what is
// connected: the clients logged in keep relaying, nobody is dropped, new
// connections beyond the cap are closed and new registrations go
// unanswered; opened again, both work at once.
TEST_F(ReloadDaemon, RegistrationAndCapPerAddressApplyToTheRunningRelay) {
    ASSERT_NO_FATAL_FAILURE(Serve(""));
    CRelayClient a, b, c;
    for (CRelayClient* p : {&a, &b, &c}) Connect(*p);
    int ua = a.Register(kWait), ub = b.Register(kWait), uc = c.Register(kWait);
    ASSERT_TRUE(ua && ub && uc);
    ASSERT_NE(std::string::npos, Reloaded("Registration = 0\nMaxClientsPerAddress = 2\n").find("2 changed"));
    EXPECT_TRUE(Relays(a, ua, b, ub));
    EXPECT_TRUE(Relays(b, ub, c, uc));
    EXPECT_TRUE(Relays(c, uc, a, ua));
    CRelayClient refused;
    Connect(refused);
    EXPECT_TRUE(refused.WaitClosed(kWait)) << "three from 127.0.0.1, the cap is two";
    c.Close();
    b.Close();
    EXPECT_TRUE(WaitFor([&] { return Count(Log(), "ClientDisconnect") == 3; }, kWait)) << Log();
    CRelayClient late;
    Connect(late);
    CBuffer reply;
    ASSERT_TRUE(late.SendPacket(0, PH_TYPE_REGISTER, "\0\0\0\0", 4));
    EXPECT_FALSE(late.ReadPacket(reply, 500)) << "registration is closed";
    EXPECT_TRUE(WaitFor([&] { return Count(Log(), "CProxyServer: Registration refused") == 1; }, kWait));
    ASSERT_NE(std::string::npos, Reloaded("").find("2 changed"));
    CRelayClient again;
    Connect(again);
    int uAgain = again.Register(kWait);
    EXPECT_NE(0, uAgain);
    EXPECT_TRUE(Relays(a, ua, again, uAgain));
}

// A token set by a reload opens key deposits at once, a client logs in with
// the key; a changed token refuses the old one at the next request; removed,
// the requests are not served at all.
TEST_F(ReloadDaemon, KeyTokenTakesEffectAtTheNextRequest) {
    ASSERT_NO_FATAL_FAILURE(Serve("Registration = 0\n"));
    EXPECT_NE("204", Curl("PUT", "/keys/5", "50", kToken)) << "no token, no deposits";
    Reloaded("Registration = 0\n", std::string("KeyToken = ") + kToken + "\n");
    EXPECT_EQ("204", Curl("PUT", "/keys/5", "50", kToken));
    CRelayClient client;
    Connect(client);
    EXPECT_TRUE(client.Authenticate(5, 50, kWait));
    Reloaded("Registration = 0\n", std::string("KeyToken = ") + kToken2 + "\n");
    EXPECT_EQ("401", Curl("PUT", "/keys/6", "60", kToken));
    EXPECT_EQ("204", Curl("PUT", "/keys/6", "60", kToken2));
    Reloaded("Registration = 0\n");
    EXPECT_NE("204", Curl("PUT", "/keys/7", "70", kToken2));
    Echo(client);
}

// IdleTimeout turned on counts from the reload: the silent client goes
// within a second or two, the one that keeps talking stays. A rate set by a
// reload holds a running sender back; taken away, what waits arrives at once.
TEST_F(ReloadDaemon, IdleTimeoutAndRateApplyToRunningClients) {
    ASSERT_NO_FATAL_FAILURE(Serve(""));
    CRelayClient silent, chatty;
    Connect(silent);
    Connect(chatty);
    ASSERT_NE(0, silent.Register(kWait));
    ASSERT_NE(0, chatty.Register(kWait));
    Reloaded("IdleTimeout = 1\n");
    auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(2500)) {
        Echo(chatty);
        OS_Sleep(200);
    }
    EXPECT_TRUE(silent.WaitClosed(kWait)) << Log();
    EXPECT_EQ(1u, Count(Log(), "CProxyServer: Idle timeout, disconnecting ")) << Log();
    Echo(chatty);

    CRelayClient sender, reader;
    Connect(sender);
    Connect(reader);
    int us = sender.Register(kWait), ur = reader.Register(kWait);
    Reloaded("MaxClientRate = 1000\nMaxClientBurst = 1000\n");
    // 5000 bytes against a bucket of 1000 at 1000 a second: they pass, and
    // leave the sender some 4 s in debt, during which its next packet waits.
    const std::string body(988, 'x');
    for (int i = 0; i < 5; i++) ASSERT_TRUE(sender.SendPacket(ur, PH_TYPE_DATA, body.data(), 988));
    CBuffer packet;
    for (int i = 0; i < 5; i++) ASSERT_TRUE(reader.ReadPacket(packet, kWait)) << i;
    ASSERT_TRUE(sender.SendPacket(ur, PH_TYPE_DATA, "last", 4));
    EXPECT_FALSE(reader.ReadPacket(packet, 700)) << "held to its rate";
    Reloaded("");
    ASSERT_TRUE(reader.ReadPacket(packet, 2000)) << "let go by the reload, not by the time";
    EXPECT_EQ(us, RelayHeaderOf(packet.Data()).uid);
    EXPECT_EQ(16, packet.Length());
    Echo(sender);
}

// Keys that need a restart are named, one line each, and keep their
// running value: the ports stay where they were.
TEST_F(ReloadDaemon, RestartOnlyKeysAreNamedAndKept) {
    ASSERT_NO_FATAL_FAILURE(Serve("Threads = 1\n"));
    CRelayClient held;
    Connect(held);
    int uid = held.Register(kWait);
    std::string logged = Reloaded("Threads = 2\nMaxConnections = 100\nWebSocket = 1\nLoginTimeout = 30\n",
                                  "Address = 0.0.0.0\nHeaderTimeout = 5\n");
    const char* const lines[] = {
        "Warning: Threads changed; it takes effect at the next start\n",
        "Warning: MaxConnections changed; it takes effect at the next start\n",
        "Warning: WebSocket changed; it takes effect at the next start\n",
        "Warning: Status Address changed; it takes effect at the next start\n",
        "Warning: Status HeaderTimeout changed; it takes effect at the next start\n",
        "Reloaded LoginTimeout: (default 60) -> 30\n",
        "Reloaded natbridged.ini: 1 changed, 5 wait for a restart\n",
    };
    for (const char* line : lines) EXPECT_EQ(1u, Count(logged, line)) << line << logged;
    // The port in the file now differs too: still the one in use.
    WriteFile(m_Dir + "/natbridged.ini", "[ProxyServer]\nPort = 1\nAddress = 127.0.0.1\n[Status]\nPort = " +
                                             std::to_string(m_StatusPort) + "\n");
    logged = Hup();
    EXPECT_EQ(1u, Count(logged, "Warning: Port changed; it takes effect at the next start\n")) << logged;
    EXPECT_EQ(1u, Count(logged, "Reloaded LoginTimeout: 30 -> (default 60)\n")) << logged;
    Echo(held);
    CRelayClient fresh;
    Connect(fresh);
    EXPECT_NE(0, fresh.Register(kWait));
    EXPECT_EQ("200", RunCommand("curl -s -o /dev/null -w '%{http_code}' " + Url("/healthz")));
    EXPECT_GT(uid, 0);
}

// A file that cannot be read or holds a value start-up would not take
// changes nothing, live keys beside the mistake included, and logs one
// line naming it; a good file afterwards shows the running values were
// kept.
TEST_F(ReloadDaemon, UnusableFileChangesNothingWithOneLine) {
    ASSERT_NO_FATAL_FAILURE(Serve("MaxQueue = 65536\n", std::string("KeyToken = ") + kToken + "\n"));
    const std::string closed = "Registration = 0\nMaxQueue = 65536\n";
    const std::string token = std::string("KeyToken = ") + kToken + "\n";
    const struct {
        std::string relay, status, reason;  // relay "-": no file at all
    } cases[] = {
        {"-", "", "the file cannot be read"},
        {closed + "MaxClientRate = fast\n", token,
         "ProxyServer MaxClientRate \"fast\" is not a whole number from 0 to 1099511627776"},
        {"Registration = 0\nMaxQueue = 0\n", token,
         "ProxyServer MaxQueue \"0\" is not a whole number from 1 to 2147483647"},
        {"Registration = 2\n", token, "ProxyServer Registration \"2\" is not a whole number from 0 to 1"},
        {closed + "IdleTimeout = -1\n", token,
         "ProxyServer IdleTimeout \"-1\" is not a whole number from 0 to 2147483"},
        {closed, "KeyToken = short\n", "Status KeyToken has 5 characters, at least 16 are needed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reason);
        if (c.relay == "-") {
            ASSERT_EQ(0, rename((m_Dir + "/natbridged.ini").c_str(), (m_Dir + "/moved.ini").c_str()));
        } else {
            Rewrite(c.relay, c.status);
        }
        std::string logged = Hup();
        EXPECT_EQ("Warning: natbridged.ini not reloaded: " + c.reason + "; nothing changed\n", logged.substr(9));
        CRelayClient probe;
        Connect(probe);
        EXPECT_NE(0, probe.Register(kWait)) << "registration still open";
    }
    std::string logged = Reloaded("MaxQueue = 65536\n", std::string("KeyToken = ") + kToken + "\n");
    EXPECT_EQ("Reloaded natbridged.ini: 0 changed, 0 wait for a restart\n", logged.substr(9));
}

// Two shards, clients relaying across them in pairs while SIGHUPs swap the
// file between rates on and off, time-outs and caps: every packet arrives in
// order, nobody is disconnected, the sessions stay.
TEST_F(ReloadDaemon, ReloadsUnderTrafficOnTwoShardsDropNobody) {
    ASSERT_NO_FATAL_FAILURE(Serve("Threads = 2\n"));
    const int kClients = 8, kPackets = 400;
    std::vector<std::unique_ptr<CRelayClient>> clients;
    std::vector<int> uids;
    for (int i = 0; i < kClients; i++) {
        clients.emplace_back(new CRelayClient());
        Connect(*clients.back());
        uids.push_back(clients.back()->Register(kWait));
        ASSERT_NE(0, uids.back());
    }
    std::atomic<int> failures{0}, finished{0};
    std::vector<std::thread> peers;
    for (int i = 0; i < kClients; i++) {
        peers.emplace_back([&, i] {
            CRelayClient& self = *clients[static_cast<size_t>(i)];
            int partner = uids[static_cast<size_t>(i ^ 1)];
            CBuffer packet;
            for (int n = 0; n < kPackets; n++) {
                std::string body = std::to_string(n) + std::string(static_cast<size_t>(200 + n * 13 % 2000), 'p');
                if (!self.SendPacket(partner, PH_TYPE_DATA, body.data(), static_cast<int>(body.size())) ||
                    !self.ReadPacket(packet, 20000) || RelayHeaderOf(packet.Data()).uid != partner ||
                    atoi(static_cast<char*>(packet.Data()) + 12) != n) {
                    failures++;
                    break;
                }
            }
            finished++;
        });
    }
    const std::string files[] = {
        "Threads = 2\nMaxClientRate = 400000\nMaxClientBurst = 100000\nIdleTimeout = 600\n",
        "Threads = 2\nMaxClientsPerAddress = 64\nMaxMemory = 16777216\nMaxQueue = 1048576\n",
        "Threads = 2\n",
    };
    int reloads = 0;
    while (finished < kClients && reloads < 200) {
        std::string logged = Reloaded(files[reloads++ % 3]);
        EXPECT_EQ(std::string::npos, logged.find("Warning")) << logged;
    }
    for (auto& t : peers) t.join();
    EXPECT_EQ(0, failures.load()) << Log();
    EXPECT_GE(reloads, 3);
    EXPECT_EQ(0u, Count(Log(), "ClientDisconnect")) << "nobody left";
    for (auto& c : clients) Echo(*c);
}
