// Two message managers over real loopback: the handshake in every retry
// combination, a slow peer, messages queued before the handshake, waiting
// for one type with RecvMessage, sends to dead or unknown handles and
// racing a disconnect, delivery after a reported disconnect, and the
// programming contracts that end the process.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "tests/common/src/network/mmpeer.h"
#include "tests/support/waitfor.h"

using mmpeer::BodyOf;
using mmpeer::Endpoint;
using mmpeer::Msg;
using mmpeer::Pattern;
using mmpeer::PumpAll;
using mmpeer::Ref;

namespace {

// A regular expression matched against the dying child's stderr. It accepts an assert from any
// source under common/src/network/messagemanager, whatever number it reports.
const char kAssert[] = "Debug assert failed on line [0-9]+ of common/src/network/messagemanager";

// The steady clock measures real time, apart from the virtual tick count the tests advance.
long long MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// b connects to a's port; a's handle once announced.
HConnection Open(Endpoint& a, Endpoint& b, HConnection* hb, bool callbackNow = false) {
    // a is hosted only once; a later Open reuses its port.
    if (a.port == 0) a.Host();
    *hb = b.mgr.Connect("127.0.0.1", a.port, callbackNow);
    HConnection ha = nullptr;
    // This waits for a's first announced connection. If PumpAll gives up, ha stays nullptr, which
    // every caller asserts against.
    PumpAll({&a, &b}, [&] { return (ha = a.Announced(0)) != nullptr; });
    return ha;
}

bool BothConnected(Endpoint& a, HConnection ha, Endpoint& b, HConnection hb) {
    return PumpAll({&a, &b}, [&] { return a.Connected(ha) && b.Connected(hb); });
}

void Send(Endpoint& e, HConnection h, DWORD type, const std::string& body) {
    CMessage msg = Msg(type, body);
    e.mm->SendMessage(h, msg);
}

// The two bools say whether a and whether b retries its negotiation. Combine at the end of this
// suite gives all four pairs.
class MessageManagerHandshakeTest : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(MessageManagerHandshakeTest, ConnectsAndCarriesTypedMessagesBothWays) {
    const bool retryA = std::get<0>(GetParam()), retryB = std::get<1>(GetParam());
    Endpoint a(retryA, false), b(retryB, false);
    // Only hooked types reach the inbox. Both ends hook 2 and 5, so every message sent below is
    // delivered.
    a.Hook({2, 5});
    b.Hook({2, 5});
    HConnection hb = nullptr;
    HConnection ha = Open(a, b, &hb);
    ASSERT_NE(nullptr, ha);
    ASSERT_TRUE(BothConnected(a, ha, b, hb));
    // Handshake records only: 24 bytes each; a retrying end adds a last
    // negotiate record to its first one.
    for (auto side : {std::make_tuple(&a, ha, retryA), std::make_tuple(&b, hb, retryB)}) {
        // Before any message, each end has sent only 24-byte handshake blocks. A non-retrying end
        // sends exactly two; a retrying one sends at least three.
        std::vector<int> blocks = std::get<0>(side)->mgr.Blocks(std::get<1>(side));
        for (int len : blocks) EXPECT_EQ(24, len);
        if (std::get<2>(side)) {
            EXPECT_GE(blocks.size(), 3u);
        } else {
            EXPECT_EQ(2u, blocks.size());
        }
    }
    // A body that starts with a reference built by Ref must arrive byte for byte, with nothing
    // interpreted.
    const std::string ref = Ref(0x1234, 0x5678, true) + "payload";
    Send(a, ha, 5, "from a");
    Send(a, ha, 2, ref);
    Send(b, hb, 5, "from b");
    Send(b, hb, 2, "");
    ASSERT_TRUE(PumpAll({&a, &b}, [&] { return a.inbox.MessageCount() == 2 && b.inbox.MessageCount() == 2; }));
    // Each inbox keeps the order of arrival, and h is the receiver's own handle, so atB carries hb
    // and atA carries ha.
    auto atB = b.inbox.Messages(), atA = a.inbox.Messages();
    EXPECT_EQ(hb, atB[0].h);
    EXPECT_EQ(5u, atB[0].type);
    EXPECT_EQ("from a", atB[0].body);
    EXPECT_EQ(2u, atB[1].type);
    EXPECT_EQ(ref, atB[1].body);
    EXPECT_EQ(ha, atA[0].h);
    EXPECT_EQ("from b", atA[0].body);
    EXPECT_EQ(2u, atA[1].type);
    EXPECT_EQ("", atA[1].body);
    EXPECT_TRUE(a.mgr.Errors().empty());
    EXPECT_TRUE(b.mgr.Errors().empty());
}

INSTANTIATE_TEST_SUITE_P(Retry, MessageManagerHandshakeTest, ::testing::Combine(::testing::Bool(), ::testing::Bool()));

TEST(MessageManagerPair, RetryingEndWithASlowPeerStillConnects) {
    Endpoint a(true, false), b(false, false);
    // Recording b's raw bytes lets ParseSetup check each negotiate record that a's retries
    // produced.
    b.listener.recordData = true;
    b.Hook({5});
    // a connects; only a is pumped, so b's manager hears of nothing for
    // four seconds while its socket thread accepts.
    HConnection ha = a.mgr.Connect("127.0.0.1", b.Host(), false);
    ASSERT_TRUE(nettest::PumpUntil(a.mgr, [&] { return a.listener.Count(nettest::Event::CONNECT) == 1; }, 5000));
    // Four virtual seconds pass with only a pumped, so a keeps resending. It reaches five blocks
    // while still in STATUS_SETUP.
    for (int second = 0; second < 4; second++) a.Tick(1000);
    ASSERT_TRUE(WaitFor([&] { return a.mgr.BlockCount(ha) >= 5; }));
    EXPECT_EQ(STATUS_SETUP, a.mm->GetStatus(ha));
    HConnection hb = nullptr;
    ASSERT_TRUE(PumpAll({&b}, [&] { return (hb = b.Announced(0)) != nullptr; }));
    ASSERT_TRUE(BothConnected(a, ha, b, hb));
    mmpeer::SetupRecords setup = mmpeer::ParseSetup(b.listener.DataOf(hb));
    EXPECT_TRUE(setup.allValid);
    // The sequence numbers run 0, 1, 2 and so on without a gap. Only the last record has isLast 1:
    // with six records, the first five carry 0 and the sixth carries 1.
    ASSERT_GE(setup.negotiates.size(), 6u);
    for (size_t i = 0; i < setup.negotiates.size(); i++) {
        EXPECT_EQ(i, setup.negotiates[i].sequenceNumber);
        EXPECT_EQ(i + 1 == setup.negotiates.size() ? 1u : 0u, setup.negotiates[i].isLast);
    }
    EXPECT_TRUE(setup.haveConnect);
    Send(a, ha, 5, "worth the wait");
    ASSERT_TRUE(PumpAll({&a, &b}, [&] { return b.inbox.MessageCount() == 1; }));
    EXPECT_EQ("worth the wait", b.inbox.Messages()[0].body);
    EXPECT_TRUE(a.mgr.Errors().empty());
    EXPECT_TRUE(b.mgr.Errors().empty());
}

TEST(MessageManagerPair, MessagesSentBeforeTheHandshakeArriveAfterItInOrder) {
    Endpoint a(false, false), b(false, false);
    a.Hook({5, 6});
    b.Hook({5});
    a.Host();
    // a sends from inside its announcement, b right after Connect: both
    // before any handshake record has arrived. One message object each,
    // reused at once.
    CMessage fromA(5);
    // The callback runs during the announcement, before any handshake record has arrived, so the
    // connection is still in STATUS_SETUP.
    a.listener.onConnect = [&](HConnection h) {
        EXPECT_EQ(STATUS_SETUP, a.mm->GetStatus(h));
        for (const char* text : {"a1", "a2"}) {
            // The same object is emptied and refilled. SendMessage must leave the caller's body as
            // it was, as checked right after each send.
            fromA.Empty();
            fromA.WriteData(text, 2);
            a.mm->SendMessage(h, fromA);
            EXPECT_EQ(text, BodyOf(fromA));
        }
    };
    HConnection hb = b.mgr.Connect("127.0.0.1", a.port, true);
    EXPECT_EQ(STATUS_SETUP, b.mm->GetStatus(hb));
    CMessage fromB(5);
    // The empty body goes out as type 6 so that its place can be checked at the end. The
    // 70000-byte body tests a large message queued before the handshake.
    const std::string bodies[] = {"first", "", Pattern(70000, 3), "last"};
    for (const std::string& body : bodies) {
        fromB.Empty();
        fromB.SetType(body.empty() ? 6 : 5);
        fromB.WriteData(body.data(), static_cast<int>(body.size()));
        b.mm->SendMessage(hb, fromB);
        EXPECT_TRUE(BodyOf(fromB) == body);
    }
    // Scribbling on fromB after its last send must not change anything that arrives.
    fromB.Empty();
    fromB.WriteData("scribbled", 9);
    ASSERT_TRUE(PumpAll({&a, &b}, [&] { return a.inbox.MessageCount() == 4 && b.inbox.MessageCount() == 2; }));
    auto atA = a.inbox.Messages();
    for (size_t i = 0; i < 4; i++) EXPECT_TRUE(atA[i].body == bodies[i]) << "message " << i;
    EXPECT_EQ(6u, atA[1].type);
    EXPECT_EQ("a1", b.inbox.Messages()[0].body);
    EXPECT_EQ("a2", b.inbox.Messages()[1].body);
}

class MessageManagerPairTest : public ::testing::Test {
protected:
    // pingA turns on pings for a only. a hooks 10, 20 and 30, and b hooks nothing.
    explicit MessageManagerPairTest(bool pingA = false) : a(false, pingA), b(false, false) {}
    void SetUp() override {
        a.Hook({10, 20, 30});
        ha = Open(a, b, &hb);
        ASSERT_NE(nullptr, ha);
        ASSERT_TRUE(BothConnected(a, ha, b, hb));
    }
    Endpoint a, b;
    HConnection ha = nullptr, hb = nullptr;
};

class MessageManagerPingPairTest : public MessageManagerPairTest {
protected:
    MessageManagerPingPairTest() : MessageManagerPairTest(true) {}
};

TEST_F(MessageManagerPingPairTest, RecvMessageTakesItsTypeWhileOthersWaitAndPingsFlow) {
    ASSERT_TRUE(nettest::PumpUntil(a.mgr, [&] { return a.inbox.PingCount() == 1; }, 5000));
    // The first ping result must be below 5000.
    EXPECT_LT(a.inbox.Pings()[0], 5000u);
    Send(b, hb, 10, "x");
    Send(b, hb, 20, "y");
    Send(b, hb, 10, "z");
    // a is not pumped here, so the three messages wait undelivered.
    ASSERT_TRUE(WaitFor([&] { return a.mm->GetUndeliveredCount() == 3; }));
    std::thread helper([&] {
        // The next ping falls due during the wait; the awaited message
        // follows its result.
        OS_TestAdvanceTickCount(21000);
        WaitFor([&] { return a.inbox.PingCount() == 2; }, 5000);
        Send(b, hb, 30, "wanted");
        Send(b, hb, 30, "later");
    });
    CMessage got;
    // Waits up to 25 s for type 30 only. It takes "wanted" and leaves x, y and z queued. The ping
    // is still handled during the wait, but nothing is dispatched to the inbox.
    bool ok = a.mm->RecvMessage(ha, got, 30, 25);
    helper.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(30u, got.GetType());
    EXPECT_EQ("wanted", BodyOf(got));
    EXPECT_EQ(2u, a.inbox.PingCount());
    EXPECT_EQ(0u, a.inbox.MessageCount());
    // "later" arrived after the wait ended, so it joins the queue, making 4. Pumping then delivers
    // all four in order of arrival.
    ASSERT_TRUE(WaitFor([&] { return a.mm->GetUndeliveredCount() == 4; }));
    ASSERT_TRUE(nettest::PumpUntil(a.mgr, [&] { return a.inbox.MessageCount() == 4; }, 5000));
    auto msgs = a.inbox.Messages();
    EXPECT_EQ("x", msgs[0].body);
    EXPECT_EQ("y", msgs[1].body);
    EXPECT_EQ(20u, msgs[1].type);
    EXPECT_EQ("z", msgs[2].body);
    EXPECT_EQ("later", msgs[3].body);
    EXPECT_EQ(0, a.mm->GetUndeliveredCount());
}

TEST_F(MessageManagerPairTest, RecvMessageGivesUpAfterItsTimeOut) {
    Send(b, hb, 10, "other");
    ASSERT_TRUE(WaitFor([&] { return a.mm->GetUndeliveredCount() == 1; }));
    auto start = std::chrono::steady_clock::now();
    CMessage got;
    bool ok;
    {
        // Five virtual seconds pass within a few real milliseconds.
        mmpeer::Ticker ticker(1000, 10);
        ok = a.mm->RecvMessage(ha, got, 99, 5);
    }
    EXPECT_FALSE(ok);
    // Finishing well under 3 s of real time shows the 5 s time-out counts in virtual time.
    EXPECT_LT(MsSince(start), 3000);
    // The failed wait for type 99 leaves the unrelated message queued; the pump delivers it later.
    EXPECT_EQ(1, a.mm->GetUndeliveredCount());
    ASSERT_TRUE(nettest::PumpUntil(a.mgr, [&] { return a.inbox.MessageCount() == 1; }, 5000));
    EXPECT_EQ("other", a.inbox.Messages()[0].body);
}

TEST_F(MessageManagerPairTest, RecvMessageReturnsFalseWhenTheConnectionGoes) {
    std::thread closer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        b.mgr.Disconnect(hb, false);
    });
    auto start = std::chrono::steady_clock::now();
    CMessage got;
    // b disconnects after 100 ms, so the wait must end with false long before its 20 s.
    bool ok = a.mm->RecvMessage(ha, got, 99, 20);
    closer.join();
    EXPECT_FALSE(ok);
    EXPECT_LT(MsSince(start), 10000);
    EXPECT_TRUE(a.listener.FindDisconnect(ha, nullptr));
}

