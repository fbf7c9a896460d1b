// CCountedLock: holds a mutex that all of the relay's shards share for a
// scope, and counts the acquisition, and whether it found the mutex held by
// another thread and had to wait (a try first, then the wait). The counts
// live beside the lock they count (CountedMutex_t, or a directory stripe):
// they are written by the holder only, under the lock, so counting adds no
// cache line that another thread writes and no atomic read-modify-write.
// Any thread; the counts may be read at any time (LockFigure_t), each on
// its own.
#ifndef NB_LOBBY_SERVER_COUNTEDLOCK_H
#define NB_LOBBY_SERVER_COUNTEDLOCK_H

#include <atomic>
#include <cstdint>
#include <string>

#include "common/src/osutils.h"

// Acquisitions of one lock since it was made.
struct LockCounts_t {
    std::atomic<uint64_t> acquired{0};   // every acquisition
    std::atomic<uint64_t> contended{0};  // those that found it held by another thread and waited
};

// A lock shared by the shards with its counts. h is owned by whoever made it.
struct CountedMutex_t {
    HMutex h = nullptr;
    LockCounts_t counts;
};

// One lock's counts as a reader sees them.
struct LockFigure_t {
    std::string name;  // "keys", "directory stripes (sum)"...
    uint64_t acquired;
    uint64_t contended;
};

class CCountedLock {
public:
    CCountedLock(HMutex h, LockCounts_t* pCounts) : m_h(h) { Acquire(h, pCounts); }
    explicit CCountedLock(CountedMutex_t& lock) : CCountedLock(lock.h, &lock.counts) {}
    ~CCountedLock() { OS_MutexUnlock(m_h); }
    CCountedLock(const CCountedLock&) = delete;
    CCountedLock& operator=(const CCountedLock&) = delete;

    // Locks h and counts it, for a hold that spans scopes (OS_MutexUnlock ends it).
    static void Acquire(HMutex h, LockCounts_t* pCounts) {
        bool contended = !OS_MutexTryLock(h);
        if (contended) OS_MutexLock(h);
        // Only the holder writes: a load and a store are enough.
        Bump(pCounts->acquired);
        if (contended) Bump(pCounts->contended);
    }

    static LockFigure_t Figure(const char* name, const LockCounts_t& counts) {
        return {name, counts.acquired.load(std::memory_order_relaxed),
                counts.contended.load(std::memory_order_relaxed)};
    }

private:
    static void Bump(std::atomic<uint64_t>& count) {
        count.store(count.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    }

    HMutex m_h;  // not owned
};

#endif
