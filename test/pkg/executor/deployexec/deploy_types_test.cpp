// The "newdeploy" and "container" executor types against the kubesim binary: its controllers run the
// Deployments, ReplicaSets and autoscalers, its kubelet runs the stand-in fetcher and runtime as the pods'
// containers, its proxy serves the Services by name through the hosts file. The executor runs in this
// process, started as the bundle starts it.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/base64.h"
#include "lib/core/io_pool.h"
#include "lib/http/client/client.h"
#include "lib/http/hosts_file.h"
#include "lib/kube/config/config.h"
#include "lib/kube/rest/client.h"
#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/crd/client_generator.h"
#include "pkg/executor/client/client.h"
#include "pkg/executor/deployexec/deploy_executor.h"
#include "pkg/executor/metrics/metrics.h"
#include "pkg/executor/newdeploy/newdeploy.h"
#include "pkg/executor/start.h"
#include "pkg/generated/clientset.h"
#include "pkg/router/start.h"
#include "pkg/utils/manager/manager.h"
#include "test/support/eventually.h"
#include "test/support/free_port.h"
#include "test/support/kubesim_binary.h"
#include "test/support/running_group.h"
#include "test/support/scoped_env.h"
#include "test/support/test_paths.h"
#include "tools/standin/fetcher/archive.h"

namespace quarvel::executor::deployexec {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const bool kEnvironment = [] {
  unsetenv("QUARVEL_RESOURCE_NAMESPACES");
  unsetenv("QUARVEL_DEFAULT_NAMESPACE");
  unsetenv("QUARVEL_FUNCTION_NAMESPACE");
  unsetenv("ADOPT_EXISTING_RESOURCES");
  unsetenv("SERVICEACCOUNT_CHECK_ENABLED");
  unsetenv("FETCHER_IMAGE");
  unsetenv("ENABLE_ISTIO");
  return true;
}();

template <typename Pred>
bool Eventually(Pred pred, std::chrono::milliseconds limit = 30s) {
  return test_support::Eventually(std::move(pred), limit);
}

struct Answer {
  int status = 0;
  std::string body;
};

boost::asio::awaitable<Answer> Call(http::ClientPtr client, std::string method, std::string url,
                                    std::string body) {
  auto req = http::NewRequest(Context::Background(), method, url, http::Body::FromString(body));
  auto resp = co_await client->RoundTrip(*req);
  if (!resp.ok()) co_return Answer{-1, resp.error().Text()};
  auto text = co_await resp->body.ReadAll();
  co_return Answer{resp->status, text.ok() ? *text : ""};
}

// One executor process: StartExecutor with the real deployment types, until it goes.
class ExecutorInstance {
 public:
  ExecutorInstance(IoPool& pool, const std::string& kubeconfig) : pool_(pool) {
    clients_ = std::make_unique<crd::ClientGenerator>(pool.io_context().get_executor(),
                                                      crd::ClientGeneratorOptions{.kubeconfig = kubeconfig});
    StartOptions options;
    options.port = port_;
    options.serve_metrics = false;
    options.runtime_patch_path = "/nonexistent/patch.yaml";
    Error err = StartExecutor(run_.ctx(), *clients_, getenv("TEST_LOG") ? log::New({}) : log::Logger(),
                              run_.group(), pool.io_context(), std::move(options));
    EXPECT_FALSE(err) << err.Text();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  IoPool& pool_;
  std::unique_ptr<crd::ClientGenerator> clients_;
  test_support::RunningGroup run_;  // stopped before the clients its tasks use go
  int port_ = test_support::FreeLoopbackPort();
};

// One router process in front of an executor, its functions reached at "/quarvel-function/<name>".
class RouterInstance {
 public:
  RouterInstance(IoPool& pool, const std::string& kubeconfig, const std::string& executor_url) {
    clients_ = std::make_unique<crd::ClientGenerator>(pool.io_context().get_executor(),
                                                      crd::ClientGeneratorOptions{.kubeconfig = kubeconfig});
    // The router makes its executor client itself, as the bundle has it do.
    router::StartOptions options;
    options.executor_url = executor_url;
    options.port = port_;
    options.serve_metrics = false;
    options.feature_config_path = "/nonexistent/config.yaml";
    Error err = router::Start(run_.ctx(), *clients_, getenv("TEST_LOG") ? log::New({}) : log::Logger(),
                              run_.group(), nullptr, pool.io_context(), options);
    EXPECT_FALSE(err) << err.Text();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::vector<std::unique_ptr<test_support::ScopedEnv>> env_ = [] {
    std::vector<std::unique_ptr<test_support::ScopedEnv>> env;
    for (auto [k, v] :
         std::vector<std::pair<const char*, const char*>>{{"ROUTER_ROUND_TRIP_TIMEOUT", "1s"},
                                                          {"ROUTER_ROUNDTRIP_TIMEOUT_EXPONENT", "2"},
                                                          {"ROUTER_ROUND_TRIP_KEEP_ALIVE_TIME", "30s"},
                                                          {"ROUTER_ROUND_TRIP_DISABLE_KEEP_ALIVE", "false"},
                                                          {"ROUTER_ROUND_TRIP_MAX_RETRIES", "10"},
                                                          {"DEBUG_ENV", "false"},
                                                          {"USE_ENCODED_PATH", "false"}}) {
      env.push_back(std::make_unique<test_support::ScopedEnv>(k, v));
    }
    return env;
  }();
  std::unique_ptr<crd::ClientGenerator> clients_;
  test_support::RunningGroup run_;  // stopped before the clients its tasks use go
  int port_ = test_support::FreeLoopbackPort();
};

class DeployTypesTest : public ::testing::Test {
 protected:
  DeployTypesTest() {
    pool_.Start();
    auto cfg = kube::LoadKubeconfigFiles(sim_.kubeconfig());
    EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
    kube_ = kube::RestClient::Make(pool_.io_context().get_executor(), *cfg).value();
    http_ = http::Client::Make(pool_.io_context().get_executor(),
                               {.connect_timeout = 2s, .disable_keep_alive = true, .proxy = nullptr})
                .value();
  }
  ~DeployTypesTest() override {
    http_.reset();
    kube_.reset();
    pool_.Stop();
    pool_.Join();
  }

