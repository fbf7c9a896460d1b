// The web server on several loops (SetThreads): connections spread over
// the loops and each stays on its own, callbacks run at once on the loops'
// threads, the bounds hold over the whole server, delayed answers come from
// any thread, and HTTPS serves files and pages from every loop.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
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

const int kLargeSize = 1048576 + 7;  // past the file cache: sent from the open file

// Records the thread of every request by connection; /app answers text,
// /slow the same after 200 ms (counting callbacks in flight), /delayed
// keeps the caller for a chunked answer, the rest are files.
class ThreadApp : public IWebServerCallback {
public:
    int WebRequest(const CString& uri, const CAssocArray<CString, CString>& get,
                   const CAssocArray<CString, CString>&) override {
        int now = ++inFlight;
        for (int seen = maxInFlight.load(); now > seen && !maxInFlight.compare_exchange_weak(seen, now);) {
        }
        std::string path = uri.Ptr();
        HConnection h = pServer->GetCaller();
        {
            std::lock_guard<std::mutex> lock(mutex);
            threads[h].insert(std::this_thread::get_id());
            allThreads.insert(std::this_thread::get_id());
            if (path == "/delayed") delayed.push_back(h);
        }
        int result = WEB_FILE;
        if (path == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(200));
        if (path == "/app" || path == "/slow") {
            pServer->SetHeader("text/plain");
            pServer->Send(CString("get:") + get.Join("&", "="));
            result = WEB_CONTENT;
        } else if (path == "/delayed") {
            result = WEB_DELAYED;
        }
        --inFlight;
        return result;
    }
    std::set<std::thread::id> AllThreads() {
        std::lock_guard<std::mutex> lock(mutex);
        return allThreads;
    }

    CWebServer* pServer = nullptr;
    std::mutex mutex;
    std::map<HConnection, std::set<std::thread::id>> threads;
    std::set<std::thread::id> allThreads;
    std::vector<HConnection> delayed;
    std::atomic<int> inFlight{0}, maxInFlight{0};
};

class SeveralLoops : public ::testing::Test {
protected:
    void Start(int threads, bool tls = false) {
        WriteFile(m_Root / "ten.txt", "0123456789");
        std::string large(kLargeSize, 0);
        for (int i = 0; i < kLargeSize; i++) large[i] = static_cast<char>('a' + (i * 7) % 26);
        WriteFile(m_Root / "large.bin", large);
        if (tls) {
            ASSERT_TRUE(m_Server.SetTLS(TestCert("server.pem").c_str(), TestCert("server.key").c_str()));
        }
        m_App.pServer = &m_Server;
        m_Server.SetThreads(threads);
        m_Port = m_Server.Init(&m_App, 0, m_Root.Path().c_str(), "127.0.0.1");
        ASSERT_GT(m_Port, 0);
        m_Thread = std::thread([this] {
            while (!m_Stop) m_Server.Dispatch(20);
        });
    }
    void TearDown() override {
        m_Stop = true;
        if (m_Thread.joinable()) m_Thread.join();
        if (m_Port > 0) m_Server.Shutdown();
        for (int fd : m_Fds) close(fd);
    }
    int Client(const char* source = "127.0.0.1") {
        int fd = ConnectFrom(source, m_Port);
        if (fd >= 0) m_Fds.push_back(fd);
        return fd;
    }
    // One answer with a Content-Length body (or a chunked one ending in the
    // last chunk) read off fd; "" when none came within 5 s.
    static std::string Answer(int fd) {
        std::string in;
        char buf[65536];
        for (;;) {
            size_t end = in.find("\r\n\r\n");
            if (end != std::string::npos) {
                size_t at = in.find("Content-Length: ");
                if (at != std::string::npos && at < end) {
                    size_t length = std::stoul(in.substr(at + 16));
                    if (in.size() >= end + 4 + length) return in.substr(0, end + 4 + length);
                } else if (in.find("\r\n0\r\n\r\n", end) != std::string::npos) {
                    return in;
                }
            }
            struct pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5000) != 1) return "";
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return "";
            in.append(buf, static_cast<size_t>(n));
        }
    }
    static bool Closed(int fd, int timeoutMs = 5000) {
        struct pollfd p = {fd, POLLRDHUP, 0};
        return poll(&p, 1, timeoutMs) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
    }

    CTempDir m_Root;
    ThreadApp m_App;
    CWebServer m_Server;
    int m_Port = 0;
    std::atomic<bool> m_Stop{false};
    std::thread m_Thread;
    std::vector<int> m_Fds;
};

}  // namespace

