// CProxyCore: the relay's packet logic without a transport. It cuts each
// client's byte stream into packets by the 12-byte header, logs clients in
// (registration, or a key a lobby host deposited), forwards data packets
// with the id field rewritten to the sender's, and condemns clients that
// break the framing or overflow a queue. It also keeps the relay's limits
// (login and packet time-outs, connections per address, the memory budget)
// and its running figures. It slows clients down rather than dropping them:
// a client over its rate, over its fair share of the relay's total rate, or
// one whose bytes pile up in queues while the relay holds its memory
// budget, is paused (not read) until it may go on.
//
// Owns its client records and key table; borrows the transport, the
// relay's mutex and the figures it keeps (RelayStats_t). Every entry point below takes that mutex for its whole run
// unless it says the caller holds it; it is called by the connection
// manager's threads (under the manager's dispatch lock) and by a host's
// thread (keys). Lock order: the manager's dispatch lock -> the relay's
// mutex -> the manager's connection lock (taken inside the transport).
#ifndef NB_LOBBY_SERVER_PROXYCORE_H
#define NB_LOBBY_SERVER_PROXYCORE_H

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/src/datatypes/assocarray.h"
#include "common/src/datatypes/buffer.h"
#include "common/src/osutils.h"
#include "lobby/common/rmi/nat_types.h"
#include "lobby/server/iproxystream.h"
#include "lobby/server/iproxytransport.h"
#include "lobby/server/lograte.h"
#include "lobby/server/proxykeys.h"
#include "lobby/server/relayshared.h"
#include "lobby/server/relaystats.h"
#include "lobby/server/ticket.h"

// A destination's send queue may rise above "MaxQueue" of "ProxyServer" (this
// by default) in a burst, but must fall back to it within "MaxQueueGrace"
// milliseconds, and never pass kProxyHardQueueFactor times it; a queue whose
// socket takes no byte for MaxQueueGrace also ends its connection.
const int kProxyDefaultMaxQueue = 4194304;
const int kProxyDefaultMaxQueueGrace = 2000;
const int kProxyHardQueueFactor = 4;
// Unconsumed input beyond this condemns the client.
const int kProxyMaxInput = 1048576;
// "LoginTimeout" and "PacketTimeout" of "ProxyServer", in seconds, when
// absent; 0 turns either off.
const int kProxyDefaultLoginTimeout = 60;
const int kProxyDefaultPacketTimeout = 60;
// "MaxMemory": buffered input plus queued output of all connections, bytes.
const int64_t kProxyDefaultMaxMemory = 1073741824;
// Refusals from one address less than this far apart form one burst, which
// is logged once.
const unsigned int kProxyRefusalBurstMs = 1000;
// "MaxAuthFailures": failed authentications one connection may make.
const int kProxyDefaultMaxAuthFailures = 5;
// How often logged-in clients are looked at for "IdleTimeout", in ms.
const unsigned int kProxyIdleScanMs = 1000;
// "MaxClientRate" (bytes per second) is not taken above this (1 TiB/s).
const int64_t kProxyMaxClientRate = int64_t(1) << 40;
// Tokens that never run out: a bucket without a limit (only after exabytes;
// the receive path's subtraction stays, its test never fires).
const int64_t kProxyUnlimitedTokens = INT64_MAX / 2;
// After the held memory fell by this much, the heap's free pages go back to
// the system.
const int64_t kProxyReleaseStep = 16 << 20;

// The relay's bounds, as CProxyServer reads them from "ProxyServer".
struct ProxyLimits_t {
    int maxQueue = kProxyDefaultMaxQueue;               // > 0: the level a destination's queue keeps falling to
    int maxQueueGraceMs = kProxyDefaultMaxQueueGrace;   // >= 0: how long it may stay above it
    int loginTimeoutMs = kProxyDefaultLoginTimeout * 1000;    // 0: off
    int packetTimeoutMs = kProxyDefaultPacketTimeout * 1000;  // 0: off
    int maxClientsPerAddress = 0;                       // 0: no limit
    int64_t maxMemory = kProxyDefaultMaxMemory;         // > 0
    int64_t maxClientRate = 0;                          // bytes/s one client may send; 0: no limit
    int64_t maxClientBurst = 0;                         // its token bucket; 0: one second's worth
    int64_t maxTotalRate = 0;                           // bytes/s all clients together may send; 0: no limit
    bool registration = true;                           // false: registration packets are refused
    int maxAuthFailures = kProxyDefaultMaxAuthFailures; // failed authentications that end a connection; 0: off
    int idleTimeoutMs = 0;                              // logged in and nothing received this long; 0: off
    int64_t maxKeys = kProxyDefaultMaxKeys;             // > 0: the key table's size a lobby's deposit may not pass
    int64_t keyLifetimeMs = 0;                          // a key's life from its deposit; 0: until removed
};

