// bench_tls_hostile: what connections cost a TLS listener in memory. A child
// process opens, against one running manager, 2000 connections of each kind
// in turn and holds them while this process measures its own resident
// memory (and the heap in use) beside the same figure before them:
//   half-open  each sent a whole ClientHello and got the server's answer,
//              then stopped (the server holds its handshake state);
//   idle TLS   each finished its handshake and then sent nothing;
//   idle plain each connected to the plain listener, the reference.
// Bytes per connection for each, the TLS kinds' excess over a plain one, and
// each against what the queue gauge counts for it (TLS_SESSION_BYTES for an
// idle session, TLS_HANDSHAKE_BYTES for a handshake under way) as a ratio:
// at most 1.0 means the relay's memory budget does not undercount them. The attacker is a separate process so its own TLS
// state is not counted.
//
//   cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release
//   ninja -j2 -C build/release bench_tls_hostile && ./build/release/bench/bench_tls_hostile
#include <malloc.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/src/log.h"
#include "common/src/network/tcpipconnectionmanager.h"
#include "common/src/osutils.h"
#include "tests/support/sockets.h"
#include "tests/support/tlspeer.h"

namespace {

const int kConnections = 2000;
// In this order, the least memory first: the heap's high-water mark of one
// kind does not hide the next one's resident memory.
enum Kind { IDLE_PLAIN = 0, IDLE_TLS = 1, HALF_OPEN = 2, KINDS = 3 };
const char* const kNames[KINDS] = {"idle plain", "idle TLS", "half-open handshake"};

[[noreturn]] void Die(const char* what) {
    fprintf(stderr, "bench_tls_hostile: %s\n", what);
    exit(1);
}

// The child: for each kind, when told (a byte on in), opens the connections,
// says so (a byte on out), holds them until told to (a byte on in), closes
// them.
[[noreturn]] void Attacker(int tlsPort, int plainPort, int in, int out) {
    std::string hello = RealClientHello();
    char byte = 0;
    for (int kind = 0; kind < KINDS; kind++) {
        if (read(in, &byte, 1) != 1) _exit(5);
        std::vector<int> fds;
        std::vector<std::unique_ptr<CTlsPeer>> peers;
        for (int i = 0; i < kConnections; i++) {
            int fd = ConnectClient(kind == IDLE_PLAIN ? plainPort : tlsPort);
            if (fd < 0) _exit(2);
            fds.push_back(fd);
            if (kind == HALF_OPEN) WriteAll(fd, hello);
            if (kind == IDLE_TLS) {
                peers.emplace_back(new CTlsPeer);
                if (!peers.back()->Handshake(fd, 20000)) _exit(3);
            }
        }
        // The server has answered every hello: its state is built.
        if (kind == HALF_OPEN) {
            for (int fd : fds) {
                if (!WaitReadable(fd, 20000)) _exit(4);
            }
        }
        if (write(out, &byte, 1) != 1 || read(in, &byte, 1) != 1) _exit(5);
        for (int fd : fds) close(fd);
    }
    _exit(0);
}

struct Memory {
    int64_t resident;
    int64_t heap;
};

Memory Measure() {
    usleep(300000);  // let the socket thread settle
    malloc_trim(0);  // what the last kind freed goes back to the system
    struct mallinfo2 info = mallinfo2();
    return Memory{OS_GetResidentBytes(), static_cast<int64_t>(info.uordblks)};
}

}  // namespace

int main() {
    OS_Init(nullptr);
    Log_SetLevel(-1);
    if (OS_RaiseOpenFilesLimit(20000) < 2 * kConnections + 100) Die("not enough descriptors (ulimit -n)");
    char dir[] = "/tmp/nb-bench-tls-XXXXXX";
    if (!mkdtemp(dir)) Die("no scratch directory");
    std::string certFile = std::string(dir) + "/cert.pem", keyFile = std::string(dir) + "/key.pem";
    if (!WriteSelfSigned(certFile, keyFile)) Die("cannot make a certificate");
    CTLSContext tls;
    CString error;
    bool loaded = tls.LoadServer(certFile.c_str(), keyFile.c_str(), &error);
    unlink(certFile.c_str());
    unlink(keyFile.c_str());
    rmdir(dir);
    if (!loaded) Die(error.Ptr());

    CTCPIPConnectionManager server(kConnections + 64);
    server.Init();
    server.SetTLSHandshakeTimeout(120000);
    int tlsPort = server.HostTLS(0, &tls, "127.0.0.1");
    int plainPort = server.Host(0, "127.0.0.1");
    if (tlsPort == 0 || plainPort == 0) Die("cannot listen");
    std::atomic<bool> stop{false};
    std::thread pump([&] {
        while (!stop) server.DispatchWait(10);
    });

    // Warm-up: one full handshake, so that the library's lazy tables are built.
    {
        int fd = ConnectClient(tlsPort);
        CTlsPeer peer;
        if (fd < 0 || !peer.Handshake(fd, 5000)) Die("warm-up handshake failed");
        close(fd);
    }
    while (server.GetConnectionCount() != 0) usleep(10000);

    int toChild[2], fromChild[2];
    if (pipe(toChild) != 0 || pipe(fromChild) != 0) Die("pipe");
    pid_t child = fork();
    if (child < 0) Die("fork");
    if (child == 0) Attacker(tlsPort, plainPort, toChild[0], fromChild[1]);

    Memory figures[KINDS];
    int64_t before[KINDS][2];
    char byte = 0;
    for (int kind = 0; kind < KINDS; kind++) {
        Memory base = Measure();
        before[kind][0] = base.resident;
        before[kind][1] = base.heap;
        if (write(toChild[1], &byte, 1) != 1 || read(fromChild[0], &byte, 1) != 1) Die("the attacker failed");
        while (server.GetConnectionCount() < kConnections) usleep(10000);
        figures[kind] = Measure();
        if (write(toChild[1], &byte, 1) != 1) Die("the attacker is gone");
        while (server.GetConnectionCount() != 0) usleep(10000);
    }
    int status = 0;
    waitpid(child, &status, 0);
    stop = true;
    pump.join();
    server.Shutdown();

    printf("%d connections of each kind; bytes per connection (resident memory / heap in use)\n", kConnections);
    double perHeap[KINDS];
    for (int kind = 0; kind < KINDS; kind++) {
        double perResident = static_cast<double>(figures[kind].resident - before[kind][0]) / kConnections;
        perHeap[kind] = static_cast<double>(figures[kind].heap - before[kind][1]) / kConnections;
        printf("%-22s %10.0f resident %10.0f heap\n", kNames[kind], perResident, perHeap[kind]);
    }
    for (int kind = IDLE_TLS; kind <= HALF_OPEN; kind++) {
        double excess = perHeap[kind] - perHeap[IDLE_PLAIN];
        bool handshake = kind == HALF_OPEN;
        int counted = handshake ? TLS_HANDSHAKE_BYTES : TLS_SESSION_BYTES;
        printf("%-22s %10.0f heap beyond a plain one: %.2f of %s (%d)\n", kNames[kind], excess, excess / counted,
               handshake ? "TLS_HANDSHAKE_BYTES" : "TLS_SESSION_BYTES", counted);
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : 1;
}
