// The message layer against a raw peer that builds every record byte by
// byte: corrupted, replayed and oversized records, the bytes a message costs
// on the wire, fragmented input, version-511 bodies, packet sizes, the
// handshake, keep-alive and ping timers in virtual time, and the bound on
// undelivered input.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/src/network/mmpeer.h"
#include "tests/support/waitfor.h"

using mmpeer::BodyOf;
using mmpeer::Cat;
using mmpeer::Endpoint;
using mmpeer::FlipBit;
using mmpeer::Le32;
using mmpeer::Msg;
using mmpeer::Pad;
using mmpeer::Pattern;
using mmpeer::Peer;
using mmpeer::Received;
using mmpeer::Ref;

namespace {

using mmpeer::kApp;
// A message type these tests never pass to Hook; its record passes every receive check, so the
// fault shows up only at dispatch, as MM_REASON_UNHOOKED.
const DWORD kUnhooked = 99;

// Fixture for a manager endpoint and a raw peer; by default there is no connect retry, no ping,
// and 4096-byte packets.
class MessageManagerRawTest : public mmpeer::RawTest {
protected:
    // The ping tests pass pingEnabled as true; the others keep the defaults.
    explicit MessageManagerRawTest(bool retryConnect = false, bool pingEnabled = false, unsigned int packetSize = 4096)
        : RawTest(retryConnect, pingEnabled, packetSize) {}
};

// One malformed or out-of-order input, and the single reason the connection must end with.
struct FaultCase {
    const char* name;
    bool afterHandshake;  // the peer has completed its handshake first
    // Builds the bytes from the peer's own encoder; it may move p.seqLocal to replay or skip a
    // sequence number.
    std::function<std::string(Peer&)> bytes;
    // Expected both as the only entry in ErrorsFor and as the value AwaitDisconnect returns.
    int reason;
    bool atDispatch;  // found when delivering, not when receiving
};

// Works on a copy, so the caller's bytes stay intact; the bit index counts across the whole
// string, so values from 192 up land past the 24 header bytes.
std::string Flipped(std::string bytes, size_t bit) {
    FlipBit(&bytes, bit);
    return bytes;
}

// Each name becomes a test name through the generator below, so names must stay unique and usable
// as identifiers.
const FaultCase kFaults[] = {
    {"FirstNegotiateFlipped", false, [](Peer& p) { return Flipped(p.NegotiateBytes(512, 1), 77); },
     MM_REASON_CHECKSUM, false},
    {"LaterNegotiateFlipped", false,
     [](Peer& p) { return Cat({p.NegotiateBytes(512, 0), Flipped(p.NegotiateBytes(512, 1), 150)}); }, MM_REASON_CHECKSUM,
     false},
    {"ConnectFlipped", false, [](Peer& p) { return Cat({p.NegotiateBytes(512, 1), Flipped(p.ConnectBytes(), 5)}); },
     MM_REASON_CHECKSUM, false},
    {"HeaderFlipped", true, [](Peer& p) { return Flipped(p.MessageBytes(kApp, "hello world"), 100); },
     MM_REASON_CHECKSUM, false},
    {"BodyFlipped", true, [](Peer& p) { return Flipped(p.MessageBytes(kApp, "hello world"), 24 * 8 + 67); },
     MM_REASON_CHECKSUM, false},
    {"ControlRecordFlipped", true, [](Peer& p) { return Flipped(p.ControlBytes(MM_TYPE_PING_REQUEST), 180); },
     MM_REASON_CHECKSUM, false},
    {"ControlBodyChecksumWrong", true,
     [](Peer& p) {
         // The header checksum is right, the one over the empty body is not.
         MMHeader_t rec = mmpeer::Header(MM_TYPE_KEEPALIVE, 0, p.seqLocal++, std::string());
         // Changes only the stored body checksum; the empty body itself is still valid.
         rec.crcBody ^= 0x10;
         // Recomputing the header checksum after the change keeps the header check passing, so
         // only the body check can fail.
         rec.crcHeader = mmpeer::HeaderChecksum(rec);
         // Seal turns the modified header into wire bytes, as the other builders do.
         return p.Seal(rec);
     },
     MM_REASON_CHECKSUM, false},
    {"NegotiateReplayed", false,
     [](Peer& p) {
         std::string first = p.NegotiateBytes(512, 0);
         // Stepping seqLocal back gives the second negotiate the same sequence number as the
         // first.
         p.seqLocal--;
         return first + p.NegotiateBytes(512, 1);
     },
     MM_REASON_SEQUENCE, false},
    {"NegotiateSkipped", false,
     [](Peer& p) {
         std::string first = p.NegotiateBytes(512, 0);
         // Stepping forward leaves a gap of one, so the second negotiate is one ahead of what the
         // manager expects.
         p.seqLocal++;
         return first + p.NegotiateBytes(512, 1);
     },
     MM_REASON_SEQUENCE, false},
    {"ConnectReplayed", false,
     [](Peer& p) {
         std::string first = p.NegotiateBytes(512, 1);
         // The connect reuses the sequence number of the last negotiate.
         p.seqLocal--;
         return first + p.ConnectBytes();
     },
     MM_REASON_SEQUENCE, false},
    {"HeaderReplayed", true,
     [](Peer& p) {
         std::string first = p.MessageBytes(kApp, "one");
         // Both messages carry the same number; the first is valid, so only the second is refused.
         p.seqLocal--;
         return first + p.MessageBytes(kApp, "two");
     },
     MM_REASON_SEQUENCE, false},
    {"HeaderSkipped", true,
     [](Peer& p) {
         // The first message after the handshake arrives one number ahead.
         p.seqLocal++;
         return p.MessageBytes(kApp, "one");
     },
     MM_REASON_SEQUENCE, false},
    {"ControlReplayed", true,
     [](Peer& p) {
         std::string first = p.ControlBytes(MM_TYPE_KEEPALIVE);
         p.seqLocal--;
         return first + p.ControlBytes(MM_TYPE_KEEPALIVE);
     },
     MM_REASON_SEQUENCE, false},
    // The header alone: no body byte follows it.
    {"SizeAboveLimit", true, [](Peer& p) { return p.HeaderBytes(kApp, MM_MAX_MESSAGE_SIZE + 1, std::string()); },
     MM_REASON_SIZE, false},
    {"UnhookedType", true, [](Peer& p) { return p.MessageBytes(kUnhooked, "x"); }, MM_REASON_UNHOOKED, true},
};

// Runs every kFaults row on a fresh endpoint and peer.
class MessageManagerFaultTest : public MessageManagerRawTest, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(MessageManagerFaultTest, EndsTheConnectionWithItsReason) {
    const FaultCase& c = GetParam();
    // Cases before the handshake send the faulty handshake records themselves, so they must not
    // call Connect.
    if (c.afterHandshake) {
        ASSERT_NO_FATAL_FAILURE(Connect());
    }
    ASSERT_TRUE(peer->Write(c.bytes(*peer)));
    if (c.atDispatch) {
        // A dispatch-time fault must first sit queued as one undelivered message with no error
        // yet; AwaitDisconnect then lets it be delivered and refused.
        ASSERT_TRUE(WaitFor([&] { return end.mm->GetUndeliveredCount() == 1; }, 5000));
        EXPECT_TRUE(end.mgr.ErrorsFor(h).empty()) << "reported before delivery";
    } else {
        // The receiving socket thread finds it, without any dispatch.
        EXPECT_TRUE(WaitFor([&] { return !end.mgr.ErrorsFor(h).empty(); }, 5000));
    }
    // The disconnect reason must match the expected reason.
    EXPECT_EQ(c.reason, end.AwaitDisconnect(h));
    // Exactly one error is reported: the fault must not also raise a second reason, such as a
    // sequence error, on the same connection.
    EXPECT_EQ(std::vector<int>{c.reason}, end.mgr.ErrorsFor(h));
}

// Names the instances after FaultCase::name rather than a row index.
INSTANTIATE_TEST_SUITE_P(Faults, MessageManagerFaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& param) { return param.param.name; });