// The log lines a client's packets can cause, each limited per client.
enum ProxyLogKind_t {
    PROXY_LOG_NOT_LOGGED_IN = 0,  // data before login
    PROXY_LOG_DUPLICATE_AUTH,     // authentication after login
    PROXY_LOG_MALFORMED_AUTH,     // authentication of the wrong size
    PROXY_LOG_AUTH_FAILED,        // unknown id or wrong key, or a refused ticket
    PROXY_LOG_REGISTRATION_REFUSED,  // registration while it is closed
    PROXY_LOG_KINDS
};

class CNatClient;

// A first-in, first-out list of clients threaded through the records
// themselves (no allocation): the ones awaiting login in connection order,
// the ones holding an incomplete packet in the order those began. Guarded
// by the relay's mutex.
class CNatClientList {
public:
    struct Link_t {
        CNatClient* pPrev = nullptr;
        CNatClient* pNext = nullptr;
        bool bListed = false;
    };
    explicit CNatClientList(Link_t CNatClient::*link) : m_Link(link) {}
    CNatClient* Front() const { return m_pHead; }
    // Appends pClient, taking it out of its old place first if listed.
    void PushBack(CNatClient* pClient);
    // A no-op for a client not listed.
    void Remove(CNatClient* pClient);

private:
    Link_t CNatClient::*m_Link;
    CNatClient* m_pHead = nullptr;
    CNatClient* m_pTail = nullptr;
};

// One accepted connection, owned by the core from ClientConnect to
// ClientDisconnect. Guarded by the relay's mutex.
class CNatClient {
public:
    bool auth = false;                  // logged in (registered or authenticated)
    int uid = 0;                        // meaningful while auth
    CBuffer in;                         // received bytes not yet forming a whole packet
    HConnection hConnection = nullptr;  // the connection this record belongs to
    bool error = false;                 // condemned: invisible, its data discarded
    CLogRate<PROXY_LOG_KINDS> log;      // this client's share of the log
    std::string address;                // the peer's address text; empty when unknown
    std::string addressGroup;           // what it counts in per address: the IPv4 address, the IPv6 /64
    std::string name;                   // how log lines name the connection
    DWORD connectTick = 0;              // when it was announced
    DWORD packetTick = 0;               // when its buffered incomplete packet began
    int64_t inputCounted = 0;           // bytes of in counted in the figures' bufferedBytes
    bool bAddressCounted = false;       // counted against its address's cap
    CNatClientList::Link_t loginLink;   // on the list awaiting login
    CNatClientList::Link_t packetLink;  // on the list holding an incomplete packet
    DWORD recvTick = 0;                 // when its last bytes arrived
    int authFailures = 0;               // failed authentications so far
    // Its match: the scope of the key it logged in with, or kProxyNoScope
    // (registered, or an unscoped key). Data flows only between equal ones.
    int64_t scope = kProxyNoScope;
    int64_t tokens = 0;                 // bytes it may still send at its rate; below 0 by one block at most
    DWORD tokenTick = 0;                // when tokens was last refilled
    unsigned int paused = 0;            // 1 << RelayPauseCause_t for each cause holding it back
    CNatClientList::Link_t rateLink;    // paused for its rate
    CNatClientList::Link_t memoryLink;  // paused for the memory budget
    // Its fair share of MaxTotalRate: a token bucket refilled at the share
    // (CTotalRate), and what it sent since the last interval's look.
    int64_t shareTokens = 0;            // below 0 by one block at most
    DWORD shareTick = 0;                // when shareTokens was last refilled
    int64_t shareRest = 0;              // thousandths of a byte earned since, not yet a whole byte
    int64_t shareMark = 0;              // shareTokens at that look, plus the refills since
    int64_t demand = 0;                 // the rate it wants, bytes/s, as measured (decays slowly)
    bool shareLimited = false;          // the total cap held it back in this interval
    CNatClientList::Link_t totalLink;   // paused for the total cap
    CNatClientList::Link_t backlogLink; // a destination that had data waiting at the last look
    // Several shards: the login's generation within its shard (0 while not
    // logged in), and set by another shard whose login of the same uid
    // replaced this one (under the control lock): packets stop coming here
    // at once, the condemnation follows through the ring.
    uint32_t gen = 0;
    std::atomic<bool> bootRequested{false};
    // Whole packets wait in in: the ring to their destination's shard was
    // full. The client is paused until its shard says there is room.
    bool bHeld = false;
    CNatClientList::Link_t shardLink;   // paused for a full ring
    CNatClientList::Link_t refeedLink;  // resumed with packets held: to be walked again
    // Its key's scope lives on another shard: the shard it moves to once the
    // block being read has been walked up to its login (-1: none).
    int moveTo = -1;
    // How it reaches the relay (RelayTransport_t), counted in the figures.
    int transport = RELAY_TRANSPORT_TCP;
    // Its bytes' wrapping (owned): a WebSocket client's, or one not told
    // apart yet; null for a relay client.
    std::unique_ptr<IProxyStream> pStream;
    CNatClientList::Link_t streamLink;  // has a stream: ticked once a second until its disconnect
};

