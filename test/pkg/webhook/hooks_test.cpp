/*
 * Runs the admission hooks directly on in-memory objects and compares the resulting errors,
 * defaulted fields and log entries with exact expected text. Two kinds of refusal are told apart:
 * a wrong object kind gives a StatusError with code 400, while a broken rule gives an error that
 * is not a StatusError. Small builders make objects that are valid except for the detail under
 * test. The last test registers the hooks with a manager, where their order and paths matter.
 */
#include "pkg/webhook/hooks.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "lib/log/sink.h"
#include "pkg/error/error.h"

namespace quarvel::webhook {
namespace {

// GoogleTest builds a new fixture for each test, so the sink starts empty and a test can count
// exactly the entries its own calls produced.
class HooksTest : public ::testing::Test {
 protected:
  // The hooks log their checks at debug level, so the level is lowered to let them through.
  // Sampling is switched off so that no entry is dropped from the count. The sink_ initializer
  // runs before this body, so the pointer is already set when it is copied.
  HooksTest() {
    log::Config config = log::ProductionConfig();
    config.level = log::Level::kDebug;
    config.sampling.reset();
    config.sink = sink_;
    logger_ = log::New(config);
  }

  std::shared_ptr<log::MemorySink> sink_ = std::make_shared<log::MemorySink>();
  log::Logger logger_;
  Context ctx_;
};

// Null means that the error is not a StatusError, which is how the tests recognise a plain denial.
const StatusError* Status(const Error& err) { return As<StatusError>(err); }

// The build status stays empty, which the defaulting test relies on. An empty status fails
// validation, so a test that needs a valid Package has to set one.
v1::Package MakePackage() {
  v1::Package p;
  p.api_version = "quarvel.io/v1";
  p.kind = "Package";
  p.metadata.name = "pkg";
  p.metadata.namespace_ = "default";
  p.spec.environment = {"default", "nodejs", {}};
  return p;
}

struct DefaultCase {
  std::string name;
  std::string deployment_url;
  std::string source_literal;
  std::string source_url;
  std::string status;  // before
  std::string want_status;
  std::string want_log;
};

TEST_F(HooksTest, PackageDefaultFillsInAnEmptyBuildStatus) {
  // A deployment wins over a source and gives "none". A source alone, by literal or by URL, gives
  // "pending", and only the row with neither gets a log message. The last row has neither as well,
  // but its status is already set, so the hook must not turn it into "failed".
  const std::vector<DefaultCase> cases = {
      {"deployment and source", "http://storage/d", "zip bytes", "", "", "none", ""},
      {"source address only", "", "", "http://storage/s", "", "pending", ""},
      {"source literal only", "", "zip bytes", "", "", "pending", ""},
      {"neither", "", "", "", "", "failed", "Both source and deployment are empty"},
      {"set status kept", "", "", "", "running", "running", "earlier log"},
  };
  Package hook(logger_);
  for (const DefaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    v1::Package p = MakePackage();
    p.spec.deployment.url = c.deployment_url;
    p.spec.source.literal.assign(c.source_literal.begin(), c.source_literal.end());
    p.spec.source.url = c.source_url;
    p.status.build_status = c.status;
    // Only the row with a preset status starts with a log, to show that the hook leaves it alone.
    // In the other rows any log text must come from the hook.
    p.status.build_log = c.status.empty() ? "" : "earlier log";
    // The hook changes this copy, so p keeps the state from before the call for the comparison
    // below.
    Object object = p;
    ASSERT_FALSE(hook.Default(ctx_, object));
    const v1::Package& got = std::get<v1::Package>(object);
    EXPECT_EQ(got.status.build_status, c.want_status);
    EXPECT_EQ(got.status.build_log, c.want_log);
    v1::Package rest = got;  // nothing but the status changed
    rest.status = p.status;
    EXPECT_EQ(rest, p);
  }
}

TEST_F(HooksTest, KindCheckNamesTheActualType) {
  struct KindCase {
    std::shared_ptr<const Hook> hook;
    Object object;
    std::string want;
  };
  v1::Function function;
  function.metadata.name = "f";
  // Each hook is paired with an object of another kind. The expected text has a fixed "a" before
  // the kind, even in "a Environment", and puts "*v1." before the actual type.
  const std::vector<KindCase> cases = {
      {std::make_shared<Environment>(logger_), v1::CanaryConfig{},
       "expected a Environment but got a *v1.CanaryConfig"},
      {std::make_shared<Function>(logger_), MakePackage(), "expected a Function but got a *v1.Package"},
      {std::make_shared<HTTPTrigger>(logger_), function, "expected a HTTPTrigger but got a *v1.Function"},
      {std::make_shared<KubernetesWatchTrigger>(logger_), v1::TimeTrigger{},
       "expected a KubernetesWatchTrigger but got a *v1.TimeTrigger"},
      {std::make_shared<MessageQueueTrigger>(logger_), v1::HTTPTrigger{},
       "expected a MessageQueueTrigger but got a *v1.HTTPTrigger"},
      {std::make_shared<Package>(logger_), v1::Environment{}, "expected a Package but got a *v1.Environment"},
      {std::make_shared<TimeTrigger>(logger_), v1::MessageQueueTrigger{},
       "expected a TimeTrigger but got a *v1.MessageQueueTrigger"},
  };
  for (const KindCase& c : cases) {
    SCOPED_TRACE(c.want);
    // Create and update must refuse the object with the same status. For update the old and new
    // forms are the same wrong object.
    for (const Error& err :
         {c.hook->ValidateCreate(ctx_, c.object), c.hook->ValidateUpdate(ctx_, &c.object, c.object)}) {
      const StatusError* status = Status(err);
      ASSERT_NE(status, nullptr) << err.Text();
      EXPECT_EQ(status->code, 400);
      EXPECT_EQ(status->reason, "BadRequest");
      EXPECT_EQ(status->message, c.want);
    }
  }
  // Package's defaulting checks the kind too; the others default nothing, whatever they are given.
  Object not_a_package = function;
  const Error err = Package(logger_).Default(ctx_, not_a_package);
  const StatusError* status = Status(err);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->message, "expected a Package but got a *v1.Function");
  EXPECT_FALSE(Function(logger_).Default(ctx_, not_a_package));
}

TEST_F(HooksTest, PackageLiteralSizeLimit) {
  Package hook(logger_);
  auto with_literals = [](size_t source, size_t deployment) {
    v1::Package p = MakePackage();
    p.spec.source.literal.assign(source, 'x');
    p.spec.deployment.literal.assign(deployment, 'y');
    // A valid status gets the Package past the kind's own rules, so that the literal size is the
    // only thing left to refuse.
    p.status.build_status = "pending";
    return Object(p);
  };
  // The limit is inclusive and applies to each literal separately: both may hold 262144 bytes,
  // 524288 together. One byte more in either one is refused below.
  EXPECT_FALSE(hook.ValidateCreate(ctx_, with_literals(262144, 262144)));
  for (const Object& big : {with_literals(262145, 0), with_literals(0, 262145)}) {
    const Error err = hook.ValidateCreate(ctx_, big);
    const error::Error* coded = error::AsCoded(err);
    ASSERT_NE(coded, nullptr) << err.Text();
    EXPECT_EQ(coded->code, error::ErrorInvalidArgument);
    EXPECT_EQ(err.Text(), "Invalid argument - Package literal larger than 262 kB");
  }
  // The kind's rules come first: an invalid Package is refused by them, not by its size.
  Object invalid = with_literals(262145, 0);
  // The object now breaks two rules at once, and the expected text mentions only the status.
  std::get<v1::Package>(invalid).status.build_status = "";
  EXPECT_EQ(
      hook.ValidateCreate(ctx_, invalid).Text(),
      "Invalid quarvel Package object:\n* PackageStatus.BuildStatus: Unsupported type: : [not a valid build "
      "status]\n");
}

// Adds one reference for each namespace given, so an empty list means no references of that sort.
// The lists are taken by value because their strings are moved out.
v1::Function MakeFunction(std::string ns, std::vector<std::string> configmap_ns,
                          std::vector<std::string> secret_ns) {
  v1::Function f;
  f.metadata.name = "fn";
  f.metadata.namespace_ = std::move(ns);
  for (std::string& n : configmap_ns) f.spec.configmaps.push_back({std::move(n), "cm", {}});
  for (std::string& n : secret_ns) f.spec.secrets.push_back({std::move(n), "secret", {}});
  return f;
}

TEST_F(HooksTest, FunctionReferencesMustShareItsNamespace) {
  const std::string configmap_b =
      "Invalid quarvel Function object:\n* configMap's [b] and function's Namespace [a] are different. "
      "ConfigMap "
      "needs to be present in the same namespace as function\n";
  struct Case {
    std::string name;
    v1::Function function;
    std::string want;  // empty: allowed
  };
  // The references match the namespace here, so validation gets as far as the unsupported executor
  // type.
  v1::Function bad_strategy = MakeFunction("a", {"a"}, {"a"});
  bad_strategy.spec.invoke_strategy.strategy_type = "execution";
  bad_strategy.spec.invoke_strategy.execution_strategy.executor_type = "bogus";
  // ConfigMaps are compared before Secrets, and the first mismatch ends the check: for a, b, c in
  // namespace a only b is reported. The comparison is plain string equality, so an empty reference
  // namespace differs from "a" but matches an empty function namespace.
  const std::vector<Case> cases = {
      {"ConfigMap in b, Secret in c: only the ConfigMap is reported", MakeFunction("a", {"b"}, {"c"}),
       configmap_b},
      {"first mismatching ConfigMap", MakeFunction("a", {"a", "b", "c"}, {}), configmap_b},
      {"Secret", MakeFunction("a", {"a"}, {"a", "c"}),
       "Invalid quarvel Function object:\n* secret  [c] and function's Namespace [a] are different. Secret "
       "needs "
       "to be present in the same namespace as function\n"},
      {"an empty reference namespace differs", MakeFunction("a", {""}, {}),
       "Invalid quarvel Function object:\n* configMap's [] and function's Namespace [a] are different. "
       "ConfigMap "
       "needs to be present in the same namespace as function\n"},
      {"both empty", MakeFunction("", {""}, {""}), ""},
      {"same namespace", MakeFunction("a", {"a"}, {"a"}), ""},
      {"the Function's rules run after", bad_strategy,
       "Invalid quarvel Function object:\n* ExecutionStrategy.ExecutorType: Unsupported type: bogus: [not a "
       "valid "
       "executor type]\n"},
  };
  Function hook(logger_);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Error err = hook.ValidateCreate(ctx_, c.function);
    EXPECT_EQ(err.Text(), c.want);
    EXPECT_EQ(Status(err), nullptr) << "rule failures are plain denials";
  }
}

