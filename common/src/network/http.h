// The HTTP engine: HTTP/1.0 and 1.1 requests and responses read from the
// byte streams of a connection manager's connections (one incremental parser
// per connection) and written back to them. Framing follows HTTP/1.1:
// "Content-Length" or chunked transfer coding, every occurrence of either
// checked; every other header field is the owner's business.
//
// Lines end with LF or CR LF; a CR anywhere else in a line is an error. A
// field line is a token name, ":", optional blanks or tabs, the value and
// optional blanks or tabs; a later field of the same name (same spelling)
// replaces the value of the earlier one. Only responses may be chunked;
// responses 1xx, 204 and 304 end at their head whatever their fields say,
// and a trailer's framing fields are dropped. A "Content-Length" past the
// int range is a body past the maximum body size.
//
// Bounds on what a peer can make us hold: a start line with its header
// block, a chunk-size line and a trailer block are at most the manager's
// maximum head (HTTP_MAX_HEAD unless SetMaxHead changes it) each, a body at
// most the manager's maximum body size. Anything larger is a parse error
// found before the bytes are stored, so a parser keeps fewer than that
// maximum head of unconsumed bytes between two blocks while it parses. At most HTTP_MAX_PENDING_MESSAGES messages of one connection
// wait for the owner: then its parser stops and its reading pauses, so it
// holds at most the blocks handed over before the pause took effect. Bodies
// in assembly over all connections are bounded by the manager's body
// memory, counted at the blocks they occupy: past it, readers of unfinished
// bodies pause. Body bytes go from the received block straight into the
// body, and a receive buffer gives back a large block it no longer fills,
// so a paused connection holds its body and at most the block it was
// handed last.
//
// A message whose head asks to switch protocols (a request with an
// "Upgrade" field and "upgrade" in its "Connection" list, or a 101
// response) ends what the parser reads of its connection: the bytes after
// it (after its body, when a request has one) are another protocol's until
// the owner says otherwise. The parser keeps them unparsed, its reading
// paused, until the owner takes the connection over (TakeOver: the bytes
// come back exactly) or lets the parser go on as HTTP (GoOn).
#ifndef NB_COMMON_NETWORK_HTTP_H
#define NB_COMMON_NETWORK_HTTP_H

#include <atomic>
#include <memory>

#include "common/src/datatypes/assocarray.h"
#include "common/src/datatypes/buffer.h"
#include "common/src/datatypes/string.h"
#include "common/src/datatypes/vector.h"
#include "common/src/network/iconnectionmanager.h"

enum HttpVersion_t {
    HTTP_1_0 = 0,  // "HTTP/1.0"
    HTTP_1_1 = 1,  // "HTTP/1.1"
};

// Header fields in the order their names were first seen, names exactly as
// received. Reading a field the framework acts on goes through
// HttpFindField, which ignores the case of names.
typedef CAssocArray<CString, CString> HttpHeader_t;
// One field of a head a server writes itself, in order: name and value as
// narrow text (value of valueLength bytes).
struct HttpField_t {
    const char* name;
    const char* value;
    int valueLength;
};

// version " " code " " phrase, the fields in order, the empty line: a
// response head appended to *pBytes, for a sender that sends the body its
// own way (a file, say).
void HttpAppendResponseHead(CBuffer* pBytes, HttpVersion_t version, int code, const CString& phrase,
                            const HttpField_t* fields, int count);

enum HttpState_t {
    HTTP_PARSER_NONE = 0,          // waiting for a start line
    HTTP_PARSER_HEADER = 1,        // start line read, waiting for the header block
    HTTP_PARSER_BODY = 2,          // taking a "Content-Length" body
    HTTP_PARSER_CHUNK_SIZE = 3,    // waiting for a chunk-size line
    HTTP_PARSER_CHUNK_BODY = 4,    // taking chunk data, then the two bytes after it
    HTTP_PARSER_CHUNK_FOOTER = 5,  // zero-size chunk seen, waiting for the trailer block
    HTTP_PARSER_ERROR = 6,         // the stream is unusable; everything further is dropped
};

