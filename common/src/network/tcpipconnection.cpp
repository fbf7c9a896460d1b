// One TCP connection: sending and queueing (its storage is in
// tcpipconnection_queue.cpp), the time-out phases, the disconnect
// procedure and the resolver callbacks. Lock: the manager's connection lock
// (m_hMutex), held by every caller except the resolver callbacks, which take
// it themselves; debug builds assert it on entry to every operation. Nothing
// here takes the dispatch lock.
#include "common/src/network/tcpipconnection.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <vector>

#include "common/src/cbase.h"
#include "common/src/datatypes/mutex.h"
#include "common/src/heap.h"
#include "common/src/network/itcpipconnectionowner.h"
#include "common/src/network/tcpipsocket.h"

bool TCPIP_IsDottedAddress(const char* address) {
    // Strict four-number form only: the longest text is 15 characters, so a
    // caller's odd spelling ("0x7f.1", 30 leading zeros) goes to the resolver
    // instead of overflowing m_ip. The broadcast address is what the classic
    // parser returned as its error value; it is resolved as a name too.
    struct in_addr addr;
    if (address == nullptr || inet_pton(AF_INET, address, &addr) != 1) return false;
    return addr.s_addr != INADDR_NONE;
}

bool TCPIP_IsAddressLiteral(const char* address) {
    return TCPIP_IsDottedAddress(address) || TCPIP_AddressFamily(address) == AF_INET6;
}

CTCPIPConnection::CTCPIPConnection(uint64_t id, int socket, int port, const char* address,
                                   CTimerManager* timerManager, HMutex hMutex, IConnectionManagerLogger** ppLogger,
                                   bool connected)
    : m_socket(connected ? socket : -1),
      m_port(port),
      m_addressIndex(0),
      m_id(id),
      m_dataSendRecv(false),
      m_timerManager(timerManager),
      m_timer(nullptr),
      m_status(TCPIP_STATUS_ESTABLISHED),
      m_bResolved(true),
      m_bConnected(connected),
      m_bDisconnect(false),
      m_bDisconnectSent(false),
      m_bSendShut(false),
      m_hMutex(hMutex),
      m_pResolver(nullptr),
      m_clientError(-1),
      m_writePtr(0),
      m_ppLogger(ppLogger),
      m_DataSent(0),
      m_DataRecv(0),
      m_LastSendTimestamp(0),
      m_SendCountInTick(0),
      m_QueuedBytes(0),
      m_QueueHeld(0),
      m_ProgressTick(0),
      m_bRecvPaused(false),
      m_bReasonRecorded(false),
      m_SoftCap(0),
      m_AboveSince(0),
      m_bAboveSoftCap(false),
      m_bDeferredFromEmpty(false),
      m_pOwner(nullptr),
      m_pOwnerTag(nullptr),
      m_pQueueGauge(nullptr) {
    OS_ASSERT(address != nullptr && timerManager != nullptr && hMutex != nullptr);
    m_ip[0] = 0;
    m_timer = m_timerManager->CreateTimer(TCPIP_SEND_STALL_MS, false, true, this);
    m_timer->Disable();
    if (!connected && !TCPIP_IsAddressLiteral(address)) {
        m_bResolved = false;
        m_timer->SetInterval(TCPIP_RESOLVE_MS);
        m_timer->Enable();
        // Built here, started by Start().
        m_pResolver = new CResolveDNS(address, this);
    } else {
        OS_ASSERTMSG(strlen(address) <= static_cast<size_t>(TCPIP_ADDRESS_TEXT_MAX), "Address too long: %s", address);
        strcpy(m_ip, address);
        if (!connected) m_addresses.AddToTail(CString(address));
    }
}

CTCPIPConnection::~CTCPIPConnection() {
    // Deleting a running resolver waits for its callback, which takes the lock.
    OS_ASSERT_NOT_HELD(m_hMutex);
    // The resolver first: its callback touches the timer.
    delete m_pResolver;
    m_pResolver = nullptr;
    EndTLS();
    FreeQueue();
    m_timerManager->DestroyTimer(m_timer);
}

void CTCPIPConnection::LeaveManager() {
    OS_ASSERT_HELD(m_hMutex);
    OS_ASSERTMSG(m_pOwner == nullptr && !m_pResolver, "Reason: %s", "a connection left its manager attached");
    m_MovedInterval = m_timer->GetInterval();
    m_bMovedEnabled = m_timer->IsEnabled();
    m_timerManager->DestroyTimer(m_timer);
    m_timer = nullptr;
    m_timerManager = nullptr;
    m_ppLogger = nullptr;
}

