/*
 * Tests how a pool derives its names, labels and Deployment from an Environment, and how it keeps
 * that Deployment in step with the API server. The first tests call free functions and need no
 * server. The others share a fixture that starts a kubesim and a client for it, then either
 * generate a spec in memory or run the pool's create, update and destroy calls and read the
 * Deployment back. Those calls are awaitables and must go through the fixture's IO thread. An
 * owned Deployment also needs its Environment stored first.
 */
#include "pkg/executor/poolmgr/generic_pool.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "lib/kube/config/config.h"
#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/executor/util/pod_spec_fields.h"
#include "test/lib/kube/rest/run.h"
#include "test/support/kubesim.h"
#include "test/support/scoped_env.h"

namespace quarvel::executor::poolmgr {
namespace {

using nlohmann::json;
using test_support::ScopedEnv;

// The defaults carry expectations used further down. The "managed" label collides with the pool's
// own key, so the label tests show which value wins. The grace period of -1 stands for "not set",
// and version 2 makes the pool ignore its poolsize.
v1::Environment Env(const std::string& name = "python", const std::string& ns = "default",
                    const std::string& rv = "12345") {
  v1::Environment env;
  env.metadata.name = name;
  env.metadata.namespace_ = ns;
  env.metadata.resource_version = rv;
  env.metadata.uid = "env-uid";
  env.metadata.labels = {{"team", "a"}, {"managed", "no"}};
  env.metadata.annotations = {{"note", "x"}};
  env.spec.version = 2;
  env.spec.runtime.image = "runtime:1";
  env.spec.poolsize = 3;
  env.spec.termination_grace_period = -1;
  return env;
}

TEST(PoolNamesTest, PoolNameTable) {
  struct Case {
    std::string name, ns, want;
  };
  const std::string n20(20, 'n'), s20(20, 's'), n18(18, 'n'), s18(18, 's'), n30(30, 'n');
  // The limit applies to name and namespace together, not to each: 30 + 5 = 35 characters stay
  // whole, as do 18 + 18 = 36. At 20 + 20 = 40 both parts are cut to 18. At 30 + 10 = 40 the name
  // is cut to 18, while the namespace of 10 is already short enough. Upper case is lowered because
  // Kubernetes object names must be lower case.
  for (const Case& c :
       {Case{"python", "default", "poolmgr-python-default-12345"},
        Case{n20, s20, "poolmgr-" + n18 + "-" + s18 + "-12345"},
        Case{n18, s18, "poolmgr-" + n18 + "-" + s18 + "-12345"},
        Case{n30, "sssss", "poolmgr-" + n30 + "-sssss-12345"},
        Case{n30, std::string(10, 's'), "poolmgr-" + n18 + "-" + std::string(10, 's') + "-12345"},
        Case{"PyThon", "Dev", "poolmgr-python-dev-12345"}}) {
    EXPECT_EQ(c.want, GetPoolName(Env(c.name, c.ns))) << c.name << "/" << c.ns;
  }
}

TEST(PoolNamesTest, LabelsAndAnnotations) {
  const v1::Environment env = Env();
  // The Environment's own labels are carried over, but "managed" turns from "no" to "true": the
  // pool's keys override the user's.
  EXPECT_EQ((Labels{{"team", "a"},
                    {"managed", "true"},
                    {"executorType", "poolmgr"},
                    {"environmentName", "python"},
                    {"environmentNamespace", "default"},
                    {"environmentUid", "env-uid"}}),
            GetEnvironmentPoolLabels(env));
  EXPECT_EQ((Labels{{"note", "x"}, {"executorInstanceId", "abcd1234"}}),
            GetDeployAnnotations(env, "abcd1234"));
}

TEST(PoolNamesTest, FunctionLabelsAddressesAndCpuShare) {
  v1::ObjectMeta fn;
  fn.name = "hello";
  fn.namespace_ = "fns";
  fn.uid = "fn-uid";
  Labels want = GetEnvironmentPoolLabels(Env());
  // A pod that serves a function differs from a pool pod in this value as well as in the added
  // function keys. The pool's selector includes managed=true, so a pod relabelled this way no
  // longer counts towards the pool.
  want["managed"] = "false";
  want["functionName"] = "hello";
  want["functionUid"] = "fn-uid";
  want["functionNamespace"] = "fns";
  EXPECT_EQ(want, LabelsForFunction(Env(), fn));

  // "host:8000" shows that a colon alone does not make an address IPv6, and the empty string is
  // accepted and answers false.
  for (const auto& [text, v6] : std::vector<std::pair<std::string, bool>>{
           {"10.0.0.1", false}, {"fd00::1", true}, {"::1", true}, {"host:8000", false}, {"", false}}) {
    EXPECT_EQ(v6, IsIPv6(text)) << text;
  }
  struct Case {
    std::string cpu;
    std::string want;
  };
  // The share is 85%: 1500m gives 1275m and 2 cores, or 2000m, give 1700m. For 1m the product is
  // 0.85m, which must come out as 1m and not be truncated to zero, whereas a true zero stays "0".
  for (const Case& c : {Case{"1500m", "1275m"}, Case{"0", "0"}, Case{"1m", "1m"}, Case{"2", "1700m"}}) {
    Result<kube::Quantity> got = GetPercent(kube::Quantity::MustParse(c.cpu), 0.85);
    ASSERT_TRUE(got.ok()) << c.cpu;
    EXPECT_EQ(c.want, got->String()) << c.cpu;
  }
}

class GenericPoolTest : public ::testing::Test {
 protected:
  GenericPoolTest() {
    fetcher_ = std::make_shared<fetcher::Config>(*fetcher::Config::Make("/userfunc"));
    auto cfg = kube::LoadRestConfig({.kubeconfig = sim_.kubeconfig()});
    EXPECT_TRUE(cfg.ok());
    // The client is bound to the executor of io_, which is why the tests hand its awaitables to
    // io_.Run.
    kube_ = *kube::RestClient::Make(io_.executor(), *cfg);
  }

