// The service-account reconciler against an in-process kubesim, whose LocalSubjectAccessReviews answer
// from an allow list (never from the Roles in its store), behind a transport that can refuse chosen
// requests the way an API server refuses a caller without the rights.
#include "pkg/utils/serviceaccount/serviceaccount.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "lib/core/clock.h"
#include "lib/core/context.h"
#include "lib/core/io_pool.h"
#include "lib/http/client/client.h"
#include "lib/kube/rest/client.h"
#include "lib/log/sink.h"
#include "test/lib/kube/rest/run.h"
#include "test/support/scoped_env.h"
#include "tools/kubesim/kubesim.h"

namespace quarvel::utils {
namespace {

namespace sim = tools::kubesim;
using namespace std::chrono_literals;
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;
using ::testing::SizeIs;

// The message of the refusal Status. Tests look for it in logged errors, which shows that the
// server's own words reach the log.
constexpr const char* kRefusal = "refused by the test";

// Sets (or unsets) one variable for the scope and puts the old value back afterwards.
using ::quarvel::test_support::ScopedEnv;

// Goes by the path alone. It serves both to count reviews and, passed to RefuseWhen, to refuse
// them all.
bool IsReview(const http::Request& req) {
  return req.path.find("/localsubjectaccessreviews") != std::string::npos;
}

// Passes requests on to kubesim, except those the test refuses: they get a 403 Status.
class RefusingTransport final : public http::RoundTripper {
 public:
  explicit RefusingTransport(http::RoundTripperPtr next) : next_(std::move(next)) {}

  // Replaces the earlier predicate; null lets all requests through again. The predicate runs with
  // the lock held, so it must not call RefuseWhen or AtNextReview.
  void RefuseWhen(std::function<bool(const http::Request&)> refuse) {
    std::lock_guard<std::mutex> lock(mu_);
    refuse_ = std::move(refuse);
  }
  // Runs `fn` once, when the next review is sent.
  void AtNextReview(std::function<void()> fn) {
    std::lock_guard<std::mutex> lock(mu_);
    at_review_ = std::move(fn);
  }
  int requests() const { return requests_; }
  int reviews() const { return reviews_; }

  http::asio::awaitable<Result<http::Response>> RoundTrip(http::Request& req) override {
    // Counted before the refusal is decided, so refused requests are included, and so are reviews.
    ++requests_;
    std::function<void()> hook;
    bool refuse = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (IsReview(req)) {
        ++reviews_;
        // Taking the hook out under the lock makes it run once, even if two reviews arrive
        // together.
        hook = std::exchange(at_review_, nullptr);
      }
      refuse = refuse_ && refuse_(req);
    }
    // Runs after the lock is released, so a hook may call this transport's setters without
    // deadlock. The lock is not held across the co_await below either.
    if (hook) hook();
    if (!refuse) co_return co_await next_->RoundTrip(req);
    // Answers as an API server would, with a Status object, so that the client builds its usual
    // error with kRefusal as the text.
    http::Response resp;
    resp.status = 403;
    resp.status_text = "403 Forbidden";
    resp.headers.Set("Content-Type", "application/json");
    resp.body = http::Body::FromString(json({{"kind", "Status"},
                                             {"apiVersion", "v1"},
                                             {"status", "Failure"},
                                             {"message", kRefusal},
                                             {"reason", "Forbidden"},
                                             {"code", 403}})
                                           .dump());
    co_return resp;
  }

