// CProxyKeys: the relay's table of deposited keys. A lobby deposits, for a
// user id, the key its client must present to log in and optionally the
// scope (match id) the client then belongs to. Keys may have a lifetime
// counted from their deposit, and the table a cap on its size; a key stays
// after it served a login (the client may reconnect with it) until it
// expires or is removed.
//
// Not locked: the relay's mutex guards it. Time comes in as the tick counter
// and is carried into 64 bits, so any lifetime works as long as the table
// hears of the clock at least every 24 days (the relay's tick does that).
#ifndef NB_LOBBY_SERVER_PROXYKEYS_H
#define NB_LOBBY_SERVER_PROXYKEYS_H

#include <cstddef>
#include <cstdint>
#include <deque>
#include <unordered_map>
#include <vector>

#include "common/src/linux/platform.h"

// The scope of clients outside any match: no 32-bit scope equals it.
const int64_t kProxyNoScope = int64_t(1) << 32;
// "MaxKeys" of "ProxyServer" when absent.
const int64_t kProxyDefaultMaxKeys = 1000000;
// The longest lifetime a key may have (68 years): expiry times stay far
// from the 64-bit clock's end.
const int64_t kProxyMaxKeyLifetimeMs = int64_t(INT32_MAX) * 1000;

struct ProxyKey_t {
    int uid;
    int key;
    int64_t scope;  // a 32-bit match id, or kProxyNoScope
};

class CProxyKeys {
public:
    // maxKeys > 0: the size a capped deposit may not pass; lifetimeMs >= 0
    // (0: keys stay until removed). now: the tick counter.
    CProxyKeys(int64_t maxKeys, int64_t lifetimeMs, DWORD now);

    // Stores each key in order (insert or overwrite; the later of two for one
    // uid wins), its lifetime starting now. Capped: false, with nothing
    // stored, when it adds keys and the table would then hold more than
    // maxKeys (overwrites alone always fit). Uncapped
    // deposits (an embedding host's, which has no way to hear of a refusal)
    // always store.
    bool Deposit(const ProxyKey_t* keys, size_t count, DWORD now, bool capped);
    // True when uid had a key (expired ones included until swept).
    bool Remove(int uid);
    // uid's key and scope when it has a live one.
    bool Find(int uid, DWORD now, int* key, int64_t* scope);
    // Forgets the keys whose lifetime has passed; the number forgotten.
    size_t Expire(DWORD now);
    size_t Count() const { return m_Keys.size(); }
    // A reload: maxKeys bounds the next capped deposit (keys held stay, even
    // beyond it); lifetimeMs is given to keys deposited from now on, those
    // held keep their expiry. Same ranges as the constructor's.
    void SetLimits(int64_t maxKeys, int64_t lifetimeMs);

private:
    struct Entry_t {
        int key;
        int64_t scope;
        int64_t expiresMs;  // on the 64-bit clock; kNever without a lifetime
        uint32_t serial;    // which deposit it came from: stale expiry records are skipped
    };
    struct Expiry_t {
        int64_t atMs;
        int uid;
        uint32_t serial;
    };
    // The 64-bit clock in ms, advanced from the tick counter.
    int64_t Clock(DWORD now);
    void Store(const ProxyKey_t& key, int64_t nowMs);
    // Drops the expiry records that no longer match a key, when they
    // outnumber the keys (overwrites and removals leave them behind).
    void Compact();

    std::unordered_map<int, Entry_t> m_Keys;
    // One queue per lifetime keys were deposited with, the current one last:
    // within a queue deposit order is expiry order. A reload that changes
    // the lifetime starts a queue; an empty one other than the last goes.
    struct Run_t {
        int64_t lifetimeMs;
        std::deque<Expiry_t> expiries;
    };
    std::vector<Run_t> m_Runs;
    int64_t m_MaxKeys;
    int64_t m_LifetimeMs;
    DWORD m_LastTick;
    int64_t m_ClockMs = 0;
    uint32_t m_Serial = 0;
};

#endif
