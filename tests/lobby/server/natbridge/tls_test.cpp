// The daemon binary's TLS listener with real peers: a Python ssl client
// (tls_peer.py beside this file) and the relay client over TLS relaying to
// and from plain clients, the certificate swapped by SIGHUP, start-up
// refusing TLS settings it cannot use, and natbridge-probe --tls.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "lobby/common/relayclient.h"
#include "tests/support/process.h"
#include "tests/support/relaypackets.h"
#include "tests/support/tlscerts.h"
#include "tests/support/waitfor.h"

namespace {

const int kWait = 5000;
// Debian's Python first: a shim earlier on PATH may fail where the test
// process's working directory has been removed by an earlier test.
const std::string kPeer = std::string(access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3") +
                          " " NB_SOURCE_DIR "/tests/lobby/server/natbridge/tls_peer.py ";

size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
    return n;
}

// The body tls_peer.py sends (factor 7) or expects (factor 13) in a packet of size bytes.
std::string Pattern(int factor, int size) {
    std::string body(static_cast<size_t>(size - 12), '\0');
    for (int i = 0; i < size - 12; i++) body[static_cast<size_t>(i)] = static_cast<char>((factor * i + size) % 256);
    return body;
}

class TlsDaemon : public ::testing::Test {
protected:
    void SetUp() override { m_Dir = MakeTempDir(); }
    void TearDown() override {
        if (m_Process.Pid() > 0) {
            m_Process.Signal(SIGINT);
            EXPECT_EQ(0, m_Process.WaitExit(10000)) << Log();
        }
        RemoveTree(m_Dir);
    }
    std::string Path(const std::string& name) const { return m_Dir + "/" + name; }
    std::string Log() const { return ReadFile(Path("logs/natbridge(0).txt")); }
    int After(const std::string& text) const {
        std::string log = Log();
        size_t at = log.find(text);
        return at == std::string::npos ? 0 : atoi(log.c_str() + at + text.size());
    }
    // The test certificate name.pem / name.key as the relay's configured files.
    void Install(const std::string& name) {
        WriteFile(Path("relay.pem"), ReadFile(TestCert(name + ".pem")));
        WriteFile(Path("relay.key"), ReadFile(TestCert(name + ".key")));
    }
    std::string Config(const std::string& extra = "") const {
        return "[ProxyServer]\nPort = 0\nTLSPort = 0\nTLSCert = " + Path("relay.pem") + "\nTLSKey = " +
               Path("relay.key") + "\n" + extra;
    }
    // Starts the daemon with server.pem and waits until it serves (SIGHUP is caught before SIGINT).
    void Serve(const std::string& extra = "") {
        Install("server");
        WriteFile(Path("natbridged.ini"), Config(extra));
        ASSERT_TRUE(m_Process.Start(NB_DAEMON_PATH, m_Dir));
        ASSERT_TRUE(m_Process.WaitUntilCatching(SIGINT, 10000)) << m_Process.Output();
        ASSERT_TRUE(m_Process.WaitUntilCatching(SIGHUP, 10000));
        m_Port = After("Proxy Server Port= ");
        m_TLSPort = After("Proxy Server TLS Port= ");
        ASSERT_GT(m_TLSPort, 0) << Log();
    }
    // The SHA-256 of the certificate a new TLS connection is shown.
    std::string Presented() { return RunCommand(kPeer + "cert " + std::to_string(m_TLSPort) + " " + TestCert("ca.pem")); }
    static std::string Fingerprint(const std::string& name) { return RunCommand(kPeer + "pem " + TestCert(name)); }
    // SIGHUP; once line appears the nth time, the status server's reload
    // line once more and the reload's closing line, the lines logged since
    // (connections coming and going aside).
    int Reload(const std::string& line, size_t nth) {
        size_t before = Log().size();
        const std::string status = "TLS certificate " + Path("status.pem") + " reloaded\n";
        const std::string closing = "Reloaded natbridged.ini: 0 changed, 0 wait for a restart\n";
        size_t statusReloads = Count(Log(), status) + 1, closings = Count(Log(), closing) + 1;
        m_Process.Signal(SIGHUP);
        EXPECT_TRUE(WaitFor([&] { return Count(Log(), line) == nth && Count(Log(), status) == statusReloads &&
                                         Count(Log(), closing) == closings; },
                            kWait))
            << Log();
        std::string logged = Log().substr(before);
        return static_cast<int>(Count(logged, "\n") - Count(logged, "CProxyServer::Client"));
    }
    static void Echo(CRelayClient& c) {
        CBuffer reply;
        EXPECT_TRUE(c.SendPacket(0, PH_TYPE_ECHO, "ping", 4) && c.ReadPacket(reply, kWait) && reply.Length() == 16);
    }
    // from's packet arrives at to under from's id, body intact.
    static void Relays(CRelayClient& from, int fromUid, CRelayClient& to, int toUid) {
        CBuffer got;
        ASSERT_TRUE(from.SendPacket(toUid, PH_TYPE_DATA, "hello", 5));
        ASSERT_TRUE(to.ReadPacket(got, kWait));
        EXPECT_EQ(fromUid, RelayHeaderOf(got.Data()).uid);
        EXPECT_EQ("hello", std::string(static_cast<char*>(got.Data()) + 12, 5));
    }

