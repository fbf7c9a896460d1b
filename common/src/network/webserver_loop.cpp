// A web server's loop: its connections' events, time-outs and bounds, and
// the requests it answers (files of the root included).
#include "common/src/network/webserver_loop.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include <string>

#include "common/src/cbase.h"
#include "common/src/file.h"
#include "common/src/network/formdecode.h"
#include "common/src/network/tcpipsocket.h"

namespace {

const char* const kServerName = "Quenmark Http Server";

// The loop whose dispatch runs on this thread (callbacks included).
thread_local CWebLoop* t_pCurrentLoop = nullptr;

// Empty text writes nothing.
void Append(CBuffer& buffer, const CString& text) {
    if (text.Length() > 0) buffer.WriteData(text.Ptr(), text.Length());
}

// An error page: title "code phrase", heading phrase, one paragraph.
CString ErrorPage(const char* title, const char* heading, const CString& paragraph) {
    return CString("<html><head><title>") + title + "</title></head><body><h1>" + heading + "</h1><p>" + paragraph +
           "</p></body></html>";
}

// Sets the thread's current loop for one scope.
class CCurrentLoop {
public:
    // The previous loop is restored by the destructor, so a nested dispatch, or unwinding out of
    // one, leaves the outer loop current.
    explicit CCurrentLoop(CWebLoop* pLoop) : m_pPrevious(t_pCurrentLoop) { t_pCurrentLoop = pLoop; }
    ~CCurrentLoop() { t_pCurrentLoop = m_pPrevious; }
    CCurrentLoop(const CCurrentLoop&) = delete;
    CCurrentLoop& operator=(const CCurrentLoop&) = delete;

private:
    CWebLoop* m_pPrevious;
};

}  // namespace

// Null on any thread not inside some loop's Dispatch.
CWebLoop* WebCurrentLoop() { return t_pCurrentLoop; }

// The manager is sized for WEB_MAX_CONNECTIONS; Start lowers the limit to the server's own.
CWebLoop::CWebLoop(CWebServer* pServer)
    : m_pServer(pServer), m_ConnectionManager(WEB_MAX_CONNECTIONS), m_Watch(this) {}

CWebLoop::~CWebLoop() {
    OS_ASSERTMSG(m_pHttpManager == nullptr, "Reason: %s", "CWebLoop destroyed without Stop");
}

int CWebLoop::Start(int port, const CString& address) {
    CWebServer& server = *m_pServer;
    m_ConnectionManager.SetMaxConnections(server.m_MaxConnections);
    // With several loops each listening socket shares the port, the connection count is the
    // server-wide m_SharedCount held to one maximum, and this loop becomes the pass hook so
    // PassEnd and BeforeWait can run posted work.
    if (server.m_Threads > 1) {
        m_ConnectionManager.SetReusePort(true);
        m_ConnectionManager.SetSharedLimit(&server.m_SharedCount, server.m_MaxConnections);
        m_ConnectionManager.SetPassHook(this);
    }
    if (!server.m_ProxyFrom.Empty()) m_ConnectionManager.SetProxyProtocol(server.m_ProxyFrom);
    // A failed Init returns before any listener is added.
    if (!m_ConnectionManager.Init()) return 0;
    m_ConnectionManager.AddListener(this, false);
    m_ConnectionManager.AddListener(&m_Watch, true);
    int used = server.m_bTLS ? m_ConnectionManager.HostTLS(port, &server.m_TLSContext, address)
                             : m_ConnectionManager.Host(port, address);
    // m_pHttpManager stays null on failure, so Stop does nothing and the destructor's check holds.
    if (used == 0) {
        m_ConnectionManager.RemoveListener(&m_Watch);
        m_ConnectionManager.Shutdown();
        return 0;
    }
    // Created only once hosting succeeded, taking the bounds the server holds at this moment.
    m_pHttpManager = new CHttpManager(&m_ConnectionManager, this);
    m_pHttpManager->SetMaxBodySize(server.m_MaxBody.load());
    m_pHttpManager->SetMaxBodyMemory(server.m_MaxBodyMemory.load());
    m_pHttpManager->SetSharedBodyMemory(&server.m_BodyMemory);
    // Watch measures its first scan interval from here.
    m_LastScan = OS_GetTickCount();
    return used;
}

