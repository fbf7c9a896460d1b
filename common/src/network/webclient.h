// The blocking web client (GET, POST, redirects, http and https), and URL
// encoding of query strings (decoding is in webserver.h).
#ifndef NB_COMMON_NETWORK_WEBCLIENT_H
#define NB_COMMON_NETWORK_WEBCLIENT_H

#include "common/src/datatypes/assocarray.h"
#include "common/src/datatypes/buffer.h"
#include "common/src/datatypes/string.h"
#include "common/src/network/http.h"
#include "common/src/network/tcpipconnectionmanager.h"
#include "common/src/network/tls.h"
#include "common/src/timers.h"

// Time one request (one hop of a redirect chain) may take, in ms.
const int WEBCLIENT_TIMEOUT_MS = 40000;
// Longest wait of the loop between two pumps of the timers, in ms.
const int WEBCLIENT_POLL_MS = 100;
// Redirects Get and Post follow in one call; one more fails the call.
const int WEBCLIENT_MAX_REDIRECTS = 5;

// Fetches one document per call over a connection of its own ("Connection:
// close"), blocking the caller until the connection is gone; "https://" URLs
// speak TLS, the server's chain verified against the system's trust store
// (or SetCAFile's) and its name checked. Owns its connection manager (with
// its socket thread), its HTTP manager, its timer manager and time-out
// timer, and its client TLS context. Used by one thread at a time; every
// callback below runs on that thread, inside a call's wait loop (the
// connection manager's dispatch lock held for the connection and HTTP
// callbacks, the timer manager's lock for TimerExpire).
class CWebClient : public IConnectionManagerListener, public IHttpCallback, public ITimerCallback {
public:
    CWebClient();

    virtual void ClientConnect(HConnection hConnection) override;
    // Ends the wait loop: after a response, a refused or unresolved
    // connection, a parse error or the time-out.
    virtual void ClientDisconnect(HConnection hConnection, bool forced, int reason) override;
    virtual ~CWebClient();
    virtual void HttpParseError(HConnection hConnection) override;
    // "100" is skipped; any other response is the answer and the
    // connection is dropped at once.
    virtual void HttpResponse(HConnection hConnection, HttpVersion_t version, int code, CString phrase,
                              const HttpHeader_t& header, const CBuffer& body) override;
    virtual void HttpRequest(HConnection hConnection, HttpVersion_t version, CString method, CString uri,
                             const HttpHeader_t& header, const CBuffer& body) override;
    virtual void TimerExpire(CTimer* pTimer) override;

    // GET url ("http://" optional, any case, or "https://";
    // "host[:port][/path]", host a name, dotted IPv4 or "[IPv6 text]", sent
    // as the Host field as written) with "?" + data appended when data is
    // not empty; data is already encoded. The port of the URL, else port
    // (443 for "https://"), is the one connected to. buffer receives the
    // last response's body whatever the outcome. True for a "200" response,
    // and with isText only when its type is "text/...". Redirects are not
    // followed: a "301" fails the call.
    bool Download(CString url, CString data, CBuffer& buffer, int port, bool isText);
    // The same with putData encoded as the query (EncodeURL).
    bool Download(CString url, const CAssocArray<CString, CString>& putData, CBuffer& data, int port);
    // Text only; data receives the body up to its first zero byte on
    // success and is left alone on failure.
    bool Download(CString url, const CAssocArray<CString, CString>& putData, CString& data, int port);

    // GET url (as Download's, the port of the URL else 80, or 443 for
    // "https://"), following redirects. response receives the last
    // answer's body whatever the outcome. True for a 2xx answer.
    bool Get(CString url, CBuffer& response);
    // POST body to url with "Content-Type: " contentType (none when empty)
    // and its "Content-Length"; otherwise as Get. A "303" (and a "301" or
    // "302") continues as a GET without body, a "307" or "308" posts again.
    bool Post(CString url, CString contentType, const CBuffer& body, CBuffer& response);
    // Any other method with a body (PATCH, PUT, DELETE), otherwise as Post:
    // a "303" continues as a GET without body.
    bool Send(CString method, CString url, CString contentType, const CBuffer& body, CBuffer& response);
    // The most one request (one hop) may take from now on, in ms (at least
    // 1; WEBCLIENT_TIMEOUT_MS until set). Not during a call.
    void SetTimeout(int ms);
    // A field sent with every later request, after the client's own; an
    // empty value removes it. Names compare ignoring ASCII case. The
    // client's own fields (Host, Connection, Content-Length,
    // Transfer-Encoding) and names or values that would break the request
    // (not a token, a CR, LF or NUL) are refused with a log line.
    void SetHeader(CString name, CString value);
    // The code of the last call's last answer; 0 when it got none.
    int GetStatus() const { return m_Status; }
    // Why the last call failed, in words a person can act on ("TLS
    // handshake with example.com:443 failed: certificate has expired");
    // empty after a success.
    CString GetLastError() const { return m_LastError; }
    // Trust the authorities of this PEM file instead of the system's store
    // for https from now on (empty: the system's store again). A file that
    // cannot be read fails the next https call.
    void SetCAFile(CString path);

private:
    // Where one request goes.
    struct Target_t {
        bool bTLS = false;
        CString host;      // the URL's host part as written ("name:port"), the Host field
        CString address;   // what is connected to (no brackets)
        int port = 0;
        CString uri;       // the path and query, without the leading slash
    };