// Largest start line plus header block, chunk-size line or trailer block,
// terminators included, until SetMaxHead changes it.
const int HTTP_MAX_HEAD = 65536;
// The manager's maximum body size until SetMaxBodySize changes it.
const int HTTP_DEFAULT_MAX_BODY = 16777216;
// Completed messages of one connection that may wait for the owner's
// Dispatch; with that many waiting the connection's parser stops and its
// reading pauses until they have been delivered.
const int HTTP_MAX_PENDING_MESSAGES = 16;
// The manager's bound on the bytes of bodies in assembly over all its
// connections until SetMaxBodyMemory changes it.
const int64_t HTTP_DEFAULT_MAX_BODY_MEMORY = int64_t(64) << 20;
// A parser's body block larger than this is given back after its message,
// and a receive block larger than this as soon as it holds fewer bytes.
const int HTTP_KEEP_BODY_BLOCK = 65536;
// A body in assembly grows its block by doubling, by at most this much at
// a time.
const int HTTP_BODY_GROWTH = 262144;

// Where the message in assembly on one connection stands, for its owner's
// time-outs.
struct HttpProgress_t {
    bool bIdle = true;        // no byte of a next message has arrived
    bool bInBody = false;     // its head is complete and body bytes are awaited
    DWORD startTick = 0;      // when its first byte arrived (not idle)
    DWORD progressTick = 0;   // when its latest byte arrived (not idle)
};

// Why a parser failed, as traced (and kept for GetParseFailure).
extern const char* const HTTP_FAIL_START_LINE;      // not three parts separated by blanks
extern const char* const HTTP_FAIL_VERSION;         // not "HTTP/1.0" or "HTTP/1.1"
extern const char* const HTTP_FAIL_ENCODING;        // any coding on a request or on HTTP/1.0, or not one "chunked"
extern const char* const HTTP_FAIL_TOO_LONG;        // a head, chunk-size line or trailer over HTTP_MAX_HEAD
extern const char* const HTTP_FAIL_CONTENT_LENGTH;  // not a list of equal decimal numbers, or fields disagreeing
extern const char* const HTTP_FAIL_BODY_SIZE;       // over the manager's maximum body size
extern const char* const HTTP_FAIL_CHUNK_SIZE;      // not hexadecimal, or past the int range
extern const char* const HTTP_FAIL_NUL;             // a zero byte in a start line or header block
extern const char* const HTTP_FAIL_FIELD;           // a field line without a token name and ":", or folded
extern const char* const HTTP_FAIL_CR;              // a CR inside a line (not before its LF)
extern const char* const HTTP_FAIL_FRAMING;         // both "Transfer-Encoding" and "Content-Length"
extern const char* const HTTP_FAIL_CHUNK_END;       // chunk data not followed by CR LF or LF

// The value of the first field (in the set's order) whose name equals name
// ignoring ASCII case; null when there is none. Valid while header is
// unchanged.
const CString* HttpFindField(const HttpHeader_t& header, const CString& name);
// True when that field exists and its value equals value ignoring ASCII case
// ("Connection: Close" is "close").
bool HttpFieldIs(const HttpHeader_t& header, const CString& name, const CString& value);

// One complete message. Fields of the other kind (Code and Phrase of a
// request, Method and Uri of a response) hold whatever the connection's
// previous message left in them.
struct HttpMessage_t {
    HConnection hConnection = nullptr;  // the connection it arrived on
    HttpVersion_t Version = HTTP_1_0;
    bool bRequest = false;
    int Code = 0;          // response: status code
    CString Phrase;        // response: reason phrase, may hold blanks
    CString Method;        // request: any text without a blank
    CString Uri;           // request: the target as received, still %-encoded
    HttpHeader_t Header;   // header fields, plus the trailer of a chunked message
    CBuffer Body;          // the whole body, de-chunked
};

