// The WebSocket client against servers we did not write (python3
// websockets and node ws, one process each for the suite, plain and TLS),
// and against a scripted server for the handshakes and frames they never
// send, with the client's own frames checked byte by byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/src/network/webclient_ws.h"
#include "common/src/osutils.h"
#include "tests/support/wspeer.h"

namespace {

struct Got_t {
    bool text;
    std::string bytes;
};

class CInbox : public IWebSocketClientCallback {
public:
    void WsMessage(bool text, const CBuffer& message) override {
        messages.push_back({text, std::string(static_cast<const char*>(message.Data()), message.Length())});
    }
    void WsPong(const CBuffer& payload) override {
        pongs.push_back(std::string(static_cast<const char*>(payload.Data()), payload.Length()));
    }
    void WsClosed(int code, const CString& reason) override {
        closes++;
        closeCode = code;
        closeReason = reason.Length() > 0 ? reason.Ptr() : "";
    }
    std::vector<Got_t> messages;
    std::vector<std::string> pongs;
    int closes = 0, closeCode = 0;
    std::string closeReason;
};

class WebSocketClient : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        s_pPeers[0] = new CWsPeer("python");
        s_pPeers[1] = new CWsPeer("node");
    }
    static void TearDownTestSuite() {
        for (CWsPeer*& pPeer : s_pPeers) delete pPeer;
    }
    void SetUp() override {
        for (CWsPeer* pPeer : s_pPeers) ASSERT_TRUE(pPeer->Ready()) << "peer did not start: " << pPeer->Output();
        client.SetCAFile(TestCert("ca.pem").c_str());
    }
    // The URL of path on peer i (0 python, 1 node), ws:// or wss://.
    static std::string Url(int i, bool tls, const std::string& path) {
        int port = s_pPeers[i]->Port(tls ? "tls" : "plain");
        return (tls ? "wss://localhost:" : "ws://127.0.0.1:") + std::to_string(port) + path;
    }
    // Waits (10 s at most) until count messages have arrived or the
    // connection ended.
    bool Await(size_t count) {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (inbox.messages.size() < count && std::chrono::steady_clock::now() < deadline) {
            if (!client.Wait(100)) break;
        }
        return inbox.messages.size() >= count;
    }

    static CWsPeer* s_pPeers[2];
    CInbox inbox;
    CWebSocketClient client{&inbox};
};

CWsPeer* WebSocketClient::s_pPeers[2] = {nullptr, nullptr};

const char* const kPeerNames[] = {"python", "node"};

}  // namespace

TEST_F(WebSocketClient, EchoesTextAndBinaryExactlyOverWsAndWss) {
    std::string bytes;
    for (int i = 0; i < 256; i++) bytes += static_cast<char>(i);
    const Got_t cases[] = {
        {true, "hello"},
        {true, "gr\xC3\xBC\xC3\x9F" "e \xE2\x9C\x93"},
        {true, ""},
        {false, bytes},
        {false, std::string(125, 'a')},     // the longest 7-bit length
        {false, std::string(126, 'b')},     // the shortest 16-bit length
        {false, std::string(70000, 'c')},   // a 64-bit length
    };
    for (int peer = 0; peer < 2; peer++) {
        for (bool tls : {false, true}) {
            SCOPED_TRACE(std::string(kPeerNames[peer]) + (tls ? " wss" : " ws"));
            inbox = CInbox();
            ASSERT_TRUE(client.Open(Url(peer, tls, "/echo").c_str())) << client.GetLastError().Ptr();
            for (const Got_t& c : cases) {
                ASSERT_TRUE(c.text ? client.SendText(c.bytes.data(), static_cast<int>(c.bytes.size()))
                                   : client.SendBinary(c.bytes.data(), static_cast<int>(c.bytes.size())));
            }
            ASSERT_TRUE(Await(std::size(cases)));
            for (size_t i = 0; i < std::size(cases); i++) {
                EXPECT_EQ(cases[i].text, inbox.messages[i].text) << i;
                EXPECT_TRUE(cases[i].bytes == inbox.messages[i].bytes) << i;
            }
            ASSERT_TRUE(client.Ping("p", 1));
            for (int i = 0; i < 50 && inbox.pongs.empty(); i++) client.Wait(100);
            EXPECT_EQ(std::vector<std::string>{"p"}, inbox.pongs);
            client.Close();
            EXPECT_EQ(1, inbox.closes);
            EXPECT_EQ(WS_CLOSE_NORMAL, inbox.closeCode);
            EXPECT_FALSE(client.IsOpen());
            EXPECT_FALSE(client.SendText("late"));
        }
    }
}

