// A shut-down that wedges (a pipeline that never stops, a read that never returns) still ends
// the process once its time is up.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>

#include "shell/desktop.h"

namespace zorq::shell {
namespace {

TEST(ShutdownBound, AWedgedShutDownEndsWithItsExitCode) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        bound_shutdown(128 + 15, std::chrono::milliseconds(50));
        for (;;) ::pause();  // the wedge: nothing here ever returns
      },
      ::testing::ExitedWithCode(128 + 15), "the shut-down did not finish in time");
}

}  // namespace
}  // namespace zorq::shell
