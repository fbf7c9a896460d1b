// WebSocket (RFC 6455) without I/O: the frame codec of one connection, in
// the server or the client role, and the opening handshake's checks and
// texts. The owner feeds received bytes and sends what the encoders append;
// the codec never touches a socket, a clock or a lock.
//
// Decoding hands a data message's payload out in slices as its bytes go by,
// unmasked in place in the caller's block: no per-message copy. Only a
// control frame's payload (at most 125 bytes) and a frame header that
// arrives in pieces are copied, into the codec's own fixed space. Text is
// checked as UTF-8 while it streams, across fragments, so a wrong byte fails
// the connection at once. Every violation reports one close code and stops
// the decoder for good.
#ifndef NB_COMMON_NETWORK_WEBSOCKET_H
#define NB_COMMON_NETWORK_WEBSOCKET_H

#include <cstddef>
#include <cstdint>

#include "common/src/datatypes/buffer.h"
#include "common/src/datatypes/string.h"
#include "common/src/datatypes/vector.h"
#include "common/src/network/http.h"

enum WsOpcode_t {
    WS_OP_CONTINUATION = 0x0,
    WS_OP_TEXT = 0x1,
    WS_OP_BINARY = 0x2,
    WS_OP_CLOSE = 0x8,
    WS_OP_PING = 0x9,
    WS_OP_PONG = 0xA,
};

enum WsRole_t {
    WS_ROLE_SERVER = 0,  // expects masked frames, sends unmasked ones
    WS_ROLE_CLIENT = 1,  // expects unmasked frames, masks what it sends
};

// Close codes this system sends or reports.
const int WS_CLOSE_NORMAL = 1000;
const int WS_CLOSE_GOING_AWAY = 1001;
const int WS_CLOSE_PROTOCOL = 1002;
const int WS_CLOSE_UNSUPPORTED = 1003;   // a message of a kind the endpoint does not take
const int WS_CLOSE_NO_STATUS = 1005;     // reported for a close frame without a code; never sent
const int WS_CLOSE_ABNORMAL = 1006;      // reported for a connection ended without a close; never sent
const int WS_CLOSE_BAD_DATA = 1007;      // invalid UTF-8, or data the application cannot take
const int WS_CLOSE_POLICY = 1008;
const int WS_CLOSE_TOO_BIG = 1009;
const int WS_CLOSE_INTERNAL = 1011;

// Largest control frame payload.
const int WS_MAX_CONTROL = 125;
// Largest frame header: 2 bytes, 8 of extended length, 4 of mask.
const int WS_MAX_HEADER = 14;
// How long an endpoint that sent a close waits for the peer's, in ms.
const unsigned int WS_CLOSE_WAIT_MS = 5000;

// True for a code a close frame may carry: 1000-1003, 1007-1014, 3000-4999.
bool WsValidCloseCode(int code);

// Streaming UTF-8 validation: fails at the first byte that cannot begin or
// continue a well-formed sequence (overlong forms, surrogates and code
// points past U+10FFFF included), wherever the slices are cut.
class CUtf8Check {
public:
    // False as soon as the bytes so far cannot be a prefix of valid UTF-8.
    bool Feed(const void* data, size_t length);
    // True when the bytes so far end on a whole character.
    bool Complete() const { return m_Need == 0 && !m_bFailed; }
    bool Failed() const { return m_bFailed; }
    void Reset() {
        m_Need = 0;
        m_Low = 0x80;
        m_High = 0xBF;
        m_bFailed = false;
    }

private:
    int m_Need = 0;             // continuation bytes still due
    unsigned char m_Low = 0x80, m_High = 0xBF;  // the range of the next continuation byte
    bool m_bFailed = false;
};

