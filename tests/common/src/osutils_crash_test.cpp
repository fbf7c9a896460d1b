// The crash handlers: a fatal signal is logged and ends the process with
// status 1; SIGCHLD is taken only when asked. Each case in a child process,
// so this one keeps its own handlers.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <string>

#include "common/src/osutils.h"

namespace {

bool Handled(int signo) {
    struct sigaction current = {};
    sigaction(signo, nullptr, &current);
    return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

}  // namespace

TEST(OsCrashHandlersDeathTest, FatalSignalsAreLoggedAndEndWithStatusOne) {
    for (int signo : {SIGSEGV, SIGBUS, SIGILL}) {
        EXPECT_EXIT(
            {
                OS_InstallCrashHandlers(false);
                raise(signo);
                _exit(0);
            },
            testing::ExitedWithCode(1), "Caught signal " + std::to_string(signo));
    }
}

TEST(OsCrashHandlersDeathTest, ChildrenAreReapedOnlyWhenAsked) {
    signal(SIGCHLD, SIG_DFL);
    EXPECT_EXIT(
        {
            OS_InstallCrashHandlers(false);
            if (Handled(SIGCHLD)) _exit(2);
            OS_InstallCrashHandlers(true);
            _exit(Handled(SIGCHLD) ? 0 : 3);
        },
        testing::ExitedWithCode(0), "");
}