  // The pool lives in the Environment's own namespace here. A test that needs the two to differ
  // has to construct GenericPool itself.
  std::unique_ptr<GenericPool> Pool(const v1::Environment& env, const std::string& instance = "inst0001",
                                    bool istio = false, std::optional<json> patch = std::nullopt) {
    return std::make_unique<GenericPool>(
        PoolDeps{log::Logger(), kube_, fetcher_, instance, istio, std::move(patch)}, env,
        env.metadata.namespace_);
  }

  // Makes a fresh pool for each call, so a test can edit its Environment between calls without an
  // earlier pool's state showing through. Generation is synchronous and is not run on io_.
  json Spec(const v1::Environment& env, bool istio = false, std::optional<json> patch = std::nullopt) {
    Result<json> spec = Pool(env, "inst0001", istio, std::move(patch))->GenDeploymentSpec(env);
    EXPECT_TRUE(spec.ok()) << spec.error().Text();
    if (spec.ok()) {
      // The check returns an error, so false means it found nothing to object to. Every spec
      // obtained through this helper passes it, including those made with a patch.
      EXPECT_FALSE(util::CheckPodSpecFields((*spec)["template"]["spec"])) << spec->dump(1);
    }
    return spec.ok() ? *spec : json();
  }

  // Looks in "default" only; a pool placed in another namespace has to be fetched directly.
  Result<json> GetDeployment(const std::string& name) {
    return io_.Run(kube_->Get(Context::Background(), kube::resources::kDeployments, "default", name));
  }

  // The Environment stored in kubesim (the pool Deployment's owner must exist, or the garbage collector
  // takes the Deployment), with the UID kubesim gave it.
  v1::Environment Stored(v1::Environment env) {
    json obj = v1::ToJson(env);
    obj["apiVersion"] = "quarvel.io/v1";
    obj["kind"] = "Environment";
    // The server assigns both fields, and Kubernetes refuses a create request that already carries
    // a resourceVersion.
    obj["metadata"].erase("uid");
    obj["metadata"].erase("resourceVersion");
    Result<json> created =
        io_.Run(kube_->Create(Context::Background(), kube::resources::kEnvironments, "default", obj));
    EXPECT_TRUE(created.ok()) << created.error().Text();
    // Only the UID is taken back. The resource version stays at the fixed "12345", which keeps the
    // pool's name predictable although the stored object has another one.
    env.metadata.uid = (*created)["metadata"]["uid"];
    return env;
  }

