// CRelayShard: one shard of the relay: a connection manager with its own
// socket thread and listening sockets, and the core that owns the clients
// that manager accepted. Only this shard's threads touch those clients
// (its socket thread, and the relay's thread for connects, disconnects and
// ticks, both under the core's lock); other shards reach them through the
// rings of CRelayShared, drained at the end of each of this shard's passes.
#ifndef NB_LOBBY_SERVER_RELAYSHARD_H
#define NB_LOBBY_SERVER_RELAYSHARD_H

#include <atomic>
#include <memory>

#include "common/src/network/tcpipconnectionmanager.h"
#include "lobby/server/iproxytransport.h"
#include "lobby/server/proxycore.h"
#include "lobby/server/proxyws.h"
#include "lobby/server/relayshared.h"

// The relay as its shards see it: told after each shard's tick.
class IRelayShardOwner {
public:
    virtual void ShardTicked(int shard) = 0;

protected:
    ~IRelayShardOwner() {}
};

class CRelayShard : public IConnectionManagerExtendedListener, public ITCPIPPassHook, private IProxyTransport {
public:
    // pCore: the core to drive (borrowed); null: the shard makes its own from
    // limits and the shared state. hLock: the core's lock (borrowed); null:
    // the shard's own. The core is attached to this shard.
    CRelayShard(int index, CRelayShared* pShared, RelayStats_t* pStats, const ProxyLimits_t& limits,
                CProxyCore* pCore, HMutex hLock, IRelayShardOwner* pOwner);
    // Shuts the manager down if it runs (no callbacks), then frees the core's
    // records if it owns the core.
    virtual ~CRelayShard();
    CRelayShard(const CRelayShard&) = delete;
    CRelayShard& operator=(const CRelayShard&) = delete;

    // Starts the manager: maxConnections its own limit; with several shards
    // the listeners share their port and the limit counts in *pCount.
    void Start(int maxConnections, std::atomic<int>* pCount, int unsentLimit);
    // Leaves the manager's listeners and shuts it down.
    void Stop();
    // Before Start: the shard's ports take WebSocket clients too, with
    // *pConfig (borrowed; outlives the shard).
    void EnableWebSocket(const ProxyWsConfig_t* pConfig);
    CTCPIPConnectionManager& Manager() { return m_Manager; }
    CProxyCore& Core() { return *m_pCore; }
    int Index() const { return m_Index; }

    virtual void ClientConnect(HConnection hConnection) override;
    virtual void ClientDisconnect(HConnection hConnection, bool forced, int reason) override;
    virtual void Dispatch() override;
    virtual void ClientData(HConnection hConnection, void* data, int length) override;

    virtual void PassEnd() override;
    virtual bool BeforeWait() override;
    virtual void AfterWait() override;

    // After Stop: the moves this shard still holds, to it or from it, go
    // with their connections and records.
    void DiscardMoves();
    // Test seam: while stalled, the shard's socket thread stops at its pass
    // end (before it publishes what it read). Stop ends a stall.
    void Stall(bool stalled) { m_bStalled.store(stalled, std::memory_order_relaxed); }

private:
    virtual int64_t Send(HConnection hConnection, const void* data, int length, int softCap, int hardCap,
                         int graceMs, uintptr_t lane) override;
    virtual int64_t SendGathered(HConnection hConnection, const void* head, int headLength, const void* data,
                                 int length, int softCap, int hardCap, int graceMs, uintptr_t lane) override;
    virtual void Drop(HConnection hConnection) override;
    virtual void Close(HConnection hConnection) override;
    virtual void Pause(HConnection hConnection, bool paused) override;
    virtual ProxyQueueState_t QueueState(HConnection hConnection) override;
    virtual bool CanMove(HConnection hConnection) override;
    virtual void Move(HConnection hConnection, int shard, RelayMove_t* pMove) override;

    int m_Index;
    CRelayShared* m_pShared;            // not owned
    RelayStats_t* m_pStats;             // not owned
    IRelayShardOwner* m_pOwner;         // not owned
    HMutex m_hOwnLock = nullptr;        // owned when no lock was given
    std::unique_ptr<CProxyWs> m_pWs;    // the handshakes' engine; null without WebSocket
    std::unique_ptr<CProxyCore> m_pOwnCore;
    CProxyCore* m_pCore;                // not owned (or m_pOwnCore)
    CTCPIPConnectionManager m_Manager;  // owned
    bool m_bStarted = false;
    std::atomic<bool> m_bStalled{false};
    // Moves out of this shard whose connections the manager releases at the
    // end of the pass (socket thread, under the dispatch lock).
    struct Outgoing_t {
        int shard;
        RelayMove_t* pMove;
    };
    std::vector<Outgoing_t> m_Outgoing;
};

#endif
