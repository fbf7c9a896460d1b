// The connection manager: its operations, listener bookkeeping and
// announcements. The socket thread's pass is in
// tcpipconnectionmanager_pass.cpp.
//
// Locks, outer to inner: m_hDispatchMutex -> m_hMutex -> the timer manager's
// lock; m_hEvent's own lock is innermost of all. m_Records and m_ById change
// only with both held, so either one suffices to read them. Connections are
// destroyed with neither held: a resolver thread may be waiting for
// m_hMutex, and deleting it joins that thread.
//
// Nothing here walks all connections per pass. Connections report every
// change that matters to the socket thread (state, socket, queue becoming
// empty or non-empty) through ConnectionChanged into m_Changed, and
// everything Dispatch() must announce into m_Reports; both lists are kept
// in creation order (the records' seq) when worked off, so callbacks come
// in the order the connections were made.
#include "common/src/network/tcpipconnectionmanager.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "common/src/cbase.h"
#include "common/src/datatypes/mutex.h"
#include "common/src/network/tcpipsocket.h"

// The manager whose dispatch lock this thread holds (the innermost one).
// Listener callbacks run with that lock held; re-taking it from a callback
// would hang on the non-recursive mutex, so it is stopped with a message.
static thread_local const CTCPIPConnectionManager* t_pDispatchHolder = nullptr;

namespace {

// Events one wait reports at most; more ready sockets wait for the next
// pass (the poller is level-triggered, so none is lost).
const int EVENT_SLOTS = 4096;

// The id whose GetConnectionId text is exactly text; false for any other
// text (empty, padded, signs or ranges that text never has).
bool IdFromText(const char* text, uint64_t* pId) {
    bool negative = text[0] == '-';
    const char* digits = text + (negative ? 1 : 0);
    if (digits[0] < '0' || digits[0] > '9' || (digits[0] == '0' && digits[1] != 0) || strlen(digits) > 20) {
        return false;
    }
    uint64_t number = 0;
    for (const char* p = digits; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        uint64_t digit = static_cast<uint64_t>(*p - '0');
        if (number > (UINT64_MAX - digit) / 10) return false;
        number = number * 10 + digit;
    }
    const uint64_t two31 = static_cast<uint64_t>(1) << 31;
    if (negative) {
        // "-N": the ids 2^32 - N from 2^31 on ("-0" is no id's text).
        if (number == 0 || number > two31) return false;
        *pId = (two31 << 1) - number;
        return true;
    }
    // Below 2^31 as themselves; 2^31 .. 2^32-1 are written negative.
    if (number >= two31 && number <= UINT32_MAX) return false;
    *pId = number;
    return true;
}

}  // namespace

void SignalHandler(int) { signal(SIGPIPE, SignalHandler); }

CString LogVExpandList(const char* format, va_list args) { return VSprintf(format, args); }

CString LogVExpand(const char* format, ...) {
    va_list args;
    va_start(args, format);
    CString result = LogVExpandList(format, args);
    va_end(args);
    return result;
}

CTCPIPConnectionManager::CTCPIPConnectionManager(int maxConnections)
    : m_hDispatchMutex(nullptr),
      m_hMutex(nullptr),
      m_bRunning(false),
      m_maxConnections(maxConnections),
      m_NextId(0),
      m_DispatchTimer(nullptr),
      m_pLogger(nullptr),
      m_AcceptPausedAt(0),
      m_bAcceptPaused(false),
      m_bAcceptFailing(false),
      m_pOuterDispatchHolder(nullptr),
      m_NextSeq(0),
      m_bDeferSends(false),
      m_pDeferThread(nullptr),
      m_hEvent(OS_EventCreate()) {
    OS_ASSERTMSG(maxConnections > 1, "Reason: %s", "maxConnections must be greater than 1");
}

CTCPIPConnectionManager::~CTCPIPConnectionManager() {
    OS_ASSERTMSG(!m_bRunning, "Reason: %s", "Error forgot to run shutdown.");
    OS_EventDestroy(m_hEvent);
}

void CTCPIPConnectionManager::LockDispatch() {
    OS_ASSERTMSG(t_pDispatchHolder != this, "Reason: %s",
                 "Dispatch, AddListener, RemoveListener, Connect or Shutdown called from inside a listener callback");
    OS_MutexLock(m_hDispatchMutex);
    m_pOuterDispatchHolder = t_pDispatchHolder;
    t_pDispatchHolder = this;
}

void CTCPIPConnectionManager::UnlockDispatch() {
    t_pDispatchHolder = m_pOuterDispatchHolder;
    OS_MutexUnlock(m_hDispatchMutex);
}

