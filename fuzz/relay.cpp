// libFuzzer target: arbitrary byte streams, cut at arbitrary points, from
// several clients into the relay's receive path, with the relay's flow
// control in play. The first byte picks one of a few relays (their limits
// below); the rest is a script of steps. Each step picks a client (low two
// bits of its control byte) and either delivers the next chunk of bytes,
// repeats the last chunk many times (so small inputs reach megabyte streams,
// the rate and the budgets), disconnects and reconnects it, sets the send
// queue the transport reports for it (or for everybody), deposits or
// removes a key (with or without a scope), deposits a batch of keys as a
// lobby does (capped by MaxKeys, duplicates and scopes included), or lets
// virtual time pass and runs the relay's tick (which ends keys past their
// lifetime). A paused connection is not read, as
// the connection manager would not read it: its data steps are skipped.
//
// The limits are small enough for inputs to reach them: three clients share
// an address capped at two, the rates' bursts are 4 to 64 KiB, and the
// memory budget (which counts only buffered input here) is reached by one
// or two incomplete packets. Besides every crash, leak or sanitizer
// report, and the transport's contract that the fake checks, these are bugs:
// - the paused-connections gauge differing from the connections the
//   transport was told to pause (after any step);
// - a connection still paused once its rate allows it again, every queue
//   has drained and buffered input is within the budget, after time enough
//   for the rate and two ticks;
// - buffered bytes still counted once the packet time-out has taken every
//   incomplete packet, or once every client is gone;
// - the keys gauge differing from the table the key calls leave behind
//   (kept here from the calls and the tick counter read around each), a
//   batch taken or refused against what MaxKeys says of that table, a
//   removal that does not know whether the uid had a key, and deposits
//   counted other than key by key.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/src/cbase.h"
#include "common/src/osutils.h"
#include "tests/support/relayharness.h"

