// The embedded web server: one listening connection manager, the HTTP
// engine over it, time-outs and bounds that keep cheap hostile clients from
// filling or stalling it, and an application object that answers
// GET, POST and HEAD requests with content of its own, a chunked body sent
// later, a file of the document root, or a not-found page; over plain TCP,
// or over TLS alone once SetTLS has loaded a certificate. Also the HTTP
// date functions and the decoding of %-escaped query strings and form
// bodies (EncodeURL, their inverse, lives with the web client).
#ifndef NB_COMMON_NETWORK_WEBSERVER_H
#define NB_COMMON_NETWORK_WEBSERVER_H

#include "common/src/datatypes/assocarray.h"
#include "common/src/datatypes/buffer.h"
#include "common/src/datatypes/string.h"
#include "common/src/network/filecache.h"
#include "common/src/network/http.h"
#include <string>
#include <unordered_map>
#include <vector>

#include "common/src/network/tcpipconnectionmanager.h"
#include "common/src/network/tls.h"
#include "common/src/timers.h"

// Idle time-out of a connection between requests (or delayed chunks).
const int WEB_IDLE_MS = 90000;
// Responses larger than this are logged (and sent).
const int WEB_WARN_SIZE = 1048576;
// Connections the server takes at once (SetMaxConnections), and from one
// peer address (SetMaxConnectionsPerAddress; 0: no limit).
const int WEB_MAX_CONNECTIONS = 4096;
const int WEB_MAX_PER_ADDRESS = 64;
// The largest request body taken until SetMaxBodySize changes it.
const int WEB_DEFAULT_MAX_BODY = 1048576;
// A request head must be complete this long after its first byte, or after
// the previous answer on a kept connection, whichever is later
// (SetHeaderTimeout); a body within this long of its head (SetBodyTimeout).
// A body that keeps arriving restarts the idle time-out.
const int WEB_HEADER_TIMEOUT_MS = 20000;
const int WEB_BODY_TIMEOUT_MS = 300000;
// Answers queued for a connection beyond this pause its reading until they
// have gone; answers that make no progress this long close it.
const int WEB_MAX_QUEUED_ANSWERS = 1048576;
const int WEB_STALL_MS = 60000;
// How often every connection is looked at for those time-outs.
const int WEB_SCAN_MS = 1000;
// Fields an application may add to one response (AddHeader).
const int WEB_MAX_EXTRA_FIELDS = 4;

// What WebRequest answers.
enum WebResult_t {
    WEB_CONTENT = 0,    // 200 with what Send collected, typed by SetHeader
    WEB_DELAYED = 1,    // 200 chunked; nothing collected; SendDelayed brings the body
    WEB_FILE = 2,       // the file document root + uri
    WEB_NOT_FOUND = 3,  // the 404 page
};

// The application. Called on the thread that pumps CWebServer::Dispatch.
class IWebServerCallback {
public:
    // uri: the path without its query, still %-encoded; get: the decoded
    // query; post: the decoded form fields of a POST body. A WebResult_t;
    // anything else is fatal. May call GetCaller, Send and SetHeader.
    virtual int WebRequest(const CString& uri, const CAssocArray<CString, CString>& get,
                           const CAssocArray<CString, CString>& post) = 0;
    // Every request as it came, before the server looks at it (method
    // checks, time-outs, WebRequest): true when the application has
    // answered it itself, straight to the connection (the server's
    // GetConnectionManager), and the server does nothing more with it.
    virtual bool WebRawRequest(HConnection, HttpVersion_t, const CString& /*method*/, const CString& /*uri*/,
                               const HttpHeader_t&, const CBuffer& /*body*/) {
        return false;
    }
    // A request that could not be parsed, before the server answers it
    // (400, or 413 for a body over the bound; GetParseFailure says which).
    virtual void WebParseError(HConnection) {}

protected:
    ~IWebServerCallback() {}
};

// Owns its connection manager, timer manager, HTTP manager and the idle
// timer of each connection; borrows the application. Everything runs on the
// thread calling Dispatch (the connection manager's socket thread only
// feeds the parsers), so the response state needs no lock.
class CWebServer : public IConnectionManagerListener, public IHttpCallback, public ITimerCallback {
public:
    CWebServer();
    virtual ~CWebServer();

