// The connection manager's socket-thread pass: timers, the wait, accepting,
// sending, receiving, holding back and flushing the sends made from inside a
// receive, and destroying finished connections. Runs on the socket thread
// (or the thread of Dispatch(signal, ms)); the locks are those of
// tcpipconnectionmanager.cpp: m_hDispatchMutex -> m_hMutex -> the timer
// manager's lock, and the wait holds neither.
#include <arpa/inet.h>
#include <errno.h>

#include <algorithm>

#include "common/src/cbase.h"
#include "common/src/datatypes/mutex.h"
#include "common/src/network/tcpipconnectionmanager.h"
#include "common/src/network/tcpipsocket.h"

namespace {

// How long the listening socket rests after a failed accept (EMFILE and the
// like leave it readable, so retrying at once would spin).
const DWORD ACCEPT_PAUSE_MS = 1000;
// The poller tags of the listening sockets, by kind; connections are tagged
// with their records.
char s_ListenerTags[2];

}  // namespace

bool CTCPIPConnectionManager::DeferSend(CTCPIPConnection* pConnection) {
    OS_ASSERT_HELD(m_hMutex);
    // Only the socket thread's own calls from inside its receives; other
    // threads' data goes out at once as always.
    if (!m_bDeferSends || OS_CurrentThreadToken() != m_pDeferThread) return false;
    Record_t* pRecord = RecordOf(pConnection);
    if (!pRecord->bFlushListed) {
        pRecord->bFlushListed = true;
        m_Flush.push_back(pRecord);
    }
    return true;
}

void CTCPIPConnectionManager::FlushDeferred() {
    OS_ASSERT_HELD(m_hMutex);
    CheckPassThread();
    // Records cannot go while both locks are held since the burst began.
    for (size_t i = 0; i < m_Flush.size(); i++) {
        m_Flush[i]->bFlushListed = false;
        m_Flush[i]->pConnection->FlushDeferred();
    }
    m_Flush.clear();
}

bool CTCPIPConnectionManager::AcceptOne(const Listener_t& listener) {
    CheckPassThread();
    TCPIPPeer_t peer;
    int error = 0;
    int s = TCPIP_Accept(listener.socket, &peer, &error);
    if (s < 0) {
        if (error == ECONNABORTED) return true;  // that one gave up; others may wait
        if (error == EAGAIN || error == EWOULDBLOCK) return false;
        // Out of descriptors or memory: the pending connection stays in the
        // backlog and the socket stays readable. Rest it instead of spinning.
        if (!m_bAcceptFailing) {
            Log_PrintAll("TCPIP: accept failed on errno 0x%04x, listening paused for %d ms", error,
                         static_cast<int>(ACCEPT_PAUSE_MS));
            m_bAcceptFailing = true;
        }
        m_bAcceptPaused = true;
        m_AcceptPausedAt = OS_GetTickCount();
        return false;
    }
    m_bAcceptFailing = false;
    // The accept gave address text; it always has a group.
    char group[64];
    bool known = TCPIP_AddressGroup(peer.ip, group, sizeof(group));
    std::string address = known ? group : "";
    // Behind a balancer the socket's address is the balancer's: the cap per
    // address applies to the header's, once it has come (ReadProxy).
    bool proxy = m_bProxy;
    if (proxy && !m_ProxyFrom.Contains(peer.ip)) {
        m_ProxyRefused[PROXY_REFUSED_UNTRUSTED].fetch_add(1, std::memory_order_relaxed);
        Refuse(REFUSED_PROXY, address.empty() ? peer.ip : address, "not a trusted source of PROXY headers");
        TCPIP_Close(s);
        return true;
    }
    // Decided under the dispatch lock; a refused or failed socket is logged
    // and closed after it is released.
    Refusal_t refusal = REFUSED_KINDS;  // none
    {
        CDispatchLock dispatch(this);
        int cap = m_MaxPerAddress.load(std::memory_order_relaxed);
        if (known && cap > 0 && !proxy) {
            auto it = m_PerAddress.find(address);
            // Ahead of the table's limit, so that one address flooding a
            // full table is logged by name.
            if (it != m_PerAddress.end() && it->second >= cap) refusal = REFUSED_PER_ADDRESS;
        }
        if (refusal == REFUSED_KINDS && static_cast<int>(m_Records.size()) >= m_maxConnections) {
            refusal = REFUSED_LIMIT;
        }
        // Counted before it is known to stay; given back below when it does not.
        bool shared = refusal == REFUSED_KINDS && m_pSharedCount;
        if (shared && m_pSharedCount->fetch_add(1, std::memory_order_relaxed) >= m_SharedMax) {
            m_pSharedCount->fetch_sub(1, std::memory_order_relaxed);
            shared = false;
            refusal = REFUSED_LIMIT;
        }
        if (refusal == REFUSED_KINDS) {
            if (!TCPIP_SetNonBlocking(s)) {
                TRACE("Socket connection failed");
            } else {
                TCPIP_SetNoDelay(s);
                int unsent = m_UnsentLimit.load(std::memory_order_relaxed);
                if (unsent > 0) TCPIP_SetUnsentLimit(s, unsent);
                CScopedLock lock(m_hMutex);
                CTCPIPConnection* pConnection = new CTCPIPConnection(m_NextId++, s, peer.port, peer.ip,
                                                                     &m_TimerManager, m_hMutex, &m_pLogger, true);
                int handshakeMs = m_TLSHandshakeMs.load(std::memory_order_relaxed);
                if (proxy) {
                    pConnection->ExpectProxyHeader(m_ProxyTimeoutMs, listener.pTLS, handshakeMs);
                } else if (listener.pTLS) {
                    pConnection->StartTLS(listener.pTLS, nullptr, handshakeMs);
                }
                Adopt(pConnection, known && !proxy, address, shared);
                return true;
            }
            if (shared) m_pSharedCount->fetch_sub(1, std::memory_order_relaxed);
        }
    }
    // Counted before the close, so that a peer seeing its end finds its
    // refusal in the log.
    if (refusal != REFUSED_KINDS) Refuse(refusal, refusal == REFUSED_PER_ADDRESS ? address : std::string());
    TCPIP_Close(s);
    return true;
}

