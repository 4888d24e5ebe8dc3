// The pool manager as the executor runs it, against the kubesim binary: its controllers make the pool
// Deployment's pods, its kubelet runs the stand-in runtime and fetcher in them on their own addresses, and
// functions are asked for over the executor's HTTP API.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/base64.h"
#include "lib/core/io_pool.h"
#include "lib/http/client/client.h"
#include "lib/kube/config/config.h"
#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/crd/client_generator.h"
#include "pkg/executor/poolmgr/poolmgr_type.h"
#include "pkg/executor/start.h"
#include "pkg/utils/informers/informers.h"
#include "pkg/utils/manager/manager.h"
#include "test/lib/kube/rest/run.h"
#include "test/support/eventually.h"
#include "test/support/free_port.h"
#include "test/support/raw_http.h"
#include "test/support/running_group.h"
#include "test/support/test_paths.h"
#include "tools/standin/fetcher/archive.h"

namespace quarvel::executor::poolmgr {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

const bool kEnvironment = [] {
  setenv("QUARVEL_RESOURCE_NAMESPACES", "default", 1);
  setenv("FETCHER_IMAGE", "fetcher:1", 1);
  setenv("POD_READY_TIMEOUT", "30s", 1);
  setenv("POOLMGR_OBJECT_REAPER_INTERVAL", "1", 1);
  setenv("ADOPT_EXISTING_RESOURCES", "true", 1);
  unsetenv("ENABLE_ISTIO");
  unsetenv("SERVICEACCOUNT_CHECK_ENABLED");
  return true;
}();

using Answer = test_support::RawAnswer;

// One executor process's worth: the executor service and what it runs, in this process.
class ExecutorUnderTest {
 public:
  ExecutorUnderTest(const std::string& kubeconfig, IoPool& pool) : pool_(pool) {
    clients_ = std::make_unique<crd::ClientGenerator>(pool_.io_context().get_executor(),
                                                      crd::ClientGeneratorOptions{.kubeconfig = kubeconfig});
    StartOptions options;
    options.port = port_;
    options.serve_metrics = false;
    options.runtime_patch_path = "/nonexistent/patch.yaml";
    // The poolmgr type alone, as this build makes it.
    options.constructors.newdeploy = nullptr;
    options.constructors.container = nullptr;
    Error err = StartExecutor(run_.ctx(), *clients_, getenv("E2E_LOG") ? log::New({}) : log::Logger(),
                              run_.group(), pool_.io_context(), std::move(options));
    EXPECT_FALSE(err) << err.Text();
    EXPECT_TRUE(test_support::Eventually(
        [&] { return ExchangeAt("127.0.0.1", port_, "GET", "/healthz", "").status == 200; }, 10s));
  }
  Answer Post(const std::string& path, const std::string& body) { return Exchange(port_, path, body); }

  static Answer Exchange(int port, const std::string& path, const std::string& body) {
    return ExchangeAt("127.0.0.1", port, "POST", path, body);
  }
  static Answer ExchangeAt(const std::string& host, int port, const std::string& method,
                           const std::string& path, const std::string& body) {
    return test_support::RawExchange(host, port, method, path, body);
  }

