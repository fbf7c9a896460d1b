// The WebSocket frame codec and the opening handshake's checks and texts.
#include "common/src/network/websocket.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/src/cbase.h"
#include "common/src/osutils.h"

namespace {

// Appended to the client's key before hashing: every server answers with
// the same derivation, so a client knows its request was read as WebSocket.
const char kAcceptGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";

// Only A to Z are folded. Other bytes, non-ASCII included, must match exactly.
char FoldAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

// b must be terminated; a is compared over exactly n bytes, so it need not be.
bool EqualsIgnoreCase(const char* a, size_t n, const char* b) {
    if (strlen(b) != n) return false;
    for (size_t i = 0; i < n; i++) {
        if (FoldAscii(a[i]) != FoldAscii(b[i])) return false;
    }
    return true;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Only spaces and tabs are trimmed, from both ends.
std::string Trimmed(const char* p, size_t n) {
    while (n > 0 && IsBlank(*p)) p++, n--;
    while (n > 0 && IsBlank(p[n - 1])) n--;
    return std::string(p, n);
}

// Calls fn(element, length) for every non-empty element, trimmed, of the
// comma lists of every field named name (any case; a head may spell one
// name two ways), until fn returns true. True when it did.
template <typename Fn>
bool AnyListElement(const HttpHeader_t& header, const char* name, Fn fn) {
    // Every field whose name matches is searched, so "Connection: keep-alive, Upgrade" holds
    // "upgrade".
    for (int i = 0; i < header.Count(); i++) {
        const CString& key = header.Key(i);
        if (!EqualsIgnoreCase(key.Ptr(), static_cast<size_t>(key.Length()), name)) continue;
        const char* p = header.Value(i).Ptr();
        for (;;) {
            // An element ends at the next comma or at the value's end. Empty elements, as in
            // "a,,b", are skipped.
            const char* comma = strchr(p, ',');
            size_t n = comma != nullptr ? static_cast<size_t>(comma - p) : strlen(p);
            std::string element = Trimmed(p, n);
            if (!element.empty() && fn(element.data(), element.size())) return true;
            if (comma == nullptr) break;
            p = comma + 1;
        }
    }
    return false;
}

// The token is matched in any case, against whole elements only.
bool ListHolds(const HttpHeader_t& header, const char* name, const char* token) {
    return AnyListElement(header, name, [token](const char* p, size_t n) { return EqualsIgnoreCase(p, n, token); });
}

// The trimmed value of the first field named name; false when none.
bool FieldValue(const HttpHeader_t& header, const char* name, std::string* pValue) {
    // Only the first field of that name is read; any later one is ignored.
    const CString* pField = HttpFindField(header, name);
    if (pField == nullptr) return false;
    *pValue = Trimmed(pField->Ptr(), static_cast<size_t>(pField->Length()));
    return true;
}

// 16 bytes in base64 are 22 characters and "==": a key of 15 or 17 bytes
// has the same length but other padding.
bool KeyIsSixteenBytes(const std::string& key) {
    // The decoder does not strip padding: it yields 3 bytes for every 4 characters, so 24
    // characters give 18. It returns -1 for a character outside base64, so the test at 18 also
    // checks that every character is valid.
    if (key.size() != 24 || key[22] != '=' || key[23] != '=') return false;
    for (size_t i = 0; i < 22; i++) {
        if (key[i] == '=') return false;
    }
    unsigned char out[18];
    return EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(key.data()), 24) == 18;
}

void RandomBytes(unsigned char* out, int n) {
    // Without random bytes a mask or key would be predictable; libcrypto
    // fails here only when the system has no entropy source at all.
    OS_ASSERTMSG(RAND_bytes(out, n) == 1, "Reason: %s", "RAND_bytes failed");
}

// A client masks every frame: one RAND_bytes call per frame costs
// microseconds, so each thread draws its masks from a pool of random bytes
// refilled a kilobyte at a time.
void RandomMask(unsigned char* out) {
    // The pool is used from its end, and t_Left counts the bytes not yet handed out. One refill of
    // 1024 bytes gives 256 masks.
    thread_local unsigned char t_Pool[1024];
    thread_local size_t t_Left = 0;
    if (t_Left < 4) {
        RandomBytes(t_Pool, static_cast<int>(sizeof t_Pool));
        t_Left = sizeof t_Pool;
    }
    t_Left -= 4;
    // Each 4-byte slice of the pool is used for one mask only.
    memcpy(out, t_Pool + t_Left, 4);
}

void AppendText(CBuffer* pOut, const char* text) { pOut->WriteData(text, static_cast<int>(strlen(text))); }

void AppendField(CBuffer* pOut, const char* name, const char* value) {
    // A CR or LF in a value would let it write fields of its own.
    OS_ASSERTMSG(strpbrk(value, "\r\n") == nullptr, "Reason: %s", "CR or LF in a handshake field");
    AppendText(pOut, name);
    AppendText(pOut, ": ");
    AppendText(pOut, value);
    AppendText(pOut, "\r\n");
}

// The phrase for the status line. Codes without a case get "Refused".
const char* RefusalPhrase(int code) {
    switch (code) {
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 426: return "Upgrade Required";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Refused";
    }
}

}  // namespace

