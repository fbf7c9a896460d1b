// CProxyCore's limits and figures: the login and packet time-outs, the cap
// on connections per peer address, flow control (clients paused for their
// rate, their fair share of the total rate or the memory budget,
// destinations whose queue makes no progress), and the per-packet figures
// published once per tick. Everything here runs with the relay's
// mutex held (Tick and PublishStats take it themselves).
#include "lobby/server/proxycore.h"

#include "common/src/cbase.h"
#include "common/src/datatypes/mutex.h"
#include "lobby/server/countedlock.h"
#include "common/src/heap.h"

void CNatClientList::PushBack(CNatClient* pClient) {
    Remove(pClient);
    CNatClientList::Link_t& link = pClient->*m_Link;
    link.pPrev = m_pTail;
    link.pNext = nullptr;
    link.bListed = true;
    if (m_pTail) {
        (m_pTail->*m_Link).pNext = pClient;
    } else {
        m_pHead = pClient;
    }
    m_pTail = pClient;
}

void CNatClientList::Remove(CNatClient* pClient) {
    CNatClientList::Link_t& link = pClient->*m_Link;
    if (!link.bListed) return;
    if (link.pPrev) {
        (link.pPrev->*m_Link).pNext = link.pNext;
    } else {
        m_pHead = link.pNext;
    }
    if (link.pNext) {
        (link.pNext->*m_Link).pPrev = link.pPrev;
    } else {
        m_pTail = link.pPrev;
    }
    link = CNatClientList::Link_t();
}

void CProxyCore::Tick() {
    bool release;
    {
        CScopedLock lock(m_hLock);
        DWORD now = OS_GetTickCount();
        TickShare(now);
        TickFlow(now);
        TickIdle(now);
        TickStreams(now);
        {
            CCountedLock keys(m_pShared->KeysLock());
            if (m_pShared->Keys().Expire(now) > 0) PublishKeys();
        }
        // Both lists are in the order their clocks started: only the expired
        // front is ever looked at.
        if (m_Limits.loginTimeoutMs > 0) {
            while (CNatClient* pClient = m_AwaitingLogin.Front()) {
                if (now - pClient->connectTick < static_cast<DWORD>(m_Limits.loginTimeoutMs)) break;
                Log_PrintAll("CProxyServer: Login timeout, disconnecting %s after %d s", pClient->name.c_str(),
                             m_Limits.loginTimeoutMs / 1000);
                DropClient(pClient, RELAY_CONDEMN_LOGIN_TIMEOUT);
                DropInput(pClient);
            }
        }
        if (m_Limits.packetTimeoutMs > 0) {
            while (CNatClient* pClient = m_Incomplete.Front()) {
                if (now - pClient->packetTick < static_cast<DWORD>(m_Limits.packetTimeoutMs)) break;
                Log_PrintAll("CProxyServer: Packet timeout, disconnecting %s: %d bytes of a packet waited %d s",
                             pClient->name.c_str(), pClient->in.Length(), m_Limits.packetTimeoutMs / 1000);
                DropClient(pClient, RELAY_CONDEMN_PACKET_TIMEOUT);
                DropInput(pClient);
            }
        }
        // Megabytes freed (a dead reader's queue, say) go back to the system
        // rather than staying in the heap for good.
        int64_t held = m_pStats->bufferedBytes.load(std::memory_order_relaxed);
        release = m_HeldPeak - held >= kProxyReleaseStep;
        if (release || held > m_HeldPeak) m_HeldPeak = held;
        Refeed();
        PublishRings();
    }
    if (release) Heap_Release();
    PublishStats();
}

