// Thin wrappers over the BSD socket calls the transport makes, in one place:
// each handles EINTR and errno once, so callers see a result and, where it
// matters, the error number. TCP over IPv4 and IPv6. Every socket made here is
// close-on-exec, so a child process never keeps a connection alive after we
// close it. Used by the connection manager, its connections and the relay
// client; no state, any thread.
#ifndef NB_COMMON_NETWORK_TCPIPSOCKET_H
#define NB_COMMON_NETWORK_TCPIPSOCKET_H

#include <sys/socket.h>
#include <sys/types.h>

#include <cstddef>

#include "common/src/datatypes/string.h"
#include "common/src/datatypes/vector.h"

// The address of an accepted peer.
struct TCPIPPeer_t {
    char ip[46];  // dotted "%d.%d.%d.%d" text for IPv4, RFC 5952 text for IPv6, NUL-terminated
    int port;     // host byte order
};

// What TCPIP_Wait waits for.
enum TCPIPWaitFor_t { TCPIP_WAIT_READ = 1, TCPIP_WAIT_WRITE = 2 };

// A new TCP socket of family (AF_INET or AF_INET6), or -1 (error number in
// *pError when given).
int TCPIP_Socket(int* pError = nullptr, int family = AF_INET);
// A listening socket: SO_REUSEADDR, non-blocking, bound to port (0: the
// system chooses) of the local address ip, the system's largest backlog.
// ip is an IPv4 or IPv6 literal ("0.0.0.0": every IPv4 address alone); null,
// "" or "::" is every address of both families on one dual-stack socket, or
// of IPv4 alone on a host without IPv6. -1 on any failure (ip not a literal
// included); otherwise *pPort is the port in use. reusePort sets
// SO_REUSEPORT: sockets of one user bound to the same port share its
// connections, the kernel hashing each to one of them.
int TCPIP_Listen(int port, int* pPort, const char* ip = nullptr, bool reusePort = false);
// Takes one pending connection from a listening socket; -1 when none is
// pending or on failure (error number in *pError: EAGAIN when none waits).
// An IPv4 peer of a dual-stack socket is given as IPv4 text.
int TCPIP_Accept(int listener, TCPIPPeer_t* pPeer, int* pError);
// The text and port of a socket address of either family (IPv4-mapped IPv6
// addresses as IPv4 text).
void TCPIP_PeerOf(const struct sockaddr* addr, TCPIPPeer_t* pPeer);
// The group a peer address counts in for per-address limits: the address
// itself for IPv4, its /64 network for IPv6 ("2001:db8:1:2::/64", one
// subscriber's network). False when ip is not an address literal.
bool TCPIP_AddressGroup(const char* ip, char* pGroup, size_t size);
// Starts connecting fd to ip (dotted IPv4 text or IPv6 text such as "::1";
// fd must be of the matching family) and port. True when the connection is
// up or under way (EINPROGRESS on a non-blocking socket); the outcome then
// shows as writability and TCPIP_SocketError. EINVAL for text that is
// neither.
bool TCPIP_Connect(int fd, const char* ip, int port, int* pError);
// The family of an address literal: AF_INET for dotted IPv4 text, AF_INET6
// for IPv6 text, AF_UNSPEC for anything else (a host name).
int TCPIP_AddressFamily(const char* ip);
bool TCPIP_SetNonBlocking(int fd);
bool TCPIP_SetBlocking(int fd);
// Small writes leave at once instead of waiting to be coalesced by the kernel.
void TCPIP_SetNoDelay(int fd);
// While on, the kernel sends only full segments (and what waits 200 ms);
// turning it off sends the rest at once.
void TCPIP_SetCork(int fd, bool on);
// The kernel takes at most about bytes of not yet sent data for the socket
// (the rest waits in our queue, where it can still be reordered).
void TCPIP_SetUnsentLimit(int fd, int bytes);
// The socket's pending error (SO_ERROR), 0 when none. *pResult, when given,
// is getsockopt's own result (-1 when even that failed).
int TCPIP_SocketError(int fd, int* pResult = nullptr);
// send without SIGPIPE. Bytes sent (> 0), 0, or -1 with the error number in
// *pError (EAGAIN when the socket's buffer is full).
ssize_t TCPIP_Send(int fd, const void* data, size_t length, int* pError);
// One piece of a gathering send.
struct TCPIPSlice_t {
    const void* data;
    size_t length;
};
// The most pieces one gathering send takes.
const int TCPIP_GATHER_BLOCKS = 64;
// Sends count (1..TCPIP_GATHER_BLOCKS) pieces in order with one system call,
// without SIGPIPE; results as TCPIP_Send.
ssize_t TCPIP_SendSlices(int fd, const TCPIPSlice_t* slices, int count, int* pError);
// Up to length bytes of the file fileFd from *pOffset on (advanced by what
// went), copied by the kernel without passing through us. Results as
// TCPIP_Send; 0 when the file ends before its offset. sendfile has no
// MSG_NOSIGNAL: SIGPIPE is blocked around it in the calling thread, and one
// it raised is taken back, so a peer's reset never stops the process.
ssize_t TCPIP_SendFile(int fd, int fileFd, int64_t* pOffset, size_t length, int* pError);
// recv. Bytes received (> 0), 0 at the peer's end of stream, or -1 with the
// error number in *pError. flags as for recv (MSG_OOB, MSG_DONTWAIT).
ssize_t TCPIP_Recv(int fd, void* data, size_t length, int* pError, int flags = 0);
// Waits up to timeoutMs for fd to become readable or writable (what); also
// true when the socket has an error or a hang-up to report. False on time-out.
bool TCPIP_Wait(int fd, TCPIPWaitFor_t what, int timeoutMs);
// Orderly close: the kernel still delivers what it holds, then a FIN.
void TCPIP_Close(int fd);
// Abortive close (SO_LINGER with a zero time-out): whatever the kernel still
// holds for the peer is discarded and the peer gets a reset, so a dropped
// slow reader's socket does not linger with its whole send queue.
void TCPIP_Abort(int fd);
// The first address of a host name (or address literal) as numeric text
// (dotted IPv4 or IPv6), in the system resolver's order (getaddrinfo with
// any family, stream sockets); blocks. False when there is none.
bool TCPIP_Resolve(const char* host, char* pIp, size_t size);
// Every address of a host name (or address literal) as numeric text, in the
// system resolver's order, duplicates dropped: the order to try them in.
// Blocks; false (and *pIps empty) when there is none.
bool TCPIP_ResolveAll(const char* host, CVector<CString>* pIps);

#endif
