// The web server against cheap hostile clients, each attack a bounded
// scenario with the figure it must stay under: slow heads from one address,
// pipelined requests whose answers are never read, answers that stall, slow
// and endless bodies, a full server. Time-outs run in virtual time.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/src/network/formdecode.h"
#include "common/src/network/webserver.h"
#include "common/src/osutils.h"
#include "tests/common/src/network/nettest.h"
#include "tests/support/process.h"
#include "tests/support/waitfor.h"

namespace {

// Every request answered with 100 bytes of content (/k: 4 KiB); counts
// them.
class CountingApp : public IWebServerCallback {
public:
    int WebRequest(const CString& uri, const CAssocArray<CString, CString>&,
                   const CAssocArray<CString, CString>&) override {
        requests++;
        if (uri == CString("/big")) return WEB_FILE;
        pServer->SetHeader("text/plain");
        pServer->Send(CString(std::string(uri == CString("/k") ? 4096 : 100, 'a').c_str()));
        return WEB_CONTENT;
    }
    CWebServer* pServer = nullptr;
    std::atomic<int> requests{0};
};

class WebLimits : public ::testing::Test {
protected:
    void Start(int maxConnections = WEB_MAX_CONNECTIONS) {
        root = MakeTempDir();
        WriteFile(root + "/big", std::string(8 << 20, 'b'));
        app.pServer = &server;
        server.SetMaxConnections(maxConnections);
        port = server.Init(&app, 0, root.c_str());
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
        RemoveTree(root);
    }
    int Client(const char* source = "127.0.0.1") {
        int fd = ConnectFrom(source, port);
        if (fd >= 0) fds.push_back(fd);
        return fd;
    }
    // A whole GET on a new connection from source; ms until its answer, -1
    // when none came within 5 s.
    long long TimedGet(const char* source) {
        auto begin = std::chrono::steady_clock::now();
        int fd = Client(source);
        const std::string get = "GET /page HTTP/1.1\r\nConnection: close\r\n\r\n";
        std::string reply;
        if (fd < 0 || !nettest::WriteAll(fd, get.data(), get.size()) || !nettest::ReadUntilEof(fd, &reply, 5000) ||
            reply.compare(0, 15, "HTTP/1.1 200 OK") != 0)
            return -1;
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count();
    }
    // Virtual time moves on; the server's next look (at most a scan's
    // period of real time later) acts on it.
    void Advance(unsigned int ms) { OS_TestAdvanceTickCount(ms); }
    // The server ended the connection (a reset or its end of the stream),
    // seen without reading what it sent.
    static bool Closed(int fd, int timeoutMs = 5000) {
        struct pollfd p = {fd, POLLRDHUP, 0};
        return poll(&p, 1, timeoutMs) == 1 && (p.revents & (POLLHUP | POLLERR | POLLRDHUP)) != 0;
    }

    std::string root;
    CountingApp app;
    CWebServer server;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::vector<int> fds;
};

}  // namespace

// 300 half-written heads from one address: 64 are taken (one log line for
// the rest), another address is served at once, and the 64 go after the
// head time-out.
TEST_F(WebLimits, SlowHeadsFromOneAddressLeaveOthersServedAndTimeOut) {
    nettest::LogCapture log;
    Start();
    std::vector<int> slow;
    for (int i = 0; i < 300; i++) {
        int fd = Client();
        ASSERT_GE(fd, 0) << i;
        // One past the cap may have been refused (reset) before it writes.
        EXPECT_TRUE(nettest::WriteAll(fd, "GET / HTTP/1.1\r\nX-Slow: ", 24) || i >= WEB_MAX_PER_ADDRESS) << i;
        slow.push_back(fd);
    }
    std::vector<bool> gone(slow.size(), false);
    auto refused = [&] {
        int n = 0;
        for (size_t i = 0; i < slow.size(); i++) {
            if (!gone[i] && Closed(slow[i], 0)) gone[i] = true;
            n += gone[i] ? 1 : 0;
        }
        return n;
    };
    EXPECT_TRUE(WaitFor([&] { return refused() == 300 - WEB_MAX_PER_ADDRESS; }, 5000)) << refused();
    EXPECT_TRUE(WaitFor([&] { return log.Count("CWebServer: Refusing connections from 127.0.0.1 beyond 64 per address") >= 1; },
                        2000));
    EXPECT_LE(log.Count("CWebServer: Refusing connections from 127.0.0.1"), 3) << "one line per burst";
    long long ms = TimedGet("127.0.0.2");
    printf("[figure] a page for another address beside %d slow heads: %lld ms\n", WEB_MAX_PER_ADDRESS, ms);
    EXPECT_GE(ms, 0);
    Advance(WEB_HEADER_TIMEOUT_MS - 2000);
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * WEB_SCAN_MS));
    EXPECT_EQ(300 - WEB_MAX_PER_ADDRESS, refused()) << "not before the head time-out";
    Advance(2000);
    EXPECT_TRUE(WaitFor([&] { return refused() == 300; }, 3 * WEB_SCAN_MS)) << refused();
}

