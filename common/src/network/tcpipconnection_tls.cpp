// A connection's TLS: its session's lifetime, the handshake and its
// time-out, decrypting what the socket thread reads and encrypting the send
// queue. Lock: the manager's connection lock, as everywhere in the
// connection; the session is never touched without it.
#include <errno.h>
#include <unistd.h>

#include <vector>

#include "common/src/cbase.h"
#include "common/src/network/itcpipconnectionowner.h"
#include "common/src/network/tcpipconnection.h"
#include "common/src/network/tcpipsocket.h"

namespace {

// A file block goes through the session four records at a time, read into
// this (each thread its own, made at its first file: any sending thread may
// write).
const size_t TLS_FILE_READ = 4 * TLS_RECORD_MAX;
thread_local std::vector<char> t_FileRecord;

enum { TLS_END_NONE = 0, TLS_END_CLOSED = 1, TLS_END_FAILED = 2 };
// Records one read takes at most: 256 KiB of full ones.
const int TLS_READ_RECORDS = 16;

}  // namespace

void CTCPIPConnection::StartTLS(CTLSContext* pContext, const char* serverName, int handshakeMs) {
    OS_ASSERT_HELD(m_hMutex);
    OS_ASSERTMSG(pContext != nullptr && m_pTLSContext == nullptr && m_status == TCPIP_STATUS_ESTABLISHED,
                 "Reason: %s", "StartTLS on a connection already started");
    m_pTLSContext = pContext;
    m_TLSServerName = serverName ? serverName : "";
    m_TLSHandshakeMs = handshakeMs > 0 ? handshakeMs : TLS_HANDSHAKE_MS;
    if (!m_bConnected) return;  // outgoing: once the connect is under way
    m_pTLS = new CTLSSession(m_pTLSContext, m_socket, nullptr);
    ChargeTLS();
    m_timer->SetInterval(static_cast<DWORD>(m_TLSHandshakeMs));
    m_timer->Enable();
    m_timer->Restart();
}

void CTCPIPConnection::EndTLS() {
    if (!m_pTLS) return;
    delete m_pTLS;
    m_pTLS = nullptr;
    ChargeTLS();
}

void CTCPIPConnection::ChargeTLS() {
    int64_t charge = !m_pTLS ? 0 : m_pTLS->IsHandshakeDone() ? TLS_SESSION_BYTES : TLS_HANDSHAKE_BYTES;
    if (m_pQueueGauge && charge != m_TLSCharged)
        m_pQueueGauge->fetch_add(charge - m_TLSCharged, std::memory_order_relaxed);
    m_TLSCharged = charge;
}

void CTCPIPConnection::TLSFailed(const CString& why, int reason) {
    if (m_TLSError.Length() == 0) m_TLSError = why;
    if (m_bConnected && m_status == TCPIP_STATUS_ESTABLISHED && !m_bDisconnect) {
        // Accepted and never announced: nobody above knows of it, so it
        // ends here, counted and logged by the owner, and is not reported.
        if (m_pOwner) m_pOwner->HandshakeFailed(this, m_TLSError);
        m_bReasonRecorded = true;
        m_clientError = TCPIP_REASON_FAILED;
        m_bDisconnectSent = true;
        EnterDisconnected(true);
        Changed();
        return;
    }
    Disconnect(reason, false);
}

void CTCPIPConnection::ContinueHandshake() {
    OS_ASSERT_HELD(m_hMutex);
    if (!m_pTLS || m_pTLS->IsHandshakeDone()) return;
    bool wantedWrite = m_pTLS->WantsWrite();
    switch (m_pTLS->Handshake()) {
    case CTLSSession::TLS_OK:
        HandshakeDone();
        return;
    case CTLSSession::TLS_WAIT:
        // Watched for the other direction from now on.
        if (m_pTLS->WantsWrite() != wantedWrite) Changed();
        return;
    default:
        break;
    }
    if (!m_bConnected && !m_pTLS->HasHeardPeer()) {
        // Not a byte from the peer (refused, unreachable): a failed
        // connect, which moves on to the name's next address; TLS had no
        // say in it.
        Disconnect(TCPIP_REASON_FAILED, false);
        return;
    }
    TLSFailed(Sprintf("TLS handshake failed: %s", m_pTLS->GetError().Ptr()), TCPIP_REASON_FAILED);
}

void CTCPIPConnection::HandshakeDone() {
    ChargeTLS();
    if (m_status == TCPIP_STATUS_ESTABLISHED) {
        // Accepted: ready to be announced (the owner lists it now).
        m_timer->Disable();
        Changed();
        return;
    }
    if (m_status == TCPIP_STATUS_FLUSHING) {
        // Closed with a flush while the handshake ran: the flush goes on.
        WriteQueueTLS();
        if (!HasQueuedData() && m_status == TCPIP_STATUS_FLUSHING) ShutSend();
        Changed();
        return;
    }
    // Outgoing: what was queued meanwhile goes now, guarded as any queue.
    m_timer->SetInterval(TCPIP_SEND_STALL_MS);
    if (HasQueuedData()) {
        m_timer->Enable();
        m_timer->Restart();
        WriteQueueTLS();
        if (!HasQueuedData() && m_status == TCPIP_STATUS_CONNECTED) m_timer->Disable();
    } else {
        m_timer->Disable();
    }
    // Closed with a flush while the handshake ran: the flush begins now.
    if (m_bFlushOnConnect && m_status == TCPIP_STATUS_CONNECTED) {
        m_bFlushOnConnect = false;
        Disconnect(TCPIP_REASON_LOCAL, true);
    }
    Changed();
}