// What the decoder finds, in order. Called from inside Feed; a callback may
// not feed the same codec again.
class IWebSocketSink {
public:
    // A slice of a data message's payload: opcode WS_OP_TEXT or WS_OP_BINARY
    // (the message's, also for its continuation frames), first on the
    // message's first slice, last on its last. An empty message is one call
    // with no bytes, first and last. data is the caller's block, unmasked in
    // place; it may be rewritten further until Feed returns.
    virtual void WsData(int opcode, char* data, size_t length, bool first, bool last) = 0;
    // A whole ping or pong and its payload (at most 125 bytes).
    virtual void WsPing(const char* data, size_t length) = 0;
    virtual void WsPong(const char* data, size_t length) {
        (void)data;
        (void)length;
    }
    // The peer's close frame: its code (WS_CLOSE_NO_STATUS without one) and
    // reason (UTF-8, checked). The decoder takes nothing after it.
    virtual void WsClose(int code, const char* reason, size_t length) = 0;
    // A violation: the connection is to be closed with code (1002, 1007,
    // 1009), reason a short static text for the close frame and the log. The
    // decoder takes nothing after it.
    virtual void WsError(int code, const char* reason) = 0;

protected:
    ~IWebSocketSink() {}
};

class CWebSocketCodec {
public:
    // maxMessage: the most payload bytes one message (all its frames) may
    // carry; a frame header announcing more fails with 1009 before its
    // payload is read. maxFrame (0: maxMessage) bounds one frame the same way.
    CWebSocketCodec(WsRole_t role, IWebSocketSink* pSink, uint64_t maxMessage, uint64_t maxFrame = 0);

    // Decodes the bytes (all of them are taken); data is rewritten in place.
    // After a close frame or a violation, further bytes are ignored.
    void Feed(char* data, size_t length);
    // A violation or the peer's close ended decoding.
    bool Stopped() const { return m_bStopped; }
    WsRole_t Role() const { return m_Role; }
    void SetMaxMessage(uint64_t maxMessage);

    // The header of a frame of this codec's role (masked in the client role,
    // with a fresh mask in *pMask): 2, 4 or 10 bytes, plus 4 of mask, at the
    // shortest length. Returns its length; out holds WS_MAX_HEADER bytes.
    // The caller masks the payload itself (WsMask) in the client role. A
    // control frame over 125 bytes or without fin, or an unknown opcode, is
    // fatal.
    size_t EncodeHeader(unsigned char* out, int opcode, bool fin, uint64_t payloadLength,
                        unsigned char* pMask = nullptr) const;
    // A whole frame appended: header, then the payload (masked in the client
    // role). Control frames over 125 bytes are fatal.
    void AppendFrame(CBuffer* pOut, int opcode, const void* data, size_t length, bool fin = true) const;
    // A close frame with code and reason (cut to fit 125 bytes at a
    // character boundary; reason may be null); code 0: a close without a
    // code or reason. A code WsValidCloseCode refuses is fatal.
    void AppendClose(CBuffer* pOut, int code, const char* reason) const;

private:
    void Fail(int code, const char* reason);
    // A complete header in hdr: checks it and sets up the frame.
    bool BeginFrame(const unsigned char* hdr, size_t length);
    void EndControl();

    WsRole_t m_Role;
    IWebSocketSink* m_pSink;          // not owned
    uint64_t m_MaxMessage;
    uint64_t m_MaxFrame;              // 0: m_MaxMessage
    bool m_bStopped = false;
    // The frame being read.
    unsigned char m_Header[WS_MAX_HEADER];
    size_t m_HeaderHave = 0;          // header bytes gathered (0 between frames)
    int m_Opcode = 0;                 // of the frame
    bool m_bFin = false;
    bool m_bMasked = false;
    unsigned char m_Mask[4] = {0, 0, 0, 0};
    uint64_t m_Remaining = 0;         // payload bytes of the frame still to come
    uint64_t m_MaskOffset = 0;        // payload bytes of the frame unmasked so far
    bool m_bInPayload = false;
    // The data message open across frames.
    int m_MessageOpcode = 0;          // 0: none open
    uint64_t m_MessageBytes = 0;
    bool m_bMessageStarted = false;   // its first slice went out
    CUtf8Check m_Utf8;
    // A control frame's payload, gathered whole.
    char m_Control[WS_MAX_CONTROL];
    size_t m_ControlHave = 0;
};

