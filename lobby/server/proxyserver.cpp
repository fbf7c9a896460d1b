/*
 * Sets up and runs the relay: reads its limits from the "ProxyServer" section, builds one shard
 * per thread at Start, each with a connection manager and a core, and opens the listening ports on
 * every shard. Until Start, m_Core works with a transport that fails every call, and it answers
 * the client count. SetThreads and SetConnectionBudget must come before Start, and Reconfigure
 * after it. In standalone mode, meaning no host server, the relay's own thread pumps every
 * manager; when embedded, the host pumps through DispatchNAT. Drain stops hosting, and CheckDrain,
 * run from the tick of shard 0, decides when the relay may stop.
 */
#include "lobby/server/proxyserver.h"

#include <sched.h>

#include <climits>
#include <cstdlib>

#include "common/src/cbase.h"
#include "common/src/osutils.h"
#include "common/src/network/websocket.h"
#include "lobby/server/configkeys.h"

namespace {

// How long the standalone thread waits between dispatch passes when no new connection signals it.
const int kStandaloneDispatchMs = 40;
const int kEmbeddedSleepMs = 5000;
const int kEmbeddedPortTries = 1000;
// Host takes 0..65534; 0 lets the system choose.
const int kHighestPort = 65534;
// Unsent bytes the kernel may hold per client socket: a quarter of a second
// at 512 KB/s, and enough for loopback and LAN peers to stay busy.
const int kUnsentLimit = 131072;
// "DrainTimeout" when absent, seconds.
const int kDefaultDrainTimeout = 600;
// Descriptors each shard beyond the first needs besides its clients: two
// listening sockets, its epoll set and its wake-up descriptor.
const int kDescriptorsPerShard = 4;

// The core's transport until a shard takes it over in Start: no client
// exists before then.
class CUnstartedTransport : public IProxyTransport {
public:
    // Every method asserts and returns a failure value, so any use before Start shows up at once.
    virtual int64_t Send(HConnection, const void*, int, int, int, int, uintptr_t) override { return Fail(); }
    virtual void Drop(HConnection) override { Fail(); }
    virtual void Pause(HConnection, bool) override { Fail(); }
    virtual ProxyQueueState_t QueueState(HConnection) override {
        Fail();
        return ProxyQueueState_t();
    }

private:
    static int64_t Fail() {
        OS_ASSERTMSG(false, "Reason: %s", "relay transport used before the start");
        return -1;
    }
};
// One instance shared by every CProxyServer, since it holds no state.
CUnstartedTransport s_Unstarted;

}  // namespace

// The shared key table and the construction-time core take their limits from the configuration in
// g_INI.
CProxyServer::CProxyServer(CLobbyServer* pServer)
    : IThreadSafe(MT_BINARY),
      m_pServer(pServer),
      m_TCPPort(0),
      m_TLSPort(0),
      m_Shared(m_hMutex, ConfiguredLimits().maxKeys, ConfiguredLimits().keyLifetimeMs),
      m_Core(&s_Unstarted, m_hMutex, &m_Stats, ConfiguredLimits(), &m_Shared),
      m_bStarted(false),
      m_DrainTimeoutMs(ConfiguredDrainTimeout()),
      m_hDispatchEvent(OS_EventCreate()) {}


namespace {

// The key's value in "ProxyServer" of g_INI when it is a whole number from 0
// to max, else -1.
long long ConfiguredNumber(const char* key, long long max) {
    CString text = ConfigValue("ProxyServer", key);
    // Text longer than 18 characters is refused, which keeps strtoll within the range of long
    // long.
    if (!text.Length() || !IsNumeric(text) || text.Length() > 18) return -1;
    long long value = strtoll(text.Ptr(), nullptr, 10);
    return value <= max ? value : -1;
}

// The key's value in "ProxyServer" of doc when it is a whole number from min
// to max; fallback when it is absent, or when it is not such a number, which
// *pBad then names (the first one only).
long long ReadNumber(const IniDocument_t& doc, const char* key, long long min, long long max, long long fallback,
                     CString* pBad) {
    CString text = ConfigValue(doc, "ProxyServer", key);
    if (!text.Length()) return fallback;
    // Text that is not a number becomes -1, which fails the range check because every caller here
    // passes min 0 or 1.
    long long value = IsNumeric(text) && text.Length() <= 18 ? strtoll(text.Ptr(), nullptr, 10) : -1;
    if (value >= min && value <= max) return value;
    // Only the first bad key is reported, so one message names one mistake.
    if (pBad && !pBad->Length()) {
        *pBad = Sprintf("ProxyServer %s \"%s\" is not a whole number from %lld to %lld", key, text.Ptr(), min, max);
    }
    return fallback;
}

// Seconds as milliseconds.
int ReadSeconds(const IniDocument_t& doc, const char* key, int fallbackMs, CString* pBad) {
    // The cap INT_MAX / 1000 keeps the multiplication within int. The fallback goes through whole
    // seconds: 600000 ms becomes 600, then 600000 again, but 1500 ms would become 1000.
    return static_cast<int>(ReadNumber(doc, key, 0, INT_MAX / 1000, fallbackMs / 1000, pBad) * 1000);
}

}  // namespace

