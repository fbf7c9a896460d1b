// Deposited keys: the text a lobby sends them in, and the table that holds
// them (its cap, all or nothing, and lifetimes in virtual time).
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "lobby/server/keytext.h"
#include "lobby/server/proxykeys.h"

// The table fixes the decimal form ParseInt32 accepts: an optional leading minus but no plus, at
// most ten digits, and values from INT_MIN to INT_MAX. So "0000000007" passes while the
// eleven-digit "00000000007" fails, 2147483648 and -2147483649 are refused, and hex, a trailing
// space or empty text all fail.
TEST(KeyText, Int32FieldsAreDecimalWithinRange) {
    const struct {
        const char* text;
        bool ok;
        int value;
    } cases[] = {{"0", true, 0},          {"-1", true, -1},          {"2147483647", true, INT_MAX},
                 {"-2147483648", true, INT_MIN}, {"2147483648", false, 0}, {"-2147483649", false, 0},
                 {"0000000007", true, 7}, {"00000000007", false, 0}, {"+5", false, 0},
                 {"-", false, 0},         {"", false, 0},            {"12a", false, 0},
                 {"0x10", false, 0},      {"9999999999", false, 0},  {"1 ", false, 0}};
    for (const auto& c : cases) {
        // value starts at 12345, so a success that never wrote the result shows as a mismatch;
        // after a failure the value is not checked at all.
        int value = 12345;
        EXPECT_EQ(c.ok, ParseInt32(c.text, strlen(c.text), &value)) << '"' << c.text << '"';
        if (c.ok) {
            EXPECT_EQ(c.value, value) << c.text;
        }
    }
}

// ParseKeyBody takes a key and an optional scope, separated by spaces or tabs, with surrounding
// whitespace and trailing CR/LF allowed. A newline between the two fields is refused. A missing
// scope leaves kProxyNoScope. The uid is not in the body: the caller passes it (9 here) and it
// must come back in key.uid.
TEST(KeyText, OneKeyIsAKeyAndAnOptionalScope) {
    const struct {
        const char* body;
        bool ok;
        int key;
        int64_t scope;
    } cases[] = {{"42", true, 42, kProxyNoScope},      {"42 7", true, 42, 7},
                 {"-42\t-7\r\n\r\n", true, -42, -7},   {"  42  ", true, 42, kProxyNoScope},
                 {"", false, 0, 0},                    {"\r\n", false, 0, 0},
                 {"42 7 9", false, 0, 0},              {"42\n7", false, 0, 0},
                 {"x", false, 0, 0},                   {"42 scope", false, 0, 0},
                 {"4294967296", false, 0, 0}};
    for (const auto& c : cases) {
        ProxyKey_t key = {};
        std::string why;
        EXPECT_EQ(c.ok, ParseKeyBody(c.body, strlen(c.body), 9, &key, &why)) << '"' << c.body << '"';
        if (c.ok) {
            EXPECT_EQ(9, key.uid);
            EXPECT_EQ(c.key, key.key) << c.body;
            EXPECT_EQ(c.scope, key.scope) << c.body;
        } else {
            EXPECT_FALSE(why.empty()) << c.body;
        }
    }
}

