// The web client's calls beyond Download (Get, Post, SetHeader, GetStatus,
// redirects, GetLastError) and https, against Python's http.server and ssl
// module (tests/support/https_server.py, one child process for the suite:
// a plain server and a TLS server per test certificate), and against raw
// loopback sockets for the answers no ordinary server gives.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/src/network/webclient.h"
#include "common/src/osutils.h"
#include "tests/common/src/network/nettest.h"
#include "tests/support/process.h"
#include "tests/support/tlscerts.h"
#include "tests/support/waitfor.h"

namespace {

// Copies exactly Length bytes from Data into the string, so zero bytes in a body survive and the
// has/hasNot searches see the whole answer.
std::string Text(const CBuffer& b) {
    return std::string(static_cast<const char*>(b.Data()), static_cast<size_t>(b.Length()));
}

// An empty string leaves the buffer untouched, so an empty POST body goes out as an empty buffer
// (the case that expects "Content-Length: 0").
CBuffer Bytes(const std::string& s) {
    CBuffer b;
    if (!s.empty()) b.WriteData(s.data(), static_cast<int>(s.size()));
    return b;
}

// What one call gave.
struct Outcome {
    // The return value of Get or Post; status and error are read back from the client right after
    // that call.
    bool ok;
    int status;
    std::string body, error;
};

// method "GET" or "POST" (with type and body).
Outcome Call(CWebClient& client, const std::string& method, const std::string& url, const std::string& type = "",
             const std::string& body = "") {
    // GET ignores type and body; status and last error are taken from the client after the call,
    // so a case only sees what that call left behind.
    CBuffer response;
    bool ok = method == "GET" ? client.Get(url.c_str(), response)
                              : client.Post(url.c_str(), type.c_str(), Bytes(body), response);
    return Outcome{ok, client.GetStatus(), Text(response), client.GetLastError().Ptr()};
}

// One Python process for the suite; its ports by name ("plain", "server",
// "expired", "wronghost", "unknown").
class WebClientCalls : public ::testing::Test {
protected:
    // Copies the script into a fresh temp dir, makes it executable and starts it with the
    // certificate directory (ca.pem's path up to its last '/') and four certificate names, then
    // waits up to 10000 ms for "ready".
    static void SetUpTestSuite() {
        std::string ca = TestCert("ca.pem");
        s_Dir = MakeTempDir();
        WriteFile(s_Dir + "/server.py", ReadFile(NB_SOURCE_DIR "/tests/support/https_server.py"));
        chmod((s_Dir + "/server.py").c_str(), 0755);
        s_pServer = new CTestProcess();
        // On a failed start or no "ready" this returns with s_Ports short of five, and SetUp then
        // fails every test and prints the process output.
        if (!s_pServer->Start(s_Dir + "/server.py", s_Dir,
                              {{"NB_CERT_DIR", ca.substr(0, ca.rfind('/'))},
                               {"NB_CERTS", "server expired wronghost unknown"}}) ||
            !s_pServer->WaitForOutput("ready", 10000))
            return;
        // The loop reads whitespace-separated name/number pairs and stops at the first pair whose
        // second token is not a number, so only pairs before that point land in s_Ports.
        std::istringstream lines(s_pServer->Output());
        std::string name;
        int port;
        while (lines >> name >> port) s_Ports[name] = port;
    }
    static void TearDownTestSuite() {
        delete s_pServer;  // kills it
        RemoveTree(s_Dir);
    }
    void SetUp() override {
        // Five names: "plain" plus the four certificates passed in NB_CERTS.
        ASSERT_EQ(5u, s_Ports.size()) << "python3 did not start: " << s_pServer->Output();
        // client is a member, so each test starts with a new client and trusts the test authority
        // again here.
        client.SetCAFile(TestCert("ca.pem").c_str());
    }
    // operator[] inserts 0 for a name not in the map, so an unknown name yields port "0".
    static std::string Port(const char* name) { return std::to_string(s_Ports[name]); }
    static std::string Plain() { return "http://127.0.0.1:" + Port("plain"); }
    // Uses "localhost" rather than the address, so the TLS cases have a host name for the
    // certificate name check.
    static std::string Tls(const char* name = "server") { return "https://localhost:" + Port(name); }

