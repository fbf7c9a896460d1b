// The WebSocket client's handshake, wait loops and frames. The HTTP manager
// reads the answer to the upgrade; from its 101 on, the connection's bytes
// (those that followed the head first, exactly) go to the codec, whose
// findings are queued on the socket thread and handed to the owner in
// Dispatch. Pongs and the answer to the server's close leave at once from
// the socket thread, under m_Mutex with every other frame, so that nothing
// follows our close frame.
#include "common/src/network/webclient_ws.h"

#include <string>

#include "common/src/cbase.h"
#include "common/src/network/tcpipsocket.h"
#include "common/src/network/tls.h"
#include "common/src/network/webclient.h"
#include "common/src/osutils.h"

CWebSocketClient::CWebSocketClient(IWebSocketClientCallback* pCallback)
    : m_pCallback(pCallback), m_TcpManager(16), m_pTimer(nullptr) {
    OS_ASSERTMSG(m_TcpManager.Init(), "Reason: %s", "CWebSocketClient: connection manager did not start");
    m_TcpManager.AddListener(this, true);
    m_pTimer = m_TimerManager.CreateTimer(m_TimeoutMs, false, false, this);
    m_pTimer->Disable();
}

CWebSocketClient::~CWebSocketClient() {
    m_TcpManager.RemoveListener(this);
    // No callback after this: a connection still open is aborted unreported.
    m_TcpManager.Shutdown();
    m_TimerManager.DestroyTimer(m_pTimer);
    for (int i = 0; i < m_Events.Count(); i++) delete m_Events[i];
    m_pHttpManager.reset();
    delete m_pTLSContext;
}

void CWebSocketClient::SetCAFile(const CString& path) {
    if (path == m_CAFile) return;
    m_CAFile = path;
    m_bTLSStale = true;
}

bool CWebSocketClient::PrepareTLS() {
    if (!m_bTLSStale) return true;
    CTLSContext* pContext = new CTLSContext();
    CString error;
    if (!pContext->InitClient(m_CAFile, &error)) {
        delete pContext;
        m_LastError = "TLS setup failed: " + error;
        return false;
    }
    // The last connection has been reported gone: nothing uses the old one.
    delete m_pTLSContext;
    m_pTLSContext = pContext;
    m_bTLSStale = false;
    return true;
}

CString CWebSocketClient::Where() const {
    CString address = m_Address.Find(":", 0) >= 0 ? "[" + m_Address + "]" : m_Address;
    return address + ":" + ToString(m_Port);
}

bool CWebSocketClient::Open(CString url) {
    if (m_State != STATE_IDLE) Close();
    m_Status = 0;
    m_LastError = CString();
    m_Protocol = CString();
    m_CloseCode = 0;
    m_CloseReason = CString();
    m_bTakenOver = false;
    m_bAccepted = false;
    m_bHttpPaused = false;
    m_bTimedOut = false;
    m_pCodec.reset();
    m_Message.Empty();
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        for (int i = 0; i < m_Events.Count(); i++) delete m_Events[i];
        m_Events.RemoveAll();
        m_EventBytes = 0;
        m_bPaused = false;
        m_bCloseSent = false;
        m_bCloseReceived = false;
        m_bFlushed = false;
        m_PeerCode = 0;
        m_PeerReason = CString();
    }

    CString scheme = url.Left(6).ToLower();
    bool tls = scheme == "wss://";
    if (!tls && scheme.Left(5) != "ws://") {
        m_LastError = "not a ws:// or wss:// URL: \"" + url + "\"";
        return false;
    }
    url = url.SubString(tls ? 6 : 5, -1);
    int slash = url.Find("/", 0);
    CString host = slash < 0 ? url : url.SubString(0, slash);
    CString path = slash < 0 ? CString("/") : url.SubString(slash, -1);
    m_Port = tls ? 443 : 80;
    if (!WebClient_SplitHost(host, &m_Address, &m_Port) || m_Address.Length() == 0) {
        m_LastError = "invalid host or port \"" + host + "\" in URL";
        return false;
    }
    for (int i = 0; i < path.Length(); i++) {
        // The path goes into the request line as it is: nothing may end it.
        unsigned char c = static_cast<unsigned char>(path[i]);
        if (c <= 0x20 || c == 0x7F) {
            m_LastError = "unusable path \"" + path + "\" in URL";
            return false;
        }
    }
    if (tls && !PrepareTLS()) return false;

    // A fresh manager per connection: the last one may still hold the
    // parser state of a connection it let go.
    m_pHttpManager.reset(new CHttpManager(static_cast<IHttpCallback*>(this)));
    m_pHttpManager->SetMaxHead(WSCLIENT_MAX_HEAD);
    // A refusal's body is for people; a short one is enough to read it.
    m_pHttpManager->SetMaxBodySize(WSCLIENT_MAX_HEAD);
    m_Key = WsNewKey();
    CBuffer request;
    WsAppendRequest(&request, host, path, m_Key, m_Origin, m_Protocols);

    m_State = STATE_UPGRADING;
    m_pTimer->SetInterval(m_TimeoutMs);
    m_pTimer->Restart();
    m_pTimer->Enable();
    // ClientConnect comes before these return, and gives the HTTP manager
    // its parser.
    m_hConnection = tls ? m_TcpManager.ConnectTLS(m_Address.Ptr(), m_Port, true, m_pTLSContext, m_Address.Ptr())
                        : m_TcpManager.Connect(m_Address.Ptr(), m_Port, true);
    m_TcpManager.SendData(m_hConnection, request.Data(), request.Length());
    Pump([this] { return m_State != STATE_UPGRADING; });
    // Accepted also when the connection already ended (a server that closes
    // at once): WsClosed has told the owner then.
    if (m_State == STATE_OPEN) m_pTimer->Disable();
    return m_bAccepted;
}

