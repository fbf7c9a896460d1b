// CProxyServer: the relay as a server. Clients log in (registration or a key
// deposited by an embedding lobby host) and send packets addressed to
// another user id; the relay rewrites the id field to the sender's and
// forwards the packet. The packet rules live in CProxyCore; this class joins
// the core to a connection manager and pumps it.
//
// Built in two phases: the constructor only builds; Start() opens the port
// and starts the shards' socket threads and the relay's own thread, so no
// thread ever sees a half-built object. Owns its shards, their shared state
// and its TLS context. Standalone, "TLSPort", "TLSCert" and "TLSKey" open a
// second listener per shard whose clients speak the same protocol inside
// TLS: one client table, plain and TLS clients relay to each other.
// Standalone, its thread pumps every shard's Dispatch() every 40 ms;
// embedded, the host pumps through DispatchNAT().
//
// Shards ("Threads", SetThreads): each is a connection manager with its own
// socket thread and its own listening sockets on the shared port (the
// kernel spreads new connections over them), and a core owning the clients
// its manager accepted. A packet for a client of another shard goes through
// the ring between the two shards (see CRelayShared); no lock shared by all
// shards is taken per packet. With one shard (an embedding host's default)
// the relay works exactly as it always has.
//
// Locks, outer to inner: a shard's dispatch lock -> its core's lock (with one
// shard: the relay's mutex, IThreadSafe) -> the control lock (the relay's
// mutex; taken at login, logout and the freeing of a logged-in record) -> a
// directory stripe; the keys, address and id locks, the total rate's lock
// (CTotalRate, taken per chunk of MaxTotalRate and per interval), and the
// manager's connection lock, are leaves. Every listener callback runs with the dispatch
// lock held and the core takes its lock for its whole run. The locks all
// shards share (control, keys, addresses, ids, directory stripes, move
// inboxes) are taken through CCountedLock, which counts them (LockCounts).
#ifndef NB_LOBBY_SERVER_PROXYSERVER_H
#define NB_LOBBY_SERVER_PROXYSERVER_H

#include <atomic>
#include <string>

#include "common/src/datatypes/ithreadable.h"
#include "common/src/datatypes/ithreadsafe.h"
#include "common/src/iniparser.h"
#include "common/src/network/tcpipconnectionmanager.h"
#include "common/src/network/tls.h"
#include "lobby/server/countedlock.h"
#include "lobby/server/iproxytransport.h"
#include "lobby/server/proxycore.h"
#include "lobby/server/relaycontrol.h"
#include "lobby/server/relayshard.h"
#include "lobby/server/relayshared.h"
#include "lobby/server/relaystats.h"
#include "lobby/server/proxyws.h"

// The embedding lobby host lives outside this program; the relay only keeps
// its pointer and tests it for null.
class CLobbyServer;

// Client connections the relay takes at once ("MaxConnections" of
// "ProxyServer", its connection manager's own count: other servers in the
// process have theirs), when its owner states no descriptor budget.
const int kProxyMaxConnections = 4096;

class CProxyServer : public IThreadSafe, public IThreadable, public IRelayControl, private IRelayShardOwner {
public:
    // A null host selects the standalone setting (port from "ProxyServer"/
    // "Port" of g_INI). Reads the limits (ConfiguredLimits); opens nothing,
    // starts nothing.
    explicit CProxyServer(CLobbyServer* pServer);
    // Stops the relay's thread if it runs, leaves the manager's listeners and
    // shuts the manager down (no callbacks), then frees the records.
    virtual ~CProxyServer();

