// The message layer's echo server as a process, in front of cheap hostile
// peers: silent peers from one address, bodies announced and never sent, a
// burst of large bodies dropped half-way, and a peer that never reads its
// echoes. Each scenario prints its figure. Resident memory is checked in the
// plain build only: the sanitizers' allocators keep freed memory on purpose.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/src/network/mmpeer.h"
#include "tests/support/process.h"
#include "tests/support/waitfor.h"

using mmpeer::Peer;
using mmpeer::Pattern;
using mmpeer::Received;

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
const bool kPlainHeap = false;
#else
const bool kPlainHeap = true;
#endif
const DWORD kEchoType = 0x100;
const long kMiB = 1024;  // in KiB

long RssKiB(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.compare(0, 6, "VmRSS:") == 0) return std::stol(line.substr(6));
    }
    return -1;
}

// The n-th distinct peer address of a scenario.
std::string Address(int block, int n) {
    return "127." + std::to_string(block) + "." + std::to_string(n / 250) + "." + std::to_string(1 + n % 250);
}

class EchoServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        dir = MakeTempDir();
        ASSERT_TRUE(server.Start(NB_ECHOSERVER_PATH, dir));
        ASSERT_TRUE(server.WaitForOutput("port ", 10000)) << server.Output();
        std::string out = server.Output();
        port = std::stoi(out.substr(out.find("port ") + 5));
    }
    void TearDown() override {
        peers.clear();
        server.Signal(SIGINT);
        EXPECT_EQ(0, server.WaitExit(20000)) << server.Output();
        RemoveTree(dir);
    }
    // The header of a 10 MiB body as every peer sends it first after its
    // handshake (the same plaintext for all; each seals it with its key):
    // its body checksum is worked out once, not once a peer.
    std::string LargeHeader(Peer* p, const std::string& padded) {
        if (!m_bHeaderMade) {
            m_Header = mmpeer::Header(kEchoType, MM_MAX_MESSAGE_SIZE, p->seqLocal, padded);
            m_bHeaderMade = true;
        }
        EXPECT_EQ(m_Header.sequenceNumber, p->seqLocal);
        p->seqLocal++;
        return p->Seal(m_Header);
    }
    // A peer from ip, with its handshake done; null when the server refused it.
    Peer* Open(const std::string& ip) {
        int fd = ConnectFrom(ip.c_str(), port);
        if (fd < 0) return nullptr;
        peers.emplace_back(new Peer(fd));
        if (peers.back()->Handshake(MM_VERSION_CURRENT, 5000)) return peers.back().get();
        peers.pop_back();
        return nullptr;
    }
    bool Echoes(Peer* p, const std::string& body) {
        Received r;
        return p->Write(p->MessageBytes(kEchoType, body)) && p->ReadMessage(&r, 10000) && r.body == body;
    }
    long Rss() { return RssKiB(server.Pid()); }
    // Waits until the server's resident memory has settled (no change of
    // more than 1 MiB over 200 ms), at most timeoutMs.
    long SettledRss(int timeoutMs = 5000) {
        long last = Rss();
        for (int waited = 0; waited < timeoutMs; waited += 200) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            long now = Rss();
            if (labs(now - last) < kMiB) return now;
            last = now;
        }
        return last;
    }

    std::string dir;
    CTestProcess server;
    int port = 0;
    std::vector<std::unique_ptr<Peer>> peers;

private:
    MMHeader_t m_Header{};
    bool m_bHeaderMade = false;
};

TEST_F(EchoServerTest, SilentPeersFromOneAddressLeaveRoomForEveryoneElse) {
    int admitted = 0;
    for (int i = 0; i < 255; i++) admitted += Open("127.0.0.1") != nullptr;
    printf("silent peers from one address: %d of 255 admitted\n", admitted);
    EXPECT_EQ(16, admitted);
    Peer* other = Open("127.0.0.2");
    ASSERT_NE(nullptr, other);
    EXPECT_TRUE(Echoes(other, "still served"));
}

