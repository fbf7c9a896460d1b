// The HTTP engine's stop after a message asking to switch protocols, and
// what its owner does next: TakeOver gives back every byte after that
// message exactly (whatever the cuts, pipelined requests and pauses), frees
// what the parser held and reads the connection again; GoOn lets the parser
// read on as HTTP. Also the fed manager (no connection manager) and the
// owner's head bound.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/src/network/http.h"
#include "common/src/osutils.h"
#include "tests/support/fakeconnectionmanager.h"

using namespace std::string_literals;

namespace {

HConnection Handle(intptr_t n) { return reinterpret_cast<HConnection>(n); }

std::string Text(const CBuffer& b) {
    return std::string(static_cast<const char*>(b.Data()), static_cast<size_t>(b.Length()));
}

const std::string kUpgrade = "GET /ws HTTP/1.1\r\nHost: a\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n";
const std::string kGet = "GET / HTTP/1.1\r\n\r\n";
// Two masked frames, zero bytes and bytes that look like HTTP included.
const std::string kFrames = "\x81\x85\x01\x02\x03\x04iggpn"s + "\x82\x84\x00\x00\x00\x00\r\n\0\n"s;

// Records each delivery ("REQ /uri", "RESP 101", "ERR") and, by its policy,
// takes over the connection of a message for "/ws" or a 101, or lets it go on.
class Owner : public IHttpCallback {
public:
    enum Policy_t { TAKE, GO_ON, NOTHING };

    void HttpParseError(HConnection) override { lines.push_back("ERR"); }
    void HttpResponse(HConnection h, HttpVersion_t, int code, CString, const HttpHeader_t&, const CBuffer&) override {
        lines.push_back("RESP " + std::to_string(code));
        if (code == 101) Decide(h);
    }
    void HttpRequest(HConnection h, HttpVersion_t, CString, CString uri, const HttpHeader_t&,
                     const CBuffer& body) override {
        lines.push_back("REQ " + std::string(uri.Ptr()) + (body.Length() ? " " + Text(body) : ""));
        if (uri == "/ws") Decide(h);
    }
    void Decide(HConnection h) {
        if (policy == TAKE) {
            taken = pManager->TakeOver(h, &unparsed);
            heldAtTake = pManager->GetHeldBytes(h);
        } else if (policy == GO_ON) {
            pManager->GoOn(h);
        }
    }

    CHttpManager* pManager = nullptr;
    Policy_t policy = TAKE;
    std::vector<std::string> lines;
    CBuffer unparsed;
    bool taken = false;
    int heldAtTake = 0;
};

class HttpTakeOver : public ::testing::Test {
protected:
    HttpTakeOver() : manager(&transport, &owner) {
        owner.pManager = &manager;
        manager.ClientConnect(Handle(1));
    }
    void Feed(const std::string& bytes, size_t cut = 0, HConnection h = Handle(1)) {
        if (cut == 0) cut = bytes.size();
        for (size_t at = 0; at < bytes.size(); at += cut) {
            std::string piece = bytes.substr(at, cut);
            manager.ClientData(h, &piece[0], static_cast<int>(piece.size()));
        }
    }
    std::vector<std::string> Deliver() {
        manager.Dispatch();
        std::vector<std::string> out;
        out.swap(owner.lines);
        return out;
    }

    CFakeConnectionManager transport;
    Owner owner;
    CHttpManager manager;
};

// n times "REQ /", then "REQ /ws".
std::vector<std::string> GetsThenSwitch(int n) {
    std::vector<std::string> out(static_cast<size_t>(n), "REQ /");
    out.push_back("REQ /ws");
    return out;
}

std::string Times(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; i++) out += s;
    return out;
}

struct LeftoverCase {
    const char* name;
    std::string stream;                  // everything the peer sends, at once or cut
    std::vector<std::string> delivered;  // what the owner sees before and at the switch
    std::string leftover;                // what TakeOver hands back
};

void PrintTo(const LeftoverCase& c, std::ostream* os) { *os << c.name; }

class HttpLeftover : public HttpTakeOver, public ::testing::WithParamInterface<LeftoverCase> {};

}  // namespace