// Codes that may be carried in a close frame. For example, 999, 1004 to 1006, 1015 and 2000 are
// refused, so 1006 can be reported but never sent.
bool WsValidCloseCode(int code) {
    return (code >= 1000 && code <= 1003) || (code >= 1007 && code <= 1014) || (code >= 3000 && code <= 4999);
}

// ---------------------------------------------------------------------------
// CUtf8Check

bool CUtf8Check::Feed(const void* data, size_t length) {
    // Once failed, the checker stays failed, and every later Feed returns false.
    if (m_bFailed) return false;
    const unsigned char* p = static_cast<const unsigned char*>(data);
    // The state lives in locals inside the loop, where the compiler keeps it
    // in registers.
    int need = m_Need;
    // need counts the continuation bytes still expected. low and high bound the next byte.
    unsigned char low = m_Low, high = m_High;
    for (size_t i = 0; i < length;) {
        unsigned char b = p[i++];
        if (need > 0) {
            // After E0 the next byte must be A0 to BF, so E0 80 fails here as an overlong form.
            if (b < low || b > high) {
                m_bFailed = true;
                return false;
            }
            need--;
            // Only the first continuation byte has a narrowed range; the rest may be any byte from
            // 80 to BF.
            low = 0x80;
            high = 0xBF;
        } else if (b < 0x80) {
            // Most text is ASCII: skip runs of it eight bytes at a time.
            while (i + 8 <= length) {
                uint64_t v;
                memcpy(&v, p + i, 8);
                if ((v & 0x8080808080808080ULL) != 0) break;
                i += 8;
            }
        } else if (b >= 0xC2 && b <= 0xDF) {
            // Leads C0 and C1 would only start overlong forms, so like 80 to BF and F5 to FF they
            // fall to the failure below.
            need = 1;
        } else if (b >= 0xE0 && b <= 0xEF) {
            // The first byte fixes the sequence's length and the range of its
            // second byte, which is what rules out overlong forms (E0, F0),
            // surrogates (ED) and code points past U+10FFFF (F4).
            need = 2;
            if (b == 0xE0) low = 0xA0;
            if (b == 0xED) high = 0x9F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            need = 3;
            if (b == 0xF0) low = 0x90;
            if (b == 0xF4) high = 0x8F;
        } else {
            m_bFailed = true;
            return false;
        }
    }
    // The state is stored, so a sequence split across two Feed calls is checked as one.
    m_Need = need;
    m_Low = low;
    m_High = high;
    return true;
}

// ---------------------------------------------------------------------------
// CWebSocketCodec

CWebSocketCodec::CWebSocketCodec(WsRole_t role, IWebSocketSink* pSink, uint64_t maxMessage, uint64_t maxFrame)
    : m_Role(role), m_pSink(pSink), m_MaxMessage(maxMessage), m_MaxFrame(maxFrame) {
    OS_ASSERT(pSink != nullptr);
}

