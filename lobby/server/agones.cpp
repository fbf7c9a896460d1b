/*
 * Reads and checks the "Agones" section into the list of base URLs to call. A background thread
 * then runs Pass over and over, turning the relay's figures (listening, draining, logged-in
 * clients, MaxConnections) into REST calls to the sidecar: the counter's capacity, Ready, periodic
 * Health and the counter's count. Every call goes through Call, which tries the base that answered
 * last and then the others, tracks reachability, and starts the retry pause that Pass honours.
 * Shutdown runs on the owner's thread after the thread has ended; it sets the flag that makes Pass
 * do nothing, then sends /shutdown.
 */
#include "lobby/server/agones.h"

#include <cctype>
#include <cinttypes>
#include <cstdio>

#include "common/src/cbase.h"
#include "common/src/osutils.h"
#include "lobby/server/configkeys.h"
#include "lobby/server/relaystats.h"

namespace {

const char* const kJsonType = "application/json";
const char* const kPortVariable = "AGONES_SDK_HTTP_PORT";
const char* const kCounterPath = "/v1beta1/counters/";

// The cast to unsigned char keeps bytes above 0x7f out of tolower's negative, undefined range.
std::string Lower(std::string text) {
    for (char& c : text) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return text;
}

// Empty text is not a number, and neither are signs or spaces, so atoi later only sees plain
// digits.
bool IsDigits(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text)
        if (c < '0' || c > '9') return false;
    return true;
}

// Takes 1 to kAgonesMaxCounterName (63) characters from the set that ReadConfig's error line
// names.
bool IsCounterName(const std::string& name) {
    if (name.empty() || name.size() > static_cast<size_t>(kAgonesMaxCounterName)) return false;
    for (char c : name)
        if (!isalnum(static_cast<unsigned char>(c)) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

}  // namespace

CAgones::CAgones(const RelayStats_t& stats) : m_Stats(stats) { m_Client.SetTimeout(kAgonesCallTimeoutMs); }

CAgones::~CAgones() {
    if (IsThreadPresent()) EndThread();
}

bool CAgones::ParseAddress(const std::string& address, std::vector<std::string>* pBases) {
    std::string lower = Lower(address);
    size_t scheme = lower.compare(0, 7, "http://") == 0 ? 7 : lower.compare(0, 8, "https://") == 0 ? 8 : 0;
    if (scheme == 0) return false;
    std::string host = address.substr(scheme);
    if (!host.empty() && host.back() == '/') host.pop_back();
    // Only one trailing slash is dropped; any other path, or a query, is refused, because Call
    // appends its own path to the base.
    if (host.empty() || host.find('/') != std::string::npos || host.find('?') != std::string::npos) return false;
    // Control bytes, spaces and non-ASCII bytes are refused, so they never reach a request line.
    for (char c : host)
        if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7f) return false;
    CString name;
    int port = scheme == 8 ? 443 : 80;
    if (!WebClient_SplitHost(host.c_str(), &name, &port) || name.Length() == 0) return false;
    // "::1:9358" would pass as ::1 port 9358, or as ::1:9358 port 80: an
    // IPv6 address takes its brackets.
    if (name.Find(":", 0) >= 0 && host[0] != '[') return false;
    std::string prefix = lower.substr(0, scheme), suffix = ":" + std::to_string(port);
    pBases->clear();
    if (Lower(name.Ptr()) == "localhost") {
        pBases->push_back(prefix + "127.0.0.1" + suffix);
        pBases->push_back(prefix + "[::1]" + suffix);
    } else {
        // A name that contains a colon is an IPv6 literal, so it is put back in brackets before
        // the port is appended.
        bool v6 = name.Find(":", 0) >= 0;
        pBases->push_back(prefix + (v6 ? "[" + std::string(name.Ptr()) + "]" : std::string(name.Ptr())) + suffix);
    }
    return true;
}

