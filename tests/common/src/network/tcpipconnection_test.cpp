// One connection driven by hand over a real loopback pair: the send queue at
// the byte level, the batch rule, the time-out phases under virtual time, the
// disconnect procedure and its reason codes, and (in debug builds) the lock
// rule every operation checks.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <vector>

#include "common/src/network/tcpipconnection.h"
#include "tests/common/src/network/nettest.h"

namespace {

// A connection of our own over a loopback pair (or an outgoing one), with the
// manager's part (lock, timers, logger field) played by the rig.
struct Rig {
    CTimerManager timers;
    HMutex lock = OS_MutexCreate(MT_BINARY);
    nettest::RecordingLogger logger;
    IConnectionManagerLogger* pLogger = nullptr;
    CTCPIPConnection* conn = nullptr;
    int peer = -1;

    ~Rig() {
        if (conn) {
            delete conn->DetachResolver();
            OS_MutexLock(lock);
            conn->CloseSocket(true);
            OS_MutexUnlock(lock);
            delete conn;
        }
        if (peer >= 0) close(peer);
        OS_MutexDestroy(lock);
    }

    // An accepted, announced (CONNECTED) connection; peer is the far end.
    void Accepted(bool smallBuffers = false) {
        int port = 0;
        int listener = nettest::ListenLoopback(&port);
        peer = nettest::ConnectClient(port);
        int s = accept(listener, nullptr, nullptr);
        close(listener);
        ASSERT_GE(s, 0);
        if (smallBuffers) {
            nettest::SmallBuffers(s);
            nettest::SmallBuffers(peer);
        }
        fcntl(s, F_SETFL, fcntl(s, F_GETFL, 0) | O_NONBLOCK);
        OS_MutexLock(lock);
        conn = new CTCPIPConnection(7, s, port, "127.0.0.1", &timers, lock, &pLogger, true);
        conn->Announce();
        OS_MutexUnlock(lock);
        ASSERT_EQ(TCPIP_STATUS_CONNECTED, conn->GetStatus());
    }

    // An outgoing connection, its lookup started (a name) and, with
    // announce, moved to its working state. With keepLocked the lock stays
    // held, which keeps a lookup's answer out, as a slow name server would.
    void Outgoing(const char* address, int port, bool announce, bool keepLocked = false) {
        OS_MutexLock(lock);
        conn = new CTCPIPConnection(8, -1, port, address, &timers, lock, &pLogger, false);
        conn->Start();
        if (announce) conn->Announce();
        if (!keepLocked) OS_MutexUnlock(lock);
    }

    void Disconnect(int reason, bool flush) {
        OS_MutexLock(lock);
        conn->Disconnect(reason, flush);
        OS_MutexUnlock(lock);
    }

    void Flush() {
        OS_MutexLock(lock);
        conn->SendData();
        OS_MutexUnlock(lock);
    }

    bool Queue(const std::string& data) {
        OS_MutexLock(lock);
        bool ok = conn->QueueData(data.data(), static_cast<int>(data.size()));
        OS_MutexUnlock(lock);
        return ok;
    }

    // Timer callbacks run with the connection lock held, as in the socket thread.
    void Tick(unsigned int advanceMs) {
        OS_TestAdvanceTickCount(advanceMs);
        OS_MutexLock(lock);
        timers.Dispatch();
        OS_MutexUnlock(lock);
    }

    // Queues until the kernel buffers are full and the queue holds data.
    void FillUntilQueued() {
        std::string chunk(65536, 'x');
        for (int i = 0; i < 200 && conn->GetQueueBlockCount() == 0; i++) Queue(chunk);
        ASSERT_GT(conn->GetQueueBlockCount(), 0);
        // More than the kernel buffers can absorb later on.
        for (int i = 0; i < 64; i++) Queue(chunk);
    }
};

}  // namespace

