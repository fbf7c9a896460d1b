// TLS in the connection manager: bytes through a TLS listener and a TLS
// client byte for byte (queued, direct and from files), the client's checks
// of the server's certificate, accepted handshakes that fail or stall ending
// unannounced, and what a TLS connection holds counted in the queue gauge.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "tests/common/src/network/nettest.h"
#include "tests/support/tlscerts.h"

using namespace nettest;

namespace {

// Records like RecordingListener and keeps, for every ended connection, what
// its manager said about its TLS inside ClientDisconnect.
class TlsListener : public RecordingListener {
public:
    explicit TlsListener(CTCPIPConnectionManager* pManager) : m_pManager(pManager) {}
    void ClientDisconnect(HConnection h, bool forced, int reason) override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_LastError = m_pManager->GetTLSError(h).Ptr();
        }
        RecordingListener::ClientDisconnect(h, forced, reason);
    }
    std::string LastError() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_LastError;
    }

private:
    CTCPIPConnectionManager* m_pManager;
    std::mutex m_Mutex;
    std::string m_LastError;
};

// A TLS listener on loopback and a client manager trusting the test CA.
class TlsTest : public ::testing::Test {
protected:
    void SetUp() override { Serve("server"); }
    void Serve(const std::string& cert) {
        CString error;
        ASSERT_TRUE(serverTls.LoadServer(TestCert(cert + ".pem").c_str(), TestCert(cert + ".key").c_str(), &error))
            << error.Ptr();
        ASSERT_TRUE(clientTls.InitClient(TestCert("ca.pem").c_str(), &error)) << error.Ptr();
        if (port) return;
        server.Init();
        server.AddListener(&serverEvents, true);
        port = server.HostTLS(0, &serverTls, "127.0.0.1");
        ASSERT_GT(port, 0);
        client.Init();
        client.AddListener(&clientEvents, true);
    }
    void TearDown() override {
        server.Shutdown();
        client.Shutdown();
        for (int fd : raw) close(fd);
    }
    HConnection Connect(const char* name = "localhost") {
        return client.ConnectTLS("127.0.0.1", port, true, &clientTls, name);
    }
    // Pumps both managers until pred holds.
    bool Pump(const std::function<bool()>& pred, int timeoutMs = 10000) {
        return PumpUntil(
            server,
            [&] {
                client.Dispatch();
                return pred();
            },
            timeoutMs);
    }
    int Raw() {
        int fd = ConnectClient(port);
        raw.push_back(fd);
        return fd;
    }

    CTLSContext serverTls, clientTls;
    CTCPIPConnectionManager server{64}, client{64};
    TlsListener serverEvents{&server}, clientEvents{&client};
    int port = 0;
    std::vector<int> raw;
};

std::string Pattern(size_t size) {
    std::string s(size, 0);
    for (size_t i = 0; i < size; i++) s[i] = static_cast<char>((i * 131 + i / 7) & 0xff);
    return s;
}

}  // namespace

TEST_F(TlsTest, BytesCrossBothWaysUnchangedWhateverTheirSize) {
    // The server echoes; the client sends a run of sizes around a record's.
    serverEvents.recordData = true;
    serverEvents.onData = [&](HConnection h, void* data, int length) { server.SendData(h, data, length); };
    HConnection h = Connect();
    std::string sent;
    for (size_t size : {size_t(1), size_t(16383), size_t(16384), size_t(16385), size_t(3) << 20}) {
        std::string piece = Pattern(size);
        client.SendData(h, piece.data(), static_cast<int>(piece.size()));
        sent += piece;
    }
    ASSERT_TRUE(Pump([&] { return clientEvents.DataOf(h).size() >= sent.size(); }, 20000));
    EXPECT_TRUE(clientEvents.DataOf(h) == sent) << "the echo differs";
    HConnection accepted = serverEvents.Connected(0);
    ASSERT_NE(nullptr, accepted);
    EXPECT_TRUE(server.IsTLS(accepted));
    EXPECT_EQ("127.0.0.1", std::string(server.GetRemoteIP(accepted).Ptr()));
    EXPECT_EQ(1, serverEvents.Count(Event::CONNECT));
    EXPECT_EQ(0u, server.GetTLSFailures());
}

