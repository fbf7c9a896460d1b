// CProxyWs: one shard's WebSocket side of the relay. Browser games reach the
// relay's port with ws:// (and its TLS port with wss://); each connection
// gets a stream (CProxyWsStream) that tells a WebSocket client from a relay
// client by its first four bytes, and this object parses the opening
// handshakes of the shard's WebSocket clients with an HTTP engine it feeds
// by hand, heads bounded to kProxyWsMaxHead and bodies refused.
//
// Owns that HTTP engine; borrows the settings (the relay's, outliving every
// shard) and the figures. Called with the shard core's lock held, one call
// at a time (the shard's socket thread, or the relay's thread ticking).
#ifndef NB_LOBBY_SERVER_PROXYWS_H
#define NB_LOBBY_SERVER_PROXYWS_H

#include <cstdint>
#include <string>
#include <vector>

#include "common/src/network/http.h"
#include "lobby/server/iproxystream.h"
#include "lobby/server/relaystats.h"

// A handshake's head (start line and fields) is at most this long.
const int kProxyWsMaxHead = 16384;
// Packets of a run up to kProxyWsJoinPacket bytes (over TLS: every packet
// that fits) leave framed together in pieces of at most kProxyWsJoinMax
// bytes, larger ones one by one; received data frames up to
// kProxyWsJoinPacket bytes are moved together into one run for the core.
const int kProxyWsJoinPacket = 2048;
const size_t kProxyWsJoinMax = 65536;
// Defaults and bounds of the "ProxyServer" keys.
const int64_t kProxyWsDefaultMaxMessage = 1048576;
const int64_t kProxyWsMaxMaxMessage = int64_t(1) << 30;
const int kProxyWsDefaultPingInterval = 30;   // seconds
const int kProxyWsDefaultHandshakeTimeout = 10;  // seconds
const int kProxyWsMaxSeconds = 86400;

// "WebSocket", "WSPath", "WSOrigins", "WSMaxMessage", "WSPingInterval" and
// "WSHandshakeTimeout" of "ProxyServer".
struct ProxyWsConfig_t {
    bool enabled = false;
    std::string path = "/";                // the only path upgraded; others get 404
    std::vector<std::string> origins;      // "scheme://host[:port]"; empty: any Origin
    int64_t maxMessage = kProxyWsDefaultMaxMessage;  // payload bytes of one message
    int pingIntervalMs = kProxyWsDefaultPingInterval * 1000;  // nothing sent this long: a ping; 0 off
    int handshakeTimeoutMs = kProxyWsDefaultHandshakeTimeout * 1000;  // from the accept
    // True when a request's Origin may upgrade (no Origin always may).
    bool OriginAllowed(const char* origin) const;
};

class CProxyWsStream;

class CProxyWs final : private IHttpCallback {
public:
    CProxyWs(const ProxyWsConfig_t* pConfig, RelayStats_t* pStats);
    ~CProxyWs();
    CProxyWs(const CProxyWs&) = delete;
    CProxyWs& operator=(const CProxyWs&) = delete;

    // The stream of a new connection (owned by the caller from now on);
    // tls: it came through the TLS port.
    IProxyStream* NewStream(bool tls);
    const ProxyWsConfig_t& Config() const { return *m_pConfig; }
    RelayStats_t& Stats() { return *m_pStats; }

    // For CProxyWsStream. Begin: the connection speaks HTTP; a parser for
    // it. Feed: its bytes; a finished head or a parse error reaches pStream
    // (Request, ParseError) before Feed returns. TakeOver: the parser goes,
    // and what followed the head is appended to *pUnparsed. End: the
    // parser goes with the connection.
    void Begin(HConnection hConnection);
    void Feed(CProxyWsStream* pStream, HConnection hConnection, char* data, int length);
    void TakeOver(HConnection hConnection, CBuffer* pUnparsed);
    void End(HConnection hConnection);

private:
    virtual void HttpParseError(HConnection hConnection) override;
    virtual void HttpResponse(HConnection hConnection, HttpVersion_t version, int code, CString phrase,
                              const HttpHeader_t& header, const CBuffer& body) override;
    virtual void HttpRequest(HConnection hConnection, HttpVersion_t version, CString method, CString uri,
                             const HttpHeader_t& header, const CBuffer& body) override;

    const ProxyWsConfig_t* m_pConfig;  // not owned
    RelayStats_t* m_pStats;            // not owned
    CHttpManager m_Http;               // owned; fed by hand
    CProxyWsStream* m_pFeeding = nullptr;  // the stream whose bytes Feed hands over (not owned)
};

#endif
