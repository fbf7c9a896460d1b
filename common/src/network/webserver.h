// The embedded web server: a listening connection manager (one per loop,
// one loop unless SetThreads asks for more), the HTTP engine over it,
// time-outs and bounds that keep cheap hostile clients from
// filling or stalling it, and an application object that answers
// GET, POST and HEAD requests with content of its own, a chunked body sent
// later, a file of the document root, or a not-found page; over plain TCP,
// or over TLS alone once SetTLS has loaded a certificate; and WebSocket
// endpoints at paths the application registers (webserver_ws.h). Also the HTTP
// date functions and the decoding of %-escaped query strings and form
// bodies (EncodeURL, their inverse, lives with the web client).
#ifndef NB_COMMON_NETWORK_WEBSERVER_H
#define NB_COMMON_NETWORK_WEBSERVER_H

#include "common/src/datatypes/assocarray.h"
#include "common/src/datatypes/buffer.h"
#include "common/src/datatypes/string.h"
#include "common/src/network/addressranges.h"
#include "common/src/network/filecache.h"
#include "common/src/network/http.h"
#include "common/src/network/webserver_ws.h"
#include <atomic>
#include <mutex>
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
// Loops a server may run (SetThreads).
const int WEB_MAX_THREADS = 64;

// What WebRequest answers.
enum WebResult_t {
    WEB_CONTENT = 0,    // 200 with what Send collected, typed by SetHeader
    WEB_DELAYED = 1,    // 200 chunked; nothing collected; SendDelayed brings the body
    WEB_FILE = 2,       // the file document root + uri
    WEB_NOT_FOUND = 3,  // the 404 page
};

// The application. Called on the thread that pumps CWebServer::Dispatch,
// and with SetThreads(n > 1) also on the server's own n - 1 threads: up to
// n callbacks at once, each on the thread of its connection's loop, never
// two of one connection at the same time.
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

class CWebLoop;

// Owns its loops (webserver_loop.h): each one connection manager with its
// socket thread, a timer manager, an HTTP manager and what the server keeps
// of each of its connections; borrows the application. A loop's requests
// are handled on the thread dispatching it (the connection manager's socket
// thread only feeds the parsers), so a loop's response state needs no lock.
// With one loop (the default) that thread is the caller of Dispatch. With
// SetThreads(n) there are n loops, each with its own listening socket on
// the one port (SO_REUSEPORT: the kernel spreads new connections over
// them); loop 0 is dispatched by the caller of Dispatch, the others by
// threads of the server's own, and a connection stays with the loop that
// accepted it. The bounds hold over the whole server: one connection count
// and maximum, one count per peer address, one budget of body memory, one
// cache of small files.
class CWebServer {
public:
    CWebServer();
    virtual ~CWebServer();

    // Before Init: the number of loops (1..WEB_MAX_THREADS; 1 by default).
    // With more than one, the application's callbacks run on that many
    // threads at once (see IWebServerCallback) and must be safe for it.
    void SetThreads(int threads);
    int GetThreads() const { return m_Threads; }
    // Starts the connection managers, listens on port (0: the system
    // chooses; then the first loop's port is the one every other loop
    // hosts) of address (an IPv4 or IPv6 literal; "": every address of both
    // families) and fills the extension table. The port in use, 0 on
    // failure (nothing left running then).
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
    // Idle time-outs, then connection events and requests (of loop 0).
    void Dispatch();
    // The same, after waiting up to waitMs for the next connection event or
    // received data (returning as soon as one comes). True when one came.
    bool Dispatch(int waitMs);
    // Stops everything; once, before destruction, after a successful Init.
    // From the thread that calls Dispatch, never from inside a callback.
    void Shutdown();

    // The bounds above; 0 turns a time-out or the per-address cap off.
    // SetMaxConnections before Init only; the others at any time from the
    // thread that calls Dispatch (or before Init).
    void SetMaxConnections(int connections);
    void SetMaxConnectionsPerAddress(int connections);
    // Before Init: the server sits behind TCP load balancers at from's
    // addresses, whose connections start with a PROXY header
    // (CTCPIPConnectionManager::SetProxyProtocol); no other source is
    // served. The header's client address is what the cap per address and
    // the callbacks see.
    void SetProxyProtocol(const CAddressRanges& from);
    // Connections refused for cause (a ProxyRefusal_t), over all loops.
    // The thread that calls Dispatch.
    uint64_t GetProxyRefused(int cause);
    void SetHeaderTimeout(int ms);
    void SetBodyTimeout(int ms);
    // The bytes of bodies in assembly over all connections (of all loops;
    // counted at the blocks they occupy) beyond which their readers pause
    // after the block that passed it, but for the smallest body of each
    // loop, which goes on. The server then holds at most this, one receive
    // per connection and those bodies (each up to SetMaxBodySize).
    void SetMaxBodyMemory(int64_t bytes);

    // The connection manager of the calling thread's loop inside a callback
    // (the one of the connection being handled), loop 0's elsewhere.
    IConnectionManager* GetConnectionManager();
    // The connection of the request being handled (keep it for SendDelayed).
    HConnection GetCaller() const;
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
    // the connection has gone meanwhile. One loop: on the dispatching
    // thread. Several: any thread; from outside a callback of the
    // connection's own loop the chunk is handed to that loop, which sends
    // it at once (chunks of one connection keep the order of the calls).
    void SendDelayed(HConnection h, const CBuffer& buf, bool final);

    // The largest request body taken (WEB_DEFAULT_MAX_BODY until set); a
    // larger one is answered 413 and its connection closed. Before or after
    // Init.
    void SetMaxBodySize(int bytes);
    // The HTTP_FAIL_ text of the connection's parser failure (null: none),
    // from inside HttpParseError.
    const char* GetParseFailure(HConnection hConnection) const;

