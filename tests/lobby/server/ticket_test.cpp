// Signed tickets: the text and its MAC against an independent HMAC, the
// secret file's rules, ticket logins in the core beside deposited keys, the
// relay's start-up refusals, and a reload under a running relay.
#include <gtest/gtest.h>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <mutex>
#include <thread>

#include "common/src/iniparser.h"
#include "common/src/log.h"
#include "lobby/common/relayclient.h"
#include "lobby/server/ticket.h"
#include "tests/support/process.h"
#include "tests/support/relayharness.h"
#include "tests/support/relaypackets.h"
#include "tests/support/tempdir.h"

namespace {

// C is in neither fixture's file, so tickets it signs are refused there; it is loaded only beside
// A where a ticket from A must still verify.
const std::string kSecretA = "0123456789abcdef0123456789abcdef";
const std::string kSecretB = "rotated-secret-rotated-secret-rotated";
const std::string kSecretC = "some-other-relay-some-other-relay-xyz";
// This fixed time is passed to Verify and to TicketTestSetClock, and expiries are written as
// offsets from it, such as kNow + 60.
const int64_t kNow = 1800000000;

std::mutex g_LogMutex;
std::string g_Log;
// Lines are appended under a mutex because the TicketRelay tests log from the pump and reload
// threads while the test thread reads.
void CaptureLog(const char* text, const char*) {
    std::lock_guard<std::mutex> guard(g_LogMutex);
    g_Log += text;
    g_Log += "\n";
}
std::string Logged() {
    std::lock_guard<std::mutex> guard(g_LogMutex);
    return g_Log;
}
int Count(const std::string& text, const std::string& part) {
    int n = 0;
    // The search restarts one character past each match, so overlapping matches count: "aaa" holds
    // "aa" twice.
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
    return n;
}

// "v1:" + fields + ":" + the MAC of secret over "natbridge-ticket-v1:UID:" +
// fields, computed here and not by the code under test.
std::string Signed(const std::string& secret, int uid, const std::string& fields) {
    // The uid is bound by the MAC but not written into the ticket text, so a ticket signed for uid
    // 8 fails when verified for uid 7.
    std::string message = "natbridge-ticket-v1:" + std::to_string(uid) + ":" + fields;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
         reinterpret_cast<const unsigned char*>(message.data()), message.size(), digest, &length);
    std::string hex;
    char two[3];
    // SHA-256 gives 32 bytes, written here as 64 lowercase hex digits, two per byte.
    for (unsigned int i = 0; i < length; i++) {
        snprintf(two, sizeof two, "%02x", digest[i]);
        hex += two;
    }
    return "v1:" + fields + ":" + hex;
}

std::string AuthPacket(int uid, const std::string& ticket) {
    // The first 12 bytes of the packet RelayPacket builds, from the given length, the uid and
    // PH_TYPE_AUTH, are followed by the ticket text. The length field counts the header plus the
    // text.
    return RelayPacket(static_cast<int>(kProxyHeaderSize + ticket.size()), uid, PH_TYPE_AUTH).substr(0, 12) + ticket;
}

// The defaults of a 3600 lifetime and a 30 skew are the bounds VerificationTable checks. A text
// SetText refuses fails the calling test, yet the object is still returned.
std::shared_ptr<CTicketSecrets> Secrets(const std::string& text, int64_t maxLifetime = 3600, int64_t skew = 30) {
    std::shared_ptr<CTicketSecrets> p(new CTicketSecrets(maxLifetime, skew));
    std::string why;
    EXPECT_TRUE(p->SetText(text.data(), text.size(), &why)) << why;
    return p;
}

}  // namespace

