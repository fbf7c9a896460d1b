#include "lobby/server/relayshared.h"

#include "common/src/cbase.h"
#include "common/src/network/tcpipconnectionmanager.h"
#include "lobby/common/rmi/nat_types.h"

CRelayShared::CRelayShared(HMutex hControl, int64_t maxKeys, int64_t keyLifetimeMs)
    : m_Shards(1),
      m_hControl(hControl),
      m_hKeys(OS_MutexCreate(MT_BINARY)),
      m_Keys(maxKeys, keyLifetimeMs, OS_GetTickCount()),
      m_hAddresses(OS_MutexCreate(MT_BINARY)),
      m_hIds(OS_MutexCreate(MT_BINARY)),
      m_NextUserID(kProxyFirstUserID),
      m_Wake(new Wake_t[1]) {
    OS_ASSERT(hControl != nullptr);
}

void CRelayShared::SetShards(int shards, int64_t maxMemory) {
    OS_ASSERTMSG(shards >= 1 && shards <= kRelayMaxShards, "Reason: %s", "shard count out of range");
    OS_ASSERTMSG(m_Shards == 1 && !m_pDirectory, "Reason: %s", "shards set twice");
    m_Shards = shards;
    m_Wake.reset(new Wake_t[shards]);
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
    OS_MutexDestroy(m_hKeys);
    OS_MutexDestroy(m_hAddresses);
    OS_MutexDestroy(m_hIds);
}

void CRelayShared::Wake(int shard) {
    Wake_t& wake = m_Wake[shard];
    if (wake.sleeping.load(std::memory_order_seq_cst) == 0) return;
    if (wake.notified.exchange(true, std::memory_order_acq_rel)) return;
    wake.wakeups.fetch_add(1, std::memory_order_relaxed);
    if (wake.pManager) wake.pManager->WakePass();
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
