// The key table reconfigured by a reload: keys held keep the expiry they
// were deposited with, later deposits take the new lifetime (earlier or
// later than the old ones), and a lowered MaxKeys bounds only what comes.
#include <gtest/gtest.h>

#include <string>

#include "lobby/server/proxykeys.h"

TEST(ReloadKeys, NewLifetimeAndSizeApplyToDepositsFromThenOn) {
    const struct {
        int64_t before, after;  // lifetimes in ms (0: none)
        // At 9, 11 and 61 s: whether the key deposited before the reload,
        // and the one deposited after it, still serve.
        bool oldHeld[3], newHeld[3];
    } cases[] = {
        {60000, 10000, {true, true, false}, {true, false, false}},
        {10000, 60000, {true, false, false}, {true, true, false}},
        {0, 10000, {true, true, true}, {true, false, false}},
        {10000, 0, {true, false, false}, {true, true, true}},
    };
    const unsigned int atMs[3] = {9000, 11000, 61000};
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.before) + " -> " + std::to_string(c.after));
        CProxyKeys keys(10, c.before, 1000);
        const ProxyKey_t old[] = {{1, 10, kProxyNoScope}}, fresh[] = {{2, 20, kProxyNoScope}};
        ASSERT_TRUE(keys.Deposit(old, 1, 1000, true));
        keys.SetLimits(10, c.after);
        ASSERT_TRUE(keys.Deposit(fresh, 1, 1000, true));
        for (int i = 0; i < 3; i++) {
            int key;
            int64_t scope;
            EXPECT_EQ(c.oldHeld[i], keys.Find(1, 1000 + atMs[i], &key, &scope)) << atMs[i];
            EXPECT_EQ(c.newHeld[i], keys.Find(2, 1000 + atMs[i], &key, &scope)) << atMs[i];
            keys.Expire(1000 + atMs[i]);
            EXPECT_EQ((c.oldHeld[i] ? 1u : 0u) + (c.newHeld[i] ? 1u : 0u), keys.Count()) << "swept at " << atMs[i];
        }
    }
    CProxyKeys keys(3, 0, 0);
    const ProxyKey_t three[] = {{1, 1, kProxyNoScope}, {2, 2, kProxyNoScope}, {3, 3, kProxyNoScope}};
    const ProxyKey_t one[] = {{4, 4, kProxyNoScope}}, again[] = {{1, 9, kProxyNoScope}};
    ASSERT_TRUE(keys.Deposit(three, 3, 0, true));
    keys.SetLimits(2, 0);
    EXPECT_EQ(3u, keys.Count()) << "keys held stay";
    EXPECT_FALSE(keys.Deposit(one, 1, 0, true));
    EXPECT_TRUE(keys.Deposit(again, 1, 0, true)) << "an overwrite always fits";
}
