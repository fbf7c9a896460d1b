// IRelayControl: what the status server may ask of the relay on a lobby's
// behalf: keys deposited and removed over the network, and the drain that
// lets a relay be replaced without cutting its clients off. Called from the
// status server's thread.
#ifndef NB_LOBBY_SERVER_RELAYCONTROL_H
#define NB_LOBBY_SERVER_RELAYCONTROL_H

#include <cstddef>

#include "lobby/server/proxykeys.h"

class IRelayControl {
public:
    // All of keys, or none and false when the table would pass MaxKeys.
    virtual bool DepositKeys(const ProxyKey_t* keys, size_t count) = 0;
    // True when uid had a key.
    virtual bool RemoveKey(int uid) = 0;
    // Stops taking connections; the clients logged in go on relaying, and
    // the process is asked to stop once they have left or DrainTimeout has
    // passed. Again: nothing more.
    virtual void Drain() = 0;

protected:
    ~IRelayControl() {}
};

#endif