    static std::string s_Dir;
    static CTestProcess* s_pServer;
    static std::map<std::string, int> s_Ports;
    CWebClient client;
};

std::string WebClientCalls::s_Dir;
CTestProcess* WebClientCalls::s_pServer = nullptr;
std::map<std::string, int> WebClientCalls::s_Ports;

// True when text holds the pieces of pattern between its "*"s in order.
bool Holds(const std::string& text, const std::string& pattern) {
    // Each piece is searched from just past the previous match, so pieces must appear in order
    // without overlapping. For example, with text "abcabc" and pattern "c*a", "c" is found at 2,
    // at becomes 3, and "a" is found at 3, giving true. A trailing "*" leaves an empty last piece,
    // which always matches.
    size_t at = 0, from = 0;
    while (true) {
        size_t star = pattern.find('*', from);
        std::string piece = pattern.substr(from, star == std::string::npos ? std::string::npos : star - from);
        at = text.find(piece, at);
        if (at == std::string::npos) return false;
        at += piece.size();
        if (star == std::string::npos) return true;
        from = star + 1;
    }
}

// One case: a call, its result, texts its body must hold (has) and must not
// (hasNot), and the pattern GetLastError must hold (Holds; "" for no error).
struct Case {
    std::string method, url, type, body;
    bool ok;
    int status;
    std::vector<std::string> has, hasNot;
    std::string error;
};

// Runs the cases in order on one client, so headers and CA settings set before the call hold for
// every case. EXPECT rather than ASSERT lets every case run and report.
void Check(CWebClient& client, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        Outcome out = Call(client, c.method, c.url, c.type, c.body);
        std::string what = c.method + " " + c.url;
        EXPECT_EQ(c.ok, out.ok) << what << ": " << out.error;
        EXPECT_EQ(c.status, out.status) << what;
        // has and hasNot use plain substring search, not Holds.
        for (const std::string& text : c.has) EXPECT_NE(std::string::npos, out.body.find(text)) << what << out.body;
        for (const std::string& text : c.hasNot) EXPECT_EQ(std::string::npos, out.body.find(text)) << what << out.body;
        // With no expected error the last error must be exactly empty, so a call that succeeds
        // must not leave an error from an earlier case.
        if (c.error.empty()) EXPECT_EQ("", out.error) << what;
        else EXPECT_TRUE(Holds(out.error, c.error)) << what << ": " << out.error;
    }
}

// Accepts one connection, reads the request head, sends reply and closes
// (or, with hold, keeps the connection until the client drops it).
class OneShotServer {
public:
    // ListenLoopback fills port before the thread starts, so Url is valid at once. The thread
    // waits 10 s for one connection and, if none comes, returns without setting either flag.
    OneShotServer(std::string reply, bool hold) {
        m_Listen = nettest::ListenLoopback(&port);
        m_Thread = std::thread([this, reply, hold] {
            struct pollfd p = {m_Listen, POLLIN, 0};
            int c = poll(&p, 1, 10000) > 0 ? accept(m_Listen, nullptr, nullptr) : -1;
            if (c < 0) return;
            std::string head;
            char byte;
            // Reads one byte at a time so nothing past the blank line is taken. A TLS hello has no
            // such end, so there the loop ends only when the 10 s read limit runs out; bGotBytes
            // marks the first byte instead.
            while (head.find("\r\n\r\n") == std::string::npos && nettest::ReadExactly(c, &byte, 1, 10000)) {
                head += byte;
                bGotBytes = true;
            }
            // Set even when the head never ended, since the loop also stops on a failed read.
            bGotRequest = true;
            // An empty reply writes nothing; without hold the close that follows gives the "closed
            // without an answer" case.
            nettest::WriteAll(c, reply.data(), reply.size());
            // With hold, the connection stays open until the client closes it or 10 s pass.
            if (hold) nettest::WaitForEof(c, 10000);
            close(c);
        });
    }
    // Joining blocks until the thread ends, so a server declared in a loop body finishes before
    // the next one is made.
    ~OneShotServer() {
        m_Thread.join();
        close(m_Listen);
    }
    std::string Url() const { return "http://127.0.0.1:" + std::to_string(port) + "/x"; }

    int port = 0;
    // Both flags are atomic because the test's clock threads poll them while the server thread
    // sets them.
    std::atomic<bool> bGotRequest{false};
    std::atomic<bool> bGotBytes{false};  // some of the request (or a TLS hello) came

private:
    int m_Listen = -1;
    std::thread m_Thread;
};

}  // namespace

