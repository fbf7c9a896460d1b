// CProxyCore across shards: finding where a destination lives, handing runs
// of packets to its shard through the ring between the two, delivering what
// other shards handed over, and keeping the uid directory in step with
// logins. With one shard none of this runs: there is no directory, every
// destination is local.
#include <cstring>

#include "common/src/cbase.h"
#include "common/src/datatypes/mutex.h"
#include "lobby/server/countedlock.h"
#include "lobby/server/proxycore.h"

bool CProxyCore::Lookup(CNatClient* pSender, int uid, Route_t* pRoute, bool* pOtherScope) {
    *pRoute = Route_t();
    *pOtherScope = false;
    if (CNatClient* pLocal = FindClient(uid)) {
        *pOtherScope = pLocal->scope != pSender->scope;
        if (*pOtherScope) return false;
        pRoute->pLocal = pLocal;
        return true;
    }
    CRelayDirectory* pDirectory = m_pShared->Directory();
    RelayEntry_t entry;
    // This shard's own entry without a local record: a login being booted.
    if (!pDirectory || !pDirectory->Lookup(uid, &entry) || entry.shard == m_Shard) return false;
    *pOtherScope = entry.scope != pSender->scope;
    if (*pOtherScope) return false;
    pRoute->shard = entry.shard;
    pRoute->gen = entry.gen;
    return true;
}

bool CProxyCore::PushRun(CNatClient* pSender, const Route_t& route, int uid, const char* data, int length,
                         int packets) {
    CShardRing& ring = m_pShared->Ring(m_Shard, route.shard);
    bool joined = ring.Bytes() > 0;
    if (!ring.Push(SHARD_ITEM_RUN, uid, route.gen, packets, reinterpret_cast<uintptr_t>(pSender), data, length)) {
        // Told once the consumer has made room; the sender's pause does the rest.
        ring.ProducerWaiting().store(true, std::memory_order_seq_cst);
        return false;
    }
    // Bytes between shards are held memory like a queue's until delivered.
    m_pStats->Add(m_pStats->bufferedBytes, length);
    // As with a local queue: bytes that join others waiting, over the
    // budget, hold their sender back.
    if (joined && pSender == m_pReceiving && !pSender->error && OverBudget()) Pause(pSender, RELAY_PAUSE_MEMORY);
    return true;
}

void CProxyCore::Enter(CNatClient* pClient) {
    pClient->gen = ++m_NextGen == 0 ? ++m_NextGen : m_NextGen;
    CRelayDirectory* pDirectory = m_pShared->Directory();
    if (!pDirectory) return;
    RelayEntry_t entry, old;
    entry.shard = m_Shard;
    entry.gen = pClient->gen;
    entry.scope = pClient->scope;
    entry.pClient = pClient;
    CCountedLock control(m_pShared->ControlLock());
    if (pClient->scope != kProxyNoScope) m_pShared->CountHome(pClient->scope, m_Shard);
    if (!pDirectory->Insert(pClient->uid, entry, &old) || old.shard == m_Shard) return;
    // The newcomer wins over a login on another shard: that one gets no
    // more packets from now on, and its shard drops it when the ring
    // brings the word. Its record cannot go meanwhile: freeing a logged-in
    // record takes the control lock.
    Log_PrintAll("CProxyServer: Booting duplicate");
    old.pClient->bootRequested.store(true, std::memory_order_relaxed);
    // A full ring must not lose the word: it waits here for room (the flag
    // keeps packets away meanwhile).
    m_Condemns.push_back({old.shard, pClient->uid, old.gen});
}

void CProxyCore::BootLocal(int uid) {
    // Even one another shard's login already replaced: its condemnation may
    // still be in a ring, and two records must never hold one uid here.
    auto it = m_LoggedIn.find(uid);
    if (it == m_LoggedIn.end()) return;
    // The newcomer wins.
    if (!it->second->bootRequested.load(std::memory_order_relaxed)) Log_PrintAll("CProxyServer: Booting duplicate");
    CNatClient* pOld = it->second;
    DropClient(pOld, RELAY_CONDEMN_CAUSES);
    DropInput(pOld);
}

void CProxyCore::Leave(CNatClient* pClient) {
    CRelayDirectory* pDirectory = m_pShared->Directory();
    if (!pDirectory) return;
    CCountedLock control(m_pShared->ControlLock());
    if (pClient->scope != kProxyNoScope) m_pShared->UncountHome(pClient->scope);
    pDirectory->Remove(pClient->uid, m_Shard, pClient->gen);
}

void CProxyCore::MoveOut(CNatClient* pClient, const char* leftover, int length) {
    RelayMove_t* pMove = new RelayMove_t();
    pMove->pClient = pClient;
    pMove->leftover.assign(leftover, static_cast<size_t>(length));
    pClient->in.Release();
    CountInput(pClient);
    m_AwaitingLogin.Remove(pClient);
    m_Incomplete.Remove(pClient);
    m_Backlogged.Remove(pClient);
    m_Refeeding.Remove(pClient);
    m_Streams.Remove(pClient);
    m_Clients.erase(pClient->hConnection);
    m_pShared->ShardConnections(m_Shard).fetch_sub(1, std::memory_order_relaxed);
    m_pReceiving = nullptr;
    m_pTransport->Move(pClient->hConnection, pClient->moveTo, pMove);
}