void CTCPIPConnectionManager::CheckRunning() const {
    OS_ASSERTMSG(m_bRunning, "Reason: %s", "Error connection manager not running.");
}

void CTCPIPConnectionManager::CheckCallbackLocks() const {
    OS_ASSERT_HELD(m_hDispatchMutex);
    OS_ASSERT_NOT_HELD(m_hMutex);
}

void CTCPIPConnectionManager::CheckPassThread() const {
#ifndef NDEBUG
    OS_ASSERTMSG(m_pPassThread == OS_CurrentThreadToken(), "Reason: %s",
                 "socket-thread work on a thread that does not run the socket pass");
#endif
}

void CTCPIPConnectionManager::BecomePassThread() {
#ifndef NDEBUG
    m_pPassThread = OS_CurrentThreadToken();
#endif
}

CTCPIPConnection* CTCPIPConnectionManager::Conn(HConnection hConnection) const {
    CTCPIPConnection* pConnection = static_cast<CTCPIPConnection*>(hConnection);
#ifndef NDEBUG
    // A handle used after its ClientDisconnect, or never issued: caught in
    // debug builds (release spares every send the hash lookup).
    OS_ASSERTMSG(m_Records.count(pConnection) == 1, "Reason: %s", "Invalid connection handle");
#endif
    OS_ASSERT(pConnection != nullptr);
    return pConnection;
}

void CTCPIPConnectionManager::SetMaxConnections(int maxConnections) {
    OS_ASSERTMSG(!m_bRunning, "Reason: %s", "the connection maximum changed while running");
    OS_ASSERTMSG(maxConnections > 1, "Reason: %s", "maxConnections must be greater than 1");
    m_maxConnections = maxConnections;
}

void CTCPIPConnectionManager::SetReusePort(bool reusePort) {
    OS_ASSERTMSG(!m_bRunning, "Reason: %s", "SetReusePort after Init");
    m_bReusePort = reusePort;
}

void CTCPIPConnectionManager::SetSharedLimit(std::atomic<int>* pCount, int max) {
    OS_ASSERTMSG(!m_bRunning, "Reason: %s", "SetSharedLimit after Init");
    m_pSharedCount = pCount;
    m_SharedMax = max;
}

void CTCPIPConnectionManager::SetPassHook(ITCPIPPassHook* pHook) {
    OS_ASSERTMSG(!m_bRunning, "Reason: %s", "SetPassHook after Init");
    m_pPassHook = pHook;
}

void CTCPIPConnectionManager::WakePass() {
    CheckRunning();
    // Without the lock: the woken thread takes it first thing after its
    // wait, and would only wait here for the waker to let go.
    m_Poller.Wake();
}

void CTCPIPConnectionManager::SetMaxConnectionsPerAddress(int connections) {
    OS_ASSERTMSG(connections >= 0, "Reason: %s", "negative connection cap per address");
    m_MaxPerAddress.store(connections, std::memory_order_relaxed);
}

bool CTCPIPConnectionManager::Init() {
    OS_ASSERTMSG(!m_bRunning, "Reason: %s", "Error init called twice.");
    m_Records.clear();
    m_ById.clear();
    m_PerAddress.clear();
    m_callbacks.RemoveAll();
    m_callbacksExtended.RemoveAll();
    for (Listener_t& listener : m_Listeners) listener = Listener_t();
    m_bStopHosting = false;
    m_NextId = 0;
    m_bAcceptPaused = false;
    m_bAcceptFailing = false;
    for (RefusalLog_t& refusals : m_Refusals) refusals = RefusalLog_t();
    m_pLogger = nullptr;
    m_hDispatchMutex = OS_MutexCreate(MT_BINARY);
    m_hMutex = OS_MutexCreate(MT_BINARY);
    m_DispatchTimer = m_TimerManager.CreateTimer(1000, false, true, nullptr);
    m_DispatchTimer->Disable();
    m_Changed.RemoveAll();
    m_Flush.clear();
    m_Reports.RemoveAll();
    m_NextSeq = 0;
    m_Poller.Open(EVENT_SLOTS, m_hMutex);
    signal(SIGPIPE, SignalHandler);
    m_bRunning = true;
    StartThread(OS_THREAD_PRIORITY_NORMAL);
    return true;
}

void CTCPIPConnectionManager::SetLogger(IConnectionManagerLogger* pLogger) { m_pLogger = pLogger; }

int CTCPIPConnectionManager::Host(int port, const CString& address) {
    return Listen(LISTEN_PLAIN, port, address, nullptr);
}

