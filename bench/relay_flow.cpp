// The flow-control rows of bench_relay; each starts a daemon of its own with
// the [ProxyServer] keys it needs:
//   - griefing: a client flooding one victim under MaxClientRate, beside a
//     friend's small timed packets to the same victim;
//   - fan-out: one sender to eight readers, one of them slow, under a small
//     MaxQueue: the slow one goes, the others see no added delay;
//   - dead readers: sixteen destinations that never read, each flooded by
//     its own sender: memory held and how soon each is dropped;
//   - small packets: senders filling MaxMemory with 2049-byte packets (the
//     worst fit for the send queue's blocks) until they are paused: resident
//     memory beside the budget;
//   - total rate: paced and flooding senders under MaxTotalRate: what each
//     gets beside its max-min fair share, and the total.
#include <poll.h>
#include <sys/ioctl.h>

#include <atomic>
#include <cmath>
#include <map>
#include <memory>
#include <thread>

#include "bench/benchutil.h"

namespace bench {

namespace {

const int kTickMs = 10;  // the pace of timed senders and readers
const long kMiB = 1 << 20;

// The k-th tick after start, e.g. k = 25 gives start + 250 ms. Timed loops sleep until an absolute
// tick instead of for a fixed span, so a late wake-up does not push later ticks back.
Clock::time_point TickAt(Clock::time_point start, long k) { return start + std::chrono::milliseconds(k * kTickMs); }

// The Stamp (sequence, send time in ns) goes just past the header, where the readers' Framer
// callbacks copy it back out, so size must leave room for it. The time is taken when the packet is
// built, so a reader's delay also covers any wait before the send.
std::string StampedPacket(int size, int uid, uint32_t seq) {
    std::string p = RelayPacket(size, uid, PH_TYPE_DATA);
    Stamp s = {seq, NowNs()};
    memcpy(&p[sizeof(ProxyHeader_t)], &s, sizeof s);
    return p;
}

// Whether an echo sent now comes back within timeoutMs: the connection is
// open and read by the relay.
bool Echoes(int fd, int timeoutMs) {
    // The reply is read into a buffer the size of the echo sent, so this expects the relay to
    // return a packet of the same length. The timeout applies to the send and the read separately,
    // converted to seconds for After.
    std::string echo = RelayPacket(16, 0, PH_TYPE_ECHO);
    if (!SendBy(fd, echo, After(Clock::now(), timeoutMs / 1000.0))) return false;
    std::vector<char> back(echo.size());
    return ReadAll(fd, back.data(), back.size(), timeoutMs);
}

// The drops the daemon reports in its log ("CProxyServer: Send queue overflow
// for <uid>"), each timed when the watch first sees its line: poll it every
// tick.
class DropWatch {
public:
    // Each Poll reopens the log by path and reads on from the last offset it consumed.
    explicit DropWatch(const Daemon& daemon) : m_Path(daemon.LogPath()) {}
    // Only text up to the last newline is consumed. A line still being written stays past m_Offset
    // and is read whole on the next call, so a uid is never parsed from half a line.
    void Poll() {
        std::ifstream log(m_Path);
        log.seekg(m_Offset);
        std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
        size_t end = text.rfind('\n');
        if (end == std::string::npos) return;  // no complete line yet
        m_Offset += static_cast<std::streamoff>(end + 1);
        auto now = Clock::now();
        const std::string key = "CProxyServer: Send queue overflow for ";
        // Matches are taken only before the last newline, in complete lines, and each later search
        // starts one past the last hit.
        for (size_t at = text.find(key); at != std::string::npos && at < end; at = text.find(key, at + 1)) {
            // atoi reads the decimal uid right after the key and stops at the first non-digit.
            int uid = atoi(text.c_str() + at + key.size());
            // Only the first sighting is kept, timed at this Poll, so a drop's time is late by at
            // most the gap between polls (a tick when polled every tick).
            if (!m_Seen.count(uid)) m_Seen[uid] = now;
        }
    }
    bool Dropped(int uid) const { return m_Seen.count(uid) > 0; }
    // map::at throws if the uid was never seen, so callers check Dropped first.
    Clock::time_point When(int uid) const { return m_Seen.at(uid); }
    size_t Count() const { return m_Seen.size(); }

private:
    std::string m_Path;
    std::streamoff m_Offset = 0;
    std::map<int, Clock::time_point> m_Seen;
};

struct Client {
    int fd = -1;
    int uid = 0;
};

// A registered client. A narrow one has the segments of an internet path
// (MSS 1460, not loopback's 64 KiB) and a small receive buffer: the kernel
// then sizes the relay's send buffer for it at some hundreds of KiB rather
// than 4 MiB, so that a backlog soon reaches the relay's own queue.
const int kNarrowMss = 1460;
const int kNarrowReceiveBuffer = 8192;

// A narrow socket gets its MSS and receive buffer before connect, since both are settled in the
// handshake. Any failure there ends the run through Die. Either kind is then registered, and the
// uid it gets is what other clients address packets to.
Client Join(const Daemon& daemon, bool narrow = false) {
    Client c;
    if (!narrow) {
        c.fd = ConnectTo(daemon.Port());
    } else {
        c.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr = LoopbackAddress(daemon.Port());
        if (c.fd < 0 || setsockopt(c.fd, IPPROTO_TCP, TCP_MAXSEG, &kNarrowMss, sizeof kNarrowMss) != 0 ||
            setsockopt(c.fd, SOL_SOCKET, SO_RCVBUF, &kNarrowReceiveBuffer, sizeof kNarrowReceiveBuffer) != 0 ||
            connect(c.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
            Die("connect");
        SetNoDelay(c.fd);
    }
    c.uid = Register(c.fd);
    return c;
}

// Joins n plain clients one after another, each registered before the next connects.
std::vector<Client> JoinMany(const Daemon& daemon, int n) {
    std::vector<Client> clients;
    for (int i = 0; i < n; i++) clients.push_back(Join(daemon));
    return clients;
}

// Closes every fd and empties the vector. Copies of these Clients held elsewhere keep fds that are
// now closed.
void Leave(std::vector<Client>& clients) {
    for (Client& c : clients) close(c.fd);
    clients.clear();
}

// v is taken by value, so sorting does not reorder the caller's samples. The index is floor(n*q)
// clamped to n-1: with 120 samples, q = 0.99 picks index 118 and q = 0.5 picks 60, the upper
// median. NAN on empty prints as "nan".
double Quantile(std::vector<double> v, double q) {
    if (v.empty()) return NAN;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(static_cast<double>(v.size()) * q))];
}

double Worst(const std::vector<double>& v) { return v.empty() ? NAN : *std::max_element(v.begin(), v.end()); }

// KiB to MiB, e.g. 3072 KiB gives 3.0.
double MiB(long kib) { return static_cast<double>(kib) / 1024; }

std::string YesNo(bool b) { return b ? "yes" : "no"; }

// Griefing: an attacker floods the victim with 16 KiB packets under
// MaxClientRate; the victim reads 2 MB/s; a friend's small packets to the
// victim must still arrive promptly and in order.
const double kGriefSeconds = 6.0;
const double kGriefDrainSeconds = 3.0;  // the victim reads on for the friend's last packets
const long long kGriefAttackBytes = 64LL * kMiB;
const int kGriefRate = 1048576;
// 20000 bytes per 10 ms tick is 2,000,000 B/s, the 2 MB/s of the header comment.
const size_t kVictimReadPerTick = 20000;
// Over the 6 s row this schedules sequences 0 to 119, 120 packets in all.
const int kFriendEveryMs = 50;

}  // namespace

// Three threads share the victim's connection as destination: the flooder, the friend and this
// thread, which reads for the victim. The flags and counters the threads share are atomics. The
// vectors the read loop fills are read only after both threads are joined.
void GriefingRow(const std::string& binary) {
    Daemon daemon(binary, "MaxClientRate = " + std::to_string(kGriefRate) + "\n", true);
    Client victim = Join(daemon), attacker = Join(daemon), pal = Join(daemon);
    printf(
        "\ngriefing: MaxClientRate %d; the victim reads %zu bytes every %d ms (2 MB/s); the attacker sends it "
        "16 KiB packets as fast as its socket takes them (at most %lld MiB, %.0f s); a friend sends it a 28-byte "
        "packet (16-byte payload: sequence, send time) every %d ms\n",
        kGriefRate, kVictimReadPerTick, kTickMs, kGriefAttackBytes / kMiB, kGriefSeconds, kFriendEveryMs);
    auto start = Clock::now(), end = After(start, kGriefSeconds);
    std::atomic<long long> attackTaken{0};
    std::atomic<bool> attackGone{false};
    // Four 16 KiB packets are sent as one repeating stream through non-blocking partial writes. at
    // wraps modulo the batch length, so a write cut mid-packet resumes exactly where it stopped
    // and the relay sees whole packets. Sending stops at end, after 64 MiB accepted, or on a send
    // error.
    std::thread attack([&] {
        std::string batch;
        for (int i = 0; i < 4; i++) batch += RelayPacket(16384, victim.uid, PH_TYPE_DATA);
        size_t at = 0;
        while (Clock::now() < end && attackTaken < kGriefAttackBytes) {
            ssize_t w = SendNow(attacker.fd, batch.data() + at, batch.size() - at);
            if (w < 0) {
                attackGone = true;
                break;
            }
            // After a zero-byte write the thread waits up to a tick for room. It then goes on,
            // adding 0 to the counters.
            if (w == 0) WaitWritable(attacker.fd, kTickMs);
            at = (at + static_cast<size_t>(w)) % batch.size();
            // Counts what the flooder's socket accepted, not what reached the victim; attackIn
            // counts that.
            attackTaken += w;
        }
    });
    std::atomic<int> palSent{0};
    std::atomic<bool> palDone{false};
    // Each packet is due at seq * 50 ms and the loop stops at the first due time at or past end.
    // palDone is set only after the loop, so the reader can tell the friend will send nothing
    // more.
    std::thread friendly([&] {
        for (uint32_t seq = 0;; seq++) {
            auto at = start + std::chrono::milliseconds(seq * kFriendEveryMs);
            if (at >= end) break;
            std::this_thread::sleep_until(at);
            if (!SendBy(pal.fd, StampedPacket(28, victim.uid, seq), end)) break;
            palSent++;
        }
        palDone = true;
    });
    Framer framer;
    std::vector<double> delayMs, sentAtS;
    long long attackIn = 0, attackLate = 0;  // attack bytes the victim read in the row, and in its last 4 s
    int palReceived = 0, outOfOrder = 0;
    long long lastSeq = -1;
    bool victimConnected = true;
    std::vector<char> buf(kVictimReadPerTick);
    // The victim reads on a tick schedule. It stops 3 s past end at the latest, or sooner once
    // past end with the friend finished and every packet it sent received.
    for (long k = 0; victimConnected; k++) {
        auto tick = TickAt(start, k);
        if (tick >= After(end, kGriefDrainSeconds) || (tick >= end && palDone && palReceived >= palSent)) break;
        std::this_thread::sleep_until(tick);
        // At most 20000 bytes a tick: each recv asks only for what is left of the tick's quota, so
        // a backlog can never be read faster than 2 MB/s.
        for (size_t got = 0; got < kVictimReadPerTick;) {
            ssize_t r = recv(victim.fd, buf.data(), kVictimReadPerTick - got, MSG_DONTWAIT);
            // Nothing to read ends this tick's reads. A zero return or any other error means the
            // relay closed the victim, which ends the outer loop.
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) break;
            if (r <= 0) {
                victimConnected = false;
                break;
            }
            got += static_cast<size_t>(r);
            // One timestamp covers every packet framed from this recv. The buffer is reused by the
            // next recv, so Feed must finish with it first.
            auto now = Clock::now();
            int64_t nowNs = NowNs();
            framer.Feed(buf.data(), static_cast<size_t>(r), [&](const ProxyHeader_t& h, const char* p) {
                // Flood bytes, by the header's size field, count only if read before end. The late
                // share counts only those read from 2 s on, matching the 4 s divisor below.
                if (h.uid == attacker.uid && now < end) {
                    attackIn += h.size;
                    if (now >= After(start, 2.0)) attackLate += h.size;
                } else if (h.uid == pal.uid) {
                    Stamp s;
                    memcpy(&s, p + sizeof h, sizeof s);
                    palReceived++;
                    // A sequence not above the last one seen counts as out of order, a repeat
                    // included.
                    if (static_cast<long long>(s.seq) <= lastSeq) outOfOrder++;
                    lastSeq = s.seq;
                    delayMs.push_back(static_cast<double>(nowNs - s.sentNs) / 1e6);
                    // The send second comes from the sequence, not the clock: seq 37 gives 1.85 s,
                    // which falls in the 1-2 s cell below.
                    sentAtS.push_back(static_cast<double>(s.seq) * kFriendEveryMs / 1000);
                }
            });
        }
    }
    attack.join();
    friendly.join();
    // Read after both threads are joined, so the count covers the whole row.
    long long ratePauses = daemon.Metric("natbridge_pauses_total{cause=\"rate\"}");
    printf("  victim still connected: %s; attacker still connected: %s; rate pauses %lld\n",
           YesNo(victimConnected).c_str(), YesNo(!attackGone).c_str(), ratePauses);
    printf(
        "  friend packets: sent %d, received %d, in order %s; delay p50 %.1f ms p99 %.1f ms worst %.1f ms "
        "(goal: worst <= 250 ms)\n",
        palSent.load(), palReceived, YesNo(outOfOrder == 0).c_str(), Quantile(delayMs, 0.5), Quantile(delayMs, 0.99),
        Worst(delayMs));
    std::string bySecond;
    // One cell per whole second of the row, 0-1 to 5-1+1. Each cell holds the worst delay of
    // friend packets due in that second. A second with none received prints "nan" from Worst.
    for (int s = 0; s < static_cast<int>(kGriefSeconds); s++) {
        std::vector<double> in;
        for (size_t i = 0; i < delayMs.size(); i++) {
            if (sentAtS[i] >= s && sentAtS[i] < s + 1) in.push_back(delayMs[i]);
        }
        char cell[48];
        snprintf(cell, sizeof cell, "%s%d-%d s %.0f", s ? ", " : "", s, s + 1, Worst(in));
        bySecond += cell;
    }
    printf("  friend's worst delay (ms) by the second it was sent: %s\n", bySecond.c_str());
    printf(
        "  attacker through the relay: %.2f MB/s (%.2f MiB/s) over the %.0f s, %.2f MiB/s over the last %.0f s; "
        "its socket took %.1f MiB\n",
        attackIn / kGriefSeconds / 1e6, attackIn / kGriefSeconds / kMiB, kGriefSeconds,
        attackLate / (kGriefSeconds - 2) / kMiB, kGriefSeconds - 2, static_cast<double>(attackTaken) / kMiB);
    fflush(stdout);
    // Copies of the three Clients, so one Leave closes all three fds.
    std::vector<Client> all = {victim, attacker, pal};
    Leave(all);
}

