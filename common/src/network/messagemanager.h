// The message layer: typed, checksummed, enciphered messages over the byte
// streams of a connection manager, with a per-connection handshake that
// agrees a protocol version and a session key, keep-alives on idle
// connections and optional round-trip pings. The per-connection protocol and
// its wire records are CMMConnection's (mmconnection.h); this manager keeps
// the connections, the hooks and the queues of what they received, and
// delivers them.
//
// Threads: the connection manager calls ClientData on its socket thread and
// the other listener operations on the thread that pumps its Dispatch(),
// never two at once. Hooked messages and ping results are delivered without
// the manager's lock, on the dispatching thread, so a hook may call
// SendMessage and HookMessage but never RecvMessage.
//
// Locks, outer to inner: the connection manager's dispatch lock ->
// m_hMutex -> the timer manager's lock and the connection manager's
// SendData, ClientError, PauseReceive and GetSendBacklog (its connection
// lock). m_hMutex (binary) guards the connection table and every connection,
// the hooks, the queues, the bounds and every timer; the connections run
// only under it.
#ifndef NB_COMMON_NETWORK_MESSAGEMANAGER_H
#define NB_COMMON_NETWORK_MESSAGEMANAGER_H

#include <cstdint>

#include "common/src/crypto/icekey.h"
#include "common/src/datatypes/assocarray.h"
#include "common/src/datatypes/buffer.h"
#include "common/src/datatypes/vector.h"
#include "common/src/network/iconnectionmanager.h"
#include "common/src/network/immconnectionowner.h"
#include "common/src/network/message.h"
#include "common/src/network/mmconnection.h"
#include "common/src/osutils.h"
#include "common/src/timers.h"

// Default level of a connection's send queue (with its received messages
// still waiting for delivery) above which the connection is not read (its
// peer asks faster than it reads); how long such a queue may go without
// progress is MM_SEND_STALL_MS.
const uint64_t MM_DEFAULT_MAX_SEND_QUEUE = 64u * 1024 * 1024;
// Seconds a handshake may take unless SetHandshakeTimeout says otherwise.
const unsigned int MM_DEFAULT_HANDSHAKE_TIMEOUT = 90;

// Receiver of messages and ping results, on the dispatching thread without
// the manager's lock.
class IMessageManagerCallback {
public:
    // A complete message of a hooked type; lent for the call only.
    virtual void ReceivedMessage(HConnection hConnection, CMessage& message) = 0;
    // A ping reply arrived after msec milliseconds.
    virtual void PingResult(HConnection hConnection, unsigned int msec) = 0;

protected:
    ~IMessageManagerCallback() {}
};

// A received message waiting for delivery; the queue owns pMessage.
struct MMRecvMsgs_t {
    HConnection hConnection;
    CMessage* pMessage;
    // The connection's disconnect has been reported: the handle is dead and
    // may already name a new connection.
    bool bDisconnected;
};

// A ping result waiting for delivery.
struct MMRecvPings_t {
    HConnection hConnection;
    unsigned int msec;
};

// Owns its connections (CMMConnection), the timer manager with every timer,
// the setup cipher, the send block and the undelivered messages; borrows the
// connection manager it listens to and the callbacks it delivers to. Called
// by the connection manager's threads and, for sends, by any thread.
class CMessageManager : public IConnectionManagerExtendedListener, private IMMConnectionOwner {
public:
    // packetSize is rounded down to a multiple of 8 and must then lie in
    // 32..10485760 (fatal otherwise). Registers as extended listener.
    CMessageManager(IConnectionManager* pConnectionManager, bool retryConnect, bool pingEnabled,
                    unsigned int packetSize);
    // Unregisters from the connection manager, which must still be running
    // (delete the message manager before the connection manager's
    // Shutdown); not from inside one of its callbacks.
    virtual ~CMessageManager();
    CMessageManager(const CMessageManager&) = delete;
    CMessageManager& operator=(const CMessageManager&) = delete;

    IConnectionManager* GetConnectionManager() { return m_pConnectionManager; }
    // At most 10485760 bytes (fatal otherwise). Any thread. Dropped when the
    // connection is not (or no longer) known; msg is unchanged on return.
    void SendMessage(HConnection hConnection, CMessage& msg);
    // Waits up to timeout seconds, pumping the connection manager, for a
    // message of type from hConnection. Only from the thread that pumps the
    // connection manager, outside its dispatch. Other messages stay queued.
    bool RecvMessage(HConnection hConnection, CMessage& msg, DWORD type, int timeout);
    // pCallback receives every message of type from now on (replacing an
    // earlier hook); null removes the hook.
    void HookMessage(DWORD type, IMessageManagerCallback* pCallback);
    // During setup only: takes no lock.
    void RegisterPingCallback(IMessageManagerCallback* pCallback);
    // sec > 0 (fatal otherwise); applies to every connection.
    void SetPingInterval(unsigned int sec);

