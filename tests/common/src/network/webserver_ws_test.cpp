// The web server's WebSocket endpoints against real peers: Debian's
// python3-websockets and node ws as clients (fragments, pings between
// fragments, close codes, subprotocols) over plain TCP and TLS, on one loop
// and on two; raw loopback sockets for the exact bytes of the handshake's
// refusals, of frames and of the close handshake; a peer that does not
// read, a head that never ends, pings to a silent peer. Time-outs run in
// virtual time.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/src/network/webserver.h"
#include "common/src/network/websocket.h"
#include "common/src/osutils.h"
#include "tests/common/src/network/nettest.h"
#include "tests/support/process.h"
#include "tests/support/tlscerts.h"
#include "tests/support/waitfor.h"

using namespace std::string_literals;

namespace {

const int kMaxMessage = 65536;

// Pages: none (404). Endpoint "/ws": echoes every message as it came,
// closes with 4001 "asked" on "close-me", chooses "chat" when offered,
// refuses a target with "refuse" in it. Records the closes and any two
// callbacks of one connection at once.
class EchoApp : public IWebServerCallback, public IWebSocketCallback {
public:
    int WebRequest(const CString&, const CAssocArray<CString, CString>&,
                   const CAssocArray<CString, CString>&) override {
        return WEB_NOT_FOUND;
    }
    bool WsOpen(HConnection h, const CString& uri, const HttpHeader_t&, const CVector<CString>& offered,
                CString* pProtocol) override {
        Enter(h);
        bool refuse = uri.Find("refuse", 0) >= 0;
        for (int i = 0; i < offered.Count(); i++) {
            if (offered[i] == CString("chat")) *pProtocol = "chat";
        }
        if (uri.Find("greet", 0) >= 0) pServer->SendWebSocket(h, "hi", 2, true);  // before the 101 has gone
        if (!refuse) {
            std::lock_guard<std::mutex> lock(mutex);
            handles.push_back(h);
            opens++;
        }
        Leave(h);
        return !refuse;
    }
    void WsMessage(HConnection h, const char* data, int length, bool text) override {
        Enter(h);
        messages++;
        if (text && std::string(data, static_cast<size_t>(length)) == "close-me") {
            pServer->CloseWebSocket(h, 4001, "asked");
        } else if (!pServer->SendWebSocket(h, data, length, text)) {
            refusedSends++;
        }
        Leave(h);
    }
    void WsClosed(HConnection h, int code, const CString& reason) override {
        Enter(h);
        {
            std::lock_guard<std::mutex> lock(mutex);
            closes.push_back(std::to_string(code) + (reason.Length() ? " "s + reason.Ptr() : ""));
        }
        Leave(h);
    }
    void Enter(HConnection h) {
        std::lock_guard<std::mutex> lock(mutex);
        if (!busy.insert(h).second) overlaps++;
    }
    void Leave(HConnection h) {
        std::lock_guard<std::mutex> lock(mutex);
        busy.erase(h);
    }
    std::vector<std::string> Closes() {
        std::lock_guard<std::mutex> lock(mutex);
        return closes;
    }

