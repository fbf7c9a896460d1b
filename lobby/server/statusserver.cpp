/*
 * Runs the status HTTP or HTTPS server on its own thread and answers /metrics, /status.json, / and
 * /healthz from the RelayStats_t it shares with the relay. Start reads the Status config section,
 * checks the port, token and TLS pair, sets up the web server and starts the thread. ThreadEntry
 * then copies PROXY refusal counts, takes a history sample when due, and dispatches requests until
 * signalled; Stop ends the thread before shutting the web server down. WebRawRequest sees each
 * request first and answers control requests, wrong methods and a failing /healthz itself, while
 * WebRequest renders the bodies from Collect's flat figure list.
 */
#include "lobby/server/statusserver.h"

#include <dirent.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/src/cbase.h"
#include "common/src/datatypes/mutex.h"
#include "common/src/osutils.h"
#include "lobby/server/configkeys.h"
#include "lobby/server/keytext.h"
#include "lobby/server/statusjson.h"
#include "lobby/server/statuspage.h"
#include "lobby/server/version.h"

// The address bound when Status Address is empty.
const char* const kStatusDefaultAddress = "127.0.0.1";

namespace {

// Put before every metric name written by RenderMetrics.
const char* const kPrefix = "natbridge_";
// The Prometheus text exposition format.
const char* const kMetricsType = "text/plain; version=0.0.4";
// The charset matches the page's meta tag, under which EscapeHtml passes bytes from 0x80 up
// unchanged.
const char* const kPageType = "text/html; charset=iso-8859-1";
const char* const kJsonType = "application/json";
// Host takes 0..65534.
const int kHighestPort = 65534;

// Each label array is indexed like its counter array in RelayStats_t, because Collect pairs them
// by index; reordering one without the other would mislabel counts.
const char* const kDropCauses[RELAY_DROP_CAUSES] = {"unknown_destination", "not_logged_in", "other_scope"};
const char* const kCondemnCauses[RELAY_CONDEMN_CAUSES] = {"bad_header_size",     "buffer_overflow",
                                                          "send_queue_overflow", "login_timeout",
                                                          "packet_timeout",      "memory_budget",
                                                          "no_progress",         "auth_failures",
                                                          "idle_timeout",        "ws_protocol",
                                                          "ws_packet_boundary"};
const char* const kTransports[RELAY_TRANSPORTS] = {"tcp", "tls", "ws", "wss"};
const char* const kWsHandshakes[RELAY_WS_HANDSHAKE_RESULTS] = {"ok",         "bad_request", "bad_version",
                                                               "bad_origin", "bad_path",    "timeout"};
// "1000" to "1014", "other", "none": the close code label's values.
const char* WsCloseName(int slot) {
    // Built once: kRelayWsCloseCodes names counting up from kRelayWsCloseFirst, then "other" and
    // "none". slot must lie in 0 to kRelayWsCloseCodes + 1, and the strings live on, so the
    // returned pointers stay valid.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (int i = 0; i < kRelayWsCloseCodes; i++) all.push_back(std::to_string(kRelayWsCloseFirst + i));
        all.push_back("other");
        all.push_back("none");
        return all;
    }();
    return names[static_cast<size_t>(slot)].c_str();
}
const char* const kRefusalCauses[RELAY_REFUSED_CAUSES] = {"registration_closed", "bad_key", "malformed",
                                                          "expired_ticket", "bad_ticket"};
const char* const kPauseCauses[RELAY_PAUSE_CAUSES] = {"rate", "memory", "shard", "total_rate"};

// "0" to "255": the shard label's values, made once.
const char* ShardName(int shard) {
    // Built once for 0 to kMaxShards - 1, so the pointers Collect stores in figures stay valid
    // after it returns. shard must be in that range.
    static const std::vector<std::string> names = [] {
        std::vector<std::string> all;
        for (int i = 0; i < RelayStats_t::kMaxShards; i++) all.push_back(std::to_string(i));
        return all;
    }();
    return names[static_cast<size_t>(shard)].c_str();
}
const char* const kKeyRefusals[RELAY_KEY_REFUSALS] = {"unauthorized", "malformed", "full", "too_large"};


// Copies the text into the CBuffer that m_WebServer.Send takes.
CBuffer ToBuffer(const std::string& text) {
    CBuffer buf;
    buf.WriteData(text.data(), static_cast<int>(text.size()));
    return buf;
}

