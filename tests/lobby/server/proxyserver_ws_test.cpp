// The relay over WebSocket in process, over real loopback sockets: ws and
// wss clients relay with tcp and tls ones, a packet per binary message, the
// handshake's refusals and the frames' violations with their codes and
// figures, flow control, time-outs on virtual time, the drain, pings, and a
// scoped client moving to its match's shard with the bytes after its login.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "common/src/cbase.h"
#include "common/src/iniparser.h"
#include "lobby/common/relayclient.h"
#include "lobby/server/proxyserver.h"
#include "lobby/server/proxyws.h"
#include "tests/lobby/server/relaywspeer.h"
#include "tests/support/relayharness.h"
#include "tests/support/process.h"
#include "tests/support/relaypackets.h"
#include "tests/support/tempdir.h"
#include "tests/support/tlscerts.h"
#include "tests/support/waitfor.h"

namespace {

// Bound for every blocking peer call and WaitFor below.
const int kWait = 5000;
typedef CRelayWsPeer::Event_t Event_t;

// Register and Auth build the two 16-byte login packets: register with uid 0, and a login of uid
// with its key after the 12-byte header.
std::string Register() { return RelayPacket(16, 0, PH_TYPE_REGISTER); }
std::string Auth(int uid, int key) {
    ProxyAuth_t auth = {{16, uid, PH_TYPE_AUTH}, key};
    return std::string(reinterpret_cast<const char*>(&auth), sizeof auth);
}

class RelayWs : public ::testing::Test {
protected:
    // Every fixture test enables WebSocket on the plain port, bound to loopback on a port the
    // system picks.
    void SetUp() override {
        g_INI.RemoveAll();
        g_INI["ProxyServer"]["Port"] = "0";
        g_INI["ProxyServer"]["Address"] = "127.0.0.1";
        g_INI["ProxyServer"]["WebSocket"] = "1";
    }
    void TearDown() override {
        // The relay is destroyed before the configuration is cleared.
        m_pRelay.reset();
        g_INI.RemoveAll();
    }
    void ConfigureTLS() {
        WriteFile(m_Dir / "relay.pem", ReadFile(TestCert("server.pem")));
        WriteFile(m_Dir / "relay.key", ReadFile(TestCert("server.key")));
        g_INI["ProxyServer"]["TLSPort"] = "0";
        g_INI["ProxyServer"]["TLSCert"] = (m_Dir / "relay.pem").c_str();
        g_INI["ProxyServer"]["TLSKey"] = (m_Dir / "relay.key").c_str();
    }
    // Builds a relay with no lobby host and the given thread count; EXPECT rather than ASSERT lets
    // the helper return the reference either way.
    CProxyServer& Start(int threads = 1) {
        m_pRelay.reset(new CProxyServer(nullptr));
        m_pRelay->SetThreads(threads);
        EXPECT_TRUE(m_pRelay->Start());
        return *m_pRelay;
    }
    RelayStats_t& Stats() { return m_pRelay->GetStats(); }
    // Figure readers: handshakes by result, condemns by cause, and closes by the slot
    // RelayWsCloseSlot gives a code, where an application's code such as 4000 shares the slot for
    // other codes.
    uint64_t Handshakes(int result) { return Stats().wsHandshakes[result].load(); }
    uint64_t Condemned(int cause) { return Stats().condemned[cause].load(); }
    uint64_t Closes(int code) { return Stats().wsCloses[RelayWsCloseSlot(code)].load(); }
    // A WebSocket client upgraded and registered: its id (0 on failure).
    int RegisterWs(CRelayWsPeer& peer) {
        Event_t reply;
        // Success needs one binary message of exactly 16 bytes, the register reply, whose uid
        // field is the new id.
        if (!peer.Send(Register()) || !peer.NextData(&reply) || reply.opcode != WS_OP_BINARY ||
            reply.data.size() != 16) {
            return 0;
        }
        return RelayHeaderOf(reply.data.data()).uid;
    }
    // The next message of peer: exactly packet, from uid.
    void ExpectPacket(CRelayWsPeer& peer, int fromUid, const std::string& packet) {
        Event_t got;
        ASSERT_TRUE(peer.NextData(&got));
        ASSERT_EQ(WS_OP_BINARY, got.opcode);
        ASSERT_EQ(packet.size(), got.data.size());
        EXPECT_EQ(fromUid, RelayHeaderOf(got.data.data()).uid);
        // Only bytes from offset 12 are compared; the header's uid is checked on its own against
        // the sender, since the relay replaced the destination there.
        EXPECT_EQ(packet.substr(12), got.data.substr(12));
    }
    // The same check for a relay client, which reads one packet into a CBuffer.
    void ExpectPacket(CRelayClient& client, int fromUid, const std::string& packet) {
        CBuffer got;
        ASSERT_TRUE(client.ReadPacket(got, kWait));
        ASSERT_EQ(static_cast<int>(packet.size()), got.Length());
        EXPECT_EQ(fromUid, RelayHeaderOf(got.Data()).uid);
        EXPECT_EQ(packet.substr(12), std::string(static_cast<const char*>(got.Data()) + 12, packet.size() - 12));
    }

    CTempDir m_Dir;
    std::unique_ptr<CProxyServer> m_pRelay;
};

}  // namespace