    // Starts the connection manager, listens on port (0: the system
    // chooses) of address (an IPv4 or IPv6 literal; "": every address of both
    // families) and fills the extension table. The port in use, 0 on failure (nothing left
    // running then).
    // With SetTLS done, the port speaks TLS alone.
    int Init(IWebServerCallback* pCallback, int port, CString rootFilePath, CString address = "");
    // Before Init: the certificate chain (PEM, the server's own first) and
    // its private key (PEM) for HTTPS. False, with one line logged naming
    // the files and the reason, when they cannot be loaded or do not
    // match; the server then stays plain.
    bool SetTLS(const CString& certFile, const CString& keyFile);
    // Reads the files of SetTLS again: new connections get the new
    // certificate, open ones keep theirs. One line logged either way; on
    // failure the old certificate stays. False then, or without TLS. Any
    // thread.
    bool ReloadTLS();
    bool IsTLS() const { return m_bTLS; }
    // Idle time-outs, then connection events and requests.
    void Dispatch();
    // The same, after waiting up to waitMs for the next connection event or
    // received data (returning as soon as one comes). True when one came.
    bool Dispatch(int waitMs);
    // Stops everything; once, before destruction, after a successful Init.
    void Shutdown();

    // The bounds above; 0 turns a time-out or the per-address cap off.
    // SetMaxConnections before Init only; the others at any time from the
    // thread that calls Dispatch (or before Init).
    void SetMaxConnections(int connections);
    void SetMaxConnectionsPerAddress(int connections);
    void SetHeaderTimeout(int ms);
    void SetBodyTimeout(int ms);
    // The bytes of bodies in assembly over all connections beyond which the
    // readers of the largest ones pause.
    void SetMaxBodyMemory(int64_t bytes);

    IConnectionManager* GetConnectionManager() { return &m_ConnectionManager; }
    // The connection of the request being handled (keep it for SendDelayed).
    HConnection GetCaller() const { return m_hCaller; }
    // Replaces the content collected so far.
    void Send(const CBuffer& buf);
    // Appends text (narrow) to the content.
    void Send(const CString& text);
    // The "Content-Type" of the response being built.
    void SetHeader(const CString& header);
    // A field of the response being built besides those the server writes
    // (a security policy, caching rules); at most WEB_MAX_EXTRA_FIELDS. From
    // WebRequest only.
    void AddHeader(const char* name, const char* value);
    // One chunk of a connection answered WEB_DELAYED, the last one too with
    // final (an empty buf only then). Restarts its idle timer. Dropped when
    // the connection has gone meanwhile.
    void SendDelayed(HConnection h, const CBuffer& buf, bool final);

    virtual void ClientConnect(HConnection hConnection) override;
    virtual void ClientDisconnect(HConnection hConnection, bool forced, int reason) override;
    virtual void TimerExpire(CTimer* pTimer) override;
    virtual void HttpParseError(HConnection hConnection) override;
    virtual void HttpResponse(HConnection hConnection, HttpVersion_t version, int code, CString phrase,
                              const HttpHeader_t& header, const CBuffer& body) override;
    virtual void HttpRequest(HConnection hConnection, HttpVersion_t version, CString method, CString uri,
                             const HttpHeader_t& header, const CBuffer& body) override;

    // The largest request body taken (WEB_DEFAULT_MAX_BODY until set); a
    // larger one is answered 413 and its connection closed. Before or after
    // Init.
    void SetMaxBodySize(int bytes);
    // The HTTP_FAIL_ text of the connection's parser failure (null: none),
    // from inside HttpParseError.
    const char* GetParseFailure(HConnection hConnection) const;

    // Connections open (with an idle timer), for tests and diagnostics.
    int GetOpenCount() const { return m_Timers.Count(); }

private:
    // Registered as extended listener so that the time-outs run under the
    // connection manager's dispatch lock, beside the HTTP engine they ask.
    class CWatch : public IConnectionManagerExtendedListener {
    public:
        explicit CWatch(CWebServer* pServer) : m_pServer(pServer) {}
        virtual void ClientConnect(HConnection) override {}
        virtual void ClientDisconnect(HConnection, bool, int) override {}
        virtual void Dispatch() override { m_pServer->Watch(); }
        virtual void ClientData(HConnection, void*, int) override {}

