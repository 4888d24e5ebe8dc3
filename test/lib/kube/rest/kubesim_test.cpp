// The REST client against an in-process kubesim, configured from the kubeconfig kubesim writes.
#include "tools/kubesim/kubesim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/kube/config/config.h"
#include "lib/kube/rest/client.h"
#include "test/lib/kube/rest/run.h"
#include "test/support/kubesim.h"
#include "test/support/scoped_env.h"

namespace quarvel::kube {
namespace {

namespace sim = tools::kubesim;
using ::testing::Contains;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Bound by reference to the library's own descriptor, so these tests use the same object the
// client's other callers pass.
const Resource& kCM = resources::kConfigMaps;

// GoogleTest builds a new fixture for each test, so a test starts with its own simulator, clock
// and client, and neither object names nor resource versions carry over from one test to the next.
// Requests run as coroutines on io_'s thread while the test body stays on the main thread and
// blocks for results.
class KubesimTest : public ::testing::Test {
 protected:
  // The config takes the path a real program takes: kubeconfig, then rate limits, then client. The
  // callback given to ApplyClientRateLimits answers nullopt for whatever name it is asked, so no
  // outside setting can change the limits under test.
  KubesimTest() {
    auto cfg = LoadRestConfig({.kubeconfig = sim_.kubeconfig()});
    EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
    ApplyClientRateLimits(*cfg, [](const std::string&) { return std::nullopt; });
    auto c = RestClient::Make(io_.executor(), *cfg);
    EXPECT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
  }
  // Lets go of the client while the io thread and the simulator are still running; the members are
  // destroyed after this body, io_ before sim_.
  ~KubesimTest() override { client_.reset(); }

  // Blocks the test thread until the coroutine is done, and aborts the process after ten real
  // seconds. Don't pass it something that waits for a later clock_->Advance or cancel, because
  // this thread would never get to make that call; use io_.Start for those.
  template <typename T>
  T Run(boost::asio::awaitable<T> aw) {
    return io_.Run(std::move(aw));
  }
  // Creates in namespace "ns" and returns the object as the server answered it, so callers can
  // read the uid and resourceVersion it was given. On failure the test is marked failed but goes
  // on with a null json.
  json MustCreate(const Resource& r, json obj) {
    auto got = Run(client_->Create(ctx_, r, "ns", std::move(obj)));
    EXPECT_TRUE(got.ok()) << got.error().Text();
    return got.ok() ? *got : json();
  }
  // The data entry k=v is there for the patch tests, which need an existing /data/k to replace.
  static json ConfigMap(const std::string& name, json labels = json::object()) {
    return {{"apiVersion", "v1"},
            {"kind", "ConfigMap"},
            {"metadata", {{"name", name}, {"labels", labels}}},
            {"data", {{"k", "v"}}}};
  }