TEST_F(TlsTest, ClientRefusesCertificatesItCannotTrust) {
    const struct {
        const char* cert;
        const char* name;
        const char* why;  // "" for a certificate that passes
    } cases[] = {
        {"server", "localhost", ""},
        {"server", "127.0.0.1", ""},
        {"server", "wrong.example", "hostname mismatch"},
        {"expired", "localhost", "certificate has expired"},
        {"wronghost", "localhost", "hostname mismatch"},
        {"unknown", "localhost", "unable to get local issuer certificate"},
    };
    for (const auto& c : cases) {
        Serve(c.cert);
        int before = serverEvents.Count(Event::DATA);
        HConnection h = Connect(c.name);
        client.SendData(h, "ping", 4);
        Event end;
        bool ended = false;
        ASSERT_TRUE(Pump([&] {
            ended = clientEvents.FindDisconnect(h, &end);
            // (Handles come back for later connections: count, do not name.)
            return ended || serverEvents.Count(Event::DATA) > before;
        })) << c.cert;
        if (*c.why == 0) {
            EXPECT_FALSE(ended) << c.cert << " " << c.name;
            client.Disconnect(h, false);
            ASSERT_TRUE(Pump([&] { return clientEvents.FindDisconnect(h, &end); }));
        } else {
            ASSERT_TRUE(ended) << c.cert;
            EXPECT_EQ(TCPIP_REASON_FAILED, end.reason) << c.cert;
            EXPECT_NE(std::string::npos, clientEvents.LastError().find(c.why)) << c.cert << ": " << clientEvents.LastError();
        }
    }
    // The server never announced the connections its clients refused.
    EXPECT_EQ(2, serverEvents.Count(Event::CONNECT));
}

TEST_F(TlsTest, AcceptedHandshakesThatFailEndUnannouncedAndAreLoggedOncePerBurst) {
    LogCapture log;
    const std::string inputs[] = {
        "GET / HTTP/1.1\r\nHost: x\r\n\r\n",         // a plain client on the TLS port
        std::string("\x16\x03\x01\x00\x05garbage", 12),  // a record header, then no hello
        std::string("\x15\x03\x03\x00\x02\x02\x28", 7),  // an alert instead of a hello
        std::string(300, '\xff'),
    };
    for (const std::string& input : inputs) {
        for (int i = 0; i < 5; i++) WriteAll(Raw(), input.data(), input.size());
    }
    ASSERT_TRUE(Pump([&] { return server.GetTLSFailures() == 20; }));
    for (int fd : raw) EXPECT_TRUE(WaitForEof(fd, 5000));
    EXPECT_EQ(0, serverEvents.Count(Event::CONNECT));
    EXPECT_LE(log.Count("TLS handshake failed"), 2) << "one line per burst";
    EXPECT_GE(log.Count("TLS handshake failed"), 1);
    // A well-behaved client is served all the while.
    HConnection h = Connect();
    client.SendData(h, "x", 1);
    ASSERT_TRUE(Pump([&] { return serverEvents.Count(Event::CONNECT) == 1; }));
}

TEST_F(TlsTest, AHandshakeThatStallsEndsAfterItsTimeOut) {
    server.SetTLSHandshakeTimeout(300);
    int quiet = Raw();
    int trickle = Raw();
    WriteAll(trickle, "\x16\x03\x01", 3);  // a hello that never completes
    ASSERT_TRUE(Pump([&] { return server.GetTLSFailures() == 2; }, 5000));
    EXPECT_TRUE(WaitForEof(quiet, 2000));
    EXPECT_TRUE(WaitForEof(trickle, 2000));
    EXPECT_EQ(0, serverEvents.Count(Event::CONNECT));
    EXPECT_EQ(0, server.GetConnectionCount() - 0) << "nothing of them is left";
}

