/*
 * Checks what a Logger writes in its JSON (production) and console (development) forms, and when
 * it writes nothing. Most tests build loggers through a fixture that puts a FakeClock and a
 * MemorySink into the config, so time stamps and sampling windows are exact and entries can be
 * compared as text. The file descriptor sink is tested on real descriptors, with several threads
 * writing at once and with a write that fails. Fatal entries end the process, so they run in death
 * tests that match the exit code and standard error.
 */
#include "lib/log/logger.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/error.h"

namespace quarvel::log {
namespace {

using std::chrono::milliseconds;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Everything written to standard error while `fn` runs.
template <typename Fn>
std::string CaptureStderr(Fn fn) {
  // Text already buffered belongs to the real standard error and must leave before the switch.
  std::fflush(stderr);
  char path[] = "/tmp/quarvel_log_stderr_XXXXXX";
  const int file = mkstemp(path);
  const int saved = dup(STDERR_FILENO);
  // Redirecting the descriptor itself catches direct writes to it as well as output through stdio.
  dup2(file, STDERR_FILENO);
  fn();
  // Flushes while the file is still in place, or buffered output of `fn` would land on the
  // restored standard error.
  std::fflush(stderr);
  dup2(saved, STDERR_FILENO);
  close(saved);
  std::string text;
  // The duplicated descriptor shares its offset with `file`, which now stands at the end of what
  // was written.
  lseek(file, 0, SEEK_SET);
  char buf[4096];
  for (ssize_t n; (n = read(file, buf, sizeof(buf))) > 0;) text.append(buf, static_cast<size_t>(n));
  close(file);
  unlink(path);
  return text;
}

// Each test gets a fresh clock and sink. Loggers made within one test share both, so their entries
// appear in one list in the order of the calls.
class LoggerTest : public ::testing::Test {
 protected:
  // Time stamps are local time; pin the zone so they read the same everywhere.
  static void SetUpTestSuite() {
    setenv("TZ", "UTC", 1);
    // The C library's time functions may not notice the changed TZ until this call.
    tzset();
  }