void CTCPIPConnectionManager::LogRefusal(Refusal_t kind, int more) {
    CString tail = more > 0 ? Sprintf(" (%d more)", more) : CString();
    if (kind == REFUSED_PROXY) {
        Log_PrintAll("TCPIP: PROXY protocol: %s (from %s)%s", m_Refusals[kind].why.c_str(),
                     m_Refusals[kind].address.c_str(), tail.Ptr());
        return;
    }
    if (kind == REFUSED_HANDSHAKE) {
        Log_PrintAll("TCPIP: %s (from %s)%s", m_Refusals[kind].why.c_str(), m_Refusals[kind].address.c_str(),
                     tail.Ptr());
        return;
    }
    if (kind == REFUSED_LIMIT) {
        Log_PrintAll("Max connections exceeded (%d connections)%s", m_maxConnections, tail.Ptr());
        return;
    }
    OS_ASSERT(kind == REFUSED_PER_ADDRESS);
    const char* text = m_Refusals[kind].address.empty() ? "?" : m_Refusals[kind].address.c_str();
    Log_PrintAll("Max connections per address exceeded (%d connections from %s)%s",
                 m_MaxPerAddress.load(std::memory_order_relaxed), text, tail.Ptr());
}

void CTCPIPConnectionManager::Refuse(Refusal_t kind, const std::string& address, const std::string& why) {
    CheckPassThread();
    // A flood must not write a line per socket: one per second at most.
    RefusalLog_t& log = m_Refusals[kind];
    DWORD now = OS_GetTickCount();
    log.address = address;
    log.why = why;
    if (log.bWritten && now - log.lastTick < ACCEPT_PAUSE_MS) {
        if (log.held < INT32_MAX) log.held++;
        return;
    }
    LogRefusal(kind, log.held);
    log = RefusalLog_t();
    log.bWritten = true;
    log.lastTick = now;
    log.address = address;
    log.why = why;
}

void CTCPIPConnectionManager::FlushRefusals() {
    CheckPassThread();
    // Refusals held back by a burst that has ended are still named.
    DWORD now = OS_GetTickCount();
    for (int kind = 0; kind < REFUSED_KINDS; kind++) {
        RefusalLog_t& log = m_Refusals[kind];
        if (log.held == 0 || now - log.lastTick < ACCEPT_PAUSE_MS) continue;
        LogRefusal(static_cast<Refusal_t>(kind), log.held);
        log.held = 0;
        log.lastTick = now;
    }
}

