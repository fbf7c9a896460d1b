/*
 * Drives one relay shard by forwarding the connection manager's callbacks to a proxy core, and
 * serves as that core's transport by passing its sends, drops and pauses to the manager. With
 * several shards it also acts as the manager's pass hook. At each pass end it posts the
 * connections it released to other shards' inboxes, adopts those posted to it, and reports its
 * sleep state to CRelayShared. Calls go in this order: construction, optionally EnableWebSocket,
 * Start, Stop, DiscardMoves, destruction.
 */
#include "lobby/server/relayshard.h"

#include "common/src/cbase.h"

CRelayShard::CRelayShard(int index, CRelayShared* pShared, RelayStats_t* pStats, const ProxyLimits_t& limits,
                         CProxyCore* pCore, HMutex hLock, IRelayShardOwner* pOwner)
    : m_Index(index), m_pShared(pShared), m_pStats(pStats), m_pOwner(pOwner), m_Manager(2) {
    // The chained assignment both uses the new lock and records it in m_hOwnLock, so the
    // destructor frees only a lock this shard created.
    if (!hLock) hLock = m_hOwnLock = OS_MutexCreate(MT_BINARY);
    if (!pCore) {
        m_pOwnCore.reset(new CProxyCore(this, hLock, pStats, limits, pShared));
        pCore = m_pOwnCore.get();
    }
    m_pCore = pCore;
    // Attach runs whether the core is borrowed or owned.
    m_pCore->Attach(this, index, hLock);
}

CRelayShard::~CRelayShard() {
    // Stop comes first, so the manager no longer calls back into the core while the core is being
    // freed.
    Stop();
    // The records (and their streams) go before the handshakes' engine.
    m_pOwnCore.reset();
    m_pWs.reset();
    if (m_hOwnLock) OS_MutexDestroy(m_hOwnLock);
}

void CRelayShard::Start(int maxConnections, std::atomic<int>* pCount, int unsentLimit) {
    m_Manager.SetMaxConnections(maxConnections);
    // Only with more than one shard do the managers share the listening port and one connection
    // count, call this shard's pass hook, and register with the shared state for wakes. With a
    // single shard none of this is set up.
    if (m_pShared->Shards() > 1) {
        m_Manager.SetReusePort(true);
        m_Manager.SetSharedLimit(pCount, maxConnections);
        m_Manager.SetPassHook(this);
        m_pShared->SetManager(m_Index, &m_Manager);
    }
    OS_ASSERTMSG(m_Manager.Init(), "connection manager failed to start");
    m_Manager.SetQueueGauge(&m_pStats->bufferedBytes);
    // What waits for a slow reader stays in our queue, where a quiet
    // sender's packets can overtake a flood.
    m_Manager.SetUnsentLimit(unsentLimit);
    m_Manager.AddListener(this, true);
    // The flag is set last; Stop tests it, so Stop before Start, or a second Stop, does nothing.
    m_bStarted = true;
}

void CRelayShard::Stop() {
    if (!m_bStarted) return;
    m_bStarted = false;
    // Clearing the stall releases a socket thread spinning in PassEnd, so Shutdown does not wait
    // on it forever.
    m_bStalled.store(false, std::memory_order_relaxed);
    m_Manager.RemoveListener(this);
    m_Manager.Shutdown();
}

void CRelayShard::EnableWebSocket(const ProxyWsConfig_t* pConfig) {
    OS_ASSERT(!m_bStarted);
    m_pWs.reset(new CProxyWs(pConfig, m_pStats));
}

void CRelayShard::ClientConnect(HConnection hConnection) {
    CString address = m_Manager.GetRemoteIP(hConnection);
    CString name = Sprintf("connection %s (%s:%d)", m_Manager.GetConnectionId(hConnection).Ptr(), address.Ptr(),
                           m_Manager.GetRemotePort(hConnection));
    bool tls = m_Manager.IsTLS(hConnection);
    // With WebSocket on, every connection starts with a stream that tells
    // its kind from its first bytes; a relay client's goes once it has.
    m_pCore->ClientConnect(hConnection, address.Ptr(), name.Ptr(), tls ? RELAY_TRANSPORT_TLS : RELAY_TRANSPORT_TCP,
                           m_pWs ? m_pWs->NewStream(tls) : nullptr);
}