TEST(ConnectionAddress, OnlyStrictDottedQuadsCountAsAddresses) {
    EXPECT_TRUE(TCPIP_IsDottedAddress("127.0.0.1"));
    EXPECT_TRUE(TCPIP_IsDottedAddress("123.123.123.123"));  // 15 characters
    EXPECT_TRUE(TCPIP_IsDottedAddress("255.255.255.254"));
    EXPECT_FALSE(TCPIP_IsDottedAddress("255.255.255.255"));  // resolved as a name
    EXPECT_FALSE(TCPIP_IsDottedAddress("localhost"));
    EXPECT_FALSE(TCPIP_IsDottedAddress("127.1"));
    EXPECT_FALSE(TCPIP_IsDottedAddress("0000000000000000127.0.0.1"));
    EXPECT_FALSE(TCPIP_IsDottedAddress(""));
}

TEST(ConnectionQueue, SmallWritesWhileConnectingShareOneBlock) {
    Rig rig;
    rig.Outgoing("127.0.0.1", nettest::ClosedPort(), true);
    ASSERT_EQ(TCPIP_STATUS_CONNECTING, rig.conn->GetStatus());
    for (int i = 0; i < 3; i++) EXPECT_TRUE(rig.Queue(std::string(100, 'a' + i)));
    ASSERT_EQ(1, rig.conn->GetQueueBlockCount());
    EXPECT_EQ(300u, rig.conn->GetQueueBlockUsed(0));
    EXPECT_EQ(4096u, rig.conn->GetQueueBlockAlloc(0));
    EXPECT_EQ(300u, rig.conn->GetQueuedBytes());
}

TEST(ConnectionQueue, LargeWriteGetsABlockOfItsOwnSizeAndTheNextWriteANewBlock) {
    Rig rig;
    rig.Outgoing("127.0.0.1", nettest::ClosedPort(), true);
    rig.Queue(std::string(5000, 'L'));
    rig.Queue(std::string(100, 's'));
    ASSERT_EQ(2, rig.conn->GetQueueBlockCount());
    EXPECT_EQ(5000u, rig.conn->GetQueueBlockAlloc(0));
    EXPECT_EQ(5000u, rig.conn->GetQueueBlockUsed(0));
    EXPECT_EQ(4096u, rig.conn->GetQueueBlockAlloc(1));
    EXPECT_EQ(100u, rig.conn->GetQueueBlockUsed(1));
}

TEST(ConnectionQueue, WriteThatExactlyFillsTheFreeSpaceStartsANewBlock) {
    Rig rig;
    rig.Outgoing("127.0.0.1", nettest::ClosedPort(), true);
    rig.Queue(std::string(1000, 'a'));
    rig.Queue(std::string(3095, 'b'));  // one byte less than the free space: fits
    ASSERT_EQ(1, rig.conn->GetQueueBlockCount());
    EXPECT_EQ(4095u, rig.conn->GetQueueBlockUsed(0));
    rig.Queue(std::string(1, 'c'));  // exactly the free space: new block
    ASSERT_EQ(2, rig.conn->GetQueueBlockCount());
    EXPECT_EQ(1u, rig.conn->GetQueueBlockUsed(1));
}

// The gauge counts the memory the queue holds, not the bytes in it: 2049-byte
// writes take a 4096-byte block each, and the blocks leave it as they go.
TEST(ConnectionQueue, GaugeCountsTheBlocksTheQueueHoldsUntilTheyAreFreed) {
    Rig rig;
    rig.Outgoing("127.0.0.1", nettest::ClosedPort(), true);
    std::atomic<int64_t> gauge{100};
    OS_MutexLock(rig.lock);
    rig.conn->SetQueueGauge(&gauge);
    OS_MutexUnlock(rig.lock);
    for (int i = 0; i < 3; i++) rig.Queue(std::string(2049, 'p'));
    EXPECT_EQ(3 * 2049u, rig.conn->GetQueuedBytes());
    EXPECT_EQ(3 * 4096u, rig.conn->GetQueueHeld());
    EXPECT_EQ(100 + 3 * 4096, gauge.load());
    OS_MutexLock(rig.lock);
    rig.conn->Disconnect(-1, false);  // the socket goes, and the queue with it
    rig.conn->SetQueueGauge(nullptr);
    OS_MutexUnlock(rig.lock);
    EXPECT_EQ(100, gauge.load());
    EXPECT_EQ(0u, rig.conn->GetQueueHeld());
}