TEST_F(MessageManagerPairTest, SendsToUnknownOrDeadHandlesAreDropped) {
    CMessage msg = Msg(10, "nowhere");
    // The message's own address is used as a handle no connection has. Nothing is sent for it, and
    // the body is left as it was.
    a.mm->SendMessage(reinterpret_cast<HConnection>(&msg), msg);
    EXPECT_TRUE(a.mgr.Blocks(reinterpret_cast<HConnection>(&msg)).empty());
    EXPECT_EQ("nowhere", BodyOf(msg));
    b.mgr.Disconnect(hb, false);
    EXPECT_NE(0, a.AwaitDisconnect(ha));
    // Once the disconnect has been reported, a send to the dead handle adds no block, and the
    // handle reads as STATUS_SETUP.
    size_t blocks = a.mgr.BlockCount(ha);
    a.mm->SendMessage(ha, msg);
    EXPECT_EQ(blocks, a.mgr.BlockCount(ha));
    EXPECT_EQ(STATUS_SETUP, a.mm->GetStatus(ha));
    EXPECT_EQ("nowhere", BodyOf(msg));
}

TEST_F(MessageManagerPairTest, SendsFromAnotherThreadRacingADisconnect) {
    std::atomic<int> sent{0};
    std::atomic<bool> stop{false};
    std::thread sender([&] {
        CMessage msg = Msg(10, Pattern(100, 1));
        while (!stop && sent < 100000) {
            a.mm->SendMessage(ha, msg);
            sent++;
        }
    });
    // More than 200 sends happen before the disconnect, so the race is really exercised.
    ASSERT_TRUE(WaitFor([&] { return sent > 200; }));
    b.mgr.Disconnect(hb, false);
    EXPECT_NE(0, a.AwaitDisconnect(ha));
    // Nothing reaches the transport for the dead handle any more.
    size_t blocks = a.mgr.BlockCount(ha);
    int at = sent;
    // Waiting for another 200 sends, or for the 100000 cap, makes sure the sender has run past the
    // disconnect before the block count is compared.
    WaitFor([&] { return sent > at + 200 || sent >= 100000; });
    stop = true;
    sender.join();
    EXPECT_EQ(blocks, a.mgr.BlockCount(ha));
}