  // The kube calls carry no deadline of their own: one that hangs ends the test here, saying so, rather
  // than at ctest's time-out with no word of where it stood.
  template <typename T>
  T Run(boost::asio::awaitable<T> aw) {
    std::future<T> done = boost::asio::co_spawn(pool_.io_context(), std::move(aw), boost::asio::use_future);
    if (done.wait_for(60s) != std::future_status::ready) {
      std::fprintf(stderr, "a call to kubesim did not end within 60 s\n");
      std::abort();
    }
    return done.get();
  }
  // The object as the API has it now, or null.
  json Get(const kube::Resource& r, const std::string& name, const std::string& ns = "default") {
    return Run([](kube::RestClientPtr c, const kube::Resource* res, std::string n,
                  std::string nm) -> boost::asio::awaitable<json> {
      Result<json> got = co_await c->Get(Context::Background(), *res, n, nm);
      co_return got.ok() ? *got : json();
    }(kube_, &r, ns, name));
  }
  json Create(const kube::Resource& r, json obj, const std::string& ns = "default") {
    return Write(&kube::RestClient::Create, r, std::move(obj), ns);
  }
  json Update(const kube::Resource& r, json obj, const std::string& ns = "default") {
    return Write(&kube::RestClient::Update, r, std::move(obj), ns);
  }
  // Create or Update: the object as the API stored it; a refusal fails the test.
  using WriteCall = boost::asio::awaitable<Result<json>> (kube::RestClient::*)(Context, const kube::Resource&,
                                                                               std::string, json);
  json Write(WriteCall call, const kube::Resource& r, json obj, const std::string& ns) {
    json stored = Run([](kube::RestClientPtr c, WriteCall call, const kube::Resource* res, std::string n,
                         json o) -> boost::asio::awaitable<json> {
      Result<json> got = co_await (c.get()->*call)(Context::Background(), *res, n, std::move(o));
      co_return got.ok() ? *got : json{{"error", got.error().Text()}};
    }(kube_, call, &r, ns, std::move(obj)));
    EXPECT_FALSE(stored.contains("error")) << stored.dump();
    return stored;
  }
  void Delete(const kube::Resource& r, const std::string& name, const std::string& ns = "default") {
    Run([](kube::RestClientPtr c, const kube::Resource* res, std::string n,
           std::string nm) -> boost::asio::awaitable<int> {
      (void)co_await c->Delete(Context::Background(), *res, n, nm);
      co_return 0;
    }(kube_, &r, ns, name));
  }
  Answer Http(const std::string& method, const std::string& url, const std::string& body = "") {
    return Run(Call(http_, method, url, body));
  }
  // The executor's answer for the function: the address its type hands out.
  Answer ServiceFor(const ExecutorInstance& executor, const json& fn) {
    return Http("POST", executor.url() + "/v2/getServiceForFunction", fn.dump());
  }

  json Environment(const std::string& image, const std::string& ns = "default") {
    return Create(
        kube::resources::kEnvironments,
        {{"apiVersion", "quarvel.io/v1"},
         {"kind", "Environment"},
         {"metadata", {{"name", "python"}, {"namespace", ns}}},
         {"spec", {{"version", 2}, {"runtime", {{"image", image}}}, {"terminationGracePeriod", 1}}}},
        ns);
  }
  void Package(const std::string& name, const std::string& code, const std::string& ns = "default") {
    Create(
        kube::resources::kPackages,
        {{"apiVersion", "quarvel.io/v1"},
         {"kind", "Package"},
         {"metadata", {{"name", name}, {"namespace", ns}}},
         {"spec",
          {{"environment", {{"name", "python"}, {"namespace", ns}}},
           {"deployment",
            {{"type", "literal"}, {"literal", Base64Encode(tools::standin::ZipEntries({{name, code}}))}}}}}},
        ns);
  }
  static json Strategy(const std::string& type, int min, int max, int cpu) {
    return {{"StrategyType", "execution"},
            {"ExecutionStrategy",
             {{"ExecutorType", type}, {"MinScale", min}, {"MaxScale", max}, {"TargetCPUPercent", cpu}}}};
  }
  json NewdeployFunction(const std::string& name, json extra_spec = json::object(),
                         const std::string& ns = "default") {
    json spec = {{"environment", {{"name", "python"}, {"namespace", ns}}},
                 {"package", {{"packageref", {{"name", name}, {"namespace", ns}}}, {"functionName", name}}},
                 {"InvokeStrategy", Strategy("newdeploy", 1, 3, 50)}};
    spec.update(extra_spec);
    return Create(kube::resources::kFunctions,
                  {{"apiVersion", "quarvel.io/v1"},
                   {"kind", "Function"},
                   {"metadata", {{"name", name}, {"namespace", ns}}},
                   {"spec", spec}},
                  ns);
  }
  json ContainerFunction(const std::string& name, int port, const std::string& ns = "default") {
    json container = {
        {"name", name}, {"image", "app:v1"}, {"ports", json::array({{{"containerPort", port}}})}};
    // The runtime listens on its pod's own address at 8888; another port is taken on every address, so
    // only one pod at a time may use it.
    if (port != 8888) container["args"] = {"-listen", "0.0.0.0:" + std::to_string(port)};
    json spec = {
        {"podspec", {{"containers", json::array({container})}, {"terminationGracePeriodSeconds", 1}}},
        {"InvokeStrategy", Strategy("container", 1, 2, 0)}};
    return Create(kube::resources::kFunctions,
                  {{"apiVersion", "quarvel.io/v1"},
                   {"kind", "Function"},
                   {"metadata", {{"name", name}, {"namespace", ns}}},
                   {"spec", spec}},
                  ns);
  }
  static std::string ObjName(const std::string& type, const json& fn) {
    Result<v1::Function> typed = v1::FromJson<v1::Function>(fn);
    return GetObjName(type == "newdeploy" ? Kind::kNewDeploy : Kind::kContainer, *typed);
  }
  // The Deployment once it has an available pod.
  json Available(const std::string& name, const std::string& ns = "default") {
    json d;
    EXPECT_TRUE(Eventually([&] {
      d = Get(kube::resources::kDeployments, name, ns);
      return d.is_object() && d.value("/status/availableReplicas"_json_pointer, 0) >= 1;
    })) << d.dump();
    return d;
  }
  // The autoscaler, made once the Deployment is available.
  json Hpa(const std::string& name, const std::string& ns = "default") {
    json h;
    EXPECT_TRUE(Eventually(
        [&] { return !(h = Get(kube::resources::kHorizontalPodAutoscalers, name, ns)).is_null(); }));
    return h;
  }
  // What the function's Service answers at "/" (retried while its pods come up or load the function).
  Answer ThroughService(const std::string& address, const std::string& want) {
    Answer a;
    Eventually([&] {
      a = Http("GET", "http://" + address + "/");
      return a.body.find(want) != std::string::npos;
    });
    return a;
  }