// The new bound is applied from the next frame header that BeginFrame checks.
void CWebSocketCodec::SetMaxMessage(uint64_t maxMessage) { m_MaxMessage = maxMessage; }

// Only the first fault reaches the sink. m_bStopped also ends Feed's loop, so the rest of the
// block is not read.
void CWebSocketCodec::Fail(int code, const char* reason) {
    if (m_bStopped) return;
    m_bStopped = true;
    m_pSink->WsError(code, reason);
}

namespace {

// The whole header's length as its second byte announces it.
size_t HeaderLength(unsigned char b1) {
    // For example, 0xFE (masked, 16-bit length) gives 2 + 2 + 4 = 8 bytes; 0xFF gives 14; 0x05
    // unmasked gives 2.
    size_t n = 2;
    if ((b1 & 0x7F) == 126) n += 2;
    else if ((b1 & 0x7F) == 127) n += 8;
    if ((b1 & 0x80) != 0) n += 4;
    return n;
}

}  // namespace

// Feed alternates between reading a header and handing out its payload. The state carries across
// calls, so frames may be split anywhere between blocks.
void CWebSocketCodec::Feed(char* data, size_t length) {
    size_t at = 0;
    while (!m_bStopped) {
        if (!m_bInPayload) {
            const unsigned char* hdr;
            size_t need;
            const unsigned char* p = reinterpret_cast<const unsigned char*>(data) + at;
            // need is computed only after two bytes are known to be present. The fast path is
            // taken only when no partial header is pending.
            if (m_HeaderHave == 0 && length - at >= 2 && length - at >= (need = HeaderLength(p[1]))) {
                // The usual case: the whole header in this block, read in place.
                hdr = p;
                at += need;
            } else {
                // A header split across blocks is gathered byte by byte. The length it needs is
                // recomputed once its second byte is in.
                while (m_HeaderHave < 2 || m_HeaderHave < HeaderLength(m_Header[1])) {
                    if (at == length) return;
                    m_Header[m_HeaderHave++] = static_cast<unsigned char>(data[at++]);
                }
                hdr = m_Header;
                need = m_HeaderHave;
                m_HeaderHave = 0;
            }
            // False means Fail has already stopped the codec.
            if (!BeginFrame(hdr, need)) return;
        }
        size_t take = length - at;
        // With 100 bytes left and 30 remaining in the frame, 30 are taken and the next header is
        // read from the other 70.
        if (take > m_Remaining) take = static_cast<size_t>(m_Remaining);
        // Out of bytes mid-payload; a frame without payload still ends below.
        if (take == 0 && m_Remaining > 0) return;
        char* p = data + at;
        at += take;
        m_Remaining -= take;
        if (m_bMasked) {
            // The payload is unmasked in place. m_MaskOffset keeps the mask's phase, so a payload
            // split after 5 bytes resumes at mask byte 1.
            WsMask(p, take, m_Mask, m_MaskOffset);
            m_MaskOffset += take;
        }
        // With the payload done, the next pass reads a header.
        if (m_Remaining == 0) m_bInPayload = false;
        if (m_Opcode >= 0x8) {
            // A control payload is at most WS_MAX_CONTROL bytes and is gathered whole before
            // EndControl. It may come between a message's fragments without touching the message's
            // state.
            memcpy(m_Control + m_ControlHave, p, take);
            m_ControlHave += take;
            if (m_Remaining == 0) EndControl();
            continue;
        }
        // A slice ends its message only when it finishes a frame that has FIN set.
        bool last = m_bFin && m_Remaining == 0;
        // An empty frame inside a message carries nothing to hand out.
        if (take == 0 && !last) continue;
        // Text is checked slice by slice before it is handed out. Complete at the last slice
        // catches a sequence cut off by the message's end.
        if (m_MessageOpcode == WS_OP_TEXT && (!m_Utf8.Feed(p, take) || (last && !m_Utf8.Complete()))) {
            Fail(WS_CLOSE_BAD_DATA, "invalid UTF-8 in a text message");
            return;
        }
        int opcode = m_MessageOpcode;
        bool first = !m_bMessageStarted;
        m_bMessageStarted = true;
        // The message state is reset before WsData, so the next frame starts clean whatever the
        // sink does.
        if (last) {
            m_MessageOpcode = 0;
            m_MessageBytes = 0;
            m_bMessageStarted = false;
        }
        // p points into the caller's block, already unmasked.
        m_pSink->WsData(opcode, p, take, first, last);
    }
}