// Waiting data is shared by bytes among lanes: a quiet lane's few bytes go
// right behind the block being sent, a lane's own bytes keep their order
// (and coalesce), a big newcomer finishes by its size, lane 0 joins the end.
TEST(ConnectionQueue, LanesShareTheQueueFairlyByBytes) {
    Rig rig;
    rig.Outgoing("127.0.0.1", nettest::ClosedPort(), true);
    const struct {
        uintptr_t lane;
        int bytes;
    } writes[] = {{1, 5000}, {1, 5000}, {1, 5000}, {2, 16}, {2, 16}, {1, 5000}, {3, 12000}, {0, 100}, {2, 16}};
    for (const auto& w : writes) {
        OS_MutexLock(rig.lock);
        EXPECT_TRUE(rig.conn->QueueDataBounded(std::string(static_cast<size_t>(w.bytes), 'q').data(), w.bytes,
                                               1 << 20, 1 << 22, 1000, w.lane));
        OS_MutexUnlock(rig.lock);
    }
    const struct {
        uintptr_t lane;
        DWORD used;
    } blocks[] = {{1, 5000}, {2, 48}, {1, 5000}, {1, 5000}, {3, 12000}, {1, 5000}, {0, 100}};
    ASSERT_EQ(7, rig.conn->GetQueueBlockCount());
    for (int i = 0; i < 7; i++) {
        EXPECT_EQ(blocks[i].lane, rig.conn->GetQueueBlockLane(i)) << i;
        EXPECT_EQ(blocks[i].used, rig.conn->GetQueueBlockUsed(i)) << i;
    }
}

// A gathered message (a frame header and its packet) is one message to the
// lanes: its head and data share a block, never split by another lane,
// small or large; the bounds count both; a connected socket gets them in
// order, whether they go out at once or wait.
TEST(ConnectionQueue, GatheredMessagesStayWholeAmongLanesAndCountTheirHead) {
    Rig rig;
    rig.Outgoing("127.0.0.1", nettest::ClosedPort(), true);
    const struct {
        uintptr_t lane;
        int head, bytes;
    } writes[] = {{1, 4, 5000}, {1, 10, 5000}, {2, 2, 16}, {2, 2, 3000}, {1, 2, 100}, {0, 4, 100}};
    for (const auto& w : writes) {
        std::string head(static_cast<size_t>(w.head), 'h'), data(static_cast<size_t>(w.bytes), 'd');
        OS_MutexLock(rig.lock);
        EXPECT_TRUE(rig.conn->QueueGatheredBounded(head.data(), w.head, data.data(), w.bytes, 1 << 20, 1 << 22, 1000,
                                                   w.lane));
        OS_MutexUnlock(rig.lock);
    }
    const struct {
        uintptr_t lane;
        DWORD used;
    } blocks[] = {{1, 5004}, {2, 18 + 3002}, {1, 5010}, {1, 102}, {0, 104}};
    ASSERT_EQ(5, rig.conn->GetQueueBlockCount());
    for (int i = 0; i < 5; i++) {
        EXPECT_EQ(blocks[i].lane, rig.conn->GetQueueBlockLane(i)) << i;
        EXPECT_EQ(blocks[i].used, rig.conn->GetQueueBlockUsed(i)) << i;
    }
    EXPECT_EQ(5004u + 3020 + 5010 + 102 + 104, rig.conn->GetQueuedBytes());
    // The hard cap counts the head: one byte over it and nothing is queued.
    uint64_t queued = rig.conn->GetQueuedBytes();
    std::string data(100, 'x');
    OS_MutexLock(rig.lock);
    EXPECT_FALSE(rig.conn->QueueGatheredBounded("hh", 2, data.data(), 100, 64, queued + 101, 1000, 3));
    EXPECT_TRUE(rig.conn->QueueGatheredBounded("hh", 2, data.data(), 100, 64, queued + 102, 1000, 3));
    OS_MutexUnlock(rig.lock);

    Rig direct;
    direct.Accepted();
    std::string big(70000, 'b');
    OS_MutexLock(direct.lock);
    EXPECT_TRUE(direct.conn->QueueGatheredBounded("\x82\x7e", 2, "small", 5, 1 << 20, 1 << 22, 1000, 1));
    EXPECT_TRUE(direct.conn->QueueGatheredBounded("HEAD", 4, big.data(), 70000, 1 << 20, 1 << 22, 1000, 1));
    OS_MutexUnlock(direct.lock);
    std::string got(7 + 70004, '\0');
    ASSERT_TRUE(nettest::ReadExactly(direct.peer, &got[0], got.size(), 5000));
    EXPECT_EQ(std::string("\x82\x7esmall") + "HEAD" + big, got);
    EXPECT_EQ(7u + 70004u, direct.conn->GetDataSent());
}

