// The executor service started against kubesim with a fake "newdeploy" type: it serves the API with the
// types it has, bounds the start-up clean-up, registers managed namespaces and recycles functions whose
// ConfigMaps change, in configured namespaces and in namespaces added at run time.
#include "pkg/executor/start.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/asio/ip/tcp.hpp>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>

#include "lib/kube/rest/resource.h"
#include "pkg/crd/client_generator.h"
#include "pkg/executor/multitenant/ns_watcher.h"
#include "test/pkg/executor/fake_executor_type.h"
#include "test/pkg/executor/kube/kubesim_fixture.h"
#include "test/support/eventually.h"
#include "test/support/free_port.h"
#include "test/support/running_group.h"

namespace quarvel::executor {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Runs during static initialization, so the settings are in place before any test starts. The
// final argument 1 makes setenv replace an inherited value. "ns1" is the configured namespace the
// tests use, and the unset adoption switch goes with the zero "Adopt" calls expected below.
const bool kEnvironment = [] {
  setenv("QUARVEL_RESOURCE_NAMESPACES", "ns1", 1);
  unsetenv("QUARVEL_DEFAULT_NAMESPACE");
  unsetenv("ADOPT_EXISTING_RESOURCES");
  unsetenv("SERVICEACCOUNT_CHECK_ENABLED");
  return true;
}();

template <typename Pred>
bool Eventually(Pred pred) {
  return test_support::Eventually(std::move(pred), seconds(20));
}

// A status of -1 means no HTTP response arrived; body then holds the transport error's text.
struct Answer {
  int status = 0;
  std::string body;
};

// The parameters are taken by value because a coroutine's frame outlives the caller's temporaries
// across each co_await. A refused connection becomes an Answer, not a failure, so a test can poll
// before the service listens. If only reading the body fails, the status is kept and the body is
// empty.
boost::asio::awaitable<Answer> Post(http::ClientPtr client, std::string url, std::string body) {
  auto req = http::NewRequest(Context::Background(), "POST", url, http::Body::FromString(body));
  auto resp = co_await client->RoundTrip(*req);
  if (!resp.ok()) co_return Answer{-1, resp.error().Text()};
  auto text = co_await resp->body.ReadAll();
  co_return Answer{resp->status, text.ok() ? *text : ""};
}

// Builds only the request body: nothing is stored in kubesim, so the function asked about need not
// exist there.
std::string Fn(const std::string& name, const std::string& ns, const std::string& type) {
  v1::Function fn;
  fn.metadata.name = name;
  fn.metadata.namespace_ = ns;
  fn.metadata.uid = "uid-" + name;
  fn.metadata.resource_version = "1";
  fn.spec.invoke_strategy.execution_strategy.executor_type = type;
  return v1::Marshal(fn);
}

// The arguments are spliced into the JSON text unescaped, so a quote or backslash in one would
// break the parse. The configmaps entry is what ties the function to the ConfigMap whose change
// should recycle it.
json FunctionObject(const std::string& name, const std::string& ns, const std::string& configmap) {
  return json::parse(R"({"apiVersion": "quarvel.io/v1", "kind": "Function",
    "metadata": {"name": ")" +
                     name + R"(", "namespace": ")" + ns + R"("},
    "spec": {"environment": {"name": "py", "namespace": ")" +
                     ns + R"("},
             "package": {"packageref": {"name": "p", "namespace": ")" +
                     ns + R"("}},
             "configmaps": [{"name": ")" +
                     configmap + R"(", "namespace": ")" + ns + R"("}],
             "InvokeStrategy": {"StrategyType": "execution",
                                "ExecutionStrategy": {"ExecutorType": "newdeploy"}}}})");
}

json ConfigMap(const std::string& name, const std::string& ns, const std::string& value) {
  return json{{"apiVersion", "v1"},
              {"kind", "ConfigMap"},
              {"metadata", {{"name", name}, {"namespace", ns}}},
              {"data", {{"k", value}}}};
}

