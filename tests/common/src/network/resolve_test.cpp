// The asynchronous resolver, without outside name servers: "localhost" comes
// from the hosts file and numeric names never leave the C library.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "common/src/network/resolve.h"
#include "tests/common/src/network/nettest.h"

namespace {

// The callbacks arrive on the resolver's thread, hence the atomic counters and the mutex around
// ip. delayMs sleeps before recording, so a destructor that did not wait would be caught with
// nothing recorded.
struct ResolveResult : public IResolveDNSCallback {
    std::mutex mutex;
    std::string ip;
    std::atomic<int> completed{0};
    std::atomic<int> failed{0};
    int delayMs = 0;  // a deliberately slow receiver
    void ResolveComplete(const char* address) override {
        if (delayMs) OS_Sleep(delayMs);
        std::lock_guard<std::mutex> guard(mutex);
        ip = address;
        completed++;
    }
    void ResolveFailed() override {
        if (delayMs) OS_Sleep(delayMs);
        failed++;
    }
};

}  // namespace

// The capture has to outlive the resolver for its log line to be counted. The inner scope ends the
// resolver before anything is checked.
TEST(Resolver, LocalhostResolvesToTheLoopbackAddressAndIsLogged) {
    nettest::LogCapture log;
    ResolveResult result;
    {
        CResolveDNS resolver("localhost", &result);
        resolver.Start();
    }  // the destructor waits for the outcome
    EXPECT_EQ(1, result.completed.load());
    EXPECT_EQ(0, result.failed.load());
    EXPECT_EQ("127.0.0.1", result.ip);
    EXPECT_EQ(1, log.Count("CResolveDNS: ip = 127.0.0.1"));
}

TEST(Resolver, NumericAddressesPassThroughAndUnknownNamesFail) {
    struct Case {
        const char* name;
        const char* ip;  // null: the lookup fails
    } cases[] = {{"10.1.2.3", "10.1.2.3"}, {"::1", "::1"}, {"no-such-host.invalid", nullptr}};
    for (const Case& c : cases) {
        ResolveResult result;
        {
            CResolveDNS resolver(c.name, &result);
            resolver.Start();
        }
        EXPECT_EQ(c.ip ? 1 : 0, result.completed.load()) << c.name;
        EXPECT_EQ(c.ip ? 0 : 1, result.failed.load()) << c.name;
        if (c.ip) {
            EXPECT_EQ(c.ip, result.ip);
        }
    }
}

// Construction alone starts no thread. The 50 ms sleep gives a lookup that had started wrongly
// time to answer.
TEST(Resolver, NothingHappensBeforeStart) {
    ResolveResult result;
    {
        CResolveDNS resolver("127.0.0.1", &result);
        // Deliberate: a started numeric lookup answers within microseconds.
        OS_Sleep(50);
        EXPECT_FALSE(resolver.IsThreadPresent());
        EXPECT_EQ(0, result.completed.load() + result.failed.load());
    }  // never started: destroyed without a callback
    EXPECT_EQ(0, result.completed.load() + result.failed.load());
}

// The resolver is deleted right after Start while the callback sleeps 100 ms, so completed reading
// 1 shows that delete joined the callback.
TEST(Resolver, DestructorWaitsForTheCallbackToFinish) {
    ResolveResult result;
    result.delayMs = 100;
    CResolveDNS* pResolver = new CResolveDNS("127.0.0.1", &result);
    pResolver->Start();
    delete pResolver;
    EXPECT_EQ(1, result.completed.load());
}

// A second Start on the same resolver aborts with this message.
TEST(ResolverDeathTest, StartingTwiceIsFatal) {
    ResolveResult result;
    CResolveDNS resolver("127.0.0.1", &result);
    resolver.Start();
    EXPECT_DEATH(resolver.Start(), "thread started twice");
}