void CTCPIPConnection::JoinManager(CTimerManager* timerManager, HMutex hMutex, IConnectionManagerLogger** ppLogger,
                                   uint64_t id) {
    OS_ASSERT(timerManager != nullptr && hMutex != nullptr && m_timer == nullptr);
    m_hMutex = hMutex;
    OS_ASSERT_HELD(m_hMutex);
    m_timerManager = timerManager;
    m_ppLogger = ppLogger;
    m_id = id;
    m_timer = m_timerManager->CreateTimer(m_MovedInterval, false, true, this);
    if (!m_bMovedEnabled) m_timer->Disable();
}

void CTCPIPConnection::Start() {
    OS_ASSERT_HELD(m_hMutex);
    // The callback waits for the lock we hold, so it meets a connection that
    // its creator has finished setting up.
    if (m_pResolver && !m_pResolver->IsThreadPresent()) m_pResolver->Start();
}

void CTCPIPConnection::Attach(ITCPIPConnectionOwner* pOwner, void* pOwnerTag) {
    OS_ASSERT_HELD(m_hMutex);
    m_pOwner = pOwner;
    m_pOwnerTag = pOwner ? pOwnerTag : nullptr;
}

CResolveDNS* CTCPIPConnection::DetachResolver() {
    CResolveDNS* pResolver = m_pResolver;
    m_pResolver = nullptr;
    return pResolver;
}

void CTCPIPConnection::CloseSocket(bool abort) {
    OS_ASSERT_HELD(m_hMutex);
    if (m_socket < 0) return;
    // Unregistered before the close: the number may be handed out again at
    // once, and a registration must never outlive its descriptor.
    if (m_pOwner) m_pOwner->SocketClosing(this, m_socket);
    EndTLS();
    if (abort) {
        TCPIP_Abort(m_socket);
    } else {
        TCPIP_Close(m_socket);
    }
    m_socket = -1;
}

void CTCPIPConnection::Changed() {
    if (m_pOwner) m_pOwner->ConnectionChanged(this);
}

void CTCPIPConnection::MarkDisconnectSent() {
    OS_ASSERT_HELD(m_hMutex);
    m_bDisconnect = false;
    m_bDisconnectSent = true;
    // Destroyable now if already closed: the socket thread must look.
    Changed();
}

void CTCPIPConnection::EnterDisconnected(bool abort) {
    m_status = TCPIP_STATUS_DISCONNECTED;
    // Nothing is left to time out; a late expiry would only be logged.
    m_timer->Disable();
    CloseSocket(abort);
    FreeQueue();
}

void CTCPIPConnection::SetRecvPaused(bool paused) {
    OS_ASSERT_HELD(m_hMutex);
    if (paused == m_bRecvPaused) return;
    m_bRecvPaused = paused;
    Changed();  // watched for reading again, or no longer
}

void CTCPIPConnection::Announce() {
    OS_ASSERT_HELD(m_hMutex);
    OS_ASSERTMSG(m_status == TCPIP_STATUS_ESTABLISHED, "Announcing a connection in state %d", m_status);
    if (m_bDisconnect) {
        // An accepted socket is still open here; nothing was ever sent on it.
        EnterDisconnected(true);
    } else if (m_bConnected) {
        m_status = TCPIP_STATUS_CONNECTED;
    } else if (m_bResolved) {
        m_status = TCPIP_STATUS_CONNECTING;
    } else {
        m_status = TCPIP_STATUS_RESOLVE;
    }
    Changed();
}

bool CTCPIPConnection::NextAddress(int reason) {
    if (m_bConnected || reason != TCPIP_REASON_FAILED || m_status != TCPIP_STATUS_CONNECTED || m_dataSendRecv ||
        m_bReasonRecorded || m_socket < 0 || m_addressIndex + 1 >= m_addresses.Count()) {
        return false;
    }
    // Established once (the peer then closed or reset): not a failed connect.
    if (PeerKnown()) return false;
    NextConnectAddress();
    m_status = TCPIP_STATUS_CONNECTING;
    Changed();
    return true;
}

bool CTCPIPConnection::PeerKnown() const {
    struct sockaddr_storage peer;
    socklen_t length = sizeof(peer);
    return m_socket >= 0 && getpeername(m_socket, reinterpret_cast<struct sockaddr*>(&peer), &length) == 0;
}