  // Both values are tied to tests below. The 5s bookmark interval matches the clock_->Advance(5s)
  // that brings out a bookmark, and the window of 4 is small enough for eight creations to push
  // the first one's version out of it.
  test_support::Kubesim sim_{[](sim::Options& o) {
    o.bookmark_interval = 5s;
    o.event_window = 4;
  }};
  // Refers to the simulator's clock, so it must stay declared after sim_. Advancing it moves the
  // server's time without any real waiting.
  const std::shared_ptr<FakeClock>& clock_ = sim_.clock();
  // Declared before client_ because the client is made on this executor and has to be gone before
  // the thread is.
  testing::IoThread io_;
  RestClientPtr client_;
  Context ctx_ = Context::Background();
};

TEST_F(KubesimTest, CrudWithConflictsAndTypedErrors) {
  json fn = {{"apiVersion", "quarvel.io/v1"},
             {"kind", "Function"},
             {"metadata", {{"name", "hello"}, {"labels", {{"team", "a"}}}}},
             {"spec", {{"environment", {{"name", "node"}, {"namespace", "ns"}}}}}};
  json created = MustCreate(resources::kFunctions, fn);
  EXPECT_FALSE(created["metadata"]["uid"].get<std::string>().empty());
  // The same JSON is sent again. It names no resourceVersion, so the refusal comes from the name
  // being taken, not from a version mismatch.
  EXPECT_TRUE(IsAlreadyExists(Run(client_->Create(ctx_, resources::kFunctions, "ns", fn)).error()));

  auto got = Run(client_->Get(ctx_, resources::kFunctions, "ns", "hello"));
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ((*got)["spec"]["environment"]["name"], "node");

  // Copied from the answer to Get so that it carries the current resourceVersion. The first Update
  // uses that version up, and since the copy isn't refreshed from the answer, sending it again
  // must end in a conflict.
  json update = *got;
  update["spec"]["environment"]["name"] = "python";
  auto updated = Run(client_->Update(ctx_, resources::kFunctions, "ns", update));
  ASSERT_TRUE(updated.ok()) << updated.error().Text();
  auto stale = Run(client_->Update(ctx_, resources::kFunctions, "ns", update));  // the old resourceVersion
  ASSERT_TRUE(IsConflict(stale.error())) << stale.error().Text();
  EXPECT_THAT(stale.error().Text(), HasSubstr("hello"));

  auto missing = Run(client_->Get(ctx_, resources::kFunctions, "ns", "absent"));
  ASSERT_TRUE(IsNotFound(missing.error()));
  EXPECT_EQ(AsStatus(missing.error())->code(), 404);
  // Upper case letters and an underscore are not allowed in an object name, so the server turns
  // this down as invalid rather than storing it.
  auto bad_name = Run(client_->Create(ctx_, kCM, "ns", ConfigMap("Not_Valid")));
  EXPECT_TRUE(IsInvalid(bad_name.error())) << bad_name.error().Text();
}

TEST_F(KubesimTest, PatchTypesAndListSelectors) {
  MustCreate(kCM, ConfigMap("a", {{"tier", "web"}}));
  MustCreate(kCM, ConfigMap("b", {{"tier", "db"}}));
  // A JSON merge patch changes just the keys it lists: canary is added and tier=web stays. The
  // selector query further down depends on both labels being present.
  auto merged = Run(client_->Patch(ctx_, kCM, "ns", "a", PatchType::kJsonMerge,
                                   R"({"metadata":{"labels":{"canary":"yes"}}})"));
  ASSERT_TRUE(merged.ok()) << merged.error().Text();
  EXPECT_EQ((*merged)["metadata"]["labels"], json::parse(R"({"tier":"web","canary":"yes"})"));
  // A JSON patch "replace" needs its target to exist already, which ConfigMap's data entry k
  // provides.
  auto jp = Run(client_->Patch(ctx_, kCM, "ns", "b", PatchType::kJsonPatch,
                               R"([{"op":"replace","path":"/data/k","value":"w"}])"));
  ASSERT_TRUE(jp.ok()) << jp.error().Text();
  EXPECT_EQ((*jp)["data"]["k"], "w");

  json pod = {
      {"metadata", {{"name", "p"}}},
      {"spec", {{"containers", {{{"name", "c"}, {"image", "i:1"}}, {{"name", "side"}, {"image", "s:1"}}}}}}};
  MustCreate(resources::kPods, pod);
  // The patch names one container of two. The list is merged by the name key, so c goes from i:1
  // to i:2 in its place and side is kept, giving size 2. A JSON merge patch would have put the
  // one-element list in place of the old one.
  auto sm = Run(client_->Patch(ctx_, resources::kPods, "ns", "p", PatchType::kStrategicMerge,
                               R"({"spec":{"containers":[{"name":"c","image":"i:2"}]}})"));
  ASSERT_TRUE(sm.ok()) << sm.error().Text();
  EXPECT_EQ((*sm)["spec"]["containers"].size(), 2u) << "merged by name, not replaced";
  EXPECT_EQ((*sm)["spec"]["containers"][0]["image"], "i:2");

  // A body that can't be parsed may be reported as a bad request or as invalid; either typed error
  // is accepted.
  auto bad = Run(client_->Patch(ctx_, kCM, "ns", "a", PatchType::kJsonPatch, "{not json"));
  EXPECT_TRUE(IsBadRequest(bad.error()) || IsInvalid(bad.error())) << bad.error().Text();

  // Comma-separated requirements must all hold: tier is web, and the label canary exists with
  // whatever value. Object a meets both because of the merge patch above, while b has tier=db.
  auto web = Run(client_->List(ctx_, kCM, "ns", {.label_selector = "tier in (web),canary"}));
  ASSERT_TRUE(web.ok()) << web.error().Text();
  ASSERT_EQ((*web)["items"].size(), 1u);
  EXPECT_EQ((*web)["items"][0]["metadata"]["name"], "a");
  // An empty namespace lists across namespaces, so this also covers the path without a namespace
  // segment.
  auto by_field = Run(client_->List(ctx_, kCM, "", {.field_selector = "metadata.name=b"}));
  ASSERT_TRUE(by_field.ok()) << by_field.error().Text();
  ASSERT_EQ((*by_field)["items"].size(), 1u);

  // Two ConfigMaps exist by now, so a limit of 1 leaves one for a second page. The pod is another
  // resource and doesn't count.
  auto page = Run(client_->List(ctx_, kCM, "ns", {.limit = 1}));
  ASSERT_TRUE(page.ok());
  ASSERT_EQ((*page)["items"].size(), 1u);
  // The default makes a missing token and an empty one fail the next check in the same way.
  std::string cont = (*page)["metadata"].value("continue", "");
  ASSERT_FALSE(cont.empty());
  auto rest = Run(client_->List(ctx_, kCM, "ns", {.limit = 1, .continue_token = cont}));
  ASSERT_TRUE(rest.ok()) << rest.error().Text();
  ASSERT_EQ((*rest)["items"].size(), 1u);
  // The two pages are compared with each other instead of with "a" and "b", so the test doesn't
  // depend on the order of the list.
  EXPECT_NE((*rest)["items"][0]["metadata"]["name"], (*page)["items"][0]["metadata"]["name"]);
}

TEST_F(KubesimTest, WatchDeliversEventsBookmarksAndEndsOnTimeout) {
  auto list = Run(client_->List(ctx_, kCM, "ns"));
  ASSERT_TRUE(list.ok());
  // Watching from the version of the list leaves no gap: whatever changes after the list was taken
  // shows up as an event.
  std::string rv = (*list)["metadata"]["resourceVersion"];
  auto w = Run(client_->Watch(
      ctx_, kCM, "ns", {.resource_version = rv, .timeout_seconds = 30, .allow_watch_bookmarks = true}));
  ASSERT_TRUE(w.ok()) << w.error().Text();

  MustCreate(kCM, ConfigMap("x"));
  ASSERT_TRUE(Run(client_->Patch(ctx_, kCM, "ns", "x", PatchType::kJsonMerge, R"({"data":{"k":"2"}})")).ok());
  ASSERT_TRUE(Run(client_->Delete(ctx_, kCM, "ns", "x")).ok());
  std::vector<std::string> types;
  // Exactly three reads for three changes. A fourth would block in Run, as nothing more arrives
  // until the fake clock moves.
  for (int i = 0; i < 3; ++i) {
    auto ev = Run((*w)->Next());
    // Next has three outcomes: an error, an empty value for the end of the stream, or an event.
    // The message tells the first two apart.
    ASSERT_TRUE(ev.ok() && *ev) << (ev.ok() ? "ended" : ev.error().Text());
    types.push_back((*ev)->type);
    EXPECT_EQ((*ev)->object["metadata"]["name"], "x");
  }
  EXPECT_EQ(types, (std::vector<std::string>{"ADDED", "MODIFIED", "DELETED"}));

  clock_->Advance(5s);
  auto bm = Run((*w)->Next());
  ASSERT_TRUE(bm.ok() && *bm);
  EXPECT_EQ((*bm)->type, "BOOKMARK");

  // The server closes the stream when its timeout passes: a clean end, not an error or a hang.
  clock_->Advance(30s);
  // The clock has now moved 5s + 30s = 35s, past the 30s timeout. Bookmarks that came due before
  // the close may still be queued ahead of it, so they are read and skipped until the empty value
  // marks the end.
  for (;;) {
    auto ev = Run((*w)->Next());
    ASSERT_TRUE(ev.ok()) << ev.error().Text();
    if (!*ev) break;
    EXPECT_EQ((*ev)->type, "BOOKMARK");
  }
}

TEST_F(KubesimTest, WatchEndsWithItsContextOrWhenTheServerGoesAway) {
  auto [cctx, cancel] = WithCancel(ctx_);
  auto canceled = Run(client_->Watch(cctx, kCM, "ns"));
  ASSERT_TRUE(canceled.ok()) << canceled.error().Text();
  // Start, not Run: the read has to be pending while this thread cancels the context. The 50ms
  // wait is in real time and shows that Next is indeed blocked.
  auto waiting = io_.Start((*canceled)->Next());
  EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);
  cancel();
  ASSERT_EQ(waiting.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(waiting.get().error(), Canceled());

  // A second watch on the uncancelled parent context also shows that cancelling the first one did
  // not harm the client.
  auto w = Run(client_->Watch(ctx_, kCM, "ns"));
  ASSERT_TRUE(w.ok()) << w.error().Text();
  auto next = io_.Start((*w)->Next());
  EXPECT_EQ(next.wait_for(50ms), std::future_status::timeout);
  ASSERT_FALSE(sim_.server().Shutdown());
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  auto ev = next.get();
  // How the stream breaks off depends on how the connection goes down, so a clean end and an error
  // both pass; only an event would be wrong.
  EXPECT_TRUE(!ev.ok() || !*ev) << "an end or an error, no event";
}

TEST_F(KubesimTest, WatchFromAnExpiredVersionReportsGone) {
  std::string first = MustCreate(kCM, ConfigMap("y0"))["metadata"]["resourceVersion"];
  // Seven more creations follow y0. The window holds 4 events, so the version at which y0 was
  // created is no longer covered.
  for (int i = 1; i < 8; ++i) MustCreate(kCM, ConfigMap("y" + std::to_string(i)));
  auto w = Run(client_->Watch(ctx_, kCM, "ns", {.resource_version = first}));
  // Opening the watch succeeds. The expiry comes as the first event, of type ERROR with a Status
  // as its object, and WatchEventError turns that into the typed error.
  ASSERT_TRUE(w.ok()) << w.error().Text();
  auto ev = Run((*w)->Next());
  ASSERT_TRUE(ev.ok() && *ev);
  EXPECT_EQ((*ev)->type, "ERROR");
  EXPECT_TRUE(IsGone(WatchEventError(**ev))) << (*ev)->object.dump();
}

TEST_F(KubesimTest, DeleteWithPropagationAndPreconditions) {
  // Builds the one-element ownerReferences list from an owner as the server returned it, because
  // the uid exists only after creation.
  auto owner_ref = [](const json& owner) {
    return json::array({{{"apiVersion", "apps/v1"},
                         {"kind", "Deployment"},
                         {"name", owner["metadata"]["name"]},
                         {"uid", owner["metadata"]["uid"]},
                         {"controller", true}}});
  };
  json dep_template = {{"metadata", {{"name", "d1"}}},
                       {"spec",
                        {{"replicas", 1},
                         {"selector", {{"matchLabels", {{"app", "x"}}}}},
                         {"template",
                          {{"metadata", {{"labels", {{"app", "x"}}}}},
                           {"spec", {{"containers", {{{"name", "c"}, {"image", "i"}}}}}}}}}}};
  json d1 = MustCreate(resources::kDeployments, dep_template);
  // MustCreate takes its object by value, so the template is unchanged by the first call and needs
  // only a new name.
  dep_template["metadata"]["name"] = "d2";
  json d2 = MustCreate(resources::kDeployments, dep_template);
  MustCreate(kCM, {{"metadata", {{"name", "of-d1"}, {"ownerReferences", owner_ref(d1)}}}});
  MustCreate(kCM, {{"metadata", {{"name", "of-d2"}, {"ownerReferences", owner_ref(d2)}}}});

  // The refused delete must leave d1 in place, since the next step deletes it for real.
  auto wrong_uid =
      Run(client_->Delete(ctx_, resources::kDeployments, "ns", "d1", {.precondition_uid = "nope"}));
  EXPECT_TRUE(IsConflict(wrong_uid.error())) << wrong_uid.error().Text();

  // Both preconditions come from the object as it was created, so nothing may modify d1 between
  // its creation and this call.
  ASSERT_TRUE(Run(client_->Delete(ctx_, resources::kDeployments, "ns", "d1",
                                  {.propagation_policy = "Orphan",
                                   .precondition_uid = d1["metadata"]["uid"],
                                   .precondition_resource_version = d1["metadata"]["resourceVersion"]}))
                  .ok());
  auto orphan = Run(client_->Get(ctx_, kCM, "ns", "of-d1"));
  ASSERT_TRUE(orphan.ok()) << orphan.error().Text();
  // The dependent outlives its owner and the ownerReferences key itself is gone, not merely
  // emptied.
  EXPECT_FALSE((*orphan)["metadata"].contains("ownerReferences"));

  ASSERT_TRUE(
      Run(client_->Delete(ctx_, resources::kDeployments, "ns", "d2", {.propagation_policy = "Background"}))
          .ok());
  // There is no polling here: the test counts on the dependent being removed by the time the
  // delete has been answered.
  EXPECT_TRUE(IsNotFound(Run(client_->Get(ctx_, kCM, "ns", "of-d2")).error()));
  EXPECT_TRUE(IsNotFound(Run(client_->Delete(ctx_, resources::kDeployments, "ns", "d2")).error()));
}

TEST_F(KubesimTest, ScaleStatusAndDiscovery) {
  json dep = {{"metadata", {{"name", "web"}}},
              {"spec",
               {{"replicas", 1},
                {"selector", {{"matchLabels", {{"app", "web"}}}}},
                {"template",
                 {{"metadata", {{"labels", {{"app", "web"}}}}},
                  {"spec", {{"containers", {{{"name", "c"}, {"image", "i"}}}}}}}}}}};
  MustCreate(resources::kDeployments, dep);
  auto scale = Run(client_->GetScale(ctx_, resources::kDeployments, "ns", "web"));
  ASSERT_TRUE(scale.ok()) << scale.error().Text();
  EXPECT_EQ((*scale)["spec"]["replicas"], 1);
  (*scale)["spec"]["replicas"] = 4;
  // The scale object that was read is sent back whole with one field changed, and the Get after it
  // checks that the deployment itself now has 4 replicas.
  ASSERT_TRUE(Run(client_->UpdateScale(ctx_, resources::kDeployments, "ns", "web", *scale)).ok());
  auto after = Run(client_->Get(ctx_, resources::kDeployments, "ns", "web"));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)["spec"]["replicas"], 4);