TEST_P(HttpLeftover, EveryByteAfterTheSwitchComesBackExactlyAtEveryCut) {
    const LeftoverCase& c = GetParam();
    for (size_t cut : {0, 1, 2, 5, 13}) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        owner.unparsed.Empty();
        owner.taken = false;
        manager.ClientConnect(Handle(2));
        Feed(c.stream, cut, Handle(2));
        std::vector<std::string> got;
        for (int i = 0; i < 4 && !owner.taken; i++) {
            std::vector<std::string> round = Deliver();
            got.insert(got.end(), round.begin(), round.end());
        }
        EXPECT_EQ(c.delivered, got);
        ASSERT_TRUE(owner.taken);
        EXPECT_EQ(c.leftover, Text(owner.unparsed));
        EXPECT_EQ(-1, owner.heldAtTake);  // the parser is gone
        // The connection is the owner's now: its bytes and its end are ignored.
        Feed(kGet, 0, Handle(2));
        manager.ClientDisconnect(Handle(2), false, 0);
        EXPECT_TRUE(Deliver().empty());
        EXPECT_FALSE(transport.IsPaused(Handle(2)));
        EXPECT_EQ(0, manager.GetBodyMemory());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, HttpLeftover,
    ::testing::Values(
        LeftoverCase{"HeadAndFramesInOneBlock", kUpgrade + kFrames, {"REQ /ws"}, kFrames},
        LeftoverCase{"NothingAfterTheHead", kUpgrade, {"REQ /ws"}, ""},
        LeftoverCase{"PipelinedRequestAfterTheSwitchIsNotHttp", kUpgrade + kGet + kGet, {"REQ /ws"}, kGet + kGet},
        LeftoverCase{"GarbageAfterTheSwitchIsNoParseError", kUpgrade + "\x00\x01 BAD\r\n\r\n"s, {"REQ /ws"},
                     "\x00\x01 BAD\r\n\r\n"s},
        LeftoverCase{"RequestsBeforeTheSwitchAreDeliveredFirst", kGet + kGet + kUpgrade + kFrames,
                     {"REQ /", "REQ /", "REQ /ws"}, kFrames},
        LeftoverCase{"ConnectionListAndCaseAreRead",
                     "GET /ws HTTP/1.1\r\nupgrade: x\r\nCONNECTION: keep-alive , UPGRADE\r\n\r\n" + kFrames,
                     {"REQ /ws"}, kFrames},
        LeftoverCase{"BodyOfTheSwitchingRequestIsItsOwn",
                     "POST /ws HTTP/1.1\r\nUpgrade: x\r\nConnection: upgrade\r\nContent-Length: 3\r\n\r\nabc" + kFrames,
                     {"REQ /ws abc"}, kFrames},
        LeftoverCase{"LineFeedsAloneEndTheHead", "GET /ws HTTP/1.1\nUpgrade: x\nConnection: upgrade\n\n\r\n" + kFrames,
                     {"REQ /ws"}, "\r\n" + kFrames},
        LeftoverCase{"A101ResponseSwitchesTheClientSide",
                     "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n\r\n" + kFrames,
                     {"RESP 101"}, kFrames},
        LeftoverCase{"ArrivingWhileStoppedAtTheMessageBound", Times(kGet, HTTP_MAX_PENDING_MESSAGES) + kUpgrade + kFrames,
                     GetsThenSwitch(HTTP_MAX_PENDING_MESSAGES), kFrames},
        LeftoverCase{"TheSwitchIsTheMessageThatReachesTheBound",
                     Times(kGet, HTTP_MAX_PENDING_MESSAGES - 1) + kUpgrade + kFrames,
                     GetsThenSwitch(HTTP_MAX_PENDING_MESSAGES - 1), kFrames}),
    [](const ::testing::TestParamInfo<LeftoverCase>& param) { return std::string(param.param.name); });