// "/a?b" is "/a".
CString PathOf(const CString& uri) {
    // Drops the query so that /healthz is recognised with or without one.
    int at = uri.Find("?", 0);
    return at < 0 ? uri : uri.Left(at);
}

std::string Number(int64_t value) {
    char text[32];
    snprintf(text, sizeof text, "%" PRId64, value);
    return text;
}

}  // namespace

// m_LastTick starts at construction, so uptime counts from here. The token lock created here is
// destroyed in the destructor.
CStatusServer::CStatusServer(RelayStats_t& stats, IRelayControl* pControl)
    : m_Stats(stats),
      m_pControl(pControl),
      m_hTokenLock(OS_MutexCreate(MT_BINARY)),
      m_Port(0),
      m_bRunning(false),
      m_LastTick(OS_GetTickCount()),
      m_UptimeMs(0) {}

// A running server is stopped first, so its thread no longer uses the members being destroyed.
CStatusServer::~CStatusServer() {
    if (m_bRunning) Stop();
    OS_MutexDestroy(m_hTokenLock);
}

// Without a control interface the token is stored empty, so KeyToken reports none, and Start logs
// the mode without keys and drain.
void CStatusServer::SetKeyToken(const std::string& token) {
    CScopedLock lock(m_hTokenLock);
    m_KeyToken = m_pControl ? token : std::string();
}

// The token is copied out under the lock, so callers never hold a reference to the guarded string.
std::string CStatusServer::KeyToken() const {
    CScopedLock lock(m_hTokenLock);
    return m_KeyToken;
}

// Any Port value other than empty or "0" counts as configured, even one that is not a number;
// Start rejects those later.
bool CStatusServer::IsConfigured() {
    CString port = ConfigValue("Status", "Port");
    return port.Length() > 0 && port != CString("0");
}

int CStatusServer::ConfiguredMaxConnections() {
    CString text = ConfigValue("Status", "MaxConnections");
    // Only a digit string of at most nine characters is taken, and nine digits always fit an int.
    // It must be above 1; anything else, including 0 and 1, gives kStatusMaxConnections.
    if (IsNumeric(text) && text.Length() <= 9 && text.ToInteger() > 1) return text.ToInteger();
    return kStatusMaxConnections;
}

bool CStatusServer::Start() {
    m_MaxConnections = ConfiguredMaxConnections();
    // HeaderTimeout is in seconds, at most six digits; 999999 * 1000 still fits an int. A value
    // that fails these tests leaves m_HeaderTimeoutMs as it was.
    CString timeout = ConfigValue("Status", "HeaderTimeout");
    // An absent key keeps the default: "" would read as 0, which turns the bound off.
    if (timeout.Length() > 0 && IsNumeric(timeout) && timeout.Length() <= 6)
        m_HeaderTimeoutMs = timeout.ToInteger() * 1000;
    CString text = ConfigValue("Status", "Port");
    CString address = ConfigValue("Status", "Address");
    if (address.Length() == 0) address = kStatusDefaultAddress;
    // The port is checked before anything listens: IsNumeric rejects what ToInteger would misread,
    // and the range is 1 to 65534.
    int port = text.ToInteger();
    // A typo must not put the status pages on some other port.
    if (!IsNumeric(text) || port < 1 || port > kHighestPort) {
        Log_PrintAll("Error: Status Port \"%s\" is not a port number", text.Ptr());
        return false;
    }
    // Leading and trailing blanks are the file's layout, not the token's.
    CString token = ConfigValue("Status", "KeyToken");
    // An empty token is allowed and turns keys and drain off; a set token must be at least
    // kStatusMinKeyToken characters.
    if (token.Length() > 0 && token.Length() < kStatusMinKeyToken) {
        Log_PrintAll("Error: Status KeyToken has %d characters, at least %d are needed", token.Length(),
                     kStatusMinKeyToken);
        return false;
    }
    CString cert = ConfigValue("Status", "TLSCert");
    CString key = ConfigValue("Status", "TLSKey");
    // Half a certificate must not leave the token in clear text.
    if ((cert.Length() > 0) != (key.Length() > 0)) {
        Log_PrintAll("Error: Status %s is set without %s", cert.Length() > 0 ? "TLSCert" : "TLSKey",
                     cert.Length() > 0 ? "TLSKey" : "TLSCert");
        return false;
    }
    // Reads the PROXY protocol sources into m_ProxyFrom; a bad setting stops Start, which has
    // logged nothing as listening.
    if (!ConfigProxyProtocol("Status", &m_ProxyFrom)) return false;
    return Start(port, address, token.Ptr(), cert, key);
}

