// Typed informers and listers against an in-process kubesim serving the system's CRDs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "lib/log/sink.h"
#include "pkg/generated/informers/factory.h"
#include "test/lib/kube/rest/run.h"
#include "test/support/kubesim.h"
#include "tools/kubesim/kubesim.h"

namespace quarvel::generated {
namespace {

namespace sim = tools::kubesim;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

// What the handler was told, as "<event> <name> <concurrency>" from the typed records.
class Recorder {
 public:
  // The callbacks capture this Recorder by pointer, so it has to outlive every call the informer
  // makes to them.
  kube::ResourceEventHandlerFuncs Funcs() {
    return {
        .add_func = [this](const kube::ObjectPtr& o, bool) { Note("add", Typed<v1::Function>(o)); },
        .update_func = [this](const kube::ObjectPtr&,
                              const kube::ObjectPtr& o) { Note("update", Typed<v1::Function>(o)); },
        .delete_func =
            [this](const kube::DeleteEvent& e) {
              Note("delete", Typed<v1::Function>(kube::DeletedObject(e)));
            },
    };
  }
  // Here n counts events since the Recorder was made, not since the last call: after WaitFor(2),
  // WaitFor(4) waits for two more and returns all four. On a timeout it returns what it has, and
  // the caller's matcher then fails showing those events.
  std::vector<std::string> WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is checked before waiting, so events noted before this call are not missed.
    cv_.wait_for(lock, 10s, [&] { return events_.size() >= n; });
    return events_;
  }

 private:
  void Note(const std::string& what, const std::shared_ptr<const v1::Function>& fn) {
    std::lock_guard lock(mu_);
    // A null record is noted as text instead of being dereferenced, so a wrongly typed object
    // shows up as a readable mismatch.
    events_.push_back(fn ? what + " " + fn->metadata.name + " " + std::to_string(fn->spec.concurrency)
                         : what + " <no record>");
    cv_.notify_all();
  }
  // Guards events_, which the informer's callbacks append to while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> events_;
};

// Runs the clientset and informers on the simulator's own pool, while the test thread issues its
// calls through io_.
class InformersTest : public ::testing::Test {
 protected:
  InformersTest() {
    kube::RestConfig cfg;
    cfg.host = sim_.server().url();
    auto c = Clientset::Make(sim_.pool().io_context().get_executor(), cfg);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    clients_ = *c;
    log::Config config = log::ProductionConfig();
    config.sink = sink_;
    // Sampling may drop log entries, and a test here depends on finding one particular message in
    // the sink.
    config.sampling.reset();
    logger_ = log::New(config);
  }
  ~InformersTest() override { clients_.reset(); }

  // A failed assertion returns from this helper only: the test is marked as failed but carries on.
  void Create(const std::string& ns, const std::string& name, int64_t concurrency, const std::string& app) {
    v1::Function fn;
    fn.metadata.name = name;
    fn.metadata.labels = {{"app", app}};
    fn.spec.concurrency = concurrency;
    auto got = io_.Run(clients_->CoreV1().Functions(ns).Create(Context(), fn));
    ASSERT_TRUE(got.ok()) << got.error().Text();
  }

  // Informers of every namespace, logging to the test's sink.
  SharedInformerFactoryPtr LoggingFactory() {
    // The logger is passed in so that what the informers complain about can be read back from
    // sink_.
    return std::make_shared<SharedInformerFactory>(
        clients_, 0s,
        kube::FactoryOptions{.executor = sim_.pool().io_context().get_executor(), .logger = logger_});
  }

  static std::vector<std::string> Names(const std::vector<std::shared_ptr<const v1::Function>>& fns) {
    std::vector<std::string> names;
    for (const auto& fn : fns) names.push_back(fn->metadata.name);
    return names;
  }

