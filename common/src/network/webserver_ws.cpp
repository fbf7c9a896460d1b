// The web server's WebSocket endpoints: the opening handshake on a loop's
// HTTP engine, the connection taken over from it, frames decoded on the
// loop's dispatch into whole messages, the close handshake, pings, and the
// bounds (inbound bytes, message size, send queue) a peer runs into.
#include <cstring>

#include "common/src/cbase.h"
#include "common/src/network/webserver_loop.h"
#include "common/src/osutils.h"

namespace {

// The path of a request target: up to its query.
CString PathOf(const CString& uri) {
    // Find gives a negative index when the target has no "?", so the whole target is the path;
    // "/chat?room=1" gives "/chat". Endpoints then match this path exactly, case included.
    int query = uri.Find("?", 0);
    return query < 0 ? uri : uri.Left(query);
}

}  // namespace

// ---------------------------------------------------------------------------
// CWebServer: the endpoints and the calls that reach a connection's loop.

void CWebServer::AddWebSocket(const CString& path, IWebSocketCallback* pCallback, const WebSocketOptions_t& options) {
    // Endpoints may be registered only while no loop exists. Connections keep pointers into
    // m_WsEndpoints, so the vector must not grow once loops can look it up.
    OS_ASSERTMSG(m_Loops.empty(), "Reason: %s", "CWebServer: AddWebSocket after Init");
    // A maxMessage of 0 would make the codec refuse every non-empty data frame. A pingSeconds of 0
    // turns pings off.
    OS_ASSERTMSG(pCallback != nullptr && options.maxMessage > 0 && options.pingSeconds >= 0, "Reason: %s",
                 "CWebServer: bad WebSocket endpoint");
    // FindWebSocket returns the first match, so a second endpoint on the same path could never be
    // reached.
    OS_ASSERTMSG(FindWebSocket(path) == nullptr, "Reason: %s", "CWebServer: WebSocket path added twice");
    m_WsEndpoints.push_back(WsEndpoint_t{path, pCallback, options});
}

// A linear search by exact path. It returns a pointer into m_WsEndpoints, or null when no endpoint
// has that path.
const CWebServer::WsEndpoint_t* CWebServer::FindWebSocket(const CString& path) const {
    for (const WsEndpoint_t& endpoint : m_WsEndpoints) {
        if (endpoint.path == path) return &endpoint;
    }
    return nullptr;
}

// With one loop every call runs on that loop's thread, so the frame is sent at once. Otherwise it
// is sent at once only on the connection's own loop, and copied into that loop's inbox from
// anywhere else. A posted message returns true before WsSend's checks of state and queue size have
// run.
bool CWebServer::SendWebSocket(HConnection h, const void* data, int length, bool text) {
    OS_ASSERTMSG(length >= 0, "Reason: %s", "CWebServer: negative message length");
    if (m_Loops.size() == 1) return m_Loops[0]->WsSend(h, data, length, text);
    // LoopOf gives null for a handle that belongs to no loop.
    CWebLoop* pLoop = LoopOf(h);
    if (pLoop == nullptr) return false;
    if (pLoop == WebCurrentLoop()) return pLoop->WsSend(h, data, length, text);
    pLoop->PostWs(h, data, length, text ? WS_OP_TEXT : WS_OP_BINARY, 0);
    return true;
}

void CWebServer::CloseWebSocket(HConnection h, int code, const CString& reason) {
    // WsValidCloseCode refuses 0, so an empty close frame cannot be asked for through this call.
    OS_ASSERTMSG(WsValidCloseCode(code), "Reason: %s", "CWebServer: a close code no close frame may carry");
    if (m_Loops.size() == 1) {
        m_Loops[0]->WsClose(h, code, reason);
        return;
    }
    CWebLoop* pLoop = LoopOf(h);
    if (pLoop == nullptr) return;
    // From another thread the reason's bytes and the code travel in the posted item, with
    // WS_OP_CLOSE marking it as a close.
    if (pLoop == WebCurrentLoop()) pLoop->WsClose(h, code, reason);
    else pLoop->PostWs(h, reason.Ptr(), reason.Length(), WS_OP_CLOSE, code);
}

