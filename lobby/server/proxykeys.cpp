/*
 * Keeps one key per uid, each with an optional lifetime, and forgets expired keys lazily. Deposit
 * sweeps due keys first, then checks the cap, then stores each key. Each stored key gets a fresh
 * serial, and a key with a lifetime also gets an expiry record appended to the queue of the
 * current run. Expire pops due records from the front of each run's queue and erases a key only
 * when its serial still matches. Compact drops stale records once they outnumber the keys. Clock
 * turns the wrapping 32-bit tick counter into a 64-bit millisecond count.
 */
#include "lobby/server/proxykeys.h"

#include <algorithm>
#include <vector>

namespace {

// The expiry of a key deposited without a lifetime.
const int64_t kNever = INT64_MAX;

}  // namespace

CProxyKeys::CProxyKeys(int64_t maxKeys, int64_t lifetimeMs, DWORD now)
    : m_MaxKeys(maxKeys), m_LifetimeMs(lifetimeMs), m_LastTick(now) {
    OS_ASSERT(maxKeys > 0 && lifetimeMs >= 0 && lifetimeMs <= kProxyMaxKeyLifetimeMs);
    // The first run carries the starting lifetime. SetLimits pops a run only just before pushing
    // one, and Expire never erases the last run, so m_Runs is never empty and back() is always
    // valid.
    m_Runs.push_back({lifetimeMs, {}});
}

void CProxyKeys::SetLimits(int64_t maxKeys, int64_t lifetimeMs) {
    OS_ASSERT(maxKeys > 0 && lifetimeMs >= 0 && lifetimeMs <= kProxyMaxKeyLifetimeMs);
    m_MaxKeys = maxKeys;
    m_LifetimeMs = lifetimeMs;
    if (m_Runs.back().lifetimeMs == lifetimeMs) return;
    // An empty last run is replaced rather than kept, so a series of reloads with no deposits in
    // between leaves no empty runs behind.
    if (m_Runs.back().expiries.empty()) m_Runs.pop_back();
    m_Runs.push_back({lifetimeMs, {}});
}

int64_t CProxyKeys::Clock(DWORD now) {
    // The unsigned subtraction keeps the elapsed time correct across a wrap of the tick counter:
    // last 0xFFFFFFF0 and now 0x10 add 0x20, that is 32 ms.
    m_ClockMs += static_cast<DWORD>(now - m_LastTick);
    m_LastTick = now;
    return m_ClockMs;
}

bool CProxyKeys::Deposit(const ProxyKey_t* keys, size_t count, DWORD now, bool capped) {
    // Sweeping first means expired keys no longer count toward the cap below.
    Expire(now);
    if (capped) {
        // Distinct uids the table does not hold yet: what the deposit adds.
        std::vector<int> added;
        for (size_t i = 0; i < count; i++)
            if (m_Keys.find(keys[i].uid) == m_Keys.end()) added.push_back(keys[i].uid);
        std::sort(added.begin(), added.end());
        // Duplicates within the batch are counted once: new uids 5, 5, 7 give distinct 2.
        size_t distinct = static_cast<size_t>(std::unique(added.begin(), added.end()) - added.begin());
        // Overwrites alone always fit, even in a table an embedding host
        // filled past the cap.
        if (distinct > 0 && static_cast<int64_t>(m_Keys.size() + distinct) > m_MaxKeys) return false;
    }
    int64_t nowMs = Clock(now);
    for (size_t i = 0; i < count; i++) Store(keys[i], nowMs);
    Compact();
    return true;
}

void CProxyKeys::Store(const ProxyKey_t& key, int64_t nowMs) {
    Entry_t& entry = m_Keys[key.uid];
    entry.key = key.key;
    entry.scope = key.scope;
    // A fresh serial makes every older expiry record for this uid stale, so an overwrite restarts
    // the key's lifetime.
    entry.serial = ++m_Serial;
    entry.expiresMs = m_LifetimeMs > 0 ? nowMs + m_LifetimeMs : kNever;
    // A key without a lifetime gets no record. Within one run every record has the same lifetime
    // and the clock only grows, so appending keeps the queue sorted by atMs.
    if (m_LifetimeMs > 0) m_Runs.back().expiries.push_back({entry.expiresMs, key.uid, entry.serial});
}

// The key's expiry records stay behind; Expire and Compact skip them because the uid is gone or
// carries a newer serial.
bool CProxyKeys::Remove(int uid) { return m_Keys.erase(uid) > 0; }

bool CProxyKeys::Find(int uid, DWORD now, int* key, int64_t* scope) {
    auto it = m_Keys.find(uid);
    if (it == m_Keys.end()) return false;
    // Between two sweeps a key may have run out already.
    if (it->second.expiresMs != kNever && it->second.expiresMs <= Clock(now)) return false;
    *key = it->second.key;
    *scope = it->second.scope;
    return true;
}

size_t CProxyKeys::Expire(DWORD now) {
    int64_t nowMs = Clock(now);
    size_t forgotten = 0;
    for (size_t run = 0; run < m_Runs.size();) {
        std::deque<Expiry_t>& expiries = m_Runs[run].expiries;
        while (!expiries.empty() && expiries.front().atMs <= nowMs) {
            const Expiry_t& due = expiries.front();
            auto it = m_Keys.find(due.uid);
            // A record whose uid is gone or whose serial differs belongs to an overwritten or
            // removed key, so it is popped without erasing anything.
            if (it != m_Keys.end() && it->second.serial == due.serial) {
                m_Keys.erase(it);
                forgotten++;
            }
            expiries.pop_front();
        }
        // A lifetime no longer deposited with has nothing left to expire.
        if (expiries.empty() && run + 1 < m_Runs.size()) {
            m_Runs.erase(m_Runs.begin() + static_cast<ptrdiff_t>(run));
        } else {
            run++;
        }
    }
    return forgotten;
}

void CProxyKeys::Compact() {
    size_t records = 0;
    for (const Run_t& run : m_Runs) records += run.expiries.size();
    // With 100 keys, compaction runs only once there are more than 1224 records; the constant 1024
    // keeps small tables from compacting on every deposit.
    if (records <= 2 * m_Keys.size() + 1024) return;
    for (Run_t& run : m_Runs) {
        std::deque<Expiry_t> kept;
        for (const Expiry_t& e : run.expiries) {
            auto it = m_Keys.find(e.uid);
            if (it != m_Keys.end() && it->second.serial == e.serial) kept.push_back(e);
        }
        run.expiries.swap(kept);
    }
}
