#include "common/src/network/webserver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cwchar>

#include <string>

#include "common/src/cbase.h"
#include "common/src/file.h"
#include "common/src/network/formdecode.h"
#include "common/src/network/tcpipsocket.h"

const char* const g_Days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const g_Months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

const char* const kServerName = "Quenmark Http Server";

// The extension table, in the order Init fills it.
const char* const kContentTypes[][2] = {
    {"html", "text/html"},       {"htm", "text/html"},       {"txt", "text/plain"},
    {"gif", "image/gif"},        {"png", "image/x-png"},     {"jpeg", "image/jpeg"},
    {"jpg", "image/jpeg"},       {"jpe", "image/jpeg"},      {"tiff", "image/tiff"},
    {"tif", "image/tiff"},       {"bmp", "image/x-ms-bmp"},  {"pdf", "application/pdf"},
    {"zip", "application/zip"},  {"swf", "application/x-shockwave-flash"},
};

// The escapes undone after "+" and before "%25", in this order.
const wchar_t* const kDecodings[][2] = {
    {L"%24", L"$"}, {L"%26", L"&"}, {L"%2B", L"+"}, {L"%2C", L","}, {L"%2F", L"/"},  {L"%3A", L":"},  {L"%3B", L";"},
    {L"%3D", L"="}, {L"%3F", L"?"}, {L"%40", L"@"}, {L"%20", L" "}, {L"%21", L"!"},  {L"%22", L"\""}, {L"%3C", L"<"},
    {L"%3E", L">"}, {L"%23", L"#"}, {L"%7B", L"{"}, {L"%7D", L"}"}, {L"%7C", L"|"},  {L"%5C", L"\\"}, {L"%5E", L"^"},
    {L"%7E", L"~"}, {L"%5B", L"["}, {L"%5D", L"]"}, {L"%60", L"`"},
};

// Replace builds a new text even when nothing matches: look first.
void ReplaceIn(CString& str, const wchar_t* from, const wchar_t* to) {
    if (wcsstr(str.WPtr(), from) != nullptr) str = str.Replace(from, to);
}

void Append(CBuffer& buffer, const CString& text) {
    if (text.Length() > 0) buffer.WriteData(text.Ptr(), text.Length());
}

// An error page: title "code phrase", heading phrase, one paragraph.
CString ErrorPage(const char* title, const char* heading, const CString& paragraph) {
    return CString("<html><head><title>") + title + "</title></head><body><h1>" + heading + "</h1><p>" + paragraph +
           "</p></body></html>";
}

// Seconds through the local-time conversion, as the conditional GET compares.
long long LocalSeconds(struct tm fields) {
    fields.tm_isdst = 0;
    return static_cast<long long>(mktime(&fields));
}

}  // namespace

