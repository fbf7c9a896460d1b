// CRelayShared: what the relay's shards share. Each shard's core keeps its
// own clients and touches only them; what every shard must agree on lives
// here, each part behind a lock of its own that no packet takes:
//  - the deposited keys and the ticket secrets (taken at authentication,
//    deposit and a reload of the secrets);
//  - the connections counted per peer address (taken at connect and
//    disconnect);
//  - the next id registration hands out;
//  - with more than one shard: the uid directory, the rings between each
//    pair of shards and each shard's sleep state, so that a packet for a
//    client on another shard is handed over without a lock and its shard
//    woken only when it sleeps;
//  - the total bandwidth cap's bucket and fair share (CTotalRate, its own
//    lock, taken per chunk of the cap and per interval).
// With one shard there is no directory and no ring: the core works alone.
// Every lock here is taken through CCountedLock, which counts its
// acquisitions beside it (LockFigures).
//
// The sleep protocol (no wake-up is ever lost): a shard about to wait says
// it sleeps, then looks at its inbound rings once more; a producer
// publishes, then looks whether the consumer sleeps and wakes it if it has
// not been woken yet. Both steps are sequentially consistent, so at least
// one side sees the other.
#ifndef NB_LOBBY_SERVER_RELAYSHARED_H
#define NB_LOBBY_SERVER_RELAYSHARED_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/src/osutils.h"
#include "lobby/server/countedlock.h"
#include "lobby/server/proxykeys.h"
#include "lobby/server/relaydirectory.h"
#include "lobby/server/shardring.h"
#include "lobby/server/ticket.h"
#include "lobby/server/totalrate.h"

class CTCPIPConnectionManager;
class CNatClient;

// A logged-in client on its way to another shard: its record, the bytes it
// sent after its login (the rest of the block being read), and its
// connection as the transports know it.
struct RelayMove_t {
    CNatClient* pClient = nullptr;  // owned while in transit
    std::string leftover;
    void* pConnection = nullptr;    // the transport's; owned while in transit
};

// Slots of each ring between two shards.
const size_t kRelayRingSlots = 1024;
// The bytes a ring may carry: MaxMemory / (4 * shards^2) within these.
const int64_t kRelayRingMinBytes = 262144;
const int64_t kRelayRingMaxBytes = 4194304;
// The most shards one relay runs.
const int kRelayMaxShards = 256;

class CRelayShared {
public:
    // One shard. hControl: the relay's control lock (borrowed), taken around
    // directory changes so that a holder may use a directory entry's client.
    CRelayShared(HMutex hControl, int64_t maxKeys, int64_t keyLifetimeMs);
    // shards (1..kRelayMaxShards) before any core uses the shared state;
    // maxMemory sizes the rings.
    void SetShards(int shards, int64_t maxMemory);
    ~CRelayShared();
    CRelayShared(const CRelayShared&) = delete;
    CRelayShared& operator=(const CRelayShared&) = delete;

    int Shards() const { return m_Shards; }
    // Each lock with its counts: take it with a CCountedLock.
    CountedMutex_t& ControlLock() { return m_Control; }

    // Keys: under KeysLock.
    CountedMutex_t& KeysLock() { return m_KeysLock; }
    CProxyKeys& Keys() { return m_Keys; }
    // The ticket secrets (null: no tickets), under KeysLock. Never changed
    // in place: a reload swaps the pointer, and a login verifies with the
    // copy it took, outside the lock.
    std::shared_ptr<const CTicketSecrets>& Tickets() { return m_Tickets; }

    // Connections per peer address group: under AddressLock.
    struct Address_t {
        int open = 0;               // counted connections from it
        DWORD lastRefusal = 0;      // tick of the last one refused
        bool bRefusing = false;     // a burst of refusals was logged
    };
    CountedMutex_t& AddressLock() { return m_AddressLock; }
    std::unordered_map<std::string, Address_t>& Addresses() { return m_Addresses; }

    // Registration's next id: under IdLock.
    CountedMutex_t& IdLock() { return m_IdLock; }
    int& NextUserID() { return m_NextUserID; }

    // MaxTotalRate's bucket and fair share; any thread.
    CTotalRate& TotalRate() { return m_TotalRate; }

    // More than one shard: the directory, else null.
    CRelayDirectory* Directory() { return m_pDirectory.get(); }
    // The ring from one shard to another (from != to).
    CShardRing& Ring(int from, int to) { return *m_Rings[static_cast<size_t>(from * m_Shards + to)]; }

