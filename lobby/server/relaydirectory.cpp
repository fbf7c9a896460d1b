/*
 * Maps each user id to its RelayEntry_t across a fixed set of stripes, each holding its own binary
 * mutex, lock counts and hash map. Every per-id call picks one stripe through StripeOf and holds
 * that stripe's lock for the whole operation through a CCountedLock. Entries are copied in and
 * out, so no caller keeps a pointer into a table once the lock is released.
 */
#include "lobby/server/relaydirectory.h"

#include "common/src/cbase.h"

CRelayDirectory::CRelayDirectory(int stripes) : m_Count(stripes), m_Stripes(new Stripe_t[stripes]) {
    OS_ASSERT(stripes > 0);
    for (int i = 0; i < m_Count; i++) m_Stripes[i].hLock = OS_MutexCreate(MT_BINARY);
}

CRelayDirectory::~CRelayDirectory() {
    for (int i = 0; i < m_Count; i++) OS_MutexDestroy(m_Stripes[i].hLock);
}

// The id is cast to unsigned so that a negative id still lands in range: with 256 stripes, 300
// goes to stripe 44, and -1 (4294967295) goes to stripe 255.
CRelayDirectory::Stripe_t& CRelayDirectory::StripeOf(int uid) const {
    // Registration hands out consecutive ids: they land on consecutive stripes.
    return m_Stripes[static_cast<unsigned int>(uid) % static_cast<unsigned int>(m_Count)];
}

bool CRelayDirectory::Lookup(int uid, RelayEntry_t* pOut) const {
    Stripe_t& stripe = StripeOf(uid);
    CCountedLock lock(stripe.hLock, &stripe.counts);
    auto it = stripe.entries.find(uid);
    if (it == stripe.entries.end()) return false;
    *pOut = it->second;
    return true;
}

bool CRelayDirectory::Insert(int uid, const RelayEntry_t& entry, RelayEntry_t* pOld) {
    OS_ASSERT(entry.shard >= 0 && entry.gen != 0);
    Stripe_t& stripe = StripeOf(uid);
    CCountedLock lock(stripe.hLock, &stripe.counts);
    // emplace leaves an existing entry untouched, so a replacement is written by hand below after
    // the old entry is copied out; *pOld is written only in that case.
    auto result = stripe.entries.emplace(uid, entry);
    if (result.second) return false;
    *pOld = result.first->second;
    result.first->second = entry;
    return true;
}

bool CRelayDirectory::Remove(int uid, int shard, uint32_t gen) {
    Stripe_t& stripe = StripeOf(uid);
    CCountedLock lock(stripe.hLock, &stripe.counts);
    auto it = stripe.entries.find(uid);
    if (it == stripe.entries.end() || it->second.shard != shard || it->second.gen != gen) return false;
    stripe.entries.erase(it);
    return true;
}

size_t CRelayDirectory::Count() const {
    size_t count = 0;
    for (int i = 0; i < m_Count; i++) {
        // Stripes are locked one after another, so the sum is not taken at a single instant.
        CCountedLock lock(m_Stripes[i].hLock, &m_Stripes[i].counts);
        count += m_Stripes[i].entries.size();
    }
    return count;
}

void CRelayDirectory::LockFigures(LockFigure_t* pSum, LockFigure_t* pBusiest) const {
    *pSum = {"directory stripes (sum)", 0, 0};
    *pBusiest = {"directory stripe (busiest)", 0, 0};
    for (int i = 0; i < m_Count; i++) {
        LockFigure_t stripe = CCountedLock::Figure("", m_Stripes[i].counts);
        pSum->acquired += stripe.acquired;
        pSum->contended += stripe.contended;
        // The comparison is strictly greater: on a tie the earlier stripe stays, and when no
        // stripe was ever acquired the busiest figure stays zero.
        if (stripe.acquired > pBusiest->acquired) {
            pBusiest->acquired = stripe.acquired;
            pBusiest->contended = stripe.contended;
        }
    }
}