TEST(ConnectionQueue, DataForAnUnannouncedOutgoingConnectionWaitsInTheQueue) {
    Rig rig;
    rig.Outgoing("127.0.0.1", nettest::ClosedPort(), false);
    ASSERT_EQ(TCPIP_STATUS_ESTABLISHED, rig.conn->GetStatus());
    EXPECT_TRUE(rig.Queue("early"));
    EXPECT_EQ(5u, rig.conn->GetQueuedBytes());
}

TEST(ConnectionQueue, ConnectedSocketSendsDirectlyWithoutQueueing) {
    Rig rig;
    rig.Accepted();
    rig.pLogger = &rig.logger;
    EXPECT_TRUE(rig.Queue("hello"));
    EXPECT_EQ(0, rig.conn->GetQueueBlockCount());
    EXPECT_FALSE(rig.conn->GetTimer()->IsEnabled());
    char buf[5];
    ASSERT_TRUE(nettest::ReadExactly(rig.peer, buf, 5, 2000));
    EXPECT_EQ("hello", std::string(buf, 5));
    EXPECT_EQ(1, rig.logger.Count("TCPIP: Pre-sent data, size = 0x0005"));
    EXPECT_TRUE(rig.conn->HasDataFlowed());
    EXPECT_EQ(5u, rig.conn->GetDataSent());
}

TEST(ConnectionQueue, FortiethCallWithinOneTickIsQueuedAndLogsForceBatch) {
    Rig rig;
    rig.Accepted();
    bool measured = false;
    int batchLines = 0;
    for (int attempt = 0; attempt < 200 && !measured; attempt++) {
        unsigned int start = OS_GetTickCount();
        while (OS_GetTickCount() == start) {
        }
        unsigned int tick = OS_GetTickCount();
        // Without the logger until the 40th call: keeps the burst short
        // enough for one tick even in sanitizer builds.
        rig.pLogger = nullptr;
        OS_MutexLock(rig.lock);
        for (int i = 0; i < 39; i++) rig.conn->QueueData("z", 1);
        rig.pLogger = &rig.logger;
        rig.conn->QueueData("z", 1);
        OS_MutexUnlock(rig.lock);
        if (OS_GetTickCount() != tick) {
            // The burst may have straddled a tick: inconclusive. Flush and
            // drain, then try again.
            rig.Flush();
            ASSERT_EQ(0, rig.conn->GetQueueBlockCount());
            char buf[40];
            ASSERT_TRUE(nettest::ReadExactly(rig.peer, buf, 40, 2000));
            batchLines = rig.logger.Count("TCPIP: Force Batch ON");
            continue;
        }
        measured = true;
        ASSERT_EQ(1, rig.conn->GetQueueBlockCount());
        EXPECT_EQ(1u, rig.conn->GetQueueBlockUsed(0));
        EXPECT_EQ(batchLines + 1, rig.logger.Count("TCPIP: Force Batch ON"));
        char buf[39];
        EXPECT_TRUE(nettest::ReadExactly(rig.peer, buf, 39, 2000));
        // The send-stall timer was armed when the queue got its first block.
        EXPECT_TRUE(rig.conn->GetTimer()->IsEnabled());
        EXPECT_EQ(360000, rig.conn->GetTimer()->GetInterval());
        // Once the queue holds data, later calls append to it.
        rig.Queue("y");
        EXPECT_EQ(2u, rig.conn->GetQueueBlockUsed(0));
        // The socket thread's flush then sends the queue in one call.
        rig.Flush();
        EXPECT_EQ(0, rig.conn->GetQueueBlockCount());
        EXPECT_FALSE(rig.conn->GetTimer()->IsEnabled());
        ASSERT_TRUE(nettest::ReadExactly(rig.peer, buf, 2, 2000));
        EXPECT_EQ("zy", std::string(buf, 2));
    }
    if (!measured) GTEST_SKIP() << "no 40-call burst fitted into one millisecond on this machine";
}