    bool Current(HConnection hConnection) const;
    // url into *pTarget; port is used when the URL names none (443 for
    // "https://"). False with m_LastError set for a host part
    // WebClient_SplitHost refuses or an empty one.
    bool ParseTarget(CString url, int port, Target_t* pTarget);
    // The target of a "Location" value seen in an answer from from.
    bool RedirectTarget(const Target_t& from, CString location, Target_t* pTarget);
    // "host:port" for messages ("[::1]:443" for IPv6).
    static CString Where(const Target_t& target);
    // Creates or renews the TLS context if needed; false with m_LastError.
    bool PrepareTLS();
    // One request and its answer on a connection of its own. True when an
    // answer came (m_Status, m_HttpMessageBody, m_Location hold it); false
    // with m_LastError saying why none did.
    bool Exchange(const Target_t& target, const CString& method, const CString& contentType, const CBuffer& body);
    // Get and Post: Exchange along the redirects.
    bool Request(CString url, CString method, CString contentType, const CBuffer& body, CBuffer& response);
    // m_LastError for an answer that is not a success.
    void FailStatus(const Target_t& target);

    CHttpManager* m_pHttpManager;      // owned
    HConnection m_hConnection;         // connection of the current download
    CTimerManager m_TimerManager;
    CTimer* m_Timer;                   // owned through m_TimerManager; enabled only during a download
    CTCPIPConnectionManager m_TcpManager;
    bool m_bHttpFinished;              // the current connection has gone away
    bool m_bHttpContentText;           // the last response's type begins with "text/"
    bool m_bHttpSuccessful;            // the last response had status 200
    CBuffer m_HttpMessageBody;         // body of the last response
    int m_Status;                      // code of the last response; 0 when none
    CString m_Phrase;                  // its reason phrase
    CString m_Location;                // its "Location" field; empty when none
    CString m_LastError;               // why the last call failed; empty after a success
    // How the current connection ended (set by the callbacks).
    bool m_bTimedOut;                  // the time-out fired
    bool m_bParseError;                // the answer could not be parsed
    bool m_bGotRequest;                // the peer sent a request
    int m_DisconnectReason;            // the reason of its ClientDisconnect
    CString m_TLSError;                // the transport's TLS error text; empty when none
    HttpHeader_t m_ExtraHeader;        // SetHeader's fields, in the order first set
    CString m_CAFile;                  // SetCAFile's path; empty: the system's store
    CTLSContext* m_pTLSContext;        // owned; null until the first https call
    bool m_bTLSStale;                  // m_pTLSContext does not hold m_CAFile's settings
};

// The host part of a URL into the address to connect to and the port:
// "name", "name:port", "[IPv6 text]" or "[IPv6 text]:port" (the brackets
// are not part of the address). The port (1..65534, what the connection
// manager accepts) replaces *pPort only when given. False, with nothing
// written, for a ":" followed by anything else, brackets that do not
// enclose exactly an IPv6 address, or brackets in a plain name.
bool WebClient_SplitHost(const CString& host, CString* pAddress, int* pPort);

// Escapes "%" first, then $ & + , / : ; = ? @ blank ! " < > # { } | \ ^ ~ [ ]
// and the back quote as "%XX" (upper-case hex); everything else passes.
CString EncodeURL(CString str);
// Encoded key "=" encoded value per entry in the set's order, joined by "&".
CString EncodeURL(const CAssocArray<CString, CString>& get);

#endif