int CTCPIPConnectionManager::HostTLS(int port, CTLSContext* pContext, const CString& address) {
    OS_ASSERTMSG(pContext != nullptr && pContext->IsServer(), "Reason: %s", "HostTLS needs a server's TLS context");
    return Listen(LISTEN_TLS, port, address, pContext);
}

int CTCPIPConnectionManager::Listen(int kind, int port, const CString& address, CTLSContext* pTLS) {
    CheckRunning();
    OS_ASSERTMSG(port >= 0 && port <= 65534, "Reason: %s", "Invalid port number, port is out of range");
    OS_ASSERTMSG(m_Listeners[kind].socket < 0, "Reason: %s", "Host called while a listening socket is open");
    int s = TCPIP_Listen(port, &port, address.Ptr(), m_bReusePort);
    if (s < 0) return 0;
    CDispatchLock dispatch(this);
    CScopedLock lock(m_hMutex);
    m_Listeners[kind].socket = s;
    m_Listeners[kind].pTLS = pTLS;
    m_Listeners[kind].watched = false;
    // The socket thread starts watching it at its next pass.
    m_Poller.Wake();
    return port;
}

HConnection CTCPIPConnectionManager::ConnectTLS(const char* address, int port, bool callbackNow,
                                                CTLSContext* pContext, const char* serverName) {
    OS_ASSERTMSG(pContext != nullptr && !pContext->IsServer(), "Reason: %s", "ConnectTLS needs a client's TLS context");
    return OpenConnection(address, port, callbackNow, pContext, serverName);
}

CString CTCPIPConnectionManager::GetTLSError(HConnection hConnection) {
    CheckRunning();
    CScopedLock lock(m_hMutex);
    return Conn(hConnection)->GetTLSError();
}

bool CTCPIPConnectionManager::IsTLS(HConnection hConnection) {
    CheckRunning();
    CScopedLock lock(m_hMutex);
    return Conn(hConnection)->IsTLS();
}

void CTCPIPConnectionManager::HandshakeFailed(CTCPIPConnection* pConnection, const CString& why) {
    OS_ASSERT_HELD(m_hMutex);
    m_TLSFailures.fetch_add(1, std::memory_order_relaxed);
    char group[64];
    bool known = TCPIP_AddressGroup(pConnection->GetIP(), group, sizeof(group));
    Refuse(REFUSED_HANDSHAKE, known ? group : pConnection->GetIP(), why.Ptr());
}

void CTCPIPConnectionManager::SetProxyProtocol(const CAddressRanges& from, int timeoutMs) {
    OS_ASSERTMSG(!from.Empty() && timeoutMs > 0 && m_Listeners[LISTEN_PLAIN].socket < 0 &&
                     m_Listeners[LISTEN_TLS].socket < 0,
                 "Reason: %s", "SetProxyProtocol needs sources and a time-out, before Host");
    m_ProxyFrom = from;
    m_ProxyTimeoutMs = timeoutMs;
    m_bProxy = true;
}

uint64_t CTCPIPConnectionManager::GetProxyRefused(int cause) const {
    OS_ASSERT(cause >= 0 && cause < PROXY_REFUSED_KINDS);
    return m_ProxyRefused[cause].load(std::memory_order_relaxed);
}

void CTCPIPConnectionManager::ProxyRefused(CTCPIPConnection* pConnection, int cause, const CString& why) {
    OS_ASSERT_HELD(m_hMutex);
    OS_ASSERT(cause >= 0 && cause < PROXY_REFUSED_KINDS);
    m_ProxyRefused[cause].fetch_add(1, std::memory_order_relaxed);
    char group[64];
    bool known = TCPIP_AddressGroup(pConnection->GetIP(), group, sizeof(group));
    Refuse(REFUSED_PROXY, known ? group : pConnection->GetIP(), why.Ptr());
}

void CTCPIPConnectionManager::StopHosting() {
    CheckRunning();
    CScopedLock lock(m_hMutex);
    m_bStopHosting = true;
    m_Poller.Wake();
}

void CTCPIPConnectionManager::TestSetNextId(uint64_t id) {
    CDispatchLock dispatch(this);
    m_NextId = id;
}

void CTCPIPConnectionManager::Link(Record_t* pRecord) {
    OS_ASSERT_HELD(m_hDispatchMutex);
    OS_ASSERT_HELD(m_hMutex);
    bool added = m_Records.emplace(pRecord->pConnection, pRecord).second;
    added = m_ById.emplace(pRecord->pConnection->GetId(), pRecord).second && added;
    OS_ASSERTMSG(added, "Reason: %s", "a connection id or handle issued twice");
}