bool CWebSocketCodec::BeginFrame(const unsigned char* hdr, size_t length) {
    (void)length;
    bool fin = (hdr[0] & 0x80) != 0;
    int opcode = hdr[0] & 0x0F;
    bool masked = (hdr[1] & 0x80) != 0;
    uint64_t payload = hdr[1] & 0x7F;
    size_t at = 2;
    if (payload == 126) {
        // The 16-bit length is big-endian: 0x01 0x00 gives 256.
        payload = (static_cast<uint64_t>(hdr[2]) << 8) | hdr[3];
        at = 4;
    } else if (payload == 127) {
        payload = 0;
        for (int i = 0; i < 8; i++) payload = (payload << 8) | hdr[2 + i];
        at = 10;
    }
    // Any reserved bit set fails the frame, since no extension is in use.
    if ((hdr[0] & 0x70) != 0) {
        Fail(WS_CLOSE_PROTOCOL, "reserved bits set");
        return false;
    }
    bool control = opcode >= 0x8;
    // Opcodes 3 to 7 and 11 to 15 are refused.
    if (opcode > WS_OP_PONG || (opcode > WS_OP_BINARY && opcode < WS_OP_CLOSE)) {
        Fail(WS_CLOSE_PROTOCOL, "reserved opcode");
        return false;
    }
    if (m_Role == WS_ROLE_SERVER && !masked) {
        Fail(WS_CLOSE_PROTOCOL, "unmasked frame from a client");
        return false;
    }
    if (m_Role == WS_ROLE_CLIENT && masked) {
        Fail(WS_CLOSE_PROTOCOL, "masked frame from a server");
        return false;
    }
    // A 64-bit length must have its top bit clear.
    if ((payload >> 63) != 0) {
        Fail(WS_CLOSE_PROTOCOL, "frame length with its top bit set");
        return false;
    }
    if (control) {
        if (!fin) {
            Fail(WS_CLOSE_PROTOCOL, "fragmented control frame");
            return false;
        }
        if (payload > static_cast<uint64_t>(WS_MAX_CONTROL)) {
            Fail(WS_CLOSE_PROTOCOL, "control frame over 125 bytes");
            return false;
        }
        // A close payload is either empty or begins with a 2-byte code.
        if (opcode == WS_OP_CLOSE && payload == 1) {
            Fail(WS_CLOSE_PROTOCOL, "close frame with a 1-byte payload");
            return false;
        }
    } else {
        // m_MessageOpcode 0 means no message is in progress; continuation is opcode 0.
        if (opcode == WS_OP_CONTINUATION && m_MessageOpcode == 0) {
            Fail(WS_CLOSE_PROTOCOL, "continuation without a message");
            return false;
        }
        if (opcode != WS_OP_CONTINUATION && m_MessageOpcode != 0) {
            Fail(WS_CLOSE_PROTOCOL, "new message inside a fragmented one");
            return false;
        }
        // Refused on the header alone: none of a payload past the bounds is
        // ever read or handed out.
        uint64_t maxFrame = m_MaxFrame != 0 ? m_MaxFrame : m_MaxMessage;
        if (payload > maxFrame) {
            Fail(WS_CLOSE_TOO_BIG, "frame too big");
            return false;
        }
        uint64_t before = opcode == WS_OP_CONTINUATION ? m_MessageBytes : 0;
        // Written so the sum cannot overflow. With a bound of 1048576, 1000000 bytes before and a
        // 60000-byte frame, 1000000 > 988576 fails.
        if (payload > m_MaxMessage || before > m_MaxMessage - payload) {
            Fail(WS_CLOSE_TOO_BIG, "message too big");
            return false;
        }
        // A new message starts its UTF-8 check afresh.
        if (opcode != WS_OP_CONTINUATION) {
            m_MessageOpcode = opcode;
            m_bMessageStarted = false;
            m_Utf8.Reset();
        }
        m_MessageBytes = before + payload;
    }
    m_Opcode = opcode;
    m_bFin = fin;
    m_bMasked = masked;
    // The 4 mask bytes follow the length bytes, at offset at.
    if (masked) memcpy(m_Mask, hdr + at, 4);
    m_Remaining = payload;
    m_MaskOffset = 0;
    m_ControlHave = 0;
    m_bInPayload = true;
    return true;
}

