// Timers under virtual time: expiry counting, drift, polling, wrap of the
// tick counter, delivery rules and the manager's lock.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "common/src/osutils.h"
#include "common/src/timers.h"

namespace {

// Counts deliveries; with disableOnFirst set, the callback disables its own timer from inside
// TimerExpire, so a test can check whether further missed periods are still delivered.
struct CountingCallback : public ITimerCallback {
    int calls = 0;
    bool disableOnFirst = false;
    void TimerExpire(CTimer* pTimer) override {
        calls++;
        if (disableOnFirst) pTimer->Disable();
    }
};

}  // namespace

// A 1000 ms period with 3500 ms elapsed covers three boundaries (1000, 2000, 3000), so three calls
// are expected; the remaining 500 ms then reaches the fourth boundary at 4000.
TEST(Timers, NonDriftingTimerDeliversEveryMissedPeriodAndKeepsItsPhase) {
    CTimerManager manager;
    CountingCallback cb;
    CTimer* pTimer = manager.CreateTimer(1000, false, true, &cb);
    pTimer->Enable();
    OS_TestAdvanceTickCount(3500);
    manager.Dispatch();
    EXPECT_EQ(3, cb.calls);
    // Real time moves on a little between Enable and Dispatch.
    EXPECT_GE(pTimer->GetCounter(), 500);
    // The bound of 600 allows up to 100 ms of real time between Enable and Dispatch, on top of the
    // 500 ms of phase left over.
    EXPECT_LT(pTimer->GetCounter(), 600);
    OS_TestAdvanceTickCount(500);
    manager.Dispatch();
    EXPECT_EQ(4, cb.calls);
}

// The same 3500 ms as the non-drifting test, with only the second argument changed to true, yields
// a single call.
TEST(Timers, DriftingTimerCoalescesMissedPeriodsIntoOne) {
    CTimerManager manager;
    CountingCallback cb;
    CTimer* pTimer = manager.CreateTimer(1000, true, true, &cb);
    pTimer->Enable();
    OS_TestAdvanceTickCount(3500);
    manager.Dispatch();
    EXPECT_EQ(1, cb.calls);
    // The phase still reads about 500, so coalescing changes the number of calls but not where the
    // next period ends.
    EXPECT_GE(pTimer->GetCounter(), 500);
    EXPECT_LT(pTimer->GetCounter(), 600);
}

// With no callback, 350 ms over 100 ms leaves three expiries pending, and each GetState call
// consumes exactly one.
TEST(Timers, PolledAutoResetTimerReportsEachMissedPeriodOnce) {
    CTimerManager manager;
    CTimer* pTimer = manager.CreateTimer(100, false, true, nullptr);
    pTimer->Enable();
    OS_TestAdvanceTickCount(350);
    manager.Dispatch();
    EXPECT_TRUE(pTimer->GetState());
    EXPECT_TRUE(pTimer->GetState());
    EXPECT_TRUE(pTimer->GetState());
    EXPECT_FALSE(pTimer->GetState());
}

// With the third argument false, GetState reports the expiry without consuming it, so repeated
// reads stay true.
TEST(Timers, PolledLevelTimerStaysSetUntilClearedOrReenabled) {
    CTimerManager manager;
    CTimer* pTimer = manager.CreateTimer(100, false, false, nullptr);
    pTimer->Enable();
    OS_TestAdvanceTickCount(150);
    manager.Dispatch();
    EXPECT_TRUE(pTimer->GetState());
    EXPECT_TRUE(pTimer->GetState());
    pTimer->Restart();  // a fresh period does not consume the expiry
    EXPECT_TRUE(pTimer->GetState());
    pTimer->ClearState();
    EXPECT_FALSE(pTimer->GetState());

    // Restart began a fresh 100 ms period, so these 250 ms expire the timer again even though its
    // state was cleared.
    OS_TestAdvanceTickCount(250);
    manager.Dispatch();
    EXPECT_TRUE(pTimer->GetState());
    // Disabling drops the pending expiry as well, not just future ones.
    pTimer->Disable();
    EXPECT_FALSE(pTimer->GetState());
}

