// OS events: auto-reset, a signal before the wait is kept, waits end on time,
// and a signal from another thread is never lost.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "common/src/osutils.h"

namespace {

int64_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count();
}

struct EventTest : public ::testing::Test {
    void SetUp() override { h = OS_EventCreate(); }
    void TearDown() override { OS_EventDestroy(h); }
    HEvent h = nullptr;
};

}  // namespace

TEST_F(EventTest, SignalsAreKeptUntilOneWaitTakesThemAll) {
    // Each row: signals before the wait, the wait's limit, its result.
    struct Case_t {
        int signals;
        int timeoutMs;
        bool result;
    } cases[] = {{0, 0, false}, {1, 0, true}, {3, 0, true}, {1, 20, true}, {2, -1, true}, {0, 20, false}};
    for (const Case_t& c : cases) {
        SCOPED_TRACE(testing::Message() << c.signals << " signals, wait " << c.timeoutMs);
        for (int i = 0; i < c.signals; i++) OS_EventSignal(h);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(c.result, OS_EventWait(h, c.timeoutMs));
        // A set event never blocks the wait.
        if (c.result) {
            EXPECT_LT(ElapsedMs(start), 1000);
        }
        // Auto-reset: however many signals came, the next look finds none.
        EXPECT_FALSE(OS_EventWait(h, 0));
    }
}

TEST_F(EventTest, WaitEndsAtItsDeadlineNotBefore) {
    for (int timeoutMs : {1, 30, 120}) {
        SCOPED_TRACE(timeoutMs);
        auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(OS_EventWait(h, timeoutMs));
        int64_t elapsed = ElapsedMs(start);
        EXPECT_GE(elapsed, timeoutMs);
        EXPECT_LT(elapsed, timeoutMs + 2000);
    }
}

TEST_F(EventTest, SignalFromAnotherThreadWakesTheWaiterAtOnce) {
    std::atomic<bool> woken{false};
    auto start = std::chrono::steady_clock::now();
    std::thread waiter([&] { woken = OS_EventWait(h, 20000); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    OS_EventSignal(h);
    waiter.join();
    EXPECT_TRUE(woken);
    EXPECT_LT(ElapsedMs(start), 10000);
}

TEST(Event, PingPongNeverLosesAWakeUp) {
    // Two threads hand a turn back and forth; a lost signal would leave both
    // waiting until the (generous) limit, which the test would report.
    HEvent ping = OS_EventCreate(), pong = OS_EventCreate();
    const int rounds = 2000;
    std::atomic<int> missed{0};
    std::thread other([&] {
        for (int i = 0; i < rounds; i++) {
            if (!OS_EventWait(ping, 10000)) missed++;
            OS_EventSignal(pong);
        }
    });
    for (int i = 0; i < rounds; i++) {
        OS_EventSignal(ping);
        if (!OS_EventWait(pong, 10000)) missed++;
    }
    other.join();
    EXPECT_EQ(0, missed.load());
    EXPECT_FALSE(OS_EventWait(ping, 0));
    EXPECT_FALSE(OS_EventWait(pong, 0));
    OS_EventDestroy(ping);
    OS_EventDestroy(pong);
}

TEST(EventDeathTest, NullHandleIsFatal) {
    EXPECT_DEATH(OS_EventSignal(nullptr), "Debug assert failed on line [0-9]+ of common/src/osutils_events.cpp");
    EXPECT_DEATH(OS_EventWait(nullptr, 0), "common/src/osutils_events.cpp");
}