    private:
        CWebServer* m_pServer;
    };
    // What the server keeps of one open connection beside its idle timer.
    struct Connection_t {
        std::string address;       // the peer's, counted against its cap unless refused
        bool bRefused = false;     // beyond the per-address cap: closed at once
        bool bHeld = false;        // its answers were not read: not read either
        DWORD answerTick = 0;      // when its latest answer went out
        bool bAnswered = false;
        DWORD progressSeen = 0;    // the latest progress that restarted its idle timer
    };
    // Idle timers, held connections that drained, and (every WEB_SCAN_MS)
    // the head, body and stall time-outs. Dispatch lock held.
    void Watch();
    // After an answer or chunk: a connection whose queued answers passed
    // the bound is not read until they have gone.
    void LimitAnswers(HConnection hConnection);
    void Refuse(HConnection hConnection, const std::string& address);
    // The query of path (cut off it) into m_Get and a POST body's form
    // fields into m_Post; false past WEB_MAX_FORM_FIELDS in either.
    bool DecodeFields(const CString& method, CString& path, const CBuffer& body);
    // The file part of a request answered WEB_FILE: fills the response
    // state and returns the status code. A small file's bytes come from the
    // cache into m_Content; a larger one is opened into m_FileFd, to be sent
    // from there by the kernel, when its connection has nothing queued (a
    // connection holds at most one open file so; its pipelined requests
    // meanwhile get their files read into memory).
    // lastModified gets the "Last-Modified" value, or stays empty.
    int ServeFile(const CString& uri, const HttpHeader_t& request, CString& lastModified, CString& phrase);
    // "Date" for now, formatted once a second.
    const CString& DateNow();
    // Local close after the response: the queue is flushed first.
    void Close(HConnection hConnection);
    bool IsClosing(HConnection hConnection) const;

    // Declared before the manager, which borrows it: it goes last.
    CTLSContext m_TLSContext;                      // the certificate when m_bTLS; guards itself
    bool m_bTLS = false;                           // set before Init only
    CTCPIPConnectionManager m_ConnectionManager;
    CTimerManager m_TimerManager;
    IWebServerCallback* m_pCallback;               // not owned
    CHttpManager* m_pHttpManager;                  // owned; between Init and Shutdown
    CString m_RootPath;
    CAssocArray<void*, CTimer*> m_Timers;          // idle timer of each open connection; owned by m_TimerManager
    CBuffer m_Content;
    int m_FileFd = -1;                             // the open file answering instead of m_Content, or -1
    int64_t m_FileSize = 0;                        // its bytes
    CBuffer m_Head;                                // the head sent before m_FileFd
    CString m_ContentType;
    CString m_ExtraNames[WEB_MAX_EXTRA_FIELDS];   // AddHeader's fields of the response being built
    CString m_ExtraValues[WEB_MAX_EXTRA_FIELDS];
    int m_ExtraCount = 0;
    HConnection m_hCaller;
    CAssocArray<CString, CString> m_ContentTypes;  // extension -> media type
    CFileCache m_FileCache;                         // small files of the root, read once
    long long m_DateSecond = -1;                    // the second m_DateText shows
    CString m_DateText;
    int m_ModifiedTime = -1;                        // the file time m_ModifiedText shows
    CString m_ModifiedText;
    // Connections we are closing (true: flushing now; false: once the last
    // chunk of a delayed answer has gone). Their further requests are dropped.
    CAssocArray<void*, bool> m_Closing;
    CWatch m_Watch;
    CAssocArray<CString, CString> m_Get, m_Post;  // the fields of the request being handled
    std::unordered_map<HConnection, Connection_t> m_Connections;
    std::unordered_map<std::string, int> m_PerAddress;  // admitted connections per peer address
    std::vector<HConnection> m_Held;                    // connections held for their answers
    std::vector<HConnection> m_AnswerChecks;            // chunks sent outside the dispatch: look at their queue
    int m_MaxPerAddress = WEB_MAX_PER_ADDRESS;
    int m_HeaderTimeoutMs = WEB_HEADER_TIMEOUT_MS;
    int m_BodyTimeoutMs = WEB_BODY_TIMEOUT_MS;
    int m_MaxBody = WEB_DEFAULT_MAX_BODY;
    int64_t m_MaxBodyMemory = HTTP_DEFAULT_MAX_BODY_MEMORY;
    DWORD m_LastScan = 0;
    // Refusals for the per-address cap, logged once per burst.
    DWORD m_RefusalTick = 0;
    int m_RefusalsHeld = 0;
    bool m_bRefusalLogged = false;
};

extern const char* const g_Days[7];
extern const char* const g_Months[12];

// time (seconds since the epoch) in UTC as "Sun, 06 Nov 1994 08:49:37 GMT".
CString EncodeHttpTime(int time);
// Exactly that 29-character form (separators not checked) through mktime;
// true when the result is positive.
bool ParseHttpTime(const CString& date, int& time);
// The text after the last "." of file; file itself without one.
CString GetFileExt(CString& file);

// "+" becomes a blank, then the escapes EncodeURL writes (upper-case hex
// digits only) become their characters, "%25" last: "%2541" is "%41".
// Every other "%xx" stays as it is.
CString DecodeURL(CString str);
// Splits url at "&" and each piece at its first "=" (a second "=" and what
// follows it is dropped), then decodes names and values into get, which is
// not emptied first. Pieces with an empty name are skipped; a later name
// replaces an earlier one.
void DecodeURL(const CString& url, CAssocArray<CString, CString>& get);

#endif
