// A connection's send queue as storage: appending (coalescing small writes,
// sharing fairly among lanes), file blocks, consuming what the socket took,
// freeing, and the gauge of the memory it holds. Lock: the manager's
// connection lock, held by every caller.
#include <unistd.h>

#include <cstring>

#include "common/src/cbase.h"
#include "common/src/heap.h"
#include "common/src/network/tcpipconnection.h"

void CTCPIPConnection::ReleaseBlock(int i) {
    if (m_writeQueueFile[i].fd >= 0) {
        close(m_writeQueueFile[i].fd);
    } else {
        OS_Free(m_writeQueueData[i]);
    }
}

void CTCPIPConnection::FreeQueue() {
    for (int i = 0; i < m_writeQueueData.Count(); i++) ReleaseBlock(i);
    m_writeQueueData.Std().clear();
    m_writeQueueFile.Std().clear();
    m_writeQueueSizeUsed.Std().clear();
    m_writeQueueSizeAlloc.Std().clear();
    m_writeQueueLane.Std().clear();
    m_writeQueueFinish.Std().clear();
    m_writePtr = 0;
    if (m_pQueueGauge && m_QueueHeld) {
        m_pQueueGauge->fetch_sub(static_cast<int64_t>(m_QueueHeld), std::memory_order_relaxed);
    }
    m_QueuedBytes = 0;
    m_QueueHeld = 0;
    m_bAboveSoftCap = false;
}

void CTCPIPConnection::SetQueueGauge(std::atomic<int64_t>* pGauge) {
    OS_ASSERT_HELD(m_hMutex);
    // A TLS session's memory counts with the queue's.
    int64_t held = static_cast<int64_t>(m_QueueHeld) + m_TLSCharged;
    if (m_pQueueGauge && held) m_pQueueGauge->fetch_sub(held, std::memory_order_relaxed);
    m_pQueueGauge = pGauge;
    if (m_pQueueGauge && held) m_pQueueGauge->fetch_add(held, std::memory_order_relaxed);
}

namespace {

// head then data at dst.
void CopyPieces(char* dst, const char* head, DWORD headLength, const char* data, DWORD length) {
    if (headLength) memcpy(dst, head, headLength);
    memcpy(dst + headLength, data, length);
}

}  // namespace

void CTCPIPConnection::Append(const char* data, DWORD length, uintptr_t lane, const char* head, DWORD headLength) {
    int last = m_writeQueueData.Count() - 1;
    DWORD total = headLength + length;
    // A queue that fills from empty starts its clock of progress now.
    if (last < 0) m_ProgressTick = OS_GetTickCount();
    if (lane != 0 && last >= 0 && m_writeQueueLane[last] != lane) {
        AppendFair(data, length, lane, head, headLength);
    } else if (last >= 0 && m_writeQueueLane[last] == lane && m_writeQueueFile[last].fd < 0 &&
               total < m_writeQueueSizeAlloc[last] - m_writeQueueSizeUsed[last]) {
        // Strictly less: a write that would exactly fill the block starts a new one.
        CopyPieces(m_writeQueueData[last] + m_writeQueueSizeUsed[last], head, headLength, data, length);
        m_writeQueueSizeUsed[last] += total;
        m_writeQueueFinish[last] += total;
    } else {
        InsertBlock(last + 1, data, length, lane, (last >= 0 ? m_writeQueueFinish[last] : 0) + total, head,
                    headLength);
    }
    m_QueuedBytes += total;
    if (m_SoftCap && !m_bAboveSoftCap && m_QueuedBytes > m_SoftCap) {
        m_bAboveSoftCap = true;
        m_AboveSince = OS_GetTickCount();
    }
}

void CTCPIPConnection::AppendFair(const char* data, DWORD length, uintptr_t lane, const char* head,
                                  DWORD headLength) {
    // Blocks stay ordered by finish. A lane with nothing waiting starts
    // where the block being sent ends, so a few bytes go right after it;
    // one with a backlog finishes later the more it has queued.
    int last = m_writeQueueData.Count() - 1;
    int mine = last;
    DWORD total = headLength + length;
    while (mine >= 0 && m_writeQueueLane[mine] != lane) mine--;
    uint64_t finish = (mine >= 0 ? m_writeQueueFinish[mine] : m_writeQueueFinish[0]) + total;
    int after = last;
    int floor = mine > 0 ? mine : 0;
    while (after > floor && m_writeQueueFinish[after] > finish) after--;
    if (after == mine && total < m_writeQueueSizeAlloc[mine] - m_writeQueueSizeUsed[mine]) {
        CopyPieces(m_writeQueueData[mine] + m_writeQueueSizeUsed[mine], head, headLength, data, length);
        m_writeQueueSizeUsed[mine] += total;
        m_writeQueueFinish[mine] = finish;
        return;
    }
    InsertBlock(after + 1, data, length, lane, finish, head, headLength);
}