// The manager takes whatever sequence number the first negotiate carries and counts on from it; a
// later record numbered from 1000 must pass without a sequence error.
TEST_F(MessageManagerRawTest, FirstNegotiateSetsTheSequenceAnywhere) {
    peer->seqLocal = 1000;
    ASSERT_NO_FATAL_FAILURE(Connect());
    ASSERT_TRUE(peer->Write(peer->MessageBytes(kApp, "counted from 1000")));
    Deliver(1);
    EXPECT_EQ("counted from 1000", end.inbox.Messages()[0].body);
    EXPECT_TRUE(end.mgr.ErrorsFor(h).empty());
}

// A body is padded with zero bytes to 8-byte blocks after a 24-byte header: "abcde" takes 24 + 8 =
// 32 bytes on the wire, an empty body 24.
TEST_F(MessageManagerRawTest, BodiesArePaddedToBlocksAndArriveAtTheirLength) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    // Clears the recorded transport blocks so that Blocks(h) shows only the two sends below.
    end.mgr.ClearBlocks();
    CMessage five = Msg(kApp, "abcde");
    CMessage empty(kApp + 1);
    end.mm->SendMessage(h, five);
    end.mm->SendMessage(h, empty);
    // Sending must leave the caller's message at its own length and body, with no padding added to
    // it.
    EXPECT_EQ(5, five.Length());
    EXPECT_EQ("abcde", BodyOf(five));
    EXPECT_EQ(0, empty.Length());
    // Each message here goes to the transport as a single block of its full wire size.
    EXPECT_EQ((std::vector<int>{32, 24}), end.mgr.Blocks(h));

    size_t wire = 0;
    Received r;
    ASSERT_TRUE(peer->ReadMessage(&r, 5000, &wire)) << peer->error;
    EXPECT_EQ(32u, wire);
    EXPECT_EQ(5u, r.header.size);
    EXPECT_EQ(kApp, r.header.type);
    // The padding is zeros, while header.size keeps the true length of 5.
    EXPECT_EQ(std::string("abcde\0\0\0", 8), r.padded);
    // The next header follows at once: the first message took 32 bytes.
    ASSERT_TRUE(peer->ReadMessage(&r, 5000, &wire)) << peer->error;
    EXPECT_EQ(24u, wire);
    EXPECT_EQ(0u, r.header.size);
    EXPECT_EQ(kApp + 1, r.header.type);
    // Nothing beyond the two records was sent.
    EXPECT_TRUE(peer->Quiet(100));

    // kApp+1 must be hooked before the empty message can be delivered.
    end.Hook({kApp + 1});
    std::string in = peer->MessageBytes(kApp, "vwxyz");
    std::string bare = peer->MessageBytes(kApp + 1, "");
    // The peer's encoder pads the same way as the manager: 32 and 24 bytes.
    EXPECT_EQ(32u, in.size());
    EXPECT_EQ(24u, bare.size());
    ASSERT_TRUE(peer->Write(in + bare));
    Deliver(2);
    auto got = end.inbox.Messages();
    EXPECT_EQ("vwxyz", got[0].body);
    EXPECT_EQ(kApp, got[0].type);
    EXPECT_EQ("", got[1].body);
    EXPECT_EQ(kApp + 1, got[1].type);
}

