// libFuzzer target: the relay's shards, scheduled by the input. The first
// byte picks two or three shards sharing one CRelayShared, and limits (a
// 4 MiB budget, so the rings between shards carry 256 KiB and fill up,
// with a 256 KiB send queue; the same with a rate; a large budget with
// 4 MiB rings; the rate with short time-outs). The rest is a script of steps
// over six client slots, each step a byte (kind in bits 0-2, argument in
// 3-7) and for some a few bytes more: connect a slot on a shard, log it in
// (registration, or a key for one of four uids, with or without a scope:
// duplicate logins across shards, other-scope traffic), send a burst of
// numbered packets to a slot's uid, a key uid or an id nobody holds (fed
// in whole reads or split), read what a slot has left to send, set a slot's
// send queue, end a shard's pass, tick a shard with virtual time passing,
// disconnect a slot. A connection the transport was told to pause is not
// read, as the manager would not read it: its bytes wait, as they would
// in the kernel, until it is resumed. In the real relay each shard's
// thread ends its passes and ticks; here the input decides when.
//
// Every packet carries (its id, its sender's login, the sender's sequence
// number, the login of the uid at the time it was written) and the model
// knows when each login held its uid and when each packet could have been
// routed: from the step its last byte was read to the first step after
// which its sender was not paused (routing held for a full ring happens
// later, and may then legitimately find a later login). Besides every
// crash, leak or sanitizer report and the harness's contract traps (a
// second drop among them), these are bugs:
// - a login receiving one sender's sequence numbers out of order, or a
//   packet twice, or bytes that are not whole packets;
// - a packet reaching a login that did not hold its uid at any time the
//   packet could have been routed (a stale generation delivered), or one
//   of another scope, or not rewritten to its sender's uid;
// - the paused or open connections gauges differing from the transport's;
// - after the script, with queues emptied and time passing: shards that
//   never get quiet (a client still paused, bytes left unread or in a
//   ring), bytes still counted as buffered, or a login that a later login
//   of its uid replaced still connected; and after everybody left, any
//   figure or directory entry left behind.
#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/src/network/tcpipconnectionmanager.h"
#include "fuzz/fuzzinit.h"
#include "lobby/server/relayshared.h"
#include "tests/support/relayharness.h"

namespace {

const int kSlots = 6;
const int kMaxSteps = 256;
// What one input may send: enough to fill several rings many times over,
// little enough to keep an input within milliseconds.
const size_t kMaxBytes = 6u << 20;
const size_t kMaxPackets = 8192;
const size_t kReadBlock = TCPIP_RECV_BUFFER;  // the most one read of the manager hands over
const int kKeyUid = 1000;           // key logins use 1000..1003
const int kNobody = 999;            // an id nobody ever holds
const int kMagic = 0x53484152;
const int kHeld = INT_MAX;          // a tenure that has not ended
const int kSettleRounds = 400;
const size_t kAll = SIZE_MAX;      // Read: as many chunks as it takes

ProxyLimits_t Limits(int config) {
    ProxyLimits_t limits;
    if (config == 2) {
        limits.maxMemory = 256 << 20;  // rings of 4 MiB
        return limits;
    }
    limits.maxMemory = 4 << 20;  // rings of 256 KiB
    limits.maxQueue = 256 << 10;
    limits.maxQueueGraceMs = 500;
    if (config != 0) {
        limits.maxClientRate = 4 << 20;
        limits.maxClientBurst = 256 << 10;
    }
    // Without time-outs a client stuck paused stays so, and is seen: with
    // them the relay would drop it for the packet it holds.
    limits.loginTimeoutMs = config == 3 ? 5000 : 0;
    limits.packetTimeoutMs = config == 3 ? 3000 : 0;
    return limits;
}

// One login as the model saw it: the steps between which it held its uid
// (a later login of the uid, a drop or a disconnect ends that).
struct Login_t {
    int uid = 0;
    int64_t scope = kProxyNoScope;
    int start = 0, end = kHeld;
    int nextSeq = 0;
};

struct Packet_t {
    int sender, seq, aimed, uid;
    int read = -1;    // the step its last byte was read
    int routed = -1;  // the step after which its routing was surely done
    bool delivered = false;
};

struct Slot_t {
    int shard = -1;      // -1: no connection
    bool dropped = false;
    int login = 0;       // index into the logins; 0: not logged in
    int askUid = 0;      // the login it asked for (0: registration)
    int64_t askScope = kProxyNoScope;
    std::string pending;  // what it still has to send, from at
    size_t at = 0;
    uint64_t streamRead = 0, streamWritten = 0;
    std::deque<std::pair<uint64_t, int>> ends;  // (stream offset a packet ends at, its id)
    std::vector<int> unrouted;                  // read whole, routing maybe not done
};

HConnection Handle(int slot) { return CHarnessRelay::Handle(slot); }

class CShardScript {
public:
    CShardScript(int shards, const ProxyLimits_t& limits, HMutex hControl)
        : m_Limits(limits), m_pShared(new CRelayShared(hControl, limits.maxKeys, limits.keyLifetimeMs)) {
        m_pShared->SetShards(shards, limits.maxMemory);
        for (int i = 0; i < shards; i++) m_Shards.emplace_back(new CHarnessRelay(limits, &m_Stats, m_pShared.get(), i));
        m_Logins.emplace_back();  // index 0: nobody
    }
    int Shards() const { return static_cast<int>(m_Shards.size()); }
    CHarnessRelay& Shard(int shard) { return *m_Shards[static_cast<size_t>(shard)]; }
    bool Live(int slot) const { return m_Slots[slot].shard >= 0 && !m_Slots[slot].dropped; }
    bool Paused(int slot) { return Live(slot) && Shard(m_Slots[slot].shard).IsPaused(Handle(slot)); }