// The sniff on the core's own harness: a relay client's bytes, cut anywhere
// in their first four, reach the core exactly as without WebSocket; "GET "
// cut the same way is a handshake.
TEST(RelayWsSniff, RelayBytesCutAnywhereReachTheCoreAsTheyCame) {
    // The handshake and close figures go to stats, shared by every stream ws makes; each harness
    // relay keeps its own per-transport figures.
    ProxyWsConfig_t config;
    config.enabled = true;
    RelayStats_t stats;
    CProxyWs ws(&config, &stats);
    const std::string relayBytes = Register() + RelayPacket(20, 0, PH_TYPE_ECHO, 'q');
    const std::string handshake = CRelayWsPeer::Request();
    // first runs 1 to 5 and second 0 to 3, so the cut points cover every split within the first
    // four bytes and one just past them.
    for (size_t first = 1; first <= 5; first++) {
        for (size_t second = 0; second <= 3; second++) {
            SCOPED_TRACE(std::to_string(first) + "+" + std::to_string(second));
            // plain has no WebSocket layer; sniffed gets the same bytes through a stream of ws,
            // and the two must send identical replies.
            CHarnessRelay plain(nullptr, ProxyLimits_t()), sniffed(nullptr, ProxyLimits_t());
            HConnection h = CHarnessRelay::Handle(1);
            plain.ClientConnect(h);
            sniffed.ClientConnectStream(h, "", RELAY_TRANSPORT_TCP, ws.NewStream(false));
            for (CHarnessRelay* pRelay : {&plain, &sniffed}) {
                std::string bytes = relayBytes;
                // Pieces end at first, first+second and the end; a cut not past the previous one
                // is skipped, so second 0 gives two pieces. With first 2 and second 3 the calls
                // carry bytes 0-1, 2-4 and 5 to the end.
                size_t cuts[] = {first, first + second, bytes.size()};
                size_t at = 0;
                for (size_t cut : cuts) {
                    if (cut <= at) continue;
                    pRelay->ClientData(h, &bytes[at], static_cast<int>(cut - at));
                    at = cut;
                }
            }
            EXPECT_EQ(plain.SentTo(h), sniffed.SentTo(h));
            // 36 bytes: the 16-byte register reply and the 20-byte echo.
            EXPECT_EQ(36u, sniffed.SentTo(h).size());
            // The sniff still counts the connection as TCP.
            EXPECT_EQ(1u, sniffed.GetStats().connectionsByTransport[RELAY_TRANSPORT_TCP].load());
            // The same cuts of a handshake: one 101.
            CHarnessRelay upgraded(nullptr, ProxyLimits_t());
            upgraded.ClientConnectStream(h, "", RELAY_TRANSPORT_TCP, ws.NewStream(false));
            std::string head = handshake;
            // The upgrade request goes in the same three pieces; the middle one is skipped when
            // second is 0.
            upgraded.ClientData(h, &head[0], static_cast<int>(first));
            if (second) upgraded.ClientData(h, &head[first], static_cast<int>(second));
            upgraded.ClientData(h, &head[first + second], static_cast<int>(head.size() - first - second));
            EXPECT_EQ(0u, upgraded.SentTo(h).find("HTTP/1.1 101 "));
            EXPECT_EQ(1u, upgraded.GetStats().connectionsByTransport[RELAY_TRANSPORT_WS].load());
            // Only upgraded made a WebSocket handshake, and its disconnect without a close frame
            // counts in the no-close slot; 5 x 4 rounds give the 20 of each checked at the end.
            upgraded.ClientDisconnect(h, false, 0);
            plain.ClientDisconnect(h, false, 0);
            sniffed.ClientDisconnect(h, false, 0);
        }
    }
    EXPECT_EQ(20u, stats.wsHandshakes[RELAY_WS_OK].load());
    EXPECT_EQ(20u, stats.wsCloses[RELAY_WS_CLOSE_NONE].load()) << "ended without a close frame";
}

