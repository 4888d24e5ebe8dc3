/*
 * Tests the hex and integer forms of trace and span ids, and the generator of random ones. The
 * parsing tests run tables of strings through FromHex and turn each accepted id back into the same
 * text. The generator tests look for repeats between threads and between a process and its forked
 * child.
 */
#include "lib/otel/ids.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace quarvel::otel {
namespace {

TEST(TraceIdTest, HexParsing) {
  struct Case {
    std::string_view hex;
    bool parses;
    // Parsing and validity are separate: an all-zero id is well-formed hex, so it parses, yet
    // IsValid() is false.
    bool valid;
  };
  const Case cases[] = {
      {"4bf92f3577b34da6a3ce929d0e0e4736", true, true},
      {"00000000000000000000000000000001", true, true},
      {"00000000000000000000000000000000", true, false},
      {"4BF92F3577B34DA6A3CE929D0E0E4736", false, false},  // upper case is not the canonical form
      {"4bf92f3577b34da6a3ce929d0e0e473", false, false},
      {"4bf92f3577b34da6a3ce929d0e0e47360", false, false},
      {"4bf92f3577b34da6a3ce929d0e0e473g", false, false},
      {"", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    std::optional<TraceId> id = TraceId::FromHex(c.hex);
    ASSERT_EQ(id.has_value(), c.parses);
    if (!id) continue;
    EXPECT_EQ(id->IsValid(), c.valid);
    EXPECT_EQ(id->Hex(), c.hex);
  }
}

TEST(TraceIdTest, HalvesAreBigEndian) {
  // The high half comes first and each half starts with its top byte, so 0x0102... prints as
  // "0102...".
  TraceId id = TraceId::FromHalves(0x0102030405060708ULL, 0x090a0b0c0d0e0f10ULL);
  EXPECT_EQ(id.Hex(), "0102030405060708090a0b0c0d0e0f10");
  EXPECT_EQ(id.high(), 0x0102030405060708ULL);
  EXPECT_EQ(id.low(), 0x090a0b0c0d0e0f10ULL);
}

TEST(SpanIdTest, HexParsing) {
  struct Case {
    std::string_view hex;
    bool parses;
    bool valid;
  };
  // The rejected strings are upper case, 15 digits, 17 digits, and the right 16 characters with a
  // hyphen among them.
  const Case cases[] = {
      {"00f067aa0ba902b7", true, true},    {"0000000000000000", true, false},
      {"00F067AA0BA902B7", false, false},  {"00f067aa0ba902b", false, false},
      {"00f067aa0ba902b7a", false, false}, {"00f067aa-ba902b7", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex);
    std::optional<SpanId> id = SpanId::FromHex(c.hex);
    ASSERT_EQ(id.has_value(), c.parses);
    if (!id) continue;
    EXPECT_EQ(id->IsValid(), c.valid);
    EXPECT_EQ(id->Hex(), c.hex);
  }
  EXPECT_EQ(SpanId::FromUint64(0x00f067aa0ba902b7ULL).Hex(), "00f067aa0ba902b7");
}

TEST(RandomIdsTest, ValidAndDistinctAcrossThreads) {
  constexpr int kThreads = 4;
  constexpr int kPerThread = 5000;
  std::mutex mu;
  std::set<std::string> traces;
  std::set<std::string> spans;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      std::vector<std::string> local_traces, local_spans;
      for (int i = 0; i < kPerThread; ++i) {
        TraceId trace = NewTraceId();
        SpanId span = NewSpanId();
        // A failed ASSERT leaves only this lambda, before its ids are merged, so the size checks
        // at the end fail as well.
        ASSERT_TRUE(trace.IsValid());
        ASSERT_TRUE(span.IsValid());
        local_traces.push_back(trace.Hex());
        local_spans.push_back(span.Hex());
      }
      // Ids are gathered per thread and merged once, so the lock does not serialise the generation
      // being tested.
      std::lock_guard lock(mu);
      traces.insert(local_traces.begin(), local_traces.end());
      spans.insert(local_spans.begin(), local_spans.end());
    });
  }
  for (std::thread& t : threads) t.join();
  // A set drops duplicates, so the full 4 * 5000 = 20000 entries mean that no id came up twice.
  EXPECT_EQ(traces.size(), size_t{kThreads * kPerThread});
  EXPECT_EQ(spans.size(), size_t{kThreads * kPerThread});
}

TEST(RandomIdsTest, ForkedChildDoesNotRepeatTheParentsSequence) {
  NewSpanId();  // seed this thread's generator before forking
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Fork copies the seeded generator, so without a reseed this draw would equal the parent's
    // next one. The value goes back through the pipe because the processes no longer share memory.
    uint64_t v = NewSpanId().value();
    ssize_t n = write(fds[1], &v, sizeof(v));
    // _exit skips the exit handlers and stdio buffers copied from the parent test process.
    _exit(n == sizeof(v) ? 0 : 1);
  }
  uint64_t parent = NewSpanId().value();
  uint64_t child = 0;
  ASSERT_EQ(read(fds[0], &child, sizeof(child)), static_cast<ssize_t>(sizeof(child)));
  int status = 0;
  waitpid(pid, &status, 0);
  close(fds[0]);
  close(fds[1]);
  EXPECT_NE(parent, child);
}

}  // namespace
}  // namespace quarvel::otel
