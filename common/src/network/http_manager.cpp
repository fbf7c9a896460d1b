// The HTTP manager's queues, pauses and bounds over its connections'
// parsers, and the take-over of a connection that switches protocols.
#include "common/src/network/http.h"

#include "common/src/cbase.h"
#include "common/src/network/http_internal.h"
#include "common/src/osutils.h"

namespace {

// Delivery rounds per Dispatch: up to that many times
// HTTP_MAX_PENDING_MESSAGES messages of one pipelining connection.
const int kDispatchRounds = 64;
// Delivered messages kept for parsers to assemble again, and the largest
// header text (names and values) and body block such a message keeps.
const int kSpareMessages = HTTP_MAX_PENDING_MESSAGES;
const int kSpareHeaderText = 16384;

void RemoveHandle(CVector<void*>& handles, HConnection hConnection) {
    for (int i = 0; i < handles.Count(); i++) {
        if (handles[i] == hConnection) {
            handles.Remove(i);
            return;
        }
    }
}

}  // namespace

CHttpManager::CHttpManager(IConnectionManager* pConnectionManager, IHttpCallback* pCallback)
    : m_pConnectionManager(pConnectionManager), m_pCallback(pCallback), m_MaxBody(HTTP_DEFAULT_MAX_BODY),
      m_MaxHead(HTTP_MAX_HEAD), m_pRunner(nullptr), m_BodyMemory(0), m_MaxBodyMemory(HTTP_DEFAULT_MAX_BODY_MEMORY), m_Round(0) {
    OS_ASSERT(pConnectionManager != nullptr && pCallback != nullptr);
    m_pConnectionManager->AddListener(this, true);
}

CHttpManager::CHttpManager(IHttpCallback* pCallback)
    : m_pConnectionManager(nullptr), m_pCallback(pCallback), m_MaxBody(HTTP_DEFAULT_MAX_BODY), m_MaxHead(HTTP_MAX_HEAD),
      m_pRunner(nullptr), m_BodyMemory(0), m_MaxBodyMemory(HTTP_DEFAULT_MAX_BODY_MEMORY), m_Round(0) {
    OS_ASSERT(pCallback != nullptr);
}

CHttpManager::~CHttpManager() {
    if (m_pConnectionManager) m_pConnectionManager->RemoveListener(this);
    for (int i = 0; i < m_Connections.Count(); i++) delete m_Connections.Value(i);
    m_Connections.RemoveAll();
    for (int i = 0; i < m_Messages.Count(); i++) delete m_Messages[i];
    for (int i = 0; i < m_Spare.Count(); i++) delete m_Spare[i];
    m_Messages.RemoveAll();
    m_Spare.RemoveAll();
    m_Errors.RemoveAll();
}

void CHttpManager::EnterCallback() {
#ifndef NDEBUG
    OS_ASSERTMSG(m_InCallback.fetch_add(1) == 0, "Reason: %s", "CHttpManager called by two threads at once");
#endif
}

void CHttpManager::LeaveCallback() {
#ifndef NDEBUG
    m_InCallback.fetch_sub(1);
#endif
}

CHttpParser* CHttpManager::ParserOf(HConnection hConnection) const {
    int index = m_Connections.FindKey(hConnection);
    return index < 0 ? nullptr : m_Connections.Value(index);
}

void CHttpManager::ClientConnect(HConnection hConnection) {
    EnterCallback();
    OS_ASSERTMSG(ParserOf(hConnection) == nullptr, "Reason: %s", "CHttpManager: connection announced twice");
    m_Connections[hConnection] = new CHttpParser(this, hConnection);
    LeaveCallback();
}

void CHttpManager::ClientDisconnect(HConnection hConnection, bool, int) {
    EnterCallback();
    // Without a parser it was taken over: the owner's now.
    int index = m_Connections.FindKey(hConnection);
    if (index >= 0) Forget(index);
    LeaveCallback();
}