int CProxyServer::ConfiguredMaxQueue() { return ReadLimits(g_INI, nullptr).maxQueue; }

int CProxyServer::ConfiguredMaxQueueGrace() { return ReadLimits(g_INI, nullptr).maxQueueGraceMs; }

ProxyLimits_t CProxyServer::ConfiguredLimits() {
    ProxyLimits_t limits = ReadLimits(g_INI, nullptr);
    // A burst of 0 means the rate itself is the bucket size.
    long long bucket = limits.maxClientBurst > 0 ? limits.maxClientBurst : limits.maxClientRate;
    // The cast to long long keeps maxQueue times the factor from overflowing int.
    if (bucket >= static_cast<long long>(limits.maxQueue) * kProxyHardQueueFactor) {
        // Allowed, but one client's burst then fills a destination's queue
        // to its hard bound, which drops that destination.
        Log_PrintAll("Warning: MaxClientBurst of %lld bytes reaches %d times MaxQueue: one client's burst can get "
                     "another disconnected",
                     bucket, kProxyHardQueueFactor);
    }
    return limits;
}

ProxyLimits_t CProxyServer::ReadLimits(const IniDocument_t& doc, CString* pBad) {
    ProxyLimits_t limits;
    // Each fallback is the default of a freshly built ProxyLimits_t, so an absent or bad key
    // leaves its default in place.
    limits.maxQueue = static_cast<int>(ReadNumber(doc, "MaxQueue", 1, INT_MAX, limits.maxQueue, pBad));
    limits.maxQueueGraceMs =
        static_cast<int>(ReadNumber(doc, "MaxQueueGrace", 0, INT_MAX, limits.maxQueueGraceMs, pBad));
    limits.loginTimeoutMs = ReadSeconds(doc, "LoginTimeout", limits.loginTimeoutMs, pBad);
    limits.packetTimeoutMs = ReadSeconds(doc, "PacketTimeout", limits.packetTimeoutMs, pBad);
    limits.maxClientsPerAddress =
        static_cast<int>(ReadNumber(doc, "MaxClientsPerAddress", 0, INT_MAX, limits.maxClientsPerAddress, pBad));
    limits.maxMemory = ReadNumber(doc, "MaxMemory", 1, LLONG_MAX, limits.maxMemory, pBad);
    limits.maxClientRate = ReadNumber(doc, "MaxClientRate", 0, kProxyMaxClientRate, limits.maxClientRate, pBad);
    limits.maxClientBurst = ReadNumber(doc, "MaxClientBurst", 0, kProxyMaxClientRate, limits.maxClientBurst, pBad);
    limits.maxTotalRate = ReadNumber(doc, "MaxTotalRate", 0, kProxyMaxClientRate, limits.maxTotalRate, pBad);
    // Registration accepts only 0 or 1; anything else keeps the default.
    limits.registration = ReadNumber(doc, "Registration", 0, 1, limits.registration ? 1 : 0, pBad) == 1;
    limits.maxAuthFailures =
        static_cast<int>(ReadNumber(doc, "MaxAuthFailures", 0, INT_MAX, limits.maxAuthFailures, pBad));
    limits.idleTimeoutMs = ReadSeconds(doc, "IdleTimeout", limits.idleTimeoutMs, pBad);
    limits.maxKeys = ReadNumber(doc, "MaxKeys", 1, LLONG_MAX, limits.maxKeys, pBad);
    // Seconds up to 68 years: the expiry clock never comes near its range.
    limits.keyLifetimeMs = ReadNumber(doc, "KeyLifetime", 0, INT_MAX, limits.keyLifetimeMs / 1000, pBad) * 1000;
    return limits;
}