void CWebLoop::Stop() {
    // Returns at once for a loop whose Start failed or that was stopped already, so Shutdown can
    // call it for every loop.
    if (m_pHttpManager == nullptr) return;
    delete m_pHttpManager;
    m_pHttpManager = nullptr;
    m_ConnectionManager.RemoveListener(&m_Watch);
    m_ConnectionManager.Shutdown();
    // The connections went without callbacks: what they counted goes now.
    for (auto& entry : m_Connections) {
        // Refused connections were never counted by Admit, and handles were noted only with
        // several loops, so each undo mirrors ClientConnect.
        if (!entry.second.bRefused) m_pServer->Release(entry.second.address);
        if (m_pServer->m_Threads > 1) m_pServer->ForgetConnection(entry.first);
    }
    m_Connections.clear();
    m_pServer->m_WsCount.fetch_sub(static_cast<int>(m_WsConns.size()), std::memory_order_relaxed);
    for (auto& entry : m_WsConns) delete entry.second;
    m_WsConns.clear();
    m_WsReady.clear();
    m_Held.clear();
    m_AnswerChecks.clear();
    // Each open connection holds exactly one timer, so the timer count is what this loop added to
    // m_OpenCount.
    m_pServer->m_OpenCount.fetch_sub(m_Timers.Count(), std::memory_order_relaxed);
    for (int i = 0; i < m_Timers.Count(); i++) m_TimerManager.DestroyTimer(m_Timers.Value(i));
    m_Timers.RemoveAll();
    m_Closing.RemoveAll();
    // Chunks and messages posted by other threads and not yet taken are discarded.
    std::lock_guard<std::mutex> lock(m_InboxLock);
    m_Inbox.clear();
    m_bInbox = false;
}

bool CWebLoop::Dispatch(int waitMs) {
    CCurrentLoop current(this);
    return m_ConnectionManager.DispatchWait(waitMs);
}

void CWebLoop::Dispatch() {
    CCurrentLoop current(this);
    m_ConnectionManager.Dispatch();
}

void CWebLoop::ThreadEntry(CSignal& signal) {
    while (!signal.CheckSignal()) Dispatch(100);
}

void CWebLoop::SetMaxBodySize(int bytes) {
    if (m_pHttpManager) m_pHttpManager->SetMaxBodySize(bytes);
}

void CWebLoop::SetMaxBodyMemory(int64_t bytes) {
    if (m_pHttpManager) m_pHttpManager->SetMaxBodyMemory(bytes);
}

const char* CWebLoop::GetParseFailure(HConnection hConnection) const {
    return m_pHttpManager ? m_pHttpManager->GetParseFailure(hConnection) : nullptr;
}