void CWebSocketCodec::EndControl() {
    if (m_Opcode == WS_OP_PING) {
        m_pSink->WsPing(m_Control, m_ControlHave);
        return;
    }
    if (m_Opcode == WS_OP_PONG) {
        m_pSink->WsPong(m_Control, m_ControlHave);
        return;
    }
    // A close without payload counts as WS_CLOSE_NO_STATUS.
    int code = WS_CLOSE_NO_STATUS;
    if (m_ControlHave >= 2) {
        // The code is big-endian: 0x03 0xE8 gives 1000.
        code = (static_cast<unsigned char>(m_Control[0]) << 8) | static_cast<unsigned char>(m_Control[1]);
        if (!WsValidCloseCode(code)) {
            Fail(WS_CLOSE_PROTOCOL, "invalid close code");
            return;
        }
        CUtf8Check reason;
        if (!reason.Feed(m_Control + 2, m_ControlHave - 2) || !reason.Complete()) {
            Fail(WS_CLOSE_BAD_DATA, "invalid UTF-8 in a close reason");
            return;
        }
    }
    // After a peer's close, decoding stops, and any bytes behind it are never read.
    m_bStopped = true;
    size_t reasonLength = m_ControlHave >= 2 ? m_ControlHave - 2 : 0;
    // The reason is passed without a terminator; the sink copies it.
    m_pSink->WsClose(code, m_Control + (m_ControlHave >= 2 ? 2 : 0), reasonLength);
}

size_t CWebSocketCodec::EncodeHeader(unsigned char* out, int opcode, bool fin, uint64_t payloadLength,
                                     unsigned char* pMask) const {
    bool control = opcode >= WS_OP_CLOSE;
    OS_ASSERTMSG(opcode == WS_OP_CONTINUATION || opcode == WS_OP_TEXT || opcode == WS_OP_BINARY ||
                     opcode == WS_OP_CLOSE || opcode == WS_OP_PING || opcode == WS_OP_PONG,
                 "Reason: WebSocket opcode %d", opcode);
    OS_ASSERTMSG(!control || (fin && payloadLength <= static_cast<uint64_t>(WS_MAX_CONTROL)),
                 "Reason: control frame of %llu bytes, fin %d", static_cast<unsigned long long>(payloadLength),
                 fin ? 1 : 0);
    OS_ASSERTMSG((payloadLength >> 63) == 0, "Reason: %s", "frame length past 2^63");
    // Only the client masks its frames.
    unsigned char maskBit = m_Role == WS_ROLE_CLIENT ? 0x80 : 0x00;
    out[0] = static_cast<unsigned char>((fin ? 0x80 : 0x00) | opcode);
    size_t n;
    // 125 bytes take a 2-byte header, 126 to 65535 take 4, and 65536 or more take 10, plus 4 mask
    // bytes on the client side.
    if (payloadLength <= 125) {
        out[1] = static_cast<unsigned char>(maskBit | payloadLength);
        n = 2;
    } else if (payloadLength <= 0xFFFF) {
        out[1] = static_cast<unsigned char>(maskBit | 126);
        out[2] = static_cast<unsigned char>(payloadLength >> 8);
        out[3] = static_cast<unsigned char>(payloadLength);
        n = 4;
    } else {
        out[1] = static_cast<unsigned char>(maskBit | 127);
        for (int i = 0; i < 8; i++) out[2 + i] = static_cast<unsigned char>(payloadLength >> (56 - 8 * i));
        n = 10;
    }
    // The mask is written after the length. pMask gets a copy, so the caller can mask the payload
    // with the same key.
    if (m_Role == WS_ROLE_CLIENT) {
        RandomMask(out + n);
        if (pMask != nullptr) memcpy(pMask, out + n, 4);
        n += 4;
    }
    return n;
}