// Heads that name an upgrade without asking for one are ordinary messages:
// the parser never stops for them.
TEST_F(HttpTakeOver, OnlyAHeadAskingToSwitchStopsTheParser) {
    const std::string heads[] = {
        "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\n\r\n",                     // no "Connection"
        "GET /ws HTTP/1.1\r\nUpgrade: websocket\r\nConnection: keep-alive\r\n\r\n",
        "GET /ws HTTP/1.1\r\nConnection: upgrade\r\n\r\n",                    // no "Upgrade"
        "GET /ws HTTP/1.1\r\nUpgrade: x\r\nConnection: upgraded\r\n\r\n",     // a longer token
        "HTTP/1.1 200 OK\r\nUpgrade: x\r\nConnection: upgrade\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 100 Continue\r\n\r\n",
    };
    owner.policy = Owner::NOTHING;
    for (const std::string& head : heads) {
        SCOPED_TRACE(head);
        Feed(head + kGet);
        EXPECT_EQ(2u, Deliver().size());
        EXPECT_TRUE(transport.pauses.empty());
        EXPECT_FALSE(manager.IsPaused(Handle(1)));
    }
}

TEST_F(HttpTakeOver, TheStopPausesReadingAndTakeOverReadsAgain) {
    owner.policy = Owner::NOTHING;
    Feed(kUpgrade + "ab");
    EXPECT_EQ(std::vector<std::string>{"+1"}, transport.pauses);
    EXPECT_TRUE(manager.IsPaused(Handle(1)));
    // Blocks handed over before the pause took effect wait with the rest.
    Feed("cd");
    EXPECT_EQ(std::vector<std::string>{"REQ /ws"}, Deliver());
    EXPECT_TRUE(Deliver().empty());  // undecided: it stays stopped
    EXPECT_EQ(4, manager.GetBufferedBytes(Handle(1)));
    manager.Hold(Handle(1), true);  // the owner's own reason goes too
    CBuffer rest;
    rest.WriteData("x", 1);
    ASSERT_TRUE(manager.TakeOver(Handle(1), &rest));
    EXPECT_EQ("xabcd", Text(rest));  // appended
    EXPECT_EQ((std::vector<std::string>{"+1", "-1"}), transport.pauses);
    EXPECT_FALSE(manager.TakeOver(Handle(1), &rest));
    EXPECT_FALSE(manager.TakeOver(Handle(9), &rest));
    EXPECT_FALSE(manager.IsPaused(Handle(1)));
    EXPECT_EQ(-1, manager.GetBufferedBytes(Handle(1)));
    // The handle may come back for a new connection, parsed afresh.
    manager.ClientConnect(Handle(1));
    Feed(kGet);
    EXPECT_EQ(std::vector<std::string>{"REQ /"}, Deliver());
}

