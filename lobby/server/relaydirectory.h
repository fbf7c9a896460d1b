// CRelayDirectory: which shard holds a logged-in user id, with the login's
// generation, so that an address taken before a re-login is recognised as
// stale where it arrives and dropped, never delivered to the later login.
// Striped: a look-up locks one stripe of many, copies the entry out and
// lets go, so shards looking up different ids rarely meet. Each stripe
// counts its lock's acquisitions beside it (CCountedLock).
#ifndef NB_LOBBY_SERVER_RELAYDIRECTORY_H
#define NB_LOBBY_SERVER_RELAYDIRECTORY_H

#include <cstddef>
#include <cstdint>
#include <memory>
#include <unordered_map>

#include "common/src/osutils.h"
#include "lobby/server/countedlock.h"

class CNatClient;

// One login, as other shards see it.
struct RelayEntry_t {
    int shard = -1;               // the shard whose thread owns the client
    uint32_t gen = 0;             // the login's generation within that shard (never 0)
    int64_t scope = 0;            // the client's match: data flows only between equal scopes
    CNatClient* pClient = nullptr;  // valid only to holders of the control lock (see CProxyServer::FindClient)
};

class CRelayDirectory {
public:
    // stripes > 0: more stripes, fewer collisions between shards.
    explicit CRelayDirectory(int stripes);
    ~CRelayDirectory();
    CRelayDirectory(const CRelayDirectory&) = delete;
    CRelayDirectory& operator=(const CRelayDirectory&) = delete;

    // True with a copy of uid's entry.
    bool Lookup(int uid, RelayEntry_t* pOut) const;
    // Sets uid's entry; true when it replaced one, which *pOld then holds.
    bool Insert(int uid, const RelayEntry_t& entry, RelayEntry_t* pOld);
    // Removes uid's entry only while it is still the login (shard, gen): a
    // client leaving after another took its id over removes nothing.
    bool Remove(int uid, int shard, uint32_t gen);
    size_t Count() const;
    // The stripes' lock counts: summed over all stripes (*pSum), and those
    // of the stripe acquired most (*pBusiest). Any thread.
    void LockFigures(LockFigure_t* pSum, LockFigure_t* pBusiest) const;

private:
    // The counts are written under hLock only, as the table is.
    struct alignas(64) Stripe_t {
        HMutex hLock = nullptr;   // owned
        mutable LockCounts_t counts;
        std::unordered_map<int, RelayEntry_t> entries;
    };
    Stripe_t& StripeOf(int uid) const;

    int m_Count;
    std::unique_ptr<Stripe_t[]> m_Stripes;
};

#endif