bool CTCPIPConnection::ConnectUnfinished() const {
    if (m_bConnected || m_bReasonRecorded) return false;
    switch (m_status) {
    case TCPIP_STATUS_ESTABLISHED:
    case TCPIP_STATUS_RESOLVE:
    case TCPIP_STATUS_CONNECTING:
        return true;
    case TCPIP_STATUS_CONNECTED:
        // Data that flowed proves the connect; a socket without a peer is
        // still connecting (or failed, which its next event tells).
        return !m_dataSendRecv && (IsHandshaking() || !PeerKnown());
    default:
        return false;
    }
}

void CTCPIPConnection::FinishConnect() {
    OS_ASSERT_HELD(m_hMutex);
    if (!m_bFlushOnConnect || m_status != TCPIP_STATUS_CONNECTED || m_socket < 0 || IsHandshaking()) return;
    if (!PeerKnown()) {
        // Refused, unreachable or timed out: the name's next address, or
        // the failure reported as the connect's.
        TRACE("Connect failed on errno 0x%04x", TCPIP_SocketError(m_socket));
        Disconnect(TCPIP_REASON_FAILED, false);
        return;
    }
    m_bFlushOnConnect = false;
    Disconnect(TCPIP_REASON_LOCAL, true);
}

void CTCPIPConnection::Disconnect(int reason, bool flush) {
    OS_ASSERT_HELD(m_hMutex);
    if (NextAddress(reason)) return;
    if (IConnectionManagerLogger* pLogger = Logger()) pLogger->Log(this, "TCPIP: Disconnect 0x%08x", reason, LogHandle());
    if (flush && ConnectUnfinished()) {
        OS_ASSERTMSG(!m_bFlushOnConnect, "Flush requested on a connection that is already flushing");
        // The queue can only leave over a connected socket, and whether the
        // connect fails is what its owner must hear: the flush waits.
        m_bFlushOnConnect = true;
        Changed();  // watched for the connect's end alone
        return;
    }
    m_bFlushOnConnect = false;
    // The first cause wins, a local disconnect (-1) included.
    if (!m_bReasonRecorded) {
        m_bReasonRecorded = true;
        m_clientError = reason;
    }
    switch (m_status) {
    case TCPIP_STATUS_ESTABLISHED:
        m_bDisconnect = true;
        break;
    case TCPIP_STATUS_RESOLVE:
    case TCPIP_STATUS_CONNECTING:
    case TCPIP_STATUS_CONNECTED:
        m_bDisconnect = true;
        if (flush) {
            m_status = TCPIP_STATUS_FLUSHING;
            m_timer->SetInterval(TCPIP_FLUSH_MS);
            m_timer->Enable();
            m_timer->Restart();
            if (!HasQueuedData()) ShutSend();
        } else {
            EnterDisconnected(true);
        }
        break;
    case TCPIP_STATUS_FLUSHING:
        OS_ASSERTMSG(!flush, "Flush requested on a connection that is already flushing");
        // A drained flush lets the kernel deliver the rest in order; one
        // that gave up on queued data abandons the kernel's copy too.
        EnterDisconnected(HasQueuedData());
        break;
    case TCPIP_STATUS_DISCONNECTED:
        return;
    }
    Changed();
}

void CTCPIPConnection::ShutSend() {
    // No socket (a flush begins only once connected): nothing to end.
    if (m_socket < 0 || m_bSendShut) return;
    if (m_pTLS) m_pTLS->Close();
    if (shutdown(m_socket, SHUT_WR) == 0) {
        m_bSendShut = true;
        Changed();  // now watched for the peer's end
        return;
    }
    // The peer is gone already: nothing of ours can reach it any more.
    EnterDisconnected(false);
    Changed();
}

void CTCPIPConnection::DrainFlushing(char* buffer, int size) {
    OS_ASSERT_HELD(m_hMutex);
    if (m_status != TCPIP_STATUS_FLUSHING || m_socket < 0) return;
    int error = 0;
    ssize_t n = TCPIP_Recv(m_socket, buffer, static_cast<size_t>(size), &error);
    if (n > 0 || (n < 0 && (error == EAGAIN || error == EWOULDBLOCK))) return;
    // The peer's end (or a reset): everything of ours was handed over.
    Disconnect(TCPIP_REASON_LOCAL, false);
}