  // Declared ahead of the simulator and the client, these are constructed before them and
  // destroyed after them, so a setting in the caller's shell cannot change the expected owner
  // references or pull policy.
  ScopedEnv owner_refs_{"DISABLE_OWNER_REFERENCES", std::nullopt};
  ScopedEnv policy_{"RUNTIME_IMAGE_PULL_POLICY", std::nullopt};
  test_support::Kubesim sim_;
  kube::testing::IoThread io_;
  kube::RestClientPtr kube_;
  std::shared_ptr<const fetcher::Config> fetcher_;
};

TEST_F(GenericPoolTest, ReplicasFollowVersionSizeAndFunctionsPerPod) {
  struct Case {
    int64_t version, size;
    std::string per_pod;
    int64_t want;
  };
  // Version 2 gives 3 replicas whatever the poolsize, here 10, while version 3 follows the
  // poolsize. "infinite" functions per container need just one pod, and that wins over both a
  // poolsize of 10 and one of 0.
  for (const Case& c :
       {Case{2, 10, "", 3}, Case{3, 10, "", 10}, Case{3, 10, "infinite", 1}, Case{1, 0, "infinite", 1}}) {
    v1::Environment env = Env();
    env.spec.version = c.version;
    env.spec.poolsize = c.size;
    env.spec.allowed_functions_per_container = c.per_pod;
    EXPECT_EQ(c.want, Spec(env)["replicas"]) << c.version << " " << c.size << " " << c.per_pod;
  }
}

TEST_F(GenericPoolTest, PodTemplate) {
  v1::Environment env = Env();
  env.spec.resources = {{"limits", {{"cpu", "1"}}}};
  const json spec = Spec(env);
  const json& pod = spec["template"]["spec"];
  // The API server rejects a Deployment whose selector does not match its template's labels, so
  // both are compared with the same set.
  EXPECT_EQ(GetEnvironmentPoolLabels(env), spec["selector"]["matchLabels"].get<Labels>());
  EXPECT_EQ(json({{"team", "a"},
                  {"managed", "true"},
                  {"executorType", "poolmgr"},
                  {"environmentName", "python"},
                  {"environmentNamespace", "default"},
                  {"environmentUid", "env-uid"}}),
            spec["template"]["metadata"]["labels"]);
  // The instance id is absent from the template. It belongs to the Deployment's own annotations,
  // where a new id does not alter the template and so starts no rollout.
  EXPECT_EQ(json({{"note", "x"}}), spec["template"]["metadata"]["annotations"]);
  // The Environment's -1 becomes 360 seconds, and the preStop sleep of both containers uses the
  // same number.
  EXPECT_EQ(360, pod["terminationGracePeriodSeconds"]);
  EXPECT_EQ("quarvel-fetcher", pod["serviceAccountName"]);
  ASSERT_EQ(2u, pod["containers"].size());
  const json& runtime = pod["containers"][0];
  EXPECT_EQ("python", runtime["name"]);
  EXPECT_EQ("runtime:1", runtime["image"]);
  EXPECT_EQ("IfNotPresent", runtime["imagePullPolicy"]);
  EXPECT_EQ(json({"/bin/sleep", "360"}), runtime["lifecycle"]["preStop"]["exec"]["command"]);
  EXPECT_EQ(json({{{"name", "http-fetcher"}, {"containerPort", 8000}},
                  {{"name", "http-env"}, {"containerPort", 8888}}}),
            runtime["ports"]);
  EXPECT_EQ(env.spec.resources, runtime["resources"]);
  EXPECT_EQ(4u, runtime["volumeMounts"].size());
  EXPECT_EQ("fetcher", pod["containers"][1]["name"]);
  EXPECT_EQ(json({"/bin/sleep", "360"}), pod["containers"][1]["lifecycle"]["preStop"]["exec"]["command"]);

  // Zero is a real value and must not fall back to 360.
  env.spec.termination_grace_period = 0;
  env.spec.allow_access_to_external_network = false;
  const json zero = Spec(env, /*istio=*/true);
  EXPECT_EQ(0, zero["template"]["spec"]["terminationGracePeriodSeconds"]);
  EXPECT_EQ(json({"/bin/sleep", "0"}),
            zero["template"]["spec"]["containers"][0]["lifecycle"]["preStop"]["exec"]["command"]);
  EXPECT_FALSE(zero["template"]["metadata"]["annotations"].contains("sidecar.istio.io/inject"));
  // The annotation "false", which keeps the Istio sidecar out of the pod, appears only when Istio
  // is on and external access is allowed. Either condition alone leaves it out.
  env.spec.allow_access_to_external_network = true;
  EXPECT_EQ("false", Spec(env, true)["template"]["metadata"]["annotations"]["sidecar.istio.io/inject"]);
  EXPECT_FALSE(Spec(env, false)["template"]["metadata"]["annotations"].contains("sidecar.istio.io/inject"));
}

TEST_F(GenericPoolTest, EnvironmentAdditionsAndThePatch) {
  v1::Environment env = Env();
  env.spec.image_pull_secret = "reg";
  env.spec.runtime.container = json{{"name", "rt"}, {"env", {{{"name", "A"}, {"value", "1"}}}}};
  // The container "rt" occurs in both places, so the two are merged: the image comes from here and
  // the variable A from the runtime container.
  env.spec.runtime.pod_spec =
      json{{"containers", {{{"name", "rt"}, {"image", "custom:2"}}, {{"name", "side"}, {"image", "side:1"}}}},
           {"nodeName", "n1"}};
  const json patch = {{"imagePullSecrets", {{{"name", "from-patch"}}}}, {"hostname", "h"}};
  const json pod = Spec(env, false, patch)["template"]["spec"];
  std::vector<std::string> names;
  for (const json& c : pod["containers"]) names.push_back(c["name"]);
  // The merged container keeps its place at the front, and the extra one is appended after the
  // fetcher.
  EXPECT_EQ((std::vector<std::string>{"rt", "fetcher", "side"}), names);
  EXPECT_EQ("custom:2", pod["containers"][0]["image"]);
  EXPECT_EQ("A", pod["containers"][0]["env"][0]["name"]);
  EXPECT_EQ(4u, pod["containers"][0]["volumeMounts"].size());  // the fetcher's mounts went to "rt"
  EXPECT_EQ(json({{{"name", "reg"}}}),
            pod["imagePullSecrets"]);  // the Environment's secret replaces the patch's
  EXPECT_EQ("h", pod["hostname"]);
  EXPECT_EQ("n1", pod["nodeName"]);

  // A named runtime container that the runtime pod spec does not have.
  env.spec.runtime.pod_spec = json{{"containers", {{{"name", "other"}}}}};
  Result<json> missing = Pool(env)->GenDeploymentSpec(env);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("runtime container rt not found in pod spec", missing.error().Text());

  // A runtime container clashing with the generated one (a port of the same name) fails building the
  // Deployment.
  env.spec.runtime.pod_spec.reset();
  // The generated runtime container already has a port named "http-env" on 8888, so the merge must
  // report the clash instead of choosing between the two numbers.
  env.spec.runtime.container = json{{"ports", {{{"name", "http-env"}, {"containerPort", 9}}}}};
  Result<json> clash = Pool(env)->GenDeploymentSpec(env);
  ASSERT_FALSE(clash.ok());
  EXPECT_EQ("duplicate name in v1.ContainerPort: http-env", clash.error().Text());
}

TEST_F(GenericPoolTest, DeploymentLifecycle) {
  const v1::Environment env = Stored(Env());
  const std::string name = "poolmgr-python-default-12345";
  auto pool = Pool(env);
  // The call yields an Error that is true when set, so ASSERT_FALSE means success.
  ASSERT_FALSE(io_.Run(pool->CreatePoolDeployment(Context::Background(), env)));
  Result<json> created = GetDeployment(name);
  ASSERT_TRUE(created.ok()) << created.error().Text();
  EXPECT_EQ("inst0001", (*created)["metadata"]["annotations"]["executorInstanceId"]);
  EXPECT_EQ(json({{"apiVersion", "quarvel.io/v1"},
                  {"kind", "Environment"},
                  {"name", "python"},
                  {"uid", env.metadata.uid},
                  {"controller", true},
                  {"blockOwnerDeletion", true}}),
            (*created)["metadata"]["ownerReferences"][0]);
  EXPECT_EQ(3, (*created)["spec"]["replicas"]);
  const std::string rv = (*created)["metadata"]["resourceVersion"];
  // The pool keeps the object as the server returned it, with its resource version, and not just
  // what it sent.
  EXPECT_EQ(rv, pool->deployment()["metadata"]["resourceVersion"]);

  // The same instance takes its own Deployment as it is; another instance replaces it.
  ASSERT_FALSE(io_.Run(Pool(env)->CreatePoolDeployment(Context::Background(), env)));
  // An unchanged resource version proves that nothing was written, which comparing the contents
  // would not.
  EXPECT_EQ(rv, (*GetDeployment(name))["metadata"]["resourceVersion"]);
  auto next = Pool(env, "inst0002");
  ASSERT_FALSE(io_.Run(next->CreatePoolDeployment(Context::Background(), env)));
  Result<json> replaced = GetDeployment(name);
  EXPECT_NE(rv, (*replaced)["metadata"]["resourceVersion"]);
  EXPECT_EQ("inst0002", (*replaced)["metadata"]["annotations"]["executorInstanceId"]);

  // An Environment of the same resource version changes nothing; a new one rewrites the Deployment under
  // its old name.
  const std::string before = (*replaced)["metadata"]["resourceVersion"];
  ASSERT_FALSE(io_.Run(next->UpdatePoolDeployment(Context::Background(), env)));
  EXPECT_EQ(before, (*GetDeployment(name))["metadata"]["resourceVersion"]);
  v1::Environment changed = Env("python", "default", "12346");
  // Env() fills in a fixed UID that no stored object has. Without the real one the owner reference
  // would point at nothing and the garbage collector could take the Deployment.
  changed.metadata.uid = env.metadata.uid;
  changed.spec.runtime.image = "runtime:2";
  // Needed for the next line to count: under version 2 the replicas would stay at 3 instead of
  // becoming 5.
  changed.spec.version = 3;
  changed.spec.poolsize = 5;
  ASSERT_FALSE(io_.Run(next->UpdatePoolDeployment(Context::Background(), changed)));
  Result<json> updated = GetDeployment(name);
  EXPECT_EQ("runtime:2", (*updated)["spec"]["template"]["spec"]["containers"][0]["image"]);
  EXPECT_EQ(5, (*updated)["spec"]["replicas"]);
  // The pool adopts the new Environment, so its version becomes the one later updates are compared
  // with.
  EXPECT_EQ("12346", next->env().metadata.resource_version);

  ASSERT_FALSE(io_.Run(next->Destroy(Context::Background())));
  Result<json> gone = GetDeployment(name);
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(kube::IsNotFound(gone.error()));
  // Destroying again reports the API server's error.
  EXPECT_TRUE(io_.Run(next->Destroy(Context::Background())));
}

TEST_F(GenericPoolTest, NoOwnerReferenceWhenDisabledOrAcrossNamespaces) {
  // A pool in a function namespace of its own survives the garbage collector: no owner reference there.
  const v1::Environment env = Stored(Env());
  // Owner references cannot cross namespaces in Kubernetes: an owner in "default" would look
  // missing from "fns", and the Deployment would be collected.
  auto pool = std::make_unique<GenericPool>(PoolDeps{log::Logger(), kube_, fetcher_, "inst0001"}, env, "fns");
  EXPECT_FALSE(pool->GenDeploymentMeta(env).contains("ownerReferences"));
  ASSERT_FALSE(io_.Run(pool->CreatePoolDeployment(Context::Background(), env)));
  // Moves the simulator's clock on before the lookup, so that a wrongly owned Deployment has time
  // to disappear.
  sim_.clock()->Advance(std::chrono::seconds(5));
  Result<json> kept =
      io_.Run(kube_->Get(Context::Background(), kube::resources::kDeployments, "fns", GetPoolName(env)));
  EXPECT_TRUE(kept.ok()) << kept.error().Text();

  // This pool shares the Environment's namespace, so only the variable can account for the missing
  // reference.
  ScopedEnv off("DISABLE_OWNER_REFERENCES", "true");
  EXPECT_FALSE(Pool(env)->GenDeploymentMeta(env).contains("ownerReferences"));
}

}  // namespace
}  // namespace quarvel::executor::poolmgr
