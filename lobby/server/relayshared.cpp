#include "lobby/server/relayshared.h"

#include "common/src/cbase.h"
#include "common/src/network/tcpipconnectionmanager.h"
#include "lobby/common/rmi/nat_types.h"

CRelayShared::CRelayShared(HMutex hControl, int64_t maxKeys, int64_t keyLifetimeMs)
    : m_Shards(1), m_Keys(maxKeys, keyLifetimeMs, OS_GetTickCount()), m_NextUserID(kProxyFirstUserID) {
    OS_ASSERT(hControl != nullptr);
    m_Control.h = hControl;
    m_KeysLock.h = OS_MutexCreate(MT_BINARY);
    m_AddressLock.h = OS_MutexCreate(MT_BINARY);
    m_IdLock.h = OS_MutexCreate(MT_BINARY);
    MakeWake(1);
}

void CRelayShared::MakeWake(int shards) {
    m_Wake.reset(new Wake_t[shards]);
    for (int i = 0; i < shards; i++) m_Wake[i].moveLock.h = OS_MutexCreate(MT_BINARY);
}

void CRelayShared::FreeWake() {
    for (int i = 0; i < m_Shards; i++) {
        // The owner took every move out before it let go (see CProxyServer).
        OS_ASSERT(m_Wake[i].inbox.empty());
        OS_MutexDestroy(m_Wake[i].moveLock.h);
    }
}

void CRelayShared::SetShards(int shards, int64_t maxMemory) {
    OS_ASSERTMSG(shards >= 1 && shards <= kRelayMaxShards, "Reason: %s", "shard count out of range");
    OS_ASSERTMSG(m_Shards == 1 && !m_pDirectory, "Reason: %s", "shards set twice");
    FreeWake();
    m_Shards = shards;
    MakeWake(shards);
    m_TotalRate.SetShards(shards);
    if (shards == 1) return;
    m_pDirectory.reset(new CRelayDirectory(shards * 16 < 256 ? 256 : shards * 16));
    int64_t bytes = maxMemory / (4 * static_cast<int64_t>(shards) * shards);
    bytes = bytes < kRelayRingMinBytes ? kRelayRingMinBytes : bytes > kRelayRingMaxBytes ? kRelayRingMaxBytes : bytes;
    m_Rings.resize(static_cast<size_t>(shards * shards));
    for (int from = 0; from < shards; from++) {
        for (int to = 0; to < shards; to++) {
            if (from != to) {
                m_Rings[static_cast<size_t>(from * shards + to)].reset(new CShardRing(kRelayRingSlots, bytes));
            }
        }
    }
}

CRelayShared::~CRelayShared() {
    FreeWake();
    OS_MutexDestroy(m_KeysLock.h);
    OS_MutexDestroy(m_AddressLock.h);
    OS_MutexDestroy(m_IdLock.h);
}

void CRelayShared::Wake(int shard) {
    Wake_t& wake = m_Wake[shard];
    if (wake.sleeping.load(std::memory_order_seq_cst) == 0) return;
    if (wake.notified.exchange(true, std::memory_order_acq_rel)) return;
    wake.wakeups.fetch_add(1, std::memory_order_relaxed);
    // Counted before the flag is looked at: StopWakes waits for this one,
    // or this one sees the flag.
    m_WakesUnderWay.fetch_add(1, std::memory_order_seq_cst);
    if (wake.pManager && !m_bWakesStopped.load(std::memory_order_seq_cst)) wake.pManager->WakePass();
    m_WakesUnderWay.fetch_sub(1, std::memory_order_seq_cst);
}

void CRelayShared::StopWakes() {
    m_bWakesStopped.store(true, std::memory_order_seq_cst);
    while (m_WakesUnderWay.load(std::memory_order_seq_cst) > 0) OS_Sleep(1);
}

void CRelayShared::RequestResume(int shard) {
    m_Wake[shard].resume.store(true, std::memory_order_seq_cst);
    Wake(shard);
}

bool CRelayShared::BeforeWait(int shard) {
    // A producer that found this shard asleep in an earlier wait may have
    // set the flag after that wait ended: cleared here, or no producer
    // would wake this wait. Any producer setting it from now on wakes the
    // poller after it was armed for this wait.
    m_Wake[shard].notified.store(false, std::memory_order_seq_cst);
    m_Wake[shard].sleeping.store(1, std::memory_order_seq_cst);
    if (m_Wake[shard].resume.load(std::memory_order_seq_cst)) return true;
    if (m_Wake[shard].moves.load(std::memory_order_seq_cst) > 0) return true;
    for (int from = 0; from < m_Shards; from++) {
        if (from != shard && Ring(from, shard).Pending()) return true;
    }
    return false;
}

