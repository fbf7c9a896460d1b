// A client whose bytes are not the relay's stream as they arrive: one the
// transport has not told apart yet, or a WebSocket client whose frames
// carry the relay's packets. The core hands such a client's bytes, and the
// bytes it sends to it, through its stream; a relay client has none and
// costs one pointer test per block.
//
// Owned by the client's record (CNatClient::pStream): it moves with the
// record to another shard and goes with it. Every call is made with the
// relay's mutex held (the core's lock), on the thread handling the
// connection's event or tick; a stream calls back only into the core's
// "stream" entry points, never into a lock-taking one.
#ifndef NB_LOBBY_SERVER_IPROXYSTREAM_H
#define NB_LOBBY_SERVER_IPROXYSTREAM_H

#include <cstdint>

#include "common/src/osutils.h"
#include "lobby/server/relaystats.h"

class CProxyCore;
class CNatClient;
class IProxyTransport;

// Causes a stream's connection ends for besides RelayCondemnCause_t; none is
// counted as a condemnation. Going away: the relay stops (a drain's end).
// Leaving: the stream said what it had to (a refusal, the answer to the
// peer's close) and only flushes.
const int kProxyStreamGoingAway = RELAY_CONDEMN_CAUSES + 1;
const int kProxyStreamLeaving = RELAY_CONDEMN_CAUSES + 2;

class IProxyStream {
public:
    virtual ~IProxyStream() {}
    // Received bytes (rewritable in place): what they carry of the relay's
    // stream goes to pCore->StreamFeed. False: the client turned out to
    // speak the relay's stream itself; *pHeld bytes at held (at most 4)
    // came before data, and the core walks both as a relay client's. The
    // stream is then deleted.
    virtual bool Data(CProxyCore* pCore, CNatClient* pClient, char* data, int length, char* held,
                      int* pHeld) = 0;
    // One or more whole packets to the client, bounded as
    // IProxyTransport::Send, and its result.
    virtual int64_t Send(CProxyCore* pCore, CNatClient* pClient, const void* data, int length, int softCap,
                         int hardCap, int graceMs, uintptr_t lane) = 0;
    // The core ends the connection for cause (a RelayCondemnCause_t;
    // RELAY_CONDEMN_CAUSES: replaced by another login; or one of the
    // kProxyStream causes). True when the stream closes it itself (it tells
    // the peer why and flushes, within a bounded wait); false: the core
    // drops it.
    virtual bool Close(CProxyCore* pCore, CNatClient* pClient, int cause) = 0;
    // About once a second, also after the client was condemned, until its
    // disconnect: the stream's own time-outs and keep-alive.
    virtual void Tick(CProxyCore* pCore, CNatClient* pClient, DWORD now) = 0;
    // The record has been adopted by shard's core (logged in there, its
    // reply sent and its carried bytes walked): what the stream kept for
    // this moment (bytes decoded after the login, a pong, a close) goes on.
    virtual void Adopted(CProxyCore* pCore, CNatClient* pClient) = 0;
    // The connection is gone; the record and this stream go next.
    virtual void Gone(CNatClient* pClient) = 0;
};

#endif
