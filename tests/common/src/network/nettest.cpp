/*
 * Socket, listener, logger and pumping helpers shared by the network tests. The raw-socket helpers
 * read against a steady-clock deadline and tell end of stream, reset and timeout apart.
 * RecordingListener appends each callback to an event list under a mutex and marks calls that
 * overlap; its queries scan that list. PumpUntil runs a manager's Dispatch on the test thread
 * until a predicate holds. Server and ManagerTest build on it: Accept connects a client and waits
 * for its CONNECT event, and ManagerTest shuts the manager down before closing the client sockets
 * it tracked. LogCapture swaps the global log callback to collect lines.
 */
#include "tests/common/src/network/nettest.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "common/src/cbase.h"
#include "tests/support/process.h"
#include "tests/support/waitfor.h"

namespace nettest {

// Binds a loopback listener only to learn a free port, then closes it, so the port returned has no
// listener behind it.
int ClosedPort() {
    int port = 0;
    int fd = ListenLoopback(&port);
    close(fd);
    return port;
}

void SmallBuffers(int fd) {
    int size = 4096;
    // The kernel may round or double the requested size, so the buffers are small rather than
    // exactly 4096.
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
}

bool ReadUntilEof(int fd, std::string* pData, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    char buf[65536];
    for (;;) {
        int left = MsLeft(deadline);
        if (left <= 0 || !WaitReadable(fd, left)) return false;
        ssize_t r = recv(fd, buf, sizeof(buf), 0);
        // A recv of 0 or an error both count as the end, so a reset also returns true; only the
        // deadline returns false, and data is appended to whatever pData already holds.
        if (r <= 0) return true;
        if (pData) pData->append(buf, static_cast<size_t>(r));
    }
}

bool WaitForEof(int fd, int timeoutMs) { return ReadUntilEof(fd, nullptr, timeoutMs); }

PeerEnd_t ReadToEnd(int fd, size_t* pBytes, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::vector<char> buf(65536);
    *pBytes = 0;
    for (;;) {
        int left = MsLeft(deadline);
        if (left <= 0 || !WaitReadable(fd, left)) return PEER_TIMEOUT;
        ssize_t r = recv(fd, buf.data(), buf.size(), 0);
        if (r == 0) return PEER_EOF;
        // An error other than a reset is reported as a timeout; *pBytes counts every byte read
        // before the end.
        if (r < 0) return errno == ECONNRESET ? PEER_RESET : PEER_TIMEOUT;
        *pBytes += static_cast<size_t>(r);
    }
}

long KernelSendQueue(int localPort, int remotePort) {
    for (const TcpSocketRow_t& row : TcpSockets()) {
        // Matches on the port pair alone and returns -1 when no row matches.
        if (row.localPort == static_cast<unsigned int>(localPort) && row.remotePort == static_cast<unsigned int>(remotePort)) {
            return static_cast<long>(row.sendQueue);
        }
    }
    return -1;
}

void RecordingListener::Enter() {
    // fetch_add returns the earlier count, so a nonzero value means another callback was still
    // running; m_Overlap stays set once set.
    if (m_Inside.fetch_add(1) != 0) m_Overlap = true;
}

void RecordingListener::Leave() { m_Inside.fetch_sub(1); }

void RecordingListener::ClientConnect(HConnection h) {
    Enter();
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Events.push_back(Event{Event::CONNECT, h, false, 0, std::string()});
    }
    // Called outside m_Mutex: the std::mutex is not recursive, so a callback that queries the
    // listener would deadlock if the lock were still held.
    if (onConnect) onConnect(h);
    Leave();
}

void RecordingListener::ClientDisconnect(HConnection h, bool forced, int reason) {
    Enter();
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Events.push_back(Event{Event::DISCONNECT, h, forced, reason, std::string()});
    }
    Leave();
}

void RecordingListener::Dispatch() {
    Enter();
    m_Dispatches++;
    Leave();
}

void RecordingListener::ClientData(HConnection h, void* data, int length) {
    Enter();
    if (recordData) {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Events.push_back(Event{Event::DATA, h, false, 0, std::string(static_cast<char*>(data), length)});
    }
    // onData runs whether or not recordData keeps the bytes.
    if (onData) onData(h, data, length);
    Leave();
}

std::vector<Event> RecordingListener::Events() {
    std::lock_guard<std::mutex> guard(m_Mutex);
    return m_Events;
}

int RecordingListener::Count(Event::Kind kind) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    int n = 0;
    for (const Event& e : m_Events) n += e.kind == kind;
    return n;
}

int RecordingListener::CountFor(Event::Kind kind, HConnection h) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    int n = 0;
    for (const Event& e : m_Events) n += e.kind == kind && e.h == h;
    return n;
}

std::string RecordingListener::DataOf(HConnection h) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    std::string data;
    for (const Event& e : m_Events) {
        if (e.kind == Event::DATA && e.h == h) data += e.data;
    }
    return data;
}

HConnection RecordingListener::Connected(int index) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    for (const Event& e : m_Events) {
        // index counts CONNECT events across every handle, 0-based; with fewer events the result
        // is null.
        if (e.kind == Event::CONNECT && index-- == 0) return e.h;
    }
    return nullptr;
}

bool RecordingListener::FindDisconnect(HConnection h, Event* pEvent) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    // A handle may come back for a later connection: only the end of its
    // latest one counts.
    const Event* pFound = nullptr;
    for (const Event& e : m_Events) {
        if (e.h != h) continue;
        if (e.kind == Event::CONNECT) pFound = nullptr;
        // Takes the first DISCONNECT after the latest CONNECT of h: CONNECT, DISCONNECT, CONNECT
        // gives false, and a DISCONNECT with no CONNECT before it is still found.
        if (e.kind == Event::DISCONNECT && !pFound) pFound = &e;
    }
    if (pFound && pEvent) *pEvent = *pFound;
    return pFound != nullptr;
}

