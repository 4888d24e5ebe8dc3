// The executor's operations on Kubernetes objects, against kubesim: autoscalers, the orphan reaper and the
// env-from sources of a function's ConfigMaps and Secrets.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "lib/kube/rest/resource.h"
#include "pkg/executor/hpa/hpa_operations.h"
#include "pkg/executor/reaper/reaper.h"
#include "pkg/executor/util/utils.h"
#include "test/pkg/executor/kube/kubesim_fixture.h"

namespace quarvel::executor {
namespace {

using nlohmann::json;
namespace res = kube::resources;

// The reaper visits the resolver's namespaces; the process-wide resolver reads these on first use.
const bool kNamespaces = [] {
  // Set during static initialisation, before main runs a test, so the values are in place by the
  // resolver's first use. The last argument overwrites a value already in the environment.
  setenv("QUARVEL_RESOURCE_NAMESPACES", "ns1,ns2", 1);
  // Cleared so that settings inherited from the shell cannot reach the resolver and change which
  // namespaces are visited.
  unsetenv("QUARVEL_DEFAULT_NAMESPACE");
  unsetenv("QUARVEL_FUNCTION_NAMESPACE");
  unsetenv("QUARVEL_BUILDER_NAMESPACE");
  return true;
}();

// The executorType label is what the bulk cleanup test selects on. Extra metadata can add to it or
// replace it.
json Deployment(const std::string& ns, const std::string& name, json meta_extra = json::object()) {
  json meta = {{"name", name}, {"namespace", ns}, {"labels", {{"executorType", "newdeploy"}}}};
  // Merging objects goes into nested maps: extra labels join executorType instead of replacing the
  // whole label map, while an extra executorType overrides the default.
  meta.update(meta_extra, /*merge_objects=*/true);
  // The selector repeats the pod template's label because Kubernetes refuses a Deployment whose
  // selector does not match its template. json::array is spelled out so that the nested braces
  // cannot be read as an object.
  return json{{"apiVersion", "apps/v1"},
              {"kind", "Deployment"},
              {"metadata", meta},
              {"spec",
               {{"selector", {{"matchLabels", {{"app", name}}}}},
                {"template",
                 {{"metadata", {{"labels", {{"app", name}}}}},
                  {"spec", {{"containers", json::array({{{"name", "c"}, {"image", "i"}}})}}}}}}}};
}

v1::Function Fn() {
  v1::Function fn;
  fn.metadata.name = "hello";
  fn.metadata.namespace_ = "ns1";
  fn.metadata.uid = "uid-1";
  return fn;
}

// The arguments are taken by value so that they live in the coroutine frame, and the shared
// pointer keeps the operations alive until the call ends.
boost::asio::awaitable<json> CreateOrGetCo(std::shared_ptr<hpa::HpaOperations> ops, v1::ExecutionStrategy s,
                                           std::map<std::string, std::string> a) {
  std::map<std::string, std::string> labels;
  labels["app"] = "hello";
  Result<json> r = co_await ops->CreateOrGetHpa(Context::Background(), Fn(), "hello", s,
                                                Deployment("ns1", "hello"), labels, a);
  if (r.ok()) co_return *r;
  // An error becomes an object with the single key "error", so callers get one JSON type for both
  // outcomes and must check for that key before reading the autoscaler.
  json failed = json::object();
  failed["error"] = r.error().Text();
  co_return failed;
}

// Passes no Deployment and returns the error's text, or an empty string if the call succeeded.
boost::asio::awaitable<json> NoDeploymentCo(std::shared_ptr<hpa::HpaOperations> ops) {
  Result<json> r = co_await ops->CreateOrGetHpa(Context::Background(), Fn(), "x", v1::ExecutionStrategy(),
                                                std::nullopt, std::map<std::string, std::string>(),
                                                std::map<std::string, std::string>());
  co_return json(r.ok() ? std::string() : r.error().Text());
}

boost::asio::awaitable<bool> DeleteCo(std::shared_ptr<hpa::HpaOperations> ops) {
  Error err = co_await ops->DeleteHpa(Context::Background(), "ns1", "hello");
  // False stands for one outcome alone, the API's not-found error; success and other errors both
  // give true.
  co_return !err || !kube::IsNotFound(err);
}

class ExecutorKubeTest : public testing::KubesimFixture {
 protected:
  // Every call builds new operations with instance id "me", so whatever carries over between calls
  // in a test is held by the API server and not by this object.
  std::shared_ptr<hpa::HpaOperations> Ops() {
    auto ops = std::make_shared<hpa::HpaOperations>();
    ops->kubernetes_client = client_;
    ops->instance_id = "me";
    // kubesim collects objects whose owner is missing, and the tests make no Function.
    ops->enable_owner_references = false;
    return ops;
  }