 private:
  http::RoundTripperPtr next_;
  std::mutex mu_;
  std::function<bool(const http::Request&)> refuse_;
  std::function<void()> at_review_;
  std::atomic<int> requests_{0};
  std::atomic<int> reviews_{0};
};

// Both the method and the path part must match. The part "/roles" does not match
// ".../rolebindings", so role and binding creation can be refused separately.
std::function<bool(const http::Request&)> Refuse(std::string method, std::string path_part) {
  return [method, path_part](const http::Request& req) {
    return req.method == method && req.path.find(path_part) != std::string::npos;
  };
}

class ServiceAccountTest : public ::testing::Test {
 protected:
  // Debug level lets tests check the debug lines too, and without sampling repeated equal lines
  // are all kept, which the tests that count entries rely on.
  ServiceAccountTest() {
    pool_.Start();
    log::Config config = log::ProductionConfig();
    config.level = log::Level::kDebug;
    config.sampling.reset();
    config.sink = sink_;
    logger_ = log::New(config);
  }
  // The order matters: the client side lets go first, then the simulator shuts down while the pool
  // it runs on is still working, and the pool stops last. sim_ is null when a test did not get it
  // started.
  ~ServiceAccountTest() override {
    client_.reset();
    transport_.reset();
    if (sim_) {
      EXPECT_FALSE(sim_->Shutdown());
    }
    pool_.Stop();
    pool_.Join();
  }

  // Starts kubesim with these review rules ("SUBJECT:VERB:GROUP/RESOURCE") and a client of it.
  void StartSim(std::vector<std::string> allow) {
    // The server runs on pool_ and the client on io_, so a test can block on a client call while
    // the simulator goes on answering.
    sim::Options o;
    o.allow = std::move(allow);
    o.log = [](std::string_view) {};
    auto s = sim::Server::Start(pool_.io_context(), o);
    ASSERT_TRUE(s.ok()) << s.error().Text();
    sim_ = std::move(*s);
    http::ClientOptions co;
    co.proxy = nullptr;
    auto http_client = http::Client::Make(io_.executor(), co);
    ASSERT_TRUE(http_client.ok()) << http_client.error().Text();
    // Sits between the Kubernetes client and the HTTP client, so what client_ sends to the
    // simulator is counted and can be refused.
    transport_ = std::make_shared<RefusingTransport>(*http_client);
    kube::RestConfig config;
    config.host = sim_->url();
    auto c = kube::RestClient::Make(io_.executor(), config, {.transport = transport_});
    ASSERT_TRUE(c.ok()) << c.error().Text();
    client_ = *c;
  }

  template <typename T>
  T Run(boost::asio::awaitable<T> aw) {
    return io_.Run(std::move(aw));
  }

  void Setup(const std::string& ns, const ServiceAccountPermissions& perms) {
    // The parameters are taken by value, so the coroutine holds its own copies and can move them
    // on. The 0 is there just to give Run a result to return.
    Run([](auto... args) -> boost::asio::awaitable<int> {
      co_await setupSAAndRoleBindings(std::move(args)...);
      co_return 0;
    }(ctx_, client_, logger_, ns, perms));
  }
  void Pass(const nsresolver::NamespaceResolver& resolver) {
    // The fetcher set comes before the builder set, and FailureEndsTheAccountsWorkAndThePassGoesOn
    // relies on that order. The resolver is held by pointer, which is fine here because Run blocks
    // until the pass has ended.
    const ServiceAccount reconciler{.kubernetesClient = client_,
                                    .logger = logger_,
                                    .nsResolver = &resolver,
                                    .permissions = {fetcherCheck, builderCheck}};
    Run([](const ServiceAccount& r, Context ctx) -> boost::asio::awaitable<int> {
      co_await r.runSACheck(ctx);
      co_return 0;
    }(reconciler, ctx_));
  }

  // A failed list records a test failure and gives an empty vector, so an IsEmpty check that
  // follows cannot hide it.
  std::vector<json> Objects(const kube::Resource& r, const std::string& ns) {
    auto list = Run(client_->List(ctx_, r, ns));
    EXPECT_TRUE(list.ok()) << list.error().Text();
    return list.ok() ? (*list)["items"].get<std::vector<json>>() : std::vector<json>{};
  }
  // Only "not found" is an ordinary no. Another error, such as a refusal, also gives false but
  // fails the test.
  bool Exists(const kube::Resource& r, const std::string& ns, const std::string& name) {
    auto got = Run(client_->Get(ctx_, r, ns, name));
    EXPECT_TRUE(got.ok() || kube::IsNotFound(got.error())) << got.error().Text();
    return got.ok();
  }