// The owner of a CHttpManager (web server, web client). Called only from the
// manager's Dispatch, that is on the thread pumping the connection manager
// with its dispatch lock held: the rules of listener callbacks apply (send
// and disconnect, never dispatch). A connection's messages and error arrive
// before its ClientDisconnect when the connection manager dispatches its
// extended listeners first, as CTCPIPConnectionManager does. A message
// asking to switch protocols is its connection's last until the owner
// calls TakeOver or GoOn, from inside this callback or later.
class IHttpCallback {
public:
    // The connection's bytes are not HTTP as the parser reads it; nothing
    // more arrives from it. Closing it is the owner's decision.
    virtual void HttpParseError(HConnection hConnection) = 0;
    virtual void HttpResponse(HConnection hConnection, HttpVersion_t version, int code, CString phrase,
                              const HttpHeader_t& header, const CBuffer& body) = 0;
    virtual void HttpRequest(HConnection hConnection, HttpVersion_t version, CString method, CString uri,
                             const HttpHeader_t& header, const CBuffer& body) = 0;

protected:
    ~IHttpCallback() {}
};

class CHttpManager;

// The incremental parser of one connection; created and deleted only by
// CHttpManager, fed on the connection manager's socket thread (and resumed
// on its dispatching thread). Owns its buffer of unconsumed bytes and the
// message in assembly; hands completed messages to its manager, which it
// does not own. Consumed bytes only move the buffer's read cursor; they are
// dropped once per Parse call.
class CHttpParser {
public:
    CHttpParser(CHttpManager* pHttpManager, HConnection hConnection);

    // Appends the bytes and advances as far as they allow (only appends
    // while stopped). False exactly when this call moved the parser into
    // HTTP_PARSER_ERROR.
    bool Parse(char* data, int length);
    // Drops the buffered bytes and waits for a start line again.
    void Reset();

    HttpState_t GetState() const { return m_State; }
    // The HTTP_FAIL_ text of the failure; null while there is none.
    const char* GetFailure() const { return m_pFailure; }
    // Received bytes not yet consumed.
    int GetBufferedBytes() const { return m_Buffer.RemainingLength(); }
    // Bytes of the blocks it holds: receive buffer and body in assembly.
    int GetHeldBytes() const { return m_Buffer.Capacity() + m_pMessage->Body.Capacity(); }
    void GetProgress(HttpProgress_t* pProgress) const;

private:
    friend class CHttpManager;

    // Advances after the manager let a stopped parser go on; same result
    // as Parse.
    bool Resume();
    // Stopped for either reason: bytes are only appended.
    bool Halted() const { return m_bStopped || m_bUpgrade; }
    bool Run();
    bool Advance();
    // Enters HTTP_PARSER_ERROR for good; traces reason unless done already.
    bool Fail(const char* reason, bool traced = false);
    // An element still incomplete: a failure once the bytes it already has,
    // with before of the same element consumed earlier, reach the bound.
    bool Pending(int before);
    // The next line of the unread bytes: *pText bytes of text before its
    // LF or CR LF, *pFull bytes with them. False while no LF has come.
    bool NextLine(int* pText, int* pFull);
    bool ParseVersion(const char* p, int n);
    // The start line's n bytes (no line end).
    bool StartLine(const char* p, int n);
    // One field line into the head's or the trailer's set; framing fields of
    // the head are checked here, the trailer's are dropped (they never
    // frame).
    bool FieldLine(const char* p, int n, bool trailer);
    // The head's set keeps only the fields of the head in assembly.
    void DropStaleFields();
    bool Framing();
    void Complete();
    void AddBody(const void* data, int length);
    // The body in assembly leaves the manager's count of body memory.
    void ReleaseBody();
    // Offset of the first LF in the unread bytes, or -1. Remembers how far
    // a failed search got, so bytes arriving one at a time are not scanned
    // again and again.
    int FindLineFeed();
    void Consume(int length);

