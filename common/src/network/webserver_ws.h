// The application's side of the web server's WebSocket endpoints: the
// callbacks of one endpoint, its options and the bounds that hold for every
// WebSocket connection (CWebServer::AddWebSocket registers an endpoint).
#ifndef NB_COMMON_NETWORK_WEBSERVER_WS_H
#define NB_COMMON_NETWORK_WEBSERVER_WS_H

#include "common/src/datatypes/string.h"
#include "common/src/datatypes/vector.h"
#include "common/src/network/http.h"

// The largest message (payload of all its fragments) an endpoint assembles
// unless its options say otherwise; a larger one closes the connection
// with 1009 before its bytes are kept.
const int WEB_WS_MAX_MESSAGE = 1048576;
// Received bytes of one connection waiting for its loop's dispatch beyond
// which its reading pauses until they are decoded.
const int WEB_WS_MAX_INBOUND = 262144;
// A message is refused (SendWebSocket false) while this much waits in the
// connection's send queue: four times the answers after which its reading
// pauses (WEB_MAX_QUEUED_ANSWERS).
const int WEB_WS_MAX_QUEUED = 4194304;

struct WebSocketOptions_t {
    int maxMessage = WEB_WS_MAX_MESSAGE;  // payload bytes of one received message, at least 1
    // A ping this often (0: none); a connection that sends nothing for two
    // periods is closed (1006 reported). Any bytes count, not only pongs.
    int pingSeconds = 0;
};

// One endpoint's application. Called like IWebServerCallback: on the thread
// of the connection's loop (the caller of CWebServer::Dispatch with one
// loop), never two callbacks of one connection at once. Inside them the
// application may call SendWebSocket and CloseWebSocket for any connection.
class IWebSocketCallback {
public:
    // A client asks to open a WebSocket at the endpoint's path; uri as
    // received (query included), the request's fields, the subprotocols it
    // offered in its order. Set *pProtocol to one of them, or leave it empty
    // for none; false refuses (403, then the connection closes). After true
    // the connection is open: messages sent from here on follow the answer.
    virtual bool WsOpen(HConnection hConnection, const CString& uri, const HttpHeader_t& header,
                        const CVector<CString>& offered, CString* pProtocol) = 0;
    // A whole message, its fragments joined; data valid during the call. Text
    // is valid UTF-8 (checked as it came).
    virtual void WsMessage(HConnection hConnection, const char* data, int length, bool text) = 0;
    // The connection is over, once for each opened: the code and reason of
    // the peer's close, or the code we closed with for its fault (1002,
    // 1007, 1009), or 1006 when it ended without a close handshake
    // (dropped, timed out, our own close not answered). The handle is not
    // to be used after it.
    virtual void WsClosed(HConnection hConnection, int code, const CString& reason) = 0;

protected:
    ~IWebSocketCallback() {}
};

#endif
