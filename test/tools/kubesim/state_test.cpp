/*
 * Exercises what outlives a server and what a start accepts: the saved state and its journal,
 * manifest directories, and starts that have to fail. Tests work in a temporary directory of their
 * own, made before the server starts and removed after it has shut down. The restart tests give a
 * second server the same state file, or a copy, and compare objects and versions with values taken
 * from the first. Tests of failing starts call the server directly, because the fixture's helper
 * treats a start error as a test failure.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <filesystem>
#include <fstream>

#include "test/support/scoped_env.h"
#include "test/tools/kubesim/sim_fixture.h"

namespace quarvel::tools::kubesim::testing {
namespace {

namespace fs = std::filesystem;

class StateTest : public SimTest {
 protected:
  StateTest() {
    // The process id keeps test processes running side by side apart, and the test name separates
    // tests within one process.
    dir_ = fs::temp_directory_path() / ("kubesim-state-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same process id and test name may have left.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  ~StateTest() override {
    // The base destructor runs after this one, too late for this purpose: shutdown saves the state
    // into dir_, so the server has to stop before the directory is removed.
    StopSim();
    fs::remove_all(dir_);
  }

  // Names may contain a subdirectory, which ofstream would not create. The temporary stream closes
  // at the end of its statement, so the text is on file before a server starts.
  void Write(const std::string& name, const std::string& text) {
    fs::create_directories((dir_ / name).parent_path());
    std::ofstream(dir_ / name) << text;
  }

  fs::path dir_;
};

TEST_F(StateTest, ARestartedServerKeepsObjectsAndCountsOn) {
  Options o;
  o.state_file = (dir_ / "state.json").string();
  StartSim(o);
  MustCreate("/apis/apiextensions.k8s.io/v1/customresourcedefinitions", WidgetCrd(true, false));
  json widget =
      MustCreate("/apis/example.com/v1/namespaces/default/widgets", {{"metadata", {{"name", "w"}}}});
  // The finalizer holds the object back when it is deleted below, which leaves a deletion in
  // progress for the restart to preserve.
  json cm = MustCreate("/api/v1/namespaces/default/configmaps",
                       {{"metadata", {{"name", "c"}, {"finalizers", {"example.com/hold"}}}}});
  ASSERT_EQ(client().Delete("/api/v1/namespaces/default/configmaps/c").status, 200);
  // Read after the last write, so the restarted server has to report exactly this number.
  const uint64_t before = sim().ResourceVersion();

  StartSim(o);  // shuts the first one down (saving the state) and starts again from the file
  EXPECT_EQ(sim().ResourceVersion(), before);
  // Comparing the whole object covers its metadata too, and the path exists only if the definition
  // was restored as well.
  EXPECT_EQ(client().Get("/apis/example.com/v1/namespaces/default/widgets/w").Json(), widget);
  json held = client().Get("/api/v1/namespaces/default/configmaps/c").Json();
  EXPECT_EQ(held["metadata"]["uid"], cm["metadata"]["uid"]);
  EXPECT_TRUE(held["metadata"].contains("deletionTimestamp"));

  json next = MustCreate("/api/v1/namespaces/default/configmaps", {{"metadata", {{"name", "d"}}}});
  // Versions travel as strings, so they are converted first; compared as text, "10" would sort
  // before "9".
  EXPECT_GT(std::stoull(next["metadata"]["resourceVersion"].get<std::string>()), before);

  // History from before the restart is gone; watching on from the restart point works.
  auto old = client().Watch("/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=" +
                            std::to_string(before - 1));
  // The refusal comes as an event inside the stream, with the code in its object, so the test
  // reads an event instead of the response status.
  auto e = old->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["object"]["code"], 410);
  auto resumed = client().Watch("/api/v1/namespaces/default/configmaps?watch=true&resourceVersion=" +
                                std::to_string(before));
  // "d" was created after the restart, which makes it the first ConfigMap change past the version
  // in before.
  auto added = resumed->Next();
  ASSERT_TRUE(added);
  EXPECT_EQ((*added)["object"]["metadata"]["name"], "d");
}

TEST_F(StateTest, ACrashAfterAFoldKeepsTheWritesJournaledSince) {
  Options o;
  o.state_file = (dir_ / "state.json").string();
  o.state_save_interval = std::chrono::hours(1);  // folds only when the test says so
  StartSim(o);
  MustCreate("/api/v1/namespaces/default/configmaps", {{"metadata", {{"name", "before-fold"}}}});
  // The snapshot holds the versions reserved ahead of the counter, and the writes after it go to the journal.
  ASSERT_FALSE(sim().SaveState());
  json after = MustCreate("/api/v1/namespaces/default/configmaps", {{"metadata", {{"name", "after-fold"}}}});

  // What a crash leaves: the files as they are while the server runs.
  fs::create_directories(dir_ / "crash");
  // Copying while the server runs skips the save that a shutdown would do, so "after-fold" has to
  // come from the journal.
  for (const char* f : {"state.json", "state.json.journal"}) fs::copy_file(dir_ / f, dir_ / "crash" / f);
  Options crashed = o;
  crashed.state_file = (dir_ / "crash" / "state.json").string();
  // Starting this server shuts the first one down, and that one saves to the original path. The
  // copies keep the state of the simulated crash.
  StartSim(crashed);
  EXPECT_EQ(client().Get("/api/v1/namespaces/default/configmaps/after-fold").Json(), after);
  json next = MustCreate("/api/v1/namespaces/default/configmaps", {{"metadata", {{"name", "next"}}}});
  // A version handed out before the crash must not be given to a later write, so the new one has
  // to be strictly greater.
  EXPECT_GT(std::stoull(next["metadata"]["resourceVersion"].get<std::string>()),
            std::stoull(after["metadata"]["resourceVersion"].get<std::string>()));
}

TEST_F(StateTest, ManifestDirectoriesAreAppliedDefinitionsFirst) {
  // The object comes before its definition in file order; status given in a manifest is kept.
  Write("a/objects.yaml", R"(apiVersion: example.com/v1
kind: Widget
metadata:
  name: from-yaml
  namespace: team
  labels: {flag: "yes"}
spec:
  enabled: yes
  size: 3
  ratio: 0.5
  name: "007"
status:
  ready: true
---
apiVersion: v1
kind: List
items:
- apiVersion: v1
  kind: ConfigMap
  metadata: {name: listed}
  data: {k: v}
)");
  // Directory "a" is listed before "b", so the Widget is met before the definition that makes its
  // kind known.
  Write("b/crd.json", WidgetCrd(true, false).dump());
  Write("b/ignored.txt", "not a manifest");
  Options o;
  o.load_dirs = {(dir_ / "a").string(), (dir_ / "b").string()};
  StartSim(o);
  json w = client().Get("/apis/example.com/v1/namespaces/team/widgets/from-yaml").Json();
  // Unquoted yes is read as the boolean true, while the quoted "007" here and the quoted "yes"
  // label stay strings.
  EXPECT_EQ(w["spec"], json::parse(R"({"enabled":true,"size":3,"ratio":0.5,"name":"007"})"));
  EXPECT_EQ(w["metadata"]["labels"]["flag"], "yes");
  EXPECT_EQ(w["status"]["ready"], true);
  // The listed ConfigMap names no namespace and is found in default.
  EXPECT_EQ(client().Get("/api/v1/namespaces/default/configmaps/listed").Json()["data"]["k"], "v");

  // Applying again replaces in place.
  ASSERT_FALSE(sim().Apply("apiVersion: v1\nkind: ConfigMap\nmetadata: {name: listed}\ndata: {k: v2}\n"));
  EXPECT_EQ(client().Get("/api/v1/namespaces/default/configmaps/listed").Json()["data"]["k"], "v2");
  // An unknown kind and text that does not parse are both reported through the returned error.
  EXPECT_TRUE(sim().Apply("apiVersion: v9\nkind: Nothing\nmetadata: {name: x}\n"));
  EXPECT_TRUE(sim().Apply("key: [unclosed"));
}

TEST_F(StateTest, BadStartupInputIsAnError) {
  Write("bad/x.yaml", "apiVersion: v1\nkind: Unknown\nmetadata: {name: x}\n");
  Options o;
  o.load_dirs = {(dir_ / "bad").string()};
  o.clock = clock_;
  o.log = [](std::string_view) {};
  auto s = Server::Start(pool_.io_context(), o);
  ASSERT_FALSE(s.ok());
  EXPECT_THAT(s.error().Text(), ::testing::HasSubstr("no kind \"Unknown\" is registered for version \"v1\""));

  // A state file that cannot be parsed has to fail the start rather than count as an empty state.
  Write("state.json", "{not json");
  Options st;
  st.state_file = (dir_ / "state.json").string();
  st.clock = clock_;
  st.log = o.log;
  EXPECT_FALSE(Server::Start(pool_.io_context(), st).ok());
}

TEST_F(StateTest, AFailedStartLeavesNoTemporaryDirectory) {
  boost::asio::io_context io;
  // Port 0 lets the system pick a free port. The acceptor holds it until the test ends, so the
  // server's attempt to listen there fails.
  boost::asio::ip::tcp::acceptor taken(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
  fs::create_directories(dir_ / "tmp");
  // Temporary files made from here on land in an empty directory, where a leftover is easy to
  // detect.
  test_support::ScopedEnv tmpdir("TMPDIR", (dir_ / "tmp").string());
  Options o;
  o.tls = true;  // its certificate goes to a temporary directory before it listens
  o.address = "127.0.0.1:" + std::to_string(taken.local_endpoint().port());
  o.clock = clock_;
  o.log = [](std::string_view) {};
  auto s = Server::Start(pool_.io_context(), o);
  ASSERT_FALSE(s.ok());
  EXPECT_TRUE(fs::is_empty(dir_ / "tmp"));
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