  test_support::KubesimBinary sim_{{std::string("runtime*=exec ") + STANDIN_RUNTIME,
                                    std::string("app*=exec ") + STANDIN_RUNTIME,
                                    // The fetcher's command starts with its own path: drop it.
                                    std::string("quarvel/fetcher*=shift; exec ") + STANDIN_FETCHER}};
  test_support::ScopedEnv hosts_{http::kHostsFileEnv, sim_.hosts_file()};
  IoPool pool_{IoPool::Options{.io_threads = 2, .blocking_threads = 1}};
  kube::RestClientPtr kube_;
  http::ClientPtr http_;
};

TEST_F(DeployTypesTest, NewdeployFunctionRunsAsItsOwnDeploymentServiceAndAutoscaler) {
  ExecutorInstance executor(pool_, sim_.kubeconfig());
  json env = Environment("runtime:v1");
  Package("hello", "action: echo\n");
  json fn = NewdeployFunction("hello");
  const std::string name = ObjName("newdeploy", fn);
  EXPECT_EQ(name, "newdeploy-hello-default-" + fn["metadata"]["uid"].get<std::string>().substr(19));

  // The add handler creates everything without a request.
  json d = Available(name);
  json labels = {{"executorType", "newdeploy"},
                 {"environmentName", "python"},
                 {"environmentNamespace", "default"},
                 {"environmentUid", env["metadata"]["uid"]},
                 {"functionName", "hello"},
                 {"functionNamespace", "default"},
                 {"functionUid", fn["metadata"]["uid"]}};
  EXPECT_EQ(d["metadata"]["labels"], labels);
  EXPECT_EQ(d["metadata"]["annotations"]["functionResourceVersion"], fn["metadata"]["resourceVersion"]);
  const std::string instance = d["metadata"]["annotations"]["executorInstanceId"];
  EXPECT_EQ(instance.size(), 8u);
  EXPECT_EQ(d["metadata"]["ownerReferences"][0]["uid"], fn["metadata"]["uid"]);
  EXPECT_EQ(d["spec"]["replicas"], 1);
  EXPECT_EQ(d["spec"]["selector"]["matchLabels"], labels);
  EXPECT_EQ(d["spec"]["strategy"]["rollingUpdate"], json({{"maxSurge", "20%"}, {"maxUnavailable", "20%"}}));
  EXPECT_EQ(d["spec"]["revisionHistoryLimit"], 0);
  const json& pod = d["spec"]["template"]["spec"];
  EXPECT_EQ(pod["terminationGracePeriodSeconds"], 1);
  EXPECT_EQ(pod["serviceAccountName"], "quarvel-fetcher");
  ASSERT_EQ(pod["containers"].size(), 2u) << pod.dump();
  const json& main = pod["containers"][0];
  EXPECT_EQ(main["name"], "python");
  EXPECT_EQ(main["image"], "runtime:v1");
  EXPECT_EQ(main["ports"], json::parse(R"([{"name": "http-env", "containerPort": 8888}])"));
  EXPECT_EQ(main["env"], json::parse(R"([{"name": "RESOURCE_VERSION_COUNT", "value": "0"}])"));
  EXPECT_EQ(main["lifecycle"]["preStop"]["exec"]["command"], json({"/bin/sleep", "1"}));
  EXPECT_EQ(pod["containers"][1]["name"], "fetcher");

  json svc = Get(kube::resources::kServices, name);
  EXPECT_EQ(svc["spec"]["type"], "ClusterIP");
  EXPECT_EQ(svc["spec"]["selector"], labels);
  ASSERT_EQ(svc["spec"]["ports"].size(), 1u);
  EXPECT_EQ(svc["spec"]["ports"][0]["name"], "http-env");
  EXPECT_EQ(svc["spec"]["ports"][0]["port"], 80);
  EXPECT_EQ(svc["spec"]["ports"][0]["targetPort"], 8888);

  json hpa = Hpa(name);
  EXPECT_EQ(hpa["apiVersion"], "autoscaling/v2");
  EXPECT_EQ(hpa["spec"]["scaleTargetRef"]["name"], name);
  EXPECT_EQ(hpa["spec"]["minReplicas"], 1);
  EXPECT_EQ(hpa["spec"]["maxReplicas"], 3);
  EXPECT_EQ(hpa["spec"]["metrics"][0]["resource"]["target"]["averageUtilization"], 50);

  // A burst of first requests: one address, and the objects made once (the add handler's create and the
  // requests all went through the one creator).
  std::vector<std::thread> burst;
  std::vector<Answer> answers(6);
  for (size_t i = 0; i < answers.size(); ++i) {
    burst.emplace_back([&, i] { answers[i] = ServiceFor(executor, fn); });
  }
  for (std::thread& t : burst) t.join();
  for (const Answer& a : answers) EXPECT_EQ(a.body, name + ".default") << a.status;
  EXPECT_EQ(Get(kube::resources::kDeployments, name)["metadata"]["uid"], d["metadata"]["uid"]);
  const std::vector<std::string_view> fn_labels = {"hello", "default"};
  EXPECT_EQ(metrics::Shared().cold_starts.With(fn_labels).Value(), 1);

  // The function answers under its Service's name (the fetcher loaded the code when the pod started).
  Answer call = ThroughService(name + ".default", "\"function\"");
  EXPECT_EQ(call.status, 200) << call.body;

  // And through the router, which asks the executor for the address.
  RouterInstance router(pool_, sim_.kubeconfig(), executor.url());
  Answer routed;
  EXPECT_TRUE(Eventually([&] {
    routed = Http("GET", router.url() + "/quarvel-function/hello?x=1");
    return routed.status == 200;
  })) << routed.status
      << " " << routed.body;
  const json echoed = json::parse(routed.body, nullptr, false);
  EXPECT_TRUE(echoed.is_object() && echoed.value("query", "") == "x=1") << routed.body;

  // Deleting the Function removes its objects.
  Delete(kube::resources::kFunctions, "hello");
  EXPECT_TRUE(Eventually([&] {
    return Get(kube::resources::kDeployments, name).is_null() &&
           Get(kube::resources::kServices, name).is_null() &&
           Get(kube::resources::kHorizontalPodAutoscalers, name).is_null();
  }));
}

TEST_F(DeployTypesTest, ContainerFunctionRunsItsOwnImageBehindAServiceOnItsPort) {
  ExecutorInstance executor(pool_, sim_.kubeconfig());
  json fn = ContainerFunction("app", 8080);
  const std::string name = ObjName("container", fn);
  EXPECT_TRUE(name.starts_with("container-app-default-")) << name;
  json d = Available(name);
  const json& pod = d["spec"]["template"]["spec"];
  ASSERT_EQ(pod["containers"].size(), 1u) << pod.dump();
  EXPECT_EQ(pod["containers"][0]["image"], "app:v1");
  EXPECT_EQ(pod["containers"][0]["env"][0]["name"], "RESOURCE_VERSION_COUNT");
  EXPECT_EQ(d["metadata"]["labels"]["executorType"], "container");
  json svc = Get(kube::resources::kServices, name);
  EXPECT_EQ(svc["spec"]["ports"][0]["targetPort"], 8080);
  EXPECT_EQ(Hpa(name)["spec"]["maxReplicas"], 2);
  EXPECT_EQ(ServiceFor(executor, fn).body, name + ".default");
  // The stand-in runtime in the function's own pod answers, through port 80 of the Service to 8080.
  Answer call = ThroughService(name + ".default", "not specialized");
  EXPECT_EQ(call.status, 503) << call.body;

  Delete(kube::resources::kFunctions, "app");
  EXPECT_TRUE(Eventually([&] {
    return Get(kube::resources::kDeployments, name).is_null() &&
           Get(kube::resources::kServices, name).is_null();
  }));
}

// The function's objects follow the Function, its Environment and its ConfigMaps.
TEST_F(DeployTypesTest, UpdatesRollOrRewriteWhatChanged) {
  ExecutorInstance executor(pool_, sim_.kubeconfig());
  Environment("runtime:v1");
  Package("upd", "action: echo\n");
  json cm = Create(
      kube::resources::kConfigMaps,
      {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "cfg"}}}, {"data", {{"k", "1"}}}});
  json fn =
      NewdeployFunction("upd", {{"configmaps", json::array({{{"name", "cfg"}, {"namespace", "default"}}})}});
  const std::string name = ObjName("newdeploy", fn);
  json d = Available(name);
  Hpa(name);
  const json selector = d["spec"]["selector"];
  auto rv_count = [&] {
    return Get(kube::resources::kDeployments,
               name)["spec"]["template"]["spec"]["containers"][0]["env"][0]["value"];
  };
  EXPECT_EQ(rv_count(), cm["metadata"]["resourceVersion"]);

