// Linux implementation of the OS layer's events: a flag under a POSIX mutex
// with a condition variable on the monotonic clock, so a deadline does not
// move when the system clock is set. The mutex is a plain pthread one, not an
// HMutex: it is held only inside these calls, so the debug lock record has
// nothing to check, and the event stays usable as the innermost lock of all.
#include "common/src/osutils.h"

#include <errno.h>
#include <time.h>

#include "common/src/cbase.h"

struct OSEvent_t {
    pthread_mutex_t mutex;
    pthread_cond_t cond;  // on CLOCK_MONOTONIC
    bool bSet;            // under mutex
};

HEvent OS_EventCreate() {
    HEvent h = new OSEvent_t;
    h->bSet = false;
    OS_ASSERT(pthread_mutex_init(&h->mutex, nullptr) == 0);
    pthread_condattr_t attr;
    OS_ASSERT(pthread_condattr_init(&attr) == 0);
    OS_ASSERT(pthread_condattr_setclock(&attr, CLOCK_MONOTONIC) == 0);
    OS_ASSERT(pthread_cond_init(&h->cond, &attr) == 0);
    pthread_condattr_destroy(&attr);
    return h;
}

void OS_EventDestroy(HEvent h) {
    OS_ASSERT(h != nullptr);
    OS_ASSERT(pthread_cond_destroy(&h->cond) == 0);
    OS_ASSERT(pthread_mutex_destroy(&h->mutex) == 0);
    delete h;
}

void OS_EventSignal(HEvent h) {
    OS_ASSERT(h != nullptr);
    OS_ASSERT(pthread_mutex_lock(&h->mutex) == 0);
    // Already set: a waiter has been told, or the next wait will see it.
    if (!h->bSet) {
        h->bSet = true;
        OS_ASSERT(pthread_cond_signal(&h->cond) == 0);
    }
    OS_ASSERT(pthread_mutex_unlock(&h->mutex) == 0);
}

bool OS_EventWait(HEvent h, int timeoutMs) {
    OS_ASSERT(h != nullptr);
    struct timespec deadline;
    if (timeoutMs > 0) {
        OS_ASSERT(clock_gettime(CLOCK_MONOTONIC, &deadline) == 0);
        deadline.tv_sec += timeoutMs / 1000;
        deadline.tv_nsec += static_cast<long>(timeoutMs % 1000) * 1000000L;
        if (deadline.tv_nsec >= 1000000000L) {
            deadline.tv_sec++;
            deadline.tv_nsec -= 1000000000L;
        }
    }
    OS_ASSERT(pthread_mutex_lock(&h->mutex) == 0);
    // Loops over spurious wake-ups; a time-out ends it even then.
    while (!h->bSet && timeoutMs != 0) {
        int rc = timeoutMs < 0 ? pthread_cond_wait(&h->cond, &h->mutex)
                               : pthread_cond_timedwait(&h->cond, &h->mutex, &deadline);
        if (rc == ETIMEDOUT) break;
        OS_ASSERTMSG(rc == 0, "pthread_cond_wait failed: %d", rc);
    }
    bool set = h->bSet;
    h->bSet = false;
    OS_ASSERT(pthread_mutex_unlock(&h->mutex) == 0);
    return set;
}