void CTCPIPConnection::Connect() {
    OS_ASSERT_HELD(m_hMutex);
    OS_ASSERTMSG(m_status == TCPIP_STATUS_CONNECTING, "Connect in state %d", m_status);
    int error = 0;
    // Every address but the last moves on to the next when it fails at once;
    // the last one fails as a single address always did.
    for (;;) {
        bool last = m_addressIndex + 1 >= m_addresses.Count();
        m_socket = TCPIP_Socket(&error, TCPIP_AddressFamily(m_ip));
        if (m_socket < 0) {
            if (!last) {
                NextConnectAddress();
                continue;
            }
            TRACE("Connect failed on errno 0x%04x", error);
            Disconnect(TCPIP_REASON_FAILED, false);
            return;
        }
        if (!TCPIP_SetNonBlocking(m_socket)) {
            if (!last) {
                NextConnectAddress();
                continue;
            }
            Disconnect(TCPIP_REASON_FAILED, false);
            return;
        }
        TCPIP_SetNoDelay(m_socket);
        if (TCPIP_Connect(m_socket, m_ip, m_port, &error)) break;
        if (last) {
            TRACE("Connect failed on errno 0x%04x", error);
            Disconnect(TCPIP_REASON_FAILED, false);
            return;
        }
        NextConnectAddress();
    }
    m_status = TCPIP_STATUS_CONNECTED;
    if (m_pTLSContext) {
        // The handshake's time-out guards the queue until it is done.
        m_pTLS = new CTLSSession(m_pTLSContext, m_socket, m_TLSServerName.Ptr());
        ChargeTLS();
        m_timer->SetInterval(static_cast<DWORD>(m_TLSHandshakeMs));
        m_timer->Enable();
        m_timer->Restart();
    } else if (HasQueuedData()) {
        // Data queued before the connect now waits for the socket: guard it
        // with the send-stall time-out like any other queued data.
        m_timer->SetInterval(TCPIP_SEND_STALL_MS);
        m_timer->Enable();
    }
    Changed();
}

void CTCPIPConnection::NextConnectAddress() {
    CloseSocket(true);
    m_addressIndex++;
    strcpy(m_ip, m_addresses[m_addressIndex].Ptr());
}

bool CTCPIPConnection::Queueable() const {
    // ESTABLISHED is an outgoing connection its creator already holds the
    // handle of: its data waits in the queue like while connecting. One
    // closed with a flush takes no more, connected or not.
    if (!m_bFlushOnConnect && (m_status == TCPIP_STATUS_ESTABLISHED || m_status == TCPIP_STATUS_RESOLVE ||
        m_status == TCPIP_STATUS_CONNECTING || m_status == TCPIP_STATUS_CONNECTED)) {
        return true;
    }
    TRACE("CTCPIPConnection: Socket (id %llu, ip %s) tried to send in invalid state 0x%02x",
          static_cast<unsigned long long>(m_id), m_ip, m_status);
    return false;
}

bool CTCPIPConnection::Deferred() {
    if (m_status != TCPIP_STATUS_CONNECTED || m_pOwner == nullptr || !m_pOwner->DeferSend(this)) return false;
    // Held back for the flush after the burst: one send for all the data
    // the burst gives this connection, and no timer touched unless that
    // flush leaves some behind.
    if (!HasQueuedData()) m_bDeferredFromEmpty = true;
    return true;
}

bool CTCPIPConnection::MaySendNow() {
    DWORD now = OS_GetTickCount();
    if (now != m_LastSendTimestamp) {
        m_LastSendTimestamp = now;
        m_SendCountInTick = 0;
    }
    if (m_SendCountInTick < TCPIP_BATCH_CALLS) m_SendCountInTick++;
    bool batch = m_SendCountInTick >= TCPIP_BATCH_CALLS;
    IConnectionManagerLogger* pLogger = Logger();
    if (batch && !HasQueuedData() && pLogger) pLogger->Log(this, "TCPIP: Force Batch ON", LogHandle());
    return m_status == TCPIP_STATUS_CONNECTED && !batch && !HasQueuedData() && !IsHandshaking();
}

void CTCPIPConnection::Appended(bool wasEmpty) {
    if (!wasEmpty) return;
    if (m_status == TCPIP_STATUS_CONNECTED && !IsHandshaking()) {
        m_timer->SetInterval(TCPIP_SEND_STALL_MS);
        m_timer->Enable();
    }
    // The socket thread starts watching for a writable moment.
    Changed();
}