class CProxyCore {
public:
    // maxQueue > 0: the level a destination's send queue must keep falling
    // to within graceMs (>= 0) milliseconds; the other limits at their
    // defaults, and figures of its own.
    CProxyCore(IProxyTransport* pTransport, HMutex hLock, int maxQueue, int graceMs);
    // The given limits; the figures go to *pStats (not owned), whose
    // bufferedBytes the transport's queues add to as well.
    CProxyCore(IProxyTransport* pTransport, HMutex hLock, RelayStats_t* pStats, const ProxyLimits_t& limits);
    // The same, sharing keys, address counts and registration's ids with
    // other cores through *pShared (borrowed; null: its own). One core is one
    // shard of the relay.
    CProxyCore(IProxyTransport* pTransport, HMutex hLock, RelayStats_t* pStats, const ProxyLimits_t& limits,
               CRelayShared* pShared);
    // Before any client: the core becomes shard `shard` of pShared's shards,
    // on this transport and under this lock.
    void Attach(IProxyTransport* pTransport, int shard, HMutex hLock);
    // Frees every record; no transport call.
    ~CProxyCore();
    CProxyCore(const CProxyCore&) = delete;
    CProxyCore& operator=(const CProxyCore&) = delete;

    // A new connection: a fresh, logged-out record. address is the peer's
    // dotted text (empty: unknown, never capped), name how log lines call
    // the connection. Beyond "MaxClientsPerAddress" from one address the
    // connection is dropped at once (its record stays, condemned, until
    // its disconnect).
    void ClientConnect(HConnection hConnection, const char* address = "", const char* name = "");
    // The same for a connection of transport (RelayTransport_t) whose bytes
    // go through pStream (owned from now on; null: a relay client's).
    void ClientConnect(HConnection hConnection, const char* address, const char* name, int transport,
                       IProxyStream* pStream);
    // The connection is gone: its record goes (a deposited key stays).
    void ClientDisconnect(HConnection hConnection);
    // Received bytes of an announced connection (an unknown one is fatal).
    // data may be rewritten in place.
    void ClientData(HConnection hConnection, void* data, int length);
    // The relay's periodic work (every manager Dispatch, 40 ms standalone):
    // login and packet time-outs, resuming clients whose rate or the memory
    // budget allows again, dropping destinations whose queue makes no
    // progress, and the per-packet figures gathered since the last call go
    // out to the figures.
    void Tick();
    // The per-packet figures out to the figures now.
    void PublishStats();
    const RelayStats_t& GetStats() const { return *m_pStats; }
    // The limits in force. The core's lock guards them: read under it (a
    // stream's entry points run with it held), or before any thread runs.
    const ProxyLimits_t& GetLimits() const { return m_Limits; }
    // A reload: every limit takes its new value at once, on the clients
    // already here too. Rates: the buckets are cut to the new burst (no
    // limit: full again, and clients paused for their rate resume); a memory
    // budget raised lets paused clients go at the next tick; a new time-out
    // counts from what the clock already says (IdleTimeout turned on counts
    // from now: silence was not tracked while it was off). Nobody is dropped
    // here; a lowered MaxClientsPerAddress refuses only new connections.
    // Takes the core's lock; any thread holding no lock of the relay.
    void SetLimits(const ProxyLimits_t& limits);
    // The key a client must present to log in as uid; any thread. Stored
    // whatever MaxKeys says (the host hears of no refusal).
    void SetKey(int uid, int key);
    // The same with a scope (a match id): the client that logs in with it
    // exchanges data only with clients of the same scope.
    void SetKey(int uid, int key, int scope);
    // A lobby's deposit over the network: all of keys, or (when the table
    // would pass MaxKeys) none, and false. Any thread.
    bool DepositKeys(const ProxyKey_t* keys, size_t count);
    // True when uid had a key. Any thread.
    bool RemoveKey(int uid);
    // The ticket secrets logins are checked with from now on (shared by the
    // shards; null: none, and an authentication packet longer than 16 bytes
    // is malformed). A login under way keeps the ones it took. Any thread.
    void SetTickets(std::shared_ptr<const CTicketSecrets> pTickets);
    int GetClientCount();
    // Test seam: the id the next registration gets.
    void SetNextUserID(int uid);
    // Several shards, on this shard's thread at the end of each pass (the
    // manager's dispatch lock held): the packets other shards handed over go
    // to their destinations, clients waiting for room in a ring resume, and
    // what this shard pushed is published.
    void PassEnd();
    // This shard's index.
    int Shard() const { return m_Shard; }
    // Several shards, on this shard's thread once the transport has taken
    // the moved connection in: the client logs in here, gets its reply after
    // whatever its queue held, and the bytes it sent after its login are
    // walked. Frees *pMove (not its connection: the transport's).
    void Adopt(RelayMove_t* pMove);
    // A move that never arrived (the relay stops): its record goes, counted
    // out of the figures. Frees *pMove (not its connection).
    void Discard(RelayMove_t* pMove);