    CHttpManager* m_pHttpManager;  // not owned
    HttpState_t m_State;
    HttpHeader_t m_Footer;         // trailer of the current chunked message
    CBuffer m_Buffer;              // unconsumed bytes from the read cursor on
    int m_BodyLength;              // bytes of the body or chunk still to come; -1 before the first chunk
    // In assembly; handed to the manager's queue when complete. Its header
    // set still holds an earlier message's fields behind the first
    // m_Fields: a field whose name matches the one in its place overwrites
    // only the value, so a client repeating its field names builds no text
    // for them.
    std::unique_ptr<HttpMessage_t> m_pMessage;
    int m_Fields;                  // fields of the head in assembly so far
    int m_HeadBytes;               // bytes of the head (or trailer) in assembly taken so far
    int m_Scanned;                 // unread bytes already searched without a match
    const char* m_pFailure;        // static text, null until a failure
    // Framing fields of the head in assembly.
    long long m_Length;            // its "Content-Length", -1 without one
    int m_Codings;                 // transfer codings named over all its "Transfer-Encoding" fields
    bool m_bOtherCoding;           // one of them is not "chunked"
    // The manager's bookkeeping (see CHttpManager).
    int m_BodyCounted;             // bytes of the body in assembly counted in the body memory
    int m_Pending;                 // messages queued in dispatch round m_PendingRound
    unsigned m_PendingRound;       // (the manager's delivery round)
    unsigned m_Reasons;            // why reading is paused (CHttpManager's PAUSE_ bits)
    bool m_bStopped;               // stopped at HTTP_MAX_PENDING_MESSAGES until they are delivered
    bool m_bUpgrade;               // stopped after a message asking to switch protocols
    DWORD m_StartTick;             // first byte of the message in assembly
    DWORD m_ProgressTick;          // latest byte received
};

// The protocol manager over one connection manager, as its extended
// listener. Owns one parser per open connection and the queues of completed
// messages and failed connections; borrows the connection manager and the
// owner. Takes no lock of its own: the connection manager calls it one
// callback at a time under its dispatch lock (ClientData on its socket
// thread, the rest on the thread pumping its Dispatch); the send operations
// only call SendData and may be used from any thread.
//
// A connection's reading is paused (PauseReceive) while it has any reason:
// its parser stopped with HTTP_MAX_PENDING_MESSAGES messages waiting, its
// owner holds it, or its unfinished body waits for body memory. Over the
// body memory bound, one unfinished body at a time (the smallest one whose
// connection the owner does not hold) goes on; the others wait until the
// total is back under the bound. That body may pass the bound by at most
// the maximum body size, and it frees its bytes soonest.
//
// A fed manager (the one-argument constructor) has no connection manager:
// its owner calls ClientConnect, ClientData, ClientDisconnect and Dispatch
// itself, one call at a time, and pauses its own reading (IsPaused says when
// the manager wants it). Its send operations are not available.
class CHttpManager : public IConnectionManagerExtendedListener {
public:
    // Registers as extended listener of pConnectionManager.
    CHttpManager(IConnectionManager* pConnectionManager, IHttpCallback* pCallback);
    // A manager its owner feeds: it registers with no connection manager;
    // the owner calls ClientConnect, ClientData, ClientDisconnect and
    // Dispatch itself, on one thread at a time, and does its own pausing.
    explicit CHttpManager(IHttpCallback* pCallback);

    // A parser for the new connection.
    virtual void ClientConnect(HConnection hConnection) override;
    // Deletes the connection's parser; its messages already queued are
    // still delivered at the next Dispatch, its body in assembly leaves the
    // body memory. Ignored for a connection without parser (taken over).
    virtual void ClientDisconnect(HConnection hConnection, bool forced, int reason) override;
    // Delivers every queued message in order of completion, then every
    // queued parse failure, and empties both queues. Then parsers stopped
    // at the message bound go on with their buffered bytes (unless the
    // owner holds their connection), what they complete is delivered the
    // same way, for a bounded number of rounds, and connections whose
    // reasons to pause are gone are read again.
    virtual void Dispatch() override;
    // Feeds the connection's parser; a failure is queued for the next
    // Dispatch. Pauses the connection when its parser stops or its body
    // passes the body memory bound. Ignored for a connection without parser
    // (taken over: its bytes are the owner's).
    virtual void ClientData(HConnection hConnection, void* data, int length) override;
    // Unregisters, deletes the parsers and drops what is still queued. Not
    // from inside a callback of the connection manager.
    virtual ~CHttpManager();