// -1 from both GetTimeLeft and GetCounter marks a timer that is not enabled.
TEST(Timers, CountersReportDisabledAndPendingStates) {
    CTimerManager manager;
    CTimer* pTimer = manager.CreateTimer(1000, false, false, nullptr);
    EXPECT_EQ(-1, pTimer->GetTimeLeft());
    EXPECT_EQ(-1, pTimer->GetCounter());
    EXPECT_FALSE(pTimer->IsTicking());
    pTimer->Enable();
    EXPECT_TRUE(pTimer->IsTicking());
    EXPECT_EQ(1000, pTimer->GetTimeLeft());
    OS_TestAdvanceTickCount(1200);
    manager.Dispatch();
    // After 1200 ms this non-auto-reset timer has stopped: no time is left, the counter holds the
    // full interval, and it is no longer ticking.
    EXPECT_EQ(0, pTimer->GetTimeLeft());
    EXPECT_EQ(1000, pTimer->GetCounter());
    EXPECT_FALSE(pTimer->IsTicking());
}

TEST(Timers, UpdateAcrossTheTickCounterWrapCountsOnlyTheTrueElapsedTime) {
    CTimerManager manager;
    CountingCallback cb;
    CTimer* pTimer = manager.CreateTimer(1000, false, true, &cb);
    // Put the counter 200 ms before its wrap.
    unsigned int now = OS_GetTickCount();
    // This advance lands the counter at 0xFFFFFFFF - 200, which leaves room for the few real
    // milliseconds checked below.
    OS_TestAdvanceTickCount(0xFFFFFFFFu - now - 200u);
    pTimer->Enable();
    unsigned int start = OS_GetTickCount();
    ASSERT_GT(start, 0xFFFFF000u);
    // From a start of about 0xFFFFFF37, adding 1500 wraps to about 1299. Unsigned subtraction
    // still yields 1500 elapsed, so one expiry is due and about 500 ms remain.
    pTimer->UpdateTicks(start + 1500u);  // wraps to a small value
    EXPECT_EQ(1, cb.calls);
    EXPECT_GE(pTimer->GetCounter(), 500);
    EXPECT_LT(pTimer->GetCounter(), 600);
}

TEST(Timers, DisabledTimerIsSkippedAndEnableStartsAFullPeriod) {
    CTimerManager manager;
    CountingCallback cb;
    CTimer* pTimer = manager.CreateTimer(1000, false, true, &cb);
    // These 5000 ms pass while the timer is disabled and must not count toward its first period.
    OS_TestAdvanceTickCount(5000);
    manager.Dispatch();
    EXPECT_EQ(0, cb.calls);
    pTimer->Enable();
    // 900 ms is short of a full 1000 ms period measured from Enable; the 150 ms added next brings
    // it to 1050.
    OS_TestAdvanceTickCount(900);
    manager.Dispatch();
    EXPECT_EQ(0, cb.calls);
    OS_TestAdvanceTickCount(150);
    manager.Dispatch();
    EXPECT_EQ(1, cb.calls);
}

TEST(Timers, SetIntervalKeepsThePhaseAndCountsTheExcess) {
    CTimerManager manager;
    CTimer* pTimer = manager.CreateTimer(1000, false, true, nullptr);
    pTimer->Enable();
    unsigned int start = OS_GetTickCount();
    pTimer->UpdateTicks(start + 700);
    // Shrinking the interval keeps the roughly 700 ms already run rather than restarting the
    // period.
    pTimer->SetInterval(300);
    int phase = pTimer->GetCounter();  // 700 plus the few ms between Enable and start
    EXPECT_GE(phase, 700);
    EXPECT_LT(phase, 800);
    pTimer->UpdateTicks(start + 700);  // ~700 ms of phase against 300: two expiries, ~100 left
    // The second UpdateTicks adds no time; the two expiries come from the kept phase alone (700 or
    // more against 300).
    EXPECT_EQ(300, pTimer->GetCounter());  // pending expiries show the interval
    EXPECT_TRUE(pTimer->GetState());
    EXPECT_TRUE(pTimer->GetState());
    EXPECT_FALSE(pTimer->GetState());
    // With both expiries consumed, the counter shows the leftover phase: for example, 705 - 600 =
    // 105.
    EXPECT_EQ(phase - 600, pTimer->GetCounter());
}

