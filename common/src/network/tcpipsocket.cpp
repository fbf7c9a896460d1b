// The socket calls of the transport. EINTR is retried here and nowhere else
// (close excepted: on Linux the descriptor is gone even when close reports
// EINTR, and a retry could close a number someone else just got).
#include "common/src/network/tcpipsocket.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>

namespace {

// The system's largest backlog: a storm of reconnecting clients waits in
// the kernel instead of being refused or left to retry.
const int LISTEN_BACKLOG = SOMAXCONN;

// Every wrapper calls this on success as well, with 0, so the caller never reads an error number
// left from an earlier call; a null pError is simply skipped.
void SetError(int* pError, int error) {
    if (pError) *pError = error;
}

// Reads the status flags, then writes them back only when the wanted bit differs. For example,
// flags O_RDWR|O_NONBLOCK with on=true gives wanted == flags, so it returns true without a second
// fcntl.
bool SetFlag(int fd, int flag, bool on) {
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0) return false;
    int wanted = on ? (flags | flag) : (flags & ~flag);
    return wanted == flags || fcntl(fd, F_SETFL, wanted) == 0;
}

// The wildcard IPv4 address with port in network byte order; TCP_Connect starts from it and
// overwrites sin_addr with the parsed target.
struct sockaddr_in AnyAddress(int port) {
    struct sockaddr_in addr;
    memset(&addr, 0, sizeof(addr));
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
}

}  // namespace

int TCPIP_Socket(int* pError, int family) {
    // SOCK_CLOEXEC is set by the same call that makes the socket, so no exec in another thread can
    // run between creation and setting the flag.
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    SetError(pError, fd < 0 ? errno : 0);
    return fd;
}

namespace {

// Binds and listens on one address; -1 on failure (errno tells why).
int ListenOn(const struct sockaddr* addr, socklen_t len, bool dualStack, bool reusePort, int* pPort) {
    int fd = socket(addr->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1, v6only = dualStack ? 0 : 1;
    // The result is ignored: without this option a restart could only fail to bind while old
    // connections linger, which bind then reports.
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
    // Unlike SO_REUSEADDR, a refused SO_REUSEPORT is a failure. errno is saved around the close so
    // the caller still sees the setsockopt's reason.
    if (reusePort && setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof(one)) != 0) {
        int error = errno;
        TCPIP_Close(fd);
        errno = error;
        return -1;
    }
    // IPV6_V6ONLY must be set before bind; 0 lets the one IPv6 socket take IPv4 peers as
    // IPv4-mapped addresses.
    if (addr->sa_family == AF_INET6) setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof(v6only));
    struct sockaddr_storage bound;
    socklen_t boundLen = sizeof(bound);
    // Steps run in order and stop at the first failure: non-blocking first so an accept on this
    // socket never blocks, then bind, then getsockname (for port 0 it gives the port the system
    // chose), then listen.
    if (!TCPIP_SetNonBlocking(fd) || bind(fd, addr, len) != 0 ||
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &boundLen) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0) {
        int error = errno;
        TCPIP_Close(fd);
        errno = error;
        return -1;
    }
    *pPort = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port)
                                         : ntohs(reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);
    return fd;
}

}  // namespace

int TCPIP_Listen(int port, int* pPort, const char* ip, bool reusePort) {
    struct sockaddr_in addr4 = AnyAddress(port);
    struct sockaddr_in6 addr6;
    memset(&addr6, 0, sizeof(addr6));
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = htons(static_cast<uint16_t>(port));
    addr6.sin6_addr = in6addr_any;
    // Null, "" and "::" all select the dual-stack wildcard.
    bool any = !ip || !*ip || strcmp(ip, "::") == 0;
    if (any) {
        // One socket for both families; a host without IPv6 gets IPv4 alone.
        int fd = ListenOn(reinterpret_cast<struct sockaddr*>(&addr6), sizeof(addr6), true, reusePort, pPort);
        // EADDRINUSE and EACCES would fail the same way on IPv4, so they are returned as they are;
        // any other failure (such as no IPv6 on the host) falls back to IPv4 alone.
        if (fd >= 0 || errno == EADDRINUSE || errno == EACCES) return fd;
        return ListenOn(reinterpret_cast<struct sockaddr*>(&addr4), sizeof(addr4), false, reusePort, pPort);
    }
    if (inet_pton(AF_INET, ip, &addr4.sin_addr) == 1)
        return ListenOn(reinterpret_cast<struct sockaddr*>(&addr4), sizeof(addr4), false, reusePort, pPort);
    if (inet_pton(AF_INET6, ip, &addr6.sin6_addr) == 1)
        return ListenOn(reinterpret_cast<struct sockaddr*>(&addr6), sizeof(addr6), false, reusePort, pPort);
    return -1;
}

