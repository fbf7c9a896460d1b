// bench_ticket: signed tickets on one core. Verifications per second (a good
// ticket, a forged one checked against both secrets, a malformed one), and
// logins per second through the relay's packet logic in process (connect,
// the authentication packet, the reply, disconnect), with a ticket and with
// a deposited key for comparison. The log is silenced: the login line goes
// to a file per line, which a real relay pays for either way. Figures are the
// best of several short timed runs, so a busy neighbour disturbs them less.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   ninja -j2 -C build/release bench_ticket && ./build/release/bench/bench_ticket
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "common/src/log.h"
#include "common/src/osutils.h"
#include "lobby/server/ticket.h"
#include "tests/support/relayharness.h"
#include "tests/support/relaypackets.h"

namespace {

const int kTrials = 7;
const double kTrialSeconds = 0.2;
const int64_t kNow = 1800000000;
const std::string kSigning = "bench-signing-secret-bench-signing-secret";
const std::string kSecond = "bench-second-secret-bench-second-secret!";

// Best calls per second of fn over the trials.
template <class Fn>
double PerSecond(Fn fn) {
    typedef std::chrono::steady_clock Clock_t;
    fn();
    double best = 0;
    for (int trial = 0; trial < kTrials; trial++) {
        long long calls = 0;
        Clock_t::time_point start = Clock_t::now();
        double seconds = 0;
        do {
            for (int i = 0; i < 64; i++) fn();
            calls += 64;
            seconds = std::chrono::duration<double>(Clock_t::now() - start).count();
        } while (seconds < kTrialSeconds);
        double rate = static_cast<double>(calls) / seconds;
        if (rate > best) best = rate;
    }
    return best;
}

void Report(const char* name, double rate) { printf("%-44s %12.0f /s   %8.2f us each\n", name, rate, 1e6 / rate); }

std::string AuthPacket(int uid, const std::string& ticket) {
    std::string packet = RelayPacket(static_cast<int>(kProxyHeaderSize + ticket.size()), uid, PH_TYPE_AUTH);
    return packet.substr(0, kProxyHeaderSize) + ticket;
}

}  // namespace

int main() {
    OS_Init(nullptr);
    Log_SetLevel(-1);
    TicketTestSetClock(kNow);
    std::shared_ptr<CTicketSecrets> secrets(new CTicketSecrets(kTicketDefaultMaxLifetime, kTicketDefaultSkew));
    std::string file = kSigning + "\n" + kSecond, why;
    if (!secrets->SetText(file.data(), file.size(), &why)) return 1;

    printf("bench_ticket: one thread, best of %d runs of at least %.1f s each\n", kTrials, kTrialSeconds);
    const std::string good = secrets->Mint(1001, 42, kNow + 600);
    const std::string forged = MintTicket("bench-unknown-secret-bench-unknown-secret", 1001, 42, kNow + 600);
    const std::string malformed = "v1:042:" + good.substr(6);
    int64_t scope = 0;
    int results[3] = {0, 0, 0};
    Report("verify a good ticket", PerSecond([&] {
               results[secrets->Verify(1001, good.data(), good.size(), kNow, &scope)]++;
           }));
    Report("verify a forged ticket (both secrets)", PerSecond([&] {
               results[secrets->Verify(1001, forged.data(), forged.size(), kNow, &scope)]++;
           }));
    Report("verify a malformed ticket", PerSecond([&] {
               results[secrets->Verify(1001, malformed.data(), malformed.size(), kNow, &scope)]++;
           }));
    int64_t expiry = kNow;
    Report("mint", PerSecond([&] { results[MintTicket(kSigning, 1001, 42, ++expiry).size() == 81 ? 0 : 1]++; }));

    // Logins through the core: a fresh connection each, so every one is
    // checked, logged in and its record freed again.
    ProxyLimits_t limits;
    CHarnessRelay relay(nullptr, limits);
    relay.m_bRecordSends = false;
    relay.SetTickets(secrets);
    const int kUids = 1024;
    std::vector<std::string> ticketLogins, keyLogins;
    for (int i = 0; i < kUids; i++) {
        ticketLogins.push_back(AuthPacket(5000 + i, secrets->Mint(5000 + i, i % 7, kNow + 600)));
        relay.SetKey(9000 + i, i * 31, i % 7);
        ProxyAuth_t auth = {{16, 9000 + i, PH_TYPE_AUTH}, i * 31};
        keyLogins.push_back(std::string(reinterpret_cast<char*>(&auth), sizeof auth));
    }
    int next = 0;
    auto login = [&](std::vector<std::string>& packets) {
        HConnection h = CHarnessRelay::Handle(next % 4096);
        std::string& packet = packets[static_cast<size_t>(next++ % kUids)];
        relay.ClientConnect(h);
        std::string bytes = packet;
        relay.ClientData(h, &bytes[0], static_cast<int>(bytes.size()));
        relay.ClientDisconnect(h, true, 0);
    };
    uint64_t before = relay.GetStats().authentications.load();
    Report("ticket logins through the relay core", PerSecond([&] { login(ticketLogins); }));
    uint64_t ticketLoginsDone = relay.GetStats().authentications.load() - before;
    Report("deposited-key logins through the relay core", PerSecond([&] { login(keyLogins); }));
    bool ok = results[TICKET_OK] > 0 && results[TICKET_BAD] > 0 && ticketLoginsDone > 0 &&
              relay.GetStats().authenticationFailures.load() == 0;
    printf("checks: %s (good %d, refused %d, ticket logins %llu, failed logins %llu)\n", ok ? "ok" : "FAILED",
           results[TICKET_OK], results[TICKET_BAD], static_cast<unsigned long long>(ticketLoginsDone),
           static_cast<unsigned long long>(relay.GetStats().authenticationFailures.load()));
    return ok ? 0 : 1;
}
