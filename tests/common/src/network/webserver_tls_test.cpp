// The web server over TLS against real clients: curl trusting the test
// authority for files small and large (the kernel's file path), content,
// forms and kept connections; openssl s_client for the certificate a new
// connection sees across reloads; certificates that cannot be loaded.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <iterator>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/src/network/webserver.h"
#include "common/src/osutils.h"
#include "tests/common/src/network/nettest.h"
#include "tests/support/process.h"
#include "tests/support/tlscerts.h"
#include "tests/support/waitfor.h"

namespace {

// Past the file cache: sent from the open file.
const int kLargeSize = 1048576 + 7;

// /app echoes its fields as text; everything else is a file of the root.
class FileApp : public IWebServerCallback {
public:
    int WebRequest(const CString& uri, const CAssocArray<CString, CString>& get,
                   const CAssocArray<CString, CString>& post) override {
        if (uri != CString("/app")) return WEB_FILE;
        pServer->SetHeader("text/plain");
        pServer->Send(CString("get:") + get.Join("&", "=") + ";post:" + post.Join("&", "="));
        return WEB_CONTENT;
    }
    CWebServer* pServer = nullptr;
};

// The SHA-256 fingerprint of a PEM certificate file, or of the one a new
// TLS connection to port is shown ("" when none came).
std::string FileFingerprint(const std::string& pem) {
    return RunCommand("openssl x509 -noout -fingerprint -sha256 -in " + pem);
}
std::string PeerFingerprint(int port) {
    return RunCommand("openssl s_client -connect 127.0.0.1:" + std::to_string(port) +
                      " -servername localhost </dev/null 2>/dev/null | openssl x509 -noout -fingerprint -sha256");
}

// A TLS client on a blocking loopback socket (reads give up after 5 s),
// trusting the test authority; its handshake done in the constructor.
class TLSPeer {
public:
    TLSPeer(CTLSContext* pContext, const char* source, int port) : m_Fd(ConnectFrom(source, port)) {
        struct timeval limit = {5, 0};
        setsockopt(m_Fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        m_Session.reset(new CTLSSession(pContext, m_Fd, "localhost"));
        bOpen = m_Fd >= 0 && m_Session->Handshake() == CTLSSession::TLS_OK;
    }
    ~TLSPeer() {
        m_Session.reset();
        if (m_Fd >= 0) close(m_Fd);
    }
    bool Write(const std::string& text) {
        size_t sent = 0;
        return m_Session->Write(text.data(), text.size(), &sent) == CTLSSession::TLS_OK && sent == text.size();
    }
    // The server ended the connection (its end of the stream or a reset),
    // seen on the socket without reading.
    bool Closed(int timeoutMs) const {
        struct pollfd p = {m_Fd, POLLRDHUP, 0};
        return poll(&p, 1, timeoutMs) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
    }
    bool bOpen = false;

private:
    int m_Fd;
    std::unique_ptr<CTLSSession> m_Session;
};

class WebServerTLS : public ::testing::Test {
protected:
    void SetUp() override {
        WriteFile(m_Root / "ten.txt", "0123456789");
        std::string large(kLargeSize, 0);
        for (int i = 0; i < kLargeSize; i++) large[i] = static_cast<char>('a' + (i * 7) % 26);
        WriteFile(m_Root / "large.bin", large);
    }
    // Loads cert and key (copied into the scratch directory, so that a test
    // may replace them) and starts serving.
    void Start(int perAddress = WEB_MAX_PER_ADDRESS) {
        Use("server.pem", "server.key");
        ASSERT_TRUE(m_Server.SetTLS((m_Root / "cert.pem").c_str(), (m_Root / "key.pem").c_str()));
        m_App.pServer = &m_Server;
        m_Server.SetMaxConnectionsPerAddress(perAddress);
        m_Port = m_Server.Init(&m_App, 0, m_Root.Path().c_str(), "127.0.0.1");
        ASSERT_GT(m_Port, 0);
        m_Thread = std::thread([this] {
            while (!m_Stop) m_Server.Dispatch(20);
        });
    }
    // Puts the test certificates cert and key in place of the served ones
    // ("" leaves the file out).
    void Use(const std::string& cert, const std::string& key) {
        for (const auto& f : {std::make_pair(cert, "cert.pem"), std::make_pair(key, "key.pem")}) {
            unlink((m_Root / f.second).c_str());
            if (!f.first.empty()) WriteFile(m_Root / f.second, ReadFile(TestCert(f.first)));
        }
    }
    void TearDown() override {
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
        if (m_Port > 0) m_Server.Shutdown();
    }
    std::string Url(const std::string& path) { return "https://localhost:" + std::to_string(m_Port) + path; }
    std::string Curl(const std::string& args) {
        // localhost is 127.0.0.1 here, where the server listens.
        return RunCommand("curl -s -S --max-time 10 --resolve localhost:" + std::to_string(m_Port) +
                          ":127.0.0.1 --cacert " + TestCert("ca.pem") + " " + args + " 2>&1");
    }

