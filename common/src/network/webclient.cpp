// The web client's requests, redirects, wait loop and events, and URL
// encoding.
#include "common/src/network/webclient.h"

#include <cstring>
#include <cwchar>
#include <string>

#include "common/src/cbase.h"
#include "common/src/network/tcpipsocket.h"
#include "common/src/osutils.h"

namespace {

// The escapes in the order they are applied: "%" first, so that no escape
// written later is escaped again.
const wchar_t* const kEncodings[][2] = {
    {L"%", L"%25"}, {L"$", L"%24"}, {L"&", L"%26"},  {L"+", L"%2B"}, {L",", L"%2C"},  {L"/", L"%2F"}, {L":", L"%3A"},
    {L";", L"%3B"}, {L"=", L"%3D"}, {L"?", L"%3F"},  {L"@", L"%40"}, {L" ", L"%20"},  {L"!", L"%21"}, {L"\"", L"%22"},
    {L"<", L"%3C"}, {L">", L"%3E"}, {L"#", L"%23"},  {L"{", L"%7B"}, {L"}", L"%7D"},  {L"|", L"%7C"}, {L"\\", L"%5C"},
    {L"^", L"%5E"}, {L"~", L"%7E"}, {L"[", L"%5B"},  {L"]", L"%5D"}, {L"`", L"%60"},
};

// Fields the client writes itself: a caller's would break the framing or
// the connection's handling.
const char* const kOwnFields[] = {"host", "connection", "content-length", "transfer-encoding"};

// The HTTP token characters: ASCII digits, letters and the listed punctuation. Anything else,
// including blanks, separators such as ":" and bytes from 0x80 up, fails.
bool IsTokenChar(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
           strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

// An empty name is not a token, so SetHeader refuses an empty field name.
bool IsToken(const CString& text) {
    if (text.Length() == 0) return false;
    for (int i = 0; i < text.Length(); i++) {
        if (!IsTokenChar(text[i])) return false;
    }
    return true;
}

// Text that may stand in a request line: no blank, no control byte.
bool IsVisible(const CString& text) {
    // The bytes are read as unsigned, so bytes from 0x80 up (UTF-8) pass, while blanks, control
    // bytes and DEL fail. An empty text passes.
    for (int i = 0; i < text.Length(); i++) {
        unsigned char c = static_cast<unsigned char>(text[i]);
        if (c <= 0x20 || c == 0x7F) return false;
    }
    return true;
}

// Only these five codes are followed by Request. 300, 304 and any other 3xx end the loop and fail
// as answers outside 2xx.
bool IsRedirect(int code) { return code == 301 || code == 302 || code == 303 || code == 307 || code == 308; }


}  // namespace

// colon holds the position of the port separator, or -1 when the host part names no port. The
// outputs are written only after every check has passed.
bool WebClient_SplitHost(const CString& host, CString* pAddress, int* pPort) {
    int colon = -1;
    CString address = host;
    if (host.Left(1) == "[") {
        // "[IPv6 text]" with an optional ":port" after the bracket.
        int close = host.Find("]", 0);
        if (close < 0) return false;
        // This takes the text between the brackets, assuming the second argument is a length: for
        // "[::1]:8080", close is 4 and the address is "::1".
        address = host.SubString(1, close - 1);
        // A name or a dotted IPv4 address in brackets is refused; only IPv6 text may be bracketed.
        if (TCPIP_AddressFamily(address.Ptr()) != AF_INET6) return false;
        if (close + 1 < host.Length()) {
            // Only ":port" may follow the closing bracket, so "[::1]x" fails.
            if (host.SubString(close + 1, 1) != ":") return false;
            colon = close + 1;
        }
    } else {
        if (host.Find("[", 0) >= 0 || host.Find("]", 0) >= 0) return false;
        // The last colon is taken as the separator: "example.com:8080" gives colon 11, address
        // "example.com" and port text "8080".
        for (int at = host.Find(":", 0); at >= 0; at = host.Find(":", at + 1)) colon = at;
        if (colon >= 0) address = host.SubString(0, colon);
    }
    if (colon >= 0) {
        CString digits = host.SubString(colon + 1, -1);
        // At most five characters are allowed before the conversion. An empty port, as in "name:",
        // fails.
        if (digits.Length() == 0 || digits.Length() > 5 || !IsNumeric(digits.Ptr())) return false;
        int port = digits.ToInteger();
        // 0 and 65535 are both refused. *pPort keeps the caller's default when no port was
        // written.
        if (port < 1 || port > 65534) return false;
        *pPort = port;
    }
    *pAddress = address;
    return true;
}

CString EncodeURL(CString str) {
    // Replace builds a new text even when nothing matches: look first.
    for (const auto& encoding : kEncodings) {
        // Order matters here. "a b%" becomes "a b%25" and then "a%20b%25". If "%" were escaped
        // last, "%20" would turn into "%2520".
        if (wcsstr(str.WPtr(), encoding[0]) != nullptr) str = str.Replace(encoding[0], encoding[1]);
    }
    return str;
}

// An "=" or "&" inside a key or value is escaped, so it cannot split the query. An empty set gives
// an empty text.
CString EncodeURL(const CAssocArray<CString, CString>& get) {
    CString query;
    for (int i = 0; i < get.Count(); i++) {
        if (i > 0) query += "&";
        query += EncodeURL(get.Key(i));
        query += "=";
        query += EncodeURL(get.Value(i));
    }
    return query;
}

// m_bHttpFinished starts true, so Current ignores callbacks made outside a call and SetTimeout's
// check passes. m_bTLSStale starts true, so the first https call builds the context.
CWebClient::CWebClient()
    : m_pHttpManager(nullptr), m_hConnection(nullptr), m_Timer(nullptr), m_TcpManager(4096),
      m_bHttpFinished(true), m_bHttpContentText(false), m_bHttpSuccessful(false), m_Status(0),
      m_bTimedOut(false), m_bParseError(false), m_bGotRequest(false), m_DisconnectReason(0),
      m_pTLSContext(nullptr), m_bTLSStale(true) {
    OS_ASSERTMSG(m_TcpManager.Init(), "Reason: %s", "CWebClient: connection manager did not start");
    m_pHttpManager = new CHttpManager(&m_TcpManager, this);
    m_TcpManager.AddListener(this, false);
    // The time-out timer stays disabled between calls. Exchange restarts and enables it for each
    // hop.
    m_Timer = m_TimerManager.CreateTimer(WEBCLIENT_TIMEOUT_MS, false, false, this);
    m_Timer->Disable();
}

// The HTTP manager goes first and the connection manager is shut down after the listener is
// removed.
CWebClient::~CWebClient() {
    delete m_pHttpManager;
    m_TimerManager.DestroyTimer(m_Timer);
    m_TcpManager.RemoveListener(this);
    m_TcpManager.Shutdown();
    // Only now is no connection left that could use it.
    delete m_pTLSContext;
}

// A callback counts only for the live connection of a call that is still waiting. Late events from
// an earlier call's handle fall through.
bool CWebClient::Current(HConnection hConnection) const { return !m_bHttpFinished && hConnection == m_hConnection; }

void CWebClient::ClientConnect(HConnection) {}

// The first disconnect of the current connection ends Exchange's wait loop. Its reason is kept for
// the error message.
void CWebClient::ClientDisconnect(HConnection hConnection, bool, int reason) {
    if (hConnection != m_hConnection || m_bHttpFinished) return;
    m_DisconnectReason = reason;
    // The transport's text is valid only until this call returns.
    m_TLSError = m_TcpManager.GetTLSError(hConnection);
    m_bHttpFinished = true;
}

void CWebClient::HttpParseError(HConnection hConnection) {
    // The loop does not end here. The disconnect asked for below leads to ClientDisconnect, which
    // ends it.
    if (!Current(hConnection)) return;
    m_bParseError = true;
    m_TcpManager.Disconnect(m_hConnection, false);
}

void CWebClient::HttpResponse(HConnection hConnection, HttpVersion_t, int code, CString phrase,
                              const HttpHeader_t& header, const CBuffer& body) {
    // The interim "100" is skipped and only the first final answer is kept; m_Status is nonzero
    // once one has been seen.
    if (!Current(hConnection) || code == 100 || m_Status != 0) return;
    m_Status = code;
    m_Phrase = phrase;
    // Only 200 counts here, so Download fails a 204. Request judges the answer by m_Status and
    // accepts any 2xx.
    m_bHttpSuccessful = code == 200;
    const CString* pType = HttpFindField(header, "Content-Type");
    // The comparison is case-sensitive: "Text/html" does not count as text.
    m_bHttpContentText = pType != nullptr && pType->Left(5) == "text/";
    const CString* pLocation = HttpFindField(header, "Location");
    m_Location = pLocation != nullptr ? *pLocation : CString();
    m_HttpMessageBody = body;
    // The connection is closed as soon as the answer is in. The following ClientDisconnect then
    // sets m_bHttpFinished.
    m_TcpManager.Disconnect(m_hConnection, false);
}

void CWebClient::HttpRequest(HConnection hConnection, HttpVersion_t, CString, CString, const HttpHeader_t&,
                             const CBuffer&) {
    if (!Current(hConnection)) return;
    m_bGotRequest = true;
    m_TcpManager.Disconnect(m_hConnection, false);
}

void CWebClient::TimerExpire(CTimer*) {
    // The loop pumps the timers after the connection events, so the
    // connection may already be gone.
    if (m_bHttpFinished) return;
    m_bTimedOut = true;
    m_TcpManager.Disconnect(m_hConnection, false);
}

// own becomes true when the name, lowercased, equals any of kOwnFields. "Content-Length" is
// refused this way.
void CWebClient::SetHeader(CString name, CString value) {
    bool own = false;
    for (const char* field : kOwnFields) own = own || name.ToLower() == field;
    if (own || !IsToken(name) || value.Find("\r", 0) >= 0 || value.Find("\n", 0) >= 0) {
        Log_PrintAll("CWebClient: header %s refused", name.Ptr());
        return;
    }
    // An existing field is changed in place and keeps its position and the spelling it was first
    // given: SetHeader("X-A","1") then SetHeader("x-a","2") leaves "X-A: 2".
    for (int i = 0; i < m_ExtraHeader.Count(); i++) {
        if (m_ExtraHeader.Key(i).ToLower() != name.ToLower()) continue;
        if (value.Length() == 0) m_ExtraHeader.Remove(i);
        else m_ExtraHeader.Value(i) = value;
        return;
    }
    // An empty value for a name not yet set does nothing.
    if (value.Length() > 0) m_ExtraHeader[name] = value;
}

void CWebClient::SetCAFile(CString path) {
    // Setting the same path again keeps the current context. Otherwise the file is only read by
    // PrepareTLS at the next https call.
    if (path == m_CAFile) return;
    m_CAFile = path;
    m_bTLSStale = true;
}

bool CWebClient::PrepareTLS() {
    // On failure the old context is kept and m_bTLSStale stays true, so the next https call tries
    // the file again.
    if (!m_bTLSStale) return true;
    CTLSContext* pContext = new CTLSContext();
    CString error;
    if (!pContext->InitClient(m_CAFile, &error)) {
        delete pContext;
        // InitClient's reason names the file.
        m_LastError = "TLS setup failed: " + error;
        return false;
    }
    // The last call's connection has been reported gone: nothing uses the
    // old context any more.
    delete m_pTLSContext;
    m_pTLSContext = pContext;
    m_bTLSStale = false;
    return true;
}

bool CWebClient::ParseTarget(CString url, int port, Target_t* pTarget) {
    CString written = url;
    // The scheme is matched in any case. Without a scheme, the whole URL is host and path. For
    // https, 443 replaces the caller's port, though a port in the URL still wins through
    // WebClient_SplitHost.
    pTarget->bTLS = url.Left(8).ToLower() == "https://";
    if (pTarget->bTLS) {
        url = url.SubString(8, -1);
        port = 443;
    } else if (url.Left(7).ToLower() == "http://") {
        url = url.SubString(7, -1);
    }
    int slash = url.Find("/", 0);
    pTarget->host = slash < 0 ? url : url.SubString(0, slash);
    pTarget->uri = slash < 0 ? CString() : url.SubString(slash + 1, -1);
    if (!WebClient_SplitHost(pTarget->host, &pTarget->address, &port)) {
        m_LastError = "invalid host or port \"" + pTarget->host + "\" in URL";
        return false;
    }
    if (pTarget->address.Length() == 0) {
        m_LastError = "no host name in URL \"" + written + "\"";
        return false;
    }
    pTarget->port = port;
    return true;
}

bool CWebClient::RedirectTarget(const Target_t& from, CString location, Target_t* pTarget) {
    // A fragment names a place in the document, never sent to the server.
    int hash = location.Find("#", 0);
    if (hash >= 0) location = location.Left(hash);
    CString scheme = location.Left(8).ToLower();
    if (!IsVisible(location)) {
        m_LastError = "unusable redirect location from " + Where(from);
    } else if (scheme == "https://" || scheme.Left(7) == "http://") {
        // 80 is the default for http; ParseTarget sets 443 itself for https and fills m_LastError
        // when it fails.
        if (!ParseTarget(location, 80, pTarget)) return false;
        // Staying on https, or starting from plain http, may go anywhere. Only a step down from
        // https to http is refused.
        if (!from.bTLS || pTarget->bTLS) return true;
        m_LastError = "refused to follow a redirect from https on " + Where(from) + " to plain http: " + location;
    } else if (location.Left(1) == "/" && location.Left(2) != "//") {
        *pTarget = from;
        pTarget->uri = location.SubString(1, -1);
        return true;
    } else {
        m_LastError = "unsupported redirect location \"" + location + "\" from " + Where(from);
    }
    return false;
}

CString CWebClient::Where(const Target_t& target) {
    // Only IPv6 addresses contain ":", so they alone are bracketed: "::1" and 443 give
    // "[::1]:443".
    CString address = target.address.Find(":", 0) >= 0 ? "[" + target.address + "]" : target.address;
    return address + ":" + ToString(target.port);
}

bool CWebClient::Exchange(const Target_t& target, const CString& method, const CString& contentType,
                          const CBuffer& body) {
    // Every field about the answer is cleared first, so the result reflects only this connection's
    // callbacks.
    m_Status = 0;
    m_Phrase = CString();
    m_Location = CString();
    m_bHttpSuccessful = false;
    m_bHttpContentText = false;
    m_HttpMessageBody.Empty();
    m_bTimedOut = false;
    m_bParseError = false;
    m_bGotRequest = false;
    m_DisconnectReason = 0;
    m_TLSError = CString();
    // The context is prepared only for https, so a bad CA file fails only https calls.
    if (target.bTLS && !PrepareTLS()) return false;
    HttpHeader_t header;
    header["Host"] = target.host;
    header["Connection"] = "close";
    // Every method other than GET carries a Content-Length, "0" when the body is empty.
    if (method != "GET") {
        if (contentType.Length() > 0) header["Content-Type"] = contentType;
        header["Content-Length"] = ToString(body.Length());
    }
    for (int i = 0; i < m_ExtraHeader.Count(); i++) {
        const CString& name = m_ExtraHeader.Key(i);
        // An extra field is sent only when no field of that name is already in the header.
        if (HttpFindField(header, name) == nullptr) header[name] = m_ExtraHeader.Value(i);
    }

    // This is set before connecting, so Current accepts the new connection's callbacks once the
    // loop dispatches them.
    m_bHttpFinished = false;
    // Each hop gets the full interval.
    m_Timer->Restart();
    m_Timer->Enable();
    if (target.bTLS) {
        m_hConnection = m_TcpManager.ConnectTLS(target.address.Ptr(), target.port, true, m_pTLSContext,
                                                target.address.Ptr());
    } else {
        m_hConnection = m_TcpManager.Connect(target.address.Ptr(), target.port, true);
    }
    // The request is handed over at once, without waiting for the connection to be established.
    m_pHttpManager->SendRequest(m_hConnection, HTTP_1_1, method, target.uri, header, body);
    while (!m_bHttpFinished) {
        // Timers are pumped after each wait of at most WEBCLIENT_POLL_MS, so the time-out fires up
        // to that much after its interval.
        m_TcpManager.DispatchWait(WEBCLIENT_POLL_MS);
        m_TimerManager.Dispatch();
    }
    m_Timer->Disable();

    // Any answer counts here, even an error status; the callers judge the code.
    if (m_Status != 0) return true;
    CString where = Where(target);
    if (m_bTimedOut) {
        int ms = m_Timer->GetInterval();
        // 40000 ms reads "40 s" and 2500 ms reads "2500 ms".
        m_LastError = "no answer from " + where + " within " +
                      (ms % 1000 == 0 ? ToString(ms / 1000) + " s" : ToString(ms) + " ms");
    } else if (m_bParseError) {
        m_LastError = "unreadable HTTP answer from " + where;
    } else if (m_bGotRequest) {
        m_LastError = where + " sent a request instead of an answer";
    } else if (m_TLSError.Length() > 0) {
        // The transport's text starts with what failed: said here with the peer.
        CString why = m_TLSError;
        CString what = "TLS handshake with ";
        // 22 is the length of the prefix. "TLS handshake failed: certificate has expired" becomes
        // "TLS handshake with h:443 failed: certificate has expired". Any other text is kept whole
        // after "TLS handshake with".
        if (why.Left(22) == "TLS handshake failed: ") {
            why = why.SubString(22, -1);
        } else if (why.Left(12) == "TLS failed: ") {
            why = why.SubString(12, -1);
            what = "TLS with ";
        }
        m_LastError = what + where + " failed: " + why;
    } else if (m_DisconnectReason == TCPIP_REASON_RESOLVE) {
        m_LastError = "cannot resolve the host name " + target.address;
    } else if (m_DisconnectReason == TCPIP_REASON_TIMEOUT) {
        // For https, a time-out is worded as the handshake's.
        m_LastError = (target.bTLS ? "TLS handshake with " : "connection to ") + where + " timed out";
    } else if (m_DisconnectReason == TCPIP_REASON_FAILED) {
        m_LastError = "connection to " + where + " refused or unreachable";
    } else {
        m_LastError = where + " closed the connection without an answer";
    }
    return false;
}

void CWebClient::FailStatus(const Target_t& target) {
    // For example, "HTTP 404 Not Found from h:80", or without a phrase when the server sent none.
    m_LastError = "HTTP " + ToString(m_Status) + (m_Phrase.Length() > 0 ? " " + m_Phrase : CString()) + " from " +
                  Where(target);
}

bool CWebClient::Download(CString url, CString data, CBuffer& buffer, int port, bool isText) {
    m_LastError = CString();
    m_Status = 0;
    Target_t target;
    if (!ParseTarget(url, port, &target)) {
        Log_PrintAll("CWebClient: Invalid port in host %s", target.host.Ptr());
        buffer.Empty();
        return false;
    }
    // "?" + data is appended even when the URI already has a query: url "h/p" with data "a=1"
    // gives uri "p?a=1".
    if (data.Length() > 0) target.uri += "?" + data;
    bool answered = Exchange(target, "GET", CString(), CBuffer());
    // The body is handed over whatever the outcome, so buffer is cleared or holds the last body.
    buffer = m_HttpMessageBody;
    if (!answered) return false;
    if (!m_bHttpSuccessful) {
        FailStatus(target);
        return false;
    }
    if (isText && !m_bHttpContentText) {
        m_LastError = "the answer from " + Where(target) + " is not text";
        return false;
    }
    return true;
}

bool CWebClient::Download(CString url, const CAssocArray<CString, CString>& putData, CBuffer& data, int port) {
    // An empty set encodes to an empty text, so no "?" is added.
    return Download(url, EncodeURL(putData), data, port, false);
}

bool CWebClient::Download(CString url, const CAssocArray<CString, CString>& putData, CString& data, int port) {
    CBuffer buffer;
    if (!Download(url, EncodeURL(putData), buffer, port, true)) return false;
    // The copy has an explicit length, but c_str makes CString stop at the first zero byte of the
    // body.
    data = CString(std::string(static_cast<const char*>(buffer.Data()), static_cast<size_t>(buffer.Length())).c_str());
    return true;
}

// Passing "GET" means Exchange sends no Content-Length or Content-Type.
bool CWebClient::Get(CString url, CBuffer& response) { return Request(url, "GET", CString(), CBuffer(), response); }

bool CWebClient::Post(CString url, CString contentType, const CBuffer& body, CBuffer& response) {
    return Request(url, "POST", contentType, body, response);
}

bool CWebClient::Send(CString method, CString url, CString contentType, const CBuffer& body, CBuffer& response) {
    return Request(url, method, contentType, body, response);
}

void CWebClient::SetTimeout(int ms) {
    OS_ASSERTMSG(m_bHttpFinished && ms >= 1, "Reason: %s", "CWebClient: time-out set during a call or below 1 ms");
    // The new interval takes effect at the next hop's Restart.
    m_Timer->SetInterval(ms);
}

bool CWebClient::Request(CString url, CString method, CString contentType, const CBuffer& body, CBuffer& response) {
    m_LastError = CString();
    m_Status = 0;
    response.Empty();
    Target_t target;
    if (!ParseTarget(url, 80, &target)) return false;
    CBuffer sent = body;
    // redirects counts the hops followed. With WEBCLIENT_MAX_REDIRECTS at 5, six exchanges run at
    // most, and a sixth redirect answer fails the call.
    for (int redirects = 0;; redirects++) {
        bool answered = Exchange(target, method, contentType, sent);
        response = m_HttpMessageBody;
        if (!answered) return false;
        // A redirect without Location is taken as the final answer and then fails as a code
        // outside 2xx.
        if (!IsRedirect(m_Status) || m_Location.Length() == 0) break;
        if (redirects == WEBCLIENT_MAX_REDIRECTS) {
            m_LastError = "too many redirects (more than " + ToString(WEBCLIENT_MAX_REDIRECTS) + "), the last from " +
                          Where(target);
            return false;
        }
        Target_t next;
        if (!RedirectTarget(target, m_Location, &next)) return false;
        // 303 always, and 301/302 as every browser does, turn a POST into a GET.
        if (m_Status == 303 || (method == "POST" && (m_Status == 301 || m_Status == 302))) {
            method = "GET";
            contentType = CString();
            sent.Empty();
        }
        target = next;
    }
    if (m_Status >= 200 && m_Status < 300) return true;
    FailStatus(target);
    return false;
}
