// A connection manager with no sockets under it, for tests, fuzz targets
// and benchmarks that drive a protocol manager (HTTP, messages) by hand
// with ClientConnect, ClientData and Dispatch of their own. It keeps its
// listeners (Dispatch calls the extended ones), records what is sent when
// asked to, what is paused and resumed and which connections were dropped,
// and aborts on a protocol manager's misuse, so a fuzz target finds it: a
// send of nothing, a handle used after the test marked it gone, a pause or
// resume that changes nothing. Asked to, it also keeps every connection's
// sent bytes queued until the test drains them, and answers GetSendBacklog
// from that queue on the test's clock. One thread; header-only, so fuzz
// targets and benchmarks include it without the test library.
#ifndef NB_TESTS_SUPPORT_FAKECONNECTIONMANAGER_H
#define NB_TESTS_SUPPORT_FAKECONNECTIONMANAGER_H

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/src/network/iconnectionmanager.h"

class CFakeConnectionManager : public IConnectionManager {
public:
    void Dispatch() override {
        // A listener may remove itself from inside its Dispatch.
        std::vector<Listener_t> listeners = m_Listeners;
        for (const Listener_t& l : listeners) {
            if (l.extended) static_cast<IConnectionManagerExtendedListener*>(l.pListener)->Dispatch();
        }
    }
    void AddListener(IConnectionManagerListener* pListener, bool extended) override {
        m_Listeners.push_back({pListener, extended});
    }
    void RemoveListener(IConnectionManagerListener* pListener) override {
        for (size_t i = 0; i < m_Listeners.size(); i++) {
            if (m_Listeners[i].pListener == pListener) m_Listeners.erase(m_Listeners.begin() + static_cast<long>(i));
        }
    }
    void SendData(HConnection h, const void* data, int length) override {
        if (length <= 0 || gone.count(h)) abort();
        if (bRecordSends) sends[h].push_back(std::string(static_cast<const char*>(data), static_cast<size_t>(length)));
        if (bTrackBacklog) {
            Backlog_t& backlog = m_Backlogs[h];
            if (backlog.queued == 0) backlog.progressMs = m_NowMs;  // waiting starts now
            backlog.queued += static_cast<uint64_t>(length);
        }
    }
    CString GetConnectionId(HConnection) override { return connectionId; }
    HConnection FindConnection(CString) override { return found; }
    void ClientError(HConnection h, int) override {
        if (gone.count(h)) abort();
        dropped.insert(h);
    }
    // "+2" for a pause of handle 2, "-2" for its resume.
    void PauseReceive(HConnection h, bool paused) override {
        if (gone.count(h) || paused == IsPaused(h)) abort();
        if (paused) {
            m_Paused.insert(h);
        } else {
            m_Paused.erase(h);
        }
        pauses.push_back((paused ? "+" : "-") + std::to_string(reinterpret_cast<intptr_t>(h)));
    }

    // {0, 0} unless bTrackBacklog: what h's queue holds and how long it has
    // gone without progress.
    SendBacklog_t GetSendBacklog(HConnection h) override {
        backlogQueries++;
        if (!bTrackBacklog) return SendBacklog_t{0, 0};
        const Backlog_t& backlog = m_Backlogs[h];
        return SendBacklog_t{backlog.queued, backlog.queued ? m_NowMs - backlog.progressMs : 0u};
    }
    // The clock (ms) of the stall times.
    void SetClock(unsigned int nowMs) { m_NowMs = nowMs; }
    // The socket of h takes up to n bytes of its queue.
    void Drain(HConnection h, uint64_t n) {
        Backlog_t& backlog = m_Backlogs[h];
        n = std::min(n, backlog.queued);
        if (n == 0) return;
        backlog.queued -= n;
        backlog.progressMs = m_NowMs;
    }
    uint64_t Queued(HConnection h) const {
        auto it = m_Backlogs.find(h);
        return it == m_Backlogs.end() ? 0 : it->second.queued;
    }

    bool IsPaused(HConnection h) const { return m_Paused.count(h) > 0; }
    bool AnyPaused() const { return !m_Paused.empty(); }
    // The latest listener added and how.
    IConnectionManagerListener* Listener() const { return m_Listeners.empty() ? nullptr : m_Listeners.back().pListener; }
    bool ListenerExtended() const { return !m_Listeners.empty() && m_Listeners.back().extended; }

    bool bRecordSends = false;                           // keep every SendData in sends
    bool bTrackBacklog = false;                          // queue what is sent until Drain
    int backlogQueries = 0;                              // GetSendBacklog calls
    std::map<HConnection, std::vector<std::string>> sends;
    std::vector<std::string> pauses;
    std::set<HConnection> dropped;                       // ClientError was called for them
    std::set<HConnection> gone;                          // set by the test: any use aborts
    CString connectionId = "0";                          // what GetConnectionId answers
    HConnection found = nullptr;                         // what FindConnection answers

private:
    struct Listener_t {
        IConnectionManagerListener* pListener;
        bool extended;
    };
    struct Backlog_t {
        uint64_t queued = 0;
        unsigned int progressMs = 0;  // when the queue last moved (or started)
    };
    std::vector<Listener_t> m_Listeners;
    std::set<HConnection> m_Paused;
    std::map<HConnection, Backlog_t> m_Backlogs;
    unsigned int m_NowMs = 0;
};

#endif