// The core's bounds end a WebSocket client with 1008 and the reason in a
// close frame, then a flushed close; WS_CLOSE_WAIT_MS later a peer that has
// not gone is cut off. On the harness: virtual time, every transport call seen.
TEST(RelayWsBounds, TimeOutsAndAuthFailuresSend1008WithTheReasonThenCutOffAfterTheWait) {
    ProxyWsConfig_t config;
    config.enabled = true;
    // With the ping interval at 0 the first byte the relay records after the wait is expected to
    // open the close frame.
    config.pingIntervalMs = 0;
    RelayStats_t stats;
    CProxyWs ws(&config, &stats);
    ProxyLimits_t limits;
    limits.loginTimeoutMs = 60000;
    limits.packetTimeoutMs = 30000;
    limits.idleTimeoutMs = 90000;
    // Each limit is one row's trigger; two failed logins reach maxAuthFailures with no wait at
    // all.
    limits.maxAuthFailures = 2;
    const std::string badAuth = Auth(12345, 1);
    // The packet time-out row registers and then sends 20 of a 40-byte packet's bytes in a first
    // fragment, leaving the packet waiting for its rest.
    const struct {
        const char* name;
        std::string after;   // the relay's bytes the client sends once upgraded
        bool fin;            // false: in a first fragment (a packet may wait for its rest only there)
        unsigned int advanceMs;
        int cause;
        const char* reason;
    } cases[] = {
        {"login time-out", "", true, 60000, RELAY_CONDEMN_LOGIN_TIMEOUT, "login timeout"},
        {"packet time-out", Register() + RelayPacket(40, 1).substr(0, 20), false, 30000,
         RELAY_CONDEMN_PACKET_TIMEOUT, "packet timeout"},
        {"idle time-out", Register(), true, 90000, RELAY_CONDEMN_IDLE_TIMEOUT, "idle timeout"},
        {"authentication failures", badAuth + badAuth, true, 0, RELAY_CONDEMN_AUTH_FAILURES,
         "too many failed authentications"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CHarnessRelay relay(nullptr, limits);
        HConnection h = CHarnessRelay::Handle(1);
        relay.ClientConnectStream(h, "", RELAY_TRANSPORT_TCP, ws.NewStream(false));
        CRelayWsPeer client;
        std::string head = CRelayWsPeer::Request();
        // The whole upgrade request in one call; Clear then drops the 101 so only later sends are
        // examined.
        relay.ClientData(h, &head[0], static_cast<int>(head.size()));
        relay.Clear();
        if (!c.after.empty()) {
            // A registration's reply is not looked at; a close at once is.
            std::string frame = client.Frame(WS_OP_BINARY, c.after, c.fin);
            relay.ClientData(h, &frame[0], static_cast<int>(frame.size()));
            // 0x88 is a final frame with the close opcode.
            if (relay.SentTo(h).compare(0, 1, "\x88") != 0) relay.Clear();
        }
        // Time moves in 1000 ms steps with a Tick each, to 2000 ms past the row's limit; the login
        // row runs 62 steps, to 62000 ms, and the auth row still runs two.
        for (unsigned int passed = 0; passed < c.advanceMs + 2000; passed += 1000) {
            OS_TestAdvanceTickCount(1000);
            relay.Tick();
        }
        std::string sent = relay.SentTo(h);
        ASSERT_GE(sent.size(), 4u);
        // A server frame is unmasked: byte 0 is 0x88, byte 1 the payload length, then the code in
        // two big-endian bytes and the reason; "login timeout" gives a 15-byte payload and a
        // 17-byte frame.
        EXPECT_EQ('\x88', sent[0]);
        EXPECT_EQ(static_cast<size_t>(static_cast<unsigned char>(sent[1])) + 2, sent.size());
        EXPECT_EQ(WS_CLOSE_POLICY, (static_cast<unsigned char>(sent[2]) << 8) | static_cast<unsigned char>(sent[3]));
        EXPECT_EQ(c.reason, sent.substr(4));
        EXPECT_TRUE(relay.WasClosed(h)) << "a flushed close";
        EXPECT_EQ(1u, relay.GetStats().condemned[c.cause].load());
        EXPECT_FALSE(relay.WasDropped(h)) << "the peer has its time to answer";
        // After WS_CLOSE_WAIT_MS more, the relay cuts off a peer that has not answered the close.
        OS_TestAdvanceTickCount(WS_CLOSE_WAIT_MS);
        relay.Tick();
        EXPECT_TRUE(relay.WasDropped(h)) << "then it is cut off";
        relay.ClientDisconnect(h, false, 0);
    }
    // One policy close per row, all counted in the shared stats.
    EXPECT_EQ(4u, stats.wsCloses[RelayWsCloseSlot(WS_CLOSE_POLICY)].load());
}

TEST_F(RelayWs, AllFourTransportsRelayToEachOtherWithIdsRewrittenOnePacketPerMessage) {
    ConfigureTLS();
    CProxyServer& relay = Start();
    ASSERT_GT(relay.GetTLSPort(), 0);
    CRelayClient tcp, tls;
    std::string error;
    ASSERT_TRUE(tcp.Connect("127.0.0.1", relay.GetPort(), kWait));
    ASSERT_TRUE(tls.ConnectTLS("127.0.0.1", relay.GetTLSPort(), kWait, TestCert("ca.pem").c_str(), &error)) << error;
    CRelayWsPeer ws, wss;
    ASSERT_TRUE(ws.Upgrade(relay.GetPort(), false));
    ASSERT_TRUE(wss.Upgrade(relay.GetTLSPort(), true));
    int tcpUid = tcp.Register(kWait), tlsUid = tls.Register(kWait), wsUid = RegisterWs(ws), wssUid = RegisterWs(wss);
    // An id is non-zero only if its registration got a reply.
    ASSERT_TRUE(tcpUid && tlsUid && wsUid && wssUid);
    // Each transport slot, tcp, tls, ws and wss, should count exactly one live connection.
    EXPECT_TRUE(WaitFor([&] {
        for (int t = 0; t < RELAY_TRANSPORTS; t++) {
            if (Stats().connectionsByTransport[t].load() != 1) return false;
        }
        return true;
    }, kWait));
    // Only ws and wss made WebSocket handshakes, so the OK figure is 2.
    EXPECT_EQ(4u, Handshakes(RELAY_WS_OK) + 2);  // the two relay clients never shook hands

    // ws to every other kind, and every kind to ws.
    std::string packet = RelayPacket(40, tcpUid, PH_TYPE_DATA, 'a');
    ASSERT_TRUE(ws.Send(packet));
    ExpectPacket(tcp, wsUid, packet);
    packet = RelayPacket(30, tlsUid, PH_TYPE_DATA, 'b');
    ASSERT_TRUE(ws.Send(packet));
    ExpectPacket(tls, wsUid, packet);
    packet = RelayPacket(20, wssUid, PH_TYPE_DATA, 'c');
    ASSERT_TRUE(ws.Send(packet));
    ExpectPacket(wss, wsUid, packet);
    packet = RelayPacket(25, wsUid, PH_TYPE_DATA, 'd');
    ASSERT_TRUE(tls.SendAll(packet.data(), static_cast<int>(packet.size())));
    ExpectPacket(ws, tlsUid, packet);

    // A run of three packets in one write leaves as three messages.
    std::string run = RelayPacket(12, wsUid) + RelayPacket(100, wsUid, PH_TYPE_DATA, 'e') + RelayPacket(13, wsUid);
    ASSERT_TRUE(tcp.SendAll(run.data(), static_cast<int>(run.size())));
    ExpectPacket(ws, tcpUid, RelayPacket(12, wsUid));
    ExpectPacket(ws, tcpUid, RelayPacket(100, wsUid, PH_TYPE_DATA, 'e'));
    ExpectPacket(ws, tcpUid, RelayPacket(13, wsUid));
    // Three packets in one inbound message reach three clients.
    ASSERT_TRUE(wss.Send(RelayPacket(14, tcpUid, PH_TYPE_DATA, 'f') + RelayPacket(15, wsUid, PH_TYPE_DATA, 'g') +
                         RelayPacket(16, tlsUid, PH_TYPE_DATA, 'h')));
    ExpectPacket(tcp, wssUid, RelayPacket(14, tcpUid, PH_TYPE_DATA, 'f'));
    ExpectPacket(ws, wssUid, RelayPacket(15, wsUid, PH_TYPE_DATA, 'g'));
    ExpectPacket(tls, wssUid, RelayPacket(16, tlsUid, PH_TYPE_DATA, 'h'));
    // One packet over fragments cut inside its header and its body, and a
    // large one whose frame header takes the 16-bit length.
    ASSERT_TRUE(ws.SendFragments(RelayPacket(64, wssUid, PH_TYPE_DATA, 'i'), {3, 7, 20}));
    ExpectPacket(wss, wsUid, RelayPacket(64, wssUid, PH_TYPE_DATA, 'i'));
    // A 70000-byte packet written on the plain port must arrive on wss as one message.
    ASSERT_TRUE(tcp.SendAll(RelayPacket(70000, wssUid, PH_TYPE_DATA, 'j').data(), 70000));
    ExpectPacket(wss, tcpUid, RelayPacket(70000, wssUid, PH_TYPE_DATA, 'j'));
    // An echo comes back as one message too.
    ASSERT_TRUE(ws.Send(RelayPacket(18, 0, PH_TYPE_ECHO)));
    // uid 0 comes back as sent.
    ExpectPacket(ws, 0, RelayPacket(18, 0, PH_TYPE_ECHO));
}

// Frames of one write are walked as one run, moved over their headers:
// small and large packets, a ping between them and a packet over the
// fragments of one message all arrive whole and in order, and the pong
// comes back; then the same bytes cut anywhere.
TEST_F(RelayWs, ManyFramesInOneWriteArriveWholeAndInOrder) {
    CProxyServer& relay = Start();
    CRelayWsPeer from, to;
    ASSERT_TRUE(from.Upgrade(relay.GetPort(), false) && to.Upgrade(relay.GetPort(), false));
    int fromUid = RegisterWs(from), toUid = RegisterWs(to);
    ASSERT_TRUE(fromUid && toUid);
    std::vector<std::string> packets;
    // Sizes span header-only 12, odd 13 and 25, both sides of 2048, and 70000; each packet's fill
    // letter follows its index.
    for (int size : {12, 40, 3000, 13, 70000, 25, 2049, 2048, 16})
        packets.push_back(RelayPacket(size, toUid, PH_TYPE_DATA, static_cast<char>('a' + packets.size())));
    std::string bytes;
    for (size_t i = 0; i < packets.size(); i++) {
        // The ping goes just before the fourth packet; its pong is read after all packets.
        if (i == 3) bytes += from.Frame(WS_OP_PING, "between");
        // The sixth packet, 25 bytes, goes as pieces of 5, 10 and 10 bytes; the cut at 5 lands
        // inside the uid field.
        if (i == 5) {
            // One packet over three frames of one message, cut in its header.
            bytes += from.Frame(WS_OP_BINARY, packets[i].substr(0, 5), false) +
                     from.Frame(WS_OP_CONTINUATION, packets[i].substr(5, 10), false) +
                     from.Frame(WS_OP_CONTINUATION, packets[i].substr(15));
            continue;
        }
        bytes += from.Frame(WS_OP_BINARY, packets[i]);
    }
    // The same bytes are sent three times: whole, in 7-byte pieces and in 1500-byte pieces; each
    // pass must deliver every packet to the receiver in order, then the pong to the sender.
    for (size_t cut : {bytes.size(), size_t(7), size_t(1500)}) {
        for (size_t at = 0; at < bytes.size(); at += cut) ASSERT_TRUE(from.SendRaw(bytes.substr(at, cut)));
        for (const std::string& packet : packets) ExpectPacket(to, fromUid, packet);
        Event_t pong;
        ASSERT_TRUE(from.Next(&pong));
        EXPECT_EQ(WS_OP_PONG, pong.opcode);
        EXPECT_EQ("between", pong.data);
    }
}

TEST_F(RelayWs, HandshakeRefusalsAnswerWithTheirStatusCountAndClose) {
    // Only /relay is served, and only the two listed origins are accepted.
    g_INI["ProxyServer"]["WSPath"] = "/relay";
    g_INI["ProxyServer"]["WSOrigins"] = "https://game.example.org http://localhost:8080";
    CProxyServer& relay = Start();
    std::string good = CRelayWsPeer::Request("/relay");
    // without drops one header line with its CRLF; with inserts a line before the blank line
    // ending the head; replace swaps the first match.
    auto without = [&](const std::string& field) {
        std::string head = good;
        size_t at = head.find(field);
        head.erase(at, head.find("\r\n", at) + 2 - at);
        return head;
    };
    auto with = [&](const std::string& line) { return good.substr(0, good.size() - 2) + line + "\r\n\r\n"; };
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string head = good;
        head.replace(head.find(from), from.size(), to);
        return head;
    };
    // An empty field is always found, so those rows check only the status.
    struct Case_t {
        const char* name;
        std::string head;
        int status;
        int result;
        const char* field;  // a field the answer must carry
    } cases[] = {
        {"another path", CRelayWsPeer::Request("/other"), 404, RELAY_WS_BAD_PATH, ""},
        {"a query on the path passes", CRelayWsPeer::Request("/relay?room=4"), 101, RELAY_WS_OK, "Sec-WebSocket-Accept"},
        {"an origin not listed", CRelayWsPeer::Request("/relay", "https://evil.example.org"), 403,
         RELAY_WS_BAD_ORIGIN, ""},
        {"an origin listed", CRelayWsPeer::Request("/relay", "http://localhost:8080"), 101, RELAY_WS_OK, ""},
        {"a plain GET", "GET /relay HTTP/1.1\r\nHost: x\r\n\r\n", 426, RELAY_WS_BAD_REQUEST, "Upgrade: websocket"},
        {"no version", without("Sec-WebSocket-Version"), 426, RELAY_WS_BAD_VERSION, "Sec-WebSocket-Version: 13"},
        {"version 8", replace("Sec-WebSocket-Version: 13", "Sec-WebSocket-Version: 8"), 426, RELAY_WS_BAD_VERSION,
         "Sec-WebSocket-Version: 13"},
        {"another method (three letters: the sniff reads a fourth)", replace("GET ", "PUT "), 405, RELAY_WS_BAD_REQUEST, ""},
        {"no Host", without("Host:"), 400, RELAY_WS_BAD_REQUEST, ""},
        {"a short key", replace("dGhlIHNhbXBsZSBub25jZQ==", "c2hvcnQ="), 400, RELAY_WS_BAD_REQUEST, ""},
        {"a body", with("Content-Length: 3") + "abc", 400, RELAY_WS_BAD_REQUEST, ""},
        {"HTTP/1.0", replace("HTTP/1.1", "HTTP/1.0"), 400, RELAY_WS_BAD_REQUEST, ""},
        {"a head over 16 KiB", with("X-Pad: " + std::string(17000, 'p')), 400, RELAY_WS_BAD_REQUEST, ""},
        {"not HTTP", std::string("GET \x01\x02 nonsense\r\n\r\n"), 400, RELAY_WS_BAD_REQUEST, ""},
    };
    for (const Case_t& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t before = Handshakes(c.result);
        CRelayWsPeer peer;
        ASSERT_TRUE(peer.Connect(relay.GetPort(), false));
        std::string head;
        EXPECT_EQ(c.status, peer.Handshake(c.head, &head));
        EXPECT_NE(std::string::npos, head.find(c.field)) << head;
        // A refusal must say Connection: close and the server must then end the connection.
        if (c.status != 101) {
            EXPECT_NE(std::string::npos, head.find("Connection: close")) << head;
            EXPECT_TRUE(peer.WaitEnd()) << "closed after the refusal";
        }
        // Each request moves exactly its own result's figure by one.
        EXPECT_EQ(before + 1, Handshakes(c.result));
    }
    // Every peer has gone, so the live per-transport counts are back at zero and no refusal
    // condemned anyone.
    EXPECT_TRUE(WaitFor([&] { return relay.GetClientCount() == 0; }, kWait));
    for (int t = 0; t < RELAY_TRANSPORTS; t++) EXPECT_EQ(0, Stats().connectionsByTransport[t].load()) << t;
    for (int i = 0; i < RELAY_CONDEMN_CAUSES; i++) EXPECT_EQ(0u, Condemned(i)) << "a refusal condemns nobody";
}

