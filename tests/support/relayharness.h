// Test support: the relay's packet logic (CProxyCore) with a transport that
// records instead of sending, so tests and the fuzz target drive it with
// made-up connection handles and no sockets or threads at all. The fake
// also holds the core to its side of the transport's contract, and traps
// (with a line on stderr) when it breaks it: no send, pause, queue look-up
// or second drop for a connection already dropped or never announced, and
// a pause or resume only when it changes the connection's state.
#ifndef NB_TESTS_SUPPORT_RELAYHARNESS_H
#define NB_TESTS_SUPPORT_RELAYHARNESS_H

#include <cstdint>
#include <cstdio>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/src/datatypes/ithreadsafe.h"
#include "lobby/server/proxycore.h"
#include "lobby/server/proxyserver.h"

// The embedding host, as small as the relay needs it: only its address.
class CLobbyServer {};

// Owns the core and the mutex it borrows; records the transport calls.
// One thread at a time, like the connection manager's callbacks.
class CHarnessRelay final : public IThreadSafe, public IProxyTransport {
public:
    explicit CHarnessRelay(CLobbyServer*)
        : IThreadSafe(MT_BINARY),
          m_Core(this, m_hMutex, CProxyServer::ConfiguredMaxQueue(), CProxyServer::ConfiguredMaxQueueGrace()) {}
    // The given limits, with figures of the harness's own (its queues do not
    // add to them: only buffered input counts).
    CHarnessRelay(CLobbyServer*, const ProxyLimits_t& limits)
        : IThreadSafe(MT_BINARY), m_Core(this, m_hMutex, &m_Stats, limits) {}
    // Shard `shard` of the shards of *pShared, whose figures go to *pStats
    // (both borrowed): several harness relays make one relay of shards,
    // each pumped by hand (PassEnd, Tick).
    CHarnessRelay(const ProxyLimits_t& limits, RelayStats_t* pStats, CRelayShared* pShared, int shard)
        : IThreadSafe(MT_BINARY), m_Core(this, m_hMutex, pStats, limits, pShared) {
        m_Core.Attach(this, shard, m_hMutex);
    }
    void PassEnd() { m_Core.PassEnd(); }
    // Moves: with m_bCanMove a scoped client whose match lives on another
    // shard leaves through Move, recorded in m_Moves (the connection leaves
    // this harness); AdoptFrom hands the first one waiting in another
    // harness to this one's core, as that shard's pass would.
    bool m_bCanMove = false;
    struct Move_t {
        int shard;
        RelayMove_t* pMove;
        HConnection h;
    };
    std::vector<Move_t> m_Moves;
    void AdoptFrom(CHarnessRelay& from) {
        Move_t move = from.m_Moves.front();
        from.m_Moves.erase(from.m_Moves.begin());
        m_Connections[move.h] = from.m_Moved[move.h];
        from.m_Moved.erase(move.h);
        m_Core.Adopt(move.pMove);
    }

    static HConnection Handle(int i) { return reinterpret_cast<HConnection>(static_cast<uintptr_t>(0x10000 + i * 16)); }

    // The record comes first: the core may drop the connection at once.
    void ClientConnect(HConnection h, const char* address = "", const char* name = "") {
        m_Connections[h] = Connection_t();
        m_Core.ClientConnect(h, address, name);
    }
    // A connection whose bytes go through pStream (owned by the core from
    // now on), of transport (RelayTransport_t).
    void ClientConnectStream(HConnection h, const char* address, int transport, IProxyStream* pStream) {
        m_Connections[h] = Connection_t();
        m_Core.ClientConnect(h, address, "", transport, pStream);
    }
    void Tick() { m_Core.Tick(); }
    const RelayStats_t& GetStats() const { return m_Core.GetStats(); }
    const ProxyLimits_t& GetLimits() const { return m_Core.GetLimits(); }
    void ClientDisconnect(HConnection h, bool, int) {
        m_Core.ClientDisconnect(h);
        m_Connections.erase(h);
    }
    void ClientData(HConnection h, void* data, int length) { m_Core.ClientData(h, data, length); }
    void SetKey(int uid, int key) { m_Core.SetKey(uid, key); }
    void SetKey(int uid, int key, int scope) { m_Core.SetKey(uid, key, scope); }
    bool DepositKeys(const ProxyKey_t* keys, size_t count) { return m_Core.DepositKeys(keys, count); }
    bool RemoveKey(int uid) { return m_Core.RemoveKey(uid); }
    void SetTickets(std::shared_ptr<const CTicketSecrets> pTickets) { m_Core.SetTickets(std::move(pTickets)); }
    int GetClientCount() { return m_Core.GetClientCount(); }
    void SetNextUserID(int uid) { m_Core.SetNextUserID(uid); }
    // Caller holds the lock (Lock/UnLock).
    CNatClient* FindClient(int uid) { return m_Core.FindClient(uid); }