  // A ConfigMap change rewrites RESOURCE_VERSION_COUNT, which rolls the pods.
  cm["data"]["k"] = "2";
  cm = Update(kube::resources::kConfigMaps, cm);
  EXPECT_TRUE(Eventually([&] { return rv_count() == cm["metadata"]["resourceVersion"]; })) << rv_count();

  auto template_of = [&] { return Get(kube::resources::kDeployments, name)["spec"]["template"]; };
  auto change = [&](const std::function<void(json&)>& edit) {
    json now = Get(kube::resources::kFunctions, "upd");
    edit(now);
    Update(kube::resources::kFunctions, now);
  };
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
    json hpa_spec;  // what the autoscaler's spec then holds (min, max, metrics[0] target)
    bool rolls;
  };
  auto strategy = [](json& f) -> json& { return f["spec"]["InvokeStrategy"]["ExecutionStrategy"]; };
  const Case cases[] = {
      {"maximum only", [&](json& f) { strategy(f)["MaxScale"] = 5; }, {1, 5, 50}, false},
      // A minimum of 0 is written as 1 (the API refuses 0), as at creation.
      {"minimum 0", [&](json& f) { strategy(f)["MinScale"] = 0; }, {1, 5, 50}, false},
      // The CPU target reaches the autoscaler; the metric stays first.
      {"cpu target", [&](json& f) { strategy(f)["TargetCPUPercent"] = 70; }, {1, 5, 70}, false},
      // Labels alone do not roll; the next roll takes them to the pods and keeps the Deployment's selector,
      // which cannot change.
      {"labels", [&](json& f) { f["metadata"]["labels"]["team"] = "a"; }, {1, 5, 70}, false},
      {"entry point", [&](json& f) { f["spec"]["package"]["functionName"] = "main"; }, {1, 5, 70}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json before = template_of();
    change(c.edit);
    json hpa;
    EXPECT_TRUE(Eventually([&] {
      hpa = Get(kube::resources::kHorizontalPodAutoscalers, name);
      return hpa["spec"]["minReplicas"] == c.hpa_spec[0] && hpa["spec"]["maxReplicas"] == c.hpa_spec[1] &&
             hpa["spec"]["metrics"][0]["resource"]["target"]["averageUtilization"] == c.hpa_spec[2];
    })) << hpa.dump();
    if (c.rolls) {
      EXPECT_TRUE(Eventually([&] { return template_of() != before; }));
    } else {
      EXPECT_EQ(template_of(), before);
    }
  }
  d = Get(kube::resources::kDeployments, name);
  EXPECT_EQ(d["spec"]["selector"], selector);
  EXPECT_EQ(d["spec"]["template"]["metadata"]["labels"]["team"], "a");

  // A new runtime image of the Environment rolls its functions.
  json env = Get(kube::resources::kEnvironments, "python");
  env["spec"]["runtime"]["image"] = "runtime:v2";
  Update(kube::resources::kEnvironments, env);
  EXPECT_TRUE(Eventually([&] { return template_of()["spec"]["containers"][0]["image"] == "runtime:v2"; }));
  EXPECT_EQ(template_of()["spec"]["containers"].size(), 2u);
  EXPECT_TRUE(ThroughService(name + ".default", "\"function\"").status == 200);
}