// 40 kept connections, three requests each: all answered, every
// connection's requests on one thread, the connections on several.
TEST_F(SeveralLoops, ConnectionsSpreadAndEachStaysOnItsLoop) {
    ASSERT_NO_FATAL_FAILURE(Start(4));
    EXPECT_EQ(4, m_Server.GetThreads());
    const int kConnections = 40;
    std::vector<int> fds;
    for (int i = 0; i < kConnections; i++) fds.push_back(Client());
    EXPECT_TRUE(WaitFor([&] { return m_Server.GetOpenCount() == kConnections; }, 5000)) << m_Server.GetOpenCount();
    for (int round = 0; round < 3; round++) {
        for (int i = 0; i < kConnections; i++) {
            std::string get = "GET /app?c=" + std::to_string(i) + "&r=" + std::to_string(round) + " HTTP/1.1\r\n\r\n";
            ASSERT_TRUE(nettest::WriteAll(fds[i], get.data(), get.size()));
        }
        for (int i = 0; i < kConnections; i++) {
            std::string answer = Answer(fds[i]);
            ASSERT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n")) << answer;
            EXPECT_NE(std::string::npos, answer.find("get:c=" + std::to_string(i) + "&r=" + std::to_string(round)));
        }
    }
    std::lock_guard<std::mutex> lock(m_App.mutex);
    EXPECT_EQ(static_cast<size_t>(kConnections), m_App.threads.size());
    for (const auto& entry : m_App.threads) EXPECT_EQ(1u, entry.second.size()) << "a connection changed threads";
    printf("[figure] 40 connections over 4 loops: served on %zu threads\n", m_App.allThreads.size());
    EXPECT_GE(m_App.allThreads.size(), 2u);
    EXPECT_LE(m_App.allThreads.size(), 4u);
}

// Slow requests on 16 connections: two loops answer two at once, never
// more.
TEST_F(SeveralLoops, CallbacksRunOnAsManyThreadsAtOnce) {
    ASSERT_NO_FATAL_FAILURE(Start(2));
    std::vector<int> fds;
    for (int i = 0; i < 16; i++) fds.push_back(Client());
    const std::string get = "GET /slow HTTP/1.1\r\n\r\n";
    for (int fd : fds) ASSERT_TRUE(nettest::WriteAll(fd, get.data(), get.size()));
    for (int fd : fds) EXPECT_EQ(0u, Answer(fd).find("HTTP/1.1 200 OK\r\n"));
    EXPECT_EQ(2, m_App.maxInFlight.load());
}

