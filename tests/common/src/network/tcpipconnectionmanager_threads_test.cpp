// The manager under concurrent use (also run under ThreadSanitizer): sends
// from several threads while the socket thread runs, callbacks under load,
// and shutdown racing resolver callbacks.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/common/src/network/nettest.h"

using nettest::Event;

namespace {

// Record: thread id (1 byte), sequence (4), payload length (2), payload
// bytes derived from id and sequence.
std::string MakeRecord(int tid, uint32_t seq) {
    // Payload length runs from 1 to 700, so it always fits the 2-byte field. For example, tid 2
    // and seq 3 give (111 + 22) % 700 + 1 = 134 bytes, making a 141-byte record.
    uint16_t len = static_cast<uint16_t>(1 + (seq * 37 + static_cast<uint32_t>(tid) * 11) % 700);
    std::string r(7 + len, 0);
    r[0] = static_cast<char>(tid);
    // Sequence and length are stored in host byte order, and the reader decodes them with memcpy
    // in the same process.
    memcpy(&r[1], &seq, 4);
    memcpy(&r[5], &len, 2);
    // Every payload byte depends on tid, seq and position, so a misplaced, repeated or foreign
    // record fails the comparison with a rebuilt one.
    for (uint16_t i = 0; i < len; i++) r[7 + i] = static_cast<char>((tid * 31 + seq + i) & 0xFF);
    return r;
}

// Runs Dispatch() every millisecond until stopped (an owner's cadence).
struct Pump {
    // The thread starts in the initializer, and stop is declared first, so it is already
    // initialized when the lambda first reads it.
    explicit Pump(CTCPIPConnectionManager& mgr)
        : thread([this, &mgr] {
              while (!stop) {
                  mgr.Dispatch();
                  OS_Sleep(1);
              }
          }) {}
    // Setting stop and then joining guarantees Dispatch() is no longer running once the Pump's
    // scope closes.
    ~Pump() {
        stop = true;
        thread.join();
    }
    std::atomic<bool> stop{false};
    std::thread thread;
};

}  // namespace

TEST(ConnectionManagerThreads, SendDataFromSeveralThreadsArrivesWholeAndInOrder) {
    const int threads = 4;
    const uint32_t records = 1500;
    nettest::Server server;
    int client = -1;
    HConnection h = server.Accept(&client);
    ASSERT_NE(nullptr, h);

    std::atomic<long long> expectedBytes{0};
    std::atomic<bool> readerOk{true};
    std::atomic<long long> readBytes{0};
    std::thread reader([&] {
        // One expected sequence per sender, sized for threads == 4.
        uint32_t next[threads] = {0, 0, 0, 0};
        std::string buffer;
        char chunk[65536];
        uint32_t done = 0;
        while (done < threads * records) {
            // Blocks for one byte (up to 20 s), then drains whatever else is pending without
            // blocking; a timeout fails the test instead of hanging it.
            if (!nettest::ReadExactly(client, chunk, 1, 20000)) {
                readerOk = false;
                return;
            }
            ssize_t r = recv(client, chunk + 1, sizeof(chunk) - 1, MSG_DONTWAIT);
            // A non-blocking recv returning 0 or -1 adds only the byte already read.
            buffer.append(chunk, static_cast<size_t>(1 + (r > 0 ? r : 0)));
            readBytes += 1 + (r > 0 ? r : 0);
            size_t pos = 0;
            // Only complete records are parsed: a 7-byte header, then 7 + len bytes. A partial
            // tail stays in buffer, because the erase below removes only consumed bytes.
            while (buffer.size() - pos >= 7) {
                uint16_t len;
                memcpy(&len, &buffer[pos + 5], 2);
                if (buffer.size() - pos < 7u + len) break;
                int tid = buffer[pos];
                uint32_t seq;
                memcpy(&seq, &buffer[pos + 1], 4);
                // Records from different threads may interleave, but each thread's sequence must
                // arrive in order and no record may be split by another.
                if (tid < 0 || tid >= threads || seq != next[tid] ||
                    buffer.compare(pos, 7u + len, MakeRecord(tid, seq)) != 0) {
                    readerOk = false;
                    return;
                }
                next[tid]++;
                done++;
                pos += 7u + len;
            }
            buffer.erase(0, pos);
        }
    });
    {
        Pump pump(server.mgr);
        std::vector<std::thread> senders;
        for (int t = 0; t < threads; t++) {
            senders.emplace_back([&, t] {
                for (uint32_t seq = 0; seq < records; seq++) {
                    std::string r = MakeRecord(t, seq);
                    // Four threads call SendData concurrently with the socket thread, and each
                    // record must be queued whole.
                    server.mgr.SendData(h, r.data(), static_cast<int>(r.size()));
                    expectedBytes += static_cast<long long>(r.size());
                }
            });
        }
        for (std::thread& s : senders) s.join();
        // The reader is joined inside the pump's scope, so dispatching continues until every
        // record has arrived.
        reader.join();
    }
    EXPECT_TRUE(readerOk.load());
    EXPECT_EQ(expectedBytes.load(), readBytes.load());
    // At most 6000 records of up to 707 bytes each, so the total fits in the int that GetDataSent
    // returns.
    EXPECT_EQ(static_cast<int>(expectedBytes.load()), server.mgr.GetDataSent(h));
    EXPECT_EQ(0, server.mgr.GetQueuedBytes(h));
    EXPECT_FALSE(server.listener.Overlapped());
    close(client);
}