TEST_F(TlsTest, FilesAndFlushedClosesArriveWhole) {
    CTempDir dir;
    std::string body = Pattern(300000);
    WriteFile(dir / "f", body);
    HConnection h = Connect();
    client.SendData(h, "go", 2);
    ASSERT_TRUE(Pump([&] { return serverEvents.DataOf(serverEvents.Connected(0)) == "go"; }));
    HConnection accepted = serverEvents.Connected(0);
    int fd = open((dir / "f").c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(server.SendFile(accepted, "head:", 5, fd, 0, static_cast<int64_t>(body.size())));
    std::string tail = Pattern(70000);
    server.SendData(accepted, tail.data(), static_cast<int>(tail.size()));
    server.Disconnect(accepted, true);
    Event end;
    ASSERT_TRUE(Pump([&] { return clientEvents.FindDisconnect(h, &end); }));
    EXPECT_TRUE(clientEvents.DataOf(h) == "head:" + body + tail);
    EXPECT_EQ(TCPIP_REASON_CLOSED, end.reason);
}

// A session counts what it holds: a handshake's state while one runs, the
// smaller idle session after, nothing once it has gone.
TEST_F(TlsTest, ASessionCountsWithTheMemoryAConnectionHolds) {
    std::atomic<int64_t> gauge{0};
    server.SetQueueGauge(&gauge);
    int stalled = ConnectClient(port);  // never says hello
    ASSERT_GE(stalled, 0);
    ASSERT_TRUE(Pump([&] { return gauge.load() == TLS_HANDSHAKE_BYTES; })) << gauge.load();
    HConnection h = Connect();
    client.SendData(h, "x", 1);
    ASSERT_TRUE(Pump([&] { return serverEvents.Count(Event::CONNECT) == 1; }));
    // Once what it answered has left its queue, the session alone counts.
    EXPECT_TRUE(Pump([&] { return gauge.load() == TLS_HANDSHAKE_BYTES + TLS_SESSION_BYTES; })) << gauge.load();
    close(stalled);
    client.Disconnect(h, false);
    ASSERT_TRUE(Pump([&] { return serverEvents.Count(Event::DISCONNECT) == 1 && server.GetConnectionCount() == 0; }));
    EXPECT_EQ(0, gauge.load());
}

TEST(TlsContext, FilesThatCannotBeLoadedSayWhy) {
    CTLSContext tls;
    CString error;
    const struct {
        std::string cert, key, why;
    } cases[] = {
        {"/nonexistent/cert.pem", TestCert("server.key"), "cannot read the certificate file /nonexistent/cert.pem"},
        {TestCert("server.pem"), "/nonexistent/key.pem", "cannot read the key file"},
        {TestCert("server.pem"), TestCert("server2.key"), "does not belong to the certificate"},
        {TestCert("server.key"), TestCert("server.key"), "cannot load the certificate"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(tls.LoadServer(c.cert.c_str(), c.key.c_str(), &error));
        EXPECT_NE(std::string::npos, std::string(error.Ptr()).find(c.why)) << error.Ptr();
    }
    ASSERT_TRUE(tls.LoadServer(TestCert("server.pem").c_str(), TestCert("server.key").c_str(), &error));
    EXPECT_TRUE(tls.Reload(&error));
    EXPECT_FALSE(tls.InitClient("/nonexistent/ca.pem", &error));
    EXPECT_NE(std::string::npos, std::string(error.Ptr()).find("cannot read the CA file")) << error.Ptr();
}

TEST_F(TlsTest, AClientAnnouncedLaterAndClosedWithAFlushDeliversAll) {
    // Announced by the next Dispatch, not at once; its data waits for the
    // handshake; a flush then sends the rest before the end.
    HConnection h = client.ConnectTLS("127.0.0.1", port, false, &clientTls, "localhost");
    ASSERT_TRUE(Pump([&] { return clientEvents.CountFor(Event::CONNECT, h) == 1; }));
    std::string body = Pattern(100000);
    client.SendData(h, body.data(), static_cast<int>(body.size()));
    ASSERT_TRUE(Pump([&] { return serverEvents.Count(Event::CONNECT) == 1; }));
    client.SendData(h, body.data(), static_cast<int>(body.size()));
    client.Disconnect(h, true);
    ASSERT_TRUE(Pump([&] { return serverEvents.CountFor(Event::DISCONNECT, serverEvents.Connected(0)) == 1; }));
    EXPECT_TRUE(serverEvents.DataOf(serverEvents.Connected(0)) == body + body);
}

// Closed with a flush before its handshake finished: the flush waits for the
// handshake. The server runs no pass until the test lets it (its socket
// thread is stopped), so the close always comes first. A certificate the
// client refuses ends it as the failed connect it is.
TEST_F(TlsTest, AFlushBeforeTheHandshakeWaitsForItAndAFailedOneIsAFailedConnect) {
    CSignal signal(false);
    server.Dispatch(signal, 1);  // from here on passes run only on this thread
    const struct {
        const char* name;
        int reason;
    } kCases[] = {{"localhost", -1}, {"wrong.example", TCPIP_REASON_FAILED}};
    std::string body = Pattern(100000);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        int accepted = serverEvents.Count(Event::CONNECT);
        HConnection h = Connect(c.name);
        client.SendData(h, body.data(), static_cast<int>(body.size()));
        client.Disconnect(h, true);
        PumpUntil(client, [] { return false; }, 300);
        EXPECT_FALSE(clientEvents.FindDisconnect(h, nullptr));
        Event end;
        bool ended = false;
        for (int i = 0; i < 300 && !ended; i++) {
            server.Dispatch(signal, 20);
            client.Dispatch();
            ended = clientEvents.FindDisconnect(h, &end) &&
                    (c.reason != -1 || serverEvents.CountFor(Event::DISCONNECT, serverEvents.Connected(accepted)) == 1);
        }
        ASSERT_TRUE(ended);
        EXPECT_EQ(c.reason, end.reason);
        if (c.reason == -1) {
            EXPECT_TRUE(serverEvents.DataOf(serverEvents.Connected(accepted)) == body);
        }
    }
}