TEST_F(EchoServerTest, BodiesAnnouncedButNotSentCostWhatArrived) {
    long before = SettledRss();
    std::string padded = Pattern(MM_MAX_MESSAGE_SIZE, 1);
    for (int i = 0; i < 250; i++) {
        Peer* p = Open(Address(10, i));
        ASSERT_NE(nullptr, p) << i;
        // A 10 MiB announcement and its first kilobyte.
        ASSERT_TRUE(p->Write(LargeHeader(p, padded) + p->BodyBytes(padded.substr(0, 1024))));
    }
    long after = SettledRss();
    printf("250 announcements of 10 MiB: resident %ld -> %ld KiB (+%ld KiB)\n", before, after, after - before);
    if (kPlainHeap) {
        EXPECT_LT(after - before, 16 * kMiB);
    }
    EXPECT_TRUE(Echoes(Open("127.0.0.2"), "still served"));
}

TEST_F(EchoServerTest, MemoryOfABurstOfLargeBodiesGoesBackToTheSystem) {
    const int peersInBurst = kPlainHeap ? 250 : 16;
    const size_t sent = (kPlainHeap ? 2 : 1) << 20;
    long before = SettledRss();
    std::string padded = Pattern(MM_MAX_MESSAGE_SIZE, 2);
    std::string part;
    for (int i = 0; i < peersInBurst; i++) {
        Peer* p = Open(Address(20, i));
        ASSERT_NE(nullptr, p) << i;
        // Enciphered once, with the first peer's key: the bodies never
        // complete, so nobody checks what they decipher to.
        if (part.empty()) part = p->BodyBytes(padded.substr(0, sent));
        ASSERT_TRUE(p->Write(LargeHeader(p, padded) + part));
    }
    long peak = SettledRss();
    peers.clear();
    // The drops are seen within a pass or two; the memory goes with them.
    long after = SettledRss();
    printf("burst of %d bodies of %zu KiB dropped: resident %ld -> %ld -> %ld KiB\n", peersInBurst, sent / 1024,
           before, peak, after);
    if (kPlainHeap) {
        EXPECT_GT(peak - before, static_cast<long>(peersInBurst * (sent / 1024)) * 8 / 10);
        EXPECT_LT(after - before, 64 * kMiB);
    }
}

TEST_F(EchoServerTest, APeerThatNeverReadsItsEchoesIsHeldAtTheSendLevelAndOthersAreServed) {
    Peer* flood = Open("127.0.0.3");
    ASSERT_NE(nullptr, flood);
    long before = SettledRss();
    std::string padded = Pattern(1 << 20, 3);
    std::string body = flood->BodyBytes(padded);
    fcntl(flood->Fd(), F_SETFL, fcntl(flood->Fd(), F_GETFL) | O_NONBLOCK);
    // Writes until the server has stopped taking bytes for a second (under
    // the sanitizers, whose memory is not measured, 16 MiB at most).
    const long long most = kPlainHeap ? 512LL << 20 : 16LL << 20;
    long long written = 0;
    auto lastProgress = std::chrono::steady_clock::now();
    auto deadline = lastProgress + std::chrono::seconds(20);
    std::string pending;
    while (written < most && std::chrono::steady_clock::now() < deadline &&
           std::chrono::steady_clock::now() - lastProgress < std::chrono::seconds(1)) {
        if (pending.empty()) pending = flood->HeaderBytes(kEchoType, 1 << 20, padded) + body;
        ssize_t n = send(flood->Fd(), pending.data(), pending.size(), MSG_NOSIGNAL);
        if (n > 0) {
            pending.erase(0, static_cast<size_t>(n));
            written += n;
            lastProgress = std::chrono::steady_clock::now();
        } else {
            pollfd pfd{flood->Fd(), POLLOUT, 0};
            poll(&pfd, 1, 50);
        }
    }
    long held = SettledRss();
    printf("a peer that never reads: %lld MiB written before the server stopped reading; resident %ld -> %ld KiB "
           "(+%ld KiB)\n",
           written >> 20, before, held, held - before);
    if (kPlainHeap) {
        // The send level, one message with the buffers around it, and the
        // freed message blocks the allocator keeps in the arenas of the
        // socket and dispatch threads (up to 77 MiB seen on a busy machine).
        EXPECT_LT(held - before, 84 * kMiB);
        EXPECT_LT(written, most);
    }
    Peer* friendly = Open("127.0.0.4");
    ASSERT_NE(nullptr, friendly);
    for (int i = 0; i < 10; i++) EXPECT_TRUE(Echoes(friendly, Pattern(4096, i)));
}

}  // namespace