    // method " /" uri " " version, the fields, an empty line, the body: one
    // SendData. uri comes without its leading slash. No field is added.
    void SendRequest(HConnection hConnection, HttpVersion_t version, CString method, CString uri,
                     const HttpHeader_t& header, const CBuffer& body);
    // version " " code " " phrase, the fields, an empty line, the body: one
    // SendData. No field is added.
    void SendResponse(HConnection hConnection, HttpVersion_t version, int code, CString phrase,
                      const HttpHeader_t& header, const CBuffer& body);
    // The same with the fields as a list, for a server answering often:
    // no header set is built.
    void SendResponse(HConnection hConnection, HttpVersion_t version, int code, const CString& phrase,
                      const HttpField_t* fields, int count, const CBuffer& body);
    // One chunk of a chunked body, followed by the last chunk and an empty
    // trailer when final is set; an empty body only as the final chunk
    // (fatal otherwise). One SendData.
    void SendChunk(HConnection hConnection, const CBuffer& body, bool final);
    // "HTTP/1.1 100 Continue" and an empty line: a parser's answer to a
    // request head asking for it ("Expect: 100-continue") before its body,
    // so that the client need not wait to send the body. Socket thread.
    void SendContinue(HConnection hConnection);

    // The connection leaves the manager: its parser is deleted, its body
    // memory and its pause reasons are released (the connection is read
    // again if the manager had paused it), and every byte received after
    // the message asking to switch protocols is appended to *pUnparsed,
    // exactly. From then on the owner gets the connection's raw bytes
    // itself (an extended listener of its own, or its own feeding); the
    // manager ignores the connection's ClientData and ClientDisconnect.
    // False when the connection has no parser. From inside the owner's
    // callbacks, where the dispatch lock keeps ClientData out (a fed
    // manager: between its owner's calls).
    bool TakeOver(HConnection hConnection, CBuffer* pUnparsed);
    // The parser of a connection stopped after a message asking to switch
    // protocols goes on with its bytes as HTTP (the upgrade refused, or
    // never meant: a page asked for with an "Upgrade" field); what it
    // completes is delivered by this Dispatch or the next. Nothing for a
    // connection without parser or not stopped so. Same calling rule as
    // TakeOver.
    void GoOn(HConnection hConnection);
    // True while the manager has a reason to pause the connection's reading
    // (waiting messages, the owner's hold, body memory, a stop after an
    // upgrade). For the owner of a fed manager, which pauses its own
    // reading; false without a parser. Same calling rule as TakeOver.
    bool IsPaused(HConnection hConnection) const;
    // Largest head accepted (start line plus fields), chunk-size line and
    // trailer block; default HTTP_MAX_HEAD. Any thread; parsers see the
    // new value with the next block they are fed.
    void SetMaxHead(int bytes);
    int GetMaxHead() const { return m_MaxHead.load(std::memory_order_relaxed); }
    // Largest body accepted (at least 0); a larger "Content-Length" or
    // chunked body is a parse error. Any thread; parsers see the new value
    // with the next block they are fed.
    void SetMaxBodySize(int bytes);
    int GetMaxBodySize() const { return m_MaxBody.load(std::memory_order_relaxed); }
    // The HTTP_FAIL_ text of the connection's parser failure, null when it
    // has not failed or has no parser. From inside the owner's callbacks
    // (the dispatch lock serialises it with the parser).
    const char* GetParseFailure(HConnection hConnection) const;
    // The connection's unconsumed received bytes, -1 without a parser. Same
    // calling rule.
    int GetBufferedBytes(HConnection hConnection) const;
    // Bytes of the blocks the connection's parser holds (receive buffer
    // and body in assembly; a block past HTTP_KEEP_BODY_BLOCK is given back
    // at the end of a message), -1 without a parser. Same calling rule.
    int GetHeldBytes(HConnection hConnection) const;
    // The connection's message in assembly; false without a parser. Same
    // calling rule.
    bool GetProgress(HConnection hConnection, HttpProgress_t* pProgress) const;
    // The owner's own reason to stop reading a connection (its answers are
    // not being read, say), combined with the manager's (messages waiting,
    // body memory): the connection is read again once no reason is left.
    // Same calling rule; a connection without a parser is ignored.
    void Hold(HConnection hConnection, bool held);
    // Bytes of bodies in assembly over all connections (the blocks they
    // occupy) beyond which the readers of unfinished bodies are paused until
    // the total is back under it, but for the smallest (default
    // HTTP_DEFAULT_MAX_BODY_MEMORY). Any thread.
    void SetMaxBodyMemory(int64_t bytes);
    // The bytes of bodies in assembly now. Same calling rule.
    int64_t GetBodyMemory() const;
    // Before the first connection: the bodies in assembly are also counted
    // in *pTotal (borrowed; shared by several managers, each on its own
    // threads), and the body memory bound applies to that total.
    void SetSharedBodyMemory(std::atomic<int64_t>* pTotal);

private:
    friend class CHttpParser;
    // Reasons to pause a connection's reading.
    enum { PAUSE_PENDING = 1, PAUSE_HOLD = 2, PAUSE_MEMORY = 4, PAUSE_UPGRADE = 8 };

