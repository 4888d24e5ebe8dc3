// The poolmgr executor type's start-up work and its pool pod controller, against an in-process kubesim
// (no controllers, no kubelet: pods are plain objects whose status the test writes).
#include "pkg/executor/poolmgr/poolmgr_type.h"

#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "lib/kube/config/config.h"
#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"
#include "lib/log/sink.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/crd/client_generator.h"
#include "pkg/executor/poolmgr/generic_pool.h"
#include "pkg/generated/informers/factory.h"
#include "pkg/utils/manager/manager.h"
#include "test/lib/kube/rest/run.h"
#include "test/support/eventually.h"
#include "test/support/free_port.h"
#include "test/support/kubesim.h"
#include "test/support/scoped_env.h"

namespace quarvel::executor::poolmgr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ScopedEnv;

constexpr const char* kMine = "mine0001";
constexpr const char* kOther = "other001";

// A pool pod of the namespace "default": ready (an IP, its container ready) unless `ip` is empty.
json Pod(const std::string& name, json labels, json annotations, const std::string& ip = "") {
  json pod = {{"apiVersion", "v1"},
              {"kind", "Pod"},
              {"metadata",
               {{"name", name}, {"namespace", "default"}, {"labels", labels}, {"annotations", annotations}}},
              {"spec", {{"containers", json::array({{{"name", "python"}, {"image", "runtime:1"}}})}}},
              {"status", {{"phase", ip.empty() ? "Pending" : "Running"}}}};
  if (!ip.empty()) {
    pod["status"]["podIP"] = ip;
    pod["status"]["containerStatuses"] = json::array({{{"name", "python"}, {"ready", true}}});
  }
  return pod;
}

json Deployment(const std::string& name, json labels, json annotations) {
  return {{"apiVersion", "apps/v1"},
          {"kind", "Deployment"},
          {"metadata",
           {{"name", name}, {"namespace", "default"}, {"labels", labels}, {"annotations", annotations}}},
          {"spec",
           {{"replicas", 0},
            {"selector", {{"matchLabels", {{"app", name}}}}},
            {"template",
             {{"metadata", {{"labels", {{"app", name}}}}},
              {"spec", {{"containers", json::array({{{"name", "c"}, {"image", "runtime:1"}}})}}}}}}}};
}

class PoolmgrTypeTest : public ::testing::Test {
 protected:
  PoolmgrTypeTest() {
    std::tie(ctx_, cancel_) = WithCancel(Context::Background());
    auto cfg = kube::LoadRestConfig({.kubeconfig = sim_.kubeconfig()});
    EXPECT_TRUE(cfg.ok());
    if (cfg.ok()) kube_ = *kube::RestClient::Make(io_.executor(), *cfg);
    Result<generated::ClientsetPtr> quarvel = clients_.GetQuarvelClient();
    EXPECT_TRUE(quarvel.ok());
    if (quarvel.ok()) quarvel_ = *quarvel;
  }

  // The type as this executor instance makes it, logging into `sink_`; `watch_default` gives it the
  // system-kind informers of "default" (started), which its controller works from.
  executortype::ExecutorTypePtr MakeType(bool watch_default = false) {
    log::Config config = log::ProductionConfig();
    config.level = log::Level::kDebug;
    config.sampling.reset();
    config.stacktrace_level = log::Level::kFatal;
    config.sink = sink_;
    PoolmgrOptions opts{.ctx = ctx_,
                        .logger = log::New(config),
                        .quarvel_client = quarvel_,
                        .kube_client = kube_,
                        .instance_id = kMine};
    generated::SharedInformerFactoryPtr factory;
    if (watch_default) {
      factory = generated::NewFilteredSharedInformerFactory(quarvel_, 30min, "default");
      opts.shared_factories["default"] = factory;
    }
    Result<executortype::ExecutorTypePtr> type = MakeGenericPoolManager(std::move(opts));
    EXPECT_TRUE(type.ok()) << type.error().Text();
    if (factory) factory->Start(ctx_);
    return type.ok() ? *type : nullptr;
  }