void CTCPIPConnectionManager::Unlink(Record_t* pRecord) {
    OS_ASSERT_HELD(m_hDispatchMutex);
    OS_ASSERT_HELD(m_hMutex);
    m_Records.erase(pRecord->pConnection);
    m_ById.erase(pRecord->pConnection->GetId());
    Uncount(pRecord);
    pRecord->bLinked = false;
}

CTCPIPConnectionManager::Record_t* CTCPIPConnectionManager::RecordOf(CTCPIPConnection* pConnection) {
    return static_cast<Record_t*>(pConnection->GetOwnerTag());
}

void CTCPIPConnectionManager::ConnectionChanged(CTCPIPConnection* pConnection) {
    OS_ASSERT_HELD(m_hMutex);
    Record_t* pRecord = RecordOf(pConnection);
    if (!pRecord->bChangeListed) {
        pRecord->bChangeListed = true;
        m_Changed.AddToTail(pRecord);
        // Only a waiting socket thread needs the nudge.
        m_Poller.Wake();
    }
    // An accepted TLS connection is announced once its handshake is done.
    // So is one expecting a PROXY header, once it has come.
    bool announce = pConnection->GetStatus() == TCPIP_STATUS_ESTABLISHED &&
                    !(pConnection->IsConnected() && (pConnection->IsHandshaking() || pConnection->IsProxyPending()));
    if (!pRecord->bReportListed && (announce || pConnection->IsDisconnectPending())) {
        pRecord->bReportListed = true;
        m_Reports.AddToTail(pRecord);
        NoteEvent();
        if (HEvent hReport = m_hReportEvent.load(std::memory_order_acquire)) OS_EventSignal(hReport);
    }
}

void CTCPIPConnectionManager::NoteEvent() { OS_EventSignal(m_hEvent); }

bool CTCPIPConnectionManager::DispatchWait(int waitMs) {
    CheckRunning();
    OS_ASSERTMSG(waitMs >= 0, "Reason: %s", "Negative dispatch wait");
    // The event is reset before dispatching: an event during Dispatch()
    // ends the next wait at once.
    bool woken = OS_EventWait(m_hEvent, waitMs);
    Dispatch();
    return woken;
}

void CTCPIPConnectionManager::SocketClosing(CTCPIPConnection* pConnection, int socket) {
    OS_ASSERT_HELD(m_hMutex);
    Record_t* pRecord = RecordOf(pConnection);
    if (pRecord->watched == 0) return;
    // An event already collected for this connection finds its socket gone
    // and is dropped.
    m_Poller.Unwatch(socket);
    pRecord->watched = 0;
}

void CTCPIPConnectionManager::Adopt(CTCPIPConnection* pConnection, bool perAddress, const std::string& address,
                                    bool shared) {
    OS_ASSERT_HELD(m_hDispatchMutex);
    OS_ASSERT_HELD(m_hMutex);
    if (perAddress) m_PerAddress[address]++;
    Record_t* pRecord = new Record_t;
    pRecord->pConnection = pConnection;
    pRecord->seq = m_NextSeq++;
    pRecord->watched = 0;
    pRecord->bChangeListed = false;
    pRecord->bReportListed = false;
    pRecord->bFlushListed = false;
    pRecord->bLinked = true;
    pRecord->bPerAddress = perAddress;
    pRecord->bShared = shared;
    pRecord->address = address;
    pConnection->Attach(this, pRecord);
    pConnection->SetQueueGauge(m_pQueueGauge);
    Link(pRecord);
    ConnectionChanged(pConnection);
    // Last: a lookup's answer must find the connection in the manager.
    pConnection->Start();
}

bool CTCPIPConnectionManager::CanRelease(HConnection hConnection) {
    CScopedLock lock(m_hMutex);
    CTCPIPConnection* pConnection = Conn(hConnection);
    return pConnection->IsConnected() && pConnection->GetStatus() == TCPIP_STATUS_CONNECTED &&
           !pConnection->IsHandshaking() && !pConnection->IsDisconnectPending() && !RecordOf(pConnection)->bReleasing;
}

CTCPIPConnection* CTCPIPConnectionManager::Release(HConnection hConnection) {
    CheckPassThread();
    CScopedLock lock(m_hMutex);
    CTCPIPConnection* pConnection = Conn(hConnection);
    Record_t* pRecord = RecordOf(pConnection);
    OS_ASSERTMSG(!pRecord->bReleasing, "Reason: %s", "a connection released twice");
    pRecord->bReleasing = true;
    m_Releasing.push_back(pRecord);
    return pConnection;
}