template <typename Done> void CWebSocketClient::Pump(Done done) {
    while (m_State != STATE_IDLE && !done()) {
        m_TcpManager.DispatchWait(WEBCLIENT_POLL_MS);
        m_TimerManager.Dispatch();
    }
}

bool CWebSocketClient::Wait(int waitMs) {
    int before = m_Delivered;
    DWORD start = OS_GetTickCount();
    // Delivers what already waits even with waitMs 0.
    do {
        DWORD spent = OS_GetTickCount() - start;
        int left = waitMs - static_cast<int>(spent);
        if (left < 0) left = 0;
        m_TcpManager.DispatchWait(left < WEBCLIENT_POLL_MS ? left : WEBCLIENT_POLL_MS);
        m_TimerManager.Dispatch();
    } while (m_State != STATE_IDLE && m_Delivered == before &&
             OS_GetTickCount() - start < static_cast<DWORD>(waitMs));
    return IsOpen();
}

void CWebSocketClient::Close(int code, const CString& reason) {
    OS_ASSERTMSG(WsValidCloseCode(code), "CWebSocketClient: close code %d may not be sent", code);
    if (m_State == STATE_IDLE) return;
    if (m_State == STATE_UPGRADING) {
        m_TcpManager.Disconnect(m_hConnection, false);
        m_LastError = "the upgrade was given up";
        Pump([] { return false; });
        return;
    }
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        std::string text = reason.Length() > 0 ? reason.Ptr() : "";
        SendCloseLocked(code, text.c_str(), false);
    }
    if (m_State == STATE_OPEN) {
        m_State = STATE_CLOSING;
        m_pTimer->SetInterval(WS_CLOSE_WAIT_MS);
        m_pTimer->Restart();
        m_pTimer->Enable();
    }
    Pump([] { return false; });
}

bool CWebSocketClient::SendText(const CString& text) {
    std::string bytes = text.Length() > 0 ? text.Ptr() : "";
    return SendFrame(WS_OP_TEXT, bytes.data(), static_cast<int>(bytes.size()));
}

bool CWebSocketClient::SendText(const void* data, int length) { return SendFrame(WS_OP_TEXT, data, length); }

bool CWebSocketClient::SendBinary(const void* data, int length) { return SendFrame(WS_OP_BINARY, data, length); }

bool CWebSocketClient::Ping(const void* data, int length) {
    if (length > WS_MAX_CONTROL) return false;
    return SendFrame(WS_OP_PING, data, length);
}

bool CWebSocketClient::SendFrame(int opcode, const void* data, int length) {
    if (m_State != STATE_OPEN || length < 0) return false;
    std::lock_guard<std::mutex> guard(m_Mutex);
    if (m_bCloseSent) return false;
    CBuffer frame;
    m_pCodec->AppendFrame(&frame, opcode, data, static_cast<size_t>(length));
    m_TcpManager.SendData(m_hConnection, frame.Data(), frame.Length());
    return true;
}

void CWebSocketClient::SendCloseLocked(int code, const char* reason, bool drop) {
    if (!m_bCloseSent) {
        CBuffer frame;
        m_pCodec->AppendClose(&frame, code, reason);
        m_TcpManager.SendData(m_hConnection, frame.Data(), frame.Length());
        m_bCloseSent = true;
    }
    if (drop && !m_bFlushed) {
        m_bFlushed = true;
        m_TcpManager.Disconnect(m_hConnection, true);
    }
}