    // WebSocket clients leave (a close with 1001 and a flush): the relay
    // goes away. Relay clients are not touched.
    void CloseStreams();

    // The rest: the caller holds the relay's mutex.
    // A stream's entry points (see IProxyStream). StreamFeed: the relay's
    // bytes of pClient, walked as a relay client's. StreamDrop: the client
    // goes for cause (condemned, and counted for a RelayCondemnCause_t below
    // RELAY_CONDEMN_CAUSES; the kProxyStream causes are not), and its stream
    // closes it as it likes (Close). StreamEnd: the client goes without a
    // word (no Close; counted as StreamDrop). A no-op for a condemned
    // client. StreamTransport:
    // the client's transport changes (the figures follow).
    void StreamFeed(CNatClient* pClient, char* data, int length) { Feed(pClient, data, length); }
    void StreamDrop(CNatClient* pClient, int cause);
    void StreamEnd(CNatClient* pClient, int cause);
    void StreamTransport(CNatClient* pClient, int transport);
    IProxyTransport* Transport() { return m_pTransport; }
    RelayStats_t& Stats() { return *m_pStats; }
    // The logged-in, uncondemned client holding uid, or null. Constant time.
    CNatClient* FindClient(int uid);
    // One complete packet of length bytes (12..1048575).
    void HandlePacket(CNatClient* pClient, void* data, int length);
    // Handles the whole packets at the start of data; returns the bytes
    // consumed. An invalid size condemns the client and stops the walk.
    int DispatchPackets(CNatClient* pClient, void* data, int length);

private:
    // The limits as the core keeps them: checked (a value out of range is
    // fatal: the readers bound them) and the burst filled in.
    static ProxyLimits_t Checked(const ProxyLimits_t& limits);
    // Condemns the client for cause (counted), or without counting for
    // RELAY_CONDEMN_CAUSES (booted, or gone).
    void Condemn(CNatClient* pClient, int cause);
    // Drop and condemn.
    void DropClient(CNatClient* pClient, int cause);
    // Holds back (or lets go) the client's input for a RelayPauseCause_t;
    // the transport hears only of the first cause and of the last.
    void Pause(CNatClient* pClient, int cause);
    void Resume(CNatClient* pClient, int cause);
    CNatClientList& PausedList(int cause);
    // The client's tokens, its share's or the shard's credit of the total
    // went below 0: refill for the time passed, and pause it when that is
    // not enough.
    void OverRate(CNatClient* pClient);
    // The receive path's one test of all three: whether any is below 0.
    bool OverDrawn(const CNatClient* pClient) const {
        return (pClient->tokens | pClient->shareTokens | m_TotalCredit) < 0;
    }
    // OverRate's part for the total cap.
    void OverShare(CNatClient* pClient);
    void RefillShare(CNatClient* pClient, DWORD now);
    // A share's bucket: a quarter of a second at the share.
    int64_t ShareBurst() const { return m_Share / 4 + 1; }
    // MaxTotalRate is not the one the shares were worked out for (a new
    // core, or new limits): every client starts again at the whole cap.
    void CapChanged(DWORD now);
    // The shard's credit of the total from the relay's bucket: its debt and
    // a chunk more, as far as the bucket has them.
    void DrawTotal(DWORD now);
    // Tick's part, once an interval: every client's demand measured, the
    // shard's figures published and the new fair share taken.
    void TickShare(DWORD now);
    void Refill(CNatClient* pClient, DWORD now);
    bool OverBudget() const { return m_pStats->bufferedBytes.load(std::memory_order_relaxed) > m_Limits.maxMemory; }
    // Tick's part: rate and memory pauses that may end, destinations whose
    // queue makes no progress.
    void TickFlow(DWORD now);
    // Tick's part: logged-in clients silent for IdleTimeout go.
    void TickIdle(DWORD now);
    // Tick's part: the streams' own time-outs and keep-alives.
    void TickStreams(DWORD now);
    // A client with a stream received bytes.
    void StreamData(CNatClient* pClient, char* data, int length);
    // An authentication packet's check: a ticket (longer than 16 bytes, with
    // secrets) or a deposited key. True with the login's scope, and *pTicket
    // true for a ticket; false when refused (counted and logged).
    bool Authenticate(CNatClient* pClient, const char* packet, int length, int64_t* pScope, bool* pTicket);
    // A failed authentication of cause (RelayLoginRefusal_t): counted, and
    // the connection goes at MaxAuthFailures.
    void AuthFailed(CNatClient* pClient, int cause);
    void Login(CNatClient* pClient, int uid);
    // Brings bufferedBytes in step with pClient's input.
    void CountInput(CNatClient* pClient);
    // A condemned client's input: freed (unless its data is being walked)
    // and no longer counted.
    void DropInput(CNatClient* pClient);
    // The per-address cap at connect: true when pClient may stay.
    bool AdmitAddress(CNatClient* pClient);
    void ReleaseAddress(CNatClient* pClient);
    // After new input: the incomplete-packet clock of the client.
    void TrackIncomplete(CNatClient* pClient, bool consumed);
    // Sends within the queue rule; a destination that breaks it is dropped
    // and condemned instead. A destination left with data waiting is looked
    // at by the tick; over the memory budget, the client being read is
    // paused when its bytes joined a queue that already held data.
    bool SendCapped(CNatClient* pDest, const void* data, int length) {
        return SendCapped(pDest, data, length, reinterpret_cast<uintptr_t>(m_pReceiving));
    }
    bool SendCapped(CNatClient* pDest, const void* data, int length, uintptr_t lane);
    // New bytes of a client (none: walk again what it holds).
    void Feed(CNatClient* pClient, void* data, int length);
    // Where a run of packets for uid goes: a local client, or a login on
    // another shard. False when nobody of the sender's scope holds uid.
    struct Route_t {
        CNatClient* pLocal = nullptr;
        int shard = -1;
        uint32_t gen = 0;
    };
    bool Lookup(CNatClient* pSender, int uid, Route_t* pRoute, bool* pOtherScope);
    // Hands a run to another shard; false when its ring is full (the sender
    // is then paused until the ring has room).
    bool PushRun(CNatClient* pSender, const Route_t& route, int uid, const char* data, int length, int packets);
    // The directory's part of a login and a logout (several shards).
    void Enter(CNatClient* pClient);
    // A login of uid here boots the record holding it on this shard.
    void BootLocal(int uid);
    void Leave(CNatClient* pClient);
    // The client leaves this core for shard moveTo, with the bytes after its login.
    void MoveOut(CNatClient* pClient, const char* leftover, int length);
    // Publishes the rings this shard filled and wakes their consumers.
    void PublishRings();
    // Clients resumed with packets held are walked again.
    void Refeed();
    void Reply(CNatClient* pClient, int uid, int type);
    // The key table's size out to the figures.
    void PublishKeys();
    // An embedding host's deposit: never refused.
    void SetHostKey(const ProxyKey_t& deposit);
    int NextUserID();
    // -1 when a line of this kind is held back for the client now, else the
    // number of lines of the kind it stands for beyond itself.
    int MayLog(CNatClient* pClient, ProxyLogKind_t kind);

