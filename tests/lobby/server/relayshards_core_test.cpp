// The relay's shards without sockets or threads: two cores share their
// keys, directory and rings, each with a recording transport, pumped by
// hand, so that every interleaving below happens exactly as written. Also
// the directory and the ring on their own, with threads, and the counting
// of the locks the shards share.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/src/cbase.h"
#include "common/src/iniparser.h"
#include "lobby/server/countedlock.h"
#include "lobby/server/relaydirectory.h"
#include "lobby/server/relayshared.h"
#include "lobby/server/shardring.h"
#include "tests/support/relayharness.h"
#include "tests/support/relaypackets.h"

namespace {

// The struct's own bytes make the packet: a header giving size 16, the uid and the auth type, then
// the key. Login always passes key 7, the one it stores.
std::string Auth(int uid, int key) {
    ProxyAuth_t a = {{16, uid, PH_TYPE_AUTH}, key};
    return std::string(reinterpret_cast<const char*>(&a), sizeof a);
}

// A packet of size bytes to uid whose body starts with seq.
std::string Seq(int size, int uid, int seq) {
    std::string p = RelayPacket(size, uid);
    // Bytes 12 to 15 hold seq, the same offset SeqsFrom reads. Size must be at least 16 so that
    // the copy stays inside the packet, and every caller here keeps to that.
    memcpy(&p[12], &seq, 4);
    return p;
}

// The sequence numbers of the packets in bytes, each checked for its sender's id.
std::vector<int> SeqsFrom(const std::string& bytes, int sender) {
    std::vector<int> seqs;
    // Steps from header to header by each one's size field and stops when fewer than 16 bytes
    // remain, so a cut trailing packet is left out. For packets of 2000, 100 and 70000 bytes, the
    // headers are read at 0, 2000 and 2100.
    for (size_t at = 0; at + 16 <= bytes.size();) {
        ProxyHeader_t h = RelayHeaderOf(&bytes[at]);
        EXPECT_EQ(sender, h.uid);
        int seq;
        memcpy(&seq, &bytes[at + 12], 4);
        seqs.push_back(seq);
        at += static_cast<size_t>(h.size);
    }
    return seqs;
}

// Each test gets two harness cores built over one CRelayShared and one stats block. Build may be
// called again inside a test to rebuild all of it with other limits.
class ShardCores : public ::testing::Test {
protected:
    void SetUp() override { Build(ProxyLimits_t()); }
    void Build(const ProxyLimits_t& limits) {
        // The shards hold raw pointers to the stats and the shared state, so they are destroyed
        // before either is replaced.
        m_Shards.clear();
        m_pStats.reset(new RelayStats_t());
        m_pShared.reset(new CRelayShared(m_Control.Handle(), limits.maxKeys, limits.keyLifetimeMs));
        m_pShared->SetShards(2, limits.maxMemory);
        for (int i = 0; i < 2; i++) {
            m_Shards.emplace_back(new CHarnessRelay(limits, m_pStats.get(), m_pShared.get(), i));
        }
    }
    CHarnessRelay& S(int shard) { return *m_Shards[static_cast<size_t>(shard)]; }
    void Feed(int shard, HConnection h, std::string bytes) {
        S(shard).ClientData(h, &bytes[0], static_cast<int>(bytes.size()));
    }
    // A registered client on a shard: its id.
    int Register(int shard, HConnection h) {
        S(shard).ClientConnect(h);
        Feed(shard, h, RelayPacket(16, 0, PH_TYPE_REGISTER));
        std::string reply = S(shard).SentTo(h);
        // The id is read from the first header sent back to h, and is 0 when fewer than 16 bytes
        // came.
        return reply.size() >= 16 ? RelayHeaderOf(&reply[0]).uid : 0;
    }
    // A client logged in as uid with a key (scope -1: none).
    void Login(int shard, HConnection h, int uid, int scope = -1) {
        // The key is always 7 and is always stored through shard 0, even for a login on shard 1;
        // this works because the cores share their keys.
        if (scope < 0) S(0).SetKey(uid, 7); else S(0).SetKey(uid, 7, scope);
        S(shard).ClientConnect(h);
        Feed(shard, h, Auth(uid, 7));
    }
    // Both shards' pass ends, until nothing moves (bounded).
    void Pump(int rounds = 4) {
        // Each round runs shard 0's pass end before shard 1's. Several rounds let work that one
        // shard's pass produces for the other, such as the word of a boot or a refilled ring, be
        // handled in turn.
        for (int i = 0; i < rounds; i++) {
            S(0).PassEnd();
            S(1).PassEnd();
        }
    }
    HConnection H(int i) { return CHarnessRelay::Handle(i); }

