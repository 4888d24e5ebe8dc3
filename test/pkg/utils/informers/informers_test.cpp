// Per-namespace informers against an in-process kubesim: each informer sees its own namespace only, with the
// selectors its builder promises.
#include "pkg/utils/informers/informers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "lib/core/io_pool.h"
#include "lib/log/logger.h"
#include "pkg/apis/core/v1/types.h"
#include "test/lib/kube/rest/run.h"
#include "tools/kubesim/kubesim.h"

namespace quarvel::utils {
namespace {

using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace v1 = apis::core::v1;
using namespace std::chrono_literals;

// Gives each test its own kubesim server and a client for it. Informers run under `run_ctx_` while
// API calls use `ctx_`, so cancelling the first stops the watches and leaves the calls alone. A
// test creates objects through `client_`, runs an informer on a thread of its own and reads the
// cache after Sync.
class InformersTest : public ::testing::Test {
 protected:
  InformersTest() {
    // Server and client both work on the pool's io_context, so its threads are started before
    // either is made.
    pool_.Start();
    tools::kubesim::Options o;
    // Port 0 lets the system choose a free port; the client learns the real one from url().
    o.address = "127.0.0.1:0";
    o.log = [](std::string_view) {};
    auto s = tools::kubesim::Server::Start(pool_.io_context(), o);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    sim_ = std::move(s).value();
    kube::RestConfig cfg;
    cfg.host = sim_->url();
    client_ = *kube::RestClient::Make(pool_.io_context().get_executor(), cfg);
    ApplyCrds();
  }
  // The order matters. Cancelling makes each informer's Run return, so that the joins can finish.
  // Factories and client are dropped while the server still exists, and the pool stops last
  // because the server runs on it.
  ~InformersTest() override {
    cancel_();
    for (auto& t : runners_) t.join();
    factories_.clear();
    client_.reset();
    EXPECT_FALSE(sim_->Shutdown());
    sim_.reset();
    pool_.Stop();
    pool_.Join();
  }

  // Registers the two quarvel.io kinds before a test creates objects of them; pods and events are
  // used without this step. The schema keeps unknown fields, so a test object may carry any spec.
  void ApplyCrds() {
    for (const char* plural : {"functions", "packages"}) {
      // `plural` is a plain char pointer, so one side has to be a std::string for == to compare
      // text and not addresses.
      std::string kind = plural == std::string("functions") ? "Function" : "Package";
      json crd = {{"apiVersion", "apiextensions.k8s.io/v1"},
                  {"kind", "CustomResourceDefinition"},
                  {"metadata", {{"name", std::string(plural) + ".quarvel.io"}}},
                  {"spec",
                   {{"group", "quarvel.io"},
                    {"scope", "Namespaced"},
                    {"names", {{"plural", plural}, {"singular", kind}, {"kind", kind}}},
                    {"versions",
                     {{{"name", "v1"},
                       {"served", true},
                       {"storage", true},
                       {"schema", {{"openAPIV3Schema", {{"type", "object"}, {"x-kubernetes-preserve-unknown-fields", true}}}}}}}}}}};
      Must(client_->Create(ctx_, kube::resources::kCustomResourceDefinitions, "", crd));
    }
  }

  // Blocks until the call has its result. A failure is recorded without ending the test, and the
  // caller then gets a null json.
  json Must(boost::asio::awaitable<Result<json>> call) {
    auto got = io_.Run(std::move(call));
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : json();
  }

  // `labels` defaults to an empty object because a default-constructed json would put null into
  // the metadata.
  static json Pod(const std::string& name, const std::string& phase, json labels = json::object()) {
    return {{"apiVersion", "v1"},
            {"kind", "Pod"},
            {"metadata", {{"name", name}, {"labels", labels}}},
            {"spec", {{"containers", {{{"name", "c"}, {"image", "busybox"}}}}}},
            {"status", {{"phase", phase}}}};
  }

