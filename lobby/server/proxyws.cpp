#include "lobby/server/proxyws.h"

#include <strings.h>

#include "common/src/cbase.h"
#include "lobby/server/proxywsstream.h"

bool ProxyWsConfig_t::OriginAllowed(const char* origin) const {
    if (origins.empty()) return true;
    // Scheme and host are case-insensitive; browsers send them in lower case.
    for (const std::string& allowed : origins) {
        if (strcasecmp(allowed.c_str(), origin) == 0) return true;
    }
    return false;
}

CProxyWs::CProxyWs(const ProxyWsConfig_t* pConfig, RelayStats_t* pStats)
    : m_pConfig(pConfig), m_pStats(pStats), m_Http(this) {
    m_Http.SetMaxHead(kProxyWsMaxHead);
    // A handshake has no body: one announced is a parse error, or the
    // upgrade's check refuses it.
    m_Http.SetMaxBodySize(0);
}

CProxyWs::~CProxyWs() {}

IProxyStream* CProxyWs::NewStream(bool tls) { return new CProxyWsStream(this, tls); }

void CProxyWs::Begin(HConnection hConnection) { m_Http.ClientConnect(hConnection); }

void CProxyWs::Feed(CProxyWsStream* pStream, HConnection hConnection, char* data, int length) {
    m_pFeeding = pStream;
    m_Http.ClientData(hConnection, data, length);
    // Whatever the bytes finished is handed out now, not at some later
    // pump: the connection is ours to answer.
    m_Http.Dispatch();
    m_pFeeding = nullptr;
}

void CProxyWs::TakeOver(HConnection hConnection, CBuffer* pUnparsed) { m_Http.TakeOver(hConnection, pUnparsed); }

void CProxyWs::End(HConnection hConnection) { m_Http.ClientDisconnect(hConnection, false, 0); }

void CProxyWs::HttpParseError(HConnection hConnection) {
    if (m_pFeeding && m_pFeeding->Connection() == hConnection) m_pFeeding->ParseError();
}

void CProxyWs::HttpResponse(HConnection hConnection, HttpVersion_t, int, CString, const HttpHeader_t&,
                            const CBuffer&) {
    // A response on the server's side is not a request: refused as one.
    HttpParseError(hConnection);
}

void CProxyWs::HttpRequest(HConnection hConnection, HttpVersion_t version, CString method, CString uri,
                           const HttpHeader_t& header, const CBuffer& body) {
    if (m_pFeeding && m_pFeeding->Connection() == hConnection) m_pFeeding->Request(version, method, uri, header, body);
}
