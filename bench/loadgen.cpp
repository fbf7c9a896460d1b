// bench_loadgen: a load generator for the relay, cheap enough that several of
// them beside the daemon on one machine leave the daemon's cost visible. One
// thread and one epoll set serve thousands of clients. A driver
// (bench_relay_scale) starts it, writes one command a line on its standard
// input and reads one answer a line from its standard output: "ok <command>
// <name> <value>..." or "error <why>". Clients connect from 127.0.0.2 to
// 127.0.0.9 in turn, so that many clients do not run out of source ports.
//
//   bench_loadgen PORT          the relay on 127.0.0.1:PORT
//
// Commands:
//   login FILE FIRST COUNT  one client for each of COUNT lines of FILE from line
//                           FIRST (0-based), "<uid> <key> <scope>": connect and
//                           authenticate. Clients of one scope form a ring in
//                           file order (a match). -> login clients N failed F ms T
//   register N              N clients register; rings of 8 in order.
//                           -> register clients N failed F ms T
//   rate PPS SIZE SECONDS   every client sends PPS packets a second of SIZE
//                           bytes (at least 28) to the next client of its
//                           ring, a sequence number and a time stamp in each;
//                           then waits a second for the stragglers.
//                           -> rate sent S received R lost L gaps G reordered O
//                              strangers W closed C unsent U behind_ms B hist
//                              US:COUNT,... (the delivery latency: buckets by
//                              their upper bound, 10 us wide to 10 ms, then
//                              1 ms wide to 10 s; unsent: sends the socket refused;
//                              behind: the latest send against its schedule)
//   close                   closes every client. -> close clients N
//   relogin                 logs every closed client in again, as before.
//                           -> relogin clients N failed F ms T
//   pairs N                 N lanes through the relay: two registered clients
//                           each, the first sending to the second.
//   kpairs N UID KEY        the same with keys deposited beforehand: lane i's
//                           clients log in as UID+2i and UID+2i+1 with KEY
//                           (one scope per lane, so a relay of several
//                           threads moves each pair onto one of them).
//   listen                  a listener of its own. -> listen port P
//   pipes N PORT            N lanes through a forwarder: the sender connects
//                           to 127.0.0.1:PORT, the receiver is what the
//                           forwarder connects to our listener.
//   stream SIZE SECONDS MIBPS [WINDOW]  every lane's sender sendfile()s a
//                           file of packets of SIZE bytes (destination fixed
//                           per lane) at MIBPS MiB/s shared by the lanes,
//                           with WINDOW: never more than WINDOW bytes ahead of
//                           its receiver (a relay drops a reader that falls
//                           far behind); the receivers count bytes with
//                           recv(MSG_TRUNC).
//                           -> stream sent B received B seconds S
//   cpu                     -> cpu us U (this process's CPU time)
//   quit
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "lobby/common/rmi/nat_types.h"
#include "tests/support/sockets.h"