// node sends each message back in three fragments with a ping before the
// second and the third; python's /packets waits for our pong before it sends
// its fragmented message.
TEST_F(WebSocketClient, FragmentsWithPingsBetweenArriveWholeAndPingsAreAnswered) {
    ASSERT_TRUE(client.Open(Url(1, false, "/fragments").c_str())) << client.GetLastError().Ptr();
    std::string binary(3000, 'z');
    binary[1500] = 0;
    ASSERT_TRUE(client.SendText("abcdefghij"));
    ASSERT_TRUE(client.SendBinary(binary.data(), static_cast<int>(binary.size())));
    ASSERT_TRUE(Await(2));
    EXPECT_EQ("abcdefghij", inbox.messages[0].bytes);
    EXPECT_TRUE(inbox.messages[0].text);
    EXPECT_TRUE(binary == inbox.messages[1].bytes);
    EXPECT_FALSE(inbox.messages[1].text);
    client.Close();

    inbox = CInbox();
    ASSERT_TRUE(client.Open(Url(0, false, "/packets").c_str())) << client.GetLastError().Ptr();
    ASSERT_TRUE(client.SendText("go"));
    ASSERT_TRUE(Await(3));
    EXPECT_EQ(17u, inbox.messages[1].bytes.size());  // one packet, "three", over three fragments
    EXPECT_EQ("text is not a packet", inbox.messages[2].bytes);
}

TEST_F(WebSocketClient, CloseCodesTravelBothWays) {
    const int codes[] = {1000, 1001, 1008, 3000, 4999};
    for (int peer = 0; peer < 2; peer++) {
        for (int code : codes) {
            SCOPED_TRACE(std::string(kPeerNames[peer]) + " " + std::to_string(code));
            // Ours: the peer answers with the same code.
            inbox = CInbox();
            ASSERT_TRUE(client.Open(Url(peer, false, "/echo").c_str())) << client.GetLastError().Ptr();
            client.Close(code, "done");
            EXPECT_EQ(code, inbox.closeCode);
            EXPECT_EQ(code, client.GetCloseCode());
            // Theirs: reported with its reason, answered, and the end follows.
            inbox = CInbox();
            ASSERT_TRUE(client.Open(Url(peer, false, "/close/" + std::to_string(code)).c_str())) << client.GetLastError().Ptr();
            ASSERT_TRUE(client.SendText("x"));
            for (int i = 0; i < 100 && client.IsOpen(); i++) client.Wait(100);
            EXPECT_FALSE(client.IsOpen());
            EXPECT_EQ(1, inbox.closes);
            EXPECT_EQ(code, inbox.closeCode);
            EXPECT_EQ("bye", inbox.closeReason);
        }
    }
}