    // Queues the parser's completed message (the parser has taken another
    // one); false when that makes its connection's waiting messages reach
    // HTTP_MAX_PENDING_MESSAGES.
    bool QueueMessage(CHttpParser* pParser, HttpMessage_t* pMessage);
    // A message for a parser to assemble: a delivered one when there is
    // one, its fields and body block still there to be reused.
    HttpMessage_t* SpareMessage();
    // A message delivered or left by a closed connection, kept for reuse
    // within bounds or deleted.
    void Recycle(HttpMessage_t* pMessage);
    CHttpParser* ParserOf(HConnection hConnection) const;
    // Deletes the parser at index and takes the connection off every list.
    void Forget(int index);
    // SendContinue, unless this manager is fed (it does not send).
    void Continue(HConnection hConnection);
    // The connection manager the send operations use; fatal for a fed one.
    IConnectionManager* Transport() const;
    // Sets or clears one reason; PauseReceive on the transitions between
    // none and some.
    void SetReason(CHttpParser* pParser, unsigned reason, bool on);
    // The pauses a parse may call for: a stopped parser, a body growing
    // over the body memory bound, a stop after an upgrade; a finished
    // body's pause ends.
    void Settle(CHttpParser* pParser);
    // One round of Dispatch: the queued messages, then the queued errors.
    void Deliver();
    // Stopped parsers not held by the owner go on; true when that queued
    // a message or an error.
    bool ResumeStopped();
    // In Dispatch: readers paused for body memory resume under the bound;
    // over it, one body is let through when none is.
    void Balance();
    // Body memory counted (or given back, negative).
    void CountBody(int64_t bytes);
    // The total the bound applies to: the shared one, or this manager's.
    int64_t BodyTotal() const;
    // Debug builds: the connection manager's callbacks never overlap.
    void EnterCallback();
    void LeaveCallback();

    IConnectionManager* m_pConnectionManager;           // not owned; null for a fed manager
    IHttpCallback* m_pCallback;                         // not owned
    CAssocArray<void*, CHttpParser*> m_Connections;     // parsers owned, keyed by handle
    CVector<HttpMessage_t*> m_Messages;                 // completed, not yet dispatched (owned)
    CVector<HttpMessage_t*> m_Delivering;               // taken out of m_Messages by Deliver (owned)
    CVector<HttpMessage_t*> m_Spare;                    // delivered, to be assembled again (owned)
    CVector<void*> m_Errors;                            // failed since the last dispatch
    std::atomic<int> m_MaxBody;
    std::atomic<int> m_MaxHead;
    CVector<void*> m_Stopped;                           // connections whose parser stopped
    CVector<void*> m_MemoryPaused;                      // connections paused for body memory
    CHttpParser* m_pRunner;                             // the body let through over the bound, or null
    int64_t m_BodyMemory;                               // bytes of bodies in assembly
    std::atomic<int64_t>* m_pSharedBodyMemory = nullptr;  // not owned; the total it counts in too
    std::atomic<int64_t> m_MaxBodyMemory;
    unsigned m_Round;                                   // delivery rounds so far; counts waiting messages
    // Checked in debug builds only; present in every build so that the
    // layout does not depend on NDEBUG (users may build either way).
    [[maybe_unused]] std::atomic<int> m_InCallback{0};
};

#endif