// ---------------------------------------------------------------------------
// CWebLoop::CWsConnection: the codec's findings, handed to the loop.

CWebLoop::CWsConnection::CWsConnection(CWebLoop* pOwner, HConnection hConnection,
                                       const CWebServer::WsEndpoint_t* pEndpointOf)
    : pLoop(pOwner), h(hConnection), pEndpoint(pEndpointOf),
      codec(WS_ROLE_SERVER, this, static_cast<uint64_t>(pEndpointOf->options.maxMessage)) {}

// The codec calls this for each slice of a data message, in order. first and last mark the
// message's ends, and opcode is the message's own opcode even on continuation frames.
void CWebLoop::CWsConnection::WsData(int opcode, char* data, size_t length, bool first, bool last) {
    // Once we closed, the application hears nothing more.
    if (state != WS_OPEN) return;
    IWebSocketCallback* pCallback = pEndpoint->pCallback;
    // The data points into the received block and stays valid only during this call, which matches
    // what WsMessage promises.
    if (first && last) {
        // A message in one slice goes out from the received block.
        pCallback->WsMessage(h, data, static_cast<int>(length), opcode == WS_OP_TEXT);
        return;
    }
    // A fragmented message is collected in one block. The first slice resets the block and records
    // whether the message is text.
    if (first) {
        message.Empty();
        bText = opcode == WS_OP_TEXT;
    }
    // The codec bounds a message by the endpoint's maximum before its bytes
    // come: the block grows to at most that.
    if (length > 0) message.WriteData(data, static_cast<int>(length));
    // Later slices only append, until the last one hands over the whole message.
    if (!last) return;
    pCallback->WsMessage(h, static_cast<const char*>(message.Data()), message.Length(), bText);
    // A block grown past HTTP_KEEP_BODY_BLOCK by one large message is freed. A smaller one is kept
    // for the next message.
    if (message.Capacity() > HTTP_KEEP_BODY_BLOCK) message.Release();
    else message.Empty();
}

void CWebLoop::CWsConnection::WsPing(const char* data, size_t length) {
    // A pong echoes the ping's payload. Once our close has gone out, pings are no longer answered.
    if (state == WS_OPEN) pLoop->WsFrame(this, WS_OP_PONG, data, length);
}

// The codec calls this when a peer's close frame is complete, and it has already stopped decoding
// by then.
void CWebLoop::CWsConnection::WsClose(int code, const char* reason, size_t length) {
    // The codec hands the reason out without a terminator.
    CString text;
    // With no reason bytes, text stays empty and the reason reported is "".
    if (length > 0) {
        char* buffer = text.GetBuffer(static_cast<int>(length) + 1);
        memcpy(buffer, reason, length);
        buffer[length] = 0;
        text.ReleaseBuffer();
    }
    // If our own close was already sent (WS_CLOSE_SENT), the peer's close is its answer and
    // nothing more goes out.
    if (state == WS_OPEN) {
        // Answered with the same code and reason (none for none), then the
        // server ends the TCP connection: its side waits in TIME_WAIT, not
        // the client's.
        CBuffer out;
        // A peer's empty close arrives as WS_CLOSE_NO_STATUS, which WsValidCloseCode refuses. It
        // is turned into 0 so AppendClose writes an empty close frame instead of asserting.
        codec.AppendClose(&out, code == WS_CLOSE_NO_STATUS ? 0 : code, text.Ptr());
        pLoop->m_ConnectionManager.SendData(h, out.Data(), out.Length());
    }
    // The TCP connection is closed before the report. WsReport sets WS_CLOSED, so a later WsGone
    // does not report a second time.
    pLoop->Close(h);
    pLoop->WsReport(this, code, text);
}