// Unmasks (or masks) length bytes in place, the first of them at offset
// within the masked payload.
void WsMask(char* data, size_t length, const unsigned char mask[4], uint64_t offset);

// The opening handshake, server side.
enum WsUpgrade_t {
    WS_UPGRADE_OK = 0,
    WS_UPGRADE_BAD_METHOD,     // not GET: 405
    WS_UPGRADE_NOT_WEBSOCKET,  // no "Upgrade: websocket" or no "upgrade" in "Connection": 426 with "Upgrade: websocket"
    WS_UPGRADE_BAD_VERSION,    // "Sec-WebSocket-Version" missing or not 13: 426 with "Sec-WebSocket-Version: 13"
    WS_UPGRADE_BAD_REQUEST,    // HTTP/1.0, no "Host", a key that is not 16 bytes in base64, a body: 400
};
// Checks a request head for an upgrade to WebSocket (names and tokens in any
// case; "Connection" a comma list). bodyLength: the body's bytes, or a
// "Content-Length" / "Transfer-Encoding" announcing one. The first failing
// check decides, in this order: method, version, "Host", "Upgrade" and
// "Connection", "Sec-WebSocket-Version", "Sec-WebSocket-Key", body.
WsUpgrade_t WsCheckUpgrade(HttpVersion_t version, const CString& method, const HttpHeader_t& header,
                           int bodyLength);
// The HTTP status of a refusal (400, 405, 426); 101 for WS_UPGRADE_OK.
int WsUpgradeStatus(WsUpgrade_t result);
// base64(SHA-1(key + the RFC's GUID)).
CString WsAcceptKey(const CString& key);
// The subprotocols the client offered ("Sec-WebSocket-Protocol", a comma
// list), in its order, trimmed.
CVector<CString> WsOfferedProtocols(const HttpHeader_t& header);
// "HTTP/1.1 101 Switching Protocols" with "Upgrade: websocket",
// "Connection: Upgrade", "Sec-WebSocket-Accept" and, when protocol is not
// empty, "Sec-WebSocket-Protocol". No extension is ever accepted.
void WsAppendAccept(CBuffer* pOut, const CString& key, const CString& protocol);
// A refusal with its status, its required field (426: "Upgrade" or
// "Sec-WebSocket-Version"; 405: "Allow: GET"), "Connection: close" and an
// empty body ("Content-Length: 0"). code: 400, 403, 404, 405 or 426 (then
// result says which 426); any other 4xx or 5xx gets a generic phrase.
void WsAppendRefusal(CBuffer* pOut, int code, WsUpgrade_t result = WS_UPGRADE_BAD_REQUEST);

// The opening handshake, client side.
// 16 random bytes in base64.
CString WsNewKey();
// "GET path HTTP/1.1" with Host, Upgrade, Connection, Sec-WebSocket-Key,
// Sec-WebSocket-Version: 13, and Origin and Sec-WebSocket-Protocol when
// not empty (protocols: a comma list). An empty path is "/"; a CR or LF in
// any value, or a blank in the path, is fatal.
void WsAppendRequest(CBuffer* pOut, const CString& host, const CString& path, const CString& key,
                     const CString& origin, const CString& protocols);
// The server's answer accepts the upgrade: 101, "Upgrade: websocket",
// "Connection" holding "upgrade", the right "Sec-WebSocket-Accept", no
// extension, and a subprotocol only one of those offered (comma list
// protocols). *pProtocol: the one chosen, or empty.
bool WsCheckAccept(int code, const HttpHeader_t& header, const CString& key, const CString& protocols,
                   CString* pProtocol);

#endif