  std::vector<json> Entries() const {
    std::vector<json> entries;
    for (const std::string& line : sink_->Entries()) entries.push_back(json::parse(line));
    return entries;
  }
  std::vector<json> EntriesWith(const std::string& msg) const {
    std::vector<json> found;
    for (json& e : Entries()) {
      if (e["msg"] == msg) found.push_back(std::move(e));
    }
    return found;
  }
  // "level msg" of every entry, in order.
  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const json& e : Entries()) {
      lines.push_back(e["level"].get<std::string>() + " " + e["msg"].get<std::string>());
    }
    return lines;
  }

  std::shared_ptr<FakeClock> clock_ = std::make_shared<FakeClock>();
  // Built from clock_, so it must stay declared after it. Time in this context moves only when a
  // test advances that clock.
  Context ctx_ = BackgroundWithClock(clock_);
  IoPool pool_{IoPool::Options{.io_threads = 2, .blocking_threads = 1}};
  std::unique_ptr<sim::Server> sim_;
  kube::testing::IoThread io_;
  std::shared_ptr<RefusingTransport> transport_;
  kube::RestClientPtr client_;
  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_;
};

const kube::Resource& kSA = kube::resources::kServiceAccounts;
const kube::Resource& kRole = kube::resources::kRoles;
const kube::Resource& kBinding = kube::resources::kRoleBindings;

// One rule per permission, as the reconciler writes them. RuleFor("", "events", "create") gives
// apiGroups [""], resources ["events"] and verbs ["create"]; json::array keeps each single value a
// list.
json RuleFor(const std::string& group, const std::string& resource, const std::string& verb) {
  return {{"apiGroups", json::array({group})},
          {"resources", json::array({resource})},
          {"verbs", json::array({verb})}};
}

std::string Name(const json& obj) { return obj["metadata"]["name"].get<std::string>(); }

TEST(CreateServiceAccountTest, ReadsTheFlagAsABoolean) {
  for (const char* yes : {"1", "t", "T", "true", "TRUE", "True"}) {
    ScopedEnv env("SERVICEACCOUNT_CHECK_ENABLED", yes);
    EXPECT_TRUE(createServiceAccount()) << yes;
  }
  // The empty optional leaves the variable unset. Text that is no accepted boolean means off
  // rather than an error, including " true" with its leading space.
  for (std::optional<std::string> no :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("0"),
        std::optional<std::string>("false"), std::optional<std::string>("False"),
        std::optional<std::string>("yes"), std::optional<std::string>("on"),
        std::optional<std::string>(" true")}) {
    ScopedEnv env("SERVICEACCOUNT_CHECK_ENABLED", no);
    EXPECT_FALSE(createServiceAccount()) << no.value_or("(unset)");
  }
}

TEST(PermissionSetsTest, FetcherAndBuilderNeeds) {
  // The core API group is the empty string, so its rows start with a slash: "" + "/" + "v1" + "/"
  // + "pods" gives "/v1/pods get".
  auto rows = [](const ServiceAccountPermissions& set) {
    std::vector<std::string> rows;
    for (const PermissionCheck& p : set.permissions) {
      rows.push_back(p.gvr.group + "/" + p.gvr.version + "/" + p.gvr.resource + " " + p.verb);
    }
    return rows;
  };
  // ElementsAre also fixes the order, which is the order of the rules in a created Role when all
  // of them are missing. The five entries here and the three of the builder make up the eight
  // reviews per namespace counted further down.
  EXPECT_EQ(fetcherCheck.saName, "quarvel-fetcher");
  EXPECT_THAT(rows(fetcherCheck), ElementsAre("/v1/pods get", "/v1/configmaps get", "/v1/secrets get",
                                              "quarvel.io/v1/packages get", "/v1/events create"));
  EXPECT_EQ(builderCheck.saName, "quarvel-builder");
  EXPECT_THAT(rows(builderCheck),
              ElementsAre("/v1/configmaps get", "/v1/secrets get", "quarvel.io/v1/packages get"));
}