void CTCPIPConnectionManager::DestroyOutsideLocks(CVector<Record_t*>& doomed) {
    for (int i = 0; i < doomed.Count(); i++) {
        CTCPIPConnection* pConnection = doomed[i]->pConnection;
        // The resolver first: joining it lets a callback still waiting for
        // the connection lock finish on a live connection.
        delete pConnection->DetachResolver();
        delete pConnection;
        delete doomed[i];
    }
    doomed.RemoveAll();
}

void CTCPIPConnectionManager::CloseListeners() {
    CheckPassThread();
    // Only the thread running passes accepts on them, so only it closes them.
    for (int kind = 0; kind < LISTEN_KINDS; kind++) {
        if (m_Listeners[kind].socket < 0) continue;
        WatchListener(kind, false);
        TCPIP_Close(m_Listeners[kind].socket);
        m_Listeners[kind] = Listener_t();
    }
}

void CTCPIPConnectionManager::WatchListener(int kind, bool watch) {
    CheckPassThread();
    Listener_t& listener = m_Listeners[kind];
    if (watch == listener.watched) return;
    unsigned int registered = listener.watched ? TCPIP_POLL_READ : 0u;
    int error = m_Poller.Watch(listener.socket, registered, watch ? TCPIP_POLL_READ : 0u, &s_ListenerTags[kind]);
    if (error == 0) {
        listener.watched = watch;
    } else {
        Log_PrintAll("TCPIP: unable to %s the listening socket, errno 0x%04x", watch ? "watch" : "unwatch", error);
    }
}

void CTCPIPConnectionManager::Watch(Record_t* pRecord) {
    OS_ASSERT_HELD(m_hMutex);
    CheckPassThread();
    // Read and urgent data while connected, write while data waits
    // (connected or flushing), urgent data while a flush still has data,
    // read once a flush has drained (the peer's end closes it).
    // Unannounced sockets are not watched, so no data arrives before
    // ClientConnect.
    CTCPIPConnection* pConnection = pRecord->pConnection;
    int s = pConnection->GetSocket();
    unsigned int wanted = 0;
    if (s >= 0) {
        TCPIPConnectionStatus_t status = pConnection->GetStatus();
        bool queued = pConnection->HasQueuedData();
        if (pConnection->IsProxyPending() && status == TCPIP_STATUS_ESTABLISHED) {
            // Its header is read before anything else happens on it.
            wanted = TCPIP_POLL_READ;
        } else if (pConnection->IsHandshaking() &&
            (status == TCPIP_STATUS_CONNECTED || status == TCPIP_STATUS_FLUSHING ||
             (status == TCPIP_STATUS_ESTABLISHED && pConnection->IsConnected()))) {
            // The handshake waits for one direction at a time (queued data
            // waits for it, a flush too); an accepted one is watched before
            // its announcement.
            wanted = pConnection->HandshakeWantsWrite() ? TCPIP_POLL_WRITE : TCPIP_POLL_READ;
        } else if (status == TCPIP_STATUS_CONNECTED && pConnection->IsFlushOnConnect()) {
            // Closed with a flush while connecting: nothing is read any
            // more; writable (or an error) ends the connect.
            wanted = TCPIP_POLL_WRITE | TCPIP_POLL_URGENT;
        } else if (status == TCPIP_STATUS_CONNECTED) {
            // A paused one is not read: its bytes wait in the kernel.
            wanted = (pConnection->IsRecvPaused() ? 0u : static_cast<unsigned int>(TCPIP_POLL_READ)) |
                     TCPIP_POLL_URGENT | (queued ? static_cast<unsigned int>(TCPIP_POLL_WRITE) : 0u);
        } else if (status == TCPIP_STATUS_FLUSHING && queued) {
            wanted = TCPIP_POLL_WRITE | TCPIP_POLL_URGENT;
        } else if (status == TCPIP_STATUS_FLUSHING && pConnection->IsSendShut()) {
            // Drained and our FIN sent: read (and drop) until the peer ends.
            wanted = TCPIP_POLL_READ;
        }
    }
    if (wanted == pRecord->watched) return;
    if (s < 0) {
        // Closed sockets were unregistered by SocketClosing.
        pRecord->watched = 0;
        return;
    }
    int error = m_Poller.Watch(s, pRecord->watched, wanted, pRecord);
    if (error != 0) {
        // Out of kernel memory or watches: a socket that cannot be watched
        // cannot be served; it ends like a socket reporting a condition.
        TRACE("Socket could not be watched, errno 0x%04x", error);
        pConnection->Disconnect(TCPIP_REASON_EXCEPTION, false);
        return;
    }
    pRecord->watched = wanted;
}