void CProxyCore::SetLimits(const ProxyLimits_t& given) {
    ProxyLimits_t limits = Checked(given);
    CScopedLock lock(m_hLock);
    bool idleStarts = m_Limits.idleTimeoutMs == 0 && limits.idleTimeoutMs > 0;
    m_Limits = limits;
    m_FullTokens = limits.maxClientRate > 0 ? limits.maxClientBurst : INT64_MAX / 2;
    DWORD now = OS_GetTickCount();
    for (auto& entry : m_Clients) {
        CNatClient* pClient = entry.second;
        // A smaller bucket holds no more than its size; a client in debt
        // keeps its debt and pays it at the new rate.
        if (limits.maxClientRate == 0 || pClient->tokens > m_FullTokens) pClient->tokens = m_FullTokens;
        if (idleStarts) pClient->recvTick = now;
    }
    // Refill divides by the rate: nobody may stay on the rate's list without one.
    if (limits.maxClientRate == 0) {
        while (CNatClient* pClient = m_RatePaused.Front()) Resume(pClient, RELAY_PAUSE_RATE);
    }
}

void CProxyCore::TickIdle(DWORD now) {
    if (m_Limits.idleTimeoutMs <= 0 || now - m_IdleScanTick < kProxyIdleScanMs) return;
    m_IdleScanTick = now;
    // Once a second over the logged-in clients: a received block costs one
    // store of the time, not a list kept in order.
    for (auto it = m_LoggedIn.begin(); it != m_LoggedIn.end();) {
        CNatClient* pClient = it->second;
        ++it;  // a drop erases the client's entry
        // A paused client is silent because we do not read it.
        if (pClient->paused || now - pClient->recvTick < static_cast<DWORD>(m_Limits.idleTimeoutMs)) continue;
        Log_PrintAll("CProxyServer: Idle timeout, disconnecting %s after %d s", pClient->name.c_str(),
                     m_Limits.idleTimeoutMs / 1000);
        DropClient(pClient, RELAY_CONDEMN_IDLE_TIMEOUT);
        DropInput(pClient);
    }
}

void CProxyCore::AuthFailed(CNatClient* pClient, int cause) {
    m_pStats->Add(m_pStats->loginsRefused[cause]);
    pClient->authFailures++;
    if (m_Limits.maxAuthFailures <= 0 || pClient->authFailures < m_Limits.maxAuthFailures) return;
    // A 32-bit key cannot be searched for on one connection.
    Log_PrintAll("CProxyServer: %d failed authentications, disconnecting %s", pClient->authFailures,
                 pClient->name.c_str());
    DropClient(pClient, RELAY_CONDEMN_AUTH_FAILURES);
}

void CProxyCore::PublishStats() {
    CScopedLock lock(m_hLock);
    if (m_PendingPackets) m_pStats->Add(m_pStats->packetsRelayed, m_PendingPackets);
    if (m_PendingBytes) m_pStats->Add(m_pStats->bytesRelayed, m_PendingBytes);
    if (m_PendingEchoes) m_pStats->Add(m_pStats->echoes, m_PendingEchoes);
    for (int i = 0; i < RELAY_DROP_CAUSES; i++) {
        if (m_PendingDropped[i]) m_pStats->Add(m_pStats->dropped[i], m_PendingDropped[i]);
        m_PendingDropped[i] = 0;
    }
    m_PendingPackets = m_PendingBytes = m_PendingEchoes = 0;
}

void CProxyCore::CountInput(CNatClient* pClient) {
    // What its input holds is the block, not just the bytes in it. A
    // condemned client's input is never read again: it no longer counts.
    int64_t held = pClient->error ? 0 : pClient->in.Capacity();
    if (held != pClient->inputCounted) {
        m_pStats->Add(m_pStats->bufferedBytes, held - pClient->inputCounted);
        pClient->inputCounted = held;
    }
}

void CProxyCore::DropInput(CNatClient* pClient) {
    // The client whose data is being walked keeps its block until the walk
    // is over; ClientData empties it then.
    if (pClient != m_pReceiving) pClient->in.Release();
    CountInput(pClient);
}

