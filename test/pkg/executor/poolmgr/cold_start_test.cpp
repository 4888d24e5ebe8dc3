// The cold start against kubesim, the test playing the kubelet: it writes the pool's pods itself (status
// Running, a pod IP) and runs the stand-in fetcher and runtime of a pod on that IP.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "lib/core/base64.h"
#include "lib/kube/config/config.h"
#include "lib/kube/rest/errors.h"
#include "lib/kube/rest/resource.h"
#include "pkg/apis/core/v1/codec.h"
#include "pkg/error/error.h"
#include "pkg/executor/poolmgr/generic_pool.h"
#include "pkg/executor/poolmgr/generic_pool_manager.h"
#include "pkg/executor/poolmgr/pool_pod_controller.h"
#include "pkg/utils/nsresolver/nsresolver.h"
#include "test/lib/kube/rest/run.h"
#include "test/support/eventually.h"
#include "test/support/kubesim.h"
#include "test/support/scoped_env.h"
#include "test/support/standin_pod.h"
#include "test/support/test_paths.h"
#include "tools/standin/fetcher/archive.h"

namespace quarvel::executor::poolmgr {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using test_support::ScopedEnv;

// Gives each test a kubesim, a stored Environment and a GenericPool already set up for it. Members
// are destroyed in reverse order, so the client and the pool go before the I/O thread they run on,
// and that thread goes before the server it talks to.
class ColdStartTest : public ::testing::Test {
 protected:
  ColdStartTest() {
    auto cfg = kube::LoadRestConfig({.kubeconfig = sim_.kubeconfig()});
    EXPECT_TRUE(cfg.ok());
    kube_ = *kube::RestClient::Make(io_.executor(), *cfg);
    v1::Environment env;
    env.metadata.name = "python";
    env.metadata.namespace_ = "default";
    env.spec.version = 2;
    env.spec.runtime.image = "runtime:1";
    json obj = v1::ToJson(env);
    obj["apiVersion"] = "quarvel.io/v1";
    obj["kind"] = "Environment";
    Result<json> stored =
        Run(kube_->Create(Context::Background(), kube::resources::kEnvironments, "default", obj));
    EXPECT_TRUE(stored.ok()) << stored.error().Text();
    // The pool works with the object as the server stored it, not with the one built above, so
    // env_ has the server-made metadata such as the uid.
    env_ = *v1::FromJson<v1::Environment>(*stored);
    // Shared with the pool, so a test can look up here what a cold start has recorded.
    fs_cache_ = std::make_shared<fscache::FunctionServiceCache>(log::Logger());
    pool_ = std::make_unique<GenericPool>(
        PoolDeps{log::Logger(), kube_, std::make_shared<fetcher::Config>(*fetcher::Config::Make("/userfunc")),
                 "inst0001", false, std::nullopt, fs_cache_},
        env_, "default");
    // An Error converts to true when it holds a failure, so EXPECT_FALSE means that the set-up
    // succeeded. The same reading applies to the other Error checks in these tests.
    EXPECT_FALSE(Run(pool_->Setup(Context::Background())));
  }
  // Lets go of the pool before the client it uses, while the I/O thread and the server are still
  // up.
  ~ColdStartTest() override {
    pool_.reset();
    kube_.reset();
  }

  // Blocks the test thread until the coroutine has ended on the I/O thread, so tests can use the
  // asynchronous calls one after another.
  template <typename T>
  T Run(boost::asio::awaitable<T> aw) {
    return io_.Run(std::move(aw));
  }

  // A pool pod as the kubelet reports it: Running at `ip`, its containers ready or not.
  void WritePod(const std::string& name, const std::string& ip, bool ready = true) {
    // The labels are the ones the pool selects its pods by; without them a cold start would not
    // find this pod. The CPU limits of 500m and 1 add up to 1.5 cores, from which the service's
    // CPU limit is worked out.
    json pod = {
        {"apiVersion", "v1"},
        {"kind", "Pod"},
        {"metadata", {{"name", name}, {"namespace", "default"}, {"labels", GetEnvironmentPoolLabels(env_)}}},
        {"spec",
         {{"containers",
           {{{"name", "python"}, {"image", "runtime:1"}, {"resources", {{"limits", {{"cpu", "500m"}}}}}},
            {{"name", "fetcher"}, {"image", "fetcher"}, {"resources", {{"limits", {{"cpu", "1"}}}}}}}}}}};
    // Two requests are needed, because a pod's status is written through its own subresource. The
    // second sends back the object the first returned, so it carries the resource version the
    // server expects.
    Result<json> created = Run(kube_->Create(Context::Background(), kube::resources::kPods, "default", pod));
    ASSERT_TRUE(created.ok()) << created.error().Text();
    (*created)["status"] = {{"phase", "Running"},
                            {"podIP", ip},
                            {"containerStatuses",
                             {{{"name", "python"},
                               {"ready", ready},
                               {"restartCount", 0},
                               {"image", "runtime:1"},
                               {"imageID", ""}},
                              {{"name", "fetcher"},
                               {"ready", true},
                               {"restartCount", 0},
                               {"image", "fetcher"},
                               {"imageID", ""}}}}};
    Result<json> status =
        Run(kube_->UpdateStatus(Context::Background(), kube::resources::kPods, "default", *created));
    ASSERT_TRUE(status.ok()) << status.error().Text();
  }

