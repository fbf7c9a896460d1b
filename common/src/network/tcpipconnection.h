// One TCP connection of CTCPIPConnectionManager: socket, peer address, state,
// send queue, time-out timer and (for an outgoing connection to a host name)
// its resolver. Upper layers only ever see it as an HConnection.
//
// Every operation runs with the manager's connection lock (m_hMutex) held:
// the manager takes it before calling in, the timer callback runs inside the
// socket thread's pass which holds it, and the two resolver callbacks take it
// themselves. Debug builds check this on every operation. The connection
// never takes the manager's dispatch lock.
#ifndef NB_COMMON_NETWORK_TCPIPCONNECTION_H
#define NB_COMMON_NETWORK_TCPIPCONNECTION_H

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <string>

#include "common/src/datatypes/vector.h"
#include "common/src/network/iconnectionmanager.h"
#include "common/src/network/proxyprotocol.h"
#include "common/src/network/resolve.h"
#include "common/src/network/tls.h"
#include "common/src/osutils.h"
#include "common/src/timers.h"

enum TCPIPConnectionStatus_t : int32_t {
    TCPIP_STATUS_ESTABLISHED = 0,   // created, not yet announced to the listeners
    TCPIP_STATUS_RESOLVE = 1,       // outgoing, waiting for the host name
    TCPIP_STATUS_CONNECTING = 2,    // outgoing, address known; the socket thread connects
    TCPIP_STATUS_CONNECTED = 3,     // socket open, data flows
    TCPIP_STATUS_FLUSHING = 4,      // closed locally with flush: queue draining, then our FIN sent
    TCPIP_STATUS_DISCONNECTED = 5,  // socket closed; awaits its report and destruction
};

// Queue blocks are at least this large (a TLS connection's at least a
// record's worth), so bursts of small writes coalesce.
const int TCPIP_QUEUE_BLOCK = 4096;
// A gathered message's head is at most this long; its data up to
// TCPIP_GATHER_COPY_MAX bytes is joined to it on the stack.
const int TCPIP_GATHER_HEAD_MAX = 64;
const int TCPIP_GATHER_COPY_MAX = 2048;
// Over TLS a gathered message up to this size is joined for its direct send,
// so that its head shares the data's records.
const size_t TCPIP_JOIN_TLS_MAX = 65536 + TCPIP_GATHER_HEAD_MAX;
// From this QueueData call within one tick value on, data is queued, not sent.
const DWORD TCPIP_BATCH_CALLS = 40;
// The largest piece of a file one QueueFile takes.
const int TCPIP_FILE_PIECE_MAX = 1 << 30;
// Time-out phases of the connection's timer, in ms.
const int TCPIP_SEND_STALL_MS = 360000;
const int TCPIP_RESOLVE_MS = 60000;
const int TCPIP_FLUSH_MS = 60000;

// True for strict dotted-quad IPv4 text (at most 15 characters). The
// all-ones broadcast address does not count: it is treated as a host name.
bool TCPIP_IsDottedAddress(const char* address);
// True for an address that needs no lookup: strict dotted-quad IPv4 text
// (as above) or IPv6 text ("::1").
bool TCPIP_IsAddressLiteral(const char* address);
// The longest address text a connection holds (IPv6 text, without the NUL).
const int TCPIP_ADDRESS_TEXT_MAX = 45;

class ITCPIPConnectionOwner;

// Owned by the manager, which creates it with the connection lock held and
// destroys it without that lock (after deleting the resolver taken out with
// DetachResolver). Owns its queue blocks, its socket, its timer (through the
// borrowed timer manager) and its resolver; borrows the lock, the logger
// field and its owner (ITCPIPConnectionOwner), which it tells of changes.
class CTCPIPConnection : public ITimerCallback, public IResolveDNSCallback {
public:
    // connected: an accepted socket (socket given, address the peer's dotted
    // text). Otherwise outgoing: no socket yet, address dotted text or a host
    // name (which Start() then looks up). Outgoing connections try every
    // address of the name in the resolver's order: a connect that fails
    // before it was ever established moves on to the next address, and
    // only the last one's failure is reported.
    CTCPIPConnection(uint64_t id, int socket, int port, const char* address, CTimerManager* timerManager,
                     HMutex hMutex, IConnectionManagerLogger** ppLogger, bool connected);
    // Frees the queue, destroys the timer and a resolver still attached. Does
    // not close the socket. Called without the connection lock.
    virtual ~CTCPIPConnection();
    CTCPIPConnection(const CTCPIPConnection&) = delete;
    CTCPIPConnection& operator=(const CTCPIPConnection&) = delete;