    std::string m_Dir;
    CTestProcess m_Process;
    int m_Port = 0, m_TLSPort = 0;
};

}  // namespace

// Byte for byte both ways, across record boundaries, between a Python ssl
// client on the TLS port and a plain client; Address binds both ports.
TEST_F(TlsDaemon, PythonTlsClientAndPlainClientRelayByteForByte) {
    Serve("Address = 127.0.0.1\n");
    CRelayClient plain;
    ASSERT_TRUE(plain.Connect("127.0.0.1", m_Port, kWait));
    int plainUid = plain.Register(kWait);
    ASSERT_NE(0, plainUid);
    const int sizes[] = {13, 1000, 16384 + 13, 200000};
    std::string command = kPeer + "relay " + std::to_string(m_TLSPort) + " " + TestCert("ca.pem") + " " +
                          std::to_string(plainUid);
    for (int size : sizes) command += " " + std::to_string(size);
    int status = -1;
    std::string out;
    std::thread peer([&] { out = RunCommand(command, &status); });
    int tlsUid = 0;
    for (int size : sizes) {
        SCOPED_TRACE(size);
        CBuffer got;
        bool arrived = plain.ReadPacket(got, 15000);
        EXPECT_TRUE(arrived) << Log();
        if (!arrived) break;  // the peer gives up on its own within its time-out
        tlsUid = RelayHeaderOf(got.Data()).uid;
        EXPECT_EQ(size, got.Length());
        EXPECT_EQ(Pattern(7, size), std::string(static_cast<char*>(got.Data()) + 12, got.Length() - 12));
        std::string back = Pattern(13, size);
        EXPECT_TRUE(plain.SendPacket(tlsUid, PH_TYPE_DATA, back.data(), static_cast<int>(back.size())));
    }
    peer.join();
    EXPECT_EQ(0, status) << out;
    EXPECT_EQ("UID " + std::to_string(tlsUid) + "\nOK 13\nOK 1000\nOK 16397\nOK 200000\n", out);
    if (HasIPv6Loopback()) {
        EXPECT_LT(ConnectAddress("::1", m_TLSPort), 0) << "Address applies to the TLS port too";
    }
}