void CWebLoop::Watch() {
    // Idle timers fire first, so expired connections are disconnected before the checks below.
    m_TimerManager.Dispatch();
    // Queue checks deferred from SendDelayed, which may run outside this dispatch.
    for (HConnection h : m_AnswerChecks) LimitAnswers(h);
    m_AnswerChecks.clear();
    // Held connections whose answers have gone are read again.
    for (size_t i = 0; i < m_Held.size();) {
        HConnection h = m_Held[i];
        auto it = m_Connections.find(h);
        // A connection that has gone counts as drained, which drops its entry.
        bool drained = it == m_Connections.end() || m_ConnectionManager.GetSendState(h).queued == 0;
        if (!drained) {
            i++;
            continue;
        }
        if (it != m_Connections.end()) {
            it->second.bHeld = false;
            HoldReading(h, false);
        }
        m_Held[i] = m_Held.back();
        m_Held.pop_back();
    }
    DWORD now = OS_GetTickCount();
    // Unsigned subtraction handles the tick counter's wraparound.
    bool scan = now - m_LastScan >= static_cast<DWORD>(WEB_SCAN_MS);
    // WebSocket housekeeping runs every pass and is told whether this pass is a scan.
    WsWatch(now, scan);
    if (!scan) return;
    m_LastScan = now;
    int headTimeout = m_pServer->m_HeaderTimeoutMs.load(std::memory_order_relaxed);
    int bodyTimeout = m_pServer->m_BodyTimeoutMs.load(std::memory_order_relaxed);
    int64_t held = 0;
    // Held bytes are summed over every connection, refused and closing ones included.
    for (auto& entry : m_Connections) {
        HConnection h = entry.first;
        Connection_t& c = entry.second;
        int bytes = m_pHttpManager->GetHeldBytes(h);
        if (bytes > 0) held += bytes;
        // Refused connections are already being dropped and closing ones are flushing: no time-out
        // applies.
        if (c.bRefused || m_Closing.FindKey(h) >= 0) continue;
        CTCPIPConnectionManager::SendState_t send = m_ConnectionManager.GetSendState(h);
        HttpProgress_t progress;
        m_pHttpManager->GetProgress(h, &progress);
        const char* why = nullptr;
        // The stall rule is checked first, so it also covers held connections.
        if (send.queued > 0 && send.stalledMs >= static_cast<unsigned int>(WEB_STALL_MS)) {
            why = "its answers made no progress";
        } else if (c.bHeld) {
            // Its requests wait for its reading, not the other way round:
            // the stall rule above is the one that applies.
        } else if (!progress.bIdle && !progress.bInBody && headTimeout > 0) {
            // From the head's first byte, or from the previous answer when
            // the head came in before it (pipelined).
            DWORD base = progress.startTick;
            // Example: head begun at tick 1000, previous answer at 1500, time-out 20000: the base
            // is 1500 and the connection closes once now reaches 21500. The cast to int keeps the
            // comparison right across wraparound.
            if (c.bAnswered && static_cast<int>(c.answerTick - base) > 0) base = c.answerTick;
            if (now - base >= static_cast<DWORD>(headTimeout)) why = "its request head did not complete";
        } else if (progress.bInBody && bodyTimeout > 0 && now - progress.startTick >= static_cast<DWORD>(bodyTimeout)) {
            why = "its request body did not complete";
        }
        if (why) {
            TRACE("CWebServer: closing a connection: %s", why);
            // Dropped without the flush Close asks for: nobody is reading the answer.
            m_ConnectionManager.Disconnect(h, false);
            continue;
        }
        // Bytes that keep coming restart the idle time-out.
        if (!progress.bIdle && progress.progressTick != c.progressSeen) {
            // progressTick moves when new bytes arrive, so only fresh progress restarts the timer.
            c.progressSeen = progress.progressTick;
            int index = m_Timers.FindKey(h);
            if (index >= 0) m_Timers.Value(index)->Restart();
        }
    }
    // Published for GetHeldBytes on other threads.
    m_HeldBytes.store(held, std::memory_order_relaxed);
}

void CWebLoop::LimitAnswers(HConnection hConnection) {
    auto it = m_Connections.find(hConnection);
    // bHeld keeps a connection in m_Held at most once.
    if (it == m_Connections.end() || it->second.bHeld) return;
    if (m_ConnectionManager.GetSendState(hConnection).queued <= static_cast<uint64_t>(WEB_MAX_QUEUED_ANSWERS)) return;
    it->second.bHeld = true;
    HoldReading(hConnection, true);
    m_Held.push_back(hConnection);
}

void CWebLoop::Send(const CString& text) { Append(m_Content, text); }

void CWebLoop::AddHeader(const char* name, const char* value) {
    // m_ExtraCount is reset by HttpRequest for each request; the assert guards the fixed arrays.
    OS_ASSERTMSG(m_ExtraCount < WEB_MAX_EXTRA_FIELDS, "Reason: %s", "too many fields added to one response");
    m_ExtraNames[m_ExtraCount] = name;
    m_ExtraValues[m_ExtraCount] = value;
    m_ExtraCount++;
}

bool CWebLoop::IsClosing(HConnection hConnection) const {
    int index = m_Closing.FindKey(hConnection);
    // A false value marks a close wanted after the last chunk, not begun yet: IsClosing is false
    // for it, while FindKey checks elsewhere still see it.
    return index >= 0 && m_Closing.Value(index);
}

