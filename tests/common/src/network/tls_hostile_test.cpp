// Hostile clients against a TLS listener: plain clients and garbage instead
// of a hello, a hello trickled a byte a (virtual) second, thousands of
// handshakes left open, renegotiation, records cut or corrupted after the
// handshake. Each ends the attacker's connection alone, within its bound,
// while a well-behaved client keeps being served; each prints its figure
// ("[ figure ]" lines). Attackers are raw loopback sockets, with OpenSSL
// driven by hand (tests/support/tlspeer.h) where they need real TLS.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/src/osutils.h"
#include "lobby/common/rmi/nat_types.h"
#include "tests/common/src/network/nettest.h"
#include "tests/support/relaypackets.h"
#include "tests/support/tlscerts.h"
#include "tests/support/tlspeer.h"

using namespace nettest;

namespace {

using Clock = std::chrono::steady_clock;

double MsSince(Clock::time_point start) {
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

void Figure(const std::string& text) {
    printf("[ figure ] %s\n", text.c_str());
    fflush(stdout);
}

// Echoes every byte and keeps each ended connection's TLS error.
class EchoListener : public RecordingListener {
public:
    void Serve(CTCPIPConnectionManager* pManager, bool echo) {
        m_pManager = pManager;
        if (!echo) return;
        onData = [this](HConnection h, void* data, int length) {
            if (m_bEcho) m_pManager->SendData(h, data, length);
        };
    }
    // Before Shutdown: a send from a callback still running then is fatal.
    void StopEcho() { m_bEcho = false; }
    void ClientDisconnect(HConnection h, bool forced, int reason) override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Errors[h] = m_pManager->GetTLSError(h).Ptr();
        }
        RecordingListener::ClientDisconnect(h, forced, reason);
    }
    std::string ErrorOf(HConnection h) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Errors[h];
    }

private:
    CTCPIPConnectionManager* m_pManager = nullptr;
    std::atomic<bool> m_bEcho{true};
    std::mutex m_Mutex;
    std::map<HConnection, std::string> m_Errors;
};

// An echoing TLS listener and a client manager trusting its certificate,
// both dispatched by a thread of their own, so that attackers may block.
class TlsHostileTest : public ::testing::Test {
protected:
    void SetUp() override {
        OS_RaiseOpenFilesLimit(20000);
        CString error;
        ASSERT_TRUE(serverTls.LoadServer(TestCert("server.pem").c_str(), TestCert("server.key").c_str(), &error))
            << error.Ptr();
        ASSERT_TRUE(clientTls.InitClient(TestCert("ca.pem").c_str(), &error)) << error.Ptr();
        server.SetMaxConnections(4096);
        server.Init();
        serverEvents.Serve(&server, true);
        server.AddListener(&serverEvents, true);
        port = server.HostTLS(0, &serverTls, "127.0.0.1");
        ASSERT_GT(port, 0);
        client.Init();
        clientEvents.Serve(&client, false);
        client.AddListener(&clientEvents, true);
        pump = std::thread([this] {
            while (!stop) {
                server.DispatchWait(5);
                client.DispatchWait(5);
            }
        });
    }
    void TearDown() override {
        serverEvents.StopEcho();
        stop = true;
        if (pump.joinable()) pump.join();
        server.Shutdown();
        client.Shutdown();
        for (int fd : raw) close(fd);
    }
    int Raw() {
        int fd = ConnectClient(port);
        EXPECT_GE(fd, 0);
        raw.push_back(fd);
        return fd;
    }
    void CloseRaw(int fd) {
        close(fd);
        raw.erase(std::find(raw.begin(), raw.end(), fd));
    }
    // A well-behaved client: a full handshake and an echo round trip; the
    // ms it took (-1: not within 5 s). Left open when asked for (*pHandle).
    double Served(HConnection* pHandle = nullptr) {
        static int s_Count = 0;
        std::string ping = "<ping " + std::to_string(++s_Count) + ">";
        Clock::time_point start = Clock::now();
        HConnection h = client.ConnectTLS("127.0.0.1", port, true, &clientTls, "localhost");
        client.SendData(h, ping.data(), static_cast<int>(ping.size()));
        bool echoed = WaitUntil([&] { return clientEvents.DataOf(h).find(ping) != std::string::npos; }, 5000);
        double ms = echoed ? MsSince(start) : -1;
        if (pHandle) {
            *pHandle = h;
        } else {
            client.Disconnect(h, false);
        }
        return ms;
    }
    // Pings an open client connection again; true when echoed within 5 s.
    bool Echoes(HConnection h, const std::string& ping) {
        client.SendData(h, ping.data(), static_cast<int>(ping.size()));
        return WaitUntil([&] { return clientEvents.DataOf(h).find(ping) != std::string::npos; }, 5000);
    }
    // Moves virtual time on to tick (when it is ahead).
    static void AdvanceTo(DWORD tick) {
        int ahead = static_cast<int>(tick - OS_GetTickCount());
        if (ahead > 0) OS_TestAdvanceTickCount(static_cast<unsigned int>(ahead));
    }
    // ms until fd's peer ends (-1: not within timeoutMs).
    static double MsUntilEof(int fd, int timeoutMs) {
        Clock::time_point start = Clock::now();
        return WaitForEof(fd, timeoutMs) ? MsSince(start) : -1;
    }
    // Disconnect of the server's latest announced connection after index.
    Event EndOf(int index, int timeoutMs = 5000) {
        Event end{Event::CONNECT, nullptr, false, 0, ""};
        EXPECT_TRUE(WaitUntil([&] { return serverEvents.Count(Event::CONNECT) > index; }, timeoutMs));
        HConnection h = serverEvents.Connected(index);
        EXPECT_TRUE(WaitUntil([&] { return serverEvents.FindDisconnect(h, &end); }, timeoutMs));
        return end;
    }