    CTempDir m_Root;
    FileApp m_App;
    CWebServer m_Server;
    int m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
};

}  // namespace

// One curl, one connection: each answer as over plain HTTP, the large file
// whole, HTTP/1.1 chosen by ALPN although HTTP/2 was offered.
TEST_F(WebServerTLS, CurlGetsEveryKindOfAnswerOverOneKeptConnection) {
    ASSERT_NO_FATAL_FAILURE(Start());
    EXPECT_TRUE(m_Server.IsTLS());
    const struct {
        const char* path;
        std::string args;  // more of curl's arguments for this URL
        std::string code, body;
    } cases[] = {
        {"/ten.txt", "", "200", "0123456789"},
        {"/large.bin", "", "200", ReadFile(m_Root / "large.bin")},
        {"/app?a=1", "--data b=2", "200", "get:a=1;post:b=2"},
        {"/missing", "", "404", "The requested URL /missing was not found on this server."},
        {"/ten.txt", "-I", "200", ""},
        {"/ten.txt", "", "200", "0123456789"},
    };
    // curl's own log (-v) goes to a file: standard output has the -w lines alone.
    std::string command = "-v --stderr " + m_Root / "log", expected;
    for (size_t i = 0; i < std::size(cases); i++) {
        command += std::string(i ? " --next" : "") + " --http2 -w '%{http_code} %{num_connects} %{http_version}\\n'" +
                   " --resolve localhost:" + std::to_string(m_Port) + ":127.0.0.1 --cacert " + TestCert("ca.pem") +
                   " " + cases[i].args + " -o " + m_Root / std::to_string(i) +
                   " " + Url(cases[i].path);
        expected += cases[i].code + (i ? " 0 " : " 1 ") + "1.1\n";
    }
    EXPECT_EQ(expected, Curl(command)) << "one connection for all";
    std::string log = ReadFile(m_Root / "log");
    EXPECT_NE(std::string::npos, log.find("ALPN: server accepted http/1.1")) << log;
    for (size_t i = 0; i < std::size(cases); i++) {
        std::string got = ReadFile(m_Root / std::to_string(i));
        if (cases[i].args == "-I") {
            EXPECT_NE(std::string::npos, got.find("Content-Length: 10\r\n")) << got;
        } else if (cases[i].code == "404") {
            EXPECT_NE(std::string::npos, got.find(cases[i].body)) << got;
        } else {
            EXPECT_TRUE(got == cases[i].body) << cases[i].path << ": " << got.size() << " bytes";
        }
    }
}

// The port speaks TLS alone: a plain request gets no HTTP answer, and the
// server serves on.
TEST_F(WebServerTLS, PlainHttpGetsNoAnswer) {
    ASSERT_NO_FATAL_FAILURE(Start());
    std::string plain = RunCommand("curl -s -o /dev/null -w '%{http_code}' --max-time 10 http://127.0.0.1:" +
                                   std::to_string(m_Port) + "/ten.txt");
    EXPECT_EQ("000", plain);
    EXPECT_EQ("0123456789", Curl(Url("/ten.txt")));
}

// The bounds hold for TLS peers as for plain ones: past the per-address
// cap of 4, 10 peers with half a head see 6 closed at once while another
// address is served; the 4 go at the head time-out (virtual time).
TEST_F(WebServerTLS, SlowTlsHeadsFromOneAddressAreCappedAndTimeOut) {
    const int kCap = 4, kPeers = 10;
    ASSERT_NO_FATAL_FAILURE(Start(kCap));
    CTLSContext client;
    CString error;
    ASSERT_TRUE(client.InitClient(TestCert("ca.pem").c_str(), &error)) << error.Ptr();
    std::vector<std::unique_ptr<TLSPeer>> peers;
    for (int i = 0; i < kPeers; i++) {
        peers.emplace_back(new TLSPeer(&client, "127.0.0.1", m_Port));
        ASSERT_TRUE(peers.back()->bOpen) << i;
        peers.back()->Write("GET / HTTP/1.1\r\nX-Slow: ");  // may fail past the cap
    }
    auto closed = [&] {
        int n = 0;
        for (auto& p : peers) n += p->Closed(0) ? 1 : 0;
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return closed() == kPeers - kCap; }, 5000)) << closed();
    EXPECT_EQ("0123456789", Curl("--interface 127.0.0.2 " + Url("/ten.txt")));
    OS_TestAdvanceTickCount(WEB_HEADER_TIMEOUT_MS - 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * WEB_SCAN_MS));
    EXPECT_EQ(kPeers - kCap, closed()) << "not before the head time-out";
    OS_TestAdvanceTickCount(2000);
    EXPECT_TRUE(WaitFor([&] { return closed() == kPeers; }, 3 * WEB_SCAN_MS)) << closed();
}