TEST_F(WebClientCalls, PostsFollowRedirectsAndReportStatusOverPlainHttp) {
    // closed is a port from ClosedPort, used for the refused-connection cases.
    std::string p = Plain(), where = "127.0.0.1:" + Port("plain"), closed = std::to_string(nettest::ClosedPort());
    Check(client, {
        {"GET", p + "/echo", "", "", true, 200, {"GET /echo\n", "Host: " + where + "\n", "Connection: close\n"},
         {"Content-Length", "Content-Type"}, ""},
        {"POST", p + "/echo", "application/json", "{\"a\":1}", true, 200,
         {"POST /echo\n", "Content-Type: application/json\n", "Content-Length: 7\n", "\n\n{\"a\":1}"}, {}, ""},
        {"POST", p + "/echo", "", "", true, 200, {"POST /echo\n", "Content-Length: 0\n"}, {"Content-Type"}, ""},
        {"GET", p + "/missing", "", "", false, 404, {"missing"}, {}, "HTTP 404 Not Found from " + where},
        // Five redirects are followed, a sixth is refused.
        {"GET", p + "/chain/2", "", "", true, 200, {"GET /chain/0"}, {}, ""},
        {"GET", p + "/chain/5", "", "", true, 200, {"GET /chain/0"}, {}, ""},
        {"GET", p + "/chain/6", "", "", false, 302, {}, {}, "too many redirects (more than 5), the last from " + where},
        // 303, and 301/302 after a POST, go on as a GET without body;
        // 307/308 keep the method and the body.
        {"POST", p + "/chain/1?code=303", "text/x", "data", true, 200, {"GET /chain/0?code=303\n"},
         {"Content-", "data"}, ""},
        {"POST", p + "/chain/1?code=301", "text/x", "data", true, 200, {"GET /chain/0"}, {"data"}, ""},
        {"POST", p + "/chain/2?code=302", "text/x", "data", true, 200, {"GET /chain/0"}, {"data"}, ""},
        {"POST", p + "/chain/2?code=307", "text/x", "data", true, 200,
         {"POST /chain/0?code=307\n", "Content-Type: text/x\n", "Content-Length: 4\n", "\n\ndata"}, {}, ""},
        {"POST", p + "/chain/1?code=308", "", "data", true, 200, {"POST /chain/0?code=308\n", "\n\ndata"}, {}, ""},
        {"GET", p + "/chain/1?code=307", "", "", true, 200, {"GET /chain/0?code=307\n"}, {}, ""},
        // Absolute locations; then the ones that are not followed.
        {"GET", p + "/abs/3", "", "", true, 200, {"GET /chain/0"}, {}, ""},
        {"GET", p + "/to?/echo#frag", "", "", true, 200, {"GET /echo\n"}, {"frag"}, ""},
        {"GET", p + "/nolocation", "", "", false, 302, {}, {}, "HTTP 302 Found from " + where},
        {"GET", p + "/to?relative/path", "", "", false, 302, {}, {},
         "unsupported redirect location \"relative/path\" from " + where},
        {"GET", p + "/to?//elsewhere/x", "", "", false, 302, {}, {}, "unsupported redirect location"},
        {"GET", p + "/to?http://127.0.0.1:" + closed + "/x", "", "", false, 0, {}, {},
         "connection to 127.0.0.1:" + closed + " refused or unreachable"},
        {"GET", p + "/to?http://localhost:0/x", "", "", false, 302, {}, {}, "invalid host or port \"localhost:0\""},
    });
    // Download keeps its own rules (no redirects, 200 only) and reports too.
    CBuffer buffer;
    // Download with a redirect answer fails and reports the 302 like Get does.
    EXPECT_FALSE(client.Download((p + "/chain/1").c_str(), "", buffer, 1, false));
    EXPECT_EQ(302, client.GetStatus());
    EXPECT_EQ("HTTP 302 Found from " + where, std::string(client.GetLastError().Ptr()));
    // Following a failure, the next successful call reports 200 and an empty error, so errors do
    // not carry over between calls.
    EXPECT_TRUE(client.Download((p + "/echo").c_str(), "", buffer, 1, true));
    EXPECT_EQ(200, client.GetStatus());
    EXPECT_EQ("", std::string(client.GetLastError().Ptr()));
}