TEST_F(HooksTest, UpdateJudgesOnlyTheNewForm) {
  Function hook(logger_);
  // The pair differs only in the ConfigMap's namespace. An invalid old form does not block a valid
  // new one, so a stored object can still be repaired, and a null old form is accepted too.
  const Object valid = MakeFunction("a", {"a"}, {});
  const Object invalid = MakeFunction("a", {"b"}, {});
  EXPECT_FALSE(hook.ValidateUpdate(ctx_, &invalid, valid));
  EXPECT_FALSE(hook.ValidateUpdate(ctx_, nullptr, valid));
  EXPECT_TRUE(hook.ValidateUpdate(ctx_, &valid, invalid));
}

TEST_F(HooksTest, LogsEachCheckAtDebugLevelUnderTheHookLogger) {
  Object function = MakeFunction("a", {}, {});
  Object package = MakePackage();
  ASSERT_FALSE(Function(logger_).ValidateCreate(ctx_, function));
  ASSERT_TRUE(Function(logger_).ValidateUpdate(ctx_, nullptr, package));  // the kind check logs nothing
  ASSERT_FALSE(Function(logger_).ValidateUpdate(ctx_, nullptr, function));
  ASSERT_FALSE(Package(logger_).Default(ctx_, package));
  std::vector<nlohmann::json> entries;
  for (const std::string& e : sink_->Entries()) entries.push_back(nlohmann::json::parse(e));
  // Four calls leave three entries, as the refused kind adds none. The assertion also protects the
  // indexing in the loop below.
  ASSERT_EQ(entries.size(), 3u);
  const std::vector<std::vector<std::string>> want = {{"function-resource", "validate create", "fn"},
                                                      {"function-resource", "validate update", "fn"},
                                                      {"package-resource", "default", "pkg"}};
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(entries[i]["level"], "debug");
    EXPECT_EQ(entries[i]["logger"], want[i][0]);
    EXPECT_EQ(entries[i]["msg"], want[i][1]);
    EXPECT_EQ(entries[i]["name"], want[i][2]);
  }
}