    CTLSContext serverTls, clientTls;
    CTCPIPConnectionManager server{64}, client{64};
    EchoListener serverEvents, clientEvents;
    int port = 0;
    std::vector<int> raw;
    std::atomic<bool> stop{false};
    std::thread pump;
};

std::string Reason(int reason) {
    char text[16];
    snprintf(text, sizeof text, "0x%08x", static_cast<unsigned int>(reason));
    return text;
}

}  // namespace

// Plain clients and garbage where a ClientHello belongs: each connection ends
// at once (long before the handshake time-out), unannounced, counted.
TEST_F(TlsHostileTest, NonTlsBytesOnTheTlsPortEndAtOnceUnannouncedAndCounted) {
    server.SetTLSHandshakeTimeout(5000);
    std::mt19937 random(20261214);
    std::string noise(512, 0);
    for (char& c : noise) c = static_cast<char>(random());
    const struct {
        const char* what;
        std::string bytes;
    } cases[] = {
        {"plain HTTP request", "GET / HTTP/1.1\r\nHost: localhost\r\n\r\n"},
        {"relay registration packet", RelayPacket(12, 0, PH_TYPE_REGISTER)},
        {"random bytes", noise},
        {"handshake record header claiming 65535 bytes", std::string("\x16\x03\x01\xff\xff", 5) + noise},
        // SSL 2.0's own hello (version 0.2), and one in its framing asking for TLS 1.0.
        {"SSLv2 hello", std::string("\x80\x1c\x01\x00\x02\x00\x03\x00\x00\x00\x10\x07\x00\xc0", 14) + noise.substr(0, 16)},
        {"SSLv2-framed TLS 1.0 hello",
         std::string("\x80\x1c\x01\x03\x01\x00\x03\x00\x00\x00\x10\x00\x00\x2f", 14) + noise.substr(0, 16)},
    };
    uint64_t failures = 0;
    for (const auto& c : cases) {
        int fd = Raw();
        Clock::time_point start = Clock::now();
        WriteAll(fd, c.bytes);
        double ms = MsUntilEof(fd, 4000);
        EXPECT_TRUE(ms >= 0 && ms < 1000) << c.what << ": " << ms << " ms";
        EXPECT_TRUE(WaitUntil([&] { return server.GetTLSFailures() == failures + 1; }, 2000)) << c.what;
        failures = server.GetTLSFailures();
        Figure(std::string(c.what) + ": closed after " + std::to_string(MsSince(start)) + " ms");
    }
    EXPECT_EQ(0, serverEvents.Count(Event::CONNECT));
    EXPECT_EQ(0, serverEvents.Count(Event::DISCONNECT));
    EXPECT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 0; }, 2000));
    EXPECT_LT(Served(), 1000);
}