void CProxyCore::TrackIncomplete(CNatClient* pClient, bool consumed) {
    if (pClient->error || pClient->in.Length() == 0) {
        m_Incomplete.Remove(pClient);
        return;
    }
    // A completed packet starts the clock again for the one now buffered.
    if (consumed || !pClient->packetLink.bListed) {
        pClient->packetTick = OS_GetTickCount();
        m_Incomplete.PushBack(pClient);
    }
}

void CProxyCore::Pause(CNatClient* pClient, int cause) {
    unsigned int bit = 1u << cause;
    if (pClient->paused & bit) return;
    if (pClient->paused == 0) {
        m_pTransport->Pause(pClient->hConnection, true);
        m_pStats->Add(m_pStats->connectionsPaused, 1);
    }
    pClient->paused |= bit;
    m_pStats->Add(m_pStats->pauses[cause]);
    PausedList(cause).PushBack(pClient);
}

void CProxyCore::Resume(CNatClient* pClient, int cause) {
    unsigned int bit = 1u << cause;
    if (!(pClient->paused & bit)) return;
    pClient->paused &= ~bit;
    PausedList(cause).Remove(pClient);
    if (pClient->paused == 0) {
        m_pTransport->Pause(pClient->hConnection, false);
        m_pStats->Add(m_pStats->connectionsPaused, -1);
        // Its held packets go on before anything new it sends.
        if (pClient->bHeld) m_Refeeding.PushBack(pClient);
    }
}

CNatClientList& CProxyCore::PausedList(int cause) {
    return cause == RELAY_PAUSE_RATE         ? m_RatePaused
           : cause == RELAY_PAUSE_MEMORY     ? m_MemoryPaused
           : cause == RELAY_PAUSE_TOTAL_RATE ? m_TotalPaused
                                             : m_ShardPaused;
}

void CProxyCore::Refill(CNatClient* pClient, DWORD now) {
    DWORD elapsed = now - pClient->tokenTick;
    const int64_t burst = m_Limits.maxClientBurst, rate = m_Limits.maxClientRate;
    // An hour refills any bucket; below that the product stays far inside
    // 64 bits (rate <= 2^40, elapsed < 2^22).
    int64_t add = elapsed >= 3600000u ? burst : rate * static_cast<int64_t>(elapsed) / 1000;
    if (add >= burst - pClient->tokens) {
        pClient->tokens = burst;
        pClient->tokenTick = now;
        return;
    }
    // Only the time that whole bytes were earned for is used up: at low
    // rates (or frequent ticks) the rest carries over instead of being lost
    // at every tick.
    pClient->tokens += add;
    pClient->tokenTick += static_cast<DWORD>(add * 1000 / rate);
}

void CProxyCore::OverRate(CNatClient* pClient) {
    if (pClient->shareTokens < 0 || m_TotalCredit < 0) OverShare(pClient);
    if (pClient->tokens >= 0) return;
    if (m_Limits.maxClientRate == 0) {
        pClient->tokens = m_FullTokens;  // no limit: only after exabytes
        return;
    }
    Refill(pClient, OS_GetTickCount());
    // Its block is handled already; the next waits in the kernel until the
    // rate has paid for this one.
    if (pClient->tokens < 0) Pause(pClient, RELAY_PAUSE_RATE);
}

void CProxyCore::OverShare(CNatClient* pClient) {
    if (m_Limits.maxTotalRate != m_ShareCap) CapChanged(OS_GetTickCount());
    if (m_Limits.maxTotalRate == 0) {
        pClient->shareTokens = pClient->shareMark = kProxyUnlimitedTokens;
        m_TotalCredit = kProxyUnlimitedTokens;
        return;
    }
    DWORD now = OS_GetTickCount();
    if (pClient->shareTokens < 0) RefillShare(pClient, now);
    if (m_TotalCredit < 0) DrawTotal(now);
    if (pClient->shareTokens >= 0 && m_TotalCredit >= 0) return;
    // As with its own rate: the next block waits in the kernel until its
    // share, and the relay's bucket, have paid for this one.
    pClient->shareLimited = true;
    Pause(pClient, RELAY_PAUSE_TOTAL_RATE);
}

