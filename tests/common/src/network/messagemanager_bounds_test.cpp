// The message layer's bounds against strangers, in virtual time where they
// are long: the idle time-out and its ping probe, the shortened handshake,
// and the bounded send that stops reading a peer which never reads its
// answers (and ends it when its queue makes no progress).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <string>
#include <thread>

#include "tests/common/src/network/mmpeer.h"
#include "tests/support/waitfor.h"

using mmpeer::kApp;
using mmpeer::Pattern;
using mmpeer::Received;

namespace {

class MessageManagerBoundsTest : public mmpeer::RawTest {
protected:
    // Moves virtual time on in steps, pumping after each.
    void Advance(unsigned int ms, unsigned int step = 1000) {
        for (unsigned int done = 0; done < ms; done += step) end.Tick(step < ms - done ? step : ms - done);
    }
    bool Dropped() { return !end.mgr.ErrorsFor(h).empty(); }
};

// What a connected peer does halfway through the idle time, and whether it
// is still there when the whole idle time has passed since.
struct IdleCase {
    const char* name;
    DWORD answer;  // a control message sent after the probe; 0: nothing
    bool dropped;
};
const IdleCase kIdleCases[] = {
    {"SilentPeerIsDropped", 0, true},
    {"PingReplyKeepsIt", MM_TYPE_PING_REPLY, false},
    {"KeepAliveKeepsIt", MM_TYPE_KEEPALIVE, false},
};

class MessageManagerIdleTest : public MessageManagerBoundsTest, public ::testing::WithParamInterface<IdleCase> {};

TEST_P(MessageManagerIdleTest, HalfTheIdleTimeProbesWithAPingAndTheWholeEndsASilentPeer) {
    end.mm->SetIdleTimeout(120);
    ASSERT_NO_FATAL_FAILURE(Connect());
    Advance(59000);
    EXPECT_TRUE(peer->Quiet(50));
    Advance(1000);
    Received probe = Read();
    EXPECT_EQ(MM_TYPE_PING_REQUEST, probe.header.type);
    int before = end.mgr.GetDataRecv(h);
    if (GetParam().answer) {
        ASSERT_TRUE(peer->Write(peer->ControlBytes(GetParam().answer)));
        // It has arrived before time moves on.
        ASSERT_TRUE(WaitFor([&] { return end.mgr.GetDataRecv(h) > before; }, 5000));
    }
    Advance(60000);
    EXPECT_EQ(GetParam().dropped, Dropped());
    if (GetParam().dropped) {
        EXPECT_EQ(MM_REASON_TIMEOUT, end.AwaitDisconnect(h));
    } else {
        // Its next silence is counted from the answer.
        Advance(59000);
        EXPECT_FALSE(Dropped());
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MessageManagerIdleTest, ::testing::ValuesIn(kIdleCases),
                         [](const ::testing::TestParamInfo<IdleCase>& c) { return std::string(c.param.name); });

TEST_F(MessageManagerBoundsTest, IdleTimeOutIsOffByDefaultAndSetForConnectionsPresent) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    Advance(600000, 10000);
    EXPECT_FALSE(Dropped());
    end.mm->SetIdleTimeout(2);
    Advance(2000, 500);
    EXPECT_EQ(MM_REASON_TIMEOUT, end.AwaitDisconnect(h));
}

TEST_F(MessageManagerBoundsTest, AShortenedHandshakeTimeOutEndsAPeerThatNeverFinishes) {
    end.mm->SetHandshakeTimeout(10);
    Advance(9000);
    EXPECT_FALSE(Dropped());
    Advance(1000);
    EXPECT_EQ(MM_REASON_TIMEOUT, end.AwaitDisconnect(h));
}

// A body larger than the send level arrives whole: a body still arriving
// does not count against the level, or its connection would stop being read
// for good half-way through it.
TEST_F(MessageManagerBoundsTest, ABodyLargerThanTheSendLevelStillArrives) {
    end.mm->SetMaxSendQueue(64 * 1024);
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::string body = Pattern(1 << 20, 4);
    ASSERT_TRUE(peer->Write(peer->MessageBytes(kApp, body), 4096));
    Deliver(1);
    EXPECT_EQ(body, end.inbox.Messages()[0].body);
    EXPECT_EQ(0, end.mm->GetPausedCount());
}

// A peer that sends 256 KiB messages to an echoing manager and never reads:
// past the send level its reading stops, so the queue stays near the level.
class MessageManagerSendBoundTest : public MessageManagerBoundsTest {
protected:
    static const int kLevel = 1 << 20;
    static const int kSize = 256 * 1024;
    // Little of what is not read waits in the kernel, so the queue builds
    // after a few echoes rather than after the many megabytes loopback buffers.
    MessageManagerSendBoundTest() { end.mgr.SetUnsentLimit(64 * 1024); }
    void SetUp() override {
        MessageManagerBoundsTest::SetUp();
        int small = 64 * 1024;
        setsockopt(peer->Fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        end.inbox.echo = end.mm.get();
        end.mm->SetMaxSendQueue(kLevel);
        ASSERT_NO_FATAL_FAILURE(Connect());
        std::string body = Pattern(kSize, 9);
        for (int i = 0; i < kMessages; i++) flood += peer->MessageBytes(kApp, body);
        // Paced, so that the echoes go out as the messages arrive.
        writer = std::thread([this] {
            peer->Write(flood, kSize + 24, 2000);
            written = true;
        });
        ASSERT_TRUE(nettest::PumpUntil(end.mgr, [&] { return end.mm->GetPausedCount() == 1; }, 10000));
    }
    void TearDown() override {
        shutdown(peer->Fd(), SHUT_RDWR);
        if (writer.joinable()) writer.join();
    }
    // Moves virtual time on until the queue has made no progress for ms. The
    // stall counts from the socket's last byte, taken at some moment of real
    // time before the pause was seen (how long before depends on the load
    // and on the kernel), so a fixed advance from now could pass the limit
    // already; a byte taken meanwhile starts the count again, and so does
    // this loop.
    void AdvanceStallTo(unsigned int ms) {
        for (int step = 0; step < 200; step++) {
            unsigned int stalled = end.mgr.GetSendState(h).stalledMs;
            if (stalled >= ms) return;
            end.Tick(ms - stalled < 1000 ? ms - stalled : 1000);
        }
        FAIL() << "the queue kept making progress";
    }
    static const int kMessages = 64;  // 16 MiB, far more than the kernel buffers hold
    std::string flood;
    std::thread writer;
    std::atomic<bool> written{false};
};

TEST_F(MessageManagerSendBoundTest, APeerThatNeverReadsIsPausedNearTheLevelAndResumedOnceItReads) {
    // Pumped for a while: nothing more is read, the queue does not grow.
    nettest::PumpUntil(end.mgr, [] { return false; }, 100);
    int received = end.mgr.GetDataRecv(h);
    size_t echoed = end.inbox.MessageCount();
    int queued = end.mgr.GetQueuedBytes(h);
    nettest::PumpUntil(end.mgr, [] { return false; }, 300);
    EXPECT_EQ(received, end.mgr.GetDataRecv(h));
    EXPECT_EQ(echoed, end.inbox.MessageCount());
    // The kernel may still take a little whenever the peer's buffer is
    // compacted; nothing is added.
    EXPECT_LE(end.mgr.GetQueuedBytes(h), queued);
    // Above the level by what had been read before the pause took hold.
    EXPECT_LE(queued, 4 * kLevel);
    EXPECT_FALSE(written);
    // It reads: everything is echoed, in order, and nothing was dropped.
    // 16 MiB each way through both ciphers: bounded generously, for a
    // sanitizer build on a busy machine; the reader stops with the pump.
    std::thread reader([this] {
        for (int i = 0; i < kMessages; i++) {
            Received r;
            if (!peer->ReadMessage(&r, 60000) || r.body.size() != static_cast<size_t>(kSize)) return;
        }
    });
    bool done = nettest::PumpUntil(
        end.mgr, [&] { return end.inbox.MessageCount() == kMessages && end.mm->GetPausedCount() == 0; }, 60000);
    EXPECT_TRUE(done) << end.inbox.MessageCount() << " of " << static_cast<int>(kMessages) << " echoed";
    if (!done) shutdown(peer->Fd(), SHUT_RDWR);
    reader.join();
    writer.join();
    EXPECT_FALSE(Dropped());
}

TEST_F(MessageManagerSendBoundTest, AFullQueueWithoutProgressFor60SecondsEndsTheConnectionIdleTimeDoesNot) {
    end.mm->SetIdleTimeout(10);
    // Paused, the peer cannot be idle; its stalled queue gets 60 s.
    ASSERT_NO_FATAL_FAILURE(AdvanceStallTo(59000));
    EXPECT_FALSE(Dropped());
    Advance(2000);
    EXPECT_EQ(MM_REASON_TIMEOUT, end.AwaitDisconnect(h));
}

}  // namespace