void CWebLoop::Close(HConnection hConnection) {
    // A second call does nothing.
    if (IsClosing(hConnection)) return;
    m_Closing[hConnection] = true;
    int index = m_Timers.FindKey(hConnection);
    // The idle timer is disabled so its expiry cannot cut the flush short.
    if (index >= 0) m_Timers.Value(index)->Disable();
    // The flush delivers the whole response, then ends the stream at once.
    m_ConnectionManager.Disconnect(hConnection, true);
}

void CWebLoop::SendDelayed(HConnection h, const CBuffer& buf, bool final) {
    int index = m_Timers.FindKey(h);
    // The client may leave while its answer is being produced: the
    // application cannot know, so the chunk is dropped.
    if (index < 0 || IsClosing(h)) {
        TRACE("CWebServer: SendDelayed for a connection that has gone");
        return;
    }
    m_Timers.Value(index)->Restart();
    m_pHttpManager->SendChunk(h, buf, final);
    // The marker HttpRequest left for a close after the last chunk becomes a real close here.
    if (final && m_Closing.FindKey(h) >= 0) Close(h);
    // Outside the dispatch: the queue is looked at by the next Watch.
    m_AnswerChecks.push_back(h);
}

void CWebLoop::PostDelayed(HConnection h, const CBuffer& buf, bool final) {
    {
        std::lock_guard<std::mutex> lock(m_InboxLock);
        m_Inbox.push_back(Posted_t{h, buf, final});
        // Release pairs with the acquire loads in PassEnd and BeforeWait, so the entry is visible
        // once the flag is.
        m_bInbox.store(true, std::memory_order_release);
    }
    // Wakes the loop's wait, so the chunk goes without waiting out its 100 ms.
    m_ConnectionManager.WakePass();
}

void CWebLoop::PassEnd() {
    // Fast path without the lock on passes with nothing posted.
    if (!m_bInbox.load(std::memory_order_acquire)) return;
    std::vector<Posted_t> posted;
    {
        std::lock_guard<std::mutex> lock(m_InboxLock);
        // Swapped out under the lock, so the handlers run unlocked and anything posted meanwhile
        // waits for the next pass.
        posted.swap(m_Inbox);
        m_bInbox.store(false, std::memory_order_relaxed);
    }
    for (const Posted_t& p : posted) {
        // A close carries its reason text in buf; any other nonzero opcode is a WebSocket message;
        // opcode 0 is a delayed chunk.
        if (p.opcode == WS_OP_CLOSE) {
            CString reason;
            if (p.buf.Length() > 0) reason = CString(std::string(static_cast<const char*>(p.buf.Data()), p.buf.Length()).c_str());
            WsClose(p.h, p.code, reason);
        } else if (p.opcode != 0) {
            WsSend(p.h, p.buf.Data(), p.buf.Length(), p.opcode == WS_OP_TEXT);
        } else {
            SendDelayed(p.h, p.buf, p.final);
        }
        // Each handled entry may have grown the connection's queue past the bound.
        LimitAnswers(p.h);
    }
}

// Reports only whether posted entries wait in the inbox.
bool CWebLoop::BeforeWait() { return m_bInbox.load(std::memory_order_acquire); }

void CWebLoop::ClientConnect(HConnection hConnection) {
    // Every connection gets a timer, refused ones too, so ClientDisconnect always finds one.
    CTimer* pTimer = m_TimerManager.CreateTimer(WEB_IDLE_MS, false, false, this);
    pTimer->Restart();
    pTimer->Enable();
    m_Timers[hConnection] = pTimer;
    m_pServer->m_OpenCount.fetch_add(1, std::memory_order_relaxed);
    if (m_pServer->m_Threads > 1) m_pServer->NoteConnection(hConnection, this);
    // Counted per IPv4 address or IPv6 /64 network.
    std::string address = m_ConnectionManager.GetRemoteIP(hConnection).Ptr();
    char group[64];
    // When grouping fails the raw address is the key.
    if (TCPIP_AddressGroup(address.c_str(), group, sizeof(group))) address = group;
    // The entry exists before Admit, so a refused connection is recorded with bRefused and skipped
    // by Watch and by Release.
    Connection_t& c = m_Connections[hConnection];
    if (!m_pServer->Admit(address)) {
        c.bRefused = true;
        m_ConnectionManager.Disconnect(hConnection, false);
        return;
    }
    c.address = address;
}

