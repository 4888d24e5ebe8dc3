// The settings a deployment type reads at construction, and the Deployment it builds from them: neither
// talks to the API server for a function without Secret or ConfigMap references.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <optional>
#include <string>

#include "pkg/executor/deployexec/deploy_executor.h"
#include "test/support/scoped_env.h"

namespace quarvel::executor::deployexec {
namespace {

using nlohmann::json;
using test_support::ScopedEnv;

// Holds no state between calls: every test makes its own executor, and must set its ScopedEnv
// variables before calling Make, since a variable set afterwards comes too late for the settings.
class DeploymentSpecTest : public ::testing::Test {
 protected:
  // The patch belongs to the executor rather than to a function, so it is fixed here and applies
  // to whatever Build later passes in.
  std::shared_ptr<DeployExecutor> Make(const Traits& traits, std::optional<json> patch = std::nullopt) {
    DeployDeps deps;
    deps.instance_id = "inst0001";
    deps.pod_spec_patch = std::move(patch);
    deps.fetcher_config = std::make_shared<const fetcher::Config>(*fetcher::Config::Make("/userfunc"));
    Result<std::shared_ptr<DeployExecutor>> made = DeployExecutor::Make(traits, std::move(deps));
    EXPECT_TRUE(made.ok());
    return *made;
  }
  // The Deployment the type builds for `fn` with 3 replicas.
  json Build(const std::shared_ptr<DeployExecutor>& type, const v1::Function& fn,
             const std::optional<v1::Environment>& env) {
    // Captures nothing and takes its arguments by value, so the coroutine frame owns copies that
    // stay valid across the co_await.
    auto run = [](std::shared_ptr<DeployExecutor> t, v1::Function f,
                  std::optional<v1::Environment> e) -> boost::asio::awaitable<json> {
      Labels labels;
      labels["app"] = "x";
      Result<json> d = co_await t->GetDeploymentSpec(Context::Background(), f, e, 3, "obj", labels, Labels());
      json out;
      if (d.ok()) {
        out = *d;
      } else {
        // A failure is folded into the returned JSON under a top-level "error" key, which lets
        // tests compare the message text. Check for that key before reading the Deployment's
        // fields.
        out["error"] = d.error().Text();
      }
      co_return out;
    };
    boost::asio::io_context io;
    // co_spawn only queues the coroutine; io.run() below drives it on this thread until no work is
    // left. Calling done.get() before run() would block forever. An exception thrown in the
    // coroutine is rethrown by get().
    auto done = boost::asio::co_spawn(io, run(type, fn, env), boost::asio::use_future);
    io.run();
    return done.get();
  }
  static v1::Function Fn() {
    v1::Function fn;
    fn.metadata.name = "app";
    fn.metadata.namespace_ = "ns1";
    fn.metadata.uid = "uid-1";
    fn.spec.pod_spec = json::parse(R"({"containers": [{"name": "app", "image": "app:v1",
                                                       "ports": [{"containerPort": 8080}]}]})");
    return fn;
  }
  static v1::Environment Env() {
    v1::Environment env;
    env.metadata.name = "python";
    env.metadata.namespace_ = "ns1";
    env.metadata.annotations = {{"env-note", "y"}};
    env.spec.runtime.image = "runtime:v1";
    // A negative period is not copied to the pod: the newdeploy test expects 360 from this
    // environment.
    env.spec.termination_grace_period = -1;
    return env;
  }
  // Needs a successfully built Deployment with pod annotations, because operator[] on a const json
  // does not create missing keys and requires each one on the path to exist.
  static bool HasIstioAnnotation(const json& d) {
    return d["spec"]["template"]["metadata"]["annotations"].contains("sidecar.istio.io/inject");
  }
};

TEST_F(DeploymentSpecTest, SettingsReadAtConstruction) {
  struct Case {
    std::optional<std::string> istio, policy;
    bool want_istio;
    std::string want_policy;
  } cases[] = {
      {std::nullopt, std::nullopt, false, "IfNotPresent"},
      {"true", "Never", true, "Never"},
      {"yes", "never", false, "IfNotPresent"},  // not a boolean: false; policies only as written
      {"1", "Always", true, "Always"},
  };
  for (const Case& c : cases) {
    ScopedEnv istio("ENABLE_ISTIO", c.istio), policy("RUNTIME_IMAGE_PULL_POLICY", c.policy);
    auto type = Make(Traits::Container());
    EXPECT_EQ(type->use_istio(), c.want_istio) << c.istio.value_or("unset");
    EXPECT_EQ(type->image_pull_policy(), c.want_policy) << c.policy.value_or("unset");
  }
  // The variable prefixed for newdeploy wins over the shared one, so that type gets 7 seconds,
  // while the container type, with no variable of its own set here, takes the shared 9.
  ScopedEnv own("NEWDEPLOY_OBJECT_REAPER_INTERVAL", "7"), all("OBJECT_REAPER_INTERVAL", "9");
  EXPECT_EQ(Make(Traits::NewDeploy())->reaper_interval(), std::chrono::seconds(7));
  EXPECT_EQ(Make(Traits::Container())->reaper_interval(), std::chrono::seconds(9));
}