  // Stores the archive inside the Package itself, as base64 because JSON strings cannot hold raw
  // bytes. The content is not checked here, so a test can store bytes that are no archive.
  void CreatePackage(const std::string& name, const std::string& zip) {
    json pkg = {{"apiVersion", "quarvel.io/v1"},
                {"kind", "Package"},
                {"metadata", {{"name", name}, {"namespace", "default"}}},
                {"spec",
                 {{"environment", {{"name", "python"}, {"namespace", "default"}}},
                  {"deployment", {{"type", "literal"}, {"literal", Base64Encode(zip)}}}}}};
    ASSERT_TRUE(Run(kube_->Create(Context::Background(), kube::resources::kPackages, "default", pkg)).ok());
  }

  // A Function with a fixed identity, handed to the pool directly and not stored in the kubesim.
  // The uid and resource version make up its cache key {"fn-uid", "7", 0}, which the tests below
  // spell out, so a change here has to be made there too.
  std::shared_ptr<const v1::Function> Fn(const std::string& package) {
    auto fn = std::make_shared<v1::Function>();
    fn->metadata.name = "hello";
    fn->metadata.namespace_ = "default";
    fn->metadata.uid = "fn-uid";
    fn->metadata.resource_version = "7";
    fn->spec.environment.name = "python";
    fn->spec.environment.namespace_ = "default";
    fn->spec.package.package_ref.name = package;
    fn->spec.package.package_ref.namespace_ = "default";
    fn->spec.package.function_name = "hello";
    return fn;
  }

  Result<json> GetPod(const std::string& name) {
    return Run(kube_->Get(Context::Background(), kube::resources::kPods, "default", name));
  }

  // Waits for the pod to go, since a deletion may finish after the call that caused it. Only a
  // not-found answer counts; another error keeps the wait going.
  bool PodGone(const std::string& name) {
    return test_support::Eventually([&] {
      Result<json> pod = GetPod(name);
      return !pod.ok() && kube::IsNotFound(pod.error());
    });
  }