  void Apply(const json& obj) {
    Error err = sim_.server().Apply(obj.dump());
    ASSERT_FALSE(err) << err.Text();
  }
  json CreateEnvironment(const v1::Environment& env) {
    json obj = v1::ToJson(env);
    obj["apiVersion"] = "quarvel.io/v1";
    obj["kind"] = "Environment";
    Result<json> made = io_.Run(kube_->Create(Context::Background(), kube::resources::kEnvironments,
                                              env.metadata.namespace_, std::move(obj)));
    EXPECT_TRUE(made.ok()) << made.error().Text();
    return made.ok() ? *made : json();
  }
  // The object as stored, or null when it is gone.
  json Get(const kube::Resource& r, const std::string& name) {
    Result<json> got = io_.Run(kube_->Get(Context::Background(), r, "default", name));
    if (!got.ok()) {
      EXPECT_TRUE(kube::IsNotFound(got.error())) << got.error().Text();
      return json();
    }
    return *got;
  }
  static std::string Owner(const json& obj) {
    return obj.value("/metadata/annotations/executorInstanceId"_json_pointer, "");
  }
  // How many entries carry the message `msg`.
  int Logged(const std::string& msg) const {
    int n = 0;
    for (const std::string& entry : sink_->Entries()) {
      json parsed = json::parse(entry, nullptr, false);
      if (parsed.is_object() && parsed.value("msg", "") == msg) ++n;
    }
    return n;
  }

  // Nothing outside the test names other namespaces.
  ScopedEnv resource_ns_{"QUARVEL_RESOURCE_NAMESPACES", std::nullopt};
  ScopedEnv default_ns_{"QUARVEL_DEFAULT_NAMESPACE", std::nullopt};
  ScopedEnv function_ns_{"QUARVEL_FUNCTION_NAMESPACE", std::nullopt};
  ScopedEnv builder_ns_{"QUARVEL_BUILDER_NAMESPACE", std::nullopt};
  ScopedEnv istio_{"ENABLE_ISTIO", std::nullopt};
  test_support::Kubesim sim_;
  kube::testing::IoThread io_;
  crd::ClientGenerator clients_{io_.executor(), {.kubeconfig = sim_.kubeconfig()}};
  kube::RestClientPtr kube_;
  generated::ClientsetPtr quarvel_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  // Ends the informers the type's factories run; cancelled before the type goes.
  // The group a type runs its tasks in; when it goes, the test's context is cancelled and the group waited
  // for.
  struct Running {
    explicit Running(CancelFunc c) : cancel(std::move(c)) {}
    CancelFunc cancel;
    utils::manager::GroupManager group;
    ~Running() {
      cancel();
      group.Wait();
    }
  };

  Context ctx_;
  CancelFunc cancel_;
};

// The owner of an object is its executorInstanceId annotation, or its label of that name when it has no
// such annotation; only pool-manager objects another instance owns are deleted.
TEST_F(PoolmgrTypeTest, CleanupDeletesOnlyPoolObjectsOfOtherInstances) {
  const json pool = {{"executorType", "poolmgr"}};
  auto with = [](json base, const json& more) {
    base.update(more);
    return base;
  };
  struct Case {
    std::string name;
    json labels, annotations;
    bool kept;
  };
  const std::vector<Case> cases = {
      {"other-annotation", pool, {{"executorInstanceId", kOther}}, false},
      {"other-label", with(pool, {{"executorInstanceId", kOther}}), json::object(), false},
      {"mine-annotation", pool, {{"executorInstanceId", kMine}}, true},
      {"mine-label", with(pool, {{"executorInstanceId", kMine}}), json::object(), true},
      // The annotation decides over the label, either way.
      {"annotation-over-label",
       with(pool, {{"executorInstanceId", kOther}}),
       {{"executorInstanceId", kMine}},
       true},
      {"label-overruled",
       with(pool, {{"executorInstanceId", kMine}}),
       {{"executorInstanceId", kOther}},
       false},
      {"no-owner", pool, json::object(), true},
      {"other-type", {{"executorType", "newdeploy"}}, {{"executorInstanceId", kOther}}, true},
  };
  for (const Case& c : cases) {
    Apply(Pod(c.name, c.labels, c.annotations, "127.0.0.2"));
    Apply(Deployment(c.name, c.labels, c.annotations));
  }

  executortype::ExecutorTypePtr type = MakeType();
  ASSERT_NE(nullptr, type);
  type->CleanupOldExecutorObjects(ctx_);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.kept, !Get(kube::resources::kPods, c.name).is_null());
    EXPECT_EQ(c.kept, !Get(kube::resources::kDeployments, c.name).is_null());
  }
  EXPECT_EQ(0, Logged("Failed to cleanup old executor objects"));
}