void CTCPIPConnectionManager::SettleChanged(CVector<Record_t*>& doomed) {
    OS_ASSERT_HELD(m_hDispatchMutex);
    OS_ASSERT_HELD(m_hMutex);
    CheckPassThread();
    // Creation order (seq); the list may grow while it is worked off (a
    // failing connect reports itself again) and is then simply worked off
    // further.
    CVectorBase<Record_t*>::Vector_t& changed = m_Changed.Std();
    if (changed.size() > 1) {
        std::sort(changed.begin(), changed.end(), [](const Record_t* a, const Record_t* b) { return a->seq < b->seq; });
    }
    for (size_t i = 0; i < changed.size(); i++) {
        Record_t* pRecord = changed[i];
        if (!pRecord->bLinked) continue;  // taken out earlier in this loop
        pRecord->bChangeListed = false;
        CTCPIPConnection* pConnection = pRecord->pConnection;
        if (pConnection->GetStatus() == TCPIP_STATUS_CONNECTING) pConnection->Connect();
        if (pConnection->IsDisconnectSent() && pConnection->GetStatus() == TCPIP_STATUS_DISCONNECTED) {
            if (pRecord->bReportListed) {
                m_Reports.RemoveByValue(pRecord);
                pRecord->bReportListed = false;
            }
            // Late resolver callbacks must not list it again.
            pConnection->Attach(nullptr, nullptr);
            Unlink(pRecord);
            doomed.AddToTail(pRecord);
            continue;
        }
        Watch(pRecord);
    }
    changed.clear();
}

void CTCPIPConnectionManager::HandleReady(Record_t* pRecord, unsigned int events) {
    OS_ASSERT_HELD(m_hDispatchMutex);
    OS_ASSERT_HELD(m_hMutex);
    CheckPassThread();
    // The socket may have been closed since the wait (by another thread or a
    // callback): then it is no longer ours to touch.
    CTCPIPConnection* pConnection = pRecord->pConnection;
    int s = pConnection->GetSocket();
    if (s < 0) return;
    unsigned int watched = pRecord->watched;
    // Readable covers end of stream, hang-up and error; writable covers
    // error; urgent data is the exceptional condition. A flushing socket is
    // not read, so its hang-up counts as writable: the next send then finds
    // the peer gone.
    bool exception = (watched & TCPIP_POLL_URGENT) && (events & TCPIP_POLL_URGENT);
    bool readable =
        (watched & TCPIP_POLL_READ) && (events & (TCPIP_POLL_READ | TCPIP_POLL_HANGUP | TCPIP_POLL_ERROR));
    unsigned int writeEvents = TCPIP_POLL_WRITE | TCPIP_POLL_ERROR |
                               ((watched & TCPIP_POLL_READ) ? 0u : static_cast<unsigned int>(TCPIP_POLL_HANGUP));
    bool writable = (watched & TCPIP_POLL_WRITE) && (events & writeEvents);
    if (pConnection->IsProxyPending()) {
        if (events) ReadProxy(pRecord);
        return;
    }
    if (exception) {
        TRACE("Socket exception occurred 0x%04x", TCPIP_SocketError(s));
        pConnection->Disconnect(TCPIP_REASON_EXCEPTION, false);
    }
    if (pConnection->IsHandshaking()) {
        if (events) pConnection->ContinueHandshake();
        return;
    }
    if (pConnection->GetStatus() == TCPIP_STATUS_CONNECTED && pConnection->IsRecvPaused() &&
        (events & (TCPIP_POLL_HANGUP | TCPIP_POLL_ERROR))) {
        // Hang-up and error are reported whether watched or not, and stay:
        // a paused socket that was reset ends here, as its next receive
        // would have ended it, instead of waking every wait.
        pConnection->Disconnect(pConnection->HasDataFlowed() ? TCPIP_REASON_CLOSED : TCPIP_REASON_FAILED, false);
        return;
    }
    // The connect has ended: the flush begins (and sends below) or the
    // failure is acted upon.
    if (writable && pConnection->IsFlushOnConnect()) pConnection->FinishConnect();
    if (writable) pConnection->SendData();
    if (!readable) return;
    if (pConnection->GetStatus() == TCPIP_STATUS_FLUSHING && pConnection->IsSendShut()) {
        pConnection->DrainFlushing(m_recvBuffer, static_cast<int>(sizeof(m_recvBuffer)));
        return;
    }
    // Paused since the wait collected the event: the bytes wait.
    if (pConnection->GetStatus() == TCPIP_STATUS_CONNECTED && pConnection->IsRecvPaused()) return;
    if (pConnection->GetStatus() != TCPIP_STATUS_CONNECTED) {
        if (IConnectionManagerLogger* pLogger = pConnection->Logger()) {
            pLogger->Log(pConnection, "TCPIP: Recv data in wrong state, state = 0x%04x, handle = 0x%08x",
                         static_cast<int>(pConnection->GetStatus()), pConnection->LogHandle());
        }
        return;
    }
    Receive(pConnection, s);
}

