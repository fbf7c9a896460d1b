// The relay client over WebSocket against the relay in this process (ws and
// wss, beside a native client), against python3 websockets for the relay's
// ways of carrying packets, and against a scripted server for the upgrade's
// failures and the frames on the wire.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "common/src/iniparser.h"
#include "lobby/common/relayclient.h"
#include "lobby/server/proxyserver.h"
#include "tests/support/wspeer.h"

namespace {

// Copies exactly Length() bytes from Data(), so packets compare byte for byte, zero bytes
// included.
std::string Bytes(const CBuffer& b) { return std::string(static_cast<const char*>(b.Data()), b.Length()); }

// {12 + payload, uid, type} and the payload, as the relay frames packets.
std::string Packet(int uid, int type, const std::string& payload) {
    // The 12 added to the payload size is the header's own three ints. For example, Packet(7, 3,
    // "one") starts with 15, 7 and 3 in host byte order, followed by "one".
    int header[3] = {12 + static_cast<int>(payload.size()), uid, type};
    return std::string(reinterpret_cast<const char*>(header), sizeof header) + payload;
}

class RelayClientWs : public ::testing::Test {
protected:
    // One peer serves every test of the fixture: it is created before the first test and deleted
    // after the last. No test may depend on what another left in it.
    static void SetUpTestSuite() { s_pPeer = new CWsPeer("python"); }
    static void TearDownTestSuite() { delete s_pPeer; }
    // If the peer never started, each test fails here with the peer's output instead of waiting
    // out a connect timeout.
    void SetUp() override { ASSERT_TRUE(s_pPeer->Ready()) << "peer did not start: " << s_pPeer->Output(); }
    bool Connect(const std::string& path, bool tls = false) {
        return client.ConnectWebSocket(tls ? "localhost" : "127.0.0.1", s_pPeer->Port(tls ? "tls" : "plain"),
                                       path.c_str(), tls, TestCert("ca.pem").c_str(), 5000, &error);
    }

    static CWsPeer* s_pPeer;
    CRelayClient client;
    std::string error;
};

CWsPeer* RelayClientWs::s_pPeer = nullptr;

}  // namespace

TEST_F(RelayClientWs, PacketsMakeTheRoundTripOverWsAndWss) {
    // One client makes both passes. Closing it at the end of the ws pass is what lets the wss pass
    // connect again.
    for (bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        ASSERT_TRUE(Connect("/echo", tls)) << error;
        EXPECT_TRUE(client.IsWebSocket());
        EXPECT_EQ(tls, client.IsTLS());
        CBuffer packet;
        // With the 12-byte header these sizes make messages of 12, 13, 125, 126 and 70012 bytes.
        // 125 is the largest 7-bit WebSocket length, 126 needs the 16-bit form, and 70012 is over
        // 65535, so it needs the 64-bit form.
        for (int size : {0, 1, 113, 114, 70000}) {
            std::string payload(static_cast<size_t>(size), static_cast<char>('a' + size % 26));
            // The uid is set to the size, so each echoed header shows which send it answers.
            ASSERT_TRUE(client.SendPacket(size, PH_TYPE_DATA, payload.data(), size));
            ASSERT_TRUE(client.ReadPacket(packet, 5000)) << size;
            // With == inside EXPECT_TRUE, a mismatch prints only the size, not two 70000-byte
            // strings.
            EXPECT_TRUE(Packet(size, PH_TYPE_DATA, payload) == Bytes(packet)) << size;
        }
        client.Close();
        EXPECT_FALSE(client.IsOpen());
    }
}

// Two packets in one message, a ping (the third packet comes only after our
// pong), one packet over three fragments, then a text message, which ends it.
TEST_F(RelayClientWs, PacketsAreCutFromMessagesAsTheyCome) {
    ASSERT_TRUE(Connect("/packets")) << error;
    // This send starts the "/packets" script, and every packet it returns carries uid 7 and type
    // 3.
    ASSERT_TRUE(client.SendPacket(0, PH_TYPE_ECHO, "go", 2));
    CBuffer packet;
    for (const char* payload : {"one", "two", "three"}) {
        ASSERT_TRUE(client.ReadPacket(packet, 5000)) << payload;
        EXPECT_EQ(Packet(7, 3, payload), Bytes(packet));
    }
    // The text message ends the stream: the read fails, WS_CLOSE_UNSUPPORTED is recorded, and
    // later sends fail.
    EXPECT_FALSE(client.ReadPacket(packet, 5000));
    EXPECT_EQ(WS_CLOSE_UNSUPPORTED, client.GetWsCloseCode());
    EXPECT_FALSE(client.SendPacket(0, PH_TYPE_ECHO, "late", 4));
}