// The bytes a lobby must produce, pinned by values computed outside this
// code base (Python's hmac): minting and verifying agree with them.
TEST(Ticket, MintedTextIsTheDocumentedHmacSha256) {
    EXPECT_EQ("v1:42:1700000000:c52a5173831294673564c835fb18d05df4514e7f0245923856e3a10b5ef5a293",
              MintTicket(kSecretA, 1001, 42, 1700000000));
    // An unscoped ticket has an empty scope field, hence "v1::". The negative uid appears only
    // inside the MAC.
    EXPECT_EQ("v1::1700000000:d36a177458d78dce2077c50e117d4a25cd930ea7960b8451d455b81627b91981",
              MintTicket(kSecretA, -7, kProxyNoScope, 1700000000));
    // The third case checks MintTicket against the local Signed helper for scope 0 and expiry 99.
    EXPECT_EQ(Signed(kSecretB, 5, "0:99"), MintTicket(kSecretB, 5, 0, 99));
}

// The two recipes operations.md gives a lobby (Python's hmac, the openssl
// command line) mint what the relay takes.
TEST(Ticket, DocumentedMintingRecipesAgree) {
    std::string python = RunCommand(
        "python3 -c 'import hashlib, hmac\n"
        "s, e, u = \"7\", 1700000000, 1001\n"
        "mac = hmac.new(b\"" + kSecretA + "\", f\"natbridge-ticket-v1:{u}:{s}:{e}\".encode(), "
        "hashlib.sha256).hexdigest()\n"
        "print(f\"v1:{s}:{e}:{mac}\")'");
    // The output, not the status: a test before may have left a handler that reaps children.
    if (python.empty()) GTEST_SKIP() << "no python3";
    // print adds a line end, so one is appended to the minted text before comparing.
    EXPECT_EQ(MintTicket(kSecretA, 1001, 7, 1700000000) + "\n", python);
    CTempDir dir;
    // The script signs with only the first line of the file, read by head -n 1, which matches the
    // rule that the first secret signs.
    WriteFile(dir / "secret", kSecretA + "\n" + kSecretB + "\n");
    WriteFile(dir / "mint.sh", "U=-1001 S= E=1700000000\n"
                               "MAC=$(printf 'natbridge-ticket-v1:%s:%s:%s' \"$U\" \"$S\" \"$E\" |\n"
                               "      openssl dgst -sha256 -hmac \"$(head -n 1 " + (dir / "secret") +
                                   ")\" -r | cut -d ' ' -f 1)\n"
                               "echo \"v1:$S:$E:$MAC\"\n");
    std::string openssl = RunCommand("sh " + (dir / "mint.sh"));
    // Without the openssl command the MAC comes out empty and the script prints only the fields,
    // so that output means skip.
    if (openssl == "v1::1700000000:\n") GTEST_SKIP() << "no openssl command";
    EXPECT_EQ(MintTicket(kSecretA, -1001, kProxyNoScope, 1700000000) + "\n", openssl);
}