int TCPIP_Accept(int listener, TCPIPPeer_t* pPeer, int* pError) {
    struct sockaddr_storage addr;
    int fd;
    do {
        socklen_t len = sizeof(addr);
        // len is reset before each try because accept4 overwrites it with the peer address's real
        // size.
        fd = accept4(listener, reinterpret_cast<struct sockaddr*>(&addr), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        SetError(pError, errno);
        return -1;
    }
    SetError(pError, 0);
    TCPIP_PeerOf(reinterpret_cast<const struct sockaddr*>(&addr), pPeer);
    return fd;
}

void TCPIP_PeerOf(const struct sockaddr* addr, TCPIPPeer_t* pPeer) {
    if (addr->sa_family == AF_INET6) {
        const struct sockaddr_in6* in6 = reinterpret_cast<const struct sockaddr_in6*>(addr);
        pPeer->port = ntohs(in6->sin6_port);
        // An IPv4 client of a dual-stack listener is told by its IPv4 text.
        if (!IN6_IS_ADDR_V4MAPPED(&in6->sin6_addr)) {
            inet_ntop(AF_INET6, &in6->sin6_addr, pPeer->ip, sizeof(pPeer->ip));
            return;
        }
        const unsigned char* ip = in6->sin6_addr.s6_addr + 12;
        snprintf(pPeer->ip, sizeof(pPeer->ip), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
        return;
    }
    const struct sockaddr_in* in4 = reinterpret_cast<const struct sockaddr_in*>(addr);
    // s_addr is stored in network byte order, so its bytes in memory run from the first octet to
    // the last.
    const unsigned char* ip = reinterpret_cast<const unsigned char*>(&in4->sin_addr.s_addr);
    snprintf(pPeer->ip, sizeof(pPeer->ip), "%d.%d.%d.%d", ip[0], ip[1], ip[2], ip[3]);
    pPeer->port = ntohs(in4->sin_port);
}

bool TCPIP_AddressGroup(const char* ip, char* pGroup, size_t size) {
    struct in_addr addr4;
    // snprintf returns the length it wanted to write, so a result below size means the whole text
    // and its NUL fit.
    if (inet_pton(AF_INET, ip, &addr4) == 1) return snprintf(pGroup, size, "%s", ip) < static_cast<int>(size);
    struct in6_addr addr6;
    if (inet_pton(AF_INET6, ip, &addr6) != 1) return false;
    // One subscriber's network: the first 64 bits.
    memset(addr6.s6_addr + 8, 0, 8);
    char text[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, &addr6, text, sizeof(text));
    return snprintf(pGroup, size, "%s/64", text) < static_cast<int>(size);
}

int TCPIP_AddressFamily(const char* ip) {
    // Sized for an IPv6 address, the larger of the two, so both inet_pton calls can write into it.
    unsigned char addr[sizeof(struct in6_addr)];
    if (ip == nullptr) return AF_UNSPEC;
    if (inet_pton(AF_INET, ip, addr) == 1) return AF_INET;
    if (inet_pton(AF_INET6, ip, addr) == 1) return AF_INET6;
    return AF_UNSPEC;
}

bool TCPIP_Connect(int fd, const char* ip, int port, int* pError) {
    struct sockaddr_in addr = AnyAddress(port);
    struct sockaddr_in6 addr6;
    memset(&addr6, 0, sizeof(addr6));
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = htons(static_cast<uint16_t>(port));
    struct sockaddr* pAddr = reinterpret_cast<struct sockaddr*>(&addr);
    socklen_t length = sizeof(addr);
    // IPv4 text is tried first; only when that fails is the text parsed as IPv6 and the longer
    // address used.
    if (inet_pton(AF_INET, ip, &addr.sin_addr) != 1) {
        if (inet_pton(AF_INET6, ip, &addr6.sin6_addr) != 1) {
            SetError(pError, EINVAL);
            return false;
        }
        pAddr = reinterpret_cast<struct sockaddr*>(&addr6);
        length = sizeof(addr6);
    }
    // An interrupted connect goes on in the background, exactly like one
    // that reports EINPROGRESS; calling connect again would say EALREADY.
    if (connect(fd, pAddr, length) == 0) {
        SetError(pError, 0);
        return true;
    }
    int error = errno;
    SetError(pError, error);
    // Any other error is a failure, with its number already stored in *pError.
    return error == EINPROGRESS || error == EINTR;
}

bool TCPIP_SetNonBlocking(int fd) { return SetFlag(fd, O_NONBLOCK, true); }

bool TCPIP_SetBlocking(int fd) { return SetFlag(fd, O_NONBLOCK, false); }

void TCPIP_SetNoDelay(int fd) {
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
}

void TCPIP_SetCork(int fd, bool on) {
    int value = on ? 1 : 0;
    setsockopt(fd, IPPROTO_TCP, TCP_CORK, &value, sizeof(value));
}

void TCPIP_SetUnsentLimit(int fd, int bytes) {
    setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &bytes, sizeof(bytes));
}

// Reading SO_ERROR also clears the pending error, so a second call returns 0. A negative fd skips
// the call: result -1, error 0.
int TCPIP_SocketError(int fd, int* pResult) {
    int error = 0;
    socklen_t len = sizeof(error);
    int result = fd >= 0 ? getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) : -1;
    if (pResult) *pResult = result;
    return error;
}

