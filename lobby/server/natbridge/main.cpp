// The daemon's entry point: the crash handlers, then the daemon (the relay
// and its status server) serving in the current directory until SIGINT or
// SIGTERM. Takes no arguments. Exit status 0 after an orderly stop, 1 when
// start-up fails.
#include "common/src/osutils.h"
#include "lobby/server/relaydaemon.h"

int main(int, char**) {
    OS_InstallCrashHandlers(true);
    CRelayDaemon daemon;
    if (!daemon.Start()) return 1;
    daemon.Wait();
    daemon.Stop();
    return 0;
}