TEST_F(RelayWs, FrameViolationsCloseWithTheirCodeAndCondemnCause) {
    // Messages over 4096 bytes are refused.
    g_INI["ProxyServer"]["WSMaxMessage"] = "4096";
    CProxyServer& relay = Start();
    // A whole 12-byte packet followed by two bytes of the next one's size field, so that field is
    // cut by the message end.
    std::string sizeField = RelayPacket(12, 1) + std::string("\x14\x00", 2);
    // A raw binary frame, final and of length 12, without the mask bit a client frame must carry.
    std::string unmasked = std::string("\x82\x0c", 2) + RelayPacket(12, 1);
    // An empty reason matches any close text.
    struct Case_t {
        const char* name;
        bool frame;          // payload goes in one binary frame (else raw bytes)
        std::string bytes;
        int opcode;
        int code;
        int cause;
        const char* reason;
    } cases[] = {
        {"a text message", true, "hello", WS_OP_TEXT, WS_CLOSE_UNSUPPORTED, RELAY_CONDEMN_WS_PROTOCOL, ""},
        {"a size below 12", true, RelayPacket(8, 1), WS_OP_BINARY, WS_CLOSE_BAD_DATA,
         RELAY_CONDEMN_WS_PACKET_BOUNDARY, "packet size 8 out of range"},
        {"a size past the largest packet", true, RelayPacket(0x100000, 1).substr(0, 12), WS_OP_BINARY,
         WS_CLOSE_BAD_DATA, RELAY_CONDEMN_WS_PACKET_BOUNDARY, "out of range"},
        {"a packet past its message", true, RelayPacket(20, 1).substr(0, 16), WS_OP_BINARY, WS_CLOSE_BAD_DATA,
         RELAY_CONDEMN_WS_PACKET_BOUNDARY, "packet size 20 runs past message end"},
        {"a size field cut by the message end", true, sizeField, WS_OP_BINARY, WS_CLOSE_BAD_DATA,
         RELAY_CONDEMN_WS_PACKET_BOUNDARY, "runs past message end"},
        {"a message over WSMaxMessage", true, RelayPacket(5000, 1), WS_OP_BINARY, WS_CLOSE_TOO_BIG,
         RELAY_CONDEMN_WS_PROTOCOL, ""},
        {"an unmasked frame", false, unmasked, 0, WS_CLOSE_PROTOCOL, RELAY_CONDEMN_WS_PROTOCOL, ""},
    };
    for (const Case_t& c : cases) {
        SCOPED_TRACE(c.name);
        uint64_t condemned = Condemned(c.cause), closes = Closes(c.code);
        CRelayWsPeer peer;
        ASSERT_TRUE(peer.Upgrade(relay.GetPort(), false));
        ASSERT_TRUE(c.frame ? peer.Send(c.bytes, c.opcode) : peer.SendRaw(c.bytes));
        Event_t got;
        ASSERT_TRUE(peer.NextData(&got));
        EXPECT_EQ(WS_OP_CLOSE, got.opcode);
        EXPECT_EQ(c.code, got.code);
        EXPECT_NE(std::string::npos, got.data.find(c.reason)) << got.data;
        EXPECT_TRUE(peer.WaitEnd()) << "the server ends TCP";
        EXPECT_EQ(condemned + 1, Condemned(c.cause));
        // The close figure is polled rather than read once, since the test cannot order its
        // counting against the end the peer sees.
        EXPECT_TRUE(WaitFor([&] { return Closes(c.code) == closes + 1; }, kWait));
    }
    EXPECT_TRUE(WaitFor([&] { return relay.GetClientCount() == 0; }, kWait));
}

