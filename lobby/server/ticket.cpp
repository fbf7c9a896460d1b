/*
 * Parses, mints and verifies the relay's signed tickets, text of the form "v1:S:E:MAC".
 * ParseTicket checks the shape and returns fields that point into the caller's text. Sign rebuilds
 * the signed text by putting "natbridge-ticket-v1:U:" before the "S:E" part, then hex-encodes its
 * HMAC-SHA256. CTicketSecrets::SetText or Load must succeed before Verify or Mint have a secret to
 * use. Verify re-signs the parsed fields with each secret in turn and only then judges the expiry
 * against the time bounds, using seconds from TicketClock, which tests may fix through an atomic.
 */
#include "lobby/server/ticket.h"

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <cstdio>
#include <cstring>

#include "common/src/cbase.h"
#include "common/src/file.h"
#include "common/src/osutils.h"
#include "lobby/server/proxykeys.h"

namespace {

const char kVersion[] = "v1:";
const size_t kVersionLength = sizeof kVersion - 1;
// What the signed text begins with, before "v1:": the uid follows "v1:".
const char kDomain[] = "natbridge-ticket-";
const size_t kDomainLength = sizeof kDomain - 1;
// A scope has at most 10 digits, enough for kTicketMaxScope; larger values are refused after
// parsing.
const size_t kScopeDigits = 10;
// The signed text's longest: the domain, "v1:", an int's 11 characters, ":"
// and the ticket's own "S:E".
const size_t kSignedMax = kDomainLength + kVersionLength + 12 + kTicketMaxText;

// Zero means no fixed clock; relaxed atomics let a test set it while other threads read it.
std::atomic<int64_t> s_FixedClock{0};

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// 1..maxDigits decimal digits from *pAt up to the first ':' (or end), with
// no leading zero but for "0" itself. *pAt then points at the ':' or end.
bool ParseDecimal(const char** pAt, const char* end, size_t maxDigits, int64_t* pValue) {
    const char* at = *pAt;
    int64_t value = 0;
    size_t digits = 0;
    // Stops at the first ':' without consuming it, so callers check the separator themselves; the
    // digit limit also keeps value inside 64 bits.
    for (; at < end && *at != ':'; at++, digits++) {
        if (!IsDigit(*at) || digits == maxDigits) return false;
        value = value * 10 + (*at - '0');
    }
    // "0" passes, while "042" and an empty field fail; *pAt still points at the first digit here,
    // which is what the leading-zero test reads.
    if (digits == 0 || (digits > 1 && **pAt == '0')) return false;
    *pAt = at;
    *pValue = value;
    return true;
}

void Hex(const unsigned char* bytes, size_t length, char* out) {
    static const char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < length; i++) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
}

// The lowercase hex MAC of secret over "natbridge-ticket-v1:U:" + rest
// (rest being the ticket's "S:E" part), into mac (kTicketMacHex bytes).
void Sign(const std::string& secret, int uid, const char* rest, size_t restLength, char* mac) {
    char text[kSignedMax];
    // The uid appears only in the signed text, never in the ticket, so a MAC holds for one uid
    // alone.
    int head = snprintf(text, sizeof text, "%sv1:%d:", kDomain, uid);
    OS_ASSERT(head > 0 && static_cast<size_t>(head) + restLength <= sizeof text);
    memcpy(text + head, rest, restLength);
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    bool signedOk = HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
                         reinterpret_cast<const unsigned char*>(text), static_cast<size_t>(head) + restLength, digest,
                         &digestLength) != nullptr;
    OS_ASSERTMSG(signedOk && digestLength * 2 == kTicketMacHex, "Reason: %s", "HMAC-SHA256 unavailable");
    Hex(digest, digestLength, mac);
}

}  // namespace

