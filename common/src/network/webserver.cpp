/*
 * Provides the HTTP date and URL-decoding helpers, and the server object that owns one or more
 * CWebLoop instances. Init fills the extension table and starts the loops in order, each binding
 * the port the first one got. Dispatch pumps loop 0 on the caller's thread, while loops 1 and up
 * run threads of their own. Per-request calls such as Send, SetHeader and GetCaller go to the loop
 * whose callback runs on the current thread, found through WebCurrentLoop. State the loops share
 * (per-address counts, the connection-to-loop map, the file cache) sits behind its own mutex, and
 * the bounds are atomics the loops read while running.
 */
#include "common/src/network/webserver.h"

#include "common/src/network/webserver_loop.h"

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

// Indexed by tm_wday (0 is Sunday) and tm_mon (0 is January), as gmtime_r fills them;
// ParseHttpTime turns a matched name's index back into the same field.
const char* const g_Days[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char* const g_Months[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

namespace {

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

}  // namespace

// mktime reads the fields as local time; with tm_isdst forced to 0 every call applies the same
// offset, so the difference of two results is exact even though each is shifted by the local
// zone's offset from UTC.
long long WebLocalSeconds(struct tm fields) {
    fields.tm_isdst = 0;
    return static_cast<long long>(mktime(&fields));
}

// Example: 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT"; the day, hour, minute and second are
// zero-padded to two digits.
CString EncodeHttpTime(int time) {
    time_t t = static_cast<time_t>(time);
    struct tm fields;
    gmtime_r(&t, &fields);
    return Sprintf("%s, %02d %s %d %02d:%02d:%02d GMT", g_Days[fields.tm_wday], fields.tm_mday,
                   g_Months[fields.tm_mon], fields.tm_year + 1900, fields.tm_hour, fields.tm_min, fields.tm_sec);
}

bool ParseHttpTime(const CString& date, int& time) {
    // The positions below follow that fixed form: weekday at 0, day at 5, month at 8, year at 12,
    // hour at 17, minute at 20, second at 23. The weekday is only checked to be a name and is not
    // compared with the date.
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
    // The result is only comparable with other WebLocalSeconds values, as ServeFile uses it; time
    // is written even when false is returned.
    long long seconds = WebLocalSeconds(fields);
    time = static_cast<int>(seconds);
    return seconds > 0 && seconds <= 0x7FFFFFFF;
}

CString GetFileExt(CString& file) {
    const char* dot = strrchr(file.Ptr(), '.');
    // Example: "a.tar.gz" gives "gz" and "README" gives "README"; file itself is not changed.
    return dot == nullptr ? file : CString(dot + 1);
}

CString DecodeURL(CString str) {
    ReplaceIn(str, L"+", L" ");
    // After the "+" step, text without any '%' holds no escape, so the table scan is skipped.
    if (wcschr(str.WPtr(), L'%') == nullptr) return str;
    for (const auto& decoding : kDecodings) ReplaceIn(str, decoding[0], decoding[1]);
    // Last, so a "%25" never combines with the digits after it into another escape.
    ReplaceIn(str, L"%25", L"%");
    return str;
}

void DecodeURL(const CString& url, CAssocArray<CString, CString>& get) {
    CAssocArray<CString, CString> pairs = url.Split("&", "=");
    // Each key and value is decoded separately, so an escaped "&" or "=" inside a value no longer
    // splits it.
    for (int i = 0; i < pairs.Count(); i++) get[DecodeURL(pairs.Key(i))] = DecodeURL(pairs.Value(i));
}

// The callback stays null until Init.
CWebServer::CWebServer() : m_pCallback(nullptr) {}

CWebServer::~CWebServer() {
    OS_ASSERTMSG(m_Loops.empty(), "Reason: %s", "CWebServer destroyed without Shutdown");
}

void CWebServer::SetThreads(int threads) {
    OS_ASSERTMSG(m_Loops.empty(), "Reason: %s", "CWebServer: SetThreads after Init");
    OS_ASSERTMSG(threads >= 1 && threads <= WEB_MAX_THREADS, "Reason: %s", "CWebServer: threads out of range");
    m_Threads = threads;
}

int CWebServer::Init(IWebServerCallback* pCallback, int port, CString rootFilePath, CString address) {
    OS_ASSERTMSG(m_Loops.empty(), "Reason: %s", "CWebServer: Init twice");
    m_pCallback = pCallback;
    m_RootPath = rootFilePath;
    m_ContentTypes.RemoveAll();
    for (const auto& entry : kContentTypes) m_ContentTypes[entry[0]] = entry[1];
    // The first loop learns the port; the others host the same one.
    int used = port;
    for (int i = 0; i < m_Threads; i++) {
        CWebLoop* pLoop = new CWebLoop(this);
        int got = pLoop->Start(used, address);
        // A loop that failed is deleted here; Shutdown stops and deletes the ones already started,
        // so nothing runs when 0 is returned.
        if (got == 0) {
            delete pLoop;
            Shutdown();
            return 0;
        }
        used = got;
        m_Loops.push_back(pLoop);
    }
    // Loop 0 is the caller's; the others get threads of their own.
    for (size_t i = 1; i < m_Loops.size(); i++) m_Loops[i]->StartThread(OS_THREAD_PRIORITY_NORMAL);
    return used;
}

bool CWebServer::SetTLS(const CString& certFile, const CString& keyFile) {
    OS_ASSERTMSG(m_Loops.empty(), "Reason: %s", "CWebServer: SetTLS after Init");
    CString error;
    // m_bTLS follows the latest load, so a failed second call leaves the server plain even after
    // an earlier success.
    m_bTLS = m_TLSContext.LoadServer(certFile, keyFile, &error);
    if (!m_bTLS) {
        // The reason names the file.
        Log_PrintAll("Error: TLS cannot be set up: %s", error.Ptr());
    }
    return m_bTLS;
}

bool CWebServer::ReloadTLS() {
    // Without a successful SetTLS the context is not touched.
    return m_bTLS && m_TLSContext.ReloadAndLog();
}

// The idle timers are dispatched by each loop's watch, inside the manager's
// dispatch.
void CWebServer::Dispatch() {
    // Before Init and after Shutdown there is no loop, and the call does nothing.
    if (!m_Loops.empty()) m_Loops[0]->Dispatch();
}

bool CWebServer::Dispatch(int waitMs) { return !m_Loops.empty() && m_Loops[0]->Dispatch(waitMs); }

void CWebServer::Shutdown() {
    // The loops' threads first: none dispatches while the managers stop.
    for (CWebLoop* pLoop : m_Loops) {
        if (pLoop->IsThreadPresent()) pLoop->EndThread();
    }
    for (CWebLoop* pLoop : m_Loops) {
        pLoop->Stop();
        delete pLoop;
    }
    m_Loops.clear();
    // Stop already released each counted connection; the clear drops whatever is left.
    std::lock_guard<std::mutex> lock(m_AddressLock);
    m_PerAddress.clear();
}

void CWebServer::SetMaxConnections(int connections) {
    OS_ASSERTMSG(m_Loops.empty(), "Reason: %s", "CWebServer: SetMaxConnections after Init");
    OS_ASSERTMSG(connections > 1, "Reason: %s", "CWebServer: at least 2 connections");
    m_MaxConnections = connections;
}

void CWebServer::SetProxyProtocol(const CAddressRanges& from) {
    OS_ASSERTMSG(m_Loops.empty(), "Reason: %s", "SetProxyProtocol after Init");
    m_ProxyFrom = from;
}

uint64_t CWebServer::GetProxyRefused(int cause) {
    uint64_t refused = 0;
    // Each loop's manager counts its own refusals, so the total is their sum.
    for (CWebLoop* pLoop : m_Loops) refused += pLoop->GetManager()->GetProxyRefused(cause);
    return refused;
}

void CWebServer::SetMaxConnectionsPerAddress(int connections) {
    OS_ASSERT(connections >= 0);
    // Admit reads the cap for each new connection, so a change applies to later connections and
    // cuts no open one.
    m_MaxPerAddress.store(connections, std::memory_order_relaxed);
}

void CWebServer::SetHeaderTimeout(int ms) {
    OS_ASSERT(ms >= 0);
    // Watch reads the time-outs at each scan, so a change reaches every open connection within
    // WEB_SCAN_MS.
    m_HeaderTimeoutMs.store(ms, std::memory_order_relaxed);
}

void CWebServer::SetBodyTimeout(int ms) {
    OS_ASSERT(ms >= 0);
    m_BodyTimeoutMs.store(ms, std::memory_order_relaxed);
}

void CWebServer::SetMaxBodyMemory(int64_t bytes) {
    OS_ASSERT(bytes > 0);
    // Stored for loops started later (Start reads it) and pushed to the ones already running.
    m_MaxBodyMemory.store(bytes, std::memory_order_relaxed);
    for (CWebLoop* pLoop : m_Loops) pLoop->SetMaxBodyMemory(bytes);
}

void CWebServer::SetMaxBodySize(int bytes) {
    OS_ASSERT(bytes >= 0);
    m_MaxBody.store(bytes, std::memory_order_relaxed);
    // Same pattern as SetMaxBodyMemory: stored for later loops, pushed to running ones.
    for (CWebLoop* pLoop : m_Loops) pLoop->SetMaxBodySize(bytes);
}

CWebLoop* CWebServer::CurrentLoop() const {
    CWebLoop* pLoop = WebCurrentLoop();
    // The thread-local may name a loop of another CWebServer, so it only counts when it is one of
    // this server's loops.
    for (CWebLoop* p : m_Loops) {
        if (p == pLoop) return pLoop;
    }
    return nullptr;
}

CWebLoop* CWebServer::CallerLoop() const {
    if (m_Loops.empty()) return nullptr;
    // With one loop no thread-local lookup is needed; calls made outside any dispatch also land on
    // loop 0.
    if (m_Loops.size() == 1) return m_Loops[0];
    CWebLoop* pLoop = CurrentLoop();
    return pLoop ? pLoop : m_Loops[0];
}

IConnectionManager* CWebServer::GetConnectionManager() {
    CWebLoop* pLoop = CallerLoop();
    return pLoop ? pLoop->GetManager() : nullptr;
}

HConnection CWebServer::GetCaller() const {
    CWebLoop* pLoop = CallerLoop();
    return pLoop ? pLoop->GetCaller() : nullptr;
}

void CWebServer::Send(const CBuffer& buf) { CallerLoop()->Send(buf); }

void CWebServer::Send(const CString& text) { CallerLoop()->Send(text); }

void CWebServer::SetHeader(const CString& header) { CallerLoop()->SetHeader(header); }

void CWebServer::AddHeader(const char* name, const char* value) { CallerLoop()->AddHeader(name, value); }

void CWebServer::SendDelayed(HConnection h, const CBuffer& buf, bool final) {
    // m_Handles is filled only with several loops (ClientConnect calls NoteConnection only when
    // m_Threads > 1), so one loop skips the lookup.
    if (m_Loops.size() == 1) {
        m_Loops[0]->SendDelayed(h, buf, final);
        return;
    }
    CWebLoop* pLoop = LoopOf(h);
    if (pLoop == nullptr) {
        TRACE("CWebServer: SendDelayed for a connection that has gone");
        return;
    }
    // Inside its own loop's dispatch the loop's state is ours; elsewhere the
    // loop's socket thread takes the chunk over.
    if (pLoop == WebCurrentLoop()) pLoop->SendDelayed(h, buf, final);
    else pLoop->PostDelayed(h, buf, final);
}

const char* CWebServer::GetParseFailure(HConnection hConnection) const {
    CWebLoop* pLoop = CallerLoop();
    return pLoop ? pLoop->GetParseFailure(hConnection) : nullptr;
}

int64_t CWebServer::GetHeldBytes() const {
    int64_t held = 0;
    for (CWebLoop* pLoop : m_Loops) held += pLoop->GetHeldBytes();
    return held;
}

CWebLoop* CWebServer::LoopOf(HConnection hConnection) {
    std::lock_guard<std::mutex> lock(m_HandleLock);
    auto it = m_Handles.find(hConnection);
    return it == m_Handles.end() ? nullptr : it->second;
}

void CWebServer::NoteConnection(HConnection hConnection, CWebLoop* pLoop) {
    std::lock_guard<std::mutex> lock(m_HandleLock);
    m_Handles[hConnection] = pLoop;
}

void CWebServer::ForgetConnection(HConnection hConnection) {
    std::lock_guard<std::mutex> lock(m_HandleLock);
    m_Handles.erase(hConnection);
}

bool CWebServer::Admit(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_AddressLock);
    int cap = m_MaxPerAddress.load(std::memory_order_relaxed);
    // operator[] starts a new address at 0; with the cap off (0) connections are still counted, so
    // Release stays balanced if a cap is set later.
    int& open = m_PerAddress[address];
    if (cap <= 0 || open < cap) {
        open++;
        return true;
    }
    // One line per burst: the first refusal, then how many followed.
    DWORD now = OS_GetTickCount();
    // Unsigned subtraction stays right across the tick counter's wraparound. Example: a refusal
    // logged at 5000, three more up to 5999 are held, and one at 6200 logs "(3 more)".
    if (m_bRefusalLogged && now - m_RefusalTick < 1000) {
        m_RefusalsHeld++;
        return false;
    }
    CString more = m_RefusalsHeld > 0 ? Sprintf(" (%d more)", m_RefusalsHeld) : CString();
    Log_PrintAll("CWebServer: Refusing connections from %s beyond %d per address%s", address.c_str(), cap, more.Ptr());
    m_bRefusalLogged = true;
    m_RefusalTick = now;
    m_RefusalsHeld = 0;
    return false;
}

void CWebServer::Release(const std::string& address) {
    std::lock_guard<std::mutex> lock(m_AddressLock);
    auto count = m_PerAddress.find(address);
    // The entry goes at zero, so the map holds only addresses with admitted connections; an
    // unknown address is ignored.
    if (count != m_PerAddress.end() && --count->second <= 0) m_PerAddress.erase(count);
}

bool CWebServer::ReadCached(const char* path, const OSFileStatus_t& info, CBuffer* pContent) {
    // The cache is shared by every loop, hence the lock around each read.
    std::lock_guard<std::mutex> lock(m_CacheLock);
    return m_FileCache.Read(path, info, pContent);
}
