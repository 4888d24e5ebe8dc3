/*
 * Checks the event streams that a simulated API server sends to watchers. A test writes ConfigMaps
 * through the HTTP client, opens a watch from a chosen resourceVersion and reads the events one by
 * one, so the expected order is the order of the writes. The fixture starts the server with a
 * short event history and a set bookmark interval, and the timed test advances a controlled clock
 * instead of waiting. A Next that yields nothing within 100ms is taken to mean that no further
 * event follows.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "test/tools/kubesim/sim_fixture.h"

namespace quarvel::tools::kubesim::testing {
namespace {

using namespace std::chrono_literals;

json ConfigMapWithLabels(const std::string& name, json labels = json::object()) {
  return {{"metadata", {{"name", name}, {"labels", labels}}}, {"data", {{"k", "v"}}}};
}

std::string Rv(const json& obj) { return obj["metadata"]["resourceVersion"]; }

// "TYPE name" of an event, to compare sequences at a glance.
std::string Describe(const std::optional<json>& e) {
  // A missing event becomes a text too, so a comparison fails with a readable difference instead
  // of reading an empty optional.
  if (!e) return "<none>";
  return (*e)["type"].get<std::string>() + " " + (*e)["object"]["metadata"].value("name", "");
}

class WatchTest : public SimTest {
 protected:
  void SetUp() override {
    Options o;
    // Fewer than the eleven writes in AVersionOlderThanTheWindowIsGone, so version 1 has dropped
    // out of the history there.
    o.event_window = 8;
    o.bookmark_interval = 30s;
    StartSim(o);
  }

  // Returns the object as the server answered it, with its new resourceVersion; a chain of updates
  // passes that copy on. The argument is taken by value, so the caller's object keeps its old
  // version.
  json Update(json obj) {
    Reply r = client().Put(kConfigMaps + "/" + obj["metadata"]["name"].get<std::string>(), obj);
    EXPECT_EQ(r.status, 200) << r.body;
    return r.Json();
  }
};

TEST_F(WatchTest, ResumesAfterAResourceVersion) {
  json a = MustCreate(kConfigMaps, ConfigMapWithLabels("a"));
  MustCreate("/api/v1/namespaces/other/configmaps", ConfigMapWithLabels("elsewhere"));
  MustCreate(kConfigMaps, ConfigMapWithLabels("b"));
  a["data"]["k"] = "v2";
  json a2 = Update(a);
  ASSERT_EQ(client().Delete(kConfigMaps + "/b").status, 200);

  // Update left the caller's a unchanged, so Rv(a) is still the version of its creation. The
  // replay starts just after it and leaves out the ConfigMap of the other namespace: ADDED b,
  // MODIFIED a, DELETED b.
  auto w = client().Watch(kConfigMaps + "?watch=true&resourceVersion=" + Rv(a));
  EXPECT_EQ(w->status(), 200);
  EXPECT_EQ(Describe(w->Next()), "ADDED b");
  auto modified = w->Next();
  EXPECT_EQ(Describe(modified), "MODIFIED a");
  EXPECT_EQ((*modified)["object"], a2);
  auto deleted = w->Next();
  EXPECT_EQ(Describe(deleted), "DELETED b");
  EXPECT_EQ(Rv((*deleted)["object"]), std::to_string(sim().ResourceVersion()))
      << "the deletion's own version";

  // Live events follow the replayed ones.
  MustCreate(kConfigMaps, ConfigMapWithLabels("c"));
  EXPECT_EQ(Describe(w->Next()), "ADDED c");
  EXPECT_EQ(w->Next(100ms), std::nullopt);
}

TEST_F(WatchTest, VersionZeroStartsWithTheCurrentObjects) {
  MustCreate(kConfigMaps, ConfigMapWithLabels("a"));
  MustCreate(kConfigMaps, ConfigMapWithLabels("b"));
  // Version 0 and no version at all both begin with an ADDED event for each object that already
  // exists, rather than with a replay of past changes.
  for (const std::string q : {"?watch=1&resourceVersion=0", "?watch=true"}) {
    SCOPED_TRACE(q);
    auto w = client().Watch(kConfigMaps + q);
    EXPECT_EQ(Describe(w->Next()), "ADDED a");
    EXPECT_EQ(Describe(w->Next()), "ADDED b");
    EXPECT_EQ(w->Next(100ms), std::nullopt);
  }
  // The path form and a single object.
  auto one = client().Watch("/api/v1/watch/namespaces/default/configmaps/b");
  EXPECT_EQ(Describe(one->Next()), "ADDED b");
  // Deleting a first proves the filter: the watch on b alone must show DELETED b as its next
  // event, with nothing about a before it.
  ASSERT_EQ(client().Delete(kConfigMaps + "/a").status, 200);
  ASSERT_EQ(client().Delete(kConfigMaps + "/b").status, 200);
  EXPECT_EQ(Describe(one->Next()), "DELETED b");
}

TEST_F(WatchTest, AVersionOlderThanTheWindowIsGone) {
  json first = MustCreate(kConfigMaps, ConfigMapWithLabels("a"));
  for (int i = 0; i < 10; ++i) {
    first["data"]["k"] = std::to_string(i);
    first = Update(first);
  }
  auto w = client().Watch(kConfigMaps + "?watch=true&resourceVersion=1");
  // The stream itself opens normally; the refusal arrives as an ERROR event carrying a Status,
  // after which the stream ends.
  EXPECT_EQ(w->status(), 200);
  auto e = w->Next();
  ASSERT_TRUE(e);
  EXPECT_EQ((*e)["type"], "ERROR");
  const json& s = (*e)["object"];
  EXPECT_EQ(s["kind"], "Status");
  EXPECT_EQ(s["code"], 410);
  EXPECT_EQ(s["reason"], "Expired");
  EXPECT_THAT(s["message"].get<std::string>(), ::testing::StartsWith("too old resource version: 1 ("));
  EXPECT_TRUE(w->Ended());

  // The latest versions are still in the window.
  auto recent = client().Watch(kConfigMaps +
                               "?watch=true&resourceVersion=" + std::to_string(sim().ResourceVersion() - 2));
  // With N as the latest version, a watch from N-2 replays the changes N-1 and N, hence two events
  // and no more.
  EXPECT_EQ(Describe(recent->Next()), "MODIFIED a");
  EXPECT_EQ(Describe(recent->Next()), "MODIFIED a");
  EXPECT_EQ(recent->Next(100ms), std::nullopt);
}

TEST_F(WatchTest, BookmarksAndTimeoutFollowTheClock) {
  MustCreate(kConfigMaps, ConfigMapWithLabels("a"));
  // Starting at the current version keeps the existing a out of the stream, so the first event is
  // the later creation of b.
  auto w =
      client().Watch(kConfigMaps + "?watch=true&allowWatchBookmarks=true&timeoutSeconds=45&resourceVersion=" +
                     std::to_string(sim().ResourceVersion()));
  // Both timers must exist before the clock moves; a timer set after Advance would count from the
  // later time and miss its moment.
  ASSERT_TRUE(clock_->WaitForTimers(2));  // the timeout and the first bookmark
  MustCreate(kConfigMaps, ConfigMapWithLabels("b"));
  EXPECT_EQ(Describe(w->Next()), "ADDED b");

  clock_->Advance(30s);
  auto bookmark = w->Next();
  ASSERT_TRUE(bookmark);
  EXPECT_EQ((*bookmark)["type"], "BOOKMARK");
  EXPECT_EQ((*bookmark)["object"]["kind"], "ConfigMap");
  EXPECT_EQ((*bookmark)["object"]["apiVersion"], "v1");
  EXPECT_EQ(Rv((*bookmark)["object"]), std::to_string(sim().ResourceVersion()));

  EXPECT_EQ(w->Next(100ms), std::nullopt);
  EXPECT_FALSE(w->Ended(50ms));
  // 30s and 15s add up to the 45s of timeoutSeconds, and fall short of a second bookmark at 60s.
  clock_->Advance(15s);
  EXPECT_TRUE(w->Ended()) << "timeoutSeconds ends the watch";
}

TEST_F(WatchTest, InitialEventsEndWithAMarkedBookmark) {
  MustCreate(kConfigMaps, ConfigMapWithLabels("a"));
  auto w = client().Watch(kConfigMaps + "?watch=true&sendInitialEvents=true&allowWatchBookmarks=true");
  EXPECT_EQ(Describe(w->Next()), "ADDED a");
  auto marker = w->Next();
  ASSERT_TRUE(marker);
  EXPECT_EQ((*marker)["type"], "BOOKMARK");
  EXPECT_EQ((*marker)["object"]["metadata"]["annotations"]["k8s.io/initial-events-end"], "true");
}

TEST_F(WatchTest, SelectorsShowObjectsEnteringAndLeavingAsAddedAndDeleted) {
  auto w =
      client().Watch(kConfigMaps + "?watch=true&resourceVersion=" + std::to_string(sim().ResourceVersion()) +
                     "&labelSelector=app%3Dweb");
  // Each write tests one step across the selector: created without labels gives nothing, gaining
  // app=web gives ADDED, a data change gives MODIFIED, and changing to app=db gives DELETED. The
  // real deletion then gives nothing, as x had already left, so ADDED y comes next.
  json cm = MustCreate(kConfigMaps, ConfigMapWithLabels("x"));  // not selected
  cm["metadata"]["labels"] = {{"app", "web"}};
  cm = Update(cm);
  cm["data"]["k"] = "changed";
  cm = Update(cm);
  cm["metadata"]["labels"] = {{"app", "db"}};
  json left = Update(cm);
  ASSERT_EQ(client().Delete(kConfigMaps + "/x").status, 200);
  MustCreate(kConfigMaps, ConfigMapWithLabels("y", {{"app", "web"}}));

  EXPECT_EQ(Describe(w->Next()), "ADDED x");
  EXPECT_EQ(Describe(w->Next()), "MODIFIED x");
  auto gone = w->Next();
  EXPECT_EQ(Describe(gone), "DELETED x");
  // The last state that matched, at the version of the change that made it leave.
  EXPECT_EQ((*gone)["object"]["metadata"]["labels"]["app"], "web");
  EXPECT_EQ(Rv((*gone)["object"]), Rv(left));
  EXPECT_EQ(Describe(w->Next()), "ADDED y");
  EXPECT_EQ(w->Next(100ms), std::nullopt);
}

TEST_F(WatchTest, ASlowWatcherIsDroppedWithoutHoldingUpWriters) {
  // A fresh Options, so the window and bookmark interval chosen in SetUp do not carry over.
  Options o;
  o.watcher_queue_limit = 4;
  StartSim(o);
  auto w =
      client().Watch(kConfigMaps + "?watch=true&resourceVersion=" + std::to_string(sim().ResourceVersion()));
  // Large objects fill the socket buffers, so the watch stalls in a write while its queue overflows; every
  // write still completes at once.
  const std::string big(256 << 10, 'x');
  // 80 objects of 256 KiB make 20 MiB of events, against a queue limit of 4.
  for (int i = 0; i < 80; ++i) {
    Reply r = client().Post(kConfigMaps,
                            {{"metadata", {{"name", "big" + std::to_string(i)}}}, {"data", {{"k", big}}}});
    ASSERT_EQ(r.status, 201);
  }
  std::optional<json> last;
  int events = 0;
  // Reads until the stream yields no more and keeps the final event, which must be the ERROR that
  // tells the watcher it was dropped.
  while (auto e = w->Next()) {
    last = e;
    ++events;
  }
  ASSERT_TRUE(last);
  EXPECT_LT(events, 80);
  EXPECT_EQ((*last)["type"], "ERROR");
  EXPECT_EQ((*last)["object"]["code"], 410);
  EXPECT_TRUE(w->Ended());
}

}  // namespace
}  // namespace quarvel::tools::kubesim::testing