    // Starts the manager, opens the port (and the TLS port when configured)
    // and starts the relay's thread. False, with the reason logged and
    // nothing left running, when a port cannot be opened, "Port" or
    // "TLSPort" is not a port number, the TLS keys are set only in part, the
    // certificate or key cannot be loaded, or a WebSocket key has a bad
    // value. With "WebSocket = 1" both ports also take WebSocket clients.
    // Once, from the owning thread.
    bool Start();
    // The most connections the process's open-files limit leaves the relay
    // (the daemon: the limit less what its other servers and files need).
    // "MaxConnections" defaults to it, and a larger value is lowered to it
    // with a warning. Without a call, kProxyMaxConnections. Before Start.
    void SetConnectionBudget(int connections);
    // Shards (socket threads) to run, from 1 to kRelayMaxShards; 0: one per
    // CPU the process may run on. Without a call: 1 embedded, "Threads"
    // standalone. With more than one, FindClient finds clients of every
    // shard, while HandlePacket and DispatchPackets are not available (fatal).
    // Before Start.
    void SetThreads(int threads);
    // The shards running (after Start), or that will run.
    int GetThreads() const;
    // "Threads" of "ProxyServer": 0 (or absent or not a number) is one per CPU
    // the process may run on.
    static int ConfiguredThreads();
    // Test seams: the shard where uid is logged in (-1: nowhere; with one
    // shard 0 while logged in); StallShard stops a shard's socket thread at
    // its pass end until called again with false (or the relay stops).
    int ShardOf(int uid);
    // The acquisitions of every lock the shards share, and how many of them
    // waited for another thread (see CRelayShared::LockFigures). With one
    // shard the relay's mutex is also that core's lock, whose per-packet
    // holds are not counted (no other shard shares them). Any thread.
    std::vector<LockFigure_t> LockCounts() const;
    // The relay's mutex (the control lock) for a hold that spans scopes, as
    // an embedding host takes it around FindClient; counted with the
    // control lock.
    void Lock() { CCountedLock::Acquire(m_hMutex, &m_Shared.ControlLock().counts); }
    void UnLock() { IThreadSafe::UnLock(); }
    // Test seam: client records the shard holds now.
    int ShardClients(int shard) {
        return static_cast<int>(m_Shared.ShardConnections(shard).load(std::memory_order_relaxed));
    }
    void StallShard(int shard, bool stalled);
    // Reads the TLS certificate and key files again (the daemon's SIGHUP):
    // TLS connections made from now on get the new certificate, open ones
    // keep theirs. Logs one line either way; on failure the old certificate
    // stays and false comes back. True (and nothing logged) without a TLS
    // listener. Any thread.
    bool ReloadTLS();

    // Reads TicketSecretFile again (the daemon's SIGHUP): logins from now on
    // are checked with its secrets, "Reloaded TicketSecretFile" is logged.
    // A file that cannot be used logs one "Warning:" line, keeps the old
    // secrets and gives false. True (nothing logged) without tickets. Any
    // thread, after Start.
    bool ReloadTickets();

    virtual void ThreadEntry(CSignal& signal) override;

    // For an embedding host: one Dispatch() of the manager on its thread.
    void DispatchNAT();
    // For an embedding host, from any thread: the key a client must present
    // to log in as uid.
    void SetKey(int uid, int key);
    // With a scope (a match id): the client logging in with this key
    // exchanges data only with clients of the same scope.
    void SetKey(int uid, int key, int scope);
    // The lobby's side over the network (see IRelayControl); any thread.
    virtual bool DepositKeys(const ProxyKey_t* keys, size_t count) override;
    virtual bool RemoveKey(int uid) override;
    // Closes the listening socket; once no client is logged in, or
    // "DrainTimeout" seconds (default 600, 0: no limit) after the drain
    // began, WebSocket clients get a close with 1001; once they have gone
    // (WS_CLOSE_WAIT_MS at most) Drained() turns true and the process's
    // term waiter is woken (the daemon's hook then stops it in order). Any
    // thread.
    virtual void Drain() override;
    bool Drained() const { return m_bDrained.load(std::memory_order_acquire); }
    // The logged-in, uncondemned client holding uid, or null. Caller holds
    // the relay's mutex. With several shards only its uid and scope may be
    // read: the record belongs to its shard's thread.
    CNatClient* FindClient(int uid);
    // One complete packet; caller holds the relay's mutex.
    void HandlePacket(CNatClient* pClient, void* data, int length);
    // Handles the whole packets at the start of data and returns the bytes
    // consumed; caller holds the relay's mutex.
    int DispatchPackets(CNatClient* pClient, void* data, int length);