TEST_F(RelayWs, ThePeersCloseIsAnsweredAndItsPingWithAPong) {
    CProxyServer& relay = Start();
    CRelayWsPeer peer;
    ASSERT_TRUE(peer.Upgrade(relay.GetPort(), false));
    ASSERT_NE(0, RegisterWs(peer));
    // A ping and a packet in one write: the pong, then the echo.
    ASSERT_TRUE(peer.SendRaw(peer.Frame(WS_OP_PING, "are you there") + peer.Frame(WS_OP_BINARY,
                                                                                  RelayPacket(12, 0, PH_TYPE_ECHO))));
    Event_t got;
    ASSERT_TRUE(peer.Next(&got));
    EXPECT_EQ(WS_OP_PONG, got.opcode);
    EXPECT_EQ("are you there", got.data);
    ExpectPacket(peer, 0, RelayPacket(12, 0, PH_TYPE_ECHO));
    uint64_t closes = Closes(4000);  // an application's code counts as "other"
    // The close payload is a two-byte code followed by "bye"; the relay must answer with code
    // 4000.
    ASSERT_TRUE(peer.SendRaw(peer.Frame(WS_OP_CLOSE, std::string("\x0f\xa0", 2) + "bye")));
    ASSERT_TRUE(peer.Next(&got));
    EXPECT_EQ(WS_OP_CLOSE, got.opcode);
    EXPECT_EQ(4000, got.code);
    EXPECT_TRUE(peer.WaitEnd());
    // The close and the departure are polled together; the live WS figure then reads 0.
    EXPECT_TRUE(WaitFor([&] { return Closes(4000) == closes + 1 && relay.GetClientCount() == 0; }, kWait));
    EXPECT_EQ(0u, Stats().connectionsByTransport[RELAY_TRANSPORT_WS].load());
}