  // Starts from the latest read so that its resourceVersion is current; an older copy could be
  // refused as a conflict.
  json with_status = *after;
  with_status["status"] = {{"replicas", 4}, {"readyReplicas", 2}};
  with_status["spec"]["replicas"] = 9;  // ignored by the status subresource
  auto st = Run(client_->UpdateStatus(ctx_, resources::kDeployments, "ns", with_status));
  ASSERT_TRUE(st.ok()) << st.error().Text();
  EXPECT_EQ((*st)["status"]["readyReplicas"], 2);
  EXPECT_EQ((*st)["spec"]["replicas"], 4);

  auto groups = Run(client_->ServerGroups(ctx_));
  ASSERT_TRUE(groups.ok()) << groups.error().Text();
  std::vector<std::string> names;
  for (const json& g : (*groups)["groups"]) names.push_back(g["name"]);
  ASSERT_FALSE(names.empty());
  // The core group has an empty name and is expected first in the list.
  EXPECT_EQ(names[0], "");
  EXPECT_THAT(names, Contains("apps"));
  EXPECT_THAT(names, Contains("quarvel.io"));

  auto res = Run(client_->ServerResourcesForGroupVersion(ctx_, "quarvel.io/v1"));
  ASSERT_TRUE(res.ok()) << res.error().Text();
  std::vector<std::string> plural;
  for (const json& r : (*res)["resources"]) plural.push_back(r["name"]);
  EXPECT_THAT(plural, Contains("functions"));
  // A version without a slash means the core group.
  auto core = Run(client_->ServerResourcesForGroupVersion(ctx_, "v1"));
  ASSERT_TRUE(core.ok()) << core.error().Text();
  EXPECT_EQ((*core)["groupVersion"], "v1");
}

