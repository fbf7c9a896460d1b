// libFuzzer target: the message layer's receive path, handshake, delivery and
// its bounds against hostile peers (idle and handshake time-outs, reading
// paused while the send queue is full), driven in process over a fake
// connection manager (no sockets), so one input runs in microseconds.
//
// Random bytes die at the first checksum, so most inputs play the peer
// (messages_peer.h): the harness completes the handshake itself (it
// deciphers the manager's connect record to learn its half of the session
// key), then enciphers the records the input describes with the session key
// and the project's own CIceKey and g_pCRC, and feeds the stream in cuts the
// input chooses; while the layer has reading paused it feeds nothing (the cut
// in hand is finished, as a real transport does). It keeps a model of what
// the manager must do with every record (status, replies, deliveries, the
// reason of the one record meant to fail), of its timers (messages_timers.h:
// retried negotiate records, pings, the idle probe, both time-outs) and of
// its send level (messages_transport.h: when it must ask for the backlog,
// pause, resume, or end a stalled connection), and parses everything the
// manager sends as the peer would. Any disagreement aborts, as does a crash,
// a leak or a sanitizer report.
//
// Input, byte by byte (reads past the end yield zeros):
//   flags: bit 0 structured (else raw), bit 1 retryConnect, bit 2 pings,
//          bit 3 hooks echo each message back, bit 4 no final Dispatch before
//          the disconnect, bit 5 time passes and Dispatch runs once more after
//          a ClientError, bits 6-7 packet size (65536, 32, small, any).
//   raw:   chunk length - 1, dispatch flags (after each chunk: bit 0
//          Dispatch, bit 1 a second passes), then the bytes fed as they are.
//   structured: hooked types (bit i: kAppTypes[i]), peer version, extra
//          negotiate records and a handshake fault, first sequence number (4),
//          the peer's key half (8), then operations until the input ends, by
//          their first byte modulo 16:
//          0-2, 14  a record (type, size, fault, up to 32 body bytes)
//          3, 15    feed a cut of the stream (size byte)
//          4        Dispatch
//          5, 13    time passes (byte: 20 ms to 365 s); 5 then Dispatches
//          6        send a message (type, size, up to 32 body bytes)
//          7        hook toggle / RecvMessage / ping interval / send to an
//                   unknown connection (one byte)
//          8        the socket takes n * 32 bytes of the send queue (255: all)
//          9        idle time-out: bits 0-5 seconds (0: off), bit 6 times ten
//          10       handshake time-out: 1 + n seconds
//          11       send level: n * 32 bytes (0: off, 255: the default)
//          12       the peer answers the ping requests it has read
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/src/osutils.h"
#include "fuzz/fuzzinit.h"
#include "fuzz/messages_basics.h"
#include "fuzz/messages_peer.h"
#include "fuzz/messages_timers.h"
#include "fuzz/messages_transport.h"

namespace {

using namespace mmfuzz;

const DWORD kSpareHookType = 0x7EADBEEF;  // hooked from inside a hook
const int kMaxChunk = 262144;             // the connection manager's largest ClientData block
// What the peer's messages may hold in the manager stays far below the
// level that pauses reading for held messages (48 MiB): that pause is out of
// reach at microseconds per input, and the model never expects it.
const size_t kMaxHeldBytes = 8u << 20;
// Virtual time within one input stays far below half the counter's range,
// so tick differences keep their sign.
const unsigned int kMaxVirtualMs = 1000000000u;

Ticks_t Before() { return Ticks_t{OS_GetTickCount(), 0}; }

// One input: a manager, one connection, the peer's side of it and the model.
class CRun : public IMessageManagerCallback, public ITransportEvents, public IPeerReader {
public:
    explicit CRun(CInput& in) : m_In(in), m_Transport(this) {}
    ~CRun() { delete m_pMM; }
    void Go();

