// natbridge-probe HOST PORT [--tls [--ca FILE]] [--ws [PATH]]
//                 [--auth UID1 KEY1 UID2 KEY2 | --ticket-secret FILE [--scope S]]:
// checks a running relay end to end. Logs two clients in (registering them,
// with --auth authenticating them with deposited keys, or with
// --ticket-secret with two tickets it signs with FILE's first secret, for
// ids of its own and scope S or none, valid for a minute), relays a packet
// from one to the other, measures the echo round trip, and prints one line
// ending in OK or FAIL (exit status 0 or 1). With --tls both clients speak
// TLS to PORT (the relay's TLS port): its certificate must be trusted by the
// system's store, or by FILE's certificates with --ca, and name HOST; a TLS
// failure prints its reason. With --ws both clients speak WebSocket to PORT
// (a relay with WebSocket = 1 takes it on its ports; with --tls, wss on its
// TLS port), upgrading at PATH (the relay's WSPath, default "/"), one packet
// per binary message; a refused upgrade prints its reason. Bad arguments: usage on stderr, exit status 2.
#include <errno.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "lobby/common/relayclient.h"
#include "lobby/server/ticket.h"

static const int kTimeoutMs = 3000;
static const int kEchoRounds = 20;
// A ticket's life: long enough for the check, short enough to be useless after.
static const int kTicketSeconds = 60;

static int Fail(const std::string& where, const std::string& why) {
    printf("natbridge-probe %s: %s FAIL\n", where.c_str(), why.c_str());
    return 1;
}

static int Usage() {
    fprintf(stderr,
            "usage: natbridge-probe HOST PORT [--tls [--ca FILE]] [--ws [PATH]]\n"
            "                       [--auth UID1 KEY1 UID2 KEY2 | --ticket-secret FILE [--scope S]]\n");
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
    if (argc < 3) return Usage();
    int port = 0;
    if (!ParseInt(argv[2], 1, 65535, &port)) return Usage();
    bool withKeys = false, tls = false, ws = false;
    const char* caFile = nullptr;
    const char* secretFile = nullptr;
    int scope = -1;  // none
    const char* path = "/";
    int uids[2] = {0, 0}, keys[2] = {0, 0};
    // Each option once, in any order.
    for (int at = 3; at < argc;) {
        if (strcmp(argv[at], "--tls") == 0 && !tls) {
            tls = true;
            at++;
        } else if (strcmp(argv[at], "--ws") == 0 && !ws) {
            // The path is optional: the next argument when it is one.
            ws = true;
            at++;
            if (at < argc && argv[at][0] == '/') path = argv[at++];
        } else if (strcmp(argv[at], "--ca") == 0 && !caFile && at + 1 < argc) {
            caFile = argv[at + 1];
            at += 2;
        } else if (strcmp(argv[at], "--ticket-secret") == 0 && !secretFile && at + 1 < argc) {
            secretFile = argv[at + 1];
            at += 2;
        } else if (strcmp(argv[at], "--scope") == 0 && scope < 0 && at + 1 < argc) {
            if (!ParseInt(argv[at + 1], 0, INT_MAX, &scope)) return Usage();
            at += 2;
        } else if (strcmp(argv[at], "--auth") == 0 && !withKeys && at + 4 < argc) {
            for (int i = 0; i < 2; i++) {
                if (!ParseInt(argv[at + 1 + 2 * i], INT_MIN, INT_MAX, &uids[i]) ||
                    !ParseInt(argv[at + 2 + 2 * i], INT_MIN, INT_MAX, &keys[i])) {
                    return Usage();
                }
            }
            withKeys = true;
            at += 5;
        } else {
            return Usage();
        }
    }
    // The relay boots the first of two logins with one id.
    if ((withKeys && uids[0] == uids[1]) || (caFile && !tls) || (secretFile && withKeys) ||
        (scope >= 0 && !secretFile)) {
        return Usage();
    }
    std::string where = std::string(argv[1]) + ":" + argv[2];
    std::string tickets[2];
    if (secretFile) {
        CTicketSecrets secrets(kTicketDefaultMaxLifetime, kTicketDefaultSkew);
        std::string why;
        if (!secrets.Load(secretFile, &why)) {
            return Fail(where, std::string("the ticket secret file ") + secretFile + " " + why);
        }
        // Ids of its own, negative (registration never hands those out) and
        // apart for probes running at once: a login boots the same id's.
        int base = 1000000000 + (getpid() % 100000000) * 2;
        uids[0] = -base;
        uids[1] = -base - 1;
        int64_t expiry = TicketClock() + kTicketSeconds;
        for (int i = 0; i < 2; i++) tickets[i] = secrets.Mint(uids[i], scope < 0 ? kProxyNoScope : scope, expiry);
    }

    CRelayClient a, b;
    if (ws) {
        std::string error;
        if (!a.ConnectWebSocket(argv[1], port, path, tls, caFile, kTimeoutMs, &error) ||
            !b.ConnectWebSocket(argv[1], port, path, tls, caFile, kTimeoutMs, &error)) {
            return Fail(where, error);
        }
    } else if (tls) {
        std::string error;
        if (!a.ConnectTLS(argv[1], port, kTimeoutMs, caFile, &error) ||
            !b.ConnectTLS(argv[1], port, kTimeoutMs, caFile, &error)) {
            return Fail(where, error);
        }
    } else if (!a.Connect(argv[1], port, kTimeoutMs) || !b.Connect(argv[1], port, kTimeoutMs)) {
        return Fail(where, "cannot connect");
    }
    int uidA, uidB;
    if (withKeys || secretFile) {
        uidA = uids[0];
        uidB = uids[1];
        CRelayClient* clients[2] = {&a, &b};
        for (int i = 0; i < 2; i++) {
            if (secretFile ? !clients[i]->AuthenticateTicket(uids[i], tickets[i], kTimeoutMs)
                           : !clients[i]->Authenticate(uids[i], keys[i], kTimeoutMs)) {
                return Fail(where, std::string(secretFile ? "ticket login" : "authentication") + " of " +
                                       std::to_string(uids[i]) + " refused or unanswered");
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
    std::string over = tls ? " over " + a.GetTLSVersion() : "";
    if (ws) over += tls ? " and WebSocket" : " over WebSocket";
    if (secretFile) over = " with tickets" + over;
    printf("natbridge-probe %s: %s %d and %d%s, relayed %d bytes, echo round trip %.3f ms (best %.3f ms) OK\n",
           where.c_str(), withKeys || secretFile ? "authenticated" : "registered", uidA, uidB, over.c_str(), relayed,
           total / kEchoRounds, best);
    return 0;
}