TEST_F(DeploymentSpecTest, IstioAnnotationOnContainerAlwaysOnNewdeployWithExternalNetworkOnly) {
  ScopedEnv istio("ENABLE_ISTIO", "true");
  EXPECT_TRUE(HasIstioAnnotation(Build(Make(Traits::Container()), Fn(), std::nullopt)));
  v1::Environment env = Env();
  EXPECT_FALSE(HasIstioAnnotation(Build(Make(Traits::NewDeploy()), Fn(), env)));
  // The executor's Istio setting is on in both builds, so this flag alone turns the annotation
  // from absent to present.
  env.spec.allow_access_to_external_network = true;
  json d = Build(Make(Traits::NewDeploy()), Fn(), env);
  EXPECT_TRUE(HasIstioAnnotation(d));
  // The Istio entry must be added to the environment's own annotations, not replace them.
  EXPECT_EQ(d["spec"]["template"]["metadata"]["annotations"]["env-note"], "y");
}

TEST_F(DeploymentSpecTest, ContainerSpecTakesTheFunctionsPodSpec) {
  json d = Build(Make(Traits::Container()), Fn(), std::nullopt);
  ASSERT_FALSE(d.contains("error")) << d.dump();
  EXPECT_EQ(d["spec"]["replicas"], 3);
  const json& pod = d["spec"]["template"]["spec"];
  EXPECT_EQ(pod["terminationGracePeriodSeconds"], 360);
  // Exactly one container means no fetcher was added, unlike newdeploy. The ASSERT also protects
  // the indexing below.
  ASSERT_EQ(pod["containers"].size(), 1u);
  EXPECT_EQ(pod["containers"][0]["image"], "app:v1");
  // The preStop sleep equals the grace period of 360 seconds. The two plain strings form a JSON
  // array, not a key and value.
  EXPECT_EQ(pod["containers"][0]["lifecycle"]["preStop"]["exec"]["command"], json({"/bin/sleep", "360"}));
  EXPECT_EQ(d["metadata"]["ownerReferences"][0]["kind"], "Function");

  v1::Function bare = Fn();
  bare.spec.pod_spec.reset();
  // If the build wrongly succeeded, indexing this non-const result would yield null, so the
  // comparison would fail rather than pass.
  EXPECT_EQ(Build(Make(Traits::Container()), bare, std::nullopt)["error"],
            "podSpec is not set for function app");
}

TEST_F(DeploymentSpecTest, NewdeployMergesTemplatePatchPullSecretAndRuntimePodSpec) {
  // A patch whose volume list cannot merge (one name twice): that list stays out, the rest applies.
  json patch = json::parse(R"({"nodeSelector": {"disk": "ssd"},
                               "volumes": [{"name": "v", "emptyDir": {}}, {"name": "v", "emptyDir": {}}]})");
  v1::Environment env = Env();
  env.spec.image_pull_secret = "regcred";
  // The nested braces matter: "env" must become an array holding one object, and one pair fewer
  // would make it an object.
  env.spec.runtime.container = json{{"name", "rt"}, {"env", {{{"name", "EXTRA"}, {"value", "1"}}}}};
  env.spec.runtime.pod_spec =
      json::parse(R"({"containers": [{"name": "rt"}, {"name": "side", "image": "s"}]})");
  json d = Build(Make(Traits::NewDeploy(), patch), Fn(), env);
  ASSERT_FALSE(d.contains("error")) << d.dump();
  const json& pod = d["spec"]["template"]["spec"];
  EXPECT_EQ(pod["nodeSelector"]["disk"], "ssd");
  // A volumes list from another source is allowed, so only the quoted name "v" is searched for.
  // The contains check must come first, as pod is const.
  EXPECT_FALSE(pod.contains("volumes") && pod["volumes"].dump().find("\"v\"") != std::string::npos);
  EXPECT_EQ(pod["imagePullSecrets"], json::parse(R"([{"name": "regcred"}])"));
  EXPECT_EQ(pod["terminationGracePeriodSeconds"], 360);
  std::vector<std::string> names;
  for (const json& c : pod["containers"]) names.push_back(c["name"]);
  // The main container bears the template's name; the fetcher found it; the runtime pod template's other
  // container joined.
  EXPECT_EQ(names, (std::vector<std::string>{"rt", "fetcher", "side"}));
  EXPECT_EQ(pod["containers"][0]["image"], "runtime:v1");
  // Index 1, because the template's variables are appended after an entry the builder has already
  // put in the list.
  EXPECT_EQ(pod["containers"][0]["env"][1]["name"], "EXTRA");

  // The runtime container is still named "rt", but the pod template now lists only "other". A
  // template with containers must include the main one, or the build fails instead of adding it.
  env.spec.runtime.pod_spec = json::parse(R"({"containers": [{"name": "other"}]})");
  EXPECT_EQ(Build(Make(Traits::NewDeploy()), Fn(), env)["error"],
            "runtime container rt not found in pod spec");
}

}  // namespace
}  // namespace quarvel::executor::deployexec