void CWebSocketCodec::AppendFrame(CBuffer* pOut, int opcode, const void* data, size_t length, bool fin) const {
    unsigned char header[WS_MAX_HEADER];
    unsigned char mask[4];
    size_t n = EncodeHeader(header, opcode, fin, length, mask);
    // CBuffer takes int lengths, so header and payload together must fit in INT_MAX.
    OS_ASSERTMSG(length <= static_cast<size_t>(INT_MAX) - n, "Reason: frame of %zu bytes for a CBuffer", length);
    pOut->WriteData(header, static_cast<int>(n));
    if (length == 0) return;
    // The payload is copied into the buffer and masked there, leaving the caller's data unchanged.
    char* p = static_cast<char*>(pOut->LazyWrite(static_cast<int>(length)));
    memcpy(p, data, length);
    if (m_Role == WS_ROLE_CLIENT) WsMask(p, length, mask, 0);
}

void CWebSocketCodec::AppendClose(CBuffer* pOut, int code, const char* reason) const {
    // Code 0 asks for an empty close frame; the server side uses it to answer a close without
    // status.
    if (code == 0) {
        AppendFrame(pOut, WS_OP_CLOSE, nullptr, 0);
        return;
    }
    OS_ASSERTMSG(WsValidCloseCode(code), "Reason: close code %d may not be sent", code);
    char payload[WS_MAX_CONTROL];
    payload[0] = static_cast<char>(code >> 8);
    payload[1] = static_cast<char>(code);
    size_t n = reason != nullptr ? strlen(reason) : 0;
    // For a 130-byte reason, n becomes 123. While reason[n] is a UTF-8 continuation byte, n moves
    // back, so the character the cut falls into is dropped whole.
    if (n > WS_MAX_CONTROL - 2) {
        // Cut before the character the limit falls into, not inside it.
        n = WS_MAX_CONTROL - 2;
        while (n > 0 && (static_cast<unsigned char>(reason[n]) & 0xC0) == 0x80) n--;
    }
    if (n > 0) memcpy(payload + 2, reason, n);
    AppendFrame(pOut, WS_OP_CLOSE, payload, n + 2);
}

// XOR with the mask, so one call both masks and unmasks. offset is the payload position the data
// starts at.
void WsMask(char* data, size_t length, const unsigned char mask[4], uint64_t offset) {
    // The mask turned to start at offset, then applied eight bytes at a time.
    unsigned char turned[8];
    // With offset 1, the eight bytes are m1 m2 m3 m0 m1 m2 m3 m0.
    for (int i = 0; i < 8; i++) turned[i] = mask[(offset + static_cast<uint64_t>(i)) & 3];
    uint64_t wide;
    memcpy(&wide, turned, 8);
    size_t i = 0;
    for (; i + 8 <= length; i += 8) {
        uint64_t v;
        memcpy(&v, data + i, 8);
        v ^= wide;
        memcpy(data + i, &v, 8);
    }
    // Words start at multiples of 8, so indexing turned with i & 7 keeps the same phase in the
    // tail.
    for (; i < length; i++) data[i] = static_cast<char>(data[i] ^ turned[i & 7]);
}

// ---------------------------------------------------------------------------
// The opening handshake

