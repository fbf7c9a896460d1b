// CTicketSecrets: signed tickets, the login a lobby hands its players
// without telling the relay first. A ticket for uid U is the text
// "v1:S:E:MAC": S the scope (a decimal match id, or empty for none), E its
// expiry in Unix seconds (decimal), MAC the lowercase hex of
// HMAC-SHA256(secret, "natbridge-ticket-v1:U:S:E"). U is not in the text:
// it is the id the authentication packet claims, so a ticket for one uid
// never logs in another.
//
// The object holds one or two secrets (the first signs and verifies, the
// second only verifies, so that a secret can be rotated without a moment
// when tickets fail) and the two time bounds. It never changes once built:
// a reload builds a new one and swaps the pointer (CRelayShared), so any
// thread may verify with it while another loads the next.
#ifndef NB_LOBBY_SERVER_TICKET_H
#define NB_LOBBY_SERVER_TICKET_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "lobby/server/proxykeys.h"

// A secret has at least this many characters; a file holds one or two.
const size_t kTicketMinSecret = 32;
const int kTicketMaxSecrets = 2;
// A secret file is small: more than this is not one.
const int64_t kTicketMaxFileBytes = 4096;
// The longest ticket text read: "v1:" + 10 digits of scope + ":" + 18 of
// expiry + ":" + 64 of MAC is 97. An authentication packet carrying more
// is refused unread.
const size_t kTicketMaxText = 128;
const size_t kTicketMacHex = 64;
// The largest scope: the relay's scopes are 32-bit, a ticket's unsigned.
const int64_t kTicketMaxScope = INT32_MAX;
// Expiries are at most 18 digits: sums with the bounds never overflow.
const int kTicketMaxExpiryDigits = 18;
// "TicketMaxLifetime" and "TicketSkew" of "ProxyServer", seconds.
const int64_t kTicketDefaultMaxLifetime = 86400;
const int64_t kTicketDefaultSkew = 30;
const int64_t kTicketMaxMaxLifetime = INT32_MAX;
const int64_t kTicketMaxSkew = 86400;

// What a ticket login comes to. Both refusals count as failed
// authentications; they differ only in the figures and the log.
enum TicketResult_t {
    TICKET_OK = 0,   // signed by one of the secrets, and within its time
    TICKET_EXPIRED,  // signed, but now is past its expiry plus the skew
    TICKET_BAD,      // malformed, a wrong MAC, or an expiry too far ahead
};

// A ticket's fields as its text has them (strictly: digits only, no sign,
// no leading zero, no blank), pointing into that text.
struct Ticket_t {
    int64_t scope = 0;            // the match id; kProxyNoScope for an empty scope
    int64_t expiry = 0;           // Unix seconds
    const char* mac = nullptr;    // kTicketMacHex lowercase hex digits
    size_t signedLength = 0;      // "v1:S:E": what follows "natbridge-ticket-v1:U:" in the signed text
};

// The fields of text when it is a well-formed ticket; false otherwise.
bool ParseTicket(const char* text, size_t length, Ticket_t* pTicket);
// The ticket secret signs for uid with scope (kProxyNoScope: none, else
// 0..kTicketMaxScope) and expiry (Unix seconds, 0..10^18-1).
std::string MintTicket(const std::string& secret, int uid, int64_t scope, int64_t expiry);

// The seconds a ticket's expiry is compared with: the wall clock, unless a
// test fixed it.
int64_t TicketClock();
// Test seam: TicketClock answers now from here on (0: the wall clock again).
void TicketTestSetClock(int64_t now);

class CTicketSecrets {
public:
    // maxLifetime (1..kTicketMaxMaxLifetime): an expiry further ahead than
    // this (plus the skew) is refused. skew (0..kTicketMaxSkew): a ticket
    // stays good until its expiry plus this, and the lobby's clock may be
    // this far ahead. No secret until SetText or Load.
    CTicketSecrets(int64_t maxLifetime, int64_t skew);

    // The file's text: one or two lines (ending in "\n" or "\r\n"; line ends
    // at the end are ignored), each a secret of kTicketMinSecret characters
    // or more, taken as written. False, with *pWhy saying what is wrong and
    // the secrets unchanged, otherwise.
    bool SetText(const char* text, size_t length, std::string* pWhy);
    // SetText of the file at path, which must be a regular file of at most
    // kTicketMaxFileBytes that others may not read. False with *pWhy.
    bool Load(const char* path, std::string* pWhy);

    // The ticket text for uid (the id its packet claims) at now (Unix
    // seconds); *pScope is its scope when TICKET_OK. The MAC is compared in
    // constant time. Any thread.
    TicketResult_t Verify(int uid, const char* text, size_t length, int64_t now, int64_t* pScope) const;
    // A ticket of the signing secret.
    std::string Mint(int uid, int64_t scope, int64_t expiry) const;
    int Secrets() const { return m_Count; }
    int64_t MaxLifetime() const { return m_MaxLifetime; }
    int64_t Skew() const { return m_Skew; }

private:
    std::string m_Secrets[kTicketMaxSecrets];
    int m_Count = 0;
    int64_t m_MaxLifetime;
    int64_t m_Skew;
};

#endif