int CProxyServer::ConfiguredDrainTimeout() { return ReadDrainTimeout(g_INI, nullptr); }

int CProxyServer::ReadDrainTimeout(const IniDocument_t& doc, CString* pBad) {
    return ReadSeconds(doc, "DrainTimeout", kDefaultDrainTimeout * 1000, pBad);
}

void CProxyServer::Reconfigure(const ProxyLimits_t& limits, int drainTimeoutMs) {
    OS_ASSERTMSG(m_bStarted, "Reason: %s", "relay reconfigured before its start");
    {
        // The key table has its own lock, held only for this call, apart from the locks of the
        // cores.
        CCountedLock lock(m_Shared.KeysLock());
        m_Shared.Keys().SetLimits(limits.maxKeys, limits.keyLifetimeMs);
    }
    // Each core under its own lock, one after the other: a shard's socket
    // thread waits at most for one core's walk over its clients.
    m_Core.SetLimits(limits);
    for (auto& pShard : m_Shards) pShard->Core().SetLimits(limits);
    // Relaxed stores are enough because readers only need the values, not any order with other
    // data.
    m_DrainTimeoutMs.store(drainTimeoutMs, std::memory_order_relaxed);
    m_Stats.maxMemory.store(limits.maxMemory, std::memory_order_relaxed);
}

void CProxyServer::SetConnectionBudget(int connections) {
    OS_ASSERTMSG(!m_bStarted, "Reason: %s", "connection budget set after the start");
    m_ConnectionBudget = connections;
}

void CProxyServer::SetThreads(int threads) {
    OS_ASSERTMSG(!m_bStarted, "Reason: %s", "threads set after the start");
    OS_ASSERTMSG(threads >= 0 && threads <= kRelayMaxShards, "Reason: %s", "thread count out of range");
    m_Threads = threads;
}

namespace {

// The CPUs this process may run on (at least 1, at most kRelayMaxShards).
int AllowedCPUs() {
    cpu_set_t set;
    // If the affinity cannot be read, one CPU is assumed.
    int count = sched_getaffinity(0, sizeof(set), &set) == 0 ? CPU_COUNT(&set) : 1;
    return count < 1 ? 1 : count > kRelayMaxShards ? kRelayMaxShards : count;
}

}  // namespace

int CProxyServer::ConfiguredThreads() {
    long long threads = ConfiguredNumber("Threads", kRelayMaxShards);
    // Absent, bad or 0 all give 0, which GetThreads turns into one thread per allowed CPU.
    return threads <= 0 ? 0 : static_cast<int>(threads);
}

int CProxyServer::GetThreads() const {
    if (!m_Shards.empty()) return static_cast<int>(m_Shards.size());
    // Shards already built decide the count; otherwise a value given to SetThreads wins, then an
    // embedding host gets 1, then the configuration applies. Example: standalone with Threads=0 on
    // 8 allowed CPUs gives 8.
    int threads = m_Threads >= 0 ? m_Threads : m_pServer ? 1 : ConfiguredThreads();
    return threads == 0 ? AllowedCPUs() : threads;
}

int CProxyServer::ConfiguredMaxConnections() const {
    // The manager takes two at the least; a tiny budget still serves a pair.
    int budget = m_ConnectionBudget - kDescriptorsPerShard * (GetThreads() - 1);
    if (budget < 2) budget = 2;
    long long configured = ConfiguredNumber("MaxConnections", INT_MAX);
    // An absent or bad value, or one below 2, gives the whole budget.
    if (configured < 2) return budget;
    if (configured > budget) {
        // A configured value above the budget is lowered to it, with a warning, instead of failing
        // the start.
        Log_PrintAll("Warning: ProxyServer MaxConnections %lld is above the %d connections the open files limit "
                     "allows; using %d",
                     configured, budget, budget);
        return budget;
    }
    return static_cast<int>(configured);
}

