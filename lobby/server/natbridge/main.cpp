// The daemon's entry point: the crash handlers, then the daemon (the relay
// and its status server) serving in the current directory until SIGINT or
// SIGTERM. Takes no arguments. Exit status 0 after an orderly stop, 1 when
// start-up fails.
#include <malloc.h>

#include "common/src/osutils.h"
#include "lobby/server/relaydaemon.h"

int main(int, char**) {
    OS_InstallCrashHandlers(true);
    // Relaying frees and allocates blocks of up to a socket's worth of bytes
    // on every pass. With the allocator's defaults each pass gave the pages
    // back to the kernel and faulted them in again: a tenth of a busy relay
    // thread's CPU went to page faults. Up to 16 MiB kept free per thread's
    // arena, and blocks below 4 MiB taken from the arenas, cost no fault.
    mallopt(M_TRIM_THRESHOLD, 16 << 20);
    mallopt(M_MMAP_THRESHOLD, 4 << 20);
    CRelayDaemon daemon;
    if (!daemon.Start()) return 1;
    daemon.Wait();
    daemon.Stop();
    return 0;
}
