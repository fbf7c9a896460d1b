#include "lobby/server/relaydirectory.h"

#include "common/src/cbase.h"
#include "common/src/datatypes/mutex.h"

CRelayDirectory::CRelayDirectory(int stripes) : m_Count(stripes), m_Stripes(new Stripe_t[stripes]) {
    OS_ASSERT(stripes > 0);
    for (int i = 0; i < m_Count; i++) m_Stripes[i].hLock = OS_MutexCreate(MT_BINARY);
}

CRelayDirectory::~CRelayDirectory() {
    for (int i = 0; i < m_Count; i++) OS_MutexDestroy(m_Stripes[i].hLock);
}

CRelayDirectory::Stripe_t& CRelayDirectory::StripeOf(int uid) const {
    // Registration hands out consecutive ids: they land on consecutive stripes.
    return m_Stripes[static_cast<unsigned int>(uid) % static_cast<unsigned int>(m_Count)];
}

bool CRelayDirectory::Lookup(int uid, RelayEntry_t* pOut) const {
    Stripe_t& stripe = StripeOf(uid);
    CScopedLock lock(stripe.hLock);
    auto it = stripe.entries.find(uid);
    if (it == stripe.entries.end()) return false;
    *pOut = it->second;
    return true;
}

bool CRelayDirectory::Insert(int uid, const RelayEntry_t& entry, RelayEntry_t* pOld) {
    OS_ASSERT(entry.shard >= 0 && entry.gen != 0);
    Stripe_t& stripe = StripeOf(uid);
    CScopedLock lock(stripe.hLock);
    auto result = stripe.entries.emplace(uid, entry);
    if (result.second) return false;
    *pOld = result.first->second;
    result.first->second = entry;
    return true;
}

bool CRelayDirectory::Remove(int uid, int shard, uint32_t gen) {
    Stripe_t& stripe = StripeOf(uid);
    CScopedLock lock(stripe.hLock);
    auto it = stripe.entries.find(uid);
    if (it == stripe.entries.end() || it->second.shard != shard || it->second.gen != gen) return false;
    stripe.entries.erase(it);
    return true;
}

size_t CRelayDirectory::Count() const {
    size_t count = 0;
    for (int i = 0; i < m_Count; i++) {
        CScopedLock lock(m_Stripes[i].hLock);
        count += m_Stripes[i].entries.size();
    }
    return count;
}
