// The blocking WebSocket client: ws:// and wss:// URLs opened on the
// framework's connection manager, the opening handshake read by the HTTP
// engine and taken over after its 101 answer.
#ifndef NB_COMMON_NETWORK_WEBCLIENT_WS_H
#define NB_COMMON_NETWORK_WEBCLIENT_WS_H

#include <memory>
#include <mutex>

#include "common/src/datatypes/buffer.h"
#include "common/src/datatypes/string.h"
#include "common/src/datatypes/vector.h"
#include "common/src/network/http.h"
#include "common/src/network/tcpipconnectionmanager.h"
#include "common/src/network/websocket.h"
#include "common/src/timers.h"

class CTLSContext;

// Largest message a CWebSocketClient takes until SetMaxMessage changes it.
const int WSCLIENT_DEFAULT_MAX_MESSAGE = 1 << 20;
// Largest head of the answer to the upgrade.
const int WSCLIENT_MAX_HEAD = 16384;
// Bytes waiting to be sent beyond which a ping gets no pong.
const int WSCLIENT_MAX_PONG_BACKLOG = 65536;
// Time Open may take (connect, TLS, handshake), in ms, until SetTimeout
// changes it.
const int WSCLIENT_TIMEOUT_MS = 40000;

// What a CWebSocketClient hands its owner, on the owner's thread inside the
// client's wait loops (Open, Wait, Close), with its connection manager's
// dispatch lock held: send from here, never Open, Wait or Close.
class IWebSocketClientCallback {
public:
    // One whole data message: text (valid UTF-8) or binary.
    virtual void WsMessage(bool text, const CBuffer& message) = 0;
    // A pong (an answer to Ping, or one the server sent unasked).
    virtual void WsPong(const CBuffer& payload) { (void)payload; }
    // The connection is gone, once per Open that succeeded: code and
    // reason of the server's close frame (WS_CLOSE_NO_STATUS without a
    // code), or of the violation this client closed for, or
    // WS_CLOSE_ABNORMAL when it ended without a close frame.
    virtual void WsClosed(int code, const CString& reason) {
        (void)code;
        (void)reason;
    }

protected:
    ~IWebSocketClientCallback() {}
};