  // Declared first, so the variable is set before the constructor builds the pool. Three seconds
  // keep the test of a pod that does not get ready short.
  ScopedEnv timeout_{"POD_READY_TIMEOUT", "3s"};
  test_support::Kubesim sim_{[](tools::kubesim::Options& o) { o.tls = true; }};
  kube::testing::IoThread io_;
  kube::RestClientPtr kube_;
  v1::Environment env_;
  std::shared_ptr<fscache::FunctionServiceCache> fs_cache_;
  std::unique_ptr<GenericPool> pool_;
};

// Follows one cold start from a ready pool pod to a serving function, then checks the three places
// it leaves a trace: the returned service, the pod's labels and annotations, and the two caches.
TEST_F(ColdStartTest, SpecialisesAReadyPodAndRecordsIt) {
  test_support::StandinPod kubelet(sim_.server(), "pool-pod-1");
  // Both processes listen on the pod's own IP and are started before the pod is written as
  // Running. Port 8888 is the one that ends up in the service address.
  kubelet.Start(STANDIN_RUNTIME, {}, 8888);
  kubelet.Start(STANDIN_FETCHER, {"-secret-dir", "/secrets", "-cfgmap-dir", "/configs", "/userfunc"}, 8000);
  CreatePackage("pkg", tools::standin::ZipEntries({{"hello", "action: echo\n"}}));
  WritePod("pool-pod-1", kubelet.ip());

  Result<fscache::FuncSvcPtr> svc = Run(pool_->GetFuncSvc(Context::Background(), Fn("pkg")));
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  const std::string address = kubelet.ip() + ":8888";
  EXPECT_EQ(address, (*svc)->address);
  EXPECT_EQ("pool-pod-1", (*svc)->name);
  EXPECT_EQ("1275m", (*svc)->cpu_limit.String());  // 85 % of 1.5 cores
  ASSERT_EQ(1u, (*svc)->kubernetes_objects->size());
  EXPECT_EQ("pod", (*svc)->kubernetes_objects->front().kind);

  // The pod serves the function.
  std::string body;
  // Calls the pod directly at the recorded address; the echoed function name shows that the
  // package was really loaded into the runtime.
  ASSERT_EQ(200, kubelet.Status("POST", "http://" + address + "/call", &body)) << body;
  EXPECT_EQ("hello", json::parse(body)["function"]);

  // It left the pool for the function, stamped with this instance and (written after the answer) its
  // address.
  Result<json> pod = GetPod("pool-pod-1");
  // The answer can arrive before the svcHost annotation does, so the pod is read again until it is
  // there. The checks below use the last copy read.
  ASSERT_TRUE(test_support::Eventually([&] {
    pod = GetPod("pool-pod-1");
    return pod.ok() && (*pod)["metadata"]["annotations"].contains("svcHost");
  }));
  // A reference into the pod just read, so it is taken only after the loop has stopped replacing
  // that object.
  const json& meta = (*pod)["metadata"];
  EXPECT_EQ("false", meta["labels"]["managed"]);
  EXPECT_EQ("hello", meta["labels"]["functionName"]);
  EXPECT_EQ("fn-uid", meta["labels"]["functionUid"]);
  EXPECT_EQ("inst0001", meta["annotations"]["executorInstanceId"]);
  EXPECT_EQ(address, meta["annotations"]["svcHost"]);
  EXPECT_EQ("7", meta["annotations"]["functionResourceVersion"]);

  // Recorded for the executor's lookups and the pool's CPU accounting.
  ASSERT_TRUE(fs_cache_->PodToFsvc.Load("pool-pod-1").has_value());
  ASSERT_TRUE(pool_->PodFsvc("pool-pod-1").has_value());
  EXPECT_EQ(address, pool_->PodFsvc("pool-pod-1")->second);
  // The cold start's own request still counts against the pod. With two requests allowed per pod
  // there is room for one more, so the lookup finds the pod; with one it would be told to
  // specialise another.
  Result<fscache::FuncSvc> cached =
      Run(fs_cache_->GetFuncSvc(Context::Background(), fscache::KeyURG(*(*svc)->function),
                                /*requests_per_pod=*/2, /*concurrency=*/5));
  ASSERT_TRUE(cached.ok()) << cached.error().Text();
  EXPECT_EQ(address, cached->address);
}

// Lets the CPU updater run against made-up measurements, then destroys the pool and checks that
// the last recorded figure stays as it was.
TEST_F(ColdStartTest, CpuUseOfSpecialisedPodsReachesThePodAccountingUntilThePoolGoes) {
  // Unlike the fixture's pool, this one has a metrics client, and intervals of 20 ms so that many
  // updates fit into the test.
  PoolDeps deps{log::Logger(),
                kube_,
                std::make_shared<fetcher::Config>(*fetcher::Config::Make("/userfunc")),
                "inst0001",
                false,
                std::nullopt,
                fs_cache_,
                /*metrics_client=*/kube_,
                /*cpu_update_interval=*/20ms,
                /*metrics_recheck_interval=*/20ms};
  // The fixture's pool goes first, so that only the pool with the metrics client takes this
  // environment's pods.
  pool_.reset();
  auto pool = std::make_unique<GenericPool>(std::move(deps), env_, "default");
  ASSERT_FALSE(Run(pool->Setup(Context::Background())));
  test_support::StandinPod kubelet(sim_.server(), "pool-pod-cpu");
  kubelet.Start(STANDIN_RUNTIME, {}, 8888);
  kubelet.Start(STANDIN_FETCHER, {"-secret-dir", "/secrets", "-cfgmap-dir", "/configs", "/userfunc"}, 8000);
  CreatePackage("pkg", tools::standin::ZipEntries({{"hello", "action: echo\n"}}));
  WritePod("pool-pod-cpu", kubelet.ip());
  std::shared_ptr<const v1::Function> fn = Fn("pkg");
  Result<fscache::FuncSvcPtr> svc = Run(pool->GetFuncSvc(Context::Background(), fn));
  ASSERT_TRUE(svc.ok()) << svc.error().Text();
  // Publishes a measurement for a pod, a for its runtime container and b for its fetcher. A second
  // call for the same pod replaces the first figures.
  auto usage = [&](const std::string& pod, const std::string& a, const std::string& b) {
    const json pm = {
        {"apiVersion", "metrics.k8s.io/v1beta1"},
        {"kind", "PodMetrics"},
        {"metadata", {{"name", pod}, {"namespace", "default"}, {"labels", {{"managed", "false"}}}}},
        {"timestamp", "2024-01-01T00:00:00Z"},
        {"window", "10s"},
        {"containers",
         {{{"name", "python"}, {"usage", {{"cpu", a}, {"memory", "1Mi"}}}},
          {{"name", "fetcher"}, {"usage", {{"cpu", b}, {"memory", "1Mi"}}}}}}};
    ASSERT_FALSE(sim_.server().Apply(pm.dump()));
  };
  const crd::CacheKeyURG key{"fn-uid", "7", 0};
  // Gives an empty string while the function's group or the pod's entry is absent, so the polling
  // below goes on instead of failing in at().
  auto recorded = [&]() -> std::string {
    auto group = fs_cache_->pool().Group(key);
    if (!group || !group->pods.contains((*svc)->address)) return "";
    return group->pods.at((*svc)->address).current_cpu_usage.String();
  };
  // The sum over the pod's containers; a pod this pool did not specialise is passed over.
  usage("pool-pod-cpu", "300m", "20m");
  usage("someone-elses-pod", "900m", "0");
  // 300m and 20m give 320m. Had the other pod's 900m been counted in, the text would not match.
  EXPECT_TRUE(test_support::Eventually([&] { return recorded() == "320m"; })) << recorded();

  // A destroyed pool's updater stops: later measurements reach nobody.
  ASSERT_FALSE(Run(pool->Destroy(Context::Background())));
  std::this_thread::sleep_for(100ms);  // five of its periods
  // A running updater would pick this up within a period or so. The figure still being 320m after
  // another 100 ms is what shows that it stopped.
  usage("pool-pod-cpu", "700m", "0");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ("320m", recorded());
}

TEST_F(ColdStartTest, PodThatNeverGetsReadyEndsAtThePodDeadline) {
  // The pod is Running, has an IP and its fetcher is ready; only the runtime container is not, and
  // that alone has to keep the pod from being chosen.
  WritePod("slow-pod", "127.21.250.250", /*ready=*/false);
  const auto start = std::chrono::steady_clock::now();
  Result<fscache::FuncSvcPtr> svc = Run(pool_->GetFuncSvc(Context::Background(), Fn("pkg")));
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ("timeout: waited too long to get a ready pod", svc.error().Text());
  // The wait should end at the 3 s of POD_READY_TIMEOUT; the other two seconds are slack for a
  // slow machine.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // Not handed out: still a pool pod.
  EXPECT_EQ("true", (*GetPod("slow-pod"))["metadata"]["labels"]["managed"]);
}

TEST_F(ColdStartTest, ContextDeadlineBoundsTheWait) {
  // No pod at all: the context's deadline less a second ends the wait, well before the pod-ready timeout.
  auto [ctx, cancel] = WithTimeout(Context::Background(), 1500ms);
  const auto start = std::chrono::steady_clock::now();
  Result<fscache::FuncSvcPtr> svc = Run(pool_->GetFuncSvc(ctx, Fn("pkg")));
  cancel();
  ASSERT_FALSE(svc.ok());
  EXPECT_EQ("timeout: waited too long to get a ready pod", svc.error().Text());
  // 1500 ms less one second leaves a wait of about 500 ms. The limit lies below 1500 ms, so the
  // test also fails if the second is not taken off.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1200ms);
}

// Makes a cold start fail at two different steps after a pod has been chosen. In both cases the
// pod must be deleted, not returned to the pool, and nothing may stay in the cache.
TEST_F(ColdStartTest, FailedSpecialisationDeletesThePod) {
  struct Case {
    std::string name;
    std::string package;
    std::string configmap;
    std::string want;  // a substring of the error
  };
  test_support::StandinPod kubelet(sim_.server(), "pool-pod-2");
  kubelet.Start(STANDIN_RUNTIME, {}, 8888);
  kubelet.Start(STANDIN_FETCHER, {"-secret-dir", "/secrets", "-cfgmap-dir", "/configs", "/userfunc"}, 8000);
  CreatePackage("broken", "not a zip archive");
  // Both cases use the same broken package, so it is the error text that tells them apart: the
  // first must complain of the config map, the second of the specialisation.
  for (const Case& c :
       {Case{"configmap", "broken", "absent-cm",
             "configmap absent-cm must be in same namespace as function namespace"},
        // The archive is no function file: the runtime refuses to load it, so the fetcher
        // answers an error on every try until the deadline.
        Case{"runtime-fails-to-load", "broken", "", "error specializing function pod, either increase"}}) {
    SCOPED_TRACE(c.name);
    const std::string pod_name = "pod-" + c.name;
    WritePod(pod_name, kubelet.ip());
    // Fn returns a pointer to const, so the Function is copied before a config map is added.
    auto fn = std::make_shared<v1::Function>(*Fn(c.package));
    if (!c.configmap.empty()) fn->spec.configmaps.push_back({"default", c.configmap, {}});
    // A refusal is tried twenty times: the deadline ends it sooner, with its advice.
    auto [ctx, cancel] = WithTimeout(Context::Background(), 2500ms);
    Result<fscache::FuncSvcPtr> svc = Run(pool_->GetFuncSvc(ctx, fn));
    cancel();
    ASSERT_FALSE(svc.ok());
    EXPECT_NE(std::string::npos, svc.error().Text().find(c.want)) << svc.error().Text();
    EXPECT_TRUE(PodGone(pod_name));
    // An entry left behind would name a pod that no longer exists.
    EXPECT_FALSE(fs_cache_->PodToFsvc.Load(pod_name).has_value());
  }
}

// Adds a GenericPoolManager on top of the same server. Its Environment and pod lookups are
// answered from env_ and pods_, so a test decides what the manager sees without running watches.
class PoolManagerTest : public ColdStartTest {
 protected:
  // CleanupPool yields no value while the test's Run wants one, hence the wrapper returning true.
  // The coroutine uses the lambda's captures, which live in the temporary lambda object; this
  // works because Run blocks until the coroutine ends, within the same expression.
  void Cleanup(GenericPoolManager& gpm) {
    Run([&]() -> boost::asio::awaitable<bool> {
      co_await gpm.CleanupPool(Context::Background(), env_);
      co_return true;
    }());
  }