// A container function's pod template, Secret and ConfigMap references, and a change of a ConfigMap it
// references, roll its pods with the replica count kept; a change of type hands the function from one
// type to the other.
TEST_F(DeployTypesTest, ContainerRollsAndChangesOfType) {
  ExecutorInstance executor(pool_, sim_.kubeconfig());
  for (const char* secret : {"a", "b"}) {
    Create(kube::resources::kSecrets, {{"apiVersion", "v1"},
                                       {"kind", "Secret"},
                                       {"metadata", {{"name", secret}}},
                                       {"stringData", {{"k", "v"}}}});
  }
  json cm = Create(
      kube::resources::kConfigMaps,
      {{"apiVersion", "v1"}, {"kind", "ConfigMap"}, {"metadata", {{"name", "cfg"}}}, {"data", {{"k", "1"}}}});
  json fn = ContainerFunction("swap", 8888);
  const std::string name = ObjName("container", fn);
  Available(name);
  Hpa(name);
  // The replica count the autoscaler (here the test) chose survives every roll.
  json scale = {{"apiVersion", "autoscaling/v1"},
                {"kind", "Scale"},
                {"metadata", {{"name", name}, {"namespace", "default"}}},
                {"spec", {{"replicas", 2}}}};
  json scaled = Run([](kube::RestClientPtr c, std::string n, json body) -> boost::asio::awaitable<json> {
    Result<json> r = co_await c->UpdateScale(Context::Background(), kube::resources::kDeployments, "default",
                                             n, std::move(body));
    co_return r.ok() ? *r : json{{"error", r.error().Text()}};
  }(kube_, name, scale));
  ASSERT_FALSE(scaled.contains("error")) << scaled.dump();

  auto template_of = [&] { return Get(kube::resources::kDeployments, name)["spec"]["template"]; };
  auto secret_refs = [](std::initializer_list<const char*> names) {
    json refs = json::array();
    for (const char* n : names) refs.push_back({{"name", n}, {"namespace", "default"}});
    return refs;
  };
  struct Case {
    const char* what;
    std::function<void(json&)> edit;
  };
  const Case cases[] = {
      {"pod spec",
       [](json& f) {
         f["spec"]["podspec"]["containers"][0]["env"] = {{{"name", "MODE"}, {"value", "x"}}};
       }},
      {"secrets added",
       [&](json& f) {
         f["spec"]["secrets"] = secret_refs({"a", "b"});
       }},
      {"secrets reordered",
       [&](json& f) {
         f["spec"]["secrets"] = secret_refs({"b", "a"});
       }},
      {"configmap added",
       [](json& f) {
         f["spec"]["configmaps"] = {{{"name", "cfg"}, {"namespace", "default"}}};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const json before = template_of();
    json now = Get(kube::resources::kFunctions, "swap");
    c.edit(now);
    Update(kube::resources::kFunctions, now);
    EXPECT_TRUE(Eventually([&] { return template_of() != before; }));
    EXPECT_EQ(Get(kube::resources::kDeployments, name)["spec"]["replicas"], 2);
  }
  const json env_from = template_of()["spec"]["containers"][0]["envFrom"];
  EXPECT_EQ(env_from, json::parse(R"([{"configMapRef": {"name": "cfg"}}, {"secretRef": {"name": "b"}},
                                      {"secretRef": {"name": "a"}}])"));

  // A change of the ConfigMap rewrites RESOURCE_VERSION_COUNT of the function's one container to the sum
  // of the referenced objects' versions, which rolls the pods; the replica count stays.
  auto rv_count = [&] {
    for (const json& e : template_of()["spec"]["containers"][0].value("env", json::array())) {
      if (e.value("name", "") == "RESOURCE_VERSION_COUNT") return e.value("value", "");
    }
    return std::string();
  };
  auto rv_of = [&](const kube::Resource& r, const std::string& n) {
    return std::stoll(Get(r, n)["metadata"]["resourceVersion"].get<std::string>());
  };
  const std::string count_before = rv_count();
  cm["data"]["k"] = "2";
  cm = Update(kube::resources::kConfigMaps, cm);
  const std::string want =
      std::to_string(rv_of(kube::resources::kConfigMaps, "cfg") + rv_of(kube::resources::kSecrets, "a") +
                     rv_of(kube::resources::kSecrets, "b"));
  EXPECT_NE(want, count_before);
  EXPECT_TRUE(Eventually([&] { return rv_count() == want; })) << rv_count() << " want " << want;
  EXPECT_EQ(template_of()["spec"]["containers"].size(), 1u) << template_of().dump();
  EXPECT_EQ(Get(kube::resources::kDeployments, name)["spec"]["replicas"], 2);

  // container -> newdeploy: the container objects go, the newdeploy ones come.
  Environment("runtime:v1");
  Package("swap", "action: echo\n");
  json now = Get(kube::resources::kFunctions, "swap");
  now["spec"]["InvokeStrategy"]["ExecutionStrategy"]["ExecutorType"] = "newdeploy";
  now["spec"]["environment"] = {{"name", "python"}, {"namespace", "default"}};
  now["spec"]["package"] = {{"packageref", {{"name", "swap"}, {"namespace", "default"}}},
                            {"functionName", "swap"}};
  now["spec"].erase("secrets");
  now["spec"].erase("configmaps");
  now = Update(kube::resources::kFunctions, now);
  const std::string newdeploy_name = ObjName("newdeploy", now);
  Available(newdeploy_name);
  EXPECT_TRUE(Eventually([&] {
    return Get(kube::resources::kDeployments, name).is_null() &&
           Get(kube::resources::kServices, name).is_null();
  }));
  EXPECT_EQ(ServiceFor(executor, now).body, newdeploy_name + ".default");
}

// The idle reaper with the type's clock in the test's hands.
TEST_F(DeployTypesTest, IdleReaperScalesToTheMinimumAndTheNextCreateScalesBack) {
  auto clock = std::make_shared<FakeClock>();
  auto cfg = kube::LoadKubeconfigFiles(sim_.kubeconfig());
  ASSERT_TRUE(cfg.ok());
  DeployDeps deps;
  deps.ctx = Context::Background();
  deps.quarvel_client = std::make_shared<generated::Clientset>(kube_);
  deps.kube_client = kube_;
  deps.instance_id = "reaper01";
  deps.clock = clock;
  Result<std::shared_ptr<DeployExecutor>> made = DeployExecutor::Make(Traits::Container(), deps);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::shared_ptr<DeployExecutor> type = *made;

  json fn = ContainerFunction("idle", 8888);
  fn["spec"]["idletimeout"] = 0;
  fn["spec"]["InvokeStrategy"]["ExecutionStrategy"]["MinScale"] = 0;
  fn = Update(kube::resources::kFunctions, fn);
  auto typed = std::make_shared<const v1::Function>(*v1::FromJson<v1::Function>(fn));
  const std::string name = ObjName("container", fn);
  auto create = [&] {
    return Run([](std::shared_ptr<DeployExecutor> t,
                  executortype::FunctionPtr f) -> boost::asio::awaitable<std::string> {
      executortype::FuncSvcResult r = co_await t->GetFuncSvc(Context::Background(), f);
      co_return r.err ? r.err.Text() : r.svc->address;
    }(type, typed));
  };
  ASSERT_EQ(create(), name + ".default");
  auto reap = [&] { Run(type->DoIdleObjectReaper(Context::Background())); };
  auto replicas = [&] { return Get(kube::resources::kDeployments, name)["spec"]["replicas"]; };

  // Used 4 s ago: not yet a candidate, whatever the function's idle timeout.
  clock->Advance(4s);
  reap();
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(replicas(), 1);
  clock->Advance(2s);
  reap();
  EXPECT_TRUE(Eventually([&] { return replicas() == 0; })) << replicas();

  // The record stays; the next create finds this instance's Deployment at 0 and scales it back.
  EXPECT_TRUE(type->fs_cache()->GetByFunctionUID(typed->metadata.uid).ok());
  Result<fscache::FuncSvc> rec = type->fs_cache()->GetByFunctionUID(typed->metadata.uid);
  type->DeleteFuncSvcFromCache(Context::Background(), *rec);
  ASSERT_EQ(create(), name + ".default");
  EXPECT_EQ(replicas(), 1);
  EXPECT_GE(Get(kube::resources::kDeployments, name)["status"]["availableReplicas"], 1);
}

// A namespace added at run time: the type watches its Deployments and Services (a record there is valid
// once they are seen, not dropped for want of a lister) and handles the Functions created in it.
TEST_F(DeployTypesTest, ANamespaceAddedAtRunTimeIsWatchedAndServed) {
  Create(kube::resources::kNamespaces,
         {{"apiVersion", "v1"}, {"kind", "Namespace"}, {"metadata", {{"name", "team"}}}}, "");
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithCancel(Context::Background());
  DeployDeps deps;
  deps.ctx = ctx;
  deps.quarvel_client = std::make_shared<generated::Clientset>(kube_);
  deps.kube_client = kube_;
  deps.instance_id = "late0001";
  Result<std::shared_ptr<DeployExecutor>> made = DeployExecutor::Make(Traits::Container(), deps);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::shared_ptr<DeployExecutor> type = std::move(made).value();
  utils::manager::GroupManager group;

  json first = ContainerFunction("first", 8888, "team");
  auto typed = std::make_shared<const v1::Function>(*v1::FromJson<v1::Function>(first));
  executortype::FuncSvcResult rec = Run(type->GetFuncSvc(ctx, typed));
  ASSERT_FALSE(rec.err) << rec.err.Text();
  EXPECT_EQ(rec.svc->address, ObjName("container", first) + ".team");
  // Not watched yet: nothing vouches for the objects.
  EXPECT_FALSE(type->IsValid(ctx, *rec.svc));

  ASSERT_FALSE(type->AddNamespace(ctx, "team", group));
  EXPECT_TRUE(Eventually([&] { return type->IsValid(ctx, *rec.svc); }));
  // Asked again (every update of the namespace asks), it keeps the watches it has.
  EXPECT_FALSE(type->AddNamespace(ctx, "team", group));
  EXPECT_FALSE(type->AddNamespace(ctx, "", group));

  // A Function created there now gets its objects without a request.
  json second = ContainerFunction("second", 8888, "team");
  const std::string second_name = ObjName("container", second);
  Available(second_name, "team");
  EXPECT_FALSE(Get(kube::resources::kServices, second_name, "team").is_null());
  Hpa(second_name, "team");

  // The last reference dropped on one of the pool's I/O threads (where the handlers' tasks drop theirs)
  // while the namespace's informers still run: it goes at once, the informers go on until the context
  // ends, and the group waits for them.
  EXPECT_TRUE(Eventually([&] { return type.use_count() == 1; }));
  std::promise<void> released;
  boost::asio::post(pool_.io_context(), [&released, t = std::move(type)]() mutable {
    t.reset();
    released.set_value();
  });
  std::future<void> done = released.get_future();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
  cancel();
  ASSERT_EQ(done.wait_for(30s), std::future_status::ready);
  EXPECT_FALSE(group.WaitWithTimeout(30s));
}

// A Function informer that has stopped takes no handler: the type is not made, and the error says why.
TEST_F(DeployTypesTest, NoTypeIsMadeOnAStoppedFunctionInformer) {
  auto clientset = std::make_shared<generated::Clientset>(kube_);
  auto factory = std::make_shared<generated::SharedInformerFactory>(clientset, std::chrono::minutes(30),
                                                                    kube::FactoryOptions{.ns = "default"});
  factory->CoreV1().Functions().Informer();
  Context ctx;
  CancelFunc cancel;
  std::tie(ctx, cancel) = WithCancel(Context::Background());
  cancel();
  factory->Start(ctx);
  factory->Shutdown();
  struct Case {
    const Traits& traits;
    std::string want;
  };
  const std::string stopped =
      "handler was not added to shared informer for functions because it has stopped already";
  const Case cases[] = {
      {Traits::Container(), "failed to add event handler for function informer: " + stopped},
      {Traits::NewDeploy(), stopped},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.traits.logger_name);
    DeployDeps deps;
    deps.ctx = Context::Background();
    deps.quarvel_client = clientset;
    deps.kube_client = kube_;
    deps.instance_id = "stopped1";
    deps.shared_factories = {{"default", factory}};
    Result<std::shared_ptr<DeployExecutor>> made = DeployExecutor::Make(c.traits, deps);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.error().Text(), c.want);
  }
}