TEST_F(WebSocketClient, RefusalsAndBrokenAnswersFailWithTheirReason) {
    for (int peer = 0; peer < 2; peer++) {
        EXPECT_FALSE(client.Open(Url(peer, false, "/refuse").c_str()));
        EXPECT_EQ(403, client.GetStatus());
        EXPECT_EQ("HTTP 403 Forbidden from 127.0.0.1:" + std::to_string(s_pPeers[peer]->Port("plain")),
                  client.GetLastError().Ptr());
    }
    const struct {
        std::function<std::string(const std::string&)> answer;
        const char* error;  // GetLastError begins so
    } cases[] = {
        {[](const std::string&) {
             return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
         },
         "wrong Sec-WebSocket-Accept from 127.0.0.1:"},
        {[](const std::string& r) { return AcceptAnswer(r, "Sec-WebSocket-Extensions: permessage-deflate\r\n"); },
         "unacceptable upgrade terms"},
        {[](const std::string& r) { return AcceptAnswer(r, "Sec-WebSocket-Protocol: chat\r\n"); },
         "unacceptable upgrade terms"},
        {[](const std::string&) { return std::string("HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nno"); },
         "HTTP 200 OK from"},
        {[](const std::string&) { return std::string("SSH-2.0-OpenSSH\r\n\r\n"); }, "unreadable HTTP answer from"},
        {[](const std::string&) { return "HTTP/1.1 101 Switching Protocols\r\nX: " + std::string(20000, 'a'); },
         "unreadable HTTP answer from"},
        {[](const std::string&) { return std::string(); }, "127.0.0.1:"},  // closed without an answer
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        CScriptedWsServer server(c.answer);
        EXPECT_FALSE(client.Open(("ws://127.0.0.1:" + std::to_string(server.port) + "/x").c_str()));
        EXPECT_EQ(0u, std::string(client.GetLastError().Ptr()).find(c.error)) << client.GetLastError().Ptr();
        EXPECT_FALSE(client.IsOpen());
    }
    const char* const urls[] = {"http://127.0.0.1/", "ws://[::1/", "ws://127.0.0.1:0/", "ws:///x",
                                "ws://127.0.0.1/a b"};
    for (const char* url : urls) EXPECT_FALSE(client.Open(url)) << url;
    EXPECT_FALSE(client.Open(("ws://127.0.0.1:" + std::to_string(nettest::ClosedPort())).c_str()));
    EXPECT_EQ(0u, std::string(client.GetLastError().Ptr()).find("connection to 127.0.0.1:"));
    // wss with the system's store: the test authority is unknown there.
    client.SetCAFile("");
    EXPECT_FALSE(client.Open(Url(0, true, "/echo").c_str()));
    EXPECT_NE(std::string::npos, std::string(client.GetLastError().Ptr()).find("certificate"));
}

// The request as sent, frames written right behind the 101 in the same
// segment, and what the client sends back, byte by byte.
TEST_F(WebSocketClient, RequestAndFramesOnTheWire) {
    CScriptedWsServer server([](const std::string& r) {
        return AcceptAnswer(r) + ServerFrame(WS_OP_TEXT, "ear", false) + ServerFrame(WS_OP_PING, "hi") +
               ServerFrame(WS_OP_CONTINUATION, "ly") + ServerFrame(WS_OP_CLOSE, std::string("\x0F\xA0", 2));
    });
    client.SetProtocols("chat, superchat");
    client.SetOrigin("https://game.example");
    ASSERT_TRUE(client.Open(("ws://127.0.0.1:" + std::to_string(server.port) + "/play?room=1").c_str())) << client.GetLastError().Ptr();
    for (int i = 0; i < 100 && client.IsOpen(); i++) client.Wait(100);
    server.Join();
    ASSERT_EQ(1u, inbox.messages.size());
    EXPECT_EQ("early", inbox.messages[0].bytes);
    EXPECT_EQ(4000, inbox.closeCode);
    EXPECT_EQ(0u, server.request.find("GET /play?room=1 HTTP/1.1\r\n"));
    for (const char* field : {"Host: 127.0.0.1:", "Upgrade: websocket\r\n", "Sec-WebSocket-Version: 13\r\n",
                              "Origin: https://game.example\r\n", "Sec-WebSocket-Protocol: chat, superchat\r\n"}) {
        EXPECT_NE(std::string::npos, server.request.find(field)) << field;
    }
    // A pong with the ping's payload, then the close answered with its code.
    std::vector<WsFrame_t> frames = DecodeFrames(server.received);
    ASSERT_EQ(2u, frames.size());
    EXPECT_EQ(WS_OP_PONG, frames[0].opcode);
    EXPECT_EQ("hi", frames[0].payload);
    EXPECT_EQ(WS_OP_CLOSE, frames[1].opcode);
    EXPECT_EQ(4000, CloseCodeOf(frames[1].payload));
    for (const WsFrame_t& f : frames) EXPECT_TRUE(f.masked && f.fin);
}