// A cap of 4 per address and 8 connections in all, over three loops: the
// fifth and sixth from one address are refused whichever loop took them,
// and so is the ninth connection.
TEST_F(SeveralLoops, LimitsHoldOverTheWholeServer) {
    nettest::LogCapture log;
    m_Server.SetMaxConnections(8);
    m_Server.SetMaxConnectionsPerAddress(4);
    ASSERT_NO_FATAL_FAILURE(Start(3));
    std::vector<int> same;
    for (int i = 0; i < 6; i++) same.push_back(Client("127.0.0.1"));
    EXPECT_TRUE(WaitFor([&] { return m_Server.GetOpenCount() == 4; }, 5000)) << m_Server.GetOpenCount();
    int closed = 0;
    for (int fd : same) closed += Closed(fd, 200) ? 1 : 0;
    EXPECT_EQ(2, closed);
    EXPECT_GE(log.Count("CWebServer: Refusing connections from 127.0.0.1 beyond 4 per address"), 1);
    for (int i = 0; i < 4; i++) Client(("127.0.0." + std::to_string(10 + i)).c_str());
    EXPECT_TRUE(WaitFor([&] { return m_Server.GetOpenCount() == 8; }, 5000)) << m_Server.GetOpenCount();
    int late = Client("127.0.0.30");
    EXPECT_TRUE(Closed(late));
    EXPECT_TRUE(WaitFor([&] { return log.Count("Max connections exceeded (8 connections)") >= 1; }, 2000));
    EXPECT_EQ(8, m_Server.GetOpenCount());
}

// Chunked answers whose chunks come from a thread that dispatches no loop.
TEST_F(SeveralLoops, DelayedAnswersComeFromAnyThread) {
    ASSERT_NO_FATAL_FAILURE(Start(2));
    std::vector<int> fds;
    for (int i = 0; i < 8; i++) fds.push_back(Client());
    const std::string get = "GET /delayed HTTP/1.1\r\n\r\n";
    for (int fd : fds) ASSERT_TRUE(nettest::WriteAll(fd, get.data(), get.size()));
    std::vector<HConnection> todo;
    ASSERT_TRUE(WaitFor([&] {
        std::lock_guard<std::mutex> lock(m_App.mutex);
        todo = m_App.delayed;
        return todo.size() == fds.size();
    }, 5000));
    CBuffer abc, none;
    abc.WriteData("abc", 3);
    for (HConnection h : todo) {
        m_Server.SendDelayed(h, abc, false);
        m_Server.SendDelayed(h, none, true);
    }
    for (int fd : fds) {
        std::string answer = Answer(fd);
        EXPECT_EQ(0u, answer.find("HTTP/1.1 200 OK\r\n")) << answer;
        EXPECT_NE(std::string::npos, answer.find("Transfer-Encoding: chunked\r\n")) << answer;
        EXPECT_NE(std::string::npos, answer.find("\r\n\r\n3\r\nabc\r\n0\r\n\r\n")) << answer;
    }
}

// 16 curl processes at once, each one connection over TLS for a small file,
// the large one (sent from the open file) and a page: all whole, served by
// both loops.
TEST_F(SeveralLoops, HttpsServesFilesAndPagesOnEveryLoop) {
    ASSERT_NO_FATAL_FAILURE(Start(2, true));
    EXPECT_TRUE(m_Server.IsTLS());
    std::string port = std::to_string(m_Port);
    // --next keeps the connection; each URL takes its options again.
    std::string options = " -s -S --max-time 20 --resolve localhost:" + port + ":127.0.0.1 --cacert " +
                          TestCert("ca.pem");
    std::string script;
    for (int i = 0; i < 16; i++) {
        std::string out = m_Root / ("out" + std::to_string(i));
        script += "curl" + options + " -o " + out + ".ten https://localhost:" + port + "/ten.txt --next" + options +
                  " -o " + out + ".large https://localhost:" + port + "/large.bin --next" + options + " -o " + out +
                  ".app 'https://localhost:" + port + "/app?i=" + std::to_string(i) + "' & ";
    }
    RunCommand(script + "wait");
    std::string large = ReadFile(m_Root / "large.bin");
    for (int i = 0; i < 16; i++) {
        std::string out = m_Root / ("out" + std::to_string(i));
        EXPECT_EQ("0123456789", ReadFile(out + ".ten")) << i;
        EXPECT_TRUE(ReadFile(out + ".large") == large) << i;
        EXPECT_EQ("get:i=" + std::to_string(i), ReadFile(out + ".app")) << i;
    }
    EXPECT_EQ(2u, m_App.AllThreads().size());
}