void CProxyCore::RefillShare(CNatClient* pClient, DWORD now) {
    const int64_t burst = ShareBurst();
    DWORD elapsed = now - pClient->shareTick;
    pClient->shareTick = now;
    // An hour refills any bucket; below that the product stays inside 64
    // bits (a share <= 2^40, elapsed < 2^22). What is not a whole byte yet
    // is kept, in thousandths: refills every few ms neither lose nor
    // invent bytes.
    int64_t earned = elapsed >= 3600000u ? burst * 1000 : m_Share * static_cast<int64_t>(elapsed) + pClient->shareRest;
    int64_t add = earned / 1000;
    pClient->shareRest = earned % 1000;
    if (add >= burst - pClient->shareTokens) {
        add = burst - pClient->shareTokens;
        pClient->shareRest = 0;
    }
    // The mark moves with the tokens: a refill is not something it sent.
    pClient->shareTokens += add;
    pClient->shareMark += add;
}

void CProxyCore::DrawTotal(DWORD now) {
    const int64_t cap = m_Limits.maxTotalRate;
    // A 64th of a second per draw: the lock is taken about 64 times a
    // second per shard at full rate, and little is held where it is unused.
    const int64_t chunk = cap / 64 + 1;
    m_TotalCredit += m_pShared->TotalRate().Draw(cap, chunk - m_TotalCredit, now);
}

void CProxyCore::CapChanged(DWORD now) {
    const int64_t cap = m_Limits.maxTotalRate;
    m_ShareCap = cap;
    m_Share = cap;
    m_TotalCredit = cap > 0 ? 0 : kProxyUnlimitedTokens;
    for (auto& entry : m_Clients) {
        CNatClient* pClient = entry.second;
        pClient->shareTokens = pClient->shareMark = cap > 0 ? ShareBurst() : kProxyUnlimitedTokens;
        pClient->shareTick = now;
        pClient->shareLimited = false;
    }
    while (CNatClient* pClient = m_TotalPaused.Front()) Resume(pClient, RELAY_PAUSE_TOTAL_RATE);
    m_pStats->totalRateLimited.store(false, std::memory_order_relaxed);
}

void CProxyCore::TickShare(DWORD now) {
    const int64_t cap = m_Limits.maxTotalRate;
    if (cap != m_ShareCap) CapChanged(now);
    if (cap == 0 || now - m_ShareTick < kTotalRateIntervalMs) return;
    const int64_t elapsed = static_cast<int64_t>(now - m_ShareTick);
    m_ShareTick = now;
    int limited = 0;
    m_Demands.clear();
    const unsigned int held = 1u << RELAY_PAUSE_TOTAL_RATE;
    for (auto& entry : m_Clients) {
        CNatClient* pClient = entry.second;
        if (pClient->error) continue;
        int64_t spent = pClient->shareMark - pClient->shareTokens;
        pClient->shareMark = pClient->shareTokens;
        if (pClient->shareLimited || (pClient->paused & held)) {
            // It sent what it was let: it wants more than any share.
            limited++;
            pClient->shareLimited = false;
            pClient->demand = m_Share;  // once let go, its want decays from there
            continue;
        }
        int64_t rate = spent > 0 ? spent * 1000 / elapsed : 0;
        // A falling rate is believed slowly: a client sending in bursts
        // wants its bursts' rate, not its quiet intervals'.
        int64_t decayed = pClient->demand - pClient->demand / 4;
        pClient->demand = rate > decayed ? rate : decayed;
        if (pClient->demand > 0) m_Demands.push_back(pClient->demand);
    }
    bool binding = false;
    m_Share = m_pShared->TotalRate().Publish(m_Shard, cap, &m_Demands, limited, &binding);
    m_pStats->totalRateLimited.store(binding, std::memory_order_relaxed);
}

