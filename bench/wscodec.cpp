// bench_wscodec: the WebSocket codec's decoding rate in the server role
// (masked frames unmasked in place, text checked as UTF-8) for 1 MiB of
// frames of several sizes, beside memcpy of the same MiB (every decode run
// first copies the masked bytes back, so that copy is part of its figure);
// and the client role's encoding rate (header, fresh mask, masked payload).
// Figures are MB/s of payload and frames per second, the best of many short
// timed runs, so a busy neighbour on the machine disturbs them less.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   ninja -j2 -C build/release bench_wscodec && ./build/release/bench/bench_wscodec
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/src/network/websocket.h"

namespace {

const size_t kBlock = 1 << 20;
const int kTrials = 15;
const double kTrialSeconds = 0.1;

inline void Consume(const void* p) { asm volatile("" : : "r"(p) : "memory"); }

// Best calls per second of fn over the trials.
template <class Fn>
double CallsPerSecond(Fn fn) {
    typedef std::chrono::steady_clock Clock_t;
    fn();
    double best = 0;
    for (int trial = 0; trial < kTrials; trial++) {
        long long calls = 0;
        Clock_t::time_point start = Clock_t::now();
        double seconds = 0;
        do {
            fn();
            calls++;
            seconds = std::chrono::duration<double>(Clock_t::now() - start).count();
        } while (seconds < kTrialSeconds);
        if (calls / seconds > best) best = calls / seconds;
    }
    return best;
}

class CountingSink : public IWebSocketSink {
public:
    void WsData(int, char* data, size_t length, bool, bool last) override {
        Consume(data);
        bytes += length;
        messages += last ? 1 : 0;
    }
    void WsPing(const char*, size_t) override {}
    void WsClose(int, const char*, size_t) override {}
    void WsError(int code, const char* reason) override {
        fprintf(stderr, "bench_wscodec: the decoder failed with %d (%s)\n", code, reason);
        failed = true;
    }
    size_t bytes = 0, messages = 0;
    bool failed = false;
};

// Frames of payload size each (the last one shorter) filling about kBlock,
// as a client sends them.
std::string ClientFrames(int opcode, size_t size, const std::string& unit) {
    CountingSink unused;
    CWebSocketCodec client(WS_ROLE_CLIENT, &unused, 0);
    std::string payload;
    while (payload.size() < size) payload += unit;
    payload.resize(size);
    CBuffer out;
    for (size_t total = 0; total < kBlock; total += size) client.AppendFrame(&out, opcode, payload.data(), size);
    return std::string(static_cast<const char*>(out.Data()), static_cast<size_t>(out.Length()));
}

}  // namespace

int main() {
    std::vector<char> from(kBlock, 'x'), to(kBlock);
    double copies = CallsPerSecond([&] {
        memcpy(to.data(), from.data(), kBlock);
        Consume(to.data());
    });
    printf("%-34s %10.0f MB/s\n", "memcpy 1 MiB", copies * kBlock / 1e6);
    const std::string greek = "\xce\xba\xe1\xbd\xb9\xcf\x83\xce\xbc\xce\xb5 ";
    struct {
        const char* name;
        int opcode;
        size_t size;
        std::string unit;
    } rows[] = {
        {"binary, 16-byte frames", WS_OP_BINARY, 16, "b"},       {"binary, 125-byte frames", WS_OP_BINARY, 125, "b"},
        {"binary, 4 KiB frames", WS_OP_BINARY, 4096, "b"},       {"binary, 64 KiB frames", WS_OP_BINARY, 65536, "b"},
        {"ASCII text, 4 KiB frames", WS_OP_TEXT, 4096, "text "}, {"Greek text, 4 KiB frames", WS_OP_TEXT, 4094, greek},
    };
    printf("%-34s %10s %14s %14s\n", "server decode (copy included)", "MB/s", "frames/s", "client encode");
    for (const auto& row : rows) {
        std::string wire = ClientFrames(row.opcode, row.size, row.unit);
        std::string work = wire;
        CountingSink sink;
        double decodes = CallsPerSecond([&] {
            memcpy(&work[0], wire.data(), wire.size());
            CWebSocketCodec server(WS_ROLE_SERVER, &sink, 1 << 20);
            server.Feed(&work[0], work.size());
        });
        if (sink.failed) return 1;
        size_t frames = (kBlock + row.size - 1) / row.size;
        std::string payload(row.size, 'e');
        CountingSink unused;
        CWebSocketCodec client(WS_ROLE_CLIENT, &unused, 0);
        CBuffer out;
        double encodes = CallsPerSecond([&] {
            out.Empty();
            for (size_t i = 0; i < frames; i++) client.AppendFrame(&out, row.opcode, payload.data(), row.size);
            Consume(out.Data());
        });
        double payloadBytes = static_cast<double>(frames * row.size);
        printf("%-34s %10.0f %14.0f %9.0f MB/s\n", row.name, decodes * payloadBytes / 1e6, decodes * frames,
               encodes * payloadBytes / 1e6);
    }
    return 0;
}
