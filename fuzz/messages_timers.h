// The timers the layer runs for the fuzzed connection, predicted from the
// tick counter: the handshake tick (retried negotiate records, the handshake
// time-out), the ping timer and the idle timer (its probe, then the
// time-out). The counter is real time plus the virtual time the input adds,
// so the run reads it before and after every call into the layer and the
// model works on those brackets; when they leave an expiry open (a period
// ending between two readings of one bracket) the model stops predicting
// for the rest of the input rather than guess.
#ifndef NB_FUZZ_MESSAGES_TIMERS_H
#define NB_FUZZ_MESSAGES_TIMERS_H

#include "fuzz/messages_basics.h"

namespace mmfuzz {

// A tick the layer read somewhere in [lo, hi].
struct Ticks_t {
    unsigned int lo, hi;
};

class CTimerModel {
public:
    CTimerModel(bool pings, bool retry) : m_bPings(pings), m_bRetry(retry) {}

    bool Exact() const { return m_bExact; }
    // Some timer could still end the connection with the time-out code.
    bool CouldTimeOut() const { return !m_bFailed && (!m_bConnected || m_bIdleRunning); }
    int ExpectedNegotiates() const { return m_ExpNegotiates; }
    int ExpectedPings() const { return m_ExpPings; }

    // ClientConnect: the first negotiate record, and the handshake tick starts.
    void Connect(Ticks_t t) {
        m_HsStart = t;
        m_ExpNegotiates = 1;
    }
    void SetHandshakeTimeout(unsigned int sec) { m_HsSec = sec; }
    void SetPingInterval(unsigned int sec, Ticks_t t) {
        m_PingMs = sec * 1000u;
        if (m_bPings && m_bConnected && !m_bPingOutstanding) m_PingStart = t;
    }
    void SetIdleTimeout(unsigned int sec, Ticks_t t, bool paused) {
        m_IdleSec = sec;
        StartIdle(t, paused);
    }
    // A ping answer arrived: the ping timer runs again from it.
    void PingAnswered(Ticks_t t) {
        m_bPingOutstanding = false;
        m_PingStart = t;
    }
    // The connection's status as of now; it only moves forward.
    void StatusSeen(MMStatus_t status) {
        if (m_bFailed) return;
        if (status != STATUS_SETUP && !m_bLeftSetup) {
            m_bLeftSetup = true;
            if (m_bRetry) m_ExpNegotiates++;  // the last negotiate record goes with the connect record
        }
        if (status == STATUS_CONNECTED && !m_bConnected) {
            m_bConnected = true;
            if (m_bPings) {
                m_ExpPings++;
                m_bPingOutstanding = true;
            }
        }
    }
    // Bytes arrived in t: a connected connection's idle time starts anew.
    void Arrival(Ticks_t t, bool paused) { StartIdle(t, paused); }
    void Paused() { m_bIdleRunning = false; }
    void Resumed(Ticks_t t) { StartIdle(t, false); }
    void Failed() {
        m_bFailed = true;
        m_bIdleRunning = false;
    }

    // A Dispatch read the counter in now: what its timers did, in their
    // creation order (handshake tick, ping, idle). True when one ended the
    // connection with the time-out code.
    bool Dispatch(Ticks_t now, MMStatus_t status) {
        if (m_bFailed || !m_bExact) return false;
        if (!m_bConnected) {
            long long total = Periods(m_HsStart, now, 1000);
            if (total < 0) return false;
            while (m_HsTicks < total) {
                m_HsTicks++;
                if (m_HsTicks >= static_cast<long long>(m_HsSec)) {
                    Failed();
                    return true;
                }
                if (m_bRetry && status == STATUS_SETUP) m_ExpNegotiates++;
            }
            return false;
        }
        if (m_bPings && !m_bPingOutstanding) {
            long long k = Periods(m_PingStart, now, m_PingMs);
            if (k < 0) return false;
            if (k >= 1) {
                m_ExpPings++;
                m_bPingOutstanding = true;
            }
        }
        if (m_bIdleRunning) {
            long long k = Periods(m_IdleStart, now, m_IdleSec * 500u);
            if (k < 0) return false;
            for (; m_IdleSeen < k; m_IdleSeen++) {
                if (m_bIdleProbed) {
                    Failed();
                    return true;
                }
                // The probe: a ping request of its own without pings; with
                // pings the regular one goes now, unless one is outstanding.
                m_bIdleProbed = true;
                if (!m_bPings || !m_bPingOutstanding) m_ExpPings++;
                if (m_bPings) m_bPingOutstanding = true;
            }
        }
        return false;
    }

private:
    void StartIdle(Ticks_t t, bool paused) {
        m_bIdleRunning = m_IdleSec != 0 && m_bConnected && !m_bFailed && !paused;
        m_IdleStart = t;
        m_IdleSeen = 0;
        m_bIdleProbed = false;
    }
    // Whole periods of interval from start to now, or -1 when the readings
    // leave the count open.
    long long Periods(Ticks_t start, Ticks_t now, unsigned int interval) {
        long long lo = static_cast<int>(now.lo - start.hi);
        long long hi = static_cast<int>(now.hi - start.lo);
        if (lo < 0) lo = 0;
        if (hi < 0) hi = 0;
        if (lo / interval != hi / interval) {
            m_bExact = false;
            return -1;
        }
        return lo / interval;
    }

    bool m_bPings, m_bRetry;
    bool m_bExact = true;
    bool m_bConnected = false, m_bFailed = false, m_bLeftSetup = false;
    int m_ExpNegotiates = 0, m_ExpPings = 0;
    // The handshake tick.
    unsigned int m_HsSec = MM_DEFAULT_HANDSHAKE_TIMEOUT;
    Ticks_t m_HsStart = {0, 0};
    long long m_HsTicks = 0;
    // The ping timer runs while no ping is outstanding.
    unsigned int m_PingMs = 20000;
    bool m_bPingOutstanding = false;
    Ticks_t m_PingStart = {0, 0};
    // The idle timer: half periods since its start.
    unsigned int m_IdleSec = 0;
    bool m_bIdleRunning = false, m_bIdleProbed = false;
    Ticks_t m_IdleStart = {0, 0};
    long long m_IdleSeen = 0;
};

}  // namespace mmfuzz

#endif
