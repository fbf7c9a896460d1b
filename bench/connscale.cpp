// How the connection manager's table scales: N connections opened and
// closed through one manager (connections to itself, so each pair is two of
// its connections), as many alive at once as the open-files limit allows.
// Prints the time per connection for 5,000 and for 50,000; with records
// that come and go in O(1) the two figures are about the same.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "common/src/network/tcpipconnectionmanager.h"

namespace {

class Counter : public IConnectionManagerListener {
public:
    void ClientConnect(HConnection) override { connects++; }
    void ClientDisconnect(HConnection, bool, int) override { disconnects++; }
    std::atomic<long> connects{0};
    std::atomic<long> disconnects{0};
};

// Dispatches until count reaches target and (with empty) every record is gone.
bool Pump(CTCPIPConnectionManager& mgr, const std::atomic<long>& count, long target, bool empty) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (count < target || (empty && mgr.GetConnectionCount() > 0)) {
        mgr.DispatchWait(5);
        if (std::chrono::steady_clock::now() > deadline) return false;
    }
    return true;
}

// Seconds for total connections (total / 2 pairs) in rounds of pairs alive.
double Run(int total, int pairs) {
    CTCPIPConnectionManager mgr(2 * pairs + 8);
    mgr.Init();
    Counter counts;
    mgr.AddListener(&counts, false);
    int port = mgr.Host(0, "127.0.0.1");
    std::vector<HConnection> round;
    auto start = std::chrono::steady_clock::now();
    long done = 0;
    bool ok = port > 0;
    while (ok && done < total) {
        int n = std::min(pairs, static_cast<int>((total - done) / 2));
        round.clear();
        // In steps the listening socket's backlog takes: a SYN it drops
        // would come again only a second later.
        for (int i = 0; ok && i < n; i += 500) {
            int step = std::min(500, n - i);
            for (int j = 0; j < step; j++) round.push_back(mgr.Connect("127.0.0.1", port, false));
            ok = Pump(mgr, counts.connects, done + 2L * (i + step), false);
        }
        for (HConnection h : round) mgr.Disconnect(h, false);
        ok = ok && Pump(mgr, counts.disconnects, done + 2L * n, true);
        done += 2L * n;
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    mgr.Shutdown();
    return ok ? seconds : -1;
}

}  // namespace

int main() {
    struct rlimit limit;
    getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
    // Two descriptors a pair, and some spare.
    int pairs = static_cast<int>(std::min<rlim_t>(limit.rlim_cur > 256 ? (limit.rlim_cur - 256) / 2 : 64, 25000));
    std::printf("connscale: up to %d connections alive at once\n", 2 * pairs);
    for (int total : {5000, 50000}) {
        double seconds = Run(total, pairs);
        if (seconds < 0) {
            std::printf("%6d connections: failed\n", total);
            return 1;
        }
        std::printf("%6d connections opened and closed: %.2f s, %.1f us each\n", total, seconds,
                    seconds * 1e6 / total);
    }
    return 0;
}