    // Before Init: requests for path (exact, without the query) are
    // WebSocket upgrades for pCallback (borrowed). The opening handshake is
    // checked and answered by the server: a request that is not an upgrade,
    // or a bad one, gets 400, 405 or 426 and its connection closes; one the
    // application refuses gets 403. Other paths stay the application's
    // (WebRequest; a path it does not know answers 404).
    void AddWebSocket(const CString& path, IWebSocketCallback* pCallback,
                      const WebSocketOptions_t& options = WebSocketOptions_t());
    // A text (UTF-8: the application's word) or binary message on an open
    // WebSocket connection. False, nothing sent, when the connection is not
    // open (closing, gone) or its send queue holds WEB_WS_MAX_QUEUED already.
    // Like SendDelayed: inside a callback of the connection's loop (or, with
    // one loop, on the dispatching thread) it is sent at once; from anywhere
    // else it is handed to that loop and true means only that.
    bool SendWebSocket(HConnection h, const void* data, int length, bool text);
    // Starts the close handshake with code (a code a close frame may carry)
    // and reason (UTF-8, cut to fit): nothing more is received for the
    // application; the connection closes when the peer answers, or
    // WS_CLOSE_WAIT_MS after, and WsClosed follows. Same threads as
    // SendWebSocket; nothing for a connection not open.
    void CloseWebSocket(HConnection h, int code, const CString& reason);
    // Open WebSocket connections of all loops. Any thread.
    int GetWebSocketCount() const { return m_WsCount.load(std::memory_order_relaxed); }

    // Connections open (with an idle timer), for tests and diagnostics. Any
    // thread.
    int GetOpenCount() const { return m_OpenCount.load(std::memory_order_relaxed); }
    // What the server holds of requests in assembly, all loops, for tests
    // and diagnostics (any thread): the bytes of bodies in assembly as
    // counted against SetMaxBodyMemory (the blocks they occupy), now; and
    // the blocks held by the parsers (those bodies and the received bytes
    // not yet parsed), as of each loop's latest look (every WEB_SCAN_MS).
    int64_t GetBodyMemory() const { return m_BodyMemory.load(std::memory_order_relaxed); }
    int64_t GetHeldBytes() const;

private:
    friend class CWebLoop;
    // One AddWebSocket.
    struct WsEndpoint_t {
        CString path;
        IWebSocketCallback* pCallback;  // not owned
        WebSocketOptions_t options;
    };

    // The endpoint at path, or null.
    const WsEndpoint_t* FindWebSocket(const CString& path) const;

    // The loop whose callback runs on this thread, or null.
    CWebLoop* CurrentLoop() const;
    // The current loop, or loop 0 outside callbacks (null before Init).
    CWebLoop* CallerLoop() const;
    // The loop of an open connection, or null. Several loops only.
    CWebLoop* LoopOf(HConnection hConnection);
    void NoteConnection(HConnection hConnection, CWebLoop* pLoop);
    void ForgetConnection(HConnection hConnection);
    // The peer address group of a new connection counted against the cap;
    // false (and one line per burst) when it is past it.
    bool Admit(const std::string& address);
    void Release(const std::string& address);
    // The contents of a small file of the root, read through the shared
    // cache.
    bool ReadCached(const char* path, const OSFileStatus_t& info, CBuffer* pContent);

    // Declared before the loops, whose managers borrow it: it goes last.
    CTLSContext m_TLSContext;                      // the certificate when m_bTLS; guards itself
    bool m_bTLS = false;                           // set before Init only
    int m_Threads = 1;                             // set before Init only
    int m_MaxConnections = WEB_MAX_CONNECTIONS;    // set before Init only
    std::vector<CWebLoop*> m_Loops;                // owned; between Init and Shutdown
    IWebServerCallback* m_pCallback;               // not owned
    CString m_RootPath;
    CAssocArray<CString, CString> m_ContentTypes;  // extension -> media type; read-only while running
    std::mutex m_CacheLock;                        // guards m_FileCache
    CFileCache m_FileCache;                        // small files of the root, read once
    std::atomic<int> m_SharedCount{0};             // connections of all loops (several loops)
    std::atomic<int64_t> m_BodyMemory{0};          // bodies in assembly of all loops
    std::atomic<int> m_OpenCount{0};
    std::vector<WsEndpoint_t> m_WsEndpoints;       // set before Init only
    std::atomic<int> m_WsCount{0};                 // open WebSocket connections of all loops
    std::atomic<int> m_MaxPerAddress{WEB_MAX_PER_ADDRESS};
    CAddressRanges m_ProxyFrom;                    // set before Init only; empty: no PROXY header
    std::atomic<int> m_HeaderTimeoutMs{WEB_HEADER_TIMEOUT_MS};
    std::atomic<int> m_BodyTimeoutMs{WEB_BODY_TIMEOUT_MS};
    std::atomic<int> m_MaxBody{WEB_DEFAULT_MAX_BODY};
    std::atomic<int64_t> m_MaxBodyMemory{HTTP_DEFAULT_MAX_BODY_MEMORY};
    // Under m_AddressLock: admitted connections per peer address group, and
    // the refusals for the cap, logged once per burst.
    std::mutex m_AddressLock;
    std::unordered_map<std::string, int> m_PerAddress;
    DWORD m_RefusalTick = 0;
    int m_RefusalsHeld = 0;
    bool m_bRefusalLogged = false;
    // Under m_HandleLock (several loops): the loop of each open connection.
    std::mutex m_HandleLock;
    std::unordered_map<HConnection, CWebLoop*> m_Handles;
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
