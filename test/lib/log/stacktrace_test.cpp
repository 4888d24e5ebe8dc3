#include "lib/log/stacktrace.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <latch>
#include <memory>
#include <nlohmann/json.hpp>
#include <semaphore>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/logger.h"
#include "test/support/fresh_process.h"

#if defined(__SANITIZE_THREAD__)
#define QUARVEL_LOG_TEST_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUARVEL_LOG_TEST_TSAN 1
#endif
#endif

namespace quarvel::log {
namespace {

using ::testing::ContainsRegex;

Logger LoggerInto(std::shared_ptr<MemorySink> sink) {
  Config config = ProductionConfig();
  config.sink = std::move(sink);
  return New(std::move(config));
}

std::string StackOf(const std::string& entry) { return nlohmann::json::parse(entry).at("stacktrace"); }

// Logs from `depth` nested calls, so that each depth has a stack text of its own.
[[gnu::noinline]] int LogErrorAtDepth(const Logger& logger, int id, int depth) {
  if (depth > 0) return LogErrorAtDepth(logger, id, depth - 1) + 1;
  logger.Error("from a thread", Int("id", id));
  return 0;
}

void LogOnceStarted(std::reference_wrapper<const Logger> logger, std::latch* start, int id) {
  start->arrive_and_wait();
  LogErrorAtDepth(logger, id, id);
}

size_t Occurrences(const std::string& text, const std::string& word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST(StackTraceTest, ThreadsLoggingAtOnceEachGetTheirWholeStack) {
  auto sink = std::make_shared<MemorySink>();
  const Logger logger = LoggerInto(sink);
  constexpr int kThreads = 8;
  // Each thread's stack as it reads when that thread logs alone.
  std::vector<std::string> alone;
  for (int id = 0; id < kThreads; ++id) {
    std::latch start(1);
    std::thread(LogOnceStarted, std::cref(logger), &start, id).join();
    alone.push_back(StackOf(sink->Entries().back()));
    EXPECT_EQ(Occurrences(alone.back(), "LogErrorAtDepth"), size_t(id) + 1) << alone.back();
  }
  EXPECT_THAT(alone[0],
              ContainsRegex("^[^\n]*LogErrorAtDepth[^\n]*\n\t[^\n]*/log/stacktrace_test\\.cpp:[0-9]+\n"
                            "[^\n]*LogOnceStarted[^\n]*\n\t[^\n]*/log/stacktrace_test\\.cpp:[0-9]+\n"));
  sink->Clear();

  std::latch start(kThreads);
  std::vector<std::thread> threads;
  for (int id = 0; id < kThreads; ++id) threads.emplace_back(LogOnceStarted, std::cref(logger), &start, id);
  for (std::thread& t : threads) t.join();
  const std::vector<std::string> entries = sink->Entries();
  ASSERT_EQ(entries.size(), size_t{kThreads});
  for (const std::string& entry : entries) {
    const int id = nlohmann::json::parse(entry).at("id");
    EXPECT_EQ(StackOf(entry), alone.at(id)) << "thread " << id;
  }
}

TEST(StackTraceTest, ForkedChildLogsItsStack) {
#ifdef QUARVEL_LOG_TEST_TSAN
  GTEST_SKIP() << "ThreadSanitizer ends the child of a threaded process when the child starts a thread";
#endif
  auto sink = std::make_shared<MemorySink>();
  LoggerInto(sink).Error("before the fork");  // the parent's symbolizer now runs
  ASSERT_EQ(sink->Entries().size(), 1u);
  const std::string style = GTEST_FLAG_GET(death_test_style);
  GTEST_FLAG_SET(death_test_style, "fast");  // the child is a fork of this process, threads left behind
  EXPECT_EXIT(
      {
        alarm(20);  // a child that waits for the parent's symbolizer dies of SIGALRM
        New(ProductionConfig()).Error("in the child");
        std::exit(0);
      },
      ::testing::ExitedWithCode(0),
      R"("msg":"in the child","stacktrace":"[^"]*ForkedChildLogsItsStack_Test::TestBody)");
  GTEST_FLAG_SET(death_test_style, style);
}

long ResidentKiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// Waits a bounded time; a test that would hang reports and ends its (fresh) process instead.
void AcquireOrExit(std::counting_semaphore<>& sem) {
  if (sem.try_acquire_for(std::chrono::seconds(30))) return;
  ADD_FAILURE() << "a logging thread did not finish in 30 s";
  test_support::ReportFailures();
  std::_Exit(1);
}

// The symbolizer's state holds the executable's debug information (tens of MiB, which the library never
// frees): a helper process holds it instead of the process that logs, however many of its threads log.
TEST(StackTraceTest, StacksLeaveTheSymbolizerStateOutOfTheProcess) {
  test_support::InFreshProcess([] {
    auto sink = std::make_shared<MemorySink>();
    const Logger logger = LoggerInto(sink);
    constexpr int kOthers = 8;
    std::counting_semaphore<> ready(0), first_go(0), others_go(0), done(0);
    auto run = [&](std::counting_semaphore<>& go) {
      ready.release();
      go.acquire();
      LogErrorAtDepth(logger, 0, 0);
      done.release();
    };
    // Every thread exists, its stack touched, before the first figure.
    std::vector<std::thread> threads;
    threads.emplace_back(run, std::ref(first_go));
    for (int i = 0; i < kOthers; ++i) threads.emplace_back(run, std::ref(others_go));
    for (int i = 0; i <= kOthers; ++i) AcquireOrExit(ready);

    const long before = ResidentKiB();
    first_go.release();
    AcquireOrExit(done);
    const long after_one = ResidentKiB();
    others_go.release(kOthers);
    for (int i = 0; i < kOthers; ++i) AcquireOrExit(done);
    const long after_all = ResidentKiB();
    for (std::thread& t : threads) t.join();

    const long one = after_one - before, others = after_all - after_one;
    std::printf("resident KiB: %ld before, +%ld for one thread's stack, +%ld for %d more threads\n", before,
                one, others, kOthers);
    ASSERT_EQ(sink->Entries().size(), size_t{kOthers + 1});
    EXPECT_THAT(StackOf(sink->Entries().front()),
                ContainsRegex("^[^\n]*LogErrorAtDepth[^\n]*\n\t[^\n]*/log/stacktrace_test\\.cpp:[0-9]+\n"));
    // Loaded here, the state of this test binary cost about 27 MiB.
    EXPECT_LT(one + others, 8 * 1024) << "the stacks cost the process " << one + others << " KiB";
  });
}

// Processes whose parent is this one.
int ChildProcesses() {
  const std::string self = std::to_string(getpid());
  int children = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;  // gone meanwhile
    // "pid (comm) state ppid ...": the command may hold blanks and parentheses.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) ++children;
  }
  return children;
}

// The helper ends once stacks stop coming, and a stack logged afterwards gets a new one.
TEST(StackTraceTest, HelperEndsWhenIdleAndStacksAfterItKeepTheirText) {
  test_support::InFreshProcess([] {
    // Long enough that the helper is still there when counted after a slow (sanitized, loaded) first
    // entry, short enough to wait for.
    internal::SetSymbolizerHelperIdle(std::chrono::seconds(2));
    auto sink = std::make_shared<MemorySink>();
    const Logger logger = LoggerInto(sink);
    // The same call twice, so that both stacks read the same: once with the first helper, then after it
    // ended.
    for (int round = 0; round < 2; ++round) {
      if (round == 1) {
        EXPECT_EQ(ChildProcesses(), 1);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (ChildProcesses() > 0 && std::chrono::steady_clock::now() < deadline) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_EQ(ChildProcesses(), 0) << "the helper did not end within 10 s";
      }
      LogErrorAtDepth(logger, 0, 2);
    }
    const std::vector<std::string> entries = sink->Entries();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(Occurrences(StackOf(entries[0]), "LogErrorAtDepth"), 3u) << entries[0];
    EXPECT_EQ(StackOf(entries[1]), StackOf(entries[0]));
  });
}

}  // namespace
}  // namespace quarvel::log
