// The status server over HTTPS: its pages and key requests through curl
// trusting the test authority, the page in headless chromium, the "Status"
// keys that ask for TLS and the start-ups they refuse, reloads.
#include <gtest/gtest.h>

#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "common/src/iniparser.h"
#include "lobby/server/statusserver.h"
#include "tests/common/src/network/nettest.h"
#include "tests/support/process.h"
#include "tests/support/tlscerts.h"

namespace {

const char* const kToken = "https-token-0123456789";

// Takes every key; remembers them.
class KeyStore : public IRelayControl {
public:
    bool DepositKeys(const ProxyKey_t* keys, size_t count) override {
        // The mutex lets DepositKeys append while Keys copies the vector. Keys returns a copy, so
        // callers read it without holding the lock.
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Keys.insert(m_Keys.end(), keys, keys + count);
        return true;
    }
    bool RemoveKey(int) override { return false; }
    void Drain() override {}
    std::vector<ProxyKey_t> Keys() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Keys;
    }

private:
    std::mutex m_Mutex;
    std::vector<ProxyKey_t> m_Keys;
};

class StatusTLS : public ::testing::Test {
protected:
    // g_INI is cleared after every test so Status keys set by the configuration test do not reach
    // a later server start.
    void TearDown() override { g_INI.RemoveAll(); }
    std::string Url(const std::string& path) {
        return "https://localhost:" + std::to_string(m_Server.GetPort()) + path;
    }
    // curl's status code and body. auth: the bearer token ("" none).
    std::string Curl(const std::string& method, const std::string& path, const std::string& body = "",
                     const std::string& auth = kToken) {
        // The body goes through a file and --data-binary so its line breaks reach the server
        // unchanged; for example, "6 60\n7 70\n" stays two lines.
        WriteFile(m_Dir / "body", body);
        // -w writes the status code to standard output while -o sends the body to the out file, so
        // the result reads like "204 " for an empty body. An empty auth drops the Authorization
        // header entirely, and an empty body sends no data.
        std::string code = RunCommand("curl -s --max-time 10 --resolve localhost:" + std::to_string(m_Server.GetPort()) +
                          ":127.0.0.1 --cacert " + TestCert("ca.pem") + " -o " + m_Dir / "out" +
                          " -w '%{http_code}' -X " + method +
                          (auth.empty() ? "" : " -H 'Authorization: Bearer " + auth + "'") +
                          (body.empty() ? "" : " --data-binary @" + m_Dir / "body") + " " + Url(path));
        return code + " " + ReadFile(m_Dir / "out");
    }

    CTempDir m_Dir;
    RelayStats_t m_Stats;
    KeyStore m_Keys;
    // Members are built in declaration order, so m_Stats and m_Keys exist before m_Server is
    // constructed from them, and m_Server is destroyed before them.
    CStatusServer m_Server{m_Stats, &m_Keys};
};

}  // namespace