// The codec calls this once, on the first fault it finds. Unless a close was already sent, the
// peer gets a close with the fault's code, and the application hears the same code.
void CWebLoop::CWsConnection::WsError(int code, const char* reason) {
    TRACE("CWebServer: closing a WebSocket: %s", reason);
    if (state == WS_OPEN) {
        CBuffer out;
        codec.AppendClose(&out, code, reason);
        pLoop->m_ConnectionManager.SendData(h, out.Data(), out.Length());
    }
    pLoop->Close(h);
    pLoop->WsReport(this, code, reason);
}

// ---------------------------------------------------------------------------
// CWebLoop: the WebSocket connections of one loop.

CWebLoop::CWsConnection* CWebLoop::WsFind(HConnection h) const {
    auto it = m_WsConns.find(h);
    return it == m_WsConns.end() ? nullptr : it->second;
}

// The caller passes a parsed request head. False means no endpoint has the path, so the request is
// not taken. True means the request was answered here, either accepted or refused.
bool CWebLoop::WsUpgrade(HConnection h, HttpVersion_t version, const CString& method, const CString& uri,
                         const HttpHeader_t& header, const CBuffer& body) {
    const CWebServer::WsEndpoint_t* pEndpoint = m_pServer->FindWebSocket(PathOf(uri));
    if (pEndpoint == nullptr) return false;
    CBuffer out;
    // The body's length goes in so that a request carrying one is refused.
    WsUpgrade_t check = WsCheckUpgrade(version, method, header, body.Length());
    CVector<CString> offered;
    CWsConnection* pConn = nullptr;
    // The connection is entered before WsOpen runs. SendWebSocket or CloseWebSocket called from
    // inside WsOpen then find it in WS_OPENING, and their frames wait in early until the 101 has
    // been written.
    if (check == WS_UPGRADE_OK) {
        offered = WsOfferedProtocols(header);
        pConn = new CWsConnection(this, h, pEndpoint);
        m_WsConns[h] = pConn;
        CString protocol;
        bool accepted = pEndpoint->pCallback->WsOpen(h, uri, header, offered, &protocol);
        // An empty protocol is always acceptable. Otherwise it must equal one of the offered
        // elements exactly.
        bool known = protocol.Length() == 0;
        for (int i = 0; i < offered.Count() && !known; i++) known = offered[i] == protocol;
        OS_ASSERTMSG(known, "Reason: %s", "CWebServer: a subprotocol the client did not offer");
        if (accepted) {
            // WsCheckUpgrade returns WS_UPGRADE_OK only when a Sec-WebSocket-Key field is present,
            // so pKey is not null here.
            const CString* pKey = HttpFindField(header, "Sec-WebSocket-Key");
            WsAppendAccept(&out, *pKey, protocol);
            // The frames sent during WsOpen go out in the same send, right after the 101's head.
            if (pConn->early.Length() > 0) out.WriteData(pConn->early.Data(), pConn->early.Length());
            pConn->early.Release();
        } else {
            TRACE("CWebServer: 403 WebSocket refused by the application");
            // The entry is erased before the delete, so the map never holds a freed connection.
            m_WsConns.erase(h);
            delete pConn;
            pConn = nullptr;
            WsAppendRefusal(&out, 403);
        }
    } else {
        // WsUpgradeStatus turns the check's result into 400, 405 or 426.
        TRACE("CWebServer: %d WebSocket handshake refused", WsUpgradeStatus(check));
        WsAppendRefusal(&out, WsUpgradeStatus(check), check);
    }
    // Whether accepted or refused, the answer is queued before any close of the connection.
    m_ConnectionManager.SendData(h, out.Data(), out.Length());
    if (pConn == nullptr) {
        // The parser stays stopped: whatever the client sent after its
        // request dies with the connection.
        Close(h);
        return true;
    }
    // The bytes after the head are the first frames.
    CBuffer unparsed;
    // The HTTP manager gives up the connection here and hands over the bytes it had read past the
    // head.
    m_pHttpManager->TakeOver(h, &unparsed);
    // This counts the open connections. WsGone decrements it, so each increment is matched by
    // exactly one decrement per connection.
    m_pServer->m_WsCount.fetch_add(1, std::memory_order_relaxed);
    // The silence check and the ping period both count from the switch.
    DWORD now = OS_GetTickCount();
    pConn->receiveTick = now;
    pConn->pingTick = now;
    // A close sent inside WsOpen keeps its state.
    if (pConn->state == CWsConnection::WS_OPENING) pConn->state = CWsConnection::WS_OPEN;
    else pConn->closeTick = now;
    // Frames that came in with the request are decoded now, without waiting for the next
    // WsReceive.
    if (unparsed.Length() > 0) {
        pConn->inbound.WriteData(unparsed.Data(), unparsed.Length());
        WsDecode(pConn);
    }
    return true;
}

