// The web server's budget for request bodies against many uploads at once,
// each sent but for its last byte: what the server holds (its own counters)
// stays within the budget plus one receive per connection, the senders are
// slowed down (not read) rather than dropped, and every upload completes
// once its last byte comes. With one loop and with several.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "common/src/network/webserver.h"
#include "common/src/osutils.h"
#include "tests/common/src/network/nettest.h"
#include "tests/support/process.h"
#include "tests/support/waitfor.h"

namespace {

// The process's resident memory in KiB (for the printed figure only: other
// tests' leftovers and the allocator's caches make it no bound to test).
long RssKiB() {
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return -1;
    char line[256];
    long kib = -1;
    while (fgets(line, sizeof line, f)) {
        if (sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    }
    fclose(f);
    return kib;
}

// Counts the uploads it is handed, with their sizes.
class UploadApp : public IWebServerCallback {
public:
    int WebRequest(const CString&, const CAssocArray<CString, CString>&,
                   const CAssocArray<CString, CString>&) override {
        requests++;
        pServer->SetHeader("text/plain");
        pServer->Send(CString("ok"));
        return WEB_CONTENT;
    }
    bool WebRawRequest(HConnection, HttpVersion_t, const CString&, const CString&, const HttpHeader_t&,
                       const CBuffer& body) override {
        bodyBytes += body.Length();
        return false;
    }
    CWebServer* pServer = nullptr;
    std::atomic<int> requests{0};
    std::atomic<long long> bodyBytes{0};
};

class WebMemory : public ::testing::TestWithParam<int> {
protected:
    void SetUp() override {
        root = MakeTempDir();
        app.pServer = &server;
        server.SetThreads(GetParam());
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

    std::string root;
    UploadApp app;
    CWebServer server;
    int port = 0;
    std::atomic<bool> stop{false};
    std::thread thread;
    std::vector<int> fds;
};

// Writes what each socket still has to send, without blocking, until
// everything is sent or nothing has moved for quietMs (or limitMs have
// passed). The bytes sent in all.
long long Pump(const std::vector<int>& fds, std::vector<std::string>& left, int quietMs, int limitMs) {
    long long sent = 0;
    auto begin = std::chrono::steady_clock::now();
    auto moved = begin;
    for (;;) {
        bool any = false, pending = false;
        for (size_t i = 0; i < fds.size(); i++) {
            if (left[i].empty()) continue;
            pending = true;
            ssize_t n = send(fds[i], left[i].data(), std::min<size_t>(left[i].size(), 262144), MSG_DONTWAIT | MSG_NOSIGNAL);
            if (n > 0) {
                left[i].erase(0, static_cast<size_t>(n));
                sent += n;
                any = true;
            }
        }
        auto now = std::chrono::steady_clock::now();
        if (any) moved = now;
        if (!pending) return sent;
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - moved).count() >= quietMs) return sent;
        if (std::chrono::duration_cast<std::chrono::milliseconds>(now - begin).count() >= limitMs) return sent;
        if (!any) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace

// 250 uploads of 1 MiB from 5 addresses (50 each, within the cap per
// address), every byte but the last one sent, against the default 64 MiB
// budget.
TEST_P(WebMemory, StalledUploadsStayWithinTheBodyBudget) {
    const int kAddresses = 5, kPerAddress = 50, kClients = kAddresses * kPerAddress;
    const int kBody = 1 << 20;
    std::string body(kBody, 'u');
    std::string head = "POST /up HTTP/1.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n";
    std::vector<std::string> left;
    for (int a = 0; a < kAddresses; a++) {
        std::string source = "127.0.0." + std::to_string(a + 1);
        for (int i = 0; i < kPerAddress; i++) {
            int fd = ConnectFrom(source.c_str(), port);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            left.push_back(head + body.substr(0, kBody - 1));
        }
    }
    ASSERT_TRUE(WaitFor([&] { return server.GetOpenCount() == kClients; }, 5000)) << server.GetOpenCount();
    long rssBefore = RssKiB();
    long long sent = Pump(fds, left, 1500, 30000);
    // What the server took settles: a slow build may still be reading when
    // the pump goes quiet. Settled once the bodies stay the same across two
    // scans, so that the latest scan of the parsers saw them as they are.
    int64_t bodies = server.GetBodyMemory();
    for (int i = 0; i < 30; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2 * WEB_SCAN_MS + 100));
        int64_t now = server.GetBodyMemory();
        if (now == bodies) break;
        bodies = now;
    }
    int64_t held = server.GetHeldBytes();
    const int64_t budget = HTTP_DEFAULT_MAX_BODY_MEMORY;
    // The budget, one receive block per connection, and the one body per
    // loop that is let through over the budget (WEB_DEFAULT_MAX_BODY).
    const int64_t bound = budget + int64_t(kClients) * TCPIP_RECV_BUFFER + int64_t(GetParam()) * WEB_DEFAULT_MAX_BODY;
    printf("[figure] %d loop(s): %d stalled uploads of 1 MiB: sent %.1f MiB, the server holds %.1f MiB "
           "(bodies %.1f MiB; budget %.0f MiB, bound %.1f MiB); the process grew by %.1f MiB\n",
           GetParam(), kClients, sent / 1048576.0, held / 1048576.0, bodies / 1048576.0, budget / 1048576.0,
           bound / 1048576.0, (RssKiB() - rssBefore) / 1024.0);
    EXPECT_LE(held, bound);
    EXPECT_LE(bodies, held);
    EXPECT_GT(bodies, budget / 2) << "the budget is used";
    // Slowed down, not dropped: every connection is still there.
    EXPECT_EQ(kClients, server.GetOpenCount());
    for (int fd : fds) {
        struct pollfd p = {fd, POLLRDHUP, 0};
        ASSERT_EQ(0, poll(&p, 1, 0)) << "a stalled upload was closed";
    }
    // The rest and the last bytes: every upload completes.
    for (auto& l : left) l += body.substr(kBody - 1);
    Pump(fds, left, 20000, 60000);
    for (const auto& l : left) ASSERT_TRUE(l.empty());
    // Under the thread sanitizer the uploads complete at about 7 a second
    // while the bodies fill the budget: about 35 s for all of them.
    EXPECT_TRUE(WaitFor([&] { return app.requests.load() == kClients; }, 120000)) << app.requests.load();
    EXPECT_EQ(int64_t(kClients) * kBody, app.bodyBytes.load());
    EXPECT_TRUE(WaitFor([&] { return server.GetBodyMemory() == 0; }, 5000)) << server.GetBodyMemory();
}

INSTANTIATE_TEST_SUITE_P(Loops, WebMemory, ::testing::Values(1, 2));
