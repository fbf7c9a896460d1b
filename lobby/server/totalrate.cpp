#include "lobby/server/totalrate.h"

#include <algorithm>

#include "common/src/cbase.h"
#include "common/src/datatypes/mutex.h"

CTotalRate::CTotalRate() : m_hLock(OS_MutexCreate(MT_BINARY)), m_Shards(1) {}

CTotalRate::~CTotalRate() { OS_MutexDestroy(m_hLock); }

void CTotalRate::SetShards(int shards) {
    OS_ASSERT(shards >= 1);
    CScopedLock lock(m_hLock);
    m_Shards.assign(static_cast<size_t>(shards), Demands_t());
}

int64_t CTotalRate::Draw(int64_t cap, int64_t want, DWORD now) {
    OS_ASSERT(cap > 0);
    // Half a second's worth: with the chunks the shards hold and the blocks
    // their clients overdraw, the total stays within a second's worth.
    const int64_t burst = cap / 2 + 1;
    CScopedLock lock(m_hLock);
    if (m_Tokens < 0 || m_Tokens > burst) {
        m_Tokens = burst;
        m_Tick = now;
    }
    // Shards read their clocks before they take the lock: a time before the
    // last refill is that refill's (it must not wrap into an hour's).
    if (static_cast<int32_t>(now - m_Tick) < 0) now = m_Tick;
    DWORD elapsed = now - m_Tick;
    m_Tick = now;
    // An hour refills any bucket; below that the product stays inside 64
    // bits (cap <= 2^40, elapsed < 2^22). What is not a whole byte yet is
    // kept, in thousandths.
    int64_t earned = elapsed >= 3600000u ? burst * 1000 : cap * static_cast<int64_t>(elapsed) + m_Rest;
    m_Tokens += earned / 1000;
    m_Rest = earned % 1000;
    if (m_Tokens >= burst) {
        m_Tokens = burst;
        m_Rest = 0;
    }
    int64_t granted = want < m_Tokens ? want : m_Tokens;
    if (granted <= 0) return 0;
    m_Tokens -= granted;
    return granted;
}

int64_t CTotalRate::Publish(int shard, int64_t cap, std::vector<int64_t>* pDemands, int limited, bool* pBinding) {
    Demands_t figures;
    figures.sorted.swap(*pDemands);
    // A demand above the cap binds it like a client held back: it is one.
    for (int64_t& demand : figures.sorted) demand = demand < cap ? demand : cap;
    std::sort(figures.sorted.begin(), figures.sorted.end());
    figures.sums.resize(figures.sorted.size());
    int64_t sum = 0;
    for (size_t i = 0; i < figures.sorted.size(); i++) figures.sums[i] = sum += figures.sorted[i];
    figures.limited = limited;
    CScopedLock lock(m_hLock);
    OS_ASSERT(shard >= 0 && static_cast<size_t>(shard) < m_Shards.size());
    // The caller gets the vector it handed in back (its capacity reused).
    m_Shards[static_cast<size_t>(shard)].sorted.swap(*pDemands);
    pDemands->clear();
    m_Shards[static_cast<size_t>(shard)] = std::move(figures);
    return WaterLevel(cap, m_Shards, pBinding);
}

namespace {

// sum(min(demand, level)) over every shard, or cap + 1 as soon as it passes cap.
int64_t Filled(int64_t cap, const std::vector<CTotalRate::Demands_t>& shards, int64_t level) {
    int64_t total = 0;
    for (const CTotalRate::Demands_t& s : shards) {
        size_t below = static_cast<size_t>(std::upper_bound(s.sorted.begin(), s.sorted.end(), level) - s.sorted.begin());
        int64_t above = static_cast<int64_t>(s.sorted.size() - below) + s.limited;
        if (below > 0) total += s.sums[below - 1];
        // Each term below cap * 2^20 clients stays inside 64 bits.
        if (total > cap || above > (cap - total) / level) return cap + 1;
        total += above * level;
    }
    return total;
}

}  // namespace

int64_t CTotalRate::WaterLevel(int64_t cap, const std::vector<Demands_t>& shards, bool* pBinding) {
    OS_ASSERT(cap > 0);
    int64_t limited = 0, sum = 0;
    for (const Demands_t& s : shards) {
        limited += s.limited;
        if (!s.sums.empty() && sum <= cap) sum += s.sums.back();
    }
    *pBinding = limited > 0 || sum > cap;
    if (!*pBinding) return cap;
    // The shares fill all but a 64th of the cap: clients that stay within
    // them then leave the relay's bucket a little to spare, and it pauses
    // nobody (it is there for the moments after demands change).
    const int64_t room = cap - cap / 64;
    // The largest level that fits: f(level) grows with the level.
    int64_t low = 1, high = room;
    while (low < high) {
        int64_t mid = low + (high - low + 1) / 2;
        if (Filled(room, shards, mid) <= room) {
            low = mid;
        } else {
            high = mid - 1;
        }
    }
    return low;
}
