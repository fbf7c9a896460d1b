// The message manager around the per-connection protocol (mmconnection.cpp):
// its connection table, the hooks, the queues of received messages and ping
// results, their delivery on the dispatching thread, and the blocking receive.
#include "common/src/network/messagemanager.h"

#include "common/src/datatypes/mutex.h"

namespace {

// The fixed key of the handshake records, the same in every instance.
BYTE g_SetupKey[8] = {0x5A, 0x13, 0xC7, 0xE0, 0x29, 0x8B, 0x44, 0xF6};

}  // namespace

CMessageManager::CMessageManager(IConnectionManager* pConnectionManager, bool retryConnect, bool pingEnabled,
                                 unsigned int packetSize)
    : m_pConnectionManager(pConnectionManager),
      m_hMutex(nullptr),
      m_PingEnabled(pingEnabled),
      m_PingInterval(20),
      m_PacketSize(packetSize & ~7u),
      m_BlockingRecv(false),
      m_RetryConnect(retryConnect),
      m_pRecvTimer(nullptr),
      m_bDeliveringClosed(false) {
    // With the low three bits masked off, a packetSize of 100 becomes 96. The check runs on the
    // masked value, so 33 (masked to 32) passes but 31 (masked to 24) does not, while the message
    // prints the value as given.
    OS_ASSERTMSG(m_PacketSize >= 32 && m_PacketSize <= MM_MAX_MESSAGE_SIZE,
                 "message packet size %u outside 32..10485760", packetSize);
    OS_ASSERT(pConnectionManager != nullptr);
    m_hMutex = OS_MutexCreate(MT_BINARY);
    // The receive timer lives as long as the manager and stays disabled between RecvMessage calls,
    // which set its interval each time.
    m_pRecvTimer = m_TimerManager.CreateTimer(20000, false, false, nullptr);
    m_pRecvTimer->Disable();
    m_pSetupEncryption.SetKey(g_SetupKey);
    // Registration comes last, so no callback can arrive before the lock, timer and cipher exist.
    m_pConnectionManager->AddListener(this, true);
}

CMessageManager::~CMessageManager() {
    // Unregistering first stops further callbacks before the table and queues are freed.
    m_pConnectionManager->RemoveListener(this);
    m_TimerManager.DestroyTimer(m_pRecvTimer);
    // Connections are deleted directly, without DropUndelivered; the loop below then frees every
    // queued message, live or disconnected.
    for (int i = 0; i < m_Connections.Count(); i++) delete m_Connections.Value(i);
    m_Connections.RemoveAll();
    for (int i = 0; i < m_RecvMsgs.Count(); i++) delete m_RecvMsgs[i].pMessage;
    m_RecvMsgs.RemoveAll();
    OS_MutexDestroy(m_hMutex);
}

CMMConnection* CMessageManager::Find(HConnection hConnection) {
    int index = m_Connections.FindKey(hConnection);
    return index < 0 ? nullptr : m_Connections.Value(index);
}

void CMessageManager::SendMessage(HConnection hConnection, CMessage& msg) {
    // The size check runs before the lock and before the lookup, so an oversized message is fatal
    // even for an unknown connection.
    OS_ASSERTMSG(static_cast<DWORD>(msg.Length()) <= MM_MAX_MESSAGE_SIZE, "message of %d bytes above 10485760",
                 msg.Length());
    CScopedLock lock(m_hMutex);
    // A connection already gone (a send racing its disconnect) drops it.
    CMMConnection* pConnection = Find(hConnection);
    if (pConnection) pConnection->Send(msg);
}

void CMessageManager::HookMessage(DWORD type, IMessageManagerCallback* pCallback) {
    CScopedLock lock(m_hMutex);
    if (pCallback) {
        m_MsgCallbacks[type] = pCallback;
    } else {
        m_MsgCallbacks.RemoveByKey(type);
    }
}