namespace {

const int kSources = 8;            // 127.0.0.2 .. 127.0.0.9
const int kConnectsInFlight = 512;  // logins under way at once, well below the daemon's listen backlog
const int kLoginBoundMs = 120000;
const int kRetryMs = 100;          // a failed connect or a refused login tries again after this
const int kLoginWaitMs = 5000;    // a login unanswered this long was refused
const int kRingOfRegistered = 8;
const uint64_t kLaneTag = 1ull << 40;  // epoll tags: a client's index, or this plus a lane's
// Latency buckets: 10 us wide up to 10 ms, then 1 ms wide up to 10 s (later
// ones count in the last); each is printed as its upper bound in us.
const int kFineBuckets = 1000;
const int kHistBuckets = kFineBuckets + 9990;
const int kDrainMs = 1000;
const int kSendBurst = 1024;
const int kStreamFileBytes = 256 * 1024;
const uint32_t kStampMagic = 0x5ca1ab1e;

int64_t NowNs() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int64_t CpuUs() {
    rusage ru;
    getrusage(RUSAGE_SELF, &ru);
    return static_cast<int64_t>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1000000 + ru.ru_utime.tv_usec +
           ru.ru_stime.tv_usec;
}

// What a timed packet carries after its header: offset 12 magic, 16 seq,
// 20 send time (CLOCK_MONOTONIC ns, the same clock in every process here).
struct Stamp_t {
    uint32_t magic;
    uint32_t seq;
    int64_t sentNs;
};
static_assert(sizeof(Stamp_t) == 16, "the stamp is 16 bytes after the header");
const int kMinStampedPacket = static_cast<int>(sizeof(ProxyHeader_t) + sizeof(Stamp_t));

// One relay client. Its receive leftovers (a packet cut by TCP) live in
// `partial`; most reads end on a packet boundary and never touch it.
struct Client {
    enum State_t : uint8_t { IDLE, CONNECTING, LOGGING_IN, READY, CLOSED };
    int fd = -1;
    State_t state = IDLE;
    bool registers = false;
    uint8_t replyGot = 0;
    char reply[sizeof(ProxyAuth_t)];
    int uid = 0;
    int key = 0;
    int next = -1;  // the client it sends to, by index
    int prevUid = 0;  // the uid it receives from
    uint32_t sendSeq = 0;
    uint32_t expectSeq = 0;
    int64_t retryAtNs = 0;
    std::string partial;
};

// One stream lane: a sender that sendfile()s, a receiver that only counts.
struct Lane {
    int sendFd = -1;
    int recvFd = -1;
    int fileFd = -1;
    int destUid = 0;
    off_t offset = 0;
    long long fileBytes = 0;
    long long sent = 0;
    long long received = 0;
    double credit = 0;
};

// The generator: owns every client, lane and descriptor it opens; the main
// thread alone calls it, one command at a time.
class LoadGen {
public:
    explicit LoadGen(int port) : m_Port(port) {
        m_Epoll = epoll_create1(EPOLL_CLOEXEC);
        if (m_Epoll < 0) Fatal("epoll_create1");
    }

    std::string Command(const std::string& line) {
        std::istringstream in(line);
        std::string verb;
        in >> verb;
        if (verb == "login") {
            std::string file;
            int first = -1, count = -1;
            in >> file >> first >> count;
            if (!in || first < 0 || count <= 0) return "error usage: login FILE FIRST COUNT";
            return Login(file, first, count);
        }
        if (verb == "register") {
            int n = 0;
            in >> n;
            if (!in || n <= 0) return "error usage: register N";
            return Register(n);
        }
        if (verb == "rate") {
            double pps = 0, seconds = 0;
            int size = 0;
            in >> pps >> size >> seconds;
            if (!in || pps <= 0 || pps > 1000 || size < kMinStampedPacket || size > kProxyMaxPacket || seconds <= 0)
                return "error usage: rate PPS(1..1000) SIZE(28..1048575) SECONDS";
            return Rate(pps, size, seconds);
        }
        if (verb == "close") return Close();
        if (verb == "relogin") return LogIn(0, "relogin");
        if (verb == "pairs") {
            int n = 0;
            in >> n;
            if (!in || n <= 0) return "error usage: pairs N";
            return Pairs(n);
        }
        if (verb == "kpairs") {
            int n = 0, uid = 0, key = 0;
            in >> n >> uid >> key;
            if (!in || n <= 0) return "error usage: kpairs N UID KEY";
            return Pairs(n, uid, key);
        }
        if (verb == "listen") return ListenOwn();
        if (verb == "pipes") {
            int n = 0, port = 0;
            in >> n >> port;
            if (!in || n <= 0 || port <= 0) return "error usage: pipes N PORT";
            return Pipes(n, port);
        }
        if (verb == "stream") {
            int size = 0;
            double seconds = 0, mibps = 0;
            long long window = 0;
            in >> size >> seconds >> mibps;
            if (!(in >> window)) window = 0;
            if (size < kProxyMinPacket || size > kProxyMaxPacket || seconds <= 0 || mibps <= 0 || window < 0)
                return "error usage: stream SIZE SECONDS MIBPS [WINDOW]";
            return Stream(size, seconds, mibps, window);
        }
        if (verb == "cpu") return "ok cpu us " + std::to_string(CpuUs());
        return "error unknown command " + verb;
    }

private:
    [[noreturn]] static void Fatal(const char* what) {
        printf("error %s: %s\n", what, strerror(errno));
        fflush(stdout);
        exit(1);
    }