namespace {

// A key whose mistake stops the start: its value as a whole number within
// min..max (min >= 0), or fallback when absent; -1 (and the error logged)
// otherwise.
long long StrictNumber(const char* key, long long fallback, long long min, long long max) {
    CString text = ConfigValue("ProxyServer", key);
    if (!text.Length()) return fallback;
    long long value = IsNumeric(text) && text.Length() <= 18 ? strtoll(text.Ptr(), nullptr, 10) : -1;
    if (value >= min && value <= max) return value;
    Log_PrintAll("Error: ProxyServer %s \"%s\" is not a whole number from %lld to %lld", key, text.Ptr(), min, max);
    return -1;
}

}  // namespace

bool CProxyServer::ConfigureTickets() {
    long long lifetime = StrictNumber("TicketMaxLifetime", kTicketDefaultMaxLifetime, 1, kTicketMaxMaxLifetime);
    // Skew is read only when the lifetime is valid; the secret file's name is read either way.
    long long skew = lifetime < 0 ? -1 : StrictNumber("TicketSkew", kTicketDefaultSkew, 0, kTicketMaxSkew);
    CString file = ConfigValue("ProxyServer", "TicketSecretFile");
    if (lifetime < 0 || skew < 0) return false;
    m_TicketMaxLifetime = lifetime;
    m_TicketSkew = skew;
    // Without a secret file the core gets no ticket secrets; the lifetime and skew are still
    // stored.
    if (!file.Length()) return true;
    // The secrets are fully loaded before the core sees them, so a failed load never hands it a
    // partial set.
    std::shared_ptr<CTicketSecrets> pTickets(new CTicketSecrets(lifetime, skew));
    std::string why;
    if (!pTickets->Load(file.Ptr(), &why)) {
        Log_PrintAll("Error: ProxyServer TicketSecretFile %s %s", file.Ptr(), why.c_str());
        return false;
    }
    m_TicketFile = file.Ptr();
    Log_PrintAll("Proxy Server TicketSecretFile= %s Secrets= %d", file.Ptr(), pTickets->Secrets());
    m_Core.SetTickets(std::move(pTickets));
    return true;
}

bool CProxyServer::ReloadTickets() {
    // Reloading is possible only when Start found a secret file; without one it succeeds with
    // nothing to do.
    if (m_TicketFile.empty()) return true;
    std::shared_ptr<CTicketSecrets> pTickets(new CTicketSecrets(m_TicketMaxLifetime, m_TicketSkew));
    std::string why;
    if (!pTickets->Load(m_TicketFile.c_str(), &why)) {
        Log_PrintAll("Warning: ProxyServer TicketSecretFile %s %s; the secrets in use stay", m_TicketFile.c_str(),
                     why.c_str());
        return false;
    }
    // Reuses the lifetime and skew read at Start, so a reload changes only the secrets.
    m_Core.SetTickets(std::move(pTickets));
    Log_PrintAll("Reloaded TicketSecretFile");
    return true;
}

bool CProxyServer::ConfigureWebSocket() {
    // All four keys are read before any check, so each of their mistakes is logged in the same
    // start.
    long long enabled = StrictNumber("WebSocket", 0, 0, 1);
    long long maxMessage =
        StrictNumber("WSMaxMessage", kProxyWsDefaultMaxMessage, kProxyMinPacket, kProxyWsMaxMaxMessage);
    long long ping = StrictNumber("WSPingInterval", kProxyWsDefaultPingInterval, 0, kProxyWsMaxSeconds);
    long long handshake = StrictNumber("WSHandshakeTimeout", kProxyWsDefaultHandshakeTimeout, 1, kProxyWsMaxSeconds);
    if (enabled < 0 || maxMessage < 0 || ping < 0 || handshake < 0) return false;
    m_WsConfig.enabled = enabled == 1;
    m_WsConfig.maxMessage = maxMessage;
    m_WsConfig.pingIntervalMs = static_cast<int>(ping * 1000);
    m_WsConfig.handshakeTimeoutMs = static_cast<int>(handshake * 1000);
    CString path = ConfigValue("ProxyServer", "WSPath");
    if (path.Length()) {
        std::string text(path.Ptr());
        // Indexing text[0] is in bounds because the path is not empty here.
        if (text[0] != '/' || text.find_first_of(" \t?#") != std::string::npos) {
            Log_PrintAll("Error: ProxyServer WSPath \"%s\" is not a path (it starts with /, without blanks, ? or #)",
                         path.Ptr());
            return false;
        }
        m_WsConfig.path = text;
    }
    std::string origins = ConfigValue("ProxyServer", "WSOrigins").Ptr();
    m_WsConfig.origins.clear();
    for (size_t at = 0; at < origins.size();) {
        size_t start = origins.find_first_not_of(" \t", at);
        if (start == std::string::npos) break;
        size_t end = origins.find_first_of(" \t", start);
        std::string origin = origins.substr(start, end == std::string::npos ? std::string::npos : end - start);
        size_t scheme = origin.find("://");
        if (scheme == std::string::npos || scheme == 0 || scheme + 3 >= origin.size() ||
            origin.find('/', scheme + 3) != std::string::npos) {
            Log_PrintAll("Error: ProxyServer WSOrigins \"%s\" is not scheme://host[:port]", origin.c_str());
            return false;
        }
        m_WsConfig.origins.push_back(origin);
        // Resumes at the blank that ended this origin, or stops at the end of the text.
        at = end == std::string::npos ? origins.size() : end;
    }
    return true;
}