TEST(ConnectionManagerThreads, CallbacksNeverOverlapWhilePeersComeGoAndEcho) {
    nettest::Server server;
    // Echo everything from inside ClientData (allowed: SendData takes only the connection lock).
    server.listener.recordData = false;
    // Echoes from inside the data callback back through the same handle.
    server.listener.onData = [&](HConnection h, void* data, int length) { server.mgr.SendData(h, data, length); };
    std::atomic<bool> stop{false};
    std::atomic<int> echoes{0};
    std::atomic<int> churned{0};
    std::atomic<bool> echoOk{true};
    std::vector<std::thread> peers;
    {
        Pump pump(server.mgr);
        for (int p = 0; p < 3; p++) {
            peers.emplace_back([&, p] {
                int fd = nettest::ConnectClient(server.port);
                char out[64], in[64];
                // Each peer waits up to 5 s for its exact message back before sending the next; a
                // mismatch or timeout clears echoOk and ends that peer.
                for (int i = 0; !stop; i++) {
                    int n = snprintf(out, sizeof(out), "peer %d message %d", p, i);
                    if (!nettest::WriteAll(fd, out, static_cast<size_t>(n)) ||
                        !nettest::ReadExactly(fd, in, static_cast<size_t>(n), 5000) || memcmp(in, out, static_cast<size_t>(n)) != 0) {
                        echoOk = false;
                        break;
                    }
                    echoes++;
                }
                close(fd);
            });
        }
        // Churn: short-lived peers that connect, say something and leave.
        peers.emplace_back([&] {
            while (!stop) {
                int fd = nettest::ConnectClient(server.port);
                nettest::WriteAll(fd, "bye", 3);
                OS_Sleep(5);  // a short life, not a wait for anything
                close(fd);
                churned++;
            }
        });
        // Load enough to interleave the callbacks many times over.
        EXPECT_TRUE(nettest::WaitUntil([&] { return echoes >= 300 && churned >= 30; }, 20000));
        stop = true;
        for (std::thread& t : peers) t.join();
    }
    EXPECT_TRUE(echoOk.load());
    EXPECT_FALSE(server.listener.Overlapped());
    // Every announced connection that ended was reported once.
    nettest::PumpUntil(server.mgr, [&] {
        return server.listener.Count(Event::DISCONNECT) == server.listener.Count(Event::CONNECT);
    }, 5000);
    EXPECT_EQ(server.listener.Count(Event::CONNECT), server.listener.Count(Event::DISCONNECT));
}

TEST(ConnectionManagerThreads, ShutdownRacingResolverCallbacksNeitherHangsNorLeaks) {
    // Odd rounds dispatch once before shutdown, so Shutdown meets both delivered and still-pending
    // reports.
    for (int round = 0; round < 5; round++) {
        CTCPIPConnectionManager mgr(64);
        mgr.Init();
        nettest::RecordingListener l;
        mgr.AddListener(&l, false);
        int port = mgr.Host(0);
        // Alternates an unresolvable name with localhost; the third argument is true for i = 0, 3
        // and 6.
        for (int i = 0; i < 8; i++) mgr.Connect(i % 2 ? "localhost" : "no-such-host.invalid", port, i % 3 == 0);
        if (round % 2) mgr.Dispatch();
        size_t before = l.Events().size();
        mgr.Shutdown();
        // Shutdown must not deliver any further listener events.
        EXPECT_EQ(before, l.Events().size());
    }
}

TEST(ConnectionManagerThreads, DisconnectFromAnotherThreadDuringTrafficIsReportedOnce) {
    nettest::Server server;
    server.listener.recordData = false;
    int client = -1;
    HConnection h = server.Accept(&client);
    ASSERT_NE(nullptr, h);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        char buf[512] = {0};
        while (!stop && nettest::WriteAll(client, buf, sizeof(buf))) {
        }
    });
    // Races the socket thread's receives; nothing dispatches yet, so the
    // handle stays valid until the pump below reports the disconnect.
    std::thread sender([&] {
        for (int i = 0; i < 200; i++) server.mgr.SendData(h, "s", 1);
        // Disconnects in the middle of sending; the 200 sends after it are expected to be dropped.
        server.mgr.Disconnect(h, false);
        for (int i = 0; i < 200; i++) server.mgr.SendData(h, "t", 1);  // dropped
    });
    sender.join();
    {
        Pump pump(server.mgr);
        ASSERT_TRUE(nettest::WaitUntil([&] { return server.listener.FindDisconnect(h, nullptr); }, 5000));
        stop = true;
        // Unblocks the writer if WriteAll is stuck on a full send buffer.
        shutdown(client, SHUT_RDWR);
        writer.join();
    }
    // Exactly one disconnect report despite the racing traffic and sends.
    EXPECT_EQ(1, server.listener.CountFor(Event::DISCONNECT, h));
    close(client);
}