  // Builds a new manager with its own pools. It takes clock_ as it is at this moment, so a test
  // with a fake clock must set it first. The lookups capture the fixture, so the manager must not
  // outlive it.
  std::unique_ptr<GenericPoolManager> Manager() {
    return std::make_unique<GenericPoolManager>(ManagerDeps{
        .logger = log::Logger(),
        .kube_client = kube_,
        .fetcher_config = std::make_shared<fetcher::Config>(*fetcher::Config::Make("/userfunc")),
        .instance_id = "inst0001",
        .ns_resolver = &resolver_,
        .get_environment = [this](const std::string& ns, const std::string& name) -> Result<v1::Environment> {
          // Counted so that a test can tell a cached Environment from one read again; atomic
          // because the lookup may run on the I/O thread while the test thread reads the number.
          ++env_reads_;
          if (ns == env_.metadata.namespace_ && name == env_.metadata.name) return env_;
          return New("environment not found");
        },
        .get_pod = [this](const std::string& ns, const std::string& name) -> Result<kube::ObjectPtr> {
          // Keys are "namespace/name", for example "fns/ready". The map has no lock, so tests fill
          // it before the manager looks anything up.
          auto it = pods_.find(ns + "/" + name);
          if (it == pods_.end()) return New("pod not found");
          // Only the raw JSON is given, with no typed object, so the code under test has to read
          // the pod from its JSON.
          return std::make_shared<const kube::Object>(kube::Object{it->second, nullptr});
        },
        .clock = clock_});
  }