// The forced flag and the reason are not passed on.
void CRelayShard::ClientDisconnect(HConnection hConnection, bool, int) { m_pCore->ClientDisconnect(hConnection); }

void CRelayShard::ClientData(HConnection hConnection, void* data, int length) {
    m_pCore->ClientData(hConnection, data, length);
}

// Every manager Dispatch: 40 ms standalone, the host's rate embedded.
void CRelayShard::Dispatch() {
    m_pCore->Tick();
    if (m_pOwner) m_pOwner->ShardTicked(m_Index);
}

// The order matters. First any test stall is waited out. Next the moves released during this pass
// are posted, since only now has the manager let go of their connections. Then the moves posted to
// this shard are adopted, with each connection entering the manager before its record enters the
// core. The core's own PassEnd comes last.
void CRelayShard::PassEnd() {
    while (m_bStalled.load(std::memory_order_relaxed)) OS_Sleep(1);
    // The manager has let go of the connections moving out: on their way.
    for (const Outgoing_t& out : m_Outgoing) m_pShared->PostMove(out.shard, out.pMove);
    // Emptied so that each move is posted once and DiscardMoves' assertion holds.
    m_Outgoing.clear();
    std::vector<RelayMove_t*> moves;
    m_pShared->TakeMoves(m_Index, &moves);
    for (RelayMove_t* pMove : moves) {
        m_Manager.AdoptReleased(static_cast<CTCPIPConnection*>(pMove->pConnection));
        m_pCore->Adopt(pMove);
    }
    m_pCore->PassEnd();
}

bool CRelayShard::CanMove(HConnection hConnection) { return m_Manager.CanRelease(hConnection); }

void CRelayShard::Move(HConnection hConnection, int shard, RelayMove_t* pMove) {
    // The released connection travels inside the move; it is posted only at PassEnd, not here.
    pMove->pConnection = m_Manager.Release(hConnection);
    m_Outgoing.push_back({shard, pMove});
}

void CRelayShard::DiscardMoves() {
    // A pass posts what it released before it ends.
    OS_ASSERT(m_Outgoing.empty());
    std::vector<RelayMove_t*> moves;
    m_pShared->TakeMoves(m_Index, &moves);
    for (RelayMove_t* pMove : moves) {
        // The manager is already shut down, so the connection is destroyed through the static call
        // instead of being adopted, and the core discards the record.
        CTCPIPConnectionManager::DestroyReleased(static_cast<CTCPIPConnection*>(pMove->pConnection));
        m_pCore->Discard(pMove);
    }
}

// A true result means work is already waiting.
bool CRelayShard::BeforeWait() { return m_pShared->BeforeWait(m_Index); }

void CRelayShard::AfterWait() { m_pShared->AfterWait(m_Index); }

int64_t CRelayShard::Send(HConnection hConnection, const void* data, int length, int softCap, int hardCap,
                          int graceMs, uintptr_t lane) {
    return m_Manager.SendDataBounded(hConnection, data, length, softCap, hardCap, graceMs, lane);
}

int64_t CRelayShard::SendGathered(HConnection hConnection, const void* head, int headLength, const void* data,
                                  int length, int softCap, int hardCap, int graceMs, uintptr_t lane) {
    return m_Manager.SendDataBounded(hConnection, head, headLength, data, length, softCap, hardCap, graceMs, lane);
}

// Drop and Close differ only in Disconnect's second argument.
void CRelayShard::Drop(HConnection hConnection) { m_Manager.Disconnect(hConnection, false); }

void CRelayShard::Close(HConnection hConnection) { m_Manager.Disconnect(hConnection, true); }

void CRelayShard::Pause(HConnection hConnection, bool paused) { m_Manager.PauseReceive(hConnection, paused); }

ProxyQueueState_t CRelayShard::QueueState(HConnection hConnection) {
    CTCPIPConnectionManager::SendState_t send = m_Manager.GetSendState(hConnection);
    ProxyQueueState_t state;
    state.queued = static_cast<int64_t>(send.queued);
    state.stalledMs = send.stalledMs;
    // The manager's time above the soft cap is reported as aboveMs.
    state.aboveMs = send.aboveSoftCapMs;
    return state;
}