  // Replaces only the clock and the sink; level, encoding, sampling and stack trace settings stay
  // those of the given config. Each call builds a separate logger with sampling counts of its own.
  Logger Make(Config config) {
    config.clock = clock_;
    config.sink = sink_;
    return New(std::move(config));
  }
  std::vector<std::string> Entries() const { return sink_->Entries(); }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();  // 2023-11-14T22:13:20Z
  std::shared_ptr<MemorySink> sink_ = std::make_shared<MemorySink>();
};

TEST_F(LoggerTest, JsonEntryHasItsKeysInOrder) {
  Logger logger = Make(ProductionConfig())
                      .Named("executor")
                      .With(String("fn", "hello"))
                      .Named("poolmgr")
                      .With(Int("replicas", 3));
  clock_->Advance(milliseconds(7));
  // The expected caller line is the next one, so the log call must stay directly below.
  const int line = __LINE__ + 1;
  logger.Info("starting server", String("addr", ":8888"), Duration("wait", milliseconds(1500)));

  ASSERT_EQ(Entries().size(), 1u);
  // Names join with a dot in the order given. Fields from With come before those of the call
  // itself, even where Named was called in between. The duration of 1500 ms is written as 1.5
  // seconds.
  EXPECT_EQ(Entries()[0],
            "{\"level\":\"info\",\"ts\":\"2023-11-14T22:13:20.007Z\",\"logger\":\"executor.poolmgr\","
            "\"caller\":\"log/logger_test.cpp:" +
                std::to_string(line) +
                "\",\"msg\":\"starting server\",\"fn\":\"hello\",\"replicas\":3,\"addr\":\":8888\","
                "\"wait\":1.5}\n");
}

TEST_F(LoggerTest, UnnamedEntryHasNoLoggerKeyAndChildrenLeaveTheirParentAlone) {
  Logger root = Make(ProductionConfig());
  Logger child = root.With(String("a", "1"));
  // An empty name and an empty With add nothing to the entry, neither a "logger" key nor a field.
  child.Named("").With().Info("child");
  root.Info("root");

  ASSERT_EQ(Entries().size(), 2u);
  // ordered_json keeps the keys in the order written; plain json would sort them and hide a wrong
  // order.
  const auto child_entry = nlohmann::ordered_json::parse(Entries()[0]);
  const auto root_entry = nlohmann::ordered_json::parse(Entries()[1]);
  std::vector<std::string> child_keys, root_keys;
  for (const auto& [key, value] : child_entry.items()) child_keys.push_back(key);
  for (const auto& [key, value] : root_entry.items()) root_keys.push_back(key);
  EXPECT_EQ(child_keys, (std::vector<std::string>{"level", "ts", "caller", "msg", "a"}));
  EXPECT_EQ(root_keys, (std::vector<std::string>{"level", "ts", "caller", "msg"}));
  EXPECT_EQ(child.name(), "");
  EXPECT_EQ(root.Named("a").Named("b").Named("c").name(), "a.b.c");
}

TEST_F(LoggerTest, FieldsAreEncodedByMode) {
  const quarvel::Error boom = quarvel::New("dial tcp: connection refused");
  // Holds no error, so a field made from it is left out of the entry altogether.
  const quarvel::Error none;
  const nlohmann::json list = {1, "two"};
  const nlohmann::json deployment = nlohmann::json::parse(
      R"({"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","namespace":"ns"},"spec":{"replicas":1}})");
  const nlohmann::json cluster_scoped =
      nlohmann::json::parse(R"({"kind":"Namespace","metadata":{"name":"default","uid":"u"}})");
  struct Case {
    Field field;
    std::string production;   // what follows "msg" in a JSON entry
    std::string development;  // the console entry's field object
  };
  const Case cases[] = {
      {String("s", "q\"b\\n\n\t\x01 µ"), R"("s":"q\"b\\n\n\t\u0001 µ")", R"({"s": "q\"b\\n\n\t\u0001 µ"})"},
      {String("bad", "a\xff\xc3z"), R"("bad":"a\ufffd\ufffdz")", R"({"bad": "a\ufffd\ufffdz"})"},
      {Int("i", -42), R"("i":-42)", R"({"i": -42})"},
      {Uint("u", std::numeric_limits<uint64_t>::max()), R"("u":18446744073709551615)",
       R"({"u": 18446744073709551615})"},
      {Float("f", 0.1), R"("f":0.1)", R"({"f": 0.1})"},
      {Float("f", 1e21), R"("f":1000000000000000000000)", R"({"f": 1000000000000000000000})"},
      {Float("f", std::nan("")), R"("f":"NaN")", R"({"f": "NaN"})"},
      {Float("f", -INFINITY), R"("f":"-Inf")", R"({"f": "-Inf"})"},
      {Bool("b", true), R"("b":true)", R"({"b": true})"},
      {Duration("d", milliseconds(100)), R"("d":0.1)", R"({"d": "100ms"})"},
      {Duration("d", std::chrono::minutes(90)), R"("d":5400)", R"({"d": "1h30m0s"})"},
      {log::Error(boom), R"("error":"dial tcp: connection refused")",
       R"({"error": "dial tcp: connection refused"})"},
      {NamedError("cause", boom), R"("cause":"dial tcp: connection refused")",
       R"({"cause": "dial tcp: connection refused"})"},
      {log::Error(none), "", ""},
      {Any("list", list), R"("list":[1,"two"])", R"({"list": [1,"two"]})"},
      {Object("obj", deployment),
       R"("obj":{"apiVersion":"apps/v1","kind":"Deployment","namespace":"ns","name":"d"})",
       R"({"obj": {"apiVersion":"apps/v1","kind":"Deployment","metadata":{"name":"d","namespace":"ns"},"spec":{"replicas":1}}})"},
      {Object("obj", cluster_scoped), R"("obj":{"kind":"Namespace","name":"default"})",
       R"({"obj": {"kind":"Namespace","metadata":{"name":"default","uid":"u"}}})"},
  };
  Logger production = Make(ProductionConfig());
  Logger development = Make(DevelopmentConfig());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.production);
    sink_->Clear();
    // The message is the same for each case, so the production logger would start to drop entries
    // if the table grew beyond 100 cases.
    production.Info("m", c.field);
    development.Info("m", c.field);
    const std::vector<std::string> entries = Entries();
    ASSERT_EQ(entries.size(), 2u);
    // 9 is the length of "msg":"m" with its quotes, so the tail starts right after the message.
    const std::string json_tail = entries[0].substr(entries[0].find("\"msg\":\"m\"") + 9);
    // The separating comma is expected only when a field is written; for the empty error the
    // object closes at once.
    EXPECT_EQ(json_tail, (c.production.empty() ? "" : "," + c.production) + "}\n");
    const std::string& console = entries[1];
    // The field object follows the last tab. Tabs inside values are escaped, so they cannot be
    // mistaken for it.
    const size_t last_tab = console.rfind('\t');
    if (c.development.empty()) {
      EXPECT_TRUE(console.ends_with("\tm\n")) << console;
    } else {
      EXPECT_EQ(console.substr(last_tab + 1), c.development + "\n");
    }
    // Every production entry stays one valid JSON object.
    EXPECT_TRUE(nlohmann::json::accept(entries[0])) << entries[0];
  }
}