    // Starts the host-name lookup of an outgoing connection to a name (a
    // no-op otherwise). Once, after construction, so that the lookup thread
    // never meets a connection still being built.
    void Start();
    // Tells the connection who to notify of changes, and the owner's tag for
    // its own record of it (given back by GetOwnerTag). Null pOwner detaches:
    // nothing is notified any more.
    void Attach(ITCPIPConnectionOwner* pOwner, void* pOwnerTag);
    void* GetOwnerTag() const { return m_pOwnerTag; }
    // Moving to another manager (see CTCPIPConnectionManager::Release). Under
    // the old manager's connection lock, after its owner detached it:
    // LeaveManager destroys its timer (its interval and whether it ran are
    // kept). Under the new one's: JoinManager takes that manager's timer
    // manager, lock, logger field and an id of its numbering, and starts
    // the timer again as it was. Accepted, connected connections only.
    void LeaveManager();
    void JoinManager(CTimerManager* timerManager, HMutex hMutex, IConnectionManagerLogger** ppLogger, uint64_t id);

    // Sends directly when possible, queues the rest. False (data dropped) in
    // a state that cannot send any more. While the owner holds sends back
    // (the socket thread handing out a receive burst, and this its call),
    // the data only joins the queue; FlushDeferred sends it.
    bool QueueData(const char* data, int length, uintptr_t lane = 0);
    // QueueData unless the queue would pass hardCap bytes, or it has stayed
    // above softCap for graceMs without falling to it (a reader that does
    // not drain): then nothing is queued or counted and false comes back.
    // A non-zero lane names the source of the bytes (whole messages only):
    // while data waits, the queue is shared fairly by bytes among lanes, so
    // a lane that sends little overtakes the backlog of one that sends
    // much; each lane's bytes keep their order, and the block being sent
    // is never overtaken. Lane 0 always joins the end.
    bool QueueDataBounded(const char* data, int length, uint64_t softCap, uint64_t hardCap, DWORD graceMs,
                          uintptr_t lane = 0);
    // The same for one message in two pieces, headLength bytes of head (0
    // allowed) and then the data: bounded, queued and shared among lanes as
    // one, never split by another lane's bytes.
    bool QueueGatheredBounded(const char* head, int headLength, const char* data, int length, uint64_t softCap,
                              uint64_t hardCap, DWORD graceMs, uintptr_t lane);
    // length bytes (1 .. TCPIP_FILE_PIECE_MAX) of the file fileFd from
    // offset on, after everything queued before: sent by the kernel straight
    // from the file (sendfile), directly when the queue is empty. Takes the
    // descriptor over in every case: closed once its bytes have gone or the
    // connection closes, or at once when false comes back (a state that
    // cannot send). A file that turns out shorter ends the connection: its
    // peer was promised the bytes.
    bool QueueFile(int fileFd, int64_t offset, int length);
    // Before a head and the file after it: the socket sends full segments
    // only until the next file block has gone.
    void CorkUntilFileSent();
    // Flushes the queue as far as the socket takes it (socket thread).
    void SendData();
    // Stops (true) or resumes (false) reading the socket while CONNECTED;
    // bytes wait in the kernel meanwhile. Sending, time-outs and closing go
    // on as before.
    void SetRecvPaused(bool paused);
    bool IsRecvPaused() const { return m_bRecvPaused; }
    // Socket thread, after a receive burst: sends what QueueData held back
    // during it, with one gathering send where the socket takes it all.
    void FlushDeferred();
    // The disconnect procedure: records reason (the first one wins) and
    // closes now or, with flush, once the queue has drained and the peer
    // has closed, or when the flush had its 60 s. Closing without a flush
    // aborts the socket (the kernel drops what it still holds for the peer,
    // the peer gets a reset); so does a flush that ends with data still
    // queued. As soon as a flush has drained the queue the sending side is
    // shut: the peer sees the end of stream at once, and what it still
    // sends is read and dropped (DrainFlushing) so that no unread data
    // turns our close into a reset that could cut the response.
    // A flush asked for before an outgoing connect has finished (resolving,
    // connecting, its TCP or TLS handshake under way) waits for it: the
    // connection goes on connecting, within the connect's own time-outs,
    // takes no more data and reads nothing, and nothing is reported yet.
    // Once connected the flush begins as if asked for then; a connect that
    // fails ends it as any failed connect, reported with that reason.
    void Disconnect(int reason, bool flush);
    // A flush waits for the connect (see Disconnect).
    bool IsFlushOnConnect() const { return m_bFlushOnConnect; }
    // Socket thread, CONNECTED with a flush waiting: the socket reported
    // writable, a hang-up or an error, so its connect has ended; the flush
    // begins, or the failed connect is acted upon.
    void FinishConnect();
    // Socket thread, FLUSHING with the sending side shut: reads one block
    // into buffer and drops it; the peer's end of stream or a failure
    // closes the socket.
    void DrainFlushing(char* buffer, int size);
    // Socket thread, state CONNECTING: opens the socket and starts connect,
    // moving on through the addresses while one fails at once.
    void Connect();
    // The addresses an outgoing connection tries, in order, and the index of
    // the one in use (GetIP's).
    const CVector<CString>& GetAddresses() const { return m_addresses; }
    int GetAddressIndex() const { return m_addressIndex; }
    // Moves an unannounced connection to its working state (Dispatch).
    void Announce();
    // Closes the socket if still open, abortively with abort (the manager's
    // shutdown); the connection's state is left as it is.
    void CloseSocket(bool abort);
    // Hands the resolver to the caller, who deletes it outside the lock.
    CResolveDNS* DetachResolver();