// Runs the service inside the test process: Start hands it the fake type, Get queries it over
// loopback HTTP, and Count reads the calls the fake recorded. An Error that converts to false
// means success throughout.
class StartExecutorTest : public testing::KubesimFixture {
 protected:
  StartExecutorTest() {
    EXPECT_FALSE(sim_->Allow("*:*:*"));
    // The process id keeps test binaries running at the same time from sharing one kubeconfig
    // file.
    kubeconfig_ = std::filesystem::temp_directory_path() / ("quarvel-start-test-" + std::to_string(getpid()));
    EXPECT_FALSE(sim_->WriteKubeconfig(kubeconfig_.string()));
    clients_ = std::make_unique<crd::ClientGenerator>(
        pool_.io_context().get_executor(), crd::ClientGeneratorOptions{.kubeconfig = kubeconfig_.string()});
    http::ClientOptions co;
    co.proxy = nullptr;
    http_ = http::Client::Make(pool_.io_context().get_executor(), co).value();
    Apply(json{{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "ns1"}}}});
  }
  ~StartExecutorTest() override { std::filesystem::remove(kubeconfig_); }

  // Overrides the port, metrics, patch path and newdeploy constructor whatever the caller passes;
  // other options, such as the clock, go through unchanged.
  Error Start(StartOptions options) {
    options.port = port_;
    options.serve_metrics = false;
    options.runtime_patch_path = "/nonexistent/patch.yaml";
    // The service receives the fixture's own fake, not a new one, so calls made by the service
    // show up in Count. The instance id is noted on the way for the test to check.
    options.constructors.newdeploy = [this](const TypeDeps& deps) -> Result<executortype::ExecutorTypePtr> {
      deps_instance_ = deps.instance_id;
      return executortype::ExecutorTypePtr(newdeploy_);
    };
    return StartExecutor(run_.ctx(), *clients_, log::Logger(), run_.group(), pool_.io_context(),
                         std::move(options));
  }
  Answer Get(const std::string& fn) {
    return Run(Post(http_, "http://127.0.0.1:" + std::to_string(port_) + "/v2/getServiceForFunction", fn));
  }
  // Matches the whole recorded entry, argument included: "AddNamespace team-a" does not count
  // calls for team-b.
  int Count(const std::string& call) {
    auto calls = newdeploy_->Calls();
    return static_cast<int>(std::count(calls.begin(), calls.end(), call));
  }

  std::filesystem::path kubeconfig_;
  std::unique_ptr<crd::ClientGenerator> clients_;
  http::ClientPtr http_;
  int port_ = test_support::FreeLoopbackPort();
  std::string deps_instance_;
  std::shared_ptr<testing::FakeExecutorType> newdeploy_ =
      std::make_shared<testing::FakeExecutorType>("newdeploy");

  test_support::RunningGroup run_;  // last: stopped before anything its tasks use goes
};

TEST_F(StartExecutorTest, ServesTheBuiltTypesAndWatchesNamespacesAndConfigMaps) {
  ASSERT_FALSE(Start(StartOptions{}));
  EXPECT_EQ(8u, deps_instance_.size());
  EXPECT_EQ(1, Count("Cleanup"));
  EXPECT_EQ(0, Count("Adopt"));
  // Polled because the listener may not accept connections yet when Start returns.
  ASSERT_TRUE(Eventually([&] { return Get(Fn("hello", "ns1", "newdeploy")).status == 200; }));
  EXPECT_EQ("hello-1.ns1", Get(Fn("hello", "ns1", "newdeploy")).body);
  // The pool manager is built in: it answers for its functions itself (this one names no Environment).
  Answer pool = Get(Fn("p", "ns1", "poolmgr"));
  EXPECT_EQ(500, pool.status);
  EXPECT_THAT(pool.body, ::testing::HasSubstr("no environment lister found for namespace"));
  EXPECT_TRUE(Eventually([&] { return Count("Run") == 1; }));

  // A ConfigMap change recycles the functions that reference it; its creation does not.
  Apply(FunctionObject("web", "ns1", "cfg"));
  Apply(ConfigMap("cfg", "ns1", "1"));
  // An absence cannot be polled for, so the creation event gets time to arrive. The pause also
  // keeps creation and change apart, so the next Apply is seen as an update.
  std::this_thread::sleep_for(milliseconds(100));
  EXPECT_EQ(0, Count("RefreshFuncPods web"));
  Apply(ConfigMap("cfg", "ns1", "2"));
  EXPECT_TRUE(Eventually([&] { return Count("RefreshFuncPods web") == 1; }));

  // A namespace labelled managed at run time: registered, its fetcher account made, its ConfigMaps watched.
  Apply(json{{"apiVersion", "v1"},
             {"kind", "Namespace"},
             {"metadata", {{"name", "team-a"}, {"labels", {{"quarvel.io/managed", "true"}}}}}});
  // The label value differs from team-a's only in its capital T, and must not count as managed.
  Apply(json{{"apiVersion", "v1"},
             {"kind", "Namespace"},
             {"metadata", {{"name", "team-b"}, {"labels", {{"quarvel.io/managed", "True"}}}}}});
  // At least one, not exactly one: the watcher may ask again whenever the namespace is updated.
  ASSERT_TRUE(Eventually([&] { return Count("AddNamespace team-a") >= 1; }));
  EXPECT_FALSE(GetObj(kube::resources::kServiceAccounts, "team-a", "quarvel-fetcher").is_null());
  EXPECT_EQ(0, Count("AddNamespace team-b"));
  Apply(FunctionObject("api", "team-a", "settings"));
  Apply(ConfigMap("settings", "team-a", "1"));
  // If both writes landed before the new watch had seen the object, it would meet value "2" as a
  // creation and recycle nothing.
  std::this_thread::sleep_for(milliseconds(100));
  Apply(ConfigMap("settings", "team-a", "2"));
  EXPECT_TRUE(Eventually([&] { return Count("RefreshFuncPods api") == 1; }));
}

