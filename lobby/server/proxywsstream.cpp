#include "lobby/server/proxywsstream.h"

#include <climits>
#include <cstring>
#include <vector>

#include "common/src/cbase.h"
#include "lobby/server/proxycore.h"

namespace {

uint32_t ReadSize(const void* p) {
    uint32_t v;
    memcpy(&v, p, 4);
    return v;
}

// The path of a request target: "/a?b" is "/a".
std::string PathOf(const CString& uri) {
    std::string path(uri.Ptr(), static_cast<size_t>(uri.Length()));
    size_t query = path.find('?');
    return query == std::string::npos ? path : path.substr(0, query);
}

}  // namespace

CProxyWsStream::CProxyWsStream(CProxyWs* pHost, bool tls)
    : m_pHost(pHost), m_pConfig(&pHost->Config()), m_pStats(&pHost->Stats()), m_bTLS(tls) {}

CProxyWsStream::~CProxyWsStream() {
    // The record goes without a disconnect (the relay stops): the parser
    // goes with the host's engine.
}

bool CProxyWsStream::Data(CProxyCore* pCore, CNatClient* pClient, char* data, int length, char* held, int* pHeld) {
    m_hConnection = pClient->hConnection;
    m_pCore = pCore;
    m_pClient = pClient;
    if (m_State == STATE_SNIFF) {
        int take = length < 4 - m_SniffHave ? length : 4 - m_SniffHave;
        memcpy(m_Sniff + m_SniffHave, data, static_cast<size_t>(take));
        m_SniffHave += take;
        if (m_SniffHave < 4) return true;
        if (m_Sniff[3] != ' ') {
            // A relay packet's size field: the bytes held before this block
            // go first, then the block, as they came.
            *pHeld = m_SniffHave - take;
            memcpy(held, m_Sniff, static_cast<size_t>(*pHeld));
            return false;
        }
        m_State = STATE_HANDSHAKE;
        m_pHost->Begin(m_hConnection);
        m_bParser = true;
        // The held bytes and this block are one stream to the parser.
        char first[4];
        int before = m_SniffHave - take;
        memcpy(first, m_Sniff, static_cast<size_t>(before));
        if (before > 0) m_pHost->Feed(this, m_hConnection, first, before);
    }
    if (m_State == STATE_HANDSHAKE) {
        if (m_Refusal == 0) m_pHost->Feed(this, m_hConnection, data, length);
        if (m_Refusal != 0) {
            m_pCore->StreamDrop(pClient, kProxyStreamLeaving);
        } else if (m_State == STATE_OPEN && m_Unparsed.Length() > 0) {
            // The first frames came with the head.
            CBuffer first;
            first.WriteData(m_Unparsed.Data(), m_Unparsed.Length());
            m_Unparsed.Release();
            Decode(static_cast<char*>(first.Data()), first.Length());
        }
    } else if (m_State == STATE_OPEN) {
        Decode(data, length);
    }
    m_pCore = nullptr;
    m_pClient = nullptr;
    return true;
}

void CProxyWsStream::Request(HttpVersion_t version, const CString& method, const CString& uri,
                             const HttpHeader_t& header, const CBuffer& body) {
    if (m_State != STATE_HANDSHAKE || m_Refusal != 0) return;
    WsUpgrade_t upgrade = WsCheckUpgrade(version, method, header, body.Length());
    const CString* pOrigin = HttpFindField(header, "Origin");
    if (upgrade == WS_UPGRADE_BAD_REQUEST) return Refuse(400, upgrade, RELAY_WS_BAD_REQUEST);
    if (PathOf(uri) != m_pConfig->path) return Refuse(404, upgrade, RELAY_WS_BAD_PATH);
    if (upgrade == WS_UPGRADE_BAD_METHOD) return Refuse(405, upgrade, RELAY_WS_BAD_REQUEST);
    if (pOrigin && !m_pConfig->OriginAllowed(pOrigin->Ptr())) return Refuse(403, upgrade, RELAY_WS_BAD_ORIGIN);
    if (upgrade == WS_UPGRADE_NOT_WEBSOCKET) return Refuse(426, upgrade, RELAY_WS_BAD_REQUEST);
    if (upgrade == WS_UPGRADE_BAD_VERSION) return Refuse(426, upgrade, RELAY_WS_BAD_VERSION);
    const CString* pKey = HttpFindField(header, "Sec-WebSocket-Key");
    if (!pKey) return Refuse(400, WS_UPGRADE_BAD_REQUEST, RELAY_WS_BAD_REQUEST);
    Accept(*pKey);
}

