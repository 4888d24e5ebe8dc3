/*
 * Checks how the profiling endpoint's address is derived and what its HTTP pages answer. Plain
 * pages are served in-process through Get, which returns once the handler has answered. CPU
 * profiles run on a thread of their own through RunningProfile, while the test thread moves a
 * FakeClock, so a 30 s profile needs no 30 s of real time. The handler refuses a second CPU
 * profile while one is running, so a test must let one end before it starts another that should
 * succeed.
 */
#include "pkg/utils/profile/profile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>

#include "lib/core/io_pool.h"
#include "test/lib/http/recording_writer.h"

namespace quarvel::utils::profile {
namespace {

using http::test_support::MakeRequest;
using http::test_support::RecordingWriter;
using http::test_support::Serve;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::StartsWith;

TEST(EndpointAddressTest, OnlyExactTrueEnablesAndBarePortsStayOnLoopback) {
  struct Case {
    const char* enabled;
    const char* port;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"true", nullptr, "127.0.0.1:6060"},      {"true", "", "127.0.0.1:6060"},
      {"true", "7070", "127.0.0.1:7070"},       {"true", ":7070", ":7070"},
      {"true", "0.0.0.0:7070", "0.0.0.0:7070"}, {"true", "[::1]:7070", "[::1]:7070"},
      {nullptr, "7070", std::nullopt},          {"", nullptr, std::nullopt},
      {"TRUE", nullptr, std::nullopt},          {"1", nullptr, std::nullopt},
      {"true ", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EndpointAddress(c.enabled, c.port), c.want)
        << "enabled=" << (c.enabled ? c.enabled : "<unset>") << " port=" << (c.port ? c.port : "<unset>");
  }
}

class ProfileHandlerTest : public ::testing::Test {
 protected:
  // The options point at the fixture's pool, so a handler must not be used after the fixture is
  // gone.
  http::Handler Handler(Duration max_cpu = 300s) {
    return NewHandler({.blocking = &blocking_, .max_cpu_profile = max_cpu});
  }

  RecordingWriter Get(const http::Handler& handler, std::string_view target, std::string method = "GET",
                      std::string body = "") {
    http::Request req = MakeRequest(std::move(method), target);
    if (!body.empty()) req.body = http::Body::FromString(std::move(body));
    RecordingWriter w;
    Serve(handler, w, req);
    return w;
  }

