/*
 * Keeps the status page's history: Take reads the relay's figures into one sample, each by a
 * relaxed load, and Add stores it in a fixed ring tracked by m_First and m_Count. Due decides when
 * the next sample is taken. Value, Rate and RateNow turn samples into the charts' levels and
 * per-second rates.
 */
#include "lobby/server/statushistory.h"

#include "common/src/cbase.h"

namespace {

// Adds the counters of one by-cause array, such as the drop or pause causes, into a single total.
template <int N>
int64_t Sum(const std::atomic<uint64_t> (&counters)[N]) {
    int64_t sum = 0;
    for (int i = 0; i < N; i++) sum += RelayLoad(counters[i]);
    return sum;
}

}  // namespace

StatusSample_t CStatusHistory::Take(const RelayStats_t& s, uint64_t ms) {
    return StatusSample_t{ms,
                          RelayLoad(s.clientsLoggedIn),
                          RelayLoad(s.connectionsOpen),
                          RelayLoad(s.bytesRelayed),
                          RelayLoad(s.packetsRelayed),
                          Sum(s.dropped),
                          Sum(s.pauses),
                          RelayLoad(s.bufferedBytes),
                          RelayLoad(s.connectionsPaused)};
}

bool CStatusHistory::Due(uint64_t ms) const {
    // The subtraction is unsigned, so a time earlier than the newest sample wraps to a huge gap
    // and is also due.
    return m_Count == 0 || ms - At(m_Count - 1).ms >= static_cast<uint64_t>(kStatusSampleMs);
}

void CStatusHistory::Add(const StatusSample_t& sample) {
    if (m_Count < kStatusHistorySamples) {
        // Until the ring is full, a sample goes into the slot just past the newest; once it is
        // full, the oldest slot is overwritten and m_First moves on (full with m_First at 0: slot
        // 0 is written and m_First becomes 1).
        m_Samples[(m_First + m_Count) % kStatusHistorySamples] = sample;
        m_Count++;
        return;
    }
    m_Samples[m_First] = sample;
    m_First = (m_First + 1) % kStatusHistorySamples;
}

const StatusSample_t& CStatusHistory::At(int i) const {
    OS_ASSERT(i >= 0 && i < m_Count);
    return m_Samples[(m_First + i) % kStatusHistorySamples];
}

int64_t CStatusHistory::Value(const StatusSample_t& sample, StatusSeries_t series) {
    // No series reads open or paused, so they never reach the charts through Value.
    switch (series) {
    case STATUS_CLIENTS: return sample.clients;
    case STATUS_MEMORY: return sample.memory;
    case STATUS_BYTES: return sample.bytes;
    case STATUS_PACKETS: return sample.packets;
    case STATUS_DROPS: return sample.drops;
    case STATUS_PAUSES: return sample.pauses;
    }
    OS_ASSERTMSG(false, "Reason: %s", "unknown status series");
    return 0;
}

double CStatusHistory::Rate(const StatusSample_t& from, const StatusSample_t& to, StatusSeries_t series) {
    // A span of zero or less gives a rate of 0 rather than a division by zero.
    if (to.ms <= from.ms) return 0;
    int64_t grown = Value(to, series) - Value(from, series);
    // Totals only grow; a smaller one is a figure read before its neighbour.
    return grown <= 0 ? 0 : static_cast<double>(grown) * 1000.0 / static_cast<double>(to.ms - from.ms);
}

double CStatusHistory::RateNow(const StatusSample_t& now, StatusSeries_t series) const {
    const StatusSample_t* pFrom = nullptr;
    // Searches from the newest sample back: with samples at 0, 10000 and 20000 ms and now at
    // 23000, the one at 20000 is too recent and the one at 10000 is taken, a span of 13000 ms.
    for (int i = m_Count - 1; i >= 0 && !pFrom; i--) {
        if (now.ms >= At(i).ms + kStatusRateSpanMs) pFrom = &At(i);
    }
    // Falls back to the oldest sample when it is at least a second old, so early rates span less
    // than kStatusRateSpanMs.
    if (!pFrom && m_Count > 0 && now.ms >= At(0).ms + 1000) pFrom = &At(0);
    return pFrom ? Rate(*pFrom, now, series) : 0;
}
