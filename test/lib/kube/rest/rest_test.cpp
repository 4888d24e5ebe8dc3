/*
 * Tests the Kubernetes REST client without a server: first the pieces it is built from, such as
 * paths, queries, status errors and the token bucket, then whole requests over a scripted
 * transport. RestFakeTest hands its FakeTransport to RestClient::Make; a test pushes answers, runs
 * calls on the io thread and then reads back what was sent. Answers are used up in the order they
 * were pushed, so there has to be one for each call that reaches the transport. The bucket tests
 * run on a fake clock, which lets them check waits to the exact millisecond.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "lib/http/client/client.h"
#include "lib/kube/rest/client.h"
#include "lib/kube/rest/rate_limiter.h"
#include "test/lib/kube/rest/run.h"

namespace quarvel::kube {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

TEST(ResourcePathTest, BuildsPaths) {
  struct Case {
    const Resource& r;
    std::string ns, name, sub, want;
  };
  // The core group sits under /api/v1 and named groups under /apis with group and version. A
  // cluster-scoped resource drops the namespace it is given, as the "ignored" case shows. Names
  // are percent-escaped, so the slash in "a/b c%" becomes %2F and can't add a path segment.
  std::vector<Case> cases = {
      {resources::kPods, "default", "", "", "/api/v1/namespaces/default/pods"},
      {resources::kPods, "", "", "", "/api/v1/pods"},  // across namespaces
      {resources::kPods, "ns", "web-1", "status", "/api/v1/namespaces/ns/pods/web-1/status"},
      {resources::kNamespaces, "ignored", "team-a", "", "/api/v1/namespaces/team-a"},
      {resources::kDeployments, "ns", "d", "scale", "/apis/apps/v1/namespaces/ns/deployments/d/scale"},
      {resources::kFunctions, "ns", "hello", "", "/apis/quarvel.io/v1/namespaces/ns/functions/hello"},
      {resources::kHorizontalPodAutoscalers, "ns", "", "",
       "/apis/autoscaling/v2/namespaces/ns/horizontalpodautoscalers"},
      {resources::kPodMetrics, "ns", "", "", "/apis/metrics.k8s.io/v1beta1/namespaces/ns/pods"},
      {resources::kCustomResourceDefinitions, "", "functions.quarvel.io", "",
       "/apis/apiextensions.k8s.io/v1/customresourcedefinitions/functions.quarvel.io"},
      {resources::kConfigMaps, "ns", "a/b c%", "", "/api/v1/namespaces/ns/configmaps/a%2Fb%20c%25"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(ResourcePath(tc.r, tc.ns, tc.name, tc.sub), tc.want);
  }
  // Addresses are compared, so the lookup has to return the shared descriptor and not an equal
  // copy. It accepts a kind ("ScaledObject") as well as a plural name ("serviceaccounts").
  EXPECT_EQ(FindResource("keda.sh", "ScaledObject"), &resources::kScaledObjects);
  EXPECT_EQ(FindResource("", "serviceaccounts"), &resources::kServiceAccounts);
  // The group has to match too: Pod belongs to the core group, so asking for it in apps finds
  // nothing.
  EXPECT_EQ(FindResource("apps", "Pod"), nullptr);
}

TEST(ListQueryTest, EscapesSelectorsAndAddsWatchParameters) {
  ListOptions o{.label_selector = "app in (a,b),!canary",
                .field_selector = "status.phase=Running",
                .resource_version = "42",
                .limit = 500,
                .continue_token = "tok=en",
                .timeout_seconds = 30,
                .allow_watch_bookmarks = true};
  // The timeout and the bookmark flag are set in the options but left out here, because they are
  // sent for a watch only. The equals signs inside the field selector and the token are escaped as
  // %3D, so they can't be taken for the separator between key and value.
  EXPECT_EQ(ListQuery(o, false),
            "labelSelector=app%20in%20%28a%2Cb%29%2C%21canary&fieldSelector=status.phase%3DRunning&"
            "resourceVersion=42&limit=500&continue=tok%3Den");
  EXPECT_THAT(ListQuery(o, true), HasSubstr("&watch=true&timeoutSeconds=30&allowWatchBookmarks=true"));
  // Unset options add nothing, so no stray "limit=0" or empty selector is sent.
  EXPECT_EQ(ListQuery({}, false), "");
}

// Status bodies as the API server writes them.
std::string StatusBody(int code, const std::string& reason, const std::string& message,
                       const std::string& details = "") {
  // The message is pasted into the JSON as it stands, so callers must pass quotes already escaped:
  // \" in a raw string, \\\" in an ordinary one.
  std::string body = R"({"kind":"Status","apiVersion":"v1","metadata":{},"status":"Failure","message":")" +
                     message + R"(","reason":")" + reason + R"(")";
  // The details are pasted in unquoted and must be a JSON value themselves; an empty string leaves
  // the key out.
  if (!details.empty()) body += R"(,"details":)" + details;
  return body + R"(,"code":)" + std::to_string(code) + "}";
}

TEST(StatusErrorTest, MapsAnswersToTypedErrors) {
  using Pred = bool (*)(const Error&);
  struct Case {
    int http;
    std::string body;
    Pred want;
    std::string reason, message;
  };
  // Each error is put to all nine predicates, so a case fails if its own predicate says no and
  // also if another one says yes.
  std::vector<Pred> all = {IsNotFound, IsAlreadyExists, IsConflict,        IsForbidden,    IsGone,
                           IsInvalid,  IsBadRequest,    IsTooManyRequests, IsServerTimeout};
  // The reason in the body decides when there is one. Both 409 answers differ only by it,
  // "Expired" counts as gone, and the 504 answer whose body says 500 is still a server timeout.
  // The last two cases have no Status, so reason and message are made from the HTTP code, with the
  // body text added when it isn't empty.
  std::vector<Case> cases = {
      {404, StatusBody(404, "NotFound", R"(pods \"web\" not found)", R"({"name":"web","kind":"pods"})"),
       IsNotFound, "NotFound", "pods \"web\" not found"},
      {409, StatusBody(409, "AlreadyExists", R"(functions.quarvel.io \"f\" already exists)"), IsAlreadyExists,
       "AlreadyExists", "functions.quarvel.io \"f\" already exists"},
      {409,
       StatusBody(
           409, "Conflict",
           "Operation cannot be fulfilled on deployments.apps \\\"d\\\": the object has been modified"),
       IsConflict, "Conflict",
       "Operation cannot be fulfilled on deployments.apps \"d\": the object has been modified"},
      {410, StatusBody(410, "Expired", "too old resource version: 5 (90)"), IsGone, "Expired",
       "too old resource version: 5 (90)"},
      {422,
       StatusBody(422, "Invalid", "Function \\\"F\\\" is invalid: metadata.name: Invalid value",
                  R"({"causes":[{"field":"metadata.name"}]})"),
       IsInvalid, "Invalid", "Function \"F\" is invalid: metadata.name: Invalid value"},
      {403, StatusBody(403, "Forbidden", "secrets is forbidden: User cannot list"), IsForbidden, "Forbidden",
       "secrets is forbidden: User cannot list"},
      {400, StatusBody(400, "BadRequest", "the body is malformed"), IsBadRequest, "BadRequest",
       "the body is malformed"},
      {504, StatusBody(500, "ServerTimeout", "the server timed out"), IsServerTimeout, "ServerTimeout",
       "the server timed out"},
      // No Status: the HTTP code decides.
      {429, "slow down", IsTooManyRequests, "TooManyRequests",
       "the server responded with the status code 429: slow down"},
      {404, "", IsNotFound, "NotFound",
       "the server responded with the status code 404 but did not return more information"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.body);
    Error err = StatusErrorFromResponse(tc.http, tc.body);
    const StatusError* s = AsStatus(Errorf("wrapped: {}", err));  // found through a chain
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->reason(), tc.reason);
    EXPECT_EQ(s->message(), tc.message);
    EXPECT_EQ(err.Text(), tc.message);
    // The right side is true for one entry of the list only, the predicate this case expects.
    for (Pred p : all) EXPECT_EQ(p(err), p == tc.want);
  }
  Error not_found = StatusErrorFromResponse(404, cases[0].body);
  const StatusError* nf = AsStatus(not_found);
  EXPECT_EQ(nlohmann::json::parse(nf->details_json())["name"], "web");
  // The same words in an ordinary error don't count: the predicates go by the error's type, not by
  // its text.
  EXPECT_FALSE(IsNotFound(New("pods \"web\" not found")));
}

TEST(TokenBucketTest, BurstThenSpacedByRate) {
  auto clock = std::make_shared<FakeClock>();
  // Ten tokens a second with a burst of three. The first three are free, then each reservation
  // adds 1/10 s: 100ms, then 200ms, because a reservation is taken even when it has to wait. That
  // leaves the bucket two tokens in debt. One second brings ten, which would make eight, but the
  // burst caps it at three, so the fourth reservation after that waits 100ms again.
  TokenBucket b(10, 3, clock);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Reserve(), 0ns);
  EXPECT_EQ(b.Reserve(), 100ms);
  EXPECT_EQ(b.Reserve(), 200ms);  // waits queue up
  clock->Advance(1s);             // the debt is paid and the bucket refills, up to the burst only
  for (int i = 0; i < 3; ++i) EXPECT_EQ(b.Reserve(), 0ns) << i;
  EXPECT_EQ(b.Reserve(), 100ms);
  // A rate of zero means no limit at all, even with a burst of zero.
  TokenBucket unlimited(0, 0, clock);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(unlimited.Reserve(), 0ns);
}

TEST(TokenBucketTest, WaitSleepsOnTheContextClock) {
  auto clock = std::make_shared<FakeClock>();
  // Two tokens a second with a burst of one, so the first wait returns at once and the next needs
  // 500ms.
  TokenBucket b(2, 1, clock);
  testing::IoThread io;
  Context ctx = BackgroundWithClock(clock);
  // Wait gives back an error value, and false means there is none.
  EXPECT_FALSE(io.Run(b.Wait(ctx)));
  auto second = io.Start(b.Wait(ctx));
  // The coroutine runs on another thread. Without waiting for its timer to be set, Advance could
  // move the clock before Wait has looked at it, and the wait would then be counted from the later
  // time.
  ASSERT_TRUE(clock->WaitForTimers(1));
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  // 499ms must not be enough and one more millisecond must be, which pins the wait to 500ms
  // exactly.
  clock->Advance(499ms);
  EXPECT_EQ(second.wait_for(20ms), std::future_status::timeout);
  clock->Advance(1ms);
  ASSERT_EQ(second.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(second.get());

  auto [cctx, cancel] = WithCancel(ctx);
  // The second call took the token that had just come due, so this one has to wait again. The
  // clock stands still from here on, which leaves the cancel as the one thing that can end it.
  auto third = io.Start(b.Wait(cctx));
  ASSERT_TRUE(clock->WaitForTimers(1));
  cancel();
  ASSERT_EQ(third.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(third.get(), Canceled());
}

// A transport that records requests and answers from a script.
class FakeTransport final : public http::RoundTripper {
 public:
  struct Seen {
    std::string method, url, body, content_type, authorization, user_agent;
  };
  struct Answer {
    int status;
    std::string body;
  };
  // mu_ does not cover answers_, so push while no request is in flight, before starting the call
  // that will use the answer.
  void Push(int status, std::string body) { answers_.push_back({status, std::move(body)}); }
  boost::asio::awaitable<Result<http::Response>> RoundTrip(http::Request& req) override {
    // Read before the lock is taken, so that the coroutine never suspends while holding the mutex.
    auto body = co_await req.body.ReadAll();
    {
      // The request is recorded before an answer is looked for, so it shows up in seen() even when
      // the script has run out.
      std::lock_guard<std::mutex> lock(mu_);
      seen_.push_back({req.method, http::RequestURL(req), body.ok() ? *body : "",
                       std::string(req.headers.Get("Content-Type")),
                       std::string(req.headers.Get("Authorization")),
                       std::string(req.headers.Get("User-Agent"))});
    }
    // Running out of answers fails the call at once with a clear text instead of leaving the test
    // to hang.
    if (answers_.empty()) co_return New("no answer scripted");
    Answer a = answers_.front();
    answers_.pop_front();
    http::Response resp;
    resp.status = a.status;
    resp.body = http::Body::FromString(a.body);
    co_return resp;
  }
  // Returns a copy, so the caller can go through it without holding the lock.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::deque<Answer> answers_;
  std::vector<Seen> seen_;
};

class RestFakeTest : public ::testing::Test {
 protected:
  RestClientPtr MakeClient(RestConfig cfg) {
    auto c = RestClient::Make(io_.executor(), std::move(cfg), {.clock = nullptr, .transport = transport_});
    EXPECT_TRUE(c.ok()) << c.error().Text();
    return c.ok() ? *c : nullptr;
  }
  testing::IoThread io_;
  std::shared_ptr<FakeTransport> transport_ = std::make_shared<FakeTransport>();
  Context ctx_ = Context::Background();
};

TEST_F(RestFakeTest, SendsVerbsWithTheirBodiesAndHeaders) {
  // The host has a path prefix and a trailing slash. The prefix must be kept in front of the API
  // paths, and the slash must not be doubled.
  auto c = MakeClient({.host = "https://k8s.example:6443/prefix/", .bearer_token = "tok"});
  const Resource& pods = resources::kPods;
  // Five answers for six calls: the last call, an Update with no name in its object, is refused
  // before it reaches the transport. The size check on seen confirms that.
  for (int i = 0; i < 5; ++i) transport_->Push(200, R"({"kind":"Pod"})");
  ASSERT_TRUE(io_.Run(c->Create(ctx_, pods, "ns", {{"metadata", {{"name", "p"}}}})).ok());
  ASSERT_TRUE(io_.Run(c->UpdateStatus(ctx_, pods, "ns", {{"metadata", {{"name", "p"}}}})).ok());
  ASSERT_TRUE(
      io_.Run(c->Patch(ctx_, pods, "ns", "p", PatchType::kStrategicMerge, R"({"metadata":{}})")).ok());
  // A grace period of 0 is a real value, different from leaving it unset, so it has to appear in
  // the body.
  ASSERT_TRUE(io_.Run(c->Delete(ctx_, pods, "ns", "p",
                                {.propagation_policy = "Foreground",
                                 .grace_period_seconds = 0,
                                 .precondition_uid = "u-1",
                                 .precondition_resource_version = "7"}))
                  .ok());
  ASSERT_TRUE(io_.Run(c->GetScale(ctx_, resources::kDeployments, "ns", "d")).ok());
  auto unnamed = io_.Run(c->Update(ctx_, pods, "ns", {{"metadata", json::object()}}));
  EXPECT_THAT(unnamed.error().Text(), HasSubstr("no metadata.name"));

  auto seen = transport_->seen();
  ASSERT_EQ(seen.size(), 5u);
  const std::string base = "https://k8s.example:6443/prefix/api/v1/namespaces/ns/pods";
  EXPECT_EQ(seen[0].method + " " + seen[0].url, "POST " + base);
  EXPECT_EQ(json::parse(seen[0].body)["metadata"]["name"], "p");
  EXPECT_EQ(seen[0].content_type, "application/json");
  // UpdateStatus gets no separate name argument; the "p" in the path comes from the object's
  // metadata.
  EXPECT_EQ(seen[1].method + " " + seen[1].url, "PUT " + base + "/p/status");
  EXPECT_EQ(seen[2].method + " " + seen[2].url, "PATCH " + base + "/p");
  EXPECT_EQ(seen[2].content_type, "application/strategic-merge-patch+json");
  EXPECT_EQ(seen[3].method, "DELETE");
  // Both sides are parsed first, so neither key order nor spacing matters.
  EXPECT_EQ(json::parse(seen[3].body),
            json::parse(R"({"kind":"DeleteOptions","apiVersion":"v1","propagationPolicy":"Foreground",
                            "gracePeriodSeconds":0,"preconditions":{"uid":"u-1","resourceVersion":"7"}})"));
  EXPECT_EQ(seen[4].url, "https://k8s.example:6443/prefix/apis/apps/v1/namespaces/ns/deployments/d/scale");
  for (const auto& s : seen) {
    EXPECT_EQ(s.authorization, "Bearer tok");
    EXPECT_EQ(s.user_agent, "quarvel");
  }
}

TEST_F(RestFakeTest, ReReadsARotatedTokenFile) {
  fs::path file = fs::temp_directory_path() / ("kube-token-" + std::to_string(::getpid()));
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // client reads it. The newline must not end up in the header, as the expected "Bearer first"
  // shows.
  std::ofstream(file) << "first\n";
  auto c = MakeClient({.host = "http://h", .bearer_token_file = file.string()});
  transport_->Push(200, "{}");
  transport_->Push(200, "{}");
  ASSERT_TRUE(io_.Run(c->Get(ctx_, resources::kSecrets, "ns", "s")).ok());
  // The client made earlier is kept, so the new token can only come from reading the file again.
  std::ofstream(file) << "second-longer\n";  // a new size is a change even within one mtime tick
  ASSERT_TRUE(io_.Run(c->Get(ctx_, resources::kSecrets, "ns", "s")).ok());
  fs::remove(file);
  auto seen = transport_->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].authorization, "Bearer first");
  EXPECT_EQ(seen[1].authorization, "Bearer second-longer");
}

TEST_F(RestFakeTest, ErrorAnswersBecomeStatusErrorsWithoutTheToken) {
  auto c = MakeClient({.host = "http://h", .bearer_token = "very-secret"});
  transport_->Push(403, StatusBody(403, "Forbidden", "pods is forbidden"));
  // A success code doesn't save a body that can't be parsed; the call still has to fail with an
  // error.
  transport_->Push(200, "not json");
  auto got = io_.Run(c->List(ctx_, resources::kPods, "ns"));
  ASSERT_TRUE(IsForbidden(got.error()));
  auto garbage = io_.Run(c->List(ctx_, resources::kPods, "ns"));
  ASSERT_FALSE(garbage.ok());
  EXPECT_THAT(garbage.error().Text(), HasSubstr("not JSON"));
  EXPECT_THAT(garbage.error().Text() + got.error().Text(), Not(HasSubstr("very-secret")));
}

TEST_F(RestFakeTest, RefusesABurstBelowOneWithALimit) {
  // A bucket that holds less than one token could never let a request through at 5 a second, so
  // Make has to refuse the config. No transport is needed because nothing is sent.
  auto c = RestClient::Make(io_.executor(), {.host = "http://h", .qps = 5, .burst = -1});
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error().Text(), HasSubstr("burst"));
}

TEST_F(RestFakeTest, WatchStreamDecodesEventsAndEnds) {
  auto c = MakeClient({.host = "http://h"});
  struct Case {
    std::string name, stream;
    std::vector<std::string> types;
    bool ends_in_error;
  };
  // Events are told apart by where each JSON value ends, not by lines, so two objects back to back
  // are two events. The braces and the escaped quote inside the first string must not be counted
  // as structure. In the cut stream the whole event is still delivered before the error, while a
  // stream that stops between events, or holds none, ends cleanly.
  std::vector<Case> cases = {
      {"clean end",
       R"({"type":"ADDED","object":{"s":"}{\""}})"
       "\n"
       R"({"type":"BOOKMARK","object":{}})"
       "\n",
       {"ADDED", "BOOKMARK"},
       false},
      {"no newlines",
       R"({"type":"MODIFIED","object":{}}{"type":"DELETED","object":{}})",
       {"MODIFIED", "DELETED"},
       false},
      {"cut in the middle of an event",
       R"({"type":"ADDED","object":{}})"
       "\n"
       R"({"type":"MODI)",
       {"ADDED"},
       true},
      {"garbage", "<html>", {}, true},
      {"empty", "", {}, false},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    transport_->Push(200, tc.stream);
    auto w = io_.Run(
        c->Watch(ctx_, resources::kPods, "ns", {.resource_version = "5", .allow_watch_bookmarks = true}));
    ASSERT_TRUE(w.ok()) << w.error().Text();
    std::vector<std::string> types;
    Error end;
    // Reads until an error, which is kept in end, or until the empty value that marks a clean
    // finish, which leaves end unset.
    for (;;) {
      auto ev = io_.Run((*w)->Next());
      if (!ev.ok()) {
        end = ev.error();
        break;
      }
      if (!*ev) break;
      types.push_back((*ev)->type);
    }
    EXPECT_EQ(types, tc.types);
    EXPECT_EQ(static_cast<bool>(end), tc.ends_in_error) << end.Text();
  }
  EXPECT_THAT(transport_->seen()[0].url, HasSubstr("?resourceVersion=5&watch=true&allowWatchBookmarks=true"));

  // An expired version can show itself in two ways. Here the HTTP answer is 410 and Watch itself
  // fails; below, the same Status comes inside an ERROR event. Both have to satisfy IsGone.
  transport_->Push(410, StatusBody(410, "Expired", "too old resource version"));
  auto gone = io_.Run(c->Watch(ctx_, resources::kPods, "ns", {.resource_version = "1"}));
  EXPECT_TRUE(IsGone(gone.error()));

  WatchEvent error_event{"ERROR", json::parse(StatusBody(410, "Expired", "too old"))};
  EXPECT_TRUE(IsGone(WatchEventError(error_event)));
  // An event of another type carries no error, so the result is empty.
  EXPECT_FALSE(WatchEventError({"ADDED", json::object()}));
}

}  // namespace
}  // namespace quarvel::kube