TEST(MessageManagerPair, MessagesOfAReportedDisconnectAreStillDelivered) {
    Endpoint a(false, false);
    a.Hook({10});
    std::unique_ptr<mmpeer::Peer> peer;
    HConnection h = a.AcceptRaw(&peer);
    ASSERT_NE(nullptr, h);
    ASSERT_TRUE(peer->Handshake()) << peer->error;
    ASSERT_TRUE(nettest::PumpUntil(a.mgr, [&] { return a.Connected(h); }, 5000));
    // Type 10 is hooked and type 99 is not. Both are written and the socket is closed at once.
    ASSERT_TRUE(peer->Write(mmpeer::Cat({peer->MessageBytes(10, "kept"), peer->MessageBytes(99, "stray")})));
    peer->Close();
    // The wait holds delivery back while the disconnect is reported.
    CMessage got;
    // No type-55 message comes and the connection ends, so the wait fails. Both messages are still
    // held for delivery.
    EXPECT_FALSE(a.mm->RecvMessage(h, got, 55, 10));
    ASSERT_TRUE(a.listener.FindDisconnect(h, nullptr));
    EXPECT_EQ(2, a.mm->GetUndeliveredCount());
    EXPECT_EQ(0u, a.inbox.MessageCount());
    ASSERT_TRUE(nettest::PumpUntil(a.mgr, [&] { return a.inbox.MessageCount() == 1; }, 5000));
    // An extra Dispatch after "kept" arrives lets the unhooked "stray" be freed, so the
    // undelivered count reaches 0.
    a.mgr.Dispatch();
    EXPECT_EQ(h, a.inbox.Messages()[0].h);
    EXPECT_EQ("kept", a.inbox.Messages()[0].body);
    // The unhooked one is freed; the dead handle gets no error.
    EXPECT_EQ(0, a.mm->GetUndeliveredCount());
    EXPECT_TRUE(a.mgr.ErrorsFor(h).empty());
    EXPECT_EQ(1, a.listener.CountFor(nettest::Event::DISCONNECT, h));
}

