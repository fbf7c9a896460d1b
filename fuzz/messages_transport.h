// The transport under the fuzzed message layer, and what the layer must ask
// of it. One connection; its socket keeps every byte sent until the input
// lets it drain (so the send queue and its stall time are the input's to
// choose), and its reading can be paused: the shared fake connection manager
// with its backlog kept, watched. CSendModel predicts, from what the
// peer reads and what the socket answers, when the layer must look at the
// backlog, pause reading, resume it or give up on a stalled queue.
#ifndef NB_FUZZ_MESSAGES_TRANSPORT_H
#define NB_FUZZ_MESSAGES_TRANSPORT_H

#include "fuzz/messages_basics.h"
#include "tests/support/fakeconnectionmanager.h"

namespace mmfuzz {

// What the run hears of the layer's calls into the transport.
class ITransportEvents {
public:
    virtual void Sent(HConnection hConnection, const void* data, int length) = 0;
    virtual void Error(HConnection hConnection, int reason) = 0;
    virtual void PauseCalled(HConnection hConnection, bool paused) = 0;
    virtual void BacklogAsked(HConnection hConnection, const SendBacklog_t& backlog) = 0;

protected:
    ~ITransportEvents() {}
};

// The shared fake connection manager with its backlog kept, telling the run
// of every call and checking the layer's use of its one listener slot.
class CFakeTransport : public CFakeConnectionManager {
public:
    explicit CFakeTransport(ITransportEvents* pEvents) : m_pEvents(pEvents) { bTrackBacklog = true; }
    void AddListener(IConnectionManagerListener* pListener, bool extended) override {
        FUZZ_CHECK(extended && Listener() == nullptr);
        CFakeConnectionManager::AddListener(pListener, extended);
    }
    void RemoveListener(IConnectionManagerListener* pListener) override {
        FUZZ_CHECK(pListener == Listener());
        CFakeConnectionManager::RemoveListener(pListener);
    }
    void SendData(HConnection hConnection, const void* data, int length) override {
        CFakeConnectionManager::SendData(hConnection, data, length);
        m_pEvents->Sent(hConnection, data, length);
    }
    HConnection FindConnection(CString) override { return kConn; }
    CString GetConnectionId(HConnection) override { return CString("1"); }
    void ClientError(HConnection hConnection, int reason) override {
        CFakeConnectionManager::ClientError(hConnection, reason);
        m_pEvents->Error(hConnection, reason);
    }
    // The layer counts its reasons and calls only when the first comes or
    // the last goes: a call that changes nothing is its fault.
    void PauseReceive(HConnection hConnection, bool paused) override {
        FUZZ_CHECK(paused != IsPaused(hConnection));
        CFakeConnectionManager::PauseReceive(hConnection, paused);
        if (paused) m_Pauses++;
        m_pEvents->PauseCalled(hConnection, paused);
    }
    SendBacklog_t GetSendBacklog(HConnection hConnection) override {
        SendBacklog_t backlog = CFakeConnectionManager::GetSendBacklog(hConnection);
        m_pEvents->BacklogAsked(hConnection, backlog);
        return backlog;
    }

    // The socket takes up to n bytes of the queue.
    void Drain(uint64_t n) { CFakeConnectionManager::Drain(kConn, n); }
    uint64_t Queued() const { return CFakeConnectionManager::Queued(kConn); }
    bool Paused() const { return IsPaused(kConn); }
    int Pauses() const { return m_Pauses; }
    int Queries() const { return backlogQueries; }

private:
    ITransportEvents* m_pEvents;  // not owned
    int m_Pauses = 0;
};

// The layer's send level as it must keep it: what its sent answers and its
// received asks hold together (the send queue, and the memory its
// undelivered messages take; a partial body does not count, as it cannot
// complete while reading is paused) against the level. The
// queue is at most what the last answer said plus what left since (the
// peer reads each application record, so the model adds what the layer
// adds); when that bound and the held memory pass the level after a send or
// at the end of a received block, the layer must ask, and an answer that
// still passes it pauses reading. A paused connection is looked at once per
// Dispatch: resumed at half the level, ended once stalled for 60 s.
class CSendModel {
public:
    void SetLevel(uint64_t level) { m_Level = level; }
    uint64_t Level() const { return m_Level; }
    // Reading is paused for the send queue.
    bool Paused() const { return m_bPaused; }
    bool QueryDue() const { return m_bQueryDue; }

    // An application record left while the connection held held bytes.
    void AppRecordRead(DWORD wireBytes, uint64_t held) {
        // A look that was due comes before the next message.
        FUZZ_CHECK(!m_bQueryDue && !m_bPauseDue);
        m_Bound += wireBytes;
        Due(held);
    }
    // A received block was taken in, leaving the connection holding held bytes.
    void BlockEnd(uint64_t held) {
        FUZZ_CHECK(!m_bQueryDue && !m_bPauseDue);
        Due(held);
    }
    // inCheck: asked by Dispatch itself (not by a send from a hook).
    void Asked(const SendBacklog_t& backlog, bool inCheck, uint64_t held) {
        m_Bound = backlog.queued;
        if (m_bPaused) {
            FUZZ_CHECK(inCheck && !m_bChecked);
            m_bChecked = true;
            if (m_Level == 0 || backlog.queued + held <= m_Level / 2) {
                m_bPaused = false;
                m_bResumeDue = true;
            } else if (backlog.stalledMs >= MM_SEND_STALL_MS) {
                m_bStallDue = true;
            }
            return;
        }
        FUZZ_CHECK(m_bQueryDue && !inCheck);
        m_bQueryDue = false;
        if (backlog.queued + held > m_Level) {
            m_bPaused = true;
            m_bPauseDue = true;
        }
    }
    void PauseCalled(bool paused) {
        if (paused) {
            FUZZ_CHECK(m_bPauseDue);
            m_bPauseDue = false;
        } else {
            FUZZ_CHECK(m_bResumeDue);
            m_bResumeDue = false;
        }
    }
    // The layer ended the connection with the time-out code: true when the
    // stalled queue was due to end it.
    bool TakeStall() {
        bool due = m_bStallDue;
        m_bStallDue = false;
        return due;
    }
    void BeginDispatch() { m_bChecked = false; }
    bool Checked() const { return m_bChecked; }
    // After a call into the layer returned, nothing it had to do is left.
    void CheckSettled() const {
        FUZZ_CHECK(!m_bQueryDue);
        FUZZ_CHECK(!m_bPauseDue);
        FUZZ_CHECK(!m_bResumeDue);
        FUZZ_CHECK(!m_bStallDue);
    }

private:
    void Due(uint64_t held) {
        if (m_Level != 0 && !m_bPaused && m_Bound + held > m_Level) m_bQueryDue = true;
    }

    uint64_t m_Level = MM_DEFAULT_MAX_SEND_QUEUE;
    uint64_t m_Bound = 0;
    bool m_bPaused = false;
    bool m_bQueryDue = false, m_bPauseDue = false, m_bResumeDue = false, m_bStallDue = false;
    bool m_bChecked = false;
};

}  // namespace mmfuzz

#endif