TEST_F(ServiceAccountTest, DisabledCheckDoesNothingAtAll) {
  StartSim({"*:*:*"});
  const nsresolver::NamespaceResolver resolver({.resource_namespaces = "ns1"}, log::Logger());
  // A valid interval is set on purpose: it must not start the check while the flag is off.
  ScopedEnv interval("SERVICEACCOUNT_CHECK_INTERVAL", "15");
  for (std::optional<std::string> enabled :
       {std::optional<std::string>(), std::optional<std::string>("false"),
        std::optional<std::string>("yes")}) {
    SCOPED_TRACE(enabled.value_or("(unset)"));
    ScopedEnv env("SERVICEACCOUNT_CHECK_ENABLED", enabled);
    auto done = Run(CreateMissingPermissionForSA(ctx_, client_, logger_, {.resolver = &resolver}));
    // A zero wait only looks at the future, so it must already be ready when the call returns. No
    // timer may be left behind.
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
    EXPECT_EQ(transport_->requests(), 0);
    EXPECT_EQ(clock_->PendingTimers(), 0u);
    EXPECT_THAT(sink_->Entries(), IsEmpty());
  }
}

TEST_F(ServiceAccountTest, NoPositiveIntervalRunsExactlyOnePassBeforeReturning) {
  StartSim({"*:*:*"});
  const nsresolver::NamespaceResolver resolver({.resource_namespaces = "ns1"}, log::Logger());
  ScopedEnv enabled("SERVICEACCOUNT_CHECK_ENABLED", "true");
  // Unset, empty, zero, negative and unreadable values all end up as interval 0, which means a
  // single pass.
  for (std::optional<std::string> interval :
       {std::optional<std::string>(), std::optional<std::string>(""), std::optional<std::string>("0"),
        std::optional<std::string>("-5"), std::optional<std::string>("NaN")}) {
    SCOPED_TRACE(interval.value_or("(unset)"));
    ScopedEnv env("SERVICEACCOUNT_CHECK_INTERVAL", interval);
    sink_->Clear();
    // The transport counts across the whole loop, so each round compares with its own starting
    // point.
    const int reviews_before = transport_->reviews();
    auto done = Run(CreateMissingPermissionForSA(ctx_, client_, logger_, {.resolver = &resolver}));
    EXPECT_EQ(done.wait_for(0s), std::future_status::ready);
    // Five fetcher and three builder permissions in the one watched namespace.
    EXPECT_EQ(transport_->reviews() - reviews_before, 8);
    EXPECT_EQ(clock_->PendingTimers(), 0u);
    EXPECT_TRUE(Exists(kSA, "ns1", "quarvel-fetcher"));
    EXPECT_TRUE(Exists(kSA, "ns1", "quarvel-builder"));
    const std::vector<json> entries = Entries();
    // Everything is allowed, so the pass logs no denial and just the two start-up lines remain, in
    // later rounds too, when the accounts already exist.
    ASSERT_THAT(entries, SizeIs(2));
    EXPECT_EQ(entries[0]["level"], "debug");
    EXPECT_EQ(entries[0]["msg"], "interval value");
    EXPECT_EQ(entries[0]["interval"], 0);
    EXPECT_EQ(entries[1]["level"], "info");
    EXPECT_EQ(entries[1]["msg"], "Starting service account check");
    EXPECT_EQ(entries[1]["interval"], 0);
  }
}