    void Connect(int slot, int shard) {
        Disconnect(slot);
        m_Slots[slot].shard = shard;
        Shard(shard).ClientConnect(Handle(slot));
    }
    void Disconnect(int slot) {
        Slot_t& s = m_Slots[slot];
        if (s.shard < 0) return;
        Shard(s.shard).ClientDisconnect(Handle(slot), true, 0);
        EndTenure(s.login);
        s = Slot_t();
    }
    // Mode: bits 0-1 zero for a registration, else a key of uid 1000 + bits
    // 2-3 with (bits 4-5 at 1 or 2) that scope. Only a fresh, idle client
    // logs in, so the login happens in this step.
    void LogIn(int slot, uint8_t mode) {
        Slot_t& s = m_Slots[slot];
        if (!Live(slot) || s.login || s.askUid || s.at < s.pending.size() || Paused(slot)) return;
        ProxyAuth_t packet = {{16, 0, PH_TYPE_REGISTER}, 0};
        if (mode & 3) {
            s.askUid = kKeyUid + ((mode >> 2) & 3);
            int scope = (mode >> 4) & 3;
            s.askScope = scope == 1 || scope == 2 ? scope : kProxyNoScope;
            if (s.askScope == kProxyNoScope) {
                Shard(0).SetKey(s.askUid, 7);
            } else {
                Shard(0).SetKey(s.askUid, 7, scope);
            }
            packet = {{16, s.askUid, PH_TYPE_AUTH}, 7};
        }
        Feed(slot, &packet, sizeof packet);
    }
    // Target: bits 0-2 a slot (its connection's uid, or an id nobody holds
    // when it has none), 6 and 7 key uid 1000 + bits 3-4. Shape: 1 + bits
    // 0-3 packets of a size class (bits 4-7). Split: 0 reads what waits in
    // whole reads; else a first read of split/256 of it, then the rest now
    // (split even) or at a later read (odd).
    void Send(int slot, uint8_t target, uint8_t shape, uint8_t split) {
        static const int kSizes[16] = {32,    33,    64,    200,   1000,  1500,  4096,  8192,
                                       16384, 30000, 40000, 60000, 65524, 65537, 70000, 71680};
        Slot_t& s = m_Slots[slot];
        if (!Live(slot)) return;
        int uid = kKeyUid + ((target >> 3) & 3);
        if ((target & 7) < kSlots) {
            const Slot_t& t = m_Slots[target & 7];
            uid = t.login ? m_Logins[t.login].uid : kNobody;
        }
        auto holder = m_Holders.find(uid);
        int aimed = holder == m_Holders.end() ? 0 : holder->second;
        for (int i = 0; i <= (shape & 15) && m_Packets.size() < kMaxPackets; i++) {
            int id = static_cast<int>(m_Packets.size());
            int base = kSizes[shape >> 4];
            int size = base + static_cast<int>((static_cast<uint32_t>(id) * 2654435761u >> 20) % (base / 16 + 1));
            if (m_Bytes + size > kMaxBytes) break;
            m_Bytes += size;
            int seq = m_Logins[s.login].nextSeq++;
            m_Packets.push_back({s.login, seq, aimed, uid});
            size_t at = s.pending.size();
            s.pending.resize(at + static_cast<size_t>(size), 'x');
            ProxyHeader_t header = {size, uid, PH_TYPE_DATA};
            const int body[5] = {kMagic, id, s.login, seq, aimed};
            memcpy(&s.pending[at], &header, sizeof header);
            memcpy(&s.pending[at + sizeof header], body, sizeof body);
            s.streamWritten += static_cast<uint64_t>(size);
            s.ends.emplace_back(s.streamWritten, id);
        }
        size_t waiting = s.pending.size() - s.at;
        size_t first = split == 0 ? kReadBlock : waiting * split / 256;
        if (first > 0) Read(slot, first, 1);
        if (!(split & 1)) Read(slot, kReadBlock, kAll);
    }
    // Hands what slot has to send to the relay while it is read: a first
    // chunk of first bytes, the rest in blocks, at most chunks calls.
    void Read(int slot, size_t first, size_t chunks) {
        Slot_t& s = m_Slots[slot];
        for (size_t n = first; chunks-- > 0 && !Paused(slot) && Live(slot) && s.at < s.pending.size(); n = kReadBlock) {
            size_t length = std::min(std::min(n, kReadBlock), s.pending.size() - s.at);
            // A copy that ends where its allocation does: a read past the
            // chunk is caught, and the relay may rewrite it in place.
            std::unique_ptr<char[]> chunk(new char[length]);
            memcpy(chunk.get(), &s.pending[s.at], length);
            s.at += length;
            s.streamRead += length;
            Feed(slot, chunk.get(), length);
        }
        if (s.at == s.pending.size()) {
            s.pending.clear();
            s.at = 0;
        }
    }
    void Feed(int slot, void* data, size_t length) {
        Slot_t& s = m_Slots[slot];
        Shard(s.shard).ClientData(Handle(slot), data, static_cast<int>(length));
        while (!s.ends.empty() && s.ends.front().first <= s.streamRead) {
            m_Packets[static_cast<size_t>(s.ends.front().second)].read = m_Step;
            s.unrouted.push_back(s.ends.front().second);
            s.ends.pop_front();
        }
    }
    // Queue: the send queue the transport reports for the slot, up to four
    // times MaxQueue (bits 0-6), stuck above it past the grace (bit 7).
    void SetQueue(int slot, uint8_t b) {
        if (!Live(slot)) return;
        ProxyQueueState_t state;
        state.queued = static_cast<int64_t>(m_Limits.maxQueue) * (b & 0x7F) / 32;
        if (b & 0x80) state.aboveMs = static_cast<unsigned int>(m_Limits.maxQueueGraceMs);
        Shard(m_Slots[slot].shard).SetQueueState(Handle(slot), state);
    }
    void PassEnd(int shard) { Shard(shard).PassEnd(); }
    void Tick(int shard, unsigned int ms) {
        if (ms) OS_TestAdvanceTickCount(ms);
        Shard(shard).Tick();
    }