bool CStatusServer::Start(int port, const CString& address, const std::string& keyToken, const CString& certFile,
                          const CString& keyFile) {
    // The TLS files are loaded first, so a bad certificate fails before any port is opened. All
    // limits are set before Init, which starts listening.
    OS_ASSERTMSG(!m_bRunning && !IsThreadPresent(), "Reason: %s", "status server started twice");
    // The web server logs why the files cannot be loaded.
    if (certFile.Length() > 0 && !m_WebServer.SetTLS(certFile, keyFile)) return false;
    m_WebServer.SetMaxConnections(m_MaxConnections);
    m_WebServer.SetMaxConnectionsPerAddress(kStatusMaxPerAddress);
    m_WebServer.SetHeaderTimeout(m_HeaderTimeoutMs);
    if (!m_ProxyFrom.Empty()) m_WebServer.SetProxyProtocol(m_ProxyFrom);
    // A key batch is the largest body a request here carries.
    m_WebServer.SetMaxBodySize(kKeyBatchMaxBytes);
    // Init returns the port it listens on, and 0 when it could not listen; m_Port keeps that for
    // the page and the log.
    m_Port = m_WebServer.Init(this, port, "", address);
    if (m_Port == 0) {
        Log_PrintAll("Error: Status server cannot listen on %s port %d", address.Ptr(), port);
        return false;
    }
    // The token is stored only after a successful listen.
    SetKeyToken(keyToken);
    // Indexed [HTTPS][token set]. HTTPS with a token logs " (HTTPS; keys and drain on)", and plain
    // HTTP without one logs nothing extra.
    const char* const kModes[2][2] = {{"", " (keys and drain on)"}, {" (HTTPS)", " (HTTPS; keys and drain on)"}};
    Log_PrintAll("Status Server Port= %d Address= %s%s", m_Port, address.Ptr(),
                 kModes[m_WebServer.IsTLS() ? 1 : 0][KeyToken().empty() ? 0 : 1]);
    if (!m_ProxyFrom.Empty()) Log_PrintAll("Status Server PROXY protocol from %s", m_ProxyFrom.Text().c_str());
    // m_bRunning is set before the thread starts, and the destructor and Stop rely on it.
    m_bRunning = true;
    StartThread(OS_THREAD_PRIORITY_NORMAL);
    return true;
}

// Gives true when there is nothing to reload, because the server is not running or speaks plain
// HTTP; otherwise the web server's result.
bool CStatusServer::ReloadTLS() { return !m_bRunning || !m_WebServer.IsTLS() || m_WebServer.ReloadTLS(); }

// The thread ends before Shutdown, so Dispatch is no longer running while the web server is torn
// down. m_Port returns to 0 afterwards, as if never started.
void CStatusServer::Stop() {
    OS_ASSERTMSG(m_bRunning, "Reason: %s", "status server stopped without a successful start");
    EndThread();
    m_WebServer.Shutdown();
    m_bRunning = false;
    m_Port = 0;
}

void CStatusServer::ThreadEntry(CSignal& signal) {
    // Each pass copies the counts, samples if due, and then waits in Dispatch for at most
    // kStatusWaitMs. That wait bounds how late a stop signal or a due sample is noticed.
    while (!signal.CheckSignal()) {
        // The web server keeps its own PROXY refusal counts; copying them into statusProxyRefused
        // lets Collect add them to the relay's.
        for (int cause = 0; cause < PROXY_REFUSED_KINDS; cause++) {
            m_Stats.statusProxyRefused[cause].store(m_WebServer.GetProxyRefused(cause), std::memory_order_relaxed);
        }
        SampleIfDue();
        m_WebServer.Dispatch(kStatusWaitMs);
    }
}

// The tick count is an unsigned int. Unsigned subtraction gives the right step across a wrap of
// the counter, provided the calls come less than one wrap apart, and the 64-bit total keeps
// growing.
uint64_t CStatusServer::UptimeMs() {
    unsigned int now = OS_GetTickCount();
    m_UptimeMs += now - m_LastTick;
    m_LastTick = now;
    return m_UptimeMs;
}

void CStatusServer::SampleIfDue() {
    uint64_t ms = UptimeMs();
    // Uses the same uptime clock as RenderPage, so the samples' times and the page's now are
    // comparable.
    if (m_History.Due(ms)) m_History.Add(CStatusHistory::Take(m_Stats, ms));
}