// Bytes are only collected here and decoded later by WsWatch. A handle with no WebSocket entry is
// left alone, and the empty-map test keeps that cheap for plain HTTP.
void CWebLoop::WsReceive(HConnection h, void* data, int length) {
    if (m_WsConns.empty()) return;
    CWsConnection* pConn = WsFind(h);
    if (pConn == nullptr) return;
    pConn->inbound.WriteData(data, length);
    // bReady keeps a handle from entering m_WsReady twice. WsDecode clears it.
    if (!pConn->bReady) {
        pConn->bReady = true;
        m_WsReady.push_back(h);
    }
    // Past WEB_WS_MAX_INBOUND undecoded bytes, reading stops. WsDecode lifts this pause once it
    // has emptied the block.
    if (pConn->inbound.Length() > WEB_WS_MAX_INBOUND) WsPause(pConn, WS_PAUSE_INBOUND, true);
}

// pauses is a set of reason bits. Only changes between none and some reach the connection manager.
// For example, held and then inbound pauses once, and reading resumes only after both are cleared.
void CWebLoop::WsPause(CWsConnection* pConn, unsigned reason, bool on) {
    unsigned before = pConn->pauses;
    pConn->pauses = on ? before | reason : before & ~reason;
    if ((before == 0) != (pConn->pauses == 0)) m_ConnectionManager.PauseReceive(pConn->h, pConn->pauses != 0);
}

// Every waiting byte is decoded in one go.
void CWebLoop::WsDecode(CWsConnection* pConn) {
    pConn->bReady = false;
    if (pConn->inbound.Length() == 0) return;
    // receiveTick is what WsWatch's silence check compares against.
    pConn->receiveTick = OS_GetTickCount();
    // Bytes keep a WebSocket alive as requests keep an HTTP connection.
    int index = m_Timers.FindKey(pConn->h);
    // The connection's idle timer restarts, except on a connection already closing.
    if (index >= 0 && !IsClosing(pConn->h)) m_Timers.Value(index)->Restart();
    // Decoded in place: the codec unmasks the block the bytes wait in. No
    // other thread appends meanwhile (the dispatch lock is held).
    pConn->codec.Feed(static_cast<char*>(pConn->inbound.Data()), static_cast<size_t>(pConn->inbound.Length()));
    // A block grown past HTTP_KEEP_BODY_BLOCK is freed; a smaller one is kept for reuse.
    if (pConn->inbound.Capacity() > HTTP_KEEP_BODY_BLOCK) pConn->inbound.Release();
    else pConn->inbound.Empty();
    if (pConn->pauses & WS_PAUSE_INBOUND) WsPause(pConn, WS_PAUSE_INBOUND, false);
}