    void Sent(HConnection hConnection, const void* data, int length) override;
    void Error(HConnection hConnection, int reason) override;
    void PauseCalled(HConnection hConnection, bool paused) override;
    void BacklogAsked(HConnection hConnection, const SendBacklog_t& backlog) override;
    void AppRecordRead(DWORD wireBytes) override { m_Send.AppRecordRead(wireBytes, HeldNow()); }
    void ReceivedMessage(HConnection hConnection, CMessage& message) override;
    void PingResult(HConnection hConnection, unsigned int) override {
        FUZZ_CHECK(hConnection == kConn && m_bInDispatch && m_bPings);
        m_PingResults++;
    }

private:
    void Raw();
    void Structured();
    void Operation();
    void Record();
    void Misc(BYTE sub);
    void AppendRecord(const RecordSpec_t& record);
    void Connect();
    Ticks_t Data(const char* p, size_t n);
    void Arrived(Ticks_t t);
    void Feed(size_t n);
    bool CatchUp(Ticks_t t);
    void AfterInput(Ticks_t t);
    uint64_t Cost(const Pending_t& p) const;
    uint64_t HeldNow() const;
    void Dispatch();
    void CheckDispatchErrors(size_t errorsBefore, bool timedOut);
    void SendOurs(HConnection hConnection, DWORD type, const std::string& body);
    void Advance(unsigned int ms);
    void Settled();
    void CheckCounts();
    void Finish();
    bool Hooked(DWORD type) const { return m_Hooks.count(type) != 0; }

    CInput& m_In;
    CFakeTransport m_Transport;
    CMessageManager* m_pMM = nullptr;  // owned
    std::unique_ptr<CPeer> m_pPeer;
    std::unique_ptr<CTimerModel> m_pTimers;
    CSendModel m_Send;
    bool m_bStructured = false, m_bRetry = false, m_bPings = false, m_bEcho = false;
    bool m_bSkipFinalDispatch = false, m_bDispatchAfterError = false;
    unsigned int m_PacketSize = 65536;
    std::set<DWORD> m_Hooks;
    unsigned int m_VirtualMs = 0;  // virtual time since ClientConnect
    size_t m_HeldBytes = 0;        // what the peer's messages could hold in the manager, at most

    // What the manager did.
    std::vector<int> m_Errors;
    size_t m_SentBytes = 0;
    bool m_bDisconnected = false;
    bool m_bInDispatch = false, m_bInHook = false;
    bool m_bInData = false;       // in a ClientData call that began at m_DataLo
    bool m_bBlockLooked = false;  // its block's end made the layer look at the backlog
    unsigned int m_DataLo = 0;
    int m_Delivered = 0;
    int m_PingResults = 0;
    bool m_bResumed = false;       // in the running Dispatch, at m_ResumeTick
    unsigned int m_ResumeTick = 0;
    bool m_bStallEnded = false;    // the stalled send queue ended the connection