void CRelayShared::AfterWait(int shard) {
    m_Wake[shard].sleeping.store(0, std::memory_order_relaxed);
}

uint64_t CRelayShared::Wakeups() const {
    uint64_t sum = 0;
    for (int i = 0; i < m_Shards; i++) sum += m_Wake[i].wakeups.load(std::memory_order_relaxed);
    return sum;
}

uint64_t CRelayShared::CrossShardPackets() const {
    uint64_t sum = 0;
    for (int i = 0; i < m_Shards; i++) sum += m_Wake[i].crossPackets.load(std::memory_order_relaxed);
    return sum;
}

int CRelayShared::HomeFor(int64_t scope, int asking) {
    OS_ASSERT_HELD(m_Control.h);
    auto it = m_Homes.find(scope);
    if (it != m_Homes.end()) return it->second.shard;
    // The asking shard unless one other, picked in turn, holds fewer
    // clients: a new match costs no move when the shards are even.
    static std::atomic<unsigned int> s_Turn{0};
    int other = static_cast<int>((s_Turn.fetch_add(1, std::memory_order_relaxed) + 1) % m_Shards);
    int home = asking;
    // The asking shard counts the asking client: "fewer" means fewer after a move.
    if (other != asking && m_Wake[other].connections.load(std::memory_order_relaxed) + 1 <
                               m_Wake[asking].connections.load(std::memory_order_relaxed)) {
        home = other;
    }
    m_Homes[scope] = {home, 0};
    return home;
}

void CRelayShared::CountHome(int64_t scope, int shard) {
    OS_ASSERT_HELD(m_Control.h);
    Home_t& home = m_Homes.emplace(scope, Home_t{shard, 0}).first->second;
    // The first client could not move to the home chosen: its shard is the home.
    if (home.clients == 0) home.shard = shard;
    home.clients++;
}

void CRelayShared::UncountHome(int64_t scope) {
    OS_ASSERT_HELD(m_Control.h);
    auto it = m_Homes.find(scope);
    if (it != m_Homes.end() && --it->second.clients <= 0) m_Homes.erase(it);
}

void CRelayShared::PostMove(int shard, RelayMove_t* pMove) {
    Wake_t& wake = m_Wake[shard];
    {
        CCountedLock lock(wake.moveLock);
        wake.inbox.push_back(pMove);
    }
    wake.moves.fetch_add(1, std::memory_order_seq_cst);
    Wake(shard);
}

void CRelayShared::TakeMoves(int shard, std::vector<RelayMove_t*>* pMoves) {
    Wake_t& wake = m_Wake[shard];
    if (wake.moves.load(std::memory_order_acquire) == 0) return;
    CCountedLock lock(wake.moveLock);
    wake.moves.fetch_sub(static_cast<int>(wake.inbox.size()), std::memory_order_relaxed);
    pMoves->insert(pMoves->end(), wake.inbox.begin(), wake.inbox.end());
    wake.inbox.clear();
}

void CRelayShared::LockFigures(std::vector<LockFigure_t>* pOut) const {
    pOut->push_back(CCountedLock::Figure("control", m_Control.counts));
    pOut->push_back(CCountedLock::Figure("keys", m_KeysLock.counts));
    pOut->push_back(CCountedLock::Figure("addresses", m_AddressLock.counts));
    pOut->push_back(CCountedLock::Figure("ids", m_IdLock.counts));
    LockFigure_t sum = {"directory stripes (sum)", 0, 0}, busiest = {"directory stripe (busiest)", 0, 0};
    if (m_pDirectory) m_pDirectory->LockFigures(&sum, &busiest);
    pOut->push_back(sum);
    pOut->push_back(busiest);
    LockFigure_t moves = {"move inboxes (sum)", 0, 0};
    for (int i = 0; i < m_Shards; i++) {
        moves.acquired += m_Wake[i].moveLock.counts.acquired.load(std::memory_order_relaxed);
        moves.contended += m_Wake[i].moveLock.counts.contended.load(std::memory_order_relaxed);
    }
    pOut->push_back(moves);
}