void CTCPIPConnectionManager::ReadProxy(Record_t* pRecord) {
    CTCPIPConnection* pConnection = pRecord->pConnection;
    ProxyProtocolHeader_t header;
    bool quiet = false;
    ProxyProtocolStatus_t status =
        pConnection->ReadProxyHeader(m_recvBuffer, static_cast<int>(sizeof(m_recvBuffer)), &header, &quiet);
    if (status == PROXYPROTO_MORE) return;
    if (status != PROXYPROTO_DONE) {
        if (quiet) {
            pConnection->EndUnannounced();
            return;
        }
        ProxyRefused(pConnection, status == PROXYPROTO_OVERSIZED ? PROXY_REFUSED_OVERSIZED : PROXY_REFUSED_MALFORMED,
                     header.why);
        pConnection->EndUnannounced();
        return;
    }
    char group[64];
    if (!TCPIP_AddressGroup(pConnection->GetIP(), group, sizeof(group))) return;
    int cap = m_MaxPerAddress.load(std::memory_order_relaxed);
    auto it = m_PerAddress.find(group);
    if (cap > 0 && it != m_PerAddress.end() && it->second >= cap) {
        Refuse(REFUSED_PER_ADDRESS, group);
        pConnection->EndUnannounced();
        return;
    }
    m_PerAddress[group]++;
    pRecord->bPerAddress = true;
    pRecord->address = group;
}

void CTCPIPConnectionManager::Receive(CTCPIPConnection* pConnection, int s) {
    CheckPassThread();
    IConnectionManagerLogger* pLogger = pConnection->Logger();
    int recvErrno = 0;
    bool tls = pConnection->IsTLS();
    ssize_t n = tls ? pConnection->ReadTLS(m_recvBuffer, static_cast<int>(sizeof(m_recvBuffer)))
                    : TCPIP_Recv(s, m_recvBuffer, sizeof(m_recvBuffer), &recvErrno);
    if (tls && n <= 0) {
        // Nothing decrypted yet, or the stream's end or failure.
        pConnection->EndRead();
        return;
    }
    if (n > 0) {
        if (!tls) pConnection->NoteReceived(static_cast<int>(n));
        if (pLogger) {
            pLogger->Log(pConnection, "TCPIP: Recv data, size = 0x%04x, handle = 0x%08x", static_cast<int>(n),
                         pConnection->LogHandle());
        }
        for (int j = 0; j < m_callbacksExtended.Count(); j++) {
            CScopedUnlock unlock(m_hMutex);
            CheckCallbackLocks();
            m_callbacksExtended[j]->ClientData(pConnection, m_recvBuffer, static_cast<int>(n));
        }
        // The block has been handled: what it gave each connection leaves
        // now, in one send each (and only one block's worth is ever held).
        FlushDeferred();
        // The listeners may have queued work for their Dispatch(): told
        // once the pass has handed out all it read (see RunPass).
        if (m_callbacksExtended.Count() > 0) m_bPassEvent = true;
        // What ended the stream behind the bytes just handed out.
        if (tls) pConnection->EndRead();
    } else if (n == 0) {
        int result = 0;
        int error = TCPIP_SocketError(s, &result);
        if (pLogger) {
            pLogger->Log(pConnection, "TCPIP: Recv error, error = 0x%04x, errno = %x/%x, handle = 0x%08x", error,
                         recvErrno, result, pConnection->LogHandle());
        }
        if (error != EINPROGRESS) {
            pConnection->Disconnect(pConnection->HasDataFlowed() ? TCPIP_REASON_CLOSED : TCPIP_REASON_FAILED, false);
        }
    } else if (pLogger) {
        pLogger->Log(pConnection, "TCPIP: Recv error #2, error = 0x%04x, handle = 0x%08x", recvErrno,
                     pConnection->LogHandle());
    }
}

