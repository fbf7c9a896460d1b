// libFuzzer target: arbitrary text as a ticket, as the secret file, and as
// the fields of a minted ticket, checked against readings written here from
// the ticket's format ("v1:S:E:MAC", S empty or 0..2^31-1, E 1..18 digits,
// neither signed nor zero-led, MAC 64 lowercase hex, 128 bytes at most).
//
// - ParseTicket agrees with a plain split at ':' on which texts are
//   tickets and on their fields.
// - Verify says OK or EXPIRED only for the very text one of the two
//   secrets mints for the uid and those fields, EXPIRED exactly when its
//   expiry plus the skew has passed, and BAD past the lifetime ahead.
// - A ticket minted from the input's bytes verifies, and any one byte of it
//   changed (position and value from the input) makes it BAD.
// - The input as a secret file: at most two secrets, each of 32 characters
//   or more, or refused with a reason.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzzinit.h"
#include "lobby/server/ticket.h"

namespace {

const std::string kSecrets[2] = {"fuzz-signing-secret-fuzz-signing-secret", "fuzz-second-secret-fuzz-second-secret"};
const int64_t kNow = 1800000000;
const int64_t kLifetime = 600;
const int64_t kSkew = 7;

// 1..maxDigits digits, no leading zero but "0".
bool RefDecimal(const std::string& part, size_t maxDigits, int64_t* value) {
    if (part.empty() || part.size() > maxDigits || (part.size() > 1 && part[0] == '0')) return false;
    int64_t v = 0;
    for (char c : part) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    *value = v;
    return true;
}

bool RefParse(const std::string& text, int64_t* scope, int64_t* expiry, std::string* mac) {
    if (text.size() > kTicketMaxText) return false;
    std::vector<std::string> parts;
    size_t at = 0;
    for (size_t colon; (colon = text.find(':', at)) != std::string::npos; at = colon + 1) {
        parts.push_back(text.substr(at, colon - at));
    }
    parts.push_back(text.substr(at));
    if (parts.size() != 4 || parts[0] != "v1" || parts[3].size() != 64) return false;
    for (char c : parts[3]) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    *scope = kProxyNoScope;
    if (!parts[1].empty() && (!RefDecimal(parts[1], 10, scope) || *scope > INT32_MAX)) return false;
    if (!RefDecimal(parts[2], 18, expiry)) return false;
    *mac = parts[3];
    return true;
}

TicketResult_t Expected(const std::string& text, int uid, int64_t* scope) {
    int64_t expiry = 0;
    std::string mac;
    if (!RefParse(text, scope, &expiry, &mac)) return TICKET_BAD;
    bool ours = text == MintTicket(kSecrets[0], uid, *scope, expiry) ||
                text == MintTicket(kSecrets[1], uid, *scope, expiry);
    if (!ours) return TICKET_BAD;
    if (kNow > expiry + kSkew) return TICKET_EXPIRED;
    return expiry > kNow + kLifetime + kSkew ? TICKET_BAD : TICKET_OK;
}

uint32_t Word(const uint8_t* data, size_t size, size_t at) {
    uint32_t w = 0;
    for (size_t i = 0; i < 4; i++) w = w << 8 | (at + i < size ? data[at + i] : 0);
    return w;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInitOnce();
    static const CTicketSecrets* s_pSecrets = [] {
        CTicketSecrets* p = new CTicketSecrets(kLifetime, kSkew);
        std::string text = kSecrets[0] + "\n" + kSecrets[1];
        std::string why;
        if (!p->SetText(text.data(), text.size(), &why)) __builtin_trap();
        return p;
    }();
    std::string text(reinterpret_cast<const char*>(data), size);
    int uid = static_cast<int>(Word(data, size, 0));

    // The text as a ticket.
    Ticket_t ticket;
    int64_t refScope = 0, refExpiry = 0;
    std::string refMac;
    bool parsed = ParseTicket(text.data(), text.size(), &ticket);
    if (parsed != RefParse(text, &refScope, &refExpiry, &refMac)) __builtin_trap();
    if (parsed && (ticket.scope != refScope || ticket.expiry != refExpiry ||
                   std::string(ticket.mac, kTicketMacHex) != refMac ||
                   ticket.signedLength != text.size() - kTicketMacHex - 1)) {
        __builtin_trap();
    }
    int64_t scope = -1, expectedScope = -1;
    TicketResult_t result = s_pSecrets->Verify(uid, text.data(), text.size(), kNow, &scope);
    if (result != Expected(text, uid, &expectedScope)) __builtin_trap();
    if (result == TICKET_OK && scope != expectedScope) __builtin_trap();

    // A ticket from the input's fields, then one byte of it changed.
    int64_t mintScope = (Word(data, size, 4) & 1) ? kProxyNoScope : (Word(data, size, 4) >> 1);
    int64_t expiry = kNow - 2 * kLifetime + (Word(data, size, 8) % (4 * kLifetime));
    std::string minted = MintTicket(kSecrets[Word(data, size, 12) & 1], uid, mintScope, expiry);
    TicketResult_t want = kNow > expiry + kSkew                        ? TICKET_EXPIRED
                          : expiry > kNow + kLifetime + kSkew ? TICKET_BAD
                                                              : TICKET_OK;
    if (s_pSecrets->Verify(uid, minted.data(), minted.size(), kNow, &scope) != want) __builtin_trap();
    if (want == TICKET_OK && scope != mintScope) __builtin_trap();
    std::string changed = minted;
    size_t at = Word(data, size, 16) % changed.size();
    changed[at] = static_cast<char>(size > 20 ? data[20] : 0);
    if (changed != minted && s_pSecrets->Verify(uid, changed.data(), changed.size(), kNow, &scope) != TICKET_BAD) {
        __builtin_trap();
    }

    // The text as a secret file.
    CTicketSecrets file(kLifetime, kSkew);
    std::string why;
    bool taken = file.SetText(text.data(), text.size(), &why);
    if (taken != (file.Secrets() > 0) || file.Secrets() > kTicketMaxSecrets || taken != why.empty()) __builtin_trap();
    return 0;
}
