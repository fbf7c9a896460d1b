// The TCP connection manager: one listening socket at most plus up to a fixed
// number of connections, run by one socket thread waiting on a poller
// (CTCPIPPoller: readable, writable, urgent data).
//
// Locks, outer to inner: m_hDispatchMutex -> m_hMutex -> the timer manager's
// lock. All listener callbacks run with m_hDispatchMutex held and m_hMutex
// released: ClientData on the socket thread, ClientConnect/ClientDisconnect
// and the extended Dispatch on the thread calling Dispatch(). From inside a
// callback a listener may call SendData, Disconnect, ClientError,
// GetConnectionId, FindConnection and the getters, never Dispatch,
// AddListener, RemoveListener, Connect or Shutdown. Debug builds assert these
// rules where they apply, and that socket-thread work runs on the thread
// running the socket pass.
#ifndef NB_COMMON_NETWORK_TCPIPCONNECTIONMANAGER_H
#define NB_COMMON_NETWORK_TCPIPCONNECTIONMANAGER_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "common/src/datatypes/ithreadable.h"
#include "common/src/datatypes/vector.h"
#include "common/src/network/addressranges.h"
#include "common/src/network/iconnectionmanager.h"
#include "common/src/network/itcpipconnectionowner.h"
#include "common/src/network/tcpipconnection.h"
#include "common/src/network/tcpippoller.h"
#include "common/src/network/tls.h"
#include "common/src/timers.h"

// Size of the one receive buffer; ClientData blocks are at most this long.
const int TCPIP_RECV_BUFFER = 262144;
// ms an accepted connection has to send its PROXY header (SetProxyProtocol).
const int TCPIP_PROXY_HEADER_MS = 5000;
// Connections taken from the listening socket's backlog in one pass at most.
const int TCPIP_ACCEPTS_PER_PASS = 64;

// Work of an owner that runs several managers side by side (one thread
// each) and passes data between them: called by the thread running socket
// passes. PassEnd: at the end of every pass, with the dispatch lock held and
// the connection lock free, inside the pass's send hold-back (what it sends
// leaves once it returns, one send per connection); a listener's rules for
// callbacks apply. BeforeWait: just before the pass waits, no lock held;
// true when work is already waiting (the wait then does not block).
// AfterWait: once the wait is over, no lock held.
class ITCPIPPassHook {
public:
    virtual void PassEnd() = 0;
    virtual bool BeforeWait() = 0;
    virtual void AfterWait() = 0;

protected:
    ~ITCPIPPassHook() {}
};