bool CTCPIPConnection::QueueData(const char* data, int length, uintptr_t lane) {
    OS_ASSERT_HELD(m_hMutex);
    OS_ASSERTMSG(length > 0 && data != nullptr, "QueueData of %d bytes", length);
    m_DataSent += static_cast<uint64_t>(length);
    IConnectionManagerLogger* pLogger = Logger();
    if (pLogger) pLogger->Log(this, "TCPIP: Queue data, size = 0x%04x, handle = 0x%08x", length, LogHandle());
    if (!Queueable()) return false;
    if (Deferred()) {
        Append(data, static_cast<DWORD>(length), lane);
        return true;
    }
    if (MaySendNow()) {
        ssize_t sent = SendNow(data, static_cast<size_t>(length));
        if (sent < 0) return true;  // the connection ended; the data goes with it
        if (sent > 0) {
            if (pLogger) {
                pLogger->Log(this, "TCPIP: Pre-sent data, size = 0x%04x, handle = 0x%08x", static_cast<int>(sent),
                             LogHandle());
            }
            m_dataSendRecv = true;
            if (sent == length) return true;
            data += sent;
            length -= static_cast<int>(sent);
        }
    }
    bool wasEmpty = !HasQueuedData();
    Append(data, static_cast<DWORD>(length), lane);
    Appended(wasEmpty);
    return true;
}

void CTCPIPConnection::CorkUntilFileSent() {
    OS_ASSERT_HELD(m_hMutex);
    if (m_status != TCPIP_STATUS_CONNECTED || m_bCorked) return;
    TCPIP_SetCork(m_socket, true);
    m_bCorked = true;
}

void CTCPIPConnection::Uncork() {
    if (!m_bCorked) return;
    m_bCorked = false;
    if (m_socket >= 0) TCPIP_SetCork(m_socket, false);
}

bool CTCPIPConnection::QueueFile(int fileFd, int64_t offset, int length) {
    OS_ASSERT_HELD(m_hMutex);
    OS_ASSERTMSG(length > 0 && length <= TCPIP_FILE_PIECE_MAX && fileFd >= 0 && offset >= 0,
                 "QueueFile of %d bytes", length);
    IConnectionManagerLogger* pLogger = Logger();
    if (pLogger) pLogger->Log(this, "TCPIP: Queue file, size = 0x%04x, handle = 0x%08x", length, LogHandle());
    if (!Queueable()) {
        close(fileFd);
        return false;
    }
    m_DataSent += static_cast<uint64_t>(length);
    // Over TLS the file is read and sent in records from the queue.
    if (!Deferred() && !IsTLS() && MaySendNow()) {
        int error = 0;
        ssize_t sent = TCPIP_SendFile(m_socket, fileFd, &offset, static_cast<size_t>(length), &error);
        if (sent > 0) {
            m_dataSendRecv = true;
            if (sent == length) {
                close(fileFd);
                Uncork();
                return true;
            }
            length -= static_cast<int>(sent);
        } else if (sent == 0 || (error != EAGAIN && error != EWOULDBLOCK)) {
            // The file ended early or cannot be sent from: the peer will
            // never get the bytes it was promised.
            close(fileFd);
            Disconnect(m_dataSendRecv ? TCPIP_REASON_SEND : TCPIP_REASON_FAILED, false);
            return true;
        }
    }
    bool wasEmpty = !HasQueuedData();
    AppendFile(fileFd, offset, static_cast<DWORD>(length));
    Appended(wasEmpty);
    return true;
}

bool CTCPIPConnection::QueueDataBounded(const char* data, int length, uint64_t softCap, uint64_t hardCap,
                                        DWORD graceMs, uintptr_t lane) {
    OS_ASSERT_HELD(m_hMutex);
    OS_ASSERTMSG(softCap > 0 && hardCap >= softCap, "Reason: %s", "queue bounds out of order");
    if (m_SoftCap != softCap) {
        m_SoftCap = softCap;
        m_bAboveSoftCap = false;
    }
    uint64_t after = m_QueuedBytes + static_cast<uint64_t>(length);
    if (after > hardCap) return false;
    if (after > softCap && m_bAboveSoftCap && OS_GetTickCount() - m_AboveSince >= graceMs) return false;
    return QueueData(data, length, lane);
}