TEST_F(WebClientCalls, SetHeaderSendsReplacesRemovesAndRefusesFields) {
    const char* sets[][2] = {
        {"X-One", "1"},      {"X-Two", "2"},     {"x-one", "3"},        {"X-Two", ""},
        {"X-Three", "a b"},  {"Host", "evil"},   {"Content-Length", "9"}, {"transfer-encoding", "chunked"},
        {"Connection", "keep"}, {"Bad Name", "v"}, {"X-Inject", "a\r\nX-Evil: 1"}, {"X-Lf", "a\nb"},
        {"", "v"},           {"X-Never", ""},
    };
    // Applied in order: "x-one" replaces X-One (the echo shows "X-One: 3" under the first
    // spelling), an empty value removes X-Two, and X-Never with an empty value is never sent.
    for (const auto& set : sets) client.SetHeader(set[0], set[1]);
    // None of these texts may appear anywhere in the echoed request.
    std::vector<std::string> refused = {"X-Two", "evil", "chunked", "keep", "Bad", "X-Evil", "X-Inject", "X-Lf",
                                        "X-Never", "x-one"};
    std::string p = Plain();
    // The second case goes through a 307, so the set fields are sent again on the redirected
    // request.
    Check(client, {
        {"GET", p + "/echo", "", "", true, 200, {"X-One: 3\nX-Three: a b\n"}, refused, ""},
        {"POST", p + "/chain/1?code=307", "", "body", true, 200, {"X-One: 3\n", "Content-Length: 4\n"}, refused, ""},
    });
    // The call's own Content-Type wins over a set one; Download sends the set fields too.
    client.SetHeader("Content-Type", "a/b");
    // With an empty type the set Content-Type is sent; an explicit type replaces it, and "a/b"
    // must not appear.
    Check(client, {
        {"POST", p + "/echo", "", "", true, 200, {"Content-Type: a/b\n"}, {}, ""},
        {"POST", p + "/echo", "c/d", "", true, 200, {"Content-Type: c/d\n"}, {"a/b"}, ""},
    });
    CString text;
    // This Download overload takes an empty CAssocArray and writes the answer into a CString.
    EXPECT_TRUE(client.Download((p + "/echo").c_str(), CAssocArray<CString, CString>(), text, 1));
    EXPECT_NE(nullptr, strstr(text.Ptr(), "X-One: 3\n")) << text.Ptr();
}

TEST_F(WebClientCalls, FailuresNameTheirCause) {
    // The case table ends with the default ports: errors name :80 and :443 when the URL has no
    // port, and an upper-case "HTTPS" still selects 443.
    std::string closed = std::to_string(nettest::ClosedPort());
    Check(client, {
        {"GET", "http://127.0.0.1:" + closed + "/x", "", "", false, 0, {}, {},
         "connection to 127.0.0.1:" + closed + " refused or unreachable"},
        {"POST", "http://no-such-host.invalid/x", "", "", false, 0, {}, {},
         "cannot resolve the host name no-such-host.invalid"},
        {"GET", "http://localhost:99999/x", "", "", false, 0, {}, {}, "invalid host or port \"localhost:99999\""},
        {"GET", "http:///x", "", "", false, 0, {}, {}, "no host name in URL \"http:///x\""},
        // Default ports: 80 for http, 443 for https (nothing of ours listens there).
        {"GET", "http://127.0.0.1/x", "", "", false, 0, {}, {}, "127.0.0.1:80"},
        {"GET", "HTTPS://127.0.0.1/x", "", "", false, 0, {}, {}, "127.0.0.1:443"},
    });
    // reply is sent as is, hold keeps the socket open until the client drops it, and error is a
    // substring that must occur in GetLastError.
    struct Raw {
        const char* reply;
        bool hold;
        const char* error;
    } raws[] = {
        {"HTTP/1.1 200\r\nContent-Length: 2\r\n\r\nok", true, "unreadable HTTP answer from 127.0.0.1:"},
        {"GET / HTTP/1.1\r\n\r\n", true, " sent a request instead of an answer"},
        {"", false, " closed the connection without an answer"},
    };
    // The server lives inside the loop body, so its destructor joins the thread before the next
    // reply is tried.
    for (const Raw& raw : raws) {
        OneShotServer server(raw.reply, raw.hold);
        Outcome out = Call(client, "GET", server.Url());
        EXPECT_FALSE(out.ok) << raw.reply;
        // None of these replies gives a readable status line, so the status stays 0.
        EXPECT_EQ(0, out.status) << raw.reply;
        EXPECT_NE(std::string::npos, out.error.find(raw.error)) << raw.reply << ": " << out.error;
    }
    // A server that never answers: once the request is out, the virtual
    // clock jumps past the limit.
    OneShotServer silent("", true);
    // Waits until the server has read the request head, then moves the virtual tick count one past
    // WEBCLIENT_TIMEOUT_MS, so the client's time-out fires without waiting in real time.
    std::thread clock([&] {
        // If WaitFor gives up, the clock is not advanced and the call ends on the server's own 10
        // s hold instead.
        if (WaitFor([&] { return silent.bGotRequest.load(); })) OS_TestAdvanceTickCount(WEBCLIENT_TIMEOUT_MS + 1);
    });
    Outcome out = Call(client, "POST", silent.Url(), "a/b", "x");
    // Joined before the checks, so the clock thread is done with silent before silent is
    // destroyed.
    clock.join();
    EXPECT_FALSE(out.ok);
    // The expected text names 40 s, so it must agree with WEBCLIENT_TIMEOUT_MS.
    EXPECT_EQ("no answer from 127.0.0.1:" + std::to_string(silent.port) + " within 40 s", out.error);
}