    // Declared before the shared state and the shards, so this mutex is destroyed after both of
    // them, and both are given its handle.
    struct Control_t {
        Control_t() : h(OS_MutexCreate(MT_BINARY)) {}
        ~Control_t() { OS_MutexDestroy(h); }
        HMutex Handle() const { return h; }
        HMutex h;
    } m_Control;
    std::unique_ptr<RelayStats_t> m_pStats;
    std::unique_ptr<CRelayShared> m_pShared;
    std::vector<std::unique_ptr<CHarnessRelay>> m_Shards;
};

TEST_F(ShardCores, PacketsForAnotherShardArriveRewrittenInOrderOncePublished) {
    int dest = Register(0, H(1)), sender = Register(1, H(2));
    ASSERT_NE(0, dest);
    ASSERT_NE(dest, sender) << "one id sequence over both shards";
    S(0).Clear();
    S(1).Clear();
    // A run over 64 KiB, one packet to nobody, an echo and another run.
    std::string stream;
    // Forty packets of 2000 bytes make 80000 bytes, more than one 64 KiB run. Then come 100 bytes
    // to an unknown id, the echo, a 70000-byte packet and a last 16-byte one, so 42 numbered
    // packets go to dest.
    for (int i = 0; i < 40; i++) stream += Seq(2000, dest, i);
    stream += Seq(100, 12345, 99) + RelayPacket(20, 0, PH_TYPE_ECHO, 'e') + Seq(70000, dest, 40) + Seq(16, dest, 41);
    Feed(1, H(2), stream);
    EXPECT_EQ(RelayPacket(20, 0, PH_TYPE_ECHO, 'e'), S(1).SentTo(H(2))) << "the echo leaves at once";
    EXPECT_EQ("", S(0).SentTo(H(1)));
    // Only after shard 1's pass end publishes does shard 0's next pass deliver all 42, each
    // rewritten to carry the sender's id.
    S(0).PassEnd();
    EXPECT_EQ("", S(0).SentTo(H(1))) << "nothing is seen before its producer publishes";
    S(1).PassEnd();
    S(0).PassEnd();
    std::vector<int> want;
    for (int i = 0; i <= 41; i++) want.push_back(i);
    EXPECT_EQ(want, SeqsFrom(S(0).SentTo(H(1)), sender));
    // The counters are read only after both shards' Tick: 42 relayed, the packet to 12345 as the
    // one drop, and all 42 counted as crossing shards.
    S(0).Tick();
    S(1).Tick();
    EXPECT_EQ(42u, m_pStats->packetsRelayed.load());
    EXPECT_EQ(1u, m_pStats->dropped[RELAY_DROP_UNKNOWN_DESTINATION].load());
    EXPECT_EQ(42u, m_pShared->CrossShardPackets());
    EXPECT_EQ(0, m_pStats->bufferedBytes.load()) << "ring bytes counted until delivered";
}

TEST_F(ShardCores, ALaterLoginOfTheIdNeverGetsWhatWasMeantForTheEarlierOne) {
    Login(0, H(1), 5000);
    int sender = Register(1, H(2));
    Feed(1, H(2), Seq(16, 5000, 1) + Seq(16, 5000, 2));
    S(1).PassEnd();  // published for the first login
    // Before shard 0 drains, the first login leaves and another takes the id.
    S(0).ClientDisconnect(H(1), false, 0);
    Login(0, H(3), 5000);
    S(0).Clear();
    Feed(1, H(2), Seq(16, 5000, 3));
    Pump();
    EXPECT_EQ(std::vector<int>{3}, SeqsFrom(S(0).SentTo(H(3)), sender));
    S(0).Tick();
    EXPECT_EQ(2u, m_pStats->dropped[RELAY_DROP_UNKNOWN_DESTINATION].load());
}

TEST_F(ShardCores, ADuplicateLoginOnAnotherShardBootsTheOlderOneAtOnce) {
    Login(0, H(1), 5000);
    int local = Register(0, H(2));
    Login(1, H(3), 5000);
    // Shard 0 has not heard yet, but packets of its own clients already go
    // to the newcomer.
    EXPECT_FALSE(S(0).WasDropped(H(1)));
    S(1).Clear();
    Feed(0, H(2), Seq(16, 5000, 1));
    Pump();
    EXPECT_TRUE(S(0).WasDropped(H(1))) << "the word came through the ring";
    EXPECT_EQ(std::vector<int>{1}, SeqsFrom(S(1).SentTo(H(3)), local));
    S(0).ClientDisconnect(H(1), false, 0);
    RelayEntry_t entry;
    ASSERT_TRUE(m_pShared->Directory()->Lookup(5000, &entry));
    EXPECT_EQ(1, entry.shard) << "the older login's leaving removes nothing";
    EXPECT_EQ(2, m_pStats->clientsLoggedIn.load());
}

TEST_F(ShardCores, ScopesHoldAcrossShards) {
    // 5001 and 5003 share scope 1, while 5002 has scope 2. Of the two packets to 5001, only seq 2
    // from 5003 arrives; seq 1 from 5002 counts as the one drop for another scope.
    Login(0, H(1), 5001, 1);
    Login(1, H(2), 5002, 2);
    Login(1, H(3), 5003, 1);
    S(0).Clear();
    Feed(1, H(2), Seq(16, 5001, 1));
    Feed(1, H(3), Seq(16, 5001, 2));
    Pump();
    EXPECT_EQ(std::vector<int>{2}, SeqsFrom(S(0).SentTo(H(1)), 5003));
    S(1).Tick();
    EXPECT_EQ(1u, m_pStats->dropped[RELAY_DROP_OTHER_SCOPE].load());
}

TEST_F(ShardCores, AFullRingPausesOnlyItsSenderAndEverythingArrivesInOrder) {
    ProxyLimits_t limits;
    limits.maxMemory = 4 << 20;  // rings of 256 KiB
    Build(limits);
    int dest = Register(0, H(1)), sender = Register(1, H(2));
    int friendDest = Register(1, H(3)), friendSender = Register(1, H(4));
    S(0).Clear();
    S(1).Clear();
    // 1 MiB in 1 KiB packets at once: four times what the ring may carry.
    std::string flood;
    // 1024 packets of 1024 bytes make 1 MiB, four times a 256 KiB ring. H(2) must therefore be
    // paused partway through the block, and none of its packets may be lost.
    for (int i = 0; i < 1024; i++) flood += Seq(1024, dest, i);
    Feed(1, H(2), flood);
    ASSERT_TRUE(S(1).IsPaused(H(2))) << "paused, not dropped, when the ring is full";
    Feed(1, H(4), Seq(16, friendDest, 7));
    EXPECT_EQ(RelayHeaderOf(S(1).SentTo(H(3)).data()).uid, friendSender) << "another client of the shard goes on";
    // Pumps one round at a time, up to 64 rounds, until shard 1 resumes H(2). The final Pump then
    // delivers what remains, and all 1024 packets must arrive numbered 0 to 1023.
    for (int round = 0; round < 64 && S(1).IsPaused(H(2)); round++) Pump(1);
    EXPECT_FALSE(S(1).IsPaused(H(2)));
    Pump();
    std::vector<int> want;
    for (int i = 0; i < 1024; i++) want.push_back(i);
    EXPECT_EQ(want, SeqsFrom(S(0).SentTo(H(1)), sender));
    S(1).Tick();
    EXPECT_GE(m_pStats->pauses[RELAY_PAUSE_SHARD].load(), 1u);
    EXPECT_EQ(0, m_pStats->bufferedBytes.load());
}

TEST_F(ShardCores, AScopedLoginMovesToItsMatchsShardWithTheBytesSentAfterIt) {
    // Only shard 1 may move clients. 5002 shares scope 9 with 5001, whose login on shard 0 came
    // first; 5003 has scope 8 and is the first of its own match.
    S(1).m_bCanMove = true;
    Login(0, H(1), 5001, 9);  // the match's first client: its home is shard 0
    S(0).SetKey(5002, 7, 9);
    S(0).SetKey(5003, 7, 8);
    S(1).ClientConnect(H(2));
    S(1).ClientConnect(H(3));
    S(0).Clear();
    // The login, then packets for the match-mate in the same block.
    Feed(1, H(2), RelayPacket(20, 0, PH_TYPE_ECHO, 'e') + Auth(5002, 7) + Seq(16, 5001, 1) + Seq(3000, 5001, 2) +
                      Seq(16, 5001, 3).substr(0, 9));
    Feed(1, H(3), Auth(5003, 7));  // another match: its first client stays
    // The block on H(2) is the echo, the login of 5002, seq 1, a 3000-byte seq 2 and the first 9
    // bytes of seq 3. The login moves H(2) toward shard 0 with those packets, while 5003 stays on
    // shard 1.
    ASSERT_EQ(1u, S(1).m_Moves.size());
    EXPECT_EQ(0, S(1).m_Moves[0].shard);
    EXPECT_EQ(RelayPacket(20, 0, PH_TYPE_ECHO, 'e'), S(1).SentTo(H(2))) << "no reply before it arrives";
    EXPECT_EQ(1, m_pShared->ShardConnections(1).load()) << "the record left shard 1";
    // Shard 0 takes over H(2) here. The rest of seq 3, fed to shard 0, completes the packet that
    // was cut on shard 1; the login reply then goes out, and seqs 1 to 3 reach H(1) directly.
    S(0).AdoptFrom(S(1));
    Feed(0, H(2), Seq(16, 5001, 3).substr(9));
    EXPECT_EQ(LoginReply(PH_TYPE_AUTH, 0), S(0).SentTo(H(2)));
    EXPECT_EQ((std::vector<int>{1, 2, 3}), SeqsFrom(S(0).SentTo(H(1)), 5002)) << "nothing crossed a ring";
    RelayEntry_t entry;
    ASSERT_TRUE(m_pShared->Directory()->Lookup(5002, &entry));
    EXPECT_EQ(0, entry.shard);
    ASSERT_TRUE(m_pShared->Directory()->Lookup(5003, &entry));
    EXPECT_EQ(1, entry.shard);
    EXPECT_EQ(2, m_pShared->ShardConnections(0).load());
    EXPECT_EQ(1u, m_pStats->migrations.load());
    EXPECT_EQ(3u, m_pStats->authentications.load());
    // Each client is disconnected on the shard where it now lives. After the Ticks, open
    // connections and buffered bytes must both be back to 0.
    S(0).ClientDisconnect(H(2), false, 0);
    S(0).ClientDisconnect(H(1), false, 0);
    S(1).ClientDisconnect(H(3), false, 0);
    S(0).Tick();
    S(1).Tick();
    EXPECT_EQ(0, m_pStats->connectionsOpen.load());
    EXPECT_EQ(0, m_pStats->bufferedBytes.load());
}

// The acquisitions of the named shared lock so far.
uint64_t Acquired(const CRelayShared& shared, const std::string& name) {
    // Looks the lock up by name among the figures that CRelayShared reports. An unknown name fails
    // the test and returns 0.
    std::vector<LockFigure_t> figures;
    shared.LockFigures(&figures);
    for (const LockFigure_t& f : figures) {
        if (f.name == name) return f.acquired;
    }
    ADD_FAILURE() << "no lock named " << name;
    return 0;
}

TEST_F(ShardCores, ARunOfPacketsToAnotherShardTakesOneDirectoryStripeAndLoginsTakeTheirLocksOnce) {
    uint64_t ids = Acquired(*m_pShared, "ids"), control = Acquired(*m_pShared, "control");
    int dest = Register(0, H(1)), other = Register(0, H(2)), sender = Register(1, H(3)), local = Register(1, H(4));
    EXPECT_EQ(ids + 4, Acquired(*m_pShared, "ids"));
    EXPECT_EQ(control + 4, Acquired(*m_pShared, "control")) << "one directory entry per login";
    S(0).Clear();
    struct Case_t {
        const char* what;
        std::vector<int> dests;  // one 16-byte packet to each, in order, in one block
        uint64_t stripes;
    } cases[] = {
        {"a run of 40", std::vector<int>(40, dest), 1},
        {"two runs", {dest, dest, other, other, other}, 2},
        {"each packet a run of its own", {dest, other, dest, other}, 4},
        {"a local destination takes none", std::vector<int>(40, local), 0},
    };
    // Each case is one block from H(3) on shard 1. Consecutive packets to the same id on shard 0
    // share one stripe acquisition: 40 to dest take 1; dest, dest, other, other, other take 2;
    // alternating ids take 4; packets to local, on shard 1 itself, take none.
    for (const Case_t& c : cases) {
        SCOPED_TRACE(c.what);
        uint64_t before = Acquired(*m_pShared, "directory stripes (sum)");
        std::string block;
        for (size_t i = 0; i < c.dests.size(); i++) block += Seq(16, c.dests[i], static_cast<int>(i));
        Feed(1, H(3), block);
        EXPECT_EQ(before + c.stripes, Acquired(*m_pShared, "directory stripes (sum)"));
        Pump();
    }
    // Over the cases, H(1) got 40 + 2 + 2 = 44 packets and H(2) got 3 + 2 = 5.
    EXPECT_EQ(44u, SeqsFrom(S(0).SentTo(H(1)), sender).size()) << "every run arrived";
    EXPECT_EQ(5u, SeqsFrom(S(0).SentTo(H(2)), sender).size());
}

// Linux: the state letter of a thread of this process ('S': asleep).
char ThreadState(long tid) {
    // The state letter is the first character after ") " in the stat file. rfind is used because
    // the thread's name inside the parentheses may itself contain ')'. Returns '?' when the text
    // is too short or has no ')'.
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    return paren == std::string::npos || paren + 2 >= text.size() ? '?' : text[paren + 2];
}

TEST(CountedLock, CountsEveryAcquisitionAndThoseThatWaitedForAnotherThread) {
    HMutex h = OS_MutexCreate(MT_BINARY);
    LockCounts_t counts;
    { CCountedLock lock(h, &counts); }
    EXPECT_EQ(1u, counts.acquired.load());
    EXPECT_EQ(0u, counts.contended.load()) << "a free lock is taken at the first try";
    // Held here while another thread takes it: released only once that one
    // sleeps, which it does only after its try failed.
    OS_MutexLock(h);
    // The other thread stores its id, fails a try while this thread holds h, then blocks inside
    // CCountedLock. This thread unlocks only once /proc shows that thread asleep, so the counted
    // lock had to wait: 2 acquired, 1 contended.
    std::atomic<long> tid{0};
    std::atomic<bool> tried{false};
    std::thread other([&] {
        tid = syscall(SYS_gettid);
        tried = OS_MutexTryLock(h);
        CCountedLock lock(h, &counts);
    });
    while (tid == 0 || ThreadState(tid) != 'S') std::this_thread::yield();
    OS_MutexUnlock(h);
    other.join();
    EXPECT_FALSE(tried.load()) << "a try fails while another thread holds the lock";
    EXPECT_EQ(2u, counts.acquired.load());
    EXPECT_EQ(1u, counts.contended.load());
    ASSERT_TRUE(OS_MutexTryLock(h));
    EXPECT_TRUE(OS_MutexIsHeld(h)) << "a lock taken by a try is recorded as one taken by a wait";
    OS_MutexUnlock(h);
    OS_MutexDestroy(h);
}

TEST(ShardWake, AShardIsWokenOnlyWhileItSleepsAndOnlyOnce) {
    HMutex control = OS_MutexCreate(MT_BINARY);
    {
        CRelayShared shared(control, 100, 0);
        shared.SetShards(2, 1 << 30);
        // With no work, BeforeWait returns false and the shard counts as asleep until AfterWait.
        // Only the first Wake in that span is counted.
        EXPECT_FALSE(shared.BeforeWait(0)) << "nothing waits";
        shared.Wake(0);
        shared.Wake(0);
        EXPECT_EQ(1u, shared.Wakeups()) << "one wake per sleep";
        shared.AfterWait(0);
        shared.Wake(0);
        EXPECT_EQ(1u, shared.Wakeups()) << "an awake shard is not woken";
        // Items in Ring(1, 0) count as work for shard 0, but only once published. After the push
        // alone, BeforeWait still returns false; after Publish, it returns true.
        ASSERT_TRUE(shared.Ring(1, 0).Push(SHARD_ITEM_RUN, 1, 1, 1, 0, "x", 1));
        EXPECT_FALSE(shared.BeforeWait(0)) << "unpublished items are not work yet";
        shared.AfterWait(0);
        shared.Ring(1, 0).Publish();
        EXPECT_TRUE(shared.BeforeWait(0)) << "published items keep the shard from sleeping";
        shared.AfterWait(0);
        // A requested resume also counts as work, and TakeResume hands it out only once.
        shared.RequestResume(0);
        EXPECT_TRUE(shared.BeforeWait(0));
        EXPECT_TRUE(shared.TakeResume(0));
        EXPECT_FALSE(shared.TakeResume(0));
    }
    OS_MutexDestroy(control);
}

TEST(ShardRing, ItemsArriveInOrderAcrossThreadsWithinTheByteBound) {
    // Eight slots and a bound of 100 bytes. A 300-byte item fits in an empty ring, but nothing
    // fits beside it. After it is popped, 8 one-byte items fill the slots long before the byte
    // bound is reached.
    CShardRing bounded(8, 100);
    EXPECT_TRUE(bounded.Push(SHARD_ITEM_RUN, 1, 1, 1, 0, std::string(300, 'a').data(), 300)) << "one item of any size";
    EXPECT_FALSE(bounded.Push(SHARD_ITEM_RUN, 2, 1, 1, 0, "b", 1)) << "but nothing beside it";
    bounded.Publish();
    ASSERT_NE(nullptr, bounded.Front());
    bounded.Pop();
    EXPECT_EQ(0, bounded.Bytes());
    for (int i = 0; i < 8; i++) EXPECT_TRUE(bounded.Push(SHARD_ITEM_RUN, i, 1, 1, 0, "c", 1));
    EXPECT_FALSE(bounded.Push(SHARD_ITEM_RUN, 9, 1, 1, 0, "d", 1)) << "no slot left";

    const int kItems = 200000;
    CShardRing ring(64, 1 << 20);
    std::atomic<bool> bad{false};
    // The consumer spins on Front until an item is published, and checks that both the uid and the
    // payload equal the next expected number.
    std::thread consumer([&] {
        for (int want = 0; want < kItems;) {
            const ShardItem_t* pItem = ring.Front();
            if (!pItem) continue;
            int got;
            memcpy(&got, pItem->data, 4);
            if (pItem->uid != want || got != want) bad = true;
            ring.Pop();
            want++;
        }
    });
    // Publishes every 7 items and also whenever Push fails. Otherwise a full ring holding only
    // unpublished items would never drain, and the producer would spin forever.
    for (int i = 0; i < kItems;) {
        if (ring.Push(SHARD_ITEM_RUN, i, 1, 1, 0, &i, 4)) {
            i++;
            if (i % 7 == 0) ring.Publish();
        } else {
            ring.Publish();
        }
    }
    ring.Publish();
    consumer.join();
    EXPECT_FALSE(bad.load());
    EXPECT_EQ(0, ring.Bytes());
}

TEST(RelayDirectory, ReplacedAndStaleLoginsUnderConcurrentShards) {
    CRelayDirectory directory(16);
    RelayEntry_t old, found;
    // Insert returns true only when it replaces an entry, which it hands back in old. Remove takes
    // out only an entry whose shard and second field match its arguments, so the replaced login's
    // Remove(7, 0, 1) leaves the newer entry in place.
    EXPECT_FALSE(directory.Insert(7, {0, 1, 5, nullptr}, &old));
    EXPECT_TRUE(directory.Insert(7, {1, 1, 5, nullptr}, &old));
    EXPECT_EQ(0, old.shard);
    EXPECT_FALSE(directory.Remove(7, 0, 1)) << "the replaced login removes nothing";
    ASSERT_TRUE(directory.Lookup(7, &found));
    EXPECT_EQ(1, found.shard);
    EXPECT_TRUE(directory.Remove(7, 1, 1));
    EXPECT_FALSE(directory.Lookup(7, &found));

    // Each thread logs its own ids in and out as a shard would, and looks up
    // the others': an entry found always is one somebody inserted whole.
    std::atomic<bool> bad{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; t++) {
        threads.emplace_back([&, t] {
            for (uint32_t gen = 1; gen <= 2000; gen++) {
                // Thread t owns the ids from 0 to 199 that equal t mod 4, so no two threads insert
                // the same id. uid + 1 belongs to the next thread, and every entry for an id
                // carries scope id times 3, so any other scope means a torn entry. Each remove
                // right after this thread's own insert must succeed.
                int uid = static_cast<int>(gen % 50) * 4 + t;
                RelayEntry_t replaced, seen;
                directory.Insert(uid, {t, gen, uid * 3, nullptr}, &replaced);
                if (directory.Lookup(uid + 1, &seen) && seen.scope != (uid + 1) * 3) bad = true;
                if (gen % 3 == 0 && !directory.Remove(uid, t, gen)) bad = true;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_FALSE(bad.load());
    size_t left = 0;  // ids whose last login was not removed
    // Each id's last login has a generation between 1951 and 2000, one generation per id. Sixteen
    // of those are multiples of 3 and were removed, so 34 ids per thread remain, 136 in all.
    for (uint32_t gen = 1951; gen <= 2000; gen++) left += gen % 3 != 0 ? 4 : 0;
    EXPECT_EQ(left, directory.Count());
}

}  // namespace
