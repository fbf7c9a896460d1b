// The HTTP parser's state machine: start lines, fields, framing, bodies
// and chunks of one connection's byte stream, and the field lookups.
#include "common/src/network/http.h"

#include <climits>
#include <cstring>

#include "common/src/cbase.h"
#include "common/src/network/http_internal.h"
#include "common/src/osutils.h"

const char* const HTTP_FAIL_START_LINE = "CHttpParser: Invalid number parameters is request line.";
const char* const HTTP_FAIL_VERSION = "CHttpParser: Invalid HTTP version.";
const char* const HTTP_FAIL_ENCODING = "CHttpParser: Invalid transfer encoding.";
const char* const HTTP_FAIL_TOO_LONG = "CHttpParser: Header block or line too long.";
const char* const HTTP_FAIL_CONTENT_LENGTH = "CHttpParser: Invalid content length.";
const char* const HTTP_FAIL_BODY_SIZE = "CHttpParser: Body too large.";
const char* const HTTP_FAIL_CHUNK_SIZE = "CHttpParser: Invalid chunk size.";
const char* const HTTP_FAIL_NUL = "CHttpParser: Zero byte in header.";
const char* const HTTP_FAIL_FIELD = "CHttpParser: Invalid header field line.";
const char* const HTTP_FAIL_CR = "CHttpParser: CR inside a line.";
const char* const HTTP_FAIL_FRAMING = "CHttpParser: Both Transfer-Encoding and Content-Length.";
const char* const HTTP_FAIL_CHUNK_END = "CHttpParser: Chunk data without line end.";