    // After every step: what the relay sent is checked, drops are seen,
    // routing that is surely done is noted, the gauges compared.
    void EndStep() {
        for (int shard = 0; shard < Shards(); shard++) {
            for (auto& sent : Shard(shard).m_Sent) Received(shard, sent.first, sent.second);
            Shard(shard).m_Sent.clear();
        }
        int64_t paused = 0, open = 0;
        for (int slot = 0; slot < kSlots; slot++) {
            Slot_t& s = m_Slots[slot];
            open += s.shard >= 0 ? 1 : 0;
            if (Live(slot) && !Shard(s.shard).IsLive(Handle(slot))) {
                // Dropped: nothing more is read from it. What it handed to a
                // ring may still arrive: their routing stays open.
                s.dropped = true;
                EndTenure(s.login);
                s.pending.clear();
                s.at = 0;
                s.ends.clear();
                s.unrouted.clear();
            }
            if (!Live(slot)) continue;
            if (Paused(slot)) {
                paused++;
                continue;
            }
            for (int id : s.unrouted) m_Packets[static_cast<size_t>(id)].routed = m_Step;
            s.unrouted.clear();
        }
        if (m_Stats.connectionsPaused.load() != paused || m_Stats.connectionsOpen.load() != open) __builtin_trap();
        m_Step++;
    }