void RecordingLogger::Log(HConnection, CString format, ...) {
    va_list args;
    va_start(args, format);
    CString line = LogVExpandList(format.Ptr(), args);
    va_end(args);
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Lines.push_back(line.Ptr());
}

int RecordingLogger::Count(const char* prefix) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    int n = 0;
    // compare returns 0 only when the line starts with prefix; a line shorter than prefix compares
    // unequal.
    for (const std::string& line : m_Lines) n += line.compare(0, strlen(prefix), prefix) == 0;
    return n;
}

// Kept as globals because the log callback is a plain function with no context pointer.
static std::mutex g_CaptureMutex;
static std::vector<std::string> g_Captured;

static void CaptureLine(const char* text, const char*) {
    fprintf(stderr, "%s\n", text);
    std::lock_guard<std::mutex> guard(g_CaptureMutex);
    g_Captured.push_back(text);
}

static void EchoLine(const char* text, const char*) { fprintf(stderr, "%s\n", text); }

LogCapture::LogCapture() {
    {
        std::lock_guard<std::mutex> guard(g_CaptureMutex);
        // Each capture starts empty, so lines from an earlier capture are not counted.
        g_Captured.clear();
    }
    Log_SetCallback(CaptureLine);
}

// The test main's callback only echoes to stderr; this one does the same.
LogCapture::~LogCapture() { Log_SetCallback(EchoLine); }

int LogCapture::Count(const char* text) {
    std::lock_guard<std::mutex> guard(g_CaptureMutex);
    int n = 0;
    // Each line counts once, however many times text occurs in it.
    for (const std::string& line : g_Captured) n += line.find(text) != std::string::npos;
    return n;
}

bool PumpUntil(CTCPIPConnectionManager& mgr, const std::function<bool()>& pred, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        // Dispatch runs before the first test of pred, so even a timeout of 0 pumps once.
        mgr.Dispatch();
        if (pred()) return true;
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool WaitUntil(const std::function<bool()>& pred, int timeoutMs) { return WaitFor(pred, timeoutMs); }

Server::Server(int maxConnections) : mgr(maxConnections) {
    mgr.Init();
    // The listener is added before Host, so the first connection is heard.
    mgr.AddListener(&listener, true);
    port = mgr.Host(0);
}

Server::~Server() {
    // ManagerTest may already have shut the manager down; shutDown prevents a second Shutdown.
    if (!shutDown) {
        mgr.RemoveListener(&listener);
        mgr.Shutdown();
    }
}

HConnection Server::Accept(int* pClient) {
    int before = listener.Count(Event::CONNECT);
    *pClient = ConnectClient(port);
    if (*pClient < 0) return nullptr;
    if (!PumpUntil(mgr, [&] { return listener.Count(Event::CONNECT) > before; }, 5000)) return nullptr;
    return listener.Connected(before);
}

ManagerTest::~ManagerTest() {
    // The manager first: with its socket thread joined, closing the peers
    // cannot race a test's last look at a connection.
    if (!server.shutDown) {
        server.mgr.RemoveListener(&server.listener);
        server.mgr.Shutdown();
        server.shutDown = true;
    }
    for (int fd : peers) close(fd);
}

int ManagerTest::Peer() {
    int fd = ConnectClient(server.port);
    EXPECT_GE(fd, 0);
    // Only a valid descriptor is kept for closing; a failed connect is a test failure and its
    // negative value is returned.
    if (fd >= 0) peers.push_back(fd);
    return fd;
}

HConnection ManagerTest::AcceptPeer(int* pPeer) {
    HConnection h = server.Accept(pPeer);
    // The descriptor is tracked even when no connection was announced, so it is still closed.
    if (*pPeer >= 0) peers.push_back(*pPeer);
    EXPECT_NE(nullptr, h) << "no peer announced";
    return h;
}

Event ManagerTest::AwaitDisconnect(HConnection h, int timeoutMs) {
    // If no disconnect is reported, the returned event keeps the CONNECT kind, so a caller can
    // tell it was never found.
    Event e{Event::CONNECT, h, false, 0, std::string()};
    bool reported = PumpUntil(server.mgr, [&] { return server.listener.FindDisconnect(h, &e); }, timeoutMs);
    EXPECT_TRUE(reported) << "no disconnect reported";
    return e;
}

bool ManagerTest::AdvanceUntil(unsigned int ms, const std::function<bool()>& pred) {
    // At most 10 rounds, each moving virtual time by ms and then pumping for up to 700 ms of real
    // time.
    for (int round = 0; round < 10; round++) {
        OS_TestAdvanceTickCount(ms);
        if (PumpUntil(server.mgr, pred, 700)) return true;
    }
    return false;
}

size_t ManagerTest::FillQueue(HConnection h) {
    std::string chunk(1024 * 1024, 'q');
    size_t queued = 0;
    // Sends 1 MiB chunks until the manager reports bytes it could not hand to the socket, giving
    // up after 64 MiB; the count includes what the kernel accepted.
    for (int i = 0; i < 64 && server.mgr.GetQueuedBytes(h) == 0; i++) {
        server.mgr.SendData(h, chunk.data(), static_cast<int>(chunk.size()));
        queued += chunk.size();
    }
    EXPECT_GT(server.mgr.GetQueuedBytes(h), 0);
    return queued;
}

}  // namespace nettest