std::vector<StatusFigure_t> CStatusServer::Collect(const RelayStats_t& s, const ProcessFigures_t& p) {
    // Figures of one family must stay adjacent, because RenderMetrics writes HELP and TYPE only
    // when the name changes. The fields are name, help, type, cause and value, plus a label name
    // where given; the others leave it to StatusFigure_t.
    std::vector<StatusFigure_t> f = {
        {"connections_open", "Client connections open now.", "gauge", nullptr, RelayLoad(s.connectionsOpen)},
        {"clients_logged_in", "Clients registered or authenticated now.", "gauge", nullptr,
         RelayLoad(s.clientsLoggedIn)},
        {"buffered_bytes", "Bytes of buffered input plus queued output over all connections.", "gauge", nullptr,
         RelayLoad(s.bufferedBytes)},
        {"connections_paused",
         "Connections whose input the relay holds back now (rate, memory or a full queue to another shard).", "gauge",
         nullptr, RelayLoad(s.connectionsPaused)},
        {"registrations_total", "Registrations that handed out a user id.", "counter", nullptr,
         RelayLoad(s.registrations)},
        {"authentications_total", "Authentications with a deposited key.", "counter", nullptr,
         RelayLoad(s.authentications)},
        {"authentication_failures_total", "Authentications refused.", "counter", nullptr,
         RelayLoad(s.authenticationFailures)},
        {"packets_relayed_total", "Data packets forwarded to their addressee.", "counter", nullptr,
         RelayLoad(s.packetsRelayed)},
        {"bytes_relayed_total", "Bytes of data packets forwarded, headers included.", "counter", nullptr,
         RelayLoad(s.bytesRelayed)},
        {"echoes_total", "Packets echoed back to their sender.", "counter", nullptr, RelayLoad(s.echoes)},
    };
    for (int i = 0; i < RELAY_DROP_CAUSES; i++)
        f.push_back({"packets_dropped_total", "Packets dropped, by cause.", "counter", kDropCauses[i],
                     RelayLoad(s.dropped[i])});
    for (int i = 0; i < RELAY_CONDEMN_CAUSES; i++)
        f.push_back({"connections_condemned_total", "Connections closed by the relay, by cause.", "counter",
                     kCondemnCauses[i], RelayLoad(s.condemned[i])});
    f.push_back({"connections_refused_total", "Connections refused at once, by cause.", "counter", "per_address",
                 RelayLoad(s.refusedPerAddress)});
    for (int i = 0; i < RELAY_REFUSED_CAUSES; i++)
        f.push_back({"logins_refused_total", "Registrations and authentications refused, by cause.", "counter",
                     kRefusalCauses[i], RelayLoad(s.loginsRefused[i])});
    for (int i = 0; i < RELAY_PAUSE_CAUSES; i++)
        f.push_back({"pauses_total", "Times a connection's input was held back, by cause.", "counter",
                     kPauseCauses[i], RelayLoad(s.pauses[i])});
    // Booleans are exported as 0 or 1.
    f.push_back({"total_rate_limited", "1 while MaxTotalRate holds clients to their fair share, else 0.", "gauge",
                 nullptr, s.totalRateLimited.load(std::memory_order_relaxed) ? 1 : 0});
    // One figure per PROXY refusal kind, adding the relay's count and the status server's count
    // copied in by ThreadEntry.
    for (int i = 0; i < PROXY_REFUSED_KINDS; i++)
        f.push_back({"proxy_protocol_refused_total",
                     "Connections to the relay's or the status server's ports closed for their PROXY header, by cause.",
                     "counter", ProxyRefusal_Name(i),
                     RelayLoad(s.proxyRefused[i]) + RelayLoad(s.statusProxyRefused[i])});
    f.push_back({"tls_handshake_failures_total", "TLS handshakes on the relay's TLS port that failed or timed out.",
                 "counter", nullptr, RelayLoad(s.tlsHandshakeFailures)});
    // Only the shards in use are exported, capped at kMaxShards so ShardName stays in range.
    int shards = s.shards.load(std::memory_order_relaxed);
    for (int i = 0; i < shards && i < RelayStats_t::kMaxShards; i++)
        f.push_back({"shard_connections", "Client connections each shard (socket thread) holds now.", "gauge",
                     ShardName(i), RelayLoad(s.shardConnections[i]), "shard"});
    f.push_back({"cross_shard_packets_total", "Packets handed from one shard to another.", "counter", nullptr,
                 RelayLoad(s.crossShardPackets)});
    f.push_back({"shard_wakeups_total", "Times a sleeping shard was woken for packets or room from another.",
                 "counter", nullptr, RelayLoad(s.shardWakeups)});
    f.push_back({"migrations_total", "Clients moved at login to their match's shard.", "counter", nullptr,
                 RelayLoad(s.migrations)});
    for (int i = 0; i < RELAY_TRANSPORTS; i++)
        f.push_back({"connections_by_transport", "Client connections open now, by how they reach the relay.",
                     "gauge", kTransports[i], RelayLoad(s.connectionsByTransport[i]), "transport"});
    for (int i = 0; i < RELAY_WS_HANDSHAKE_RESULTS; i++)
        f.push_back({"ws_handshakes_total", "WebSocket opening handshakes, by result.", "counter", kWsHandshakes[i],
                     RelayLoad(s.wsHandshakes[i]), "result"});
    for (int i = 0; i < RELAY_WS_CLOSE_SLOTS; i++)
        f.push_back({"ws_closes_total",
                     "WebSocket connections ended, by the code of the first close frame either side sent.",
                     "counter", WsCloseName(i), RelayLoad(s.wsCloses[i]), "code"});
    f.push_back({"keys", "Deposited keys held now.", "gauge", nullptr, RelayLoad(s.keys)});
    f.push_back({"key_deposits_total", "Keys deposited (each key of a batch counts).", "counter", nullptr,
                 RelayLoad(s.keyDeposits)});
    for (int i = 0; i < RELAY_KEY_REFUSALS; i++)
        f.push_back({"key_requests_refused_total", "Key and drain requests refused, by cause.", "counter",
                     kKeyRefusals[i], RelayLoad(s.keyRequestsRefused[i])});
    f.push_back({"draining", "1 while the relay drains: no new connections, stopping once its clients left.",
                 "gauge", nullptr, s.draining.load(std::memory_order_relaxed) ? 1 : 0});
    f.push_back({"capacity_connections", "Client connections the relay takes at once (MaxConnections).", "gauge",
                 nullptr, RelayLoad(s.maxConnections)});
    // The version travels in the label, and the value is fixed at 1.
    f.push_back({"info", "The running release, in the label; always 1.", "gauge", NB_VERSION_TEXT, 1, "version"});
    // Process figures the platform cannot read may come back negative; RenderMetrics then skips
    // them, and the page shows "unknown".
    f.push_back({"uptime_seconds", "Seconds since the daemon started.", "gauge", nullptr, p.uptimeSeconds});
    f.push_back({"resident_memory_bytes", "Resident memory of the process.", "gauge", nullptr, p.residentBytes});
    f.push_back({"open_fds", "Open file descriptors of the process.", "gauge", nullptr, p.openFds});
    return f;
}