// First, connections that received bytes are decoded. Then, when scan is set, close waits and ping
// periods are checked.
void CWebLoop::WsWatch(DWORD now, bool scan) {
    std::vector<HConnection> ready;
    // Swapping leaves m_WsReady empty during decoding, so handles added meanwhile wait for the
    // next call. WsFind skips handles whose connection is gone.
    ready.swap(m_WsReady);
    for (HConnection h : ready) {
        CWsConnection* pConn = WsFind(h);
        if (pConn != nullptr) WsDecode(pConn);
    }
    if (!scan || m_WsConns.empty()) return;
    std::vector<HConnection> silent;
    for (auto& entry : m_WsConns) {
        CWsConnection* pConn = entry.second;
        // Our close went unanswered for WS_CLOSE_WAIT_MS, so the TCP connection is closed without
        // waiting any longer.
        if (pConn->state == CWsConnection::WS_CLOSE_SENT && now - pConn->closeTick >= WS_CLOSE_WAIT_MS) {
            TRACE("CWebServer: a WebSocket peer did not answer our close");
            Close(pConn->h);
            continue;
        }
        int pingSeconds = pConn->pEndpoint->options.pingSeconds;
        // This skips endpoints without pings, and connections that are opening or closing.
        if (pingSeconds == 0 || pConn->state != CWsConnection::WS_OPEN) continue;
        // With pingSeconds 30, the period is 30000 ms. A ping goes out every 30 s, and 60 s
        // without any received byte ends the connection. Unsigned tick subtraction keeps both
        // tests right across a tick wraparound.
        DWORD period = static_cast<DWORD>(pingSeconds) * 1000;
        if (now - pConn->receiveTick >= 2 * period) {
            // Silent connections are only collected during the walk over m_WsConns, and
            // disconnected after it.
            silent.push_back(pConn->h);
        } else if (now - pConn->pingTick >= period) {
            pConn->pingTick = now;
            WsFrame(pConn, WS_OP_PING, "", 0);
        }
    }
    for (HConnection h : silent) {
        TRACE("CWebServer: closing a WebSocket that answers no pings");
        m_ConnectionManager.Disconnect(h, false);
    }
}

// Before the 101 has gone out, frames wait in early, which WsUpgrade appends after the answer's
// head.
void CWebLoop::WsFrame(CWsConnection* pConn, int opcode, const void* data, size_t length) {
    if (pConn->state == CWsConnection::WS_OPENING) {
        pConn->codec.AppendFrame(&pConn->early, opcode, data, length);
        return;
    }
    // One block per sending thread, kept unless a large message grew it.
    thread_local CBuffer t_Frame;
    // The header and the payload are joined so that each frame takes a single SendData call.
    CBuffer& frame = t_Frame;
    frame.Empty();
    unsigned char header[WS_MAX_HEADER];
    // fin is always true: a message is sent as one unfragmented frame, unmasked because this is
    // the server side.
    size_t headerLength = pConn->codec.EncodeHeader(header, opcode, true, length);
    // The block is sized once for the whole frame before anything is written.
    frame.CheckSize(static_cast<int>(headerLength + length));
    frame.WriteData(header, static_cast<int>(headerLength));
    if (length > 0) frame.WriteData(data, static_cast<int>(length));
    m_ConnectionManager.SendData(pConn->h, frame.Data(), frame.Length());
    if (frame.Capacity() > HTTP_KEEP_BODY_BLOCK) frame.Release();
}

// Sending fails for an unknown handle, a connection being closed, and a socket whose close was
// already sent or received.
bool CWebLoop::WsSend(HConnection h, const void* data, int length, bool text) {
    CWsConnection* pConn = WsFind(h);
    if (pConn == nullptr || IsClosing(h)) return false;
    if (pConn->state != CWsConnection::WS_OPEN && pConn->state != CWsConnection::WS_OPENING) return false;
    // While opening, the early buffer stands in for the send queue.
    uint64_t queued = pConn->state == CWsConnection::WS_OPENING ? static_cast<uint64_t>(pConn->early.Length())
                                                                 : m_ConnectionManager.GetSendState(h).queued;
    // The bound is checked before the frame is added. Below 4194304 queued bytes a message of any
    // size is taken, so the queue can pass the bound by one message.
    if (queued >= static_cast<uint64_t>(WEB_WS_MAX_QUEUED)) return false;
    WsFrame(pConn, text ? WS_OP_TEXT : WS_OP_BINARY, data, static_cast<size_t>(length));
    // Nothing has been sent yet, so there is no idle timer to restart and no queue to check.
    if (pConn->state == CWsConnection::WS_OPENING) return true;
    int index = m_Timers.FindKey(h);
    if (index >= 0) m_Timers.Value(index)->Restart();
    // Inside the dispatch the queue is looked at now, else by the next Watch.
    if (WebCurrentLoop() == this) LimitAnswers(h);
    else m_AnswerChecks.push_back(h);
    return true;
}