void CTCPIPConnectionManager::CompleteReleases() {
    OS_ASSERT_HELD(m_hDispatchMutex);
    OS_ASSERT_HELD(m_hMutex);
    for (Record_t* pRecord : m_Releasing) {
        CTCPIPConnection* pConnection = pRecord->pConnection;
        if (pRecord->bFlushListed) {
            pRecord->bFlushListed = false;
            m_Flush.erase(std::find(m_Flush.begin(), m_Flush.end(), pRecord));
            pConnection->FlushDeferred();
        }
        if (pRecord->bChangeListed) m_Changed.RemoveByValue(pRecord);
        if (pRecord->bReportListed) m_Reports.RemoveByValue(pRecord);
        if (pRecord->watched != 0) m_Poller.Unwatch(pConnection->GetSocket());
        // Its place in the shared count goes with it.
        pRecord->bShared = false;
        pConnection->Attach(nullptr, nullptr);
        Unlink(pRecord);
        delete pRecord;
        pConnection->LeaveManager();
    }
    m_Releasing.clear();
}

void CTCPIPConnectionManager::AdoptReleased(CTCPIPConnection* pConnection) {
    OS_ASSERT_HELD(m_hDispatchMutex);
    CScopedLock lock(m_hMutex);
    pConnection->JoinManager(&m_TimerManager, m_hMutex, &m_pLogger, m_NextId++);
    // Watched at the next pass, and nothing to announce: it is connected.
    Adopt(pConnection, false, std::string(), m_pSharedCount != nullptr);
}

void CTCPIPConnectionManager::DestroyReleased(CTCPIPConnection* pConnection) {
    HMutex hMutex = OS_MutexCreate(MT_BINARY);
    {
        CTimerManager timers;
        {
            CScopedLock lock(hMutex);
            pConnection->JoinManager(&timers, hMutex, nullptr, 0);
            pConnection->CloseSocket(true);
        }
        delete pConnection;
    }
    OS_MutexDestroy(hMutex);
}

void CTCPIPConnectionManager::Uncount(Record_t* pRecord) {
    OS_ASSERT_HELD(m_hDispatchMutex);
    OS_ASSERT_HELD(m_hMutex);
    if (pRecord->bShared) {
        pRecord->bShared = false;
        m_pSharedCount->fetch_sub(1, std::memory_order_relaxed);
    }
    if (!pRecord->bPerAddress) return;
    pRecord->bPerAddress = false;
    auto it = m_PerAddress.find(pRecord->address);
    OS_ASSERT(it != m_PerAddress.end() && it->second > 0);
    // Entries go with their last connection: the map holds only the
    // addresses that have one, not every address ever seen.
    if (--it->second == 0) m_PerAddress.erase(it);
}

void CTCPIPConnectionManager::AnnounceLocked(CTCPIPConnection* pConnection) {
    OS_ASSERT_HELD(m_hDispatchMutex);
    OS_ASSERT_NOT_HELD(m_hMutex);
    {
        CScopedLock lock(m_hMutex);
        pConnection->Announce();
    }
    CheckCallbackLocks();
    for (int i = 0; i < m_callbacks.Count(); i++) m_callbacks[i]->ClientConnect(pConnection);
}

HConnection CTCPIPConnectionManager::Connect(const char* address, int port, bool callbackNow) {
    return OpenConnection(address, port, callbackNow, nullptr, nullptr);
}

HConnection CTCPIPConnectionManager::OpenConnection(const char* address, int port, bool callbackNow,
                                                    CTLSContext* pTLS, const char* serverName) {
    CheckRunning();
    OS_ASSERTMSG(port >= 0 && port <= 65534, "Reason: %s", "Invalid port number, port is out of range");
    OS_ASSERT(address != nullptr);
    CDispatchLock dispatch(this);
    CTCPIPConnection* pConnection;
    {
        CScopedLock lock(m_hMutex);
        // Accepted peers can fill the table, so the limit is a run-time
        // condition here: the connection fails like any failed connect
        // instead of ending the process.
        bool full = static_cast<int>(m_Records.size()) >= m_maxConnections;
        if (full) Log_PrintAll("Max connections exceeded in connect");
        const char* target = (full && !TCPIP_IsAddressLiteral(address)) ? "0.0.0.0" : address;
        pConnection = new CTCPIPConnection(m_NextId++, -1, port, target, &m_TimerManager, m_hMutex, &m_pLogger, false);
        if (pTLS) pConnection->StartTLS(pTLS, serverName, m_TLSHandshakeMs.load(std::memory_order_relaxed));
        if (full) pConnection->Disconnect(TCPIP_REASON_FAILED, false);
        Adopt(pConnection);
    }
    if (callbackNow) AnnounceLocked(pConnection);
    return pConnection;
}