TEST_F(HooksTest, HooksRegisterInOrderAtTheirPaths) {
  const std::vector<std::shared_ptr<const Hook>> hooks = NewHooks(logger_);
  std::vector<std::string_view> kinds;
  for (const auto& hook : hooks) kinds.push_back(hook->Kind());
  // The order is part of the contract checked here, and the duplicate check at the end relies on
  // it: hooks[3] is Function.
  EXPECT_THAT(kinds,
              ::testing::ElementsAre("CanaryConfig", "Environment", "Package", "Function", "HTTPTrigger",
                                     "MessageQueueTrigger", "TimeTrigger", "KubernetesWatchTrigger"));
  EXPECT_EQ(MutatePath("KubernetesWatchTrigger"), "/mutate-quarvel-io-v1-kuberneteswatchtrigger");
  EXPECT_EQ(ValidatePath("Function"), "/validate-quarvel-io-v1-function");

  // Creating the manager and registering hooks must work even with this certificate directory; the
  // test never starts the manager.
  Result<std::unique_ptr<Manager>> manager =
      Manager::New({.port = 0, .cert_dir = "/nonexistent", .metrics_address = ":0", .logger = logger_});
  ASSERT_TRUE(manager.ok());
  for (const auto& hook : hooks) ASSERT_FALSE(hook->SetupWebhookWithManager(**manager));
  // A second registration of a kind is the builder's error, not a silent replacement.
  EXPECT_EQ(hooks[3]->SetupWebhookWithManager(**manager).Text(),
            "can't register duplicate path: /mutate-quarvel-io-v1-function");
}

}  // namespace
}  // namespace quarvel::webhook