    // After the script: queues empty, time passes, every shard ends passes
    // and ticks and every client is read until nothing moves. Then all leave.
    void Settle() {
        for (int slot = 0; slot < kSlots; slot++) {
            if (Live(slot)) Shard(m_Slots[slot].shard).SetQueueState(Handle(slot), ProxyQueueState_t());
        }
        bool busy = true;
        for (int round = 0; round < kSettleRounds && busy; round++) {
            OS_TestAdvanceTickCount(64);
            for (int shard = 0; shard < Shards(); shard++) PassEnd(shard);
            for (int shard = 0; shard < Shards(); shard++) Tick(shard, 0);
            for (int slot = 0; slot < kSlots; slot++) {
                // The manager reports a dropped connection gone; a record
                // kept until then may still count its input.
                if (m_Slots[slot].dropped) Disconnect(slot);
                Read(slot, kReadBlock, kAll);
            }
            EndStep();
            busy = RingsBusy();
            for (int slot = 0; slot < kSlots; slot++) {
                busy = busy || Paused(slot) || (Live(slot) && m_Slots[slot].at < m_Slots[slot].pending.size());
            }
        }
        if (busy || m_Stats.bufferedBytes.load() != 0) __builtin_trap();
        // Every word of a login replaced on another shard has arrived: a
        // connection whose uid a later login took is gone.
        for (int slot = 0; slot < kSlots; slot++) {
            if (Live(slot) && m_Slots[slot].login && m_Logins[static_cast<size_t>(m_Slots[slot].login)].end != kHeld) {
                __builtin_trap();
            }
        }
        for (int slot = 0; slot < kSlots; slot++) Disconnect(slot);
        for (int round = 0; round < 2; round++) {
            for (int shard = 0; shard < Shards(); shard++) PassEnd(shard);
            for (int shard = 0; shard < Shards(); shard++) Tick(shard, 0);
            EndStep();
        }
        if (RingsBusy() || m_Stats.bufferedBytes.load() != 0 || m_Stats.connectionsPaused.load() != 0 ||
            m_Stats.connectionsOpen.load() != 0 || m_Stats.clientsLoggedIn.load() != 0 ||
            m_pShared->Directory()->Count() != 0) {
            __builtin_trap();
        }
    }

private:
    bool RingsBusy() {
        for (int from = 0; from < Shards(); from++) {
            for (int to = 0; to < Shards(); to++) {
                if (from == to) continue;
                CShardRing& ring = m_pShared->Ring(from, to);
                if (ring.Pending() || ring.Unpublished() || ring.Bytes() != 0) return true;
            }
        }
        return false;
    }
    void EndTenure(int login) {
        Login_t& l = m_Logins[static_cast<size_t>(login)];
        if (login == 0 || l.end != kHeld) return;
        l.end = m_Step;
        auto holder = m_Holders.find(l.uid);
        if (holder != m_Holders.end() && holder->second == login) m_Holders.erase(holder);
    }
    // What the relay sent to slot's connection on shard: whole packets only.
    void Received(int shard, HConnection h, const std::string& bytes) {
        int slot = static_cast<int>((reinterpret_cast<uintptr_t>(h) - 0x10000) / 16);
        if (slot < 0 || slot >= kSlots || m_Slots[slot].shard != shard || !Live(slot)) __builtin_trap();
        for (size_t at = 0; at < bytes.size();) {
            ProxyHeader_t header;
            if (bytes.size() - at < sizeof header) __builtin_trap();
            memcpy(&header, &bytes[at], sizeof header);
            if (header.size < kProxyMinPacket || static_cast<size_t>(header.size) > bytes.size() - at) __builtin_trap();
            if (header.type == PH_TYPE_REGISTER || header.type == PH_TYPE_AUTH) {
                LoggedIn(slot, header.type == PH_TYPE_REGISTER ? header.uid : m_Slots[slot].askUid);
            } else if (header.type == PH_TYPE_DATA && header.size >= 32) {
                int body[5];
                memcpy(body, &bytes[at + sizeof header], sizeof body);
                Delivered(slot, header.uid, body);
            } else {
                __builtin_trap();
            }
            at += static_cast<size_t>(header.size);
        }
    }
    void LoggedIn(int slot, int uid) {
        Slot_t& s = m_Slots[slot];
        if (s.login) __builtin_trap();  // one login per connection
        Login_t login;
        login.uid = uid;
        login.scope = s.askUid ? s.askScope : kProxyNoScope;
        login.start = m_Step;
        s.login = static_cast<int>(m_Logins.size());
        m_Logins.push_back(login);
        // The newcomer wins: the uid's earlier login holds it no more.
        auto holder = m_Holders.find(uid);
        if (holder != m_Holders.end()) EndTenure(holder->second);
        m_Holders[uid] = s.login;
    }
    void Delivered(int slot, int senderUid, const int* body) {
        if (body[0] != kMagic || body[1] < 0 || static_cast<size_t>(body[1]) >= m_Packets.size()) __builtin_trap();
        Packet_t& p = m_Packets[static_cast<size_t>(body[1])];
        if (p.sender != body[2] || p.seq != body[3] || p.aimed != body[4]) __builtin_trap();
        if (p.delivered || p.read < 0 || p.sender == 0) __builtin_trap();
        p.delivered = true;
        int to = m_Slots[slot].login;
        if (to == 0) __builtin_trap();  // data to a connection not logged in
        const Login_t& sender = m_Logins[static_cast<size_t>(p.sender)];
        const Login_t& dest = m_Logins[static_cast<size_t>(to)];
        if (senderUid != sender.uid || dest.uid != p.uid || dest.scope != sender.scope) __builtin_trap();
        // Routed while this login held the uid, or not at all.
        int routedBy = p.routed < 0 ? m_Step : p.routed;
        if (dest.start > routedBy || dest.end < p.read) __builtin_trap();
        int& last = m_LastSeq[{p.sender, to}];
        if (p.seq < last) __builtin_trap();
        last = p.seq + 1;
    }