namespace {

const int kClients = 4;
const int kConfigs = 4;
// What one input may deliver, in calls and in bytes, and how often it may
// reconnect: a little past the 1 MiB input limit, and more calls than most
// inputs' steps, but no more (each costs time, and speed finds more).
const int kMaxDeliveries = 512;
const int kMaxReconnects = 32;
// A data step's largest chunk: 255 x 16 + 47 bytes.
const size_t kMaxChunk = 4127;
const size_t kMaxBytes = 5u << 18;

ProxyLimits_t Limits(int config) {
    ProxyLimits_t limits;
    limits.maxClientsPerAddress = 2;
    switch (config) {
        case 0:  // a rate with its default burst; a budget below it
            limits.maxClientRate = 65536;
            limits.maxMemory = 48 << 10;
            break;
        case 1:  // a fast rate with a small burst; short queue grace and time-outs
            limits.maxClientRate = 1 << 20;
            limits.maxClientBurst = 4096;
            limits.maxMemory = 24 << 10;
            limits.maxQueue = 65536;
            limits.maxQueueGraceMs = 250;
            limits.loginTimeoutMs = 5000;
            limits.packetTimeoutMs = 3000;
            break;
        case 2:  // no rate; a budget that two large packets pass, one of them not
            limits.maxMemory = kProxyMaxInput;
            break;
        default:  // as 2, with keys that live 1.5 s in a table of four, and a login time-out
            limits.maxMemory = kProxyMaxInput;
            limits.loginTimeoutMs = 5000;
            limits.keyLifetimeMs = 1500;
            limits.maxKeys = 4;
            break;
    }
    return limits;
}

CHarnessRelay* Relay(int config) {
    static CLobbyServer s_Host;
    static CHarnessRelay* s_pRelays[kConfigs] = {};
    if (!s_pRelays[config]) {
        Log_SetLevel(-1);  // the relay logs per event; keep the fuzzer quiet
        OS_Init(nullptr);
        CHarnessRelay* pRelay = new CHarnessRelay(&s_Host, Limits(config));
        pRelay->m_bRecordSends = false;
        pRelay->SetKey(1000, 7);
        pRelay->SetKey(1001, 8);
        s_pRelays[config] = pRelay;
    }
    return s_pRelays[config];
}

void Connect(CHarnessRelay* pRelay, int client) {
    static const char* const kNames[kClients] = {"client 0", "client 1", "client 2", "client 3"};
    pRelay->ClientConnect(CHarnessRelay::Handle(client), client < 3 ? "10.0.0.1" : "10.0.0.2", kNames[client]);
}

// A queue state from one byte: bits 0-2 the bytes waiting, 3-4 how long
// the socket took none, 5-6 how long the queue stayed above the soft cap,
// each around the relay's own bounds.
ProxyQueueState_t StateFrom(const ProxyLimits_t& limits, uint8_t b) {
    const int64_t soft = limits.maxQueue, hard = soft * kProxyHardQueueFactor;
    const int64_t queued[8] = {0, 1, 4096, soft - 64, soft, soft + 1, hard - 64, hard};
    const unsigned int grace = static_cast<unsigned int>(limits.maxQueueGraceMs);
    const unsigned int times[4] = {0, grace > 0 ? grace - 1 : 0, grace, grace + 60000};
    ProxyQueueState_t state;
    state.queued = queued[b & 7];
    if (state.queued > 0) state.stalledMs = times[(b >> 3) & 3];
    if (state.queued > soft) state.aboveMs = times[(b >> 5) & 3];
    return state;
}

// Uids the input's keys use: the table holds no others, so every input
// starts from the same table.
const int kFirstUid = 1000;
const int kUids = 8;

// The key table as the relay must hold it, uid by uid. Expiry makes it
// inexact: the relay reads the tick counter inside each call, the model
// before and after it, so a key whose end falls between the two reads may
// or may not have been swept (rare: the reads are microseconds apart).
class CKeyModel {
public:
    void Reset(CHarnessRelay* pRelay) {
        m_pRelay = pRelay;
        m_LifetimeMs = pRelay->GetLimits().keyLifetimeMs;
        m_LastTick = OS_GetTickCount();
        for (int i = 0; i < kUids; i++) {
            pRelay->RemoveKey(kFirstUid + i);
            m_Held[i] = NO;
        }
        m_HeardMs = Now();
        m_Deposits = pRelay->GetStats().keyDeposits.load();
        Check();
    }
    void SetKey(int uid, int key) {
        int64_t before = Now();
        m_pRelay->SetKey(uid, key);
        Stored(&uid, 1, before, Now());
    }
    void SetKey(int uid, int key, int scope) {
        int64_t before = Now();
        m_pRelay->SetKey(uid, key, scope);
        Stored(&uid, 1, before, Now());
    }
    void DepositKeys(const ProxyKey_t* keys, size_t count) {
        int64_t before = Now();
        bool stored = m_pRelay->DepositKeys(keys, count);
        int64_t after = Now();
        Sweep(before, after);
        // What the table would hold: the uids it surely holds, or may,
        // and the batch's.
        bool in[kUids] = {}, mayBe[kUids] = {};
        std::vector<int> uids;
        for (int i = 0; i < kUids; i++) {
            in[i] = m_Held[i] == YES;
            mayBe[i] = m_Held[i] != NO;
        }
        bool surelyNew = false;  // the batch adds a key for certain: the cap applies
        for (size_t i = 0; i < count; i++) {
            surelyNew = surelyNew || m_Held[keys[i].uid - kFirstUid] == NO;
            uids.push_back(keys[i].uid);
            in[keys[i].uid - kFirstUid] = mayBe[keys[i].uid - kFirstUid] = true;
        }
        int least = 0, most = 0;
        for (int i = 0; i < kUids; i++) {
            least += in[i] ? 1 : 0;
            most += mayBe[i] ? 1 : 0;
        }
        const int64_t maxKeys = m_pRelay->GetLimits().maxKeys;
        if (stored ? surelyNew && least > maxKeys : most <= maxKeys) __builtin_trap();
        if (stored) {
            Stored(uids.data(), uids.size(), before, after);
        } else {
            Check();
        }
    }
    void RemoveKey(int uid) {
        bool removed = m_pRelay->RemoveKey(uid);
        State_t& held = m_Held[uid - kFirstUid];
        if ((held == YES && !removed) || (held == NO && removed)) __builtin_trap();
        held = NO;
        Check();
    }
    void Tick() {
        int64_t before = Now();
        m_pRelay->Tick();
        m_HeardMs = Now();
        Sweep(before, m_HeardMs);
        Check();
    }
    // Virtual time, with a tick first when the table would otherwise not
    // hear of the clock for 24 days (the relay ticks every 40 ms).
    void Advance(unsigned int ms) {
        if (Now() + ms - m_HeardMs > INT32_MAX) Tick();
        OS_TestAdvanceTickCount(ms);
    }
    // The gauge within what the table may hold; deposits counted key by key.
    void Check() {
        int64_t least = 0, most = 0;
        for (int i = 0; i < kUids; i++) {
            least += m_Held[i] == YES ? 1 : 0;
            most += m_Held[i] != NO ? 1 : 0;
        }
        int64_t keys = m_pRelay->GetStats().keys.load();
        if (keys < least || keys > most) __builtin_trap();
        if (m_pRelay->GetStats().keyDeposits.load() != m_Deposits) __builtin_trap();
    }

private:
    enum State_t { NO, YES, MAYBE };
    // The tick counter carried into 64 bits, as the table does.
    int64_t Now() {
        DWORD now = OS_GetTickCount();
        m_ClockMs += static_cast<DWORD>(now - m_LastTick);
        m_LastTick = now;
        return m_ClockMs;
    }
    // Every deposit and tick first forgets the keys whose end came by the
    // table's reading of the clock, somewhere in before..after.
    void Sweep(int64_t before, int64_t after) {
        m_HeardMs = after;
        if (m_LifetimeMs == 0) return;
        for (int i = 0; i < kUids; i++) {
            if (m_Held[i] == NO) continue;
            if (m_EndLast[i] <= before) {
                m_Held[i] = NO;
            } else if (m_EndFirst[i] <= after) {
                m_Held[i] = MAYBE;
            }
        }
    }
    void Stored(const int* uids, size_t count, int64_t before, int64_t after) {
        Sweep(before, after);
        for (size_t i = 0; i < count; i++) {
            int at = uids[i] - kFirstUid;
            m_Held[at] = YES;
            m_EndFirst[at] = before + m_LifetimeMs;
            m_EndLast[at] = after + m_LifetimeMs;
        }
        m_Deposits += count;
        Check();
    }