void CHttpManager::Forget(int index) {
    HConnection hConnection = m_Connections.Key(index);
    CHttpParser* pParser = m_Connections.Value(index);
    // The lists hold live connections only: a handle may come back for a
    // new connection.
    if (pParser->m_Reasons & PAUSE_PENDING) RemoveHandle(m_Stopped, hConnection);
    if (pParser->m_Reasons & PAUSE_MEMORY) RemoveHandle(m_MemoryPaused, hConnection);
    pParser->ReleaseBody();
    Recycle(pParser->m_pMessage.release());
    delete pParser;
    m_Connections.Remove(index);
}

bool CHttpManager::TakeOver(HConnection hConnection, CBuffer* pUnparsed) {
    int index = m_Connections.FindKey(hConnection);
    if (index < 0) return false;
    CHttpParser* pParser = m_Connections.Value(index);
    const CBuffer& left = pParser->m_Buffer;
    if (left.RemainingLength() > 0) pUnparsed->WriteData(left.Ptr(), left.RemainingLength());
    // Read again if we paused it: the owner reads it from now on.
    if (pParser->m_Reasons != 0 && m_pConnectionManager) m_pConnectionManager->PauseReceive(hConnection, false);
    pParser->m_Reasons &= PAUSE_PENDING | PAUSE_MEMORY;  // what Forget still looks at
    Forget(index);
    return true;
}

void CHttpManager::GoOn(HConnection hConnection) {
    CHttpParser* pParser = ParserOf(hConnection);
    if (pParser == nullptr || !pParser->m_bUpgrade) return;
    pParser->m_bUpgrade = false;
    SetReason(pParser, PAUSE_UPGRADE, false);
    // Still at the message bound: ResumeStopped lets it go on.
    if (!pParser->m_bStopped && !pParser->Run()) m_Errors.AddToTail(hConnection);
    Settle(pParser);
}

bool CHttpManager::IsPaused(HConnection hConnection) const {
    CHttpParser* pParser = ParserOf(hConnection);
    return pParser != nullptr && pParser->m_Reasons != 0;
}

void CHttpManager::SetMaxHead(int bytes) {
    OS_ASSERTMSG(bytes > 0, "Reason: %s", "maximum head not positive");
    m_MaxHead.store(bytes, std::memory_order_relaxed);
}

IConnectionManager* CHttpManager::Transport() const {
    OS_ASSERTMSG(m_pConnectionManager != nullptr, "Reason: %s", "CHttpManager: a fed manager does not send");
    return m_pConnectionManager;
}

void CHttpManager::Continue(HConnection hConnection) {
    // A fed manager does not send: its owner answers for itself.
    if (m_pConnectionManager) SendContinue(hConnection);
}

void CHttpManager::ClientData(HConnection hConnection, void* data, int length) {
    EnterCallback();
    CHttpParser* pParser = ParserOf(hConnection);
    // Without a parser it was taken over: its bytes are the owner's.
    if (pParser != nullptr) {
        if (!pParser->Parse(static_cast<char*>(data), length)) m_Errors.AddToTail(hConnection);
        Settle(pParser);
    }
    LeaveCallback();
}

void CHttpManager::Dispatch() {
    EnterCallback();
    // Parsers stopped at the message bound go on once their messages are
    // delivered, and what they complete is delivered in the same call: the
    // connection manager has no event to wake its dispatcher for it. The
    // rounds are bounded; what is left waits for the next call.
    for (int round = 0; round < kDispatchRounds; round++) {
        Deliver();
        if (!ResumeStopped()) break;
    }
    Balance();
    LeaveCallback();
}

void CHttpManager::Deliver() {
    // Taken out first: whatever the owner's callbacks cause waits for the
    // next round. A new round: no connection has messages waiting.
    // The message vectors keep their blocks from round to round; errors are
    // rare.
    CVector<void*>::Vector_t errors;
    m_Delivering.Std().swap(m_Messages.Std());
    errors.swap(m_Errors.Std());
    m_Round++;
    for (int i = 0; i < m_Delivering.Count(); i++) {
        const HttpMessage_t& m = *m_Delivering[i];
        if (m.bRequest) m_pCallback->HttpRequest(m.hConnection, m.Version, m.Method, m.Uri, m.Header, m.Body);
        else m_pCallback->HttpResponse(m.hConnection, m.Version, m.Code, m.Phrase, m.Header, m.Body);
    }
    for (int i = 0; i < m_Delivering.Count(); i++) Recycle(m_Delivering[i]);
    m_Delivering.RemoveAll();
    for (size_t i = 0; i < errors.size(); i++) m_pCallback->HttpParseError(errors[i]);
}

