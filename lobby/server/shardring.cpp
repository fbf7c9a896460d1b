/*
 * Passes items from one shard to another through a power-of-two array indexed by 64-bit counters
 * that only grow. The producer fills slots at its private tail and makes them visible with a
 * sequentially consistent store of m_Tail in Publish. The consumer reads that tail with acquire,
 * then frees each item and hands its slot back with a release store of m_Head. m_Bytes is the one
 * figure both sides change, and the producer checks it to bound what the queued items carry.
 */
#include "lobby/server/shardring.h"

#include <cstdlib>
#include <cstring>

#include "common/src/cbase.h"

CShardRing::CShardRing(size_t slots, int64_t byteBound)
    : m_Mask(slots - 1), m_ByteBound(byteBound), m_Items(new ShardItem_t[slots]) {
    // The mask only maps counters onto slots when slots is a power of two: with 8 slots the mask
    // is 7, so counter 9 lands in slot 1.
    OS_ASSERT(slots >= 2 && (slots & (slots - 1)) == 0 && byteBound > 0);
}

CShardRing::~CShardRing() {
    // Walks up to the private tail, not the published one, so items pushed but never published are
    // freed too.
    for (uint64_t i = m_Head.load(); i != m_PrivateTail; i++) free(m_Items[i & m_Mask].data);
}

bool CShardRing::Push(ShardItemKind_t kind, int uid, uint32_t gen, int packets, uintptr_t lane, const void* data,
                      int length) {
    uint64_t head = m_Head.load(std::memory_order_acquire);
    // Full when the items in flight exceed the mask: with 8 slots, head 3 and private tail 11 give
    // 8 > 7, so the push fails.
    if (m_PrivateTail - head > m_Mask) return false;
    int64_t bytes = m_Bytes.load(std::memory_order_relaxed);
    // The bytes > 0 test lets a single item of any length into an empty ring.
    if (bytes > 0 && bytes + length > m_ByteBound) return false;
    char* copy = nullptr;
    if (length > 0) {
        copy = static_cast<char*>(malloc(static_cast<size_t>(length)));
        OS_ASSERTMSG(copy != nullptr, "Reason: %s", "out of memory for a packet between shards");
        memcpy(copy, data, static_cast<size_t>(length));
    }
    m_Items[m_PrivateTail & m_Mask] = {kind, uid, gen, packets, length, lane, copy};
    // The byte count grows at once, but the consumer sees the item only after Publish moves m_Tail
    // past it.
    m_Bytes.fetch_add(length, std::memory_order_relaxed);
    m_PrivateTail++;
    return true;
}

void CShardRing::Publish() {
    m_PublishedTail = m_PrivateTail;
    m_Tail.store(m_PrivateTail, std::memory_order_seq_cst);
}

const ShardItem_t* CShardRing::Front() {
    uint64_t head = m_Head.load(std::memory_order_relaxed);
    // m_Tail is read again only once the consumer has caught up with the tail it last read, so the
    // shared counter is loaded once per batch rather than once per item.
    if (head == m_ConsumerTail) {
        m_ConsumerTail = m_Tail.load(std::memory_order_acquire);
        if (head == m_ConsumerTail) return nullptr;
    }
    return &m_Items[head & m_Mask];
}

void CShardRing::Pop() {
    uint64_t head = m_Head.load(std::memory_order_relaxed);
    OS_ASSERT(head != m_ConsumerTail);
    ShardItem_t& item = m_Items[head & m_Mask];
    free(item.data);
    m_Bytes.fetch_sub(item.length, std::memory_order_relaxed);
    item.data = nullptr;
    // The release store comes after the slot is cleared, so the producer cannot overwrite a slot
    // whose data is still being freed.
    m_Head.store(head + 1, std::memory_order_release);
}