void CMessageManager::RegisterPingCallback(IMessageManagerCallback* pCallback) {
    // Takes no lock: m_PingCallbacks is read without one in Dispatch, so it may only change before
    // delivery starts.
    m_PingCallbacks.AddToTail(pCallback);
}

void CMessageManager::SetPingInterval(unsigned int sec) {
    OS_ASSERTMSG(sec != 0 && sec <= 2000000u, "ping interval of %u s", sec);
    CScopedLock lock(m_hMutex);
    m_PingInterval = sec;
    // The new interval is stored for future connections and pushed to every present one.
    for (int i = 0; i < m_Connections.Count(); i++) m_Connections.Value(i)->SetPingInterval(sec);
}

void CMessageManager::SetIdleTimeout(unsigned int sec) {
    OS_ASSERTMSG(sec <= 2000000u, "idle time-out of %u s", sec);
    CScopedLock lock(m_hMutex);
    m_IdleTimeout = sec;
    // Each present connection re-arms its idle timer so the new value, including 0 for off, takes
    // effect at once.
    for (int i = 0; i < m_Connections.Count(); i++) m_Connections.Value(i)->StartIdleTimer();
}

void CMessageManager::SetHandshakeTimeout(unsigned int sec) {
    OS_ASSERTMSG(sec >= 1 && sec <= 2000000u, "handshake time-out of %u s", sec);
    CScopedLock lock(m_hMutex);
    // Only stored here; connections read it through HandshakeTimeout().
    m_HandshakeTimeout = sec;
}

void CMessageManager::SetMaxSendQueue(uint64_t bytes) {
    CScopedLock lock(m_hMutex);
    m_MaxSendQueue = bytes;
}

int CMessageManager::GetPausedCount() {
    CScopedLock lock(m_hMutex);
    return m_PausedCount;
}

void CMessageManager::CheckPaused() {
    // m_PausedCount is kept by CountPaused, so a zero count skips the walk over every connection.
    if (m_PausedCount == 0) return;
    for (int i = 0; i < m_Connections.Count(); i++) m_Connections.Value(i)->CheckPaused();
}

MMStatus_t CMessageManager::GetStatus(HConnection hConnection) {
    CScopedLock lock(m_hMutex);
    CMMConnection* pConnection = Find(hConnection);
    return pConnection ? pConnection->GetStatus() : STATUS_SETUP;
}

int CMessageManager::GetUndeliveredCount() {
    CScopedLock lock(m_hMutex);
    return m_RecvMsgs.Count();
}

void CMessageManager::ClientConnect(HConnection hConnection) {
    CScopedLock lock(m_hMutex);
    OS_ASSERTMSG(Find(hConnection) == nullptr, "Reason: %s", "a message connection announced twice");
    // The connection is set up before it goes into the table. The negotiate is sent without the
    // retry flag, and pinging is enabled only when the manager was built with it.
    CMMConnection* pConnection = new CMMConnection(hConnection, this, m_RetryConnect, m_PacketSize);
    pConnection->SendNegotiate(!m_RetryConnect);
    pConnection->SetPingInterval(m_PingInterval);
    if (m_PingEnabled) pConnection->PingEnable();
    m_Connections[hConnection] = pConnection;
}

void CMessageManager::ClientDisconnect(HConnection hConnection, bool /*forced*/, int /*reason*/) {
    CScopedLock lock(m_hMutex);
    int index = m_Connections.FindKey(hConnection);
    // An unknown handle is ignored, so a repeated disconnect does nothing.
    if (index < 0) return;
    CMMConnection* pConnection = m_Connections.Value(index);
    m_Connections.Remove(index);
    delete pConnection;
    // Its queued messages are still delivered; the handle they carry is dead.
    for (int i = 0; i < m_RecvMsgs.Count(); i++) {
        // Entries are marked rather than removed. Take and DropUndelivered skip marked entries,
        // and Dispatch still hands them to their hook with DeliveringFromClosed true.
        if (m_RecvMsgs[i].hConnection == hConnection) m_RecvMsgs[i].bDisconnected = true;
    }
}