WsUpgrade_t WsCheckUpgrade(HttpVersion_t version, const CString& method, const HttpHeader_t& header,
                           int bodyLength) {
    // Checked in this order, so a request with several faults gets the
    // answer of the first: method, version, Host, Upgrade and Connection,
    // Sec-WebSocket-Version, Sec-WebSocket-Key, body.
    if (strcmp(method.Ptr(), "GET") != 0) return WS_UPGRADE_BAD_METHOD;
    // Only HTTP/1.1 is accepted.
    if (version != HTTP_1_1) return WS_UPGRADE_BAD_REQUEST;
    if (HttpFindField(header, "Host") == nullptr) return WS_UPGRADE_BAD_REQUEST;
    // Both tokens are matched in any case, and each field may list other tokens beside them.
    if (!ListHolds(header, "Upgrade", "websocket") || !ListHolds(header, "Connection", "upgrade"))
        return WS_UPGRADE_NOT_WEBSOCKET;
    std::string value;
    // Only version 13 is accepted. Any other gets 426, and the refusal names 13.
    if (!FieldValue(header, "Sec-WebSocket-Version", &value) || value != "13") return WS_UPGRADE_BAD_VERSION;
    if (!FieldValue(header, "Sec-WebSocket-Key", &value) || !KeyIsSixteenBytes(value)) return WS_UPGRADE_BAD_REQUEST;
    // The bytes after the head are frames once the connection switches: a
    // body would be read as frames.
    if (bodyLength > 0 || HttpFindField(header, "Transfer-Encoding") != nullptr) return WS_UPGRADE_BAD_REQUEST;
    // Only zeros, commas and blanks may appear: "0" and "0, 0" pass, "5" is refused.
    if (FieldValue(header, "Content-Length", &value) && value.find_first_not_of("0, \t") != std::string::npos)
        return WS_UPGRADE_BAD_REQUEST;
    return WS_UPGRADE_OK;
}

// Both a missing upgrade and a wrong version give 426; WsAppendRefusal then writes different
// fields for each.
int WsUpgradeStatus(WsUpgrade_t result) {
    switch (result) {
    case WS_UPGRADE_OK: return 101;
    case WS_UPGRADE_BAD_METHOD: return 405;
    case WS_UPGRADE_NOT_WEBSOCKET:
    case WS_UPGRADE_BAD_VERSION: return 426;
    case WS_UPGRADE_BAD_REQUEST: break;
    }
    return 400;
}

// The trimmed key plus the GUID is hashed with SHA-1, and the 20-byte digest encodes to 28 base64
// characters. EVP_EncodeBlock adds a terminator, which fits in the 32 bytes.
CString WsAcceptKey(const CString& key) {
    std::string text = Trimmed(key.Ptr(), static_cast<size_t>(key.Length())) + kAcceptGuid;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int digestLength = 0;
    OS_ASSERTMSG(EVP_Digest(text.data(), text.size(), digest, &digestLength, EVP_sha1(), nullptr) == 1 &&
                     digestLength == 20,
                 "Reason: %s", "SHA-1 failed");
    unsigned char encoded[32];
    EVP_EncodeBlock(encoded, digest, 20);
    return CString(reinterpret_cast<const char*>(encoded));
}

// The offered protocols keep the client's order. The callback returns false, so every element is
// visited.
CVector<CString> WsOfferedProtocols(const HttpHeader_t& header) {
    CVector<CString> offered;
    AnyListElement(header, "Sec-WebSocket-Protocol", [&offered](const char* p, size_t n) {
        offered.AddToTail(CString(std::string(p, n).c_str()));
        return false;
    });
    return offered;
}

// The 101 answer. Sec-WebSocket-Protocol appears only when a protocol was chosen.
void WsAppendAccept(CBuffer* pOut, const CString& key, const CString& protocol) {
    AppendText(pOut, "HTTP/1.1 101 Switching Protocols\r\n");
    AppendField(pOut, "Upgrade", "websocket");
    AppendField(pOut, "Connection", "Upgrade");
    AppendField(pOut, "Sec-WebSocket-Accept", WsAcceptKey(key).Ptr());
    if (protocol.Length() > 0) AppendField(pOut, "Sec-WebSocket-Protocol", protocol.Ptr());
    AppendText(pOut, "\r\n");
}