    CHarnessRelay* m_pRelay = nullptr;
    int64_t m_LifetimeMs = 0;
    DWORD m_LastTick = 0;
    int64_t m_ClockMs = 0;
    int64_t m_HeardMs = 0;  // when the table last read the clock
    uint64_t m_Deposits = 0;
    State_t m_Held[kUids] = {};
    int64_t m_EndFirst[kUids] = {}, m_EndLast[kUids] = {};  // a held key's end lies between
};

CKeyModel g_Keys;

// A key of a batch from one byte: bits 0-2 the uid, 3-4 the key, bit 5 a
// scope, bits 6-7 which (two small ones and the 32-bit ends).
ProxyKey_t KeyFrom(uint8_t b) {
    static const int kScopes[4] = {0, 1, INT32_MIN, INT32_MAX};
    ProxyKey_t key;
    key.uid = kFirstUid + (b & 7);
    key.key = 7 + ((b >> 3) & 3);
    key.scope = (b & 0x20) ? kScopes[b >> 6] : kProxyNoScope;
    return key;
}

int PausedCount(const CHarnessRelay* pRelay) {
    int paused = 0;
    for (int i = 0; i < kClients; i++) paused += pRelay->IsPaused(CHarnessRelay::Handle(i)) ? 1 : 0;
    return paused;
}

void CheckGauge(const CHarnessRelay* pRelay) {
    if (pRelay->GetStats().connectionsPaused.load() != PausedCount(pRelay)) __builtin_trap();
}

// Time for any rate pause to end (a client is over its rate by one block at
// most), then two ticks: the first may drop clients whose input held the
// budget, the second resumes the clients that waited on it.
void Settle(CHarnessRelay* pRelay, unsigned int ms) {
    g_Keys.Advance(ms);
    g_Keys.Tick();
    g_Keys.Tick();
    CheckGauge(pRelay);
}

// After the input: the manager has reported every dropped connection gone,
// and every queue drains.
void CheckFlowEnds(CHarnessRelay* pRelay) {
    const ProxyLimits_t& limits = pRelay->GetLimits();
    for (int i = 0; i < kClients; i++) {
        HConnection h = CHarnessRelay::Handle(i);
        if (!pRelay->IsLive(h)) pRelay->ClientDisconnect(h, true, 0x10000001);
        pRelay->SetQueueState(h, ProxyQueueState_t());
    }
    pRelay->m_State = ProxyQueueState_t();
    unsigned int rateMs =
        limits.maxClientRate > 0 ? static_cast<unsigned int>(limits.maxClientBurst * 1000 / limits.maxClientRate) : 0;
    Settle(pRelay, rateMs + 1000);
    bool withinBudget = pRelay->GetStats().bufferedBytes.load() <= limits.maxMemory;
    if (withinBudget && PausedCount(pRelay) != 0) __builtin_trap();
    // Past the packet time-out no incomplete packet is left: nothing is
    // buffered, and nobody waits on the budget.
    Settle(pRelay, static_cast<unsigned int>(limits.packetTimeoutMs) + 1000);
    if (pRelay->GetStats().bufferedBytes.load() != 0) __builtin_trap();
    if (PausedCount(pRelay) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    CHarnessRelay* pRelay = Relay(data[0] % kConfigs);
    const ProxyLimits_t& limits = pRelay->GetLimits();
    for (int i = 0; i < kClients; i++) Connect(pRelay, i);
    // The keys every input starts from: two unscoped, the others absent.
    g_Keys.Reset(pRelay);
    g_Keys.SetKey(1000, 7);
    g_Keys.SetKey(1001, 8);
    size_t pos = 1;
    std::string chunk;
    // What the relay gets (and may rewrite, like the manager's receive
    // buffer): a copy that ends where the block's allocation does, so a
    // read past it is caught, without an allocation per call.
    static char* s_pBlock = new char[kMaxChunk];
    int deliveries = kMaxDeliveries, reconnects = kMaxReconnects;
    size_t bytes = kMaxBytes;
    auto deliver = [&](HConnection hTo) {
        if (deliveries == 0 || bytes < chunk.size()) return false;
        deliveries--;
        bytes -= chunk.size();
        char* block = s_pBlock + kMaxChunk - chunk.size();
        memcpy(block, chunk.data(), chunk.size());
        pRelay->ClientData(hTo, block, static_cast<int>(chunk.size()));
        return true;
    };
    while (pos + 2 <= size) {
        uint8_t control = data[pos];
        uint8_t arg = data[pos + 1];
        int client = control % kClients;
        HConnection h = CHarnessRelay::Handle(client);
        if ((control & 0xF0) == 0xF0) {
            // A reconnect: the record goes, a fresh one comes.
            pos += 1;
            if (reconnects == 0) continue;
            reconnects--;
            pRelay->ClientDisconnect(h, true, 0x10000001);
            Connect(pRelay, client);
        } else if ((control & 0xF0) == 0xE0) {
            // The last chunk again, up to 16 x 255 times, until the
            // connection is paused or the input's share is spent.
            pos += 2;
            for (int i = 0; i < arg * 16 && !chunk.empty() && !pRelay->IsPaused(h); i++) {
                if (!deliver(h)) break;
            }
        } else if ((control & 0xF0) == 0xD0) {
            // Up to 127.5 s of virtual time (1.02 s in fine steps), then
            // the tick unless bit 2 says otherwise.
            g_Keys.Advance(arg * ((control & 0x08) ? 4u : 500u));
            if (!(control & 0x04)) g_Keys.Tick();
            pos += 2;
        } else if ((control & 0xFC) == 0xBC) {
            // A lobby's batch: 1..8 keys (low three bits of arg), one
            // byte each (KeyFrom), as far as the input goes.
            size_t count = 1 + (arg & 7);
            pos += 2;
            if (count > size - pos) count = size - pos;
            if (count > 0) {
                ProxyKey_t keys[8];
                for (size_t i = 0; i < count; i++) keys[i] = KeyFrom(data[pos + i]);
                g_Keys.DepositKeys(keys, count);
            }
            pos += count;
        } else if ((control & 0xF0) == 0xB0) {
            // A key of uid 1000..1003 deposited (with a scope of 0 or 1
            // when bit 2 is set) or, with bit 3 (bit 2 clear: both set is
            // a batch), removed, between packets.
            int uid = 1000 + (arg & 3), key = 7 + ((arg >> 2) & 3);
            if (control & 0x08) {
                g_Keys.RemoveKey(uid);
            } else if (control & 0x04) {
                g_Keys.SetKey(uid, key, (arg >> 4) & 1);
            } else {
                g_Keys.SetKey(uid, key);
            }
            pos += 2;
        } else if ((control & 0xF0) == 0xC0) {
            // The queue the transport reports for this client, or (bit 2)
            // for every client.
            ProxyQueueState_t state = StateFrom(limits, arg);
            for (int i = 0; i < kClients; i++) {
                if (i == client || (control & 0x04)) pRelay->SetQueueState(CHarnessRelay::Handle(i), state);
            }
            pos += 2;
        } else {
            size_t length = arg * 16u + (control >> 2);
            pos += 2;
            if (length > size - pos) length = size - pos;
            if (length > 0) {
                chunk.assign(reinterpret_cast<const char*>(data + pos), length);
                if (!pRelay->IsPaused(h)) deliver(h);
            }
            pos += length;
        }
        CheckGauge(pRelay);
        g_Keys.Check();
    }
    CheckFlowEnds(pRelay);
    for (int i = 0; i < kClients; i++) pRelay->ClientDisconnect(CHarnessRelay::Handle(i), true, 0x10000001);
    if (pRelay->GetStats().bufferedBytes.load() != 0) __builtin_trap();
    if (pRelay->GetStats().connectionsPaused.load() != 0) __builtin_trap();
    pRelay->Clear();
    return 0;
}
