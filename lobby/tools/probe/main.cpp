// natbridge-probe HOST PORT [--auth UID1 KEY1 UID2 KEY2]: checks a running
// relay end to end. Logs two clients in (registering them, or with --auth
// authenticating them with deposited keys), relays a packet from one to the
// other, measures the echo round trip, and prints one line ending in OK or
// FAIL (exit status 0 or 1). Bad arguments: usage on stderr, exit status 2.
#include <errno.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lobby/common/relayclient.h"

static const int kTimeoutMs = 3000;
static const int kEchoRounds = 20;

static int Fail(const std::string& where, const std::string& why) {
    printf("natbridge-probe %s: %s FAIL\n", where.c_str(), why.c_str());
    return 1;
}

static int Usage() {
    fprintf(stderr, "usage: natbridge-probe HOST PORT [--auth UID1 KEY1 UID2 KEY2]\n");
    return 2;
}

// The whole text is a decimal integer within [low, high].
static bool ParseInt(const char* text, long low, long high, int* value) {
    char* end = nullptr;
    errno = 0;
    long parsed = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || parsed < low || parsed > high) return false;
    *value = static_cast<int>(parsed);
    return true;
}

int main(int argc, char** argv) {
    bool withKeys = argc == 8 && strcmp(argv[3], "--auth") == 0;
    if (argc != 3 && !withKeys) return Usage();
    int port = 0;
    if (!ParseInt(argv[2], 1, 65535, &port)) return Usage();
    int uids[2] = {0, 0}, keys[2] = {0, 0};
    for (int i = 0; withKeys && i < 2; i++) {
        if (!ParseInt(argv[4 + 2 * i], INT_MIN, INT_MAX, &uids[i]) ||
            !ParseInt(argv[5 + 2 * i], INT_MIN, INT_MAX, &keys[i])) {
            return Usage();
        }
    }
    // The relay boots the first of two logins with one id.
    if (withKeys && uids[0] == uids[1]) return Usage();
    std::string where = std::string(argv[1]) + ":" + argv[2];

    CRelayClient a, b;
    if (!a.Connect(argv[1], port, kTimeoutMs) || !b.Connect(argv[1], port, kTimeoutMs)) {
        return Fail(where, "cannot connect");
    }
    int uidA, uidB;
    if (withKeys) {
        uidA = uids[0];
        uidB = uids[1];
        CRelayClient* clients[2] = {&a, &b};
        for (int i = 0; i < 2; i++) {
            if (!clients[i]->Authenticate(uids[i], keys[i], kTimeoutMs)) {
                return Fail(where, "authentication of " + std::to_string(uids[i]) + " refused or unanswered");
            }
        }
    } else {
        uidA = a.Register(kTimeoutMs);
        uidB = b.Register(kTimeoutMs);
        if (!uidA || !uidB) return Fail(where, "registration unanswered");
    }

    const char payload[] = "natbridge-probe payload";
    if (!a.SendPacket(uidB, PH_TYPE_DATA, payload, sizeof payload)) return Fail(where, "send failed");
    CBuffer packet;
    if (!b.ReadPacket(packet, kTimeoutMs)) return Fail(where, "relayed packet did not arrive");
    ProxyHeader_t header;
    memcpy(&header, packet.Data(), sizeof header);
    if (header.uid != uidA || packet.Length() != kProxyHeaderSize + static_cast<int>(sizeof payload) ||
        memcmp(static_cast<char*>(packet.Data()) + kProxyHeaderSize, payload, sizeof payload) != 0) {
        return Fail(where, "relayed packet was altered");
    }
    int relayed = packet.Length();

    double best = 1e9, total = 0;
    for (int i = 0; i < kEchoRounds; i++) {
        auto start = std::chrono::steady_clock::now();
        if (!a.SendPacket(0, PH_TYPE_ECHO, &i, sizeof i)) return Fail(where, "echo send failed");
        if (!a.ReadPacket(packet, kTimeoutMs) || packet.Length() != kProxyHeaderSize + 4) {
            return Fail(where, "echo did not come back");
        }
        double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        best = ms < best ? ms : best;
        total += ms;
    }
    printf("natbridge-probe %s: %s %d and %d, relayed %d bytes, echo round trip %.3f ms (best %.3f ms) OK\n",
           where.c_str(), withKeys ? "authenticated" : "registered", uidA, uidB, relayed, total / kEchoRounds, best);
    return 0;
}