// Names are compared by content. A family whose figures were split apart in the list would get its
// HELP and TYPE lines twice.
std::string CStatusServer::RenderMetrics(const std::vector<StatusFigure_t>& figures) {
    std::string out;
    out.reserve(4096);
    const char* family = nullptr;
    for (const StatusFigure_t& f : figures) {
        // A figure the process could not read is left out rather than shown as -1.
        if (f.value < 0) continue;
        // A skipped negative figure does not reset the family, so the next figure of the same name
        // continues under the same HELP.
        if (!family || strcmp(family, f.name) != 0) {
            family = f.name;
            out += std::string("# HELP ") + kPrefix + f.name + " " + f.help + "\n";
            out += std::string("# TYPE ") + kPrefix + f.name + " " + f.type + "\n";
        }
        out += std::string(kPrefix) + f.name;
        // A labelled figure is written as name{label="cause"} value, and an unlabelled one as name
        // value.
        if (f.cause) out += std::string("{") + f.label + "=\"" + f.cause + "\"}";
        out += " " + Number(f.value) + "\n";
    }
    return out;
}

std::string CStatusServer::RenderPage() {
    // One uptime reading serves the facts, the process figures and the sample, so the charts' now
    // and the uptime tile agree.
    uint64_t ms = UptimeMs();
    StatusPageFacts_t facts;
    facts.uptimeMs = ms;
    facts.listening = m_Stats.listening.load(std::memory_order_relaxed);
    facts.draining = m_Stats.draining.load(std::memory_order_relaxed);
    facts.relayPort = m_Stats.port.load(std::memory_order_relaxed);
    facts.tlsPort = m_Stats.tlsPort.load(std::memory_order_relaxed);
    facts.statusPort = m_Port;
    facts.statusTLS = m_WebServer.IsTLS();
    facts.maxConnections = m_Stats.maxConnections.load(std::memory_order_relaxed);
    facts.maxMemory = m_Stats.maxMemory.load(std::memory_order_relaxed);
    return CStatusPage::Render(Collect(m_Stats, ReadProcess(static_cast<int64_t>(ms / 1000))), m_History,
                               CStatusHistory::Take(m_Stats, ms), facts);
}