// A connection taken over mid-body (its owner's choice) frees its count of
// body memory, and readers waiting for that memory go on.
TEST_F(HttpTakeOver, TakeOverReleasesBodyMemoryAndEveryPause) {
    manager.SetMaxBodyMemory(1000);
    manager.ClientConnect(Handle(2));
    Feed("POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(1500, 'a'));
    Feed("POST / HTTP/1.1\r\nContent-Length: 5000\r\n\r\n" + std::string(1200, 'b'), 0, Handle(2));
    EXPECT_EQ(2700, manager.GetBodyMemory());
    EXPECT_EQ((std::vector<std::string>{"+1", "+2"}), transport.pauses);
    CBuffer rest;
    ASSERT_TRUE(manager.TakeOver(Handle(2), &rest));
    EXPECT_EQ(0, rest.Length());  // body bytes are the message's, not unparsed
    EXPECT_EQ((std::vector<std::string>{"+1", "+2", "-2"}), transport.pauses);
    EXPECT_EQ(1500, manager.GetBodyMemory());
    ASSERT_TRUE(manager.TakeOver(Handle(1), &rest));
    EXPECT_EQ(0, manager.GetBodyMemory());
    EXPECT_EQ((std::vector<std::string>{"+1", "+2", "-2", "-1"}), transport.pauses);
    manager.Dispatch();  // nothing is left to balance
    EXPECT_EQ(4u, transport.pauses.size());
}

// A page asked for with an "Upgrade" field the owner does not take: the
// same stream is HTTP again, pipelined requests and errors included.
TEST_F(HttpTakeOver, GoOnReadsOnAsHttpInTheSameDispatch) {
    owner.policy = Owner::GO_ON;
    for (size_t cut : {0, 1, 7}) {
        SCOPED_TRACE("cut " + std::to_string(cut));
        transport.pauses.clear();
        Feed(kUpgrade + kGet + kUpgrade + "BAD\r\n", cut);
        EXPECT_EQ((std::vector<std::string>{"REQ /ws", "REQ /", "REQ /ws", "ERR"}), Deliver());
        // Each switch stops (and pauses) the parser until the owner's word.
        EXPECT_EQ((std::vector<std::string>{"+1", "-1", "+1", "-1"}), transport.pauses);
        manager.ClientDisconnect(Handle(1), false, 0);
        manager.ClientConnect(Handle(1));
    }
    manager.GoOn(Handle(9));  // no parser: nothing
    manager.GoOn(Handle(1));  // not stopped: nothing
    EXPECT_TRUE(Deliver().empty());
}

// The switch as the sixteenth waiting message: GoOn ends one stop, the
// delivery of the others the other.
TEST_F(HttpTakeOver, GoOnAtTheMessageBoundWaitsForTheBound) {
    owner.policy = Owner::GO_ON;
    Feed(Times(kGet, HTTP_MAX_PENDING_MESSAGES - 1) + kUpgrade + Times(kGet, 3));
    std::vector<std::string> got = Deliver();
    ASSERT_EQ(size_t(HTTP_MAX_PENDING_MESSAGES + 3), got.size());
    EXPECT_EQ("REQ /ws", got[HTTP_MAX_PENDING_MESSAGES - 1]);
    EXPECT_EQ((std::vector<std::string>{"+1", "-1"}), transport.pauses);
    EXPECT_FALSE(manager.IsPaused(Handle(1)));
}

// The owner's head bound applies to start line and fields, chunk-size
// lines and trailers alike, as HTTP_MAX_HEAD does by default.
TEST_F(HttpTakeOver, SetMaxHeadBoundsEveryHead) {
    struct {
        int maxHead;
        size_t headBytes;
        bool ok;
    } cases[] = {{100, 100, true}, {100, 101, false}, {4096, 4096, true}, {4096, 4097, false}};
    owner.policy = Owner::NOTHING;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.maxHead) + " " + std::to_string(c.headBytes));
        manager.SetMaxHead(c.maxHead);
        EXPECT_EQ(c.maxHead, manager.GetMaxHead());
        std::string start = "GET / HTTP/1.1\r\nX: ";
        Feed(start + std::string(c.headBytes - start.size() - 4, 'a') + "\r\n\r\n", 1);
        EXPECT_EQ(std::vector<std::string>{c.ok ? "REQ /" : "ERR"}, Deliver());
        EXPECT_LT(manager.GetBufferedBytes(Handle(1)), c.maxHead);
        manager.ClientDisconnect(Handle(1), false, 0);
        manager.ClientConnect(Handle(1));
    }
}

// A fed manager: no connection manager under it, the owner pumps it and
// asks IsPaused where the manager would have paused reading.
TEST(HttpFedManager, ItsOwnerFeedsDispatchesAndPausesIt) {
    Owner owner;
    CHttpManager manager(&owner);
    owner.pManager = &manager;
    HConnection h = Handle(5);
    manager.ClientConnect(h);
    std::string bytes = "POST /x HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 2\r\n\r\nok" +
                        Times(kGet, HTTP_MAX_PENDING_MESSAGES) + kUpgrade + kFrames;
    for (char& c : bytes) manager.ClientData(h, &c, 1);
    EXPECT_TRUE(manager.IsPaused(h));  // messages waiting
    manager.Dispatch();
    ASSERT_EQ(size_t(HTTP_MAX_PENDING_MESSAGES + 2), owner.lines.size());
    EXPECT_EQ("REQ /x ok", owner.lines[0]);
    ASSERT_TRUE(owner.taken);
    EXPECT_EQ(kFrames, Text(owner.unparsed));
    EXPECT_FALSE(manager.IsPaused(h));
    manager.ClientDisconnect(h, false, 0);  // ignored, as its data
}

using HttpFedManagerDeathTest = HttpTakeOver;

TEST_F(HttpFedManagerDeathTest, AFedManagerDoesNotSend) {
    Owner fedOwner;
    CHttpManager fed(&fedOwner);
    EXPECT_DEATH(fed.SendResponse(Handle(1), HTTP_1_1, 200, "OK", HttpHeader_t(), CBuffer()), "does not send");
    EXPECT_DEATH(fed.SetMaxHead(0), "not positive");
}