int CTCPIPConnection::ReadTLS(char* buffer, int size) {
    OS_ASSERT_HELD(m_hMutex);
    int got = 0;
    // Whole records only: nothing decrypted stays behind in the session,
    // where no readiness of the socket would ever announce it. At most a
    // buffer's worth of full records per call, however small the peer
    // makes them: the rest waits in the kernel for the next pass, so one
    // peer cannot hold the socket thread.
    for (int records = 0; records < TLS_READ_RECORDS && m_TLSEnd == TLS_END_NONE && size - got >= TLS_RECORD_MAX;
         records++) {
        size_t n = 0;
        CTLSSession::Result_t result = m_pTLS->Read(buffer + got, static_cast<size_t>(size - got), &n);
        if (result == CTLSSession::TLS_OK) {
            got += static_cast<int>(n);
            continue;
        }
        if (result == CTLSSession::TLS_CLOSED) m_TLSEnd = TLS_END_CLOSED;
        if (result == CTLSSession::TLS_FAILED) m_TLSEnd = TLS_END_FAILED;
        break;
    }
    if (got > 0) NoteReceived(got);
    return got;
}

void CTCPIPConnection::EndRead() {
    OS_ASSERT_HELD(m_hMutex);
    int end = m_TLSEnd;
    m_TLSEnd = TLS_END_NONE;
    if (end == TLS_END_NONE || m_status != TCPIP_STATUS_CONNECTED) return;
    if (end == TLS_END_FAILED) {
        m_TLSError = Sprintf("TLS failed: %s", m_pTLS ? m_pTLS->GetError().Ptr() : "closed");
        TRACE("%s", m_TLSError.Ptr());
    }
    Disconnect(m_dataSendRecv ? TCPIP_REASON_CLOSED : TCPIP_REASON_FAILED, false);
}

ssize_t CTCPIPConnection::SendNow(const char* data, size_t length) {
    if (!m_pTLSContext) {
        // A full socket or a failure alike: the data waits in the queue
        // (a failure shows at the next receive or flush).
        ssize_t sent = TCPIP_Send(m_socket, data, length, nullptr);
        return sent > 0 ? sent : 0;
    }
    size_t sent = 0;
    while (sent < length) {
        size_t n = 0;
        CTLSSession::Result_t result = m_pTLS->Write(data + sent, length - sent, &n);
        if (result == CTLSSession::TLS_OK) {
            sent += n;
            continue;
        }
        if (result == CTLSSession::TLS_WAIT) break;
        // The rest joins the queue of a connection that has ended: dropped.
        TLSFailed(Sprintf("TLS failed: %s", m_pTLS->GetError().Ptr()),
                  m_dataSendRecv ? TCPIP_REASON_SEND : TCPIP_REASON_FAILED);
        return -1;
    }
    return static_cast<ssize_t>(sent);
}

void CTCPIPConnection::WriteQueueTLS() {
    if (!m_pTLS || !m_pTLS->IsHandshakeDone()) return;
    IConnectionManagerLogger* pLogger = Logger();
    while (HasQueuedData()) {
        // Only the front block: it is never overtaken, so a write that
        // waits is offered the same bytes again (the block may only grow).
        size_t size = m_writeQueueSizeUsed[0] - m_writePtr;
        const char* data = nullptr;
        if (m_writeQueueFile[0].fd >= 0) {
            if (t_FileRecord.empty()) t_FileRecord.resize(TLS_FILE_READ);
            if (size > TLS_FILE_READ) size = TLS_FILE_READ;
            ssize_t got = pread(m_writeQueueFile[0].fd, t_FileRecord.data(), size,
                                static_cast<off_t>(m_writeQueueFile[0].offset + m_writePtr));
            if (got <= 0) {
                // The file ended early: the peer will never get the promised bytes.
                TRACE("TCPIP: sending a file failed (errno 0x%04x)", got < 0 ? errno : 0);
                Disconnect(m_dataSendRecv ? TCPIP_REASON_SEND : TCPIP_REASON_FAILED, false);
                return;
            }
            size = static_cast<size_t>(got);
            data = t_FileRecord.data();
        } else {
            data = m_writeQueueData[0] + m_writePtr;
        }
        if (pLogger) {
            pLogger->Log(this, "TCPIP: Sending data, size = 0x%04x, handle = 0x%08x", static_cast<int>(size),
                         LogHandle());
        }
        size_t sent = 0;
        CTLSSession::Result_t result = m_pTLS->Write(data, size, &sent);
        if (result == CTLSSession::TLS_WAIT) return;
        if (result != CTLSSession::TLS_OK) {
            TLSFailed(Sprintf("TLS failed: %s", m_pTLS->GetError().Ptr()),
                  m_dataSendRecv ? TCPIP_REASON_SEND : TCPIP_REASON_FAILED);
            return;
        }
        if (pLogger) {
            pLogger->Log(this, "TCPIP: Sent data, size = 0x%04x, handle = 0x%08x", static_cast<int>(sent),
                         LogHandle());
        }
        bool fileDone = m_writeQueueFile[0].fd >= 0 && m_writePtr + sent >= m_writeQueueSizeUsed[0];
        Consumed(static_cast<DWORD>(sent));
        if (fileDone) Uncork();
    }
}