// The parameter is the size of the pieces each write is split into.
class MessageManagerChunkTest : public MessageManagerRawTest, public ::testing::WithParamInterface<size_t> {};

TEST_P(MessageManagerChunkTest, InputInAnyPiecesIsReassembled) {
    size_t chunk = GetParam();
    // The handshake itself also arrives in pieces, so setup parsing must reassemble it too.
    ASSERT_TRUE(peer->Write(Cat({peer->NegotiateBytes(512, 1), peer->ConnectBytes()}), chunk, 200));
    ASSERT_TRUE(peer->ReadSetup()) << peer->error;
    // 1001 bytes is not a multiple of 8, so padding has to be stripped after reassembly.
    std::string big = Pattern(1001, 9);
    ASSERT_TRUE(peer->Write(Cat({peer->MessageBytes(kApp, big), peer->ControlBytes(MM_TYPE_KEEPALIVE),
                                 peer->MessageBytes(kApp, ""), peer->MessageBytes(kApp, "xyz")}),
                            chunk, 100));
    // Three deliveries: the keep-alive control record is consumed and never reaches the inbox.
    Deliver(3);
    auto got = end.inbox.Messages();
    EXPECT_EQ(big, got[0].body);
    EXPECT_EQ("", got[1].body);
    EXPECT_EQ("xyz", got[2].body);
    EXPECT_TRUE(end.mgr.ErrorsFor(h).empty());
}