TEST(KeyText, ABatchIsTakenWholeOrRefusedAtItsFirstBadLine) {
    const struct {
        std::string text;
        int keys, badLine;  // badLine: 0 when it parses (or is empty), -1 for too many lines
    } cases[] = {
        {"1 10\n2 20 5\n", 2, 0},
        {"1 10\r\n2 20 5\r\n\r\n\n", 2, 0},
        {"1 10", 1, 0},
        {"1 10\n\n2 20\n", 0, 2},  // an empty line inside
        {"1 10\n2\n", 0, 2},       // no key
        {"1 10\n2 20 5 6\n", 0, 2},
        {"1 10\n2 20\nx 30\n", 0, 3},
        {"1 10\n2 2147483648\n", 0, 2},
        {"", 0, 0},
        {"\r\n", 0, 0},
    };
    for (const auto& c : cases) {
        // The vector starts with one entry and line with 99, so every case shows ParseKeyBatch
        // replacing its outputs. A refused batch leaves the vector empty rather than holding the
        // lines before the bad one.
        std::vector<ProxyKey_t> keys = {{1, 1, 1}};
        int line = 99;
        std::string why;
        bool ok = ParseKeyBatch(c.text.data(), c.text.size(), &keys, &line, &why);
        // Success is expected exactly when at least one key was parsed, so a blank body is a
        // failure, not an empty success.
        EXPECT_EQ(c.keys > 0, ok) << c.text;
        EXPECT_EQ(static_cast<size_t>(c.keys), keys.size()) << c.text;
        if (!ok) {
            EXPECT_EQ(c.badLine, line) << c.text << ": " << why;
        }
    }
    std::vector<ProxyKey_t> keys;
    int line = 0;
    std::string why, text = "1 10\n2 20 -3\n";
    ASSERT_TRUE(ParseKeyBatch(text.data(), text.size(), &keys, &line, &why));
    // In a batch the first field is the uid and the second the key, whereas ParseKeyBody gets the
    // uid from its caller.
    EXPECT_TRUE(keys[0].uid == 1 && keys[0].key == 10 && keys[0].scope == kProxyNoScope);
    EXPECT_TRUE(keys[1].uid == 2 && keys[1].key == 20 && keys[1].scope == -3);
    // The line bound: the last line allowed, and one more.
    std::string most;
    // Exactly kKeyBatchMaxLines lines are taken. One more makes the whole batch refused, with line
    // -1 and an empty vector, not a truncated prefix.
    for (int i = 0; i < kKeyBatchMaxLines; i++) most += std::to_string(i) + " 1\n";
    EXPECT_TRUE(ParseKeyBatch(most.data(), most.size(), &keys, &line, &why));
    EXPECT_EQ(static_cast<size_t>(kKeyBatchMaxLines), keys.size());
    most += "7 7\n";
    EXPECT_FALSE(ParseKeyBatch(most.data(), most.size(), &keys, &line, &why));
    EXPECT_EQ(-1, line);
    EXPECT_TRUE(keys.empty());
}

TEST(KeyTable, CappedDepositsStoreAllOrNothingAndOverwritesAreFree) {
    // The cap is 3 keys. The other two arguments are the lifetime and the starting tick, as in the
    // next test.
    CProxyKeys table(3, 0, 1000);
    const ProxyKey_t two[] = {{1, 10, kProxyNoScope}, {2, 20, 5}};
    // The last argument true makes the deposit subject to the cap; false, used further down, lets
    // it exceed the cap.
    ASSERT_TRUE(table.Deposit(two, 2, 1000, true));
    // Duplicates within a batch count once, and the later one wins.
    const ProxyKey_t again[] = {{2, 21, 6}, {3, 30, kProxyNoScope}, {3, 31, 7}, {1, 11, kProxyNoScope}};
    // Only uids new to the table count against the cap. This batch adds uid 3 alone, so the table
    // holds 1, 2 and 3, and for uid 3 the entry 31/7 replaces 30.
    ASSERT_TRUE(table.Deposit(again, 4, 1000, true));
    EXPECT_EQ(3u, table.Count());
    const ProxyKey_t past[] = {{1, 12, kProxyNoScope}, {4, 40, kProxyNoScope}};
    EXPECT_FALSE(table.Deposit(past, 2, 1000, true)) << "uid 4 would be the fourth";
    int key = 0;
    int64_t scope = 0;
    ASSERT_TRUE(table.Find(1, 1000, &key, &scope));
    EXPECT_EQ(11, key) << "the refused batch changed nothing";
    ASSERT_TRUE(table.Find(3, 1000, &key, &scope));
    EXPECT_TRUE(key == 31 && scope == 7);
    EXPECT_FALSE(table.Find(4, 1000, &key, &scope));
    // An embedding host's deposit is never refused.
    EXPECT_TRUE(table.Deposit(past, 2, 1000, false));
    EXPECT_EQ(4u, table.Count());
    const ProxyKey_t overwrite = {4, 41, kProxyNoScope}, fifth = {5, 50, kProxyNoScope};
    EXPECT_TRUE(table.Deposit(&overwrite, 1, 1000, true)) << "overwrites alone fit a table past the cap";
    EXPECT_FALSE(table.Deposit(&fifth, 1, 1000, true));
    // Remove reports whether the uid was held, so removing it twice returns true and then false.
    EXPECT_TRUE(table.Remove(4));
    EXPECT_FALSE(table.Remove(4));
    EXPECT_EQ(3u, table.Count());
}