// Its own rate and the total's both count the frames' bytes.
TEST_F(RelayWs, AClientOverItsRateIsPausedNotDropped) {
    const struct {
        const char* key;
        int cause;
    } cases[] = {{"MaxClientRate", RELAY_PAUSE_RATE}, {"MaxTotalRate", RELAY_PAUSE_TOTAL_RATE}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        // Both rows run in one test, so SetUp and TearDown are called by hand around each to start
        // from a fresh configuration and relay.
        SetUp();
        g_INI["ProxyServer"][c.key] = "2000";
        g_INI["ProxyServer"]["MaxClientBurst"] = "2000";
        CProxyServer& relay = Start();
        CRelayWsPeer peer;
        ASSERT_TRUE(peer.Upgrade(relay.GetPort(), false));
        // Forty echoes of 200 bytes: four seconds' worth at the rate.
        std::string burst;
        // 40 x 200 = 8000 bytes of packets, plus the frame headers, which count too.
        for (int i = 0; i < 40; i++) burst += peer.Frame(WS_OP_BINARY, RelayPacket(200, 0, PH_TYPE_ECHO));
        ASSERT_TRUE(peer.SendRaw(burst));
        EXPECT_TRUE(WaitFor([&] { return Stats().pauses[c.cause].load() >= 1; }, kWait));
        int echoes = 0;
        Event_t got;
        // Each round advances virtual time by 500 ms and reads while messages keep coming within a
        // 200 wait; up to 40 rounds leave room for the paused client to be let through.
        for (int round = 0; round < 40 && echoes < 40; round++) {
            OS_TestAdvanceTickCount(500);  // the rate pays for the next block
            while (echoes < 40 && peer.Next(&got, 200)) {
                // Only binary messages are echoes; any other frame is skipped.
                if (got.opcode == WS_OP_BINARY) echoes++;
            }
        }
        EXPECT_EQ(40, echoes);
        // Paused, not dropped: the client is still there and nothing was condemned.
        EXPECT_EQ(1, relay.GetClientCount());
        for (int i = 0; i < RELAY_CONDEMN_CAUSES; i++) EXPECT_EQ(0u, Condemned(i)) << i;
        TearDown();
    }
}