// One WebSocket connection at a time to the URL Open names; "wss://" speaks
// TLS, the server's chain verified against the system's trust store (or
// SetCAFile's) and its name checked, as CWebClient's https. Owns its
// connection manager (with its socket thread), its HTTP manager (fed by
// this client until the upgrade's answer), its frame codec, its timers and
// its client TLS context; borrows the callback. One owner thread calls its
// methods; the decoder runs on the socket thread.
// Locks, outer to inner: the connection manager's dispatch lock -> m_Mutex
// -> the connection manager's own locks (SendData).
class CWebSocketClient : public IConnectionManagerExtendedListener,
                         public IHttpCallback,
                         public ITimerCallback,
                         private IWebSocketSink {
public:
    explicit CWebSocketClient(IWebSocketClientCallback* pCallback);
    virtual ~CWebSocketClient();
    CWebSocketClient(const CWebSocketClient&) = delete;
    CWebSocketClient& operator=(const CWebSocketClient&) = delete;

    // Connects to url ("ws://" or "wss://", any case, then
    // "host[:port][/path]" as CWebClient takes them; default port 80 or 443)
    // and asks for the upgrade, sending SetProtocols' list and SetOrigin's
    // origin. Blocks until the server accepted (true) or the attempt failed
    // (false, GetLastError says why, GetStatus has the code of a refusal),
    // at most the time-out; true also when the server ended the connection
    // right after accepting (WsClosed came first). A connection still open
    // is closed first.
    bool Open(CString url);
    // One message each; false when the connection is not open or our close
    // was sent. Text must be UTF-8 (the server closes on anything else).
    bool SendText(const CString& text);
    bool SendText(const void* data, int length);
    bool SendBinary(const void* data, int length);
    // A ping with up to WS_MAX_CONTROL bytes (false for more).
    bool Ping(const void* data, int length);
    // Delivers what arrives for up to waitMs: returns once at least one
    // message or pong was delivered, the connection ended, or the time
    // passed. True while the connection is open.
    bool Wait(int waitMs);
    // The close handshake: our close frame (code 1000-1003, 1007-1014,
    // 3000-4999; reason cut to fit), then the server's close and the end of
    // the connection are awaited at most WS_CLOSE_WAIT_MS, after which the
    // connection is dropped. Returns when it is gone (WsClosed delivered).
    void Close(int code = WS_CLOSE_NORMAL, const CString& reason = CString());
    // The server accepted the upgrade and the connection has not ended.
    bool IsOpen() const { return m_State == STATE_OPEN || m_State == STATE_CLOSING; }

    // Before Open: subprotocols offered (a comma list; empty: none), the
    // Origin field (empty: none), a PEM file of authorities trusted for wss
    // instead of the system's store (empty: the store), the largest message
    // taken (a larger one closes with 1009), the time Open may take.
    void SetProtocols(const CString& protocols) { m_Protocols = protocols; }
    void SetOrigin(const CString& origin) { m_Origin = origin; }
    void SetCAFile(const CString& path);
    void SetMaxMessage(int bytes) { m_MaxMessage = bytes; }
    void SetTimeout(int ms) { m_TimeoutMs = ms; }
    // The subprotocol the server chose; empty when none.
    CString GetProtocol() const { return m_Protocol; }
    // The HTTP code of the last Open's answer; 0 when it got none.
    int GetStatus() const { return m_Status; }
    // Why the last Open failed, in words a person can act on ("HTTP 403
    // Forbidden from 127.0.0.1:8080", "wrong Sec-WebSocket-Accept from
    // ..."); empty after a success.
    CString GetLastError() const { return m_LastError; }
    // The close code and reason WsClosed reported; 0 before that.
    int GetCloseCode() const { return m_CloseCode; }
    CString GetCloseReason() const { return m_CloseReason; }

    // The connection manager's listener and the HTTP manager's owner: see
    // the banner for threads and locks.
    virtual void ClientConnect(HConnection hConnection) override;
    virtual void ClientDisconnect(HConnection hConnection, bool forced, int reason) override;
    virtual void Dispatch() override;
    // Socket thread, dispatch lock held.
    virtual void ClientData(HConnection hConnection, void* data, int length) override;
    virtual void HttpParseError(HConnection hConnection) override;
    virtual void HttpResponse(HConnection hConnection, HttpVersion_t version, int code, CString phrase,
                              const HttpHeader_t& header, const CBuffer& body) override;
    virtual void HttpRequest(HConnection hConnection, HttpVersion_t version, CString method, CString uri,
                             const HttpHeader_t& header, const CBuffer& body) override;
    virtual void TimerExpire(CTimer* pTimer) override;

private:
    enum State_t {
        STATE_IDLE,       // no connection
        STATE_UPGRADING,  // connecting, or waiting for the answer to the upgrade
        STATE_OPEN,
        STATE_CLOSING,    // our close is sent, or the server's came: waiting for the end
    };
    // One delivery waiting for the owner's thread.
    struct Event_t {
        int opcode;       // WS_OP_TEXT, WS_OP_BINARY or WS_OP_PONG
        CBuffer payload;
    };

    // The decoder's findings, on the socket thread (or in HttpResponse for
    // the bytes that followed the answer's head), dispatch lock held.
    void WsData(int opcode, char* data, size_t length, bool first, bool last) override;
    void WsPing(const char* data, size_t length) override;
    void WsPong(const char* data, size_t length) override;
    void WsClose(int code, const char* reason, size_t length) override;
    void WsError(int code, const char* reason) override;

    // A data or ping frame, unless a close was sent.
    bool SendFrame(int opcode, const void* data, int length);
    // Our close frame, once; then the connection's queue is flushed and it
    // ends after it (a violation), or the server's end is awaited.
    // m_Mutex held.
    void SendCloseLocked(int code, const char* reason, bool drop);
    // Hands the waiting events to the callback; owner's thread, dispatch
    // lock held, m_Mutex not held.
    void Deliver();
    // The wait loop until done() or the connection is gone.
    template <typename Done> void Pump(Done done);
    // Pauses or resumes the reading as the fed HTTP manager wants (it stops
    // after the 101's head, say); dispatch lock held.
    void SyncHttpPause();
    bool PrepareTLS();
    // "host:port" for messages ("[::1]:443" for IPv6).
    CString Where() const;

    IWebSocketClientCallback* m_pCallback;  // not owned
    CTCPIPConnectionManager m_TcpManager;
    std::unique_ptr<CHttpManager> m_pHttpManager;  // owned; fed by us, registered nowhere
    CTimerManager m_TimerManager;
    CTimer* m_pTimer;                        // owned through m_TimerManager: Open's time-out, then the close wait
    CTLSContext* m_pTLSContext = nullptr;    // owned; null until the first wss Open
    bool m_bTLSStale = true;                 // m_pTLSContext does not hold m_CAFile's settings
    // Settings.
    CString m_Protocols, m_Origin, m_CAFile;
    int m_MaxMessage = WSCLIENT_DEFAULT_MAX_MESSAGE;
    int m_TimeoutMs = WSCLIENT_TIMEOUT_MS;
    // The connection; owner's thread unless said otherwise.
    State_t m_State = STATE_IDLE;
    HConnection m_hConnection = nullptr;
    CString m_Address;                       // connected to, without brackets
    int m_Port = 0;
    CString m_Key;                           // our Sec-WebSocket-Key
    bool m_bTakenOver = false;               // the HTTP manager let go; dispatch lock
    bool m_bAccepted = false;                // the server accepted the last Open's upgrade
    bool m_bHttpPaused = false;              // reading paused as the HTTP manager wants it; dispatch lock
    bool m_bTimedOut = false;
    int m_Status = 0;
    CString m_Protocol, m_LastError;
    int m_CloseCode = 0;
    CString m_CloseReason;
    int m_Delivered = 0;                     // events handed to the callback so far
    // The decoder's side; the codec is fed under the dispatch lock.
    std::unique_ptr<CWebSocketCodec> m_pCodec;  // owned; from the upgrade's acceptance on
    CBuffer m_Message;                       // the data message in assembly
    // Shared between the socket thread and the owner's, under m_Mutex.
    std::mutex m_Mutex;
    CVector<Event_t*> m_Events;              // owned; waiting for Deliver
    int m_EventBytes = 0;                    // their payload bytes
    bool m_bPaused = false;                  // reading paused for m_EventBytes
    bool m_bCloseSent = false;
    bool m_bCloseReceived = false;
    bool m_bFlushed = false;                 // Disconnect with flush was called (never twice)
    int m_PeerCode = 0;                      // the close code to report (the server's or our violation's)
    CString m_PeerReason;
};

#endif