    // The model of records and deliveries.
    MMStatus_t m_ExpStatus = STATUS_SETUP;
    bool m_bSawNegotiate = false;
    bool m_bModelDone = false;  // the record meant to fail has been reached
    std::deque<Pending_t> m_Deliveries;
    int m_PingRepliesDue = 0, m_PingRepliesMaybe = 0;
    int m_PingResultsDue = 0;
    bool m_bInBody = false;  // a body is being received: it starts at m_BodyStart, m_BodyPadded long
    size_t m_BodyStart = 0;
    DWORD m_BodyPadded = 0;
    std::vector<Pending_t> m_Snapshot;  // deliveries due in the running Dispatch
    size_t m_SnapshotCursor = 0;
};

void CRun::Sent(HConnection hConnection, const void* data, int length) {
    FUZZ_CHECK(hConnection == kConn);
    FUZZ_CHECK(length > 0 && static_cast<unsigned int>(length) <= m_PacketSize);
    if (!m_Errors.empty()) {
        // Nothing leaves after the connection was dropped.
        fprintf(stderr, "fuzz_messages: %d bytes sent after ClientError(0x%08X)\n", length,
                static_cast<unsigned int>(m_Errors[0]));
        Violation("m_Errors.empty()", __FILE__, __LINE__);
    }
    FUZZ_CHECK(!m_bDisconnected);
    m_SentBytes += static_cast<size_t>(length);
    m_pPeer->Received(data, length);
}

void CRun::Error(HConnection hConnection, int reason) {
    FUZZ_CHECK(hConnection == kConn);
    FUZZ_CHECK(!m_bDisconnected);  // the handle is dead, it may name another connection
    FUZZ_CHECK(reason >= MM_REASON_TIMEOUT && reason <= MM_REASON_UNHOOKED);
    FUZZ_CHECK(m_Errors.empty());  // a connection is ended once
    if (reason == MM_REASON_TIMEOUT && m_Send.TakeStall()) m_bStallEnded = true;
    m_Errors.push_back(reason);
}

void CRun::PauseCalled(HConnection hConnection, bool paused) {
    FUZZ_CHECK(hConnection == kConn && !m_bDisconnected && m_Errors.empty());
    m_Send.PauseCalled(paused);
    if (!paused) {
        m_bResumed = true;
        m_ResumeTick = OS_GetTickCount();  // the idle time restarts after this call
    }
}

void CRun::BacklogAsked(HConnection hConnection, const SendBacklog_t& backlog) {
    FUZZ_CHECK(hConnection == kConn && !m_bDisconnected && m_Errors.empty());
    m_pPeer->ParseOutput();  // the send that made the layer look is on the wire
    if (m_bInData && !m_Send.QueryDue()) {
        // Not a send: the look at the end of a received block, with the
        // whole block taken in.
        FUZZ_CHECK(!m_bBlockLooked);
        m_bBlockLooked = true;
        CatchUp(Ticks_t{m_DataLo, OS_GetTickCount()});
        m_Send.BlockEnd(HeldNow());
    }
    m_Send.Asked(backlog, m_bInDispatch && !m_bInHook, HeldNow());
}

// The memory a queued message takes in the layer: its block (the padded
// body it grew to, or the converted body when that is larger) and 64 bytes.
uint64_t CRun::Cost(const Pending_t& p) const {
    DWORD n = static_cast<DWORD>(p.wire.size());
    uint64_t block = Padded(n);
    if (m_pPeer->OldFormat()) {
        DWORD prefix = p.type == 2 ? 5 : 8;
        block = std::max<uint64_t>(block, 12u + (n > prefix ? n - prefix : 0));
    }
    return block + 64;
}

// What the connection's undelivered messages hold in the layer now, as its
// send level counts them (a partial body does not count): nothing while a
// block flushes our queued messages at the connect record, nothing during
// Dispatch (it took the queue whole), else the queue.
uint64_t CRun::HeldNow() const {
    if (m_bInData && !m_bBlockLooked) return 0;
    uint64_t held = 0;
    if (!m_bInDispatch)
        for (const Pending_t& p : m_Deliveries) held += Cost(p);
    return held;
}

void CRun::Go() {
    BYTE flags = m_In.Byte();
    m_bStructured = flags & 1;
    m_bRetry = flags & 2;
    m_bPings = flags & 4;
    m_bEcho = flags & 8;
    m_bSkipFinalDispatch = flags & 16;
    m_bDispatchAfterError = flags & 32;
    unsigned int requested = 65536;
    switch (flags >> 6) {
        case 1: requested = 32; break;
        case 2: requested = 32 + 8 * (m_In.Byte() % 32) + (flags & 7); break;
        case 3: requested = 32 + m_In.Dword() % (MM_MAX_MESSAGE_SIZE - 32 + 1); break;
        default: break;
    }
    m_PacketSize = requested & ~7u;
    m_pPeer.reset(new CPeer(m_bStructured, m_bRetry, this));
    m_pTimers.reset(new CTimerModel(m_bPings, m_bRetry));
    m_pMM = new CMessageManager(&m_Transport, m_bRetry, m_bPings, requested);
    m_pMM->RegisterPingCallback(this);
    if (m_bStructured)
        Structured();
    else
        Raw();
    Finish();
}

void CRun::Connect() {
    Ticks_t t = Before();
    m_pMM->ClientConnect(kConn);
    t.hi = OS_GetTickCount();
    m_pTimers->Connect(t);
    Settled();
}

// One ClientData call, from an exactly sized copy so that reads and writes
// past it are caught.
Ticks_t CRun::Data(const char* p, size_t n) {
    FUZZ_CHECK(!m_Transport.Paused());
    std::unique_ptr<char[]> buf(new char[n]);
    memcpy(buf.get(), p, n);
    Ticks_t t = Before();
    m_DataLo = t.lo;
    m_bInData = true;
    m_bBlockLooked = false;
    m_pMM->ClientData(kConn, buf.get(), static_cast<int>(n));
    t.hi = OS_GetTickCount();
    m_pPeer->ParseOutput();  // what the block sent, it sent holding nothing
    m_bInData = false;
    return t;
}

// The timers after bytes arrived in t.
void CRun::Arrived(Ticks_t t) {
    m_pTimers->StatusSeen(m_pMM->GetStatus(kConn));
    if (!m_Errors.empty())
        m_pTimers->Failed();
    else
        m_pTimers->Arrival(t, m_Transport.Paused());
}

// Raw bytes straight into the handshake parser.
void CRun::Raw() {
    size_t chunk = 1 + m_In.Byte();
    BYTE dispatch = m_In.Byte();
    std::string rest = m_In.Rest();
    // Unless the first 24 bytes carry a valid negotiate record, they end the
    // connection with a checksum failure.
    bool firstValid = true;
    if (rest.size() >= 24) {
        MMNegotiateMessage_t rec;
        SetupCipher().Decrypt(reinterpret_cast<const unsigned char*>(rest.data()),
                              reinterpret_cast<unsigned char*>(&rec), 24);
        DWORD crc = rec.crc;
        rec.crc = 0;
        firstValid = Crc(&rec, 24) == crc;
    }
    Connect();
    for (size_t at = 0; at < rest.size() && m_Errors.empty(); at += chunk) {
        size_t n = std::min(chunk, rest.size() - at);
        Arrived(Data(rest.data() + at, n));
        Settled();
        if (!firstValid && at + n >= 24) FUZZ_CHECK(!m_Errors.empty() && m_Errors[0] == MM_REASON_CHECKSUM);
        if (dispatch & 1) Dispatch();
        if (dispatch & 2) Advance(1000);
    }
}

void CRun::Structured() {
    BYTE hooks = m_In.Byte();
    for (int i = 0; i < 8; i++) {
        if (hooks & (1 << i)) {
            m_Hooks.insert(kAppTypes[i]);
            m_pMM->HookMessage(kAppTypes[i], this);
        }
    }
    switch (m_In.Byte() % 8) {
        case 4: m_pPeer->SetVersion(511); break;
        case 5: m_pPeer->SetVersion(1); break;
        case 6: m_pPeer->SetVersion(513); break;
        case 7: m_pPeer->SetVersion(m_In.Dword()); break;
        default: break;
    }
    Connect();
    FUZZ_CHECK(m_pMM->GetStatus(kConn) == STATUS_SETUP);
    FUZZ_CHECK(m_pPeer->Negotiates() == 1);
    m_pPeer->Handshake(m_In);
    while (!m_In.AtEnd() && m_Errors.empty()) Operation();
}

void CRun::Operation() {
    BYTE op = m_In.Byte() % 16;
    switch (op) {
        case 0:
        case 1:
        case 2:
        case 14:
            Record();
            break;
        case 3:
        case 15: {
            BYTE b = m_In.Byte();
            Feed(b < 128 ? b + 1u : b < 192 ? (b - 127u) * 97u : b < 255 ? (b - 191u) * 1024u : m_pPeer->Waiting());
            break;
        }
        case 4:
            Dispatch();
            break;
        case 5:
        case 13: {
            BYTE v = m_In.Byte();
            Advance(v < 64 ? v * 20u : v < 128 ? (v - 63u) * 1000u : v < 192 ? (v - 127u) * 5000u
                                                                            : 300000u + (v - 191u) * 1000u);
            if (op == 5) Dispatch();
            break;
        }
        case 6: {
            BYTE t = m_In.Byte(), l = m_In.Byte();
            DWORD len = l < 224 ? l : (l - 223u) * 128u;
            SendOurs(kConn, kAppTypes[t % 8], m_In.Body(len));
            break;
        }
        case 7:
            Misc(m_In.Byte());
            break;
        case 8: {
            BYTE b = m_In.Byte();
            m_Transport.Drain(b == 255 ? UINT64_MAX : b * 32ull);
            break;
        }
        case 9: {
            BYTE b = m_In.Byte();
            unsigned int sec = (b & 63u) * ((b & 64) ? 10u : 1u);
            Ticks_t t = Before();
            m_pMM->SetIdleTimeout(sec);
            t.hi = OS_GetTickCount();
            m_pTimers->SetIdleTimeout(sec, t, m_Transport.Paused());
            Settled();
            break;
        }
        case 10: {
            unsigned int sec = 1u + m_In.Byte();
            m_pMM->SetHandshakeTimeout(sec);
            m_pTimers->SetHandshakeTimeout(sec);
            break;
        }
        case 11: {
            BYTE b = m_In.Byte();
            uint64_t level = b == 255 ? MM_DEFAULT_MAX_SEND_QUEUE : b * 32ull;
            m_pMM->SetMaxSendQueue(level);
            m_Send.SetLevel(level);
            break;
        }
        default:
            // The peer answers every ping request it has read (or would: a
            // stream already spoiled takes no more records).
            for (int i = 0; i < 8 && m_pPeer->Unanswered() > 0 && m_Errors.empty(); i++) {
                AppendRecord(RecordSpec_t{MM_TYPE_PING_REPLY, 0, 0, true, FAULT_NONE, 0, 1, std::string()});
                m_pPeer->Answered();
            }
            break;
    }
}

void CRun::Record() {
    RecordSpec_t record = ReadRecord(m_In);
    // A body being received takes at most 64 KiB before its bytes arrive.
    size_t held = (record.complete ? record.written : 65536u) + 64u;
    if (m_HeldBytes + held > kMaxHeldBytes) return;
    m_HeldBytes += held;
    AppendRecord(record);
}

void CRun::Misc(BYTE sub) {
    switch (sub % 4) {
        case 0: {  // a hook comes or goes between dispatches
            DWORD type = kAppTypes[(sub >> 2) % 8];
            if (Hooked(type)) {
                m_Hooks.erase(type);
                m_pMM->HookMessage(type, nullptr);
            } else {
                m_Hooks.insert(type);
                m_pMM->HookMessage(type, this);
            }
            break;
        }
        case 1: {  // a message the model knows is queued is taken out by RecvMessage
            if (m_Deliveries.empty() || m_bModelDone) break;
            size_t pick = (sub >> 2) % m_Deliveries.size();
            DWORD type = m_Deliveries[pick].type;
            size_t first = 0;
            while (m_Deliveries[first].type != type) first++;
            CMessage msg;
            FUZZ_CHECK(m_pMM->RecvMessage(kConn, msg, type, 1));
            FUZZ_CHECK(msg.GetType() == type && m_pPeer->DeliveredMatches(m_Deliveries[first], msg));
            m_Deliveries.erase(m_Deliveries.begin() + static_cast<long>(first));
            FUZZ_CHECK(m_pMM->GetUndeliveredCount() == static_cast<int>(m_Deliveries.size()));
            FUZZ_CHECK(m_Errors.empty());
            Settled();
            break;
        }
        case 2: {
            unsigned int sec = 1 + (sub >> 2);
            Ticks_t t = Before();
            m_pMM->SetPingInterval(sec);
            t.hi = OS_GetTickCount();
            m_pTimers->SetPingInterval(sec, t);
            Settled();
            break;
        }
        default: {  // dropped: the connection is not known
            size_t before = m_SentBytes;
            CMessage msg(kAppTypes[(sub >> 2) % 8]);
            msg.WriteData("unknown", 7);
            m_pMM->SendMessage(kUnknownConn, msg);
            FUZZ_CHECK(m_SentBytes == before && msg.Length() == 7);
            break;
        }
    }
}

// A record for the peer to write; the session key needs the manager's
// connect record first, which answers the peer's first negotiate record.
void CRun::AppendRecord(const RecordSpec_t& record) {
    if (m_pPeer->StreamEnded()) return;
    if (!m_pPeer->Keyed()) {
        Feed(m_pPeer->Waiting());
        if (!m_pPeer->Keyed() || !m_Errors.empty() || m_bModelDone) return;
    }
    m_pPeer->AppendRecord(record);
}

// Feeds up to n waiting stream bytes, at most one receive buffer per
// ClientData call, and none once reading is paused.
void CRun::Feed(size_t n) {
    n = std::min(n, m_pPeer->Waiting());
    while (n > 0 && m_Errors.empty() && !m_Transport.Paused()) {
        size_t piece = std::min<size_t>(n, kMaxChunk);
        std::string bytes = m_pPeer->Take(piece);
        n -= piece;
        AfterInput(Data(bytes.data(), piece));
    }
}

// The model catches up with the bytes the manager has consumed (in t);
// true when it reached the record meant to fail.
bool CRun::CatchUp(Ticks_t t) {
    m_pPeer->ParseOutput();
    bool failureDue = false;
    std::deque<Event_t>& events = m_pPeer->Events();
    while (!events.empty() && events.front().end <= m_pPeer->Fed() && !m_bModelDone) {
        Event_t ev = events.front();
        events.pop_front();
        if (ev.errMask) {
            FUZZ_CHECK(!m_Errors.empty());
            FUZZ_CHECK(ev.errMask & Bit(m_Errors[0]));
            m_bModelDone = true;
            failureDue = true;
            break;
        }
        switch (ev.kind) {
            case EV_NEGOTIATE:
                if (!m_bSawNegotiate) {
                    m_bSawNegotiate = true;
                    m_ExpStatus = ev.isLast ? STATUS_PRECONNECT : STATUS_NEGOTIATED;
                    // The first negotiate record is answered with the connect record.
                    FUZZ_CHECK(m_pPeer->ManagerKeyKnown());
                } else if (ev.isLast) {
                    m_ExpStatus = STATUS_PRECONNECT;
                }
                m_pTimers->StatusSeen(m_ExpStatus);
                break;
            case EV_CONNECT:
                m_ExpStatus = STATUS_CONNECTED;
                m_pTimers->StatusSeen(m_ExpStatus);  // before any ping answer after it
                // Everything submitted before the handshake has gone out, and
                // with pings on a ping request went with it.
                FUZZ_CHECK(m_pPeer->AllSeen());
                if (m_bPings) FUZZ_CHECK(m_pPeer->PingRequests() >= 1);
                break;
            case EV_CONTROL:
                if (ev.pingReplies == 1) m_PingRepliesDue++;
                if (ev.pingReplies == 2) m_PingRepliesMaybe++;
                if (m_bPings && IsPingAnswer(ev.type)) {
                    m_pTimers->PingAnswered(t);
                    m_PingResultsDue++;
                }
                break;
            case EV_HEADER:
                m_bInBody = ev.padded > 0;
                m_BodyStart = ev.end;
                m_BodyPadded = ev.padded;
                break;
            case EV_BODY:
                m_bInBody = false;
                m_Deliveries.push_back({ev.type, ev.body});
                break;
        }
    }
    return failureDue;
}

void CRun::AfterInput(Ticks_t t) {
    bool failureDue = CatchUp(t);
    // Without a look at the end of the block the layer must not have needed one.
    if (!m_bBlockLooked && m_Errors.empty() && m_ExpStatus == STATUS_CONNECTED) m_Send.BlockEnd(HeldNow());
    Arrived(t);
    if (!m_Errors.empty()) {
        FUZZ_CHECK(failureDue || m_bModelDone);  // no record before the spoiled one may fail
    } else {
        FUZZ_CHECK(m_pMM->GetStatus(kConn) == m_ExpStatus);
        FUZZ_CHECK(m_pMM->GetUndeliveredCount() == static_cast<int>(m_Deliveries.size()));
        int replies = m_pPeer->PingReplies();
        FUZZ_CHECK(replies >= m_PingRepliesDue && replies <= m_PingRepliesDue + m_PingRepliesMaybe);
    }
    Settled();
}

void CRun::Dispatch() {
    size_t errorsBefore = m_Errors.size();
    bool live = !m_bDisconnected && m_Errors.empty();
    MMStatus_t status = live ? m_pMM->GetStatus(kConn) : STATUS_SETUP;
    bool sendPaused = m_Send.Paused();
    m_Snapshot.assign(m_Deliveries.begin(), m_Deliveries.end());
    m_SnapshotCursor = 0;
    m_Send.BeginDispatch();
    m_bResumed = false;
    Ticks_t t = Before();
    m_bInDispatch = true;
    m_pMM->Dispatch();
    t.hi = OS_GetTickCount();
    m_pPeer->ParseOutput();  // what hooks sent, they sent holding no queue
    m_bInDispatch = false;
    bool unhookedDue = false;
    for (size_t i = m_SnapshotCursor; i < m_Snapshot.size(); i++) {
        if (!Hooked(m_Snapshot[i].type)) {
            unhookedDue = true;
            break;
        }
        // A hooked message left undelivered is allowed only once the
        // connection was dropped (its queue may be freed).
        FUZZ_CHECK(errorsBefore > 0 || m_bDisconnected || m_Errors.size() > errorsBefore);
    }
    // A type nobody hooked ends a live connection (unless a timer did first).
    if (errorsBefore == 0 && !m_bDisconnected && unhookedDue) FUZZ_CHECK(m_Errors.size() > errorsBefore);
    if (live) {
        bool timedOut = m_pTimers->Dispatch(t, status);
        // Reading resumed here starts the idle time anew, unless a hook's
        // send paused it again.
        if (m_bResumed) m_pTimers->Resumed(Ticks_t{m_ResumeTick, t.hi});
        if (m_Transport.Paused()) m_pTimers->Paused();
        CheckDispatchErrors(errorsBefore, timedOut);
        CheckCounts();  // final when this Dispatch ended the connection
        // A connection paused for its send queue is looked at once.
        FUZZ_CHECK(m_Send.Checked() == sendPaused);
    }
    m_Deliveries.clear();
    m_Snapshot.clear();
    if (m_Errors.size() > errorsBefore) m_bModelDone = true;
    FUZZ_CHECK(m_pMM->GetUndeliveredCount() == 0);
    FUZZ_CHECK(m_PingResults == m_PingResultsDue);
    Settled();
}

// The reason a Dispatch ended the connection with: the timer the model saw
// expire, the stalled send queue, or a message nobody hooked.
void CRun::CheckDispatchErrors(size_t errorsBefore, bool timedOut) {
    if (m_Errors.size() == errorsBefore) {
        FUZZ_CHECK(!timedOut);
        return;
    }
    int reason = m_Errors[errorsBefore];
    if (timedOut || m_bStallEnded) {
        FUZZ_CHECK(reason == MM_REASON_TIMEOUT);
    } else if (reason == MM_REASON_TIMEOUT) {
        // Only when the readings left the timers open.
        FUZZ_CHECK(!m_pTimers->Exact() && m_pTimers->CouldTimeOut());
    } else {
        FUZZ_CHECK(reason == MM_REASON_UNHOOKED);
        bool anyUnhooked = false;
        for (const Pending_t& p : m_Snapshot) anyUnhooked = anyUnhooked || !Hooked(p.type);
        FUZZ_CHECK(anyUnhooked);
    }
    m_pTimers->Failed();
}

void CRun::ReceivedMessage(HConnection hConnection, CMessage& message) {
    FUZZ_CHECK(hConnection == kConn);
    FUZZ_CHECK(m_bInDispatch && !m_bInHook);
    FUZZ_CHECK(static_cast<DWORD>(message.Length()) <= MM_MAX_MESSAGE_SIZE);
    FUZZ_CHECK(Hooked(message.GetType()));
    // In arrival order; entries passed over were unhooked, or the connection
    // was dropped and its queue may be gone.
    size_t j = m_SnapshotCursor;
    while (j < m_Snapshot.size() &&
           !(m_Snapshot[j].type == message.GetType() && m_pPeer->DeliveredMatches(m_Snapshot[j], message))) {
        FUZZ_CHECK(!Hooked(m_Snapshot[j].type) || !m_Errors.empty() || m_bDisconnected);
        j++;
    }
    FUZZ_CHECK(j < m_Snapshot.size());
    m_SnapshotCursor = j + 1;
    m_Delivered++;
    if (m_bEcho && m_Errors.empty()) {
        // A hook may send, and hook, from inside the delivery; the send may
        // make the layer look at its backlog (and the peer read it) at once.
        std::string bytes = Bytes(message);
        m_pMM->HookMessage(kSpareHookType, this);
        m_Hooks.insert(kSpareHookType);
        if (!m_bDisconnected) m_pPeer->Expect(message.GetType(), bytes);
        m_bInHook = true;
        m_pMM->SendMessage(hConnection, message);
        m_bInHook = false;
        FUZZ_CHECK(Bytes(message) == bytes);
    }
}

void CRun::SendOurs(HConnection hConnection, DWORD type, const std::string& body) {
    CMessage msg(type);
    msg.WriteData(body.data(), static_cast<int>(body.size()));
    bool known = hConnection == kConn && !m_bDisconnected;
    if (known) m_pPeer->Expect(type, body);
    m_pMM->SendMessage(hConnection, msg);
    FUZZ_CHECK(msg.GetType() == type && Bytes(msg) == body);
    Settled();
    if (known && m_pMM->GetStatus(kConn) == STATUS_CONNECTED) FUZZ_CHECK(m_pPeer->AllSeen());
}

void CRun::Advance(unsigned int ms) {
    if (m_VirtualMs + ms > kMaxVirtualMs) return;
    OS_TestAdvanceTickCount(ms);
    m_VirtualMs += ms;
    m_Transport.SetClock(m_VirtualMs);
}

// After every call into the layer: the peer has read what it sent, nothing
// the layer had to ask or pause is left, the paused count is the
// transport's state, and the timers' records are on the wire.
void CRun::Settled() {
    m_pPeer->ParseOutput();
    m_Send.CheckSettled();
    if (m_bDisconnected) {
        FUZZ_CHECK(m_pMM->GetPausedCount() == 0);
        return;
    }
    if (m_Transport.Paused()) m_pTimers->Paused();
    FUZZ_CHECK(m_pMM->GetPausedCount() == (m_Transport.Paused() ? 1 : 0));
    if (m_Errors.empty()) CheckCounts();
}

// The records the timers sent: retried negotiate records, and ping requests
// (the structured peer reads them).
void CRun::CheckCounts() {
    if (!m_pTimers->Exact()) return;
    FUZZ_CHECK(m_pPeer->Negotiates() == m_pTimers->ExpectedNegotiates());
    if (m_bStructured) FUZZ_CHECK(m_pPeer->PingRequests() == m_pTimers->ExpectedPings());
}

// The end of the input: the rest of the stream (its peer reads everything
// when reading is paused, which must let it resume), a last delivery, then
// the disconnect and the manager's destruction.
void CRun::Finish() {
    if (m_bStructured && m_Errors.empty()) {
        int rounds = 0;  // with the socket drained and nothing fed in between
        // A paused connection must come back even with nothing waiting: a
        // real peer would go on with the body the input cut off.
        while ((m_pPeer->Waiting() > 0 || m_Transport.Paused()) && m_Errors.empty()) {
            if (!m_Transport.Paused()) {
                rounds = 0;
                Feed(m_pPeer->Waiting());
                continue;
            }
            // The first Dispatch may find what its own timers just sent,
            // or pause again for what its hooks sent; the next finds an
            // empty queue and nothing to deliver, so a live connection is
            // back by then (one more round for a timer the real
            // milliseconds between the two may have brought).
            if (++rounds > 3) {
                fprintf(stderr,
                        "fuzz_messages: reading stays paused with the socket drained: queue %llu, held %llu, level "
                        "%llu\n",
                        static_cast<unsigned long long>(m_Transport.Queued()),
                        static_cast<unsigned long long>(HeldNow()), static_cast<unsigned long long>(m_Send.Level()));
                Violation("a paused connection whose peer reads everything comes back", __FILE__, __LINE__);
            }
            m_Transport.Drain(UINT64_MAX);
            Dispatch();
        }
        if (m_Errors.empty() && !m_bSkipFinalDispatch) Dispatch();
    }
    if (!m_Errors.empty() && m_bDispatchAfterError) {
        // The connection manager drops the connection; before the disconnect
        // is reported the manager's timers still run, and must send nothing.
        Advance(301000);
        Dispatch();
    }
    int delivered = m_Delivered;
    m_pMM->ClientDisconnect(kConn, true, m_Errors.empty() ? TCPIP_REASON_CLOSED : m_Errors[0]);
    m_bDisconnected = true;
    FUZZ_CHECK(m_pMM->GetStatus(kConn) == STATUS_SETUP);
    // Messages that were queued may still be delivered (to a dead handle,
    // without a ClientError); a message for the gone connection is dropped.
    SendOurs(kUnknownConn, 3, "gone");
    Dispatch();
    FUZZ_CHECK(m_pMM->GetUndeliveredCount() == 0);
    // Our messages still unseen on the wire were queued before a handshake
    // that never completed.
    FUZZ_CHECK(m_pPeer->AllSeen() || !m_pPeer->Keyed() || m_ExpStatus != STATUS_CONNECTED);
    if (getenv("FUZZ_MESSAGES_TRACE")) {
        // One line per input, for replaying a saved one by hand.
        fprintf(stderr,
                "fuzz_messages: %s, status %d, fed %zu of %zu bytes, first error 0x%08X of %zu, delivered %d "
                "(+%d after the disconnect), manager sent %d negotiate, %u records, %d ping requests, %d ping "
                "replies; %d pauses, %d backlog looks, %u virtual ms, timers %s\n",
                m_bStructured ? "structured" : "raw", static_cast<int>(m_ExpStatus), m_pPeer->Fed(),
                m_pPeer->StreamLength(), m_Errors.empty() ? 0u : static_cast<unsigned int>(m_Errors[0]),
                m_Errors.size(), delivered, m_Delivered - delivered, m_pPeer->Negotiates(), m_pPeer->Records(),
                m_pPeer->PingRequests(), m_pPeer->PingReplies(), m_Transport.Pauses(), m_Transport.Queries(),
                m_VirtualMs, m_pTimers->Exact() ? "exact" : "left open");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitOnce();
    CInput in(data, size);
    CRun run(in);
    run.Go();
    return 0;
}
