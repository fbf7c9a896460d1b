// CShardRing: what one shard hands another, in order. One producing shard
// and one consuming shard: each side is used under its own shard's lock
// only, so the ring needs no lock of its own, just the ordering of its two
// counters. Pushed items are invisible to the consumer until Publish, which
// the producer calls once per pass, so the consumer's cache line changes
// once per pass rather than once per packet. The bytes an item carries are
// bounded per ring: a full ring never blocks its producer, it says no.
#ifndef NB_LOBBY_SERVER_SHARDRING_H
#define NB_LOBBY_SERVER_SHARDRING_H

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

enum ShardItemKind_t : uint32_t {
    SHARD_ITEM_RUN = 0,   // packets for one login, already carrying their sender's id
    SHARD_ITEM_CONDEMN,   // that login was replaced elsewhere: drop it
};

struct ShardItem_t {
    ShardItemKind_t kind;
    int uid;              // the destination
    uint32_t gen;         // the destination's login it was meant for
    int packets;          // whole packets in data
    int length;           // bytes of data
    uintptr_t lane;       // the sender, for the destination's fair share
    char* data;           // owned by the ring while queued; null when length is 0
};

class CShardRing {
public:
    // slots: a power of two; byteBound: the bytes queued items may carry
    // (one item beyond it is taken when the ring is empty, so a packet of
    // any size gets through).
    CShardRing(size_t slots, int64_t byteBound);
    // Frees what is still queued, published or not.
    ~CShardRing();
    CShardRing(const CShardRing&) = delete;
    CShardRing& operator=(const CShardRing&) = delete;

    // Producer: copies length bytes into a new item; false, with nothing
    // queued, when the ring has no slot or no byte room.
    bool Push(ShardItemKind_t kind, int uid, uint32_t gen, int packets, uintptr_t lane, const void* data, int length);
    // Producer: true when items were pushed since the last Publish.
    bool Unpublished() const { return m_PrivateTail != m_PublishedTail; }
    // Producer: makes the pushed items visible (sequentially consistent, so
    // that a consumer that then says it sleeps is seen: see CRelayShared).
    void Publish();
    // Producer and consumer: the consumer found the producer waiting for room.
    std::atomic<bool>& ProducerWaiting() { return m_ProducerWaiting; }

    // Consumer: the oldest published item, or null.
    const ShardItem_t* Front();
    // Consumer: frees the front item's bytes and gives its slot back.
    void Pop();
    // Either side: true when published items wait.
    bool Pending() const {
        return m_Head.load(std::memory_order_relaxed) != m_Tail.load(std::memory_order_seq_cst);
    }
    // Bytes queued items carry.
    int64_t Bytes() const { return m_Bytes.load(std::memory_order_relaxed); }

private:
    size_t m_Mask;
    int64_t m_ByteBound;
    std::unique_ptr<ShardItem_t[]> m_Items;
    alignas(64) std::atomic<uint64_t> m_Head{0};   // written by the consumer
    alignas(64) std::atomic<uint64_t> m_Tail{0};   // published by the producer
    alignas(64) uint64_t m_PrivateTail = 0;        // producer only
    uint64_t m_PublishedTail = 0;                  // producer only
    std::atomic<int64_t> m_Bytes{0};               // added by the producer, taken off by the consumer
    std::atomic<bool> m_ProducerWaiting{false};
    uint64_t m_ConsumerTail = 0;                   // consumer only: the tail last read
};

#endif