TEST_F(LoggerTest, ConsoleEntryIsTabSeparatedWithUpperCaseLevel) {
  // The field from With and the one from the call below end up in a single object.
  Logger logger = Make(DevelopmentConfig()).Named("router").With(String("fn", "hello"));
  const int line = __LINE__ + 1;
  logger.Debug("resolving", Duration("wait", milliseconds(1500)));
  Make(DevelopmentConfig()).Info("plain");

  const std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0], "2023-11-14T22:13:20.000Z\tDEBUG\trouter\tlog/logger_test.cpp:" +
                            std::to_string(line) + "\tresolving\t{\"fn\": \"hello\", \"wait\": \"1.5s\"}\n");
  // Without a name the column is left out, not left empty, and the caller directly follows the
  // level.
  EXPECT_THAT(entries[1], StartsWith("2023-11-14T22:13:20.000Z\tINFO\tlog/logger_test.cpp:"));
  EXPECT_THAT(entries[1], testing::EndsWith("\tplain\n"));
}

TEST_F(LoggerTest, LevelsBelowTheMinimumAreDropped) {
  Logger production = Make(ProductionConfig());
  production.Debug("hidden");
  production.Info("shown");
  production.Log(Level::kWarn, "shown too");
  // Enabled must agree with what is really written: the debug entry above was dropped and the info
  // entry was not.
  EXPECT_FALSE(production.Enabled(Level::kDebug));
  EXPECT_TRUE(production.Enabled(Level::kInfo));
  ASSERT_EQ(Entries().size(), 2u);
  EXPECT_THAT(Entries()[1], StartsWith("{\"level\":\"warn\","));

  // A default-constructed logger has no output. It can be called, but reports even the error level
  // as disabled.
  Logger nothing;
  nothing.Error("nowhere");
  EXPECT_FALSE(nothing.Enabled(Level::kError));
  EXPECT_EQ(Entries().size(), 2u);
}

TEST_F(LoggerTest, StackTracesFromTheConfiguredLevel) {
  // Production adds a trace at error but not at warn; development, further down, already adds one
  // at warn.
  Make(ProductionConfig()).Warn("no trace");
  Make(ProductionConfig()).Error("with trace");
  std::vector<std::string> entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_THAT(entries[0], Not(HasSubstr("stacktrace")));
  const auto entry = nlohmann::ordered_json::parse(entries[1]);
  // The trace is the last key, after any fields.
  EXPECT_EQ(std::prev(entry.end()).key(), "stacktrace");
  const std::string stack = entry.at("stacktrace");
  // The innermost frame is this test, not the logger's insides.
  EXPECT_THAT(stack.substr(0, stack.find('\n')),
              HasSubstr("StackTracesFromTheConfiguredLevel_Test::TestBody"));
  // Each frame's file and line follow on their own line. The file is named relative to the source root or the
  // build directory, so that every clone shares one compiler cache.
  EXPECT_THAT(stack, ContainsRegex("\n\t[^\n]*/log/logger_test\\.cpp:[0-9]+"));

  sink_->Clear();
  Make(DevelopmentConfig()).Info("no trace");
  Make(DevelopmentConfig()).Warn("with trace");
  entries = Entries();
  ASSERT_EQ(entries.size(), 2u);
  // A single newline means that the entry is one line with no trace after it.
  EXPECT_EQ(std::count(entries[0].begin(), entries[0].end(), '\n'), 1);
  // On the console the trace is plain text that starts on the line below the entry.
  const std::string after_line = entries[1].substr(entries[1].find('\n') + 1);
  EXPECT_THAT(after_line.substr(0, after_line.find('\n')),
              HasSubstr("StackTracesFromTheConfiguredLevel_Test::TestBody"));
  EXPECT_TRUE(after_line.ends_with("\n"));
}

