// The interrupt guard's own side: a fault of the program itself is no
// interruption, and still ends it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <cstdlib>

#include "Interrupts.h"

namespace {

bool endedByTheFault(int status) {
    // A sanitizer's handler reports the fault and exits with a status instead.
    return WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) != 0);
}

// Under the guard, a fault of the program's own still ends it, through the
// disposition it had before; only other processes' signals are interruptions.
TEST(InterruptGuardDeathTest, OwnFaultStillEndsTheProgram) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            const qvsignelf::InterruptGuard guard;
            volatile int* nowhere = nullptr;
            *nowhere = 1;
        },
        endedByTheFault, "");
    EXPECT_EXIT(
        {
            const qvsignelf::InterruptGuard guard;
            abort();
        },
        testing::KilledBySignal(SIGABRT), "");
}

}  // namespace