// Re-installs itself for SIGPIPE: a write to a closed socket never ends the
// process.
void SignalHandler(int signo);
// printf-style into a CString of any length (the checked formatter: output
// that cannot be produced in full is fatal).
CString LogVExpand(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The same with a va_list, for IConnectionManagerLogger implementations.
CString LogVExpandList(const char* format, va_list args);

// Owns its connections and its record of each, its timer manager (and
// through it every connection's timer), the listening socket and the poller;
// borrows listeners and the logger. Runs its own socket thread between Init
// and Shutdown; the owner pumps Dispatch() from one other thread. A pass of
// the socket thread costs the connections that changed or are ready, never
// the idle ones.
class CTCPIPConnectionManager : public IConnectionManager, public IThreadable, private ITCPIPConnectionOwner {
public:
    // maxConnections > 1 (fatal otherwise). Not running until Init.
    explicit CTCPIPConnectionManager(int maxConnections);
    // Another maximum (> 1), before Init only (fatal otherwise): each
    // manager counts its own connections against its own maximum.
    void SetMaxConnections(int maxConnections);
    int GetMaxConnections() const { return m_maxConnections; }
    // At most this many accepted connections from one peer IPv4 address (or
    // IPv6 /64 network, one subscriber's) at once (0: no limit, the default). Without it one address can fill the
    // whole table with peers that connect and never speak, locking everybody
    // else out, so a server on the open internet should set it. A peer
    // beyond it sees its connection accepted and closed at once; it is never
    // announced and takes no place in the table. Connections made by
    // Connect() do not count. A connection counts from its accept until its
    // object is destroyed, shortly after its ClientDisconnect, so a peer
    // reconnecting in the same instant may still be turned away. Accepted
    // connections are counted whatever the cap, so a cap set while running
    // applies to those already there. Any thread; typically before Host.
    void SetMaxConnectionsPerAddress(int connections);
    int GetMaxConnectionsPerAddress() const { return m_MaxPerAddress.load(std::memory_order_relaxed); }
    // Before Init: the listening sockets set SO_REUSEPORT, so that managers
    // of one process may host the same port and share its connections (the
    // first one given port 0 learns the port; the others then host that).
    void SetReusePort(bool reusePort);
    // Before Init: accepted connections also count in *pCount (borrowed,
    // shared by several managers) and are turned away, like those beyond
    // this manager's maximum, while it has reached max.
    void SetSharedLimit(std::atomic<int>* pCount, int max);
    // Before Init: the pass hook (borrowed; null: none).
    void SetPassHook(ITCPIPPassHook* pHook);
    // Ends the socket thread's wait now (or its next one). Any thread, any
    // lock held or none; takes none.
    void WakePass();
    // Moving connections between managers (the threads of one server): a
    // connection released by one and adopted by another keeps its socket,
    // send queue, receive pause and TLS session, and its peer sees nothing.
    // CanRelease: true for an accepted connection that is connected, past
    // its TLS handshake and not closing; connection lock only. Release: from
    // inside the connection's ClientData on the socket thread, after
    // CanRelease said true; no event of it reaches this manager's listeners
    // any more, and at the end of the pass (before the pass hook's PassEnd)
    // the manager lets go of it: from then on it belongs to the caller, and
    // the returned object is what AdoptReleased takes. AdoptReleased: another
    // manager takes it in, announced already (no ClientConnect), with an id
    // of its own numbering; from its pass hook or the thread pumping its
    // Dispatch. DestroyReleased: a released connection nobody adopted is
    // aborted and freed (the server stops).
    bool CanRelease(HConnection hConnection);
    CTCPIPConnection* Release(HConnection hConnection);
    void AdoptReleased(CTCPIPConnection* pConnection);
    static void DestroyReleased(CTCPIPConnection* pConnection);
    // Shutdown must have been called (fatal otherwise).
    virtual ~CTCPIPConnectionManager();

    virtual void Dispatch() override;
    virtual void AddListener(IConnectionManagerListener* pListener, bool extended) override;
    virtual void RemoveListener(IConnectionManagerListener* pListener) override;
    virtual void SendData(HConnection hConnection, const void* data, int length) override;
    // A connection's id as text: ids never repeat within a run. Those below
    // 2^32 read as the "%d" of their 32 bits (so from 2^31 on negative), as
    // they always have; larger ones as their unsigned decimal. FindConnection
    // takes exactly that text (anything else names none); one hash lookup.
    virtual CString GetConnectionId(HConnection hConnection) override;
    virtual HConnection FindConnection(CString id) override;
    virtual void ClientError(HConnection hConnection, int reason) override;

    // No lock: set it after Init (which clears it) and before traffic
    // starts. Applies to existing connections too.
    virtual void SetLogger(IConnectionManagerLogger* pLogger);
    // The socket thread's loop, one pass after another until signal is set.
    virtual void ThreadEntry(CSignal& signal) override;

    // Creates the locks and the dispatch timer and starts the socket thread.
    // Always true; a second call while running is fatal.
    bool Init();
    // Opens the listening socket on port (0..65534; 0 lets the system
    // choose), on the local address given as an IPv4 or IPv6 literal, or on
    // all addresses of both families when address is "" or "::" (IPv4 alone
    // on a host without IPv6; "0.0.0.0" asks for IPv4 alone). The port in
    // use, or 0 on failure (an address that is not a literal, or not one of
    // this machine's, is a failure like a port in use).
    int Host(int port, const CString& address = "");
    // Closes the listening socket at the socket thread's next pass, which
    // it wakes: from then on connecting gets a refusal, and connections not
    // yet accepted are reset by the system. Open connections are untouched.
    // Connection lock only: any thread, also from inside a callback.
    // Hosting again is not supported.
    void StopHosting();
    // Opens a second listening socket, whose peers speak TLS with
    // pContext (a server's; borrowed, it must outlive the manager). Same
    // port and address rules as Host, and the same limits count both
    // sockets' connections. Such a connection is announced only once its
    // handshake has finished, within the handshake time-out; from then on
    // its owner sees plain bytes exactly as on any other. A handshake that
    // fails or times out ends that connection alone, unannounced: counted
    // (GetTLSFailures) and logged, one line per burst. The port in use, or 0.
    int HostTLS(int port, CTLSContext* pContext, const CString& address = "");
    // Connect, then TLS as a client with pContext (a client's; borrowed,
    // it must outlive the connection): serverName is sent as SNI and the
    // peer's certificate is checked against it (null or empty: no name
    // check). Data sent meanwhile waits for the handshake. A failed
    // handshake ends the connection as a failed connect (0x10000002, or the
    // time-out 0x10000000); GetTLSError then says why.
    HConnection ConnectTLS(const char* address, int port, bool callbackNow, CTLSContext* pContext,
                           const char* serverName);
    // Why the connection's TLS failed, in words a person can act on; empty
    // when it has not (or the connection is plain). Valid until its
    // ClientDisconnect has returned (also from inside it).
    CString GetTLSError(HConnection hConnection);
    bool IsTLS(HConnection hConnection);
    // Handshakes of accepted connections that failed or timed out.
    uint64_t GetTLSFailures() const { return m_TLSFailures.load(std::memory_order_relaxed); }
    // ms a handshake may take (default TLS_HANDSHAKE_MS), for connections
    // made from now on. Any thread.
    void SetTLSHandshakeTimeout(int ms) { m_TLSHandshakeMs.store(ms, std::memory_order_relaxed); }
    // An outgoing connection to dotted IPv4 text or a host name; the handle
    // comes back at once. callbackNow announces it (ClientConnect) before
    // returning, on the caller's thread. At the connection limit the handle
    // is still returned and fails at once (ClientDisconnect 0x10000002).
    HConnection Connect(const char* address, int port, bool callbackNow);
    // Local close, reported as reason -1; with flush the queue is sent
    // first (the socket closes 60 s later). A connection of Connect whose
    // connect has not finished connects first, then flushes; it is reported
    // once the connect's outcome is known, as a failed connect when it
    // fails. Data sent after a flush is dropped. Flushing twice is fatal.
    // Without flush (as with ClientError) the socket is aborted: the peer
    // gets a reset and the kernel keeps nothing of the unsent data.
    void Disconnect(HConnection hConnection, bool flush);
    // Stops the socket thread, aborts every connection's socket and closes
    // everything without callbacks. Never from inside a callback.
    void Shutdown();
    // Waits up to waitMs (0: not at all) until there is something to
    // dispatch (a connection to announce or report, or received data handed
    // to the extended listeners since the last call), returning as soon as
    // there is; then Dispatch(). True when the wait ended on an event. The
    // owner's loop for a socket thread that runs on its own: no spinning,
    // and no fixed delay added to an event. From the thread that pumps
    // Dispatch(), never from inside a callback.
    bool DispatchWait(int waitMs);

    // Runs the socket loop on the calling thread (stopping the socket thread
    // for good) until signal is set or timeOutMs (if not 0) has passed; then
    // clears signal.
    void Dispatch(CSignal& signal, int timeOutMs);

    // The peer's address text (dotted IPv4, or IPv6; an IPv4 peer of a
    // dual-stack listener as IPv4) and port (outgoing: the target's).
    CString GetRemoteIP(HConnection hConnection);
    int GetRemotePort(HConnection hConnection);
    // Bytes handed to SendData and bytes received: the low 32 bits of
    // counters that never overflow. Under the connection lock; any thread.
    int GetDataSent(HConnection hConnection);
    int GetDataRecv(HConnection hConnection);
    // SendData unless the connection's send queue would pass hardCap bytes,
    // or has stayed above softCap for graceMs without falling to it (its
    // reader does not keep up); then nothing is queued and -1 comes back.
    // Otherwise the bytes waiting in the queue afterwards (0: all went to
    // the kernel at once). A non-zero lane names the source of the bytes
    // (whole messages only): waiting data is shared fairly among lanes, so
    // a quiet source overtakes a flooding one's backlog (each keeps its own
    // order). One round trip of the connection lock; any thread.
    int64_t SendDataBounded(HConnection hConnection, const void* data, int length, int softCap, int hardCap,
                            int graceMs, uintptr_t lane = 0);
    // The same for one message of two pieces: headLength bytes of head (at
    // most TCPIP_GATHER_HEAD_MAX; a frame header, say), then the data. The
    // pieces are bounded, queued and interleaved with other lanes as one
    // message, and the data is not copied on its way to the queue.
    int64_t SendDataBounded(HConnection hConnection, const void* head, int headLength, const void* data, int length,
                            int softCap, int hardCap, int graceMs, uintptr_t lane);
    // headLength bytes of head (0: none), then length bytes of the file
    // fileFd from offset on, sent by the kernel straight from the file
    // (directly when nothing waits before them); one round trip of the
    // connection lock, so nothing comes between the two. Takes the
    // descriptor over in every case (closed once sent, or with the
    // connection). False when nothing could be queued (the connection
    // cannot send any more); a file that proves shorter than length while
    // it is sent ends the connection. Any thread.
    bool SendFile(HConnection hConnection, const void* head, int headLength, int fileFd, int64_t offset,
                  int64_t length);
    // Accepted connections from now on: the kernel holds at most about
    // bytes of their unsent data (0: as much as it likes), so that what
    // waits stays in our queue, where lanes can still overtake it. Before
    // Host, from the owner's thread.
    void SetUnsentLimit(int bytes);
    // Stops (true) or resumes (false) receiving on one connection: while
    // paused its socket is not read, so its bytes wait in the kernel and
    // TCP's window slows the sender; nothing is lost. A paused connection
    // still sends, times out, closes and reports its disconnect as before (a
    // reset or socket error while paused ends it as a failed receive would).
    // Pausing twice is pausing once. Takes the connection lock only: any
    // thread, also from inside a listener callback (ClientData included:
    // the block being handed out is the last one until the resume).
    virtual void PauseReceive(HConnection hConnection, bool paused) override;
    // What the connection's send queue looks like now (any thread, connection
    // lock only): bytes waiting, ms since the socket last took a byte while
    // data waited (0 with an empty queue), ms it has stayed above the soft
    // cap of the last SendDataBounded (0 when not above it).
    struct SendState_t {
        uint64_t queued;
        unsigned int stalledMs;
        unsigned int aboveSoftCapMs;
    };
    SendState_t GetSendState(HConnection hConnection);
    virtual SendBacklog_t GetSendBacklog(HConnection hConnection) override;
    // Bytes accepted by SendData for this connection that have not been
    // handed to the kernel yet (its send queue), saturated at INT_MAX. Takes
    // the connection lock only, so any thread may call it, also from inside
    // a listener callback; the manager must be running.
    int GetQueuedBytes(HConnection hConnection);
    // Keeps *pGauge (null: none) in step with the memory the send queues of
    // all connections hold (the sizes of their blocks), existing ones
    // included: blocks allocated are added, blocks freed (sent, or dropped
    // with a closed socket) subtracted. One relaxed atomic add per block.
    // Running manager; takes the connection lock.
    void SetQueueGauge(std::atomic<int64_t>* pGauge);
    // An event of the owner's (not owned; null: none) signalled whenever a
    // connection is listed for Dispatch() to announce or report: an owner
    // pumping several managers from one thread waits on it, so a new
    // connection is announced (and then read) at once rather than at the
    // next turn of its loop. Received data does not signal it. Any thread;
    // the event must outlive the manager's running or a later call.
    void SetReportEvent(HEvent hEvent) { m_hReportEvent.store(hEvent, std::memory_order_release); }

    // The number of live connection objects (finished ones awaiting
    // destruction included), as counted against the limit.
    int GetConnectionCount();
    // Before Host/HostTLS, from the owner's thread: the listening sockets
    // sit behind TCP load balancers speaking the PROXY protocol. A
    // connection from an address outside from is closed at its accept; one
    // from inside must send a PROXY header (version 1 or 2) within
    // timeoutMs, before its TLS handshake on the TLS socket. Until then it
    // is unannounced, takes its place against the connection limits and
    // holds at most PROXYPROTO_MAX bytes; a malformed, oversized or late
    // header ends it unannounced. Such refusals are counted by cause
    // (GetProxyRefused) and logged one line per burst. From the header on,
    // its client's address and port are the connection's (GetRemoteIP,
    // GetRemotePort, the cap per address, which is checked then); a LOCAL
    // or UNKNOWN header keeps the balancer's.
    void SetProxyProtocol(const CAddressRanges& from, int timeoutMs = TCPIP_PROXY_HEADER_MS);
    bool IsProxyProtocol() const { return m_bProxy; }
    // Connections refused for cause (a ProxyRefusal_t) so far. Any thread.
    uint64_t GetProxyRefused(int cause) const;
    // Test seam: the id the next connection gets (ids past 2^32).
    void TestSetNextId(uint64_t id);

private:
    // The manager's bookkeeping of one connection, under the connection
    // lock; the connection carries a pointer to it as its owner tag and is
    // destroyed together with it. The socket thread looks only at records
    // on the change list or reported ready; Dispatch() only at those on the
    // report list.
    struct Record_t {
        CTCPIPConnection* pConnection;  // owned through m_Records
        uint64_t seq;                   // creation order within the manager
        unsigned int watched;           // poller events registered for its socket; 0 when none
        bool bChangeListed;             // on m_Changed
        bool bReportListed;             // on m_Reports
        bool bFlushListed;              // on m_Flush
        bool bLinked;                   // false once taken out for destruction
        bool bPerAddress;               // accepted: counted in m_PerAddress under address
        bool bShared;                   // accepted: counted in *m_pSharedCount
        bool bReleasing = false;        // Release: leaves at the end of the pass
        std::string address;            // the accepted peer's address group (TCPIP_AddressGroup)
    };
    // The listening sockets: [LISTEN_PLAIN] (Host) and [LISTEN_TLS]
    // (HostTLS). Opened under both locks; watched, accepted on and closed
    // by the thread running passes.
    enum { LISTEN_PLAIN = 0, LISTEN_TLS = 1, LISTEN_KINDS = 2 };
    struct Listener_t {
        int socket = -1;                // -1 when not open
        CTLSContext* pTLS = nullptr;    // not owned; null for the plain one
        bool watched = false;           // registered with the poller
    };
    // A ready connection of one pass and the poller events it reported.
    struct Ready_t {
        Record_t* pRecord;
        unsigned int events;
    };

    // ITCPIPConnectionOwner, connection lock held, any thread: queue the
    // connection for the socket thread's next look (and wake it if it
    // waits), and for Dispatch() when it has something to announce; drop a
    // socket's registration before the descriptor is closed.
    virtual void ConnectionChanged(CTCPIPConnection* pConnection) override;
    virtual void SocketClosing(CTCPIPConnection* pConnection, int socket) override;
    virtual bool DeferSend(CTCPIPConnection* pConnection) override;
    virtual void HandshakeFailed(CTCPIPConnection* pConnection, const CString& why) override;
    virtual void ProxyRefused(CTCPIPConnection* pConnection, int cause, const CString& why) override;
    // Socket thread, both locks held: the pending header's bytes have come;
    // a complete header lets the connection on (counted against its
    // client's address from now on), a bad one ends it.
    void ReadProxy(Record_t* pRecord);
    // Socket thread, both locks held, after a received block has been
    // handed out: sends what it held back, once per connection.
    void FlushDeferred();
    static Record_t* RecordOf(CTCPIPConnection* pConnection);
    // Takes the connection into the manager; an accepted one (perAddress)
    // is counted against its peer's address.
    void Adopt(CTCPIPConnection* pConnection, bool perAddress = false, const std::string& address = std::string(),
               bool shared = false);
    // Both locks held: the record no longer counts against its address.
    void Uncount(Record_t* pRecord);
    void SettleChanged(CVector<Record_t*>& doomed);
    // Both locks held, socket thread: the connections released in this pass leave.
    void CompleteReleases();
    void Watch(Record_t* pRecord);
    void WatchListener(int kind, bool watch);
    void CloseListeners();
    int Listen(int kind, int port, const CString& address, CTLSContext* pTLS);
    void HandleReady(Record_t* pRecord, unsigned int events);
    void Receive(CTCPIPConnection* pConnection, int s);
    void LockDispatch();
    void UnlockDispatch();
    // The dispatch lock for one scope.
    class CDispatchLock {
    public:
        explicit CDispatchLock(CTCPIPConnectionManager* pManager) : m_pManager(pManager) { m_pManager->LockDispatch(); }
        ~CDispatchLock() { m_pManager->UnlockDispatch(); }
        CDispatchLock(const CDispatchLock&) = delete;
        CDispatchLock& operator=(const CDispatchLock&) = delete;

    private:
        CTCPIPConnectionManager* m_pManager;  // not owned
    };
    void CheckRunning() const;
    HConnection OpenConnection(const char* address, int port, bool callbackNow, CTLSContext* pTLS,
                               const char* serverName);
    // Debug builds: the lock rules of listener callbacks, and that the
    // caller is the thread running socket passes.
    void CheckCallbackLocks() const;
    void CheckPassThread() const;
    void BecomePassThread();
    CTCPIPConnection* Conn(HConnection hConnection) const;
    // Both locks held: the record joins (leaves) the table and the id index.
    void Link(Record_t* pRecord);
    void Unlink(Record_t* pRecord);
    void AnnounceLocked(CTCPIPConnection* pConnection);
    void RunPass();
    // True when the listening socket may have more connections waiting.
    bool AcceptOne(const Listener_t& listener);
    // Accepted sockets turned away at the connection limit or the cap per
    // address: the first of a burst is logged, the rest counted and named by
    // the next line at least a second later ("(N more)"), which names the
    // last address refused. Socket thread.
    // Failed handshakes of accepted connections are logged the same way.
    // PROXY header refusals too.
    enum Refusal_t { REFUSED_LIMIT = 0, REFUSED_PER_ADDRESS, REFUSED_HANDSHAKE, REFUSED_PROXY, REFUSED_KINDS };
    void Refuse(Refusal_t kind, const std::string& address = std::string(), const std::string& why = std::string());
    void LogRefusal(Refusal_t kind, int more);
    void FlushRefusals();
    // Something for Dispatch(): ends a DispatchWait. Any thread, any lock.
    void NoteEvent();
    static void DestroyOutsideLocks(CVector<Record_t*>& doomed);

    HMutex m_hDispatchMutex;            // owned; the dispatch lock
    HMutex m_hMutex;                    // owned; the connection lock, shared with every connection
    Listener_t m_Listeners[LISTEN_KINDS];  // see Listener_t
    bool m_bStopHosting = false;        // under m_hMutex: close them at the next pass
    std::atomic<bool> m_bRunning;       // between Init and Shutdown
    int m_maxConnections;
    // Id of the next connection: 64 bits never wrap within a run, so an id
    // names one connection only, ever. Under m_hDispatchMutex.
    uint64_t m_NextId;
    CTimer* m_DispatchTimer;            // owned through m_TimerManager; bounds Dispatch(signal, ms)
    CTimerManager m_TimerManager;       // dispatched by the socket thread
    char m_recvBuffer[TCPIP_RECV_BUFFER];       // socket thread only
    // Every live connection (finished ones awaiting destruction included),
    // by handle and by id: adding, removing, the handle check and
    // FindConnection cost O(1) whatever the table's size. Walks that need
    // creation order sort by the records' seq. Changed under both locks, so
    // either one suffices to read them.
    std::unordered_map<const CTCPIPConnection*, Record_t*> m_Records;  // owned (records and connections)
    std::unordered_map<uint64_t, Record_t*> m_ById;                    // not owned; the same records
    CVector<IConnectionManagerListener*> m_callbacks;                 // not owned
    CVector<IConnectionManagerExtendedListener*> m_callbacksExtended; // not owned
    IConnectionManagerLogger* m_pLogger;        // not owned; connections point at this field
    DWORD m_AcceptPausedAt;             // tick of the last failed accept
    bool m_bAcceptPaused;               // the listening socket rests after a failed accept
    bool m_bAcceptFailing;              // a burst of failed accepts has been logged
    std::atomic<int> m_UnsentLimit{0};  // for accepted sockets; 0: the kernel's default
    std::atomic<int> m_MaxPerAddress{0};  // accepted connections per peer address; 0: no limit
    bool m_bReusePort = false;          // set before Init
    std::atomic<int>* m_pSharedCount = nullptr;  // not owned; set before Init
    int m_SharedMax = 0;
    ITCPIPPassHook* m_pPassHook = nullptr;  // not owned; set before Init
    // Live accepted connections per peer address group (an IPv4 address,
    // an IPv6 /64); a group leaves with its last one. Changed under both
    // locks, like m_Records.
    std::unordered_map<std::string, int> m_PerAddress;
    struct RefusalLog_t {
        DWORD lastTick = 0;             // when a line was last written
        int held = 0;                   // refusals since then, not yet named by a line
        bool bWritten = false;
        std::string address;            // group of the last refusal (per address, handshake)
        std::string why;                // the last handshake's failure
    };
    RefusalLog_t m_Refusals[REFUSED_KINDS];  // socket thread only
    const CTCPIPConnectionManager* m_pOuterDispatchHolder;  // guarded by m_hDispatchMutex itself
    // Open between Init and Shutdown. Waited on by the socket thread;
    // SocketClosing unwatches from any thread, Wake is called under m_hMutex.
    CTCPIPPoller m_Poller;
    std::vector<Ready_t> m_Ready;       // socket thread only
    std::atomic<int64_t>* m_pQueueGauge = nullptr;  // not owned; under m_hMutex
    std::atomic<uint64_t> m_TLSFailures{0};      // failed handshakes of accepted connections
    std::atomic<int> m_TLSHandshakeMs{TLS_HANDSHAKE_MS};
    // SetProxyProtocol's, set before Host; then read by the socket thread.
    bool m_bProxy = false;
    CAddressRanges m_ProxyFrom;
    int m_ProxyTimeoutMs = TCPIP_PROXY_HEADER_MS;
    std::atomic<uint64_t> m_ProxyRefused[PROXY_REFUSED_KINDS] = {};
    // Under m_hMutex:
    CVector<Record_t*> m_Changed;       // not owned; for the socket thread's next pass
    CVector<Record_t*> m_Reports;       // not owned; unannounced or with a pending disconnect
    uint64_t m_NextSeq;                 // creation order of connections
    bool m_bDeferSends;                 // the socket thread is handing out received data
    bool m_bPassEvent = false;          // socket thread: this pass handed data to extended listeners
    const void* m_pDeferThread;         // the thread doing so
    std::vector<Record_t*> m_Flush;     // not owned; connections holding back data for the flush
    std::vector<Record_t*> m_Releasing; // not owned; released in this pass
    // Wake-ups of DispatchWait (auto-reset: one wait consumes all signals
    // before it). Its lock is taken inside every other lock.
    HEvent m_hEvent;                    // owned
    std::atomic<HEvent> m_hReportEvent{nullptr};  // not owned; SetReportEvent's
    // The thread running socket passes: the socket thread, or the caller of
    // Dispatch(signal, ms) or Shutdown once that thread is gone. Checked in
    // debug builds only; present in every build so that the layout does not
    // depend on NDEBUG (users may build either way).
    [[maybe_unused]] const void* m_pPassThread = nullptr;
};

#endif
