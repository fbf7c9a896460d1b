// CTotalRate: the relay's total bandwidth cap ("MaxTotalRate"), the part its
// shards share. Two halves:
//  - the whole relay's token bucket, refilled at the cap up to half a
//    second's worth. A shard draws from it in chunks (Draw) into a credit of
//    its own, which each received block lowers without an atomic: the total
//    never runs ahead of the cap by more than the bucket, the chunks the
//    shards hold and the block each client overdraws before it is paused.
//  - the fair share: once an interval each shard publishes what its clients
//    want (Publish), and the share is the water level L at which
//    sum(min(demand, L)) over every client of every shard meets the cap
//    (less a 64th, which keeps the relay's bucket from running dry), a
//    client the cap held back counting as wanting more than any level. Every
//    client may send at L: one below it keeps its own rate, the others
//    divide the rest equally (max-min fairness).
// The cap comes with every call, so a new value takes effect at once. Any
// thread; its one lock is a leaf, taken per chunk and per publish, never per
// packet.
#ifndef NB_LOBBY_SERVER_TOTALRATE_H
#define NB_LOBBY_SERVER_TOTALRATE_H

#include <cstdint>
#include <vector>

#include "common/src/osutils.h"

// How often a shard measures its clients and the share is worked out, ms.
const unsigned int kTotalRateIntervalMs = 200;

class CTotalRate {
public:
    CTotalRate();
    ~CTotalRate();
    CTotalRate(const CTotalRate&) = delete;
    CTotalRate& operator=(const CTotalRate&) = delete;

    // Before any shard publishes: the shards there are (>= 1).
    void SetShards(int shards);
    // Up to want bytes of the relay's bucket at cap (> 0) bytes per second:
    // what the bucket grants, 0 when it is empty. Any thread.
    int64_t Draw(int64_t cap, int64_t want, DWORD now);
    // Shard shard's clients in the interval that ended: *pDemands the rates
    // (bytes/s, any order; sorted here) of those the cap did not hold back,
    // limited the count of those it did. Returns the fair share over every
    // shard's latest figures (between 1 and cap); *pBinding: whether the cap
    // binds (the clients want more than it). Any thread.
    int64_t Publish(int shard, int64_t cap, std::vector<int64_t>* pDemands, int limited, bool* pBinding);

    // One shard's figures: demands sorted and clamped to the cap, their
    // running sums, and the clients that want more than any share.
    struct Demands_t {
        std::vector<int64_t> sorted;
        std::vector<int64_t> sums;  // sums[i]: sorted[0] + ... + sorted[i]
        int64_t limited = 0;
    };
    // The water level of these figures under cap: cap when they want no
    // more than it (*pBinding false); else the largest L (at least 1) with
    // sum(min(demand, L)) <= cap - cap / 64.
    static int64_t WaterLevel(int64_t cap, const std::vector<Demands_t>& shards, bool* pBinding);

private:
    HMutex m_hLock;                   // owned; guards everything below
    int64_t m_Tokens = -1;            // the relay's bucket; -1: full at the first draw
    DWORD m_Tick = 0;                 // when it was last refilled
    int64_t m_Rest = 0;               // thousandths of a byte earned since, not yet a whole byte
    std::vector<Demands_t> m_Shards;  // each shard's latest figures
};

#endif