ProcessFigures_t CStatusServer::ReadProcess(int64_t uptimeSeconds) {
    return ProcessFigures_t{uptimeSeconds, OS_GetResidentBytes(), OS_GetOpenFileCount()};
}

int CStatusServer::WebRequest(const CString& uri, const CAssocArray<CString, CString>&,
                              const CAssocArray<CString, CString>&) {
    // The uri is compared whole here, while WebRawRequest cuts the query off before its /healthz
    // tests.
    if (uri == CString("/metrics")) {
        m_WebServer.SetHeader(kMetricsType);
        m_WebServer.Send(ToBuffer(RenderMetrics(Collect(m_Stats, ReadProcess(UptimeSeconds())))));
        return WEB_CONTENT;
    }
    if (uri == CString("/status.json")) {
        m_WebServer.SetHeader(kJsonType);
        m_WebServer.Send(ToBuffer(CStatusJson::Render(m_Stats, UptimeSeconds())));
        return WEB_CONTENT;
    }
    if (uri == CString("/")) {
        m_WebServer.SetHeader(kPageType);
        m_WebServer.AddHeader("Content-Security-Policy", CStatusPage::Policy().c_str());
        m_WebServer.Send(ToBuffer(RenderPage()));
        return WEB_CONTENT;
    }
    if (uri == CString("/healthz")) {
        // Not listening is answered before we get here.
        m_WebServer.SetHeader("text/plain");
        m_WebServer.Send(ToBuffer("OK"));
        return WEB_CONTENT;
    }
    return WEB_NOT_FOUND;
}

bool CStatusServer::WebRawRequest(HConnection hConnection, HttpVersion_t, const CString& method, const CString& uri,
                                  const HttpHeader_t& header, const CBuffer& body) {
    // Returns true when the request has been answered here; false lets it go on.
    bool head = method == CString("HEAD");
    // Control requests are tried before the method check, since they may use methods other than
    // GET and HEAD; anything else gets 405 with an Allow header.
    if (ControlRequest(hConnection, method, uri, header, body)) return true;
    if (!head && method != CString("GET")) {
        SendPlain(hConnection, 405, "Method Not Allowed", "Allow: GET, HEAD\r\n", "Method Not Allowed\n", false);
        return true;
    }
    // Draining is tested before listening, so a relay that is both draining and not listening
    // answers "draining".
    if (PathOf(uri) == CString("/healthz") && m_Stats.draining.load(std::memory_order_relaxed)) {
        SendPlain(hConnection, 503, "Service Unavailable", "", "draining\n", head);
        return true;
    }
    if (PathOf(uri) == CString("/healthz") && !m_Stats.listening.load(std::memory_order_relaxed)) {
        SendPlain(hConnection, 503, "Service Unavailable", "", "relay not listening\n", head);
        return true;
    }
    return false;
}

void CStatusServer::SendPlain(HConnection hConnection, int code, const char* phrase, const char* extraHeader,
                              const std::string& body, bool head) {
    // Writes a complete HTTP/1.1 response straight to the connection, bypassing the web server's
    // SetHeader and Send path.
    CString date = EncodeHttpTime(static_cast<int>(OS_GetTime()));
    // 204 carries neither a body nor its length.
    std::string framing = code == 204 ? std::string()
                                      : "Content-Type: text/plain\r\nContent-Length: " +
                                            Number(static_cast<int64_t>(body.size())) + "\r\n";
    std::string text = "HTTP/1.1 " + Number(code) + " " + phrase + "\r\nDate: " + date.Ptr() +
                       "\r\nServer: Quenmark Http Server\r\n" + extraHeader + framing + "\r\n" +
                       (head || code == 204 ? std::string() : body);
    m_WebServer.GetConnectionManager()->SendData(hConnection, text.data(), static_cast<int>(text.size()));
}