// Objects another executor instance made: a new instance takes over those of live functions (with
// adoption on or off), deletes those of functions that are gone, and never deletes a running peer's.
TEST_F(DeployTypesTest, NewInstancesAdoptOrCleanUpWhatOthersLeft) {
  // Without owner references the objects of a deleted Function outlive it until an executor removes them.
  test_support::ScopedEnv no_owners("DISABLE_OWNER_REFERENCES", "true");
  std::string first_id;
  json keep = ContainerFunction("keep", 8888);
  json gone = ContainerFunction("gone", 8888);
  const std::string keep_name = ObjName("container", keep), gone_name = ObjName("container", gone);
  {
    ExecutorInstance old_instance(pool_, sim_.kubeconfig());
    first_id = Available(keep_name)["metadata"]["annotations"]["executorInstanceId"];
    Available(gone_name);
    Hpa(gone_name);
  }
  Delete(kube::resources::kFunctions, "gone");
  const json keep_deployment = Get(kube::resources::kDeployments, keep_name);
  const json keep_service = Get(kube::resources::kServices, keep_name);
  auto owner_of = [&](const std::string& name) {
    return Get(kube::resources::kDeployments, name)["metadata"]["annotations"]["executorInstanceId"];
  };
  auto in_place = [&] {
    const json d = Get(kube::resources::kDeployments, keep_name);
    const json svc = Get(kube::resources::kServices, keep_name);
    EXPECT_EQ(d["metadata"]["uid"], keep_deployment["metadata"]["uid"]);
    EXPECT_EQ(d["spec"]["template"], keep_deployment["spec"]["template"]);
    EXPECT_EQ(svc["metadata"]["uid"], keep_service["metadata"]["uid"]);
    EXPECT_EQ(svc["spec"]["clusterIP"], keep_service["spec"]["clusterIP"]);
  };

  for (const char* adopt : {"false", "true"}) {
    SCOPED_TRACE(std::string("ADOPT_EXISTING_RESOURCES=") + adopt);
    test_support::ScopedEnv adopting("ADOPT_EXISTING_RESOURCES", adopt);
    const std::string before = owner_of(keep_name);
    ExecutorInstance next(pool_, sim_.kubeconfig());
    EXPECT_TRUE(Eventually([&] { return owner_of(keep_name) != before; })) << owner_of(keep_name);
    EXPECT_TRUE(Get(kube::resources::kDeployments, gone_name).is_null());
    EXPECT_TRUE(Get(kube::resources::kServices, gone_name).is_null());
    EXPECT_TRUE(Get(kube::resources::kHorizontalPodAutoscalers, gone_name).is_null());
    // Taken over in place: the same objects, the same cluster IP, the pods not rolled, still answering.
    in_place();
    EXPECT_EQ(ThroughService(keep_name + ".default", "not specialized").status, 503);

    // A peer started beside the running instance deletes nothing of it.
    const std::string running = owner_of(keep_name);
    ExecutorInstance peer(pool_, sim_.kubeconfig());
    EXPECT_TRUE(Eventually([&] { return owner_of(keep_name) != running; }));
    in_place();
  }
  EXPECT_NE(owner_of(keep_name), first_id);
}