  utils::nsresolver::NamespaceResolver resolver_{{}, log::Logger()};
  std::shared_ptr<Clock> clock_ = RealClock();
  std::atomic<int> env_reads_{0};
  std::map<std::string, json> pods_;
};

// Checks when the manager reuses a pool and when it makes one: made on the first request, shared
// on the second, made anew after a clean-up, and not kept when its set-up fails.
TEST_F(PoolManagerTest, OnePoolPerEnvironmentUntilCleanedUp) {
  auto gpm = Manager();
  Result<GenericPoolManager::PoolRef> first = Run(gpm->GetPool(Context::Background(), env_));
  ASSERT_TRUE(first.ok()) << first.error().Text();
  EXPECT_TRUE(first->created);
  EXPECT_EQ("default", first->pool->fn_namespace());
  Result<GenericPoolManager::PoolRef> second = Run(gpm->GetPool(Context::Background(), env_));
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(second->created);
  EXPECT_EQ(first->pool, second->pool);

  const std::string name = GetPoolName(env_);
  Cleanup(*gpm);
  // The Deployment must be gone from the server too, not just the manager's own entry.
  Result<json> gone = Run(kube_->Get(Context::Background(), kube::resources::kDeployments, "default", name));
  ASSERT_FALSE(gone.ok());
  EXPECT_TRUE(kube::IsNotFound(gone.error()));
  Cleanup(*gpm);  // none left: logged, nothing changes
  Result<GenericPoolManager::PoolRef> again = Run(gpm->GetPool(Context::Background(), env_));
  ASSERT_TRUE(again.ok());
  EXPECT_TRUE(again->created);

  // A pool whose set-up fails is not kept: the next request tries again.
  v1::Environment bad = env_;
  // With a different uid this is another environment to the manager; with the old one, the pool
  // just made would be returned and no set-up would run. The container's port entry is what makes
  // the set-up fail.
  bad.metadata.uid = "other-uid";
  bad.spec.runtime.container = json{{"ports", {{{"name", "http-env"}, {"containerPort", 9}}}}};
  EXPECT_FALSE(Run(gpm->GetPool(Context::Background(), bad)).ok());
  EXPECT_FALSE(Run(gpm->GetPool(Context::Background(), bad)).ok());
}

TEST_F(PoolManagerTest, ColdStartThroughTheManagerThenWarmLookups) {
  test_support::StandinPod kubelet(sim_.server(), "pool-pod-3");
  kubelet.Start(STANDIN_RUNTIME, {}, 8888);
  kubelet.Start(STANDIN_FETCHER, {"-secret-dir", "/secrets", "-cfgmap-dir", "/configs", "/userfunc"}, 8000);
  CreatePackage("pkg", tools::standin::ZipEntries({{"hello", "action: echo\n"}}));
  WritePod("pool-pod-3", kubelet.ip());
  auto gpm = Manager();
  std::shared_ptr<const v1::Function> fn = Fn("pkg");

  // The first lookup misses (and counts a specialisation under way); the cold start specialises the pod.
  executortype::FuncSvcResult miss = Run(gpm->GetFuncSvcFromCache(Context::Background(), fn));
  ASSERT_TRUE(miss.err);
  // The miss comes as a 404, the same code the busy lookup below gives.
  EXPECT_EQ(404, error::GetHTTPError(miss.err).first);
  executortype::FuncSvcResult cold = Run(gpm->GetFuncSvc(Context::Background(), fn));
  ASSERT_FALSE(cold.err) << cold.err.Text();
  EXPECT_EQ(kubelet.ip() + ":8888", cold.svc->address);

  // The specialising call holds the pod's one slot (requests per pod 0 reads as 1); with the default
  // concurrency of 500 a second caller is told to specialise another pod, and gets the pod once freed.
  executortype::FuncSvcResult busy = Run(gpm->GetFuncSvcFromCache(Context::Background(), fn));
  ASSERT_TRUE(busy.err);
  EXPECT_EQ((std::pair<int, std::string>{
                404, "function '" + crd::CacheKeyURG{"fn-uid", "7", 0}.String() + "' not found"}),
            error::GetHTTPError(busy.err));
  // The busy lookup counted a specialisation that nobody will carry out, and this takes it back.
  // UnTapService then frees the slot the cold start held, so the next lookup finds the pod with
  // its one slot open.
  gpm->MarkSpecializationFailure(fn->metadata);
  gpm->UnTapService(fn->metadata, cold.svc->address);
  executortype::FuncSvcResult warm = Run(gpm->GetFuncSvcFromCache(Context::Background(), fn));
  ASSERT_FALSE(warm.err) << warm.err.Text();
  EXPECT_EQ(cold.svc->address, warm.svc->address);
  // Taps touch the address index, where pool pods are not: the pod accounting alone knows them.
  EXPECT_TRUE(gpm->TapService(cold.svc->address));

  // The Environment was read once for this function version.
  EXPECT_EQ(1, env_reads_.load());
}

TEST_F(PoolManagerTest, IsValidWantsAReadyPodAtTheAddress) {
  // The pods have just a status, with the two things the check depends on: the IP and whether the
  // containers are ready.
  json ready = {{"status", {{"podIP", "10.0.0.1"}, {"containerStatuses", {{{"ready", true}}}}}}};
  json unready = {{"status", {{"podIP", "10.0.0.3"}, {"containerStatuses", {{{"ready", false}}}}}}};
  pods_ = {{"fns/ready", ready}, {"fns/unready", unready}};
  // Builds a service with one object reference in namespace "fns" and an address; the rest stays
  // at its defaults.
  auto svc = [](const std::string& kind, const std::string& name, const std::string& address) {
    fscache::FuncSvc s;
    s.address = address;
    s.kubernetes_objects = std::make_shared<std::vector<fscache::ObjectReference>>(
        std::vector<fscache::ObjectReference>{{.kind = kind, .namespace_ = "fns", .name = name}});
    return s;
  };
  struct Case {
    fscache::FuncSvc fsvc;
    bool plain, istio;
  };
  const std::vector<Case> cases = {
      {svc("pod", "ready", "10.0.0.1:8888"), true, true},
      {svc("Pod", "ready", "10.0.0.2:8888"), false, true},
      {svc("pod", "unready", "10.0.0.3:8888"), false, false},
      {svc("pod", "absent", "10.0.0.1:8888"), false, false},
      {svc("deployment", "ready", "10.0.0.1:8888"), false, false},
  };
  for (const char* istio : {"false", "true"}) {
    // Set before the manager is built, and kept until its checks are done.
    ScopedEnv env("ENABLE_ISTIO", istio);
    auto gpm = Manager();
    for (const Case& c : cases) {
      EXPECT_EQ(gpm->istio() ? c.istio : c.plain, gpm->IsValid(c.fsvc))
          << istio << " " << c.fsvc.kubernetes_objects->front().name << " " << c.fsvc.address;
    }
  }
}

// Runs the reaper just before and exactly at the default idle time of two minutes, over one pod
// that should go and three that each have a different reason to stay.
TEST_F(PoolManagerTest, IdleReaperReleasesPodsUnusedForTheirIdleTime) {
  // The fake clock lets minutes pass at once. It has to replace clock_ before Manager() is called,
  // since the manager is given its clock there.
  auto fake = std::make_shared<FakeClock>();
  clock_ = fake;
  auto gpm = Manager();
  // A Function whose own idle timeout (10 minutes) outlasts the default of 2.
  v1::Function patient;
  patient.metadata.name = "patient";
  patient.metadata.namespace_ = "default";
  patient.spec.environment = {"python", "default", {}};
  patient.spec.idle_timeout = 600;
  json obj = v1::ToJson(patient);
  obj["apiVersion"] = "quarvel.io/v1";
  obj["kind"] = "Function";
  Result<json> stored =
      Run(kube_->Create(Context::Background(), kube::resources::kFunctions, "default", obj));
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  // The cache entry below is named "fn-patient-pod", not "patient", so the reaper can link the two
  // only by uid; the server's value is therefore used in the table.
  const std::string patient_uid = (*stored)["metadata"]["uid"];

  // One pod in the cache, what keeps it in use, and whether the second reaper run should delete
  // it.
  struct Case {
    std::string pod;
    std::string fn_uid;
    bool websocket;
    bool busy;
    bool released;
  };
  const std::vector<Case> cases = {
      {"idle-pod", "uid-idle", false, false, true},
      {"ws-pod", "uid-ws", true, false, false},
      {"busy-pod", "uid-busy", false, true, false},
      {"patient-pod", patient_uid, false, false, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    WritePod(c.pod, "127.21.251." + std::to_string(++n));
    fscache::FuncSvc svc;
    svc.name = c.pod;
    auto meta = std::make_shared<v1::ObjectMeta>();
    meta->name = "fn-" + c.pod;
    meta->namespace_ = "default";
    meta->uid = c.fn_uid;
    meta->resource_version = "1";
    svc.function = meta;
    svc.environment = std::make_shared<v1::Environment>(env_);
    svc.address = "127.21.251." + std::to_string(n) + ":8888";
    svc.executor = "poolmgr";
    svc.kubernetes_objects = std::make_shared<std::vector<fscache::ObjectReference>>(
        std::vector<fscache::ObjectReference>{{.kind = "pod", .namespace_ = "default", .name = c.pod}});
    // Last use is taken from the fake clock, so the idle time is exactly what Advance adds.
    svc.atime.Store(fake->Now());
    gpm->fs_cache()->AddFunc(svc, 1, 0);
    // AddFunc enters the pod with a request in progress. Ending it makes the pod idle; the busy
    // pod skips this and so must survive.
    if (!c.busy) gpm->UnTapService(*meta, svc.address);
    if (c.websocket) gpm->fs_cache()->WebsocketFsvc.Store(c.pod, true);
  }
  // 1 minute 59 seconds: one second short, so even the idle pod has to stay.
  fake->Advance(std::chrono::minutes(2) - std::chrono::seconds(1));
  Run([&]() -> boost::asio::awaitable<bool> {
    co_await gpm->DoIdleObjectReaper(Context::Background());
    co_return true;
  }());
  // Deletions may happen after the reaper returns, so a wrong one is given time to show before the
  // pods are checked.
  std::this_thread::sleep_for(200ms);
  for (const Case& c : cases) EXPECT_TRUE(GetPod(c.pod).ok()) << c.pod << " released before its idle time";

  // The idle time is now exactly two minutes, which already counts as expired. The patient pod
  // still has eight of its ten minutes left.
  fake->Advance(std::chrono::seconds(1));
  Run([&]() -> boost::asio::awaitable<bool> {
    co_await gpm->DoIdleObjectReaper(Context::Background());
    co_return true;
  }());
  for (const Case& c : cases) {
    if (c.released) {
      EXPECT_TRUE(PodGone(c.pod)) << c.pod;
    } else {
      // There is no event to wait for when a pod stays, so a short pause gives a late deletion the
      // chance to be seen.
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(GetPod(c.pod).ok()) << c.pod;
    }
  }
}

TEST_F(PoolManagerTest, IstioFlag) {
  for (const auto& [value, want] :
       std::vector<std::pair<const char*, bool>>{{"yes", false}, {"1", true}, {"TRUE", true}, {"", false}}) {
    // The variable must be set before the manager is built, so each value gets its own manager.
    // "1" and "TRUE" turn the flag on; "yes" does not.
    ScopedEnv env("ENABLE_ISTIO", value);
    EXPECT_EQ(want, Manager()->istio()) << value;
  }
}

// Covers the controller before and after it gets its manager, and a deletion that reaches it only
// as a tombstone.
TEST_F(PoolManagerTest, ControllerRemovesThePoolOfAnEnvironmentSeenDeletedOnlyAsATombstone) {
  std::shared_ptr<GenericPoolManager> gpm = Manager();
  ASSERT_TRUE(Run(gpm->GetPool(Context::Background(), env_)).ok());
  Result<std::shared_ptr<PoolPodController>> made =
      PoolPodController::Make(Context::Background(), log::Logger(), kube_, false, {}, {}, &resolver_);
  ASSERT_TRUE(made.ok()) << made.error().Text();
  std::shared_ptr<PoolPodController> controller = *made;

  // A Function deleted before the manager is handed over: nothing was specialised, nothing to flag.
  auto fn = std::make_shared<kube::Object>();
  // Both forms of the object are filled in, the raw JSON and the typed Function, as a handler may
  // read either.
  fn->raw = v1::ToJson(*Fn("pkg"));
  fn->typed = std::make_shared<const v1::Function>(*Fn("pkg"));
  controller->HandleFuncDelete(kube::DeleteEvent(kube::ObjectPtr(fn)));

  controller->InjectGpm(gpm);
  // The deletion was missed while the watch was down: the relist's tombstone still removes the pool.
  auto env = std::make_shared<kube::Object>();
  env->raw = v1::ToJson(env_);
  env->typed = std::make_shared<const v1::Environment>(env_);
  // The tombstone holds the key and the last known state. The Environment inside has the uid of
  // env_, which lets the manager find the pool made above.
  controller->EnqueueEnvDelete(kube::DeletedFinalStateUnknown{"default/python", env});
  // The test runs the queue's step itself, so the deletion must already be queued.
  EXPECT_FALSE(controller->ProcessEnvDelete());
  const std::string name = GetPoolName(env_);
  // What counts is the pool's Deployment disappearing from the server, which may lag behind the
  // step above.
  EXPECT_TRUE(test_support::Eventually([&] {
    Result<json> got = Run(kube_->Get(Context::Background(), kube::resources::kDeployments, "default", name));
    return !got.ok() && kube::IsNotFound(got.error());
  }));
  controller->ShutDownQueues();
}

}  // namespace
}  // namespace quarvel::executor::poolmgr