TEST_F(WebClientCalls, HttpsVerifiesTheChainAndTheNameAndNeverFallsBackToHttp) {
    // where uses the host name as in the URL; plainWhere is the plain server's address, used for
    // an https call against a plain port.
    std::string s = Tls(), where = "localhost:" + Port("server"), plainWhere = "127.0.0.1:" + Port("plain");
    Check(client, {
        {"GET", s + "/echo", "", "", true, 200, {"GET /echo\n", "Host: " + where + "\n"}, {}, ""},
        {"GET", "https://127.0.0.1:" + Port("server") + "/echo", "", "", true, 200, {"GET /echo\n"}, {}, ""},
        {"POST", s + "/echo", "a/b", "secret", true, 200, {"POST /echo\n", "Content-Type: a/b\n", "\n\nsecret"}, {},
         ""},
        {"GET", s + "/missing", "", "", false, 404, {"missing"}, {}, "HTTP 404 Not Found from " + where},
        {"GET", s + "/chain/2", "", "", true, 200, {"GET /chain/0"}, {}, ""},
        {"GET", s + "/abs/2", "", "", true, 200, {"GET /chain/0"}, {}, ""},
        {"GET", Plain() + "/to?" + s + "/echo", "", "", true, 200, {"GET /echo\n"}, {}, ""},
        {"GET", s + "/to?" + Plain() + "/echo", "", "", false, 302, {}, {},
         "refused to follow a redirect from https on " + where + " to plain http: " + Plain() + "/echo"},
        {"GET", Tls("expired") + "/echo", "", "", false, 0, {}, {},
         "TLS handshake with localhost:" + Port("expired") + " failed: *certificate has expired"},
        {"GET", Tls("wronghost") + "/echo", "", "", false, 0, {}, {},
         "TLS handshake with localhost:" + Port("wronghost") + " failed: *hostname mismatch"},
        {"GET", Tls("unknown") + "/echo", "", "", false, 0, {}, {},
         "TLS handshake with localhost:" + Port("unknown") + " failed: *unable to get local issuer certificate"},
        {"GET", "https://" + plainWhere + "/echo", "", "", false, 0, {}, {},
         "TLS handshake with " + plainWhere + " failed: *wrong version number"},
    });
    CBuffer buffer;
    // The "a=1" argument appears as the query in the echoed request line.
    EXPECT_TRUE(client.Download((s + "/echo").c_str(), "a=1", buffer, 1, true));
    EXPECT_NE(std::string::npos, Text(buffer).find("GET /echo?a=1\n"));
    // The trust store follows SetCAFile: the system's knows nothing of the
    // test authority, a missing file fails every https call, the right one
    // works again.
    for (const char* ca : {"", "/nonexistent/ca.pem"}) {
        client.SetCAFile(ca);
        Outcome out = Call(client, "GET", s + "/echo");
        EXPECT_FALSE(out.ok) << ca;
        EXPECT_TRUE(Holds(out.error, *ca ? "TLS setup failed: *cannot read the CA file /nonexistent/ca.pem"
                                         : "TLS handshake with " + where + " failed: *unable to get local issuer"))
            << out.error;
    }
    // Restoring the test authority must make https work again on the same client.
    client.SetCAFile(TestCert("ca.pem").c_str());
    EXPECT_TRUE(Call(client, "GET", s + "/echo").ok);
    // A peer that takes the hello and never answers: the transport's
    // handshake time-out ends the call (virtual time).
    OneShotServer silent("", true);
    // Waits on bGotBytes rather than bGotRequest, because a hello never ends the server's head
    // loop, then moves the tick count one past TLS_HANDSHAKE_MS.
    std::thread clock([&] {
        if (WaitFor([&] { return silent.bGotBytes.load(); })) OS_TestAdvanceTickCount(TLS_HANDSHAKE_MS + 1);
    });
    Outcome out = Call(client, "GET", "https://127.0.0.1:" + std::to_string(silent.port) + "/x");
    clock.join();
    std::string hung = "127.0.0.1:" + std::to_string(silent.port);
    // The "*" lets any library detail sit between "failed: " and "not finished".
    EXPECT_TRUE(Holds(out.error, "TLS handshake with " + hung + " failed: *not finished")) << out.error;
}