  json CreateOrGet(v1::ExecutionStrategy strategy, std::map<std::string, std::string> annotations = {}) {
    return Run(CreateOrGetCo(Ops(), std::move(strategy), std::move(annotations)));
  }
};

// A minimum below 1 becomes 1 and a maximum below the minimum is raised to it, so 0/0 gives 1/1
// and 3/0 gives 3/3. A CPU target counts only from 1 to 99: the values -1, 0 and 100 add no
// metric.
TEST(BuildHpaTest, BoundsAndMetrics) {
  struct Case {
    int64_t min, max, cpu;
    int metrics;  // hpaMetrics entries given
    int32_t want_min, want_max;
    int want_metrics;
    bool cpu_first;
  };
  for (const Case& c : {Case{0, 0, 0, 0, 1, 1, 0, false}, Case{3, 0, 0, 0, 3, 3, 0, false},
                        Case{0, 5, 0, 0, 1, 5, 0, false}, Case{1, 2, 100, 0, 1, 2, 0, false},
                        Case{1, 2, -1, 0, 1, 2, 0, false}, Case{1, 2, 1, 0, 1, 2, 1, true},
                        Case{1, 2, 99, 0, 1, 2, 1, true}, Case{1, 2, 50, 2, 1, 2, 3, true}}) {
    v1::ExecutionStrategy s;
    s.min_scale = c.min;
    s.max_scale = c.max;
    s.target_cpu_percent = c.cpu;
    // Parentheses select the constructor that makes that many copies. With a CPU target of 50 and
    // two such entries the result holds three metrics.
    if (c.metrics) s.hpa_metrics = std::vector<json>(c.metrics, json{{"type", "Pods"}});
    // The final argument asks for the owner reference, which is checked at the end of the loop
    // body; the call after the loop passes false and expects none.
    json hpa = hpa::BuildHpa(Fn(), "hello", s, Deployment("ns1", "d"), {}, {}, true);
    SCOPED_TRACE(hpa.dump());
    EXPECT_EQ(c.want_min, hpa["spec"]["minReplicas"]);
    EXPECT_EQ(c.want_max, hpa["spec"]["maxReplicas"]);
    // Tested with contains first, since indexing a missing key on a mutable JSON object would
    // insert a null there.
    EXPECT_EQ(c.want_metrics,
              hpa["spec"].contains("metrics") ? static_cast<int>(hpa["spec"]["metrics"].size()) : 0);
    if (c.cpu_first) {
      // The CPU metric must come ahead of the entries given by the strategy.
      EXPECT_EQ(c.cpu, hpa["spec"]["metrics"][0]["resource"]["target"]["averageUtilization"]);
    }
    // The target is the Deployment's own name "d", not the autoscaler's name "hello", and it
    // carries the Deployment's kind and API version.
    EXPECT_EQ(json({{"kind", "Deployment"}, {"name", "d"}, {"apiVersion", "apps/v1"}}),
              hpa["spec"]["scaleTargetRef"]);
    EXPECT_EQ("Function", hpa["metadata"]["ownerReferences"][0]["kind"]);
  }
  EXPECT_FALSE(hpa::BuildHpa(Fn(), "h", {}, Deployment("ns1", "d"), {}, {}, false)["metadata"].contains(
      "ownerReferences"));
}

TEST_F(ExecutorKubeTest, AutoscalerIsCreatedKeptAndAdopted) {
  v1::ExecutionStrategy s;
  s.min_scale = 1;
  s.max_scale = 3;
  // The annotation matches the operations' instance id, and this is what marks the autoscaler as
  // ours on the next call.
  json created = CreateOrGet(s, {{"executorInstanceId", "me"}});
  ASSERT_FALSE(created.contains("error")) << created.dump();
  EXPECT_EQ(3, created["spec"]["maxReplicas"]);
  // Ours: returned unchanged even though the strategy changed.
  s.max_scale = 9;
  EXPECT_EQ(3, CreateOrGet(s, {{"executorInstanceId", "me"}})["spec"]["maxReplicas"]);
  // Another instance's: adopted, resource version kept as the base of the update.
  json theirs = GetObj(res::kHorizontalPodAutoscalers, "ns1", "hello");
  theirs["metadata"]["annotations"]["executorInstanceId"] = "old";
  Apply(theirs);
  json adopted = CreateOrGet(s, {{"executorInstanceId", "me"}});
  ASSERT_FALSE(adopted.contains("error")) << adopted.dump();
  // Adoption applies the strategy of the current call: 9 replaces the stored 3, which a call on
  // our own autoscaler left alone.
  EXPECT_EQ(9, adopted["spec"]["maxReplicas"]);
  EXPECT_EQ("me", adopted["metadata"]["annotations"]["executorInstanceId"]);
  // An unchanged UID shows that the object was updated in place and not deleted and created again.
  EXPECT_EQ(theirs["metadata"]["uid"], adopted["metadata"]["uid"]);
  EXPECT_FALSE(adopted["metadata"].contains("ownerReferences"));
  // Without a Deployment.
  json missing = Run(NoDeploymentCo(Ops()));
  EXPECT_EQ("failed to create HPA, found empty deployment", missing);
  // Deleting twice: the second one is the API's not-found error.
  auto del = [this] { return Run(DeleteCo(Ops())); };
  EXPECT_TRUE(del());
  EXPECT_FALSE(del());
}

// The annotation decides ownership and the label is consulted only when the annotation is absent.
// An object with neither is left alone, as are those outside the label selector or the resolver's
// namespaces.
TEST_F(ExecutorKubeTest, BulkCleanupDeletesOnlyOtherInstancesObjects) {
  // Annotation and label disagree here. The annotation names this instance, so the object must
  // stay despite the label "old".
  Apply(Deployment(
      "ns1", "mine",
      {{"annotations", {{"executorInstanceId", "me"}}}, {"labels", {{"executorInstanceId", "old"}}}}));
  Apply(Deployment("ns1", "old-annotated", {{"annotations", {{"executorInstanceId", "old"}}}}));
  Apply(Deployment("ns2", "old-labelled", {{"labels", {{"executorInstanceId", "old"}}}}));
  // An annotation that is present but empty still differs from "me", so this object is deleted,
  // unlike "unowned", which has no mark at all.
  Apply(Deployment("ns2", "empty-annotation", {{"annotations", {{"executorInstanceId", ""}}}}));
  Apply(Deployment("ns1", "unowned"));
  // Marked as another instance's, but its executorType is overridden, so the selector below does
  // not return it.
  Apply(Deployment(
      "ns1", "other-type",
      {{"labels", {{"executorType", "poolmgr"}}}, {"annotations", {{"executorInstanceId", "old"}}}}));
  // Kept because ns3 is not among the namespaces set at the top.
  Apply(Deployment("ns3", "unwatched", {{"annotations", {{"executorInstanceId", "old"}}}}));
  // The client is a parameter and not a capture: parameters are copied into the coroutine frame,
  // while captures stay in the lambda object, which may be gone when the coroutine resumes.
  Error err = Run([](kube::RestClientPtr c) -> boost::asio::awaitable<Error> {
    kube::ListOptions opts;
    opts.label_selector = "executorType=newdeploy";
    co_return co_await reaper::CleanupDeployments(Context::Background(), log::Logger(), c, "me", opts);
  }(client_));
  EXPECT_FALSE(err) << err.Text();
  for (auto [ns, name, stays] :
       std::vector<std::tuple<std::string, std::string, bool>>{{"ns1", "mine", true},
                                                               {"ns1", "old-annotated", false},
                                                               {"ns2", "old-labelled", false},
                                                               {"ns2", "empty-annotation", false},
                                                               {"ns1", "unowned", true},
                                                               {"ns1", "other-type", true},
                                                               {"ns3", "unwatched", true}}) {
    // GetObj gives a null JSON value for an object that does not exist, so "not null" means it
    // survived.
    EXPECT_EQ(stays, !GetObj(res::kDeployments, ns, name).is_null()) << ns << "/" << name;
  }
}

// A list the API server refuses ends every bulk pass at once with the server's own error, and nothing of
// the namespaces is deleted.
TEST_F(ExecutorKubeTest, BulkCleanupReturnsTheListErrorAndDeletesNothing) {
  // A working pass for instance "me" would delete this object, so its survival at the end shows
  // that the refused list stopped the deletion.
  Apply(Deployment("ns1", "old", {{"annotations", {{"executorInstanceId", "old"}}}}));
  using Bulk = boost::asio::awaitable<Error> (*)(Context, log::Logger, kube::RestClientPtr, std::string,
                                                 kube::ListOptions);
  // The four passes share one signature, so a table of function pointers can put each through the
  // same refused list.
  for (auto [what, bulk] :
       std::vector<std::pair<std::string, Bulk>>{{"deployments", reaper::CleanupDeployments},
                                                 {"pods", reaper::CleanupPods},
                                                 {"services", reaper::CleanupServices},
                                                 {"hpa", reaper::CleanupHpa}}) {
    SCOPED_TRACE(what);
    Error err = Run([](kube::RestClientPtr c, Bulk op) -> boost::asio::awaitable<Error> {
      kube::ListOptions opts;
      opts.label_selector = "executorType in (newdeploy";  // unbalanced: the server refuses it
      co_return co_await op(Context::Background(), log::Logger(), c, "me", opts);
    }(client_, bulk));
    // Fatal, because the kind of error can only be checked if there is one.
    ASSERT_TRUE(err);
    EXPECT_TRUE(kube::IsBadRequest(err)) << err.Text();
  }
  EXPECT_FALSE(GetObj(res::kDeployments, "ns1", "old").is_null());
}

TEST_F(ExecutorKubeTest, CleanupKubeObjectMatchesKindsWithoutCase) {
  Apply(Deployment("ns1", "a"));
  Apply(json{{"apiVersion", "v1"},
             {"kind", "Service"},
             {"metadata", {{"name", "s"}, {"namespace", "ns1"}}},
             {"spec", {{"ports", json::array({{{"port", 80}}})}}}});
  // The coroutine drops whatever the cleanup yields and returns a plain number, so each outcome is
  // judged by what the server still holds.
  auto cleanup = [this](std::string kind, std::string name) {
    Run([](kube::RestClientPtr c, fscache::ObjectReference ref) -> boost::asio::awaitable<int> {
      co_await reaper::CleanupKubeObject(Context::Background(), log::Logger(), c, ref);
      co_return 0;
    }(client_, fscache::ObjectReference{.kind = kind, .namespace_ = "ns1", .name = name}));
  };
  cleanup("ReplicaSet", "a");  // not handled: only logged
  EXPECT_FALSE(GetObj(res::kDeployments, "ns1", "a").is_null());
  // The upper-case kind must reach the same handler as "deployment", so the object is gone
  // afterwards.
  cleanup("DEPLOYMENT", "a");
  EXPECT_TRUE(GetObj(res::kDeployments, "ns1", "a").is_null());
  cleanup("deployment", "a");  // gone already: silent
  cleanup("Service", "s");
  EXPECT_TRUE(GetObj(res::kServices, "ns1", "s").is_null());
}

TEST_F(ExecutorKubeTest, ConfigMapsAndSecretsBecomeEnvSources) {
  for (const char* name : {"a", "b"}) {
    Apply(json{
        {"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", name}, {"namespace", "ns1"}}}});
  }
  Apply(json{{"apiVersion", "v1"}, {"kind", "Secret"}, {"metadata", {{"name", "s"}, {"namespace", "ns1"}}}});
  // Success gives the array of sources and failure the error's text as a JSON string, so one
  // comparison serves both.
  auto convert = [this](v1::Function fn) {
    return Run([](kube::RestClientPtr c, v1::Function f) -> boost::asio::awaitable<json> {
      Result<json> r = co_await util::ConvertConfigSecrets(Context::Background(), f, c);
      co_return r.ok() ? *r : json(r.error().Text());
    }(client_, std::move(fn)));
  };
  v1::Function fn = Fn();
  fn.spec.configmaps = {{.namespace_ = "ns1", .name = "a"}, {.namespace_ = "ns1", .name = "b"}};
  fn.spec.secrets = {{.namespace_ = "ns1", .name = "s"}};
  // ConfigMaps come before Secrets, and within each kind the order of the function's spec is kept.
  EXPECT_EQ(
      json::parse(
          R"([{"configMapRef":{"name":"a"}},{"configMapRef":{"name":"b"}},{"secretRef":{"name":"s"}}])"),
      convert(fn));
  v1::Function other = fn;
  // An empty namespace does not default to the function's own; it counts as a different one. The
  // Secret is wrong as well, yet the error names the config map, so config maps are checked first.
  other.spec.configmaps[1].namespace_ = "";
  other.spec.secrets[0].namespace_ = "elsewhere";
  EXPECT_EQ("function should not reference config map of different namespace", convert(other));
  v1::Function missing = fn;
  // The namespace is right and only the name is unknown, so the error comes from looking the
  // Secret up. If the conversion succeeded, get<std::string> would throw on the array and fail the
  // test.
  missing.spec.secrets[0].name = "nope";
  EXPECT_NE(std::string::npos, convert(missing).get<std::string>().find("not found"));
}

}  // namespace
}  // namespace quarvel::executor