    // TLS (tcpipconnection_tls.cpp). The session is made, used and freed
    // only under the connection lock: the handshake and reads on the socket
    // thread, writes on whichever thread sends. Before Start: an accepted
    // connection begins its server handshake now (announced once it is
    // done); an outgoing one begins as a client once its connect is under
    // way, with serverName as SNI and the name its certificate must carry.
    // handshakeMs bounds the handshake.
    void StartTLS(CTLSContext* pContext, const char* serverName, int handshakeMs);
    bool IsTLS() const { return m_pTLSContext != nullptr; }
    // The handshake has yet to finish (always false for a plain connection).
    bool IsHandshaking() const { return m_pTLSContext != nullptr && (m_pTLS == nullptr || !m_pTLS->IsHandshakeDone()); }
    // While handshaking: it waits to write rather than to read.
    bool HandshakeWantsWrite() const { return m_pTLS != nullptr && m_pTLS->WantsWrite(); }
    // Socket thread: the next handshake step, when the socket is ready.
    void ContinueHandshake();
    // Socket thread, CONNECTED: decrypts into buffer what the socket holds,
    // whole records while a record's room is left; the byte count (0:
    // nothing yet). A failure or the peer's end is acted upon by EndRead,
    // after the bytes read before it have been handed out.
    int ReadTLS(char* buffer, int size);
    void EndRead();
    // Why TLS failed; empty when it has not.
    const CString& GetTLSError() const { return m_TLSError; }