bool CProxyServer::Start() {
    OS_ASSERTMSG(!m_bStarted && !IsThreadPresent(), "Reason: %s", "relay started twice");
    // WebSocket and the PROXY protocol are configured only when standalone; ticket secrets are
    // configured in both modes.
    if (!m_pServer && !ConfigureWebSocket()) return false;
    if (!ConfigureTickets()) return false;
    if (!m_pServer && !ConfigProxyProtocol("ProxyServer", &m_ProxyFrom)) return false;
    int threads = GetThreads();
    int maxConnections = ConfiguredMaxConnections();
    // The shared state learns the shard count before any shard is built.
    m_Shared.SetShards(threads, m_Core.GetLimits().maxMemory);
    // With one shard its core's lock is the relay's mutex, as an embedding
    // host expects for FindClient; with several each shard has its own.
    for (int i = 0; i < threads; i++) {
        // The core and manager of each shard use the limits that the construction-time core holds.
        m_Shards.emplace_back(new CRelayShard(i, &m_Shared, &m_Stats, m_Core.GetLimits(), nullptr,
                                              threads == 1 ? m_hMutex : nullptr, this));
    }
    for (auto& pShard : m_Shards) {
        if (m_WsConfig.enabled) pShard->EnableWebSocket(&m_WsConfig);
        // Standalone managers set the dispatch event, which ends the thread's wait in ThreadEntry
        // early.
        if (!m_pServer) pShard->Manager().SetReportEvent(m_hDispatchEvent);
        pShard->Start(maxConnections, &m_Connections, kUnsentLimit);
    }
    // If no port opens, every shard is discarded, so the relay is left without shards as before
    // Start.
    if (!OpenPort()) {
        m_Shards.clear();
        return false;
    }
    if (m_WsConfig.enabled) {
        Log_PrintAll("Proxy Server WebSocket on Port= %d Path= %s%s", m_TCPPort, m_WsConfig.path.c_str(),
                     m_TLSPort ? Sprintf(" and TLS Port= %d", m_TLSPort).Ptr() : "");
    }
    Log_PrintAll("Proxy Server MaxConnections= %d", maxConnections);
    if (!m_ProxyFrom.Empty()) Log_PrintAll("Proxy Server PROXY protocol from %s", m_ProxyFrom.Text().c_str());
    if (threads > 1) Log_PrintAll("Proxy Server Threads= %d", threads);
    // Set only after the ports are open; Reconfigure asserts it, and Drain and the destructor
    // depend on it.
    m_bStarted = true;
    m_Stats.port.store(m_TCPPort, std::memory_order_relaxed);
    m_Stats.tlsPort.store(m_TLSPort, std::memory_order_relaxed);
    m_Stats.webSocket.store(m_WsConfig.enabled, std::memory_order_relaxed);
    m_Stats.maxConnections.store(maxConnections, std::memory_order_relaxed);
    m_Stats.maxMemory.store(m_Core.GetLimits().maxMemory, std::memory_order_relaxed);
    m_Stats.shards.store(threads, std::memory_order_relaxed);
    m_Stats.listening.store(true, std::memory_order_relaxed);
    // The thread starts last, once every shard is running and listening.
    StartThread(OS_THREAD_PRIORITY_NORMAL);
    return true;
}

