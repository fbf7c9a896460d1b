// The status server's requests that change the relay: keys deposited and
// removed by a lobby, and the drain. Every one needs the bearer token; a
// refusal changes nothing and is counted by its cause.
#include <cctype>
#include <cstring>

#include "common/src/cbase.h"
#include "lobby/server/keytext.h"
#include "lobby/server/statusserver.h"

namespace {

const char* const kKeysPath = "/keys";
const char* const kKeyPrefix = "/keys/";
const char* const kDrainPath = "/drain";
const char* const kBearer = "bearer ";

// Built from the pointer and length, so the body need not end in a NUL and bytes past Length are
// never read.
std::string BodyText(const CBuffer& body) {
    return std::string(static_cast<const char*>(body.Ptr()), static_cast<size_t>(body.Length()));
}

}  // namespace

bool CStatusServer::Authorized(const HttpHeader_t& header, const std::string& token) const {
    const CString* field = HttpFindField(header, "Authorization");
    if (!field) return false;
    const char* value = field->Ptr();
    size_t length = static_cast<size_t>(field->Length());
    // The scheme is compared byte by byte in lowercase against "bearer " with its space, so
    // "Bearer" and "BEARER" both match; a value shorter than the scheme fails.
    size_t scheme = strlen(kBearer);
    if (length < scheme) return false;
    for (size_t i = 0; i < scheme; i++)
        if (tolower(static_cast<unsigned char>(value[i])) != kBearer[i]) return false;
    value += scheme;
    length -= scheme;
    // Every byte of the token is looked at whatever the others are: the
    // time tells nothing about how much of a guess was right.
    unsigned int differ = length != token.size() ? 1u : 0u;
    for (size_t i = 0; i < token.size(); i++) {
        // Positions past the given value compare as 0, so the loop always runs token.size() times;
        // a length mismatch has already set differ (token "abc" with "ab" given leaves differ at
        // 1).
        unsigned char given = i < length ? static_cast<unsigned char>(value[i]) : 0;
        differ |= given ^ static_cast<unsigned char>(token[i]);
    }
    return differ == 0;
}

void CStatusServer::Refuse(HConnection hConnection, RelayKeyRefusal_t cause, int code, const char* phrase,
                           const char* extraHeader, const std::string& body) {
    // The refusal is counted under its cause before the answer is sent.
    m_Stats.keyRequestsRefused[cause].fetch_add(1, std::memory_order_relaxed);
    SendPlain(hConnection, code, phrase, extraHeader, body, false);
}

void CStatusServer::WebParseError(HConnection hConnection) {
    const char* failure = m_WebServer.GetParseFailure(hConnection);
    // A body-size parse failure counts as a too-large key request only while a key token is set,
    // the same condition under which ControlRequest serves these paths.
    if (!KeyToken().empty() && failure && strcmp(failure, HTTP_FAIL_BODY_SIZE) == 0)
        m_Stats.keyRequestsRefused[RELAY_KEYS_TOO_LARGE].fetch_add(1, std::memory_order_relaxed);
}

bool CStatusServer::ControlRequest(HConnection hConnection, const CString& method, const CString& uri,
                                   const HttpHeader_t& header, const CBuffer& body) {
    std::string token = KeyToken();
    // With no token the control paths are not served, and false leaves the request to the caller.
    if (token.empty()) return false;
    int query = uri.Find("?", 0);
    // The query string is cut off before matching, so "/keys?x=1" is treated as "/keys".
    std::string path = query < 0 ? uri.Ptr() : uri.Left(query).Ptr();
    // Any path starting with "/keys/" is a single-key request, including "/keys/" itself, whose
    // uid text is then empty for ParseInt32 to judge.
    bool keys = path == kKeysPath, oneKey = path.compare(0, strlen(kKeyPrefix), kKeyPrefix) == 0,
         drain = path == kDrainPath;
    if (!keys && !oneKey && !drain) return false;

    // The token is checked before the method, so a request without it gets 401 whatever its
    // method.
    if (!Authorized(header, token)) {
        Refuse(hConnection, RELAY_KEYS_UNAUTHORIZED, 401, "Unauthorized", "WWW-Authenticate: Bearer\r\n",
               "unauthorized\n");
        return true;
    }
    if (drain || keys) {
        if (method != CString("POST")) {
            // A wrong method gets a 405 but is not counted as a key refusal.
            SendPlain(hConnection, 405, "Method Not Allowed", "Allow: POST\r\n", "Method Not Allowed\n", false);
        } else if (drain) {
            m_pControl->Drain();
            SendPlain(hConnection, 200, "OK", "", "draining\n", false);
        } else {
            std::vector<ProxyKey_t> batch;
            int line = 0;
            std::string why;
            std::string text = BodyText(body);
            if (!ParseKeyBatch(text.data(), text.size(), &batch, &line, &why)) {
                if (line < 0) {
                    Refuse(hConnection, RELAY_KEYS_TOO_LARGE, 413, "Payload Too Large", "", why + "\n");
                } else {
                    std::string where = line > 0 ? "line " + std::to_string(line) + ": " : std::string();
                    Refuse(hConnection, RELAY_KEYS_MALFORMED, 400, "Bad Request", "", where + why + "\n");
                }
            } else if (!m_pControl->DepositKeys(batch.data(), batch.size())) {
                Refuse(hConnection, RELAY_KEYS_FULL, 507, "Insufficient Storage", "", "MaxKeys reached\n");
            } else {
                SendPlain(hConnection, 200, "OK", "", std::to_string(batch.size()) + " deposited\n", false);
            }
        }
        return true;
    }

    // What follows "/keys/" is the uid; a query was already removed with the rest of the URI.
    std::string uidText = path.substr(strlen(kKeyPrefix));
    int uid = 0;
    bool isPut = method == CString("PUT"), isDelete = method == CString("DELETE");
    if (!isPut && !isDelete) {
        SendPlain(hConnection, 405, "Method Not Allowed", "Allow: PUT, DELETE\r\n", "Method Not Allowed\n", false);
    } else if (!ParseInt32(uidText.data(), uidText.size(), &uid)) {
        Refuse(hConnection, RELAY_KEYS_MALFORMED, 400, "Bad Request", "", "the uid is not a 32-bit integer\n");
    } else if (isDelete) {
        // A delete never reads the body; 404 for an absent key is not counted as a refusal.
        if (m_pControl->RemoveKey(uid)) {
            SendPlain(hConnection, 204, "No Content", "", "", false);
        } else {
            SendPlain(hConnection, 404, "Not Found", "", "no key\n", false);
        }
    } else {
        ProxyKey_t key;
        std::string why;
        std::string text = BodyText(body);
        // The uid from the path is passed to ParseKeyBody along with the body text.
        if (!ParseKeyBody(text.data(), text.size(), uid, &key, &why)) {
            Refuse(hConnection, RELAY_KEYS_MALFORMED, 400, "Bad Request", "", why + "\n");
        } else if (!m_pControl->DepositKeys(&key, 1)) {
            Refuse(hConnection, RELAY_KEYS_FULL, 507, "Insufficient Storage", "", "MaxKeys reached\n");
        } else {
            SendPlain(hConnection, 204, "No Content", "", "", false);
        }
    }
    return true;
}
