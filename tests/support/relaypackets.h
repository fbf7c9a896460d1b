// Test support: the relay's packets as a client writes and reads them, for
// tests, fuzz targets and benchmarks. Header-only.
#ifndef NB_TESTS_SUPPORT_RELAYPACKETS_H
#define NB_TESTS_SUPPORT_RELAYPACKETS_H

#include <cstring>
#include <string>

#include "lobby/common/rmi/nat_types.h"

// A packet whose header claims size bytes, addressed to uid, of the given
// type; the body is fill. Never shorter than its header, so a header that
// claims less than 12 bytes is still sent whole.
inline std::string RelayPacket(int size, int uid, int type = PH_TYPE_DATA, char fill = 'x') {
    std::string p(static_cast<size_t>(size > 12 ? size : 12), fill);
    ProxyHeader_t h = {size, uid, type};
    memcpy(&p[0], &h, sizeof h);
    return p;
}

// The relay's 16-byte answer to a login: type PH_TYPE_AUTH or
// PH_TYPE_REGISTER, the id given (0 for a key login).
inline std::string LoginReply(int type, int uid) {
    ProxyAuth_t r = {{16, uid, type}, 0};
    return std::string(reinterpret_cast<const char*>(&r), sizeof r);
}

// The header at the front of a packet's bytes.
inline ProxyHeader_t RelayHeaderOf(const void* packet) {
    ProxyHeader_t h;
    memcpy(&h, packet, sizeof h);
    return h;
}

#endif