void CMessageManager::ClientData(HConnection hConnection, void* data, int length) {
    CScopedLock lock(m_hMutex);
    CMMConnection* pConnection = Find(hConnection);
    // Data for an unannounced handle is fatal, which relies on the transport's rule that
    // ClientData never comes before ClientConnect.
    OS_ASSERTMSG(pConnection != nullptr, "Reason: %s", "data for a connection the message layer does not know");
    pConnection->Recv(static_cast<char*>(data), length);
}

CTimerManager& CMessageManager::Timers() { return m_TimerManager; }
CIceKey& CMessageManager::SetupCipher() { return m_pSetupEncryption; }
CBuffer& CMessageManager::SendBlock() { return m_SendBlock; }

void CMessageManager::SendData(HConnection hConnection, const void* data, int length) {
    // These forwarders run with m_hMutex held and take the connection manager's connection lock,
    // which follows the lock order inner to m_hMutex.
    m_pConnectionManager->SendData(hConnection, data, length);
}

void CMessageManager::EndConnection(HConnection hConnection, int reason) {
    m_pConnectionManager->ClientError(hConnection, reason);
}

void CMessageManager::PauseReading(HConnection hConnection, bool paused) {
    m_pConnectionManager->PauseReceive(hConnection, paused);
}

SendBacklog_t CMessageManager::GetSendBacklog(HConnection hConnection) {
    return m_pConnectionManager->GetSendBacklog(hConnection);
}

// There is no lock of its own; the calling connection already runs under m_hMutex.
void CMessageManager::CountPaused(int delta) { m_PausedCount += delta; }
unsigned int CMessageManager::IdleTimeout() const { return m_IdleTimeout; }
unsigned int CMessageManager::HandshakeTimeout() const { return m_HandshakeTimeout; }
uint64_t CMessageManager::MaxSendQueue() const { return m_MaxSendQueue; }

void CMessageManager::QueueMessage(HConnection hConnection, CMessage* pMessage) {
    m_RecvMsgs.AddToTail(MMRecvMsgs_t{hConnection, pMessage, false});
}

void CMessageManager::QueuePing(HConnection hConnection, unsigned int msec) {
    m_RecvPings.AddToTail(MMRecvPings_t{hConnection, msec});
}

void CMessageManager::DropUndelivered(HConnection hConnection) {
    int kept = 0;
    // The queue is compacted in place, keeping other connections' entries and marked entries that
    // may belong to an earlier user of the same handle. For [A live, B, A marked], the first is
    // deleted, kept ends at 2 and one trailing slot is removed.
    for (int i = 0; i < m_RecvMsgs.Count(); i++) {
        MMRecvMsgs_t& entry = m_RecvMsgs[i];
        if (entry.hConnection == hConnection && !entry.bDisconnected) {
            delete entry.pMessage;
        } else {
            m_RecvMsgs[kept++] = entry;
        }
    }
    m_RecvMsgs.Remove(kept, m_RecvMsgs.Count() - kept);
}

CMessage* CMessageManager::Take(HConnection hConnection, DWORD type) {
    for (int i = 0; i < m_RecvMsgs.Count(); i++) {
        // The entry is copied before Remove so its message pointer survives the removal.
        MMRecvMsgs_t entry = m_RecvMsgs[i];
        if (entry.hConnection != hConnection || entry.bDisconnected || entry.pMessage->GetType() != type) continue;
        m_RecvMsgs.Remove(i);
        CMMConnection* pConnection = Find(hConnection);
        // Delivered lets the connection subtract the message from its backlog accounting, as
        // Dispatch does.
        if (pConnection) pConnection->Delivered(*entry.pMessage);
        return entry.pMessage;
    }
    return nullptr;
}