// The reset comes first, so a disabled section, or any false return, leaves the defaults with
// enabled false.
bool CAgones::ReadConfig(AgonesConfig_t* pConfig) {
    *pConfig = AgonesConfig_t();
    std::string enabled = ConfigValue("Agones", "Enabled").Ptr();
    if (enabled != "" && enabled != "0" && enabled != "1") {
        Log_PrintAll("Error: Agones Enabled \"%s\" is neither 0 nor 1", enabled.c_str());
        return false;
    }
    // Both "" and "0" mean disabled and count as success; only "1" goes on to read the other keys.
    if (enabled != "1") return true;

    std::string interval = ConfigValue("Agones", "HealthInterval").Ptr();
    if (!interval.empty()) {
        // At most five digits keeps atoi from overflowing; "0" and "99999" fail the range check,
        // and "30" becomes 30000 ms.
        int seconds = IsDigits(interval) && interval.size() <= 5 ? atoi(interval.c_str()) : 0;
        if (seconds < 1 || seconds > kAgonesMaxHealthSeconds) {
            Log_PrintAll("Error: Agones HealthInterval \"%s\" is not a whole number from 1 to %d", interval.c_str(),
                         kAgonesMaxHealthSeconds);
            return false;
        }
        pConfig->healthIntervalMs = seconds * 1000;
    }

    std::string counter = ConfigValue("Agones", "PlayersCounter").Ptr();
    if (!counter.empty() && !IsCounterName(counter)) {
        Log_PrintAll("Error: Agones PlayersCounter \"%s\" is not a counter name (letters, digits, '.', '_', '-')",
                     counter.c_str());
        return false;
    }
    pConfig->counter = counter;

    std::string address = ConfigValue("Agones", "SDKAddress").Ptr();
    if (address.empty()) {
        // The sidecar tells its port through the environment it gives the
        // game server's container.
        CString variable;
        std::string port = OS_GetEnv(kPortVariable, &variable) ? variable.Ptr() : std::to_string(kAgonesDefaultPort);
        // The port from the environment, or 9358 when the variable is not set, must be from 1 to
        // 65534.
        if (!IsDigits(port) || port.size() > 5 || atoi(port.c_str()) < 1 || atoi(port.c_str()) > 65534) {
            Log_PrintAll("Error: %s \"%s\" is not a port number", kPortVariable, port.c_str());
            return false;
        }
        address = "http://localhost:" + port;
    }
    if (!ParseAddress(address, &pConfig->bases)) {
        Log_PrintAll("Error: Agones SDKAddress \"%s\" is not http://host:port", address.c_str());
        return false;
    }
    pConfig->address = address;
    pConfig->enabled = true;
    return true;
}

// Swaps the config only while no thread runs, because Pass reads m_Config without a lock.
void CAgones::Configure(const AgonesConfig_t& config) {
    OS_ASSERTMSG(!IsThreadPresent() && !config.bases.empty(), "Reason: %s",
                 "Agones configured while running, or without an address");
    m_Config = config;
}

void CAgones::Start() {
    OS_ASSERTMSG(!m_Config.bases.empty(), "Reason: %s", "Agones started unconfigured");
    Log_PrintAll("Agones: SDK at %s, health every %d s%s%s", m_Config.address.c_str(),
                 m_Config.healthIntervalMs / 1000, m_Config.counter.empty() ? "" : ", players on counter ",
                 m_Config.counter.c_str());
    StartThread(OS_THREAD_PRIORITY_NORMAL);
}

void CAgones::Stop() {
    if (IsThreadPresent()) EndThread();
}

void CAgones::ThreadEntry(CSignal& signal) {
    while (!signal.CheckSignal()) {
        Pass();
        OS_Sleep(kAgonesPassMs);
    }
}

// The first due line always passes; after that it passes only once kAgonesLogMs have gone by.
// Unsigned subtraction keeps this right when the tick count wraps.
bool CAgones::LogDue(unsigned int* pLastTick, bool* pLogged, unsigned int now) {
    if (*pLogged && now - *pLastTick < static_cast<unsigned int>(kAgonesLogMs)) return false;
    *pLogged = true;
    *pLastTick = now;
    return true;
}

CAgones::Outcome_t CAgones::Call(const char* method, const std::string& path, const std::string& body) {
    CBuffer sent, answer;
    sent.WriteData(body.data(), static_cast<int>(body.size()));
    unsigned int start = OS_GetTickCount();
    CString why;
    size_t count = m_Config.bases.size();
    for (size_t n = 0; n < count; n++) {
        // Another base only while the call's time lasts: a sidecar that
        // takes the connection and never answers costs one time-out.
        if (n > 0 && OS_GetTickCount() - start >= static_cast<unsigned int>(kAgonesCallTimeoutMs)) break;
        size_t i = (m_Base + n) % count;
        bool ok = m_Client.Send(method, (m_Config.bases[i] + path).c_str(), kJsonType, sent, answer);
        if (m_Client.GetStatus() == 0) {
            why = m_Client.GetLastError();
            continue;
        }
        m_Base = i;
        m_bFailed = false;
        if (!m_bReachable) {
            m_bReachable = true;
            m_bUnreachableLogged = false;
            Log_PrintAll("Agones: the SDK at %s answers", m_Config.bases[i].c_str());
        }
        if (ok) {
            m_CallsAnswered.fetch_add(1, std::memory_order_relaxed);
            return AGONES_OK;
        }
        if (LogDue(&m_RefusedLogTick, &m_bRefusedLogged, OS_GetTickCount()))
            Log_PrintAll("Agones: %s %s refused: %s", method, path.c_str(), m_Client.GetLastError().Ptr());
        return AGONES_REFUSED;
    }
    // No base answered: m_bFailed and m_FailTick make Pass skip every call for kAgonesRetryMs.
    unsigned int now = OS_GetTickCount();
    m_bReachable = false;
    m_bFailed = true;
    m_FailTick = now;
    // Shutdown's failure has a line of its own.
    if (!m_bShutdown && LogDue(&m_UnreachableLogTick, &m_bUnreachableLogged, now))
        Log_PrintAll("Agones: the SDK at %s cannot be reached (%s); trying again every %d s", m_Config.address.c_str(),
                     why.Ptr(), kAgonesRetryMs / 1000);
    return AGONES_UNREACHABLE;
}