    // What the relay sent to h since the last Clear, concatenated.
    std::string SentTo(HConnection h) const {
        std::string all;
        for (auto& s : m_Sent)
            if (s.first == h) all += s.second;
        return all;
    }
    // The core closed h after its queue (IProxyTransport::Close).
    bool WasClosed(HConnection h) const {
        for (HConnection c : m_Closed)
            if (c == h) return true;
        return false;
    }
    bool WasDropped(HConnection h) const {
        for (HConnection d : m_Dropped)
            if (d == h) return true;
        return false;
    }
    // Announced, not yet disconnected, and the core has not dropped it.
    bool IsLive(HConnection h) const {
        auto it = m_Connections.find(h);
        return it != m_Connections.end() && !it->second.bDropped;
    }
    // Live, and the core's last word on its reading was a pause.
    bool IsPaused(HConnection h) const {
        auto it = m_Connections.find(h);
        return it != m_Connections.end() && !it->second.bDropped && it->second.bPaused;
    }
    // Gives h a send queue of its own: Send and QueueState answer from
    // state (Send adding what it takes) instead of the shared figures below.
    void SetQueueState(HConnection h, const ProxyQueueState_t& state) {
        auto it = m_Connections.find(h);
        if (it == m_Connections.end()) return;
        it->second.bOwnQueue = true;
        it->second.queue = state;
    }
    void Clear() {
        m_Sent.clear();
        m_Dropped.clear();
        m_Pauses.clear();
    }

    std::vector<std::pair<HConnection, std::string>> m_Sent;
    bool m_bRecordSends = true;  // off: sends are checked and answered, not kept
    std::vector<HConnection> m_Dropped;
    // The send queue every connection is taken to hold, and whether it has
    // stayed above the soft cap past the grace.
    int m_Queued = 0;
    bool m_bStalled = false;
    int m_SoftCap = 0, m_HardCap = 0, m_GraceMs = -1;  // the bounds of the last send

    // Pause and resume calls, in order: (handle, paused).
    std::vector<std::pair<HConnection, bool>> m_Pauses;
    // What QueueState answers for every connection without a queue of its own.
    ProxyQueueState_t m_State;

protected:
    int64_t Send(HConnection h, const void* data, int length, int softCap, int hardCap, int graceMs,
                 uintptr_t) override {
        Connection_t& c = Live(h, "Send");
        m_SoftCap = softCap;
        m_HardCap = hardCap;
        m_GraceMs = graceMs;
        long long queued = c.bOwnQueue ? c.queue.queued : m_Queued;
        bool stalled = c.bOwnQueue ? c.queue.aboveMs >= static_cast<unsigned int>(graceMs) : m_bStalled;
        long long after = queued + length;
        if (after > hardCap || (stalled && after > softCap)) return -1;
        if (m_bRecordSends) {
            m_Sent.emplace_back(h, std::string(static_cast<const char*>(data), static_cast<size_t>(length)));
        }
        if (queued == 0) return 0;  // out at once
        if (c.bOwnQueue) c.queue.queued = after;
        return after;
    }
    void Drop(HConnection h) override {
        Live(h, "Drop").bDropped = true;
        m_Dropped.push_back(h);
    }
    // A close after the queue: the one call a closing connection may still
    // get is the Drop that cuts its wait short.
    void Close(HConnection h) override {
        Connection_t& c = Live(h, "Close");
        if (c.bClosing) Violation("Close", "twice");
        c.bClosing = true;
        m_Closed.push_back(h);
    }
    std::vector<HConnection> m_Closed;
    void Pause(HConnection h, bool paused) override {
        Connection_t& c = Live(h, "Pause");
        if (c.bPaused == paused) Violation(paused ? "Pause(true)" : "Pause(false)", "without a change");
        c.bPaused = paused;
        m_Pauses.emplace_back(h, paused);
    }
    bool CanMove(HConnection h) override {
        Live(h, "CanMove");
        return m_bCanMove;
    }
    void Move(HConnection h, int shard, RelayMove_t* pMove) override {
        m_Moved[h] = Live(h, "Move");
        m_Connections.erase(h);
        m_Moves.push_back({shard, pMove, h});
    }
    ProxyQueueState_t QueueState(HConnection h) override {
        Connection_t& c = Live(h, "QueueState");
        return c.bOwnQueue ? c.queue : m_State;
    }

private:
    struct Connection_t {
        bool bDropped = false;
        bool bClosing = false;
        bool bPaused = false;
        bool bOwnQueue = false;
        ProxyQueueState_t queue;
    };
    [[noreturn]] static void Violation(const char* call, const char* why) {
        fprintf(stderr, "CHarnessRelay: the core broke the transport's contract: %s %s\n", call, why);
        __builtin_trap();
    }
    // A dropped connection gets no call at all: every Drop condemns its
    // record, and the core never sends to, pauses, resumes, looks at or
    // drops a condemned record again (its data may still arrive until the
    // disconnect, and is ignored).
    Connection_t& Live(HConnection h, const char* call) {
        auto it = m_Connections.find(h);
        if (it == m_Connections.end()) Violation(call, "for a connection not announced or gone");
        if (it->second.bDropped) Violation(call, "for a connection it dropped");
        if (it->second.bClosing && std::string(call) != "Drop") Violation(call, "for a connection it closed");
        return it->second;
    }

    RelayStats_t m_Stats;  // declared before the core that may point at it
    std::unordered_map<HConnection, Connection_t> m_Connections;  // announced, not yet disconnected
    std::unordered_map<HConnection, Connection_t> m_Moved;        // moved out, not yet adopted
    CProxyCore m_Core;
};

#endif