bool CHttpManager::ResumeStopped() {
    // Safe here: the dispatch lock keeps ClientData out. A connection its
    // owner holds stays stopped: more messages would mean more answers.
    if (m_Stopped.Count() == 0) return m_Messages.Count() > 0 || m_Errors.Count() > 0;
    CVector<void*> stopped;
    stopped.Std().swap(m_Stopped.Std());
    for (int i = 0; i < stopped.Count(); i++) {
        CHttpParser* pParser = ParserOf(stopped[i]);
        if (pParser == nullptr) continue;
        if (pParser->m_Reasons & PAUSE_HOLD) {
            m_Stopped.AddToTail(stopped[i]);
            continue;
        }
        if (!pParser->Resume()) m_Errors.AddToTail(stopped[i]);
        if (pParser->m_bStopped) m_Stopped.AddToTail(stopped[i]);
        else SetReason(pParser, PAUSE_PENDING, false);
        Settle(pParser);
    }
    return m_Messages.Count() > 0 || m_Errors.Count() > 0;
}

HttpMessage_t* CHttpManager::SpareMessage() {
    if (m_Spare.Count() == 0) return new HttpMessage_t();
    HttpMessage_t* pMessage = m_Spare.Tail();
    m_Spare.Remove(m_Spare.Count() - 1);
    return pMessage;
}

void CHttpManager::Recycle(HttpMessage_t* pMessage) {
    if (m_Spare.Count() >= kSpareMessages) {
        delete pMessage;
        return;
    }
    // What a stranger made large is not kept.
    HttpHeader_t& header = pMessage->Header;
    int text = 0;
    for (int i = 0; i < header.Count() && text <= kSpareHeaderText; i++) text += header.Key(i).Length() + header.Value(i).Length();
    if (text > kSpareHeaderText) header.RemoveAll();
    if (pMessage->Body.Capacity() > HTTP_KEEP_BODY_BLOCK) HttpReleaseBlock(pMessage->Body);
    else pMessage->Body.Empty();
    m_Spare.AddToTail(pMessage);
}

bool CHttpManager::QueueMessage(CHttpParser* pParser, HttpMessage_t* pMessage) {
    m_Messages.AddToTail(pMessage);
    if (pParser->m_PendingRound != m_Round) {
        pParser->m_PendingRound = m_Round;
        pParser->m_Pending = 0;
    }
    return ++pParser->m_Pending < HTTP_MAX_PENDING_MESSAGES;
}

void CHttpManager::SetReason(CHttpParser* pParser, unsigned reason, bool on) {
    unsigned before = pParser->m_Reasons;
    pParser->m_Reasons = on ? before | reason : before & ~reason;
    if ((before == 0) != (pParser->m_Reasons == 0) && m_pConnectionManager)
        m_pConnectionManager->PauseReceive(pParser->m_pMessage->hConnection, pParser->m_Reasons != 0);
}

void CHttpManager::Settle(CHttpParser* pParser) {
    HConnection h = pParser->m_pMessage->hConnection;
    if (pParser->m_bStopped && !(pParser->m_Reasons & PAUSE_PENDING)) {
        m_Stopped.AddToTail(h);
        SetReason(pParser, PAUSE_PENDING, true);
    }
    if (pParser->m_bUpgrade && !(pParser->m_Reasons & PAUSE_UPGRADE)) SetReason(pParser, PAUSE_UPGRADE, true);
    bool bMemory = (pParser->m_Reasons & PAUSE_MEMORY) != 0;
    if (pParser->m_BodyCounted > 0 && !bMemory && pParser != m_pRunner &&
        BodyTotal() > m_MaxBodyMemory.load(std::memory_order_relaxed)) {
        m_MemoryPaused.AddToTail(h);
        SetReason(pParser, PAUSE_MEMORY, true);
    } else if (pParser->m_BodyCounted == 0 && bMemory) {
        // Its body finished with the last block it was handed.
        RemoveHandle(m_MemoryPaused, h);
        SetReason(pParser, PAUSE_MEMORY, false);
    }
}

