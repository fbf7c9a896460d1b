// One loop of a CWebServer (webserver.h): a connection manager with its
// socket thread and listening socket, the HTTP engine over it, the idle
// timers and time-outs of its connections and the response being built.
// Internal to the web server.
#ifndef NB_COMMON_NETWORK_WEBSERVER_LOOP_H
#define NB_COMMON_NETWORK_WEBSERVER_LOOP_H

#include <ctime>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/src/datatypes/ithreadable.h"
#include "common/src/network/webserver.h"
#include "common/src/network/websocket.h"

// The loop whose dispatch runs on the calling thread (its callbacks
// included), or null.
CWebLoop* WebCurrentLoop();
// Seconds through the local-time conversion, as the conditional GET
// compares.
long long WebLocalSeconds(struct tm fields);

// Owned by its server; borrows it and its application. Everything but the
// inbox runs under the connection manager's dispatch lock: connection
// events, requests and the watch on the thread dispatching it, the inbox
// drained by the socket thread at the end of a pass (several loops only).
// Loops other than the first run on a thread of their own (IThreadable).
class CWebLoop : public IConnectionManagerListener,
                 public IHttpCallback,
                 public ITimerCallback,
                 public ITCPIPPassHook,
                 public IThreadable {
public:
    explicit CWebLoop(CWebServer* pServer);
    virtual ~CWebLoop();

    // Starts the manager and listens on port; the port in use, or 0 with
    // nothing left running.
    int Start(int port, const CString& address);
    // Stops the manager (the loop's thread must have ended).
    void Stop();
    // The manager's dispatch, with this loop as the thread's current one.
    bool Dispatch(int waitMs);
    void Dispatch();

    CTCPIPConnectionManager* GetManager() { return &m_ConnectionManager; }
    CHttpManager* GetHttp() { return m_pHttpManager; }
    int64_t GetHeldBytes() const { return m_HeldBytes.load(std::memory_order_relaxed); }

    // The response being built (the thread's current loop).
    HConnection GetCaller() const { return m_hCaller; }
    void Send(const CBuffer& buf) { m_Content = buf; }
    void Send(const CString& text);
    void SetHeader(const CString& header) { m_ContentType = header; }
    void AddHeader(const char* name, const char* value);
    // From the loop's own dispatch (or, with one loop, its dispatching
    // thread).
    void SendDelayed(HConnection h, const CBuffer& buf, bool final);
    // From any other thread: handed to the socket thread's next pass.
    void PostDelayed(HConnection h, const CBuffer& buf, bool final);
    // WebSocket messages and closes (webserver_ws.cpp): from the loop's own
    // dispatch (or, with one loop, its dispatching thread), or posted to the
    // socket thread's next pass from any other.
    bool WsSend(HConnection h, const void* data, int length, bool text);
    void WsClose(HConnection h, int code, const CString& reason);
    void PostWs(HConnection h, const void* data, int length, int opcode, int code);
    void SetMaxBodySize(int bytes);
    void SetMaxBodyMemory(int64_t bytes);
    const char* GetParseFailure(HConnection hConnection) const;

    virtual void ClientConnect(HConnection hConnection) override;
    virtual void ClientDisconnect(HConnection hConnection, bool forced, int reason) override;
    virtual void TimerExpire(CTimer* pTimer) override;
    virtual void HttpParseError(HConnection hConnection) override;
    virtual void HttpResponse(HConnection hConnection, HttpVersion_t version, int code, CString phrase,
                              const HttpHeader_t& header, const CBuffer& body) override;
    virtual void HttpRequest(HConnection hConnection, HttpVersion_t version, CString method, CString uri,
                             const HttpHeader_t& header, const CBuffer& body) override;
    virtual void PassEnd() override;
    virtual bool BeforeWait() override;
    virtual void AfterWait() override {}
    virtual void ThreadEntry(CSignal& signal) override;

private:
    // Registered as extended listener so that the time-outs run under the
    // connection manager's dispatch lock, beside the HTTP engine they ask.
    // Also takes the bytes of the connections that became WebSockets (the
    // HTTP engine ignores them once taken over).
    class CWatch : public IConnectionManagerExtendedListener {
    public:
        explicit CWatch(CWebLoop* pLoop) : m_pLoop(pLoop) {}
        virtual void ClientConnect(HConnection) override {}
        virtual void ClientDisconnect(HConnection, bool, int) override {}
        virtual void Dispatch() override { m_pLoop->Watch(); }
        virtual void ClientData(HConnection h, void* data, int length) override { m_pLoop->WsReceive(h, data, length); }

    private:
        CWebLoop* m_pLoop;
    };
    // What the loop keeps of one open connection beside its idle timer.
    struct Connection_t {
        std::string address;       // the peer's, counted against its cap unless refused
        bool bRefused = false;     // beyond the per-address cap: closed at once
        bool bHeld = false;        // its answers were not read: not read either
        DWORD answerTick = 0;      // when its latest answer went out
        bool bAnswered = false;
        DWORD progressSeen = 0;    // the latest progress that restarted its idle timer
    };
    // A chunk (opcode 0) or a WebSocket message or close handed over by
    // another thread.
    struct Posted_t {
        HConnection h;
        CBuffer buf;
        bool final;
        int opcode = 0;  // WS_OP_TEXT, WS_OP_BINARY, WS_OP_CLOSE
        int code = 0;    // of a close
    };
    // One WebSocket connection (webserver_ws.cpp): the codec's sink, which
    // hands what it decodes to its loop. Owned by the loop's m_WsConns from
    // the upgrade to ClientDisconnect; everything in it runs under the
    // dispatch lock (inbound and the pause bits on the socket thread), or on
    // the dispatching thread between dispatches with one loop.
    class CWsConnection final : public IWebSocketSink {
    public:
        CWsConnection(CWebLoop* pLoop, HConnection h, const CWebServer::WsEndpoint_t* pEndpoint);
        virtual void WsData(int opcode, char* data, size_t length, bool first, bool last) override;
        virtual void WsPing(const char* data, size_t length) override;
        virtual void WsClose(int code, const char* reason, size_t length) override;
        virtual void WsError(int code, const char* reason) override;

        enum State_t {
            WS_OPENING,    // inside the application's WsOpen: frames wait in early
            WS_OPEN,
            WS_CLOSE_SENT, // our close went out; waiting for the peer's
            WS_CLOSED,     // WsClosed reported; the TCP close is under way
        };
        CWebLoop* pLoop;                              // not owned
        HConnection h;
        const CWebServer::WsEndpoint_t* pEndpoint;    // not owned; the server's
        CWebSocketCodec codec;
        State_t state = WS_OPENING;
        CBuffer inbound;                              // received, not yet decoded
        bool bReady = false;                          // in the loop's m_WsReady
        unsigned pauses = 0;                          // WS_PAUSE_ bits
        CBuffer message;                              // the fragmented message in assembly
        bool bText = false;
        CBuffer early;                                // sent inside WsOpen, after the 101
        DWORD closeTick = 0;                          // when our close went out
        DWORD receiveTick = 0;                        // latest bytes decoded
        DWORD pingTick = 0;                           // latest ping sent
    };
    enum { WS_PAUSE_INBOUND = 1, WS_PAUSE_HELD = 2 };
    // Idle timers, held connections that drained, and (every WEB_SCAN_MS)
    // the head, body and stall time-outs. Dispatch lock held.
    void Watch();
    // After an answer or chunk: a connection whose queued answers passed
    // the bound is not read until they have gone.
    void LimitAnswers(HConnection hConnection);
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
    // WebSocket connections (webserver_ws.cpp). A request for a WebSocket
    // endpoint: refused with its status, or taken over from the HTTP engine
    // and opened; false for another path.
    bool WsUpgrade(HConnection h, HttpVersion_t version, const CString& method, const CString& uri,
                   const HttpHeader_t& header, const CBuffer& body);
    // Socket thread (CWatch): bytes of a WebSocket connection, kept for the
    // dispatch; its reading pauses past WEB_WS_MAX_INBOUND.
    void WsReceive(HConnection h, void* data, int length);
    // Dispatch: the received bytes decoded, and on each scan the pings and
    // the close waits.
    void WsWatch(DWORD now, bool scan);
    void WsDecode(CWsConnection* pConn);
    // Sets or clears one reason to pause a WebSocket's reading.
    void WsPause(CWsConnection* pConn, unsigned reason, bool on);
    // A frame out, or into early while the application's WsOpen runs.
    void WsFrame(CWsConnection* pConn, int opcode, const void* data, size_t length);
    // The close handshake's end for the application: WsClosed once.
    void WsReport(CWsConnection* pConn, int code, const CString& reason);
    // From ClientDisconnect: 1006 unless reported; the connection is freed.
    void WsGone(HConnection h);
    CWsConnection* WsFind(HConnection h) const;
    // Holds or releases a connection's reading for its unread answers, be
    // it HTTP or WebSocket.
    void HoldReading(HConnection h, bool held);
    bool IsClosing(HConnection hConnection) const;

    CWebServer* m_pServer;                         // not owned
    CTCPIPConnectionManager m_ConnectionManager;
    CTimerManager m_TimerManager;
    CHttpManager* m_pHttpManager = nullptr;        // owned; between Start and Stop
    CAssocArray<void*, CTimer*> m_Timers;          // idle timer of each open connection; owned by m_TimerManager
    CBuffer m_Content;
    int m_FileFd = -1;                             // the open file answering instead of m_Content, or -1
    int64_t m_FileSize = 0;                        // its bytes
    CBuffer m_Head;                                // the head sent before m_FileFd
    CString m_ContentType;
    CString m_ExtraNames[WEB_MAX_EXTRA_FIELDS];   // AddHeader's fields of the response being built
    CString m_ExtraValues[WEB_MAX_EXTRA_FIELDS];
    int m_ExtraCount = 0;
    HConnection m_hCaller = nullptr;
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
    std::vector<HConnection> m_Held;                    // connections held for their answers
    std::vector<HConnection> m_AnswerChecks;            // chunks sent outside the dispatch: look at their queue
    DWORD m_LastScan = 0;
    std::atomic<int64_t> m_HeldBytes{0};                // the parsers' blocks at the latest scan
    std::mutex m_InboxLock;                             // guards m_Inbox
    std::vector<Posted_t> m_Inbox;                      // chunks of other threads, in order
    std::atomic<bool> m_bInbox{false};                  // m_Inbox is not empty
    std::unordered_map<HConnection, CWsConnection*> m_WsConns;  // owned; the loop's WebSockets
    std::vector<HConnection> m_WsReady;                 // WebSockets with inbound bytes to decode
};

#endif