bool ParseTicket(const char* text, size_t length, Ticket_t* pTicket) {
    // Checking the length first keeps the memcmp inside the text: a 2-character text is refused
    // before it is compared.
    if (length > kTicketMaxText || length < kVersionLength || memcmp(text, kVersion, kVersionLength) != 0) {
        return false;
    }
    const char* end = text + length;
    const char* at = text + kVersionLength;
    int64_t scope = kProxyNoScope;
    // An empty scope, where the next character is already ':', leaves kProxyNoScope in place.
    if (at < end && *at != ':' && (!ParseDecimal(&at, end, kScopeDigits, &scope) || scope > kTicketMaxScope)) {
        return false;
    }
    if (at == end || *at++ != ':') return false;
    int64_t expiry = 0;
    if (!ParseDecimal(&at, end, kTicketMaxExpiryDigits, &expiry) || at == end) return false;
    // For "v1::123:<mac>", at points at the ':' after 123 and signedLength is 7, covering
    // "v1::123".
    size_t signedLength = static_cast<size_t>(at - text);
    at++;  // the ':' before the MAC
    // Exactly 64 characters must remain, each a digit or 'a'..'f'; uppercase hex is refused.
    if (static_cast<size_t>(end - at) != kTicketMacHex) return false;
    for (const char* c = at; c < end; c++) {
        if (!IsDigit(*c) && (*c < 'a' || *c > 'f')) return false;
    }
    pTicket->scope = scope;
    pTicket->expiry = expiry;
    pTicket->mac = at;
    pTicket->signedLength = signedLength;
    return true;
}

std::string MintTicket(const std::string& secret, int uid, int64_t scope, int64_t expiry) {
    OS_ASSERTMSG((scope == kProxyNoScope || (scope >= 0 && scope <= kTicketMaxScope)) && expiry >= 0 &&
                     expiry < 1000000000000000000LL,
                 "Reason: %s", "a ticket minted with a scope or expiry it cannot carry");
    char fields[64];
    // Produces "v1::E" without a scope or "v1:S:E" with one, the same shape ParseTicket accepts.
    int n = scope == kProxyNoScope ? snprintf(fields, sizeof fields, "v1::%lld", static_cast<long long>(expiry))
                                   : snprintf(fields, sizeof fields, "v1:%lld:%lld", static_cast<long long>(scope),
                                              static_cast<long long>(expiry));
    char mac[kTicketMacHex];
    // Only the "S:E" part after "v1:" is passed; Sign puts the domain, version and uid in front,
    // as Verify does.
    Sign(secret, uid, fields + kVersionLength, static_cast<size_t>(n) - kVersionLength, mac);
    return std::string(fields, static_cast<size_t>(n)) + ":" + std::string(mac, kTicketMacHex);
}

int64_t TicketClock() {
    // Returning to the wall clock after a test means storing 0 again.
    int64_t fixed = s_FixedClock.load(std::memory_order_relaxed);
    return fixed != 0 ? fixed : static_cast<int64_t>(OS_GetTime());
}

void TicketTestSetClock(int64_t now) { s_FixedClock.store(now, std::memory_order_relaxed); }

CTicketSecrets::CTicketSecrets(int64_t maxLifetime, int64_t skew) : m_MaxLifetime(maxLifetime), m_Skew(skew) {
    OS_ASSERT(maxLifetime >= 1 && maxLifetime <= kTicketMaxMaxLifetime && skew >= 0 && skew <= kTicketMaxSkew);
}