// SIGHUP: new connections get the new certificate, an open TLS client keeps
// relaying; a reload that cannot load its files logs one line and the
// certificate stays.
TEST_F(TlsDaemon, SighupSwapsTheCertificateAndKeepsTheOldOneOnFailure) {
    // The status server's HTTPS certificate is read again by the same SIGHUP.
    WriteFile(Path("status.pem"), ReadFile(TestCert("server.pem")));
    WriteFile(Path("status.key"), ReadFile(TestCert("server.key")));
    int statusPort = 0;
    close(ListenOnFreePort(&statusPort));
    Serve("[Status]\nPort = " + std::to_string(statusPort) + "\nTLSCert = " + Path("status.pem") + "\nTLSKey = " +
          Path("status.key") + "\n");
    std::string error;
    CRelayClient held, fresh, plain;
    ASSERT_TRUE(held.ConnectTLS("localhost", m_TLSPort, kWait, TestCert("ca.pem").c_str(), &error)) << error;
    int heldUid = held.Register(kWait);
    EXPECT_EQ(Fingerprint("server.pem"), Presented());

    Install("server2");
    EXPECT_EQ(3, Reload("TLS certificate " + Path("relay.pem") + " reloaded\n", 1)) << Log();
    EXPECT_EQ(Fingerprint("server2.pem"), Presented());
    ASSERT_NE(Fingerprint("server.pem"), Fingerprint("server2.pem"));
    Echo(held);
    ASSERT_TRUE(fresh.ConnectTLS("127.0.0.1", m_TLSPort, kWait, TestCert("ca.pem").c_str(), &error)) << error;
    ASSERT_TRUE(plain.Connect("127.0.0.1", m_Port, kWait));
    int freshUid = fresh.Register(kWait), plainUid = plain.Register(kWait);
    Relays(held, heldUid, fresh, freshUid);
    Relays(fresh, freshUid, plain, plainUid);
    Relays(plain, plainUid, held, heldUid);

    const struct {
        const char* name;
        std::string cert, key;  // written over the configured files; "-" removes it
    } broken[] = {
        {"a certificate file that is no PEM", "not a certificate\n", ReadFile(TestCert("server2.key"))},
        {"the key of another certificate", ReadFile(TestCert("server2.pem")), ReadFile(TestCert("server.key"))},
        {"a missing certificate file", "-", ReadFile(TestCert("server2.key"))},
    };
    size_t failures = 0;
    for (const auto& c : broken) {
        SCOPED_TRACE(c.name);
        unlink(Path("relay.pem").c_str());
        if (c.cert != "-") WriteFile(Path("relay.pem"), c.cert);
        WriteFile(Path("relay.key"), c.key);
        EXPECT_EQ(3, Reload("Warning: TLS certificate not reloaded, the old one stays: ", ++failures)) << Log();
        EXPECT_EQ(Fingerprint("server2.pem"), Presented());
        Echo(held);
    }
    EXPECT_EQ(1u, Count(Log(), "TLS certificate " + Path("relay.pem") + " reloaded"));
}

// Without TLS, SIGHUP (a reload by habit) neither stops the daemon nor
// logs anything about certificates; SIGINT after it still stops it in order.
TEST_F(TlsDaemon, SighupWithoutTlsKeepsServingQuietly) {
    WriteFile(Path("natbridged.ini"), "[ProxyServer]\nPort = 0\n");
    ASSERT_TRUE(m_Process.Start(NB_DAEMON_PATH, m_Dir));
    ASSERT_TRUE(m_Process.WaitUntilCatching(SIGINT, 10000)) << m_Process.Output();
    for (int i = 0; i < 3; i++) m_Process.Signal(SIGHUP);
    CRelayClient client;
    ASSERT_TRUE(client.Connect("127.0.0.1", After("Proxy Server Port= "), kWait));
    EXPECT_NE(0, client.Register(kWait));
    EXPECT_EQ(0u, Count(Log(), "TLS")) << Log();
    m_Process.Signal(SIGINT);
    EXPECT_EQ(0, m_Process.WaitExit(10000)) << Log();
}