void CProxyWsStream::ParseError() {
    if (m_State == STATE_HANDSHAKE && m_Refusal == 0) Refuse(400, WS_UPGRADE_BAD_REQUEST, RELAY_WS_BAD_REQUEST);
}

void CProxyWsStream::Accept(const CString& key) {
    CBuffer answer;
    WsAppendAccept(&answer, key, CString());
    m_pStats->Add(m_pStats->wsHandshakes[RELAY_WS_OK]);
    m_pHost->TakeOver(m_hConnection, &m_Unparsed);
    m_bParser = false;
    m_State = STATE_OPEN;
    m_bWebSocket = true;
    m_pCore->StreamTransport(m_pClient, m_bTLS ? RELAY_TRANSPORT_WSS : RELAY_TRANSPORT_WS);
    m_pCodec.reset(new CWebSocketCodec(WS_ROLE_SERVER, this, static_cast<uint64_t>(m_pConfig->maxMessage)));
    if (!SendOwn(answer.Data(), answer.Length())) m_Unparsed.Release();
}

void CProxyWsStream::Refuse(int status, WsUpgrade_t upgrade, int result) {
    m_pStats->Add(m_pStats->wsHandshakes[result]);
    m_Refusal = status;
    m_RefusalUpgrade = upgrade;
    m_RefusalResult = result;
    // Nothing more of the connection is read as HTTP.
    CBuffer rest;
    m_pHost->TakeOver(m_hConnection, &rest);
    m_bParser = false;
    CBuffer answer;
    WsAppendRefusal(&answer, status, upgrade);
    SendOwn(answer.Data(), answer.Length());
}

bool CProxyWsStream::SendOwn(const void* data, int length) {
    if (m_pClient->error) return false;
    const ProxyLimits_t& limits = m_pCore->GetLimits();
    long long hard = static_cast<long long>(limits.maxQueue) * kProxyHardQueueFactor;
    int64_t queued = m_pCore->Transport()->Send(m_hConnection, data, length, limits.maxQueue,
                                                hard > INT_MAX ? INT_MAX : static_cast<int>(hard),
                                                limits.maxQueueGraceMs, 0);
    if (queued < 0) {
        Log_PrintAll("CProxyServer: Send queue overflow for %s", m_pClient->name.c_str());
        m_pCore->StreamDrop(m_pClient, RELAY_CONDEMN_SEND_QUEUE_OVERFLOW);
        return false;
    }
    m_bSent = true;
    return true;
}

void CProxyWsStream::Decode(char* data, int length) {
    if (m_bFailed || m_pClient->error || length <= 0) return;
    m_pCodec->Feed(data, static_cast<size_t>(length));
    FeedRun();
}

void CProxyWsStream::FeedRun() {
    char* run = m_pRun;
    size_t length = m_RunLength;
    m_pRun = nullptr;
    m_RunLength = 0;
    if (length == 0 || m_pClient->error) return;
    m_pCore->StreamFeed(m_pClient, run, static_cast<int>(length));
    // Logged in for a match on another shard: the record and this stream
    // are on their way, and the rest of the block waits for them there.
    if (m_pClient->moveTo >= 0) m_bMoved = true;
}

bool CProxyWsStream::TrackPackets(const char* data, size_t length, bool last) {
    size_t pos = 0;
    while (pos < length) {
        if (m_PacketLeft > 0) {
            size_t n = length - pos < m_PacketLeft ? length - pos : m_PacketLeft;
            pos += n;
            m_PacketLeft -= static_cast<uint32_t>(n);
            continue;
        }
        m_Size[m_SizeHave++] = static_cast<unsigned char>(data[pos++]);
        if (m_SizeHave < 4) continue;
        m_SizeHave = 0;
        m_PacketSize = ReadSize(m_Size);
        if (m_PacketSize < static_cast<uint32_t>(kProxyMinPacket) ||
            m_PacketSize > static_cast<uint32_t>(kProxyMaxPacket)) {
            Fail(WS_CLOSE_BAD_DATA, Sprintf("packet size %u out of range", m_PacketSize).Ptr(),
                 RELAY_CONDEMN_WS_PACKET_BOUNDARY);
            return false;
        }
        m_PacketLeft = m_PacketSize - 4;
    }
    if (last && (m_PacketLeft > 0 || m_SizeHave > 0)) {
        Fail(WS_CLOSE_BAD_DATA,
             m_SizeHave > 0 ? std::string("packet size field runs past message end")
                            : std::string(Sprintf("packet size %u runs past message end", m_PacketSize).Ptr()),
             RELAY_CONDEMN_WS_PACKET_BOUNDARY);
        return false;
    }
    return true;
}

