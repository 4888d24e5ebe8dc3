// Informers against an in-process kubesim: handlers see what the server does, and a cache outlives a server
// restart during which objects changed.
#include "tools/kubesim/kubesim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <filesystem>
#include <map>
#include <thread>

#include "lib/core/io_pool.h"
#include "lib/kube/informer/informer.h"
#include "test/lib/kube/informer/fakes.h"
#include "test/lib/kube/rest/run.h"

namespace quarvel::kube {
namespace {

namespace fs = std::filesystem;
namespace sim = tools::kubesim;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;
using testing::Recorder;

// Runs informers against a kubesim server in the same process and compares what handlers and
// caches hold with what the server has. Changes go in through a RestClient, whose calls block the
// test until they are answered, and come back through the informer's list and watch. Servers
// started in one test share a state file, so a later one continues from what an earlier one left,
// provided that one was stopped first. Pods are compared by key and resourceVersion, which the
// server assigns, so versions are taken from its answers and not written into the tests.
json Pod(const std::string& name, const std::string& version) {
  return {{"apiVersion", "v1"},
          {"kind", "Pod"},
          {"metadata", {{"name", name}, {"labels", {{"app", "web"}, {"version", version}}}}},
          {"spec", {{"containers", {{{"name", "c"}, {"image", "busybox"}}}}}}};
}

// The object must have a resourceVersion: operator[] on a const json does not check for a missing
// key.
std::string Rv(const json& obj) { return obj["metadata"]["resourceVersion"].get<std::string>(); }

class InformerKubesimTest : public ::testing::Test {
 protected:
  InformerKubesimTest() {
    pool_.Start();
    // The process id and the test name keep tests that run at the same time apart; leftovers under
    // the same name are removed before use.
    dir_ = fs::temp_directory_path() / ("informer-kubesim-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  // The server goes through StopSim so that it is shut down before it is destroyed. The directory
  // with its state file is removed last, after the pool's threads have been joined.
  ~InformerKubesimTest() override {
    client_.reset();
    StopSim(sim_);
    retired_.clear();
    pool_.Stop();
    pool_.Join();
    fs::remove_all(dir_);
  }

  // Returns null after recording a failure; a function that returns a value cannot use ASSERT.
  // With port 0 in the address the system picks a free port, which the caller reads from the
  // server.
  std::unique_ptr<sim::Server> StartSim(const std::string& address) {
    sim::Options o;
    o.address = address;
    o.state_file = (dir_ / "state.json").string();
    o.clock = sim_clock_;
    o.log = [](std::string_view) {};
    auto s = sim::Server::Start(pool_.io_context(), o);
    EXPECT_TRUE(s.ok()) << s.error().Text();
    return s.ok() ? std::move(s).value() : nullptr;
  }
  // The stopped server is kept until the test ends: kubesim's Shutdown can return while the handler of a
  // watch it just ended is still finishing on an I/O thread, and that handler reads the server's state.
  void StopSim(std::unique_ptr<sim::Server>& s) {
    // Moving the server out leaves the caller's pointer null, so stopping it again does nothing.
    if (!s) return;
    EXPECT_FALSE(s->Shutdown());
    retired_.push_back(std::move(s));
  }
  RestClientPtr Client(const std::string& url) {
    RestConfig cfg;
    cfg.host = url;
    auto c = RestClient::Make(pool_.io_context().get_executor(), cfg);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }

  // Returns the object as the server stored it, with the resourceVersion that the expected events
  // are built from.
  json Create(const RestClientPtr& c, const json& obj) {
    auto got = io_.Run(c->Create(ctx_, resources::kPods, "default", obj));
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : json();
  }
  json Relabel(const RestClientPtr& c, const std::string& name, const std::string& version) {
    // A merge patch leaves out what it does not change, so the app label stays and just the
    // version label is replaced.
    auto got = io_.Run(c->Patch(ctx_, resources::kPods, "default", name, PatchType::kJsonMerge,
                                json{{"metadata", {{"labels", {{"version", version}}}}}}.dump()));
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : json();
  }
  void Delete(const RestClientPtr& c, const std::string& name) {
    auto got = io_.Run(c->Delete(ctx_, resources::kPods, "default", name));
    EXPECT_TRUE(got.ok()) << got.error().Text();
  }
  // key -> resourceVersion of every pod the server has.
  std::map<std::string, std::string> ServerPods(const RestClientPtr& c) {
    auto list = io_.Run(c->List(ctx_, resources::kPods, ""));
    EXPECT_TRUE(list.ok()) << list.error().Text();
    std::map<std::string, std::string> out;
    if (list.ok()) {
      for (const auto& item : (*list)["items"]) out[*MetaNamespaceKeyFunc(item)] = Rv(item);
    }
    return out;
  }
  // Has the same form as ServerPods, for example "default/p0" with its version, so that the two
  // maps can be compared directly.
  static std::map<std::string, std::string> Cached(const SharedIndexInformer& informer) {
    std::map<std::string, std::string> out;
    for (const auto& o : informer.GetIndexer()->List()) out[*MetaNamespaceKeyFunc(o->raw)] = Rv(o->raw);
    return out;
  }

  Context ctx_;
  // Given to the servers and not to the informers, whose back-offs here take real time.
  std::shared_ptr<FakeClock> sim_clock_ = std::make_shared<FakeClock>();
  IoPool pool_{IoPool::Options{.io_threads = 2, .blocking_threads = 1}};
  testing::IoThread io_;
  fs::path dir_;
  std::unique_ptr<sim::Server> sim_;
  std::vector<std::unique_ptr<sim::Server>> retired_;
  RestClientPtr client_;
};

TEST_F(InformerKubesimTest, HandlersSeeCreateUpdateDelete) {
  sim_ = StartSim("127.0.0.1:0");
  client_ = Client(sim_->url());
  // Created before the informer starts, so both pods must arrive as initial adds.
  json a = Create(client_, Pod("a", "1"));
  json b = Create(client_, Pod("b", "1"));

  Recorder rec;
  auto [run_ctx, cancel] = WithCancel(Context::Background());
  SharedInformerFactory factory(
      client_, 0s, {.ns = "default", .executor = pool_.io_context().get_executor(), .logger = log::Logger()});
  auto pods = factory.InformerFor(resources::kPods);
  // Asking twice for a resource must give the same informer and not a second one with its own
  // watch.
  EXPECT_EQ(pods, factory.InformerFor(resources::kPods));
  ASSERT_FALSE(pods->AddEventHandler(rec.Funcs()));
  factory.Start(run_ctx);
  // Declared after rec and factory, so it runs before they are destroyed, while handlers may still
  // call rec. On the normal path the test has already cancelled and shut down by then, and both
  // happen a second time.
  testing::Defer stop([&cancel = cancel, &factory] {
    cancel();
    factory.Shutdown();
  });
  auto [wait_ctx, cancel_wait] = WithTimeout(Context::Background(), 10s);
  EXPECT_THAT(factory.WaitForCacheSync(wait_ctx), ElementsAre(std::make_pair(std::string("pods"), true)));
  EXPECT_THAT(rec.WaitFor(2), UnorderedElementsAre("add default/a " + Rv(a) + " initial",
                                                   "add default/b " + Rv(b) + " initial"));

  json c = Create(client_, Pod("c", "1"));
  json a2 = Relabel(client_, "a", "2");
  Delete(client_, "b");
  auto events = rec.WaitFor(5);
  ASSERT_EQ(events.size(), 5u);
  EXPECT_EQ(events[2], "add default/c " + Rv(c));
  EXPECT_EQ(events[3], "update default/a " + Rv(a) + "->" + Rv(a2));
  // Delete gives the test no version to compare with, so only the start of the text is checked.
  EXPECT_THAT(events[4], StartsWith("delete default/b "));

  // Pod a was created with version 1 and relabelled, so finding it under both labels shows that
  // the lister reads the updated object.
  auto v2 = pods->Lister().ByNamespace("default").List(*labels::Selector::Parse("app=web,version=2"));
  ASSERT_EQ(v2.size(), 1u);
  EXPECT_EQ(v2[0]->raw["metadata"]["name"], "a");
  EXPECT_TRUE(IsNotFound(pods->Lister().ByNamespace("default").Get("b").error()));
  cancel();
  factory.Shutdown();
  EXPECT_TRUE(pods->IsStopped());
}

// The server goes away; while it is down its state file changes (some pods deleted, some changed, some
// added); it comes back on the same port. The cache, and the view the handler builds from its events,
// both end up as the server's.
TEST_F(InformerKubesimTest, CacheConvergesAcrossAServerRestartWithChangedState) {
  sim_ = StartSim("127.0.0.1:0");
  // Kept for the restart: client_ holds the URL with this port and is not made again.
  const uint16_t port = sim_->port();
  client_ = Client(sim_->url());
  for (int i = 0; i < 10; ++i) Create(client_, Pod("p" + std::to_string(i), "1"));

  std::mutex mu;
  std::map<std::string, std::string> seen;  // what the handler was told
  auto set = [&](const ObjectPtr& o) {
    std::lock_guard lock(mu);
    seen[*MetaNamespaceKeyFunc(o->raw)] = Rv(o->raw);
  };
  auto informer = std::make_shared<SharedIndexInformer>(
      pool_.io_context().get_executor(), NewListWatchFromClient(client_, resources::kPods, ""),
      resources::kPods,
      InformerOptions{.backoff_initial = 10ms, .backoff_max = 100ms, .logger = log::Logger()});
  ASSERT_FALSE(informer->AddEventHandler({
      .add_func = [&](const ObjectPtr& o, bool) { set(o); },
      .update_func = [&](const ObjectPtr&, const ObjectPtr& o) { set(o); },
      .delete_func =
          [&](const DeleteEvent& e) {
            std::lock_guard lock(mu);
            // The event holds either the object or a tombstone, which is what a pod deleted during
            // the downtime gives; DeletedObject gets the object from both.
            seen.erase(*MetaNamespaceKeyFunc(DeletedObject(e)->raw));
          },
  }));
  auto [run_ctx, cancel] = WithCancel(Context::Background());
  std::thread runner([&, ctx = run_ctx] { informer->Run(ctx); });
  // Runs before the variables above are destroyed. Without the join, an early return would destroy
  // a running std::thread, which ends the program, and the handler would use seen after it is
  // gone.
  testing::Defer stop([&cancel = cancel, &runner] {
    cancel();
    runner.join();
  });

  // Polls for up to 20 seconds until the cache and the handler's view both equal the wanted map in
  // the same check. The lock guards seen, which the handler changes from another thread.
  auto converged = [&](const std::map<std::string, std::string>& want) {
    for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;
         std::this_thread::sleep_for(20ms)) {
      std::lock_guard lock(mu);
      if (Cached(*informer) == want && seen == want) return true;
    }
    return false;
  };
  ASSERT_TRUE(converged(ServerPods(client_)));
  const std::string rv_before = informer->LastSyncResourceVersion();

  StopSim(sim_);
  {
    // The same state, served elsewhere for a moment: the changes the informer never sees happen.
    auto elsewhere = StartSim("127.0.0.2:0");
    ASSERT_TRUE(elsewhere);
    auto other = Client("http://127.0.0.2:" + std::to_string(elsewhere->port()));
    // Deletes p0 to p2, relabels p3 to p5 and adds q0 to q2, while p6 to p9 stay as they are.
    for (int i = 0; i < 3; ++i) Delete(other, "p" + std::to_string(i));
    for (int i = 3; i < 6; ++i) Relabel(other, "p" + std::to_string(i), "2");
    for (int i = 0; i < 3; ++i) Create(other, Pod("q" + std::to_string(i), "1"));
    other.reset();
    StopSim(elsewhere);
  }
  sim_ = StartSim("127.0.0.1:" + std::to_string(port));
  ASSERT_TRUE(sim_);
  auto want = ServerPods(client_);
  // 10 - 3 + 3 is 10 again, so the count alone would not show a change; p0 and q2 are checked for
  // that.
  EXPECT_EQ(want.size(), 10u);
  EXPECT_EQ(want.count("default/p0"), 0u);
  EXPECT_EQ(want.count("default/q2"), 1u);
  EXPECT_TRUE(converged(want)) << "cache has " << Cached(*informer).size() << " pods";
  EXPECT_NE(informer->LastSyncResourceVersion(), rv_before);

  // And it keeps watching the restarted server.
  Create(client_, Pod("r0", "1"));
  // p6 and p7 were not touched during the downtime, so these changes can reach the cache just
  // through the restarted server.
  Delete(client_, "p6");
  Relabel(client_, "p7", "3");
  EXPECT_TRUE(converged(ServerPods(client_)));
  auto p7 = informer->Lister().ByNamespace("default").Get("p7");
  ASSERT_TRUE(p7.ok());
  EXPECT_EQ((*p7)->raw["metadata"]["labels"]["version"], "3");
}

}  // namespace
}  // namespace quarvel::kube
