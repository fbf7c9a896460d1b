// The HTTP parser's state machine and the manager's queues and serialisers.
#include "common/src/network/http.h"

#include <climits>
#include <cstring>
#include <string>

#include "common/src/cbase.h"
#include "common/src/osutils.h"

// Fail keeps one of these pointers as the parser's failure, and GetParseFailure hands it back, so
// a caller can tell reasons apart by comparing the pointer with these constants.
const char* const HTTP_FAIL_START_LINE = "CHttpParser: Invalid number parameters is request line.";
const char* const HTTP_FAIL_VERSION = "CHttpParser: Invalid HTTP version.";
const char* const HTTP_FAIL_ENCODING = "CHttpParser: Invalid transfer encoding.";
const char* const HTTP_FAIL_TOO_LONG = "CHttpParser: Header block or line too long.";
const char* const HTTP_FAIL_CONTENT_LENGTH = "CHttpParser: Invalid content length.";
const char* const HTTP_FAIL_BODY_SIZE = "CHttpParser: Body too large.";
const char* const HTTP_FAIL_CHUNK_SIZE = "CHttpParser: Invalid chunk size.";
const char* const HTTP_FAIL_NUL = "CHttpParser: Zero byte in header.";

namespace {

// Only 'A' to 'Z' are folded, so the comparisons below ignore ASCII case only; bytes from 128 up
// must match exactly.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool EqualsIgnoreCase(const CString& a, const char* b) {
    size_t n = strlen(b);
    // Comparing lengths first keeps the loop inside both strings; b's length is counted up to its
    // first zero byte.
    if (static_cast<size_t>(a.Length()) != n) return false;
    const char* p = a.Ptr();
    for (size_t i = 0; i < n; i++) {
        if (FoldAscii(p[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

// Accepts both letter cases and gives -1 for anything else, which ends ReadChunkSize's digit loop.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Hexadecimal digits, then nothing but blanks and tabs (the white space
// allowed before an extension); the value must fit an int.
bool ReadChunkSize(const CString& text, int* pSize) {
    // The caller has already cut any ";" extension. For example, "1a \t" gives 26, "" and " 1a"
    // fail for want of a leading digit, and "1a x" fails on the 'x'.
    const char* p = text.Ptr();
    int n = text.Length();
    long long value = 0;
    int i = 0;
    for (; i < n && HexDigit(p[i]) >= 0; i++) {
        value = value * 16 + HexDigit(p[i]);
        // Checked after every digit, so the value is at most INT_MAX * 16 + 15 and cannot overflow
        // long long: "80000000" reaches 2147483648 and is refused.
        if (value > INT_MAX) return false;
    }
    if (i == 0) return false;
    for (; i < n; i++) {
        if (p[i] != ' ' && p[i] != '\t') return false;
    }
    *pSize = static_cast<int>(value);
    return true;
}

const char* VersionText(HttpVersion_t version) {
    switch (version) {
    case HTTP_1_0:
        return "HTTP/1.0";
    case HTTP_1_1:
        return "HTTP/1.1";
    }
    // Only a value outside the enum gets here; in builds where the assertion returns, the head
    // gets an empty version text.
    OS_ASSERTMSG(false, "Reason: %s", "Invalid version");
    return "";
}

// The start line's CR LF, name ": " value CR LF per field, and the empty
// line that ends the head.
CString HeadFields(const HttpHeader_t& header) {
    // The text starts with the CR LF that ends the caller's start line. For example, one field
    // Host: x gives "\r\nHost: x\r\n\r\n", and no fields give "\r\n\r\n".
    CString text = "\r\n";
    for (int i = 0; i < header.Count(); i++) {
        text += header.Key(i);
        text += ": ";
        text += header.Value(i);
        text += "\r\n";
    }
    text += "\r\n";
    return text;
}

}  // namespace

// A linear scan in the set's order: the first name that matches ignoring case wins. The pointer
// points into header.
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
    : m_pHttpManager(pHttpManager), m_State(HTTP_PARSER_NONE), m_BodyLength(0), m_HeadBytes(0), m_Scanned(0),
      m_bTextNul(false), m_pFailure(nullptr) {
    // One message object serves every message of the connection, so the handle is set only here.
    m_Message.hConnection = hConnection;
}

// Once failed, input is dropped and true is returned, so false means this call caused the failure.
bool CHttpParser::Parse(char* data, int length) {
    if (m_State == HTTP_PARSER_ERROR) {
        m_Buffer.Empty();
        return true;
    }
    m_Buffer.WriteData(data, length);
    bool ok = Advance();
    // Consume only moves the read cursor; the bytes it passed over are erased here, once per call.
    m_Buffer.EraseDataRead();
    return ok;
}

// The failure, the head count and the search offset start again, so a failed parser can be reused.
void CHttpParser::Reset() {
    m_Buffer.Empty();
    m_State = HTTP_PARSER_NONE;
    m_HeadBytes = 0;
    m_Scanned = 0;
    m_pFailure = nullptr;
}

// Searches the unread bytes from m_Scanned on: memchr jumps to each byte equal to term[0], then
// memcmp checks the rest.
int CHttpParser::FindUnread(const char* term, int termLength) {
    const char* p = static_cast<const char*>(m_Buffer.Ptr());
    int n = m_Buffer.RemainingLength();
    for (int i = m_Scanned; i + termLength <= n; i++) {
        // The range stops termLength - 1 bytes before the end, so every candidate lies wholly
        // inside the buffer.
        const void* hit = memchr(p + i, term[0], static_cast<size_t>(n - termLength + 1 - i));
        if (hit == nullptr) break;
        i = static_cast<int>(static_cast<const char*>(hit) - p);
        if (memcmp(p + i, term, static_cast<size_t>(termLength)) == 0) return i;
    }
    // Every start before n - termLength + 1 was ruled out; a match could still begin later once
    // more bytes arrive. With n = 10 and termLength = 4, the next search starts at 7.
    m_Scanned = n - termLength + 1 > 0 ? n - termLength + 1 : 0;
    return -1;
}

// m_Scanned is an offset from the read cursor, so it is invalid once the cursor moves and restarts
// at 0.
void CHttpParser::Consume(int length) {
    m_Buffer.IncrementPtr(length);
    m_Scanned = 0;
}

// The text made from c_str() ends at an embedded zero byte, so the flag records the cut, and every
// caller fails on it instead of using shortened text.
CString CHttpParser::TakeText(int length) {
    const char* p = static_cast<const char*>(m_Buffer.Ptr());
    m_bTextNul = memchr(p, 0, static_cast<size_t>(length)) != nullptr;
    return CString(std::string(p, static_cast<size_t>(length)).c_str());
}

// A line without its CR LF is left unconsumed, and FindUnread remembers how far it looked.
bool CHttpParser::ParseLine(CString& str) {
    int pos = FindUnread("\r\n", 2);
    if (pos < 0) return false;
    str = TakeText(pos);
    Consume(pos + 2);
    return true;
}

// header is cleared even when the block is incomplete, and refilled on a later call.
bool CHttpParser::ParseHeader(HttpHeader_t& header) {
    header.RemoveAll();
    const char* p = static_cast<const char*>(m_Buffer.Ptr());
    int n = m_Buffer.RemainingLength();
    if (n < 2) return false;
    // A CR LF right away is an empty block (the start line's own CR LF was already consumed): a
    // message with no fields.
    if (p[0] == '\r' && p[1] == '\n') {
        // TakeText is not called on this path, so a flag left over from the start line is cleared
        // here.
        m_bTextNul = false;
        Consume(2);
        return true;
    }
    // Fewer than four bytes cannot hold the CR LF CR LF that ends a non-empty block.
    if (n < 4) return false;
    int pos = FindUnread("\r\n\r\n", 4);
    if (pos < 0) return false;
    CString text = TakeText(pos);
    header = text.Split("\r\n", ": ");
    // The block and its four terminating bytes are consumed together.
    Consume(pos + 4);
    return true;
}

// An exact, case-sensitive match; "http/1.1" and "HTTP/2" are refused.
bool CHttpParser::ParseVersion(const CString& str) {
    if (str == "HTTP/1.0") {
        m_Message.Version = HTTP_1_0;
    } else if (str == "HTTP/1.1") {
        m_Message.Version = HTTP_1_1;
    } else {
        TRACE("%s", HTTP_FAIL_VERSION);
        return false;
    }
    return true;
}

// traced is true only where ParseVersion already traced its text. Emptying the buffer leaves
// nothing to parse, and the false result lets callers write return Fail(...).
bool CHttpParser::Fail(const char* reason, bool traced) {
    if (!traced) TRACE("%s", reason);
    m_pFailure = reason;
    m_State = HTTP_PARSER_ERROR;
    m_Buffer.Empty();
    m_Scanned = 0;
    return false;
}

// before counts bytes of the element consumed earlier, such as the start line while its header
// block is awaited. For example, with 100 such bytes and 65436 buffered without a terminator, 100
// + 65436 >= 65536 fails. The long long sum cannot overflow.
bool CHttpParser::Pending(int before) {
    // The element's terminator is still missing, so it needs at least one
    // more byte: reaching the bound now means passing it later.
    if (static_cast<long long>(before) + m_Buffer.RemainingLength() >= HTTP_MAX_HEAD) return Fail(HTTP_FAIL_TOO_LONG);
    return true;
}

// The first two blanks divide the line; the third part keeps any further blanks. "HTTP/1.1 404 Not
// Found" gives "HTTP/1.1", "404" and "Not Found".
bool CHttpParser::StartLine(const CString& line) {
    int blank = line.Find(" ", 0);
    if (blank < 0) return Fail(HTTP_FAIL_START_LINE);
    CString first = line.SubString(0, blank);
    CString rest = line.SubString(blank + 1, -1);
    blank = rest.Find(" ", 0);
    if (blank < 0) return Fail(HTTP_FAIL_START_LINE);
    CString second = rest.SubString(0, blank);
    CString third = rest.SubString(blank + 1, -1);
    // Only the "HTTP/" prefix makes a response; anything else is a request whose version must be
    // the whole third part.
    if (first.Left(5) == "HTTP/") {
        if (!ParseVersion(first)) return Fail(HTTP_FAIL_VERSION, true);
        m_Message.bRequest = false;
        m_Message.Code = second.ToInteger();
        m_Message.Phrase = third;
    } else {
        // For example, "GET /a b HTTP/1.1" gives the third part "b HTTP/1.1", which fails here.
        if (!ParseVersion(third)) return Fail(HTTP_FAIL_VERSION, true);
        m_Message.bRequest = true;
        m_Message.Method = first;
        m_Message.Uri = second;
    }
    m_State = HTTP_PARSER_HEADER;
    return true;
}

// The caller has already set HTTP_PARSER_BODY, and that state stands when a Content-Length is
// accepted.
bool CHttpParser::Framing() {
    // Every spelling of a framing field counts, and spellings that disagree
    // are refused: a peer must not frame the message one way for us and
    // another way for a proxy in front of us.
    const HttpHeader_t& header = m_Message.Header;
    const CString* pLength = nullptr;
    bool bChunked = false, bOtherCoding = false, bLengthsDiffer = false;
    for (int i = 0; i < header.Count(); i++) {
        if (EqualsIgnoreCase(header.Key(i), "Transfer-Encoding")) {
            if (EqualsIgnoreCase(header.Value(i), "chunked")) bChunked = true;
            else bOtherCoding = true;
        } else if (EqualsIgnoreCase(header.Key(i), "Content-Length")) {
            // The first value is kept; later ones are compared as text, so "10" and "010" count as
            // disagreeing.
            if (pLength == nullptr) pLength = &header.Value(i);
            else if (*pLength != header.Value(i)) bLengthsDiffer = true;
        }
    }
    if (bChunked || bOtherCoding) {
        // Chunked coding is taken only on responses. Any coding on a request, or any coding other
        // than "chunked", fails.
        if (bOtherCoding || m_Message.bRequest) return Fail(HTTP_FAIL_ENCODING);
        // -1 marks a chunked body before its first chunk-size line.
        m_BodyLength = -1;
        m_State = HTTP_PARSER_CHUNK_SIZE;
        return true;
    }
    if (pLength != nullptr) {
        if (bLengthsDiffer) return Fail(HTTP_FAIL_CONTENT_LENGTH);
        int length = pLength->ToInteger();
        if (length < 0) return Fail(HTTP_FAIL_CONTENT_LENGTH);
        if (length > m_pHttpManager->GetMaxBodySize()) return Fail(HTTP_FAIL_BODY_SIZE);
        m_BodyLength = length;
        // A body we will take: the client waits for our word before sending it.
        if (length > 0 && m_Message.bRequest && m_Message.Version == HTTP_1_1 &&
            HttpFieldIs(header, "Expect", "100-continue"))
            m_pHttpManager->SendContinue(m_Message.hConnection);
        // A length of 0 completes on the next pass through Advance, where the body state takes
        // zero bytes.
        return true;
    }
    // Without either framing field the message ends at its head, with an empty body.
    Complete();
    return true;
}

void CHttpParser::Complete() {
    // The queued copy takes the body's capacity: make it the body's size.
    CBuffer& body = m_Message.Body;
    // For example, a body of 1000 bytes in a 4096-byte block is cut to 1000 before the copy is
    // queued.
    if (body.Length() > 0 && body.Capacity() > body.Length()) body.Resize(body.Length());
    m_pHttpManager->QueueMessage(m_Message);
    // The reused message starts empty; its header is cleared by the next ParseHeader.
    body.Empty();
    m_HeadBytes = 0;
    m_State = HTTP_PARSER_NONE;
}

// Each break runs the switch again in the new state. A return of true means more bytes are needed;
// false means the parse failed.
bool CHttpParser::Advance() {
    for (;;) {
        switch (m_State) {
        case HTTP_PARSER_NONE: {
            CString line;
            // Pending(0): the start line is bounded on its own.
            if (!ParseLine(line)) return Pending(0);
            if (m_bTextNul) return Fail(HTTP_FAIL_NUL);
            // CR LF pairs between messages are not part of either.
            if (line.Length() == 0) break;
            // The start line with its CR LF counts toward the head bound checked after the header
            // block.
            m_HeadBytes = line.Length() + 2;
            if (!StartLine(line)) return false;
            break;
        }
        case HTTP_PARSER_HEADER: {
            int before = m_Buffer.RemainingLength();
            if (!ParseHeader(m_Message.Header)) return Pending(m_HeadBytes);
            if (m_bTextNul) return Fail(HTTP_FAIL_NUL);
            // For example, a 20-byte start line (22 with CR LF) plus a 65520-byte header block
            // consumed gives 65542 > 65536 and fails.
            if (m_HeadBytes + (before - m_Buffer.RemainingLength()) > HTTP_MAX_HEAD) return Fail(HTTP_FAIL_TOO_LONG);
            // Body bytes from the previous message must not carry into this one.
            m_Message.Body.Empty();
            m_State = HTTP_PARSER_BODY;
            if (!Framing()) return false;
            break;
        }
        case HTTP_PARSER_BODY: {
            // Body bytes move over as they come; the message waits for the
            // last of them.
            int take = m_Buffer.RemainingLength() < m_BodyLength ? m_Buffer.RemainingLength() : m_BodyLength;
            // take is the smaller of the bytes buffered and the bytes still owed, so bytes of a
            // next message stay buffered.
            m_Message.Body.WriteData(m_Buffer.Ptr(), take);
            Consume(take);
            m_BodyLength -= take;
            if (m_BodyLength > 0) return true;
            Complete();
            break;
        }
        case HTTP_PARSER_CHUNK_SIZE: {
            CString line;
            int before = m_Buffer.RemainingLength();
            if (!ParseLine(line)) return Pending(0);
            // The line is bounded on its own, terminator included.
            if (before - m_Buffer.RemainingLength() > HTTP_MAX_HEAD) return Fail(HTTP_FAIL_TOO_LONG);
            if (m_bTextNul) return Fail(HTTP_FAIL_CHUNK_SIZE);
            int semicolon = line.Find(";", 0);
            // The cut happens only when ";" is not first: ";x" stays whole and fails
            // ReadChunkSize.
            if (semicolon > 0) line = line.SubString(0, semicolon);
            int size = 0;
            if (!ReadChunkSize(line, &size)) return Fail(HTTP_FAIL_CHUNK_SIZE);
            // The bound covers the whole de-chunked body. For example, 16777000 bytes so far plus
            // a 0x1000 chunk gives 16781096 > 16777216 and fails.
            if (static_cast<long long>(m_Message.Body.Length()) + size > m_pHttpManager->GetMaxBodySize()) {
                return Fail(HTTP_FAIL_BODY_SIZE);
            }
            m_BodyLength = size;
            // A size of 0 is the last chunk; the trailer block follows.
            m_State = size == 0 ? HTTP_PARSER_CHUNK_FOOTER : HTTP_PARSER_CHUNK_BODY;
            break;
        }
        case HTTP_PARSER_CHUNK_BODY: {
            // m_BodyLength is 0 here when the data is done and only the two bytes after it were
            // missing.
            if (m_BodyLength > 0) {
                int take = m_Buffer.RemainingLength() < m_BodyLength ? m_Buffer.RemainingLength() : m_BodyLength;
                m_Message.Body.WriteData(m_Buffer.Ptr(), take);
                Consume(take);
                m_BodyLength -= take;
                if (m_BodyLength > 0) return true;
            }
            // The two bytes after the data end the chunk, whatever they are.
            if (m_Buffer.RemainingLength() < 2) return true;
            // These two bytes are consumed unchecked.
            Consume(2);
            m_State = HTTP_PARSER_CHUNK_SIZE;
            break;
        }
        case HTTP_PARSER_CHUNK_FOOTER: {
            int before = m_Buffer.RemainingLength();
            // An empty trailer is the lone CR LF that ParseHeader accepts at once.
            if (!ParseHeader(m_Footer)) return Pending(0);
            if (m_bTextNul) return Fail(HTTP_FAIL_NUL);
            if (before - m_Buffer.RemainingLength() > HTTP_MAX_HEAD) return Fail(HTTP_FAIL_TOO_LONG);
            // Header fields win over trailer fields of the same name.
            for (int i = 0; i < m_Footer.Count(); i++) {
                // FindKey matches exact spelling, so a trailer "content-type" is added next to a
                // header "Content-Type".
                if (m_Message.Header.FindKey(m_Footer.Key(i)) < 0) m_Message.Header[m_Footer.Key(i)] = m_Footer.Value(i);
            }
            Complete();
            break;
        }
        case HTTP_PARSER_ERROR:
            // Unreached through Parse, which drops input while failed, but still consumes nothing.
            m_Buffer.Empty();
            return true;
        default:
            OS_ASSERTMSG(false, "Reason: %s", "Invalid state!");
            return false;
        }
    }
}

// ---------------------------------------------------------------------------
// CHttpManager

CHttpManager::CHttpManager(IConnectionManager* pConnectionManager, IHttpCallback* pCallback)
    : m_pConnectionManager(pConnectionManager), m_pCallback(pCallback), m_MaxBody(HTTP_DEFAULT_MAX_BODY) {
    // Both are kept as borrowed pointers for the manager's whole life.
    OS_ASSERT(pConnectionManager != nullptr && pCallback != nullptr);
    m_pConnectionManager->AddListener(this, true);
}

CHttpManager::~CHttpManager() {
    m_pConnectionManager->RemoveListener(this);
    // The manager owns every parser; messages already queued are dropped undelivered.
    for (int i = 0; i < m_Connections.Count(); i++) delete m_Connections.Value(i);
    m_Connections.RemoveAll();
    m_Messages.RemoveAll();
    m_Errors.RemoveAll();
}

void CHttpManager::EnterCallback() {
#ifndef NDEBUG
    // fetch_add returns the count before this call, so anything but 0 means two callbacks overlap.
    // Release builds check nothing.
    OS_ASSERTMSG(m_InCallback.fetch_add(1) == 0, "Reason: %s", "CHttpManager called by two threads at once");
#endif
}

void CHttpManager::LeaveCallback() {
#ifndef NDEBUG
    m_InCallback.fetch_sub(1);
#endif
}

// Null for a handle without a parser, which the accessors below turn into null or -1.
CHttpParser* CHttpManager::ParserOf(HConnection hConnection) const {
    int index = m_Connections.FindKey(hConnection);
    return index < 0 ? nullptr : m_Connections.Value(index);
}

void CHttpManager::ClientConnect(HConnection hConnection) {
    EnterCallback();
    // A second announcement would replace the parser and leak the first.
    OS_ASSERTMSG(ParserOf(hConnection) == nullptr, "Reason: %s", "CHttpManager: connection announced twice");
    m_Connections[hConnection] = new CHttpParser(this, hConnection);
    LeaveCallback();
}

// The forced and reason arguments play no part.
void CHttpManager::ClientDisconnect(HConnection hConnection, bool, int) {
    EnterCallback();
    int index = m_Connections.FindKey(hConnection);
    OS_ASSERTMSG(index >= 0, "Reason: %s", "CHttpManager: disconnect of a connection without parser");
    // Messages this parser queued stay in m_Messages and are still dispatched with its handle.
    delete m_Connections.Value(index);
    m_Connections.Remove(index);
    LeaveCallback();
}

void CHttpManager::ClientData(HConnection hConnection, void* data, int length) {
    EnterCallback();
    CHttpParser* pParser = ParserOf(hConnection);
    OS_ASSERTMSG(pParser != nullptr, "Reason: %s", "CHttpManager: data for a connection without parser");
    // Parse returns false only on the failing call, so a connection is queued once per failure.
    if (!pParser->Parse(static_cast<char*>(data), length)) m_Errors.AddToTail(hConnection);
    LeaveCallback();
}

void CHttpManager::Dispatch() {
    EnterCallback();
    // Taken out first: whatever the owner's callbacks cause waits for the
    // next dispatch.
    CVector<HttpMessage_t> messages;
    CVector<void*> errors;
    // Swapping the storage takes both queues in constant time and leaves them empty.
    messages.Std().swap(m_Messages.Std());
    errors.Std().swap(m_Errors.Std());
    for (int i = 0; i < messages.Count(); i++) {
        const HttpMessage_t& m = messages[i];
        if (m.bRequest) m_pCallback->HttpRequest(m.hConnection, m.Version, m.Method, m.Uri, m.Header, m.Body);
        else m_pCallback->HttpResponse(m.hConnection, m.Version, m.Code, m.Phrase, m.Header, m.Body);
    }
    // Errors come after all messages, so messages completed before a connection failed reach the
    // owner first.
    for (int i = 0; i < errors.Count(); i++) m_pCallback->HttpParseError(errors[i]);
    LeaveCallback();
}

void CHttpManager::QueueMessage(const HttpMessage_t& message) { m_Messages.AddToTail(message); }

void CHttpManager::SetMaxBodySize(int bytes) {
    OS_ASSERTMSG(bytes >= 0, "Reason: %s", "negative maximum body size");
    // Relaxed is enough for one int; parsers read it at each framing and each chunk-size line.
    m_MaxBody.store(bytes, std::memory_order_relaxed);
}

const char* CHttpManager::GetParseFailure(HConnection hConnection) const {
    CHttpParser* pParser = ParserOf(hConnection);
    return pParser == nullptr ? nullptr : pParser->GetFailure();
}

// -1 tells a missing parser apart from a parser with nothing buffered.
int CHttpManager::GetBufferedBytes(HConnection hConnection) const {
    CHttpParser* pParser = ParserOf(hConnection);
    return pParser == nullptr ? -1 : pParser->GetBufferedBytes();
}

void CHttpManager::Send(HConnection hConnection, const CString& head, const CBuffer& body) {
    CBuffer bytes;
    // Reserving the sum up front keeps the head and body in one block, sent with one SendData.
    bytes.CheckSize(head.Length() + body.Length());
    bytes.WriteData(head.Ptr(), head.Length());
    bytes.WriteData(body.Data(), body.Length());
    m_pConnectionManager->SendData(hConnection, bytes.Data(), bytes.Length());
}

void CHttpManager::SendRequest(HConnection hConnection, HttpVersion_t version, CString method, CString uri,
                               const HttpHeader_t& header, const CBuffer& body) {
    // uri comes without its slash. For example, "GET", "index.html", HTTP_1_1 and no fields give
    // "GET /index.html HTTP/1.1\r\n\r\n".
    CString head = method + " /" + uri + " " + VersionText(version) + HeadFields(header);
    Send(hConnection, head, body);
}

void CHttpManager::SendResponse(HConnection hConnection, HttpVersion_t version, int code, CString phrase,
                                const HttpHeader_t& header, const CBuffer& body) {
    // For example, code 200 with phrase "OK" on HTTP_1_1 and no fields gives "HTTP/1.1 200
    // OK\r\n\r\n".
    CString head = CString(VersionText(version)) + Sprintf(" %d ", code) + phrase + HeadFields(header);
    Send(hConnection, head, body);
}

void CHttpManager::SendContinue(HConnection hConnection) {
    static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
    // sizeof counts the terminating zero, so one is taken off to leave it unsent.
    m_pConnectionManager->SendData(hConnection, kContinue, static_cast<int>(sizeof kContinue - 1));
}

void CHttpManager::SendChunk(HConnection hConnection, const CBuffer& body, bool final) {
    // A peer reads a zero-size chunk as the last one, so only a final call may send no data.
    OS_ASSERTMSG(body.Length() > 0 || final, "Reason: %s", "an empty chunk is only the final one");
    CBuffer bytes;
    if (body.Length() > 0) {
        // The size is in lower-case hex without leading zeros: a 300-byte body gives "12c\r\n",
        // then the data and CR LF.
        CString size = Sprintf("%x\r\n", static_cast<unsigned int>(body.Length()));
        bytes.WriteData(size.Ptr(), size.Length());
        bytes.WriteData(body.Data(), body.Length());
        bytes.WriteData("\r\n", 2);
    }
    // "0" is the last chunk, and the empty line after it is an empty trailer.
    if (final) bytes.WriteData("0\r\n\r\n", 5);
    m_pConnectionManager->SendData(hConnection, bytes.Data(), bytes.Length());
}