bool CTCPIPConnection::QueueGatheredBounded(const char* head, int headLength, const char* data, int length,
                                            uint64_t softCap, uint64_t hardCap, DWORD graceMs, uintptr_t lane) {
    OS_ASSERT_HELD(m_hMutex);
    OS_ASSERTMSG(headLength >= 0 && headLength <= TCPIP_GATHER_HEAD_MAX && length > 0 && softCap > 0 &&
                     hardCap >= softCap,
                 "Reason: %s", "gathered send out of bounds");
    if (headLength == 0) return QueueDataBounded(data, length, softCap, hardCap, graceMs, lane);
    int total = headLength + length;
    // A small message is one piece on the stack: the direct send below
    // then stays one system call (one TLS record).
    if (length <= TCPIP_GATHER_COPY_MAX) {
        char joined[TCPIP_GATHER_HEAD_MAX + TCPIP_GATHER_COPY_MAX];
        memcpy(joined, head, static_cast<size_t>(headLength));
        memcpy(joined + headLength, data, static_cast<size_t>(length));
        return QueueDataBounded(joined, total, softCap, hardCap, graceMs, lane);
    }
    if (m_SoftCap != softCap) {
        m_SoftCap = softCap;
        m_bAboveSoftCap = false;
    }
    uint64_t after = m_QueuedBytes + static_cast<uint64_t>(total);
    if (after > hardCap) return false;
    if (after > softCap && m_bAboveSoftCap && OS_GetTickCount() - m_AboveSince >= graceMs) return false;
    m_DataSent += static_cast<uint64_t>(total);
    if (!Queueable()) return false;
    if (Deferred()) {
        Append(data, static_cast<DWORD>(length), lane, head, static_cast<DWORD>(headLength));
        return true;
    }
    if (MaySendNow()) {
        // Head and data leave together: one system call, and over TLS one
        // run of records instead of a record for the head alone. What the
        // socket does not take waits, whole.
        ssize_t sent = SendJoinedNow(head, headLength, data, length);
        if (sent < 0) return true;  // the connection ended; the data goes with it
        if (sent > 0) m_dataSendRecv = true;
        if (sent == total) return true;
        if (sent >= headLength) {
            data += sent - headLength;
            length -= static_cast<int>(sent - headLength);
            headLength = 0;
        } else {
            head += sent;
            headLength -= static_cast<int>(sent);
        }
    }
    bool wasEmpty = !HasQueuedData();
    Append(data, static_cast<DWORD>(length), lane, head, static_cast<DWORD>(headLength));
    Appended(wasEmpty);
    return true;
}

ssize_t CTCPIPConnection::SendJoinedNow(const char* head, int headLength, const char* data, int length) {
    if (!m_pTLSContext) {
        TCPIPSlice_t slices[2] = {{head, static_cast<size_t>(headLength)}, {data, static_cast<size_t>(length)}};
        int error = 0;
        ssize_t sent = TCPIP_SendSlices(m_socket, slices, 2, &error);
        return sent > 0 ? sent : 0;
    }
    size_t total = static_cast<size_t>(headLength) + static_cast<size_t>(length);
    if (total > TCPIP_JOIN_TLS_MAX) {
        ssize_t sent = SendNow(head, static_cast<size_t>(headLength));
        if (sent < headLength) return sent;
        ssize_t more = SendNow(data, static_cast<size_t>(length));
        return more < 0 ? more : sent + more;
    }
    // Records are cut from what one write is given: joined, the head does
    // not cost a record of its own.
    thread_local std::vector<char> t_Joined;
    if (t_Joined.size() < TCPIP_JOIN_TLS_MAX) t_Joined.resize(TCPIP_JOIN_TLS_MAX);
    memcpy(t_Joined.data(), head, static_cast<size_t>(headLength));
    memcpy(t_Joined.data() + headLength, data, static_cast<size_t>(length));
    return SendNow(t_Joined.data(), total);
}