void CWebLoop::ClientDisconnect(HConnection hConnection, bool, int) {
    TRACE("CWebServer: ClientDisconnect");
    int index = m_Timers.FindKey(hConnection);
    // A timer was created for every connection in ClientConnect.
    OS_ASSERTMSG(index >= 0, "Reason: %s", "CWebServer: disconnect of a connection without timer");
    m_TimerManager.DestroyTimer(m_Timers.Value(index));
    m_Timers.Remove(index);
    m_pServer->m_OpenCount.fetch_sub(1, std::memory_order_relaxed);
    if (m_pServer->m_Threads > 1) m_pServer->ForgetConnection(hConnection);
    m_Closing.RemoveByKey(hConnection);
    // Cleared so GetCaller cannot return a handle that has gone.
    if (m_hCaller == hConnection) m_hCaller = nullptr;
    WsGone(hConnection);
    auto it = m_Connections.find(hConnection);
    if (it != m_Connections.end()) {
        // Only admitted connections were counted by Admit.
        if (!it->second.bRefused) m_pServer->Release(it->second.address);
        m_Connections.erase(it);
    }
}

void CWebLoop::TimerExpire(CTimer* pTimer) {
    int index = m_Timers.FindValue(pTimer);
    OS_ASSERTMSG(index >= 0, "Reason: %s", "CWebServer: expiry of a timer without connection");
    HConnection hConnection = m_Timers.Key(index);
    // A connection already closing is left to finish its flush.
    if (!IsClosing(hConnection)) m_ConnectionManager.Disconnect(hConnection, false);
}

void CWebLoop::HttpParseError(HConnection hConnection) {
    // The application hears of the failure first, before the checks below.
    m_pServer->m_pCallback->WebParseError(hConnection);
    // A connection that has gone or is closing gets no answer.
    if (m_Timers.FindKey(hConnection) < 0 || IsClosing(hConnection)) return;
    // A body past the bound is a well-formed request we will not take.
    const char* failure = m_pHttpManager->GetParseFailure(hConnection);
    // HTTP_FAIL_BODY_SIZE is the only failure answered 413; any other, or none, is 400.
    bool tooLarge = failure && strcmp(failure, HTTP_FAIL_BODY_SIZE) == 0;
    int code = tooLarge ? 413 : 400;
    const char* phrase = tooLarge ? "Payload Too Large" : "Bad Request";
    TRACE("CWebServer: %d %s", code, phrase);
    CString page = tooLarge ? ErrorPage("413 Payload Too Large", phrase,
                                        "The request's body is larger than this server takes.")
                            : ErrorPage("400 Bad Request", phrase,
                                        "Your browser sent a request that this server could not understand.");
    CBuffer body;
    Append(body, page);
    HttpHeader_t header;
    header["Date"] = EncodeHttpTime(static_cast<int>(OS_GetTime()));
    header["Server"] = kServerName;
    header["Accept-Ranges"] = "none";
    header["Content-Type"] = "text/html";
    header["Content-Length"] = Sprintf("%d", body.Length());
    header["Connection"] = "close";
    // The head says "Connection: close" and Close then flushes the page and ends the stream.
    m_pHttpManager->SendResponse(hConnection, HTTP_1_1, code, phrase, header, body);
    Close(hConnection);
}

void CWebLoop::HttpResponse(HConnection hConnection, HttpVersion_t, int, CString, const HttpHeader_t&,
                            const CBuffer&) {
    // A response parsed from a client is not served: the connection is dropped unless it has gone
    // or is closing.
    if (m_Timers.FindKey(hConnection) >= 0 && !IsClosing(hConnection)) {
        m_ConnectionManager.Disconnect(hConnection, false);
    }
}