// An API server that cannot be reached: clean-up gives up on both kinds, logs both failures in one entry
// and returns, so the executor's start goes on.
TEST_F(PoolmgrTypeTest, CleanupLogsBothFailuresOnce) {
  kube::RestConfig unreachable;
  unreachable.host = "http://127.0.0.1:" + std::to_string(test_support::FreeLoopbackPort());
  kube_ = *kube::RestClient::Make(io_.executor(), unreachable);
  executortype::ExecutorTypePtr type = MakeType();
  ASSERT_NE(nullptr, type);
  type->CleanupOldExecutorObjects(ctx_);

  std::vector<std::string> errors;
  for (const std::string& entry : sink_->Entries()) {
    json parsed = json::parse(entry, nullptr, false);
    if (parsed.is_object() && parsed.value("msg", "") == "Failed to cleanup old executor objects") {
      errors.push_back(parsed.value("error", ""));
    }
  }
  ASSERT_EQ(1u, errors.size());
  // One line per failed call, in the order they ran.
  const size_t eol = errors[0].find('\n');
  ASSERT_NE(std::string::npos, eol) << errors[0];
  EXPECT_NE(std::string::npos, errors[0].substr(0, eol).find("/deployments")) << errors[0];
  EXPECT_NE(std::string::npos, errors[0].substr(eol + 1).find("/pods")) << errors[0];
}

// As the executor starts: adoption, then clean-up. What an earlier instance left for a live Environment
// and its functions is taken over and survives; what is not ready, or belongs to an Environment version
// that is gone, is deleted.
TEST_F(PoolmgrTypeTest, AdoptedObjectsSurviveTheCleanupThatFollows) {
  v1::Environment env;
  env.metadata.name = "python";
  env.metadata.namespace_ = "default";
  env.spec.version = 3;
  env.spec.poolsize = 1;
  env.spec.runtime.image = "runtime:1";
  const json stored = CreateEnvironment(env);
  env.metadata.resource_version = stored["metadata"]["resourceVersion"];
  env.metadata.uid = stored["metadata"]["uid"];

  const json generic = GetEnvironmentPoolLabels(env);
  json specialised = generic;
  specialised.update({{"managed", "false"},
                      {"functionName", "hello"},
                      {"functionNamespace", "default"},
                      {"functionUid", "fn-uid"}});
  const json other = {{"executorInstanceId", kOther}};
  json served = other;
  served.update({{"functionResourceVersion", "7"}, {"svcHost", "127.0.0.9:8888"}});
  Apply(Pod("specialised", specialised, served, "127.0.0.9"));
  Apply(Pod("generic", generic, other, "127.0.0.8"));
  Apply(Pod("starting", generic, other));
  const std::string current = GetPoolName(env);
  Apply(Deployment(current, generic, other));
  Apply(Deployment("poolmgr-python-default-0", generic, other));

  executortype::ExecutorTypePtr type = MakeType();
  ASSERT_NE(nullptr, type);
  type->AdoptExistingResources(ctx_);
  type->CleanupOldExecutorObjects(ctx_);

  for (const char* name : {"specialised", "generic"}) {
    SCOPED_TRACE(name);
    const json pod = Get(kube::resources::kPods, name);
    ASSERT_FALSE(pod.is_null());
    EXPECT_EQ(kMine, Owner(pod));
  }
  EXPECT_TRUE(Get(kube::resources::kPods, "starting").is_null());
  const json deployment = Get(kube::resources::kDeployments, current);
  ASSERT_FALSE(deployment.is_null());
  EXPECT_EQ(kMine, Owner(deployment));
  EXPECT_TRUE(Get(kube::resources::kDeployments, "poolmgr-python-default-0").is_null());

  // The surviving specialised pod is this executor's to hand out.
  auto fn = std::make_shared<v1::Function>();
  fn->metadata.name = "hello";
  fn->metadata.namespace_ = "default";
  fn->metadata.uid = "fn-uid";
  fn->metadata.resource_version = "7";
  executortype::FuncSvcResult got = io_.Run(type->GetFuncSvcFromCache(Context::Background(), fn));
  ASSERT_FALSE(got.err) << got.err.Text();
  EXPECT_EQ("127.0.0.9:8888", got.svc->address);
}