TEST(ConnectionQueue, PartialSendQueuesTheRestInOrderAndTheFlushDeliversAll) {
    Rig rig;
    rig.Accepted(true);
    std::string sent;
    for (int i = 0; i < 200 && rig.conn->GetQueueBlockCount() == 0; i++) {
        std::string chunk(65536, static_cast<char>('A' + i % 26));
        rig.Queue(chunk);
        sent += chunk;
    }
    ASSERT_GT(rig.conn->GetQueueBlockCount(), 0);
    EXPECT_TRUE(rig.conn->GetTimer()->IsEnabled());
    // The peer drains, this thread plays the socket thread's flushes.
    std::string received(sent.size(), 0);
    size_t got = 0;
    ASSERT_TRUE(nettest::WaitUntil(
        [&] {
            ssize_t r;
            while ((r = recv(rig.peer, &received[got], sent.size() - got, MSG_DONTWAIT)) > 0) {
                got += static_cast<size_t>(r);
            }
            if (rig.conn->HasQueuedData()) rig.Flush();
            return got == sent.size();
        },
        10000));
    EXPECT_TRUE(received == sent);
    EXPECT_EQ(0u, rig.conn->GetQueuedBytes());
    EXPECT_FALSE(rig.conn->GetTimer()->IsEnabled());
}

TEST(ConnectionTimeouts, QueuedDataThatFindsNoWritableMomentForSixMinutesEndsTheConnection) {
    Rig rig;
    rig.Accepted(true);
    rig.FillUntilQueued();
    EXPECT_EQ(360000, rig.conn->GetTimer()->GetInterval());
    rig.Tick(300000);
    // A flush attempt (the peer still reads nothing) restarts the period.
    rig.Flush();
    rig.Tick(300000);
    EXPECT_EQ(TCPIP_STATUS_CONNECTED, rig.conn->GetStatus());
    rig.Tick(61000);
    EXPECT_EQ(TCPIP_STATUS_DISCONNECTED, rig.conn->GetStatus());
    EXPECT_EQ(TCPIP_REASON_TIMEOUT, rig.conn->GetClientError());
    EXPECT_TRUE(rig.conn->IsDisconnectPending());
    EXPECT_EQ(-1, rig.conn->GetSocket());
}

TEST(ConnectionTimeouts, NameThatNeverResolvesEndsAfterSixtySeconds) {
    Rig rig;
    rig.Outgoing("localhost", 80, true, true);
    EXPECT_EQ(TCPIP_STATUS_RESOLVE, rig.conn->GetStatus());
    EXPECT_EQ(60000, rig.conn->GetTimer()->GetInterval());
    rig.conn->QueueData("queued", 6);
    OS_TestAdvanceTickCount(59000);
    rig.timers.Dispatch();
    EXPECT_EQ(TCPIP_STATUS_RESOLVE, rig.conn->GetStatus());
    OS_TestAdvanceTickCount(2000);
    rig.timers.Dispatch();
    EXPECT_EQ(TCPIP_STATUS_DISCONNECTED, rig.conn->GetStatus());
    EXPECT_EQ(TCPIP_REASON_RESOLVE, rig.conn->GetClientError());
    OS_MutexUnlock(rig.lock);
    // The late answer is ignored.
    delete rig.conn->DetachResolver();
    EXPECT_EQ(TCPIP_STATUS_DISCONNECTED, rig.conn->GetStatus());
    EXPECT_STREQ("", rig.conn->GetIP());
}

TEST(ConnectionTimeouts, ResolvedNameMovesOnToConnecting) {
    Rig rig;
    rig.Outgoing("localhost", 80, true);
    ASSERT_TRUE(nettest::WaitUntil(
        [&] {
            OS_MutexLock(rig.lock);
            bool done = rig.conn->GetStatus() != TCPIP_STATUS_RESOLVE;
            OS_MutexUnlock(rig.lock);
            return done;
        },
        5000));
    EXPECT_EQ(TCPIP_STATUS_CONNECTING, rig.conn->GetStatus());
    EXPECT_STREQ("127.0.0.1", rig.conn->GetIP());
    EXPECT_TRUE(rig.conn->IsResolved());
    EXPECT_FALSE(rig.conn->GetTimer()->IsEnabled());
    EXPECT_EQ(360000, rig.conn->GetTimer()->GetInterval());
}