// A hello trickled a byte a second (virtual time), and a record header whose
// body never comes: ended by the handshake time-out (10 s), not before it
// and not later than it plus one pass of the socket thread.
TEST_F(TlsHostileTest, AHandshakeTrickledAByteASecondEndsAtItsTimeOut) {
    std::string hello = RealClientHello();
    for (bool trickle : {true, false}) {
        uint64_t failures = server.GetTLSFailures();
        DWORD t0 = OS_GetTickCount();
        int fd = Raw();
        ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 1; }, 2000));
        DWORD t1 = OS_GetTickCount();
        if (!trickle) WriteAll(fd, std::string("\x16\x03\x01\x40\x00", 5) + hello.substr(5, 40));
        // Bytes (or waiting) up to just before the time-out: a written byte
        // makes the socket thread look at its timers right after it.
        for (int second = 1; second <= 9; second++) {
            AdvanceTo(t0 + 1000u * second);
            if (trickle) WriteAll(fd, hello.data() + second - 1, 1);
            usleep(20000);
        }
        AdvanceTo(t0 + TLS_HANDSHAKE_MS - 300);
        WriteAll(fd, hello.data() + 9, trickle ? 1 : 0);
        usleep(50000);
        EXPECT_FALSE(WaitReadable(fd, 0)) << "ended before its time-out";
        EXPECT_EQ(failures, server.GetTLSFailures());
        AdvanceTo(t1 + TLS_HANDSHAKE_MS);
        double ms = MsUntilEof(fd, 3000);
        DWORD tEnd = OS_GetTickCount();
        EXPECT_GE(ms, 0);
        EXPECT_LT(ms, TCPIP_POLL_WAIT_MS + 300) << "later than the time-out plus a pass";
        EXPECT_TRUE(WaitUntil([&] { return server.GetTLSFailures() == failures + 1; }, 2000));
        EXPECT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 0; }, 2000));
        Figure(std::string(trickle ? "trickled hello" : "record header without its body") + ": closed " +
               std::to_string(tEnd - t0) + " ms (virtual) after connecting, " + std::to_string(ms) +
               " ms after the time-out was due");
        CloseRaw(fd);
    }
    EXPECT_EQ(0, serverEvents.Count(Event::CONNECT));
}