void CTCPIPConnectionManager::RunPass() {
    CheckPassThread();
    CVector<Record_t*> doomed;

    {
        CDispatchLock dispatch(this);
        CScopedLock lock(m_hMutex);
        m_TimerManager.Dispatch();
        if (m_bAcceptPaused && OS_GetTickCount() - m_AcceptPausedAt >= ACCEPT_PAUSE_MS) m_bAcceptPaused = false;
        if (m_bStopHosting) CloseListeners();
        for (int kind = 0; kind < LISTEN_KINDS; kind++) {
            if (m_Listeners[kind].socket >= 0) WatchListener(kind, !m_bAcceptPaused);
        }
        FlushRefusals();
        SettleChanged(doomed);
        // From here on a change made by another thread wakes the wait, so
        // new data or a new state is acted upon at once, not after the wait.
        m_Poller.ArmWake();
    }
    DestroyOutsideLocks(doomed);

    bool busy = m_pPassHook && m_pPassHook->BeforeWait();
    m_Poller.Wait(busy ? 0 : TCPIP_POLL_WAIT_MS);
    if (m_pPassHook) m_pPassHook->AfterWait();
    m_Ready.clear();
    bool acceptNow[LISTEN_KINDS] = {false, false};
    const std::vector<TCPIPPollReady_t>& ready = m_Poller.Ready();
    for (size_t i = 0; i < ready.size(); i++) {
        int kind = ready[i].pTag == &s_ListenerTags[LISTEN_PLAIN] ? LISTEN_PLAIN
                   : ready[i].pTag == &s_ListenerTags[LISTEN_TLS] ? LISTEN_TLS
                                                                   : -1;
        if (kind >= 0) {
            acceptNow[kind] = (ready[i].events & (TCPIP_POLL_READ | TCPIP_POLL_ERROR | TCPIP_POLL_HANGUP)) != 0;
            continue;
        }
        Ready_t entry = {static_cast<Record_t*>(ready[i].pTag), ready[i].events};
        m_Ready.push_back(entry);
    }
    // Until the backlog is empty, within a bound so that a storm of new
    // clients cannot starve the ones already served.
    for (int kind = 0; kind < LISTEN_KINDS; kind++) {
        for (int i = 0; acceptNow[kind] && m_Listeners[kind].watched && i < TCPIP_ACCEPTS_PER_PASS; i++) {
            if (!AcceptOne(m_Listeners[kind])) break;
        }
    }

    {
        CDispatchLock dispatch(this);
        CScopedLock lock(m_hMutex);
        m_Poller.DisarmWake();
        // Last created first (by seq), as the socket thread always served them.
        if (m_Ready.size() > 1) {
            std::sort(m_Ready.begin(), m_Ready.end(),
                      [](const Ready_t& a, const Ready_t& b) { return a.pRecord->seq > b.pRecord->seq; });
        }
        // Data listeners queue from inside the receives below is held back
        // and sent once per connection when the received block has been
        // handled (DeferSend, FlushDeferred).
        m_bDeferSends = true;
        m_pDeferThread = OS_CurrentThreadToken();
        for (size_t i = 0; i < m_Ready.size(); i++) HandleReady(m_Ready[i].pRecord, m_Ready[i].events);
        if (!m_Releasing.empty()) CompleteReleases();
        if (m_pPassHook) {
            {
                CScopedUnlock unlock(m_hMutex);
                m_pPassHook->PassEnd();
            }
            FlushDeferred();
        }
        m_bDeferSends = false;
        m_Ready.clear();
        // Finished connections are destroyed before the pass ends, so a
        // Shutdown that waits for this pass finds only the live ones.
        SettleChanged(doomed);
    }
    // One wake-up for everything the pass received, once the dispatch lock
    // is free: a waiter woken per block would only wait for that lock.
    if (m_bPassEvent) {
        m_bPassEvent = false;
        NoteEvent();
    }
    DestroyOutsideLocks(doomed);
}

void CTCPIPConnectionManager::ThreadEntry(CSignal& signal) {
    BecomePassThread();
    do {
        RunPass();
    } while (!signal.CheckSignal());
}
