// CAgones: the daemon's side of an Agones game server. With "Enabled = 1"
// in "Agones" it tells the SDK sidecar's REST gateway that the relay is
// Ready once it listens, keeps it Healthy every HealthInterval while the
// relay serves (a drain included: its clients still play), reports the
// logged-in clients on a counter (with its capacity, MaxConnections, once),
// and asks for Shutdown when the daemon stops, a drain's end included.
//
// Owns its web client and a thread that makes every call, so a sidecar
// that is slow or absent never touches relaying; borrows the relay's
// RelayStats_t (read only, each figure a relaxed load), which must outlive
// the thread: Stop before the relay goes, Shutdown after. Configure, Start,
// Stop and Shutdown run on the owning (main) thread; Pass on the thread.
#ifndef NB_LOBBY_SERVER_AGONES_H
#define NB_LOBBY_SERVER_AGONES_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/src/datatypes/ithreadable.h"
#include "common/src/network/webclient.h"

struct RelayStats_t;

// The gateway's port when AGONES_SDK_HTTP_PORT is not set.
const int kAgonesDefaultPort = 9358;
// Seconds between health calls ("HealthInterval") unless configured.
const int kAgonesDefaultHealthSeconds = 5;
const int kAgonesMaxHealthSeconds = 86400;
// While the sidecar cannot be reached the calls are tried again this often,
// and the line saying so is written at most once per kAgonesLogMs.
const int kAgonesRetryMs = 2000;
const int kAgonesLogMs = 60000;
// The counter's count is sent at most this often.
const int kAgonesCountMs = 1000;
// The most one call may take, Shutdown's included: a hung sidecar delays
// the thread's stop and the daemon's exit by no more.
const int kAgonesCallTimeoutMs = 2000;
// The thread's sleep between passes.
const int kAgonesPassMs = 100;
// The longest counter name taken (a Kubernetes label name's length).
const int kAgonesMaxCounterName = 63;

// "Agones" of natbridged.ini, checked.
struct AgonesConfig_t {
    bool enabled = false;
    std::string address;             // "SDKAddress" as given (or the default), for the log
    std::vector<std::string> bases;  // what calls go to, tried in turn: "http://127.0.0.1:9358"
    int healthIntervalMs = kAgonesDefaultHealthSeconds * 1000;
    std::string counter;             // "PlayersCounter"; empty: no counter calls
};

class CAgones : public IThreadable {
public:
    explicit CAgones(const RelayStats_t& stats);
    // Ends the thread if it runs; sends nothing.
    virtual ~CAgones();

    // "Agones" of g_INI into *pConfig. With "Enabled" absent or 0 nothing
    // else is looked at. False, with one "Error: ..." line logged, for a
    // value that is not taken: "Enabled" other than 0 or 1, "HealthInterval"
    // outside 1..86400, an "SDKAddress" that is not http[s]://host[:port][/],
    // a "PlayersCounter" of other than letters, digits, ".", "_" and "-",
    // or an AGONES_SDK_HTTP_PORT that is not a port when it is needed.
    static bool ReadConfig(AgonesConfig_t* pConfig);
    // "http[s]://host[:port][/]" into the bases calls go to (port 80 or 443
    // when absent). "localhost" is tried as 127.0.0.1 first, then [::1]:
    // the name alone would pick one family, maybe not the sidecar's.
    static bool ParseAddress(const std::string& address, std::vector<std::string>* pBases);

    // Before Start (or before the first Pass of a test).
    void Configure(const AgonesConfig_t& config);
    // Starts the thread, which calls Pass every kAgonesPassMs. Once.
    void Start();
    // Ends the thread; a call in flight finishes first (kAgonesCallTimeoutMs
    // at most). Before the relay whose figures it reads goes.
    void Stop();
    // POST /shutdown, waiting kAgonesCallTimeoutMs at most for the answer
    // (one line logged either way); from then on Pass calls nothing. After
    // Stop, or without a thread. True when the sidecar answered 2xx.
    bool Shutdown();

    // The calls that are due now: the counter's capacity once, Ready once
    // the relay listens, Health every interval after it, the count when it
    // changed (kAgonesCountMs apart at most). The first call the sidecar
    // does not answer ends the pass, and none is made for kAgonesRetryMs.
    // The thread's body; a test may call it instead of starting the thread.
    void Pass();

    virtual void ThreadEntry(CSignal& signal) override;

    // Calls the sidecar answered with 2xx so far (any thread; relaxed).
    int64_t GetCallsAnswered() const { return m_CallsAnswered.load(std::memory_order_relaxed); }

private:
    enum Outcome_t {
        AGONES_OK = 0,       // answered 2xx
        AGONES_REFUSED,      // answered otherwise: the sidecar is there, the call is wrong
        AGONES_UNREACHABLE,  // no answer: refused, reset or timed out
    };
    // One call with a JSON body, to the base that answered last, then the
    // others while time is left. Logs the changes of reachability.
    Outcome_t Call(const char* method, const std::string& path, const std::string& body);
    // "PATCH /v1beta1/counters/NAME" with {"field": "value"}.
    Outcome_t PatchCounter(const char* field, int64_t value);
    // Lines that may come every pass are written once per kAgonesLogMs.
    bool LogDue(unsigned int* pLastTick, bool* pLogged, unsigned int now);

    const RelayStats_t& m_Stats;  // not owned; the relay's
    AgonesConfig_t m_Config;
    CWebClient m_Client;          // the thread's, or the owner's once the thread has ended
    size_t m_Base = 0;            // the base that answered last
    bool m_bReachable = false;    // the last call got an answer
    bool m_bFailed = false;       // a call got none, at m_FailTick
    unsigned int m_FailTick = 0;
    bool m_bCapacitySent = false;
    bool m_bReadySent = false;
    unsigned int m_HealthTick = 0;  // the last Ready or Health
    int64_t m_SentCount = -1;       // -1: none sent yet
    unsigned int m_CountTick = 0;   // the last count sent
    bool m_bShutdown = false;       // Shutdown was called
    // The log's rate: unreachable, and answered with an error.
    unsigned int m_UnreachableLogTick = 0, m_RefusedLogTick = 0;
    bool m_bUnreachableLogged = false, m_bRefusedLogged = false;
    std::atomic<int64_t> m_CallsAnswered{0};
};

#endif