int CProxyServer::HostAll(int port, const CString& address, CTLSContext* pTLS) {
    for (auto& pShard : m_Shards) {
        CTCPIPConnectionManager& manager = pShard->Manager();
        if (!m_ProxyFrom.Empty() && !manager.IsProxyProtocol()) manager.SetProxyProtocol(m_ProxyFrom);
        // Each shard's manager hosts the same port; 0 from any shard ends the loop and reports
        // failure.
        int used = pTLS ? manager.HostTLS(port, pTLS, address) : manager.Host(port, address);
        if (used == 0) return 0;
        // Port 0: the first shard's choice is everybody's.
        port = used;
    }
    return port;
}

bool CProxyServer::ConfigureTLS(int* pPort) {
    *pPort = -1;
    CString text = ConfigValue("ProxyServer", "TLSPort");
    CString cert = ConfigValue("ProxyServer", "TLSCert");
    CString key = ConfigValue("ProxyServer", "TLSKey");
    // Example: only TLSPort set gives set 1, which is refused.
    int set = (text.Length() ? 1 : 0) + (cert.Length() ? 1 : 0) + (key.Length() ? 1 : 0);
    if (set == 0) return true;
    if (set < 3) {
        Log_PrintAll("Error: ProxyServer TLSPort, TLSCert and TLSKey go together: set all three or none");
        return false;
    }
    int port = text.ToInteger();
    // More than five characters, or a value outside 0..65534, is refused.
    if (!IsNumeric(text) || text.Length() > 5 || port < 0 || port > kHighestPort) {
        Log_PrintAll("Error: ProxyServer TLSPort \"%s\" is not a port number", text.Ptr());
        return false;
    }
    CString error;
    // The certificate and key load before any port opens, so a bad pair stops the start.
    if (!m_TLSContext.LoadServer(cert, key, &error)) {
        Log_PrintAll("Error: ProxyServer TLS: %s", error.Ptr());
        return false;
    }
    *pPort = port;
    return true;
}

bool CProxyServer::OpenPort() {
    if (!m_pServer) {
        CString text = ConfigValue("ProxyServer", "Port");
        int port = text.ToInteger();
        // A typo must not silently put the relay on some other port.
        if (!IsNumeric(text) || port < 0 || port > 65535) {
            Log_PrintAll("Error: ProxyServer Port \"%s\" is not a port number", text.Ptr());
            Log_PrintAll("Error openning the port");
            return false;
        }
        // Before any port opens: a TLS mistake must not leave a plain relay
        // serving alone.
        int tlsPort = -1;
        if (!ConfigureTLS(&tlsPort)) return false;
        // All addresses of both families unless "Address" names one.
        CString address = ConfigValue("ProxyServer", "Address");
        // 65535 is a port number the listening socket does not take.
        m_TCPPort = port <= kHighestPort ? HostAll(port, address, nullptr) : 0;
        if (m_TCPPort == 0) {
            Log_PrintAll("Proxy Server Port= %d", port);
            Log_PrintAll("Error openning the port");
            return false;
        }
        // The port in use: the system's choice when the configuration says 0.
        Log_PrintAll("Proxy Server Port= %d", m_TCPPort);
        if (tlsPort < 0) return true;
        // TLS listens on the same address as plain TCP, on every shard.
        m_TLSPort = HostAll(tlsPort, address, &m_TLSContext);
        if (m_TLSPort == 0) {
            Log_PrintAll("Error: cannot listen for TLS on port %d", tlsPort);
            return false;
        }
        Log_PrintAll("Proxy Server TLS Port= %d", m_TLSPort);
        return true;
    }
    // Embedded: PortBase 27000 tries 27000, 27001 and so on for up to 1000 ports until one hosts;
    // ports outside 1..65534 are skipped.
    CString base = ConfigValue("Lobby", "PortBase");
    if (base.Length()) {
        int first = base.ToInteger();
        for (int i = 0; i < kEmbeddedPortTries && m_TCPPort == 0; i++) {
            if (first + i > 0 && first + i <= kHighestPort) m_TCPPort = HostAll(first + i, "", nullptr);
        }
    } else {
        // Without PortBase the system picks the port.
        m_TCPPort = HostAll(0, "", nullptr);
    }
    if (m_TCPPort == 0) {
        Log_PrintAll("Error openning the port");
        return false;
    }
    Log_PrintAll("Proxy Server Port= %d", m_TCPPort);
    return true;
}