namespace {

// Fan-out: one sender, eight readers at 100 KB/s each; one reads 20 KB/s.
const int kFanReaders = 8;
// The pacer sends one such packet to each reader per tick.
const int kFanPacket = 1000;              // one per reader per tick: 100 KB/s each
const double kFanSeconds = 8.0;           // the least the sender runs
const double kFanAfterDropSeconds = 2.0;  // and how long it runs on after the slow one is dropped
const double kFanBoundSeconds = 40.0;
const double kFanDrainSeconds = 2.0;  // the readers' time for the last packets
// The slow reader falls 80 KB/s behind, so 262144 bytes of relay queue alone take about 3.3 s to
// fill, before any kernel buffering is counted.
const size_t kSlowReadPerTick = 200;  // 20 KB/s
const int kFanMaxQueue = 262144;
const int kFanGraceMs = 2000;

// Held through unique_ptr because std::atomic can be neither copied nor moved, which a vector of
// values needs when it grows. The pacer writes sent. The other fields are written only by the
// reader's own thread and read by the main thread after the join.
struct FanReader {
    Client c;
    std::atomic<long long> sent{0};
    long long received = 0;
    std::vector<double> delayMs;
    bool closed = false;  // the reader saw the relay end its connection
    Clock::time_point closedAt;
};

}  // namespace