// Only the first close counts. Afterwards the state is no longer WS_OPEN or WS_OPENING, and later
// calls return.
void CWebLoop::WsClose(HConnection h, int code, const CString& reason) {
    CWsConnection* pConn = WsFind(h);
    if (pConn == nullptr || IsClosing(h)) return;
    if (pConn->state != CWsConnection::WS_OPEN && pConn->state != CWsConnection::WS_OPENING) return;
    CBuffer out;
    pConn->codec.AppendClose(&out, code, reason.Ptr());
    // While opening, the close follows the 101 and any frames sent before it. Its closeTick was
    // already set in WsUpgrade.
    if (pConn->state == CWsConnection::WS_OPENING) {
        pConn->early.WriteData(out.Data(), out.Length());
    } else {
        m_ConnectionManager.SendData(h, out.Data(), out.Length());
        // closeTick starts the WS_CLOSE_WAIT_MS wait that WsWatch applies.
        pConn->closeTick = OS_GetTickCount();
    }
    // WS_CLOSE_SENT makes WsData drop further messages and WsWatch time the peer's answer.
    pConn->state = CWsConnection::WS_CLOSE_SENT;
}

// The bytes are copied, because the caller's buffer need not outlive the call. code matters only
// for WS_OP_CLOSE.
void CWebLoop::PostWs(HConnection h, const void* data, int length, int opcode, int code) {
    Posted_t posted{h, CBuffer(), false, opcode, code};
    if (length > 0) posted.buf.WriteData(data, length);
    {
        std::lock_guard<std::mutex> lock(m_InboxLock);
        m_Inbox.push_back(posted);
        // The flag is stored with release order under the lock, so the loop can test it without
        // the lock and still see the appended item.
        m_bInbox.store(true, std::memory_order_release);
    }
    // This wakes the loop so the posted item does not wait for other traffic.
    m_ConnectionManager.WakePass();
}

// The report is made at most once per connection. The state is set before the callback, so a later
// WsClose, WsError or WsGone adds nothing.
void CWebLoop::WsReport(CWsConnection* pConn, int code, const CString& reason) {
    if (pConn->state == CWsConnection::WS_CLOSED) return;
    pConn->state = CWsConnection::WS_CLOSED;
    pConn->pEndpoint->pCallback->WsClosed(pConn->h, code, reason);
}

// The connection has ended. If no close was reported, it is reported now as WS_CLOSE_ABNORMAL.
// Then the entry is freed and the count lowered.
void CWebLoop::WsGone(HConnection h) {
    auto it = m_WsConns.find(h);
    if (it == m_WsConns.end()) return;
    CWsConnection* pConn = it->second;
    WsReport(pConn, WS_CLOSE_ABNORMAL, "");
    m_WsConns.erase(it);
    delete pConn;
    m_pServer->m_WsCount.fetch_sub(1, std::memory_order_relaxed);
}

// For a WebSocket, a hold is one more pause reason, beside the inbound bound. Other connections
// are held by the HTTP manager.
void CWebLoop::HoldReading(HConnection h, bool held) {
    CWsConnection* pConn = WsFind(h);
    if (pConn != nullptr) WsPause(pConn, WS_PAUSE_HELD, held);
    else m_pHttpManager->Hold(h, held);
}