    // The shard's manager, woken when the shard sleeps and work comes for
    // it. Before the shard's manager runs.
    void SetManager(int shard, CTCPIPConnectionManager* pManager) { m_Wake[shard].pManager = pManager; }
    // Wakes the shard if it sleeps and nobody woke it yet. Any thread.
    void Wake(int shard);
    // Before the shards' managers stop: no wake reaches a manager from now
    // on, and none is under way when this returns.
    void StopWakes();
    // Asks the shard to resume the clients it paused for a full ring, and
    // wakes it. Any thread.
    void RequestResume(int shard);
    // The shard's thread: true (and the request cleared) when a resume was asked for.
    bool TakeResume(int shard) {
        // A load first: every pass asks, and a write per pass would bounce the line.
        std::atomic<bool>& resume = m_Wake[shard].resume;
        return resume.load(std::memory_order_acquire) && resume.exchange(false, std::memory_order_acq_rel);
    }
    // The shard's thread around its wait: BeforeWait says it sleeps and
    // returns true when work already waits; AfterWait says it is awake.
    bool BeforeWait(int shard);
    void AfterWait(int shard);

    // Scopes' home shards, under the control lock: a match's clients move at
    // login to its home, so that its traffic stays on one thread. The home of
    // a new scope is the asking shard unless another has fewer clients.
    int HomeFor(int64_t scope, int asking);
    // A client of the scope logged in (count) or out there (uncount); a
    // scope without clients has no home any more.
    void CountHome(int64_t scope, int shard);
    void UncountHome(int64_t scope);
    // Moves to a shard, taken by its thread at its next pass end. Any thread.
    void PostMove(int shard, RelayMove_t* pMove);
    void TakeMoves(int shard, std::vector<RelayMove_t*>* pMoves);

    // Figures kept per shard (padded, so that shards do not share a line).
    std::atomic<int64_t>& ShardConnections(int shard) { return m_Wake[shard].connections; }
    std::atomic<uint64_t>& CrossPackets(int shard) { return m_Wake[shard].crossPackets; }
    uint64_t Wakeups() const;
    uint64_t CrossShardPackets() const;
    // The counts of every lock shared by the shards, appended to *pOut in
    // this order: control, keys, addresses, ids, directory stripes (their
    // sum, then the busiest stripe; zero without a directory), move inboxes
    // (summed over the shards). Any thread.
    void LockFigures(std::vector<LockFigure_t>* pOut) const;

private:
    struct alignas(64) Wake_t {
        std::atomic<int> sleeping{0};
        std::atomic<bool> notified{false};
        std::atomic<bool> resume{false};
        CTCPIPConnectionManager* pManager = nullptr;  // not owned
        std::atomic<uint64_t> wakeups{0};             // wake-ups written to this shard
        std::atomic<uint64_t> crossPackets{0};        // packets this shard received from others
        std::atomic<int64_t> connections{0};          // client records this shard holds
        std::atomic<int> moves{0};                    // moves waiting in the inbox
        CountedMutex_t moveLock;                      // its h owned; guards inbox
        std::vector<RelayMove_t*> inbox;              // moves to this shard, owned
    };
    struct Home_t {
        int shard;
        int64_t clients;
    };

    int m_Shards;
    std::unique_ptr<CRelayDirectory> m_pDirectory;
    std::vector<std::unique_ptr<CShardRing>> m_Rings;  // [from * shards + to]; null where from == to
    std::unique_ptr<Wake_t[]> m_Wake;  // [shards]
    std::atomic<bool> m_bWakesStopped{false};
    std::atomic<int> m_WakesUnderWay{0};
    // Each lock, its counts and what it guards on lines of their own: the
    // fields above are read with every packet.
    alignas(64) CountedMutex_t m_Control;  // its h not owned
    std::unordered_map<int64_t, Home_t> m_Homes;  // under the control lock
    alignas(64) CountedMutex_t m_KeysLock;  // its h owned
    CProxyKeys m_Keys;
    std::shared_ptr<const CTicketSecrets> m_Tickets;
    alignas(64) CountedMutex_t m_AddressLock;  // its h owned
    std::unordered_map<std::string, Address_t> m_Addresses;
    alignas(64) CountedMutex_t m_IdLock;  // its h owned
    int m_NextUserID;
    alignas(64) CTotalRate m_TotalRate;
    void MakeWake(int shards);
    void FreeWake();
};

#endif