void CProxyWsStream::WsData(int opcode, char* data, size_t length, bool first, bool last) {
    (void)first;
    if (m_bFailed || m_pClient->error) return;
    if (opcode != WS_OP_BINARY) {
        Fail(WS_CLOSE_UNSUPPORTED, "text messages are not taken", RELAY_CONDEMN_WS_PROTOCOL);
        return;
    }
    if (!TrackPackets(data, length, last) || length == 0) return;
    if (m_bMoved) {
        m_Carried.append(data, length);
        return;
    }
    // Moved down over the frame headers before it (bytes the codec is done
    // with), the payload joins the run the core walks at once. A large one
    // starts a run where it lies instead: moving it would cost more than
    // the walk it saves.
    if (m_pRun != nullptr && data != m_pRun + m_RunLength && length > static_cast<size_t>(kProxyWsJoinPacket)) {
        FeedRun();
        if (m_pClient->error) return;
        if (m_bMoved) {
            m_Carried.append(data, length);
            return;
        }
    }
    if (m_pRun == nullptr) m_pRun = data;
    if (data != m_pRun + m_RunLength) memmove(m_pRun + m_RunLength, data, length);
    m_RunLength += length;
}

void CProxyWsStream::WsPing(const char* data, size_t length) {
    if (m_bFailed || m_pClient->error) return;
    FeedRun();
    if (m_pClient->error) return;
    if (m_bMoved) {
        m_bPongDue = true;
        m_Pong.assign(data, length);
        return;
    }
    CBuffer pong;
    m_pCodec->AppendFrame(&pong, WS_OP_PONG, data, length);
    SendOwn(pong.Data(), pong.Length());
}

void CProxyWsStream::WsClose(int code, const char* reason, size_t length) {
    (void)reason;
    (void)length;
    if (m_bFailed || m_pClient->error) return;
    FeedRun();
    if (m_pClient->error) return;
    NoteClose(code);
    // Answered with the same code (none when it had none); we close TCP first.
    m_ReplyCode = code == WS_CLOSE_NO_STATUS ? 0 : code;
    m_ReplyReason.clear();
    m_bPeerClosed = true;
    if (m_bMoved) return;
    m_pCore->StreamDrop(m_pClient, kProxyStreamLeaving);
}

void CProxyWsStream::WsError(int code, const char* reason) {
    if (m_bFailed || m_pClient->error) return;
    Fail(code, reason, RELAY_CONDEMN_WS_PROTOCOL);
}

void CProxyWsStream::Fail(int code, const std::string& reason, int cause) {
    // The packets before the fault are the client's and go on.
    FeedRun();
    m_bFailed = true;
    m_ReplyCode = code;
    m_ReplyReason = reason;
    m_ReplyCause = cause;
    Log_PrintAll("CProxyServer: WebSocket %s: %d %s", m_pClient->name.c_str(), code, reason.c_str());
    if (m_bMoved) return;
    m_pCore->StreamDrop(m_pClient, cause);
}