// 1, 3 and 8 split every record; 23 and 25 fall on either side of the 24-byte header; 1000 spans
// several records at once.
INSTANTIATE_TEST_SUITE_P(Sizes, MessageManagerChunkTest, ::testing::Values(1, 3, 8, 23, 25, 1000));

// One body in both formats; a case applies to the directions it names.
struct OldCase {
    // Same type in both directions; it decides how the old body is laid out.
    DWORD type;
    std::string current;
    std::string old;
    bool toOldPeer;    // the manager sends current, the peer reads old
    bool fromOldPeer;  // the peer sends old, the manager delivers current
};

TEST_F(MessageManagerRawTest, Version511BodiesAreConvertedBothWays) {
    // 0x98 is the old flag byte for a remote reference; a local reference is written as 0xF3.
    const std::string remote("\x98"), local("\xF3"), zero4(4, '\0');
    const OldCase cases[] = {
        {2, Ref(MM_OLD_TYPE2_CLASSID, 0x55667788, true) + "xyz", Le32(0x55667788) + remote + "xyz", true, true},
        {2, Ref(MM_OLD_TYPE2_CLASSID, 0x01020304, false) + "tail", Le32(0x01020304) + local + "tail", true, true},
        {3, Ref(0x11223344, 0x55667788, false) + "rest", Le32(0x11223344) + Le32(0x55667788) + "rest", true, true},
        {0, Ref(0xA, 0xB, false), Le32(0xA) + Le32(0xB), true, true},
        {2, Ref(0x11223344, 9, true), Le32(9) + remote, true, false},
        {3, Ref(1, 2, true) + "r", Le32(1) + Le32(2) + "r", true, false},
        // Shorter than a reference: a reference of zeros, then the body.
        {2, "abc", zero4 + local + "abc", true, false},
        {7, "abc", zero4 + zero4 + "abc", true, false},
        {2, "", zero4 + local, true, false},
        // A flag byte other than 0x98 means not remote; missing bytes are 0.
        {2, Ref(MM_OLD_TYPE2_CLASSID, 5, false) + "z", Le32(5) + "\x42" + "z", false, true},
        {2, Ref(MM_OLD_TYPE2_CLASSID, 5, false), Le32(5), false, true},
        {2, Ref(MM_OLD_TYPE2_CLASSID, 0x0201, false), std::string("\x01\x02"), false, true},
        {7, Ref(0xAA, 0x0201, false), Le32(0xAA) + "\x01\x02", false, true},
        {7, Ref(0, 0, false), "", false, true},
        {2, Ref(MM_OLD_TYPE2_CLASSID, 0, false), "", false, true},
    };
    // Connect(511) has the peer negotiate version 511, so bodies are converted in both directions.
    ASSERT_NO_FATAL_FAILURE(Connect(511));
    // Hooks every type used in the cases below so that each converted body reaches the inbox.
    end.Hook({0, 2, 3, 7});
    size_t delivered = 0;
    for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
        const OldCase& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i));
        // Checks that conversion works on the wire copy only, leaving the caller's message at its
        // current form.
        if (c.toOldPeer) {
            CMessage msg = Msg(c.type, c.current);
            end.mm->SendMessage(h, msg);
            EXPECT_EQ(c.current, BodyOf(msg));
            Received r = Read();
            EXPECT_EQ(c.type, r.header.type);
            EXPECT_EQ(c.old, r.body);
        }
        if (c.fromOldPeer) {
            ASSERT_TRUE(peer->Write(peer->MessageBytes(c.type, c.old)));
            // delivered grows cumulatively, since the inbox keeps every earlier case's message.
            Deliver(++delivered);
            EXPECT_EQ(c.type, end.inbox.Messages().back().type);
            EXPECT_EQ(c.current, end.inbox.Messages().back().body);
        }
    }
    EXPECT_TRUE(end.mgr.ErrorsFor(h).empty());
}

