// Test support: raw loopback sockets for tests, fuzz targets and benchmarks.
// Connecting (from a chosen loopback source address too), listening on a
// port the system chose, and whole reads and writes with a bound on the time.
// Header-only, so programs that do not link the test support can use it.
// Every call is blocking and thread-neutral; descriptors are the caller's.
#ifndef NB_TESTS_SUPPORT_SOCKETS_H
#define NB_TESTS_SUPPORT_SOCKETS_H

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

// An IPv4 address of this machine (all of 127/8 is loopback) and port.
inline sockaddr_in LoopbackAddress(int port, const char* ip = "127.0.0.1") {
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, ip, &addr.sin_addr);
    return addr;
}

// A blocking client socket connected to 127.0.0.1:port from the loopback
// address source (the system's choice when null), or -1.
inline int ConnectFrom(const char* source, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from = LoopbackAddress(0, source ? source : "127.0.0.1");
    sockaddr_in to = LoopbackAddress(port);
    if ((source && bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}
inline int ConnectClient(int port) { return ConnectFrom(nullptr, port); }

// A blocking client socket connected to ip (an IPv4 or IPv6 literal) and
// port, or -1.
inline int ConnectAddress(const char* ip, int port) {
    sockaddr_in6 addr6 = {};
    addr6.sin6_family = AF_INET6;
    addr6.sin6_port = htons(static_cast<uint16_t>(port));
    sockaddr_in addr4 = LoopbackAddress(port, "0.0.0.0");
    bool v6 = inet_pton(AF_INET6, ip, &addr6.sin6_addr) == 1;
    if (!v6 && inet_pton(AF_INET, ip, &addr4.sin_addr) != 1) return -1;
    int fd = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int rc = v6 ? connect(fd, reinterpret_cast<sockaddr*>(&addr6), sizeof addr6)
                : connect(fd, reinterpret_cast<sockaddr*>(&addr4), sizeof addr4);
    if (rc != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// True when this machine has IPv6 on its loopback interface (::1).
inline bool HasIPv6Loopback() {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_in6 addr = {};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    bool ok = bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

// The local port of a socket.
inline int LocalPort(int fd) {
    sockaddr_in addr = {};
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    return ntohs(addr.sin_port);
}

// A socket listening on ip at a port the system chose, held so nobody else
// can take that port; -1 on failure. *pPort is the port.
inline int ListenAt(const char* ip, int* pPort, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = LoopbackAddress(0, ip);
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, backlog) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    *pPort = LocalPort(fd);
    return fd;
}
// On 127.0.0.1.
inline int ListenLoopback(int* pPort, int backlog = 16) { return ListenAt("127.0.0.1", pPort, backlog); }
// On all addresses: no server of this machine can bind the port meanwhile.
inline int ListenOnFreePort(int* pPort) { return ListenAt("0.0.0.0", pPort, 1); }

// True when fd has something to read (or its end) within timeoutMs.
inline bool WaitReadable(int fd, int timeoutMs) {
    pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, timeoutMs) > 0;
}

// The milliseconds left until deadline, at least 0.
inline int MsLeft(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

// Reads exactly n bytes within timeoutMs; false on time-out, end or error.
inline bool ReadExactly(int fd, void* buf, size_t n, int timeoutMs) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (size_t got = 0; got < n;) {
        if (!WaitReadable(fd, MsLeft(deadline))) return false;
        ssize_t r = recv(fd, static_cast<char*>(buf) + got, n - got, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

// Writes all of data, blocking; false once the connection is gone.
inline bool WriteAll(int fd, const void* data, size_t n) {
    for (size_t done = 0; done < n;) {
        ssize_t w = send(fd, static_cast<const char*>(data) + done, n - done, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<size_t>(w);
    }
    return true;
}
inline bool WriteAll(int fd, const std::string& data) { return WriteAll(fd, data.data(), data.size()); }

#endif
