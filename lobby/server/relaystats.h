// RelayStats_t: the relay's running figures, written by the relay's threads
// and read by the status server's thread (which counts the key requests it
// refuses here too). Every field is an atomic the hot
// path bumps with a relaxed add; readers take each figure on its own (a
// scrape is a set of figures, not one consistent snapshot).
//
// Names on the status server's /metrics page (prefix "natbridge_"; counters
// end in "_total"):
//   connections_open, clients_logged_in, buffered_bytes        (gauges)
//   registrations_total, authentications_total,
//   authentication_failures_total, packets_relayed_total,
//   bytes_relayed_total, echoes_total,
//   packets_dropped_total{cause="unknown_destination"|"not_logged_in"|
//     "other_scope"},
//   connections_condemned_total{cause="bad_header_size"|"buffer_overflow"|
//     "send_queue_overflow"|"login_timeout"|"packet_timeout"|"memory_budget"|
//     "no_progress"|"auth_failures"|"idle_timeout"|"ws_protocol"|
//     "ws_packet_boundary"},
//   logins_refused_total{cause="registration_closed"|"bad_key"|"malformed"|
//     "expired_ticket"|"bad_ticket"},
//   connections_refused_total{cause="per_address"},
//   connections_paused (gauge), pauses_total{cause="rate"|"memory"|"shard"|
//     "total_rate"}, total_rate_limited (gauge, 0 or 1),
//   keys, draining (gauges), key_deposits_total,
//   key_requests_refused_total{cause="unauthorized"|"malformed"|"full"|
//     "too_large"},
//   tls_handshake_failures_total (the TLS listeners' failed or timed-out
//     handshakes, copied from the connection managers every relay tick),
//   shard_connections{shard="0".."N-1"} (gauge), cross_shard_packets_total,
//   shard_wakeups_total, migrations_total,
//   connections_by_transport{transport="tcp"|"tls"|"ws"|"wss"} (gauge),
//   ws_handshakes_total{result="ok"|"bad_request"|"bad_version"|
//     "bad_origin"|"bad_path"|"timeout"},
//   ws_closes_total{code="1000".."1014"|"other"|"none"},
//   capacity_connections (gauge: maxConnections below),
//   info{version="..."} (always 1)
// and, read from the process at scrape time: uptime_seconds,
// resident_memory_bytes, open_fds.
#ifndef NB_LOBBY_SERVER_RELAYSTATS_H
#define NB_LOBBY_SERVER_RELAYSTATS_H

#include <atomic>
#include <cstdint>

#include "common/src/network/proxyprotocol.h"

enum RelayDropCause_t {
    RELAY_DROP_UNKNOWN_DESTINATION = 0,  // addressed to no logged-in client
    RELAY_DROP_NOT_LOGGED_IN,            // data from a client not logged in
    RELAY_DROP_OTHER_SCOPE,              // between clients of different scopes (matches)
    RELAY_DROP_CAUSES
};

enum RelayCondemnCause_t {
    RELAY_CONDEMN_BAD_HEADER_SIZE = 0,  // a size field outside 12..1048575
    RELAY_CONDEMN_BUFFER_OVERFLOW,      // more unconsumed input than a packet can hold
    RELAY_CONDEMN_SEND_QUEUE_OVERFLOW,  // a destination whose queue broke the queue rule
    RELAY_CONDEMN_LOGIN_TIMEOUT,        // neither registered nor authenticated in time
    RELAY_CONDEMN_PACKET_TIMEOUT,       // an incomplete packet did not complete in time
    RELAY_CONDEMN_MEMORY_BUDGET,        // dropped to keep the relay within MaxMemory
    RELAY_CONDEMN_NO_PROGRESS,          // a destination whose queue made no progress in time (the tick's check)
    RELAY_CONDEMN_AUTH_FAILURES,        // MaxAuthFailures failed authentications on one connection
    RELAY_CONDEMN_IDLE_TIMEOUT,         // logged in, and nothing received for IdleTimeout
    RELAY_CONDEMN_WS_PROTOCOL,          // a WebSocket frame the relay does not take (1002, 1003, 1009)
    RELAY_CONDEMN_WS_PACKET_BOUNDARY,   // a WebSocket message not cut at packet ends, or a bad size in it (1007)
    RELAY_CONDEMN_CAUSES
};