// Converting a type-2 body from the old form adds 7 bytes, so an old body within the limit can
// grow past it.
TEST_F(MessageManagerRawTest, Version511BodyConvertedPastTheLimitEndsTheConnection) {
    ASSERT_NO_FATAL_FAILURE(Connect(511));
    end.Hook({2});
    // instanceID and flag become a 12-byte reference: 7 bytes more.
    std::string fits = Le32(77) + "\x98" + Pattern(MM_MAX_MESSAGE_SIZE - 7 - 5, 1);
    // fits is 5 + (MM_MAX_MESSAGE_SIZE - 12) bytes; its converted form, 12 + (MM_MAX_MESSAGE_SIZE
    // - 12), is exactly the limit.
    ASSERT_TRUE(peer->Write(peer->MessageBytes(2, fits)));
    Deliver(1);
    std::string got = end.inbox.Messages()[0].body;
    ASSERT_EQ(MM_MAX_MESSAGE_SIZE, got.size());
    EXPECT_EQ(Ref(MM_OLD_TYPE2_CLASSID, 77, true), got.substr(0, 12));
    // After the 12-byte reference comes the old body from its sixth byte on.
    EXPECT_TRUE(got.compare(12, std::string::npos, fits, 5, std::string::npos) == 0);
    got.clear();

    // MM_MAX_MESSAGE_SIZE - 6 bytes: four bytes become the instance, one 'q' becomes a local flag,
    // and MM_MAX_MESSAGE_SIZE - 11 remain; converted, that is 12 + MAX - 11 = MAX + 1 bytes, one
    // over the limit.
    ASSERT_TRUE(peer->Write(peer->MessageBytes(2, std::string(MM_MAX_MESSAGE_SIZE - 6, 'q'))));
    // A longer timeout, since a body of this size has to pass through the cipher first.
    EXPECT_EQ(MM_REASON_SIZE, end.AwaitDisconnect(h, 20000));
    EXPECT_EQ(std::vector<int>{MM_REASON_SIZE}, end.mgr.ErrorsFor(h));
    // Only the first message arrived; the oversized one was never delivered.
    EXPECT_EQ(1u, end.inbox.MessageCount());
}

TEST_F(MessageManagerRawTest, LargestBodyTravelsIntactBothWays) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    std::string in = Pattern(MM_MAX_MESSAGE_SIZE, 2);
    ASSERT_TRUE(peer->Write(peer->MessageBytes(kApp, in)));
    Deliver(1);
    EXPECT_TRUE(end.inbox.Messages()[0].body == in);

    CMessage out = Msg(kApp, Pattern(MM_MAX_MESSAGE_SIZE, 4));
    end.mm->SendMessage(h, out);
    // SendMessage leaves the outgoing message at its full length.
    EXPECT_EQ(static_cast<int>(MM_MAX_MESSAGE_SIZE), out.Length());
    Received r = Read();
    EXPECT_EQ(MM_MAX_MESSAGE_SIZE, r.header.size);
    EXPECT_TRUE(r.body == BodyOf(out));
    EXPECT_TRUE(end.mgr.ErrorsFor(h).empty());
}