    typedef std::unordered_map<int, CNatClient*, std::hash<int>, std::equal_to<int>,
                               CThreadSafeAllocator<std::pair<const int, CNatClient*>>>
        LoggedIn_t;

    IProxyTransport* m_pTransport;                    // not owned
    HMutex m_hLock;                                   // not owned: the relay's mutex
    // Records owned. Hashed: a connect, a receive and a disconnect each cost
    // O(1), so a mass disconnect does not hold the relay's lock for long.
    std::unordered_map<HConnection, CNatClient*> m_Clients;
    std::unique_ptr<CRelayShared> m_pOwnShared;       // when no other was given
    CRelayShared* m_pShared;                          // not owned (or m_pOwnShared): keys, addresses, ids
    int m_Shard = 0;                                  // this core's shard
    uint32_t m_NextGen = 0;                           // the last login generation handed out
    LoggedIn_t m_LoggedIn;                            // uid -> its one logged-in, uncondemned record
    ProxyLimits_t m_Limits;
    RelayStats_t m_OwnStats;                          // the figures when none were given
    RelayStats_t* m_pStats;                           // not owned (or m_OwnStats)
    CNatClientList m_AwaitingLogin;                   // connection order
    CNatClientList m_Incomplete;                      // order their incomplete packets began
    CNatClientList m_RatePaused;                      // paused for their rate
    CNatClientList m_MemoryPaused;                    // paused for the memory budget
    CNatClientList m_TotalPaused;                     // paused for the total cap, in the order they were
    CNatClientList m_Backlogged;                      // destinations with data waiting at the last look
    int64_t m_FullTokens;                             // a fresh client's tokens (the burst, or unlimited)
    // MaxTotalRate: what this shard may still take of the relay's bucket
    // (each received block lowers it), the fair share every client may
    // send at (bytes/s), when the share was last worked out, and scratch
    // for the clients' demands. Without a cap the credit and the shares
    // are unlimited and nothing else runs.
    int64_t m_TotalCredit;
    int64_t m_Share;
    int64_t m_ShareCap;                               // the MaxTotalRate m_Share belongs to
    DWORD m_ShareTick;
    std::vector<int64_t> m_Demands;
    int64_t m_HeldPeak = 0;                           // held bytes' high mark since the heap was last released
    DWORD m_IdleScanTick = 0;                         // when logged-in clients were last looked at for idleness
    struct Condemn_t {
        int shard;
        int uid;
        uint32_t gen;
    };
    std::vector<Condemn_t> m_Condemns;                // replaced logins on other shards, not yet told
    CNatClientList m_ShardPaused;                     // paused for a full ring
    CNatClientList m_Refeeding;                       // resumed with packets held
    CNatClientList m_Streams;                         // clients with a stream, ticked once a second
    DWORD m_StreamScanTick = 0;                       // when they were last ticked
    CNatClient* m_pReceiving = nullptr;               // the client whose ClientData runs
    // Per-packet figures gathered under the mutex, published by Tick.
    uint64_t m_PendingPackets = 0, m_PendingBytes = 0, m_PendingEchoes = 0;
    uint64_t m_PendingDropped[RELAY_DROP_CAUSES] = {};
};

#endif