// 2000 handshakes that never finish (silent, half a hello, a whole hello
// answered by the server): a fresh client is still served within 1 s, and
// the time-out ends all 2000, leaving only the served connection.
TEST_F(TlsHostileTest, TwoThousandStalledHandshakesNeitherBlockOthersNorStay) {
    const int kStalled = 2000;
    std::string hello = RealClientHello();
    std::vector<int> whole;
    for (int i = 0; i < kStalled; i++) {
        int fd = Raw();
        ASSERT_GE(fd, 0) << i;
        if (i % 3 == 1) WriteAll(fd, hello.substr(0, 60));
        if (i % 3 == 2) {
            WriteAll(fd, hello);
            whole.push_back(fd);
        }
    }
    ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == kStalled; }, 30000))
        << server.GetConnectionCount();
    // Every whole hello answered: the server holds their handshake state.
    for (int fd : whole) ASSERT_TRUE(WaitReadable(fd, 30000));
    double ms = Served();
    EXPECT_GE(ms, 0);
    EXPECT_LT(ms, 1000);
    Figure("a fresh client's handshake + echo beside " + std::to_string(kStalled) + " stalled handshakes: " +
           std::to_string(ms) + " ms");
    HConnection served = nullptr;
    EXPECT_GE(Served(&served), 0);
    OS_TestAdvanceTickCount(TLS_HANDSHAKE_MS);
    Clock::time_point start = Clock::now();
    ASSERT_TRUE(WaitUntil([&] { return server.GetTLSFailures() == kStalled; }, 20000)) << server.GetTLSFailures();
    ASSERT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 1; }, 5000)) << server.GetConnectionCount();
    Figure("all " + std::to_string(kStalled) + " ended by the time-out within " + std::to_string(MsSince(start)) +
           " ms of it");
    for (size_t i = 0; i < raw.size(); i += 97) EXPECT_TRUE(WaitForEof(raw[i], 2000)) << i;
    EXPECT_EQ(1, serverEvents.Count(Event::DISCONNECT)) << "only the first served client, which left";
    EXPECT_TRUE(Echoes(served, "still here"));
}

// TLS 1.2 renegotiation asked by the client: the server refuses it (a
// warning) and keeps the connection; the client's library then gives up with
// a fatal alert, which ends it. The listener serves everybody else all along.
TEST_F(TlsHostileTest, ARenegotiatingClientIsRefusedAndOthersAreUnaffected) {
    HConnection bystander = nullptr;
    ASSERT_GE(Served(&bystander), 0);
    for (bool alert : {false, true}) {
        SCOPED_TRACE(alert ? "the client's alert sent" : "the client's alert held back");
        int index = serverEvents.Count(Event::CONNECT);
        int fd = Raw();
        CTlsPeer peer(TLS1_2_VERSION);
        ASSERT_TRUE(peer.Handshake(fd, 5000));
        ASSERT_EQ(TLS1_2_VERSION, SSL_version(peer.Session()));
        WriteAll(fd, peer.Seal("before"));
        EXPECT_EQ("before", peer.Receive(fd, 6, 5000));
        ASSERT_EQ(1, SSL_renegotiate(peer.Session()));
        int step = 0;
        for (int round = 0; round < 10 && step == 0; round++) {
            step = peer.Step();
            if (step == 0 && !peer.Exchange(fd, 1000)) break;
        }
        EXPECT_EQ(-1, step) << "the renegotiation was not refused";
        std::string fatal = peer.Take();
        EXPECT_FALSE(fatal.empty());
        HConnection h = serverEvents.Connected(index);
        Event end;
        if (!alert) {
            // Only refused: the server's side stays open and keeps sending.
            usleep(300000);
            EXPECT_FALSE(serverEvents.FindDisconnect(h, &end));
            server.SendData(h, "after", 5);
            EXPECT_TRUE(WaitReadable(fd, 2000));
            Figure("renegotiation refused: the server keeps the connection");
            CloseRaw(fd);
            EXPECT_EQ(Reason(TCPIP_REASON_CLOSED), Reason(EndOf(index).reason));
            continue;
        }
        WriteAll(fd, fatal);
        end = EndOf(index);
        Figure("renegotiation refused, then the client's fatal alert: ended, reason " + Reason(end.reason) +
               ", TLS error \"" + serverEvents.ErrorOf(end.h) + "\"");
        EXPECT_EQ(Reason(TCPIP_REASON_CLOSED), Reason(end.reason));
        EXPECT_NE(std::string::npos, serverEvents.ErrorOf(end.h).find("handshake failure"));
        CloseRaw(fd);
    }
    EXPECT_LT(Served(), 1000);
    EXPECT_TRUE(Echoes(bystander, "bystander"));
    EXPECT_EQ(0u, server.GetTLSFailures());
}