// An Environment whose pool cannot be made (its runtime container is missing from its pod template) is
// tried four times, then dropped until it changes again.
TEST_F(PoolmgrTypeTest, ControllerRetriesAFailingEnvironmentThreeTimesThenDropsIt) {
  v1::Environment env;
  env.metadata.name = "broken";
  env.metadata.namespace_ = "default";
  env.spec.version = 3;
  env.spec.poolsize = 1;
  env.spec.runtime.image = "runtime:1";
  env.spec.runtime.container = json{{"name", "main"}};
  env.spec.runtime.pod_spec = json{{"containers", json::array({{{"name", "sidecar"}, {"image", "s:1"}}})}};

  executortype::ExecutorTypePtr type = MakeType(/*watch_default=*/true);
  ASSERT_NE(nullptr, type);
  Running run(cancel_);
  type->Run(ctx_, run.group);

  json stored = CreateEnvironment(env);
  const std::string dropped = "error handling env from envInformer, max retries reached";
  ASSERT_TRUE(test_support::Eventually([&] { return Logged(dropped) == 1; }, 5s));
  // The back-off after the third retry would have been 40 ms: nothing more comes.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(4, Logged("error getting pool"));
  EXPECT_EQ(3, Logged("error handling env from envInformer, retrying"));
  EXPECT_EQ(1, Logged(dropped));
  EXPECT_TRUE(
      Get(kube::resources::kDeployments, GetPoolName(*v1::FromJson<v1::Environment>(stored))).is_null());

  // Dropping the key cleared its count: the next change is tried four times afresh.
  stored["metadata"]["labels"] = {{"touched", "yes"}};
  ASSERT_TRUE(
      io_.Run(kube_->Update(Context::Background(), kube::resources::kEnvironments, "default", stored)).ok());
  ASSERT_TRUE(test_support::Eventually([&] { return Logged(dropped) == 2; }, 5s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(8, Logged("error getting pool"));
  EXPECT_EQ(6, Logged("error handling env from envInformer, retrying"));
}

// The managed-namespace watcher asks again on every update of a namespace: only the first call for a
// namespace starts watching it, and an empty name is ignored.
TEST_F(PoolmgrTypeTest, ANamespaceAddedAgainIsWatchedOnce) {
  executortype::ExecutorTypePtr type = MakeType(/*watch_default=*/true);
  ASSERT_NE(nullptr, type);
  Running run(cancel_);
  type->Run(ctx_, run.group);

  for (const char* ns : {"team", "team", "", "default"}) {
    Error err = type->AddNamespace(ctx_, ns, run.group);
    EXPECT_FALSE(err) << ns << ": " << err.Text();
  }
  EXPECT_EQ(1, Logged("AddNamespace: informers started for namespace"));

  // What the one watch sees is reconciled: the Environment's pool is made in its namespace.
  v1::Environment env;
  env.metadata.name = "python";
  env.metadata.namespace_ = "team";
  env.spec.version = 3;
  env.spec.poolsize = 1;
  env.spec.runtime.image = "runtime:1";
  Result<v1::Environment> stored = v1::FromJson<v1::Environment>(CreateEnvironment(env));
  ASSERT_TRUE(stored.ok());
  const std::string pool = GetPoolName(*stored);
  EXPECT_TRUE(test_support::Eventually(
      [&] {
        return io_.Run(kube_->Get(Context::Background(), kube::resources::kDeployments, "team", pool)).ok();
      },
      5s));
}

}  // namespace
}  // namespace quarvel::executor::poolmgr