// Each reload as the files stand then: new connections see the certificate
// that loaded last; one that cannot be loaded keeps the old one.
TEST_F(WebServerTLS, ReloadSwapsTheCertificateNewConnectionsSee) {
    ASSERT_NO_FATAL_FAILURE(Start());
    ASSERT_EQ(FileFingerprint(TestCert("server.pem")), PeerFingerprint(m_Port));
    ASSERT_NE(FileFingerprint(TestCert("server.pem")), FileFingerprint(TestCert("server2.pem")));
    const struct {
        const char *cert, *key;
        bool loads;
        const char* seen;  // the certificate a new connection sees afterwards
    } cases[] = {
        {"server2.pem", "server2.key", true, "server2.pem"},
        {"server.pem", "", false, "server2.pem"},             // key missing
        {"", "server.key", false, "server2.pem"},             // certificate missing
        {"server.pem", "server2.key", false, "server2.pem"},  // a key of another certificate
        {"server.key", "server.key", false, "server2.pem"},   // not a certificate
        {"server.pem", "server.key", true, "server.pem"},
    };
    for (const auto& c : cases) {
        Use(c.cert, c.key);
        nettest::LogCapture log;
        EXPECT_EQ(c.loads, m_Server.ReloadTLS()) << c.cert << " " << c.key;
        EXPECT_EQ(c.loads ? 1 : 0, log.Count("TLS certificate ") - log.Count("not reloaded")) << c.cert;
        EXPECT_EQ(c.loads ? 0 : 1, log.Count("Warning: TLS certificate ")) << c.cert;
        EXPECT_EQ(FileFingerprint(TestCert(c.seen)), PeerFingerprint(m_Port)) << c.cert << " " << c.key;
    }
    EXPECT_EQ("0123456789", Curl(Url("/ten.txt")));
}

// Files that cannot be loaded: false, one line naming them, no TLS; a plain
// server reloads nothing.
TEST(WebServerTLSSetup, RefusesFilesThatCannotBeLoaded) {
    const std::string cert = TestCert("server.pem"), key = TestCert("server.key");
    const struct {
        std::string cert, key, reason;  // reason: what the line says after "Error: TLS cannot be set up: "
    } cases[] = {
        {"/nonexistent/cert.pem", key, "cannot read the certificate file /nonexistent/cert.pem: "},
        {cert, "/nonexistent/key.pem", "cannot read the key file /nonexistent/key.pem: "},
        {cert, TestCert("server2.key"), "the key " + TestCert("server2.key") + " does not belong to the certificate " + cert},
        {key, key, "cannot load the certificate " + key + ": "},
        {cert, cert, "cannot load the key " + cert + ": "},
        {TestCert("ca.pem"), key, "the key " + key + " does not belong to the certificate " + TestCert("ca.pem")},
    };
    for (const auto& c : cases) {
        CWebServer server;
        nettest::LogCapture log;
        EXPECT_FALSE(server.SetTLS(c.cert.c_str(), c.key.c_str())) << c.cert << " " << c.key;
        EXPECT_FALSE(server.IsTLS());
        EXPECT_EQ(1, log.Count("Error: ")) << c.reason;
        EXPECT_EQ(1, log.Count(("Error: TLS cannot be set up: " + c.reason).c_str())) << c.reason;
        EXPECT_FALSE(server.ReloadTLS());
    }
}