bool CTicketSecrets::SetText(const char* text, size_t length, std::string* pWhy) {
    // Line ends at the end are no lines.
    while (length > 0 && (text[length - 1] == '\n' || text[length - 1] == '\r')) length--;
    std::string lines[kTicketMaxSecrets];
    int count = 0;
    // Each pass takes one line up to '\n' or the end, dropping a '\r' just before it; "A\r\nB"
    // yields the lines "A" and "B".
    for (size_t at = 0; at < length;) {
        const char* newline = static_cast<const char*>(memchr(text + at, '\n', length - at));
        size_t end = newline ? static_cast<size_t>(newline - text) : length;
        size_t lineEnd = end > at && text[end - 1] == '\r' ? end - 1 : end;
        // A third line is refused before its length is measured.
        if (count == kTicketMaxSecrets) {
            *pWhy = "holds more than two lines";
            return false;
        }
        std::string line(text + at, lineEnd - at);
        if (line.size() < kTicketMinSecret) {
            *pWhy = Sprintf("line %d has %d characters, at least %d are needed", count + 1,
                            static_cast<int>(line.size()), static_cast<int>(kTicketMinSecret))
                        .Ptr();
            return false;
        }
        lines[count++] = line;
        at = end + 1;
    }
    if (count == 0) {
        *pWhy = "holds no secret";
        return false;
    }
    // Lines are collected in a local array first, so any failure above leaves the previous secrets
    // as they were; unused slots are emptied.
    for (int i = 0; i < kTicketMaxSecrets; i++) m_Secrets[i] = i < count ? lines[i] : std::string();
    m_Count = count;
    return true;
}

bool CTicketSecrets::Load(const char* path, std::string* pWhy) {
    OSFileStatus_t status;
    if (!OS_StatFile(path, &status)) {
        *pWhy = Sprintf("cannot be read: %s", strerror(errno)).Ptr();
        return false;
    }
    // The checks on the file's status run before it is read, so a directory or an oversized file
    // is refused unread.
    if (!status.bRegular || status.size > kTicketMaxFileBytes) {
        *pWhy = Sprintf("is not a file of at most %d bytes", static_cast<int>(kTicketMaxFileBytes)).Ptr();
        return false;
    }
    // A secret anybody on the machine can read signs anybody's tickets.
    if (status.mode & 0004) {
        *pWhy = "may be read by every user (chmod o-rwx)";
        return false;
    }
    CBuffer contents;
    if (!CFile::Read(path, contents)) {
        *pWhy = Sprintf("cannot be read: %s", strerror(errno)).Ptr();
        return false;
    }
    return SetText(static_cast<const char*>(contents.Data()), static_cast<size_t>(contents.Length()), pWhy);
}

TicketResult_t CTicketSecrets::Verify(int uid, const char* text, size_t length, int64_t now, int64_t* pScope) const {
    Ticket_t ticket;
    // An object with no secret yet refuses every ticket as bad.
    if (m_Count == 0 || !ParseTicket(text, length, &ticket)) return TICKET_BAD;
    // The MAC first: only a ticket one of our secrets signed may say
    // "expired", the rest is just bad.
    bool signedByUs = false;
    // The signing secret is tried first, then the second, stopping at the first match, so tickets
    // signed by either secret pass during a rotation.
    for (int i = 0; i < m_Count && !signedByUs; i++) {
        char mac[kTicketMacHex];
        Sign(m_Secrets[i], uid, text + kVersionLength, ticket.signedLength - kVersionLength, mac);
        signedByUs = CRYPTO_memcmp(mac, ticket.mac, kTicketMacHex) == 0;
    }
    if (!signedByUs) return TICKET_BAD;
    // With expiry 1000 and a skew of 30, now 1030 is still good and 1031 is expired; an expiry has
    // at most 18 digits, so the sum cannot overflow.
    if (now > ticket.expiry + m_Skew) return TICKET_EXPIRED;
    // The lobby's clock may run ahead of ours by the skew.
    if (ticket.expiry > now + m_MaxLifetime + m_Skew) return TICKET_BAD;
    *pScope = ticket.scope;
    return TICKET_OK;
}

std::string CTicketSecrets::Mint(int uid, int64_t scope, int64_t expiry) const {
    OS_ASSERTMSG(m_Count > 0, "Reason: %s", "a ticket minted without a secret");
    // The first line of the secret text signs; a second line only ever verifies.
    return MintTicket(m_Secrets[0], uid, scope, expiry);
}