// Records cut in half by a close, or with a byte of their ciphertext
// flipped, before or after data has flowed: only that connection ends,
// with the transport's reasons (failed before data, closed after it), and a
// corrupt record names its failure.
TEST_F(TlsHostileTest, CutAndCorruptRecordsEndOnlyTheirConnection) {
    HConnection bystander = nullptr;
    ASSERT_GE(Served(&bystander), 0);
    const struct {
        bool corrupt;     // else cut in half, then closed
        bool dataBefore;  // one good record echoed first
        int reason;
        const char* error;  // in GetTLSError; "" for none
    } cases[] = {
        {false, false, TCPIP_REASON_FAILED, ""},
        {false, true, TCPIP_REASON_CLOSED, ""},
        {true, false, TCPIP_REASON_FAILED, "TLS failed: "},
        {true, true, TCPIP_REASON_CLOSED, "TLS failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.corrupt ? "corrupt" : "cut") + (c.dataBefore ? " after data" : ""));
        int index = serverEvents.Count(Event::CONNECT);
        int fd = Raw();
        CTlsPeer peer;
        ASSERT_TRUE(peer.Handshake(fd, 5000));
        if (c.dataBefore) {
            WriteAll(fd, peer.Seal("good"));
            ASSERT_EQ("good", peer.Receive(fd, 4, 5000));
        }
        std::string record = peer.Seal(std::string(1000, 'r'));
        ASSERT_GT(record.size(), 1000u);
        if (c.corrupt) {
            record[record.size() / 2] ^= 0x40;
            WriteAll(fd, record);
        } else {
            WriteAll(fd, record.substr(0, record.size() / 2));
            shutdown(fd, SHUT_WR);
        }
        Event end = EndOf(index);
        std::string error = serverEvents.ErrorOf(end.h);
        EXPECT_EQ(Reason(c.reason), Reason(end.reason));
        if (*c.error == 0) {
            EXPECT_EQ("", error);
        } else {
            EXPECT_EQ(0u, error.find(c.error)) << error;
        }
        Figure(std::string(c.corrupt ? "corrupt" : "cut") + " record" + (c.dataBefore ? " after data" : "") +
               ": reason " + Reason(end.reason) + ", TLS error \"" +
               error + "\"");
        EXPECT_TRUE(WaitForEof(fd, 2000));
        CloseRaw(fd);
    }
    EXPECT_TRUE(Echoes(bystander, "bystander"));
    EXPECT_EQ(0u, server.GetTLSFailures());
    EXPECT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 1; }, 2000));
}

// A flood of records of one byte each, some 300000 of them: the socket
// thread reads a bounded number of records per connection and pass, so a
// fresh client beside the flood is still served within 500 ms (without the
// bound one pass decrypted a whole receive buffer's worth, about 245000 such
// records, holding everybody up for 0.6 to 1.3 s; with it 10 to 80 ms,
// 200 on a busy machine).
TEST_F(TlsHostileTest, AFloodOfTinyRecordsDoesNotHoldUpOthers) {
    int fd = Raw();
    CTlsPeer peer;
    ASSERT_TRUE(peer.Handshake(fd, 5000));
    std::string flood;
    for (int i = 0; i < 300000; i++) flood += peer.Seal("x");
    std::atomic<bool> done{false};
    std::thread reader([&] {
        char echo[65536];
        while (!done) {
            if (WaitReadable(fd, 50)) recv(fd, echo, sizeof echo, MSG_DONTWAIT);
        }
    });
    std::thread writer([&] { WriteAll(fd, flood); });
    double worst = 0;
    Clock::time_point start = Clock::now();
    while (MsSince(start) < 3000) {
        double ms = Served();
        worst = std::max(worst, ms < 0 ? 5000 : ms);
    }
    writer.join();
    done = true;
    reader.join();
    // The flood's end is worked off before the test ends.
    CloseRaw(fd);
    EXPECT_TRUE(WaitUntil([&] { return server.GetConnectionCount() == 0; }, 20000));
    Figure("a fresh client's handshake + echo beside a flood of 1-byte records: at worst " + std::to_string(worst) +
           " ms");
    EXPECT_LT(worst, 500);
}