CAgones::Outcome_t CAgones::PatchCounter(const char* field, int64_t value) {
    // Agones takes every int64 as a JSON string.
    char body[96];
    // For example, {"count": "12"}. A field name plus at most 20 digits fits in 96 bytes.
    snprintf(body, sizeof body, "{\"%s\": \"%" PRId64 "\"}", field, value);
    return Call("PATCH", kCounterPath + m_Config.counter, body);
}

void CAgones::Pass() {
    if (m_bShutdown) return;
    unsigned int now = OS_GetTickCount();
    // Pauses for kAgonesRetryMs after a call that got no answer, or after Ready was refused.
    if (m_bFailed && now - m_FailTick < static_cast<unsigned int>(kAgonesRetryMs)) return;
    bool listening = m_Stats.listening.load(std::memory_order_relaxed);
    bool serving = listening || m_Stats.draining.load(std::memory_order_relaxed);

    // The capacity before Ready: an allocator may look at it as soon as
    // the server is Ready. A counter the GameServer does not declare is
    // refused, logged, and not asked for again.
    int64_t capacity = m_Stats.maxConnections.load(std::memory_order_relaxed);
    if (!m_Config.counter.empty() && !m_bCapacitySent && capacity > 0) {
        // An unreachable sidecar ends the pass before Ready. A refusal still marks capacity as
        // sent.
        if (PatchCounter("capacity", capacity) == AGONES_UNREACHABLE) return;
        m_bCapacitySent = true;
    }
    if (!m_bReadySent) {
        // Ready waits for listening alone; a relay that is only draining never becomes Ready.
        if (!listening) return;
        Outcome_t ready = Call("POST", "/ready", "{}");
        if (ready != AGONES_OK) {
            // Refused: as good as no answer for Ready, asked for again.
            if (ready == AGONES_REFUSED) m_bFailed = true, m_FailTick = OS_GetTickCount();
            return;
        }
        Log_PrintAll("Agones: Ready");
        m_bReadySent = true;
        m_HealthTick = OS_GetTickCount();
    } else if (serving && now - m_HealthTick >= static_cast<unsigned int>(m_Config.healthIntervalMs)) {
        if (Call("POST", "/health", "{}") == AGONES_UNREACHABLE) return;
        m_HealthTick = now;
    }

    if (m_Config.counter.empty()) return;
    int64_t count = RelayLoad(m_Stats.clientsLoggedIn);
    // The first count goes out at once; after that a change goes at most once per kAgonesCountMs.
    // Example: 3 is sent at t, 4 at t+300 ms waits, and 5 is sent at t+1000 ms.
    if (count != m_SentCount && (m_SentCount < 0 || now - m_CountTick >= static_cast<unsigned int>(kAgonesCountMs))) {
        if (PatchCounter("count", count) == AGONES_UNREACHABLE) return;
        m_SentCount = count;
        m_CountTick = now;
    }
}

// m_bShutdown is set before the call. That silences Call's unreachable line in favour of the line
// below, and it stops any later Pass. The result is true only for a 2xx answer.
bool CAgones::Shutdown() {
    OS_ASSERTMSG(!IsThreadPresent() && !m_Config.bases.empty(), "Reason: %s",
                 "Agones shutdown while its thread runs, or unconfigured");
    m_bShutdown = true;
    Outcome_t outcome = Call("POST", "/shutdown", "{}");
    if (outcome == AGONES_OK) {
        Log_PrintAll("Agones: Shutdown");
    } else {
        Log_PrintAll("Agones: Shutdown not taken: %s", m_Client.GetLastError().Ptr());
    }
    return outcome == AGONES_OK;
}