const CString& CWebLoop::DateNow() {
    long long now = static_cast<long long>(OS_GetTime());
    // The text is rebuilt at most once per second; ten requests within one second format the date
    // once.
    if (now != m_DateSecond) {
        m_DateSecond = now;
        m_DateText = EncodeHttpTime(static_cast<int>(now));
    }
    return m_DateText;
}

int CWebLoop::ServeFile(const CString& uri, const HttpHeader_t& request, CString& lastModified, CString& phrase) {
    CString path = m_pServer->m_RootPath + uri;
    OSFileStatus_t info;
    // Only regular files: a directory (or anything else) is not found.
    bool regular = OS_StatFile(path.Ptr(), &info) && info.bRegular;
    int modified = regular ? static_cast<int>(info.modified) : -1;
    const CString* since = HttpFindField(request, "If-Modified-Since");
    int sinceTime = 0;
    // A 304 needs a regular file with a positive time and a header that parses.
    if (regular && since != nullptr && modified > 0 && ParseHttpTime(*since, sinceTime)) {
        time_t t = static_cast<time_t>(modified);
        struct tm fields;
        gmtime_r(&t, &fields);
        // Both sides go through WebLocalSeconds, so the offset cancels. Example: file changed at
        // 08:49:37 GMT and a header of 08:49:37 gives 0, so 304; a header of 08:49:36 gives -1, so
        // the file is sent.
        if (static_cast<long long>(sinceTime) - WebLocalSeconds(fields) >= 0) {
            TRACE("CWebServer: 304 Not Modified");
            phrase = "Not Modified";
            return 304;
        }
    }
    // Only files over WEB_CACHE_FILE_MAX, and only while nothing is queued for the caller, are
    // sent from an open descriptor; m_hCaller is the request's connection, set by HttpRequest.
    if (regular && info.size > WEB_CACHE_FILE_MAX && m_ConnectionManager.GetSendState(m_hCaller).queued == 0) {
        m_FileFd = OS_OpenFileRead(path.Ptr());
        OSFileStatus_t opened;
        // What is sent is what was opened, whatever happened to the path.
        if (m_FileFd >= 0 && OS_StatOpenFile(m_FileFd, &opened) && opened.bRegular) {
            m_FileSize = opened.size;
        } else {
            OS_CloseFile(m_FileFd);
            m_FileFd = -1;
            regular = false;
        }
    }
    // Not found when not regular, or when a file not opened above cannot be read through the cache
    // into m_Content.
    if (!regular || (m_FileFd < 0 && !m_pServer->ReadCached(path.Ptr(), info, &m_Content))) {
        TRACE("CWebServer: 404 Not Found");
        m_Content.Empty();
        Append(m_Content, ErrorPage("404 Not Found", "Not Found",
                                    CString("The requested URL ") + uri + " was not found on this server."));
        phrase = "Not Found";
        return 404;
    }
    // A time in the future gets no Last-Modified field.
    if (modified > 0 && static_cast<unsigned int>(modified) <= OS_GetTime()) {
        // Most answers are of a few files: their time's text is kept.
        if (modified != m_ModifiedTime) {
            m_ModifiedTime = modified;
            m_ModifiedText = EncodeHttpTime(modified);
        }
        lastModified = m_ModifiedText;
    } else if (modified > 0) {
        TRACE("CWebServer: Warning file has modification time in the future");
    }
    // A copy, since GetFileExt takes its argument by non-const reference. Example: "/img/logo.png"
    // gives "png" and "image/x-png"; an extension not in the table gives application/octet-stream.
    CString name = uri;
    const CAssocArray<CString, CString>& types = m_pServer->m_ContentTypes;
    int index = types.FindKey(GetFileExt(name));
    m_ContentType = index >= 0 ? types.Value(index) : CString("application/octet-stream");
    phrase = "OK";
    return 200;
}