enum RelayLoginRefusal_t {
    RELAY_REFUSED_REGISTRATION_CLOSED = 0,  // a registration while Registration = 0
    RELAY_REFUSED_BAD_KEY,                  // an authentication with an unknown id or a wrong key
    RELAY_REFUSED_MALFORMED,                // an authentication packet of the wrong size
    RELAY_REFUSED_EXPIRED_TICKET,           // a ticket we signed, past its expiry and the skew
    RELAY_REFUSED_BAD_TICKET,               // a ticket malformed, not ours, or expiring too far ahead
    RELAY_REFUSED_CAUSES
};

enum RelayPauseCause_t {
    RELAY_PAUSE_RATE = 0,  // the client sent beyond MaxClientRate
    RELAY_PAUSE_MEMORY,    // the relay held MaxMemory while the client's bytes stayed queued
    RELAY_PAUSE_SHARD,     // the ring to its destination's shard was full
    RELAY_PAUSE_TOTAL_RATE,  // the clients together sent beyond MaxTotalRate: held to its fair share
    RELAY_PAUSE_CAUSES
};

enum RelayKeyRefusal_t {
    RELAY_KEYS_UNAUTHORIZED = 0,  // no or a wrong bearer token
    RELAY_KEYS_MALFORMED,         // a path, key line or body that does not parse
    RELAY_KEYS_FULL,              // the deposit would pass MaxKeys
    RELAY_KEYS_TOO_LARGE,         // a body over the size or line bound
    RELAY_KEY_REFUSALS
};

// How a client reaches the relay.
enum RelayTransport_t {
    RELAY_TRANSPORT_TCP = 0,  // the relay's stream on the plain port
    RELAY_TRANSPORT_TLS,      // the same inside TLS
    RELAY_TRANSPORT_WS,       // WebSocket on the plain port
    RELAY_TRANSPORT_WSS,      // WebSocket inside TLS
    RELAY_TRANSPORTS
};

// How a WebSocket opening handshake ended.
enum RelayWsHandshake_t {
    RELAY_WS_OK = 0,          // 101, upgraded
    RELAY_WS_BAD_REQUEST,     // 400, 405, or 426 for a GET without "Upgrade: websocket"
    RELAY_WS_BAD_VERSION,     // 426: "Sec-WebSocket-Version" missing or not 13
    RELAY_WS_BAD_ORIGIN,      // 403
    RELAY_WS_BAD_PATH,        // 404
    RELAY_WS_TIMEOUT,         // not finished within WSHandshakeTimeout: closed unanswered
    RELAY_WS_HANDSHAKE_RESULTS
};

// The close codes natbridge_ws_closes_total counts one by one (1000 up);
// the others (an application's 3000-4999) count as "other", a connection
// ended without any close frame as "none".
const int kRelayWsCloseFirst = 1000;
const int kRelayWsCloseCodes = 15;  // 1000..1014
enum {
    RELAY_WS_CLOSE_OTHER = kRelayWsCloseCodes,
    RELAY_WS_CLOSE_NONE,
    RELAY_WS_CLOSE_SLOTS
};
inline int RelayWsCloseSlot(int code) {
    return code < 0 ? RELAY_WS_CLOSE_NONE
                    : code >= kRelayWsCloseFirst && code < kRelayWsCloseFirst + kRelayWsCloseCodes
                          ? code - kRelayWsCloseFirst
                          : RELAY_WS_CLOSE_OTHER;
}

