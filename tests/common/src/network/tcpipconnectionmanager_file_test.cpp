// Files sent by the kernel from a descriptor: in order with the bytes queued
// around them, byte-exact from any offset, their descriptors closed once
// sent or dropped, and a file that proves short ends only its connection.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>

#include "common/src/network/tcpipsocket.h"
#include "tests/common/src/network/nettest.h"

namespace {

class FileSend : public nettest::ManagerTest {
protected:
    void SetUp() override {
        char name[] = "/tmp/nb_filesend_XXXXXX";
        int fd = mkstemp(name);
        ASSERT_GE(fd, 0);
        m_Path = name;
        m_Bytes.resize(3 * 1024 * 1024 + 17);
        // The i/251 term shifts the 256-byte cycle of i*7, so bytes read from a wrong offset would
        // not match by chance.
        for (size_t i = 0; i < m_Bytes.size(); i++) m_Bytes[i] = static_cast<char>((i * 7 + i / 251) & 0xFF);
        // Only the unique name from mkstemp is kept; the file is filled through a fresh stream,
        // and TearDown unlinks it by that name.
        close(fd);
        std::ofstream(m_Path, std::ios::binary).write(m_Bytes.data(), static_cast<std::streamsize>(m_Bytes.size()));
    }
    void TearDown() override { unlink(m_Path.c_str()); }
    int Open() { return open(m_Path.c_str(), O_RDONLY | O_CLOEXEC); }
    static bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

    std::string m_Path;
    std::string m_Bytes;
};

}  // namespace

TEST_F(FileSend, ArrivesByteExactBetweenTheBytesQueuedAroundItAndItsDescriptorIsClosed) {
    int peer = -1;
    HConnection h = AcceptPeer(&peer);
    ASSERT_NE(nullptr, h);
    // Once directly into an idle socket, once behind a queue the socket
    // thread sends.
    for (bool behindQueue : {false, true}) {
        // FillQueue's count of 'q' bytes is what the peer must read before "head:" when the file
        // waits behind a queue.
        size_t before = behindQueue ? FillQueue(h) : 0;
        int fd = Open();
        const int64_t offset = behindQueue ? 1000 : 0;
        // offset + length + 5 equals the file size, so the file's last 5 bytes are never sent:
        // with offset 1000 that is 3145745 - 1000 - 5 = 3144740 bytes.
        const int64_t length = static_cast<int64_t>(m_Bytes.size()) - offset - 5;
        ASSERT_TRUE(server.mgr.SendFile(h, "head:", 5, fd, offset, length));
        // Behind a queue the file has not been sent yet, so its descriptor must still be open; the
        // direct case may already have closed it.
        EXPECT_TRUE(!behindQueue || IsOpen(fd));
        server.mgr.SendData(h, ":tail", 5);
        std::string expected = std::string(before, 'q') + "head:" +
                               m_Bytes.substr(static_cast<size_t>(offset), static_cast<size_t>(length)) + ":tail";
        std::string got(expected.size(), '\0');
        ASSERT_TRUE(nettest::ReadExactly(peer, &got[0], got.size(), 10000));
        EXPECT_TRUE(got == expected) << "behind a queue: " << behindQueue;
        // Both conditions together show the file was taken off the queue and its descriptor closed
        // once sent.
        EXPECT_TRUE(nettest::WaitUntil([&] { return server.mgr.GetQueuedBytes(h) == 0 && !IsOpen(fd); }, 3000));
    }
}

TEST_F(FileSend, ShorterThanPromisedEndsTheConnectionAfterWhatTheFileHad) {
    int peer = -1;
    HConnection h = AcceptPeer(&peer);
    ASSERT_NE(nullptr, h);
    int fd = Open();
    // The promised length runs 4096 bytes past the file's end.
    ASSERT_TRUE(server.mgr.SendFile(h, nullptr, 0, fd, 0, static_cast<int64_t>(m_Bytes.size()) + 4096));
    size_t received = 0;
    // Any end of stream passes (EOF or reset); only a timeout fails.
    EXPECT_NE(nettest::PEER_TIMEOUT, nettest::ReadToEnd(peer, &received, 10000));
    EXPECT_LE(received, m_Bytes.size());
    EXPECT_EQ(TCPIP_REASON_SEND, AwaitDisconnect(h).reason);
    EXPECT_FALSE(IsOpen(fd));
}

TEST_F(FileSend, ADroppedConnectionClosesTheDescriptorOfItsQueuedFile) {
    int peer = -1;
    HConnection h = AcceptPeer(&peer);
    ASSERT_NE(nullptr, h);
    FillQueue(h);
    int fd = Open();
    ASSERT_TRUE(server.mgr.SendFile(h, nullptr, 0, fd, 0, static_cast<int64_t>(m_Bytes.size())));
    EXPECT_TRUE(IsOpen(fd));
    server.mgr.Disconnect(h, false);
    AwaitDisconnect(h);
    EXPECT_FALSE(IsOpen(fd));
}

TEST(FileSendSocket, APeerThatHasGoneGetsNoSignalOnlyAnError) {
    int pair[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, pair));
    close(pair[1]);
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    int64_t offset = 0;
    int error = 0;
    // SIGPIPE's default would end this process here.
    EXPECT_EQ(-1, TCPIP_SendFile(pair[0], fd, &offset, 4096, &error));
    EXPECT_EQ(EPIPE, error);
    EXPECT_EQ(0, offset);
    sigset_t pending;
    sigpending(&pending);
    // No SIGPIPE is left pending either.
    EXPECT_EQ(0, sigismember(&pending, SIGPIPE));
    close(fd);
    close(pair[0]);
}