namespace {

char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsIgnoreCase(const char* a, int n, const char* b) {
    if (strlen(b) != static_cast<size_t>(n)) return false;
    for (int i = 0; i < n; i++) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

bool EqualsIgnoreCase(const CString& a, const char* b) { return EqualsIgnoreCase(a.Ptr(), a.Length(), b); }

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The characters of a token, the only ones a field name may hold: a table,
// since every byte of every field name is looked up.
struct TokenChars {
    bool is[256] = {};
    constexpr TokenChars() {
        for (int c = '0'; c <= '9'; c++) is[c] = true;
        for (int c = 'a'; c <= 'z'; c++) is[c] = true;
        for (int c = 'A'; c <= 'Z'; c++) is[c] = true;
        for (const char* p = "!#$%&'*+-.^_`|~"; *p != 0; p++) is[static_cast<unsigned char>(*p)] = true;
    }
};
constexpr TokenChars kTokenChars;

bool IsTokenChar(char c) { return kTokenChars.is[static_cast<unsigned char>(c)]; }

// Texts of the parser hold no zero byte (start lines, heads and trailers
// with one are rejected), so they go into a CString as C strings.
bool SameText(const CString& s, const char* p, int n) {
    return s.Length() == n && (n == 0 || memcmp(s.Ptr(), p, static_cast<size_t>(n)) == 0);
}

// Writes the n bytes into s, reusing its storage; nothing when s already
// holds them.
void SetText(CString& s, const char* p, int n) {
    if (SameText(s, p, n)) return;
    char* buffer = s.GetBuffer(n + 1);
    if (n > 0) memcpy(buffer, p, static_cast<size_t>(n));
    buffer[n] = 0;
    s.ReleaseBuffer();
}

CString Text(const char* p, int n) {
    CString s;
    SetText(s, p, n);
    return s;
}

void CopyText(CString& to, const CString& from) {
    if (!SameText(to, from.Ptr(), from.Length())) to = from;
}

// A decimal number as CString::ToInteger reads one: white space skipped,
// optional sign, digits up to the first other byte, saturated to the int
// range; 0 without digits.
int ReadInteger(const char* p, int n) {
    int i = 0;
    while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) i++;
    bool negative = false;
    if (i < n && (p[i] == '+' || p[i] == '-')) negative = p[i++] == '-';
    const long long limit = negative ? 2147483648LL : 2147483647LL;
    long long v = 0;
    for (; i < n && p[i] >= '0' && p[i] <= '9'; i++) {
        v = v * 10 + (p[i] - '0');
        if (v > limit) v = limit;
    }
    return static_cast<int>(negative ? -v : v);
}

// Calls f(p, n) for each element of a comma-separated list, without the
// blanks and tabs around it; stops at the first false.
template <class F>
bool ForEachElement(const char* p, int n, F f) {
    int i = 0;
    for (;;) {
        int comma = i;
        while (comma < n && p[comma] != ',') comma++;
        int start = i, end = comma;
        while (start < end && IsBlank(p[start])) start++;
        while (end > start && IsBlank(p[end - 1])) end--;
        if (!f(p + start, end - start)) return false;
        if (comma == n) return true;
        i = comma + 1;
    }
}

// A "Content-Length" value: decimal numbers, all equal, separated by
// commas. A number past the int range reads as INT_MAX + 1, past any
// maximum body size. -1 for anything else (signs, blanks inside, empty).
long long ReadLength(const char* p, int n) {
    long long length = -1;
    bool ok = ForEachElement(p, n, [&length](const char* q, int m) {
        if (m == 0) return false;
        long long value = 0;
        for (int i = 0; i < m; i++) {
            if (q[i] < '0' || q[i] > '9') return false;
            value = value * 10 + (q[i] - '0');
            if (value > INT_MAX) value = INT_MAX + 1LL;
        }
        if (length >= 0 && value != length) return false;
        length = value;
        return true;
    });
    return ok ? length : -1;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hexadecimal digits, then nothing but blanks and tabs (the white space
// allowed before an extension); the value must fit an int.
bool ReadChunkSize(const char* p, int n, int* pSize) {
    long long value = 0;
    int i = 0;
    for (; i < n && HexDigit(p[i]) >= 0; i++) {
        value = value * 16 + HexDigit(p[i]);
        if (value > INT_MAX) return false;
    }
    if (i == 0) return false;
    for (; i < n; i++) {
        if (!IsBlank(p[i])) return false;
    }
    *pSize = static_cast<int>(value);
    return true;
}

// A request with an "Upgrade" field and "upgrade" in its "Connection"
// list, or a 101 response: what follows it is another protocol.
bool AsksUpgrade(const HttpMessage_t& m) {
    if (!m.bRequest) return m.Code == 101;
    if (HttpFindField(m.Header, "Upgrade") == nullptr) return false;
    const CString* pConnection = HttpFindField(m.Header, "Connection");
    if (pConnection == nullptr) return false;
    bool found = false;
    ForEachElement(pConnection->Ptr(), pConnection->Length(), [&found](const char* q, int n) {
        found = found || EqualsIgnoreCase(q, n, "upgrade");
        return true;
    });
    return found;
}

// Responses that never have a body, whatever their fields say.
bool BodilessStatus(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

}  // namespace

const CString* HttpFindField(const HttpHeader_t& header, const CString& name) {
    for (int i = 0; i < header.Count(); i++) {
        if (EqualsIgnoreCase(header.Key(i), name.Ptr())) return &header.Value(i);
    }
    return nullptr;
}

bool HttpFieldIs(const HttpHeader_t& header, const CString& name, const CString& value) {
    const CString* pValue = HttpFindField(header, name);
    return pValue != nullptr && EqualsIgnoreCase(*pValue, value.Ptr());
}

// ---------------------------------------------------------------------------
// CHttpParser

CHttpParser::CHttpParser(CHttpManager* pHttpManager, HConnection hConnection)
    : m_pHttpManager(pHttpManager), m_State(HTTP_PARSER_NONE), m_BodyLength(0), m_pMessage(pHttpManager->SpareMessage()),
      m_Fields(0), m_HeadBytes(0), m_Scanned(0), m_pFailure(nullptr), m_Length(-1), m_Codings(0), m_bOtherCoding(false), m_BodyCounted(0), m_Pending(0),
      m_PendingRound(0), m_Reasons(0), m_bStopped(false), m_bUpgrade(false), m_StartTick(0), m_ProgressTick(0) {
    // A reused message starts as a new one would; only its header set's
    // storage is reused.
    HttpMessage_t& m = *m_pMessage;
    m.hConnection = hConnection;
    m.Version = HTTP_1_0;
    m.bRequest = false;
    m.Code = 0;
    SetText(m.Phrase, "", 0);
    SetText(m.Method, "", 0);
    SetText(m.Uri, "", 0);
}

bool CHttpParser::Parse(char* data, int length) {
    if (m_State == HTTP_PARSER_ERROR) {
        m_Buffer.Empty();
        return true;
    }
    DWORD now = OS_GetTickCount();
    if (m_State == HTTP_PARSER_NONE && m_Buffer.RemainingLength() == 0) m_StartTick = now;
    m_ProgressTick = now;
    if (!Halted() && m_State == HTTP_PARSER_BODY && m_Buffer.RemainingLength() == 0) {
        // Body bytes go straight from the block into the body: no copy of
        // them waits in the receive buffer.
        int take = length < m_BodyLength ? length : m_BodyLength;
        AddBody(data, take);
        m_BodyLength -= take;
        data += take;
        length -= take;
        if (m_BodyLength > 0) return true;
        Complete();
        if (length == 0 && !Halted()) return true;
    }
    if (m_Buffer.RemainingLength() == 0) {
        // An empty buffer takes the block at its size (growing it would
        // double it).
        m_Buffer.Empty();
        if (m_Buffer.Capacity() < length) m_Buffer.Resize(length);
    }
    m_Buffer.WriteData(data, length);
    if (Halted()) return true;
    return Run();
}

bool CHttpParser::Resume() {
    m_bStopped = false;
    if (m_State == HTTP_PARSER_ERROR || m_bUpgrade) return true;
    return Run();
}

bool CHttpParser::Run() {
    bool ok = Advance();
    m_Buffer.EraseDataRead();
    // A large receive block is given back, or cut to the bytes it still
    // holds when they fill less than half of it, whatever the state: a
    // connection whose body waits for memory must not keep the block of its
    // last receive besides.
    int left = m_Buffer.RemainingLength();
    if (m_Buffer.Capacity() > HTTP_KEEP_BODY_BLOCK && m_Buffer.Capacity() / 2 >= left) {
        if (left == 0) HttpReleaseBlock(m_Buffer);
        else m_Buffer.Resize(left);
    }
    return ok;
}

void CHttpParser::Reset() {
    m_Buffer.Empty();
    ReleaseBody();
    m_State = HTTP_PARSER_NONE;
    m_HeadBytes = 0;
    m_Scanned = 0;
    m_pFailure = nullptr;
}

void CHttpParser::GetProgress(HttpProgress_t* pProgress) const {
    pProgress->bIdle = m_State == HTTP_PARSER_NONE && m_Buffer.RemainingLength() == 0;
    pProgress->bInBody = m_State == HTTP_PARSER_BODY || m_State == HTTP_PARSER_CHUNK_SIZE ||
                         m_State == HTTP_PARSER_CHUNK_BODY || m_State == HTTP_PARSER_CHUNK_FOOTER;
    pProgress->startTick = pProgress->bIdle ? 0 : m_StartTick;
    pProgress->progressTick = pProgress->bIdle ? 0 : m_ProgressTick;
}

int CHttpParser::FindLineFeed() {
    const char* p = static_cast<const char*>(m_Buffer.Ptr());
    int n = m_Buffer.RemainingLength();
    const void* hit = m_Scanned < n ? memchr(p + m_Scanned, '\n', static_cast<size_t>(n - m_Scanned)) : nullptr;
    if (hit != nullptr) return static_cast<int>(static_cast<const char*>(hit) - p);
    m_Scanned = n;
    return -1;
}

void CHttpParser::Consume(int length) {
    m_Buffer.IncrementPtr(length);
    m_Scanned = 0;
}

bool CHttpParser::NextLine(int* pText, int* pFull) {
    int lf = FindLineFeed();
    if (lf < 0) return false;
    const char* p = static_cast<const char*>(m_Buffer.Ptr());
    *pFull = lf + 1;
    *pText = lf > 0 && p[lf - 1] == '\r' ? lf - 1 : lf;
    return true;
}

bool CHttpParser::ParseVersion(const char* p, int n) {
    if (n == 8 && memcmp(p, "HTTP/1.0", 8) == 0) {
        m_pMessage->Version = HTTP_1_0;
    } else if (n == 8 && memcmp(p, "HTTP/1.1", 8) == 0) {
        m_pMessage->Version = HTTP_1_1;
    } else {
        TRACE("%s", HTTP_FAIL_VERSION);
        return false;
    }
    return true;
}

bool CHttpParser::Fail(const char* reason, bool traced) {
    if (!traced) TRACE("%s", reason);
    m_pFailure = reason;
    m_State = HTTP_PARSER_ERROR;
    m_Buffer.Empty();
    m_Scanned = 0;
    ReleaseBody();
    return false;
}

bool CHttpParser::Pending(int before) {
    // The element's terminator is still missing, so it needs at least one
    // more byte: reaching the bound now means passing it later.
    if (static_cast<long long>(before) + m_Buffer.RemainingLength() >= m_pHttpManager->GetMaxHead())
        return Fail(HTTP_FAIL_TOO_LONG);
    return true;
}

bool CHttpParser::StartLine(const char* p, int n) {
    // Three parts: up to the first blank, up to the next, the rest (blanks
    // and all).
    const char* blank = static_cast<const char*>(memchr(p, ' ', static_cast<size_t>(n)));
    if (blank == nullptr) return Fail(HTTP_FAIL_START_LINE);
    const char* second = blank + 1;
    int firstLength = static_cast<int>(blank - p);
    int rest = n - firstLength - 1;
    blank = static_cast<const char*>(memchr(second, ' ', static_cast<size_t>(rest)));
    if (blank == nullptr) return Fail(HTTP_FAIL_START_LINE);
    int secondLength = static_cast<int>(blank - second);
    const char* third = blank + 1;
    int thirdLength = rest - secondLength - 1;
    HttpMessage_t& m = *m_pMessage;
    if (firstLength >= 5 && memcmp(p, "HTTP/", 5) == 0) {
        if (!ParseVersion(p, firstLength)) return Fail(HTTP_FAIL_VERSION, true);
        m.bRequest = false;
        m.Code = ReadInteger(second, secondLength);
        SetText(m.Phrase, third, thirdLength);
    } else {
        if (!ParseVersion(third, thirdLength)) return Fail(HTTP_FAIL_VERSION, true);
        m.bRequest = true;
        SetText(m.Method, p, firstLength);
        SetText(m.Uri, second, secondLength);
    }
    m_Fields = 0;
    m_Length = -1;
    m_Codings = 0;
    m_bOtherCoding = false;
    m_State = HTTP_PARSER_HEADER;
    return true;
}

bool CHttpParser::FieldLine(const char* p, int n, bool trailer) {
    // A blank before the colon, or a line folded onto the previous one,
    // would let a proxy in front of us read another name than we do.
    int colon = 0;
    while (colon < n && IsTokenChar(p[colon])) colon++;
    if (colon == 0 || colon == n || p[colon] != ':') return Fail(HTTP_FAIL_FIELD);
    int start = colon + 1, end = n;
    while (start < end && IsBlank(p[start])) start++;
    while (end > start && IsBlank(p[end - 1])) end--;
    const char* value = p + start;
    int length = end - start;
    bool bLength = EqualsIgnoreCase(p, colon, "Content-Length");
    bool bCoding = EqualsIgnoreCase(p, colon, "Transfer-Encoding");
    if (trailer && (bLength || bCoding)) return true;
    if (bLength) {
        // Every occurrence counts: values that disagree frame the message
        // one way for one reader and another way for the next.
        long long v = ReadLength(value, length);
        if (v < 0 || (m_Length >= 0 && v != m_Length)) return Fail(HTTP_FAIL_CONTENT_LENGTH);
        m_Length = v;
    } else if (bCoding) {
        ForEachElement(value, length, [this](const char* q, int m) {
            m_Codings++;
            if (!EqualsIgnoreCase(q, m, "chunked")) m_bOtherCoding = true;
            return true;
        });
    }
    if (trailer) {
        SetText(m_Footer[Text(p, colon)], value, length);
        return true;
    }
    HttpHeader_t& header = m_pMessage->Header;
    CString* pValue;
    if (m_Fields < header.Count() && SameText(header.Key(m_Fields), p, colon)) {
        // Its name is not among the fields before it: the set's names are
        // distinct.
        pValue = &header.Value(m_Fields++);
    } else {
        CString name = Text(p, colon);
        int index = header.FindKey(name);
        if (index >= 0 && index < m_Fields) {
            pValue = &header.Value(index);
        } else {
            DropStaleFields();
            pValue = &header[name];
            m_Fields++;
        }
    }
    SetText(*pValue, value, length);
    return true;
}

void CHttpParser::DropStaleFields() {
    HttpHeader_t& header = m_pMessage->Header;
    if (m_Fields == 0) header.RemoveAll();
    while (header.Count() > m_Fields) header.Remove(header.Count() - 1);
}

bool CHttpParser::Framing() {
    bool bCoded = m_Codings > 0;
    if (bCoded && m_Length >= 0) return Fail(HTTP_FAIL_FRAMING);
    if (!m_pMessage->bRequest && BodilessStatus(m_pMessage->Code)) {
        Complete();
        return true;
    }
    if (bCoded) {
        // Only chunked, applied once, is read, and only on a response
        // (clients send lengths); HTTP/1.0 knows no codings.
        if (m_Codings != 1 || m_bOtherCoding || m_pMessage->bRequest || m_pMessage->Version == HTTP_1_0)
            return Fail(HTTP_FAIL_ENCODING);
        m_BodyLength = -1;
        m_State = HTTP_PARSER_CHUNK_SIZE;
        return true;
    }
    if (m_Length >= 0) {
        if (m_Length > m_pHttpManager->GetMaxBodySize()) return Fail(HTTP_FAIL_BODY_SIZE);
        m_BodyLength = static_cast<int>(m_Length);
        // A body we will take: the client waits for our word before sending it.
        if (m_BodyLength > 0 && m_pMessage->bRequest && m_pMessage->Version == HTTP_1_1 &&
            HttpFieldIs(m_pMessage->Header, "Expect", "100-continue"))
            m_pHttpManager->Continue(m_pMessage->hConnection);
        return true;
    }
    Complete();
    return true;
}

void CHttpParser::AddBody(const void* data, int length) {
    CBuffer& body = m_pMessage->Body;
    long long needed = static_cast<long long>(body.Length()) + length;
    // The most this body can hold: its declared length, or the maximum body
    // size (a chunked one).
    long long most = m_State == HTTP_PARSER_BODY ? static_cast<long long>(body.Length()) + m_BodyLength
                                                 : static_cast<long long>(m_pHttpManager->GetMaxBodySize());
    if (most < needed) most = needed;
    if (needed > body.Capacity()) {
        // Doubling, by at most HTTP_BODY_GROWTH at a time (the block is what
        // is counted, so one step past the bound stays small), and never
        // past what the body can hold.
        long long capacity = 2LL * body.Capacity();
        if (capacity > static_cast<long long>(body.Capacity()) + HTTP_BODY_GROWTH)
            capacity = static_cast<long long>(body.Capacity()) + HTTP_BODY_GROWTH;
        if (capacity < needed) capacity = needed;
        if (capacity > most) capacity = most;
        body.Resize(static_cast<int>(capacity));
    } else if (body.Capacity() > most) {
        // A reused block larger than this body can grow.
        body.Resize(static_cast<int>(most));
    }
    body.WriteData(data, length);
    // What the body occupies counts, not only its bytes.
    int counted = body.Capacity();
    m_pHttpManager->CountBody(static_cast<int64_t>(counted) - m_BodyCounted);
    m_BodyCounted = counted;
}

void CHttpParser::ReleaseBody() {
    m_pHttpManager->CountBody(-static_cast<int64_t>(m_BodyCounted));
    m_BodyCounted = 0;
    if (m_pHttpManager->m_pRunner == this) m_pHttpManager->m_pRunner = nullptr;
}

void CHttpParser::Complete() {
    // The body waits in the queue at its size.
    CBuffer& body = m_pMessage->Body;
    if (body.Length() > 0 && body.Capacity() > body.Length()) body.Resize(body.Length());
    ReleaseBody();
    // The message itself goes to the queue; the next one is assembled in a
    // spare whose fields of either kind start as this one's.
    HttpMessage_t* pDone = m_pMessage.release();
    m_pMessage.reset(m_pHttpManager->SpareMessage());
    HttpMessage_t& m = *m_pMessage;
    m.hConnection = pDone->hConnection;
    m.Version = pDone->Version;
    m.bRequest = pDone->bRequest;
    m.Code = pDone->Code;
    CopyText(m.Phrase, pDone->Phrase);
    CopyText(m.Method, pDone->Method);
    CopyText(m.Uri, pDone->Uri);
    // What follows a switch of protocols is not ours to parse.
    m_bUpgrade = AsksUpgrade(*pDone);
    bool room = m_pHttpManager->QueueMessage(this, pDone);
    m_HeadBytes = 0;
    m_State = HTTP_PARSER_NONE;
    m_bStopped = !room;
    // Bytes already here belong to the next message.
    m_StartTick = m_ProgressTick;
}

bool CHttpParser::Advance() {
    int text = 0, full = 0;
    for (;;) {
        if (Halted()) return true;
        const char* p = static_cast<const char*>(m_Buffer.Ptr());
        switch (m_State) {
        case HTTP_PARSER_NONE: {
            if (!NextLine(&text, &full)) return Pending(0);
            if (memchr(p, 0, static_cast<size_t>(text)) != nullptr) return Fail(HTTP_FAIL_NUL);
            if (memchr(p, '\r', static_cast<size_t>(text)) != nullptr) return Fail(HTTP_FAIL_CR);
            if (full > m_pHttpManager->GetMaxHead()) return Fail(HTTP_FAIL_TOO_LONG);
            // Consumed bytes stay where they are until Run erases them.
            Consume(full);
            // Line ends between messages are not part of either.
            if (text == 0) break;
            m_HeadBytes = full;
            if (!StartLine(p, text)) return false;
            break;
        }
        case HTTP_PARSER_HEADER:
        case HTTP_PARSER_CHUNK_FOOTER: {
            if (!NextLine(&text, &full)) return Pending(m_HeadBytes);
            if (memchr(p, 0, static_cast<size_t>(text)) != nullptr) return Fail(HTTP_FAIL_NUL);
            if (memchr(p, '\r', static_cast<size_t>(text)) != nullptr) return Fail(HTTP_FAIL_CR);
            m_HeadBytes += full;
            if (m_HeadBytes > m_pHttpManager->GetMaxHead()) return Fail(HTTP_FAIL_TOO_LONG);
            bool trailer = m_State == HTTP_PARSER_CHUNK_FOOTER;
            if (text > 0) {
                if (IsBlank(p[0])) return Fail(HTTP_FAIL_FIELD);
                if (!FieldLine(p, text, trailer)) return false;
                Consume(full);
                break;
            }
            Consume(full);
            if (trailer) {
                // Header fields win over trailer fields of the same name.
                for (int i = 0; i < m_Footer.Count(); i++) {
                    HttpHeader_t& header = m_pMessage->Header;
                    if (header.FindKey(m_Footer.Key(i)) < 0) header[m_Footer.Key(i)] = m_Footer.Value(i);
                }
                Complete();
                break;
            }
            DropStaleFields();
            m_pMessage->Body.Empty();
            m_State = HTTP_PARSER_BODY;
            if (!Framing()) return false;
            break;
        }
        case HTTP_PARSER_BODY: {
            // Body bytes move over as they come; the message waits for the
            // last of them.
            int take = m_Buffer.RemainingLength() < m_BodyLength ? m_Buffer.RemainingLength() : m_BodyLength;
            AddBody(p, take);
            Consume(take);
            m_BodyLength -= take;
            if (m_BodyLength > 0) return true;
            Complete();
            break;
        }
        case HTTP_PARSER_CHUNK_SIZE: {
            if (!NextLine(&text, &full)) return Pending(0);
            if (full > m_pHttpManager->GetMaxHead()) return Fail(HTTP_FAIL_TOO_LONG);
            if (memchr(p, 0, static_cast<size_t>(text)) != nullptr) return Fail(HTTP_FAIL_CHUNK_SIZE);
            if (memchr(p, '\r', static_cast<size_t>(text)) != nullptr) return Fail(HTTP_FAIL_CR);
            // Extensions are ignored.
            const void* semicolon = memchr(p, ';', static_cast<size_t>(text));
            int sizeText = semicolon ? static_cast<int>(static_cast<const char*>(semicolon) - p) : text;
            int size = 0;
            if (!ReadChunkSize(p, sizeText, &size)) return Fail(HTTP_FAIL_CHUNK_SIZE);
            if (static_cast<long long>(m_pMessage->Body.Length()) + size > m_pHttpManager->GetMaxBodySize()) {
                return Fail(HTTP_FAIL_BODY_SIZE);
            }
            Consume(full);
            m_BodyLength = size;
            if (size > 0) {
                m_State = HTTP_PARSER_CHUNK_BODY;
            } else {
                m_Footer.RemoveAll();
                m_HeadBytes = 0;
                m_State = HTTP_PARSER_CHUNK_FOOTER;
            }
            break;
        }
        case HTTP_PARSER_CHUNK_BODY: {
            if (m_BodyLength > 0) {
                int take = m_Buffer.RemainingLength() < m_BodyLength ? m_Buffer.RemainingLength() : m_BodyLength;
                AddBody(p, take);
                Consume(take);
                m_BodyLength -= take;
                if (m_BodyLength > 0) return true;
                p = static_cast<const char*>(m_Buffer.Ptr());
            }
            // The data ends with a line end of its own, nothing else.
            int n = m_Buffer.RemainingLength();
            if (n == 0 || (n == 1 && p[0] == '\r')) return true;
            if (p[0] == '\n') Consume(1);
            else if (p[0] == '\r' && p[1] == '\n') Consume(2);
            else return Fail(HTTP_FAIL_CHUNK_END);
            m_State = HTTP_PARSER_CHUNK_SIZE;
            break;
        }
        case HTTP_PARSER_ERROR:
            m_Buffer.Empty();
            return true;
        default:
            OS_ASSERTMSG(false, "Reason: %s", "Invalid state!");
            return false;
        }
    }
}