TEST_F(RelayWs, ASlowReaderIsDroppedByMaxQueue) {
    // Soft bound 65536, so the hard one is 262144, with a grace of 0.
    g_INI["ProxyServer"]["MaxQueue"] = "65536";
    g_INI["ProxyServer"]["MaxQueueGrace"] = "0";
    CProxyServer& relay = Start();
    CRelayWsPeer reader;
    ASSERT_TRUE(reader.Upgrade(relay.GetPort(), false));
    int readerUid = RegisterWs(reader);
    ASSERT_NE(0, readerUid);
    CRelayClient sender;
    ASSERT_TRUE(sender.Connect("127.0.0.1", relay.GetPort(), kWait));
    ASSERT_NE(0, sender.Register(kWait));
    // The reader reads nothing: its queue passes four times MaxQueue.
    std::string packet = RelayPacket(60000, readerUid);
    for (int i = 0; i < 200 && relay.GetClientCount() == 2; i++) {
        if (!sender.SendAll(packet.data(), static_cast<int>(packet.size()))) break;
    }
    EXPECT_TRUE(WaitFor([&] { return relay.GetClientCount() == 1; }, kWait));
    // Exactly one condemn from either cause is expected.
    EXPECT_EQ(1u, Condemned(RELAY_CONDEMN_SEND_QUEUE_OVERFLOW) + Condemned(RELAY_CONDEMN_NO_PROGRESS));
}