void FanOutRow(const std::string& binary) {
    Daemon daemon(
        binary,
        "MaxQueue = " + std::to_string(kFanMaxQueue) + "\nMaxQueueGrace = " + std::to_string(kFanGraceMs) + "\n", true);
    Client sender = Join(daemon);
    std::vector<std::unique_ptr<FanReader>> readers;
    for (int i = 0; i < kFanReaders; i++) {
        readers.emplace_back(new FanReader());
        // Only the last reader, the slow one, is narrow, so its backlog reaches the relay's queue
        // while the others keep the fast loopback path.
        readers.back()->c = Join(daemon, i == kFanReaders - 1);
    }
    FanReader& slow = *readers.back();
    printf(
        "\nfan-out: one sender, %d readers at 100 KB/s each (%d-byte packets every %d ms, each stamped); the "
        "last reads %zu bytes every %d ms (20 KB/s; MSS %d, SO_RCVBUF %d); MaxQueue %d, MaxQueueGrace %d ms; sending "
        "for at least %.0f s and %.0f s past the slow one's drop (at most %.0f s)\n",
        kFanReaders, kFanPacket, kTickMs, kSlowReadPerTick, kTickMs, kNarrowMss, kNarrowReceiveBuffer, kFanMaxQueue,
        kFanGraceMs, kFanSeconds, kFanAfterDropSeconds, kFanBoundSeconds);
    auto start = Clock::now(), bound = After(start, kFanBoundSeconds);
    std::atomic<bool> senderOk{true}, sending{true}, stop{false};
    // INT64_MAX until the pacer stops, so a reader never stops on the drain time while sending
    // goes on.
    std::atomic<int64_t> drainEndNs{INT64_MAX};
    std::thread pacer([&] {
        for (long k = 0; !stop && TickAt(start, k) < bound; k++) {
            std::this_thread::sleep_until(TickAt(start, k));
            std::string batch;
            // Every packet in a batch carries the tick number k as its sequence, one packet per
            // reader.
            for (auto& r : readers) batch += StampedPacket(kFanPacket, r->c.uid, static_cast<uint32_t>(k));
            if (!SendBy(sender.fd, batch, bound)) {
                // A batch cut short is not added to sent. senderOk turns false only if the send
                // failed before the bound.
                senderOk = Clock::now() >= bound;  // only the bound may cut a batch short
                break;
            }
            // Counts 1000 bytes per packet per reader. The readers compare this with the bytes
            // they received to know when they have everything.
            for (auto& r : readers) r->sent += kFanPacket;
        }
        // The drain deadline is stored before sending turns false. A reader that sees sending
        // false therefore also sees the real deadline, not INT64_MAX.
        drainEndNs = NowNs() + static_cast<int64_t>(kFanDrainSeconds * 1e9);
        sending = false;
    });
    std::vector<std::thread> reading;
    for (auto& owned : readers) {
        FanReader* r = owned.get();
        bool isSlow = r == &slow;
        // The slow reader sleeps to each tick and reads at most 200 bytes. A fast reader waits up
        // to a tick for data and reads up to 64 KiB, so it keeps up at once. Each stops after
        // sending ends, once it has all it was sent or the drain time has passed.
        reading.emplace_back([r, isSlow, start, &sending, &drainEndNs] {
            Framer framer;
            std::vector<char> buf(isSlow ? kSlowReadPerTick : 65536);
            for (long k = 0; !r->closed; k++) {
                if (!sending && (r->received >= r->sent || NowNs() >= drainEndNs)) break;
                if (isSlow) {
                    std::this_thread::sleep_until(TickAt(start, k));
                } else {
                    pollfd pfd = {r->c.fd, POLLIN, 0};
                    // A timeout only loops again. k then counts loops rather than ticks, but only
                    // the slow reader uses k.
                    if (poll(&pfd, 1, kTickMs) == 0) continue;
                }
                ssize_t r2 = recv(r->c.fd, buf.data(), buf.size(), MSG_DONTWAIT);
                if (r2 < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                // A zero return or a hard error is taken as the relay ending the connection. The
                // time is kept to compare with the drop in the log.
                if (r2 <= 0) {
                    r->closed = true;
                    r->closedAt = Clock::now();
                    break;
                }
                r->received += r2;
                int64_t nowNs = NowNs();
                framer.Feed(buf.data(), static_cast<size_t>(r2), [&](const ProxyHeader_t& h, const char* p) {
                    Stamp s;
                    memcpy(&s, p + sizeof h, sizeof s);
                    r->delayMs.push_back(static_cast<double>(nowNs - s.sentNs) / 1e6);
                });
            }
        });
    }
    // Sending goes on for the row's time, and past it until the slow one
    // has been dropped and the others served a while longer.
    DropWatch drops(daemon);
    // The stop time is set once, at the first sighting of the slow reader's drop: the later of 8 s
    // from the start and 2 s past the drop, capped at the bound. A drop at 4.5 s stops sending at
    // 8 s; one at 7 s, at 9 s. With no drop sending runs the full 40 s.
    auto stopAt = bound;
    while (Clock::now() < stopAt) {
        usleep(kTickMs * 1000);
        drops.Poll();
        if (drops.Dropped(slow.c.uid) && stopAt == bound)
            stopAt = std::min(bound,
                              std::max(After(start, kFanSeconds), After(drops.When(slow.c.uid), kFanAfterDropSeconds)));
    }
    // The pacer sees stop at its next tick, sets the 2 s drain deadline and clears sending. The
    // readers then finish.
    stop = true;
    pacer.join();
    for (auto& t : reading) t.join();
    // A last read of the log, for a drop logged after the loop ended.
    drops.Poll();
    long long sentSum = 0, receivedSum = 0;
    // Starts at 100% and can only fall. A reader sent nothing counts as 0%.
    double leastShare = 1;
    std::vector<double> delays;
    bool anyClosed = false;
    for (auto& r : readers) {
        if (r.get() == &slow) continue;
        sentSum += r->sent;
        receivedSum += r->received;
        leastShare = std::min(leastShare, r->sent ? static_cast<double>(r->received) / r->sent : 0.0);
        delays.insert(delays.end(), r->delayMs.begin(), r->delayMs.end());
        anyClosed = anyClosed || r->closed;
    }
    printf(
        "  the seven: received %lld of %lld bytes sent (least of them %.1f%%), any disconnected: %s; delay p50 "
        "%.1f ms p99 %.1f ms worst %.1f ms (goal: worst <= 250 ms)\n",
        receivedSum, sentSum, leastShare * 100, YesNo(anyClosed).c_str(), Quantile(delays, 0.5), Quantile(delays, 0.99),
        Worst(delays));
    if (drops.Dropped(slow.c.uid))
        printf("  slow reader dropped by the relay %.2f s after the start (log line), ",
               Seconds(start, drops.When(slow.c.uid)));
    else
        printf("  slow reader NOT dropped by the relay within %.0f s, ", kFanBoundSeconds);
    if (slow.closed)
        printf("its client saw the end %.2f s after the start, having read %lld of %lld bytes\n",
               Seconds(start, slow.closedAt), slow.received, slow.sent.load());
    else
        printf("its client saw no end within the row, having read %lld of %lld bytes\n", slow.received,
               slow.sent.load());
    // The echo is tried only if the pacer kept its connection, and only after all readers are
    // done.
    printf("  sender still connected: %s; no_progress drops %lld, send_queue_overflow drops %lld\n",
           YesNo(senderOk && Echoes(sender.fd, 5000)).c_str(),
           daemon.Metric("natbridge_connections_condemned_total{cause=\"no_progress\"}"),
           daemon.Metric("natbridge_connections_condemned_total{cause=\"send_queue_overflow\"}"));
    fflush(stdout);
    close(sender.fd);
    for (auto& r : readers) close(r->c.fd);
}

namespace {

// Dead readers: sixteen destinations that never read, each flooded by its
// own sender; defaults for MaxQueue and MaxQueueGrace.
const int kDeadPairs = 16;
// Each sender sends whole 64 KiB batches, so 16 MiB is 256 of them.
const long long kDeadBytes = 16LL * kMiB;
const double kDeadBoundSeconds = 30.0;
const double kDeadSettleSeconds = 3.0;  // resident memory is read this long after the last drop

// Bytes waiting in a socket's receive queue.
int Unread(int fd) {
    int n = 0;
    return ioctl(fd, FIONREAD, &n) == 0 ? n : -1;
}

}  // namespace

void DeadReadersRow(const std::string& binary) {
    Daemon daemon(binary, "", true);
    std::vector<Client> dests = JoinMany(daemon, kDeadPairs), senders = JoinMany(daemon, kDeadPairs);
    usleep(200000);
    long before = daemon.ResidentKiB();
    // The peak from the daemon's own high-water mark is used below only when this reset succeeded.
    bool hwm = daemon.ResetPeakResident();
    printf(
        "\ndead readers: %d destinations that never read, each sent %lld MiB in 16 KiB packets by its own sender "
        "(not rate limited); default MaxQueue (4 MiB) and MaxQueueGrace (2000 ms)\n",
        kDeadPairs, kDeadBytes / kMiB);
    auto start = Clock::now(), bound = After(start, kDeadBoundSeconds);
    // Each thread writes only its own slot of taken and doneAt. The main thread reads them only
    // after the joins. doneAt stays at the bound for a thread that never reaches its own
    // assignment.
    std::vector<long long> taken(kDeadPairs, 0);
    std::vector<Clock::time_point> doneAt(kDeadPairs, bound);
    std::vector<std::thread> sending;
    for (int i = 0; i < kDeadPairs; i++) {
        // Each sender sends blocking whole batches to its own destination, until 16 MiB are taken,
        // the bound passes or a send fails.
        sending.emplace_back([&, i] {
            std::string batch;
            for (int k = 0; k < 4; k++) batch += RelayPacket(16384, dests[i].uid, PH_TYPE_DATA);
            while (taken[i] < kDeadBytes && Clock::now() < bound) {
                if (!SendBy(senders[i].fd, batch, bound)) break;
                taken[i] += static_cast<long long>(batch.size());
            }
            doneAt[i] = Clock::now();
        });
    }
    DropWatch drops(daemon);
    std::vector<int> unread(kDeadPairs, 0);
    std::vector<Clock::time_point> progress(kDeadPairs, start);
    long peak = before;
    // Runs until all sixteen drops are in the log or the bound passes. Each tick it samples
    // resident memory and each undropped destination's unread bytes. progress[i] is the last time
    // that count changed, i.e. when the relay last got data into the destination's socket.
    while (drops.Count() < static_cast<size_t>(kDeadPairs) && Clock::now() < bound) {
        usleep(kTickMs * 1000);
        drops.Poll();
        peak = std::max(peak, daemon.ResidentKiB());
        for (int i = 0; i < kDeadPairs; i++) {
            if (drops.Dropped(dests[i].uid)) continue;
            int n = Unread(dests[i].fd);
            if (n != unread[i]) {
                unread[i] = n;
                progress[i] = Clock::now();
            }
        }
    }
    for (auto& t : sending) t.join();
    Clock::time_point lastDrop = start;
    // firstS stays INFINITY, printed "inf", if no destination was dropped.
    double firstS = INFINITY, lastS = 0, worstAfterProgress = 0;
    for (int i = 0; i < kDeadPairs; i++) {
        if (!drops.Dropped(dests[i].uid)) continue;
        Clock::time_point at = drops.When(dests[i].uid);
        lastDrop = std::max(lastDrop, at);
        firstS = std::min(firstS, Seconds(start, at));
        lastS = std::max(lastS, Seconds(start, at));
        // Time from a destination's last progress to its drop: how long the relay held a queue
        // that could no longer move.
        worstAfterProgress = std::max(worstAfterProgress, Seconds(progress[i], at));
    }
    // The daemon's high-water mark catches spikes between the 10 ms samples.
    if (hwm) peak = std::max(peak, daemon.PeakResidentKiB());
    // With no drop lastDrop is the start, whose settle time has long passed, so this returns at
    // once.
    std::this_thread::sleep_until(After(lastDrop, kDeadSettleSeconds));
    long after = daemon.ResidentKiB();
    int complete = 0;
    double sendersDoneS = 0;
    for (int i = 0; i < kDeadPairs; i++) {
        complete += taken[i] >= kDeadBytes;
        sendersDoneS = std::max(sendersDoneS, Seconds(start, doneAt[i]));
    }
    int answering = 0;
    // Each sender gets up to 5 s to answer, one after another.
    for (const Client& s : senders) answering += Echoes(s.fd, 5000);
    printf("  daemon resident memory: before %.1f MiB, peak %.1f MiB, %.0f s after the last drop %.1f MiB\n",
           MiB(before), MiB(peak), kDeadSettleSeconds, MiB(after));
    printf(
        "  dropped %zu of %d; after the start of sending: first %.2f s, last %.2f s; after the destination's "
        "last progress: at most %.2f s (goal <= 3 s); no_progress %lld, send_queue_overflow %lld\n",
        drops.Count(), kDeadPairs, firstS, lastS, worstAfterProgress,
        daemon.Metric("natbridge_connections_condemned_total{cause=\"no_progress\"}"),
        daemon.Metric("natbridge_connections_condemned_total{cause=\"send_queue_overflow\"}"));
    printf(
        "  senders: %d of %d sockets took all %lld MiB, the last %.2f s after the start; %d of %d still "
        "answer an echo\n",
        complete, kDeadPairs, kDeadBytes / kMiB, sendersDoneS, answering, kDeadPairs);
    fflush(stdout);
    Leave(dests);
    Leave(senders);
}

namespace {

// Small packets: a few senders spread 2049-byte packets over sixteen
// destinations that never read until MaxMemory pauses them.
const long long kSmallBudget = 64LL * kMiB;
const int kSmallDests = 16;
const int kSmallSenders = 4;
// One byte over 2048; the header comment gives why this size fits the send queue's blocks worst.
const int kSmallPacket = 2049;
const double kSmallStallSeconds = 1.0;  // a sender with no progress for this long counts as paused
const double kSmallHoldSeconds = 3.0;   // the row watches the paused state this long
const double kSmallBoundSeconds = 15.0;
// Longer than the row: the destinations' queues make no progress, and the
// row is about memory, not about dropping them.
const int kSmallGraceMs = 60000;

}  // namespace

// Senders stream non-blocking into destinations that never read until the relay stops taking their
// bytes. The main thread samples memory and the buffered-bytes metric until no sender has
// progressed for 1 s, then watches 3 s more. Closing the destinations afterwards checks that the
// senders are served again.
void SmallPacketsRow(const std::string& binary) {
    Daemon daemon(
        binary,
        "MaxMemory = " + std::to_string(kSmallBudget) + "\nMaxQueueGrace = " + std::to_string(kSmallGraceMs) + "\n",
        true);
    std::vector<Client> dests = JoinMany(daemon, kSmallDests), senders = JoinMany(daemon, kSmallSenders);
    usleep(200000);
    long before = daemon.ResidentKiB();
    bool hwm = daemon.ResetPeakResident();
    printf(
        "\nsmall packets: MaxMemory %lld (MaxQueueGrace %d ms, so that no queue is dropped for want of "
        "progress); %d senders spread %d-byte packets over %d destinations that never read\n",
        kSmallBudget, kSmallGraceMs, kSmallSenders, kSmallPacket, kSmallDests);
    auto start = Clock::now(), bound = After(start, kSmallBoundSeconds);
    std::atomic<bool> stop{false};
    // Atomics cannot be copied, so these vectors are sized once, and each element is given its
    // first value in the loop below before its thread starts.
    std::vector<std::atomic<long long>> taken(kSmallSenders);
    std::vector<std::atomic<int64_t>> progressNs(kSmallSenders);
    std::vector<std::atomic<bool>> gone(kSmallSenders);
    std::vector<std::thread> sending;
    for (int i = 0; i < kSmallSenders; i++) {
        taken[i] = 0;
        progressNs[i] = NowNs();
        gone[i] = false;
        sending.emplace_back([&, i] {
            std::string batch;
            // Sender i starts at destination i and covers all sixteen, so each destination gets
            // packets from every sender.
            for (int k = 0; k < kSmallDests; k++)
                batch += RelayPacket(kSmallPacket, dests[(i + k) % kSmallDests].uid, PH_TYPE_DATA);
            size_t at = 0;
            while (!stop) {
                ssize_t w = SendNow(senders[i].fd, batch.data() + at, batch.size() - at);
                if (w < 0) {
                    gone[i] = true;
                    return;
                }
                // A zero-byte write waits for room and does not touch progressNs. A sender the
                // relay has paused therefore goes stale in the main loop.
                if (w == 0) {
                    WaitWritable(senders[i].fd, kTickMs);
                    continue;
                }
                at = (at + static_cast<size_t>(w)) % batch.size();
                taken[i] += w;
                progressNs[i] = NowNs();
            }
            // Ends on a packet boundary, so that the echo after the row is read as one.
            if (at > 0 && !SendBy(senders[i].fd, batch.substr(at), After(Clock::now(), 10.0))) gone[i] = true;
        });
    }
    long peak = before;
    long long peakBuffered = 0;
    Clock::time_point pausedAt = bound;
    // Every tick samples resident memory; every tenth tick, about each 100 ms, the buffered-bytes
    // metric. The pause is recorded the first time no sender has progressed for 1 s. The loop ends
    // 3 s after that, or at the bound.
    for (long k = 0; Clock::now() < bound; k++) {
        usleep(kTickMs * 1000);
        peak = std::max(peak, daemon.ResidentKiB());
        if (k % 10 == 0) peakBuffered = std::max(peakBuffered, daemon.Metric("natbridge_buffered_bytes"));
        // lastProgress is the newest progress of any sender, so the pause counts only when all
        // four have stalled.
        int64_t now = NowNs(), lastProgress = 0;
        for (auto& p : progressNs) lastProgress = std::max(lastProgress, p.load());
        if (pausedAt == bound && now - lastProgress >= static_cast<int64_t>(kSmallStallSeconds * 1e9))
            pausedAt = Clock::now();
        if (Clock::now() >= After(pausedAt, kSmallHoldSeconds)) break;
    }
    if (hwm) peak = std::max(peak, daemon.PeakResidentKiB());
    long long memoryPauses = daemon.Metric("natbridge_pauses_total{cause=\"memory\"}");
    long long paused = daemon.Metric("natbridge_connections_paused");
    long long buffered = daemon.Metric("natbridge_buffered_bytes");
    // A new watch starts at offset 0, so this single Poll counts every drop in the log so far.
    DropWatch drops(daemon);
    drops.Poll();
    // The destinations leave: their queues go, the budget frees up and the
    // senders must be served again.
    stop = true;
    Leave(dests);
    for (auto& t : sending) t.join();
    int answering = 0;
    for (const Client& s : senders) answering += Echoes(s.fd, 10000);
    long long sent = 0;
    for (auto& t : taken) sent += t;
    // Growth over the budget: peak - before in KiB times 1024, over 64 MiB. A 70 MiB growth gives
    // 1.094.
    double ratio = static_cast<double>(peak - before) * 1024 / static_cast<double>(kSmallBudget);
    if (pausedAt == bound)
        printf("  the senders were never all paused within %.0f s (their sockets took %.1f MiB)\n", kSmallBoundSeconds,
               static_cast<double>(sent) / kMiB);
    else
        printf(
            "  senders paused %.2f s after the start (no progress for %.0f s) after their sockets took %.1f MiB; "
            "watched %.0f s more: %lld connections paused, %lld memory pauses, relay holding %.1f MiB "
            "(peak seen %.1f MiB)\n",
            Seconds(start, pausedAt) - kSmallStallSeconds, kSmallStallSeconds, static_cast<double>(sent) / kMiB,
            kSmallHoldSeconds, paused, memoryPauses, static_cast<double>(buffered) / kMiB,
            static_cast<double>(peakBuffered) / kMiB);
    printf(
        "  daemon resident memory: before %.1f MiB, peak %.1f MiB; peak - before = %.1f MiB = %.3f x MaxMemory "
        "(goal <= 1.10)\n",
        MiB(before), MiB(peak), MiB(peak - before), ratio);
    int lost = 0;
    for (auto& g : gone) lost += g.load();
    printf(
        "  connections dropped by the relay: %zu (log lines); senders cut off: %d of %d; senders answering an "
        "echo once the destinations left: %d of %d\n",
        drops.Count(), lost, kSmallSenders, answering, kSmallSenders);
    fflush(stdout);
    Leave(senders);
}

}  // namespace bench