void CTCPIPConnection::WriteQueue() {
    if (m_pTLSContext) {
        WriteQueueTLS();
        return;
    }
    IConnectionManagerLogger* pLogger = Logger();
    bool sentAny = false;
    while (HasQueuedData()) {
        TCPIPSlice_t slices[TCPIP_GATHER_BLOCKS];
        int count = 0;
        size_t size = 0;
        // Memory blocks gather up to the first file block; a file block
        // goes by itself.
        for (; count < m_writeQueueData.Count() && count < TCPIP_GATHER_BLOCKS; count++) {
            if (m_writeQueueFile[count].fd >= 0) break;
            DWORD skip = count == 0 ? m_writePtr : 0;
            slices[count].data = m_writeQueueData[count] + skip;
            slices[count].length = m_writeQueueSizeUsed[count] - skip;
            size += slices[count].length;
        }
        if (count == 0) {
            size = m_writeQueueSizeUsed[0] - m_writePtr;
            if (!WriteFile(size, &sentAny)) return;
            continue;
        }
        if (pLogger) {
            pLogger->Log(this, "TCPIP: Sending data, size = 0x%04x, handle = 0x%08x", static_cast<int>(size),
                         LogHandle());
        }
        int sendErrno = 0;
        ssize_t sent = TCPIP_SendSlices(m_socket, slices, count, &sendErrno);
        if (sent == 0) {
            int error = TCPIP_SocketError(m_socket);
            if (pLogger) pLogger->Log(this, "TCPIP: Send error, error = 0x%04x, handle = 0x%08x", error, LogHandle());
            if (!sentAny && error != EINPROGRESS) {
                TRACE("TCPIP: Send died on errno: 0x%04x", error);
                Disconnect(m_dataSendRecv ? TCPIP_REASON_SEND : TCPIP_REASON_FAILED, false);
            }
            return;
        }
        if (sent < 0) {
            int result = 0;
            int error = TCPIP_SocketError(m_socket, &result);
            if (result != 0) error = sendErrno;
            if (pLogger) {
                pLogger->Log(this, "TCPIP: Send error #2, error = 0x%04x, handle = 0x%08x", error, LogHandle());
            }
            // A flushing socket is not read, so nothing else would notice a
            // broken peer; without this its always-writable socket would
            // spin the socket thread until the flush time-out. A connected
            // socket's reset shows on its next receive.
            if (m_status == TCPIP_STATUS_FLUSHING && sendErrno != EAGAIN && sendErrno != EWOULDBLOCK &&
                sendErrno != ENOBUFS) {
                Disconnect(m_dataSendRecv ? TCPIP_REASON_SEND : TCPIP_REASON_FAILED, false);
            }
            return;
        }
        if (pLogger) {
            pLogger->Log(this, "TCPIP: Sent data, size = 0x%04x, handle = 0x%08x", static_cast<int>(sent),
                         LogHandle());
        }
        sentAny = true;
        Consumed(static_cast<DWORD>(sent));
        if (static_cast<size_t>(sent) < size) return;  // the socket is full
    }
}

bool CTCPIPConnection::WriteFile(size_t size, bool* pSentAny) {
    int64_t offset = m_writeQueueFile[0].offset + m_writePtr;
    int sendErrno = 0;
    ssize_t sent = TCPIP_SendFile(m_socket, m_writeQueueFile[0].fd, &offset, size, &sendErrno);
    if (sent < 0 && (sendErrno == EAGAIN || sendErrno == EWOULDBLOCK)) return false;
    if (sent <= 0) {
        // A file that ended early, or a failure that would repeat at every
        // writable moment: the peer will never get the promised bytes.
        TRACE("TCPIP: sending a file failed (errno 0x%04x)", sendErrno);
        Disconnect(m_dataSendRecv ? TCPIP_REASON_SEND : TCPIP_REASON_FAILED, false);
        return false;
    }
    IConnectionManagerLogger* pLogger = Logger();
    if (pLogger) {
        pLogger->Log(this, "TCPIP: Sent file, size = 0x%04x, handle = 0x%08x", static_cast<int>(sent), LogHandle());
    }
    *pSentAny = true;
    Consumed(static_cast<DWORD>(sent));
    if (static_cast<size_t>(sent) < size) return false;
    Uncork();
    return true;
}

void CTCPIPConnection::SendData() {
    OS_ASSERT_HELD(m_hMutex);
    IConnectionManagerLogger* pLogger = Logger();
    if (!HasQueuedData() || (m_status != TCPIP_STATUS_CONNECTED && m_status != TCPIP_STATUS_FLUSHING)) {
        if (pLogger) {
            pLogger->Log(this, "TCPIP: Send in wrong state, state = 0x%04x, handle = 0x%08x",
                         static_cast<int>(m_status), LogHandle());
        }
        return;
    }
    if (m_status != TCPIP_STATUS_FLUSHING) m_timer->Restart();
    if (pLogger) pLogger->Log(this, "TCPIP: Send data IN", LogHandle());
    WriteQueue();
    if (!HasQueuedData() && m_status != TCPIP_STATUS_FLUSHING) m_timer->Disable();
    if (!HasQueuedData() && m_status == TCPIP_STATUS_FLUSHING) ShutSend();
    // Drained (or closed by a failure, already announced): stop watching
    // for writability.
    if (!HasQueuedData()) Changed();
    if (pLogger) pLogger->Log(this, "TCPIP: Send data OUT", LogHandle());
}