TEST(Timers, CallbackThatDisablesItsTimerEndsTheDelivery) {
    CTimerManager manager;
    CountingCallback cb;
    cb.disableOnFirst = true;
    CTimer* pTimer = manager.CreateTimer(100, false, true, &cb);
    pTimer->Enable();
    // 1000 ms over a 100 ms period would give ten deliveries, but the disable inside the first
    // call must stop the rest.
    OS_TestAdvanceTickCount(1000);
    manager.Dispatch();
    EXPECT_EQ(1, cb.calls);
    EXPECT_EQ(-1, pTimer->GetCounter());
}

TEST(Timers, ExpireDeliversAtOnceOnlyWhenEnabled) {
    CTimerManager manager;
    CountingCallback cb;
    CTimer* pTimer = manager.CreateTimer(1000, false, true, &cb);
    // Expire on a disabled timer delivers nothing.
    pTimer->Expire();
    EXPECT_EQ(0, cb.calls);
    pTimer->Enable();
    pTimer->Expire();
    EXPECT_EQ(1, cb.calls);
    // An immediate expiry restarts the phase at zero.
    EXPECT_EQ(0, pTimer->GetCounter());

    CTimer* pPolled = manager.CreateTimer(1000, true, true, nullptr);
    pPolled->Enable();
    pPolled->Expire();
    // On a drifting polled timer, two forced expiries leave only one pending state.
    pPolled->Expire();  // drifting: coalesced
    EXPECT_TRUE(pPolled->GetState());
    EXPECT_FALSE(pPolled->GetState());
}

TEST(Timers, DestroyTimerRemovesOnlyThatTimer) {
    CTimerManager manager;
    CountingCallback a, b;
    CTimer* pA = manager.CreateTimer(100, false, true, &a);
    CTimer* pB = manager.CreateTimer(100, false, true, &b);
    pA->Enable();
    pB->Enable();
    // The destroyed timer's callback must never run afterwards, and the other timer keeps its own
    // period.
    manager.DestroyTimer(pA);
    EXPECT_EQ(1, manager.GetTimerCount());
    OS_TestAdvanceTickCount(150);
    manager.Dispatch();
    EXPECT_EQ(0, a.calls);
    EXPECT_EQ(1, b.calls);
}

TEST(TimersDeathTest, IntervalBelowOneMillisecondIsRejected) {
    CTimerManager manager;
    // Interval 0 trips a debug assertion inside timers.cpp; the regex accepts any line number.
    EXPECT_DEATH(manager.CreateTimer(0, false, true, nullptr),
                 "Debug assert failed on line [0-9]+ of common/src/timers.cpp");
    CTimer* pTimer = manager.CreateTimer(10, false, true, nullptr);
    // SetInterval checks the same lower bound, with its own message that includes the value.
    EXPECT_DEATH(pTimer->SetInterval(-5), "Timer interval -5 ms is below 1 ms");
}

TEST(TimersDeathTest, DestroyingAForeignTimerIsFatal) {
    CTimerManager manager, other;
    CTimer* pForeign = other.CreateTimer(10, false, true, nullptr);
    // DestroyTimer checks ownership rather than unlinking a timer that belongs to another manager.
    EXPECT_DEATH(manager.DestroyTimer(pForeign), "DestroyTimer of a timer this manager does not own");
}

namespace {
// Creates a timer on the same manager from inside its callback, to probe reentry during Dispatch.
struct ReentrantCallback : public ITimerCallback {
    CTimerManager* pManager = nullptr;
    void TimerExpire(CTimer*) override { pManager->CreateTimer(10, false, true, nullptr); }
};
}  // namespace

TEST(TimersDeathTest, CreatingATimerFromACallbackOfTheSameManagerIsFatalNotAHang) {
    CTimerManager manager;
    ReentrantCallback cb;
    cb.pManager = &manager;
    CTimer* pTimer = manager.CreateTimer(10, false, true, &cb);
    pTimer->Enable();
    // Expire outside Dispatch runs the callback directly, so the nested CreateTimer succeeds and
    // the count becomes 2.
    pTimer->Expire();  // outside Dispatch: allowed
    EXPECT_EQ(2, manager.GetTimerCount());
    OS_TestAdvanceTickCount(20);
    // The 20 ms advance makes the 10 ms timer due, so Dispatch calls the callback while its pass
    // is active, and the nested create must abort instead of blocking on the manager's lock.
    EXPECT_DEATH(manager.Dispatch(), "CreateTimer called from a timer callback of the same manager");
}