 private:
  IoPool& pool_;
  std::unique_ptr<crd::ClientGenerator> clients_;
  test_support::RunningGroup run_;  // stopped before the clients its tasks use go
  int port_ = test_support::FreeLoopbackPort();
};

class PoolmgrEndToEndTest : public ::testing::Test {
 protected:
  PoolmgrEndToEndTest() {
    std::string tmpl = (fs::temp_directory_path() / "poolmgr-e2e-XXXXXX").string();
    EXPECT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    kubeconfig_ = (dir_ / "kubeconfig").string();
    // Its log goes to a file: a pipe nobody reads would fill and stop it.
    const std::string log = (dir_ / "kubesim.log").string();
    const std::string crds = std::string(QUARVEL_SOURCE_DIR) + "/deploy/crds";
    const std::string pods = (dir_ / "pods").string();
    const std::string runtime = std::string("runtime*=") + STANDIN_RUNTIME;
    // The fetcher container's command starts with "/fetcher": the rule drops it before the stand-in.
    const std::string fetcher = std::string("fetcher*=shift; exec ") + STANDIN_FETCHER;
    sim_pid_ = ::fork();
    if (sim_pid_ == 0) {
      // Ends with the test, even one that aborts.
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (std::freopen(log.c_str(), "w", stderr) == nullptr) ::_exit(126);
      ::execl(KUBESIM_BINARY, "kubesim", "--port", "0", "--tls", "--kubeconfig", kubeconfig_.c_str(),
              "--load", crds.c_str(), "--allow", "*:*:*", "--pods-dir", pods.c_str(), "--image",
              runtime.c_str(), "--image", fetcher.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    EXPECT_TRUE(test_support::Eventually(
        [&] { return SimLog().find("kubesim listening on ") != std::string::npos; }, 20s))
        << SimLog();
    pool_.Start();
    auto cfg = kube::LoadRestConfig({.kubeconfig = kubeconfig_});
    EXPECT_TRUE(cfg.ok());
    if (cfg.ok()) kube_ = *kube::RestClient::Make(io_.executor(), *cfg);
  }
  ~PoolmgrEndToEndTest() override {
    kube_.reset();
    if (sim_pid_ > 0) {
      ::kill(sim_pid_, SIGTERM);
      int status = 0;
      ::waitpid(sim_pid_, &status, 0);
    }
    pool_.Stop();
    pool_.Join();
    fs::remove_all(dir_);
  }

  template <typename T>
  T Run(boost::asio::awaitable<T> aw) {
    return io_.Run(std::move(aw));
  }
  json Create(const kube::Resource& r, json obj) {
    Result<json> made = Run(kube_->Create(Context::Background(), r, ns_, std::move(obj)));
    EXPECT_TRUE(made.ok()) << made.error().Text();
    return made.ok() ? *made : json();
  }
  std::vector<json> Pods(const std::string& selector) {
    kube::ListOptions opts;
    opts.label_selector = selector;
    Result<json> list = Run(kube_->List(Context::Background(), kube::resources::kPods, ns_, opts));
    std::vector<json> out;
    if (!list.ok()) return out;
    for (const json& p : (*list)["items"]) {
      if (!p["metadata"].contains("deletionTimestamp")) out.push_back(p);
    }
    return out;
  }
  static bool Ready(const json& pod) {
    for (const json& c : pod.value("/status/conditions"_json_pointer, json::array())) {
      if (c.value("type", "") == "Ready") return c.value("status", "") == "True";
    }
    return false;
  }
  // Waits until the pool has `n` ready generic pods.
  bool PoolReady(size_t n) {
    return test_support::Eventually(
        [&] {
          std::vector<json> pods = Pods("environmentName=python,managed=true");
          return pods.size() == n && std::all_of(pods.begin(), pods.end(), Ready);
        },
        60s);
  }

  void CreateEnvironment(int64_t poolsize = 2) {
    v1::Environment env;
    env.metadata.name = "python";
    env.metadata.namespace_ = ns_;
    env.spec.version = 3;
    env.spec.poolsize = poolsize;
    env.spec.runtime.image = "runtime:1";
    env.spec.termination_grace_period = 1;
    json obj = v1::ToJson(env);
    obj["apiVersion"] = "quarvel.io/v1";
    obj["kind"] = "Environment";
    env_ = Create(kube::resources::kEnvironments, obj);
  }
  void CreatePackage(const std::string& name, const json& deployment) {
    Create(
        kube::resources::kPackages,
        {{"apiVersion", "quarvel.io/v1"},
         {"kind", "Package"},
         {"metadata", {{"name", name}, {"namespace", ns_}}},
         {"spec", {{"environment", {{"name", "python"}, {"namespace", ns_}}}, {"deployment", deployment}}}});
  }
  static json Literal(const std::string& file, const std::string& text) {
    return {{"type", "literal"}, {"literal", Base64Encode(tools::standin::ZipEntries({{file, text}}))}};
  }
  json CreateFunction(const std::string& name, const std::string& package, int64_t concurrency = 0,
                      int64_t specialization_timeout = 0, std::optional<int64_t> idle = std::nullopt) {
    v1::Function fn;
    fn.metadata.name = name;
    fn.metadata.namespace_ = ns_;
    fn.spec.environment.name = "python";
    fn.spec.environment.namespace_ = ns_;
    fn.spec.package.package_ref.name = package;
    fn.spec.package.package_ref.namespace_ = ns_;
    fn.spec.package.function_name = "hello";
    fn.spec.invoke_strategy.execution_strategy.executor_type = "poolmgr";
    fn.spec.invoke_strategy.execution_strategy.specialization_timeout = specialization_timeout;
    fn.spec.invoke_strategy.strategy_type = "execution";
    fn.spec.concurrency = concurrency;
    fn.spec.requests_per_pod = 1;
    fn.spec.idle_timeout = idle;
    json obj = v1::ToJson(fn);
    obj["apiVersion"] = "quarvel.io/v1";
    obj["kind"] = "Function";
    return Create(kube::resources::kFunctions, obj);
  }
  static std::string UnTap(const json& fn, const std::string& address) {
    return json{{"FnMetadata", fn["metadata"]}, {"FnExecutorType", "poolmgr"}, {"ServiceURL", address}}
        .dump();
  }
  // The function's answer at a handed-out "ip:8888".
  static Answer Call(const std::string& address) {
    const size_t colon = address.rfind(':');
    return ExecutorUnderTest::ExchangeAt(address.substr(0, colon), std::stoi(address.substr(colon + 1)),
                                         "GET", "/call", "");
  }

  std::string SimLog() const {
    std::ifstream in(dir_ / "kubesim.log");
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  fs::path dir_;
  std::string kubeconfig_;
  pid_t sim_pid_ = -1;
  // Where the helpers create and look.
  std::string ns_ = "default";
  IoPool pool_{IoPool::Options{.io_threads = 2, .blocking_threads = 2}};
  kube::testing::IoThread io_;
  kube::RestClientPtr kube_;
  json env_;
};

TEST_F(PoolmgrEndToEndTest, ServesAFunctionFromASpecialisedPoolPod) {
  auto executor = std::make_unique<ExecutorUnderTest>(kubeconfig_, pool_);
  CreateEnvironment(2);
  // The pool is made as soon as the Environment is seen, before any function asks for it.
  ASSERT_TRUE(PoolReady(2)) << SimLog();
  CreatePackage("pkg", Literal("hello", "action: echo\n"));
  const json fn = CreateFunction("hello", "pkg", /*concurrency=*/1, 0, /*idle=*/1);

  Answer got = executor->Post("/v2/getServiceForFunction", fn.dump());
  ASSERT_EQ(200, got.status) << got.body;
  const std::string address = got.body;
  EXPECT_THAT(address, ::testing::MatchesRegex("127\\.20\\.[0-9]+\\.[0-9]+:8888"));
  Answer call = Call(address);
  ASSERT_EQ(200, call.status) << call.body;
  EXPECT_EQ("hello", json::parse(call.body)["function"]);
  // The pod left the pool for the function, and the pool refilled to its size.
  std::vector<json> specialised = Pods("functionName=hello,managed=false");
  ASSERT_EQ(1u, specialised.size());
  EXPECT_TRUE(test_support::Eventually([&] {
    std::vector<json> pods = Pods("functionName=hello,managed=false");
    return pods.size() == 1 && pods[0]["metadata"]["annotations"].value("svcHost", "") == address;
  }));
  EXPECT_TRUE(PoolReady(2));

  // Concurrency 1, one request per pod: a second caller is refused while the first holds the pod...
  Answer busy = executor->Post("/v2/getServiceForFunction", fn.dump());
  EXPECT_EQ(429, busy.status) << busy.body;
  // ... and gets the same pod once it is released.
  ASSERT_EQ(200, executor->Post("/v2/unTapService", UnTap(fn, address)).status);
  Answer again = executor->Post("/v2/getServiceForFunction", fn.dump());
  ASSERT_EQ(200, again.status) << again.body;
  EXPECT_EQ(address, again.body);
  ASSERT_EQ(200, executor->Post("/v2/unTapService", UnTap(fn, address)).status);

  // Idle for its idle time (1 s; pods unused for under 5 s are never looked at): released.
  EXPECT_TRUE(test_support::Eventually([&] { return Pods("functionName=hello").empty(); }, 20s));

  // Deleting the Environment removes its pool.
  ASSERT_FALSE(
      Run(kube_->Delete(Context::Background(), kube::resources::kEnvironments, "default", "python")).error());
  EXPECT_TRUE(test_support::Eventually(
      [&] {
        Result<json> list = Run(kube_->List(Context::Background(), kube::resources::kDeployments, "default"));
        return list.ok() && (*list)["items"].empty() && Pods("environmentName=python").empty();
      },
      30s));
}

TEST_F(PoolmgrEndToEndTest, ANewExecutorAdoptsTheSpecialisedPodAndKeepsServingIt) {
  auto first = std::make_unique<ExecutorUnderTest>(kubeconfig_, pool_);
  CreateEnvironment(1);
  ASSERT_TRUE(PoolReady(1)) << SimLog();
  CreatePackage("pkg", Literal("hello", "action: echo\n"));
  const json fn = CreateFunction("hello", "pkg", /*concurrency=*/1);
  Answer got = first->Post("/v2/getServiceForFunction", fn.dump());
  ASSERT_EQ(200, got.status) << got.body;
  // What adoption reads of the pod is written just after the answer.
  ASSERT_TRUE(test_support::Eventually([&] {
    std::vector<json> pods = Pods("functionName=hello");
    return pods.size() == 1 && pods[0]["metadata"]["annotations"].contains("svcHost");
  }));
  first.reset();

  auto second = std::make_unique<ExecutorUnderTest>(kubeconfig_, pool_);
  // The pod is the new executor's now, and its one slot is free: handed out without a cold start.
  Answer adopted = second->Post("/v2/getServiceForFunction", fn.dump());
  ASSERT_EQ(200, adopted.status) << adopted.body;
  EXPECT_EQ(got.body, adopted.body);
  EXPECT_EQ(200, Call(adopted.body).status);
  std::vector<json> specialised = Pods("functionName=hello");
  ASSERT_EQ(1u, specialised.size());
  const std::string owner = specialised[0]["metadata"]["annotations"]["executorInstanceId"];
  // The pool Deployment carries the same instance id: it was taken over too.
  Result<json> deployments =
      Run(kube_->List(Context::Background(), kube::resources::kDeployments, "default"));
  ASSERT_TRUE(deployments.ok());
  ASSERT_EQ(1u, (*deployments)["items"].size());
  EXPECT_EQ(owner, (*deployments)["items"][0]["metadata"]["annotations"]["executorInstanceId"]);
}

// A websocket seen on a pod keeps it from the idle reaper until its connections have ended; a changed
// ConfigMap of a function replaces its pod.
TEST_F(PoolmgrEndToEndTest, ConnectionEventsAndRefreshReleaseSpecialisedPods) {
  auto executor = std::make_unique<ExecutorUnderTest>(kubeconfig_, pool_);
  CreateEnvironment(3);
  ASSERT_TRUE(PoolReady(3)) << SimLog();
  CreatePackage("pkg", Literal("hello", "action: echo\n"));
  Create(kube::resources::kConfigMaps, {{"apiVersion", "v1"},
                                        {"kind", "ConfigMap"},
                                        {"metadata", {{"name", "cfg"}, {"namespace", "default"}}},
                                        {"data", {{"k", "1"}}}});
  auto serve = [&](const json& fn) {
    Answer got = executor->Post("/v2/getServiceForFunction", fn.dump());
    EXPECT_EQ(200, got.status) << got.body;
    EXPECT_EQ(200, executor->Post("/v2/unTapService", UnTap(fn, got.body)).status);
    std::vector<json> pods = Pods("functionName=" + fn["metadata"]["name"].get<std::string>());
    return pods.size() == 1 ? pods[0]["metadata"]["name"].get<std::string>() : std::string();
  };
  auto event = [&](const std::string& pod, const std::string& reason, const std::string& suffix) {
    Create(kube::resources::kEvents,
           {{"apiVersion", "v1"},
            {"kind", "Event"},
            {"metadata", {{"name", pod + "." + suffix}, {"namespace", "default"}}},
            {"involvedObject", {{"kind", "Pod"}, {"name", pod}, {"namespace", "default"}}},
            {"reason", reason},
            {"type", "Normal"}});
  };
  const std::string ws_pod = serve(CreateFunction("ws", "pkg", 0, 0, /*idle=*/1));
  const std::string idle_pod = serve(CreateFunction("idle", "pkg", 0, 0, /*idle=*/1));
  ASSERT_FALSE(ws_pod.empty());
  ASSERT_FALSE(idle_pod.empty());
  event(ws_pod, "WsConnectionStarted", "a1");
  // Both idle past their time; only the one without a websocket goes.
  EXPECT_TRUE(test_support::Eventually([&] { return Pods("functionName=idle").empty(); }, 20s));
  EXPECT_EQ(1u, Pods("functionName=ws").size());
  event(ws_pod, "NoActiveConnections", "b2");
  EXPECT_TRUE(test_support::Eventually([&] { return Pods("functionName=ws").empty(); }, 10s));

  json fn = CreateFunction("configured", "pkg");
  Result<v1::Function> typed = v1::FromJson<v1::Function>(fn);
  ASSERT_TRUE(typed.ok());
  typed->spec.configmaps.push_back({"default", "cfg", {}});
  json with_cfg = v1::ToJson(*typed);
  with_cfg["apiVersion"] = "quarvel.io/v1";
  with_cfg["kind"] = "Function";
  Result<json> updated =
      Run(kube_->Update(Context::Background(), kube::resources::kFunctions, "default", with_cfg));
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  const std::string first = serve(*updated);
  ASSERT_FALSE(first.empty());
  Result<json> cm = Run(kube_->Get(Context::Background(), kube::resources::kConfigMaps, "default", "cfg"));
  ASSERT_TRUE(cm.ok());
  (*cm)["data"]["k"] = "2";
  ASSERT_TRUE(Run(kube_->Update(Context::Background(), kube::resources::kConfigMaps, "default", *cm)).ok());
  EXPECT_TRUE(test_support::Eventually([&] { return Pods("functionName=configured").empty(); }, 20s));
  const std::string second = serve(*updated);
  EXPECT_FALSE(second.empty());
  EXPECT_NE(first, second);
}

// A changed Environment rolls its pool's pods to the new template; the pods specialised from the old one
// go once its ReplicaSet is at zero.
TEST_F(PoolmgrEndToEndTest, AChangedEnvironmentRetiresThePodsOfItsOldTemplate) {
  auto executor = std::make_unique<ExecutorUnderTest>(kubeconfig_, pool_);
  CreateEnvironment(1);
  ASSERT_TRUE(PoolReady(1)) << SimLog();
  CreatePackage("pkg", Literal("hello", "action: echo\n"));
  const json fn = CreateFunction("hello", "pkg");
  Answer got = executor->Post("/v2/getServiceForFunction", fn.dump());
  ASSERT_EQ(200, got.status) << got.body;
  ASSERT_EQ(1u, Pods("functionName=hello").size());

  env_["spec"]["runtime"]["image"] = "runtime:2";
  ASSERT_TRUE(
      Run(kube_->Update(Context::Background(), kube::resources::kEnvironments, "default", env_)).ok());
  EXPECT_TRUE(test_support::Eventually([&] { return Pods("functionName=hello").empty(); }, 30s));
  EXPECT_TRUE(test_support::Eventually(
      [&] {
        std::vector<json> pods = Pods("environmentName=python,managed=true");
        return pods.size() == 1 && Ready(pods[0]) && pods[0]["spec"]["containers"][0]["image"] == "runtime:2";
      },
      30s));
}

// A namespace taken up at run time: its pool pods are checked through the listers made for it, so a
// released pod is handed out again rather than dropped for a new one.
TEST_F(PoolmgrEndToEndTest, ANamespaceManagedAtRunTimeKeepsItsPodsValid) {
  auto executor = std::make_unique<ExecutorUnderTest>(kubeconfig_, pool_);
  ASSERT_TRUE(
      Run(kube_->Create(Context::Background(), kube::resources::kNamespaces, "",
                        {{"apiVersion", "v1"},
                         {"kind", "Namespace"},
                         {"metadata", {{"name", "team"}, {"labels", {{"quarvel.io/managed", "true"}}}}}}))
          .ok());
  ns_ = "team";
  // Its Environment is seen once the executor watches the namespace: the pool appears.
  CreateEnvironment(1);
  ASSERT_TRUE(PoolReady(1)) << SimLog();
  CreatePackage("pkg", Literal("hello", "action: echo\n"));
  const json fn = CreateFunction("hello", "pkg");
  Answer first = executor->Post("/v2/getServiceForFunction", fn.dump());
  ASSERT_EQ(200, first.status) << first.body;
  ASSERT_EQ(200, executor->Post("/v2/unTapService", UnTap(fn, first.body)).status);
  // The pod's cache has its first list by now; the same pod serves again.
  Answer again = executor->Post("/v2/getServiceForFunction", fn.dump());
  ASSERT_EQ(200, again.status) << again.body;
  EXPECT_EQ(first.body, again.body);
  EXPECT_EQ(1u, Pods("functionName=hello").size());
}

// An archive server that never answers; `on_request` runs when a download reaches it.
class SilentServer {
 public:
  explicit SilentServer(std::function<void()> on_request) : on_request_(std::move(on_request)) {
    acceptor_.open(boost::asio::ip::tcp::v4());
    acceptor_.bind({boost::asio::ip::make_address("127.0.0.1"), 0});
    acceptor_.listen();
    thread_ = std::thread([this] {
      while (true) {
        boost::system::error_code ec;
        auto sock = std::make_unique<boost::asio::ip::tcp::socket>(io_);
        acceptor_.accept(*sock, ec);
        if (ec || stop_) return;
        held_.push_back(std::move(sock));
        if (on_request_) on_request_();
      }
    });
  }
  ~SilentServer() {
    stop_ = true;
    boost::system::error_code ec;
    boost::asio::ip::tcp::socket poke(io_);
    poke.connect(acceptor_.local_endpoint(), ec);
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()) + "/a.zip";
  }

 private:
  std::function<void()> on_request_;
  boost::asio::io_context io_;
  boost::asio::ip::tcp::acceptor acceptor_{io_};
  std::vector<std::unique_ptr<boost::asio::ip::tcp::socket>> held_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// Each way a specialisation fails ends that one call with an error within its deadline, and the pod it
// took is not handed out but deleted; the pool refills.
TEST_F(PoolmgrEndToEndTest, AFailedSpecialisationEndsTheCallAndDeletesThePod) {
  crd::ClientGenerator clients(pool_.io_context().get_executor(), {.kubeconfig = kubeconfig_});
  auto [ctx, cancel] = WithCancel(Context::Background());
  utils::manager::GroupManager group;
  PoolmgrOptions opts{.ctx = ctx,
                      .quarvel_client = *clients.GetQuarvelClient(),
                      .kube_client = *clients.GetKubernetesClient(),
                      .instance_id = "failtest"};
  opts.shared_factories["default"] =
      generated::NewFilteredSharedInformerFactory(opts.quarvel_client, std::chrono::minutes(30), "default");
  opts.pool_factories = utils::GetInformerFactoryByExecutor(
      opts.kube_client, *utils::GetInformerLabelByExecutor("poolmgr"), std::chrono::minutes(30));
  auto factories = opts.shared_factories;
  auto pool_factories = opts.pool_factories;
  Result<executortype::ExecutorTypePtr> type = MakeGenericPoolManager(std::move(opts));
  ASSERT_TRUE(type.ok()) << type.error().Text();
  for (auto& [ns, f] : factories) f->Start(ctx);
  for (auto& [ns, f] : pool_factories) f->Start(ctx);
  (*type)->Run(ctx, group);
  struct Stop {
    CancelFunc cancel;
    utils::manager::GroupManager& group;
    ~Stop() {
      cancel();
      group.Wait();
    }
  } stop{cancel, group};

  CreateEnvironment(2);
  ASSERT_TRUE(PoolReady(2)) << SimLog();

  // Deletes the pod being specialised while its fetcher downloads.
  auto delete_specialising = [this] {
    for (const json& pod : Pods("managed=false")) {
      Run(kube_->Delete(Context::Background(), kube::resources::kPods, "default", pod["metadata"]["name"]))
          .error()
          .IgnoreError();
    }
  };
  SilentServer hanging(nullptr), deleting(delete_specialising);
  struct Case {
    std::string name;
    json deployment;  // none: the Package does not exist
  };
  const std::vector<Case> cases = {
      {"refused", json()},
      {"hangs", {{"type", "url"}, {"url", hanging.url()}}},
      {"noload", Literal("other", "action: echo\n")},
      {"podgone", {{"type", "url"}, {"url", deleting.url()}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.deployment.is_null()) CreatePackage("pkg-" + c.name, c.deployment);
    json stored = CreateFunction(c.name, "pkg-" + c.name);
    auto fn = std::make_shared<v1::Function>(*v1::FromJson<v1::Function>(stored));
    auto [call_ctx, call_cancel] = WithTimeout(Context::Background(), 5s);
    const auto start = std::chrono::steady_clock::now();
    executortype::FuncSvcResult got = Run((*type)->GetFuncSvc(call_ctx, fn));
    call_cancel();
    // A refusal is tried again, so every case ends at the call's deadline, with its advice.
    EXPECT_THAT(got.err.Text(), ::testing::HasSubstr("error specializing function pod"));
    EXPECT_EQ(nullptr, got.svc);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 7s);
    EXPECT_TRUE(test_support::Eventually([&] { return Pods("functionName=" + c.name).empty(); }, 20s));
    ASSERT_TRUE(PoolReady(2)) << SimLog();
  }
}

}  // namespace
}  // namespace quarvel::executor::poolmgr