    // PROXY header (tcpipconnection_proxy.cpp). Before Start, on a fresh
    // accepted connection: its first bytes must be a header, within
    // timeoutMs; only then does pTLSAfter (null: plain) begin its server
    // handshake, bounded by handshakeMs. Unannounced meanwhile.
    void ExpectProxyHeader(int timeoutMs, CTLSContext* pTLSAfter, int handshakeMs);
    bool IsProxyPending() const { return m_bProxyPending; }
    // Socket thread, header pending, socket readable: reads what belongs to
    // the header (buffer is scratch of at least PROXYPROTO_MAX bytes).
    // DONE: the header's client address is now the connection's (unless it
    // keeps the socket's), its TLS begins and it is ready to be announced.
    // MALFORMED/OVERSIZED (also a peer that closed first): the caller ends
    // it with EndUnannounced; *pQuiet when the peer closed before sending a
    // byte (a plain TCP health check, no refusal). At most PROXYPROTO_MAX
    // bytes are held.
    ProxyProtocolStatus_t ReadProxyHeader(char* buffer, int size, ProxyProtocolHeader_t* pHeader, bool* pQuiet);
    // An accepted connection never announced ends here, aborted and never
    // reported: its owner counts and logs it.
    void EndUnannounced();

    // Timer callback: socket thread, both manager locks held.
    virtual void TimerExpire(CTimer* pTimer) override;
    // Resolver callbacks: resolver thread, no lock held on entry.
    virtual void ResolveComplete(const char* ip) override;
    virtual void ResolveCompleteAll(const CVector<CString>& ips) override;
    virtual void ResolveFailed() override;

    int GetSocket() const { return m_socket; }
    int GetPort() const { return m_port; }
    const char* GetIP() const { return m_ip; }
    uint64_t GetId() const { return m_id; }
    TCPIPConnectionStatus_t GetStatus() const { return m_status; }
    bool IsConnected() const { return m_bConnected; }
    bool IsResolved() const { return m_bResolved; }
    bool IsDisconnectPending() const { return m_bDisconnect; }
    bool IsDisconnectSent() const { return m_bDisconnectSent; }
    // FLUSHING, queue drained, our FIN sent: only the peer's end is awaited.
    bool IsSendShut() const { return m_bSendShut; }
    // The pending report is being delivered now.
    void MarkDisconnectSent();
    int GetClientError() const { return m_clientError; }
    bool HasDataFlowed() const { return m_dataSendRecv; }
    bool HasQueuedData() const { return m_writeQueueData.Count() > 0; }
    // Counted wide; getters hand out the low 32 bits.
    uint64_t GetDataSent() const { return m_DataSent; }
    uint64_t GetDataRecv() const { return m_DataRecv; }
    // Bytes accepted into the queue and not yet handed to the kernel.
    uint64_t GetQueuedBytes() const { return m_QueuedBytes; }
    // The memory the queue holds: the sizes of its blocks.
    uint64_t GetQueueHeld() const { return m_QueueHeld; }
    // While data waits: ms since the socket last took a byte (or since the
    // queue filled from empty); 0 when the queue is empty.
    DWORD GetStalledMs(DWORD now) const { return HasQueuedData() ? now - m_ProgressTick : 0; }
    // ms the queue has stayed above the soft cap of the last bounded send;
    // 0 when it is not above it.
    DWORD GetAboveSoftCapMs(DWORD now) const { return m_bAboveSoftCap ? now - m_AboveSince : 0; }
    // Keeps *pGauge (null: none) in step with the memory this queue holds
    // (GetQueueHeld): blocks allocated are added, blocks freed (sent, or
    // dropped when the socket closes) subtracted; the current amount moves
    // over at the call.
    void SetQueueGauge(std::atomic<int64_t>* pGauge);
    // Received bytes: counted and marked as flowing data (socket thread).
    void NoteReceived(int bytes) {
        m_DataRecv += static_cast<uint64_t>(bytes);
        m_dataSendRecv = true;
    }
    CTimer* GetTimer() const { return m_timer; }

    // Queue layout, for diagnostics and tests.
    int GetQueueBlockCount() const { return m_writeQueueData.Count(); }
    DWORD GetQueueBlockUsed(int i) const { return m_writeQueueSizeUsed[i]; }
    DWORD GetQueueBlockAlloc(int i) const { return m_writeQueueSizeAlloc[i]; }
    uintptr_t GetQueueBlockLane(int i) const { return m_writeQueueLane[i]; }
    DWORD GetWritePtr() const { return m_writePtr; }