void CMessageManager::Dispatch() {
    CVector<MMRecvMsgs_t> messages;
    CVector<MMRecvPings_t> pings;
    {
        CScopedLock lock(m_hMutex);
        // Timers fire here under the lock, including the one RecvMessage waits on.
        m_TimerManager.Dispatch();
        // The queues are taken whole; what arrives during delivery waits for
        // the next Dispatch.
        if (!m_BlockingRecv) {
            messages.Std().swap(m_RecvMsgs.Std());
            for (int i = 0; i < messages.Count(); i++) {
                if (messages[i].bDisconnected) continue;
                CMMConnection* pConnection = Find(messages[i].hConnection);
                // Delivered is counted before the hooks run, so CheckPaused below can already
                // resume connections whose backlog dropped.
                if (pConnection) pConnection->Delivered(*messages[i].pMessage);
            }
        }
        CheckPaused();
        pings.Std().swap(m_RecvPings.Std());
    }
    for (int i = 0; i < messages.Count(); i++) {
        MMRecvMsgs_t& entry = messages[i];
        IMessageManagerCallback* pCallback;
        {
            // The lock is taken again for each message, so a hook added or removed by an earlier
            // callback applies to the next message.
            CScopedLock lock(m_hMutex);
            int index = m_MsgCallbacks.FindKey(entry.pMessage->GetType());
            pCallback = index < 0 ? nullptr : m_MsgCallbacks.Value(index);
            // A type nobody hooked ends a live connection like any other
            // fault: it sends and accepts nothing more until its disconnect.
            CMMConnection* pConnection = entry.bDisconnected ? nullptr : Find(entry.hConnection);
            // A message of a disconnected connection with no hook is simply freed.
            if (!pCallback && pConnection) pConnection->Fail(MM_REASON_UNHOOKED);
        }
        if (pCallback) {
            // The flag is set only around the call, which runs without m_hMutex on the dispatching
            // thread.
            m_bDeliveringClosed = entry.bDisconnected;
            pCallback->ReceivedMessage(entry.hConnection, *entry.pMessage);
            m_bDeliveringClosed = false;
        }
        // The message is lent to the hook and freed after the call, whether or not it was
        // delivered.
        delete entry.pMessage;
        entry.pMessage = nullptr;
    }
    for (int i = 0; i < pings.Count(); i++) {
        for (int k = 0; k < m_PingCallbacks.Count(); k++) {
            // Each ping result goes to every registered callback in order.
            m_PingCallbacks[k]->PingResult(pings[i].hConnection, pings[i].msec);
        }
    }
}

bool CMessageManager::RecvMessage(HConnection hConnection, CMessage& msg, DWORD type, int timeout) {
    CScopedLock lock(m_hMutex);
    OS_ASSERTMSG(!m_BlockingRecv, "Reason: %s", "RecvMessage entered twice");
    m_BlockingRecv = true;
    // Seconds become milliseconds in 64 bits and are clamped to 1..0x7FFFFFFF: 0 or a negative
    // timeout waits 1 ms, and 3000000 s is capped.
    long long interval = static_cast<long long>(timeout) * 1000;
    if (interval < 1) interval = 1;
    if (interval > 0x7FFFFFFF) interval = 0x7FFFFFFF;
    m_pRecvTimer->SetInterval(static_cast<int>(interval));
    m_pRecvTimer->Restart();
    m_pRecvTimer->Enable();
    bool result = false;
    // The loop ends on a found message, when the connection leaves the table, or once the timer
    // reports its state.
    while (Find(hConnection) && !m_pRecvTimer->GetState()) {
        CMessage* pFound = Take(hConnection, type);
        if (pFound) {
            msg = *pFound;
            delete pFound;
            result = true;
            break;
        }
        // The unlock lasts only for this iteration. Pumping the connection manager reaches this
        // manager's Dispatch and ClientData, which need m_hMutex, and m_BlockingRecv keeps
        // Dispatch from consuming the queue.
        CScopedUnlock unlocked(m_hMutex);
        OS_Sleep(50);
        m_pConnectionManager->Dispatch();
    }
    m_pRecvTimer->Disable();
    m_BlockingRecv = false;
    return result;
}