TEST(ConnectionTimeouts, NameWithoutAnAddressFailsWithTheResolveCode) {
    Rig rig;
    rig.Outgoing("no-such-host.invalid", 80, false);
    ASSERT_TRUE(nettest::WaitUntil(
        [&] {
            OS_MutexLock(rig.lock);
            bool done = rig.conn->IsDisconnectPending();
            OS_MutexUnlock(rig.lock);
            return done;
        },
        5000));
    EXPECT_EQ(TCPIP_REASON_RESOLVE, rig.conn->GetClientError());
    OS_MutexLock(rig.lock);
    rig.conn->Announce();  // a pending disconnect goes straight to DISCONNECTED
    OS_MutexUnlock(rig.lock);
    EXPECT_EQ(TCPIP_STATUS_DISCONNECTED, rig.conn->GetStatus());
}

TEST(ConnectionTimeouts, FlushClosesSixtySecondsLaterEvenWhenTheQueueDrainedAtOnce) {
    nettest::LogCapture log;
    Rig rig;
    rig.Accepted();
    rig.Queue("bye");
    rig.Disconnect(TCPIP_REASON_LOCAL, true);
    EXPECT_EQ(TCPIP_STATUS_FLUSHING, rig.conn->GetStatus());
    EXPECT_EQ(60000, rig.conn->GetTimer()->GetInterval());
    EXPECT_TRUE(rig.conn->IsDisconnectPending());
    EXPECT_FALSE(rig.Queue("late"));  // dropped while flushing
    rig.Tick(59000);
    EXPECT_EQ(TCPIP_STATUS_FLUSHING, rig.conn->GetStatus());
    rig.Tick(2000);
    EXPECT_EQ(TCPIP_STATUS_DISCONNECTED, rig.conn->GetStatus());
    EXPECT_EQ(TCPIP_REASON_LOCAL, rig.conn->GetClientError());
    // Drained: an orderly end after the data.
    char buf[3];
    ASSERT_TRUE(nettest::ReadExactly(rig.peer, buf, 3, 2000));
    EXPECT_EQ("bye", std::string(buf, 3));
    size_t more = 0;
    EXPECT_EQ(nettest::PEER_EOF, nettest::ReadToEnd(rig.peer, &more, 2000));
    EXPECT_EQ(0, log.Count("Socket has timed out while flushing with unsent data."));
}

TEST(ConnectionTimeouts, FlushTimeOutWithUnsentDataIsLogged) {
    nettest::LogCapture log;
    Rig rig;
    rig.Accepted(true);
    rig.FillUntilQueued();
    rig.Disconnect(TCPIP_REASON_LOCAL, true);
    rig.Tick(61000);
    EXPECT_EQ(TCPIP_STATUS_DISCONNECTED, rig.conn->GetStatus());
    EXPECT_EQ(1, log.Count("Socket has timed out while flushing with unsent data."));
    EXPECT_EQ(TCPIP_REASON_LOCAL, rig.conn->GetClientError());
    // Abandoned: the peer gets a reset, not the rest and an end of stream.
    size_t bytes = 0;
    EXPECT_EQ(nettest::PEER_RESET, nettest::ReadToEnd(rig.peer, &bytes, 5000));
}

TEST(ConnectionDisconnect, BrokenPeerEndsAFlushAtOnceInsteadOfSpinning) {
    Rig rig;
    rig.Accepted(true);
    rig.FillUntilQueued();
    rig.Disconnect(TCPIP_REASON_LOCAL, true);
    // Closing with unread data resets the connection.
    close(rig.peer);
    rig.peer = -1;
    bool ended = nettest::WaitUntil(
        [&] {
            OS_MutexLock(rig.lock);
            rig.conn->SendData();
            bool done = rig.conn->GetStatus() == TCPIP_STATUS_DISCONNECTED;
            OS_MutexUnlock(rig.lock);
            return done;
        },
        2000);
    EXPECT_TRUE(ended);
    EXPECT_EQ(TCPIP_REASON_LOCAL, rig.conn->GetClientError());  // the first cause stays
}