// Pongs queue on the client's own bounded queue: one that pings and never
// reads meets MaxQueue like any slow reader.
TEST_F(RelayWs, APingFlooderThatDoesNotReadMeetsMaxQueue) {
    g_INI["ProxyServer"]["MaxQueue"] = "65536";
    CProxyServer& relay = Start();
    CRelayWsPeer flooder;
    ASSERT_TRUE(flooder.Upgrade(relay.GetPort(), false));
    int small = 4096;
    // A 4096-byte receive buffer makes the server's pongs back up sooner.
    setsockopt(flooder.Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string pings;
    // A thousand pings of 125 bytes, the largest control-frame payload, per write.
    for (int i = 0; i < 1000; i++) pings += flooder.Frame(WS_OP_PING, std::string(125, 'p'));
    for (int i = 0; i < 200 && relay.GetClientCount() == 1; i++) {
        if (!flooder.SendRaw(pings)) break;
    }
    EXPECT_TRUE(WaitFor([&] { return relay.GetClientCount() == 0; }, kWait));
    EXPECT_EQ(1u, Condemned(RELAY_CONDEMN_SEND_QUEUE_OVERFLOW) + Condemned(RELAY_CONDEMN_NO_PROGRESS));
}

TEST_F(RelayWs, HandshakeAndLoginTimeOutsOnVirtualTime) {
    g_INI["ProxyServer"]["WSPingInterval"] = "0";
    CProxyServer& relay = Start();
    CRelayWsPeer slow, silent, loggedOut;
    ASSERT_TRUE(slow.Connect(relay.GetPort(), false));
    ASSERT_TRUE(silent.Connect(relay.GetPort(), false));
    ASSERT_TRUE(loggedOut.Upgrade(relay.GetPort(), false));
    // slow sends a head without its closing blank line; silent sends nothing; loggedOut completes
    // the upgrade but never logs in.
    ASSERT_TRUE(slow.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n"));
    EXPECT_TRUE(WaitFor([&] { return relay.GetClientCount() == 3; }, kWait));
    // 10000 ms of virtual time end only the unfinished handshake, counted as a handshake time-out.
    OS_TestAdvanceTickCount(10000);
    EXPECT_TRUE(slow.WaitEnd()) << "closed unanswered";
    EXPECT_EQ(1u, Handshakes(RELAY_WS_TIMEOUT));
    // silent is still open: a connection that never started a handshake waits for the login
    // time-out instead.
    EXPECT_FALSE(silent.WaitEnd(200)) << "a connection that sent nothing waits for the login time-out";
    // 51000 ms more, 61000 in all, end the two connections without a login, each counted once as a
    // login time-out; slow counts only as a handshake time-out.
    OS_TestAdvanceTickCount(51000);
    Event_t got;
    ASSERT_TRUE(loggedOut.NextData(&got));
    EXPECT_EQ(WS_OP_CLOSE, got.opcode);
    EXPECT_EQ(WS_CLOSE_POLICY, got.code);
    EXPECT_EQ("login timeout", got.data);
    EXPECT_TRUE(loggedOut.WaitEnd());
    EXPECT_TRUE(silent.WaitEnd());
    EXPECT_TRUE(WaitFor([&] { return Condemned(RELAY_CONDEMN_LOGIN_TIMEOUT) == 2; }, kWait))
        << Condemned(RELAY_CONDEMN_LOGIN_TIMEOUT);
    EXPECT_TRUE(WaitFor([&] { return relay.GetClientCount() == 0; }, kWait));
}

TEST_F(RelayWs, ServerPingsAQuietClientAndADrainEndsWith1001) {
    // The ping comes once 2000 ms of virtual time pass and the drain's close after 5000, matching
    // settings of 2 and 5.
    g_INI["ProxyServer"]["WSPingInterval"] = "2";
    g_INI["ProxyServer"]["DrainTimeout"] = "5";
    CProxyServer& relay = Start();
    CRelayWsPeer peer;
    ASSERT_TRUE(peer.Upgrade(relay.GetPort(), false));
    ASSERT_NE(0, RegisterWs(peer));
    Event_t got;
    EXPECT_FALSE(peer.Next(&got, 300)) << "nothing before the interval";
    OS_TestAdvanceTickCount(2000);
    ASSERT_TRUE(peer.Next(&got));
    EXPECT_EQ(WS_OP_PING, got.opcode);
    // The peer answers the ping with an empty pong before the drain.
    ASSERT_TRUE(peer.Send("", WS_OP_PONG));
    relay.Drain();
    OS_TestAdvanceTickCount(5000);
    ASSERT_TRUE(peer.NextData(&got));
    EXPECT_EQ(WS_OP_CLOSE, got.opcode);
    EXPECT_EQ(WS_CLOSE_GOING_AWAY, got.code);
    EXPECT_EQ("relay going away", got.data);
    EXPECT_TRUE(peer.WaitEnd()) << "the server ends TCP first";
    // Closing this end lets the relay see its last WebSocket client leave and finish the drain.
    peer.Close();
    EXPECT_TRUE(WaitFor([&] { return relay.Drained(); }, kWait)) << "the relay stops once its WebSocket clients left";
    EXPECT_EQ(1u, Closes(WS_CLOSE_GOING_AWAY));
}

TEST_F(RelayWs, ScopedClientsMoveToTheirMatchsShardWithTheBytesAfterTheirLogin) {
    CProxyServer& relay = Start(2);
    // Keys with scope 77 put their logins in the same match as the host 500.
    const int kScope = 77, kHost = 500;
    relay.SetKey(kHost, 9000, kScope);
    CRelayClient host;
    ASSERT_TRUE(host.Connect("127.0.0.1", relay.GetPort(), kWait));
    ASSERT_TRUE(host.Authenticate(kHost, 9000, kWait));
    // Clients land on either shard; those that land away from the match
    // move, with the packet that follows their login in the same message.
    std::vector<std::unique_ptr<CRelayWsPeer>> peers;
    // Eight clients, uid 600 + i with key 9100 + i, each sending its login, a data packet for the
    // host and an echo.
    for (int i = 0; i < 8; i++) {
        int uid = 600 + i;
        relay.SetKey(uid, 9100 + i, kScope);
        peers.emplace_back(new CRelayWsPeer());
        CRelayWsPeer& peer = *peers.back();
        ASSERT_TRUE(peer.Upgrade(relay.GetPort(), false));
        std::string data = RelayPacket(20 + i, kHost, PH_TYPE_DATA, static_cast<char>('a' + i));
        // Even ones in one message; odd ones with a second message and a
        // ping in the same write, decoded while the client is on its way.
        if (i % 2 == 0) {
            ASSERT_TRUE(peer.Send(Auth(uid, 9100 + i) + data + RelayPacket(12, 0, PH_TYPE_ECHO)));
        } else {
            ASSERT_TRUE(peer.SendRaw(peer.Frame(WS_OP_BINARY, Auth(uid, 9100 + i)) + peer.Frame(WS_OP_PING, "mid") +
                                     peer.Frame(WS_OP_BINARY, data + RelayPacket(12, 0, PH_TYPE_ECHO))));
        }
        // The host must get the data from uid, so the bytes after the login went along with the
        // move.
        ExpectPacket(host, uid, data);
        Event_t got;
        ASSERT_TRUE(peer.NextData(&got));
        // The peer then sees its login reply and its echo, in that order.
        EXPECT_EQ(LoginReply(PH_TYPE_AUTH, 0), got.data);
        ExpectPacket(peer, 0, RelayPacket(12, 0, PH_TYPE_ECHO));
        // After login the client and the host share a shard.
        EXPECT_EQ(relay.ShardOf(kHost), relay.ShardOf(uid));
        // And back: the host reaches it on its new shard.
        std::string back = RelayPacket(30, uid, PH_TYPE_DATA, 'z');
        // The host's reply reaches the peer on that shard.
        ASSERT_TRUE(host.SendAll(back.data(), static_cast<int>(back.size())));
        ExpectPacket(peer, kHost, back);
    }
    EXPECT_GE(Stats().migrations.load(), 1u) << "eight clients all on the match's shard is one chance in 256";
}
