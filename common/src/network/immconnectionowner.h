// What a message-layer connection (CMMConnection) needs of the manager that
// owns it: the timers, the transport's send, error, pause and backlog paths,
// the shared setup cipher and send block, the bounds that apply to every
// connection, and the queues its received messages and ping results go to.
// The connection knows nothing else of its owner.
#ifndef NB_COMMON_NETWORK_IMMCONNECTIONOWNER_H
#define NB_COMMON_NETWORK_IMMCONNECTIONOWNER_H

#include <cstdint>

#include "common/src/network/iconnectionmanager.h"

class CBuffer;
class CIceKey;
class CMessage;
class CTimerManager;

// Every call comes with the owner's lock held (the connection runs only
// under it), on whichever thread acts on the connection: a sender, the
// socket thread handing over data, or the dispatching thread.
class IMMConnectionOwner {
public:
    // Owns every timer of the connection: it creates and destroys them here.
    virtual CTimerManager& Timers() = 0;
    // The cipher of the handshake records, keyed with the fixed setup key;
    // shared by every connection.
    virtual CIceKey& SetupCipher() = 0;
    // The enciphering block, reused by every send of every connection.
    virtual CBuffer& SendBlock() = 0;

    // The transport's paths for this connection's handle.
    virtual void SendData(HConnection hConnection, const void* data, int length) = 0;
    virtual void EndConnection(HConnection hConnection, int reason) = 0;
    virtual void PauseReading(HConnection hConnection, bool paused) = 0;
    virtual SendBacklog_t GetSendBacklog(HConnection hConnection) = 0;
    // The connection's reading was paused (+1) or resumed (-1): the owner
    // counts the paused connections.
    virtual void CountPaused(int delta) = 0;

    // Bounds set on the owner, the same for every connection.
    virtual unsigned int IdleTimeout() const = 0;       // seconds, 0: off
    virtual unsigned int HandshakeTimeout() const = 0;  // seconds
    virtual uint64_t MaxSendQueue() const = 0;          // bytes, 0: no level

    // Queues a received message for delivery; the owner takes it.
    virtual void QueueMessage(HConnection hConnection, CMessage* pMessage) = 0;
    // Deletes this live connection's messages still waiting for delivery.
    virtual void DropUndelivered(HConnection hConnection) = 0;
    // Queues a ping result for delivery.
    virtual void QueuePing(HConnection hConnection, unsigned int msec) = 0;

protected:
    ~IMMConnectionOwner() {}
};

#endif