TEST_F(LoggerTest, SamplingWritesTheFirstHundredThenEveryHundredth) {
  for (int total : {150, 200}) {
    SCOPED_TRACE(total);
    sink_->Clear();
    // A new logger starts counting from zero, though the clock has not moved since the previous
    // round.
    Logger logger = Make(ProductionConfig());
    for (int i = 1; i <= total; ++i)
      logger.Info("same text", Int("i", i), String("varies", std::to_string(i)));
    const std::vector<std::string> entries = Entries();
    // Of 150 entries the first 100 are written. Of 200 the 200th is written as well, which makes
    // 101. The differing fields do not matter, since only level and message are counted.
    EXPECT_EQ(entries.size(), total == 150 ? 100u : 101u);
    EXPECT_THAT(entries.back(), HasSubstr(total == 150 ? "\"i\":100," : "\"i\":200,"));
  }
}

TEST_F(LoggerTest, SamplingWindowLastsOneSecondFromItsFirstEntry) {
  Logger logger = Make(ProductionConfig());
  for (int i = 0; i < 100; ++i) logger.Info("tick");
  clock_->Advance(milliseconds(999));
  logger.Info("tick");  // the 101st of the window
  EXPECT_EQ(Entries().size(), 100u);
  // Exactly 1000 ms after the first entry a new window opens and the count starts over.
  clock_->Advance(milliseconds(1));
  for (int i = 0; i < 100; ++i) logger.Info("tick");
  // The 101st of the second window is dropped, which leaves 100 from each window.
  logger.Info("tick");
  EXPECT_EQ(Entries().size(), 200u);
}

TEST_F(LoggerTest, SamplingCountsEachLevelAndMessageApart) {
  Logger logger = Make(ProductionConfig());
  Logger child = logger.Named("child").With(String("k", "v"));
  for (int i = 0; i < 150; ++i) {
    logger.Info("a");
    logger.Info("b");
    logger.Warn("a");
  }
  // Children count with their parent: the name is no part of the combination.
  for (int i = 0; i < 50; ++i) child.Info("c");
  for (int i = 0; i < 50; ++i) logger.Info("c");
  child.Info("c");
  // Three combinations of 150 entries give 100 each, and "c" gives another 100.
  EXPECT_EQ(Entries().size(), 400u);
}

TEST_F(LoggerTest, SamplingStaysExactWhileOldMessagesAreSwept) {
  Logger logger = Make(ProductionConfig());
  for (int i = 0; i < 100; ++i) logger.Info("steady");
  // Each of these messages is new, so all are written. Their number forces old counts to be
  // cleared away, which must not touch "steady", whose window is still open.
  for (int i = 0; i < 20000; ++i) logger.Info("one-off " + std::to_string(i));
  logger.Info("steady");  // 101st in its window: still counted, so dropped
  EXPECT_EQ(Entries().size(), 20100u);

  clock_->Advance(std::chrono::seconds(1));
  sink_->Clear();
  // The earlier windows have all run out, so the same texts are written again in full, and
  // "steady" gets another 100 before its 101st is dropped.
  for (int i = 0; i < 20000; ++i) logger.Info("one-off " + std::to_string(i));
  for (int i = 0; i < 101; ++i) logger.Info("steady");
  EXPECT_EQ(Entries().size(), 20100u);
}