void CTCPIPConnection::FlushDeferred() {
    OS_ASSERT_HELD(m_hMutex);
    bool fromEmpty = m_bDeferredFromEmpty;
    m_bDeferredFromEmpty = false;
    if (!fromEmpty) {
        // The queue already waited for the socket (its timer armed, its
        // socket watched for writing): an ordinary flush.
        if (HasQueuedData() && m_status == TCPIP_STATUS_CONNECTED) SendData();
        return;
    }
    if (m_status != TCPIP_STATUS_CONNECTED) return;  // closed meanwhile; the queue goes with it
    WriteQueue();
    if (HasQueuedData() && m_status == TCPIP_STATUS_CONNECTED) {
        // What the socket did not take waits like any queued data: guarded
        // by the send-stall time-out, and watched for a writable moment.
        m_timer->SetInterval(TCPIP_SEND_STALL_MS);
        m_timer->Enable();
        Changed();
    }
}

void CTCPIPConnection::TimerExpire(CTimer*) {
    OS_ASSERT_HELD(m_hMutex);
    m_timer->Disable();
    if (m_bProxyPending && m_status == TCPIP_STATUS_ESTABLISHED) {
        if (m_pOwner) {
            m_pOwner->ProxyRefused(this, PROXY_REFUSED_TIMEOUT,
                                   Sprintf("no PROXY header within %d ms", m_ProxyTimeoutMs));
        }
        EndUnannounced();
        return;
    }
    if (IsHandshaking() && m_pTLS && (m_status == TCPIP_STATUS_ESTABLISHED || m_status == TCPIP_STATUS_CONNECTED)) {
        TLSFailed(Sprintf("TLS handshake failed: not finished within %d ms", m_TLSHandshakeMs), TCPIP_REASON_TIMEOUT);
        return;
    }
    int reason = TCPIP_REASON_LOCAL;
    switch (m_status) {
    case TCPIP_STATUS_ESTABLISHED:
        // Not yet announced but already resolving: still a resolution time-out.
        if (!m_bResolved) {
            TRACE("Socket has timed out before dns resolve");
            reason = TCPIP_REASON_RESOLVE;
            break;
        }
        TRACE("Socket has timed out");
        reason = TCPIP_REASON_TIMEOUT;
        break;
    case TCPIP_STATUS_CONNECTING:
    case TCPIP_STATUS_CONNECTED:
        TRACE("Socket has timed out");
        reason = TCPIP_REASON_TIMEOUT;
        break;
    case TCPIP_STATUS_RESOLVE:
        TRACE("Socket has timed out before dns resolve");
        reason = TCPIP_REASON_RESOLVE;
        break;
    case TCPIP_STATUS_FLUSHING:
        if (HasQueuedData()) Log_PrintAll("Socket has timed out while flushing with unsent data.");
        reason = TCPIP_REASON_LOCAL;
        break;
    case TCPIP_STATUS_DISCONNECTED:
        Log_PrintAll("Socket timed out in illegal state: 0x%x!!", static_cast<unsigned int>(m_status));
        return;
    }
    Disconnect(reason, false);
}

void CTCPIPConnection::ResolveComplete(const char* ip) {
    CVector<CString> ips;
    ips.AddToTail(CString(ip));
    ResolveCompleteAll(ips);
}

void CTCPIPConnection::ResolveCompleteAll(const CVector<CString>& ips) {
    OS_ASSERT_NOT_HELD(m_hMutex);
    CScopedLock lock(m_hMutex);
    OS_ASSERTMSG(!m_bResolved, "ResolveComplete for a connection that is not resolving");
    if (m_status == TCPIP_STATUS_ESTABLISHED || m_status == TCPIP_STATUS_RESOLVE) {
        m_addresses.Std().clear();
        for (int i = 0; i < ips.Count(); i++) {
            if (TCPIP_IsAddressLiteral(ips[i].Ptr())) m_addresses.AddToTail(ips[i]);
        }
        if (m_addresses.Count() == 0) {
            TRACE("DNS Resolve returned invalid address");
            Disconnect(TCPIP_REASON_RESOLVE, false);
        } else {
            m_addressIndex = 0;
            strcpy(m_ip, m_addresses[0].Ptr());
            if (m_status == TCPIP_STATUS_RESOLVE) m_status = TCPIP_STATUS_CONNECTING;
            m_bResolved = true;
            m_timer->SetInterval(TCPIP_SEND_STALL_MS);
            if (HasQueuedData()) {
                m_timer->Restart();
            } else {
                m_timer->Disable();
            }
            Changed();
        }
    }
}

void CTCPIPConnection::ResolveFailed() {
    TRACE("DNS Resolve has failed");
    OS_ASSERT_NOT_HELD(m_hMutex);
    CScopedLock lock(m_hMutex);
    Disconnect(TCPIP_REASON_RESOLVE, false);
}