void CProxyCore::Adopt(RelayMove_t* pMove) {
    CScopedLock lock(m_hLock);
    CNatClient* pClient = pMove->pClient;
    pClient->moveTo = -1;
    m_Clients[pClient->hConnection] = pClient;
    m_pShared->ShardConnections(m_Shard).fetch_add(1, std::memory_order_relaxed);
    m_pStats->Add(m_pStats->migrations);
    BootLocal(pClient->uid);
    Login(pClient, pClient->uid);
    Reply(pClient, 0, PH_TYPE_AUTH);
    if (!pMove->leftover.empty()) Feed(pClient, &pMove->leftover[0], static_cast<int>(pMove->leftover.size()));
    delete pMove;
    if (pClient->pStream) {
        m_Streams.PushBack(pClient);
        if (!pClient->error) pClient->pStream->Adopted(this, pClient);
    }
}

void CProxyCore::Discard(RelayMove_t* pMove) {
    CScopedLock lock(m_hLock);
    ReleaseAddress(pMove->pClient);
    m_pStats->Add(m_pStats->connectionsOpen, -1);
    m_pStats->Add(m_pStats->connectionsByTransport[pMove->pClient->transport], -1);
    delete pMove->pClient;
    delete pMove;
}

void CProxyCore::PassEnd() {
    CScopedLock lock(m_hLock);
    int shards = m_pShared->Shards();
    uint64_t received = 0;
    for (int from = 0; from < shards; from++) {
        if (from == m_Shard) continue;
        CShardRing& ring = m_pShared->Ring(from, m_Shard);
        // What was published when the drain began, and no more: a producer
        // filling the ring as fast as it drains cannot keep this shard here.
        for (size_t n = 0; n < kRelayRingSlots; n++) {
            const ShardItem_t* pItem = ring.Front();
            if (!pItem) break;
            auto it = m_LoggedIn.find(pItem->uid);
            CNatClient* pDest = it == m_LoggedIn.end() || it->second->gen != pItem->gen ? nullptr : it->second;
            if (pItem->kind == SHARD_ITEM_CONDEMN) {
                if (pDest && !pDest->error) {
                    DropClient(pDest, RELAY_CONDEMN_CAUSES);
                    DropInput(pDest);
                }
            } else if (!pDest) {
                // Its login ended, or another took the id over: never
                // delivered to a later login.
                m_PendingDropped[RELAY_DROP_UNKNOWN_DESTINATION] += static_cast<uint64_t>(pItem->packets);
            } else if (SendCapped(pDest, pItem->data, pItem->length, pItem->lane)) {
                m_PendingPackets += static_cast<uint64_t>(pItem->packets);
                m_PendingBytes += static_cast<uint64_t>(pItem->length);
                received += static_cast<uint64_t>(pItem->packets);
            }
            m_pStats->Add(m_pStats->bufferedBytes, -static_cast<int64_t>(pItem->length));
            ring.Pop();
        }
        if (ring.ProducerWaiting().load(std::memory_order_seq_cst) &&
            ring.ProducerWaiting().exchange(false, std::memory_order_seq_cst)) {
            m_pShared->RequestResume(from);
        }
    }
    if (received) m_pShared->CrossPackets(m_Shard).fetch_add(received, std::memory_order_relaxed);
    if (m_pShared->TakeResume(m_Shard)) {
        while (CNatClient* pClient = m_ShardPaused.Front()) Resume(pClient, RELAY_PAUSE_SHARD);
    }
    Refeed();
    PublishRings();
}

void CProxyCore::Refeed() {
    while (CNatClient* pClient = m_Refeeding.Front()) {
        m_Refeeding.Remove(pClient);
        // Paused again meanwhile: its resume lists it again.
        if (!pClient->error && pClient->paused == 0 && pClient->bHeld) Feed(pClient, nullptr, 0);
    }
}

void CProxyCore::PublishRings() {
    size_t kept = 0;
    for (const Condemn_t& condemn : m_Condemns) {
        if (!m_pShared->Ring(m_Shard, condemn.shard)
                 .Push(SHARD_ITEM_CONDEMN, condemn.uid, condemn.gen, 0, 0, nullptr, 0)) {
            m_Condemns[kept++] = condemn;
        }
    }
    m_Condemns.resize(kept);
    int shards = m_pShared->Shards();
    for (int to = 0; to < shards; to++) {
        if (to == m_Shard) continue;
        CShardRing& ring = m_pShared->Ring(m_Shard, to);
        if (!ring.Unpublished()) continue;
        ring.Publish();
        m_pShared->Wake(to);
    }
}