    // A nonblocking connect from the next loopback source; -1 on failure.
    int StartConnect(int port) {
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        if (fd < 0) return -1;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        // The port is chosen at connect time, per destination: 8 sources
        // then hold 8 times the ephemeral range.
        setsockopt(fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
        std::string source = "127.0.0." + std::to_string(2 + m_NextSource++ % kSources);
        sockaddr_in from = LoopbackAddress(0, source.c_str()), to = LoopbackAddress(port);
        if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
            (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
            close(fd);
            return -1;
        }
        return fd;
    }

    void Watch(int fd, uint32_t events, uint64_t tag, int op) {
        epoll_event ev = {};
        ev.events = events;
        ev.data.u64 = tag;
        if (epoll_ctl(m_Epoll, op, fd, &ev) != 0) Fatal("epoll_ctl");
    }

    void Drop(Client& c, int64_t retryAtNs) {
        if (c.fd >= 0) close(c.fd);
        c.fd = -1;
        c.state = Client::IDLE;
        c.retryAtNs = retryAtNs;
    }

    // Logs in clients [first, end) of m_Clients: connects at most
    // kConnectsInFlight at once, retries failures until the bound.
    std::string LogIn(size_t first, const char* verb) {
        int64_t start = NowNs(), bound = start + static_cast<int64_t>(kLoginBoundMs) * 1000000;
        size_t end = m_Clients.size(), cursor = first;
        int inFlight = 0, ready = 0, failures = 0;
        int64_t nextSweep = start;
        int total = static_cast<int>(end - first);
        std::vector<epoll_event> events(1024);
        while (ready < total && NowNs() < bound) {
            int64_t now = NowNs();
            // Start new connects: first pass over the waiting ones in order.
            for (size_t scanned = 0; inFlight < kConnectsInFlight && scanned < end - first; scanned++) {
                Client& c = m_Clients[cursor];
                size_t at = cursor;
                cursor = cursor + 1 == end ? first : cursor + 1;
                if (c.state != Client::IDLE || c.retryAtNs > now) continue;
                c.fd = StartConnect(m_Port);
                if (c.fd < 0) {
                    failures++;
                    c.retryAtNs = now + kRetryMs * 1000000LL;
                    continue;
                }
                c.state = Client::CONNECTING;
                c.replyGot = 0;
                Watch(c.fd, EPOLLOUT, at, EPOLL_CTL_ADD);
                inFlight++;
            }
            int n = epoll_wait(m_Epoll, events.data(), static_cast<int>(events.size()), 10);
            if (n < 0 && errno != EINTR) Fatal("epoll_wait");
            now = NowNs();
            for (int k = 0; k < n; k++) {
                Client& c = m_Clients[events[k].data.u64];
                if (c.state == Client::CONNECTING) {
                    int error = 0;
                    socklen_t len = sizeof error;
                    getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &error, &len);
                    ProxyAuth_t login = {{16, c.registers ? 0 : c.uid, c.registers ? PH_TYPE_REGISTER : PH_TYPE_AUTH},
                                         c.registers ? 0 : c.key};
                    if (error != 0 || send(c.fd, &login, sizeof login, MSG_NOSIGNAL) != sizeof login) {
                        Drop(c, now + kRetryMs * 1000000LL);
                        inFlight--;
                        failures++;
                        continue;
                    }
                    c.state = Client::LOGGING_IN;
                    c.retryAtNs = now + kLoginWaitMs * 1000000LL;
                    Watch(c.fd, EPOLLIN, events[k].data.u64, EPOLL_CTL_MOD);
                } else if (c.state == Client::LOGGING_IN) {
                    ssize_t r = recv(c.fd, c.reply + c.replyGot, sizeof c.reply - c.replyGot, 0);
                    if (r < 0 && (errno == EAGAIN || errno == EINTR)) continue;
                    if (r <= 0) {
                        Drop(c, now + kRetryMs * 1000000LL);
                        inFlight--;
                        failures++;
                        continue;
                    }
                    c.replyGot = static_cast<uint8_t>(c.replyGot + r);
                    if (c.replyGot < sizeof c.reply) continue;
                    ProxyAuth_t reply;
                    memcpy(&reply, c.reply, sizeof reply);
                    if (reply.header.type != (c.registers ? PH_TYPE_REGISTER : PH_TYPE_AUTH)) {
                        Drop(c, now + kRetryMs * 1000000LL);
                        inFlight--;
                        failures++;
                        continue;
                    }
                    if (c.registers) c.uid = reply.header.uid;
                    c.state = Client::READY;
                    inFlight--;
                    ready++;
                }
            }
            // A refused key gets no answer: a login waiting past its time
            // is tried again on a new connection.
            if (now >= nextSweep) {
                nextSweep = now + kRetryMs * 1000000LL;
                for (size_t i = first; i < end; i++) {
                    Client& c = m_Clients[i];
                    if (c.state == Client::LOGGING_IN && c.retryAtNs <= now) {
                        Drop(c, now + kRetryMs * 1000000LL);
                        inFlight--;
                        failures++;
                    }
                }
            }
        }
        double ms = (NowNs() - start) / 1e6;
        return "ok " + std::string(verb) + " clients " + std::to_string(ready) + " failed " +
               std::to_string(failures) + " ms " + std::to_string(static_cast<long long>(ms));
    }