struct RelayStats_t {
    // What the figures are measured against, for the status page (not on
    // /metrics): stored by the relay's Start before the status server
    // starts, 0 until then.
    std::atomic<int> port{0};                // the plain listener's port
    std::atomic<int> tlsPort{0};             // the TLS listener's port; 0 without one
    std::atomic<bool> webSocket{false};      // both listeners also take WebSocket clients
    std::atomic<int> udpPort{0};             // a UDP listener's port; 0 without one (listed as "udp")
    std::atomic<int64_t> maxConnections{0};  // connections the relay takes
    std::atomic<int64_t> maxMemory{0};       // "MaxMemory"
    // Gauges.
    std::atomic<int64_t> connectionsOpen{0};
    std::atomic<int64_t> clientsLoggedIn{0};
    std::atomic<int64_t> bufferedBytes{0};  // buffered input plus queued output, all connections
    std::atomic<bool> listening{false};     // the relay's port is open
    std::atomic<int64_t> connectionsPaused{0};  // connections not being read (for any cause)
    std::atomic<int64_t> keys{0};           // deposited keys held
    std::atomic<bool> draining{false};      // a drain began: no new connections, stop when the clients leave
    std::atomic<bool> totalRateLimited{false};  // MaxTotalRate held a client back in the last interval
    // Counters.
    std::atomic<uint64_t> registrations{0};
    std::atomic<uint64_t> authentications{0};
    std::atomic<uint64_t> authenticationFailures{0};
    std::atomic<uint64_t> packetsRelayed{0};
    std::atomic<uint64_t> bytesRelayed{0};
    std::atomic<uint64_t> echoes{0};
    std::atomic<uint64_t> dropped[RELAY_DROP_CAUSES] = {};
    std::atomic<uint64_t> condemned[RELAY_CONDEMN_CAUSES] = {};
    std::atomic<uint64_t> refusedPerAddress{0};
    std::atomic<uint64_t> pauses[RELAY_PAUSE_CAUSES] = {};  // a connection paused for the cause
    std::atomic<uint64_t> loginsRefused[RELAY_REFUSED_CAUSES] = {};
    std::atomic<uint64_t> keyDeposits{0};   // keys deposited (a batch counts each of its keys)
    std::atomic<uint64_t> keyRequestsRefused[RELAY_KEY_REFUSALS] = {};  // by the status server
    std::atomic<uint64_t> tlsHandshakeFailures{0};  // the managers' GetTLSFailures, stored each tick
    // Connections closed for their PROXY header or its absence, by cause
    // (ProxyRefusal_t): the relay's managers' (stored each tick) and the
    // status server's (stored by it).
    std::atomic<uint64_t> proxyRefused[PROXY_REFUSED_KINDS] = {};
    std::atomic<uint64_t> statusProxyRefused[PROXY_REFUSED_KINDS] = {};
    // Shards (socket threads), stored by the relay's Start, and their
    // figures, stored each tick: client records per shard, packets handed
    // from one shard to another, wake-ups of a sleeping shard, clients moved
    // to another shard.
    static const int kMaxShards = 256;
    std::atomic<int> shards{0};
    std::atomic<int64_t> shardConnections[kMaxShards] = {};
    std::atomic<uint64_t> crossShardPackets{0};
    std::atomic<uint64_t> shardWakeups{0};
    std::atomic<uint64_t> migrations{0};
    // WebSocket: connections open by transport (gauges), handshakes by
    // result, and connections ended by the code of the first close frame
    // either side sent (RelayWsCloseSlot).
    std::atomic<int64_t> connectionsByTransport[RELAY_TRANSPORTS] = {};
    std::atomic<uint64_t> wsHandshakes[RELAY_WS_HANDSHAKE_RESULTS] = {};
    std::atomic<uint64_t> wsCloses[RELAY_WS_CLOSE_SLOTS] = {};

    void Add(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
    void Add(std::atomic<int64_t>& gauge, int64_t n) { gauge.fetch_add(n, std::memory_order_relaxed); }
};

// A figure as its readers take it: on its own, relaxed.
inline int64_t RelayLoad(const std::atomic<int64_t>& gauge) { return gauge.load(std::memory_order_relaxed); }
inline int64_t RelayLoad(const std::atomic<uint64_t>& counter) {
    return static_cast<int64_t>(counter.load(std::memory_order_relaxed));
}

#endif
