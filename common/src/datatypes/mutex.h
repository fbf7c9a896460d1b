// CMutex: a free-standing binary mutex with explicit Lock and UnLock, for
// process-wide statics and as a waiter's token. CScopedLock holds an OS mutex
// for a scope; CScopedUnlock releases a held one for a scope and takes it back
// at the end. Every lock paired in one scope uses these rather than a hand-
// written OS_MutexLock/OS_MutexUnlock pair.
#ifndef NB_COMMON_DATATYPES_MUTEX_H
#define NB_COMMON_DATATYPES_MUTEX_H

#include "common/src/osutils.h"

class CMutex {
public:
    CMutex() : m_hMutex(OS_MutexCreate(MT_BINARY)) {}
    // Must be unlocked.
    ~CMutex() { OS_MutexDestroy(m_hMutex); }
    CMutex(const CMutex&) = delete;
    CMutex& operator=(const CMutex&) = delete;

    void Lock() { OS_MutexLock(m_hMutex); }
    void UnLock() { OS_MutexUnlock(m_hMutex); }

private:
    HMutex m_hMutex;  // owned
};

class CScopedLock {
public:
    explicit CScopedLock(HMutex h) : m_h(h) { OS_MutexLock(m_h); }
    ~CScopedLock() { OS_MutexUnlock(m_h); }
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

private:
    HMutex m_h;  // not owned
};

// The caller holds the mutex; it is released for the scope.
class CScopedUnlock {
public:
    explicit CScopedUnlock(HMutex h) : m_h(h) { OS_MutexUnlock(m_h); }
    ~CScopedUnlock() { OS_MutexLock(m_h); }
    CScopedUnlock(const CScopedUnlock&) = delete;
    CScopedUnlock& operator=(const CScopedUnlock&) = delete;

private:
    HMutex m_h;  // not owned
};

#endif
