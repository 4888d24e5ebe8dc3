/*
 * Captures what loggers from GetLogger write to standard error and checks it line by line. Each
 * test first fixes DEBUG_ENV through a scope object, then creates and uses its loggers inside the
 * captured function, so the output lands in the capture. One test runs a table of variable values
 * and compares line format and line count, the other checks that two loggers do not share a
 * sampling budget.
 */
#include "pkg/utils/loggerfactory/loggerfactory.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace quarvel::utils::loggerfactory {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;

// The lines written to standard error while `fn` runs.
template <typename Fn>
std::vector<std::string> StderrLines(Fn fn) {
  // Text buffered before the redirection must go to the old descriptor, or it would be counted
  // among the lines of `fn`.
  std::fflush(stderr);
  char path[] = "/tmp/quarvel_loggerfactory_XXXXXX";
  const int file = mkstemp(path);
  // dup2 below closes the original standard error, so a duplicate is kept to restore it from.
  const int saved = dup(STDERR_FILENO);
  dup2(file, STDERR_FILENO);
  fn();
  // Flushed while descriptor 2 still points at the file; later, buffered text would reach the real
  // standard error and be missing here.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  // Descriptor 2 was a duplicate of `file` and shared its offset, which the writes left at the
  // end. Without the seek, the read would find nothing.
  lseek(file, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(file, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
  close(file);
  unlink(path);
  std::vector<std::string> lines;
  std::istringstream in(text);
  // A final newline adds no empty element, so the size of the result is the number of lines
  // written.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sets the process-wide DEBUG_ENV for one scope and puts the earlier state back. nullopt means
// unset, which is kept apart from set but empty.
class DebugEnv {
 public:
  explicit DebugEnv(std::optional<std::string> value) {
    // Copied into a string at once, because the setenv or unsetenv below may invalidate the
    // pointer from getenv.
    if (const char* old = std::getenv("DEBUG_ENV")) old_ = old;
    if (value) {
      setenv("DEBUG_ENV", value->c_str(), 1);
    } else {
      unsetenv("DEBUG_ENV");
    }
  }
  ~DebugEnv() {
    if (old_) {
      setenv("DEBUG_ENV", old_->c_str(), 1);
    } else {
      unsetenv("DEBUG_ENV");
    }
  }

 private:
  std::optional<std::string> old_;
};

TEST(GetLoggerTest, DebugEnvPicksTheModeWhenCalled) {
  const std::string ts =
      R"re([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}(Z|[+-][0-9]{4}))re";
  const std::string caller = R"re(loggerfactory/loggerfactory_test\.cpp:[0-9]+)re";
  const std::string production_info = R"re(\{"level":"info","ts":")re" + ts + R"re(","caller":")re" + caller +
                                      R"re(","msg":"same","took":1\.5\})re";
  // The same 1500 ms duration is the bare number 1.5 in production JSON and the string "1.5s"
  // here.
  const std::string development_info = ts + "\tINFO\t" + caller + "\tsame\t" + R"re(\{"took": "1\.5s"\})re";
  struct Case {
    std::optional<std::string> debug_env;
    bool development;
  } const cases[] = {{"yes", false}, {"T", true},      {std::nullopt, false},
                     {"1", true},    {"false", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.debug_env.value_or("<unset>"));
    DebugEnv env(c.debug_env);
    const std::vector<std::string> lines = StderrLines([] {
      log::Logger logger = GetLogger();
      logger.Debug("details");
      // 101 entries of one level and message: sampling writes 100 of them.
      for (int i = 0; i < 101; ++i)
        logger.Info("same", log::Duration("took", std::chrono::milliseconds(1500)));
      logger.Sync();
    });
    if (c.development) {
      // 1 debug line and all 101 info lines: development mode does not sample.
      ASSERT_EQ(lines.size(), 102u);
      EXPECT_THAT(lines[0], HasSubstr("\tDEBUG\tloggerfactory/loggerfactory_test.cpp:"));
      EXPECT_THAT(lines[1], MatchesRegex(development_info));
    } else {
      // The debug line is dropped and the 101 info lines are sampled down to 100, so lines[0] is
      // already an info line.
      ASSERT_EQ(lines.size(), 100u);
      EXPECT_THAT(lines[0], MatchesRegex(production_info));
    }
  }
}

TEST(GetLoggerTest, EachLoggerHasItsOwnSamplingCounters) {
  DebugEnv env(std::nullopt);
  const std::vector<std::string> lines = StderrLines([] {
    log::Logger first = GetLogger();
    log::Logger second = GetLogger();
    // Each logger stays at the 100 entries that sampling lets through. A counter shared by both
    // would pass that limit at the 101st entry and leave fewer than 200 lines.
    for (int i = 0; i < 100; ++i) {
      first.Info("shared text");
      second.Info("shared text");
    }
  });
  EXPECT_EQ(lines.size(), 200u);
}

}  // namespace
}  // namespace quarvel::utils::loggerfactory