void CTCPIPConnectionManager::Disconnect(HConnection hConnection, bool flush) {
    CheckRunning();
    CScopedLock lock(m_hMutex);
    Conn(hConnection)->Disconnect(TCPIP_REASON_LOCAL, flush);
}

void CTCPIPConnectionManager::ClientError(HConnection hConnection, int reason) {
    CheckRunning();
    CScopedLock lock(m_hMutex);
    Conn(hConnection)->Disconnect(reason, false);
}

void CTCPIPConnectionManager::SendData(HConnection hConnection, const void* data, int length) {
    CheckRunning();
    CScopedLock lock(m_hMutex);
    Conn(hConnection)->QueueData(static_cast<const char*>(data), length);
}

int64_t CTCPIPConnectionManager::SendDataBounded(HConnection hConnection, const void* data, int length, int softCap,
                                                 int hardCap, int graceMs, uintptr_t lane) {
    CheckRunning();
    OS_ASSERTMSG(softCap > 0 && hardCap >= softCap && graceMs >= 0, "Reason: %s", "queue bounds out of order");
    CScopedLock lock(m_hMutex);
    CTCPIPConnection* pConnection = Conn(hConnection);
    bool accepted = pConnection->QueueDataBounded(static_cast<const char*>(data), length,
                                                  static_cast<uint64_t>(softCap), static_cast<uint64_t>(hardCap),
                                                  static_cast<DWORD>(graceMs), lane);
    return accepted ? static_cast<int64_t>(pConnection->GetQueuedBytes()) : -1;
}

int64_t CTCPIPConnectionManager::SendDataBounded(HConnection hConnection, const void* head, int headLength,
                                                 const void* data, int length, int softCap, int hardCap, int graceMs,
                                                 uintptr_t lane) {
    CheckRunning();
    OS_ASSERTMSG(softCap > 0 && hardCap >= softCap && graceMs >= 0, "Reason: %s", "queue bounds out of order");
    CScopedLock lock(m_hMutex);
    CTCPIPConnection* pConnection = Conn(hConnection);
    bool accepted = pConnection->QueueGatheredBounded(
        static_cast<const char*>(head), headLength, static_cast<const char*>(data), length,
        static_cast<uint64_t>(softCap), static_cast<uint64_t>(hardCap), static_cast<DWORD>(graceMs), lane);
    return accepted ? static_cast<int64_t>(pConnection->GetQueuedBytes()) : -1;
}

bool CTCPIPConnectionManager::SendFile(HConnection hConnection, const void* head, int headLength, int fileFd,
                                       int64_t offset, int64_t length) {
    CheckRunning();
    OS_ASSERTMSG(headLength >= 0 && fileFd >= 0 && offset >= 0 && length >= 0, "Reason: %s", "bad file send");
    bool queued;
    {
        CScopedLock lock(m_hMutex);
        CTCPIPConnection* pConnection = Conn(hConnection);
        // The head leaves with the file's first bytes, the file in full segments.
        if (length > 0) pConnection->CorkUntilFileSent();
        queued = headLength == 0 || pConnection->QueueData(static_cast<const char*>(head), headLength);
        // Pieces past the first get descriptors of their own: each closes
        // its own once sent.
        while (queued && length > 0) {
            int piece = length > TCPIP_FILE_PIECE_MAX ? TCPIP_FILE_PIECE_MAX : static_cast<int>(length);
            int fd = fileFd;
            if (piece < length) {
                fd = fcntl(fileFd, F_DUPFD_CLOEXEC, 0);
                if (fd < 0) {
                    pConnection->Disconnect(TCPIP_REASON_SEND, false);
                    queued = false;
                    break;
                }
            }
            queued = pConnection->QueueFile(fd, offset, piece);
            offset += piece;
            length -= piece;
            if (fd == fileFd) fileFd = -1;
        }
    }
    // Closed outside the lock: what was not handed to the connection.
    if (fileFd >= 0) close(fileFd);
    return queued;
}

void CTCPIPConnectionManager::SetUnsentLimit(int bytes) {
    OS_ASSERTMSG(bytes >= 0, "Reason: %s", "negative unsent limit");
    m_UnsentLimit.store(bytes, std::memory_order_relaxed);
}

void CTCPIPConnectionManager::PauseReceive(HConnection hConnection, bool paused) {
    CheckRunning();
    CScopedLock lock(m_hMutex);
    Conn(hConnection)->SetRecvPaused(paused);
}

