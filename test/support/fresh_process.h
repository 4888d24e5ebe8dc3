// For tests of what a process does once: a registry filled at start-up, an object built on first use. Run
// in the test binary's own process, such a test sees that state as its first run left it, so it holds only
// once per process (not under --gtest_repeat, nor after another test that touched the state). In a new
// process, started afresh from the test binary, it sees the state as a new process has it, every time.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace quarvel::test_support {

// The new process does not print its failures itself: they go to its error output, which the test shows.
inline void ReportFailures() {
  const ::testing::TestResult& result = *::testing::UnitTest::GetInstance()->current_test_info()->result();
  for (int i = 0; i < result.total_part_count(); ++i) {
    const ::testing::TestPartResult& part = result.GetTestPartResult(i);
    if (!part.failed()) continue;
    std::fprintf(stderr, "%s:%d: Failure\n%s\n", part.file_name() ? part.file_name() : "?",
                 part.line_number(), part.message());
  }
  std::fflush(nullptr);
}

// Runs `checks` (a function with gtest assertions) in a new process of this test binary, which runs only the
// current test up to this call; the current test fails, with the new process's output, when a check failed
// there or the process did not finish. Call it once per test, outside other death tests.
template <class Checks>
void InFreshProcess(Checks checks) {
  // The "threadsafe" style starts the child by executing the binary again, where the default one forks
  // this process, state and all.
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        checks();
        ReportFailures();
        std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "")
      << "a check failed in the new process (above, as its output)";
  GTEST_FLAG_SET(death_test_style, style);
}

}  // namespace quarvel::test_support
