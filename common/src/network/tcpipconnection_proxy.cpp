// An accepted connection's PROXY header: read before anything else (before
// a TLS handshake too), bounded in bytes and time. Only bytes that belong
// to the header are taken from the socket: the rest is looked at with
// MSG_PEEK and left in the kernel for whatever reads next (TLS, the
// owner). Lock: the manager's connection lock, as everywhere in the
// connection.
#include <errno.h>
#include <sys/socket.h>

#include <cstring>

#include "common/src/cbase.h"
#include "common/src/network/itcpipconnectionowner.h"
#include "common/src/network/tcpipconnection.h"
#include "common/src/network/tcpipsocket.h"

void CTCPIPConnection::ExpectProxyHeader(int timeoutMs, CTLSContext* pTLSAfter, int handshakeMs) {
    OS_ASSERT_HELD(m_hMutex);
    OS_ASSERTMSG(m_bConnected && m_status == TCPIP_STATUS_ESTABLISHED && !m_pTLSContext && timeoutMs > 0,
                 "Reason: %s", "a PROXY header expected on a connection that is not a fresh accepted one");
    m_bProxyPending = true;
    m_pProxyTLS = pTLSAfter;
    m_ProxyHandshakeMs = handshakeMs;
    m_ProxyTimeoutMs = timeoutMs;
    m_timer->SetInterval(static_cast<DWORD>(timeoutMs));
    m_timer->Enable();
    m_timer->Restart();
}

ProxyProtocolStatus_t CTCPIPConnection::ReadProxyHeader(char* buffer, int size, ProxyProtocolHeader_t* pHeader,
                                                        bool* pQuiet) {
    OS_ASSERT_HELD(m_hMutex);
    OS_ASSERTMSG(m_bProxyPending && m_socket >= 0 && size >= PROXYPROTO_MAX, "Reason: %s",
                 "ReadProxyHeader without a header pending");
    *pHeader = ProxyProtocolHeader_t();
    *pQuiet = false;
    size_t held = m_ProxyBytes.size();
    memcpy(buffer, m_ProxyBytes.data(), held);
    int error = 0;
    ssize_t n = TCPIP_Recv(m_socket, buffer + held, PROXYPROTO_MAX - held, &error, MSG_PEEK);
    if (n < 0 && (error == EAGAIN || error == EWOULDBLOCK)) return PROXYPROTO_MORE;
    if (n <= 0) {
        // Not a byte before the end: a balancer's plain TCP health check.
        *pQuiet = held == 0;
        pHeader->why = "the peer closed before its PROXY header ended";
        return PROXYPROTO_MALFORMED;
    }
    ProxyProtocolStatus_t status = ProxyProtocol_Parse(buffer, held + static_cast<size_t>(n), pHeader);
    if (status == PROXYPROTO_MALFORMED || status == PROXYPROTO_OVERSIZED) return status;
    // Everything before the header's end is the header's: taken from the
    // socket (and held here while it is incomplete), nothing after it.
    size_t take = status == PROXYPROTO_DONE ? static_cast<size_t>(pHeader->length) - held : static_cast<size_t>(n);
    ssize_t got = TCPIP_Recv(m_socket, buffer + held, take, &error);
    if (got != static_cast<ssize_t>(take)) {
        pHeader->why = "the PROXY header could not be read";
        return PROXYPROTO_MALFORMED;
    }
    if (status == PROXYPROTO_MORE) {
        m_ProxyBytes.append(buffer + held, take);
        return status;
    }
    std::string().swap(m_ProxyBytes);
    if (!pHeader->keepAddress) {
        strncpy(m_ip, pHeader->ip, sizeof(m_ip) - 1);
        m_ip[sizeof(m_ip) - 1] = 0;
        m_port = pHeader->port;
    }
    m_bProxyPending = false;
    m_timer->Disable();
    if (m_pProxyTLS) {
        CTLSContext* pTLS = m_pProxyTLS;
        m_pProxyTLS = nullptr;
        StartTLS(pTLS, nullptr, m_ProxyHandshakeMs);
    }
    // Ready to be announced, or watched for its handshake.
    Changed();
    return status;
}

void CTCPIPConnection::EndUnannounced() {
    OS_ASSERT_HELD(m_hMutex);
    OS_ASSERTMSG(m_bConnected && m_status == TCPIP_STATUS_ESTABLISHED, "Reason: %s",
                 "EndUnannounced on an announced connection");
    // Nobody above knows of it: it ends here and is never reported.
    std::string().swap(m_ProxyBytes);
    m_bProxyPending = false;
    m_bReasonRecorded = true;
    m_clientError = TCPIP_REASON_FAILED;
    m_bDisconnectSent = true;
    EnterDisconnected(true);
    Changed();
}