TEST_F(StatusTLS, PagesAndKeyRequestsOverHttps) {
    m_Stats.listening = true;
    // The echoes count of 16 is looked for later as its own line on the metrics page.
    m_Stats.Add(m_Stats.echoes, 16);
    // Port 0 leaves the choice of port to the system; Url and Curl read the chosen port back
    // through GetPort.
    ASSERT_TRUE(m_Server.Start(0, "127.0.0.1", kToken, TestCert("server.pem").c_str(), TestCert("server.key").c_str()));
    EXPECT_TRUE(m_Server.IsTLS());
    const struct {
        const char *method, *path;
        std::string body, auth, want;  // want: the start of "<code> <body>"
    } cases[] = {
        {"GET", "/metrics", "", kToken, "200 # HELP natbridge_connections_open "},
        {"GET", "/", "", kToken, "200 <!DOCTYPE html>"},
        {"GET", "/healthz", "", kToken, "200 OK"},
        {"PUT", "/keys/5", "50", "", "401 unauthorized\n"},
        {"PUT", "/keys/5", "50", "wrong-token-0123456789", "401 unauthorized\n"},
        {"PUT", "/keys/5", "50 3", kToken, "204 "},
        {"POST", "/keys", "6 60\n7 70\n", kToken, "200 2 deposited\n"},
    };
    for (const auto& c : cases) {
        std::string got = Curl(c.method, c.path, c.body, c.auth);
        // Each want must match at position 0, so both the status code and the start of the body
        // are checked. A mismatch prints the whole reply.
        EXPECT_EQ(0u, got.find(c.want)) << c.method << " " << c.path << "\n" << got;
    }
    EXPECT_NE(std::string::npos, Curl("GET", "/metrics").find("\nnatbridge_echoes_total 16\n"));
    // Only three keys arrive: the two 401 requests deposit none, the PUT deposits uid 5 with key
    // 50 and scope 3, and the POST deposits uids 6 and 7 in body order. That makes keys[2] uid 7.
    std::vector<ProxyKey_t> keys = m_Keys.Keys();
    ASSERT_EQ(3u, keys.size());
    EXPECT_TRUE(keys[0].uid == 5 && keys[0].key == 50 && keys[0].scope == 3);
    EXPECT_TRUE(keys[2].uid == 7 && keys[2].key == 70);
    m_Server.Stop();
}

// Chromium is given no authority: it trusts the server's public key alone
// (its hash in --ignore-certificate-errors-spki-list), and without that it
// refuses the page, which shows the pin is what lets it in.
TEST_F(StatusTLS, ChromiumShowsThePageOverHttps) {
    // command -v prints nothing when chromium is not on the path, so the test is skipped rather
    // than failed.
    if (RunCommand("sh -c 'command -v chromium'").empty()) GTEST_SKIP() << "chromium is missing";
    m_Stats.listening = true;
    m_Stats.Add(m_Stats.registrations, 4);
    ASSERT_TRUE(m_Server.Start(0, "127.0.0.1", "", TestCert("server.pem").c_str(), TestCert("server.key").c_str()));
    // The pipeline takes the certificate's public key, encodes it as DER, hashes it with SHA-256
    // into 32 bytes and base64-encodes the hash. Base64 of 32 bytes is 44 characters, plus the
    // newline the tool adds, which gives the 45 checked and dropped by pop_back.
    std::string pin = RunCommand("openssl x509 -in " + TestCert("server.pem") +
                                 " -pubkey -noout | openssl pkey -pubin -outform der | openssl dgst -sha256 -binary"
                                 " | base64");
    ASSERT_EQ(45u, pin.size()) << pin;
    pin.pop_back();
    std::string url = "https://127.0.0.1:" + std::to_string(m_Server.GetPort()) + "/";
    auto dom = [&](const std::string& flags) {
        // The profile directory sits inside the test's temporary directory, and stderr is
        // discarded so only the dumped DOM is searched.
        return RunCommand("chromium --headless --no-sandbox --disable-gpu --user-data-dir=" + m_Dir / "chromium" +
                          " " + flags + " --dump-dom " + url + " 2>/dev/null");
    };
    std::string page = dom("--ignore-certificate-errors-spki-list=" + pin);
    // The fragments are the page title, the listening flag and the registrations count of 4 set
    // before Start.
    for (const char* shown : {"<title>natbridge status</title>", "Relay: listening", "id=\"registrations_total\">4</td>"})
        EXPECT_NE(std::string::npos, page.find(shown)) << shown << "\n" << page;
    EXPECT_EQ(std::string::npos, dom("").find("natbridge status")) << "an unknown authority is refused";
    m_Server.Stop();
}

