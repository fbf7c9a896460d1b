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
//     "no_progress"|"auth_failures"|"idle_timeout"},
//   logins_refused_total{cause="registration_closed"|"bad_key"|"malformed"},
//   connections_refused_total{cause="per_address"},
//   connections_paused (gauge), pauses_total{cause="rate"|"memory"|"shard"},
//   keys, draining (gauges), key_deposits_total,
//   key_requests_refused_total{cause="unauthorized"|"malformed"|"full"|
//     "too_large"},
//   tls_handshake_failures_total (the TLS listeners' failed or timed-out
//     handshakes, copied from the connection managers every relay tick),
//   shard_connections{shard="0".."N-1"} (gauge), cross_shard_packets_total,
//   shard_wakeups_total, migrations_total
// and, read from the process at scrape time: uptime_seconds,
// resident_memory_bytes, open_fds.
#ifndef NB_LOBBY_SERVER_RELAYSTATS_H
#define NB_LOBBY_SERVER_RELAYSTATS_H

#include <atomic>
#include <cstdint>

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
    RELAY_CONDEMN_CAUSES
};

enum RelayLoginRefusal_t {
    RELAY_REFUSED_REGISTRATION_CLOSED = 0,  // a registration while Registration = 0
    RELAY_REFUSED_BAD_KEY,                  // an authentication with an unknown id or a wrong key
    RELAY_REFUSED_MALFORMED,                // an authentication packet of the wrong size
    RELAY_REFUSED_CAUSES
};

enum RelayPauseCause_t {
    RELAY_PAUSE_RATE = 0,  // the client sent beyond MaxClientRate
    RELAY_PAUSE_MEMORY,    // the relay held MaxMemory while the client's bytes stayed queued
    RELAY_PAUSE_SHARD,     // the ring to its destination's shard was full
    RELAY_PAUSE_CAUSES
};

enum RelayKeyRefusal_t {
    RELAY_KEYS_UNAUTHORIZED = 0,  // no or a wrong bearer token
    RELAY_KEYS_MALFORMED,         // a path, key line or body that does not parse
    RELAY_KEYS_FULL,              // the deposit would pass MaxKeys
    RELAY_KEYS_TOO_LARGE,         // a body over the size or line bound
    RELAY_KEY_REFUSALS
};

struct RelayStats_t {
    // What the figures are measured against, for the status page (not on
    // /metrics): stored by the relay's Start before the status server
    // starts, 0 until then.
    std::atomic<int> port{0};                // the plain listener's port
    std::atomic<int> tlsPort{0};             // the TLS listener's port; 0 without one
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

    void Add(std::atomic<uint64_t>& counter, uint64_t n = 1) { counter.fetch_add(n, std::memory_order_relaxed); }
    void Add(std::atomic<int64_t>& gauge, int64_t n) { gauge.fetch_add(n, std::memory_order_relaxed); }
};

// A figure as its readers take it: on its own, relaxed.
inline int64_t RelayLoad(const std::atomic<int64_t>& gauge) { return gauge.load(std::memory_order_relaxed); }
inline int64_t RelayLoad(const std::atomic<uint64_t>& counter) {
    return static_cast<int64_t>(counter.load(std::memory_order_relaxed));
}

#endif