    // "DrainTimeout" of "ProxyServer" in ms (seconds in g_INI), else the
    // default.
    static int ConfiguredDrainTimeout();
    // The port in use once Start has succeeded, else 0.
    int GetPort() const { return m_TCPPort; }
    // The TLS port in use once Start has succeeded with one, else 0.
    int GetTLSPort() const { return m_TLSPort; }
    int GetClientCount();
    // The relay's running figures, for the status server's thread (which
    // adds its refusals of key requests).
    RelayStats_t& GetStats() { return m_Stats; }
    // "MaxQueue" of "ProxyServer" in g_INI when it is a positive number, else
    // the default: the cap on one destination's send queue.
    static int ConfiguredMaxQueue();
    // "MaxQueueGrace" of "ProxyServer" in ms when it is a number, else the
    // default: how long a destination's queue may stay above MaxQueue.
    static int ConfiguredMaxQueueGrace();
    // Every bound of "ProxyServer" in g_INI: "MaxQueue", "MaxQueueGrace",
    // "LoginTimeout" and "PacketTimeout" (seconds, 0 off), "MaxClientsPerAddress"
    // (0 no limit), "MaxMemory" (bytes), "MaxClientRate" (bytes per second,
    // 0 no limit), "MaxClientBurst" (bytes, 0 one second's worth),
    // "MaxTotalRate" (bytes per second of all clients together, 0 no limit),
    // "Registration" (1 open, 0 closed), "MaxAuthFailures" (0 off) and
    // "IdleTimeout" (seconds, 0 off); a key that is absent or not a usable
    // number keeps its default.
    static ProxyLimits_t ConfiguredLimits();
    // The same bounds from doc, without the warning: *pBad (when given) gets
    // the first key whose value is present but unusable, as "ProxyServer KEY
    // \"VALUE\" is not a whole number from MIN to MAX" (left alone when all
    // are usable); that key keeps its default in the result.
    static ProxyLimits_t ReadLimits(const IniDocument_t& doc, CString* pBad);
    // "DrainTimeout" from doc in ms, the same way.
    static int ReadDrainTimeout(const IniDocument_t& doc, CString* pBad);
    // A reload (the daemon's SIGHUP): every shard's core takes limits at once
    // (CProxyCore::SetLimits), the key table its size and lifetime for the
    // deposits to come, a drain its new time-out. The rings between shards
    // keep the size MaxMemory gave them at the start. After Start, from the
    // owning thread, holding no lock of the relay.
    void Reconfigure(const ProxyLimits_t& limits, int drainTimeoutMs);

private:
    bool OpenPort();
    // Standalone: "WebSocket" and its "WS" keys into m_WsConfig. False with
    // one "Error:" line for a value that is not a whole number in its range
    // (or a path or origin that cannot be one).
    bool ConfigureWebSocket();
    // "MaxConnections" within the connection budget (logs a lowered value),
    // or the budget when the key is absent or not a number from 2.
    int ConfiguredMaxConnections() const;
    // "TicketSecretFile", "TicketMaxLifetime" and "TicketSkew": loads the
    // secrets when a file is named. False with one "Error:" line for a
    // number out of its range or a file that cannot be used.
    bool ConfigureTickets();
    // Standalone: checks "TLSPort", "TLSCert" and "TLSKey" and loads the
    // certificate (*pPort -1: none configured). False with one line logged.
    bool ConfigureTLS(int* pPort);
    // After a drain began: is it over? Every manager Dispatch.
    void CheckDrain();
    // After each shard's tick: shard 0's looks after the whole relay.
    virtual void ShardTicked(int shard) override;
    // Shard 0's core, or before the start the idle one.
    CProxyCore& FirstCore();
    // Opens the listener of kind (plain or TLS) on every shard: the first
    // takes the port, the others join it. The port, or 0.
    int HostAll(int port, const CString& address, CTLSContext* pTLS);

    RelayStats_t m_Stats;                         // the running figures; first, so it outlives the core
    CAddressRanges m_ProxyFrom;                   // standalone: the balancers sending PROXY headers; empty: none
    CLobbyServer* m_pServer;                      // not owned; null when standalone
    int m_TCPPort;                                // the listening port in use
    int m_TLSPort;                                // the TLS listening port in use, 0 without
    CTLSContext m_TLSContext;                     // owned; the TLS listeners' certificate, outlives the managers
    ProxyWsConfig_t m_WsConfig;                   // the WebSocket settings; outlive the shards that borrow them
    // Set by Start, read by ReloadTickets: the ticket secrets' file (empty:
    // no tickets) and the bounds every set of secrets loaded from it keeps.
    std::string m_TicketFile;
    int64_t m_TicketMaxLifetime = kTicketDefaultMaxLifetime;
    int64_t m_TicketSkew = kTicketDefaultSkew;
    CRelayShared m_Shared;                        // owned; keys, addresses, ids, directory, rings
    CProxyCore m_Core;                            // owned; takes keys and reads limits, holds no client
    std::vector<std::unique_ptr<CRelayShard>> m_Shards;  // owned; from Start
    int m_Threads = -1;                           // SetThreads's; -1: the default
    std::atomic<int> m_Connections{0};            // accepted connections of every shard
    bool m_bStarted;                              // the manager runs (Start succeeded)
    std::atomic<int> m_DrainTimeoutMs;            // "DrainTimeout"; 0: no limit; a reload changes it
    int m_ConnectionBudget = kProxyMaxConnections;  // SetConnectionBudget's
    std::atomic<bool> m_bDrainRequested{false};   // Drain was called (once is enough)
    std::atomic<DWORD> m_DrainTick{0};            // when
    std::atomic<bool> m_bDraining{false};         // set after m_DrainTick
    bool m_bDrainOver = false;                    // no client left (or the time-out): WebSocket clients told (shard 0's tick)
    DWORD m_DrainOverTick = 0;                    // when
    std::atomic<bool> m_bDrained{false};          // the drain is over: time to stop
    HEvent m_hDispatchEvent;                      // owned; standalone, every shard's manager signals a new report
};

#endif