    // Rings: every run of clients with one scope (in order) sends around.
    void LinkRings(size_t first, const std::vector<long long>& scopes) {
        size_t start = first;
        for (size_t i = first; i <= m_Clients.size(); i++) {
            if (i < m_Clients.size() && scopes[i - first] == scopes[start - first]) continue;
            for (size_t k = start; k < i; k++) m_Clients[k].next = static_cast<int>(k + 1 < i ? k + 1 : start);
            start = i;
        }
    }

    std::string Login(const std::string& path, int first, int count) {
        std::ifstream file(path);
        std::string line;
        size_t base = m_Clients.size();
        std::vector<long long> scopes;
        for (int at = 0; std::getline(file, line) && at < first + count; at++) {
            if (at < first) continue;
            std::istringstream fields(line);
            Client c;
            long long scope = 0;
            fields >> c.uid >> c.key >> scope;
            if (!fields) return "error bad key line " + std::to_string(at) + " of " + path;
            m_Clients.push_back(c);
            scopes.push_back(scope);
        }
        if (scopes.size() != static_cast<size_t>(count)) return "error " + path + " holds fewer lines";
        LinkRings(base, scopes);
        return LogIn(base, "login");
    }

    std::string Register(int n) {
        size_t base = m_Clients.size();
        std::vector<long long> rings;
        for (int i = 0; i < n; i++) {
            Client c;
            c.registers = true;
            m_Clients.push_back(c);
            rings.push_back(i / kRingOfRegistered);
        }
        LinkRings(base, rings);
        return LogIn(base, "register");
    }