// Each row pairs a configured packet size with the block size the manager is expected to use: 39
// acts as 32, and anything above MM_MAX_MESSAGE_SIZE acts as MM_MAX_MESSAGE_SIZE.
TEST(MessageManagerPacketSize, ChangesOnlyTheBlocksHandedToTheTransport) {
    const unsigned int sizes[][2] = {{32, 32}, {39, 32}, {4096, 4096}, {MM_MAX_MESSAGE_SIZE + 7, MM_MAX_MESSAGE_SIZE}};
    // 100013 bytes pad to 100016, the next multiple of 8.
    const std::string body = Pattern(100013, 5);
    const int padded = 100016;
    std::string first;
    for (const auto& size : sizes) {
        SCOPED_TRACE("packet size " + std::to_string(size[0]));
        const int packet = static_cast<int>(size[1]);
        // A separate endpoint for each size, since the packet size is fixed at construction.
        Endpoint end(false, false, size[0]);
        std::unique_ptr<Peer> peer;
        HConnection h = end.AcceptRaw(&peer);
        ASSERT_NE(nullptr, h);
        ASSERT_TRUE(peer->Handshake()) << peer->error;
        ASSERT_TRUE(nettest::PumpUntil(end.mgr, [&] { return end.Connected(h); }, 5000));
        end.mgr.ClearBlocks();
        CMessage msg = Msg(2, body);
        end.mm->SendMessage(h, msg);
        CMessage small = Msg(2, "tiny");
        end.mm->SendMessage(h, small);

        // The first block holds the header plus as much body as fits; with packets of 32 that is 8
        // body bytes, then 3125 blocks of 32, then a last block of 8.
        std::vector<int> want{std::min(24 + padded, packet)};
        for (int left = padded - (want[0] - 24); left > 0; left -= packet) want.push_back(std::min(left, packet));
        // The "tiny" message, 24 + 8 bytes, fits in one block.
        want.push_back(32);
        EXPECT_EQ(want, end.mgr.Blocks(h));

        // The deciphered stream, less the random field and the checksums
        // that cover it, is the same for every packet size.
        std::string stream;
        for (int i = 0; i < 2; i++) {
            Received r;
            ASSERT_TRUE(peer->ReadMessage(&r, 5000)) << peer->error;
            // Rebuilds a stream from size, type, sequence number and padded body only, leaving out
            // the fields that may differ between runs.
            stream += Le32(r.header.size) + Le32(r.header.type) + Le32(r.header.sequenceNumber) + r.padded;
        }
        EXPECT_TRUE(stream.find(body) != std::string::npos);
        // The first size's stream is the reference the others must match.
        if (first.empty()) first = stream;
        EXPECT_TRUE(stream == first);
    }
}

class MessageManagerTimeoutTest : public ::testing::TestWithParam<bool> {};

// The handshake times out at 90 seconds of virtual time, whether or not the manager retries its
// negotiate.
TEST_P(MessageManagerTimeoutTest, SilentPeerIsDroppedInTheNinetiethSecond) {
    bool retry = GetParam();
    Endpoint end(retry, false);
    std::unique_ptr<Peer> peer;
    HConnection h = end.AcceptRaw(&peer);
    ASSERT_NE(nullptr, h);
    MMNegotiateMessage_t rec;
    ASSERT_TRUE(peer->ReadNegotiate(&rec)) << peer->error;
    // Without retry, the single negotiate is already marked last; with retry, it is not.
    EXPECT_EQ(retry ? 0u : 1u, rec.isLast);
    // 89 seconds pass in steps of one second; none of them may end the connection.
    for (int second = 1; second <= 89; second++) {
        end.Tick(1000);
        if (retry) {
            // One more negotiate record every second, still not the last.
            ASSERT_TRUE(peer->ReadNegotiate(&rec, 2000)) << "second " << second << ": " << peer->error;
            EXPECT_EQ(0u, rec.isLast);
        }
    }
    EXPECT_TRUE(peer->Quiet(50));
    EXPECT_TRUE(end.mgr.ErrorsFor(h).empty());
    EXPECT_EQ(STATUS_SETUP, end.mm->GetStatus(h));
    // The 90th second raises the timeout.
    end.Tick(1000);
    EXPECT_EQ(std::vector<int>{MM_REASON_HANDSHAKE_TIMEOUT}, end.mgr.ErrorsFor(h));
    EXPECT_EQ(MM_REASON_HANDSHAKE_TIMEOUT, end.AwaitDisconnect(h));
}

INSTANTIATE_TEST_SUITE_P(Retry, MessageManagerTimeoutTest, ::testing::Bool());

// Both received and sent data restart the 300-second idle timer, checked each time at 299 seconds.
TEST_F(MessageManagerRawTest, KeepAliveAfter300IdleSeconds) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    end.Tick(299000);
    EXPECT_TRUE(peer->Quiet(100));
    // Received data restarts the idle time.
    ASSERT_TRUE(peer->Write(peer->MessageBytes(kApp, "still here")));
    Deliver(1);
    end.Tick(299000);
    EXPECT_TRUE(peer->Quiet(100));
    // So does a message sent.
    CMessage msg = Msg(kApp, "me too");
    end.mm->SendMessage(h, msg);
    EXPECT_EQ("me too", Read().body);
    end.Tick(299000);
    EXPECT_TRUE(peer->Quiet(100));
    // The first tick brings idle time to 301 s; the second adds a full 300 s. Each must produce
    // exactly one 24-byte keep-alive.
    for (int i = 0; i < 2; i++) {
        end.Tick(i == 0 ? 2000 : 300000);
        size_t wire = 0;
        Received r;
        ASSERT_TRUE(peer->ReadMessage(&r, 5000, &wire)) << peer->error;
        EXPECT_EQ(MM_TYPE_KEEPALIVE, r.header.type);
        EXPECT_EQ(24u, wire);
        EXPECT_TRUE(peer->Quiet(50));
    }
    EXPECT_TRUE(end.mgr.ErrorsFor(h).empty());
}

