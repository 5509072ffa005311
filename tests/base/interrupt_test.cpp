// The interrupt guard's verdict right after a signal reached the process:
// the terminal's Ctrl-C kills a child at the same moment it reaches us, and
// the step that ran the child can end before the watcher thread has taken
// the signal.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "base/interrupt.hpp"

namespace qor::base {
namespace {

TEST(InterruptGuardVerdict, ASignalStillPendingIsWaitedForAndNothingElseIs) {
  InterruptGuard::Reset();
  {
    InterruptGuard guard;
    EXPECT_EQ(InterruptGuard::Settled(), 0) << "no signal: no wait, no verdict";
    // Sent and at once asked for, as a failed step asks: whether or not the
    // watcher has run yet, the answer is the signal.
    for (int sig : {SIGINT, SIGTERM}) {
      InterruptGuard::Reset();
      ASSERT_EQ(::kill(::getpid(), sig), 0);
      EXPECT_EQ(InterruptGuard::Settled(), sig);
    }
    // Let the watcher end its stopping of children before the guard goes.
    ::usleep(100 * 1000);
  }
  InterruptGuard::Reset();
}

}  // namespace
}  // namespace qor::base