  BlockingPool blocking_{2};
};

TEST_F(ProfileHandlerTest, StatusByPage) {
  struct Case {
    std::string target;
    int status;
  };
  // The heap page depends on the build: 200 with tcmalloc, 501 without. A known page that cannot
  // be served answers 501, an unknown one 404.
  const bool have_heap =
#ifdef QUARVEL_HAVE_TCMALLOC
      true;
#else
      false;
#endif
  const Case cases[] = {
      {"/debug/pprof/", 200},       {"/debug/pprof/cmdline", 200},
      {"/debug/pprof/symbol", 200}, {"/debug/pprof/heap", have_heap ? 200 : 501},
      {"/debug/pprof/trace", 501},  {"/debug/pprof/goroutine", 404},
      {"/debug/pprof", 404},        {"/metrics", 404},
  };
  const http::Handler handler = Handler();
  for (const Case& c : cases) {
    EXPECT_EQ(Get(handler, c.target).status, c.status) << c.target;
  }
}

TEST_F(ProfileHandlerTest, IndexLinksEveryPage) {
  RecordingWriter w = Get(Handler(), "/debug/pprof/");
  EXPECT_EQ(w.headers.Get("Content-Type"), "text/html; charset=utf-8");
  // The links are relative, so they resolve below /debug/pprof/ only because the index path ends
  // in a slash.
  for (const char* link :
       {"href=\"cmdline\"", "href=\"heap\"", "href=\"profile?seconds=30\"", "href=\"symbol\""}) {
    EXPECT_THAT(w.body, HasSubstr(link));
  }
}

#ifdef QUARVEL_HAVE_TCMALLOC
TEST_F(ProfileHandlerTest, HeapIsInPprofHeapTextFormat) {
  RecordingWriter w = Get(Handler(), "/debug/pprof/heap");
  EXPECT_THAT(w.body, HasSubstr("heap profile:"));
  EXPECT_THAT(w.body, HasSubstr("MAPPED_LIBRARIES:"));
}
#endif

// The test executable exports its symbols, as quarvel-bundle does.
TEST_F(ProfileHandlerTest, SymbolResolvesKnownAddressesAndSkipsTheRest) {
  // An address inside the function, as the addresses of a profile's stack frames are.
  const uintptr_t pc = reinterpret_cast<uintptr_t>(&NewHandler) + 1;
  const std::string addr = fmt::format("{:#x}", pc);
  const std::string want = "num_symbols: 1\n" + addr +
                           " quarvel::utils::profile::NewHandler(quarvel::utils::profile::HandlerOptions)\n";

  EXPECT_EQ(Get(Handler(), "/debug/pprof/symbol").body, "num_symbols: 1\n");
  // Addresses are joined by "+", in a POST body or in the query. Unknown addresses and text that
  // is no address drop out of the answer without spoiling the known one, wherever it stands in the
  // list.
  EXPECT_EQ(Get(Handler(), "/debug/pprof/symbol", "POST", "0x1+" + addr + "+junk").body, want);
  EXPECT_EQ(Get(Handler(), "/debug/pprof/symbol?" + addr + "+0x1").body, want);
}

// The header words of a CPU profile as gperftools writes it: 0, 3 (header size), 0 (version), the
// sampling period in microseconds, 0.
void ExpectCpuProfileHeader(const std::string& body) {
  // Stops this helper before the copy below could read past the end of a short body; five words
  // are 40 bytes on a 64-bit platform.
  ASSERT_GE(body.size(), 5 * sizeof(uintptr_t));
  uintptr_t words[5];
  // Copied rather than cast, because a string's bytes need not be aligned for uintptr_t.
  std::memcpy(words, body.data(), sizeof(words));
  EXPECT_EQ(words[0], 0u);
  EXPECT_EQ(words[1], 3u);
  EXPECT_EQ(words[2], 0u);
  EXPECT_GT(words[3], 0u);
}

// A CPU profile request running on a thread of its own, timed by `clock`.
struct RunningProfile {
  RunningProfile(const http::Handler& handler, std::string_view target, std::shared_ptr<FakeClock> clock)
      : req(MakeRequest("GET", target)) {
    auto [c, cancel_fn] = WithCancel(BackgroundWithClock(std::move(clock)));
    req.ctx = c;
    cancel = cancel_fn;
    // Started last, once the request has its context. The thread uses this object and the handler
    // by reference, so the object must stay where it is and the handler must outlive it.
    done = std::async(std::launch::async, [this, &handler] { Serve(handler, w, req); });
  }
  // A test that fails midway must not hang on a profile still waiting for its time.
  ~RunningProfile() { cancel(); }
  // True once the handler has answered (bounded in real time).
  bool Finished() { return done.wait_for(10s) == std::future_status::ready; }
  http::Request req;
  CancelFunc cancel;
  RecordingWriter w;
  // Declared last so that it is destroyed first: a future from std::async blocks in its destructor
  // until the thread ends, and the thread still uses req and w.
  std::future<void> done;
};

TEST_F(ProfileHandlerTest, CpuProfileLastsTheAskedTimeWithinLimits) {
  struct Case {
    std::string query;
    Duration length;
  };
  const Case cases[] = {
      {"", 30s},               // default
      {"?seconds=5", 5s},      //
      {"?seconds=0", 30s},     // not positive: default
      {"?seconds=-3", 30s},    //
      {"?seconds=x", 30s},     // not a number: default
      {"?seconds=400", 120s},  // cut to the handler's limit
      {"?seconds=99999999999999", 120s},
  };
  // A limit of 120 s lies above the 30 s default and below the 400 s asked for in one case, so
  // both rules show.
  const http::Handler handler = Handler(120s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    auto clock = std::make_shared<FakeClock>();
    RunningProfile run(handler, "/debug/pprof/profile" + c.query, clock);
    // The handler must have set its timer before the clock moves, or the advance would not count
    // towards the profile's length.
    ASSERT_TRUE(clock->WaitForTimers(1));
    // For "?seconds=5" the clock goes to 4.999 s, where the timer must still be pending, and then
    // to 5 s, where the profile ends.
    clock->Advance(c.length - 1ms);
    EXPECT_EQ(clock->PendingTimers(), 1u);
    clock->Advance(1ms);
    ASSERT_TRUE(run.Finished());

    EXPECT_EQ(run.w.status, 200);
    EXPECT_EQ(run.w.headers.Get("Content-Type"), "application/octet-stream");
    ExpectCpuProfileHeader(run.w.body);
  }
}

TEST_F(ProfileHandlerTest, OneCpuProfileAtATime) {
  const http::Handler handler = Handler();
  auto clock = std::make_shared<FakeClock>();
  {
    RunningProfile first(handler, "/debug/pprof/profile?seconds=1", clock);
    ASSERT_TRUE(clock->WaitForTimers(1));

    // Asked while the first profile still waits on its clock, so the profiler is certainly taken.
    // The refusal must not disturb the first one, which still ends with 200 below.
    RecordingWriter second = Get(handler, "/debug/pprof/profile?seconds=1");
    EXPECT_EQ(second.status, 500);
    EXPECT_THAT(second.body, StartsWith("Could not enable CPU profiling"));

    clock->Advance(1s);
    ASSERT_TRUE(first.Finished());
    EXPECT_EQ(first.w.status, 200);
  }
  // Free again once the first one ended.
  RunningProfile third(handler, "/debug/pprof/profile?seconds=1", clock);
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(1s);
  ASSERT_TRUE(third.Finished());
  EXPECT_EQ(third.w.status, 200);
}

TEST_F(ProfileHandlerTest, ClientGoneEndsTheCpuProfileEarlyAndFreesTheProfiler) {
  const http::Handler handler = Handler();
  auto clock = std::make_shared<FakeClock>();
  {
    RunningProfile gone(handler, "/debug/pprof/profile?seconds=60", clock);
    ASSERT_TRUE(clock->WaitForTimers(1));
    // The clock has not moved, so the cancelled context is what ends this 60 s profile.
    gone.cancel();
    ASSERT_TRUE(gone.Finished());
  }
  // On a fresh clock, WaitForTimers(1) can be met only by the new profile's own timer.
  auto next_clock = std::make_shared<FakeClock>();
  RunningProfile next(handler, "/debug/pprof/profile?seconds=1", next_clock);
  ASSERT_TRUE(next_clock->WaitForTimers(1));
  next_clock->Advance(1s);
  ASSERT_TRUE(next.Finished());
  EXPECT_EQ(next.w.status, 200);
  ExpectCpuProfileHeader(next.w.body);
}

}  // namespace
}  // namespace quarvel::utils::profile