  // The thread holds its own copies of the pointer and the context, so the caller's variables may
  // go away. It ends when `run_ctx_` is cancelled, and the destructor joins it.
  void Run(const kube::SharedIndexInformerPtr& informer) {
    runners_.emplace_back([informer, ctx = run_ctx_] { informer->Run(ctx); });
  }
  // The fixture keeps started factories so that they shut down after the run context ended.
  void Start(const kube::SharedInformerFactoryPtr& factory) {
    factories_.push_back(factory);
    factory->Start(run_ctx_);
  }
  // Waits under a limit of its own, so an informer that never lists yields false after 10 s
  // instead of hanging the test.
  bool Sync(const kube::SharedIndexInformerPtr& informer) {
    return kube::WaitForCacheSync(WithTimeout(Context::Background(), 10s).first, {[&] { return informer->HasSynced(); }});
  }
  // Keeps the order of the cache's list, so tests that expect several objects compare without
  // regard to order.
  static std::vector<std::string> Names(const std::vector<kube::ObjectPtr>& objs) {
    std::vector<std::string> names;
    for (const auto& o : objs) names.push_back(o->raw["metadata"]["name"].get<std::string>());
    return names;
  }
  // Polls until the cache holds `n` objects (the watch delivers asynchronously).
  static bool Eventually(const std::function<bool()>& cond) {
    // At most 500 tries 10 ms apart, so a condition that never holds gives false after about 5 s.
    for (int i = 0; i < 500; ++i) {
      if (cond()) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  // Namespaces a and b are watched, while the function namespace fn lies outside that list. This
  // tells the builders apart: those that add the configured namespaces return three keys, the
  // others two.
  static nsresolver::NamespaceConfig Config() {
    return {.function_namespace = "fn", .builder_namespace = "", .default_namespace = "",
            .resource_namespaces = "a,b"};
  }

  IoPool pool_{IoPool::Options{.io_threads = 2, .blocking_threads = 1}};
  kube::testing::IoThread io_;
  Context ctx_ = Context::Background();
  // `run_ctx_` and `cancel_` below are copied from this pair, so it has to be declared before
  // them.
  std::pair<Context, CancelFunc> run_ = WithCancel(Context::Background());
  Context run_ctx_ = run_.first;
  CancelFunc cancel_ = run_.second;
  std::vector<std::thread> runners_;
  std::vector<kube::SharedInformerFactoryPtr> factories_;
  std::unique_ptr<tools::kubesim::Server> sim_;
  kube::RestClientPtr client_;
  log::Logger logger_ = log::New(log::ProductionConfig());
  // Built from `logger_`, which therefore has to stay declared above it.
  nsresolver::NamespaceResolver resolver_{Config(), logger_};
};

TEST_F(InformersTest, KindInformersWatchTheWatchedNamespacesOnlyAndDecodeOnce) {
  auto clientset = std::make_shared<generated::Clientset>(client_);
  InformerMap informers = GetInformersForNamespaces(clientset, 0s, "functions", resolver_);
  // The configured function namespace is not part of the watched set.
  ASSERT_EQ(informers.size(), 2u);
  // Checked first because the lookups by key further down rely on both entries being there.
  ASSERT_TRUE(informers.contains("a") && informers.contains("b"));

  json fn = {{"apiVersion", "quarvel.io/v1"},
             {"kind", "Function"},
             {"metadata", {{"name", "hello"}}},
             {"spec", {{"environment", {{"name", "node"}, {"namespace", "a"}}}}}};
  // The same object goes into a, which is watched, and into fn, which is not; exactly one hit in a
  // and none in b shows that nothing leaks between namespaces.
  Must(client_->Create(ctx_, kube::resources::kFunctions, "a", fn));
  Must(client_->Create(ctx_, kube::resources::kFunctions, "fn", fn));
  // The objects exist before the informers run, so the first listing brings them and no polling is
  // needed after Sync.
  for (const auto& [ns, informer] : informers) Run(informer);
  for (const auto& [ns, informer] : informers) ASSERT_TRUE(Sync(informer)) << ns;

  auto in_a = informers["a"]->GetIndexer()->List();
  ASSERT_EQ(in_a.size(), 1u);
  ASSERT_NE(in_a[0]->typed, nullptr);
  // This cast is not checked at run time; it holds because the informer was built for functions.
  const auto& typed = *static_cast<const v1::Function*>(in_a[0]->typed.get());
  EXPECT_EQ(typed.metadata.name, "hello");
  EXPECT_EQ(typed.spec.environment.name, "node");
  EXPECT_TRUE(informers["b"]->GetIndexer()->List().empty());
}

TEST_F(InformersTest, K8sInformersAddTheConfiguredNamespaces) {
  InformerMap informers = GetK8sInformersForNamespaces(client_, 0s, "pods", resolver_);
  std::vector<std::string> keys;
  for (const auto& [ns, unused] : informers) keys.push_back(ns);
  // The watched a and b plus the function namespace fn. ElementsAre checks the order as well, so
  // the map has to iterate by sorted key.
  EXPECT_THAT(keys, ElementsAre("a", "b", "fn"));

  Must(client_->Create(ctx_, kube::resources::kPods, "fn", Pod("p1", "Running")));
  Run(informers["fn"]);
  ASSERT_TRUE(Sync(informers["fn"]));
  EXPECT_THAT(Names(informers["fn"]->GetIndexer()->List()), ElementsAre("p1"));
}

TEST_F(InformersTest, EventCheckerSeesOnlyPodEventsOfItsReason) {
  InformerMap informers = GetInformerEventChecker(ctx_, client_, "WsConnectionStarted", resolver_);
  ASSERT_TRUE(informers.contains("a"));
  // Each event that must be left out differs from e1 in one selected field: e2 in its reason, e3
  // in the kind of its object.
  auto event = [](const std::string& name, const std::string& kind, const std::string& reason) {
    return json{{"apiVersion", "v1"},
                {"kind", "Event"},
                {"metadata", {{"name", name}}},
                {"involvedObject", {{"kind", kind}, {"name", "p1"}, {"namespace", "a"}}},
                {"type", "Normal"},
                {"reason", reason}};
  };
  Must(client_->Create(ctx_, kube::resources::kEvents, "a", event("e1", "Pod", "WsConnectionStarted")));
  Must(client_->Create(ctx_, kube::resources::kEvents, "a", event("e2", "Pod", "NoActiveConnections")));
  Must(client_->Create(ctx_, kube::resources::kEvents, "a", event("e3", "Service", "WsConnectionStarted")));
  Run(informers["a"]);
  ASSERT_TRUE(Sync(informers["a"]));
  // Created after the sync, so e4 can arrive only through the watch, while e1 came with the first
  // listing. The selector has to hold on both paths.
  Must(client_->Create(ctx_, kube::resources::kEvents, "a", event("e4", "Pod", "WsConnectionStarted")));
  EXPECT_TRUE(Eventually([&] { return informers["a"]->GetIndexer()->List().size() == 2; }));
  // The count alone would accept a wrong pair, so the names are compared too.
  EXPECT_THAT(Names(informers["a"]->GetIndexer()->List()), UnorderedElementsAre("e1", "e4"));
}

TEST_F(InformersTest, EventCheckerStopsListingOnceItsContextEnded) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  InformerMap informers = GetInformerEventChecker(ctx, client_, "WsConnectionStarted", resolver_);
  // Ends only the context the checker was built with. Run still uses the live `run_ctx_`, so the
  // missing sync has to come from the checker's own context.
  cancel();
  Run(informers["a"]);
  // The wait is expected to fail and so lasts its full limit, which is why it is short.
  EXPECT_FALSE(kube::WaitForCacheSync(WithTimeout(Context::Background(), 300ms).first,
                                      {[&] { return informers["a"]->HasSynced(); }}));
}

TEST_F(InformersTest, FactoriesCarryTheirSelectors) {
  auto label = GetInformerLabelByExecutor(v1::ExecutorTypePoolmgr);
  ASSERT_TRUE(label.ok());
  EXPECT_EQ(label->String(), "executorType=poolmgr");

  Must(client_->Create(ctx_, kube::resources::kPods, "a", Pod("pool", "Running", {{"executorType", "poolmgr"}})));
  Must(client_->Create(ctx_, kube::resources::kPods, "a", Pod("dep", "Running", {{"executorType", "newdeploy"}})));
  // Has the same labels as the pod "ready", so only its state can keep it out of the ready-pod
  // listing below.
  Must(client_->Create(ctx_, kube::resources::kPods, "a",
                       Pod("pending", "Pending", {{"executorType", "poolmgr"}, {"fn", "x"}})));
  // The stored object is kept, so the status update sends back the metadata the server gave it.
  json ready_pod = Must(client_->Create(ctx_, kube::resources::kPods, "a",
                                       Pod("ready", "Running", {{"executorType", "poolmgr"}, {"fn", "x"}})));
  // Pods get their status through the status subresource, as from a kubelet.
  ready_pod["status"] = {{"phase", "Running"}};
  Must(client_->UpdateStatus(ctx_, kube::resources::kPods, "a", ready_pod));

  InformerFactoryMap factories = GetInformerFactoryByExecutor(client_, *label, 0s, resolver_);
  // One factory each for a, b and fn.
  EXPECT_EQ(factories.size(), 3u);
  // Asked for before Start, so that the factory already has this informer when it starts.
  auto by_executor = factories["a"]->InformerFor(kube::resources::kPods);
  Start(factories["a"]);
  ASSERT_TRUE(Sync(by_executor));
  // Only the label counts here: "pending" is listed whatever its phase, and "dep" is left out for
  // its newdeploy label.
  EXPECT_THAT(Names(by_executor->GetIndexer()->List()), UnorderedElementsAre("pool", "pending", "ready"));

  // Only the match labels count; the expressions are ignored.
  json selector = {{"matchLabels", {{"fn", "x"}}},
                   {"matchExpressions", {{{"key", "fn"}, {"operator", "DoesNotExist"}}}}};
  // The expression contradicts the match label, since no pod can have fn=x and lack fn. If it
  // counted, the list below would be empty.
  auto ready = GetInformerFactoryByReadyPod(client_, "a", selector);
  ASSERT_TRUE(ready.ok());
  auto ready_pods = (*ready)->InformerFor(kube::resources::kPods);
  Start(*ready);
  ASSERT_TRUE(Sync(ready_pods));
  // "pool" and "dep" have no fn label and "pending" is not running, which leaves one pod.
  EXPECT_THAT(Names(ready_pods->GetIndexer()->List()), ElementsAre("ready"));
}

TEST(InformerLabelTest, RefusesANameThatIsNoLabelValue) {
  // The name becomes a label value, and Kubernetes allows neither spaces nor an exclamation mark
  // there.
  EXPECT_FALSE(GetInformerLabelByExecutor("not a label value!").ok());
}

TEST(InformerKindDeathTest, UnknownKindEndsTheProcess) {
  nsresolver::NamespaceResolver resolver({}, log::New(log::ProductionConfig()));
  kube::RestConfig cfg;
  cfg.host = "http://127.0.0.1:1";
  // Never run, so the client can complete no request on it; the kind has to be refused by its name
  // alone.
  boost::asio::io_context io;
  auto client = *kube::RestClient::Make(io.get_executor(), cfg);
  // EXPECT_DEATH runs the call in a child process, so the test itself goes on to the second check.
  EXPECT_DEATH(GetK8sInformersForNamespaces(client, 0s, "widgets", resolver), "Unknown kind: widgets");
  auto clientset = std::make_shared<generated::Clientset>(client);
  // The other builder accepts "pods", but this one does not: the two have separate sets of kinds.
  EXPECT_DEATH(GetInformersForNamespaces(clientset, 0s, "pods", resolver), "Unknown kind: pods");
}

}  // namespace
}  // namespace quarvel::utils