bool CWebLoop::DecodeFields(const CString& method, CString& path, const CBuffer& body) {
    // Emptied for each request, so fields of an earlier one cannot show through.
    m_Get.RemoveAll();
    m_Post.RemoveAll();
    int query = path.Find("?", 0);
    if (query >= 0) {
        const char* text = path.Ptr() + query + 1;
        // Decoded from the text after the first "?" before the path is cut there; false from
        // DecodeFormFields becomes the 413 in HttpRequest.
        if (!DecodeFormFields(text, strlen(text), m_Get, WEB_MAX_FORM_FIELDS)) return false;
        path = path.Left(query);
    }
    if (method == "POST" && body.Length() > 0) {
        // Up to the first zero byte, as text.
        return DecodeFormFields(static_cast<const char*>(body.Data()), static_cast<size_t>(body.Length()), m_Post,
                                WEB_MAX_FORM_FIELDS);
    }
    return true;
}

void CWebLoop::HttpRequest(HConnection h, HttpVersion_t version, CString method, CString uri,
                           const HttpHeader_t& header, const CBuffer& body) {
    TRACE("CWebServer: HttpRequest method = %s, uri = %s", method.Ptr(), uri.Ptr());
    IWebServerCallback* pCallback = m_pServer->m_pCallback;
    // Upgrades are tried only when endpoints exist and the connection is open and not marked for
    // closing.
    if (!m_pServer->m_WsEndpoints.empty() && m_Timers.FindKey(h) >= 0 && m_Closing.FindKey(h) < 0 &&
        WsUpgrade(h, version, method, uri, header, body))
        return;
    // An upgrade this server does not take: the request is a page like any
    // other and what follows it is HTTP.
    m_pHttpManager->GoOn(h);
    // The raw hook sees the request before any method, path or time-out check.
    if (pCallback->WebRawRequest(h, version, method, uri, header, body)) return;
    int timerIndex = m_Timers.FindKey(h);
    // Gone already (announced closed with its request still queued), or
    // being closed by us: nobody reads an answer.
    if (timerIndex < 0 || m_Closing.FindKey(h) >= 0) return;
    // The per-request response state is reset before the application can fill it.
    m_ContentType = "text/html";
    m_ExtraCount = 0;
    m_Content.Empty();
    m_hCaller = h;
    bool chunked = false;
    // A request restarts the idle time-out.
    m_Timers.Value(timerIndex)->Restart();
    // HTTP/1.0 closes unless it asks to keep the connection.
    bool keepAlive10 = version == HTTP_1_0 && HttpFieldIs(header, "Connection", "keep-alive");
    // Example: HTTP/1.0 without the field closes; with "keep-alive" it stays open and the answer
    // echoes that; HTTP/1.1 closes only on "close".
    bool close = HttpFieldIs(header, "Connection", "close") || (version == HTTP_1_0 && !keepAlive10);
    CString lastModified;
    int code = 200;
    CString phrase = "OK";
    CString path = uri;
    // Blanks and tabs are removed before any check, so the checks and the application see the same
    // path.
    if (strpbrk(path.Ptr(), " \t") != nullptr) path = path.Replace(" ", "").Replace("\t", "");
    bool head = strcmp(method.Ptr(), "HEAD") == 0;
    if (strcmp(method.Ptr(), "GET") != 0 && strcmp(method.Ptr(), "POST") != 0 && !head) {
        TRACE("CWebServer: 405 Method Not Allowed");
        code = 405;
        phrase = "Method Not Allowed";
        Append(m_Content, ErrorPage("405 Method Not Allowed", "Method Not Allowed",
                                    CString("The request method ") + method + " is not allowed on this server."));
    } else if (path.Find("..", 0) >= 0 || path.Length() == 0 || path[0] != '/') {
        // Joined verbatim to the root: only an absolute path without ".."
        // stays inside it.
        TRACE("CWebServer: 403 Forbidden");
        code = 403;
        phrase = "Forbidden";
        Append(m_Content, ErrorPage("403 Forbidden", "Forbidden",
                                    CString("Access to the requested URL ") + path + " was denied."));
    } else if (!DecodeFields(method, path, body)) {
        // More fields than an application needs: somebody's attack.
        TRACE("CWebServer: 413 Payload Too Large");
        code = 413;
        phrase = "Payload Too Large";
        close = true;
        Append(m_Content, ErrorPage("413 Payload Too Large", phrase,
                                    Sprintf("The request has more than %d fields.", WEB_MAX_FORM_FIELDS)));
    } else {
        // Only requests that passed the method, path and field checks reach the application.
        int result = pCallback->WebRequest(path, m_Get, m_Post);
        switch (result) {
        case WEB_CONTENT:
            break;
        case WEB_DELAYED:
            OS_ASSERTMSG(m_Content.Length() == 0, "Reason: %s", "content collected for a chunked answer");
            chunked = true;
            break;
        case WEB_FILE:
            code = ServeFile(path, header, lastModified, phrase);
            break;
        case WEB_NOT_FOUND:
            TRACE("CWebServer: 404 Not Found");
            code = 404;
            phrase = "Not Found";
            Append(m_Content, ErrorPage("404 Not Found", "Not Found",
                                        CString("The requested URL ") + path + " was not found on this server."));
            break;
        default:
            OS_ASSERTMSG(false, "Reason: %s", "Invalid return!");
        }
    }
    // The fields in their fixed order, written straight into the head.
    HttpField_t fields[8 + WEB_MAX_EXTRA_FIELDS];
    int count = 0;
    auto add = [&](const char* name, const char* value, int length) { fields[count++] = {name, value, length}; };
    if (lastModified.Length() > 0) add("Last-Modified", lastModified.Ptr(), lastModified.Length());
    const CString& date = DateNow();
    add("Date", date.Ptr(), date.Length());
    char contentLength[24];
    // A file sent from its descriptor has its size from the stat of the open file; otherwise the
    // collected content.
    int64_t bodyLength = m_FileFd >= 0 ? m_FileSize : static_cast<int64_t>(m_Content.Length());
    if (code != 304) {
        add("Server", kServerName, static_cast<int>(strlen(kServerName)));
        add("Accept-Ranges", "none", 4);
        add("Content-Type", m_ContentType.Ptr(), m_ContentType.Length());
        if (chunked) {
            add("Transfer-Encoding", "chunked", 7);
        } else {
            // snprintf's return is the number of digits written, used as the value's length.
            add("Content-Length", contentLength,
                snprintf(contentLength, sizeof contentLength, "%lld", static_cast<long long>(bodyLength)));
        }
    } else {
        // A 304 has no body: bytes after its head would start the next response.
        m_Content.Empty();
    }
    for (int i = 0; i < m_ExtraCount; i++)
        add(m_ExtraNames[i].Ptr(), m_ExtraValues[i].Ptr(), m_ExtraValues[i].Length());
    if (close) {
        add("Connection", "close", 5);
    } else if (keepAlive10) {
        add("Connection", "keep-alive", 10);
    }
    // Content-Length was added above, so a HEAD answer carries the length a GET would get while
    // sending no body.
    if (head) {
        m_Content.Empty();
        OS_CloseFile(m_FileFd);
        m_FileFd = -1;
        bodyLength = 0;
    }
    if (bodyLength > WEB_WARN_SIZE) Log_PrintAll("CWebServer: Warning sending response with size over 1 meg");
    // The head is built separately and the file follows it; m_FileFd is reset without closing, so
    // the next request starts with none.
    if (m_FileFd >= 0) {
        m_Head.Empty();
        HttpAppendResponseHead(&m_Head, HTTP_1_1, code, phrase, fields, count);
        m_ConnectionManager.SendFile(h, m_Head.Data(), m_Head.Length(), m_FileFd, 0, m_FileSize);
        m_FileFd = -1;
    } else {
        m_pHttpManager->SendResponse(h, HTTP_1_1, code, phrase, fields, count, m_Content);
    }
    auto conn = m_Connections.find(h);
    if (conn != m_Connections.end()) {
        // The answer time feeds the head time-out of a pipelined next request in Watch.
        conn->second.bAnswered = true;
        conn->second.answerTick = OS_GetTickCount();
    }
    // A large answer may pause the connection's reading.
    LimitAnswers(h);
    if (!close) return;
    // A chunked answer stays open until its final chunk, which SendDelayed turns into a close; a
    // HEAD gets no chunks, so it closes now.
    if (chunked && !head) {
        m_Closing[h] = false;  // closed after the last chunk
    } else {
        Close(h);
    }
}