CTCPIPConnectionManager::SendState_t CTCPIPConnectionManager::GetSendState(HConnection hConnection) {
    CheckRunning();
    DWORD now = OS_GetTickCount();
    CScopedLock lock(m_hMutex);
    CTCPIPConnection* pConnection = Conn(hConnection);
    return SendState_t{pConnection->GetQueuedBytes(), pConnection->GetStalledMs(now),
                       pConnection->GetAboveSoftCapMs(now)};
}

SendBacklog_t CTCPIPConnectionManager::GetSendBacklog(HConnection hConnection) {
    SendState_t state = GetSendState(hConnection);
    return SendBacklog_t{state.queued, state.stalledMs};
}

CString CTCPIPConnectionManager::GetConnectionId(HConnection hConnection) {
    CheckRunning();
    uint64_t id;
    {
        CScopedLock lock(m_hMutex);
        id = Conn(hConnection)->GetId();
    }
    if (id <= UINT32_MAX) return Sprintf("%d", static_cast<int>(static_cast<uint32_t>(id)));
    return Sprintf("%llu", static_cast<unsigned long long>(id));
}

HConnection CTCPIPConnectionManager::FindConnection(CString id) {
    CheckRunning();
    uint64_t key;
    if (!IdFromText(id.Ptr(), &key)) return nullptr;
    CScopedLock lock(m_hMutex);
    auto it = m_ById.find(key);
    return it == m_ById.end() ? nullptr : it->second->pConnection;
}

void CTCPIPConnectionManager::AddListener(IConnectionManagerListener* pListener, bool extended) {
    CheckRunning();
    OS_ASSERT(pListener != nullptr);
    CDispatchLock dispatch(this);
    m_callbacks.AddToTail(pListener);
    if (extended) {
        IConnectionManagerExtendedListener* pExtended = dynamic_cast<IConnectionManagerExtendedListener*>(pListener);
        OS_ASSERTMSG(pExtended != nullptr, "Reason: %s", "Extended listener without the extended interface");
        m_callbacksExtended.AddToTail(pExtended);
    }
}

void CTCPIPConnectionManager::RemoveListener(IConnectionManagerListener* pListener) {
    CheckRunning();
    CDispatchLock dispatch(this);
    m_callbacks.RemoveByValue(pListener);
    for (int i = m_callbacksExtended.Count() - 1; i >= 0; i--) {
        if (static_cast<IConnectionManagerListener*>(m_callbacksExtended[i]) == pListener) m_callbacksExtended.Remove(i);
    }
}

void CTCPIPConnectionManager::Dispatch() {
    CheckRunning();
    CDispatchLock dispatch(this);
    for (int i = 0; i < m_callbacksExtended.Count(); i++) m_callbacksExtended[i]->Dispatch();
    CScopedLock lock(m_hMutex);
    // Only the connections with something to announce, in creation order
    // (by seq). Those that get something to announce while the lock is
    // released for a callback wait for the next Dispatch() unless they are
    // still ahead in this one. Holding the dispatch lock,
    // nobody destroys them meanwhile.
    CVector<Record_t*> reports;
    reports.Std().swap(m_Reports.Std());
    for (int i = 0; i < reports.Count(); i++) reports[i]->bReportListed = false;
    if (reports.Count() > 1) {
        std::sort(reports.Std().begin(), reports.Std().end(),
                  [](const Record_t* a, const Record_t* b) { return a->seq < b->seq; });
    }
    for (int i = 0; i < reports.Count(); i++) {
        CTCPIPConnection* pConnection = reports[i]->pConnection;
        if (pConnection->GetStatus() == TCPIP_STATUS_ESTABLISHED) {
            pConnection->Announce();
            CScopedUnlock unlock(m_hMutex);
            CheckCallbackLocks();
            for (int j = 0; j < m_callbacks.Count(); j++) m_callbacks[j]->ClientConnect(pConnection);
        }
        if (pConnection->IsDisconnectPending()) {
            int reason = pConnection->GetClientError();
            pConnection->MarkDisconnectSent();
            CScopedUnlock unlock(m_hMutex);
            CheckCallbackLocks();
            for (int j = 0; j < m_callbacks.Count(); j++) {
                m_callbacks[j]->ClientDisconnect(pConnection, reason != TCPIP_REASON_LOCAL, reason);
            }
        }
    }
}