TEST_F(RelayClientWs, TheRelaysCloseEndsReadsAndIsAnswered) {
    // 1000 and 1001 are standard close codes and 4001 is from the private 4000–4999 range. Each
    // must come back unchanged from GetWsCloseCode.
    for (int code : {1000, 1001, 4001}) {
        ASSERT_TRUE(Connect("/close/" + std::to_string(code))) << error;
        ASSERT_TRUE(client.SendPacket(0, PH_TYPE_ECHO, "x", 1));
        auto start = std::chrono::steady_clock::now();
        CBuffer packet;
        EXPECT_FALSE(client.ReadPacket(packet, 5000));
        // Staying under 3 s of a 5000 ms read shows the close ended the read, not the timeout.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
        EXPECT_EQ(code, client.GetWsCloseCode());
        // After the relay's close, the closing handshake must also finish within 5000 ms.
        EXPECT_TRUE(client.WaitClosed(5000));
    }
}

TEST_F(RelayClientWs, RefusedUpgradesFailWithTheirReason) {
    EXPECT_FALSE(Connect("/refuse"));
    EXPECT_EQ("the relay refused the WebSocket upgrade: HTTP 403 Forbidden", error);
    EXPECT_FALSE(client.IsOpen());
    EXPECT_FALSE(Connect("no-slash"));
    EXPECT_EQ("unusable WebSocket path \"no-slash\"", error);
    // With no CA file, the peer's certificate cannot be verified. find() == 0 requires the error
    // to begin with that text and lets detail follow.
    EXPECT_FALSE(client.ConnectWebSocket("localhost", s_pPeer->Port("tls"), "/echo", true, nullptr, 5000, &error));
    EXPECT_EQ(0u, error.find("certificate verify failed")) << error;

    // Each case scripts the server's whole reply to the upgrade request r, and the connect must
    // fail with exactly the given message.
    const struct {
        std::function<std::string(const std::string&)> answer;
        std::string error;
    } cases[] = {
        {[](const std::string& r) {
             // Four characters after the first "Accept: " become "AAAA". The reply stays well
             // formed, but its accept value no longer matches the request's key.
             std::string a = AcceptAnswer(r);
             return a.replace(a.find("Accept: ") + 8, 4, "AAAA");
         },
         "the relay refused the WebSocket upgrade: wrong Sec-WebSocket-Accept"},
        {[](const std::string&) { return "HTTP/1.1 101 OK\r\nX: " + std::string(20000, 'a'); },
         "the answer to the WebSocket upgrade has a head over 16384 bytes"},
        {[](const std::string&) { return std::string("\x10\x00\x00\x00", 4); },
         "the relay closed the connection during the WebSocket upgrade"},
        {[](const std::string&) { return std::string("RELAY\r\n\r\n"); },
         "the answer to the WebSocket upgrade is not HTTP"},
    };
    for (const auto& c : cases) {
        // A fresh server per case, so each connect reads only its own scripted reply.
        CScriptedWsServer server(c.answer);
        EXPECT_FALSE(client.ConnectWebSocket("127.0.0.1", server.port, "/", false, nullptr, 5000, &error));
        EXPECT_EQ(c.error, error);
    }
}