// Every refusal closes the connection and has no body.
void WsAppendRefusal(CBuffer* pOut, int code, WsUpgrade_t result) {
    OS_ASSERTMSG(code >= 400 && code <= 599, "Reason: refusal with status %d", code);
    char line[64];
    snprintf(line, sizeof line, "HTTP/1.1 %d %s\r\n", code, RefusalPhrase(code));
    AppendText(pOut, line);
    // A wrong version is answered with the supported version; a request that is not an upgrade is
    // answered with the Upgrade token.
    if (code == 426 && result == WS_UPGRADE_BAD_VERSION) AppendField(pOut, "Sec-WebSocket-Version", "13");
    else if (code == 426) AppendField(pOut, "Upgrade", "websocket");
    if (code == 405) AppendField(pOut, "Allow", "GET");
    AppendField(pOut, "Connection", "close");
    AppendField(pOut, "Content-Length", "0");
    AppendText(pOut, "\r\n");
}

// 16 random bytes encode to 24 characters ending in "==", the form KeyIsSixteenBytes requires.
CString WsNewKey() {
    unsigned char key[16];
    RandomBytes(key, 16);
    unsigned char encoded[32];
    EVP_EncodeBlock(encoded, key, 16);
    return CString(reinterpret_cast<const char*>(encoded));
}

void WsAppendRequest(CBuffer* pOut, const CString& host, const CString& path, const CString& key,
                     const CString& origin, const CString& protocols) {
    // An empty path is sent as "/".
    const char* target = path.Length() > 0 ? path.Ptr() : "/";
    OS_ASSERTMSG(strpbrk(target, " \r\n") == nullptr, "Reason: %s", "blank or line end in a request path");
    AppendText(pOut, "GET ");
    AppendText(pOut, target);
    AppendText(pOut, " HTTP/1.1\r\n");
    AppendField(pOut, "Host", host.Ptr());
    AppendField(pOut, "Upgrade", "websocket");
    AppendField(pOut, "Connection", "Upgrade");
    AppendField(pOut, "Sec-WebSocket-Key", key.Ptr());
    AppendField(pOut, "Sec-WebSocket-Version", "13");
    if (origin.Length() > 0) AppendField(pOut, "Origin", origin.Ptr());
    if (protocols.Length() > 0) AppendField(pOut, "Sec-WebSocket-Protocol", protocols.Ptr());
    AppendText(pOut, "\r\n");
}

bool WsCheckAccept(int code, const HttpHeader_t& header, const CString& key, const CString& protocols,
                   CString* pProtocol) {
    // The protocol is cleared first, so a false result always leaves it empty.
    if (pProtocol != nullptr) *pProtocol = "";
    // Anything but 101 means the server did not switch.
    if (code != 101) return false;
    if (!ListHolds(header, "Upgrade", "websocket") || !ListHolds(header, "Connection", "upgrade")) return false;
    std::string value;
    if (!FieldValue(header, "Sec-WebSocket-Accept", &value) || value != WsAcceptKey(key).Ptr()) return false;
    // We offer no extension, so a server that names one speaks a framing we
    // cannot read.
    if (FieldValue(header, "Sec-WebSocket-Extensions", &value) && !value.empty()) return false;
    // An answer without a protocol is accepted, with *pProtocol left empty.
    if (!FieldValue(header, "Sec-WebSocket-Protocol", &value) || value.empty()) return true;
    std::string offeredList = protocols.Ptr();
    bool offered = false;
    // Each trimmed element of the offered list is compared exactly, case included. at <= size lets
    // the last element be checked too; with "chat, superchat", the answer "superchat" matches the
    // second.
    for (size_t at = 0; at <= offeredList.size() && !offered;) {
        size_t comma = offeredList.find(',', at);
        if (comma == std::string::npos) comma = offeredList.size();
        offered = Trimmed(offeredList.data() + at, comma - at) == value;
        at = comma + 1;
    }
    // A protocol the client did not offer fails the handshake.
    if (!offered) return false;
    if (pProtocol != nullptr) *pProtocol = value.c_str();
    return true;
}