    // The clients stay, unconnected: "relogin" logs the same ones in again.
    std::string Close() {
        int n = 0;
        for (Client& c : m_Clients) {
            n += c.fd >= 0;
            Drop(c, 0);
            c.partial.clear();
        }
        return "ok close clients " + std::to_string(n);
    }

    // Cuts what one client received into packets and checks each.
    void Received(Client& c, const char* p, size_t n, int64_t nowNs) {
        const char* data = p;
        size_t size = n;
        if (!c.partial.empty()) {
            c.partial.append(p, n);
            data = c.partial.data();
            size = c.partial.size();
        }
        size_t at = 0;
        while (size - at >= sizeof(ProxyHeader_t)) {
            ProxyHeader_t h;
            memcpy(&h, data + at, sizeof h);
            if (h.size < kProxyMinPacket || size - at < static_cast<size_t>(h.size)) break;
            Stamp_t s = {};
            if (h.size >= kMinStampedPacket) memcpy(&s, data + at + sizeof h, sizeof s);
            if (h.uid != c.prevUid || s.magic != kStampMagic) {
                m_Strangers++;
            } else {
                m_Received++;
                if (s.seq < c.expectSeq) {
                    m_Reordered++;
                } else {
                    m_Lost += s.seq - c.expectSeq;
                    c.expectSeq = s.seq + 1;
                }
                int64_t us = std::max<int64_t>((nowNs - s.sentNs) / 1000, 0);
                int64_t bucket = us < kFineBuckets * 10 ? us / 10 : kFineBuckets + (us - kFineBuckets * 10) / 1000;
                m_Hist[static_cast<size_t>(std::min<int64_t>(bucket, kHistBuckets - 1))]++;
            }
            at += static_cast<size_t>(h.size);
        }
        std::string rest(data + at, size - at);
        c.partial.swap(rest);
    }

    void ReadClient(Client& c) {
        char buf[16384];
        for (;;) {
            ssize_t r = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
            if (r > 0) {
                Received(c, buf, static_cast<size_t>(r), NowNs());
                if (static_cast<size_t>(r) < sizeof buf) return;
                continue;
            }
            if (r < 0 && (errno == EAGAIN || errno == EINTR)) return;
            m_Closed++;
            Drop(c, 0);
            c.state = Client::CLOSED;
            return;
        }
    }

    void PumpReads(int timeoutMs) {
        epoll_event events[4096];
        int n = epoll_wait(m_Epoll, events, 4096, timeoutMs);
        if (n < 0 && errno != EINTR) Fatal("epoll_wait");
        for (int k = 0; k < n; k++) {
            if (events[k].data.u64 >= kLaneTag) continue;
            Client& c = m_Clients[events[k].data.u64];
            if (c.state == Client::READY) ReadClient(c);
        }
    }

