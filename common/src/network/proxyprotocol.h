// The PROXY protocol header a TCP load balancer puts before its client's
// bytes, so that the server learns the client's address: version 1 (one
// text line) and version 2 (binary). Sans I/O: the caller hands in what it
// has received so far and is told whether the header is complete, needs
// more bytes or can never be one. No state, no allocation; any thread.
#ifndef NB_COMMON_NETWORK_PROXYPROTO_H
#define NB_COMMON_NETWORK_PROXYPROTO_H

#include <cstddef>
#include <cstdint>

// Version 1: "PROXY TCP4|TCP6|UNKNOWN ...\r\n", at most this long with
// its CR LF.
const int PROXYPROTO_V1_MAX = 107;
// Version 2: a 16-byte start (12-byte signature, version/command,
// family/protocol, big-endian length of the rest), then addresses and
// TLVs. A rest longer than this is refused, so a header never holds more
// than PROXYPROTO_MAX bytes.
const int PROXYPROTO_V2_START = 16;
const int PROXYPROTO_V2_REST_MAX = 4096;
const int PROXYPROTO_MAX = PROXYPROTO_V2_START + PROXYPROTO_V2_REST_MAX;

// The version 2 start as it lies on the wire.
struct ProxyProtocolV2_t {
    uint8_t signature[12];  // 0..11: "\r\n\r\n\0\r\nQUIT\n"
    uint8_t versionCommand; // 12: high nibble 2; low nibble 0 LOCAL, 1 PROXY
    uint8_t family;         // 13: high nibble 0 unspecified, 1 IPv4, 2 IPv6, 3 unix; low nibble 1 stream, 2 datagram
    uint8_t length[2];      // 14..15: bytes after this start, big-endian
};
static_assert(sizeof(ProxyProtocolV2_t) == PROXYPROTO_V2_START, "the version 2 start is 16 bytes");
extern const uint8_t PROXYPROTO_V2_SIGNATURE[12];

enum ProxyProtocolStatus_t {
    PROXYPROTO_MORE = 0,    // a header so far: feed more bytes (with those given again)
    PROXYPROTO_DONE,        // complete: see ProxyProtocolHeader_t
    PROXYPROTO_MALFORMED,   // can never become a header (why says where)
    PROXYPROTO_OVERSIZED,   // longer than a header may be
};

// What a complete header said. keepAddress: a LOCAL (version 2) or UNKNOWN
// (version 1) header, or one without addresses: the socket's peer address
// stands (a balancer's own health check). Otherwise ip is the client's
// address as numeric text (an IPv4-mapped IPv6 address as IPv4) and port
// its port.
struct ProxyProtocolHeader_t {
    int length = 0;           // bytes the header took (DONE)
    int version = 0;          // 1 or 2 (DONE)
    bool keepAddress = false;
    char ip[46] = {0};
    int port = 0;
    const char* why = "";     // MALFORMED/OVERSIZED: a static text naming the fault
};

// Reads the header at the start of data (size bytes received so far).
// Decides as early as the bytes allow: a first byte that starts neither
// version is malformed at once, a version 1 line without its end within
// PROXYPROTO_V1_MAX bytes is oversized then.
ProxyProtocolStatus_t ProxyProtocol_Parse(const void* data, size_t size, ProxyProtocolHeader_t* pHeader);

// Why a connection expected to start with a header was closed unannounced:
// its source was not one of the trusted balancers, its header was
// malformed or too long, or did not arrive in time. The names are the
// metric labels.
enum ProxyRefusal_t {
    PROXY_REFUSED_UNTRUSTED = 0,
    PROXY_REFUSED_MALFORMED,
    PROXY_REFUSED_OVERSIZED,
    PROXY_REFUSED_TIMEOUT,
    PROXY_REFUSED_KINDS
};
const char* ProxyRefusal_Name(int cause);

#endif