void CProxyCore::TickFlow(DWORD now) {
    for (CNatClient* pClient = m_RatePaused.Front(); pClient;) {
        CNatClient* pNext = pClient->rateLink.pNext;
        Refill(pClient, now);
        if (pClient->tokens >= 0) Resume(pClient, RELAY_PAUSE_RATE);
        pClient = pNext;
    }
    // Paused for the total cap: in the order they were, as far as the
    // relay's bucket allows, each once its share has paid for its block.
    if (m_TotalPaused.Front() && m_TotalCredit < 0) DrawTotal(now);
    for (CNatClient* pClient = m_TotalPaused.Front(); pClient && m_TotalCredit >= 0;) {
        CNatClient* pNext = pClient->totalLink.pNext;
        if (pClient->shareTokens < 0) RefillShare(pClient, now);
        if (pClient->shareTokens >= 0) Resume(pClient, RELAY_PAUSE_TOTAL_RATE);
        pClient = pNext;
    }
    if (m_MemoryPaused.Front() && !OverBudget()) {
        while (CNatClient* pClient = m_MemoryPaused.Front()) Resume(pClient, RELAY_PAUSE_MEMORY);
    }
    // Destinations that had data waiting: a queue whose socket takes
    // nothing, or that stays above MaxQueue, for MaxQueueGrace goes now,
    // whether or not more data comes for it.
    const unsigned int grace = static_cast<unsigned int>(m_Limits.maxQueueGraceMs);
    for (CNatClient* pClient = m_Backlogged.Front(); pClient;) {
        CNatClient* pNext = pClient->backlogLink.pNext;
        ProxyQueueState_t state = m_pTransport->QueueState(pClient->hConnection);
        if (state.queued == 0) {
            m_Backlogged.Remove(pClient);
        } else if (state.stalledMs >= grace || state.aboveMs >= grace) {
            Log_PrintAll("CProxyServer: Send queue overflow for %d", pClient->auth ? pClient->uid : 0);
            DropClient(pClient, RELAY_CONDEMN_NO_PROGRESS);
            DropInput(pClient);
        }
        pClient = pNext;
    }
}

bool CProxyCore::AdmitAddress(CNatClient* pClient) {
    if (pClient->address.empty()) return true;
    // Counted without a cap too: a cap a reload sets must see who is here.
    CCountedLock lock(m_pShared->AddressLock());
    CRelayShared::Address_t& address = m_pShared->Addresses()[pClient->addressGroup];
    if (m_Limits.maxClientsPerAddress <= 0 || address.open < m_Limits.maxClientsPerAddress) {
        address.open++;
        pClient->bAddressCounted = true;
        return true;
    }
    m_pStats->Add(m_pStats->refusedPerAddress);
    DWORD now = OS_GetTickCount();
    // One line per burst: refusals less than kProxyRefusalBurstMs apart
    // belong to the burst already logged.
    if (!address.bRefusing || now - address.lastRefusal >= kProxyRefusalBurstMs) {
        Log_PrintAll("CProxyServer: Refusing connections from %s beyond MaxClientsPerAddress %d",
                     pClient->addressGroup.c_str(), m_Limits.maxClientsPerAddress);
    }
    address.bRefusing = true;
    address.lastRefusal = now;
    return false;
}

void CProxyCore::ReleaseAddress(CNatClient* pClient) {
    if (!pClient->bAddressCounted) return;
    pClient->bAddressCounted = false;
    CCountedLock lock(m_pShared->AddressLock());
    auto& addresses = m_pShared->Addresses();
    auto it = addresses.find(pClient->addressGroup);
    OS_ASSERT(it != addresses.end() && it->second.open > 0);
    if (--it->second.open == 0) addresses.erase(it);
}