void CTCPIPConnection::InsertBlock(int at, const char* data, DWORD length, uintptr_t lane, uint64_t finish,
                                   const char* head, DWORD headLength) {
    // Over TLS a block is sent as records of its own: small writes gather
    // into whole ones.
    DWORD minimum = static_cast<DWORD>(m_pTLSContext ? TLS_RECORD_MAX : TCPIP_QUEUE_BLOCK);
    DWORD total = headLength + length;
    DWORD size = total > minimum ? total : minimum;
    char* block = static_cast<char*>(OS_Malloc(size));
    CopyPieces(block, head, headLength, data, length);
    m_writeQueueData.Std().insert(m_writeQueueData.Std().begin() + at, block);
    m_writeQueueSizeUsed.Std().insert(m_writeQueueSizeUsed.Std().begin() + at, total);
    m_writeQueueSizeAlloc.Std().insert(m_writeQueueSizeAlloc.Std().begin() + at, size);
    m_writeQueueLane.Std().insert(m_writeQueueLane.Std().begin() + at, lane);
    m_writeQueueFinish.Std().insert(m_writeQueueFinish.Std().begin() + at, finish);
    m_writeQueueFile.Std().insert(m_writeQueueFile.Std().begin() + at, QueueFile_t{-1, 0});
    m_QueueHeld += size;
    if (m_pQueueGauge) m_pQueueGauge->fetch_add(static_cast<int64_t>(size), std::memory_order_relaxed);
}

void CTCPIPConnection::AppendFile(int fileFd, int64_t offset, DWORD length) {
    int last = m_writeQueueData.Count() - 1;
    if (last < 0) m_ProgressTick = OS_GetTickCount();
    m_writeQueueData.AddToTail(nullptr);
    m_writeQueueSizeUsed.AddToTail(length);
    m_writeQueueSizeAlloc.AddToTail(0);
    m_writeQueueLane.AddToTail(0);
    m_writeQueueFinish.AddToTail((last >= 0 ? m_writeQueueFinish[last] : 0) + length);
    m_writeQueueFile.AddToTail(QueueFile_t{fileFd, offset});
    m_QueuedBytes += length;
    if (m_SoftCap && !m_bAboveSoftCap && m_QueuedBytes > m_SoftCap) {
        m_bAboveSoftCap = true;
        m_AboveSince = OS_GetTickCount();
    }
}

void CTCPIPConnection::Consumed(DWORD bytes) {
    m_dataSendRecv = true;
    m_QueuedBytes -= bytes;
    m_ProgressTick = OS_GetTickCount();
    if (m_bAboveSoftCap && m_QueuedBytes <= m_SoftCap) m_bAboveSoftCap = false;
    // Whole blocks go at once; the rest of the first is marked as sent.
    int done = 0;
    DWORD left = m_writePtr + bytes;
    uint64_t freed = 0;
    while (done < m_writeQueueData.Count() && left >= m_writeQueueSizeUsed[done]) {
        left -= m_writeQueueSizeUsed[done];
        freed += m_writeQueueSizeAlloc[done];
        ReleaseBlock(done);
        done++;
    }
    m_QueueHeld -= freed;
    if (m_pQueueGauge && freed) m_pQueueGauge->fetch_sub(static_cast<int64_t>(freed), std::memory_order_relaxed);
    if (done > 0) {
        m_writeQueueData.Std().erase(m_writeQueueData.Std().begin(), m_writeQueueData.Std().begin() + done);
        m_writeQueueSizeUsed.Std().erase(m_writeQueueSizeUsed.Std().begin(), m_writeQueueSizeUsed.Std().begin() + done);
        m_writeQueueSizeAlloc.Std().erase(m_writeQueueSizeAlloc.Std().begin(),
                                          m_writeQueueSizeAlloc.Std().begin() + done);
        m_writeQueueLane.Std().erase(m_writeQueueLane.Std().begin(), m_writeQueueLane.Std().begin() + done);
        m_writeQueueFinish.Std().erase(m_writeQueueFinish.Std().begin(), m_writeQueueFinish.Std().begin() + done);
        m_writeQueueFile.Std().erase(m_writeQueueFile.Std().begin(), m_writeQueueFile.Std().begin() + done);
    }
    m_writePtr = left;
    if (m_writeQueueData.Count() == 0) {
        // An idle connection keeps nothing of its last burst.
        CVectorBase<char*>::Vector_t().swap(m_writeQueueData.Std());
        CVectorBase<DWORD>::Vector_t().swap(m_writeQueueSizeUsed.Std());
        CVectorBase<DWORD>::Vector_t().swap(m_writeQueueSizeAlloc.Std());
        CVectorBase<uintptr_t>::Vector_t().swap(m_writeQueueLane.Std());
        CVectorBase<uint64_t>::Vector_t().swap(m_writeQueueFinish.Std());
        CVectorBase<QueueFile_t>::Vector_t().swap(m_writeQueueFile.Std());
    }
}