// Drives the clean-up bound with a fake clock: at 29 s Start must still be blocked, at 29 + 1 = 30
// s it must return without an error, although the clean-up is still hanging.
TEST_F(StartExecutorTest, ACleanUpThatHangsDelaysTheStartByTheBoundOnly) {
  auto clock = std::make_shared<FakeClock>();
  newdeploy_->cleanup_gate_ = std::make_shared<Notification>();
  StartOptions options;
  options.clock = clock;
  // Start blocks until the bound expires, so it needs its own thread while this one moves the
  // clock.
  auto started = std::async(std::launch::async, [&] { return Start(options); });
  ASSERT_TRUE(Eventually([&] { return Count("Cleanup") == 1; }));
  // The timer must be registered before the clock moves; otherwise the 29 s would pass unseen and
  // the bound would be counted from a later moment.
  ASSERT_TRUE(clock->WaitForTimers(1));
  clock->Advance(seconds(29));
  // These 50 ms are real time, enough to notice a Start that returned too early.
  EXPECT_EQ(std::future_status::timeout, started.wait_for(milliseconds(50)));
  clock->Advance(seconds(1));
  ASSERT_EQ(std::future_status::ready, started.wait_for(seconds(20)));
  EXPECT_FALSE(started.get());
  // The API answers while the clean-up is still held at the gate.
  ASSERT_TRUE(Eventually([&] { return Get(Fn("hello", "ns1", "newdeploy")).status == 200; }));
  // Lets the held clean-up finish before the fixture is torn down.
  newdeploy_->cleanup_gate_->Notify();
}

// A type that cannot watch a newly managed namespace is logged and passed over: the types after it are
// still asked, and the registration (fetcher account, ConfigMap watcher) still completes.
TEST_F(StartExecutorTest, ATypeFailingANewNamespaceDoesNotStopTheOthers) {
  auto failing = std::make_shared<testing::FakeExecutorType>("container");
  failing->add_namespace_error_ = New("informer refused");
  // The types are asked in name order, so the failing one comes first.
  const executortype::ExecutorTypes types = {{"container", failing}, {"newdeploy", newdeploy_}};
  // The callback runs on the watcher's side while the test thread polls the list, so both take the
  // lock.
  std::mutex mu;
  std::vector<std::string> registered;
  multitenant::NSWatcherOptions options;
  options.on_namespace = [&](const std::string& ns) {
    std::lock_guard lock(mu);
    registered.push_back(ns);
  };
  // The watcher is started directly, without Start, so that the test can choose the types and
  // their order.
  multitenant::StartNSWatcher(run_.ctx(), log::Logger(), client_, types, run_.group(), options);
  Apply(json{{"apiVersion", "v1"},
             {"kind", "Namespace"},
             {"metadata", {{"name", "team-c"}, {"labels", {{"quarvel.io/managed", "true"}}}}}});
  // The callback marks the end of a registration, so the checks after it read their results once,
  // without polling.
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard lock(mu);
    return std::find(registered.begin(), registered.end(), "team-c") != registered.end();
  }));
  // Count looks only at newdeploy_, so the failing type's calls are searched here. This proves it
  // really was asked and refused, not skipped.
  const auto calls = failing->Calls();
  EXPECT_NE(std::find(calls.begin(), calls.end(), "AddNamespace team-c"), calls.end());
  EXPECT_GE(Count("AddNamespace team-c"), 1);
  EXPECT_FALSE(GetObj(kube::resources::kServiceAccounts, "team-c", "quarvel-fetcher").is_null());
}

}  // namespace
}  // namespace quarvel::executor