// TLS material given inline is on disk only while the client is made, so nothing of it is left behind
// however the process ends later; the client still talks to the server it names.
TEST(KubesimTlsTest, InlineMaterialLeavesNoFilesBehind) {
  test_support::Kubesim tls_sim([](sim::Options& o) { o.tls = true; });
  auto cfg = LoadRestConfig({.kubeconfig = tls_sim.kubeconfig()});
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  // Makes sure the CA really is inline. If the kubeconfig pointed at a file instead, the check for
  // leftover files would prove nothing.
  ASSERT_FALSE(cfg->tls.ca_data.empty());
  // The process id keeps test processes that run at once apart, and remove_all clears what an
  // earlier run with the same id may have left. The path is worked out before TMPDIR is changed
  // below.
  const std::filesystem::path tmp =
      std::filesystem::temp_directory_path() / ("rest-inline-tls-" + std::to_string(::getpid()));
  std::filesystem::remove_all(tmp);
  std::filesystem::create_directories(tmp);
  testing::IoThread io;
  RestClientPtr client;
  {
    // Temporary files that follow TMPDIR land in this empty directory for as long as the scope
    // lasts, which covers just the making of the client.
    test_support::ScopedEnv tmpdir("TMPDIR", tmp.string());
    auto c = RestClient::Make(io.executor(), *cfg);
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client = *c;
  }
  EXPECT_TRUE(std::filesystem::is_empty(tmp));
  std::filesystem::remove_all(tmp);
  // The directory is already deleted, so this request can succeed only if the client no longer
  // needs files from it.
  auto list = io.Run(client->List(Context::Background(), kCM, "ns"));
  EXPECT_TRUE(list.ok()) << list.error().Text();
}

}  // namespace
}  // namespace quarvel::kube
