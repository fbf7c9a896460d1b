// CStatusServer: the relay's figures over HTTP for operators. "/metrics" in
// the Prometheus text format (0.0.4), "/" as a self-refreshing HTML page,
// "/healthz" answering "OK" while the relay listens, "/status.json" with
// the load and capacity an allocator compares relays by (statusjson.h). GET and HEAD only, but
// with a "KeyToken" a lobby holding it may also deposit and remove keys
// ("PUT /keys/<uid>", "DELETE /keys/<uid>", "POST /keys" for a batch) and
// drain the relay ("POST /drain"), each request carrying
// "Authorization: Bearer <KeyToken>". The port speaks plain HTTP, where the
// token crosses in clear text, so it belongs on a private address; or, with
// "TLSCert" and "TLSKey" set, HTTPS alone.
//
// Owns its web server (a member, and through it a connection manager of its
// own), whose application it is, and a thread that pumps it, so a slow
// scrape never delays relaying; borrows the relay's RelayStats_t, which it
// reads (each figure a relaxed load) and where it counts the key requests
// it refuses, and the relay's control. Start, Stop and the destructor run
// on the owning (main) thread; every request is handled on the status
// thread, inside the web server's Dispatch.
#ifndef NB_LOBBY_SERVER_STATUSSERVER_H
#define NB_LOBBY_SERVER_STATUSSERVER_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/src/datatypes/ithreadable.h"
#include "common/src/datatypes/string.h"
#include "common/src/network/webserver.h"
#include "lobby/server/relaycontrol.h"
#include "lobby/server/relaystats.h"
#include "lobby/server/statushistory.h"

// What the process itself reports at scrape time; -1 when it cannot be read.
struct ProcessFigures_t {
    int64_t uptimeSeconds;
    int64_t residentBytes;
    int64_t openFds;
};

// One sample of the pages: a family name (without the "natbridge_" prefix),
// its help text and type, an optional label and the value.
struct StatusFigure_t {
    const char* name;
    const char* help;
    const char* type;   // "counter" or "gauge"
    const char* cause;  // the value of the label, or null
    int64_t value;
    const char* label = "cause";  // the label's name
};

// The default of "Status"/"Address": only this machine may ask.
extern const char* const kStatusDefaultAddress;
// Seconds between reloads of the HTML page.
const int kStatusRefreshSeconds = 5;
// The status thread's longest wait for a connection event (it also keeps
// the uptime clock from wrapping).
const int kStatusWaitMs = 100;
// The shortest "KeyToken" taken.
const int kStatusMinKeyToken = 16;
// Connections the status server takes at once ("MaxConnections" of
// "Status"), and from one peer address: a scraper, a browser and a lobby
// need few, and the relay's own connections are counted apart.
const int kStatusMaxConnections = 64;
const int kStatusMaxPerAddress = 16;

class CStatusServer : private IWebServerCallback, public IThreadable {
public:
    // pControl null: no key or drain requests whatever the token says.
    explicit CStatusServer(RelayStats_t& stats, IRelayControl* pControl = nullptr);
    // Stops the server if Start succeeded and Stop was not called.
    virtual ~CStatusServer();

    // True when g_INI has a section "Status" with a "Port" other than empty
    // or 0: the daemon then runs a status server, otherwise none at all.
    static bool IsConfigured();
    // Opens "Port" on "Address" of "Status" in g_INI and starts the status
    // thread, taking key requests when "KeyToken" is set, speaking HTTPS
    // when "TLSCert" and "TLSKey" (PEM files, relative to the working
    // directory) are. False, with the reason logged in one line and nothing
    // left running, when "Port" is not a port number or cannot be opened
    // there, the token is shorter than kStatusMinKeyToken, one of the TLS
    // keys is set without the other, or their files cannot be loaded. Once.
    bool Start();
    // The same on a port, address, token and certificate given directly
    // (port 0: the system chooses; an empty token: no key requests; empty
    // files: plain HTTP). Logs the address and port in use.
    bool Start(int port, const CString& address, const std::string& keyToken = "", const CString& certFile = "",
               const CString& keyFile = "");
    // Reads the certificate and key files again (SIGHUP): new connections
    // get the new certificate; on failure the old one stays (one line
    // logged either way). True when they were reloaded, or when there is
    // nothing to reload (plain HTTP, not running). The owning thread, like
    // Start and Stop: from the daemon's wait loop, never inside a signal
    // handler.
    bool ReloadTLS();
    bool IsTLS() const { return m_WebServer.IsTLS(); }
    // A reload: requests from now on need this token ("" turns key and
    // drain requests off; without a relay control they stay off), taken as
    // given: the configuration's readers check its length. Any thread; the
    // status thread reads it under m_hTokenLock.
    void SetKeyToken(const std::string& token);
    // Joins the status thread and closes every connection. Before the
    // relay goes: the thread reads the relay's figures.
    void Stop();
    // The port in use once Start succeeded, else 0.
    int GetPort() const { return m_Port; }
    // The connections it may hold ("MaxConnections" once Start() read it).
    int GetMaxConnections() const { return m_MaxConnections; }
    // "MaxConnections" of "Status" when it is a number above 1, else the
    // default.
    static int ConfiguredMaxConnections();

