// Pausing a connection's receiving: its bytes wait in the kernel and nothing
// is lost; it still sends; the way its peer ends shows at once (a reset) or
// after the resume, behind the data (an orderly end).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/common/src/network/nettest.h"

using namespace nettest;

namespace {

class ConnectionManagerPause : public ManagerTest {};

}  // namespace

TEST_F(ConnectionManagerPause, PausedFromItsOwnReceiveGetsNothingMoreUntilResumedAndLosesNothing) {
    int peer = -1;
    HConnection h = AcceptPeer(&peer);
    ASSERT_NE(nullptr, h);
    // The first block pauses it, from inside the callback.
    server.listener.onData = [&](HConnection hData, void*, int) {
        server.mgr.PauseReceive(hData, true);
        server.listener.onData = nullptr;
    };
    ASSERT_TRUE(WriteAll(peer, "first", 5));
    ASSERT_TRUE(PumpUntil(server.mgr, [&] { return server.listener.DataOf(h) == "first"; }, 5000));
    std::string rest(200000, 0);
    for (size_t i = 0; i < rest.size(); i++) rest[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(WriteAll(peer, rest.data(), rest.size()));
    EXPECT_FALSE(PumpUntil(server.mgr, [&] { return server.listener.DataOf(h) != "first"; }, 600));
    // Sending goes on while paused.
    server.mgr.SendData(h, "out", 3);
    char got[3];
    ASSERT_TRUE(ReadExactly(peer, got, 3, 5000));
    EXPECT_EQ("out", std::string(got, 3));
    server.mgr.PauseReceive(h, false);
    ASSERT_TRUE(PumpUntil(server.mgr, [&] { return server.listener.DataOf(h).size() == 5 + rest.size(); }, 5000));
    EXPECT_EQ("first" + rest, server.listener.DataOf(h));
    EXPECT_FALSE(server.listener.Overlapped());
}

// A reset is reported whether or not the socket is read (and must not wake
// every wait meanwhile); an orderly end waits behind the paused data.
TEST_F(ConnectionManagerPause, PeerEndWhilePausedIsReportedOnceWithItsReason) {
    const struct {
        const char* name;
        bool reset;
    } cases[] = {{"reset", true}, {"orderly end", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        int peer = -1;
        HConnection h = AcceptPeer(&peer);
        ASSERT_NE(nullptr, h);
        server.mgr.SendData(h, "x", 1);  // data has flowed
        char x;
        ASSERT_TRUE(ReadExactly(peer, &x, 1, 5000));
        server.mgr.PauseReceive(h, true);
        server.mgr.PauseReceive(h, true);  // twice is once
        ASSERT_TRUE(WriteAll(peer, "tail", 4));
        if (c.reset) {
            struct linger abortive = {1, 0};
            setsockopt(peer, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
            close(peer);  // the reset goes out now
            peers.erase(std::find(peers.begin(), peers.end(), peer));
        } else {
            shutdown(peer, SHUT_WR);
        }
        // Handles of finished connections are reused: only this case's
        // report counts.
        const int before = server.listener.Count(Event::DISCONNECT);
        auto ended = [&] { return server.listener.Count(Event::DISCONNECT) > before; };
        EXPECT_EQ(c.reset, PumpUntil(server.mgr, ended, 1500));
        if (!c.reset) {
            EXPECT_EQ("", server.listener.DataOf(h));
            server.mgr.PauseReceive(h, false);
            ASSERT_TRUE(PumpUntil(server.mgr, ended, 5000));
            EXPECT_EQ("tail", server.listener.DataOf(h));
        }
        std::vector<Event> events = server.listener.Events();
        const Event& end = events.back();
        EXPECT_EQ(Event::DISCONNECT, end.kind);
        EXPECT_TRUE(end.forced);
        EXPECT_EQ(0x10000001, end.reason);
        EXPECT_EQ(before + 1, server.listener.Count(Event::DISCONNECT));
    }
}

// Stopping hosting (a relay that drains): newcomers are refused at once,
// connections already open go on both ways, callable from a callback.
TEST_F(ConnectionManagerPause, StopHostingRefusesNewcomersAndKeepsOpenConnections) {
    int peer = -1;
    HConnection h = AcceptPeer(&peer);
    ASSERT_NE(nullptr, h);
    server.listener.onData = [&](HConnection hData, void*, int) { server.mgr.StopHosting(); (void)hData; };
    ASSERT_TRUE(WriteAll(peer, "stop", 4));
    auto refused = [&] {
        int fd = ConnectClient(server.port);
        if (fd >= 0) close(fd);
        return fd < 0;
    };
    ASSERT_TRUE(PumpUntil(server.mgr, refused, 5000));
    server.listener.onData = nullptr;
    server.mgr.SendData(h, "still", 5);
    char got[5];
    ASSERT_TRUE(ReadExactly(peer, got, 5, 5000));
    ASSERT_TRUE(WriteAll(peer, "here", 4));
    EXPECT_TRUE(PumpUntil(server.mgr, [&] { return server.listener.DataOf(h) == "stophere"; }, 5000));
    server.mgr.StopHosting();  // twice is once
    EXPECT_TRUE(refused());
}