    std::string Rate(double pps, int size, double seconds) {
        std::vector<size_t> ready;
        for (size_t i = 0; i < m_Clients.size(); i++) {
            Client& c = m_Clients[i];
            if (c.state != Client::READY) continue;
            ready.push_back(i);
            c.prevUid = 0;
            c.partial.clear();
        }
        for (size_t i : ready) {
            Client& c = m_Clients[i];
            if (c.next >= 0) m_Clients[static_cast<size_t>(c.next)].prevUid = c.uid;
        }
        m_Hist.assign(kHistBuckets, 0);
        m_Received = m_Lost = m_Reordered = m_Strangers = m_Closed = 0;
        long long sent = 0, unsent = 0;
        int64_t maxBehindNs = 0;
        // Client k of the ready ones sends at start + (j + k / n) periods: the
        // sends spread evenly over each period.
        int64_t periodNs = static_cast<int64_t>(1e9 / pps), start = NowNs();
        int64_t end = start + static_cast<int64_t>(seconds * 1e9);
        size_t n = ready.size(), due = 0;  // sends made so far in the global order
        std::vector<char> packet(static_cast<size_t>(size), 'r');
        while (NowNs() < end) {
            int64_t now = NowNs();
            long long owed = n == 0 ? 0 : static_cast<long long>((now - start) * static_cast<double>(n) / periodNs);
            // At most a burst between two reads, so that a generator that fell
            // behind does not leave its receivers unread.
            for (int burst = 0; static_cast<long long>(due) < owed && burst < kSendBurst; due++, burst++) {
                Client& c = m_Clients[ready[due % n]];
                if (c.state != Client::READY || c.next < 0) continue;
                const Client& to = m_Clients[static_cast<size_t>(c.next)];
                ProxyHeader_t h = {size, to.uid, PH_TYPE_DATA};
                int64_t sendNs = NowNs();
                Stamp_t s = {kStampMagic, c.sendSeq++, sendNs};
                memcpy(packet.data(), &h, sizeof h);
                memcpy(packet.data() + sizeof h, &s, sizeof s);
                // How far behind its schedule this send is: the generator's
                // own delay, which the latency figure does not hide.
                int64_t scheduled = start + static_cast<int64_t>(static_cast<double>(due) * periodNs / n);
                maxBehindNs = std::max(maxBehindNs, sendNs - scheduled);
                // A send the socket does not take is lost; one it takes in
                // part would break the stream, so that client goes.
                ssize_t w = send(c.fd, packet.data(), packet.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
                if (w == size) {
                    sent++;
                } else if (w < 0) {
                    unsent++;
                } else {
                    m_Closed++;
                    Drop(c, 0);
                    c.state = Client::CLOSED;
                }
            }
            PumpReads(1);
        }
        int64_t drainEnd = NowNs() + kDrainMs * 1000000LL;
        while (NowNs() < drainEnd && m_Received + m_Lost < sent) PumpReads(10);
        std::string hist;
        for (int b = 0; b < kHistBuckets; b++) {
            if (m_Hist[static_cast<size_t>(b)] == 0) continue;
            long long upperUs = b < kFineBuckets ? (b + 1) * 10LL : kFineBuckets * 10LL + (b - kFineBuckets + 1) * 1000LL;
            hist += (hist.empty() ? "" : ",") + std::to_string(upperUs) + ":" +
                    std::to_string(m_Hist[static_cast<size_t>(b)]);
        }
        return "ok rate sent " + std::to_string(sent) + " received " + std::to_string(m_Received) + " lost " +
               std::to_string(sent - m_Received) + " gaps " + std::to_string(m_Lost) + " reordered " + std::to_string(m_Reordered) + " strangers " +
               std::to_string(m_Strangers) + " closed " + std::to_string(m_Closed) + " unsent " + std::to_string(unsent) + " behind_ms " +
               std::to_string(maxBehindNs / 1000000) + " hist " +
               (hist.empty() ? "-" : hist);
    }

    // A blocking registration for the stream lanes, which are few.
    int RegisterBlocking(int fd) {
        ProxyAuth_t reg = {{16, 0, PH_TYPE_REGISTER}, 0}, reply;
        if (!WriteAll(fd, &reg, sizeof reg) || !ReadExactly(fd, &reply, sizeof reply, 10000) ||
            reply.header.type != PH_TYPE_REGISTER)
            return 0;
        return reply.header.uid;
    }

    static void MakeNonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK); }

    // A blocking login with a key; false on a refusal or time-out.
    bool AuthBlocking(int fd, int uid, int key) {
        ProxyAuth_t auth = {{16, uid, PH_TYPE_AUTH}, key}, reply;
        return WriteAll(fd, &auth, sizeof auth) && ReadExactly(fd, &reply, sizeof reply, 10000) &&
               reply.header.type == PH_TYPE_AUTH;
    }