    // The figures of both pages, in page order.
    static std::vector<StatusFigure_t> Collect(const RelayStats_t& stats, const ProcessFigures_t& process);
    static std::string RenderMetrics(const std::vector<StatusFigure_t>& figures);
    // Resident memory and open descriptors of this process, from /proc.
    static ProcessFigures_t ReadProcess(int64_t uptimeSeconds);

    virtual void ThreadEntry(CSignal& signal) override;

private:
    // The web server's application; status thread, inside m_WebServer's
    // Dispatch.
    virtual int WebRequest(const CString& uri, const CAssocArray<CString, CString>& get,
                           const CAssocArray<CString, CString>& post) override;
    // Answers the key and drain requests, refuses other methods (405) and
    // answers /healthz with 503 while the relay does not listen, which the
    // web server's results cannot express; everything else (false) goes the
    // web server's way.
    virtual bool WebRawRequest(HConnection hConnection, HttpVersion_t version, const CString& method,
                               const CString& uri, const HttpHeader_t& header, const CBuffer& body) override;
    // A complete response with a body of our own, written straight to the
    // connection (bodyless for HEAD).
    void SendPlain(HConnection hConnection, int code, const char* phrase, const char* extraHeader,
                   const std::string& body, bool head);
    // A body over the bound is counted as a refused key request (the web
    // server then answers it).
    virtual void WebParseError(HConnection hConnection) override;
    // Under "/keys" or "/drain" with a token set: true when uri names such
    // a request, which is then answered.
    bool ControlRequest(HConnection hConnection, const CString& method, const CString& uri,
                        const HttpHeader_t& header, const CBuffer& body);
    // The header names the token (constant time in the token's length).
    bool Authorized(const HttpHeader_t& header, const std::string& token) const;
    // The token in force now (a copy: a reload may change it).
    std::string KeyToken() const;
    void Refuse(HConnection hConnection, RelayKeyRefusal_t cause, int code, const char* phrase,
                const char* extraHeader, const std::string& body);
    // Milliseconds since construction, kept in 64 bits across the 32-bit
    // tick counter's wrap. Status thread (or the owner before the thread
    // runs).
    uint64_t UptimeMs();
    int64_t UptimeSeconds() { return static_cast<int64_t>(UptimeMs() / 1000); }
    // Takes a sample for the page's charts when one is due. Status thread.
    void SampleIfDue();
    // The "/" page of this moment.
    std::string RenderPage();

    CWebServer m_WebServer;       // owned; its requests come back to this object
    RelayStats_t& m_Stats;        // not owned; the relay's
    CAddressRanges m_ProxyFrom;   // "ProxyProtocolFrom" when "ProxyProtocol" is on; empty: off
    IRelayControl* m_pControl;    // not owned; null: no control requests
    HMutex m_hTokenLock;          // owned; a leaf: guards m_KeyToken alone
    std::string m_KeyToken;       // empty: no control requests; under m_hTokenLock
    int m_Port;
    int m_MaxConnections = kStatusMaxConnections;
    int m_HeaderTimeoutMs = WEB_HEADER_TIMEOUT_MS;  // "HeaderTimeout" of "Status", seconds there
    bool m_bRunning;              // between a successful Start and Stop
    unsigned int m_LastTick;      // status thread: the tick of the last uptime step
    uint64_t m_UptimeMs;          // status thread
    CStatusHistory m_History;     // status thread; the page's last hour
};

#endif