// A namespace that becomes managed while the executor runs: its newdeploy functions are made and answer
// under the namespace's Service names, and a new runtime image of its Environment rolls them as it does
// in the namespaces watched from the start. (The namespace stays in the process-wide resolver: the tests
// after this one would watch it too.)
TEST_F(DeployTypesTest, NewdeployFunctionsOfANamespaceManagedAtRunTime) {
  ExecutorInstance executor(pool_, sim_.kubeconfig());
  Create(kube::resources::kNamespaces,
         {{"apiVersion", "v1"},
          {"kind", "Namespace"},
          {"metadata", {{"name", "team"}, {"labels", {{"quarvel.io/managed", "true"}}}}}},
         "");
  Environment("runtime:v1", "team");
  Package("late", "action: echo\n", "team");
  json fn = NewdeployFunction("late", json::object(), "team");
  const std::string name = ObjName("newdeploy", fn);
  Available(name, "team");
  Hpa(name, "team");
  EXPECT_EQ(ServiceFor(executor, fn).body, name + ".team");
  EXPECT_EQ(ThroughService(name + ".team", "\"function\"").status, 200);

  json env = Get(kube::resources::kEnvironments, "python", "team");
  env["spec"]["runtime"]["image"] = "runtime:v2";
  Update(kube::resources::kEnvironments, env, "team");
  json d;
  EXPECT_TRUE(Eventually([&] {
    d = Get(kube::resources::kDeployments, name, "team");
    return d["spec"]["template"]["spec"]["containers"][0]["image"] == "runtime:v2";
  })) << d.dump();
}

