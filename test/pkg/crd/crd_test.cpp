// WaitForFunctionCRDs against an in-process kubesim, with and without the Function kind served.
#include "pkg/crd/crd.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "lib/core/io_pool.h"
#include "lib/log/sink.h"
#include "test/lib/kube/rest/run.h"
#include "test/support/test_paths.h"
#include "tools/kubesim/kubesim.h"

namespace quarvel::crd {
namespace {

namespace fs = std::filesystem;
namespace sim = tools::kubesim;
using namespace std::chrono_literals;

// Two sets of threads are at work: pool_ runs the simulator, io_ runs the client and the wait
// under test. The test thread itself moves the fake clock and watches the future.
class WaitForFunctionCRDsTest : public ::testing::Test {
 protected:
  WaitForFunctionCRDsTest() {
    // Read by the process's namespace resolver when it is first used, below.
    ::setenv("QUARVEL_DEFAULT_NAMESPACE", "team-a", 1);
    log::Config config = log::ProductionConfig();
    config.sink = sink_;
    // Sampling may drop repeated entries; without it the number of entries in the sink is the
    // number logged, which the tests rely on.
    config.sampling.reset();
    logger_ = log::New(config);
    pool_.Start();
  }
  ~WaitForFunctionCRDsTest() override {
    // The order matters: the clients go first, then the simulator shuts down while the pool can
    // still run its work, and the pool is stopped and joined last.
    clients_.reset();
    if (sim_) {
      EXPECT_FALSE(sim_->Shutdown());
    }
    pool_.Stop();
    pool_.Join();
    if (!kubeconfig_.empty()) fs::remove(kubeconfig_);
  }

  // Starts the simulator, writes a kubeconfig for it and builds the client set from that file. It
  // returns void because the ASSERT macros leave the function with a plain return.
  void StartSim(bool with_crds) {
    sim::Options o;
    // Without the directory the simulator does not know the Function kind, so that listing
    // functions fails.
    if (with_crds) o.load_dirs = {std::string(QUARVEL_SOURCE_DIR) + "/deploy/crds"};
    o.log = [](std::string_view) {};
    auto s = sim::Server::Start(pool_.io_context(), o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    sim_ = std::move(*s);
    kubeconfig_ = (fs::temp_directory_path() / ("crd-wait-" + std::to_string(::getpid()) + ".yaml")).string();
    ASSERT_FALSE(sim_->WriteKubeconfig(kubeconfig_));
    auto cfg = kube::LoadRestConfig({.kubeconfig = kubeconfig_});
    ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
    auto c = generated::Clientset::Make(io_.executor(), *cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    clients_ = *c;
  }

  // The context carries the clock, so the caller decides whether the sleeps of the wait follow the
  // fake clock.
  std::future<Error> StartWait(const Context& ctx) {
    return io_.Start(WaitForFunctionCRDs(ctx, logger_, clients_));
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_;
  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  IoPool pool_{IoPool::Options{.io_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<sim::Server> sim_;
  std::string kubeconfig_;
  kube::testing::IoThread io_;
  generated::ClientsetPtr clients_;
};

TEST_F(WaitForFunctionCRDsTest, ReturnsWithoutSleepingWhenTheFirstListSucceeds) {
  StartSim(/*with_crds=*/true);
  // Nothing advances the clock: a sleep would never end.
  std::future<Error> done = StartWait(BackgroundWithClock(clock_));
  // These ten seconds are real time; they turn a wait that hangs into a failure.
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(done.get());
  EXPECT_EQ(clock_->PendingTimers(), 0u);

  const std::vector<std::string> entries = sink_->Entries();
  // The one entry is the message logged at the start; success adds none.
  ASSERT_EQ(entries.size(), 1u);
  const nlohmann::json entry = nlohmann::json::parse(entries[0]);
  EXPECT_EQ(entry["level"], "info");
  EXPECT_EQ(entry["msg"], "Checking function CRD access");
  EXPECT_EQ(entry["namespace"], "team-a");
  EXPECT_EQ(entry["timeout"], "30s");
}

TEST_F(WaitForFunctionCRDsTest, RetriesEveryTenthOfASecondForThirtySeconds) {
  StartSim(/*with_crds=*/false);
  std::future<Error> done = StartWait(BackgroundWithClock(clock_));
  const MonoTime start = clock_->Monotonic();
  int sleeps = 0;
  // The short real wait gives the request time to finish. The clock moves only while a timer is
  // pending, so each step of 100 ms ends one sleep and the count of steps is the count of sleeps.
  while (done.wait_for(1ms) != std::future_status::ready) {
    if (clock_->PendingTimers() > 0) {
      clock_->Advance(100ms);
      ++sleeps;
    }
    // Far above the expected 301, this stops the loop if the wait never gives up.
    ASSERT_LT(sleeps, 1000);
  }
  EXPECT_EQ(done.get().Text(), "timeout waiting for function CRD access");
  // Tries at 0, 0.1, ..., 30.0 s, each followed by a sleep; the one that ends at 30.1 s is past the limit.
  EXPECT_EQ(sleeps, 301);
  EXPECT_EQ(clock_->Monotonic() - start, 30100ms);
  EXPECT_EQ(sink_->Entries().size(), 1u);  // single failures are not logged
}

TEST_F(WaitForFunctionCRDsTest, EndedContextGivesTheTimeoutErrorAtOnce) {
  StartSim(/*with_crds=*/true);
  auto [ctx, cancel] = WithCancel(BackgroundWithClock(clock_));
  // Cancelled before the wait begins. Although the kind is served and a list could succeed, the
  // ended context decides the result, and the clock need not move.
  cancel();
  std::future<Error> done = StartWait(ctx);
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(done.get().Text(), "timeout waiting for function CRD access");
}

}  // namespace
}  // namespace quarvel::crd