TEST(MessageManagerDeathTest, PacketSizeBelow32AfterRoundingOrAboveTheLargestBody) {
    for (unsigned int size : {0u, 24u, 31u, MM_MAX_MESSAGE_SIZE + 8}) {
        // Sizes 0, 24 and 31 fall below 32, and MM_MAX_MESSAGE_SIZE + 8 exceeds the largest body.
        // The Endpoint is built inside the dying child.
        EXPECT_DEATH({ Endpoint e(false, false, size); }, kAssert) << "packet size " << size;
    }
}

TEST(MessageManagerDeathTest, SendingABodyPastTheLargest) {
    Endpoint e(false, false);
    std::unique_ptr<mmpeer::Peer> peer;
    HConnection h = e.AcceptRaw(&peer);
    ASSERT_NE(nullptr, h);
    CMessage big = Msg(10, std::string(MM_MAX_MESSAGE_SIZE + 1, 'b'));
    // The body is one byte past MM_MAX_MESSAGE_SIZE.
    EXPECT_DEATH(e.mm->SendMessage(h, big), kAssert);
}

TEST(MessageManagerDeathTest, ZeroPingInterval) {
    Endpoint e(false, true);
    EXPECT_DEATH(e.mm->SetPingInterval(0), kAssert);
}

TEST(MessageManagerDeathTest, BoundsOutOfRange) {
    Endpoint e(false, false);
    // These bounds fail with their own messages, not the generic assert text. An idle time-out of
    // 2000001 s is already out of range.
    EXPECT_DEATH(e.mm->SetHandshakeTimeout(0), "handshake time-out of 0 s");
    EXPECT_DEATH(e.mm->SetIdleTimeout(2000001), "idle time-out of 2000001 s");
    EXPECT_DEATH(e.mgr.SetMaxConnectionsPerAddress(-1), "negative connection cap per address");
}

TEST(MessageManagerDeathTest, DataForAnUnregisteredConnection) {
    Endpoint e(false, false);
    char data[24] = {0};
    // A stack buffer serves as a handle the manager never registered.
    EXPECT_DEATH(e.mm->ClientData(reinterpret_cast<HConnection>(data), data, 24), kAssert);
}

}  // namespace