CString EncodeHttpTime(int time) {
    time_t t = static_cast<time_t>(time);
    struct tm fields;
    gmtime_r(&t, &fields);
    return Sprintf("%s, %02d %s %d %02d:%02d:%02d GMT", g_Days[fields.tm_wday], fields.tm_mday,
                   g_Months[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
}

bool ParseHttpTime(const CString& date, int& time) {
    if (date.Length() != 29) return false;
    int day = -1;
    int month = -1;
    for (int i = 0; i < 7; i++) {
        if (date.SubString(0, 3) == g_Days[i]) day = i;
    }
    for (int i = 0; i < 12; i++) {
        if (date.SubString(8, 3) == g_Months[i]) month = i;
    }
    if (day < 0 || month < 0) return false;
    struct tm fields;
    memset(&fields, 0, sizeof(fields));
    fields.tm_mday = date.SubString(5, 2).ToInteger();
    fields.tm_mon = month;
    fields.tm_year = date.SubString(12, 4).ToInteger() - 1900;
    fields.tm_hour = date.SubString(17, 2).ToInteger();
    fields.tm_min = date.SubString(20, 2).ToInteger();
    fields.tm_sec = date.SubString(23, 2).ToInteger();
    long long seconds = LocalSeconds(fields);
    time = static_cast<int>(seconds);
    return seconds > 0 && seconds <= 0x7FFFFFFF;
}

CString GetFileExt(CString& file) {
    const char* dot = strrchr(file.Ptr(), '.');
    return dot == nullptr ? file : CString(dot + 1);
}

CString DecodeURL(CString str) {
    ReplaceIn(str, L"+", L" ");
    if (wcschr(str.WPtr(), L'%') == nullptr) return str;
    for (const auto& decoding : kDecodings) ReplaceIn(str, decoding[0], decoding[1]);
    ReplaceIn(str, L"%25", L"%");
    return str;
}

void DecodeURL(const CString& url, CAssocArray<CString, CString>& get) {
    CAssocArray<CString, CString> pairs = url.Split("&", "=");
    for (int i = 0; i < pairs.Count(); i++) get[DecodeURL(pairs.Key(i))] = DecodeURL(pairs.Value(i));
}

CWebServer::CWebServer()
    : m_ConnectionManager(WEB_MAX_CONNECTIONS),
      m_pCallback(nullptr),
      m_pHttpManager(nullptr),
      m_hCaller(nullptr),
      m_Watch(this) {}

CWebServer::~CWebServer() {
    OS_ASSERTMSG(m_pHttpManager == nullptr, "Reason: %s", "CWebServer destroyed without Shutdown");
}

int CWebServer::Init(IWebServerCallback* pCallback, int port, CString rootFilePath, CString address) {
    if (!m_ConnectionManager.Init()) return 0;
    m_ConnectionManager.AddListener(this, false);
    m_ConnectionManager.AddListener(&m_Watch, true);
    int used = m_bTLS ? m_ConnectionManager.HostTLS(port, &m_TLSContext, address)
                      : m_ConnectionManager.Host(port, address);
    if (used == 0) {
        m_ConnectionManager.Shutdown();
        return 0;
    }
    m_pHttpManager = new CHttpManager(&m_ConnectionManager, this);
    m_pHttpManager->SetMaxBodySize(m_MaxBody);
    m_pHttpManager->SetMaxBodyMemory(m_MaxBodyMemory);
    m_LastScan = OS_GetTickCount();
    m_pCallback = pCallback;
    m_RootPath = rootFilePath;
    m_ContentTypes.RemoveAll();
    for (const auto& entry : kContentTypes) m_ContentTypes[entry[0]] = entry[1];
    return used;
}

bool CWebServer::SetTLS(const CString& certFile, const CString& keyFile) {
    OS_ASSERTMSG(m_pHttpManager == nullptr, "Reason: %s", "CWebServer: SetTLS after Init");
    CString error;
    m_bTLS = m_TLSContext.LoadServer(certFile, keyFile, &error);
    if (!m_bTLS) {
        // The reason names the file.
        Log_PrintAll("Error: TLS cannot be set up: %s", error.Ptr());
    }
    return m_bTLS;
}

bool CWebServer::ReloadTLS() {
    return m_bTLS && m_TLSContext.ReloadAndLog();
}

// The idle timers are dispatched by Watch, inside the manager's dispatch.
void CWebServer::Dispatch() { m_ConnectionManager.Dispatch(); }

bool CWebServer::Dispatch(int waitMs) { return m_ConnectionManager.DispatchWait(waitMs); }

void CWebServer::SetMaxConnections(int connections) { m_ConnectionManager.SetMaxConnections(connections); }

void CWebServer::SetMaxConnectionsPerAddress(int connections) {
    OS_ASSERT(connections >= 0);
    m_MaxPerAddress = connections;
}

void CWebServer::SetHeaderTimeout(int ms) {
    OS_ASSERT(ms >= 0);
    m_HeaderTimeoutMs = ms;
}

void CWebServer::SetBodyTimeout(int ms) {
    OS_ASSERT(ms >= 0);
    m_BodyTimeoutMs = ms;
}

void CWebServer::SetMaxBodyMemory(int64_t bytes) {
    OS_ASSERT(bytes > 0);
    m_MaxBodyMemory = bytes;
    if (m_pHttpManager) m_pHttpManager->SetMaxBodyMemory(bytes);
}

void CWebServer::Watch() {
    m_TimerManager.Dispatch();
    for (HConnection h : m_AnswerChecks) LimitAnswers(h);
    m_AnswerChecks.clear();
    // Held connections whose answers have gone are read again.
    for (size_t i = 0; i < m_Held.size();) {
        HConnection h = m_Held[i];
        auto it = m_Connections.find(h);
        bool drained = it == m_Connections.end() || m_ConnectionManager.GetSendState(h).queued == 0;
        if (!drained) {
            i++;
            continue;
        }
        if (it != m_Connections.end()) {
            it->second.bHeld = false;
            m_pHttpManager->Hold(h, false);
        }
        m_Held[i] = m_Held.back();
        m_Held.pop_back();
    }
    DWORD now = OS_GetTickCount();
    if (now - m_LastScan < static_cast<DWORD>(WEB_SCAN_MS)) return;
    m_LastScan = now;
    for (auto& entry : m_Connections) {
        HConnection h = entry.first;
        Connection_t& c = entry.second;
        if (c.bRefused || m_Closing.FindKey(h) >= 0) continue;
        CTCPIPConnectionManager::SendState_t send = m_ConnectionManager.GetSendState(h);
        HttpProgress_t progress;
        m_pHttpManager->GetProgress(h, &progress);
        const char* why = nullptr;
        if (send.queued > 0 && send.stalledMs >= static_cast<unsigned int>(WEB_STALL_MS)) {
            why = "its answers made no progress";
        } else if (c.bHeld) {
            // Its requests wait for its reading, not the other way round:
            // the stall rule above is the one that applies.
        } else if (!progress.bIdle && !progress.bInBody && m_HeaderTimeoutMs > 0) {
            // From the head's first byte, or from the previous answer when
            // the head came in before it (pipelined).
            DWORD base = progress.startTick;
            if (c.bAnswered && static_cast<int>(c.answerTick - base) > 0) base = c.answerTick;
            if (now - base >= static_cast<DWORD>(m_HeaderTimeoutMs)) why = "its request head did not complete";
        } else if (progress.bInBody && m_BodyTimeoutMs > 0 &&
                   now - progress.startTick >= static_cast<DWORD>(m_BodyTimeoutMs)) {
            why = "its request body did not complete";
        }
        if (why) {
            TRACE("CWebServer: closing a connection: %s", why);
            m_ConnectionManager.Disconnect(h, false);
            continue;
        }
        // Bytes that keep coming restart the idle time-out.
        if (!progress.bIdle && progress.progressTick != c.progressSeen) {
            c.progressSeen = progress.progressTick;
            int index = m_Timers.FindKey(h);
            if (index >= 0) m_Timers.Value(index)->Restart();
        }
    }
}

void CWebServer::LimitAnswers(HConnection hConnection) {
    auto it = m_Connections.find(hConnection);
    if (it == m_Connections.end() || it->second.bHeld) return;
    if (m_ConnectionManager.GetSendState(hConnection).queued <= static_cast<uint64_t>(WEB_MAX_QUEUED_ANSWERS)) return;
    it->second.bHeld = true;
    m_pHttpManager->Hold(hConnection, true);
    m_Held.push_back(hConnection);
}

void CWebServer::Refuse(HConnection hConnection, const std::string& address) {
    m_Connections[hConnection].bRefused = true;
    m_ConnectionManager.Disconnect(hConnection, false);
    // One line per burst: the first refusal, then how many followed.
    DWORD now = OS_GetTickCount();
    if (m_bRefusalLogged && now - m_RefusalTick < 1000) {
        m_RefusalsHeld++;
        return;
    }
    CString more = m_RefusalsHeld > 0 ? Sprintf(" (%d more)", m_RefusalsHeld) : CString();
    Log_PrintAll("CWebServer: Refusing connections from %s beyond %d per address%s", address.c_str(), m_MaxPerAddress,
                 more.Ptr());
    m_bRefusalLogged = true;
    m_RefusalTick = now;
    m_RefusalsHeld = 0;
}

void CWebServer::Shutdown() {
    delete m_pHttpManager;
    m_pHttpManager = nullptr;
    m_ConnectionManager.RemoveListener(&m_Watch);
    m_ConnectionManager.Shutdown();
    m_Connections.clear();
    m_PerAddress.clear();
    m_Held.clear();
    m_AnswerChecks.clear();
    // The connections went without callbacks: their timers go now.
    for (int i = 0; i < m_Timers.Count(); i++) m_TimerManager.DestroyTimer(m_Timers.Value(i));
    m_Timers.RemoveAll();
    m_Closing.RemoveAll();
}

void CWebServer::Send(const CBuffer& buf) { m_Content = buf; }

void CWebServer::Send(const CString& text) { Append(m_Content, text); }

void CWebServer::SetHeader(const CString& header) { m_ContentType = header; }

void CWebServer::AddHeader(const char* name, const char* value) {
    OS_ASSERTMSG(m_ExtraCount < WEB_MAX_EXTRA_FIELDS, "Reason: %s", "too many fields added to one response");
    m_ExtraNames[m_ExtraCount] = name;
    m_ExtraValues[m_ExtraCount] = value;
    m_ExtraCount++;
}

bool CWebServer::IsClosing(HConnection hConnection) const {
    int index = m_Closing.FindKey(hConnection);
    return index >= 0 && m_Closing.Value(index);
}

void CWebServer::Close(HConnection hConnection) {
    if (IsClosing(hConnection)) return;
    m_Closing[hConnection] = true;
    int index = m_Timers.FindKey(hConnection);
    if (index >= 0) m_Timers.Value(index)->Disable();
    // The flush delivers the whole response, then ends the stream at once.
    m_ConnectionManager.Disconnect(hConnection, true);
}

void CWebServer::SendDelayed(HConnection h, const CBuffer& buf, bool final) {
    int index = m_Timers.FindKey(h);
    // The client may leave while its answer is being produced: the
    // application cannot know, so the chunk is dropped.
    if (index < 0 || IsClosing(h)) {
        TRACE("CWebServer: SendDelayed for a connection that has gone");
        return;
    }
    m_Timers.Value(index)->Restart();
    m_pHttpManager->SendChunk(h, buf, final);
    if (final && m_Closing.FindKey(h) >= 0) Close(h);
    // Outside the dispatch: the queue is looked at by the next Watch.
    m_AnswerChecks.push_back(h);
}

void CWebServer::ClientConnect(HConnection hConnection) {
    CTimer* pTimer = m_TimerManager.CreateTimer(WEB_IDLE_MS, false, false, this);
    pTimer->Restart();
    pTimer->Enable();
    m_Timers[hConnection] = pTimer;
    // Counted per IPv4 address or IPv6 /64 network.
    std::string address = m_ConnectionManager.GetRemoteIP(hConnection).Ptr();
    char group[64];
    if (TCPIP_AddressGroup(address.c_str(), group, sizeof(group))) address = group;
    int& open = m_PerAddress[address];
    if (m_MaxPerAddress > 0 && open >= m_MaxPerAddress) {
        Refuse(hConnection, address);
        return;
    }
    open++;
    m_Connections[hConnection].address = address;
}

void CWebServer::ClientDisconnect(HConnection hConnection, bool, int) {
    TRACE("CWebServer: ClientDisconnect");
    int index = m_Timers.FindKey(hConnection);
    OS_ASSERTMSG(index >= 0, "Reason: %s", "CWebServer: disconnect of a connection without timer");
    m_TimerManager.DestroyTimer(m_Timers.Value(index));
    m_Timers.Remove(index);
    m_Closing.RemoveByKey(hConnection);
    if (m_hCaller == hConnection) m_hCaller = nullptr;
    auto it = m_Connections.find(hConnection);
    if (it != m_Connections.end()) {
        if (!it->second.bRefused) {
            auto count = m_PerAddress.find(it->second.address);
            if (count != m_PerAddress.end() && --count->second <= 0) m_PerAddress.erase(count);
        }
        m_Connections.erase(it);
    }
}

void CWebServer::TimerExpire(CTimer* pTimer) {
    int index = m_Timers.FindValue(pTimer);
    OS_ASSERTMSG(index >= 0, "Reason: %s", "CWebServer: expiry of a timer without connection");
    HConnection hConnection = m_Timers.Key(index);
    if (!IsClosing(hConnection)) m_ConnectionManager.Disconnect(hConnection, false);
}

void CWebServer::SetMaxBodySize(int bytes) {
    OS_ASSERT(bytes >= 0);
    m_MaxBody = bytes;
    if (m_pHttpManager) m_pHttpManager->SetMaxBodySize(bytes);
}

const char* CWebServer::GetParseFailure(HConnection hConnection) const {
    return m_pHttpManager ? m_pHttpManager->GetParseFailure(hConnection) : nullptr;
}

void CWebServer::HttpParseError(HConnection hConnection) {
    m_pCallback->WebParseError(hConnection);
    if (m_Timers.FindKey(hConnection) < 0 || IsClosing(hConnection)) return;
    // A body past the bound is a well-formed request we will not take.
    const char* failure = m_pHttpManager->GetParseFailure(hConnection);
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
    m_pHttpManager->SendResponse(hConnection, HTTP_1_1, code, phrase, header, body);
    Close(hConnection);
}

void CWebServer::HttpResponse(HConnection hConnection, HttpVersion_t, int, CString, const HttpHeader_t&,
                              const CBuffer&) {
    if (m_Timers.FindKey(hConnection) >= 0 && !IsClosing(hConnection)) {
        m_ConnectionManager.Disconnect(hConnection, false);
    }
}

const CString& CWebServer::DateNow() {
    long long now = static_cast<long long>(OS_GetTime());
    if (now != m_DateSecond) {
        m_DateSecond = now;
        m_DateText = EncodeHttpTime(static_cast<int>(now));
    }
    return m_DateText;
}

int CWebServer::ServeFile(const CString& uri, const HttpHeader_t& request, CString& lastModified,
                          CString& phrase) {
    CString path = m_RootPath + uri;
    OSFileStatus_t info;
    // Only regular files: a directory (or anything else) is not found.
    bool regular = OS_StatFile(path.Ptr(), &info) && info.bRegular;
    int modified = regular ? static_cast<int>(info.modified) : -1;
    const CString* since = HttpFindField(request, "If-Modified-Since");
    int sinceTime = 0;
    if (regular && since != nullptr && modified > 0 && ParseHttpTime(*since, sinceTime)) {
        time_t t = static_cast<time_t>(modified);
        struct tm fields;
        gmtime_r(&t, &fields);
        if (static_cast<long long>(sinceTime) - LocalSeconds(fields) >= 0) {
            TRACE("CWebServer: 304 Not Modified");
            phrase = "Not Modified";
            return 304;
        }
    }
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
    if (!regular || (m_FileFd < 0 && !m_FileCache.Read(path.Ptr(), info, &m_Content))) {
        TRACE("CWebServer: 404 Not Found");
        m_Content.Empty();
        Append(m_Content, ErrorPage("404 Not Found", "Not Found",
                                    CString("The requested URL ") + uri + " was not found on this server."));
        phrase = "Not Found";
        return 404;
    }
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
    CString name = uri;
    int index = m_ContentTypes.FindKey(GetFileExt(name));
    m_ContentType = index >= 0 ? m_ContentTypes.Value(index) : CString("application/octet-stream");
    phrase = "OK";
    return 200;
}

bool CWebServer::DecodeFields(const CString& method, CString& path, const CBuffer& body) {
    m_Get.RemoveAll();
    m_Post.RemoveAll();
    int query = path.Find("?", 0);
    if (query >= 0) {
        const char* text = path.Ptr() + query + 1;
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

void CWebServer::HttpRequest(HConnection h, HttpVersion_t version, CString method, CString uri,
                             const HttpHeader_t& header, const CBuffer& body) {
    TRACE("CWebServer: HttpRequest method = %s, uri = %s", method.Ptr(), uri.Ptr());
    if (m_pCallback->WebRawRequest(h, version, method, uri, header, body)) return;
    int timerIndex = m_Timers.FindKey(h);
    // Gone already (announced closed with its request still queued), or
    // being closed by us: nobody reads an answer.
    if (timerIndex < 0 || m_Closing.FindKey(h) >= 0) return;
    m_ContentType = "text/html";
    m_ExtraCount = 0;
    m_Content.Empty();
    m_hCaller = h;
    bool chunked = false;
    m_Timers.Value(timerIndex)->Restart();
    // HTTP/1.0 closes unless it asks to keep the connection.
    bool keepAlive10 = version == HTTP_1_0 && HttpFieldIs(header, "Connection", "keep-alive");
    bool close = HttpFieldIs(header, "Connection", "close") || (version == HTTP_1_0 && !keepAlive10);
    CString lastModified;
    int code = 200;
    CString phrase = "OK";
    CString path = uri;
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
        int result = m_pCallback->WebRequest(path, m_Get, m_Post);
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
    int64_t bodyLength = m_FileFd >= 0 ? m_FileSize : static_cast<int64_t>(m_Content.Length());
    if (code != 304) {
        add("Server", kServerName, static_cast<int>(strlen(kServerName)));
        add("Accept-Ranges", "none", 4);
        add("Content-Type", m_ContentType.Ptr(), m_ContentType.Length());
        if (chunked) {
            add("Transfer-Encoding", "chunked", 7);
        } else {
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
    if (head) {
        m_Content.Empty();
        OS_CloseFile(m_FileFd);
        m_FileFd = -1;
        bodyLength = 0;
    }
    if (bodyLength > WEB_WARN_SIZE) Log_PrintAll("CWebServer: Warning sending response with size over 1 meg");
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
        conn->second.bAnswered = true;
        conn->second.answerTick = OS_GetTickCount();
    }
    LimitAnswers(h);
    if (!close) return;
    if (chunked && !head) {
        m_Closing[h] = false;  // closed after the last chunk
    } else {
        Close(h);
    }
}