// The request, the frames behind the 101 in its segment, and our frames:
// one masked binary message per send, the pong, and Close's 1000.
TEST_F(RelayClientWs, RequestAndFramesOnTheWire) {
    // The two packets are 14 + 12 bytes, so substr(0, 9) splits the message inside the first
    // packet's 12-byte header. A ping sits between the two fragments.
    std::string two = Packet(1, 2, "ab") + Packet(3, 4, "");
    CScriptedWsServer server([&two](const std::string& r) {
        // All three frames are written together with the 101. The client must keep the bytes it
        // read past the end of the HTTP head and reassemble the fragments around the ping.
        return AcceptAnswer(r) + ServerFrame(WS_OP_BINARY, two.substr(0, 9), false) + ServerFrame(WS_OP_PING, "p") +
               ServerFrame(WS_OP_CONTINUATION, two.substr(9));
    });
    ASSERT_TRUE(client.ConnectWebSocket("127.0.0.1", server.port, "/relay", false, nullptr, 5000, &error)) << error;
    ASSERT_TRUE(client.SendPacket(9, PH_TYPE_ECHO, "hey", 3));
    CBuffer packet;
    for (const std::string& expected : {Packet(1, 2, "ab"), Packet(3, 4, "")}) {
        ASSERT_TRUE(client.ReadPacket(packet, 5000));
        EXPECT_EQ(expected, Bytes(packet));
    }
    // Nothing is left to read, so the read fails after 100 ms, but the pong is sent during that
    // wait.
    EXPECT_FALSE(client.ReadPacket(packet, 100));  // the pong leaves while it waits
    client.Close();
    // Joining after Close makes server.received hold everything the client wrote, including the
    // close frame.
    server.Join();
    EXPECT_EQ(0u, server.request.find("GET /relay HTTP/1.1\r\n"));
    EXPECT_NE(std::string::npos, server.request.find("Host: 127.0.0.1:" + std::to_string(server.port) + "\r\n"));
    std::vector<WsFrame_t> frames = DecodeFrames(server.received);
    // Exactly three frames: the 3-byte send was not split, and nothing else was written.
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(WS_OP_BINARY, frames[0].opcode);
    EXPECT_EQ(Packet(9, PH_TYPE_ECHO, "hey"), frames[0].payload);
    EXPECT_EQ(WS_OP_PONG, frames[1].opcode);
    EXPECT_EQ("p", frames[1].payload);
    EXPECT_EQ(WS_OP_CLOSE, frames[2].opcode);
    EXPECT_EQ(WS_CLOSE_NORMAL, CloseCodeOf(frames[2].payload));
    // Client-to-server frames must be masked under RFC 6455, and none of ours is fragmented.
    for (const WsFrame_t& f : frames) EXPECT_TRUE(f.masked && f.fin);
}

// Two WebSocket clients (ws and wss) and a native one register with the relay
// and send each other packets: ids rewritten, bytes unchanged.
TEST(RelayClientWsRelay, RegistersAndRelaysBesideNativeClients) {
    // The relay's TLSCert and TLSKey point at copies of the test certificate and key in a
    // temporary directory.
    CTempDir dir;
    WriteFile(dir / "relay.pem", ReadFile(TestCert("server.pem")));
    WriteFile(dir / "relay.key", ReadFile(TestCert("server.key")));
    // g_INI is global, so it is emptied before and after to keep these keys away from other tests.
    g_INI.RemoveAll();
    // Port and TLSPort of "0" leave the choice to the system; the ports are read back with GetPort
    // and GetTLSPort.
    g_INI["ProxyServer"]["Port"] = "0";
    g_INI["ProxyServer"]["Address"] = "127.0.0.1";
    g_INI["ProxyServer"]["WebSocket"] = "1";
    g_INI["ProxyServer"]["TLSPort"] = "0";
    g_INI["ProxyServer"]["TLSCert"] = (dir / "relay.pem").c_str();
    g_INI["ProxyServer"]["TLSKey"] = (dir / "relay.key").c_str();
    CProxyServer relay(nullptr);
    ASSERT_TRUE(relay.Start());
    CRelayClient clients[3];
    std::string error;
    ASSERT_TRUE(clients[0].ConnectWebSocket("127.0.0.1", relay.GetPort(), "/", false, nullptr, 5000, &error)) << error;
    ASSERT_TRUE(clients[1].ConnectWebSocket("localhost", relay.GetTLSPort(), "/", true, TestCert("ca.pem").c_str(), 5000,
                                            &error))
        << error;
    // The native client connects to the same plain port as the first WebSocket client, so that one
    // port serves both kinds.
    ASSERT_TRUE(clients[2].Connect("127.0.0.1", relay.GetPort(), 5000));
    int uids[3];
    // Register returns the relay's id for the client, and 0 fails the registration.
    for (int i = 0; i < 3; i++) ASSERT_NE(0, uids[i] = clients[i].Register(5000)) << i;
    CBuffer packet;
    // The packets go around a ring: ws to wss, wss to native, native to ws. Payloads are 100, 200
    // and 300 bytes of 'a', 'b' and 'c'.
    for (int from = 0; from < 3; from++) {
        int to = (from + 1) % 3;
        std::string payload(100 * (from + 1), static_cast<char>('a' + from));
        ASSERT_TRUE(clients[from].SendPacket(uids[to], PH_TYPE_DATA, payload.data(), static_cast<int>(payload.size())));
        ASSERT_TRUE(clients[to].ReadPacket(packet, 5000)) << from;
        // The receiver sees the sender's uid where the destination's was sent, with the payload
        // unchanged.
        EXPECT_EQ(Packet(uids[from], PH_TYPE_DATA, payload), Bytes(packet)) << from;
    }
    for (CRelayClient& client : clients) client.Close();
    g_INI.RemoveAll();
}