ssize_t TCPIP_SendSlices(int fd, const TCPIPSlice_t* slices, int count, int* pError) {
    struct iovec iov[TCPIP_GATHER_BLOCKS];
    // The count is checked before the fixed-size stack array is filled.
    if (count < 1 || count > TCPIP_GATHER_BLOCKS) {
        SetError(pError, EINVAL);
        return -1;
    }
    for (int i = 0; i < count; i++) {
        iov[i].iov_base = const_cast<void*>(slices[i].data);
        iov[i].iov_len = slices[i].length;
    }
    struct msghdr message;
    memset(&message, 0, sizeof(message));
    message.msg_iov = iov;
    message.msg_iovlen = static_cast<size_t>(count);
    ssize_t n;
    do {
        // MSG_NOSIGNAL turns a write to a closed peer into EPIPE instead of SIGPIPE. A
        // non-blocking socket may take only part of the slices; n then tells how far the caller
        // must advance.
        n = sendmsg(fd, &message, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    SetError(pError, n < 0 ? errno : 0);
    return n;
}

ssize_t TCPIP_Send(int fd, const void* data, size_t length, int* pError) {
    TCPIPSlice_t slice = {data, length};
    return TCPIP_SendSlices(fd, &slice, 1, pError);
}

ssize_t TCPIP_SendFile(int fd, int fileFd, int64_t* pOffset, size_t length, int* pError) {
    sigset_t pipe;
    sigset_t old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE that was already pending is not this call's, so it is left in place and delivered
    // once the old mask returns.
    bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    off_t offset = static_cast<off_t>(*pOffset);
    ssize_t n;
    do {
        n = sendfile(fd, fileFd, &offset, length);
    } while (n < 0 && errno == EINTR);
    int error = n < 0 ? errno : 0;
    if (error == EPIPE && !wasPending) {
        // Ours, directed at this thread: taken before the mask is restored.
        struct timespec none = {0, 0};
        // A zero time-out only takes a SIGPIPE that is already pending, so this never blocks; the
        // loop only repeats when the wait itself is interrupted.
        while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    SetError(pError, error);
    // The offset is written back only when bytes went; on 0 or -1 *pOffset is left unchanged.
    if (n > 0) *pOffset = static_cast<int64_t>(offset);
    return n;
}

ssize_t TCPIP_Recv(int fd, void* data, size_t length, int* pError, int flags) {
    ssize_t n;
    do {
        n = recv(fd, data, length, flags);
    } while (n < 0 && errno == EINTR);
    SetError(pError, n < 0 ? errno : 0);
    return n;
}

bool TCPIP_Wait(int fd, TCPIPWaitFor_t what, int timeoutMs) {
    // An absolute deadline keeps retries after EINTR from stretching the total wait; a negative
    // timeoutMs becomes a single poll with 0.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    struct pollfd p;
    p.fd = fd;
    p.events = static_cast<short>(what == TCPIP_WAIT_WRITE ? POLLOUT : POLLIN);
    for (;;) {
        long long left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left < 0) left = 0;
        p.revents = 0;
        int r = poll(&p, 1, static_cast<int>(left));
        // poll also counts an fd whose revents holds only POLLERR or POLLHUP, which gives the
        // error or hang-up case the header promises.
        if (r > 0) return true;
        if (r == 0 || errno != EINTR) return false;
    }
}

void TCPIP_Close(int fd) { close(fd); }

void TCPIP_Abort(int fd) {
    struct linger hard;
    hard.l_onoff = 1;
    hard.l_linger = 0;
    // The setsockopt result is not checked; the close happens either way.
    setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    close(fd);
}

bool TCPIP_ResolveAll(const char* host, CVector<CString>* pIps) {
    // The list is cleared first, so a failed lookup leaves it empty.
    pIps->Std().clear();
    struct addrinfo hints;
    memset(&hints, 0, sizeof(hints));
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* pList = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &pList) != 0) return false;
    for (struct addrinfo* p = pList; p != nullptr; p = p->ai_next) {
        if (p->ai_family != AF_INET && p->ai_family != AF_INET6) continue;
        char ip[NI_MAXHOST];
        // NI_NUMERICHOST gives the address as text without a reverse lookup; entries that cannot
        // be printed are skipped.
        if (getnameinfo(p->ai_addr, p->ai_addrlen, ip, sizeof(ip), nullptr, 0, NI_NUMERICHOST) != 0) continue;
        CString text(ip);
        bool seen = false;
        // A linear search keeps the first occurrence and the resolver's order.
        for (int i = 0; i < pIps->Count() && !seen; i++) seen = (*pIps)[i] == text;
        if (!seen) pIps->AddToTail(text);
    }
    freeaddrinfo(pList);
    return pIps->Count() > 0;
}

bool TCPIP_Resolve(const char* host, char* pIp, size_t size) {
    CVector<CString> ips;
    if (!TCPIP_ResolveAll(host, &ips) || ips[0].Length() + 1 > static_cast<int>(size)) return false;
    strcpy(pIp, ips[0].Ptr());
    return true;
}
