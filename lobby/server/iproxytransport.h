// The relay core's view of its transport: what it sends, within which
// bounds of the destination's send queue, whom it drops, whose input it
// holds back, and how a destination's queue is doing. The daemon's relay
// forwards these to its connection manager; test hosts and the fuzz target
// record them.
#ifndef NB_LOBBY_SERVER_IPROXYTRANSPORT_H
#define NB_LOBBY_SERVER_IPROXYTRANSPORT_H

#include <cstdint>
#include <string>

#include "common/src/network/iconnectionmanager.h"

// A destination's send queue as the transport sees it now.
struct ProxyQueueState_t {
    int64_t queued = 0;           // bytes waiting to be sent
    unsigned int stalledMs = 0;   // ms since the socket last took a byte while data waited; 0 when empty
    unsigned int aboveMs = 0;     // ms the queue has stayed above the soft cap of the last send; 0 when not
};

// Called by CProxyCore with the relay's mutex held, on whichever thread is
// handling a connection event; implementations must not call back into
// the core.
class IProxyTransport {
public:
    // Copies length bytes into the connection's send order unless its queue
    // would pass hardCap bytes, or has stayed above softCap for graceMs
    // without falling to it (its reader does not keep up). The bytes then
    // waiting in its queue (this send's included; 0 when everything went
    // out at once), or -1, with nothing queued, in those two cases. lane
    // names the client the bytes came from (0: none): a destination's
    // waiting data is shared fairly among the clients sending to it.
    virtual int64_t Send(HConnection hConnection, const void* data, int length, int softCap, int hardCap,
                         int graceMs, uintptr_t lane) = 0;
    // Send for one message of two pieces (a frame header, then its
    // packet): bounded and queued as one, never split by another lane.
    // This default copies; a transport with a gathering queue does not.
    virtual int64_t SendGathered(HConnection hConnection, const void* head, int headLength, const void* data,
                                 int length, int softCap, int hardCap, int graceMs, uintptr_t lane) {
        std::string joined(static_cast<const char*>(head), static_cast<size_t>(headLength));
        joined.append(static_cast<const char*>(data), static_cast<size_t>(length));
        return Send(hConnection, joined.data(), static_cast<int>(joined.size()), softCap, hardCap, graceMs, lane);
    }
    // Closes the connection at once, without flushing; its disconnect is
    // reported to the core later, never from inside this call.
    virtual void Drop(HConnection hConnection) = 0;
    // Closes the connection once its queue has gone out (our side ends
    // first); a Drop later cuts the wait short. Once per connection. This
    // default drops.
    virtual void Close(HConnection hConnection) { Drop(hConnection); }
    // Stops (true) or resumes (false) reading the connection: its bytes wait
    // in the kernel, and TCP slows the peer. Called only on a change.
    virtual void Pause(HConnection hConnection, bool paused) = 0;
    // The connection's send queue now; asked once per tick for each
    // destination that had data waiting.
    virtual ProxyQueueState_t QueueState(HConnection hConnection) = 0;
    // Several shards: true when the connection can move to another shard
    // now, with its queue, pause state and TLS session. Transports that
    // cannot move connections say false.
    virtual bool CanMove(HConnection) { return false; }
    // Takes the connection out of this transport (after CanMove said true,
    // in the same callback) and hands it, with *pMove, to shard `shard`,
    // whose core then adopts it (CProxyCore::Adopt). No event of it reaches
    // this core any more.
    virtual void Move(HConnection, int, struct RelayMove_t*) {}

protected:
    ~IProxyTransport() {}
};

#endif