// The keys of "Status" as the daemon reads them: TLS with both, one without
// the other or files that cannot be loaded refuse the start in one line.
TEST_F(StatusTLS, ConfigurationAsksForTlsWithBothFilesOrRefusesToStart) {
    // The third case shows that blanks around the TLSCert path are ignored. Each refused case
    // expects its error line to start with the text given, with the rest of that line left
    // unchecked.
    const std::string cert = TestCert("server.pem"), key = TestCert("server.key");
    const struct {
        std::string cert, key;
        bool starts, tls;
        std::string line;  // the one line logged
    } cases[] = {
        {"", "", true, false, "Address= 127.0.0.1 (keys and drain on)"},
        {cert, key, true, true, " (HTTPS; keys and drain on)"},
        {" " + cert + " ", key, true, true, " (HTTPS; keys and drain on)"},
        {cert, "", false, false, "Error: Status TLSCert is set without TLSKey"},
        {"", key, false, false, "Error: Status TLSKey is set without TLSCert"},
        {"/nonexistent.pem", key, false, false, "Error: TLS cannot be set up: cannot read the certificate file /nonexistent.pem: "},
        {cert, TestCert("server2.key"), false, false, "Error: TLS cannot be set up: the key " + TestCert("server2.key")},
    };
    for (const auto& c : cases) {
        g_INI.RemoveAll();
        // Start() with no arguments reads Port, KeyToken, TLSCert and TLSKey from the Status
        // section; an empty case field leaves that key unset rather than set to "".
        g_INI["Status"]["Port"] = std::to_string(nettest::ClosedPort()).c_str();
        g_INI["Status"]["KeyToken"] = kToken;
        if (!c.cert.empty()) g_INI["Status"]["TLSCert"] = c.cert.c_str();
        if (!c.key.empty()) g_INI["Status"]["TLSKey"] = c.key.c_str();
        RelayStats_t stats;
        KeyStore keys;
        CStatusServer server(stats, &keys);
        nettest::LogCapture log;
        EXPECT_EQ(c.starts, server.Start()) << c.cert << " " << c.key;
        EXPECT_EQ(1, log.Count(c.line.c_str())) << c.line;
        // Exactly one of the port line and an error line is logged, so no start logs both or
        // neither.
        EXPECT_EQ(1, log.Count("Status Server Port= ") + log.Count("Error: ")) << "one line: " << c.line;
        // For a refused start the short-circuit means IsTLS is not asked, and c.tls must be false.
        EXPECT_EQ(c.tls, c.starts && server.IsTLS());
        if (c.starts) server.Stop();
    }
}

// Reloading: nothing to do when plain or stopped; a file that cannot be
// loaded keeps the old certificate.
TEST_F(StatusTLS, ReloadIsTrueWithNothingToReloadAndFalseWhenTheFilesCannotBeLoaded) {
    // m_Server has not been started yet, and ReloadTLS still reports success.
    EXPECT_TRUE(m_Server.ReloadTLS()) << "not running";
    RelayStats_t stats;
    // This server has no key store and no certificate files, and a reload reports success here
    // too.
    CStatusServer plain(stats);
    ASSERT_TRUE(plain.Start(0, "127.0.0.1"));
    EXPECT_TRUE(plain.ReloadTLS());
    plain.Stop();
    // The files are copied into the temporary directory so the key can be deleted without touching
    // the shared test certificates.
    const std::string cert = m_Dir / "cert.pem", key = m_Dir / "key.pem";
    WriteFile(cert, ReadFile(TestCert("server.pem")));
    WriteFile(key, ReadFile(TestCert("server.key")));
    ASSERT_TRUE(m_Server.Start(0, "127.0.0.1", "", cert.c_str(), key.c_str()));
    EXPECT_TRUE(m_Server.ReloadTLS());
    unlink(key.c_str());
    EXPECT_FALSE(m_Server.ReloadTLS());
    // curl still verifies against the test authority, so the 200 shows the certificate loaded at
    // Start is still being served.
    EXPECT_EQ(0u, Curl("GET", "/metrics").find("200 # HELP ")) << "served on with the old certificate";
    m_Server.Stop();
}