class MessageManagerPingTest : public MessageManagerRawTest {
protected:
    MessageManagerPingTest() : MessageManagerRawTest(false, true) {}
    // A ping request is a control record with an empty body.
    void ExpectPingRequest() {
        Received r = Read();
        EXPECT_EQ(MM_TYPE_PING_REQUEST, r.header.type);
        EXPECT_EQ(0u, r.header.size);
    }
    // Writes a reply and pumps until the inbox records a new ping; returns its time in ms, or 0 if
    // none came.
    unsigned int Reply() {
        size_t before = end.inbox.PingCount();
        EXPECT_TRUE(peer->Write(peer->ControlBytes(MM_TYPE_PING_REPLY)));
        EXPECT_TRUE(nettest::PumpUntil(end.mgr, [&] { return end.inbox.PingCount() > before; }, 5000));
        return end.inbox.PingCount() > before ? end.inbox.Pings().back() : 0;
    }
};

TEST_F(MessageManagerPingTest, OnePingOutstandingAndTheNextAnIntervalAfterTheReply) {
    ASSERT_NO_FATAL_FAILURE(Connect());
    // The first request follows the handshake at once: negotiate and
    // connect were records 0 and 1.
    Received r = Read();
    EXPECT_EQ(MM_TYPE_PING_REQUEST, r.header.type);
    // Negotiate and connect used numbers 0 and 1, so a request sent straight after the handshake
    // carries 2.
    EXPECT_EQ(2u, r.header.sequenceNumber);
    // Unanswered, it stays the only one.
    end.Tick(25000);
    EXPECT_TRUE(peer->Quiet(100));
    unsigned int msec = Reply();
    // The reported time covers the 25 s of virtual time that passed before the reply.
    EXPECT_GE(msec, 25000u);
    EXPECT_LT(msec, 35000u);
    // The next one an interval (20 s) after the reply.
    end.Tick(19000);
    EXPECT_TRUE(peer->Quiet(100));
    end.Tick(2000);
    ExpectPingRequest();
    EXPECT_LT(Reply(), 5000u);
    // A new interval applies to the running connection.
    end.mm->SetPingInterval(5);
    end.Tick(4000);
    EXPECT_TRUE(peer->Quiet(100));
    end.Tick(2000);
    ExpectPingRequest();
    // The peer's own request is answered at once.
    ASSERT_TRUE(peer->Write(peer->ControlBytes(MM_TYPE_PING_REQUEST)));
    EXPECT_EQ(MM_TYPE_PING_REPLY, Read().header.type);
    // The peer's own request does not count as a ping; the two are those from the Reply calls.
    EXPECT_EQ(2u, end.inbox.PingCount());
    EXPECT_TRUE(end.mgr.ErrorsFor(h).empty());
}

TEST(MessageManagerRetry, NegotiatesEverySecondUntilThePeerAnswers) {
    Endpoint retrying(true, false);
    std::unique_ptr<Peer> slow;
    HConnection hr = retrying.AcceptRaw(&slow);
    ASSERT_NE(nullptr, hr);
    retrying.Hook({kApp});
    MMNegotiateMessage_t rec;
    // The first negotiate comes at once, then one more on each 1-second tick, none of them last.
    for (int second = 0; second < 4; second++) {
        if (second > 0) retrying.Tick(1000);
        ASSERT_TRUE(slow->ReadNegotiate(&rec)) << slow->error;
        EXPECT_EQ(0u, rec.isLast);
    }
    // Answered at last: one more negotiate, now the last, and the connect.
    ASSERT_TRUE(slow->SendSetup());
    ASSERT_TRUE(slow->ReadSetup()) << slow->error;
    // Negotiates 0 to 3, then the last negotiate (4) and the connect (5), so the next number
    // expected is 6.
    EXPECT_EQ(6u, slow->seqRemote);
    ASSERT_TRUE(nettest::PumpUntil(retrying.mgr, [&] { return retrying.Connected(hr); }, 5000));
    ASSERT_TRUE(slow->Write(slow->MessageBytes(kApp, "late")));
    ASSERT_TRUE(nettest::PumpUntil(retrying.mgr, [&] { return retrying.inbox.MessageCount() == 1; }, 5000));
    EXPECT_EQ("late", retrying.inbox.Messages()[0].body);
    // Once connected, further ticks send no more negotiates.
    retrying.Tick(5000);
    EXPECT_TRUE(slow->Quiet(100));
}