// TLS settings the relay cannot use stop start-up with one line and status 1.
TEST_F(TlsDaemon, UnusableTlsSettingsFailStartUpWithOneLine) {
    int taken = 0;
    int holder = ListenOnFreePort(&taken);
    ASSERT_GE(holder, 0);
    Install("server");
    const std::string cert = "TLSCert = " + Path("relay.pem") + "\n", key = "TLSKey = " + Path("relay.key") + "\n";
    const std::string together = "Error: ProxyServer TLSPort, TLSCert and TLSKey go together: set all three or none";
    const std::string tlsError = "Error: ProxyServer TLS: ";
    const struct {
        std::string settings, line;  // line: what the last line of the log starts with
    } cases[] = {
        {"TLSPort = 0\n", together},
        {cert + key, together},
        {"TLSPort = 0\n" + cert, together},
        {"TLSPort = 99999\n" + cert + key, "Error: ProxyServer TLSPort \"99999\" is not a port number"},
        {"TLSPort = 0\nTLSCert = " + Path("missing.pem") + "\n" + key,
         tlsError + "cannot read the certificate file " + Path("missing.pem") + ": No such file or directory"},
        {"TLSPort = 0\n" + cert + "TLSKey = " + TestCert("server2.key") + "\n",
         tlsError + "the key " + TestCert("server2.key") + " does not belong to the certificate " + Path("relay.pem")},
        {"TLSPort = " + std::to_string(taken) + "\n" + cert + key,
         "Error: cannot listen for TLS on port " + std::to_string(taken)},
    };
    int index = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.settings);
        std::string dir = Path(std::to_string(index++));
        ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
        WriteFile(dir + "/natbridged.ini", "[ProxyServer]\nPort = 0\n" + c.settings);
        CTestProcess p;
        ASSERT_TRUE(p.Start(NB_DAEMON_PATH, dir));
        EXPECT_EQ(1, p.WaitExit(10000)) << p.Output();
        std::string log = ReadFile(dir + "/logs/natbridge(0).txt");
        size_t last = log.rfind('\n', log.size() - 2) + 1;
        EXPECT_EQ(last + 9, log.find(c.line, last)) << "after the time stamp:\n" << log;
        EXPECT_EQ(1u, Count(log, "Error")) << log;
    }
    close(holder);
}

// natbridge-probe --tls against the daemon: passes with the right authority
// and the right name, fails with the reason otherwise.
TEST_F(TlsDaemon, ProbeChecksTheTlsListener) {
    Serve();
    const std::string tls = std::to_string(m_TLSPort), plain = std::to_string(m_Port);
    const std::string ca = " --tls --ca " + TestCert("ca.pem");
    const struct {
        std::string args;
        int status;
        std::string says;  // in its output
    } cases[] = {
        {"127.0.0.1 " + tls + ca, 0, "127.0.0.1:" + tls + ": registered "},
        {"localhost " + tls + ca + " --auth 1 2 3 4", 1, "authentication of 1 refused or unanswered FAIL"},
        {"localhost " + tls + ca, 0, " over TLSv1."},
        {"127.0.0.1 " + tls + " --tls --ca " + TestCert("stranger.pem"), 1,
         ": certificate verify failed: unable to get local issuer certificate FAIL"},
        {"127.0.0.1 " + tls + " --tls", 1, ": certificate verify failed: "},
        {"127.0.0.2 " + tls + ca, 1, ": certificate verify failed: IP address mismatch FAIL"},
        // The hello reads as the head of a long packet: the plain port waits for the rest.
        {"127.0.0.1 " + plain + ca, 1, ": TLS handshake timed out FAIL"},
        {"127.0.0.1 " + tls + " --tls --ca " + Path("missing.pem"), 1, ": cannot read CA file "},
        {"127.0.0.1 " + tls, 1, ": registration unanswered FAIL"},
        {"127.0.0.1 " + tls + " --ca " + TestCert("ca.pem"), 2, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        int status = -1;
        std::string out = RunCommand(std::string(NB_PROBE_PATH) + " " + c.args, &status);
        EXPECT_EQ(c.status, status) << out;
        EXPECT_NE(std::string::npos, out.find(c.says)) << out;
        if (c.status == 0) {
            EXPECT_EQ(" OK\n", out.substr(out.size() - 4));
        }
    }
}