int64_t CProxyWsStream::Send(CProxyCore* pCore, CNatClient* pClient, const void* data, int length, int softCap,
                             int hardCap, int graceMs, uintptr_t lane) {
    // Nothing of the relay's reaches a client that is not (or no longer) open.
    if (m_State != STATE_OPEN) return 0;
    IProxyTransport* pTransport = pCore->Transport();
    const char* bytes = static_cast<const char*>(data);
    // One binary message per packet: a browser's onmessage sees packets.
    // Small packets of a run are framed one after another into pieces of
    // up to kProxyWsJoinMax bytes that join the queue whole, as a relay
    // client's run does: a piece per packet would cost a queue entry and a
    // lock each. Larger ones go with their header gathered (the queue's
    // flush sends many in one system call), except over TLS: there every
    // queued piece is encrypted into records of its own, so a 16 KiB
    // packet and its header would cost a full record and a tiny one. Over
    // TLS every packet that fits is joined, and the records come out full.
    const size_t joinable = pClient->transport == RELAY_TRANSPORT_WSS ? kProxyWsJoinMax
                                                                      : static_cast<size_t>(kProxyWsJoinPacket);
    thread_local std::vector<char> t_Joined(kProxyWsJoinMax);
    size_t joined = 0;
    int64_t queued = 0;
    for (int pos = 0; pos < length;) {
        int size = length - pos >= 4 ? static_cast<int>(ReadSize(bytes + pos)) : length - pos;
        // The core walked these sizes already; a run never ends mid-packet.
        if (size < kProxyMinPacket || size > length - pos) size = length - pos;
        unsigned char head[WS_MAX_HEADER];
        size_t headLength = m_pCodec->EncodeHeader(head, WS_OP_BINARY, true, static_cast<uint64_t>(size));
        bool join = headLength + static_cast<size_t>(size) <= joinable;
        if (joined > 0 && (!join || joined + headLength + static_cast<size_t>(size) > kProxyWsJoinMax)) {
            queued = pTransport->Send(pClient->hConnection, t_Joined.data(), static_cast<int>(joined), softCap,
                                      hardCap, graceMs, lane);
            joined = 0;
            if (queued < 0) return -1;
        }
        if (join) {
            memcpy(t_Joined.data() + joined, head, headLength);
            memcpy(t_Joined.data() + joined + headLength, bytes + pos, static_cast<size_t>(size));
            joined += headLength + static_cast<size_t>(size);
        } else {
            queued = pTransport->SendGathered(pClient->hConnection, head, static_cast<int>(headLength), bytes + pos,
                                              size, softCap, hardCap, graceMs, lane);
            if (queued < 0) return -1;
        }
        pos += size;
    }
    if (joined > 0) {
        queued = pTransport->Send(pClient->hConnection, t_Joined.data(), static_cast<int>(joined), softCap, hardCap,
                                  graceMs, lane);
        if (queued < 0) return -1;
    }
    m_bSent = true;
    return queued;
}

bool CProxyWsStream::Close(CProxyCore* pCore, CNatClient* pClient, int cause) {
    m_hConnection = pClient->hConnection;
    if (m_bFlushing) return true;
    IProxyTransport* pTransport = pCore->Transport();
    if (m_State == STATE_HANDSHAKE && m_Refusal != 0) {
        // The refusal is queued: it goes out, then the connection ends.
        pTransport->Close(m_hConnection);
        m_bFlushing = true;
        m_CloseTick = OS_GetTickCount();
        m_State = STATE_CLOSING;
        return true;
    }
    if (m_State != STATE_OPEN) return false;
    int code;
    std::string reason;
    switch (cause) {
        case RELAY_CONDEMN_SEND_QUEUE_OVERFLOW:
        case RELAY_CONDEMN_NO_PROGRESS:
        case RELAY_CONDEMN_MEMORY_BUDGET:
            // Its queue is the trouble: nothing more joins it.
            return false;
        case RELAY_CONDEMN_WS_PROTOCOL:
        case RELAY_CONDEMN_WS_PACKET_BOUNDARY:
        case kProxyStreamLeaving:
            code = m_ReplyCode;
            reason = m_ReplyReason;
            break;
        case RELAY_CONDEMN_LOGIN_TIMEOUT: code = WS_CLOSE_POLICY; reason = "login timeout"; break;
        case RELAY_CONDEMN_PACKET_TIMEOUT: code = WS_CLOSE_POLICY; reason = "packet timeout"; break;
        case RELAY_CONDEMN_IDLE_TIMEOUT: code = WS_CLOSE_POLICY; reason = "idle timeout"; break;
        case RELAY_CONDEMN_AUTH_FAILURES: code = WS_CLOSE_POLICY; reason = "too many failed authentications"; break;
        case RELAY_CONDEMN_BAD_HEADER_SIZE: code = WS_CLOSE_BAD_DATA; reason = "invalid packet size"; break;
        case RELAY_CONDEMN_BUFFER_OVERFLOW: code = WS_CLOSE_TOO_BIG; reason = "input overflow"; break;
        case kProxyStreamGoingAway: code = WS_CLOSE_GOING_AWAY; reason = "relay going away"; break;
        default: code = WS_CLOSE_POLICY; reason = "logged in elsewhere"; break;
    }
    CBuffer frame;
    m_pCodec->AppendClose(&frame, code, reason.c_str());
    const ProxyLimits_t& limits = pCore->GetLimits();
    long long hard = static_cast<long long>(limits.maxQueue) * kProxyHardQueueFactor;
    if (pTransport->Send(m_hConnection, frame.Data(), frame.Length(), limits.maxQueue,
                         hard > INT_MAX ? INT_MAX : static_cast<int>(hard), limits.maxQueueGraceMs, 0) < 0) {
        return false;
    }
    NoteClose(code == 0 ? WS_CLOSE_NO_STATUS : code);
    pTransport->Close(m_hConnection);
    m_bFlushing = true;
    m_CloseTick = OS_GetTickCount();
    m_State = STATE_CLOSING;
    return true;
}