namespace {
// Holds a dispatch pass open until release is set. Disabling first keeps the timer from being
// delivered again once the pass resumes.
struct BlockingCallback : public ITimerCallback {
    std::atomic<bool> inside{false};
    std::atomic<bool> release{false};
    void TimerExpire(CTimer* pTimer) override {
        pTimer->Disable();
        inside = true;
        while (!release) std::this_thread::yield();
    }
};
}  // namespace

TEST(TimerManagerThreads, CreateTimerFromAnotherThreadWaitsForTheDispatchPass) {
    CTimerManager manager;
    BlockingCallback cb;
    CTimer* pTimer = manager.CreateTimer(10, false, true, &cb);
    pTimer->Enable();
    OS_TestAdvanceTickCount(20);
    std::thread dispatcher([&] { manager.Dispatch(); });
    while (!cb.inside) std::this_thread::yield();
    std::atomic<bool> created{false};
    std::thread creator([&] {
        CTimer* pNew = manager.CreateTimer(10, false, true, nullptr);
        created = true;
        manager.DestroyTimer(pNew);
    });
    // 50 ms of real sleep gives the creator time to finish if nothing is holding it back.
    OS_Sleep(50);
    EXPECT_FALSE(created.load());  // held back by the pass's lock
    cb.release = true;
    // Releasing the callback ends the pass, after which the waiting CreateTimer must complete.
    dispatcher.join();
    creator.join();
    EXPECT_TRUE(created.load());
}

namespace {
struct OrderCallback : public ITimerCallback {
    std::vector<CTimer*>* pOrder = nullptr;
    CTimer* pToEnable = nullptr;
    void TimerExpire(CTimer* pTimer) override {
        pOrder->push_back(pTimer);
        if (pToEnable) pToEnable->Enable();
    }
};
}  // namespace

TEST(TimerRunningList, DispatchLooksOnlyAtTimersThatRunOrJustStopped) {
    CTimerManager manager;
    std::vector<CTimer*> timers;
    for (int i = 0; i < 1000; i++) timers.push_back(manager.CreateTimer(100, false, true, nullptr));
    // Creating timers lists none of them; only enabled timers go on the list Dispatch walks.
    EXPECT_EQ(0, manager.GetListedCount());
    timers[10]->Enable();
    timers[500]->Enable();
    timers[500]->Enable();  // listed once
    EXPECT_EQ(2, manager.GetListedCount());
    OS_TestAdvanceTickCount(150);
    manager.Dispatch();
    EXPECT_TRUE(timers[10]->GetState());
    EXPECT_TRUE(timers[500]->GetState());
    EXPECT_FALSE(timers[11]->GetState());
    timers[10]->Disable();
    // The disabled timer stays listed until this pass removes it, which takes the count from 2 to
    // 1.
    manager.Dispatch();  // a stopped timer leaves the list at the next pass
    EXPECT_EQ(1, manager.GetListedCount());
    // Destroying a listed timer takes it off the list too.
    manager.DestroyTimer(timers[500]);
    EXPECT_EQ(0, manager.GetListedCount());
    OS_TestAdvanceTickCount(150);
    manager.Dispatch();
    // Only the destroyed timer is gone from the 1000 created; the disabled ones still exist.
    EXPECT_EQ(999, manager.GetTimerCount());
    // Stopped and started again before a pass: still counts normally.
    timers[10]->Enable();
    timers[10]->Disable();
    // The second Enable must not list the timer twice or lose its place, so one period still
    // expires it once.
    timers[10]->Enable();
    OS_TestAdvanceTickCount(150);
    manager.Dispatch();
    EXPECT_TRUE(timers[10]->GetState());
}