    ProxyLimits_t m_Limits;
    RelayStats_t m_Stats;                    // declared before the shards that point at it
    std::unique_ptr<CRelayShared> m_pShared;
    std::vector<std::unique_ptr<CHarnessRelay>> m_Shards;
    Slot_t m_Slots[kSlots];
    std::vector<Login_t> m_Logins;
    std::map<int, int> m_Holders;  // uid -> the login that holds it now
    std::vector<Packet_t> m_Packets;
    std::map<std::pair<int, int>, int> m_LastSeq;  // (sender, destination login) -> its last seq + 1
    size_t m_Bytes = 0;
    int m_Step = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitOnce();
    static HMutex s_hControl = OS_MutexCreate(MT_BINARY);
    if (size == 0) return 0;
    CShardScript script(2 + (data[0] & 1), Limits((data[0] >> 1) % 4), s_hControl);
    const int shards = script.Shards();
    size_t pos = 1;
    // The bytes after a step's byte, or zeros past the input's end.
    auto next = [&]() -> uint8_t { return pos < size ? data[pos++] : 0; };
    for (int step = 0; step < kMaxSteps && pos < size; step++) {
        uint8_t op = data[pos++];
        int arg = op >> 3, slot = arg % kSlots;
        switch (op & 7) {
            case 0: script.Connect(slot, (arg / kSlots) % shards); break;
            case 1: script.LogIn(slot, next()); break;
            case 2: {
                uint8_t target = next(), shape = next();
                script.Send(slot, target, shape, next());
                break;
            }
            case 3: script.PassEnd(arg % shards); break;
            case 4: script.Tick(arg % shards, static_cast<unsigned int>(arg >> 2) * 64); break;
            case 5: script.Disconnect(slot); break;
            case 6:
                // 6 and 7: every slot in turn.
                for (int i = 0; i < kSlots; i++) {
                    if ((arg & 7) >= kSlots || i == slot) script.Read(i, kReadBlock, kAll);
                }
                break;
            default: script.SetQueue(slot, next()); break;
        }
        script.EndStep();
    }
    script.Settle();
    return 0;
}