TEST_F(ServiceAccountTest, PeriodicCheckRunsOneIntervalAfterEachPassEnds) {
  StartSim({"*:*:*"});
  const nsresolver::NamespaceResolver resolver({.resource_namespaces = "ns1"}, log::Logger());
  ScopedEnv enabled("SERVICEACCOUNT_CHECK_ENABLED", "1");
  ScopedEnv interval("SERVICEACCOUNT_CHECK_INTERVAL", "15");
  // The task gets a context of its own, so the test can end it without cancelling ctx_.
  auto [ctx, cancel] = WithCancel(ctx_);

  auto done = Run(CreateMissingPermissionForSA(ctx, client_, logger_, {.resolver = &resolver}));
  ASSERT_TRUE(clock_->WaitForTimers(1));  // the first pass has ended, the task waits for the next
  EXPECT_EQ(transport_->reviews(), 8);
  // The variable is in minutes but the log gives seconds: 15 * 60 = 900.
  EXPECT_EQ(EntriesWith("Starting service account check").at(0)["interval"], 900);

  clock_->Advance(14min);
  EXPECT_EQ(transport_->reviews(), 8);
  // The second pass takes five minutes, so the third is due 15 minutes after it ends, not 15 after it began.
  transport_->AtNextReview([this] { clock_->Advance(5min); });
  // Reaches minute 15 and starts the second pass, whose first review moves the clock on to 20. The
  // next timer is set when that pass ends, so it is due at minute 35.
  clock_->Advance(1min);
  // The next timer is set only after a pass has ended, so waiting for it also makes the review
  // count below final.
  ASSERT_TRUE(clock_->WaitForTimers(1));
  EXPECT_EQ(transport_->reviews(), 16);

  // Now minute 34. A timer counted from the start of the second pass would have fired at 30 and
  // raised the count.
  clock_->Advance(14min);
  EXPECT_EQ(transport_->reviews(), 16);
  clock_->Advance(1min);
  ASSERT_TRUE(clock_->WaitForTimers(1));
  EXPECT_EQ(transport_->reviews(), 24);

  // The task is still waiting for its next pass, and cancelling must end it without starting one.
  // The 10 s below are real time, a bound in case it does not stop.
  EXPECT_EQ(done.wait_for(0s), std::future_status::timeout);
  cancel();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(transport_->reviews(), 24);
}

TEST_F(ServiceAccountTest, DefaultNamespaceMapsToFunctionAndBuilderNamespaces) {
  StartSim({});  // nothing allowed: every permission is granted in the namespace each account lives in
  // "default" stands for fn-ns for the fetcher and for bld-ns for the builder, while ns2 is used
  // as it is by both. No account may appear in "default" itself.
  const nsresolver::NamespaceResolver resolver(
      {.function_namespace = "fn-ns", .builder_namespace = "bld-ns", .resource_namespaces = "default,ns2"},
      log::Logger());
  Pass(resolver);

  EXPECT_TRUE(Exists(kSA, "fn-ns", "quarvel-fetcher"));
  EXPECT_TRUE(Exists(kSA, "ns2", "quarvel-fetcher"));
  EXPECT_TRUE(Exists(kSA, "bld-ns", "quarvel-builder"));
  EXPECT_TRUE(Exists(kSA, "ns2", "quarvel-builder"));
  EXPECT_THAT(Objects(kSA, "default"), IsEmpty());
  EXPECT_FALSE(Exists(kSA, "bld-ns", "quarvel-fetcher"));
  EXPECT_FALSE(Exists(kSA, "fn-ns", "quarvel-builder"));

  // All five missing permissions go into one Role with five rules, not into five Roles.
  const std::vector<json> fetcher_roles = Objects(kRole, "fn-ns");
  ASSERT_THAT(fetcher_roles, SizeIs(1));
  EXPECT_EQ(fetcher_roles[0]["rules"],
            json::array({RuleFor("", "pods", "get"), RuleFor("", "configmaps", "get"),
                         RuleFor("", "secrets", "get"), RuleFor("quarvel.io", "packages", "get"),
                         RuleFor("", "events", "create")}));
  const std::vector<json> builder_roles = Objects(kRole, "bld-ns");
  ASSERT_THAT(builder_roles, SizeIs(1));
  EXPECT_EQ(builder_roles[0]["rules"],
            json::array({RuleFor("", "configmaps", "get"), RuleFor("", "secrets", "get"),
                         RuleFor("quarvel.io", "packages", "get")}));
  // Both accounts live in ns2, and each gets its own Role and binding.
  EXPECT_THAT(Objects(kRole, "ns2"), SizeIs(2));
  EXPECT_THAT(Objects(kBinding, "ns2"), SizeIs(2));
  EXPECT_THAT(EntriesWith("permission quarvel.io/v1/packages-get denied for sa "
                          "system:serviceaccount:bld-ns:quarvel-builder"),
              SizeIs(1));
  EXPECT_THAT(
      EntriesWith("permission /v1/events-create denied for sa system:serviceaccount:fn-ns:quarvel-fetcher"),
      SizeIs(1));
}