// What the server sends wrong closes the connection with the right code,
// and a message past the bound never gets stored.
TEST_F(WebSocketClient, ViolationsCloseWithTheirCode) {
    const struct {
        std::string frames;
        int code;
    } cases[] = {
        {ServerFrame(WS_OP_TEXT, "\xFF"), WS_CLOSE_BAD_DATA},
        {ServerFrame(WS_OP_BINARY, std::string(2000, 'x')), WS_CLOSE_TOO_BIG},
        {ServerFrame(WS_OP_CONTINUATION, "x"), WS_CLOSE_PROTOCOL},
        {std::string("\x82\x81\x01\x02\x03\x04x", 7), WS_CLOSE_PROTOCOL},  // masked by the server
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.code);
        inbox = CInbox();
        CScriptedWsServer server([&c](const std::string& r) { return AcceptAnswer(r) + c.frames; });
        client.SetMaxMessage(1000);
        ASSERT_TRUE(client.Open(("ws://127.0.0.1:" + std::to_string(server.port)).c_str())) << client.GetLastError().Ptr();
        for (int i = 0; i < 100 && client.IsOpen(); i++) client.Wait(100);
        server.Join();
        EXPECT_TRUE(inbox.messages.empty());
        EXPECT_EQ(c.code, inbox.closeCode);
        std::vector<WsFrame_t> frames = DecodeFrames(server.received);
        ASSERT_EQ(1u, frames.size());
        EXPECT_EQ(WS_OP_CLOSE, frames[0].opcode);
        EXPECT_EQ(c.code, CloseCodeOf(frames[0].payload));
    }
}

// A server that never answers our close: the connection is dropped after
// WS_CLOSE_WAIT_MS of virtual time, reported as ended without a close.
TEST_F(WebSocketClient, CloseWaitIsBounded) {
    CScriptedWsServer server([](const std::string& r) { return AcceptAnswer(r); }, false);
    ASSERT_TRUE(client.Open(("ws://127.0.0.1:" + std::to_string(server.port)).c_str())) << client.GetLastError().Ptr();
    std::atomic<bool> done{false};
    std::thread clock([&done] {
        for (int i = 0; i < 400 && !done; i++) {
            OS_Sleep(20);
            OS_TestAdvanceTickCount(WS_CLOSE_WAIT_MS / 10);
        }
    });
    auto start = std::chrono::steady_clock::now();
    client.Close(WS_CLOSE_GOING_AWAY);
    done = true;
    clock.join();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_EQ(WS_CLOSE_ABNORMAL, inbox.closeCode);
    server.Join();
    std::vector<WsFrame_t> frames = DecodeFrames(server.received);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(WS_CLOSE_GOING_AWAY, CloseCodeOf(frames[0].payload));
}

// An owner that does not take its messages stops the reading: the flood
// waits in the kernel, and none of it is lost or reordered.
TEST_F(WebSocketClient, UntakenMessagesPauseTheReading) {
    const int kCount = 4000;
    std::string flood;
    for (int i = 0; i < kCount; i++) flood += ServerFrame(WS_OP_BINARY, std::string(1000, static_cast<char>(i)));
    CScriptedWsServer server([&flood](const std::string& r) { return AcceptAnswer(r) + flood; });
    client.SetMaxMessage(1000);
    ASSERT_TRUE(client.Open(("ws://127.0.0.1:" + std::to_string(server.port)).c_str())) << client.GetLastError().Ptr();
    OS_Sleep(300);
    EXPECT_FALSE(TcpQueuesEmpty(server.port));
    ASSERT_TRUE(Await(kCount));
    for (int i = 0; i < kCount; i++) ASSERT_EQ(std::string(1000, static_cast<char>(i)), inbox.messages[i].bytes) << i;
    client.Close();
}