CProxyServer::~CProxyServer() {
    // The relay's thread ends before any shard goes, so no Dispatch runs on a stopped manager.
    if (IsThreadPresent()) EndThread();
    if (m_bStarted) m_Stats.listening.store(false, std::memory_order_relaxed);
    // A shard still running must not wake one whose manager has stopped.
    m_Shared.StopWakes();
    // Every manager stops before any core goes: a shard's pass may still
    // hand packets to another's.
    for (auto& pShard : m_Shards) pShard->Stop();
    // No thread runs now: the moves in transit go with their clients.
    for (auto& pShard : m_Shards) pShard->DiscardMoves();
    m_Shards.clear();
    OS_EventDestroy(m_hDispatchEvent);
}

void CProxyServer::ThreadEntry(CSignal& signal) {
    while (!signal.CheckSignal()) {
        if (!m_pServer) {
            // One thread pumps every shard's manager in turn.
            for (auto& pShard : m_Shards) pShard->Manager().Dispatch();
            // A new connection ends the wait: it is announced, and its
            // first bytes read, at once.
            OS_EventWait(m_hDispatchEvent, kStandaloneDispatchMs);
        } else {
            // The host pumps; only wait, in slices so a stop is seen soon.
            for (int slept = 0; slept < kEmbeddedSleepMs && !signal.CheckSignal(); slept += 100) OS_Sleep(100);
        }
    }
}

bool CProxyServer::ReloadTLS() {
    // Without a TLS port there is nothing to reload, which counts as success.
    return m_TLSPort == 0 || m_TLSContext.ReloadAndLog();
}

void CProxyServer::DispatchNAT() {
    for (auto& pShard : m_Shards) pShard->Manager().Dispatch();
}

// Key calls go to the construction-time core even after Start.
void CProxyServer::SetKey(int uid, int key) { m_Core.SetKey(uid, key); }

void CProxyServer::SetKey(int uid, int key, int scope) { m_Core.SetKey(uid, key, scope); }

bool CProxyServer::DepositKeys(const ProxyKey_t* keys, size_t count) { return m_Core.DepositKeys(keys, count); }

bool CProxyServer::RemoveKey(int uid) { return m_Core.RemoveKey(uid); }

void CProxyServer::Drain() {
    // The exchange lets only the first call drain; a relay that never started cannot drain.
    if (!m_bStarted || m_bDrainRequested.exchange(true)) return;
    m_DrainTick.store(OS_GetTickCount());
    m_bDraining.store(true, std::memory_order_release);  // after the tick: CheckDrain reads both
    // Existing connections stay; only new ones are refused.
    for (auto& pShard : m_Shards) pShard->Manager().StopHosting();
    m_Stats.listening.store(false, std::memory_order_relaxed);
    m_Stats.draining.store(true, std::memory_order_relaxed);
    Log_PrintAll("CProxyServer: Draining: no new connections, %d clients logged in",
                 static_cast<int>(m_Stats.clientsLoggedIn.load(std::memory_order_relaxed)));
}

void CProxyServer::CheckDrain() {
    if (!m_bDraining.load(std::memory_order_acquire) || m_bDrained.load()) return;
    // m_bDrainOver makes the close of streams happen once, and the WebSocket wait below can then
    // take further ticks.
    if (!m_bDrainOver) {
        int64_t loggedIn = m_Stats.clientsLoggedIn.load(std::memory_order_relaxed);
        DWORD elapsed = OS_GetTickCount() - m_DrainTick.load();
        int timeoutMs = m_DrainTimeoutMs.load(std::memory_order_relaxed);
        if (loggedIn == 0) {
            Log_PrintAll("CProxyServer: Drained, no client logged in");
        } else if (timeoutMs > 0 && elapsed >= static_cast<DWORD>(timeoutMs)) {
            Log_PrintAll("CProxyServer: Drain timeout after %d s, %d clients still logged in", timeoutMs / 1000,
                         static_cast<int>(loggedIn));
        } else {
            return;
        }
        m_bDrainOver = true;
        m_DrainOverTick = OS_GetTickCount();
        // WebSocket clients still there hear that the relay goes away.
        if (m_WsConfig.enabled) {
            for (auto& pShard : m_Shards) pShard->Core().CloseStreams();
        }
    }
    // Their closes go out before the relay stops: until they have left,
    // for WS_CLOSE_WAIT_MS at most.
    int64_t webSockets = m_Stats.connectionsByTransport[RELAY_TRANSPORT_WS].load(std::memory_order_relaxed) +
                         m_Stats.connectionsByTransport[RELAY_TRANSPORT_WSS].load(std::memory_order_relaxed);
    // Once the open WebSocket connections have closed, or WS_CLOSE_WAIT_MS has passed since the
    // drain ended, the relay is marked drained and the waiter for termination is woken.
    if (webSockets > 0 && OS_GetTickCount() - m_DrainOverTick < WS_CLOSE_WAIT_MS) return;
    m_bDrained.store(true, std::memory_order_release);
    OS_WakeTermWaiter();
}