TEST_F(LoggerTest, SamplingIsExactUnderConcurrentCallers) {
  Logger logger = Make(ProductionConfig());
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&logger] {
      for (int i = 0; i < 1000; ++i) logger.Info("busy");
    });
  }
  for (auto& t : threads) t.join();
  // The clock stands still, so all 8000 calls fall into one window: the first 100, then numbers
  // 200, 300 and so on up to 8000, which are 79 more. A lost or doubled count between threads
  // would change the total.
  EXPECT_EQ(Entries().size(), 100u + (8000u - 100u) / 100u);
}

TEST_F(LoggerTest, DevelopmentConfigDoesNotSample) {
  Logger logger = Make(DevelopmentConfig());
  for (int i = 0; i < 150; ++i) logger.Info("same");
  EXPECT_EQ(Entries().size(), 150u);
}

TEST(FdSinkTest, ConcurrentEntriesStayWhole) {
  char path[] = "/tmp/quarvel_log_sink_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // In append mode each write goes to the current end of the file, whichever thread makes it.
  ASSERT_EQ(fcntl(fd, F_SETFL, O_APPEND), 0);
  Config config = ProductionConfig();
  config.sink = FdSink(fd);
  // Otherwise sampling would drop most of the 2000 equal messages and the counts below would fail.
  config.sampling.reset();
  Logger logger = New(config);
  const std::string payload(300, 'x');
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&logger, &payload, t] {
      for (int i = 0; i < 500; ++i) logger.Info("entry", Int("thread", t), String("payload", payload));
    });
  }
  for (auto& t : threads) t.join();
  logger.Sync();

  FILE* in = std::fopen(path, "r");
  ASSERT_NE(in, nullptr);
  std::vector<int> per_thread(4);
  // Must hold a whole entry with its 300-byte payload; fgets would split a longer line and the
  // parse would fail.
  char line[1024];
  while (std::fgets(line, sizeof(line), in) != nullptr) {
    // Throws if two entries were mixed within a line, which fails the test.
    const auto entry = nlohmann::json::parse(line);
    EXPECT_EQ(entry.at("payload"), payload);
    ++per_thread.at(entry.at("thread").get<int>());
  }
  std::fclose(in);
  close(fd);
  unlink(path);
  // Each thread's 500 entries must be there, so none was lost or written twice.
  EXPECT_EQ(per_thread, std::vector<int>(4, 500));
}

TEST(FdSinkTest, WriteFailuresAreReportedOnStandardError) {
  // Writing to a descriptor opened for reading only fails with EBADF, whose text is expected
  // below.
  const int read_only = open("/dev/null", O_RDONLY);
  ASSERT_GE(read_only, 0);
  Config config = ProductionConfig();
  config.sink = FdSink(read_only);
  Logger logger = New(config);
  const std::string err = CaptureStderr([&] { logger.Info("lost"); });
  close(read_only);
  EXPECT_THAT(err, HasSubstr(" write error: Bad file descriptor\n"));
}

TEST(LoggerDeathTest, FatalWritesFlushesAndExitsWithOne) {
  // This style runs the test binary afresh for each death test instead of only forking, which
  // matters because other tests start threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Logger logger = New(ProductionConfig());
        logger.Fatal("cannot go on", log::Error(quarvel::New("boom")));
      },
      ::testing::ExitedWithCode(1),
      R"(\{"level":"fatal","ts":"[^"]+","caller":"log/logger_test\.cpp:[0-9]+","msg":"cannot go on","error":"boom","stacktrace":")");
  // Fatal ends the process even when the logger has no output to write to.
  EXPECT_EXIT(Logger().Fatal("unheard"), ::testing::ExitedWithCode(1), "");
  // The fatal level given to Log exits in the same way as Fatal, and the entry names this file as
  // the caller.
  EXPECT_EXIT(New(DevelopmentConfig()).Log(Level::kFatal, "via Log"), ::testing::ExitedWithCode(1),
              "\tFATAL\tlog/logger_test\\.cpp:[0-9]+\tvia Log\n");
}

}  // namespace
}  // namespace quarvel::log