void CProxyWsStream::Tick(CProxyCore* pCore, CNatClient* pClient, DWORD now) {
    m_hConnection = pClient->hConnection;
    if (m_State == STATE_HANDSHAKE && m_Refusal == 0) {
        if (static_cast<int32_t>(now - pClient->connectTick) < m_pConfig->handshakeTimeoutMs) return;
        // Unanswered: a client this slow gets nothing to learn from.
        m_pStats->Add(m_pStats->wsHandshakes[RELAY_WS_TIMEOUT]);
        Log_PrintAll("CProxyServer: WebSocket handshake timeout, disconnecting %s", pClient->name.c_str());
        if (m_bParser) m_pHost->End(m_hConnection);
        m_bParser = false;
        m_State = STATE_CLOSING;
        m_bFlushing = m_bAborted = true;
        pCore->StreamEnd(pClient, kProxyStreamLeaving);
    } else if (m_State == STATE_CLOSING) {
        // The peer had WS_CLOSE_WAIT_MS to take our close and go. A close
        // made by this very tick reads the clock after the tick did: the
        // difference is then below 0, not a wrapped-around eternity.
        if (m_bFlushing && !m_bAborted &&
            static_cast<int32_t>(now - m_CloseTick) >= static_cast<int32_t>(WS_CLOSE_WAIT_MS)) {
            m_bAborted = true;
            pCore->Transport()->Drop(m_hConnection);
        }
    }
    // Sends are noted, not timed: the clock is read here, once a tick.
    if (m_bSent) {
        m_bSent = false;
        m_LastSend = now;
    }
    if (m_State == STATE_OPEN && m_pConfig->pingIntervalMs > 0 && !pClient->error &&
               now - m_LastSend >= static_cast<DWORD>(m_pConfig->pingIntervalMs)) {
        m_pCore = pCore;
        m_pClient = pClient;
        CBuffer ping;
        m_pCodec->AppendFrame(&ping, WS_OP_PING, "", 0);
        SendOwn(ping.Data(), ping.Length());
        m_pCore = nullptr;
        m_pClient = nullptr;
    }
}

void CProxyWsStream::Adopted(CProxyCore* pCore, CNatClient* pClient) {
    m_bMoved = false;
    m_hConnection = pClient->hConnection;
    m_pCore = pCore;
    m_pClient = pClient;
    if (m_bPongDue) {
        m_bPongDue = false;
        CBuffer pong;
        m_pCodec->AppendFrame(&pong, WS_OP_PONG, m_Pong.data(), m_Pong.size());
        SendOwn(pong.Data(), pong.Length());
    }
    if (!m_Carried.empty() && !pClient->error) {
        std::string carried;
        carried.swap(m_Carried);
        pCore->StreamFeed(pClient, &carried[0], static_cast<int>(carried.size()));
    }
    if (!pClient->error && pClient->moveTo < 0) {
        if (m_bFailed) {
            pCore->StreamDrop(pClient, m_ReplyCause);
        } else if (m_bPeerClosed) {
            pCore->StreamDrop(pClient, kProxyStreamLeaving);
        }
    }
    m_pCore = nullptr;
    m_pClient = nullptr;
}

void CProxyWsStream::Gone(CNatClient* pClient) {
    if (m_bParser) m_pHost->End(pClient->hConnection);
    m_bParser = false;
    if (m_bWebSocket) m_pStats->Add(m_pStats->wsCloses[RelayWsCloseSlot(m_FirstClose)]);
}