TEST_F(ServiceAccountTest, LackingOnlyEventsCreateGetsOnePairOnceAcrossPasses) {
  // The subject itself contains colons; verb and resource are the last two parts. The four get
  // permissions are held, so just events/create is missing.
  StartSim({"system:serviceaccount:ns1:quarvel-fetcher:get:*"});
  Setup("ns1", fetcherCheck);

  const std::vector<json> roles = Objects(kRole, "ns1");
  const std::vector<json> bindings = Objects(kBinding, "ns1");
  ASSERT_THAT(roles, SizeIs(1));
  ASSERT_THAT(bindings, SizeIs(1));
  const std::string role_name = Name(roles[0]);
  ASSERT_THAT(role_name, MatchesRegex("quarvel-fetcher-role-[0-9a-f]{6}"));
  // The six hex digits are random per pair but shared within it: a role ending in "-role-1a2b3c"
  // goes with a binding ending in "-rolebinding-1a2b3c".
  const std::string suffix = role_name.substr(role_name.size() - 6);
  EXPECT_EQ(roles[0]["rules"], json::array({RuleFor("", "events", "create")}));
  EXPECT_FALSE(roles[0]["metadata"].contains("labels"));
  EXPECT_FALSE(roles[0]["metadata"].contains("ownerReferences"));
  EXPECT_EQ(Name(bindings[0]), "quarvel-fetcher-rolebinding-" + suffix);
  EXPECT_EQ(bindings[0]["subjects"],
            json::parse(R"([{"kind":"ServiceAccount","name":"quarvel-fetcher","namespace":"ns1"}])"));
  EXPECT_EQ(bindings[0]["roleRef"]["kind"], "Role");
  EXPECT_EQ(bindings[0]["roleRef"]["name"], role_name);

  // The exact list also fixes the order: the denial comes first, then the role, then the binding
  // that refers to it.
  EXPECT_THAT(Lines(), ElementsAre("info permission /v1/events-create denied for sa "
                                   "system:serviceaccount:ns1:quarvel-fetcher",
                                   "info creating new permission", "debug creating role",
                                   "info role created successfully", "debug creating role binding",
                                   "info role binding created successfully"));
  const json created = EntriesWith("creating new permission").at(0);
  EXPECT_EQ(created["service_account"], "quarvel-fetcher");
  EXPECT_EQ(created["namespace"], "ns1");
  EXPECT_EQ(created["group"], "");
  EXPECT_EQ(created["resource"], "events");
  EXPECT_EQ(created["verb"], "create");
  for (const char* msg : {"creating role", "role created successfully"}) {
    const json e = EntriesWith(msg).at(0);
    EXPECT_EQ(e["role_name"], role_name);
    EXPECT_EQ(e["sa_name"], "quarvel-fetcher");
    EXPECT_EQ(e["namespace"], "ns1");
  }
  for (const char* msg : {"creating role binding", "role binding created successfully"}) {
    const json e = EntriesWith(msg).at(0);
    EXPECT_EQ(e["rolebinding_name"], "quarvel-fetcher-rolebinding-" + suffix);
    EXPECT_EQ(e["sa_name"], "quarvel-fetcher");
    EXPECT_EQ(e["namespace"], "ns1");
  }

  // The review still says no (it does not read Roles here): the earlier pair is found, nothing is added.
  sink_->Clear();
  Setup("ns1", fetcherCheck);
  EXPECT_THAT(Objects(kRole, "ns1"), SizeIs(1));
  EXPECT_THAT(Objects(kBinding, "ns1"), SizeIs(1));
  EXPECT_THAT(Lines(), ElementsAre("info permission /v1/events-create denied for sa "
                                   "system:serviceaccount:ns1:quarvel-fetcher",
                                   "info permission already granted"));
  EXPECT_EQ(EntriesWith("permission already granted").at(0)["role_name"], role_name);
}