void CHttpManager::Balance() {
    if (BodyTotal() <= m_MaxBodyMemory.load(std::memory_order_relaxed)) {
        m_pRunner = nullptr;
        CVector<void*> paused;
        paused.Std().swap(m_MemoryPaused.Std());
        for (int i = 0; i < paused.Count(); i++) SetReason(ParserOf(paused[i]), PAUSE_MEMORY, false);
        return;
    }
    if (m_pRunner != nullptr) return;
    // Once per crossing, and once per body let through: no scan while one
    // goes on.
    CHttpParser* pSmallest = nullptr;
    for (int i = 0; i < m_Connections.Count(); i++) {
        CHttpParser* pParser = m_Connections.Value(i);
        if (pParser->m_BodyCounted == 0 || (pParser->m_Reasons & PAUSE_HOLD)) continue;
        if (pSmallest == nullptr || pParser->m_BodyCounted < pSmallest->m_BodyCounted) pSmallest = pParser;
    }
    m_pRunner = pSmallest;
    for (int i = 0; i < m_Connections.Count(); i++) {
        CHttpParser* pParser = m_Connections.Value(i);
        bool bMemory = (pParser->m_Reasons & PAUSE_MEMORY) != 0;
        if (pParser == pSmallest && bMemory) {
            RemoveHandle(m_MemoryPaused, m_Connections.Key(i));
            SetReason(pParser, PAUSE_MEMORY, false);
        } else if (pParser != pSmallest && pParser->m_BodyCounted > 0 && !bMemory) {
            m_MemoryPaused.AddToTail(m_Connections.Key(i));
            SetReason(pParser, PAUSE_MEMORY, true);
        }
    }
}

void CHttpManager::Hold(HConnection hConnection, bool held) {
    CHttpParser* pParser = ParserOf(hConnection);
    if (pParser != nullptr) SetReason(pParser, PAUSE_HOLD, held);
}

void CHttpManager::SetMaxBodySize(int bytes) {
    OS_ASSERTMSG(bytes >= 0, "Reason: %s", "negative maximum body size");
    m_MaxBody.store(bytes, std::memory_order_relaxed);
}

void CHttpManager::SetMaxBodyMemory(int64_t bytes) {
    OS_ASSERTMSG(bytes >= 0, "Reason: %s", "negative body memory bound");
    m_MaxBodyMemory.store(bytes, std::memory_order_relaxed);
}

int64_t CHttpManager::GetBodyMemory() const { return m_BodyMemory; }

void CHttpManager::SetSharedBodyMemory(std::atomic<int64_t>* pTotal) {
    OS_ASSERTMSG(m_Connections.Count() == 0, "Reason: %s", "shared body memory set with connections open");
    m_pSharedBodyMemory = pTotal;
}

void CHttpManager::CountBody(int64_t bytes) {
    m_BodyMemory += bytes;
    if (m_pSharedBodyMemory) m_pSharedBodyMemory->fetch_add(bytes, std::memory_order_relaxed);
}

int64_t CHttpManager::BodyTotal() const {
    return m_pSharedBodyMemory ? m_pSharedBodyMemory->load(std::memory_order_relaxed) : m_BodyMemory;
}

const char* CHttpManager::GetParseFailure(HConnection hConnection) const {
    CHttpParser* pParser = ParserOf(hConnection);
    return pParser == nullptr ? nullptr : pParser->GetFailure();
}

int CHttpManager::GetBufferedBytes(HConnection hConnection) const {
    CHttpParser* pParser = ParserOf(hConnection);
    return pParser == nullptr ? -1 : pParser->GetBufferedBytes();
}

int CHttpManager::GetHeldBytes(HConnection hConnection) const {
    CHttpParser* pParser = ParserOf(hConnection);
    return pParser == nullptr ? -1 : pParser->GetHeldBytes();
}

bool CHttpManager::GetProgress(HConnection hConnection, HttpProgress_t* pProgress) const {
    CHttpParser* pParser = ParserOf(hConnection);
    if (pParser == nullptr) return false;
    pParser->GetProgress(pProgress);
    return true;
}