TEST(Ticket, VerificationTable) {
    // With lifetime 3600 and skew 30, expiries from kNow - 30 to kNow + 3630 are accepted. kNow -
    // 31 is expired and kNow + 3631 is bad.
    auto secrets = Secrets(kSecretA + "\n" + kSecretB + "\n");  // lifetime 3600, skew 30
    const std::string e = std::to_string(kNow + 60);
    // A MAC of the right length and alphabet, so the texts using it fail on their fields and not
    // on the MAC's shape.
    const std::string mac64(64, 'a');
    // The edits work on fixed offsets. "v1:" is 3 characters, so replace(3, 2) rewrites the scope
    // "42". "v1:42:" is 6, so replace(6, 10, e) puts the 10-digit kNow + 60 over an expiry signed
    // as kNow + 61. "MAC one short" keeps 3 + 3 + 10 + 1 + 63 characters, which is all but the
    // last hex digit.
    const struct {
        const char* what;
        std::string text;  // for uid 7
        TicketResult_t result;
        int64_t scope;
    } cases[] = {
        {"unscoped", Signed(kSecretA, 7, ":" + e), TICKET_OK, kProxyNoScope},
        {"scoped", Signed(kSecretA, 7, "42:" + e), TICKET_OK, 42},
        {"scope 0", Signed(kSecretA, 7, "0:" + e), TICKET_OK, 0},
        {"largest scope", Signed(kSecretA, 7, "2147483647:" + e), TICKET_OK, INT_MAX},
        {"second secret verifies", Signed(kSecretB, 7, "42:" + e), TICKET_OK, 42},
        {"unknown secret", Signed(kSecretC, 7, "42:" + e), TICKET_BAD, 0},
        {"another uid's", Signed(kSecretA, 8, "42:" + e), TICKET_BAD, 0},
        {"scope changed", Signed(kSecretA, 7, "42:" + e).replace(3, 2, "43"), TICKET_BAD, 0},
        {"scope dropped", Signed(kSecretA, 7, "42:" + e).erase(3, 2), TICKET_BAD, 0},
        {"expiry changed", Signed(kSecretA, 7, "42:" + std::to_string(kNow + 61)).replace(6, 10, e), TICKET_BAD, 0},
        {"expiry within the skew", Signed(kSecretA, 7, "42:" + std::to_string(kNow - 30)), TICKET_OK, 42},
        {"expired past the skew", Signed(kSecretA, 7, "42:" + std::to_string(kNow - 31)), TICKET_EXPIRED, 0},
        {"expiry 0", Signed(kSecretA, 7, ":0"), TICKET_EXPIRED, 0},
        {"lifetime plus skew ahead", Signed(kSecretA, 7, ":" + std::to_string(kNow + 3630)), TICKET_OK, kProxyNoScope},
        {"too far ahead", Signed(kSecretA, 7, ":" + std::to_string(kNow + 3631)), TICKET_BAD, 0},
        {"far future", Signed(kSecretA, 7, ":999999999999999999"), TICKET_BAD, 0},
        // Well signed, but not the one way to write the fields.
        {"scope with a sign", Signed(kSecretA, 7, "+42:" + e), TICKET_BAD, 0},
        {"negative scope", Signed(kSecretA, 7, "-42:" + e), TICKET_BAD, 0},
        {"scope with a leading zero", Signed(kSecretA, 7, "042:" + e), TICKET_BAD, 0},
        {"scope past 32 bits", Signed(kSecretA, 7, "2147483648:" + e), TICKET_BAD, 0},
        {"scope with a blank", Signed(kSecretA, 7, " 42:" + e), TICKET_BAD, 0},
        {"expiry with a leading zero", Signed(kSecretA, 7, "42:0" + e), TICKET_BAD, 0},
        {"expiry of 19 digits", Signed(kSecretA, 7, "42:1000000000000000000"), TICKET_BAD, 0},
        {"empty expiry", Signed(kSecretA, 7, "42:"), TICKET_BAD, 0},
        {"a fourth field", Signed(kSecretA, 7, "42:" + e + ":1"), TICKET_BAD, 0},
        // Broken texts.
        {"uppercase MAC", [&] {
             std::string t = Signed(kSecretA, 7, "42:" + e);
             for (char& c : t) c = static_cast<char>(toupper(c));
             // The whole ticket is uppercased and "v1" restored; the fields are digits, so only
             // the MAC's hex letters change.
             return "v1" + t.substr(2);
         }(), TICKET_BAD, 0},
        {"MAC one short", Signed(kSecretA, 7, "42:" + e).substr(0, 3 + 3 + 10 + 1 + 63), TICKET_BAD, 0},
        {"MAC one long", Signed(kSecretA, 7, "42:" + e) + "0", TICKET_BAD, 0},
        {"line end after", Signed(kSecretA, 7, "42:" + e) + "\n", TICKET_BAD, 0},
        {"NUL after", Signed(kSecretA, 7, "42:" + e) + std::string(1, '\0'), TICKET_BAD, 0},
        {"another version", "v2" + Signed(kSecretA, 7, "42:" + e).substr(2), TICKET_BAD, 0},
        {"empty", "", TICKET_BAD, 0},
        {"version alone", "v1:", TICKET_BAD, 0},
        {"no expiry", "v1:42:" + mac64, TICKET_BAD, 0},
        {"no MAC", "v1:42:" + e, TICKET_BAD, 0},
        {"longest text plus one", "v1:1:" + std::string(kTicketMaxText - 5 - 65, '1') + ":" + mac64 + "0", TICKET_BAD,
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The scope starts at -1 so that one left unwritten would show, but it is compared only
        // for accepted tickets.
        int64_t scope = -1;
        EXPECT_EQ(c.result, secrets->Verify(7, c.text.data(), c.text.size(), kNow, &scope)) << c.text;
        if (c.result == TICKET_OK) {
            EXPECT_EQ(c.scope, scope);
        }
    }
}

// The first secret signs; one file with only the second verifies what the
// first of another signed only when it is the same secret.
TEST(Ticket, OnlyTheFirstSecretSigns) {
    // Lines separated by "\r\n" are accepted, giving two secrets.
    auto both = Secrets(kSecretA + "\r\n" + kSecretB);
    EXPECT_EQ(2, both->Secrets());
    std::string ticket = both->Mint(9, 3, kNow + 10);
    EXPECT_EQ(MintTicket(kSecretA, 9, 3, kNow + 10), ticket);
    int64_t scope = 0;
    EXPECT_EQ(TICKET_BAD, Secrets(kSecretB)->Verify(9, ticket.data(), ticket.size(), kNow, &scope));
    // Verification tries every loaded secret, so A on the second line still verifies what A
    // signed.
    EXPECT_EQ(TICKET_OK, Secrets(kSecretC + "\n" + kSecretA)->Verify(9, ticket.data(), ticket.size(), kNow, &scope));
}

TEST(Ticket, SecretFileRules) {
    const std::string s31(31, 's'), s32(32, 's');
    const struct {
        std::string text;
        int secrets;  // 0: refused
        const char* why;
    } cases[] = {
        {s32, 1, ""},
        {s32 + "\n", 1, ""},
        {s32 + "\r\n" + kSecretB + "\r\n\r\n", 2, ""},
        {s32 + " with blanks  ", 1, ""},
        {"", 0, "holds no secret"},
        {"\n\n", 0, "holds no secret"},
        {s31, 0, "line 1 has 31 characters, at least 32 are needed"},
        {s32 + "\n" + s31, 0, "line 2 has 31 characters"},
        {s32 + "\n\n" + s32, 0, "line 2 has 0 characters"},
        {s32 + "\n" + s32 + "\n" + s32, 0, "holds more than two lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        CTicketSecrets secrets(60, 0);
        std::string why;
        EXPECT_EQ(c.secrets > 0, secrets.SetText(c.text.data(), c.text.size(), &why));
        EXPECT_EQ(c.secrets, secrets.Secrets());
        // An empty expected reason is found at position 0 of any text, so accepted cases check
        // only the result and the count.
        EXPECT_NE(std::string::npos, why.find(c.why)) << why;
    }
    // A refused text leaves the secrets as they were.
    CTicketSecrets kept(60, 0);
    std::string why;
    ASSERT_TRUE(kept.SetText(s32.data(), s32.size(), &why));
    EXPECT_FALSE(kept.SetText(s31.data(), s31.size(), &why));
    // The secret from the accepted text still mints, which shows the refused text changed nothing.
    EXPECT_EQ(MintTicket(s32, 1, 1, 1), kept.Mint(1, 1, 1));

    CTempDir dir;
    const struct {
        const char* name;
        std::string text;
        int mode;  // -1: a directory; -2: absent
        const char* why;
    } files[] = {
        {"ok", s32, 0600, nullptr},
        {"group", s32, 0640, nullptr},
        {"world", s32, 0644, "may be read by every user"},
        {"world-only", s32, 0604, "may be read by every user"},
        {"absent", "", -2, "cannot be read: No such file or directory"},
        {"dir", "", -1, "is not a file of at most 4096 bytes"},
        {"large", std::string(4097, 's'), 0600, "is not a file of at most 4096 bytes"},
        {"short", s31, 0600, "line 1 has 31 characters"},
    };
    for (const auto& f : files) {
        SCOPED_TRACE(f.name);
        std::string path = dir / f.name;
        if (f.mode == -1) {
            ASSERT_EQ(0, mkdir(path.c_str(), 0700));
        }
        if (f.mode >= 0) {
            WriteFile(path, f.text);
            ASSERT_EQ(0, chmod(path.c_str(), static_cast<mode_t>(f.mode)));
        }
        CTicketSecrets secrets(60, 0);
        EXPECT_EQ(f.why == nullptr, secrets.Load(path.c_str(), &why));
        if (f.why) {
            // Only the start of the reason is compared because it can go on with more text, such
            // as the system's error message.
            EXPECT_EQ(f.why, why.substr(0, strlen(f.why)));
        }
    }
}

namespace {

// The core over a recording transport, with tickets of secrets A and B.
class TicketLogin : public ::testing::Test {
protected:
    void SetUp() override {
        g_Log.clear();
        Log_SetCallback(CaptureLog);
        // The relay checks tickets against this pinned clock; TearDown resets it to 0 only after
        // the relay is destroyed.
        TicketTestSetClock(kNow);
        ProxyLimits_t limits;
        // With three allowed failures, the third refused login drops the connection.
        limits.maxAuthFailures = 3;
        m_pRelay.reset(new CHarnessRelay(nullptr, limits));
        m_pRelay->SetTickets(Secrets(kSecretA + "\n" + kSecretB));
    }
    void TearDown() override {
        m_pRelay.reset();
        TicketTestSetClock(0);
    }
    HConnection Connect(int i) {
        HConnection h = CHarnessRelay::Handle(i);
        m_pRelay->ClientConnect(h);
        return h;
    }
    // bytes is taken by value so its buffer can be passed as a writable pointer.
    void Feed(HConnection h, std::string bytes) { m_pRelay->ClientData(h, &bytes[0], static_cast<int>(bytes.size())); }
    uint64_t Refused(int cause) { return m_pRelay->GetStats().loginsRefused[cause].load(); }
    std::unique_ptr<CHarnessRelay> m_pRelay;
};

}  // namespace

// A ticket logs in like a deposited key with its scope: the reply, data only
// within the scope, a reconnect with the same ticket booting the first login.
TEST_F(TicketLogin, TicketLogsInBesideDepositedKeysWithItsScope) {
    m_pRelay->SetKey(20, 200, 5);  // scope 5
    m_pRelay->SetKey(21, 210);     // no scope
    HConnection t5 = Connect(1), k5 = Connect(2), tNone = Connect(3), kNone = Connect(4), again = Connect(5);
    // The ticket is kept for the reconnect later in the test.
    std::string ticket5 = MintTicket(kSecretA, 10, 5, kNow + 60);
    Feed(t5, AuthPacket(10, ticket5));
    // Each key packet is 16 bytes: a header giving length 16, the uid and PH_TYPE_AUTH, followed
    // by the key.
    ProxyAuth_t key5 = {{16, 20, PH_TYPE_AUTH}, 200}, keyNone = {{16, 21, PH_TYPE_AUTH}, 210};
    Feed(k5, std::string(reinterpret_cast<char*>(&key5), 16));
    Feed(tNone, AuthPacket(11, MintTicket(kSecretB, 11, kProxyNoScope, kNow + 60)));  // the second secret's
    Feed(kNone, std::string(reinterpret_cast<char*>(&keyNone), 16));
    for (HConnection h : {t5, k5, tNone, kNone}) EXPECT_EQ(LoginReply(PH_TYPE_AUTH, 0), m_pRelay->SentTo(h));
    // "for 1" matches the ticket uids 10 and 11 but not the key uids 20 and 21, so both counts are
    // 2.
    EXPECT_EQ(2, Count(Logged(), "CProxyServer: Proxy auth success for 1")) << Logged();
    EXPECT_EQ(2, Count(Logged(), " (ticket)"));
    m_pRelay->Clear();
    // Data flows only between equal scopes, ticket or key.
    Feed(t5, RelayPacket(20, 20) + RelayPacket(21, 21) + RelayPacket(22, 11));
    // Of tNone's packets, the 23 bytes to the unscoped uid 21 arrive and the 24 to scope-5 uid 10
    // do not. tNone receives nothing because t5's packet to uid 11 crossed scopes.
    Feed(tNone, RelayPacket(23, 21) + RelayPacket(24, 10));
    EXPECT_EQ(20u, m_pRelay->SentTo(k5).size());
    EXPECT_EQ(23u, m_pRelay->SentTo(kNone).size());
    EXPECT_EQ(10, RelayHeaderOf(m_pRelay->SentTo(k5).data()).uid);
    EXPECT_EQ("", m_pRelay->SentTo(tNone));
    // The same ticket again (a reconnect): the newcomer wins.
    Feed(again, AuthPacket(10, ticket5));
    EXPECT_EQ(LoginReply(PH_TYPE_AUTH, 0), m_pRelay->SentTo(again));
    EXPECT_TRUE(m_pRelay->WasDropped(t5));
    // Five authentications: four first logins plus the reconnect.
    EXPECT_EQ(5u, m_pRelay->GetStats().authentications.load());
    EXPECT_EQ(0u, m_pRelay->GetStats().authenticationFailures.load());
}

// Refusals count by cause and towards MaxAuthFailures (3 here); the client
// hears nothing; the log line is limited per client.
TEST_F(TicketLogin, RefusedTicketsCountAsFailedAuthentications) {
    HConnection a = Connect(1), b = Connect(2);
    std::string expired = MintTicket(kSecretA, 7, 1, kNow - 31), forged = MintTicket(kSecretC, 7, 1, kNow + 60);
    Feed(a, AuthPacket(7, expired));
    // The ticket was signed for uid 7 but the header names uid 8, so the MAC fails and it counts
    // as a bad ticket, not an expired one.
    Feed(a, AuthPacket(8, MintTicket(kSecretA, 7, 1, kNow + 60)));  // another uid's
    EXPECT_FALSE(m_pRelay->WasDropped(a));
    EXPECT_EQ(1u, Refused(RELAY_REFUSED_EXPIRED_TICKET));
    EXPECT_EQ(1u, Refused(RELAY_REFUSED_BAD_TICKET));
    EXPECT_EQ(1, Count(Logged(), "CProxyServer: Proxy ticket expired for 7"));
    // Both packets arrive in one feed: the forged ticket is the third failure.
    Feed(a, AuthPacket(7, forged) + AuthPacket(7, MintTicket(kSecretA, 7, 1, kNow + 60)));
    EXPECT_TRUE(m_pRelay->WasDropped(a));  // the third failure ends it before the good ticket is read
    EXPECT_EQ("", m_pRelay->SentTo(a));
    EXPECT_EQ(1u, m_pRelay->GetStats().condemned[RELAY_CONDEMN_AUTH_FAILURES].load());
    // Too long to be a ticket, and shorter than a key: bad ticket and malformed.
    Feed(b, AuthPacket(7, std::string(kTicketMaxText + 1, 'v')) + RelayPacket(13, 7, PH_TYPE_AUTH));
    EXPECT_EQ(3u, Refused(RELAY_REFUSED_BAD_TICKET));
    EXPECT_EQ(1u, Refused(RELAY_REFUSED_MALFORMED));
    EXPECT_EQ(5u, m_pRelay->GetStats().authenticationFailures.load());
    EXPECT_EQ(0, m_pRelay->GetStats().clientsLoggedIn.load());
}

// Without secrets a ticket is a malformed authentication, as it always was;
// secrets set later take effect for the next login.
TEST_F(TicketLogin, WithoutSecretsALongAuthenticationIsMalformed) {
    // With tickets turned off the connection survives one failure, so the same connection can log
    // in once secrets are set.
    m_pRelay->SetTickets(nullptr);
    HConnection a = Connect(1);
    std::string ticket = MintTicket(kSecretA, 7, kProxyNoScope, kNow + 60);
    Feed(a, AuthPacket(7, ticket));
    EXPECT_EQ(1u, Refused(RELAY_REFUSED_MALFORMED));
    EXPECT_EQ(1, Count(Logged(), "CProxyServer: Malformed auth request"));
    m_pRelay->SetTickets(Secrets(kSecretA));
    Feed(a, AuthPacket(7, ticket));
    EXPECT_EQ(LoginReply(PH_TYPE_AUTH, 0), m_pRelay->SentTo(a));
}

namespace {

// The relay as an embedding host runs it, configured from g_INI, with its
// secret file in a scratch directory.
class TicketRelay : public ::testing::Test {
protected:
    void SetUp() override {
        g_INI.RemoveAll();
        g_Log.clear();
        Log_SetCallback(CaptureLog);
        m_File = m_Dir / "secrets";
    }
    void TearDown() override {
        m_Stop = true;
        // The pump thread is joined before the relay is deleted so DispatchNAT is never called on
        // a deleted relay.
        if (m_Pump.joinable()) m_Pump.join();
        delete m_pRelay;
        g_INI.RemoveAll();
    }
    void WriteSecrets(const std::string& text, mode_t mode = 0600) {
        WriteFile(m_File, text);
        chmod(m_File.c_str(), mode);
    }
    bool Start() {
        // The relay is kept even when Start fails, so TearDown deletes it either way.
        m_pRelay = new CProxyServer(&m_Host);
        return m_pRelay->Start();
    }
    void Pump() {
        // DispatchNAT is called from this thread every 2 ms until TearDown sets m_Stop.
        m_Pump = std::thread([this] {
            while (!m_Stop) {
                m_pRelay->DispatchNAT();
                usleep(2000);
            }
        });
    }
    bool LogIn(int uid, const std::string& ticket) {
        CRelayClient client;
        // Reports success only when both the connection and the ticket authentication succeed,
        // each given 3000 to finish.
        return client.Connect("127.0.0.1", m_pRelay->GetPort(), 3000) &&
               client.AuthenticateTicket(uid, ticket, 3000);
    }
    CTempDir m_Dir;
    std::string m_File;
    CLobbyServer m_Host;
    CProxyServer* m_pRelay = nullptr;
    std::thread m_Pump;
    std::atomic<bool> m_Stop{false};
};

}  // namespace

TEST_F(TicketRelay, UnusableSettingsStopTheStartWithOneErrorLine) {
    // The secret file holds a valid 40-character secret except in the cases that test the file
    // itself, so each refusal comes from the one setting named.
    const std::string good(40, 'g');
    const struct {
        const char* key;
        const char* value;
        std::string file;
        mode_t mode;
        const char* error;
    } cases[] = {
        {"TicketSecretFile", "absent", good, 0600, "TicketSecretFile ABSENT cannot be read: No such file"},
        {"TicketSecretFile", "secrets", good, 0604, "TicketSecretFile FILE may be read by every user"},
        {"TicketSecretFile", "secrets", std::string(31, 's'), 0600, "TicketSecretFile FILE line 1 has 31 characters"},
        {"TicketSecretFile", "secrets", good + "\n" + good + "\n" + good, 0600,
         "TicketSecretFile FILE holds more than two lines"},
        {"TicketMaxLifetime", "0", good, 0600, "TicketMaxLifetime \"0\" is not a whole number from 1 to 2147483647"},
        {"TicketMaxLifetime", "1d", good, 0600, "TicketMaxLifetime \"1d\" is not a whole number"},
        {"TicketSkew", "86401", good, 0600, "TicketSkew \"86401\" is not a whole number from 0 to 86400"},
        {"TicketSkew", "-1", good, 0600, "TicketSkew \"-1\" is not a whole number"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error);
        g_INI.RemoveAll();
        g_Log.clear();
        WriteSecrets(c.file, c.mode);
        // The "absent" case points at a path never written; every other case uses the secret file
        // written just above.
        std::string path = strcmp(c.value, "absent") == 0 ? m_Dir / "absent" : m_File;
        g_INI["ProxyServer"]["TicketSecretFile"] = path.c_str();
        if (strcmp(c.key, "TicketSecretFile") != 0) g_INI["ProxyServer"][c.key] = c.value;
        CProxyServer relay(&m_Host);
        EXPECT_FALSE(relay.Start());
        std::string expected = std::string("Error: ProxyServer ") + c.error;
        size_t at = expected.find("ABSENT");
        // The placeholders ABSENT and FILE in the expected text become the actual paths before it
        // is searched for in the log.
        if (at != std::string::npos) expected.replace(at, 6, path);
        at = expected.find("FILE");
        if (at != std::string::npos) expected.replace(at, 4, m_File);
        std::string log = Logged();
        EXPECT_EQ(1, Count(log, "Error:")) << log;
        EXPECT_NE(std::string::npos, log.find(expected)) << log;
        // A refused start leaves the relay without a port.
        EXPECT_EQ(0, relay.GetPort());
    }
}

// A reload swaps the secrets at once for new logins, while logins go on from
// another thread; a file that cannot be used keeps the secrets in use.
TEST_F(TicketRelay, ReloadSwapsTheSecretsAndABadFileKeepsTheOldOnes) {
    WriteSecrets(kSecretA);
    g_INI["ProxyServer"]["TicketSecretFile"] = m_File.c_str();
    ASSERT_TRUE(Start());
    Pump();
    // No test clock is set here, so tickets are minted against the relay's own clock.
    int64_t now = TicketClock();
    std::string byA = MintTicket(kSecretA, 7, 3, now + 60), byB = MintTicket(kSecretB, 8, 3, now + 60);
    EXPECT_TRUE(LogIn(7, byA));
    // Only A is loaded at first, so B's ticket is refused.
    EXPECT_FALSE(LogIn(8, byB));
    // Rotation: B signs, A still verifies; reloads race logins.
    WriteSecrets(kSecretB + "\n" + kSecretA);
    std::atomic<bool> reloading{true};
    std::thread reloader([&] {
        while (reloading) {
            m_pRelay->ReloadTickets();
            usleep(1000);
        }
    });
    bool loggedIn = true;
    // The login is written first in the && so it runs on every pass even after one has failed.
    for (int i = 0; i < 20; i++) loggedIn = LogIn(7, byA) && loggedIn;
    reloading = false;
    reloader.join();
    EXPECT_TRUE(loggedIn);
    // After the rotation B signs tickets that verify.
    EXPECT_TRUE(LogIn(8, byB));
    // A 10-character secret and a three-line file are both refused, and B's tickets still log in
    // afterwards.
    for (const std::string& broken : {std::string(10, 'x'), kSecretA + "\n" + kSecretB + "\n" + kSecretC}) {
        WriteSecrets(broken);
        EXPECT_FALSE(m_pRelay->ReloadTickets());
        EXPECT_TRUE(LogIn(8, byB));
    }
    WriteSecrets(kSecretB, 0644);
    EXPECT_FALSE(m_pRelay->ReloadTickets());
    EXPECT_TRUE(LogIn(7, byA));  // the rotated pair stays
    std::string log = Logged();
    // Three warnings: the two refused texts and the world-readable file. Only the start-up line
    // reports one secret, from the first file.
    EXPECT_EQ(3, Count(log, "Warning: ProxyServer TicketSecretFile " + m_File));
    EXPECT_NE(std::string::npos, log.find("Proxy Server TicketSecretFile= " + m_File + " Secrets= 1"));
    // At least one reload succeeds; the exact number depends on how many passes the reload thread
    // made.
    EXPECT_LE(1, Count(log, "Reloaded TicketSecretFile"));
}

// Without a file there is nothing to reload, and nothing is logged.
TEST_F(TicketRelay, ReloadWithoutTicketsIsANoOp) {
    ASSERT_TRUE(Start());
    // With no TicketSecretFile set, the reload reports success and logs nothing about it.
    EXPECT_TRUE(m_pRelay->ReloadTickets());
    EXPECT_EQ(std::string::npos, Logged().find("TicketSecretFile"));
}