TEST_F(ServiceAccountTest, AccountHoldingEveryPermissionGetsNothing) {
  StartSim({"*:*:*"});
  // The label marks this account as made beforehand. If the reconciler replaced the account
  // instead of reading it, the label would be gone.
  json sa = {{"apiVersion", "v1"},
             {"kind", "ServiceAccount"},
             {"metadata", {{"name", "quarvel-fetcher"}, {"labels", {{"kept", "yes"}}}}}};
  ASSERT_TRUE(Run(client_->Create(ctx_, kSA, "ns1", sa)).ok());
  Setup("ns1", fetcherCheck);
  Setup("ns1", builderCheck);

  EXPECT_THAT(Objects(kRole, "ns1"), IsEmpty());
  EXPECT_THAT(Objects(kBinding, "ns1"), IsEmpty());
  // An account that lacks nothing leaves no trace in the log, not even at debug level.
  EXPECT_THAT(sink_->Entries(), IsEmpty());
  auto fetcher = Run(client_->Get(ctx_, kSA, "ns1", "quarvel-fetcher"));
  ASSERT_TRUE(fetcher.ok());
  EXPECT_EQ((*fetcher)["metadata"]["labels"]["kept"], "yes");  // read, not replaced
  auto builder = Run(client_->Get(ctx_, kSA, "ns1", "quarvel-builder"));
  ASSERT_TRUE(builder.ok()) << builder.error().Text();
  EXPECT_FALSE((*builder)["metadata"].contains("labels"));
}

TEST_F(ServiceAccountTest, FailedReviewIsRetriedNotGranted) {
  StartSim({"system:serviceaccount:ns1:quarvel-fetcher:get:*"});
  // A refused review is an error and not a "no", so it must not lead to a grant.
  transport_->RefuseWhen(IsReview);
  Setup("ns1", fetcherCheck);

  EXPECT_THAT(Objects(kRole, "ns1"), IsEmpty());
  EXPECT_THAT(Objects(kBinding, "ns1"), IsEmpty());
  const std::string failure = std::string("error occurred while checking permission for sa ") +
                              "system:serviceaccount:ns1:quarvel-fetcher error: " + kRefusal;
  // Five equal lines, as many as the fetcher has permissions: the text names the account but not
  // the permission. No "denied" line and no creation step may appear among them.
  EXPECT_THAT(Lines(), ElementsAre("info " + failure, "info " + failure, "info " + failure, "info " + failure,
                                   "info " + failure));

  // Once the reviews answer, the one missing permission is granted.
  transport_->RefuseWhen(nullptr);
  sink_->Clear();
  Setup("ns1", fetcherCheck);
  const std::vector<json> roles = Objects(kRole, "ns1");
  ASSERT_THAT(roles, SizeIs(1));
  EXPECT_EQ(roles[0]["rules"], json::array({RuleFor("", "events", "create")}));
  EXPECT_THAT(Objects(kBinding, "ns1"), SizeIs(1));
}

