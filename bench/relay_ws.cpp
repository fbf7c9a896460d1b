// bench_relay_ws: the daemon binary's relaying with WebSocket on, beside the
// same daemon with it off, one sender/receiver pair on loopback, packets of
// 64, 1024 and 16384 bytes, relayed packet MB/s (median of three 1 s runs):
//   - tcp -> tcp with WebSocket = 0, and with WebSocket = 1 (what the sniff
//     of the first bytes costs a relay client: nothing after them);
//   - ws -> tcp (masked frames in, each carrying one packet, unmasked in
//     place) and tcp -> ws (a frame header gathered with each packet out).
// Usage: bench_relay_ws [path-to-natbridge]   (default: the build's daemon)
#include <algorithm>
#include <atomic>
#include <thread>

#include "bench/benchutil.h"
#include "common/src/network/websocket.h"

namespace {

using namespace bench;

const double kRunSeconds = 1.0;
const int kRuns = 3;

// A null sink: the bench's client frames, it never decodes with the codec.
class CNoSink final : public IWebSocketSink {
public:
    void WsData(int, char*, size_t, bool, bool) override {}
    void WsPing(const char*, size_t) override {}
    void WsClose(int, const char*, size_t) override {}
    void WsError(int, const char*) override {}
};

CNoSink g_Sink;

// Upgrades fd and registers: the uid.
int UpgradeAndRegister(int fd) {
    CBuffer request;
    WsAppendRequest(&request, "127.0.0.1", "/", WsNewKey(), "", "");
    SendOrDie(fd, request.Data(), static_cast<size_t>(request.Length()));
    std::string head;
    char c;
    while (head.find("\r\n\r\n") == std::string::npos) {
        if (!ReadAll(fd, &c, 1)) Die("handshake answer");
        head += c;
    }
    if (head.compare(0, 12, "HTTP/1.1 101") != 0) Die("handshake refused");
    CWebSocketCodec codec(WS_ROLE_CLIENT, &g_Sink, 1 << 20);
    CBuffer frame;
    std::string reg = RelayPacket(16, 0, PH_TYPE_REGISTER, 'p');
    codec.AppendFrame(&frame, WS_OP_BINARY, reg.data(), reg.size());
    SendOrDie(fd, frame.Data(), static_cast<size_t>(frame.Length()));
    char reply[18];
    if (!ReadAll(fd, reply, sizeof reply) || reply[1] != 16) Die("registration reply");
    return RelayHeaderOf(reply + 2).uid;
}

// One run: the sender sends batches of `unit` (whole packets or frames)
// for kRunSeconds, keeping at most kWindow bytes of packets in flight (the
// relay queues what a receiver has not read; an unpaced flood would only
// measure that queue, then its bound); the receiver counts what arrives,
// `outUnit` bytes a packet of `size`. Packet MB/s.
const size_t kWindow = 1 << 20;
double Run(int sender, int receiver, const std::string& unit, int size, size_t outUnit) {
    std::string batch;
    while (batch.size() < 65536) batch += unit;
    const uint64_t perBatch = batch.size() / unit.size();
    const uint64_t window = kWindow / static_cast<size_t>(size) + perBatch;
    std::atomic<uint64_t> received{0};
    Clock::time_point start = Clock::now(), end = After(start, kRunSeconds);
    std::thread send([&] {
        uint64_t sent = 0;
        while (Clock::now() < end) {
            if (sent - received.load(std::memory_order_relaxed) > window) {
                std::this_thread::yield();
                continue;
            }
            if (!SendBy(sender, batch, end)) break;
            sent += perBatch;
        }
    });
    uint64_t bytes = 0;
    std::vector<char> buffer(1 << 18);
    while (Clock::now() < end) {
        if (!WaitReadable(receiver, 10)) continue;
        ssize_t n = recv(receiver, buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n > 0) bytes += static_cast<uint64_t>(n);
        received.store(bytes / outUnit, std::memory_order_relaxed);
    }
    send.join();
    double seconds = Seconds(start, Clock::now());
    // What is still in flight goes before the next run.
    while (WaitReadable(receiver, 300)) {
        if (recv(receiver, buffer.data(), buffer.size(), MSG_DONTWAIT) <= 0) break;
    }
    return static_cast<double>(bytes / outUnit) * size / seconds / 1e6;
}

double Median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

// The frame header's bytes for a payload of size in the server's role.
size_t ServerHeader(int size) { return size < 126 ? 2 : size < 65536 ? 4 : 10; }

}  // namespace

int main(int argc, char** argv) {
    CleanUpOnStopSignals();
    std::string binary = argc > 1 ? argv[1] : NB_DAEMON_PATH;
    const int sizes[] = {64, 1024, 16384};
    printf("%-28s %10s %10s %10s\n", "packet MB/s (one pair)", "64 B", "1024 B", "16384 B");
    const char* rows[] = {"tcp->tcp, WebSocket = 0", "tcp->tcp, WebSocket = 1", "ws->tcp", "tcp->ws"};
    for (int row = 0; row < 4; row++) {
        Daemon daemon(binary, row == 0 ? "" : "WebSocket = 1\n");
        printf("%-28s", rows[row]);
        for (int size : sizes) {
            bool wsIn = row == 2, wsOut = row == 3;
            int sender = ConnectTo(daemon.Port()), receiver = ConnectTo(daemon.Port());
            if (wsIn) UpgradeAndRegister(sender); else Register(sender);
            int to = wsOut ? UpgradeAndRegister(receiver) : Register(receiver);
            std::string unit = RelayPacket(size, to, PH_TYPE_DATA, 'x');
            if (wsIn) {
                CWebSocketCodec codec(WS_ROLE_CLIENT, &g_Sink, 1 << 20);
                CBuffer frame;
                codec.AppendFrame(&frame, WS_OP_BINARY, unit.data(), unit.size());
                unit.assign(static_cast<const char*>(frame.Data()), static_cast<size_t>(frame.Length()));
            }
            size_t outUnit = static_cast<size_t>(size) + (wsOut ? ServerHeader(size) : 0);
            std::vector<double> runs;
            for (int i = 0; i < kRuns; i++) runs.push_back(Run(sender, receiver, unit, size, outUnit));
            if (getenv("BENCH_VERBOSE")) fprintf(stderr, "[%.1f %.1f %.1f]", runs[0], runs[1], runs[2]);
            printf(" %10.1f", Median(runs));
            fflush(stdout);
            close(sender);
            close(receiver);
        }
        printf("\n");
    }
    return 0;
}