TEST(TimerRunningList, TimersStartedInAnyOrderExpireInCreationOrder) {
    CTimerManager manager;
    std::vector<CTimer*> order;
    OrderCallback cb;
    cb.pOrder = &order;
    CTimer* pFirst = manager.CreateTimer(100, false, true, &cb);
    CTimer* pSecond = manager.CreateTimer(100, false, true, &cb);
    CTimer* pThird = manager.CreateTimer(100, false, true, &cb);
    // Enabled in reverse order, the timers must still be delivered in the order they were created.
    pThird->Enable();
    pFirst->Enable();
    pSecond->Enable();
    OS_TestAdvanceTickCount(150);
    manager.Dispatch();
    ASSERT_EQ(3u, order.size());
    EXPECT_EQ(pFirst, order[0]);
    EXPECT_EQ(pSecond, order[1]);
    EXPECT_EQ(pThird, order[2]);
}

TEST(TimerRunningList, TimerStartedByACallbackCountsFromTheNextPass) {
    CTimerManager manager;
    std::vector<CTimer*> order;
    OrderCallback first, second;
    first.pOrder = &order;
    second.pOrder = &order;
    CTimer* pFirst = manager.CreateTimer(100, false, true, &first);
    CTimer* pSecond = manager.CreateTimer(100, false, true, &second);
    // The first timer's callback enables the second timer during the pass.
    first.pToEnable = pSecond;
    pFirst->Enable();
    OS_TestAdvanceTickCount(150);
    manager.Dispatch();
    // The second timer's period began inside this pass: nothing is due yet.
    ASSERT_EQ(1u, order.size());
    // The 150 ms advance came before the second timer was enabled, so that time does not count
    // toward its period.
    EXPECT_GT(pSecond->GetTimeLeft(), 0);
    first.pToEnable = nullptr;
    // 100 ms completes the second timer's period, and the first timer expires again in the same
    // pass, ahead of it by creation order.
    OS_TestAdvanceTickCount(100);
    manager.Dispatch();
    ASSERT_EQ(3u, order.size());
    EXPECT_EQ(pFirst, order[1]);
    EXPECT_EQ(pSecond, order[2]);
}

namespace {
// Records its id in a shared vector, so the test can compare delivery order with creation order.
struct IdCallback : public ITimerCallback {
    std::vector<int>* pOrder = nullptr;
    int id = 0;
    void TimerExpire(CTimer*) override { pOrder->push_back(id); }
};
}  // namespace

// Destroying takes a timer out wherever it stands (its slot goes to the
// last one): the rest keep running, in creation order, once each.
TEST(TimerRunningList, DestroyingAnyTimersLeavesTheRestRunningInCreationOrder) {
    CTimerManager manager;
    std::vector<int> order;
    std::vector<IdCallback> callbacks(200);
    std::vector<CTimer*> timers;
    for (int i = 0; i < 200; i++) {
        callbacks[i].pOrder = &order, callbacks[i].id = i;
        // Level timers: each expires once in the single 100 ms pass below.
        timers.push_back(manager.CreateTimer(100, false, false, &callbacks[i]));
        timers.back()->Enable();
    }
    timers[2]->Disable();
    // This pass removes timers[2] from the list while it remains created.
    manager.Dispatch();  // off the list
    for (int i = 199; i >= 0; i -= 3) manager.DestroyTimer(timers[i]);  // the last, then every third
    manager.DestroyTimer(timers[0]);
    timers[2]->Enable();  // listed again, behind the hole the last one left
    // i from 199 down to 1 in steps of 3 is 67 timers; with timers[0] that makes 68 destroyed, so
    // 132 of 200 remain, and all of them are listed.
    EXPECT_EQ(132, manager.GetTimerCount());
    EXPECT_EQ(132, manager.GetListedCount());
    OS_TestAdvanceTickCount(100);
    manager.Dispatch();
    std::vector<int> expected;
    for (int i = 1; i < 200; i++)
        if ((199 - i) % 3 != 0) expected.push_back(i);
    EXPECT_EQ(expected, order);
    // Destroying every remaining timer must empty both the timer count and the list.
    for (int i : expected) manager.DestroyTimer(timers[i]);
    EXPECT_EQ(0, manager.GetTimerCount());
    EXPECT_EQ(0, manager.GetListedCount());
}