void CWebSocketClient::ClientConnect(HConnection hConnection) {
    if (m_State == STATE_UPGRADING && m_pHttpManager) m_pHttpManager->ClientConnect(hConnection);
}

void CWebSocketClient::ClientData(HConnection hConnection, void* data, int length) {
    if (hConnection != m_hConnection) return;
    if (!m_bTakenOver) {
        m_pHttpManager->ClientData(hConnection, data, length);
        SyncHttpPause();
        return;
    }
    m_pCodec->Feed(static_cast<char*>(data), static_cast<size_t>(length));
}

void CWebSocketClient::SyncHttpPause() {
    bool paused = m_hConnection != nullptr && m_pHttpManager->IsPaused(m_hConnection);
    if (paused == m_bHttpPaused) return;
    m_bHttpPaused = paused;
    m_TcpManager.PauseReceive(m_hConnection, paused);
}

void CWebSocketClient::Dispatch() {
    if (m_pHttpManager && !m_bTakenOver) {
        m_pHttpManager->Dispatch();
        if (!m_bTakenOver) SyncHttpPause();
    }
    Deliver();
    bool closeReceived;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        closeReceived = m_bCloseReceived;
    }
    if (m_State == STATE_OPEN && closeReceived) {
        // The server's close was answered on the socket thread: its end of
        // the connection is awaited from here on, for a bounded time.
        m_State = STATE_CLOSING;
        m_pTimer->SetInterval(WS_CLOSE_WAIT_MS);
        m_pTimer->Restart();
        m_pTimer->Enable();
    }
}

void CWebSocketClient::ClientDisconnect(HConnection hConnection, bool, int reason) {
    if (hConnection != m_hConnection || m_State == STATE_IDLE) return;
    m_pTimer->Disable();
    if (!m_bTakenOver) {
        // An answer read up to the end of the connection completes now.
        CString tlsError = m_TcpManager.GetTLSError(hConnection);
        m_pHttpManager->ClientDisconnect(hConnection, true, reason);
        m_hConnection = nullptr;
        m_pHttpManager->Dispatch();
        m_State = STATE_IDLE;
        if (m_LastError.Length() > 0) return;
        CString where = Where();
        if (m_bTimedOut) {
            m_LastError = "no answer to the upgrade from " + where + " within " + ToString(m_TimeoutMs) + " ms";
        } else if (tlsError.Length() > 0) {
            m_LastError = "TLS with " + where + " failed: " + tlsError;
        } else if (reason == TCPIP_REASON_RESOLVE) {
            m_LastError = "cannot resolve the host name " + m_Address;
        } else if (reason == TCPIP_REASON_FAILED) {
            m_LastError = "connection to " + where + " refused or unreachable";
        } else {
            m_LastError = where + " closed the connection without an answer";
        }
        return;
    }
    // What arrived before the end still goes out first.
    Deliver();
    int code;
    CString text;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        code = m_PeerCode != 0 ? m_PeerCode : WS_CLOSE_ABNORMAL;
        text = m_PeerReason;
    }
    m_hConnection = nullptr;
    m_State = STATE_IDLE;
    m_CloseCode = code;
    m_CloseReason = text;
    m_pCallback->WsClosed(code, text);
}

void CWebSocketClient::HttpParseError(HConnection hConnection) {
    if (hConnection != m_hConnection || m_State != STATE_UPGRADING) return;
    m_LastError = "unreadable HTTP answer from " + Where();
    m_TcpManager.Disconnect(hConnection, false);
}

void CWebSocketClient::HttpRequest(HConnection hConnection, HttpVersion_t, CString, CString, const HttpHeader_t&,
                                   const CBuffer&) {
    if (hConnection != m_hConnection || m_State != STATE_UPGRADING) return;
    m_LastError = Where() + " sent a request instead of an answer";
    m_TcpManager.Disconnect(hConnection, false);
}

