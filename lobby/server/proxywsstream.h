// CProxyWsStream: one connection on a relay port with WebSocket on. It first
// tells the client's kind from its first four bytes (a relay packet's size
// field has a 0 there, "GET " a space), then, for a WebSocket client, runs
// the opening handshake through its shard's CProxyWs and frames the relay's
// packets: one packet per binary message out, and in, binary messages cut
// at packet ends, whose payload goes to the core unmasked in place.
//
// Owned by its client's record (CNatClient::pStream) and moved with it to
// another shard at login; borrows its shard's CProxyWs while it shakes hands
// (never moved then), the settings and the figures (the relay's, shared by
// every shard). Called with the owning core's lock held (IProxyStream).
#ifndef NB_LOBBY_SERVER_PROXYWSSTREAM_H
#define NB_LOBBY_SERVER_PROXYWSSTREAM_H

#include <cstdint>
#include <memory>
#include <string>

#include "common/src/network/websocket.h"
#include "lobby/server/iproxystream.h"
#include "lobby/server/proxyws.h"

class CProxyWsStream final : public IProxyStream, private IWebSocketSink {
public:
    CProxyWsStream(CProxyWs* pHost, bool tls);
    virtual ~CProxyWsStream();

    virtual bool Data(CProxyCore* pCore, CNatClient* pClient, char* data, int length, char* held,
                      int* pHeld) override;
    virtual int64_t Send(CProxyCore* pCore, CNatClient* pClient, const void* data, int length, int softCap,
                         int hardCap, int graceMs, uintptr_t lane) override;
    virtual bool Close(CProxyCore* pCore, CNatClient* pClient, int cause) override;
    virtual void Tick(CProxyCore* pCore, CNatClient* pClient, DWORD now) override;
    virtual void Adopted(CProxyCore* pCore, CNatClient* pClient) override;
    virtual void Gone(CNatClient* pClient) override;

    // From CProxyWs::Feed, for this stream's connection: a request head
    // (answered here), or bytes that are not one.
    HConnection Connection() const { return m_hConnection; }
    void Request(HttpVersion_t version, const CString& method, const CString& uri, const HttpHeader_t& header,
                 const CBuffer& body);
    void ParseError();

private:
    enum State_t {
        STATE_SNIFF = 0,   // fewer than four bytes seen
        STATE_HANDSHAKE,   // an HTTP head is being read
        STATE_OPEN,        // upgraded: frames both ways
        STATE_CLOSING,     // our close (or refusal) is queued and the socket flushes
    };

    virtual void WsData(int opcode, char* data, size_t length, bool first, bool last) override;
    virtual void WsPing(const char* data, size_t length) override;
    virtual void WsClose(int code, const char* reason, size_t length) override;
    virtual void WsError(int code, const char* reason) override;

    // The handshake's answer: 101 and the codec, or a refusal (status,
    // result as counted) and a flushed close.
    void Accept(const CString& key);
    void Refuse(int status, WsUpgrade_t upgrade, int result);
    // Decodes frames, with m_pCore and m_pClient set.
    void Decode(char* data, int length);
    // The data gathered from the frames decoded so far goes to the core.
    void FeedRun();
    // The relay's packets must end where their message ends: false (and the
    // connection failed with 1007) when these bytes break that.
    bool TrackPackets(const char* data, size_t length, bool last);
    // A control frame or the handshake's answer on the client's own queue
    // (lane 0, the relay's bounds); false when that queue is full (the
    // client is then dropped for it).
    bool SendOwn(const void* data, int length);
    void Fail(int code, const std::string& reason, int cause);
    // The first close frame either side sent decides the figure.
    void NoteClose(int code) {
        if (m_FirstClose < 0) m_FirstClose = code;
    }

    CProxyWs* m_pHost;                 // not owned: the shard's (only while shaking hands)
    const ProxyWsConfig_t* m_pConfig;  // not owned
    RelayStats_t* m_pStats;            // not owned
    bool m_bTLS;
    State_t m_State = STATE_SNIFF;
    HConnection m_hConnection = nullptr;
    char m_Sniff[4];
    int m_SniffHave = 0;
    bool m_bParser = false;            // the host's HTTP engine holds a parser for the connection
    bool m_bWebSocket = false;         // the handshake succeeded (counted in the closes when it ends)
    int m_Refusal = 0;                 // the handshake's refusal status once decided (0: none)
    int m_RefusalResult = 0;
    WsUpgrade_t m_RefusalUpgrade = WS_UPGRADE_BAD_REQUEST;
    CBuffer m_Unparsed;                // what followed the head: the first frames
    std::unique_ptr<CWebSocketCodec> m_pCodec;
    // Inbound packet boundaries: the size field of the next packet as it
    // arrives, and the bytes of the current packet still to come after it.
    unsigned char m_Size[4];
    int m_SizeHave = 0;
    uint32_t m_PacketLeft = 0;
    uint32_t m_PacketSize = 0;
    bool m_bFailed = false;            // a violation ended decoding
    // Our close: its code and reason (0: a close without a code), when it
    // was queued, and whether the wait for the flush was cut short.
    int m_ReplyCode = 0;
    std::string m_ReplyReason;
    int m_ReplyCause = 0;
    int m_FirstClose = -1;
    DWORD m_CloseTick = 0;
    bool m_bFlushing = false;
    bool m_bAborted = false;
    DWORD m_LastSend = 0;              // when anything was last queued to the client, as of the last tick
    bool m_bSent = false;              // something was queued since the last tick
    // The payload of the data frames of the block being decoded, moved
    // together: one run for the core to walk, as a relay client's block is.
    char* m_pRun = nullptr;
    size_t m_RunLength = 0;
    // The client moved to another shard in the middle of a block: what the
    // rest of the block held waits for the new shard (Adopted).
    bool m_bMoved = false;
    std::string m_Carried;
    bool m_bPongDue = false;
    std::string m_Pong;
    bool m_bPeerClosed = false;
    // While the core calls in: whose bytes these are.
    CProxyCore* m_pCore = nullptr;
    CNatClient* m_pClient = nullptr;
};

#endif