    // uid 0: registered lanes; else keyed ones from uid on.
    std::string Pairs(int n, int uid = 0, int key = 0) {
        for (int i = 0; i < n; i++) {
            Lane lane;
            lane.sendFd = ConnectFrom("127.0.0.2", m_Port);
            lane.recvFd = ConnectFrom("127.0.0.3", m_Port);
            if (lane.sendFd < 0 || lane.recvFd < 0) return "error connect: " + std::string(strerror(errno));
            int one = 1;
            setsockopt(lane.sendFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            if (uid != 0) {
                lane.destUid = uid + 2 * static_cast<int>(m_Lanes.size()) + 1;
                if (!AuthBlocking(lane.sendFd, lane.destUid - 1, key) || !AuthBlocking(lane.recvFd, lane.destUid, key))
                    return "error authentication";
            } else if (RegisterBlocking(lane.sendFd) == 0 || (lane.destUid = RegisterBlocking(lane.recvFd)) == 0) {
                return "error registration";
            }
            m_Lanes.push_back(lane);
        }
        return "ok pairs lanes " + std::to_string(m_Lanes.size());
    }

    std::string ListenOwn() {
        int port = 0;
        if (m_Listener < 0) m_Listener = ListenLoopback(&port, 256);
        if (m_Listener < 0) return "error listen: " + std::string(strerror(errno));
        return "ok listen port " + std::to_string(LocalPort(m_Listener));
    }

    // Connect one, accept one: the forwarder's connection for this sender is
    // the next to arrive, as long as nobody else connects.
    std::string Pipes(int n, int port) {
        if (m_Listener < 0) return "error listen first";
        for (int i = 0; i < n; i++) {
            Lane lane;
            lane.sendFd = ConnectFrom("127.0.0.2", port);
            if (lane.sendFd < 0 || !WaitReadable(m_Listener, 10000))
                return "error the forwarder did not connect on";
            lane.recvFd = accept4(m_Listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (lane.recvFd < 0) return "error accept: " + std::string(strerror(errno));
            int one = 1;
            setsockopt(lane.sendFd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            m_Lanes.push_back(lane);
        }
        return "ok pipes lanes " + std::to_string(m_Lanes.size());
    }

    // The file a lane sends: whole packets to its destination, so that every
    // wrap of the offset starts a packet.
    bool PrepareFile(Lane& lane, int size) {
        if (lane.fileFd >= 0) close(lane.fileFd);
        lane.fileFd = memfd_create("loadgen-lane", MFD_CLOEXEC);
        if (lane.fileFd < 0) return false;
        int packets = std::max(1, kStreamFileBytes / size);
        std::string bytes;
        for (int i = 0; i < packets; i++) {
            std::string p(static_cast<size_t>(size), 's');
            ProxyHeader_t h = {size, lane.destUid, PH_TYPE_DATA};
            memcpy(&p[0], &h, sizeof h);
            bytes += p;
        }
        lane.fileBytes = static_cast<long long>(bytes.size());
        lane.offset = 0;
        for (size_t at = 0; at < bytes.size();) {
            ssize_t w = write(lane.fileFd, bytes.data() + at, bytes.size() - at);
            if (w <= 0) return false;
            at += static_cast<size_t>(w);
        }
        return true;
    }

    std::string Stream(int size, double seconds, double mibps, long long window) {
        if (m_Lanes.empty()) return "error no lanes";
        for (size_t i = 0; i < m_Lanes.size(); i++) {
            Lane& lane = m_Lanes[i];
            if (!PrepareFile(lane, size)) return "error memfd: " + std::string(strerror(errno));
            MakeNonblocking(lane.sendFd);
            MakeNonblocking(lane.recvFd);
            lane.sent = lane.received = 0;
            lane.credit = 0;
            Watch(lane.recvFd, EPOLLIN, kLaneTag + i, EPOLL_CTL_ADD);
        }
        double perLaneBytesPerNs = mibps * 1048576.0 / 1e9 / static_cast<double>(m_Lanes.size());
        // Credit beyond 10 ms is not kept: a lane that fell behind does not burst.
        double creditCap = std::max<double>(perLaneBytesPerNs * 1e7, size);
        int64_t start = NowNs(), end = start + static_cast<int64_t>(seconds * 1e9), last = start;
        int64_t lastProgress = start;
        bool sending = true;
        epoll_event events[256];
        for (;;) {
            int64_t now = NowNs();
            if (sending && now >= end) sending = false;
            if (sending) {
                for (Lane& lane : m_Lanes) {
                    lane.credit = std::min(creditCap, lane.credit + perLaneBytesPerNs * static_cast<double>(now - last));
                    long long want = static_cast<long long>(lane.credit) / size * size;
                    if (window > 0) want = std::min(want, (window - (lane.sent - lane.received)) / size * size);
                    while (want > 0) {
                        size_t chunk = static_cast<size_t>(std::min(want, lane.fileBytes - lane.offset));
                        ssize_t w = sendfile(lane.sendFd, lane.fileFd, &lane.offset, chunk);
                        if (w <= 0) break;  // the socket is full: the credit waits
                        if (lane.offset == lane.fileBytes) lane.offset = 0;
                        lane.sent += w;
                        lane.credit -= static_cast<double>(w);
                        want -= w;
                    }
                }
                last = now;
            }
            int n = epoll_wait(m_Epoll, events, 256, 1);
            if (n < 0 && errno != EINTR) Fatal("epoll_wait");
            for (int k = 0; k < n; k++) {
                if (events[k].data.u64 < kLaneTag) continue;
                Lane& lane = m_Lanes[events[k].data.u64 - kLaneTag];
                for (;;) {
                    // MSG_TRUNC on TCP discards the bytes instead of copying them.
                    ssize_t r = recv(lane.recvFd, nullptr, 1 << 20, MSG_TRUNC | MSG_DONTWAIT);
                    if (r <= 0) break;
                    lane.received += r;
                    lastProgress = NowNs();
                }
            }
            if (!sending) {
                bool done = true;
                for (const Lane& lane : m_Lanes) done = done && lane.received >= lane.sent;
                if (done || NowNs() - lastProgress > 3000000000LL) break;
            }
        }
        long long sent = 0, received = 0;
        for (Lane& lane : m_Lanes) {
            sent += lane.sent;
            received += lane.received;
            epoll_ctl(m_Epoll, EPOLL_CTL_DEL, lane.recvFd, nullptr);
        }
        char secs[32];
        snprintf(secs, sizeof secs, "%.3f", (NowNs() - start) / 1e9);
        return "ok stream sent " + std::to_string(sent) + " received " + std::to_string(received) + " seconds " + secs;
    }

    int m_Port;
    int m_Epoll = -1;
    int m_Listener = -1;
    unsigned m_NextSource = 0;
    std::vector<Client> m_Clients;
    std::vector<Lane> m_Lanes;
    std::vector<uint32_t> m_Hist;
    long long m_Received = 0, m_Lost = 0, m_Reordered = 0, m_Strangers = 0, m_Closed = 0;
};

}  // namespace

int main(int argc, char** argv) {
    int port = argc == 2 ? atoi(argv[1]) : 0;
    if (port <= 0 || port > 65535) {
        fprintf(stderr, "usage: bench_loadgen PORT   (commands on standard input, see bench/loadgen.cpp)\n");
        return 2;
    }
    rlimit rl;
    getrlimit(RLIMIT_NOFILE, &rl);
    rl.rlim_cur = rl.rlim_max;
    setrlimit(RLIMIT_NOFILE, &rl);
    LoadGen gen(port);
    std::string line;
    char buf[4096];
    while (fgets(buf, sizeof buf, stdin)) {
        line = buf;
        while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
        if (line.empty()) continue;
        if (line == "quit") break;
        std::string answer = gen.Command(line);
        printf("%s\n", answer.c_str());
        fflush(stdout);
    }
    return 0;
}