TEST_F(ServiceAccountTest, FailureEndsTheAccountsWorkAndThePassGoesOn) {
  // Every account may get anything but events/create, which only the fetcher needs.
  StartSim({"*:get:*"});
  struct Case {
    std::string ns;
    std::function<bool(const http::Request&)> refuse;
    std::string logged;
    std::string error;  // the entry's "error"
    // How many Roles are left after the failure. It is 1 when the binding is refused, because the
    // Role was created just before and is not rolled back.
    size_t roles;
  } const cases[] = {
      {"sa-fails", Refuse("GET", "/serviceaccounts/quarvel-fetcher"),
       "error while creating or getting service account", kRefusal, 0},
      {"role-fails", Refuse("POST", "/roles"), "error while creating roles",
       std::string("error while creating role for sa quarvel-fetcher in namespace role-fails error: ") +
           kRefusal,
       0},
      {"binding-fails", Refuse("POST", "/rolebindings"), "error while creating role bindings",
       std::string(
           "error while creating rolebinding for sa quarvel-fetcher in namespace binding-fails error: ") +
           kRefusal,
       1},
  };
  // Each case has its own namespace, so objects left by an earlier case do not count in a later
  // one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ns);
    sink_->Clear();
    transport_->RefuseWhen(c.refuse);
    Pass(nsresolver::NamespaceResolver({.resource_namespaces = c.ns}, log::Logger()));

    const std::vector<json> errors = EntriesWith(c.logged);
    ASSERT_THAT(errors, SizeIs(1));
    EXPECT_EQ(errors[0]["level"], "error");
    // Role and binding failures come wrapped with the account and namespace, while the account
    // lookup logs the server's message as it is.
    EXPECT_EQ(errors[0]["error"], c.error);
    if (c.logged == "error while creating or getting service account") {
      EXPECT_EQ(errors[0]["sa_name"], "quarvel-fetcher");
      EXPECT_EQ(errors[0]["namespace"], c.ns);
      // Without its account the fetcher's work stops before any grant is started.
      EXPECT_THAT(EntriesWith("creating new permission"), IsEmpty());
    }
    EXPECT_THAT(Objects(kRole, c.ns), SizeIs(c.roles));
    EXPECT_THAT(Objects(kBinding, c.ns), IsEmpty());
    EXPECT_TRUE(Exists(kSA, c.ns, "quarvel-builder"));  // the builder set came next all the same
  }
}

TEST_F(ServiceAccountTest, RoleWhoseBindingFailedGetsItsBindingOnTheNextPass) {
  StartSim({"*:get:*"});
  transport_->RefuseWhen(Refuse("POST", "/rolebindings"));
  Setup("ns1", fetcherCheck);
  // Makes sure the half-done state is really there: a Role with no binding.
  ASSERT_THAT(Objects(kRole, "ns1"), SizeIs(1));
  ASSERT_THAT(Objects(kBinding, "ns1"), IsEmpty());

  transport_->RefuseWhen(nullptr);
  sink_->Clear();
  // The first of these two passes adds the missing binding, and the second must find the pair
  // complete and leave it alone.
  Setup("ns1", fetcherCheck);
  Setup("ns1", fetcherCheck);

  const std::vector<json> roles = Objects(kRole, "ns1");
  const std::vector<json> bindings = Objects(kBinding, "ns1");
  ASSERT_THAT(roles, SizeIs(1));
  ASSERT_THAT(bindings, SizeIs(1));
  const std::string role_name = Name(roles[0]);
  // The binding's name is derived from the Role found in the cluster, not from fresh digits, so
  // the pair still matches when it was made over two passes.
  EXPECT_EQ(Name(bindings[0]), "quarvel-fetcher-rolebinding-" + role_name.substr(role_name.size() - 6));
  EXPECT_EQ(bindings[0]["roleRef"]["name"], role_name);
  // Completing a half-made pair does not count as a new grant, so no second Role is started for
  // it.
  EXPECT_THAT(EntriesWith("creating new permission"), IsEmpty());
  EXPECT_THAT(EntriesWith("role binding created successfully"), SizeIs(1));
  EXPECT_THAT(EntriesWith("permission already granted"), SizeIs(1));  // the third pass
}

}  // namespace
}  // namespace quarvel::utils