void CTCPIPConnectionManager::Dispatch(CSignal& signal, int timeOutMs) {
    CheckRunning();
    OS_ASSERTMSG(timeOutMs >= 0, "Reason: %s", "Negative dispatch time-out");
    OS_ASSERTMSG(t_pDispatchHolder != this, "Reason: %s",
                 "Dispatch, AddListener, RemoveListener, Connect or Shutdown called from inside a listener callback");
    if (IsThreadPresent()) EndThread();
    // The socket thread is gone for good: its passes run here from now on.
    BecomePassThread();
    if (timeOutMs != 0) {
        m_DispatchTimer->SetInterval(timeOutMs);
        m_DispatchTimer->Enable();
    }
    for (;;) {
        RunPass();
        Dispatch();
        if (signal.CheckSignal() || m_DispatchTimer->GetState()) break;
    }
    signal.ClearSignal();
    m_DispatchTimer->Disable();
}

void CTCPIPConnectionManager::Shutdown() {
    OS_ASSERTMSG(m_bRunning, "Reason: %s", "Shutdown called before init");
    OS_ASSERTMSG(t_pDispatchHolder != this, "Reason: %s",
                 "Dispatch, AddListener, RemoveListener, Connect or Shutdown called from inside a listener callback");
    // The socket thread's last pass may still hand data to listeners that
    // send from inside it: the manager runs until that thread has ended.
    if (IsThreadPresent()) EndThread();
    m_bRunning = false;
    // No pass runs any more; what was the socket thread's is ours now.
    BecomePassThread();
    CVector<Record_t*> doomed;
    {
        CDispatchLock dispatch(this);
        CScopedLock lock(m_hMutex);
        CloseListeners();
        for (const auto& entry : m_Records) doomed.AddToTail(entry.second);
        // In creation order, as connections are worked on everywhere else.
        std::sort(doomed.Std().begin(), doomed.Std().end(),
                  [](const Record_t* a, const Record_t* b) { return a->seq < b->seq; });
        for (int i = 0; i < doomed.Count(); i++) {
            CTCPIPConnection* pConnection = doomed[i]->pConnection;
            // Aborted first, so that not even a drained flush leaves the kernel
            // holding data for a peer after we have gone; then the disconnect
            // procedure for its state and texts.
            pConnection->CloseSocket(true);
            pConnection->Disconnect(TCPIP_REASON_LOCAL, false);
            pConnection->Attach(nullptr, nullptr);
            Unlink(doomed[i]);
        }
        OS_ASSERT(m_Records.empty() && m_ById.empty());
        OS_ASSERT(m_PerAddress.empty());
        m_Changed.RemoveAll();
        m_Flush.clear();
        m_Reports.RemoveAll();
        m_callbacks.RemoveAll();
        m_callbacksExtended.RemoveAll();
    }
    DestroyOutsideLocks(doomed);
    m_TimerManager.DestroyTimer(m_DispatchTimer);
    m_DispatchTimer = nullptr;
    m_Poller.Close();
    OS_MutexDestroy(m_hMutex);
    OS_MutexDestroy(m_hDispatchMutex);
    m_hMutex = nullptr;
    m_hDispatchMutex = nullptr;
}

CString CTCPIPConnectionManager::GetRemoteIP(HConnection hConnection) {
    CheckRunning();
    CScopedLock lock(m_hMutex);
    return CString(Conn(hConnection)->GetIP());
}

int CTCPIPConnectionManager::GetRemotePort(HConnection hConnection) {
    CheckRunning();
    CScopedLock lock(m_hMutex);
    return Conn(hConnection)->GetPort();
}

int CTCPIPConnectionManager::GetDataSent(HConnection hConnection) {
    OS_ASSERT(m_hMutex != nullptr);
    CScopedLock lock(m_hMutex);
    return static_cast<int>(static_cast<uint32_t>(Conn(hConnection)->GetDataSent()));
}

int CTCPIPConnectionManager::GetDataRecv(HConnection hConnection) {
    OS_ASSERT(m_hMutex != nullptr);
    CScopedLock lock(m_hMutex);
    return static_cast<int>(static_cast<uint32_t>(Conn(hConnection)->GetDataRecv()));
}

int CTCPIPConnectionManager::GetQueuedBytes(HConnection hConnection) {
    CheckRunning();
    uint64_t queued;
    {
        CScopedLock lock(m_hMutex);
        queued = Conn(hConnection)->GetQueuedBytes();
    }
    return queued > static_cast<uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(queued);
}

int CTCPIPConnectionManager::GetConnectionCount() {
    CheckRunning();
    CScopedLock lock(m_hMutex);
    return static_cast<int>(m_Records.size());
}

void CTCPIPConnectionManager::SetQueueGauge(std::atomic<int64_t>* pGauge) {
    CheckRunning();
    CScopedLock lock(m_hMutex);
    m_pQueueGauge = pGauge;
    for (const auto& entry : m_Records) entry.second->pConnection->SetQueueGauge(pGauge);
}