TEST(KeyTable, KeysLiveTheirLifetimeFromTheirLastDepositAcrossTheTickWrap) {
    // The start is 4096 ms before the 32-bit tick wraps, so start + 30000 and all later times are
    // past zero. Key a lives to start + 59999. Key b, deposited again at start + 80000, lives to
    // start + 139999.
    const DWORD start = 0xFFFFF000u;  // the 32-bit tick wraps within the test
    const int64_t life = 60000;
    CProxyKeys table(1000, life, start);
    const ProxyKey_t a = {1, 10, kProxyNoScope}, b = {2, 20, 3};
    table.Deposit(&a, 1, start, true);
    table.Deposit(&b, 1, start + 30000, true);
    int key = 0;
    int64_t scope = 0;
    EXPECT_TRUE(table.Find(1, start + 59999, &key, &scope));
    // Find already treats an expired key as missing before Expire removes it; Expire then reports
    // it as one removal.
    EXPECT_FALSE(table.Find(1, start + 60000, &key, &scope)) << "expired even before a sweep";
    EXPECT_EQ(1u, table.Expire(start + 60000));
    table.Deposit(&b, 1, start + 80000, true);  // a fresh deposit restarts its life
    EXPECT_EQ(0u, table.Expire(start + 90000));
    EXPECT_TRUE(table.Find(2, start + 139999, &key, &scope));
    EXPECT_EQ(1u, table.Expire(start + 140000));
    EXPECT_EQ(0u, table.Count());
    // Lifetimes longer than the tick counter's range, stepped through.
    CProxyKeys longLived(10, int64_t(60) * 86400 * 1000, 0);
    longLived.Deposit(&a, 1, 0, true);
    DWORD now = 0;
    for (int day = 1; day <= 59; day++) {
        now += 86400000u;
        EXPECT_EQ(0u, longLived.Expire(now)) << day;
    }
    EXPECT_EQ(1u, longLived.Expire(now + 86400000u));
}

TEST(KeyTable, AKeyOverwrittenManyTimesExpiresOnceFromItsLastDeposit) {
    CProxyKeys table(10, 1000, 0);
    const ProxyKey_t a = {1, 10, kProxyNoScope};
    // After 100000 deposits of the same uid at tick 0, Expire at 1000 reports one removal, not one
    // per deposit.
    for (int i = 0; i < 100000; i++) ASSERT_TRUE(table.Deposit(&a, 1, 0, true));
    EXPECT_EQ(1u, table.Count());
    EXPECT_EQ(1u, table.Expire(1000)) << "only its last deposit counts";
}

TEST(KeyTableDeathTest, BoundsOutOfRangeAreFatal) {
    // A zero cap, a negative lifetime, or a lifetime past kProxyMaxKeyLifetimeMs each end the
    // process with a debug assertion report.
    EXPECT_DEATH(CProxyKeys(0, 0, 0), "Debug assert failed");
    EXPECT_DEATH(CProxyKeys(1, -1, 0), "Debug assert failed");
    EXPECT_DEATH(CProxyKeys(1, kProxyMaxKeyLifetimeMs + 1, 0), "Debug assert failed");
}