  // Shared with the logger's configuration, so the test can read entries after the informers have
  // written them. It is initialised before the constructor body uses it.
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_;
  // Watches here run on the real clock, as the informers' own timers do.
  test_support::Kubesim sim_{[](sim::Options& o) { o.clock = RealClock(); }};
  kube::testing::IoThread io_;
  ClientsetPtr clients_;
};

TEST_F(InformersTest, NamespaceFactoryHandlersAndListersSeeRecords) {
  Create("default", "a", 1, "web");
  Create("default", "b", 2, "batch");
  Create("other", "c", 3, "web");

  // Limited to "default", so the function "c" in "other" must not reach the handler or the lister.
  auto factory = NewFilteredSharedInformerFactory(clients_, 0s, "default");
  FunctionInformer functions = factory->CoreV1().Functions();
  // Asking twice yields the same informer, so handlers and listers obtained separately share one
  // cache.
  EXPECT_EQ(functions.Informer(), factory->CoreV1().Functions().Informer());
  Recorder rec;
  // Added before Start, so the functions that already exist are reported as add events.
  ASSERT_FALSE(functions.Informer()->AddEventHandler(rec.Funcs()));
  auto [ctx, cancel] = WithCancel(Context::Background());
  factory->Start(ctx);
  auto [wait_ctx, cancel_wait] = WithTimeout(Context::Background(), 10s);
  // The result names only the informer that was asked for, keyed by group and plural.
  EXPECT_THAT(factory->WaitForCacheSync(wait_ctx),
              ElementsAre(std::pair<const std::string, bool>{"quarvel.io/functions", true}));
  EXPECT_THAT(rec.WaitFor(2), UnorderedElementsAre("add a 1", "add b 2"));

  const FunctionLister lister = functions.Lister();
  Result<std::shared_ptr<const v1::Function>> a = lister.ByNamespace("default").Get("a");
  ASSERT_TRUE(a.ok()) << a.error().Text();
  EXPECT_EQ((*a)->spec.concurrency, 1);
  EXPECT_EQ((*a)->metadata.labels.at("app"), "web");
  EXPECT_TRUE(kube::IsNotFound(lister.ByNamespace("default").Get("c").error()));
  // "c" also carries app=web and this call names no namespace, so finding only "a" shows that the
  // cache holds nothing from "other".
  EXPECT_THAT(Names(lister.List(*kube::labels::Selector::Parse("app=web"))), ElementsAre("a"));
  // An empty selector matches everything.
  EXPECT_THAT(Names(lister.ByNamespace("default").List(*kube::labels::Selector::Parse(""))),
              UnorderedElementsAre("a", "b"));

  Result<v1::Function> changed = io_.Run(clients_->CoreV1().Functions("default").Patch(
      Context(), "a", kube::PatchType::kJsonMerge, R"({"spec":{"concurrency":7}})"));
  ASSERT_TRUE(changed.ok()) << changed.error().Text();
  ASSERT_FALSE(io_.Run(clients_->CoreV1().Functions("default").Delete(Context(), "b")));
  // The first two entries are the initial adds, whose order is not fixed, so they are wildcards.
  // The update and the delete must follow in the order they were written, and the delete still
  // carries the last record of "b".
  EXPECT_THAT(rec.WaitFor(4), ElementsAre(::testing::_, ::testing::_, "update a 7", "delete b 2"));
  // The record a reader kept stays as it was; the lister now gives the new one.
  EXPECT_EQ((*a)->spec.concurrency, 1);
  // Read only after WaitFor(4) has seen the update, otherwise the lister could still hold the old
  // record.
  EXPECT_EQ((*lister.ByNamespace("default").Get("a"))->spec.concurrency, 7);
  // Ends the context that Start was given before the factory is shut down.
  cancel();
  factory->Shutdown();
}

TEST_F(InformersTest, ObjectsThatDoNotDecodeStayOutOfTheCache) {
  Create("default", "good", 1, "web");
  nlohmann::json bad = {{"apiVersion", "quarvel.io/v1"},
                        {"kind", "Function"},
                        {"metadata", {{"name", "bad"}}},
                        {"spec", {{"concurrency", "lots"}}}};
  // Written through the untyped client, because a typed record cannot hold text as its
  // concurrency. It exists before the informer starts, so it is met during the initial sync.
  ASSERT_TRUE(io_.Run(clients_->rest()->Create(Context(), kube::resources::kFunctions, "default", bad)).ok());

  auto factory = LoggingFactory();
  FunctionInformer functions = factory->CoreV1().Functions();
  auto [ctx, cancel] = WithCancel(Context::Background());
  factory->Start(ctx);
  auto [wait_ctx, cancel_wait] = WithTimeout(Context::Background(), 10s);
  // The sync still has to complete: one undecodable object must not keep the rest of the cache
  // from becoming ready.
  EXPECT_TRUE(factory->WaitForCacheSync(wait_ctx)["quarvel.io/functions"]);
  EXPECT_THAT(Names(functions.Lister().List(*kube::labels::Selector::Parse(""))), ElementsAre("good"));
  // Without this flag the test would pass when no entry mentions the object, since the check in
  // the loop would never run.
  bool logged = false;
  for (const std::string& e : sink_->Entries()) {
    if (e.find("default/bad") != std::string::npos) {
      EXPECT_THAT(e, HasSubstr("the API server sent a Function that does not decode (default/bad)"));
      logged = true;
    }
  }
  EXPECT_TRUE(logged);
  cancel();
  factory->Shutdown();
}

}  // namespace
}  // namespace quarvel::generated