    // The handle as the logger's texts print it ("0x%08x").
    unsigned int LogHandle() const { return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(this)); }
    IConnectionManagerLogger* Logger() const { return m_ppLogger ? *m_ppLogger : nullptr; }

private:
    // Tells the owner that state, socket or queue emptiness changed.
    void Changed();
    // Appends headLength bytes of head (none by default) and then the data
    // as one piece.
    void Append(const char* data, DWORD length, uintptr_t lane, const char* head = nullptr, DWORD headLength = 0);
    // Where a lane's block goes: after the lane's last block, among the
    // others by finishing order (a lane's finish grows by its bytes).
    void AppendFair(const char* data, DWORD length, uintptr_t lane, const char* head, DWORD headLength);
    void InsertBlock(int at, const char* data, DWORD length, uintptr_t lane, uint64_t finish, const char* head,
                     DWORD headLength);
    // Ends CorkUntilFileSent's cork.
    void Uncork();
    // A file block at the end of the queue (lane 0).
    void AppendFile(int fileFd, int64_t offset, DWORD length);
    // Frees a block's memory, or closes a file block's descriptor.
    void ReleaseBlock(int i);
    // QueueData's and QueueFile's steps: the state allows queueing (traced
    // when not); the data is held for the flush after a receive burst; the
    // socket may be tried now (the burst rule counts this call); the queue
    // just filled from empty (timer armed, socket watched).
    bool Queueable() const;
    bool Deferred();
    bool MaySendNow();
    void Appended(bool wasEmpty);
    // The first block, a file block with size bytes left, to the kernel.
    // True when all of them went; false when the socket is full or the
    // connection had to be closed.
    bool WriteFile(size_t size, bool* pSentAny);
    // Hands queued blocks to the kernel, several per call, until the queue
    // is empty or the socket is full; failures end in the disconnect
    // procedure. Logs the "Sending"/"Sent" texts.
    void WriteQueue();
    void Consumed(DWORD bytes);
    void EnterDisconnected(bool abort);
    // The socket is gone: queued blocks can never leave, so they go now.
    void FreeQueue();
    // FLUSHING with the queue empty: shuts the sending side (or closes when
    // that fails).
    void ShutSend();
    // Disconnect's first step: a connect to one address that failed before
    // it was established, with addresses left, goes back to CONNECTING
    // with the next one instead (true). The socket thread then connects.
    bool NextAddress(int reason);
    // Closes the socket of the address in use and takes the next one.
    void NextConnectAddress();
    // The socket has a peer: its connect has completed (and no reset has
    // ended it since).
    bool PeerKnown() const;
    // Outgoing and not yet connected, no cause recorded: a flush asked for
    // now has to wait for the connect.
    bool ConnectUnfinished() const;

    // TLS; a write that waits must be offered the same bytes again, which
    // the front of the queue (never overtaken) guarantees.
    void EndTLS();
    // Ends the connection for a TLS failure: an accepted one not yet
    // announced silently (the owner counts it), others with reason.
    void TLSFailed(const CString& why, int reason);
    void HandshakeDone();
    void WriteQueueTLS();
    // Sends now what it can: plain or through the session. The bytes taken
    // (0: none), or -1 on a failure that ends the connection.
    ssize_t SendNow(const char* data, size_t length);
    // head, then data, as one send (SendNow's results).
    ssize_t SendJoinedNow(const char* head, int headLength, const char* data, int length);

    int m_socket;                          // -1 while none is open
    int m_port;
    char m_ip[TCPIP_ADDRESS_TEXT_MAX + 1]; // numeric text (IPv4 or IPv6); empty while resolving
    CVector<CString> m_addresses;          // outgoing: the addresses to try, in order
    int m_addressIndex;                    // the one in use (m_ip)
    uint64_t m_id;                         // never repeats within its manager
    int m_MovedInterval = 0;               // between managers: the timer's interval
    bool m_bMovedEnabled = false;          // and whether it ran
    bool m_dataSendRecv;                   // a byte has been sent or received
    CTimerManager* m_timerManager;         // not owned
    CTimer* m_timer;                       // owned through m_timerManager
    TCPIPConnectionStatus_t m_status;
    bool m_bResolved;
    bool m_bConnected;                     // created for an accepted socket
    bool m_bDisconnect;                    // disconnect pending, not yet reported
    bool m_bDisconnectSent;                // reported; destroyable once DISCONNECTED
    bool m_bSendShut;                      // FLUSHING: queue drained and the sending side shut
    HMutex m_hMutex;                       // the manager's connection lock; not owned
    CResolveDNS* m_pResolver;              // owned; null when none runs
    int m_clientError;                     // -1 until the first cause is recorded
    DWORD m_writePtr;                      // bytes of the first block already sent
    CVector<char*> m_writeQueueData;       // blocks, oldest first; each owned
    CVector<DWORD> m_writeQueueSizeUsed;   // bytes filled per block
    CVector<DWORD> m_writeQueueSizeAlloc;  // capacity per block
    CVector<uintptr_t> m_writeQueueLane;   // the lane of each block; 0 for none
    CVector<uint64_t> m_writeQueueFinish;  // fair-queue order of each block (bytes of virtual time)
    // Per block: the file a file block sends from (-1: a memory block,
    // whose data is its bytes; a file block has no data and no capacity)
    // and the file offset of its first byte.
    struct QueueFile_t {
        int fd;
        int64_t offset;
    };
    CVector<QueueFile_t> m_writeQueueFile;
    IConnectionManagerLogger** m_ppLogger; // the manager's logger field; not owned
    uint64_t m_DataSent;                   // bytes handed to QueueData
    uint64_t m_DataRecv;                   // bytes received
    DWORD m_LastSendTimestamp;             // tick value of the current send burst
    DWORD m_SendCountInTick;               // QueueData calls seen in that tick
    uint64_t m_QueuedBytes;                // unsent bytes in the queue
    uint64_t m_QueueHeld;                  // sum of the queue's block sizes
    int64_t m_TLSCharged = 0;              // what m_pTLS counts in the gauge now (ChargeTLS)
    DWORD m_ProgressTick;                  // the socket last took a byte, or the queue filled from empty
    bool m_bRecvPaused;                    // the owner stopped reading it
    bool m_bReasonRecorded;                // m_clientError holds the first cause
    uint64_t m_SoftCap;                    // queue level watched for draining; 0 when none
    DWORD m_AboveSince;                    // tick the queue last rose above m_SoftCap
    bool m_bAboveSoftCap;                  // the queue is above m_SoftCap
    bool m_bDeferredFromEmpty;             // held-back data went into an empty queue
    bool m_bCorked = false;                // the socket is corked until a file block has gone
    bool m_bFlushOnConnect = false;        // closed with a flush before the connect finished
    CTLSContext* m_pTLSContext = nullptr;  // not owned; null for a plain connection
    CTLSSession* m_pTLS = nullptr;         // owned; while the socket is open
    // Brings m_TLSCharged, and the gauge, to what the session holds now:
    // TLS_HANDSHAKE_BYTES while handshaking, TLS_SESSION_BYTES after, 0
    // without a session. Connection lock held.
    void ChargeTLS();
    CString m_TLSServerName;               // outgoing: SNI and the name checked
    int m_TLSHandshakeMs = TLS_HANDSHAKE_MS;
    CString m_TLSError;                    // why TLS failed
    int m_TLSEnd = 0;                      // a read met the end (1) or a failure (2); acted upon by EndRead
    bool m_bProxyPending = false;          // accepted: its PROXY header has yet to arrive
    std::string m_ProxyBytes;              // the header's bytes so far (fewer than PROXYPROTO_MAX)
    CTLSContext* m_pProxyTLS = nullptr;    // not owned; the handshake that follows the header
    int m_ProxyHandshakeMs = 0;
    int m_ProxyTimeoutMs = 0;
    ITCPIPConnectionOwner* m_pOwner;       // not owned; null outside a manager (or once detached)
    void* m_pOwnerTag;                     // not owned; the owner's record of us, opaque here
    std::atomic<int64_t>* m_pQueueGauge;   // not owned; null when none
};

#endif