    // Bounds for a server in front of strangers. Any thread; they apply to
    // connections present and future.
    // A connected peer from which nothing (keep-alives and ping replies
    // included) has arrived for sec seconds is dropped with the time-out
    // code. A quiet peer of this layer is not: after half that time it is
    // sent a ping request, which it answers. 0 (the default) turns it off.
    void SetIdleTimeout(unsigned int sec);
    // Seconds a handshake may take (default 90, at least 1): connections
    // still without a session then are dropped with the time-out code.
    void SetHandshakeTimeout(unsigned int sec);
    // When a connection's send queue and the messages it sent that still
    // wait for delivery pass bytes (default 64 MiB; 0: no level), that
    // connection is not read (its peer asks faster than it reads the
    // answers) until they are down to half of it; a queue that makes no
    // progress for 60 s meanwhile ends the connection with the time-out code.
    void SetMaxSendQueue(uint64_t bytes);
    // Connections whose reading is paused now, for any reason.
    int GetPausedCount();

    // During a ReceivedMessage call from Dispatch: the message's connection
    // has been reported disconnected, so its handle must not be used (it may
    // even name a new connection already).
    bool DeliveringFromClosed() const { return m_bDeliveringClosed; }
    // The connection's handshake state (STATUS_SETUP for an unknown one).
    MMStatus_t GetStatus(HConnection hConnection);
    // Received messages waiting for delivery, all connections.
    int GetUndeliveredCount();

    virtual void ClientConnect(HConnection hConnection) override;
    virtual void ClientDisconnect(HConnection hConnection, bool forced, int reason) override;
    virtual void Dispatch() override;
    virtual void ClientData(HConnection hConnection, void* data, int length) override;

private:
    CMMConnection* Find(HConnection hConnection);
    // Takes the first queued message of type from hConnection, or null.
    CMessage* Take(HConnection hConnection, DWORD type);
    // Dispatch, under the lock: resumes connections whose reasons passed and
    // ends those whose full send queue stalled.
    void CheckPaused();

    // IMMConnectionOwner, with m_hMutex held: the connections' way to their
    // timers, the transport, the shared cipher and block, the bounds and the
    // queues.
    CTimerManager& Timers() override;
    CIceKey& SetupCipher() override;
    CBuffer& SendBlock() override;
    void SendData(HConnection hConnection, const void* data, int length) override;
    void EndConnection(HConnection hConnection, int reason) override;
    void PauseReading(HConnection hConnection, bool paused) override;
    SendBacklog_t GetSendBacklog(HConnection hConnection) override;
    void CountPaused(int delta) override;
    unsigned int IdleTimeout() const override;
    unsigned int HandshakeTimeout() const override;
    uint64_t MaxSendQueue() const override;
    void QueueMessage(HConnection hConnection, CMessage* pMessage) override;
    // Frees the queued messages of a live connection (it is being dropped).
    void DropUndelivered(HConnection hConnection) override;
    void QueuePing(HConnection hConnection, unsigned int msec) override;

    IConnectionManager* m_pConnectionManager;                  // not owned
    CAssocArray<HConnection, CMMConnection*> m_Connections;    // owned values; under m_hMutex
    CAssocArray<DWORD, IMessageManagerCallback*> m_MsgCallbacks;  // not owned; under m_hMutex
    CVector<MMRecvMsgs_t> m_RecvMsgs;    // owns the messages; under m_hMutex
    CVector<MMRecvPings_t> m_RecvPings;  // under m_hMutex
    CIceKey m_pSetupEncryption;          // owned; keyed once, used under m_hMutex
    CTimerManager m_TimerManager;        // owned, with every timer; dispatched under m_hMutex
    HMutex m_hMutex;                     // owned; the manager's lock (binary)
    bool m_PingEnabled;                  // set at construction
    unsigned int m_PingInterval;         // under m_hMutex
    CVector<IMessageManagerCallback*> m_PingCallbacks;  // not owned; filled during setup only
    unsigned int m_PacketSize;           // set at construction
    bool m_BlockingRecv;                 // under m_hMutex
    bool m_RetryConnect;                 // set at construction
    CTimer* m_pRecvTimer;                // owned through m_TimerManager; under m_hMutex
    bool m_bDeliveringClosed;            // dispatching thread only
    // The bounds above, under m_hMutex.
    unsigned int m_IdleTimeout = 0;  // seconds, 0: off
    unsigned int m_HandshakeTimeout = MM_DEFAULT_HANDSHAKE_TIMEOUT;
    uint64_t m_MaxSendQueue = MM_DEFAULT_MAX_SEND_QUEUE;
    int m_PausedCount = 0;           // connections with pause reasons; under m_hMutex
    // The enciphering block, reused by every send (owned; under m_hMutex):
    // at most the packet size, or the largest message sent when that is
    // smaller.
    CBuffer m_SendBlock;
};

#endif