TEST(ConnectionDisconnect, FirstRecordedReasonWins) {
    Rig rig;
    rig.Accepted();
    rig.pLogger = &rig.logger;
    rig.Disconnect(0x20000001, false);
    rig.Disconnect(0x20000002, false);
    EXPECT_EQ(0x20000001, rig.conn->GetClientError());
    EXPECT_EQ(TCPIP_STATUS_DISCONNECTED, rig.conn->GetStatus());
    EXPECT_EQ(1, rig.logger.Count("TCPIP: Disconnect 0x20000001"));
    EXPECT_TRUE(nettest::WaitForEof(rig.peer, 2000));
    EXPECT_FALSE(rig.Queue("x"));
}

TEST(ConnectionDisconnect, LocalDisconnectIsNotOverwrittenByALaterFailure) {
    Rig rig;
    // Its resolver fails shortly, but has to wait for the lock.
    rig.Outgoing("no-such-host.invalid", 80, true, true);
    rig.conn->Disconnect(TCPIP_REASON_LOCAL, false);
    OS_MutexUnlock(rig.lock);
    delete rig.conn->DetachResolver();  // waits for ResolveFailed
    EXPECT_EQ(TCPIP_REASON_LOCAL, rig.conn->GetClientError());
}

TEST(ConnectionDisconnect, ConnectStepOpensANonDelayedSocket) {
    Rig rig;
    int port = 0;
    int listener = nettest::ListenLoopback(&port);
    rig.Outgoing("127.0.0.1", port, true);
    OS_MutexLock(rig.lock);
    rig.conn->QueueData("q", 1);
    rig.conn->Connect();
    OS_MutexUnlock(rig.lock);
    EXPECT_EQ(TCPIP_STATUS_CONNECTED, rig.conn->GetStatus());
    // Data queued before the connect is guarded by the send-stall timer.
    EXPECT_TRUE(rig.conn->GetTimer()->IsEnabled());
    int flag = 0;
    socklen_t len = sizeof(flag);
    ASSERT_EQ(0, getsockopt(rig.conn->GetSocket(), IPPROTO_TCP, TCP_NODELAY, &flag, &len));
    EXPECT_NE(0, flag);
    close(listener);
}

TEST(ConnectionDeathTest, FlushingAConnectionThatIsAlreadyFlushingIsFatal) {
    Rig rig;
    rig.Accepted();
    rig.Disconnect(TCPIP_REASON_LOCAL, true);
    EXPECT_DEATH(rig.Disconnect(TCPIP_REASON_LOCAL, true), "already flushing");
}

TEST(ConnectionDeathTest, QueueingZeroBytesIsFatal) {
    Rig rig;
    rig.Accepted();
    EXPECT_DEATH(rig.Queue(std::string()), "QueueData of 0 bytes");
}

#ifndef NDEBUG
// The rule that every operation runs under the connection lock is checked,
// so a caller that forgets it fails at once instead of as a rare race.
TEST(ConnectionDeathTest, OperationsWithoutTheConnectionLockAreFatalInDebugBuilds) {
    Rig rig;
    rig.Accepted();
    const char* rule = "a required lock is not held";
    EXPECT_DEATH(rig.conn->QueueData("x", 1), rule);
    EXPECT_DEATH(rig.conn->SendData(), rule);
    EXPECT_DEATH(rig.conn->Disconnect(TCPIP_REASON_LOCAL, false), rule);
    EXPECT_DEATH(rig.conn->TimerExpire(rig.conn->GetTimer()), rule);
}

// The destructor joins a running lookup, whose callback waits for that lock.
TEST(ConnectionDeathTest, DestroyingAConnectionUnderItsLockIsFatalInDebugBuilds) {
    Rig rig;
    rig.Accepted();
    EXPECT_DEATH(
        {
            OS_MutexLock(rig.lock);
            delete rig.conn;
        },
        "a lock that must not be held is");
}
#endif