int CProxyServer::GetClientCount() {
    // Before Start no shard exists, so the construction-time core answers.
    if (m_Shards.empty()) return m_Core.GetClientCount();
    int count = 0;
    for (auto& pShard : m_Shards) count += pShard->Core().GetClientCount();
    return count;
}

CProxyCore& CProxyServer::FirstCore() { return m_Shards.empty() ? m_Core : m_Shards[0]->Core(); }

CNatClient* CProxyServer::FindClient(int uid) {
    // With one shard, that core's lock is the relay's mutex, so the core can search itself; with
    // several, the shared directory answers and the caller must hold the relay's mutex.
    if (m_Shards.size() <= 1) return FirstCore().FindClient(uid);
    OS_ASSERT_HELD(m_hMutex);
    RelayEntry_t entry;
    return m_Shared.Directory()->Lookup(uid, &entry) ? entry.pClient : nullptr;
}

int CProxyServer::ShardOf(int uid) {
    CCountedLock lock(m_Shared.ControlLock());
    // With one shard the answer is 0 when the client is there and -1 otherwise; the control lock
    // is held either way.
    if (m_Shards.size() <= 1) return FirstCore().FindClient(uid) ? 0 : -1;
    RelayEntry_t entry;
    return m_Shared.Directory()->Lookup(uid, &entry) ? entry.shard : -1;
}

std::vector<LockFigure_t> CProxyServer::LockCounts() const {
    std::vector<LockFigure_t> figures;
    m_Shared.LockFigures(&figures);
    return figures;
}

// at() throws on a shard index out of range.
void CProxyServer::StallShard(int shard, bool stalled) { m_Shards.at(static_cast<size_t>(shard))->Stall(stalled); }

void CProxyServer::HandlePacket(CNatClient* pClient, void* data, int length) {
    // Only a relay of one shard may take packets directly; several shards would need their own
    // routing.
    OS_ASSERTMSG(m_Shards.size() <= 1, "Reason: %s", "HandlePacket on a relay of several shards");
    FirstCore().HandlePacket(pClient, data, length);
}

int CProxyServer::DispatchPackets(CNatClient* pClient, void* data, int length) {
    OS_ASSERTMSG(m_Shards.size() <= 1, "Reason: %s", "DispatchPackets on a relay of several shards");
    return FirstCore().DispatchPackets(pClient, data, length);
}

void CProxyServer::ShardTicked(int shard) {
    // Only shard 0's tick gathers the totals, so they are summed once per tick and not once per
    // shard.
    if (shard != 0) return;
    uint64_t failures = 0;
    for (auto& pShard : m_Shards) failures += pShard->Manager().GetTLSFailures();
    m_Stats.tlsHandshakeFailures.store(failures, std::memory_order_relaxed);
    for (int cause = 0; cause < PROXY_REFUSED_KINDS; cause++) {
        uint64_t refused = 0;
        for (auto& pShard : m_Shards) refused += pShard->Manager().GetProxyRefused(cause);
        m_Stats.proxyRefused[cause].store(refused, std::memory_order_relaxed);
    }
    for (size_t i = 0; i < m_Shards.size(); i++) {
        int64_t held = m_Shared.ShardConnections(static_cast<int>(i)).load(std::memory_order_relaxed);
        m_Stats.shardConnections[i].store(held, std::memory_order_relaxed);
    }
    m_Stats.crossShardPackets.store(m_Shared.CrossShardPackets(), std::memory_order_relaxed);
    m_Stats.shardWakeups.store(m_Shared.Wakeups(), std::memory_order_relaxed);
    // The drain check runs on shard 0's tick, so it needs no timer of its own.
    CheckDrain();
}
