// libFuzzer target: the relay's WebSocket side. Byte streams cut at any
// point reach the per-connection stream (the first four bytes' sniff, the
// opening handshake through the hand-fed HTTP engine, frames and packet
// boundaries) and behind it the relay's core, with virtual time for the
// handshake, close-wait and ping clocks. The first byte picks the settings;
// then each step's control byte picks a client (low two bits) and an action
// (connect on the plain or the TLS port, deliver the next chunk, deliver it
// many times, let time pass and tick, disconnect), its second byte the
// chunk's length or the time. The fake transport traps any break of the
// transport's contract (a call for a dropped or closed connection included).
// Besides crashes, leaks and sanitizer reports, these are bugs: a
// transport gauge or the buffered bytes left non-zero once every client is
// gone, more handshakes counted than connections made, and a close counted
// for a connection that never upgraded.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "common/src/cbase.h"
#include "fuzz/fuzzinit.h"
#include "lobby/server/proxyws.h"
#include "tests/support/relayharness.h"

namespace {

const int kClients = 4;
const int kMaxDeliveries = 512;
const size_t kMaxChunk = 4096;

struct Setting_t {
    ProxyLimits_t limits;
    ProxyWsConfig_t ws;
};

Setting_t Settings(int config) {
    Setting_t s;
    s.limits.loginTimeoutMs = 20000;
    s.limits.maxQueue = 65536;
    s.ws.enabled = true;
    switch (config) {
        case 0:
            break;
        case 1:  // small messages, a path and origins, fast pings
            s.ws.maxMessage = 64;
            s.ws.path = "/relay";
            s.ws.origins = {"https://a.example", "http://b.example:8080"};
            s.ws.pingIntervalMs = 1000;
            break;
        case 2:  // a rate that pauses
            s.limits.maxClientRate = 4096;
            s.limits.maxClientBurst = 1024;
            s.ws.handshakeTimeoutMs = 2000;
            break;
        default:  // a tiny queue: pongs and closes meet it
            s.limits.maxQueue = 256;
            s.limits.maxQueueGraceMs = 0;
            s.ws.pingIntervalMs = 0;
            break;
    }
    return s;
}

void Fail(const char* what) {
    fprintf(stderr, "relay_ws: %s\n", what);
    __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitOnce();
    if (size == 0) return 0;
    Setting_t setting = Settings(data[0] % 4);
    RelayStats_t stats;
    CProxyWs ws(&setting.ws, &stats);
    {
        CHarnessRelay relay(nullptr, setting.limits);
        relay.m_bRecordSends = false;
        bool connected[kClients] = {};
        uint64_t connects = 0;
        std::string chunk;
        static char* s_pBlock = new char[kMaxChunk];
        int deliveries = kMaxDeliveries;
        size_t pos = 1;
        auto deliver = [&](HConnection h) {
            if (deliveries == 0 || chunk.empty() || !relay.IsLive(h) || relay.IsPaused(h)) return;
            deliveries--;
            char* block = s_pBlock + kMaxChunk - chunk.size();
            memcpy(block, chunk.data(), chunk.size());
            relay.ClientData(h, block, static_cast<int>(chunk.size()));
        };
        while (pos + 2 <= size) {
            uint8_t control = data[pos], arg = data[pos + 1];
            pos += 2;
            int client = control % kClients;
            HConnection h = CHarnessRelay::Handle(client);
            switch ((control >> 2) % 6) {
                case 0:
                case 1: {
                    size_t n = arg + 1u;
                    if (n > size - pos) n = size - pos;
                    chunk.assign(reinterpret_cast<const char*>(data + pos), n);
                    pos += n;
                    if (!connected[client]) {
                        relay.ClientConnectStream(h, "", RELAY_TRANSPORT_TCP, ws.NewStream(false));
                        connected[client] = true;
                        connects++;
                    }
                    deliver(h);
                    break;
                }
                case 2:
                    for (int i = 0; i < (arg & 15) + 1 && connected[client]; i++) deliver(h);
                    break;
                case 3:
                    OS_TestAdvanceTickCount(arg * 50u);
                    relay.Tick();
                    break;
                case 4:
                    if (connected[client]) relay.ClientDisconnect(h, false, 0);
                    connected[client] = false;
                    break;
                default:
                    if (!connected[client]) {
                        relay.ClientConnectStream(h, "", RELAY_TRANSPORT_TLS, ws.NewStream(true));
                        connected[client] = true;
                        connects++;
                    }
                    break;
            }
        }
        for (int i = 0; i < kClients; i++) {
            if (connected[i]) relay.ClientDisconnect(CHarnessRelay::Handle(i), false, 0);
        }
        const RelayStats_t& core = relay.GetStats();
        for (int t = 0; t < RELAY_TRANSPORTS; t++) {
            if (core.connectionsByTransport[t].load() != 0) Fail("a transport gauge left non-zero");
        }
        if (core.bufferedBytes.load() != 0) Fail("buffered bytes left counted");
        uint64_t handshakes = 0, closes = 0;
        for (int i = 0; i < RELAY_WS_HANDSHAKE_RESULTS; i++) handshakes += stats.wsHandshakes[i].load();
        for (int i = 0; i < RELAY_WS_CLOSE_SLOTS; i++) closes += stats.wsCloses[i].load();
        if (closes > stats.wsHandshakes[RELAY_WS_OK].load()) Fail("a close counted for a connection never upgraded");
        if (handshakes > connects) Fail("more handshakes counted than connections made");
    }
    return 0;
}