// Six 10 MiB bodies nobody dispatches: past 48 MiB held the connection is no
// longer read; delivery frees the memory and reading resumes, nothing lost.
// A transport that cannot pause drops the peer once it would pass 64 MiB.
TEST_F(MessageManagerRawTest, UndeliveredInputPausesReadingUntilDeliveredOrEndsAt64MiB) {
#if defined(__SANITIZE_THREAD__)
    // 70 MiB through the cipher twice is minutes under the thread checker:
    // there only the pausing transport, where the threads meet.
    const std::vector<bool> kinds = {true};
#else
    const std::vector<bool> kinds = {true, false};
#endif
    // Each pass runs the same seven-message flood against one kind of transport.
    for (bool canPause : kinds) {
        SCOPED_TRACE(canPause ? "pausing transport" : "transport that cannot pause");
        if (!canPause) {
            // Replaces the first pass's peer with a fresh connection on a transport that ignores
            // pause requests.
            peer.reset();
            end.mgr.ignorePause = true;
            h = end.AcceptRaw(&peer);
            ASSERT_NE(nullptr, h);
        }
        ASSERT_NO_FATAL_FAILURE(Connect());
        std::string padded = Pattern(MM_MAX_MESSAGE_SIZE, 3);
        std::string message = peer->HeaderBytes(kApp, MM_MAX_MESSAGE_SIZE, padded) + peer->BodyBytes(padded);
        // Seven maximum-size messages in all: one above and six from this loop.
        for (int i = 1; i < 7; i++) message += peer->HeaderBytes(kApp, MM_MAX_MESSAGE_SIZE, padded) + peer->BodyBytes(padded);
        // Writing runs on its own thread because it blocks while the manager has stopped reading.
        std::thread writer([&] { peer->Write(message); });
        if (canPause) {
            ASSERT_TRUE(WaitFor([&] { return end.mm->GetPausedCount() == 1; }, 60000));
            int held = end.mm->GetUndeliveredCount();
            // Reading pauses with four to six messages held, depending on how input is split when
            // the limit is reached.
            EXPECT_GE(held, 4);
            EXPECT_LE(held, 6);
            // Tens of MiB through the cipher: bounded for a sanitizer build
            // on a busy machine.
            Deliver(7, 60000);
            // The writer can finish only after delivery has resumed reading.
            writer.join();
            EXPECT_EQ(0, end.mm->GetPausedCount());
            EXPECT_TRUE(end.mgr.ErrorsFor(h).empty());
            ASSERT_EQ(7u, end.inbox.MessageCount());
            EXPECT_EQ(padded.substr(0, MM_MAX_MESSAGE_SIZE), end.inbox.Messages()[6].body);
        } else {
            ASSERT_TRUE(WaitFor([&] { return !end.mgr.ErrorsFor(h).empty(); }, 60000));
            EXPECT_EQ(std::vector<int>{MM_REASON_SIZE}, end.mgr.ErrorsFor(h));
            EXPECT_EQ(MM_REASON_SIZE, end.AwaitDisconnect(h));
            writer.join();
            // Its queued messages were freed, not delivered.
            EXPECT_EQ(0, end.mm->GetUndeliveredCount());
            // These seven are the ones delivered by the pausing pass; none of this pass's messages
            // reached the inbox.
            EXPECT_EQ(7u, end.inbox.MessageCount());
        }
    }
}

}  // namespace