// The figures of the deployment types, printed, not checked (run with --gtest_also_run_disabled_tests):
// a newdeploy function's cold start from its creation to the first answer through the router, split into
// the executor's part and the pods' part; then warm calls through the router against the same calls
// straight to the function's pod.
TEST_F(DeployTypesTest, DISABLED_Figures) {
  using Clock = std::chrono::steady_clock;
  auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  ExecutorInstance executor(pool_, sim_.kubeconfig());
  RouterInstance router(pool_, sim_.kubeconfig(), executor.url());
  Environment("runtime:v1");
  Package("fig", "action: echo\n");
  // Warm the router's and executor's informers with the Environment before the clock starts.
  std::this_thread::sleep_for(500ms);

  const Clock::time_point t0 = Clock::now();
  json fn = NewdeployFunction("fig");
  const std::string name = ObjName("newdeploy", fn);
  Clock::time_point created{}, available{}, recorded{};
  std::atomic<Clock::time_point> answered{};
  // The first request waits for the creation the Function event started; it is made from its own thread
  // while this one watches the objects appear.
  std::thread caller([&] {
    while (Clock::now() - t0 < 60s) {
      if (Http("GET", router.url() + "/quarvel-function/fig").status == 200) {
        answered = Clock::now();
        return;
      }
    }
  });
  while (Clock::now() - t0 < 60s &&
         (recorded == Clock::time_point{} || answered.load() == Clock::time_point{})) {
    const Clock::time_point now = Clock::now();
    json d = Get(kube::resources::kDeployments, name);
    if (created == Clock::time_point{} && !d.is_null()) created = now;
    if (available == Clock::time_point{} && d.is_object() &&
        d.value("/status/availableReplicas"_json_pointer, 0) >= 1) {
      available = now;
    }
    if (available != Clock::time_point{} && recorded == Clock::time_point{} &&
        !Get(kube::resources::kHorizontalPodAutoscalers, name).is_null()) {
      recorded = now;
    }
  }
  caller.join();
  ASSERT_NE(answered.load(), Clock::time_point{});
  ASSERT_NE(recorded, Clock::time_point{});
  std::printf("cold start: %.0f ms to the first answer through the router\n", ms(answered.load() - t0));
  std::printf("  executor before the Deployment (Function event, Service, Deployment): %.0f ms\n",
              ms(created - t0));
  std::printf("  pods: Deployment made to an available pod: %.0f ms\n", ms(available - created));
  std::printf("  executor after availability (its wait's poll, autoscaler, record): %.0f ms\n",
              ms(recorded - available));
  std::printf("  router and the function's load after that: %.0f ms\n", ms(answered.load() - recorded));

  json pods = Run([](kube::RestClientPtr c) -> boost::asio::awaitable<json> {
    kube::ListOptions opts;
    opts.label_selector = "functionName=fig";
    Result<json> l = co_await c->List(Context::Background(), kube::resources::kPods, "default", opts);
    co_return l.ok() ? *l : json();
  }(kube_));
  const std::string ip = pods["items"][0]["status"]["podIP"];
  http::ClientPtr keep_alive =
      http::Client::Make(pool_.io_context().get_executor(), {.connect_timeout = 2s, .proxy = nullptr})
          .value();
  auto measure = [&](const std::string& url) {
    constexpr int kCalls = 2000;
    for (int i = 0; i < 50; ++i) Run(Call(keep_alive, "GET", url, ""));
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < kCalls; ++i) {
      Answer a = Run(Call(keep_alive, "GET", url, ""));
      if (a.status != 200) ADD_FAILURE() << a.status << " " << a.body;
    }
    return ms(Clock::now() - start) * 1000 / kCalls;
  };
  const double routed = measure(router.url() + "/quarvel-function/fig");
  const double direct = measure("http://" + ip + ":8888/");
  std::printf("warm calls, sequential, keep-alive: router %.0f us, pod %.0f us per call; ratio %.2f\n",
              routed, direct, routed / direct);
}

}  // namespace
}  // namespace quarvel::executor::deployexec
