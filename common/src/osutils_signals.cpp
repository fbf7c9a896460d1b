// The daemon's handlers of fatal signals and of finished children, installed
// by OS_InstallCrashHandlers, and of the reload signal (SIGHUP), installed by
// OS_CatchReloadSignal. The interrupt wait and its handlers live in
// osutils.cpp.
#include <errno.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>

#include "common/src/cbase.h"
#include "common/src/osutils.h"

// Fatal signals: log, trace, status 1 without the orderly shut-down. The
// process is ending anyway, so this handler may allocate (scripts/tsan.supp
// names it for that); it leaves through _exit, since running the static
// destructors from inside a signal handler, under the feet of threads still
// running, could hang or crash the exit.
static void signal_handler(int signo) {
    Log_PrintAll("Caught signal %d\n", signo);
    OS_PrintTrace();
    _exit(1);
}

// Reaps one finished child. Signal handlers may not allocate, so the line
// is logged by the thread in OS_WaitForTerm, whose hook takes the posted
// pid (other threads block SIGCHLD, so this handler runs there too); when
// the posted values are full, it is written straight to standard output.
static void childer_handler(int) {
    int saved = errno;
    int pid = static_cast<int>(wait(nullptr));
    if (!OS_PostToTermWaiter(pid)) OS_SignalSafeWrite(STDOUT_FILENO, "Child pid %d exited.\n", pid);
    errno = saved;
}

void OS_InstallCrashHandlers(bool reapChildren) {
    if (reapChildren) signal(SIGCHLD, childer_handler);
    signal(SIGBUS, signal_handler);
    signal(SIGILL, signal_handler);
    signal(SIGSEGV, signal_handler);
}

// Set by SIGHUP, taken by the waiting thread's hook. Lock-free, so the
// handler may touch it.
static std::atomic<int> s_ReloadRequested{0};

static void reload_handler(int) {
    int saved = errno;
    s_ReloadRequested.store(1);
    OS_WakeTermWaiter();
    errno = saved;
}

void OS_CatchReloadSignal() {
    struct sigaction action = {};
    action.sa_handler = reload_handler;
    action.sa_flags = SA_RESTART;
    sigemptyset(&action.sa_mask);
    OS_ASSERT(sigaction(SIGHUP, &action, nullptr) == 0);
}

bool OS_TakeReloadRequest() { return s_ReloadRequested.exchange(0) != 0; }