namespace bench {

namespace {

// Total rate: four senders to one reader under MaxTotalRate, two paced below
// their share and two flooding; what each gets through beside its max-min
// fair share.
const int64_t kTotalCap = 4000000;
const double kTotalSeconds = 6.0;
const double kTotalWarmSeconds = 2.0;  // the shares settle; measured after
// Both are below the fair share the others leave them, so max-min fairness should give them all
// they send.
const int64_t kTotalPaced[2] = {400000, 800000};

}  // namespace

// Two paced and two flooding threads send to one reader until end. The main thread frames what
// arrives and counts bytes per sender uid after the 2 s warm-up. The rates come from those counts
// over the remaining 4 s.
void TotalRateRow(const std::string& binary) {
    Daemon daemon(binary, "MaxTotalRate = " + std::to_string(kTotalCap) + "\n", true);
    Client reader = Join(daemon);
    std::vector<Client> senders = JoinMany(daemon, 4);
    printf("\ntotal rate: MaxTotalRate %lld B/s, Threads %d; senders to one reader: two paced at %lld and %lld B/s, "
           "two flooding with 16 KiB packets; %.0f s, measured after %.0f s\n",
           static_cast<long long>(kTotalCap), DaemonThreads(), static_cast<long long>(kTotalPaced[0]),
           static_cast<long long>(kTotalPaced[1]), kTotalSeconds, kTotalWarmSeconds);
    auto start = Clock::now(), end = After(start, kTotalSeconds);
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; i++) {
        threads.emplace_back([&, i] {
            const Client& me = senders[static_cast<size_t>(i)];
            if (i < 2) {
                // One packet per tick sized to the pace: 400000 * 10 / 1000 gives 4000 bytes, and
                // 800000 gives 8000.
                std::string packet = RelayPacket(static_cast<int>(kTotalPaced[i] * kTickMs / 1000), reader.uid);
                for (long k = 0; TickAt(start, k) < end; k++) {
                    std::this_thread::sleep_until(TickAt(start, k));
                    if (!SendBy(me.fd, packet, end)) return;
                }
                return;
            }
            // Same wrapping partial-write stream as the griefing flood, so packets stay whole
            // across short writes.
            std::string batch;
            for (int n = 0; n < 4; n++) batch += RelayPacket(16384, reader.uid);
            size_t at = 0;
            while (Clock::now() < end) {
                ssize_t w = SendNow(me.fd, batch.data() + at, batch.size() - at);
                if (w < 0) return;
                if (w == 0) WaitWritable(me.fd, kTickMs);
                at = (at + static_cast<size_t>(w)) % batch.size();
            }
        });
    }
    std::map<int, long long> got;  // by sender uid, after the warm-up
    Framer framer;
    std::vector<char> buf(1 << 16);
    auto warm = After(start, kTotalWarmSeconds);
    long long limitedSeen = 0;
    // Non-blocking reads; with nothing ready the loop waits up to a tick for data. A zero return
    // or a hard error ends the reading.
    while (Clock::now() < end) {
        ssize_t r = recv(reader.fd, buf.data(), buf.size(), MSG_DONTWAIT);
        if (r == 0) break;
        if (r < 0) {
            if (errno != EAGAIN && errno != EINTR) break;
            pollfd p = {reader.fd, POLLIN, 0};
            poll(&p, 1, kTickMs);
            continue;
        }
        auto now = Clock::now();
        framer.Feed(buf.data(), static_cast<size_t>(r), [&](const ProxyHeader_t& h, const char*) {
            // Every packet framed from one recv shares one time, and only those read after the
            // warm-up count.
            if (now >= warm) got[h.uid] += h.size;
        });
    }
    // Read before the joins, while the floods may still be running.
    limitedSeen = daemon.Metric("natbridge_total_rate_limited");
    for (std::thread& t : threads) t.join();
    const double span = kTotalSeconds - kTotalWarmSeconds;
    // The expected shares are reckoned against the cap less 1/64: 4,000,000 - 62,500 = 3,937,500
    // B/s.
    const int64_t room = kTotalCap - kTotalCap / 64;
    // What the paced senders leave is split evenly between the two floods: (3,937,500 - 1,200,000)
    // / 2 = 1,368,750 B/s each.
    const int64_t flood = (room - kTotalPaced[0] - kTotalPaced[1]) / 2;
    const int64_t want[4] = {kTotalPaced[0], kTotalPaced[1], flood, flood};
    double total = 0;
    for (int i = 0; i < 4; i++) {
        // operator[] yields 0 for a sender of which nothing arrived after the warm-up.
        double rate = static_cast<double>(got[senders[static_cast<size_t>(i)].uid]) / span;
        total += rate;
        printf("  sender %d (%s): %.0f B/s, fair share %lld (%.1f%%)\n", i, i < 2 ? "paced" : "flooding", rate,
               static_cast<long long>(want[i]), 100.0 * rate / static_cast<double>(want[i]));
    }
    printf("  total %.0f B/s of the cap %lld (%.1f%%); total_rate_limited %lld, pauses_total{cause=\"total_rate\"} "
           "%lld\n",
           total, static_cast<long long>(kTotalCap), 100.0 * total / static_cast<double>(kTotalCap), limitedSeen,
           daemon.Metric("natbridge_pauses_total{cause=\"total_rate\"}"));
    fflush(stdout);
    // The reader joins the senders so one Leave closes all five.
    senders.push_back(reader);
    Leave(senders);
}

}  // namespace bench