    CWebServer* pServer = nullptr;
    std::mutex mutex;
    std::set<HConnection> busy;
    std::vector<std::string> closes;
    std::vector<HConnection> handles;  // opened, in order
    std::atomic<int> opens{0}, messages{0}, overlaps{0}, refusedSends{0};
};

class WebSocketServer : public ::testing::Test {
protected:
    void Start(bool tls = false, int threads = 1, int pingSeconds = 0) {
        m_Tls = tls;
        app.pServer = &server;
        if (tls) {
            ASSERT_TRUE(server.SetTLS(TestCert("server.pem").c_str(), TestCert("server.key").c_str()));
        }
        server.SetThreads(threads);
        WebSocketOptions_t options;
        options.maxMessage = kMaxMessage;
        options.pingSeconds = pingSeconds;
        server.AddWebSocket("/ws", &app, options);
        port = server.Init(&app, 0, root.Path().c_str(), "127.0.0.1");
        ASSERT_GT(port, 0);
        thread = std::thread([this] {
            while (!stop) server.Dispatch(20);
        });
    }
    void TearDown() override {
        stop = true;
        if (thread.joinable()) thread.join();
        if (port > 0) server.Shutdown();
        for (int fd : fds) close(fd);
        EXPECT_EQ(0, app.overlaps.load());
    }
    std::string Url() { return (m_Tls ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(port) + "/ws"; }
    int Client() {
        int fd = ConnectClient(port);
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    // Sends a request head and reads the answer's head; the socket.
    int Request(const std::string& head, std::string* pAnswer) {
        int fd = Client();
        EXPECT_TRUE(nettest::WriteAll(fd, head.data(), head.size()));
        pAnswer->clear();
        char c;
        while (pAnswer->find("\r\n\r\n") == std::string::npos && ReadExactly(fd, &c, 1, 5000)) *pAnswer += c;
        return fd;
    }
    // An opened WebSocket: its socket, after the 101 answer.
    int Open(const std::string& target = "/ws", const std::string& after = "") {
        std::string answer;
        int fd = Request(Upgrade(target) + after, &answer);
        EXPECT_EQ(0u, answer.find("HTTP/1.1 101 Switching Protocols\r\n")) << answer;
        return fd;
    }
    static std::string Upgrade(const std::string& target, const std::string& extra = "") {
        return "GET " + target +
               " HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
               "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n" +
               extra + "\r\n";
    }
    std::string ReadBytes(int fd, size_t n) {
        std::string s(n, 0);
        if (!ReadExactly(fd, &s[0], n, 5000)) s.clear();
        return s;
    }
    void Advance(unsigned int ms) { OS_TestAdvanceTickCount(ms); }
    static bool Closed(int fd, int timeoutMs = 5000) {
        struct pollfd p = {fd, POLLRDHUP, 0};
        return poll(&p, 1, timeoutMs) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
    }

    CTempDir root;
    EchoApp app;
    CWebServer server;
    bool m_Tls = false;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::vector<int> fds;
};

// A client frame: masked with 1 2 3 4 unless told otherwise.
std::string Frame(int opcode, const std::string& payload, bool fin = true, bool masked = true) {
    std::string f(1, static_cast<char>((fin ? 0x80 : 0) | opcode));
    size_t n = payload.size();
    char mask = masked ? 0x80 : 0;
    if (n < 126) {
        f += static_cast<char>(mask | n);
    } else if (n < 65536) {
        f += static_cast<char>(mask | 126);
        f += static_cast<char>(n >> 8);
        f += static_cast<char>(n & 0xFF);
    } else {
        f += static_cast<char>(mask | 127);
        for (int i = 7; i >= 0; i--) f += static_cast<char>((static_cast<uint64_t>(n) >> (8 * i)) & 0xFF);
    }
    if (!masked) return f + payload;
    const char key[4] = {1, 2, 3, 4};
    f.append(key, 4);
    for (size_t i = 0; i < n; i++) f += static_cast<char>(payload[i] ^ key[i % 4]);
    return f;
}

std::string Close(int code, const std::string& reason = "") {
    return std::string{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)} + reason;
}

// ---------------------------------------------------------------------------
// Real peers.

struct PeerCase {
    const char* name;
    bool node;
    bool tls;
    int threads;
};

void PrintTo(const PeerCase& c, std::ostream* os) { *os << c.name; }

class WebSocketPeers : public WebSocketServer, public ::testing::WithParamInterface<PeerCase> {};

const char* const kPythonLines =
    "subprotocol chat\n"
    "text hello\n"
    "binary 000102ff\n"
    "fragmented abcd\xc3\xa9" "f\n"
    "assembled 65536 0 1\n"
    "empty ''\n"
    "client-close 4000 bye\n"
    "subprotocol None\n"
    "server-close 4001 asked\n"
    "too-big 1009\n"
    "refused 403\n";

const char* const kNodeLines =
    "subprotocol none\n"
    "fragmented text fragments\n"
    "pong p1\n"
    "binary true 090807\n"
    "client-close 1000 done\n"
    "subprotocol chat\n"
    "server-close 4001 asked\n";

}  // namespace

TEST_P(WebSocketPeers, AnInstalledClientSeesEveryScenarioAsExpected) {
    const PeerCase& c = GetParam();
    Start(c.tls, c.threads);
    std::string ca = c.tls ? " " + TestCert("ca.pem") : "";
    std::string out =
        c.node ? RunCommand("env NODE_PATH=/usr/share/nodejs node " NB_SOURCE_DIR "/tests/support/ws_peer.js " + Url() + ca +
                            " 2>&1")
               : RunCommand("/usr/bin/python3 " NB_SOURCE_DIR "/tests/support/ws_peer.py " + Url() + ca + " 2>&1");
    EXPECT_EQ(c.node ? kNodeLines : kPythonLines, out);
    // Every connection's end reaches the application once, with the peer's
    // code, or ours for the peer's fault.
    std::vector<std::string> codes = c.node ? std::vector<std::string>{"1000", "4001"}
                                            : std::vector<std::string>{"4000", "4001", "1009"};
    ASSERT_TRUE(WaitFor([&] { return app.Closes().size() == codes.size(); }, 5000));
    std::vector<std::string> closes = app.Closes();
    for (size_t i = 0; i < codes.size(); i++) EXPECT_EQ(codes[i], closes[i].substr(0, 4)) << closes[i];
    EXPECT_TRUE(WaitFor([&] { return server.GetWebSocketCount() == 0; }, 5000));
}

INSTANTIATE_TEST_SUITE_P(
    Clients, WebSocketPeers,
    ::testing::Values(PeerCase{"Python", false, false, 1}, PeerCase{"PythonTls", false, true, 1},
                      PeerCase{"PythonTwoLoops", false, false, 2}, PeerCase{"Node", true, false, 1},
                      PeerCase{"NodeTlsTwoLoops", true, true, 2}),
    [](const ::testing::TestParamInfo<PeerCase>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// The handshake's refusals: the answer, then the connection closes; a path
// without endpoint stays the web server's page (404, kept open).

TEST_F(WebSocketServer, RefusalsAreAnsweredAndTheConnectionClosed) {
    Start();
    const std::string good = "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    struct {
        std::string head;
        const char* status;
        const char* field;  // a field the answer must hold
        bool closes;
    } cases[] = {
        {Upgrade("/other"), "HTTP/1.1 404 Not Found\r\n", "Content-Type: text/html\r\n", false},
        {"GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n",
         "HTTP/1.1 426 ", "Sec-WebSocket-Version: 13\r\n", true},
        {"GET /ws HTTP/1.1\r\nHost: a\r\n\r\n", "HTTP/1.1 426 ", "Upgrade: websocket\r\n", true},
        {"POST /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + good + "\r\n",
         "HTTP/1.1 405 ", "Allow: GET\r\n", true},
        {"GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
         "Sec-WebSocket-Key: c2hvcnQ=\r\nSec-WebSocket-Version: 13\r\n\r\n",
         "HTTP/1.1 400 ", "Connection: close\r\n", true},
        {"GET /ws HTTP/1.0\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n" + good + "\r\n",
         "HTTP/1.1 400 ", "Connection: close\r\n", true},
        {Upgrade("/ws?refuse"), "HTTP/1.1 403 ", "Connection: close\r\n", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.head);
        std::string answer;
        int fd = Request(c.head + Frame(1, "lost"), &answer);
        EXPECT_EQ(0u, answer.find(c.status)) << answer;
        EXPECT_NE(std::string::npos, answer.find(c.field)) << answer;
        EXPECT_EQ(c.closes, nettest::WaitForEof(fd, c.closes ? 5000 : 300));
    }
    EXPECT_EQ(0, app.opens.load());
    EXPECT_TRUE(app.Closes().empty());
}

// ---------------------------------------------------------------------------
// Frames on the wire.

TEST_F(WebSocketServer, TheAcceptCarriesTheKeysAnswerAndTheChosenProtocol) {
    Start();
    std::string answer;
    Request(Upgrade("/ws", "Sec-WebSocket-Protocol: x, chat\r\n"), &answer);
    EXPECT_EQ("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
              "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\nSec-WebSocket-Protocol: chat\r\n\r\n",
              answer);
    // A message sent inside WsOpen follows the answer, never precedes it.
    int fd = Request(Upgrade("/ws?greet"), &answer);
    EXPECT_EQ(0u, answer.find("HTTP/1.1 101 ")) << answer;
    EXPECT_EQ("\x81\x02hi", ReadBytes(fd, 4));
}

TEST_F(WebSocketServer, EachClientSequenceGetsItsExactAnswer) {
    Start();
    struct {
        const char* name;
        std::string sent;      // after the head, in the same write
        std::string expected;  // the server's bytes, then (closes) the end of the stream
        bool closes;
        const char* reported;  // WsClosed's text, "" for none
    } cases[] = {
        {"text echoed", Frame(1, "hello"), "\x81\x05hello", false, ""},
        {"binary echoed", Frame(2, "\x00\xff"s), "\x82\x02\x00\xff"s, false, ""},
        {"126-byte length", Frame(2, std::string(300, 'z')), "\x82\x7e\x01\x2c"s + std::string(300, 'z'), false, ""},
        {"ping answered with its payload", Frame(9, "abc"), "\x8a\x03" "abc", false, ""},
        {"ping between fragments",
         Frame(1, "he", false) + Frame(9, "p") + Frame(0, "l", false) + Frame(0, "lo"),
         "\x8a\x01p\x81\x05hello", false, ""},
        {"unsolicited pong ignored", Frame(10, "x") + Frame(1, "a"), "\x81\x01" "a", false, ""},
        {"close answered alike, then TCP closed", Frame(8, Close(1000, "ok")), "\x88\x04\x03\xe8ok", true, "1000 ok"},
        {"close without code answered without code", Frame(8, ""), "\x88\x00"s, true, "1005"},
        {"unmasked frame", Frame(1, "a", true, false), "\x88", true, "1002"},
        {"bad UTF-8", Frame(1, "\xc3\x28"), "\x88", true, "1007"},
        // Fails at the header: the bytes it announces are never awaited.
        {"message over the maximum", Frame(2, "", false) + Frame(0, std::string(kMaxMessage + 1, 'a')).substr(0, 14),
         "\x88", true, "1009"},
        {"server close, then the peer's", Frame(1, "close-me"), "\x88\x07\x0f\xa1" "asked", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        size_t before = app.Closes().size();
        int fd = Open("/ws", c.sent);
        EXPECT_EQ(c.expected, ReadBytes(fd, c.expected.size()));
        if (c.closes) {
            EXPECT_TRUE(nettest::WaitForEof(fd, 5000));
            ASSERT_TRUE(WaitFor([&] { return app.Closes().size() == before + 1; }, 5000));
            EXPECT_EQ(c.reported, app.Closes().back().substr(0, strlen(c.reported)));
        } else {
            EXPECT_FALSE(nettest::WaitForEof(fd, 50));
        }
    }
}

TEST_F(WebSocketServer, OurCloseEndsWithThePeersAnswerOrAfterTheWait) {
    Start();
    // Answered: the server closes TCP at once.
    int fd = Open("/ws", Frame(1, "close-me"));
    EXPECT_EQ("\x88\x07\x0f\xa1" "asked", ReadBytes(fd, 9));
    ASSERT_TRUE(nettest::WriteAll(fd, Frame(8, Close(4001)).data(), 8));
    EXPECT_TRUE(nettest::WaitForEof(fd, 5000));
    ASSERT_TRUE(WaitFor([&] { return app.Closes().size() == 1; }, 5000));
    EXPECT_EQ("4001", app.Closes()[0]);
    // Not answered: messages meanwhile are not the application's; the
    // connection goes WS_CLOSE_WAIT_MS later, not before.
    fd = Open("/ws", Frame(1, "close-me"));
    EXPECT_EQ("\x88\x07\x0f\xa1" "asked", ReadBytes(fd, 9));
    int messages = app.messages.load();
    ASSERT_TRUE(nettest::WriteAll(fd, Frame(1, "late").data(), 10));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Real time moves the counter too: the margins leave room for it.
    Advance(WS_CLOSE_WAIT_MS - 4000);
    EXPECT_FALSE(Closed(fd, 2 * WEB_SCAN_MS));
    EXPECT_EQ(messages, app.messages.load());
    Advance(4000);
    EXPECT_TRUE(Closed(fd, 3 * WEB_SCAN_MS));
    ASSERT_TRUE(WaitFor([&] { return app.Closes().size() == 2; }, 5000));
    EXPECT_EQ("1006", app.Closes()[1]);
}

// ---------------------------------------------------------------------------
// Bounds.

// A peer that sends and never reads: once the echoes waiting pass the
// answer bound its reading pauses (the application stops seeing its
// messages), and WEB_STALL_MS without progress closes it.
TEST_F(WebSocketServer, APeerThatDoesNotReadIsHeldBackThenClosed) {
    Start();
    int fd = Open();
    nettest::SmallBuffers(fd);
    const int kMessages = 2000;  // 60 KiB each: far more than the bound and the kernel's buffers
    std::string one = Frame(2, std::string(60000, 'm'));
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < kMessages && !done; i++) {
            if (!nettest::WriteAll(fd, one.data(), one.size())) break;
        }
    });
    int before = -1;
    for (int i = 0; i < 50 && app.messages.load() != before; i++) {
        before = app.messages.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    int taken = app.messages.load();
    printf("[figure] WebSocket messages taken while the peer reads nothing: %d of %d (60 KB each)\n", taken,
           kMessages);
    EXPECT_LT(taken, kMessages / 4);
    EXPECT_EQ(0, app.refusedSends.load());  // held back before the send bound
    Advance(WEB_STALL_MS - 5000);
    EXPECT_FALSE(Closed(fd, 2 * WEB_SCAN_MS));
    Advance(5000);
    EXPECT_TRUE(Closed(fd, 3 * WEB_SCAN_MS));
    done = true;
    shutdown(fd, SHUT_RDWR);
    writer.join();
    ASSERT_TRUE(WaitFor([&] { return app.Closes().size() == 1; }, 5000));
    EXPECT_EQ("1006", app.Closes()[0]);
}

// Open WebSockets hold their place under the per-address cap until they end.
TEST_F(WebSocketServer, OpenWebSocketsCountAgainstThePerAddressCap) {
    server.SetMaxConnectionsPerAddress(2);
    Start();
    int a = Open();
    int b = Open();
    EXPECT_TRUE(nettest::WaitForEof(Client(), 5000));  // the third: closed at once
    ASSERT_TRUE(nettest::WriteAll(b, Frame(1, "x").data(), 7));
    EXPECT_EQ("\x81\x01x", ReadBytes(b, 3));
    shutdown(a, SHUT_RDWR);  // gone without a close handshake (closed with the others)
    ASSERT_TRUE(WaitFor([&] { return app.Closes().size() == 1; }, 5000));
    EXPECT_EQ("1006", app.Closes()[0]);
    Open();  // its place is free again
    EXPECT_EQ(3, app.opens.load());
}

TEST_F(WebSocketServer, AnUpgradeHeadThatNeverEndsTimesOut) {
    Start();
    int fd = Client();
    std::string head = Upgrade("/ws");
    ASSERT_TRUE(nettest::WriteAll(fd, head.data(), head.size() - 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Advance(WEB_HEADER_TIMEOUT_MS - 5000);
    EXPECT_FALSE(Closed(fd, 2 * WEB_SCAN_MS));
    Advance(5000);
    EXPECT_TRUE(Closed(fd, 3 * WEB_SCAN_MS));
    EXPECT_EQ(0, app.opens.load());
}

TEST_F(WebSocketServer, PingsGoOutEachPeriodAndASilentPeerIsClosed) {
    Start(false, 1, 10);
    int fd = Open();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(WaitReadable(fd, 2 * WEB_SCAN_MS));  // not before its period
    Advance(10000);
    EXPECT_EQ("\x89\x00"s, ReadBytes(fd, 2));
    ASSERT_TRUE(nettest::WriteAll(fd, Frame(10, "").data(), 6));  // its pong: alive
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    Advance(15000);
    EXPECT_EQ("\x89\x00"s, ReadBytes(fd, 2));
    EXPECT_FALSE(Closed(fd, 2 * WEB_SCAN_MS));
    Advance(5000);  // two periods since its pong
    EXPECT_TRUE(Closed(fd, 3 * WEB_SCAN_MS));
    ASSERT_TRUE(WaitFor([&] { return app.Closes().size() == 1; }, 5000));
    EXPECT_EQ("1006", app.Closes()[0]);
}

// ---------------------------------------------------------------------------
// Threads.

// With two loops, messages and closes from a thread of neither loop are
// handed to each connection's own loop and arrive in the order of the calls.
TEST_F(WebSocketServer, CallsFromAnotherThreadReachEachLoopsConnectionsInOrder) {
    Start(false, 2);
    const int kClients = 8;
    std::vector<int> clients;
    for (int i = 0; i < kClients; i++) clients.push_back(Open());
    ASSERT_TRUE(WaitFor([&] { return app.opens.load() == kClients; }, 5000));
    std::vector<HConnection> handles;
    {
        std::lock_guard<std::mutex> lock(app.mutex);
        handles = app.handles;
    }
    for (HConnection h : handles) {
        for (char k : std::string("012")) EXPECT_TRUE(server.SendWebSocket(h, &k, 1, k != '1'));
        server.CloseWebSocket(h, 4002, "from afar");
    }
    for (int fd : clients) {
        EXPECT_EQ("\x81\x01" "0\x82\x01" "1\x81\x01" "2\x88\x0b\x0f\xa2" "from afar", ReadBytes(fd, 22));
        ASSERT_TRUE(nettest::WriteAll(fd, Frame(8, Close(4002)).data(), 8));
        EXPECT_TRUE(nettest::WaitForEof(fd, 5000));
    }
    ASSERT_TRUE(WaitFor([&] { return app.Closes().size() == size_t(kClients); }, 5000));
    for (const std::string& close : app.Closes()) EXPECT_EQ("4002", close);
    // Gone: nothing is sent, and the loops are not asked.
    EXPECT_TRUE(WaitFor([&] { return server.GetWebSocketCount() == 0; }, 5000));
    EXPECT_FALSE(server.SendWebSocket(handles[0], "x", 1, true));
}
