// CStatusHistory: the last hour of the relay's figures for the status page,
// one sample every kStatusSampleMs in a fixed ring (its memory never grows),
// and the rates between samples that its charts draw.
//
// Owned by the status server and used only on its thread (sampling and page
// rendering both run there), so it takes no lock.
#ifndef NB_LOBBY_SERVER_STATUSHISTORY_H
#define NB_LOBBY_SERVER_STATUSHISTORY_H

#include <cstdint>

#include "lobby/server/relaystats.h"

// One sample every 10 s; 361 of them span the hour the charts show.
const int kStatusSampleMs = 10000;
const int kStatusHistorySamples = 361;
// A rate "now" is taken over at least this long (a shorter span is noise).
const int kStatusRateSpanMs = 5000;

// The figures at one moment. Counters are totals since the start; a rate is
// the difference of two samples over their time apart.
struct StatusSample_t {
    uint64_t ms;         // the status server's uptime
    int64_t clients;     // logged in
    int64_t open;        // connections open
    int64_t bytes;       // relayed, total
    int64_t packets;     // relayed, total
    int64_t drops;       // packets dropped, all causes, total
    int64_t pauses;      // connections paused, all causes, total
    int64_t memory;      // buffered input plus queues (what MaxMemory bounds)
    int64_t paused;      // connections paused now
};

enum StatusSeries_t {
    STATUS_CLIENTS = 0,  // a level
    STATUS_MEMORY,       // a level
    STATUS_BYTES,        // per second
    STATUS_PACKETS,      // per second
    STATUS_DROPS,        // per second
    STATUS_PAUSES,       // per second
};

class CStatusHistory {
public:
    CStatusHistory() : m_First(0), m_Count(0) {}

    // The figures of stats now; each a relaxed load.
    static StatusSample_t Take(const RelayStats_t& stats, uint64_t ms);
    // True when nothing was sampled yet or kStatusSampleMs have passed
    // since the newest sample.
    bool Due(uint64_t ms) const;
    // Appends a sample, dropping the oldest once the ring is full.
    void Add(const StatusSample_t& sample);

    int Count() const { return m_Count; }
    // i from 0 (the oldest) to Count() - 1 (the newest).
    const StatusSample_t& At(int i) const;

    // A level is the sample's own value; a rate is per second between
    // sample i - 1 and sample i (i >= 1).
    static int64_t Value(const StatusSample_t& sample, StatusSeries_t series);
    static bool IsRate(StatusSeries_t series) { return series >= STATUS_BYTES; }
    static double Rate(const StatusSample_t& from, const StatusSample_t& to, StatusSeries_t series);
    // The rate up to now: from the newest sample at least kStatusRateSpanMs
    // older than now (or the oldest one, when none is) to now; 0 before
    // any sample a second old exists.
    double RateNow(const StatusSample_t& now, StatusSeries_t series) const;

private:
    StatusSample_t m_Samples[kStatusHistorySamples];
    int m_First;  // the oldest sample's slot
    int m_Count;
};

#endif
