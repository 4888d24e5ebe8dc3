// The trigger set against an in-process kubesim serving the system's CRDs: objects created, changed and
// deleted there reach the route table.
#include "pkg/router/trigger_set.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/kube/rest/resource.h"
#include "test/lib/http/recording_writer.h"
#include "test/lib/kube/rest/run.h"
#include "test/support/eventually.h"
#include "test/support/kubesim.h"
#include "tools/kubesim/kubesim.h"

namespace quarvel::router {
namespace {

namespace sim = tools::kubesim;
using namespace std::chrono_literals;

// The calls come at 0, 10, 20, 30 and 40 ms, and the clock then stands at 50. The last call's
// quiet period ends at 60, so nothing has fired yet, and the next 10 ms bring the one firing for
// all five. A call after that starts a new period of its own.
TEST(DebouncerTest, BurstFiresOnceAfterTheQuietPeriod) {
  auto clock = std::make_shared<FakeClock>();
  std::atomic<int> fired{0};
  Debouncer d(20ms, clock, [&] { ++fired; });
  for (int i = 0; i < 5; ++i) {
    d.Call();
    clock->Advance(10ms);  // each call comes before the previous one's quiet period ends
  }
  EXPECT_EQ(fired, 0);
  clock->Advance(10ms);
  EXPECT_EQ(fired, 1);
  d.Call();
  clock->Advance(20ms);
  EXPECT_EQ(fired, 2);
}

// Reads the trigger set's results from holder_, where a rebuild puts the new table. Rebuilds
// happen in the background, so the tests wait with Eventually rather than look once.
class TriggerSetTest : public ::testing::Test {
 protected:
  TriggerSetTest() {
    kube::RestConfig cfg;
    cfg.host = sim_.server().url();
    clients_ = generated::Clientset::Make(sim_.pool().io_context().get_executor(), cfg).value();
    set_ = HTTPTriggerSet::Make(
               {.logger = log::Logger(),
                .clients = clients_,
                .table = {.logger = log::Logger(), .handler_deps = std::make_shared<HandlerDeps>()},
                .feature_config_path = "/nonexistent/config.yaml"},
               {"default"})
               .value();
    set_->SubscribeRouter(ctx_, *group_, &holder_);
  }
  // Cancelling comes first, because the group's tasks end when their context is cancelled and Wait
  // blocks until they have. The set and then the clients are released after that, when no task
  // uses them.
  ~TriggerSetTest() override {
    cancel_();
    group_->Wait();
    set_.reset();
    clients_.reset();
  }

  // A failed ASSERT leaves just this helper and not the test that called it: the test is marked as
  // failed but goes on.
  void CreateFunction(const std::string& ns, const std::string& name) {
    v1::Function fn;
    fn.metadata.name = name;
    fn.spec.invoke_strategy.execution_strategy.executor_type = v1::ExecutorTypeNewdeploy;
    auto got = io_.Run(clients_->CoreV1().Functions(ns).Create(Context(), fn));
    ASSERT_TRUE(got.ok()) << got.error().Text();
  }
  void CreateTrigger(const std::string& name, const std::string& url, const std::string& fn) {
    v1::HTTPTrigger t;
    t.metadata.name = name;
    t.spec.relative_url = url;
    t.spec.methods = {"GET"};
    t.spec.function_reference = {.type = v1::FunctionReferenceTypeFunctionName, .name = fn};
    auto got = io_.Run(clients_->CoreV1().HTTPTriggers("default").Create(Context(), t));
    ASSERT_TRUE(got.ok()) << got.error().Text();
  }
  // Loads the table anew for each question, as a kept pointer would go on answering from an old
  // table.
  bool Routed(const std::string& target) {
    http::Request req = http::test_support::MakeRequest("GET", target);
    return holder_.Load()->Decide(req).handler != nullptr;
  }

  test_support::Kubesim sim_{[](sim::Options& o) { o.clock = RealClock(); }};
  kube::testing::IoThread io_;
  generated::ClientsetPtr clients_;
  std::pair<Context, CancelFunc> ctx_pair_ = WithCancel(Context::Background());
  Context& ctx_ = ctx_pair_.first;
  CancelFunc& cancel_ = ctx_pair_.second;
  utils::manager::GroupManagerPtr group_ = utils::manager::New();
  http::MutableRouter holder_;
  std::shared_ptr<HTTPTriggerSet> set_;
};

TEST_F(TriggerSetTest, ObjectsReachTheRouteTable) {
  // The first rebuild gives the fixed routes.
  ASSERT_TRUE(test_support::Eventually([&] { return Routed("/router-healthz"); }));
  // The trigger comes before the function it names, so its route can appear only when the function
  // arrives and causes a rebuild.
  CreateTrigger("t", "/hello", "fn");
  CreateFunction("default", "fn");
  ASSERT_TRUE(test_support::Eventually([&] { return Routed("/hello") && Routed("/quarvel-function/fn"); }));

  // A deleted function takes its trigger's route with it at once, not when a kept answer expires.
  auto deleted = io_.Run(clients_->CoreV1().Functions("default").Delete(Context(), "fn", {}));
  ASSERT_FALSE(deleted) << deleted.Text();
  EXPECT_TRUE(test_support::Eventually([&] { return !Routed("/hello") && !Routed("/quarvel-function/fn"); }));
}

TEST_F(TriggerSetTest, AddedNamespaceIsWatchedOnce) {
  ASSERT_FALSE(set_->AddNamespace(ctx_, "team", *group_));
  // A second call for the same namespace returns no error, so a caller need not remember which
  // ones it has added.
  ASSERT_FALSE(set_->AddNamespace(ctx_, "team", *group_));
  CreateFunction("team", "fn2");
  EXPECT_TRUE(test_support::Eventually([&] { return Routed("/quarvel-function/team/fn2"); }));
}

TEST_F(TriggerSetTest, NamespaceThatGainsTheManagedLabelIsWatched) {
  kube::RestClientPtr kube = clients_->rest();
  StartNSWatcher(ctx_, log::Logger(), kube, set_, *group_);
  nlohmann::json ns = {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "tenant"}}}};
  auto created = io_.Run(kube->Create(Context(), kube::resources::kNamespaces, "", ns));
  ASSERT_TRUE(created.ok()) << created.error().Text();
  CreateFunction("tenant", "fn3");
  // Not managed yet: no watch, no route (a rebuild for another reason sees nothing of it either).
  set_->SyncTriggers();
  // A route that must not appear gives nothing to wait for, so its absence is checked every 5 ms
  // over 300 ms.
  const auto until = std::chrono::steady_clock::now() + 300ms;
  while (std::chrono::steady_clock::now() < until) {
    ASSERT_FALSE(Routed("/quarvel-function/tenant/fn3"));
    std::this_thread::sleep_for(5ms);
  }

  // Starts from the object the server returned, because that carries the resourceVersion and other
  // metadata set on creation.
  nlohmann::json labelled = *created;
  labelled["metadata"]["labels"]["quarvel.io/managed"] = "true";
  auto updated = io_.Run(kube->Update(Context(), kube::resources::kNamespaces, "", labelled));
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  // Function fn3 was there before the label, so the new watch has to bring in existing functions
  // and not just later changes.
  EXPECT_TRUE(test_support::Eventually([&] { return Routed("/quarvel-function/tenant/fn3"); }));
}

}  // namespace
}  // namespace quarvel::router
