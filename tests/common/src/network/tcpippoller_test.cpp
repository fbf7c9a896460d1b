// The poller's wake-up: a wake from any thread, with or without the owner's
// lock, ends a wait armed for it (or the next one); outside the armed window
// it does nothing; and however wakes race with the end of a wait, the poller
// never keeps reporting a wake nobody sent.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/src/datatypes/mutex.h"
#include "common/src/network/tcpippoller.h"

namespace {

class PollerWake : public ::testing::Test {
protected:
    void SetUp() override {
        m_hLock = OS_MutexCreate(MT_BINARY);
        m_Poller.Open(16, m_hLock);
    }
    void TearDown() override {
        m_Poller.Close();
        OS_MutexDestroy(m_hLock);
    }
    // One pass of the owner: arm, wait up to ms, disarm; whether a wake ended it.
    bool Pass(int ms) {
        {
            CScopedLock lock(m_hLock);
            m_Poller.ArmWake();
        }
        m_Poller.Wait(ms);
        bool woken = m_Poller.Woken();
        CScopedLock lock(m_hLock);
        m_Poller.DisarmWake();
        return woken;
    }

    HMutex m_hLock = nullptr;
    CTCPIPPoller m_Poller;
};

TEST_F(PollerWake, AWakeWithoutTheLockEndsARunningWaitAndOneBeforeItTheNextWait) {
    // Armed before the waker starts: its wake lands before or during the
    // wait, whatever the scheduler does, and ends it either way.
    {
        CScopedLock lock(m_hLock);
        m_Poller.ArmWake();
    }
    std::thread waker([&] { m_Poller.Wake(); });
    auto start = std::chrono::steady_clock::now();
    m_Poller.Wait(30000);
    EXPECT_TRUE(m_Poller.Woken());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
    waker.join();
    {
        CScopedLock lock(m_hLock);
        m_Poller.DisarmWake();
    }

    {
        CScopedLock lock(m_hLock);
        m_Poller.ArmWake();
    }
    m_Poller.Wake();
    m_Poller.Wait(30000);
    EXPECT_TRUE(m_Poller.Woken());
    CScopedLock lock(m_hLock);
    m_Poller.DisarmWake();
}

TEST_F(PollerWake, AWakeOutsideTheArmedWindowIsNotReported) {
    m_Poller.Wake();
    EXPECT_FALSE(Pass(0));
}

// The owner arms, looks at a flag, and waits only if it is not set; a waker
// sets the flag without the lock, then wakes. Whichever comes first, the
// owner never sleeps through a flag that was set.
TEST_F(PollerWake, APublicationBeforeAWakeIsNeverSleptThrough) {
    const int kRounds = 20000;
    std::atomic<int> flag{0}, round{0};
    std::thread waker([&] {
        for (int i = 1; i <= kRounds; i++) {
            while (round.load() != i) std::this_thread::yield();
            flag.store(1, std::memory_order_release);
            m_Poller.Wake();
        }
    });
    int slept = 0;
    for (int i = 1; i <= kRounds; i++) {
        // The waker runs while the wait is being armed.
        round.store(i);
        {
            CScopedLock lock(m_hLock);
            m_Poller.ArmWake();
        }
        if (!flag.load(std::memory_order_acquire)) {
            auto start = std::chrono::steady_clock::now();
            m_Poller.Wait(10000);
            // The waker sets the flag and wakes in every round: a wait that
            // ran its whole time missed the wake.
            if (std::chrono::steady_clock::now() - start >= std::chrono::milliseconds(9900)) slept++;
        }
        while (!flag.load()) std::this_thread::yield();
        flag.store(0);
        CScopedLock lock(m_hLock);
        m_Poller.DisarmWake();
    }
    waker.join();
    EXPECT_EQ(0, slept);
}

TEST_F(PollerWake, WakesRacingTheEndOfWaitsLeaveNoWakeBehind) {
    std::atomic<bool> stop{false};
    std::thread waker([&] {
        while (!stop.load()) m_Poller.Wake();
    });
    int woken = 0;
    for (int i = 0; i < 20000; i++) woken += Pass(i % 2) ? 1 : 0;
    stop = true;
    waker.join();
    EXPECT_GT(woken, 0);
    // A nudge written after the last disarm is reported once at most.
    Pass(0);
    EXPECT_FALSE(Pass(0));
    EXPECT_FALSE(Pass(0));
}

}  // namespace