void CWebSocketClient::HttpResponse(HConnection hConnection, HttpVersion_t, int code, CString phrase,
                                    const HttpHeader_t& header, const CBuffer&) {
    // After the connection's end (m_hConnection null) only the verdict is kept.
    bool live = hConnection == m_hConnection;
    if ((!live && m_hConnection != nullptr) || m_State != STATE_UPGRADING || m_Status != 0) return;
    if (code >= 100 && code < 200 && code != 101) return;  // interim answers
    m_Status = code;
    if (code != 101) {
        m_LastError = "HTTP " + ToString(code) + (phrase.Length() > 0 ? " " + phrase : CString()) + " from " + Where();
    } else if (!WsCheckAccept(code, header, m_Key, m_Protocols, &m_Protocol)) {
        const CString* pAccept = HttpFindField(header, "Sec-WebSocket-Accept");
        bool right = pAccept != nullptr && *pAccept == WsAcceptKey(m_Key);
        m_LastError = (right ? "unacceptable upgrade terms (an extension, or a subprotocol not offered) from "
                             : "wrong Sec-WebSocket-Accept from ") + Where();
    } else if (!live) {
        m_LastError = Where() + " closed the connection right after accepting the upgrade";
    } else {
        CBuffer rest;
        if (m_pHttpManager->TakeOver(hConnection, &rest)) {
            m_bTakenOver = true;
            m_bAccepted = true;
            // The parser stopped after the 101 and wanted the reading paused.
            if (m_bHttpPaused) m_TcpManager.PauseReceive(hConnection, false);
            m_bHttpPaused = false;
            m_pCodec.reset(new CWebSocketCodec(WS_ROLE_CLIENT, this, static_cast<uint64_t>(m_MaxMessage)));
            m_State = STATE_OPEN;
            // The server may have sent frames right behind its answer.
            if (rest.Length() > 0) m_pCodec->Feed(static_cast<char*>(rest.Data()), static_cast<size_t>(rest.Length()));
            return;
        }
        m_LastError = "the upgrade from " + Where() + " could not be taken over";
    }
    if (live) m_TcpManager.Disconnect(hConnection, false);
}

void CWebSocketClient::TimerExpire(CTimer*) {
    // The loop pumps the timers after the connection events: the
    // connection may already be gone.
    if (m_State == STATE_IDLE) return;
    if (m_State == STATE_UPGRADING) m_bTimedOut = true;
    m_TcpManager.Disconnect(m_hConnection, false);
}

void CWebSocketClient::Deliver() {
    CVector<Event_t*> events;
    bool resume = false;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        if (m_Events.Count() == 0) return;
        events = m_Events;
        m_Events.RemoveAll();
        m_EventBytes = 0;
        resume = m_bPaused;
        m_bPaused = false;
    }
    if (resume && m_hConnection) m_TcpManager.PauseReceive(m_hConnection, false);
    for (int i = 0; i < events.Count(); i++) {
        Event_t* pEvent = events[i];
        if (pEvent->opcode == WS_OP_PONG) m_pCallback->WsPong(pEvent->payload);
        else m_pCallback->WsMessage(pEvent->opcode == WS_OP_TEXT, pEvent->payload);
        delete pEvent;
        m_Delivered++;
    }
}

void CWebSocketClient::WsData(int opcode, char* data, size_t length, bool first, bool last) {
    if (first) m_Message.Empty();
    m_Message.WriteData(data, static_cast<int>(length));
    if (!last) return;
    Event_t* pEvent = new Event_t{opcode, m_Message};
    m_Message.Empty();
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Events.AddToTail(pEvent);
    m_EventBytes += pEvent->payload.Length();
    // An owner that does not call Wait stops the reading, so the queue
    // holds about one largest message more than the bound.
    if (m_EventBytes >= m_MaxMessage && !m_bPaused) {
        m_bPaused = true;
        m_TcpManager.PauseReceive(m_hConnection, true);
    }
}

void CWebSocketClient::WsPing(const char* data, size_t length) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    // A server that pings without reading gets no more pongs than the
    // backlog bound: our queue does not grow with its pings.
    if (m_bCloseSent || m_TcpManager.GetSendBacklog(m_hConnection).queued > WSCLIENT_MAX_PONG_BACKLOG) return;
    CBuffer frame;
    m_pCodec->AppendFrame(&frame, WS_OP_PONG, data, length);
    m_TcpManager.SendData(m_hConnection, frame.Data(), frame.Length());
}

void CWebSocketClient::WsPong(const char* data, size_t length) {
    Event_t* pEvent = new Event_t{WS_OP_PONG, CBuffer()};
    pEvent->payload.WriteData(data, static_cast<int>(length));
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_Events.AddToTail(pEvent);
    m_EventBytes += static_cast<int>(length);
}

void CWebSocketClient::WsClose(int code, const char* reason, size_t length) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_bCloseReceived = true;
    m_PeerCode = code;
    m_PeerReason = CString(std::string(reason, length).c_str());
    // The answer repeats the server's code (none for a close without one);
    // the server ends the connection after it.
    SendCloseLocked(code == WS_CLOSE_NO_STATUS ? 0 : code, "", false);
}

void CWebSocketClient::WsError(int code, const char* reason) {
    std::lock_guard<std::mutex> guard(m_Mutex);
    m_PeerCode = code;
    m_PeerReason = reason;
    SendCloseLocked(code, reason, true);
}