// 5000 pipelined GETs of 4 KiB answers that are not read: the server stops
// reading the asker once 1 MiB of answers waits, and answers the rest in
// order when the client reads again.
TEST_F(WebLimits, UnreadAnswersPauseTheAskerAndNothingIsLost) {
    Start();
    int fd = Client();
    const std::string get = "GET /k HTTP/1.1\r\n\r\n";
    // More answers (21 MB) than the kernel's buffers of both ends hold.
    const int kRequests = 5000;
    std::string all;
    for (int i = 0; i < kRequests; i++) all += get;
    std::thread writer([&] { nettest::WriteAll(fd, all.data(), all.size()); });
    // The answers pile up to the bound plus what the kernel holds, then the
    // count stops.
    int before = -1;
    for (int i = 0; i < 50 && app.requests.load() != before; i++) {
        before = app.requests.load();
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    int answered = app.requests.load();
    printf("[figure] requests answered while nobody reads: %d of %d (each answer about 4.2 KiB)\n", answered,
           kRequests);
    EXPECT_LT(answered, kRequests / 2);
    // Then everything arrives, in order.
    std::string in;
    char buf[65536];
    int statuses = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (statuses < kRequests && std::chrono::steady_clock::now() < deadline) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        for (size_t at; (at = in.find("HTTP/1.1 200 OK")) != std::string::npos;) {
            statuses++;
            in.erase(0, at + 15);
        }
    }
    writer.join();
    EXPECT_EQ(kRequests, statuses);
    EXPECT_EQ(kRequests, app.requests.load());
}

// An 8 MiB answer its asker never reads: closed after 60 s without
// progress, in virtual time, not before.
TEST_F(WebLimits, AnswersThatMakeNoProgressCloseTheConnection) {
    Start();
    int fd = Client();
    const std::string get = "GET /big HTTP/1.1\r\n\r\n";
    ASSERT_TRUE(nettest::WriteAll(fd, get.data(), get.size()));
    ASSERT_TRUE(WaitFor([&] { return app.requests.load() == 1; }, 5000));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the kernel's buffers fill
    Advance(WEB_STALL_MS - 5000);
    EXPECT_FALSE(Closed(fd, 2 * WEB_SCAN_MS));
    Advance(5000);
    EXPECT_TRUE(Closed(fd, 3 * WEB_SCAN_MS));
}

// A body that keeps coming is not cut by the idle time-out, but must end
// within the body time-out; a head past the body bound gets 413.
TEST_F(WebLimits, BodiesThatKeepComingLiveUntilTheBodyTimeOut) {
    Start();
    int fd = Client();
    const std::string head = "POST /form HTTP/1.1\r\nContent-Length: 1000\r\n\r\n";
    ASSERT_TRUE(nettest::WriteAll(fd, head.data(), head.size()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * WEB_SCAN_MS));
    for (int step = 1; step * 60000 < WEB_BODY_TIMEOUT_MS; step++) {
        Advance(60000);
        ASSERT_TRUE(nettest::WriteAll(fd, "k=v&", 4));
        EXPECT_FALSE(Closed(fd, 2 * WEB_SCAN_MS)) << "after " << step << " minutes";
    }
    Advance(60000);
    EXPECT_TRUE(Closed(fd, 3 * WEB_SCAN_MS));
    int big = Client();
    const std::string tooLarge = "POST /form HTTP/1.1\r\nContent-Length: 1048577\r\n\r\n";
    std::string reply;
    ASSERT_TRUE(nettest::WriteAll(big, tooLarge.data(), tooLarge.size()));
    ASSERT_TRUE(nettest::ReadUntilEof(big, &reply, 5000));
    EXPECT_EQ(0u, reply.find("HTTP/1.1 413 Payload Too Large\r\n")) << reply;
    // Fields: as many as an application may need, and one more.
    for (int fields : {WEB_MAX_FORM_FIELDS, WEB_MAX_FORM_FIELDS + 1}) {
        std::string form;
        for (int i = 0; i < fields; i++) form += (i ? "&k" : "k") + std::to_string(i) + "=v";
        std::string post = "POST /form HTTP/1.1\r\nConnection: close\r\nContent-Length: " + std::to_string(form.size()) +
                           "\r\n\r\n" + form;
        int c = Client();
        reply.clear();
        ASSERT_TRUE(nettest::WriteAll(c, post.data(), post.size()));
        ASSERT_TRUE(nettest::ReadUntilEof(c, &reply, 5000));
        EXPECT_EQ(0u, reply.find(fields > WEB_MAX_FORM_FIELDS ? "HTTP/1.1 413" : "HTTP/1.1 200")) << fields;
    }
}

// Each server counts its own connections: past its maximum newcomers are
// refused with one line, and the ones it holds are served.
TEST_F(WebLimits, AFullServerRefusesNewcomersAndServesItsOwn) {
    nettest::LogCapture log;
    Start(8);
    std::vector<int> held;
    for (int i = 0; i < 8; i++) held.push_back(Client(("127.0.0." + std::to_string(10 + i)).c_str()));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int late = Client("127.0.0.30");
    EXPECT_TRUE(Closed(late, 2000));
    EXPECT_TRUE(WaitFor([&] { return log.Count("Max connections exceeded (8 connections)") == 1; }, 2000));
    const std::string get = "GET /p HTTP/1.1\r\nConnection: close\r\n\r\n";
    std::string reply;
    ASSERT_TRUE(nettest::WriteAll(held[0], get.data(), get.size()));
    ASSERT_TRUE(nettest::ReadUntilEof(held[0], &reply, 5000));
    EXPECT_EQ(0u, reply.find("HTTP/1.1 200 OK"));
}
